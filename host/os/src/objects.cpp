// Kernel objects and the handle table: events, mutexes, threads, waits,
// CloseHandle, the per-thread last error and the census of open handles.
//
// Handle values come from a serial number that only grows (it survives
// ResetForTest), so a closed handle never becomes valid again by reuse.
// Values are multiples of 4 below 0x80000000: they never collide with the
// registry's root keys, INVALID_HANDLE_VALUE or the current-thread
// pseudo-handle.
//
// Named events and mutexes share one namespace (names are case-sensitive, as
// kernel object names are on the platform); a named object lives while any
// handle to it is open.
#include "internal.h"
#include <ceos/pe.h>

#include <thread>
#include <unordered_map>

// ThreadSanitizer sees the OS lock (Big) but not the kernel mutexes built on
// it, so its deadlock detector would never learn the order in which drivers
// take "MODEMFIFO_CONTROL" and "ACLINK_CONTROL".  Under TSan every acquisition
// and release of a kernel mutex is announced to it; the announcements are
// made outside Big, so that Big itself takes no part in the lock order.  In
// other builds the hooks are empty.

namespace ceos::detail {

namespace {

CEOS_TLS DWORD tLastError = 0;

constexpr std::uintptr_t kMaxSerial = 0x1FFFFFFF;
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
constexpr std::size_t kMaxObjectName = 260;

struct Entry {
  std::shared_ptr<Object> object;
};

struct Table {
  std::unordered_map<std::uintptr_t, Entry> live;
  std::uintptr_t nextSerial = 1;
  std::unordered_map<std::wstring, std::weak_ptr<Object>> names;
  std::unordered_map<Object*, unsigned> handleCounts;
  std::unordered_map<DWORD, int> priorities;  // thread id -> last CeSetThreadPriority
};

Table& T() {
  static Table* table = new Table;  // never destroyed, like the scheduler
  return *table;
}

struct Event : Waitable {
  Event(bool manualReset, bool initial)
      : Waitable(Kind::Event), manual(manualReset), signaled(initial) {}
  bool manual;
  bool signaled;
  bool TryAcquire(ThreadState*, DWORD* result) override {
    if (!signaled) return false;
    if (!manual) signaled = false;
    *result = WAIT_OBJECT_0;
    return true;
  }
};

namespace tsan {
#if defined(CEOS_TSAN_LOCKS)
inline void Create(void* m) { __tsan_mutex_create(m, __tsan_mutex_write_reentrant); }
// A mutex whose last handle closes while a thread owns it goes away owned,
// which the OS allows; the sanitizer is then told to forget it quietly (the
// memory's release clears what it knew).
inline void Destroy(void* m, bool owned) {
  __tsan_mutex_destroy(m, owned ? __tsan_mutex_linker_init : 0);
}
inline void PreLock(void* m, bool timed) {
  __tsan_mutex_pre_lock(m, timed ? __tsan_mutex_try_lock : 0);
}
inline void PostLock(void* m, bool timed, bool taken) {
  __tsan_mutex_post_lock(
      m, (timed ? __tsan_mutex_try_lock : 0) | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
}
inline void Unlocked(void* m) {
  __tsan_mutex_pre_unlock(m, 0);
  __tsan_mutex_post_unlock(m, 0);
}
#else
// (The waits announce their acquisitions only in TSan builds, so they need
// no empty forms here.)
inline void Create(void*) {}
inline void Destroy(void*, bool) {}
inline void Unlocked(void*) {}
#endif
}  // namespace tsan

struct Mutex : Waitable, std::enable_shared_from_this<Mutex> {
  Mutex() : Waitable(Kind::Mutex) { tsan::Create(this); }
  ~Mutex() override { tsan::Destroy(this, count > 0); }
  DWORD owner = 0;
  unsigned count = 0;
  bool abandoned = false;
  bool TryAcquire(ThreadState* self, DWORD* result) override {
    if (owner == 0) {
      owner = self->id;
      count = 1;
      self->owned.push_back(std::weak_ptr<Object>(shared_from_this()));
      *result = abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
      abandoned = false;
      return true;
    }
    if (owner == self->id && count < 0x7FFFFFFF) {
      ++count;
      *result = WAIT_OBJECT_0;
      return true;
    }
    return false;
  }
  void Disown(ThreadState* self) {
    for (auto it = self->owned.begin(); it != self->owned.end(); ++it) {
      if (it->lock().get() == this) {
        self->owned.erase(it);
        break;
      }
    }
  }
};

bool IsWaitable(Kind k) { return k == Kind::Event || k == Kind::Mutex || k == Kind::Thread; }

void Fail(DWORD error) { tLastError = error; }

// Looks up (or creates) a named object for CreateEventW / CreateMutexW.
// Returns the handle; *existed tells which happened.  Lock held.
template <class Make>
HANDLE CreateNamedLocked(const std::wstring& name, Kind kind, Make make, bool* existed) {
  Table& t = T();
  *existed = false;
  if (!name.empty()) {
    auto it = t.names.find(name);
    if (it != t.names.end()) {
      if (std::shared_ptr<Object> found = it->second.lock()) {
        if (found->kind != kind) return nullptr;
        *existed = true;
        return InsertHandle(found);
      }
    }
  }
  std::shared_ptr<Object> object = make();
  object->name = name;
  if (!name.empty()) t.names[name] = object;
  return InsertHandle(object);
}

// Reads an object name from caller memory before any lock is taken.
bool ReadName(LPCWSTR name, std::wstring* out) {
  out->clear();
  if (name == nullptr) return true;
  std::size_t n = WideLength(name, kMaxObjectName + 1);
  if (n > kMaxObjectName) return false;
  out->assign(name, n);
  return true;
}

}  // namespace

void Waitable::GrantWaiters() {
  while (!waiters.empty()) {
    ThreadState* w = waiters.front();
    DWORD result = 0;
    if (!TryAcquire(w, &result)) return;
    waiters.erase(waiters.begin());
    w->waitingOn = nullptr;
    w->result = result;
    Wake(w, kWokeSignal);
  }
}

void Waitable::RemoveWaiter(ThreadState* ts) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (*it == ts) {
      waiters.erase(it);
      return;
    }
  }
}

