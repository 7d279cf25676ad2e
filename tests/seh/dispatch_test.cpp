// The dispatcher with registrations built by hand, on probes whose faulting
// instruction and registers are known: the record and the context of a
// fault, continue execution (with the context as a handler left it), the
// walk outward, the unwind, the checks on the chain, nested exceptions,
// unhandled exceptions and the host's fault guard beside the chain.
#include "probes.h"
#include "seh_test.h"

#include <ceseam/guard.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" char __executable_start[];

namespace sehtest {
namespace {

using Dispatch = Seh;

TEST_F(Dispatch, AReadFaultBecomesAnAccessViolationRecord) {
  Probe probe;
  probe.pages = &pages_;
  Registration reg;
  Push(reg, &Open, probe);
  pages_.Open();
  *pages_.Bad(8) = 77;
  pages_.Close();
  const int value = SehProbeRead(pages_.Bad(8));
  Pop(reg);
  EXPECT_EQ(value, 77);  // the load ran again once the handler opened the page
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.record.ExceptionCode, kExceptionAccessViolation);
  EXPECT_EQ(probe.record.ExceptionFlags, 0u);
  EXPECT_EQ(probe.record.NestedRecord, nullptr);
  EXPECT_EQ(probe.record.ExceptionAddress, SehProbeReadAt);
  ASSERT_EQ(probe.record.NumberParameters, 2u);
  EXPECT_EQ(probe.record.ExceptionInformation[0], 0u);  // read
  EXPECT_EQ(probe.record.ExceptionInformation[1], reinterpret_cast<std::uintptr_t>(pages_.Bad(8)));
  EXPECT_EQ(probe.context.Eip, reinterpret_cast<std::uintptr_t>(SehProbeReadAt));
  EXPECT_EQ(probe.context.Ecx, reinterpret_cast<std::uintptr_t>(pages_.Bad(8)));
}

TEST_F(Dispatch, AWriteFaultIsMarkedAsAWrite) {
  Probe probe;
  probe.pages = &pages_;
  Registration reg;
  Push(reg, &Open, probe);
  SehProbeWrite(pages_.Bad(12), 5);
  Pop(reg);
  EXPECT_EQ(*pages_.Bad(12), 5);
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.record.ExceptionAddress, SehProbeWriteAt);
  EXPECT_EQ(probe.record.ExceptionInformation[0], 1u);  // write
  EXPECT_EQ(probe.record.ExceptionInformation[1], reinterpret_cast<std::uintptr_t>(pages_.Bad(12)));
}

// Sees the probe's registers, then clobbers the handler's own x87 and SSE
// state and resumes past the load with EAX = 42 and XMM0 changed in the
// context.
int ResumePastTheLoad(ExceptionRecord* record, ExceptionRegistration* frame, Context* context,
                      void* dc) {
  Decline(record, frame, context, dc);
  volatile double noise = 3.0;
  for (int i = 0; i < 5; ++i) noise = std::sqrt(noise * 7.0);
  __asm__ __volatile__("pxor %%xmm0, %%xmm0\n\tfninit" : : : "memory");
  context->Eip = reinterpret_cast<std::uintptr_t>(SehProbeRegistersResume);
  context->Eax = 42;
  std::uint32_t xmm0;
  std::memcpy(&xmm0, context->ExtendedRegisters + 160, sizeof xmm0);  // XMM0, low lane
  xmm0 ^= 0xFFFFFFFF;
  std::memcpy(context->ExtendedRegisters + 160, &xmm0, sizeof xmm0);
  return kExceptionContinueExecution;
}

