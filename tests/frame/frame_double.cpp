// Scripted double of the measurement layer, for the frame's tests and
// benchmark.  EvaluateBatteryStatus does what the test scripted: behave like
// the warm-up, write a record and a changed flag, or fault.  The lifecycle
// hooks stay the real ones (driver/platform/hooks.cpp); the linker's --wrap
// routes the frame's calls through the counting wrappers below, and
// PlatformInit can be made to fail.
#include "frame_double.h"

#include <atomic>
#include <cstring>

#include "platform/platform.h"

#define FRAME_DOUBLE_API extern "C" __attribute__((visibility("default")))

namespace {

int scriptedAction = kFrameDoubleWarmUp;
SYSTEM_POWER_STATUS_EX2 scriptedRecord;
DWORD scriptedChanged;
volatile BYTE* scriptedFault;

std::atomic<int> failPlatformInit{kFrameDoubleInitWorks};
std::atomic<const WCHAR*> contextReplacement{nullptr};
std::atomic<HANDLE> resumeSignal{nullptr};

std::atomic<unsigned> evaluateCalls{0};
std::atomic<unsigned> platformInitCalls{0};
std::atomic<unsigned> platformDeinitCalls{0};
std::atomic<unsigned> powerOffCalls{0};
std::atomic<unsigned> powerOnCalls{0};
std::atomic<unsigned> resumeCalls{0};
std::atomic<DWORD> lastDeinitContext{0};
std::atomic<unsigned> callOrder{0};
std::atomic<unsigned> platformInitOrder{0};
std::atomic<unsigned> firstEvaluateOrder{0};
std::atomic<HANDLE> watchedEvent{nullptr};
std::atomic<BOOL> watchedSetAtFirstEvaluate{FALSE};
std::atomic<HANDLE> resumeEntered{nullptr};
std::atomic<HANDLE> resumeGate{nullptr};
std::atomic<HANDLE> evaluateEntered{nullptr};
std::atomic<HANDLE> evaluateGate{nullptr};

}  // namespace

// The real hooks, under their C++ names, as the linker's --wrap exposes them.
extern "C" BOOL RealPlatformInit(LPCWSTR context) __asm__("__real__Z12PlatformInitPKw");
extern "C" void RealPlatformDeinit(DWORD context) __asm__("__real__Z14PlatformDeinitj");
extern "C" void RealPlatformPowerHandler(BOOL off) __asm__("__real__Z20PlatformPowerHandleri");
extern "C" void RealPlatformResume() __asm__("__real__Z14PlatformResumev");

extern "C" BOOL WrapPlatformInit(LPCWSTR context) __asm__("__wrap__Z12PlatformInitPKw");
extern "C" void WrapPlatformDeinit(DWORD context) __asm__("__wrap__Z14PlatformDeinitj");
extern "C" void WrapPlatformPowerHandler(BOOL off) __asm__("__wrap__Z20PlatformPowerHandleri");
extern "C" void WrapPlatformResume() __asm__("__wrap__Z14PlatformResumev");

BOOL WrapPlatformInit(LPCWSTR context) {
  ++platformInitCalls;
  if (platformInitOrder == 0) platformInitOrder = ++callOrder;
  BOOL ok = RealPlatformInit(context);
  if (const WCHAR* replacement = contextReplacement.load(); replacement && context) {
    std::memcpy(const_cast<WCHAR*>(context), replacement,
                (std::wcslen(replacement) + 1) * sizeof(WCHAR));
  }
  switch (failPlatformInit.load()) {
    case kFrameDoubleInitFails:
      return FALSE;
    case kFrameDoubleInitFailsLate:
      // Virtual time moves only once every thread of the simulation is
      // blocked: after this the resume thread has started and waits.
      Sleep(1);
      return FALSE;
    default:
      return ok;
  }
}

void WrapPlatformDeinit(DWORD context) {
  ++platformDeinitCalls;
  lastDeinitContext = context;
  RealPlatformDeinit(context);
}

