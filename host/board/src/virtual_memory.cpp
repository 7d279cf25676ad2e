// The platform's virtual-memory services as the driver uses them: VirtualAlloc
// reserves address space (no access), VirtualCopy binds a reservation's pages
// to a register block or to the board's memory, VirtualFree gives a
// reservation back.
//
// A register block's view is exactly its one page, mapped without access so
// that a plain dereference faults; the register bus finds it in the view
// table.  A memory view maps the same file pages as the static address, so the
// two show the same bytes.
//
// A register block must be mapped uncached (PAGE_NOCACHE).  On the device a
// cached view of a register page is accepted and then misbehaves: a poll of
// GSR, CAR or MODR reads the line the cache filled once and never sees the
// controller move, and a write may sit in the cache.  The board refuses such
// a view instead of imitating the cache: a cache model would need eviction
// rules the board cannot know, and a time-bounded poll through it (OSCR) would
// never end, because only register accesses that reach a model move the
// virtual clock.  The refusal is a guest error that names the block, and
// VirtualCopy fails with ERROR_INVALID_PARAMETER, so the driver either sees
// the failure or has no view to poll; either way the test fails where the
// device would have failed later and less clearly.
#include <sys/mman.h>

#include <algorithm>

#include "map.h"

#include <ceos/backend.h>
#include <ceseam/platform.h>

using namespace board::detail;

namespace {
// Listed among the services a scenario or test may fail before their first call.
[[maybe_unused]] const bool kFaultServicesDeclared = ceos::DeclareFaultService("VirtualAlloc") &&
                                                     ceos::DeclareFaultService("VirtualCopy") &&
                                                     ceos::DeclareFaultService("VirtualFree");
}  // namespace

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
    if ((protect & PAGE_NOCACHE) == 0) {
      GuestError("VirtualCopy of the " + std::string(ModelById(p.id).Name()) +
                 " register page at " + Hex(p.page << kPageShift) +
                 " without PAGE_NOCACHE: a cached view of registers reads stale values");
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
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

}  // extern "C"
