/* Stand-in for the platform's kfuncs.h: kernel functions that the
 * reference pages place there rather than in Winbase.h.
 *  - "SetEvent": Header Kfuncs.h, Link Library Coredll.lib,
 *    https://learn.microsoft.com/en-us/previous-versions/ms919180(v=msdn.10)
 *  - "GetCurrentThread": Kfuncs.h, link to Nk.lib (the kernel's library;
 *    modules outside the kernel reach it through coredll.dll),
 *    https://msdn.microsoft.com/en-us/library/ms908251.aspx
 * windows.h brings this header in, as an application's sources expect. */
#ifndef STANDIN_KFUNCS_H
#define STANDIN_KFUNCS_H

#include <windef.h>

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI SetEvent(HANDLE hEvent);
HANDLE WINAPI GetCurrentThread(void);

#ifdef __cplusplus
}
#endif

#endif
