// IRP dispatch of the serial driver: every IRP of a port but reads and writes comes here.
//
// Minimal form: the per-port dispatch thread and the IRP processor complete this file; until then
// no port device exists and an IRP that arrives is refused.
#include "serdev.h"

// Minimal form: the IRP is refused (power IRPs let the next one start)
NTSTATUS SERDSP_DispatchIrp(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    SERMAIN_TraceIrp(Irp, location, DeviceObject, NULL, KeGetCurrentIrql());
    if (location->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(Irp);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
