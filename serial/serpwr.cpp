// Power management of a serial port: the power IRPs of its stacks, selective suspend (the idle
// timer, the idle notification request, the idle callback's power-down and the return to D0),
// wait-wake, the list of D-state requests the port has made, and the WMI power control.
//
// Reference rule: every object that outlives the call that made it holds a remove-lock reference
// of its own: the running idle timer (tag: the timer), the idle IRP (the IRP), a power-down
// context (the context), a system power context (the context), each D0 request (the request
// list) and the wait-wake request (the wait-wake field).
#include "serdev.h"

namespace
{

#define PWR_TRACE(Port, Level, Format, ...) \
    SER_TRACE((Port), kSerFilePwr, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr NTSTATUS kPwrContinueCompletion = STATUS_SUCCESS;
constexpr ULONG kPwrNtddiWin8 = 0x06030000;
constexpr LONGLONG kPwrMillisecond = 10000; // 100-ns units
constexpr LONGLONG kPwrSecond = 1000 * kPwrMillisecond;
constexpr LONGLONG kPwrPowerDownStep = 1 * kPwrSecond; // the idle callback waits in these steps
constexpr LONGLONG kPwrResumeWait = 60 * kPwrSecond;   // the dispatch thread's resume acknowledgement
constexpr LONGLONG kPwrSubmitWait = 30 * kPwrSecond;   // a system sleep waits this long for an idle request
constexpr LONGLONG kPwrStopPoll = 10 * kPwrMillisecond;
constexpr ULONG kPwrStopPolls = 500;
constexpr ULONG kPwrMinIdleSeconds = 3;        // above 2
constexpr ULONG kPwrMinIdleMilliseconds = 200;
constexpr ULONG kPwrIdleInfoSize = 16;
constexpr ULONG kPwrPowerDownContextSize = 16;
constexpr ULONG kPwrResumeContextSize = 24;
constexpr ULONG kPwrHandflowMinimum = 16;
constexpr ULONG kPwrHandshakeForbidden = 0x7FFFFF84;
constexpr ULONG kPwrFlowForbidden = 0x7FFFFF20;
constexpr ULONG kPwrHandshakeDtr = 0x02;
constexpr ULONG kPwrFlowRts = 0x80;
constexpr ULONG kPwrPowerDeviceEnableIndex = 0;

// The serial requests that need the device awake on a port with an interrupt pipe.
constexpr ULONG kPwrWakeIoctls[] = {
    IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_BREAK_ON,
    IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_SET_DTR,          IOCTL_SERIAL_CLR_DTR,
    IOCTL_SERIAL_SET_RTS,       IOCTL_SERIAL_CLR_RTS,          IOCTL_SERIAL_GET_BAUD_RATE,
    IOCTL_SERIAL_GET_LINE_CONTROL,
};

// The context of the idle callback's power-down request (pool "VTDM").
struct IdlePowerDownContext
{
    PortDeviceExtension* Port;
    PKEVENT Done;
};
static_assert(sizeof(IdlePowerDownContext) == kPwrPowerDownContextSize, "the power-down context is 16 bytes");

// The context of the resume work item (pool "VTDM").
struct ResumeWorkContext
{
    PortDeviceExtension* Port;
    PIRP DeviceIrp;
    PIO_WORKITEM WorkItem;
};
static_assert(sizeof(ResumeWorkContext) == kPwrResumeContextSize, "the resume work context is 24 bytes");
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == kPwrIdleInfoSize, "the idle callback information is 16 bytes");

// The event lock from any IRQL up to DISPATCH_LEVEL: completion routines and the DPC already
// there take it without raising.
struct PwrLock
{
    explicit PwrLock(PortDeviceExtension* Port) : Lock(&Port->EventLock)
    {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        {
            AtDpc = TRUE;
            KeAcquireSpinLockAtDpcLevel(Lock);
        }
        else
        {
            KeAcquireSpinLock(Lock, &Irql);
        }
    }
    ~PwrLock() { Release(); }
    void Release()
    {
        if (Released)
            return;
        Released = TRUE;
        if (AtDpc)
            KeReleaseSpinLockFromDpcLevel(Lock);
        else
            KeReleaseSpinLock(Lock, Irql);
    }
    PwrLock(const PwrLock&) = delete;
    PwrLock& operator=(const PwrLock&) = delete;

    PKSPIN_LOCK Lock;
    KIRQL Irql = PASSIVE_LEVEL;
    BOOLEAN AtDpc = FALSE;
    BOOLEAN Released = FALSE;
};

PVOID PWR_Allocate(_In_ ULONG Size)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, Size, kSerPoolTag);
    if (block != NULL)
        RtlZeroMemory(block, Size);
    return block;
}

void PWR_Free(_In_opt_ PVOID Block)
{
    if (Block != NULL)
        ExFreePoolWithTag(Block, kSerPoolTag);
}

inline USHORT PWR_State(_In_ const PortDeviceExtension* Port)
{
    return ReadUShortNoFence(&Port->State);
}

inline BOOLEAN PWR_IsWorking(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)((PWR_State(Port) & kSerStateWorking) == kSerStateWorking);
}

inline BOOLEAN PWR_QueryRemovePending(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)((PWR_State(Port) & kSerStateQueryRemovePending) != 0);
}

inline BOOLEAN PWR_IsOpen(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(ReadUCharNoFence(&Port->Open) != 0 || (PWR_State(Port) & kSerStateOpen) != 0);
}

inline ULONG PWR_DeviceState(_In_ const PortDeviceExtension* Port)
{
    return ReadULongNoFence(&Port->DevicePowerState);
}

inline ThreadSlot* PWR_Slot(_In_ const PortDeviceExtension* Port)
{
    const LONG index = Port->SlotIndex;
    if (index < 0 || index >= kSerThreadSlots || g_SerSlots.Slots == NULL)
        return NULL;
    return &g_SerSlots.Slots[index];
}

BOOLEAN PWR_IdleTimeValid(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(Port->IdleTimeUnit == 1 ? Port->IdleTime >= kPwrMinIdleMilliseconds
                                             : Port->IdleTime >= kPwrMinIdleSeconds);
}

// Gives back a power IRP's remove-lock hold and its general count.
void PWR_ReleaseHold(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    IoReleaseRemoveLock(Port->RemoveLockPointer, Irp);
    InterlockedDecrement(&Port->GeneralHolders);
}

// Lets a watched power IRP go on completing upwards: the next power IRP may start, the IRP's hold
// goes back. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS PWR_ContinueCompletion(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    PWR_ReleaseHold(Port, Irp);
    return kPwrContinueCompletion;
}

// The device below the FDO a power IRP was sent to (its own stack, which need not be the current
// one's); the port's lower device for an IRP of the port device itself.
PDEVICE_OBJECT PWR_LowerOf(_In_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Device)
{
    if (SerExtensionKindOf(Device) == SerExtensionFdo)
        return static_cast<PortFdoExtension*>(Device->DeviceExtension)->LowerDevice;
    return Port->LowerDevice;
}

// Completes a power IRP that holds a remove-lock reference.
NTSTATUS PWR_CompleteHeld(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PWR_ReleaseHold(Port, Irp);
    return Status;
}

// Passes a power IRP down its own stack without a completion routine of ours.
NTSTATUS PWR_PassDown(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = PoCallDriver(Lower, Irp);
    PWR_ReleaseHold(Port, Irp);
    return status;
}

// Passes a power IRP down with Routine (context: the port) watching its result.
NTSTATUS PWR_PassWatched(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp,
                         _In_ PIO_COMPLETION_ROUTINE Routine)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, Port, TRUE, TRUE, TRUE);
    return PoCallDriver(Lower, Irp);
}

// Stops a pending idle timer and gives back its hold; TRUE when it was pending. Event lock held.
BOOLEAN PWR_StopTimerLocked(_Inout_ PortDeviceExtension* Port)
{
    if (!KeCancelTimer(&Port->IdleTimer))
        return FALSE;
    // A timer taken off the queue never reaches its DPC: its hold goes back here, once.
    if (Port->IdleTimerHolds > 0)
    {
        --Port->IdleTimerHolds;
        IoReleaseRemoveLock(Port->RemoveLockPointer, &Port->IdleTimer);
    }
    Port->IdleTimerArmed = 0;
    return TRUE;
}

