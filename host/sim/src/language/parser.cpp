// The parser of the scenario language (see sim/language.h and
// scenarios/README.md): the text line by line into a Scenario.
//
// Each line is split into tokens with their columns (lexer.h), then read as
//   [at TIME | +DURATION] [every DURATION (until TIME | for DURATION | times N)] COMMAND
// or as the opening `[timing] repeat N every DURATION {` / closing `}` of a
// block.  A block's body is parsed once with times relative to its first
// iteration and copied for the others when the block closes; `every` stays a
// single item with a period, which keeps long polling runs cheap.
//
// An `expect` line becomes a command that points at its ExpectLine
// (expectations.cpp); counts and `at end` lines are kept apart and checked
// after the run.  A trace line reads its whole file here (traces.cpp), so
// that a bad row stops the scenario before anything runs; it becomes one
// item whose rows the runner plays at their own times.  Any other command
// is read by commands.cpp.  The text is checked for NUL bytes and UTF-8
// line by line before each line is read, and columns in messages count
// characters.
//
// Calls the lexer, the token reader and the grammars (grammar.h) only.
#include "language/grammar.h"
#include "language/lexer.h"
#include "sim/language.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {
namespace language {
namespace {

// Time the command keeps the device busy (or an expectation watches) after it
// starts; the scenario runs at least until it is over.
Millis Tail(const Scenario& s, const Command& c) {
  switch (c.op) {
    case Op::ButtonPress:
    case Op::Suspend:
    case Op::Hold:
      return static_cast<Millis>(c.a);
    case Op::Expect: {
      const ExpectLine& e = s.expectations[static_cast<std::size_t>(c.a)];
      return e.toEnd ? 0 : e.window;
    }
    case Op::Trace: {
      const Trace& t = s.traces[static_cast<std::size_t>(c.a)];
      return t.at.back() - t.at.front();
    }
    default:
      return 0;
  }
}

// The time of the last of `count` occurrences `period` apart from `t`,
// or past every limit when it does not fit in 64 bits.
Millis Reach(Millis t, Millis period, std::uint64_t count) {
  constexpr Millis kPast = std::numeric_limits<Millis>::max();
  if (count <= 1) return t;
  if (period > (kPast - t) / (count - 1)) return kPast;
  return t + period * (count - 1);
}

struct Frame {
  Millis base = 0;    // absolute time of the block's first iteration
  Millis cursor = 0;  // absolute time of the last timed line in the block
  std::uint64_t repeat = 1;
  Millis period = 0;
  std::size_t firstItem = 0;
  int line = 0;
  int column = 0;
  // The opening line had an error: the block is only there so that its
  // body and its '}' are read as such, and nothing more is said of it.
  bool broken = false;
};

// How a line is timed: at its time, or once the run is over.
struct Timing {
  Millis t = 0;
  bool atEnd = false;
  int atEndColumn = 0;
};

// How often a line runs: once (period 0), or `count` times `period` apart.
struct Repetition {
  Millis period = 0;
  std::uint64_t count = 1;
};

class Parser {
 public:
  Parser(std::string_view fileName, const Vocabulary& names) : names_(names) {
    scenario_.file = std::string(fileName);
    if (!fileName.empty() && fileName.front() != '<')
      baseDir_ = std::filesystem::path(fileName).parent_path();
  }

  void Line(std::string_view text, int lineNo) {
    line_ = lineNo;
    tokens_.clear();
    depth_ = frames_.size();
    tokens_ = Tokenize(text);
    const std::vector<Token>& tokens = tokens_;
    if (tokens.empty()) return;
    LineReader r(tokens, static_cast<int>(text.size()) + 1);

    if (r.PeekIs("}")) {
      r.Next("}");
      CloseBlock(tokens[0].column);
      r.ExpectEnd();
      return;
    }
    const Timing timing = ReadTiming(r, tokens[0]);
    const Millis t = timing.t;
    CheckSpan(t, r.Column());
    if (r.AtEnd() && tokens[0].text != "every") {
      // A time on its own line: the lines below count from it.
      frames_.back().cursor = t;
      return;
    }
    const Repetition rep = ReadRepetition(r, t);
    if (r.PeekIs("repeat")) {
      OpenBlock(r, t, rep.period);
      return;
    }

    Command c;
    Millis firstRow = 0;  // a trace starts at its first row's time
    if (r.PeekIs("expect"))
      c = ExpectCommand(r, t, timing, rep.period);
    else if ((r.PeekIs("backup") || r.PeekIs("level") || r.PeekIs("input")) && r.PeekAt(1, "trace"))
      c = TraceCommand(r, rep.period, &firstRow);
    else
      c = ReadCommand(r, names_, TimingWordsLeft(r, tokens[0], rep));
    c.line = line_;
    AddCommand(std::move(c), t, firstRow, rep, tokens[0].column);
  }

