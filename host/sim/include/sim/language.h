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
//   at 1h expect always pct <= before while AC == offline
//   expect samplings == 855
//
// Parse() reads the whole text first and either returns the complete program
// (sim/scenario.h) or its errors, each as "file:line:column: message": every
// line with an error is reported (up to kMaxParseErrors) and the next one
// read, so that one attempt shows all that can be found without a run.
// Nothing is ever half parsed.  The reference for writers of scenarios is
// scenarios/README.md.
#pragma once

#include "sim/scenario.h"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The errors Parse() reports in full; beyond them it only counts.
constexpr std::size_t kMaxParseErrors = 20;

// An error of a scenario: the first one found, and in `further` those of
// the lines after it, in the order of the text.
struct ParseError {
  std::string file;
  int line = 0;
  int column = 0;
  std::string message;
  std::vector<ParseError> further;  // at most kMaxParseErrors - 1
  std::size_t unshown = 0;          // errors found beyond those
  // "file:line:column: message", one line per error, then "file: N more
  // errors after these 20" when some were only counted.
  std::string ToString() const;
  std::size_t Count() const { return 1 + further.size() + unshown; }
};

// The names a scenario may use that the host defines, not the language: the
// OS services the host can fail and the installer's controls.  Unset parts
// accept any name (the language alone, as its own tests use it); the program
// gives the host's (DeviceVocabulary() of sim/runner.h).
struct Vocabulary {
  // `fault service NAME`: the services that can be told to fail, sorted.
  std::vector<std::string> services;
  // One action of a `quillon` line ("check gps", "click 1002", "dismiss"):
  // false with a message when the installer cannot take it.
  std::function<bool(const std::string& action, std::string* error)> installerAction;
};

// Parses a whole scenario.  On error returns nothing and fills *error.
// Trace files named by the scenario are read now, relative to the folder of
// `fileName` (or the working folder when it has none), so that a bad row
// stops the scenario before anything runs.
std::optional<Scenario> Parse(std::string_view text, std::string_view fileName, ParseError* error,
                              const Vocabulary& names = Vocabulary{});

// The most of a text that is read into memory whole.
inline constexpr std::size_t kMaxTextBytes = 256u << 20;

// Reads a whole text file (a scenario or a trace): false with a message for a
// missing or unreadable file, a folder, or one larger than `maxBytes`.
bool ReadTextFile(const std::string& path, std::string* text, std::string* error,
                  std::size_t maxBytes = kMaxTextBytes);
// The same for a stream already open (standard input), its messages naming
// it as `shown`: false for a read error or more than `maxBytes`.
bool ReadTextStream(std::istream& in, const std::string& shown, std::string* text,
                    std::string* error, std::size_t maxBytes = kMaxTextBytes);

}  // namespace sim
