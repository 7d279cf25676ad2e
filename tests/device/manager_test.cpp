// The device manager with small test drivers: which entry points it finds,
// the order of its calls, the active key it hands to Init, and what a driver
// that cannot load or start leaves behind (nothing, and a running device).
#include <algorithm>
#include <array>

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "recorder.h"

namespace device_test {
namespace {

using device::EventKind;

constexpr char kHeader[] = "REGEDIT4\n\n";

std::string BuiltInKey(const std::string& name, const std::string& dll, const std::string& prefix,
                       unsigned flags, unsigned order, const std::string& extra = {}) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "\"Flags\"=dword:%08x\n\"Order\"=dword:%08x\n", flags,
                order);
  return "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\" + name + "]\n\"Dll\"=\"" + dll +
         "\"\n\"Prefix\"=\"" + prefix + "\"\n" + numbers + extra + "\n";
}

constexpr char kBatteryClass[] = "\"IClass\"=\"{DD176277-CD34-4980-91EE-67DBEF3D8913}\"\n";

// The battery driver's key as the platform's registry lists it.
std::string BatteryKey(const std::string& prefix = "BAT",
                       const std::string& iclass = kBatteryClass) {
  return BuiltInKey("Battery", "voltmon.dll", prefix, device::DEVFLAGS_NAKEDENTRIES, 1, iclass);
}

class ManagerTest : public ScratchFolder {
 protected:
  void SetUp() override {
    ScratchFolder::SetUp();
    device::CreateOptions create;
    create.voltmonDll = TEST_DRIVER_PLAIN;
    std::string error;
    ASSERT_TRUE(device::CreateDevice(folder_, create, &error)) << error;
    std::filesystem::copy_file(TEST_DRIVER_PREFIXED, folder_ / "fs/Windows/test.dll");
    RecorderTake();
  }
  void UseRegistry(const std::string& keys) { WriteFile(folder_ / "registry.reg", kHeader + keys); }
  device::Device& BootDevice() {
    device::Device& dev = OpenDevice();
    dev.Boot();
    return dev;
  }
};

TEST_F(ManagerTest, BatteryDriverIsLoadedInitialisedOpenedAndRouted) {
  UseRegistry(BatteryKey());
  device::Device& dev = BootDevice();
  EXPECT_EQ(RecorderTake(),
            (std::vector<std::string>{"DllMain 1", "Init Drivers\\Active\\01 key", "Open 4660"}));
  EXPECT_TRUE(dev.batteryDriverRunning());
  EXPECT_EQ(dev.batteryActiveKey(), L"Drivers\\Active\\01");

  // The active key names the driver's key and its device name.
  HKEY active = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers\\Active\\01", 0, KEY_READ, &active),
            ERROR_SUCCESS);
  RegCloseKey(active);
  HKEY device = OpenDeviceKey(L"Drivers\\Active\\01");
  ASSERT_NE(device, nullptr);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(device, L"Prefix", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(device);

  // Calls reach the driver on the handle the battery API opened.
  EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0x00020001);
  EXPECT_EQ(RecorderTake(), (std::vector<std::string>{"IOControl 4661 0x0029040C"}));
  // A failing IOCTL gives the platform's failure with the driver's error.
  EXPECT_FALSE(dev.BatteryDrvrSupportsChangeNotification());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  RecorderTake();

  dev.Shutdown();
  EXPECT_EQ(RecorderTake(), (std::vector<std::string>{"Close 4661", "Deinit 4660", "DllMain 0"}));
  EXPECT_EQ(KindsFor(dev, "Battery"),
            (std::vector<EventKind>{EventKind::DriverLoaded, EventKind::DriverInit,
                                    EventKind::DriverDeinit, EventKind::DriverUnloaded}));
  // The per-boot active keys are not part of what the device keeps.
  EXPECT_EQ(ReadFile(folder_ / "registry.reg").find("Drivers\\Active"), std::string::npos);
}

// The battery API takes the stream driver that advertises the battery
// interface class, whatever its prefix; a "BAT" driver without the class is
// loaded and started but not used, and the device says why.
struct BatteryClassCase {
  const char* name;
  std::string prefix;
  std::string iclass;
  bool routed;
};

class BatteryClassTest : public ManagerTest,
                         public ::testing::WithParamInterface<BatteryClassCase> {};