  // The line that just failed opened a block (it ends in '{') that it could
  // not open: a stand-in takes its place, so that the lines of its body are
  // read as a body and its '}' closes it, and one slip is one error.
  void Recover() {
    if (frames_.size() != depth_ || tokens_.empty()) return;
    const Token& last = tokens_.back();
    if (last.quoted || last.text != "{") return;
    Frame stand;
    stand.base = stand.cursor = frames_.back().cursor;
    stand.firstItem = scenario_.items.size();
    stand.broken = true;
    frames_.push_back(stand);
  }

  // The blocks still open at the end of the text, outermost first (those
  // whose opening line had an error aside): where each opened.
  std::vector<std::pair<int, int>> Unclosed() const {
    std::vector<std::pair<int, int>> open;
    for (std::size_t i = 1; i < frames_.size(); ++i)
      if (!frames_[i].broken) open.emplace_back(frames_[i].line, frames_[i].column);
    return open;
  }

  Scenario Finish() {
    for (const Item& it : scenario_.items) {
      Millis last =
          it.start + it.period * (it.count - 1) + Tail(scenario_, scenario_.commands[it.command]);
      if (last > scenario_.end) scenario_.end = last;
    }
    return std::move(scenario_);
  }

  int line() const { return line_; }

 private:
  // [at TIME | at end | +DURATION]: the line's time, from the enclosing
  // block's start or its last timed line.
  Timing ReadTiming(LineReader& r, const Token& first) {
    const Frame& f = frames_.back();
    Timing timing;
    timing.t = f.cursor;
    if (r.PeekIs("at") && r.PeekAt(1, "end")) {
      timing.atEndColumn = r.Column();
      r.Next("at");
      r.Next("end");
      timing.atEnd = true;
      if (r.AtEnd() || !r.PeekIs("expect"))
        Fail(r.Column(), "only an expectation can stand at the end ('at end expect ...')");
    } else if (r.Accept("at")) {
      timing.t = f.base + r.Duration("time");
    } else if (!r.AtEnd() && r.Peek().text.size() > 1 && r.Peek().text[0] == '+') {
      int col = r.Column();
      auto d = ParseDurationText(std::string_view(r.Next("time").text).substr(1));
      if (!d) Fail(col, "bad time '" + first.text + "': expected +DURATION such as +500ms or +2h");
      timing.t = f.cursor + *d;
    }
    return timing;
  }

  // The timing words that could still stand at r's place: a misspelt
  // `every` or `at` reads as an unknown command there.
  static std::vector<std::string> TimingWordsLeft(const LineReader& r, const Token& first,
                                                  const Repetition& rep) {
    std::vector<std::string> words;
    if (r.Column() == first.column) words.emplace_back("at");
    if (rep.period == 0) words.emplace_back("every");
    return words;
  }

  // [every DURATION (until TIME | for DURATION | times N)]
  Repetition ReadRepetition(LineReader& r, Millis t) {
    Repetition rep;
    if (!r.Accept("every")) return rep;
    int col = r.Column();
    rep.period = r.Duration("interval");
    if (rep.period == 0) Fail(col, "an interval must be longer than 0");
    int limitCol = r.Column();
    switch (r.Choose({"until", "for", "times"}, "how long it repeats")) {
      case 0: {
        Millis until = frames_.back().base + r.Duration("end time");
        if (until <= t) Fail(limitCol, "the repetition ends before it starts");
        rep.count = (until - t + rep.period - 1) / rep.period;
        break;
      }
      case 1: {
        Millis span = r.Duration("duration");
        if (span == 0) Fail(limitCol, "a repetition lasts longer than 0");
        rep.count = (span + rep.period - 1) / rep.period;
        break;
      }
      default:
        // Occurrences are at least a millisecond apart: more of them than
        // the span has milliseconds cannot fit, whatever the interval.
        rep.count = static_cast<std::uint64_t>(
            r.Number("repeat count", 1, static_cast<std::int64_t>(kMaxScenarioSpan)));
        break;
    }
    CheckSpan(Reach(t, rep.period, rep.count), limitCol);
    return rep;
  }

