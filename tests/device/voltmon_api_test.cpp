// The battery API over the real driver: the warm-up, the status the board's
// lines give, each call's results for callers, and the platform's failure
// when the driver cannot load or start.
#include <functional>

#include "voltmon_fixture.h"

namespace device_test {
namespace {

using device::EventKind;

// Runs the real battery driver on a device, sets the board's power lines and checks what each
// battery call hands back, with the last error as part of the answer. Calls are answered only
// between Boot and Shutdown, and the first kWarmUpCalls status reads give zeros, so tests that
// need real readings get past those first. The closing suite spoils the driver's file or makes a
// system call fail before Boot, then expects the other drivers to run while the battery calls
// report that nothing is ready.
class BatteryApiTest : public VoltmonDevice {};

TEST_F(BatteryApiTest, WarmUpGivesZerosThenTheBoardsStatus) {
  device::Device& dev = OpenDevice();
  dev.SetExternalPower(false);
  dev.SetMainLevelCode(5);
  dev.Boot();
  ASSERT_TRUE(dev.batteryDriverRunning());
  const SYSTEM_POWER_STATUS_EX2 zero{};
  for (int i = 0; i < kWarmUpCalls; ++i) {
    SYSTEM_POWER_STATUS_EX2 status;
    // Filled with a pattern so that the zeros must have been written by the call; a record left
    // untouched would fail the comparison.
    std::memset(&status, 0xAB, sizeof status);
    // A warm-up read counts as a success and returns the full length, so a caller cannot tell it
    // from a real one by the result.
    ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status) << i;
    EXPECT_EQ(std::memcmp(&status, &zero, sizeof status), 0) << "warm-up call " << i;
  }
  SYSTEM_POWER_STATUS_EX2 status{};
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(status.ACLineStatus, AC_LINE_OFFLINE);
  EXPECT_EQ(status.BatteryFlag, BATTERY_FLAG_HIGH);
  EXPECT_EQ(status.BatteryLifePercent, 71);
  EXPECT_EQ(status.BatteryVoltage, 2u);
  EXPECT_EQ(status.BackupBatteryFlag, BATTERY_FLAG_HIGH);
  EXPECT_EQ(status.BackupBatteryLifePercent, 101);
  EXPECT_EQ(status.BatteryChemistry, BATTERY_CHEMISTRY_LION);

  // Plugged in and charging, through the 24-byte record.
  dev.SetExternalPower(true);
  dev.SetCharging(true);
  SYSTEM_POWER_STATUS_EX ex{};
  // TRUE asks for a fresh reading, so the two changes made just above show up.
  ASSERT_TRUE(dev.GetSystemPowerStatusEx(&ex, TRUE));
  EXPECT_EQ(ex.ACLineStatus, AC_LINE_ONLINE);
  EXPECT_EQ(ex.BatteryFlag, BATTERY_FLAG_CHARGING);
  // Without update the cached record comes back as it was.
  dev.SetExternalPower(false);
  ASSERT_TRUE(dev.GetSystemPowerStatusEx(&ex, FALSE));
  EXPECT_EQ(ex.ACLineStatus, AC_LINE_ONLINE);
}

TEST_F(BatteryApiTest, CallsGiveThePlatformsResults) {
  device::Device& dev = BootDevice();
  // Without this the status reads below could still be the warm-up's zeros.
  WarmUp(dev);

  EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0x00030003);
  EXPECT_EQ(GetLastError(), 0u);
  // A stale error is planted so that the zero read afterwards must come from the call itself.
  SetLastError(1234);
  EXPECT_FALSE(dev.BatteryDrvrSupportsChangeNotification());
  EXPECT_EQ(GetLastError(), 0u);  // an answer, not a failure

