// The dialog framework on the host: CCmdTarget, CWnd, CDialog and CWinApp,
// the window table behind HWND, the button control, modal loops for dialogs
// and message boxes, resource modules and icons.
//
// Modelled: windows created from a compiled DLGTEMPLATE with their ids,
// classes, texts, styles and rectangles; visibility, enabling, tab order and
// focus; push buttons and BS_AUTOCHECKBOX check boxes (BM_GETCHECK,
// BM_SETCHECK, BM_CLICK, BN_CLICKED); WM_COMMAND routed through message maps
// that chain to the base class's map; the default OK and Cancel handling;
// the title-bar OK button of WS_EX_CAPTIONOKBTN; WM_SETICON; centring on the
// owner or the work area.
// Not modelled: painting (see render.h), keyboard input other than Tab, Space
// and Escape, mouse positions, other control classes' behaviour, modeless
// windows, the message queue (SendMessageW calls the window procedure at
// once, as it does for a window of the calling thread).
//
// Everything runs on the application's one UI thread.
#include <ceos/backend.h>
#include <dialog/resources.h>
#include <dialog/runtime.h>

#include <dlfcn.h>

#include <algorithm>
#include <cwctype>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace dlg {
namespace {

constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr DWORD kErrorResourceNameNotFound = 1814;

// ---- modules and icons ------------------------------------------------------
struct Module {
  std::vector<Resource> resources;
};

// An HICON is the address of one of these. LoadIconW adds them to the registry and nothing here
// removes one, so a handle stays good for the rest of the process.
struct Icon {
  Module* module = nullptr;
  ResId name;
  IconInfo info;
};

struct Registry {
  // Held by pointer because an HINSTANCE is the address of its Module: the vector may grow or be
  // rotated while the handles already given out keep their meaning.
  std::vector<std::unique_ptr<Module>> modules;  // newest last
  bool appModuleLooked = false;
  Module* appModule = nullptr;
  std::vector<std::unique_ptr<Icon>> icons;
};

// Never destroyed: windows and icons may be touched by other statics' destructors.
Registry& Modules() {
  static Registry& registry = *new Registry;
  return registry;
}

// Compares addresses and never dereferences the handle, so a null or unregistered handle simply
// gives nullptr.
Module* ToModule(HINSTANCE h) {
  for (auto& m : Modules().modules)
    if (reinterpret_cast<HINSTANCE>(m.get()) == h) return m.get();
  return nullptr;
}

Module* AppModule() {
  Registry& reg = Modules();
  if (!reg.appModuleLooked) {
    // Set before the attempt, so a program without resources, or with resources that fail to
    // parse, is looked at once and the error is printed once.
    reg.appModuleLooked = true;
    auto* bytes = static_cast<const std::uint8_t*>(dlsym(RTLD_DEFAULT, "afx_module_resources"));
    auto* size =
        static_cast<const unsigned long*>(dlsym(RTLD_DEFAULT, "afx_module_resources_size"));
    if (bytes && size) {
      std::string error;
      HINSTANCE h = RegisterResourceModule({bytes, static_cast<std::size_t>(*size)}, &error);
      if (!h) std::fprintf(stderr, "dialog framework: application resources: %s\n", error.c_str());
      // The application's module is searched after any a test added.
      auto& mods = reg.modules;
      auto it = std::find_if(mods.begin(), mods.end(),
                             [&](auto& m) { return reinterpret_cast<HINSTANCE>(m.get()) == h; });
      if (it != mods.end()) {
        reg.appModule = it->get();
        // Moves the new module to the front and keeps the order of the others: [A, B, app] becomes
        // [app, A, B]. AfxFindResourceHandle walks from the back, so it reaches this module last.
        std::rotate(mods.begin(), it, it + 1);
      }
    }
  }
  return reg.appModule;
}

ResId ToResId(LPCWSTR name) {
  auto value = reinterpret_cast<ULONG_PTR>(name);
  // A resource name is either a string pointer or a 16-bit number stored in the pointer, as
  // MAKEINTRESOURCE does. A value of 101 has nothing above bit 15 and becomes ordinal 101;
  // anything larger is read as a zero-terminated string. A null name becomes ordinal 0 and is not
  // dereferenced.
  if ((value >> 16) == 0) return ResId{static_cast<std::uint16_t>(value)};
  std::u16string s;
  for (; *name; ++name) s.push_back(static_cast<char16_t>(*name));
  return ResId{s};
}

const Resource* Lookup(Module* module, std::uint16_t type, const ResId& name) {
  return module ? FindResource(module->resources, type, name) : nullptr;
}

// ---- windows ------------------------------------------------------------------
struct Window {
  HWND handle = nullptr;
  Window* parent = nullptr;
  bool isDialog = false;
  int id = 0;
  std::wstring windowClass;
  std::wstring text;
  DWORD style = 0;
  DWORD exStyle = 0;
  PixelRect dlu;
  PixelRect rect;  // dialogs: window on the screen; controls: within the client area
  int check = BST_UNCHECKED;
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  std::wstring typeface;
  int pointSize = 0;
  CWnd* object = nullptr;  // the object whose WindowProc handles messages
  CDialog* dialog = nullptr;
  std::unique_ptr<CWnd> wrapper;  // the control object GetDlgItem returns
  std::vector<Window*> children;  // tab order
  // Used on the dialog, not on the control: the child that has the focus, or nullptr when no child
  // can take it.
  Window* focus = nullptr;
  // Set by EndDialog and tested by the loop in DoModal. The window itself lives on until that loop
  // has finished, so a handler may go on using it after ending the dialog.
  bool ended = false;
  int result = 0;

