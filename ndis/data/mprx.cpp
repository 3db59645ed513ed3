// The receive path.
//
// Minimal form: only the return of indicated lists; indication and data reads complete this file.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mprx.h"

// Puts each returned list's receive record (MiniportReserved[0]) back on the free receive list.
// Up to DISPATCH_LEVEL; takes the receive lock.
void MPRX_MiniportReturnNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterContext,
                                       _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG ReturnFlags)
{
    UNREFERENCED_PARAMETER(ReturnFlags);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    PNET_BUFFER_LIST next = NULL;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL; nbl = next)
    {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        ReceiveRecord* record = static_cast<ReceiveRecord*>(nbl->MiniportReserved[0]);
        if (record == NULL || record->NetBufferList != nbl)
        {
            MP_TRACE(adapter, kMpFileRx, kVtTraceRxData, TRACE_LEVEL_ERROR,
                     "returned list %p is not a receive record", nbl);
            continue;
        }
        KIRQL irql;
        KeAcquireSpinLock(&adapter->ReceiveLock, &irql);
        RemoveEntryList(&record->Link);
        InsertTailList(&adapter->ReceiveFreeList, &record->Link);
        InterlockedIncrement(&adapter->ReceiveFreeCount);
        if (adapter->ReceiveIndicationsOutstanding > 0)
            InterlockedDecrement(&adapter->ReceiveIndicationsOutstanding);
        KeReleaseSpinLock(&adapter->ReceiveLock, irql);
    }
}
