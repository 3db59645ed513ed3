// IRP dispatch of the serial driver: every IRP of a port but reads and writes comes here.
//
// Minimal form: the per-port dispatch thread, its queue and the full IRP processor complete this
// file. Until then the IRPs are processed inline: START configures the port and makes its COM name,
// SURPRISE_REMOVAL and REMOVE take the port off its stack (destroying it when nothing holds it),
// other PnP and power IRPs pass down, a port can be opened and closed once at a time, and every
// other request is refused.
#include "serdev.h"

namespace
{

#define DSP_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFileDsp, kVtTraceIrp, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Passes the IRP down the FDO's stack and waits for it; the IRP is the caller's again.
// PASSIVE_LEVEL.
NTSTATUS DSP_ForwardAndWait(_In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SERMAIN_SyncIrpComplete, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Lower, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}

NTSTATUS DSP_Complete(_Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    return USBUTL_CompleteIrpStatusNoTrace(Irp, Status, Irp->IoStatus.Information);
}

// START: the lower stack first, then the configuration, the COM name and the service values.
NTSTATUS DSP_Start(_In_ PDEVICE_OBJECT PortDevice, _In_ PortFdoExtension* Fdo, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    NTSTATUS status = DSP_ForwardAndWait(Fdo->LowerDevice, Irp);
    if (NT_SUCCESS(status))
        status = SERPNP_ConfigureDevice(PortDevice, "start");
    if (NT_SUCCESS(status) && !SERPNP_CreateComPortName(PortDevice))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        SERPNP_ReadServiceParameters(port);
        port->State = (USHORT)((port->State & ~kSerStateStopped) | kSerStateStarted);
        SERNAME_TracePortList();
    }
    else
    {
        port->State = (USHORT)(port->State & ~(kSerStatePresent | kSerStateConfigured | kSerStateStarted));
    }
    return status;
}

