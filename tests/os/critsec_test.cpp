// Critical sections: recursion, mutual exclusion across threads, census.
#include "os_test.h"

#include <array>

namespace {

// Exercises the critical-section calls alone and under contention. The threads run lambdas that
// capture the test's locals by reference, so each test waits for its threads before those locals
// and the section go away. The last two tests need no second thread: one follows the count of live
// sections, the other expects the process to stop.
class CriticalSections : public OsTest {};

TEST_F(CriticalSections, OwnerReentersAndOthersWaitUntilTheLastLeave) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::uint64_t otherEnteredAt = 0;
  auto other = [&]() -> DWORD {
    EnterCriticalSection(&cs);
    otherEnteredAt = ceos::NowNs();
    LeaveCriticalSection(&cs);
    return 0;
  };
  HANDLE t = StartThread(&other);
  Sleep(30);  // still held once: the other thread stays out
  EXPECT_EQ(otherEnteredAt, 0u);
  LeaveCriticalSection(&cs);
  WaitForSingleObject(t, INFINITE);
  // The comparison is exact: the other thread must get in at the moment the 30 ms sleep ends and
  // the second leave follows.
  EXPECT_EQ(otherEnteredAt, Ms(30));
  CloseHandle(t);
  DeleteCriticalSection(&cs);
}

TEST_F(CriticalSections, LeaveByANonOwnerDoesNotReleaseTheLock) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  auto intruder = [&]() -> DWORD {
    LeaveCriticalSection(&cs);
    return 0;
  };
  // The intruder finishes before the next thread starts, so a lock it had wrongly released would
  // let that thread in during the 5 ms sleep.
  HANDLE t = StartThread(&intruder);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  bool gotIn = false;
  auto other = [&]() -> DWORD {
    EnterCriticalSection(&cs);
    gotIn = true;
    LeaveCriticalSection(&cs);
    return 0;
  };
  t = StartThread(&other);
  Sleep(5);
  EXPECT_FALSE(gotIn);
  LeaveCriticalSection(&cs);
  WaitForSingleObject(t, INFINITE);
  EXPECT_TRUE(gotIn);
  CloseHandle(t);
  DeleteCriticalSection(&cs);
}

TEST_F(CriticalSections, ContendedIncrementsAreNeverLost) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  constexpr int kThreads = 6;
  constexpr int kLoops = 20000;
  // A plain long, so only the section keeps the threads' increments apart; 6 * 20000 = 120000 must
  // remain.
  long counter = 0;
  auto body = [&]() -> DWORD {
    for (int i = 0; i < kLoops; ++i) {
      EnterCriticalSection(&cs);
      EnterCriticalSection(&cs);
      ++counter;
      LeaveCriticalSection(&cs);
      LeaveCriticalSection(&cs);
    }
    return 0;
  };
  std::array<HANDLE, kThreads> threads{};
  for (HANDLE& t : threads) t = StartThread(&body);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kLoops);
  DeleteCriticalSection(&cs);
}

TEST_F(CriticalSections, CensusCountsLiveSections) {
  const std::size_t before = ceos::LiveCriticalSectionCount();
  CRITICAL_SECTION a, b;
  InitializeCriticalSection(&a);
  InitializeCriticalSection(&b);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), before + 2);
  DeleteCriticalSection(&a);
  DeleteCriticalSection(&a);  // a second delete is harmless
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), before + 1);
  DeleteCriticalSection(&b);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), before);
}

TEST_F(CriticalSections, EnteringAnUninitialisedSectionStopsWithAClearMessage) {
  // Zero-filled but never initialised. EXPECT_DEATH makes the call in a child process and matches
  // its error output, so the test program itself goes on.
  CRITICAL_SECTION cs{};
  EXPECT_DEATH(EnterCriticalSection(&cs), "not initialised");
}

}  // namespace
