// The fault guard: real faults on PROT_NONE memory become the guard's
// error branch; guards nest and belong to their thread.  The same cases run
// on functions compiled at every optimisation level (guard_levels.cpp).
#include "guard_levels.h"
#include "os_test.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class Guard : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    page_ = static_cast<volatile DWORD*>(mmap(nullptr, static_cast<std::size_t>(getpagesize()),
                                              PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page_, MAP_FAILED);
  }
  void TearDown() override {
    munmap(const_cast<DWORD*>(page_), static_cast<std::size_t>(getpagesize()));
    OsTest::TearDown();
  }
  volatile DWORD* page_ = nullptr;
};

// Outcome of a guarded access: 0 done, 1 fault.
int GuardedRead(volatile DWORD* p, DWORD* value) {
  volatile int outcome = 0;
  GUARD_TRY
  *value = *p;
  GUARD_EXCEPT
  outcome = 1;
  GUARD_END
  return outcome;
}

int GuardedWrite(volatile DWORD* p) {
  volatile int outcome = 0;
  GUARD_TRY
  *p = 1;
  GUARD_EXCEPT
  outcome = 1;
  GUARD_END
  return outcome;
}

TEST_F(Guard, FaultingReadAndWriteTakeTheErrorBranch) {
  DWORD value = 5;
  EXPECT_EQ(GuardedRead(page_, &value), 1);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(GuardedWrite(page_), 1);
  DWORD plain = 9;
  EXPECT_EQ(GuardedRead(&plain, &value), 0);
  EXPECT_EQ(value, 9u);
  // The stack is clean after each of them: a later fault is caught again.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(GuardedWrite(page_), 1);
}

TEST_F(Guard, FaultInsideAnOsCallOnCallerMemoryIsCaught) {
  FILETIME ft{0, 0};
  EXPECT_EQ(
      [&] {
        volatile int outcome = 0;
        GUARD_TRY
        FileTimeToSystemTime(&ft, reinterpret_cast<LPSYSTEMTIME>(const_cast<DWORD*>(page_)));
        GUARD_EXCEPT
        outcome = 1;
        GUARD_END
        return outcome;
      }(),
      1);
}

TEST_F(Guard, NestedGuardsCatchTheirOwnFaults) {
  volatile int inner = 0, outer = 0, after = 0;
  GUARD_TRY
  GUARD_TRY
  *page_ = 2;
  GUARD_EXCEPT
  inner = 1;
  GUARD_END
  after = 1;  // the outer block goes on after the inner fault
  *page_ = 3;
  after = 2;
  GUARD_EXCEPT
  outer = 1;
  GUARD_END
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(outer, 1);
  volatile int innerClean = 0, outerAfterClean = 0;
  GUARD_TRY
  GUARD_TRY
  innerClean = 1;
  GUARD_EXCEPT
  innerClean = 2;
  GUARD_END
  *page_ = 4;
  GUARD_EXCEPT
  outerAfterClean = 1;
  GUARD_END
  EXPECT_EQ(innerClean, 1);
  EXPECT_EQ(outerAfterClean, 1);
}

TEST_F(Guard, GuardsBelongToTheirThread) {
  // One thread sits inside a guard while another faults in its own: each
  // thread's fault lands in its own guard.
  std::atomic<int> stage{0};
  volatile DWORD* page = page_;
  int otherOutcome = -1;
  auto other = [&]() -> DWORD {
    volatile int outcome = 0;
    GUARD_TRY
    stage = 1;
    while (stage != 2) {
    }
    *page = 1;
    GUARD_EXCEPT
    outcome = 1;
    GUARD_END
    otherOutcome = outcome;
    return 0;
  };
  volatile int mine = 0;
  HANDLE volatile t = nullptr;
  GUARD_TRY
  t = StartThread(&other);
  while (stage != 1) {
  }
  stage = 2;
  WaitForSingleObject(t, INFINITE);
  GUARD_EXCEPT
  mine = 1;
  GUARD_END
  EXPECT_EQ(otherOutcome, 1);
  EXPECT_EQ(mine, 0);
  EXPECT_EQ(GuardedWrite(page_), 1);
  CloseHandle(t);
}

