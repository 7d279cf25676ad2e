/*
 * Build identification, so that two installed builds of the driver can be
 * told apart.  The build system sets the string per variant.
 */
#include "frame/frame.h"

#ifndef VOLTMON_VERSION_STRING
#define VOLTMON_VERSION_STRING "1.0.0"
#endif

const char *VoltmonVersion(void)
{
    return VOLTMON_VERSION_STRING;
}
