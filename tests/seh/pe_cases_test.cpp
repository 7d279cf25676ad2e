// Structured exception handling in PE code as the device build compiles it:
// seh_cases.dll (pe/seh_cases.cpp, built by clang for i686-pc-windows-msvc
// and lld-link with the runtime stand-in's _except_handler3), loaded by the
// PE loader and faulting on a no-access page.
#include "../common/read_bytes.h"
#include "cases.h"
#include "seh_test.h"

#include <ceos/pe.h>
#include <ceseam/platform.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace sehtest {
namespace {

std::uint32_t Address(const volatile void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Host functions the cases call: realigned, as every host function PE code
// calls must be (PE code keeps the stack 4-byte aligned only).
const Pages* gPages = nullptr;
__attribute__((force_align_arg_pointer)) void OpenThePage(void*) { gPages->Open(); }
__attribute__((force_align_arg_pointer)) void LeaveThePage(void*) {}
__attribute__((force_align_arg_pointer)) void HostWrite(void* p) {
  const FILETIME time{0x4000000, 0x1D00000};
  FileTimeToSystemTime(&time, static_cast<SYSTEMTIME*>(p));
}

// Calls the cdecl `function`(first, second) with known values in EBX, ESI,
// EDI and EBP and returns which of them the call changed (bits 0 to 3), as
// a caller that keeps its own values in them would find out.
extern "C" unsigned SehCallKeepingRegisters(void* function, const volatile void* first,
                                            void* second);
__asm__(
    ".text\n"
    ".globl SehCallKeepingRegisters\n"
    ".type SehCallKeepingRegisters, @function\n"
    "SehCallKeepingRegisters:\n"
    "  pushl %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 20(%esp), %eax\n"
    "  pushl 28(%esp)\n"
    "  pushl 28(%esp)\n"
    "  movl $0xB0B0B0B0, %ebx\n"
    "  movl $0x51515151, %esi\n"
    "  movl $0xD1D1D1D1, %edi\n"
    "  movl $0xEBEBEBEB, %ebp\n"
    "  call *%eax\n"
    "  addl $8, %esp\n"
    "  xorl %eax, %eax\n"
    "  cmpl $0xB0B0B0B0, %ebx\n"
    "  setne %al\n"
    "  xorl %ecx, %ecx\n"
    "  cmpl $0x51515151, %esi\n"
    "  setne %cl\n"
    "  shll $1, %ecx\n"
    "  orl %ecx, %eax\n"
    "  xorl %ecx, %ecx\n"
    "  cmpl $0xD1D1D1D1, %edi\n"
    "  setne %cl\n"
    "  shll $2, %ecx\n"
    "  orl %ecx, %eax\n"
    "  xorl %ecx, %ecx\n"
    "  cmpl $0xEBEBEBEB, %ebp\n"
    "  setne %cl\n"
    "  shll $3, %ecx\n"
    "  orl %ecx, %eax\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size SehCallKeepingRegisters, .-SehCallKeepingRegisters\n");

class PeSeh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::vector<std::uint8_t> bytes = voltmon_test::ReadBytes(SEH_CASES_DLL);
    ASSERT_FALSE(bytes.empty()) << SEH_CASES_DLL;
    LoadResult loaded = Load(bytes, "seh_cases.dll");
    ASSERT_NE(loaded.module, nullptr) << loaded.message;
    module_ = loaded.module;
  }
  static void TearDownTestSuite() {
    Unload(module_);
    module_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(module_, nullptr);
    gPages = &pages_;
  }
  void TearDown() override { gPages = nullptr; }

  static void* Entry(const char* name) {
    void* entry = Export(module_, name);
    EXPECT_NE(entry, nullptr) << name;
    return entry;
  }
  template <typename... A>
  static int Run(const char* name, A... arguments) {
    return Call<int>(Entry(name), name, arguments...);
  }
  static bool InCases(std::uint32_t address) {
    std::string name;
    return ImageAt(address, &name, nullptr) && name == "seh_cases.dll";
  }

  static Module* module_;
  Pages pages_;
};
Module* PeSeh::module_ = nullptr;

using SehX86Pe = PeSeh;

TEST_F(SehX86Pe, AReadFaultIsCaughtByExceptWithItsRecord) {
  SehSeen seen{};
  EXPECT_EQ(Run("SehRead", pages_.Bad(8), &seen), -1);
  EXPECT_EQ(seen.filterCalls, 1u);
  EXPECT_EQ(seen.code, kExceptionAccessViolation);  // GetExceptionCode() in the filter
  EXPECT_EQ(seen.recordCode, kExceptionAccessViolation);
  EXPECT_EQ(seen.flags, 0u);
  EXPECT_EQ(seen.parameters, 2u);
  EXPECT_EQ(seen.access, 0u);  // read
  EXPECT_EQ(seen.target, Address(pages_.Bad(8)));
  EXPECT_EQ(seen.address, seen.eip);
  EXPECT_TRUE(InCases(seen.address));
  EXPECT_EQ(seen.handled, 1u);
  EXPECT_EQ(seen.handlerCode, kExceptionAccessViolation);  // and in the __except block
}

