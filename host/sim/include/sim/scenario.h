// The scenario language of voltmon-sim: a line-oriented script of timed
// commands that drives the simulated device through a stretch of its life.
//
//   # a comment
//   at 0s boot
//   every 1s until 24h poll ex2 update
//   at 10m unplug
//   +30m level 5
//   repeat 7 every 2h {
//     +1h level down
//   }
//
// Parse() reads the whole text first and either returns the complete program
// or the first error as "file:line:column: message"; nothing is ever half
// parsed.  The program is flat: every command carries its first time, its
// period and how often it runs, so a day of 1 Hz polling is one entry, not
// 86 400.  The reference for writers of scenarios is scenarios/README.md.
#pragma once

#include <cstdint>
#include <optional>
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

// Limits that keep a typing slip ("every 1ms until 100d") from turning into a
// run that never ends.
constexpr Millis kMaxScenarioSpan = 400 * kDay;
constexpr std::uint64_t kMaxOccurrences = 20'000'000;
constexpr std::size_t kMaxItems = 200'000;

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
  BackupNoise,     // a: spread (+-a around the value), b: seed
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
  Millis end = 0;           // time of the last occurrence of anything
  std::uint64_t occurrences = 0;

  // The number of times `op` will run, over all items.
  std::uint64_t Count(Op op) const;
};

struct ParseError {
  std::string file;
  int line = 0;
  int column = 0;
  std::string message;
  std::string ToString() const;  // "file:line:column: message"
};

// Parses a whole scenario.  On error returns nothing and fills *error.
std::optional<Scenario> Parse(std::string_view text, std::string_view fileName, ParseError* error);

// "1h30m", "500ms", "0s"; the inverse of the time literals, for output.
std::string FormatDuration(Millis ms);
// "HH:MM:SS.mmm" with a day count in front once past 24 h ("1d 02:00:00.000").
std::string FormatClock(Millis ms);

}  // namespace sim
