/*
 * Structured exception handling cases, compiled by the device build's
 * compiler with its flags and linked with its runtime stand-in: the
 * __try/__except/__finally code and the _except_handler3 frames exactly as
 * the device build makes them for voltmon.dll.  The host's tests load this
 * image and fault inside it.  Each case reports what its filters, handlers
 * and __finally blocks saw through a SehSeen of its caller's.
 */
#include <windows.h>
#include <excpt.h>
#include <ceseam/guard.h>

#include "cases.h"

namespace {

/* A count shared by every case, so that a case's steps show their order. */
volatile unsigned int Steps = 0;

unsigned int Step()
{
    Steps = Steps + 1;
    return Steps;
}

/* Notes the exception, then gives `verdict`. */
int Note(EXCEPTION_POINTERS *pointers, unsigned long code, SehSeen *seen, int verdict)
{
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    seen->filterCalls += 1;
    seen->code = code;
    seen->recordCode = record->ExceptionCode;
    seen->flags = record->ExceptionFlags;
    seen->address = (unsigned int)(ULONG_PTR)record->ExceptionAddress;
    seen->parameters = record->NumberParameters;
    seen->access = (unsigned int)record->ExceptionInformation[0];
    seen->target = (unsigned int)record->ExceptionInformation[1];
    seen->eip = pointers->ContextRecord->Eip;
    seen->filterStep = Step();
    return verdict;
}

__declspec(noinline) int ReadWithFinally(const volatile int *p, SehSeen *seen)
{
    int value = 0;
    __try {
        value = *p;
    }
    __finally {
        seen->finallyCalls += 1;
        seen->abnormal = AbnormalTermination() ? 1 : 0;
        seen->finallyStep = Step();
    }
    return value;
}

__declspec(noinline) int InnerDeclines(const volatile int *p, SehSeen *inner)
{
    int value = 0;
    __try {
        value = *p;
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), inner,
                   EXCEPTION_CONTINUE_SEARCH)) {
        inner->handled = 1;
    }
    return value;
}

} /* namespace */

extern "C" {

int __cdecl DllMain(HANDLE, DWORD, LPVOID)
{
    return TRUE;
}

/* *p inside __try; -1 when the __except block ran. */
int __cdecl SehRead(const volatile int *p, SehSeen *seen)
{
    int value = 0;
    __try {
        value = *p;
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), seen,
                   EXCEPTION_EXECUTE_HANDLER)) {
        seen->handled = 1;
        seen->handlerCode = GetExceptionCode();
        seen->handlerStep = Step();
        value = -1;
    }
    return value;
}

void __cdecl SehWrite(volatile int *p, int value, SehSeen *seen)
{
    __try {
        *p = value;
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), seen,
                   EXCEPTION_EXECUTE_HANDLER)) {
        seen->handled = 1;
        seen->handlerCode = GetExceptionCode();
    }
}

/* The inner __except (in the same function) declines, the outer one takes
 * the fault. */
int __cdecl SehNested(const volatile int *p, SehSeen *inner, SehSeen *outer)
{
    int value = 0;
    __try {
        __try {
            value = *p;
        }
        __except (Note(GetExceptionInformation(), GetExceptionCode(), inner,
                       EXCEPTION_CONTINUE_SEARCH)) {
            inner->handled = 1;
        }
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), outer,
                   EXCEPTION_EXECUTE_HANDLER)) {
        outer->handled = 1;
        value = -1;
    }
    return value;
}

/* The same with the declining __try in a function this one calls. */
int __cdecl SehNestedAcrossFrames(const volatile int *p, SehSeen *inner, SehSeen *outer)
{
    int value = 0;
    __try {
        value = InnerDeclines(p, inner);
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), outer,
                   EXCEPTION_EXECUTE_HANDLER)) {
        outer->handled = 1;
        value = -1;
    }
    return value;
}

/* A __finally in a function called from the __try: the unwind runs it after
 * the filter, before the __except block. */
int __cdecl SehFinallyAcrossFrames(const volatile int *p, SehSeen *seen)
{
    int value = 0;
    __try {
        value = ReadWithFinally(p, seen);
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), seen,
                   EXCEPTION_EXECUTE_HANDLER)) {
        seen->handled = 1;
        seen->handlerStep = Step();
        value = -1;
    }
    return value;
}

/* A __finally nested in the __try of this function's own __except: the
 * local unwind runs it. */
int __cdecl SehFinallyInFrame(const volatile int *p, SehSeen *seen)
{
    int value = 0;
    __try {
        __try {
            value = *p;
        }
        __finally {
            seen->finallyCalls += 1;
            seen->abnormal = AbnormalTermination() ? 1 : 0;
            seen->finallyStep = Step();
        }
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), seen,
                   EXCEPTION_EXECUTE_HANDLER)) {
        seen->handled = 1;
        seen->handlerStep = Step();
        value = -1;
    }
    return value;
}

/* The filter has `fix` make the page accessible and continues execution:
 * the load runs again.  After `giveUpAfter` filter calls it takes the
 * exception instead (so a fix that does not work cannot loop for ever). */
int __cdecl SehContinue(const volatile int *p, SehHostCall fix, SehSeen *seen,
                        unsigned int giveUpAfter)
{
    int value = 0;
    __try {
        value = *p;
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), seen,
                   seen->filterCalls + 1 >= giveUpAfter
                       ? EXCEPTION_EXECUTE_HANDLER
                       : (fix((void *)p), EXCEPTION_CONTINUE_EXECUTION))) {
        seen->handled = 1;
        value = -1;
    }
    return value;
}

/* A host function called inside __try. */
int __cdecl SehCallHost(SehHostCall call, void *argument, SehSeen *seen)
{
    int done = 0;
    __try {
        call(argument);
        done = 1;
    }
    __except (Note(GetExceptionInformation(), GetExceptionCode(), seen,
                   EXCEPTION_EXECUTE_HANDLER)) {
        seen->handled = 1;
    }
    return done;
}

/* The driver's own guard (ceseam/guard.h) as the device build expands it. */
int __cdecl SehGuarded(const volatile int *p)
{
    volatile int value = 0;
    GUARD_TRY
        value = *p;
    GUARD_EXCEPT
        value = -1;
    GUARD_END
    return value;
}

/* No __try at all. */
int __cdecl SehUnguarded(const volatile int *p)
{
    return *p;
}

/* A filter that faults itself. */
int __cdecl SehFaultingFilter(const volatile int *p)
{
    int value = 0;
    __try {
        value = *p;
    }
    __except (*p) {
        value = -1;
    }
    return value;
}
}
