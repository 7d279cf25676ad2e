/*
 * Core OS services used by the deliverables: last error, kernel objects and
 * waits, critical sections, threads, time, power, the DLL entry helpers, the
 * registry, files and the HAL's control call.
 *
 * On the host every function here is implemented by the host OS library
 * (host/os), which the driver links against as it links against coredll on
 * the device.
 */
#ifndef CESEAM_KERNEL_H
#define CESEAM_KERNEL_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#include "types.h"

#ifdef UNDER_CE

/* Each name the deliverables use, from the header the platform documents it
 * in: the core services from windows.h (through types.h), the kernel's
 * KernelIoControl, IOCTL_HAL_REBOOT and VirtualCopy from pkfuncs.h,
 * CeSetPowerOnEvent from nkintr.h, the device manager's OpenDeviceKey from
 * devload.h, and the power manager's SetSystemPowerState with its
 * POWER_STATE_ flags from pm.h. */
#include <pkfuncs.h>
#include <nkintr.h>
#include <devload.h>
#include <pm.h>

#else

/* ---- error codes ---------------------------------------------------------- */
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_NOACCESS 998L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_TIMEOUT 1460L

/* ---- waits ---------------------------------------------------------------- */
#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL

/* ---- access rights -------------------------------------------------------- */
#define SYNCHRONIZE 0x00100000UL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#define EVENT_MODIFY_STATE 0x0002UL
#define EVENT_ALL_ACCESS 0x001F0003UL
#define MUTEX_ALL_ACCESS 0x001F0001UL

/* ---- threads -------------------------------------------------------------- */
#define CREATE_SUSPENDED 0x00000004UL
#define STILL_ACTIVE 0x00000103UL
#define THREAD_PRIORITY_NORMAL 3 /* CE's 8-level scale; CeSetThreadPriority uses 0-255 */

typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

/* ---- DLL entry ------------------------------------------------------------ */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/* An exported function's address as GetProcAddress returns it. */
typedef int(WINAPI *FARPROC)(void);

/* ---- critical sections ---------------------------------------------------- */
/* Storage for the host's lock object; only the host OS looks inside. */
typedef struct _CRITICAL_SECTION {
    void *HostLock;
    DWORD LockCount;
    DWORD Reserved[2];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

/* ---- power ---------------------------------------------------------------- */
#define POWER_STATE_ON 0x00010000UL
#define POWER_STATE_OFF 0x00020000UL
#define POWER_STATE_CRITICAL 0x00040000UL
#define POWER_STATE_BOOT 0x00080000UL
#define POWER_STATE_IDLE 0x00100000UL
#define POWER_STATE_SUSPEND 0x00200000UL
#define POWER_STATE_RESET 0x00800000UL
#define POWER_FORCE 0x00001000UL

/* ---- HAL ------------------------------------------------------------------ */
#define IOCTL_HAL_REBOOT 0x0101003CUL

/* ---- registry ------------------------------------------------------------- */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000UL)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001UL)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002UL)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003UL)

#define REG_NONE 0UL
#define REG_SZ 1UL
#define REG_EXPAND_SZ 2UL
#define REG_BINARY 3UL
#define REG_DWORD 4UL
#define REG_MULTI_SZ 7UL

#define KEY_QUERY_VALUE 0x0001UL
#define KEY_SET_VALUE 0x0002UL
#define KEY_CREATE_SUB_KEY 0x0004UL
#define KEY_ENUMERATE_SUB_KEYS 0x0008UL
#define KEY_READ 0x20019UL
#define KEY_WRITE 0x20006UL
#define KEY_ALL_ACCESS 0xF003FUL

#define REG_OPTION_NON_VOLATILE 0x00000000UL
#define REG_CREATED_NEW_KEY 0x00000001UL
#define REG_OPENED_EXISTING_KEY 0x00000002UL

/* ---- files ---------------------------------------------------------------- */
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001UL
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010UL
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFUL

CESEAM_BEGIN_C

/* ---- last error ----------------------------------------------------------- */
CESEAM_API DWORD WINAPI GetLastError(void);
CESEAM_API void WINAPI SetLastError(DWORD error);

/* ---- handles and waits ---------------------------------------------------- */
CESEAM_API BOOL WINAPI CloseHandle(HANDLE object);
CESEAM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
CESEAM_API void WINAPI Sleep(DWORD milliseconds);

