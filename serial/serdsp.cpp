// IRP dispatch of the serial driver: every IRP of a port but reads and writes comes here, runs at
// once (the few that may not wait) or is queued for the port's dispatch thread, which processes
// one IRP at a time at PASSIVE_LEVEL and so lets the processor block without further locking.
//
// While a port has no interrupt thread (before its first configuration, or when the thread could
// not start), the dispatch thread completes what reaches the dispatch and control completion
// queues, so no finished IRP waits for a completer that does not exist.
#include "serdev.h"

namespace
{

#define DSP_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFileDsp, kVtTraceIrp, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kDspWaitObjects = 10;
constexpr KPRIORITY kDspThreadPriority = 24;
constexpr LONGLONG kDspWaitTimeout = -10LL * 1000 * 1000; // 1 s
constexpr LONGLONG kDspForwardFailureWait = -10LL * 1000 * 1000;
constexpr ULONG kDspCodeMethodMask = 3;
constexpr ULONG kDspInlinePnpMinors = 0x17FBD80; // bit n: minor n runs inline

enum DspWait : ULONG
{
    DspWaitLocal = 0,
    DspWaitTerminate,
    DspWaitIrpQueued,
    DspWaitDeviceRecovery,
    DspWaitBulkInRecovery,
    DspWaitBulkOutRecovery,
    DspWaitStartIo,
    DspWaitResume,
    DspWaitResumeOnIo,
    DspWaitPowerUp,
};

ThreadSlot* DSP_Slot(_In_ const PortDeviceExtension* Port)
{
    if (g_SerSlots.Slots == NULL || Port->SlotIndex < 0 || Port->SlotIndex >= kSerThreadSlots)
        return NULL;
    return &g_SerSlots.Slots[Port->SlotIndex];
}

BOOLEAN DSP_IsStarted(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)((ReadUShortNoFence(&Port->State) & kSerStateWorking) == kSerStateWorking);
}

// The lower device of the stack an IRP came on: the FDO's own, or the current one's for the port
// device.
PDEVICE_OBJECT DSP_LowerOf(_In_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Target)
{
    if (SerExtensionKindOf(Target) == SerExtensionFdo)
        return static_cast<PortFdoExtension*>(Target->DeviceExtension)->LowerDevice;
    return Port->LowerDevice;
}

BOOLEAN DSP_IsSameDevice(_In_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Target)
{
    return (BOOLEAN)(Target == Port->CurrentFdo || Target == Port->Self);
}

// Releases the IRP's hold of the remove lock: the open's for CREATE and CLOSE, the IRP's own else.
void DSP_ReleaseHold(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE)
    {
        IoReleaseRemoveLock(Port->RemoveLockPointer, NULL);
        InterlockedDecrement(&Port->OpenHolders);
    }
    else
    {
        IoReleaseRemoveLock(Port->RemoveLockPointer, Irp);
        InterlockedDecrement(&Port->GeneralHolders);
    }
}

NTSTATUS DSP_ReleaseAndComplete(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                                _In_ ULONG_PTR Information)
{
    // A purge that is not processed must not leave reads failing.
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_PURGE && Status != STATUS_PENDING &&
        !NT_SUCCESS(Status))
        InterlockedExchange(&Port->PurgeInProgress, 0);
    DSP_ReleaseHold(Port, Irp);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, Status, Information);
}

// Passes the IRP down (skip) and gives back its hold. PASSIVE_LEVEL or DISPATCH_LEVEL.
NTSTATUS DSP_PassDown(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp)
{
    if (Lower == NULL)
        return DSP_ReleaseAndComplete(Port, Irp, STATUS_DELETE_PENDING, 0);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Lower, Irp);
    IoReleaseRemoveLock(Port->RemoveLockPointer, Irp);
    InterlockedDecrement(&Port->GeneralHolders);
    return status;
}

// Forwards the IRP down and waits for it; the IRP is the caller's again. PASSIVE_LEVEL.
NTSTATUS DSP_ForwardSync(_In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp)
{
    if (Lower == NULL)
        return STATUS_DELETE_PENDING;
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SERMAIN_SyncIrpComplete, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Lower, Irp);
    if (NT_ERROR(status))
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kDspForwardFailureWait;
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout);
        return Irp->IoStatus.Status;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}

// Returns an entry to the free list, or keeps it as the port's reserve. Port lock held.
void DSP_RecycleEntryLocked(_Inout_ PortDeviceExtension* Port, _Inout_ DispatchQueueEntry* Entry)
{
    Entry->Irp = NULL;
    if (Port->ReservedDispatchEntry == NULL)
        Port->ReservedDispatchEntry = Entry;
    else
        InsertTailList(&Port->DispatchFreeList, &Entry->Links);
}

BOOLEAN DSP_IsInline(_In_ PIO_STACK_LOCATION Location)
{
    if (Location->MajorFunction == IRP_MJ_DEVICE_CONTROL)
    {
        const ULONG code = Location->Parameters.DeviceIoControl.IoControlCode;
        return (BOOLEAN)(code == IOCTL_SERIAL_SET_WAIT_MASK || code == IOCTL_SERIAL_WAIT_ON_MASK ||
                         code == IOCTL_VTUSB_SYSTEM_POWER || code == IOCTL_VTUSB_DEVICE_POWER);
    }
    if (Location->MajorFunction == IRP_MJ_PNP)
        return (BOOLEAN)(Location->MinorFunction < 32 && (kDspInlinePnpMinors & (1UL << Location->MinorFunction)));
    return FALSE;
}

// The steps after a successful configuration (START, restart after a cancelled stop): the
// error state cleared, I/O restarted for an open handle, the COM name made and the service values
// read again. Returns whether the COM name exists. PASSIVE_LEVEL.
BOOLEAN DSP_RunConfiguredPort(_In_ PDEVICE_OBJECT PortDevice, _In_z_ PCSTR Tag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    port->DeviceLost = 0;
    port->SurpriseRemoved = 0;
    port->ReadErrors = 0;
    port->WriteErrors = 0;
    if (port->Open)
        SERAPI_StartIo(PortDevice);
    else if (port->PortKind == SerPortCdc)
        SERREQ_SetAbstractState(PortDevice, port->ControlInterface, 1, Tag);
    const BOOLEAN named = SERPNP_CreateComPortName(PortDevice);
    SERPNP_ReadServiceParameters(port);
    SERPWR_ArmIdleTimer(port, 0);
    return named;
}

// ---- the IRP processor's PnP and removal paths

