// Entry of IRPs into the transport device's table, and the mux-information request to the
// composite filter.
//
// Minimal form: the dispatch thread and the IRP processor (queueing, control sends and reads,
// PnP and power work, suspend and resume, purges) complete this file; until then the queued entry
// refuses what it would queue, and the immediate entry cancels the device's queues for a cleanup
// and passes everything else to the lower device.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"
#include "vtioctl.h"

namespace {

#define DSP_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileDsp, kVtTraceIrp, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kDspMuxQueryInputLength = 1;

// Gives back an IRP's remove-lock reference and its count, then completes it.
NTSTATUS DSP_CompleteHeld(_In_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    IoSetCancelRoutine(Irp, NULL);
    USBUTL_CompleteIrpStatusNoTrace(Irp, Status, 0);
    IoReleaseRemoveLock(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
    return Status;
}

} // namespace

// Table entry of every major code without a handler of its own: processed in the caller's
// context. PASSIVE_LEVEL for a cleanup; any IRQL up to DISPATCH_LEVEL otherwise.
NTSTATUS USBDSP_DispatchDefault(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    TransportDeviceExtension* ext = DeviceObject != NULL ? UsbExtension(DeviceObject) : NULL;
    if (ext == NULL || ext->LowerDevice == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&ext->OutstandingIrps);
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CLEANUP)
    {
        USBUTL_PurgeAllQueues(ext);
        return DSP_CompleteHeld(ext, Irp, STATUS_SUCCESS);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(ext->LowerDevice, Irp);
    IoReleaseRemoveLock(ext->RemoveLockPointer, Irp);
    InterlockedDecrement(&ext->OutstandingIrps);
    return status;
}

// Table entry of DEVICE_CONTROL, POWER and PNP. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBDSP_DispatchQueued(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    TransportDeviceExtension* ext = DeviceObject != NULL ? UsbExtension(DeviceObject) : NULL;
    if (ext == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    NTSTATUS status = IoAcquireRemoveLock(ext->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&ext->OutstandingIrps);
    DSP_TRACE(ext, TRACE_LEVEL_WARNING, "IRP %p (major 0x%x) refused: no dispatch thread", Irp,
              IoGetCurrentIrpStackLocation(Irp)->MajorFunction);
    return DSP_CompleteHeld(ext, Irp, STATUS_NOT_SUPPORTED);
}

// Starts the dispatch thread. PASSIVE_LEVEL.
NTSTATUS USBDSP_StartDispatchThread(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    ext->DispatchWaitArray[3] = ext->ResponseEvent;
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Stops the dispatch thread. PASSIVE_LEVEL.
NTSTATUS USBDSP_StopDispatchThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(CallerTag);
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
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
