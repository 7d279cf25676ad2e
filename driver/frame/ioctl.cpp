/*
 * IOControl: the battery API's only way into the driver.
 *
 * Each code accepts exactly one buffer layout; anything else is
 * ERROR_INVALID_PARAMETER.  Caller memory is touched only inside fault
 * guards, input values are read before DriverLock is taken, and the answers
 * of the lifetime, levels and change-notification codes are written after it
 * is released.  The status codes copy the record while the lock is held,
 * inside a guard whose fault path releases the lock, so no fault leaves it
 * held.  Every store to caller memory is byte-wise or checked for alignment:
 * on the device's ARMv5 core a word store to an unaligned address writes the
 * aligned word around it instead.
 */
#include "frame/frame.h"
#include "platform/platform.h"

/* Where a status call stands, for the fault path of its one guard. */
#define STATUS_STAGE_FLAG 0   /* reading the update flag: nothing held yet */
#define STATUS_STAGE_RECORD 1 /* DriverLock held: refreshing and copying */
#define STATUS_STAGE_COUNT 2  /* lock released: writing bytesReturned */

/* BATTERY_IOCTL_GET_STATUS (the 24-byte short record) and
 * BATTERY_IOCTL_GET_STATUS_EX2 (the whole 56-byte record): the same steps for
 * two record sizes.
 *
 * The flag read, the refresh with the record copy and the bytesReturned write
 * share one guard, with the stage telling the fault path what failed: this is
 * the battery API's hot call, and each guard costs a frame push and a register
 * save.  A fault in the flag read leaves everything untouched; one in the
 * refresh or the copy releases DriverLock, is ERROR_GEN_FAILURE and stores 0
 * in bytesReturned; one in bytesReturned itself is ERROR_INVALID_PARAMETER. */
static DWORD IoctlGetStatus(PBYTE inBuffer, DWORD inLength, PBYTE outBuffer, DWORD outLength,
                            PBYTE bytesReturned, DWORD recordSize)
{
    volatile DWORD status = ERROR_INVALID_PARAMETER;
    volatile DWORD stage = STATUS_STAGE_FLAG;
    if (outBuffer == NULL || outLength != recordSize || inBuffer == NULL ||
        inLength != sizeof(BOOL) || bytesReturned == NULL) {
        return status;
    }
    GUARD_TRY
        DWORD update = FrameReadDword(inBuffer);
        stage = STATUS_STAGE_RECORD;
        EnterCriticalSection(&DriverLock);
        if (update != 0) {
            RefreshStatusUnguarded();
        }
        CopyStatusRecord(outBuffer, recordSize);
        LeaveCriticalSection(&DriverLock);
        stage = STATUS_STAGE_COUNT;
        FrameWriteDword(bytesReturned, recordSize);
        status = ERROR_SUCCESS;
    GUARD_EXCEPT
        if (stage == STATUS_STAGE_RECORD) {
            /* The record may hold a partly written evaluation; what was
             * changed before the fault stays changed. */
            LeaveCriticalSection(&DriverLock);
            status = ERROR_GEN_FAILURE;
        }
    GUARD_END
    if (stage == STATUS_STAGE_RECORD) {
        GUARD_TRY
            FrameWriteDword(bytesReturned, 0);
        GUARD_EXCEPT
            status = ERROR_INVALID_PARAMETER;
        GUARD_END
    }
    return status;
}

static DWORD IoctlGetLifetimeInfo(PBYTE outBuffer, DWORD outLength)
{
    volatile DWORD status = ERROR_INVALID_PARAMETER;
    BATTERY_LIFETIME_INFO info;
    if (outBuffer == NULL || outLength != sizeof(BATTERY_LIFETIME_INFO)) {
        return status;
    }
    BYTE *raw = (BYTE *)&info;
    for (DWORD i = 0; i < sizeof(info); ++i) {
        raw[i] = 0;
    }

    /* Anything that sets the last error during the query fails the call,
     * although the buffer is still filled. */
    SetLastError(ERROR_SUCCESS);
    EnterCriticalSection(&DriverLock);
    GetLifetimeInfo(&info.stLastChange, &info.cmsUsage, &info.cmsPreviousUsage);
    LeaveCriticalSection(&DriverLock);

    GUARD_TRY
        FrameCopyBytes(outBuffer, &info.stLastChange, sizeof(info.stLastChange));
        FrameCopyBytes(outBuffer + 16, &info.cmsUsage, sizeof(info.cmsUsage));
        FrameCopyBytes(outBuffer + 20, &info.cmsPreviousUsage, sizeof(info.cmsPreviousUsage));
        status = GetLastError();
    GUARD_EXCEPT
        status = ERROR_INVALID_PARAMETER;
    GUARD_END
    return status;
}

