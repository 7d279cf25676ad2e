// The virtual clock and the scheduler that moves it.
//
// Rules:
//  1. There is one clock, in nanoseconds since the simulated boot.  It moves
//     only by busy time (Advance), by a driver of the simulation (AdvanceTo),
//     and by the jump of rule 4.  GetTickCount, local time, Sleep and every
//     timed wait read it.
//  2. A thread takes part once it has called any OS function; a thread made
//     by CreateThread takes part from the moment CreateThread returns.  A
//     thread that never called the OS is invisible to the scheduler.  A thread
//     stops taking part when it ends (a thread-specific key's destructor, or
//     the end of a CreateThread routine).
//  3. A taking-part thread is blocked while it is inside an OS wait, Sleep,
//     a contended EnterCriticalSection, or an ExternalWait scope; otherwise it
//     counts as running.
//  4. When no taking-part thread is running, the clock jumps to the earliest
//     pending deadline and every thread whose deadline has been reached wakes
//     with a time-out.  A thread that is the only running one and calls Sleep
//     therefore just moves the clock and returns: no other thread is involved.
//  5. Busy time and AdvanceTo wake every thread whose deadline they pass.
//  6. A wait satisfied by another thread returns at the virtual time of the
//     signal: the woken thread does not move the clock.
//
// All state lives under one mutex (Big()); each taking-part thread has its own
// condition variable, signalled only by whoever wakes it.  The clock itself is
// an atomic so that readers and busy time take no lock; the earliest deadline
// is mirrored in an atomic so that Advance only locks when it passes one.
#include "internal.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ceos::detail {

constinit std::atomic<std::uint64_t> gNow{0};
constinit std::atomic<std::uint64_t> gNextDeadline{kNever};

namespace {

struct Sched {
  std::mutex big;
  unsigned participants = 0;
  // Changed under `big`, except by a contended critical section, which parks
  // and unparks its waiters without it (see StopRunning): only a running
  // thread ever adds to it outside `big`, so while it reads 0 under `big`
  // nothing but `big`'s holder can make it grow.
  std::atomic<unsigned> running{0};
  std::vector<ThreadState*> timed;  // blocked threads with a finite deadline
  DWORD nextId = 0x1000;
};

// Never destroyed: threads may still be blocked in it while the process exits.
Sched& S() {
  static Sched* sched = new Sched;
  return *sched;
}

// The end of a thread's part in the simulation when the thread exits: a
// pthread key whose value is the thread's state.  Not a thread_local object
// with a destructor: the C library keeps the record of such a destructor on
// the heap, reachable only from the thread's own TLS, and LeakSanitizer
// looks a thread up by its kernel id, so after the ids wrap (a fuzzer starts
// and ends thousands of resume threads) it can miss a live thread whose id
// an ended one had, and report that record as a leak.  A key's value lives
// in the thread's descriptor and allocates nothing.
void EndThread(void* state);

pthread_key_t ExitKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, EndThread) != 0) {
      std::fputs("ceos: cannot create the thread-exit key\n", stderr);
      std::abort();
    }
    return k;
  }();
  return key;
}

// The calling thread's state, ended by EndThread when the thread exits.
void HoldUntilExit(ThreadState* ts) { pthread_setspecific(ExitKey(), ts); }

CEOS_TLS bool tExiting = false;

void RecomputeNextLocked() {
  std::uint64_t next = kNever;
  for (ThreadState* ts : S().timed) next = std::min(next, ts->deadline);
  gNextDeadline.store(next, std::memory_order_release);
}

void MoveClockTo(std::uint64_t ns) {
  std::uint64_t now = gNow.load(std::memory_order_relaxed);
  while (now < ns && !gNow.compare_exchange_weak(now, ns, std::memory_order_acq_rel)) {
  }
}

void FireDueLocked() {
  for (;;) {
    std::uint64_t now = gNow.load(std::memory_order_acquire);
    auto& timed = S().timed;
    auto due = std::find_if(timed.begin(), timed.end(),
                            [now](ThreadState* ts) { return ts->deadline <= now; });
    if (due == timed.end()) return;
    Wake(*due, kWokeTimeout);
  }
}

// Rule 4.
void RunIdleLocked() {
  Sched& s = S();
  while (s.running.load(std::memory_order_seq_cst) == 0 && !s.timed.empty()) {
    MoveClockTo(gNextDeadline.load(std::memory_order_acquire));
    FireDueLocked();
  }
}

void LeaveLocked(ThreadState* ts) {
  Sched& s = S();
  AbandonMutexesOf(ts);
  if (ts->counted) --s.running;
  ts->counted = false;
  --s.participants;
  RunIdleLocked();
}

void EndThread(void* state) {
  tExiting = true;
  auto* ts = static_cast<ThreadState*>(state);
  if (ts == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(S().big);
    LeaveLocked(ts);
  }
  tSelf = nullptr;
  delete ts;
}

}  // namespace

CEOS_TLS ThreadState* tSelf = nullptr;

std::mutex& Big() { return S().big; }

ThreadState* RegisterSlow() {
  if (tExiting) {
    // OS calls from the thread's own teardown: such a thread can still wait,
    // but no longer counts for the scheduler.  Kept for the thread's last
    // moments only, so it is left to the process.
    static CEOS_TLS ThreadState* late = nullptr;
    if (late == nullptr) {
      late = new ThreadState;
      std::lock_guard<std::mutex> lock(S().big);
      late->id = S().nextId++;
      late->counted = false;
      late->externalDepth = 1;
    }
    return late;
  }
  auto* ts = new ThreadState;
  {
    std::lock_guard<std::mutex> lock(S().big);
    ts->id = S().nextId++;
    ++S().participants;
    ++S().running;
  }
  HoldUntilExit(ts);
  tSelf = ts;
  return ts;
}

