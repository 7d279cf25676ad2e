/*
 * Backup-cell sampling through the AC97 codec's auxiliary ADC.
 *
 * Switches the ADC to slot mode (codec register 0x76) and the measurement
 * line GPIO73 low, lets the measurement settle, then reads conversion words
 * from the controller's modem-in FIFO until 25 plausible ones have been
 * accepted.  The 25th decides; the earlier ones only pace the loop.  The
 * caller holds "MODEMFIFO_CONTROL" for the whole sampling; each codec access
 * takes "ACLINK_CONTROL" on its own.
 */
#include "aclink/aclink.h"
#include "aclink/hwmap.h"
#include "platform/measure.h"

#define ADC_CODEC_REGISTER 0x76
#define ADC_SLOT_MODE 0x6800      /* bits 11, 13, 14 of register 0x76 */
#define ADC_WORD_TAG 0x6000       /* a conversion result has a tag bit set */
#define ADC_WORD_VALUE 0x0FFF
#define ADC_ACCEPT_MIN 113
#define ADC_ACCEPT_MAX 1280
#define ADC_SAMPLES_NEEDED 25
#define ADC_SETTLE_MS 10
#define ADC_SAMPLE_PACE_MS 3

/* Bounds for samples that stop coming.  Rejected samples are counted over the
 * whole sampling (each costs a 3 ms pace).  Untagged words are counted only in
 * an unbroken run: a healthy codec refills the FIFO within a frame, so a long
 * run means nothing is converting (link down, ADC off); 4096 polls of the FIFO
 * take a few milliseconds of bus time. */
#define ADC_REJECT_LIMIT 35
#define ADC_UNTAGGED_RUN_LIMIT 4096

DWORD SampleBackupCell(void)
{
    USHORT saved = 0;
    DWORD accepted = 0;
    DWORD last = 0;
    DWORD rejected = 0;
    DWORD untaggedRun = 0;
    ULONG word;
    DWORD value;

    /* A read that fails leaves `saved` at 0; it is put back as it stands. */
    CodecRead(ADC_CODEC_REGISTER, &saved);
    CodecWrite(ADC_CODEC_REGISTER, (USHORT)(saved | ADC_SLOT_MODE));
    MeasureSetBits(GpioRegs, GPIO_GPCR2, GPIO73_MEASURE);
    Sleep(ADC_SETTLE_MS);

    while (accepted < ADC_SAMPLES_NEEDED) {
        if (MeasureRead(Ac97Regs, AC97_MISR) & AC97_MISR_FIFOE)
            WRITE_REGISTER_ULONG(MeasureRegister(Ac97Regs, AC97_MISR), AC97_MISR_FIFOE);

        word = MeasureRead(Ac97Regs, AC97_MODR);
        if ((word & ADC_WORD_TAG) == 0) {
            if (++untaggedRun >= ADC_UNTAGGED_RUN_LIMIT)
                break;
            continue;
        }
        untaggedRun = 0;

        value = word & ADC_WORD_VALUE;
        DelayMilliseconds(ADC_SAMPLE_PACE_MS);
        if (value >= ADC_ACCEPT_MIN && value <= ADC_ACCEPT_MAX) {
            last = value;
            ++accepted;
        } else if (++rejected >= ADC_REJECT_LIMIT) {
            break;
        }
    }

    /* A sampling that ended early stores nothing; nor does a final value
     * above the evaluation's range. */
    if (accepted == ADC_SAMPLES_NEEDED && last <= BACKUP_ADC_CEILING)
        BackupAdcValue = last;

    MeasureSetBits(GpioRegs, GPIO_GPSR2, GPIO73_MEASURE);
    CodecWrite(ADC_CODEC_REGISTER, saved);
    return BackupAdcValue;
}
