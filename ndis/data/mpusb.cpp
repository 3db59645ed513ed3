// The data path's services across the adapters of one physical modem (owner adapter, group test,
// transaction ids, sibling re-initialisation), the synchronous request to the composite filter
// with the binding to the shared response event table, and the control messages: the send queues,
// control sends through the owner's transport device and control reads on the adapter's own.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mpusb.h"
#include "vtioctl.h"

namespace
{

#define USBD_TRACE(Adapter, Flag, Level, Format, ...)                                                        \
    MP_TRACE((Adapter), kMpFileUsb, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr LONG kCtlIdMask = 0xFF;
constexpr LONG kRpxIdMask = 0xFFFF;

// The first listed adapter whose own interface is Mine's base on the same physical device.
// Adapter list lock held.
MiniportAdapter* USBD_FindOwnerLocked(_In_ const MpGroupIdentity& Mine)
{
    for (PLIST_ENTRY link = g_Mp.AdapterList.Flink; link != &g_Mp.AdapterList; link = link->Flink)
    {
        MiniportAdapter* other = CONTAINING_RECORD(link, MiniportAdapter, AdapterListLink);
        MpGroupIdentity theirs = MPUSB_GroupIdentity(other);
        if (theirs.Known && theirs.Own == Mine.Base && theirs.Key == Mine.Key)
            return other;
    }
    return NULL;
}

// A control message on its way to the transport device: the system buffer is Message; the
// completion gives the references back.
struct ControlSendContext
{
    MiniportAdapter* Sender; // counts the message as outstanding; referenced
    MiniportAdapter* Owner;  // whose transport device carries it; referenced, or NULL
    ULONG Length;
    ULONG Reserved;
    UCHAR Message[1];
};

ControlSendItem* USBD_AllocateItem(_In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length)
{
    ULONG bytes = (ULONG)FIELD_OFFSET(ControlSendItem, Message) + Length;
    PVOID memory = NULL;
    if (NdisAllocateMemoryWithTag(&memory, bytes, kMpTagAdapter) != NDIS_STATUS_SUCCESS || memory == NULL)
        return NULL;
    ControlSendItem* item = static_cast<ControlSendItem*>(memory);
    item->Length = Length;
    item->Reserved = 0;
    RtlCopyMemory(item->Message, Message, Length);
    return item;
}

// Queues a copied message on the right queue. Control queue lock taken inside.
NTSTATUS USBD_Queue(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const VOID* Message,
                    _In_ ULONG Length, _Inout_opt_ OidRequestRecord* Record)
{
    if (Message == NULL || Length < kRpxEnvelopeSize)
    {
        USBD_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_ERROR, "control message of %u bytes not queued",
                   Length);
        return STATUS_UNSUCCESSFUL;
    }
    ControlSendItem* item = USBD_AllocateItem(Message, Length);
    if (item == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_ERROR,
                   "no memory to queue a control message of %u bytes", Length);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR service = item->Message[kRpxEnvelopeService];
    UCHAR clientId = item->Message[kRpxEnvelopeClientId];
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
    if (service != kRpxControlService && clientId == 0)
        InsertTailList(&Adapter->ClientIdWaitQueue, &item->Link);
    else
        InsertTailList(&Adapter->ControlSendQueue, &item->Link);
    InterlockedIncrement(&Adapter->ControlQueuedCount);
    KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);

    // The caller holds the OID record lock; a record stands on the in-use list once.
    if (Record != NULL && Record->Link.Flink == &Record->Link)
        InsertTailList(&Adapter->OidRecordInUseList, &Record->Link);

    MPMAIN_KickPump(Adapter);
    return STATUS_PENDING;
}

} // namespace

MpGroupIdentity MPUSB_GroupIdentity(_In_opt_ const MiniportAdapter* Adapter)
{
    MpGroupIdentity id = {};
    if (Adapter != NULL && Adapter->TransportDevice != NULL)
    {
        const MuxInterfaceInfo& mux = UsbExtension(Adapter->TransportDevice)->Mux;
        id.Known = TRUE;
        id.Own = mux.InterfaceNumber;
        id.Base = mux.BaseInterface;
        id.MuxFlag = mux.MuxFlag;
        id.Key = mux.DeviceKey;
    }
    return id;
}

