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
 * SIGSEGV/SIGBUS handler unwinds to.  Entering a guard saves no signal mask,
 * so it costs no system call.  With GCC or clang on x86 the jump point is
 * the compiler's own __builtin_setjmp, which stores a frame pointer, a stack
 * pointer and a resume address instead of every register; the compiler keeps
 * the guarded function's other registers in its frame.  Sanitizer builds use
 * sigsetjmp instead: the sanitizers intercept siglongjmp to keep their
 * shadow stacks right, but cannot see the compiler's jump.
 *
 * Rules that keep both expansions equivalent:
 *  - never leave the guarded block with return, goto, break or continue;
 *  - a local changed inside the guarded block and read after a fault must be
 *    volatile (the host's jump restores registers);
 *  - every access to memory that may fault is volatile or inside a call the
 *    compiler cannot see through: the compiler may move a plain store across
 *    it (seen on ARM: a result stored before the byte stores that faulted),
 *    and neither the host's jump nor the device's handler would then find
 *    the state the code after the guard expects.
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

/* Whether __builtin_setjmp/__builtin_longjmp serve here: x86 only.  The
 * 32-bit ARM build's jump back from the fault handler with them crashed
 * (under qemu-user), so ARM keeps sigsetjmp. */
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CESEAM_GUARD_BUILTIN_JUMP 1
#endif

/* Whether the guards of this translation unit use it. */
#if defined(CESEAM_GUARD_BUILTIN_JUMP) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define CESEAM_GUARD_USE_BUILTIN_JUMP 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#undef CESEAM_GUARD_USE_BUILTIN_JUMP
#endif
#endif
#endif

/* How a frame's jump point was saved: set by the push, read by the handler. */
#define CESEAM_GUARD_SIGJMP 0
#define CESEAM_GUARD_BUILTIN 1

/* One layout for both forms, so the host library reads any frame alike. */
typedef struct CeseamGuardFrame {
    struct CeseamGuardFrame *previous;
    int kind;
    union {
        sigjmp_buf sig;
        void *builtin[5]; /* the size __builtin_setjmp requires */
    } jump;
} CeseamGuardFrame;

CESEAM_BEGIN_C
/* Push a frame whose jump point is saved with sigsetjmp (mask not saved), or
 * with __builtin_setjmp, on the calling thread's guard stack. */
CESEAM_API void CeseamGuardPush(CeseamGuardFrame *frame);
#ifdef CESEAM_GUARD_BUILTIN_JUMP
CESEAM_API void CeseamGuardPushBuiltin(CeseamGuardFrame *frame);
#endif
/* Pops the frame once the guarded block has completed without a fault.  After
 * a fault the host's handler has already popped it before jumping back. */
CESEAM_API void CeseamGuardPop(CeseamGuardFrame *frame);
CESEAM_END_C

#ifdef CESEAM_GUARD_BUILTIN_JUMP
CESEAM_BEGIN_C
/* The calling thread's innermost frame (the host library's static TLS). */
extern __thread CeseamGuardFrame *CeseamGuardTop
    __attribute__((tls_model("initial-exec"), visibility("default")));
CESEAM_END_C
#endif

/* The jump point is saved in the whole controlling expression of the if, the
 * one place where a setjmp's result may be tested.  The x86 form pushes and
 * pops in line; the empty asm statements keep the compiler from moving the
 * guarded block's memory accesses out past either end, which it might
 * otherwise do since they do not alias the frame pointer it stores. */
#ifdef CESEAM_GUARD_USE_BUILTIN_JUMP
#define CESEAM_GUARD_PUSH_(frame)                      \
    ((frame)->previous = CeseamGuardTop,               \
     (frame)->kind = CESEAM_GUARD_BUILTIN,             \
     CeseamGuardTop = (frame));                        \
    __asm__ __volatile__("" ::: "memory")
#define CESEAM_GUARD_SAVE_(frame) __builtin_setjmp((frame).jump.builtin)
#define CESEAM_GUARD_POP_(frame)                       \
    __asm__ __volatile__("" ::: "memory");             \
    CeseamGuardTop = (frame)->previous
#else
#define CESEAM_GUARD_PUSH_(frame) CeseamGuardPush(frame)
#define CESEAM_GUARD_SAVE_(frame) sigsetjmp((frame).jump.sig, 0)
#define CESEAM_GUARD_POP_(frame) CeseamGuardPop(frame)
#endif

#define GUARD_TRY                                         \
    {                                                     \
        CeseamGuardFrame ceseam_guard_frame_;             \
        CESEAM_GUARD_PUSH_(&ceseam_guard_frame_);         \
        if (CESEAM_GUARD_SAVE_(ceseam_guard_frame_) == 0) {
#define GUARD_EXCEPT                                      \
    CESEAM_GUARD_POP_(&ceseam_guard_frame_);              \
    }                                                     \
    else {
#define GUARD_END \
    }             \
    }

#endif /* UNDER_CE */

#endif /* CESEAM_GUARD_H */
