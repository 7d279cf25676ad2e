/*
 * The search for the ROM build tag.
 */
#ifndef QUILLON_ROMTAG_H
#define QUILLON_ROMTAG_H

#include <ceseam/platform.h>

/* 1 when the 8 characters of pTag stand as single-byte ASCII at an 8-byte
 * aligned offset of the first MiB of ROM; 0 otherwise, and 0 when the ROM
 * cannot be read. */
int FindRomTag(const WCHAR *pTag);

/* FindRomTag's scan without its guard: faults are the caller's business
 * (romscan.cpp says why it is a file of its own). */
int ScanRomForTag(const WCHAR *pTag);

#endif /* QUILLON_ROMTAG_H */
