// Completion routine shared by the drivers' synchronous requests.
#include "vtcommon.h"

// Wakes the sender waiting on the event in Context; the sender owns the IRP again. Any IRQL up to
// DISPATCH_LEVEL; no lock.
NTSTATUS USBREQ_SyncCompletion(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // No IoMarkIrpPending: the sender waits for the event and completes the IRP again itself, so
    // the pending state never travels above it.
    if (Context != NULL)
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
