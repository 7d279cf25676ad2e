/*
 * What the device's C runtime library gives every module, as far as the
 * deliverables' compiled code refers to it: __fltused, which the compiler
 * references from any object that uses floating point, and
 * _except_handler3, the x86 handler that every function with a __try block
 * registers.  The device build check links the driver's image but never runs
 * it, so these only have to resolve the names; the device's runtime library
 * supplies the real ones.  Compiled for the device target only.
 */
extern "C" {

int _fltused = 0x9875;

/* (ExceptionRecord, EstablisherFrame, ContextRecord, DispatcherContext);
 * 1 is ExceptionContinueSearch. */
int __cdecl _except_handler3(void *record, void *frame, void *context, void *dispatcher)
{
    (void)record;
    (void)frame;
    (void)context;
    (void)dispatcher;
    return 1;
}
}
