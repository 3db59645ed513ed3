// The write engine of the transport device: the transfer descriptors, the write thread that sends
// each queued write request as one bulk-OUT transfer (a zero-length transfer after a transfer of
// whole packets), the completion routine of those transfers, the completion of the requests
// through the write completion list, and the cancel path of a request the thread is sending.
//
// A descriptor is idle (the thread may take it), active (the USB stack owns its IRP and URB) or
// done (its completion routine ran, the thread has not processed it yet). Only the thread moves a
// descriptor from idle to active and from done back to idle, so nothing the USB stack still owns
// is touched or reused. The thread's pending actions (stop, pause, purge, requeue after an uplink
// off) run one at a time; one that arrives while another runs waits for it.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"

#define MWT_TRACE(Extension, Flag, Level, Format, ...)                                                             \
    USB_TRACE((Extension), kUsbFileMwt, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr KPRIORITY kMwtThreadPriority = 31;
constexpr LONGLONG kMwtResetPause = -5LL * 10000; // 5 ms after a bulk-OUT pipe reset
constexpr ULONG kMwtDumpBytes = 128;
constexpr UCHAR kMwtDumpLevel = TRACE_LEVEL_RESERVED6;

// Fixed entries of the write wait array, in wait order; the descriptors' events follow.
enum MwtWaitSlot : ULONG {
    MwtWaitPrivate = 0,
    MwtWaitStop = 1,
    MwtWaitCancel = 2,
    MwtWaitQueued = 3,
    MwtWaitNever = 4,
    MwtWaitPurge = 5,
    MwtWaitPause = 6,
    MwtWaitResume = 7,
    MwtWaitUplinkOn = 8,
    MwtWaitUplinkOff = 9,
};
static_assert(MwtWaitUplinkOff + 1 == kUsbWriteFixedWaits, "ten fixed wait entries");

// What the write thread is finishing; the transfers in flight are cancelled (aborted for a
// requeue) and the action ends when the last one has been processed.
enum MwtAction : ULONG {
    MwtActionNone = 0,
    MwtActionRequeue = 1,
    MwtActionPurge = 2,
    MwtActionPause = 3,
    MwtActionStop = 4,
};

// The write thread's own state.
struct MwtThread {
    TransportDeviceExtension* Ext;
    UCHAR SendingAllowed; // cleared by uplink off, set by uplink on only
    UCHAR ExitMark;
    UCHAR ZlpDue;
    UCHAR PurgeMark;
    ULONG PendingAction; // MwtAction
    ULONG Waiting;       // actions that arrived while another ran: bit (1 << action)
};

// Write stopped after a resume: while the device is removed nothing resumes; otherwise the
// suspended flag decides.
UCHAR MWT_StoppedAfterResume(_In_ const TransportDeviceExtension* Extension)
{
    return (UCHAR)(Extension->RemovedMark != 0 || ReadUCharNoFence(&Extension->Suspended) != 0);
}

ULONG MWT_RequestLength(_In_ PIRP Irp)
{
    return Irp->MdlAddress != NULL ? USBUTL_MdlChainLength(Irp->MdlAddress)
                                   : IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
}

// The oldest active descriptor, or NULL. Write lock held.
WriteTransferDescriptor* MWT_OldestActive(_In_ TransportDeviceExtension* Extension)
{
    if (IsListEmpty(&Extension->WriteActiveList))
        return NULL;
    return CONTAINING_RECORD(Extension->WriteActiveList.Flink, WriteTransferDescriptor, Link);
}

// The request slot in use that names the descriptor, or that carries the IRP. Write lock held.
WriteRequestSlot* MWT_SlotOf(_In_ TransportDeviceExtension* Extension, _In_opt_ const WriteTransferDescriptor* Descriptor,
                             _In_opt_ PIRP Irp)
{
    for (PLIST_ENTRY entry = Extension->WriteSlotActiveList.Flink; entry != &Extension->WriteSlotActiveList;
         entry = entry->Flink)
    {
        WriteRequestSlot* slot = CONTAINING_RECORD(entry, WriteRequestSlot, Link);
        if ((Descriptor != NULL && slot->Descriptor == Descriptor) || (Irp != NULL && slot->WriteRequest == Irp))
            return slot;
    }
    return NULL;
}

void MWT_FreeSlot(_Inout_ TransportDeviceExtension* Extension, _Inout_ WriteRequestSlot* Slot)
{
    RemoveEntryList(&Slot->Link);
    RtlZeroMemory(Slot, sizeof(*Slot));
    InsertTailList(&Extension->WriteSlotFreeList, &Slot->Link);
}

void MWT_ResetSlotLists(_Inout_ TransportDeviceExtension* Extension)
{
    InitializeListHead(&Extension->WriteSlotFreeList);
    InitializeListHead(&Extension->WriteSlotActiveList);
    for (ULONG i = 0; i < kUsbWriteSlots; ++i)
    {
        RtlZeroMemory(&Extension->WriteRequestSlots[i], sizeof(Extension->WriteRequestSlots[i]));
        InsertTailList(&Extension->WriteSlotFreeList, &Extension->WriteRequestSlots[i].Link);
    }
}

// Puts a finished request on the write completion list when its cancel routine can still be
// taken away; Bytes are added to what it had sent before. A request whose cancel routine was
// claimed is left to that routine. Write lock held.
void MWT_CompleteRequest(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ ULONG Bytes,
                         _In_ NTSTATUS Status, _In_z_ PCSTR CallerTag)
{
    if (IoSetCancelRoutine(Irp, NULL) == NULL)
    {
        MWT_TRACE(Extension, kVtTraceWrite, TRACE_LEVEL_INFORMATION, "%s: write 0x%p left to its cancel routine",
                  CallerTag, Irp);
        return;
    }
    Irp->IoStatus.Information += Bytes;
    Irp->IoStatus.Status = Status;
    InsertTailList(&Extension->WriteCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Extension->WriteListEvent, IO_NO_INCREMENT, FALSE);
}

// Puts the requests of the parked request slots back at the head of the write queue in the order
// they had, each with the bytes it has sent so far; a request cancelled meanwhile, or one whose
// bytes all got through, is completed instead. Write lock held.
void MWT_RequeueSlots(_Inout_ MwtThread* Thread)
{
    TransportDeviceExtension* ext = Thread->Ext;
    BOOLEAN oldestWasZlp = FALSE;
    BOOLEAN any = FALSE;
    while (!IsListEmpty(&ext->WriteSlotActiveList))
    {
        WriteRequestSlot* slot = CONTAINING_RECORD(ext->WriteSlotActiveList.Blink, WriteRequestSlot, Link);
        any = TRUE;
        PIRP irp = slot->WriteRequest;
        const BOOLEAN oldest = (BOOLEAN)(slot->Link.Blink == &ext->WriteSlotActiveList);
        if (irp == NULL)
        {
            oldestWasZlp = oldest;
        }
        else if (slot->Cancelled)
        {
            MWT_CompleteRequest(ext, irp, slot->Transferred, STATUS_CANCELLED, "requeue");
        }
        else if (slot->Base + slot->Transferred >= slot->Total)
        {
            MWT_CompleteRequest(ext, irp, slot->Transferred, STATUS_SUCCESS, "requeue");
        }
        else
        {
            irp->IoStatus.Information = slot->Base + slot->Transferred;
            InsertHeadList(&ext->WriteQueue, &irp->Tail.Overlay.ListEntry);
        }
        MWT_FreeSlot(ext, slot);
    }
    // The transfers come back in order, so what is parked is the newest part of what was sent:
    // a zero-length transfer that was due belonged to a request that goes out again.
    if (any)
        Thread->ZlpDue = oldestWasZlp;
}

// Cancels the transfer IRP of the oldest active descriptor; FALSE when none is active. PASSIVE_LEVEL;
// takes the write lock, releases it for the cancel.
BOOLEAN MWT_CancelOldest(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteLock, &irql);
    WriteTransferDescriptor* oldest = MWT_OldestActive(Extension);
    PIRP transfer = oldest != NULL ? oldest->TransferIrp : NULL;
    KeReleaseSpinLock(&Extension->WriteLock, irql);
    if (transfer == NULL)
        return FALSE;
    // Only this thread reuses the IRP, so it is the same transfer even if it has just completed.
    IoCancelIrp(transfer);
    return TRUE;
}

