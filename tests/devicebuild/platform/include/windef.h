/* Stand-in for the platform's windef.h: the basic types.
 * Each type below is the one "Windows Data Types" defines and places in
 * WinDef.h: https://learn.microsoft.com/en-us/windows/win32/winprog/windows-data-types
 * (WINAPI and CALLBACK are __stdcall there; this check builds for x86). */
#ifndef STANDIN_WINDEF_H
#define STANDIN_WINDEF_H

#include <winnt.h>

#define WINAPI __stdcall
#define CALLBACK __stdcall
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
