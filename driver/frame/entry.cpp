/*
 * DLL entry, stream entry points and lifecycle: Init and Deinit, the resume
 * thread, and the power callbacks.
 *
 * Init acquires in a fixed order (ready event, DriverLock, ResumeEvent, the
 * resume priority from the registry, resume thread, platform hook) and
 * releases in reverse order on failure;
 * ResumeEvent is non-null exactly while the driver is initialised.
 */
#include "frame/frame.h"
#include "platform/platform.h"

#define FRAME_DEVICE_CONTEXT 1
#define FRAME_DEFAULT_RESUME_PRIORITY 249
/* Room for a context at an address not aligned for a WCHAR, which is copied
 * to aligned memory before the registry sees it; a longer one at such an
 * address gets the default priority (a truncated path could name some other
 * key). */
#define FRAME_CONTEXT_CHARS 1024
/* Pause between the attempts of an OS call that failed and must not be given
 * up (the resume thread must not outlive the module). */
#define FRAME_RETRY_MS 1

CRITICAL_SECTION DriverLock;
static HANDLE ResumeEvent;
static HANDLE ResumeThread;
static DWORD ExitRequested;

static WCHAR AlignedContext[FRAME_CONTEXT_CHARS];

/* Checks Init's context inside a guard and returns in *usable the string the
 * registry can be given: the caller's own when it is WCHAR-aligned, whatever
 * its length; an aligned copy when not; NULL when it is NULL or an odd one too
 * long to copy.  Returns FALSE when reading it faulted.  The reads are all in
 * FrameScanContext, a call (context.cpp says why). */
static BOOL ProbeContext(LPCWSTR context, LPCWSTR *usable)
{
    volatile BOOL readable = FALSE;
    volatile LPCWSTR result = NULL;
    if (context == NULL) {
        *usable = NULL;
        return TRUE;
    }
    GUARD_TRY
        BOOL aligned = ((ULONG_PTR)context & (sizeof(WCHAR) - 1)) == 0;
        DWORD length =
            FrameScanContext(context, aligned ? NULL : AlignedContext, FRAME_CONTEXT_CHARS);
        if (aligned) {
            result = context;
        } else if (length < FRAME_CONTEXT_CHARS) {
            result = AlignedContext;
        }
        readable = TRUE;
    GUARD_EXCEPT
    GUARD_END
    *usable = result;
    return readable;
}

static int ReadResumePriority(LPCWSTR context)
{
    int priority = FRAME_DEFAULT_RESUME_PRIORITY;
    HKEY key = context != NULL ? OpenDeviceKey(context) : NULL;
    if (key != NULL) {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof(value);
        if (RegQueryValueExW(key, L"ResumePriority256", NULL, &type, (LPBYTE)&value, &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD) {
            priority = (int)value; /* passed on without a range test */
        }
        RegCloseKey(key);
    }
    return priority;
}

/* The thread gets its priority as a number read by Init: the context string
 * may be gone by the time the thread starts, and a number needs no copy of a
 * path of unknown length. */
static DWORD WINAPI ResumeThreadProc(LPVOID parameter)
{
    CeSetThreadPriority(GetCurrentThread(), (int)(DWORD)(ULONG_PTR)parameter);
    for (;;) {
        /* A failed wait ends the thread: retrying it would wake the thread
         * again and again for as long as the driver stays loaded (a wait on
         * a handle that is gone never succeeds), a drain on the battery
         * without end. */
        if (WaitForSingleObject(ResumeEvent, INFINITE) != WAIT_OBJECT_0) {
            break;
        }
        if (ExitRequested) {
            break;
        }
        /* Refreshes change the same timer state under DriverLock. */
        EnterCriticalSection(&DriverLock);
        UpdateUsageTimer(FALSE, FALSE);
        UpdateUsageTimer(TRUE, FALSE);
        LeaveCriticalSection(&DriverLock);
        PlatformResume();
    }
    return 0;
}

/* Ends the resume thread: the flag is written before the event is set.  The
 * module is unloaded after Deinit, so this never returns while the thread may
 * still run: a failed SetEvent is repeated, and so is a failed wait, until the
 * thread is known to have ended. */
static void StopResumeThread(void)
{
    ExitRequested = 1;
    while (!SetEvent(ResumeEvent)) {
        DWORD exitCode = 0;
        /* A thread whose own wait failed has ended already: it needs no
         * wake-up. */
        if (GetExitCodeThread(ResumeThread, &exitCode) && exitCode != STILL_ACTIVE) {
            break;
        }
        Sleep(FRAME_RETRY_MS);
    }
    for (;;) {
        DWORD exitCode = 0;
        if (WaitForSingleObject(ResumeThread, INFINITE) == WAIT_OBJECT_0) {
            break;
        }
        if (GetExitCodeThread(ResumeThread, &exitCode) && exitCode != STILL_ACTIVE) {
            break;
        }
        Sleep(FRAME_RETRY_MS);
    }
    CloseHandle(ResumeThread);
    ResumeThread = NULL;
}

BOOL WINAPI DllMain(HANDLE module, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls((HMODULE)module);
    }
    return TRUE;
}