// REMOVE of one FDO: off the port, down its stack, deleted; the port device goes too when nothing
// holds it. The remove-lock hold of the IRP (tag Irp) is released here. PASSIVE_LEVEL.
NTSTATUS DSP_Remove(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT FdoDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PortFdoExtension* fdo = static_cast<PortFdoExtension*>(FdoDevice->DeviceExtension);
    PDEVICE_OBJECT pdo = fdo->Pdo;
    KeWaitForSingleObject(&g_Ser.AddRemoveEvent, Executive, KernelMode, FALSE, NULL);
    const BOOLEAN current = (BOOLEAN)(port->CurrentFdo == FdoDevice);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    if (current)
        port->State = (USHORT)((port->State & ~(kSerStatePresent | kSerStateStarted)) | kSerStateRemoved);
    KeReleaseSpinLock(&port->PortLock, irql);
    SERMAIN_RemoveFdoFromPort(PortDevice, FdoDevice);
    SERPNP_RemoveFdo(PortDevice, FdoDevice, Irp, (BOOLEAN)!current);
    USBCFG_StampDevice(pdo, NULL, 0);
    const BOOLEAN destroy = (BOOLEAN)(port->Open == 0 && port->CurrentFdo == NULL && port->FdoList == NULL &&
                                      g_Ser.Resident == 0);
    if (destroy)
    {
        SERMAIN_DeleteComPortName(PortDevice);
        InterlockedIncrement(&port->GeneralHolders);
        SERNAME_DestroyPortDevice(PortDevice, Irp);
        KeAcquireSpinLock(&g_Ser.AddStateLock, &irql);
        if (g_Ser.AddState == SerAddDestroyingLast)
            g_Ser.AddState = SerAddIdle;
        KeReleaseSpinLock(&g_Ser.AddStateLock, irql);
    }
    else
    {
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        KeSetEvent(&g_Ser.AddRemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DSP_Pnp(_In_ PDEVICE_OBJECT Device, _In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (SerExtensionKindOf(Device) != SerExtensionFdo)
    {
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        return DSP_Complete(Irp, Irp->IoStatus.Status);
    }
    PortFdoExtension* fdo = static_cast<PortFdoExtension*>(Device->DeviceExtension);
    NTSTATUS status;
    switch (minor)
    {
    case IRP_MN_START_DEVICE:
        status = DSP_Start(PortDevice, fdo, Irp);
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        return DSP_Complete(Irp, status);
    case IRP_MN_REMOVE_DEVICE:
        return DSP_Remove(PortDevice, Device, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        if (port->CurrentFdo == Device)
        {
            port->State = (USHORT)((port->State & ~(kSerStatePresent | kSerStateStarted)) | kSerStateSurpriseRemoved);
            WriteUCharNoFence(&port->SurpriseRemoved, 1);
            SERNTF_DisableSelectedInterface(port);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(fdo->LowerDevice, Irp);
    IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
    return status;
}

// Opens and closes: one handle at a time on a working port; the open keeps a remove-lock hold
// until its close.
NTSTATUS DSP_CreateClose(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp, _In_ UCHAR Major)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (Major == IRP_MJ_CLOSE)
    {
        port->Open = 0;
        port->State = (USHORT)(port->State & ~kSerStateOpen);
        InterlockedDecrement(&port->OpenHolders);
        // The open's hold; a close takes none of its own, so it runs even while a removal waits.
        IoReleaseRemoveLock(port->RemoveLockPointer, NULL);
        return DSP_Complete(Irp, STATUS_SUCCESS);
    }
    const USHORT state = ReadUShortNoFence(&port->State);
    NTSTATUS status = STATUS_SUCCESS;
    if ((state & kSerStateWorking) != kSerStateWorking || (state & kSerStateQueryRemovePending))
        status = STATUS_DELETE_PENDING;
    else if (port->Open)
        status = STATUS_DEVICE_BUSY;
    if (!NT_SUCCESS(status))
    {
        IoReleaseRemoveLock(port->RemoveLockPointer, NULL);
        return DSP_Complete(Irp, status);
    }
    port->Open = 1;
    port->State = (USHORT)(port->State | kSerStateOpen);
    InterlockedIncrement(&port->OpenHolders);
    return DSP_Complete(Irp, STATUS_SUCCESS);
}

} // namespace

// Minimal form: IRPs are processed inline (see the file's head)
NTSTATUS SERDSP_DispatchIrp(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR major = location->MajorFunction;
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, KeGetCurrentIrql());
    SERMAIN_TraceIrp(Irp, location, DeviceObject, portDevice, KeGetCurrentIrql());
    if (portDevice == NULL)
    {
        if (major == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    }
    PortDeviceExtension* port = SerPortExtension(portDevice);
    const BOOLEAN open = (BOOLEAN)(major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE);
    // Every IRP but CLOSE holds the remove lock while it is processed (opens and closes untagged).
    if (major != IRP_MJ_CLOSE)
    {
        NTSTATUS status = IoAcquireRemoveLock(port->RemoveLockPointer, open ? NULL : Irp);
        if (!NT_SUCCESS(status))
        {
            if (major == IRP_MJ_POWER)
                PoStartNextPowerIrp(Irp);
            return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
        }
    }
    switch (major)
    {
    case IRP_MJ_PNP:
        return DSP_Pnp(DeviceObject, portDevice, Irp);
    case IRP_MJ_POWER:
    {
        PoStartNextPowerIrp(Irp);
        if (SerExtensionKindOf(DeviceObject) == SerExtensionFdo)
        {
            IoSkipCurrentIrpStackLocation(Irp);
            NTSTATUS status = PoCallDriver(static_cast<PortFdoExtension*>(DeviceObject->DeviceExtension)->LowerDevice, Irp);
            IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
            return status;
        }
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        return DSP_Complete(Irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
        return DSP_CreateClose(portDevice, Irp, major);
    case IRP_MJ_CLEANUP:
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        return DSP_Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        if (SerExtensionKindOf(DeviceObject) == SerExtensionFdo)
        {
            IoSkipCurrentIrpStackLocation(Irp);
            NTSTATUS status = IoCallDriver(static_cast<PortFdoExtension*>(DeviceObject->DeviceExtension)->LowerDevice, Irp);
            IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
            return status;
        }
        [[fallthrough]];
    default:
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Minimal form: the dispatch thread comes with the dispatch queue
NTSTATUS SERDSP_StartDispatchThread(_In_ PDEVICE_OBJECT PortDevice)
{
    UNREFERENCED_PARAMETER(PortDevice);
    return STATUS_SUCCESS;
}

// Minimal form: nothing is queued
void SERDSP_FlushDispatchQueue(_In_ PDEVICE_OBJECT PortDevice)
{
    UNREFERENCED_PARAMETER(PortDevice);
}
