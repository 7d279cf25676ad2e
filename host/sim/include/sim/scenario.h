// The parsed scenario, as plain data: what the scenario language's parser
// (sim/language.h) makes of a script, and what the run, the checks and the
// tests read.  The program is flat: every command carries its first time,
// its period and how often it runs, so a day of 1 Hz polling is one entry,
// not 86 400.  Besides the data, only the words that show it: the fields'
// names and kinds, how a value or a duration is written, what a condition
// holds (scenario.cpp of the language).
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Virtual milliseconds since the start of the scenario.
using Millis = std::uint64_t;

constexpr Millis kSecond = 1000;
constexpr Millis kMinute = 60 * kSecond;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;

// The limits of a scenario, each named after what it bounds.  How often a
// line repeats is not one of them: an `every` line is one item however
// often it runs, the run streams its records, and its memory stays flat
// (`every 1s until 365d poll`, 31 536 000 polls, is a scenario like any other).
//
// The virtual time a scenario covers: a year of device life with a month to
// spare.  Longer has no use for this device, and a time beyond it ("at
// 4000d") is a slip; every time the language computes stays far inside 64 bits.
constexpr Millis kMaxScenarioSpan = 400 * kDay;
// The parsed program is held in memory whole: its timed commands (one per
// line, and one per line for every copy of a block) and the expectations
// checked at the end together.
constexpr std::size_t kMaxItems = 200'000;
// A trace is read into memory whole before the run: the rows of all the
// traces of a scenario together (about 28 bytes each).
constexpr std::uint64_t kMaxTraceRows = 20'000'000;

enum class Op {
  Boot,
  Shutdown,
  Restart,
  PlugIn,          // external power present
  Unplug,          // external power gone
  Charging,        // a: 1 charging, 0 not
  Level,           // a: main level code 0..7
  LevelStep,       // a: +1 or -1
  BackupValue,     // a: conversion value the backup cell's ADC reads
  BackupNoise,     // a: spread (+-a around the value), b: seed (-1: the run's seed)
  BackupGlitch,    // a: glitch value, b: every b-th tagged word (0 = off)
  BackupUntagged,  // a: untagged words before each tagged one
  BackupSilent,    // the codec sends untagged words only
  BackupClean,     // noise, glitches, untagged words and silence off
  ButtonPress,     // suspend-request button held down; a: ms until release (0 = stays)
  ButtonRelease,
  Suspend,  // a: ms asleep (0 = until `resume`)
  Resume,
  WakeAfter,  // a: ms a forced suspend lasts before the device wakes (0 = until `resume`)
  Clock,      // a: signed shift in ms, b: 1 notify the driver, 0 silent
  Poll,       // a: 2 = ex2, 1 = ex; b: 1 update, 0 cached
  QueryLifetime,
  QueryLevels,
  QueryNotification,
  Install,       // a: bit 0 gps fix, bit 1 battery/serial fix
  Quillon,       // text: the installer's own action list
  Stage,         // text: build to put in "My Documents" as the installer's source
  ClientAttach,  // a: AC-link client type 1 or 2
  ClientDetach,
  Hold,              // text: "modemfifo" or "aclink"; a: ms held
  BacklightRequest,  // a: level to restore, or -1 to keep the stored level
  BacklightCancel,
  BacklightLevel,   // a: level
  BacklightPolicy,  // a: 0 ac, 1 battery; b: on/off
  BacklightHold,    // a: on/off
  PageByte,         // a: offset, b: value
  Ac97Fault,        // text: fault name; a: on/off
  ServiceFault,     // text: service name; a: 0 never, 1 always, 2 next n-th; b: n
  Say,              // text: a note for the timeline
  End,              // the scenario ends here, even if nothing else happens
  Expect,           // a: index into Scenario::expectations; text: the line as written
  Trace,            // a: index into Scenario::traces; text: the file as written
};
// How many kinds of command there are: Trace stays the last, since the run's
// table of what each command does is indexed by Op.
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Trace) + 1;

// Recorded inputs: rows of a CSV file that the board's inputs follow, at
// their times from the trace line's own time.
struct Trace {
  enum Column { Level, Backup, Power, Charging, Button, kColumns };
  std::string file;  // as the scenario names it
  std::vector<Millis> at;  // row times, from the line's time, never decreasing
  std::vector<std::array<std::int32_t, kColumns>> values;  // -1: this row leaves it
};
constexpr std::string_view kTraceColumnNames[Trace::kColumns] = {"level", "backup", "power",
                                                                  "charging", "button"};

// ---- expectations -------------------------------------------------------------
//
// What an `expect` line tests: a value of the latest sample or answer, the
// last battery-API call, events in a window of time, or a count at the end.

// A value of the latest status record (by the record's field name or the
// table's column name), of the latest lifetime, levels or notification answer.
enum class Field {
  ACLineStatus,
  BatteryFlag,
  BatteryLifePercent,
  BatteryLifeTime,
  BatteryFullLifeTime,
  BackupBatteryFlag,
  BackupBatteryLifePercent,
  BackupBatteryLifeTime,
  BackupBatteryFullLifeTime,
  BatteryVoltage,
  BatteryCurrent,
  BatteryAverageCurrent,
  BatteryAverageInterval,
  BatterymAHourConsumed,
  BatteryTemperature,
  BackupBatteryVoltage,
  BatteryChemistry,
  Usage,          // lifetime: on-battery time, a duration
  PreviousUsage,  // lifetime: the usage before the last change, a duration
  Levels,         // BatteryDrvrGetLevels' answer
  Notification,   // BatteryDrvrSupportsChangeNotification's answer
};