NTSTATUS DSP_Start(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Target, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    SERDSP_RefreshStackTop(port);
    NTSTATUS status = DSP_ForwardSync(DSP_LowerOf(port, Target), Irp);
    // The lower stack's failure is the START's answer; nothing is configured on a failed stack.
    if (NT_SUCCESS(status))
        status = SERPNP_ConfigureDevice(PortDevice, "start");
    SERNAME_TracePortList();
    if (!NT_SUCCESS(status))
    {
        WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~(kSerStateConfigured | kSerStateStarted)));
        return status;
    }
    WriteUShortNoFence(&port->State, (USHORT)((ReadUShortNoFence(&port->State) & ~kSerStateStopped) | kSerStateWorking));
    if (!DSP_RunConfiguredPort(PortDevice, "start"))
        status = STATUS_UNSUCCESSFUL;
    return status;
}

// Puts the device back in its unconfigured state (a select-configuration without descriptor).
// PASSIVE_LEVEL.
NTSTATUS DSP_UnconfigureDevice(_In_ PDEVICE_OBJECT PortDevice)
{
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildSelectConfigurationRequest(&urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    return SERREQ_SubmitUrbSync(PortDevice, &urb);
}

// STOP and QUERY_STOP of the current stack: interrupt pipe, port I/O, the configuration.
NTSTATUS DSP_StopPort(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    SERINT_StopInterruptPipe(port, TRUE, TRUE);
    SERMAIN_StopPortIo(PortDevice);
    NTSTATUS status = DSP_UnconfigureDevice(PortDevice);
    if (NT_SUCCESS(status))
        WriteUShortNoFence(&port->State, (USHORT)((ReadUShortNoFence(&port->State) & ~kSerStateStarted) | kSerStateStopped));
    return status;
}

NTSTATUS DSP_Remove(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Target, _Inout_ PIRP Irp,
                    _Inout_ PUCHAR StopFlag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (SerExtensionKindOf(Target) != SerExtensionFdo)
        return DSP_ReleaseAndComplete(port, Irp, STATUS_SUCCESS, 0);
    PortFdoExtension* fdo = static_cast<PortFdoExtension*>(Target->DeviceExtension);
    USBCFG_StampDevice(fdo->Pdo, NULL, 0);

    // Another stack keeps the port: this FDO alone goes, current or not, so its REMOVE always
    // reaches its PDO.
    if (ReadNoFence(&port->FdoCount) > 1)
    {
        KIRQL irql;
        KeAcquireSpinLock(&port->PortLock, &irql);
        if (port->CurrentFdo == Target)
            WritePointerNoFence((PVOID volatile*)&port->CurrentFdo, NULL);
        KeReleaseSpinLock(&port->PortLock, irql);
        SERMAIN_RemoveFdoFromPort(PortDevice, Target);
        SERPNP_RemoveFdo(PortDevice, Target, Irp, TRUE); // the list removal lowered the count
        DSP_ReleaseHold(port, Irp);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_SUCCESS, 0);
    }

    SERMAIN_SignalRemovalToWaitNotify(port);
    SERNTF_DisableSelectedInterface(port);
    const BOOLEAN current = (BOOLEAN)(port->CurrentFdo == NULL || port->CurrentFdo == Target);
    if (current)
    {
        SERINT_StopInterruptPipe(port, TRUE, TRUE);
        SERPWR_WmiDeregister(port);
        KIRQL irql;
        KeAcquireSpinLock(&port->PortLock, &irql);
        WritePointerNoFence((PVOID volatile*)&port->CurrentFdo, NULL);
        WriteUShortNoFence(&port->State, (USHORT)((ReadUShortNoFence(&port->State) & ~(kSerStateWorking | kSerStateConfigured)) | kSerStateRemoved));
        KeReleaseSpinLock(&port->PortLock, irql);
        // The idle timer, an idle request and wait-wake hold the lock the removal waits for.
        SERPWR_CancelWaitWake(port, "remove");
        SERPWR_StopIdlePath(port);
        SERDSP_CleanupPort(PortDevice, NULL);
    }
    KeWaitForSingleObject(&g_Ser.AddRemoveEvent, Executive, KernelMode, FALSE, NULL);
    SERMAIN_RemoveFdoFromPort(PortDevice, Target);
    SERPNP_RemoveFdo(PortDevice, Target, Irp, (BOOLEAN)!current);
    // Cancelled single-slot requests still hold the lock the destruction waits for.
    SERDSP_DrainCompletions(port);

    const BOOLEAN destroy = (BOOLEAN)(port->Open == 0 && port->CurrentFdo == NULL && port->FdoList == NULL &&
                                      g_Ser.Resident == 0);
    if (destroy)
    {
        *StopFlag = 1;
        SERMAIN_DeleteComPortName(PortDevice);
        SERNAME_DestroyPortDevice(PortDevice, Irp);
        KIRQL irql;
        KeAcquireSpinLock(&g_Ser.AddStateLock, &irql);
        if (g_Ser.AddState == SerAddDestroyingLast)
            g_Ser.AddState = SerAddIdle;
        KeReleaseSpinLock(&g_Ser.AddStateLock, irql);
    }
    else
    {
        DSP_ReleaseHold(port, Irp);
        KeSetEvent(&g_Ser.AddRemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DSP_Pnp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Target, _Inout_ PIRP Irp, _Inout_ PUCHAR StopFlag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN same = DSP_IsSameDevice(port, Target);
    PDEVICE_OBJECT lower = DSP_LowerOf(port, Target);
    NTSTATUS status;
    KIRQL irql;
    switch (location->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        status = DSP_Start(PortDevice, Target, Irp);
        return DSP_ReleaseAndComplete(port, Irp, status, 0);

    case IRP_MN_QUERY_REMOVE_DEVICE:
        KeAcquireSpinLock(&port->PortLock, &irql);
        if (port->CurrentFdo == NULL || port->CurrentFdo == Target)
            WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStateQueryRemovePending));
        KeReleaseSpinLock(&port->PortLock, irql);
        SERPWR_CancelIdleTimer(port, kSerIdleBusyRequest);
        SERPWR_CancelWaitWake(port);
        SERWT_GpsControl(port, FALSE);
        return DSP_PassDown(port, lower, Irp);

    case IRP_MN_REMOVE_DEVICE:
        return DSP_Remove(PortDevice, Target, Irp, StopFlag);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = DSP_ForwardSync(lower, Irp);
        if (same && (ReadUShortNoFence(&port->State) & kSerStateQueryRemovePending))
            WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateQueryRemovePending));
        else
            status = STATUS_SUCCESS;
        return DSP_ReleaseAndComplete(port, Irp, status, 0);

    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        if (location->MinorFunction == IRP_MN_STOP_DEVICE && (ReadUShortNoFence(&port->State) & kSerStateStopped))
        {
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = 0;
            return DSP_PassDown(port, lower, Irp);
        }
        status = same ? DSP_StopPort(PortDevice) : STATUS_SUCCESS;
        // A port that could not stop answers with its failure; the stack below is not asked.
        if (!NT_SUCCESS(status))
            return DSP_ReleaseAndComplete(port, Irp, status, 0);
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        return DSP_PassDown(port, lower, Irp);

    case IRP_MN_CANCEL_STOP_DEVICE:
        status = DSP_ForwardSync(lower, Irp);
        if (same && (ReadUShortNoFence(&port->State) & kSerStateStopped))
        {
            SERDSP_RestartAfterCancelStop(PortDevice, Irp);
            status = Irp->IoStatus.Status;
        }
        else
        {
            status = STATUS_SUCCESS;
        }
        return DSP_ReleaseAndComplete(port, Irp, status, 0);

    case IRP_MN_QUERY_CAPABILITIES:
    {
        PDEVICE_CAPABILITIES caps = location->Parameters.DeviceCapabilities.Capabilities;
        if (caps == NULL || caps->Version < 1)
            return DSP_PassDown(port, lower, Irp);
        status = DSP_ForwardSync(lower, Irp);
        if (NT_SUCCESS(status))
        {
            caps->D1Latency = 4000;
            caps->D2Latency = 5000;
            caps->Removable = 0;
            caps->SurpriseRemovalOK = 1;
            RtlCopyMemory(&port->Capabilities, caps, sizeof(port->Capabilities));
            USBPWR_FixPowerMapping(&port->Capabilities);
        }
        return DSP_ReleaseAndComplete(port, Irp, status, Irp->IoStatus.Information);
    }

    case IRP_MN_SURPRISE_REMOVAL:
        if (port->CurrentFdo == Target)
        {
            WriteUShortNoFence(&port->State, (USHORT)((ReadUShortNoFence(&port->State) & ~kSerStateWorking) | kSerStateSurpriseRemoved));
            USBCFG_StampDevice(port->Pdo, NULL, 0);
            if (port->InterfaceLinkName.Buffer != NULL)
                IoSetDeviceInterfaceState(&port->InterfaceLinkName, FALSE);
            SERNTF_DisableSelectedInterface(port);
            // The waiting application sees the DSR change first, then the mask wait ends.
            SERMAIN_StopPortIo(PortDevice);
            SERAPI_CompleteWaitOnMask(port);
            SERMAIN_SignalRemovalToWaitNotify(port);
            SERNTF_CancelDeviceNotify(PortDevice);
            KeAcquireSpinLock(&port->PortLock, &irql);
            WritePointerNoFence((PVOID volatile*)&port->CurrentFdo, NULL);
            KeReleaseSpinLock(&port->PortLock, irql);
            SERINT_StopInterruptPipe(port, TRUE, TRUE);
            port->DeviceLost = 1;
            port->SurpriseRemoved = 1;
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return DSP_PassDown(port, lower, Irp);

    default:
        return DSP_PassDown(port, lower, Irp);
    }
}

