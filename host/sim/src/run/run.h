// One run of a scenario against device::Device in virtual time: the clock
// and the loop over the merge of items (merge.h), with the parts every
// command's handler reaches through it: the device and what the run
// remembers of it, the events on their way out (stream.h), the checks
// (checks/engine.h) and the injected faults (inputs/faults.h).
//
// Forced suspends are left to the runner (the device is told to stay
// suspended until resumed), so that the board's inputs and the other drivers
// keep their scenario times while the device sleeps, and the wake-up comes
// from the scenario: after the `wake after` time, at `resume`, or after the
// time of a `suspend for`.
//
// Calls the device (device/device.h), the host's clock (ceos/backend.h), the
// board's record of refused accesses, the dispatch of commands (dispatch.h)
// and trace rows (device.h), and the parts above.
#pragma once

#include "checks/engine.h"
#include "inputs/backup_cell.h"
#include "inputs/faults.h"
#include "run/merge.h"
#include "run/stream.h"
#include "sim/runner.h"
#include "sim/timeline.h"

#include <device/device.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace sim::run {

using Fields = std::vector<EventField>;
using FieldValue = std::variant<std::int64_t, double, bool, std::string>;
// An input's value before and after a change, as its event names them.
inline EventField Old(FieldValue v) { return {"old", std::move(v)}; }
inline EventField New(FieldValue v) { return {"new", std::move(v)}; }
inline std::int64_t I(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// " (line 12)": where a message of the run points in the scenario.
inline std::string LineNote(const Command& c) { return " (line " + std::to_string(c.line) + ")"; }

// What the run remembers of the device and its board between commands.
struct DeviceState {
  inputs::AdcShape adc;  // the backup cell as the codec delivers it
  Millis wakeAfterMs = 5 * kSecond;
  Millis modemHeldUntil = 0;
  bool wakePlanned = false;  // the coming suspend has its own wake-up
  bool restarting = false;   // between a restart's start and its shutdown
  Millis suspendedAt = 0;
  std::uint64_t suspendSerial = 0;
  bool offReported = false;  // "the device is off" said once per stretch
  std::size_t guestErrorsSeen = 0;
};

class Run {
 public:
  Run(const Scenario& scenario, const std::vector<Sink*>& sinks, const RunOptions& options,
      Summary* summary);
  ~Run() { Finish(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Opens the device folder (or a temporary one); false with a message.
  bool Start(std::string* error);
  // Runs every occurrence in time order, then the checks of the end.
  void Execute();
  // Shuts the device down, saves its folder, removes a temporary one.
  void Finish();

  // ---- what the handlers of commands reach ----
  const Scenario& scenario() const { return sc_; }
  Summary& summary() { return sum_; }
  device::Device& device() { return *dev_; }
  DeviceState& state() { return state_; }
  checks::Engine& checks() { return checks_; }
  inputs::Faults& faults() { return faults_; }
  std::uint64_t seed() const { return seed_; }

  // Virtual milliseconds since the run's start.
  Millis Now() const;

  void Emit(Event e) { stream_.Add(std::move(e)); }
  void Emit(EventKind kind, std::string text, Millis at, Fields fields = {}) {
    Emit(Event{at, kind, std::move(text), std::move(fields), false});
  }
  void Emit(EventKind kind, std::string text, Fields fields = {}) {
    Emit(kind, std::move(text), Now(), std::move(fields));
  }
  // Something the scenario did to the board or the other drivers: `input`
  // names it, `old` and `now` are its values before and after.
  void EmitInput(std::string text, const std::string& input, Fields more = {});
  // An error event: `reason` names what went wrong for `expect error REASON`
  // and the outputs; `line` is the scenario line that caused it (0: none).
  void EmitError(const char* reason, std::string text, int line);
  // A battery-API call failed: an error of this instant, which an
  // expectation of that failure at the same time makes expected.
  Event* CallFailed(std::string text, int line, Millis at);
  // A status call's record, counted and handed to the outputs.
  void Sampled(const Sample& s);
  // The events of this instant as the checks see them.
  checks::Instant CurrentInstant() { return stream_.Current(); }
  // A command of the run's own at `at` (a release, a wake-up).
  void Later(Millis at, Command c) { merge_.Add(at, std::move(c)); }
  // Hands what happened so far to the checks and the outputs, the device's
  // events in with the run's by time.
  void Flush();
  // A time of the device's log as a time of the run.
  Millis FromDevice(std::uint64_t ns) const;

 private:
  void NextInstant(Millis next, bool last = false);
  void Deliver(Event& e);
  void Report(const Expectation& x);
  void CheckGuestErrors();
  void FinalLifetime();

  const Scenario& sc_;
  const std::vector<Sink*>& sinks_;
  const RunOptions& opt_;
  Summary& sum_;
  std::unique_ptr<device::Device> dev_;
  std::filesystem::path temporary_;
  std::uint64_t originNs_ = 0;
  std::uint64_t seed_ = 1;
  DeviceState state_;
  Merge merge_;
  EventStream stream_;
  checks::Engine checks_;
  results::Lines lines_;  // the expectation lines' outcomes, as every output counts them
  inputs::Faults faults_;
  std::mutex deviceEventsMutex_;
  std::vector<device::Event> deviceEvents_;
  // Whether deviceEvents_ may hold any: Flush, which runs two or three times
  // a command, takes the lock only then.
  std::atomic<bool> deviceEventsWaiting_{false};
};

}  // namespace sim::run
