/*
 * The status cache and the lifetime accounting.
 *
 * Every status query is answered from StatusCache; the measurement layer
 * rewrites it in place only when a caller asks for a refresh.  Around each
 * refresh the frame keeps the local time of the last recorded change and an
 * on-battery usage timer (current and previous period, in ms).  Tick
 * arithmetic is unsigned 32-bit, so a wrap of GetTickCount() between start and
 * stop still yields the right difference.
 */
#include "frame/frame.h"
#include "platform/platform.h"

/* The record, with a word view for the copy into caller memory. */
typedef union {
    SYSTEM_POWER_STATUS_EX2 record;
    DWORD words[sizeof(SYSTEM_POWER_STATUS_EX2) / sizeof(DWORD)];
} FRAME_STATUS_CACHE;

/* The smallest page the platform maps: the unit of memory protection. */
#define FRAME_PAGE_BYTES 4096UL
#define FRAME_PAGE_OFFSET_MASK (FRAME_PAGE_BYTES - 1)

static FRAME_STATUS_CACHE StatusCache;
static FILETIME LastChangeTime; /* 0 = no change recorded yet */
static BOOL OnExternalPower;
static BOOL UsageTimerRunning;
static DWORD UsageStartTick;
static DWORD UsageMs;
static DWORD PreviousUsageMs;

/* Either side may be caller memory, so every access is volatile: an
 * optimiser would otherwise turn the loops into wide copies, and a copy that
 * runs into memory it cannot touch would then fault before writing the
 * bytes in front of the fault, which the device's word and byte stores do
 * write. */
