/*
 * The facts of the boundary that both compilers must agree on, as one list
 * that each compilation evaluates in its own ABI: the device compiler
 * (abi_facts.cpp, the Microsoft x86 ABI the PE is built for) and the host's
 * (layout_test.cpp, the host's ABI).  C++98, for the device side.
 *
 *   RECORD(type, field)    offset of a field: sizes and offsets of the
 *                          records that cross, as the host reads what the
 *                          PE wrote and the other way round
 *   SIZE(type)             size and alignment of a record
 *   FUNCTION(dll, name)    bytes of arguments of an imported function, as the
 *                          stand-in header declares it (and __cdecl, or the
 *                          device side does not compile)
 *
 * POINTER_RECORD and POINTER_SIZE are records that hold a pointer: the same
 * only where the host's pointers are 32 bits.
 */
#ifndef PE_ABI_FACTS_H
#define PE_ABI_FACTS_H

#define PE_ABI_RECORD_FACTS(RECORD, SIZE)                    \
  SIZE(SYSTEMTIME)                                           \
  RECORD(SYSTEMTIME, wYear)                                  \
  RECORD(SYSTEMTIME, wMonth)                                 \
  RECORD(SYSTEMTIME, wDayOfWeek)                             \
  RECORD(SYSTEMTIME, wDay)                                   \
  RECORD(SYSTEMTIME, wHour)                                  \
  RECORD(SYSTEMTIME, wMinute)                                \
  RECORD(SYSTEMTIME, wSecond)                                \
  RECORD(SYSTEMTIME, wMilliseconds)                          \
  SIZE(FILETIME)                                             \
  RECORD(FILETIME, dwLowDateTime)                            \
  RECORD(FILETIME, dwHighDateTime)                           \
  SIZE(SYSTEM_POWER_STATUS_EX)                               \
  RECORD(SYSTEM_POWER_STATUS_EX, ACLineStatus)               \
  RECORD(SYSTEM_POWER_STATUS_EX, BatteryFlag)                \
  RECORD(SYSTEM_POWER_STATUS_EX, BatteryLifePercent)         \
  RECORD(SYSTEM_POWER_STATUS_EX, BatteryLifeTime)            \
  RECORD(SYSTEM_POWER_STATUS_EX, BatteryFullLifeTime)        \
  RECORD(SYSTEM_POWER_STATUS_EX, BackupBatteryFlag)          \
  RECORD(SYSTEM_POWER_STATUS_EX, BackupBatteryLifePercent)   \
  RECORD(SYSTEM_POWER_STATUS_EX, BackupBatteryLifeTime)      \
  RECORD(SYSTEM_POWER_STATUS_EX, BackupBatteryFullLifeTime)  \
  SIZE(SYSTEM_POWER_STATUS_EX2)                              \
  RECORD(SYSTEM_POWER_STATUS_EX2, ACLineStatus)              \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryFlag)               \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryLifePercent)        \
  RECORD(SYSTEM_POWER_STATUS_EX2, Reserved1)                 \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryLifeTime)           \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryFullLifeTime)       \
  RECORD(SYSTEM_POWER_STATUS_EX2, Reserved2)                 \
  RECORD(SYSTEM_POWER_STATUS_EX2, BackupBatteryFlag)         \
  RECORD(SYSTEM_POWER_STATUS_EX2, BackupBatteryLifePercent)  \
  RECORD(SYSTEM_POWER_STATUS_EX2, Reserved3)                 \
  RECORD(SYSTEM_POWER_STATUS_EX2, BackupBatteryLifeTime)     \
  RECORD(SYSTEM_POWER_STATUS_EX2, BackupBatteryFullLifeTime) \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryVoltage)            \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryCurrent)            \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryAverageCurrent)     \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryAverageInterval)    \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatterymAHourConsumed)     \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryTemperature)        \
  RECORD(SYSTEM_POWER_STATUS_EX2, BackupBatteryVoltage)      \
  RECORD(SYSTEM_POWER_STATUS_EX2, BatteryChemistry)          \
  SIZE(BATTERY_LIFETIME_INFO)                                \
  RECORD(BATTERY_LIFETIME_INFO, stLastChange)                \
  RECORD(BATTERY_LIFETIME_INFO, cmsUsage)                    \
  RECORD(BATTERY_LIFETIME_INFO, cmsPreviousUsage)