// Cancels every active transfer: the way out when the pipe abort of an uplink off fails.
// PASSIVE_LEVEL; takes the write lock, releases it for each cancel.
void MWT_CancelAllActive(_Inout_ TransportDeviceExtension* Extension)
{
    PIRP transfers[kUsbWriteDescriptorsQos];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteLock, &irql);
    for (PLIST_ENTRY entry = Extension->WriteActiveList.Flink; entry != &Extension->WriteActiveList && count < kUsbWriteDescriptorsQos;
         entry = entry->Flink)
        transfers[count++] = CONTAINING_RECORD(entry, WriteTransferDescriptor, Link)->TransferIrp;
    KeReleaseSpinLock(&Extension->WriteLock, irql);
    for (ULONG i = 0; i < count; ++i)
        IoCancelIrp(transfers[i]);
}

// Starts a pending action: with nothing in flight it is carried out at once, otherwise the
// transfers in flight are cancelled (aborted for a requeue) and it ends with the last of them.
// PASSIVE_LEVEL; no lock held.
void MWT_BeginAction(_Inout_ MwtThread* Thread, _In_ ULONG Action)
{
    TransportDeviceExtension* ext = Thread->Ext;
    KIRQL irql;
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    const BOOLEAN active = (BOOLEAN)!IsListEmpty(&ext->WriteActiveList);
    KeReleaseSpinLock(&ext->WriteLock, irql);
    switch (Action)
    {
    case MwtActionRequeue:
        if (!active)
        {
            KeSetEvent(&ext->UplinkOffAckEvent, IO_NO_INCREMENT, FALSE);
            return;
        }
        Thread->PendingAction = MwtActionRequeue;
        if (!NT_SUCCESS(USBREQ_AbortBulkOutPipe(ext->Self)))
        {
            MWT_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_WARNING, "bulk-OUT abort failed: cancelling the transfers");
            MWT_CancelAllActive(ext);
        }
        return;
    case MwtActionPurge:
    case MwtActionPause:
    case MwtActionStop:
        if (!active)
        {
            if (Action == MwtActionStop)
                Thread->ExitMark = 1;
            else if (Action == MwtActionPurge)
                Thread->PurgeMark = 1;
            return;
        }
        Thread->PendingAction = Action;
        MWT_CancelOldest(ext);
        return;
    default:
        return;
    }
}

