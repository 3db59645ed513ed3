// Read requests of a serial port.
//
// Minimal form: the read requests and their time-outs complete this file; until then no port
// device exists and a read is refused.
#include "serdev.h"

// Minimal form: the read is refused
NTSTATUS SERRD_DispatchRead(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
