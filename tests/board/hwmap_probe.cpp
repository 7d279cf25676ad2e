/*
 * Plain-named entry points into a private copy of the mapping and delay
 * services, for the tests that load it.
 */
#include "aclink/hwmap.h"

extern "C" {

void* ProbeMapRegisterBlock(DWORD size, DWORD staticAddress) {
  return (void*)MapRegisterBlock(size, "probe", staticAddress);
}

void ProbeDelayMicroseconds(DWORD n) { DelayMicroseconds(n); }
BOOL ProbeReadTimerTicks(DWORD* ticks) { return ReadTimerTicks(ticks); }
void ProbeDelayMilliseconds(DWORD n) { DelayMilliseconds(n); }
void ProbeStallOrSleep(DWORD n, BOOL stall) { StallOrSleep(n, stall); }
void ProbeSpinDelay(DWORD n) { SpinDelay(n); }
}