// A __try around a plain load saves no callee-saved registers in clang's
// code; after its __except block the caller's must still be there.
TEST_F(SehX86Pe, TheCallersRegistersSurviveAnExceptionCaughtInALeafFunction) {
  for (const char* name : {"SehRead", "SehFinallyInFrame", "SehFinallyAcrossFrames"}) {
    SCOPED_TRACE(name);
    SehSeen seen{};
    EXPECT_EQ(SehCallKeepingRegisters(Entry(name), pages_.Bad(), &seen), 0u);
    EXPECT_EQ(seen.handled, 1u);
  }
}

TEST_F(SehX86Pe, AWriteFaultIsCaughtAndMarkedAsAWrite) {
  SehSeen seen{};
  Call<void>(Entry("SehWrite"), "SehWrite", pages_.Bad(4), 9, &seen);
  EXPECT_EQ(seen.handled, 1u);
  EXPECT_EQ(seen.access, 1u);
  EXPECT_EQ(seen.target, Address(pages_.Bad(4)));
}

TEST_F(SehX86Pe, WithoutAFaultNoFilterRuns) {
  SehSeen seen{};
  *pages_.Good() = 31;
  EXPECT_EQ(Run("SehRead", pages_.Good(), &seen), 31);
  EXPECT_EQ(seen.filterCalls, 0u);
  EXPECT_EQ(seen.handled, 0u);
  EXPECT_EQ(CurrentThreadBlock()->ExceptionList, kEndOfChain);
}

TEST_F(SehX86Pe, TheInnerFilterDeclinesAndTheOuterCatches) {
  for (const char* name : {"SehNested", "SehNestedAcrossFrames"}) {
    SCOPED_TRACE(name);
    SehSeen inner{}, outer{};
    EXPECT_EQ(Run(name, pages_.Bad(), &inner, &outer), -1);
    EXPECT_EQ(inner.filterCalls, 1u);
    EXPECT_EQ(inner.handled, 0u);
    EXPECT_EQ(outer.filterCalls, 1u);
    EXPECT_EQ(outer.handled, 1u);
    EXPECT_EQ(outer.target, Address(pages_.Bad()));
    EXPECT_LT(inner.filterStep, outer.filterStep);  // innermost first
    EXPECT_EQ(CurrentThreadBlock()->ExceptionList, kEndOfChain);
  }
}

TEST_F(SehX86Pe, FinallyRunsDuringTheUnwindAfterTheFilterBeforeTheHandler) {
  for (const char* name : {"SehFinallyAcrossFrames", "SehFinallyInFrame"}) {
    SCOPED_TRACE(name);
    SehSeen seen{};
    EXPECT_EQ(Run(name, pages_.Bad(), &seen), -1);
    EXPECT_EQ(seen.finallyCalls, 1u);
    EXPECT_EQ(seen.abnormal, 1u);
    EXPECT_EQ(seen.handled, 1u);
    EXPECT_LT(seen.filterStep, seen.finallyStep);
    EXPECT_LT(seen.finallyStep, seen.handlerStep);
    // Without a fault the block runs once, normally.
    SehSeen quiet{};
    *pages_.Good() = 4;
    EXPECT_EQ(Run(name, pages_.Good(), &quiet), 4);
    EXPECT_EQ(quiet.finallyCalls, 1u);
    EXPECT_EQ(quiet.abnormal, 0u);
    EXPECT_EQ(quiet.filterCalls, 0u);
  }
}

// The platform resumes the faulting instruction when a filter says
// EXCEPTION_CONTINUE_EXECUTION; this host does the same (a filter that makes
// the memory accessible, as a commit-on-demand scheme does, sees the access
// succeed).
TEST_F(SehX86Pe, ContinueExecutionRunsTheFaultingLoadAgain) {
  pages_.Open();
  *pages_.Bad(16) = 1234;
  pages_.Close();
  SehSeen seen{};
  EXPECT_EQ(Run("SehContinue", pages_.Bad(16), &OpenThePage, &seen, 10u), 1234);
  EXPECT_EQ(seen.filterCalls, 1u);
  EXPECT_EQ(seen.handled, 0u);
}

TEST_F(SehX86Pe, ContinueExecutionWithoutAFixFaultsAgain) {
  SehSeen seen{};
  EXPECT_EQ(Run("SehContinue", pages_.Bad(16), &LeaveThePage, &seen, 3u), -1);
  EXPECT_EQ(seen.filterCalls, 3u);  // the load faulted each time it was resumed
  EXPECT_EQ(seen.handled, 1u);
}

