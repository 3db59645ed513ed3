// The user-mode control device of an adapter: its creation through the composite filter, the
// records behind it (main record, user RPX clients, internal clients), the lookup of the record an
// IRP or a received message belongs to, the CREATE/CLOSE/CLEANUP/DEVICE_CONTROL dispatch with its
// I/O control table, client allocation, the notification slots, named events, housekeeping and
// record removal.
#include <ndis.h>
#include <ntstrsafe.h>

#include "../control/mprpx.h"
#include "../data/mpusb.h"
#include "../usb/usbdev.h"
#include "mpioc.h"
#include "mprpxctl.h"
#include "mptrace.h"
#include "vtioctl.h"

// Transport-layer settings changed at run time (the transport's run-time module). PASSIVE_LEVEL.
void USBMAIN_SetMaxFrameSize(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG Size);
void USBMAIN_SetDebugMask(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PULONG Mask);

namespace
{

#define IOC_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileIoc, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The TX thread's wait set, in priority order.
constexpr ULONG kTxEventSendDone = 0;
constexpr ULONG kTxEventCancel = 1;
constexpr ULONG kTxEventComplete = 2; // drain the completion queue
constexpr ULONG kTxEventWriteQueued = 3;
constexpr ULONG kTxEventTerminate = 4;
constexpr ULONG kEnvelopeService = 4;
constexpr ULONG kEnvelopeClientId = 5;
constexpr ULONG kRecordSnapshotSlack = 4; // records that may be added while a snapshot is allocated

inline void IOC_Put16(_Out_writes_bytes_(2) PUCHAR Bytes, _In_ USHORT Value)
{
    Bytes[0] = (UCHAR)Value;
    Bytes[1] = (UCHAR)(Value >> 8);
}

inline void IOC_Put32(_Out_writes_bytes_(4) PUCHAR Bytes, _In_ ULONG Value)
{
    for (ULONG i = 0; i < 4; ++i)
        Bytes[i] = (UCHAR)(Value >> (8 * i));
}

inline ULONG IOC_Get32(_In_reads_bytes_(4) const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

inline void IOC_Put64(_Out_writes_bytes_(8) PUCHAR Bytes, _In_ ULONG64 Value)
{
    for (ULONG i = 0; i < 8; ++i)
        Bytes[i] = (UCHAR)(Value >> (8 * i));
}

inline ULONG64 IOC_Get64(_In_reads_bytes_(8) const UCHAR* Bytes)
{
    ULONG64 value = 0;
    for (ULONG i = 0; i < 8; ++i)
        value |= (ULONG64)Bytes[i] << (8 * i);
    return value;
}

NTSTATUS IOC_CompleteIrp(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

void IOC_Sleep(_In_ LONGLONG RelativeTime)
{
    LARGE_INTEGER wait;
    wait.QuadPart = RelativeTime;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

inline BOOLEAN IOC_IsLinked(_In_ const ControlRecord* Record)
{
    return (BOOLEAN)(Record->Link.Flink != &Record->Link);
}

// The main record of a control device: kind 0 with neither service nor client id.
inline BOOLEAN IOC_IsMainRecord(_In_ const ControlRecord* Record)
{
    return (BOOLEAN)(Record->Kind == MpIocKindMain && Record->ServiceType == 0 && Record->ClientId == 0);
}

// The record's adapter is Adapter or, with multiplexing on, an adapter of the same physical
// device. Any IRQL.
BOOLEAN IOC_SameOwner(_In_ const ControlRecord* Record, _In_opt_ MiniportAdapter* Adapter)
{
    if (Record->Owner == Adapter)
        return TRUE;
    const MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    return (BOOLEAN)(mine.MuxFlag != 0 && MPUSB_SameGroup(mine, MPUSB_GroupIdentity(Record->Owner)));
}

// Lowers a count that never goes below 0. Any IRQL.
void IOC_DecrementFloor(_Inout_ volatile LONG* Count)
{
    for (;;)
    {
        LONG seen = ReadNoFence(Count);
        if (seen <= 0 || InterlockedCompareExchange(Count, seen - 1, seen) == seen)
            return;
    }
}

// The record's outstanding requests go back to its owner adapter's count of its service. Up to
// DISPATCH_LEVEL; takes the owner's control queue lock.
void IOC_GiveBackOutstanding(_In_ ControlRecord* Record)
{
    LONG count = InterlockedExchange(&Record->Outstanding, 0);
    MiniportAdapter* owner = Record->Owner;
    if (count <= 0 || owner == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&owner->ControlQueueLock, &irql);
    for (LONG i = 0; i < count; ++i)
        MPUSB_ReleaseOutstanding(owner, Record->TxService);
    KeReleaseSpinLock(&owner->ControlQueueLock, irql);
    IOC_TRACE(owner, TRACE_LEVEL_INFORMATION, "client %s: %d unanswered requests of service 0x%02x given back",
              Record->Name, (int)count, Record->TxService);
    MPMAIN_KickPump(owner);
}

// The record of a received message (see MPIOC_FindRecord), held by one in-flight count when
// Hold. A message client id of 0 (the id of no client; an id-less record's "second client id")
// matches no record. Up to DISPATCH_LEVEL; takes the list lock.
ControlRecord* IOC_FindMessageRecord(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                     _In_opt_ ControlRecord* Cursor, _In_ BOOLEAN Hold)
{
    UCHAR service = Message[kEnvelopeService];
    UCHAR clientId = Message[kEnvelopeClientId];
    if (clientId == 0)
        return NULL;
    ControlRecord* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    PLIST_ENTRY start = g_Mp.ControlRecordList.Flink;
    if (Cursor != NULL)
        start = IOC_IsLinked(Cursor) ? Cursor->Link.Flink : &g_Mp.ControlRecordList;
    for (PLIST_ENTRY e = start; e != &g_Mp.ControlRecordList; e = e->Flink)
    {
        ControlRecord* record = CONTAINING_RECORD(e, ControlRecord, Link);
        if (record->ServiceType != service || !IOC_SameOwner(record, Adapter))
            continue;
        // A reset clears a client's id without this lock: it is read whole.
        const UCHAR id = ReadUCharNoFence(&record->ClientId);
        BOOLEAN match = Cursor != NULL ? (BOOLEAN)(id != 0)
                                       : (BOOLEAN)(id == clientId || record->SecondClientId == clientId ||
                                                   (clientId == kMpIocBroadcastClient && id != 0));
        if (match)
        {
            found = record;
            if (Hold)
                InterlockedIncrement(&found->InFlightCount);
            break;
        }
    }
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Record snapshots: the records of an adapter, each held by one in-flight count so that it stays
// allocated while the caller works on it outside the list lock.

struct IocSnapshot
{
    ControlRecord** Records;
    ULONG Count;
};

// PASSIVE_LEVEL or DISPATCH_LEVEL; takes the list lock. Count 0 when the pool is exhausted.
IocSnapshot IOC_TakeSnapshot(_In_ MiniportAdapter* Adapter)
{
    IocSnapshot snapshot = {};
    KIRQL irql;
    ULONG listed = 0;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    for (PLIST_ENTRY e = g_Mp.ControlRecordList.Flink; e != &g_Mp.ControlRecordList; e = e->Flink)
        if (CONTAINING_RECORD(e, ControlRecord, Link)->Owner == Adapter)
            ++listed;
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    if (listed == 0)
        return snapshot;
    ULONG room = listed + kRecordSnapshotSlack;
    snapshot.Records =
        static_cast<ControlRecord**>(ExAllocatePoolWithTag(g_Mp.PoolType, room * sizeof(ControlRecord*), kMpTagGeneral));
    if (snapshot.Records == NULL)
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory to walk %u control records", listed);
        return snapshot;
    }
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    for (PLIST_ENTRY e = g_Mp.ControlRecordList.Flink; e != &g_Mp.ControlRecordList && snapshot.Count < room;
         e = e->Flink)
    {
        ControlRecord* record = CONTAINING_RECORD(e, ControlRecord, Link);
        if (record->Owner != Adapter)
            continue;
        InterlockedIncrement(&record->InFlightCount);
        snapshot.Records[snapshot.Count++] = record;
    }
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    return snapshot;
}

// Drops the holds of the records not yet released and frees the array. Any IRQL up to DISPATCH.
void IOC_ReleaseSnapshot(_Inout_ IocSnapshot* Snapshot)
{
    for (ULONG i = 0; i < Snapshot->Count; ++i)
        if (Snapshot->Records[i] != NULL)
            InterlockedDecrement(&Snapshot->Records[i]->InFlightCount);
    if (Snapshot->Records != NULL)
        ExFreePoolWithTag(Snapshot->Records, kMpTagGeneral);
    Snapshot->Records = NULL;
    Snapshot->Count = 0;
}

// ---------------------------------------------------------------------------------------------
// Record removal

// Frees a record that is off the list and has no IRP in flight; a main record's name buffers go
// with it. PASSIVE_LEVEL.
void IOC_FreeRecord(_In_ ControlRecord* Record)
{
    if (Record->Kind == MpIocKindMain)
    {
        if (Record->DeviceName.Buffer != NULL)
            ExFreePoolWithTag(Record->DeviceName.Buffer, kMpTagGeneral);
        if (Record->LinkName.Buffer != NULL)
            ExFreePoolWithTag(Record->LinkName.Buffer, kMpTagGeneral);
    }
    if (Record->TxMessage != NULL)
        ExFreePoolWithTag(Record->TxMessage, kMpTagGeneral);
    ExFreePoolWithTag(Record, kMpTagGeneral);
}

// Sends the filter the request that deletes the control device. PASSIVE_LEVEL.
void IOC_DeleteDevice(_In_ MiniportAdapter* Adapter, _In_ const ControlDeviceRequest* Request)
{
    ControlDeviceRequest copy = *Request;
    ULONG returned = 0;
    NTSTATUS status =
        MPUSB_SyncDeviceIoctl(Adapter, IOCTL_VTDEV_DELETE_CONTROL_DEVICE, &copy, sizeof(copy), &returned);
    IOC_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "control device deletion requested: 0x%08x", (ULONG)status);
}

// Removes one record held by the caller (one in-flight count, which is given back here). Whoever
// unlinks the record frees it; a concurrent remover only drops its hold. PASSIVE_LEVEL; takes the
// list lock.
void IOC_RemoveHeldRecord(_In_ MiniportAdapter* Adapter, _In_ ControlRecord* Record, _In_ BOOLEAN DeleteDevice)
{
    MPIOC_StopClientThread(Record);
    MPIOC_PurgeRecordQueues(Record, "remove");
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    BOOLEAN owner = IOC_IsLinked(Record);
    if (owner)
    {
        RemoveEntryList(&Record->Link);
        InitializeListHead(&Record->Link);
    }
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    if (!owner)
    {
        InterlockedDecrement(&Record->InFlightCount);
        return;
    }
    MPIOC_PurgeRecordQueues(Record, "remove");
    InterlockedDecrement(&Record->InFlightCount);
    while (InterlockedCompareExchange(&Record->InFlightCount, 0, 0) != 0)
        IOC_Sleep(kMpIocRemovalPoll);
    // An open that was starting the TX thread when the first stop came has finished by now.
    MPIOC_StopClientThread(Record);
    MPIOC_PurgeRecordQueues(Record, "remove");
    IOC_GiveBackOutstanding(Record);
    if (DeleteDevice && IOC_IsMainRecord(Record))
    {
        IOC_DeleteDevice(Adapter, &Record->Request);
        IOC_Sleep(kMpIocDeleteSettle);
    }
    IOC_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "control record %s (kind %u) removed", Record->Name, Record->Kind);
    IOC_FreeRecord(Record);
}

void IOC_RemoveRecords(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record, _In_ BOOLEAN DeleteDevice)
{
    IocSnapshot snapshot = IOC_TakeSnapshot(Adapter);
    for (ULONG i = 0; i < snapshot.Count; ++i)
    {
        ControlRecord* record = snapshot.Records[i];
        if (Record != NULL && record != Record)
            continue;
        snapshot.Records[i] = NULL; // its hold passes to the removal
        IOC_RemoveHeldRecord(Adapter, record, DeleteDevice);
    }
    IOC_ReleaseSnapshot(&snapshot);
}

// ---------------------------------------------------------------------------------------------
// Lookup of an IRP's record

// The record of an IRP, held by one in-flight count; NULL when none. A file object bound to a
// client at its first open keeps that client whatever becomes of its client id. PASSIVE_LEVEL;
// takes the list lock.
ControlRecord* IOC_HoldRecordOfIrp(_In_ PDEVICE_OBJECT ControlDevice, _In_ PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = sp->FileObject;
    ControlRecord* bound = NULL;
    if (file != NULL && sp->MajorFunction != IRP_MJ_CREATE)
        bound = static_cast<ControlRecord*>(file->FsContext2);
    ULONG number = kMpIocMainFileNumber;
    if (bound == NULL && !MPIOC_ParseFileNumber(Irp, &number))
        return NULL;

    ControlRecord* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    for (PLIST_ENTRY e = g_Mp.ControlRecordList.Flink; e != &g_Mp.ControlRecordList; e = e->Flink)
    {
        ControlRecord* record = CONTAINING_RECORD(e, ControlRecord, Link);
        if (record->Request.ControlDevice != ControlDevice)
            continue;
        if (bound != NULL ? record == bound : MPIOC_MatchRecord(record, Irp, number))
        {
            found = record;
            InterlockedIncrement(&found->InFlightCount);
            break;
        }
    }
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Notification slots

ULONG IOC_SlotOfCode(_In_ ULONG IoControlCode)
{
    switch (IoControlCode)
    {
    case IOCTL_VTDEV_WAIT_NOTIFY:
        return MpIocSlotRemoval;
    case IOCTL_VTDEV_WAIT_V4_NOTIFY:
        return MpIocSlotV4;
    case IOCTL_VTDEV_WAIT_V6_NOTIFY:
        return MpIocSlotV6;
    default:
        return MpIocSlotCount;
    }
}

// Takes the slot's IRP when its cancel routine can still be cleared and finishes it. The caller
// holds the record lock.
void IOC_FinishSlot(_In_ ControlRecord* Record, _In_ ULONG Slot, _In_ NTSTATUS Status, _In_ BOOLEAN WithValue,
                    _In_ ULONG Value)
{
    PIRP irp = Record->NotifySlot[Slot];
    if (irp == NULL)
        return;
    // A cancel routine that already runs owns the IRP: it finds it in the slot.
    if (IoSetCancelRoutine(irp, NULL) == NULL)
        return;
    Record->NotifySlot[Slot] = NULL;
    ULONG_PTR information = 0;
    if (WithValue)
    {
        IOC_Put32(static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), Value);
        information = kMpIocNotifyValueSize;
    }
    MPIOC_QueueFinishedIrp(Record, irp, Status, information);
}

// A cancel routine's first steps: the cancel spin lock goes, and the IRP's record, which the IRP
// keeps in flight (so it outlives it), is locked. DISPATCH_LEVEL.
ControlRecord* IOC_BeginCancel(_Inout_ PIRP Irp, _Out_ PKIRQL Irql)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    ControlRecord* record = static_cast<ControlRecord*>(Irp->Tail.Overlay.DriverContext[0]);
    KeAcquireSpinLock(&record->Lock, Irql);
    return record;
}

// Drains a record's completion queue now, or has its TX thread do it. Up to DISPATCH_LEVEL.
void IOC_DrainOrKick(_In_ ControlRecord* Record)
{
    if (Record->TxThread != NULL)
        KeSetEvent(&Record->TxEvents[kTxEventComplete], IO_NO_INCREMENT, FALSE);
    else
        MPIOC_CompleteQueuedIrps(Record);
}

// A cancel routine's last steps for a queued READ or WRITE: off its queue (if still on one), finished
// cancelled, the lock released and the completion queue drained. DISPATCH_LEVEL.
void IOC_EndCancel(_Inout_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ KIRQL Irql)
{
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    MPIOC_QueueFinishedIrp(Record, Irp, STATUS_CANCELLED, 0);
    KeReleaseSpinLock(&Record->Lock, Irql);
    IOC_DrainOrKick(Record);
}

// CLOSE and CLEANUP: a client's removal wait is cancelled; the main record's three waits only for
// the file object that waited for V4/V6.
void IOC_NotificationStep(_In_ ControlRecord* Record, _In_opt_ PFILE_OBJECT File)
{
    if (Record->Kind != MpIocKindMain)
    {
        MPIOC_CancelPendingNotify(Record, IOCTL_VTDEV_WAIT_NOTIFY);
        return;
    }
    if (File == NULL || File != Record->Owner->MtuWaiterFile)
        return;
    MPIOC_CancelPendingNotify(Record, IOCTL_VTDEV_WAIT_V4_NOTIFY);
    MPIOC_CancelPendingNotify(Record, IOCTL_VTDEV_WAIT_V6_NOTIFY);
    MPIOC_CancelPendingNotify(Record, IOCTL_VTDEV_WAIT_NOTIFY);
}

// ---------------------------------------------------------------------------------------------
// CREATE, CLOSE, CLEANUP

NTSTATUS IOC_Create(_In_ ControlRecord* Record, _In_ PIRP Irp)
{
    MiniportAdapter* adapter = Record->Owner;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    LONG opens = InterlockedIncrement(&Record->OpenCount);
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);