bool ThreadObject::TryAcquire(ThreadState*, DWORD* result) {
  if (!finished) return false;
  *result = WAIT_OBJECT_0;
  return true;
}

HANDLE InsertHandle(std::shared_ptr<Object> object) {
  Table& t = T();
  std::uintptr_t value = 0;
  do {
    value = t.nextSerial << 2;
    t.nextSerial = t.nextSerial == kMaxSerial ? 1 : t.nextSerial + 1;
  } while (t.live.count(value) != 0);
  ++t.handleCounts[object.get()];
  t.live.emplace(value, Entry{std::move(object)});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupLocked(HANDLE handle) {
  auto it = T().live.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == T().live.end()) return nullptr;
  return it->second.object;
}

std::shared_ptr<Object> Lookup(HANDLE handle) {
  std::lock_guard<std::mutex> lock(Big());
  return LookupLocked(handle);
}

bool CloseLocked(HANDLE handle) {
  Table& t = T();
  auto it = t.live.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.live.end()) return false;
  std::shared_ptr<Object> object = std::move(it->second.object);
  t.live.erase(it);
  auto count = t.handleCounts.find(object.get());
  if (count != t.handleCounts.end() && --count->second == 0) {
    t.handleCounts.erase(count);
    if (!object->name.empty()) {
      auto named = t.names.find(object->name);
      if (named != t.names.end() && named->second.lock() == object) t.names.erase(named);
    }
  }
  return true;
}

void AbandonMutexesOf(ThreadState* ts) {
  std::vector<std::weak_ptr<Object>> owned;
  owned.swap(ts->owned);
  for (auto& weak : owned) {
    std::shared_ptr<Object> object = weak.lock();
    if (!object) continue;
    auto* m = static_cast<Mutex*>(object.get());
    if (m->owner != ts->id) continue;
    for (unsigned i = 0; i < m->count; ++i) tsan::Unlocked(m);
    m->owner = 0;
    m->count = 0;
    m->abandoned = true;
    m->GrantWaiters();
  }
}

void SetEventObject(Object* object) {
  auto* e = static_cast<Event*>(object);
  e->signaled = true;
  e->GrantWaiters();
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Event:
      return "event";
    case Kind::Mutex:
      return "mutex";
    case Kind::Thread:
      return "thread";
    case Kind::File:
      return "file";
    case Kind::Key:
      return "key";
  }
  return "?";
}

