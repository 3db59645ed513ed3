// Read requests and the read ring of the transport device.
//
// Minimal form: the read engine completes this file; until then reads are refused and there is
// no ring and no read thread.
#include "../../common/vtcommon.h"
#include "usbdev.h"

// Table entry of IRP_MJ_READ. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBRD_DispatchRead(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (DeviceObject == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    TransportDeviceExtension* ext = UsbExtension(DeviceObject);
    if (!ext->OpenFlag && !UsbIsUsable(ext))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_NOT_SUPPORTED, 0);
}

// Starts the read threads, then queues the IRP (none: only the start). PASSIVE_LEVEL for the
// start.
NTSTATUS USBRD_StartReadAndQueue(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Extension);
    return Irp == NULL ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Stops the read threads. PASSIVE_LEVEL.
NTSTATUS USBRD_StopReadThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR Reason)
{
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(Reason);
    return STATUS_SUCCESS;
}

// Builds the read ring. PASSIVE_LEVEL.
NTSTATUS USBRD_AllocateReadBuffers(_Inout_ TransportDeviceExtension* Extension)
{
    UNREFERENCED_PARAMETER(Extension);
    return STATUS_SUCCESS;
}