// How a field's values are written and shown.
enum class ValueKind { Number, AcLine, Flag, Chemistry, Duration, Supported };

struct FieldInfo {
  Field field;
  const char* name;    // the record's name, e.g. "BackupBatteryLifePercent"
  const char* column;  // the table's column name, e.g. "bkp%" (or another short name)
  ValueKind kind;
};
const FieldInfo& Describe(Field field);
// "online", "high+charging", "1h30m" or the number, as an expectation shows it.
std::string FormatValue(ValueKind kind, std::int64_t value);

enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge, In };

// FIELD CMP VALUE, or FIELD in LO..HI; `before` compares with the same field
// of the previous sample checked by an `always` line.
struct Condition {
  Field field = Field::ACLineStatus;
  Cmp cmp = Cmp::Eq;
  std::int64_t lo = 0;  // the value, or the range's low end
  std::int64_t hi = 0;  // the range's high end
  bool before = false;
  bool plain = false;  // a count, not a field
  bool Holds(std::int64_t value, std::int64_t previous) const;
  std::string Text() const;  // "== online", "in 40..60", "<= before"
};

// The run's counters that `expect COUNTER CMP N` checks at the end.
enum class Counter {
  Samples,
  Refreshes,
  FailedCalls,
  Samplings,
  Suspends,
  Resumes,
  Restores,
  PlugIns,
  Restarts,
  Errors,
  UnexpectedErrors,
};
const char* CounterName(Counter counter);

struct ExpectLine {
  enum class Kind {
    Value,       // check on the latest sample or answer
    CallOk,      // the last battery-API call succeeded
    CallFailed,  // it failed
    CallError,   // it failed with `error`
    Event,       // an event of `event` (matching `match`) happens in the window
    NoEvent,     // none happens in the window
    Error,       // an error (of `reason`, matching `match`) happens in the window; it is expected
    Count,       // counter CMP value, at the end of the run
  };
  Kind kind = Kind::Value;
  Condition check;           // Value, Count (field unused for Count)
  Counter counter = Counter::Samples;
  std::uint32_t error = 0;   // CallError
  std::string event;         // Event, NoEvent: an event kind's name ("sampling")
  std::string reason;        // Error: "driver-load-failed", ... (empty: any)
  std::string match;         // Event, NoEvent, Error: text the event contains (empty: any)
  // Value and the call checks with `always`: checked at every sample in the
  // window, while `when` holds.
  bool always = false;
  bool hasWhen = false;
  Condition when;
  // The window from the line's time: `within D`, `for D`, `until T`; without
  // one, to the end of the run.
  bool toEnd = true;
  Millis window = 0;
  Millis until = 0;     // absolute, from `until T`
  bool hasUntil = false;
  bool atEnd = false;   // `at end`: checked once the run is over
  std::string expected;  // what is expected, in words ("in 40..60", "a sampling within 2m")
};

// Names of the event kinds as the timeline shows them, for `expect KIND ...`.
constexpr std::string_view kEventKindNames[] = {
    "boot",   "shutdown", "restart", "driver",    "plug-in", "unplug",  "sampling", "suspend",
    "resume", "backlight", "clock",  "install",   "query",   "input",   "note",     "error",
};
// Reasons an error event carries (its "reason" field), for `expect error REASON`.
constexpr std::string_view kErrorReasons[] = {
    "driver-load-failed", "driver-start-failed", "call-failed", "installer-error",
    "guest-error",        "device-error",        "scenario-error",
};

// Names of the AC97 faults, in board::Ac97Fault order.
constexpr std::string_view kAc97FaultNames[] = {
    "caip-stuck", "sdone-never", "cdone-never", "rdcs-on-read", "never-ready", "link-never-starts",
};

struct Command {
  Op op = Op::Say;
  int line = 0;  // where it was written, for messages at run time
  int column = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::string text;
};

// One entry of the flat program: the command runs at start, start + period,
// ..., `count` times in all.
struct Item {
  Millis start = 0;
  Millis period = 0;
  std::uint64_t count = 1;
  std::uint32_t command = 0;  // index into Scenario::commands
};

struct Scenario {
  std::string file;
  std::vector<Command> commands;
  std::vector<Item> items;  // in source order; the runner merges them by time
  std::vector<ExpectLine> expectations;
  std::vector<Trace> traces;
  // Commands checked once the run is over (`at end`, counts), in source order.
  std::vector<std::uint32_t> atEnd;
  Millis end = 0;           // time of the last occurrence of anything
  std::uint64_t occurrences = 0;  // of the items, each counted `count` times
  std::uint64_t traceRows = 0;    // rows of traces beyond each trace item's first

  // The number of times `op` will run, over all items.
  std::uint64_t Count(Op op) const;
};

// "1h30m", "500ms", "0s"; the inverse of the time literals, for output.
std::string FormatDuration(Millis ms);
// "HH:MM:SS.mmm" with a day count in front once past 24 h ("1d 02:00:00.000").
std::string FormatClock(Millis ms);

}  // namespace sim
