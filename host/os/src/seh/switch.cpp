// The two pieces of the dispatch that C++ cannot express: entering the
// dispatcher with ESP at the fault's record, and resuming a context.
//
// CeosSehFaultEntry runs right after the fault signal returns, so the x87 and
// SSE registers still hold the faulting code's values: it saves them into
// the context (FXSAVE into ExtendedRegisters, then FNSAVE into FloatSave,
// which also gives the dispatcher a freshly initialised x87 unit) and calls
// the dispatcher with the stack aligned as this build's code expects.
//
// CeosSehResume loads a context: the SSE and x87 state (FXRSTOR, then FRSTOR,
// so that a handler's change to FloatSave wins), the integer registers,
// EFLAGS, ESP and EIP.  The last three cannot be loaded from memory after ESP
// has moved, so ECX, EFLAGS and EIP are first put just below the new ESP (the
// stack below ESP is free on x86) and popped from there.
#include "seh.h"

#define CEOS_SEH_STR2(x) #x
#define CEOS_SEH_STR(x) CEOS_SEH_STR2(x)

// Offsets in a Context, checked against the structure below.
#define CTX_FLOATSAVE 0x1C
#define CTX_EDI 0x9C
#define CTX_ESI 0xA0
#define CTX_EBX 0xA4
#define CTX_EDX 0xA8
#define CTX_ECX 0xAC
#define CTX_EAX 0xB0
#define CTX_EBP 0xB4
#define CTX_EIP 0xB8
#define CTX_EFLAGS 0xC0
#define CTX_ESP 0xC4
#define CTX_EXTENDED 0xCC
#define FRAME_FLOATSAVE 0x20
#define FRAME_EXTENDED 0xD0

namespace ceos::pe::detail {
static_assert(offsetof(Context, FloatSave) == CTX_FLOATSAVE);
static_assert(offsetof(Context, Edi) == CTX_EDI && offsetof(Context, Esi) == CTX_ESI);
static_assert(offsetof(Context, Ebx) == CTX_EBX && offsetof(Context, Edx) == CTX_EDX);
static_assert(offsetof(Context, Ecx) == CTX_ECX && offsetof(Context, Eax) == CTX_EAX);
static_assert(offsetof(Context, Ebp) == CTX_EBP && offsetof(Context, Eip) == CTX_EIP);
static_assert(offsetof(Context, EFlags) == CTX_EFLAGS && offsetof(Context, Esp) == CTX_ESP);
static_assert(offsetof(Context, ExtendedRegisters) == CTX_EXTENDED);
static_assert(kFaultFloatSave == FRAME_FLOATSAVE && kFaultExtendedRegs == FRAME_EXTENDED);
}  // namespace ceos::pe::detail

__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl CeosSehFaultEntry\n"
    ".hidden CeosSehFaultEntry\n"
    ".type CeosSehFaultEntry, @function\n"
    "CeosSehFaultEntry:\n"
    "  fxsave " CEOS_SEH_STR(FRAME_EXTENDED) "(%esp)\n"
    "  fnsave " CEOS_SEH_STR(FRAME_FLOATSAVE) "(%esp)\n"
    "  movl %esp, %eax\n"
    "  subl $12, %esp\n"
    "  pushl %eax\n"
    "  call CeosSehDispatchFault\n"
    "  ud2\n"
    ".size CeosSehFaultEntry, .-CeosSehFaultEntry\n"

    ".p2align 4\n"
    ".globl CeosSehResume\n"
    ".hidden CeosSehResume\n"
    ".type CeosSehResume, @function\n"
    "CeosSehResume:\n"
    "  movl 4(%esp), %ecx\n"
    "  fxrstor " CEOS_SEH_STR(CTX_EXTENDED) "(%ecx)\n"
    "  frstor " CEOS_SEH_STR(CTX_FLOATSAVE) "(%ecx)\n"
    "  movl " CEOS_SEH_STR(CTX_ESP) "(%ecx), %eax\n"
    "  subl $12, %eax\n"
    "  movl " CEOS_SEH_STR(CTX_ECX) "(%ecx), %edx\n"
    "  movl %edx, 0(%eax)\n"
    "  movl " CEOS_SEH_STR(CTX_EFLAGS) "(%ecx), %edx\n"
    "  movl %edx, 4(%eax)\n"
    "  movl " CEOS_SEH_STR(CTX_EIP) "(%ecx), %edx\n"
    "  movl %edx, 8(%eax)\n"
    "  movl " CEOS_SEH_STR(CTX_EDI) "(%ecx), %edi\n"
    "  movl " CEOS_SEH_STR(CTX_ESI) "(%ecx), %esi\n"
    "  movl " CEOS_SEH_STR(CTX_EBX) "(%ecx), %ebx\n"
    "  movl " CEOS_SEH_STR(CTX_EDX) "(%ecx), %edx\n"
    "  movl " CEOS_SEH_STR(CTX_EBP) "(%ecx), %ebp\n"
    "  movl %eax, %esp\n"
    "  movl " CEOS_SEH_STR(CTX_EAX) "(%ecx), %eax\n"
    "  popl %ecx\n"
    "  popfl\n"
    "  ret\n"
    ".size CeosSehResume, .-CeosSehResume\n");
