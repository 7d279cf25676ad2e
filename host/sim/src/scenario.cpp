// Parser of the scenario language (see sim/scenario.h and scenarios/README.md).
//
// Each line is split into tokens with their columns, then read as
//   [at TIME | +DURATION] [every DURATION (until TIME | for DURATION | times N)] COMMAND
// or as the opening `[timing] repeat N every DURATION {` / closing `}` of a
// block.  A block's body is parsed once with times relative to its first
// iteration and copied for the others when the block closes; `every` stays a
// single item with a period, which keeps long polling runs cheap.
//
// An `expect` line becomes a command that points at its ExpectLine; counts
// and `at end` lines are kept apart and checked after the run.  A trace line
// reads its whole file here, so that a bad row stops the scenario before
// anything runs; it becomes one item whose rows the runner plays at their
// own times.  The text is checked for NUL bytes and UTF-8 line by line
// before each line is read, and columns in messages count characters.
#include "sim/scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <cstring>
#include <system_error>

namespace sim {
namespace {

// A token keeps its text with quotes and escapes already removed, so the quoted flag is the one
// sign left that a word was written as text. Keyword tests refuse quoted tokens, which is how an
// expectation tells the text to match from a window word such as within.
struct Token {
  std::string text;
  // Counts bytes, not characters; Parse turns it into a character column when it builds the final
  // error.
  int column = 0;  // 1-based
  bool quoted = false;
};

// Thrown only inside this file, to unwind from deep in a line to Parse().
struct Failure {
  // A byte column in the scenario line, even when the fault lies in a trace file; Parse converts
  // it.
  int column;
  std::string message;
  int line = 0;  // set when the failure is found before the line is read
};

// The line is left at 0 because the code deep in a line does not know it; Parse then takes the
// number from the parser.
[[noreturn]] void Fail(int column, std::string message) {
  throw Failure{column, std::move(message), 0};
}

// A byte column as a column of characters (code points), as editors count:
// the bytes before it that do not continue a UTF-8 sequence, plus one.
int CharacterColumn(std::string_view line, int byteColumn) {
  // The column may lie one past the last byte, for errors at the end of a line, so the scan is cut
  // at the line's size. With "é x" the x is at byte column 4: end is 3, the second byte of é is
  // skipped, and the result is 3.
  std::size_t end = std::min(line.size(), static_cast<std::size_t>(std::max(byteColumn, 1) - 1));
  int column = 1;
  for (std::size_t i = 0; i < end; ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  // Columns beyond the end still advance one by one: in a 3-byte ASCII line byte column 6 gives 4
  // from the loop plus 2 left over, again 6.
  return column + static_cast<int>(static_cast<std::size_t>(std::max(byteColumn, 1) - 1) - end);
}

// A quote is special only at the start of a token, and the closing quote ends the token at once,
// so "a"b gives two tokens. Empty quotes give a token with empty text, while a blank or comment
// line gives no tokens at all.
std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // The carriage return counts as a blank, so files with CRLF line ends read the same as those
    // with LF.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token t;
    t.column = static_cast<int>(i) + 1;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) d = line[i++];
        t.text += d;
      }
      // Reported at the opening quote, since the end of the line would say little about which
      // quote was left open.
      if (!closed) Fail(t.column, "unterminated quoted text");
    } else {
      // A # also ends a word it touches: pct#note is the word pct followed by a comment. Quoted
      // text is the way to keep a #.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
             line[i] != '#') {
        t.text += line[i++];
      }
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Reads "1h30m", "500ms", "0": a sum of numbers with units.
std::optional<Millis> ParseDurationText(std::string_view s) {
  // Parts are added in whatever order they come and a unit may repeat: "1h30m" is 3,600,000 +
  // 1,800,000 = 5,400,000 ms. Nothing is returned for an empty text, a sign, a missing unit or a
  // sum above the longest scenario.
  if (s.empty()) return std::nullopt;
  // Zero is the one number allowed without a unit; "5" runs out of text where its unit should be
  // and is refused.
  if (s == "0") return 0;
  Millis total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t n = 0;
    // Reading into an unsigned number refuses a minus sign, and a number too big for 64 bits comes
    // back as an error instead of wrapping.
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
    if (ec != std::errc() || p == s.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(p - s.data());
    Millis unit = 0;
    // Must come before the single letters: otherwise the m of "500ms" would be taken as minutes
    // and the s left over.
    if (s.substr(i, 2) == "ms") {
      unit = 1;
      i += 2;
    } else if (i < s.size()) {
      switch (s[i]) {
        case 's':
          unit = kSecond;
          break;
        case 'm':
          unit = kMinute;
          break;
        case 'h':
          unit = kHour;
          break;
        case 'd':
          unit = kDay;
          break;
        default:
          return std::nullopt;
      }
      ++i;
    } else {
      return std::nullopt;
    }
    // Dividing the limit avoids multiplying first, which could wrap for a huge n. Each part is
    // then at most the limit, and as total is checked after each addition, the sum cannot wrap
    // either.
    if (n > kMaxScenarioSpan / unit) return std::nullopt;
    total += n * unit;
    if (total > kMaxScenarioSpan) return std::nullopt;
  }
  return total;
}

// A cursor over the tokens of one line. The Peek methods look without moving; Accept, Next, Choose
// and the readers built on them consume. A reader that finds something wrong throws through Fail,
// so callers need not test for errors.
class LineReader {
 public:
  LineReader(const std::vector<Token>& tokens, int lineEndColumn)
      : tokens_(tokens), endColumn_(lineEndColumn) {}

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  // The caller checks AtEnd first; there is no bounds test here.
  const Token& Peek() const { return tokens_[pos_]; }
  // At the end of the line this is the column just past its last byte, so "expected ..." errors
  // point where the missing word would go.
  int Column() const { return AtEnd() ? endColumn_ : tokens_[pos_].column; }
  bool PeekIs(std::string_view word) const {
    return !AtEnd() && !Peek().quoted && Peek().text == word;
  }
  // Looks past the current token without consuming it, to tell "at end" from "at 10m" and "level
  // trace" from "level 3" before choosing a branch.
  bool PeekAt(std::size_t ahead, std::string_view word) const {
    return pos_ + ahead < tokens_.size() && !tokens_[pos_ + ahead].quoted &&
           tokens_[pos_ + ahead].text == word;
  }
  // Tests just the first digit, enough to choose a branch; Number checks the whole token
  // afterwards.
  bool PeekNumberAt(std::size_t ahead) const {
    if (pos_ + ahead >= tokens_.size() || tokens_[pos_ + ahead].quoted) return false;
    const std::string& t = tokens_[pos_ + ahead].text;
    return !t.empty() && t[0] >= '0' && t[0] <= '9';
  }
  // The rest of the line as written (quoted text quoted again).
  std::string Rest() const {
    // Does not move the cursor, so a caller can keep the text of a line and still parse it
    // afterwards.
    std::string out;
    for (std::size_t i = pos_; i < tokens_.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += tokens_[i].quoted ? '"' + tokens_[i].text + '"' : tokens_[i].text;
    }
    return out;
  }
  bool Accept(std::string_view word) {
    if (!PeekIs(word)) return false;
    ++pos_;
    return true;
  }

  // Takes quoted tokens too; callers for whom that matters test the flag. The reference points
  // into the line's token list and stays valid while that list lives.
  const Token& Next(std::string_view what) {
    if (AtEnd()) Fail(endColumn_, "expected " + std::string(what));
    return tokens_[pos_++];
  }

  void Expect(std::string_view word) {
    if (!Accept(word)) Fail(Column(), "expected '" + std::string(word) + "'" + Found());
  }

  // One of a set of words; returns its index.
  std::size_t Choose(std::initializer_list<std::string_view> words, std::string_view what) {
    // The list is gathered while the words are compared, so by the time the loop has found no
    // match it holds every choice for the message. The index returned follows the order of the
    // words in the call, and callers switch on it.
    std::string list;
    std::size_t i = 0;
    for (auto w : words) {
      if (PeekIs(w)) {
        ++pos_;
        return i;
      }
      list += (i ? ", " : "") + std::string(w);
      ++i;
    }
    Fail(Column(), "expected " + std::string(what) + " (" + list + ")" + Found());
  }

  // The order of the two words matters: "on" has index 1.
  bool OnOff() { return Choose({"off", "on"}, "on or off") == 1; }

  Millis Duration(std::string_view what) {
    // Taken before Next moves on, so that the error points at the bad token and not at the one
    // after it.
    int col = Column();
    const Token& t = Next(what);
    auto d = ParseDurationText(t.text);
    if (!d || t.quoted) {
      Fail(col, "bad " + std::string(what) + " '" + t.text +
                    "': expected a number with a unit (ms, s, m, h, d), at most 400d");
    }
    return *d;
  }

