// The expectation engine: judges a scenario's `expect` lines on what a run
// produces, as it comes and in time order, through the one feed below: the
// lines' turns (at their times, and those of the end), the samples, the
// answers of the other battery-API calls, the events as they go out, and
// the moving on of time.  It holds the lines' windows: an event window
// (`expect sampling within 2m`, `expect no error for 1h`, `expect error`),
// an `always` window checked at every sample, and the counts checked at the
// end; each check goes to the tally (tally.h), which folds repeats.
//
// The engine knows nothing of the device: the run feeds it (run/run.cpp),
// and a recorded run (the JSON Lines output holds the same samples and
// events) could be fed alike.  It may call the scenario's data, the records
// and results (sim/records.h, sim/results.h), latest.h and tally.h only.
#pragma once

#include "checks/latest.h"
#include "checks/tally.h"
#include "sim/records.h"
#include "sim/scenario.h"

#include <cstddef>
#include <span>
#include <vector>

namespace sim::checks {

// The events of the current instant, as a line whose turn comes now sees
// them: those already handed to the outputs, and the errors held back to
// the instant's end, so that an expectation later in the file at the same
// time may still expect them.
struct Instant {
  std::span<const Event> out;
  std::span<Event> held;
  Event* lastCallError = nullptr;  // among `held`: the error of the last failed call
};

class Engine {
 public:
  Engine(const Scenario& scenario, Report report);

  // An `expect` command's turn at `now`: a value or call check is made at
  // once (on the latest sample and answers), an `always` or event window
  // opens.  A passing check of a failure makes that failure's error
  // expected.
  void OnLine(const Command& c, Millis now, const Instant& instant);
  // A status call's record; `failure` is its error event, held in this
  // instant, when the call failed.
  void OnSample(const Sample& s, Event* failure);
  // Any other battery-API call's outcome.
  void OnAnswer(const Answer& a) { latest_.Answered(a); }
  // An event going out: the open windows see it, and an `expect error`
  // window that matches makes it expected.
  void OnEvent(Event& e);
  // Time moves on to `next` (`last`: the run is over): the windows that
  // ended before it are judged at `now`.
  void OnInstant(Millis next, Millis now, bool last);
  // The run is over at `now` with `counts`: the lines of the end are
  // checked, the windows still open are closed, the repeats folded.
  void OnEnd(Millis now, const Summary& counts);

 private:
  // The window of an expectation line's checks: open from `from` to `until`.
  struct Window {
    const ExpectLine* line;
    std::size_t index;  // into Scenario::expectations
    Millis from, until;
  };
  // An event window (`expect KIND`, `expect no KIND`, `expect error`).
  struct Watch : Window {
    bool done = false;
    std::uint64_t seen = 0;
  };
  // An `expect always` line: checked at every sample in its window.
  struct Always : Window {
    bool previousValid = false;
    std::int64_t previous = 0;
  };

  void SampleCheck(std::size_t index, const ExpectLine& e, Millis now, const Instant& instant);
  void AlwaysSee(Always& a, const Sample& s, Event* failure);
  bool Matches(const ExpectLine& e, const Event& ev) const;
  void Watching(Watch& w, const Event& ev);
  void Watching(Watch& w, Event& ev);
  void Close(Watch& w, Millis at);

  const Scenario& sc_;
  Tally tally_;
  Latest latest_;
  std::vector<Watch> watches_;
  std::vector<Always> always_;
};

}  // namespace sim::checks
