// Control interface of the scripted measurement-layer double that the frame
// double libraries link in place of the real evaluation (a shared object of
// this host, and the device build's PE of the same sources).  Tests reach
// these functions as exports, as they reach the driver's entry points.  The
// double is target code, so this header is C++98.
#pragma once

#include <ceseam/platform.h>

#ifdef UNDER_CE
#define FRAME_DOUBLE_API __declspec(dllexport)
#else
#define FRAME_DOUBLE_API __attribute__((visibility("default")))
#endif

// What the next refreshes do; sticky until scripted again.
enum FrameDoubleAction {
  kFrameDoubleWarmUp = 0,    // touch neither the record nor the changed flag
  kFrameDoubleWrite = 1,     // write the scripted record and the changed value
  kFrameDoubleFault = 2,     // write the scripted record, then touch faultAddress
  kFrameDoubleSlowWrite = 3  // write half the record, wait for the hold's gate, write the rest
};

struct FrameDoubleCounters {
  unsigned evaluate;
  unsigned platformInit;
  unsigned platformDeinit;
  unsigned powerOff;  // PlatformPowerHandler(TRUE)
  unsigned powerOn;   // PlatformPowerHandler(FALSE)
  unsigned resume;    // PlatformResume
  DWORD lastDeinitContext;
  // Order of the first calls (1, 2, ... in call order; 0: not called yet).
  unsigned platformInitOrder;
  unsigned firstEvaluateOrder;
  // Whether the watched event was set when the first evaluation ran.
  BOOL watchedSetAtFirstEvaluate;
};

extern "C" {
FRAME_DOUBLE_API void FrameDoubleScriptEvaluate(int action, const SYSTEM_POWER_STATUS_EX2* record,
                                                DWORD changed, volatile BYTE* faultAddress);
// How PlatformInit answers (sticky until set again).
enum FrameDoublePlatformInit {
  kFrameDoubleInitWorks = 0,
  kFrameDoubleInitFails = 1,     // FALSE at once
  kFrameDoubleInitFailsLate = 2  // FALSE once the resume thread waits for a resume
};
FRAME_DOUBLE_API void FrameDoubleFailPlatformInit(int how);
// PlatformInit overwrites Init's context string with this one (the caller
// keeps it alive and makes sure it fits); NULL leaves the context alone.
FRAME_DOUBLE_API void FrameDoubleRewriteContext(const WCHAR* replacement);
// Event set after every PlatformResume; NULL for none.
FRAME_DOUBLE_API void FrameDoubleSetResumeSignal(HANDLE event);
FRAME_DOUBLE_API void FrameDoubleGetCounters(FrameDoubleCounters* counters);
// The first evaluation notes whether this event is set (NULL: none).
FRAME_DOUBLE_API void FrameDoubleWatchEvent(HANDLE event);
// While `gate` is set, PlatformResume sets `entered` and then waits for `gate`
// to be signalled: a resume pass that is still running.  NULL for none.
FRAME_DOUBLE_API void FrameDoubleHoldResume(HANDLE entered, HANDLE gate);
// The gate of kFrameDoubleSlowWrite: the evaluation sets `entered` once half
// the record is written, then waits for `gate`.
FRAME_DOUBLE_API void FrameDoubleHoldEvaluate(HANDLE entered, HANDLE gate);
}
