#include "options.h"

#include "sim/timeline.h"

#include <cli/cli.h>
#include <device/device.h>

#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

namespace sim {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDescription =
    "Runs scenarios against the simulated device in virtual time and prints the\n"
    "timeline of what the battery API sees.  Without a scenario it runs the\n"
    "built-in day in the life of the device; '-' reads a scenario from standard\n"
    "input; a folder runs its *.scn files in name order.  Each scenario runs on a\n"
    "fresh device.  The language is described in scenarios/README.md.";

constexpr const char* kFooter =
    "Every FILE may be '-' for standard output (one output at most).  Options\n"
    "with [=FILE] write to standard output without a value or with '-', and take\n"
    "a file only as --csv=FILE, so a scenario after them is never taken for the\n"
    "file.  No output may name a file the run reads (a scenario, a trace, the\n"
    "device folder), and each option is given once.\n"
    "Exit status: 0 every expectation held and nothing went wrong; 1 an\n"
    "expectation failed or an error the scenario did not expect happened;\n"
    "2 bad arguments or a bad scenario (nothing was run or written).";

// "500ms", "2s", "1m", "1h30m", "1d": the time literals of the language.
std::optional<Millis> ParseDuration(const std::string& text) {
  Millis total = 0;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), n);
    if (ec != std::errc() || p == text.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(p - text.data());
    std::size_t unitEnd = i;
    while (unitEnd < text.size() && std::isalpha(static_cast<unsigned char>(text[unitEnd])))
      ++unitEnd;
    const std::string unit = text.substr(i, unitEnd - i);
    i = unitEnd;
    const Millis scale = unit == "ms"  ? 1
                         : unit == "s" ? kSecond
                         : unit == "m" ? kMinute
                         : unit == "h" ? kHour
                         : unit == "d" ? kDay
                                       : 0;
    if (scale == 0 || n > kMaxScenarioSpan / scale) return std::nullopt;
    total += n * scale;
    if (total > kMaxScenarioSpan) return std::nullopt;
  }
  return total;
}

// The most worker processes -j starts: each is a process with a device of
// its own, and the program keeps two descriptors open for each.
constexpr unsigned long long kMaxJobs = 256;

// The cores this process may run on (its affinity, which a container or
// taskset narrows), or those the system has.
unsigned Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  if (const unsigned n = std::thread::hardware_concurrency()) return n;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// "K/N", both whole numbers, 1 <= K <= N; nothing, with the message, else.
std::optional<Shard> ParseShard(const std::string& text, std::string* error) {
  const std::size_t slash = text.find('/');
  std::optional<unsigned long long> k, n;
  if (slash != std::string::npos) {
    std::string ignored;
    const auto whole = [&](const std::string& part) {
      return cli::ParseCount("", part, 0, std::numeric_limits<unsigned long long>::max(),
                             &ignored);
    };
    k = whole(text.substr(0, slash));
    n = whole(text.substr(slash + 1));
  }
  if (!k || !n) {
    *error = "--shard needs K/N, shard K of N such as 1/4, not '" + text + "'";
  } else if (*n == 0) {
    *error = "--shard " + text + ": N, the number of shards, is at least 1";
  } else if (*k == 0 || *k > *n) {
    *error = "--shard " + text + ": K counts the shards from 1 to N (" + std::to_string(*n) + ")";
  } else {
    return Shard{*k, *n};
  }
  return std::nullopt;
}

// A trace file as the scenario's parser reads it: relative to the folder of
// the scenario that names it (the working folder for standard input).
fs::path TracePath(const std::string& scenario, const std::string& trace) {
  fs::path p(trace);
  if (p.is_relative() && !scenario.empty() && scenario.front() != '<')
    p = fs::path(scenario).parent_path() / p;
  return p;
}

}  // namespace

std::vector<cli::Output> ProgramOptions::Outputs() const {
  std::vector<cli::Output> outputs;
  for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--csv", &csv},
                                     {"--json", &json},
                                     {"--jsonl", &jsonl},
                                     {"--tap", &tap},
                                     {"--junit", &junit},
                                     {"--html", &html},
                                     {"--plot", &plot}}) {
    if (!path->empty()) outputs.push_back({option, *path});
  }
  return outputs;
}

std::vector<std::string> ProgramOptions::ToStdout() const {
  std::vector<std::string> names;
  for (const cli::Output& o : Outputs())
    if (o.path == "-") names.push_back(o.option);
  return names;
}

int Usage(const std::string& message) { return cli::UsageError(kProgram, message); }

