// Small utilities shared by the drivers.
#include "vtcommon.h"

// Sleeps RelativeTime on an event nothing sets. PASSIVE_LEVEL; no lock.
void USBUTL_Sleep(_Inout_ PKEVENT SleepEvent, _In_ LONGLONG RelativeTime)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = RelativeTime;
    // The event may have been created signalled: clear it so the wait runs its full time.
    KeClearEvent(SleepEvent);
    KeWaitForSingleObject(SleepEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(SleepEvent);
}

// Gives a counted string its buffer. Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBUTL_AllocStringBuffer(_Inout_ PUNICODE_STRING String, _In_ USHORT ByteCount, _In_z_ PCSTR Label,
                                  _In_ POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(Label);
    String->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PoolType, ByteCount, 'MDTV'));
    if (String->Buffer == NULL)
    {
        String->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    String->MaximumLength = ByteCount;
    return STATUS_SUCCESS;
}

// Completes an IRP with the given outcome. Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBUTL_CompleteIrpStatusNoTrace(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The USB 2.0 high-speed test of the serial driver's power default. Any IRQL; no lock.
BOOLEAN USBUTL_IsUsb2HighSpeedOnly(_In_ UCHAR SpeedFlags)
{
    return (BOOLEAN)(SpeedFlags == 3 || SpeedFlags == 5 || SpeedFlags == 7);
}
