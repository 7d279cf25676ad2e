// voltmon-sim: runs scenarios of device life against the simulated device in
// virtual time and shows what the battery API sees.
//
// Everything that can be wrong with the command line or the scenarios is
// found before anything runs (exit 2, nothing written, no device made).
// Then each scenario runs on a fresh device; the exit status is 1 when any of
// them had a failed expectation or an error it did not expect, else 0.
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include "cli/cli.h"
#include "device/device.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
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

constexpr const char* kProgram = "voltmon-sim";

constexpr const char* kDescription =
    "Runs scenarios against the simulated device in virtual time and prints the\n"
    "timeline of what the battery API sees.  Without a scenario it runs the\n"
    "built-in day in the life of the device; '-' reads a scenario from standard\n"
    "input; a folder runs its *.scn files in name order.  Each scenario runs on a\n"
    "fresh device.  The language is described in scenarios/README.md.";

constexpr const char* kFooter =
    "Every FILE may be '-' for standard output (one output at most).  Options\n"
    "with [=FILE] write to standard output without a value and take a file only\n"
    "as --csv=FILE, so a scenario after them is never taken for the file.\n"
    "Exit status: 0 every expectation held and nothing went wrong; 1 an\n"
    "expectation failed or an error the scenario did not expect happened;\n"
    "2 bad arguments or a bad scenario (nothing was run).";

struct Args {
  std::vector<std::string> inputs;
  std::string csv, json, jsonl, tap;  // "-": standard output
  std::string junit, plot, device, seed, sampleEvery;
  bool quiet = false, noProgress = false;
};

// ---- arguments ------------------------------------------------------------------

// CLI11 shows a flag's value when given bare as "--csv{-}"; the help shows
// "--csv [=FILE]" instead, which is how it is used.
class Formatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, positional);
    for (std::size_t open; (open = name.find('{')) != std::string::npos;) {
      const std::size_t close = name.find('}', open);
      name.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
    }
    return name;
  }
};

// As the other host programs answer a bad argument.
int Usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n(%s --help shows the options)\n", kProgram, message.c_str(),
               kProgram);
  return cli::kExitUsage;
}

// Parses the command line; returns an exit status when the program should
// stop here (help, version, an error), nothing to go on.
std::optional<int> ParseArgs(int argc, char** argv, Args* a) {
  CLI::App app(kDescription, kProgram);
  app.formatter(std::make_shared<Formatter>());
  app.footer(kFooter);
  app.set_version_flag("--version",
                       [] { return cli::VersionText(kProgram, device::BuiltVoltmon()); });
  app.add_option("scenario", a->inputs, "scenario files, folders of them, or - (standard input)")
      ->type_name("SCENARIO");
  app.add_flag("--csv{-}", a->csv, "every sample and event as CSV")->type_name("[=FILE]");
  app.add_flag("--json{-}", a->json, "every sample and event as one JSON document")
      ->type_name("[=FILE]");
  app.add_flag("--jsonl{-}", a->jsonl,
               "JSON Lines as the run goes: one record per sample, event,\n"
               "expectation and summary")
      ->type_name("[=FILE]");
  app.add_flag("--tap{-}", a->tap, "the expectations as TAP (version 13)")->type_name("[=FILE]");
  app.add_option("--junit", a->junit, "the expectations as JUnit XML, for CI")->type_name("FILE");
  app.add_option("--plot", a->plot, "draw the run as a chart; .svg, .png or .pdf")
      ->type_name("FILE");
  app.add_option("--device", a->device,
                 "use (or create) the device folder DIR and keep it (one scenario\n"
                 "only); default: a temporary device, removed afterwards")
      ->type_name("DIR");
  app.add_option("--seed", a->seed,
                 "seed of every random source of the run (printed in the\n"
                 "summary); default: a fixed one, so runs repeat")
      ->type_name("N");
  app.add_option("--sample-every", a->sampleEvery,
                 "write only the first sample of each D of virtual time (and\n"
                 "every failed call) to CSV, JSON and JSON Lines, e.g. 1m")
      ->type_name("D");
  app.add_flag("--quiet,-q", a->quiet,
               "no table, summary or progress; only errors and the "
               "outputs asked for");
  app.add_flag("--no-progress", a->noProgress,
               "no progress bar (it is drawn only while standard error is a terminal)");
  // "--csv=" would otherwise read as a bare --csv, standard output.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    for (const char* name : {"--csv=", "--json=", "--jsonl=", "--tap="}) {
      if (std::strcmp(argv[i], name) == 0)
        return Usage(std::string(name) + " needs a file name (or - for standard output)");
    }
  }
  if (int status = cli::Parse(app, argc, argv); status >= 0) return status;
  // A value given as "--x=" arrives empty.
  if (app.get_option("--device")->count() && a->device.empty())
    return Usage("--device needs a non-empty value");
  for (const char* name : {"--junit", "--plot", "--seed", "--sample-every"}) {
    if (app.get_option(name)->count() && app.get_option(name)->as<std::string>().empty())
      return Usage(std::string(name) + " needs a non-empty value");
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseSeed(const std::string& text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// "500ms", "2s", "1m", "1h30m", "1d": the time literals of the language.
std::optional<sim::Millis> ParseDuration(const std::string& text) {
  sim::Millis total = 0;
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
    sim::Millis scale = unit == "ms"  ? 1
                        : unit == "s" ? sim::kSecond
                        : unit == "m" ? sim::kMinute
                        : unit == "h" ? sim::kHour
                        : unit == "d" ? sim::kDay
                                      : 0;
    if (scale == 0 || n > sim::kMaxScenarioSpan / scale) return std::nullopt;
    total += n * scale;
    if (total > sim::kMaxScenarioSpan) return std::nullopt;
  }
  return total;
}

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

// ---- outputs -------------------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f && f != stdout) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct OutputFile {
  std::string option;  // "--csv"
  std::string path;    // "-": standard output
  File file;
};

