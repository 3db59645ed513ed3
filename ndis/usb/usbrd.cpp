// Read requests and the read ring of the transport device: the IRP_MJ_READ entry and its queue,
// the ring of bulk-IN transfers the read threads fill, the start, stop, pause and resume of those
// threads, the hand-over of an unframed transfer to one read, and loopback packets put into reads.
#include <ndis.h>

#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"

namespace {

constexpr LONGLONG kRdHandshakeStep = -100LL * 10000; // 100 ms: pause and resume wait in such steps
constexpr LONGLONG kRdStopPoll = -300LL * 10000;      // a second stopper looks again after 300 ms
constexpr LONGLONG kRdRecallStep = -10LL * 10000;     // looks at the transfers being cancelled

#define RD_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileRd, kVtTraceRead, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The extension a queued read belongs to, kept in the IRP while it is queued.
TransportDeviceExtension* RD_QueuedOwner(_In_ PIRP Irp)
{
    return static_cast<TransportDeviceExtension*>(Irp->Tail.Overlay.DriverContext[0]);
}

// Capacity of a read request: the MDL's byte count, or the read length of a buffered request.
// Any IRQL; no lock.
ULONG RD_RequestCapacity(_In_ PIRP Irp)
{
    if (Irp->MdlAddress != NULL)
        return MmGetMdlByteCount(Irp->MdlAddress);
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
}

// System address of a read request's buffer, or NULL when it cannot be mapped. Any IRQL up to
// DISPATCH_LEVEL; no lock.
PUCHAR RD_RequestBuffer(_In_ PIRP Irp)
{
    if (Irp->MdlAddress != NULL)
        return static_cast<PUCHAR>(
            MmGetSystemAddressForMdlSafe(Irp->MdlAddress, (ULONG)NormalPagePriority | g_Mp.MdlMappingFlag));
    return static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
}

// Copies Length bytes into a read request, after the IP-mode header when WithHeader; sets
// *Information to the bytes written. STATUS_BUFFER_TOO_SMALL or STATUS_NO_MEMORY copy nothing.
// DISPATCH_LEVEL (the read lock held).
NTSTATUS RD_CopyToRequest(_In_ const TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                          _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length, _In_ BOOLEAN WithHeader,
                          _Out_ PULONG_PTR Information)
{
    *Information = 0;
    const ULONG capacity = RD_RequestCapacity(Irp);
    const ULONG header = WithHeader ? kUsbIpModeHeaderSize : 0;
    const ULONG room = capacity > header ? capacity - header : 0;
    if (Length > room)
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR buffer = RD_RequestBuffer(Irp);
    if (buffer == NULL)
        return STATUS_NO_MEMORY;
    if (WithHeader)
        RtlCopyMemory(buffer, Extension->IpModeHeader, kUsbIpModeHeaderSize);
    if (Length > 0)
        RtlCopyMemory(buffer + header, Data, Length);
    // The emulated header says IPv4; an IPv6 payload gets its own EtherType.
    if (WithHeader && Length > 0)
        USBUTL_FixIpv6EtherType(buffer);
    *Information = (ULONG_PTR)Length + header;
    return STATUS_SUCCESS;
}

// Takes the oldest queued read whose cancel routine can still be taken back. A read whose
// cancellation is under way stays queued: its cancel routine finds it there and completes it.
// DISPATCH_LEVEL; the read lock held.
PIRP RD_TakeOldestRead(_Inout_ TransportDeviceExtension* Extension)
{
    for (PLIST_ENTRY entry = Extension->ReadQueue.Flink; entry != &Extension->ReadQueue; entry = entry->Flink)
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

// Hands a finished read to the interrupt thread through the read completion list. A failure
// carries no data. DISPATCH_LEVEL; the read lock held.
void RD_CompleteToList(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                       _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    InsertTailList(&Extension->ReadCompletionList, &Irp->Tail.Overlay.ListEntry);
    USBAGG_SetReadEvent(Extension, UsbL1SetReadList);
}

// Completes a read refused at the entry: gives back its remove-lock reference and its count.
// Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS RD_CompleteHeld(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    IoReleaseRemoveLock(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, Status, 0);
}

// Counts consecutive failed transfers; past the limit the device stops counting as started,
// unless transfer errors are set never to stop I/O. DISPATCH_LEVEL; the read lock held.
void RD_AccountTransfer(_Inout_ TransportDeviceExtension* Extension, _In_ NTSTATUS Status)
{
    if (NT_SUCCESS(Status) || Status == STATUS_CANCELLED)
    {
        Extension->ReadErrorCount = 0;
        return;
    }
    ++Extension->ReadErrorCount;
    if (Extension->ReadErrorCount > Extension->RetriesOnError && !Extension->ErrorTolerance)
    {
        RD_TRACE(Extension, TRACE_LEVEL_ERROR, "%u bulk-IN transfers failed in a row (last 0x%08x): device stopped",
                 Extension->ReadErrorCount, (ULONG)Status);
        USBMAIN_ChangeDeviceState(Extension, 0, kUsbStateStarted);
        Extension->ReadErrorCount = Extension->RetriesOnError;
    }
}

// Forgets the L1 thread: waits for it to end (for its object, else for its exited event), then
// drops the object and closes a handle that was kept. PASSIVE_LEVEL; no lock.
void RD_ReapL1Thread(_Inout_ TransportDeviceExtension* Extension)
{
    PVOID object = ReadPointerNoFence((PVOID volatile*)&Extension->L1Thread);
    HANDLE handle = ReadPointerNoFence((PVOID volatile*)&Extension->L1ThreadHandle);
    if (object != NULL)
    {
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        InterlockedExchangePointer((PVOID volatile*)&Extension->L1Thread, NULL);
        ObDereferenceObject(object);
    }
    else if (handle != NULL)
    {
        KeWaitForSingleObject(&Extension->L1ExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    if (handle != NULL)
    {
        InterlockedExchangePointer((PVOID volatile*)&Extension->L1ThreadHandle, NULL);
        ZwClose(handle);
    }
}

// Creates the L1 read thread (which starts the L2 thread) and waits until it runs or gave up.
// Concurrent starters are reduced to one by the start count. PASSIVE_LEVEL; takes the read lock.
NTSTATUS RD_StartThreads(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ReadLock, &irql);
    const LONG starters = InterlockedIncrement(&Extension->ReadStartCount);
    KeReleaseSpinLock(&Extension->ReadLock, irql);
    if (starters > 1)
    {
        InterlockedDecrement(&Extension->ReadStartCount);
        return STATUS_SUCCESS;
    }

    // Cleared by the one starter only, so no other starter can eat the thread's signal.
    KeClearEvent(&Extension->ReadStartedEvent);
    Extension->L1ThreadStatus = STATUS_SUCCESS;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, USBAGG_L1ReadThread, Extension);
    if (!NT_SUCCESS(status))
    {
        InterlockedExchangePointer((PVOID volatile*)&Extension->L1ThreadHandle, NULL);
        InterlockedExchangePointer((PVOID volatile*)&Extension->L1Thread, NULL);
        InterlockedDecrement(&Extension->ReadStartCount);
        RD_TRACE(Extension, TRACE_LEVEL_ERROR, "L1 read thread not created: 0x%08x", (ULONG)status);
        return status;
    }
    InterlockedExchangePointer((PVOID volatile*)&Extension->L1ThreadHandle, handle);
    KeWaitForSingleObject(&Extension->ReadStartedEvent, Executive, KernelMode, FALSE, NULL);

    PVOID object = NULL;
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL)))
    {
        InterlockedExchangePointer((PVOID volatile*)&Extension->L1Thread, object);
        InterlockedExchangePointer((PVOID volatile*)&Extension->L1ThreadHandle, NULL);
        ZwClose(handle);
    }
    else
    {
        RD_TRACE(Extension, TRACE_LEVEL_ERROR, "L1 read thread not referenced; its handle is kept");
    }

    status = Extension->L1ThreadStatus;
    if (!NT_SUCCESS(status))
    {
        // The thread gave up before serving reads: forget it, so the next read or open tries again.
        RD_TRACE(Extension, TRACE_LEVEL_ERROR, "L1 read thread gave up: 0x%08x", (ULONG)status);
        RD_ReapL1Thread(Extension);
    }
    InterlockedDecrement(&Extension->ReadStartCount);
    return status;
}

