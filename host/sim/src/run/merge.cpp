// The merge of items by time (see merge.h).
#include "run/merge.h"

#include <limits>
#include <utility>

namespace sim::run {

Merge::Merge(const Scenario& scenario) : sc_(scenario) {
  for (std::uint32_t i = 0; i < sc_.items.size(); ++i)
    queue_.push(Due{sc_.items[i].start, i, i, 0});
}

bool Merge::Next(Turn* turn) {
  if (queue_.empty()) return false;
  Due d = queue_.top();
  queue_.pop();
  if (d.item == kOwn) {
    *turn = Turn{d.at, &own_[d.k], 0};
    return true;
  }
  const Item& it = sc_.items[d.item];
  const Command& c = sc_.commands[it.command];
  if (c.op == Op::Trace) {
    // A trace is one item whose rows come at their own times.
    const Trace& tr = sc_.traces[static_cast<std::size_t>(c.a)];
    if (d.k + 1 < tr.at.size())
      queue_.push(Due{it.start - tr.at[0] + tr.at[d.k + 1], d.order, d.item, d.k + 1});
  } else if (d.k + 1 < it.count) {
    queue_.push(Due{d.at + it.period, d.order, d.item, d.k + 1});
  }
  *turn = Turn{d.at, &c, d.k};
  return true;
}

void Merge::Add(Millis at, Command c) {
  own_.push_back(std::move(c));
  queue_.push(
      Due{at, std::numeric_limits<std::uint64_t>::max() / 2 + own_.size(), kOwn, own_.size() - 1});
}

}  // namespace sim::run