// Starts the actions that waited, one at a time, in the order requeue, purge, pause, stop: the
// uplink-off acknowledgement and the purge report come before the thread ends. PASSIVE_LEVEL.
void MWT_StartWaitingActions(_Inout_ MwtThread* Thread)
{
    static const ULONG order[] = {MwtActionRequeue, MwtActionPurge, MwtActionPause, MwtActionStop};
    for (ULONG i = 0; i < RTL_NUMBER_OF(order) && Thread->PendingAction == MwtActionNone; ++i)
    {
        if (Thread->Waiting & (1u << order[i]))
        {
            Thread->Waiting &= ~(1u << order[i]);
            MWT_BeginAction(Thread, order[i]);
        }
    }
}

// An action asked for by an event: it waits while another runs. PASSIVE_LEVEL.
void MWT_RequestAction(_Inout_ MwtThread* Thread, _In_ ULONG Action)
{
    if (Thread->PendingAction != MwtActionNone)
    {
        Thread->Waiting |= 1u << Action;
        return;
    }
    MWT_BeginAction(Thread, Action);
}

// The pending action after one more transfer was processed. PASSIVE_LEVEL; no lock held.
void MWT_AdvanceAction(_Inout_ MwtThread* Thread)
{
    TransportDeviceExtension* ext = Thread->Ext;
    switch (Thread->PendingAction)
    {
    case MwtActionRequeue:
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext->WriteLock, &irql);
        const BOOLEAN parked = (BOOLEAN)!IsListEmpty(&ext->WriteSlotActiveList);
        KeReleaseSpinLock(&ext->WriteLock, irql);
        if (parked)
            return;
        KeSetEvent(&ext->UplinkOffAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    }
    case MwtActionPurge:
    case MwtActionPause:
    case MwtActionStop:
        if (MWT_CancelOldest(ext))
            return;
        if (Thread->PendingAction == MwtActionStop)
            Thread->ExitMark = 1;
        else if (Thread->PendingAction == MwtActionPurge)
            Thread->PurgeMark = 1;
        break;
    default:
        return;
    }
    Thread->PendingAction = MwtActionNone;
    MWT_StartWaitingActions(Thread);
}