  // Both bounds are inclusive, and a 0x prefix selects base 16. A value too big for 64 bits fails
  // in from_chars and is reported as a bad number rather than as out of range.
  std::int64_t Number(std::string_view what, std::int64_t lo, std::int64_t hi) {
    int col = Column();
    const Token& t = Next(what);
    std::int64_t v = 0;
    std::string_view s = t.text;
    int base = 10;
    // The length test leaves a bare "0x" to the decimal path, where the x is refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      s.remove_prefix(2);
      base = 16;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The end pointer must reach the end of the token; without that test "12abc" would be read as
    // 12.
    if (t.quoted || ec != std::errc() || p != s.data() + s.size()) {
      Fail(col, "bad " + std::string(what) + " '" + t.text + "': expected a number");
    }
    if (v < lo || v > hi) {
      Fail(col, std::string(what) + " " + t.text + " is out of range " + std::to_string(lo) + ".." +
                    std::to_string(hi));
    }
    return v;
  }

  // Accepts quoted text as well, so a file name with blanks can be written in quotes.
  std::string Word(std::string_view what) { return Next(what).text; }

  // Each kind of line ends with this, or surplus words would be silently ignored.
  void ExpectEnd() {
    if (!AtEnd()) Fail(Column(), "unexpected '" + Peek().text + "' at the end of the command");
  }

  std::string Found() const {
    return AtEnd() ? ", found the end of the line" : ", found '" + Peek().text + "'";
  }

 private:
  // Held by reference: the list must outlive the reader, as it does in Parser::Line, where both
  // are locals.
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  int endColumn_;
};


// ---- expectations ---------------------------------------------------------------

const FieldInfo* FindField(std::string_view name) {
  // Depends on Notification being the last value of the enum. A field answers to its full name or
  // its short column name, BatteryLifePercent or pct, with case significant. The pointer leads
  // into Describe's static table, so it stays valid.
  for (int i = 0; i <= static_cast<int>(Field::Notification); ++i) {
    const FieldInfo& f = Describe(static_cast<Field>(i));
    if (name == f.name || name == f.column) return &f;
  }
  return nullptr;
}

struct Named {
  std::string_view name;
  std::int64_t value;
};
// Several names may share a value. FormatValue prints the first one that matches, so the preferred
// name has to stand before its aliases: 0 is shown as offline, not off.
constexpr Named kAcLineNames[] = {{"offline", 0},      {"off", 0},       {"online", 1},
                                  {"on", 1},           {"backup-power", 2}, {"unknown", 0xFF}};
// Flag values are single bits that FieldValue joins with OR, apart from none, which is 0, and
// unknown, which is 255. Printing uses a separate list of bits in FormatValue, so a new name is
// needed in both places.
constexpr Named kFlagNames[] = {{"none", 0},        {"-", 0},           {"high", 0x01},
                                {"low", 0x02},      {"critical", 0x04}, {"crit", 0x04},
                                {"charging", 0x08}, {"chrg", 0x08},     {"no-battery", 0x80},
                                {"unknown", 0xFF}};
constexpr Named kChemistryNames[] = {{"alkaline", 1}, {"nicd", 2},   {"nimh", 3},
                                     {"lion", 4},     {"lipoly", 5}, {"unknown", 0xFF}};
constexpr Named kSupportedNames[] = {
    {"supported", 1}, {"not-supported", 0}, {"yes", 1}, {"no", 0}};

std::optional<std::int64_t> Lookup(const Named* begin, const Named* end, std::string_view word) {
  for (const Named* n = begin; n != end; ++n)
    if (n->name == word) return n->value;
  return std::nullopt;
}

