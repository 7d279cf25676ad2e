// The events of a run on their way to the checks and the outputs, in time
// order.  An error of the current instant waits for the instant's end: an
// expectation later in the file at the same time may still say that it was
// expected.  A later event of a command that took time lets the errors
// before it go first.
//
// Calls the checks' view of an instant (checks/engine.h) and nothing else;
// what an event's delivery does is the run's (run.cpp).
#pragma once

#include "checks/engine.h"
#include "sim/records.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace sim::run {

class EventStream {
 public:
  using Deliver = std::function<void(Event&)>;
  explicit EventStream(Deliver deliver) : deliver_(std::move(deliver)) {}

  // An event of the run, to go out at the next Flush.
  void Add(Event e) { pending_.push_back(std::move(e)); }
  // The error of a failed battery-API call: of this instant, held at once,
  // and the one an expectation of that failure at the same time makes
  // expected.
  Event* HoldCallError(Event e);
  // The events added since go out by time; errors of this instant wait.
  void Flush();
  // The current instant is over: its errors go out.
  void ReleaseHeld();
  // A new instant begins at `at`.
  void Begin(Millis at) {
    instant_ = at;
    recent_.clear();
  }
  Millis instant() const { return instant_; }
  // The events of this instant as the checks see them.
  checks::Instant Current() {
    return {recent_, held_, lastCallError_ < held_.size() ? &held_[lastCallError_] : nullptr};
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void Out(Event& e);

  Deliver deliver_;
  Millis instant_ = 0;
  std::vector<Event> pending_;
  std::vector<Event> held_;            // errors of the current instant
  std::vector<Event> recent_;          // events handed out at the current instant
  std::size_t lastCallError_ = kNone;  // the last failed call's error in held_
};

}  // namespace sim::run
