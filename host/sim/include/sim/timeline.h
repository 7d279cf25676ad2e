// What a run of a scenario produces: samples (what one battery-API status
// call returned, with the lifetime information of the same moment) and
// events (what happened to the device), handed to the outputs as they
// happen.  Outputs stream: nothing keeps a string per sample.
#pragma once

#include <ceseam/platform.h>

#include "sim/scenario.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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

// The outcome of one check of an expectation line of the scenario.  A line
// inside `every` or a block is checked many times; each check that fails is
// reported, passes may be folded into one report by the runner.
struct Expectation {
  Millis at = 0;         // virtual time of the check
  int line = 0;          // scenario line of the expectation
  std::string text;      // the expectation as written, e.g. "expect bkp% in 40..60"
  std::string expected;  // what was expected, e.g. "in 40..60"
  std::string actual;    // what was found, e.g. "101"
  bool passed = false;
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
  std::uint64_t expectationsPassed = 0;
  std::uint64_t expectationsFailed = 0;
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

// An output of a run.  Samples and events arrive in time order.  An output
// may live across several runs of one invocation: each run is
// OnRunStart (from the program, not the runner), its records, Finish; after
// the last run, Close.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnRunStart(const RunStart& /*start*/) {}
  virtual void OnSample(const Sample& sample) = 0;
  virtual void OnEvent(const Event& event) = 0;
  virtual void OnExpectation(const Expectation& /*expectation*/) {}
  virtual void Finish(const Summary& summary) = 0;
  virtual void Close() {}
};

// The version of the shape of the JSON and JSON Lines records, written into
// both; raised whenever a field changes meaning or goes away (adding one
// does not raise it).  The JSON Schema is scenarios/schema/voltmon-sim.schema.json.
constexpr int kJsonSchemaVersion = 1;

// A progress bar on a terminal, redrawn at most ten times a second of wall
// time.  Anything else written to the same terminal must call Clear() first,
// so rows never run into the bar; Done() removes it at the end of a run.
class Progress {
 public:
  // `out` is a terminal; `clock` gives wall seconds (a steady clock unless a
  // test passes its own).
  explicit Progress(std::FILE* out, std::function<double()> clock = {});
  void Start(std::string label, Millis end);  // a run begins; nothing drawn yet
  void At(Millis t);                          // the run has reached t
  void Clear();                               // the bar is taken off the line
  void Done();                                // the run is over: bar cleared

 private:
  void Draw();
  std::FILE* out_;
  std::function<double()> clock_;
  std::string label_;
  Millis end_ = 0;
  Millis at_ = 0;
  double lastDraw_ = -1;
  bool shown_ = false;
};

// Moves the bar along with the run's samples and events.
std::unique_ptr<Sink> MakeProgressSink(Progress* progress);

// The timeline table for people: a row when something a user of the battery
// API would see changes (AC line, flags, percentages, volts, success of the
// call), and a row for every event.  Lifetime columns show the values of the
// row's sample but do not by themselves make a row, since every refresh
// moves them.
// With `progress`, the bar on the same terminal is cleared before each row.
std::unique_ptr<Sink> MakeTableSink(std::FILE* out, Progress* progress = nullptr);
// Every sample and every event, one CSV row each; the last column names the
// scenario, so the rows of several runs stay apart.
std::unique_ptr<Sink> MakeCsvSink(std::FILE* out);
// One JSON document for the whole invocation: {"schema", "version", "runs":
// [{"scenario", "samples", "events", "expectations", "summary"}]}.  The
// records have the shapes of the JSON Lines records below.
std::unique_ptr<Sink> MakeJsonSink(std::FILE* out, std::string version);
// JSON Lines, written as the run goes: a "run" record, then "sample",
// "event" and "expectation" records in time order, then a "summary"; every
// record has a "type".
std::unique_ptr<Sink> MakeJsonlSink(std::FILE* out, std::string version);
// JUnit XML for CI viewers, written at Close: a <testsuite> per scenario, a
// <testcase> per expectation line (failed when any of its checks failed, with
// the line, time, expected and actual value of each failure) and one for the
// run itself (failed by an error the scenario did not expect).
std::unique_ptr<Sink> MakeJunitSink(std::FILE* out);
// TAP version 13: a test point per expectation line and one per run for
// unexpected errors, with YAML diagnostics for failures; the plan at the end.
std::unique_ptr<Sink> MakeTapSink(std::FILE* out);
// Passes everything on to `inner` but samples: of those only the first of
// each `every` of virtual time (counted from 0), and every failed call.
std::unique_ptr<Sink> MakeThinningSink(Sink* inner, Millis every);
// A chart of the run, written to `path` at the end in the format its
// extension names; the error of a failed write goes to *error (checked by the
// caller after Finish).
std::unique_ptr<Sink> MakePlotSink(std::string path, std::string* error);
// Whether `path` names a chart format MakePlotSink can write (by extension);
// false with a message naming the formats otherwise.  Checked before a run.
bool PlotFormatSupported(const std::string& path, std::string* error);

// The run's exit status: 0 when every expectation held and no unexpected
// error happened, else 1 (2, bad arguments or scenario, is the caller's).
inline int ExitStatus(const Summary& m) {
  return (m.expectationsFailed == 0 && m.unexpectedErrors == 0) ? 0 : 1;
}

// Writes the end-of-run summary for people.
void PrintSummary(std::FILE* out, const Summary& summary);
// One line for a run among several: "ok  name  ..." or "FAIL  name  ...".
void PrintRunLine(std::FILE* out, const Summary& summary);

// Formatting shared by the outputs.
std::string FormatSystemTime(const SYSTEMTIME& t);  // "2026-01-01 00:00:20.000"
std::string FormatUsage(DWORD ms);                  // "1:02:03.004"
const char* FlagName(unsigned flag);                // "high", "low", "crit", "chrg", "-"

}  // namespace sim