NTSTATUS DSP_Create(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Target, _Inout_ PIRP Irp, _In_ UCHAR Mark)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    NTSTATUS status = STATUS_SUCCESS;
    if (Mark == 1)
        status = STATUS_SUCCESS;
    else if (port->DeviceFunction == 2 && !SERNTF_IsDownloadServiceName(port, Irp))
        status = STATUS_UNSUCCESSFUL; // the download port opens for its service only
    else if (DSP_IsSameDevice(port, Target))
    {
        status = SERAPI_Open(PortDevice);
        if (NT_SUCCESS(status) && Target == port->CurrentFdo && port->Open)
            port->OpenedThroughCurrentFdo = 1;
    }
    else
        status = port->Open ? STATUS_DEVICE_BUSY : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0); // the open keeps its hold
    return DSP_ReleaseAndComplete(port, Irp, status, 0);
}

NTSTATUS DSP_DeviceControl(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Target, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    Irp->IoStatus.Information = 0;
    if (code == IOCTL_VTDEV_GET_FILTER_DEVICE)
        return DSP_PassDown(port, DSP_LowerOf(port, Target), Irp);
    if (code == IOCTL_VTSER_SET_DEBUG_MASK)
    {
        if (Irp->AssociatedIrp.SystemBuffer == NULL || location->Parameters.DeviceIoControl.InputBufferLength < 4)
            return DSP_ReleaseAndComplete(port, Irp, STATUS_INVALID_PARAMETER, 0);
        ULONG mask;
        RtlCopyMemory(&mask, Irp->AssociatedIrp.SystemBuffer, sizeof(mask));
        port->TraceSwitch = mask;
        // Information counts output bytes, and a set request has none to give back.
        return DSP_ReleaseAndComplete(port, Irp, STATUS_SUCCESS,
                                      location->Parameters.DeviceIoControl.OutputBufferLength >= 4 ? 4 : 0);
    }
    NTSTATUS status = SERAPI_DeviceControl(PortDevice, Irp);
    if (status == STATUS_PENDING)
        return STATUS_PENDING; // parked or handed on; its completion gives back the hold
    if (code == IOCTL_SERIAL_SET_WAIT_MASK && KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        Irp->IoStatus.Status = status;
        IoMarkIrpPending(Irp);
        SERDSP_PostCompletion(port, Irp, TRUE);
        return STATUS_PENDING;
    }
    return DSP_ReleaseAndComplete(port, Irp, status, Irp->IoStatus.Information);
}

} // namespace

// ---- dispatch routine

