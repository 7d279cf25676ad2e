// Parser of the scenario language (see sim/scenario.h and scenarios/README.md).
//
// Each line is split into tokens with their columns, then read as
//   [at TIME | +DURATION] [every DURATION (until TIME | for DURATION | times N)] COMMAND
// or as the opening `[timing] repeat N every DURATION {` / closing `}` of a
// block.  A block's body is parsed once with times relative to its first
// iteration and copied for the others when the block closes; `every` stays a
// single item with a period, which keeps long polling runs cheap.
#include "sim/scenario.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace sim {
namespace {

struct Token {
  std::string text;
  int column = 0;  // 1-based
  bool quoted = false;
};

// Thrown only inside this file, to unwind from deep in a line to Parse().
struct Failure {
  int column;
  std::string message;
};

[[noreturn]] void Fail(int column, std::string message) {
  throw Failure{column, std::move(message)};
}

std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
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
      if (!closed) Fail(t.column, "unterminated quoted text");
    } else {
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
  if (s.empty()) return std::nullopt;
  if (s == "0") return 0;
  Millis total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
    if (ec != std::errc() || p == s.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(p - s.data());
    Millis unit = 0;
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
    if (n > kMaxScenarioSpan / unit) return std::nullopt;
    total += n * unit;
    if (total > kMaxScenarioSpan) return std::nullopt;
  }
  return total;
}

class LineReader {
 public:
  LineReader(const std::vector<Token>& tokens, int lineEndColumn)
      : tokens_(tokens), endColumn_(lineEndColumn) {}

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  const Token& Peek() const { return tokens_[pos_]; }
  int Column() const { return AtEnd() ? endColumn_ : tokens_[pos_].column; }
  bool PeekIs(std::string_view word) const {
    return !AtEnd() && !Peek().quoted && Peek().text == word;
  }
  bool Accept(std::string_view word) {
    if (!PeekIs(word)) return false;
    ++pos_;
    return true;
  }

  const Token& Next(std::string_view what) {
    if (AtEnd()) Fail(endColumn_, "expected " + std::string(what));
    return tokens_[pos_++];
  }

  void Expect(std::string_view word) {
    if (!Accept(word)) Fail(Column(), "expected '" + std::string(word) + "'" + Found());
  }

  // One of a set of words; returns its index.
  std::size_t Choose(std::initializer_list<std::string_view> words, std::string_view what) {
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

  bool OnOff() { return Choose({"off", "on"}, "on or off") == 1; }

  Millis Duration(std::string_view what) {
    int col = Column();
    const Token& t = Next(what);
    auto d = ParseDurationText(t.text);
    if (!d || t.quoted) {
      Fail(col, "bad " + std::string(what) + " '" + t.text +
                    "': expected a number with a unit (ms, s, m, h, d), at most 400d");
    }
    return *d;
  }

  std::int64_t Number(std::string_view what, std::int64_t lo, std::int64_t hi) {
    int col = Column();
    const Token& t = Next(what);
    std::int64_t v = 0;
    std::string_view s = t.text;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      s.remove_prefix(2);
      base = 16;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (t.quoted || ec != std::errc() || p != s.data() + s.size()) {
      Fail(col, "bad " + std::string(what) + " '" + t.text + "': expected a number");
    }
    if (v < lo || v > hi) {
      Fail(col, std::string(what) + " " + t.text + " is out of range " + std::to_string(lo) + ".." +
                    std::to_string(hi));
    }
    return v;
  }

  std::string Word(std::string_view what) { return Next(what).text; }

  void ExpectEnd() {
    if (!AtEnd()) Fail(Column(), "unexpected '" + Peek().text + "' at the end of the command");
  }

  std::string Found() const {
    return AtEnd() ? ", found the end of the line" : ", found '" + Peek().text + "'";
  }

 private:
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  int endColumn_;
};

// The command part of a line, after its timing.
Command ReadCommand(LineReader& r) {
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
        c.b = 1;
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
    std::string shift = r.Word("a clock shift such as +1h or -30m");
    if (shift.empty() || (shift[0] != '+' && shift[0] != '-')) {
      Fail(col, "bad clock shift '" + shift + "': expected a signed duration such as +1h or -30m");
    }
    auto d = ParseDurationText(std::string_view(shift).substr(1));
    if (!d) {
      Fail(col, "bad clock shift '" + shift + "': expected a signed duration such as +1h or -30m");
    }
    c.a = shift[0] == '-' ? -static_cast<std::int64_t>(*d) : static_cast<std::int64_t>(*d);
    c.b = r.Accept("silent") ? 0 : 1;
  } else if (w == "poll") {
    c.op = Op::Poll;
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
    c.op = Op::Install;
    while (!r.AtEnd()) c.a |= r.Choose({"gps", "battery"}, "a fix") == 0 ? 1 : 2;
  } else if (w == "quillon") {
    c.op = Op::Quillon;
    while (!r.AtEnd()) {
      if (!c.text.empty()) c.text += ' ';
      c.text += r.Next("an action").text;
    }
    if (c.text.empty()) Fail(r.Column(), "expected the installer's actions");
  } else if (w == "stage") {
    c.op = Op::Stage;
    c.text = r.Word("the build to stage");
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
      c.text = r.Word("a service name such as CopyFileW");
      switch (r.Choose({"never", "always", "next"}, "never, always or next")) {
        case 0:
          c.a = 0;
          break;
        case 1:
          c.a = 1;
          break;
        default:
          c.a = 2;
          c.b = r.AtEnd() ? 1 : r.Number("call count", 1, 1'000'000);
          break;
      }
    }
  } else if (w == "say") {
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
  r.ExpectEnd();
  return c;
}