ThreadState* PreRegister() {
  auto* ts = new ThreadState;
  ts->id = S().nextId++;
  ++S().participants;
  ++S().running;
  return ts;
}

void AbandonPreRegistered(ThreadState* ts) {
  --S().participants;
  --S().running;
  delete ts;
  RunIdleLocked();
}

void Adopt(ThreadState* ts) {
  HoldUntilExit(ts);
  tSelf = ts;
}

void FinishCreated(DWORD exitCode) {
  ThreadState* ts = tSelf;
  {
    std::lock_guard<std::mutex> lock(S().big);
    ts->object->finished = true;
    ts->object->exitCode = exitCode;
    ts->object->GrantWaiters();
    LeaveLocked(ts);
  }
  HoldUntilExit(nullptr);
  tSelf = nullptr;
  tExiting = true;
  delete ts;
}

int Block(std::unique_lock<std::mutex>& lock, ThreadState* self, std::uint64_t deadline) {
  Sched& s = S();
  self->blocked = true;
  self->wake = 0;
  self->deadline = deadline;
  if (self->counted) {
    self->counted = false;
    --s.running;
  }
  if (deadline != kNever) {
    s.timed.push_back(self);
    if (deadline < gNextDeadline.load(std::memory_order_relaxed)) {
      gNextDeadline.store(deadline, std::memory_order_release);
    }
    if (deadline <= gNow.load(std::memory_order_acquire)) Wake(self, kWokeTimeout);
  }
  RunIdleLocked();
  while (self->wake == 0) self->cv.wait(lock);
  return self->wake;
}

void Wake(ThreadState* ts, int reason) {
  if (!ts->blocked) return;
  Sched& s = S();
  ts->blocked = false;
  ts->wake = reason;
  if (ts->deadline != kNever) {
    auto it = std::find(s.timed.begin(), s.timed.end(), ts);
    if (it != s.timed.end()) s.timed.erase(it);
    ts->deadline = kNever;
    RecomputeNextLocked();
  }
  if (ts->waitingOn != nullptr) {
    ts->waitingOn->RemoveWaiter(ts);
    ts->waitingOn = nullptr;
  }
  if (ts->externalDepth == 0) {
    ts->counted = true;
    ++s.running;
  }
  ts->cv.notify_one();
}

void StopRunning() {
  Sched& s = S();
  if (s.running.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    // The last running thread parked: rule 4 is its business now.
    std::lock_guard<std::mutex> lock(s.big);
    RunIdleLocked();
  }
}

void ResumeRunning(ThreadState* self) {
  Sched& s = S();
  if (self != nullptr && self->counted && !self->blocked) {
    s.running.fetch_add(1, std::memory_order_seq_cst);
    return;
  }
  // A waker that does not count could otherwise race rule 4 past the woken.
  std::lock_guard<std::mutex> lock(s.big);
  s.running.fetch_add(1, std::memory_order_seq_cst);
}

void FireDue() {
  std::lock_guard<std::mutex> lock(S().big);
  FireDueLocked();
}

std::uint64_t NowNsRelaxed() { return gNow.load(std::memory_order_acquire); }

void ResetClock() {
  std::lock_guard<std::mutex> lock(S().big);
  gNow.store(0, std::memory_order_release);
  RecomputeNextLocked();
}

}  // namespace ceos::detail

namespace ceos {

using namespace detail;

std::uint64_t NowNs() { return gNow.load(std::memory_order_acquire); }

void Advance(std::uint64_t ns) { ChargeBusy(ns); }

void AdvanceTo(std::uint64_t ns) {
  MoveClockTo(ns);
  if (gNow.load(std::memory_order_acquire) >= gNextDeadline.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(S().big);
    FireDueLocked();
  }
}

ExternalWait::ExternalWait() {
  ThreadState* self = tSelf;
  if (self == nullptr) return;
  std::lock_guard<std::mutex> lock(S().big);
  if (self->externalDepth++ == 0 && self->counted) {
    self->counted = false;
    --S().running;
    RunIdleLocked();
  }
}

ExternalWait::~ExternalWait() {
  ThreadState* self = tSelf;
  if (self == nullptr) return;
  std::lock_guard<std::mutex> lock(S().big);
  if (self->externalDepth == 0) return;  // the thread joined inside the scope
  if (--self->externalDepth == 0 && !self->blocked && !self->counted) {
    self->counted = true;
    ++S().running;
  }
}

}  // namespace ceos

extern "C" void WINAPI Sleep(DWORD milliseconds) {
  using namespace ceos::detail;
  ThreadState* self = Self();
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::unique_lock<std::mutex> lock(Big());
  std::uint64_t deadline =
      milliseconds == INFINITE ? kNever : NowNsRelaxed() + milliseconds * kNsPerMs;
  // The only running thread, with no other deadline before its own (the
  // simulator between its polls): what Block would do, rule 4 moving the
  // clock to this deadline and waking whoever else is due then, without
  // queueing and dequeuing itself.
  if (deadline != kNever && self->counted && S().running.load() == 1 &&
      gNextDeadline.load(std::memory_order_acquire) >= deadline) {
    MoveClockTo(deadline);
    FireDueLocked();
    return;
  }
  Block(lock, self, deadline);
}