// Dispatch routine of every IRP of the driver but reads and writes. Up to DISPATCH_LEVEL.
NTSTATUS SERDSP_DispatchIrp(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    const KIRQL irql = KeGetCurrentIrql();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR major = location->MajorFunction;
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, irql);
    if (portDevice == NULL)
    {
        SERMAIN_TraceIrp(Irp, location, DeviceObject, NULL, irql);
        if (major == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    }
    PortDeviceExtension* port = SerPortExtension(portDevice);

    if (major == IRP_MJ_PNP)
    {
        if (ReadUShortNoFence(&port->State) & kSerStateRemoved)
        {
            SERMAIN_TraceIrp(Irp, location, DeviceObject, portDevice, irql);
            return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
        }
        KIRQL lockIrql;
        switch (location->MinorFunction)
        {
        case IRP_MN_REMOVE_DEVICE:
            KeAcquireSpinLock(&port->PortLock, &lockIrql);
            if (port->FdoCount <= 1)
                WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStateRemoved));
            KeReleaseSpinLock(&port->PortLock, lockIrql);
            // Parked single-slot requests would hold the removal gate shut for as long as the
            // application keeps its handle.
            SERMAIN_SignalRemovalToWaitNotify(port);
            SERAPI_CompleteWaitOnMask(port);
            SERNTF_CancelDeviceNotify(portDevice);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            KeAcquireSpinLock(&port->PortLock, &lockIrql);
            if (port->FdoCount <= 1)
                WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) | kSerStateQueryRemovePending));
            KeReleaseSpinLock(&port->PortLock, lockIrql);
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            // Only the current stack's removal stops the port; an older FDO's leaves it working.
            if (DeviceObject == port->CurrentFdo)
            {
                WriteUCharNoFence(&port->SurpriseRemoved, 1);
                WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateWorking));
            }
            break;
        default:
            break;
        }
    }

    // The port device's IRPs travel down from the stack top when an upper filter sits above the
    // FDO, so the filter sees them; an IRP without room for that stack is processed here.
    if (DeviceObject == portDevice && DSP_IsStarted(port) && port->PortKind == SerPortCdc &&
        port->StackTop != NULL && port->StackTop != port->CurrentFdo &&
        (port->OpenedThroughCurrentFdo || major == IRP_MJ_CREATE) &&
        Irp->CurrentLocation > port->StackTop->StackSize)
        return SERDSP_ForwardToStackTop(portDevice, Irp, "CIRP");

    if (SerPortTraceOn(port))
        SERMAIN_TraceIrp(Irp, location, DeviceObject, portDevice, irql);

    if (major == IRP_MJ_DEVICE_CONTROL &&
        (location->Parameters.DeviceIoControl.IoControlCode & kDspCodeMethodMask) == METHOD_NEITHER)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_UNSUCCESSFUL, 0);

    if (major == IRP_MJ_POWER)
    {
        NTSTATUS status;
        if (SERPWR_PrefilterPowerIrp(portDevice, DeviceObject, Irp, &status))
            return status;
    }

    if (major != IRP_MJ_CLOSE)
    {
        NTSTATUS status = IoAcquireRemoveLock(port->RemoveLockPointer, major == IRP_MJ_CREATE ? NULL : Irp);
        if (!NT_SUCCESS(status))
        {
            if (major == IRP_MJ_POWER)
                PoStartNextPowerIrp(Irp);
            return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
        }
        InterlockedIncrement(major == IRP_MJ_CREATE ? &port->OpenHolders : &port->GeneralHolders);
    }

    if ((major == IRP_MJ_DEVICE_CONTROL && !DSP_IsStarted(port) && !port->Open && g_Ser.Resident == 0) ||
        (major == IRP_MJ_SYSTEM_CONTROL && !DSP_IsStarted(port) && DeviceObject == portDevice))
        return DSP_ReleaseAndComplete(port, Irp, STATUS_DELETE_PENDING, 0);

    // A completion on the dispatch thread can drop a file's last reference, and the CLOSE that
    // follows on that thread cannot wait for the thread itself.
    if (DSP_IsInline(location) || (major == IRP_MJ_CLOSE && KeGetCurrentThread() == port->DispatchThread))
    {
        UCHAR ignored = 0;
        const UCHAR mark = major == IRP_MJ_CLOSE ? SERNTF_TrackDownloadServiceHandle(port, Irp) : 0;
        return SERDSP_ProcessIrp(portDevice, DeviceObject, Irp, &ignored, mark);
    }
    if (major == IRP_MJ_DEVICE_CONTROL && location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_PURGE)
        InterlockedExchange(&port->PurgeInProgress, 1);
    return SERDSP_QueueIrp(portDevice, DeviceObject, Irp, irql);
}

