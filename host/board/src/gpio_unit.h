// The GPIO unit's model (gpio.cpp holds its description and backend), in a
// header so that the address map's dispatch can inline its register accesses.
#pragma once

#include "board_internal.h"

#include <array>
#include <mutex>

// In a namespace of its own: the register table's names are the unit's own.
namespace board::detail::gpio {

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

// A read of a write-only register (GPSR, GPCR): a guest error.
[[gnu::cold, gnu::noinline]] CEOS_HIDDEN void WriteOnlyRead(const char* name);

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
        // What the silicon returns is undefined; 0 stands for it here.
        WriteOnlyRead(r.name);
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
    return WriteInline(offset, width, value);
  }

  // The register bus's form: a write that changes nothing (the driver's
  // read-modify-writes, mostly) is decided inline; the rest goes out of line
  // under the lock.
  [[gnu::always_inline]] bool WriteInline(std::uint32_t offset, unsigned width,
                                          std::uint32_t value) {
    if (width != 4 || offset >= Size()) return false;
    const Reg& r = kRegs[offset / 4];
    if (r.kind == Kind::Level) return false;  // read-only
    if (ChangesNothing(r.kind, r.index, value)) return true;
    return WriteLocked(r, value);
  }

  [[gnu::noinline]] bool WriteLocked(const Reg& r, std::uint32_t value) {
    const unsigned b = r.index;
    std::lock_guard<SpinLock> hold(lock_);
    switch (r.kind) {
      case Kind::Level:
        return false;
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
  // Whether a write would leave every register as it is: then it moves no pin
  // and latches no edge, and doing nothing is the same write, linearised at
  // these loads.  The driver's read-modify-writes mostly are such writes, and
  // this keeps them off the lock.  A pin write to bank 2 always takes the
  // locked path, which brings the AC-link up to date first as before.
  bool ChangesNothing(Kind kind, unsigned b, std::uint32_t value) const {
    if (b == 2 && (kind == Kind::Direction || kind == Kind::Set || kind == Kind::Clear)) {
      return false;
    }
    switch (kind) {
      case Kind::Direction:
        return dir_[b].load(std::memory_order_acquire) == (value & kBankMask[b]);
      case Kind::Set:
        return (value & kBankMask[b] & ~latch_[b].load(std::memory_order_acquire)) == 0;
      case Kind::Clear:
        return (value & latch_[b].load(std::memory_order_acquire)) == 0;
      case Kind::RiseEnable:
        return rer_[b].load(std::memory_order_acquire) == (value & kBankMask[b]);
      case Kind::FallEnable:
        return fer_[b].load(std::memory_order_acquire) == (value & kBankMask[b]);
      case Kind::EdgeStatus:
        return (value & edr_[b].load(std::memory_order_acquire)) == 0;
      case Kind::AltFunction:
        return afr_[b].load(std::memory_order_acquire) == (value & kAfrMask[b]);
      case Kind::Level:
        break;
    }
    return false;
  }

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
  std::array<std::atomic<std::uint32_t>, 3> input_{kBankMask[0], kBankMask[1], kBankMask[2]};
  std::array<std::atomic<std::uint32_t>, 3> rer_{};
  std::array<std::atomic<std::uint32_t>, 3> fer_{};
  std::array<std::atomic<std::uint32_t>, 3> edr_{};
  std::array<std::atomic<std::uint32_t>, 6> afr_{};
};

// The one GPIO unit: constant-initialised in the power-on state that Reset()
// restores, never destroyed (accessors may run at exit).
extern CEOS_HIDDEN constinit Immortal<Gpio> gGpio;
inline Gpio& TheGpio() { return gGpio.value; }

}  // namespace board::detail::gpio
