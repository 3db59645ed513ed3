// The encapsulated control channel of the data function: a control message leaves as one CDC
// SEND_ENCAPSULATED_COMMAND; a response the modem announced comes back with GET_ENCAPSULATED_RESPONSE
// into the oldest queued READ_CONTROL request. Also the READ_CONTROL queue with its cancel routine,
// the purge of the dispatch and control read queues, and two lookups across mux siblings for the
// read engine.
//
// Delivery rule: a response is fetched only for a READ_CONTROL request already taken out of the
// queue (its cancel routine claimed first, under the control lock), so every message the modem hands
// over has a request to land in. A fetch that fails or answers no bytes gives the request back to
// the head of the queue. A request queued while responses wait wakes the dispatch thread.
#include <ndis.h>

#include "../data/mpusb.h"
#include "usbdev.h"
#include "usbtrace.h"
#include "vtioctl.h"

namespace {


#define ENC_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileEnc, kVtTraceEncapsulated, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Setup packets of the two class requests (little-endian fields).
constexpr ULONG kEncSetupSize = 8;
constexpr UCHAR kEncSendRequestType = 0x21;  // host-to-device, class, interface
constexpr UCHAR kEncSendEncapsulatedCommand = 0x00;
constexpr UCHAR kEncFetchRequestType = 0xA1; // device-to-host, class, interface
constexpr UCHAR kEncGetEncapsulatedResponse = 0x01;
constexpr ULONG kEncMaxMessage = 4096;       // the longest command sent and response fetched
constexpr ULONG kEncSendSlack = 74;          // the send buffer: the message length plus this
constexpr ULONG kEncFetchBufferSize = 4106;  // setup packet and room for the longest response
static_assert(kEncSetupSize + kEncMaxMessage <= kEncFetchBufferSize, "the fetch buffer holds packet and response");
static_assert(kEncSetupSize <= kEncSendSlack, "the send buffer holds packet and message");

// Only the envelope of an outgoing message is dumped: its TLVs may carry PINs and passwords.
constexpr ULONG kEncRpxServiceOffset = 4;
constexpr ULONG kEncRpxTransportHeader = 6;
constexpr ULONG kEncRpxControlHeader = 6;  // control flags, 8-bit transaction id, message id, TLV length
constexpr ULONG kEncRpxServiceHeader = 7;  // control flags, 16-bit transaction id, message id, TLV length
constexpr UCHAR kEncRpxControlService = 0;
constexpr UCHAR kEncDumpLevel = TRACE_LEVEL_RESERVED6;

// A fetch found no READ_CONTROL request: nothing was asked of the modem, the response stays there
// and the counter with it; queueing the next request wakes the dispatch thread.
constexpr NTSTATUS kEncNoReader = STATUS_PENDING;

void ENC_WriteSetup(_Out_writes_bytes_(kEncSetupSize) PUCHAR Setup, _In_ UCHAR RequestType, _In_ UCHAR Request,
                    _In_ USHORT Index, _In_ USHORT Length)
{
    Setup[0] = RequestType;
    Setup[1] = Request;
    Setup[2] = 0; // wValue 0
    Setup[3] = 0;
    Setup[4] = (UCHAR)(Index & 0xFF);
    Setup[5] = (UCHAR)(Index >> 8);
    Setup[6] = (UCHAR)(Length & 0xFF);
    Setup[7] = (UCHAR)(Length >> 8);
}

// Bytes of the RPX envelope (transport and service header) at the start of a message.
ULONG ENC_EnvelopeLength(_In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length)
{
    if (Length <= kEncRpxServiceOffset)
        return Length;
    const ULONG header = kEncRpxTransportHeader + (Message[kEncRpxServiceOffset] == kEncRpxControlService
                                                       ? kEncRpxControlHeader
                                                       : kEncRpxServiceHeader);
    return Length < header ? Length : header;
}

// Takes a lock as a caller at CallerIrql may: without raising at DISPATCH_LEVEL.
void ENC_Acquire(_Inout_ PKSPIN_LOCK Lock, _In_ KIRQL CallerIrql, _Out_ PKIRQL Irql)
{
    *Irql = CallerIrql;
    if (CallerIrql >= DISPATCH_LEVEL)
        KeAcquireSpinLockAtDpcLevel(Lock);
    else
        KeAcquireSpinLock(Lock, Irql);
}

void ENC_Release(_Inout_ PKSPIN_LOCK Lock, _In_ KIRQL CallerIrql, _In_ KIRQL Irql)
{
    if (CallerIrql >= DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(Lock);
    else
        KeReleaseSpinLock(Lock, Irql);
}

// Puts a finished request on the control completion list without waking the interrupt thread;
// the caller sets the list's event. Control lock held.
void ENC_ListFinishedLocked(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                            _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    InsertTailList(&Extension->ControlCompletionList, &Irp->Tail.Overlay.ListEntry);
}

// Puts a finished request on the control completion list; the interrupt thread completes it.
// Control lock held.
void ENC_FinishLocked(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                      _In_ ULONG_PTR Information)
{
    ENC_ListFinishedLocked(Extension, Irp, Status, Information);
    KeSetEvent(&Extension->ControlListEvent, IO_NO_INCREMENT, FALSE);
}

// Takes the oldest READ_CONTROL request whose cancel routine can still be taken back; one being
// cancelled stays queued for its cancel routine. NULL when none is left. Control lock held.
PIRP ENC_ClaimReadLocked(_Inout_ TransportDeviceExtension* Extension)
{
    for (PLIST_ENTRY entry = Extension->ControlReadQueue.Flink; entry != &Extension->ControlReadQueue;
         entry = entry->Flink)
    {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL)
        {
            RemoveEntryList(entry);
            return irp;
        }
    }
    return NULL;
}

// Gives a claimed request back to the head of the queue (it stays the oldest), or cancels it when
// it was cancelled meanwhile or the dispatch thread stops. PASSIVE_LEVEL; takes the control lock.
void ENC_ReturnRead(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    if (Irp->Cancel || Extension->DispatchStopping)
    {
        ENC_FinishLocked(Extension, Irp, STATUS_CANCELLED, 0);
    }
    else
    {
        InsertHeadList(&Extension->ControlReadQueue, &Irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(Irp, USBENC_ReadControlCancelRoutine);
        // Cancelled between the test and the routine being set: the routine is still ours to take.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
        {
            RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
            ENC_FinishLocked(Extension, Irp, STATUS_CANCELLED, 0);
        }
    }
    KeReleaseSpinLock(&Extension->ControlLock, irql);
}

// Copies a fetched message into a claimed request and hands it to the completion list: the whole
// message, or the first OutputBufferLength bytes with STATUS_BUFFER_TOO_SMALL. The list's event is
// set once the lock is released, so that the interrupt thread it wakes does not find the lock
// still held. PASSIVE_LEVEL; takes the control lock.
void ENC_Deliver(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                 _In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    PVOID target = Irp->AssociatedIrp.SystemBuffer;
    ULONG room = target != NULL ? location->Parameters.DeviceIoControl.OutputBufferLength : 0;
    const ULONG copied = room < Length ? room : Length;
    const NTSTATUS status = copied < Length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    if (copied < Length)
        ENC_TRACE(Extension, TRACE_LEVEL_WARNING, "response of %u bytes cut to the control read's %u", Length, room);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    if (copied != 0)
        RtlCopyMemory(target, Message, copied);
    ENC_ListFinishedLocked(Extension, Irp, status, copied);
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    KeSetEvent(&Extension->ControlListEvent, IO_NO_INCREMENT, FALSE);
}

// A request the purge cancels: SEND_CONTROL and READ_CONTROL are; with Keep every other IRP stays.
BOOLEAN ENC_IsControlTraffic(_In_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return FALSE;
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    return (BOOLEAN)(code == IOCTL_VTDEV_SEND_CONTROL || code == IOCTL_VTDEV_READ_CONTROL);
}

// A transport device of the same physical modem (by the filter's device key) as Extension.
BOOLEAN ENC_SameModem(_In_ const TransportDeviceExtension* Extension, _In_ const TransportDeviceExtension* Other)
{
    return (BOOLEAN)(Other->Mux.DeviceKey == Extension->Mux.DeviceKey);
}

TransportDeviceExtension* ENC_AdapterTransport(_In_ MiniportAdapter* Adapter)
{
    return Adapter->TransportDevice != NULL ? UsbExtension(Adapter->TransportDevice) : NULL;
}

} // namespace

// Sends the message of a SEND_CONTROL request (its system buffer, InputBufferLength bytes) as one
// SEND_ENCAPSULATED_COMMAND on interface InterfaceIndex. PASSIVE_LEVEL (the dispatch thread); no
// lock. The caller completes the IRP with the status returned.
NTSTATUS USBENC_SendEncapsulatedCommand(_In_ PDEVICE_OBJECT Device, _In_ USHORT InterfaceIndex, _Inout_ PIRP Irp)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const ULONG length = location->Parameters.DeviceIoControl.InputBufferLength;
    const UCHAR* message = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    // wLength is 16 bits and the modem takes no longer command than it answers: a longer one is
    // refused rather than sent cut; an empty one is no message at all.
    if (length == 0 || length > kEncMaxMessage || message == NULL)
    {
        ENC_TRACE(ext, TRACE_LEVEL_ERROR, "refuse control message of %u bytes: 1 to %u", length, kEncMaxMessage);
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, length + kEncSendSlack, kUsbPoolTag));
    if (buffer == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(buffer, length + kEncSendSlack);
    ENC_WriteSetup(buffer, kEncSendRequestType, kEncSendEncapsulatedCommand, InterfaceIndex, (USHORT)length);
    RtlCopyMemory(buffer + kEncSetupSize, message, length);
    USBUTL_HexDump(message, length, ENC_EnvelopeLength(message, length), "SendEncap", ext, kVtTraceEncapsulated,
                   kEncDumpLevel);

    ULONG transferred = 0;
    NTSTATUS status = USBREQ_SendControlRequest(Device, buffer, &transferred);
    ExFreePoolWithTag(buffer, kUsbPoolTag);
    if (!NT_SUCCESS(status))
        ENC_TRACE(ext, TRACE_LEVEL_WARNING, "control message of %u bytes to interface %u failed: 0x%08x", length,
                  InterfaceIndex, (ULONG)status);
    return status;
}

