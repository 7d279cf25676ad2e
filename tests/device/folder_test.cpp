// Device folders: what a new device holds, and the folders that are refused
// with a message that names the file (and line) while nothing in them changes.
#include <algorithm>
#include <array>
#include <functional>

#include "fixture.h"

namespace device_test {
namespace {

// Lays down, opens, boots and refuses device folders on the host's disk, and judges the outcome
// from the files there and the error text. Tests call CreateDevice directly when they check what
// it writes or refuses, and go through OpenDevice or Device::Open when they need a device or its
// refusal. The fixture's folder_ is the device under test, and root_ is the place around it, where
// a second device can go. The parameterized suites feed one table row to a shared body: the row
// changes the options or spoils the folder first. The process holds one device at a time, so
// device_ is reset before the same folder is opened again.
class FolderTest : public ScratchFolder {
 protected:
  // Only the battery driver is set and the rest stays at its defaults, so a test that changes one
  // more option sees the effect of that option alone.
  device::CreateOptions TestDriverOptions() {
    device::CreateOptions create;
    create.voltmonDll = TEST_DRIVER_PLAIN;
    return create;
  }
};

TEST_F(FolderTest, NewDeviceHoldsRegistryRomPageAndTheDriver) {
  std::string error;
  ASSERT_TRUE(device::CreateDevice(folder_, TestDriverOptions(), &error)) << error;
  EXPECT_TRUE(device::IsDevice(folder_));
  // Nothing beside the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1);

  const std::string registry = ReadFile(folder_ / "registry.reg");
  // Searching backwards from position 0 can only match at the very start, so this is a "begins
  // with" check.
  EXPECT_EQ(registry.rfind("REGEDIT4\n", 0), 0u);
  // Each line is looked up on its own, so their order in the file is free, and the line that is
  // missing gets printed.
  for (const char* line :
       {"[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]", "\"Dll\"=\"voltmon.dll\"",
        "\"Prefix\"=\"BAT\"", "\"Flags\"=dword:00000008",
        "[HKEY_LOCAL_MACHINE\\System\\StorageManager]"})
    EXPECT_NE(registry.find(line), std::string::npos) << line;
  // No value (the shipped fragment only shows one in a comment): priority 249.
  EXPECT_EQ(registry.find("\n\"ResumePriority256\""), std::string::npos);

  const std::string rom = ReadFile(folder_ / "rom.bin");
  ASSERT_EQ(rom.size(), 0x100000u);
  const std::string tag = device::DefaultRomTag();
  // An empty tag would be found at offset 0 and pass the alignment check below, so the length is
  // settled first.
  ASSERT_EQ(tag.size(), 8u);
  const std::size_t at = rom.find(tag);
  ASSERT_NE(at, std::string::npos);
  // The same rule that CreateDevice applies to a chosen offset: the tag starts on a multiple of 8.
  EXPECT_EQ(at % 8, 0u);

  EXPECT_EQ(ReadFile(folder_ / "page.bin").size(), 4098u);
  // The drivers are the ROM's; the RAM store holds none yet.
  EXPECT_EQ(ReadFile(folder_ / "romfs/Windows/voltmon.dll"), ReadFile(TEST_DRIVER_PLAIN));
  // There is no test build of this driver to compare with, so having any content is enough.
  EXPECT_NE(ReadFile(folder_ / "romfs/Windows/uartdrv.dll"), "");
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "fs/Windows"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "fs/My Documents"));
}

TEST_F(FolderTest, RamDriversWhenAskedAndNoRomFiles) {
  device::CreateOptions create = TestDriverOptions();
  // The drivers then go to fs/Windows instead, and the romfs folder is not made at all.
  create.romDrivers = false;
  std::string error;
  ASSERT_TRUE(device::CreateDevice(folder_, create, &error)) << error;
  EXPECT_EQ(ReadFile(folder_ / "fs/Windows/voltmon.dll"), ReadFile(TEST_DRIVER_PLAIN));
  EXPECT_NE(ReadFile(folder_ / "fs/Windows/uartdrv.dll"), "");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "romfs"));
  // The Windows-style calls below act on the open device's files; it needs no boot for that.
  OpenDevice();
  EXPECT_FALSE(ceos::IsRomFile(L"\\Windows\\voltmon.dll"));
  EXPECT_TRUE(DeleteFileW(L"\\Windows\\voltmon.dll"));
}

