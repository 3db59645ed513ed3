// The receive path's NDIS side: the return handler that gives indicated receive records back to
// the free list and posts data reads into them again.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mprx.h"
#include "mpusb.h"
#include "mpwork.h"

namespace
{

#define RX_TRACE(Adapter, Level, Format, ...)                                                                \
    MP_TRACE((Adapter), kMpFileRx, kVtTraceRxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The receive record a returned list names, when it is one of this adapter's records and still
// owns that list; else NULL. Any IRQL.
ReceiveRecord* RX_RecordOf(_In_ const MiniportAdapter* Adapter, _In_ PNET_BUFFER_LIST NetBufferList)
{
    PUCHAR candidate = static_cast<PUCHAR>(NetBufferList->MiniportReserved[0]);
    PUCHAR first = Adapter->ReceiveBlock;
    if (candidate == NULL || first == NULL || candidate < first)
        return NULL;
    SIZE_T offset = (SIZE_T)(candidate - first);
    if (offset % kMpReceiveRecordSize != 0 || offset / kMpReceiveRecordSize >= Adapter->MPMaxDataReceives)
        return NULL;
    ReceiveRecord* record = reinterpret_cast<ReceiveRecord*>(candidate);
    return record->NetBufferList == NetBufferList ? record : NULL;
}

} // namespace

// Puts each returned list's receive record back on the free list and posts reads once. A list
// that names no record of this adapter is left alone (traced); the rest of the chain still comes
// back. Up to DISPATCH_LEVEL; takes the receive lock.
void MPRX_MiniportReturnNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterContext,
                                       _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG ReturnFlags)
{
    UNREFERENCED_PARAMETER(ReturnFlags);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);

    // Unsigned on purpose: with fewer records than the margin the warning never fires.
    ULONG outstanding = (ULONG)adapter->ReceiveIndicationsOutstanding;
    if (outstanding > adapter->MPMaxDataReceives - kMpRxWarnMarginFirst)
        RX_TRACE(adapter, TRACE_LEVEL_WARNING, "%u of %u receive records are with NDIS", outstanding,
                 adapter->MPMaxDataReceives);
    if (outstanding > adapter->MPMaxDataReceives - kMpRxWarnMarginSecond)
        RX_TRACE(adapter, TRACE_LEVEL_WARNING, "receive records nearly exhausted: %u of %u with NDIS", outstanding,
                 adapter->MPMaxDataReceives);

    KIRQL irql;
    KeAcquireSpinLock(&adapter->ReceiveLock, &irql);
    PNET_BUFFER_LIST next = NULL;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL; nbl = next)
    {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        ReceiveRecord* record = RX_RecordOf(adapter, nbl);
        if (record == NULL)
        {
            RX_TRACE(adapter, TRACE_LEVEL_ERROR, "returned list %p is not one of the receive records: kept out",
                     nbl);
            continue;
        }
        InsertTailList(&adapter->ReceiveFreeList, &record->Link);
        InterlockedDecrement(&adapter->ReceiveRecordsOutstanding);
        InterlockedDecrement(&adapter->ReceiveIndicationsOutstanding);
        InterlockedIncrement(&adapter->ReceiveFreeCount);
    }
    KeReleaseSpinLock(&adapter->ReceiveLock, irql);

    MPWORK_PostDataReads(adapter);
}
