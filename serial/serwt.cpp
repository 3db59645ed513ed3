// Write and flush requests of a serial port.
//
// Minimal form: the write requests and their time-outs complete this file; until then no port
// device exists and a write or flush is refused.
#include "serdev.h"

// Minimal form: the write or flush is refused
NTSTATUS SERWT_DispatchWrite(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Minimal form: the write engine has no state yet
NTSTATUS SERWT_InitWriteEngine(_In_ PDEVICE_OBJECT PortDevice)
{
    UNREFERENCED_PARAMETER(PortDevice);
    return STATUS_SUCCESS;
}

// Minimal form: there is no write thread to stop
void SERWT_StopWriteThread(_Inout_ PortDeviceExtension* Port)
{
    UNREFERENCED_PARAMETER(Port);
}

// Minimal form: the GPS commands come with the write engine
void SERWT_GpsControl(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Start)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Start);
}
