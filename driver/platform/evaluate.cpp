/*
 * Battery status evaluation: the platform half of every status refresh.
 *
 * Reads external power, charging, the main battery's three-bit level code and
 * the suspend request from GPIO lines, takes the backup cell's reading (a
 * fresh sampling once every 101 complete evaluations, the stored one in
 * between), keeps the power-source bytes of the shared page current and
 * rewrites the status record.  The hardware is set up lazily by the first
 * call; the first 20 calls after that are a warm-up that writes nothing.
 */
#include "platform/platform.h"

#include "aclink/aclink.h"
#include "aclink/hwmap.h"
#include "platform/driver_globals.h"
#include "platform/measure.h"

#define EVAL_WARM_UP_CALLS 20
#define EVAL_TURNS_BETWEEN_SAMPLES 100
#define EVAL_MODEM_FIFO_TIMEOUT_MS 3000
#define EVAL_ACLINK_CLIENT_TYPE 3

volatile void *GpioRegs;
volatile void *Ac97Regs;
DWORD BackupAdcValue;

static HANDLE ModemFifoMutex;
static BOOL HardwareReady;
static BOOL AcLinkReady;
static DWORD WarmUpCount;
static LONG SampleTurnCount;
static DWORD BackupPercent;

BOOL InitBatteryHardware(void)
{
    /* A view that was mapped stays mapped; a retry maps only what is missing. */
    if (GpioRegs == NULL)
        GpioRegs = MapRegisterBlock(108, "BatteryDriver: GPIO_BASE_U_VIRTUAL", GPIO_BASE_U_VIRTUAL);
    if (Ac97Regs == NULL)
        Ac97Regs = MapRegisterBlock(768, "BatteryDriver: AC97_BASE_U_VIRTUAL", AC97_BASE_U_VIRTUAL);
    if (GpioRegs == NULL || Ac97Regs == NULL)
        return FALSE;

    /* Without a started link the samplings find nothing; the status itself
     * does not need the codec, so this does not fail the initialisation.  A
     * start that failed is tried again at the next sampling turn. */
    AcLinkReady = ACLinkInitOnce(GpioRegs, EVAL_ACLINK_CLIENT_TYPE) == 1;

    ModemFifoMutex = CreateMutexW(NULL, FALSE, L"MODEMFIFO_CONTROL");

    MeasureClearBits(GpioRegs, GPIO_GPDR0, GPIO23_AC_PRESENT);
    MeasureClearBits(GpioRegs, GPIO_GPDR0, GPIO24_LEVEL_1);
    MeasureClearBits(GpioRegs, GPIO_GPDR0, GPIO25_LEVEL_2);
    MeasureClearBits(GpioRegs, GPIO_GPDR0, GPIO26_LEVEL_4);
    MeasureClearBits(GpioRegs, GPIO_GPDR2, GPIO65_CHARGING);
    MeasureClearBits(GpioRegs, GPIO_GPDR1, GPIO44_SUSPEND);
    MeasureSetBits(GpioRegs, GPIO_GPDR2, GPIO73_MEASURE);
    MeasureDriveLines(GpioRegs, GPIO_GPCR2, GPIO73_MEASURE);

    BackupAdcValue = BACKUP_ADC_INITIAL;
    return TRUE;
}

DWORD IsAcPowerPresent(void)
{
    /* Made an input again before every read: another driver may have turned
     * the line around. */
    MeasureClearBits(GpioRegs, GPIO_GPDR0, GPIO23_AC_PRESENT);
    return (MeasureRead(GpioRegs, GPIO_GPLR0) & GPIO23_AC_PRESENT) == 0 ? 1 : 0;
}

BOOL LockModemFifo(void)
{
    DWORD result = WaitForSingleObject(ModemFifoMutex, EVAL_MODEM_FIFO_TIMEOUT_MS);
    if (result == WAIT_OBJECT_0)
        return TRUE;
    /* An abandoned mutex is ours although no sampling follows: give it back,
     * or the modem driver would be locked out for good. */
    if (result == WAIT_ABANDONED)
        ReleaseOwnedMutex(ModemFifoMutex);
    return FALSE;
}

BOOL UnlockModemFifo(void)
{
    return ReleaseOwnedMutex(ModemFifoMutex);
}

/* The backup reading for this evaluation: a fresh sampling on every 101st
 * turn, else the stored one. */
static DWORD EvalBackupReading(void)
{
    if (SampleTurnCount < EVAL_TURNS_BETWEEN_SAMPLES) {
        ++SampleTurnCount;
        return BackupAdcValue;
    }

    /* A failed turn still starts a new round of 101.  Retrying at the next
     * evaluation would wait up to 3 s under the driver's lock on every refresh
     * for as long as the modem driver keeps the FIFO, stalling every battery
     * query; the cell changes far slower than a round lasts. */
    SampleTurnCount = 0;
    /* A transient failure of the link's start (its mutex, its views) would
     * otherwise leave the stored reading in use for the whole load. */
    if (!AcLinkReady)
        AcLinkReady = ACLinkInitOnce(GpioRegs, EVAL_ACLINK_CLIENT_TYPE) == 1;
    if (!AcLinkReady)
        return BackupAdcValue;
    if (ModemFifoMutex == NULL)
        ModemFifoMutex = CreateMutexW(NULL, FALSE, L"MODEMFIFO_CONTROL");
    if (ModemFifoMutex == NULL || !LockModemFifo())
        return BackupAdcValue;
    SampleBackupCell();
    UnlockModemFifo();
    return BackupAdcValue;
}