TEST_F(Dispatch, TheContextHoldsTheFaultsRegistersAndResumesAsTheHandlerLeftIt) {
  Probe probe;
  Registration reg;
  Push(reg, &ResumePastTheLoad, probe);
  SehProbeFpu fpu{};
  const int value = SehProbeRegisters(pages_.Bad(), &fpu);
  Pop(reg);
  EXPECT_EQ(value, 42);
  const Context& c = probe.context;
  EXPECT_EQ(c.Ebx, kProbeEbx);
  EXPECT_EQ(c.Esi, kProbeEsi);
  EXPECT_EQ(c.Edi, kProbeEdi);
  EXPECT_EQ(c.Ebp, kProbeEbp);
  EXPECT_EQ(c.Edx, kProbeEdx);
  EXPECT_EQ(c.Eip, reinterpret_cast<std::uintptr_t>(SehProbeRegistersAt));
  const auto here = reinterpret_cast<std::uintptr_t>(&probe);
  EXPECT_LT(c.Esp, here);  // the probe's frame, below this one
  EXPECT_GT(c.Esp + 4096, here);
  EXPECT_EQ(c.ContextFlags & kContextFloatingPoint, kContextFloatingPoint);
  // The x87 stack's top held pi: FNSAVE's tag word marks one register valid.
  EXPECT_NE(c.FloatSave.TagWord & 0xFFFF, 0xFFFFu);
  std::uint32_t xmm0;
  std::memcpy(&xmm0, c.ExtendedRegisters + 160, sizeof xmm0);
  EXPECT_EQ(xmm0, kProbeSse);
  // Resumed with the faulting code's x87 state and the context's SSE state,
  // not the handler's.
  EXPECT_EQ(fpu.st0, M_PI);
  EXPECT_EQ(fpu.xmm0[0], ~kProbeSse);
  EXPECT_EQ(fpu.xmm0[1], kProbeSse);
}

TEST_F(Dispatch, ContinueSearchGoesOutwardAndUnwindingCallsTheInnerHandlers) {
  Probe outer, inner;
  if (sigsetjmp(outer.jump, 0) == 0) {
    Under(&Catch, outer, [&] {
      Under(&Decline, inner, [&] { SehProbeRead(pages_.Bad()); });
      ADD_FAILURE() << "the fault was not dispatched";
    });
  }
  // The inner handler declined, then saw the unwind; the outer one caught.
  EXPECT_EQ(inner.calls, 2);
  EXPECT_EQ(inner.flags, kExceptionUnwinding);
  EXPECT_EQ(inner.code, kExceptionAccessViolation);
  EXPECT_EQ(outer.calls, 1);
  EXPECT_EQ(outer.flags, 0u);
  EXPECT_EQ(CurrentThreadBlock()->ExceptionList, kEndOfChain);
}

TEST_F(Dispatch, UnwindWithoutARecordPassesStatusUnwind) {
  Probe inner;
  Registration innerReg;
  Push(innerReg, &Decline, inner);
  Context context{};
  Unwind(kEndOfChain, nullptr, &context);
  EXPECT_EQ(inner.calls, 1);
  EXPECT_EQ(inner.code, kStatusUnwind);
  EXPECT_EQ(inner.flags, kExceptionUnwinding | kExceptionExitUnwind);
  EXPECT_EQ(CurrentThreadBlock()->ExceptionList, kEndOfChain);
}

// ---- nested exceptions ----------------------------------------------------
// The inner handler faults itself on its first call (on a second page); its
// second call, for that nested fault, opens the second page.
struct Twice {
  Probe probe;
  Pages second;
  std::uint32_t firstFlags = 0, secondFlags = 0;
  std::uint32_t secondCode = 0;
  const void* secondAddress = nullptr;
};
Twice* gTwice = nullptr;

int FaultInHandler(ExceptionRecord* record, ExceptionRegistration* frame, Context* context,
                   void* dc) {
  Twice& t = *gTwice;
  ++t.probe.calls;
  if (t.probe.calls == 1) {
    t.firstFlags = record->ExceptionFlags;
    SehProbeRead(t.second.Bad());  // a nested exception, dispatched from here
    t.probe.pages->Open();
    return kExceptionContinueExecution;
  }
  t.secondFlags = record->ExceptionFlags;
  t.secondCode = record->ExceptionCode;
  t.secondAddress = reinterpret_cast<const void*>(record->ExceptionInformation[1]);
  t.second.Open();
  return kExceptionContinueExecution;
}