// Accepts the same forms as LineReader::Number but returns nothing instead of failing, so that the
// caller can go on to try names. A minus sign is accepted; ranges are the caller's business.
std::optional<std::int64_t> PlainNumber(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A value of `field` as an expectation writes it: a number, or a name its
// kind knows (a flag may combine names with '+': high+charging).
std::optional<std::int64_t> FieldValue(const FieldInfo& field, std::string_view word) {
  // Numbers come first for each kind, so a raw value works where names exist too: BatteryFlag == 9
  // is the same as high+charging. For a duration a bare number is milliseconds, so 600000 equals
  // 10m.
  if (auto n = PlainNumber(word)) return n;
  switch (field.kind) {
    case ValueKind::AcLine:
      return Lookup(std::begin(kAcLineNames), std::end(kAcLineNames), word);
    case ValueKind::Flag: {
      std::int64_t v = 0;
      // Takes one name per round. For "high+charging" the + is at 4: high gives 1, the rest gives
      // 8, and the result is 9. Without a + the substr takes the whole remaining word and the loop
      // ends.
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
      // The value for unknown depends on the width of the field: 255 for the percentages,
      // 4294967295 for the other numbers. The <= test relies on the enum's order, in which
      // BatteryLifePercent is the third field.
      if (word == "unknown") return field.field <= Field::BatteryLifePercent ||
                                            field.field == Field::BackupBatteryLifePercent
                                        ? 0xFF
                                        : 0xFFFFFFFF;
      return std::nullopt;
  }
  return std::nullopt;
}

// Written by hand beside the name tables, so a name added there has to be added here to show up in
// error messages.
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

// A token is compared whole, so the order of "<" and "<=" does not matter, but the operator needs
// blanks around it: pct>=40 is a single word. Condition::Text also uses these spellings and relies
// on their being terminated literals.
constexpr std::pair<std::string_view, Cmp> kCmps[] = {{"==", Cmp::Eq}, {"!=", Cmp::Ne},
                                                      {"<=", Cmp::Le}, {">=", Cmp::Ge},
                                                      {"<", Cmp::Lt},  {">", Cmp::Gt},
                                                      {"in", Cmp::In}};

// CMP VALUE or in LO..HI, for a field (null: a plain number, as for counts).
Condition ReadComparison(LineReader& r, const FieldInfo* field, bool allowBefore) {
  Condition c;
  if (field) c.field = field->field;
  // Marks a count, for which the field means nothing; Condition::Text then leaves the field alone
  // and prints bare numbers.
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
  // Consumed only after the check above, so that the error could still quote the word that was
  // found.
  r.Next("a comparison");
  col = r.Column();
  const Token& v = r.Next(c.cmp == Cmp::In ? "a range such as 40..60" : "a value");
  // Shared by single values and by both ends of a range, so names and durations work in ranges
  // too: "in 10m..1h". Quoted text is refused even if it would read as a value.
  auto value = [&](std::string_view word) {
    auto n = field ? FieldValue(*field, word) : PlainNumber(word);
    if (!n || v.quoted) {
      Fail(col, "bad value '" + std::string(word) + "'" +
                    (field ? " for " + std::string(field->name) : std::string()) +
                    ": expected " + (field ? ValueHelp(*field) : std::string("a number")));
    }
    return *n;
  };
  if (c.cmp == Cmp::In) {
    // Splits at the first "..": 40..60 gives lo 40 and hi 60. Both ends belong to the range and
    // may be equal; a missing end is an empty word, which value() refuses.
    std::size_t dots = v.text.find("..");
    if (dots == std::string::npos) Fail(col, "bad range '" + v.text + "': expected LOW..HIGH");
    c.lo = value(std::string_view(v.text).substr(0, dots));
    c.hi = value(std::string_view(v.text).substr(dots + 2));
    if (c.lo > c.hi) Fail(col, "the range " + v.text + " is empty");
  } else if (v.text == "before" && !v.quoted) {
    // Only an "always" check has a previous sample to compare with. The flag makes
    // Condition::Holds use that sample in place of lo.
    if (!allowBefore) Fail(col, "'before' compares with the previous sample: only in 'expect always'");
    c.before = true;
  } else {
    // Holds reads lo for the single-value comparisons; hi is set as well so that both carry the
    // same number.
    c.lo = c.hi = value(v.text);
  }
  return c;
}

std::optional<Counter> FindCounter(std::string_view word) {
  // Walks the enum through CounterName, so UnexpectedErrors must stay its last value or later
  // counters could not be written in a scenario.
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
void ReadWindow(LineReader& r, ExpectLine* e, Millis base, Millis t,
                std::initializer_list<std::string_view> words) {
  // Reads one window at most; a second one is left for ExpectEnd to refuse. If none of the words
  // follows, the expectation is unchanged. The caller's list decides which words are allowed.
  for (auto w : words) {
    if (!r.PeekIs(w)) continue;
    int col = r.Column();
    r.Next(w);
    e->toEnd = false;
    if (w == "until") {
      e->hasUntil = true;
      // The written time counts from the enclosing block, like "at". With the block at 10m, "until
      // 5m" means 15m; for a line at 12m the window becomes 3m.
      e->until = base + r.Duration("end time");
      // Has to come before the subtraction, which would otherwise go below zero. An end equal to
      // the start is accepted and gives a window of 0.
      if (e->until < t) Fail(col, "the window ends before it starts");
      // Kept as a length because copies of a block share this expectation: the same length fits
      // each copy's own start.
      e->window = e->until - t;
    } else {
      e->window = r.Duration("window");
    }
    return;
  }
}

// With "until" the text shows the absolute time, not the time as written inside the block.
std::string WindowText(const ExpectLine& e, std::string_view word) {
  if (e.toEnd) return "";
  if (e.hasUntil) return " until " + FormatDuration(e.until);
  return " " + std::string(word) + " " + FormatDuration(e.window);
}

// The part of an `expect` line after the word; `base`: the enclosing block's
// start (for `until T`), `t`: the line's time.
ExpectLine ReadExpect(LineReader& r, Millis base, Millis t) {
  ExpectLine e;
  int col = r.Column();
  if (r.AtEnd()) Fail(col, "expected what to expect");
  // Remembered before the check is read, since it decides whether "before" is allowed and which
  // window words may follow.
  if (r.Accept("always")) e.always = true;

  // Sample checks: the last call, or a field of the latest sample or answer.
  auto sampleCheck = [&]() -> bool {
    // The lambda returns false without consuming anything when the line is no sample check, so the
    // code below can still try the same word as a count or an event kind.
    if (r.Accept("call")) {
      e.kind = r.Choose({"ok", "failed"}, "ok or failed") == 0 ? ExpectLine::Kind::CallOk
                                                                : ExpectLine::Kind::CallFailed;
      e.expected = e.kind == ExpectLine::Kind::CallOk ? "call ok" : "call failed";
      return true;
    }
    // `error N`: the last call failed with error N.
    if (r.PeekIs("error") && r.PeekNumberAt(1)) {
      // The digit after "error" tells this apart from "error within 5s" and "error REASON", which
      // wait for an event and are read further down.
      r.Next("error");
      e.kind = ExpectLine::Kind::CallError;
      e.error = static_cast<std::uint32_t>(r.Number("error code", 0, 0xFFFFFFFF));
      e.expected = "call failed with error " + std::to_string(e.error);
      return true;
    }
    if (r.AtEnd() || r.Peek().quoted) return false;
    const FieldInfo* f = FindField(r.Peek().text);
    if (!f) return false;
    r.Next("a field");
    e.kind = ExpectLine::Kind::Value;
    e.check = ReadComparison(r, f, e.always);
    e.expected = std::string(f->name) + " " + e.check.Text();
    return true;
  };

  if (e.always) {
    if (!sampleCheck()) {
      Fail(r.Column(), "expected a field (such as pct or BatteryFlag), 'call' or 'error N' after "
                       "'always'" + r.Found());
    }
    // The second condition limits the samples to which the first applies. It may not use "before",
    // as the false passed to ReadComparison says.
    if (r.Accept("while")) {
      int fcol = r.Column();
      const Token& w = r.Next("a field");
      const FieldInfo* f = w.quoted ? nullptr : FindField(w.text);
      if (!f) Fail(fcol, "unknown field '" + w.text + "'");
      e.hasWhen = true;
      e.when = ReadComparison(r, f, false);
      e.expected += " while " + std::string(f->name) + " " + e.when.Text();
    }
    ReadWindow(r, &e, base, t, {"for", "until"});
    // The prefix goes on last because the check, the "while" part and the window each append to
    // the text before it.
    e.expected = "always " + e.expected + WindowText(e, "for");
    r.ExpectEnd();
    return e;
  }
  // A plain sample check looks at one moment and takes no window, so "pct == 50 within 5s" is
  // refused by ExpectEnd.
  if (sampleCheck()) {
    r.ExpectEnd();
    return e;
  }

  int wcol = r.Column();
  // Peek is allowed here: the line was not empty at the top, and a sampleCheck that returned false
  // consumed nothing.
  const Token& head = r.Peek();
  if (head.quoted) Fail(wcol, "expected what to expect, found quoted text");
  if (auto counter = FindCounter(head.text)) {
    r.Next("a count");
    e.kind = ExpectLine::Kind::Count;
    e.counter = *counter;
    e.check = ReadComparison(r, nullptr, false);
    // A count is checked at the end of the run even if the line does not begin with "at end".
    e.atEnd = true;
    e.expected = std::string(CounterName(*counter)) + " " + e.check.Text() + " at the end";
    r.ExpectEnd();
    return e;
  }
  bool negative = r.Accept("no");
  int kcol = r.Column();
  std::string kind = r.Word("an event kind");
  // The two driver words are short for "error" with that reason. After "no" this branch is
  // skipped, and the word must pass as an event kind instead.
  if (!negative && (kind == "error" || kind == "driver-load-failed" ||
                    kind == "driver-start-failed")) {
    e.kind = ExpectLine::Kind::Error;
    if (kind != "error") {
      e.reason = kind;
    } else if (!r.AtEnd() && !r.Peek().quoted && IsErrorReason(r.Peek().text)) {
      e.reason = r.Next("a reason").text;
    } else if (!r.AtEnd() && !r.Peek().quoted && !r.PeekIs("within") && !r.PeekIs("until") &&
               !r.PeekIs("for") && !(std::isdigit(static_cast<unsigned char>(r.Peek().text[0])))) {
      // A word that is neither a reason nor a window is a misspelt reason.
      std::string reasons;
      for (auto k : kErrorReasons) reasons += (reasons.empty() ? "" : ", ") + std::string(k);
      Fail(r.Column(), "unknown error reason '" + r.Peek().text + "' (" + reasons + ")");
    }
  } else if (IsEventKind(kind)) {
    e.kind = negative ? ExpectLine::Kind::NoEvent : ExpectLine::Kind::Event;
    e.event = kind;
  } else {
    std::string kinds;
    for (auto k : kEventKindNames) kinds += (kinds.empty() ? "" : ", ") + std::string(k);
    Fail(kcol, "unknown expectation '" + kind +
                   "': expected a field (pct, AC, BatteryFlag, ...), call, a count (samplings, "
                   "errors, ...) or an event kind (" + kinds + ")");
  }
  // Quoted text right after the kind narrows the event; it must come before the window, as nothing
  // reads it later.
  if (!r.AtEnd() && r.Peek().quoted) e.match = r.Next("text").text;
  // Absence holds for a time, while an event happens within one, hence the different words. Both
  // also accept an absolute "until".
  if (e.kind == ExpectLine::Kind::NoEvent)
    ReadWindow(r, &e, base, t, {"for", "until"});
  else
    ReadWindow(r, &e, base, t, {"within", "until"});
  std::string what = e.kind == ExpectLine::Kind::Error
                         ? (e.reason.empty() ? std::string("error") : e.reason)
                         : e.event;
  if (!e.match.empty()) what += " \"" + e.match + "\"";
  // Picks the article for the message, as in "an error within 5s". The text cannot be empty: it is
  // a reason, the word error or a checked event kind.
  bool vowel = std::string_view("aeiou").find(what[0]) != std::string_view::npos;
  e.expected = (e.kind == ExpectLine::Kind::NoEvent ? "no " : vowel ? "an " : "a ") + what +
               WindowText(e, e.kind == ExpectLine::Kind::NoEvent ? "for" : "within");
  r.ExpectEnd();
  return e;
}


// ---- recorded inputs --------------------------------------------------------------

// A trace's time: a duration with a unit ("90s", "1m30s") or plain seconds
// with up to three decimals ("12", "12.5"), as logging tools write them.
std::optional<Millis> TraceTime(std::string_view s) {
  // Tried first so that times with units go through the common reader; a bare "12" has no unit,
  // fails there and falls through to plain seconds.
  if (auto d = ParseDurationText(s)) return d;
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Refuses ".5", "12." and more than three decimals, which milliseconds could not hold.
  if (whole.empty() || frac.size() > 3 || (dot != std::string_view::npos && frac.empty()))
    return std::nullopt;
  for (char c : whole)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : frac)
    if (c < '0' || c > '9') return std::nullopt;
  // Nine digits at most, so stoull cannot throw and the multiplication by a second stays far
  // inside 64 bits. The real limit is checked once the fraction is added.
  if (whole.size() > 9) return std::nullopt;
  Millis ms = std::stoull(std::string(whole)) * kSecond;
  Millis f = 0;
  // Fills the fraction up to three digits, so ".5" goes 5, 50, 500 and "12.5" becomes 12,500 ms,
  // not 12,005.
  for (std::size_t i = 0; i < 3; ++i) f = f * 10 + (i < frac.size() ? Millis(frac[i] - '0') : 0);
  ms += f;
  if (ms > kMaxScenarioSpan) return std::nullopt;
  return ms;
}

struct Cell {
  std::string text;
  // Already counted in characters, unlike Token::column, because trace errors carry it in their
  // message and Parse does not convert it.
  int column;
};

// Gives at least one cell, and a trailing comma adds an empty one, so "1,2," has three. Quotes
// have no meaning here: a comma splits wherever it stands.
std::vector<Cell> SplitRow(std::string_view row) {
  std::vector<Cell> cells;
  std::size_t i = 0;
  while (true) {
    std::size_t comma = row.find(',', i);
    std::size_t end = comma == std::string_view::npos ? row.size() : comma;
    std::size_t a = i, b = end;
    while (a < b && (row[a] == ' ' || row[a] == '\t')) ++a;
    while (b > a && (row[b - 1] == ' ' || row[b - 1] == '\t' || row[b - 1] == '\r')) --b;
    cells.push_back(Cell{std::string(row.substr(a, b - a)),
                         CharacterColumn(row, static_cast<int>(a) + 1)});
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return cells;
}

// Reads the trace file of a `backup trace`, `level trace` or `input trace`
// line: every row is checked here, so that a bad one stops the scenario
// before it runs.  `what`: the column a two-column file feeds, or kColumns for
// `input trace`, whose header names its columns.
Trace ReadTrace(const std::string& path, const std::string& shown, int what, int lineColumn) {
  std::string text, why;
  // The trace is filled row by row and is complete or not returned at all, since each problem
  // throws. Times and values are parallel lists, one entry per data row.
  Trace trace;
  trace.file = shown;
  // Reported at the scenario's line that names the trace, with the row's
  // place in the file in front of the message: "t.scn:4:13: day.csv:7:3: ...".
  auto fail = [&](int line, int column, std::string message) {
    throw Failure{lineColumn,
                  shown + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message,
                  0};
  };
  // The limit is 64 MiB, counted while reading. A file that cannot be read is reported at the
  // trace's name in the scenario, with no row to point at.
  if (!ReadTextFile(path, &text, &why, 64u << 20)) throw Failure{lineColumn, why, 0};
  std::vector<int> columns;  // trace column of each CSV column after the time
  // A two-column file knows its input beforehand and may go without a header. For an input trace
  // the list stays empty until a header fills it, and the checks below use that emptiness to
  // notice a missing header.
  if (what != Trace::kColumns) columns.push_back(what);
  bool headerSeen = false;
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view row = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    // Blank and comment rows are counted too, so the number matches what an editor shows.
    ++lineNo;
    if (auto nul = row.find('\0'); nul != std::string_view::npos)
      fail(lineNo, CharacterColumn(row, static_cast<int>(nul) + 1), "a NUL byte in the text");
    std::size_t first = row.find_first_not_of(" \t\r");
    // Here # starts a comment only as the first character of a row that is not blank; later in a
    // row it belongs to a cell.
    if (first == std::string_view::npos || row[first] == '#') continue;
    std::vector<Cell> cells = SplitRow(row);
    // A header is known by its first cell not being a time, and only before the first data row.
    // After that the same cell is an error, so a damaged time in the middle of a file cannot pass
    // for a header.
    if (!headerSeen && trace.at.empty() && !TraceTime(cells[0].text)) {
      // A header: the names of the columns.
      headerSeen = true;
      // In a two-column file the names are not looked at, since the command already says what the
      // value feeds; just the number of cells must be right.
      if (what != Trace::kColumns) {
        if (cells.size() != 2)
          fail(lineNo, 1, "expected a header of two columns (time and value)");
        continue;
      }
      if (cells[0].text != "time")
        fail(lineNo, cells[0].column, "the first column is 'time', found '" + cells[0].text + "'");
      for (std::size_t i = 1; i < cells.size(); ++i) {
        int found = -1;
        for (int c = 0; c < Trace::kColumns; ++c)
          if (cells[i].text == kTraceColumnNames[c]) found = c;
        if (found < 0) {
          fail(lineNo, cells[i].column,
               "unknown input column '" + cells[i].text +
                   "' (level, backup, power, charging, button)");
        }
        // With a column named twice, the later cell would overwrite the earlier one in each row.
        if (std::find(columns.begin(), columns.end(), found) != columns.end())
          fail(lineNo, cells[i].column, "the column '" + cells[i].text + "' comes twice");
        columns.push_back(found);
      }
      if (columns.empty()) fail(lineNo, 1, "the header names no input column");
      continue;
    }
    if (columns.empty())
      fail(lineNo, 1, "an input trace starts with a header such as time,level,backup");
    if (cells.size() != columns.size() + 1) {
      fail(lineNo, 1, "expected " + std::to_string(columns.size() + 1) + " columns, found " +
                          std::to_string(cells.size()));
    }
    auto t = TraceTime(cells[0].text);
    if (!t) {
      fail(lineNo, cells[0].column,
           "bad time '" + cells[0].text + "': expected seconds (12.5) or a duration (1m30s)");
    }
    // Equal times are allowed, going back is not. Tail subtracts the first time from the last and
    // depends on this order.
    if (!trace.at.empty() && *t < trace.at.back())
      fail(lineNo, cells[0].column, "the time goes back (" + FormatDuration(trace.at.back()) +
                                        " on the row before)");
    std::array<std::int32_t, Trace::kColumns> values;
    // -1 means that the row does not touch that input. Cells are stored by trace column, not by
    // their place in the file: with the header time,backup just the Backup entry is set and the
    // others stay -1.
    values.fill(-1);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Cell& c = cells[i + 1];
      int col = columns[i];
      if (c.text.empty()) {
        // In a two-column file an empty cell would leave the row with nothing to do, so it is an
        // error there.
        if (what != Trace::kColumns) fail(lineNo, c.column, "expected a value");
        continue;  // this row leaves that input as it is
      }
      // The range starts as that of a switch, 0 to 1, and the two numeric inputs widen it. An
      // upper bound of 1 is also what permits on and off below and what words the message.
      std::int64_t lo = 0, hi = 1;
      if (col == Trace::Level) hi = 7;
      if (col == Trace::Backup) hi = 4095;
      std::optional<std::int64_t> v = PlainNumber(c.text);
      if (!v && hi == 1) {
        if (c.text == "on") v = 1;
        if (c.text == "off") v = 0;
      }
      if (!v || *v < lo || *v > hi) {
        fail(lineNo, c.column,
             "bad " + std::string(kTraceColumnNames[col]) + " '" + c.text + "': expected " +
                 (hi == 1 ? std::string("0, 1, on or off")
                          : std::to_string(lo) + ".." + std::to_string(hi)));
      }
      values[static_cast<std::size_t>(col)] = static_cast<std::int32_t>(*v);
    }
    trace.at.push_back(*t);
    trace.values.push_back(values);
    if (trace.at.size() > kMaxOccurrences) fail(lineNo, 1, "too many rows");
  }
  // A file with nothing but a header or comments gets here. The callers use the first and last row
  // without asking, so an empty trace must not leave this function.
  if (trace.at.empty()) throw Failure{lineColumn, "the trace " + shown + " has no rows", 0};
  return trace;
}

// The command part of a line, after its timing.
// The nearest of `names` to `word` by edit distance, if it is near enough to
// be a slip ("RegOpenKeyEx" for "RegOpenKeyExW"); empty otherwise.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  // Starts one above the largest accepted distance, so the strict comparison below serves both as
  // limit and as minimum. "RegOpenKeyEx" has 12 letters: 4 edits are allowed and the start is 5.
  // Of equally near names the first wins.
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string& n : names) {
    // One row of the edit-distance table is enough: after round i, row[j] is the number of edits
    // from the first i characters of the word to the first j of the name.
    std::vector<std::size_t> row(n.size() + 1);
    for (std::size_t j = 0; j <= n.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= n.size(); ++j) {
        // Saved before it is overwritten, because it is the diagonal neighbour of the next column.
        const std::size_t up = row[j];
        // Case does not count as an edit, so "readfile" is at distance 0 from ReadFile and gets
        // suggested.
        const bool same = std::tolower(static_cast<unsigned char>(word[i - 1])) ==
                          std::tolower(static_cast<unsigned char>(n[j - 1]));
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        diagonal = up;
      }
    }
    if (row[n.size()] < bestDistance) {
      bestDistance = row[n.size()];
      best = n;
    }
  }
  return best;
}