    NTSTATUS status = STATUS_SUCCESS;
    if (((ULONG)ReadAcquire(&adapter->StateFlags) & kMpIocOpenStateMask) != kMpIocOpenState)
        status = STATUS_UNSUCCESSFUL;
    else if (Record->Kind != MpIocKindUserClient)
        status = STATUS_SUCCESS;
    else if (!Record->InUse)
        status = STATUS_UNSUCCESSFUL;
    else if (opens != 1)
        status = STATUS_DEVICE_BUSY;
    else
    {
        Record->OrphanMark = 0;
        file->FsContext = (PVOID)(ULONG_PTR)Record->ClientId;
        file->FsContext2 = Record;
        Record->OpenedId = Record->ClientId;
        status = MPIOC_StartClientThread(Record);
        if (NT_SUCCESS(status))
        {
            USHORT message = Record->ServiceType == kMpIocServicePacketData ? kMpIocBindPacketData
                             : Record->ServiceType == kMpIocServiceQos      ? kMpIocBindQos
                             : Record->ServiceType == kMpIocServiceData30   ? kMpIocBindData30
                                                                            : 0;
            if (message != 0)
            {
                NTSTATUS bind = MPRPX_BindClientToDataPortSync(adapter, &Record->ClientId, Record->ServiceType, message);
                IOC_TRACE(adapter, TRACE_LEVEL_INFORMATION, "client %s bound to the data endpoint: 0x%08x",
                          Record->Name, (ULONG)bind);
            }
        }
        else
        {
            // The open failed: the client stays openable.
            Record->OpenedId = 0;
            file->FsContext = NULL;
            file->FsContext2 = NULL;
        }
    }
    if (!NT_SUCCESS(status))
        InterlockedDecrement(&Record->OpenCount);
    IOC_TRACE(adapter, TRACE_LEVEL_VERBOSE, "open of %s (kind %u, opens %d): 0x%08x", Record->Name, Record->Kind,
              (int)opens, (ULONG)status);
    return status;
}

