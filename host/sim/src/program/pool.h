// The workers of voltmon-sim -j, from the program's side (see worker.h).
//
// Up to N workers run at once, one scenario each, started in the order the
// scenarios run; as one ends the next starts.  Play() is called for each
// scenario in that order and replays its records into the outputs as they
// come: the scenario whose turn it is streams, and what the others send in
// the meantime waits in a spool (in memory, then in a temporary file), so
// the program's memory stays flat however long the runs.  How far every
// worker has come moves one progress bar for the whole invocation.
//
// A worker that dies (a signal, an exit without its summary) ends its
// scenario as a failed run with an error that says how ("worker killed by
// SIGSEGV"); the others run on.  A worker that hangs is waited for: every
// scenario's virtual time is bounded, so a run that does not end is a fault
// of the program, which a person sees in the bar and stops (Ctrl-C ends the
// workers with the program, and a worker whose program has gone stops).
//
// Calls the outputs, the wire records and POSIX process calls.
#pragma once

#include "program/invocation.h"
#include "program/wire.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim::program {

struct PoolSettings {
  unsigned workers = 1;
  wire::Job common;  // seed, device folder and sample need of every job
  Progress* progress = nullptr;
};

class Pool {
 public:
  // `runs`: the positions in `sources` that run, in order.
  Pool(const std::vector<Source>& sources, const std::vector<std::size_t>& runs,
       PoolSettings settings);
  ~Pool();  // workers still running are killed
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The scenario sources[index], the next of the runs: its worker started if
  // it is not yet, its records replayed into `sinks` up to its end (a
  // Player of invocation.h).  What the worker wrote on its standard output
  // and error goes to `notes()` (standard error, the bar cleared) then.
  bool Play(std::size_t index, const std::vector<Sink*>& sinks, Summary* summary,
            std::string* error, const std::function<std::FILE*()>& notes);

  // Wall seconds since the pool was made.
  double Elapsed() const;
  // 1 when a worker ended badly after its run was complete (a sanitizer's
  // report at its exit, say): its results stand, the invocation fails.
  int Status() const { return status_; }

 private:
  struct Slot;
  // The run being replayed: where its records go and what it has seen.
  struct Replay {
    const std::vector<Sink*>* sinks = nullptr;
    bool finished = false;  // its summary came
    bool startFailed = false;
    std::string failure;  // why it could not start, or why its records are bad
    Summary summary;
    results::Lines lines;  // for the summary of a run that ends early
    std::uint64_t errors = 0, unexpected = 0, samples = 0;
    Millis last = 0;
  };

  void Fill();  // starts workers while there are places, and redraws the bar
  void FillSlots();
  bool Start(Slot& slot, std::string* why);
  void Wait();
  void Read(Slot& slot);
  void Ended(Slot& slot);
  void Route(Slot& slot, const wire::Record& record);
  void Deliver(const wire::Record& record);
  void Tick(Slot& slot, Millis at);
  void Redraw();
  void EndEarly(Slot& slot, Summary* summary);
  std::string Captured(Slot& slot);

  const std::vector<Source>& sources_;
  PoolSettings settings_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;  // the next slot to start
  std::size_t head_ = 0;  // the slot being replayed
  std::size_t running_ = 0;
  std::size_t done_ = 0;
  Millis total_ = 0, reached_ = 0;  // of every scenario's virtual time, for the bar
  Replay replay_;
  int status_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Runs every scenario of the invocation in up to args.jobs workers: its
// exit status.
int RunInWorkers(const ProgramOptions& args, const std::vector<Source>& sources,
                 Invocation& invocation);

}  // namespace sim::program
