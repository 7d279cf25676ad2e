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
 * its jump point with sigsetjmp(frame, 0); a fault pops the innermost frame
 * and siglongjmps to it; the guarded block's normal end pops it again.  No
 * signal mask is saved or restored (the handler never blocks the fault
 * signals), so entering a guard costs no system call.  The one form serves
 * every host build: g++ and clang, every optimisation level, with and
 * without sanitizers (they intercept siglongjmp and keep their shadow stacks
 * right), x86-64 and 32-bit ARM.
 *
 * Why this form holds when optimised.  The fault is not a call: from the
 * compiler's view the guarded access is an ordinary load or store, and the
 * only ways into the except branch are the ones the compiler knows about.
 * With sigsetjmp that way is the second return of a call:
 *  - sigsetjmp is an out-of-line library function that the compiler treats
 *    as returning twice (GCC, "Common Function Attributes", returns_twice:
 *    "the compiler ensures that all registers are dead before calling such
 *    a function"; setjmp is its example, and both GCC and clang know the
 *    library's setjmp family by name).  The compiler cannot know what the
 *    call returns, so the except branch stays in the object code, and a
 *    value live across the call is where the jump puts it back: in a
 *    callee-saved register that the jump restores, or in memory;
 *  - the call is opaque: no volatile access, and no access to memory whose
 *    address has escaped (caller memory, the frame), moves before it, so
 *    the jump point is saved before anything in the block can fault;
 *  - POSIX gives siglongjmp out of a signal handler the same meaning as out
 *    of a call ("siglongjmp() will execute correctly in contexts of
 *    interrupts, signals and any of their associated functions"); objects
 *    keep their values except non-volatile locals of the guarded function
 *    changed since sigsetjmp, which are indeterminate (the first rule below).
 * The push and the pop are plain thread-local stores in line, fenced by
 * empty asm statements with a "memory" clobber (GCC, "Extended Asm",
 * Clobbers: the clobber "effectively forms a read/write memory barrier for
 * the compiler"): no access of the block can be moved above the push or
 * below the pop, so the handler always finds the frame of the block that
 * faulted, and a fault after the block is no longer caught by it.
 *
 * The compiler's own __builtin_setjmp is not used: GCC documents it as for
 * its libraries' internal use ("You should use the standard C library
 * functions declared in <setjmp.h> in user code instead of the builtins"),
 * and since it is expanded in line the compiler can prove the first return
 * and see no way into the except branch from a load or store.  Optimised
 * builds with it dropped the except branch and saved the function's entry
 * as the resume address, so faults were lost.
 *
 * Rules that keep both expansions equivalent:
 *  - never leave the guarded block with return, goto, break or continue;
 *  - a local changed inside the guarded block and read after a fault must be
 *    volatile (the host's jump restores registers);
 *  - every access to memory that may fault is volatile or inside a call the
 *    compiler cannot see through: the compiler may move a plain access
 *    across another, may drop a plain load whose value it does not need, and
 *    may move a plain store ahead of the access that faults (seen on ARM: a
 *    result stored before the byte stores that faulted); neither the host's
 *    jump nor the device's handler would then find the state the code after
 *    the guard expects.
 */
#ifndef CESEAM_GUARD_H
#define CESEAM_GUARD_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#include "types.h"

#ifdef UNDER_CE

#define GUARD_TRY __try {
#define GUARD_EXCEPT \
    }                \
    __except (EXCEPTION_EXECUTE_HANDLER) {
#define GUARD_END }

#else

#include <setjmp.h>

/* One frame per entered guard, on the guarded function's stack. */
typedef struct CeseamGuardFrame {
    struct CeseamGuardFrame *previous;
    sigjmp_buf jump;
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
        if (sigsetjmp(ceseam_guard_frame_.jump, 0) == 0) {
#define GUARD_EXCEPT                                      \
    CESEAM_GUARD_POP_(&ceseam_guard_frame_);              \
    }                                                     \
    else {
#define GUARD_END \
    }             \
    }

#endif /* UNDER_CE */

#endif /* CESEAM_GUARD_H */
