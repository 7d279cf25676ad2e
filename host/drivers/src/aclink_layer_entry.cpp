/*
 * The one export of the AC-link layer's private-copy library: its entry
 * table.  In the host's shared object everything else is hidden and bound to
 * itself (-Bsymbolic), so each loaded copy runs on its own state; the device
 * build's PE of the same layer exports only this (aclink_layer.def), and each
 * load of it is an image of its own.  Target code, as the layer is.
 */
#include <drivers/aclink_layer_table.h>

#include "aclink/aclink.h"
#include "aclink/hwmap.h"

#ifdef UNDER_CE
#define ACLINK_LAYER_EXPORT extern "C"
#else
#define ACLINK_LAYER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

const AcLinkLayerEntryTable kTable = {
    ACLinkInitOnce,      ACLinkAttach,      ACLinkColdStart,    ACLinkDetach,     CodecRead,
    CodecWrite,          CodecReadUnlocked, CodecWriteUnlocked, ACLinkLock,       ACLinkUnlock,
    WaitCodecAccessFree, WaitStatusDone,    WaitCommandDone,    MapRegisterBlock,
};

}  // namespace

ACLINK_LAYER_EXPORT const AcLinkLayerEntryTable* AcLinkLayerEntry(void) { return &kTable; }