TEST_F(Dispatch, AFaultInsideAHandlerIsANestedCall) {
  Twice t;
  t.probe.pages = &pages_;
  gTwice = &t;
  Registration reg;
  Push(reg, &FaultInHandler, t.probe);
  SehProbeRead(pages_.Bad());
  Pop(reg);
  gTwice = nullptr;
  EXPECT_EQ(t.probe.calls, 2);
  EXPECT_EQ(t.firstFlags, 0u);
  EXPECT_EQ(t.secondFlags, kExceptionNestedCall);
  EXPECT_EQ(t.secondCode, kExceptionAccessViolation);
  EXPECT_EQ(t.secondAddress, t.second.Bad());
  EXPECT_EQ(CurrentThreadBlock()->ExceptionList, kEndOfChain);
}

int AlwaysFault(ExceptionRecord*, ExceptionRegistration*, Context*, void*) {
  SehProbeRead(reinterpret_cast<const volatile int*>(16));
  return kExceptionContinueSearch;
}

TEST_F(Dispatch, AHandlerThatAlwaysFaultsEndsAsUnhandledNotInAnEndlessNesting) {
  EXPECT_DEATH(
      {
        Probe probe;
        Registration reg;
        Push(reg, &AlwaysFault, probe);
        SehProbeRead(pages_.Bad());
      },
      "Unhandled exception 0xC0000005 \\(access violation\\) at PC 0x[0-9A-F]{8} "
      "\\(seh-tests\\+0x[0-9A-F]+\\): BVA 0x00000010 \\(read\\); the process is terminated");
}

// ---- dispositions -----------------------------------------------------------
// Answers the fault with a disposition no dispatcher knows, and declines
// what follows.
int BadDisposition(ExceptionRecord* record, ExceptionRegistration*, Context*, void*) {
  return record->ExceptionCode == kExceptionAccessViolation ? 7 : kExceptionContinueSearch;
}

TEST_F(Dispatch, AnUnknownDispositionRaisesANoncontinuableInvalidDisposition) {
  Probe outer, unused;
  if (sigsetjmp(outer.jump, 0) == 0) {
    Under(&Catch, outer,
          [&] { Under(&BadDisposition, unused, [&] { SehProbeRead(pages_.Bad()); }); });
  }
  // The fault never reached the outer handler: the raised exception did.
  EXPECT_EQ(outer.calls, 1);
  EXPECT_EQ(outer.code, kStatusInvalidDisposition);
  EXPECT_EQ(outer.flags & kExceptionNoncontinuable, kExceptionNoncontinuable);
  ASSERT_NE(outer.record.NestedRecord, nullptr);
  EXPECT_EQ(outer.record.ExceptionAddress, SehProbeReadAt);
}

int ContinueAnything(ExceptionRecord* record, ExceptionRegistration* frame, Context* context,
                     void* dc) {
  Decline(record, frame, context, dc);
  return record->ExceptionCode == kExceptionAccessViolation ? 7 : kExceptionContinueExecution;
}

TEST_F(Dispatch, ContinuingANoncontinuableExceptionEndsTheProcess) {
  EXPECT_DEATH(
      {
        Probe probe;
        Registration reg;
        Push(reg, &ContinueAnything, probe);
        SehProbeRead(pages_.Bad());
      },
      "Unhandled exception 0xC0000025 \\(noncontinuable exception.*raised while dispatching "
      "exception 0xC0000005");
}

// ---- unhandled ----------------------------------------------------------------
TEST_F(Dispatch, AFaultOutsideEveryRegistrationEndsTheProcessNamingModuleAndAddress) {
  const auto pc = reinterpret_cast<std::uintptr_t>(SehProbeWriteAt);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "^Unhandled exception 0xC0000005 \\(access violation\\) at PC 0x%08X "
                "\\(seh-tests\\+0x%X\\): BVA 0x%08X \\(write\\); the process is terminated\n$",
                static_cast<unsigned>(pc),
                static_cast<unsigned>(pc - reinterpret_cast<std::uintptr_t>(__executable_start)),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pages_.Bad(4))));
  EXPECT_EXIT(SehProbeWrite(pages_.Bad(4), 1), ::testing::KilledBySignal(SIGSEGV), expected);
}

TEST_F(Dispatch, AMisalignedRegistrationIsACorruptChain) {
  EXPECT_DEATH(
      {
        alignas(4) char space[16];
        auto* reg = reinterpret_cast<ExceptionRegistration*>(space + 2);
        reg->Next = kEndOfChain;
        reg->Handler = &Decline;
        CurrentThreadBlock()->ExceptionList = reg;
        SehProbeRead(pages_.Bad());
      },
      "the thread's chain of exception registrations is corrupt");
}