// Waits for an acknowledgement of the L1 thread in 100-ms steps, giving up once the thread is
// gone; then clears it. PASSIVE_LEVEL; no lock.
void RD_AwaitL1Ack(_Inout_ TransportDeviceExtension* Extension, _Inout_ PKEVENT Ack)
{
    for (;;)
    {
        LARGE_INTEGER step;
        step.QuadPart = kRdHandshakeStep;
        if (KeWaitForSingleObject(Ack, Executive, KernelMode, FALSE, &step) == STATUS_SUCCESS)
            break;
        if (USBRD_IsReadThreadGone(Extension))
        {
            RD_TRACE(Extension, TRACE_LEVEL_WARNING, "read threads gone before they acknowledged");
            break;
        }
    }
    KeClearEvent(Ack);
}

// Takes back every transfer still with the USB stack before the ring goes: each is cancelled and
// the ring waits until its completion routine has run. The read threads have ended. PASSIVE_LEVEL;
// takes the ring lock in turns, never across a cancel.
void RD_RecallTransfers(_Inout_ TransportDeviceExtension* Extension)
{
    if (USBAGG_FirstPendingL2(Extension) == NULL)
        return;
    RD_TRACE(Extension, TRACE_LEVEL_WARNING, "bulk-IN transfers still in flight at release: cancelling them");
    for (ULONG i = 0; i < Extension->RingCount; ++i)
    {
        if (ReadAcquire((volatile const LONG*)&Extension->Ring[i].State) == UsbSlotSubmitted)
            IoCancelIrp(Extension->Ring[i].Irp);
    }
    while (USBAGG_FirstPendingL2(Extension) != NULL)
    {
        LARGE_INTEGER step;
        step.QuadPart = kRdRecallStep;
        KeWaitForSingleObject(&Extension->L2CompletedListEvent, Executive, KernelMode, FALSE, &step);
        KeClearEvent(&Extension->L2CompletedListEvent);
    }
}