BOOLEAN MPUSB_IsOwnOwner(_In_ const MpGroupIdentity& Id)
{
    return (BOOLEAN)(!Id.Known || Id.MuxFlag == 0 || Id.Own == Id.Base);
}

BOOLEAN MPUSB_SameGroup(_In_ const MpGroupIdentity& A, _In_ const MpGroupIdentity& B)
{
    return (BOOLEAN)(A.Known && B.Known && A.Base == B.Base && A.Key == B.Key);
}

// ---------------------------------------------------------------------------------------------
// Owner adapter, group test, transaction ids

// The owner adapter (no reference taken). Any IRQL up to DISPATCH_LEVEL; takes the adapter list
// lock for a mux interface.
MiniportAdapter* MPUSB_GetOwnerAdapter(_In_opt_ MiniportAdapter* Adapter)
{
    if (Adapter == NULL)
        return NULL;
    MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    if (MPUSB_IsOwnOwner(mine))
        return Adapter;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    MiniportAdapter* owner = USBD_FindOwnerLocked(mine);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return owner;
}

namespace
{

// MPUSB_ReferenceOwnerAdapter for a mux interface that is not its group's owner: the owner is
// looked up. Out of line, so that an adapter that owns itself (every write of a plain interface
// asks) saves no registers for the look-up.
DECLSPEC_NOINLINE MiniportAdapter* USB_ReferenceGroupOwner(_In_ MiniportAdapter* Adapter,
                                                           _In_ const MpGroupIdentity& Mine)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    MiniportAdapter* owner = USBD_FindOwnerLocked(Mine);
    if (owner != NULL && !NT_SUCCESS(IoAcquireRemoveLock(owner->RemoveLockPointer, Adapter)))
        owner = NULL;
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return owner;
}

} // namespace

// The owner adapter with its remove lock acquired for Adapter (taken under the adapter list lock,
// so an owner being unlinked and freed is never handed out). Any IRQL up to DISPATCH_LEVEL.
MiniportAdapter* MPUSB_ReferenceOwnerAdapter(_In_ MiniportAdapter* Adapter)
{
    MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    if (!MPUSB_IsOwnOwner(mine))
        return USB_ReferenceGroupOwner(Adapter, mine);
    return NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, Adapter)) ? Adapter : NULL;
}

// Gives back a reference MPUSB_ReferenceOwnerAdapter took for Adapter. Any IRQL up to
// DISPATCH_LEVEL.
void MPUSB_ReleaseOwnerAdapter(_In_ MiniportAdapter* Adapter, _In_ MiniportAdapter* Owner)
{
    IoReleaseRemoveLock(Owner->RemoveLockPointer, Adapter);
}

// TRUE when no adapter of the group is connected; *Owner as the group test defines it. Any IRQL
// up to DISPATCH_LEVEL; takes the adapter list lock.
BOOLEAN MPUSB_FindOwnerAdapter(_In_ MiniportAdapter* Adapter, _Out_ MiniportAdapter** Owner)
{
    *Owner = Adapter;
    MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    ULONG connected = 0;
    BOOLEAN callerSeen = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Mp.AdapterList.Flink; link != &g_Mp.AdapterList; link = link->Flink)
    {
        MiniportAdapter* other = CONTAINING_RECORD(link, MiniportAdapter, AdapterListLink);
        MpGroupIdentity theirs = MPUSB_GroupIdentity(other);
        if (other == Adapter)
            callerSeen = TRUE;
        if ((other == Adapter || MPUSB_SameGroup(mine, theirs)) && ReadNoFence(&other->Disconnected) == 0)
            ++connected;
        if (mine.Known && mine.MuxFlag != 0 && theirs.Known && theirs.Own == mine.Base &&
            theirs.Key == mine.Key)
            *Owner = other;
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    if (!callerSeen && ReadNoFence(&Adapter->Disconnected) == 0)
        ++connected;
    return (BOOLEAN)(connected == 0);
}

