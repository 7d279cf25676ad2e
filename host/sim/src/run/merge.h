// The merge of a scenario's items by time: every occurrence of every item
// (the flat program of sim/scenario.h), each trace row at its own time, and
// the commands the run plans for itself (a button's release, the wake-up of
// a suspend), handed out in time order; equal times in source order, the
// run's own after the scenario's.
//
// Calls the scenario's data only.
#pragma once

#include "sim/scenario.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

namespace sim::run {

class Merge {
 public:
  explicit Merge(const Scenario& scenario);

  // One occurrence to run: the command, and for a trace the row.
  struct Turn {
    Millis at = 0;
    const Command* command = nullptr;
    std::uint64_t row = 0;
  };
  // The next occurrence, taken out of the merge; false when none is left.
  bool Next(Turn* turn);
  // A command of the run's own, at `at`.
  void Add(Millis at, Command c);

 private:
  // One pending occurrence in the merge.
  struct Due {
    Millis at;
    std::uint64_t order;  // source order for items; after them for the runner's own
    std::uint32_t item;   // index into Scenario::items, or kOwn
    std::uint64_t k;      // occurrence of the item (the row of a trace; for kOwn, the command)
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  static constexpr std::uint32_t kOwn = 0xFFFFFFFF;

  const Scenario& sc_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue_;
  std::deque<Command> own_;  // a deque: a command being run stays where it is
};

}  // namespace sim::run
