/* Stand-in for the platform's windows.h, the one header an application or a
 * driver includes for the core API; the reference pages name the headers it
 * brings in (Winbase.h, Winreg.h, Winuser.h, ...), and kfuncs.h, where the
 * pages put SetEvent and GetCurrentThread that programs call with windows.h
 * alone.  "Using the Windows
 * Headers", https://learn.microsoft.com/en-us/windows/win32/winprog/using-the-windows-headers */
#ifndef STANDIN_WINDOWS_H
#define STANDIN_WINDOWS_H

#include <windef.h>
#include <winerror.h>
#include <winbase.h>
#include <kfuncs.h>
#include <winreg.h>
#include <winuser.h>

#endif
