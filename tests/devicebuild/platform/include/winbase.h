/* Stand-in for the platform's winbase.h: the core services of coredll that
 * the deliverables call.  The Windows CE reference pages name Winbase.h for
 * each function below, with link library Coredll.lib unless a group says
 * otherwise; each is cited by its page title in the Windows CE 5.0
 * reference ("Windows CE 3.0 and later" unless marked),
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/
 * SetEvent and GetCurrentThread are documented in Kfuncs.h (kfuncs.h here).
 * Only the wide-character forms exist on the device. */
#ifndef STANDIN_WINBASE_H
#define STANDIN_WINBASE_H

#include <windef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ------------------------------------------------------------ */

/* "SYSTEMTIME (Windows CE 5.0)". */
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

/* "SECURITY_ATTRIBUTES (Windows CE 5.0)": accepted and ignored on the device. */
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* "CRITICAL_SECTION (Windows CE 5.0)": the page treats the members as the
 * kernel's; the storage here only has to be a complete type the driver can
 * declare. */
typedef struct _CRITICAL_SECTION {
    DWORD Reserved[5];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

/* ---- last error: "GetLastError" (Link Library Coredll.lib, Nk.lib),
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms885627(v=msdn.10)
 * "SetLastError",
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms886817(v=msdn.10) */
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

/* ---- handles and waits: "CloseHandle", "WaitForSingleObject", "Sleep" ---- */
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
BOOL WINAPI CloseHandle(HANDLE hObject);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
void WINAPI Sleep(DWORD dwMilliseconds);

/* ---- events and mutexes: "CreateEvent", "OpenEvent" (Windows CE .NET 4.0
 * and later), "CreateMutex", "ReleaseMutex" (Link Library Nk.lib,
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms886797(v=msdn.10));
 * SetEvent is kfuncs.h's ------------------------------------------------- */
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName);
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCWSTR lpName);
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

/* ---- critical sections: "InitializeCriticalSection",
 * "DeleteCriticalSection", "EnterCriticalSection", "LeaveCriticalSection"
 * (Link Library Coremain.lib, one of the libraries coredll.dll is built
 * from), https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms885665(v=msdn.10)
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms885212(v=msdn.10) */
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* ---- threads: "CreateThread", "GetExitCodeThread" (STILL_ACTIVE while the
 * thread runs), "CeSetThreadPriority (Windows CE 5.0)" (Header: Winbase.h,
 * Link Library: Nk.lib),
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms885155(v=msdn.10)
 * (and its CE 6.0 page, https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ee488041(v=winembedded.60));
 * GetCurrentThread is kfuncs.h's.  The start routine is WINAPI, __cdecl on
 * x86 (windef.h): the thread's creator removes its argument. */
typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
#define STILL_ACTIVE 0x00000103L
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL WINAPI CeSetThreadPriority(HANDLE hThread, int nPriority);

/* ---- DLL: "DisableThreadLibraryCalls" ------------------------------------ */
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);

/* ---- time: "GetTickCount", "GetLocalTime", "SystemTimeToFileTime",
 * "FileTimeToSystemTime" --------------------------------------------------- */
DWORD WINAPI GetTickCount(void);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime);

/* ---- memory: "VirtualAlloc", "VirtualFree" (VirtualCopy is pkfuncs.h's) - */
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, DWORD dwSize, DWORD flAllocationType,
                           DWORD flProtect);
BOOL WINAPI VirtualFree(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType);

/* ---- files: "CreateFile", "ReadFile", "GetFileSize", "GetFileAttributes"
 * (0xFFFFFFFF on failure), "CopyFile", "DeleteFile" ------------------------ */
#define OPEN_EXISTING 3
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPVOID lpOverlapped);
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

/* ---- power status: "SYSTEM_POWER_STATUS_EX2 (Windows CE 5.0)",
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms940385(v=msdn.10)
 * (its function GetSystemPowerStatusEx2 is Winbase.h's:
 * https://learn.microsoft.com/en-us/previous-versions/ms929472(v=msdn.10)).
 * The flag values are those of "SYSTEM_POWER_STATUS_EX",
 * https://learn.microsoft.com/en-us/previous-versions/ms864575(v=msdn.10)
 * (0xFFFFFFFF for an unknown lifetime); the page names the chemistry
 * values without numbers, so BATTERY_CHEMISTRY_LION is the host seam's. */
#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_BACKUP_POWER 0x02
#define AC_LINE_UNKNOWN 0xFF
#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
#define BATTERY_FLAG_UNKNOWN 0xFF
#define BATTERY_PERCENTAGE_UNKNOWN 0xFF
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFF
#define BATTERY_CHEMISTRY_LION 0x04

typedef struct _SYSTEM_POWER_STATUS_EX {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
} SYSTEM_POWER_STATUS_EX, *PSYSTEM_POWER_STATUS_EX, *LPSYSTEM_POWER_STATUS_EX;

typedef struct _SYSTEM_POWER_STATUS_EX2 {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
    DWORD BatteryVoltage;
    DWORD BatteryCurrent;
    DWORD BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    DWORD BatterymAHourConsumed;
    DWORD BatteryTemperature;
    DWORD BackupBatteryVoltage;
    BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2, *LPSYSTEM_POWER_STATUS_EX2;

#ifdef __cplusplus
}
#endif

#endif
