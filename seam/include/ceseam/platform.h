/*
 * The one seam between the deliverables and the platform: everything the
 * driver and the installer need of the OS and the SoC.
 */
#ifndef CESEAM_PLATFORM_H
#define CESEAM_PLATFORM_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#include "types.h"
#include "kernel.h"
#include "battery.h"
#include "hw.h"
#include "guard.h"

#endif /* CESEAM_PLATFORM_H */
