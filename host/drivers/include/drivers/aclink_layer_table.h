/*
 * The one export of the AC-link layer's private-copy library: its entry
 * table.  Shared by the host clients that load a copy and by the library
 * itself, which is built twice: as a shared object of this host and, by the
 * device build's tools, as a Windows CE PE image.  So this header is C as
 * well as C++98 and sees only the seam.
 */
#ifndef DRIVERS_ACLINK_LAYER_TABLE_H
#define DRIVERS_ACLINK_LAYER_TABLE_H

#include <ceseam/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AcLinkLayerEntryTable {
  DWORD (*InitOnce)(volatile void* gpio, DWORD clientType);
  DWORD (*Attach)(DWORD clientType);
  DWORD (*ColdStart)(volatile void* gpio, DWORD clientType);
  DWORD (*Detach)(DWORD clientType);
  DWORD (*CodecRead)(DWORD reg, USHORT* value);
  DWORD (*CodecWrite)(DWORD reg, USHORT value);
  DWORD (*CodecReadUnlocked)(DWORD reg, USHORT* value);
  DWORD (*CodecWriteUnlocked)(DWORD reg, USHORT value);
  DWORD (*Lock)(void);
  DWORD (*Unlock)(void);
  DWORD (*WaitCodecAccessFree)(void);
  DWORD (*WaitStatusDone)(void);
  DWORD (*WaitCommandDone)(void);
  volatile void* (*MapRegisterBlock)(DWORD size, const char* label, DWORD staticAddress);
} AcLinkLayerEntryTable;

typedef const AcLinkLayerEntryTable* (*AcLinkLayerEntryFn)(void);

#ifdef __cplusplus
}
#endif

#define ACLINK_LAYER_ENTRY_NAME "AcLinkLayerEntry"

#endif /* DRIVERS_ACLINK_LAYER_TABLE_H */
