// The dialog framework under the installer: message maps and their chaining,
// controls created from the template, check boxes, tab order and focus,
// the default OK and Cancel handling, nested message boxes, and the text
// form of user actions.
#include <ceos/backend.h>
#include <dialog/runtime.h>

#include <ceseam/afxwin.h>
#include <gtest/gtest.h>

#include <array>

namespace {

// A dialog on the installer's template with a map of its own.
class ProbeDlg : public CDialog {
 public:
  // The scripts address this template's controls by number: 1000 and 1001 are check boxes, 1002 is
  // the button.
  ProbeDlg() : CDialog(102) {}
  int presses = 0;
  int boxResult = 0;
  bool refuseCancel = false;
  // Starts at -1, which is neither BST_UNCHECKED (0) nor BST_CHECKED (1), so a test can tell that
  // OnPress never ran.
  LRESULT gpsCheck = -1;

 protected:
  void OnPress() {
    ++presses;
    gpsCheck = GetDlgItem(1000)->SendMessage(BM_GETCHECK, 0, 0);
    // The box takes its actions from the same script, so OnPress stays here until a "dismiss" or
    // the end of the script closes it.
    boxResult = MessageBox(L"pressed", L"Probe", MB_OK);
  }
  void OnCancel() override {
    // With refuseCancel set, the base handler that would end the dialog is skipped.
    if (!refuseCancel) CDialog::OnCancel();
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbeDlg, CDialog)
ON_BN_CLICKED(1002, OnPress)
END_MESSAGE_MAP()

struct Ran {
  int result;
  dlg::RunResult run;
};

// A script that does not parse is recorded as a failure and replaced by an empty list, so the
// dialog still runs and ends. The result of DoModal is captured separately from the run's own
// record.
Ran RunProbe(ProbeDlg& d, const std::string& script) {
  std::string error;
  auto actions = dlg::ParseActions(script, {}, &error);
  EXPECT_TRUE(actions) << error;
  dlg::ScriptSource source(actions.value_or(std::vector<dlg::Action>{}));
  int result = 0;
  auto run = dlg::RunWith(source, [&] { return result = d.DoModal(); });
  return {result, std::move(run)};
}

std::vector<dlg::Event::Kind> Kinds(const dlg::RunResult& r) {
  std::vector<dlg::Event::Kind> kinds;
  for (const auto& e : r.events) kinds.push_back(e.kind);
  return kinds;
}

// Keeps the view of the last event that carries one. The reference points into r.events, so r must
// outlive it; without any view the test fails and an empty static view is returned.
const dlg::DialogView& LastView(const dlg::RunResult& r) {
  const dlg::DialogView* v = nullptr;
  for (const auto& e : r.events)
    if (e.view) v = &*e.view;
  EXPECT_NE(v, nullptr);
  static const dlg::DialogView none;
  return v ? *v : none;
}

TEST(DialogFramework, OwnMapEntryThenBaseMapsOkAndCancel) {
  struct Case {
    const char* name;
    const char* script;
    int result;
    int presses;
  };
  // In the last row each click opens a box that the following dismiss closes, so presses reaches 2
  // before title-ok ends the dialog with IDOK.
  const std::array<Case, 3> cases = {{
      {"title-bar OK reaches the base class's IDOK", "title-ok", IDOK, 0},
      {"cancel reaches the base class's IDCANCEL", "cancel", IDCANCEL, 0},
      {"own entry handles 1002 without ending",
       "click 1002, dismiss, click 1002, dismiss, title-ok", IDOK, 2},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeDlg d;
    Ran r = RunProbe(d, c.script);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(d.presses, c.presses);
    EXPECT_EQ(d.m_hWnd, nullptr);  // the window is gone after DoModal
  }
}

TEST(DialogFramework, AutoCheckBoxTogglesOnEachClick) {
  ProbeDlg d;
  // Three clicks take the box from clear to checked, clear and checked again; an even number would
  // look the same as no clicks. Clicking 1002 then makes OnPress read the state.
  Ran r = RunProbe(d, "click 1000, click 1000, click 1000, click 1002, dismiss");
  EXPECT_EQ(d.gpsCheck, BST_CHECKED);
  const auto& v = LastView(r.run);
  EXPECT_EQ(v.controls[0].check, BST_CHECKED);
  EXPECT_EQ(v.controls[1].check, BST_UNCHECKED);
}

TEST(DialogFramework, CheckAndUncheckClickOnlyWhenTheStateDiffers) {
  ProbeDlg d;
  Ran r = RunProbe(d, "check 1000, check 1000, uncheck 1001");
  int clicks = 0;
  for (const auto& e : r.run.events) clicks += e.kind == dlg::Event::Kind::Clicked;
  // Only the first action clicks: the second finds 1000 already checked, and 1001 is clear from
  // the start.
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(LastView(r.run).controls[0].check, BST_CHECKED);
}

TEST(DialogFramework, TabOrderFollowsTheTemplateAndSpacePressesTheFocus) {
  ProbeDlg d;
  // Focus starts on 1000; tab to 1001, 1002, back to 1000; space toggles it.
  Ran r = RunProbe(d, "tab, tab, tab, space, tab, tab, space, dismiss");
  // The first space falls on 1000 and the second, two tabs later, on 1002, so the button is
  // pressed once.
  EXPECT_EQ(d.presses, 1);
  EXPECT_EQ(d.gpsCheck, BST_CHECKED);
  const auto& v = LastView(r.run);
  EXPECT_TRUE(v.controls[2].focused);
}

TEST(DialogFramework, MessageBoxIsModalUntilDismissed) {
  ProbeDlg d;
  // The second click and the first title-ok arrive while the box is open and are ignored; only the
  // title-ok after the dismiss ends the dialog.
  Ran r = RunProbe(d, "click 1002, click 1000, title-ok, dismiss, title-ok");
  EXPECT_EQ(r.result, IDOK);
  EXPECT_EQ(d.boxResult, IDOK);
  using K = dlg::Event::Kind;
  EXPECT_EQ(Kinds(r.run),
            (std::vector<K>{K::DialogShown, K::Clicked, K::MessageBoxShown, K::Ignored, K::Ignored,
                            K::MessageBoxClosed, K::DialogEnded}));
  // The click on 1000 was dropped, not held back until the box closed.
  EXPECT_EQ(LastView(r.run).controls[0].check, BST_UNCHECKED);
}

TEST(DialogFramework, EndOfScriptClosesBoxWithOkAndDialogWithCancel) {
  ProbeDlg d;
  // The script runs out with the box still open, so the box is closed first and then the dialog
  // under it.
  Ran r = RunProbe(d, "click 1002");
  EXPECT_EQ(d.boxResult, IDOK);
  EXPECT_EQ(r.result, IDCANCEL);
  ProbeDlg stubborn;
  stubborn.refuseCancel = true;
  EXPECT_EQ(RunProbe(stubborn, "cancel").result, IDCANCEL);  // ends all the same
}

TEST(DialogFramework, MissingTemplateFailsDoModal) {
  CDialog d(4711);
  dlg::ScriptSource none({});
  // Starts at 0 so that the -1 can only have come from DoModal.
  int result = 0;
  dlg::RunWith(none, [&] { return result = d.DoModal(); });
  EXPECT_EQ(result, -1);
}

TEST(DialogFramework, ActionsOnMissingOrHiddenControlsAreIgnored) {
  ProbeDlg d;
  std::string error;
  auto actions = dlg::ParseActions("click 1003, check 1002, dismiss", {}, &error);
  ASSERT_TRUE(actions) << error;
  dlg::ScriptSource source(*actions);
  auto run = dlg::RunWith(source, [&] { return d.DoModal(); });
  int ignored = 0;
  for (const auto& e : run.events) ignored += e.kind == dlg::Event::Kind::Ignored;
  EXPECT_EQ(ignored, 3);  // no such control, not a check box, no message box
  // "check 1002" must not turn into a press of the button.
  EXPECT_EQ(d.presses, 0);
}

TEST(DialogActions, TextForms) {
  const dlg::NameTable names = {{"IDC_APPLY", 1002}};
  struct Case {
    const char* text;
    bool ok;
    dlg::Action::Kind kind;
    int id;
  };
  using K = dlg::Action::Kind;
  // Hexadecimal 0x3E9 is 3*256 + 14*16 + 9 = 1001. The number 70000 is above 65535, the largest
  // 16-bit control id. In rows with ok false, kind and id are fillers that are not compared.
  const std::array<Case, 12> cases = {{
      {"check 1000", true, K::Check, 1000},
      {"uncheck:0x3E9", true, K::Uncheck, 1001},
      {"click IDC_APPLY", true, K::Click, 1002},
      {"Click idc_apply", true, K::Click, 1002},
      {"dismiss", true, K::Dismiss, 0},
      {"title-ok", true, K::TitleOk, 0},
      {"  tab ", true, K::Tab, 0},
      {"click", false, K::Click, 0},
      {"click 70000", false, K::Click, 0},
      {"click IDC_NOPE", false, K::Click, 0},
      {"dismiss now", false, K::Dismiss, 0},
      {"press 1002", false, K::Click, 0},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto a = dlg::ParseAction(c.text, names, &error);
    ASSERT_EQ(a.has_value(), c.ok) << error;
    if (a) {
      EXPECT_EQ(a->kind, c.kind);
      EXPECT_EQ(a->id, c.id);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  std::string error;
  // Semicolons and newlines both separate actions, "#" starts a comment and the blank line adds
  // nothing, which leaves three.
  auto list = dlg::ParseActions("check 1000; click 1002 # apply\n\ndismiss", names, &error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->size(), 3u);
  // One bad action rejects the whole list, and the error counts lines from 1.
  EXPECT_FALSE(dlg::ParseActions("check 1000\nbogus", names, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

// A restart asked for inside a dialog and a message box ends the whole run at
// the call: nothing after it runs, no window stays, and the framework is
// ready for the next program.
class RestartingDlg : public CDialog {
 public:
  RestartingDlg() : CDialog(102) {}
  int afterRestart = 0;

 protected:
  void OnPress() {
    MessageBox(L"before", L"Probe", MB_OK);
    DWORD returned = 0;
    // During a run this call does not return: control leaves OnPress and DoModal together.
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
    ++afterRestart;
    MessageBox(L"after", L"Probe", MB_OK);
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(RestartingDlg, CDialog)
ON_BN_CLICKED(1002, OnPress)
END_MESSAGE_MAP()

TEST(FrameworkRestart, EndsTheRunAtTheCall) {
  RestartingDlg d;
  dlg::ScriptSource source(*dlg::ParseActions("click 1002, dismiss, dismiss, title-ok", {}, nullptr));
  bool returned = false;
  auto run = dlg::RunWith(source, [&] {
    d.DoModal();
    returned = true;
    // A value other than 0, so the exitCode check below would notice if the lambda had returned.
    return 7;
  });
  EXPECT_EQ(run.endedBy, "restart");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(returned);
  EXPECT_EQ(d.afterRestart, 0);
  // The click and the first dismiss were used before the restart; the second dismiss and title-ok
  // remain.
  EXPECT_EQ(source.Remaining(), 2u);
  using K = dlg::Event::Kind;
  // There is no DialogEnded, because the dialog was abandoned and not closed.
  EXPECT_EQ(Kinds(run), (std::vector<K>{K::DialogShown, K::Clicked, K::MessageBoxShown,
                                        K::MessageBoxClosed, K::ProgramEnded}));
  EXPECT_FALSE(ceos::InProgram());

  // Outside a program's run the call returns, and the next run is whole.
  DWORD bytes = 0;
  EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &bytes));
  ProbeDlg probe;
  Ran next = RunProbe(probe, "click 1002, dismiss, title-ok");
  EXPECT_EQ(next.result, IDOK);
  EXPECT_TRUE(next.run.endedBy.empty());
  EXPECT_EQ(probe.presses, 1);
}

}  // namespace
