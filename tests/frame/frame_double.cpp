/*
 * Scripted double of the measurement layer, for the frame's tests and
 * benchmark.  EvaluateBatteryStatus does what the test scripted: behave like
 * the warm-up, write a record and a changed flag, or fault.  The lifecycle
 * hooks stay the real ones: real_hooks.cpp compiles them under other names,
 * and the hooks defined here, which the frame calls, count each call and hand
 * it on (PlatformInit can be made to fail).
 *
 * Built twice with the frame: as a shared object of this host, and by the
 * device build's tools as a PE image (the frame then compiled as for
 * voltmon.dll), so that the frame's suite runs on either.  So this is target
 * code: C++98 against the seam only, no C library.  The counters and
 * switches are shared between the test's threads and the driver's; they are
 * read and written with the compilers' atomic builtins (both GCC and clang
 * build this file, for every target, and a race detector sees them as
 * atomics).
 */
#include "frame_double.h"

#include "platform/platform.h"

#define FD_LOAD(x) __atomic_load_n(&(x), __ATOMIC_SEQ_CST)
#define FD_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_SEQ_CST)
#define FD_INCREMENT(x) __atomic_add_fetch(&(x), 1u, __ATOMIC_SEQ_CST)

/* The real hooks (real_hooks.cpp). */
BOOL FrameDoubleRealPlatformInit(LPCWSTR context);
void FrameDoubleRealPlatformDeinit(DWORD deviceContext);
void FrameDoubleRealPlatformPowerHandler(BOOL off);
void FrameDoubleRealPlatformResume(void);

namespace {

int scriptedAction = kFrameDoubleWarmUp;
SYSTEM_POWER_STATUS_EX2 scriptedRecord;
DWORD scriptedChanged;
volatile BYTE* scriptedFault;

int failPlatformInit = kFrameDoubleInitWorks;
const WCHAR* contextReplacement = 0;
HANDLE resumeSignal = 0;

unsigned evaluateCalls = 0;
unsigned platformInitCalls = 0;
unsigned platformDeinitCalls = 0;
unsigned powerOffCalls = 0;
unsigned powerOnCalls = 0;
unsigned resumeCalls = 0;
DWORD lastDeinitContext = 0;
unsigned callOrder = 0;
unsigned platformInitOrder = 0;
unsigned firstEvaluateOrder = 0;
HANDLE watchedEvent = 0;
BOOL watchedSetAtFirstEvaluate = FALSE;
HANDLE resumeEntered = 0;
HANDLE resumeGate = 0;
HANDLE evaluateEntered = 0;
HANDLE evaluateGate = 0;

/* Byte copies through a volatile destination: no compiler turns them into a
 * call of the C library's memcpy, which the PE does not link. */
void CopyBytes(void* to, const void* from, DWORD count) {
  volatile BYTE* target = static_cast<volatile BYTE*>(to);
  const BYTE* source = static_cast<const BYTE*>(from);
  for (DWORD i = 0; i < count; ++i) target[i] = source[i];
}

void ClearBytes(void* to, DWORD count) {
  volatile BYTE* target = static_cast<volatile BYTE*>(to);
  for (DWORD i = 0; i < count; ++i) target[i] = 0;
}

DWORD WideLength(const WCHAR* text) {
  DWORD n = 0;
  while (text[n] != 0) ++n;
  return n;
}

/* Waits for `gate`, whatever faults a test injects into waits: those are
 * meant for the driver, not for the double. */
void WaitGate(HANDLE gate) {
  while (WaitForSingleObject(gate, INFINITE) != WAIT_OBJECT_0) {
  }
}

} /* namespace */

BOOL PlatformInit(LPCWSTR context) {
  FD_INCREMENT(platformInitCalls);
  if (FD_LOAD(platformInitOrder) == 0) FD_STORE(platformInitOrder, FD_INCREMENT(callOrder));
  const BOOL ok = FrameDoubleRealPlatformInit(context);
  const WCHAR* replacement = FD_LOAD(contextReplacement);
  if (replacement != 0 && context != 0)
    CopyBytes(const_cast<WCHAR*>(context), replacement,
              (WideLength(replacement) + 1) * sizeof(WCHAR));
  switch (FD_LOAD(failPlatformInit)) {
    case kFrameDoubleInitFails:
      return FALSE;
    case kFrameDoubleInitFailsLate:
      /* Virtual time moves only once every thread of the simulation is
       * blocked: after this the resume thread has started and waits. */
      Sleep(1);
      return FALSE;
    default:
      return ok;
  }
}

void PlatformDeinit(DWORD deviceContext) {
  FD_INCREMENT(platformDeinitCalls);
  FD_STORE(lastDeinitContext, deviceContext);
  FrameDoubleRealPlatformDeinit(deviceContext);
}