TEST_P(BatteryClassTest, DecidesWhichDriverTheBatteryApiUses) {
  const BatteryClassCase& c = GetParam();
  UseRegistry(BatteryKey(c.prefix, c.iclass));
  device::Device& dev = BootDevice();
  EXPECT_NE(FindEvent(dev, EventKind::DriverInit, "Battery"), nullptr);
  EXPECT_EQ(dev.batteryDriverRunning(), c.routed);
  // The test driver answers the levels query with 0x00020001.
  if (c.routed) {
    EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0x00020001);
  } else {
    EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  }
  const device::Event* why = FindEvent(dev, EventKind::Error, "Battery");
  if (c.routed || c.prefix != "BAT") {
    EXPECT_EQ(why, nullptr);
  } else {
    ASSERT_NE(why, nullptr);
    EXPECT_NE(why->detail.find("IClass {DD176277-CD34-4980-91EE-67DBEF3D8913}"), std::string::npos)
        << why->detail;
  }
  dev.Shutdown();
}

// "{DD176277-...}" as UTF-16LE with its NUL, for a REG_MULTI_SZ written as hex(7).
std::string MultiString(const std::vector<std::string>& entries) {
  std::string hex;
  auto add = [&hex](unsigned char b) {
    char two[8];
    std::snprintf(two, sizeof two, "%s%02x", hex.empty() ? "" : ",", b);
    hex += two;
  };
  for (const std::string& e : entries) {
    for (unsigned char ch : e) {
      add(ch);
      add(0);
    }
    add(0);
    add(0);
  }
  add(0);
  add(0);
  return "\"IClass\"=hex(7):" + hex + "\n";
}

const BatteryClassCase kBatteryClassCases[] = {
    {"AdvertisedAsString", "BAT", kBatteryClass, true},
    {"LettersInAnyCase", "BAT", "\"IClass\"=\"{dd176277-cd34-4980-91ee-67dbef3d8913}\"\n", true},
    {"AmongOtherClassesWithAName", "BAT",
     MultiString(
         {"{A32942B7-920C-486B-B0E6-92A702A99B35}", "{DD176277-CD34-4980-91EE-67DBEF3D8913}=%b"}),
     true},
    {"AnyPrefix", "PWR", kBatteryClass, true},
    {"NoClass", "BAT", "", false},
    {"AnotherClass", "BAT", "\"IClass\"=\"{A32942B7-920C-486B-B0E6-92A702A99B35}\"\n", false},
    {"ClassAsDword", "BAT", "\"IClass\"=dword:00000001\n", false},
    {"NoClassNoBatteryPrefix", "PWR", "", false},
};

