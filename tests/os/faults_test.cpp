// Fault injection: each service fails on demand with its platform failure,
// and only when told.
#include "os_test.h"

#include <functional>
#include <vector>

namespace {

// Makes OS services fail on purpose and checks both the failure and the call counts. Faults and
// counts are keyed by the service's name as a string. Services() supplies one callable for each
// service and kExpected the error it should give; the table test walks the two by index, so they
// must keep the same order. The remaining tests cover a fault on the nth call, clearing and
// resetting, and asking ShouldFail directly.
class Faults : public OsTest {};

// The name doubles as the key for FailAlways, CallCount and FailNever, so it must be spelled as
// the service itself reports it.
struct Service {
  const char* name;
  // Calls the service once; true when the call reported failure with `error`.
  std::function<bool(DWORD error)> failsWith;
};

// Reads the thread's last error, so it has to run straight after the call under test. The && in
// the lambdas gives that order and skips the check when the call succeeded.
bool Error(DWORD want) { return GetLastError() == want; }

std::vector<Service> Services() {
  // Static storage lets the lambdas use these handles without capturing them, and keeps them alive
  // after the function returns.
  static HANDLE event = nullptr;
  static HANDLE mutex = nullptr;
  return {
      {"CreateEventW",
       [](DWORD e) { return CreateEventW(nullptr, 0, 0, nullptr) == nullptr && Error(e); }},
      {"OpenEventW", [](DWORD e) { return OpenEventW(0, 0, L"Ready") == nullptr && Error(e); }},
      {"SetEvent", [](DWORD e) { return !SetEvent(event) && Error(e); }},
      {"CreateMutexW",
       [](DWORD e) { return CreateMutexW(nullptr, 0, L"M") == nullptr && Error(e); }},
      {"ReleaseMutex", [](DWORD e) { return !ReleaseMutex(mutex) && Error(e); }},
      {"WaitForSingleObject",
       [](DWORD e) { return WaitForSingleObject(event, 0) == WAIT_FAILED && Error(e); }},
      {"CreateThread",
       [](DWORD e) {
         return CreateThread(
                    nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr) ==
                    nullptr &&
                Error(e);
       }},
      {"CeSetThreadPriority",
       [](DWORD e) { return !CeSetThreadPriority(GetCurrentThread(), 5) && Error(e); }},
      {"RegOpenKeyExW",
       [](DWORD e) {
         HKEY k;
         // Registry functions return their error code instead of leaving it in the last error, so
         // the result is compared directly, cast to the signed type they return.
         return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"K", 0, 0, &k) == static_cast<LONG>(e);
       }},
      {"RegCreateKeyExW",
       [](DWORD e) {
         HKEY k;
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"New", 0, nullptr, 0, 0, nullptr, &k,
                                nullptr) == static_cast<LONG>(e);
       }},
      {"RegQueryValueExW",
       [](DWORD e) {
         DWORD size = 0;
         return RegQueryValueExW(HKEY_LOCAL_MACHINE, L"V", nullptr, nullptr, nullptr, &size) ==
                static_cast<LONG>(e);
       }},
      {"RegSetValueExW",
       [](DWORD e) {
         return RegSetValueExW(HKEY_LOCAL_MACHINE, L"V", 0, REG_BINARY, nullptr, 0) ==
                static_cast<LONG>(e);
       }},
      {"OpenDeviceKey", [](DWORD e) { return OpenDeviceKey(L"Active") == nullptr && Error(e); }},
      {"SystemTimeToFileTime",
       [](DWORD e) {
         // The third field is the day of the week and the fourth the day, so this is 1 January
         // 2026, a valid date that would convert if no fault were set.
         SYSTEMTIME st{2026, 1, 0, 1, 0, 0, 0, 0};
         FILETIME ft;
         return !SystemTimeToFileTime(&st, &ft) && Error(e);
       }},
      {"FileTimeToSystemTime",
       [](DWORD e) {
         // Zero is the start of 1601, the beginning of the FILETIME range and a valid input.
         FILETIME ft{0, 0};
         SYSTEMTIME st;
         return !FileTimeToSystemTime(&ft, &st) && Error(e);
       }},
      {"SetSystemPowerState",
       [](DWORD e) { return SetSystemPowerState(nullptr, POWER_STATE_SUSPEND, POWER_FORCE) == e; }},
      {"CeSetPowerOnEvent", [](DWORD e) { return !CeSetPowerOnEvent(event) && Error(e); }},
      {"KernelIoControl",
       [](DWORD e) {
         return !KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr) && Error(e);
       }},
      {"CopyFileW", [](DWORD e) { return !CopyFileW(L"\\a", L"\\b", FALSE) && Error(e); }},
      {"CreateFileW",
       [](DWORD e) {
         return CreateFileW(L"\\a", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                    INVALID_HANDLE_VALUE &&
                Error(e);
       }},
  };
}

