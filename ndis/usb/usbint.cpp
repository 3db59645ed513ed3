// The interrupt thread of the transport device.
//
// Minimal form: the interrupt pipe, CDC notifications and completion lists complete this file;
// until then there is no thread to start or stop.
#include "usbdev.h"

// Starts the interrupt thread. PASSIVE_LEVEL.
NTSTATUS USBINT_StartInterruptThread(_In_ PDEVICE_OBJECT Device)
{
    UNREFERENCED_PARAMETER(Device);
    return KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Stops the interrupt thread. PASSIVE_LEVEL.
NTSTATUS USBINT_StopInterruptThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(CallerTag);
    return STATUS_SUCCESS;
}
