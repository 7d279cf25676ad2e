/* Stand-in for the platform's winnt.h: characters, strings, handles, access
 * rights, and the memory, file and registry flags.
 * Types: "Windows Data Types" places CHAR, WCHAR, SHORT, LONG, VOID, HANDLE,
 * LPWSTR, LPCWSTR, TCHAR, LPTSTR and LPCTSTR in WinNT.h:
 * https://learn.microsoft.com/en-us/windows/win32/winprog/windows-data-types
 * The device platform is Unicode throughout, so TCHAR is WCHAR. */
#ifndef STANDIN_WINNT_H
#define STANDIN_WINNT_H

#include <basetsd.h>

typedef char CHAR;
typedef wchar_t WCHAR;
typedef short SHORT;
typedef long LONG;
typedef void VOID;
typedef void *HANDLE;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR TCHAR;
typedef TCHAR *LPTSTR;
typedef const TCHAR *LPCTSTR;

#define TEXT(quote) L##quote

/* Access rights: "Synchronization Object Security and Access Rights",
 * https://learn.microsoft.com/en-us/windows/win32/sync/synchronization-object-security-and-access-rights
 * (EVENT_ALL_ACCESS is the event's full access mask, 0x1F0003). */
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

/* Memory: the allocation types and protections of "VirtualAlloc
 * (Windows CE 5.0)" and "VirtualCopy (Windows CE 5.0)",
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/aa450977(v=msdn.10)
 * (values: "Memory Protection Constants",
 * https://learn.microsoft.com/en-us/windows/win32/memory/memory-protection-constants). */
#define PAGE_NOACCESS 0x01
#define PAGE_READWRITE 0x04
#define PAGE_NOCACHE 0x200
#define MEM_RESERVE 0x2000
#define MEM_RELEASE 0x8000

/* Files: "File Attribute Constants",
 * https://learn.microsoft.com/en-us/windows/win32/fileio/file-attribute-constants
 * and the access and share modes of "CreateFile (Windows CE 5.0)". */
#define GENERIC_READ 0x80000000L
#define FILE_SHARE_READ 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080

/* DLL entry reasons: "DllMain (Windows CE 5.0)" / "DllMain entry point",
 * https://learn.microsoft.com/en-us/windows/win32/dlls/dllmain */
#define DLL_PROCESS_ATTACH 1

/* Registry: "Registry Value Types",
 * https://learn.microsoft.com/en-us/windows/win32/sysinfo/registry-value-types
 * and "Registry Key Security and Access Rights",
 * https://learn.microsoft.com/en-us/windows/win32/sysinfo/registry-key-security-and-access-rights */
#define REG_DWORD 4
#define KEY_ALL_ACCESS 0xF003F

/* Structured exception handling on x86: "EXCEPTION_RECORD (Windows CE
 * 5.0)", "EXCEPTION_POINTERS", "CONTEXT (x86 32-bit)" and "FLOATING_SAVE_AREA"
 * (winnt.h),
 * https://learn.microsoft.com/en-us/windows/win32/api/winnt/ns-winnt-exception_record
 * https://learn.microsoft.com/en-us/windows/win32/api/winnt/ns-winnt-context-r2
 * and the exception codes of "GetExceptionCode",
 * https://learn.microsoft.com/en-us/windows/win32/debug/getexceptioncode
 * (windef.h, which defines DWORD as unsigned long, includes this header
 * first, so the fields are spelled as that type here). */
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005L

typedef struct _EXCEPTION_RECORD {
    unsigned long ExceptionCode;
    unsigned long ExceptionFlags;
    struct _EXCEPTION_RECORD *ExceptionRecord;
    void *ExceptionAddress;
    unsigned long NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

#define SIZE_OF_80387_REGISTERS 80
typedef struct _FLOATING_SAVE_AREA {
    unsigned long ControlWord;
    unsigned long StatusWord;
    unsigned long TagWord;
    unsigned long ErrorOffset;
    unsigned long ErrorSelector;
    unsigned long DataOffset;
    unsigned long DataSelector;
    unsigned char RegisterArea[SIZE_OF_80387_REGISTERS];
    unsigned long Cr0NpxState;
} FLOATING_SAVE_AREA;

#define MAXIMUM_SUPPORTED_EXTENSION 512
typedef struct _CONTEXT {
    unsigned long ContextFlags;
    unsigned long Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    FLOATING_SAVE_AREA FloatSave;
    unsigned long SegGs, SegFs, SegEs, SegDs;
    unsigned long Edi, Esi, Ebx, Edx, Ecx, Eax;
    unsigned long Ebp, Eip, SegCs, EFlags, Esp, SegSs;
    unsigned char ExtendedRegisters[MAXIMUM_SUPPORTED_EXTENSION];
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

#endif
