// Each expectation line's checks, and which of them are reported as an
// Expectation (sim/results.h): every check of a line that runs once; of a
// repeated line (inside `every` or a block, or `expect always`) the first
// failures one by one, and at the end one report that folds the rest: how
// many more failures there were, a pass when none failed, the checks that
// held after failures that were all shown, or that the line was never
// checked, at the time it was decided (its last check, or the end of its
// last window).  A check that fails all day thus prints a screenful, and the
// reports' counts of checks add up to every check made.
//
// Calls the scenario's data and the results' definition only.
#pragma once

#include "sim/results.h"
#include "sim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::checks {

// Where the reports of the checks go (the run counts them and hands them
// to the outputs).
using Report = std::function<void(const Expectation&)>;

class Tally {
 public:
  Tally(const Scenario& scenario, Report report);

  // One check of expectation `index` (into Scenario::expectations).
  void Check(std::size_t index, Millis at, bool passed, const std::string& actual);
  // A window of expectation `index` closed at `at`: a repeated line is
  // reported as decided at its last check or the end of its last window.
  void Closes(std::size_t index, Millis at);
  // The run is over: the folded report of every repeated line.
  void Fold(Millis now);

 private:
  struct Line {
    const Command* command = nullptr;  // the line's `expect` command
    bool repeated = false;
    std::uint64_t checks = 0;
    std::uint64_t failures = 0;
    std::uint64_t shown = 0;
    Millis lastAt = 0;
    std::string lastActual;
    bool decided = false;
    Millis decidedAt = 0;  // the last check or window's end
  };

  // A report standing for `checks` checks, `failedChecks` of which failed.
  void Record(std::size_t index, Millis at, bool passed, const std::string& actual,
              std::uint64_t checks, std::uint64_t failedChecks);

  const Scenario& sc_;
  Report report_;
  std::vector<Line> lines_;  // by expectation
};

}  // namespace sim::checks