  // `repeat N every DURATION {`: a block whose body the lines below are.
  void OpenBlock(LineReader& r, Millis t, Millis period) {
    int col = r.Column();
    if (period != 0) Fail(col, "a block cannot be inside an 'every' repetition");
    r.Next("repeat");
    Frame block;
    // Every repetition of a block is a copy of its lines in memory.
    if (r.PeekNumberAt(0) && PlainNumber(r.Peek().text).value_or(0) > std::int64_t{kMaxItems})
      Fail(r.Column(), TooLarge());
    block.repeat = static_cast<std::uint64_t>(r.Number("repeat count", 1, kMaxItems));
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
    frames_.back().cursor = t;
    frames_.push_back(block);
  }

  // `expect ...`: a command that points at its ExpectLine.
  Command ExpectCommand(LineReader& r, Millis t, const Timing& timing, Millis period) {
    Command c;
    c.column = r.Column();
    r.Next("expect");
    c.op = Op::Expect;
    c.text = "expect " + r.Rest();
    ExpectLine e = ReadExpect(r, frames_.back().base, t, timing.atEnd);
    if (e.atEnd && period != 0) {
      Fail(timing.atEnd ? timing.atEndColumn : c.column,
           e.kind == ExpectLine::Kind::Count
               ? "a count is checked once, at the end of the run: it cannot repeat"
               : "an expectation at the end cannot repeat");
    }
    if (e.always && period != 0)
      Fail(c.column, "'expect always' checks every sample already: it cannot repeat");
    c.a = static_cast<std::int64_t>(scenario_.expectations.size());
    scenario_.expectations.push_back(std::move(e));
    return c;
  }

  // `backup trace FILE`, `level trace FILE`, `input trace FILE`: a command
  // that points at its Trace, read whole now.
  Command TraceCommand(LineReader& r, Millis period, Millis* firstRow) {
    Command c;
    c.column = r.Column();
    std::string what = r.Next("input").text;
    r.Next("trace");
    int fcol = r.Column();
    c.text = r.Word("a trace file");
    r.ExpectEnd();
    if (period != 0) Fail(c.column, "a trace replays once: it cannot repeat");
    std::filesystem::path path(c.text);
    if (path.is_relative() && !baseDir_.empty()) path = baseDir_ / path;
    int column = what == "backup"  ? Trace::Backup
                 : what == "level" ? Trace::Level
                                   : Trace::kColumns;
    c.op = Op::Trace;
    c.a = static_cast<std::int64_t>(scenario_.traces.size());
    Trace trace = ReadTrace(path.string(), c.text, column, fcol);
    if (scenario_.traceRows + scenario_.traces.size() + trace.at.size() > kMaxTraceRows)
      Fail(fcol, TooManyRows());
    scenario_.traceRows += trace.at.size() - 1;  // the first row is the item's own
    *firstRow = trace.at.front();
    scenario_.traces.push_back(std::move(trace));
    return c;
  }

  // The line's command joins the program: as an item at its time, or, for
  // an expectation of the end, among those checked once the run is over.
  void AddCommand(Command c, Millis t, Millis firstRow, const Repetition& rep, int column) {
    if (c.op == Op::Expect && scenario_.expectations.back().atEnd) {
      CheckSize(column);
      scenario_.commands.push_back(std::move(c));
      scenario_.atEnd.push_back(static_cast<std::uint32_t>(scenario_.commands.size() - 1));
      return;
    }
    CheckSpan(Reach(t + firstRow, rep.period, rep.count) + Tail(scenario_, c), c.column);
    scenario_.commands.push_back(std::move(c));
    AddItem(Item{t + firstRow, rep.period, rep.count,
                 static_cast<std::uint32_t>(scenario_.commands.size() - 1)},
            column);
    frames_.back().cursor = t;
  }

