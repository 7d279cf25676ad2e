/*
 * Resource ids of the installer, shared by its sources and its resource
 * script (so: plain #defines only).
 */
#ifndef QUILLON_RESOURCE_H
#define QUILLON_RESOURCE_H

#define IDD_PATCH_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_PATCH_GPS 1000
#define IDC_PATCH_BATTERY_SERIAL 1001
#define IDC_APPLY 1002

#endif /* QUILLON_RESOURCE_H */