// Sends queued requests (and a zero-length transfer that is due) while descriptors are idle.
// PASSIVE_LEVEL; takes the write lock, releases it to submit each transfer.
void MWT_SendQueued(_Inout_ MwtThread* Thread)
{
    TransportDeviceExtension* ext = Thread->Ext;
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext->WriteLock, &irql);
        BOOLEAN work = (BOOLEAN)((!IsListEmpty(&ext->WriteQueue) || Thread->ZlpDue) && !IsListEmpty(&ext->WriteIdleList) &&
                                 !IsListEmpty(&ext->WriteSlotFreeList) && UsbIsUsable(ext));
        if (work && Thread->ExitMark)
        {
            KeReleaseSpinLock(&ext->WriteLock, irql);
            USBUTL_CancelQueue(ext, &ext->WriteQueue, &ext->WriteLock, UsbQueueWrite, "write exit");
            return;
        }
        KeReleaseSpinLock(&ext->WriteLock, irql);
        if (!work)
            return;
        // A selectively suspended device is woken first; the wake's resume brings the thread back.
        if (USBPWR_CheckIoWhileSuspended(ext, NULL, kUsbWriteBusyBit, "write") || ext->WriteStopped)
            return;

        KeAcquireSpinLock(&ext->WriteLock, &irql);
        work = (BOOLEAN)((!IsListEmpty(&ext->WriteQueue) || Thread->ZlpDue) && !IsListEmpty(&ext->WriteIdleList) &&
                         !IsListEmpty(&ext->WriteSlotFreeList) && UsbIsUsable(ext));
        if (!work)
        {
            KeReleaseSpinLock(&ext->WriteLock, irql);
            return;
        }
        WriteTransferDescriptor* descriptor =
            CONTAINING_RECORD(RemoveHeadList(&ext->WriteIdleList), WriteTransferDescriptor, Link);
        descriptor->State = UsbWriteActive;
        InsertTailList(&ext->WriteActiveList, &descriptor->Link);
        InterlockedIncrement(&ext->WritesInFlight);

        PIRP request = NULL;
        ULONG base = 0;
        ULONG length = 0;
        if (Thread->ZlpDue)
        {
            Thread->ZlpDue = 0;
        }
        else
        {
            request = CONTAINING_RECORD(RemoveHeadList(&ext->WriteQueue), IRP, Tail.Overlay.ListEntry);
            ext->CurrentWriteIrp = request;
            const ULONG total = MWT_RequestLength(request);
            base = (ULONG)request->IoStatus.Information;
            length = base <= total ? total - base : 0;
            if (length != 0 && ext->BulkOutPacketSize != 0 && length % ext->BulkOutPacketSize == 0)
                Thread->ZlpDue = 1; // the next transfer, before any further request
        }
        // The descriptor and the slot are bound in the same locked step as the dequeue, so a
        // cancel routine always finds the request either queued or carried.
        descriptor->ByteCount = length;
        descriptor->WriteRequest = request;
        WriteRequestSlot* slot = CONTAINING_RECORD(RemoveHeadList(&ext->WriteSlotFreeList), WriteRequestSlot, Link);
        slot->WriteRequest = request;
        slot->Base = base;
        slot->Total = base + length;
        slot->Descriptor = descriptor;
        slot->Done = 0;
        slot->Transferred = 0;
        slot->Cancelled = 0;
        InsertTailList(&ext->WriteSlotActiveList, &slot->Link);
        KeReleaseSpinLock(&ext->WriteLock, irql);

        PUCHAR buffer = NULL;
        PMDL mdl = NULL;
        if (request == NULL)
            buffer = reinterpret_cast<PUCHAR>(&ext->WriteZlpBuffer);
        else if (request->MdlAddress != NULL)
            mdl = request->MdlAddress;
        else
            buffer = static_cast<PUCHAR>(request->AssociatedIrp.SystemBuffer) + base;

        struct _URB_BULK_OR_INTERRUPT_TRANSFER* urb = &descriptor->Urb;
        RtlZeroMemory(urb, sizeof(*urb));
        urb->Hdr.Length = sizeof(*urb);
        urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        const USBD_INTERFACE_INFORMATION* copy =
            ext->DataInterface < kUsbInterfaceSlots ? ext->InterfaceCopy[ext->DataInterface] : NULL;
        urb->PipeHandle = copy != NULL && ext->BulkOutPipe < copy->NumberOfPipes ? copy->Pipes[ext->BulkOutPipe].PipeHandle
                                                                                 : NULL;
        urb->TransferFlags = 0; // out, short transfer not allowed
        urb->TransferBufferLength = length;
        urb->TransferBuffer = mdl == NULL ? buffer : NULL;
        urb->TransferBufferMDL = mdl;

        PIRP transfer = descriptor->TransferIrp;
        IoReuseIrp(transfer, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(transfer, USBMWT_WriteComplete, descriptor, TRUE, TRUE, TRUE);

        if (length != 0)
        {
            if (mdl == NULL)
                USBUTL_HexDump(buffer, length, kMwtDumpBytes, "SendData", ext, kVtTraceTxData, kMwtDumpLevel);
            else
                USBUTL_DumpMdlChain(mdl, length, "MdlSendData", ext, kVtTraceTxData, kMwtDumpLevel);
        }
        ext->WritePending = 1;
        // The result comes back through the descriptor's completion event, whatever the call says.
        IoCallDriver(ext->LowerDevice, transfer);
    }
}

// The top of the write thread's loop: cancels the queue while the device is not usable or a purge
// is due, else sends. PASSIVE_LEVEL; no lock held.
void MWT_LoopTop(_Inout_ MwtThread* Thread)
{
    TransportDeviceExtension* ext = Thread->Ext;
    if (!UsbIsUsable(ext) || Thread->PurgeMark)
    {
        USBUTL_CancelQueue(ext, &ext->WriteQueue, &ext->WriteLock, UsbQueueWrite, "write");
        Thread->PurgeMark = 0;
        USBUTL_PurgeDone(ext, kUsbPurgeWrite);
        return;
    }
    if (ext->WriteStopped || !Thread->SendingAllowed || Thread->PendingAction != MwtActionNone)
        return;
    MWT_SendQueued(Thread);
}

