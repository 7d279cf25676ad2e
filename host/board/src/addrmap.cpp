// The board's address map: memory and register blocks at the platform's
// static kernel addresses, the views that VirtualAlloc/VirtualCopy make of
// them, and the register accessors that route every access to its model.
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
// its static address, so a plain dereference faults.  Register accessors
// (READ_REGISTER_* / WRITE_REGISTER_*) resolve an address in this order:
// a static peripheral page, static memory, then the view table, which maps a
// view's page to what it is bound to.  Anything else is a guest error.
//
// View table.  A fixed open-addressed table of view pages, read without a
// lock: a page number, once entered, is never removed, only rebound (a freed
// view's pages are bound to nothing).  mmap hands the same addresses out again,
// so the number of distinct pages stays small; the table refuses new pages
// when it is three quarters full.
//
// Placement of the fixed mappings: mmap with MAP_FIXED_NOREPLACE, falling back
// to a plain hint that is then verified.  Under AddressSanitizer these
// addresses fall into the sanitizer's no-access shadow gap; there, and only
// after /proc/self/maps shows a no-access anonymous reservation, the mapping
// replaces part of the gap and its shadow bytes are mapped as well (zero:
// accessible), so instrumented target code can use the static addresses.
#include "board_internal.h"
#include "gpio_unit.h"

#include <ceos/backend.h>
#include <ceseam/platform.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace board::detail {

BOARD_TLS unsigned tLastBlock = kModelCount;

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr unsigned kPageShift = 12;

constexpr std::uintptr_t kRomBase = 0xA0000000u;
// Twice the window the installer searches, so a tag past it has somewhere to be.
constexpr std::size_t kRomSize = 0x200000;
constexpr std::uintptr_t kBelowPageBase = 0xA200A000u;
constexpr std::uintptr_t kPageBase = 0xA200B000u;
constexpr std::uintptr_t kBacklightLevelAddress = 0xA200AFFCu;
constexpr std::uintptr_t kPageMemSpan = 2 * kPage;  // below-page + page

struct MemRegion {
  const char* name;
  std::uintptr_t base;
  std::size_t size;
  bool rom;  // which memfd; the ROM is read-only
  off_t fileOffset;
};
constexpr std::array<MemRegion, 3> kMemRegions{{
    {"ROM window", kRomBase, kRomSize, true, 0},
    {"page below DRIVER_GLOBALS", kBelowPageBase, kPage, false, static_cast<off_t>(kPage)},
    {"DRIVER_GLOBALS", kPageBase, kPage, false, 0},
}};

struct PeripheralPage {
  std::uintptr_t page;  // page number
  ModelId id;
};
constexpr std::array<PeripheralPage, kModelCount> kPeripheralPages{{
    {0xA7000, kGpio},
    {0xA6C00, kOst},
    {0xA6E00, kPwm},
    {0xA6700, kAc97},
}};

Model& ModelById(unsigned id) {
  static Model* const models[kModelCount] = {&GpioModel(), &OstModel(), &PwmModel(), &Ac97Model()};
  return *models[id];
}

// ---- fixed placement -------------------------------------------------------

// True when [addr, addr+len) lies inside one no-access anonymous mapping.
[[maybe_unused]] bool InsideNoAccessReservation(std::uintptr_t addr, std::size_t len) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool inside = false;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long beg = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {0}, dev[32] = {0};
    int consumed = 0;
    if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu %n", &beg, &end, perms, &offset, dev,
                    &inode, &consumed) < 6) {
      continue;
    }
    if (beg <= addr && addr + len <= end) {
      const char* path = line + consumed;
      inside = std::strcmp(perms, "---p") == 0 && inode == 0 && (*path == '\n' || *path == 0);
      break;
    }
  }
  std::fclose(maps);
  return inside;
}

