// The table from Op to handler (see dispatch.h).
#include "run/dispatch.h"

#include "run/device.h"
#include "run/run.h"

#include <cstddef>
#include <iterator>

namespace sim::run {
namespace {

using Handler = void (*)(Run& run, const Command& c);

// The note is stamped with the clock as it stands when the handler runs, then waits in the stream
// until the flush that Execute makes after each command.
void Say(Run& run, const Command& c) {
  run.Emit(EventKind::Note, c.text, {{"line", I(static_cast<std::uint64_t>(c.line))}});
}

// An `expect` line's turn: the checks judge it on what this instant holds.
void Expect(Run& run, const Command& c) { run.checks().OnLine(c, run.Now(), run.CurrentInstant()); }

// `end` only makes the scenario last; a trace's rows are played back.
void Nothing(Run&, const Command&) {}

// Dispatch uses only `handler`; `op` is there so that the compile-time check below can compare
// each entry with its position.
struct Entry {
  Op op;
  Handler handler;
};

// In Op order, one entry each.
constexpr Entry kHandlers[] = {
    {Op::Boot, Boot},
    {Op::Shutdown, Shutdown},
    {Op::Restart, Restart},
    {Op::PlugIn, PlugIn},
    {Op::Unplug, Unplug},
    {Op::Charging, Charging},
    {Op::Level, Level},
    {Op::LevelStep, LevelStep},
    {Op::BackupValue, Backup},
    {Op::BackupNoise, Backup},
    {Op::BackupGlitch, Backup},
    {Op::BackupUntagged, Backup},
    {Op::BackupSilent, Backup},
    {Op::BackupClean, Backup},
    {Op::ButtonPress, ButtonPress},
    {Op::ButtonRelease, ButtonRelease},
    {Op::Suspend, Suspend},
    {Op::Resume, Resume},
    {Op::WakeAfter, WakeAfter},
    {Op::Clock, ShiftClock},
    {Op::Poll, Poll},
    {Op::QueryLifetime, Query},
    {Op::QueryLevels, Query},
    {Op::QueryNotification, Query},
    {Op::Install, Install},
    {Op::Quillon, Quillon},
    {Op::Stage, Stage},
    {Op::ClientAttach, ClientAttach},
    {Op::ClientDetach, ClientDetach},
    {Op::Hold, Hold},
    {Op::BacklightRequest, BacklightRequest},
    {Op::BacklightCancel, BacklightCancel},
    {Op::BacklightLevel, BacklightLevel},
    {Op::BacklightPolicy, BacklightPolicy},
    {Op::BacklightHold, BacklightHold},
    {Op::PageByte, PageByte},
    {Op::Ac97Fault, Ac97Fault},
    {Op::ServiceFault, ServiceFault},
    {Op::Say, Say},
    {Op::End, Nothing},
    {Op::Expect, Expect},
    {Op::Trace, Nothing},
};

// The loop alone would accept a table cut short at its end, so the length is compared first. A gap
// elsewhere shows as a shift: without the Level entry, LevelStep (7) would sit at index 6 and the
// build would stop.
constexpr bool EveryOpInOrder() {
  if (std::size(kHandlers) != kOpCount) return false;
  for (std::size_t i = 0; i < std::size(kHandlers); ++i)
    if (static_cast<std::size_t>(kHandlers[i].op) != i) return false;
  return true;
}
static_assert(EveryOpInOrder(), "kHandlers has one handler per Op, in Op order");

}  // namespace

// The op is the index itself, with no range check here, so it must be below kOpCount. Execute
// sends Op::Trace to TraceRow, so from there that entry only keeps the positions right. A handler
// may plan further commands through Later while `c` is in use: Merge keeps them in a deque, which
// leaves `c` in place.
void Dispatch(Run& run, const Command& c) {
  kHandlers[static_cast<std::size_t>(c.op)].handler(run, c);
}

}  // namespace sim::run
