// A default device running the voltmon built with this tree.
#pragma once

#include <cstring>

#include "fixture.h"

namespace device_test {

class VoltmonDevice : public ScratchFolder {
 protected:
  // The driver's own refresh in Init is the first of its 20 warm-up calls.
  static constexpr int kWarmUpCalls = 19;

  void SetUp() override {
    ScratchFolder::SetUp();
    if (device::BuiltVoltmon().empty()) GTEST_SKIP() << "built without the driver";
  }

  device::Device& BootDevice(device::Options options = {}) {
    device::Device& dev = OpenDevice(options);
    dev.Boot();
    return dev;
  }

  // Warm-up calls, then one complete refresh; returns its record.
  SYSTEM_POWER_STATUS_EX2 WarmUp(device::Device& dev) {
    SYSTEM_POWER_STATUS_EX2 status{};
    for (int i = 0; i < kWarmUpCalls; ++i)
      dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE);
    EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
    return status;
  }

  static std::uint64_t FileTimeOf(const SYSTEMTIME& time) {
    FILETIME file{};
    EXPECT_TRUE(SystemTimeToFileTime(&time, &file));
    return (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  }

  struct Lifetime {
    SYSTEMTIME lastChange{};
    DWORD usage = 0;
    DWORD previous = 0;
  };
  static Lifetime LifetimeOf(device::Device& dev) {
    Lifetime info;
    EXPECT_TRUE(dev.BatteryGetLifeTimeInfo(&info.lastChange, &info.usage, &info.previous))
        << GetLastError();
    return info;
  }
};

}  // namespace device_test
