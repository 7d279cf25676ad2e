// OS timer of the PXA25x at 0xA6C00000.
//
// Modelled: OSCR (+0x10), the free-running 32-bit counter, at 3.6864 MHz of
// virtual time (one tick per 271.27 ns), from a start value that
// board::SetOscr or a write to OSCR sets; OSMR0-3 (+0x00..+0x0C), OSSR
// (+0x14, write-one-to-clear), OWER (+0x18, bit 0 can only be set) and OIER
// (+0x1C) as registers that hold what is written.  The rate is the PXA255
// Processor Developer's Manual's (section 4.4, "Operating System (OS) Timer":
// the timer is clocked by the 3.6864 MHz oscillator, and 4.4.2.4: OSCR
// increments on the rising edges of that clock).  The platform's delays count
// 4 ticks a microsecond, so here, as on the device, they last 4/3.6864 of what
// they ask for: about 8.5 % long.
//
// Left out: match detection (OSSR bits never rise on their own), timer
// interrupts, the watchdog reset, and the delay before a written OSCR shows
// its new value.
//
// Virtual time for busy-waits.  A delay polls OSCR until enough ticks have
// passed, and nothing else moves the virtual clock while a thread spins, so
// each OSCR read charges busy time to the clock before it samples the counter
// (ceos::Advance).  A polling run is the OSCR reads of one thread with no other
// register access in between (its previous access was to this timer, and that
// was an OSCR read) while nobody else has moved the clock and nobody has set
// the counter; anything else starts a new run.  Within a run, a loop is the
// reads made by one instruction (the bus passes on the reading code's return
// address), as an instruction-level simulator finds an idle loop by its
// program counter.  A loop's marks are the instants at which the counter
// shows the reading before the loop plus 4000k + 1 (k = 1, 2, ...): the
// platform's delays take a first reading, then poll until the counter shows
// more than 4n ticks past it, and every delay the driver makes is a whole
// number of milliseconds (4000 ticks each), so each ends on a mark.
//  - The first read of a run, and the first of a loop, charges 250 ns (under
//    one tick).  So the reading right after a delay (the sampling's start of
//    a silent stretch, made by another instruction) costs what it costs on
//    the device, and a delay chained to another counts its marks from its
//    own first reading.
//  - Each further read of a loop charges twice the previous amount, up to
//    64 us (about 236 ticks); the read after a 64 us step, and every read
//    after a mark, goes straight to the next mark.  No read steps over a
//    mark: one that would is charged just enough to land on it.
// Nothing but the loop's readings can tell how far apart its reads were, and
// no mark is ever skipped, so a delay of whole milliseconds ends on the very
// tick it waits for, as on the device (where a read of the counter takes well
// under a tick), in thirteen reads for 3 ms, where steps of at most 64 us
// took some 60 and 8 us steps 410: a simulated year holds some 312,000
// samplings of 25 such paces.  A wait of another length that ends within the
// doubling (some 128 us from its first reading) ends at most one step late,
// under 64 us; one that ends later ends at the next mark, under 1.1 ms late
// (the driver makes none).  A loop whose read the compiler split over several
// instructions would be charged 250 ns a read: right, but slow (a test
// counts the reads of the driver's 3 ms delay in every build).
#include "board_internal.h"

#include <ceos/backend.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace board::detail {
namespace {

constexpr std::uint32_t kOsmr0 = 0x00;
constexpr std::uint32_t kOsmr1 = 0x04;
constexpr std::uint32_t kOsmr2 = 0x08;
constexpr std::uint32_t kOsmr3 = 0x0C;
constexpr std::uint32_t kOscr = 0x10;
constexpr std::uint32_t kOssr = 0x14;
constexpr std::uint32_t kOwer = 0x18;
constexpr std::uint32_t kOier = 0x1C;

// 3.6864 MHz: 288 ticks every 78,125 ns (3,686,400 / 10^9 in lowest terms).
constexpr std::int64_t kTicksPerPeriod = 288;
constexpr std::int64_t kNsPerPeriod = 78125;
constexpr std::uint64_t kFirstPollNs = 250;
constexpr std::uint64_t kMaxPollNs = 64000;
// The platform's delay counts 4 ticks a microsecond: a millisecond of it.
constexpr std::uint32_t kLandingTicks = 4000;

// Whole ticks in `ns` of virtual time (rounded down, also below zero), exact
// for any 64-bit span: split into whole periods and the rest.
constexpr std::int64_t TicksIn(std::int64_t ns) {
  std::int64_t periods = ns / kNsPerPeriod;
  std::int64_t rest = ns % kNsPerPeriod;
  if (rest < 0) {
    rest += kNsPerPeriod;
    --periods;
  }
  return periods * kTicksPerPeriod + rest * kTicksPerPeriod / kNsPerPeriod;
}
static_assert(TicksIn(1000000) == 3686);  // 3,686.4 ticks a millisecond
static_assert(TicksIn(78125) == 288);
static_assert(TicksIn(271) == 0 && TicksIn(272) == 1);
static_assert(TicksIn(-1) == -1);

// The least span of virtual time in which `ticks` whole ticks pass (ticks >= 0),
// the inverse of TicksIn: TicksIn(NsFor(t)) == t and TicksIn(NsFor(t) - 1) < t.
constexpr std::int64_t NsFor(std::int64_t ticks) {
  const std::int64_t periods = ticks / kTicksPerPeriod;
  const std::int64_t rest = ticks % kTicksPerPeriod;
  return periods * kNsPerPeriod + (rest * kNsPerPeriod + kTicksPerPeriod - 1) / kTicksPerPeriod;
}
static_assert(NsFor(1) == 272 && TicksIn(NsFor(1) - 1) == 0);
static_assert(NsFor(288) == 78125 && NsFor(3686) == 999892);
static_assert(TicksIn(NsFor(4001)) == 4001 && TicksIn(NsFor(4001) - 1) == 4000);

// The calling thread's polling run.
struct PollRun {
  bool polled = false;         // the thread's last timer access was an OSCR read
  const void* site = nullptr;  // the instruction that made that read
  std::uint64_t endNs = 0;     // the clock after that read
  std::uint64_t stepNs = 0;    // the step charged at that read (0: it landed on a mark)
  std::uint64_t markNs = 0;    // when the counter shows the next mark
  std::uint32_t seq = 0;       // the counter's base that markNs was computed from
  std::uint32_t first = 0;     // the run's first reading
  std::uint32_t last = 0;      // that read's reading
};
BOARD_TLS PollRun tRun;

class Ost final : public Model {
 public:
  std::string_view Name() const override { return "ost"; }
  std::uint32_t Base() const override { return 0xA6C00000u; }
  std::uint32_t Size() const override { return 0x20; }

