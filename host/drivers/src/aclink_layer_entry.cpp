// The one export of the AC-link layer's private-copy library: its entry table.
// Everything else in the library is hidden and bound to itself (-Bsymbolic),
// so each loaded copy runs on its own state.
#include "aclink_layer_entry.h"

#include "aclink/aclink.h"
#include "aclink/hwmap.h"

namespace {

const AcLinkLayerEntryTable kTable = {
    ACLinkInitOnce,      ACLinkAttach,      ACLinkColdStart,    ACLinkDetach,     CodecRead,
    CodecWrite,          CodecReadUnlocked, CodecWriteUnlocked, ACLinkLock,       ACLinkUnlock,
    WaitCodecAccessFree, WaitStatusDone,    WaitCommandDone,    MapRegisterBlock,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const AcLinkLayerEntryTable* AcLinkLayerEntry() {
  return &kTable;
}