  bool Visible() const { return (style & WS_VISIBLE) != 0; }
  bool Enabled() const { return (style & WS_DISABLED) == 0; }
};

struct Windows {
  std::map<HWND, std::unique_ptr<Window>> table;
  // Handles count up in steps of 0x10 (0x10000, 0x10010, ...) and are not reused, so the handle of
  // a destroyed window does not come to mean a newer one.
  std::uintptr_t next = 0x10000;
  Window desktop;
};

Windows& AllWindows() {
  // Allocated and never freed, because ~CWnd calls Find: a CWnd with static lifetime, such as the
  // one in CWnd::GetDesktopWindow, is destroyed at exit and still needs the table. The desktop
  // sits outside the table, so Find tests for it separately.
  static Windows& w = *[] {
    auto* ws = new Windows;
    ws->desktop.handle = reinterpret_cast<HWND>(std::uintptr_t{0x1000});
    ws->desktop.rect = {0, 0, kScreenWidth, kScreenHeight};
    ws->desktop.style = WS_VISIBLE;
    return ws;
  }();
  return w;
}

Window* Find(HWND h) {
  Windows& ws = AllWindows();
  if (h == ws.desktop.handle) return &ws.desktop;
  auto it = ws.table.find(h);
  return it == ws.table.end() ? nullptr : it->second.get();
}

Window* NewWindow() {
  Windows& ws = AllWindows();
  auto w = std::make_unique<Window>();
  w->handle = reinterpret_cast<HWND>(ws.next);
  ws.next += 0x10;
  Window* raw = w.get();
  ws.table.emplace(raw->handle, std::move(w));
  return raw;
}

// Drops a window tree's pointers to the program's own window objects, for a
// program whose run has ended under them (the framework's control wrappers
// are its own and stay).
void ForgetProgramObjects(Window* w) {
  for (Window* c : w->children) ForgetProgramObjects(c);
  // A control made by DoModal has a wrapper but no object, so there is nothing of the program's to
  // clear; a dialog has an object and no wrapper, so its pointer goes.
  if (w->wrapper == nullptr || w->object != w->wrapper.get()) w->object = nullptr;
  w->dialog = nullptr;
}

void DestroyWindowTree(Window* w) {
  // Children go first, since erasing the table entry frees the Window that holds the list.
  // Clearing m_hWnd beforehand tells the program's object that its window is gone, and keeps the
  // wrapper's destructor, which runs inside the erase, from looking up the entry being removed.
  for (Window* c : w->children) DestroyWindowTree(c);
  if (w->object) w->object->m_hWnd = nullptr;
  if (w->wrapper) w->wrapper->m_hWnd = nullptr;
  AllWindows().table.erase(w->handle);
}

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring ClassName(const ResId& id) {
  if (!id.IsOrdinal()) {
    std::wstring name = Wide(id.Name());
    // Window class names ignore case, and the rest of the code compares with L"button", so a
    // template that says "BUTTON" must end up in lower case.
    std::transform(name.begin(), name.end(), name.begin(), ::towlower);
    return name;
  }
  // The predefined class ordinals of the dialog template format. Another ordinal keeps its decimal
  // number, so 0x0090 gives "#144", which matches no behaviour here.
  switch (id.Ordinal()) {
    case 0x0080:
      return L"button";
    case 0x0081:
      return L"edit";
    case 0x0082:
      return L"static";
    case 0x0083:
      return L"listbox";
    case 0x0084:
      return L"scrollbar";
    case 0x0085:
      return L"combobox";
    default:
      return L"#" + std::to_wstring(id.Ordinal());
  }
}

ControlView MakeControlView(const Window* c, const Window* dialog) {
  ControlView v;
  v.id = c->id;
  v.windowClass = c->windowClass;
  v.text = c->text;
  v.style = c->style;
  v.exStyle = c->exStyle;
  v.dlu = c->dlu;
  v.pixels = c->rect;
  v.visible = c->Visible();
  v.enabled = c->Enabled();
  v.check = c->check;
  v.focused = dialog->focus == c;
  return v;
}

DialogView MakeView(const Window* d) {
  DialogView v;
  v.caption = d->text;
  v.style = d->style;
  v.exStyle = d->exStyle;
  v.typeface = d->typeface;
  v.pointSize = d->pointSize;
  v.dlu = d->dlu;
  v.window = d->rect;
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a plain
  // non-zero test would give a merely bordered dialog a title bar.
  int caption = (d->style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0;
  // Undoes the enlargement DoModal applied to the template's size. If the frame were 2 pixels and
  // the caption 20, a 200 by 120 window at 0,0 would have a client area of 196 by 96 at 2,22.
  v.client = {d->rect.x + kFrameWidth, d->rect.y + kFrameWidth + caption,
              d->rect.width - 2 * kFrameWidth, d->rect.height - 2 * kFrameWidth - caption};
  v.bigIcon = d->bigIcon;
  v.smallIcon = d->smallIcon;
  for (const Window* c : d->children) v.controls.push_back(MakeControlView(c, d));
  return v;
}

bool IsTabStop(const Window* c) { return c->Visible() && c->Enabled() && (c->style & WS_TABSTOP); }

void FocusFirstTabStop(Window* d) {
  d->focus = nullptr;
  for (Window* c : d->children)
    if (IsTabStop(c)) {
      d->focus = c;
      return;
    }
}

// ---- the run: action source, events, modal stack -------------------------------
struct Run {
  ActionSource* source = nullptr;
  const EventSink* sink = nullptr;
  std::vector<Event> events;
  std::vector<Window*> dialogs;  // modal stack
  int openBoxes = 0;
  std::wstring boxCaption, boxText;
};

Run* g_run = nullptr;
CWinApp* g_app = nullptr;
// Counts every live application object, while g_app keeps only the first, so that AfxWinMain can
// refuse to start when there is more than one.
int g_appCount = 0;

Event MakeEvent(Event::Kind kind) {
  Event e;
  e.kind = kind;
  return e;
}

void Emit(Event e) {
  if (!g_run) return;
  // The sink sees the event first, because the next line moves it into the record. A run started
  // by DoModal itself has no sink at all, hence the two tests.
  if (g_run->sink && *g_run->sink) (*g_run->sink)(e);
  g_run->events.push_back(std::move(e));
}

void Ignore(const std::string& note) {
  Event e = MakeEvent(Event::Kind::Ignored);
  e.note = note;
  Emit(std::move(e));
}

std::optional<Action> NextAction() {
  if (!g_run || !g_run->source) return std::nullopt;
  UiState state;
  // Holds the view that state.dialog points to. It lives only for this call, so an action source
  // must not keep the pointer after Next returns.
  std::optional<DialogView> view;
  if (!g_run->dialogs.empty()) {
    // Taken afresh for each action, so the source sees whatever the previous action and its
    // handlers changed. An empty result from this function means that no more input will come, and
    // the modal loops then close themselves.
    view = MakeView(g_run->dialogs.back());
    state.dialog = &*view;
  }
  state.messageBoxOpen = g_run->openBoxes > 0;
  state.messageBoxCaption = g_run->boxCaption;
  state.messageBoxText = g_run->boxText;
  return g_run->source->Next(state);
}

Window* ChildById(Window* d, int id) {
  for (Window* c : d->children)
    if (c->id == id) return c;
  return nullptr;
}

// A click on a control as the user makes it: the control takes the focus, an
// automatic check box toggles, and the parent hears BN_CLICKED.
void ClickControl(Window* c) {
  Window* d = c->parent;
  if (c->style & WS_TABSTOP) d->focus = c;
  // The toggle comes before the notification, so a BN_CLICKED handler that asks for BM_GETCHECK
  // already gets the new state. The class is tested too, because the low style bits mean other
  // things for other control classes.
  if ((c->style & BS_TYPEMASK) == BS_AUTOCHECKBOX && c->windowClass == L"button")
    c->check = c->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
  Event e = MakeEvent(Event::Kind::Clicked);
  e.id = c->id;
  e.text = c->text;
  // The dialog as the user sees it after the click: a program that ends
  // inside the click's handler (a restart) leaves it so.
  e.view = MakeView(d);
  Emit(std::move(e));
  SendMessageW(d->handle, WM_COMMAND, MAKEWPARAM(c->id, BN_CLICKED),
               reinterpret_cast<LPARAM>(c->handle));
}

// A control the user can reach, or nullptr with the reason reported.
Window* Reachable(Window* d, const Action& a) {
  // With duplicate ids the first control in template order is taken, even if it is hidden and a
  // later one is not.
  Window* c = ChildById(d, a.id);
  if (!c) {
    Ignore(Describe(a) + ": the dialog has no control " + std::to_string(a.id));
    return nullptr;
  }
  if (!c->Visible()) {
    Ignore(Describe(a) + ": control " + std::to_string(a.id) + " is hidden");
    return nullptr;
  }
  if (!c->Enabled()) {
    Ignore(Describe(a) + ": control " + std::to_string(a.id) + " is disabled");
    return nullptr;
  }
  return c;
}

void Command(Window* d, int id) {
  // Sent with no control handle, so it works even when the dialog has no button with that id, and
  // whether such a button is hidden or disabled. The message map sees the same id and code as for
  // a real button click.
  SendMessageW(d->handle, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

void Perform(Window* d, const Action& a) {
  using K = Action::Kind;
  switch (a.kind) {
    case K::Check:
    case K::Uncheck: {
      Window* c = Reachable(d, a);
      if (!c) return;
      if ((c->style & BS_TYPEMASK) != BS_AUTOCHECKBOX) {
        Ignore(Describe(a) + ": control " + std::to_string(a.id) + " is not a check box");
        return;
      }
      bool want = a.kind == K::Check;
      // Check and Uncheck name the wanted state, not a toggle: a box already in that state is left
      // alone, with no event and no BN_CLICKED.
      if ((c->check == BST_CHECKED) != want) ClickControl(c);
      return;
    }
    case K::Click:
      if (Window* c = Reachable(d, a)) ClickControl(c);
      return;
    case K::Space:
      // Tested again here because the program may have disabled the focused control since it took
      // the focus; only hiding it through ShowWindow moves the focus away.
      if (d->focus && IsTabStop(d->focus))
        ClickControl(d->focus);
      else
        Ignore(Describe(a) + ": no control has the focus");
      return;
    case K::Tab: {
      auto& kids = d->children;
      // Must come before the search below: with no children, kids.size() - 1 would wrap around and
      // the remainder would divide by zero.
      if (kids.empty()) {
        Ignore(Describe(a) + ": the dialog has no tab stop");
        return;
      }
      auto at = std::find(kids.begin(), kids.end(), d->focus);
      // With no focus the search starts from the last child, so the first step wraps to index 0.
      // With three children and the focus on index 1, the loop tries 2, 0 and then 1 itself, so a
      // sole tab stop keeps the focus.
      std::size_t start = at == kids.end() ? kids.size() - 1 : std::size_t(at - kids.begin());
      for (std::size_t step = 1; step <= kids.size(); ++step) {
        Window* c = kids[(start + step) % kids.size()];
        if (IsTabStop(c)) {
          d->focus = c;
          return;
        }
      }
      Ignore(Describe(a) + ": the dialog has no tab stop");
      return;
    }
    case K::TitleOk:
      if (!(d->exStyle & WS_EX_CAPTIONOKBTN)) {
        Ignore(Describe(a) + ": the dialog has no OK button in its title bar");
        return;
      }
      Command(d, IDOK);
      return;
    case K::Cancel:
      Command(d, IDCANCEL);
      return;
    case K::Dismiss:
      // An open box runs its own loop in MessageBoxW and takes the actions there, so a Dismiss
      // that arrives here has no box to close.
      Ignore(Describe(a) + ": no message box is open");
      return;
  }
}

}  // namespace

// Adding half the divisor rounds non-negative values to the nearest pixel. With a base unit of 6,
// for instance, 7 dialog units are 42 / 4 = 10.5 pixels, and (42 + 2) / 4 gives 11.
int DluToPixelsX(int dlu) { return (dlu * kBaseUnitX + 2) / 4; }
int DluToPixelsY(int dlu) { return (dlu * kBaseUnitY + 4) / 8; }

HINSTANCE RegisterResourceModule(std::span<const std::uint8_t> resBytes, std::string* error) {
  auto parsed = ParseRes(resBytes, error);
  // On failure nothing is registered, and the reason is whatever ParseRes put into error.
  if (!parsed) return nullptr;
  auto module = std::make_unique<Module>();
  module->resources = std::move(*parsed);
  HINSTANCE h = reinterpret_cast<HINSTANCE>(module.get());
  Modules().modules.push_back(std::move(module));
  return h;
}

void UnregisterResourceModule(HINSTANCE module) {
  auto& mods = Modules().modules;
  std::erase_if(mods, [&](auto& m) { return reinterpret_cast<HINSTANCE>(m.get()) == module; });
  // The module is already freed here, so only its address is compared. appModuleLooked stays set:
  // once removed, the application's own module is not loaded again.
  if (Modules().appModule == reinterpret_cast<Module*>(module)) Modules().appModule = nullptr;
}

const IconInfo* DescribeIcon(HICON icon) {
  for (auto& i : Modules().icons)
    if (reinterpret_cast<HICON>(i.get()) == icon) return &i->info;
  return nullptr;
}

RunResult RunWith(ActionSource& source, const std::function<int()>& body, const EventSink& sink) {
  Run run;
  run.source = &source;
  run.sink = &sink;
  // Remembered so that a run started inside another one hands control back to it at the end.
  Run* outer = g_run;
  g_run = &run;
  RunResult result;
  {
    // The program's top: a restart (or a power cut) inside the program ends
    // its run at that call, as it does on the device.
    ceos::ProgramScope program;
    try {
      result.exitCode = body();
    } catch (const ceos::ProgramEnded& ended) {
      // The program's frames are gone; its windows and boxes go with them,
      // unseen, and its main-window pointer with its dialog object.  The
      // window objects lived in those frames: they are not touched again.
      for (auto it = run.dialogs.rbegin(); it != run.dialogs.rend(); ++it) {
        // Must precede the destruction, which writes m_hWnd through the object pointer; that
        // object's stack frame no longer exists. The loop goes from the topmost dialog down.
        ForgetProgramObjects(*it);
        DestroyWindowTree(*it);
      }
      run.dialogs.clear();
      run.openBoxes = 0;
      if (g_app) g_app->m_pMainWnd = nullptr;
      // The exception skipped any code that would have put g_run back, such as the end of DoModal.
      // The event emitted below has to land in this run.
      g_run = &run;
      result.exitCode = 0;
      result.endedBy = ended.why;
      Event e = MakeEvent(Event::Kind::ProgramEnded);
      e.note = ended.why;
      Emit(std::move(e));
    }
  }
  g_run = outer;
  result.events = std::move(run.events);
  return result;
}

RunResult RunApplication(ActionSource& source, const EventSink& sink) {
  return RunWith(
      source, [] { return AfxWinMain(AfxGetInstanceHandle(), nullptr, nullptr, SW_SHOW); }, sink);
}

}  // namespace dlg

using namespace dlg;

// ---- platform functions ---------------------------------------------------------

extern "C" HICON WINAPI LoadIconW(HINSTANCE module, LPCWSTR name) {
  Module* m = ToModule(module);
  // A null or unknown module handle means the application's own resources. If there are none, m
  // stays null and the lookup below fails as for a missing name.
  if (!m) m = AppModule();
  ResId id = ToResId(name);
  // Loading the same name from the same module again returns the same handle, so icons can be
  // compared by handle and repeated loads add nothing.
  for (auto& i : Modules().icons)
    if (i->module == m && i->name == id) return reinterpret_cast<HICON>(i.get());
  const Resource* group = Lookup(m, kRtGroupIcon, id);
  if (!group) {
    SetLastError(kErrorResourceNameNotFound);
    return nullptr;
  }
  auto parsed = ParseIconGroup(group->data, nullptr);
  if (!parsed) return nullptr;
  auto icon = std::make_unique<Icon>();
  icon->module = m;
  icon->name = id;
  for (const IconDirEntry& e : parsed->entries) {
    // The directory stores each dimension in one byte, where 0 stands for 256.
    IconInfo::Image image{e.width ? e.width : 256, e.height ? e.height : 256, e.bitCount};
    // The image's own header is more exact than the directory and replaces its values. If the
    // image is absent or does not parse, the directory's values stay. A header height of 64
    // describes an icon 32 pixels high.
    if (const Resource* r = Lookup(m, kRtIcon, ResId{e.id}))
      if (auto h = ParseIconImage(r->data, nullptr)) {
        image.width = h->width;
        image.height = h->height / 2;  // the XOR and AND masks
        image.bitCount = h->bitCount;
      }
    icon->info.images.push_back(image);
  }
  HICON h = reinterpret_cast<HICON>(icon.get());
  Modules().icons.push_back(std::move(icon));
  return h;
}

extern "C" HWND WINAPI GetDesktopWindow(void) { return AllWindows().desktop.handle; }

namespace {

// Handles messages for windows without an object, which includes the controls DoModal creates, and
// those that CWnd::WindowProc passes on. Messages not listed return 0.
LRESULT DefaultProc(Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      // The result goes back to DoModal, which places the initial focus only when it is non-zero.
      return w->dialog ? w->dialog->OnInitDialog() : TRUE;
    case WM_SETICON: {
      HICON icon = reinterpret_cast<HICON>(lParam);
      HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
      HICON previous = slot;
      slot = icon;
      return reinterpret_cast<LRESULT>(previous);
    }
    case BM_GETCHECK:
      return w->windowClass == L"button" ? w->check : 0;
    case BM_SETCHECK:
      // Push buttons have no check state and ignore the message. Unlike BM_CLICK, this changes the
      // state silently: no event is emitted and the parent gets no BN_CLICKED.
      if (w->windowClass == L"button" && (w->style & BS_TYPEMASK) != BS_PUSHBUTTON &&
          (w->style & BS_TYPEMASK) != BS_DEFPUSHBUTTON)
        w->check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
      return 0;
    case BM_CLICK:
      // ClickControl uses the parent without testing it, so a window without one must be stopped
      // here.
      if (w->windowClass == L"button" && w->parent) ClickControl(w);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(window);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  // A dialog's object gets the message first: CWnd::WindowProc sends WM_COMMAND through OnCommand
  // and OnCmdMsg to the message maps. The call returns only when the handler is done, including
  // any dialog or message box that the handler opened.
  if (w->object) return w->object->WindowProc(message, wParam, lParam);
  return DefaultProc(w, message, wParam, lParam);
}

extern "C" int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  (void)owner;
  Event shown = MakeEvent(Event::Kind::MessageBoxShown);
  shown.caption = caption ? caption : L"Error";
  shown.text = text ? text : L"";
  shown.style = type;
  // The dialog behind the box, as it is while the box is up.
  if (g_run && !g_run->dialogs.empty()) shown.view = MakeView(g_run->dialogs.back());
  std::wstring savedCaption, savedText;
  if (g_run) {
    // Put back when the box closes, so that the state describes any box that was already open.
    // openBoxes is a count, not a flag, for the same reason.
    savedCaption = g_run->boxCaption;
    savedText = g_run->boxText;
    g_run->boxCaption = shown.caption;
    g_run->boxText = shown.text;
    ++g_run->openBoxes;
  }
  // Passed as a copy, not moved, because the closing event below reads the caption and text again.
  Emit(shown);

  // Only a box with OK and Cancel can be cancelled. For other types the action is reported as
  // ignored and the box stays up.
  bool hasCancel = (type & MB_TYPEMASK) == MB_OKCANCEL;
  int result = 0;
  // Zero means the box is still open; IDOK and IDCANCEL are both non-zero.
  while (result == 0) {
    std::optional<Action> a = NextAction();
    // No input left, or no run at all: the box answers IDOK, so that the program goes on instead
    // of waiting forever.
    if (!a) {
      Event e = MakeEvent(Event::Kind::ScriptEnded);
      e.note = "message box closed with OK";
      Emit(std::move(e));
      result = IDOK;
    } else if (a->kind == Action::Kind::Dismiss) {
      result = IDOK;
    } else if (a->kind == Action::Kind::Cancel && hasCancel) {
      result = IDCANCEL;
    } else {
      Ignore(Describe(*a) + ": a message box is open");
    }
  }

  if (g_run) {
    --g_run->openBoxes;
    g_run->boxCaption = savedCaption;
    g_run->boxText = savedText;
  }
  Event closed = MakeEvent(Event::Kind::MessageBoxClosed);
  closed.caption = shown.caption;
  closed.text = shown.text;
  closed.result = result;
  Emit(std::move(closed));
  return result;
}

// ---- CCmdTarget ------------------------------------------------------------------

CCmdTarget::CCmdTarget() = default;
CCmdTarget::~CCmdTarget() = default;

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  // The root of every map chain: the AfxSig_end entry ends the list at once, and the null base
  // pointer ends the walk in OnCmdMsg.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
  // Starts at the object's own map and moves towards the base classes, stopping at the first
  // match. A dialog class with its own entry for IDOK therefore hides the one in CDialog, whose
  // OnOK runs only if the handler calls it.
  for (const AFX_MSGMAP* map = GetMessageMap(); map;
       map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig_end; ++e) {
      // An entry covers the id range nID to nLastID, both included; for a single control the two
      // are equal.
      if (e->nMessage == WM_COMMAND && e->nCode == static_cast<UINT>(nCode) && nID >= e->nID &&
          nID <= e->nLastID) {
        (this->*(e->pfn))();
        return TRUE;
      }
    }
  }
  return FALSE;
}

