/*
 * Fault guard: a region whose memory faults become an error path.
 *
 *     GUARD_TRY
 *         value = *callerPointer;
 *     GUARD_EXCEPT
 *         status = ERROR_INVALID_PARAMETER;
 *     GUARD_END
 *
 * (The three macros supply the braces; extra braces inside are harmless.)
 *
 * On the device this is structured exception handling (__try / __except).
 * On the host it is a per-thread stack of jump frames that the host OS's
 * SIGSEGV/SIGBUS handler unwinds to: entering a guard pushes a frame and saves
 * its jump point; a fault pops the innermost frame and jumps to it; the
 * block's normal end pops it.  No signal mask is saved or restored (the
 * handler never blocks the fault signals), so entering a guard costs no
 * system call.  The jump point is saved in one of two forms, both out-of-line
 * calls that return twice:
 *  - sigsetjmp(frame, 0), with siglongjmp from the handler: every build with
 *    a sanitizer (they intercept siglongjmp to keep their shadow stacks
 *    right) and every host but x86-64 (32-bit ARM, 32-bit x86);
 *  - on x86-64 otherwise, CeseamSaveJump of the host OS, eight stores of the
 *    callee-saved registers, the stack pointer and the return address (what
 *    sigsetjmp saves, without its pointer mangling and its call to save no
 *    mask), with CeseamJump from the handler.  The status IOCTL enters a
 *    guard on every call; this form makes the call some 5 % faster.
 * Both are tested at every optimisation level in every build that uses them
 * (tests/os/guard_levels.cpp).
 *
 * Why it holds when optimised.  A fault is not a call: to the compiler the
 * faulting access is an ordinary load or store, so the except branch must
 * be reachable in a way the compiler itself knows of, and the state there
 * must be one it promises.  Here that way is the second return of a call,
 * and the promises are documented:
 *  - sigsetjmp is a C library function, out of line, that both compilers
 *    treat as returning twice (GCC, "Common Function Attributes",
 *    returns_twice: "The compiler ensures that all registers are dead before
 *    calling such a function", with setjmp as the example; GCC and clang
 *    give the library's setjmp family that attribute by name, and
 *    CeseamSaveJump is declared with it).  The result
 *    of the call is unknown to the compiler, so the except branch stays in
 *    the object code, and what is live across the call is in memory or in
 *    the callee-saved registers that sigsetjmp saves and the jump restores;
 *  - the call is opaque, so no volatile access and no access to memory whose
 *    address has escaped (caller memory) is moved ahead of it: the jump point
 *    is saved before anything in the block can fault;
 *  - the jump comes from the signal handler, not from a function the guarded
 *    one called, and POSIX gives exactly that case its meaning ("As it
 *    bypasses the usual function call and return mechanisms, siglongjmp()
 *    shall execute correctly in contexts of interrupts, signals and any of
 *    their associated functions"): objects keep their values, except that
 *    non-volatile locals of the guarded function changed since sigsetjmp
 *    are indeterminate (the second rule below).
 * The push and the pop are thread-local stores in line (one access through
 * the thread pointer each, no call), fenced by empty asm statements with a
 * "memory" clobber, which "effectively forms a read/write memory barrier for
 * the compiler" (GCC, "Extended Asm", Clobbers): no access of the block
 * moves above the push or below the pop, so the handler always finds the
 * frame of the block that faulted, and a fault after the block is not
 * caught by it.
 *
 * The compiler's own __builtin_setjmp is not used.  GCC documents it for its
 * libraries' internal use ("You should use the standard C library functions
 * declared in <setjmp.h> in user code instead of the builtins", "Nonlocal
 * Gotos"), and its __builtin_longjmp "can only be called from a function
 * called (directly or indirectly) from the function calling
 * __builtin_setjmp", which a fault in the guarded function itself is not.
 * Expanded in line, it lets the compiler see the first return and no way
 * into the except branch: optimised builds dropped the branch and saved the
 * guarded function's own entry as the resume address, so a fault restarted
 * the function instead of taking the branch.  A jump-point save of our own in
 * assembly, out of line and marked returns_twice like sigsetjmp, is as sound.
 *
 * Rules that keep both expansions equivalent:
 *  - never leave the guarded block with return, goto, break or continue;
 *  - a local changed inside the guarded block and read after a fault must be
 *    volatile (the host's jump restores registers);
 *  - every access to memory that may fault is volatile or inside a call the
 *    compiler cannot see through, and a call's own accesses to it are
 *    volatile too: the compiler may move a plain access across another,
 *    drop a plain load whose value it does not need, move a plain store
 *    ahead of the access that faults (seen on ARM: a result stored before
 *    the byte stores that faulted) and widen a loop of plain stores (seen on
 *    x86-64: a byte copy done in 16-byte stores wrote nothing in front of a
 *    no-access page); neither the host's jump nor the device's handler would
 *    then find the state the code after the guard expects;
 *  - and the access is made inside a call from the guarded block to a
 *    function of another file, which no compiler can fold into the block:
 *    the device build's x86 compiler (clang's emulation of the platform's
 *    x86 exception handling, -fasync-exceptions) keeps a __try's scope
 *    only at the calls in it, and an access in line between them runs with
 *    the frame's try level already back at "outside", so that its fault
 *    ends the process (seen: Init's context probe and the ROM tag scan; the
 *    suites' runs on the device build's images, label pe, catch it).
 */