// Frees one slot's buffer and IRP. PASSIVE_LEVEL; no lock.
void RD_FreeSlot(_Inout_ ReadRingSlot* Slot)
{
    if (Slot->Buffer != NULL)
        ExFreePoolWithTag(Slot->Buffer, kUsbPoolTag);
    Slot->Buffer = NULL;
    Slot->Cursor = NULL;
    if (Slot->Irp != NULL)
        IoFreeIrp(Slot->Irp);
    Slot->Irp = NULL;
}

} // namespace

// Table entry of IRP_MJ_READ: queues the read for the read threads, starting them when needed.
// Any IRQL up to DISPATCH_LEVEL (the threads start only at PASSIVE_LEVEL); takes the read lock.
NTSTATUS USBRD_DispatchRead(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (DeviceObject == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    TransportDeviceExtension* ext = UsbExtension(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&ext->OutstandingIrps);
    Irp->IoStatus.Information = 0;

    if (!ext->OpenFlag && !UsbIsUsable(ext))
        status = STATUS_DELETE_PENDING;
    else if (ext->ReadStopping)
        status = STATUS_CANCELLED;
    else
        status = USBRD_StartReadAndQueue(ext, Irp);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    RD_TRACE(ext, TRACE_LEVEL_VERBOSE, "read refused: 0x%08x", (ULONG)status);
    return RD_CompleteHeld(ext, Irp, status);
}

// Starts the read threads when they are not running and the device is started and ready, then
// queues Irp (none: only the start). PASSIVE_LEVEL for a start; takes the read lock.
NTSTATUS USBRD_StartReadAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp)
{
    if (USBRD_IsReadThreadGone(Extension) && UsbIsUsable(Extension))
    {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL)
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status = RD_StartThreads(Extension);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (Irp == NULL)
        return STATUS_SUCCESS;

    KIRQL irql;
    KeAcquireSpinLock(&Extension->ReadLock, &irql);
    if (Irp->Cancel || Extension->ReadStopping)
    {
        IoSetCancelRoutine(Irp, NULL);
        KeReleaseSpinLock(&Extension->ReadLock, irql);
        return STATUS_CANCELLED;
    }
    Irp->Tail.Overlay.DriverContext[0] = Extension;
    IoSetCancelRoutine(Irp, USBRD_ReadCancelRoutine);
    // Cancelled between the test and the routine being set: when the routine can still be taken
    // back the read is refused here; otherwise its cancel routine runs and finds it queued.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        KeReleaseSpinLock(&Extension->ReadLock, irql);
        return STATUS_CANCELLED;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    const BOOLEAN wasEmpty = (BOOLEAN)IsListEmpty(&Extension->ReadQueue);
    InsertTailList(&Extension->ReadQueue, &Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Extension->ReadLock, irql);
    // Set once the lock is free: the L1 thread needs it next. The read may already be taken and
    // even completed by then; the event only makes the L1 thread look at its queue.
    if (wasEmpty)
        KeSetEvent(&Extension->L1ReadQueuedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Stops the read threads and waits until they have ended; Reason goes to the trace. Concurrent
// stoppers wait for the first. PASSIVE_LEVEL (above it only the stop is asked for); no lock.
NTSTATUS USBRD_StopReadThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        // A stop event left set with no thread would end the next thread as soon as it starts.
        if (!USBRD_IsReadThreadGone(Extension))
            KeSetEvent(&Extension->L1StopEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&Extension->ReadStopCount) > 1)
    {
        while (!USBRD_IsReadThreadGone(Extension))
            USBUTL_Sleep(&Extension->SleepEvent, kRdStopPoll);
        InterlockedDecrement(&Extension->ReadStopCount);
        return STATUS_SUCCESS;
    }
    if (!USBRD_IsReadThreadGone(Extension))
    {
        RD_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: stopping the read threads", Reason);
        KeClearEvent(&Extension->L1ExitedEvent);
        KeSetEvent(&Extension->L1StopEvent, IO_NO_INCREMENT, FALSE);
        RD_ReapL1Thread(Extension);
    }
    InterlockedDecrement(&Extension->ReadStopCount);
    return STATUS_SUCCESS;
}