std::optional<int> ParseProgramOptions(int argc, char** argv, ProgramOptions* a) {
  CLI::App app(kDescription, kProgram);
  cli::Setup(app);
  app.footer(kFooter);
  cli::SetVersion(app, kProgram, device::BuiltVoltmon());
  std::string seed, sampleEvery, jobs, shard;
  app.add_option("scenario", a->inputs, "scenario files, folders of them, or - (standard input)")
      ->type_name("SCENARIO");
  cli::AddOptionalFile(app, "--csv", &a->csv, "every sample and event as CSV");
  cli::AddOptionalFile(app, "--json", &a->json, "every sample and event as one JSON document");
  cli::AddOptionalFile(app, "--jsonl", &a->jsonl,
                       "JSON Lines as the run goes: one record per sample, event,\n"
                       "expectation and summary");
  cli::AddOptionalFile(app, "--tap", &a->tap, "the expectations as TAP (version 13)");
  app.add_option("--junit", a->junit, "the expectations as JUnit XML, for CI")->type_name("FILE");
  app.add_option("--html", a->html,
                 "one page to open in a browser: per scenario the summary, the\n"
                 "chart, the expectations linked to their failures, the event log")
      ->type_name("FILE");
  app.add_option("--plot", a->plot,
                 "draw the run as a chart in the format FILE's name gives: .svg,\n"
                 ".png or .pdf; '-' writes SVG to standard output")
      ->type_name("FILE");
  app.add_option("--device", a->device,
                 "use (or create) the device folder DIR and keep it (one scenario\n"
                 "only); default: a temporary device, removed afterwards")
      ->type_name("DIR");
  app.add_option("--seed", seed,
                 "seed of every random source of the run (printed in the\n"
                 "summary); default: a fixed one, so runs repeat")
      ->type_name("N");
  app.add_option("--sample-every", sampleEvery,
                 "write only the first sample of each D of virtual time (and\n"
                 "every failed call) to CSV, JSON and JSON Lines, e.g. 1m")
      ->type_name("D");
  app.add_option("-j,--jobs", jobs,
                 "run the scenarios in N worker processes side by side (0: one\n"
                 "per core); the outputs are those of a run one after another")
      ->type_name("N");
  app.add_option("--shard", shard,
                 "run shard K of N of the scenarios given (their names sorted,\n"
                 "every N-th from the K-th), so that N jobs run each once")
      ->type_name("K/N");
  app.add_flag("--quiet,-q", a->quiet,
               "no table, summary or progress; only errors and the "
               "outputs asked for");
  app.add_flag("--no-progress", a->noProgress,
               "no progress bar (it is drawn only while standard error is a terminal)");
  if (int status = cli::Parse(app, argc, argv); status >= 0) return status;

  std::string error;
  if (!seed.empty()) {
    auto n = cli::ParseCount("--seed", seed, 0, std::numeric_limits<std::uint64_t>::max(), &error);
    if (!n) return Usage(error);
    a->seed = *n;
  }
  if (!sampleEvery.empty()) {
    auto d = ParseDuration(sampleEvery);
    if (!d || *d == 0)
      return Usage(
          "--sample-every needs a duration above zero such as 500ms, 10s, 1m or 1h30m, "
          "not '" +
          sampleEvery + "'");
    a->sampleEvery = *d;
  }
  if (!jobs.empty()) {
    auto n = cli::ParseCount("--jobs", jobs, 0, kMaxJobs, &error);
    if (!n) return Usage(error + " (0: one per core)");
    a->jobs = *n == 0 ? Cores() : static_cast<unsigned>(*n);
  }
  if (!shard.empty()) {
    auto s = ParseShard(shard, &error);
    if (!s) return Usage(error);
    a->shard = *s;
  }
  for (std::size_t i = 0; i < a->inputs.size(); ++i)
    if (a->inputs[i].empty())
      return Usage("SCENARIO " + std::to_string(i + 1) + " is an empty name");
  // The chart's format comes from its name; standard output gets SVG.
  if (!a->plot.empty() && a->plot != "-" && !PlotFormatSupported(a->plot, &error))
    return Usage(error);
  if (!CheckOutputs(*a, {}, &error)) return Usage(error);
  return std::nullopt;
}

std::vector<cli::Input> RunInputs(const ProgramOptions& options,
                                  const std::vector<ReadScenario>& scenarios) {
  std::vector<cli::Input> inputs;
  for (const ReadScenario& s : scenarios) {
    const bool file = s.name.empty() || s.name.front() != '<';
    // The built-in day is no file, whatever it is called.
    if (file && options.inputs.size() > 0) inputs.push_back({s.name, "the scenario " + s.name});
    if (s.scenario == nullptr) continue;
    for (const Trace& t : s.scenario->traces)
      inputs.push_back({TracePath(s.name, t.file), "the trace " + t.file + " of " + s.name});
  }
  // A scenario on standard input may be a file too ("- < s.txt").
  for (const ReadScenario& s : scenarios) {
    std::error_code ec;
    if (s.name == "<stdin>" && fs::is_regular_file("/dev/stdin", ec))
      inputs.push_back({"/dev/stdin", "the scenario on standard input"});
  }
  if (!options.device.empty())
    inputs.push_back({options.device, "the device folder " + options.device, true});
  return inputs;
}

bool CheckOutputs(const ProgramOptions& options, const std::vector<cli::Input>& inputs,
                  std::string* error) {
  // "--junit my.scn" took the scenario for the report's file: a report
  // named like a scenario is always that slip.
  for (const cli::Output& o : options.Outputs()) {
    if (o.path != "-" && fs::path(o.path).extension() == ".scn") {
      *error = o.option + " " + o.path +
               ": a scenario's name; give the output a file of its own (" + o.option +
               "=FILE) and the scenario after it";
      return false;
    }
  }
  return cli::CheckOutputs(options.Outputs(), inputs, error);
}

bool CheckDeviceFolder(const std::string& folder, std::string* error) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  if (!fs::is_directory(folder, ec)) {
    *error = "--device " + folder + ": not a folder";
    return false;
  }
  if (fs::is_empty(folder, ec)) return true;
  if (!device::IsDevice(folder)) {
    *error = "--device " + folder +
             ": not a device folder (it needs registry.reg, rom.bin and fs/) and not empty";
    return false;
  }
  // A device whose registry, ROM or page cannot be read is bad input, found
  // now rather than as the run's first error.  Opened and let go unbooted,
  // it writes nothing.
  device::Options o;
  o.createIfMissing = false;
  std::string why;
  if (!device::Device::Open(folder, o, &why)) {
    *error = "--device " + folder + ": " + why;
    return false;
  }
  return true;
}

}  // namespace sim