// ---- CWnd -------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() : m_hWnd(nullptr) {}

CWnd::~CWnd() {
  if (Window* w = Find(m_hWnd))
    if (w->object == this) w->object = nullptr;
  // The main window pointer must not outlive the window object.
  if (g_app && g_app->m_pMainWnd == this) g_app->m_pMainWnd = nullptr;
}

HWND CWnd::GetSafeHwnd() const { return m_hWnd; }

// The returned object belongs to the control's window: the caller must not delete it, nor keep it
// once the dialog's DoModal has returned. The result is nullptr before the dialog's window exists
// and for an unknown id.
CWnd* CWnd::GetDlgItem(int nID) const {
  Window* w = Find(m_hWnd);
  if (!w) return nullptr;
  Window* c = ChildById(w, nID);
  return c ? c->wrapper.get() : nullptr;
}

BOOL CWnd::ShowWindow(int nCmdShow) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  // Read before the style changes, because the return value is the earlier visibility, not
  // success. Every command other than SW_HIDE simply shows the window.
  BOOL was = w->Visible();
  if (nCmdShow == SW_HIDE)
    w->style &= ~static_cast<DWORD>(WS_VISIBLE);
  else
    w->style |= WS_VISIBLE;
  // A hidden control cannot keep the focus.
  if (w->parent && w->parent->focus == w && !w->Visible()) FocusFirstTabStop(w->parent);
  return was;
}

