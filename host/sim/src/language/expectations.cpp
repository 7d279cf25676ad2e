// The grammar of expectations: the part of an `expect` line after the word,
//   [always] FIELD CMP VALUE [while FIELD CMP VALUE] [for D | until T]
//   [always] call ok | call failed | error N
//   COUNTER CMP N
//   KIND ["text"] [within D | until T]
//   no KIND ["text"] [for D | until T]
//   error [REASON] ["text"] [within D | until T]
// read into an ExpectLine, with `expected`, the words a report shows.
//
// Calls the token reader (reader.h) and the value names (names.h).
#include "language/grammar.h"
#include "language/names.h"

#include <cctype>
#include <iterator>
#include <string>
#include <vector>

namespace sim::language {
namespace {

const FieldInfo* FindField(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Field::Notification); ++i) {
    const FieldInfo& f = Describe(static_cast<Field>(i));
    if (name == f.name || name == f.column) return &f;
  }
  return nullptr;
}

// Every name of a field, as a record and as a column.
std::vector<std::string> FieldNames() {
  std::vector<std::string> names;
  for (int i = 0; i <= static_cast<int>(Field::Notification); ++i) {
    const FieldInfo& f = Describe(static_cast<Field>(i));
    names.emplace_back(f.name);
    names.emplace_back(f.column);
  }
  return names;
}

template <std::size_t N>
std::vector<std::string> Names(const std::string_view (&list)[N]) {
  return std::vector<std::string>(std::begin(list), std::end(list));
}
template <std::size_t N>
std::vector<std::string> Names(const Named (&list)[N]) {
  std::vector<std::string> names;
  for (const Named& n : list) names.emplace_back(n.name);
  return names;
}

// The names a value of `kind` may be written with, for a near slip.
std::vector<std::string> ValueNames(ValueKind kind) {
  switch (kind) {
    case ValueKind::AcLine:
      return Names(kAcLineNames);
    case ValueKind::Flag:
      return Names(kFlagNames);
    case ValueKind::Chemistry:
      return Names(kChemistryNames);
    case ValueKind::Supported:
      return Names(kSupportedNames);
    case ValueKind::Number:
      return {"unknown"};
    case ValueKind::Duration:
      break;
  }
  return {};
}

// A value of `field` as an expectation writes it: a number, or a name its
// kind knows (a flag may combine names with '+': high+charging).
std::optional<std::int64_t> FieldValue(const FieldInfo& field, std::string_view word) {
  if (auto n = PlainNumber(word)) return n;
  switch (field.kind) {
    case ValueKind::AcLine:
      return Lookup(std::begin(kAcLineNames), std::end(kAcLineNames), word);
    case ValueKind::Flag: {
      std::int64_t v = 0;
      while (true) {
        std::size_t plus = word.find('+');
        auto part = Lookup(std::begin(kFlagNames), std::end(kFlagNames), word.substr(0, plus));
        if (!part) return std::nullopt;  // also an empty part: "high+", "+low"
        v |= *part;
        if (plus == std::string_view::npos) return v;
        word = word.substr(plus + 1);
      }
    }
    case ValueKind::Chemistry:
      return Lookup(std::begin(kChemistryNames), std::end(kChemistryNames), word);
    case ValueKind::Duration: {
      auto d = ParseDurationText(word);
      if (!d) return std::nullopt;
      return static_cast<std::int64_t>(*d);
    }
    case ValueKind::Supported:
      return Lookup(std::begin(kSupportedNames), std::end(kSupportedNames), word);
    case ValueKind::Number:
      if (word == "unknown")
        return field.field <= Field::BatteryLifePercent ||
                       field.field == Field::BackupBatteryLifePercent
                   ? 0xFF
                   : 0xFFFFFFFF;
      return std::nullopt;
  }
  return std::nullopt;
}

