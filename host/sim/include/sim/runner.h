// Runs a parsed scenario against the simulated device in virtual time and
// hands what the battery API sees, and what happens to the device, to the
// outputs.
//
// The runner merges the scenario's items by time (equal times in source
// order), lets the device's virtual clock move to each command's time, runs
// it, and after every status call also reads the lifetime information.  While
// the device is off or suspended the battery API's callers do not run, so
// polls and queries are skipped then; the board's inputs still change.
// The expectations are judged as the run goes by the checks, which see the
// run's samples and events and nothing of the device.
#pragma once

#include "sim/language.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <device/device.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct RunOptions {
  // Device folder to use; created with a default device when missing or
  // empty.  Empty: a temporary folder that is removed afterwards.
  std::filesystem::path deviceFolder;
  // Seed of every random source of the run (the noise of `backup noise`
  // without its own seed, ...); unset: a fixed default, so runs repeat.
  std::optional<std::uint64_t> seed;
};

// A new device folder in the temporary folder, named kTemporaryDevicePrefix
// and six characters, for a run that is given none: its path, or empty with
// a message in *error when none can be made.  (A -j worker makes its own so
// that the program can remove it should the worker die; the program removes
// only folders so named.)
inline constexpr const char* kTemporaryDevicePrefix = "voltmon-sim-";
std::filesystem::path MakeTemporaryDeviceFolder(std::string* error);

// Runs the scenario.  False with a message when the device cannot be opened;
// everything that goes wrong later is an error event of the timeline, and
// the scenario's expectations are reported to Sink::OnExpectation and
// counted in the summary (ExitStatus() sums it up).
bool RunScenario(const Scenario& scenario, const std::vector<Sink*>& sinks,
                 const RunOptions& options, Summary* summary, std::string* error);

// How the timeline names and words an event of the device's log, so that
// every program that shows the log shows it alike.
EventKind MapKind(device::EventKind kind);
std::string DeviceEventText(const device::Event& event);

// The names the host defines for scenarios: the services its fault
// injection knows, and the installer's dialog controls (from its compiled
// resources, so a control the dialog does not have is refused by number too).
Vocabulary DeviceVocabulary();

// The embedded default scenario: a day in the life of the device.
extern const char* const kDefaultScenario;
extern const char* const kDefaultScenarioName;

}  // namespace sim
