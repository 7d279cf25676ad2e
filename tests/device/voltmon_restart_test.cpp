// Restarts with the real driver: what a restart keeps (registry, files, the
// shared page), that a replaced driver file is what loads next, that a reboot
// request runs only after its caller returned, and the install flow with the
// installer fixing the battery driver.
#include "voltmon_fixture.h"

namespace device_test {
namespace {

using device::EventKind;

constexpr std::uint32_t kPageSpare = 0x600;  // a page byte no driver here uses

class RestartTest : public VoltmonDevice {
 protected:
  static void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY handle = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, &disposition),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  static bool GetDword(const wchar_t* key, const wchar_t* name, DWORD* value) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 4;
    LONG rc = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS && type == REG_DWORD;
  }
};

TEST_F(RestartTest, KeepsRegistryFilesAndPageAndRebootsTheDrivers) {
  device::Device& dev = BootDevice();
  WarmUp(dev);
  SetDword(L"Software\\Kept", L"Value", 42);
  WriteFile(dev.HostPath(L"\\My Documents\\note.txt"), "kept");
  board::SetPageByte(kPageSpare, 0x5A);
  dev.ClearEvents();

  dev.Restart();
  DWORD value = 0;
  EXPECT_TRUE(GetDword(L"Software\\Kept", L"Value", &value));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(ReadFile(folder_ / "fs/My Documents/note.txt"), "kept");
  EXPECT_EQ(board::PageByte(kPageSpare), 0x5A);
  // The page kept the link's start: the new driver load does not reset it.
  EXPECT_NE(board::PageByte(0x500), 0);
  EXPECT_NE(ReadFile(folder_ / "registry.reg").find("[HKEY_LOCAL_MACHINE\\Software\\Kept]"),
            std::string::npos);

  // Each driver went down and came up again, the battery driver last up and
  // first down.
  EXPECT_EQ(KindsFor(dev, "Battery"),
            (std::vector<EventKind>{EventKind::DriverDeinit, EventKind::DriverUnloaded,
                                    EventKind::DriverLoaded, EventKind::DriverInit}));
  EXPECT_EQ(KindsFor(dev, "Touch"),
            (std::vector<EventKind>{EventKind::ClientDetach, EventKind::DriverDeinit,
                                    EventKind::DriverUnloaded, EventKind::DriverLoaded,
                                    EventKind::ClientAttach, EventKind::DriverInit}));
  ASSERT_FALSE(dev.events().empty());
  EXPECT_EQ(dev.events().front().kind, EventKind::Restart);
  // A fresh driver: its warm-up starts over.
  SYSTEM_POWER_STATUS_EX2 status{};
  const SYSTEM_POWER_STATUS_EX2 zero{};
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  EXPECT_EQ(std::memcmp(&status, &zero, sizeof status), 0);
}

TEST_F(RestartTest, PowerOnKeepsThePageButNotTheLinksState) {
  {
    device::Device& dev = BootDevice();
    WarmUp(dev);
    board::SetPageByte(kPageSpare, 0xA5);
    board::SetBacklightLevel(0x0123);
    EXPECT_EQ(board::PageByte(0x501) & 0x01, 0x01);  // the touch panel is attached
    device_.reset();
  }
  OpenDevice();
  EXPECT_EQ(board::PageByte(kPageSpare), 0xA5);
  EXPECT_EQ(board::BacklightLevel(), 0x0123);
  EXPECT_EQ(board::PageByte(0x500), 0);
  EXPECT_EQ(board::PageByte(0x501), 0);
}

TEST_F(RestartTest, AReplacedDriverFileIsWhatLoadsNext) {
  if (device::AlternateVoltmon().empty()) GTEST_SKIP() << "no second build";
  device::Device& dev = BootDevice();
  const std::string first = dev.batteryDriverVersion();
  ASSERT_FALSE(first.empty());
  std::filesystem::copy_file(device::AlternateVoltmon(), folder_ / "fs/Windows/voltmon.dll",
                             std::filesystem::copy_options::overwrite_existing);
  // The running driver is a copy of its own: replacing the file leaves it be.
  EXPECT_EQ(dev.batteryDriverVersion(), first);
  WarmUp(dev);
  dev.Restart();
  EXPECT_NE(dev.batteryDriverVersion(), first);
  EXPECT_TRUE(dev.batteryDriverRunning());
  WarmUp(dev);
}

