// Power requests, power-on events, the HAL's restart, and a fresh boot.
#include "os_test.h"

namespace {

// Checks the backend's power side: events to be set at resume, system power requests, the HAL
// reboot code and the reset that stands for a fresh boot. Resume is simulated by a call to
// SignalResume, and requests are recorded for later inspection as well as passed to a handler if
// one is installed. The last test fills many kinds of state at once and expects one reset to clear
// it.
class Power : public OsTest {};

TEST_F(Power, PowerOnEventIsSetAtTheNextResumeOnly) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(CeSetPowerOnEvent(e));
  // Registering the same event again succeeds but is not counted twice, so one registration is
  // pending.
  EXPECT_TRUE(CeSetPowerOnEvent(e));
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 1u);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ceos::SignalResume();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ceos::SignalResume();  // forgotten after one resume
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(CeSetPowerOnEvent(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A mutex is a valid handle of the wrong kind. It is refused like null and adds nothing to the
  // pending count.
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(CeSetPowerOnEvent(m));
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 0u);
  CloseHandle(m);
  CloseHandle(e);
}

TEST_F(Power, ResumeWakesAThreadWaitingOnThePowerOnEvent) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CeSetPowerOnEvent(e);
  auto body = [&]() -> DWORD { return WaitForSingleObject(e, INFINITE); };
  HANDLE t = StartThread(&body);
  // Gives the thread time to block on the event, so that the resume wakes a real waiter.
  Sleep(10);
  ceos::SignalResume();
  WaitForSingleObject(t, INFINITE);
  // Starts at 1 because WAIT_OBJECT_0 is 0: a failed read of the exit code would otherwise look
  // like success.
  DWORD code = 1;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(e);
}

TEST_F(Power, PowerStateRequestsAreRecordedAndHandedToTheHandler) {
  Sleep(5);
  // No handler is installed yet, and the request still succeeds and is recorded.
  EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_SUSPEND, POWER_FORCE), ERROR_SUCCESS);
  std::vector<ceos::PowerRequest> seen;
  ceos::SetPowerStateHandler([&](const ceos::PowerRequest& r) -> DWORD {
    seen.push_back(r);
    return ERROR_NOT_SUPPORTED;
  });
  // The handler's return value becomes the caller's result, yet the refused request is recorded
  // all the same.
  EXPECT_EQ(SetSystemPowerState(L"boot", POWER_STATE_RESET, 0),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  const auto requests = ceos::PowerRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].state, L"");
  EXPECT_EQ(requests[0].flags, POWER_STATE_SUSPEND);
  EXPECT_EQ(requests[0].options, POWER_FORCE);
  // The virtual clock stood at 5 ms after the Sleep, which is 5,000,000 ns.
  EXPECT_EQ(requests[0].atNs, Ms(5));
  EXPECT_EQ(requests[1].state, L"boot");
  // Two requests were recorded, but the handler saw just the one made after it was installed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].flags, POWER_STATE_RESET);
  ceos::ClearPowerRequests();
  EXPECT_TRUE(ceos::PowerRequests().empty());
}

TEST_F(Power, RebootIsTheOnlyHalCode) {
  int handled = 0;
  ceos::SetRebootHandler([&] { ++handled; });
  // A non-zero start shows that the call writes 0 as the count of bytes returned.
  DWORD returned = 77;
  EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(ceos::RebootRequests(), 1u);
  EXPECT_EQ(handled, 1);
  // Adding 4 gives a neighbouring control code. It is refused and does not raise the reboot count.
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REBOOT + 4, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ceos::RebootRequests(), 1u);
  ceos::ClearRebootRequests();
  EXPECT_EQ(ceos::RebootRequests(), 0u);
}

TEST_F(Power, ResetForTestIsAFreshBoot) {
  // The event and the key below stay open on purpose, since dropping open handles is part of what
  // the reset has to do.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
  CeSetPowerOnEvent(e);
  HKEY k;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Drivers", 0, nullptr, 0, 0, nullptr, &k, nullptr);
  SetSystemPowerState(nullptr, POWER_STATE_SUSPEND, 0);
  KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
  // Set after the event above exists, because from here on CreateEventW fails. The create at the
  // end shows that the reset removed the rule.
  ceos::FailAlways("CreateEventW");
  // Moves the tick count away from 0, so that the zero expected after the reset is a real change.
  ceos::SetTickCount(1000);
  Sleep(100);
  ceos::ResetForTest();
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
  EXPECT_EQ(OpenEventW(0, FALSE, L"SYSTEM/BatteryAPIsReady"), nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers", 0, 0, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 0u);
  EXPECT_TRUE(ceos::PowerRequests().empty());
  EXPECT_EQ(ceos::RebootRequests(), 0u);
  EXPECT_EQ(ceos::NowNs(), 0u);
  EXPECT_EQ(GetTickCount(), 0u);
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
}

}  // namespace
