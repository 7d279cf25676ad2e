// Critical sections: recursive locks in the caller's CRITICAL_SECTION.
//
// The lock word is the section's own LockCount: 0 when free, else the
// owner's thread id, with kWaiters set once a thread may be queued.  With the
// owner in the lock word and the word in the caller's structure, the
// uncontended path is one compare-and-swap to enter and one exchange to
// leave, with no other store and no other cache line: an owner field
// written after the swap would take the line back from every thread that
// polls the lock, once more per enter and per leave.  The depth beyond the
// first enter is in Reserved[0], touched only by the owner.  HostLock points
// at what only contention needs, the queue of blocked threads.  The layout
// is the seam's (16 bytes on a 32-bit host, 24 on a 64-bit one).
//
// A contended enter spins briefly, then blocks through the scheduler (so a
// thread waiting for a section counts as blocked and the virtual clock can
// move past a holder that sleeps); only a leave that finds kWaiters takes
// the OS lock to wake one.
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

constexpr DWORD kWaiters = 0x80000000u;
constexpr DWORD kOwnerMask = ~kWaiters;

struct Section {
  std::vector<ThreadState*> waiters;  // under Big()
};

std::atomic<std::size_t> gLiveSections{0};

// A short spin before blocking: the driver holds its lock for tens of
// nanoseconds, but long spins by many waiters make the lock's cache line
// bounce.  Measured with 16 threads on the IOCTL path: 20 spins did better
// than none, 100 had two thirds of its throughput and 400 a quarter.
constexpr int kSpins = 20;

static_assert(sizeof(DWORD) == sizeof(std::atomic<DWORD>));

inline std::atomic_ref<DWORD> Word(LPCRITICAL_SECTION section) {
  return std::atomic_ref<DWORD>(section->LockCount);
}
inline DWORD& Depth(LPCRITICAL_SECTION section) { return section->Reserved[0]; }

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "ceos: %s on a critical section that is not initialised\n", what);
  std::abort();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Under Big(): takes the section if it is free (marked when others are
// queued), or marks the holder's word so that its leave wakes a queued
// thread.  True when taken.  A thread woken but not yet back here is in no
// queue; it marks the word itself when it finds the section taken.
bool TakeOrMarkLocked(std::atomic_ref<DWORD> word, const Section* s, DWORD me) {
  DWORD v = word.load(std::memory_order_relaxed);
  for (;;) {
    if (v == 0) {
      const DWORD mine = s->waiters.empty() ? me : (me | kWaiters);
      if (word.compare_exchange_weak(v, mine, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    } else if ((v & kWaiters) != 0 ||
               word.compare_exchange_weak(v, v | kWaiters, std::memory_order_relaxed,
                                          std::memory_order_relaxed)) {
      return false;
    }
  }
}

// Takes the section for `self` once it is free.
[[gnu::noinline]] void EnterContended(LPCRITICAL_SECTION section, Section* s, ThreadState* self) {
  auto word = Word(section);
  const DWORD me = self->id;
  for (int i = 0; i < kSpins; ++i) {
    DWORD expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                   std::memory_order_relaxed))
      return;
    CpuRelax();
  }
  std::unique_lock<std::mutex> lock(Big());
  while (!TakeOrMarkLocked(word, s, me)) {
    s->waiters.push_back(self);
    Block(lock, self, kNever);
  }
}

[[gnu::noinline]] void WakeOne(Section* s) {
  std::lock_guard<std::mutex> lock(Big());
  if (s->waiters.empty()) return;
  ThreadState* w = s->waiters.front();
  s->waiters.erase(s->waiters.begin());
  Wake(w, kWokeSignal);
}

// Leaving a section the thread does not hold is ignored rather than
// releasing another thread's lock.
inline void LeaveHeld(LPCRITICAL_SECTION section, Section* s, ThreadState* self) {
  auto word = Word(section);
  if ((word.load(std::memory_order_relaxed) & kOwnerMask) != self->id) return;
  tsan::PreUnlock(s);
  if (Depth(section) > 0) {
    --Depth(section);
  } else if (word.exchange(0, std::memory_order_release) & kWaiters) [[unlikely]] {
    WakeOne(s);
  }
  tsan::PostUnlock(s);
}

inline void EnterHeld(LPCRITICAL_SECTION section, Section* s, ThreadState* self) {
  tsan::PreLock(s);
  const DWORD me = self->id;
  DWORD expected = 0;
  if (!Word(section).compare_exchange_strong(expected, me, std::memory_order_acquire,
                                             std::memory_order_relaxed)) [[unlikely]] {
    if ((expected & kOwnerMask) == me) {
      ++Depth(section);
    } else {
      EnterContended(section, s, self);
    }
  }
  tsan::PostLock(s);
}

// A first OS call of the thread, or a section that is not initialised.
[[gnu::noinline]] void EnterSlow(LPCRITICAL_SECTION section) {
  ThreadState* self = Self();
  auto* s = static_cast<Section*>(section->HostLock);
  if (s == nullptr) Misuse("EnterCriticalSection");
  EnterHeld(section, s, self);
}

[[gnu::noinline]] void LeaveSlow(LPCRITICAL_SECTION section) {
  ThreadState* self = Self();
  auto* s = static_cast<Section*>(section->HostLock);
  if (s == nullptr) Misuse("LeaveCriticalSection");
  LeaveHeld(section, s, self);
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
  EnterHeld(section, s, self);
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
  ThreadState* self = tSelf;
  auto* s = static_cast<Section*>(section->HostLock);
  if (self == nullptr || s == nullptr) [[unlikely]] {
    LeaveSlow(section);
    return;
  }
  LeaveHeld(section, s, self);
}

namespace ceos {
std::size_t LiveCriticalSectionCount() { return gLiveSections.load(std::memory_order_relaxed); }
}  // namespace ceos
