// GPIO unit of the PXA25x: pins 0 to 84 in three banks (bank 2 holds pins
// 64-84), at 0xA7000000.
//
// Modelled: GPLR0-2 (levels), GPDR0-2 (directions), GPSR0-2 / GPCR0-2 (set and
// clear of the output latch), GRER0-2 / GFER0-2 (rising / falling edge
// enables), GEDR0-2 (edge status), GAFR0_L to GAFR2_U (alternate functions,
// two bits a pin).  The board drives input pins (board::SetInputPin); a pin
// configured as an output shows its latch in GPLR.
//
// Left out: what an alternate function does to a pin (the level is still
// latch or input), interrupts from GEDR, sleep-mode state.
//
// Reading of the manual taken:
//  - GPSR and GPCR are write-only; they read as 0.  The platform's drivers
//    update them with read-modify-writes, which therefore set or clear only
//    the bits they name.
//  - GPLR is read-only; a write to it is reported as a guest error.
//  - Edge detection follows the level shown in GPLR, whatever drives it (an
//    input change or an output written through GPSR/GPCR/GPDR); writing
//    GRER/GFER does not itself raise an edge.  GEDR bits are write-one-to-clear.
//  - At power-on every pin is an input, the latches are 0, and every input
//    reads high (pulled up) until the board drives it.
//  - Bits for pins above 84 read as 0 and ignore writes.
#include "board_internal.h"

#include <array>
#include <mutex>

namespace board::detail {
namespace {

constexpr unsigned kPins = 85;
constexpr std::array<std::uint32_t, 3> kBankMask{0xFFFFFFFFu, 0xFFFFFFFFu, 0x001FFFFFu};
// GAFR0_L .. GAFR2_U: GAFR2_U holds pins 80-95, of which 80-84 exist.
constexpr std::array<std::uint32_t, 6> kAfrMask{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                                0xFFFFFFFFu, 0xFFFFFFFFu, 0x000003FFu};

// What a register does, as data; the offset is the index times 4.
enum class Kind { Level, Direction, Set, Clear, RiseEnable, FallEnable, EdgeStatus, AltFunction };
struct Reg {
  const char* name;
  Kind kind;
  unsigned index;  // bank, or GAFR register 0..5
};
constexpr std::array<Reg, 27> kRegs{{
    {"GPLR0", Kind::Level, 0},         {"GPLR1", Kind::Level, 1},
    {"GPLR2", Kind::Level, 2},         {"GPDR0", Kind::Direction, 0},
    {"GPDR1", Kind::Direction, 1},     {"GPDR2", Kind::Direction, 2},
    {"GPSR0", Kind::Set, 0},           {"GPSR1", Kind::Set, 1},
    {"GPSR2", Kind::Set, 2},           {"GPCR0", Kind::Clear, 0},
    {"GPCR1", Kind::Clear, 1},         {"GPCR2", Kind::Clear, 2},
    {"GRER0", Kind::RiseEnable, 0},    {"GRER1", Kind::RiseEnable, 1},
    {"GRER2", Kind::RiseEnable, 2},    {"GFER0", Kind::FallEnable, 0},
    {"GFER1", Kind::FallEnable, 1},    {"GFER2", Kind::FallEnable, 2},
    {"GEDR0", Kind::EdgeStatus, 0},    {"GEDR1", Kind::EdgeStatus, 1},
    {"GEDR2", Kind::EdgeStatus, 2},    {"GAFR0_L", Kind::AltFunction, 0},
    {"GAFR0_U", Kind::AltFunction, 1}, {"GAFR1_L", Kind::AltFunction, 2},
    {"GAFR1_U", Kind::AltFunction, 3}, {"GAFR2_L", Kind::AltFunction, 4},
    {"GAFR2_U", Kind::AltFunction, 5},
}};

class Gpio final : public Model {
 public:
  std::string_view Name() const override { return "gpio"; }
  std::uint32_t Base() const override { return 0xA7000000u; }
  std::uint32_t Size() const override { return 0x6C; }

