// The virtual-time scheduler: when waits and sleeps return, in virtual time.
#include "os_test.h"

#include <chrono>

#include <atomic>
#include <thread>

namespace {

// Checks a virtual clock that jumps to the next deadline once the participating threads are
// blocked, and that also moves when a thread calls Advance or AdvanceTo. The tests start at time 0
// and compare NowNs with exact values, which works because no real time leaks into the clock.
// Helper threads run callables that live on the test's stack, so they are joined before those go
// out of scope. Where start order matters, an event or a short first Sleep shows that the other
// thread is in place.
class Scheduler : public OsTest {};

TEST_F(Scheduler, LoneSleeperMovesTheClockByExactlyItsSleep) {
  Sleep(1500);
  EXPECT_EQ(ceos::NowNs(), Ms(1500));
  // A thousand sleeps of 1 ms add exactly 1000 ms to the 1500, so no rounding error builds up.
  for (int i = 0; i < 1000; ++i) Sleep(1);
  EXPECT_EQ(ceos::NowNs(), Ms(2500));
  Sleep(0);
  EXPECT_EQ(ceos::NowNs(), Ms(2500));
}

struct HolderCase {
  const char* name;
  DWORD holdMs;     // the holder sleeps this long, then releases
  DWORD timeoutMs;  // the waiter's time-out
  DWORD result;
  // The earlier of the two times above: 700 for a hold of 700 against a time-out of 3000, 50 for
  // 3000 against 50.
  std::uint64_t returnsAtMs;
};

class MutexHolder : public Scheduler, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(MutexHolder, WaitReturnsAtReleaseOrTimeOut) {
  const HolderCase& c = GetParam();
  HANDLE m = CreateMutexW(nullptr, FALSE, L"MODEMFIFO_CONTROL");
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto holder = [&]() -> DWORD {
    WaitForSingleObject(m, INFINITE);
    // Signalled only once the mutex is owned, so the main thread's wait for it cannot get in
    // first.
    SetEvent(held);
    Sleep(c.holdMs);
    ReleaseMutex(m);
    return 0;
  };
  HANDLE t = StartThread(&holder);
  WaitForSingleObject(held, INFINITE);
  // Starting the thread and handing over the event cost no virtual time, so hold and time-out both
  // count from 0.
  ASSERT_EQ(ceos::NowNs(), 0u);
  EXPECT_EQ(WaitForSingleObject(m, c.timeoutMs), c.result);
  EXPECT_EQ(ceos::NowNs(), Ms(c.returnsAtMs));
  // After a time-out this thread does not own the mutex and has nothing to release.
  if (c.result == WAIT_OBJECT_0) ReleaseMutex(m);
  WaitForSingleObject(t, INFINITE);
  // The join lasts until the holder has released: a hold of 3000 against a time-out of 50 ends at
  // 3000, while 700 against 3000 stays at 700.
  EXPECT_EQ(ceos::NowNs(), Ms(std::max<std::uint64_t>(c.holdMs, c.returnsAtMs)));
  CloseHandle(t);
  CloseHandle(held);
  CloseHandle(m);
}

// In the tie both events fall due at 50 ms and the time-out wins. A time-out of 0 returns at 0 ms,
// although the mutex comes free at 10 ms.
INSTANTIATE_TEST_SUITE_P(
    VirtualTime, MutexHolder,
    ::testing::Values(HolderCase{"ReleasedBeforeTimeOut", 700, 3000, WAIT_OBJECT_0, 700},
                      HolderCase{"HolderOutlastsTimeOut", 3000, 50, WAIT_TIMEOUT, 50},
                      HolderCase{"ReleaseAndTimeOutTie", 50, 50, WAIT_TIMEOUT, 50},
                      HolderCase{"PollWithoutWaiting", 10, 0, WAIT_TIMEOUT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scheduler, SleepersWakeInDeadlineOrderAtTheirDeadlines) {
  std::uint64_t wokeA = 0, wokeB = 0;
  auto a = [&]() -> DWORD {
    Sleep(250);
    wokeA = ceos::NowNs();
    return 0;
  };
  auto b = [&]() -> DWORD {
    Sleep(100);
    wokeB = ceos::NowNs();
    Sleep(100);
    return 0;
  };
  HANDLE ta = StartThread(&a);
  HANDLE tb = StartThread(&b);
  EXPECT_EQ(WaitForSingleObject(ta, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(tb, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(wokeB, Ms(100));
  EXPECT_EQ(wokeA, Ms(250));
  // Thread b ends at 200 ms, before the join of a returns at 250, so the second join adds no time.
  EXPECT_EQ(ceos::NowNs(), Ms(250));
  CloseHandle(ta);
  CloseHandle(tb);
}

TEST_F(Scheduler, EventSetBySleepingThreadWakesWaiterAtThatTime) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto setter = [&]() -> DWORD {
    Sleep(300);
    SetEvent(e);
    return 0;
  };
  HANDLE t = StartThread(&setter);
  // This wait has no deadline of its own, so the setter's wake-up is the next one and the clock
  // jumps straight to 300 ms.
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ceos::NowNs(), Ms(300));
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  CloseHandle(e);
}

TEST_F(Scheduler, ThreadBlockedOnCriticalSectionLetsTheClockMove) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto holder = [&]() -> DWORD {
    EnterCriticalSection(&cs);
    SetEvent(entered);
    Sleep(400);
    LeaveCriticalSection(&cs);
    return 0;
  };
  HANDLE t = StartThread(&holder);
  WaitForSingleObject(entered, INFINITE);
  // Blocking here has to count as waiting. If this thread were still taken for a running one, the
  // clock would stand still and the holder's Sleep(400) would not end.
  EnterCriticalSection(&cs);
  EXPECT_EQ(ceos::NowNs(), Ms(400));
  LeaveCriticalSection(&cs);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  CloseHandle(entered);
  DeleteCriticalSection(&cs);
}

// A thread woken from a critical section counts as running from the leave
// that woke it (rule 6): the clock may not jump to a sleeper's deadline while
// it has yet to run, even when every other thread blocks at once.
TEST_F(Scheduler, AThreadWokenFromACriticalSectionRunsAtTheTimeOfTheLeave) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  auto sleeper = []() -> DWORD {
    Sleep(500);  // a deadline for the clock to jump to
    return 0;
  };
  std::atomic<bool> waiting{false};
  std::uint64_t enteredAt = 0;
  auto waiter = [&]() -> DWORD {
    waiting = true;
    EnterCriticalSection(&cs);
    // Real time only (no OS call): the main thread blocks meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    enteredAt = ceos::NowNs();
    LeaveCriticalSection(&cs);
    return 0;
  };
  EnterCriticalSection(&cs);
  HANDLE s = StartThread(&sleeper);
  HANDLE w = StartThread(&waiter);
  while (!waiting) std::this_thread::yield();
  Sleep(30);  // the waiter parks on the section meanwhile
  LeaveCriticalSection(&cs);
  WaitForSingleObject(w, INFINITE);
  EXPECT_EQ(enteredAt, Ms(30));
  WaitForSingleObject(s, INFINITE);
  CloseHandle(w);
  CloseHandle(s);
  DeleteCriticalSection(&cs);
}

TEST_F(Scheduler, BusyTimeFiresTheDeadlinesItPasses) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> done{false};
  std::uint64_t returnedAt = 0;
  DWORD result = 0;
  auto waiter = [&]() -> DWORD {
    result = WaitForSingleObject(never, 10);
    returnedAt = ceos::NowNs();
    // Stored last, because result and returnedAt are plain variables that the main thread reads
    // after it has seen this atomic flag.
    done = true;
    return 0;
  };
  HANDLE t = StartThread(&waiter);
  Sleep(1);  // returns once the waiter is blocked, its deadline at 10 ms
  // This thread keeps running, as a thread polling a register does: only its
  // busy time moves the clock, and it must wake the waiter on its way.
  ceos::Advance(Ms(8));
  // The clock is at 9 ms, one short of the deadline. The yields give a waiter that was woken too
  // early the chance to show it.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done);
  ceos::Advance(Ms(1));
  // The deadline at 10 ms has now been reached. The loop is bounded so that a missed wake-up fails
  // the assertion below instead of spinning for ever.
  for (long i = 0; i < 100000000L && !done; ++i) std::this_thread::yield();
  ASSERT_TRUE(done);
  EXPECT_EQ(result, WAIT_TIMEOUT);
  EXPECT_EQ(returnedAt, Ms(10));
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  CloseHandle(never);
}

TEST_F(Scheduler, AdvanceToWakesSleepersAndNeverGoesBack) {
  ceos::AdvanceTo(Ms(5));
  EXPECT_EQ(ceos::NowNs(), Ms(5));
  // A target that lies in the past leaves the clock at 5 ms.
  ceos::AdvanceTo(Ms(1));
  EXPECT_EQ(ceos::NowNs(), Ms(5));
  ceos::Advance(Ms(2));
  EXPECT_EQ(ceos::NowNs(), Ms(7));
}

TEST_F(Scheduler, EndedThreadsNoLongerHoldTheClock) {
  auto quick = []() -> DWORD { return 7; };
  for (int i = 0; i < 20; ++i) {
    HANDLE t = StartThread(&quick);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  // Were any of them still counted, this sleep would never end.
  Sleep(20);
  EXPECT_EQ(ceos::NowNs(), Ms(20));
}

TEST_F(Scheduler, ExternalWaitLetsOtherThreadsSleepWhileJoining) {
  Sleep(1);  // this thread takes part from here on
  std::thread worker([] {
    Sleep(60000);
    ceos::Advance(0);
  });
  {
    // std::thread::join is not one of the scheduler's own waits, so this object takes the thread
    // out of the count while it lives. Otherwise the clock would wait for this thread, and this
    // thread for the worker.
    ceos::ExternalWait joining;
    worker.join();
  }
  EXPECT_EQ(ceos::NowNs(), Ms(60001));
  Sleep(1);  // counted again, and alone again
  EXPECT_EQ(ceos::NowNs(), Ms(60002));
}

TEST_F(Scheduler, ManyThreadsSleepingInTurnsSeeOneConsistentClock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::array<std::function<DWORD()>, kThreads> bodies;
  std::array<HANDLE, kThreads> threads{};
  std::array<bool, kThreads> inOrder{};
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop changes it while earlier threads already run.
    bodies[i] = [&, i]() -> DWORD {
      bool ok = true;
      for (int r = 0; r < kRounds; ++r) {
        std::uint64_t before = ceos::NowNs();
        Sleep(static_cast<DWORD>(i + 1));
        // Equality is exact: a clock that ran past this thread's deadline before the thread read
        // it would give too large a value.
        ok = ok && ceos::NowNs() == before + Ms(i + 1);
      }
      inOrder[i] = ok;
      return 0;
    };
    threads[i] = StartThread(&bodies[i]);
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(inOrder[i]) << "thread " << i;
  // Sleeps overlap rather than add up. The slowest thread sleeps 8 ms 50 times and ends at 400 ms,
  // which is also 8 threads times 50 rounds.
  EXPECT_EQ(ceos::NowNs(), Ms(kThreads * kRounds));
}

}  // namespace