// The next control-service transaction id, 1..255, from the group's counter. The counter is
// advanced while the list lock still holds the owner on the list. Any IRQL up to DISPATCH_LEVEL.
UCHAR MPUSB_NextCtlTransactionId(_In_ MiniportAdapter* Adapter)
{
    MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    volatile LONG* counter = &Adapter->ControlTransactionCounter;
    BOOLEAN locked = FALSE;
    KIRQL irql = PASSIVE_LEVEL;
    if (mine.Known && mine.MuxFlag != 0)
    {
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
        locked = TRUE;
        MiniportAdapter* owner = USBD_FindOwnerLocked(mine);
        if (owner != NULL)
            counter = &owner->ControlTransactionCounter;
    }
    LONG value;
    do
    {
        value = InterlockedIncrement(counter);
    } while ((value & kCtlIdMask) == 0);
    if (locked)
        KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return (UCHAR)(value & kCtlIdMask);
}

// The next RPX transaction id, 1..65535, from the adapter's own counter. Any IRQL.
USHORT MPUSB_NextRpxTransactionId(_In_ MiniportAdapter* Adapter)
{
    LONG value;
    do
    {
        value = InterlockedIncrement(&Adapter->RpxTransactionCounter);
    } while ((value & kRpxIdMask) == 0);
    return (USHORT)(value & kRpxIdMask);
}

// Every adapter of the group whose re-initialisation request count is 0 gets 1. Any IRQL up to
// DISPATCH_LEVEL; takes the adapter list lock.
void MPUSB_RequestSiblingReinit(_In_ MiniportAdapter* Adapter)
{
    MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    BOOLEAN callerSeen = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Mp.AdapterList.Flink; link != &g_Mp.AdapterList; link = link->Flink)
    {
        MiniportAdapter* other = CONTAINING_RECORD(link, MiniportAdapter, AdapterListLink);
        if (other == Adapter)
            callerSeen = TRUE;
        if (other == Adapter || MPUSB_SameGroup(mine, MPUSB_GroupIdentity(other)))
            InterlockedCompareExchange(&other->ReinitRequestCount, 1, 0);
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    if (!callerSeen)
        InterlockedCompareExchange(&Adapter->ReinitRequestCount, 1, 0);
}

// ---------------------------------------------------------------------------------------------
// Requests to the composite filter

// Completion of the synchronous filter request: wakes the sender, which keeps the IRP. Any IRQL.
NTSTATUS MPUSB_SyncIoctlComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);
    KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down the adapter's own device stack (not through the transport device) in a
// 4096-byte bounce buffer and waits without time-out. PASSIVE_LEVEL.
NTSTATUS MPUSB_SyncDeviceIoctl(_In_ MiniportAdapter* Adapter, _In_ ULONG IoControlCode,
                               _Inout_updates_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                               _Out_ PULONG ReturnedLength)
{
    *ReturnedLength = 0;
    if (Length > kMpSyncIoctlBufferSize || (Length != 0 && Buffer == NULL))
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT lower = Adapter->NextLowerDevice;
    if (lower == NULL)
        return STATUS_UNSUCCESSFUL;

    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PIRP irp = IoAllocateIrp((CCHAR)(lower->StackSize + 2), FALSE);
    if (irp == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceIrp, TRACE_LEVEL_ERROR, "request 0x%08x not sent: no IRP", IoControlCode);
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR bounce =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kMpSyncIoctlBufferSize, kMpTagGeneral));
    if (bounce == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceIrp, TRACE_LEVEL_ERROR, "request 0x%08x not sent: no buffer",
                   IoControlCode);
        IoFreeIrp(irp);
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(bounce, kMpSyncIoctlBufferSize);
    if (Length != 0)
        RtlCopyMemory(bounce, Buffer, Length);

    irp->AssociatedIrp.SystemBuffer = bounce;
    irp->UserEvent = &event;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = Length;
    next->Parameters.DeviceIoControl.OutputBufferLength = Length;
    IoSetCompletionRoutine(irp, MPUSB_SyncIoctlComplete, Adapter, TRUE, TRUE, TRUE);

    IoCallDriver(lower, irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);

    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR answered = irp->IoStatus.Information;
    if (NT_SUCCESS(status))
    {
        if (answered > Length)
        {
            USBD_TRACE(Adapter, kVtTraceIrp, TRACE_LEVEL_ERROR, "request 0x%08x: answer of %u bytes for %u",
                       IoControlCode, (ULONG)answered, Length);
            status = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            *ReturnedLength = (ULONG)answered;
            if (answered != 0)
                RtlCopyMemory(Buffer, bounce, answered);
        }
    }
    ExFreePoolWithTag(bounce, kMpTagGeneral);
    IoFreeIrp(irp);
    return status;
}