// Failed expectations and unexpected errors on standard error as they
// happen, as a compiler reports: where, what was expected, what was found.
// The bar on the terminal is cleared first.
class FailureReport final : public sim::Sink {
 public:
  FailureReport(std::string file, sim::Progress* progress)
      : file_(std::move(file)), progress_(progress) {}
  void OnSample(const sim::Sample&) override {}
  void OnEvent(const sim::Event& e) override {
    if (e.kind != sim::EventKind::Error || e.expected) return;
    Clear();
    std::fprintf(stderr, "%s: unexpected error at %s: %s\n", file_.c_str(),
                 sim::FormatClock(e.at).c_str(), e.text.c_str());
  }
  void OnExpectation(const sim::Expectation& x) override {
    if (x.passed) return;
    Clear();
    std::fprintf(stderr, "%s:%d: expectation failed at %s: %s\n  expected %s\n  found    %s\n",
                 file_.c_str(), x.line, sim::FormatClock(x.at).c_str(), x.text.c_str(),
                 x.expected.c_str(), x.actual.c_str());
  }
  // The counts are the summary's or the run line's, and --quiet asks for
  // the failures alone.
  void Finish(const sim::Summary&) override {}

 private:
  void Clear() {
    if (progress_) progress_->Clear();
  }
  std::string file_;
  sim::Progress* progress_;
};

bool SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

