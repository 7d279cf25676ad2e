// The events of a run on their way to the checks and the outputs, in time
// order.  An error of the current instant waits for the instant's end: an
// expectation later in the file at the same time may still say that it was
// expected.  A later event of a command that took time lets the errors
// before it go first.
//
// The checks and the run's counts see every event.  The outputs see errors
// folded as repeated failed expectations are (sim/results.h): an error that
// comes again and again from one place (the same reason, the same scenario
// line, expected or not) goes out the first kShownRepeats times, and the
// rest are counted and go out at the end of the run as one error event that
// says how many more there were and shows the last; its field "repeats"
// holds that number.  A day of polls on a driver that never started thus
// prints a screenful, not a line a second.
//
// Calls the checks' view of an instant (checks/engine.h) and the results'
// definition; what judging and sending an event do is the run's (run.cpp).
#pragma once

#include "checks/engine.h"
#include "sim/records.h"
#include "sim/results.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace sim::run {

// Which errors go out and which are folded (see the file's head).
class ErrorFold {
 public:
  // True when `e` goes out; false when it is counted into its fold.
  bool Pass(const Event& e);
  // The folded errors' events, stamped `at` (the end of the run), in the
  // order their places first repeated beyond the shown ones.
  std::vector<Event> Rest(Millis at) const;

 private:
  using Key = std::tuple<bool, std::string, std::int64_t>;  // expected, reason, line
  struct Place {
    std::uint64_t shown = 0;
    std::uint64_t folded = 0;
    std::size_t order = 0;
    Event last;
  };
  std::map<Key, Place> places_;
  std::size_t folds_ = 0;
};

class EventStream {
 public:
  using Judge = std::function<void(Event&)>;       // the checks and the counts
  using Send = std::function<void(const Event&)>;  // the outputs
  EventStream(Judge judge, Send send) : judge_(std::move(judge)), send_(std::move(send)) {}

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
  // The run is over at `at`: the folded errors go to the outputs.
  void End(Millis at);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void Out(Event& e);

  Judge judge_;
  Send send_;
  ErrorFold fold_;
  Millis instant_ = 0;
  std::vector<Event> pending_;
  std::vector<Event> held_;            // errors of the current instant
  std::vector<Event> recent_;          // events handed out at the current instant
  std::size_t lastCallError_ = kNone;  // the last failed call's error in held_
};

}  // namespace sim::run