// Queues an IRP for the port's dispatch thread. Up to DISPATCH_LEVEL; takes the port lock. The
// IRP holds the remove lock; a refused IRP is completed here and gives it back.
NTSTATUS SERDSP_QueueIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT TargetDevice, _Inout_ PIRP Irp,
                         _In_ KIRQL DispatchIrql)
{
    UNREFERENCED_PARAMETER(DispatchIrql);
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    NTSTATUS status = STATUS_PENDING;
    DispatchQueueEntry* entry = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    if (Irp->Cancel || port->SlotIndex < 0)
        status = STATUS_CANCELLED;
    else if (!IsListEmpty(&port->DispatchFreeList))
        entry = CONTAINING_RECORD(RemoveHeadList(&port->DispatchFreeList), DispatchQueueEntry, Links);
    KeReleaseSpinLock(&port->PortLock, irql);
    if (status == STATUS_PENDING && entry == NULL)
    {
        entry = static_cast<DispatchQueueEntry*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DispatchQueueEntry), kSerPoolTag));
        if (entry == NULL && (major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP))
        {
            // A handle must always be able to close: the reserve serves it.
            KeAcquireSpinLock(&port->PortLock, &irql);
            entry = port->ReservedDispatchEntry;
            port->ReservedDispatchEntry = NULL;
            KeReleaseSpinLock(&port->PortLock, irql);
        }
        if (entry == NULL)
            status = STATUS_NO_MEMORY;
    }
    if (status != STATUS_PENDING)
    {
        DSP_TRACE(port, TRACE_LEVEL_ERROR, "IRP 0x%p not queued: 0x%08X", Irp, (unsigned)status);
        IoSetCancelRoutine(Irp, NULL);
        if (major == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        return DSP_ReleaseAndComplete(port, Irp, status, 0);
    }
    entry->Irp = Irp;
    entry->TargetDevice = TargetDevice;
    entry->WaitingForPower = 0;
    entry->DownloadServiceMark = SERNTF_TrackDownloadServiceHandle(port, Irp);
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, SERDSP_QueuedIrpCancelRoutine);
    KeAcquireSpinLock(&port->PortLock, &irql);
    if (major == IRP_MJ_POWER)
        SERPWR_QueuePowerIrpFirst(port, entry);
    else
        InsertTailList(&port->DispatchQueue, &entry->Links);
    ThreadSlot* slot = DSP_Slot(port);
    KeReleaseSpinLock(&port->PortLock, irql);
    if (slot != NULL)
        KeSetEvent(&slot->IrpQueuedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Appends a finished IRP to the dispatch (or, Control, the control) completion queue, whose
// completion gives back its hold at PASSIVE_LEVEL. Up to DISPATCH_LEVEL; takes that queue's lock.
void SERDSP_PostCompletion(_Inout_ PortDeviceExtension* Port, _Inout_opt_ PIRP Irp, _In_ BOOLEAN Control)
{
    PKSPIN_LOCK lock = Control ? &Port->EventLock : &Port->PortLock;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    if (Irp != NULL) // without an IRP: a wake-up for what the caller queued itself
        InsertTailList(Control ? &Port->ControlCompletionQueue : &Port->DispatchCompletionQueue,
                       &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(Control ? &Port->ControlCompletionEvent : &Port->DispatchCompletionEvent, IO_NO_INCREMENT, FALSE);
    ThreadSlot* slot = DSP_Slot(Port);
    KeReleaseSpinLock(lock, irql);
    // The interrupt thread waits on the queue's event; without one the dispatch thread drains.
    if (slot != NULL && !SERINT_HasInterruptThread(Port))
        KeSetEvent(&slot->IrpQueuedEvent, IO_NO_INCREMENT, FALSE);
}

// Returns once what waits on the dispatch and control completion queues is completed: by the
// interrupt thread when the port has one, else here. PASSIVE_LEVEL.
void SERDSP_DrainCompletions(_Inout_ PortDeviceExtension* Port)
{
    if (SERINT_HasInterruptThread(Port))
    {
        SERINT_SyncInterruptThread(Port);
        return;
    }
    SERUTL_DrainCompletionList(Port, &Port->DispatchCompletionQueue, &Port->PortLock, SerQueueDispatch);
    SERUTL_DrainCompletionList(Port, &Port->ControlCompletionQueue, &Port->EventLock, SerQueueDispatch);
}

// Cancel routine of a queued IRP: the IRP leaves the queue and completes through the dispatch
// completion queue. DISPATCH_LEVEL, entered with the cancel spin lock, which it releases.
void SERDSP_QueuedIrpCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (portDevice == NULL)
        return;
    PortDeviceExtension* port = SerPortExtension(portDevice);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    BOOLEAN found = FALSE;
    for (PLIST_ENTRY link = port->DispatchQueue.Flink; link != &port->DispatchQueue; link = link->Flink)
    {
        DispatchQueueEntry* entry = CONTAINING_RECORD(link, DispatchQueueEntry, Links);
        if (entry->Irp == Irp)
        {
            RemoveEntryList(link);
            DSP_RecycleEntryLocked(port, entry);
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&port->PortLock, irql);
    if (!found)
        return; // the dispatch thread owns it
    IoSetCancelRoutine(Irp, NULL);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    SERDSP_PostCompletion(port, Irp, FALSE);
}

// The removal gate: QUERY_REMOVE and REMOVE wait until no other IRP holds the remove lock.
// DISPATCH_LEVEL, port lock held.
BOOLEAN SERDSP_CanProcessPnpIrp(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction != IRP_MJ_PNP ||
        (location->MinorFunction != IRP_MN_QUERY_REMOVE_DEVICE && location->MinorFunction != IRP_MN_REMOVE_DEVICE))
        return TRUE;
    if (ReadNoFence(&Port->GeneralHolders) <= 1)
        return TRUE;
    ThreadSlot* slot = DSP_Slot(Port);
    if (ReadUCharNoFence(&Port->Suspended) && slot != NULL)
        KeSetEvent(&slot->ResumeOnIoEvent, IO_NO_INCREMENT, FALSE);
    else
        SERPWR_CancelIdleTimer(Port, kSerIdleBusyRequest);
    if (location->MinorFunction == IRP_MN_REMOVE_DEVICE)
        return FALSE;
    // QUERY_REMOVE needs no idle request nor power request outstanding, and a GPS port in D0.
    if (SERPWR_PowerRequestsPending(Port))
        return FALSE;
    return (BOOLEAN)!(Port->DeviceFunction == 1 && ReadULongNoFence(&Port->DevicePowerState) != PowerDeviceD0);
}

// Starts the port's dispatch thread and waits until it runs. PASSIVE_LEVEL.
NTSTATUS SERDSP_StartDispatchThread(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        DSP_TRACE(port, TRACE_LEVEL_ERROR, "dispatch thread start above PASSIVE_LEVEL");
        return STATUS_UNSUCCESSFUL;
    }
    ThreadSlot* slot = DSP_Slot(port);
    if (slot == NULL)
        return STATUS_UNSUCCESSFUL;
    if (slot->ThreadHandle != NULL || slot->ThreadObject != NULL)
        return STATUS_SUCCESS;
    if (port->ReservedDispatchEntry == NULL)
    {
        port->ReservedDispatchEntry = static_cast<DispatchQueueEntry*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DispatchQueueEntry), kSerPoolTag));
        if (port->ReservedDispatchEntry == NULL)
            return STATUS_NO_MEMORY;
    }
    KeClearEvent(&port->DispatchStartedEvent);
    port->DispatchStartPending = 1;
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, SERDSP_DispatchThread, port);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        slot->ThreadHandle = NULL;
        slot->ThreadObject = NULL;
        port->DispatchStartPending = 0;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    KeWaitForSingleObject(&port->DispatchStartedEvent, Executive, KernelMode, FALSE, NULL);
    if (port->DispatchStartPending != 1)
    {
        // The thread failed before it ran; the handle is joined and closed here, its only owner.
        ZwWaitForSingleObject(handle, FALSE, NULL);
        ZwClose(handle);
        slot->ThreadHandle = NULL;
        slot->ThreadObject = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (NT_SUCCESS(status))
    {
        slot->ThreadObject = static_cast<PKTHREAD>(object);
        ZwClose(handle);
    }
    else
    {
        slot->ThreadHandle = handle;
    }
    port->DispatchStartPending = 0;
    return status;
}

