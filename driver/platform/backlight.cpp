/*
 * Backlight hand-off at a plug-in of external power.
 *
 * Other components of the platform leave a restore request, the policy bits
 * and the backlight level in the shared page; at a plug-in this driver
 * restores the backlight when the request is set and the policy for the
 * present power source allows it, and marks every plug-in in the page.
 * The PWM unit and the GPIO registers are reached at their static addresses.
 */
#include "aclink/hwmap.h"
#include "platform/driver_globals.h"
#include "platform/measure.h"

#define BL_PWM_CTRL 0x00
#define BL_PWM_PWDUTY 0x04
#define BL_PWM_PERVAL 0x08
#define BL_PRESCALE 0x3F
#define BL_PERIOD 0x12B /* 299 */

#define BL_PWM_BLOCK CESEAM_STATIC_PTR(volatile void *, PWM_BASE_U_VIRTUAL)
#define BL_GPIO_BLOCK CESEAM_STATIC_PTR(volatile void *, GPIO_BASE_U_VIRTUAL)

static BYTE BlPowerSourceFlags(void)
{
    return DRIVER_GLOBALS_BYTE(DG_POWER_SOURCE_FLAGS);
}

DWORD IsOnBatteryPower(void)
{
    return BlPowerSourceFlags() & PSF_ON_BATTERY;
}

static DWORD BlRestoreOnBattery(void)
{
    return BlPowerSourceFlags() & PSF_RESTORE_ON_BATTERY;
}

static DWORD BlRestoreOnAc(void)
{
    return BlPowerSourceFlags() & PSF_RESTORE_ON_AC;
}

void RestoreBacklight(void)
{
    MeasureSetBits(BL_PWM_BLOCK, BL_PWM_CTRL, BL_PRESCALE);
    DelayMilliseconds(1);
    MeasureSetBits(BL_PWM_BLOCK, BL_PWM_PERVAL, BL_PERIOD);
    DelayMilliseconds(1);
    WRITE_REGISTER_ULONG(MeasureRegister(BL_PWM_BLOCK, BL_PWM_PWDUTY), 0);
    DelayMilliseconds(1);
    MeasureSetBits(BL_PWM_BLOCK, BL_PWM_PWDUTY, (ULONG)(BACKLIGHT_LEVEL >> 2));

    MeasureSetBits(BL_GPIO_BLOCK, GPIO_GPDR1, GPIO51_BACKLIGHT);
    MeasureDriveLines(BL_GPIO_BLOCK, GPIO_GPCR1, GPIO51_BACKLIGHT);

    DRIVER_GLOBALS_BYTE(DG_BACKLIGHT_RESTORE_REQUEST) = 0;
}

void BacklightOnPlugIn(void)
{
    DWORD allowed;

    if (DRIVER_GLOBALS_BYTE(DG_BACKLIGHT_RESTORE_REQUEST) == 0)
        return;
    /* At a plug-in the on-battery bit has just been cleared, so the policy
     * for external power decides. */
    allowed = IsOnBatteryPower() ? BlRestoreOnBattery() : BlRestoreOnAc();
    if (allowed)
        RestoreBacklight();
}

void MarkAcPlugIn(void)
{
    volatile BYTE *flags = &DRIVER_GLOBALS_BYTE(DG_POWER_SOURCE_FLAGS);
    *flags = (BYTE)(*flags | PSF_AC_PLUGGED);
}