DWORD Init(LPCWSTR context)
{
    if (ResumeEvent != NULL) {
        return 0; /* already initialised */
    }

    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"SYSTEM/BatteryAPIsReady");
    if (ready == NULL) {
        return 0;
    }

    InitializeCriticalSection(&DriverLock);

    ResumeEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (ResumeEvent == NULL) {
        DeleteCriticalSection(&DriverLock);
        CloseHandle(ready);
        return 0;
    }

    LPCWSTR keyPath = NULL;
    if (!ProbeContext(context, &keyPath)) {
        /* The context cannot be read: not a string the device manager made. */
        CloseHandle(ResumeEvent);
        ResumeEvent = NULL;
        DeleteCriticalSection(&DriverLock);
        CloseHandle(ready);
        return 0;
    }
    DWORD priority = (DWORD)ReadResumePriority(keyPath);

    /* An earlier Init whose PlatformInit failed stopped its thread through
     * the flag; this one's thread must not take that stop for its own. */
    ExitRequested = 0;
    ResumeThread =
        CreateThread(NULL, 0, ResumeThreadProc, (LPVOID)(ULONG_PTR)priority, 0, NULL);
    if (ResumeThread == NULL) {
        CloseHandle(ResumeEvent);
        ResumeEvent = NULL;
        DeleteCriticalSection(&DriverLock);
        CloseHandle(ready);
        return 0;
    }

    if (!PlatformInit(context)) {
        StopResumeThread();
        CloseHandle(ResumeEvent);
        ResumeEvent = NULL;
        DeleteCriticalSection(&DriverLock);
        CloseHandle(ready);
        return 0;
    }

    /* No IOCTL can arrive before the ready event is set, so this first
     * refresh runs without DriverLock.  It stamps the first change time and
     * starts the usage timer; the copy is thrown away. */
    SYSTEM_POWER_STATUS_EX2 scratch;
    ReadStatusEx2(&scratch, sizeof(scratch), TRUE);

    SetEvent(ready);
    CloseHandle(ready);
    return FRAME_DEVICE_CONTEXT;
}

BOOL Deinit(DWORD deviceContext)
{
    PlatformDeinit(deviceContext);
    if (ResumeThread != NULL) {
        StopResumeThread();
    }
    if (ResumeEvent != NULL) {
        CloseHandle(ResumeEvent);
        ResumeEvent = NULL;
    }
    DeleteCriticalSection(&DriverLock);
    return TRUE;
}

DWORD Open(DWORD deviceContext, DWORD access, DWORD share)
{
    (void)access;
    (void)share;
    return deviceContext;
}

BOOL Close(DWORD openContext)
{
    (void)openContext;
    return TRUE;
}

DWORD Read(DWORD openContext, LPVOID buffer, DWORD count)
{
    (void)openContext;
    (void)buffer;
    (void)count;
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
}

DWORD Write(DWORD openContext, LPCVOID buffer, DWORD count)
{
    (void)openContext;
    (void)buffer;
    (void)count;
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
}

DWORD Seek(DWORD openContext, LONG distance, DWORD method)
{
    (void)openContext;
    (void)distance;
    (void)method;
    return 0xFFFFFFFFUL;
}

/* PowerDown and PowerUp run in the power-handler context: no blocking, no
 * lock, no status work.  The resume work happens on the resume thread. */
void PowerDown(DWORD deviceContext)
{
    (void)deviceContext;
    PlatformPowerHandler(TRUE);
}

void PowerUp(DWORD deviceContext)
{
    (void)deviceContext;
    PlatformPowerHandler(FALSE);
    if (ResumeEvent != NULL) {
        CeSetPowerOnEvent(ResumeEvent);
    }
}
