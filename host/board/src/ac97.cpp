// AC97 controller of the PXA25x (the AC-link) at 0xA6700000, 768 bytes, with
// the primary codec (codec.cpp) behind it.  Register behaviour follows the
// PXA255 Processor Developer's Manual, chapter 13 (AC'97 Controller Unit):
// section 13.6.3 for the codec-access flow and CAR, Table 13-8 for GSR.
//
// Modelled:
//  - GCR (+0x0C): COLD_RST (bit 1).  Setting it releases the link from cold
//    reset; the link then runs only if the AC-link pins are set up as the
//    platform sets them (GPIO28/29 inputs with alternate function 1, GPIO30/31
//    outputs with alternate function 2) at that moment, and the primary codec
//    reports ready (GSR.PCR) after its ready time (below).  Clearing it puts
//    the link back into cold reset and resets the codec.  Other GCR bits are
//    kept as written, without effect.
//  - GSR (+0x1C): PCR (bit 8) read-only.  Write-one-to-clear status bits, all
//    of the register's: GSCI (0, codec GPI status change), PRIRES (10) and
//    SECRES (11, primary and secondary codec resume), RDCS (15), SDONE (18)
//    and CDONE (19).  The controller raises RDCS, SDONE and CDONE as frames
//    complete; GSCI, PRIRES and SECRES belong to other drivers of the
//    platform (the codec's GPIO user, the audio driver) and the board raises
//    them when told to (board::RaiseAc97Status).  A write clears exactly the
//    set bits it writes as 1, whoever they belong to, and the access log
//    records them (Access::cleared, board::DescribeCleared), so a
//    read-modify-write that writes another driver's pending bit back as 1
//    shows.  Other bits read as 0.
//  - CAR (+0x20): CAIP (bit 0), the codec-access semaphore.  A read returns
//    CAIP and then sets it: the reader that finds it 0 owns the link.  The
//    controller clears it when a codec read or write completes; software
//    clears it by writing 0 (a 1 written leaves it as it is).  A codec window
//    access neither sets nor needs it: a driver that skips the semaphore is
//    caught only when it collides with another driver's access (below).
//  - MISR (+0x118): FIFOE (bit 4), write-one-to-clear.
//  - MODR (+0x140): the 16-entry modem-in FIFO.  Reading it empty returns the
//    last word read and sets FIFOE; a frame that finds it full loses its word
//    and sets FIFOE (the manual's overrun).
//  - The primary codec window (+0x200 + 2 x reg, reg even, 16- or 32-bit
//    accesses).  A read returns the data of the last completed status frame
//    (stale) and issues a read of reg; its status frame comes back one AC-link
//    frame later, when the value is latched and SDONE rises, so the next read
//    returns it.  A write issues a command frame; the codec register changes
//    and CDONE rises one frame later.
//  - A read the codec does not answer (it is not ready, or the RdcsOnRead
//    fault): the controller gives the codec four frames and then ends the
//    read itself with a dummy completion, 0xFFFF_FFFF as data, and sets RDCS
//    (section 13.4.1.2, on the command address slot, page 13-7).  The
//    completion ends the access as an answered one does: SDONE rises, CAIP
//    falls.  Frames need the link running; while it is in cold reset (or was
//    never started) no frame goes, and a read never completes.
//  - Another driver's codec access (board::BeginOtherCodecAccess): it locks
//    the link through CAR (CAIP set) and reads a codec register; CAIP falls
//    when its status frame returns, which raises SDONE as any read does.  A
//    window access issued while it is in flight is a guest error, and the
//    other driver's access is lost: only one access can be pending on the link.
//
// Left out: PCM and mic FIFOs, modem out, DMA, interrupts, the secondary
// codec, warm reset, the codec's own power states, the slot-12 bits of GSR.
//
// Codec ready time.  The primary codec reports ready 102.5 us after COLD_RST
// is released: its BIT_CLK start-up after RESET# (Trst2clk, 40 us typical)
// plus the first SYNC to Codec Ready (Tsync2crd, 62.5 us typical), as the
// Cirrus Logic CS4299 data sheet ("AC '97 Serial Port Timing") gives them;
// the CS4201 sheet gives the same 62.5 us.  Revision 2.3 of the AC'97
// standard bounds it at 400 us after the first SYNC, up to 800 us after
// RESET# is deasserted (section 4.4.1 and the note to Table 53).  A codec
// that makes its bit clock with a PLL takes much longer: the Cirrus Logic
// CS4201 data sheet gives Trst2clk as 4 us with a crystal or an oscillator
// but 2.5 ms in PLL mode, which with its 62.5 us to Codec Ready is 2.5625 ms.
// board::SetCodecReadyDelay sets another figure (board::kCodecReadyAc97LimitNs,
// board::kCodecReadyPllNs).
// The driver waits for it with a pure instruction loop, which moves no virtual
// time, so the board also counts what the thread that released the reset has
// run since: its processor time, turned into turns of such a loop (a
// decrement and a branch, timed once on this host, in this build) and each
// turn counted as one cycle of a 400 MHz core, the fastest the PXA25x runs
// it.  Once those turns reach the ready time, the codec is ready for that
// thread.  So a stall is as long here as it is at the least on the device,
// whatever the host's speed or the build's optimisation (the driver's stall,
// 10,000,000 turns, counts as 25 ms), and a driver that reads GSR straight
// after the release always finds PCR clear.
//
// Timing, in virtual time:
//  - An AC-link frame is 1/48000 s.  The link is computed lazily: whenever a
//    register is read or written (and before a GPIO bank-2 change or a backend
//    call), the controller catches up from the last time it did, completing
//    the frames and pending accesses that fell in between.
//  - Each access to a controller register costs 160 ns of bus time, charged to
//    the virtual clock (ceos::Advance) before the access takes effect.  That is
//    what moves the clock while software polls GSR or CAR; a poll for SDONE
//    takes some 130 reads.
//  - The modem-in FIFO receives one word per frame while the codec's ADC runs
//    in slot mode and GPIO73 is an output driven low.
//
// Faults on demand (board::SetAc97Fault): CAIP stuck at 1, SDONE or CDONE
// never rising (the frame never completes; a write then never reaches the
// codec), a codec that answers no read (every read ends in the time-out
// above, with RDCS; writes still reach it), the codec never ready (PCR stays
// 0, every read ends in the time-out and no write completes), the link never
// started (COLD_RST has no effect).
#include "board_internal.h"

