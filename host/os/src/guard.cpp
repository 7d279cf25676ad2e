// The fault guard: memory faults inside GUARD_TRY become its GUARD_EXCEPT
// branch.
//
// Each thread keeps a stack of jump frames (pushed and popped by the guard
// macros in line, a plain thread-local store each: no system call), each
// with a jump point saved without the signal mask, by sigsetjmp or on x86-64
// by CeseamSaveJump below (ceseam/guard.h says which and why).  One SIGSEGV
// and SIGBUS handler, installed when the library loads, pops the innermost
// frame and jumps to it (why that holds in optimised builds is in
// ceseam/guard.h).  It is installed with SA_NODEFER, so the signal is never
// blocked while it runs and jumping out of it needs no mask restored; the
// frames can therefore be saved without their signal mask.  With no frame
// active, the fault goes to whatever handler was installed before (a
// sanitizer's, say), or to the default action.
#include "internal.h"
#if defined(CEOS_PE_RUNTIME)
#include "seh/seh.h"
#endif

#include <csignal>
#include <pthread.h>
#include <cstring>
#include <setjmp.h>

// The thread's innermost frame.  Exported: the guards push and pop it in
// line.
extern "C" {
__attribute__((visibility("default"))) __thread CeseamGuardFrame* CeseamGuardTop
    __attribute__((tls_model("initial-exec"))) = nullptr;
}

#ifdef CESEAM_GUARD_OWN_JUMP
// CeseamSaveJump(buffer): the callee-saved registers, the stack pointer as
// the caller has it after the return, and the return address; returns 0.
// CeseamJump(buffer, value): restores them and returns `value` from that
// save.  Only the handler below calls CeseamJump, on the thread that saved.
__asm__(R"(
    .text
    .globl CeseamSaveJump
    .type CeseamSaveJump, @function
    .p2align 4
CeseamSaveJump:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    leaq 8(%rsp), %rdx
    movq %rdx, 48(%rdi)
    movq (%rsp), %rdx
    movq %rdx, 56(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size CeseamSaveJump, .-CeseamSaveJump

    .globl CeseamJump
    .hidden CeseamJump
    .type CeseamJump, @function
    .p2align 4
CeseamJump:
    .cfi_startproc
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 16(%rdi), %r12
    movq 24(%rdi), %r13
    movq 32(%rdi), %r14
    movq 40(%rdi), %r15
    movq 48(%rdi), %rsp
    movl %esi, %eax
    jmpq *56(%rdi)
    .cfi_endproc
    .size CeseamJump, .-CeseamJump
)");
extern "C" [[noreturn]] void CeseamJump(CeseamJumpBuffer* buffer, int value);
#endif

namespace {

struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;

void Chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = sig == SIGBUS ? gPreviousBus : gPreviousSegv;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // Default action: returning re-runs the faulting access, which now kills
  // the process with the original signal.
  std::signal(sig, SIG_DFL);
}

void OnFault(int sig, siginfo_t* info, void* context) {
#if defined(CEOS_PE_RUNTIME)
  // A fault in PE code, or in host code it called inside its own guarded
  // block, is a structured exception (seh/fault.cpp).
  if (ceos::pe::detail::TakeFault(sig, info, context)) return;
#endif
  CeseamGuardFrame* frame = CeseamGuardTop;
  if (frame == nullptr) {
    Chain(sig, info, context);
    return;
  }
  CeseamGuardTop = frame->previous;
  // SA_NODEFER already keeps the signal unblocked; a runtime that delivers
  // signals itself (a sanitizer's) may still block it while the handler
  // runs, so unblock it for the next fault.  This costs a system call on the
  // fault path only, never on guard entry.
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
#ifdef CESEAM_GUARD_OWN_JUMP
  CeseamJump(&frame->jump, 1);
#else
  siglongjmp(frame->jump, 1);
#endif
}

void Install() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPreviousSegv);
  sigaction(SIGBUS, &action, &gPreviousBus);
}

[[maybe_unused]] const bool kInstalled = (Install(), true);

}  // namespace
