/* Stand-in for the platform's winreg.h: the registry functions.  The
 * Windows CE reference pages "RegOpenKeyEx", "RegQueryValueEx",
 * "RegSetValueEx" and "RegCloseKey" name Winreg.h (Coredll.lib); REGSAM is
 * WinReg.h's in "Windows Data Types",
 * https://learn.microsoft.com/en-us/windows/win32/winprog/windows-data-types
 * HKEY_LOCAL_MACHINE: "Predefined Keys",
 * https://learn.microsoft.com/en-us/windows/win32/sysinfo/predefined-keys */
#ifndef STANDIN_WINREG_H
#define STANDIN_WINREG_H

#include <windef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD REGSAM;
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                          PHKEY phkResult);
LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                           const BYTE *lpData, DWORD cbData);
LONG WINAPI RegCloseKey(HKEY hKey);

#ifdef __cplusplus
}
#endif

#endif