// Binds the transport device to the shared response event record of the filter's device object:
// from then on a RESPONSE_AVAILABLE for the adapter's control channel, on the interrupt pipe of any
// function of the modem, wakes this adapter's dispatch thread. PASSIVE_LEVEL.
NTSTATUS MPUSB_GetFilterDevice(_In_ MiniportAdapter* Adapter)
{
    ULONG64 answer = 0;
    ULONG returned = 0;
    NTSTATUS status =
        MPUSB_SyncDeviceIoctl(Adapter, IOCTL_VTDEV_GET_FILTER_DEVICE, &answer, sizeof(answer), &returned);
    if (!NT_SUCCESS(status))
    {
        USBD_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "filter device not known: 0x%08x",
                   (ULONG)status);
        return status;
    }
    PDEVICE_OBJECT device = Adapter->TransportDevice;
    if (returned != kMpFilterDeviceAnswerSize || device == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "not bound: filter answered %u bytes",
                   returned);
        return STATUS_SUCCESS;
    }
    // The transport binds the interface its control channel uses (an ECM function's control
    // interface, else the data interface): that is the one the modem's notifications name.
    status = USBEVT_BindDevice(device, reinterpret_cast<PDEVICE_OBJECT>((ULONG_PTR)answer));
    if (!NT_SUCCESS(status))
        USBD_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "not bound to the event table: 0x%08x",
                   (ULONG)status);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Control queues and control sends

// Queues a copy of a control message. Any IRQL up to DISPATCH_LEVEL; takes the control queue lock.
NTSTATUS MPUSB_QueueControlMessage(_In_ MiniportAdapter* Adapter,
                                   _In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length)
{
    return USBD_Queue(Adapter, Message, Length, NULL);
}

// Queues a copy of an OID record's request; the record goes on the in-use list once. The caller
// holds the OID record lock. Any IRQL up to DISPATCH_LEVEL; takes the control queue lock.
NTSTATUS MPUSB_QueueRequestMessage(_In_ MiniportAdapter* Adapter,
                                   _In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length,
                                   _Inout_ OidRequestRecord* Record)
{
    return USBD_Queue(Adapter, Message, Length, Record);
}

// Frees a queued message that is not on any queue. Any IRQL up to DISPATCH_LEVEL.
void MPUSB_FreeControlSendItem(_In_ ControlSendItem* Item)
{
    NdisFreeMemory(Item, (UINT)FIELD_OFFSET(ControlSendItem, Message) + Item->Length, 0);
}

// Lowers an outstanding count, never below 0. Any IRQL.
void MPUSB_ReleaseOutstanding(_In_ MiniportAdapter* Adapter, _In_ UCHAR Service)
{
    volatile LONG* count = &Adapter->OutstandingRequests[Service];
    for (;;)
    {
        LONG seen = ReadNoFence(count);
        if (seen <= 0)
            return;
        if (InterlockedCompareExchange(count, seen - 1, seen) == seen)
            return;
    }
}

// Sends one message now through the owner's transport device. The sender and the owner stay
// referenced until the completion. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_SendControlMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const VOID* Message,
                                  _In_ ULONG Length)
{
    if (Message == NULL || Length < kRpxEnvelopeSize)
        return STATUS_UNSUCCESSFUL;
    ControlSendContext* context = static_cast<ControlSendContext*>(ExAllocatePoolWithTag(
        g_Mp.PoolType, (SIZE_T)FIELD_OFFSET(ControlSendContext, Message) + Length, kMpTagGeneral));
    if (context == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_ERROR, "control message not sent: no buffer");
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, context)))
    {
        ExFreePoolWithTag(context, kMpTagGeneral);
        return STATUS_UNSUCCESSFUL;
    }
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    PDEVICE_OBJECT target = owner != NULL ? owner->TransportDevice : NULL;
    PDEVICE_OBJECT sizing = target != NULL ? target : Adapter->TransportDevice;
    PIRP irp = IoAllocateIrp((CCHAR)((sizing != NULL ? sizing->StackSize : 0) + 1), FALSE);
    if (irp == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_ERROR, "control message not sent: no IRP");
        if (owner != NULL)
            MPUSB_ReleaseOwnerAdapter(Adapter, owner);
        IoReleaseRemoveLock(Adapter->RemoveLockPointer, context);
        ExFreePoolWithTag(context, kMpTagGeneral);
        return STATUS_UNSUCCESSFUL;
    }
    context->Sender = Adapter;
    context->Owner = owner;
    context->Length = Length;
    context->Reserved = 0;
    RtlCopyMemory(context->Message, Message, Length);
    UCHAR service = context->Message[kRpxEnvelopeService];
    InterlockedIncrement(&Adapter->OutstandingRequests[service]);

    irp->AssociatedIrp.SystemBuffer = context->Message;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_SEND_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = Length;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    IoSetCompletionRoutine(irp, MPUSB_ControlSendComplete, context, TRUE, TRUE, TRUE);

    if (owner != NULL)
    {
        USBMAIN_CallTransportDevice(target, irp);
    }
    else
    {
        USBD_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_ERROR,
                   "control message for service 0x%02x: no owner", service);
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        MPUSB_ControlSendComplete(NULL, irp, context);
    }
    return STATUS_PENDING;
}

