// Critical sections: recursive locks in the caller's CRITICAL_SECTION.
//
// The uncontended path is one compare-and-swap to enter and one exchange to
// leave, with no scheduler work.  A contended enter spins briefly, then
// blocks through the scheduler (so a thread waiting for a section counts as
// blocked and the virtual clock can move past a holder that sleeps).  The
// lock word is 0 (free), 1 (held) or 2 (held, waiters may be queued); only a
// leave that sees 2 takes the OS lock to wake a waiter.
#include "internal.h"

#include <cstdio>
#include <cstdlib>

// ThreadSanitizer sees the atomics of a section but not that they form a
// lock, so it cannot check the order in which the driver takes DriverLock and
// the kernel mutexes.  Under TSan each enter and leave is announced to it as
// a reentrant mutex's lock and unlock (what the contended path does in
// between, Big and the scheduler's wait, is then hidden from it: it is the
// lock's own business).  In other builds the hooks are empty.

namespace ceos::detail {
namespace {
namespace tsan {
#if defined(CEOS_TSAN_LOCKS)
inline void Create(void* s) { __tsan_mutex_create(s, __tsan_mutex_write_reentrant); }
inline void Destroy(void* s) { __tsan_mutex_destroy(s, 0); }
inline void PreLock(void* s) { __tsan_mutex_pre_lock(s, 0); }
inline void PostLock(void* s) { __tsan_mutex_post_lock(s, 0, 0); }
inline void PreUnlock(void* s) { __tsan_mutex_pre_unlock(s, 0); }
inline void PostUnlock(void* s) { __tsan_mutex_post_unlock(s, 0); }
#else
inline void Create(void*) {}
inline void Destroy(void*) {}
inline void PreLock(void*) {}
inline void PostLock(void*) {}
inline void PreUnlock(void*) {}
inline void PostUnlock(void*) {}
#endif
}  // namespace tsan
}  // namespace
}  // namespace ceos::detail

namespace ceos::detail {
namespace {

struct Section {
  std::atomic<int> state{0};
  std::atomic<DWORD> owner{0};
  unsigned recursion = 0;             // enters beyond the first; touched only by the owner
  std::vector<ThreadState*> waiters;  // under Big()
};

std::atomic<std::size_t> gLiveSections{0};

// A short spin before blocking: the driver holds its lock for tens of
// nanoseconds, but long spins by many waiters make the lock's cache line bounce.
// Measured with 16 threads on the IOCTL path: 2000 spins gave a fifth of
// std::mutex's throughput, 200 about 0.8 of it, 20 about 0.9.
constexpr int kSpins = 20;

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "ceos: %s on a critical section that is not initialised\n", what);
  std::abort();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes the section for `self` once it is free, and sets its owner.
[[gnu::noinline]] void EnterContended(Section* s, ThreadState* self) {
  for (int i = 0; i < kSpins; ++i) {
    int expected = 0;
    if (s->state.load(std::memory_order_relaxed) == 0 &&
        s->state.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      s->owner.store(self->id, std::memory_order_relaxed);
      return;
    }
    CpuRelax();
  }
  {
    std::unique_lock<std::mutex> lock(Big());
    while (s->state.exchange(2, std::memory_order_acquire) != 0) {
      s->waiters.push_back(self);
      Block(lock, self, kNever);
    }
  }
  s->owner.store(self->id, std::memory_order_relaxed);
}

[[gnu::noinline]] void WakeOne(Section* s) {
  std::lock_guard<std::mutex> lock(Big());
  if (s->waiters.empty()) return;
  ThreadState* w = s->waiters.front();
  s->waiters.erase(s->waiters.begin());
  Wake(w, kWokeSignal);
}

// Leaving a section the thread does not hold is ignored rather than
// releasing another thread's lock.  The depth beyond the first enter is kept,
// not the depth itself, so that the outermost enter and leave (the usual
// ones) store nothing but the owner: stores ahead of the lock's atomic
// instruction delay it.
inline void LeaveHeldAnnotated(Section* s) {
  if (s->recursion > 0) {
    --s->recursion;
    return;
  }
  s->owner.store(0, std::memory_order_relaxed);
  if (s->state.exchange(0, std::memory_order_release) == 2) [[unlikely]]
    WakeOne(s);
}

inline void LeaveHeld(Section* s, ThreadState* self) {
  if (s->owner.load(std::memory_order_relaxed) != self->id) return;
  tsan::PreUnlock(s);
  LeaveHeldAnnotated(s);
  tsan::PostUnlock(s);
}

inline void EnterHeldAnnotated(Section* s, ThreadState* self) {
  DWORD me = self->id;
  if (s->owner.load(std::memory_order_relaxed) == me) {
    ++s->recursion;
    return;
  }
  int expected = 0;
  if (!s->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[unlikely]] {
    EnterContended(s, self);  // a tail call: it takes ownership itself
    return;
  }
  s->owner.store(me, std::memory_order_relaxed);
}

inline void EnterHeld(Section* s, ThreadState* self) {
  tsan::PreLock(s);
  EnterHeldAnnotated(s, self);
  tsan::PostLock(s);
}

// A first OS call of the thread, or a section that is not initialised.
[[gnu::noinline]] void EnterSlow(LPCRITICAL_SECTION section) {
  ThreadState* self = Self();
  auto* s = static_cast<Section*>(section->HostLock);
  if (s == nullptr) Misuse("EnterCriticalSection");
  EnterHeld(s, self);
}

[[gnu::noinline]] void LeaveSlow(LPCRITICAL_SECTION section) {
  ThreadState* self = Self();
  auto* s = static_cast<Section*>(section->HostLock);
  if (s == nullptr) Misuse("LeaveCriticalSection");
  LeaveHeld(s, self);
}

}  // namespace
}  // namespace ceos::detail

using namespace ceos::detail;

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
  Self();
  auto* s = new Section;
  tsan::Create(s);
  section->HostLock = s;
  section->LockCount = 0;
  section->Reserved[0] = section->Reserved[1] = 0;
  gLiveSections.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
  Self();
  auto* s = static_cast<Section*>(section->HostLock);
  if (s == nullptr) return;
  section->HostLock = nullptr;
  tsan::Destroy(s);
  delete s;
  gLiveSections.fetch_sub(1, std::memory_order_relaxed);
}

// The fast paths below are leaf code: everything that needs a stack frame
// (registration, misuse, contention) is out of line.

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
  ThreadState* self = tSelf;
  auto* s = static_cast<Section*>(section->HostLock);
  if (self == nullptr || s == nullptr) [[unlikely]] {
    EnterSlow(section);
    return;
  }
  EnterHeld(s, self);
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
  ThreadState* self = tSelf;
  auto* s = static_cast<Section*>(section->HostLock);
  if (self == nullptr || s == nullptr) [[unlikely]] {
    LeaveSlow(section);
    return;
  }
  LeaveHeld(s, self);
}

namespace ceos {
std::size_t LiveCriticalSectionCount() { return gLiveSections.load(std::memory_order_relaxed); }
}  // namespace ceos
