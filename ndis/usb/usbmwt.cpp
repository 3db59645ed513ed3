// Write transfer descriptors of the transport device.
//
// Minimal form: the write path completes this file; until then there are no descriptors.
#include "usbdev.h"

// Builds the write transfer descriptors. PASSIVE_LEVEL.
NTSTATUS USBMWT_InitTransferDescriptors(_Inout_ TransportDeviceExtension* Extension)
{
    UNREFERENCED_PARAMETER(Extension);
    return STATUS_SUCCESS;
}
