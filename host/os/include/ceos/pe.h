// Code from PE images (the device build's x86 DLLs) in the host OS: what
// loads them, what their code runs on, and the boundary between their code
// and the host's.
//
// Each part keeps to its own section below.
#pragma once

#include <ceseam/platform.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#define CEOS_PE_API __attribute__((visibility("default")))

namespace ceos::pe {

// ---- the boundary --------------------------------------------------------
// PE code calls the platform's functions as the platform defines them on
// x86: __cdecl (the caller removes the arguments; the evidence is in
// tests/devicebuild/platform/include/windef.h), 32-bit pointers, wide
// strings of 16-bit units, a stack aligned to 4 bytes only.  The host OS is
// none of that but the first two: its API takes the host's 32-bit wchar_t,
// and g++ -m32 code assumes a 16-byte aligned stack at each call.  So each
// function that PE code imports is a host thunk that realigns the stack,
// converts the strings (UTF-16 in, host wide out and back) and calls the
// host function, which does the work, the fault injection and the thread's
// last error exactly as for native callers.
//
// A function of coredll.dll or ceddk.dll, as PE code imports it.  `address`
// is the thunk, or nullptr in a build that cannot run PE code (not 32-bit
// x86: the table still knows the names and their argument sizes).
// `argumentBytes` is what the caller pushes: four per argument.
struct HostExport {
  const char* name;
  void* address;
  unsigned argumentBytes;
};

// The export `function` (case-sensitive) of `dll` ("coredll.dll",
// "ceddk.dll", in any case); nullptr when either is unknown.
CEOS_PE_API const HostExport* FindHostExport(std::string_view dll, std::string_view function);

// Exports of `dll` implemented above the OS library (the dialog framework's
// window functions): added to what FindHostExport finds, from the library's
// static initialisation.  The entries must outlive every lookup.
CEOS_PE_API bool RegisterHostExports(std::string_view dll, std::span<const HostExport> exports);

// The conversions of the thunks.  UTF-16 to host wide: a surrogate pair
// becomes one character, a lone surrogate unit is kept as that value (a name
// the device compares unit by unit stays distinct and converts back
// unchanged).  Host wide to UTF-16: characters above U+FFFF as pairs.
CEOS_PE_API std::wstring FromUtf16(std::u16string_view text);
CEOS_PE_API std::u16string ToUtf16(std::wstring_view text);

// Checking mode (on unless turned off): each import is bound to a small stub
// that records the stack pointer, calls the thunk and, when the stack pointer
// differs after it (a host entry compiled with the wrong convention, popping
// its arguments), names DLL!function and the difference on standard error
// and aborts.  Applies to imports bound after the change.
CEOS_PE_API void SetCheckedCalls(bool on);
CEOS_PE_API bool CheckedCalls();

// What a PE import of `dll`!`function` binds to: the export's thunk, or in
// checking mode its checking stub.  nullptr when the name is unknown or the
// build cannot run PE code.
CEOS_PE_API void* BindHostImport(std::string_view dll, std::string_view function);

#if defined(CEOS_PE_RUNTIME)
// The checking stub for `entry` of `dll` (made once per entry and kept).
CEOS_PE_API void* CheckedStub(std::string_view dll, const HostExport& entry);

namespace detail {
// Calls `function` with `count` 32-bit arguments (first argument first) as
// __cdecl, and checks that it left the stack pointer where it was; if not,
// names `name`, the address and the difference on standard error and
// aborts.  Returns EDX:EAX.
extern "C" CEOS_PE_API std::uint64_t ceos_pe_call(void* function, const std::uint32_t* arguments,
                                                  unsigned count, const char* name);

template <typename T>
std::uint32_t Argument(T value) {
  static_assert(sizeof(T) <= 4 && (std::is_integral_v<T> || std::is_enum_v<T> ||
                                   std::is_pointer_v<T> || std::is_null_pointer_v<T>),
                "a PE function takes 32-bit scalars");
  if constexpr (std::is_pointer_v<T>)
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
  else if constexpr (std::is_null_pointer_v<T>)
    return 0;
  else
    return static_cast<std::uint32_t>(value);
}
}  // namespace detail

// Host -> PE call of a __cdecl function of 32-bit arguments (an entry point,
// DllMain, a thread's start routine, an exception handler), checked: a callee
// that pops its own arguments (compiled __stdcall) fails loudly, naming
// `name`.
template <typename R, typename... A>
R Call(void* function, const char* name, A... arguments) {
  const std::uint32_t words[sizeof...(A) > 0 ? sizeof...(A) : 1] = {detail::Argument(arguments)...};
  const std::uint64_t result = detail::ceos_pe_call(function, words, sizeof...(A), name);
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(result)));
  } else {
    static_assert(sizeof(R) <= 8 && (std::is_integral_v<R> || std::is_enum_v<R>),
                  "a PE function returns a scalar in EDX:EAX");
    return static_cast<R>(sizeof(R) == 8 ? result : static_cast<std::uint32_t>(result));
  }
}
#endif

}  // namespace ceos::pe