// Everything the idle timer needs. An open port suspends only when its device can wake it: reads
// do not bring a suspended port back, incoming data does through remote wake-up. Event lock held.
BOOLEAN PWR_MayArmLocked(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(Port->WdmLevel >= kSerWdmLevelSelectiveSuspend && PWR_IdleTimeValid(Port) &&
                     ReadUCharNoFence(&Port->PowerManagement) != 0 &&
                     (!PWR_IsOpen(Port) || (Port->SuspendWhileOpen && Port->RemoteWakeCapable)) &&
                     !ReadUCharNoFence(&Port->Suspended) &&
                     PWR_IsWorking(Port) && !PWR_QueryRemovePending(Port) && Port->IdleIrp == NULL &&
                     Port->IdleIrpCancellers == 0 && !ReadUCharNoFence(&Port->SystemSleeping) && Port->IdleState == 0);
}

LARGE_INTEGER PWR_IdleDueTime(_In_ const PortDeviceExtension* Port)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)Port->IdleTime * (Port->IdleTimeUnit == 1 ? kPwrMillisecond : kPwrSecond);
    return due;
}

// The last canceller of an idle IRP lets go of it: an IRP that ended meanwhile is freed here, and
// the idle timer its end could not arm (a canceller was still inside IoCancelIrp) is armed now.
void PWR_EndCancel(_Inout_ PortDeviceExtension* Port)
{
    PIRP free = NULL;
    {
        PwrLock lock(Port);
        if (--Port->IdleIrpCancellers == 0)
        {
            free = Port->IdleIrpToFree;
            Port->IdleIrpToFree = NULL;
        }
    }
    if (free != NULL)
    {
        IoFreeIrp(free);
        SERPWR_ArmIdleTimer(Port, 0, FALSE, "idle done");
    }
}

// Next entry of the context ring.
SerSystemPowerContext* PWR_NextSystemContext(_Inout_ PortDeviceExtension* Port)
{
    LONG position;
    LONG next;
    do
    {
        position = ReadNoFence(&Port->SystemPowerIndex);
        next = position >= (LONG)kSerSystemPowerContexts - 1 ? 0 : position + 1;
    } while (InterlockedCompareExchange(&Port->SystemPowerIndex, next, position) != position);
    return &Port->SystemPowerContexts[next];
}

void PWR_SetSleeping(_Inout_ PortDeviceExtension* Port, _In_ UCHAR Sleeping)
{
    WriteUCharNoFence(&Port->SystemSleeping, Sleeping);
    SERNTF_SetSystemSleeping(Sleeping); // the driver-wide copy the power-state requests report
}

// ---- shared power routines, as the serial driver uses them


// Callback of the idle D-state request.
void USBPWR_IdlePowerDownDone(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction, _In_ POWER_STATE PowerState,
                              _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<IdlePowerDownContext*>(Context);
    PortDeviceExtension* port = context->Port;
    SERPWR_PopPowerRequest(port);
    PWR_TRACE(port, TRACE_LEVEL_INFORMATION, "idle power-down done: 0x%08x", (unsigned)IoStatus->Status);
    KeSetEvent(context->Done, IO_NO_INCREMENT, FALSE);
    IoReleaseRemoveLock(port->RemoveLockPointer, context);
    PWR_Free(context);
}

// Callbacks of the D0 requests after wake and after an idle request: the request's hold goes back.
void USBPWR_OwnD0Done(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction, _In_ POWER_STATE PowerState,
                      _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* port = static_cast<PortDeviceExtension*>(Context);
    SERPWR_PopPowerRequest(port);
    PWR_TRACE(port, TRACE_LEVEL_INFORMATION, "D0 request done: 0x%08x", (unsigned)IoStatus->Status);
    IoReleaseRemoveLock(port->RemoveLockPointer, &port->PendingPowerRequests);
}
REQUEST_POWER_COMPLETE* const USBPWR_WakeD0Done = USBPWR_OwnD0Done;
REQUEST_POWER_COMPLETE* const USBPWR_IdleD0Done = USBPWR_OwnD0Done;

// Requests D0 for the port itself (after wake or an idle request), holding a reference until the
// callback. Nothing is requested when D0 is already current or requested. Any IRQL up to
// DISPATCH_LEVEL.
void PWR_RequestOwnD0(_Inout_ PortDeviceExtension* Port, _In_ PREQUEST_POWER_COMPLETE Callback, _In_z_ PCSTR Tag)
{
    if (!NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, &Port->PendingPowerRequests)))
        return;
    if (SERPWR_AddPowerRequest(Port, PowerDeviceD0) == NULL)
    {
        IoReleaseRemoveLock(Port->RemoveLockPointer, &Port->PendingPowerRequests);
        return;
    }
    POWER_STATE power;
    power.DeviceState = PowerDeviceD0;
    const NTSTATUS status = PoRequestPowerIrp(Port->Pdo, IRP_MN_SET_POWER, power, Callback, Port, NULL);
    if (!NT_SUCCESS(status))
    {
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "%s: D0 request refused: 0x%08x", Tag, (unsigned)status);
        SERPWR_PopPowerRequest(Port);
        IoReleaseRemoveLock(Port->RemoveLockPointer, &Port->PendingPowerRequests);
    }
}

