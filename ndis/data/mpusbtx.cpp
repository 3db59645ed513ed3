// Completion of queued sends: one SendEntry at a time, the NET_BUFFER_LIST once its last entry is
// done, the transmit statistics. A list finished under the send lock waits on the adapter's done
// chain until the lock is dropped, so NDIS (whose protocols may send again from their completion
// handlers) is never entered with the send lock held.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mpusb.h"

namespace
{

#define USBTX_TRACE(Adapter, Level, Format, ...)                                                             \
    MP_TRACE((Adapter), kMpFileUsb, kVtTraceTxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Statistics of one finished list. Caller holds the send lock or accepts interlocked adds.
void USBTX_Count(_Inout_ MiniportAdapter* Adapter, _In_ NDIS_STATUS Status, _In_opt_ const SendRecord* Record)
{
    if (Record != NULL && Status == NDIS_STATUS_SUCCESS)
    {
        InterlockedIncrement64((volatile LONG64*)&Adapter->TxListsSent);
        InterlockedAdd64((volatile LONG64*)&Adapter->TxBytesSent, (LONG64)Record->SentBytes);
        return;
    }
    InterlockedIncrement64((volatile LONG64*)&Adapter->TxErrors);
    if (Record != NULL)
        InterlockedAdd64((volatile LONG64*)&Adapter->TxPacketsRefused, (LONG64)Record->RefusedCount);
}

// Lowers a count that must not go below 0. Any IRQL.
void USBTX_Decrement(_Inout_ volatile LONG* Count)
{
    for (;;)
    {
        LONG seen = ReadNoFence(Count);
        if (seen <= 0)
            return;
        if (InterlockedCompareExchange(Count, seen - 1, seen) == seen)
            return;
    }
}

// USBTX_Decrement for a count whose every change is made under the send lock (readers without it
// see one whole value): a plain read and store, no interlocked operation. Send lock held.
void USBTX_DecrementLocked(_Inout_ volatile LONG* Count)
{
    LONG seen = ReadNoFence(Count);
    if (seen > 0)
        WriteNoFence(Count, seen - 1);
}

// A second completion of one entry would count the list twice and free it twice: it is only
// reported. Out of line, with the QoS window's update below, so that the common completion saves
// no registers for them.
DECLSPEC_NOINLINE void USBTX_ReportDoneAgain(_In_ MiniportAdapter* Adapter, _In_ const SendEntry* Entry)
{
    USBTX_TRACE(Adapter, TRACE_LEVEL_ERROR, "entry %u of list %p completed again: ignored", Entry->Index,
                Entry->Record->NetBufferList);
}

// With the QoS header in use every completed packet frees a slot of the scheduler's window. Any
// IRQL up to DISPATCH_LEVEL.
DECLSPEC_NOINLINE void USBTX_FreeQosSlot(_Inout_ MiniportAdapter* Adapter)
{
    USBTX_Decrement(&Adapter->QosPacketsInFlight);
    // A window below the mark lets the scheduler serve its flows again.
    if ((ULONG)ReadNoFence(&Adapter->QosPacketsInFlight) < Adapter->MPQosPendingPackets)
        MPQOS_KickScheduler(Adapter);
}

// The completion itself; TRUE when the entry was done now (not already). Send lock held.
FORCEINLINE BOOLEAN USBTX_EntryDoneLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry)
{
    SendRecord* record = Entry->Record;
    if (Entry->Done != 0)
    {
        USBTX_ReportDoneAgain(Adapter, Entry);
        return FALSE;
    }
    // The pending count and the record's done count change only under the send lock (the
    // queueing and this completion), so plain stores under it do what interlocked ones did.
    record->SentBytes += Entry->Length;
    USBTX_DecrementLocked(&Adapter->PendingSendCount);
    Entry->Done = 1;
    const LONG done = ReadNoFence(&record->DoneCount) + 1;
    WriteNoFence(&record->DoneCount, done);
    if ((ULONG)done == record->EntryCount)
        MPUSB_CompleteSendRecord(Adapter, record, record->Status);
    return TRUE;
}

// MPUSB_NetBufferSendDone taking the send lock. Up to DISPATCH_LEVEL.
DECLSPEC_NOINLINE void USBTX_SendDoneTakingLock(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    BOOLEAN completed = USBTX_EntryDoneLocked(Adapter, Entry);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_FlushSendCompletions(Adapter);
    if (completed && Adapter->QosHeaderGranted != 0)
        USBTX_FreeQosSlot(Adapter);
}

} // namespace