#include <ceos/backend.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace board::detail {
namespace {

constexpr std::uint32_t kGcr = 0x0C;
constexpr std::uint32_t kGsr = 0x1C;
constexpr std::uint32_t kCar = 0x20;
constexpr std::uint32_t kMisr = 0x118;
constexpr std::uint32_t kModr = 0x140;
constexpr std::uint32_t kWindow = 0x200;
constexpr std::uint32_t kWindowEnd = 0x300;

constexpr std::uint32_t kColdRst = 1u << 1;
constexpr std::uint32_t kGsci = 1u << 0;
constexpr std::uint32_t kPcr = 1u << 8;
constexpr std::uint32_t kPrires = 1u << 10;
constexpr std::uint32_t kSecres = 1u << 11;
constexpr std::uint32_t kRdcs = 1u << 15;
constexpr std::uint32_t kSdone = 1u << 18;
constexpr std::uint32_t kCdone = 1u << 19;
constexpr std::uint32_t kGsrRaisedByOthers = kGsci | kPrires | kSecres;
constexpr std::uint32_t kGsrWriteOneToClear = kGsrRaisedByOthers | kRdcs | kSdone | kCdone;
constexpr std::uint32_t kCaip = 1u << 0;
constexpr std::uint32_t kFifoe = 1u << 4;

constexpr std::uint64_t kBusNs = 160;
constexpr std::uint64_t kFrameNs = 20834;  // 1/48000 s, rounded up
constexpr std::uint64_t kReadTimeoutFrames = 4;
constexpr std::uint32_t kDummyReadData = 0xFFFFFFFFu;
constexpr unsigned kFifoDepth = 16;

unsigned FaultBit(Ac97Fault f) { return 1u << static_cast<unsigned>(f); }

// A number for the calling thread that no other thread of the process ever
// gets (a std::thread::id is reused once its thread has ended).
constinit thread_local std::uint64_t tThreadSerial = 0;
std::atomic<std::uint64_t> gThreadSerials{0};
std::uint64_t ThreadSerial() {
  if (tThreadSerial == 0) tThreadSerial = gThreadSerials.fetch_add(1) + 1;
  return tThreadSerial;
}

// Processor time the calling thread has used.
std::uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The host's processor time for one turn of a pure count-down loop, nested
// as the platform's stall nests it (turns of 100 inside 1000), measured once.
double HostNsPerTurn() {
  static const double ns = [] {
    constexpr std::uint32_t kOuter = 20;
    const std::uint64_t start = ThreadCpuNs();
    for (std::uint32_t outer = kOuter; outer != 0; --outer) {
      for (std::uint32_t middle = 1000; middle != 0; --middle) {
        std::uint32_t inner = 100;
        do {
          __asm__ __volatile__("" : "+r"(inner));
        } while (--inner != 0);
      }
    }
    const std::uint64_t took = ThreadCpuNs() - start;
    return took > 0 ? static_cast<double>(took) / (kOuter * 1000 * 100) : 0.001;
  }();
  return ns;
}

// One turn a cycle at 400 MHz.
constexpr double kDeviceNsPerTurn = 2.5;

class Ac97 final : public Model {
 public:
  Ac97() { ResetLocked(); }

