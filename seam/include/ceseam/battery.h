/*
 * The battery API's records and IOCTL codes, as the driver answers them.
 *
 * The status records and their flag values are the platform's (winbase.h on
 * the device).  The lifetime record and the six IOCTL codes are this
 * system's own names for what the battery API asks: on the device they are
 * checked against the battery driver's header (battery.h) and the control-
 * code rule (winioctl.h), whose names differ.
 */
#ifndef CESEAM_BATTERY_H
#define CESEAM_BATTERY_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

#include "types.h"

#ifdef UNDER_CE

#include <winioctl.h>
#include <battery.h>

#else

#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_BACKUP_POWER 0x02
#define AC_LINE_UNKNOWN 0xFF

#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
#define BATTERY_FLAG_UNKNOWN 0xFF

#define BATTERY_PERCENTAGE_UNKNOWN 0xFF
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFFUL

#define BATTERY_CHEMISTRY_ALKALINE 0x01
#define BATTERY_CHEMISTRY_NICD 0x02
#define BATTERY_CHEMISTRY_NIMH 0x03
#define BATTERY_CHEMISTRY_LION 0x04
#define BATTERY_CHEMISTRY_LIPOLY 0x05
#define BATTERY_CHEMISTRY_UNKNOWN 0xFF

typedef struct _SYSTEM_POWER_STATUS_EX {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
} SYSTEM_POWER_STATUS_EX, *PSYSTEM_POWER_STATUS_EX;

typedef struct _SYSTEM_POWER_STATUS_EX2 {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
    DWORD BatteryVoltage;
    DWORD BatteryCurrent;
    DWORD BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    DWORD BatterymAHourConsumed;
    DWORD BatteryTemperature;
    DWORD BackupBatteryVoltage;
    BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2;

/* Control-code rule: device type in bits 16-31, access in 14-15, function in
 * 2-13, transfer method in 0-1. */
#define FILE_DEVICE_BATTERY 0x00000029UL
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define CTL_CODE(deviceType, function, method, access) \
    (((deviceType) << 16) | ((access) << 14) | ((function) << 2) | (method))

#endif /* UNDER_CE */

typedef struct _BATTERY_LIFETIME_INFO {
    SYSTEMTIME stLastChange;
    DWORD cmsUsage;
    DWORD cmsPreviousUsage;
} BATTERY_LIFETIME_INFO, *PBATTERY_LIFETIME_INFO;

#define BATTERY_IOCTL_GET_STATUS \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define BATTERY_IOCTL_GET_STATUS_EX2 \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x101, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define BATTERY_IOCTL_GET_LIFETIME_INFO \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x102, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define BATTERY_IOCTL_GET_LEVELS \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x103, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x104, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define BATTERY_IOCTL_NOTIFY_TIME_CHANGE \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x105, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* The records' byte layout is fixed by the battery API; hold it on every build. */
CESEAM_STATIC_ASSERT(sizeof(SYSTEM_POWER_STATUS_EX) == 24, status_ex_size);
CESEAM_STATIC_ASSERT(sizeof(SYSTEM_POWER_STATUS_EX2) == 56, status_ex2_size);
CESEAM_STATIC_ASSERT(sizeof(BATTERY_LIFETIME_INFO) == 24, lifetime_info_size);
CESEAM_STATIC_ASSERT(BATTERY_IOCTL_GET_STATUS == 0x00290400UL, ioctl_get_status);
CESEAM_STATIC_ASSERT(BATTERY_IOCTL_GET_STATUS_EX2 == 0x00290404UL, ioctl_get_status_ex2);
CESEAM_STATIC_ASSERT(BATTERY_IOCTL_GET_LIFETIME_INFO == 0x00290408UL, ioctl_lifetime);
CESEAM_STATIC_ASSERT(BATTERY_IOCTL_GET_LEVELS == 0x0029040CUL, ioctl_levels);
CESEAM_STATIC_ASSERT(BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION == 0x00290410UL, ioctl_notify);
CESEAM_STATIC_ASSERT(BATTERY_IOCTL_NOTIFY_TIME_CHANGE == 0x00290414UL, ioctl_time_change);
#ifdef UNDER_CE
/* The battery API reads the lifetime answer as the driver header's record. */
CESEAM_STATIC_ASSERT(sizeof(BATTERY_LIFETIME_INFO) == sizeof(BATTERYLIFETIMEINFO),
                     lifetime_info_matches_platform);
#endif

#endif /* CESEAM_BATTERY_H */