void WrapPlatformPowerHandler(BOOL off) {
  ++(off ? powerOffCalls : powerOnCalls);
  RealPlatformPowerHandler(off);
}

void WrapPlatformResume() {
  RealPlatformResume();
  if (HANDLE gate = resumeGate.load()) {
    SetEvent(resumeEntered.load());
    // Faults a test injects into waits are meant for the driver, not for this.
    while (WaitForSingleObject(gate, INFINITE) != WAIT_OBJECT_0) {
    }
  }
  ++resumeCalls;
  if (HANDLE signal = resumeSignal.load()) SetEvent(signal);
}

DWORD EvaluateBatteryStatus(SYSTEM_POWER_STATUS_EX2* record, DWORD* changed) {
  if (++evaluateCalls == 1) {
    firstEvaluateOrder = ++callOrder;
    HANDLE watched = watchedEvent.load();
    watchedSetAtFirstEvaluate = watched != nullptr && WaitForSingleObject(watched, 0) == WAIT_OBJECT_0;
  }
  switch (scriptedAction) {
    case kFrameDoubleWrite:
      std::memcpy(record, &scriptedRecord, sizeof(*record));
      *changed = scriptedChanged;
      break;
    case kFrameDoubleSlowWrite: {
      constexpr std::size_t kHalf = sizeof(*record) / 2;
      std::memcpy(record, &scriptedRecord, kHalf);
      SetEvent(evaluateEntered.load());
      while (WaitForSingleObject(evaluateGate.load(), INFINITE) != WAIT_OBJECT_0) {
      }
      std::memcpy(reinterpret_cast<BYTE*>(record) + kHalf,
                  reinterpret_cast<const BYTE*>(&scriptedRecord) + kHalf, sizeof(*record) - kHalf);
      *changed = scriptedChanged;
      break;
    }
    case kFrameDoubleFault:
      std::memcpy(record, &scriptedRecord, sizeof(*record));
      *scriptedFault = 1;
      *changed = scriptedChanged;
      break;
    default:
      break;
  }
  return 0;
}

FRAME_DOUBLE_API void FrameDoubleScriptEvaluate(int action, const SYSTEM_POWER_STATUS_EX2* record,
                                                DWORD changed, volatile BYTE* faultAddress) {
  scriptedAction = action;
  if (record) {
    scriptedRecord = *record;
  } else {
    std::memset(&scriptedRecord, 0, sizeof(scriptedRecord));
  }
  scriptedChanged = changed;
  scriptedFault = faultAddress;
}

FRAME_DOUBLE_API void FrameDoubleFailPlatformInit(int how) { failPlatformInit = how; }

FRAME_DOUBLE_API void FrameDoubleRewriteContext(const WCHAR* replacement) {
  contextReplacement = replacement;
}

FRAME_DOUBLE_API void FrameDoubleSetResumeSignal(HANDLE event) { resumeSignal = event; }

FRAME_DOUBLE_API void FrameDoubleGetCounters(FrameDoubleCounters* counters) {
  counters->evaluate = evaluateCalls;
  counters->platformInit = platformInitCalls;
  counters->platformDeinit = platformDeinitCalls;
  counters->powerOff = powerOffCalls;
  counters->powerOn = powerOnCalls;
  counters->resume = resumeCalls;
  counters->lastDeinitContext = lastDeinitContext;
  counters->platformInitOrder = platformInitOrder;
  counters->firstEvaluateOrder = firstEvaluateOrder;
  counters->watchedSetAtFirstEvaluate = watchedSetAtFirstEvaluate;
}

FRAME_DOUBLE_API void FrameDoubleWatchEvent(HANDLE event) { watchedEvent = event; }

FRAME_DOUBLE_API void FrameDoubleHoldEvaluate(HANDLE entered, HANDLE gate) {
  evaluateEntered = entered;
  evaluateGate = gate;
}

FRAME_DOUBLE_API void FrameDoubleHoldResume(HANDLE entered, HANDLE gate) {
  resumeEntered = entered;
  resumeGate = gate;
}