  std::string_view Name() const override { return "ac97"; }
  std::uint32_t Base() const override { return 0xA6700000u; }
  std::uint32_t Size() const override { return 0x300; }

  bool Read(std::uint32_t offset, unsigned width, std::uint32_t* value) override {
    ceos::detail::ChargeBusy(kBusNs);
    if (offset == kGsr && width == 4 && StillGsr(value)) return true;
    Hold hold(*this);
    std::uint64_t now = CatchUpLocked();
    if (offset >= kWindow && offset < kWindowEnd) {
      if ((offset - kWindow) % 4 != 0 || (width != 2 && width != 4)) return false;
      *value = status_;
      IssueRead((offset - kWindow) / 2, now, false);
      return true;
    }
    if (width != 4) return false;
    switch (offset) {
      case kGcr:
        *value = gcr_;
        return true;
      case kGsr:
        *value = gsr_ | (Ready(now) ? kPcr : 0);
        return true;
      case kCar:
        // Test and set: whoever reads it 0 holds the link from now on.
        *value = (car_ | (Faulty(Ac97Fault::CaipStuck) ? kCaip : 0));
        car_ |= kCaip;
        return true;
      case kMisr:
        *value = misr_;
        return true;
      case kModr:
        *value = Pop();
        return true;
      default:
        return false;
    }
  }

  bool Write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    ceos::detail::ChargeBusy(kBusNs);
    tCleared = 0;
    Hold hold(*this);
    std::uint64_t now = CatchUpLocked();
    if (offset >= kWindow && offset < kWindowEnd) {
      if ((offset - kWindow) % 4 != 0 || (width != 2 && width != 4)) return false;
      Issue(write_, (offset - kWindow) / 2, static_cast<std::uint16_t>(value), now,
            Faulty(Ac97Fault::CdoneNeverRises), false);
      return true;
    }
    if (width != 4) return false;
    switch (offset) {
      case kGcr:
        WriteGcr(value, now);
        return true;
      case kGsr:
        tCleared = gsr_ & value & kGsrWriteOneToClear;
        gsr_ &= ~tCleared;
        return true;
      case kCar:
        if ((value & kCaip) == 0) car_ &= ~kCaip;
        return true;
      case kMisr:
        tCleared = misr_ & value & kFifoe;
        misr_ &= ~tCleared;
        return true;
      default:
        return false;  // MODR is read-only
    }
  }

  void Reset() override {
    Hold hold(*this);
    ResetLocked();
  }

