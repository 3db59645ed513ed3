// Write requests of the transport device: the IRP_MJ_WRITE entry, the start of the write thread
// and the queueing of requests for it, the thread's stop, pause and resume, and the cancel routine
// of a write request. The write thread itself and the transfer descriptors are in usbmwt.cpp.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"

#define WT_TRACE(Extension, Level, Format, ...)                                                                     \
    USB_TRACE((Extension), kUsbFileWt, kVtTraceWrite, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr LONGLONG kWtStopPoll = -300LL * 10000; // a concurrent stopper looks again every 300 ms

// Gives back what the entry took for a write it does not queue and completes it. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS WT_FinishAtEntry(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                          _In_ ULONG_PTR Information)
{
    IoReleaseRemoveLock(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, Status, Information);
}

BOOLEAN WT_HasWriteThread(_In_ TransportDeviceExtension* Extension)
{
    return (BOOLEAN)(InterlockedCompareExchangePointer(&Extension->WriteThreadHandle, NULL, NULL) != NULL ||
                     InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WriteThread), NULL,
                                                       NULL) != NULL);
}

// Creates the write thread and waits until it runs (or gave up). PASSIVE_LEVEL; no lock held.
NTSTATUS WT_CreateWriteThread(_Inout_ TransportDeviceExtension* Extension)
{
    KeClearEvent(&Extension->WriteStartedEvent);
    KeClearEvent(&Extension->WriteStopEvent);
    Extension->WriteThreadStatus = STATUS_SUCCESS;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, USBMWT_WriteThread,
                                           Extension);
    if (!NT_SUCCESS(status))
    {
        WT_TRACE(Extension, TRACE_LEVEL_ERROR, "write thread not created: 0x%08x", (ULONG)status);
        InterlockedExchangePointer(&Extension->WriteThreadHandle, NULL);
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WriteThread), NULL);
        return status;
    }
    InterlockedExchangePointer(&Extension->WriteThreadHandle, handle);
    KeWaitForSingleObject(&Extension->WriteStartedEvent, Executive, KernelMode, FALSE, NULL);

    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL);
    if (NT_SUCCESS(status))
    {
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WriteThread), thread);
        ZwClose(handle);
        InterlockedExchangePointer(&Extension->WriteThreadHandle, NULL);
    }
    else
    {
        // The handle stays: the stop waits for the exited event and closes it.
        WT_TRACE(Extension, TRACE_LEVEL_ERROR, "write thread object not referenced: 0x%08x", (ULONG)status);
    }

    // A thread that gave up before its first wait has ended or is ending: forget it, so that the
    // next write tries again, and report why.
    const NTSTATUS threadStatus = Extension->WriteThreadStatus;
    if (!NT_SUCCESS(threadStatus))
    {
        WT_TRACE(Extension, TRACE_LEVEL_ERROR, "write thread gave up: 0x%08x", (ULONG)threadStatus);
        if (thread != NULL)
        {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WriteThread), NULL);
        }
        else
        {
            KeWaitForSingleObject(&Extension->WriteExitedEvent, Executive, KernelMode, FALSE, NULL);
            ZwClose(handle);
            InterlockedExchangePointer(&Extension->WriteThreadHandle, NULL);
        }
        return threadStatus;
    }
    return STATUS_SUCCESS;
}

} // namespace

