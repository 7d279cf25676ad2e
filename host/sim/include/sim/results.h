// The outcome of a scenario's expectations, as one definition for the checks
// that produce it and every output that shows it: one report of a check
// (Expectation, as the checks send it out), the reports of a line gathered
// into the line's outcome (a line inside `every` is checked many times but
// is one test), and the run's verdict.
#pragma once

#include "sim/records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// The outcome of one check of an expectation line of the scenario.  A line
// inside `every` or a block is checked many times; each check that fails is
// reported, passes may be folded into one report by the checks.
struct Expectation {
  Millis at = 0;         // virtual time of the check
  int line = 0;          // scenario line of the expectation
  std::string text;      // the expectation as written, e.g. "expect bkp% in 40..60"
  std::string expected;  // what was expected, e.g. "in 40..60"
  std::string actual;    // what was found, e.g. "101"
  bool passed = false;
};

// The run's exit status: 0 when every expectation held and no unexpected
// error happened, else 1 (2, bad arguments or scenario, is the caller's).
inline int ExitStatus(const Summary& m) {
  return (m.expectationsFailed == 0 && m.unexpectedErrors == 0) ? 0 : 1;
}

namespace results {

// Failures kept per line for the report; the rest are only counted, so an
// `every 1s` expectation that fails all week cannot fill the memory.
constexpr std::size_t kKeptFailures = 20;

// The outcome of one expectation line, from its reports.
struct Line {
  int line = 0;
  std::string text;
  // Reports of the line, not its checks: the checks report a line that is
  // checked again and again by its first failures and one folded report
  // that counts the rest.
  std::uint64_t reports = 0;
  std::uint64_t failures = 0;     // failed reports
  std::vector<Expectation> kept;  // the first failures
};

// The outcome of one run: its lines, and the errors the scenario did not
// expect.
struct Run {
  std::string scenario;
  std::map<int, Line> lines;  // by scenario line, so reports come in source order
  std::vector<Event> errors;  // unexpected errors, the first kKeptFailures
  std::uint64_t unexpectedErrors = 0;
  Summary summary;

  void Add(const Expectation& x) {
    Line& l = lines[x.line];
    l.line = x.line;
    if (l.text.empty()) l.text = x.text;
    ++l.reports;
    if (x.passed) return;
    ++l.failures;
    if (l.kept.size() < kKeptFailures) l.kept.push_back(x);
  }
  void Add(const Event& e) {
    if (e.kind != EventKind::Error || e.expected) return;
    ++unexpectedErrors;
    if (errors.size() < kKeptFailures) errors.push_back(e);
  }
  // What the run counted wins over what reached the output: the checks may
  // fold passes into one report.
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

}  // namespace results
}  // namespace sim