  void CheckSpan(Millis t, int column) {
    if (t > kMaxScenarioSpan) Fail(column, "a scenario lasts at most 400d");
  }
  // The program in memory: its timed commands, a block's lines once per
  // repetition, and the expectations of the end.
  void CheckSize(int column) {
    if (scenario_.items.size() + scenario_.atEnd.size() >= kMaxItems) Fail(column, TooLarge());
  }
  static std::string TooLarge() {
    return "the scenario is too large to hold in memory: at most " + std::to_string(kMaxItems) +
           " commands, a block's lines counted once for each repetition (an 'every' line is "
           "one, however often it repeats)";
  }
  void AddItem(const Item& item, int column) {
    CheckSize(column);
    scenario_.occurrences += item.count;
    scenario_.items.push_back(item);
  }

  void CloseBlock(int column) {
    if (frames_.size() == 1) Fail(column, "'}' without an open block");
    Frame block = frames_.back();
    frames_.pop_back();
    if (block.broken) return;
    std::size_t end = scenario_.items.size();
    for (std::uint64_t k = 1; k < block.repeat; ++k) {
      for (std::size_t i = block.firstItem; i < end; ++i) {
        Item copy = scenario_.items[i];
        copy.start += block.period * k;
        CheckSpan(Reach(copy.start, copy.period, copy.count), column);
        AddItem(copy, column);
      }
    }
    frames_.back().cursor = block.base + block.period * block.repeat;
  }

  const Vocabulary& names_;
  Scenario scenario_;
  std::filesystem::path baseDir_;
  std::vector<Frame> frames_{Frame{}};
  int line_ = 0;
  std::vector<Token> tokens_;  // of the line being read
  std::size_t depth_ = 1;      // the blocks open before it
};

}  // namespace
}  // namespace language

std::string ParseError::ToString() const {
  // Appended piece by piece: "..." + a temporary string trips a false
  // -Wrestrict in GCC 12's optimiser.
  std::string out = file;
  out += ':';
  out += std::to_string(line);
  out += ':';
  out += std::to_string(column);
  out += ": ";
  out += message;
  for (const ParseError& e : further) {
    out += '\n';
    out += e.ToString();
  }
  if (unshown > 0) {
    out += '\n';
    out += file;
    out += ": ";
    out += std::to_string(unshown);
    out += unshown == 1 ? " more error after these " : " more errors after these ";
    out += std::to_string(1 + further.size());
  }
  return out;
}

std::optional<Scenario> Parse(std::string_view text, std::string_view fileName, ParseError* error,
                              const Vocabulary& names) {
  language::Parser parser(fileName, names);
  std::vector<std::size_t> starts;  // of every line read, for the column of an error
  std::vector<ParseError> errors;
  std::size_t unshown = 0;
  // An error at `line` (1-based) and byte column `column` of it.
  auto report = [&](int line, int column, std::string message) {
    if (errors.size() >= kMaxParseErrors) {
      ++unshown;
      return;
    }
    if (line >= 1 && static_cast<std::size_t>(line) <= starts.size()) {
      std::string_view rest = text.substr(starts[static_cast<std::size_t>(line) - 1]);
      column = language::CharacterColumn(rest.substr(0, rest.find('\n')), column);
    }
    errors.push_back(ParseError{std::string(fileName), line, column, std::move(message), {}, 0});
  };
  // A byte-order mark, as some editors write one, is not part of the text.
  std::size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int lineNo = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    ++lineNo;
    starts.push_back(pos);
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Checked before the line is read, so that the error names this line
    // and the outputs (JSON among them) only ever see well-formed text.
    if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
      report(lineNo, static_cast<int>(nul) + 1, "a NUL byte in the text");
      continue;
    }
    if (std::size_t bad = language::FirstInvalidUtf8(line); bad != std::string_view::npos) {
      report(lineNo, static_cast<int>(bad) + 1, "the text is not valid UTF-8");
      continue;
    }
    // A line with an error is reported and the next one read, so that one
    // parse finds every error that a run is not needed for.
    try {
      parser.Line(line, lineNo);
    } catch (const language::Failure& f) {
      report(lineNo, f.column, f.message);
      parser.Recover();
    }
  }
  for (auto [line, column] : parser.Unclosed())
    report(line, column, "this block has no closing '}'");
  if (errors.empty()) return parser.Finish();
  // The blocks left open are found last, at the lines that opened them.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const ParseError& a, const ParseError& b) { return a.line < b.line; });
  if (error) {
    *error = std::move(errors.front());
    error->further.assign(std::make_move_iterator(errors.begin() + 1),
                          std::make_move_iterator(errors.end()));
    error->unshown = unshown;
  }
  return std::nullopt;
}

}  // namespace sim
