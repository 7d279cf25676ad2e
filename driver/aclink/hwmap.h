/*
 * Private views of the platform's register blocks, and the delays.
 */
#ifndef VOLTMON_HWMAP_H
#define VOLTMON_HWMAP_H

#include <ceseam/platform.h>

/* Static kernel addresses of the blocks this driver reaches. */
#define AC97_BASE_U_VIRTUAL 0xA6700000UL
#define GPIO_BASE_U_VIRTUAL 0xA7000000UL
#define OST_BASE_U_VIRTUAL 0xA6C00000UL
#define PWM_BASE_U_VIRTUAL 0xA6E00000UL
#define DRIVER_GLOBALS_U_VIRTUAL 0xA200B000UL
#define BACKLIGHT_LEVEL_U_VIRTUAL 0xA200AFFCUL

#define OST_OSCR 0x10 /* free-running counter */

/* An uncached view of `size` bytes at `staticAddress`, or NULL. */
volatile void *MapRegisterBlock(DWORD size, const char *label, DWORD staticAddress);

/* The OS timer's free-running count; FALSE while the timer block cannot be
 * mapped (the next call tries again).  The delays count OST_TICKS_PER_US
 * ticks a microsecond, the figure the platform's delays are written for; the
 * counter's clock is 3.6864 MHz, so every delay lasts 4/3.6864 of what it
 * asks for, about 8.5 % longer. */
#define OST_TICKS_PER_US 4
BOOL ReadTimerTicks(DWORD *ticks);

/* ReleaseMutex, tried again after a failure: a mutex left owned would lock
 * every other driver of the platform out of what it guards.  The attempts are
 * bounded, since the caller owns the mutex and only a transient failure of the
 * OS can stand in the way.  FALSE when every attempt failed. */
BOOL ReleaseOwnedMutex(HANDLE mutex);

void DelayMicroseconds(DWORD n);
void DelayMilliseconds(DWORD n);
void StallOrSleep(DWORD n, BOOL stall);
void SpinDelay(DWORD n);

#endif /* VOLTMON_HWMAP_H */