// Completion of the idle IRP: the end goes to the interrupt thread (or is handled here when no
// memory is left). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBPWR_IdleIrpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(Context);
    auto* port = static_cast<PortDeviceExtension*>(info->IdleContext);
    PWR_TRACE(port, TRACE_LEVEL_INFORMATION, "idle request ended: 0x%08x", (unsigned)Irp->IoStatus.Status);
    auto* record = static_cast<SerIdleCompletionRecord*>(PWR_Allocate(sizeof(SerIdleCompletionRecord)));
    if (record == NULL)
    {
        SERPWR_HandleIdleIrpDone(port->Self, Irp, info);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    record->Device = port->Self;
    record->Irp = Irp;
    record->Context = info;
    {
        PwrLock lock(port);
        InsertTailList(&port->IdleCompletionList, &record->Link);
    }
    KeSetEvent(&port->IdleCompletionQueuedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The USB stack may suspend the function. PASSIVE_LEVEL (the USB stack's worker).
void USBPWR_IdleCallback(_In_ PVOID Context)
{
    auto* port = static_cast<PortDeviceExtension*>(Context);
    if (!PWR_IsWorking(port))
    {
        PWR_TRACE(port, TRACE_LEVEL_WARNING, "idle callback for a port that is not started");
        return;
    }
    KeSetEvent(&port->IdleDeferOnEvent, IO_NO_INCREMENT, FALSE);
    SERPWR_RequestIdlePowerDown(port);
    KeSetEvent(&port->IdleReleaseEvent, IO_NO_INCREMENT, FALSE);
}

// Completion of a device SET_POWER to D0: a successful one is kept for the resume work item.
NTSTATUS USBPWR_DevicePowerUpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    auto* port = static_cast<PortDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status))
    {
        auto* context = static_cast<ResumeWorkContext*>(PWR_Allocate(kPwrResumeContextSize));
        PIO_WORKITEM item = context != NULL ? IoAllocateWorkItem(DeviceObject) : NULL;
        if (item != NULL)
        {
            context->Port = port;
            context->DeviceIrp = Irp;
            context->WorkItem = item;
            IoQueueWorkItem(item, SERPWR_ResumeWorkItem, DelayedWorkQueue, context);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        PWR_Free(context);
        PWR_TRACE(port, TRACE_LEVEL_ERROR, "no resume work item: the port resumes without it");
        WriteULongNoFence(&port->DevicePowerState, PowerDeviceD0);
        WriteUCharNoFence(&port->Suspended, 0);
    }
    else
    {
        PWR_TRACE(port, TRACE_LEVEL_ERROR, "D0 failed below: 0x%08x", (unsigned)Irp->IoStatus.Status);
    }
    return PWR_ContinueCompletion(port, Irp);
}

// Completion of a system SET_POWER or QUERY_POWER passed down: the D-state for it is requested.
NTSTATUS USBPWR_SystemPowerComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* port = static_cast<PortDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        return PWR_ContinueCompletion(port, Irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MinorFunction == IRP_MN_SET_POWER && location->Parameters.Power.State.SystemState == PowerSystemWorking)
        PWR_SetSleeping(port, 0);
    SERPWR_RequestDevicePowerForSystem(port, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion of a WAIT_WAKE passed down. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBPWR_WaitWakeComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* port = static_cast<PortDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PWR_TRACE(port, TRACE_LEVEL_INFORMATION, "wait-wake passed down ended: 0x%08x", (unsigned)Irp->IoStatus.Status);
    PWR_ReleaseHold(port, Irp);
    PwrLock lock(port);
    if (port->WaitWakeCancelling && port->WaitWakeCancelIrp == Irp)
    {
        // Its canceller is still inside IoCancelIrp: it completes the IRP once it is out.
        port->WaitWakeDeferred = 1;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return kPwrContinueCompletion;
}

// The answer to a QUERY_POWER for State: an open port without power management vetoes; a state
// outside [Low, High] is unknown; a state deeper than WakeLimit ends wait-wake.
NTSTATUS PWR_AnswerQuery(_Inout_ PortDeviceExtension* Port, _In_ ULONG State, _In_ ULONG Low, _In_ ULONG High,
                         _In_ ULONG WakeLimit, _In_ NTSTATUS Vetoed, _In_ NTSTATUS Unknown, _In_z_ PCSTR Tag)
{
    if (PWR_IsOpen(Port) && !ReadUCharNoFence(&Port->PowerManagement))
        return Vetoed;
    if (State < Low || State > High)
        return Unknown;
    if (Port->RemoteWakeCapable && State > WakeLimit)
        SERPWR_CancelWaitWake(Port, Tag);
    return STATUS_SUCCESS;
}

NTSTATUS USBPWR_QueryDevicePower(_Inout_ PortDeviceExtension* Port, _In_ PIO_STACK_LOCATION Location)
{
    return PWR_AnswerQuery(Port, (ULONG)Location->Parameters.Power.State.DeviceState, PowerDeviceD0, PowerDeviceD3,
                           (ULONG)Port->Capabilities.DeviceWake, STATUS_INVALID_DEVICE_STATE, STATUS_NOT_SUPPORTED,
                           "query device");
}

// The serial copy compares with the wait-wake level and never requests wait-wake again.
NTSTATUS USBPWR_QuerySystemPower(_Inout_ PortDeviceExtension* Port, _In_ PIO_STACK_LOCATION Location)
{
    return PWR_AnswerQuery(Port, (ULONG)Location->Parameters.Power.State.SystemState, PowerSystemWorking,
                           PowerSystemShutdown, Port->WaitWakeLevel, STATUS_UNSUCCESSFUL, STATUS_INVALID_DEVICE_STATE,
                           "query system");
}

// Before a system sleep deeper than the wait-wake level: wait-wake ends, and an idle request being
// set up is let through (30 s at most) before it is cancelled with the timer. PASSIVE_LEVEL.
void USBPWR_PrepareSystemSleep(_Inout_ PortDeviceExtension* Port)
{
    SERPWR_CancelWaitWake(Port, "sleep");
    if (KeReadStateEvent(&Port->IdleRequestEvent))
    {
        LARGE_INTEGER step;
        step.QuadPart = -kPwrStopPoll;
        for (LONGLONG waited = 0; waited < kPwrSubmitWait && KeReadStateEvent(&Port->IdleRequestEvent);
             waited += kPwrStopPoll)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    SERPWR_CancelIdleTimer(Port, 0, TRUE, "sleep");
}

// Cancels a wait-wake IRP the caller took out of the port. Its completion (USBPWR_WaitWakeComplete)
// holds it back while the canceller is inside IoCancelIrp, so the IRP cannot be freed under it;
// the canceller lets it complete afterwards.
void PWR_CancelTakenWaitWake(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp)
{
    IoCancelIrp(Irp);
    BOOLEAN resume;
    {
        PwrLock lock(Port);
        Port->WaitWakeCancelling = 0;
        Port->WaitWakeCancelIrp = NULL;
        resume = Port->WaitWakeDeferred;
        Port->WaitWakeDeferred = 0;
    }
    if (resume)
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS USBPWR_PassWaitWake(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp)
{
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, USBPWR_WaitWakeComplete, Port, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(Irp);
    PoCallDriver(Lower, Irp);
    return STATUS_PENDING;
}

// A device SET_POWER: D0 from a lower state is watched for the resume, D1 to D3 power down, a D0
// while in D0 goes down unwatched (no second resume).
NTSTATUS USBPWR_SetDevicePower(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp,
                               _In_ PIO_STACK_LOCATION Location);

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

// Initialises the power objects of a new port device. PASSIVE_LEVEL.
void SERPWR_InitPort(_Inout_ PortDeviceExtension* Port)
{
    InitializeListHead(&Port->PendingPowerRequests);
    InitializeListHead(&Port->IdleCompletionList);
    KeInitializeTimer(&Port->IdleTimer);
    KeInitializeDpc(&Port->IdleDpc, SERPWR_IdleTimerDpc, Port);
    Port->SystemPowerIndex = 0;
    Port->PowerReady = 1;
    Port->SystemPowerState = PowerSystemWorking;
    Port->DevicePowerState = PowerDeviceD0;
    SERPWR_DetectWdmLevel(Port);
}

// The OS level the power code branches on. PASSIVE_LEVEL.
void SERPWR_DetectWdmLevel(_Inout_ PortDeviceExtension* Port)
{
    Port->WdmLevel = RtlIsNtDdiVersionAvailable(kPwrNtddiWin8) ? kSerWdmLevelLeaveRemoved : USBPWR_DetectWdmLevel();
}

// Ends the idle path of a port device being destroyed: the timer stops, an idle request still
// out is cancelled and its end processed here (no interrupt thread is left to do it).
// PASSIVE_LEVEL; takes the event lock.
void SERPWR_StopIdlePath(_Inout_ PortDeviceExtension* Port)
{
    if (!Port->PowerReady)
        return; // never initialised
    SERPWR_CancelIdleTimer(Port, 0, FALSE, "stop");
    KeFlushQueuedDpcs();
    LARGE_INTEGER step;
    step.QuadPart = -kPwrStopPoll;
    for (ULONG polls = 0; polls < kPwrStopPolls; ++polls)
    {
        USBPWR_ProcessIdleCompletion(Port);
        PIRP idle;
        {
            PwrLock lock(Port);
            idle = Port->IdleIrp;
            if (idle == NULL && IsListEmpty(&Port->IdleCompletionList))
                return;
        }
        SERPWR_AbortIdleIrp(Port, "stop");
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    PWR_TRACE(Port, TRACE_LEVEL_ERROR, "the idle request does not end");
}

// ---------------------------------------------------------------------------------------------
// Pending power-request list

// Records a D-state request; no entry when none is needed (D is current and nothing is pending,
// or D is already the last request) or no memory is left. Any IRQL up to DISPATCH_LEVEL.
PendingPowerRequest* SERPWR_AddPowerRequest(_Inout_ PortDeviceExtension* Port, _In_ ULONG DeviceState)
{
    PwrLock lock(Port);
    if (IsListEmpty(&Port->PendingPowerRequests) && DeviceState == PWR_DeviceState(Port))
        return NULL;
    if (SERPWR_IsPowerRequestLast(Port, DeviceState))
        return NULL;
    auto* entry = static_cast<PendingPowerRequest*>(PWR_Allocate(sizeof(PendingPowerRequest)));
    if (entry == NULL)
    {
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "no memory for a request of D%u", DeviceState - 1);
        return NULL;
    }
    entry->DeviceState = DeviceState;
    InsertTailList(&Port->PendingPowerRequests, &entry->Link);
    return entry;
}

// TRUE when the newest pending request is for DeviceState. Event lock held.
BOOLEAN SERPWR_IsPowerRequestLast(_In_ PortDeviceExtension* Port, _In_ ULONG DeviceState)
{
    if (IsListEmpty(&Port->PendingPowerRequests))
        return FALSE;
    return (BOOLEAN)(CONTAINING_RECORD(Port->PendingPowerRequests.Blink, PendingPowerRequest, Link)->DeviceState ==
                     DeviceState);
}

// Removes and frees the oldest pending request. Any IRQL up to DISPATCH_LEVEL.
void SERPWR_PopPowerRequest(_Inout_ PortDeviceExtension* Port)
{
    PendingPowerRequest* entry = NULL;
    {
        PwrLock lock(Port);
        if (!IsListEmpty(&Port->PendingPowerRequests))
            entry = CONTAINING_RECORD(RemoveHeadList(&Port->PendingPowerRequests), PendingPowerRequest, Link);
    }
    if (entry == NULL)
        PWR_TRACE(Port, TRACE_LEVEL_WARNING, "no pending power request to remove");
    PWR_Free(entry);
}

// Frees every pending request (port teardown). PASSIVE_LEVEL.
void SERPWR_FreePowerRequests(_Inout_ PortDeviceExtension* Port)
{
    if (!Port->PowerReady)
        return;
    for (;;)
    {
        PendingPowerRequest* entry = NULL;
        {
            PwrLock lock(Port);
            if (!IsListEmpty(&Port->PendingPowerRequests))
                entry = CONTAINING_RECORD(RemoveHeadList(&Port->PendingPowerRequests), PendingPowerRequest, Link);
        }
        if (entry == NULL)
            return;
        PWR_Free(entry);
    }
}

// TRUE while a power request or an idle request is outstanding (the removal gate holds a
// QUERY_REMOVE back meanwhile). DISPATCH_LEVEL or below.
BOOLEAN SERPWR_PowerRequestsPending(_Inout_ PortDeviceExtension* Port)
{
    PwrLock lock(Port);
    return (BOOLEAN)(!IsListEmpty(&Port->PendingPowerRequests) || Port->IdleIrp != NULL);
}

// ---------------------------------------------------------------------------------------------
// Idle timer

// Clears ClearBusyBits and (re)starts the idle timer when selective suspend may follow; with
// KeepRunning only an expired timer is set again. Any IRQL up to DISPATCH_LEVEL; takes the event
// lock.
void SERPWR_ArmIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG ClearBusyBits, _In_ BOOLEAN KeepRunning,
                         _In_z_ PCSTR Tag)
{
    if (!Port->PowerReady)
        return; // a port record without its power objects
    PwrLock lock(Port);
    InterlockedAnd(reinterpret_cast<volatile LONG*>(&Port->IdleState), ~(LONG)ClearBusyBits);
    if (!PWR_MayArmLocked(Port))
        return;
    const BOOLEAN expired = KeReadStateTimer(&Port->IdleTimer);
    BOOLEAN tookHold = FALSE;
    if (!Port->IdleTimerArmed || expired)
    {
        if (!NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, &Port->IdleTimer)))
            return;
        ++Port->IdleTimerHolds;
        tookHold = TRUE;
    }
    if (KeepRunning && !expired)
    {
        // A running timer runs on; an unarmed one stays unarmed.
        if (tookHold)
        {
            --Port->IdleTimerHolds;
            IoReleaseRemoveLock(Port->RemoveLockPointer, &Port->IdleTimer);
        }
        return;
    }
    if (KeSetTimer(&Port->IdleTimer, PWR_IdleDueTime(Port), &Port->IdleDpc) && tookHold)
    {
        // It was still queued (expired state cleared by a new set before its DPC): one hold is enough.
        --Port->IdleTimerHolds;
        IoReleaseRemoveLock(Port->RemoveLockPointer, &Port->IdleTimer);
    }
    Port->IdleTimerArmed = 1;
    PWR_TRACE(Port, TRACE_LEVEL_VERBOSE, "%s: idle timer %u %s", Tag, Port->IdleTime,
              Port->IdleTimeUnit == 1 ? "ms" : "s");
}

// Marks activity and stops the idle timer; when no timer was pending and CancelRequest is set, an
// outstanding idle request is ended. Any IRQL up to DISPATCH_LEVEL; takes the event lock.
void SERPWR_CancelIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG BusyBits, _In_ BOOLEAN CancelRequest,
                            _In_z_ PCSTR Tag)
{
    if (!Port->PowerReady)
    {
        InterlockedOr(reinterpret_cast<volatile LONG*>(&Port->IdleState), (LONG)BusyBits);
        return;
    }
    BOOLEAN wasPending;
    {
        PwrLock lock(Port);
        InterlockedOr(reinterpret_cast<volatile LONG*>(&Port->IdleState), (LONG)BusyBits);
        wasPending = PWR_StopTimerLocked(Port);
    }
    if (!wasPending && CancelRequest)
        SERPWR_CancelIdleIrp(Port, Tag);
}