std::string ValueHelp(const FieldInfo& field) {
  switch (field.kind) {
    case ValueKind::AcLine:
      return "a number or offline, online, backup-power, unknown";
    case ValueKind::Flag:
      return "a number or high, low, critical, charging, none, no-battery, unknown (joined by +)";
    case ValueKind::Chemistry:
      return "a number or alkaline, nicd, nimh, lion, lipoly, unknown";
    case ValueKind::Duration:
      return "a duration such as 10m or a number of milliseconds";
    case ValueKind::Supported:
      return "supported or not-supported";
    case ValueKind::Number:
      break;
  }
  return "a number";
}

// CMP VALUE or in LO..HI, for a field (null: a plain number, as for counts).
Condition ReadComparison(LineReader& r, const FieldInfo* field, bool allowBefore) {
  Condition c;
  if (field) c.field = field->field;
  c.plain = field == nullptr;
  int col = r.Column();
  bool found = false;
  if (!r.AtEnd() && !r.Peek().quoted) {
    for (auto [word, cmp] : kCmps) {
      if (r.Peek().text == word) {
        c.cmp = cmp;
        found = true;
        break;
      }
    }
  }
  if (!found) Fail(col, "expected a comparison (==, !=, <, <=, >, >=, in)" + r.Found());
  r.Next("a comparison");
  col = r.Column();
  const Token& v = r.Next(c.cmp == Cmp::In ? "a range such as 40..60" : "a value");
  auto value = [&](std::string_view word) {
    auto n = field ? FieldValue(*field, word) : PlainNumber(word);
    if (!n || v.quoted) {
      // A flag's parts are looked up one by one: the slip is in one of them.
      std::string_view part = word;
      if (field && field->kind == ValueKind::Flag) {
        while (!part.empty()) {
          std::size_t plus = part.find('+');
          if (!FieldValue(*field, part.substr(0, plus))) {
            part = part.substr(0, plus);
            break;
          }
          part = plus == std::string_view::npos ? std::string_view() : part.substr(plus + 1);
        }
      }
      Fail(col, "bad value '" + std::string(word) + "'" +
                    (field ? " for " + std::string(field->name) : std::string()) + ": expected " +
                    (field ? ValueHelp(*field) : std::string("a number")) +
                    (field && !v.quoted && !part.empty() ? DidYouMean(part, ValueNames(field->kind))
                                                         : std::string()));
    }
    return *n;
  };
  if (c.cmp == Cmp::In) {
    std::size_t dots = v.text.find("..");
    if (dots == std::string::npos) Fail(col, "bad range '" + v.text + "': expected LOW..HIGH");
    c.lo = value(std::string_view(v.text).substr(0, dots));
    c.hi = value(std::string_view(v.text).substr(dots + 2));
    if (c.lo > c.hi) Fail(col, "the range " + v.text + " is empty");
  } else if (v.text == "before" && !v.quoted) {
    if (!allowBefore)
      Fail(col, "'before' compares with the previous sample: only in 'expect always'");
    c.before = true;
  } else {
    c.lo = c.hi = value(v.text);
  }
  return c;
}

std::optional<Counter> FindCounter(std::string_view word) {
  for (int i = 0; i <= static_cast<int>(Counter::UnexpectedErrors); ++i)
    if (word == CounterName(static_cast<Counter>(i))) return static_cast<Counter>(i);
  return std::nullopt;
}

bool IsEventKind(std::string_view word) {
  for (auto k : kEventKindNames)
    if (k == word) return true;
  return false;
}
bool IsErrorReason(std::string_view word) {
  for (auto k : kErrorReasons)
    if (k == word) return true;
  return false;
}

