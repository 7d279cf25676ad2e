// coredll.dll as PE code imports it: kernel objects, threads, critical
// sections, last error, time and memory.
//
// Most functions take nothing the host would read differently and are
// passed on as they are (CEOS_PE_FORWARD).  Those with a name take it as
// UTF-16 and hand the host its own wide form: a named event or mutex of PE
// code is the host's object of the same name.  CreateThread's start routine
// is PE code and is called the way the platform calls it.
#include "exports.h"

#include <cstddef>
#include <new>

namespace ceos::pe::thunks {

CEOS_PE_THUNK HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                  BOOL initialState, const char16_t* name) noexcept {
  const detail::WideArgument host(name);
  return ::CreateEventW(attributes, manualReset, initialState, host);
}

CEOS_PE_THUNK HANDLE OpenEventW(DWORD access, BOOL inherit, const char16_t* name) noexcept {
  const detail::WideArgument host(name);
  return ::OpenEventW(access, inherit, host);
}

CEOS_PE_THUNK HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                  const char16_t* name) noexcept {
  const detail::WideArgument host(name);
  return ::CreateMutexW(attributes, initialOwner, host);
}

#if defined(CEOS_PE_RUNTIME)
namespace {
struct PeStart {
  void* routine;
  LPVOID parameter;
};

// The host thread of a PE start routine.
DWORD WINAPI RunPeThread(LPVOID started) {
  const PeStart start = *static_cast<PeStart*>(started);
  delete static_cast<PeStart*>(started);
  return Call<DWORD>(start.routine, "the start routine given to CreateThread", start.parameter);
}
}  // namespace
#endif

CEOS_PE_THUNK HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, DWORD stackSize, void* start,
                                  LPVOID parameter, DWORD creationFlags,
                                  LPDWORD threadId) noexcept {
#if defined(CEOS_PE_RUNTIME)
  // No routine: the host refuses it as it refuses a native caller.
  if (start == nullptr)
    return ::CreateThread(attributes, stackSize, nullptr, parameter, creationFlags, threadId);
  auto* started = new (std::nothrow) PeStart{start, parameter};
  if (started == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE thread =
      ::CreateThread(attributes, stackSize, RunPeThread, started, creationFlags, threadId);
  if (thread == nullptr) delete started;  // the thread never ran
  return thread;
#else
  (void)attributes, (void)stackSize, (void)start, (void)parameter, (void)creationFlags,
      (void)threadId;
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
#endif
}

}  // namespace ceos::pe::thunks

namespace ceos::pe::detail {

#if defined(CEOS_PE_RUNTIME)
// The PE's CRITICAL_SECTION is the stand-in winbase.h's five DWORDs; the
// host keeps its lock in the caller's storage, which must fit in it.
inline constexpr std::size_t kPeCriticalSectionBytes = 20;
static_assert(sizeof(CRITICAL_SECTION) <= kPeCriticalSectionBytes && alignof(CRITICAL_SECTION) <= 4,
              "the host's critical section does not fit in the PE's storage");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12 && sizeof(SYSTEMTIME) == 16 &&
                  sizeof(FILETIME) == 8 && alignof(FILETIME) == 4,
              "a record that crosses the boundary has another layout than the PE's");
#endif

namespace {
const HostExport kKernel[] = {
    CEOS_PE_FORWARD(CeSetThreadPriority),
    CEOS_PE_FORWARD(CloseHandle),
    CEOS_PE_THUNKED(CreateEventW, thunks::CreateEventW),
    CEOS_PE_THUNKED(CreateMutexW, thunks::CreateMutexW),
    CEOS_PE_THUNKED(CreateThread, thunks::CreateThread),
    CEOS_PE_FORWARD(DeleteCriticalSection),
    CEOS_PE_FORWARD(DisableThreadLibraryCalls),
    CEOS_PE_FORWARD(EnterCriticalSection),
    CEOS_PE_FORWARD(FileTimeToSystemTime),
    CEOS_PE_FORWARD(GetCurrentThread),
    CEOS_PE_FORWARD(GetExitCodeThread),
    CEOS_PE_FORWARD(GetLastError),
    CEOS_PE_FORWARD(GetLocalTime),
    CEOS_PE_FORWARD(GetTickCount),
    CEOS_PE_FORWARD(InitializeCriticalSection),
    CEOS_PE_FORWARD(LeaveCriticalSection),
    CEOS_PE_THUNKED(OpenEventW, thunks::OpenEventW),
    CEOS_PE_FORWARD(ReleaseMutex),
    CEOS_PE_FORWARD(SetEvent),
    CEOS_PE_FORWARD(SetLastError),
    CEOS_PE_FORWARD(Sleep),
    CEOS_PE_FORWARD(SystemTimeToFileTime),
    CEOS_PE_FORWARD(VirtualAlloc),
    CEOS_PE_FORWARD(VirtualCopy),
    CEOS_PE_FORWARD(VirtualFree),
    CEOS_PE_FORWARD(WaitForSingleObject),
};
}  // namespace

std::span<const HostExport> KernelExports() { return kKernel; }

}  // namespace ceos::pe::detail