// The device's file rules with ROM drivers: the device manager loads the file
// that is visible, a shadow outlives restarts and power cycles, and deleting
// it brings the ROM's driver back.
TEST_F(FolderTest, TheDeviceManagerLoadsWhicheverDriverFileIsVisible) {
  // The driver's version is what tells the two files apart here, so a single build could not show
  // which one was loaded.
  if (device::BuiltVoltmon().empty() || device::AlternateVoltmon().empty())
    GTEST_SKIP() << "needs two builds of the driver";
  // A pointer and not a reference, because the device is closed and opened again below and dev
  // must then name the new object.
  device::Device* dev = &OpenDevice();
  dev->Boot();
  const std::string romVersion = dev->batteryDriverVersion();
  ASSERT_FALSE(romVersion.empty());
  EXPECT_TRUE(ceos::IsRomFile(L"\\Windows\\voltmon.dll"));
  // A ROM file can be neither deleted nor renamed; both calls fail with access denied and the
  // driver stays visible.
  EXPECT_FALSE(DeleteFileW(L"\\Windows\\voltmon.dll"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(MoveFileW(L"\\Windows\\voltmon.dll", L"\\Windows\\voltmon.old"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(dev->StageDriverBuild(device::AlternateVoltmon(), nullptr));
  // FALSE lets the copy go ahead although the name is already visible. It makes a RAM file that
  // hides the ROM's, which is how a ROM driver is replaced.
  ASSERT_TRUE(CopyFileW(L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll", FALSE));
  // The copy changes only the file; the restart is what makes the device manager load it.
  dev->Restart();
  const std::string shadowVersion = dev->batteryDriverVersion();
  EXPECT_NE(shadowVersion, romVersion);
  // An empty version would also differ from the ROM's, so the inequality above is not enough by
  // itself.
  EXPECT_FALSE(shadowVersion.empty());

  // Off and on again: the shadow is kept.
  device_.reset();
  // The old object is gone after the reset, so dev has to be set again before any use.
  dev = &OpenDevice();
  dev->Boot();
  EXPECT_EQ(dev->batteryDriverVersion(), shadowVersion);

  // The same call was refused earlier. It works now because the visible file is the RAM shadow,
  // and the ROM's file shows again at once.
  EXPECT_TRUE(DeleteFileW(L"\\Windows\\voltmon.dll"));
  EXPECT_TRUE(ceos::IsRomFile(L"\\Windows\\voltmon.dll"));
  dev->Restart();
  EXPECT_EQ(dev->batteryDriverVersion(), romVersion);
  // The ROM's copy on the host was not touched by the shadow's coming and going.
  EXPECT_EQ(ReadFile(folder_ / "romfs/Windows/voltmon.dll"), ReadFile(device::BuiltVoltmon()));
}

TEST_F(FolderTest, OptionsReachTheFolder) {
  device::CreateOptions create = TestDriverOptions();
  // This word is accepted although it is shorter than 8 characters; it leaves the default tag out
  // of the ROM.
  create.romTag = "none";
  // Written to the registry as eight hex digits: 100 is 0x64, hence dword:00000064 below.
  create.resumePriority = 100;
  create.stagedVoltmon = TEST_DRIVER_PREFIXED;
  std::string error;
  ASSERT_TRUE(device::CreateDevice(folder_, create, &error)) << error;
  EXPECT_EQ(ReadFile(folder_ / "rom.bin").find(device::DefaultRomTag()), std::string::npos);
  EXPECT_NE(ReadFile(folder_ / "registry.reg").find("\"ResumePriority256\"=dword:00000064"),
            std::string::npos);
  EXPECT_EQ(ReadFile(folder_ / "fs/My Documents/voltmon.ex_"), ReadFile(TEST_DRIVER_PREFIXED));
  // Only the battery driver's staged build was named, yet the other driver's is staged along with
  // it.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder_ / "fs/My Documents/uartdrv.ex_"));
}

// The fix end to end, on a device whose drivers come with the ROM and on one
// whose drivers are RAM files: the installer copies the staged build in, the
// device restarts at its request, and the new driver is what boots.
struct InstallCase {
  const char* name;
  bool romDrivers;
};
// googletest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class InstallOnDevice : public FolderTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallOnDevice, TheNewDriverBootsAfterTheRestart) {
  if (device::BuiltVoltmon().empty() || device::AlternateVoltmon().empty())
    GTEST_SKIP() << "needs two builds of the driver";
  device::Options options;
  options.create.romDrivers = GetParam().romDrivers;
  // The staged build must differ from the installed one, or the version check after the restart
  // could not tell them apart.
  options.create.stagedVoltmon = device::AlternateVoltmon();
  device::Device& dev = OpenDevice(options);
  dev.Boot();
  const std::string before = dev.batteryDriverVersion();
  std::string transcript;
  const bool ran = dev.RunInstaller({"check battery", "click apply", "dismiss"}, &transcript);
  // Only this one message means that there is nothing to test; any other failed run goes on to the
  // assertion and fails with its transcript.
  if (!ran && transcript == "this build has no installer") GTEST_SKIP() << transcript;
  ASSERT_TRUE(ran) << transcript;
  // The message, then the restart, and nothing after it.
  const std::size_t box = transcript.find("\"Reset Now\"");
  const std::size_t restart = transcript.find("write: restart\n");
  ASSERT_NE(box, std::string::npos) << transcript;
  // This has to stop the test: substr throws when given npos, and npos would also pass the "less
  // than" check as the largest value.
  ASSERT_NE(restart, std::string::npos) << transcript;
  EXPECT_LT(box, restart);
  // Comparing the whole rest of the transcript, not just its start, proves that nothing ran after
  // the restart.
  EXPECT_EQ(transcript.substr(restart), "write: restart\nprogram ended at the call: restart\n");

  // The test never calls Restart itself, so this one event comes from the installer's request.
  EXPECT_EQ(dev.Count(device::EventKind::Restart), 1u);
  EXPECT_TRUE(dev.batteryDriverRunning());
  EXPECT_NE(dev.batteryDriverVersion(), before);
  EXPECT_EQ(ReadFile(dev.HostPath(L"\\Windows\\voltmon.dll")),
            ReadFile(device::AlternateVoltmon()));
  // The RAM store holds the two drivers and nothing else.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder_ / "fs/Windows"))
    names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no set order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
  // With RAM drivers there is no romfs folder to look at. With ROM drivers the old build must
  // still lie under the new one.
  if (GetParam().romDrivers) {
    EXPECT_EQ(ReadFile(folder_ / "romfs/Windows/voltmon.dll"), ReadFile(device::BuiltVoltmon()));
  }
}

// The case's name ends the test's name, as in
// Folder/InstallOnDevice.TheNewDriverBootsAfterTheRestart/RomDrivers, so it must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Folder, InstallOnDevice,
                         ::testing::Values(InstallCase{"RomDrivers", true},
                                           InstallCase{"RamDrivers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CreateRefusal {
  const char* name;
  // Runs before CreateDevice and may put something at the folder's path, change the options, or
  // both.
  std::function<void(const std::filesystem::path& folder, device::CreateOptions&)> prepare;
  const char* message;
};

class CreateRefusalTest : public FolderTest, public ::testing::WithParamInterface<CreateRefusal> {};

TEST_P(CreateRefusalTest, LeavesNothingBehind) {
  device::CreateOptions create = TestDriverOptions();
  GetParam().prepare(folder_, create);
  // Three starting states are possible: nothing there, a plain file, or a folder. Each is recorded
  // before the call so that the checks below can ask for the same state afterwards.
  const bool existed = std::filesystem::exists(folder_);
  const bool folder = std::filesystem::is_directory(folder_);
  const auto before = folder ? Snapshot(folder_) : std::map<std::string, std::string>{};
  std::string error;
  EXPECT_FALSE(device::CreateDevice(folder_, create, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  EXPECT_EQ(std::filesystem::exists(folder_), existed);
  if (folder) {
    EXPECT_EQ(Snapshot(folder_), before);
  } else if (existed) {
    EXPECT_EQ(ReadFile(folder_), "a file");
  }
}

// The two offset rows share a message for different reasons. 0x40004 leaves 4 when divided by 8;
// 0x100000 divides evenly but equals the ROM's size, so the tag would start just past the last
// byte.
const CreateRefusal kCreateRefusals[] = {
    {"FolderNotEmpty",
     [](const auto& folder, auto&) {
       std::filesystem::create_directories(folder);
       WriteFile(folder / "notes.txt", "mine");
     },
     "not an empty folder"},
    {"FolderIsAFile", [](const auto& folder, auto&) { WriteFile(folder, "a file"); },
     "not an empty folder"},
    {"TagTooShort", [](const auto&, auto& create) { create.romTag = "SHORT"; }, "8 characters"},
    {"TagOffsetUnaligned", [](const auto&, auto& create) { create.romTagOffset = 0x40004; },
     "multiple of 8"},
    {"TagOffsetPastRom", [](const auto&, auto& create) { create.romTagOffset = 0x100000; },
     "multiple of 8"},
    {"NoSuchDriverBuild",
     [](const auto& folder, auto& create) {
       // The missing file is looked for beside the folder, so the folder stays absent and the test
       // can check that it was not made.
       create.voltmonDll = folder.parent_path() / "nope.dll";
     },
     "no such driver build"},
    {"NoSuchStagedBuild",
     [](const auto& folder, auto& create) {
       create.stagedVoltmon = folder.parent_path() / "nope.dll";
     },
     "no such driver build"},
};

INSTANTIATE_TEST_SUITE_P(Folder, CreateRefusalTest, ::testing::ValuesIn(kCreateRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

struct OpenRefusal {
  const char* name;
  std::function<void(const std::filesystem::path& folder)> spoil;
  const char* message;  // the file (and line) named
};

class OpenRefusalTest : public FolderTest, public ::testing::WithParamInterface<OpenRefusal> {};

TEST_P(OpenRefusalTest, NamesTheFileAndChangesNothing) {
  std::string error;
  ASSERT_TRUE(device::CreateDevice(folder_, TestDriverOptions(), &error)) << error;
  GetParam().spoil(folder_);
  // Taken after the spoiling, so the damage is part of what must stay unchanged; a refused open
  // repairs nothing.
  const auto before = Snapshot(folder_);
  device::Options options;
  auto dev = device::Device::Open(folder_, options, &error);
  EXPECT_EQ(dev, nullptr);
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  EXPECT_EQ(Snapshot(folder_), before);
  // The refusal leaves the process free to open another device.
  options.create = TestDriverOptions();
  // This path does not exist yet, so opening it also creates a device from the options. It could
  // not succeed if the refused open still counted as the process's device.
  dev = device::Device::Open(root_ / "other", options, &error);
  EXPECT_NE(dev, nullptr) << error;
}

const OpenRefusal kOpenRefusals[] = {
    {"NoRegistry", [](const auto& f) { std::filesystem::remove(f / "registry.reg"); },
     "not a device folder"},
    {"NoFileSystem", [](const auto& f) { std::filesystem::remove_all(f / "fs"); },
     "not a device folder"},
    {"NoRom", [](const auto& f) { std::filesystem::remove(f / "rom.bin"); }, "not a device folder"},
    {"RegistryWithoutHeader",
     [](const auto& f) { WriteFile(f / "registry.reg", "[HKEY_LOCAL_MACHINE\\X]\n"); },
     "registry.reg:1:"},
    {"RegistryBadLine",
     [](const auto& f) {
       WriteFile(f / "registry.reg",
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers]\n\"Dll\"=dword:xyz\n");
     },
     "registry.reg:4:"},
    {"PageTooShort", [](const auto& f) { WriteFile(f / "page.bin", "short"); }, "page.bin:1:"},
};

INSTANTIATE_TEST_SUITE_P(Folder, OpenRefusalTest, ::testing::ValuesIn(kOpenRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderTest, AnAbsentFolderIsNotMadeWhenCreationIsOff) {
  device::Options options;
  // Left at its default, opening an absent path would create the device there, as the test above
  // relies on.
  options.createIfMissing = false;
  std::string error;
  EXPECT_EQ(device::Device::Open(folder_, options, &error), nullptr);
  EXPECT_NE(error.find("not a device folder"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(FolderTest, OneDevicePerProcess) {
  device::Options options;
  options.create = TestDriverOptions();
  // The fixture keeps this device open, so it is still there when the second open is tried.
  device::Device& first = OpenDevice(options);
  (void)first;
  std::string error;
  EXPECT_EQ(device::Device::Open(root_ / "other", options, &error), nullptr);
  EXPECT_NE(error.find("another device"), std::string::npos) << error;
  // The refusal comes before any creation, even though the options allow it.
  EXPECT_FALSE(std::filesystem::exists(root_ / "other"));
}

TEST_F(FolderTest, OpeningAndClosingWithoutBootChangesNothing) {
  std::string error;
  ASSERT_TRUE(device::CreateDevice(folder_, TestDriverOptions(), &error)) << error;
  const auto before = Snapshot(folder_);
  // Opened on the folder made above and closed without a boot, so any difference would come from
  // opening or closing alone.
  OpenDevice();
  device_.reset();
  EXPECT_EQ(Snapshot(folder_), before);
}

}  // namespace
}  // namespace device_test
