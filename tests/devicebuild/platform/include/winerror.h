/* Stand-in for the platform's winerror.h: the error codes the deliverables
 * return or compare.  "System Error Codes (0-499)",
 * https://learn.microsoft.com/en-us/windows/win32/debug/system-error-codes--0-499- */
#ifndef STANDIN_WINERROR_H
#define STANDIN_WINERROR_H

#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L

#endif
