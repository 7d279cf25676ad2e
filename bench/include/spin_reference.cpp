/*
 * The driver's SpinDelay, exported from one shared library that every
 * benchmark loads: the loop's speed depends on where its two instructions
 * fall, so one copy of the code serves every figure.
 */
#include "aclink/hwmap.h"

extern "C" __attribute__((visibility("default"))) void BenchSpinDelay(DWORD n) { SpinDelay(n); }
