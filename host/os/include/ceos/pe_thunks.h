// How a table of functions that PE code imports is made (the host OS's
// coredll.dll and ceddk.dll, and the window functions the dialog framework
// adds): the thunks PE code calls, their string arguments, and the entries
// that name them.  An entry's argument bytes are derived from the thunk, so
// that each argument is checked to be one 32-bit word.
#pragma once

#include <ceos/pe.h>

#include <string>
#include <type_traits>

// A thunk is what PE code calls: __cdecl (the compiler's own on i386, the
// platform's), with a stack that may be aligned to 4 bytes only, realigned
// before any host code runs.
#if defined(__i386__)
#define CEOS_PE_THUNK __attribute__((force_align_arg_pointer, noinline))
#else
#define CEOS_PE_THUNK
#endif

namespace ceos::pe::detail {

// A PE string argument (16-bit UTF-16 units) in the host's wide form
// (32-bit wchar_t) for the duration of a call; nullptr stays nullptr
// (a name the caller left out).
class WideArgument {
 public:
  explicit WideArgument(const char16_t* text)
      : null_(text == nullptr), value_(null_ ? std::wstring() : FromUtf16(text)) {}
  operator const wchar_t*() const { return null_ ? nullptr : value_.c_str(); }

 private:
  bool null_;
  std::wstring value_;
};

// Every argument of the platform's functions is one 32-bit word on the
// stack, whatever the host's pointer size.  (Deduced from a function
// pointer rather than taken as a type: a thunk's type carries its stack
// attribute, which a template argument would drop with a warning.)
template <typename R, typename... A>
constexpr unsigned ArgumentBytesOf(R (*)(A...)) {
#if defined(CEOS_PE_RUNTIME)
  static_assert(((sizeof(A) <= 4) && ...), "an argument of more than 32 bits");
  static_assert(sizeof(std::conditional_t<std::is_void_v<R>, int, R>) <= 4,
                "a result of more than 32 bits");
#endif
  return 4 * sizeof...(A);
}
template <typename R, typename... A>
constexpr unsigned ArgumentBytesOf(R (*function)(A...) noexcept) {
  return ArgumentBytesOf(static_cast<R (*)(A...)>(function));
}

// The thunk of a function whose arguments need no conversion: the same
// arguments, passed on.
template <auto F>
struct Forward;
template <typename R, typename... A, R (*F)(A...)>
struct Forward<F> {
  CEOS_PE_THUNK static R Call(A... arguments) noexcept { return F(arguments...); }
};

#if defined(CEOS_PE_RUNTIME)
#define CEOS_PE_ADDRESS(thunk) reinterpret_cast<void*>(thunk)
#else
#define CEOS_PE_ADDRESS(thunk) nullptr
#endif

// An entry whose host function takes PE arguments as they are.
#define CEOS_PE_FORWARD(name)                                             \
  ::ceos::pe::HostExport {                                                \
#name, CEOS_PE_ADDRESS(&::ceos::pe::detail::Forward <&::name>::Call), \
        ::ceos::pe::detail::ArgumentBytesOf(&::name)                      \
  }
// An entry whose thunk converts (strings, callbacks).
#define CEOS_PE_THUNKED(name, thunk)                                            \
  ::ceos::pe::HostExport {                                                      \
#name, CEOS_PE_ADDRESS(&thunk), ::ceos::pe::detail::ArgumentBytesOf(&thunk) \
  }

}  // namespace ceos::pe::detail
