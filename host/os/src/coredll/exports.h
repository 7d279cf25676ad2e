// What the tables of coredll.dll and ceddk.dll are made of: the thunks that
// PE code calls and the entries that name them.
#pragma once

#include <ceos/pe.h>

#include "wide16.h"

#include <span>
#include <type_traits>
#include <string_view>

// A thunk is what PE code calls: __cdecl (the compiler's own on i386, the
// platform's), with a stack that may be aligned to 4 bytes only, realigned
// before any host code runs.
#if defined(__i386__)
#define CEOS_PE_THUNK __attribute__((force_align_arg_pointer, noinline))
#else
#define CEOS_PE_THUNK
#endif

namespace ceos::pe::detail {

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

// The tables (kernel_exports.cpp, system_exports.cpp).
std::span<const HostExport> KernelExports();  // coredll.dll: objects, threads, time, memory
std::span<const HostExport> SystemExports();  // coredll.dll: registry, files, power, the HAL
std::span<const HostExport> CeddkExports();   // ceddk.dll

#if defined(CEOS_PE_RUNTIME)
void* MakeCheckedStub(std::string_view dll, const HostExport& entry);  // checked_calls.cpp
#endif

// The address of the PE instruction that called the thunk this is used in:
// its return address, or, when the thunk was called by the checking stubs'
// shared entry, that entry's (whose frame pointer is the thunk's caller's).
#if defined(CEOS_PE_RUNTIME)
extern "C" char ceos_pe_checked_return[];  // right after the entry's call of the thunk
#define CEOS_PE_CALL_SITE()                                                                      \
  (__builtin_return_address(0) == static_cast<void*>(::ceos::pe::detail::ceos_pe_checked_return) \
       ? (*static_cast<void* const* const*>(__builtin_frame_address(0)))[1]                      \
       : __builtin_return_address(0))
#else
#define CEOS_PE_CALL_SITE() __builtin_return_address(0)
#endif

}  // namespace ceos::pe::detail