// Fills an operation with its operands; what a, b and text hold depends on the operation, and the
// branches below set that out. The column is kept for errors found later, such as a command that
// runs past the longest scenario.
Command ReadCommand(LineReader& r, const Vocabulary& names) {
  Command c;
  c.column = r.Column();
  const Token& head = r.Next("a command");
  const std::string& w = head.text;
  auto on = [&] { return r.OnOff() ? 1 : 0; };

  if (w == "boot") {
    c.op = Op::Boot;
  } else if (w == "shutdown") {
    c.op = Op::Shutdown;
  } else if (w == "restart") {
    c.op = Op::Restart;
  } else if (w == "plug") {
    r.Expect("in");
    c.op = Op::PlugIn;
  } else if (w == "unplug") {
    c.op = Op::Unplug;
  } else if (w == "charging") {
    c.op = Op::Charging;
    c.a = on();
  } else if (w == "level") {
    if (r.Accept("up")) {
      c.op = Op::LevelStep;
      c.a = 1;
    } else if (r.Accept("down")) {
      c.op = Op::LevelStep;
      c.a = -1;
    } else {
      c.op = Op::Level;
      c.a = r.Number("level code", 0, 7);
    }
  } else if (w == "backup") {
    if (r.Accept("noise")) {
      c.op = Op::BackupNoise;
      if (!r.Accept("off")) {
        c.a = r.Number("noise spread", 0, 4095);
        // A written seed starts at 0, so -1 cannot be confused with one.
        c.b = -1;  // the run's seed
        if (r.Accept("seed")) c.b = r.Number("seed", 0, 0xFFFFFFFF);
      }
    } else if (r.Accept("glitch")) {
      c.op = Op::BackupGlitch;
      if (!r.Accept("off")) {
        c.a = r.Number("glitch value", 0, 4095);
        r.Expect("every");
        c.b = r.Number("glitch interval in words", 1, 1'000'000);
      }
    } else if (r.Accept("untagged")) {
      c.op = Op::BackupUntagged;
      c.a = r.Number("untagged word count", 0, 1000);
    } else if (r.Accept("silent")) {
      c.op = Op::BackupSilent;
    } else if (r.Accept("clean")) {
      c.op = Op::BackupClean;
    } else {
      c.op = Op::BackupValue;
      c.a = r.Number("backup reading", 0, 4095);
    }
  } else if (w == "button") {
    if (r.Choose({"press", "release"}, "press or release") == 0) {
      c.op = Op::ButtonPress;
      if (r.Accept("for")) {
        c.a = static_cast<std::int64_t>(r.Duration("press duration"));
        // Zero is refused when written out; Tail later uses this length to keep the run going
        // until the press is over.
        if (c.a == 0) Fail(r.Column(), "a press lasts longer than 0");
      }
    } else {
      c.op = Op::ButtonRelease;
    }
  } else if (w == "suspend") {
    c.op = Op::Suspend;
    if (r.Accept("for")) {
      c.a = static_cast<std::int64_t>(r.Duration("suspend duration"));
      if (c.a == 0) Fail(r.Column(), "a suspend lasts longer than 0");
    }
  } else if (w == "resume") {
    c.op = Op::Resume;
  } else if (w == "clock") {
    c.op = Op::Clock;
    int col = r.Column();
    // Read as a plain word because the sign is required and the duration reader accepts none; it
    // is cut off and applied afterwards. "-30m" becomes -1,800,000.
    std::string shift = r.Word("a clock shift such as +1h or -30m");
    if (shift.empty() || (shift[0] != '+' && shift[0] != '-')) {
      Fail(col, "bad clock shift '" + shift + "': expected a signed duration such as +1h or -30m");
    }
    auto d = ParseDurationText(std::string_view(shift).substr(1));
    if (!d) {
      Fail(col, "bad clock shift '" + shift + "': expected a signed duration such as +1h or -30m");
    }
    c.a = shift[0] == '-' ? -static_cast<std::int64_t>(*d) : static_cast<std::int64_t>(*d);
    // b is 1 unless the line ends with "silent".
    c.b = r.Accept("silent") ? 0 : 1;
  } else if (w == "poll") {
    c.op = Op::Poll;
    // A bare "poll" means "poll ex2 update". The Accept calls for those two words ignore their
    // result: they merely let the default be written out.
    c.a = 2;
    c.b = 1;
    if (r.Accept("ex"))
      c.a = 1;
    else
      r.Accept("ex2");
    if (r.Accept("cached"))
      c.b = 0;
    else
      r.Accept("update");
  } else if (w == "query") {
    switch (r.Choose({"lifetime", "levels", "notification"}, "what to query")) {
      case 0:
        c.op = Op::QueryLifetime;
        break;
      case 1:
        c.op = Op::QueryLevels;
        break;
      default:
        c.op = Op::QueryNotification;
        break;
    }
  } else if (w == "install") {
    // The words are gathered as bits, 1 for gps and 2 for battery, so their order and repeats do
    // not matter: "gps battery" gives 3.
    c.op = Op::Install;
    while (!r.AtEnd()) c.a |= r.Choose({"gps", "battery"}, "a fix") == 0 ? 1 : 2;
  } else if (w == "quillon") {
    c.op = Op::Quillon;
    // Each action (they are separated by commas) is checked against the
    // installer, so that a slip stops the scenario here, not at its time.
    std::string action;
    int actionColumn = 0;
    // Checks the action collected so far and empties it for the next one. Empty actions, as
    // between two commas, are skipped, and without a checker in the vocabulary nothing is tested.
    auto check = [&] {
      std::string why;
      if (!action.empty() && names.installerAction && !names.installerAction(action, &why))
        Fail(actionColumn, "the installer cannot take '" + action + "': " + why);
      action.clear();
    };
    while (!r.AtEnd()) {
      if (!c.text.empty()) c.text += ' ';
      const int column = r.Column();
      const std::string word = r.Next("an action").text;
      c.text += word;
      std::size_t from = 0;
      // Commas may stand inside a word or at its end. For "a,b" the first round takes a and checks
      // it, the second takes b and leaves it open, because the next word may still belong to it.
      while (from <= word.size()) {
        std::size_t comma = word.find(',', from);
        const std::string piece =
            word.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!piece.empty()) {
          // The column of an action is that of its first piece, even if it runs over several
          // words.
          if (action.empty()) actionColumn = column + static_cast<int>(from);
          action += (action.empty() ? "" : " ") + piece;
        }
        if (comma == std::string::npos) break;
        check();
        from = comma + 1;
      }
    }
    // The last action has no comma after it to trigger the check.
    check();
    if (c.text.empty()) Fail(r.Column(), "expected the installer's actions");
  } else if (w == "stage") {
    c.op = Op::Stage;
    c.text = r.Choose({"alternate", "built"}, "the build to stage") == 0 ? "alternate" : "built";
  } else if (w == "client") {
    c.a = r.Number("AC-link client type", 1, 2);
    c.op = r.Choose({"attach", "detach"}, "attach or detach") == 0 ? Op::ClientAttach
                                                                   : Op::ClientDetach;
  } else if (w == "hold") {
    c.op = Op::Hold;
    c.text = r.Choose({"modemfifo", "aclink"}, "the mutex") == 0 ? "modemfifo" : "aclink";
    r.Expect("for");
    c.a = static_cast<std::int64_t>(r.Duration("hold duration"));
  } else if (w == "backlight") {
    switch (r.Choose({"request", "cancel", "level", "policy", "hold"}, "a backlight action")) {
      case 0:
        c.op = Op::BacklightRequest;
        // -1 means that no level was given; a written one lies in 0..65535.
        c.a = -1;
        if (r.Accept("level")) c.a = r.Number("backlight level", 0, 0xFFFF);
        break;
      case 1:
        c.op = Op::BacklightCancel;
        break;
      case 2:
        c.op = Op::BacklightLevel;
        c.a = r.Number("backlight level", 0, 0xFFFF);
        break;
      case 3:
        c.op = Op::BacklightPolicy;
        // Stores the index of the word: 0 for ac, 1 for battery.
        c.a = static_cast<std::int64_t>(r.Choose({"ac", "battery"}, "the power source"));
        c.b = on();
        break;
      default:
        c.op = Op::BacklightHold;
        c.a = on();
        break;
    }
  } else if (w == "page") {
    c.op = Op::PageByte;
    c.a = r.Number("page offset", 0, 4095);
    c.b = r.Number("byte value", 0, 255);
  } else if (w == "fault") {
    if (r.Choose({"ac97", "service"}, "the kind of fault") == 0) {
      c.op = Op::Ac97Fault;
      int col = r.Column();
      c.text = r.Word("an AC97 fault");
      bool known = false;
      for (auto name : kAc97FaultNames) known = known || name == c.text;
      if (!known) {
        std::string list;
        for (auto name : kAc97FaultNames) list += (list.empty() ? "" : ", ") + std::string(name);
        Fail(col, "unknown AC97 fault '" + c.text + "' (" + list + ")");
      }
      c.a = on();
    } else {
      c.op = Op::ServiceFault;
      int col = r.Column();
      c.text = r.Word("a service name such as CopyFileW");
      // The names must be sorted, as the binary search needs it. With an empty list any name is
      // taken without a check.
      if (!names.services.empty() &&
          !std::binary_search(names.services.begin(), names.services.end(), c.text)) {
        const std::string near = Nearest(c.text, names.services);
        Fail(col, "unknown service '" + c.text + "': not one the host can fail" +
                      (near.empty() ? " (e.g. CopyFileW, RegOpenKeyExW, ReadFile)"
                                    : "; did you mean " + near + "?"));
      }
      switch (r.Choose({"never", "always", "next"}, "never, always or next")) {
        case 0:
          c.a = 0;
          break;
        case 1:
          c.a = 1;
          break;
        default:
          c.a = 2;
          // "next" alone means the next single call. Mode 2 is the one that uses the count in b.
          c.b = r.AtEnd() ? 1 : r.Number("call count", 1, 1'000'000);
          break;
      }
    }
  } else if (w == "say") {
    // Words are joined by single blanks, so wider spacing survives only inside quotes.
    c.op = Op::Say;
    while (!r.AtEnd()) {
      if (!c.text.empty()) c.text += ' ';
      c.text += r.Next("text").text;
    }
  } else if (w == "wake") {
    c.op = Op::WakeAfter;
    if (!r.Accept("never")) {
      r.Expect("after");
      c.a = static_cast<std::int64_t>(r.Duration("suspend duration"));
    }
  } else if (w == "end") {
    c.op = Op::End;
  } else {
    Fail(c.column, "unknown command '" + w + "'");
  }
  // Shared by all the commands, so the branches above do not check for surplus words themselves.
  r.ExpectEnd();
  return c;
}