// Asks the dispatch thread to end an outstanding idle request (it requests D0, or cancels the
// request when D0 is current). Any IRQL up to DISPATCH_LEVEL; takes the event lock.
void SERPWR_CancelIdleIrp(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag)
{
    PwrLock lock(Port);
    if (Port->IdleIrp == NULL)
        return;
    ThreadSlot* slot = PWR_Slot(Port);
    if (slot != NULL)
        KeSetEvent(&slot->PowerUpEvent, IO_NO_INCREMENT, FALSE);
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "%s: the idle request gives way", Tag);
}

// Cancels the outstanding idle IRP, if any. It stays recorded until it has ended (so no second one
// is submitted meanwhile), and its end does not free it while a canceller is inside IoCancelIrp.
// Any IRQL up to DISPATCH_LEVEL; IoCancelIrp is called outside the event lock.
void SERPWR_AbortIdleIrp(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag)
{
    PIRP irp;
    {
        PwrLock lock(Port);
        irp = Port->IdleIrp;
        if (irp != NULL)
            ++Port->IdleIrpCancellers;
    }
    if (irp == NULL)
        return;
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "%s: cancel the idle request", Tag);
    IoCancelIrp(irp);
    PWR_EndCancel(Port);
}

// The idle timer expired: the interrupt thread is asked for the idle request unless the system
// works deeper than the wait-wake level; the timer's hold goes back. DISPATCH_LEVEL.
void SERPWR_IdleTimerDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                         _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* port = static_cast<PortDeviceExtension*>(DeferredContext);
    PwrLock lock(port);
    if (KeReadStateTimer(&port->IdleTimer) && port->SystemPowerState <= port->WaitWakeLevel)
        KeSetEvent(&port->IdleRequestEvent, IO_NO_INCREMENT, FALSE);
    // The hold last: once it is back the port may go.
    if (port->IdleTimerHolds > 0)
    {
        --port->IdleTimerHolds;
        IoReleaseRemoveLock(port->RemoveLockPointer, &port->IdleTimer);
    }
}

// ---------------------------------------------------------------------------------------------
// Idle request

// Sends the USB idle notification after the idle timer expired. Always clears the idle-request
// event. PASSIVE_LEVEL (the interrupt thread); takes the event lock.
NTSTATUS SERPWR_SubmitIdleRequest(_Inout_ PortDeviceExtension* Port)
{
    NTSTATUS status = STATUS_SUCCESS;
    {
        PwrLock lock(Port);
        if (!ReadUCharNoFence(&Port->PowerManagement) || ReadUCharNoFence(&Port->SystemSleeping) ||
            PWR_DeviceState(Port) != PowerDeviceD0 || PWR_QueryRemovePending(Port))
            status = STATUS_POWER_STATE_INVALID;
        else if (Port->IdleIrp != NULL || Port->IdleIrpCancellers != 0 || Port->IdleState != 0)
            status = STATUS_DEVICE_BUSY;
    }
    if (!NT_SUCCESS(status))
    {
        KeClearEvent(&Port->IdleRequestEvent);
        PWR_TRACE(Port, TRACE_LEVEL_VERBOSE, "idle request not sent: 0x%08x", (unsigned)status);
        return status;
    }
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(PWR_Allocate(kPwrIdleInfoSize));
    PIRP irp = info != NULL ? IoAllocateIrp((CCHAR)(Port->Self->StackSize + 1), FALSE) : NULL;
    if (irp == NULL)
    {
        PWR_Free(info);
        KeClearEvent(&Port->IdleRequestEvent);
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "idle request not sent: no memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = USBPWR_IdleCallback;
    info->IdleContext = Port;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = kPwrIdleInfoSize;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    IoSetCompletionRoutine(irp, USBPWR_IdleIrpComplete, info, TRUE, TRUE, TRUE);
    {
        PwrLock lock(Port);
        if (Port->IdleState != 0 || PWR_DeviceState(Port) != PowerDeviceD0 || Port->IdleIrp != NULL ||
            Port->IdleIrpCancellers != 0)
            status = STATUS_UNSUCCESSFUL;
        else
        {
            PWR_StopTimerLocked(Port);
            Port->IdleTimerArmed = 0;
            Port->IdleIrp = irp;
        }
    }
    if (NT_SUCCESS(status) && !NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, irp)))
    {
        PwrLock lock(Port);
        Port->IdleIrp = NULL;
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status))
    {
        IoFreeIrp(irp);
        PWR_Free(info);
        KeClearEvent(&Port->IdleRequestEvent);
        PWR_TRACE(Port, TRACE_LEVEL_WARNING, "idle request given up: busy or no longer in D0");
        return status;
    }
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "send the idle request");
    status = IoCallDriver(Port->LowerDevice, irp);
    KeClearEvent(&Port->IdleRequestEvent);
    return status;
}