INSTANTIATE_TEST_SUITE_P(Manager, BatteryClassTest, ::testing::ValuesIn(kBatteryClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A debugger finds the loaded libraries' files by the names the loader keeps,
// opened in its own process: a name under /proc/self would name one of the
// debugger's own descriptors, and gdb blocked reading that pipe at every boot.
TEST_F(ManagerTest, TheLoadedDriverIsNamedSoAnotherProcessCanReadIt) {
  UseRegistry(BatteryKey());
  device::Device& dev = BootDevice();
  ASSERT_TRUE(dev.batteryDriverRunning());
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr &&
            std::string_view(info->dlpi_name).find("/fd/") != std::string_view::npos)
          static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("/proc/" + std::to_string(getpid()) + "/fd/", 0), 0u) << names[0];
  struct stat st {};
  ASSERT_EQ(stat(names[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  dev.Shutdown();
}

TEST_F(ManagerTest, DriversLoadByOrderAndUnloadInReverse) {
  UseRegistry(BuiltInKey("Alpha", "voltmon.dll", "ALP", device::DEVFLAGS_NAKEDENTRIES, 20) +
              BuiltInKey("Beta", "test.dll", "TST", 0, 10));
  device::Device& dev = BootDevice();
  EXPECT_EQ(RecorderTake(),
            (std::vector<std::string>{"DllMain 1", "Init Drivers\\Active\\01 key", "DllMain 1",
                                      "Init Drivers\\Active\\02 key"}));
  // Neither is the battery driver: the battery API has nobody to ask.
  EXPECT_FALSE(dev.batteryDriverRunning());
  EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  dev.Shutdown();
  EXPECT_EQ(RecorderTake(),
            (std::vector<std::string>{"Deinit 4660", "DllMain 0", "Deinit 4660", "DllMain 0"}));
  std::vector<std::string> order;
  for (const auto& e : dev.events())
    if (e.kind == EventKind::DriverInit || e.kind == EventKind::DriverDeinit)
      order.push_back(std::string(device::EventKindName(e.kind)) + " " + e.driver);
  EXPECT_EQ(order, (std::vector<std::string>{"driver-init Beta", "driver-init Alpha",
                                             "driver-deinit Alpha", "driver-deinit Beta"}));
}

// Drivers that never start: each is logged, leaves no call but its own
// unload, and the boot goes on to the next driver.
struct BadDriverCase {
  const char* name;
  std::string keys;
  const char* file;  // written to fs/Windows/<file> when set
  const char* contents;
  EventKind failure;
  const char* detail;  // part of the failure's detail
  std::vector<std::string> calls;
};

class BadDriverTest : public ManagerTest, public ::testing::WithParamInterface<BadDriverCase> {};

TEST_P(BadDriverTest, IsLeftOutAndTheDeviceRunsOn) {
  const BadDriverCase& c = GetParam();
  UseRegistry(c.keys + BuiltInKey("Later", "test.dll", "TST", 0, 99));
  if (c.file != nullptr) WriteFile(folder_ / "fs/Windows" / c.file, c.contents);
  device::Device& dev = BootDevice();
  EXPECT_TRUE(dev.running());
  const device::Event* failure = FindEvent(dev, c.failure, "Bad");
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->detail.find(c.detail), std::string::npos) << failure->detail;
  EXPECT_EQ(FindEvent(dev, EventKind::DriverInit, "Bad"), nullptr);
  EXPECT_NE(FindEvent(dev, EventKind::DriverInit, "Later"), nullptr);
  std::vector<std::string> calls = RecorderTake();
  calls.resize(calls.size() - 2);  // the later driver's DllMain and Init
  EXPECT_EQ(calls, c.calls);
  // The battery API answers with the platform's failure.
  SYSTEM_POWER_STATUS_EX2 status{};
  EXPECT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  dev.Shutdown();
  EXPECT_EQ(FindEvent(dev, EventKind::DriverDeinit, "Bad"), nullptr);
}

const BadDriverCase kBadDrivers[] = {
    {"InitReturnsZero",
     BuiltInKey("Bad", "voltmon.dll", "BAT", device::DEVFLAGS_NAKEDENTRIES, 1,
                "\"FailInit\"=dword:00000001\n"),
     nullptr,
     nullptr,
     EventKind::DriverInitFailed,
     "Drivers\\Active\\01",
     {"DllMain 1", "Init Drivers\\Active\\01 key", "DllMain 0"}},
    {"PrefixedNamesMissing",
     BuiltInKey("Bad", "voltmon.dll", "BAT", 0, 1),
     nullptr,
     nullptr,
     EventKind::DriverLoadFailed,
     "BAT_Init",
     {}},
    {"FileMissing",
     BuiltInKey("Bad", "absent.dll", "BAT", device::DEVFLAGS_NAKEDENTRIES, 1),
     nullptr,
     nullptr,
     EventKind::DriverLoadFailed,
     "absent.dll",
     {}},
    {"NotALibrary",
     BuiltInKey("Bad", "broken.dll", "BAT", device::DEVFLAGS_NAKEDENTRIES, 1),
     "broken.dll",
     "MZ this is no library",
     EventKind::DriverLoadFailed,
     "broken.dll",
     {}},
    {"EmptyFile",
     BuiltInKey("Bad", "empty.dll", "BAT", device::DEVFLAGS_NAKEDENTRIES, 1),
     "empty.dll",
     "",
     EventKind::DriverLoadFailed,
     "empty.dll",
     {}},
    {"DllIsAPath",
     BuiltInKey("Bad", "..\\\\..\\\\voltmon.dll", "BAT", device::DEVFLAGS_NAKEDENTRIES, 1),
     nullptr,
     nullptr,
     EventKind::DriverLoadFailed,
     "not a file name",
     {}},
    {"NoDllValue",
     "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Bad]\n\"Prefix\"=\"BAT\"\n\n",
     nullptr,
     nullptr,
     EventKind::DriverLoadFailed,
     "no \"Dll\"",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Manager, BadDriverTest, ::testing::ValuesIn(kBadDrivers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, ReadyEventExistsBeforeTheDriversLoad) {
  UseRegistry(BatteryKey());
  // The driver opens the event during Init; without it Init would still
  // succeed here, but the battery API would never see it set.
  device::Device& dev = BootDevice();
  EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0x00020001);
  dev.Shutdown();
  // Shut down: the API has nobody to ask.
  EXPECT_EQ(dev.BatteryDrvrGetLevels(), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

TEST_F(ManagerTest, RestartLoadsTheDriverFileAfresh) {
  UseRegistry(BatteryKey());
  device::Device& dev = BootDevice();
  RecorderTake();
  dev.Restart();
  // A fresh load of the file: DllMain runs again, and the active keys start
  // over since the registry came back from what was saved.
  EXPECT_EQ(RecorderTake(),
            (std::vector<std::string>{"Close 4661", "Deinit 4660", "DllMain 0", "DllMain 1",
                                      "Init Drivers\\Active\\01 key", "Open 4660"}));
  EXPECT_EQ(dev.Count(EventKind::Restart), 1u);
  EXPECT_EQ(dev.Count(EventKind::Boot), 2u);
}

}  // namespace
}  // namespace device_test
