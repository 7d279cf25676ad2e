/*
 * The measurement layer's part in the driver's lifecycle, and its constant
 * answers.  The layer initialises its hardware lazily in its first status
 * evaluation, so the hooks carry no work.
 */
#include "platform/platform.h"

/* Low 16 bits: main-battery levels; high 16 bits: backup-battery levels. */
#define PLATFORM_LEVELS 0x00030003UL

BOOL PlatformInit(LPCWSTR context)
{
    (void)context;
    return TRUE;
}

void PlatformDeinit(DWORD deviceContext)
{
    (void)deviceContext;
}

void PlatformPowerHandler(BOOL off)
{
    /* Runs in the power-handler context: must not block. */
    (void)off;
}

void PlatformResume(void)
{
}

DWORD PlatformGetLevels(void)
{
    return PLATFORM_LEVELS;
}

DWORD PlatformSupportsChangeNotification(void)
{
    return FALSE;
}
