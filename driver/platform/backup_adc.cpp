/*
 * Backup-cell sampling through the AC97 codec's auxiliary ADC.
 *
 * Switches the ADC to slot mode (codec register 0x76) and the measurement
 * line GPIO73 low, lets the measurement settle, then reads conversion words
 * from the controller's modem-in FIFO until 25 plausible ones have been
 * accepted.  The 25th decides; the earlier ones only pace the loop.  The
 * caller holds "MODEMFIFO_CONTROL" for the whole sampling; each codec access
 * takes "ACLINK_CONTROL" on its own.
 *
 * Register 0x76 belongs to the codec, which the platform's other codec
 * drivers share: the sampling writes it only when it has read it.  A read
 * that fails (the link's lock not obtained, a codec that does not answer,
 * the link not up) leaves `saved` holding no value of the register -- 0, or
 * the controller's dummy 0xFFFF -- and writing that back would leave a value
 * nobody wrote.  Such a turn touches nothing, samples nothing and keeps the
 * stored reading; the next turn tries again.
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
 * whole sampling (each costs a 3 ms pace).  A silent stretch -- words without
 * a tag, or read while the FIFO was empty -- is bounded by time on the OS
 * timer: any codec that delivers a tagged word at least once a stretch
 * completes however it paces them, and a FIFO that stays silent ends the
 * sampling 10 ms of settling plus one stretch after it began.  Without the
 * timer, a count of reads stands in (a few milliseconds of polling). */
#define ADC_REJECT_LIMIT 35
#define ADC_SILENCE_MS 50
#define ADC_SILENCE_TICKS (ADC_SILENCE_MS * 1000UL * OST_TICKS_PER_US)
#define ADC_SILENT_READ_LIMIT 4096

/* FIFOE is set both by a read of the empty FIFO and by a frame that finds it
 * full; clearing it right before a read lets it tell of that read alone. */
static void ClearFifoError(void)
{
    if (MeasureRead(Ac97Regs, AC97_MISR) & AC97_MISR_FIFOE)
        WRITE_REGISTER_ULONG(MeasureRegister(Ac97Regs, AC97_MISR), AC97_MISR_FIFOE);
}

/* Ends a sampling's silent stretch once it has lasted too long. */
static BOOL SilenceTooLong(BOOL timed, DWORD since, DWORD *silentReads)
{
    DWORD now;
    if (timed && ReadTimerTicks(&now))
        return (DWORD)(now - since) > ADC_SILENCE_TICKS;
    return ++*silentReads >= ADC_SILENT_READ_LIMIT;
}

DWORD SampleBackupCell(void)
{
    USHORT saved = 0;
    DWORD accepted = 0;
    DWORD last = 0;
    DWORD rejected = 0;
    DWORD silentReads = 0;
    DWORD silentSince = 0;
    BOOL timed;
    ULONG word;
    DWORD value;

    if ((USHORT)CodecRead(ADC_CODEC_REGISTER, &saved) != ACLINK_STATUS_OK)
        return BackupAdcValue;
    CodecWrite(ADC_CODEC_REGISTER, (USHORT)(saved | ADC_SLOT_MODE));
    MeasureDriveLines(GpioRegs, GPIO_GPCR2, GPIO73_MEASURE);
    Sleep(ADC_SETTLE_MS);

    timed = ReadTimerTicks(&silentSince);

    while (accepted < ADC_SAMPLES_NEEDED) {
        /* Nothing between the clear and the read: a frame that finds the
         * FIFO full (as it is after each pace) sets FIFOE too, and one that
         * came in between would condemn a good word. */
        ClearFifoError();
        word = MeasureRead(Ac97Regs, AC97_MODR);

        /* A read of the empty FIFO returns the last word again and sets
         * FIFOE: that copy is no conversion. */
        if (MeasureRead(Ac97Regs, AC97_MISR) & AC97_MISR_FIFOE) {
            if (SilenceTooLong(timed, silentSince, &silentReads))
                break;
            continue;
        }
        if ((word & ADC_WORD_TAG) == 0) {
            if (SilenceTooLong(timed, silentSince, &silentReads))
                break;
            continue;
        }

        value = word & ADC_WORD_VALUE;
        DelayMilliseconds(ADC_SAMPLE_PACE_MS);
        if (value >= ADC_ACCEPT_MIN && value <= ADC_ACCEPT_MAX) {
            last = value;
            if (++accepted == ADC_SAMPLES_NEEDED)
                break;
        } else if (++rejected >= ADC_REJECT_LIMIT) {
            break;
        }
        /* The FIFO overran during the pace (it holds 16 frames, the pace
         * lasts 156); the clear at the top of the loop keeps that FIFOE from
         * condemning the next word.  The stretch restarts after the pace:
         * the pace is not silence. */
        silentReads = 0;
        if (timed)
            timed = ReadTimerTicks(&silentSince);
    }

    /* A sampling that ended early stores nothing; nor does a final value
     * above the evaluation's range. */
    if (accepted == ADC_SAMPLES_NEEDED && last <= BACKUP_ADC_CEILING)
        BackupAdcValue = last;

    MeasureDriveLines(GpioRegs, GPIO_GPSR2, GPIO73_MEASURE);
    CodecWrite(ADC_CODEC_REGISTER, saved);
    return BackupAdcValue;
}
