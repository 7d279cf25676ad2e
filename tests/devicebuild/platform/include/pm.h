/* Stand-in for the platform's pm.h, the power manager's interface.
 * "SetSystemPowerState": Header pm.h; StateFlags are the POWER_STATE_XXX
 * flags "defined in the Pm.h header file", Options takes POWER_FORCE,
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee497735(v=winembedded.80)
 * The page names the flags without their values; these are the host seam's. */
#ifndef STANDIN_PM_H
#define STANDIN_PM_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_STATE_SUSPEND 0x00200000
#define POWER_FORCE 0x00001000

DWORD SetSystemPowerState(LPCWSTR psState, DWORD StateFlags, DWORD Options);

#ifdef __cplusplus
}
#endif

#endif
