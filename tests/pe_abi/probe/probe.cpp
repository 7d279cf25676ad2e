/*
 * A PE DLL for the boundary's tests, compiled and linked as the device build
 * makes voltmon.dll (the device compiler, the stand-in headers, lld-link
 * /dll /nodefaultlib against import libraries made from .def lists).
 *
 * Its exports call the platform's functions as the driver does, with 16-bit
 * wide strings, and hand the host the functions it starts or calls back;
 * two are compiled __stdcall on purpose, the convention the platform does not
 * use, so that the host's checks can be seen to catch them.  probehost.dll is
 * the tests' own DLL: one host entry of the right convention, one of the
 * wrong, one that reports the stack alignment it was entered with.
 */
#include <windows.h>
#include <pkfuncs.h>
#include <nkintr.h>
#include <devload.h>
#include <pm.h>
#include <ceddk.h>

#define PROBE_EXPORT extern "C" __declspec(dllexport)

extern "C" {
int HostAdd(int a, int b);
int HostAddPopping(int a, int b);
unsigned HostStackMisalignment(void);
}

extern "C" BOOL WINAPI DllMain(HANDLE module, DWORD reason, LPVOID reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return TRUE;
}

/* ---- calls from the host --------------------------------------------------- */

PROBE_EXPORT int CdeclProbe(int a, int b) { return a * 10 + b; }

static int __stdcall StdcallProbe(int a, int b) { return a * 10 + b; }
typedef int(__stdcall* StdcallProbeType)(int, int);
PROBE_EXPORT StdcallProbeType StdcallProbeAddress(void) { return StdcallProbe; }

/* ---- calls into the host's own entries --------------------------------------- */

PROBE_EXPORT int CallHostAdd(int a, int b) { return HostAdd(a, b) + 1; }
PROBE_EXPORT int CallHostAddPopping(int a, int b) { return HostAddPopping(a, b) + 1; }

/* The host entry is called with the stack pointer `skew` bytes below a
 * 16-byte boundary: a device caller keeps only 4-byte alignment. */
PROBE_EXPORT unsigned CallHostMisaligned(unsigned skew) {
  unsigned result;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "andl $-16, %%esp\n\t"
      "subl %1, %%esp\n\t"
      "call _HostStackMisalignment\n\t"
      "movl %%esi, %%esp"
      : "=a"(result)
      : "r"(skew)
      : "esi", "ecx", "edx", "memory");
  return result;
}

/* ---- kernel objects, last error, threads ----------------------------------- */

PROBE_EXPORT HANDLE ProbeCreateMutex(const WCHAR* name, BOOL initialOwner) {
  return CreateMutexW(NULL, initialOwner, name);
}
PROBE_EXPORT HANDLE ProbeAcLinkMutex(void) { return CreateMutexW(NULL, FALSE, L"ACLINK_CONTROL"); }
PROBE_EXPORT HANDLE ProbeCreateEvent(const WCHAR* name) {
  return CreateEventW(NULL, TRUE, FALSE, name);
}
PROBE_EXPORT HANDLE ProbeOpenEvent(const WCHAR* name) {
  return OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
}
PROBE_EXPORT DWORD ProbeGetLastError(void) { return GetLastError(); }
PROBE_EXPORT void ProbeSetLastError(DWORD error) { SetLastError(error); }

static DWORD WINAPI CdeclStart(LPVOID parameter) {
  *(volatile DWORD*)parameter = 1;
  return 7;
}
static DWORD __stdcall StdcallStart(LPVOID parameter) {
  *(volatile DWORD*)parameter = 1;
  return 7;
}
PROBE_EXPORT HANDLE ProbeStartThread(DWORD* flag) {
  return CreateThread(NULL, 0, CdeclStart, flag, 0, NULL);
}
PROBE_EXPORT HANDLE ProbeStartStdcallThread(DWORD* flag) {
  return CreateThread(NULL, 0, (LPTHREAD_START_ROUTINE)(void*)StdcallStart, flag, 0, NULL);
}

/* A critical section in the PE's own storage, with a word after it that the
 * host must not touch. */
static struct {
  CRITICAL_SECTION section;
  DWORD after;
} Locked = {{{0}}, 0x5AFE5AFEUL};
PROBE_EXPORT DWORD ProbeCriticalSection(void) {
  InitializeCriticalSection(&Locked.section);
  EnterCriticalSection(&Locked.section);
  EnterCriticalSection(&Locked.section);
  LeaveCriticalSection(&Locked.section);
  LeaveCriticalSection(&Locked.section);
  DeleteCriticalSection(&Locked.section);
  return Locked.after;
}

/* ---- registry, power, the HAL, the device key, files ------------------------- */

PROBE_EXPORT LONG ProbeSetDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof(value));
}
PROBE_EXPORT LONG ProbeQueryDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD type = 0;
  DWORD size = sizeof(*value);
  LONG status = RegQueryValueExW(key, name, NULL, &type, (LPBYTE)value, &size);
  if (status == ERROR_SUCCESS && type != REG_DWORD) {
    return -1;
  }
  return status;
}
PROBE_EXPORT LONG ProbeOpenKey(const WCHAR* path, HKEY* key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key);
}
PROBE_EXPORT LONG ProbeCloseKey(HKEY key) { return RegCloseKey(key); }
PROBE_EXPORT HKEY ProbeOpenDeviceKey(const WCHAR* activeKey) { return OpenDeviceKey(activeKey); }

PROBE_EXPORT DWORD ProbePowerState(const WCHAR* state, DWORD flags) {
  return SetSystemPowerState(state, flags, POWER_FORCE);
}
PROBE_EXPORT BOOL ProbeReboot(void) {
  DWORD returned = 0;
  return KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, &returned);
}
PROBE_EXPORT BOOL ProbePowerOnEvent(HANDLE event) { return CeSetPowerOnEvent(event); }

PROBE_EXPORT DWORD ProbeFileAttributes(const WCHAR* path) { return GetFileAttributesW(path); }
PROBE_EXPORT DWORD ProbeReadFile(const WCHAR* path, BYTE* buffer, DWORD size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return 0xFFFFFFFFUL;
  }
  DWORD read = 0;
  DWORD high = 0;
  DWORD length = GetFileSize(file, &high);
  BOOL ok = ReadFile(file, buffer, size, &read, NULL);
  CloseHandle(file);
  return ok && length == read ? read : 0xFFFFFFFEUL;
}

/* ---- memory and registers ---------------------------------------------------- */

/* Writes a word and a half-word at `offset` of the page at the static
 * address `page` through a view of it, and reads the word back. */
PROBE_EXPORT ULONG ProbeRegisters(DWORD page, DWORD offset, ULONG word, USHORT half) {
  BYTE* view = (BYTE*)VirtualAlloc(NULL, 4096, MEM_RESERVE, PAGE_NOACCESS);
  if (view == NULL) {
    return 0;
  }
  ULONG back = 0;
  if (VirtualCopy(view, (LPVOID)(ULONG_PTR)page, 4096, PAGE_READWRITE | PAGE_NOCACHE)) {
    WRITE_REGISTER_ULONG((PULONG)(view + offset), word);
    WRITE_REGISTER_USHORT((PUSHORT)(view + offset + 4), half);
    back = READ_REGISTER_ULONG((PULONG)(view + offset));
  }
  VirtualFree(view, 0, MEM_RELEASE);
  return back;
}

/* ---- time -------------------------------------------------------------------- */

PROBE_EXPORT BOOL ProbeLocalFileTime(FILETIME* out, SYSTEMTIME* local) {
  GetLocalTime(local);
  return SystemTimeToFileTime(local, out);
}