// The port's dispatch thread: queued IRPs one at a time, and the recovery and power actions of
// its slot's events. System thread, PASSIVE_LEVEL. Touches the port no more once the processor
// destroyed it.
void SERDSP_DispatchThread(_In_ PVOID StartContext)
{
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(StartContext);
    ThreadSlot* slot = DSP_Slot(port);
    PKWAIT_BLOCK waitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KWAIT_BLOCK) * kDspWaitObjects, kSerPoolTag));
    if (waitBlocks == NULL || slot == NULL)
    {
        if (waitBlocks != NULL)
            ExFreePoolWithTag(waitBlocks, kSerPoolTag);
        port->DispatchStartPending = 0;
        KeSetEvent(&port->DispatchStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    KeSetPriorityThread(KeGetCurrentThread(), kDspThreadPriority);
    port->DispatchThread = KeGetCurrentThread();
    CHAR name[kSerPortNameSize];
    RtlCopyMemory(name, port->PortNameA, sizeof(name));
    name[kSerPortNameSize - 1] = '\0';
    KEVENT local;
    KeInitializeEvent(&local, NotificationEvent, FALSE);
    PVOID objects[kDspWaitObjects] = {&local,
                                      &slot->TerminateEvent,
                                      &slot->IrpQueuedEvent,
                                      &slot->DeviceRecoveryEvent,
                                      &slot->BulkInRecoveryEvent,
                                      &slot->BulkOutRecoveryEvent,
                                      &slot->StartIoEvent,
                                      &slot->ResumeEvent,
                                      &slot->ResumeOnIoEvent,
                                      &slot->PowerUpEvent};
    UCHAR stop = 0;
    BOOLEAN firstWait = TRUE;
    LARGE_INTEGER timeout;
    timeout.QuadPart = kDspWaitTimeout;
    BOOLEAN runQueue = TRUE;
    for (;;)
    {
        while (runQueue && !stop)
        {
            if (!SERINT_HasInterruptThread(port))
                SERDSP_DrainCompletions(port);
            KIRQL irql;
            KeAcquireSpinLock(&port->PortLock, &irql);
            if (IsListEmpty(&port->DispatchQueue))
            {
                KeReleaseSpinLock(&port->PortLock, irql);
                break;
            }
            DispatchQueueEntry* entry = CONTAINING_RECORD(port->DispatchQueue.Flink, DispatchQueueEntry, Links);
            PIRP irp = entry->Irp;
            if (!SERDSP_CanProcessPnpIrp(port, irp))
            {
                RemoveEntryList(&entry->Links);
                InsertTailList(&port->DispatchQueue, &entry->Links);
                KeReleaseSpinLock(&port->PortLock, irql);
                break;
            }
            if (IoSetCancelRoutine(irp, NULL) == NULL)
            {
                // Being cancelled: its cancel routine will not find it, so it ends here.
                RemoveEntryList(&entry->Links);
                DSP_RecycleEntryLocked(port, entry);
                KeReleaseSpinLock(&port->PortLock, irql);
                irp->IoStatus.Status = STATUS_CANCELLED;
                irp->IoStatus.Information = 0;
                SERDSP_PostCompletion(port, irp, FALSE);
                SERPWR_ArmIdleTimer(port, kSerIdleBusyRequest);
                continue;
            }
            BOOLEAN park = FALSE;
            if (entry->WaitingForPower && ReadULongNoFence(&port->DevicePowerState) != PowerDeviceD0)
                park = TRUE;
            else if (entry->DownloadServiceMark == 0 && SERPWR_CheckIoWhileSuspended(port, irp))
            {
                entry->WaitingForPower = 1;
                park = TRUE;
            }
            if (park)
            {
                IoSetCancelRoutine(irp, SERDSP_QueuedIrpCancelRoutine);
                // A cancel that came while the routine was off would otherwise wait for D0.
                if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL)
                {
                    RemoveEntryList(&entry->Links);
                    DSP_RecycleEntryLocked(port, entry);
                    KeReleaseSpinLock(&port->PortLock, irql);
                    irp->IoStatus.Status = STATUS_CANCELLED;
                    irp->IoStatus.Information = 0;
                    SERDSP_PostCompletion(port, irp, FALSE);
                    continue;
                }
                KeReleaseSpinLock(&port->PortLock, irql);
                break;
            }
            RemoveEntryList(&entry->Links);
            const UCHAR mark = entry->DownloadServiceMark;
            const PDEVICE_OBJECT target = entry->TargetDevice;
            // The entry goes back before the IRP runs: the interrupt thread may complete it at
            // once, and the sender's next request (the CLOSE after a CLEANUP) may need the reserve.
            DSP_RecycleEntryLocked(port, entry);
            KeReleaseSpinLock(&port->PortLock, irql);
            SERDSP_ProcessIrp(port->Self, target, irp, &stop, mark);
            if (stop)
                break; // the port's destruction freed the entries
            SERPWR_ArmIdleTimer(port, kSerIdleBusyRequest);
        }
        runQueue = TRUE;

        if (firstWait)
        {
            firstWait = FALSE;
            KeSetEvent(&port->DispatchStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        NTSTATUS wait = KeWaitForMultipleObjects(kDspWaitObjects, objects, WaitAny, Executive, KernelMode, FALSE,
                                                 &timeout, waitBlocks);
        if (stop && wait != STATUS_WAIT_0 + DspWaitTerminate)
        {
            if (wait == STATUS_WAIT_0 + DspWaitIrpQueued)
                KeClearEvent(&slot->IrpQueuedEvent);
            else if (wait >= STATUS_WAIT_0 && (ULONG)(wait - STATUS_WAIT_0) < kDspWaitObjects)
                KeClearEvent(static_cast<PKEVENT>(objects[wait - STATUS_WAIT_0]));
            continue;
        }
        switch (wait)
        {
        case STATUS_WAIT_0 + DspWaitLocal:
            KeClearEvent(&local);
            runQueue = FALSE;
            break;
        case STATUS_WAIT_0 + DspWaitTerminate:
            KeClearEvent(&slot->TerminateEvent);
            ExFreePoolWithTag(waitBlocks, kSerPoolTag);
            KeSetEvent(&slot->TerminatedEvent, IO_NO_INCREMENT, FALSE);
            // The slot's handle belongs to the reaper, which closes it after the join.
            VT_TRACE(ReadULongNoFence(&g_Ser.TraceSwitch) != 0, name, kSerFileDsp, kVtTraceIrp, TRACE_LEVEL_INFORMATION,
                     "dispatch thread ends");
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        case STATUS_WAIT_0 + DspWaitIrpQueued:
            KeClearEvent(&slot->IrpQueuedEvent);
            break;
        case STATUS_WAIT_0 + DspWaitDeviceRecovery:
            KeClearEvent(&slot->DeviceRecoveryEvent);
            break;
        case STATUS_WAIT_0 + DspWaitBulkInRecovery:
            KeClearEvent(&slot->BulkInRecoveryEvent);
            if (!port->SurpriseRemoved && !(ReadUShortNoFence(&port->State) & kSerStateRemoved))
            {
                // The ring's transfers are back before the pipe is reset under them.
                SERRD_PauseReadThread(port);
                SERREQ_ResetReadPipe(port->Self, SerResetAndClearStall);
                SERRD_ResumeReadThread(port);
            }
            break;
        case STATUS_WAIT_0 + DspWaitBulkOutRecovery:
            KeClearEvent(&slot->BulkOutRecoveryEvent);
            if (!port->SurpriseRemoved && !(ReadUShortNoFence(&port->State) & kSerStateRemoved))
            {
                SERWT_PauseWriteThread(port);
                SERREQ_ResetWritePipe(port->Self, SerResetAndClearStall);
                SERWT_ResumeWriteThread(port);
            }
            break;
        case STATUS_WAIT_0 + DspWaitStartIo:
            KeClearEvent(&slot->StartIoEvent);
            if (DSP_IsStarted(port) && port->Open)
                SERAPI_StartIo(port->Self);
            break;
        case STATUS_WAIT_0 + DspWaitResume:
            KeClearEvent(&slot->ResumeEvent);
            if (DSP_IsStarted(port))
            {
                if (port->PortKind == SerPortCdc)
                    SERREQ_SetAbstractState(port->Self, port->ControlInterface, (UCHAR)(port->Open ? 0 : 1), "resume");
                SERINT_ResumeInterruptPipe(port);
                SERRD_ResumeReadThread(port);
                SERWT_ResumeWriteThread(port);
            }
            KeSetEvent(&slot->ResumeDoneEvent, IO_NO_INCREMENT, FALSE);
            break;
        case STATUS_WAIT_0 + DspWaitResumeOnIo:
            KeClearEvent(&slot->ResumeOnIoEvent);
            // The idle request gives way, and D0 is requested at once: an IRP that waits for D0
            // must not wait for the hub to end the idle request on its own.
            if (ReadUCharNoFence(&port->Suspended))
            {
                SERPWR_CancelIdleIrp(port, "io");
                SERDSP_RequestPowerUp(port);
            }
            USBUTL_Sleep(&port->SleepEvent, -10LL * 1000);
            runQueue = FALSE;
            break;
        case STATUS_WAIT_0 + DspWaitPowerUp:
            KeClearEvent(&slot->PowerUpEvent);
            SERDSP_RequestPowerUp(port);
            break;
        default:
            break;
        }
    }
}

// On-demand D0: requested when the port is not in D0 (or not about to be); otherwise an idle
// request still out is cancelled. PASSIVE_LEVEL (the dispatch thread).
void SERDSP_RequestPowerUp(_Inout_ PortDeviceExtension* Port)
{
    if (Port->WdmLevel > kSerWdmLevelEarlyS0 && Port->SurpriseRemoved)
        return;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, NULL)))
        return;
    InterlockedIncrement(&Port->GeneralHolders);
    if (SERPWR_AddPowerRequest(Port, PowerDeviceD0) == NULL)
    {
        SERPWR_AbortIdleIrp(Port, "power up");
        IoReleaseRemoveLock(Port->RemoveLockPointer, NULL);
        InterlockedDecrement(&Port->GeneralHolders);
        return;
    }
    POWER_STATE power;
    power.DeviceState = PowerDeviceD0;
    const NTSTATUS status = PoRequestPowerIrp(Port->Pdo, IRP_MN_SET_POWER, power, SERDSP_PowerUpComplete, Port, NULL);
    if (!NT_SUCCESS(status))
    {
        DSP_TRACE(Port, TRACE_LEVEL_ERROR, "D0 request refused: 0x%08x", (unsigned)status);
        SERPWR_PopPowerRequest(Port);
        IoReleaseRemoveLock(Port->RemoveLockPointer, NULL);
        InterlockedDecrement(&Port->GeneralHolders);
    }
}