// Pauses (TRUE) or resumes (FALSE) the read threads and waits for the L1 thread's
// acknowledgement; a pause also resets the ring and the carried deframing state. PASSIVE_LEVEL;
// no lock.
void USBRD_PauseResumeRead(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Pause)
{
    if (Extension->L2ThreadHandle == NULL && Extension->L2Thread == NULL)
        return;
    if (!Pause && (ReadUShortNoFence(&Extension->DeviceState) & (kUsbStateRemovalPending | kUsbStateRemoved)) != 0)
    {
        RD_TRACE(Extension, TRACE_LEVEL_INFORMATION, "no read resume: the device is being removed");
        return;
    }
    PKEVENT ack = Pause ? &Extension->ReadPauseAckEvent : &Extension->ReadResumeAckEvent;
    KeClearEvent(ack);
    KeSetEvent(Pause ? &Extension->L1PauseEvent : &Extension->L1ResumeEvent, IO_NO_INCREMENT, FALSE);
    RD_AwaitL1Ack(Extension, ack);
    if (Pause)
    {
        // Acknowledged only once no transfer is with the USB stack, so the slots are free to reset.
        USBAGG_InitReadRing(Extension);
        USBAGG_ResetDeaggState(Extension);
    }
}

// Builds the ring of bulk-IN transfers: one array of slots, each with its buffer and IRP. A ring
// short of memory keeps the slots fully allocated. PASSIVE_LEVEL, at device start; no lock.
NTSTATUS USBRD_AllocateReadBuffers(_Inout_ TransportDeviceExtension* Extension)
{
    if (Extension->Ring != NULL)
        return STATUS_SUCCESS; // built by an earlier start
    Extension->TransferSize = Extension->MaxTransferSize < kUsbMinRingTransferSize ? kUsbMinRingTransferSize
                                                                                  : Extension->MaxTransferSize;
    ULONG count = Extension->RingSize != 0 ? Extension->RingSize : kUsbDefaultRingSize;
    if (Extension->BulkOutPacketSize >= kUsbHighSpeedPacketSize && count < kUsbHighSpeedRingSize)
        count = kUsbHighSpeedRingSize;

    ReadRingSlot* ring =
        static_cast<ReadRingSlot*>(ExAllocatePoolWithTag(g_Mp.PoolType, count * sizeof(ReadRingSlot), kUsbPoolTag));
    if (ring == NULL)
    {
        RD_TRACE(Extension, TRACE_LEVEL_ERROR, "no memory for a ring of %u slots", count);
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(ring, count * sizeof(ReadRingSlot));
    KeInitializeSpinLock(&Extension->RingLock);
    InitializeListHead(&Extension->RingPendingList);
    InitializeListHead(&Extension->RingCompletedList);
    Extension->L1Index = 0;
    Extension->SubmitIndex = 0;

    // The slot IRPs go to the lower device, which needs its own locations.
    CCHAR stackSize = Extension->Self != NULL ? Extension->Self->StackSize : 1;
    if (Extension->LowerDevice != NULL && stackSize <= Extension->LowerDevice->StackSize)
        stackSize = (CCHAR)(Extension->LowerDevice->StackSize + 1);

    ULONG built = 0;
    for (; built < count; ++built)
    {
        ReadRingSlot* slot = &ring[built];
        slot->Status = STATUS_PENDING;
        slot->Length = 0;
        slot->Filled = 0;
        slot->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Extension->TransferSize, kUsbPoolTag));
        slot->Irp = slot->Buffer != NULL ? IoAllocateIrp(stackSize, FALSE) : NULL;
        if (slot->Irp == NULL)
        {
            RD_FreeSlot(slot);
            break;
        }
        slot->Index = (UCHAR)built;
        slot->State = UsbSlotFree;
        slot->Cursor = slot->Buffer;
        slot->Owner = Extension;
    }
    if (built == 0)
    {
        ExFreePoolWithTag(ring, kUsbPoolTag);
        RD_TRACE(Extension, TRACE_LEVEL_ERROR, "no memory for the first ring slot");
        return STATUS_NO_MEMORY;
    }
    if (built < count)
        RD_TRACE(Extension, TRACE_LEVEL_WARNING, "ring runs with %u of %u slots", built, count);
    Extension->Ring = ring;
    Extension->RingCount = built;
    RD_TRACE(Extension, TRACE_LEVEL_INFORMATION, "ring of %u slots of %u bytes", built, Extension->TransferSize);
    return STATUS_SUCCESS;
}

