// The tables of coredll.dll and ceddk.dll (their thunks and entries are made
// as ceos/pe_thunks.h says), the import checking stubs and the call site of
// a thunk.
#pragma once

#include <ceos/pe.h>
#include <ceos/pe_thunks.h>

#include <span>
#include <string_view>

namespace ceos::pe::detail {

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
