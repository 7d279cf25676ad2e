/*
 * The bytes of the platform's shared driver-globals page that this driver
 * reads or writes, and the backlight level just below the page.  Every field
 * is a single byte except BacklightLevel; no lock guards the page.
 */
#ifndef VOLTMON_DRIVER_GLOBALS_H
#define VOLTMON_DRIVER_GLOBALS_H

#include <ceseam/platform.h>

#define DRIVER_GLOBALS_PHYS_BASE 0xA200B000UL /* static kernel address */
#define DRIVER_GLOBALS_SIZE 4096

#define DG_BACKLIGHT_RESTORE_REQUEST 0x316
#define DG_POWER_SOURCE_FLAGS 0x317
#define DG_LAST_AC_LINE_STATE 0x31C
#define DG_BACKLIGHT_HOLD_FLAGS 0x31D
#define DG_MAIN_BATTERY_CRITICAL 0x31E
#define DG_SUPPRESS_LOW_FLAG 0x404
#define DG_ACLINK_STARTED_MASK 0x500
#define DG_ACLINK_CLIENT_MASK 0x501

/* PowerSourceFlags bits; bits 0-3 belong to others and are never touched. */
#define PSF_ON_BATTERY 0x10
#define PSF_RESTORE_ON_BATTERY 0x20
#define PSF_RESTORE_ON_AC 0x40
#define PSF_AC_PLUGGED 0x80

/* BacklightHoldFlags bit. */
#define BACKLIGHT_HOLD 0x10

/* AcLinkClientMask bits. */
#define ACLINK_CLIENT_TYPE2 0x01
#define ACLINK_CLIENT_TYPE1 0x02

#define BACKLIGHT_LEVEL_ADDRESS 0xA200AFFCUL /* 16-bit, 4 bytes below the page */

/* A byte of the page at its static address. */
#define DRIVER_GLOBALS_BYTE(offset) \
    (*(volatile BYTE *)(ULONG_PTR)(DRIVER_GLOBALS_PHYS_BASE + (offset)))
#define BACKLIGHT_LEVEL (*(volatile USHORT *)(ULONG_PTR)BACKLIGHT_LEVEL_ADDRESS)

#endif /* VOLTMON_DRIVER_GLOBALS_H */