// Callback of the on-demand D0 request. Any IRQL up to DISPATCH_LEVEL.
void SERDSP_PowerUpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction, _In_ POWER_STATE PowerState,
                            _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* port = static_cast<PortDeviceExtension*>(Context);
    DSP_TRACE(port, TRACE_LEVEL_INFORMATION, "on-demand D0 done: 0x%08x", (unsigned)IoStatus->Status);
    SERPWR_PopPowerRequest(port);
    IoReleaseRemoveLock(port->RemoveLockPointer, NULL);
    InterlockedDecrement(&port->GeneralHolders);
}

// Sends the port device's IRP down from the top of the current FDO's stack. PASSIVE_LEVEL or
// DISPATCH_LEVEL; takes the port lock.
NTSTATUS SERDSP_ForwardToStackTop(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp, _In_z_ PCSTR Tag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    PDEVICE_OBJECT top = port->CurrentFdo != NULL ? IoGetAttachedDeviceReference(port->CurrentFdo) : NULL;
    if (top == NULL)
    {
        KeReleaseSpinLock(&port->PortLock, irql);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    }
    port->StackTop = top;
    KeReleaseSpinLock(&port->PortLock, irql);
    if (Irp->CurrentLocation <= top->StackSize)
    {
        // Not enough stack locations for the whole stack below the top.
        ObDereferenceObject(top);
        DSP_TRACE(port, TRACE_LEVEL_ERROR, "%s: IRP 0x%p has no room for the stack", Tag, Irp);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    if (Irp->CurrentLocation == Irp->StackCount)
    {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoGetNextIrpStackLocation(Irp)->Control = 0;
    }
    else
    {
        IoSkipCurrentIrpStackLocation(Irp);
    }
    DSP_TRACE(port, TRACE_LEVEL_VERBOSE, "%s: IRP 0x%p to the stack top 0x%p", Tag, Irp, top);
    NTSTATUS status = IoCallDriver(top, Irp);
    ObDereferenceObject(top);
    return status;
}

// Records the top of the current FDO's stack. Up to DISPATCH_LEVEL; takes the port lock.
void SERDSP_RefreshStackTop(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->PortLock, &irql);
    if (Port->CurrentFdo != NULL)
    {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Port->CurrentFdo);
        Port->StackTop = top;
        if (top != NULL)
            ObDereferenceObject(top);
    }
    KeReleaseSpinLock(&Port->PortLock, irql);
}