// Time the command keeps the device busy after it starts; the scenario runs
// at least until it is over.
Millis Tail(const Command& c) {
  switch (c.op) {
    case Op::ButtonPress:
    case Op::Suspend:
    case Op::Hold:
      return static_cast<Millis>(c.a);
    default:
      return 0;
  }
}

struct Frame {
  Millis base = 0;    // absolute time of the block's first iteration
  Millis cursor = 0;  // absolute time of the last timed line in the block
  std::uint64_t repeat = 1;
  Millis period = 0;
  std::size_t firstItem = 0;
  int line = 0;
  int column = 0;
};

class Parser {
 public:
  Parser(std::string_view fileName) { scenario_.file = std::string(fileName); }

  void Line(std::string_view text, int lineNo) {
    line_ = lineNo;
    auto tokens = Tokenize(text);
    if (tokens.empty()) return;
    LineReader r(tokens, static_cast<int>(text.size()) + 1);
    Frame& f = frames_.back();

    if (r.PeekIs("}")) {
      r.Next("}");
      r.ExpectEnd();
      CloseBlock(tokens[0].column);
      return;
    }

    // Timing.
    Millis t = f.cursor;
    if (r.Accept("at")) {
      t = f.base + r.Duration("time");
    } else if (!r.AtEnd() && r.Peek().text.size() > 1 && r.Peek().text[0] == '+') {
      int col = r.Column();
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
          count = (until - t + period - 1) / period;
          break;
        }
        case 1: {
          Millis span = r.Duration("duration");
          if (span == 0) Fail(limitCol, "a repetition lasts longer than 0");
          count = (span + period - 1) / period;
          break;
        }
        default:
          count = static_cast<std::uint64_t>(r.Number("repeat count", 1, 1'000'000'000));
          break;
      }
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
      block.base = block.cursor = t;
      block.firstItem = scenario_.items.size();
      block.line = line_;
      block.column = col;
      CheckSpan(t + block.period * block.repeat, pcol);
      f.cursor = t;
      frames_.push_back(block);
      return;
    }

    Command c = ReadCommand(r);
    c.line = line_;
    CheckSpan(t + period * (count - 1) + Tail(c), c.column);
    scenario_.commands.push_back(std::move(c));
    AddItem(Item{t, period, count, static_cast<std::uint32_t>(scenario_.commands.size() - 1)},
            tokens[0].column);
    f.cursor = t;
  }

  Scenario Finish(int lastLine) {
    if (frames_.size() > 1) {
      line_ = frames_.back().line;
      Fail(frames_.back().column, "this block has no closing '}'");
    }
    (void)lastLine;
    for (const Item& it : scenario_.items) {
      Millis last = it.start + it.period * (it.count - 1) + Tail(scenario_.commands[it.command]);
      if (last > scenario_.end) scenario_.end = last;
    }
    return std::move(scenario_);
  }

  int line() const { return line_; }

 private:
  void CheckSpan(Millis t, int column) {
    if (t > kMaxScenarioSpan) Fail(column, "a scenario lasts at most 400d");
  }
  void CheckCount(std::uint64_t count, int column) {
    if (count > kMaxOccurrences || scenario_.occurrences + count > kMaxOccurrences) {
      Fail(column, "too many repetitions: a scenario runs at most " +
                       std::to_string(kMaxOccurrences) + " commands");
    }
  }
  void AddItem(const Item& item, int column) {
    if (scenario_.items.size() >= kMaxItems)
      Fail(column, "too many commands after expanding blocks");
    CheckCount(item.count, column);
    scenario_.occurrences += item.count;
    scenario_.items.push_back(item);
  }

  void CloseBlock(int column) {
    if (frames_.size() == 1) Fail(column, "'}' without an open block");
    Frame block = frames_.back();
    frames_.pop_back();
    std::size_t end = scenario_.items.size();
    for (std::uint64_t k = 1; k < block.repeat; ++k) {
      for (std::size_t i = block.firstItem; i < end; ++i) {
        Item copy = scenario_.items[i];
        copy.start += block.period * k;
        CheckSpan(copy.start + copy.period * (copy.count - 1), column);
        AddItem(copy, column);
      }
    }
    frames_.back().cursor = block.base + block.period * block.repeat;
  }

  Scenario scenario_;
  std::vector<Frame> frames_{Frame{}};
  int line_ = 0;
};

}  // namespace

std::uint64_t Scenario::Count(Op op) const {
  std::uint64_t n = 0;
  for (const Item& it : items) {
    if (commands[it.command].op == op) n += it.count;
  }
  return n;
}

std::string ParseError::ToString() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

std::optional<Scenario> Parse(std::string_view text, std::string_view fileName, ParseError* error) {
  Parser parser(fileName);
  int lineNo = 0;
  try {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      ++lineNo;
      std::string_view line = text.substr(pos, nl - pos);
      if (line.find('\0') != std::string_view::npos) {
        throw Failure{static_cast<int>(line.find('\0')) + 1, "a NUL byte in the text"};
      }
      parser.Line(line, lineNo);
      pos = nl + 1;
    }
    return parser.Finish(lineNo);
  } catch (const Failure& f) {
    if (error)
      *error = ParseError{std::string(fileName), parser.line() ? parser.line() : lineNo, f.column,
                          f.message};
    return std::nullopt;
  }
}

std::string FormatDuration(Millis ms) {
  if (ms == 0) return "0s";
  std::string out;
  const std::pair<Millis, const char*> units[] = {
      {kDay, "d"}, {kHour, "h"}, {kMinute, "m"}, {kSecond, "s"}, {1, "ms"}};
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