#if defined(__SANITIZE_ADDRESS__)
// Makes the shadow bytes of [addr, addr+len) accessible memory when they lie in
// the sanitizer's protected gap.
bool MapSanitizerShadow(std::uintptr_t addr, std::size_t len) {
  std::size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  std::uintptr_t beg = ((addr >> scale) + offset) & ~(kPage - 1);
  std::uintptr_t end = (((addr + len - 1) >> scale) + offset + kPage) & ~(kPage - 1);
  if (!InsideNoAccessReservation(beg, end - beg)) return true;  // already real shadow
  void* p = mmap(reinterpret_cast<void*>(beg), end - beg, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  return p == reinterpret_cast<void*>(beg);
}
#endif

bool PlaceFixed(const char* name, std::uintptr_t addr, std::size_t len, int prot, int flags, int fd,
                off_t offset) {
  void* want = reinterpret_cast<void*>(addr);
  void* p = mmap(want, len, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
  if (p == want) return true;
  int err = errno;
  if (p != MAP_FAILED) {  // a kernel that took the flag as a hint: somebody is there
    munmap(p, len);
    err = EEXIST;
  }
  if (err != EEXIST) {  // the flag itself may be unknown here: try a plain hint
    p = mmap(want, len, prot, flags, fd, offset);
    if (p == want) return true;
    err = errno;
    if (p != MAP_FAILED) {
      munmap(p, len);
      err = EEXIST;
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  if (err == EEXIST && InsideNoAccessReservation(addr, len) && MapSanitizerShadow(addr, len)) {
    p = mmap(want, len, prot, flags | MAP_FIXED, fd, offset);
    if (p == want) return true;
    err = errno;
  }
#endif
  std::fprintf(stderr, "board: cannot place the %s at 0x%08" PRIxPTR " (%zu bytes): %s\n", name,
               addr, len, err == EEXIST ? "the address is taken" : std::strerror(err));
  return false;
}

// ---- the map -----------------------------------------------------------------

struct Reservation {
  std::uintptr_t base;
  std::size_t size;       // whole pages
  std::size_t requested;  // what VirtualAlloc was asked for
};

// What a view page (or a static address) is bound to.
constexpr std::uint32_t kUnbound = 0;
constexpr std::uint32_t kBindModel = 0x100;  // | model id
constexpr std::uint32_t kBindMemRw = 0x200;
constexpr std::uint32_t kBindMemRo = 0x300;

constexpr std::size_t kViewSlots = 16384;  // power of two
struct ViewSlot {
  std::atomic<std::uintptr_t> page{0};  // 0 = empty (page 0 is never mapped)
  std::atomic<std::uint32_t> binding{kUnbound};
};
ViewSlot gViews[kViewSlots];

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
Map& M() {
  static Map* map = new Map;  // never destroyed: accessors may run at exit
  return *map;
}
std::atomic<bool> gMapOk{false};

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

Map& EnsureMap() {
  Map& m = M();
  std::call_once(m.once, SetUpMap);
  return m;
}

// Set the map up as the library loads, before the heap can grow into it.
[[maybe_unused]] const bool gSetUpAtLoad = (EnsureMap(), true);

const MemRegion* FindMemRegion(std::uintptr_t addr) {
  for (const MemRegion& r : kMemRegions) {
    if (addr - r.base < r.size) return &r;
  }
  return nullptr;
}

std::size_t SlotOf(std::uintptr_t page) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(page) * 0x9E3779B97F4A7C15ull) >>
                                  (64 - 14));
}
static_assert(kViewSlots == (std::size_t{1} << 14));

[[gnu::noinline]] std::uint32_t LookUpViewProbing(std::uintptr_t page, std::size_t slot) {
  for (std::size_t probe = 1; probe < kViewSlots; ++probe) {
    ViewSlot& s = gViews[(slot + probe) & (kViewSlots - 1)];
    std::uintptr_t key = s.page.load(std::memory_order_acquire);
    if (key == page) return s.binding.load(std::memory_order_acquire);
    if (key == 0) return kUnbound;
  }
  return kUnbound;
}

// The first probe inline (a page's usual place), the rest out of line.
inline std::uint32_t LookUpView(std::uintptr_t page) {
  std::size_t slot = SlotOf(page);
  ViewSlot& s = gViews[slot];
  std::uintptr_t key = s.page.load(std::memory_order_acquire);
  if (key == page) [[likely]]
    return s.binding.load(std::memory_order_acquire);
  if (key == 0) return kUnbound;
  return LookUpViewProbing(page, slot);
}

// With M().lock held.  Returns the slot for `page`, entering it if needed, or
// null when the table is full.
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

std::uintptr_t RoundUp(std::uintptr_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// ---- register access -------------------------------------------------------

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

struct Log {
  std::mutex lock;
  std::vector<Access> entries;
  bool includeOscr = false;
};
Log& L() {
  static Log* log = new Log;
  return *log;
}
std::atomic<bool> gLogOn{false};

void Record(const Model& model, std::uint32_t offset, unsigned width, bool write,
            std::uint32_t value) {
  Log& log = L();
  std::lock_guard<std::mutex> hold(log.lock);
  if (!log.includeOscr && &model == &OstModel() && offset == 0x10 && !write) return;
  log.entries.push_back(
      Access{ceos::detail::ClockNow(), model.Name(), offset, width, write, value});
}

std::string Hex(std::uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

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

[[gnu::cold, gnu::noinline]] void ModelError(const Model& model, std::uint32_t offset,
                                             unsigned width, bool write, std::uint32_t value) {
  if (write) {
    GuestError(std::string(model.Name()) + ": write of " + Hex(value) + " to +" + Hex(offset) +
               " (width " + std::to_string(width) + ") is not implemented or read-only");
  } else {
    GuestError(std::string(model.Name()) + ": read of +" + Hex(offset) + " (width " +
               std::to_string(width) + ") is not implemented");
  }
}

[[gnu::cold, gnu::noinline]] void AddressError(std::uintptr_t addr, unsigned width, bool write,
                                               bool readOnlyMemory) {
  if (readOnlyMemory) {
    GuestError("write to read-only memory at " + Hex(addr) + " (width " + std::to_string(width) +
               ")");
  } else {
    GuestError(std::string(write ? "write" : "read") + " (width " + std::to_string(width) +
               ") of " + Hex(addr) + ", where no register or memory is");
  }
}

// The model behind a binding, by direct call (see the declarations).
// The GPIO unit, which the driver reaches most, is tested first and inlined.
inline bool ModelRead(unsigned id, std::uint32_t offset, unsigned width, std::uint32_t* value) {
  if (id == kGpio) [[likely]]
    return gpio::TheGpio().Read(offset, width, value);
  switch (id) {
    case kOst:
      return OstRead(offset, width, value);
    case kPwm:
      return PwmRead(offset, width, value);
    default:
      return Ac97Read(offset, width, value);
  }
}

inline bool ModelWrite(unsigned id, std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (id == kGpio) [[likely]]
    return gpio::TheGpio().Write(offset, width, value);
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
[[gnu::noinline]] void RecordById(unsigned id, std::uint32_t offset, unsigned width, bool write,
                                  std::uint32_t value) {
  Record(ModelById(id), offset, width, write, value);
}

// Inlined into each accessor, so that the width is a constant there.
[[gnu::always_inline]] inline std::uint32_t Read(std::uintptr_t addr, unsigned width) {
  Target t = Resolve(addr);
  if ((t.binding & 0xF00) == kBindModel) [[likely]] {
    unsigned id = t.binding & 0xFF;
    std::uint32_t offset = static_cast<std::uint32_t>(addr & (kPage - 1));
    std::uint32_t value = 0;
    if ((offset & (width - 1)) != 0 || !ModelRead(id, offset, width, &value)) [[unlikely]] {
      ReadMisfit(id, offset, width);
      value = 0;
    }
    if (gLogOn.load(std::memory_order_relaxed)) [[unlikely]] {
      RecordById(id, offset, width, false, value);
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
      RecordById(id, offset, width, true, value);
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

// ---- guest errors ------------------------------------------------------------

constexpr std::size_t kMaxGuestErrors = 200;
struct Errors {
  std::mutex lock;
  std::vector<std::string> list;
  std::uint64_t dropped = 0;
};
Errors& E() {
  static Errors* errors = new Errors;
  return *errors;
}

volatile std::uint8_t* PageAt(std::uint32_t offset) {
  return reinterpret_cast<volatile std::uint8_t*>(kPageBase + offset);
}

}  // namespace

void GuestError(std::string message) {
  Errors& e = E();
  std::lock_guard<std::mutex> hold(e.lock);
  if (e.list.size() < kMaxGuestErrors) {
    e.list.push_back(std::move(message));
  } else {
    ++e.dropped;
  }
}

}  // namespace board::detail

// ---- the platform's virtual-memory services ----------------------------------

using namespace board::detail;

extern "C" {

LPVOID WINAPI VirtualAlloc(LPVOID address, DWORD size, DWORD allocationType, DWORD protect) {
  Map& m = EnsureMap();
  if (ceos::ShouldFail("VirtualAlloc")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const DWORD known = MEM_RESERVE | MEM_COMMIT;
  if (address != nullptr || size == 0 || (allocationType & ~known) != 0 ||
      (allocationType & known) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int prot = PROT_NONE;  // a reservation alone has no access, whatever `protect` says
  if (allocationType & MEM_COMMIT) {
    switch (protect & ~PAGE_NOCACHE) {
      case PAGE_NOACCESS:
        prot = PROT_NONE;
        break;
      case PAGE_READONLY:
        prot = PROT_READ;
        break;
      case PAGE_READWRITE:
        prot = PROT_READ | PROT_WRITE;
        break;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
  }
  std::size_t len = RoundUp(size);
  void* p = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(m.lock);
  m.reservations.push_back({reinterpret_cast<std::uintptr_t>(p), len, size});
  return p;
}

BOOL WINAPI VirtualCopy(LPVOID destination, LPVOID source, DWORD size, DWORD protect) {
  Map& m = EnsureMap();
  if (ceos::ShouldFail("VirtualCopy")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uintptr_t dest = reinterpret_cast<std::uintptr_t>(destination);
  std::uintptr_t src = reinterpret_cast<std::uintptr_t>(source);
  DWORD access = protect & ~PAGE_NOCACHE;
  if (!m.ok || size == 0 || dest % kPage != 0 || src % kPage != 0 ||
      (access != PAGE_READWRITE && access != PAGE_READONLY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::size_t len = RoundUp(size);
  std::size_t pages = len / kPage;
  std::lock_guard<std::mutex> hold(m.lock);
  if (FindReservation(dest, len) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  // A register block: exactly its one page, left without access.
  for (const PeripheralPage& p : kPeripheralPages) {
    if (src >> kPageShift != p.page) continue;
    if (pages != 1) break;
    if (NewPagesNeeded(dest >> kPageShift, 1) > 0 && SlotFor(dest >> kPageShift, true) == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    if (mmap(destination, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0) == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    Bind(dest >> kPageShift, 1, kBindModel | p.id);
    return TRUE;
  }

  // Memory: every page must be backed; a range may run across regions.
  for (std::size_t i = 0; i < pages; ++i) {
    if (FindMemRegion(src + i * kPage) == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::size_t needed = NewPagesNeeded(dest >> kPageShift, pages);
  if (m.viewPages + needed > kViewSlots * 3 / 4) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (std::size_t i = 0; i < pages;) {
    const MemRegion* r = FindMemRegion(src + i * kPage);
    std::size_t run = std::min(pages - i, (r->base + r->size - (src + i * kPage)) / kPage);
    bool writable = !r->rom && access == PAGE_READWRITE;
    void* at = reinterpret_cast<void*>(dest + i * kPage);
    off_t fileOffset = r->fileOffset + static_cast<off_t>(src + i * kPage - r->base);
    if (mmap(at, run * kPage, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_FIXED,
             r->rom ? m.romFd : m.pageFd, fileOffset) != at) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    Bind((dest >> kPageShift) + i, run, writable ? kBindMemRw : kBindMemRo);
    i += run;
  }
  return TRUE;
}

BOOL WINAPI VirtualFree(LPVOID address, DWORD size, DWORD freeType) {
  Map& m = EnsureMap();
  if (ceos::ShouldFail("VirtualFree")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uintptr_t base = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = std::find_if(m.reservations.begin(), m.reservations.end(),
                         [base](const Reservation& r) { return r.base == base; });
  if (freeType != MEM_RELEASE || size != 0 || it == m.reservations.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Bind(base >> kPageShift, it->size / kPage, kUnbound);
  munmap(address, it->size);
  m.reservations.erase(it);
  return TRUE;
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
  return static_cast<UCHAR>(Read(reinterpret_cast<std::uintptr_t>(reg), 1));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
  return static_cast<USHORT>(Read(reinterpret_cast<std::uintptr_t>(reg), 2));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
  return Read(reinterpret_cast<std::uintptr_t>(reg), 4);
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

// ---- backend -------------------------------------------------------------------

namespace board {

void Reset() {
  Map& m = EnsureMap();
  tLastBlock = kModelCount;  // the caller's polling run, if any, ends here
  for (unsigned id = 0; id < kModelCount; ++id) ModelById(id).Reset();
  ResetCodecSource();
  if (m.ok) {
    // Through the file, not memset: under AddressSanitizer the libc
    // interceptors refuse the static addresses (they lie in its shadow gap).
    static const std::vector<std::uint8_t> zeros(kPageMemSpan, 0);
    if (pwrite(m.pageFd, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size())) {
      GuestError(std::string("board: cannot clear the page: ") + std::strerror(errno));
    }
    std::lock_guard<std::mutex> hold(m.lock);
    FillRom(m.romFd, 0, m.romExtent);
    m.romExtent = 0;
  }
  StopAccessLog();
  ClearAccessLog();
  ClearGuestErrors();
}

void ReleaseAllViews() {
  Map& m = EnsureMap();
  std::lock_guard<std::mutex> hold(m.lock);
  for (const Reservation& r : m.reservations) {
    Bind(r.base >> kPageShift, r.size / kPage, kUnbound);
    munmap(reinterpret_cast<void*>(r.base), r.size);
  }
  m.reservations.clear();
}

std::size_t ReservedBytes(const void* base) {
  Map& m = EnsureMap();
  std::lock_guard<std::mutex> hold(m.lock);
  for (const Reservation& r : m.reservations) {
    if (r.base == reinterpret_cast<std::uintptr_t>(base)) return r.requested;
  }
  return 0;
}

std::uint8_t PageByte(std::uint32_t offset) {
  if (offset >= kPage || !EnsureMap().ok) {
    GuestError("board: PageByte(" + Hex(offset) + ") is outside the page");
    return 0;
  }
  return *PageAt(offset);
}

void SetPageByte(std::uint32_t offset, std::uint8_t value) {
  if (offset >= kPage || !EnsureMap().ok) {
    GuestError("board: SetPageByte(" + Hex(offset) + ") is outside the page");
    return;
  }
  *PageAt(offset) = value;
}

std::uint16_t BacklightLevel() {
  if (!EnsureMap().ok) return 0;
  return *reinterpret_cast<volatile std::uint16_t*>(kBacklightLevelAddress);
}

void SetBacklightLevel(std::uint16_t level) {
  if (!EnsureMap().ok) return;
  *reinterpret_cast<volatile std::uint16_t*>(kBacklightLevelAddress) = level;
}

bool LoadRom(const std::vector<std::uint8_t>& bytes, std::string* error) {
  Map& m = EnsureMap();
  auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  if (!m.ok) return fail("the ROM window is not mapped");
  if (bytes.size() > kRomSize) {
    return fail("a ROM image of " + std::to_string(bytes.size()) +
                " bytes does not fit the window of " + std::to_string(kRomSize) + " bytes");
  }
  std::lock_guard<std::mutex> hold(m.lock);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = pwrite(m.romFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (w <= 0) return fail(std::string("cannot write the ROM: ") + std::strerror(errno));
    done += static_cast<std::size_t>(w);
  }
  if (m.romExtent > bytes.size() && !FillRom(m.romFd, bytes.size(), m.romExtent)) {
    return fail(std::string("cannot clear the ROM: ") + std::strerror(errno));
  }
  m.romExtent = bytes.size();
  return true;
}

bool LoadRomFile(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) {
    in.seekg(0, std::ios::end);
    std::streamoff n = in.tellg();
    in.seekg(0, std::ios::beg);
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kRomSize) {
      bytes.resize(static_cast<std::size_t>(n));
      in.read(reinterpret_cast<char*>(bytes.data()), n);
    } else if (n > 0) {
      if (error != nullptr) {
        *error = file.string() + ": a ROM image of " + std::to_string(n) +
                 " bytes does not fit the window of " + std::to_string(kRomSize) + " bytes";
      }
      return false;
    }
  }
  if (!in) {
    if (error != nullptr) *error = file.string() + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (!LoadRom(bytes, &why)) {
    if (error != nullptr) *error = file.string() + ": " + why;
    return false;
  }
  return true;
}

std::size_t RomSize() { return kRomSize; }

int PageFd() { return EnsureMap().pageFd; }

void StartAccessLog(bool includeOscr) {
  Log& log = L();
  {
    std::lock_guard<std::mutex> hold(log.lock);
    log.includeOscr = includeOscr;
  }
  gLogOn.store(true, std::memory_order_relaxed);
}

void StopAccessLog() { gLogOn.store(false, std::memory_order_relaxed); }

std::vector<Access> AccessLog() {
  Log& log = L();
  std::lock_guard<std::mutex> hold(log.lock);
  return log.entries;
}

void ClearAccessLog() {
  Log& log = L();
  std::lock_guard<std::mutex> hold(log.lock);
  log.entries.clear();
}

std::vector<std::string> GuestErrors() {
  Errors& e = E();
  std::lock_guard<std::mutex> hold(e.lock);
  std::vector<std::string> list = e.list;
  if (e.dropped > 0) list.push_back("... and " + std::to_string(e.dropped) + " more");
  return list;
}

void ClearGuestErrors() {
  Errors& e = E();
  std::lock_guard<std::mutex> hold(e.lock);
  e.list.clear();
  e.dropped = 0;
}

}  // namespace board