// Requests the idle D-state from the idle callback and waits until that request is done.
// PASSIVE_LEVEL.
void SERPWR_RequestIdlePowerDown(_Inout_ PortDeviceExtension* Port)
{
    if (!PWR_IsWorking(Port) || PWR_QueryRemovePending(Port) || ReadUCharNoFence(&Port->SystemSleeping))
        return;
    if (Port->RemoteWakeCapable)
        SERPWR_RequestWaitWake(Port, "idle");
    auto* context = static_cast<IdlePowerDownContext*>(PWR_Allocate(kPwrPowerDownContextSize));
    if (context == NULL)
    {
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "idle power-down not requested: no memory");
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    context->Port = Port;
    context->Done = &done;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, context)))
    {
        PWR_Free(context);
        return;
    }
    if (SERPWR_AddPowerRequest(Port, Port->IdleDeviceState) == NULL)
    {
        IoReleaseRemoveLock(Port->RemoveLockPointer, context);
        PWR_Free(context);
        return;
    }
    POWER_STATE power;
    power.DeviceState = (DEVICE_POWER_STATE)Port->IdleDeviceState;
    const NTSTATUS status =
        PoRequestPowerIrp(Port->Pdo, IRP_MN_SET_POWER, power, USBPWR_IdlePowerDownDone, context, NULL);
    if (!NT_SUCCESS(status))
    {
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "idle power-down refused: 0x%08x", (unsigned)status);
        SERPWR_PopPowerRequest(Port);
        IoReleaseRemoveLock(Port->RemoveLockPointer, context);
        PWR_Free(context);
        return;
    }
    LARGE_INTEGER step;
    step.QuadPart = -kPwrPowerDownStep;
    while (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &step) == STATUS_TIMEOUT)
        PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "idle power-down still in progress");
}

// Processes the oldest ended idle request. PASSIVE_LEVEL (the interrupt thread); takes the event
// lock.
void USBPWR_ProcessIdleCompletion(_Inout_ PortDeviceExtension* Port)
{
    SerIdleCompletionRecord* record = NULL;
    BOOLEAN more = FALSE;
    {
        PwrLock lock(Port);
        if (!Port->PowerReady || IsListEmpty(&Port->IdleCompletionList))
        {
            KeClearEvent(&Port->IdleCompletionQueuedEvent);
            return;
        }
        record = CONTAINING_RECORD(RemoveHeadList(&Port->IdleCompletionList), SerIdleCompletionRecord, Link);
        more = (BOOLEAN)!IsListEmpty(&Port->IdleCompletionList);
        if (!more)
            KeClearEvent(&Port->IdleCompletionQueuedEvent);
    }
    SERPWR_HandleIdleIrpDone(record->Device, record->Irp, record->Context);
    PWR_Free(record);
}

// The idle request is over: back to D0 when the port went down, the timer re-armed, the IRP freed.
// PASSIVE_LEVEL normally (DISPATCH_LEVEL on the no-memory path). Takes the event lock.
NTSTATUS SERPWR_HandleIdleIrpDone(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_opt_ PVOID Context)
{
    PortDeviceExtension* port = SerPortExtension(Device);
    const BOOLEAN wakeRefused = (BOOLEAN)(Irp->IoStatus.Status == STATUS_POWER_STATE_INVALID && port->WaitWakeEnable);
    const BOOLEAN leftAlone = (BOOLEAN)(port->WdmLevel >= kSerWdmLevelLeaveRemoved && port->SurpriseRemoved);
    if (!wakeRefused && !ReadUCharNoFence(&port->SystemSleeping) && PWR_DeviceState(port) != PowerDeviceD0 && !leftAlone)
        PWR_RequestOwnD0(port, USBPWR_IdleD0Done, "idle done");
    BOOLEAN freeNow = TRUE;
    {
        PwrLock lock(port);
        if (port->IdleIrp == Irp)
            port->IdleIrp = NULL;
        if (port->IdleIrpCancellers != 0)
        {
            port->IdleIrpToFree = Irp;
            freeNow = FALSE;
        }
    }
    PWR_Free(Context);
    SERPWR_ArmIdleTimer(port, 0, FALSE, "idle done");
    IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
    if (freeNow)
        IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// TRUE when Irp needs the device awake and the port is suspended (the resume-on-I/O event is set;
// the caller holds the IRP until D0). An IRP that needs the device while it is awake marks
// activity. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN SERPWR_CheckIoWhileSuspended(_Inout_ PortDeviceExtension* Port, _In_opt_ PIRP Irp, _In_ ULONG BusyBits,
                                     _In_z_ PCSTR Tag)
{
    if (Port->WdmLevel >= kSerWdmLevelLeaveRemoved && Port->SurpriseRemoved)
        return FALSE;
    if (Irp != NULL)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        const UCHAR major = location->MajorFunction;
        BOOLEAN needs = (BOOLEAN)(major == IRP_MJ_CREATE || major == IRP_MJ_WRITE || major == IRP_MJ_CLEANUP);
        if (!needs && Port->InterruptPipeIndex != kSerNoPipe)
        {
            if (major == IRP_MJ_CLOSE)
                needs = TRUE;
            else if (major == IRP_MJ_DEVICE_CONTROL)
            {
                const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
                for (ULONG wake : kPwrWakeIoctls)
                    needs = (BOOLEAN)(needs || code == wake);
                if (code == IOCTL_SERIAL_SET_HANDFLOW &&
                    location->Parameters.DeviceIoControl.InputBufferLength >= kPwrHandflowMinimum &&
                    Irp->AssociatedIrp.SystemBuffer != NULL)
                {
                    const auto* flow = static_cast<const SERIAL_HANDFLOW*>(Irp->AssociatedIrp.SystemBuffer);
                    needs = (BOOLEAN)(!(flow->ControlHandShake & kPwrHandshakeForbidden) &&
                                      !(flow->FlowReplace & kPwrFlowForbidden) &&
                                      ((flow->FlowReplace & kPwrFlowRts) || (flow->ControlHandShake & kPwrHandshakeDtr)));
                }
            }
        }
        if (!needs)
            return FALSE;
    }
    if (ReadUCharNoFence(&Port->Suspended))
    {
        ThreadSlot* slot = PWR_Slot(Port);
        PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "%s: I/O while suspended: wake the device", Tag);
        if (slot != NULL)
            KeSetEvent(&slot->ResumeOnIoEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    SERPWR_CancelIdleTimer(Port, BusyBits, TRUE, Tag);
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Wait-wake

// Asks the bus for wait-wake once. PASSIVE_LEVEL or DISPATCH_LEVEL; takes the event lock.
void SERPWR_RequestWaitWake(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag)
{
    if (!ReadUCharNoFence(&Port->WaitWakeEnable))
        return;
    PIRP const requesting = reinterpret_cast<PIRP>(&Port->WaitWakeIrp);
    {
        PwrLock lock(Port);
        if (Port->WaitWakeIrp != NULL || PWR_QueryRemovePending(Port))
            return;
        if (!NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, &Port->WaitWakeIrp)))
            return;
        // Marks the request as under way until PoRequestPowerIrp names its IRP.
        Port->WaitWakeIrp = requesting;
        Port->WaitWakeCancelAsked = 0;
    }
    POWER_STATE power;
    power.SystemState = Port->Capabilities.SystemWake;
    PIRP irp = NULL;
    const NTSTATUS status = PoRequestPowerIrp(Port->Pdo, IRP_MN_WAIT_WAKE, power, SERPWR_WaitWakeDone, Port, &irp);
    if (!NT_SUCCESS(status))
    {
        {
            PwrLock lock(Port);
            if (Port->WaitWakeIrp == requesting)
                Port->WaitWakeIrp = NULL;
        }
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "%s: wait-wake refused: 0x%08x", Tag, (unsigned)status);
        IoReleaseRemoveLock(Port->RemoveLockPointer, &Port->WaitWakeIrp);
        return;
    }
    BOOLEAN cancel = FALSE;
    {
        PwrLock lock(Port);
        if (Port->WaitWakeIrp == requesting)
        {
            // Still outstanding (its callback clears the field): a cancel asked for meanwhile is
            // carried out now.
            cancel = Port->WaitWakeCancelAsked;
            Port->WaitWakeCancelAsked = 0;
            if (cancel)
            {
                Port->WaitWakeIrp = NULL;
                Port->WaitWakeCancelling = 1;
                Port->WaitWakeCancelIrp = irp;
            }
            else
            {
                Port->WaitWakeIrp = irp;
            }
        }
    }
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "%s: wait-wake requested", Tag);
    if (cancel)
        PWR_CancelTakenWaitWake(Port, irp);
}