  // A shorter (older) record gets its prefix, and the length says how much.
  SYSTEM_POWER_STATUS_EX2 full{};
  // This read and the short one below both pass FALSE, so they come from the same cached record
  // and can be compared byte by byte.
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&full, sizeof full, FALSE), sizeof full);
  // Eight bytes longer than the full record, so that even a write of the full length would stay
  // inside the buffer.
  unsigned char prefix[sizeof full + 8];
  std::memset(prefix, 0xAB, sizeof prefix);
  EXPECT_EQ(
      dev.GetSystemPowerStatusEx2(reinterpret_cast<PSYSTEM_POWER_STATUS_EX2>(prefix), 24, FALSE),
      24u);
  EXPECT_EQ(std::memcmp(prefix, &full, 24), 0);
  // Bytes 0 to 23 are the record; byte 24 is the first one after it and must still hold the fill.
  EXPECT_EQ(prefix[24], 0xAB);

  struct Bad {
    const char* name;
    DWORD result;
  };
  // Both calls are made here, in order, while the array is filled. The error read after the loop
  // therefore follows the zero-length call.
  const Bad bad[] = {
      {"null record", dev.GetSystemPowerStatusEx2(nullptr, sizeof full, TRUE)},
      {"zero length", dev.GetSystemPowerStatusEx2(&full, 0, TRUE)},
  };
  for (const Bad& b : bad) EXPECT_EQ(b.result, 0u) << b.name;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  SYSTEMTIME last{};
  DWORD usage = 0;
  // One null pointer among the three is enough for the call to be refused.
  EXPECT_FALSE(dev.BatteryGetLifeTimeInfo(&last, nullptr, &usage));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(dev.BatteryNotifyOfTimeChange(TRUE, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(BatteryApiTest, NothingAnswersBeforeBootOrAfterShutdown) {
  device::Device& dev = OpenDevice();
  SYSTEM_POWER_STATUS_EX2 status{};
  EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  dev.Boot();
  // Only the length is checked, since the warm-up may still be giving zeros this soon after the
  // boot.
  EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  dev.Shutdown();
  EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

// A battery driver that never runs: the rest of the device boots, and every
// call fails the platform's way.
struct NoDriverCase {
  const char* name;
  // Either changes files in the folder or arms a failing system call; it runs between opening and
  // booting.
  std::function<void(const std::filesystem::path& folder)> spoil;
  EventKind logged;
};

class NoBatteryDriverTest : public VoltmonDevice,
                            public ::testing::WithParamInterface<NoDriverCase> {};

TEST_P(NoBatteryDriverTest, LeavesTheDeviceRunningAndTheApiFailing) {
  device::Device& dev = OpenDevice();
  // The folder must exist before it can be spoiled, and opening makes it. Boot loads the drivers,
  // so the damage has to be in place before that.
  GetParam().spoil(folder_);
  dev.Boot();
  // The armed faults are meant for the driver's start only; left on, they could reach the checks
  // below.
  ceos::ClearFaults();
  EXPECT_TRUE(dev.running());
  EXPECT_FALSE(dev.batteryDriverRunning());
  EXPECT_NE(FindEvent(dev, GetParam().logged, "Battery"), nullptr);
  // Another driver still started, so the failure stays with the battery driver.
  EXPECT_NE(FindEvent(dev, EventKind::DriverInit, "Touch"), nullptr);
  EXPECT_NE(FindEvent(dev, EventKind::BootDone), nullptr);

  SYSTEM_POWER_STATUS_EX2 ex2{};
  SYSTEM_POWER_STATUS_EX ex{};
  SYSTEMTIME last{};
  DWORD usage = 0, previous = 0;
  FILETIME delta{};
  struct Call {
    const char* name;
    // The calls return different types; one wide integer lets the loop compare them all with 0.
    std::function<long long()> run;
  };
  // These are only stored here and run in the loop, so the error can be cleared before each one.
  const Call calls[] = {
      {"GetSystemPowerStatusEx", [&] { return dev.GetSystemPowerStatusEx(&ex, TRUE); }},
      {"GetSystemPowerStatusEx2",
       [&] { return dev.GetSystemPowerStatusEx2(&ex2, sizeof ex2, TRUE); }},
      {"BatteryGetLifeTimeInfo",
       [&] { return dev.BatteryGetLifeTimeInfo(&last, &usage, &previous); }},
      {"BatteryNotifyOfTimeChange", [&] { return dev.BatteryNotifyOfTimeChange(TRUE, &delta); }},
      {"BatteryDrvrGetLevels", [&] { return dev.BatteryDrvrGetLevels(); }},
      {"BatteryDrvrSupportsChangeNotification",
       [&] { return dev.BatteryDrvrSupportsChangeNotification(); }},
  };
  for (const Call& call : calls) {
    SetLastError(0);
    EXPECT_EQ(call.run(), 0) << call.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY)) << call.name;
  }
}

// The first two rows let the library load and make its Init fail; the last two fail before Init is
// reached. That is why the logged event differs.
const NoDriverCase kNoDriverCases[] = {
    {"ReadyEventCannotBeOpened", [](const auto&) { ceos::FailAlways("OpenEventW"); },
     EventKind::DriverInitFailed},
    {"ResumeThreadCannotStart", [](const auto&) { ceos::FailAlways("CreateThread"); },
     EventKind::DriverInitFailed},
    {"DriverFileIsNoLibrary",
     [](const auto& folder) { WriteFile(folder / "fs/Windows/voltmon.dll", "not a library"); },
     EventKind::DriverLoadFailed},
    {"DriverFileMissing",
     [](const auto& folder) {
       // Both places are cleared, because without a RAM file the ROM's driver would be visible and
       // load. Removing a file that is not there is no error.
       std::filesystem::remove(folder / "fs/Windows/voltmon.dll");
       std::filesystem::remove(folder / "romfs/Windows/voltmon.dll");
     },
     EventKind::DriverLoadFailed},
};

INSTANTIATE_TEST_SUITE_P(Device, NoBatteryDriverTest, ::testing::ValuesIn(kNoDriverCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace device_test