void FrameCopyBytes(void *destination, const void *source, DWORD count)
{
    if ((((ULONG_PTR)destination | (ULONG_PTR)source | count) & 3) == 0) {
        volatile DWORD *to = (volatile DWORD *)destination;
        const volatile DWORD *from = (const volatile DWORD *)source;
        for (DWORD i = 0; i < count / 4; ++i) {
            to[i] = from[i];
        }
        return;
    }
    volatile BYTE *to = (volatile BYTE *)destination;
    const volatile BYTE *from = (const volatile BYTE *)source;
    for (DWORD i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

DWORD FrameReadDword(const BYTE *source)
{
    DWORD value;
    if (((ULONG_PTR)source & 3) == 0) {
        return *(const volatile DWORD *)source;
    }
    FrameCopyBytes(&value, source, sizeof(value));
    return value;
}

void FrameWriteDword(BYTE *destination, DWORD value)
{
    volatile BYTE *to = destination;
    to[0] = (BYTE)value;
    to[1] = (BYTE)(value >> 8);
    to[2] = (BYTE)(value >> 16);
    to[3] = (BYTE)(value >> 24);
}

void RefreshStatusUnguarded(void)
{
    DWORD changed = 0;
    /* The measurement layer writes straight into the cache; in its warm-up it
     * touches neither the record nor the flag. */
    EvaluateBatteryStatus(&StatusCache.record, &changed);

    BOOL external = StatusCache.record.ACLineStatus != 0;
    if (external && !OnExternalPower) {
        OnExternalPower = TRUE;
        UpdateUsageTimer(FALSE, FALSE);
    } else if (!external && OnExternalPower) {
        OnExternalPower = FALSE;
        UpdateUsageTimer(TRUE, FALSE);
    }

    if (changed != 0 || (LastChangeTime.dwLowDateTime == 0 && LastChangeTime.dwHighDateTime == 0)) {
        SYSTEMTIME now;
        FILETIME stamp = {0, 0};
        GetLocalTime(&now);
        SystemTimeToFileTime(&now, &stamp);
        LastChangeTime = stamp;
        UpdateUsageTimer(!OnExternalPower, TRUE);
    }
}

void CopyStatusRecord(LPVOID buffer, DWORD length)
{
    /* The whole record into an aligned buffer, the battery API's usual
     * query.  A buffer within one page is one protection: either the first
     * store faults, and nothing is written, or none does, so there the copy
     * may take any width and the compiler lays it out flat, as wide as the
     * core allows.  Across a page boundary it goes word by word (volatile,
     * as in FrameCopyBytes), so that the words in front of a fault are
     * written as the device's word stores write them. */
    if (length == sizeof(StatusCache) && ((ULONG_PTR)buffer & 3) == 0) {
        if (((ULONG_PTR)buffer & FRAME_PAGE_OFFSET_MASK) <=
            FRAME_PAGE_BYTES - sizeof(StatusCache)) {
            *(SYSTEM_POWER_STATUS_EX2 *)buffer = StatusCache.record;
            return;
        }
        volatile DWORD *to = (volatile DWORD *)buffer;
        for (DWORD i = 0; i < sizeof(StatusCache) / sizeof(DWORD); ++i) {
            to[i] = StatusCache.words[i];
        }
        return;
    }
    FrameCopyBytes(buffer, StatusCache.words,
                   length < sizeof(StatusCache) ? length : (DWORD)sizeof(StatusCache));
}

DWORD ReadStatusEx2(LPVOID buffer, DWORD length, BOOL update)
{
    volatile DWORD copied = 0;
    if (buffer == NULL) {
        return 0;
    }
    GUARD_TRY
        if (update) {
            RefreshStatusUnguarded();
        }
        CopyStatusRecord(buffer, length);
        copied = length < sizeof(StatusCache) ? length : (DWORD)sizeof(StatusCache);
    GUARD_EXCEPT
        /* The record may hold a partly written evaluation; what was changed
         * before the fault stays changed. */
        SetLastError(ERROR_GEN_FAILURE);
        copied = 0;
    GUARD_END
    return copied;
}

void UpdateUsageTimer(BOOL start, BOOL reset)
{
    if (reset) {
        DWORD candidate = UsageMs;
        if (UsageTimerRunning) {
            candidate += GetTickCount() - UsageStartTick;
        }
        UsageMs = 0;
        /* An empty period keeps the last one that had any time in it. */
        if (candidate != 0) {
            PreviousUsageMs = candidate;
        }
    }
    if (start) {
        if (!UsageTimerRunning || reset) {
            UsageStartTick = GetTickCount();
            UsageTimerRunning = TRUE;
        }
    } else if (UsageTimerRunning) {
        UsageTimerRunning = FALSE;
        /* With a reset the running stretch already went to PreviousUsageMs;
         * the new period starts empty. */
        if (!reset) {
            UsageMs += GetTickCount() - UsageStartTick;
        }
    }
}

void GetLifetimeInfo(LPSYSTEMTIME lastChange, LPDWORD usage, LPDWORD previousUsage)
{
    GUARD_TRY
        if (lastChange != NULL) {
            FileTimeToSystemTime(&LastChangeTime, lastChange);
        }
        if (usage != NULL) {
            DWORD total = UsageMs;
            if (UsageTimerRunning) {
                total += GetTickCount() - UsageStartTick;
            }
            *usage = total;
        }
        if (previousUsage != NULL) {
            *previousUsage = PreviousUsageMs;
        }
    GUARD_EXCEPT
        SetLastError(ERROR_INVALID_PARAMETER);
    GUARD_END
}

void AdjustLastChangeTime(BOOL forward, const FILETIME *delta)
{
    GUARD_TRY
        if (delta != NULL) {
            DWORD low = LastChangeTime.dwLowDateTime;
            DWORD high = LastChangeTime.dwHighDateTime;
            DWORD deltaLow = delta->dwLowDateTime;
            DWORD deltaHigh = delta->dwHighDateTime;
            /* 64-bit arithmetic in two halves; the result wraps modulo 2^64. */
            if (forward) {
                DWORD sumLow = low + deltaLow;
                DWORD carry = sumLow < low ? 1 : 0;
                LastChangeTime.dwLowDateTime = sumLow;
                LastChangeTime.dwHighDateTime = high + deltaHigh + carry;
            } else {
                DWORD borrow = low < deltaLow ? 1 : 0;
                LastChangeTime.dwLowDateTime = low - deltaLow;
                LastChangeTime.dwHighDateTime = high - deltaHigh - borrow;
            }
        }
    GUARD_EXCEPT
        SetLastError(ERROR_INVALID_PARAMETER);
    GUARD_END
}