// Takes the wait-wake IRP out of the port and cancels it; only the party that took it from the
// field cancels it. Any IRQL up to DISPATCH_LEVEL; IoCancelIrp outside the event lock.
void SERPWR_CancelWaitWake(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Tag)
{
    if (!Port->PowerReady)
        return;
    PIRP irp;
    {
        PwrLock lock(Port);
        irp = Port->WaitWakeIrp;
        if (irp == reinterpret_cast<PIRP>(&Port->WaitWakeIrp))
        {
            Port->WaitWakeCancelAsked = 1; // the requester cancels it once it knows the IRP
            return;
        }
        if (irp == NULL || Port->WaitWakeCancelling)
            return;
        Port->WaitWakeIrp = NULL;
        Port->WaitWakeCancelling = 1;
        Port->WaitWakeCancelIrp = irp;
    }
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "%s: cancel wait-wake", Tag);
    PWR_CancelTakenWaitWake(Port, irp);
}

// Callback of the wait-wake request: a successful wake brings the port back to D0. Wait-wake is
// not requested again here. Any IRQL up to DISPATCH_LEVEL.
void SERPWR_WaitWakeDone(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction, _In_ POWER_STATE PowerState,
                         _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* port = static_cast<PortDeviceExtension*>(Context);
    {
        PwrLock lock(port);
        if (port->WaitWakeIrp != reinterpret_cast<PIRP>(&port->WaitWakeIrp))
            port->WaitWakeIrp = NULL;
        else
            port->WaitWakeIrp = NULL; // ended before its requester learnt the IRP
    }
    PWR_TRACE(port, TRACE_LEVEL_INFORMATION, "wait-wake ended: 0x%08x", (unsigned)IoStatus->Status);
    if (NT_SUCCESS(IoStatus->Status) && PWR_DeviceState(port) != PowerDeviceD0 && !ReadUCharNoFence(&port->SystemSleeping))
        PWR_RequestOwnD0(port, USBPWR_WakeD0Done, "wake");
    IoReleaseRemoveLock(port->RemoveLockPointer, &port->WaitWakeIrp);
}

// ---------------------------------------------------------------------------------------------
// Power IRPs

// Power IRPs before they are queued: a removed port completes them, a port that is not working
// passes them down at once. TRUE when handled (Status is the result). Any IRQL up to
// DISPATCH_LEVEL.
BOOLEAN SERPWR_PrefilterPowerIrp(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp,
                                 _Out_ NTSTATUS* Status)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    *Status = STATUS_SUCCESS;
    // Set by the PnP thread's surprise removal while power IRPs arrive on others.
    if (ReadUCharNoFence(&port->SurpriseRemoved))
    {
        PoStartNextPowerIrp(Irp);
        *Status = USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
        return TRUE;
    }
    // A lost port whose device is still attached lets its stack see the transitions all the same.
    if (!PWR_IsWorking(port) || port->DeviceLost)
    {
        PDEVICE_OBJECT lower = PWR_LowerOf(port, Device);
        PoStartNextPowerIrp(Irp);
        if (SerExtensionKindOf(Device) != SerExtensionFdo || lower == NULL)
        {
            *Status = USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_SUCCESS, 0);
            return TRUE;
        }
        IoSkipCurrentIrpStackLocation(Irp);
        *Status = PoCallDriver(lower, Irp);
        return TRUE;
    }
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
    InsertTailList(link, &Entry->Links); // in front of link
}

// IRP_MJ_POWER of a port's device, holding a remove-lock reference (the IRP processor's): every
// branch passes the IRP down its own stack or completes it. PASSIVE_LEVEL (the dispatch thread).
NTSTATUS SERPWR_DispatchPower(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (SerExtensionKindOf(Device) != SerExtensionFdo)
    {
        // The port device is no PnP stack: nothing below it to power.
        PoStartNextPowerIrp(Irp);
        const NTSTATUS status = USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_SUCCESS, 0);
        PWR_ReleaseHold(port, Irp);
        return status;
    }
    PDEVICE_OBJECT lower = PWR_LowerOf(port, Device);
    if (Device != ReadPointerNoFence((PVOID volatile*)&port->CurrentFdo))
    {
        // An older stack's FDO: its IRP goes down that stack, leaving the port's state alone.
        return PWR_PassDown(port, lower, Irp);
    }
    const BOOLEAN system = (BOOLEAN)(location->Parameters.Power.Type == SystemPowerState);
    switch (location->MinorFunction)
    {
    case IRP_MN_WAIT_WAKE:
        return USBPWR_PassWaitWake(port, lower, Irp);
    case IRP_MN_SET_POWER:
        if (!system)
            return USBPWR_SetDevicePower(port, lower, Irp, location);
        {
            const ULONG state = (ULONG)location->Parameters.Power.State.SystemState;
            SERPWR_SetSystemPower(port, state);
            SERNTF_SetSystemPowerState(state);
            if (state > PowerSystemSleeping2)
                PWR_SetSleeping(port, 1);
        }
        return PWR_PassWatched(port, lower, Irp, USBPWR_SystemPowerComplete);
    case IRP_MN_QUERY_POWER:
    {
        const NTSTATUS status = system ? USBPWR_QuerySystemPower(port, location) : USBPWR_QueryDevicePower(port, location);
        if (!NT_SUCCESS(status))
        {
            PWR_TRACE(port, TRACE_LEVEL_WARNING, "%s power query refused: 0x%08x", system ? "system" : "device",
                      (unsigned)status);
            return PWR_CompleteHeld(port, Irp, status);
        }
        return PWR_PassWatched(port, lower, Irp, system ? USBPWR_SystemPowerComplete : SERPWR_DevicePowerComplete);
    }
    default:
        return PWR_PassDown(port, lower, Irp);
    }
}

namespace
{

NTSTATUS USBPWR_SetDevicePower(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp,
                               _In_ PIO_STACK_LOCATION Location)
{
    const ULONG state = (ULONG)Location->Parameters.Power.State.DeviceState;
    SERNTF_SetDevicePowerState(state);
    if (state > PowerDeviceD0 && state <= PowerDeviceD3)
        return SERPWR_SetDevicePowerDown(Port, Lower, Irp, state);
    if (state == PowerDeviceD0 && PWR_DeviceState(Port) > PowerDeviceD0)
    {
        PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "device power: D%u -> D0", PWR_DeviceState(Port) - 1);
        return PWR_PassWatched(Port, Lower, Irp, USBPWR_DevicePowerUpComplete);
    }
    // D0 while in D0: no second resume.
    return PWR_PassDown(Port, Lower, Irp);
}

} // namespace

// A device SET_POWER to D1, D2 or D3: the port's I/O is suspended when it leaves D0, and the new
// state is recorded at once. PASSIVE_LEVEL (the dispatch thread).
NTSTATUS SERPWR_SetDevicePowerDown(_Inout_ PortDeviceExtension* Port, _In_ PDEVICE_OBJECT Lower, _Inout_ PIRP Irp,
                                   _In_ ULONG DeviceState)
{
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "device power: D%u -> D%u", PWR_DeviceState(Port) - 1, DeviceState - 1);
    if (PWR_DeviceState(Port) == PowerDeviceD0)
    {
        WriteUCharNoFence(&Port->Suspended, 1);
        if (PWR_IsWorking(Port))
            SERAPI_SuspendIo(Port->Self, FALSE, TRUE);
    }
    WriteULongNoFence(&Port->DevicePowerState, DeviceState);
    return PWR_PassWatched(Port, Lower, Irp, SERPWR_DevicePowerComplete);
}

