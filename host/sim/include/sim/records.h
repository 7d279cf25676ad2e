// What a run of a scenario produces: samples (what one battery-API status
// call returned, with the lifetime information of the same moment) and
// events (what happened to the device), and the counts of the run.  The run
// hands them to the checks and the outputs as they happen; a recorded run
// (the JSON Lines output) holds the same records.
#pragma once

#include <ceseam/platform.h>

#include "sim/scenario.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sim {

struct Sample {
  Millis at = 0;
  int call = 2;  // 2: GetSystemPowerStatusEx2, 1: GetSystemPowerStatusEx
  bool update = true;
  bool ok = false;                   // the status call succeeded
  DWORD error = 0;                   // its last error when it failed
  SYSTEM_POWER_STATUS_EX2 status{};  // for call 1 only the first 24 bytes are meaningful
  bool lifetimeOk = false;
  SYSTEMTIME lastChange{};
  DWORD usage = 0;
  DWORD previousUsage = 0;
};

enum class EventKind {
  Boot,
  Shutdown,
  Restart,
  Driver,  // a driver loaded, started or failed
  PlugIn,
  Unplug,
  Sampling,  // a backup-cell sampling, with its reading
  Suspend,
  Resume,
  Backlight,  // backlight restored at a plug-in
  Clock,
  Install,  // the installer ran: its messages and outcome
  Query,    // the answer of a single battery-API call
  Input,    // something the scenario did to the board or the other drivers
  Note,     // a `say` line
  Error,
};

const char* EventKindName(EventKind kind);

// A machine-readable value carried by an event (the numbers and names that
// its text shows for people), e.g. {"percent", 57} or {"reason", "load"}.
struct EventField {
  std::string name;
  std::variant<std::int64_t, double, bool, std::string> value;
};

struct Event {
  Millis at = 0;
  EventKind kind = EventKind::Note;
  std::string text;
  std::vector<EventField> fields{};
  // For kind Error: true when the scenario said it expected this error (an
  // `expect error ...` line or an injected fault), so it does not fail the run.
  bool expected = false;
};

struct Summary {
  std::string scenario;
  Millis virtualMs = 0;
  double wallSeconds = 0;
  std::uint64_t samples = 0;
  std::uint64_t refreshes = 0;  // status calls with update that succeeded
  std::uint64_t failedCalls = 0;
  std::uint64_t samplings = 0;
  std::uint64_t suspends = 0;
  std::uint64_t resumes = 0;
  std::uint64_t restores = 0;
  std::uint64_t plugIns = 0;
  std::uint64_t restarts = 0;
  std::uint64_t errors = 0;            // error events, expected or not
  std::uint64_t unexpectedErrors = 0;  // error events the scenario did not expect
  // Expectation lines, each one test however often it is checked (see
  // sim/results.h), and the checks made of them.
  std::uint64_t expectationsPassed = 0;
  std::uint64_t expectationsFailed = 0;
  std::uint64_t expectationChecks = 0;
  std::uint64_t expectationChecksFailed = 0;
  std::uint64_t seed = 0;  // the seed every random source of the run was derived from
  bool lifetimeOk = false;
  SYSTEMTIME lastChange{};
  DWORD usage = 0;
  DWORD previousUsage = 0;
  double Ratio() const {
    return wallSeconds > 0 ? static_cast<double>(virtualMs) / 1000.0 / wallSeconds : 0;
  }
};

// What the program tells the outputs before a run starts: outputs that
// cover several scenarios (JSON, JUnit, TAP, ...) open a new run with it.
struct RunStart {
  std::string scenario;  // the scenario's file name as given
  int index = 0;         // 0-based position among the invocation's scenarios
  int count = 1;         // how many scenarios the invocation runs
};

// Formatting shared by the outputs.
std::string FormatSystemTime(const SYSTEMTIME& t);  // "2026-01-01 00:00:20.000"
std::string FormatUsage(DWORD ms);                  // "1:02:03.004"
const char* FlagName(unsigned flag);                // "high", "low", "crit", "chrg", "-"

}  // namespace sim
