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
#include <ceos/pe_thunks.h>
#include <ceseam/afxwin.h>

namespace {

using ceos::pe::detail::WideArgument;

CEOS_PE_THUNK HICON PeLoadIconW(HINSTANCE module, const char16_t* name) noexcept {
  if (reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF)  // MAKEINTRESOURCE
    return LoadIconW(module, reinterpret_cast<LPCWSTR>(name));
  const WideArgument host(name);
  return LoadIconW(module, host);
}

CEOS_PE_THUNK int PeMessageBoxW(HWND owner, const char16_t* text, const char16_t* caption,
                                UINT type) noexcept {
  const WideArgument hostText(text);
  const WideArgument hostCaption(caption);
  return MessageBoxW(owner, hostText, hostCaption, type);
}

const ceos::pe::HostExport kWindows[] = {
    CEOS_PE_FORWARD(GetDesktopWindow),
    CEOS_PE_THUNKED(LoadIconW, PeLoadIconW),
    CEOS_PE_THUNKED(MessageBoxW, PeMessageBoxW),
    CEOS_PE_FORWARD(SendMessageW),
};

[[maybe_unused]] const bool kRegistered = ceos::pe::RegisterHostExports("coredll.dll", kWindows);

}  // namespace
