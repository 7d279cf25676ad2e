// What a run of a scenario produces: samples (what one battery-API status
// call returned, with the lifetime information of the same moment) and
// events (what happened to the device), handed to the outputs as they
// happen.  Outputs stream: nothing keeps a string per sample.
#pragma once

#include <ceseam/platform.h>

#include "sim/scenario.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

struct Event {
  Millis at = 0;
  EventKind kind = EventKind::Note;
  std::string text;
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
  std::uint64_t errors = 0;
  bool lifetimeOk = false;
  SYSTEMTIME lastChange{};
  DWORD usage = 0;
  DWORD previousUsage = 0;
  double Ratio() const {
    return wallSeconds > 0 ? static_cast<double>(virtualMs) / 1000.0 / wallSeconds : 0;
  }
};

// An output of a run.  Samples and events arrive in time order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnSample(const Sample& sample) = 0;
  virtual void OnEvent(const Event& event) = 0;
  virtual void Finish(const Summary& summary) = 0;
};

// The timeline table for people: a row when something a user of the battery
// API would see changes (AC line, flags, percentages, volts, success of the
// call), and a row for every event.  Lifetime columns show the values of the
// row's sample but do not by themselves make a row, since every refresh
// moves them.
std::unique_ptr<Sink> MakeTableSink(std::FILE* out);
// Every sample and every event, one CSV row each.
std::unique_ptr<Sink> MakeCsvSink(std::FILE* out);
// One JSON document: samples, events and the summary.
std::unique_ptr<Sink> MakeJsonSink(std::FILE* out);
// An SVG chart of the run, written to `path` at the end; the error of a
// failed write goes to *error (checked by the caller after Finish).
std::unique_ptr<Sink> MakePlotSink(std::string path, std::string* error);

// Writes the end-of-run summary for people.
void PrintSummary(std::FILE* out, const Summary& summary);

// Formatting shared by the outputs.
std::string FormatSystemTime(const SYSTEMTIME& t);  // "2026-01-01 00:00:20.000"
std::string FormatUsage(DWORD ms);                  // "1:02:03.004"
const char* FlagName(unsigned flag);                // "high", "low", "crit", "chrg", "-"

}  // namespace sim