// Processes the oldest completed transfer: the Tx log, a pipe reset after a data error, the
// request's completion (or its requeue while an uplink off is carried out), the descriptor back
// to idle, then the pending action. PASSIVE_LEVEL; takes the write lock.
void MWT_ProcessCompleted(_Inout_ MwtThread* Thread)
{
    TransportDeviceExtension* ext = Thread->Ext;
    KIRQL irql;
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    if (IsListEmpty(&ext->WriteCompletedList))
    {
        KeReleaseSpinLock(&ext->WriteLock, irql);
        return;
    }
    WriteTransferDescriptor* descriptor =
        CONTAINING_RECORD(RemoveHeadList(&ext->WriteCompletedList), WriteTransferDescriptor, Link);
    InitializeListHead(&descriptor->Link);
    KeClearEvent(&descriptor->CompletionEvent);
    ext->WritePending = (UCHAR)!IsListEmpty(&ext->WriteActiveList);
    KeReleaseSpinLock(&ext->WriteLock, irql);

    NTSTATUS status = descriptor->TransferIrp->IoStatus.Status;
    // A lower driver never moves more than it was asked to; the count is kept within the transfer.
    if (descriptor->Urb.TransferBufferLength > descriptor->ByteCount)
        descriptor->Urb.TransferBufferLength = descriptor->ByteCount;
    const ULONG transferred = descriptor->Urb.TransferBufferLength;
    if (ext->TxLogFile != NULL)
    {
        if (NT_SUCCESS(status))
            USBUTL_WriteLogRecord(ext, ext->TxLogFile, descriptor->Urb.TransferBuffer,
                                  descriptor->Urb.TransferBuffer != NULL ? transferred : 0, UsbLogTxData);
        else
            USBUTL_WriteLogRecord(ext, ext->TxLogFile, &status, sizeof(status), UsbLogTxFailure);
    }
    if (!NT_SUCCESS(status))
    {
        MWT_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_WARNING, "bulk-OUT transfer failed: 0x%08x, %u of %u bytes",
                  (ULONG)status, transferred, descriptor->ByteCount);
        if ((status == STATUS_DEVICE_DATA_ERROR || status == STATUS_DEVICE_NOT_READY || status == STATUS_UNSUCCESSFUL) &&
            UsbIsUsable(ext))
        {
            USBREQ_ResetBulkOutPipe(ext->Self);
            USBUTL_Sleep(&ext->SleepEvent, kMwtResetPause);
        }
    }
    if (!UsbIsUsable(ext))
        status = STATUS_CANCELLED;

    KeAcquireSpinLock(&ext->WriteLock, &irql);
    if (Thread->PendingAction == MwtActionRequeue)
    {
        WriteRequestSlot* slot = MWT_SlotOf(ext, descriptor, NULL);
        if (slot != NULL)
            slot->Transferred = transferred;
        if (USBMWT_FinishDescriptorRequests(ext, descriptor, FALSE, status, &descriptor->Urb))
            MWT_RequeueSlots(Thread);
    }
    else
    {
        USBMWT_FinishDescriptorRequests(ext, descriptor, TRUE, status, &descriptor->Urb);
        USBMWT_CompleteWriteIrp(ext, descriptor, transferred, status, "write");
    }
    if (ext->CurrentWriteIrp == descriptor->WriteRequest)
        ext->CurrentWriteIrp = NULL;
    descriptor->ByteCount = 0;
    descriptor->WriteRequest = NULL;
    descriptor->State = UsbWriteIdle;
    InsertTailList(&ext->WriteIdleList, &descriptor->Link);
    const BOOLEAN limitHit = ext->WriteErrorLimitHit;
    ext->WriteErrorLimitHit = 0;
    KeReleaseSpinLock(&ext->WriteLock, irql);

    if (limitHit)
    {
        // Outside the write lock: the state word has the control lock.
        MWT_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_ERROR, "%u write failures in a row: writing stops",
                  ext->RetriesOnError + 1);
        USBMAIN_ChangeDeviceState(ext, 0, kUsbStateStarted);
    }
    MWT_AdvanceAction(Thread);
}

// Acts on the cancel slots the cancel routine queued: each still active transfer is cancelled.
// PASSIVE_LEVEL; takes the write lock, releases it around each cancel.
void MWT_ServeCancelList(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteLock, &irql);
    while (!IsListEmpty(&Extension->WriteCancelList))
    {
        WriteCancelSlot* slot = CONTAINING_RECORD(RemoveHeadList(&Extension->WriteCancelList), WriteCancelSlot, Link);
        const LONG index = slot->DescriptorIndex;
        slot->DescriptorIndex = -1;
        if (index < 0 || (ULONG)index >= Extension->WriteDescriptorCount)
            continue;
        WriteTransferDescriptor* descriptor = Extension->WriteDescriptor[index];
        if (descriptor->State != UsbWriteActive)
            continue;
        PIRP transfer = descriptor->TransferIrp;
        KeReleaseSpinLock(&Extension->WriteLock, irql);
        IoCancelIrp(transfer);
        KeAcquireSpinLock(&Extension->WriteLock, &irql);
    }
    KeReleaseSpinLock(&Extension->WriteLock, irql);
}

