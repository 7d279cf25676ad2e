// voltmon-sim: runs scenarios of device life against the simulated device in
// virtual time and shows what the battery API sees.
//
// Everything that can be wrong with the command line or the scenarios is
// found before anything runs (exit 2, nothing written, no device made).
// Then each scenario runs on a fresh device, through the outputs of the
// invocation (program/invocation.h): in this process one after another,
// or with -j in worker processes side by side (program/pool.h), which the
// outputs cannot tell apart.  The exit status is 1 when any of them had a
// failed expectation or an error it did not expect, else 0.
#include "options.h"
#include "program/invocation.h"
#include "program/pool.h"
#include "program/sources.h"
#include "program/worker.h"
#include "sim/runner.h"

#include "cli/cli.h"

#include <string>
#include <vector>

namespace {

using namespace sim;

int Main(int argc, char** argv) {
  if (program::IsWorker(argc, argv)) return program::WorkerMain();
  ProgramOptions args;
  if (auto rc = ParseProgramOptions(argc, argv, &args)) return *rc;

  std::string error;
  std::vector<program::Source> sources;
  if (!program::Collect(args.inputs, &sources, &error)) return Usage(error);
  const bool many = sources.size() > 1;
  if (many && !args.plot.empty()) return Usage("--plot draws one scenario; give only one");
  if (many && !args.device.empty())
    return Usage(
        "--device keeps the device of one scenario; give only one (each of several "
        "scenarios runs on a fresh temporary device)");
  // Workers parse the text again, in their own process.
  if (auto rc = program::ParseAll(&sources, args.jobs > 0)) return *rc;

  program::Invocation invocation(args, sources, program::Select(sources, args.shard));
  if (auto rc = invocation.Open()) return *rc;
  if (args.jobs > 0) return program::RunInWorkers(args, sources, invocation);
  RunOptions options;
  options.deviceFolder = args.device;
  options.seed = args.seed;
  for (std::size_t p = 0; p < invocation.runs().size(); ++p) {
    invocation.RunOne(
        p, [&](std::size_t i, const std::vector<Sink*>& sinks, Summary* summary, std::string* why) {
          return RunScenario(*sources[i].scenario, sinks, options, summary, why);
        });
  }
  return invocation.Close();
}

}  // namespace

int main(int argc, char** argv) { return cli::RunMain(kProgram, Main, argc, argv); }
