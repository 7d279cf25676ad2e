// Guarded functions built once per optimisation level (guard_levels.cpp,
// compiled at -O0, -O1, -O2, -O3 and -Os whatever the build type), so that
// every build tests the guard as optimised code expands it: an optimiser
// that drops the except branch, resumes at the wrong place or moves the
// faulting access out of the block fails them in the Debug build too.
#pragma once

#include <ceseam/platform.h>

struct GuardLevel {
  const char* name;
  // 0 done, 1 fault; *value is written only when the read succeeds.
  int (*read)(volatile DWORD* p, DWORD* value);
  int (*write)(volatile DWORD* p);
  // An inner guard's fault, then the outer block goes on and faults itself:
  // *inner, *after (1 once past the inner guard, 2 if the outer block ended)
  // and the outer outcome.
  int (*nested)(volatile DWORD* p, int* inner, int* after);
  // Values the guarded function computes before the block and reads after a
  // fault, unchanged by the block: returns their sum, *outcome the fault.
  unsigned long (*live)(volatile DWORD* p, unsigned long seed, int* outcome);
  // A fault inside a called function that had filled the callee-saved
  // registers: the guarded function's caller must find its own values in
  // them.  Returns the caller's sum, *outcome the fault.
  unsigned long (*callerKeeps)(volatile DWORD* p, unsigned long seed, int* outcome);
};

extern const GuardLevel kGuardLevelO0, kGuardLevelO1, kGuardLevelO2, kGuardLevelO3,
    kGuardLevelOs;
