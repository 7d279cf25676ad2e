/*
 * Private views of the platform's register blocks, and the delays.
 *
 * The microsecond delay counts ticks of the OS timer's free-running counter
 * OSCR, 4 a microsecond (at the counter's 3.6864 MHz a delay runs about
 * 8.5 % long; every caller asks for a minimum).  The timer block is mapped
 * on the first delay; while it cannot be mapped every delay returns at once
 * and the next one tries again.  Neither the mapping nor the delays take a
 * lock: two threads racing through the first delay may each map the block,
 * and the view stored last is the one used.
 */
#include "hwmap.h"

#define PAGE_OFFSET_MASK 0xFFFUL
#define PAGE_BYTES 4096UL
#define OST_BLOCK_SIZE 128
#define RELEASE_ATTEMPTS 16
#define RELEASE_RETRY_MS 1

/*
 * The spin loop's inner body must stay a decrement and a branch: the empty
 * assembler statement claims to change the counter, so the compiler can
 * neither compute the loop away nor drop it, and the loop still reads no
 * memory.  Clang takes that statement for every target, the Windows ones
 * included, where it does not call itself GNU C (the device build's compiler
 * dropped the whole stall, a bare return, when the test was __GNUC__ alone).
 * A compiler without it gets a volatile counter instead: a load and a store
 * a turn make the stall longer on the device, never shorter.
 */
#if defined(__GNUC__) || defined(__clang__)
#define SPIN_KEEP(counter) __asm__ __volatile__("" : "+r"(counter))
typedef DWORD SpinCounter;
#else
#define SPIN_KEEP(counter) ((void)0)
typedef volatile DWORD SpinCounter;
#endif

static volatile BYTE *TimerRegs = NULL;
static BOOL TimerPending = TRUE;

volatile void *MapRegisterBlock(DWORD size, const char *label, DWORD staticAddress)
{
    DWORD offset = staticAddress & PAGE_OFFSET_MASK;
    DWORD span = size;
    LPVOID reserved;

    (void)label; /* diagnostics only; the mapping does not depend on it */
    if (offset != 0) {
        span += PAGE_BYTES;
    }
    reserved = VirtualAlloc(NULL, span, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == NULL) {
        return NULL;
    }
    if (!VirtualCopy(reserved, CESEAM_STATIC_PTR(LPVOID, staticAddress - offset), span,
                     PAGE_READWRITE | PAGE_NOCACHE)) {
        /* Give the address space back; the bind's last error stays. */
        DWORD error = GetLastError();
        VirtualFree(reserved, 0, MEM_RELEASE);
        SetLastError(error);
        return NULL;
    }
    return (volatile BYTE *)reserved + offset;
}

BOOL ReadTimerTicks(DWORD *ticks)
{
    if (TimerPending) {
        volatile void *view = MapRegisterBlock(OST_BLOCK_SIZE, "Wait OST", OST_BASE_U_VIRTUAL);
        if (view == NULL) {
            return FALSE;
        }
        TimerRegs = (volatile BYTE *)view;
        TimerPending = FALSE;
    }
    *ticks = READ_REGISTER_ULONG((volatile ULONG *)(TimerRegs + OST_OSCR));
    return TRUE;
}

void DelayMicroseconds(DWORD n)
{
    volatile ULONG *oscr;
    DWORD start;
    DWORD ticks = OST_TICKS_PER_US * n;

    if (!ReadTimerTicks(&start)) {
        return;
    }
    /* The view exists now: the poll reads the counter and nothing else.
     * Unsigned difference: a wrap of the counter neither shortens nor
     * lengthens the wait. */
    oscr = (volatile ULONG *)(TimerRegs + OST_OSCR);
    while ((DWORD)(READ_REGISTER_ULONG(oscr) - start) <= ticks) {
    }
}

BOOL ReleaseOwnedMutex(HANDLE mutex)
{
    DWORD attempt;
    for (attempt = 1;; ++attempt) {
        if (ReleaseMutex(mutex))
            return TRUE;
        if (attempt == RELEASE_ATTEMPTS)
            return FALSE;
        Sleep(RELEASE_RETRY_MS);
    }
}

void DelayMilliseconds(DWORD n)
{
    DelayMicroseconds(n * 1000);
}

void StallOrSleep(DWORD n, BOOL stall)
{
    if (!stall) {
        Sleep(n);
        return;
    }
    SpinDelay(n);
}

void SpinDelay(DWORD n)
{
    DWORD outer;
    DWORD middle;
    SpinCounter inner;

    if (n == 0) {
        return;
    }
    for (outer = n; outer != 0; --outer) {
        for (middle = 1000; middle != 0; --middle) {
            inner = 100;
            do {
                SPIN_KEEP(inner);
            } while (--inner != 0);
        }
    }
}