// Time the command keeps the device busy (or an expectation watches) after it
// starts; the scenario runs at least until it is over.
Millis Tail(const Scenario& s, const Command& c) {
  switch (c.op) {
    case Op::ButtonPress:
    case Op::Suspend:
    case Op::Hold:
      return static_cast<Millis>(c.a);
    case Op::Expect: {
      // For an expectation and for a trace, a is an index into the scenario's own list, so that
      // entry has to be stored before this is called.
      const ExpectLine& e = s.expectations[static_cast<std::size_t>(c.a)];
      // An expectation without a window watches until the run ends and must not lengthen it.
      return e.toEnd ? 0 : e.window;
    }
    case Op::Trace: {
      const Trace& t = s.traces[static_cast<std::size_t>(c.a)];
      // The item already starts at its first row, so only the distance to the last one is left:
      // rows at 10s and 25s give 15s.
      return t.at.back() - t.at.front();
    }
    default:
      return 0;
  }
}

// The state of one open block. The bottom frame stands for the scenario itself, with base 0, and
// is never popped; the times in a line are read against the top frame.
struct Frame {
  Millis base = 0;    // absolute time of the block's first iteration
  Millis cursor = 0;  // absolute time of the last timed line in the block
  std::uint64_t repeat = 1;
  Millis period = 0;
  // The items from this index to the end of the list are the block's body, nested blocks included;
  // CloseBlock copies that range.
  std::size_t firstItem = 0;
  // Where the word repeat stands, for the error about a block left open at the end of the text.
  int line = 0;
  int column = 0;
};

