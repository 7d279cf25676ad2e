/*
 * AC-link codec register access.
 *
 * Every driver of the platform that talks to the AC97 codec is a client of
 * this layer, and each keeps its own copy of the state below.  What they share
 * lives outside the process: the named mutex "ACLINK_CONTROL", which
 * serialises one codec register access at a time, and two bytes of the
 * driver-globals page -- the started mask (the first client to find it zero
 * brings the link out of cold reset) and the client mask (types 1 and 2 mark
 * themselves attached; the locked codec operations run only while one is).
 *
 * Waits on the controller are bounded by a count of register reads, never by
 * time: an access holds the processor until the controller answers or the
 * count runs out.  Nothing here logs or sets a last error; callers get only
 * the status code.
 *
 * GSR's status bits are write-one-to-clear and not all of them are ours: GSCI,
 * PRIRES and SECRES belong to the platform's other drivers.  A bit is cleared
 * by writing it alone; writing back what GSR read would clear every other
 * pending bit with it.  CAR is no read-modify-write target either: its read is
 * the semaphore's test-and-set.
 */
#include "aclink/aclink.h"

#include "aclink/hwmap.h"
#include "platform/driver_globals.h"

/* GPIO registers that carry the AC-link pins (offsets in the GPIO block). */
#define ACL_GPDR0 0x0C
#define ACL_GAFR0_U 0x58
#define ACL_PINS_OUT 0xC0000000UL /* GPIO30 SDATA_OUT, GPIO31 SYNC */
#define ACL_PINS_IN 0x30000000UL  /* GPIO28 BITCLK, GPIO29 SDATA_IN0 */
#define ACL_PINS_ALT 0xA5000000UL /* alt 1 for GPIO28/29, alt 2 for GPIO30/31 */

#define ACL_WAIT_LIMIT 100000UL   /* a wait gives up after ACL_WAIT_LIMIT + 2 reads */
#define ACL_LOCK_TIMEOUT_MS 50
#define ACL_COLD_START_STALL 100
#define ACL_REG_MASK 0xFF

static volatile void *aclAc97View;
static volatile BYTE *aclPageView;
static HANDLE aclMutex;
static BOOL aclInitDone;

static volatile ULONG *AclRegister(volatile void *block, DWORD offset)
{
    return (volatile ULONG *)((volatile BYTE *)block + offset);
}

static ULONG AclRead(DWORD offset)
{
    return READ_REGISTER_ULONG(AclRegister(aclAc97View, offset));
}

static void AclSetBits(volatile void *block, DWORD offset, ULONG bits)
{
    volatile ULONG *reg = AclRegister(block, offset);
    WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) | bits);
}

static void AclClearBits(volatile void *block, DWORD offset, ULONG bits)
{
    volatile ULONG *reg = AclRegister(block, offset);
    WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) & ~bits);
}

/* Clears write-one-to-clear status bits of GSR: only `bits` are written as 1,
 * so status another driver has pending stays pending. */
static void AclClearStatus(ULONG bits)
{
    WRITE_REGISTER_ULONG(AclRegister(aclAc97View, AC97_GSR), bits);
}

/* The client-mask bit of a client type; 0 for types that do not register. */
static BYTE AclClientBit(DWORD clientType)
{
    switch (clientType & 0xFF) {
    case 2:
        return ACLINK_CLIENT_TYPE2;
    case 1:
        return ACLINK_CLIENT_TYPE1;
    default:
        return 0;
    }
}

/* A client's own bit of the started mask; types of 8 or more own none. */
static BYTE AclStartedBit(DWORD clientType)
{
    DWORD type = clientType & 0xFF;
    return type < 8 ? (BYTE)(1U << type) : (BYTE)0;
}

static volatile ULONG *AclCodecSlot(DWORD reg)
{
    return AclRegister(aclAc97View, AC97_CODEC_WINDOW + 2 * (reg & ACL_REG_MASK));
}

DWORD WaitCodecAccessFree(void)
{
    DWORD count = 0;
    while ((AclRead(AC97_CAR) & AC97_CAR_CAIP) != 0) {
        if (count > ACL_WAIT_LIMIT)
            return ACLINK_STATUS_TIMEOUT;
        ++count;
    }
    return AclRead(AC97_CAR) & AC97_CAR_CAIP;
}

