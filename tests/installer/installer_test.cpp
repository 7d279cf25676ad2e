// The installer as the user drives it: clicks on the dialog's controls, the
// message boxes it shows, and what it leaves on the device (the registry
// value, the driver files, the restart request).
#include "device_fixture.h"

#include <PatchDlg.h>

#include <array>

namespace quillon_test {
namespace {

const Box kResetNow{"Message", "Reset Now"};
const Box kRegistryFail{"Error", "RegOpenkeyEx Fail"};

// ---- one click of IDC_APPLY, for each selection --------------------------
struct OutcomeCase {
  const char* name;
  const char* script;
  const char* failing;  // service that fails once, or nullptr
  std::vector<Box> boxes;
  bool valueWritten;
  bool filesCopied;
  bool restart;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class ApplyOutcome : public InstallerDevice, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ApplyOutcome, MatchesTheSelection) {
  const OutcomeCase& c = GetParam();
  if (c.failing) ceos::FailNth(c.failing, 1);
  auto result = Run(c.script);
  EXPECT_EQ(Boxes(result), c.boxes);
  EXPECT_EQ(UnloadDelay(), c.valueWritten ? 1500 : -1);
  EXPECT_EQ(DriversAreNew(), c.filesCopied);
  EXPECT_EQ(DriversAreOld(), !c.filesCopied);
  EXPECT_EQ(ceos::RebootRequests(), c.restart ? 1u : 0u);
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
  // Whatever was opened was closed again.
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Installer, ApplyOutcome,
                         ::testing::Values(
                             OutcomeCase{
                                 "NothingSelected", "click 1002", nullptr, {}, false, false, false},
                             OutcomeCase{"RegistryOnly",
                                         "check 1000, click 1002, dismiss",
                                         nullptr,
                                         {kResetNow},
                                         true,
                                         false,
                                         true},
                             OutcomeCase{"RegistryOpenFails",
                                         "check 1000, click 1002, dismiss",
                                         "RegOpenKeyExW",
                                         {kRegistryFail},
                                         false,
                                         false,
                                         false},
                             OutcomeCase{"RegistryWriteFails",
                                         "check 1000, click 1002, dismiss",
                                         "RegSetValueExW",
                                         {kRegistryFail},
                                         false,
                                         false,
                                         false},
                             OutcomeCase{"RegistryFailsWithFilesSelected",
                                         "check 1000, check 1001, click 1002, dismiss",
                                         "RegOpenKeyExW",
                                         {kRegistryFail},
                                         false,
                                         false,
                                         false},
                             OutcomeCase{"FilesOnly",
                                         "check 1001, click 1002, dismiss",
                                         nullptr,
                                         {kResetNow},
                                         false,
                                         true,
                                         true},
                             OutcomeCase{"Both",
                                         "check 1000, check 1001, click 1002, dismiss",
                                         nullptr,
                                         {kResetNow},
                                         true,
                                         true,
                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
}

TEST_F(InstallerDevice, BatteryFixHiddenWithoutTheTagAndCannotBeClicked) {
  LoadRom(std::vector<std::uint8_t>(0x100000, 0xFF));
  auto result = Run("check 1001, click 1001, click 1002");
  EXPECT_FALSE(Control(Shown(result), 1001)->visible);
  EXPECT_EQ(Notes(result, dlg::Event::Kind::Ignored).size(), 2u);
  EXPECT_TRUE(Boxes(result).empty());
  EXPECT_TRUE(DriversAreOld());
  EXPECT_EQ(ceos::RebootRequests(), 0u);
}

TEST_F(InstallerDevice, WithoutTheTagOnlyTheRegistryValueCanBeWritten) {
  LoadRom(std::vector<std::uint8_t>(0x100000, 0xFF));
  auto result = Run("check 1000, check 1001, click 1002, dismiss");
  EXPECT_EQ(Boxes(result), std::vector<Box>{kResetNow});
  EXPECT_EQ(UnloadDelay(), 1500);
  EXPECT_TRUE(DriversAreOld());
  EXPECT_EQ(ceos::RebootRequests(), 1u);
}

TEST_F(InstallerDevice, SecondClickAfterARegistryFailureTriesAgain) {
  ceos::FailNth("RegOpenKeyExW", 1);
  auto result = Run("check 1000, check 1001, click 1002, dismiss, click 1002, dismiss");
  EXPECT_EQ(Boxes(result), (std::vector<Box>{kRegistryFail, kResetNow}));
  EXPECT_EQ(UnloadDelay(), 1500);
  EXPECT_TRUE(DriversAreNew());
  EXPECT_EQ(ceos::RebootRequests(), 1u);
}

TEST_F(InstallerDevice, MissingDestinationsAreCreated) {
  fs::remove(Target("voltmon.dll"));
  fs::remove(Target("uartdrv.dll"));
  auto result = Run("check 1001, click 1002, dismiss");
  EXPECT_EQ(Boxes(result), std::vector<Box>{kResetNow});
  EXPECT_TRUE(DriversAreNew());
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
}

// ---- failures while installing the drivers ----------------------------------
// Nothing is half done: the old drivers stay, no temporary is left, the error
// names the file, and there is neither "Reset Now" nor a restart.
struct CopyFailure {
  const char* name;
  const char* missing;  // source file removed, or nullptr
  const char* failing;  // service that fails, or nullptr
  unsigned nth;         // ... on its n-th call
  const char* text;
  bool retrySucceeds;  // a second click, once the fault has passed
};

void PrintTo(const CopyFailure& c, std::ostream* out) { *out << c.name; }

class DriverInstallFailure : public InstallerDevice,
                             public ::testing::WithParamInterface<CopyFailure> {};

TEST_P(DriverInstallFailure, LeavesTheOldDriversAndSaysWhich) {
  const CopyFailure& c = GetParam();
  if (c.missing) fs::remove(Source(c.missing));
  if (c.failing) ceos::FailNth(c.failing, c.nth);
  auto result = Run("check 1000, check 1001, click 1002, dismiss, click 1002, dismiss");

  std::vector<Box> boxes = Boxes(result);
  ASSERT_GE(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (Box{"Error", c.text}));
  EXPECT_EQ(WindowsFiles(), (std::vector<std::string>{"uartdrv.dll", "voltmon.dll"}));
  // The registry fix is independent of the files and stays applied.
  EXPECT_EQ(UnloadDelay(), 1500);
  if (c.retrySucceeds) {
    EXPECT_EQ(boxes, (std::vector<Box>{{"Error", c.text}, kResetNow}));
    EXPECT_TRUE(DriversAreNew());
    EXPECT_EQ(ceos::RebootRequests(), 1u);
  } else {
    EXPECT_EQ(boxes, (std::vector<Box>{{"Error", c.text}, {"Error", c.text}}));
    EXPECT_TRUE(DriversAreOld());
    EXPECT_EQ(ceos::RebootRequests(), 0u);
  }
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, DriverInstallFailure,
    ::testing::Values(CopyFailure{"FirstSourceMissing", "voltmon.ex_", nullptr, 0,
                                  "Cannot read \\My Documents\\voltmon.ex_", false},
                      CopyFailure{"SecondSourceMissing", "uartdrv.ex_", nullptr, 0,
                                  "Cannot read \\My Documents\\uartdrv.ex_", false},
                      CopyFailure{"FirstSourceUnreadable", nullptr, "CreateFileW", 1,
                                  "Cannot read \\My Documents\\voltmon.ex_", true},
                      CopyFailure{"SecondSourceUnreadable", nullptr, "CreateFileW", 2,
                                  "Cannot read \\My Documents\\uartdrv.ex_", true},
                      CopyFailure{"FirstDestinationUnwritable", nullptr, "CopyFileW", 1,
                                  "Cannot write \\Windows\\voltmon.dll", true},
                      CopyFailure{"SecondCopyFailsAfterFirst", nullptr, "CopyFileW", 2,
                                  "Cannot write \\Windows\\uartdrv.dll", true},
                      CopyFailure{"FirstSwapFails", nullptr, "MoveFileW", 2,
                                  "Cannot write \\Windows\\voltmon.dll", true},
                      CopyFailure{"SecondBackupFailsAfterFirstSwap", nullptr, "MoveFileW", 3,
                                  "Cannot write \\Windows\\uartdrv.dll", true},
                      CopyFailure{"SecondSwapFailsAfterFirstSwap", nullptr, "MoveFileW", 4,
                                  "Cannot write \\Windows\\uartdrv.dll", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerDevice, MissingWindowsFolderIsAnErrorNotASuccess) {
  fs::remove_all(root_ / "Windows");
  auto result = Run("check 1001, click 1002, dismiss");
  EXPECT_EQ(Boxes(result), (std::vector<Box>{{"Error", "Cannot write \\Windows\\voltmon.dll"}}));
  EXPECT_EQ(ceos::RebootRequests(), 0u);
}

}  // namespace
}  // namespace quillon_test
