/* Stand-in for the platform's battery.h, the battery driver's interface
 * (the IOCTL_BATTERY_* codes and their records; Windows CE .NET 4.2 and
 * later).  Only the record the driver's lifetime answer must match is here:
 * "BATTERYLIFETIMEINFO (Windows CE 5.0)", Header: Battery.h,
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms896133(v=msdn.10)
 * (the pages give the IOCTL names, "Battery Driver IOCTLs",
 * https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms890730(v=msdn.10)
 * but not their values; the driver answers its own fixed codes). */
#ifndef STANDIN_BATTERY_H
#define STANDIN_BATTERY_H

#include <windows.h>

typedef struct _BatteryLifetimeInfo_tag {
    SYSTEMTIME stLastChange;
    DWORD cmsCpuUsage;
    DWORD cmsPreviousCpuUsage;
} BATTERYLIFETIMEINFO, *PBATTERYLIFETIMEINFO;

#endif