// Acts on one entry of the write wait array. PASSIVE_LEVEL; no lock held.
void MWT_ServeWait(_Inout_ MwtThread* Thread, _In_ ULONG Slot)
{
    TransportDeviceExtension* ext = Thread->Ext;
    switch (Slot)
    {
    case MwtWaitPrivate:
        KeClearEvent(&ext->WritePrivateEvent);
        return;
    case MwtWaitStop:
        KeClearEvent(&ext->WriteStopEvent);
        ext->WriteStopped = 1;
        USBUTL_WriteLogRecord(ext, ext->TxLogFile, NULL, 0, UsbLogStopRequested);
        MWT_RequestAction(Thread, MwtActionStop);
        return;
    case MwtWaitCancel:
        KeClearEvent(&ext->WriteCancelEvent);
        MWT_ServeCancelList(ext);
        return;
    case MwtWaitQueued:
        KeClearEvent(&ext->WriteQueuedEvent);
        return;
    case MwtWaitNever:
        KeClearEvent(&ext->WriteNeverEvent);
        return;
    case MwtWaitPurge:
        KeClearEvent(&ext->WritePurgeEvent);
        MWT_RequestAction(Thread, MwtActionPurge);
        return;
    case MwtWaitPause:
        KeClearEvent(&ext->WritePauseEvent);
        ext->WriteStopped = 1;
        MWT_RequestAction(Thread, MwtActionPause);
        return;
    case MwtWaitResume:
        KeClearEvent(&ext->WriteResumeEvent);
        ext->WriteStopped = MWT_StoppedAfterResume(ext);
        return;
    case MwtWaitUplinkOn:
        KeClearEvent(&ext->UplinkOnEvent);
        ext->WriteStopped = MWT_StoppedAfterResume(ext);
        Thread->SendingAllowed = 1;
        return;
    case MwtWaitUplinkOff:
        KeClearEvent(&ext->UplinkOffEvent);
        Thread->SendingAllowed = 0;
        ext->WriteStopped = 1;
        if (USBUTL_IsUsb2HighSpeedOnly(ext->SpeedFlags))
            KeSetEvent(&ext->UplinkOffAckEvent, IO_NO_INCREMENT, FALSE);
        else
            MWT_RequestAction(Thread, MwtActionRequeue);
        return;
    default:
        MWT_ProcessCompleted(Thread);
        return;
    }
}

} // namespace

// Builds the write transfer descriptors and the write thread's wait array; called by the
// extension's constructor. PASSIVE_LEVEL; no lock (the extension is not shared yet).
NTSTATUS USBMWT_InitTransferDescriptors(_Inout_ TransportDeviceExtension* Extension)
{
    TransportDeviceExtension* ext = Extension;
    InitializeListHead(&ext->WriteIdleList);
    InitializeListHead(&ext->WriteActiveList);
    InitializeListHead(&ext->WriteCompletedList);
    InitializeListHead(&ext->WriteCancelList);
    MWT_ResetSlotLists(ext);
    for (ULONG i = 0; i < kUsbWriteSlots; ++i)
    {
        InitializeListHead(&ext->WriteCancel[i].Link);
        ext->WriteCancel[i].DescriptorIndex = -1;
    }
    PKEVENT events[] = {&ext->WriteExitedEvent, &ext->WritePrivateEvent, &ext->WriteStopEvent,
                        &ext->WriteCancelEvent, &ext->WriteQueuedEvent,  &ext->WriteNeverEvent,
                        &ext->WritePauseEvent,  &ext->WriteResumeEvent,  &ext->WritePurgeEvent,
                        &ext->UplinkOnEvent,    &ext->UplinkOffEvent,    &ext->UplinkOffAckEvent};
    for (PKEVENT event : events)
        KeInitializeEvent(event, NotificationEvent, FALSE);
    ext->WriteWaitArray[MwtWaitPrivate] = &ext->WritePrivateEvent;
    ext->WriteWaitArray[MwtWaitStop] = &ext->WriteStopEvent;
    ext->WriteWaitArray[MwtWaitCancel] = &ext->WriteCancelEvent;
    ext->WriteWaitArray[MwtWaitQueued] = &ext->WriteQueuedEvent;
    ext->WriteWaitArray[MwtWaitNever] = &ext->WriteNeverEvent;
    ext->WriteWaitArray[MwtWaitPurge] = &ext->WritePurgeEvent;
    ext->WriteWaitArray[MwtWaitPause] = &ext->WritePauseEvent;
    ext->WriteWaitArray[MwtWaitResume] = &ext->WriteResumeEvent;
    ext->WriteWaitArray[MwtWaitUplinkOn] = &ext->UplinkOnEvent;
    ext->WriteWaitArray[MwtWaitUplinkOff] = &ext->UplinkOffEvent;

    const ULONG wanted = ext->VTDevDisableQoS >= kUsbWriteQosLevel ? kUsbWriteDescriptorsQos : kUsbWriteDescriptors;
    const CCHAR stackSize = ext->Self != NULL ? ext->Self->StackSize : 1;
    ULONG built = 0;
    for (; built < wanted; ++built)
    {
        auto* descriptor =
            static_cast<WriteTransferDescriptor*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(WriteTransferDescriptor), kUsbPoolTag));
        if (descriptor == NULL)
            break;
        RtlZeroMemory(descriptor, sizeof(*descriptor));
        descriptor->TransferIrp = IoAllocateIrp(stackSize, FALSE);
        if (descriptor->TransferIrp == NULL)
        {
            ExFreePoolWithTag(descriptor, kUsbPoolTag);
            break;
        }
        descriptor->Owner = ext;
        descriptor->Index = (LONG)built;
        descriptor->State = UsbWriteIdle;
        KeInitializeEvent(&descriptor->CompletionEvent, NotificationEvent, FALSE);
        InsertTailList(&ext->WriteIdleList, &descriptor->Link);
        ext->WriteDescriptor[built] = descriptor;
        ext->WriteWaitArray[kUsbWriteFixedWaits + built] = &descriptor->CompletionEvent;
    }
    ext->WriteDescriptorCount = built;
    if (built == 0)
        return STATUS_NO_MEMORY;
    if (built < wanted)
        MWT_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_WARNING, "%u of %u write descriptors built", built, wanted);
    return STATUS_SUCCESS;
}