// Completes the CLOSE itself: the record may be freed before the IRP finishes. A CLOSE that comes
// on the record's own TX thread (its completion of the last request let the file object go)
// leaves the thread's end and the removal to that thread.
NTSTATUS IOC_Close(_In_ ControlRecord* Record, _In_ PIRP Irp)
{
    MiniportAdapter* adapter = Record->Owner;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    const BOOLEAN onTxThread = (BOOLEAN)(Record->TxThread != NULL && Record->TxThread == KeGetCurrentThread());
    if (Record->Kind == MpIocKindUserClient)
    {
        if (Record->ClientId != 0)
        {
            NTSTATUS release = MPRPXCTL_ReleaseClientId(adapter, Record->ServiceType, Record);
            IOC_TRACE(adapter, TRACE_LEVEL_VERBOSE, "client %s released its id: 0x%08x", Record->Name,
                      (ULONG)release);
        }
        Record->InUse = 0;
        WriteUCharNoFence(&Record->ClientId, 0);
        if (!onTxThread)
            MPIOC_StopClientThread(Record);
        MPIOC_PurgeRecordQueues(Record, "close");
    }
    IOC_NotificationStep(Record, file);
    if (file != NULL && adapter->MtuWaiterFile == file)
        adapter->MtuWaiterFile = NULL;
    MPIOC_CompleteQueuedIrps(Record);

    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    if (Record->OpenCount > 0)
        InterlockedDecrement(&Record->OpenCount);
    BOOLEAN remove = (BOOLEAN)(Record->Kind == MpIocKindUserClient && Record->OpenCount == 0 &&
                                      !ReadUCharNoFence(&Record->Stopped));
    if (remove)
        InterlockedIncrement(&Record->InFlightCount); // the removal's hold
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    InterlockedDecrement(&Record->InFlightCount);
    if (remove && onTxThread)
    {
        // The hold passes to the thread, which removes the record once it has left its loop.
        Record->TxRemoveOnExit = 1;
        KeSetEvent(&Record->TxEvents[kTxEventTerminate], IO_NO_INCREMENT, FALSE);
    }
    else if (remove)
        IOC_RemoveHeldRecord(adapter, Record, TRUE);
    return IOC_CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS IOC_Cleanup(_In_ ControlRecord* Record, _In_ PIRP Irp)
{
    IOC_NotificationStep(Record, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    MPIOC_CompleteQueuedIrps(Record);
    if (Record->Kind == MpIocKindUserClient)
        MPIOC_PurgeRecordQueues(Record, "cleanup");
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The I/O control table

// One request as the table's routines see it. Buffer is the system buffer (NULL when the caller
// gave none); it holds max(In, Out) bytes.
struct IocRequest
{
    ControlRecord* Record;
    MiniportAdapter* Adapter;
    PIRP Irp;
    ULONG Code;
    PUCHAR Buffer;
    ULONG In;
    ULONG Out;
    ULONG_PTR Information;
};

using IocHandler = NTSTATUS (*)(_Inout_ IocRequest* Request);

NTSTATUS IOC_WaitNotify(_Inout_ IocRequest* R)
{
    if (R->Record->Kind == MpIocKindMain)
    {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(R->Irp)->FileObject;
        if (file == NULL || file != R->Adapter->MtuWaiterFile)
            return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = MPIOC_PendNotifyIrp(R->Record, R->Irp, R->Code);
    if (status == STATUS_UNSUCCESSFUL && R->Buffer != NULL && R->Out >= kMpIocNotifyValueSize)
        R->Information = R->Irp->IoStatus.Information;
    return status;
}

NTSTATUS IOC_WaitMtuNotify(_Inout_ IocRequest* R)
{
    if (R->Record->Kind != MpIocKindMain)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = MPIOC_PendNotifyIrp(R->Record, R->Irp, R->Code);
    if (status == STATUS_PENDING)
        R->Adapter->MtuWaiterFile = IoGetCurrentIrpStackLocation(R->Irp)->FileObject;
    else if (status == STATUS_UNSUCCESSFUL)
        R->Information = R->Irp->IoStatus.Information;
    return status;
}

NTSTATUS IOC_GetVersionInfo(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->In == 0 || R->Out < kMpIocVersionInfoHeader || R->Buffer[0] == kMpIocNoService)
        return STATUS_INVALID_PARAMETER;
    UCHAR service = R->Buffer[0];
    NTSTATUS refresh = MPRPXCTL_GetVersionInfo(R->Adapter, FALSE);
    IOC_TRACE(R->Adapter, TRACE_LEVEL_VERBOSE, "version refresh for a program: 0x%08x", (ULONG)refresh);
    const MpServiceVersion& version = R->Adapter->ServiceVersion[service];
    IOC_Put16(R->Buffer, version.Major);
    IOC_Put16(R->Buffer + 2, version.Minor);
    IOC_Put16(R->Buffer + 4, version.AddendumMajor);
    IOC_Put16(R->Buffer + 6, version.AddendumMinor);
    ULONG label = R->Out - kMpIocVersionInfoHeader;
    if (label > kMpIocVersionLabelMax)
        label = kMpIocVersionLabelMax;
    RtlCopyMemory(R->Buffer + kMpIocVersionInfoHeader, R->Adapter->VersionLabel, label);
    R->Information = kMpIocVersionInfoHeader + label;
    return STATUS_SUCCESS;
}

NTSTATUS IOC_FlowOff(_Inout_ IocRequest* R)
{
    KeSetEvent(&R->Adapter->WorkerEvents[MpWorkerUserFlowOff], IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS IOC_FlowOn(_Inout_ IocRequest* R)
{
    KeSetEvent(&R->Adapter->WorkerEvents[MpWorkerUserFlowOn], IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS IOC_SendRaw(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->In == 0 || R->Adapter->TransportDevice == NULL)
        return STATUS_UNSUCCESSFUL;
    // A write that could not be handed on is the caller's failure, not a success.
    return USBMAIN_SendRawWrite(R->Adapter->TransportDevice, R->Buffer, R->In) ? STATUS_SUCCESS
                                                                                : STATUS_UNSUCCESSFUL;
}

NTSTATUS IOC_GetPeerInfo(_Inout_ IocRequest* R)
{
    NTSTATUS status = MPIOC_GetPeerInfo(R->Adapter, R->Irp, R->Out);
    R->Information = R->Irp->IoStatus.Information;
    return status;
}

NTSTATUS IOC_GetDeviceName(_Inout_ IocRequest* R)
{
    NTSTATUS status = MPIOC_GetDeviceName(R->Adapter, R->Irp, R->Out);
    R->Information = R->Irp->IoStatus.Information;
    return status;
}

NTSTATUS IOC_GetVersionState(_Inout_ IocRequest* R)
{
    return R->Adapter->VersionObtained ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS IOC_GetPendingCount(_Inout_ IocRequest* R)
{
    if (R->Record->Kind != MpIocKindUserClient || R->Buffer == NULL || R->Out < kMpIocPendingCountSize)
        return STATUS_UNSUCCESSFUL;
    IOC_Put32(R->Buffer, (ULONG)ReadNoFence(&R->Adapter->OutstandingRequests[R->Record->ServiceType]));
    R->Information = kMpIocPendingCountSize;
    return STATUS_SUCCESS;
}

NTSTATUS IOC_PurgeClient(_Inout_ IocRequest* R)
{
    MPIOC_CancelIrpQueue(R->Record, &R->Record->WriteQueue, "purge");
    const UCHAR service = R->Record->ServiceType;
    InterlockedExchange(&R->Adapter->OutstandingRequests[service], 0);
    // The clients' own counts of the service go with it, or their removal would give back slots
    // of requests sent since.
    IocSnapshot snapshot = IOC_TakeSnapshot(R->Adapter);
    for (ULONG i = 0; i < snapshot.Count; ++i)
        if (snapshot.Records[i]->TxService == service)
            InterlockedExchange(&snapshot.Records[i]->Outstanding, 0);
    IOC_ReleaseSnapshot(&snapshot);
    return STATUS_SUCCESS;
}

NTSTATUS IOC_SetDebugMask(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->In < kMpIocDebugMaskSize)
        return STATUS_UNSUCCESSFUL;
    if (R->Record->Kind != MpIocKindMain)
        return STATUS_SUCCESS;
    ULONG mask = IOC_Get32(R->Buffer);
    WriteULongNoFence(&R->Adapter->TraceSwitch, mask != 0 ? 1 : 0);
    USBMAIN_SetDebugMask(R->Adapter->TransportDevice, &mask);
    // The old mask goes back only into an output that has room for it.
    if (R->Out >= kMpIocDebugMaskSize)
    {
        IOC_Put32(R->Buffer, mask);
        R->Information = kMpIocDebugMaskSize;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IOC_AllocateClient(_Inout_ IocRequest* R);

NTSTATUS IOC_GetClientId(_Inout_ IocRequest* R)
{
    if (R->Record->Kind != MpIocKindUserClient || R->Buffer == NULL || R->Out == 0)
        return STATUS_UNSUCCESSFUL;
    R->Buffer[0] = R->Record->ClientId;
    R->Information = 1;
    return STATUS_SUCCESS;
}

NTSTATUS IOC_GetServiceVersion(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->In == 0 || R->Out < kMpIocServiceVersionSize || R->Buffer[0] == kMpIocNoService)
        return STATUS_INVALID_PARAMETER;
    const MpServiceVersion& version = R->Adapter->ServiceVersion[R->Buffer[0]];
    IOC_Put16(R->Buffer, version.Major);
    IOC_Put16(R->Buffer + 2, version.Minor);
    R->Information = kMpIocServiceVersionSize;
    return STATUS_SUCCESS;
}

NTSTATUS IOC_GetMeid(_Inout_ IocRequest* R)
{
    size_t length = 0;
    if (!NT_SUCCESS(RtlStringCbLengthA(R->Adapter->Meid, sizeof(R->Adapter->Meid), &length)) || length == 0)
        return STATUS_UNSUCCESSFUL;
    if (R->Buffer == NULL || R->Out < length + 1)
        return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(R->Buffer, R->Adapter->Meid, length + 1);
    R->Information = length;
    return STATUS_SUCCESS;
}

// Creates or opens "\BaseNamedObjects\<name>" and keeps it in the adapter's table. The caller
// holds the named-event mutex.
NTSTATUS IOC_AddNamedEvent(_In_ MiniportAdapter* Adapter, _In_ PUNICODE_STRING Name, _Out_ PHANDLE Handle)
{
    if (Adapter->NamedEventCount >= kMpIocMaxNamedEvents)
        return STATUS_UNSUCCESSFUL;
    HANDLE handle = NULL;
    PKEVENT event = IoCreateNotificationEvent(Name, &handle);
    if (event == NULL)
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_WARNING, "named event %wZ cannot be created", Name);
        return STATUS_UNSUCCESSFUL;
    }
    ObReferenceObject(event);
    Adapter->NamedEventHandle[Adapter->NamedEventCount] = handle;
    Adapter->NamedEventObject[Adapter->NamedEventCount] = event;
    ++Adapter->NamedEventCount;
    *Handle = handle;
    return STATUS_SUCCESS;
}

void IOC_LockNamedEvents(_In_ MiniportAdapter* Adapter)
{
    KeWaitForSingleObject(&Adapter->NamedEventLock, Executive, KernelMode, FALSE, NULL);
}

void IOC_UnlockNamedEvents(_In_ MiniportAdapter* Adapter)
{
    KeReleaseMutex(&Adapter->NamedEventLock, FALSE);
}

NTSTATUS IOC_CreateEvent(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->In == 0 || R->Out < kMpIocEventHandleSize ||
        R->Adapter->NamedEventCount >= kMpIocMaxNamedEvents)
        return STATUS_UNSUCCESSFUL;
    BOOLEAN wide = (BOOLEAN)(R->Code == IOCTL_VTDEV_CREATE_EVENT_WIDE);
    // The input copy keeps a terminator: a longer name is refused, never cut or overrun.
    ULONG area = wide ? kMpIocEventWideNameArea : kMpIocEventNameArea;
    if (R->In > area - (wide ? sizeof(WCHAR) : 1))
    {
        IOC_TRACE(R->Adapter, TRACE_LEVEL_WARNING, "event name of %u bytes refused", R->In);
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR work = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(g_Mp.PoolType, kMpIocEventWideNameArea + kMpIocEventWideObjectChars * sizeof(WCHAR),
                              kMpTagGeneral));
    if (work == NULL)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(work, kMpIocEventWideNameArea + kMpIocEventWideObjectChars * sizeof(WCHAR));
    RtlCopyMemory(work, R->Buffer, R->In);
    PWCHAR objectName = reinterpret_cast<PWCHAR>(work + kMpIocEventWideNameArea);
    NTSTATUS status;
    UNICODE_STRING name = {};
    if (wide)
    {
        status = RtlStringCbPrintfW(objectName, kMpIocEventWideObjectChars * sizeof(WCHAR), u"\\BaseNamedObjects\\%s",
                                    reinterpret_cast<PCWSTR>(work));
        if (NT_SUCCESS(status))
            RtlInitUnicodeString(&name, objectName);
    }
    else
    {
        CHAR narrow[kMpIocEventNameArea];
        status = RtlStringCbPrintfA(narrow, sizeof(narrow), "\\BaseNamedObjects\\%s", reinterpret_cast<PCSTR>(work));
        if (NT_SUCCESS(status))
        {
            ANSI_STRING ansi;
            RtlInitAnsiString(&ansi, narrow);
            name.Buffer = objectName;
            name.MaximumLength = (USHORT)(kMpIocEventWideObjectChars * sizeof(WCHAR));
            status = RtlAnsiStringToUnicodeString(&name, &ansi, FALSE);
        }
    }
    HANDLE handle = NULL;
    if (!NT_SUCCESS(status))
    {
        IOC_TRACE(R->Adapter, TRACE_LEVEL_WARNING, "event name too long for the object name area");
        status = STATUS_UNSUCCESSFUL;
    }
    else
    {
        IOC_LockNamedEvents(R->Adapter);
        status = IOC_AddNamedEvent(R->Adapter, &name, &handle);
        IOC_UnlockNamedEvents(R->Adapter);
    }
    ExFreePoolWithTag(work, kMpTagGeneral);
    if (!NT_SUCCESS(status))
        return status;
    IOC_Put64(R->Buffer, (ULONG64)(ULONG_PTR)handle);
    R->Information = kMpIocEventHandleSize;
    return STATUS_SUCCESS;
}

NTSTATUS IOC_CloseEvent(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->In < kMpIocEventHandleSize)
        return STATUS_UNSUCCESSFUL;
    HANDLE handle = (HANDLE)(ULONG_PTR)IOC_Get64(R->Buffer);
    MiniportAdapter* adapter = R->Adapter;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    IOC_LockNamedEvents(adapter);
    for (ULONG i = 0; i < adapter->NamedEventCount; ++i)
    {
        if (adapter->NamedEventObject[i] == NULL || adapter->NamedEventHandle[i] != handle)
            continue;
        ZwClose(adapter->NamedEventHandle[i]);
        ObDereferenceObject(adapter->NamedEventObject[i]);
        for (ULONG j = i + 1; j < adapter->NamedEventCount; ++j)
        {
            adapter->NamedEventObject[j - 1] = adapter->NamedEventObject[j];
            adapter->NamedEventHandle[j - 1] = adapter->NamedEventHandle[j];
        }
        --adapter->NamedEventCount;
        adapter->NamedEventObject[adapter->NamedEventCount] = NULL;
        adapter->NamedEventHandle[adapter->NamedEventCount] = NULL;
        status = STATUS_SUCCESS;
        break;
    }
    IOC_UnlockNamedEvents(adapter);
    return status;
}

NTSTATUS IOC_QueryFilterDevice(_Inout_ IocRequest* R)
{
    if (R->Buffer == NULL || R->Out < kMpIocFilterDeviceSize)
        return STATUS_UNSUCCESSFUL;
    IOC_Put64(R->Buffer, (ULONG64)(ULONG_PTR)R->Record->Request.FilterDevice);
    R->Information = kMpIocFilterDeviceSize;
    return STATUS_SUCCESS;
}

struct IocTableEntry
{
    ULONG Code;
    IocHandler Handler;
};

const IocTableEntry kIocTable[] = {
    {IOCTL_VTDEV_WAIT_NOTIFY, IOC_WaitNotify},
    {IOCTL_VTDEV_GET_VERSION_INFO, IOC_GetVersionInfo},
    {IOCTL_VTDEV_FLOW_OFF, IOC_FlowOff},
    {IOCTL_VTDEV_FLOW_ON, IOC_FlowOn},
    {IOCTL_VTDEV_SEND_RAW, IOC_SendRaw},
    {IOCTL_VTDEV_GET_PEER_INFO, IOC_GetPeerInfo},
    {IOCTL_VTDEV_GET_DEVICE_NAME, IOC_GetDeviceName},
    {IOCTL_VTDEV_WAIT_V4_NOTIFY, IOC_WaitMtuNotify},
    {IOCTL_VTDEV_WAIT_V6_NOTIFY, IOC_WaitMtuNotify},
    {IOCTL_VTDEV_GET_VERSION_STATE, IOC_GetVersionState},
    {IOCTL_VTDEV_GET_PENDING_COUNT, IOC_GetPendingCount},
    {IOCTL_VTDEV_PURGE_CLIENT, IOC_PurgeClient},
    {IOCTL_VTDEV_SET_DEBUG_MASK, IOC_SetDebugMask},
    {IOCTL_VTDEV_ALLOCATE_CLIENT, IOC_AllocateClient},
    {IOCTL_VTDEV_GET_CLIENT_ID, IOC_GetClientId},
    {IOCTL_VTDEV_GET_SERVICE_VERSION, IOC_GetServiceVersion},
    {IOCTL_VTDEV_GET_MEID, IOC_GetMeid},
    {IOCTL_VTDEV_CREATE_EVENT, IOC_CreateEvent},
    {IOCTL_VTDEV_CREATE_EVENT_WIDE, IOC_CreateEvent},
    {IOCTL_VTDEV_CLOSE_EVENT, IOC_CloseEvent},
    {IOCTL_VTDEV_QUERY_FILTER_DEVICE, IOC_QueryFilterDevice},
};
static_assert(sizeof(kIocTable) / sizeof(kIocTable[0]) == 21, "21 I/O control requests");

NTSTATUS IOC_DeviceControl(_In_ ControlRecord* Record, _Inout_ PIRP Irp, _Out_ PULONG_PTR Information)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    IocRequest request = {};
    request.Record = Record;
    request.Adapter = Record->Owner;
    request.Irp = Irp;
    request.Code = sp->Parameters.DeviceIoControl.IoControlCode;
    request.Buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    request.In = sp->Parameters.DeviceIoControl.InputBufferLength;
    request.Out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (const IocTableEntry& entry : kIocTable)
        if (entry.Code == request.Code)
        {
            status = entry.Handler(&request);
            break;
        }
    *Information = request.Information;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Client allocation

// The main record takes on this allocation. STATUS_TRANSACTIONAL_CONFLICT while another one is
// served (at once above PASSIVE_LEVEL, else after ten waits). Takes the list lock; sleeps without it.
NTSTATUS IOC_EnterAllocation(_In_ ControlRecord* Main, _In_ PIRP Irp)
{
    for (ULONG waits = 0;; ++waits)
    {
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        BOOLEAN free = (BOOLEAN)(Main->AllocationIrp == NULL);
        if (free)
            Main->AllocationIrp = Irp;
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        if (free)
            return STATUS_SUCCESS;
        if (KeGetCurrentIrql() > PASSIVE_LEVEL || waits == kMpIocAllocationRetries)
            return STATUS_TRANSACTIONAL_CONFLICT;
        IOC_Sleep(kMpIocAllocationRetryWait);
    }
}

void IOC_LeaveAllocation(_In_ ControlRecord* Main)
{
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    Main->AllocationIrp = NULL;
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
}

NTSTATUS IOC_AllocateClient(_Inout_ IocRequest* R)
{
    ControlRecord* main = R->Record;
    if (main->Kind != MpIocKindMain)
        return STATUS_UNSUCCESSFUL;
    if (R->Buffer == NULL || R->In == 0)
        return STATUS_INVALID_PARAMETER;
    UCHAR service = R->Buffer[0];
    NTSTATUS status = IOC_EnterAllocation(main, R->Irp);
    if (!NT_SUCCESS(status))
        return status;

    CHAR name[kMpIocNameSize];
    ControlRecord* client = NULL;
    if (!NT_SUCCESS(RtlStringCbPrintfA(name, sizeof(name), "%s\\%d", main->Name, (int)service)) ||
        !NT_SUCCESS(MPIOC_AllocateRecord(&client, MpIocKindUserClient, R->Adapter, &main->Request, &main->LinkName,
                                         &main->DeviceName, name)))
    {
        IOC_LeaveAllocation(main);
        return STATUS_UNSUCCESSFUL;
    }

    status = STATUS_UNSUCCESSFUL;
    if (!MPMAIN_StartRpx(R->Adapter, kMpIocBringUpAttempts))
        IOC_TRACE(R->Adapter, TRACE_LEVEL_WARNING, "client of service 0x%02x: RPX is not up", service);
    else
    {
        MPRPXCTL_AllocateClientId(R->Adapter, service, client);
        if (client->ClientId == 0)
            IOC_TRACE(R->Adapter, TRACE_LEVEL_WARNING, "client of service 0x%02x: no client id", service);
        else
        {
            // Programs open the link name's last component, a backslash and the service.
            PCSTR last = main->Name;
            for (PCSTR p = main->Name; *p != '\0'; ++p)
                if (*p == '\\')
                    last = p + 1;
            CHAR open[kMpIocNameSize];
            size_t length = 0;
            if (NT_SUCCESS(RtlStringCbPrintfA(open, sizeof(open), "%s\\%d", last, (int)service)) &&
                NT_SUCCESS(RtlStringCbLengthA(open, sizeof(open), &length)) && R->Out >= length)
            {
                RtlCopyMemory(R->Buffer, open, length);
                if (R->Out > length)
                    R->Buffer[length] = '\0';
                R->Information = length;
                status = STATUS_SUCCESS;
            }
        }
    }
    BOOLEAN holdsId = (BOOLEAN)(client->ClientId != 0);
    client->InUse = holdsId ? 1 : 0;
    IOC_LeaveAllocation(main);
    // A record that got no id can never be opened: it goes now rather than at Halt.
    if (!holdsId)
        MPIOC_RemoveAdapterRecords(R->Adapter, client);
    IOC_TRACE(R->Adapter, TRACE_LEVEL_INFORMATION, "client of service 0x%02x: id %u, 0x%08x", service,
              holdsId ? client->ClientId : 0, (ULONG)status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Creation

// Formats "<prefix><NetCfgInstanceId>_1" as 8-bit text into Area and as UTF-16 into Wide.
NTSTATUS IOC_FormatName(_In_ MiniportAdapter* Adapter, _In_z_ PCSTR Format, _Out_writes_(kMpIocNameAreaSize) PCHAR Area,
                        _Out_ PUNICODE_STRING Wide, _In_ PWCHAR WideBuffer)
{
    const ANSI_STRING& id = Adapter->NetCfgInstanceIdAnsi;
    NTSTATUS status = RtlStringCbPrintfA(Area, kMpIocNameAreaSize, Format, (int)id.Length,
                                         id.Buffer != NULL ? id.Buffer : "", kMpIocDeviceNumber);
    if (!NT_SUCCESS(status))
        return status;
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, Area);
    Wide->Buffer = WideBuffer;
    Wide->Length = 0;
    Wide->MaximumLength = (USHORT)kMpIocWideNameBufferSize;
    return RtlAnsiStringToUnicodeString(Wide, &ansi, FALSE);
}

void IOC_WriteControlFileValue(_In_ MiniportAdapter* Adapter, _In_z_ PCSTR LinkName)
{
    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = Adapter->MiniportAdapterHandle;
    NDIS_HANDLE configuration = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &configuration);
    if (status != NDIS_STATUS_SUCCESS)
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_WARNING, "configuration not opened for the control file: 0x%08x",
                  (ULONG)status);
        return;
    }
    NTSTATUS written = USBUTL_WriteConfigString(configuration, TransportKeywordControlFile, LinkName, "MPIOC");
    if (!NT_SUCCESS(written))
        IOC_TRACE(Adapter, TRACE_LEVEL_WARNING, "control file value not written: 0x%08x", (ULONG)written);
    NdisCloseConfiguration(configuration);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation and removal

// Registers the control device; on failure every record of the adapter goes. PASSIVE_LEVEL.
NTSTATUS MPIOC_CreateControlDevice(_Inout_ MiniportAdapter* Adapter)
{
    KeInitializeMutex(&Adapter->NamedEventLock, 0);
    NTSTATUS status = MPIOC_RegisterControlDevice(Adapter);
    if (!NT_SUCCESS(status))
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_WARNING, "no control device: 0x%08x", (ULONG)status);
        MPIOC_RemoveRecordsAndDevice(Adapter, NULL);
    }
    return status;
}