void PlatformPowerHandler(BOOL off) {
  if (off)
    FD_INCREMENT(powerOffCalls);
  else
    FD_INCREMENT(powerOnCalls);
  FrameDoubleRealPlatformPowerHandler(off);
}

void PlatformResume(void) {
  FrameDoubleRealPlatformResume();
  const HANDLE gate = FD_LOAD(resumeGate);
  if (gate != 0) {
    SetEvent(FD_LOAD(resumeEntered));
    WaitGate(gate);
  }
  FD_INCREMENT(resumeCalls);
  const HANDLE signal = FD_LOAD(resumeSignal);
  if (signal != 0) SetEvent(signal);
}

DWORD EvaluateBatteryStatus(SYSTEM_POWER_STATUS_EX2* record, DWORD* changed) {
  if (FD_INCREMENT(evaluateCalls) == 1) {
    FD_STORE(firstEvaluateOrder, FD_INCREMENT(callOrder));
    const HANDLE watched = FD_LOAD(watchedEvent);
    FD_STORE(watchedSetAtFirstEvaluate,
             watched != 0 && WaitForSingleObject(watched, 0) == WAIT_OBJECT_0 ? TRUE : FALSE);
  }
  switch (scriptedAction) {
    case kFrameDoubleWrite:
      CopyBytes(record, &scriptedRecord, sizeof(*record));
      *changed = scriptedChanged;
      break;
    case kFrameDoubleSlowWrite: {
      const DWORD half = sizeof(*record) / 2;
      CopyBytes(record, &scriptedRecord, half);
      SetEvent(FD_LOAD(evaluateEntered));
      WaitGate(FD_LOAD(evaluateGate));
      CopyBytes(reinterpret_cast<BYTE*>(record) + half,
                reinterpret_cast<const BYTE*>(&scriptedRecord) + half, sizeof(*record) - half);
      *changed = scriptedChanged;
      break;
    }
    case kFrameDoubleFault:
      CopyBytes(record, &scriptedRecord, sizeof(*record));
      *scriptedFault = 1;
      *changed = scriptedChanged;
      break;
    default:
      break;
  }
  return 0;
}

extern "C" FRAME_DOUBLE_API void FrameDoubleScriptEvaluate(int action,
                                                           const SYSTEM_POWER_STATUS_EX2* record,
                                                           DWORD changed,
                                                           volatile BYTE* faultAddress) {
  scriptedAction = action;
  if (record != 0)
    CopyBytes(&scriptedRecord, record, sizeof(scriptedRecord));
  else
    ClearBytes(&scriptedRecord, sizeof(scriptedRecord));
  scriptedChanged = changed;
  scriptedFault = faultAddress;
}

extern "C" FRAME_DOUBLE_API void FrameDoubleFailPlatformInit(int how) {
  FD_STORE(failPlatformInit, how);
}

extern "C" FRAME_DOUBLE_API void FrameDoubleRewriteContext(const WCHAR* replacement) {
  FD_STORE(contextReplacement, replacement);
}

extern "C" FRAME_DOUBLE_API void FrameDoubleSetResumeSignal(HANDLE event) {
  FD_STORE(resumeSignal, event);
}

extern "C" FRAME_DOUBLE_API void FrameDoubleGetCounters(FrameDoubleCounters* counters) {
  counters->evaluate = FD_LOAD(evaluateCalls);
  counters->platformInit = FD_LOAD(platformInitCalls);
  counters->platformDeinit = FD_LOAD(platformDeinitCalls);
  counters->powerOff = FD_LOAD(powerOffCalls);
  counters->powerOn = FD_LOAD(powerOnCalls);
  counters->resume = FD_LOAD(resumeCalls);
  counters->lastDeinitContext = FD_LOAD(lastDeinitContext);
  counters->platformInitOrder = FD_LOAD(platformInitOrder);
  counters->firstEvaluateOrder = FD_LOAD(firstEvaluateOrder);
  counters->watchedSetAtFirstEvaluate = FD_LOAD(watchedSetAtFirstEvaluate);
}

extern "C" FRAME_DOUBLE_API void FrameDoubleWatchEvent(HANDLE event) {
  FD_STORE(watchedEvent, event);
}

extern "C" FRAME_DOUBLE_API void FrameDoubleHoldEvaluate(HANDLE entered, HANDLE gate) {
  FD_STORE(evaluateEntered, entered);
  FD_STORE(evaluateGate, gate);
}

extern "C" FRAME_DOUBLE_API void FrameDoubleHoldResume(HANDLE entered, HANDLE gate) {
  FD_STORE(resumeEntered, entered);
  FD_STORE(resumeGate, gate);
}