// Frees the ring with every slot's buffer and IRP, first taking back any transfer still with the
// USB stack. The read threads have ended. PASSIVE_LEVEL; takes the ring lock in turns.
void USBRD_FreeReadBuffers(_Inout_ TransportDeviceExtension* Extension)
{
    if (Extension->Ring == NULL)
        return;
    RD_RecallTransfers(Extension);
    for (ULONG i = 0; i < Extension->RingCount; ++i)
        RD_FreeSlot(&Extension->Ring[i]);
    ExFreePoolWithTag(Extension->Ring, kUsbPoolTag);
    Extension->Ring = NULL;
    Extension->RingCount = 0;
}

// IOCTL_VTDEV_LOOPBACK_DATA_PKT: puts Length bytes as they are into the oldest queued read; with
// none queued the bytes are dropped. Returns the read's status. Takes the read lock.
NTSTATUS USBRD_CompleteReadWithData(_In_ PDEVICE_OBJECT Device, _In_reads_bytes_opt_(Length) PVOID Bytes,
                                    _In_ ULONG Length)
{
    if (Device == NULL)
        return STATUS_DELETE_PENDING;
    if (Bytes == NULL && Length > 0)
        return STATUS_INVALID_PARAMETER;
    TransportDeviceExtension* ext = UsbExtension(Device);
    KIRQL irql;
    KeAcquireSpinLock(&ext->ReadLock, &irql);
    PIRP irp = RD_TakeOldestRead(ext);
    if (irp == NULL)
    {
        KeReleaseSpinLock(&ext->ReadLock, irql);
        RD_TRACE(ext, TRACE_LEVEL_VERBOSE, "loopback packet of %u bytes dropped: no read queued", Length);
        return STATUS_SUCCESS;
    }
    ULONG_PTR information = 0;
    const NTSTATUS status = RD_CopyToRequest(ext, irp, static_cast<const UCHAR*>(Bytes), Length, FALSE, &information);
    RD_CompleteToList(ext, irp, status, information);
    KeReleaseSpinLock(&ext->ReadLock, irql);
    return status;
}

