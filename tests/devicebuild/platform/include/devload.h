/* Stand-in for the platform's devload.h, the device manager's interface.
 * "OpenDeviceKey": Header devload.h, Library coredll.lib,
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee485065(v=winembedded.80)
 * (Windows CE 5.0 page:
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms919310(v=msdn.10)) */
#ifndef STANDIN_DEVLOAD_H
#define STANDIN_DEVLOAD_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

HKEY OpenDeviceKey(LPCTSTR ActiveKey);

#ifdef __cplusplus
}
#endif

#endif