static void EvalBackupLevel(SYSTEM_POWER_STATUS_EX2 *record, DWORD reading)
{
    DWORD v = reading;
    if (v < BACKUP_ADC_FLOOR)
        v = BACKUP_ADC_FLOOR;
    if (v > BACKUP_ADC_CEILING)
        v = BACKUP_ADC_CEILING;
    BackupPercent = (v - BACKUP_ADC_FLOOR) * 100 / 81 + 1;

    if (BackupPercent >= 45)
        record->BackupBatteryFlag = BATTERY_FLAG_HIGH;
    else if (BackupPercent < 30)
        record->BackupBatteryFlag = BATTERY_FLAG_CRITICAL;
    else if (DRIVER_GLOBALS_BYTE(DG_SUPPRESS_LOW_FLAG) == 0)
        record->BackupBatteryFlag = BATTERY_FLAG_LOW;
}

/* External power and the plug-in hand-off; returns 1 with external power. */
static DWORD EvalPowerSource(SYSTEM_POWER_STATUS_EX2 *record)
{
    volatile BYTE *flags = &DRIVER_GLOBALS_BYTE(DG_POWER_SOURCE_FLAGS);
    DWORD ac = IsAcPowerPresent();

    if (ac) {
        *flags = (BYTE)(*flags & ~PSF_ON_BATTERY);
        if (DRIVER_GLOBALS_BYTE(DG_LAST_AC_LINE_STATE) == 0) {
            if (DRIVER_GLOBALS_BYTE(DG_BACKLIGHT_RESTORE_REQUEST) != 0 &&
                (DRIVER_GLOBALS_BYTE(DG_BACKLIGHT_HOLD_FLAGS) & BACKLIGHT_HOLD) == 0)
                BacklightOnPlugIn();
            MarkAcPlugIn();
        }
        DRIVER_GLOBALS_BYTE(DG_LAST_AC_LINE_STATE) = (BYTE)IsAcPowerPresent();
        record->ACLineStatus = AC_LINE_ONLINE;
        record->BatteryFlag = BATTERY_FLAG_HIGH;
    } else {
        *flags = (BYTE)(*flags | PSF_ON_BATTERY);
        DRIVER_GLOBALS_BYTE(DG_LAST_AC_LINE_STATE) = (BYTE)IsAcPowerPresent();
        record->ACLineStatus = AC_LINE_OFFLINE;
    }
    return ac;
}

/* The main level as a fraction of full, from the three level lines. */
static float EvalMainFraction(void)
{
    float sum = 0.0f;
    if (MeasureRead(GpioRegs, GPIO_GPLR0) & GPIO24_LEVEL_1)
        sum += 1.0f;
    if (MeasureRead(GpioRegs, GPIO_GPLR0) & GPIO25_LEVEL_2)
        sum += 2.0f;
    if (MeasureRead(GpioRegs, GPIO_GPLR0) & GPIO26_LEVEL_4)
        sum += 4.0f;
    return sum * MAIN_LEVEL_STEP;
}

DWORD EvaluateBatteryStatus(SYSTEM_POWER_STATUS_EX2 *record, DWORD *changed)
{
    DWORD ac;
    float f;
    double wide;
    float percent;

    if (!HardwareReady) {
        if (!InitBatteryHardware())
            return 0;
        HardwareReady = TRUE;
    }
    if (WarmUpCount < EVAL_WARM_UP_CALLS) {
        ++WarmUpCount;
        return 0;
    }

    MeasureSetBits(GpioRegs, GPIO_GPDR1, GPIO56_OUT);
    MeasureDriveLines(GpioRegs, GPIO_GPCR1, GPIO56_OUT);

    EvalBackupLevel(record, EvalBackupReading());
    ac = EvalPowerSource(record);

    /* The request returns once the system runs again; the record is still
     * completed afterwards. */
    if ((MeasureRead(GpioRegs, GPIO_GPLR1) & GPIO44_SUSPEND) == 0)
        SetSystemPowerState(NULL, POWER_STATE_SUSPEND, POWER_FORCE);

    f = EvalMainFraction();
    wide = (double)f;
    if (wide > 0.5) {
        record->BatteryFlag = BATTERY_FLAG_HIGH;
    } else if (wide > 0.2) {
        if (DRIVER_GLOBALS_BYTE(DG_SUPPRESS_LOW_FLAG) == 0)
            record->BatteryFlag = BATTERY_FLAG_LOW;
    } else {
        record->BatteryFlag = BATTERY_FLAG_CRITICAL;
    }
    DRIVER_GLOBALS_BYTE(DG_MAIN_BATTERY_CRITICAL) = (BYTE)(wide < 0.2 ? 1 : 0);

    if (ac && (MeasureRead(GpioRegs, GPIO_GPLR2) & GPIO65_CHARGING) == 0)
        record->BatteryFlag = BATTERY_FLAG_CHARGING;

    percent = f * 100.0f;
    record->BatteryLifePercent = (BYTE)(DWORD)percent;
    record->Reserved1 = 0;
    record->BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
    record->BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    record->Reserved2 = 0;
    record->BackupBatteryLifePercent = (BYTE)BackupPercent;
    record->Reserved3 = 0;
    record->BackupBatteryLifeTime = BATTERY_LIFE_UNKNOWN;
    record->BackupBatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    record->BatteryVoltage = (DWORD)(wide * 4.1);
    record->BatteryCurrent = 0;
    record->BatteryAverageCurrent = 0;
    record->BatteryAverageInterval = 0;
    record->BatterymAHourConsumed = 0;
    record->BatteryTemperature = 0;
    record->BackupBatteryVoltage = 0;
    record->BatteryChemistry = BATTERY_CHEMISTRY_LION;

    *changed = 1;
    return 0;
}
