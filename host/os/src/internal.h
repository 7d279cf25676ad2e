// Internal interfaces of the host OS library, shared by its source files.
//
// Layout of the library:
//   scheduler.cpp  virtual clock, participating threads, blocking and wake-up
//   objects.cpp    handle table, events, mutexes, threads, waits, census,
//                  last error
//   critsec.cpp    critical sections
//   faults.cpp     fault injection by service name
//   time.cpp       tick count, local time, FILETIME conversions
//   registry.cpp   registry tree and its API (tree in registry.h)
//   regtext.cpp    the registry as REGEDIT4 text
//   text.cpp       UTF-8 / UTF-16 conversions
//   files.cpp      device paths under the device root, file services
//   power.cpp      power requests, power-on events, the HAL call, DLL helpers
//   guard.cpp      the fault guard's signal handler
//   program.cpp    a program's run that ends at a restart; the write trace
//   reset.cpp      ResetForTest
//   pe/            the PE loader and LoadLibraryW (pe/loader.h has its layout)
//   seh/           x86 structured exception handling for PE code: the thread
//                  block on FS, faults dispatched along FS:[0] (seh/seh.h)
#pragma once

#include <ceos/backend.h>

// ThreadSanitizer builds (g++ or clang): the kernel mutexes and critical
// sections announce themselves to it as locks, so that its deadlock detector
// learns the order in which drivers take them.
#if defined(__SANITIZE_THREAD__)
#define CEOS_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CEOS_TSAN_LOCKS 1
#endif
#endif
#if defined(CEOS_TSAN_LOCKS)
#include <sanitizer/tsan_interface.h>
#endif

#include "clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Constant-initialised, so that no access goes through a TLS wrapper call, and
// initial-exec, so that an access is one %fs-relative load or store.
#define CEOS_TLS constinit thread_local __attribute__((tls_model("initial-exec")))

namespace ceos::detail {

inline constexpr std::uint64_t kNever = ~std::uint64_t{0};
inline constexpr std::uint64_t kNsPerMs = 1000000;

// ---- scheduler (scheduler.cpp) -------------------------------------------
struct Waitable;
struct Object;
struct ThreadObject;

// One per thread that takes part in the simulation.  Every field except `id`
// is guarded by Big().
struct ThreadState {
  DWORD id = 0;
  std::condition_variable cv;
  bool counted = true;    // counts as running for the scheduler
  int externalDepth = 0;  // nesting of ExternalWait scopes
  bool blocked = false;   // inside Block()
  int wake = 0;           // why Block() returned: kWokeSignal or kWokeTimeout
  DWORD result = 0;       // wait result handed over by the signaller
  std::uint64_t deadline = kNever;
  Waitable* waitingOn = nullptr;             // object whose waiter list holds this thread
  std::shared_ptr<ThreadObject> object;      // for threads made by CreateThread
  std::vector<std::weak_ptr<Object>> owned;  // mutexes this thread owns
};
inline constexpr int kWokeSignal = 1;
inline constexpr int kWokeTimeout = 2;

// The one lock of the OS: scheduler, handle table and kernel objects.
std::mutex& Big();

ThreadState* RegisterSlow();
extern CEOS_TLS ThreadState* tSelf;
// The calling thread's state; registers it on first use.  Null only while the
// thread is being torn down.
inline ThreadState* Self() {
  ThreadState* self = tSelf;
  return self != nullptr ? self : RegisterSlow();
}

// A state for a thread that CreateThread is about to start; it counts as
// running from now on, so the creator cannot race the clock past it.
ThreadState* PreRegister();
// Undo PreRegister when the thread could not be started.
void AbandonPreRegistered(ThreadState* ts);
// Called first on a thread started by CreateThread.
void Adopt(ThreadState* ts);
// Called last on a thread started by CreateThread, with its exit code.
void FinishCreated(DWORD exitCode);

// Blocks the caller (lock held) until woken or until the virtual clock reaches
// `deadline` (kNever: no time-out).  Returns kWokeSignal or kWokeTimeout.
int Block(std::unique_lock<std::mutex>& lock, ThreadState* self, std::uint64_t deadline);
// Wakes a blocked thread (lock held).
void Wake(ThreadState* ts, int reason);

// Parking without the OS lock, for contended critical sections.  A parked
// thread keeps its `counted` flag but leaves the running count, so rule 4
// can move the clock past a holder that sleeps; it must count when it parks.
// StopRunning: the calling thread is about to park (runs rule 4 if it was
// the last running thread).  ResumeRunning: `self`, a running thread (or one
// that does not count: then under the OS lock), hands a parked thread back
// to the running count before letting it go, so that the clock cannot move
// between the wake-up and the woken thread's return.
void StopRunning();
void ResumeRunning(ThreadState* self);

std::uint64_t NowNsRelaxed();
void ResetClock();

// ---- objects (objects.cpp) -------------------------------------------------
enum class Kind { Event, Mutex, Thread, File, Key };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  std::wstring name;  // empty when unnamed
};

