// Backend of the host OS: what tests, the board, the device manager and the
// simulator use to drive and observe the OS that the deliverables run on.
//
// The deliverables never see this header; they reach the OS only through the
// seam (seam/include/ceseam).  Everything here is process-wide: one handle
// table, one registry, one virtual clock per process.
#pragma once

#include <ceseam/platform.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#define CEOS_API __attribute__((visibility("default")))

namespace ceos {

// ---- virtual clock ---------------------------------------------------------
// One monotonic virtual clock, in nanoseconds since the simulated boot.  It
// moves only when something makes it move:
//  - a model charges busy time for a polled register (Advance),
//  - the scheduler jumps it to the earliest pending time-out once every thread
//    that takes part in the simulation is blocked in an OS wait or Sleep,
//  - a driver of the simulation sets it forward (AdvanceTo).
// Timed waits, Sleep and GetTickCount all read this clock.
CEOS_API std::uint64_t NowNs();
CEOS_API void Advance(std::uint64_t ns);    // busy time passes
CEOS_API void AdvanceTo(std::uint64_t ns);  // no-op if ns is in the past
// GetTickCount() == (tickBase + NowNs() / 1e6) mod 2^32.
CEOS_API void SetTickCount(std::uint32_t ms);
// Local wall time: GetLocalTime() is this value plus the virtual time since it
// was set.  Defaults to 2026-01-01 00:00:00.  A value SystemTimeToFileTime
// would refuse is ignored.
CEOS_API void SetLocalTimeNow(const SYSTEMTIME& local);
// Shift the local wall clock by a signed amount of 100-ns units (a clock
// change); the monotonic clock and tick count are unaffected.
CEOS_API void ShiftLocalTime(std::int64_t units100ns);

// A scope in which the calling thread counts as blocked for the scheduler
// (for test threads that wait on something outside the OS, e.g. a join).
class CEOS_API ExternalWait {
 public:
  ExternalWait();
  ~ExternalWait();
  ExternalWait(const ExternalWait&) = delete;
  ExternalWait& operator=(const ExternalWait&) = delete;
};

// ---- fault injection -------------------------------------------------------
// Services are named by their platform function name ("CreateEventW",
// "VirtualCopy", "RegOpenKeyExW", "CopyFileW", ...).  A failing call returns
// the platform's failure result with a plausible last error.
CEOS_API void FailNth(std::string_view service, unsigned n);  // n-th next call, 1-based
// After `skip` more calls that work, the next k calls all fail, then the
// service works again (a transient fault that lasts k calls).
CEOS_API void FailNext(std::string_view service, unsigned k, unsigned skip = 0);
CEOS_API void FailAlways(std::string_view service);
CEOS_API void FailNever(std::string_view service);
CEOS_API void ClearFaults();
CEOS_API std::uint64_t CallCount(std::string_view service);  // calls since reset
// For services implemented outside host/os (the board, the dialog framework):
// true when this call of `service` must fail; also counts the call.
CEOS_API bool ShouldFail(std::string_view service);
// Makes a service implemented outside host/os known before its first call
// (from the library's static initialisation), so that FaultServices() lists it.
CEOS_API bool DeclareFaultService(std::string_view service);
// Every service that can be told to fail, by name, sorted: those of host/os
// and those declared or called so far.
CEOS_API std::vector<std::string> FaultServices();

// ---- handles ---------------------------------------------------------------
struct HandleInfo {
  HANDLE handle;
  std::string kind;  // "event", "mutex", "thread", "file", "key"
  std::wstring name;
};
CEOS_API std::size_t OpenHandleCount();
CEOS_API std::vector<HandleInfo> OpenHandles();
CEOS_API std::size_t LiveCriticalSectionCount();

// ---- threads ---------------------------------------------------------------
// Priority last given by CeSetThreadPriority to the thread behind `thread`
// (a real handle), or -1 if none was set.
CEOS_API int RecordedPriority(HANDLE thread);
// Priority recorded for the thread with this id, -1 if none.
CEOS_API int RecordedPriorityById(DWORD threadId);

// ---- registry --------------------------------------------------------------
// REGEDIT4 text.  Load replaces the whole registry only when the text parses;
// otherwise it returns false with "file:line: message" in *error and leaves
// the registry as it was.
CEOS_API bool LoadRegistryText(std::string_view text, std::string_view fileName,
                               std::string* error);
CEOS_API bool LoadRegistryFile(const std::filesystem::path& file, std::string* error);
CEOS_API std::string SaveRegistryText();
CEOS_API bool SaveRegistryFile(const std::filesystem::path& file, std::string* error);
CEOS_API void ClearRegistry();
// REG_SZ data are UTF-16LE bytes, as on the device; helpers for host code.
// Utf16Bytes appends the terminating NUL (its result is REG_SZ data as it
// stands); FromUtf16Bytes stops at the first NUL or at the end of the data.
CEOS_API std::vector<BYTE> Utf16Bytes(std::wstring_view text);
CEOS_API std::wstring FromUtf16Bytes(const BYTE* data, std::size_t size);

// ---- power -----------------------------------------------------------------
struct PowerRequest {
  std::wstring state;  // empty when the caller passed NULL
  DWORD flags;
  DWORD options;
  std::uint64_t atNs;
};
CEOS_API std::vector<PowerRequest> PowerRequests();
CEOS_API void ClearPowerRequests();
// The power manager of the simulated device installs this; it runs on the
// caller's thread inside SetSystemPowerState.  Returns the call's result.
CEOS_API void SetPowerStateHandler(std::function<DWORD(const PowerRequest&)> handler);
// Sets (and forgets) every event handed to CeSetPowerOnEvent since the last
// resume: the system runs again.
CEOS_API void SignalResume();
CEOS_API std::size_t PendingPowerOnEvents();

// ---- HAL -------------------------------------------------------------------
CEOS_API unsigned RebootRequests();
CEOS_API void ClearRebootRequests();
CEOS_API void SetRebootHandler(std::function<void()> handler);

// ---- a program's run ---------------------------------------------------------
// On the device a restart happens at the call that asks for it: nothing the
// program does afterwards runs or is shown.  A program's top (the dialog
// framework's entry) holds a ProgramScope on its thread; inside it,
// KernelIoControl(IOCTL_HAL_REBOOT) and a cut-off (CutOffAfterFileCalls)
// throw ProgramEnded once the call's effects are in place, and the top
// catches it.  Outside any scope those calls return as before.
struct CEOS_API ProgramEnded {
  const char* why;  // "restart" or "cut-off"
};
class CEOS_API ProgramScope {
 public:
  ProgramScope();
  ~ProgramScope();
  ProgramScope(const ProgramScope&) = delete;
  ProgramScope& operator=(const ProgramScope&) = delete;
};
CEOS_API bool InProgram();
// Each change made to the device, as one line, in the order made: successful
// file writes ("copy \A -> \B", "delete \A", "move \A -> \B", "create \A",
// "write \A"), registry writes ("set HKLM\Key Value") and the restart
// ("restart").  Empty function: no trace.
CEOS_API void SetWriteTrace(std::function<void(const std::string&)> sink);

// ---- files -----------------------------------------------------------------
// The folder that stands for the device's root.  Device paths ("\Windows\x")
// resolve under it; a path that would leave it is refused.
CEOS_API void SetDeviceRoot(const std::filesystem::path& root);
CEOS_API std::filesystem::path DeviceRoot();
// The files that come with the ROM, as a folder laid out like the root
// (<rom>/Windows/voltmon.dll is "\Windows\voltmon.dll"); empty: none.  As on
// the device's object store, a ROM file reads like any file; writing or
// copying onto its name makes a RAM file in the root that shadows it;
// MoveFileW and DeleteFileW of a ROM file fail with ERROR_ACCESS_DENIED;
// deleting the shadow brings the ROM file back.  ROM files report
// FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM (0x40).
CEOS_API void SetRomFilesRoot(const std::filesystem::path& romRoot);
CEOS_API std::filesystem::path RomFilesRoot();
// Host path of the file a device path names: the RAM file if there is one,
// else the ROM file if there is one, else where a RAM file would be made.
// Empty if the path is malformed or outside the root.
CEOS_API std::filesystem::path HostPath(std::wstring_view devicePath);
// True when the visible file at the path is a ROM file (no shadow).
CEOS_API bool IsRomFile(std::wstring_view devicePath);
// Room in the RAM file store: a copy or write that would take the bytes of the
// root's files past `bytes` fails with ERROR_DISK_FULL.  0: no limit.
CEOS_API void SetFileStoreCapacity(std::uint64_t bytes);
// The file services (CreateFileW, ReadFile, WriteFile, FlushFileBuffers,
// GetFileSize, GetFileAttributesW, CopyFileW, MoveFileW, DeleteFileW) counted
// as one: FailNthFileCall(n) fails the n-th next one of them, whichever it
// is, as that service's own fault would.  FileCallCount counts them since the
// last reset.
CEOS_API void FailNthFileCall(unsigned n);
CEOS_API std::uint64_t FileCallCount();
// A power cut after the k-th next file call (k >= 1): that call completes and
// then the program's run ends there (ProgramEnded, "cut-off").  0: none.
CEOS_API void CutOffAfterFileCalls(unsigned k);

// ---- whole OS --------------------------------------------------------------
// Back to a fresh boot: closes every handle, empties the registry, clears
// faults (and call counts), requests, records and the power and reboot
// handlers, the file store's capacity, file-call faults and cut-off, forgets
// the libraries LoadLibraryW loaded (unmapped, none of their code run) and
// its options, and resets the clock, tick count and local time.  For tests, with
// no other OS thread running.  Kept: the device root, and critical sections
// (they live in their owners' memory; LiveCriticalSectionCount still counts
// them), the ROM files' root and the write trace.  Handle values of the last
// boot stay invalid.
CEOS_API void ResetForTest();

}  // namespace ceos
