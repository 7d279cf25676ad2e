// What the host programs (voltmon-sim, voltmon-device, quillon) share on
// their command lines, so that they read and answer alike: CLI11 for the
// parsing, and around it one convention in the programs' own words.
//
//   - A parse error is "<program>: <message>", a "did you mean" for a
//     misspelt option or command, the pointer to --help, exit status 2.
//   - "--x=V" and "--x V" are the same; an empty value ("--x=", "--x ''") is
//     an error, never "take the next argument"; an option that takes no
//     value refuses one ("--version=3"); an option given twice is an error.
//   - "-" is standard output for every file an option names.
//   - Numbers are read by the program (ParseCount), so that a bad one is
//     reported as the program words it.
//   - One version text: the program's and the driver build's.
//   - A failed write to standard output is a failed run (RunMain).
#pragma once

#include <CLI/CLI.hpp>

#include "cli/suggest.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit statuses: 0 done, 1 the work failed, 2 bad arguments or bad input,
// and nothing was run or touched.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The names a user may write to `app`: its options' long and short forms
// ("--device", "-h") and its subcommands' names.
std::vector<std::string> KnownNames(const CLI::App& app);

// Gives a new program's App the shared help flag, help layout and command
// group, so that its subcommands (made afterwards) inherit them.
void Setup(CLI::App& app);

// The --version flag: VersionText(program, driver) on standard output.
void SetVersion(CLI::App& app, std::string_view program, const std::filesystem::path& driver);

// A file option whose value is optional: "--csv" alone and "--csv -" are
// standard output, "--csv=FILE" a file.  A bare one never takes the next
// argument (a scenario, say) for its file.
CLI::Option* AddOptionalFile(CLI::App& app, const std::string& name, std::string* value,
                             const std::string& help);

// Runs app.parse(argc, argv).  On --help or --version prints the text to
// standard output and returns 0; on a parse error prints
//   <program>: <message>
//   <program>: did you mean --device?              (when one is near)
//   (<program> --help shows the options)
// to standard error and returns 2.  Returns -1 when the arguments parsed and
// the program should go on.
int Parse(CLI::App& app, int argc, char** argv);

// "<program>: <message>" and the pointer to --help (of `command`, if given)
// on standard error; returns 2.
int UsageError(std::string_view program, const std::string& message,
               std::string_view command = {});

// A whole number from `lo` to `hi` given to `option`; nothing, with a
// message naming the option and the range, for anything else.
std::optional<unsigned long long> ParseCount(std::string_view option, const std::string& text,
                                             unsigned long long lo, unsigned long long hi,
                                             std::string* error);

// The version text of a program: its own version (the project's) and that
// of the driver build it was made with, read from the build itself as the
// device manager would (VoltmonVersion()).
std::string VersionText(std::string_view program, const std::filesystem::path& driver);

// VoltmonVersion() of the driver build in `file`; empty with a message if
// the file cannot be loaded or does not answer.
std::string DriverVersion(const std::filesystem::path& file, std::string* error);

// Writes `bytes` to `path` ("-": standard output).  False with a message.
bool WriteOutput(const std::string& path, std::string_view bytes, std::string* error);

// Runs a program's main(argc, argv).  Whatever goes wrong beyond what the
// program checks (out of memory, a file system or library failure) ends it
// with "<program>: <what>" and exit status 1, never with an abort; so does a
// standard output that could not take everything written to it (a full
// disk, /dev/full).
int RunMain(const char* program, int (*main)(int, char**), int argc, char** argv);

}  // namespace cli
