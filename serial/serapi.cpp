// The serial I/O control interface of a port.
//
// Minimal form: the serial I/O controls and their state blocks complete this file; until then a
// port has no serial state to allocate.
#include "serdev.h"

// Minimal form: nothing to allocate
NTSTATUS SERAPI_AllocSerialState(_In_ PDEVICE_OBJECT PortDevice)
{
    UNREFERENCED_PARAMETER(PortDevice);
    return STATUS_SUCCESS;
}