BOOL CWnd::IsWindowVisible() const {
  Window* w = Find(m_hWnd);
  return w && w->Visible();
}

void CWnd::CenterWindow(CWnd* pAlternateOwner) {
  Window* w = Find(m_hWnd);
  if (!w) return;
  PixelRect area{0, 0, kScreenWidth, kScreenHeight - kTaskBarHeight};
  Window* ref = pAlternateOwner ? Find(pAlternateOwner->m_hWnd) : w->parent;
  // The desktop as owner counts as no owner, so the dialog is centred on the work area without the
  // task bar, not on the full screen.
  if (ref && ref != &AllWindows().desktop) area = ref->rect;
  // A 200-pixel dialog over a 240-pixel area at x = 0 goes to 20. A 300-pixel one would go to -30
  // and is held at 0, which keeps its top left corner on the screen.
  w->rect.x = std::max(0, area.x + (area.width - w->rect.width) / 2);
  w->rect.y = std::max(0, area.y + (area.height - w->rect.height) / 2);
}

int CWnd::MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption, UINT nType) {
  // If there is no application object either, the caption stays null and MessageBoxW falls back to
  // "Error".
  if (!lpszCaption && g_app) lpszCaption = g_app->m_pszAppName;
  return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  // The flag gives the direction: FALSE, as in OnInitDialog, fills the controls from the members;
  // TRUE, as in OnOK, reads them back.
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

CWnd* PASCAL CWnd::GetDesktopWindow() {
  static CWnd desktop;
  desktop.m_hWnd = ::GetDesktopWindow();
  return &desktop;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) {
    // Returns 0 whether or not a handler was found, so the sender cannot tell if the command was
    // handled.
    OnCommand(wParam, lParam);
    return 0;
  }
  Window* w = Find(m_hWnd);
  return w ? DefaultProc(w, message, wParam, lParam) : 0;
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) { return OnCmdMsg(LOWORD(wParam), HIWORD(wParam)); }

