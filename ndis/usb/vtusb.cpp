// Traffic log files of the transport device.
//
// Minimal form: the Rx and Tx log files complete this file; until then none is created.
#include "usbdev.h"

// Minimal form: no log file is created
NTSTATUS VTUSB_CreateLogFile(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG Direction)
{
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(Direction);
    return STATUS_UNSUCCESSFUL;
}
