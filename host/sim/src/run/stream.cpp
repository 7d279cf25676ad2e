// The events of a run in time order (see stream.h).
#include "run/stream.h"

#include <algorithm>
#include <utility>

namespace sim::run {

Event* EventStream::HoldCallError(Event e) {
  held_.push_back(std::move(e));
  lastCallError_ = held_.size() - 1;
  return &held_.back();
}

void EventStream::Flush() {
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  for (Event& e : pending_) {
    if (e.kind == EventKind::Error && e.at >= instant_) {
      held_.push_back(std::move(e));
      continue;
    }
    if (std::any_of(held_.begin(), held_.end(), [&](const Event& h) { return h.at < e.at; }))
      ReleaseHeld();
    Out(e);
  }
  pending_.clear();
}

void EventStream::ReleaseHeld() {
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  std::vector<Event> released;
  released.swap(held_);
  lastCallError_ = kNone;
  for (Event& e : released) Out(e);
}

void EventStream::Out(Event& e) {
  deliver_(e);
  if (e.at >= instant_) recent_.push_back(e);
}

}  // namespace sim::run
