// Internal interfaces of the structured exception handling for code in PE
// images (32-bit x86 only):
//   thread_block.cpp  the thread information block on FS, per thread
//   fault.cpp         the fault signal's part: route a fault, hand it to the
//                     dispatcher on the faulting thread's own stack
//   switch.cpp        the two pieces in assembly: the dispatcher's entry after
//                     the signal returns, and the resumption of a context
//   dispatch.cpp      the walk along the chain, the unwind, the host's guard
//   unhandled.cpp     the end of a process at an unhandled exception
// images.cpp (every build) keeps the table of registered code ranges.
#pragma once

#include <ceos/seh.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace ceos::pe::detail {

// ---- images (images.cpp) ---------------------------------------------------
// Whether `address` lies in a registered image.  Lock-free: the fault signal's
// handler asks it.
bool InImage(std::uintptr_t address);

// ---- thread block (thread_block.cpp) --------------------------------------
// The calling thread's own block (never one inherited through FS), null if it
// has none.  One thread-local load; safe in a signal handler.
ThreadInformationBlock* OwnBlock();

// ---- the fault (fault.cpp) ---------------------------------------------------
// Called first by the host's SIGSEGV/SIGBUS handler.  True when the fault is
// a structured exception: the signal context has then been changed so that
// returning from the handler enters the dispatcher.  False: the host's guard
// or the previous handler takes it, as for any fault of host code.
bool TakeFault(int sig, siginfo_t* info, void* context);

// What the dispatcher's entry finds on the stack: the record and the context
// of the fault.  The context's FXSAVE image must be 16-byte aligned.
struct alignas(16) FaultFrame {
  std::uint32_t padding;
  Context context;
  ExceptionRecord record;
};
inline constexpr std::size_t kFaultFloatSave = 0x20;     // offset of context.FloatSave
inline constexpr std::size_t kFaultExtendedRegs = 0xD0;  // of context.ExtendedRegisters
static_assert(offsetof(FaultFrame, context) + offsetof(Context, FloatSave) == kFaultFloatSave);
static_assert(offsetof(FaultFrame, context) + offsetof(Context, ExtendedRegisters) ==
              kFaultExtendedRegs);
static_assert(kFaultExtendedRegs % 16 == 0);

// ---- assembly (switch.cpp) -------------------------------------------------
extern "C" {
// Entered with ESP at a FaultFrame (16-byte aligned), all other registers as
// at the fault except EIP: saves the floating-point state into the frame and
// calls CeosSehDispatchFault.
void CeosSehFaultEntry();
// Resumes execution in `context` (integer registers, EFLAGS, ESP, EIP, the
// x87 and SSE state); the segment registers are left as they are.  The
// context's FXSAVE image must be 16-byte aligned.
[[noreturn]] void CeosSehResume(const Context* context);
}

// ---- dispatch (dispatch.cpp) -----------------------------------------------
extern "C" [[noreturn]] void CeosSehDispatchFault(FaultFrame* frame);

// ---- unhandled (unhandled.cpp) -------------------------------------------
// From the signal handler, where nothing but write(2) is safe: a fault that
// cannot reach the dispatcher (no thread block, no stack left).
[[noreturn]] void TerminateFromSignal(const char* why, std::uintptr_t eip, std::uintptr_t address);

}  // namespace ceos::pe::detail
