// Faults the scenario injects: `fault service NAME never|always|next N` (the
// host's fault injection, ceos::Fail*) and `fault ac97 NAME on|off` (the
// codec model's faults), and the spans of time in which each was in force.
// An error in such a span is part of the scenario's design, not an
// unexpected one: the run asks Explains() of every error event.  A fault
// explains what it breaks, not the scenario's own slips: a scenario-error
// (a command that does not fit the device's state) is never excused by one.
//
// Calls the host's fault injection (ceos/backend.h) and the board's AC97
// faults (board/board.h) only.
#pragma once

#include "sim/records.h"
#include "sim/scenario.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sim::inputs {

class Faults {
 public:
  // `fault service NAME never|always|next N` (mode 0, 1, 2; `n` for next):
  // set on the host, in force from `now` on (or no longer).
  void Service(const std::string& name, std::int64_t mode, std::int64_t n, Millis now);
  // `fault ac97 NAME on|off`: set on the codec model.
  void Ac97(const std::string& name, bool on, Millis now);
  // A `next N` fault is in force only for the stretch in which the call it
  // fails was made: from the last time the run saw that call still to come
  // to the time it sees it made (`now`).  One whose call never comes marks
  // nothing.  The run asks before it hands out events.
  void Spend(Millis now);
  // True when error event `e` came while a fault was in force and is of a
  // kind a fault can cause.
  bool Explains(const Event& e) const;

 private:
  static constexpr Millis kOpen = std::numeric_limits<Millis>::max();
  struct Span {
    std::string name;  // the service, or "ac97 NAME"
    Millis from;
    Millis until = kOpen;
  };
  // A `next N` fault whose call has not been made yet.
  struct Armed {
    std::string name;
    Millis since;           // the last time the call was seen still to come
    std::uint64_t firesAt;  // the service's call count once it is made
  };
  bool InjectedAt(Millis at) const;
  void Starts(const std::string& name, Millis now);
  void Ends(const std::string& name, Millis now);

  std::vector<Span> spans_;
  std::vector<Armed> armed_;
};

}  // namespace sim::inputs
