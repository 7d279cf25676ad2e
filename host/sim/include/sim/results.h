// The outcome of a scenario's expectations, as one definition for the checks
// that produce it, the run that counts it and every output that shows it.
//
// An `expect` line of the scenario is one test, however often it is
// checked: a line inside `every` or a block, or an `expect always`, is
// checked many times, and it fails when any of its checks failed (or when
// it was never checked at all).  Its checks are a detail of the line: how
// many there were and how many failed.  The checks send out reports
// (Expectation); a report stands for one check, or, for a line checked
// again and again, for the checks folded into it (checks/tally.h).  Every
// output counts lines as tests and checks as checks, from the reports, with
// the code below, so the summary, JSON, TAP and JUnit give the same numbers.
#pragma once

#include "sim/records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// A report of the checks of an expectation line of the scenario.
struct Expectation {
  Millis at = 0;         // virtual time of the check (of the last one folded in)
  int line = 0;          // scenario line of the expectation
  std::string text;      // the expectation as written, e.g. "expect bkp% in 40..60"
  std::string expected;  // what was expected, e.g. "in 40..60"
  std::string actual;    // what was found, e.g. "101"
  bool passed = false;   // false: the line fails
  // The checks this report stands for and how many of them failed: one
  // check of its own, or the checks a folding report gathers (none for a
  // line that was never checked, which fails all the same).
  std::uint64_t checks = 1;
  std::uint64_t failedChecks = passed ? 0 : checks;
};

// The run's exit status: 0 when every expectation held and no unexpected
// error happened, else 1 (2, bad arguments or scenario, is the caller's).
inline int ExitStatus(const Summary& m) {
  return (m.expectationsFailed == 0 && m.unexpectedErrors == 0) ? 0 : 1;
}

namespace results {

// A line checked again and again, and an error that comes again and again
// from the same place, are shown this many times one by one; the rest are
// folded into one report that counts them.
constexpr std::uint64_t kShownRepeats = 10;

// Failures kept per line for the report; the rest are only counted, so an
// `every 1s` expectation that fails all week cannot fill the memory.
constexpr std::size_t kKeptFailures = 20;

// The outcome of one expectation line, from its reports.
struct Line {
  int line = 0;
  std::string text;
  bool failed = false;  // the test failed: one of its reports did
  std::uint64_t checks = 0;
  std::uint64_t failedChecks = 0;
  std::uint64_t failedReports = 0;
  std::vector<Expectation> kept;  // the first failed reports

  void Add(const Expectation& x) {
    if (text.empty()) text = x.text;
    checks += x.checks;
    failedChecks += x.failedChecks;
    if (x.passed) return;
    failed = true;
    ++failedReports;
    if (kept.size() < kKeptFailures) kept.push_back(x);
  }
};

// The lines of a run, by scenario line so that they come in source order.
class Lines {
 public:
  void Add(const Expectation& x) {
    Line& l = lines_[x.line];
    l.line = x.line;
    l.Add(x);
  }
  const std::map<int, Line>& all() const { return lines_; }
  std::uint64_t Failed() const {
    return static_cast<std::uint64_t>(
        std::count_if(lines_.begin(), lines_.end(), [](const auto& l) { return l.second.failed; }));
  }
  // The summary's counts of expectations: lines passed and failed, checks
  // made and failed.
  void CountInto(Summary* m) const {
    m->expectationsFailed = Failed();
    m->expectationsPassed = lines_.size() - m->expectationsFailed;
    m->expectationChecks = m->expectationChecksFailed = 0;
    for (const auto& [n, l] : lines_) {
      m->expectationChecks += l.checks;
      m->expectationChecksFailed += l.failedChecks;
    }
  }

 private:
  std::map<int, Line> lines_;
};

// How many errors an error event stands for: itself and, for the event
// that folds an error repeated from one place, the repeats it counts
// (its field "repeats").
inline std::uint64_t ErrorCount(const Event& e) {
  std::uint64_t n = 1;
  for (const EventField& f : e.fields)
    if (f.name == "repeats")
      if (const auto* v = std::get_if<std::int64_t>(&f.value)) n = static_cast<std::uint64_t>(*v);
  return n;
}

// The outcome of one run: its lines, and the errors the scenario did not
// expect.
struct Run {
  std::string scenario;
  Lines lines;
  std::vector<Event> errors;  // unexpected errors, the first kKeptFailures events
  std::uint64_t unexpectedErrors = 0;
  Summary summary;

  void Add(const Expectation& x) { lines.Add(x); }
  void Add(const Event& e) {
    if (e.kind != EventKind::Error || e.expected) return;
    unexpectedErrors += ErrorCount(e);
    if (errors.size() < kKeptFailures) errors.push_back(e);
  }
  // The run's count when an output came late to it (a run that could not
  // start tells the outputs only its summary).
  std::uint64_t UnexpectedErrors() const {
    return std::max(unexpectedErrors, summary.unexpectedErrors);
  }
};

// "line 12: expect bkp% in 40..60"
inline std::string LineName(const Line& l) {
  return "line " + std::to_string(l.line) + ": " + l.text;
}

// "00:10:00.000: expected in 40..60, found 101"
inline std::string FailureText(const Expectation& x) {
  return FormatClock(x.at) + ": expected " + x.expected + ", found " + x.actual;
}

// The message of a failed line: its first failure and, for a line checked
// more than once (or never), how many of its checks failed:
// "00:00:31.000: expected BatteryLifePercent == 50, found 100 (59 of 59 checks failed)".
inline std::string FailureMessage(const Line& l) {
  std::string m = l.kept.empty() ? "failed" : FailureText(l.kept.front());
  if (l.checks == 0) return m + " (never checked)";
  if (l.checks == 1) return m;
  return m + " (" + std::to_string(l.failedChecks) + " of " + std::to_string(l.checks) +
         " checks failed)";
}

}  // namespace results
}  // namespace sim