// ---- CDialog ----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

int CDialog::DoModal() {
  LPCWSTR name = MAKEINTRESOURCE(m_nIDHelp);
  Module* module = ToModule(AfxFindResourceHandle(name, RT_DIALOG));
  const Resource* res = Lookup(module, kRtDialog, ToResId(name));
  std::string error;
  std::optional<DialogTemplate> t;
  if (res) t = ParseDialog(res->data, &error);
  // A missing or malformed template is reported and ends the call with -1 before any window exists
  // or g_run changes, so there is nothing to undo.
  if (!t) {
    Ignore("dialog " + std::to_string(m_nIDHelp) +
           (res ? ": bad template: " + error : std::string(": no such template")));
    return -1;
  }

  // A dialog run outside RunApplication has no user: it ends at once.
  ScriptSource nobody({});
  Run local;
  local.source = &nobody;
  Run* run = g_run ? g_run : &local;
  Run* outer = g_run;
  g_run = run;

  Window* d = NewWindow();
  d->isDialog = true;
  d->parent = m_pParentWnd ? Find(m_pParentWnd->m_hWnd) : nullptr;
  d->windowClass = L"dialog";
  d->text = Wide(t->caption);
  d->style = t->style;
  d->exStyle = t->exStyle;
  d->typeface = Wide(t->typeface);
  d->pointSize = t->pointSize.value_or(0);
  d->dlu = {t->x, t->y, t->cx, t->cy};
  int caption = (t->style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0;
  // The template gives the size of the client area, so the frame on both sides and the caption are
  // added around it.
  d->rect = {DluToPixelsX(t->x), DluToPixelsY(t->y), DluToPixelsX(t->cx) + 2 * kFrameWidth,
             DluToPixelsY(t->cy) + 2 * kFrameWidth + caption};
  d->object = this;
  d->dialog = this;
  m_hWnd = d->handle;
  for (const DialogItem& item : t->items) {
    Window* c = NewWindow();
    c->parent = d;
    c->id = item.id;
    c->windowClass = ClassName(item.windowClass);
    c->text = item.title.IsOrdinal() ? std::wstring() : Wide(item.title.Name());
    c->style = item.style;
    c->exStyle = item.exStyle;
    c->dlu = {item.x, item.y, item.cx, item.cy};
    c->rect = {DluToPixelsX(item.x), DluToPixelsY(item.y), DluToPixelsX(item.cx),
               DluToPixelsY(item.cy)};
    c->wrapper = std::make_unique<CWnd>();
    c->wrapper->m_hWnd = c->handle;
    // Children keep the template's order, which is also the tab order that Tab and
    // FocusFirstTabStop follow.
    d->children.push_back(c);
  }

  // On the stack before WM_INITDIALOG, so that a message box or second dialog opened from
  // OnInitDialog finds this one beneath it.
  run->dialogs.push_back(d);
  // A zero result means that OnInitDialog leaves no focus for the framework to set. The shown
  // event comes after this step, so its view includes what OnInitDialog changed.
  if (SendMessageW(d->handle, WM_INITDIALOG, 0, 0)) FocusFirstTabStop(d);
  Event shown = MakeEvent(Event::Kind::DialogShown);
  shown.caption = d->text;
  shown.view = MakeView(d);
  Emit(std::move(shown));

  // If OnInitDialog already called EndDialog, the loop body never runs, yet both the shown and the
  // ended event are emitted.
  while (!d->ended) {
    std::optional<Action> a = NextAction();
    if (!a) {
      Event e = MakeEvent(Event::Kind::ScriptEnded);
      e.note = "dialog closed with Cancel";
      Emit(std::move(e));
      Command(d, IDCANCEL);
      // A dialog that refuses Cancel still ends here: there is nobody left.
      if (!d->ended) EndDialog(IDCANCEL);
      break;
    }
    Perform(d, *a);
  }

  Event ended = MakeEvent(Event::Kind::DialogEnded);
  ended.caption = d->text;
  ended.result = d->result;
  ended.view = MakeView(d);
  Emit(std::move(ended));
  // Copied out, like the view above, before the window is freed. The dialog also leaves the stack
  // first, so that run->dialogs never holds a destroyed window.
  int result = d->result;
  run->dialogs.pop_back();
  DestroyWindowTree(d);
  m_hWnd = nullptr;
  g_run = outer;
  return result;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::EndDialog(int nResult) {
  if (Window* w = Find(m_hWnd)) {
    // Only marks the window: the calling handler runs to its end and the loop in DoModal then
    // stops. If it is called twice, the last result counts.
    w->ended = true;
    w->result = nResult;
  }
}

void CDialog::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// ---- CWinApp ----------------------------------------------------------------------

namespace {
const wchar_t* DefaultAppName() {
  // Kept static because the application object stores only the pointer. The name is the
  // executable's file name without its extension, so /usr/bin/demo.exe gives "demo".
  static const std::wstring name = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::wstring(L"app") : exe.stem().wstring();
  }();
  return name.c_str();
}
}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName)
    : m_pMainWnd(nullptr), m_pszAppName(lpszAppName), m_hInstance(nullptr) {
  ++g_appCount;
  if (!g_app) g_app = this;
  // A name passed in is stored as a pointer, so that string must outlive the application object.
  if (!m_pszAppName) m_pszAppName = DefaultAppName();
}

