/* Stand-in for the platform's nkintr.h.
 * "CeSetPowerOnEvent (Windows CE 5.0)": Windows CE .NET 4.1 and later,
 * Header: Nkintr.h, Link Library: Coredll.lib,
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms885153(v=msdn.10) */
#ifndef STANDIN_NKINTR_H
#define STANDIN_NKINTR_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

BOOL CeSetPowerOnEvent(HANDLE hEvt);

#ifdef __cplusplus
}
#endif

#endif