// Table entry of IRP_MJ_WRITE: refuses what cannot be sent, queues the rest for the write thread.
// Any IRQL up to DISPATCH_LEVEL (the thread is started only at PASSIVE_LEVEL); takes the write lock.
NTSTATUS USBWT_DispatchWrite(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (DeviceObject == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    TransportDeviceExtension* ext = UsbExtension(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&ext->OutstandingIrps);

    // Data that cannot reach the modem is refused, never reported as sent.
    if (!UsbIsUsable(ext) || !ext->OpenFlag)
        return WT_FinishAtEntry(ext, Irp, STATUS_DELETE_PENDING, 0);

    const ULONG length = Irp->MdlAddress != NULL ? USBUTL_MdlChainLength(Irp->MdlAddress)
                                                 : IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    if (length == 0)
        return WT_FinishAtEntry(ext, Irp, STATUS_SUCCESS, 0);
    if (Irp->MdlAddress == NULL && Irp->AssociatedIrp.SystemBuffer == NULL)
    {
        WT_TRACE(ext, TRACE_LEVEL_ERROR, "write of %u bytes without a buffer refused", length);
        return WT_FinishAtEntry(ext, Irp, STATUS_INVALID_PARAMETER, 0);
    }

    status = USBWT_StartWriteAndQueue(ext, Irp);
    if (status == STATUS_PENDING)
        return status;
    return WT_FinishAtEntry(ext, Irp, status, 0);
}

// Starts the write thread when there is none, then queues the IRP (none: only the start).
// Any IRQL up to DISPATCH_LEVEL; the start needs PASSIVE_LEVEL. Takes the write lock.
NTSTATUS USBWT_StartWriteAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp)
{
    if (!UsbIsUsable(Extension))
        return STATUS_DELETE_PENDING;

    if (!WT_HasWriteThread(Extension))
    {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL)
            return STATUS_UNSUCCESSFUL;
        // One starter creates the thread; a concurrent one queues behind it.
        NTSTATUS status = STATUS_SUCCESS;
        if (InterlockedIncrement(&Extension->WriteStartCount) == 1 && !WT_HasWriteThread(Extension))
            status = WT_CreateWriteThread(Extension);
        InterlockedDecrement(&Extension->WriteStartCount);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (Irp == NULL)
        return STATUS_SUCCESS;

    // A write wakes a selectively suspended device (or keeps the idle timer from running out).
    USBPWR_CheckIoWhileSuspended(Extension, Irp, kUsbWriteBusyBit, "write");

    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteLock, &irql);
    if (Irp->Cancel)
    {
        IoSetCancelRoutine(Irp, NULL);
        KeReleaseSpinLock(&Extension->WriteLock, irql);
        return STATUS_CANCELLED;
    }
    IoSetCancelRoutine(Irp, USBWT_WriteCancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        // Cancelled while the routine went in, and taken back before it could run.
        KeReleaseSpinLock(&Extension->WriteLock, irql);
        return STATUS_CANCELLED;
    }
    // (A cancel routine already claimed waits for the write lock and finds the IRP queued.)
    Irp->IoStatus.Status = STATUS_PENDING;
    Irp->IoStatus.Information = 0; // bytes already sent
    IoMarkIrpPending(Irp);
    const BOOLEAN wasEmpty = (BOOLEAN)IsListEmpty(&Extension->WriteQueue);
    InsertTailList(&Extension->WriteQueue, &Irp->Tail.Overlay.ListEntry);
    if (wasEmpty)
        KeSetEvent(&Extension->WriteQueuedEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Extension->WriteLock, irql);
    return STATUS_PENDING;
}

// Stops the write thread and waits until it has ended; Reason only goes to the trace. PASSIVE_LEVEL
// (above it only the stop event is set); no lock held.
NTSTATUS USBWT_StopWriteThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        KeSetEvent(&Extension->WriteStopEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&Extension->WriteStopCount) > 1)
    {
        while (WT_HasWriteThread(Extension))
            USBUTL_Sleep(&Extension->SleepEvent, kWtStopPoll);
        InterlockedDecrement(&Extension->WriteStopCount);
        return STATUS_SUCCESS;
    }

    NTSTATUS status = STATUS_SUCCESS;
    PVOID thread = Extension->WriteThread;
    HANDLE handle = Extension->WriteThreadHandle;
    if (thread != NULL || handle != NULL)
    {
        WT_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: stopping the write thread", Reason);
        KeClearEvent(&Extension->WriteExitedEvent);
        KeSetEvent(&Extension->WriteStopEvent, IO_NO_INCREMENT, FALSE);
        if (thread != NULL)
        {
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WriteThread), NULL);
        }
        else
        {
            status = KeWaitForSingleObject(&Extension->WriteExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        if (handle != NULL)
        {
            ZwClose(handle);
            InterlockedExchangePointer(&Extension->WriteThreadHandle, NULL);
        }
    }
    InterlockedDecrement(&Extension->WriteStopCount);
    return status;
}

// Asks the write thread to pause (TRUE) or resume (FALSE) and returns without waiting; a resume is
// refused once removal is pending or done. Any IRQL up to DISPATCH_LEVEL; no lock.
void USBWT_PauseResumeWrite(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Pause)
{
    if (!WT_HasWriteThread(Extension))
        return;
    if (Pause)
    {
        KeSetEvent(&Extension->WritePauseEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (ReadUShortNoFence(&Extension->DeviceState) & (kUsbStateRemovalPending | kUsbStateRemoved))
    {
        WT_TRACE(Extension, TRACE_LEVEL_INFORMATION, "write resume refused: the device is being removed");
        return;
    }
    KeSetEvent(&Extension->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
}

// Cancel routine of a write request. DISPATCH_LEVEL, entered with the cancel spin lock held, which
// it releases before it takes the write lock.
void USBWT_WriteCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    USBMWT_CancelRoutine(UsbExtension(DeviceObject), Irp);
}