// The name is not used for lookup; it is compared with the service at the same index to catch
// tables that have drifted apart.
struct Expected {
  const char* name;
  DWORD error;
};

// The failure each service reports when it is made to fail.
const Expected kExpected[] = {
    {"CreateEventW", ERROR_OUTOFMEMORY},
    {"OpenEventW", ERROR_FILE_NOT_FOUND},
    {"SetEvent", ERROR_INVALID_HANDLE},
    {"CreateMutexW", ERROR_OUTOFMEMORY},
    {"ReleaseMutex", ERROR_INVALID_HANDLE},
    {"WaitForSingleObject", ERROR_INVALID_HANDLE},
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
    {"CeSetThreadPriority", ERROR_ACCESS_DENIED},
    {"RegOpenKeyExW", ERROR_ACCESS_DENIED},
    {"RegCreateKeyExW", ERROR_ACCESS_DENIED},
    {"RegQueryValueExW", ERROR_ACCESS_DENIED},
    {"RegSetValueExW", ERROR_ACCESS_DENIED},
    {"OpenDeviceKey", ERROR_ACCESS_DENIED},
    {"SystemTimeToFileTime", ERROR_INVALID_PARAMETER},
    {"FileTimeToSystemTime", ERROR_INVALID_PARAMETER},
    {"SetSystemPowerState", ERROR_GEN_FAILURE},
    {"CeSetPowerOnEvent", ERROR_NOT_SUPPORTED},
    {"KernelIoControl", ERROR_GEN_FAILURE},
    {"CopyFileW", ERROR_ACCESS_DENIED},
    {"CreateFileW", ERROR_ACCESS_DENIED},
};

TEST_F(Faults, EveryServiceFailsWhenToldAndCountsItsCalls) {
  std::vector<Service> services = Services();
  ASSERT_EQ(services.size(), std::size(kExpected));
  for (std::size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(services[i].name);
    // Fatal on purpose: once the tables are out of step, later rows would be checked against
    // another service's error.
    ASSERT_STREQ(services[i].name, kExpected[i].name);
    ceos::FailAlways(services[i].name);
    EXPECT_TRUE(services[i].failsWith(kExpected[i].error));
    // The second call shows that the fault persists, and the count of 2 shows that failed calls
    // are counted too.
    EXPECT_TRUE(services[i].failsWith(kExpected[i].error));
    EXPECT_EQ(ceos::CallCount(services[i].name), 2u);
    // Lifted before the next row, so that each service is tested with no fault left over from an
    // earlier one.
    ceos::FailNever(services[i].name);
  }
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);  // no failed call left anything open
}

TEST_F(Faults, FailNthFailsExactlyThatCallOnce) {
  ceos::FailNth("CreateEventW", 3);
  std::vector<bool> created;
  for (int i = 0; i < 5; ++i) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    created.push_back(h != nullptr);
    if (h != nullptr) CloseHandle(h);
  }
  // Only the third call fails; the fault is used up there, so calls four and five succeed again.
  EXPECT_EQ(created, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(ceos::CallCount("CreateEventW"), 5u);
  // Five calls have already been made, so this hits the sixth overall. Counted from the start of
  // the test, call 1 would be long past and the creation below would succeed.
  ceos::FailNth("CreateEventW", 1);  // counted from now on
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
}

TEST_F(Faults, ClearAndResetStopTheFaults) {
  ceos::FailAlways("CreateMutexW");
  ceos::FailNth("OpenEventW", 1);
  ceos::ClearFaults();
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_NE(m, nullptr);
  CloseHandle(m);
  // Setting and clearing a fault is not a call, so the one real creation is all that is counted.
  EXPECT_EQ(ceos::CallCount("CreateMutexW"), 1u);
  ceos::FailAlways("CreateMutexW");
  // The reset drops the fault and also sets the call counts back to zero. The mutex was closed
  // beforehand, so no handle is carried across it.
  ceos::ResetForTest();
  EXPECT_EQ(ceos::CallCount("CreateMutexW"), 0u);
  m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_NE(m, nullptr);
  CloseHandle(m);
}

TEST_F(Faults, ServicesOutsideTheOsUseShouldFail) {
  EXPECT_FALSE(ceos::ShouldFail("VirtualCopy"));
  // Each question to ShouldFail counts as a call, with or without a fault set. One was asked
  // before this line, so the 2 counts from here: the third question overall gets true, and the
  // total reaches 4.
  ceos::FailNth("VirtualCopy", 2);
  EXPECT_FALSE(ceos::ShouldFail("VirtualCopy"));
  EXPECT_TRUE(ceos::ShouldFail("VirtualCopy"));
  EXPECT_FALSE(ceos::ShouldFail("VirtualCopy"));
  EXPECT_EQ(ceos::CallCount("VirtualCopy"), 4u);
  EXPECT_EQ(ceos::CallCount("NeverCalled"), 0u);
}

}  // namespace