  // ---- backend ----
  // For the board's other parts (the codec, the GPIO unit), which change
  // state the snapshot depends on (the ADC's slot mode, GPIO73) under the
  // lock or right after it: the snapshot stays invalid until the next access.
  std::unique_lock<SpinLock> LockUpToDate() {
    std::unique_lock<SpinLock> hold(lock_);
    BeginChange();
    CatchUpLocked();
    return hold;
  }
  void SetFault(Ac97Fault f, bool on) {
    Hold hold(*this);
    CatchUpLocked();
    faults_ = on ? faults_ | FaultBit(f) : faults_ & ~FaultBit(f);
  }
  bool CodecReady() {
    Hold hold(*this);
    return Ready(CatchUpLocked());
  }
  unsigned FifoDepth() {
    Hold hold(*this);
    CatchUpLocked();
    return count_;
  }
  std::uint64_t WordsPushed() {
    // Between samplings, the simulator's question after every poll.
    std::uint32_t gsr;
    bool idle;
    std::uint64_t pushed;
    if (Still(&gsr, &idle, &pushed) && idle) return pushed;
    Hold hold(*this);
    CatchUpLocked();
    return pushed_;
  }
  void StartLink() {
    Hold hold(*this);
    std::uint64_t now = CatchUpLocked();
    gcr_ &= ~kColdRst;
    WriteGcr(gcr_ | kColdRst, now);
    if (readyAtNs_ != kNever) readyAtNs_ = now;
  }
  bool RaiseStatus(std::uint32_t bits) {
    Hold hold(*this);
    CatchUpLocked();
    if ((bits & ~kGsrRaisedByOthers) != 0) return false;
    gsr_ |= bits;
    return true;
  }
  void SetReadyDelay(std::uint64_t ns) {
    Hold hold(*this);
    CatchUpLocked();
    readyDelayNs_ = ns;
  }
  void BeginOtherAccess(unsigned reg) {
    Hold hold(*this);
    std::uint64_t now = CatchUpLocked();
    car_ |= kCaip;  // its read of CAR
    IssueRead(reg, now, true);
  }