DWORD WaitStatusDone(void)
{
    DWORD count = 0;
    while ((AclRead(AC97_GSR) & AC97_GSR_SDONE) == 0) {
        if (count > ACL_WAIT_LIMIT)
            return ACLINK_STATUS_TIMEOUT;
        ++count;
    }
    return 0;
}

DWORD WaitCommandDone(void)
{
    DWORD count = 0;
    while ((AclRead(AC97_GSR) & AC97_GSR_CDONE) == 0) {
        if (count > ACL_WAIT_LIMIT)
            return ACLINK_STATUS_TIMEOUT;
        ++count;
    }
    return 0;
}

DWORD CodecReadUnlocked(DWORD reg, USHORT *value)
{
    volatile ULONG *slot = AclCodecSlot(reg);

    if (WaitCodecAccessFree() == ACLINK_STATUS_TIMEOUT)
        return ACLINK_STATUS_TIMEOUT;
    /* Stale SDONE and RDCS must not leak into this access.  They are cleared
     * only now that the semaphore is ours: an access of another driver's that
     * completes during the wait raises SDONE (and perhaps RDCS) for its own
     * frame, which, cleared too early, would pass for this one's. */
    AclClearStatus(AC97_GSR_SDONE | AC97_GSR_RDCS);

    /* The first read only starts the read frame; its data is stale. */
    *value = (USHORT)(READ_REGISTER_ULONG(slot) & 0xFFFF);
    if (WaitStatusDone() == ACLINK_STATUS_TIMEOUT)
        return ACLINK_STATUS_TIMEOUT;
    AclClearStatus(AC97_GSR_SDONE);

    *value = (USHORT)(READ_REGISTER_ULONG(slot) & 0xFFFF);
    if (WaitStatusDone() == ACLINK_STATUS_TIMEOUT)
        return ACLINK_STATUS_TIMEOUT;

    if ((AclRead(AC97_GSR) & AC97_GSR_RDCS) != 0) {
        AclClearStatus(AC97_GSR_RDCS);
        return ACLINK_STATUS_READ_ERROR;
    }
    return ACLINK_STATUS_OK;
}

DWORD CodecWriteUnlocked(DWORD reg, USHORT value)
{
    if (WaitCodecAccessFree() == ACLINK_STATUS_TIMEOUT)
        return ACLINK_STATUS_TIMEOUT;
    AclClearStatus(AC97_GSR_CDONE);

    /* The codec window takes a 16-bit store. */
    WRITE_REGISTER_USHORT((volatile USHORT *)AclCodecSlot(reg), value);
    if (WaitCommandDone() == ACLINK_STATUS_TIMEOUT)
        return ACLINK_STATUS_TIMEOUT;
    AclClearStatus(AC97_GSR_CDONE);
    return ACLINK_STATUS_OK;
}

DWORD ACLinkLock(void)
{
    DWORD result = WaitForSingleObject(aclMutex, ACL_LOCK_TIMEOUT_MS);
    if (result == WAIT_OBJECT_0)
        return ACLINK_STATUS_OK;
    /* An abandoned mutex is ours now although the access will not run: give
     * it back, or no driver could reach the codec again. */
    if (result == WAIT_ABANDONED)
        ReleaseOwnedMutex(aclMutex);
    return ACLINK_STATUS_LOCK_FAILED;
}

DWORD ACLinkUnlock(void)
{
    /* CAIP is cleared before the release, so the next holder finds it clear
     * even after an access that never completed.  A plain write of 0: a read
     * of CAR would take the semaphore first. */
    WRITE_REGISTER_ULONG(AclRegister(aclAc97View, AC97_CAR), 0);
    ReleaseOwnedMutex(aclMutex);
    return 1;
}

/* The locked operations run only while a client of type 1 or 2 is attached. */
static BOOL AclClientAttached(void)
{
    if (aclPageView == NULL)
        return FALSE;
    return (aclPageView[DG_ACLINK_CLIENT_MASK] & (ACLINK_CLIENT_TYPE1 | ACLINK_CLIENT_TYPE2)) != 0;
}

DWORD CodecRead(DWORD reg, USHORT *value)
{
    DWORD status;
    if (!AclClientAttached())
        return ACLINK_STATUS_NOT_INITIALISED;
    if (ACLinkLock() != ACLINK_STATUS_OK)
        return ACLINK_STATUS_LOCK_FAILED;
    status = CodecReadUnlocked(reg, value);
    ACLinkUnlock();
    return status;
}