// Names, filter request, main record, registry value, filter device binding. PASSIVE_LEVEL.
NTSTATUS MPIOC_RegisterControlDevice(_Inout_ MiniportAdapter* Adapter)
{
    // The filter copies the table while it serves the request.
    ControlDispatchTable table = {};
    table.Routine[IRP_MJ_CREATE] = MPIOC_DispatchIrp;
    table.Routine[IRP_MJ_CLOSE] = MPIOC_DispatchIrp;
    table.Routine[IRP_MJ_DEVICE_CONTROL] = MPIOC_DispatchIrp;
    table.Routine[IRP_MJ_CLEANUP] = MPIOC_DispatchIrp;
    table.Routine[IRP_MJ_READ] = MPIOC_Read;
    table.Routine[IRP_MJ_WRITE] = MPIOC_Write;

    PCHAR work = static_cast<PCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kMpIocWorkBufferSize, kMpTagGeneral));
    PWCHAR deviceBuffer =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kMpIocWideNameBufferSize, kMpTagGeneral));
    PWCHAR linkBuffer =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kMpIocWideNameBufferSize, kMpTagGeneral));
    auto freeAll = [&](BOOLEAN names) {
        if (work != NULL)
            ExFreePoolWithTag(work, kMpTagGeneral);
        if (names && deviceBuffer != NULL)
            ExFreePoolWithTag(deviceBuffer, kMpTagGeneral);
        if (names && linkBuffer != NULL)
            ExFreePoolWithTag(linkBuffer, kMpTagGeneral);
    };
    if (work == NULL || deviceBuffer == NULL || linkBuffer == NULL)
    {
        freeAll(TRUE);
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(work, kMpIocWorkBufferSize);
    RtlZeroMemory(deviceBuffer, kMpIocWideNameBufferSize);
    RtlZeroMemory(linkBuffer, kMpIocWideNameBufferSize);

    PCHAR deviceArea = work;
    PCHAR linkArea = work + kMpIocNameAreaSize;
    UNICODE_STRING deviceName, linkName;
    if (!NT_SUCCESS(IOC_FormatName(Adapter, "\\Device\\%.*s_%u", deviceArea, &deviceName, deviceBuffer)) ||
        !NT_SUCCESS(IOC_FormatName(Adapter, "\\DosDevices\\Global\\%.*s_%u", linkArea, &linkName, linkBuffer)))
    {
        freeAll(TRUE);
        return STATUS_UNSUCCESSFUL;
    }

    ControlDeviceRequest request = {};
    request.Owner = Adapter;
    request.DeviceName = &deviceName;
    request.LinkName = &linkName;
    request.DispatchTable = &table;
    ULONG returned = 0;
    NTSTATUS status =
        MPUSB_SyncDeviceIoctl(Adapter, IOCTL_VTDEV_CREATE_CONTROL_DEVICE, &request, sizeof(request), &returned);
    if (!NT_SUCCESS(status) || returned == 0 || request.ControlDevice == NULL)
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_WARNING, "filter did not create %s: 0x%08x, %u bytes", deviceArea,
                  (ULONG)status, returned);
        freeAll(TRUE);
        return STATUS_UNSUCCESSFUL;
    }

    ControlRecord* main = NULL;
    if (!NT_SUCCESS(MPIOC_AllocateRecord(&main, MpIocKindMain, Adapter, &request, &linkName, &deviceName, linkArea)))
    {
        // The filter would go on calling a table no record answers: it deletes the device now.
        IOC_DeleteDevice(Adapter, &request);
        freeAll(TRUE);
        return STATUS_UNSUCCESSFUL;
    }
    // The request copy names the record's own descriptors, not this routine's.
    main->Request.DeviceName = &main->DeviceName;
    main->Request.LinkName = &main->LinkName;
    main->Request.DispatchTable = NULL;

    if (g_Mp.Ndis6Available)
        IOC_WriteControlFileValue(Adapter, linkArea);
    IOC_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "control device %s created", deviceArea);
    freeAll(FALSE);
    MPUSB_GetFilterDevice(Adapter);
    return STATUS_SUCCESS;
}

// Creates and lists a record. Up to DISPATCH_LEVEL; takes the list lock.
NTSTATUS MPIOC_AllocateRecord(_Out_opt_ ControlRecord** Record, _In_ UCHAR Kind, _In_ MiniportAdapter* Adapter,
                              _In_opt_ const ControlDeviceRequest* Request, _In_opt_ PCUNICODE_STRING LinkName,
                              _In_opt_ PCUNICODE_STRING DeviceName, _In_reads_opt_(kMpIocNameSize) PCSTR Name)
{
    if (Record != NULL)
        *Record = NULL;
    ControlRecord* record =
        static_cast<ControlRecord*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(ControlRecord), kMpTagGeneral));
    if (record == NULL)
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for a control record of kind %u", Kind);
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->Kind = Kind;
    record->Owner = Adapter;
    record->ErrorLimit = kMpIocErrorLimit;
    KeInitializeEvent(&record->ClientIdEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&record->ReleaseEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&record->DataFormatEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&record->MessageArrivalEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&record->TxStartEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&record->TxGoneEvent, NotificationEvent, FALSE);
    for (KEVENT& event : record->TxEvents)
        KeInitializeEvent(&event, NotificationEvent, FALSE);
    InitializeListHead(&record->ReadQueue);
    InitializeListHead(&record->WriteQueue);
    InitializeListHead(&record->MessageQueue);
    InitializeListHead(&record->CompletionQueue);
    KeInitializeSpinLock(&record->Lock);
    if (Request != NULL)
    {
        record->Request = *Request;
        if (LinkName != NULL)
            record->LinkName = *LinkName;
        if (DeviceName != NULL)
            record->DeviceName = *DeviceName;
        if (Name != NULL)
            RtlStringCbCopyA(record->Name, sizeof(record->Name), Name);
    }
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    InsertTailList(&g_Mp.ControlRecordList, &record->Link);
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
    if (Record != NULL)
        *Record = record;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL; takes the list lock and record locks in turn.
void MPIOC_RemoveAdapterRecords(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record)
{
    IOC_RemoveRecords(Adapter, Record, FALSE);
}

