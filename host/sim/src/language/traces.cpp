// The trace reader: the CSV files of `backup trace`, `level trace` and
// `input trace` lines, read whole and checked row by row when the scenario
// is parsed, into rows of times and input values (sim/scenario.h's Trace)
// that the run plays back.
//
//   time,level,backup
//   0,7,584
//   90s,,560
//   12.5,6,
//
// (an input trace's header names its columns; an empty cell leaves that
// input as it is; a time is seconds or a duration).  A first row is a
// header only when nothing in it looks like a value: "-5,520" and
// "nan,520" are rows with a bad time, never a header that would drop them.
// A byte-order mark in front of the file is no part of its first row.
//
// Calls the lexer (lexer.h), the token reader's "did you mean" (reader.h)
// and ReadTextFile only.
#include "language/grammar.h"
#include "language/lexer.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace sim::language {
namespace {

// A trace's time: a duration with a unit ("90s", "1m30s") or plain seconds
// with up to three decimals ("12", "12.5"), as logging tools write them.
std::optional<Millis> TraceTime(std::string_view s) {
  if (auto d = ParseDurationText(s)) return d;
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() || frac.size() > 3 || (dot != std::string_view::npos && frac.empty()))
    return std::nullopt;
  for (char c : whole)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : frac)
    if (c < '0' || c > '9') return std::nullopt;
  if (whole.size() > 9) return std::nullopt;
  Millis ms = std::stoull(std::string(whole)) * kSecond;
  Millis f = 0;
  for (std::size_t i = 0; i < 3; ++i) f = f * 10 + (i < frac.size() ? Millis(frac[i] - '0') : 0);
  ms += f;
  if (ms > kMaxScenarioSpan) return std::nullopt;
  return ms;
}

