/*
 * The measurement layer as the frame sees it: the lifecycle hooks, the two
 * constant answers and the status evaluation.
 */
#ifndef VOLTMON_PLATFORM_H
#define VOLTMON_PLATFORM_H

#include <ceseam/platform.h>

/* Lifecycle hooks.  In this system they carry no work: the layer initialises
 * its hardware lazily in its first evaluation. */
BOOL PlatformInit(LPCWSTR context);
void PlatformDeinit(DWORD deviceContext);
void PlatformPowerHandler(BOOL off);
void PlatformResume(void);

/* Constant answers of the levels and change-notification IOCTLs. */
DWORD PlatformGetLevels(void);
DWORD PlatformSupportsChangeNotification(void);

/* Re-evaluates `record` (the frame's status cache itself) from the hardware.
 * A complete evaluation writes the record and sets *changed to 1; a call in
 * the warm-up or after a failed initialisation touches neither.  Returns 0. */
DWORD EvaluateBatteryStatus(SYSTEM_POWER_STATUS_EX2 *record, DWORD *changed);

#endif /* VOLTMON_PLATFORM_H */