TEST_F(RestartTest, ARebootRequestRunsOnceItsCallerReturned) {
  device::Device& dev = BootDevice();
  DWORD returned = 0;
  // As the installer asks, from inside its own code.
  KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
  EXPECT_EQ(dev.Count(EventKind::RestartRequested), 1u);
  EXPECT_EQ(dev.Count(EventKind::Restart), 0u);
  dev.Step();
  EXPECT_EQ(dev.Count(EventKind::Restart), 1u);
  EXPECT_EQ(dev.Count(EventKind::Boot), 2u);
  EXPECT_TRUE(dev.batteryDriverRunning());
}

// The install flow: the device runs one build, the other build waits in
// "\My Documents", the installer copies it over and restarts the device, and
// the device manager loads the new file.
TEST_F(RestartTest, InstallerFixLoadsTheNewDriverAfterItsRestart) {
  if (device::AlternateVoltmon().empty()) GTEST_SKIP() << "no second build";
  device::Options options;
  options.create.stagedVoltmon = device::AlternateVoltmon();
  device::Device& dev = BootDevice(options);
  const std::string before = dev.batteryDriverVersion();
  WarmUp(dev);

  std::string transcript;
  if (!dev.RunInstaller({"check IDC_PATCH_BATTERY_SERIAL", "click IDC_APPLY", "dismiss"},
                        &transcript) &&
      transcript == "this build has no installer")
    GTEST_SKIP() << transcript;
  EXPECT_NE(transcript.find("Reset Now"), std::string::npos) << transcript;
  EXPECT_EQ(dev.Count(EventKind::RestartRequested), 1u);
  EXPECT_EQ(dev.Count(EventKind::Restart), 1u);
  EXPECT_TRUE(dev.batteryDriverRunning());
  EXPECT_NE(dev.batteryDriverVersion(), before);
  EXPECT_EQ(ReadFile(folder_ / "fs/Windows/voltmon.dll"), ReadFile(device::AlternateVoltmon()));
  // The new driver answers.
  const SYSTEM_POWER_STATUS_EX2 status = WarmUp(dev);
  EXPECT_EQ(status.BatteryChemistry, BATTERY_CHEMISTRY_LION);
}

TEST_F(RestartTest, InstallerRegistryFixSurvivesTheRestart) {
  device::Device& dev = BootDevice();
  std::string transcript;
  if (!dev.RunInstaller({"check IDC_PATCH_GPS", "click IDC_APPLY", "dismiss"}, &transcript) &&
      transcript == "this build has no installer")
    GTEST_SKIP() << transcript;
  EXPECT_EQ(dev.Count(EventKind::Restart), 1u) << transcript;
  DWORD delay = 0;
  EXPECT_TRUE(GetDword(L"System\\StorageManager", L"PNPUnloadDelay", &delay));
  EXPECT_EQ(delay, 1500u);
  EXPECT_NE(ReadFile(folder_ / "registry.reg").find("\"PNPUnloadDelay\"=dword:000005dc"),
            std::string::npos);
}

TEST_F(RestartTest, InstallerWithNothingChosenRestartsNothing) {
  device::Device& dev = BootDevice();
  std::string transcript;
  if (!dev.RunInstaller({"click IDC_APPLY"}, &transcript) &&
      transcript == "this build has no installer")
    GTEST_SKIP() << transcript;
  EXPECT_EQ(dev.Count(EventKind::RestartRequested), 0u) << transcript;
  EXPECT_EQ(dev.Count(EventKind::Restart), 0u);
  EXPECT_FALSE(dev.RunInstaller({"wiggle 1002"}, &transcript));
  EXPECT_NE(transcript.find("bad installer action"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace device_test
