// Power management and selective suspend of a serial port.
//
// Minimal form: the idle timer and the power requests complete this file; until then arming the
// idle timer only clears the busy bits it is given.
#include "serdev.h"

// Minimal form: the busy bits are cleared, no timer is armed
void SERPWR_ArmIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG ClearBusyBits)
{
    InterlockedAnd(reinterpret_cast<volatile LONG*>(&Port->IdleState), ~(LONG)ClearBusyBits);
}

// Minimal form: wait-wake stays off
void SERPWR_UpdateWaitWakeEnable(_Inout_ PortDeviceExtension* Port)
{
    Port->WaitWakeEnable = 0;
}

// Minimal form: marks the port busy; there is no timer to cancel
void SERPWR_CancelIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG BusyBits)
{
    InterlockedOr(reinterpret_cast<volatile LONG*>(&Port->IdleState), (LONG)BusyBits);
}

// Minimal form: no wait-wake request is sent
void SERPWR_CancelWaitWake(_Inout_ PortDeviceExtension* Port)
{
    UNREFERENCED_PARAMETER(Port);
}

// Minimal form: every power IRP is queued
BOOLEAN SERPWR_PrefilterPowerIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp,
                                 _Out_ NTSTATUS* Status)
{
    UNREFERENCED_PARAMETER(PortDevice);
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Irp);
    *Status = STATUS_SUCCESS;
    return FALSE;
}

// Places a power IRP's entry behind the power IRPs already at the head of the dispatch queue.
// DISPATCH_LEVEL, port lock held.
void SERPWR_QueuePowerIrpFirst(_Inout_ PortDeviceExtension* Port, _Inout_ DispatchQueueEntry* Entry)
{
    PLIST_ENTRY link = Port->DispatchQueue.Flink;
    while (link != &Port->DispatchQueue)
    {
        PIRP irp = CONTAINING_RECORD(link, DispatchQueueEntry, Links)->Irp;
        if (irp == NULL || IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
            break;
        link = link->Flink;
    }
    // Insert before link.
    Entry->Links.Flink = link;
    Entry->Links.Blink = link->Blink;
    link->Blink->Flink = &Entry->Links;
    link->Blink = &Entry->Links;
}

// Minimal form: the port is never suspended
BOOLEAN SERPWR_CheckIoWhileSuspended(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return Port->Suspended != 0 ? TRUE : FALSE;
}

// Minimal form: a power IRP of an FDO passes down, the port device's succeeds
NTSTATUS SERPWR_DispatchPower(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PoStartNextPowerIrp(Irp);
    NTSTATUS status;
    if (SerExtensionKindOf(Device) == SerExtensionFdo)
    {
        IoSkipCurrentIrpStackLocation(Irp);
        status = PoCallDriver(static_cast<PortFdoExtension*>(Device->DeviceExtension)->LowerDevice, Irp);
    }
    else
    {
        status = USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_SUCCESS, 0);
    }
    IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
    InterlockedDecrement(&port->GeneralHolders);
    return status;
}

// Minimal form: WMI takes no IRP
NTSTATUS SERPWR_DispatchSystemControl(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(PortDevice);
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Irp);
    return STATUS_NOT_SUPPORTED;
}
