/*
 * Hardware access: virtual-memory views of static kernel addresses and
 * register reads and writes.
 *
 * Every peripheral register is reached through the READ_REGISTER_ and
 * WRITE_REGISTER_ accessors.  On the device they are volatile loads and
 * stores; on the host they are calls into the board, which dispatches the
 * address (a view made by VirtualCopy or the static address itself) to the
 * model of the peripheral behind it.  A plain dereference of a peripheral
 * address faults on the host, so a missed accessor shows at once.
 *
 * Memory (the shared driver page, the ROM window) is plain memory on both
 * sides and is read and written directly.
 */
#ifndef CESEAM_HW_H
#define CESEAM_HW_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#include "types.h"

#ifdef UNDER_CE
/* The register accessors are CEDDK's; VirtualAlloc and VirtualFree come with
 * windows.h, VirtualCopy with the kernel's pkfuncs.h. */
#include <ceddk.h>
#include <pkfuncs.h>

#ifdef __cplusplus
/* CEDDK documents its accessors with plain pointers (PULONG, PUSHORT); the
 * driver's register pointers are volatile, which C++ does not convert away
 * silently.  These overloads hand the register on to CEDDK's function, which
 * makes the access itself. */
static inline ULONG READ_REGISTER_ULONG(volatile ULONG *reg)
{
    return READ_REGISTER_ULONG(const_cast<PULONG>(reg));
}
static inline void WRITE_REGISTER_ULONG(volatile ULONG *reg, ULONG value)
{
    WRITE_REGISTER_ULONG(const_cast<PULONG>(reg), value);
}
static inline void WRITE_REGISTER_USHORT(volatile USHORT *reg, USHORT value)
{
    WRITE_REGISTER_USHORT(const_cast<PUSHORT>(reg), value);
}
#endif

#else

#define MEM_COMMIT 0x00001000UL
#define MEM_RESERVE 0x00002000UL
#define MEM_DECOMMIT 0x00004000UL
#define MEM_RELEASE 0x00008000UL

#define PAGE_NOACCESS 0x01UL
#define PAGE_READONLY 0x02UL
#define PAGE_READWRITE 0x04UL
#define PAGE_NOCACHE 0x200UL
#define PAGE_PHYSICAL 0x400UL

CESEAM_BEGIN_C

CESEAM_API LPVOID WINAPI VirtualAlloc(LPVOID address, DWORD size, DWORD allocationType,
                                      DWORD protect);
CESEAM_API BOOL WINAPI VirtualCopy(LPVOID destination, LPVOID source, DWORD size, DWORD protect);
CESEAM_API BOOL WINAPI VirtualFree(LPVOID address, DWORD size, DWORD freeType);

CESEAM_API UCHAR READ_REGISTER_UCHAR(volatile UCHAR *reg);
CESEAM_API USHORT READ_REGISTER_USHORT(volatile USHORT *reg);
CESEAM_API ULONG READ_REGISTER_ULONG(volatile ULONG *reg);
CESEAM_API void WRITE_REGISTER_UCHAR(volatile UCHAR *reg, UCHAR value);
CESEAM_API void WRITE_REGISTER_USHORT(volatile USHORT *reg, USHORT value);
CESEAM_API void WRITE_REGISTER_ULONG(volatile ULONG *reg, ULONG value);

CESEAM_END_C

#endif /* UNDER_CE */

/* A static kernel address as a pointer. */
#define CESEAM_STATIC_PTR(type, address) ((type)(ULONG_PTR)(address))

#endif /* CESEAM_HW_H */
