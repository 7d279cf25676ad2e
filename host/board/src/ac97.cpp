// AC97 controller of the PXA25x (the AC-link) at 0xA6700000, 768 bytes, with
// the primary codec (codec.cpp) behind it.
//
// Modelled:
//  - GCR (+0x0C): COLD_RST (bit 1).  Setting it releases the link from cold
//    reset; the link then runs only if the AC-link pins are set up as the
//    platform sets them (GPIO28/29 inputs with alternate function 1, GPIO30/31
//    outputs with alternate function 2) at that moment, and the primary codec
//    reports ready (GSR.PCR) one bus access later.  Clearing it puts the link
//    back into cold reset and resets the codec.  Other GCR bits are kept as
//    written, without effect.
//  - GSR (+0x1C): PCR (bit 8) read-only; RDCS (15), SDONE (18), CDONE (19) set
//    by the controller and write-one-to-clear.  Other bits read as 0.
//  - CAR (+0x20): CAIP (bit 0) is set by any access to the codec window and
//    cleared by software writing it as 0.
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
//
// Left out: PCM and mic FIFOs, modem out, DMA, interrupts, the secondary
// codec, warm reset, the codec's own power states.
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
// codec), RDCS raised by every completed read, the codec never ready (PCR
// stays 0 and the codec answers no frame), the link never started (COLD_RST
// has no effect).
#include "board_internal.h"

#include <ceos/backend.h>

#include <array>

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
constexpr std::uint32_t kPcr = 1u << 8;
constexpr std::uint32_t kRdcs = 1u << 15;
constexpr std::uint32_t kSdone = 1u << 18;
constexpr std::uint32_t kCdone = 1u << 19;
constexpr std::uint32_t kGsrWriteOneToClear = kRdcs | kSdone | kCdone;
constexpr std::uint32_t kCaip = 1u << 0;
constexpr std::uint32_t kFifoe = 1u << 4;

constexpr std::uint64_t kBusNs = 160;
constexpr std::uint64_t kFrameNs = 20834;  // 1/48000 s, rounded up
constexpr unsigned kFifoDepth = 16;

unsigned FaultBit(Ac97Fault f) { return 1u << static_cast<unsigned>(f); }

class Ac97 final : public Model {
 public:
  Ac97() { ResetLocked(); }

  std::string_view Name() const override { return "ac97"; }
  std::uint32_t Base() const override { return 0xA6700000u; }
  std::uint32_t Size() const override { return 0x300; }

  bool Read(std::uint32_t offset, unsigned width, std::uint32_t* value) override {
    ceos::detail::ChargeBusy(kBusNs);
    std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t now = CatchUpLocked();
    if (offset >= kWindow && offset < kWindowEnd) {
      if ((offset - kWindow) % 4 != 0 || (width != 2 && width != 4)) return false;
      *value = status_;
      Issue(read_, (offset - kWindow) / 2, 0, now, Faulty(Ac97Fault::SdoneNeverRises));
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
        *value = (car_ | (Faulty(Ac97Fault::CaipStuck) ? kCaip : 0));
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
    std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t now = CatchUpLocked();
    if (offset >= kWindow && offset < kWindowEnd) {
      if ((offset - kWindow) % 4 != 0 || (width != 2 && width != 4)) return false;
      Issue(write_, (offset - kWindow) / 2, static_cast<std::uint16_t>(value), now,
            Faulty(Ac97Fault::CdoneNeverRises));
      return true;
    }
    if (width != 4) return false;
    switch (offset) {
      case kGcr:
        WriteGcr(value, now);
        return true;
      case kGsr:
        gsr_ &= ~(value & kGsrWriteOneToClear);
        return true;
      case kCar:
        car_ = value & kCaip;
        return true;
      case kMisr:
        misr_ &= ~(value & kFifoe);
        return true;
      default:
        return false;  // MODR is read-only
    }
  }

  void Reset() override {
    std::lock_guard<std::mutex> hold(lock_);
    ResetLocked();
  }

  // ---- backend ----
  std::unique_lock<std::mutex> LockUpToDate() {
    std::unique_lock<std::mutex> hold(lock_);
    CatchUpLocked();
    return hold;
  }
  void SetFault(Ac97Fault f, bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    CatchUpLocked();
    faults_ = on ? faults_ | FaultBit(f) : faults_ & ~FaultBit(f);
  }
  bool CodecReady() {
    std::lock_guard<std::mutex> hold(lock_);
    return Ready(CatchUpLocked());
  }
  unsigned FifoDepth() {
    std::lock_guard<std::mutex> hold(lock_);
    CatchUpLocked();
    return count_;
  }
  std::uint64_t WordsPushed() {
    std::lock_guard<std::mutex> hold(lock_);
    CatchUpLocked();
    return pushed_;
  }
  void StartLink() {
    std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t now = CatchUpLocked();
    gcr_ &= ~kColdRst;
    WriteGcr(gcr_ | kColdRst, now);
    if (readyAtNs_ != kNever) readyAtNs_ = now;
  }

 private:
  struct Pending {
    bool active = false;
    unsigned reg = 0;
    std::uint16_t value = 0;
    std::uint64_t doneNs = kNever;  // kNever: the frame never completes
  };

  bool Faulty(Ac97Fault f) const { return (faults_ & FaultBit(f)) != 0; }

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
      readyAtNs_ = now + kBusNs;
    } else if ((old & kColdRst) && !(value & kColdRst)) {
      running_ = false;
      readyAtNs_ = kNever;
      read_ = Pending{};
      write_ = Pending{};
      adcOn_ = false;
      CodecResetRegisters();
    }
  }

  // A codec access: CAIP rises and a frame is issued; it completes one frame
  // later if the codec answers at all.
  void Issue(Pending& p, unsigned reg, std::uint16_t value, std::uint64_t now, bool never) {
    car_ |= kCaip;
    p.active = true;
    p.reg = reg;
    p.value = value;
    p.doneNs = (Ready(now) && !never) ? now + kFrameNs : kNever;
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
        status_ = CodecReadRegister(read_.reg);
        gsr_ |= kSdone | (Faulty(Ac97Fault::RdcsOnRead) ? kRdcs : 0);
      }
      if (write_.active && write_.doneNs == next) {
        write_.active = false;
        CodecWriteRegister(write_.reg, write_.value);
        gsr_ |= kCdone;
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

  std::mutex lock_;
  std::uint32_t gcr_, gsr_, car_, misr_;
  std::array<std::uint16_t, kFifoDepth> fifo_{};
  unsigned head_, count_;
  std::uint16_t lastWord_;
  std::uint16_t status_;  // data of the last completed status frame
  bool running_;
  std::uint64_t linkStartNs_;
  std::uint64_t readyAtNs_;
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

std::unique_lock<std::mutex> LockAc97UpToDate() { return TheAc97().LockUpToDate(); }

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

}  // namespace board
