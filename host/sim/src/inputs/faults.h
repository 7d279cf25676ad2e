// Faults the scenario injects: `fault service NAME never|always|next N` (the
// host's fault injection, ceos::Fail*) and `fault ac97 NAME on|off` (the
// codec model's faults), and the spans of time in which each was in force.
// An error in such a span is part of the scenario's design, not an
// unexpected one: the run asks InjectedAt() of every error event.
//
// Calls the host's fault injection (ceos/backend.h), the board's AC97
// faults (board/board.h) and, for the commands, the run's events
// (run/run.h).
#pragma once

#include "sim/scenario.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sim::run {
class Run;
}

namespace sim::inputs {

class Faults {
 public:
  // `name` is in force from `now` on; `spentAtCall` (0: always) is the call
  // count of the service that fires a `next N` fault.
  void Starts(const std::string& name, Millis now, std::uint64_t spentAtCall);
  void Ends(const std::string& name, Millis now);
  // A `next N` fault ends once the call it fails has been made.
  void Spend(Millis now);
  bool InjectedAt(Millis at) const;

 private:
  static constexpr Millis kOpen = std::numeric_limits<Millis>::max();
  struct Span {
    std::string name;  // the service, or "ac97 NAME"
    Millis from;
    Millis until = kOpen;
    std::uint64_t spentAtCall = 0;
  };
  std::vector<Span> spans_;
};

// The commands: the fault is set on the host or the board, its span
// recorded, and an input event says so.
void ServiceFault(run::Run& run, const Command& c);
void Ac97Fault(run::Run& run, const Command& c);

}  // namespace sim::inputs