  bool Read(std::uint32_t offset, unsigned width, std::uint32_t* value) override {
    if (width != 4 || offset >= Size()) return false;
    const Reg& r = kRegs[offset / 4];
    switch (r.kind) {
      case Kind::Level:
        *value = Level(r.index);
        break;
      case Kind::Direction:
        *value = dir_[r.index].load(std::memory_order_acquire);
        break;
      case Kind::Set:
      case Kind::Clear:
        *value = 0;
        break;
      case Kind::RiseEnable:
        *value = rer_[r.index].load(std::memory_order_acquire);
        break;
      case Kind::FallEnable:
        *value = fer_[r.index].load(std::memory_order_acquire);
        break;
      case Kind::EdgeStatus:
        *value = edr_[r.index].load(std::memory_order_acquire);
        break;
      case Kind::AltFunction:
        *value = afr_[r.index].load(std::memory_order_acquire);
        break;
    }
    return true;
  }

  bool Write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    if (width != 4 || offset >= Size()) return false;
    const Reg& r = kRegs[offset / 4];
    const unsigned b = r.index;
    std::lock_guard<SpinLock> hold(lock_);
    switch (r.kind) {
      case Kind::Level:
        return false;  // read-only
      case Kind::Direction:
        ChangePins(b, [&] { dir_[b].store(value & kBankMask[b], std::memory_order_release); });
        break;
      case Kind::Set:
        ChangePins(b, [&] { Store(latch_[b], Load(latch_[b]) | (value & kBankMask[b])); });
        break;
      case Kind::Clear:
        ChangePins(b, [&] { Store(latch_[b], Load(latch_[b]) & ~value); });
        break;
      case Kind::RiseEnable:
        rer_[b].store(value & kBankMask[b], std::memory_order_release);
        break;
      case Kind::FallEnable:
        fer_[b].store(value & kBankMask[b], std::memory_order_release);
        break;
      case Kind::EdgeStatus:
        Store(edr_[b], Load(edr_[b]) & ~value);
        break;
      case Kind::AltFunction:
        afr_[b].store(value & kAfrMask[b], std::memory_order_release);
        break;
    }
    return true;
  }

  void Reset() override {
    std::lock_guard<SpinLock> hold(lock_);
    for (unsigned b = 0; b < 3; ++b) {
      dir_[b] = 0;
      latch_[b] = 0;
      input_[b] = kBankMask[b];
      rer_[b] = 0;
      fer_[b] = 0;
      edr_[b] = 0;
    }
    for (auto& a : afr_) a = 0;
  }

  std::uint32_t Level(unsigned b) const {
    std::uint32_t dir = dir_[b].load(std::memory_order_acquire);
    return ((latch_[b].load(std::memory_order_acquire) & dir) |
            (input_[b].load(std::memory_order_acquire) & ~dir)) &
           kBankMask[b];
  }

  void SetInput(unsigned pin, bool high) {
    unsigned b = pin / 32;
    std::uint32_t bit = 1u << (pin % 32);
    std::lock_guard<SpinLock> hold(lock_);
    ChangePins(b, [&] { Store(input_[b], high ? Load(input_[b]) | bit : Load(input_[b]) & ~bit); });
  }

  std::uint32_t Dir(unsigned b) const { return dir_[b].load(std::memory_order_acquire); }
  std::uint32_t Latch(unsigned b) const { return latch_[b].load(std::memory_order_acquire); }
  std::uint32_t Afr(unsigned i) const { return afr_[i].load(std::memory_order_acquire); }

  void ConfigureAcLinkPins() {
    std::lock_guard<SpinLock> hold(lock_);
    ChangePins(0, [&] {
      dir_[0].store((dir_[0].load() & ~0x30000000u) | 0xC0000000u, std::memory_order_release);
    });
    afr_[1].store((afr_[1].load() & 0x00FFFFFFu) | 0xA5000000u, std::memory_order_release);
  }