// Takes the lines in order and builds the scenario. Commands and expectations are stored once;
// items say when they run and refer to them by index. A failure leaves the object half filled, so
// Parse drops it.
class Parser {
 public:
  Parser(std::string_view fileName, const Vocabulary& names) : names_(names) {
    scenario_.file = std::string(fileName);
    // Relative trace paths count from the scenario's own folder. A name that begins with < is not
    // a path, so the base stays empty and such paths count from the working directory.
    if (!fileName.empty() && fileName.front() != '<')
      baseDir_ = std::filesystem::path(fileName).parent_path();
  }

  void Line(std::string_view text, int lineNo) {
    // Set before the line is split, so that even an unterminated quote is reported with the right
    // line.
    line_ = lineNo;
    auto tokens = Tokenize(text);
    if (tokens.empty()) return;
    LineReader r(tokens, static_cast<int>(text.size()) + 1);
    // This reference dies when a new block is pushed onto the list, so everything about the outer
    // frame has to be written before that.
    Frame& f = frames_.back();

    if (r.PeekIs("}")) {
      r.Next("}");
      r.ExpectEnd();
      CloseBlock(tokens[0].column);
      return;
    }

    // Timing.
    Millis t = f.cursor;
    bool atEnd = false;
    int atEndColumn = 0;
    // Tested before the plain "at", which would try to read "end" as a duration.
    if (r.PeekIs("at") && r.PeekAt(1, "end")) {
      atEndColumn = r.Column();
      r.Next("at");
      r.Next("end");
      atEnd = true;
      if (r.AtEnd() || !r.PeekIs("expect"))
        Fail(r.Column(), "only an expectation can stand at the end ('at end expect ...')");
    } else if (r.Accept("at")) {
      // Counts from the start of the enclosing block; outside of blocks that is the start of the
      // scenario.
      t = f.base + r.Duration("time");
    } else if (!r.AtEnd() && r.Peek().text.size() > 1 && r.Peek().text[0] == '+') {
      int col = r.Column();
      // The sign is cut off because the duration reader accepts none. The time counts from the
      // previous timed line's start, not from when its command is over.
      auto d = ParseDurationText(std::string_view(r.Next("time").text).substr(1));
      if (!d)
        Fail(col, "bad time '" + tokens[0].text + "': expected +DURATION such as +500ms or +2h");
      t = f.cursor + *d;
    }
    CheckSpan(t, r.Column());
    if (r.AtEnd() && tokens[0].text != "every") {
      // A time on its own line: the lines below count from it.
      f.cursor = t;
      return;
    }

    Millis period = 0;
    std::uint64_t count = 1;
    if (r.Accept("every")) {
      int col = r.Column();
      period = r.Duration("interval");
      if (period == 0) Fail(col, "an interval must be longer than 0");
      int limitCol = r.Column();
      switch (r.Choose({"until", "for", "times"}, "how long it repeats")) {
        case 0: {
          Millis until = f.base + r.Duration("end time");
          if (until <= t) Fail(limitCol, "the repetition ends before it starts");
          // Rounds up, and the end itself is left out. From 0 every 10s until 25s gives (25000 +
          // 9999) / 10000 = 3 runs, at 0, 10 and 20 s; until 30s also gives 3. The check before it
          // keeps the subtraction above zero.
          count = (until - t + period - 1) / period;
          break;
        }
        case 1: {
          Millis span = r.Duration("duration");
          if (span == 0) Fail(limitCol, "a repetition lasts longer than 0");
          // The same rounding: every 20s for 1m gives 79999 / 20000 = 3 runs, at 0, 20 and 40 s.
          count = (span + period - 1) / period;
          break;
        }
        default:
          count = static_cast<std::uint64_t>(r.Number("repeat count", 1, 1'000'000'000));
          break;
      }
      // Comes before the span check, so that the product there is formed with a count already held
      // to the limit.
      CheckCount(count, limitCol);
      CheckSpan(t + period * (count - 1), limitCol);
    }

    if (r.PeekIs("repeat")) {
      int col = r.Column();
      if (period != 0) Fail(col, "a block cannot be inside an 'every' repetition");
      r.Next("repeat");
      Frame block;
      block.repeat = static_cast<std::uint64_t>(r.Number("repeat count", 1, 1'000'000));
      r.Expect("every");
      int pcol = r.Column();
      block.period = r.Duration("interval");
      if (block.period == 0) Fail(pcol, "an interval must be longer than 0");
      r.Expect("{");
      r.ExpectEnd();
      // The body's "at" times count from here, and its first "+" time as well.
      block.base = block.cursor = t;
      block.firstItem = scenario_.items.size();
      block.line = line_;
      block.column = col;
      // Covers the last period in full, because the line after the block starts at that point.
      CheckSpan(t + block.period * block.repeat, pcol);
      // Must precede the push below, which may move the frames and leave f dangling. CloseBlock
      // later moves this cursor on to the end of the block.
      f.cursor = t;
      frames_.push_back(block);
      return;
    }

    Command c;
    Millis firstRow = 0;  // a trace starts at its first row's time
    if (r.PeekIs("expect")) {
      c.column = r.Column();
      r.Next("expect");
      c.op = Op::Expect;
      // Taken before ReadExpect consumes the tokens.
      c.text = "expect " + r.Rest();
      ExpectLine e = ReadExpect(r, f.base, t);
      // A count has set the flag itself; the "at end" prefix sets it for other expectations.
      e.atEnd = e.atEnd || atEnd;
      if (e.atEnd && period != 0) {
        Fail(atEnd ? atEndColumn : c.column,
             e.kind == ExpectLine::Kind::Count
                 ? "a count is checked once, at the end of the run: it cannot repeat"
                 : "an expectation at the end cannot repeat");
      }
      if (e.always && period != 0)
        Fail(c.column, "'expect always' checks every sample already: it cannot repeat");
      // The index of the entry that the next line appends.
      c.a = static_cast<std::int64_t>(scenario_.expectations.size());
      scenario_.expectations.push_back(std::move(e));
    } else if ((r.PeekIs("backup") || r.PeekIs("level") || r.PeekIs("input")) &&
               r.PeekAt(1, "trace")) {
      c.column = r.Column();
      std::string what = r.Next("input").text;
      r.Next("trace");
      int fcol = r.Column();
      c.text = r.Word("a trace file");
      r.ExpectEnd();
      if (period != 0) Fail(c.column, "a trace replays once: it cannot repeat");
      std::filesystem::path path(c.text);
      // The command keeps the path as written, which is what messages show; the joined path serves
      // for opening the file.
      if (path.is_relative() && !baseDir_.empty()) path = baseDir_ / path;
      int column = what == "backup" ? Trace::Backup
                   : what == "level" ? Trace::Level
                                     : Trace::kColumns;
      c.op = Op::Trace;
      c.a = static_cast<std::int64_t>(scenario_.traces.size());
      Trace trace = ReadTrace(path.string(), c.text, column, fcol);
      // Rows count against the same limit as commands, since each is played at its own time.
      if (scenario_.occurrences + scenario_.traceRows + trace.at.size() > kMaxOccurrences) {
        Fail(fcol, "too many repetitions: a scenario runs at most " +
                       std::to_string(kMaxOccurrences) + " commands");
      }
      // AddItem counts the item itself once. A trace of 5 rows adds 4 here and 1 there, 5 in
      // total.
      scenario_.traceRows += trace.at.size() - 1;  // the first row is the item's own
      firstRow = trace.at.front();
      scenario_.traces.push_back(std::move(trace));
    } else {
      c = ReadCommand(r, names_);
    }
    c.line = line_;
    // A check at the end gets a command but no item. It therefore has no start time, is not copied
    // with its block, and leaves the cursor where it was.
    if (c.op == Op::Expect && scenario_.expectations.back().atEnd) {
      scenario_.commands.push_back(std::move(c));
      scenario_.atEnd.push_back(static_cast<std::uint32_t>(scenario_.commands.size() - 1));
      return;
    }
    // The last run must also be over within the limit, hence the tail. Without "every" the period
    // is 0 and the count 1, so the middle term disappears.
    CheckSpan(t + firstRow + period * (count - 1) + Tail(scenario_, c), c.column);
    // Stored before the item, which refers to it by the last index.
    scenario_.commands.push_back(std::move(c));
    AddItem(Item{t + firstRow, period, count,
                 static_cast<std::uint32_t>(scenario_.commands.size() - 1)},
            tokens[0].column);
    // The start of this line, whatever its repetitions or duration: a following "+5s" counts from
    // here, not from the last repetition.
    f.cursor = t;
  }

  Scenario Finish(int lastLine) {
    // Names the innermost open block, and sets the line so that Parse reports that block and not
    // the end of the text.
    if (frames_.size() > 1) {
      line_ = frames_.back().line;
      Fail(frames_.back().column, "this block has no closing '}'");
    }
    (void)lastLine;
    // The run ends when the last item is over. An item from 10s with period 5s, 3 runs and a tail
    // of 2s gives 10 + 10 + 2 = 22s. Checks at the end have no item and add nothing.
    for (const Item& it : scenario_.items) {
      Millis last =
          it.start + it.period * (it.count - 1) + Tail(scenario_, scenario_.commands[it.command]);
      if (last > scenario_.end) scenario_.end = last;
    }
    // Moves the result out, so Finish can be called once and the parser is of no use afterwards.
    return std::move(scenario_);
  }

  int line() const { return line_; }

 private:
  void CheckSpan(Millis t, int column) {
    if (t > kMaxScenarioSpan) Fail(column, "a scenario lasts at most 400d");
  }
  void CheckCount(std::uint64_t count, int column) {
    // The first test alone would let many small repetitions pass, while the sum alone could wrap
    // for a huge count; together they bound the whole scenario.
    if (count > kMaxOccurrences ||
        scenario_.occurrences + scenario_.traceRows + count > kMaxOccurrences) {
      Fail(column, "too many repetitions: a scenario runs at most " +
                       std::to_string(kMaxOccurrences) + " commands");
    }
  }
  // Two limits apply: the number of stored items, which copied blocks drive up, and the number of
  // runs, which long "every" lines drive up. The totals change only after both checks have passed.
  void AddItem(const Item& item, int column) {
    if (scenario_.items.size() >= kMaxItems)
      Fail(column, "too many commands after expanding blocks");
    CheckCount(item.count, column);
    scenario_.occurrences += item.count;
    scenario_.items.push_back(item);
  }

  void CloseBlock(int column) {
    if (frames_.size() == 1) Fail(column, "'}' without an open block");
    // Copied, because the next line removes the frame.
    Frame block = frames_.back();
    frames_.pop_back();
    // Fixed before the loop: AddItem appends to the same list, and a moving end would copy the
    // copies.
    std::size_t end = scenario_.items.size();
    // Starts at 1 because the body itself is the first iteration. An item at 2m in "repeat 3 every
    // 10m" gets copies at 12m and 22m. Inner blocks close first, so their expanded items are
    // copied along.
    for (std::uint64_t k = 1; k < block.repeat; ++k) {
      for (std::size_t i = block.firstItem; i < end; ++i) {
        // A copy by value, since appending may move the list. It keeps its command index, so all
        // iterations share one command and one expectation.
        Item copy = scenario_.items[i];
        copy.start += block.period * k;
        CheckSpan(copy.start + copy.period * (copy.count - 1), column);
        AddItem(copy, column);
      }
    }
    // The next line counts from the end of the last full period: a block at 0 with 3 iterations of
    // 10m leaves the cursor at 30m, whatever the last item in the body was.
    frames_.back().cursor = block.base + block.period * block.repeat;
  }

  // Held by reference, so the vocabulary must outlive the parser.
  const Vocabulary& names_;
  Scenario scenario_;
  std::filesystem::path baseDir_;
  // Begins with the scenario's own frame, so back() is valid throughout.
  std::vector<Frame> frames_{Frame{}};
  int line_ = 0;
};

}  // namespace

std::uint64_t Scenario::Count(Op op) const {
  // Counts runs, not lines: an "every" item adds its count, and a command in a block is counted
  // once per iteration through its copies. Commands checked at the end have no item and are not
  // counted.
  std::uint64_t n = 0;
  for (const Item& it : items) {
    if (commands[it.command].op == op) n += it.count;
  }
  return n;
}

std::string ParseError::ToString() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

namespace {

// The byte offset of the first byte that is not part of well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t FirstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The number of bytes that must follow the first one. Special limits apply to the second byte
    // only, which is enough to shut out the forms named above.
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be
      // a surrogate. F0 and F4 below follow the same pattern, for overlong forms and for values
      // above U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte without a start, or a byte that can start nothing.
      return i;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the line. As with the other faults, the offset is that of
      // its first byte, so the column names the start of the broken character.
      if (i + k >= s.size()) return i;
      unsigned d = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return i;
    }
    i += n + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<Scenario> Parse(std::string_view text, std::string_view fileName, ParseError* error,
                              const Vocabulary& names) {
  Parser parser(fileName, names);
  int lineNo = 0;
  std::vector<std::size_t> starts;  // of every line read, for the column of an error
  try {
    std::size_t pos = 0;
    // The <= gives an empty text one empty line, and likewise the place after a final newline.
    // After the last line pos is size + 1, which ends the loop.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      ++lineNo;
      // Recorded before the checks below, because the error handler needs the start of the failing
      // line too.
      starts.push_back(pos);
      std::string_view line = text.substr(pos, nl - pos);
      // Checked before the line is read, so that the error names this line
      // and the outputs (JSON among them) only ever see well-formed text.
      if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        // The line number is given explicitly: the parser has not seen this line yet and would
        // still name the one before it.
        throw Failure{static_cast<int>(nul) + 1, "a NUL byte in the text", lineNo};
      }
      if (std::size_t bad = FirstInvalidUtf8(line); bad != std::string_view::npos) {
        throw Failure{static_cast<int>(bad) + 1, "the text is not valid UTF-8", lineNo};
      }
      parser.Line(line, lineNo);
      pos = nl + 1;
    }
    return parser.Finish(lineNo);
  } catch (const Failure& f) {
    if (error) {
      // The failure's own line comes first, then the parser's, which Finish may have set back to
      // an open block, and lineNo if the parser has read nothing yet.
      int line = f.line ? f.line : parser.line() ? parser.line() : lineNo;
      int column = f.column;
      if (line >= 1 && static_cast<std::size_t>(line) <= starts.size()) {
        std::string_view rest = text.substr(starts[static_cast<std::size_t>(line) - 1]);
        // Failures carry byte columns; the line is cut out of the text again to count its
        // characters up to that point.
        column = CharacterColumn(rest.substr(0, rest.find('\n')), f.column);
      }
      *error = ParseError{std::string(fileName), line, column, f.message};
    }
    return std::nullopt;
  }
}

