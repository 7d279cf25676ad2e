/* Stand-in for the platform's excpt.h: the values of an __except filter.
 * "try-except statement": EXCEPTION_EXECUTE_HANDLER (1) runs the handler,
 * https://learn.microsoft.com/en-us/cpp/cpp/try-except-statement */
#ifndef STANDIN_EXCPT_H
#define STANDIN_EXCPT_H

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#endif
