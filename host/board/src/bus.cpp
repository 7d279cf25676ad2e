// The register bus: the seam's READ_REGISTER_* / WRITE_REGISTER_* accessors,
// which route every access to the model or the memory behind its address, and
// the access log they feed.
//
// An address resolves in this order: a static peripheral page, static memory,
// then the view table (map.h), which maps a view's page to what it is bound
// to.  Anything else is a guest error and reads as 0.
//
// Speed.  Target code polls registers in tight loops, so the path of a model
// access is kept short: the width is a constant in each accessor, the GPIO
// unit (the one reached most) is called inline and the other models by direct
// call, and every rare outcome (a misfit access, the log) is out of line.
#include <algorithm>
#include <mutex>
#include <vector>

#include "gpio_unit.h"
#include "map.h"

#include <ceos/backend.h>
#include <ceseam/platform.h>

namespace board::detail {

BOARD_TLS unsigned tLastBlock = kModelCount;
BOARD_TLS std::uint32_t tCleared = 0;

namespace {

struct Target {
  std::uint32_t binding;  // kBindModel | id, kBindMemRw, kBindMemRo or kUnbound
};

// Every static register page and memory region lies in this window of pages;
// an address outside it (any view on a 64-bit host) goes straight to the view
// table.  A view inside it is still found there, after the static checks.
constexpr std::uintptr_t kStaticFirstPage = 0xA0000;
constexpr std::uintptr_t kStaticPages = 0x8000;
static_assert(std::all_of(kMemRegions.begin(), kMemRegions.end(), [](const MemRegion& r) {
  return (r.base >> kPageShift) - kStaticFirstPage < kStaticPages &&
         ((r.base + r.size - 1) >> kPageShift) - kStaticFirstPage < kStaticPages;
}));
static_assert(std::all_of(kPeripheralPages.begin(), kPeripheralPages.end(),
                          [](const auto& p) { return p.page - kStaticFirstPage < kStaticPages; }));

inline Target ResolveStatic(std::uintptr_t addr, std::uintptr_t page) {
  switch (page) {
    case 0xA7000:
      return {kBindModel | kGpio};
    case 0xA6C00:
      return {kBindModel | kOst};
    case 0xA6E00:
      return {kBindModel | kPwm};
    case 0xA6700:
      return {kBindModel | kAc97};
    default:
      break;
  }
  if (const MemRegion* r = FindMemRegion(addr)) {
    if (!gMapOk.load(std::memory_order_relaxed)) return {kUnbound};
    return {r->rom ? kBindMemRo : kBindMemRw};
  }
  return {LookUpView(page)};
}

inline Target Resolve(std::uintptr_t addr) {
  std::uintptr_t page = addr >> kPageShift;
  if (page - kStaticFirstPage < kStaticPages) return ResolveStatic(addr, page);
  return {LookUpView(page)};
}

// ---- access log ----------------------------------------------------------------

struct Log {
  std::mutex lock;
  std::vector<Access> entries;
  bool includeOscr = false;
};
Log& L() {
  static Log* log = new Log;  // never destroyed: accessors may run at exit
  return *log;
}
std::atomic<bool> gLogOn{false};

void Record(const Model& model, std::uint32_t offset, unsigned width, bool write,
            std::uint32_t value, std::uint32_t cleared) {
  Log& log = L();
  std::lock_guard<std::mutex> hold(log.lock);
  if (!log.includeOscr && &model == &OstModel() && offset == 0x10 && !write) return;
  log.entries.push_back(
      Access{ceos::detail::ClockNow(), model.Name(), offset, width, write, value, cleared});
}

// ---- memory ----------------------------------------------------------------------

std::uint32_t MemRead(std::uintptr_t addr, unsigned width) {
  if ((addr & (width - 1)) != 0) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      v |= std::uint32_t{*reinterpret_cast<volatile std::uint8_t*>(addr + i)} << (8 * i);
    }
    return v;
  }
  switch (width) {
    case 1:
      return *reinterpret_cast<volatile std::uint8_t*>(addr);
    case 2:
      return *reinterpret_cast<volatile std::uint16_t*>(addr);
    default:
      return *reinterpret_cast<volatile std::uint32_t*>(addr);
  }
}

void MemWrite(std::uintptr_t addr, unsigned width, std::uint32_t value) {
  if ((addr & (width - 1)) != 0) {
    for (unsigned i = 0; i < width; ++i) {
      *reinterpret_cast<volatile std::uint8_t*>(addr + i) =
          static_cast<std::uint8_t>(value >> (8 * i));
    }
    return;
  }
  switch (width) {
    case 1:
      *reinterpret_cast<volatile std::uint8_t*>(addr) = static_cast<std::uint8_t>(value);
      break;
    case 2:
      *reinterpret_cast<volatile std::uint16_t*>(addr) = static_cast<std::uint16_t>(value);
      break;
    default:
      *reinterpret_cast<volatile std::uint32_t*>(addr) = value;
      break;
  }
}

// ---- models ----------------------------------------------------------------------

// The model behind a binding, by direct call (see board_internal.h).
// The GPIO unit, which the driver reaches most, is tested first and inlined.
inline bool ModelRead(unsigned id, std::uint32_t offset, unsigned width, std::uint32_t* value,
                      const void* site) {
  if (id == kGpio) [[likely]]
    return gpio::TheGpio().Read(offset, width, value);
  switch (id) {
    case kOst:
      return OstRead(offset, width, value, site);
    case kPwm:
      return PwmRead(offset, width, value);
    default:
      return Ac97Read(offset, width, value);
  }
}