// [within D | for D | until T]: the window of an event or `always` line.
// A line of the end looks at the whole run and takes none.
void ReadWindow(LineReader& r, ExpectLine* e, Millis base, Millis t,
                std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (!r.PeekIs(w)) continue;
    int col = r.Column();
    if (e->atEnd) {
      Fail(col, "an expectation at the end looks at the whole run: it takes no window ('" +
                    std::string(w) + "')");
    }
    r.Next(w);
    e->toEnd = false;
    if (w == "until") {
      e->hasUntil = true;
      e->until = base + r.Duration("end time");
      if (e->until < t) Fail(col, "the window ends before it starts");
      e->window = e->until - t;
    } else {
      e->window = r.Duration("window");
    }
    return;
  }
}

std::string WindowText(const ExpectLine& e, std::string_view word) {
  if (e.toEnd) return "";
  // Appended piece by piece: "..." + a temporary string trips a false
  // -Wrestrict in GCC 12's optimiser.
  std::string text(" ");
  text += e.hasUntil ? std::string_view("until") : word;
  text += ' ';
  text += FormatDuration(e.hasUntil ? e.until : e.window);
  return text;
}

// Sample checks: the last call, or a field of the latest sample or answer;
// false, having read nothing, when the line is not one.
bool ReadSampleCheck(LineReader& r, ExpectLine* e) {
  if (r.Accept("call")) {
    e->kind = r.Choose({"ok", "failed"}, "ok or failed") == 0 ? ExpectLine::Kind::CallOk
                                                              : ExpectLine::Kind::CallFailed;
    e->expected = e->kind == ExpectLine::Kind::CallOk ? "call ok" : "call failed";
    return true;
  }
  // `error N`: the last call failed with error N.
  if (r.PeekIs("error") && r.PeekNumberAt(1)) {
    r.Next("error");
    e->kind = ExpectLine::Kind::CallError;
    e->error = static_cast<std::uint32_t>(r.Number("error code", 0, 0xFFFFFFFF));
    e->expected = "call failed with error " + std::to_string(e->error);
    return true;
  }
  if (r.AtEnd() || r.Peek().quoted) return false;
  const FieldInfo* f = FindField(r.Peek().text);
  if (!f) return false;
  r.Next("a field");
  e->kind = ExpectLine::Kind::Value;
  e->check = ReadComparison(r, f, e->always);
  e->expected = std::string(f->name) + " " + e->check.Text();
  return true;
}

// After `always`: a sample check, checked at every sample of its window.
void ReadAlways(LineReader& r, ExpectLine* e, Millis base, Millis t) {
  if (!ReadSampleCheck(r, e)) {
    Fail(r.Column(),
         "expected a field (such as pct or BatteryFlag), 'call' or 'error N' after "
         "'always'" +
             r.Found());
  }
  if (r.Accept("while")) {
    int fcol = r.Column();
    const Token& w = r.Next("a field");
    const FieldInfo* f = w.quoted ? nullptr : FindField(w.text);
    if (!f)
      Fail(fcol,
           "unknown field '" + w.text + "'" + (w.quoted ? "" : DidYouMean(w.text, FieldNames())));
    e->hasWhen = true;
    e->when = ReadComparison(r, f, false);
    e->expected += " while " + std::string(f->name) + " " + e->when.Text();
  }
  ReadWindow(r, e, base, t, {"for", "until"});
  e->expected = "always " + e->expected + WindowText(*e, "for");
  r.ExpectEnd();
}

// A counter of the run, checked once it is over.
void ReadCount(LineReader& r, ExpectLine* e, Counter counter) {
  r.Next("a count");
  e->kind = ExpectLine::Kind::Count;
  e->counter = counter;
  e->check = ReadComparison(r, nullptr, false);
  e->atEnd = true;
  e->expected = std::string(CounterName(counter)) + " " + e->check.Text() + " at the end";
  r.ExpectEnd();
}