// Fetches one announced response from interface InterfaceIndex into the oldest queued READ_CONTROL
// request. STATUS_SUCCESS when an announcement was used up: a message delivered (whole, or cut with
// the request's STATUS_BUFFER_TOO_SMALL), or the modem had nothing (no bytes, the request stays
// queued). A failed fetch leaves the request queued and returns STATUS_UNSUCCESSFUL; with no request
// queued nothing is fetched (kEncNoReader). PASSIVE_LEVEL (the dispatch thread); takes the control
// lock around the queue.
NTSTATUS USBENC_GetEncapsulatedResponse(_In_ PDEVICE_OBJECT Device, _In_ USHORT InterfaceIndex)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kEncFetchBufferSize, kUsbPoolTag));
    if (buffer == NULL)
        return STATUS_NO_MEMORY;

    KIRQL irql;
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    PIRP irp = ENC_ClaimReadLocked(ext);
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (irp == NULL)
    {
        ExFreePoolWithTag(buffer, kUsbPoolTag);
        ENC_TRACE(ext, TRACE_LEVEL_VERBOSE, "response on interface %u waits for a control read", InterfaceIndex);
        return kEncNoReader;
    }

    RtlZeroMemory(buffer, kEncFetchBufferSize);
    ENC_WriteSetup(buffer, kEncFetchRequestType, kEncGetEncapsulatedResponse, InterfaceIndex, (USHORT)kEncMaxMessage);
    ULONG received = 0;
    NTSTATUS status = USBREQ_SendControlRequest(Device, buffer, &received);
    if (!NT_SUCCESS(status) || received > kEncMaxMessage)
    {
        ENC_TRACE(ext, TRACE_LEVEL_WARNING, "response fetch on interface %u failed: 0x%08x, %u bytes", InterfaceIndex,
                  (ULONG)status, received);
        ENC_ReturnRead(ext, irp);
        ExFreePoolWithTag(buffer, kUsbPoolTag);
        return STATUS_UNSUCCESSFUL;
    }
    if (received == 0)
    {
        // An announcement with nothing behind it: no message, so the request waits for the next.
        ENC_TRACE(ext, TRACE_LEVEL_INFORMATION, "response fetch on interface %u: the modem had nothing",
                  InterfaceIndex);
        ENC_ReturnRead(ext, irp);
        ExFreePoolWithTag(buffer, kUsbPoolTag);
        return STATUS_SUCCESS;
    }
    // Answers carry the subscriber's identity (IMSI, numbers) and PIN results: only the envelope is
    // dumped, as on the send side.
    USBUTL_HexDump(buffer + kEncSetupSize, received, ENC_EnvelopeLength(buffer + kEncSetupSize, received), "GetEncap",
                   ext, kVtTraceEncapsulated, kEncDumpLevel);
    ENC_Deliver(ext, irp, buffer + kEncSetupSize, received);
    ExFreePoolWithTag(buffer, kUsbPoolTag);
    return STATUS_SUCCESS;
}