int Main(int argc, char** argv) {
  Args args;
  if (auto rc = ParseArgs(argc, argv, &args)) return *rc;

  std::optional<std::uint64_t> seed;
  if (!args.seed.empty() && !(seed = ParseSeed(args.seed)))
    return Usage("--seed needs a whole number from 0 to 18446744073709551615, not '" + args.seed +
                 "'");
  sim::Millis sampleEvery = 0;
  if (!args.sampleEvery.empty()) {
    auto d = ParseDuration(args.sampleEvery);
    if (!d || *d == 0)
      return Usage(
          "--sample-every needs a duration above zero such as 500ms, 10s, 1m or 1h30m, "
          "not '" +
          args.sampleEvery + "'");
    sampleEvery = *d;
  }

  // The outputs, checked before any scenario is read.
  std::vector<OutputFile> files;
  for (auto [option, path] : {std::pair<const char*, std::string*>{"--csv", &args.csv},
                              {"--json", &args.json},
                              {"--jsonl", &args.jsonl},
                              {"--tap", &args.tap},
                              {"--junit", &args.junit},
                              {"--plot", &args.plot}}) {
    if (!path->empty()) files.push_back({option, *path, nullptr});
  }
  std::string error;
  std::vector<std::string> toStdout;
  for (const OutputFile& f : files)
    if (f.path == "-") toStdout.push_back(f.option);
  if (toStdout.size() > 1)
    return Usage(toStdout[0] + " and " + toStdout[1] +
                 " cannot both go to standard output; give one of them a file (" + toStdout[1] +
                 "=FILE)");
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i + 1; j < files.size(); ++j)
      if (files[i].path != "-" && SamePath(files[i].path, files[j].path))
        return Usage(files[i].option + " and " + files[j].option + " both write " + files[i].path);
  // The chart's format comes from its name; standard output gets SVG.
  const bool plotToStdout = args.plot == "-";
  if (!args.plot.empty() && !plotToStdout && !sim::PlotFormatSupported(args.plot, &error))
    return Usage(error);

  std::vector<Source> sources;
  if (!Collect(args.inputs, &sources, &error)) return Usage(error);
  for (const Source& s : sources)
    for (const OutputFile& f : files)
      if (f.path != "-" && s.name != "<stdin>" && SamePath(f.path, s.name))
        return Usage(f.option + " would overwrite the scenario " + s.name);
  const bool many = sources.size() > 1;
  if (many && !args.plot.empty()) return Usage("--plot draws one scenario; give only one");
  if (many && !args.device.empty())
    return Usage(
        "--device keeps the device of one scenario; give only one (each of several "
        "scenarios runs on a fresh temporary device)");

  int bad = 0;
  const sim::Vocabulary vocabulary = sim::DeviceVocabulary();
  for (Source& s : sources) {
    sim::ParseError perr;
    s.scenario = sim::Parse(s.text, s.name, &perr, vocabulary);
    if (!s.scenario) {
      std::fprintf(stderr, "%s\n", perr.ToString().c_str());
      ++bad;
    }
    s.text.clear();
    s.text.shrink_to_fit();
  }
  if (bad) {
    if (!many)
      std::fprintf(stderr, "%s: the scenario has an error; nothing was run\n", kProgram);
    else
      std::fprintf(stderr, "%s: %d of %zu scenarios have errors; nothing was run\n", kProgram, bad,
                   sources.size());
    return 2;
  }

  // Open every file before the first run, so a bad path costs nothing.
  std::string plotTemp;
  for (OutputFile& f : files) {
    if (f.path == "-") {
      f.file.reset(stdout);
      continue;
    }
    // The chart is written by its own output at the end; this only proves
    // now that it can be.
    f.file.reset(std::fopen(f.path.c_str(), f.option == "--plot" ? "a" : "w"));
    if (!f.file) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, f.path.c_str(),
                   std::strerror(errno));
      return 2;
    }
    if (f.option == "--plot") f.file.reset();
  }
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
  auto fileOf = [&](const char* option) -> std::FILE* {
    for (OutputFile& f : files)
      if (f.option == option) return f.file.get();
    return nullptr;
  };
  const bool stdoutTaken = !toStdout.empty();
  std::FILE* human = stdoutTaken ? stderr : stdout;

  // Outputs that cover the whole invocation.
  std::vector<std::unique_ptr<sim::Sink>> owned;
  std::vector<sim::Sink*> invocation;
  auto add = [&](std::unique_ptr<sim::Sink> sink, bool thinned) {
    sim::Sink* s = sink.get();
    owned.push_back(std::move(sink));
    if (thinned && sampleEvery) {
      owned.push_back(sim::MakeThinningSink(s, sampleEvery));
      s = owned.back().get();
    }
    invocation.push_back(s);
  };
  if (std::FILE* f = fileOf("--csv")) add(sim::MakeCsvSink(f), true);
  if (std::FILE* f = fileOf("--json")) add(sim::MakeJsonSink(f, VOLTMON_VERSION), true);
  if (std::FILE* f = fileOf("--jsonl")) add(sim::MakeJsonlSink(f, VOLTMON_VERSION), true);
  if (std::FILE* f = fileOf("--tap")) add(sim::MakeTapSink(f), false);
  if (std::FILE* f = fileOf("--junit")) add(sim::MakeJunitSink(f), false);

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
  options.seed = seed;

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
    perRun.push_back(std::make_unique<FailureReport>(src.name, progress.get()));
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
      if (!table) std::fprintf(say(), "%s: %s: %s\n", kProgram, src.name.c_str(), error.c_str());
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
      std::fprintf(say(), "%s: %s\n", kProgram, plotError.c_str());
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
  for (OutputFile& f : files) {
    if (!f.file || f.option == "--plot") continue;
    std::FILE* fp = f.file.release();
    const bool failed = std::ferror(fp) != 0;
    if (fp != stdout ? std::fclose(fp) != 0 || failed : failed) {
      std::fprintf(stderr, "%s: writing %s failed\n", kProgram,
                   f.path == "-" ? "standard output" : f.path.c_str());
      rc = 1;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) rc = 1;
  return std::max(status, rc);
}

}  // namespace

int main(int argc, char** argv) { return cli::RunMain(kProgram, Main, argc, argv); }