// An event or an error in a window, or no such event.
void ReadEventCheck(LineReader& r, ExpectLine* e, Millis base, Millis t) {
  bool negative = r.Accept("no");
  int kcol = r.Column();
  std::string kind = r.Word("an event kind");
  if (!negative &&
      (kind == "error" || kind == "driver-load-failed" || kind == "driver-start-failed")) {
    e->kind = ExpectLine::Kind::Error;
    if (kind != "error") {
      e->reason = kind;
    } else if (!r.AtEnd() && !r.Peek().quoted && IsErrorReason(r.Peek().text)) {
      e->reason = r.Next("a reason").text;
    } else if (!r.AtEnd() && !r.Peek().quoted && !r.PeekIs("within") && !r.PeekIs("until") &&
               !r.PeekIs("for") && !(std::isdigit(static_cast<unsigned char>(r.Peek().text[0])))) {
      // A word that is neither a reason nor a window is a misspelt reason.
      std::string reasons;
      for (auto k : kErrorReasons) reasons += (reasons.empty() ? "" : ", ") + std::string(k);
      Fail(r.Column(), "unknown error reason '" + r.Peek().text + "' (" + reasons + ")" +
                           DidYouMean(r.Peek().text, Names(kErrorReasons)));
    }
  } else if (IsEventKind(kind)) {
    e->kind = negative ? ExpectLine::Kind::NoEvent : ExpectLine::Kind::Event;
    e->event = kind;
  } else {
    std::string kinds;
    for (auto k : kEventKindNames) kinds += (kinds.empty() ? "" : ", ") + std::string(k);
    if (negative)
      Fail(kcol, "unknown event kind '" + kind + "' (" + kinds + ")" +
                     DidYouMean(kind, Names(kEventKindNames)));
    // What may follow `expect`: the nearest of every word it could be.
    std::vector<std::string> words = FieldNames();
    for (int i = 0; i <= static_cast<int>(Counter::UnexpectedErrors); ++i)
      words.emplace_back(CounterName(static_cast<Counter>(i)));
    for (auto k : kEventKindNames) words.emplace_back(k);
    for (auto k : kErrorReasons) words.emplace_back(k);
    words.insert(words.end(), {"always", "call", "no"});
    Fail(kcol, "unknown expectation '" + kind +
                   "': expected a field (pct, AC, BatteryFlag, ...), call, a count (samplings, "
                   "errors, ...) or an event kind (" +
                   kinds + ")" + DidYouMean(kind, words));
  }
  if (!r.AtEnd() && r.Peek().quoted) e->match = r.Next("text").text;
  if (e->kind == ExpectLine::Kind::NoEvent)
    ReadWindow(r, e, base, t, {"for", "until"});
  else
    ReadWindow(r, e, base, t, {"within", "until"});
  std::string what = e->kind == ExpectLine::Kind::Error
                         ? (e->reason.empty() ? std::string("error") : e->reason)
                         : e->event;
  if (!e->match.empty()) what += " \"" + e->match + "\"";
  bool vowel = std::string_view("aeiou").find(what[0]) != std::string_view::npos;
  e->expected = (e->kind == ExpectLine::Kind::NoEvent ? "no "
                 : vowel                              ? "an "
                                                      : "a ") +
                what + WindowText(*e, e->kind == ExpectLine::Kind::NoEvent ? "for" : "within");
  r.ExpectEnd();
}

}  // namespace

ExpectLine ReadExpect(LineReader& r, Millis base, Millis t, bool atEnd) {
  ExpectLine e;
  e.atEnd = atEnd;
  int col = r.Column();
  if (r.AtEnd()) Fail(col, "expected what to expect");
  if (r.Accept("always")) {
    e.always = true;
    ReadAlways(r, &e, base, t);
    return e;
  }
  if (ReadSampleCheck(r, &e)) {
    r.ExpectEnd();
    return e;
  }
  int wcol = r.Column();
  const Token& head = r.Peek();
  if (head.quoted) Fail(wcol, "expected what to expect, found quoted text");
  if (auto counter = FindCounter(head.text))
    ReadCount(r, &e, *counter);
  else
    ReadEventCheck(r, &e, base, t);
  return e;
}

}  // namespace sim::language
