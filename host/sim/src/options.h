// voltmon-sim's command line: the options it takes, read with the host
// programs' shared convention (cli/cli.h), and the checks of its outputs
// against each other and against everything the run reads, made before
// any output is opened.  main.cpp reads the scenarios and runs them; this
// file may call the shared command line, the scenario header and the
// device's folder check, nothing of the run.
#pragma once

#include "sim/scenario.h"

#include <cli/outputs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char* kProgram = "voltmon-sim";

// One of N shards of the scenarios given (--shard K/N): their names sorted
// (byte by byte, as given, after folders are expanded), the i-th of them
// (from 0) belongs to shard i mod N + 1.  So shards differ in size by one at
// most, together they hold every scenario given once, and the split is the
// same on every machine and for any order of the arguments.
struct Shard {
  unsigned long long k = 0;  // 1..n; 0: no shard, everything runs
  unsigned long long n = 0;
  std::string Name() const { return std::to_string(k) + "/" + std::to_string(n); }
};

struct ProgramOptions {
  std::vector<std::string> inputs;  // scenario files, folders, "-"
  // The outputs: empty when not asked for, "-" for standard output.
  std::string csv, json, jsonl, tap, junit, html, plot;
  std::string device;  // empty: a temporary device per scenario
  std::optional<std::uint64_t> seed;
  Millis sampleEvery = 0;  // 0: every sample
  bool quiet = false, noProgress = false;
  // -j N: the scenarios run in N worker processes at once (0: not asked for,
  // each runs in this process in turn).  --jobs 0 is resolved to the cores.
  unsigned jobs = 0;
  Shard shard;

  // The outputs asked for, by option, in the order above.
  std::vector<cli::Output> Outputs() const;
  // The outputs that go to standard output ("--csv", ...).
  std::vector<std::string> ToStdout() const;
};

// "<program>: <message>" and the pointer to --help; returns 2.
int Usage(const std::string& message);

// Parses and checks the command line.  An exit status when the program
// stops here (help, version, a bad argument), nothing to go on.
std::optional<int> ParseProgramOptions(int argc, char** argv, ProgramOptions* options);

// A scenario the run reads, as named on the command line (a folder's files
// under the folder; "<stdin>" and the built-in day are no files).
struct ReadScenario {
  std::string name;
  const Scenario* scenario = nullptr;
};

// Everything the run reads from files: each scenario file, the trace files
// its lines name, and the device folder of --device.
std::vector<cli::Input> RunInputs(const ProgramOptions& options,
                                  const std::vector<ReadScenario>& scenarios);

// The outputs on their own (names, folders, one standard output, no two on
// one file, none named like a scenario), or against the run's inputs too;
// false with the message for the first problem.
bool CheckOutputs(const ProgramOptions& options, const std::vector<cli::Input>& inputs,
                  std::string* error);

// --device names a folder the run can use: missing (it is made), empty, or
// a device that opens (its registry, ROM and page read).  False with a
// message otherwise; nothing in the folder changes.
bool CheckDeviceFolder(const std::string& folder, std::string* error);

}  // namespace sim
