// The window functions of coredll.dll, as PE code imports them: implemented
// by this framework, so it adds them to the host OS's table of coredll.dll
// (a process without the framework has no window system, and a PE image
// that imports them does not load there).
//
// Text arguments come as UTF-16 and reach the framework in the host's wide
// form; a resource name below 0x10000 is an integer identifier and passes as
// it is.  SendMessageW passes its arguments on unchanged: the framework
// handles no message whose parameters are text.
#include <ceos/pe.h>
#include <ceseam/afxwin.h>

#include <string>

namespace {

#if defined(__i386__)
#define DLG_PE_THUNK [[maybe_unused]] __attribute__((force_align_arg_pointer, noinline))
#else
#define DLG_PE_THUNK [[maybe_unused]]
#endif

class Text {
 public:
  explicit Text(const char16_t* text)
      : null_(text == nullptr), value_(null_ ? std::wstring() : ceos::pe::FromUtf16(text)) {}
  operator const wchar_t*() const { return null_ ? nullptr : value_.c_str(); }

 private:
  bool null_;
  std::wstring value_;
};

DLG_PE_THUNK HICON PeLoadIconW(HINSTANCE module, const char16_t* name) noexcept {
  if (reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF)  // MAKEINTRESOURCE
    return LoadIconW(module, reinterpret_cast<LPCWSTR>(name));
  const Text host(name);
  return LoadIconW(module, host);
}

DLG_PE_THUNK int PeMessageBoxW(HWND owner, const char16_t* text, const char16_t* caption,
                               UINT type) noexcept {
  const Text hostText(text);
  const Text hostCaption(caption);
  return MessageBoxW(owner, hostText, hostCaption, type);
}

DLG_PE_THUNK LRESULT PeSendMessageW(HWND window, UINT message, WPARAM wParam,
                                    LPARAM lParam) noexcept {
  return SendMessageW(window, message, wParam, lParam);
}

DLG_PE_THUNK HWND PeGetDesktopWindow() noexcept { return GetDesktopWindow(); }

#if defined(CEOS_PE_RUNTIME)
#define DLG_PE_ADDRESS(thunk) reinterpret_cast<void*>(&thunk)
#else
#define DLG_PE_ADDRESS(thunk) nullptr
#endif

const ceos::pe::HostExport kWindows[] = {
    {"GetDesktopWindow", DLG_PE_ADDRESS(PeGetDesktopWindow), 0},
    {"LoadIconW", DLG_PE_ADDRESS(PeLoadIconW), 8},
    {"MessageBoxW", DLG_PE_ADDRESS(PeMessageBoxW), 16},
    {"SendMessageW", DLG_PE_ADDRESS(PeSendMessageW), 16},
};

[[maybe_unused]] const bool kRegistered = ceos::pe::RegisterHostExports("coredll.dll", kWindows);

}  // namespace
