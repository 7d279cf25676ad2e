// The host side of the dialog framework: what runs an application on this
// machine and what tests and tools see of its windows.
//
// A modal dialog, and each message box inside it, runs a modal loop that takes
// user actions from an ActionSource: a script for headless runs and tests, or
// the terminal.  Everything the user would see (dialogs shown and ended,
// message boxes, clicks, actions that could not be carried out) is reported as
// an Event.  All of it runs on the application's one UI thread.
#pragma once

#include <ceseam/afxwin.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dlg {

// ---- the screen as the device has it ------------------------------------
// A 240x320 display with a 26-pixel task bar at the bottom; dialogs centre
// in the work area above it.
inline constexpr int kScreenWidth = 240;
inline constexpr int kScreenHeight = 320;
inline constexpr int kTaskBarHeight = 26;
// Dialog base units of the 8-point System font: average character width 6
// and height 13 pixels.  x pixels = dlu * 6 / 4, y pixels = dlu * 13 / 8.
inline constexpr int kBaseUnitX = 6;
inline constexpr int kBaseUnitY = 13;
inline constexpr int kCaptionHeight = 20;
inline constexpr int kFrameWidth = 2;  // DS_MODALFRAME border, each side

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};
int DluToPixelsX(int dlu);
int DluToPixelsY(int dlu);

// ---- what a dialog looks like at one moment -----------------------------
struct ControlView {
  int id = 0;
  std::wstring windowClass;  // "button" for the ordinal 0x0080
  std::wstring text;
  DWORD style = 0;
  DWORD exStyle = 0;
  PixelRect dlu;     // template units, relative to the client area
  PixelRect pixels;  // relative to the client area
  bool visible = false;
  bool enabled = true;
  int check = BST_UNCHECKED;
  bool focused = false;
};
struct DialogView {
  std::wstring caption;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::wstring typeface;
  int pointSize = 0;
  PixelRect dlu;     // template units
  PixelRect window;  // whole window on the screen, frame and caption included
  PixelRect client;  // client area on the screen
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  std::vector<ControlView> controls;  // in template (tab) order
};

// ---- user actions -------------------------------------------------------
struct Action {
  enum class Kind {
    Check,    // click a check box if it is not checked
    Uncheck,  // click a check box if it is checked
    Click,    // click a control
    Dismiss,  // press OK in the open message box
    TitleOk,  // press the OK button in the dialog's title bar
    Cancel,   // close the dialog as with the Escape key
    Tab,      // move the focus to the next tab stop
    Space,    // press the control that has the focus
  };
  Kind kind = Kind::Click;
  int id = 0;        // for Check, Uncheck, Click
  std::string text;  // as written, for reports
};

// Control names a script may use besides numbers ("IDC_APPLY" -> 1002).
using NameTable = std::map<std::string, int, std::less<>>;

// One action: "check ID", "uncheck ID", "click ID", "dismiss", "title-ok",
// "cancel", "tab", "space".  Words may also be joined: "check:1000".
std::optional<Action> ParseAction(std::string_view text, const NameTable& names,
                                  std::string* error);
// Actions separated by commas, semicolons or new lines; '#' starts a comment.
std::optional<std::vector<Action>> ParseActions(std::string_view text, const NameTable& names,
                                                std::string* error);
std::string Describe(const Action& action);

// What the source can see when it is asked for the next action.
struct UiState {
  const DialogView* dialog = nullptr;  // the innermost modal dialog
  bool messageBoxOpen = false;
  std::wstring messageBoxCaption;
  std::wstring messageBoxText;
};

class ActionSource {
 public:
  virtual ~ActionSource() = default;
  // The next action, or nullopt when there are no more: the open message
  // box is then closed with OK and the dialog with Cancel.
  virtual std::optional<Action> Next(const UiState& state) = 0;
};

class ScriptSource final : public ActionSource {
 public:
  explicit ScriptSource(std::vector<Action> actions) : actions_(std::move(actions)) {}
  std::optional<Action> Next(const UiState& state) override;
  std::size_t Remaining() const { return actions_.size() - next_; }

 private:
  std::vector<Action> actions_;
  std::size_t next_ = 0;
};

// Reads actions from a terminal, one per line, after printing the dialog or
// message box that is waiting for them.  End of input ends the run.
class TerminalSource final : public ActionSource {
 public:
  TerminalSource(std::istream& in, std::ostream& out, NameTable names)
      : in_(in), out_(out), names_(std::move(names)) {}
  std::optional<Action> Next(const UiState& state) override;

 private:
  std::istream& in_;
  std::ostream& out_;
  NameTable names_;
};

// ---- what happened ------------------------------------------------------
struct Event {
  enum class Kind {
    DialogShown,       // after OnInitDialog; `view` holds the dialog
    DialogEnded,       // `result` is the EndDialog value; `view` just before
    MessageBoxShown,   // `caption`, `text`, `style`; `view`: the dialog behind it
    MessageBoxClosed,  // `result` is the button
    Clicked,           // a control took a click; `id`; `view` after the click
    Ignored,           // an action that could not be carried out; `note`
    ScriptEnded,       // no more actions; `note` says what was closed
    ProgramEnded,      // the run ended at a call: `note` is "restart" or "cut-off"
  };
  Kind kind = Kind::Ignored;
  int id = 0;
  int result = 0;
  UINT style = 0;
  std::wstring caption;
  std::wstring text;
  std::string note;
  std::optional<DialogView> view;
};
std::string Describe(const Event& event);
std::string Narrow(std::wstring_view text);  // UTF-8 for reports

using EventSink = std::function<void(const Event&)>;

struct RunResult {
  int exitCode = 0;
  std::vector<Event> events;
  // Empty when the program returned; "restart" when it ended at its restart
  // request, "cut-off" at a power cut (see ceos::ProgramEnded).
  std::string endedBy;
};

// Runs the process's application object (the static CWinApp) through the
// framework's entry, taking user actions from `source`.  The run is the
// program's run: a restart it asks for ends it at that call (nothing after
// it runs or is shown) and the result says so.  `sink`, when given,
// sees each event as it happens.
RunResult RunApplication(ActionSource& source, const EventSink& sink = {});
// Runs `body` (which opens dialogs or message boxes) with user actions from
// `source`; its result becomes the exit code.
RunResult RunWith(ActionSource& source, const std::function<int()>& body,
                  const EventSink& sink = {});

// ---- resources of modules ------------------------------------------------
// The application's module holds the resources linked into it (the symbols
// afx_module_resources and afx_module_resources_size).  Tests may add modules
// of their own; the newest is searched first.
HINSTANCE RegisterResourceModule(std::span<const std::uint8_t> resBytes, std::string* error);
void UnregisterResourceModule(HINSTANCE module);

// What LoadIconW returned: the group's images, in group order.
struct IconInfo {
  struct Image {
    int width = 0, height = 0, bitCount = 0;
  };
  std::vector<Image> images;
};
const IconInfo* DescribeIcon(HICON icon);

}  // namespace dlg