// PASSIVE_LEVEL; takes the list lock and record locks in turn.
void MPIOC_RemoveRecordsAndDevice(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record)
{
    IOC_RemoveRecords(Adapter, Record, TRUE);
}

// Halt. PASSIVE_LEVEL.
void MPIOC_RemoveAllRecords(_In_ MiniportAdapter* Adapter)
{
    MPIOC_RemoveRecordsAndDevice(Adapter, NULL);
}

// ---------------------------------------------------------------------------------------------
// Lookup

// PASSIVE_LEVEL (the name is converted to 8-bit text).
BOOLEAN MPIOC_ParseFileNumber(_In_ PIRP Irp, _Out_ PULONG FileNumber)
{
    *FileNumber = kMpIocMainFileNumber;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file == NULL || file->FileName.Length == 0)
        return TRUE;
    ANSI_STRING text = {};
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&text, &file->FileName, TRUE)))
        return FALSE;
    // The number follows the first character (the backslash after the device's name).
    BOOLEAN parsed = FALSE;
    ULONG value = 0;
    if (text.Length >= 2)
    {
        parsed = TRUE;
        for (USHORT i = 1; i < text.Length; ++i)
        {
            CHAR c = text.Buffer[i];
            if (c < '0' || c > '9' || value > (MAXULONG - 9) / 10)
            {
                parsed = FALSE;
                break;
            }
            value = value * 10 + (ULONG)(c - '0');
        }
    }
    RtlFreeAnsiString(&text);
    if (parsed)
        *FileNumber = value;
    return parsed;
}

// The caller holds the list lock.
BOOLEAN MPIOC_MatchRecord(_In_ ControlRecord* Record, _In_ PIRP Irp, _In_ ULONG FileNumber)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = sp->FileObject;
    if (file == NULL)
        return FALSE;
    if (FileNumber == kMpIocMainFileNumber)
        return TRUE;
    if (FileNumber != Record->ServiceType)
        return FALSE;
    if (sp->MajorFunction == IRP_MJ_CREATE)
        return (BOOLEAN)(file->FsContext == NULL && Record->OpenedId == 0 && Record->ClientId != 0);
    return (BOOLEAN)(Record->ClientId != 0 && (ULONG_PTR)Record->ClientId == (ULONG_PTR)file->FsContext);
}

// Up to DISPATCH_LEVEL with a message; PASSIVE_LEVEL with an IRP. Takes the list lock.
ControlRecord* MPIOC_FindRecord(_In_opt_ MiniportAdapter* Adapter, _In_opt_ PDEVICE_OBJECT ControlDevice,
                                _In_opt_ const UCHAR* Message, _In_opt_ ControlRecord* Cursor, _In_opt_ PIRP Irp,
                                _In_ ULONG FileNumber)
{
    ControlRecord* found = NULL;
    KIRQL irql;
    if (ControlDevice != NULL && Irp != NULL)
    {
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        for (PLIST_ENTRY e = g_Mp.ControlRecordList.Flink; e != &g_Mp.ControlRecordList; e = e->Flink)
        {
            ControlRecord* record = CONTAINING_RECORD(e, ControlRecord, Link);
            if (record->Request.ControlDevice == ControlDevice && MPIOC_MatchRecord(record, Irp, FileNumber))
            {
                found = record;
                break;
            }
        }
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        return found;
    }
    if (Message == NULL)
        return NULL;
    return IOC_FindMessageRecord(Adapter, Message, Cursor, FALSE);
}

// The record of an IRP of the control device (see MPIOC_FindRecord), not held. PASSIVE_LEVEL.
ControlRecord* MPIOC_RecordOfIrp(_In_ PDEVICE_OBJECT ControlDevice, _In_ PIRP Irp)
{
    ControlRecord* record = IOC_HoldRecordOfIrp(ControlDevice, Irp);
    if (record != NULL)
        InterlockedDecrement(&record->InFlightCount);
    return record;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

// Any IRQL.
BOOLEAN MPIOC_IsAllowedWhenStopped(_In_ PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    switch (sp->MajorFunction)
    {
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return TRUE;
    case IRP_MJ_DEVICE_CONTROL:
        return (BOOLEAN)(sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_VTDEV_SET_DEBUG_MASK);
    default:
        return FALSE;
    }
}

// CREATE, CLOSE, CLEANUP and DEVICE_CONTROL of the control device. PASSIVE_LEVEL (the filter's
// dispatch routine calls it directly); takes the list lock and the record lock in turn.
NTSTATUS MPIOC_DispatchIrp(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    // Found and held (in flight) under the list lock, so a removal cannot free it meanwhile.
    ControlRecord* record = IOC_HoldRecordOfIrp(DeviceObject, Irp);
    if (record == NULL)
        return IOC_CompleteIrp(Irp, STATUS_UNSUCCESSFUL, 0);
    if (ReadUCharNoFence(&record->Stopped) && !MPIOC_IsAllowedWhenStopped(Irp))
    {
        InterlockedDecrement(&record->InFlightCount);
        return IOC_CompleteIrp(Irp, STATUS_UNSUCCESSFUL, 0);
    }

    NTSTATUS status;
    ULONG_PTR information = 0;
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction)
    {
    case IRP_MJ_CREATE:
        status = IOC_Create(record, Irp);
        break;
    case IRP_MJ_CLOSE:
        return IOC_Close(record, Irp);
    case IRP_MJ_CLEANUP:
        status = IOC_Cleanup(record, Irp);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = IOC_DeviceControl(record, Irp, &information);
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    InterlockedDecrement(&record->InFlightCount);
    return IOC_CompleteIrp(Irp, status, information);
}

// ---------------------------------------------------------------------------------------------
// Notification slots

// Up to DISPATCH_LEVEL; takes the record lock.
NTSTATUS MPIOC_PendNotifyIrp(_In_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ ULONG IoControlCode)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    ULONG slot = IOC_SlotOfCode(IoControlCode);
    if (buffer == NULL || slot == MpIocSlotCount)
        return STATUS_INVALID_PARAMETER;
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < kMpIocNotifyValueSize)
        return STATUS_BUFFER_TOO_SMALL;
    if (ReadUCharNoFence(&Record->Stopped))
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    if (Record->NotifySlot[slot] != NULL)
    {
        KeReleaseSpinLock(&Record->Lock, irql);
        IOC_Put32(buffer, kMpIocNotifySlotTaken);
        Irp->IoStatus.Information = kMpIocNotifyValueSize;
        return STATUS_UNSUCCESSFUL;
    }
    Irp->Tail.Overlay.DriverContext[0] = Record;
    IoSetCancelRoutine(Irp, MPIOC_NotifyCancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        KeReleaseSpinLock(&Record->Lock, irql);
        return STATUS_CANCELLED;
    }
    Record->NotifySlot[slot] = Irp;
    IoMarkIrpPending(Irp);
    KeReleaseSpinLock(&Record->Lock, irql);
    return STATUS_PENDING;
}

// Up to DISPATCH_LEVEL; takes the record lock.
void MPIOC_CancelPendingNotify(_In_ ControlRecord* Record, _In_ ULONG IoControlCode)
{
    ULONG slot = IOC_SlotOfCode(IoControlCode);
    if (slot == MpIocSlotCount)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    IOC_FinishSlot(Record, slot, STATUS_CANCELLED, FALSE, 0);
    KeReleaseSpinLock(&Record->Lock, irql);
    IOC_DrainOrKick(Record);
}

// Cancel routine of a parked notification IRP: entered with the cancel spin lock held, which it
// releases first. DISPATCH_LEVEL; takes the record lock.
void MPIOC_NotifyCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL irql;
    ControlRecord* record = IOC_BeginCancel(Irp, &irql);
    for (ULONG slot = 0; slot < MpIocSlotCount; ++slot)
        if (record->NotifySlot[slot] == Irp)
        {
            record->NotifySlot[slot] = NULL;
            MPIOC_QueueFinishedIrp(record, Irp, STATUS_CANCELLED, 0);
            break;
        }
    KeReleaseSpinLock(&record->Lock, irql);
    IOC_DrainOrKick(record);
}

// Up to DISPATCH_LEVEL; takes the record lock when TakeLock (and then drains the queue).
void MPIOC_CompleteMtuNotify(_In_ ControlRecord* Record, _In_ ULONG Family, _In_ ULONG Value, _In_ BOOLEAN TakeLock)
{
    ULONG slot = Family == 4 ? MpIocSlotV4 : Family == 6 ? MpIocSlotV6 : MpIocSlotCount;
    if (slot == MpIocSlotCount)
    {
        IOC_TRACE(Record->Owner, TRACE_LEVEL_WARNING, "MTU notification of unknown family %u", Family);
        return;
    }
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeLock)
        KeAcquireSpinLock(&Record->Lock, &irql);
    IOC_FinishSlot(Record, slot, STATUS_SUCCESS, TRUE, Value);
    if (!TakeLock)
        return;
    KeReleaseSpinLock(&Record->Lock, irql);
    MPIOC_CompleteQueuedIrps(Record);
}

// The caller holds the record lock.
void MPIOC_CompleteRemovalNotify(_In_ ControlRecord* Record)
{
    IOC_FinishSlot(Record, MpIocSlotRemoval, STATUS_SUCCESS, TRUE, kMpIocNotifyRemoved);
}

// Worker step of MtuV4Event and MtuV6Event. PASSIVE_LEVEL.
void MPIOC_NotifyMtuChange(_In_ MiniportAdapter* Adapter, _In_ ULONG Family, _In_ ULONG Mtu)
{
    if (Family != 4 && Family != 6)
        return;
    // One frame size serves both families: the larger MTU, so neither family's packets are cut.
    ULONG other = ReadULongNoFence(Family == 4 ? &Adapter->Ipv6Mtu : &Adapter->Ipv4Mtu);
    USBMAIN_SetMaxFrameSize(Adapter->TransportDevice, Mtu > other ? Mtu : other);
    IocSnapshot snapshot = IOC_TakeSnapshot(Adapter);
    for (ULONG i = 0; i < snapshot.Count; ++i)
        MPIOC_CompleteMtuNotify(snapshot.Records[i], Family, Mtu, TRUE);
    IOC_ReleaseSnapshot(&snapshot);
}

// Halt (Purge TRUE) and surprise removal. PASSIVE_LEVEL.
void MPIOC_NotifyAdapterGone(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Purge)
{
    IocSnapshot snapshot = IOC_TakeSnapshot(Adapter);
    for (ULONG i = 0; i < snapshot.Count; ++i)
    {
        ControlRecord* record = snapshot.Records[i];
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        MPIOC_CompleteRemovalNotify(record);
        MPIOC_CompleteMtuNotify(record, 4, kMpIocNotifyGoneMtu, FALSE);
        MPIOC_CompleteMtuNotify(record, 6, kMpIocNotifyGoneMtu, FALSE);
        WriteUCharNoFence(&record->Stopped, 1); // the dispatch paths read it without the lock
        KeReleaseSpinLock(&record->Lock, irql);
        MPIOC_CompleteQueuedIrps(record);
        if (Purge)
            MPIOC_PurgeRecordQueues(record, "gone");
    }
    IOC_ReleaseSnapshot(&snapshot);
}

// Housekeeping. PASSIVE_LEVEL; takes the list lock, releases ids without it.
void MPIOC_ReleaseOrphanClients(_In_ MiniportAdapter* Adapter)
{
    IocSnapshot snapshot = IOC_TakeSnapshot(Adapter);
    for (ULONG i = 0; i < snapshot.Count; ++i)
    {
        ControlRecord* record = snapshot.Records[i];
        BOOLEAN release = FALSE;
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        if (record->OpenCount == 0 && record->InUse)
        {
            if (!record->OrphanMark)
                record->OrphanMark = 1;
            else
            {
                // Not in use from here on, so an open cannot take the record while its id goes.
                record->InUse = 0;
                record->OrphanMark = 0;
                release = TRUE;
            }
        }
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        if (!release)
            continue;
        IOC_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "client %s never opened: id %u released", record->Name,
                  record->ClientId);
        if (record->ClientId != 0)
            MPRPXCTL_ReleaseClientId(Adapter, record->ServiceType, record);
        record->ServiceType = 0;
        record->ClientId = 0;
    }
    IOC_ReleaseSnapshot(&snapshot);
}

// Up to DISPATCH_LEVEL; takes the record lock, completes without it.
void MPIOC_CompleteQueuedIrps(_In_ ControlRecord* Record)
{
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&Record->Lock, &irql);
        if (IsListEmpty(&Record->CompletionQueue))
        {
            KeReleaseSpinLock(&Record->Lock, irql);
            return;
        }
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&Record->CompletionQueue), IRP, Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&Record->Lock, irql);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        InterlockedDecrement(&Record->InFlightCount);
    }
}