// Queues a READ_CONTROL request (holding its remove-lock reference) for the next fetched response:
// STATUS_PENDING, or STATUS_CANCELLED (completed) when it was cancelled already; STATUS_DELETE_PENDING
// (completed) when the dispatch thread stops. Wakes the dispatch thread when responses wait. Up to
// DISPATCH_LEVEL; takes the control lock (without raising when CallerIrql is DISPATCH_LEVEL).
NTSTATUS USBENC_QueueReadControl(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_ KIRQL CallerIrql)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    KIRQL irql;
    ENC_Acquire(&ext->ControlLock, CallerIrql, &irql);
    if (Irp->Cancel || ext->DispatchStopping)
    {
        const NTSTATUS status = Irp->Cancel ? STATUS_CANCELLED : STATUS_DELETE_PENDING;
        ENC_Release(&ext->ControlLock, CallerIrql, irql);
        IoSetCancelRoutine(Irp, NULL);
        IoReleaseRemoveLock(ext->RemoveLockPointer, Irp);
        InterlockedDecrement(&ext->OutstandingIrps);
        USBUTL_CompleteIrpStatus(Irp, status, 0);
        return status;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    Irp->Tail.Overlay.DriverContext[0] = ext;
    InsertTailList(&ext->ControlReadQueue, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, USBENC_ReadControlCancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        ENC_FinishLocked(ext, Irp, STATUS_CANCELLED, 0);
        ENC_Release(&ext->ControlLock, CallerIrql, irql);
        return STATUS_PENDING;
    }
    ENC_Release(&ext->ControlLock, CallerIrql, irql);

    // Responses announced before this request came wait for it: have them fetched now.
    volatile LONG* counter = UsbResponseCounter(ext);
    PKEVENT event = UsbResponseEvent(ext);
    if (counter != NULL && event != NULL && __atomic_load_n(counter, __ATOMIC_SEQ_CST) > 0)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Cancel routine of a queued READ_CONTROL request: entered with the cancel spin lock held, which it
// releases first; then, under the control lock, moves the request to the control completion list.
void USBENC_ReadControlCancelRoutine(_In_opt_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(Irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    if (USBUTL_IsIrpInQueue(ext, &ext->ControlReadQueue, Irp, UsbQueueControl, "cancel"))
    {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        ENC_FinishLocked(ext, Irp, STATUS_CANCELLED, 0);
    }
    else
    {
        // Whoever takes a request out takes this routine first, so a running routine always finds
        // its request queued; a holder that finds the cancel flag completes it.
        ENC_TRACE(ext, TRACE_LEVEL_WARNING, "cancelled control read %p is not queued", Irp);
    }
    KeReleaseSpinLock(&ext->ControlLock, irql);
}

// Cancels the queued requests of Queue (the dispatch queue or the control read queue), oldest
// first, onto the control completion list; with Keep only SEND_CONTROL and READ_CONTROL requests,
// every other IRP stays where it is. A request whose cancel routine already runs stays queued for
// it. Up to DISPATCH_LEVEL; takes the control lock.
void USBENC_PurgeControlQueue(_Inout_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY Queue,
                              _In_ BOOLEAN Keep, _In_z_ PCSTR CallerTag)
{
    ULONG cancelled = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    PLIST_ENTRY entry = Queue->Flink;
    while (entry != Queue)
    {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if ((!Keep || ENC_IsControlTraffic(irp)) && IoSetCancelRoutine(irp, NULL) != NULL)
        {
            RemoveEntryList(entry);
            ENC_FinishLocked(Extension, irp, STATUS_CANCELLED, 0);
            ++cancelled;
        }
        entry = next;
    }
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    if (cancelled != 0)
        ENC_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: %u queued requests cancelled", CallerTag, cancelled);
}

// The first queued read request of the mux instance MuxId of Extension's data interface (same base
// interface, same modem). *Found is that instance (Extension when none exists) and *Empty tells
// that its read queue is empty. The request stays queued: the caller looks again under the
// instance's read lock before it takes it. Up to DISPATCH_LEVEL; the caller holds no read lock;
// takes the AdapterList lock, then the instance's read lock.
PIRP USBENC_FindMuxReadIrp(_In_ TransportDeviceExtension* Extension, _In_ ULONG MuxId,
                           _Out_ TransportDeviceExtension** Found, _Out_ PBOOLEAN Empty)
{
    *Found = Extension;
    *Empty = FALSE;
    PIRP first = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Mp.AdapterList.Flink; link != &g_Mp.AdapterList; link = link->Flink)
    {
        MiniportAdapter* adapter = CONTAINING_RECORD(link, MiniportAdapter, AdapterListLink);
        TransportDeviceExtension* other = ENC_AdapterTransport(adapter);
        if (other == NULL || adapter->VTMPMuxId != MuxId || other->Mux.BaseInterface != Extension->Mux.BaseInterface ||
            !ENC_SameModem(Extension, other))
            continue;
        KeAcquireSpinLockAtDpcLevel(&other->ReadLock);
        if (IsListEmpty(&other->ReadQueue))
            *Empty = TRUE;
        else
            first = CONTAINING_RECORD(other->ReadQueue.Flink, IRP, Tail.Overlay.ListEntry);
        KeReleaseSpinLockFromDpcLevel(&other->ReadLock);
        *Found = other;
        break;
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return first;
}

// TRUE when no mux instance of Extension's interface (mux flag set, base interface the caller's own
// interface, same modem) has a read request queued. Up to DISPATCH_LEVEL; the caller holds no read
// lock; takes the AdapterList lock, then each instance's read lock in turn.
BOOLEAN USBENC_AllMuxReadQueuesEmpty(_In_ TransportDeviceExtension* Extension)
{
    BOOLEAN empty = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Mp.AdapterList.Flink; link != &g_Mp.AdapterList && empty; link = link->Flink)
    {
        TransportDeviceExtension* other =
            ENC_AdapterTransport(CONTAINING_RECORD(link, MiniportAdapter, AdapterListLink));
        if (other == NULL || other->Mux.MuxFlag != 1 || other->Mux.BaseInterface != Extension->Mux.InterfaceNumber ||
            !ENC_SameModem(Extension, other))
            continue;
        KeAcquireSpinLockAtDpcLevel(&other->ReadLock);
        empty = (BOOLEAN)IsListEmpty(&other->ReadQueue);
        KeReleaseSpinLockFromDpcLevel(&other->ReadLock);
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return empty;
}
