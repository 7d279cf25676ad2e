/* Stand-in for the platform's winioctl.h: the control-code rule.
 * "Defining I/O Control Codes": device type in bits 16-31, access in 14-15,
 * function in 2-13, transfer type in 0-1,
 * https://learn.microsoft.com/en-us/windows-hardware/drivers/kernel/defining-i-o-control-codes
 * FILE_DEVICE_BATTERY is the battery's device type ("Specifying Device
 * Types"); 0x29 is the device type of every battery IOCTL code this system
 * answers (0x00290400 to 0x00290414). */
#ifndef STANDIN_WINIOCTL_H
#define STANDIN_WINIOCTL_H

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_DEVICE_BATTERY 0x00000029

#endif
