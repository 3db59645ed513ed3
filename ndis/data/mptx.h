// Send queueing and completion: the NDIS send and cancel-send handlers of the miniport.
#pragma once

#include "../miniport/mpadapter.h"

MINIPORT_SEND_NET_BUFFER_LISTS MPTX_MiniportSendNetBufferLists;
MINIPORT_CANCEL_SEND MPTX_MiniportCancelSend;

// The body of MPTX_MiniportSendNetBufferLists: one SendRecord per list, one queued SendEntry per
// NET_BUFFER. Up to DISPATCH_LEVEL; takes the send lock.
void MPTX_QueueNetBuffers(_In_ MiniportAdapter* Adapter, _In_ PNET_BUFFER_LIST NetBufferLists,
                          _In_ NDIS_PORT_NUMBER PortNumber, _In_ ULONG SendFlags);
