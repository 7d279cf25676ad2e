/*
 * Basic types of the device platform, as the deliverables use them.
 *
 * On the device (UNDER_CE) these come from the platform's own SDK headers; on
 * the host they are declared here so that driver and installer sources compile
 * unchanged, as C++98, against the host's implementation of the OS.
 *
 * Host notes:
 *  - DWORD, ULONG and LONG are 32 bits on every host build (ILP32 and LP64), as
 *    on the device.
 *  - WCHAR is the compiler's wchar_t, so L"..." literals work in C++98.  On the
 *    device it is 16 bits; no record of this system stores a WCHAR, so its width
 *    never reaches a byte layout.  Registry string data is UTF-16LE bytes on
 *    both sides.
 */
#ifndef CESEAM_TYPES_H
#define CESEAM_TYPES_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#ifdef UNDER_CE
#include <windows.h>
#else

#ifdef __cplusplus
#define CESEAM_EXTERN_C extern "C"
#define CESEAM_BEGIN_C extern "C" {
#define CESEAM_END_C }
#else
#define CESEAM_EXTERN_C extern
#define CESEAM_BEGIN_C
#define CESEAM_END_C
#endif

/* Functions of the host OS library are exported with default visibility. */
#define CESEAM_API CESEAM_EXTERN_C __attribute__((visibility("default")))

/* The platform's calling convention on x86 is __cdecl, for its functions
 * and for its callbacks (the evidence: tests/devicebuild/platform/include/
 * windef.h).  That is the host compiler's own on 32-bit x86, where PE code
 * calls the host OS through its import thunks, and other hosts have one
 * convention: the macros add nothing. */
#define WINAPI
#define APIENTRY
#define CALLBACK
#define IN
#define OUT
#define OPTIONAL

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned short WORD;
typedef unsigned short USHORT;
typedef short SHORT;
typedef unsigned int DWORD;
typedef unsigned int ULONG;
typedef unsigned int UINT;
typedef int LONG;
typedef int INT;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef wchar_t TCHAR;
typedef void VOID;
typedef unsigned long ULONG_PTR; /* pointer-sized on ILP32 and LP64 */
typedef long LONG_PTR;
typedef unsigned long UINT_PTR;
typedef long INT_PTR;
typedef unsigned long DWORD_PTR;
typedef unsigned long SIZE_T;
/* C++98 has no long long; as a system header this one may use it. */
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;

typedef BOOL *LPBOOL;
typedef BYTE *LPBYTE;
typedef BYTE *PBYTE;
typedef const BYTE *LPCBYTE;
typedef WORD *LPWORD;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef ULONG *PULONG;
typedef USHORT *PUSHORT;
typedef UCHAR *PUCHAR;
typedef LONG *PLONG;
typedef void *LPVOID;
typedef void *PVOID;
typedef const void *LPCVOID;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef TCHAR *LPTSTR;
typedef const TCHAR *LPCTSTR;
typedef const char *LPCSTR;
typedef char *LPSTR;

typedef void *HANDLE;
typedef HANDLE *LPHANDLE;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef struct HWND__ *HWND;
typedef struct HICON__ *HICON;
typedef struct HDC__ *HDC;
typedef struct HBRUSH__ *HBRUSH;
typedef struct HFONT__ *HFONT;
typedef struct HMENU__ *HMENU;
typedef DWORD REGSAM;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef DWORD COLORREF;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#ifdef __cplusplus
#define NULL 0
#else
#define NULL ((void *)0)
#endif
#endif

#define TEXT(s) L##s
#define _T(s) L##s

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | ((WORD)((BYTE)(hi))) << 8))
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | ((DWORD)((WORD)(hi))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW

/* 64-bit time in 100-ns units since 1 January 1601, low half first. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

#endif /* UNDER_CE */

/* Compile-time assertion that works in C++98. */
#define CESEAM_CAT2(a, b) a##b
#define CESEAM_CAT(a, b) CESEAM_CAT2(a, b)
#define CESEAM_STATIC_ASSERT(cond, name) \
    typedef char CESEAM_CAT(ceseam_assert_##name##_, __LINE__)[(cond) ? 1 : -1]

CESEAM_STATIC_ASSERT(sizeof(DWORD) == 4, dword_is_32_bits);
CESEAM_STATIC_ASSERT(sizeof(WORD) == 2, word_is_16_bits);
CESEAM_STATIC_ASSERT(sizeof(FILETIME) == 8, filetime_size);
CESEAM_STATIC_ASSERT(sizeof(SYSTEMTIME) == 16, systemtime_size);
CESEAM_STATIC_ASSERT(sizeof(ULONG_PTR) == sizeof(void *), ulong_ptr_is_pointer_sized);

#endif /* CESEAM_TYPES_H */
