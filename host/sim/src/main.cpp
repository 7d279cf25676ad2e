// voltmon-sim: runs scenarios of device life against the simulated device in
// virtual time and shows what the battery API sees.
//
// Everything that can be wrong with the command line or the scenarios is
// found before anything runs (exit 2, nothing written, no device made).
// Then each scenario runs on a fresh device; the exit status is 1 when any of
// them had a failed expectation or an error it did not expect, else 0.
#include "options.h"
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include "cli/cli.h"
#include "cli/outputs.h"
#include "device/device.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifndef VOLTMON_VERSION
#define VOLTMON_VERSION "0"
#endif

namespace {

namespace fs = std::filesystem;

using sim::kProgram;
using sim::Usage;

// ---- scenarios -------------------------------------------------------------------

struct Source {
  std::string name;  // as the user gave it (a folder's files under the folder)
  std::string text;
  std::optional<sim::Scenario> scenario;
};

bool ReadFile(const std::string& file, std::string* text, std::string* error) {
  if (!sim::ReadTextFile(file, text, error)) {
    if (error->rfind("cannot read ", 0) == 0) error->insert(12, "the scenario ");
    return false;
  }
  return true;
}

// The scenarios the inputs name, in order; a folder gives its *.scn files
// sorted by name.  False with a message on the first one that cannot be read.
bool Collect(const std::vector<std::string>& inputs, std::vector<Source>* out, std::string* error) {
  if (inputs.empty()) {
    out->push_back({sim::kDefaultScenarioName, sim::kDefaultScenario, std::nullopt});
    return true;
  }
  bool sawStdin = false;
  for (const std::string& input : inputs) {
    if (input == "-") {
      if (sawStdin) return *error = "standard input (-) can be read only once", false;
      sawStdin = true;
      std::string text(std::istreambuf_iterator<char>(std::cin), {});
      out->push_back({"<stdin>", std::move(text), std::nullopt});
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(input, ec)) {
      Source s{input, {}, std::nullopt};
      if (!ReadFile(input, &s.text, error)) return false;
      out->push_back(std::move(s));
      continue;
    }
    std::vector<fs::path> files;
    for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->path().extension() == ".scn" && it->is_regular_file(typeError))
        files.push_back(it->path());
    }
    if (ec) return *error = "cannot list the folder " + input + ": " + ec.message(), false;
    if (files.empty()) return *error = "the folder " + input + " has no *.scn files", false;
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      Source s{f.string(), {}, std::nullopt};
      if (!ReadFile(s.name, &s.text, error)) return false;
      out->push_back(std::move(s));
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  sim::ProgramOptions args;
  if (auto rc = sim::ParseProgramOptions(argc, argv, &args)) return *rc;
  const std::vector<std::string> toStdout = args.ToStdout();
  const bool plotToStdout = args.plot == "-";

  std::string error;
  std::vector<Source> sources;
  if (!Collect(args.inputs, &sources, &error)) return Usage(error);
  const bool many = sources.size() > 1;
  if (many && !args.plot.empty()) return Usage("--plot draws one scenario; give only one");
  if (many && !args.device.empty())
    return Usage(
        "--device keeps the device of one scenario; give only one (each of several "
        "scenarios runs on a fresh temporary device)");

