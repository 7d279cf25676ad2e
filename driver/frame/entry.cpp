/*
 * DLL entry, stream entry points and lifecycle: Init and Deinit, the resume
 * thread, and the power callbacks.
 *
 * Init acquires in a fixed order (ready event, DriverLock, ResumeEvent,
 * resume thread, platform hook) and releases in reverse order on failure;
 * ResumeEvent is non-null exactly while the driver is initialised.
 */
#include "frame/frame.h"
#include "platform/platform.h"

#define FRAME_DEVICE_CONTEXT 1
#define FRAME_DEFAULT_RESUME_PRIORITY 249
/* Registry paths of active keys are short; a longer context is not copied
 * and the resume thread then runs at the default priority. */
#define FRAME_CONTEXT_CHARS 260

CRITICAL_SECTION DriverLock;
static HANDLE ResumeEvent;
static HANDLE ResumeThread;
static DWORD ExitRequested;

/* The resume thread reads the context when it starts, possibly after Init
 * has returned and the caller's string is gone, so it gets its own copy. */
static WCHAR ResumeContext[FRAME_CONTEXT_CHARS];

static LPCWSTR CopyContext(LPCWSTR context)
{
    if (context == NULL) {
        return NULL;
    }
    for (DWORD i = 0; i < FRAME_CONTEXT_CHARS; ++i) {
        ResumeContext[i] = context[i];
        if (context[i] == 0) {
            return ResumeContext;
        }
    }
    /* Too long: a truncated path could name some other key. */
    ResumeContext[0] = 0;
    return NULL;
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

static DWORD WINAPI ResumeThreadProc(LPVOID parameter)
{
    CeSetThreadPriority(GetCurrentThread(), ReadResumePriority((LPCWSTR)parameter));
    for (;;) {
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

/* Ends the resume thread: the flag is written before the event is set. */
static void StopResumeThread(void)
{
    ExitRequested = 1;
    SetEvent(ResumeEvent);
    WaitForSingleObject(ResumeThread, INFINITE);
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

    ResumeThread = CreateThread(NULL, 0, ResumeThreadProc, (LPVOID)CopyContext(context), 0, NULL);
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