inline bool ModelWrite(unsigned id, std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (id == kGpio) [[likely]]
    return gpio::TheGpio().WriteInline(offset, width, value);
  switch (id) {
    case kOst:
      return OstWrite(offset, width, value);
    case kPwm:
      return PwmWrite(offset, width, value);
    default:
      return Ac97Write(offset, width, value);
  }
}

// The rare outcomes of a model access, out of line so that the accessors'
// fast paths need no stack frame of their own.
[[gnu::cold, gnu::noinline]] void ReadMisfit(unsigned id, std::uint32_t offset, unsigned width) {
  ModelError(ModelById(id), offset, width, false, 0);
}
[[gnu::cold, gnu::noinline]] void WriteMisfit(unsigned id, std::uint32_t offset, unsigned width,
                                              std::uint32_t value) {
  ModelError(ModelById(id), offset, width, true, value);
}
[[gnu::noinline]] void RecordRead(unsigned id, std::uint32_t offset, unsigned width,
                                  std::uint32_t value) {
  Record(ModelById(id), offset, width, false, value, 0);
}
[[gnu::noinline]] void RecordWrite(unsigned id, std::uint32_t offset, unsigned width,
                                   std::uint32_t value) {
  // Only the AC97 controller reports what its writes cleared; it sets the
  // note on each of its writes, so what another model's write finds is stale.
  Record(ModelById(id), offset, width, true, value, id == kAc97 ? tCleared : 0);
}

// Inlined into each accessor, so that the width is a constant there.
[[gnu::always_inline]] inline std::uint32_t Read(std::uintptr_t addr, unsigned width,
                                                 const void* site) {
  Target t = Resolve(addr);
  if ((t.binding & 0xF00) == kBindModel) [[likely]] {
    unsigned id = t.binding & 0xFF;
    std::uint32_t offset = static_cast<std::uint32_t>(addr & (kPage - 1));
    std::uint32_t value = 0;
    if ((offset & (width - 1)) != 0 || !ModelRead(id, offset, width, &value, site)) [[unlikely]] {
      ReadMisfit(id, offset, width);
      value = 0;
    }
    if (gLogOn.load(std::memory_order_relaxed)) [[unlikely]] {
      RecordRead(id, offset, width, value);
    }
    tLastBlock = id;
    return value;
  }
  tLastBlock = kModelCount;
  if (t.binding == kBindMemRw || t.binding == kBindMemRo) return MemRead(addr, width);
  AddressError(addr, width, false, false);
  return 0;
}

[[gnu::always_inline]] inline void Write(std::uintptr_t addr, unsigned width, std::uint32_t value) {
  Target t = Resolve(addr);
  if ((t.binding & 0xF00) == kBindModel) [[likely]] {
    unsigned id = t.binding & 0xFF;
    std::uint32_t offset = static_cast<std::uint32_t>(addr & (kPage - 1));
    if ((offset & (width - 1)) != 0 || !ModelWrite(id, offset, width, value)) [[unlikely]] {
      WriteMisfit(id, offset, width, value);
    }
    if (gLogOn.load(std::memory_order_relaxed)) [[unlikely]] {
      RecordWrite(id, offset, width, value);
    }
    tLastBlock = id;
    return;
  }
  tLastBlock = kModelCount;
  if (t.binding == kBindMemRw) {
    MemWrite(addr, width, value);
    return;
  }
  AddressError(addr, width, true, t.binding == kBindMemRo);
}

}  // namespace
}  // namespace board::detail

using board::detail::Read;
using board::detail::Write;

extern "C" {

// Each read passes on its caller's return address: the instruction that read.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
  return static_cast<UCHAR>(
      Read(reinterpret_cast<std::uintptr_t>(reg), 1, __builtin_return_address(0)));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
  return static_cast<USHORT>(
      Read(reinterpret_cast<std::uintptr_t>(reg), 2, __builtin_return_address(0)));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
  return Read(reinterpret_cast<std::uintptr_t>(reg), 4, __builtin_return_address(0));
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
  Write(reinterpret_cast<std::uintptr_t>(reg), 1, value);
}
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
  Write(reinterpret_cast<std::uintptr_t>(reg), 2, value);
}
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
  Write(reinterpret_cast<std::uintptr_t>(reg), 4, value);
}

}  // extern "C"

namespace board {

std::uint32_t ReadRegisterFrom(volatile void* reg, const void* site) {
  return Read(reinterpret_cast<std::uintptr_t>(reg), 4, site);
}

void StartAccessLog(bool includeOscr) {
  detail::Log& log = detail::L();
  {
    std::lock_guard<std::mutex> hold(log.lock);
    log.includeOscr = includeOscr;
  }
  detail::gLogOn.store(true, std::memory_order_relaxed);
}

void StopAccessLog() { detail::gLogOn.store(false, std::memory_order_relaxed); }

std::vector<Access> AccessLog() {
  detail::Log& log = detail::L();
  std::lock_guard<std::mutex> hold(log.lock);
  return log.entries;
}

void ClearAccessLog() {
  detail::Log& log = detail::L();
  std::lock_guard<std::mutex> hold(log.lock);
  log.entries.clear();
}

}  // namespace board
