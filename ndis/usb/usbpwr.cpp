// Power management and selective suspend of the transport device.
//
// Minimal form: the idle timer, the idle request, wait-wake and the device and system power
// handling complete this file; until then the idle path only keeps its busy bits, nothing is
// submitted, and power IRPs pass to the lower device.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "vtioctl.h"

// Minimal form: behind the power IRPs at the head of
// the dispatch queue, in front of every other. Control lock held.
void USBPWR_QueuePowerIrpFirst(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    PLIST_ENTRY entry = Extension->DispatchQueue.Flink;
    while (
        entry != &Extension->DispatchQueue &&
        IoGetCurrentIrpStackLocation(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry))->MajorFunction ==
            IRP_MJ_POWER)
        entry = entry->Flink;
    InsertTailList(entry, &Irp->Tail.Overlay.ListEntry); // in front of entry
}

BOOLEAN USBPWR_CheckIoWhileSuspended(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp,
                                     _In_ ULONG BusyBits, _In_z_ PCSTR CallerTag)
{
    if (Irp != NULL)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        const BOOLEAN needs =
            (BOOLEAN)(location->MajorFunction == IRP_MJ_CREATE || location->MajorFunction == IRP_MJ_WRITE ||
                      location->MajorFunction == IRP_MJ_CLEANUP ||
                      (Extension->InterruptPipe != kUsbNoPipe &&
                       location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                       (code == IOCTL_VTDEV_SEND_CONTROL || code == IOCTL_VTDEV_READ_CONTROL)));
        if (!needs)
            return FALSE;
    }
    if (Extension->Suspended)
    {
        KeSetEvent(&Extension->DispatchWakeCheckEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    USBPWR_CancelIdleTimer(Extension, BusyBits, TRUE, CallerTag);
    return FALSE;
}

// Minimal form: clears the busy bits, arms nothing
void USBPWR_ArmIdleTimer(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG BusyBits,
                         _In_ BOOLEAN OnlyIfNotRunning, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(OnlyIfNotRunning);
    UNREFERENCED_PARAMETER(CallerTag);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerLock, &irql);
    Extension->IdleBusyBits &= ~BusyBits;
    KeReleaseSpinLock(&Extension->PowerLock, irql);
}

void USBPWR_CancelIdleTimer(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG BusyBits,
                            _In_ BOOLEAN CancelIdleIrp, _In_z_ PCSTR CallerTag)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerLock, &irql);
    Extension->IdleBusyBits |= BusyBits;
    KeReleaseSpinLock(&Extension->PowerLock, irql);
    if (CancelIdleIrp)
        USBPWR_CancelIdleIrp(Extension, CallerTag);
}

// Takes and forgets an IRP the power lock guards, then cancels it outside the lock.
void PWR_CancelPowerLockedIrp(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP* Field)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PowerLock, &irql);
    PIRP irp = *Field;
    *Field = NULL;
    KeReleaseSpinLock(&Extension->PowerLock, irql);
    if (irp != NULL)
        IoCancelIrp(irp);
}

void USBPWR_CancelIdleIrp(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(CallerTag);
    PWR_CancelPowerLockedIrp(Extension, &Extension->IdleIrp);
}

void USBPWR_CancelWaitWake(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(CallerTag);
    PWR_CancelPowerLockedIrp(Extension, &Extension->WaitWakeIrp);
}

// Minimal form: passes the IRP down
NTSTATUS USBPWR_DispatchPower(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                              _In_ PIO_STACK_LOCATION Location)
{
    UNREFERENCED_PARAMETER(Location);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(Extension->LowerDevice, Irp);
    IoReleaseRemoveLock(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
    return status;
}

// Minimal form: nothing is submitted.
NTSTATUS USBPWR_SubmitIdleRequest(_Inout_ TransportDeviceExtension* Extension)
{
    KeClearEvent(&Extension->IdleTimerEvent);
    return STATUS_NOT_SUPPORTED;
}

void USBPWR_ProcessIdleCompletion(_Inout_ TransportDeviceExtension* Extension)
{
    UNREFERENCED_PARAMETER(Extension);
}
