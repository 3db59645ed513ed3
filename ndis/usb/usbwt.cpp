// Write requests of the transport device.
//
// Minimal form: the write path completes this file; until then writes are refused and there is
// no write thread.
#include "../../common/vtcommon.h"
#include "usbdev.h"

// Table entry of IRP_MJ_WRITE. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBWT_DispatchWrite(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (DeviceObject == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    TransportDeviceExtension* ext = UsbExtension(DeviceObject);
    if (!ext->OpenFlag)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_NOT_SUPPORTED, 0);
}

// Starts the write thread, then queues the IRP (none: only the start). PASSIVE_LEVEL for the
// start.
NTSTATUS USBWT_StartWriteAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Extension);
    return Irp == NULL ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Stops the write thread. PASSIVE_LEVEL.
NTSTATUS USBWT_StopWriteThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason)
{
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(Reason);
    return STATUS_SUCCESS;
}
