// voltmon-sim: runs a scenario of device life against the simulated device in
// virtual time and shows what the battery API sees.
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: voltmon-sim [options] [scenario-file]\n"
    "\n"
    "Runs a scenario against the simulated device in virtual time and prints the\n"
    "timeline of what the battery API sees.  Without a scenario file it runs the\n"
    "built-in day in the life of the device; '-' reads the scenario from standard\n"
    "input.  The language is described in scenarios/README.md.\n"
    "\n"
    "options:\n"
    "  --csv[=FILE]     every sample and event as CSV (to FILE, or instead of the table)\n"
    "  --json[=FILE]    every sample and event as one JSON document (likewise)\n"
    "  --plot FILE.svg  draw the run as an SVG chart\n"
    "  --device DIR     use (or create) the device folder DIR and keep it;\n"
    "                   default: a temporary device, removed afterwards\n"
    "  --quiet          no table, summary or progress; only errors and the files asked for\n"
    "  --no-progress    no progress bar (it is shown only when stderr is a terminal)\n"
    "  --help           this text\n";

struct Args {
  std::string scenario;  // empty: the default scenario
  bool csv = false, json = false;
  std::string csvFile, jsonFile, plotFile, deviceDir;
  bool quiet = false, noProgress = false, help = false;
};

bool ParseArgs(int argc, char** argv, Args* a, std::string* error) {
  auto value = [&](int& i, std::string_view name, std::string* out) {
    std::string arg = argv[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
      *out = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      *out = argv[++i];
    } else {
      *error = std::string(name) + " needs a value";
      return false;
    }
    if (out->empty()) {
      *error = std::string(name) + " needs a non-empty value";
      return false;
    }
    return true;
  };
  bool sawScenario = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto is = [&](std::string_view name) {
      return arg == name || (arg.rfind(std::string(name) + "=", 0) == 0);
    };
    if (arg == "--help" || arg == "-h") {
      a->help = true;
    } else if (arg == "--csv" || arg == "--json") {
      (arg == "--csv" ? a->csv : a->json) = true;
    } else if (is("--csv")) {
      a->csv = true;
      a->csvFile = arg.substr(6);
      if (a->csvFile.empty()) return *error = "--csv= needs a file name", false;
    } else if (is("--json")) {
      a->json = true;
      a->jsonFile = arg.substr(7);
      if (a->jsonFile.empty()) return *error = "--json= needs a file name", false;
    } else if (is("--plot")) {
      if (!value(i, "--plot", &a->plotFile)) return false;
    } else if (is("--device")) {
      if (!value(i, "--device", &a->deviceDir)) return false;
    } else if (arg == "--quiet" || arg == "-q") {
      a->quiet = true;
    } else if (arg == "--no-progress") {
      a->noProgress = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else {
      if (sawScenario) {
        *error = "more than one scenario file: " + a->scenario + " and " + arg;
        return false;
      }
      a->scenario = arg;
      sawScenario = true;
    }
  }
  if (a->csv && a->json && a->csvFile.empty() && a->jsonFile.empty()) {
    *error =
        "--csv and --json cannot both go to standard output; give one of them a file (--csv=FILE)";
    return false;
  }
  return true;
}

