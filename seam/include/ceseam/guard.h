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
 * so it costs no system call.
 *
 * Rules that keep both expansions equivalent:
 *  - never leave the guarded block with return, goto, break or continue;
 *  - a local changed inside the guarded block and read after a fault must be
 *    volatile (the host's jump restores registers).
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

typedef struct CeseamGuardFrame {
    sigjmp_buf jump;
    struct CeseamGuardFrame *previous;
} CeseamGuardFrame;

CESEAM_BEGIN_C
/* Pushes a frame on the calling thread's guard stack. */
CESEAM_API void CeseamGuardPush(CeseamGuardFrame *frame);
/* Pops the frame once the guarded block has completed without a fault.  After
 * a fault the host's handler has already popped it before jumping back. */
CESEAM_API void CeseamGuardPop(CeseamGuardFrame *frame);
CESEAM_END_C

#define GUARD_TRY                                         \
    {                                                     \
        CeseamGuardFrame ceseam_guard_frame_;             \
        CeseamGuardPush(&ceseam_guard_frame_);            \
        if (sigsetjmp(ceseam_guard_frame_.jump, 0) == 0) {
#define GUARD_EXCEPT                                      \
    CeseamGuardPop(&ceseam_guard_frame_);                 \
    }                                                     \
    else {
#define GUARD_END \
    }             \
    }

#endif /* UNDER_CE */

#endif /* CESEAM_GUARD_H */
