// The board's address map as its own files see it: where memory and register
// blocks sit, the memory files behind the memory, the reservations that
// VirtualAlloc made, and the view table that tells what a view's page is bound
// to.  map.cpp owns all of it; the register bus (bus.cpp) reads the view table
// on every access without a lock, the virtual-memory services
// (virtual_memory.cpp) and the backend (backend.cpp) change it under Map::lock.
//
// View table.  A fixed open-addressed table of view pages, read without a
// lock: a page number, once entered, is never removed, only rebound (a freed
// view's pages are bound to nothing).  mmap hands the same addresses out again,
// so the number of distinct pages stays small; the table refuses new pages
// when it is three quarters full.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "board_internal.h"

namespace board::detail {

inline constexpr std::uintptr_t kPage = 4096;
inline constexpr unsigned kPageShift = 12;

inline constexpr std::uintptr_t kRomBase = 0xA0000000u;
// Twice the window the installer searches, so a tag past it has somewhere to be.
inline constexpr std::size_t kRomSize = 0x200000;
inline constexpr std::uintptr_t kBelowPageBase = 0xA200A000u;
inline constexpr std::uintptr_t kPageBase = 0xA200B000u;
inline constexpr std::uintptr_t kBacklightLevelAddress = 0xA200AFFCu;
inline constexpr std::uintptr_t kPageMemSpan = 2 * kPage;  // below-page + page

struct MemRegion {
  const char* name;
  std::uintptr_t base;
  std::size_t size;
  bool rom;  // which memfd; the ROM is read-only
  off_t fileOffset;
};
inline constexpr std::array<MemRegion, 3> kMemRegions{{
    {"ROM window", kRomBase, kRomSize, true, 0},
    {"page below DRIVER_GLOBALS", kBelowPageBase, kPage, false, static_cast<off_t>(kPage)},
    {"DRIVER_GLOBALS", kPageBase, kPage, false, 0},
}};

struct PeripheralPage {
  std::uintptr_t page;  // page number
  ModelId id;
};
inline constexpr std::array<PeripheralPage, kModelCount> kPeripheralPages{{
    {0xA7000, kGpio},
    {0xA6C00, kOst},
    {0xA6E00, kPwm},
    {0xA6700, kAc97},
}};

CEOS_HIDDEN Model& ModelById(unsigned id);

struct Reservation {
  std::uintptr_t base;
  std::size_t size;       // whole pages
  std::size_t requested;  // what VirtualAlloc was asked for
};

// What a view page (or a static address) is bound to.
inline constexpr std::uint32_t kUnbound = 0;
inline constexpr std::uint32_t kBindModel = 0x100;  // | model id
inline constexpr std::uint32_t kBindMemRw = 0x200;
inline constexpr std::uint32_t kBindMemRo = 0x300;

inline constexpr unsigned kViewSlotBits = 14;
inline constexpr std::size_t kViewSlots = std::size_t{1} << kViewSlotBits;
struct ViewSlot {
  std::atomic<std::uintptr_t> page{0};  // 0 = empty (page 0 is never mapped)
  std::atomic<std::uint32_t> binding{kUnbound};
};
extern CEOS_HIDDEN ViewSlot gViews[kViewSlots];

struct Map {
  std::once_flag once;
  bool ok = false;
  int pageFd = -1;
  int romFd = -1;
  std::size_t romExtent = 0;  // bytes of the ROM last loaded (the rest is 0xFF)
  std::mutex lock;            // reservations and view-table writers
  std::vector<Reservation> reservations;
  std::size_t viewPages = 0;  // keys in gViews
};
// The map, set up on first use (and as the library loads).
CEOS_HIDDEN Map& EnsureMap();
// Set once the fixed mappings are all in place; read without a lock.
extern CEOS_HIDDEN std::atomic<bool> gMapOk;

// Places a mapping at its fixed address (placement.cpp).
CEOS_HIDDEN bool PlaceFixed(const char* name, std::uintptr_t addr, std::size_t len, int prot,
                            int flags, int fd, off_t offset);

// Writes 0xFF over [from, to) of the ROM file.
CEOS_HIDDEN bool FillRom(int fd, std::size_t from, std::size_t to);

inline const MemRegion* FindMemRegion(std::uintptr_t addr) {
  for (const MemRegion& r : kMemRegions) {
    if (addr - r.base < r.size) return &r;
  }
  return nullptr;
}

inline std::size_t SlotOf(std::uintptr_t page) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(page) * 0x9E3779B97F4A7C15ull) >>
                                  (64 - kViewSlotBits));
}

CEOS_HIDDEN std::uint32_t LookUpViewProbing(std::uintptr_t page, std::size_t slot);

// The binding of a view page: the first probe inline (a page's usual place),
// the rest out of line.
inline std::uint32_t LookUpView(std::uintptr_t page) {
  std::size_t slot = SlotOf(page);
  ViewSlot& s = gViews[slot];
  std::uintptr_t key = s.page.load(std::memory_order_acquire);
  if (key == page) [[likely]]
    return s.binding.load(std::memory_order_acquire);
  if (key == 0) return kUnbound;
  return LookUpViewProbing(page, slot);
}

// The rest with Map::lock held.
// The slot for `page`, entering it if `create`; null when the table is full.
CEOS_HIDDEN ViewSlot* SlotFor(std::uintptr_t page, bool create);
// How many of the pages are not in the table yet.
CEOS_HIDDEN std::size_t NewPagesNeeded(std::uintptr_t firstPage, std::size_t pages);
CEOS_HIDDEN void Bind(std::uintptr_t firstPage, std::size_t pages, std::uint32_t binding);
// The reservation that holds all of [addr, addr+len), or null.
CEOS_HIDDEN Reservation* FindReservation(std::uintptr_t addr, std::size_t len);

inline std::uintptr_t RoundUp(std::uintptr_t n) { return (n + kPage - 1) & ~(kPage - 1); }

}  // namespace board::detail
