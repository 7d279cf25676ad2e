/*
 * What the device's C runtime library gives every module, as far as the
 * deliverables' compiled code refers to it: __fltused, which the compiler
 * references from any object that uses floating point, and
 * _except_handler3, the x86 handler that every function with a __try block
 * registers, with the two unwinds it is built on.  The device build links
 * this into each PE image, and the host's 32-bit x86 build runs those images,
 * so _except_handler3 is a working one.  Compiled for the device target only
 * (C++98, no headers).
 *
 * Written from the documented frame layout ("_except_handler3",
 * "_local_unwind2" in the C runtime reference, and M. Pietrek, "A Crash
 * Course on the Depths of Win32 Structured Exception Handling", MSJ 1997,
 * which describes the frame and the handler's steps).  A function with
 * __try blocks keeps, from EBP down:
 *
 *     EBP-0x04  try level: the index of the innermost scope-table entry
 *               whose __try is running, -1 outside every one
 *     EBP-0x08  its scope table
 *     EBP-0x0C  Handler = _except_handler3   } the registration the
 *     EBP-0x10  Next                          } chain at FS:[0] points to
 *     EBP-0x14  the EXCEPTION_POINTERS of the exception being filtered
 *     EBP-0x18  the ESP of the function's body
 *
 * so the establisher frame the dispatcher passes is EBP-0x10.  Each scope
 * entry is {enclosing try level, filter, handler}: the filter of an __except
 * and its block, or a null filter and the __finally block.  Filters,
 * __except blocks and __finally blocks all run with EBP set to the
 * function's own, which is how they see its locals; a filter and a __finally
 * block are called and return (a filter's value in EAX), an __except block
 * is jumped to and never returns here.  (clang's code for
 * i686-pc-windows-msvc, checked with llvm-objdump: the same registration and
 * slots, possibly further below EBP with the saved registers between, its
 * filters and __finally funclets re-deriving the frame from the EBP they are
 * given, and each __except block opening with "movl -24(%ebp), %esp".)
 *
 * The registers the C convention keeps (EBX, ESI, EDI) are not part of the
 * frame: a function compiled by the platform's compiler saves them in its
 * prologue whenever it has a __try, so whatever they hold when its __except
 * block is entered, its epilogue puts back its caller's.  clang saves them
 * only when the __try block makes a call; a __try around a plain load
 * (-fasync-exceptions) saves none and expects them to hold what they held at
 * the fault.  So an __except block entered after a fault in its own
 * function's body gets them from the fault's context: what that function had
 * in them, which is its caller's when it saved none.  A fault further in came
 * from a call, so the function saved them itself.
 *
 * The unwind of the frames above the one whose filter chose its handler is
 * done here, by walking FS:[0] (_global_unwind2): the platform documents no
 * unwind function that an image could import from coredll, and the import
 * table of the image stays what the device's would be.  Each handler above
 * the target is called with EXCEPTION_UNWINDING on a STATUS_UNWIND record and
 * taken off the chain, as RtlUnwind does.
 */
extern "C" {

int _fltused = 0x9875;

typedef unsigned long SehDword;

struct SehRecord {
    SehDword code;
    SehDword flags;
    SehRecord *nested;
    void *address;
    SehDword count;
    SehDword information[15];
};

struct SehPointers {
    SehRecord *record;
    void *context;
};

struct SehRegistration {
    SehRegistration *next;
    int(__cdecl *handler)(SehRecord *, SehRegistration *, void *, void *);
};

struct SehScope {
    long enclosing;
    void *filter;
    void *handler;
};

struct SehFrame {
    SehRegistration registration;
    const SehScope *scopeTable;
    long tryLevel;
};

/* Calls `code` with EBP = `ebp` (a filter or a __finally block); EAX back. */
long __cdecl SehCallWithFrame(void *code, void *ebp);
/* Loads EBX, ESI and EDI from `saved` (unless null: {EBX, ESI, EDI}), ESP
 * from EBP-0x18, and jumps to `code` with EBP = `ebp`. */
__declspec(noreturn) void __cdecl SehJumpWithFrame(void *code, void *ebp, const SehDword *saved);

void __cdecl _local_unwind2(SehFrame *frame, long stop);
void __cdecl _global_unwind2(SehRegistration *target);
int __cdecl _except_handler3(SehRecord *record, SehFrame *frame, void *context,
                             void *dispatcher);
}

/* Both helpers save and restore the registers the C convention keeps, since
 * the code they enter belongs to another function's frame. */
__asm__(".text\n"
        "_SehCallWithFrame:\n"
        "  pushl %ebp\n"
        "  pushl %ebx\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl 20(%esp), %eax\n"
        "  movl 24(%esp), %ebp\n"
        "  calll *%eax\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebx\n"
        "  popl %ebp\n"
        "  retl\n"
        "_SehJumpWithFrame:\n"
        "  movl 12(%esp), %ecx\n"
        "  testl %ecx, %ecx\n"
        "  jz 1f\n"
        "  movl 0(%ecx), %ebx\n"
        "  movl 4(%ecx), %esi\n"
        "  movl 8(%ecx), %edi\n"
        "1:\n"
        "  movl 4(%esp), %eax\n"
        "  movl 8(%esp), %ebp\n"
        "  movl -24(%ebp), %esp\n"
        "  jmpl *%eax\n");

