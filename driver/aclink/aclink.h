/*
 * AC-link codec register access, shared with the platform's other drivers
 * through "ACLINK_CONTROL" and two bytes of the driver-globals page.
 */
#ifndef VOLTMON_ACLINK_H
#define VOLTMON_ACLINK_H

#include <ceseam/platform.h>

#define ACLINK_STATUS_OK 1
#define ACLINK_STATUS_TIMEOUT 2
#define ACLINK_STATUS_READ_ERROR 3
#define ACLINK_STATUS_LOCK_FAILED 4
#define ACLINK_STATUS_NOT_INITIALISED 5

/* AC97 controller registers (offsets in the 768-byte block). */
#define AC97_GCR 0x0C
#define AC97_GSR 0x1C
#define AC97_CAR 0x20
#define AC97_MISR 0x118
#define AC97_MODR 0x140
#define AC97_CODEC_WINDOW 0x200

#define AC97_GCR_COLD_RST 0x00000002UL
#define AC97_GSR_PCR 0x00000100UL
#define AC97_GSR_RDCS 0x00008000UL
#define AC97_GSR_SDONE 0x00040000UL
#define AC97_GSR_CDONE 0x00080000UL
#define AC97_CAR_CAIP 0x00000001UL
#define AC97_MISR_FIFOE 0x00000010UL

DWORD ACLinkInitOnce(volatile void *gpio, DWORD clientType);
DWORD ACLinkAttach(DWORD clientType);
DWORD ACLinkColdStart(volatile void *gpio, DWORD clientType);
DWORD ACLinkDetach(DWORD clientType);

DWORD CodecRead(DWORD reg, USHORT *value);
DWORD CodecWrite(DWORD reg, USHORT value);
DWORD CodecReadUnlocked(DWORD reg, USHORT *value);
DWORD CodecWriteUnlocked(DWORD reg, USHORT value);

DWORD ACLinkLock(void);
DWORD ACLinkUnlock(void);

DWORD WaitCodecAccessFree(void);
DWORD WaitStatusDone(void);
DWORD WaitCommandDone(void);

#endif /* VOLTMON_ACLINK_H */
