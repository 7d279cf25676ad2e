// Kernel objects: events, mutexes, threads, handles and their census.
#include "os_test.h"

#include <algorithm>
#include <array>
#include <set>

namespace {

// Exercises events, mutexes, threads and handles through the Win32 calls and checks return values,
// last errors and the backend's count of open handles. The fixture resets the backend around each
// test, so names, handles and counts start empty. A wait with a zero timeout serves as a probe of
// an object's state, but a successful probe also consumes an auto-reset event or takes a mutex, so
// the order of the probes matters. Work on a second thread runs from a local callable passed by
// address, which is why the tests wait for the thread before that local goes out of scope. What
// the thread saw comes back through captured variables or its exit code.
class Objects : public OsTest {};

TEST_F(Objects, AutoResetEventReleasesOneWaitThenResets) {
  // FALSE, TRUE means auto-reset and initially signalled, so the first wait succeeds with no
  // SetEvent and uses the signal up.
  HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  // Resetting before a wait has consumed the signal cancels it, so the next probe times out
  // although SetEvent succeeded.
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(Objects, ManualResetEventStaysSignalledUntilReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // The repeated wait is the point: a manual-reset event is not consumed by the wait before it.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(Objects, NamedEventIsSharedAndReportsThatItExisted) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
  ASSERT_NE(a, nullptr);
  // The last error is the only sign that tells creating from opening, since both return a valid
  // handle. It has to be read before another call can replace it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asks for the opposite of the first call, auto-reset and signalled, so the probe below can tell
  // whose arguments took effect.
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, L"SYSTEM/BatteryAPIsReady");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(a, b);
  // The second call opened the first event: its own arguments do not apply.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"SYSTEM/BatteryAPIsReady");
  ASSERT_NE(c, nullptr);
  // Setting through the third handle and waiting through the first shows that the handles share
  // one object, though their values differ.
  SetEvent(c);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  for (HANDLE h : {a, b, c}) CloseHandle(h);
}

TEST_F(Objects, OpenEventFindsOnlyAnExistingEvent) {
  struct Case {
    const char* name;
    LPCWSTR eventName;
    DWORD error;
  };
  // The mutex is the one named object here. Its name serves both the case-sensitivity row and the
  // wrong-kind row.
  HANDLE m = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
  const std::array<Case, 4> cases = {{
      {"absent name", L"SYSTEM/BatteryAPIsReady", ERROR_FILE_NOT_FOUND},
      {"names differ in case", L"aclink_control", ERROR_FILE_NOT_FOUND},
      {"name of a mutex", L"ACLINK_CONTROL", ERROR_INVALID_HANDLE},
      {"null name", nullptr, ERROR_INVALID_PARAMETER},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error left by the previous row, so a call that forgot to set one could not pass
    // on a stale code.
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, c.eventName), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The one remaining handle is the mutex, so the four failed opens left nothing behind.
  EXPECT_EQ(ceos::OpenHandleCount(), 1u);
  CloseHandle(m);
}

TEST_F(Objects, NamedObjectLivesWhileAnyHandleIsOpen) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"Ready");
  HANDLE b = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Ready");
  CloseHandle(a);
  // The creating handle is closed, but b still holds the object, so the name is found and the
  // signalled state is intact.
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Ready");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  CloseHandle(b);
  CloseHandle(c);
  // With b and c closed the last reference is gone, and the name goes with it.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Ready"), nullptr);
  // A new event of that name starts afresh.
  HANDLE d = CreateEventW(nullptr, TRUE, FALSE, L"Ready");
  // Success rather than ERROR_ALREADY_EXISTS shows a new object. It starts unsignalled as asked,
  // where the old one was signalled.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);
  CloseHandle(d);
}

TEST_F(Objects, CreatingAnObjectUnderTheNameOfAnotherKindFails) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"MODEMFIFO_CONTROL");
  // Events and mutexes share one set of names, so a name held by an event cannot be given to a
  // mutex. The refused call adds no handle to the count.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"MODEMFIFO_CONTROL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ceos::OpenHandleCount(), 1u);
  CloseHandle(e);
}

