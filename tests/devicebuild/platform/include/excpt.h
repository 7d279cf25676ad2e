/* Stand-in for the platform's excpt.h: the values of an __except filter and
 * the intrinsics a filter and a handler read.
 * "try-except statement": EXCEPTION_EXECUTE_HANDLER (1) runs the handler,
 * https://learn.microsoft.com/en-us/cpp/cpp/try-except-statement */
#ifndef STANDIN_EXCPT_H
#define STANDIN_EXCPT_H

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

/* The intrinsics behind them: "GetExceptionCode" and
 * "GetExceptionInformation" (in a filter or, for the code, the __except
 * block), "AbnormalTermination" (in a __finally block),
 * https://learn.microsoft.com/en-us/windows/win32/debug/getexceptioncode
 * https://learn.microsoft.com/en-us/windows/win32/debug/getexceptioninformation
 * https://learn.microsoft.com/en-us/windows/win32/debug/abnormaltermination */
#define GetExceptionCode _exception_code
#define GetExceptionInformation() ((struct _EXCEPTION_POINTERS *)_exception_info())
#define AbnormalTermination _abnormal_termination

#endif
