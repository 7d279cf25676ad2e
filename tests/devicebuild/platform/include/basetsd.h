/* Stand-in for the platform's basetsd.h: pointer-sized integers.
 * "Windows Data Types" names BaseTsd.h for ULONG_PTR, LONG_PTR, UINT_PTR,
 * INT_PTR and DWORD_PTR: https://learn.microsoft.com/en-us/windows/win32/winprog/windows-data-types
 * The device is a 32-bit platform, so each is 32 bits. */
#ifndef STANDIN_BASETSD_H
#define STANDIN_BASETSD_H

typedef unsigned long ULONG_PTR;
typedef long LONG_PTR;
typedef unsigned int UINT_PTR;
typedef int INT_PTR;
typedef unsigned long DWORD_PTR;

#endif
