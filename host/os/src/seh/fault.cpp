// A fault that is a structured exception, from the signal to the dispatcher.
//
// Which faults: one whose EIP lies in a registered image, and one in host
// code while the thread's chain of exception registrations has a
// registration nearer (lower on the stack) than the innermost frame of the
// host's own fault guard.  The second is a host function that an image
// called from inside a guarded block, as the image calls the platform's DLLs
// on the device: there a fault in coredll is an exception on the calling
// thread, and the image's __except takes it (the driver calls
// FileTimeToSystemTime on a caller's pointer inside its guard).  Such a
// function is left the way the host guard leaves one today, so the same rule
// holds for it: it touches a caller's memory holding nothing that must be
// released.  Every other fault goes on to the host's guard or the previous
// handler, as before.
//
// Where the dispatch runs: not in the signal handler.  The handler writes the
// exception record and the context on the faulting thread's own stack, below
// its own frame, and changes the signal context so that returning from the
// signal enters the dispatcher there with ESP at that record, as the
// platform's kernel hands an exception to its user-mode dispatcher.  So the
// handlers, filters and __finally blocks that the dispatch runs, and the host
// functions they call (a filter that commits a page, one that takes a lock or
// prints), run as ordinary code of the thread, not inside a signal handler
// where almost nothing is safe to call; a fault inside a filter is an
// ordinary new fault, dispatched as a nested exception; and the floating-point
// and SSE registers the dispatcher sees and restores are the faulting code's,
// which the kernel has put back by the time the signal returns.  Resuming a
// context ("continue execution") is then a user-mode register load
// (switch.cpp), not a second trip through the kernel.
#include "seh.h"

#include <ceseam/guard.h>

#include <sys/ucontext.h>

#include <cstring>

namespace ceos::pe::detail {
namespace {

// Room left between the signal handler's frame and the record, for the calls
// the handler makes while it writes it.
constexpr std::uintptr_t kHandlerMargin = 2048;
// Stack the dispatch needs below the record: the dispatcher, the handlers and
// filters it calls, a nested fault's own record, the unhandled message.
constexpr std::uintptr_t kDispatchRoom = 32 * 1024;
constexpr unsigned kTrapPageFault = 14;
constexpr unsigned kPageFaultWrite = 0x2;  // the page-fault error code's W/R bit
constexpr greg_t kEflagsTrap = 0x100;
constexpr greg_t kEflagsDirection = 0x400;

void FillRecord(ExceptionRecord& record, const greg_t* g, const siginfo_t* info) {
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = kExceptionAccessViolation;
  record.ExceptionAddress = reinterpret_cast<void*>(g[REG_EIP]);
  record.NumberParameters = 2;
  if (static_cast<unsigned>(g[REG_TRAPNO]) == kTrapPageFault) {
    // [0] 0 read, 1 write; an instruction fetch is a read, the platform
    // documenting no other kind.  [1] the address the access went to.
    record.ExceptionInformation[0] = (g[REG_ERR] & kPageFaultWrite) != 0 ? 1 : 0;
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
  } else {
    // A general-protection fault (past FS's limit, a privileged instruction)
    // has no faulting address: all ones, as the platform reports one.
    record.ExceptionInformation[0] = 0;
    record.ExceptionInformation[1] = 0xFFFFFFFF;
  }
}

void FillContext(Context& context, const greg_t* g) {
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = kContextControl | kContextInteger | kContextSegments |
                         kContextFloatingPoint | kContextExtendedRegisters;
  context.SegGs = g[REG_GS] & 0xFFFF;
  context.SegFs = g[REG_FS] & 0xFFFF;
  context.SegEs = g[REG_ES] & 0xFFFF;
  context.SegDs = g[REG_DS] & 0xFFFF;
  context.Edi = g[REG_EDI];
  context.Esi = g[REG_ESI];
  context.Ebx = g[REG_EBX];
  context.Edx = g[REG_EDX];
  context.Ecx = g[REG_ECX];
  context.Eax = g[REG_EAX];
  context.Ebp = g[REG_EBP];
  context.Eip = g[REG_EIP];
  context.SegCs = g[REG_CS] & 0xFFFF;
  context.EFlags = g[REG_EFL];
  context.Esp = g[REG_ESP];
  context.SegSs = g[REG_SS] & 0xFFFF;
}

}  // namespace

bool TakeFault(int, siginfo_t* info, void* raw) {
  greg_t* g = static_cast<ucontext_t*>(raw)->uc_mcontext.gregs;
  const auto eip = static_cast<std::uintptr_t>(g[REG_EIP]);
  const auto esp = static_cast<std::uintptr_t>(g[REG_ESP]);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const bool inImage = InImage(eip);
  ThreadInformationBlock* block = OwnBlock();
  if (block == nullptr) {
    if (inImage)
      TerminateFromSignal("a fault in PE code on a thread with no thread block", eip, address);
    return false;
  }
  const auto head = reinterpret_cast<std::uintptr_t>(block->ExceptionList);
  const auto guard = reinterpret_cast<std::uintptr_t>(CeseamGuardTop);
  const bool chainNearer = block->ExceptionList != kEndOfChain && (guard == 0 || head < guard);
  if (!inImage && !chainNearer) return false;

  const auto low = reinterpret_cast<std::uintptr_t>(block->StackLimit);
  const auto high = reinterpret_cast<std::uintptr_t>(block->StackBase);
  if (esp < low + kDispatchRoom || esp > high) {
    TerminateFromSignal("stack overflow: no stack left to dispatch the exception", eip, address);
  }
  // Below the faulting ESP, and below this handler's frame when the signal
  // came on the thread's own stack (the kernel's signal frame is there).
  std::uintptr_t top = esp;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here >= low && here < top) top = here - kHandlerMargin;
  const std::uintptr_t at = (top - sizeof(FaultFrame)) & ~std::uintptr_t{15};
  if (top < low || at < low + kDispatchRoom) {
    TerminateFromSignal("stack overflow: no stack left to dispatch the exception", eip, address);
  }
  auto* frame = reinterpret_cast<FaultFrame*>(at);
  frame->padding = 0;
  FillRecord(frame->record, g, info);
  FillContext(frame->context, g);

  g[REG_ESP] = static_cast<greg_t>(at);
  g[REG_EIP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(&CeosSehFaultEntry));
  g[REG_EFL] &= ~(kEflagsTrap | kEflagsDirection);  // the C ABI's direction, no single-stepping
  return true;
}

}  // namespace ceos::pe::detail
