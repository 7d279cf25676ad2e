/* Stand-in for the platform's pkfuncs.h: the kernel functions the
 * deliverables call.
 *  - "KernelIoControl (Windows CE 5.0)", Coredll.lib,
 *    https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms886729(v=msdn.10)
 *  - "IOCTL_HAL_REBOOT (Windows CE 5.0)", Header: Pkfuncs.h,
 *    https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms904465(v=msdn.10)
 *    its code, CTL_CODE(FILE_DEVICE_HAL 0x101, 15, METHOD_BUFFERED,
 *    FILE_ANY_ACCESS), as a board vendor's page spells it out:
 *    https://developer.toradex.com/knowledge-base/ioctl-hal-reboot
 *  - "VirtualCopy (Windows CE 5.0)", Coredll.lib,
 *    https://learn.microsoft.com/en-us/previous-versions/windows/embedded/aa450977(v=msdn.10)
 *    (pkfuncs.h, as its process-handle form "VirtualCopyEx" states:
 *    https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee488448(v=winembedded.60)) */
#ifndef STANDIN_PKFUNCS_H
#define STANDIN_PKFUNCS_H

#include <windows.h>
#include <winioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_DEVICE_HAL 0x00000101
#define IOCTL_HAL_REBOOT CTL_CODE(FILE_DEVICE_HAL, 15, METHOD_BUFFERED, FILE_ANY_ACCESS)

BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                     DWORD nOutBufSize, LPDWORD lpBytesReturned);
BOOL VirtualCopy(LPVOID lpvDest, LPVOID lpvSrc, DWORD cbSize, DWORD fdwProtect);

#ifdef __cplusplus
}
#endif

#endif
