// The installer as the user drives it: clicks on the dialog's controls, the
// message boxes it shows, and what it leaves on the device (the registry
// value, the driver files, the restart request), compared as one ordered
// transcript of what happened.
#include "device_fixture.h"

#include <PatchDlg.h>

#include <algorithm>
#include <array>
#include <functional>

namespace quillon_test {
namespace {

using Lines = std::vector<std::string>;

const Box kResetNow{"Message", "Reset Now"};
const Box kRegistryFail{"Error", "RegOpenkeyEx Fail"};
const char* const kGpsNote = "\n\nThe GPS patch is applied and takes effect at the next reset.";

// Transcript pieces.
const std::string kSetDelay = "set HKEY_LOCAL_MACHINE\\System\\StorageManager PNPUnloadDelay";
const Lines kInstallFiles = {
    "copy \\Windows\\voltmon.dll -> \\Windows\\voltmon.dll.bak",
    "copy \\Windows\\uartdrv.dll -> \\Windows\\uartdrv.dll.bak",
    "copy \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll",
    "copy \\My Documents\\uartdrv.ex_ -> \\Windows\\uartdrv.dll",
    "delete \\Windows\\voltmon.dll.bak",
    "delete \\Windows\\uartdrv.dll.bak",
};
const Lines kCopyDrivers = {
    "copy \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll",
    "copy \\My Documents\\uartdrv.ex_ -> \\Windows\\uartdrv.dll",
};
const Lines kResetAndRestart = {"box Message: Reset Now", "restart", "ended: restart"};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- one click of IDC_APPLY, for each selection --------------------------
struct OutcomeCase {
  const char* name;
  const char* script;
  const char* failing;  // service that fails once, or nullptr
  Lines transcript;     // everything that happened, in order
  bool valueWritten;
  bool filesCopied;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class ApplyOutcome : public InstallerDevice, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ApplyOutcome, MatchesTheSelection) {
  const OutcomeCase& c = GetParam();
  if (c.failing) ceos::FailNth(c.failing, 1);
  auto result = Run(c.script);
  EXPECT_EQ(Transcript(), c.transcript);
  const bool restart = !c.transcript.empty() && c.transcript.back() == "ended: restart";
  EXPECT_EQ(result.endedBy, restart ? "restart" : "");
  // What was written before the restart stays.
  EXPECT_EQ(UnloadDelay(), c.valueWritten ? 1500 : -1);
  EXPECT_EQ(DriversAreNew(), c.filesCopied);
  EXPECT_EQ(DriversAreOld(), !c.filesCopied);
  EXPECT_EQ(ceos::RebootRequests(), restart ? 1u : 0u);
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
  // Whatever was opened was closed again.
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, ApplyOutcome,
    ::testing::Values(
        OutcomeCase{"NothingSelected", "click 1002", nullptr, {}, false, false},
        OutcomeCase{"RegistryOnly", "check 1000, click 1002, dismiss", nullptr,
                    Concat({{kSetDelay}, kResetAndRestart}), true, false},
        OutcomeCase{"RegistryOpenFails", "check 1000, click 1002, dismiss", "RegOpenKeyExW",
                    {"box Error: RegOpenkeyEx Fail"}, false, false},
        OutcomeCase{"RegistryWriteFails", "check 1000, click 1002, dismiss", "RegSetValueExW",
                    {"box Error: RegOpenkeyEx Fail"}, false, false},
        OutcomeCase{"RegistryFailsWithFilesSelected",
                    "check 1000, check 1001, click 1002, dismiss", "RegOpenKeyExW",
                    {"box Error: RegOpenkeyEx Fail"}, false, false},
        OutcomeCase{"FilesOnly", "check 1001, click 1002, dismiss", nullptr,
                    Concat({kInstallFiles, kResetAndRestart}), false, true},
        OutcomeCase{"Both", "check 1000, check 1001, click 1002, dismiss", nullptr,
                    Concat({{kSetDelay}, kInstallFiles, kResetAndRestart}), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the restart ends the program at the call -------------------------------
TEST_F(InstallerDevice, NothingRunsOrShowsAfterTheRestart) {
  auto result = Run("check 1001, click 1002, dismiss, click 1002, dismiss, title-ok", 3);
  EXPECT_EQ(result.endedBy, "restart");
  EXPECT_EQ(Transcript(), Concat({kInstallFiles, kResetAndRestart}));
  EXPECT_EQ(ceos::RebootRequests(), 1u);
  // The dialog never ended: the device restarted under it.
  for (const auto& e : result.events) EXPECT_NE(e.kind, dlg::Event::Kind::DialogEnded);
  EXPECT_EQ(result.events.back().kind, dlg::Event::Kind::ProgramEnded);
  // The framework is whole again: the next run starts from a fresh dialog.
  auto again = Run("title-ok");
  EXPECT_TRUE(again.endedBy.empty());
  EXPECT_EQ(Control(Shown(again), 1001)->check, BST_UNCHECKED);
}

// ---- the dialog as it comes up ----------------------------------------------
TEST_F(InstallerDevice, DialogComesUpCentredWithIconsAndFocusOnTheFirstBox) {
  auto result = Run("");
  const dlg::DialogView& v = Shown(result);
  EXPECT_EQ(v.caption, L"Setup 1.0");
  ASSERT_EQ(v.controls.size(), 3u);
  for (const auto& c : v.controls) {
    EXPECT_TRUE(c.visible) << c.id;
    EXPECT_EQ(c.check, BST_UNCHECKED) << c.id;
  }
  EXPECT_TRUE(Control(v, 1000)->focused);
  // Both icon sizes are the program's icon group.
  ASSERT_NE(v.bigIcon, nullptr);
  EXPECT_EQ(v.bigIcon, v.smallIcon);
  const dlg::IconInfo* icon = dlg::DescribeIcon(v.bigIcon);
  ASSERT_NE(icon, nullptr);
  ASSERT_EQ(icon->images.size(), 2u);
  EXPECT_EQ(icon->images[0].width, 32);
  EXPECT_EQ(icon->images[1].width, 16);
  EXPECT_EQ(icon->images[0].bitCount, 4);
  // Centred in the work area above the task bar.
  int workHeight = dlg::kScreenHeight - dlg::kTaskBarHeight;
  EXPECT_EQ(v.window.x, (dlg::kScreenWidth - v.window.width) / 2);
  EXPECT_EQ(v.window.y, (workHeight - v.window.height) / 2);
  EXPECT_EQ(v.client.width, dlg::DluToPixelsX(130));
  EXPECT_EQ(v.client.height, dlg::DluToPixelsY(134));
}

TEST_F(InstallerDevice, TitleBarOkEndsTheDialogAndApplyDoesNot) {
  auto result = Run("click 1002, click 1002, title-ok");
  std::vector<int> ends;
  for (const auto& e : result.events)
    if (e.kind == dlg::Event::Kind::DialogEnded) ends.push_back(e.result);
  EXPECT_EQ(ends, std::vector<int>{IDOK});
  EXPECT_TRUE(Notes(result, dlg::Event::Kind::ScriptEnded).empty());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Transcript().empty());
}

TEST_F(InstallerDevice, BatteryFixHiddenWithoutTheTagAndCannotBeClicked) {
  LoadRom(std::vector<std::uint8_t>(0x100000, 0xFF));
  auto result = Run("check 1001, click 1001, click 1002");
  EXPECT_FALSE(Control(Shown(result), 1001)->visible);
  EXPECT_EQ(Notes(result, dlg::Event::Kind::Ignored).size(), 2u);
  EXPECT_TRUE(Transcript().empty());
  EXPECT_TRUE(DriversAreOld());
  EXPECT_EQ(ceos::RebootRequests(), 0u);
}

TEST_F(InstallerDevice, WithoutTheTagOnlyTheRegistryValueCanBeWritten) {
  LoadRom(std::vector<std::uint8_t>(0x100000, 0xFF));
  Run("check 1000, check 1001, click 1002, dismiss");
  EXPECT_EQ(Transcript(), Concat({{kSetDelay}, kResetAndRestart}));
  EXPECT_EQ(UnloadDelay(), 1500);
  EXPECT_TRUE(DriversAreOld());
}

TEST_F(InstallerDevice, SecondClickAfterARegistryFailureTriesAgain) {
  ceos::FailNth("RegOpenKeyExW", 1);
  Run("check 1000, check 1001, click 1002, dismiss, click 1002, dismiss");
  EXPECT_EQ(Transcript(), Concat({{"box Error: RegOpenkeyEx Fail", kSetDelay}, kInstallFiles,
                                  kResetAndRestart}));
  EXPECT_EQ(UnloadDelay(), 1500);
  EXPECT_TRUE(DriversAreNew());
}

TEST_F(InstallerDevice, MissingDestinationsAreCreated) {
  fs::remove(Target("voltmon.dll"));
  fs::remove(Target("uartdrv.dll"));
  Run("check 1001, click 1002, dismiss");
  EXPECT_EQ(Transcript(), Concat({kCopyDrivers, kResetAndRestart}));
  EXPECT_TRUE(DriversAreNew());
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
}

// A ROM driver is shadowed by the copy, never renamed or deleted: the fix the
// installer exists for goes through on the devices that need it.
TEST_F(InstallerDevice, RomDriversAreShadowedByTheCopies) {
  UseRomDrivers();
  Run("check 1001, click 1002, dismiss");
  // A ROM driver needs no backup: deleting its shadow shows it again.
  EXPECT_EQ(Transcript(), Concat({kCopyDrivers, kResetAndRestart}));
  EXPECT_TRUE(DriversAreNew());
  EXPECT_EQ(ReadText(RomRoot() / "Windows" / "voltmon.dll"), "old voltmon");
  EXPECT_FALSE(ceos::IsRomFile(L"\\Windows\\voltmon.dll"));
}

// ---- failures with a cause the user can see ---------------------------------
// Nothing is half done: the old drivers stay, no backup or temporary is left,
// the error names the file (and that the GPS patch went in), there is neither
// "Reset Now" nor a restart, and once the cause is gone a second click works.
struct CopyFailure {
  const char* name;
  std::function<void(InstallerDevice&)> spoil;
  std::function<void(InstallerDevice&)> mend;  // before the second click
  const char* text;                            // first line of the error
};

void PrintTo(const CopyFailure& c, std::ostream* out) { *out << c.name; }

class DriverInstallFailure : public InstallerDevice,
                             public ::testing::WithParamInterface<CopyFailure> {
 public:
  using InstallerDevice::Source;
  using InstallerDevice::Target;
  using InstallerDevice::UseRomDrivers;
  fs::path WindowsFolder() const { return root_ / "Windows"; }
  std::uint64_t UsedBytes() const {
    std::uint64_t used = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) used += e.file_size();
    return used;
  }
};

TEST_P(DriverInstallFailure, LeavesTheOldDriversAndSaysWhich) {
  const CopyFailure& c = GetParam();
  c.spoil(*this);
  const std::vector<std::string> before = WindowsFiles();
  Run("check 1000, check 1001, click 1002, dismiss");
  EXPECT_EQ(Transcript().back(), "box Error: " + std::string(c.text) + kGpsNote);
  EXPECT_EQ(WindowsFiles(), before);
  // The drivers that were there are as they were.
  for (const std::string& name : before) {
    if (fs::is_regular_file(Target(name))) {
      EXPECT_EQ(ReadText(Target(name)), "old " + name.substr(0, 7)) << name;
    }
  }
  if (!ceos::RomFilesRoot().empty()) {
    EXPECT_TRUE(DriversAreOld());
    EXPECT_TRUE(ceos::IsRomFile(L"\\Windows\\voltmon.dll"));
    EXPECT_TRUE(ceos::IsRomFile(L"\\Windows\\uartdrv.dll"));
  }
  // The registry fix is independent of the files and stays applied.
  EXPECT_EQ(UnloadDelay(), 1500);
  EXPECT_EQ(ceos::RebootRequests(), 0u);
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);

  c.mend(*this);
  auto result = Run("check 1001, click 1002, dismiss");
  EXPECT_EQ(result.endedBy, "restart");
  EXPECT_TRUE(DriversAreNew());
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
}

auto Nothing() {
  return [](InstallerDevice&) {};
}

INSTANTIATE_TEST_SUITE_P(
    Installer, DriverInstallFailure,
    ::testing::Values(
        CopyFailure{"FirstSourceMissing",
                    [](InstallerDevice& d) {
                      fs::remove(static_cast<DriverInstallFailure&>(d).Source("voltmon.ex_"));
                    },
                    [](InstallerDevice& d) {
                      WriteText(static_cast<DriverInstallFailure&>(d).Source("voltmon.ex_"),
                                "new voltmon");
                    },
                    "Cannot read \\My Documents\\voltmon.ex_"},
        CopyFailure{"SecondSourceMissing",
                    [](InstallerDevice& d) {
                      fs::remove(static_cast<DriverInstallFailure&>(d).Source("uartdrv.ex_"));
                    },
                    [](InstallerDevice& d) {
                      WriteText(static_cast<DriverInstallFailure&>(d).Source("uartdrv.ex_"),
                                "new uartdrv");
                    },
                    "Cannot read \\My Documents\\uartdrv.ex_"},
        CopyFailure{"SourceIsAFolder",
                    [](InstallerDevice& d) {
                      auto src = static_cast<DriverInstallFailure&>(d).Source("uartdrv.ex_");
                      fs::remove(src);
                      fs::create_directory(src);
                    },
                    [](InstallerDevice& d) {
                      auto src = static_cast<DriverInstallFailure&>(d).Source("uartdrv.ex_");
                      fs::remove(src);
                      WriteText(src, "new uartdrv");
                    },
                    "Cannot read \\My Documents\\uartdrv.ex_"},
        CopyFailure{"SourceUnreadable", [](InstallerDevice&) { ceos::FailNth("ReadFile", 1); },
                    Nothing(), "Cannot read \\My Documents\\voltmon.ex_"},
        CopyFailure{"DestinationIsAFolder",
                    [](InstallerDevice& d) {
                      auto dst = static_cast<DriverInstallFailure&>(d).Target("voltmon.dll");
                      fs::remove(dst);
                      fs::create_directories(dst / "inside");
                    },
                    [](InstallerDevice& d) {
                      fs::remove_all(static_cast<DriverInstallFailure&>(d).Target("voltmon.dll"));
                    },
                    "Cannot write \\Windows\\voltmon.dll"},
        CopyFailure{"ReadOnlyDestination",
                    [](InstallerDevice& d) {
                      fs::permissions(static_cast<DriverInstallFailure&>(d).Target("uartdrv.dll"),
                                      fs::perms::owner_write, fs::perm_options::remove);
                    },
                    [](InstallerDevice& d) {
                      fs::permissions(static_cast<DriverInstallFailure&>(d).Target("uartdrv.dll"),
                                      fs::perms::owner_write, fs::perm_options::add);
                    },
                    "Cannot write \\Windows\\uartdrv.dll"},
        CopyFailure{"NoRoomForABackup",
                    [](InstallerDevice& d) {
                      ceos::SetFileStoreCapacity(
                          static_cast<DriverInstallFailure&>(d).UsedBytes() + 5);
                    },
                    [](InstallerDevice&) { ceos::SetFileStoreCapacity(0); },
                    "Cannot write \\Windows\\voltmon.dll.bak"},
        CopyFailure{"NoRoomForTheCopies",
                    [](InstallerDevice& d) {
                      // Both backups fit; a new driver beside its old one does not.
                      ceos::SetFileStoreCapacity(
                          static_cast<DriverInstallFailure&>(d).UsedBytes() + 22 + 5);
                    },
                    [](InstallerDevice&) { ceos::SetFileStoreCapacity(0); },
                    "Cannot write \\Windows\\voltmon.dll"},
        // The drivers in ROM and room for the first copy only: its restore
        // deletes it, which needs no room.
        CopyFailure{"NoRoomForTheSecondCopyOnARomDevice",
                    [](InstallerDevice& d) {
                      auto& f = static_cast<DriverInstallFailure&>(d);
                      f.UseRomDrivers();
                      ceos::SetFileStoreCapacity(f.UsedBytes() + 11 + 5);
                    },
                    [](InstallerDevice&) { ceos::SetFileStoreCapacity(0); },
                    "Cannot write \\Windows\\uartdrv.dll"},
        // The new voltmon goes again where there was none.
        CopyFailure{"SecondCopyFailsWhereTheFirstDriverWasAbsent",
                    [](InstallerDevice& d) {
                      fs::remove(static_cast<DriverInstallFailure&>(d).Target("voltmon.dll"));
                      // uartdrv's backup, voltmon's copy, uartdrv's copy.
                      ceos::FailNth("CopyFileW", 3);
                    },
                    Nothing(), "Cannot write \\Windows\\uartdrv.dll"},
        // A stale backup of an absent driver that can be neither deleted nor
        // looked up is not taken for gone.
        CopyFailure{"StaleBackupThatCannotBeRemoved",
                    [](InstallerDevice& d) {
                      auto& f = static_cast<DriverInstallFailure&>(d);
                      fs::remove(f.Target("voltmon.dll"));
                      WriteText(f.Target("voltmon.dll.bak"), "old voltmon");
                      ceos::FailNth("DeleteFileW", 1);
                      // The checks look up both sources and both destinations.
                      ceos::FailNth("GetFileAttributesW", 5);
                    },
                    Nothing(), "Cannot write \\Windows\\voltmon.dll.bak"},
        CopyFailure{"NoWindowsFolder",
                    [](InstallerDevice& d) {
                      fs::remove_all(static_cast<DriverInstallFailure&>(d).WindowsFolder());
                    },
                    [](InstallerDevice& d) {
                      fs::create_directory(static_cast<DriverInstallFailure&>(d).WindowsFolder());
                    },
                    "Cannot write \\Windows\\voltmon.dll"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the new voltmon is in, every copy fails: uartdrv's, and the restores.
// A RAM driver's restore is a copy of its backup, and fails: that is said
// plainly, the backup is kept, and there is no reset.  A ROM driver's restore
// deletes its shadow, which needs no copy and no room.
class FailingRestore : public InstallerDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingRestore, IsSaidAndTheNextRunFinishesTheJob) {
  const bool romDrivers = GetParam();
  if (romDrivers) UseRomDrivers();
  onWrite_ = [](const std::string& line) {
    if (line == "copy \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll")
      ceos::FailAlways("CopyFileW");
  };
  Run("check 1000, check 1001, click 1002, dismiss");
  const std::string unrestored =
      " could not be put back: the device may not start that driver. Run this program again "
      "before you reset the device.";
  EXPECT_EQ(Transcript().back(),
            "box Error: Cannot write \\Windows\\uartdrv.dll" +
                (romDrivers ? std::string() : "\n\n\\Windows\\voltmon.dll" + unrestored) +
                kGpsNote);
  EXPECT_EQ(ceos::RebootRequests(), 0u);
  EXPECT_EQ(Visible(L"\\Windows\\uartdrv.dll"), "old uartdrv");
  if (romDrivers) {
    EXPECT_TRUE(DriversAreOld());
    EXPECT_TRUE(WindowsFiles().empty());
  } else {
    EXPECT_EQ(ReadText(Target("voltmon.dll.bak")), "old voltmon");
  }

  onWrite_ = nullptr;
  ceos::ClearFaults();
  Run("check 1001, click 1002, dismiss");
  EXPECT_EQ(Transcript().back(), "ended: restart");
  EXPECT_TRUE(DriversAreNew());
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
}

INSTANTIATE_TEST_SUITE_P(Installer, FailingRestore, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "RomDrivers" : "RamDrivers");
});

// A copy that reports success but does not hold the bytes it should (a bad
// block, say) is caught by the check that follows it.
struct BadCopy {
  const char* name;
  const char* copy;    // the write whose result is spoiled
  const char* spoilt;  // file under "\Windows" that then holds other bytes
  const char* text;
  const char* bytes = "spoilt";  // what it holds then
};
void PrintTo(const BadCopy& c, std::ostream* out) { *out << c.name; }

class SpoiltCopy : public InstallerDevice, public ::testing::WithParamInterface<BadCopy> {};

TEST_P(SpoiltCopy, IsUndoneAndNamed) {
  const BadCopy& c = GetParam();
  onWrite_ = [this, &c](const std::string& line) {
    if (line == c.copy) WriteText(Target(c.spoilt), c.bytes);
  };
  Run("check 1001, click 1002, dismiss");
  EXPECT_EQ(Transcript().back(), std::string("box Error: ") + c.text);
  EXPECT_TRUE(DriversAreOld());
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
  EXPECT_EQ(ceos::RebootRequests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, SpoiltCopy,
    ::testing::Values(
        BadCopy{"Backup", "copy \\Windows\\uartdrv.dll -> \\Windows\\uartdrv.dll.bak",
                "uartdrv.dll.bak", "Cannot write \\Windows\\uartdrv.dll.bak"},
        BadCopy{"FirstDriver", "copy \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll",
                "voltmon.dll", "Cannot write \\Windows\\voltmon.dll"},
        BadCopy{"SecondDriver", "copy \\My Documents\\uartdrv.ex_ -> \\Windows\\uartdrv.dll",
                "uartdrv.dll", "Cannot write \\Windows\\uartdrv.dll"},
        // The right bytes and more after them: the lengths differ.
        BadCopy{"FirstDriverWithBytesAfterItsEnd",
                "copy \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll", "voltmon.dll",
                "Cannot write \\Windows\\voltmon.dll", "new voltmon and more"},
        BadCopy{"BackupWithBytesAfterItsEnd",
                "copy \\Windows\\voltmon.dll -> \\Windows\\voltmon.dll.bak", "voltmon.dll.bak",
                "Cannot write \\Windows\\voltmon.dll.bak", "old voltmon and more"}),
    [](const auto& info) { return std::string(info.param.name); });

// A backup left by an interrupted run is replaced by a fresh one, never
// restored from; where this run makes none (the destination is absent or in
// ROM), it is removed.
struct StaleBackupCase {
  const char* name;
  bool romDrivers;
  bool voltmonAbsent;
  unsigned failingCopy;  // this CopyFileW call fails (0: none)
};
void PrintTo(const StaleBackupCase& c, std::ostream* out) { *out << c.name; }

class StaleBackup : public InstallerDevice,
                    public ::testing::WithParamInterface<StaleBackupCase> {};

TEST_P(StaleBackup, IsNeverTakenForTheCurrentDriverNorLeft) {
  const StaleBackupCase& c = GetParam();
  if (c.romDrivers) UseRomDrivers();
  if (c.voltmonAbsent) fs::remove(Target("voltmon.dll"));
  WriteText(Target("voltmon.dll.bak"), "stale voltmon");
  WriteText(Target("uartdrv.dll.bak"), "stale uartdrv");
  if (c.failingCopy != 0) ceos::FailNth("CopyFileW", c.failingCopy);
  Run("check 1001, click 1002, dismiss");
  const bool installed = c.failingCopy == 0;
  EXPECT_EQ(Transcript().back(),
            installed ? "ended: restart" : "box Error: Cannot write \\Windows\\uartdrv.dll");
  if (installed) {
    EXPECT_TRUE(DriversAreNew());
    EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
  } else {
    EXPECT_TRUE(DriversAreOld());
    for (const std::string& f : WindowsFiles())
      EXPECT_TRUE(f == "voltmon.dll" || f == "uartdrv.dll") << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Installer, StaleBackup,
                         ::testing::Values(
                             // Both backups, voltmon's copy, then uartdrv's copy fails.
                             StaleBackupCase{"BothDriversInRamSecondCopyFails", false, false, 4},
                             StaleBackupCase{"FirstDriverAbsent", false, true, 0},
                             StaleBackupCase{"DriversInRom", true, false, 0},
                             // No backups: voltmon's copy, then uartdrv's copy fails.
                             StaleBackupCase{"DriversInRomSecondCopyFails", true, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every file call of an apply failing in turn ----------------------------
// On a device with RAM drivers and on one with ROM drivers, and for every N,
// the N-th file call of the apply fails.  Whatever N: both drivers wholly old
// or wholly new, nothing left behind, a restart only after full success, and
// otherwise an error naming one of the files.
struct FaultRow {
  const char* name;
  bool romDrivers;
  const char* script;
  bool registry;
};
void PrintTo(const FaultRow& r, std::ostream* out) { *out << r.name; }

class EveryFileCallFailing : public InstallerDevice,
                             public ::testing::WithParamInterface<FaultRow> {
 protected:
  // Back to the device as it was before the apply.
  void Renew() {
    fs::remove_all(root_ / "Windows");
    fs::create_directories(root_ / "Windows");
    if (!GetParam().romDrivers) {
      WriteText(Target("voltmon.dll"), "old voltmon");
      WriteText(Target("uartdrv.dll"), "old uartdrv");
    }
    ceos::ClearFaults();
    ceos::ClearRebootRequests();
  }
};

TEST_P(EveryFileCallFailing, LeavesBothDriversOldOrBothNew) {
  const FaultRow& row = GetParam();
  if (row.romDrivers) UseRomDrivers();
  const std::vector<std::string> names = {
      "\\My Documents\\voltmon.ex_", "\\My Documents\\uartdrv.ex_", "\\Windows\\voltmon.dll",
      "\\Windows\\uartdrv.dll",      "\\Windows\\voltmon.dll.bak",  "\\Windows\\uartdrv.dll.bak"};
  unsigned failures = 0;
  bool faultHit = true;
  for (unsigned n = 1; faultHit && n < 200; ++n) {
    SCOPED_TRACE("file call " + std::to_string(n) + " fails");
    Renew();
    ceos::FailNthFileCall(n);
    const std::uint64_t callsBefore = ceos::FileCallCount();
    auto result = Run(row.script);
    faultHit = ceos::FileCallCount() - callsBefore >= n;

    const bool restarted = result.endedBy == "restart";
    EXPECT_EQ(ceos::RebootRequests(), restarted ? 1u : 0u);
    EXPECT_TRUE(restarted ? DriversAreNew() : DriversAreOld());
    // No backup or temporary: only the drivers (as shadows on a ROM device).
    for (const std::string& f : WindowsFiles())
      EXPECT_TRUE(f == "voltmon.dll" || f == "uartdrv.dll") << f;
    if (!row.romDrivers) {
      EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
    }
    EXPECT_EQ(UnloadDelay(), row.registry ? 1500 : -1);
    EXPECT_EQ(ceos::OpenHandleCount(), 0u);
    if (restarted) {
      EXPECT_EQ(Boxes(result), std::vector<Box>{kResetNow});
      continue;
    }
    ++failures;
    const std::vector<Box> boxes = Boxes(result);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error");
    const std::string& text = boxes[0].text;
    const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return text == "Cannot read " + name + (row.registry ? kGpsNote : "") ||
             text == "Cannot write " + name + (row.registry ? kGpsNote : "");
    });
    EXPECT_TRUE(named) << text;
  }
  EXPECT_FALSE(faultHit) << "the apply never got through";
  // Every call up to the backups' removal is one that can stop the install.
  EXPECT_GE(failures, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, EveryFileCallFailing,
    ::testing::Values(FaultRow{"RamDrivers", false, "check 1001, click 1002, dismiss", false},
                      FaultRow{"RomDrivers", true, "check 1001, click 1002, dismiss", false},
                      FaultRow{"RamDriversWithRegistryFix", false,
                               "check 1000, check 1001, click 1002, dismiss", true},
                      FaultRow{"RomDriversWithRegistryFix", true,
                               "check 1000, check 1001, click 1002, dismiss", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a power cut after every file call, then the program run again ----------
class CutOffAndRerun : public EveryFileCallFailing {};

// The device boots whatever a cut leaves.  Two files cannot be replaced at
// once with copies alone, so one cut leaves the new voltmon beside the old
// uartdrv: the one right after the first driver's copy, with no other file
// work before the second copy.  Every cut is mended by running the installer
// again.
TEST_P(CutOffAndRerun, TheRerunEndsWithBothNewDriversAndNoLeftovers) {
  const FaultRow& row = GetParam();
  if (row.romDrivers) UseRomDrivers();
  bool cut = true;
  unsigned cuts = 0;
  std::vector<unsigned> mixed;  // the cuts after which a new and an old driver boot
  for (unsigned k = 1; cut && k < 200; ++k) {
    SCOPED_TRACE("power cut after file call " + std::to_string(k));
    Renew();
    ceos::CutOffAfterFileCalls(k);
    auto first = Run(row.script, kAnyLeft);
    cut = first.endedBy == "cut-off";
    ceos::CutOffAfterFileCalls(0);
    if (!cut) break;
    ++cuts;
    const bool newVoltmon = Visible(L"\\Windows\\voltmon.dll") == "new voltmon";
    const bool newUartdrv = Visible(L"\\Windows\\uartdrv.dll") == "new uartdrv";
    if (newVoltmon != newUartdrv) {
      mixed.push_back(k);
      // The last write before the cut-off ended the run.
      ASSERT_GE(Transcript().size(), 2u);
      EXPECT_EQ(Transcript()[Transcript().size() - 2],
                "copy \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll");
    }
    // Power comes back; the user runs the installer again.
    ceos::ClearRebootRequests();
    auto rerun = Run(row.script);
    EXPECT_EQ(rerun.endedBy, "restart");
    EXPECT_EQ(Boxes(rerun), std::vector<Box>{kResetNow});
    EXPECT_TRUE(DriversAreNew());
    for (const std::string& f : WindowsFiles())
      EXPECT_TRUE(f == "voltmon.dll" || f == "uartdrv.dll") << f;
  }
  EXPECT_GE(cuts, row.romDrivers ? 8u : 20u);
  EXPECT_EQ(mixed.size(), 1u) << "a cut leaves a new driver beside an old one after file calls "
                              << ::testing::PrintToString(mixed);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, CutOffAndRerun,
    ::testing::Values(FaultRow{"RamDrivers", false, "check 1001, click 1002, dismiss", false},
                      FaultRow{"RomDrivers", true, "check 1001, click 1002, dismiss", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon_test