  int bad = 0;
  std::size_t errors = 0;  // every error found, over all the scenarios
  const sim::Vocabulary vocabulary = sim::DeviceVocabulary();
  for (Source& s : sources) {
    sim::ParseError perr;
    s.scenario = sim::Parse(s.text, s.name, &perr, vocabulary);
    if (!s.scenario) {
      // One line per error, each escaped: a file name or a quoted word may
      // hold control characters.
      const std::string text = perr.ToString();
      for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::fprintf(stderr, "%s\n", sim::Printable(text.substr(at, end - at)).c_str());
        at = end + 1;
      }
      errors += perr.Count();
      ++bad;
    }
    s.text.clear();
    s.text.shrink_to_fit();
  }
  if (bad) {
    if (!many)
      std::fprintf(stderr, "%s: the scenario has %s; nothing was run\n", kProgram,
                   errors == 1 ? "an error" : (std::to_string(errors) + " errors").c_str());
    else
      std::fprintf(stderr, "%s: %d of %zu scenarios have errors; nothing was run\n", kProgram, bad,
                   sources.size());
    return 2;
  }

  // No output may write over what the run reads, and every one is checked
  // before the first is opened; then they are opened all or none.
  std::vector<sim::ReadScenario> read;
  read.reserve(sources.size());
  for (const Source& s : sources) read.push_back({s.name, &*s.scenario});
  if (!sim::CheckOutputs(args, sim::RunInputs(args, read), &error)) return Usage(error);
  if (!args.device.empty() && !sim::CheckDeviceFolder(args.device, &error)) return Usage(error);
  std::vector<cli::Output> streams;
  for (const cli::Output& o : args.Outputs())
    if (o.option != "--plot") streams.push_back(o);  // the chart is drawn by its own output
  cli::OpenedOutputs files;
  if (!files.Open(streams, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, sim::Printable(error).c_str());
    return 2;
  }
  std::string plotTemp;
  if (plotToStdout) {
    char name[] = "/tmp/voltmon-sim-plot-XXXXXX.svg";
    int fd = mkstemps(name, 4);
    if (fd < 0) {
      std::fprintf(stderr, "%s: cannot make a temporary file: %s\n", kProgram,
                   std::strerror(errno));
      return 2;
    }
    close(fd);
    plotTemp = name;
  }
  auto fileOf = [&](const char* option) { return files.Get(option); };
  const bool stdoutTaken = !toStdout.empty();
  std::FILE* human = stdoutTaken ? stderr : stdout;

  // Outputs that cover the whole invocation.
  std::vector<std::unique_ptr<sim::Sink>> owned;
  std::vector<sim::Sink*> invocation;
  auto add = [&](std::unique_ptr<sim::Sink> sink, bool thinned) {
    sim::Sink* s = sink.get();
    owned.push_back(std::move(sink));
    if (thinned && args.sampleEvery) {
      owned.push_back(sim::MakeThinningSink(s, args.sampleEvery));
      s = owned.back().get();
    }
    invocation.push_back(s);
  };
  if (std::FILE* f = fileOf("--csv")) add(sim::MakeCsvSink(f), true);
  if (std::FILE* f = fileOf("--json")) add(sim::MakeJsonSink(f, VOLTMON_VERSION), true);
  if (std::FILE* f = fileOf("--jsonl")) add(sim::MakeJsonlSink(f, VOLTMON_VERSION), true);
  if (std::FILE* f = fileOf("--tap")) add(sim::MakeTapSink(f), false);
  if (std::FILE* f = fileOf("--junit")) add(sim::MakeJunitSink(f), false);
  if (std::FILE* f = fileOf("--html")) add(sim::MakeHtmlSink(f, VOLTMON_VERSION), false);

  std::unique_ptr<sim::Progress> progress;
  if (!args.quiet && !args.noProgress && isatty(STDERR_FILENO))
    progress = std::make_unique<sim::Progress>(stderr);
  // Rows to a terminal clear the bar first; rows to a file or a pipe leave it.
  sim::Progress* rowsClear = progress && isatty(STDOUT_FILENO) ? progress.get() : nullptr;
  auto say = [&]() {
    if (progress) progress->Clear();
    return human;
  };

  sim::RunOptions options;
  options.deviceFolder = args.device;
  options.seed = args.seed;

  int status = 0;
  std::size_t passedRuns = 0;
  sim::Summary total;
  int rc = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& src = sources[i];
    std::vector<std::unique_ptr<sim::Sink>> perRun;
    std::string plotError;
    const bool table = !args.quiet && !stdoutTaken && !many;
    if (table) perRun.push_back(sim::MakeTableSink(stdout, rowsClear));
    if (!args.plot.empty())
      perRun.push_back(sim::MakePlotSink(plotToStdout ? plotTemp : args.plot, &plotError));
    perRun.push_back(sim::MakeFailureSink(stderr, src.name, progress.get()));
    if (progress) perRun.push_back(sim::MakeProgressSink(progress.get()));

    std::vector<sim::Sink*> sinks = invocation;
    for (auto& s : perRun) sinks.push_back(s.get());
    sim::RunStart start{src.name, static_cast<int>(i), static_cast<int>(sources.size())};
    for (sim::Sink* s : sinks) s->OnRunStart(start);
    if (progress)
      progress->Start(
          many ? std::to_string(i + 1) + "/" + std::to_string(sources.size()) + " " + src.name
               : src.name,
          src.scenario->end);

    sim::Summary summary;
    if (!sim::RunScenario(*src.scenario, sinks, options, &summary, &error)) {
      // The device could not even be opened: the run is a failed one, and
      // every output says so in its own way.
      if (!table)
        std::fprintf(say(), "%s: %s: %s\n", kProgram, sim::Printable(src.name).c_str(),
                     sim::Printable(error).c_str());
      sim::Event e;
      e.kind = sim::EventKind::Error;
      e.text = error;
      e.fields.push_back({"reason", std::string("device-error")});
      summary = sim::Summary{};
      summary.scenario = src.name;
      summary.errors = summary.unexpectedErrors = 1;
      for (sim::Sink* s : sinks) s->OnEvent(e);
      for (sim::Sink* s : sinks) s->Finish(summary);
    }
    if (progress) progress->Done();
    const int runStatus = sim::ExitStatus(summary);
    status = std::max(status, runStatus);
    passedRuns += runStatus == 0 ? 1 : 0;
    total.virtualMs += summary.virtualMs;
    total.wallSeconds += summary.wallSeconds;
    total.errors += summary.errors;
    total.unexpectedErrors += summary.unexpectedErrors;
    total.expectationsPassed += summary.expectationsPassed;
    total.expectationsFailed += summary.expectationsFailed;
    total.seed = summary.seed;
    if (!args.quiet) {
      if (many) {
        sim::PrintRunLine(say(), summary);
      } else {
        sim::PrintSummary(say(), summary);
      }
    }
    if (!plotError.empty()) {
      std::fprintf(say(), "%s: %s\n", kProgram, sim::Printable(plotError).c_str());
      rc = 1;
    }
  }
  for (sim::Sink* s : invocation) s->Close();

  if (many && !args.quiet) {
    std::fprintf(say(),
                 "\n%zu scenarios: %zu passed, %zu failed (expectations %" PRIu64
                 " passed, %" PRIu64 " failed; errors %" PRIu64 ", %" PRIu64
                 " not expected; seed %" PRIu64 "; %s virtual in %.2f s)\n",
                 sources.size(), passedRuns, sources.size() - passedRuns, total.expectationsPassed,
                 total.expectationsFailed, total.errors, total.unexpectedErrors, total.seed,
                 sim::FormatDuration(total.virtualMs).c_str(), total.wallSeconds);
  }

  if (!plotTemp.empty()) {
    std::ifstream in(plotTemp, std::ios::binary);
    std::cout << in.rdbuf();
    std::cout.flush();
    if (!std::cout) rc = 1;
    std::error_code ec;
    fs::remove(plotTemp, ec);
  }
  std::vector<std::string> writeErrors;
  if (!files.Close(&writeErrors)) {
    for (const std::string& e : writeErrors)
      std::fprintf(stderr, "%s: %s\n", kProgram, sim::Printable(e).c_str());
    rc = 1;
  }
  return std::max(status, rc);
}

}  // namespace

int main(int argc, char** argv) { return cli::RunMain(kProgram, Main, argc, argv); }