TEST_F(Dispatch, ARegistrationOffTheStackIsACorruptChain) {
  static ExceptionRegistration offStack{kEndOfChain, &Decline};
  EXPECT_DEATH(
      {
        CurrentThreadBlock()->ExceptionList = &offStack;
        SehProbeRead(pages_.Bad());
      },
      "chain of exception registrations is corrupt");
}

void FaultWithHandler(ExceptionHandler handler, const Pages& pages) {
  ExceptionRegistration reg;
  reg.Next = kEndOfChain;
  reg.Handler = handler;
  CurrentThreadBlock()->ExceptionList = &reg;
  SehProbeRead(pages.Bad());
}

TEST_F(Dispatch, AHandlerOutsideEveryImageIsACorruptChain) {
  EXPECT_DEATH(FaultWithHandler(reinterpret_cast<ExceptionHandler>(pages_.Good()), pages_),
               "chain of exception registrations is corrupt");
}

void FaultWithALoop(const Pages& pages) {
  Probe probe;
  Registration outer;
  Push(outer, &Decline, probe);
  Under(&Decline, probe, [&] {
    outer.record.Next = CurrentThreadBlock()->ExceptionList;  // outer points back inward
    SehProbeRead(pages.Bad());
  });
}

TEST_F(Dispatch, AChainThatLoopsIsACorruptChain) {
  EXPECT_DEATH(FaultWithALoop(pages_), "chain of exception registrations is corrupt");
}

// ---- the host's fault guard beside the chain ----------------------------------
// Host code outside every image, writing through a caller's pointer: the host
// OS's FileTimeToSystemTime, as the driver calls it inside its guard.
void HostWrite(volatile int* p) {
  const FILETIME time{0x4000000, 0x1D00000};
  FileTimeToSystemTime(&time, reinterpret_cast<SYSTEMTIME*>(const_cast<int*>(p)));
}

// 1 if the host guard took a fault in `body`.
template <typename Body>
__attribute__((noinline)) int Guarded(Body&& body) {
  volatile int caught = 0;
  GUARD_TRY
  body();
  GUARD_EXCEPT
  caught = 1;
  GUARD_END
  return caught;
}

TEST_F(Dispatch, TheHostGuardTakesAnImageFaultThatNoNearerRegistrationTakes) {
  Probe inner;
  EXPECT_EQ(Guarded([&] { Under(&Decline, inner, [&] { SehProbeRead(pages_.Bad()); }); }), 1);
  EXPECT_EQ(inner.calls, 2);  // declined, then unwound
  EXPECT_EQ(inner.flags, kExceptionUnwinding);
  EXPECT_EQ(CurrentThreadBlock()->ExceptionList, kEndOfChain);
}

TEST_F(Dispatch, AFaultInHostCodeGoesToTheRegistrationWhenItIsNearerThanTheGuard) {
  Probe probe;
  probe.pages = &pages_;
  EXPECT_EQ(Guarded([&] { Under(&Open, probe, [&] { HostWrite(pages_.Bad()); }); }), 0);
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.record.ExceptionInformation[0], 1u);
  std::string module;
  EXPECT_FALSE(
      ImageAt(reinterpret_cast<std::uintptr_t>(probe.record.ExceptionAddress), &module, nullptr));
  EXPECT_NE(reinterpret_cast<SYSTEMTIME*>(const_cast<int*>(pages_.Bad()))->wYear, 0);
}

TEST_F(Dispatch, AFaultInHostCodeGoesToTheGuardWhenTheGuardIsNearer) {
  Probe probe;
  int caught = -1;
  Under(&Decline, probe, [&] { caught = Guarded([&] { HostWrite(pages_.Bad()); }); });
  EXPECT_EQ(caught, 1);
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(Dispatch, AFaultInHostCodeWithNoRegistrationOrGuardIsTheHostsAsBefore) {
  EXPECT_EXIT(HostWrite(pages_.Bad()), ::testing::KilledBySignal(SIGSEGV), "^$");
}

}  // namespace
}  // namespace sehtest
