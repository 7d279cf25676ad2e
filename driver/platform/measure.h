/*
 * Inside the measurement layer: the state its files share, the GPIO and AC97
 * registers they touch, and the operations they call on each other.
 */
#ifndef VOLTMON_MEASURE_H
#define VOLTMON_MEASURE_H

#include <ceseam/platform.h>

/* GPIO registers (offsets in the GPIO block). */
#define GPIO_GPLR0 0x00
#define GPIO_GPLR1 0x04
#define GPIO_GPLR2 0x08
#define GPIO_GPDR0 0x0C
#define GPIO_GPDR1 0x10
#define GPIO_GPDR2 0x14
#define GPIO_GPSR2 0x20
#define GPIO_GPCR1 0x28
#define GPIO_GPCR2 0x2C

/* The lines, as bits of their bank's registers. */
#define GPIO23_AC_PRESENT 0x00800000UL  /* bank 0; low = external power */
#define GPIO24_LEVEL_1 0x01000000UL     /* bank 0; level code weight 1 */
#define GPIO25_LEVEL_2 0x02000000UL     /* bank 0; weight 2 */
#define GPIO26_LEVEL_4 0x04000000UL     /* bank 0; weight 4 */
#define GPIO44_SUSPEND 0x00001000UL     /* bank 1; low = suspend requested */
#define GPIO51_BACKLIGHT 0x00080000UL   /* bank 1; driven low by the restore */
#define GPIO56_OUT 0x01000000UL         /* bank 1; driven low by every evaluation */
#define GPIO65_CHARGING 0x00000002UL    /* bank 2; with external power, low = charging */
#define GPIO73_MEASURE 0x00000200UL     /* bank 2; low while the backup cell is sampled */

/* The single-precision constant 0x3E124925, 1/7 rounded to float.  Written as
 * its 24-bit significand over a power of two, so the quotient is exact and
 * the compiler produces exactly that bit pattern. */
#define MAIN_LEVEL_STEP (9586981.0f / 67108864.0f)

/* Backup-cell readings the evaluation maps onto its 1..101 scale. */
#define BACKUP_ADC_INITIAL 584 /* 0x248 */
#define BACKUP_ADC_FLOOR 503
#define BACKUP_ADC_CEILING 584

/* Layer state shared between its files (one instance per process). */
extern volatile void *GpioRegs;
extern volatile void *Ac97Regs;
extern DWORD BackupAdcValue;

/* A 32-bit register of a mapped block, and its read-modify-writes. */
static inline volatile ULONG *MeasureRegister(volatile void *block, DWORD offset)
{
    return (volatile ULONG *)((volatile BYTE *)block + offset);
}
static inline ULONG MeasureRead(volatile void *block, DWORD offset)
{
    return READ_REGISTER_ULONG(MeasureRegister(block, offset));
}
static inline void MeasureSetBits(volatile void *block, DWORD offset, ULONG bits)
{
    volatile ULONG *reg = MeasureRegister(block, offset);
    WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) | bits);
}
static inline void MeasureClearBits(volatile void *block, DWORD offset, ULONG bits)
{
    volatile ULONG *reg = MeasureRegister(block, offset);
    WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) & ~bits);
}
/* Drives lines through a pin output set or clear register (GPSR, GPCR).
 * Those are write-only, so they take the lines' bits alone: a read of one is
 * undefined, and a 0 bit leaves its pin as it is. */
static inline void MeasureDriveLines(volatile void *block, DWORD offset, ULONG bits)
{
    WRITE_REGISTER_ULONG(MeasureRegister(block, offset), bits);
}

/* Status evaluation. */
BOOL InitBatteryHardware(void);
DWORD IsAcPowerPresent(void);
BOOL LockModemFifo(void);
BOOL UnlockModemFifo(void);

/* Backup-cell sampling; the caller holds "MODEMFIFO_CONTROL". */
DWORD SampleBackupCell(void);

/* Backlight hand-off at a plug-in of external power. */
void BacklightOnPlugIn(void);
void MarkAcPlugIn(void);
void RestoreBacklight(void);
DWORD IsOnBatteryPower(void);

#endif /* VOLTMON_MEASURE_H */
