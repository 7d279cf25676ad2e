// Critical sections: recursive locks in the caller's CRITICAL_SECTION.
//
// The lock word is the section's own LockCount: 0 when free, else the
// owner's thread id, with kWaiters set once a thread may be parked.  With the
// owner in the lock word and the word in the caller's structure, the
// uncontended path is one compare-and-swap to enter and one exchange to
// leave, with no other store and no other cache line: an owner field
// written after the swap would take the line back from every thread that
// polls the lock, once more per enter and per leave.  The depth beyond the
// first enter is in Reserved[0], touched only by the owner.  HostLock points
// at what only contention needs: the queue of parked threads.  The layout is
// the seam's (16 bytes on a 32-bit host, 24 on a 64-bit one).
//
// A contended enter spins a few times, then parks: it queues itself on the
// section, leaves the scheduler's running count (so a thread waiting for a
// section counts as blocked and the virtual clock can move past a holder
// that sleeps) and sleeps on a futex word of its own.  A leave that finds
// kWaiters hands the first parked thread back to the running count, then
// wakes it (one wake-up in flight at a time, see WakeOne); the woken thread
// competes for the section again.  Neither side takes the OS lock: with 16
// threads on the IOCTL path, blocking through it (one mutex for every
// waiter and waker, a condition variable each) spent half the time in the
// kernel's futex bucket lock and reached about the throughput of a plain
// mutex.  The queue's own lock is held for a few instructions and is spun
// on, not yielded: a yielding spin measured a third of the throughput.
#include "internal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

// ThreadSanitizer sees the atomics of a section but not that they form a
// lock, so it cannot check the order in which the driver takes DriverLock and
// the kernel mutexes.  Under TSan each enter and leave is announced to it as
// a reentrant mutex's lock and unlock (what the contended path does in
// between, the queue and the parking, is then hidden from it: it is the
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

constexpr DWORD kWaiters = 0x80000000u;  // thread ids stay below it
constexpr DWORD kOwnerMask = ~kWaiters;

// A thread parked on a section: its futex word and its place in the queue.
// On the parking thread's stack, for as long as it waits.
struct Parked {
  std::atomic<int> released{0};
  bool counted = false;  // it left the running count to park
  Parked* next = nullptr;
};

struct Section {
  std::atomic<bool> queueLock{false};
  Parked* head = nullptr;  // FIFO, under queueLock
  Parked* tail = nullptr;
  bool waking = false;  // a woken thread has yet to come back (under queueLock)
};

std::atomic<std::size_t> gLiveSections{0};

// A few spins before parking: the driver holds its lock for some
// nanoseconds, but spinning threads keep the lock's cache line bouncing and
// the processor from the holder.  Measured with 16 threads on the IOCTL
// path: 3 to 8 spins did best, 20 about three quarters of that.
constexpr int kSpins = 4;
// Spins on the queue's lock before yielding: far more than its few
// instructions take, unless its holder has lost the processor.
constexpr unsigned kQueueSpins = 1u << 14;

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

void LockQueue(Section* s) {
  unsigned spins = 0;
  while (s->queueLock.exchange(true, std::memory_order_acquire)) {
    while (s->queueLock.load(std::memory_order_relaxed)) {
      if (++spins % kQueueSpins == 0) std::this_thread::yield();
      CpuRelax();
    }
  }
}
void UnlockQueue(Section* s) { s->queueLock.store(false, std::memory_order_release); }

void FutexWait(std::atomic<int>* word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Under the queue's lock: takes the section if it is free (marked when others
// stay queued), or marks the holder's word so that its leave wakes a parked
// thread.  True when taken.  A thread woken but not yet back here is in no
// queue; it marks the word itself when it finds the section taken.
bool TakeOrMarkLocked(std::atomic_ref<DWORD> word, const Section* s, DWORD me) {
  DWORD v = word.load(std::memory_order_relaxed);
  for (;;) {
    if (v == 0) {
      const DWORD mine = s->head != nullptr ? (me | kWaiters) : me;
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
  Parked parked;
  bool woken = false;
  for (;;) {
    LockQueue(s);
    if (woken) s->waking = false;  // back: the next leave may wake another
    woken = true;
    if (TakeOrMarkLocked(word, s, me)) {
      UnlockQueue(s);
      return;
    }
    // A thread that does not count (inside an ExternalWait scope) parks
    // without touching the count, and its waker leaves the count alone.
    parked.released.store(0, std::memory_order_relaxed);
    parked.counted = self->counted;
    parked.next = nullptr;
    (s->tail != nullptr ? s->tail->next : s->head) = &parked;
    s->tail = &parked;
    UnlockQueue(s);
    if (parked.counted) StopRunning();
    while (parked.released.load(std::memory_order_acquire) == 0) FutexWait(&parked.released, 0);
  }
}

// Hands the first parked thread back to the running count and wakes it,
// unless a thread woken before has yet to come back: that one marks the word
// again if others stay queued, so the leave after it wakes the next.  One
// wake-up in flight at a time: with a wake-up (a system call, then a switch)
// for every leave that finds waiters, the leaving threads spent their time in
// the kernel and 16 threads on the IOCTL path reached 0.6 to 0.9 of a plain
// mutex's throughput; with one, 1.3 to 1.6 of it (measured side by side).
[[gnu::noinline]] void WakeOne(Section* s) {
  LockQueue(s);
  Parked* first = s->waking ? nullptr : s->head;
  if (first != nullptr) {
    s->head = first->next;
    if (s->head == nullptr) s->tail = nullptr;
    s->waking = true;
  }
  UnlockQueue(s);
  if (first == nullptr) return;
  if (first->counted) ResumeRunning(tSelf);
  // After this store the parked thread may return and its frame be gone; the
  // wake-up below then names a stale address, which a futex tolerates (a
  // spurious wake-up at most, and every futex waiter here loops).
  first->released.store(1, std::memory_order_release);
  FutexWake(&first->released);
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