 private:
  // lock_ held, for as long as the state may differ from the snapshot.
  class Hold {
   public:
    explicit Hold(Ac97& a) : a_(a), lock_(a.lock_) { a_.BeginChange(); }
    ~Hold() { a_.PublishLocked(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Ac97& a_;
    std::lock_guard<SpinLock> lock_;
  };

  // Odd from here until the next PublishLocked (LockUpToDate leaves it odd:
  // its callers change state the snapshot does not see).
  void BeginChange() {
    const std::uint32_t seq = seq_.load(std::memory_order_relaxed);
    if ((seq & 1) == 0) seq_.store(seq + 1, std::memory_order_relaxed);
  }

  // Release stores and acquire loads order the snapshot against the
  // sequence number (ThreadSanitizer does not model fences; on x86 both are
  // plain moves), as the OS timer's base does.
  void PublishLocked() {
    std::uint64_t until = kNever;
    if (read_.active) until = std::min(until, read_.doneNs);
    if (write_.active) until = std::min(until, write_.doneNs);
    // Before PCR the ready time can still move (the stall is counted in
    // processor time): no snapshot then.
    if (running_ && readyAtNs_ != kNever && !Ready(caughtUpNs_)) until = caughtUpNs_;
    stillGsr_.store(gsr_ | (Ready(caughtUpNs_) ? kPcr : 0), std::memory_order_release);
    // The ADC pushes nothing while the codec is not ready or not in slot
    // mode; either changes only under the lock or at a pending frame's end.
    stillIdle_.store(!Ready(caughtUpNs_) || !CodecAdcInSlotMode(), std::memory_order_release);
    stillPushed_.store(pushed_, std::memory_order_release);
    stillFromNs_.store(caughtUpNs_, std::memory_order_release);
    stillUntilNs_.store(until, std::memory_order_release);
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // The snapshot, if the clock still stands where it holds.
  bool Still(std::uint32_t* gsr, bool* idle, std::uint64_t* pushed) const {
    const std::uint32_t before = seq_.load(std::memory_order_acquire);
    *gsr = stillGsr_.load(std::memory_order_acquire);
    *idle = stillIdle_.load(std::memory_order_acquire);
    *pushed = stillPushed_.load(std::memory_order_acquire);
    const std::uint64_t from = stillFromNs_.load(std::memory_order_acquire);
    const std::uint64_t until = stillUntilNs_.load(std::memory_order_acquire);
    if ((before & 1) != 0 || seq_.load(std::memory_order_relaxed) != before) return false;
    const std::uint64_t now = ceos::detail::ClockNow();
    return now >= from && now < until;
  }
  bool StillGsr(std::uint32_t* value) const {
    bool idle;
    std::uint64_t pushed;
    return Still(value, &idle, &pushed);
  }

  struct Pending {
    bool active = false;
    bool other = false;     // another driver's access (BeginOtherAccess)
    bool timedOut = false;  // a read the codec does not answer
    unsigned reg = 0;
    std::uint16_t value = 0;
    std::uint64_t doneNs = kNever;  // kNever: the frame never completes
  };

  bool Faulty(Ac97Fault f) const { return (faults_ & FaultBit(f)) != 0; }

  // The ready time counted in processor time: see the header.  Only for the
  // thread that released the reset, while the codec is not yet ready.
  void CountStall(std::uint64_t now) {
    if (!running_ || readyAtNs_ == kNever || now >= readyAtNs_) return;
    if (ThreadSerial() != releaser_) return;
    const double turns = static_cast<double>(ThreadCpuNs() - releaseCpuNs_) / HostNsPerTurn();
    if (turns * kDeviceNsPerTurn >= static_cast<double>(readyDelayNs_)) readyAtNs_ = now;
  }

  bool Ready(std::uint64_t t) const {
    return running_ && readyAtNs_ != kNever && t >= readyAtNs_ && !Faulty(Ac97Fault::NeverReady);
  }

  std::uint64_t FrameIndex(std::uint64_t t) const {
    return (t - linkStartNs_) * 3 / 62500;  // 48000 frames per 1e9 ns
  }

  void ResetLocked() {
    gcr_ = 0;
    gsr_ = 0;
    car_ = 0;
    misr_ = 0;
    head_ = 0;
    count_ = 0;
    lastWord_ = 0;
    status_ = 0;
    running_ = false;
    linkStartNs_ = 0;
    readyAtNs_ = kNever;
    read_ = Pending{};
    write_ = Pending{};
    caughtUpNs_ = ceos::detail::ClockNow();
    readyDelayNs_ = kCodecReadyNs;
    releaser_ = 0;
    releaseCpuNs_ = 0;
    adcOn_ = false;
    adcFrame_ = 0;
    pushed_ = 0;
    faults_ = 0;
    CodecResetRegisters();
  }

  void WriteGcr(std::uint32_t value, std::uint64_t now) {
    std::uint32_t old = gcr_;
    gcr_ = value;
    if (!(old & kColdRst) && (value & kColdRst)) {
      if (Faulty(Ac97Fault::LinkNeverStarts) || !AcLinkPinsConfigured()) return;
      running_ = true;
      linkStartNs_ = now;
      caughtUpNs_ = now;
      readyAtNs_ = now + readyDelayNs_;
      releaser_ = ThreadSerial();
      HostNsPerTurn();  // timed before the release's processor time is taken
      releaseCpuNs_ = ThreadCpuNs();
    } else if ((old & kColdRst) && !(value & kColdRst)) {
      running_ = false;
      readyAtNs_ = kNever;
      read_ = Pending{};
      write_ = Pending{};
      adcOn_ = false;
      CodecResetRegisters();
    }
  }

  // A codec access: a frame is issued; it completes one frame later if the
  // codec answers at all.  Only one access can be pending on the link: one
  // issued over another driver's access in flight loses that access.
  void Issue(Pending& p, unsigned reg, std::uint16_t value, std::uint64_t now, bool never,
             bool other) {
    for (Pending* q : {&read_, &write_}) {
      if (q->active && q->other && !other) {
        GuestError("ac97: codec access to register " + Hex(reg) +
                   " while another driver's access is in progress (CAR.CAIP was set)");
        *q = Pending{};
      }
    }
    p.active = true;
    p.other = other;
    p.timedOut = false;
    p.reg = reg;
    p.value = value;
    p.doneNs = (Ready(now) && !never) ? now + kFrameNs : kNever;
  }

  // A read: answered one frame later by a ready codec; ended by the
  // controller's time-out four frames later when the codec stays silent but
  // the link runs.
  void IssueRead(unsigned reg, std::uint64_t now, bool other) {
    const bool never = Faulty(Ac97Fault::SdoneNeverRises);
    Issue(read_, reg, 0, now, never, other);
    if (read_.doneNs == kNever && !never && running_) {
      read_.timedOut = true;
      read_.doneNs = now + kReadTimeoutFrames * kFrameNs;
    } else if (read_.doneNs != kNever && Faulty(Ac97Fault::RdcsOnRead)) {
      read_.timedOut = true;
      read_.doneNs = now + kReadTimeoutFrames * kFrameNs;
    }
  }

  std::uint32_t Pop() {
    if (count_ == 0) {
      misr_ |= kFifoe;
      return lastWord_;
    }
    lastWord_ = fifo_[head_];
    head_ = (head_ + 1) % kFifoDepth;
    --count_;
    return lastWord_;
  }

  // Runs the link from caughtUpNs_ to now: pending frames complete in time
  // order, and the ADC frames between them fill the FIFO.  Returns now.
  std::uint64_t CatchUpLocked() {
    std::uint64_t now = ceos::detail::ClockNow();
    if (now < caughtUpNs_) caughtUpNs_ = now;  // the clock was set back (a test's reset)
    CountStall(now);
    for (;;) {
      std::uint64_t next = now + 1;
      if (running_ && readyAtNs_ > caughtUpNs_ && readyAtNs_ <= now) next = readyAtNs_;
      if (read_.active && read_.doneNs <= now) next = std::min(next, read_.doneNs);
      if (write_.active && write_.doneNs <= now) next = std::min(next, write_.doneNs);
      if (next > now) break;
      RunFrames(caughtUpNs_, next);
      caughtUpNs_ = next;
      if (read_.active && read_.doneNs == next) {
        read_.active = false;
        status_ = read_.timedOut ? kDummyReadData : CodecReadRegister(read_.reg);
        gsr_ |= kSdone | (read_.timedOut ? kRdcs : 0);
        car_ &= ~kCaip;
      }
      if (write_.active && write_.doneNs == next) {
        write_.active = false;
        CodecWriteRegister(write_.reg, write_.value);
        gsr_ |= kCdone;
        car_ &= ~kCaip;
      }
    }
    RunFrames(caughtUpNs_, now);
    caughtUpNs_ = now;
    return now;
  }

  // The ADC frames in (t0, t1]; the ADC's conditions hold still across them.
  void RunFrames(std::uint64_t t0, std::uint64_t t1) {
    bool on = Ready(t0) && CodecAdcInSlotMode() && Gpio73DrivenLow();
    if (!on) {
      adcOn_ = false;
      return;
    }
    if (!adcOn_) {
      adcOn_ = true;
      adcFrame_ = 0;
    }
    std::uint64_t frames = FrameIndex(t1) - FrameIndex(t0);
    for (std::uint64_t i = 0; i < frames; ++i) {
      if (count_ == kFifoDepth) {
        misr_ |= kFifoe;
        adcFrame_ += frames - i;
        return;
      }
      fifo_[(head_ + count_) % kFifoDepth] = CodecAdcWord(adcFrame_);
      ++count_;
      ++adcFrame_;
      ++pushed_;
    }
  }

  SpinLock lock_;
  // GSR and the ADC's words pushed as the last holder of lock_ left them,
  // from the instant it was caught up to until the next instant at which
  // they can change by themselves (a pending frame's end; kNever: none),
  // behind a sequence lock: odd while a holder changes state.  A GSR read in
  // between, the driver's polls for SDONE and CDONE (some 130 reads a frame),
  // is answered from it without the lock, and so is the count of words while
  // the ADC is off (GPIO73 does not matter then; a change of it catches the
  // controller up under the lock, which leaves the snapshot invalid).
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> stillGsr_{0};
  std::atomic<bool> stillIdle_{false};  // and so the ADC pushes no word
  std::atomic<std::uint64_t> stillPushed_{0};
  std::atomic<std::uint64_t> stillFromNs_{0};
  std::atomic<std::uint64_t> stillUntilNs_{0};
  std::uint32_t gcr_, gsr_, car_, misr_;
  std::array<std::uint16_t, kFifoDepth> fifo_{};
  unsigned head_, count_;
  std::uint16_t lastWord_;
  std::uint32_t status_;  // data of the last completed status frame
  bool running_;
  std::uint64_t linkStartNs_;
  std::uint64_t readyAtNs_;
  std::uint64_t readyDelayNs_;  // from the release of COLD_RST to PCR
  std::uint64_t releaser_;      // the thread that released it (ThreadSerial)
  std::uint64_t releaseCpuNs_;  // its processor time then
  Pending read_, write_;
  std::uint64_t caughtUpNs_;
  bool adcOn_;
  std::uint64_t adcFrame_;  // frames since the ADC was switched on
  std::uint64_t pushed_;
  unsigned faults_;
};

Ac97& TheAc97() {
  static Ac97* ac97 = new Ac97;
  return *ac97;
}

}  // namespace

Model& Ac97Model() { return TheAc97(); }
bool Ac97Read(std::uint32_t offset, unsigned width, std::uint32_t* value) {
  return TheAc97().Read(offset, width, value);
}
bool Ac97Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return TheAc97().Write(offset, width, value);
}

void Ac97BeforeGpioChange() { TheAc97().LockUpToDate(); }

std::unique_lock<SpinLock> LockAc97UpToDate() { return TheAc97().LockUpToDate(); }

}  // namespace board::detail

