// The outcome of one run as the CI formats report it: the expectations
// grouped by their scenario line (a line inside `every` is checked many times
// but is one test), and the errors the scenario did not expect.
#pragma once

#include "sim/timeline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::results {

// Failures kept per line for the report; the rest are only counted, so an
// `every 1s` expectation that fails all week cannot fill the memory.
constexpr std::size_t kKeptFailures = 20;

struct Line {
  int line = 0;
  std::string text;
  // Reports of the line, not its checks: the runner reports a line that is
  // checked again and again by its first failures and one folded report
  // that counts the rest.
  std::uint64_t reports = 0;
  std::uint64_t failures = 0;     // failed reports
  std::vector<Expectation> kept;  // the first failures
};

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
  // What the run counted wins over what reached the output: the runner may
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

}  // namespace sim::results