/* ---- events --------------------------------------------------------------- */
CESEAM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                      BOOL initialState, LPCWSTR name);
CESEAM_API HANDLE WINAPI OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
CESEAM_API BOOL WINAPI SetEvent(HANDLE event);
CESEAM_API BOOL WINAPI ResetEvent(HANDLE event);

/* ---- mutexes -------------------------------------------------------------- */
CESEAM_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                      LPCWSTR name);
CESEAM_API BOOL WINAPI ReleaseMutex(HANDLE mutex);

/* ---- critical sections ---------------------------------------------------- */
CESEAM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
CESEAM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);
CESEAM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
CESEAM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);

/* ---- threads -------------------------------------------------------------- */
CESEAM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, DWORD stackSize,
                                      LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                      DWORD creationFlags, LPDWORD threadId);
CESEAM_API HANDLE WINAPI GetCurrentThread(void);
CESEAM_API DWORD WINAPI GetCurrentThreadId(void);
CESEAM_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
CESEAM_API BOOL WINAPI CeSetThreadPriority(HANDLE thread, int priority);
CESEAM_API int WINAPI CeGetThreadPriority(HANDLE thread);

/* ---- DLL ------------------------------------------------------------------ */
CESEAM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
/* The platform's DLL functions: a module is loaded once, whatever path names
 * it, and counts its references; GetProcAddress is the Unicode function (an
 * ordinal goes in the low word of the name pointer), GetProcAddressA the ASCII
 * one.  On the host they load the device's PE images (host/os/src/pe). */
CESEAM_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
CESEAM_API FARPROC WINAPI GetProcAddressW(HMODULE module, LPCWSTR procName);
CESEAM_API FARPROC WINAPI GetProcAddressA(HMODULE module, LPCSTR procName);
CESEAM_API BOOL WINAPI FreeLibrary(HMODULE module);
#define LoadLibrary LoadLibraryW
#define GetProcAddress GetProcAddressW

/* ---- time ----------------------------------------------------------------- */
CESEAM_API DWORD WINAPI GetTickCount(void);
CESEAM_API void WINAPI GetLocalTime(LPSYSTEMTIME time);
CESEAM_API BOOL WINAPI SetLocalTime(const SYSTEMTIME *time);
CESEAM_API void WINAPI GetSystemTime(LPSYSTEMTIME time);
CESEAM_API BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime);
CESEAM_API BOOL WINAPI FileTimeToSystemTime(const FILETIME *fileTime, LPSYSTEMTIME systemTime);

/* ---- power ---------------------------------------------------------------- */
CESEAM_API BOOL WINAPI CeSetPowerOnEvent(HANDLE event);
CESEAM_API DWORD WINAPI SetSystemPowerState(LPCWSTR state, DWORD stateFlags, DWORD options);

/* ---- HAL ------------------------------------------------------------------ */
CESEAM_API BOOL WINAPI KernelIoControl(DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                                       DWORD outSize, LPDWORD bytesReturned);

/* ---- registry ------------------------------------------------------------- */
CESEAM_API LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                     PHKEY result);
CESEAM_API LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                       DWORD options, REGSAM access,
                                       LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                                       LPDWORD disposition);
CESEAM_API LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                                        LPDWORD type, LPBYTE data, LPDWORD dataSize);
CESEAM_API LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                      const BYTE *data, DWORD dataSize);
CESEAM_API LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
CESEAM_API LONG WINAPI RegCloseKey(HKEY key);
/* Opens the device key named by the "Key" value of a driver's active key. */
CESEAM_API HKEY WINAPI OpenDeviceKey(LPCWSTR activeKey);

/* ---- files ---------------------------------------------------------------- */
/* Paths are device paths ("\Windows\voltmon.dll"); the host keeps them under
 * the folder that stands for the device's root and lets no path leave it. */
CESEAM_API HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                     DWORD flags, HANDLE templateFile);
CESEAM_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                                LPVOID overlapped);
CESEAM_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                                 LPVOID overlapped);
CESEAM_API BOOL WINAPI FlushFileBuffers(HANDLE file);
CESEAM_API DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
CESEAM_API DWORD WINAPI GetFileAttributesW(LPCWSTR path);
CESEAM_API BOOL WINAPI CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
CESEAM_API BOOL WINAPI MoveFileW(LPCWSTR existing, LPCWSTR target);
CESEAM_API BOOL WINAPI DeleteFileW(LPCWSTR path);

CESEAM_END_C

#endif /* UNDER_CE */

#endif /* CESEAM_KERNEL_H */