  bool Read(std::uint32_t offset, unsigned width, std::uint32_t* value) override {
    return ReadFrom(offset, width, value, nullptr);
  }

  // A read by the code at `site` (null: unknown, a site of its own).
  bool ReadFrom(std::uint32_t offset, unsigned width, std::uint32_t* value, const void* site) {
    if (width != 4) return false;
    if (offset != kOscr) tRun.polled = false;
    switch (offset) {
      case kOsmr0:
      case kOsmr1:
      case kOsmr2:
      case kOsmr3:
        *value = osmr_[offset / 4].load(std::memory_order_relaxed);
        return true;
      case kOscr:
        *value = PollOscr(site);
        return true;
      case kOssr:
        *value = ossr_.load(std::memory_order_relaxed);
        return true;
      case kOwer:
        *value = ower_.load(std::memory_order_relaxed);
        return true;
      case kOier:
        *value = oier_.load(std::memory_order_relaxed);
        return true;
      default:
        return false;
    }
  }

  bool Write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    if (width != 4) return false;
    tRun.polled = false;
    switch (offset) {
      case kOsmr0:
      case kOsmr1:
      case kOsmr2:
      case kOsmr3:
        osmr_[offset / 4].store(value, std::memory_order_relaxed);
        return true;
      case kOscr:
        SetCounter(value);
        return true;
      case kOssr:
        ossr_.fetch_and(~(value & 0xFu), std::memory_order_relaxed);
        return true;
      case kOwer:
        ower_.fetch_or(value & 1u, std::memory_order_relaxed);
        return true;
      case kOier:
        oier_.store(value & 0xFu, std::memory_order_relaxed);
        return true;
      default:
        return false;
    }
  }

  void Reset() override {
    for (auto& m : osmr_) m.store(0, std::memory_order_relaxed);
    ossr_ = 0;
    ower_ = 0;
    oier_ = 0;
    Rebase(0, 0);  // counting since the simulated boot
  }

  void SetCounter(std::uint32_t value) { Rebase(value, ceos::detail::ClockNow()); }

  std::uint32_t Counter() const { return CounterAt(ceos::detail::ClockNow()); }

  std::uint32_t CounterAt(std::uint64_t now) const {
    std::uint32_t start, seq;
    std::uint64_t startNs;
    ReadBase(&start, &startNs, &seq);
    return CounterFrom(start, startNs, now);
  }

 private:
  // A continued run's step is charged only if the clock still reads what this
  // thread's previous poll left (one compare-and-swap, so no other thread can
  // slip in between the check and the charge) and the counter has not been
  // set since; otherwise a new run starts.
  std::uint32_t PollOscr(const void* site) {
    PollRun& run = tRun;
    std::uint32_t start, seq;
    std::uint64_t startNs, now;
    ReadBase(&start, &startNs, &seq);
    if (run.polled && tLastBlock == kOst && seq == run.seq) {
      if (site != run.site || site == nullptr) {
        // Another instruction read the counter last: a loop starts here, and
        // the reading before it may be the first reading of its wait.
        if (ceos::detail::ChargeBusyFrom(run.endNs, kFirstPollNs, &now)) {
          run.first = run.last;
          RecordRead(run, site, now, CounterFrom(start, startNs, now), start, startNs, seq);
          run.stepNs = kFirstPollNs;
          return run.last;
        }
      } else {
        const std::uint64_t toMark = run.markNs - run.endNs;
        std::uint64_t step = run.stepNs * 2;
        if (run.stepNs == 0 || run.stepNs >= kMaxPollNs || step >= toMark) step = toMark;
        if (ceos::detail::ChargeBusyFrom(run.endNs, step, &now)) {
          if (step == toMark) {
            // The counter shows the mark: the wait goes on to the next one.
            RecordRead(run, site, now, run.first + MarkPast(run), start, startNs, seq);
            run.stepNs = 0;
          } else {
            run.endNs = now;
            run.stepNs = step;
            run.last = CounterFrom(start, startNs, now);
          }
          return run.last;
        }
      }
    }
    now = ceos::detail::ChargeBusy(kFirstPollNs);
    ReadBase(&start, &startNs, &seq);  // as the clock now stands
    run.polled = true;
    run.first = CounterFrom(start, startNs, now);
    RecordRead(run, site, now, run.first, start, startNs, seq);
    run.stepNs = kFirstPollNs;
    return run.last;
  }

