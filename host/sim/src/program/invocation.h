// The outputs of one invocation of voltmon-sim, and the run of each of its
// scenarios through them (RunOne): the outputs that cover the invocation
// (CSV, JSON, JSON Lines, TAP, JUnit) and those of each run (the table, the
// chart, the failures on standard error, the progress bar), the line or
// summary after each run, the total at the end and the exit status.
//
// What runs a scenario is the caller's (a Player): this process, or a
// worker whose records are replayed into the same outputs, so that both
// write the same bytes.
//
// Calls the outputs (sim/timeline.h), the shared command line's output
// files and the program's options.
#pragma once

#include "options.h"
#include "program/sources.h"
#include "program/wire.h"
#include "sim/timeline.h"

#include <cli/outputs.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::program {

// Runs (or replays) one scenario into `sinks`, calling their Finish; false
// with a message when the run could not start (nothing was finished).
using Player = std::function<bool(std::size_t source, const std::vector<Sink*>& sinks,
                                  Summary* summary, std::string* error)>;

class Invocation {
 public:
  // `runs`: the positions in `sources` that run, in order.
  Invocation(const ProgramOptions& args, const std::vector<Source>& sources,
             std::vector<std::size_t> runs);
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  // Checks every output against everything the run reads, then opens them
  // all or none.  An exit status (2) when it cannot: nothing was written.
  std::optional<int> Open();

  const std::vector<std::size_t>& runs() const { return runs_; }
  // What the outputs read of the samples, for workers.
  wire::SampleNeed SamplesNeeded() const;
  // The bar, when standard error is a terminal and it is wanted.
  Progress* progress() const { return progress_.get(); }
  // The bar shows the whole invocation (its owner moves it), not each run.
  void ShowWholeOnBar() { wholeBar_ = true; }
  // Where the people's messages go now (the bar is cleared first).
  std::FILE* Say();

  // The run at `position` of runs(), through every output.
  void RunOne(std::size_t position, const Player& play);

  // The total, the chart on standard output, the files closed: the exit
  // status of the invocation.  `wallSeconds`: the runs' wall time when it
  // is not the sum of theirs (they ran side by side).
  int Close(std::optional<double> wallSeconds = std::nullopt);

 private:
  struct Entry {
    Sink* sink;
    bool thinned;
  };
  void Add(std::unique_ptr<Sink> sink, bool thinned);
  void Count(const Summary& summary);

  const ProgramOptions& args_;
  const std::vector<Source>& sources_;
  std::vector<std::size_t> runs_;
  bool many_ = false;
  bool table_ = false;
  bool stdoutTaken_ = false;
  cli::OpenedOutputs files_;
  std::string plotTemp_;
  std::vector<std::unique_ptr<Sink>> owned_;
  std::vector<Entry> invocation_;
  std::unique_ptr<Progress> progress_;
  Progress* rowsClear_ = nullptr;
  bool wholeBar_ = false;
  int status_ = 0;
  int rc_ = 0;
  std::size_t passedRuns_ = 0;
  Summary total_;
};

}  // namespace sim::program