// The caller holds the record lock.
void MPIOC_QueueFinishedIrp(_In_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                            _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    InsertTailList(&Record->CompletionQueue, &Irp->Tail.Overlay.ListEntry);
}

// ---------------------------------------------------------------------------------------------
// Peer information and device name

// Completion of the peer-information request: the waiter takes the IRP back. Any IRQL.
NTSTATUS MPIOC_PeerInfoComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Asks the filter for the peer information into the caller's system buffer. PASSIVE_LEVEL.
NTSTATUS MPIOC_GetPeerInfo(_In_ MiniportAdapter* Adapter, _Inout_ PIRP Irp, _In_ ULONG OutputLength)
{
    Irp->IoStatus.Information = 0;
    PDEVICE_OBJECT lower = Adapter->NextLowerDevice;
    if (lower == NULL)
        return STATUS_UNSUCCESSFUL;
    PIRP request = IoAllocateIrp((CCHAR)(lower->StackSize + 2), FALSE);
    if (request == NULL)
        return STATUS_UNSUCCESSFUL;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG length = buffer != NULL ? OutputLength : 0;
    request->AssociatedIrp.SystemBuffer = buffer;
    request->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_GET_PEER_INFO;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = length;
    IoSetCompletionRoutine(request, MPIOC_PeerInfoComplete, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, request);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = request->IoStatus.Status;
    ULONG_PTR information = request->IoStatus.Information;
    IoFreeIrp(request);
    if (information > length)
    {
        IOC_TRACE(Adapter, TRACE_LEVEL_ERROR, "peer information of %u bytes for %u dropped", (ULONG)information,
                  length);
        return STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && information != 0)
        USBUTL_HexDump(buffer, (ULONG)information, (ULONG)information, "PEER-INFO", NULL, kVtTraceControl,
                       TRACE_LEVEL_VERBOSE);
    Irp->IoStatus.Information = information;
    return status;
}

// The owner adapter's device name bytes. PASSIVE_LEVEL.
NTSTATUS MPIOC_GetDeviceName(_In_ MiniportAdapter* Adapter, _Inout_ PIRP Irp, _In_ ULONG OutputLength)
{
    Irp->IoStatus.Information = 0;
    PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    // Held for the copy: a concurrent halt of the owner waits for it.
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    if (owner == NULL)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG length = owner->RawDeviceNameLength;
    if (length > sizeof(owner->RawDeviceName))
        length = sizeof(owner->RawDeviceName);
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    if (buffer != NULL && OutputLength > length)
    {
        RtlZeroMemory(buffer, OutputLength);
        RtlCopyMemory(buffer, owner->RawDeviceName, length);
        Irp->IoStatus.Information = length;
        status = STATUS_SUCCESS;
    }
    MPUSB_ReleaseOwnerAdapter(Adapter, owner);
    return status;
}

// At Halt, after MPIOC_NotifyAdapterGone (no record takes new events then). PASSIVE_LEVEL.
void MPIOC_ReleaseNamedEvents(_Inout_ MiniportAdapter* Adapter)
{
    for (ULONG i = 0; i < kMpIocMaxNamedEvents; ++i)
    {
        if (Adapter->NamedEventObject[i] == NULL)
            continue;
        KeSetEvent(Adapter->NamedEventObject[i], IO_NO_INCREMENT, FALSE);
        if (Adapter->NamedEventHandle[i] != NULL)
            ZwClose(Adapter->NamedEventHandle[i]);
        ObDereferenceObject(Adapter->NamedEventObject[i]);
        Adapter->NamedEventObject[i] = NULL;
        Adapter->NamedEventHandle[i] = NULL;
    }
    Adapter->NamedEventCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Client reads and writes
//
// READ and WRITE on a client handle carry raw RPX service payloads (the message without its
// six-byte envelope). Writes queue on the record and the client's TX thread sends them one at a
// time, each behind the envelope of the record's service and client id, so a client can only
// speak with the id it was given. Reads take the messages the control plane delivers.

namespace
{

static_assert(kTxEventComplete == 2 && kMpIocTxEventCount == 5, "the TX thread's wait set, in priority order");
constexpr ULONG kTxWaitBlockArea = 384; // wait blocks of the five-event wait
static_assert(kTxWaitBlockArea >= kMpIocTxEventCount * sizeof(KWAIT_BLOCK), "room for the wait blocks");
constexpr LONGLONG kTxWaitTimeout = -1500 * 10000LL; // 1.5 s: a write held back by the limit goes then
constexpr LONGLONG kTxStopPoll = -300 * 10000LL;     // 300 ms: a concurrent stopper's poll
constexpr LONGLONG kTxGoneWait = -5000 * 10000LL;    // 5 s for a thread known only by its handle
constexpr ULONG kTxMessageSlack = 1;                 // the message buffer holds n + 7 bytes
constexpr ULONG kClientMinimumWrite = kRpxEnvelopeSize + 1; // a payload of 6 bytes or less is refused
constexpr ULONG kClientMaximumWrite = kRpxMaxLengthField - kRpxEnvelopeSize; // n + 6 must fit wLength

// Where an IRP's data lies: the system buffer, or an MDL chain.
struct IocIrpData
{
    PUCHAR Buffer;
    PMDL Mdl;
    ULONG Length;
};

// The data of a READ or WRITE: the MDL chain with the sum of its byte counts when the IRP carries
// one, else the system buffer with the request's length. FALSE when there is none. Any IRQL.
BOOLEAN IOC_GetIrpData(_In_ PIRP Irp, _Out_ IocIrpData* Data)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    Data->Buffer = NULL;
    Data->Mdl = Irp->MdlAddress;
    Data->Length = sp->MajorFunction == IRP_MJ_READ ? sp->Parameters.Read.Length : sp->Parameters.Write.Length;
    if (Data->Mdl != NULL)
    {
        ULONG total = 0;
        for (PMDL mdl = Data->Mdl; mdl != NULL; mdl = mdl->Next)
            total += MmGetMdlByteCount(mdl);
        Data->Length = total;
        return TRUE;
    }
    Data->Buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    return (BOOLEAN)(Data->Buffer != NULL);
}

// The checks READ and WRITE share: an empty request succeeds at once, one without a buffer is
// STATUS_INVALID_PARAMETER; STATUS_PENDING when the request goes on. Any IRQL.
NTSTATUS IOC_CheckData(_In_ PIRP Irp, _Out_ IocIrpData* Data)
{
    BOOLEAN buffer = IOC_GetIrpData(Irp, Data);
    if (Data->Length == 0)
        return STATUS_SUCCESS;
    return buffer ? STATUS_PENDING : STATUS_INVALID_PARAMETER;
}

// Copies Length bytes between Bytes and the IRP's data (ToIrp: into the IRP). FALSE when an MDL
// cannot be mapped. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN IOC_CopyIrpData(_In_ const IocIrpData* Data, _Inout_updates_bytes_(Length) PUCHAR Bytes, _In_ ULONG Length,
                        _In_ BOOLEAN ToIrp)
{
    if (Data->Buffer != NULL)
    {
        if (ToIrp)
            RtlCopyMemory(Data->Buffer, Bytes, Length);
        else
            RtlCopyMemory(Bytes, Data->Buffer, Length);
        return TRUE;
    }
    for (PMDL mdl = Data->Mdl; mdl != NULL && Length != 0; mdl = mdl->Next)
    {
        ULONG count = MmGetMdlByteCount(mdl) < Length ? MmGetMdlByteCount(mdl) : Length;
        PUCHAR mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (mapped == NULL)
            return FALSE;
        if (ToIrp)
            RtlCopyMemory(mapped, Bytes, count);
        else
            RtlCopyMemory(Bytes, mapped, count);
        Bytes += count;
        Length -= count;
    }
    return (BOOLEAN)(Length == 0);
}

// Unlinks an IRP from its queue; unlinking one that is on none changes nothing. The caller holds
// the record lock.
inline void IOC_Unqueue(_Inout_ PIRP Irp)
{
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
}

// A client record that reads and writes: a user client that holds an id, or held one when it
// was opened. Any IRQL.
inline BOOLEAN IOC_IsClientRecord(_In_ const ControlRecord* Record)
{
    return (BOOLEAN)(Record->Kind != MpIocKindMain && (Record->ClientId != 0 || Record->OpenedId != 0));
}

// Arms the cancel routine, marks the IRP pending and appends it to Queue; FALSE (nothing done)
// when a cancel came before the routine was set and so found none to call. The caller holds the
// record lock.
BOOLEAN IOC_PendOnQueue(_Inout_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ PDRIVER_CANCEL Routine,
                        _Inout_ PLIST_ENTRY Queue)
{
    Irp->Tail.Overlay.DriverContext[0] = Record;
    IoSetCancelRoutine(Irp, Routine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
        return FALSE;
    IoMarkIrpPending(Irp);
    InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
    return TRUE;
}

// Completes an IRP that never pended here and gives back its in-flight hold.
NTSTATUS IOC_FinishNow(_In_ ControlRecord* Record, _Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    InterlockedDecrement(&Record->InFlightCount);
    return IOC_CompleteIrp(Irp, Status, Information);
}

// The current write ends with Information and Status: through the completion queue when its
// cancel routine can still be cleared, else its cancel routine finishes it. The caller holds the
// record lock.
void IOC_TxFinishCurrent(_Inout_ ControlRecord* Record, _In_ ULONG_PTR Information, _In_ NTSTATUS Status)
{
    PIRP irp = Record->TxCurrentWrite;
    Record->TxCurrentWrite = NULL;
    if (irp == NULL || IoSetCancelRoutine(irp, NULL) == NULL)
        return;
    MPIOC_QueueFinishedIrp(Record, irp, Status, Information);
    KeSetEvent(&Record->TxEvents[kTxEventComplete], IO_NO_INCREMENT, FALSE);
}

// Takes the next write when one waits, nothing is out and the service has room under the limit,
// and sends it behind the record's envelope. TX thread, PASSIVE_LEVEL; takes the record lock.
void IOC_TxSendNext(_Inout_ ControlRecord* Record)
{
    MiniportAdapter* adapter = Record->Owner;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    const UCHAR service = Record->TxService;
    if (IsListEmpty(&Record->WriteQueue) || Record->TxSending ||
        (ULONG)ReadNoFence(&adapter->OutstandingRequests[service]) >= adapter->VTMPMaxPendingRPXReqs)
    {
        KeReleaseSpinLock(&Record->Lock, irql);
        return;
    }
    PIRP write = CONTAINING_RECORD(Record->WriteQueue.Flink, IRP, Tail.Overlay.ListEntry);
    IOC_Unqueue(write);
    // Out from here on: a cancellation leaves the write to this thread.
    Record->TxCurrentWrite = write;
    Record->TxSending = 1;
    // Read whole: a revocation, a reset or the CLOSE may clear it meanwhile.
    const UCHAR clientId = ReadUCharNoFence(&Record->ClientId);
    KeReleaseSpinLock(&Record->Lock, irql);

    IocIrpData data;
    IOC_GetIrpData(write, &data);
    const ULONG n = data.Length;
    NTSTATUS status = STATUS_SUCCESS;
    if (clientId == 0)
    {
        // The id went with an RPX reset or a revocation: the number may be another client's now.
        IOC_TRACE(adapter, TRACE_LEVEL_WARNING, "client %s has no client id: write of %u bytes refused", Record->Name, n);
        status = STATUS_UNSUCCESSFUL;
    }
    else if (Record->TxMessage == NULL || Record->TxMessageSize < n + kRpxEnvelopeSize + kTxMessageSlack)
    {
        if (Record->TxMessage != NULL)
            ExFreePoolWithTag(Record->TxMessage, kMpTagGeneral);
        Record->TxMessageSize = n + kRpxEnvelopeSize + kTxMessageSlack;
        Record->TxMessage = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Record->TxMessageSize, kMpTagGeneral));
        if (Record->TxMessage == NULL)
        {
            Record->TxMessageSize = 0;
            IOC_TRACE(adapter, TRACE_LEVEL_ERROR, "client %s: no memory for a message of %u bytes", Record->Name, n);
            status = STATUS_NO_MEMORY;
        }
    }
    if (NT_SUCCESS(status))
    {
        if (data.Buffer != NULL)
            status = MPRPX_BuildEnvelope(adapter, service, clientId, data.Buffer, n, Record->TxMessage);
        else
        {
            // An MDL chain is gathered first: the envelope goes in front of contiguous bytes.
            PUCHAR staging = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, n, kMpTagGeneral));
            status = staging == NULL ? STATUS_NO_MEMORY
                     : !IOC_CopyIrpData(&data, staging, n, FALSE)
                         ? STATUS_INSUFFICIENT_RESOURCES
                         : MPRPX_BuildEnvelope(adapter, service, clientId, staging, n, Record->TxMessage);
            if (staging != NULL)
                ExFreePoolWithTag(staging, kMpTagGeneral);
        }
    }
    if (!NT_SUCCESS(status))
    {
        KeAcquireSpinLock(&Record->Lock, &irql);
        Record->TxSending = 0;
        IOC_TxFinishCurrent(Record, 0, status);
        KeReleaseSpinLock(&Record->Lock, irql);
        return;
    }

    InterlockedIncrement(&adapter->OutstandingRequests[service]);
    InterlockedIncrement(&Record->Outstanding);
    Record->TxLength = n;
    PIRP irp = Record->TxIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->AssociatedIrp.SystemBuffer = Record->TxMessage;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_SEND_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = n + kRpxEnvelopeSize;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    IoSetCompletionRoutine(irp, MPIOC_ClientTxComplete, Record, TRUE, TRUE, TRUE);
    // The owner stays held until the send completes.
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(adapter);
    Record->TxOwner = owner;
    if (owner != NULL)
        USBMAIN_CallTransportDevice(owner->TransportDevice, irp);
    else
    {
        IOC_TRACE(adapter, TRACE_LEVEL_ERROR, "client %s: no owner adapter for the send", Record->Name);
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        KeSetEvent(&Record->TxEvents[kTxEventSendDone], IO_NO_INCREMENT, FALSE);
    }
}