  // Records a read at `now` that showed `reading`, and the run's next mark.
  static void RecordRead(PollRun& run, const void* site, std::uint64_t now, std::uint32_t reading,
                         std::uint32_t start, std::uint64_t startNs, std::uint32_t seq) {
    run.site = site;
    run.endNs = now;
    run.last = reading;
    NextMark(run, start, startNs, seq);
  }

  // How far past the run's first reading its next mark after the last
  // reading lies, in ticks.
  static std::uint32_t MarkPast(const PollRun& run) {
    const std::uint32_t past = run.last - run.first;  // modulo 2^32, as a delay counts
    // The least k >= 1 with 4000k + 1 > past; the sums wrap as the counter does.
    const std::uint32_t k = past == 0 ? 1 : (past - 1) / kLandingTicks + 1;
    return k * kLandingTicks + 1;
  }

  // When the counter shows the run's next mark (after its last read, which
  // showed an earlier tick), from the base `seq` names.
  static void NextMark(PollRun& run, std::uint32_t start, std::uint64_t startNs,
                       std::uint32_t seq) {
    const std::uint32_t ahead = MarkPast(run) - (run.last - run.first);  // at most 4000
    // The tick the last read showed, counted from the base, plus those to go.
    const std::int64_t fromNs = static_cast<std::int64_t>(run.endNs - startNs);
    const std::int64_t atNs = NsFor(TicksIn(fromNs) + ahead);
    run.markNs = run.endNs + static_cast<std::uint64_t>(atNs - fromNs);
    run.seq = seq;
  }

  // The counter at virtual time `now` counted from a base.  The clock may have
  // been reset below the start time: count from there.
  static std::uint32_t CounterFrom(std::uint32_t start, std::uint64_t startNs, std::uint64_t now) {
    const std::int64_t elapsed = static_cast<std::int64_t>(now - startNs);
    return start + static_cast<std::uint32_t>(TicksIn(elapsed));
  }

  // The counter's base (start value and the virtual time it was set) changes
  // rarely and is read by every poll: a sequence lock lets readers go without
  // a read-modify-write.
  void Rebase(std::uint32_t start, std::uint64_t startNs) {
    std::lock_guard<SpinLock> hold(writer_);
    std::uint32_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    // Release stores and acquire loads of the base itself order it against
    // the sequence number, where fences would: ThreadSanitizer does not
    // model fences, and on x86 both are plain moves.
    start_.store(start, std::memory_order_release);
    startNs_.store(startNs, std::memory_order_release);
    seq_.store(seq + 2, std::memory_order_release);
  }
  void ReadBase(std::uint32_t* start, std::uint64_t* startNs, std::uint32_t* seq) const {
    for (;;) {
      std::uint32_t before = seq_.load(std::memory_order_acquire);
      *start = start_.load(std::memory_order_acquire);
      *startNs = startNs_.load(std::memory_order_acquire);
      if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) {
        *seq = before;
        return;
      }
    }
  }

  std::array<std::atomic<std::uint32_t>, 4> osmr_{};
  std::atomic<std::uint32_t> ossr_{0};
  std::atomic<std::uint32_t> ower_{0};
  std::atomic<std::uint32_t> oier_{0};
  SpinLock writer_;
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> start_{0};
  std::atomic<std::uint64_t> startNs_{0};
};

// Constant-initialised and never destroyed (accessors may run at exit), so
// that reaching it costs no guard check.
constinit Immortal<Ost> gOst;
Ost& TheOst() { return gOst.value; }

}  // namespace

Model& OstModel() { return TheOst(); }
bool OstRead(std::uint32_t offset, unsigned width, std::uint32_t* value, const void* site) {
  return TheOst().ReadFrom(offset, width, value, site);
}
bool OstWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return TheOst().Write(offset, width, value);
}

}  // namespace board::detail

namespace board {

// Both end the calling thread's polling run, as any other access would.
void SetOscr(std::uint32_t value) {
  detail::tLastBlock = detail::kModelCount;
  detail::TheOst().SetCounter(value);
}

std::uint32_t PeekOscr() {
  detail::tLastBlock = detail::kModelCount;
  return detail::TheOst().Counter();
}

}  // namespace board
