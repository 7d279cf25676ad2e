// The one export of the AC-link layer's private-copy library.
#pragma once

#include <drivers/aclink_client.h>

extern "C" {
using AcLinkLayerEntryFn = const AcLinkLayerEntryTable* (*)();
}

#define ACLINK_LAYER_ENTRY_NAME "AcLinkLayerEntry"