// The send came back: the write ends with its status. TX thread, PASSIVE_LEVEL; takes the record
// lock.
void IOC_TxSendDone(_Inout_ ControlRecord* Record)
{
    MiniportAdapter* adapter = Record->Owner;
    const NTSTATUS status = Record->TxIrp->IoStatus.Status;
    if (Record->TxOwner != NULL)
    {
        MPUSB_ReleaseOwnerAdapter(adapter, Record->TxOwner);
        Record->TxOwner = NULL;
    }
    if (!NT_SUCCESS(status))
    {
        // Nothing reached the modem, so no answer will give the slot back.
        MPUSB_ReleaseOutstanding(adapter, Record->TxService);
        IOC_DecrementFloor(&Record->Outstanding);
        IOC_TRACE(adapter, TRACE_LEVEL_WARNING, "client %s: send of %u bytes failed: 0x%08x", Record->Name,
                  Record->TxLength, (ULONG)status);
    }
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    Record->TxSending = 0;
    MPIOC_CompleteClientWrite(Record, NT_SUCCESS(status) ? Record->TxLength : 0, status);
    KeReleaseSpinLock(&Record->Lock, irql);
}

// The thread could not start: what it obtained goes back, the starter learns why.
DECLSPEC_NORETURN void IOC_TxGiveUp(_Inout_ ControlRecord* Record, _In_opt_ PVOID WaitBlocks, _In_opt_ PIRP Irp,
                                    _In_ NTSTATUS Status)
{
    if (WaitBlocks != NULL)
        ExFreePoolWithTag(WaitBlocks, kMpTagGeneral);
    if (Irp != NULL)
        IoFreeIrp(Irp);
    IOC_TRACE(Record->Owner, TRACE_LEVEL_ERROR, "client %s: TX thread gives up: 0x%08x", Record->Name, (ULONG)Status);
    MPIOC_CompleteQueuedIrps(Record);
    Record->TxStartStatus = Status;
    KeSetEvent(&Record->TxGoneEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Record->TxStartEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

// The thread fields are read whole by start, stop and concurrent stoppers.
PVOID IOC_ReadField(_In_ PVOID volatile* Field)
{
    return InterlockedCompareExchangePointer(Field, NULL, NULL);
}

PVOID volatile* IOC_ThreadField(_In_ ControlRecord* Record)
{
    return reinterpret_cast<PVOID volatile*>(&Record->TxThread);
}

PVOID volatile* IOC_HandleField(_In_ ControlRecord* Record)
{
    return reinterpret_cast<PVOID volatile*>(&Record->TxThreadHandle);
}

} // namespace

// READ of a client handle. PASSIVE_LEVEL (the filter's dispatch routine); takes the record lock.
NTSTATUS MPIOC_Read(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    ControlRecord* record = IOC_HoldRecordOfIrp(DeviceObject, Irp);
    if (record == NULL)
        return IOC_CompleteIrp(Irp, STATUS_UNSUCCESSFUL, 0);
    if (!IOC_IsClientRecord(record))
        return IOC_FinishNow(record, Irp, STATUS_UNSUCCESSFUL, 0);
    IocIrpData data;
    NTSTATUS check = IOC_CheckData(Irp, &data);
    if (check != STATUS_PENDING)
        return IOC_FinishNow(record, Irp, check, 0);
    if (ReadUCharNoFence(&record->Stopped))
        return IOC_FinishNow(record, Irp, STATUS_UNSUCCESSFUL, 0);

    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    if (Irp->Cancel)
    {
        KeReleaseSpinLock(&record->Lock, irql);
        return IOC_FinishNow(record, Irp, STATUS_CANCELLED, 0);
    }
    if (IsListEmpty(&record->MessageQueue))
    {
        // A client whose id is gone reads what was delivered before; nothing more comes.
        if (ReadUCharNoFence(&record->ClientId) == 0)
        {
            KeReleaseSpinLock(&record->Lock, irql);
            return IOC_FinishNow(record, Irp, STATUS_UNSUCCESSFUL, 0);
        }
        BOOLEAN queued = IOC_PendOnQueue(record, Irp, MPIOC_ReadCancelRoutine, &record->ReadQueue);
        KeReleaseSpinLock(&record->Lock, irql);
        return queued ? STATUS_PENDING : IOC_FinishNow(record, Irp, STATUS_CANCELLED, 0);
    }
    ClientRpxMessage* message = CONTAINING_RECORD(RemoveHeadList(&record->MessageQueue), ClientRpxMessage, Link);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    if (message->Length > data.Length)
    {
        InsertHeadList(&record->MessageQueue, &message->Link);
        message = NULL;
        status = STATUS_BUFFER_TOO_SMALL;
    }
    else if (!IOC_CopyIrpData(&data, message->Buffer, message->Length, TRUE))
    {
        InsertHeadList(&record->MessageQueue, &message->Link);
        message = NULL;
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    else
        information = message->Length;
    KeReleaseSpinLock(&record->Lock, irql);
    if (message != NULL)
    {
        ExFreePoolWithTag(message->Buffer, kMpTagGeneral);
        ExFreePoolWithTag(message, kMpTagGeneral);
    }
    return IOC_FinishNow(record, Irp, status, information);
}

// WRITE of a client handle: queued for the TX thread. PASSIVE_LEVEL; takes the record lock.
NTSTATUS MPIOC_Write(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    ControlRecord* record = IOC_HoldRecordOfIrp(DeviceObject, Irp);
    if (record == NULL)
        return IOC_CompleteIrp(Irp, STATUS_UNSUCCESSFUL, 0);
    IocIrpData data;
    NTSTATUS check = IOC_CheckData(Irp, &data);
    if (check != STATUS_PENDING)
        return IOC_FinishNow(record, Irp, check, 0);
    if (Irp->Cancel)
        return IOC_FinishNow(record, Irp, STATUS_CANCELLED, 0);
    // The envelope's length field and the control request's wLength are 16 bits: a longer write
    // would go out cut.
    if (ReadUCharNoFence(&record->Stopped) || record->Kind == MpIocKindMain ||
        ReadUCharNoFence(&record->ClientId) == 0 || record->ServiceType == 0 ||
        data.Length < kClientMinimumWrite || data.Length > kClientMaximumWrite)
        return IOC_FinishNow(record, Irp, STATUS_UNSUCCESSFUL, 0);

    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    BOOLEAN first = (BOOLEAN)IsListEmpty(&record->WriteQueue);
    if (!IOC_PendOnQueue(record, Irp, MPIOC_WriteCancelRoutine, &record->WriteQueue))
    {
        KeReleaseSpinLock(&record->Lock, irql);
        return IOC_FinishNow(record, Irp, STATUS_CANCELLED, 0);
    }
    if (first)
        KeSetEvent(&record->TxEvents[kTxEventWriteQueued], IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&record->Lock, irql);
    return STATUS_PENDING;
}

// Cancel routine of a queued READ: entered with the cancel spin lock held, which it releases
// first. DISPATCH_LEVEL; takes the record lock.
void MPIOC_ReadCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL irql;
    ControlRecord* record = IOC_BeginCancel(Irp, &irql);
    IOC_EndCancel(record, Irp, irql);
}

// Cancel routine of a WRITE: a write whose message is out is left to the TX thread, which
// cancels its send; any other leaves its queue cancelled. DISPATCH_LEVEL; takes the record lock.
void MPIOC_WriteCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL irql;
    ControlRecord* record = IOC_BeginCancel(Irp, &irql);
    if (Irp == record->TxCurrentWrite && record->TxSending)
    {
        IoSetCancelRoutine(Irp, MPIOC_WriteCancelRoutine);
        KeSetEvent(&record->TxEvents[kTxEventCancel], IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&record->Lock, irql);
        return;
    }
    // On no queue when its send finished meanwhile: it is cancelled all the same, once.
    IOC_EndCancel(record, Irp, irql);
}

// Starts the TX thread once, at the client's first open. PASSIVE_LEVEL; takes the record lock.
NTSTATUS MPIOC_StartClientThread(_Inout_ ControlRecord* Record)
{
    const KIRQL level = KeGetCurrentIrql();
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    if (Record->TxThread != NULL || Record->TxThreadHandle != NULL || Record->TxStarting)
    {
        KeReleaseSpinLock(&Record->Lock, irql);
        return STATUS_SUCCESS;
    }
    if (level > PASSIVE_LEVEL)
    {
        KeReleaseSpinLock(&Record->Lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    Record->TxStarting = 1;
    KeReleaseSpinLock(&Record->Lock, irql);

    KeClearEvent(&Record->TxStartEvent);
    KeClearEvent(&Record->TxGoneEvent);
    KeClearEvent(&Record->TxEvents[kTxEventTerminate]);
    Record->TxStartStatus = STATUS_SUCCESS;
    // The client speaks for the service it was opened with, whatever the release does later.
    Record->TxService = Record->ServiceType;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, MPIOC_ClientTxThread, Record);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        IOC_TRACE(Record->Owner, TRACE_LEVEL_ERROR, "client %s: TX thread not created: 0x%08x", Record->Name,
                  (ULONG)status);
        InterlockedExchangePointer(IOC_HandleField(Record), NULL);
        Record->TxStarting = 0;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    InterlockedExchangePointer(IOC_HandleField(Record), handle);
    KeWaitForSingleObject(&Record->TxStartEvent, Executive, KernelMode, FALSE, NULL);
    PVOID object = NULL;
    NTSTATUS referenced = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(referenced))
    {
        IOC_TRACE(Record->Owner, TRACE_LEVEL_ERROR, "client %s: TX thread not referenced: 0x%08x", Record->Name,
                  (ULONG)referenced);
        object = NULL;
    }
    InterlockedExchangePointer(IOC_HandleField(Record), NULL);
    ZwClose(handle);
    status = Record->TxStartStatus;
    if (!NT_SUCCESS(status) && object != NULL)
    {
        // A thread that gave up is joined now; the open fails with its reason.
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
        object = NULL;
    }
    KIRQL irql2;
    KeAcquireSpinLock(&Record->Lock, &irql2);
    Record->TxThread = static_cast<PKTHREAD>(object);
    Record->TxStarting = 0;
    KeReleaseSpinLock(&Record->Lock, irql2);
    return status;
}

