// The thread information block: FS selects it, each thread has its own,
// threads the OS starts get theirs first, and it goes when its thread ends;
// faults on several threads at once each reach their own thread's chain.
#include "probes.h"
#include "seh_test.h"

#include <ceseam/platform.h>

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace sehtest {
namespace {

using ThreadBlock = Seh;

std::uintptr_t FsWord(unsigned offset) {
  std::uintptr_t value;
  __asm__ __volatile__("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
  return value;
}

TEST_F(ThreadBlock, FsSelectsTheThreadsBlock) {
  ThreadInformationBlock* block = CurrentThreadBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(FsWord(0x18), reinterpret_cast<std::uintptr_t>(block));  // Self
  EXPECT_EQ(FsWord(0), reinterpret_cast<std::uintptr_t>(kEndOfChain));
  const int local = 0;
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(block->StackLimit),
            reinterpret_cast<std::uintptr_t>(&local));
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(block->StackBase),
            reinterpret_cast<std::uintptr_t>(&local));
  EnsureThreadBlock();
  EXPECT_EQ(CurrentThreadBlock(), block);  // idempotent
}

TEST_F(ThreadBlock, EachThreadHasItsOwnAndAnInheritedFsIsNotOne) {
  ThreadInformationBlock* mine = CurrentThreadBlock();
  ThreadInformationBlock* before = mine;
  ThreadInformationBlock* theirs = nullptr;
  std::uintptr_t theirSelf = 0;
  std::thread([&] {
    before = CurrentThreadBlock();  // FS still selects the creator's block here
    EnsureThreadBlock();
    theirs = CurrentThreadBlock();
    theirSelf = FsWord(0x18);
  }).join();
  EXPECT_EQ(before, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirSelf, reinterpret_cast<std::uintptr_t>(theirs));
  EXPECT_EQ(FsWord(0x18), reinterpret_cast<std::uintptr_t>(mine));  // untouched here
}

TEST_F(ThreadBlock, TheBlockIsFreedWhenItsThreadEnds) {
  void* page = nullptr;
  std::thread([&] {
    EnsureThreadBlock();
    page = CurrentThreadBlock();
  }).join();
  ASSERT_NE(page, nullptr);
  errno = 0;
  EXPECT_EQ(msync(page, static_cast<std::size_t>(getpagesize()), MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);  // no longer mapped
}

TEST_F(ThreadBlock, AccessPastTheBlockThroughFsIsAnAccessViolation) {
  Probe probe;
  Registration reg;
  Push(reg, &Catch, probe);
  if (sigsetjmp(probe.jump, 0) == 0) {
    FsWord(0x1000);
    Pop(reg);
  }
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.record.ExceptionCode, kExceptionAccessViolation);
  EXPECT_EQ(probe.record.ExceptionInformation[1], 0xFFFFFFFFu);
}

// Image code run on a thread that never asked for its block (so FS still
// selects its creator's): refused loudly, not dispatched along another
// thread's chain.
TEST_F(ThreadBlock, AFaultInImageCodeOnAThreadWithoutItsBlockEndsTheProcess) {
  EXPECT_EXIT(std::thread([&] { SehProbeRead(pages_.Bad()); }).join(),
              ::testing::KilledBySignal(SIGSEGV),
              "^Unhandled exception 0xC0000005 \\(access violation\\) at PC 0x[0-9A-F]{8}: BVA "
              "0x[0-9A-F]{8}; a fault in PE code on a thread with no thread block; the process is "
              "terminated\n$");
}

// A fault with too little stack left below it to dispatch on.
void* FaultDeepInASmallStack(void* raw) {
  const Pages& pages = *static_cast<const Pages*>(raw);
  EnsureThreadBlock();
  const auto low = reinterpret_cast<std::uintptr_t>(CurrentThreadBlock()->StackLimit);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Use all but 8 KB of what is left, then fault.
  volatile char* used = static_cast<char*>(alloca(here - low - 8 * 1024));
  used[0] = 1;
  Probe probe;
  Under(&Decline, probe, [&] { SehProbeRead(pages.Bad()); });
  return nullptr;
}

TEST_F(ThreadBlock, AFaultWithNoStackLeftToDispatchOnEndsTheProcess) {
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 128 * 1024);
        pthread_t thread;
        pthread_create(&thread, &attr, &FaultDeepInASmallStack, const_cast<Pages*>(&pages_));
        pthread_join(thread, nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV),
      "stack overflow: no stack left to dispatch the exception; the process is terminated");
}

DWORD WINAPI ReportBlock(LPVOID out) {
  *static_cast<ThreadInformationBlock**>(out) = CurrentThreadBlock();
  return 0;
}

TEST_F(ThreadBlock, ThreadsTheOsStartsHaveTheirBlockBeforeTheirRoutine) {
  ThreadInformationBlock* seen = nullptr;
  HANDLE thread = CreateThread(nullptr, 0, &ReportBlock, &seen, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_NE(seen, nullptr);
  EXPECT_NE(seen, CurrentThreadBlock());
}

TEST_F(ThreadBlock, FaultsOnSeveralThreadsAtOnceReachTheirOwnChains) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> ready{0};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EnsureThreadBlock();
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int round = 0; round < kRounds; ++round) {
        Probe probe;
        Registration reg;
        Push(reg, &Catch, probe);
        volatile int* bad = pages_.Bad(static_cast<std::size_t>(t) * 64);
        if (sigsetjmp(probe.jump, 0) == 0) {
          SehProbeRead(bad);
          Pop(reg);
        }
        if (probe.calls != 1 ||
            probe.record.ExceptionInformation[1] != reinterpret_cast<std::uintptr_t>(bad) ||
            CurrentThreadBlock()->ExceptionList != kEndOfChain) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace sehtest