// Whether a cell reads as a value rather than a name: a number or a time
// (a digit, a sign or a point in front), or what spreadsheets and loggers
// write for a number that is missing (nan, inf).
bool LooksLikeValue(std::string_view cell) {
  if (cell.empty()) return false;
  const char c = cell[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return true;
  std::string lower;
  for (char ch : cell) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return lower == "nan" || lower == "inf" || lower == "infinity";
}

struct Cell {
  std::string text;
  int column;
};

std::vector<Cell> SplitRow(std::string_view row) {
  std::vector<Cell> cells;
  std::size_t i = 0;
  while (true) {
    std::size_t comma = row.find(',', i);
    std::size_t end = comma == std::string_view::npos ? row.size() : comma;
    std::size_t a = i, b = end;
    while (a < b && (row[a] == ' ' || row[a] == '\t')) ++a;
    while (b > a && (row[b - 1] == ' ' || row[b - 1] == '\t' || row[b - 1] == '\r')) --b;
    cells.push_back(
        Cell{std::string(row.substr(a, b - a)), CharacterColumn(row, static_cast<int>(a) + 1)});
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return cells;
}

class TraceReader {
 public:
  TraceReader(const std::string& shown, int what, int lineColumn)
      : what_(what), lineColumn_(lineColumn) {
    trace_.file = shown;
    if (what != Trace::kColumns) columns_.push_back(what);
  }

  Trace Read(const std::string& path) {
    std::string text, why;
    if (!ReadTextFile(path, &text, &why, 64u << 20)) throw Failure{lineColumn_, why, 0};
    // A byte-order mark, as some editors and spreadsheets write one.
    std::size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view row = std::string_view(text).substr(pos, nl - pos);
      pos = nl + 1;
      ++lineNo_;
      if (auto nul = row.find('\0'); nul != std::string_view::npos)
        Fail(CharacterColumn(row, static_cast<int>(nul) + 1), "a NUL byte in the text");
      std::size_t first = row.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || row[first] == '#') continue;
      std::vector<Cell> cells = SplitRow(row);
      if (!headerSeen_ && trace_.at.empty() && IsHeader(cells)) {
        headerSeen_ = true;
        Header(cells);
      } else {
        Row(cells);
      }
    }
    if (trace_.at.empty())
      throw Failure{lineColumn_, "the trace " + trace_.file + " has no rows", 0};
    return std::move(trace_);
  }

 private:
  // Reported at the scenario's line that names the trace, with the row's
  // place in the file in front of the message: "t.scn:4:13: day.csv:7:3: ...".
  [[noreturn]] void Fail(int column, const std::string& message) const {
    throw Failure{
        lineColumn_,
        trace_.file + ":" + std::to_string(lineNo_) + ":" + std::to_string(column) + ": " + message,
        0};
  }

  // The first row names the columns when its first cell is a name and no
  // cell looks like a value; any other first row is data, checked as such.
  static bool IsHeader(const std::vector<Cell>& cells) {
    if (cells[0].text.empty()) return false;
    for (const Cell& c : cells)
      if (LooksLikeValue(c.text)) return false;
    return true;
  }

  // A header: the names of the columns.
  void Header(const std::vector<Cell>& cells) {
    if (what_ != Trace::kColumns) {
      if (cells.size() != 2) Fail(1, "expected a header of two columns (time and value)");
      return;
    }
    if (cells[0].text != "time")
      Fail(cells[0].column, "the first column is 'time', found '" + cells[0].text + "'");
    for (std::size_t i = 1; i < cells.size(); ++i) {
      int found = -1;
      for (int c = 0; c < Trace::kColumns; ++c)
        if (cells[i].text == kTraceColumnNames[c]) found = c;
      if (found < 0) {
        Fail(cells[i].column,
             "unknown input column '" + cells[i].text +
                 "' (level, backup, power, charging, button)" +
                 DidYouMean(cells[i].text, std::vector<std::string>(std::begin(kTraceColumnNames),
                                                                    std::end(kTraceColumnNames))));
      }
      if (std::find(columns_.begin(), columns_.end(), found) != columns_.end())
        Fail(cells[i].column, "the column '" + cells[i].text + "' comes twice");
      columns_.push_back(found);
    }
    if (columns_.empty()) Fail(1, "the header names no input column");
  }

  void Row(const std::vector<Cell>& cells) {
    if (columns_.empty()) Fail(1, "an input trace starts with a header such as time,level,backup");
    if (cells.size() != columns_.size() + 1) {
      Fail(1, "expected " + std::to_string(columns_.size() + 1) + " columns, found " +
                  std::to_string(cells.size()));
    }
    auto t = TraceTime(cells[0].text);
    if (!t) {
      Fail(cells[0].column,
           "bad time '" + cells[0].text + "': expected seconds (12.5) or a duration (1m30s)");
    }
    if (!trace_.at.empty() && *t < trace_.at.back())
      Fail(cells[0].column,
           "the time goes back (" + FormatDuration(trace_.at.back()) + " on the row before)");
    std::array<std::int32_t, Trace::kColumns> values;
    values.fill(-1);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Cell& c = cells[i + 1];
      if (c.text.empty()) {
        if (what_ != Trace::kColumns) Fail(c.column, "expected a value");
        continue;  // this row leaves that input as it is
      }
      values[static_cast<std::size_t>(columns_[i])] = Value(c, columns_[i]);
    }
    trace_.at.push_back(*t);
    trace_.values.push_back(values);
    if (trace_.at.size() > kMaxTraceRows) Fail(1, TooManyRows());
  }

  // A cell of the trace column `col`: a level code, an ADC value, or a line
  // that is on or off.
  std::int32_t Value(const Cell& c, int col) const {
    std::int64_t lo = 0, hi = 1;
    if (col == Trace::Level) hi = 7;
    if (col == Trace::Backup) hi = 4095;
    std::optional<std::int64_t> v = PlainNumber(c.text);
    if (!v && hi == 1) {
      if (c.text == "on") v = 1;
      if (c.text == "off") v = 0;
    }
    if (!v || *v < lo || *v > hi) {
      Fail(c.column, "bad " + std::string(kTraceColumnNames[col]) + " '" + c.text + "': expected " +
                         (hi == 1 ? std::string("0, 1, on or off")
                                  : std::to_string(lo) + ".." + std::to_string(hi)));
    }
    return static_cast<std::int32_t>(*v);
  }

  Trace trace_;
  std::vector<int> columns_;  // trace column of each CSV column after the time
  int what_;
  int lineColumn_;
  int lineNo_ = 0;
  bool headerSeen_ = false;
};

}  // namespace

std::string TooManyRows() {
  return "too many rows: a scenario's traces are held in memory whole, at most " +
         std::to_string(kMaxTraceRows) + " rows together";
}

Trace ReadTrace(const std::string& path, const std::string& shown, int what, int lineColumn) {
  return TraceReader(shown, what, lineColumn).Read(path);
}

}  // namespace sim::language