// A control send finished: a failed one gives its service's outstanding slot back (no response
// will come for it); the copy, the IRP and the references go. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_ControlSendComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    ControlSendContext* context = static_cast<ControlSendContext*>(Context);
    MiniportAdapter* sender = context->Sender;
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status))
    {
        UCHAR service = context->Message[kRpxEnvelopeService];
        USBD_TRACE(sender, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                   "control send for service 0x%02x failed: 0x%08x", service, (ULONG)status);
        MPUSB_ReleaseOutstanding(sender, service);
        MPMAIN_KickPump(sender);
    }
    if (context->Owner != NULL)
        MPUSB_ReleaseOwnerAdapter(sender, context->Owner);
    IoFreeIrp(Irp);
    ExFreePoolWithTag(context, kMpTagGeneral);
    IoReleaseRemoveLock(sender->RemoveLockPointer, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// Control reads

// Posts one control read into the buffer's data area on the adapter's own transport device.
// STATUS_INSUFFICIENT_RESOURCES when no IRP could be had (nothing posted); otherwise the
// hand-over's status (a failure means the read was completed at once). Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS MPUSB_PostControlRead(_In_ MiniportAdapter* Adapter, _Inout_ ControlReadBuffer* Buffer)
{
    PDEVICE_OBJECT device = Adapter->TransportDevice;
    PIRP irp = IoAllocateIrp((CCHAR)((device != NULL ? device->StackSize : 0) + 1), FALSE);
    if (irp == NULL)
    {
        USBD_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_ERROR, "control read not posted: no IRP");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->AssociatedIrp.SystemBuffer = Buffer->Data;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_READ_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = Adapter->MPCtrlReceiveSize + kMpControlReadSlack;
    IoSetCompletionRoutine(irp, MPUSB_ControlReadComplete, Adapter, TRUE, TRUE, TRUE);
    return USBMAIN_CallTransportDevice(device, irp);
}

// A control read finished: its buffer (the one whose data area the read wrote into) goes to the
// ready list, or back to the free list when the read was cancelled. Runs in the transport
// device's completion thread; takes the control-read lock.
NTSTATUS MPUSB_ControlReadComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    ControlReadBuffer* buffer =
        CONTAINING_RECORD(static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer), ControlReadBuffer, Data);
    NTSTATUS status = Irp->IoStatus.Status;
    ULONG_PTR length = Irp->IoStatus.Information;
    ULONG area = adapter->MPCtrlReceiveSize + kMpControlReadSlack;
    if (length > area)
        length = area;

    KIRQL irql;
    KeAcquireSpinLock(&adapter->ControlReadLock, &irql);
    RemoveEntryList(&buffer->Link);
    buffer->ReceivedLength = (ULONG)length;
    buffer->Status = status;
    if (status == STATUS_CANCELLED)
    {
        InsertTailList(&adapter->ControlReadFreeList, &buffer->Link);
        InterlockedDecrement(&adapter->ControlReadsPosted);
    }
    else
    {
        InsertTailList(&adapter->ControlReadReadyList, &buffer->Link);
        if (!NT_SUCCESS(status))
            InterlockedExchange(&adapter->ControlReadErrorSeen, 1);
    }
    KeReleaseSpinLock(&adapter->ControlReadLock, irql);

    MPMAIN_KickPump(adapter);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
