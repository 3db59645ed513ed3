// Entry of IRPs into the transport device's table, the dispatch queue and the dispatch thread that
// serialises device control, power and PnP work, fetches encapsulated responses and suspends,
// resumes and switches the data path, the IRP processor with the private I/O control requests and
// the removal handling of a device that sits in no PnP stack, and the mux-information request to
// the composite filter.
//
// Queue rule: whoever takes an IRP out of the dispatch queue first takes its cancel routine away,
// under the control lock; an IRP whose routine is already gone stays queued, and its cancel routine,
// which needs the same lock, unlinks it and puts it on the control completion list. So a queued IRP
// is completed exactly once, whoever wins.
#include "../../common/vtcommon.h"
#include "../data/mpusb.h"
#include "usbdev.h"
#include "usbtrace.h"
#include "vtioctl.h"

namespace {

#define DSP_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileDsp, kVtTraceIrp, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kDspMuxQueryInputLength = 1;
constexpr KPRIORITY kDspThreadPriority = 24;
constexpr ULONG kDspWaitBlockBytes = 864;
static_assert(kDspWaitBlockBytes >= kUsbDispatchWaitSlots * sizeof(KWAIT_BLOCK), "room for a wait block per slot");

constexpr LONGLONG kDspMillisecond = -10000; // relative 100-ns units
constexpr LONGLONG kDspWaitTimeout = 1000 * kDspMillisecond;
constexpr LONGLONG kDspRetryTimeout = 10 * kDspMillisecond;
constexpr LONGLONG kDspFetchErrorSleep = 5 * kDspMillisecond;
constexpr LONGLONG kDspShortSleep = 10 * kDspMillisecond;
constexpr LONGLONG kDspStopPoll = 300 * kDspMillisecond;
constexpr ULONG kDspSleepPendingWakeups = 10;

// The busy bit the dispatch thread holds while it processes an IRP (it blocks the idle timer).
constexpr ULONG kDspBusyBit = 0x2;
constexpr UCHAR kDspTlpFeature = 0;

// The wait slots of the dispatch thread.
enum DspSlot : ULONG {
    DspSlotLocal = 0,
    DspSlotStop = 1,
    DspSlotIrpQueued = 2,
    DspSlotResponse = 3,
    DspSlotPurge = 4,
    DspSlotSuspend = 5,
    DspSlotResume = 6,
    DspSlotResumeReset = 7,
    DspSlotWakeCheck = 8,
    DspSlotFirstReserved = 9,
    DspSlotLastReserved = 14,
    DspSlotDataOn = 15,
    DspSlotDataOff = 16,
};
static_assert(DspSlotDataOff + 1 == kUsbDispatchWaitSlots, "17 wait slots");

// The thread's own state between rounds.
struct DspThreadState {
    KEVENT Local;             // slot 0 and the reserved slots: nothing sets it
    PKWAIT_BLOCK WaitBlocks;
    BOOLEAN Stopping;
    BOOLEAN Started;          // the started event was set
    BOOLEAN RetryFetch;       // a fetch failed: the next wait is a short one
    USHORT FetchErrors;       // consecutive failed fetches
    ULONG SleepWakeups;       // response wake-ups while a system sleep is pending
};

// Gives back an IRP's remove-lock reference and its count. Any IRQL up to DISPATCH_LEVEL.
void DSP_ReleaseHold(_In_ TransportDeviceExtension* Extension, _In_ PIRP Irp)
{
    IoReleaseRemoveLock(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
}

// Completes an IRP that holds a remove-lock reference, giving the reference back. Any IRQL up to
// DISPATCH_LEVEL; no lock held.
NTSTATUS DSP_CompleteHeld(_In_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    IoSetCancelRoutine(Irp, NULL);
    DSP_ReleaseHold(Extension, Irp);
    return USBUTL_CompleteIrpStatus(Irp, Status, 0);
}

// The interface that carries encapsulated commands and responses.
USHORT DSP_ControlIndex(_In_ const TransportDeviceExtension* Extension)
{
    return Extension->EcmControlInterface ? Extension->ControlInterface : Extension->DataInterface;
}

// Clears the response counter of the interface the dispatch side watches.
void DSP_ClearResponseCounter(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Tag)
{
    USBUTL_ClearInterfaceFlags(Extension, Extension->DataInterface, "response", Tag);
}

// Decrements a response counter that is above 0; a counter at 0 stays there. Any IRQL.
void DSP_DecrementCounter(_Inout_ volatile LONG* Counter)
{
    for (;;)
    {
        LONG seen = ReadNoFence(Counter);
        if (seen <= 0)
            return;
        if (InterlockedCompareExchange(Counter, seen - 1, seen) == seen)
            return;
    }
}

BOOLEAN DSP_CounterAboveZero(_In_ const TransportDeviceExtension* Extension)
{
    volatile LONG* counter = UsbResponseCounter(Extension);
    return (BOOLEAN)(counter != NULL && __atomic_load_n(counter, __ATOMIC_SEQ_CST) > 0);
}

// The data-running flag is read by other threads without a lock.
void DSP_SetDataRunning(_Inout_ TransportDeviceExtension* Extension, _In_ UCHAR Value)
{
    __atomic_store_n(&Extension->DataRunning, Value, __ATOMIC_SEQ_CST);
}

void DSP_Sleep(_Inout_ TransportDeviceExtension* Extension, _In_ LONGLONG Interval)
{
    USBUTL_Sleep(&Extension->SleepEvent, Interval);
}

// Completes what is left in the dispatch queue of a thread that stops: a queued power or PnP IRP
// would otherwise keep the thread, and the device's deletion, waiting for ever. Takes the control
// lock; completes outside it.
void DSP_CompleteLeftovers(_Inout_ TransportDeviceExtension* Extension)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    PLIST_ENTRY entry = Extension->DispatchQueue.Flink;
    while (entry != &Extension->DispatchQueue)
    {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // An IRP whose cancel routine already runs is left to it.
        if (IoSetCancelRoutine(irp, NULL) != NULL)
        {
            RemoveEntryList(entry);
            InsertTailList(&taken, entry);
        }
        entry = next;
    }
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    while (!IsListEmpty(&taken))
    {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        DSP_TRACE(Extension, TRACE_LEVEL_WARNING, "IRP %p (major 0x%x) left at stop: completed", irp,
                  IoGetCurrentIrpStackLocation(irp)->MajorFunction);
        DSP_CompleteHeld(Extension, irp, STATUS_DELETE_PENDING);
    }
}

// TRUE while a cleanup IRP is parked. Takes the control lock.
BOOLEAN DSP_CleanupParked(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    const BOOLEAN parked = (BOOLEAN)(Extension->ParkedCleanupIrp != NULL);
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    return parked;
}

// Fetches announced responses while the counter is above 0. A failed fetch ends the round, so that
// queued IRPs and the stop request are served before it is tried again. Dispatch thread only.
void DSP_FetchResponses(_Inout_ TransportDeviceExtension* Extension, _Inout_ DspThreadState* State)
{
    PDEVICE_OBJECT device = Extension->Self;
    State->RetryFetch = FALSE;
    while (DSP_CounterAboveZero(Extension))
    {
        if (DSP_CleanupParked(Extension) || !(ReadUShortNoFence(&Extension->DeviceState) & kUsbStateStarted) ||
            ReadUCharNoFence(&Extension->ResponseFetchHold))
            return;
        NTSTATUS status = USBENC_GetEncapsulatedResponse(device, DSP_ControlIndex(Extension));
        if (status == STATUS_PENDING)
        {
            // No read is posted: the response waits in the modem, and queueing a read wakes the
            // thread through the response event.
            State->RetryFetch = FALSE;
            return;
        }
        if (NT_SUCCESS(status))
        {
            State->FetchErrors = 0;
        }
        else if (status != STATUS_CANCELLED)
        {
            ++State->FetchErrors;
            if (State->FetchErrors > Extension->RetriesOnError)
            {
                NTSTATUS reset = USBREQ_ResetInterruptPipe(device);
                if (NT_SUCCESS(reset) && UsbIsUsable(Extension))
                {
                    InterlockedExchange(UsbResponseCounter(Extension), 0);
                    State->FetchErrors = 0;
                }
                else
                {
                    // Nothing sets the started bit again: the device is given up.
                    State->FetchErrors = (USHORT)Extension->RetriesOnError;
                    USBMAIN_ChangeDeviceState(Extension, 0, kUsbStateStarted);
                    DSP_TRACE(Extension, TRACE_LEVEL_ERROR, "responses keep failing (0x%08x), reset 0x%08x: device stopped",
                              (ULONG)status, (ULONG)reset);
                }
            }
            DSP_Sleep(Extension, kDspFetchErrorSleep);
        }
        if (status != STATUS_SUCCESS)
        {
            State->RetryFetch = DSP_CounterAboveZero(Extension);
            return;
        }
        DSP_DecrementCounter(UsbResponseCounter(Extension));
    }
}

// Suspends the data path (slot 5). Dispatch thread.
void DSP_Suspend(_Inout_ TransportDeviceExtension* Extension)
{
    if (ReadUCharNoFence(&Extension->Suspended))
        return;
    WriteUCharNoFence(&Extension->Suspended, 1);
    WriteUCharNoFence(&Extension->SuspendDone, 1);
    if (UsbSuspendLowersDtr(Extension))
        USBREQ_ClearDtr(Extension->Self);
    DSP_SetDataRunning(Extension, 0);
    USBRD_PauseResumeRead(Extension, TRUE);
    USBWT_PauseResumeWrite(Extension, TRUE);
    USBINT_PauseInterruptReading(Extension, FALSE, FALSE, "suspend");
    DSP_ClearResponseCounter(Extension, "suspend");
}

// Resumes the data path (slots 6 and 7), resetting the pipes first when asked. Dispatch thread.
void DSP_Resume(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN ResetPipes)
{
    PDEVICE_OBJECT device = Extension->Self;
    if (ResetPipes && NT_SUCCESS(USBREQ_ResetInterruptPipe(device)))
    {
        USBREQ_ResetBulkInPipe(device);
        USBREQ_ResetBulkOutPipe(device);
    }
    WriteUCharNoFence(&Extension->SuspendDone, 0);
    NTSTATUS status = USBREQ_EnableTlpFeature(device, Extension->DataInterface, kDspTlpFeature);
    if (!NT_SUCCESS(status))
        DSP_TRACE(Extension, TRACE_LEVEL_WARNING, "downlink TLP not enabled again on resume: 0x%08x", (ULONG)status);
    WriteUCharNoFence(&Extension->Suspended, 0);
    WriteUCharNoFence(&Extension->IdleSuspended, 0);
    DSP_SetDataRunning(Extension, 1);
    USBRD_PauseResumeRead(Extension, FALSE);
    USBWT_PauseResumeWrite(Extension, FALSE);
    USBINT_ResumeInterruptReading(Extension, "resume");
    USBREQ_SetDtr(device);
}

// Serves the slot a wait returned. Dispatch thread.
void DSP_ServeSlot(_Inout_ TransportDeviceExtension* Extension, _Inout_ DspThreadState* State, _In_ ULONG Slot)
{
    switch (Slot)
    {
    case DspSlotStop: {
        KeClearEvent(&Extension->DispatchStopEvent);
        State->Stopping = TRUE;
        KIRQL irql;
        KeAcquireSpinLock(&Extension->ControlLock, &irql);
        Extension->DispatchStopping = 1;
        KeReleaseSpinLock(&Extension->ControlLock, irql);
        USBENC_PurgeControlQueue(Extension, &Extension->ControlReadQueue, FALSE, "stop");
        break;
    }
    case DspSlotIrpQueued:
        KeClearEvent(&Extension->DispatchIrpQueuedEvent);
        break;
    case DspSlotResponse:
        // Acquire: a binding publishes its record's event here, made just before.
        KeClearEvent(
            static_cast<PKEVENT>(ReadPointerAcquire(&Extension->DispatchWaitArray[DspSlotResponse])));
        if (Extension->SleepPending)
        {
            DSP_Sleep(Extension, kDspShortSleep);
            if (++State->SleepWakeups >= kDspSleepPendingWakeups)
            {
                DSP_ClearResponseCounter(Extension, "sleep");
                State->SleepWakeups = 0;
            }
            break;
        }
        DSP_FetchResponses(Extension, State);
        break;
    case DspSlotPurge:
        KeClearEvent(&Extension->DispatchPurgeEvent);
        USBENC_PurgeControlQueue(Extension, &Extension->DispatchQueue, TRUE, "purge");
        KeSetEvent(&Extension->DispatchPurgeAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case DspSlotSuspend:
        KeClearEvent(&Extension->DispatchSuspendEvent);
        DSP_Suspend(Extension);
        break;
    case DspSlotResume:
        KeClearEvent(&Extension->DispatchResumeEvent);
        DSP_Resume(Extension, FALSE);
        break;
    case DspSlotResumeReset:
        KeClearEvent(&Extension->DispatchResumeResetEvent);
        DSP_Resume(Extension, TRUE);
        break;
    case DspSlotWakeCheck:
        KeClearEvent(&Extension->DispatchWakeCheckEvent);
        if (ReadUCharNoFence(&Extension->Suspended))
            USBPWR_CancelIdleIrp(Extension, "wake");
        DSP_Sleep(Extension, kDspShortSleep);
        break;
    case DspSlotDataOn:
        // Cleared even when not started: a notification event left set would end every wait at once.
        KeClearEvent(&Extension->DispatchDataOnEvent);
        if (ReadUShortNoFence(&Extension->DeviceState) & kUsbStateStarted)
        {
            DSP_SetDataRunning(Extension, 1);
            USBRD_PauseResumeRead(Extension, FALSE);
        }
        break;
    case DspSlotDataOff:
        KeClearEvent(&Extension->DispatchDataOffEvent);
        DSP_SetDataRunning(Extension, 0);
        USBRD_PauseResumeRead(Extension, TRUE);
        break;
    default:
        DSP_TRACE(Extension, TRACE_LEVEL_RESERVED6, "dispatch wait: slot %u", Slot);
        break;
    }
}

// Takes the first queued IRP and processes it. TRUE when one was processed (the next is taken
// without waiting). Dispatch thread; takes the control lock.
BOOLEAN DSP_ProcessNext(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    if (IsListEmpty(&Extension->DispatchQueue) || Extension->CurrentDispatchIrp != NULL)
    {
        KeReleaseSpinLock(&Extension->ControlLock, irql);
        return FALSE;
    }
    PLIST_ENTRY head = Extension->DispatchQueue.Flink;
    PIRP irp = CONTAINING_RECORD(head, IRP, Tail.Overlay.ListEntry);
    if (!USBDSP_MayDispatchIrp(Extension, irp))
    {
        RemoveEntryList(head);
        InsertTailList(&Extension->DispatchQueue, head);
        KeReleaseSpinLock(&Extension->ControlLock, irql);
        return FALSE;
    }
    if (USBPWR_CheckIoWhileSuspended(Extension, irp, kDspBusyBit, "dispatch"))
    {
        KeReleaseSpinLock(&Extension->ControlLock, irql);
        return FALSE;
    }
    // The cancel routine is taken before the IRP leaves the queue; one already claimed by a
    // cancellation stays queued for its cancel routine.
    if (IoSetCancelRoutine(irp, NULL) == NULL)
    {
        KeReleaseSpinLock(&Extension->ControlLock, irql);
        return FALSE;
    }
    RemoveEntryList(head);
    Extension->CurrentDispatchIrp = irp;
    KeReleaseSpinLock(&Extension->ControlLock, irql);

    BOOLEAN removed = FALSE;
    USBDSP_ProcessIrp(Extension->Self, NULL, irp, &removed);

    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    Extension->CurrentDispatchIrp = NULL;
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    USBPWR_ArmIdleTimer(Extension, kDspBusyBit, TRUE, "dispatch");
    return TRUE;
}

// TRUE when the dispatch queue is empty. Takes the control lock.
BOOLEAN DSP_QueueEmpty(_Inout_ TransportDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    BOOLEAN empty = IsListEmpty(&Extension->DispatchQueue);
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    return empty;
}

// Has the read and the write engine purge their queues for a cleanup.
void DSP_SignalEnginePurge(_Inout_ TransportDeviceExtension* Extension)
{
    KeSetEvent(&Extension->ReadPurgeEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Extension->WritePurgeEvent, IO_NO_INCREMENT, FALSE);
}

// The PnP minor codes the miniport manufactures. Each runs under the state event. PASSIVE_LEVEL.
NTSTATUS DSP_QueryRemove(_Inout_ TransportDeviceExtension* Extension)
{
    USBMAIN_ChangeDeviceState(Extension, kUsbStateRemovalPending, kUsbStateUsable);
    Extension->RemovingMark = 1;
    USBCFG_StampDevice(Extension->Pdo, NULL, 0);
    return STATUS_SUCCESS;
}

NTSTATUS DSP_Remove(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _Out_ PBOOLEAN Removed)
{
    PDEVICE_OBJECT device = Extension->Self;
    KeWaitForSingleObject(&Extension->CreateCloseMutex, Executive, KernelMode, FALSE, NULL);
    USBDSP_BeginCleanup(device, Irp, FALSE);
    USBMAIN_ChangeDeviceState(Extension, kUsbStateRemoved, kUsbStateUsable);
    USBCFG_StampDevice(Extension->Pdo, NULL, 0);
    Extension->RemovedMark = 1;
    Extension->RemovingMark = 1;
    // No transport device is created while this one goes away.
    KeWaitForSingleObject(&g_Usb.CreateRemoveGate, Executive, KernelMode, FALSE, NULL);
    DSP_ClearResponseCounter(Extension, "remove");
    USBINT_StopInterruptThread(Extension, "remove");
    DSP_ClearResponseCounter(Extension, "remove");
    IoReleaseRemoveLockAndWait(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
    KeSetEvent(&g_Usb.CreateRemoveGate, IO_NO_INCREMENT, FALSE);
    KeReleaseMutex(&Extension->CreateCloseMutex, FALSE);
    *Removed = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS DSP_SurpriseRemoval(_Inout_ TransportDeviceExtension* Extension)
{
    USBMAIN_ChangeDeviceState(Extension, kUsbStateRemovalPending, kUsbStateUsable);
    USBCFG_StampDevice(Extension->Pdo, NULL, 0);
    USBENC_PurgeControlQueue(Extension, &Extension->ControlReadQueue, FALSE, "surprise");
    USBINT_PauseInterruptReading(Extension, TRUE, TRUE, "surprise");
    KeWaitForSingleObject(&Extension->CreateCloseMutex, Executive, KernelMode, FALSE, NULL);
    Extension->RemovingMark = 1;
    USBUTL_StopReadWrite(Extension->Self);
    DSP_ClearResponseCounter(Extension, "surprise");
    KeReleaseMutex(&Extension->CreateCloseMutex, FALSE);
    return STATUS_SUCCESS;
}

// The PnP IRPs: the three the miniport sends are handled here and completed; any other goes down.
// PASSIVE_LEVEL. Sets *Forwarded when the IRP was passed to the lower device (and is gone).
NTSTATUS DSP_ProcessPnp(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ UCHAR Minor,
                        _Out_ PBOOLEAN Removed, _Out_ PBOOLEAN Forwarded)
{
    *Forwarded = FALSE;
    if (Minor != IRP_MN_QUERY_REMOVE_DEVICE && Minor != IRP_MN_REMOVE_DEVICE && Minor != IRP_MN_SURPRISE_REMOVAL)
    {
        DSP_TRACE(Extension, TRACE_LEVEL_INFORMATION, "PnP minor 0x%x passed down", Minor);
        *Forwarded = TRUE;
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = IoCallDriver(Extension->LowerDevice, Irp);
        DSP_ReleaseHold(Extension, Irp);
        return status;
    }
    KeWaitForSingleObject(&Extension->StateEvent, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status;
    if (Minor == IRP_MN_QUERY_REMOVE_DEVICE)
        status = DSP_QueryRemove(Extension);
    else if (Minor == IRP_MN_REMOVE_DEVICE)
        status = DSP_Remove(Extension, Irp, Removed);
    else
        status = DSP_SurpriseRemoval(Extension);
    KeSetEvent(&Extension->StateEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

// The private I/O control requests of the transport device.
NTSTATUS DSP_ProcessDeviceControl(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                                  _In_ PIO_STACK_LOCATION Location)
{
    Irp->IoStatus.Information = 0;
    switch (Location->Parameters.DeviceIoControl.IoControlCode)
    {
    case IOCTL_VTDEV_LOOPBACK_DATA_PKT:
        return USBRD_CompleteReadWithData(Extension->Self, Irp->AssociatedIrp.SystemBuffer,
                                          Location->Parameters.DeviceIoControl.OutputBufferLength);
    case IOCTL_VTDEV_SEND_CONTROL: {
        NTSTATUS status = USBENC_SendEncapsulatedCommand(Extension->Self, DSP_ControlIndex(Extension), Irp);
        Irp->IoStatus.Information = 0;
        return status;
    }
    case IOCTL_VTDEV_READ_CONTROL:
        // Queued at the entry; one that gets here was not.
        return STATUS_UNSUCCESSFUL;
    default:
        DSP_TRACE(Extension, TRACE_LEVEL_WARNING, "unknown control code 0x%08x",
                  Location->Parameters.DeviceIoControl.IoControlCode);
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

// Table entry of every major code without a handler of its own: processed in the caller's
// context. Any IRQL up to DISPATCH_LEVEL (the pipe work of a cleanup needs PASSIVE_LEVEL).
NTSTATUS USBDSP_DispatchDefault(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    TransportDeviceExtension* ext = DeviceObject != NULL ? UsbExtension(DeviceObject) : NULL;
    if (ext == NULL || ext->LowerDevice == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    USBUTL_LogIrpName(Irp, IoGetCurrentIrpStackLocation(Irp), DeviceObject, DeviceObject, KeGetCurrentIrql());
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&ext->OutstandingIrps);
    BOOLEAN removed = FALSE;
    return USBDSP_ProcessIrp(DeviceObject, DeviceObject, Irp, &removed);
}

// Table entry of DEVICE_CONTROL, POWER and PNP: control reads go to their own queue, everything
// else to the dispatch thread. Any IRQL up to DISPATCH_LEVEL (PnP at PASSIVE_LEVEL).
NTSTATUS USBDSP_DispatchQueued(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    TransportDeviceExtension* ext = DeviceObject != NULL ? UsbExtension(DeviceObject) : NULL;
    if (ext == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&ext->OutstandingIrps);
    const KIRQL irql = KeGetCurrentIrql();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL)
    {
        if (!UsbIsUsable(ext) && !(ReadUShortNoFence(&ext->DeviceState) & kUsbStateOpen))
            return DSP_CompleteHeld(ext, Irp, STATUS_DELETE_PENDING);
        if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_VTDEV_READ_CONTROL)
            return USBENC_QueueReadControl(DeviceObject, Irp, irql);
    }
    else if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
    {
        // Stop the traffic at once; the rest of the removal waits its turn in the queue.
        USBMAIN_ChangeDeviceState(ext, kUsbStateRemovalPending, kUsbStateUsable);
        USBINT_PauseInterruptReading(ext, FALSE, FALSE, "surprise");
        WriteUCharNoFence(&ext->ResponseFetchHold, 1);
        DSP_ClearResponseCounter(ext, "surprise");
    }
    return USBDSP_QueueIrp(DeviceObject, Irp, irql);
}

// Queues an IRP for the dispatch thread; power IRPs go in front. Takes the control lock (without
// raising when the caller is at DISPATCH_LEVEL).
NTSTATUS USBDSP_QueueIrp(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_ KIRQL CallerIrql)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    KIRQL irql = CallerIrql;
    if (CallerIrql >= DISPATCH_LEVEL)
        KeAcquireSpinLockAtDpcLevel(&ext->ControlLock);
    else
        KeAcquireSpinLock(&ext->ControlLock, &irql);
    auto release = [&] {
        if (CallerIrql >= DISPATCH_LEVEL)
            KeReleaseSpinLockFromDpcLevel(&ext->ControlLock);
        else
            KeReleaseSpinLock(&ext->ControlLock, irql);
    };

    // A thread that stops takes nothing more: the IRP would never be processed.
    if (Irp->Cancel || ext->DispatchStopping)
    {
        const NTSTATUS status = Irp->Cancel ? STATUS_CANCELLED : STATUS_DELETE_PENDING;
        release();
        if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        return DSP_CompleteHeld(ext, Irp, status);
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    Irp->Tail.Overlay.DriverContext[0] = ext;
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER)
        USBPWR_QueuePowerIrpFirst(ext, Irp);
    else
        InsertTailList(&ext->DispatchQueue, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, USBDSP_CancelQueuedIrp);
    // Cancelled between the test above and the routine being set: when the routine can still be
    // taken back the IRP is cancelled here, else its cancel routine finds it queued.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        release();
        DSP_ReleaseHold(ext, Irp);
        USBUTL_CompleteIrpStatus(Irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    release();
    KeSetEvent(&ext->DispatchIrpQueuedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Cancel routine of a queued IRP: entered with the cancel spin lock held, which it releases
// first; then, under the control lock, moves the IRP to the control completion list.
void USBDSP_CancelQueuedIrp(_In_opt_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(Irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&ext->ControlLock, &irql);
    if (USBUTL_IsIrpInQueue(ext, &ext->DispatchQueue, Irp, UsbQueueControl, "cancel"))
    {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_CANCELLED;
        InsertTailList(&ext->ControlCompletionList, &Irp->Tail.Overlay.ListEntry);
        KeSetEvent(&ext->ControlListEvent, IO_NO_INCREMENT, FALSE);
    }
    else
    {
        // Taken out by someone who could not take the routine: never happens under the queue
        // rule; the routine goes back on the IRP for that holder.
        IoSetCancelRoutine(Irp, USBDSP_CancelQueuedIrp);
    }
    KeReleaseSpinLock(&ext->ControlLock, irql);
}

// Starts the dispatch thread and waits until it runs. STATUS_NO_MEMORY when the thread gave up.
// PASSIVE_LEVEL.
NTSTATUS USBDSP_StartDispatchThread(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    WritePointerNoFence(&ext->DispatchWaitArray[DspSlotResponse], UsbResponseEvent(ext));
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (ext->DispatchThreadHandle != NULL || ext->DispatchThread != NULL)
        return STATUS_SUCCESS;
    KeInitializeEvent(&ext->DispatchPurgeAckEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->ReadPurgeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->WritePurgeEvent, NotificationEvent, FALSE);
    KeClearEvent(&ext->DispatchStartedEvent);
    ext->DispatchThreadStatus = STATUS_SUCCESS;
    ext->DispatchStopping = 0;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, USBDSP_DispatchThread, ext);
    if (!NT_SUCCESS(status))
    {
        ext->DispatchThreadHandle = NULL;
        ext->DispatchThread = NULL;
        DSP_TRACE(ext, TRACE_LEVEL_ERROR, "dispatch thread not created: 0x%08x", (ULONG)status);
        return status;
    }
    ext->DispatchThreadHandle = handle;
    KeWaitForSingleObject(&ext->DispatchStartedEvent, Executive, KernelMode, FALSE, NULL);
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status))
    {
        DSP_TRACE(ext, TRACE_LEVEL_ERROR, "dispatch thread not referenced: 0x%08x", (ULONG)status);
        return status;
    }
    InterlockedExchangePointer((PVOID volatile*)&ext->DispatchThread, object);
    ZwClose(handle);
    InterlockedExchangePointer((PVOID volatile*)&ext->DispatchThreadHandle, NULL);
    if (!NT_SUCCESS(ext->DispatchThreadStatus))
    {
        // The thread ended before its first wait: the device cannot work without it.
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
        InterlockedExchangePointer((PVOID volatile*)&ext->DispatchThread, NULL);
        return ext->DispatchThreadStatus;
    }
    return STATUS_SUCCESS;
}

// Stops the dispatch thread and waits for it. A second caller waits until the first is done.
// PASSIVE_LEVEL.
NTSTATUS USBDSP_StopDispatchThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    auto current = [](PVOID* field) { return InterlockedCompareExchangePointer((PVOID volatile*)field, NULL, NULL); };
    if (InterlockedIncrement(&Extension->DispatchStopCount) > 1)
    {
        while (current((PVOID*)&Extension->DispatchThreadHandle) != NULL ||
               current((PVOID*)&Extension->DispatchThread) != NULL)
            DSP_Sleep(Extension, kDspStopPoll);
        InterlockedDecrement(&Extension->DispatchStopCount);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PVOID object = current((PVOID*)&Extension->DispatchThread);
    HANDLE handle = current((PVOID*)&Extension->DispatchThreadHandle);
    if (object != NULL || handle != NULL)
    {
        DSP_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: stopping the dispatch thread", CallerTag);
        KeClearEvent(&Extension->DispatchExitedEvent);
        KeSetEvent(&Extension->DispatchStopEvent, IO_NO_INCREMENT, FALSE);
        if (object != NULL)
        {
            status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(object);
        }
        else
        {
            status = KeWaitForSingleObject(&Extension->DispatchExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        if (handle != NULL)
            ZwClose(handle);
        InterlockedExchangePointer((PVOID volatile*)&Extension->DispatchThreadHandle, NULL);
        InterlockedExchangePointer((PVOID volatile*)&Extension->DispatchThread, NULL);
    }
    InterlockedDecrement(&Extension->DispatchStopCount);
    return status;
}

// The dispatch thread: processes queued IRPs one at a time and serves its wait slots until it is
// stopped and its queue is empty. PASSIVE_LEVEL; takes the control lock in turns.
void USBDSP_DispatchThread(_In_ PVOID Context)
{
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(Context);
    DspThreadState state = {};
    KeInitializeEvent(&state.Local, NotificationEvent, FALSE);
    state.WaitBlocks = static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Mp.PoolType, kDspWaitBlockBytes, kUsbPoolTag));
    if (state.WaitBlocks == NULL)
    {
        // The starter waits for the started event: it learns why from the status.
        ext->DispatchThreadStatus = STATUS_NO_MEMORY;
        KeSetEvent(&ext->DispatchExitedEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&ext->DispatchStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeSetPriorityThread(KeGetCurrentThread(), kDspThreadPriority);
    WriteUCharNoFence(&ext->ResponseFetchHold, 0);

    PVOID* slots = ext->DispatchWaitArray;
    slots[DspSlotLocal] = &state.Local;
    slots[DspSlotStop] = &ext->DispatchStopEvent;
    slots[DspSlotIrpQueued] = &ext->DispatchIrpQueuedEvent;
    // A binding to the event table may set the response slot meanwhile.
    InterlockedCompareExchangePointer(&slots[DspSlotResponse], UsbResponseEvent(ext), NULL);
    slots[DspSlotPurge] = &ext->DispatchPurgeEvent;
    slots[DspSlotSuspend] = &ext->DispatchSuspendEvent;
    slots[DspSlotResume] = &ext->DispatchResumeEvent;
    slots[DspSlotResumeReset] = &ext->DispatchResumeResetEvent;
    slots[DspSlotWakeCheck] = &ext->DispatchWakeCheckEvent;
    for (ULONG slot = DspSlotFirstReserved; slot <= DspSlotLastReserved; ++slot)
        slots[slot] = &state.Local;
    slots[DspSlotDataOn] = &ext->DispatchDataOnEvent;
    slots[DspSlotDataOff] = &ext->DispatchDataOffEvent;

    for (;;)
    {
        if (state.Stopping)
        {
            USBENC_PurgeControlQueue(ext, &ext->DispatchQueue, TRUE, "stopping");
            DSP_CompleteLeftovers(ext);
            if (DSP_QueueEmpty(ext))
                break;
        }
        else
        {
            if (!DSP_CleanupParked(ext))
            {
                if (!state.RetryFetch && DSP_CounterAboveZero(ext) && !ReadUCharNoFence(&ext->ResponseFetchHold))
                    DSP_FetchResponses(ext, &state);
                if (DSP_ProcessNext(ext))
                    continue;
            }
        }

        if (!state.Started)
        {
            state.Started = TRUE;
            KeSetEvent(&ext->DispatchStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = state.RetryFetch ? kDspRetryTimeout : kDspWaitTimeout;
        NTSTATUS status = KeWaitForMultipleObjects(kUsbDispatchWaitSlots, slots, WaitAny, Executive, KernelMode, FALSE,
                                                   &timeout, state.WaitBlocks);
        if (state.Stopping)
            continue;
        if (status == STATUS_TIMEOUT)
        {
            // A failed fetch is tried again after the short wait.
            if (state.RetryFetch)
            {
                state.RetryFetch = FALSE;
                if (!ReadUCharNoFence(&ext->ResponseFetchHold))
                    DSP_FetchResponses(ext, &state);
            }
            DSP_TRACE(ext, TRACE_LEVEL_RESERVED6, "dispatch wait: time-out");
            continue;
        }
        const ULONG slot = (ULONG)(status - STATUS_WAIT_0);
        if (slot < kUsbDispatchWaitSlots)
            DSP_ServeSlot(ext, &state, slot);
    }

    ExFreePoolWithTag(state.WaitBlocks, kUsbPoolTag);
    DSP_TRACE(ext, TRACE_LEVEL_INFORMATION, "dispatch thread ends");
    KeSetEvent(&ext->DispatchExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Holds back a REMOVE while other IRPs still hold the remove lock, waking a suspended device so
// that they can finish. Control lock held.
BOOLEAN USBDSP_MayDispatchIrp(_Inout_ TransportDeviceExtension* Extension, _In_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction != IRP_MJ_PNP || location->MinorFunction != IRP_MN_REMOVE_DEVICE)
        return TRUE;
    if (__atomic_load_n(&Extension->OutstandingIrps, __ATOMIC_SEQ_CST) <= 1)
        return TRUE;
    if (ReadUCharNoFence(&Extension->Suspended))
        KeSetEvent(&Extension->DispatchWakeCheckEvent, IO_NO_INCREMENT, FALSE);
    else
        USBPWR_CancelIdleTimer(Extension, kDspBusyBit, TRUE, "remove");
    return FALSE;
}

// Processes one IRP that holds a remove-lock reference: by major function, then completes it
// unless it is pending or was passed on. PASSIVE_LEVEL from the dispatch thread; the caller's
// IRQL from the immediate entry.
NTSTATUS USBDSP_ProcessIrp(_In_ PDEVICE_OBJECT Device, _In_opt_ PDEVICE_OBJECT EntryDevice, _Inout_ PIRP Irp,
                           _Out_ PBOOLEAN Removed)
{
    UNREFERENCED_PARAMETER(EntryDevice);
    TransportDeviceExtension* ext = UsbExtension(Device);
    *Removed = FALSE;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR major = location->MajorFunction;
    const UCHAR minor = location->MinorFunction;
    if (major == IRP_MJ_DEVICE_CONTROL && !(ReadUShortNoFence(&ext->DeviceState) & kUsbStateOpen) && !UsbIsUsable(ext))
        return DSP_CompleteHeld(ext, Irp, STATUS_DELETE_PENDING);

    NTSTATUS status;
    switch (major)
    {
    case IRP_MJ_DEVICE_CONTROL:
        status = DSP_ProcessDeviceControl(ext, Irp, location);
        break;
    case IRP_MJ_CLEANUP:
        status = USBDSP_BeginCleanup(Device, Irp, TRUE);
        // Parked and marked pending: the purge may have completed it already.
        if (status == STATUS_PENDING)
            return STATUS_PENDING;
        break;
    case IRP_MJ_POWER:
        // The power code owns the IRP from here, its remove-lock reference included.
        USBPWR_DispatchPower(ext, Irp, location);
        return STATUS_SUCCESS;
    case IRP_MJ_PNP: {
        BOOLEAN forwarded = FALSE;
        status = DSP_ProcessPnp(ext, Irp, minor, Removed, &forwarded);
        if (forwarded)
            return status;
        break;
    }
    default:
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(ext->LowerDevice, Irp);
        DSP_ReleaseHold(ext, Irp);
        return status;
    }

    if (status == STATUS_PENDING)
    {
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    }
    // A REMOVE gave its reference back while it waited for the others.
    if (!*Removed)
        DSP_ReleaseHold(ext, Irp);
    return USBUTL_CompleteIrpStatus(Irp, status, Irp->IoStatus.Information);
}

// Starts a cleanup: parks the IRP (one at a time, marked pending) when asked, aborts the data pipes
// and has the read and write engines purge their queues; the parked IRP completes when both have
// reported (USBUTL_PurgeDone), so the caller leaves it alone once it is parked. PASSIVE_LEVEL for
// the pipe aborts; takes the control lock.
NTSTATUS USBDSP_BeginCleanup(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_ BOOLEAN Park)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    // Before the IRP is parked: once parked, the purge may complete it on another thread.
    Irp->IoStatus.Information = 0;
    if (Park)
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext->ControlLock, &irql);
        if (ext->ParkedCleanupIrp != NULL)
        {
            KeReleaseSpinLock(&ext->ControlLock, irql);
            return STATUS_CANCELLED;
        }
        IoMarkIrpPending(Irp);
        ext->ParkedCleanupIrp = Irp;
        // A new hand-shake: reports left over from an earlier purge do not count for this one.
        ext->PurgeState = 0;
        KeReleaseSpinLock(&ext->ControlLock, irql);
    }
    USBREQ_AbortPipe(Device, ext->BulkInPipe, ext->DataInterface);
    USBREQ_AbortPipe(Device, ext->BulkOutPipe, ext->DataInterface);
    DSP_SignalEnginePurge(ext);
    return STATUS_PENDING;
}

// Asks the composite filter for the MuxInterfaceInfo of an interface into the extension and waits
// for the answer. A refused request leaves the interface number and zeros, which reads as an
// interface without multiplexing. PASSIVE_LEVEL; no lock.
void USBDSP_QueryMuxInfo(_Inout_ TransportDeviceExtension* Extension, _In_ UCHAR InterfaceNumber)
{
    // Every query starts from a clean answer, so a refusal never leaves an earlier answer behind.
    RtlZeroMemory(&Extension->Mux, sizeof(Extension->Mux));
    Extension->Mux.InterfaceNumber = InterfaceNumber;
    if (Extension->LowerDevice == NULL)
        return;
    PIRP irp = IoAllocateIrp((CCHAR)(Extension->LowerDevice->StackSize + 1), FALSE);
    if (irp == NULL)
    {
        DSP_TRACE(Extension, TRACE_LEVEL_ERROR, "mux information of interface %u not asked: no IRP", InterfaceNumber);
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    irp->AssociatedIrp.SystemBuffer = &Extension->Mux;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_GET_MUX_INFO;
    next->Parameters.DeviceIoControl.InputBufferLength = kDspMuxQueryInputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(MuxInterfaceInfo);
    IoSetCompletionRoutine(irp, USBDSP_IoctlCompletion, NULL, TRUE, TRUE, TRUE);
    if (IoCallDriver(Extension->LowerDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    IoFreeIrp(irp);
    // The answer is about the interface asked for; byte 0 is the sender's.
    Extension->Mux.InterfaceNumber = InterfaceNumber;
    DSP_TRACE(Extension, TRACE_LEVEL_INFORMATION, "interface %u: base %u, mux %u", InterfaceNumber,
              Extension->Mux.BaseInterface, Extension->Mux.MuxFlag);
}

// Completion of the mux-information request: wakes the sender. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBDSP_IoctlCompletion(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);
    if (Irp->UserEvent != NULL)
        KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
