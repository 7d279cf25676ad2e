/* Stand-in for the platform's ceddk.h: register access through CEDDK.dll.
 * "CEDDK Dynamic-Link Library I/O Functions",
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee481896(v=winembedded.60)
 * each with Header ceddk.h, Library CEDDK.lib (Windows CE 2.10 and later):
 *  - READ_REGISTER_ULONG,  https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee483437(v=winembedded.60)
 *  - WRITE_REGISTER_USHORT, https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee482705(v=winembedded.60)
 *  - WRITE_REGISTER_ULONG, listed on the same index page.
 * The documented parameters are plain pointers (PULONG, PUSHORT). */
#ifndef STANDIN_CEDDK_H
#define STANDIN_CEDDK_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

ULONG READ_REGISTER_ULONG(PULONG Register);
VOID WRITE_REGISTER_ULONG(PULONG Register, ULONG Value);
VOID WRITE_REGISTER_USHORT(PUSHORT Register, USHORT Value);

#ifdef __cplusplus
}
#endif

#endif
