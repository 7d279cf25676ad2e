// Trace playback: the rows of a recorded trace (sim/scenario.h's Trace, read
// when the scenario was parsed) played onto the board's inputs at their
// times, as the merge of items hands them out one by one.  A row changes
// only what it names and what differs from the device's present state, so
// that a logged curve does not fill the timeline.
//
// Calls the device adapter (run/device.h), the backup cell (backup_cell.h)
// and the run's events (run/run.h).
#pragma once

#include "sim/scenario.h"

#include <cstddef>

namespace sim::run {
class Run;
}

namespace sim::inputs {

// Row `row` of the trace of `c` (an Op::Trace command); the first row also
// says what is replayed.
void PlayTraceRow(run::Run& run, const Command& c, std::size_t row);

}  // namespace sim::inputs