// Frees the descriptors and their IRPs. PASSIVE_LEVEL; takes the write lock. A descriptor still
// with the USB stack is left alone (and reported) rather than freed under it.
void USBMWT_FreeTransferDescriptors(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteLock, &irql);
    for (ULONG i = 0; i < Extension->WriteDescriptorCount; ++i)
    {
        WriteTransferDescriptor* descriptor = Extension->WriteDescriptor[i];
        if (descriptor == NULL)
            continue;
        if (descriptor->State == UsbWriteActive)
        {
            MWT_TRACE(Extension, kVtTraceWrite, TRACE_LEVEL_ERROR, "write descriptor %u still in flight: kept", i);
            continue;
        }
        IoFreeIrp(descriptor->TransferIrp);
        ExFreePoolWithTag(descriptor, kUsbPoolTag);
        Extension->WriteDescriptor[i] = NULL;
    }
    InitializeListHead(&Extension->WriteIdleList);
    InitializeListHead(&Extension->WriteCompletedList);
    KeReleaseSpinLock(&Extension->WriteLock, irql);
}

// The write thread: sends queued requests as bulk-OUT transfers and processes their completions,
// pauses, purges and stops on request. PASSIVE_LEVEL (a system thread at priority 31); takes the
// write lock, never across a wait or a call to the lower driver.
void USBMWT_WriteThread(_In_ PVOID Context)
{
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(Context);
    const ULONG waits = kUsbWriteFixedWaits + ext->WriteDescriptorCount;
    auto* waitBlocks = static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Mp.PoolType, waits * sizeof(KWAIT_BLOCK), kUsbPoolTag));
    if (waitBlocks == NULL)
    {
        // The creation handle stays with the starter, which closes it.
        ext->WriteThreadStatus = STATUS_NO_MEMORY;
        KeSetEvent(&ext->WriteExitedEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&ext->WriteStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
        return;
    }
    if (ext->Logging && ext->TxLogFile == NULL)
        VTUSB_CreateLogFile(ext, kUsbLogTx);
    KeSetPriorityThread(KeGetCurrentThread(), kMwtThreadPriority);

    ext->WriteStopped = ReadUCharNoFence(&ext->Suspended);
    ext->WritePending = 0;
    ext->CurrentWriteIrp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    MWT_ResetSlotLists(ext);
    KeReleaseSpinLock(&ext->WriteLock, irql);
    MwtThread thread = {};
    thread.Ext = ext;
    thread.SendingAllowed = 1;

    BOOLEAN started = FALSE;
    for (;;)
    {
        MWT_LoopTop(&thread);
        if (!started)
        {
            started = TRUE;
            KeSetEvent(&ext->WriteStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        KeAcquireSpinLock(&ext->WriteLock, &irql);
        const BOOLEAN idle = (BOOLEAN)(IsListEmpty(&ext->WriteActiveList) && IsListEmpty(&ext->WriteCompletedList));
        KeReleaseSpinLock(&ext->WriteLock, irql);
        if (idle && thread.ExitMark)
            break;
        const NTSTATUS result = KeWaitForMultipleObjects(waits, ext->WriteWaitArray, WaitAny, Executive, KernelMode,
                                                         FALSE, NULL, waitBlocks);
        const ULONG slot = (ULONG)(result - STATUS_WAIT_0);
        if (slot >= waits)
        {
            MWT_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_ERROR, "write thread: unexpected wait result 0x%08x", (ULONG)result);
            continue;
        }
        MWT_ServeWait(&thread, slot);
    }

    USBUTL_WriteLogRecord(ext, ext->TxLogFile, NULL, 0, UsbLogClosed);
    if (ext->TxLogFile != NULL)
        ZwClose(ext->TxLogFile);
    ext->TxLogFile = NULL;
    ExFreePoolWithTag(waitBlocks, kUsbPoolTag);
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    MWT_ResetSlotLists(ext);
    KeReleaseSpinLock(&ext->WriteLock, irql);
    MWT_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_INFORMATION, "write thread ends");
    KeSetEvent(&ext->WriteExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Completion routine of a descriptor's transfer: the descriptor moves to the completed list and
// the write thread is woken. DISPATCH_LEVEL or lower; takes the write lock.
NTSTATUS USBMWT_WriteComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    auto* descriptor = static_cast<WriteTransferDescriptor*>(Context);
    TransportDeviceExtension* ext = descriptor->Owner;
    // Activity re-arms the idle timer, first: once the descriptor is on the completed list the
    // write thread may take it and end, and the extension may go with the device. Nothing of it is
    // touched after the write lock is given up, so the event is set under that lock.
    USBPWR_ArmIdleTimer(ext, kUsbWriteBusyBit, FALSE, "write done");
    KIRQL irql;
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    descriptor->State = UsbWriteDone;
    RemoveEntryList(&descriptor->Link);
    InsertTailList(&ext->WriteCompletedList, &descriptor->Link);
    InterlockedDecrement(&ext->WritesInFlight);
    KeSetEvent(&descriptor->CompletionEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&ext->WriteLock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The active descriptor (with the USB stack) that carries the IRP, or NULL. Write lock held.
WriteTransferDescriptor* USBMWT_FindActiveDescriptor(_In_ TransportDeviceExtension* Extension, _In_ PIRP Irp)
{
    for (PLIST_ENTRY entry = Extension->WriteActiveList.Flink; entry != &Extension->WriteActiveList; entry = entry->Flink)
    {
        WriteTransferDescriptor* descriptor = CONTAINING_RECORD(entry, WriteTransferDescriptor, Link);
        if (descriptor->State == UsbWriteActive && descriptor->WriteRequest == Irp)
            return descriptor;
    }
    return NULL;
}

// Marks the request slot of a processed descriptor done. Retire-only: the slot is freed. Otherwise
// (a requeue) a failed transfer's slot stays parked and a successful one's request completes.
// Returns TRUE when every slot in use is done. Write lock held.
BOOLEAN USBMWT_FinishDescriptorRequests(_Inout_ TransportDeviceExtension* Extension,
                                        _Inout_ WriteTransferDescriptor* Descriptor, _In_ BOOLEAN RetireOnly,
                                        _In_ NTSTATUS Status, _In_ const struct _URB_BULK_OR_INTERRUPT_TRANSFER* Urb)
{
    WriteRequestSlot* slot = MWT_SlotOf(Extension, Descriptor, NULL);
    if (slot != NULL)
    {
        slot->Done = 1;
        if (RetireOnly)
        {
            MWT_FreeSlot(Extension, slot);
        }
        else if (NT_SUCCESS(Status))
        {
            MWT_FreeSlot(Extension, slot);
            USBMWT_CompleteWriteIrp(Extension, Descriptor, Urb->TransferBufferLength, Status, "requeue");
        }
    }
    for (PLIST_ENTRY entry = Extension->WriteSlotActiveList.Flink; entry != &Extension->WriteSlotActiveList;
         entry = entry->Flink)
        if (!CONTAINING_RECORD(entry, WriteRequestSlot, Link)->Done)
            return FALSE;
    return TRUE;
}

// Counts the result against the error limit and completes the descriptor's request with Bytes more
// sent and Status. Returns Status. Write lock held.
NTSTATUS USBMWT_CompleteWriteIrp(_Inout_ TransportDeviceExtension* Extension,
                                 _Inout_ WriteTransferDescriptor* Descriptor, _In_ ULONG Bytes, _In_ NTSTATUS Status,
                                 _In_z_ PCSTR CallerTag)
{
    if (!NT_SUCCESS(Status) && Status != STATUS_CANCELLED)
    {
        if (++Extension->WriteErrorCount > Extension->RetriesOnError && !Extension->ErrorTolerance)
        {
            Extension->WriteStopped = 1;
            Extension->WriteErrorLimitHit = 1; // the started bit is cleared once the lock is released
            Extension->WriteErrorCount = Extension->RetriesOnError;
            USBWT_PauseResumeWrite(Extension, TRUE);
        }
    }
    else
    {
        Extension->WriteErrorCount = 0;
    }
    if (Descriptor->WriteRequest != NULL)
        MWT_CompleteRequest(Extension, Descriptor->WriteRequest, Bytes, Status, CallerTag);
    return Status;
}

// The cancel work of a write request: a queued one is completed cancelled; one the write thread
// holds has its transfer cancelled and is completed by the thread when the transfer comes back;
// one whose transfer has come back already is completed here. DISPATCH_LEVEL; takes the write lock.
void USBMWT_CancelRoutine(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteLock, &irql);
    WriteRequestSlot* slot = NULL;
    WriteTransferDescriptor* active = NULL;
    if (USBUTL_IsIrpInQueue(Extension, &Extension->WriteQueue, Irp, UsbQueueWrite, "write cancel"))
    {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    }
    else if ((active = USBMWT_FindActiveDescriptor(Extension, Irp)) != NULL ||
             (slot = MWT_SlotOf(Extension, NULL, Irp)) != NULL)
    {
        if (slot == NULL)
            slot = MWT_SlotOf(Extension, active, NULL);
        if (slot != NULL)
            slot->Cancelled = 1;
        // The thread completes the request (with its transfer's status) when it can take this back.
        IoSetCancelRoutine(Irp, USBWT_WriteCancelRoutine);
        if (active != NULL)
        {
            WriteCancelSlot& cancel = Extension->WriteCancel[active->Index];
            if (cancel.DescriptorIndex == -1)
            {
                cancel.DescriptorIndex = active->Index;
                InsertTailList(&Extension->WriteCancelList, &cancel.Link);
            }
            KeSetEvent(&Extension->WriteCancelEvent, IO_NO_INCREMENT, FALSE);
        }
        KeReleaseSpinLock(&Extension->WriteLock, irql);
        return;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    InsertTailList(&Extension->WriteCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Extension->WriteListEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Extension->WriteLock, irql);
}