struct Waitable : Object {
  using Object::Object;
  std::vector<ThreadState*> waiters;  // FIFO
  // Takes the object for `self` if it is signalled (lock held).
  virtual bool TryAcquire(ThreadState* self, DWORD* result) = 0;
  // Hands the object to as many waiters as its state allows (lock held).
  void GrantWaiters();
  void RemoveWaiter(ThreadState* ts);
};

struct ThreadObject : Waitable {
  ThreadObject() : Waitable(Kind::Thread) {}
  DWORD id = 0;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  bool TryAcquire(ThreadState*, DWORD* result) override;
};

HANDLE InsertHandle(std::shared_ptr<Object> object);  // lock held
std::shared_ptr<Object> LookupLocked(HANDLE handle);  // lock held
std::shared_ptr<Object> Lookup(HANDLE handle);        // takes the lock
bool CloseLocked(HANDLE handle);
void ResetObjects();
// Marks every mutex owned by the thread abandoned (lock held).
void AbandonMutexesOf(ThreadState* ts);
// Sets an event object (lock held).
void SetEventObject(Object* object);
std::string_view KindName(Kind kind);

// ---- faults (faults.cpp) ---------------------------------------------------
struct Service;
Service* FindService(std::string_view name);  // creates on first use
bool Check(Service* service);                 // counts the call; true: fail it
void ResetFaults();                           // modes and counts

// ---- registry, files, power, time ------------------------------------------
void ResetRegistry();
void ResetPower();
void ResetTime();
void ResetFiles();  // store capacity, file-call faults and cut-off
void ResetLibraries();  // pe/library.cpp: forgets what LoadLibraryW loaded

// ---- a program's run (program.cpp) -----------------------------------------
// One line of the write trace: a change the caller made to the device.
void TraceWrite(const std::string& line);
// Inside a ProgramScope: unwinds the program as ProgramEnded.  Outside: returns.
void EndProgramIfRunning(const char* why);

// UTF-8 <-> wide (host wchar_t), used by the registry text and file paths.
std::string ToUtf8(std::wstring_view text);
bool FromUtf8(std::string_view text, std::wstring* out);

// Length of a NUL-terminated wide string, bounded.
std::size_t WideLength(LPCWSTR text, std::size_t limit);

// Lower-case form of a wide string for case-insensitive names.
std::wstring Fold(std::wstring_view text);

}  // namespace ceos::detail

// A service that can be told to fail: the check costs one relaxed increment
// and one relaxed load while no fault is configured for it.  Its name is
// also put in the library's list of services (a section the linker gathers),
// so that FaultServices() knows it before its first call.
#define CEOS_SHOULD_FAIL(nameLiteral)                                                         \
  ([]() -> bool {                                                                             \
    [[gnu::used, gnu::section("ceos_fault_services")]] static const char* const listed =      \
        nameLiteral;                                                                          \
    static ::ceos::detail::Service* const service = ::ceos::detail::FindService(nameLiteral); \
    return ::ceos::detail::Check(service);                                                    \
  }())