namespace board {

using detail::TheAc97;

void SetAc97Fault(Ac97Fault fault, bool on) { TheAc97().SetFault(fault, on); }

bool CodecReady() { return TheAc97().CodecReady(); }

unsigned ModemFifoDepth() { return TheAc97().FifoDepth(); }

std::uint64_t AdcFramesPushed() { return TheAc97().WordsPushed(); }

void StartAcLink() {
  detail::GpioConfigureAcLinkPins();
  TheAc97().StartLink();
}

void SetCodecReadyDelay(std::uint64_t ns) { TheAc97().SetReadyDelay(ns); }

void RaiseAc97Status(std::uint32_t gsrBits) {
  if (!TheAc97().RaiseStatus(gsrBits)) {
    detail::GuestError("board: RaiseAc97Status(" + detail::Hex(gsrBits) +
                       "): only GSCI, PRIRES and SECRES are raised by other drivers");
  }
}

void BeginOtherCodecAccess(std::uint8_t reg) {
  if (reg > 0x7E || reg % 2 != 0) {
    detail::GuestError("board: BeginOtherCodecAccess(" + std::to_string(reg) +
                       "): no such codec register");
    return;
  }
  TheAc97().BeginOtherAccess(reg);
}

namespace {

struct StatusBitName {
  std::uint32_t mask;
  const char* name;
  const char* owner;
};
// Whose each write-one-to-clear bit is: the codec-access bits belong to the
// driver that holds the link (ACLINK_CONTROL), FIFOE to the modem FIFO's
// user (MODEMFIFO_CONTROL).
constexpr std::array<StatusBitName, 6> kGsrBits{{
    {1u << 0, "GSCI", "the codec GPIO user's"},
    {1u << 10, "PRIRES", "the audio driver's"},
    {1u << 11, "SECRES", "the audio driver's"},
    {1u << 15, "RDCS", "the codec access's"},
    {1u << 18, "SDONE", "the codec access's"},
    {1u << 19, "CDONE", "the codec access's"},
}};
constexpr StatusBitName kMisrFifoe{1u << 4, "FIFOE", "the modem FIFO user's"};

}  // namespace

std::string DescribeCleared(const Access& access) {
  std::string out;
  auto add = [&](const StatusBitName& b) {
    if ((access.cleared & b.mask) == 0) return;
    if (!out.empty()) out += ", ";
    out += std::string(b.name) + " (" + b.owner + ")";
  };
  if (access.block != "ac97" || !access.write) return out;
  if (access.offset == 0x1C) {
    for (const StatusBitName& b : kGsrBits) add(b);
  } else if (access.offset == 0x118) {
    add(kMisrFifoe);
  }
  return out;
}

}  // namespace board