// On failure the error is set and the text is left as it was; on success it is replaced. Both
// pointers are used without a null test.
bool ReadTextFile(const std::string& path, std::string* text, std::string* error,
                  std::size_t maxBytes) {
  std::error_code ec;
  // The form with an error code does not throw, so a path that cannot be examined ends in the
  // message below.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = "cannot read " + path + ": " + std::strerror(ENOENT);
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    *error = "cannot read " + path + ": it is a folder, not a file";
    return false;
  }
  // A device such as /dev/zero never ends; a pipe (a shell's <(...)) does.
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_fifo(status)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  // Opened as binary so that the bytes arrive unchanged; carriage returns are dropped later, by
  // the code that splits lines and rows.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string out;
  char buf[65536];
  // The last block is usually short, and read() then reports failure although bytes have arrived;
  // gcount() keeps them from being lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked while reading, because a pipe has no size to ask for beforehand. Memory use goes at
    // most one buffer beyond the limit.
    if (out.size() > maxBytes) {
      *error = "cannot read " + path + ": larger than " + std::to_string(maxBytes >> 20) + " MiB";
      return false;
    }
  }
  // The loop ends in the same way at the end of the file and on a read error; this tells them
  // apart, so that half a file is not taken for a whole one.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *text = std::move(out);
  return true;
}