// Values the guarded function holds in registers across the block, unchanged
// by it, are intact after the jump back from a fault.
[[gnu::noinline]] unsigned long LiveValuesAcrossAFault(volatile DWORD* p, unsigned long seed,
                                                        int* outcome) {
  unsigned long a = seed * 3, b = seed * 5 + 1, c = seed * 7 + 2, d = seed * 11 + 3;
  unsigned long e = seed * 13 + 4, f = seed * 17 + 5, g = seed * 19 + 6, h = seed * 23 + 7;
  volatile int fault = 0;
  GUARD_TRY
  *p = static_cast<DWORD>(a ^ b ^ c ^ d ^ e ^ f ^ g ^ h);
  GUARD_EXCEPT
  fault = 1;
  GUARD_END
  *outcome = fault;
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

TEST_F(Guard, ValuesLiveAcrossTheBlockSurviveAFault) {
  for (unsigned long seed : {1ul, 977ul, 0x12345678ul}) {
    DWORD plain = 0;
    int clean = -1, faulted = -1;
    unsigned long expected = LiveValuesAcrossAFault(&plain, seed, &clean);
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(LiveValuesAcrossAFault(page_, seed, &faulted), expected) << "seed " << seed;
    EXPECT_EQ(faulted, 1);
  }
}

// The guard saves no signal mask, so the fault path must leave the thread's
// mask as it found it: the fault signals open for the next fault, any other
// blocked signal still blocked.
TEST_F(Guard, AFaultLeavesTheSignalMaskAsItWas) {
  sigset_t block, before, after;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  EXPECT_EQ(GuardedWrite(page_), 1);
  EXPECT_EQ(GuardedWrite(page_), 1);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGSEGV), 0);
  EXPECT_EQ(sigismember(&after, SIGBUS), 0);
}

// ---- the guard as each optimisation level compiles it ----------------------

class GuardAtLevel : public Guard, public ::testing::WithParamInterface<const GuardLevel*> {};

TEST_P(GuardAtLevel, FaultingReadAndWriteTakeTheErrorBranch) {
  const GuardLevel& level = *GetParam();
  DWORD value = 5;
  EXPECT_EQ(level.read(page_, &value), 1);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(level.write(page_), 1);
  DWORD plain = 9;
  EXPECT_EQ(level.read(&plain, &value), 0);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(level.write(&plain), 0);
  EXPECT_EQ(plain, 1u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(level.write(page_), 1) << "fault " << i;
}

TEST_P(GuardAtLevel, NestedGuardsCatchTheirOwnFaults) {
  const GuardLevel& level = *GetParam();
  int inner = -1, after = -1;
  EXPECT_EQ(level.nested(page_, &inner, &after), 1);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(after, 1);
  DWORD plain = 0;
  EXPECT_EQ(level.nested(&plain, &inner, &after), 0);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(after, 2);
}

TEST_P(GuardAtLevel, ValuesLiveAcrossTheBlockSurviveAFault) {
  const GuardLevel& level = *GetParam();
  for (unsigned long seed : {1ul, 977ul, 0x12345678ul}) {
    DWORD plain = 0;
    int clean = -1, faulted = -1;
    const unsigned long expected = level.live(&plain, seed, &clean);
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(level.live(page_, seed, &faulted), expected) << "seed " << seed;
    EXPECT_EQ(faulted, 1);
  }
}

TEST_P(GuardAtLevel, TheCallersRegistersSurviveAFaultInACallee) {
  const GuardLevel& level = *GetParam();
  for (unsigned long seed : {3ul, 4099ul, 0x7654321ul}) {
    DWORD plain = 0;
    int clean = -1, faulted = -1;
    const unsigned long expected = level.callerKeeps(&plain, seed, &clean);
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(level.callerKeeps(page_, seed, &faulted), expected) << "seed " << seed;
    EXPECT_EQ(faulted, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, GuardAtLevel,
                         ::testing::Values(&kGuardLevelO0, &kGuardLevelO1, &kGuardLevelO2,
                                           &kGuardLevelO3, &kGuardLevelOs),
                         [](const auto& info) { return std::string(info.param->name); });

TEST_F(Guard, FaultOutsideAnyGuardStillKillsTheProcess) {
  EXPECT_DEATH({ *page_ = 1; }, "");
}

}  // namespace