// Completes one entry; the record with its last entry. Up to DISPATCH_LEVEL; takes the send lock
// when asked to, else expects it held.
NTSTATUS MPUSB_NetBufferSendDone(_In_opt_ PDEVICE_OBJECT TransportDevice, _In_opt_ PIRP Irp,
                                 _Inout_ SendEntry* Entry, _In_ BOOLEAN TakeSendLock)
{
    UNREFERENCED_PARAMETER(TransportDevice);
    UNREFERENCED_PARAMETER(Irp);
    MiniportAdapter* adapter = Entry->Record->Adapter;
    if (TakeSendLock)
        USBTX_SendDoneTakingLock(adapter, Entry);
    else if (USBTX_EntryDoneLocked(adapter, Entry) && adapter->QosHeaderGranted != 0)
        USBTX_FreeQosSlot(adapter);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Finishes a record under the send lock: statistics, status, the list parked with its record
// (MiniportReserved[0]) for MPUSB_FlushSendCompletions, which frees the record without the lock.
// Send lock held (DISPATCH_LEVEL).
void MPUSB_CompleteSendRecord(_Inout_ MiniportAdapter* Adapter, _In_ _Frees_ptr_ SendRecord* Record,
                              _In_ NDIS_STATUS Status)
{
    PNET_BUFFER_LIST nbl = Record->NetBufferList;
    USBTX_Count(Adapter, Status, Record);
    NET_BUFFER_LIST_STATUS(nbl) = Status;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    nbl->MiniportReserved[0] = Record;
    if (Adapter->SendDoneTail != NULL)
        NET_BUFFER_LIST_NEXT_NBL(Adapter->SendDoneTail) = nbl;
    else
        WritePointerNoFence((PVOID volatile*)&Adapter->SendDoneHead, nbl); // peeked at without the lock
    Adapter->SendDoneTail = nbl;
}

// Completes one list to NDIS now. No lock held; any IRQL up to DISPATCH_LEVEL.
void MPUSB_CompleteNbl(_Inout_ MiniportAdapter* Adapter, _In_ PNET_BUFFER_LIST NetBufferList,
                       _In_ NDIS_STATUS Status, _In_ BOOLEAN DispatchLevel, _In_opt_ _Frees_ptr_opt_ SendRecord* Record)
{
    USBTX_Count(Adapter, Status, Record);
    NET_BUFFER_LIST_STATUS(NetBufferList) = Status;
    NET_BUFFER_LIST_NEXT_NBL(NetBufferList) = NULL;
    if (Record != NULL)
        ExFreePoolWithTag(Record, kMpTagSendRecord);
    NdisMSendNetBufferListsComplete(Adapter->MiniportAdapterHandle, NetBufferList,
                                    DispatchLevel ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

// Takes the done chain off the adapter for MPUSB_GiveSendCompletions; NULL when it is empty. A
// taken chain is counted in SendDoneFlushes while the lock is held, so a pause that finds the
// pending count at 0 sees the chain on its way. Send lock held.
PNET_BUFFER_LIST MPUSB_TakeSendCompletionsLocked(_Inout_ MiniportAdapter* Adapter)
{
    PNET_BUFFER_LIST chain = Adapter->SendDoneHead;
    if (chain == NULL)
        return NULL;
    WritePointerNoFence((PVOID volatile*)&Adapter->SendDoneHead, NULL);
    Adapter->SendDoneTail = NULL;
    InterlockedIncrement(&Adapter->SendDoneFlushes);
    return chain;
}

// Frees the records of a chain MPUSB_TakeSendCompletionsLocked took and hands the lists to NDIS.
// No lock held; up to DISPATCH_LEVEL.
void MPUSB_GiveSendCompletions(_Inout_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER_LIST Chain)
{
    if (Chain == NULL)
        return;
    // The records go back to the pool here, so no pool call is made with the send lock held.
    for (PNET_BUFFER_LIST nbl = Chain; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
    {
        ExFreePoolWithTag(nbl->MiniportReserved[0], kMpTagSendRecord);
        nbl->MiniportReserved[0] = NULL;
    }
    NdisMSendNetBufferListsComplete(
        Adapter->MiniportAdapterHandle, Chain,
        KeGetCurrentIrql() >= DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    InterlockedDecrement(&Adapter->SendDoneFlushes);
}

// Takes the done chain under the send lock and hands it to NDIS without it. Up to DISPATCH_LEVEL.
void MPUSB_FlushSendCompletions(_Inout_ MiniportAdapter* Adapter)
{
    if (ReadPointerNoFence((PVOID const volatile*)&Adapter->SendDoneHead) == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    PNET_BUFFER_LIST chain = MPUSB_TakeSendCompletionsLocked(Adapter);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_GiveSendCompletions(Adapter, chain);
}
