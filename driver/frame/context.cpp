/*
 * Init's context string, read from the caller's memory.
 *
 * Only ever called from inside ProbeContext's fault guard, and kept out of
 * line in a file of its own so that no compiler can fold it into the guarded
 * block: a fault while reading is then always inside a call made from that
 * block.  The device build's x86 compiler keeps a __try's scope at the calls
 * in it only; an access made in line in the block itself may run with the
 * frame's try level already back at "outside", and its fault would end the
 * process instead of failing the Init.
 */
#include "frame/frame.h"

DWORD FrameScanContext(LPCWSTR context, WCHAR *copy, DWORD capacity)
{
    /* Volatile byte reads, as the guard's rules ask of every access that may
     * fault; assembled little-endian into characters, so that no read is
     * misaligned whatever the string's address. */
    const volatile BYTE *bytes = (const volatile BYTE *)context;
    DWORD length = 0;
    for (;;) {
        WCHAR c = 0;
        for (DWORD b = 0; b < sizeof(WCHAR); ++b) {
            c = (WCHAR)(c | (WCHAR)bytes[length * sizeof(WCHAR) + b] << (8 * b));
        }
        if (copy != NULL && length < capacity) {
            copy[length] = c;
        }
        if (c == 0) {
            return length;
        }
        ++length;
    }
}
