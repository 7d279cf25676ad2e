// The table of code ranges whose faults are structured exceptions: the
// images the loader maps.  Writers take a lock; the fault signal's handler
// reads the ranges without one (a fault may come while the lock is held), so
// each range is published by storing its begin last and withdrawn by clearing
// its begin first.  Built everywhere, so that the loader registers what it
// maps on any host; only a PE runtime build consults it at a fault.
#include <ceos/pe.h>

#if defined(CEOS_PE_RUNTIME)
#include "seh.h"
#endif

#include <array>
#include <atomic>
#include <mutex>

namespace ceos::pe {
namespace {

struct Slot {
  std::atomic<std::uintptr_t> begin{0};  // 0: free
  std::atomic<std::uintptr_t> end{0};
};

// Constant-initialised: the signal handler may be the first to read them.
constinit std::array<Slot, kMaxImages> gSlots;
constinit std::mutex gLock;

std::array<Slot, kMaxImages>& Slots() { return gSlots; }
std::mutex& Lock() { return gLock; }
// Each slot's name, read and written under Lock() only (never by the signal
// handler).
std::string& NameOf(const Slot& slot) {
  static std::array<std::string, kMaxImages> names;
  return names[static_cast<std::size_t>(&slot - gSlots.data())];
}

}  // namespace

bool RegisterImage(std::uintptr_t begin, std::uintptr_t end, std::string name) {
  if (begin == 0 || end <= begin) return false;
  std::lock_guard<std::mutex> hold(Lock());
  Slot* free = nullptr;
  for (Slot& slot : Slots()) {
    std::uintptr_t b = slot.begin.load(std::memory_order_relaxed);
    if (b == 0) {
      if (free == nullptr) free = &slot;
      continue;
    }
    if (begin < slot.end.load(std::memory_order_relaxed) && b < end) return false;
  }
  if (free == nullptr) return false;
  NameOf(*free) = std::move(name);
  free->end.store(end, std::memory_order_relaxed);
  free->begin.store(begin, std::memory_order_release);
  return true;
}

bool UnregisterImage(std::uintptr_t begin) {
  if (begin == 0) return false;
  std::lock_guard<std::mutex> hold(Lock());
  for (Slot& slot : Slots()) {
    if (slot.begin.load(std::memory_order_relaxed) != begin) continue;
    slot.begin.store(0, std::memory_order_release);
    slot.end.store(0, std::memory_order_relaxed);
    NameOf(slot).clear();
    return true;
  }
  return false;
}

bool ImageAt(std::uintptr_t address, std::string* name, std::uintptr_t* base) {
  std::lock_guard<std::mutex> hold(Lock());
  for (const Slot& slot : Slots()) {
    std::uintptr_t b = slot.begin.load(std::memory_order_relaxed);
    if (b == 0 || address < b || address >= slot.end.load(std::memory_order_relaxed)) continue;
    if (name != nullptr) *name = NameOf(slot);
    if (base != nullptr) *base = b;
    return true;
  }
  return false;
}

std::vector<RegisteredImage> RegisteredImages() {
  std::lock_guard<std::mutex> hold(Lock());
  std::vector<RegisteredImage> images;
  for (const Slot& slot : Slots()) {
    std::uintptr_t b = slot.begin.load(std::memory_order_relaxed);
    if (b != 0) images.push_back({b, slot.end.load(std::memory_order_relaxed), NameOf(slot)});
  }
  return images;
}

#if defined(CEOS_PE_RUNTIME)
namespace detail {
bool InImage(std::uintptr_t address) {
  for (const Slot& slot : Slots()) {
    std::uintptr_t b = slot.begin.load(std::memory_order_acquire);
    if (b != 0 && address >= b && address < slot.end.load(std::memory_order_relaxed)) return true;
  }
  return false;
}
}  // namespace detail
#endif

}  // namespace ceos::pe
