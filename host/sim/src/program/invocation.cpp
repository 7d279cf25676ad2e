// The outputs of an invocation and the run of one scenario through them
// (see invocation.h).
#include "program/invocation.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <unistd.h>

#ifndef VOLTMON_VERSION
#define VOLTMON_VERSION "0"
#endif

namespace sim::program {

Invocation::Invocation(const ProgramOptions& args, const std::vector<Source>& sources,
                       std::vector<std::size_t> runs)
    : args_(args), sources_(sources), runs_(std::move(runs)) {
  total_.seed = args_.seed.value_or(1);  // an invocation that runs nothing uses it all the same
  // With a shard a run is part of a suite: a line each and the total,
  // however many it has.
  many_ = sources_.size() > 1 || args_.shard.n > 0;
  stdoutTaken_ = !args_.ToStdout().empty();
  table_ = !args_.quiet && !stdoutTaken_ && !many_;
}

Invocation::~Invocation() {
  if (!plotTemp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(plotTemp_, ec);
  }
}

std::optional<int> Invocation::Open() {
  // No output may write over what the run reads, and every one is checked
  // before the first is opened; then they are opened all or none.
  std::string error;
  std::vector<ReadScenario> read;
  read.reserve(sources_.size());
  for (const Source& s : sources_) read.push_back({s.name, &*s.scenario});
  if (!CheckOutputs(args_, RunInputs(args_, read), &error)) return Usage(error);
  if (!args_.device.empty() && !CheckDeviceFolder(args_.device, &error)) return Usage(error);
  std::vector<cli::Output> streams;
  for (const cli::Output& o : args_.Outputs())
    if (o.option != "--plot") streams.push_back(o);  // the chart is drawn by its own output
  if (!files_.Open(streams, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, Printable(error).c_str());
    return 2;
  }
  if (args_.plot == "-") {
    char name[] = "/tmp/voltmon-sim-plot-XXXXXX.svg";
    int fd = mkstemps(name, 4);
    if (fd < 0) {
      std::fprintf(stderr, "%s: cannot make a temporary file: %s\n", kProgram,
                   std::strerror(errno));
      return 2;
    }
    close(fd);
    plotTemp_ = name;
  }
  const std::string shard = args_.shard.n ? args_.shard.Name() : std::string();
  if (std::FILE* f = files_.Get("--csv")) Add(MakeCsvSink(f), true);
  if (std::FILE* f = files_.Get("--json")) Add(MakeJsonSink(f, VOLTMON_VERSION), true);
  if (std::FILE* f = files_.Get("--jsonl")) Add(MakeJsonlSink(f, VOLTMON_VERSION), true);
  if (std::FILE* f = files_.Get("--tap")) Add(MakeTapSink(f, shard), false);
  if (std::FILE* f = files_.Get("--junit")) Add(MakeJunitSink(f, shard), false);
  if (std::FILE* f = files_.Get("--html"))
    Add(MakeHtmlSink(f, VOLTMON_VERSION, total_.seed), false);

  if (!args_.quiet && !args_.noProgress && isatty(STDERR_FILENO))
    progress_ = std::make_unique<Progress>(stderr);
  // Rows to a terminal clear the bar first; rows to a file or a pipe leave it.
  rowsClear_ = progress_ && isatty(STDOUT_FILENO) ? progress_.get() : nullptr;
  return std::nullopt;
}

void Invocation::Add(std::unique_ptr<Sink> sink, bool thinned) {
  Sink* s = sink.get();
  owned_.push_back(std::move(sink));
  const bool thin = thinned && args_.sampleEvery;
  if (thin) {
    owned_.push_back(MakeThinningSink(s, args_.sampleEvery));
    s = owned_.back().get();
  }
  invocation_.push_back({s, thin});
}

wire::SampleNeed Invocation::SamplesNeeded() const {
  // The table and the chart read every sample.
  if (table_ || !args_.plot.empty()) return {};
  bool thinned = false;
  for (const Entry& e : invocation_) {
    if (!e.sink->TakesSamples()) continue;
    if (!e.thinned) return {};
    thinned = true;
  }
  if (thinned) return {wire::SampleNeed::Thinned, args_.sampleEvery};
  return {wire::SampleNeed::None, 0};
}

std::FILE* Invocation::Say() {
  if (progress_) progress_->Clear();
  return stdoutTaken_ ? stderr : stdout;
}

void Invocation::RunOne(std::size_t position, const Player& play) {
  const std::size_t index = runs_[position];
  const Source& src = sources_[index];
  std::vector<std::unique_ptr<Sink>> perRun;
  std::string plotError;
  if (table_) perRun.push_back(MakeTableSink(stdout, rowsClear_));
  if (!args_.plot.empty())
    perRun.push_back(MakePlotSink(args_.plot == "-" ? plotTemp_ : args_.plot, &plotError));
  perRun.push_back(MakeFailureSink(stderr, src.name, progress_.get()));
  const bool barPerRun = progress_ && !wholeBar_;
  if (barPerRun) perRun.push_back(MakeProgressSink(progress_.get()));

  std::vector<Sink*> sinks;
  for (const Entry& e : invocation_) sinks.push_back(e.sink);
  for (auto& s : perRun) sinks.push_back(s.get());
  const RunStart start{src.name, static_cast<int>(position), static_cast<int>(runs_.size())};
  for (Sink* s : sinks) s->OnRunStart(start);
  if (barPerRun)
    progress_->Start(
        many_ ? std::to_string(position + 1) + "/" + std::to_string(runs_.size()) + " " + src.name
              : src.name,
        src.scenario->end);

  Summary summary;
  std::string error;
  if (!play(index, sinks, &summary, &error)) {
    // The device could not even be opened: the run is a failed one, and
    // every output says so in its own way.
    if (!table_)
      std::fprintf(Say(), "%s: %s: %s\n", kProgram, Printable(src.name).c_str(),
                   Printable(error).c_str());
    Event e;
    e.kind = EventKind::Error;
    e.text = error;
    e.fields.push_back({"reason", std::string("device-error")});
    summary = Summary{};
    summary.scenario = src.name;
    summary.errors = summary.unexpectedErrors = 1;
    for (Sink* s : sinks) s->OnEvent(e);
    for (Sink* s : sinks) s->Finish(summary);
  }
  if (barPerRun) progress_->Done();
  Count(summary);
  if (!args_.quiet) {
    if (many_)
      PrintRunLine(Say(), summary);
    else
      PrintSummary(Say(), summary);
  }
  if (!plotError.empty()) {
    std::fprintf(Say(), "%s: %s\n", kProgram, Printable(plotError).c_str());
    rc_ = 1;
  }
}

void Invocation::Count(const Summary& summary) {
  const int runStatus = ExitStatus(summary);
  status_ = std::max(status_, runStatus);
  passedRuns_ += runStatus == 0 ? 1 : 0;
  AddToTotals(&total_, summary);
}

int Invocation::Close(std::optional<double> wallSeconds) {
  for (const Entry& e : invocation_) e.sink->Close();
  if (many_ && !args_.quiet) {
    const std::string of = args_.shard.n ? " of shard " + args_.shard.Name() + " (" +
                                               std::to_string(sources_.size()) + " given)"
                                         : std::string();
    std::fprintf(Say(),
                 "\n%zu scenarios%s: %zu passed, %zu failed (expectations %" PRIu64
                 " passed, %" PRIu64 " failed; errors %" PRIu64 ", %" PRIu64
                 " not expected; seed %" PRIu64 "; %s virtual in %.2f s)\n",
                 runs_.size(), of.c_str(), passedRuns_, runs_.size() - passedRuns_,
                 total_.expectationsPassed, total_.expectationsFailed, total_.errors,
                 total_.unexpectedErrors, total_.seed, FormatDuration(total_.virtualMs).c_str(),
                 wallSeconds.value_or(total_.wallSeconds));
  }
  if (!plotTemp_.empty()) {
    std::ifstream in(plotTemp_, std::ios::binary);
    std::cout << in.rdbuf();
    std::cout.flush();
    if (!std::cout) rc_ = 1;
  }
  std::vector<std::string> writeErrors;
  if (!files_.Close(&writeErrors)) {
    for (const std::string& e : writeErrors)
      std::fprintf(stderr, "%s: %s\n", kProgram, Printable(e).c_str());
    rc_ = 1;
  }
  return std::max(status_, rc_);
}

}  // namespace sim::program
