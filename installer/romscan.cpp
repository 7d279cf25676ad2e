/*
 * The scan of the ROM window for the build tag.
 *
 * Only ever called from inside FindRomTag's fault guard, and kept out of
 * line in a file of its own so that no compiler can fold it into the guarded
 * block: a fault while reading the ROM is then always inside a call made
 * from that block.  The device build's x86 compiler keeps a __try's scope at
 * the calls in it only; a read made in line in the block itself may run with
 * the frame's try level already back at "outside", and its fault would end
 * the program instead of ending the search.
 */
#include "romtag.h"

/* The first MiB of ROM in the kernel's uncached static mapping. */
#define ROM_WINDOW_BASE 0xA0000000UL
#define ROM_WINDOW_SIZE 0x00100000UL
#define ROM_TAG_STRIDE 8
#define ROM_TAG_LENGTH 8

int ScanRomForTag(const WCHAR *pTag)
{
    /* Volatile reads, as the guard's rules ask of every access that may
     * fault. */
    const volatile signed char *rom =
        CESEAM_STATIC_PTR(const volatile signed char *, ROM_WINDOW_BASE);
    int first = (int)(USHORT)pTag[0];
    DWORD offset;
    for (offset = 0; offset < ROM_WINDOW_SIZE; offset += ROM_TAG_STRIDE) {
        /* A byte is taken as signed, a character as unsigned 16 bits, so a
         * byte of 0x80 or more never matches. */
        if ((int)rom[offset] != first)
            continue;
        int i = 1;
        while (i < ROM_TAG_LENGTH && (int)rom[offset + i] == (int)(USHORT)pTag[i])
            ++i;
        if (i == ROM_TAG_LENGTH)
            return 1;
    }
    return 0;
}
