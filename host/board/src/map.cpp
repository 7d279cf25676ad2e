// The board's address map: memory and register blocks at the platform's
// static kernel addresses, the reservations VirtualAlloc makes and the view
// table that binds a view's pages to what they show (layout in map.h).
//
// Memory.  The ROM window (0xA0000000, 2 MiB, read-only) and the two pages at
// 0xA200A000 (the page below DRIVER_GLOBALS, which holds BacklightLevel at
// 0xA200AFFC) and 0xA200B000 (DRIVER_GLOBALS) are memfd-backed shared
// mappings at those very addresses.  A VirtualCopy view maps the same file
// pages, so a byte stored through the view is the byte read at the static
// address, and another process can map the page through board::PageFd().
// File layout of the page memfd: offset 0 = DRIVER_GLOBALS, offset 4096 = the
// page below it.
//
// Peripherals.  The page of each register block is reserved with no access at
// its static address, so a plain dereference faults; the register bus
// (bus.cpp) routes the accessors to the models instead.
//
// The map is set up as the library loads, before the heap can grow into the
// fixed addresses (placement.cpp places them).
#include "map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board::detail {

ViewSlot gViews[kViewSlots];
std::atomic<bool> gMapOk{false};

Model& ModelById(unsigned id) {
  static Model* const models[kModelCount] = {&GpioModel(), &OstModel(), &PwmModel(), &Ac97Model()};
  return *models[id];
}

namespace {

Map& M() {
  static Map* map = new Map;  // never destroyed: accessors may run at exit
  return *map;
}

void SetUpMap() {
  Map& m = M();
  m.pageFd = memfd_create("driver-globals", MFD_CLOEXEC);
  m.romFd = memfd_create("rom", MFD_CLOEXEC);
  if (m.pageFd < 0 || m.romFd < 0 || ftruncate(m.pageFd, kPageMemSpan) != 0 ||
      ftruncate(m.romFd, kRomSize) != 0 || !FillRom(m.romFd, 0, kRomSize)) {
    std::fprintf(stderr, "board: cannot create the board's memory: %s\n", std::strerror(errno));
    return;
  }
  bool ok = true;
  for (const MemRegion& r : kMemRegions) {
    ok = PlaceFixed(r.name, r.base, r.size, r.rom ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                    r.rom ? m.romFd : m.pageFd, r.fileOffset) &&
         ok;
  }
  for (const PeripheralPage& p : kPeripheralPages) {
    ok = PlaceFixed("register page", p.page << kPageShift, kPage, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) &&
         ok;
  }
  m.ok = ok;
  gMapOk.store(ok, std::memory_order_release);
}

// Set the map up as the library loads, before the heap can grow into it.
[[maybe_unused]] const bool gSetUpAtLoad = (EnsureMap(), true);

}  // namespace

Map& EnsureMap() {
  Map& m = M();
  std::call_once(m.once, SetUpMap);
  return m;
}

bool FillRom(int fd, std::size_t from, std::size_t to) {
  static const std::vector<std::uint8_t> ff(64 * 1024, 0xFF);
  while (from < to) {
    std::size_t n = std::min(ff.size(), to - from);
    ssize_t w = pwrite(fd, ff.data(), n, static_cast<off_t>(from));
    if (w <= 0) return false;
    from += static_cast<std::size_t>(w);
  }
  return true;
}

std::uint32_t LookUpViewProbing(std::uintptr_t page, std::size_t slot) {
  for (std::size_t probe = 1; probe < kViewSlots; ++probe) {
    ViewSlot& s = gViews[(slot + probe) & (kViewSlots - 1)];
    std::uintptr_t key = s.page.load(std::memory_order_acquire);
    if (key == page) return s.binding.load(std::memory_order_acquire);
    if (key == 0) return kUnbound;
  }
  return kUnbound;
}

ViewSlot* SlotFor(std::uintptr_t page, bool create) {
  Map& m = M();
  std::size_t slot = SlotOf(page);
  for (std::size_t probe = 0; probe < kViewSlots; ++probe) {
    ViewSlot& s = gViews[(slot + probe) & (kViewSlots - 1)];
    std::uintptr_t key = s.page.load(std::memory_order_relaxed);
    if (key == page) return &s;
    if (key == 0) {
      if (!create || m.viewPages >= kViewSlots * 3 / 4) return nullptr;
      s.binding.store(kUnbound, std::memory_order_relaxed);
      s.page.store(page, std::memory_order_release);
      ++m.viewPages;
      return &s;
    }
  }
  return nullptr;
}

std::size_t NewPagesNeeded(std::uintptr_t firstPage, std::size_t pages) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pages; ++i) {
    if (SlotFor(firstPage + i, false) == nullptr) ++n;
  }
  return n;
}

void Bind(std::uintptr_t firstPage, std::size_t pages, std::uint32_t binding) {
  for (std::size_t i = 0; i < pages; ++i) {
    if (ViewSlot* s = SlotFor(firstPage + i, binding != kUnbound)) {
      s->binding.store(binding, std::memory_order_release);
    }
  }
}

Reservation* FindReservation(std::uintptr_t addr, std::size_t len) {
  for (Reservation& r : M().reservations) {
    if (addr >= r.base && addr - r.base < r.size && len <= r.size - (addr - r.base)) return &r;
  }
  return nullptr;
}

}  // namespace board::detail