// Completion of a device QUERY_POWER or a SET_POWER down. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS SERPWR_DevicePowerComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    auto* port = static_cast<PortDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status) && location->MinorFunction == IRP_MN_SET_POWER)
    {
        WriteULongNoFence(&port->DevicePowerState, (ULONG)location->Parameters.Power.State.DeviceState);
        PoSetPowerState(DeviceObject, DevicePowerState, location->Parameters.Power.State);
    }
    return PWR_ContinueCompletion(port, Irp);
}

// Back in D0: the port's threads resume, the D0 IRP completes, the idle timer is re-armed.
// PASSIVE_LEVEL (a system worker).
void SERPWR_ResumeWorkItem(_In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    auto* context = static_cast<ResumeWorkContext*>(Context);
    PortDeviceExtension* port = context->Port;
    PIRP irp = context->DeviceIrp;
    WriteULongNoFence(&port->DevicePowerState, PowerDeviceD0);
    WriteUCharNoFence(&port->Suspended, 0);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(DeviceObject, DevicePowerState, state);
    SERPWR_NotifyResume(port, TRUE);
    IoFreeWorkItem(context->WorkItem);
    PWR_Free(context);
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    SERPWR_ArmIdleTimer(port, 0, FALSE, "resume");
    PWR_ReleaseHold(port, irp);
}

// Resumes the port's threads after D0: the dispatch thread resumes the port's I/O (waited for up
// to 60 s when asked), then every thread looks at its queues again. PASSIVE_LEVEL.
void SERPWR_NotifyResume(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Wait)
{
    ThreadSlot* slot = PWR_Slot(Port);
    if (slot == NULL)
        return;
    KeClearEvent(&slot->ResumeDoneEvent);
    KeSetEvent(&slot->ResumeEvent, IO_NO_INCREMENT, FALSE);
    if (Wait && KeGetCurrentThread() != Port->DispatchThread)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kPwrResumeWait;
        if (KeWaitForSingleObject(&slot->ResumeDoneEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            PWR_TRACE(Port, TRACE_LEVEL_ERROR, "the dispatch thread did not acknowledge the resume");
    }
    SERWT_KickWriteThread(Port);
    KeSetEvent(&slot->IrpQueuedEvent, IO_NO_INCREMENT, FALSE);
}

// System SET_POWER bookkeeping and wait-wake. PASSIVE_LEVEL (the dispatch thread).
void SERPWR_SetSystemPower(_Inout_ PortDeviceExtension* Port, _In_ ULONG SystemState)
{
    PWR_TRACE(Port, TRACE_LEVEL_INFORMATION, "system power: S%u", SystemState - 1);
    WriteULongNoFence(&Port->SystemPowerState, SystemState);
    if (!Port->RemoteWakeCapable)
        return;
    if (SystemState > Port->WaitWakeLevel)
        USBPWR_PrepareSystemSleep(Port);
    else if (SystemState != PowerSystemWorking)
        SERPWR_RequestWaitWake(Port, "system");
}

// Requests the D-state a system IRP maps to; the system IRP completes when that is done (a system
// S0 on OS level 3 or later at once). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS SERPWR_RequestDevicePowerForSystem(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP SystemIrp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(SystemIrp);
    const UCHAR minor = location->MinorFunction;
    const SYSTEM_POWER_STATE system = location->Parameters.Power.State.SystemState;
    DEVICE_POWER_STATE device = PowerDeviceD3;
    if (system == PowerSystemWorking)
        device = PowerDeviceD0;
    else if (system > PowerSystemUnspecified && system < PowerSystemMaximum &&
             Port->Capabilities.DeviceState[system] != PowerDeviceUnspecified)
        device = Port->Capabilities.DeviceState[system];

    const BOOLEAN early = (BOOLEAN)(Port->WdmLevel >= kSerWdmLevelEarlyS0 && minor == IRP_MN_SET_POWER &&
                                    system == PowerSystemWorking);
    SerSystemPowerContext* context = PWR_NextSystemContext(Port);
    context->Port = Port;
    context->SystemIrp = early ? NULL : SystemIrp;
    BOOLEAN contextHeld = FALSE;
    if (NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, context)))
    {
        contextHeld = TRUE;
        if (SERPWR_AddPowerRequest(Port, device) == NULL)
        {
            if (system > PowerSystemSleeping2)
                PWR_SetSleeping(Port, 1);
        }
        else
        {
            POWER_STATE power;
            power.DeviceState = device;
            const NTSTATUS status =
                PoRequestPowerIrp(Port->Pdo, minor, power, SERPWR_DevicePowerForSystemDone, context, NULL);
            if (NT_SUCCESS(status))
            {
                if (!early)
                    return STATUS_MORE_PROCESSING_REQUIRED;
                contextHeld = FALSE; // the callback gives the context's hold back
            }
            else
            {
                PWR_TRACE(Port, TRACE_LEVEL_ERROR, "D%u for S%u refused: 0x%08x", (ULONG)device - 1,
                          (ULONG)system - 1, (unsigned)status);
                SERPWR_PopPowerRequest(Port);
            }
        }
    }
    PoStartNextPowerIrp(SystemIrp);
    SystemIrp->IoStatus.Status = STATUS_SUCCESS;
    SystemIrp->IoStatus.Information = 0;
    IoCompleteRequest(SystemIrp, IO_NO_INCREMENT);
    if (contextHeld)
        IoReleaseRemoveLock(Port->RemoveLockPointer, context);
    PWR_ReleaseHold(Port, SystemIrp);
    return STATUS_SUCCESS;
}

// Callback of the D-state request made for a system IRP. Any IRQL up to DISPATCH_LEVEL.
void SERPWR_DevicePowerForSystemDone(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction,
                                     _In_ POWER_STATE PowerState, _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<SerSystemPowerContext*>(Context);
    PortDeviceExtension* port = context->Port;
    PIRP irp = context->SystemIrp;
    context->SystemIrp = NULL;
    SERPWR_PopPowerRequest(port);
    if (irp != NULL)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        irp->IoStatus.Status = IoStatus->Status;
        irp->IoStatus.Information = 0;
        PoStartNextPowerIrp(irp);
        if (NT_SUCCESS(IoStatus->Status) && location->MinorFunction == IRP_MN_QUERY_POWER &&
            location->Parameters.Power.State.SystemState > PowerSystemSleeping2)
            PWR_SetSleeping(port, 1);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        PWR_ReleaseHold(port, irp);
    }
    IoReleaseRemoveLock(port->RemoveLockPointer, context);
}

// ---------------------------------------------------------------------------------------------
// WMI power control