DWORD CodecWrite(DWORD reg, USHORT value)
{
    DWORD status;
    if (!AclClientAttached())
        return ACLINK_STATUS_NOT_INITIALISED;
    if (ACLinkLock() != ACLINK_STATUS_OK)
        return ACLINK_STATUS_LOCK_FAILED;
    status = CodecWriteUnlocked(reg, value);
    ACLinkUnlock();
    return status;
}

DWORD ACLinkAttach(DWORD clientType)
{
    BYTE bit;

    if (aclAc97View == NULL)
        aclAc97View = MapRegisterBlock(768, "ACLink alloc codec registers", AC97_BASE_U_VIRTUAL);
    if (aclPageView == NULL)
        aclPageView = (volatile BYTE *)MapRegisterBlock(
            DRIVER_GLOBALS_SIZE, "TouchPanelEnable: DRIVER_GLOBALS", DRIVER_GLOBALS_U_VIRTUAL);

    /* A repeated attach keeps the handle it holds: opening the mutex again
     * would only leak the earlier handle. */
    if (aclMutex == NULL)
        aclMutex = CreateMutexW(NULL, FALSE, L"ACLINK_CONTROL");

    bit = AclClientBit(clientType);
    if (aclPageView != NULL && bit != 0)
        aclPageView[DG_ACLINK_CLIENT_MASK] = (BYTE)(aclPageView[DG_ACLINK_CLIENT_MASK] | bit);

    if (aclAc97View != NULL)
        return 1;
    ACLinkDetach(clientType);
    return 0;
}

DWORD ACLinkDetach(DWORD clientType)
{
    BYTE bit = AclClientBit(clientType);

    /* The page bit goes before the page view does. */
    if (aclPageView != NULL && bit != 0)
        aclPageView[DG_ACLINK_CLIENT_MASK] = (BYTE)(aclPageView[DG_ACLINK_CLIENT_MASK] & ~bit);
    if (aclAc97View != NULL) {
        VirtualFree((LPVOID)aclAc97View, 0, MEM_RELEASE);
        aclAc97View = NULL;
    }
    if (aclPageView != NULL) {
        VirtualFree((LPVOID)aclPageView, 0, MEM_RELEASE);
        aclPageView = NULL;
    }
    return 1;
}

DWORD ACLinkColdStart(volatile void *gpio, DWORD clientType)
{
    BYTE own;
    BYTE started;

    if (aclPageView == NULL)
        return 0;

    /* The mask is claimed before the hardware start, so a start that fails
     * still counts as started for everybody after. */
    own = AclStartedBit(clientType);
    started = aclPageView[DG_ACLINK_STARTED_MASK];
    if (started != 0) {
        aclPageView[DG_ACLINK_STARTED_MASK] = (BYTE)(started | own);
        return 1;
    }
    aclPageView[DG_ACLINK_STARTED_MASK] = own;

    if (gpio == NULL)
        return 0;

    AclSetBits(gpio, ACL_GPDR0, ACL_PINS_OUT);
    AclClearBits(gpio, ACL_GPDR0, ACL_PINS_IN);
    /* The alternate-function fields are ORed in, not cleared first. */
    AclSetBits(gpio, ACL_GAFR0_U, ACL_PINS_ALT);

    AclSetBits(aclAc97View, AC97_GCR, AC97_GCR_COLD_RST);
    StallOrSleep(ACL_COLD_START_STALL, TRUE);

    /* Tested once: no retry and no warm reset. */
    return (AclRead(AC97_GSR) & AC97_GSR_PCR) != 0 ? 1 : 0;
}

/* Not done until the views and the mutex all exist: a transient failure of
 * any of them leaves the flag clear, and the next call maps or opens only
 * what is missing.  The started mask keeps a retry from cold-resetting a link
 * that any driver (this one included) has started. */
DWORD ACLinkInitOnce(volatile void *gpio, DWORD clientType)
{
    if (aclInitDone)
        return 1;
    if (ACLinkAttach(clientType) != 1)
        return 0;
    if (ACLinkColdStart(gpio, clientType) != 1)
        return 0;
    if (aclMutex == NULL)
        return 0;
    aclInitDone = TRUE;
    return 1;
}
