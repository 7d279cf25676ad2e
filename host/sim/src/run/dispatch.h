// The command dispatch: what the run does with each kind of command, as a
// table from Op to its handler (the device adapter's, device.h, and the few
// that belong to the run itself: notes, expectations, the end).
//
// Calls the handlers only.
#pragma once

#include "sim/scenario.h"

namespace sim::run {

class Run;

// Runs command `c` now (a trace's rows go to TraceRow instead).
void Dispatch(Run& run, const Command& c);

}  // namespace sim::run