// Frees the dispatch queue's entries and cancels the IRPs still queued, at the port's
// destruction. PASSIVE_LEVEL; takes the port lock.
void SERDSP_FlushDispatchQueue(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->DispatchQueue.Flink == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    while (!IsListEmpty(&port->DispatchFreeList))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&port->DispatchFreeList), DispatchQueueEntry, Links),
                          kSerPoolTag);
    if (port->ReservedDispatchEntry != NULL)
        ExFreePoolWithTag(port->ReservedDispatchEntry, kSerPoolTag);
    port->ReservedDispatchEntry = NULL;
    while (!IsListEmpty(&port->DispatchQueue))
    {
        DispatchQueueEntry* entry = CONTAINING_RECORD(RemoveHeadList(&port->DispatchQueue), DispatchQueueEntry, Links);
        PIRP irp = entry->Irp;
        KeReleaseSpinLock(&port->PortLock, irql);
        ExFreePoolWithTag(entry, kSerPoolTag);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        if (IoSetCancelRoutine(irp, NULL) != NULL)
            DSP_ReleaseAndComplete(port, irp, STATUS_CANCELLED, 0);
        else
            SERDSP_PostCompletion(port, irp, FALSE);
        KeAcquireSpinLock(&port->PortLock, &irql);
    }
    KeReleaseSpinLock(&port->PortLock, irql);
    SERDSP_DrainCompletions(port);
}

// ---- the IRP processor

// Processes one IRP of a port: inline from the dispatch routine or from the dispatch thread.
// Completes, pends or passes the IRP on and gives back its hold; sets *StopFlag when it destroyed
// the port. PASSIVE_LEVEL (inline IRPs up to DISPATCH_LEVEL, spin locks only).
NTSTATUS SERDSP_ProcessIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT TargetDevice, _Inout_ PIRP Irp,
                           _Inout_ PUCHAR StopFlag, _In_ UCHAR DownloadServiceMark)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR major = location->MajorFunction;
    const BOOLEAN started = DSP_IsStarted(port);
    if (major == IRP_MJ_DEVICE_CONTROL && !started && !port->Open && g_Ser.Resident == 0)
        return DSP_ReleaseAndComplete(port, Irp, STATUS_DELETE_PENDING, 0);
    if ((major == IRP_MJ_INTERNAL_DEVICE_CONTROL || major == IRP_MJ_SYSTEM_CONTROL) && !started)
        return DSP_ReleaseAndComplete(port, Irp, STATUS_DELETE_PENDING, 0);

    switch (major)
    {
    case IRP_MJ_CREATE:
        return DSP_Create(PortDevice, TargetDevice, Irp, DownloadServiceMark);
    case IRP_MJ_CLOSE:
        if (DownloadServiceMark != 1)
        {
            SERAPI_Close(PortDevice);
            port->OpenedThroughCurrentFdo = 0;
        }
        return DSP_ReleaseAndComplete(port, Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
        // The handle's parked notify request ends with it, or it would hold removal up.
        SERNTF_CancelDeviceNotifyOfFile(PortDevice, location->FileObject);
        if (DownloadServiceMark != 1 && !(port->CurrentFdo != NULL && !DSP_IsSameDevice(port, TargetDevice)))
        {
            SERWT_GpsControl(port, FALSE);
            SERDSP_CleanupPort(PortDevice, Irp);
        }
        return DSP_ReleaseAndComplete(port, Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_QUERY_INFORMATION:
        return DSP_ReleaseAndComplete(port, Irp, SERAPI_QueryInformation(PortDevice, Irp), Irp->IoStatus.Information);
    case IRP_MJ_SET_INFORMATION:
        return DSP_ReleaseAndComplete(port, Irp, SERAPI_SetInformation(PortDevice, Irp), 0);
    case IRP_MJ_POWER:
        return SERPWR_DispatchPower(PortDevice, TargetDevice, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
    {
        NTSTATUS status = SERPWR_DispatchSystemControl(PortDevice, TargetDevice, Irp);
        if (NT_SUCCESS(status) || status == STATUS_PENDING)
        {
            IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
            InterlockedDecrement(&port->GeneralHolders);
            return status;
        }
        // The port device has no stack below it: WMI's answer stands.
        if (SerExtensionKindOf(TargetDevice) != SerExtensionFdo)
            return DSP_ReleaseAndComplete(port, Irp, status, 0);
        return DSP_PassDown(port, DSP_LowerOf(port, TargetDevice), Irp);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    {
        const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        const NTSTATUS status =
            (code == IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS || code == IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS)
                ? STATUS_NOT_SUPPORTED
                : STATUS_INVALID_PARAMETER;
        return DSP_ReleaseAndComplete(port, Irp, status, 0);
    }
    case IRP_MJ_DEVICE_CONTROL:
        return DSP_DeviceControl(PortDevice, TargetDevice, Irp);
    case IRP_MJ_PNP:
        return DSP_Pnp(PortDevice, TargetDevice, Irp, StopFlag);
    default:
        return DSP_ReleaseAndComplete(port, Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Cleanup at the last handle and at removal: the L1 buffer, the read and write threads, the
// single-slot requests and the pending reads and writes. PASSIVE_LEVEL; takes the port lock.
NTSTATUS SERDSP_CleanupPort(_In_ PDEVICE_OBJECT PortDevice, _Inout_opt_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    KIRQL irql;
    // The read threads still run until the stop below: the buffer is emptied under their lock.
    KeAcquireSpinLock(&port->ReadLock, &irql);
    SERRD_ResetL1Buffer(port);
    KeReleaseSpinLock(&port->ReadLock, irql);
    KeAcquireSpinLock(&port->PortLock, &irql);
    if (port->CleanupInProgress)
    {
        KeReleaseSpinLock(&port->PortLock, irql);
        return STATUS_SUCCESS;
    }
    port->CleanupInProgress = 1;
    KeReleaseSpinLock(&port->PortLock, irql);
    SERRD_StopReadThread(port);
    SERWT_StopWriteThread(port);
    SERMAIN_CancelWaitOnMask(PortDevice);
    SERMAIN_CancelWaitNotify(PortDevice);
    SERUTL_FailPendingRequests(port);
    if (Irp != NULL)
        Irp->IoStatus.Information = 0;
    port->CleanupInProgress = 0;
    return STATUS_SUCCESS;
}

// Restarts a port whose stop was cancelled: configuration first (it replaces the interfaces the
// interrupt pipe uses), then the pipe and I/O; the service values are read again. The IRP's
// status carries the result. PASSIVE_LEVEL.
NTSTATUS SERDSP_RestartAfterCancelStop(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    NTSTATUS status = SERPNP_ConfigureDevice(PortDevice, "cancel stop");
    Irp->IoStatus.Status = status;
    if (!NT_SUCCESS(status))
        return status;
    WriteUShortNoFence(&port->State, (USHORT)((ReadUShortNoFence(&port->State) & ~kSerStateStopped) | kSerStateStarted));
    SERINT_ResumeInterruptPipe(port);
    if (!DSP_RunConfiguredPort(PortDevice, "cancel stop"))
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    return Irp->IoStatus.Status;
}