// ---- what expectations test and show ---------------------------------------------

const FieldInfo& Describe(Field field) {
  // Indexed by the enum's value, so the rows must stand in exactly its order. The second text is
  // the short name that FindField accepts too; fields without one repeat their full name.
  static const FieldInfo kFields[] = {
      {Field::ACLineStatus, "ACLineStatus", "AC", ValueKind::AcLine},
      {Field::BatteryFlag, "BatteryFlag", "batt", ValueKind::Flag},
      {Field::BatteryLifePercent, "BatteryLifePercent", "pct", ValueKind::Number},
      {Field::BatteryLifeTime, "BatteryLifeTime", "BatteryLifeTime", ValueKind::Number},
      {Field::BatteryFullLifeTime, "BatteryFullLifeTime", "BatteryFullLifeTime",
       ValueKind::Number},
      {Field::BackupBatteryFlag, "BackupBatteryFlag", "bkp", ValueKind::Flag},
      {Field::BackupBatteryLifePercent, "BackupBatteryLifePercent", "bkp%", ValueKind::Number},
      {Field::BackupBatteryLifeTime, "BackupBatteryLifeTime", "BackupBatteryLifeTime",
       ValueKind::Number},
      {Field::BackupBatteryFullLifeTime, "BackupBatteryFullLifeTime", "BackupBatteryFullLifeTime",
       ValueKind::Number},
      {Field::BatteryVoltage, "BatteryVoltage", "V", ValueKind::Number},
      {Field::BatteryCurrent, "BatteryCurrent", "BatteryCurrent", ValueKind::Number},
      {Field::BatteryAverageCurrent, "BatteryAverageCurrent", "BatteryAverageCurrent",
       ValueKind::Number},
      {Field::BatteryAverageInterval, "BatteryAverageInterval", "BatteryAverageInterval",
       ValueKind::Number},
      {Field::BatterymAHourConsumed, "BatterymAHourConsumed", "BatterymAHourConsumed",
       ValueKind::Number},
      {Field::BatteryTemperature, "BatteryTemperature", "BatteryTemperature", ValueKind::Number},
      {Field::BackupBatteryVoltage, "BackupBatteryVoltage", "BackupBatteryVoltage",
       ValueKind::Number},
      {Field::BatteryChemistry, "BatteryChemistry", "BatteryChemistry", ValueKind::Chemistry},
      {Field::Usage, "Usage", "usage", ValueKind::Duration},
      {Field::PreviousUsage, "PreviousUsage", "previous", ValueKind::Duration},
      {Field::Levels, "levels", "levels", ValueKind::Number},
      {Field::Notification, "notification", "notification", ValueKind::Supported},
  };
  return kFields[static_cast<std::size_t>(field)];
}

std::string FormatValue(ValueKind kind, std::int64_t v) {
  // Prints the first name with this value and the number after it, as in "online (1)"; a value
  // without a name is shown as a number alone.
  auto named = [&](const Named* b, const Named* e) -> std::string {
    for (const Named* n = b; n != e; ++n)
      if (n->value == v) return std::string(n->name) + " (" + std::to_string(v) + ")";
    return std::to_string(v);
  };
  switch (kind) {
    case ValueKind::AcLine:
      return named(std::begin(kAcLineNames), std::end(kAcLineNames));
    case ValueKind::Chemistry:
      return named(std::begin(kChemistryNames), std::end(kChemistryNames));
    case ValueKind::Supported:
      return v ? "supported" : "not-supported";
    case ValueKind::Duration:
      // Negative values are printed as they are, because FormatDuration has no sign.
      return v < 0 ? std::to_string(v) : FormatDuration(static_cast<Millis>(v));
    case ValueKind::Flag: {
      // Zero has no bits to name, and 255 would come out as a list of flags with bits left over,
      // so both are handled first.
      if (v == 0) return "none (0)";
      if (v == 0xFF) return "unknown (255)";
      std::string out;
      const Named bits[] = {{"high", 1}, {"low", 2}, {"critical", 4}, {"charging", 8},
                            {"no-battery", 0x80}};
      // Collects the bits that have no name. 9 gives "high+charging (9)"; 17 leaves 16 over and is
      // printed as plain 17, so that no part of the value is hidden.
      std::int64_t rest = v;
      for (const Named& b : bits) {
        if (v & b.value) {
          out += (out.empty() ? "" : "+") + std::string(b.name);
          rest &= ~b.value;
        }
      }
      if (rest) return std::to_string(v);
      return out + " (" + std::to_string(v) + ")";
    }
    case ValueKind::Number:
      break;
  }
  return std::to_string(v);
}

bool Condition::Holds(std::int64_t value, std::int64_t previous) const {
  // The previous value matters only for "before"; a range uses neither and reads lo and hi
  // directly, both ends included.
  std::int64_t rhs = before ? previous : lo;
  switch (cmp) {
    case Cmp::Eq:
      return value == rhs;
    case Cmp::Ne:
      return value != rhs;
    case Cmp::Lt:
      return value < rhs;
    case Cmp::Le:
      return value <= rhs;
    case Cmp::Gt:
      return value > rhs;
    case Cmp::Ge:
      return value >= rhs;
    case Cmp::In:
      return value >= lo && value <= hi;
  }
  return false;
}

std::string Condition::Text() const {
  ValueKind kind = plain ? ValueKind::Number : Describe(field).kind;
  auto show = [&](std::int64_t v) {
    // Names read better than numbers in a message: "== online (1)".
    return kind == ValueKind::Number ? std::to_string(v) : FormatValue(kind, v);
  };
  if (cmp == Cmp::In) return "in " + show(lo) + ".." + show(hi);
  const char* op = "==";
  // Looks the operator up in the table the parser uses, so the text has the form in which it can
  // be written in a scenario.
  for (auto [word, c] : kCmps)
    if (c == cmp) op = word.data();
  return std::string(op) + " " + (before ? std::string("before") : show(lo));
}

const char* CounterName(Counter counter) {
  // These names are also part of the language: FindCounter compares words with them, so changing
  // one changes what scenarios may say.
  switch (counter) {
    case Counter::Samples:
      return "samples";
    case Counter::Refreshes:
      return "refreshes";
    case Counter::FailedCalls:
      return "failed-calls";
    case Counter::Samplings:
      return "samplings";
    case Counter::Suspends:
      return "suspends";
    case Counter::Resumes:
      return "resumes";
    case Counter::Restores:
      return "restores";
    case Counter::PlugIns:
      return "plug-ins";
    case Counter::Restarts:
      return "restarts";
    case Counter::Errors:
      return "errors";
    case Counter::UnexpectedErrors:
      return "unexpected-errors";
  }
  return "?";
}

std::string FormatDuration(Millis ms) {
  // Needed because no unit would fit into 0 and the text would be empty.
  if (ms == 0) return "0s";
  std::string out;
  const std::pair<Millis, const char*> units[] = {
      {kDay, "d"}, {kHour, "h"}, {kMinute, "m"}, {kSecond, "s"}, {1, "ms"}};
  // From the largest unit down, leaving out those that are zero: 5,400,000 gives "1h30m" and 1,500
  // gives "1s500ms". ParseDurationText can read the result back.
  for (auto [unit, name] : units) {
    if (ms >= unit) {
      out += std::to_string(ms / unit) + name;
      ms %= unit;
    }
  }
  return out;
}

std::string FormatClock(Millis ms) {
  char buf[48];
  Millis days = ms / kDay;
  ms %= kDay;
  // The days are already removed, so the hours stay below 24; the other parts are reduced by their
  // own remainders. 90,061,001 ms gives "1d 01:01:01.001", and without a full day the day part is
  // left out.
  unsigned h = static_cast<unsigned>(ms / kHour), m = static_cast<unsigned>(ms / kMinute % 60),
           s = static_cast<unsigned>(ms / kSecond % 60), milli = static_cast<unsigned>(ms % 1000);
  if (days) {
    std::snprintf(buf, sizeof buf, "%llud %02u:%02u:%02u.%03u",
                  static_cast<unsigned long long>(days), h, m, s, milli);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", h, m, s, milli);
  }
  return buf;
}

}  // namespace sim