// A host function that PE code calls inside __try, faulting on the caller's
// pointer: the image's __except takes it, as on the device a fault in coredll
// is the calling thread's exception.
TEST_F(SehX86Pe, AFaultInAHostFunctionCalledInsideTryIsTheImagesToCatch) {
  SehSeen seen{};
  EXPECT_EQ(Run("SehCallHost", &HostWrite, pages_.Bad(), &seen), 0);
  EXPECT_EQ(seen.handled, 1u);
  EXPECT_EQ(seen.access, 1u);
  EXPECT_EQ(seen.target, Address(pages_.Bad()));
  EXPECT_FALSE(InCases(seen.address));  // the fault was in the host's code
  SehSeen quiet{};
  SYSTEMTIME time{};
  EXPECT_EQ(Run("SehCallHost", &HostWrite, &time, &quiet), 1);
  EXPECT_EQ(quiet.handled, 0u);
  EXPECT_NE(time.wYear, 0);
}

TEST_F(SehX86Pe, TheDriversGuardMacrosTakeTheFault) {
  EXPECT_EQ(Run("SehGuarded", pages_.Bad()), -1);
  *pages_.Good() = 8;
  EXPECT_EQ(Run("SehGuarded", pages_.Good()), 8);
}

TEST_F(SehX86Pe, AFaultOutsideEveryTryEndsTheProcessNamingTheImage) {
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "^Unhandled exception 0xC0000005 \\(access violation\\) at PC 0x[0-9A-F]{8} "
                "\\(seh_cases\\.dll\\+0x[0-9A-F]+\\): BVA 0x%08X \\(read\\); the process is "
                "terminated\n$",
                Address(pages_.Bad(20)));
  EXPECT_EXIT(Run("SehUnguarded", pages_.Bad(20)), ::testing::KilledBySignal(SIGSEGV), expected);
}

TEST_F(SehX86Pe, AFilterThatFaultsEndsTheProcessRatherThanLooping) {
  EXPECT_EXIT(Run("SehFaultingFilter", pages_.Bad()), ::testing::KilledBySignal(SIGSEGV),
              "^Unhandled exception 0xC0000005 \\(access violation\\) at PC 0x[0-9A-F]{8} "
              "\\(seh_cases\\.dll\\+0x[0-9A-F]+\\)");
}

TEST_F(SehX86Pe, FaultsOnSeveralThreadsAtOnceAreEachCaughtOnTheirOwnThread) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      volatile int* bad = pages_.Bad(static_cast<std::size_t>(t) * 64);
      for (int round = 0; round < kRounds; ++round) {
        SehSeen seen{};
        const int value = Run("SehFinallyAcrossFrames", bad, &seen);
        if (value != -1 || seen.target != Address(bad) || seen.finallyCalls != 1 ||
            CurrentThreadBlock()->ExceptionList != kEndOfChain) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

struct ThreadCase {
  void* entry;
  volatile int* bad;
  SehSeen seen;
  int value;
};

DWORD WINAPI ReadOnAnOsThread(LPVOID raw) {
  auto* c = static_cast<ThreadCase*>(raw);
  c->value = Call<int>(c->entry, "SehRead", c->bad, &c->seen);
  return 0;
}

TEST_F(SehX86Pe, AThreadTheOsStartsCatchesItsFaults) {
  ThreadCase c{Entry("SehRead"), pages_.Bad(40), {}, 0};
  HANDLE thread = CreateThread(nullptr, 0, &ReadOnAnOsThread, &c, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(c.value, -1);
  EXPECT_EQ(c.seen.target, Address(pages_.Bad(40)));
}

TEST_F(SehX86Pe, ARelocatedCopyCatchesItsFaultsToo) {
  const std::vector<std::uint8_t> bytes = voltmon_test::ReadBytes(SEH_CASES_DLL);
  LoadResult second = Load(bytes, "seh_cases-2.dll");
  ASSERT_NE(second.module, nullptr) << second.message;
  EXPECT_NE(Info(second.module).base, Info(module_).base);
  void* entry = Export(second.module, "SehFinallyInFrame");
  SehSeen seen{};
  EXPECT_EQ(Call<int>(entry, "SehFinallyInFrame", pages_.Bad(), &seen), -1);
  EXPECT_EQ(seen.finallyCalls, 1u);
  EXPECT_EQ(seen.handled, 1u);
  std::string name;
  EXPECT_TRUE(ImageAt(seen.address, &name, nullptr));
  EXPECT_EQ(name, "seh_cases-2.dll");
  Unload(second.module);
}

}  // namespace
}  // namespace sehtest
