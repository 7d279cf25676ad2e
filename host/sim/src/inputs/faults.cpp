// Injected faults and their spans (see faults.h).
#include "inputs/faults.h"

#include <board/board.h>
#include <ceos/backend.h>

#include <iterator>
#include <variant>

namespace sim::inputs {

void Faults::Starts(const std::string& name, Millis now) {
  Ends(name, now);
  spans_.push_back(Span{name, now, kOpen});
}

void Faults::Ends(const std::string& name, Millis now) {
  for (Span& f : spans_)
    if (f.name == name && f.until == kOpen) f.until = now;
  std::erase_if(armed_, [&](const Armed& a) { return a.name == name; });
}

void Faults::Spend(Millis now) {
  for (Armed& a : armed_) {
    if (ceos::CallCount(a.name) >= a.firesAt)
      spans_.push_back(Span{a.name, a.since, now});
    else
      a.since = now;
  }
  std::erase_if(armed_, [](const Armed& a) { return ceos::CallCount(a.name) >= a.firesAt; });
}

bool Faults::InjectedAt(Millis at) const {
  for (const Span& f : spans_)
    if (at >= f.from && at <= f.until) return true;
  return false;
}

bool Faults::Explains(const Event& e) const {
  for (const EventField& f : e.fields)
    if (f.name == "reason")
      if (const auto* r = std::get_if<std::string>(&f.value); r && *r == "scenario-error")
        return false;
  return InjectedAt(e.at);
}

void Faults::Ac97(const std::string& name, bool on, Millis now) {
  for (std::size_t i = 0; i < std::size(kAc97FaultNames); ++i) {
    if (kAc97FaultNames[i] == name) board::SetAc97Fault(static_cast<board::Ac97Fault>(i), on);
  }
  if (on)
    Starts("ac97 " + name, now);
  else
    Ends("ac97 " + name, now);
}

void Faults::Service(const std::string& name, std::int64_t mode, std::int64_t n, Millis now) {
  if (mode == 0) {
    ceos::FailNever(name);
    Ends(name, now);
  } else if (mode == 1) {
    ceos::FailAlways(name);
    Starts(name, now);
  } else {
    ceos::FailNth(name, static_cast<unsigned>(n));
    Ends(name, now);
    armed_.push_back(Armed{name, now, ceos::CallCount(name) + static_cast<std::uint64_t>(n)});
  }
}

}  // namespace sim::inputs