TEST_F(Objects, NamedMutexOpensTheExistingOneWithoutTakingIt) {
  HANDLE a = CreateMutexW(nullptr, TRUE, L"MODEMFIFO_CONTROL");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD result = 0;
  // Has to run on another thread: the creator already owns the mutex, and its own wait would
  // succeed by recursion instead of timing out.
  auto other = [&]() -> DWORD {
    HANDLE b = CreateMutexW(nullptr, TRUE, L"MODEMFIFO_CONTROL");
    // Saved before the wait and the close, which could replace it, and returned as the exit code
    // because the last error belongs to the thread that made the call.
    DWORD error = GetLastError();
    result = WaitForSingleObject(b, 0);  // still owned by the creator
    CloseHandle(b);
    return error;
  };
  HANDLE t = StartThread(&other);
  WaitForSingleObject(t, INFINITE);
  DWORD error = 0;
  GetExitCodeThread(t, &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(result, WAIT_TIMEOUT);
  // Succeeds only for the owner, so the second create, which also asked for ownership, did not
  // take the mutex over.
  EXPECT_TRUE(ReleaseMutex(a));
  CloseHandle(t);
  CloseHandle(a);
}

// Traces the recursion count: two waits bring it to 2, one release to 1, and the probe from
// another thread still times out. The second release brings it to 0, so a third fails with
// ERROR_NOT_OWNER.
TEST_F(Objects, MutexOwnerRecursesAndMustReleaseAsOftenAsItTook) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  DWORD whileHeld = 0;
  auto probe = [&]() -> DWORD {
    whileHeld = WaitForSingleObject(m, 0);
    return 0;
  };
  HANDLE t = StartThread(&probe);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(whileHeld, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  CloseHandle(m);
}

TEST_F(Objects, ReleaseByAThreadThatDoesNotOwnTheMutexFails) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  auto intruder = [&]() -> DWORD {
    BOOL ok = ReleaseMutex(m);
    // An exit code of 0 would mean that the release went through. Otherwise the code carries the
    // thread's own last error back to the test.
    return ok ? 0 : GetLastError();
  };
  HANDLE t = StartThread(&intruder);
  WaitForSingleObject(t, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m));  // still the creator's
  CloseHandle(t);
  CloseHandle(m);
}

TEST_F(Objects, MutexLeftByAnEndedThreadIsAbandoned) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // Takes the free mutex and returns without releasing it, so the thread ends as its owner.
  auto taker = [&]() -> DWORD { return WaitForSingleObject(m, 0); };
  HANDLE t = StartThread(&taker);
  WaitForSingleObject(t, INFINITE);
  // WAIT_ABANDONED still grants ownership, which is why the release below succeeds. It also clears
  // the mark, so the next wait reports a plain WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandoned once only
  ReleaseMutex(m);
  CloseHandle(t);
  CloseHandle(m);
}

TEST_F(Objects, WaitOnABadHandleFails) {
  // Created signalled, so a wait that still reached the closed event would return WAIT_OBJECT_0
  // and not pass for a failure.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Drivers", 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  struct Case {
    const char* name;
    HANDLE handle;
  };
  // Besides null, stale and never issued values, the rows include registry handles: one is open
  // and one is a predefined root, but neither is something a thread can wait on.
  const std::array<Case, 6> cases = {{
      {"null", nullptr},
      {"invalid handle value", INVALID_HANDLE_VALUE},
      {"closed event", closed},
      {"never issued", reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFFFFF0))},
      {"registry key", reinterpret_cast<HANDLE>(key)},
      {"root key", reinterpret_cast<HANDLE>(HKEY_LOCAL_MACHINE)},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // The infinite timeout makes the check stricter: a bad handle has to be refused at once, since
    // treating it as an unsignalled object would block forever.
    EXPECT_EQ(WaitForSingleObject(c.handle, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // Closing a second time is refused in the same way as waiting on the closed handle.
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  RegCloseKey(key);
}

TEST_F(Objects, ClosedHandleValuesAreNotReissued) {
  std::set<HANDLE> seen;
  HANDLE first = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(first);
  for (int i = 0; i < 5000; ++i) {
    HANDLE h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Each handle is closed before the next is created, so a table that reused free slots would
    // repeat a value and make insert report false.
    EXPECT_TRUE(seen.insert(h).second);
    CloseHandle(h);
  }
  // The first handle was never put into the set, so it is looked up separately to show that the
  // loop did not hand it out again.
  EXPECT_EQ(seen.count(first), 0u);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
}

TEST_F(Objects, ResetDoesNotReviveHandlesOfTheLastBoot) {
  // Left open on purpose: the reset has to invalidate it. The values must also differ afterwards,
  // or the old handle would silently refer to the new event.
  HANDLE before = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ceos::ResetForTest();
  HANDLE after = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_NE(before, after);
  EXPECT_EQ(WaitForSingleObject(before, 0), WAIT_FAILED);
  CloseHandle(after);
}

TEST_F(Objects, CensusListsEveryOpenHandleByKindAndName) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Ready");
  HANDLE m = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
  HANDLE u = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Drivers\\Active", 0, nullptr, 0, 0, nullptr, &k, nullptr);
  EXPECT_EQ(ceos::OpenHandleCount(), 4u);
  // A multiset ignores the order of the census yet keeps duplicates, so a handle listed twice
  // would show up as a difference.
  std::multiset<std::pair<std::string, std::wstring>> got;
  for (const auto& info : ceos::OpenHandles()) got.emplace(info.kind, info.name);
  const std::multiset<std::pair<std::string, std::wstring>> want = {
      {"event", L"Ready"},
      {"mutex", L"ACLINK_CONTROL"},
      {"event", L""},
      {"key", L"HKEY_LOCAL_MACHINE\\Drivers\\Active"}};
  EXPECT_EQ(got, want);
  CloseHandle(e);
  CloseHandle(m);
  CloseHandle(u);
  RegCloseKey(k);
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
  EXPECT_TRUE(ceos::OpenHandles().empty());
}

