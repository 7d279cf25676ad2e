// The expectation engine: judges a scenario's `expect` lines on what a run
// produces, as it comes and in time order, through the one feed below: the
// lines' turns (at their times, and those of the end), the samples, the
// answers of the other battery-API calls, the events as they go out, and
// the moving on of time.  It holds the lines' windows: an event window
// (`expect sampling within 2m`, `expect no error for 1h`, `expect error`),
// an `always` window checked at every sample, and the counts checked at the
// end; each check goes to the tally (tally.h), which folds repeats.
//
// One rule for every window: it is open from its line's time to its end,
// both included, and what happened at the line's own instant before the
// line's turn (events and samples of lines above it in the file) counts.
// The event, `no` and `error` lines and the `always` lines of the end (`at
// end expect ...`) look at the whole run: their windows open when the run
// starts.
//
// The cost is linear: an event meets only the windows that wait for its
// kind, grouped by what they look for (a window that has been decided
// leaves its group), windows close in the order of their ends, and an
// `always` window costs one check per sample it sees.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <span>
#include <string>
#include <tuple>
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
  // The windows of the end's event and `always` lines open now, for the
  // whole run.
  Engine(const Scenario& scenario, Report report);

  // An `expect` command's turn at `now`: a value or call check is made at
  // once (on the latest sample and answers), an `always` or event window
  // opens, and sees what this instant already holds.  A passing check of a
  // failure makes that failure's error expected.
  void OnLine(const Command& c, Millis now, const Instant& instant);
  // A status call's record; `failure` is its error event, held in this
  // instant, when the call failed.
  void OnSample(const Sample& s, Event* failure);
  // Any other battery-API call's outcome.
  void OnAnswer(const Answer& a) { latest_.Answered(a); }
  // An event going out: the open windows that wait for its kind see it,
  // and an `expect error` window that matches makes it expected.
  void OnEvent(Event& e);
  // Time moves on to `next` (`last`: the run is over): the windows that
  // ended before it are judged at `now`.
  void OnInstant(Millis next, Millis now, bool last);
  // The run is over at `now` with `counts`: the lines of the end are
  // checked, the windows still open are closed, the repeats folded.
  void OnEnd(Millis now, const Summary& counts);

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(EventKind::Error) + 1;

  // The window of an expectation line's checks: open from `from` to `until`.
  struct Window {
    const ExpectLine* line = nullptr;
    std::size_t index = 0;  // into Scenario::expectations
    Millis from = 0, until = 0;
    std::uint64_t id = 0;  // in the order the windows opened
  };
  // An event window (`expect KIND`, `expect no KIND`, `expect error`) that
  // is still waiting: none has been decided yet.
  struct Watch : Window {
    std::size_t group = 0;
    bool done = false;
  };
  // An `expect always` line: checked at every sample in its window.
  struct Always : Window {
    bool previousValid = false;
    std::int64_t previous = 0;
    bool closed = false;
  };
  // The watches that wait for the same events: of one kind (or the errors
  // of one reason) with one text.  An `expect error` window stays in force
  // after its first error, to make the later ones expected: those are
  // summed up as the time until which the group's errors are expected.
  struct Group {
    bool errors = false;  // `expect error [REASON]`, else `expect [no] KIND`
    std::string reason;   // errors: empty for any
    std::string match;    // text the event contains (empty: any)
    std::vector<std::pair<std::uint64_t, std::size_t>> pending;  // (id, slot), opening order
    std::size_t stale = 0;  // entries of `pending` decided elsewhere
    bool expects = false;
    Millis expectsUntil = 0;
  };
  // Where a window ends, for closing windows in the order of their ends.
  struct End {
    Millis until;
    std::uint64_t id;
    std::size_t slot;
    bool operator>(const End& o) const { return std::tie(until, id) > std::tie(o.until, o.id); }
  };
  using Ends = std::priority_queue<End, std::vector<End>, std::greater<End>>;
  // A sample of the current instant, for an `always` window that opens later
  // in it; its failure by the text of its error event.
  struct RecentSample {
    Sample sample;
    std::string failure;  // empty: the call succeeded
  };

  void Open(const Command& c, std::size_t index, Millis now, const Instant& instant);
  void OpenWatch(std::size_t index, Millis from, Millis until, const Instant& instant);
  void OpenAlways(std::size_t index, Millis from, Millis until, const Instant& instant);
  void SampleCheck(std::size_t index, const ExpectLine& e, Millis now, const Instant& instant);
  // An `always` window's check of `s`; true when a failure of the call in it
  // was foreseen (`expect always call failed`).
  bool AlwaysSee(Always& a, const Sample& s);
  bool Matches(const ExpectLine& e, const Event& ev) const;
  // A watch decided by `ev`: its report.
  void Decide(const Watch& w, const Event& ev);
  void Close(const Watch& w, Millis at);
  std::size_t GroupOf(std::size_t index);
  void ReleaseWatch(std::size_t slot);
  void CloseWindows(Millis next, Millis now, bool last);

  const Scenario& sc_;
  Tally tally_;
  Latest latest_;
  std::uint64_t nextId_ = 0;

  std::vector<Watch> watches_;  // by slot; a free slot is reused
  std::vector<std::size_t> freeSlots_;
  std::vector<Group> groups_;
  std::map<std::tuple<bool, std::string, std::string>, std::size_t> groupByKey_;
  std::vector<std::size_t> groupOfLine_;  // by expectation: its group, or npos
  std::array<std::vector<std::size_t>, kKinds> groupsOfKind_;
  Ends watchEnds_;  // of the watches with a window of their own

  std::vector<Always> always_;  // in opening order; closed ones are swept now and then
  std::size_t closedAlways_ = 0;
  Ends alwaysEnds_;

  bool keepSamples_ = false;          // some line is an `always` one
  std::vector<RecentSample> recent_;  // the samples of the current instant
};

}  // namespace sim::checks
