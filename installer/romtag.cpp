/*
 * The search for the ROM build tag, under one fault guard.
 */
#include "romtag.h"

int FindRomTag(const WCHAR *pTag)
{
    volatile int found = 0;

    /* One guard around the whole scan: a fault anywhere ends the search
     * without a match, and the scan itself pays nothing per byte.  The scan
     * is a call (romscan.cpp says why). */
    GUARD_TRY
        found = ScanRomForTag(pTag);
    GUARD_EXCEPT
        found = 0;
    GUARD_END

    return found;
}