void ResetObjects() {
  Table& t = T();
  std::unordered_map<std::uintptr_t, Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(Big());
    dropped.swap(t.live);
    t.names.clear();
    t.handleCounts.clear();
    t.priorities.clear();
  }
  // Objects (open files among them) are released outside the lock.
}

std::size_t WideLength(LPCWSTR text, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

}  // namespace ceos::detail

using namespace ceos::detail;

// ---- last error ---------------------------------------------------------------

extern "C" DWORD WINAPI GetLastError(void) {
  Self();
  return tLastError;
}

namespace {
[[gnu::noinline]] void SetLastErrorFirstCall(DWORD error) {
  Self();
  tLastError = error;
}
}  // namespace

// Without a stack frame: the driver sets the last error on every IOControl.
extern "C" void WINAPI SetLastError(DWORD error) {
  if (tSelf == nullptr) [[unlikely]] {
    SetLastErrorFirstCall(error);
    return;
  }
  tLastError = error;
}

// ---- handles and waits ------------------------------------------------------

extern "C" BOOL WINAPI CloseHandle(HANDLE object) {
  Self();
  if (object == kCurrentThread) return TRUE;
  std::shared_ptr<Object> keep;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(Big());
    keep = LookupLocked(object);
    if (keep && CloseLocked(object)) return TRUE;
  }
  Fail(ERROR_INVALID_HANDLE);
  return FALSE;
}

