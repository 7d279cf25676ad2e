// What the host programs (voltmon-device, quillon) share on their command
// lines, so that they read and answer alike: CLI11 for the parsing, one
// answer to a parse error (the message, a "did you mean" for a misspelt
// option or subcommand, the pointer to --help, exit status 2), one version
// text (the program's and the driver build's), and "-" as standard output
// for every file an option names.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/suggest.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit statuses: 0 done, 1 the work failed, 2 the arguments were wrong and
// nothing was touched.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The names a user may write to `app`: its options' long and short forms
// ("--device", "-h") and its subcommands' names.
std::vector<std::string> KnownNames(const CLI::App& app);

// Runs app.parse(argc, argv).  On --help or --version prints the text to
// standard output and returns 0; on a parse error prints
//   <program>: <message>
//   <program>: did you mean --device?              (when one is near)
//   (<program> --help shows the options)
// to standard error and returns 2; so does an option given an empty value
// ("--device=").  Returns -1 when the arguments parsed and the program should
// go on.
int Parse(CLI::App& app, int argc, char** argv);

// The version text of a program: its own version (the project's) and that
// of the driver build it was made with, read from the build itself as the
// device manager would (VoltmonVersion()).
std::string VersionText(std::string_view program, const std::filesystem::path& driver);

// VoltmonVersion() of the driver build in `file`; empty with a message if
// the file cannot be loaded or does not answer.
std::string DriverVersion(const std::filesystem::path& file, std::string* error);

// Checks, before any work is done, that an output file can be written: "-"
// (standard output) always can; otherwise the path is not a folder and its
// folder exists.  A message naming the option and the path otherwise.
bool CheckOutputPath(std::string_view option, const std::string& path, std::string* error);

// Writes `bytes` to `path` ("-": standard output).  False with a message.
bool WriteOutput(const std::string& path, std::string_view bytes, std::string* error);

// Runs a program's main(argc, argv).  Whatever goes wrong beyond what the
// program checks (out of memory, a file system or library failure) ends it
// with "<program>: <what>" and exit status 1, never with an abort.
int RunMain(const char* program, int (*main)(int, char**), int argc, char** argv);

}  // namespace cli
