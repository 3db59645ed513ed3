// AddDevice of the serial driver: the FDO on the PnP stack and the named port device it serves.
//
// Minimal form: port devices complete this file; until then AddDevice creates nothing and fails.
#include "serdev.h"

// Minimal form: no port device is created
NTSTATUS SERPNP_AddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(PhysicalDeviceObject);
    SER_TRACE(NULL, kSerFilePnp, kVtTraceControl, TRACE_LEVEL_WARNING, "AddDevice: no port devices yet");
    return STATUS_NOT_SUPPORTED;
}
