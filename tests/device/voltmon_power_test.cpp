// Suspend and resume with the real driver: the suspend line asks for a
// forced suspend from inside a status refresh, the power manager carries it
// out once the call has returned, and the driver's resume thread then runs.
#include "voltmon_fixture.h"

namespace device_test {
namespace {

using device::EventKind;

class PowerTest : public VoltmonDevice {
 protected:
  std::vector<EventKind> PowerEvents(const device::Device& dev) {
    std::vector<EventKind> kinds;
    for (const auto& e : dev.events())
      if (e.kind == EventKind::SuspendRequested || e.kind == EventKind::Suspend ||
          e.kind == EventKind::Resume)
        kinds.push_back(e.kind);
    return kinds;
  }
};

TEST_F(PowerTest, SuspendLineSuspendsAndTheResumeThreadRestartsTheUsageTimer) {
  device::Options options;
  options.suspendMs = 5000;
  device::Device& dev = OpenDevice(options);
  // On external power the usage timer stands still after the warm-up.
  dev.SetExternalPower(true);
  dev.Boot();
  WarmUp(dev);
  dev.Wait(2000);
  const Lifetime before = LifetimeOf(dev);
  dev.Wait(2000);
  EXPECT_EQ(LifetimeOf(dev).usage, before.usage);

  ceos::ClearPowerRequests();
  dev.SetSuspendButton(true);
  const std::uint64_t asked = ceos::NowNs();
  SYSTEM_POWER_STATUS_EX2 status{};
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  EXPECT_EQ(GetLastError(), 0u);  // the suspend's work leaves the caller's result alone
  EXPECT_EQ(status.ACLineStatus, AC_LINE_ONLINE);  // the record was still completed
  dev.SetSuspendButton(false);

  const auto requests = ceos::PowerRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].state.empty());
  EXPECT_EQ(requests[0].flags, POWER_STATE_SUSPEND);
  EXPECT_EQ(requests[0].options, POWER_FORCE);
  EXPECT_EQ(PowerEvents(dev), (std::vector<EventKind>{EventKind::SuspendRequested,
                                                      EventKind::Suspend, EventKind::Resume}));
  EXPECT_FALSE(dev.suspended());
  EXPECT_GE(ceos::NowNs() - asked, 5000ull * 1000000);

  // The resume thread stopped and restarted the timer: it now runs on
  // external power until a refresh stops it.
  const Lifetime resumed = LifetimeOf(dev);
  dev.Wait(3000);
  const Lifetime later = LifetimeOf(dev);
  EXPECT_EQ(later.usage - resumed.usage, 3000u);
  EXPECT_GE(resumed.usage, before.usage);
}

TEST_F(PowerTest, ALineThatStaysLowSuspendsAgainAtEveryRefresh) {
  device::Device& dev = BootDevice();
  WarmUp(dev);
  dev.SetSuspendButton(true);
  SYSTEM_POWER_STATUS_EX2 status{};
  for (int i = 0; i < 3; ++i) dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE);
  EXPECT_EQ(dev.Count(EventKind::Suspend), 3u);
  EXPECT_EQ(dev.Count(EventKind::Resume), 3u);
  // Calls that do not refresh do not read the line.
  dev.GetSystemPowerStatusEx2(&status, sizeof status, FALSE);
  EXPECT_EQ(dev.Count(EventKind::Suspend), 3u);
}

TEST_F(PowerTest, ASuspendWithoutTimeLastsUntilResume) {
  device::Options options;
  options.suspendMs = 0;
  device::Device& dev = BootDevice(options);
  WarmUp(dev);
  dev.SetSuspendButton(true);
  SYSTEM_POWER_STATUS_EX2 status{};
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  dev.SetSuspendButton(false);
  EXPECT_TRUE(dev.suspended());
  // Asleep, nothing answers.
  EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  dev.Wait(60000);
  EXPECT_TRUE(dev.suspended());
  dev.Resume();
  EXPECT_FALSE(dev.suspended());
  EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  EXPECT_EQ(dev.Count(EventKind::Resume), 1u);
}

TEST_F(PowerTest, AnExplicitSuspendPowersTheDriverDownAndUp) {
  device::Device& dev = BootDevice();
  WarmUp(dev);
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 0u);
  dev.Suspend(1000);
  // PowerUp handed the resume event over, and the resume set it again.
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 0u);
  EXPECT_EQ(dev.Count(EventKind::Suspend), 1u);
  EXPECT_EQ(dev.Count(EventKind::Resume), 1u);
  // Shutdown after a resume ends the resume thread cleanly.
  dev.Shutdown();
  EXPECT_NE(FindEvent(dev, EventKind::DriverDeinit, "Battery"), nullptr);
}

// A clock change told to the driver moves its last-change time with it.
struct ClockCase {
  const char* name;
  BOOL forward;
  std::int64_t minutes;
};

class ClockChangeTest : public VoltmonDevice, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockChangeTest, ShiftsTheLastChange) {
  device::Device& dev = BootDevice();
  WarmUp(dev);
  const std::uint64_t before = FileTimeOf(LifetimeOf(dev).lastChange);
  const std::uint64_t amount = static_cast<std::uint64_t>(GetParam().minutes) * 60 * 10000000;
  ceos::ShiftLocalTime(GetParam().forward ? static_cast<std::int64_t>(amount)
                                          : -static_cast<std::int64_t>(amount));
  FILETIME delta{static_cast<DWORD>(amount & 0xFFFFFFFF), static_cast<DWORD>(amount >> 32)};
  ASSERT_TRUE(dev.BatteryNotifyOfTimeChange(GetParam().forward, &delta)) << GetLastError();
  const std::uint64_t after = FileTimeOf(LifetimeOf(dev).lastChange);
  const std::int64_t moved = static_cast<std::int64_t>(after - before);
  EXPECT_EQ(moved, GetParam().forward ? static_cast<std::int64_t>(amount)
                                      : -static_cast<std::int64_t>(amount));
}

const ClockCase kClockCases[] = {
    {"ForwardOneHour", TRUE, 60},
    {"BackHalfAnHour", FALSE, 30},
    {"ForwardTwoDays", TRUE, 2 * 24 * 60},
    {"NoChange", TRUE, 0},
};

INSTANTIATE_TEST_SUITE_P(Device, ClockChangeTest, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace device_test
