// The simulated device boots from the registry fragment the driver ships for
// the platform image (driver/voltmon.reg): a new device's registry holds it
// line for line, and the device manager loads the driver it names.
#include "../device/fixture.h"
#include "devicebuild.h"

namespace devicebuild {
namespace {

class BootFromFragment : public device_test::ScratchFolder {};

// The fragment's lines that carry a key or a value.
std::vector<std::string> FragmentEntries() {
  std::vector<std::string> entries;
  for (const std::string& raw : Lines(ReadFile(kSource / "driver/voltmon.reg"))) {
    const std::string line = Trim(raw);
    if (!line.empty() && line[0] != ';') entries.push_back(line);
  }
  return entries;
}

TEST_F(BootFromFragment, NewDeviceRegistryHoldsTheShippedEntriesInOrder) {
  std::string error;
  ASSERT_TRUE(device::CreateDevice(folder_, {}, &error)) << error;
  const std::string registry = ReadFile(folder_ / "registry.reg");
  const std::vector<std::string> entries = FragmentEntries();
  ASSERT_GE(entries.size(), 6u);
  std::size_t at = 0;
  for (const std::string& entry : entries) {
    const std::size_t found = registry.find(entry + "\n", at);
    ASSERT_NE(found, std::string::npos) << entry;
    at = found + entry.size();
  }
  EXPECT_EQ(registry.find("\n\"ResumePriority256\""), std::string::npos);
}

TEST_F(BootFromFragment, DeviceManagerLoadsTheDriverTheFragmentNames) {
  device::Device& dev = OpenDevice();
  ASSERT_TRUE(dev.Boot());
  EXPECT_TRUE(dev.batteryDriverRunning());
  EXPECT_FALSE(dev.batteryDriverVersion().empty());
  SYSTEM_POWER_STATUS_EX2 status{};
  EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof(status), TRUE), sizeof(status));
}

TEST_F(BootFromFragment, ResumePriorityOfADeviceJoinsTheShippedKey) {
  device::Options options;
  options.create.resumePriority = 100;
  device::Device& dev = OpenDevice(options);
  ASSERT_TRUE(dev.Boot());
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Battery", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(key, L"ResumePriority256", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 100u);
  // The shipped values are still there beside it.
  DWORD flags = 0;
  size = sizeof(flags);
  EXPECT_EQ(RegQueryValueExW(key, L"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(flags, device::DEVFLAGS_NAKEDENTRIES);
  RegCloseKey(key);
}

}  // namespace
}  // namespace devicebuild