#define PE_ABI_POINTER_FACTS(RECORD, SIZE)          \
  SIZE(SECURITY_ATTRIBUTES)                         \
  RECORD(SECURITY_ATTRIBUTES, nLength)              \
  RECORD(SECURITY_ATTRIBUTES, lpSecurityDescriptor) \
  RECORD(SECURITY_ATTRIBUTES, bInheritHandle)

#define PE_ABI_FUNCTION_FACTS(FUNCTION)            \
  FUNCTION(coredll.dll, CeSetThreadPriority)       \
  FUNCTION(coredll.dll, CloseHandle)               \
  FUNCTION(coredll.dll, CopyFileW)                 \
  FUNCTION(coredll.dll, CreateEventW)              \
  FUNCTION(coredll.dll, CreateFileW)               \
  FUNCTION(coredll.dll, CreateMutexW)              \
  FUNCTION(coredll.dll, CreateThread)              \
  FUNCTION(coredll.dll, DeleteCriticalSection)     \
  FUNCTION(coredll.dll, DeleteFileW)               \
  FUNCTION(coredll.dll, DisableThreadLibraryCalls) \
  FUNCTION(coredll.dll, EnterCriticalSection)      \
  FUNCTION(coredll.dll, FileTimeToSystemTime)      \
  FUNCTION(coredll.dll, GetExitCodeThread)         \
  FUNCTION(coredll.dll, GetFileAttributesW)        \
  FUNCTION(coredll.dll, GetFileSize)               \
  FUNCTION(coredll.dll, GetLastError)              \
  FUNCTION(coredll.dll, GetLocalTime)              \
  FUNCTION(coredll.dll, GetTickCount)              \
  FUNCTION(coredll.dll, InitializeCriticalSection) \
  FUNCTION(coredll.dll, LeaveCriticalSection)      \
  FUNCTION(coredll.dll, OpenEventW)                \
  FUNCTION(coredll.dll, ReadFile)                  \
  FUNCTION(coredll.dll, ReleaseMutex)              \
  FUNCTION(coredll.dll, SetLastError)              \
  FUNCTION(coredll.dll, Sleep)                     \
  FUNCTION(coredll.dll, SystemTimeToFileTime)      \
  FUNCTION(coredll.dll, VirtualAlloc)              \
  FUNCTION(coredll.dll, VirtualFree)               \
  FUNCTION(coredll.dll, WaitForSingleObject)       \
  FUNCTION(coredll.dll, GetCurrentThread)          \
  FUNCTION(coredll.dll, SetEvent)                  \
  FUNCTION(coredll.dll, RegCloseKey)               \
  FUNCTION(coredll.dll, RegOpenKeyExW)             \
  FUNCTION(coredll.dll, RegQueryValueExW)          \
  FUNCTION(coredll.dll, RegSetValueExW)            \
  FUNCTION(coredll.dll, GetDesktopWindow)          \
  FUNCTION(coredll.dll, LoadIconW)                 \
  FUNCTION(coredll.dll, MessageBoxW)               \
  FUNCTION(coredll.dll, SendMessageW)              \
  FUNCTION(coredll.dll, KernelIoControl)           \
  FUNCTION(coredll.dll, VirtualCopy)               \
  FUNCTION(coredll.dll, CeSetPowerOnEvent)         \
  FUNCTION(coredll.dll, OpenDeviceKey)             \
  FUNCTION(coredll.dll, SetSystemPowerState)       \
  FUNCTION(ceddk.dll, READ_REGISTER_ULONG)         \
  FUNCTION(ceddk.dll, WRITE_REGISTER_ULONG)        \
  FUNCTION(ceddk.dll, WRITE_REGISTER_USHORT)

#endif
