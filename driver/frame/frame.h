/*
 * The driver frame's internal interface: the exported stream entry points,
 * the lifecycle state that entry.cpp owns, and the status cache and lifetime
 * accounting that status_cache.cpp owns.
 */
#ifndef VOLTMON_FRAME_H
#define VOLTMON_FRAME_H

#include <ceseam/platform.h>

/* On the device the .def file names the exports; on the host they are the
 * only symbols of the library with default visibility. */
#ifdef UNDER_CE
#define VOLTMON_EXPORT extern "C"
#else
#define VOLTMON_EXPORT extern "C" __attribute__((visibility("default")))
#endif

/* ---- exported entry points (entry.cpp, ioctl.cpp, version.cpp) ----------- */
VOLTMON_EXPORT BOOL WINAPI DllMain(HANDLE module, DWORD reason, LPVOID reserved);
VOLTMON_EXPORT DWORD Init(LPCWSTR context);
VOLTMON_EXPORT BOOL Deinit(DWORD deviceContext);
VOLTMON_EXPORT DWORD Open(DWORD deviceContext, DWORD access, DWORD share);
VOLTMON_EXPORT BOOL Close(DWORD openContext);
VOLTMON_EXPORT DWORD Read(DWORD openContext, LPVOID buffer, DWORD count);
VOLTMON_EXPORT DWORD Write(DWORD openContext, LPCVOID buffer, DWORD count);
VOLTMON_EXPORT DWORD Seek(DWORD openContext, LONG distance, DWORD method);
VOLTMON_EXPORT BOOL IOControl(DWORD openContext, DWORD code, PBYTE inBuffer, DWORD inLength,
                              PBYTE outBuffer, DWORD outLength, PDWORD bytesReturned);
VOLTMON_EXPORT void PowerUp(DWORD deviceContext);
VOLTMON_EXPORT void PowerDown(DWORD deviceContext);
VOLTMON_EXPORT const char *VoltmonVersion(void);

/* ---- lifecycle state (entry.cpp) ----------------------------------------- */
/* Taken by IOControl around each code's work and by the resume thread around
 * its timer restart; always the outermost lock of the driver. */
extern CRITICAL_SECTION DriverLock;

/* ---- status cache and lifetime accounting (status_cache.cpp) ------------- */
/* None of these is re-entrant; callers hold DriverLock (except Init's first
 * refresh, which runs before any IOCTL can arrive). */
/* `buffer` is caller memory of any alignment. */
DWORD ReadStatusEx2(LPVOID buffer, DWORD length, BOOL update);
/* ReadStatusEx2's refresh and copy without its guard, for a caller whose own
 * guard already covers them (and releases DriverLock on a fault). */
void RefreshStatusUnguarded(void);
void CopyStatusRecord(LPVOID buffer, DWORD length);
void UpdateUsageTimer(BOOL start, BOOL reset);
void GetLifetimeInfo(LPSYSTEMTIME lastChange, LPDWORD usage, LPDWORD previousUsage);
void AdjustLastChangeTime(BOOL forward, const FILETIME *delta);

/* Copy that works on caller memory of any alignment (word-wise when both
 * sides allow it); faults are the caller's guard's business. */
void FrameCopyBytes(void *destination, const void *source, DWORD count);

/* The length in characters of the string at `context` (caller memory of any
 * alignment), read up to its terminator; the characters and the terminator
 * go to copy[0 .. capacity - 1] as far as they fit when `copy` is not NULL.
 * Faults are the caller's guard's business (context.cpp says why this is a
 * call of its own). */
DWORD FrameScanContext(LPCWSTR context, WCHAR *copy, DWORD capacity);

/* Reads a DWORD from caller memory of any alignment.  The aligned read is
 * volatile for the same reason as the stores below: a read that faults must
 * not be moved past the guarded block's later volatile stage store (a flag
 * read seen as a fault in the record copy would release DriverLock unheld).
 * Out of line, as every access of caller memory made from a guard is
 * (ceseam/guard.h). */
DWORD FrameReadDword(const BYTE *source);

/* Stores a DWORD into caller memory byte by byte (little-endian), whatever
 * the address's alignment.  The stores are volatile: the compiler must
 * neither merge them into one word store nor move them past the guarded
 * block's later volatile status store, which a fault on them must not see.
 * Out of line, as FrameReadDword. */
void FrameWriteDword(BYTE *destination, DWORD value);

#endif /* VOLTMON_FRAME_H */