/* BATTERY_IOCTL_GET_LEVELS and BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION. */
static DWORD IoctlConstant(DWORD (*answer)(void), PBYTE outBuffer, DWORD outLength,
                           PBYTE bytesReturned)
{
    volatile DWORD status = ERROR_INVALID_PARAMETER;
    if (outBuffer == NULL || outLength != sizeof(DWORD) || bytesReturned == NULL) {
        return status;
    }

    EnterCriticalSection(&DriverLock);
    DWORD value = answer();
    LeaveCriticalSection(&DriverLock);

    GUARD_TRY
        FrameCopyBytes(outBuffer, &value, sizeof(value));
        FrameWriteDword(bytesReturned, sizeof(DWORD));
        status = ERROR_SUCCESS;
    GUARD_EXCEPT
        status = ERROR_INVALID_PARAMETER;
    GUARD_END
    return status;
}

static DWORD IoctlNotifyTimeChange(PBYTE inBuffer, DWORD inLength, PBYTE outBuffer,
                                   DWORD outLength)
{
    volatile BOOL argumentsRead = FALSE;
    volatile DWORD deltaLow = 0;
    volatile DWORD deltaHigh = 0;
    volatile DWORD forward = 0;
    /* The output buffer carries the direction flag and is only read. */
    if (inBuffer == NULL || inLength != sizeof(FILETIME) || outBuffer == NULL ||
        outLength != sizeof(DWORD)) {
        return ERROR_INVALID_PARAMETER;
    }
    GUARD_TRY
        deltaLow = FrameReadDword(inBuffer);
        deltaHigh = FrameReadDword(inBuffer + 4);
        forward = FrameReadDword(outBuffer);
        argumentsRead = TRUE;
    GUARD_EXCEPT
    GUARD_END
    if (!argumentsRead) {
        return ERROR_INVALID_PARAMETER;
    }

    FILETIME delta;
    delta.dwLowDateTime = deltaLow;
    delta.dwHighDateTime = deltaHigh;
    SetLastError(ERROR_SUCCESS);
    EnterCriticalSection(&DriverLock);
    AdjustLastChangeTime(forward != 0, &delta);
    LeaveCriticalSection(&DriverLock);
    return GetLastError();
}

BOOL IOControl(DWORD openContext, DWORD code, PBYTE inBuffer, DWORD inLength, PBYTE outBuffer,
               DWORD outLength, PDWORD bytesReturned)
{
    DWORD status;
    /* bytesReturned may sit at any address: it is written byte by byte. */
    PBYTE count = (PBYTE)bytesReturned;
    (void)openContext;
    switch (code) {
    case BATTERY_IOCTL_GET_STATUS:
        status = IoctlGetStatus(inBuffer, inLength, outBuffer, outLength, count,
                                sizeof(SYSTEM_POWER_STATUS_EX));
        break;
    case BATTERY_IOCTL_GET_STATUS_EX2:
        status = IoctlGetStatus(inBuffer, inLength, outBuffer, outLength, count,
                                sizeof(SYSTEM_POWER_STATUS_EX2));
        break;
    case BATTERY_IOCTL_GET_LIFETIME_INFO:
        status = IoctlGetLifetimeInfo(outBuffer, outLength);
        break;
    case BATTERY_IOCTL_GET_LEVELS:
        status = IoctlConstant(PlatformGetLevels, outBuffer, outLength, count);
        break;
    case BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION:
        status = IoctlConstant(PlatformSupportsChangeNotification, outBuffer, outLength,
                               count);
        break;
    case BATTERY_IOCTL_NOTIFY_TIME_CHANGE:
        status = IoctlNotifyTimeChange(inBuffer, inLength, outBuffer, outLength);
        break;
    default:
        status = ERROR_NOT_SUPPORTED;
        break;
    }
    SetLastError(status);
    return status == ERROR_SUCCESS;
}