namespace {

const SehDword kUnwinding = 0x2;
const SehDword kExitUnwind = 0x4;
const SehDword kStatusUnwind = 0xC0000027UL;
const long kTryLevelNone = -1;
const int kContinueExecution = 0;
const int kContinueSearch = 1;
SehRegistration *const kEndOfChain = (SehRegistration *)~(unsigned long)0;
/* More steps than any function has try levels: a scope table whose enclosing
 * levels loop would otherwise keep the walk going for ever. */
const int kMaxSteps = 4096;
const unsigned kContextDwords = 0x2CC / 4; /* sizeof(CONTEXT) on x86 */
/* CONTEXT (x86 32-bit), in DWORDs: ContextFlags, Edi, Esi, Ebx, Esp. */
const unsigned kContextFlags = 0;
const unsigned kContextEdi = 0x9C / 4;
const unsigned kContextEsi = 0xA0 / 4;
const unsigned kContextEbx = 0xA4 / 4;
const unsigned kContextEsp = 0xC4 / 4;
const SehDword kContextFull = 0x10003; /* CONTEXT_CONTROL | CONTEXT_INTEGER */

SehRegistration *ChainHead()
{
    SehRegistration *head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(SehRegistration *head)
{
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

void Clear(void *memory, unsigned size)
{
    volatile char *bytes = (volatile char *)memory;
    for (unsigned i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

/* The registers the C convention keeps, for an __except block entered after
 * a fault in its own function's body (the context's ESP at the body's saved
 * ESP or between it and the registration), from the fault's context: {EBX,
 * ESI, EDI}; null when the fault came from further in (or the context has no
 * integer registers).  See the file's comment. */
const SehDword *FaultRegisters(SehFrame *frame, void *context, SehDword *saved)
{
    const SehDword *c = (const SehDword *)context;
    if (c == 0 || (c[kContextFlags] & kContextFull) != kContextFull) {
        return 0;
    }
    SehDword bodyEsp = ((SehDword *)frame)[-2];
    if (c[kContextEsp] < bodyEsp || c[kContextEsp] >= (SehDword)frame) {
        return 0;
    }
    saved[0] = c[kContextEbx];
    saved[1] = c[kContextEsi];
    saved[2] = c[kContextEdi];
    return saved;
}

void *FrameEbp(SehFrame *frame)
{
    return (char *)frame + 0x10;
}

} /* namespace */

/* Runs the __finally blocks from the frame's current try level outward, up
 * to but not including `stop`.  The try level moves out before each block
 * runs, so a block that faults is not run again by the unwind that follows. */
void __cdecl _local_unwind2(SehFrame *frame, long stop)
{
    for (int steps = 0; steps < kMaxSteps; ++steps) {
        long level = frame->tryLevel;
        if (level == kTryLevelNone || level == stop) {
            return;
        }
        const SehScope *entry = &frame->scopeTable[level];
        frame->tryLevel = entry->enclosing;
        if (entry->filter == 0) {
            SehCallWithFrame(entry->handler, FrameEbp(frame));
        }
    }
}

/* Unwinds every registration nearer than `target` and leaves `target` at the
 * head of the chain. */
void __cdecl _global_unwind2(SehRegistration *target)
{
    SehRecord record;
    Clear(&record, sizeof record);
    record.code = kStatusUnwind;
    record.flags = kUnwinding;
    /* A context for the handlers that look at one: nothing is resumed from it. */
    SehDword context[kContextDwords];
    Clear(context, sizeof context);
    SehRegistration *reg = ChainHead();
    while (reg != kEndOfChain && reg != target) {
        SehRegistration *dispatcher = 0;
        reg->handler(&record, reg, context, &dispatcher);
        reg = reg->next;
        SetChainHead(reg);
    }
}

int __cdecl _except_handler3(SehRecord *record, SehFrame *frame, void *context, void *dispatcher)
{
    (void)dispatcher;
    __asm__ __volatile__("cld");
    if ((record->flags & (kUnwinding | kExitUnwind)) != 0) {
        _local_unwind2(frame, kTryLevelNone);
        return kContinueSearch;
    }
    /* GetExceptionInformation in a filter reads this slot. */
    SehPointers pointers;
    pointers.record = record;
    pointers.context = context;
    ((SehPointers *volatile *)frame)[-1] = &pointers;
    long level = frame->tryLevel;
    for (int steps = 0; level != kTryLevelNone && steps < kMaxSteps; ++steps) {
        const SehScope *entry = &frame->scopeTable[level];
        if (entry->filter != 0) {
            long verdict = SehCallWithFrame(entry->filter, FrameEbp(frame));
            if (verdict < 0) {
                return kContinueExecution; /* EXCEPTION_CONTINUE_EXECUTION */
            }
            if (verdict > 0) { /* EXCEPTION_EXECUTE_HANDLER */
                _global_unwind2(&frame->registration);
                _local_unwind2(frame, level);
                frame->tryLevel = entry->enclosing;
                SehDword saved[3];
                SehJumpWithFrame(entry->handler, FrameEbp(frame),
                                 FaultRegisters(frame, context, saved));
            }
        }
        level = entry->enclosing;
    }
    return kContinueSearch;
}
