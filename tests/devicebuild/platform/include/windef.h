/* Stand-in for the platform's windef.h: the basic types.
 * Each type below is the one "Windows Data Types" defines and places in
 * WinDef.h: https://learn.microsoft.com/en-us/windows/win32/winprog/windows-data-types
 *
 * The calling convention.  The platform's API pages print no convention for
 * any function, and on x86 this platform is not the desktop: its functions,
 * and the functions it calls back (DllMain, thread start routines, window
 * procedures), are __cdecl there too, the caller removing the arguments.
 * What says so:
 *  - the issue tracker of a public layer that runs this platform's x86
 *    programs on the desktop: gweslab/wcecl issue #9 ("Convert ALL stdcall
 *    (WINAPI) exports ... to normal stubs", 2019) records that __stdcall is
 *    the wrong convention for the platform's API and that all of it is
 *    __cdecl; pull request #32 there ("Implement calling convention
 *    wrappers", 2024) had to wrap the desktop's __stdcall functions and
 *    callbacks before the platform's own x86 programs (freecell.exe and
 *    commctrl.dll) ran;
 *  - the Python library reference for ctypes, 2.5, section 14.14.2.4
 *    "Function prototypes" (https://docs.python.org/2.5/lib/ctypes-function-prototypes.html):
 *    on this platform WINFUNCTYPE, the prototype of the API's own
 *    convention, is the same as CFUNCTYPE, the C convention; the ctypes
 *    change that made it so (ctypes __init__.py revision 1.61.2.24, January
 *    2006, "Changes for windows CE", on the project's commit list) notes that
 *    the platform has no stdcall convention;
 *  - the device manager documents the stream entry points without any
 *    convention ("XXX_Init (Device Manager) (Windows CE 5.0)",
 *    https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms923697(v=msdn.10)),
 *    so a driver compiles them with the compiler's default, __cdecl, and the
 *    device manager calls what it finds by name that way.
 * The one public page that says __stdcall is about something else: the
 * vendor's knowledge-base article Q260567 ("BUG: LNK2019 When Building For
 * Pocket PC Emulation", https://jeffpar.github.io/kbarchive/kb/260/Q260567/)
 * concerns the emulation, which runs the platform's programs as ordinary
 * desktop programs on the desktop OS ("INFO: Troubleshooting Windows CE
 * Emulation", Q175029, https://library.thedatadungeon.com/msdn-1998-06/kb/Source/win32sdk/q175029.content.htm),
 * with the desktop's convention; it says nothing of a device's x86 image.
 *
 * So WINAPI, CALLBACK and APIENTRY are __cdecl here.  The import libraries
 * made from the .def files in ../lib then name each function without an @N
 * suffix, and an object that declared one __stdcall would ask for a name
 * they do not have: the link fails.  The device build's checks also refuse
 * any __stdcall symbol in the deliverables' objects (tests/devicebuild). */
#ifndef STANDIN_WINDEF_H
#define STANDIN_WINDEF_H

#include <winnt.h>

#define WINAPI __cdecl
#define CALLBACK __cdecl
#define APIENTRY WINAPI

typedef unsigned long DWORD;
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int UINT;
typedef unsigned long ULONG;
typedef unsigned short USHORT;
typedef unsigned char UCHAR;
typedef int INT;
typedef BYTE *PBYTE, *LPBYTE;
typedef DWORD *PDWORD, *LPDWORD;
typedef ULONG *PULONG;
typedef USHORT *PUSHORT;
typedef void *LPVOID;
typedef const void *LPCVOID;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef NULL
#define NULL 0
#endif

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef struct HWND__ *HWND;
typedef struct HICON__ *HICON;

#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

/* FILETIME: "FILETIME structure", 64-bit count of 100-ns intervals since
 * 1601, low half first; declared with the basic types.
 * https://learn.microsoft.com/en-us/windows/win32/api/minwinbase/ns-minwinbase-filetime */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

#endif
