// The thread information block: FS selects it, each thread has its own,
// threads the OS starts get theirs first, and it goes when its thread ends;
// faults on several threads at once each reach their own thread's chain.
#include "probes.h"
#include "seh_test.h"

#include <ceseam/platform.h>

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