#ifndef CESEAM_GUARD_H
#define CESEAM_GUARD_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#include "types.h"

#ifdef UNDER_CE

/* EXCEPTION_EXECUTE_HANDLER: every fault in the guarded block runs the
 * except branch. */
#include <excpt.h>

#define GUARD_TRY __try {
#define GUARD_EXCEPT \
    }                \
    __except (EXCEPTION_EXECUTE_HANDLER) {
#define GUARD_END }

#else

#include <setjmp.h>

/* Which form saves the jump point (see above). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CESEAM_GUARD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CESEAM_GUARD_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(CESEAM_GUARD_SANITIZED)
#define CESEAM_GUARD_OWN_JUMP 1
#endif

#ifdef CESEAM_GUARD_OWN_JUMP
/* rbx, rbp, r12-r15, the stack pointer after the save's return, and the
 * address it returns to. */
typedef struct CeseamJumpBuffer {
    void *slots[8];
} CeseamJumpBuffer;
CESEAM_BEGIN_C
/* Saves the jump point and returns 0; returns again, with the value given
 * to CeseamJump, when the host OS's fault handler jumps to it. */
CESEAM_API int CeseamSaveJump(CeseamJumpBuffer *buffer) __attribute__((returns_twice));
CESEAM_END_C
#define CESEAM_GUARD_SAVE_(jump) CeseamSaveJump(&(jump))
#else
typedef sigjmp_buf CeseamJumpBuffer;
#define CESEAM_GUARD_SAVE_(jump) sigsetjmp(jump, 0)
#endif

/* One frame per entered guard, on the guarded function's stack. */
typedef struct CeseamGuardFrame {
    struct CeseamGuardFrame *previous;
    CeseamJumpBuffer jump;
} CeseamGuardFrame;

CESEAM_BEGIN_C
/* The calling thread's innermost frame (the host library's static TLS: one
 * thread-pointer-relative access, no call). */
extern __thread CeseamGuardFrame *CeseamGuardTop
    __attribute__((tls_model("initial-exec"), visibility("default")));
CESEAM_END_C

#define CESEAM_GUARD_FENCE_() __asm__ __volatile__("" ::: "memory")
#define CESEAM_GUARD_PUSH_(frame)                                \
    ((frame)->previous = CeseamGuardTop, CeseamGuardTop = (frame)); \
    CESEAM_GUARD_FENCE_()
#define CESEAM_GUARD_POP_(frame)               \
    CESEAM_GUARD_FENCE_();                     \
    CeseamGuardTop = (frame)->previous;        \
    CESEAM_GUARD_FENCE_()

/* The jump point is saved in the whole controlling expression of the if, one
 * of the places where the C standard lets a setjmp's result be tested. */
#define GUARD_TRY                                         \
    {                                                     \
        CeseamGuardFrame ceseam_guard_frame_;             \
        CESEAM_GUARD_PUSH_(&ceseam_guard_frame_);         \
        if (CESEAM_GUARD_SAVE_(ceseam_guard_frame_.jump) == 0) {
#define GUARD_EXCEPT                                      \
    CESEAM_GUARD_POP_(&ceseam_guard_frame_);              \
    }                                                     \
    else {
#define GUARD_END \
    }             \
    }

#endif /* UNDER_CE */

#endif /* CESEAM_GUARD_H */
