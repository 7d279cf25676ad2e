// Each expectation line's checks and their reports (see tally.h).
#include "checks/tally.h"

#include <algorithm>
#include <utility>

namespace sim::checks {

Tally::Tally(const Scenario& scenario, Report report)
    : sc_(scenario), report_(std::move(report)), lines_(scenario.expectations.size()) {
  std::vector<std::uint64_t> runs(sc_.commands.size(), 0);
  for (const Item& it : sc_.items) runs[it.command] += it.count;
  for (std::size_t i = 0; i < sc_.commands.size(); ++i) {
    const Command& c = sc_.commands[i];
    if (c.op != Op::Expect) continue;
    auto k = static_cast<std::size_t>(c.a);
    lines_[k].repeated = runs[i] > 1 || sc_.expectations[k].always;
    lines_[k].command = &c;
  }
}

void Tally::Closes(std::size_t index, Millis at) {
  Line& st = lines_[index];
  st.decidedAt = st.decided ? std::max(st.decidedAt, at) : at;
  st.decided = true;
}

void Tally::Check(std::size_t index, Millis at, bool passed, const std::string& actual) {
  Line& st = lines_[index];
  ++st.checks;
  Closes(index, at);
  if (!st.repeated) {
    Record(index, at, passed, actual, 1, passed ? 0 : 1);
    return;
  }
  if (passed) return;
  ++st.failures;
  if (st.shown < results::kShownRepeats) {
    ++st.shown;
    Record(index, at, false, actual, 1, 1);
  } else {
    st.lastAt = at;
    st.lastActual = actual;
  }
}

void Tally::Record(std::size_t index, Millis at, bool passed, const std::string& actual,
                   std::uint64_t checks, std::uint64_t failedChecks) {
  const Command& c = *lines_[index].command;
  Expectation x{at, c.line, c.text, sc_.expectations[index].expected, actual, passed};
  x.checks = checks;
  x.failedChecks = failedChecks;
  report_(x);
}

void Tally::Fold(Millis now) {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& st = lines_[i];
    if (!st.repeated || !st.command) continue;
    // A line is reported as decided at its last check or the end of its
    // last window (the run's end for a window that lasts to it).
    const Millis decided = st.decided ? st.decidedAt : now;
    // The checks not yet reported one by one: all but the failures shown.
    const std::uint64_t rest = st.checks - st.shown;
    const std::uint64_t restFailed = st.failures - st.shown;
    if (st.checks == 0) {
      Record(i, decided, false, "never checked: no sample in its window matched", 0, 0);
    } else if (st.failures == 0) {
      Record(i, decided, true, "held at " + std::to_string(st.checks) + " checks", rest, 0);
    } else if (restFailed > 0) {
      Record(i, st.lastAt, false,
             std::to_string(restFailed) + " more failures (" + std::to_string(st.failures) +
                 " of " + std::to_string(st.checks) + " checks), the last at " +
                 FormatClock(st.lastAt) + ": " + st.lastActual,
             rest, restFailed);
    } else if (rest > 0) {
      // Every failure was shown; the checks that held are counted here.
      Record(i, decided, true,
             "held at the other " + std::to_string(rest) + " of " + std::to_string(st.checks) +
                 " checks",
             rest, 0);
    }
  }
}

}  // namespace sim::checks
