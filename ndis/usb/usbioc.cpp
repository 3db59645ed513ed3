// The service-key request: the driver's service registry path as 8-bit text. The serial port
// driver answers its own service-key request with the same routine.
#include "usbdev.h"

// Copies the low byte of each UTF-16 unit of the service registry path kept at driver entry into
// the system buffer, with a NUL behind them; Information = the number of units. PASSIVE_LEVEL or
// DISPATCH_LEVEL; no lock.
NTSTATUS USBIOC_GetServiceKey(_In_ PDEVICE_OBJECT Device, _Out_opt_ PVOID SystemBuffer, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Device);
    Irp->IoStatus.Information = 0;
    const ULONG units = g_Mp.ServicePath.Length / sizeof(WCHAR);
    const ULONG room = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // The NUL needs its byte as well.
    if (room < units + 1)
        return STATUS_BUFFER_TOO_SMALL;
    if (SystemBuffer == NULL)
        return STATUS_INVALID_PARAMETER;
    PUCHAR text = static_cast<PUCHAR>(SystemBuffer);
    for (ULONG i = 0; i < units; ++i)
        text[i] = (UCHAR)(g_Mp.ServicePath.Buffer[i] & 0xFF);
    text[units] = '\0';
    Irp->IoStatus.Information = units;
    return STATUS_SUCCESS;
}
