// Send queueing: the NDIS send and cancel-send handlers of the miniport. Each NET_BUFFER_LIST
// becomes one SendRecord with one SendEntry per NET_BUFFER, queued on the adapter's pending queue
// (or the flow-control hold list) for the worker's uplink drain; nothing of the packet is copied
// here. Completion is in mpusbtx.cpp.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mptx.h"
#include "mpusb.h"

namespace
{

#define TX_TRACE(Adapter, Level, Format, ...)                                                                \
    MP_TRACE((Adapter), kMpFileTx, kVtTraceTxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// NET_BUFFERs of a list. Any IRQL.
ULONG TX_CountNetBuffers(_In_ PNET_BUFFER_LIST NetBufferList)
{
    ULONG count = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(NetBufferList); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb))
        ++count;
    return count;
}

// Puts one entry where device flow control wants it: the hold list while the device has flow
// control on, else the tail of the pending queue. The caller raises the pending count for it.
// Send lock held.
void TX_QueueEntryLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry)
{
    if (Adapter->DeviceFlowControl != 0)
        InsertTailList(&Adapter->HoldList, &Entry->Link);
    else
        InsertTailList(&Adapter->PendingSendList, &Entry->Link);
}

// Makes the record of one list that is detached from its chain and appends its entries, in
// order, to Batch (a local list, not yet queued). A list that cannot be queued is completed here.
// Up to DISPATCH_LEVEL; no lock held.
void TX_PrepareList(_Inout_ MiniportAdapter* Adapter, _In_ PNET_BUFFER_LIST NetBufferList,
                    _In_ BOOLEAN DispatchLevel, _Inout_ PLIST_ENTRY Batch)
{
    ULONG count = TX_CountNetBuffers(NetBufferList);
    if (count == 0)
    {
        TX_TRACE(Adapter, TRACE_LEVEL_ERROR, "list %p without NET_BUFFERs failed", NetBufferList);
        MPUSB_CompleteNbl(Adapter, NetBufferList, NDIS_STATUS_FAILURE, DispatchLevel, NULL);
        return;
    }
    SendRecord* record =
        static_cast<SendRecord*>(ExAllocatePoolWithTag(g_Mp.PoolType, MpSendRecordSize(count), kMpTagSendRecord));
    if (record == NULL)
    {
        TX_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for the send record of list %p (%u buffers)", NetBufferList,
                 count);
        MPUSB_CompleteNbl(Adapter, NetBufferList, NDIS_STATUS_RESOURCES, DispatchLevel, NULL);
        return;
    }
    record->Adapter = Adapter;
    record->NetBufferList = NetBufferList;
    record->EntryCount = count;
    record->DoneCount = 0;
    record->SentBytes = 0;
    record->RefusedCount = 0;
    record->Status = NDIS_STATUS_SUCCESS;
    record->Reserved = 0;
    NET_BUFFER_LIST_STATUS(NetBufferList) = NDIS_STATUS_SUCCESS;

    ULONG index = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(NetBufferList); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb), ++index)
    {
        SendEntry* entry = &record->Entries[index];
        entry->Index = index;
        entry->NetBuffer = nb;
        entry->Record = record;
        entry->Length = 0;
        entry->Done = 0;
        InsertTailList(Batch, &entry->Link);
    }
}

} // namespace

// The SendNetBufferListsHandler. Up to DISPATCH_LEVEL.
void MPTX_MiniportSendNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterContext,
                                     _In_ PNET_BUFFER_LIST NetBufferList, _In_ NDIS_PORT_NUMBER PortNumber,
                                     _In_ ULONG SendFlags)
{
    MPTX_QueueNetBuffers(static_cast<MiniportAdapter*>(MiniportAdapterContext), NetBufferList, PortNumber,
                         SendFlags);
}

// Queues every list of the chain, each detached first, their entries in chain order; kicks the
// worker once when the pending queue goes from empty to not empty. Up to DISPATCH_LEVEL; takes
// the send lock once for the chain.
void MPTX_QueueNetBuffers(_In_ MiniportAdapter* Adapter, _In_ PNET_BUFFER_LIST NetBufferLists,
                          _In_ NDIS_PORT_NUMBER PortNumber, _In_ ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(PortNumber);
    BOOLEAN dispatchLevel = (BOOLEAN)NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags);
    LIST_ENTRY batch;
    InitializeListHead(&batch);
    PNET_BUFFER_LIST next = NULL;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL; nbl = next)
    {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        TX_PrepareList(Adapter, nbl, dispatchLevel, &batch);
    }

    // The emptiness test and the appends are one hold, so the kick decision cannot go stale; one
    // hold for the whole chain keeps the worker's drain from trading the lock with us per list.
    BOOLEAN kick = FALSE;
    if (!IsListEmpty(&batch))
    {
        KIRQL irql;
        KeAcquireSpinLock(&Adapter->SendLock, &irql);
        kick = (BOOLEAN)IsListEmpty(&Adapter->PendingSendList);
        LONG queued = 0;
        while (!IsListEmpty(&batch))
        {
            TX_QueueEntryLocked(Adapter, CONTAINING_RECORD(RemoveHeadList(&batch), SendEntry, Link));
            ++queued;
        }
        // One interlocked add for the chain, in the same hold: the entries' completions, which
        // lower the count under this lock, cannot come before it, and the scheduler and the
        // completers waiting on the lock wait for one locked operation instead of one per entry.
        InterlockedAdd(&Adapter->PendingSendCount, queued);
        KeReleaseSpinLock(&Adapter->SendLock, irql);
    }
    if (kick)
        KeSetEvent(&Adapter->WorkerEvents[MpWorkerTxKick], IO_NO_INCREMENT, FALSE);
    // Lists a completer left parked under the send lock wait no longer than the next send.
    MPUSB_FlushSendCompletions(Adapter);
}

// The CancelSendHandler: every pending entry of a list carrying CancelId completes with
// NDIS_STATUS_SEND_ABORTED. Entries on the hold list or in a QoS queue complete in their turn.
// Up to DISPATCH_LEVEL; takes the send lock.
void MPTX_MiniportCancelSend(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID CancelId)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    ULONG count = 0;

    KIRQL irql;
    KeAcquireSpinLock(&adapter->SendLock, &irql);
    PLIST_ENTRY link = adapter->PendingSendList.Flink;
    while (link != &adapter->PendingSendList)
    {
        PLIST_ENTRY next = link->Flink;
        SendEntry* entry = CONTAINING_RECORD(link, SendEntry, Link);
        if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(entry->Record->NetBufferList) == CancelId)
        {
            RemoveEntryList(link);
            InsertTailList(&cancelled, link);
            ++count;
        }
        link = next;
    }
    KeReleaseSpinLock(&adapter->SendLock, irql);

    if (count != 0)
        TX_TRACE(adapter, TRACE_LEVEL_INFORMATION, "cancel %p: %u queued packets aborted", CancelId, count);
    while (!IsListEmpty(&cancelled))
    {
        SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(&cancelled), SendEntry, Link);
        MPUSB_SetSendStatus(entry->Record, NDIS_STATUS_SEND_ABORTED);
        MPUSB_NetBufferSendDone(NULL, NULL, entry, TRUE);
    }
}
