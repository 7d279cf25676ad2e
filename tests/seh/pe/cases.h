/* What the structured exception handling cases in seh_cases.dll report to
 * their caller: the same layout in the device build (C++98, Microsoft ABI)
 * and in the host's 32-bit build, every field 32 bits. */
#ifndef SEH_CASES_H
#define SEH_CASES_H

/* What one filter, handler or __finally block saw, in the order they ran. */
struct SehSeen {
    unsigned int filterCalls;
    unsigned int code;         /* GetExceptionCode() in the filter */
    unsigned int recordCode;   /* ExceptionRecord->ExceptionCode */
    unsigned int flags;        /* ExceptionRecord->ExceptionFlags */
    unsigned int address;      /* ExceptionRecord->ExceptionAddress */
    unsigned int parameters;   /* NumberParameters */
    unsigned int access;       /* ExceptionInformation[0]: 0 read, 1 write */
    unsigned int target;       /* ExceptionInformation[1]: the address accessed */
    unsigned int eip;          /* ContextRecord->Eip */
    unsigned int handlerCode;  /* GetExceptionCode() in the __except block */
    unsigned int handled;      /* the __except block ran */
    unsigned int finallyCalls;
    unsigned int abnormal;     /* AbnormalTermination() in the __finally block */
    unsigned int filterStep;   /* when each ran, counting from 1 */
    unsigned int finallyStep;
    unsigned int handlerStep;
};

/* A host function the cases call: cdecl, one pointer argument. */
typedef void (*SehHostCall)(void *argument);

#endif