TEST_F(Objects, ThreadHandleSignalsAtExitWithItsExitCode) {
  // Holds the thread inside its body until the test sets it, so the still-running state can be
  // observed without a race.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    WaitForSingleObject(go, INFINITE);
    return 42;
  };
  DWORD id = 0;
  // Calls CreateThread directly because StartThread passes null for the thread id. The captureless
  // lambda converts to a plain function pointer and gets the body through the parameter.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(body)*>(p))(); }, &body, 0,
      &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // While the thread runs, the call itself succeeds and yields STILL_ACTIVE in place of an exit
  // code.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(t);
  CloseHandle(go);
}

TEST_F(Objects, CreateThreadRefusesWhatItCannotDo) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The start routine is valid here, so the refusal can only come from the CREATE_SUSPENDED flag.
  EXPECT_EQ(CreateThread(
                nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

// Keeps apart the priority a thread has and the one recorded for it: a thread that never set one
// reads as 251 but is recorded as -1. The record outlives the thread, being read by handle and by
// id after it has ended.
TEST_F(Objects, ThreadPriorityIsRecordedPerThread) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int seenInside = 0;
  DWORD id = 0;
  auto body = [&]() -> DWORD {
    id = GetCurrentThreadId();
    CeSetThreadPriority(GetCurrentThread(), 100);
    seenInside = CeGetThreadPriority(GetCurrentThread());
    WaitForSingleObject(go, INFINITE);
    return 0;
  };
  HANDLE t = StartThread(&body);
  // Order does not matter here: the event is manual-reset, so it stays signalled even if the
  // thread reaches its wait later.
  SetEvent(go);
  WaitForSingleObject(t, INFINITE);
  EXPECT_EQ(seenInside, 100);
  EXPECT_EQ(ceos::RecordedPriority(t), 100);
  EXPECT_EQ(ceos::RecordedPriorityById(id), 100);
  EXPECT_EQ(ceos::RecordedPriority(GetCurrentThread()), -1);  // this thread set none
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 251);
  // 256 and -1 lie just outside the range 0 to 255. The refused calls must leave the recorded 100
  // unchanged, as checked below.
  EXPECT_FALSE(CeSetThreadPriority(t, 256));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CeSetThreadPriority(t, -1));
  EXPECT_FALSE(CeSetThreadPriority(go, 5));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ceos::RecordedPriority(t), 100);
  CloseHandle(t);
  CloseHandle(go);
}

TEST_F(Objects, LastErrorIsPerThread) {
  SetLastError(1234);
  // Starts at 1 so that the expected 0 has to come from the new thread, whose last error begins
  // clear.
  DWORD seen = 1;
  auto body = [&]() -> DWORD {
    seen = GetLastError();
    SetLastError(99);
    return 0;
  };
  HANDLE t = StartThread(&body);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(seen, 0u);
  // Neither the thread's 99 nor the successful start, wait and close in between disturbed this
  // thread's value.
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(Objects, ManualEventReleasesEveryWaiterAutoEventOne) {
  for (BOOL manual : {TRUE, FALSE}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
    std::array<DWORD, 3> results{};
    std::array<HANDLE, 3> threads{};
    std::array<std::function<DWORD()>, 3> bodies;
    for (int i = 0; i < 3; ++i) {
      // The index is captured by value because the loop variable moves on while the thread still
      // needs its own slot in results.
      bodies[i] = [&, i]() -> DWORD {
        results[i] = WaitForSingleObject(e, 1000);
        return 0;
      };
      threads[i] = StartThread(&bodies[i]);
    }
    Sleep(10);  // every waiter is blocked by now: the clock only moved when they were
    SetEvent(e);
    for (HANDLE t : threads) {
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
    int signalled = static_cast<int>(std::count(results.begin(), results.end(), WAIT_OBJECT_0));
    EXPECT_EQ(signalled, manual ? 3 : 1);
    // With manual reset this is 3 - 3 = 0 timeouts. With auto reset one waiter takes the signal
    // and 3 - 1 = 2 run into their 1000 ms limit.
    EXPECT_EQ(std::count(results.begin(), results.end(), WAIT_TIMEOUT), 3 - signalled);
    CloseHandle(e);
  }
}

}  // namespace