namespace {
// The mutex behind a handle, or null (for the sanitizer's announcements).
[[maybe_unused]] std::shared_ptr<Mutex> MutexBehind(HANDLE handle) {
  std::lock_guard<std::mutex> lock(Big());
  std::shared_ptr<Object> found = LookupLocked(handle);
  if (!found || found->kind != Kind::Mutex) return nullptr;
  return std::static_pointer_cast<Mutex>(found);
}

DWORD WaitLocked(ThreadState* self, HANDLE object, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(Big());
  std::shared_ptr<Object> found = LookupLocked(object);
  if (!found || !IsWaitable(found->kind)) {
    lock.unlock();
    Fail(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  auto* w = static_cast<Waitable*>(found.get());
  DWORD result = 0;
  if (w->TryAcquire(self, &result)) return result;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  w->waiters.push_back(self);
  self->waitingOn = w;
  std::uint64_t deadline =
      milliseconds == INFINITE ? kNever : NowNsRelaxed() + milliseconds * kNsPerMs;
  int why = Block(lock, self, deadline);
  return why == kWokeSignal ? self->result : WAIT_TIMEOUT;
}
}  // namespace

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  ThreadState* self = Self();
  if (CEOS_SHOULD_FAIL("WaitForSingleObject")) {
    Fail(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
#if defined(CEOS_TSAN_LOCKS)
  if (std::shared_ptr<Mutex> m = MutexBehind(object)) {
    const bool timed = milliseconds != INFINITE;
    tsan::PreLock(m.get(), timed);
    const DWORD result = WaitLocked(self, object, milliseconds);
    tsan::PostLock(m.get(), timed, result == WAIT_OBJECT_0 || result == WAIT_ABANDONED);
    return result;
  }
#endif
  return WaitLocked(self, object, milliseconds);
}

// ---- events ---------------------------------------------------------------------

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                                      LPCWSTR name) {
  Self();
  if (CEOS_SHOULD_FAIL("CreateEventW")) {
    Fail(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  std::wstring n;
  if (!ReadName(name, &n)) {
    Fail(ERROR_INVALID_NAME);
    return nullptr;
  }
  bool existed = false;
  HANDLE h;
  {
    std::lock_guard<std::mutex> lock(Big());
    h = CreateNamedLocked(
        n, Kind::Event,
        [&] { return std::make_shared<Event>(manualReset != FALSE, initialState != FALSE); },
        &existed);
  }
  if (h == nullptr) {
    Fail(ERROR_INVALID_HANDLE);  // the name belongs to an object of another kind
    return nullptr;
  }
  Fail(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

extern "C" HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) {
  Self();
  if (CEOS_SHOULD_FAIL("OpenEventW")) {
    Fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::wstring n;
  if (name == nullptr || !ReadName(name, &n) || n.empty()) {
    Fail(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  {
    std::lock_guard<std::mutex> lock(Big());
    auto it = T().names.find(n);
    if (it != T().names.end()) {
      if (std::shared_ptr<Object> found = it->second.lock()) {
        if (found->kind == Kind::Event) return InsertHandle(found);
        error = ERROR_INVALID_HANDLE;
      }
    }
  }
  Fail(error);
  return nullptr;
}

namespace {
BOOL ChangeEvent(HANDLE event, bool set) {
  {
    std::lock_guard<std::mutex> lock(Big());
    std::shared_ptr<Object> found = LookupLocked(event);
    if (found && found->kind == Kind::Event) {
      if (set) {
        SetEventObject(found.get());
      } else {
        static_cast<Event*>(found.get())->signaled = false;
      }
      return TRUE;
    }
  }
  Fail(ERROR_INVALID_HANDLE);
  return FALSE;
}
}  // namespace

extern "C" BOOL WINAPI SetEvent(HANDLE event) {
  Self();
  if (CEOS_SHOULD_FAIL("SetEvent")) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return ChangeEvent(event, true);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE event) {
  Self();
  if (CEOS_SHOULD_FAIL("ResetEvent")) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return ChangeEvent(event, false);
}

// ---- mutexes -------------------------------------------------------------------

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  ThreadState* self = Self();
  if (CEOS_SHOULD_FAIL("CreateMutexW")) {
    Fail(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  std::wstring n;
  if (!ReadName(name, &n)) {
    Fail(ERROR_INVALID_NAME);
    return nullptr;
  }
  bool existed = false;
  HANDLE h;
  [[maybe_unused]] std::shared_ptr<Object> owned;
  {
    std::lock_guard<std::mutex> lock(Big());
    h = CreateNamedLocked(
        n, Kind::Mutex, [] { return std::make_shared<Mutex>(); }, &existed);
    // An existing mutex is opened as it is: the initial-owner request only
    // applies to a new one.
    if (h != nullptr && !existed && initialOwner) {
      DWORD ignored;
      owned = LookupLocked(h);
      static_cast<Mutex*>(owned.get())->TryAcquire(self, &ignored);
    }
  }
#if defined(CEOS_TSAN_LOCKS)
  if (owned) {
    tsan::PreLock(owned.get(), true);
    tsan::PostLock(owned.get(), true, true);
  }
#endif
  if (h == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Fail(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

namespace {
BOOL ReleaseOwned(ThreadState* self, HANDLE mutex) {
  DWORD error = ERROR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lock(Big());
    std::shared_ptr<Object> found = LookupLocked(mutex);
    if (found && found->kind == Kind::Mutex) {
      auto* m = static_cast<Mutex*>(found.get());
      if (m->owner == self->id && m->count > 0) {
        if (--m->count == 0) {
          m->owner = 0;
          m->Disown(self);
          m->GrantWaiters();
        }
        return TRUE;
      }
      error = ERROR_NOT_OWNER;
    }
  }
  Fail(error);
  return FALSE;
}
}  // namespace

extern "C" BOOL WINAPI ReleaseMutex(HANDLE mutex) {
  ThreadState* self = Self();
  if (CEOS_SHOULD_FAIL("ReleaseMutex")) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
#if defined(CEOS_TSAN_LOCKS)
  // Only the owner can release the mutex, so what this finds holds until
  // the release below; the release is announced before a waiter is granted.
  std::shared_ptr<Mutex> m = MutexBehind(mutex);
  bool mine = false;
  if (m) {
    std::lock_guard<std::mutex> lock(Big());
    mine = m->owner == self->id && m->count > 0;
  }
  if (mine) __tsan_mutex_pre_unlock(m.get(), 0);
  const BOOL released = ReleaseOwned(self, mutex);
  if (mine) __tsan_mutex_post_unlock(m.get(), 0);
  return released;
#else
  return ReleaseOwned(self, mutex);
#endif
}

// ---- threads -----------------------------------------------------------------

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start,
                                      LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  Self();
  if (start == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((creationFlags & CREATE_SUSPENDED) != 0) {
    Fail(ERROR_NOT_SUPPORTED);  // this OS offers no way to resume such a thread
    return nullptr;
  }
  if (CEOS_SHOULD_FAIL("CreateThread")) {
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  ThreadState* ts;
  HANDLE h;
  {
    std::lock_guard<std::mutex> lock(Big());
    ts = PreRegister();
    object->id = ts->id;
    ts->object = object;
    h = InsertHandle(object);
  }
  try {
    std::thread([ts, start, parameter] {
#if defined(CEOS_PE_RUNTIME)
      // The routine may be an image's: its thread needs its own block first.
      ceos::pe::EnsureThreadBlock();
#endif
      Adopt(ts);
      FinishCreated(start(parameter));
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(Big());
      CloseLocked(h);
      AbandonPreRegistered(ts);
    }
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = object->id;
  return h;
}

extern "C" HANDLE WINAPI GetCurrentThread(void) {
  Self();
  return kCurrentThread;
}

extern "C" DWORD WINAPI GetCurrentThreadId(void) { return Self()->id; }

namespace {
// Thread id behind a handle or the pseudo-handle, 0 if it is not a thread.
DWORD ThreadIdLocked(ThreadState* self, HANDLE thread, std::shared_ptr<ThreadObject>* object) {
  if (thread == kCurrentThread) return self->id;
  std::shared_ptr<Object> found = LookupLocked(thread);
  if (!found || found->kind != Kind::Thread) return 0;
  auto t = std::static_pointer_cast<ThreadObject>(found);
  if (object != nullptr) *object = t;
  return t->id;
}
}  // namespace

extern "C" BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  ThreadState* self = Self();
  if (exitCode == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD code = STILL_ACTIVE;
  {
    std::lock_guard<std::mutex> lock(Big());
    std::shared_ptr<ThreadObject> object;
    if (ThreadIdLocked(self, thread, &object) == 0) {
      Fail(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (object && object->finished) code = object->exitCode;
  }
  *exitCode = code;
  return TRUE;
}

extern "C" BOOL WINAPI CeSetThreadPriority(HANDLE thread, int priority) {
  ThreadState* self = Self();
  if (CEOS_SHOULD_FAIL("CeSetThreadPriority")) {
    Fail(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Big());
  DWORD id = ThreadIdLocked(self, thread, nullptr);
  if (id == 0) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (priority < 0 || priority > 255) {
    Fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  T().priorities[id] = priority;
  return TRUE;
}

extern "C" int WINAPI CeGetThreadPriority(HANDLE thread) {
  constexpr int kDefaultPriority = 251;  // normal priority on the 0-255 scale
  constexpr int kErrorReturn = 0x7FFFFFFF;
  ThreadState* self = Self();
  std::lock_guard<std::mutex> lock(Big());
  DWORD id = ThreadIdLocked(self, thread, nullptr);
  if (id == 0) {
    Fail(ERROR_INVALID_HANDLE);
    return kErrorReturn;
  }
  auto it = T().priorities.find(id);
  return it == T().priorities.end() ? kDefaultPriority : it->second;
}

// ---- backend ------------------------------------------------------------------

namespace ceos {

std::size_t OpenHandleCount() {
  std::lock_guard<std::mutex> lock(Big());
  return T().live.size();
}

std::vector<HandleInfo> OpenHandles() {
  std::vector<HandleInfo> out;
  std::lock_guard<std::mutex> lock(Big());
  out.reserve(T().live.size());
  for (const auto& [value, entry] : T().live) {
    out.push_back(HandleInfo{reinterpret_cast<HANDLE>(value),
                             std::string(KindName(entry.object->kind)), entry.object->name});
  }
  return out;
}

int RecordedPriority(HANDLE thread) {
  ThreadState* self = tSelf;
  std::lock_guard<std::mutex> lock(Big());
  DWORD id = 0;
  if (thread == kCurrentThread) {
    id = self != nullptr ? self->id : 0;
  } else {
    std::shared_ptr<Object> found = LookupLocked(thread);
    if (found && found->kind == Kind::Thread) id = static_cast<ThreadObject*>(found.get())->id;
  }
  auto it = T().priorities.find(id);
  return it == T().priorities.end() ? -1 : it->second;
}

int RecordedPriorityById(DWORD threadId) {
  std::lock_guard<std::mutex> lock(Big());
  auto it = T().priorities.find(threadId);
  return it == T().priorities.end() ? -1 : it->second;
}

}  // namespace ceos
