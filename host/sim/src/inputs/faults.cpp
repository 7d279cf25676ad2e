// Injected faults and their spans (see faults.h).
#include "inputs/faults.h"

#include "run/run.h"

#include <board/board.h>
#include <ceos/backend.h>

#include <iterator>

namespace sim::inputs {

void Faults::Starts(const std::string& name, Millis now, std::uint64_t spentAtCall) {
  Ends(name, now);
  spans_.push_back(Span{name, now, kOpen, spentAtCall});
}

void Faults::Ends(const std::string& name, Millis now) {
  for (Span& f : spans_)
    if (f.name == name && f.until == kOpen) f.until = now;
}

void Faults::Spend(Millis now) {
  for (Span& f : spans_) {
    if (f.spentAtCall && f.until == kOpen && ceos::CallCount(f.name) >= f.spentAtCall)
      f.until = now;
  }
}

bool Faults::InjectedAt(Millis at) const {
  for (const Span& f : spans_)
    if (at >= f.from && at <= f.until) return true;
  return false;
}

void Ac97Fault(run::Run& run, const Command& c) {
  for (std::size_t i = 0; i < std::size(kAc97FaultNames); ++i) {
    if (kAc97FaultNames[i] == c.text)
      board::SetAc97Fault(static_cast<board::Ac97Fault>(i), c.a != 0);
  }
  if (c.a)
    run.faults().Starts("ac97 " + c.text, run.Now(), 0);
  else
    run.faults().Ends("ac97 " + c.text, run.Now());
  run.EmitInput("AC97 fault " + c.text + (c.a ? " on" : " off"), "fault",
                {{"target", std::string("ac97")},
                 {"fault", c.text},
                 run::New(std::string(c.a ? "on" : "off"))});
}

void ServiceFault(run::Run& run, const Command& c) {
  Faults& faults = run.faults();
  if (c.a == 0) {
    ceos::FailNever(c.text);
    faults.Ends(c.text, run.Now());
  } else if (c.a == 1) {
    ceos::FailAlways(c.text);
    faults.Starts(c.text, run.Now(), 0);
  } else {
    ceos::FailNth(c.text, static_cast<unsigned>(c.b));
    faults.Starts(c.text, run.Now(), ceos::CallCount(c.text) + static_cast<std::uint64_t>(c.b));
  }
  run.EmitInput(c.text + (c.a == 0   ? " works again"
                          : c.a == 1 ? " fails from now on"
                                     : " fails at call " + std::to_string(c.b) + " from now"),
                "fault",
                {{"target", std::string("service")},
                 {"fault", c.text},
                 run::New(std::string(c.a == 0   ? "never"
                                      : c.a == 1 ? "always"
                                                 : "next " + std::to_string(c.b)))});
}

}  // namespace sim::inputs