bool ReadScenario(const std::string& file, std::string* text, std::string* error) {
  if (file == "-") {
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  if (!sim::ReadTextFile(file, text, error)) {
    if (error->rfind("cannot read ", 0) == 0) error->insert(12, "the scenario ");
    return false;
  }
  return true;
}

// Failed expectations and unexpected errors on standard error, as a compiler
// reports: where, what was expected, what was found.
class FailureReport final : public sim::Sink {
 public:
  FailureReport(std::string file, bool quiet) : file_(std::move(file)), quiet_(quiet) {}
  void OnSample(const sim::Sample&) override {}
  void OnEvent(const sim::Event& e) override {
    if (e.kind == sim::EventKind::Error && !e.expected) {
      std::fprintf(stderr, "%s: unexpected error at %s: %s\n", file_.c_str(),
                   sim::FormatClock(e.at).c_str(), e.text.c_str());
    }
  }
  void OnExpectation(const sim::Expectation& x) override {
    if (x.passed) return;
    std::fprintf(stderr, "%s:%d: expectation failed at %s: %s\n  expected %s\n  found    %s\n",
                 file_.c_str(), x.line, sim::FormatClock(x.at).c_str(), x.text.c_str(),
                 x.expected.c_str(), x.actual.c_str());
  }
  void Finish(const sim::Summary& m) override {
    if (quiet_ || m.expectationsPassed + m.expectationsFailed + m.unexpectedErrors == 0) return;
    std::fprintf(stderr, "%s: expectations %llu passed, %llu failed; unexpected errors %llu\n",
                 file_.c_str(), static_cast<unsigned long long>(m.expectationsPassed),
                 static_cast<unsigned long long>(m.expectationsFailed),
                 static_cast<unsigned long long>(m.unexpectedErrors));
  }

 private:
  std::string file_;
  bool quiet_;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, &args, &error)) {
    std::fprintf(stderr, "voltmon-sim: %s\n(try voltmon-sim --help)\n", error.c_str());
    return 2;
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  std::string text = sim::kDefaultScenario;
  std::string name = sim::kDefaultScenarioName;
  if (!args.scenario.empty()) {
    name = args.scenario == "-" ? "<stdin>" : args.scenario;
    if (!ReadScenario(args.scenario, &text, &error)) {
      std::fprintf(stderr, "voltmon-sim: %s\n", error.c_str());
      return 2;
    }
  }
  sim::ParseError perr;
  auto scenario = sim::Parse(text, name, &perr);
  if (!scenario) {
    std::fprintf(stderr, "%s\nvoltmon-sim: the scenario has an error; nothing was run\n",
                 perr.ToString().c_str());
    return 2;
  }

  // Open every output before the run, so that a bad path costs nothing.
  std::vector<std::unique_ptr<sim::Sink>> owned;
  File csvFile, jsonFile;
  bool stdoutTaken = false;
  auto open = [&](const std::string& path, File* f) {
    f->reset(std::fopen(path.c_str(), "w"));
    if (!*f) error = "cannot write " + path + ": " + std::strerror(errno);
    return static_cast<bool>(*f);
  };
  if (args.csv) {
    if (args.csvFile.empty()) {
      owned.push_back(sim::MakeCsvSink(stdout));
      stdoutTaken = true;
    } else if (!open(args.csvFile, &csvFile)) {
      std::fprintf(stderr, "voltmon-sim: %s\n", error.c_str());
      return 2;
    } else {
      owned.push_back(sim::MakeCsvSink(csvFile.get()));
    }
  }
  if (args.json) {
    if (args.jsonFile.empty()) {
      owned.push_back(sim::MakeJsonSink(stdout));
      stdoutTaken = true;
    } else if (!open(args.jsonFile, &jsonFile)) {
      std::fprintf(stderr, "voltmon-sim: %s\n", error.c_str());
      return 2;
    } else {
      owned.push_back(sim::MakeJsonSink(jsonFile.get()));
    }
  }
  std::string plotError;
  if (!args.plotFile.empty()) {
    // Fail early on a folder that does not exist rather than after the run.
    File probe(std::fopen(args.plotFile.c_str(), "a"));
    if (!probe) {
      std::fprintf(stderr, "voltmon-sim: cannot write %s: %s\n", args.plotFile.c_str(),
                   std::strerror(errno));
      return 2;
    }
    owned.push_back(sim::MakePlotSink(args.plotFile, &plotError));
  }
  if (!args.quiet && !stdoutTaken) owned.push_back(sim::MakeTableSink(stdout));
  owned.push_back(std::make_unique<FailureReport>(name, args.quiet));

  std::vector<sim::Sink*> sinks;
  sinks.reserve(owned.size());
  for (auto& s : owned) sinks.push_back(s.get());

  sim::RunOptions options;
  options.deviceFolder = args.deviceDir;
  if (!args.quiet && !args.noProgress && isatty(STDERR_FILENO)) options.progress = stderr;

  sim::Summary summary;
  if (!sim::RunScenario(*scenario, sinks, options, &summary, &error)) {
    std::fprintf(stderr, "voltmon-sim: %s\n", error.c_str());
    return 1;
  }
  if (!args.quiet) sim::PrintSummary(stdoutTaken ? stderr : stdout, summary);
  int rc = sim::ExitStatus(summary);
  for (File* f : {&csvFile, &jsonFile}) {
    if (*f && (std::ferror(f->get()) || std::fclose(f->release()) != 0)) {
      std::fprintf(stderr, "voltmon-sim: writing an output file failed\n");
      rc = 1;
    }
  }
  if (!plotError.empty()) {
    std::fprintf(stderr, "voltmon-sim: %s\n", plotError.c_str());
    rc = 1;
  }
  if (std::fflush(stdout) != 0) rc = 1;
  return rc;
}
