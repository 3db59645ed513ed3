// The data path's services across the adapters of one physical modem: the owner adapter whose
// transport device holds the shared data pipes and control channel.
//
// Minimal form: the data path completes this header (transaction ids, the group test, the filter
// request and the binding to the response event table) in place.
#pragma once

#include <wdm.h>

#include "../miniport/mpadapter.h"

// The adapter whose transport device owns the physical data pipes for Adapter: the adapter itself
// unless its transport device is a mux interface of another base interface; then, under the
// adapter list lock, the first listed adapter of the same physical device whose own interface is
// that base. NULL when no such adapter is listed. Any IRQL up to DISPATCH_LEVEL; takes the
// adapter list lock.
MiniportAdapter* MPUSB_GetOwnerAdapter(_In_opt_ MiniportAdapter* Adapter);