// Puts the transfer of the slot at the L1 index whole into the oldest queued read.
// STATUS_UNSUCCESSFUL when no read is queued, else the status the read got. DISPATCH_LEVEL; the
// read lock held.
NTSTATUS USBRD_FillReadIrps(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    if (Extension->Ring == NULL || (ULONG)Extension->L1Index >= Extension->RingCount)
        return STATUS_UNSUCCESSFUL;
    ReadRingSlot* slot = &Extension->Ring[Extension->L1Index];
    RD_AccountTransfer(Extension, slot->Status);
    PIRP irp = RD_TakeOldestRead(Extension);
    if (irp == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = slot->Status;
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status))
    {
        const ULONG length = slot->Length <= Extension->TransferSize ? slot->Length : Extension->TransferSize;
        status = RD_CopyToRequest(Extension, irp, slot->Buffer, length, (BOOLEAN)(Extension->IpMode != 0),
                                  &information);
        if (status == STATUS_BUFFER_TOO_SMALL)
            RD_TRACE(Extension, TRACE_LEVEL_WARNING, "%s: transfer of %u bytes too large for a read of %u: dropped",
                     CallerTag, slot->Length, RD_RequestCapacity(irp));
    }
    RD_CompleteToList(Extension, irp, status, information);
    return status;
}

// Cancel routine of a queued read: releases the cancel spin lock, then moves the read, when it is
// still queued, to the read completion list. DISPATCH_LEVEL; takes the read lock.
void USBRD_ReadCancelRoutine(_In_opt_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    TransportDeviceExtension* ext = RD_QueuedOwner(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&ext->ReadLock, &irql);
    if (USBUTL_IsIrpInQueue(ext, &ext->ReadQueue, Irp, UsbQueueRead, "cancel"))
    {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        RD_CompleteToList(ext, Irp, STATUS_CANCELLED, 0);
    }
    KeReleaseSpinLock(&ext->ReadLock, irql);
}

// TRUE when both the L1 thread's handle and object are gone. Any IRQL; no lock. Every read asks
// this: plain ordered reads, where a compare-exchange would write the extension's cache line.
BOOLEAN USBRD_IsReadThreadGone(_In_ TransportDeviceExtension* Extension)
{
    return (BOOLEAN)(ReadPointerAcquire((PVOID volatile*)&Extension->L1ThreadHandle) == NULL &&
                     ReadPointerAcquire((PVOID volatile*)&Extension->L1Thread) == NULL);
}