// Ends the TX thread; a concurrent caller polls until it is gone. PASSIVE_LEVEL (nothing happens
// above it).
void MPIOC_StopClientThread(_Inout_ ControlRecord* Record)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    if (InterlockedIncrement(&Record->TxStopperCount) > 1)
    {
        while (IOC_ReadField(IOC_ThreadField(Record)) != NULL && !Record->TxRemoveOnExit)
            IOC_Sleep(kTxStopPoll);
        InterlockedDecrement(&Record->TxStopperCount);
        return;
    }
    // An extra reference keeps the thread object for this wait; whoever clears the field drops
    // the one taken at the start (a thread that removes its record clears it itself).
    // A thread that removes its record after a CLOSE on it is not waited for: it may wait for
    // this caller's hold on the record, and its own hold keeps the record until it is done.
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    PKTHREAD thread = Record->TxRemoveOnExit ? NULL : Record->TxThread;
    if (thread != NULL)
        ObReferenceObject(thread);
    KeReleaseSpinLock(&Record->Lock, irql);
    if (thread != NULL)
    {
        KeSetEvent(&Record->TxEvents[kTxEventTerminate], IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        KeAcquireSpinLock(&Record->Lock, &irql);
        BOOLEAN mine = (BOOLEAN)(Record->TxThread == thread);
        if (mine)
            Record->TxThread = NULL;
        KeReleaseSpinLock(&Record->Lock, irql);
        if (mine)
            ObDereferenceObject(thread);
        ObDereferenceObject(thread);
        IOC_TRACE(Record->Owner, TRACE_LEVEL_VERBOSE, "client %s: TX thread stopped", Record->Name);
    }
    else if (!Record->TxRemoveOnExit && KeReadStateEvent(&Record->TxStartEvent) != 0 &&
             KeReadStateEvent(&Record->TxGoneEvent) == 0)
    {
        // Started but never referenced: only its gone event tells when it has ended.
        KeSetEvent(&Record->TxEvents[kTxEventTerminate], IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER wait;
        wait.QuadPart = kTxGoneWait;
        KeWaitForSingleObject(&Record->TxGoneEvent, Executive, KernelMode, FALSE, &wait);
    }
    InterlockedDecrement(&Record->TxStopperCount);
}

// The TX thread of a client record. PASSIVE_LEVEL (system thread).
void MPIOC_ClientTxThread(_In_ PVOID Context)
{
    ControlRecord* record = static_cast<ControlRecord*>(Context);
    MiniportAdapter* adapter = record->Owner;
    PKWAIT_BLOCK waitBlocks =
        static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Mp.PoolType, kTxWaitBlockArea, kMpTagGeneral));
    if (waitBlocks == NULL)
        IOC_TxGiveUp(record, NULL, NULL, STATUS_NO_MEMORY);
    PDEVICE_OBJECT transport = adapter->TransportDevice;
    PIRP irp = IoAllocateIrp((CCHAR)((transport != NULL ? transport->StackSize : 0) + 1), FALSE);
    if (irp == NULL)
        IOC_TxGiveUp(record, waitBlocks, NULL, STATUS_NO_MEMORY);
    NTSTATUS held = IoAcquireRemoveLock(adapter->RemoveLockPointer, record);
    if (!NT_SUCCESS(held))
        IOC_TxGiveUp(record, waitBlocks, irp, held);
    record->TxIrp = irp;
    record->TxSending = 0;
    record->TxStop = 0;
    record->TxCurrentWrite = NULL;

    PVOID objects[kMpIocTxEventCount];
    for (ULONG i = 0; i < kMpIocTxEventCount; ++i)
        objects[i] = &record->TxEvents[i];
    LARGE_INTEGER timeout;
    timeout.QuadPart = kTxWaitTimeout;
    BOOLEAN started = FALSE;
    BOOLEAN terminating = FALSE;
    for (;;)
    {
        if (record->TxStop || USBMAIN_IsDeviceGone(adapter->TransportDevice))
        {
            MPIOC_CancelIrpQueue(record, &record->WriteQueue, "tx stop");
            if (terminating && !record->TxSending)
                break;
        }
        else
            IOC_TxSendNext(record);
        if (!started)
        {
            started = TRUE;
            KeSetEvent(&record->TxStartEvent, IO_NO_INCREMENT, FALSE);
        }
        NTSTATUS wait = KeWaitForMultipleObjects(kMpIocTxEventCount, objects, WaitAny, Executive, KernelMode, FALSE,
                                                 &timeout, waitBlocks);
        switch (wait)
        {
        case STATUS_WAIT_0 + kTxEventSendDone:
            KeClearEvent(&record->TxEvents[kTxEventSendDone]);
            IOC_TxSendDone(record);
            break;
        case STATUS_WAIT_0 + kTxEventCancel:
            KeClearEvent(&record->TxEvents[kTxEventCancel]);
            if (record->TxSending)
                IoCancelIrp(irp);
            break;
        case STATUS_WAIT_0 + kTxEventComplete:
            KeClearEvent(&record->TxEvents[kTxEventComplete]);
            MPIOC_CompleteQueuedIrps(record);
            break;
        case STATUS_WAIT_0 + kTxEventWriteQueued:
            KeClearEvent(&record->TxEvents[kTxEventWriteQueued]);
            break;
        case STATUS_WAIT_0 + kTxEventTerminate: // CLOSE on this thread (TxRemoveOnExit) sets it too
            KeClearEvent(&record->TxEvents[kTxEventTerminate]);
            record->TxStop = 1;
            terminating = TRUE;
            if (record->TxSending)
                IoCancelIrp(irp);
            break;
        default: // the time-out: a write held back by the limit is looked at again
            break;
        }
    }

    MPIOC_CompleteQueuedIrps(record);
    record->TxIrp = NULL;
    IoFreeIrp(irp);
    ExFreePoolWithTag(waitBlocks, kMpTagGeneral);
    if (record->TxMessage != NULL)
        ExFreePoolWithTag(record->TxMessage, kMpTagGeneral);
    record->TxMessage = NULL;
    record->TxMessageSize = 0;
    IOC_TRACE(adapter, TRACE_LEVEL_VERBOSE, "client %s: TX thread ends", record->Name);
    if (record->TxRemoveOnExit)
    {
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        PKTHREAD self = record->TxThread;
        record->TxThread = NULL;
        KeReleaseSpinLock(&record->Lock, irql);
        KeSetEvent(&record->TxGoneEvent, IO_NO_INCREMENT, FALSE);
        // The CLOSE's removal hold came with the request; the record is not touched after this.
        IOC_RemoveHeldRecord(adapter, record, TRUE);
        if (self != NULL)
            ObDereferenceObject(self);
    }
    else
        KeSetEvent(&record->TxGoneEvent, IO_NO_INCREMENT, FALSE);
    IoReleaseRemoveLock(adapter->RemoveLockPointer, record);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPIOC_ClientTxComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    ControlRecord* record = static_cast<ControlRecord*>(Context);
    KeSetEvent(&record->TxEvents[kTxEventSendDone], IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The caller holds the record lock.
void MPIOC_CompleteClientWrite(_Inout_ ControlRecord* Record, _In_ ULONG_PTR Information, _In_ NTSTATUS Status)
{
    if (NT_SUCCESS(Status) || Status == STATUS_CANCELLED)
        Record->ErrorCount = 0;
    else
    {
        ++Record->ErrorCount;
        // A refused parameter is the program's own fault and never stops the client by itself.
        if (Status != STATUS_INVALID_PARAMETER && !Record->Owner->KeepRunning && Record->ErrorCount > Record->ErrorLimit)
        {
            Record->TxStop = 1;
            Record->ErrorCount = Record->ErrorLimit;
            IOC_TRACE(Record->Owner, TRACE_LEVEL_ERROR, "client %s stopped after repeated send failures",
                      Record->Name);
        }
    }
    IOC_TxFinishCurrent(Record, Information, Status);
}

// Up to DISPATCH_LEVEL; takes the record lock.
void MPIOC_CancelIrpQueue(_Inout_ ControlRecord* Record, _Inout_ PLIST_ENTRY Queue, _In_z_ PCSTR Tag)
{
    ULONG cancelled = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    for (PLIST_ENTRY e = Queue->Flink, next; e != Queue; e = next)
    {
        next = e->Flink;
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // One whose cancel routine already runs stays for that routine.
        if (IoSetCancelRoutine(irp, NULL) == NULL)
            continue;
        IOC_Unqueue(irp);
        MPIOC_QueueFinishedIrp(Record, irp, STATUS_CANCELLED, 0);
        ++cancelled;
    }
    KeReleaseSpinLock(&Record->Lock, irql);
    if (cancelled != 0)
        IOC_TRACE(Record->Owner, TRACE_LEVEL_VERBOSE, "%s: %u requests of %s cancelled", Tag, cancelled, Record->Name);
    MPIOC_CompleteQueuedIrps(Record);
}

// Up to DISPATCH_LEVEL; takes the record lock.
void MPIOC_PurgeRecordQueues(_Inout_ ControlRecord* Record, _In_z_ PCSTR Tag)
{
    MPIOC_CancelIrpQueue(Record, &Record->ReadQueue, Tag);
    MPIOC_CancelIrpQueue(Record, &Record->WriteQueue, Tag);
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    while (!IsListEmpty(&Record->MessageQueue))
        InsertTailList(&dropped, RemoveHeadList(&Record->MessageQueue));
    KeReleaseSpinLock(&Record->Lock, irql);
    while (!IsListEmpty(&dropped))
    {
        ClientRpxMessage* message = CONTAINING_RECORD(RemoveHeadList(&dropped), ClientRpxMessage, Link);
        if (message->Buffer != NULL)
            ExFreePoolWithTag(message->Buffer, kMpTagGeneral);
        ExFreePoolWithTag(message, kMpTagGeneral);
    }
}

// ---------------------------------------------------------------------------------------------
// Delivery of received messages

// Up to DISPATCH_LEVEL; takes the list lock.
ControlRecord* MPIOC_HoldRecordOfMessage(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                         _In_opt_ ControlRecord* Cursor)
{
    return IOC_FindMessageRecord(Adapter, Message, Cursor, TRUE);
}

// Any IRQL up to DISPATCH_LEVEL.
void MPIOC_ReleaseRecord(_In_ ControlRecord* Record)
{
    InterlockedDecrement(&Record->InFlightCount);
}

// Up to DISPATCH_LEVEL; takes the record lock.
MpIocOffer MPIOC_OfferMessage(_Inout_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Payload,
                              _In_ ULONG Length, _In_ BOOLEAN Response)
{
    MiniportAdapter* owner = Record->Owner;
    if (Response)
    {
        // The answer gives its request's slot back, to the adapter and to this client.
        MPUSB_ReleaseOutstanding(owner, Record->ServiceType);
        IOC_DecrementFloor(&Record->Outstanding);
    }
    MpIocOffer result = MpIocOffer::Queued;
    BOOLEAN finished = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    for (PLIST_ENTRY e = Record->ReadQueue.Flink, next; e != &Record->ReadQueue; e = next)
    {
        next = e->Flink;
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL)
        {
            IOC_TRACE(owner, TRACE_LEVEL_VERBOSE, "client %s: a read being cancelled is passed over", Record->Name);
            continue;
        }
        IOC_Unqueue(irp);
        finished = TRUE;
        IocIrpData data;
        IOC_GetIrpData(irp, &data);
        if (data.Length < Length)
        {
            MPIOC_QueueFinishedIrp(Record, irp, STATUS_BUFFER_TOO_SMALL, 0);
            continue;
        }
        if (!IOC_CopyIrpData(&data, const_cast<PUCHAR>(Payload), Length, TRUE))
        {
            MPIOC_QueueFinishedIrp(Record, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            continue;
        }
        MPIOC_QueueFinishedIrp(Record, irp, STATUS_SUCCESS, Length);
        result = MpIocOffer::Read;
        break;
    }
    if (result != MpIocOffer::Read)
    {
        ClientRpxMessage* message =
            static_cast<ClientRpxMessage*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(ClientRpxMessage), kMpTagGeneral));
        PUCHAR copy = message != NULL ? static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Length, kMpTagGeneral))
                                      : NULL;
        if (copy == NULL)
        {
            if (message != NULL)
                ExFreePoolWithTag(message, kMpTagGeneral);
            result = MpIocOffer::Lost;
        }
        else
        {
            RtlCopyMemory(copy, Payload, Length);
            message->Buffer = copy;
            message->Length = Length;
            InsertTailList(&Record->MessageQueue, &message->Link);
            KeSetEvent(&Record->MessageArrivalEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&Record->Lock, irql);
    if (finished)
        IOC_DrainOrKick(Record);
    if (Response)
        MPMAIN_KickPump(owner);
    return result;
}

// PASSIVE_LEVEL; takes the list lock.
void MPIOC_ForgetClientIds(_In_ MiniportAdapter* Adapter)
{
    IocSnapshot snapshot = IOC_TakeSnapshot(Adapter);
    for (ULONG i = 0; i < snapshot.Count; ++i)
    {
        ControlRecord* record = snapshot.Records[i];
        if (record->Kind != MpIocKindUserClient)
            continue;
        KIRQL irql;
        KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
        UCHAR stale = record->ClientId;
        WriteUCharNoFence(&record->ClientId, 0);
        KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
        // The adapter's counts were zeroed with the modem's state.
        InterlockedExchange(&record->Outstanding, 0);
        if (stale != 0)
            IOC_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "client %s: id %u of service 0x%02x forgotten", record->Name,
                      stale, record->ServiceType);
    }
    IOC_ReleaseSnapshot(&snapshot);
}
