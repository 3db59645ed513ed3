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

// Minimal form: the read engine's records come with the read engine
NTSTATUS SERRD_AllocateL2Buffers(_In_ PDEVICE_OBJECT PortDevice)
{
    UNREFERENCED_PARAMETER(PortDevice);
    return STATUS_SUCCESS;
}

// Minimal form: the L1 buffer is cleared
void SERRD_ResetL1Buffer(_Inout_ PortDeviceExtension* Port)
{
    if (Port->L1Buffer != NULL)
        RtlZeroMemory(Port->L1Buffer, Port->L1Size + 2);
}

// Minimal form: there is no read thread to stop
void SERRD_StopReadThread(_Inout_ PortDeviceExtension* Port)
{
    UNREFERENCED_PARAMETER(Port);
}