namespace
{

WMI_QUERY_REGINFO_CALLBACK SERPWR_WmiQueryRegInfo;
WMI_QUERY_DATABLOCK_CALLBACK SERPWR_WmiQueryDataBlock;
WMI_SET_DATABLOCK_CALLBACK SERPWR_WmiSetDataBlock;
WMI_SET_DATAITEM_CALLBACK SERPWR_WmiSetDataItem;

inline BOOLEAN PWR_WmiOffered(_In_ const PortDeviceExtension* Port)
{
    const USHORT configured = kSerStatePresent | kSerStateConfigured;
    return (BOOLEAN)((PWR_State(Port) & configured) == configured &&
                     ReadPointerNoFence((PVOID volatile*)&Port->CurrentFdo) != NULL);
}

NTSTATUS SERPWR_WmiQueryRegInfo(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PULONG RegFlags,
                                _Inout_ PUNICODE_STRING InstanceName, _Outptr_result_maybenull_ PUNICODE_STRING* RegistryPath,
                                _Inout_ PUNICODE_STRING MofResourceName, _Outptr_result_maybenull_ PDEVICE_OBJECT* Pdo)
{
    UNREFERENCED_PARAMETER(InstanceName);
    UNREFERENCED_PARAMETER(MofResourceName);
    PortDeviceExtension* port = SerPortExtension(DeviceObject);
    if (PWR_WmiOffered(port))
    {
        *RegFlags = WMIREG_FLAG_INSTANCE_PDO;
        *Pdo = port->Pdo;
    }
    else
    {
        *RegFlags = 0;
        *Pdo = NULL;
    }
    *RegistryPath = &g_Ser.RegistryPath;
    return STATUS_SUCCESS;
}

NTSTATUS SERPWR_WmiQueryDataBlock(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ ULONG GuidIndex,
                                  _In_ ULONG InstanceIndex, _In_ ULONG InstanceCount,
                                  _Out_writes_opt_(InstanceCount) PULONG InstanceLengthArray, _In_ ULONG BufferAvail,
                                  _Out_writes_bytes_opt_(BufferAvail) PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    PortDeviceExtension* port = SerPortExtension(DeviceObject);
    NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
    if (GuidIndex == kPwrPowerDeviceEnableIndex)
    {
        if (BufferAvail >= 1 && Buffer != NULL)
        {
            Buffer[0] = ReadUCharNoFence(&port->PowerManagement);
            if (InstanceLengthArray != NULL && InstanceCount >= 1)
                InstanceLengthArray[0] = 1;
            status = STATUS_SUCCESS;
        }
        else
        {
            status = STATUS_BUFFER_TOO_SMALL;
        }
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, 1, IO_NO_INCREMENT);
}

// A change of the power control (a whole block or its one item), completed reporting Used bytes.
NTSTATUS PWR_WmiSet(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ ULONG GuidIndex, _In_ ULONG BufferSize,
                    _In_reads_bytes_(BufferSize) PUCHAR Buffer, _In_ ULONG Used)
{
    NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
    if (GuidIndex == kPwrPowerDeviceEnableIndex)
    {
        status = STATUS_BUFFER_TOO_SMALL;
        if (BufferSize >= 1 && Buffer != NULL)
        {
            SERPWR_SetPowerManagementEnable(SerPortExtension(DeviceObject), Buffer[0]);
            status = STATUS_SUCCESS;
        }
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, Used, IO_NO_INCREMENT);
}

NTSTATUS SERPWR_WmiSetDataBlock(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ ULONG GuidIndex,
                                _In_ ULONG InstanceIndex, _In_ ULONG BufferSize,
                                _In_reads_bytes_(BufferSize) PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    return PWR_WmiSet(DeviceObject, Irp, GuidIndex, BufferSize, Buffer, 1);
}

NTSTATUS SERPWR_WmiSetDataItem(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ ULONG GuidIndex,
                               _In_ ULONG InstanceIndex, _In_ ULONG DataItemId, _In_ ULONG BufferSize,
                               _In_reads_bytes_(BufferSize) PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(DataItemId);
    return PWR_WmiSet(DeviceObject, Irp, GuidIndex, BufferSize, Buffer, 0);
}

} // namespace

// Registers the port device as the WMI provider of its power control, once. PASSIVE_LEVEL (the
// interrupt thread); takes the event lock.
void SERPWR_WmiRegister(_Inout_ PortDeviceExtension* Port)
{
    if (!PWR_WmiOffered(Port))
        return;
    {
        PwrLock lock(Port);
        if (ReadUCharNoFence(&Port->WmiRegistered))
            return;
        WriteUCharNoFence(&Port->WmiRegistered, 1);
    }
    Port->WmiGuid.Guid = &GUID_POWER_DEVICE_ENABLE;
    Port->WmiGuid.InstanceCount = 1;
    Port->WmiGuid.Flags = 0;
    Port->WmiLibContext.GuidCount = 1;
    Port->WmiLibContext.GuidList = &Port->WmiGuid;
    Port->WmiLibContext.QueryWmiRegInfo = SERPWR_WmiQueryRegInfo;
    Port->WmiLibContext.QueryWmiDataBlock = SERPWR_WmiQueryDataBlock;
    Port->WmiLibContext.SetWmiDataBlock = SERPWR_WmiSetDataBlock;
    Port->WmiLibContext.SetWmiDataItem = SERPWR_WmiSetDataItem;
    Port->WmiLibContext.ExecuteWmiMethod = NULL;
    Port->WmiLibContext.WmiFunctionControl = NULL;
    const NTSTATUS status = IoWMIRegistrationControl(Port->Self, WMIREG_ACTION_REGISTER);
    if (!NT_SUCCESS(status))
    {
        PWR_TRACE(Port, TRACE_LEVEL_ERROR, "WMI registration failed: 0x%08x", (unsigned)status);
        PwrLock lock(Port);
        WriteUCharNoFence(&Port->WmiRegistered, 0);
    }
}

// Withdraws the port device's WMI registration (REMOVE). PASSIVE_LEVEL; takes the event lock.
void SERPWR_WmiDeregister(_Inout_ PortDeviceExtension* Port)
{
    {
        PwrLock lock(Port);
        if (!ReadUCharNoFence(&Port->WmiRegistered))
            return;
        WriteUCharNoFence(&Port->WmiRegistered, 0);
    }
    IoWMIRegistrationControl(Port->Self, WMIREG_ACTION_DEREGISTER);
}

// IRP_MJ_SYSTEM_CONTROL through the WMI library: STATUS_SUCCESS when the IRP was completed here,
// STATUS_NOT_SUPPORTED when it is to go down the stack. PASSIVE_LEVEL.
NTSTATUS SERPWR_DispatchSystemControl(_In_ PDEVICE_OBJECT PortDevice, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Device);
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (!ReadUCharNoFence(&port->WmiRegistered))
        return STATUS_NOT_SUPPORTED;
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
    const NTSTATUS status = WmiSystemControl(&port->WmiLibContext, PortDevice, Irp, &disposition);
    switch (disposition)
    {
    case IrpProcessed:
        return STATUS_SUCCESS;
    case IrpNotCompleted:
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    default:
        UNREFERENCED_PARAMETER(status);
        return STATUS_NOT_SUPPORTED;
    }
}

// Turns the power-management switch on or off (WMI) and stores the choice in the service key;
// an unchanged or invalid value changes and writes nothing. Returns the registry write's status.
// PASSIVE_LEVEL.
NTSTATUS SERPWR_SetPowerManagementEnable(_Inout_ PortDeviceExtension* Port, _In_ UCHAR Value)
{
    const UCHAR current = ReadUCharNoFence(&Port->PowerManagement);
    if (Value == 1 && current == 0)
    {
        WriteUCharNoFence(&Port->PowerManagement, 1);
        SERPWR_UpdateWaitWakeEnable(Port);
        SERPWR_ArmIdleTimer(Port, 0, FALSE, "wmi on");
        return SERUTL_WritePowerSetting(Port, kSerPowerManagementSetting, 1);
    }
    if (Value == 0 && current == 1)
    {
        WriteUCharNoFence(&Port->PowerManagement, 0);
        SERPWR_UpdateWaitWakeEnable(Port); // wait-wake follows the switch
        SERPWR_CancelIdleTimer(Port, 0, TRUE, "wmi off");
        return SERUTL_WritePowerSetting(Port, kSerPowerManagementSetting, 0);
    }
    return STATUS_SUCCESS;
}

// Derives the wait-wake enable from the idle time and the switch (device start). PASSIVE_LEVEL.
void SERPWR_UpdateWaitWakeEnable(_Inout_ PortDeviceExtension* Port)
{
    SERPWR_SetWaitWakeEnable(Port,
                             (UCHAR)(PWR_IdleTimeValid(Port) && ReadUCharNoFence(&Port->PowerManagement) == 1 ? 1 : 0));
}

// Sets the wait-wake enable; turning it off cancels an outstanding wait-wake. PASSIVE_LEVEL.
void SERPWR_SetWaitWakeEnable(_Inout_ PortDeviceExtension* Port, _In_ UCHAR Value)
{
    const UCHAR current = ReadUCharNoFence(&Port->WaitWakeEnable);
    if (Value == 1 && current == 0)
        WriteUCharNoFence(&Port->WaitWakeEnable, 1);
    else if (Value == 0 && current == 1)
    {
        WriteUCharNoFence(&Port->WaitWakeEnable, 0);
        SERPWR_CancelWaitWake(Port, "disable");
    }
}