CWinApp::~CWinApp() {
  --g_appCount;
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitApplication() { return TRUE; }
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::Run() { return ExitInstance(); }  // no message queue on the host
int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return g_app; }

HINSTANCE AfxGetInstanceHandle() { return reinterpret_cast<HINSTANCE>(AppModule()); }
HINSTANCE AfxGetResourceHandle() { return reinterpret_cast<HINSTANCE>(AppModule()); }

HINSTANCE AfxFindResourceHandle(LPCTSTR lpszName, LPCTSTR lpszType) {
  // Called for its effect: it makes sure the application's own resources are registered before the
  // search.
  AppModule();
  ResId name = ToResId(lpszName);
  auto type = static_cast<std::uint16_t>(reinterpret_cast<ULONG_PTR>(lpszType));
  auto& mods = Modules().modules;
  // Newest module first, so a module registered later overrides the application's resource of the
  // same type and name. If none has it, the application's handle is returned and the caller's own
  // lookup fails.
  for (auto it = mods.rbegin(); it != mods.rend(); ++it)
    if (FindResource((*it)->resources, type, name)) return reinterpret_cast<HINSTANCE>(it->get());
  return AfxGetResourceHandle();
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPTSTR, int) {
  CWinApp* app = AfxGetApp();
  if (!app || g_appCount != 1) {
    std::fprintf(stderr,
                 "dialog framework: the program must have exactly one application object\n");
    return -1;
  }
  app->m_hInstance = hInstance;
  // An InitInstance that returns FALSE is the usual way for a dialog-based program to finish: its
  // dialog has already run inside that call, and Run is skipped. Either way the exit code comes
  // from ExitInstance, unless the program overrides Run.
  if (!app->InitApplication() || !app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
