// Send queueing and completion.
//
// Minimal form: no uplink exists yet; every list sent is completed at once as failed. The handlers
// keep their meaning.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mptx.h"

// Completes the chain with NDIS_STATUS_FAILURE. Up to DISPATCH_LEVEL.
void MPTX_MiniportSendNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterContext,
                                     _In_ PNET_BUFFER_LIST NetBufferList, _In_ NDIS_PORT_NUMBER PortNumber,
                                     _In_ ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(PortNumber);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    for (PNET_BUFFER_LIST nbl = NetBufferList; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
    NdisMSendNetBufferListsComplete(
        adapter->MiniportAdapterHandle, NetBufferList,
        NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

// Nothing is held, so nothing is cancelled. Up to DISPATCH_LEVEL.
void MPTX_MiniportCancelSend(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID CancelId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(CancelId);
}
