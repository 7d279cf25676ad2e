// DllMain, called as the platform calls a DLL's entry point on x86:
// BOOL DllMain(HANDLE module, DWORD reason, LPVOID reserved), __cdecl, the
// caller removing the 12 bytes of arguments.  The call goes through a small
// stub that keeps the caller's stack pointer in a callee-saved register and
// restores it afterwards, so that an entry point built for another
// convention (one that pops its own arguments) is caught and reported
// instead of corrupting the host's stack.
#include "loader.h"

#if defined(CEOS_PE_RUNTIME) && CEOS_PE_RUNTIME
#if !defined(__i386__)
#error "CEOS_PE_RUNTIME needs a 32-bit x86 build"
#endif

// (entry, module, reason, reserved, &argumentBytesLeft) -> DllMain's EAX.
extern "C" std::uint32_t ceos_pe_call_entry(std::uint32_t entry, std::uint32_t module,
                                            std::uint32_t reason, std::uint32_t reserved,
                                            std::int32_t* argumentBytesLeft);
asm(R"(
    .text
    .p2align 4
    .globl ceos_pe_call_entry
    .hidden ceos_pe_call_entry
    .type ceos_pe_call_entry, @function
ceos_pe_call_entry:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, %esi
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %esi, %ecx
    subl %esp, %ecx
    movl %esi, %esp
    movl 24(%ebp), %edx
    movl %ecx, (%edx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size ceos_pe_call_entry, .-ceos_pe_call_entry
)");
#endif

namespace ceos::pe::detail {

#if defined(CEOS_PE_RUNTIME) && CEOS_PE_RUNTIME

Problem CallEntry(std::uintptr_t entry, std::uintptr_t module, DWORD reason) {
  constexpr std::int32_t kArgumentBytes = 12;
  std::int32_t left = 0;
  EnsureThreadBlock();  // DllMain's __try blocks chain through FS:[0]
  const std::uint32_t result = ceos_pe_call_entry(
      static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(module), reason, 0, &left);
  const std::string call =
      std::string("DllMain(") +
      (reason == DLL_PROCESS_ATTACH ? "DLL_PROCESS_ATTACH" : "DLL_PROCESS_DETACH") + ")";
  if (left == 0)
    return {ERROR_DLL_INIT_FAILED,
            call +
                " removed its own 12 bytes of arguments (a __stdcall entry point): the "
                "platform calls DllMain __cdecl, the caller removing them"};
  if (left != kArgumentBytes)
    return {ERROR_DLL_INIT_FAILED, call + " returned with " + std::to_string(left) +
                                       " bytes left of the 12 it was given on the stack"};
  if (result == FALSE && reason == DLL_PROCESS_ATTACH)
    return {ERROR_DLL_INIT_FAILED, call + " returned FALSE"};
  return {};
}

#else

Problem CallEntry(std::uintptr_t, std::uintptr_t, DWORD) {
  return Unsupported("running PE code needs the 32-bit x86 build (CEOS_PE_RUNTIME)");
}

#endif

}  // namespace ceos::pe::detail

namespace ceos::pe {
bool CanRunCode() {
#if defined(CEOS_PE_RUNTIME) && CEOS_PE_RUNTIME
  return true;
#else
  return false;
#endif
}
}  // namespace ceos::pe
