// The device adapter: what each command does to device::Device and its
// board, and what the device's log becomes on the timeline.  Each handler takes the run
// (run.h) and its command, calls the device, and tells the run what
// happened as events (and, for battery-API calls, as samples and answers
// for the checks).  dispatch.cpp maps each Op to its handler.
//
//   device.cpp         power and restarts, the board's lines, suspend and
//                      resume, the other drivers, the backlight
//   board.cpp          the backup cell, injected faults, the shared page,
//                      trace rows (the inputs of inputs/ applied)
//   calls.cpp          the battery API: status polls, queries, time changes
//   installer.cpp      the installer's runs and staged driver builds
//   device_events.cpp  the device's log as timeline events
//
// Calls the device (device/device.h), the board (board/board.h), the host
// (ceos/backend.h), the inputs (inputs/) and the run's services (run.h)
// only.
#pragma once

#include "sim/scenario.h"

#include <device/device.h>

#include <cstddef>
#include <cstdint>

namespace sim::run {

class Run;

// ---- device.cpp ----
void Boot(Run& run, const Command& c);
void Shutdown(Run& run, const Command& c);
void Restart(Run& run, const Command& c);
void PlugIn(Run& run, const Command& c);
void Unplug(Run& run, const Command& c);
void Charging(Run& run, const Command& c);
void Level(Run& run, const Command& c);
void LevelStep(Run& run, const Command& c);
void ButtonPress(Run& run, const Command& c);
void ButtonRelease(Run& run, const Command& c);
void Suspend(Run& run, const Command& c);
void Resume(Run& run, const Command& c);
void WakeAfter(Run& run, const Command& c);
void ClientAttach(Run& run, const Command& c);
void ClientDetach(Run& run, const Command& c);
void Hold(Run& run, const Command& c);
void BacklightRequest(Run& run, const Command& c);
void BacklightCancel(Run& run, const Command& c);
void BacklightLevel(Run& run, const Command& c);
void BacklightPolicy(Run& run, const Command& c);
void BacklightHold(Run& run, const Command& c);
// The board's lines as trace playback sets them too, each with its event.
void SetLevel(Run& run, unsigned code);
void SetCharging(Run& run, bool on);
void SetButton(Run& run, bool pressed);
// The run's own wake-up at `at`, for the suspend numbered `serial` only.
void PlanResume(Run& run, Millis at, std::uint64_t serial);

// ---- board.cpp ----
void Backup(Run& run, const Command& c);  // every `backup ...` command
void Ac97Fault(Run& run, const Command& c);
void ServiceFault(Run& run, const Command& c);
void PageByte(Run& run, const Command& c);
// Row `row` of the trace of `c` (an Op::Trace command); the first row also
// says what is replayed.
void TraceRow(Run& run, const Command& c, std::size_t row);

// ---- calls.cpp ----
void Poll(Run& run, const Command& c);
void Query(Run& run, const Command& c);
void ShiftClock(Run& run, const Command& c);

// ---- installer.cpp ----
void Install(Run& run, const Command& c);
void Quillon(Run& run, const Command& c);
void Stage(Run& run, const Command& c);

// ---- device_events.cpp ----
// One event of the device's log: counted, remembered (suspends, restarts)
// and added to the run's events, a line of a transcript each.
void Translate(Run& run, const device::Event& e);

}  // namespace sim::run