 private:
  // Applies a change to bank b's pins (lock held) and latches the edges it
  // makes.  Bank 2 carries GPIO73, which gates the codec's ADC: the AC-link
  // catches up first, so frames before the change see the old level.
  template <typename Change>
  void ChangePins(unsigned b, Change change) {
    if (b == 2) Ac97BeforeGpioChange();
    std::uint32_t before = Level(b);
    change();
    std::uint32_t after = Level(b);
    std::uint32_t changed = before ^ after;
    std::uint32_t edges = (changed & after & rer_[b].load(std::memory_order_relaxed)) |
                          (changed & ~after & fer_[b].load(std::memory_order_relaxed));
    if (edges != 0) Store(edr_[b], Load(edr_[b]) | edges);
  }

  // State changes only under lock_, so a writer needs no atomic read-modify-
  // write; readers take no lock and see each register whole.
  static std::uint32_t Load(const std::atomic<std::uint32_t>& a) {
    return a.load(std::memory_order_relaxed);
  }
  static void Store(std::atomic<std::uint32_t>& a, std::uint32_t v) {
    a.store(v, std::memory_order_release);
  }

  SpinLock lock_;
  std::array<std::atomic<std::uint32_t>, 3> dir_{};
  std::array<std::atomic<std::uint32_t>, 3> latch_{};
  std::array<std::atomic<std::uint32_t>, 3> input_{};
  std::array<std::atomic<std::uint32_t>, 3> rer_{};
  std::array<std::atomic<std::uint32_t>, 3> fer_{};
  std::array<std::atomic<std::uint32_t>, 3> edr_{};
  std::array<std::atomic<std::uint32_t>, 6> afr_{};
};

Gpio& TheGpio() {
  static Gpio* gpio = [] {
    auto* g = new Gpio;
    g->Reset();
    return g;
  }();
  return *gpio;
}

bool CheckPin(const char* what, unsigned pin) {
  if (pin < kPins) return true;
  GuestError(std::string("board: ") + what + "(" + std::to_string(pin) + "): no such pin");
  return false;
}

}  // namespace

Model& GpioModel() { return TheGpio(); }

bool Gpio73DrivenLow() {
  const std::uint32_t bit = 1u << (73 - 64);
  Gpio& g = TheGpio();
  return (g.Dir(2) & bit) != 0 && (g.Latch(2) & bit) == 0;
}

bool AcLinkPinsConfigured() {
  Gpio& g = TheGpio();
  return (g.Dir(0) & 0xF0000000u) == 0xC0000000u && (g.Afr(1) >> 24) == 0xA5u;
}

void GpioConfigureAcLinkPins() { TheGpio().ConfigureAcLinkPins(); }

}  // namespace board::detail

namespace board {

using detail::CheckPin;
using detail::TheGpio;

void SetInputPin(unsigned pin, bool high) {
  if (CheckPin("SetInputPin", pin)) TheGpio().SetInput(pin, high);
}

bool PinLevel(unsigned pin) {
  return CheckPin("PinLevel", pin) && ((TheGpio().Level(pin / 32) >> (pin % 32)) & 1u) != 0;
}

bool PinIsOutput(unsigned pin) {
  return CheckPin("PinIsOutput", pin) && ((TheGpio().Dir(pin / 32) >> (pin % 32)) & 1u) != 0;
}

unsigned PinAltFunction(unsigned pin) {
  if (!CheckPin("PinAltFunction", pin)) return 0;
  return (TheGpio().Afr(pin / 16) >> (2 * (pin % 16))) & 3u;
}

std::uint32_t PeekGpio(std::uint32_t offset) {
  std::uint32_t value = 0;
  if (offset % 4 != 0 || !TheGpio().Read(offset, 4, &value)) {
    detail::GuestError("board: PeekGpio(+" + std::to_string(offset) + "): no such register");
    return 0;
  }
  return value;
}

}  // namespace board
