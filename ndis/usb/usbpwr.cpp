// Power management and selective suspend of the transport device: the idle timer and the idle
// notification request, the idle callback's power-down and the return to D0, the power IRPs that
// reach the transport device (device and system SET_POWER and QUERY_POWER, WAIT_WAKE), and the
// order of power IRPs in the dispatch queue.
//
// Reference rule: every object that outlives the call that made it (the armed idle timer, the idle
// IRP, a power-down context, each requested device power IRP, each held system IRP, the D0 IRP kept
// for the resume work item) holds a remove-lock reference of its own, tagged with itself.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"
#include "vtioctl.h"

namespace {

#define PWR_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFilePwr, kVtTraceUsb, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr NTSTATUS kPwrContinueCompletion = STATUS_SUCCESS; // the IRP goes on completing upwards
constexpr USHORT kPwrMinWdmLevel = 2;     // WDM 1.32: selective suspend is available
constexpr USHORT kPwrWdmLevelVista = 3;   // WDM 6.0: a system S0 IRP need not wait for D0
constexpr LONGLONG kPwrMillisecond = 10000;            // 100-ns units
constexpr LONGLONG kPwrSecond = 1000 * kPwrMillisecond;
constexpr LONGLONG kPwrPowerDownStep = 1 * kPwrSecond; // the idle callback waits in these steps
constexpr LONGLONG kPwrSubmitWait = 30 * kPwrSecond;   // a system sleep waits this long for the idle IRP
constexpr LONGLONG kPwrStopPoll = 10 * kPwrMillisecond; // a device being freed polls its idle path
constexpr ULONG kPwrStopPolls = 500;
constexpr LONGLONG kPwrDeferralPoll = 1 * kPwrMillisecond; // the idle callback waits for the interrupt thread
constexpr ULONG kPwrDeferralPolls = 1000;
constexpr ULONG kPwrIdleInfoSize = 16;
constexpr ULONG kPwrPowerDownContextSize = 16;
constexpr ULONG kPwrResumeContextSize = 24;
constexpr ULONG kPwrSystemS3 = PowerSystemSleeping3;

// The serial requests that need the device awake on a function with an interrupt pipe
// (FILE_DEVICE_SERIAL_PORT, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr ULONG PwrSerialIoctl(ULONG Function) { return (0x1BU << 16) | (Function << 2); }
constexpr ULONG kPwrSerialWakeIoctls[] = {
    PwrSerialIoctl(1),  // IOCTL_SERIAL_SET_BAUD_RATE
    PwrSerialIoctl(3),  // IOCTL_SERIAL_SET_LINE_CONTROL
    PwrSerialIoctl(4),  // IOCTL_SERIAL_SET_BREAK_ON
    PwrSerialIoctl(5),  // IOCTL_SERIAL_SET_BREAK_OFF
    PwrSerialIoctl(9),  // IOCTL_SERIAL_SET_DTR
    PwrSerialIoctl(10), // IOCTL_SERIAL_CLR_DTR
    PwrSerialIoctl(12), // IOCTL_SERIAL_SET_RTS
    PwrSerialIoctl(13), // IOCTL_SERIAL_CLR_RTS
    PwrSerialIoctl(20), // IOCTL_SERIAL_GET_BAUD_RATE
    PwrSerialIoctl(21), // IOCTL_SERIAL_GET_LINE_CONTROL
    PwrSerialIoctl(25), // IOCTL_SERIAL_SET_HANDFLOW
};

// The context of the idle callback's power-down request (pool "VTDM").
struct IdlePowerDownContext {
    TransportDeviceExtension* Extension;
    PKEVENT Done;
};
static_assert(sizeof(IdlePowerDownContext) == kPwrPowerDownContextSize, "the power-down context is 16 bytes");

// The context of the resume work item (pool "VTDM").
struct ResumeWorkContext {
    TransportDeviceExtension* Extension;
    PIRP DeviceIrp;
    PIO_WORKITEM WorkItem;
};
static_assert(sizeof(ResumeWorkContext) == kPwrResumeContextSize, "the resume work context is 24 bytes");
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == kPwrIdleInfoSize, "the idle callback information is 16 bytes");

// The power lock from any IRQL up to DISPATCH_LEVEL: completion routines already there take it
// without raising.
struct PwrLock {
    explicit PwrLock(TransportDeviceExtension* Extension) : Ext(Extension)
    {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        {
            AtDpc = TRUE;
            KeAcquireSpinLockAtDpcLevel(&Ext->PowerLock);
        }
        else
        {
            KeAcquireSpinLock(&Ext->PowerLock, &Irql);
        }
    }
    ~PwrLock() { Release(); }
    void Release()
    {
        if (Released)
            return;
        Released = TRUE;
        if (AtDpc)
            KeReleaseSpinLockFromDpcLevel(&Ext->PowerLock);
        else
            KeReleaseSpinLock(&Ext->PowerLock, Irql);
    }
    PwrLock(const PwrLock&) = delete;
    PwrLock& operator=(const PwrLock&) = delete;

    TransportDeviceExtension* Ext;
    KIRQL Irql = PASSIVE_LEVEL;
    BOOLEAN AtDpc = FALSE;
    BOOLEAN Released = FALSE;
};

PVOID PWR_Allocate(_In_ ULONG Size)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, Size, kUsbPoolTag);
    if (block != NULL)
        RtlZeroMemory(block, Size);
    return block;
}

void PWR_Free(_In_opt_ PVOID Block)
{
    if (Block != NULL)
        ExFreePoolWithTag(Block, kUsbPoolTag);
}

// Gives back a power IRP's remove-lock reference and its count. Any IRQL up to DISPATCH_LEVEL.
void PWR_ReleaseHold(_Inout_ TransportDeviceExtension* Extension, _In_ PIRP Irp)
{
    IoReleaseRemoveLock(Extension->RemoveLockPointer, Irp);
    InterlockedDecrement(&Extension->OutstandingIrps);
}

// Completes a power IRP that holds a remove-lock reference with Status. Any IRQL up to
// DISPATCH_LEVEL; no lock held.
NTSTATUS PWR_CompleteHeld(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PWR_ReleaseHold(Extension, Irp);
    return Status;
}

// Passes a power IRP down without a completion routine of ours; the IRP's hold keeps the device
// (and its lower device) until the call returns. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS PWR_PassDown(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = PoCallDriver(Extension->LowerDevice, Irp);
    PWR_ReleaseHold(Extension, Irp);
    return status;
}

// Passes a power IRP down with Routine (context: the extension) watching its result.
NTSTATUS PWR_PassWatched(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                         _In_ PIO_COMPLETION_ROUTINE Routine)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, Extension, TRUE, TRUE, TRUE);
    return PoCallDriver(Extension->LowerDevice, Irp);
}

// Moves a free PendingDevicePowerRequest for State to the in-flight list, its IRP not known yet.
// NULL when all are in flight. Takes the power lock.
PendingDevicePowerRequest* PWR_TakePendingRequest(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State)
{
    PwrLock lock(Extension);
    if (IsListEmpty(&Extension->PendingPowerFree))
        return NULL;
    PLIST_ENTRY link = RemoveHeadList(&Extension->PendingPowerFree);
    PendingDevicePowerRequest* request = CONTAINING_RECORD(link, PendingDevicePowerRequest, Link);
    request->RequestedState = (LONG)State;
    request->Irp = NULL;
    InsertTailList(&Extension->PendingPowerInFlight, link);
    return request;
}

// Gives back a request whose device power IRP was never sent. Takes the power lock.
void PWR_ReturnPendingRequest(_Inout_ TransportDeviceExtension* Extension, _Inout_ PendingDevicePowerRequest* Request)
{
    PwrLock lock(Extension);
    RemoveEntryList(&Request->Link);
    Request->Irp = NULL;
    InsertTailList(&Extension->PendingPowerFree, &Request->Link);
}

// Requests a device SET_POWER for the layer itself: a pending request is recorded first (so the
// power hook can tell the IRP as this layer's own when it arrives), then PoRequestPowerIrp. A
// failure gives the record back. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS PWR_RequestOwnDevicePower(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State,
                                   _In_ PREQUEST_POWER_COMPLETE Callback, _In_opt_ PVOID Context)
{
    PendingDevicePowerRequest* request = PWR_TakePendingRequest(Extension, State);
    if (request == NULL)
    {
        // Sending it unrecorded would hand the layer's IRP to NDIS as if it were NDIS's.
        PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "device power request D%u not made: every request record in flight",
                  State - 1);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    POWER_STATE power;
    power.DeviceState = (DEVICE_POWER_STATE)State;
    const NTSTATUS status = PoRequestPowerIrp(Extension->Pdo, IRP_MN_SET_POWER, power, Callback, Context, &request->Irp);
    if (!NT_SUCCESS(status))
    {
        PWR_ReturnPendingRequest(Extension, request);
        PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "device power request D%u failed: 0x%08x", State - 1, (ULONG)status);
    }
    return status;
}

// TRUE when everything the idle timer needs holds. Power lock held.
BOOLEAN PWR_MayArmLocked(_In_ const TransportDeviceExtension* Extension)
{
    const ULONG minimum = Extension->IdleTimeInMilliseconds ? kUsbMinIdleMilliseconds : kUsbMinIdleSeconds;
    return (BOOLEAN)(Extension->WdmLevel >= kPwrMinWdmLevel && Extension->IdleTime >= minimum &&
                     Extension->IdleTime >= kUsbMinIdleSeconds &&
                     ReadUCharNoFence(&Extension->PowerManagementOn) &&
                     (!(ReadUShortNoFence(&Extension->DeviceState) & kUsbStateOpen) || Extension->SuspendWhileOpen) &&
                     !ReadUCharNoFence(&Extension->Suspended) && UsbIsUsable(Extension) && Extension->IdleIrp == NULL &&
                     !Extension->SystemSleeping && Extension->IdleBusyBits == 0);
}

// The idle period as a relative due time.
LARGE_INTEGER PWR_IdleDueTime(_In_ const TransportDeviceExtension* Extension)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)Extension->IdleTime * (Extension->IdleTimeInMilliseconds ? kPwrMillisecond : kPwrSecond);
    return due;
}

// Stops a pending idle timer and gives back the reference it holds; TRUE when it was pending.
// Power lock held.
BOOLEAN PWR_StopTimerLocked(_Inout_ TransportDeviceExtension* Extension)
{
    if (!KeCancelTimer(&Extension->IdleTimer))
        return FALSE;
    if (Extension->IdleTimerArmed && InterlockedDecrement(&Extension->IdleTimerReferences) >= 0)
        IoReleaseRemoveLock(Extension->RemoveLockPointer, &Extension->IdleTimer);
    else
        InterlockedExchange(&Extension->IdleTimerReferences, 0);
    KeInitializeTimer(&Extension->IdleTimer);
    Extension->IdleTimerArmed = 0;
    return TRUE;
}

// An ended idle IRP is freed by whoever lets go of it last: its end (USBPWR_HandleIdleIrpDone), or
// the last canceller still inside IoCancelIrp, which then finds it in IdleIrpToFree. No new idle
// IRP is submitted while that can happen.
void PWR_EndCancel(_Inout_ TransportDeviceExtension* Extension)
{
    PIRP free = NULL;
    {
        PwrLock lock(Extension);
        if (--Extension->IdleIrpCancellers == 0)
        {
            free = Extension->IdleIrpToFree;
            Extension->IdleIrpToFree = NULL;
        }
    }
    if (free != NULL)
        IoFreeIrp(free);
}

// TRUE when the interrupt thread is there to serve idle completion records.
BOOLEAN PWR_InterruptThreadServes(_In_ TransportDeviceExtension* Extension)
{
    if (KeReadStateEvent(&Extension->InterruptStopEvent))
        return FALSE;
    return (BOOLEAN)(InterlockedCompareExchangePointer(&Extension->InterruptThreadHandle, NULL, NULL) != NULL ||
                     InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->InterruptThread),
                                                       NULL, NULL) != NULL);
}

// A system power context that is not in use, starting at the ring's next position; NULL when all
// four are taken. Any IRQL.
SystemPowerContext* PWR_TakeSystemContext(_Inout_ TransportDeviceExtension* Extension)
{
    for (ULONG tries = 0; tries < kUsbSystemPowerContexts; ++tries)
    {
        LONG position;
        LONG next;
        do
        {
            position = Extension->SystemPowerPosition;
            next = position >= (LONG)kUsbSystemPowerContexts - 1 ? 0 : position + 1;
        } while (InterlockedCompareExchange(&Extension->SystemPowerPosition, next, position) != position);
        SystemPowerContext* context = &Extension->SystemPowerContexts[position];
        if (InterlockedCompareExchange(&context->InUse, 1, 0) == 0)
            return context;
    }
    return NULL;
}

void PWR_PutSystemContext(_Inout_ SystemPowerContext* Context)
{
    Context->SystemIrp = NULL;
    InterlockedExchange(&Context->InUse, 0);
}

// The answer to a QUERY_POWER for State: refused (Closed) for an open device without power
// management, Unknown outside [Low, High]; a state deeper than WakeLimit ends the layer's
// wait-wake when it keeps one. Any IRQL; no lock.
NTSTATUS PWR_AnswerQuery(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State, _In_ ULONG Low, _In_ ULONG High,
                         _In_ ULONG WakeLimit, _In_ NTSTATUS Closed, _In_ NTSTATUS Unknown, _In_z_ PCSTR Tag)
{
    if (!ReadUCharNoFence(&Extension->PowerManagementOn) &&
        (ReadUShortNoFence(&Extension->DeviceState) & kUsbStateOpen))
        return Closed;
    if (State < Low || State > High)
        return Unknown;
    if (Extension->WaitWakeSwitch && State > WakeLimit)
        USBPWR_CancelWaitWake(Extension, Tag);
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction

// Initialises the power fields of a fresh (zeroed) extension. PASSIVE_LEVEL; no lock.
void USBPWR_InitExtension(_Inout_ TransportDeviceExtension* Extension)
{
    Extension->PowerManagementOn = 1;
    Extension->SuspendWhileOpen = 1;
    Extension->WaitWakeSwitch = 0;
    Extension->SystemSleeping = 0;
    KeInitializeDpc(&Extension->IdleDpc, USBPWR_IdleTimerDpc, Extension);
    KeInitializeEvent(&Extension->IdleRequestSubmittedEvent, NotificationEvent, FALSE);
    InitializeListHead(&Extension->IdleCompletionList);
    Extension->SystemPowerPosition = 0;
}

// Ends the idle path of a device being freed. PASSIVE_LEVEL; takes the power lock.
void USBPWR_StopIdlePath(_Inout_ TransportDeviceExtension* Extension)
{
    if (Extension->IdleCompletionList.Flink == NULL)
        return; // the extension never got its power objects
    WriteUCharNoFence(&Extension->PowerManagementOn, 0);
    USBPWR_CancelIdleTimer(Extension, 0, TRUE, "free");
    KeFlushQueuedDpcs();
    LARGE_INTEGER step;
    step.QuadPart = -kPwrStopPoll;
    for (ULONG polls = 0; polls < kPwrStopPolls; ++polls)
    {
        // No interrupt thread is left to serve the records: they are processed here.
        while (!IsListEmpty(&Extension->IdleCompletionList))
            USBPWR_ProcessIdleCompletion(Extension);
        if (Extension->IdleIrpReferences == 0 && Extension->IdleTimerReferences == 0)
            return;
        USBPWR_CancelIdleIrp(Extension, "free");
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "idle path still holds the device: idle IRP %d, timer %d",
              (int)Extension->IdleIrpReferences, (int)Extension->IdleTimerReferences);
}

// ---------------------------------------------------------------------------------------------
// Dispatch queue order

// Puts a power IRP at the head of the dispatch queue, behind the power IRPs already there and in
// front of every other. Control lock held.
void USBPWR_QueuePowerIrpFirst(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    PLIST_ENTRY entry = Extension->DispatchQueue.Flink;
    while (entry != &Extension->DispatchQueue &&
           IoGetCurrentIrpStackLocation(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry))->MajorFunction ==
               IRP_MJ_POWER)
        entry = entry->Flink;
    InsertTailList(entry, &Irp->Tail.Overlay.ListEntry); // in front of entry
}

// ---------------------------------------------------------------------------------------------
// Idle timer

// TRUE when the request needs the device and the device is suspended: the dispatch thread is
// asked to wake it. A request that needs the device while it is awake stops the idle timer.
// Any IRQL up to DISPATCH_LEVEL (the dispatch thread calls it under the control lock).
BOOLEAN USBPWR_CheckIoWhileSuspended(_Inout_ TransportDeviceExtension* Extension, _In_opt_ PIRP Irp,
                                     _In_ ULONG BusyBits, _In_z_ PCSTR CallerTag)
{
    if (Irp != NULL)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        const UCHAR major = location->MajorFunction;
        BOOLEAN needs = (BOOLEAN)(major == IRP_MJ_CREATE || major == IRP_MJ_WRITE || major == IRP_MJ_CLEANUP);
        if (!needs && Extension->InterruptPipe != kUsbNoPipe)
        {
            if (major == IRP_MJ_CLOSE)
                needs = TRUE;
            else if (major == IRP_MJ_DEVICE_CONTROL)
            {
                const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
                needs = (BOOLEAN)(code == IOCTL_VTDEV_SEND_CONTROL || code == IOCTL_VTDEV_READ_CONTROL);
                for (ULONG serial : kPwrSerialWakeIoctls)
                    needs = (BOOLEAN)(needs || code == serial);
            }
        }
        if (!needs)
            return FALSE;
    }
    if (ReadUCharNoFence(&Extension->Suspended))
    {
        PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: I/O while suspended: wake the device", CallerTag);
        KeSetEvent(&Extension->DispatchWakeCheckEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    USBPWR_CancelIdleTimer(Extension, BusyBits, TRUE, CallerTag);
    return FALSE;
}

// Clears BusyBits and (re)starts the idle timer when selective suspend may follow. With
// OnlyIfNotRunning a running timer is left as it is. Any IRQL up to DISPATCH_LEVEL;
// takes the power lock.
void USBPWR_ArmIdleTimer(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG BusyBits,
                         _In_ BOOLEAN OnlyIfNotRunning, _In_z_ PCSTR CallerTag)
{
    PwrLock lock(Extension);
    Extension->IdleBusyBits &= ~BusyBits;
    if (!PWR_MayArmLocked(Extension))
        return;
    const BOOLEAN expired = KeReadStateTimer(&Extension->IdleTimer);
    // A running period is not pushed back; a timer that was stopped (the dispatch thread stops it
    // for each request that needs the device) is started again, or the device would never idle
    // after its last control exchange.
    if (OnlyIfNotRunning && Extension->IdleTimerArmed && !expired)
        return;
    if (!Extension->IdleTimerArmed || expired)
    {
        if (!NT_SUCCESS(IoAcquireRemoveLock(Extension->RemoveLockPointer, &Extension->IdleTimer)))
            return;
        Extension->IdleTimerArmed = 1;
        InterlockedIncrement(&Extension->IdleTimerReferences);
    }
    KeSetTimer(&Extension->IdleTimer, PWR_IdleDueTime(Extension), &Extension->IdleDpc);
    PWR_TRACE(Extension, TRACE_LEVEL_VERBOSE, "%s: idle timer %u %s", CallerTag, Extension->IdleTime,
              Extension->IdleTimeInMilliseconds ? "ms" : "s");
}

// Sets BusyBits and stops the idle timer; when the timer was not pending and CancelIdleIrp is set,
// the idle IRP is cancelled. Any IRQL up to DISPATCH_LEVEL; takes the power lock.
void USBPWR_CancelIdleTimer(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG BusyBits,
                            _In_ BOOLEAN CancelIdleIrp, _In_z_ PCSTR CallerTag)
{
    BOOLEAN wasPending;
    {
        PwrLock lock(Extension);
        Extension->IdleBusyBits |= BusyBits;
        wasPending = PWR_StopTimerLocked(Extension);
    }
    if (!wasPending && CancelIdleIrp)
        USBPWR_CancelIdleIrp(Extension, CallerTag);
}

// Cancels the outstanding idle IRP, if any. It stays recorded until it has ended (so no second
// one is submitted meanwhile) and is held so that its end cannot free it under IoCancelIrp. Any
// IRQL up to DISPATCH_LEVEL; takes the power lock, calls IoCancelIrp outside it.
void USBPWR_CancelIdleIrp(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    PIRP irp;
    {
        PwrLock lock(Extension);
        irp = Extension->IdleIrp;
        if (irp != NULL)
            ++Extension->IdleIrpCancellers;
    }
    if (irp == NULL)
        return;
    PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: cancel the idle request", CallerTag);
    IoCancelIrp(irp);
    PWR_EndCancel(Extension);
}

// Takes and forgets the wait-wake IRP the layer recorded, then cancels it outside the lock. Any
// IRQL up to DISPATCH_LEVEL.
void USBPWR_CancelWaitWake(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    PIRP irp;
    {
        PwrLock lock(Extension);
        irp = Extension->WaitWakeIrp;
        Extension->WaitWakeIrp = NULL;
    }
    if (irp == NULL)
        return;
    PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "%s: cancel the wait-wake request", CallerTag);
    IoCancelIrp(irp);
}

// The idle timer expired: the interrupt thread submits the idle request; the timer's reference
// goes back (the armed mark stays until the next arming). DISPATCH_LEVEL.
void USBPWR_IdleTimerDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                         _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* ext = static_cast<TransportDeviceExtension*>(DeferredContext);
    KeSetEvent(&ext->IdleTimerEvent, IO_NO_INCREMENT, FALSE);
    // The reference last: once it is back the device may go.
    if (InterlockedDecrement(&ext->IdleTimerReferences) >= 0)
        IoReleaseRemoveLock(ext->RemoveLockPointer, &ext->IdleTimer);
    else
        InterlockedIncrement(&ext->IdleTimerReferences);
}

// ---------------------------------------------------------------------------------------------
// Idle request

// Submits the USB idle notification once the idle timer has expired. Always clears the
// idle-timer event. PASSIVE_LEVEL (the interrupt thread); takes the power lock.
NTSTATUS USBPWR_SubmitIdleRequest(_Inout_ TransportDeviceExtension* Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    {
        PwrLock lock(Extension);
        if (!KeReadStateTimer(&Extension->IdleTimer))
            status = STATUS_UNSUCCESSFUL; // re-armed or stopped since it fired
        else if (Extension->LastSystemPowerState > (ULONG)Extension->Capabilities.SystemWake)
            status = STATUS_POWER_STATE_INVALID; // the device could not wake the system from here
        else if (!ReadUCharNoFence(&Extension->PowerManagementOn) || Extension->SystemSleeping ||
                 ReadULongNoFence(&Extension->LastDevicePowerState) != kUsbDeviceD0)
            status = STATUS_POWER_STATE_INVALID;
        else if (Extension->IdleIrp != NULL || Extension->IdleBusyBits != 0 || Extension->IdleIrpCancellers != 0)
            status = STATUS_DEVICE_BUSY;
    }
    if (!NT_SUCCESS(status))
    {
        KeClearEvent(&Extension->IdleTimerEvent);
        PWR_TRACE(Extension, TRACE_LEVEL_VERBOSE, "idle request not submitted: 0x%08x", (ULONG)status);
        return status;
    }

    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(PWR_Allocate(kPwrIdleInfoSize));
    PIRP irp = info != NULL ? IoAllocateIrp((CCHAR)(Extension->LowerDevice->StackSize + 1), FALSE) : NULL;
    if (irp == NULL)
    {
        PWR_Free(info);
        KeClearEvent(&Extension->IdleTimerEvent);
        PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "idle request not submitted: no memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = USBPWR_IdleCallback;
    info->IdleContext = Extension;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = kPwrIdleInfoSize;
    next->Parameters.Others.Argument1 = info;
    IoSetCompletionRoutine(irp, USBPWR_IdleIrpComplete, info, TRUE, TRUE, TRUE);

    {
        PwrLock lock(Extension);
        if (Extension->IdleBusyBits != 0 || ReadULongNoFence(&Extension->LastDevicePowerState) != kUsbDeviceD0 ||
            Extension->IdleIrp != NULL || Extension->IdleIrpCancellers != 0)
            status = STATUS_UNSUCCESSFUL;
        else
        {
            // The timer fired, so its reference is back already; only a timer pending again holds one.
            PWR_StopTimerLocked(Extension);
            Extension->IdleTimerArmed = 0;
            Extension->IdleIrp = irp;
        }
    }
    if (NT_SUCCESS(status))
    {
        status = IoAcquireRemoveLock(Extension->RemoveLockPointer, irp);
        if (!NT_SUCCESS(status))
        {
            PwrLock lock(Extension);
            Extension->IdleIrp = NULL;
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status))
    {
        IoFreeIrp(irp);
        PWR_Free(info);
        KeClearEvent(&Extension->IdleTimerEvent);
        PWR_TRACE(Extension, TRACE_LEVEL_WARNING, "idle request given up: busy or no longer in D0");
        return status;
    }
    InterlockedIncrement(&Extension->IdleIrpReferences);
    PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "submit the idle request");
    status = IoCallDriver(Extension->LowerDevice, irp);
    if (NT_SUCCESS(status))
        KeSetEvent(&Extension->IdleRequestSubmittedEvent, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&Extension->IdleTimerEvent);
    return status;
}

// The USB stack may suspend the function: power it down to its idle D-state, the interrupt thread
// holding back idle completions meanwhile. PASSIVE_LEVEL (the USB stack's worker).
void USBPWR_IdleCallback(_In_ PVOID Context)
{
    auto* ext = static_cast<TransportDeviceExtension*>(Context);
    if (!UsbIsUsable(ext))
        return;
    KeSetEvent(&ext->IdleDeferralStartEvent, IO_NO_INCREMENT, FALSE);
    // The interrupt thread serves its events lowest slot first, and the end of the deferral has the
    // lower slot: were both set when it looks, the deferral would start after its end and never
    // finish. So the start is seen before the power-down can end.
    LARGE_INTEGER step;
    step.QuadPart = -kPwrDeferralPoll;
    for (ULONG polls = 0; polls < kPwrDeferralPolls && PWR_InterruptThreadServes(ext) &&
                          KeReadStateEvent(&ext->IdleDeferralStartEvent);
         ++polls)
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    USBPWR_RequestIdlePowerDown(ext);
    KeSetEvent(&ext->IdleDeferralEndEvent, IO_NO_INCREMENT, FALSE);
}

// Requests the idle D-state and waits until the request is done. PASSIVE_LEVEL; takes the power
// lock for the request record.
void USBPWR_RequestIdlePowerDown(_Inout_ TransportDeviceExtension* Extension)
{
    if (!UsbIsUsable(Extension) || Extension->SystemSleeping)
        return;
    auto* context = static_cast<IdlePowerDownContext*>(PWR_Allocate(kPwrPowerDownContextSize));
    if (context == NULL)
    {
        PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "idle power-down not requested: no memory");
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    context->Extension = Extension;
    context->Done = &done;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Extension->RemoveLockPointer, context)))
    {
        PWR_Free(context);
        return;
    }
    const NTSTATUS status =
        PWR_RequestOwnDevicePower(Extension, Extension->IdleDeviceState, USBPWR_IdlePowerDownDone, context);
    if (!NT_SUCCESS(status))
    {
        IoReleaseRemoveLock(Extension->RemoveLockPointer, context);
        PWR_Free(context);
        return;
    }
    LARGE_INTEGER step;
    step.QuadPart = -kPwrPowerDownStep;
    while (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &step) == STATUS_TIMEOUT)
        PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "idle power-down still in progress");
    WriteUCharNoFence(&Extension->IdleSuspended, 1);
}

// Callback of the idle power-down request. Any IRQL up to DISPATCH_LEVEL.
void USBPWR_IdlePowerDownDone(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction, _In_ POWER_STATE PowerState,
                              _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<IdlePowerDownContext*>(Context);
    TransportDeviceExtension* ext = context->Extension;
    PWR_TRACE(ext, TRACE_LEVEL_INFORMATION, "idle power-down done: 0x%08x", (ULONG)IoStatus->Status);
    KeSetEvent(context->Done, IO_NO_INCREMENT, FALSE);
    IoReleaseRemoveLock(ext->RemoveLockPointer, context);
    PWR_Free(context);
}

// Completion of the idle IRP: the end is queued for the interrupt thread (or handled here when no
// memory is left or no interrupt thread serves records). Any IRQL up to DISPATCH_LEVEL; takes the
// power lock.
NTSTATUS USBPWR_IdleIrpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(Context);
    auto* ext = static_cast<TransportDeviceExtension*>(info->IdleContext);
    PWR_TRACE(ext, TRACE_LEVEL_INFORMATION, "idle request ended: 0x%08x", (ULONG)Irp->IoStatus.Status);
    auto* record = PWR_InterruptThreadServes(ext)
                       ? static_cast<IdleCompletionRecord*>(PWR_Allocate(sizeof(IdleCompletionRecord)))
                       : NULL;
    if (record == NULL)
    {
        USBPWR_HandleIdleIrpDone(ext->Self, Irp, info);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    record->Device = ext->Self;
    record->Irp = Irp;
    record->Context = info;
    {
        PwrLock lock(ext);
        InsertTailList(&ext->IdleCompletionList, &record->Link);
    }
    KeSetEvent(&ext->IdleRecordEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Processes the oldest idle completion record. PASSIVE_LEVEL (the interrupt thread); takes the
// power lock.
void USBPWR_ProcessIdleCompletion(_Inout_ TransportDeviceExtension* Extension)
{
    IdleCompletionRecord* record = NULL;
    BOOLEAN more = FALSE;
    {
        PwrLock lock(Extension);
        if (Extension->IdleCompletionList.Flink == NULL || IsListEmpty(&Extension->IdleCompletionList))
            return;
        record = CONTAINING_RECORD(RemoveHeadList(&Extension->IdleCompletionList), IdleCompletionRecord, Link);
        more = (BOOLEAN)!IsListEmpty(&Extension->IdleCompletionList);
    }
    USBPWR_HandleIdleIrpDone(record->Device, record->Irp, record->Context);
    PWR_Free(record);
    if (more)
        KeSetEvent(&Extension->IdleRecordEvent, IO_NO_INCREMENT, FALSE);
}

// The idle request is over: back to D0 when the function went down, the timer re-armed, the IRP
// freed. PASSIVE_LEVEL normally; DISPATCH_LEVEL on the no-memory path. Takes the power lock.
void USBPWR_HandleIdleIrpDone(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp, _In_opt_ PVOID Context)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!ext->SystemSleeping && ReadULongNoFence(&ext->LastDevicePowerState) > kUsbDeviceD0)
    {
        // The D0 request holds a reference of its own until its callback.
        if (NT_SUCCESS(IoAcquireRemoveLock(ext->RemoveLockPointer, &ext->PendingPowerFree)))
        {
            if (!NT_SUCCESS(PWR_RequestOwnDevicePower(ext, kUsbDeviceD0, USBPWR_IdleD0Done, ext)))
                IoReleaseRemoveLock(ext->RemoveLockPointer, &ext->PendingPowerFree);
        }
    }
    BOOLEAN freeNow = TRUE;
    {
        PwrLock lock(ext);
        if (ext->IdleIrp == Irp)
            ext->IdleIrp = NULL;
        if (ext->IdleIrpCancellers != 0)
        {
            ext->IdleIrpToFree = Irp;
            freeNow = FALSE;
        }
    }
    PWR_Free(Context);
    USBPWR_ArmIdleTimer(ext, 0, FALSE, "idle done");
    if (ext->SystemSleeping && KeGetCurrentIrql() == PASSIVE_LEVEL)
        USBMAIN_ReportLowPower(ext, PowerDeviceD3);
    InterlockedDecrement(&ext->IdleIrpReferences);
    IoReleaseRemoveLock(ext->RemoveLockPointer, Irp);
    if (freeNow)
        IoFreeIrp(Irp);
}

// Callback of the D0 request made when the idle request ended: the reference goes back.
void USBPWR_IdleD0Done(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction, _In_ POWER_STATE PowerState,
                       _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* ext = static_cast<TransportDeviceExtension*>(Context);
    PWR_TRACE(ext, TRACE_LEVEL_INFORMATION, "D0 after the idle request: 0x%08x", (ULONG)IoStatus->Status);
    IoReleaseRemoveLock(ext->RemoveLockPointer, &ext->PendingPowerFree);
}

// ---------------------------------------------------------------------------------------------
// Power IRPs of the transport device

// Handles a power IRP of the transport device that holds a remove-lock reference (the IRP
// processor's): every branch passes it down or completes it. PASSIVE_LEVEL (the dispatch thread).
NTSTATUS USBPWR_DispatchPower(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                              _In_ PIO_STACK_LOCATION Location)
{
    const BOOLEAN system = (BOOLEAN)(Location->Parameters.Power.Type == SystemPowerState);
    switch (Location->MinorFunction)
    {
    case IRP_MN_WAIT_WAKE:
        return USBPWR_PassWaitWake(Extension, Irp);
    case IRP_MN_SET_POWER:
        if (!system)
            return USBPWR_SetDevicePower(Extension, Irp, Location);
        USBPWR_SetSystemPower(Extension, Location);
        return PWR_PassWatched(Extension, Irp, USBPWR_SystemPowerComplete);
    case IRP_MN_QUERY_POWER: {
        const NTSTATUS status =
            system ? USBPWR_QuerySystemPower(Extension, Location) : USBPWR_QueryDevicePower(Extension, Location);
        if (!NT_SUCCESS(status))
            return PWR_CompleteHeld(Extension, Irp, status);
        return PWR_PassWatched(Extension, Irp, system ? USBPWR_SystemPowerComplete : USBPWR_DevicePowerComplete);
    }
    default:
        return PWR_PassDown(Extension, Irp);
    }
}

// A device SET_POWER. PASSIVE_LEVEL (the dispatch thread).
NTSTATUS USBPWR_SetDevicePower(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                               _In_ PIO_STACK_LOCATION Location)
{
    const ULONG state = (ULONG)Location->Parameters.Power.State.DeviceState;
    if (state > kUsbDeviceD0 && state <= PowerDeviceD3)
        return USBPWR_SetDevicePowerDown(Extension, Irp, Location);
    if (state == kUsbDeviceD0 && ReadULongNoFence(&Extension->LastDevicePowerState) > kUsbDeviceD0)
    {
        PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "device power: D%u -> D0", ReadULongNoFence(&Extension->LastDevicePowerState) - 1);
        return PWR_PassWatched(Extension, Irp, USBPWR_DevicePowerUpComplete);
    }
    return PWR_PassDown(Extension, Irp);
}

// A device SET_POWER to D1, D2 or D3: the data path is suspended when the device leaves D0, and
// the new state is recorded at once. PASSIVE_LEVEL (the dispatch thread).
NTSTATUS USBPWR_SetDevicePowerDown(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp,
                                   _In_ PIO_STACK_LOCATION Location)
{
    const ULONG state = (ULONG)Location->Parameters.Power.State.DeviceState;
    PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "device power: D%u -> D%u", ReadULongNoFence(&Extension->LastDevicePowerState) - 1,
              state - 1);
    if (ReadULongNoFence(&Extension->LastDevicePowerState) == kUsbDeviceD0)
    {
        WriteUCharNoFence(&Extension->Suspended, 1);
        if (UsbIsUsable(Extension))
            USBMAIN_SuspendDevice(Extension, state);
    }
    WriteULongNoFence(&Extension->LastDevicePowerState, state);
    return PWR_PassWatched(Extension, Irp, USBPWR_DevicePowerComplete);
}

// Completion of a device SET_POWER (down) or QUERY_POWER passed down. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS USBPWR_DevicePowerComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* ext = static_cast<TransportDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status) && location->MinorFunction == IRP_MN_SET_POWER)
        WriteULongNoFence(&ext->LastDevicePowerState, (ULONG)location->Parameters.Power.State.DeviceState);
    PoStartNextPowerIrp(Irp);
    PWR_ReleaseHold(ext, Irp);
    return kPwrContinueCompletion;
}

// Completion of a device SET_POWER to D0: a successful one is kept for the resume work item.
// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBPWR_DevicePowerUpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* ext = static_cast<TransportDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status) &&
        USBPWR_QueueResumeWorkItem(ext, Irp) == STATUS_MORE_PROCESSING_REQUIRED)
        return STATUS_MORE_PROCESSING_REQUIRED;
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        PWR_TRACE(ext, TRACE_LEVEL_ERROR, "D0 failed below: 0x%08x", (ULONG)Irp->IoStatus.Status);
    PoStartNextPowerIrp(Irp);
    PWR_ReleaseHold(ext, Irp);
    return kPwrContinueCompletion;
}

// Queues the resume work for a successful D0 IRP, which it keeps: STATUS_MORE_PROCESSING_REQUIRED,
// or a failure when no work item can be made. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBPWR_QueueResumeWorkItem(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    auto* context = static_cast<ResumeWorkContext*>(PWR_Allocate(kPwrResumeContextSize));
    PIO_WORKITEM item = context != NULL && Extension->Fdo != NULL ? IoAllocateWorkItem(Extension->Fdo) : NULL;
    if (item == NULL)
    {
        PWR_Free(context);
        PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "no resume work item: the D0 IRP completes as it is");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Extension = Extension;
    context->DeviceIrp = Irp;
    context->WorkItem = item;
    IoMarkIrpPending(Irp);
    IoQueueWorkItem(item, USBPWR_ResumeWorkItem, DelayedWorkQueue, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Back in D0: the device layer resumes, the D0 IRP completes, the idle timer is re-armed.
// PASSIVE_LEVEL (a system worker).
void USBPWR_ResumeWorkItem(_In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* context = static_cast<ResumeWorkContext*>(Context);
    TransportDeviceExtension* ext = context->Extension;
    PIRP irp = context->DeviceIrp;
    WriteULongNoFence(&ext->LastDevicePowerState, kUsbDeviceD0);
    // The device layer reads the suspend flags to choose a resume with or without pipe resets:
    // they are cleared once it has.
    USBPWR_NotifyResume(ext);
    WriteUCharNoFence(&ext->Suspended, 0);
    WriteUCharNoFence(&ext->IdleSuspended, 0);
    IoFreeWorkItem(context->WorkItem);
    PWR_Free(context);
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    USBPWR_ArmIdleTimer(ext, 0, FALSE, "resume");
    PWR_ReleaseHold(ext, irp);
}

// Tells the device layer the device is in D0 again. PASSIVE_LEVEL.
void USBPWR_NotifyResume(_Inout_ TransportDeviceExtension* Extension)
{
    USBMAIN_SetDevicePowerState(Extension->Self, kUsbDeviceD0);
}

// Records the system state of a system SET_POWER. PASSIVE_LEVEL (the dispatch thread).
void USBPWR_SetSystemPower(_Inout_ TransportDeviceExtension* Extension, _In_ PIO_STACK_LOCATION Location)
{
    const ULONG state = (ULONG)Location->Parameters.Power.State.SystemState;
    PWR_TRACE(Extension, TRACE_LEVEL_INFORMATION, "system power: S%u", state - 1);
    Extension->LastSystemPowerState = state;
    if (Extension->WaitWakeSwitch && state > (ULONG)Extension->Capabilities.SystemWake)
        USBPWR_PrepareSystemSleep(Extension);
}

// Completion of a system SET_POWER or QUERY_POWER passed down: the device power IRP for it is
// requested, and the system IRP is kept until that is done. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBPWR_SystemPowerComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* ext = static_cast<TransportDeviceExtension*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status))
    {
        PoStartNextPowerIrp(Irp);
        PWR_ReleaseHold(ext, Irp);
        return kPwrContinueCompletion;
    }
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const SYSTEM_POWER_STATE state = location->Parameters.Power.State.SystemState;
    if (location->MinorFunction == IRP_MN_SET_POWER && (state == PowerSystemWorking || state == PowerSystemUnspecified))
        ext->SystemSleeping = 0;
    USBPWR_RequestDevicePowerForSystem(ext, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Requests the device power IRP a system IRP maps to; the system IRP completes when it is done
// (a WDM 6.0 system S0 at once). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBPWR_RequestDevicePowerForSystem(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP SystemIrp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(SystemIrp);
    const UCHAR minor = location->MinorFunction;
    const SYSTEM_POWER_STATE system = location->Parameters.Power.State.SystemState;
    DEVICE_POWER_STATE device = PowerDeviceD3;
    if (system == PowerSystemWorking)
        device = PowerDeviceD0;
    else if (system > PowerSystemUnspecified && system < PowerSystemMaximum &&
             Extension->Capabilities.DeviceState[system] != PowerDeviceUnspecified)
        device = Extension->Capabilities.DeviceState[system];

    const BOOLEAN early = (BOOLEAN)(Extension->WdmLevel >= kPwrWdmLevelVista && minor == IRP_MN_SET_POWER &&
                                    system == PowerSystemWorking);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    SystemPowerContext* context = PWR_TakeSystemContext(Extension);
    if (context != NULL)
    {
        context->Extension = Extension;
        context->SystemIrp = early ? NULL : SystemIrp;
        status = IoAcquireRemoveLock(Extension->RemoveLockPointer, context);
        if (NT_SUCCESS(status))
        {
            if (minor == IRP_MN_SET_POWER)
                status = PWR_RequestOwnDevicePower(Extension, device, USBPWR_DevicePowerForSystemDone, context);
            else
            {
                POWER_STATE power;
                power.DeviceState = device;
                status = PoRequestPowerIrp(Extension->Pdo, minor, power, USBPWR_DevicePowerForSystemDone, context, NULL);
            }
            if (NT_SUCCESS(status) && !early)
                return STATUS_MORE_PROCESSING_REQUIRED;
            if (!NT_SUCCESS(status))
                IoReleaseRemoveLock(Extension->RemoveLockPointer, context);
        }
        if (!NT_SUCCESS(status))
            PWR_PutSystemContext(context);
    }
    // A query the device cannot answer in the state asked for is not granted; a set goes on
    // (the device stays in the state it has).
    const NTSTATUS result = (minor == IRP_MN_QUERY_POWER && !NT_SUCCESS(status)) ? status : STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        PWR_TRACE(Extension, TRACE_LEVEL_ERROR, "device power for S%u not requested: 0x%08x", (ULONG)system - 1,
                  (ULONG)status);
    PoStartNextPowerIrp(SystemIrp);
    SystemIrp->IoStatus.Status = result;
    SystemIrp->IoStatus.Information = 0;
    IoCompleteRequest(SystemIrp, IO_NO_INCREMENT);
    PWR_ReleaseHold(Extension, SystemIrp);
    return result;
}

// Callback of the device power IRP requested for a system IRP: the system IRP completes with its
// status. Any IRQL up to DISPATCH_LEVEL.
void USBPWR_DevicePowerForSystemDone(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction,
                                     _In_ POWER_STATE PowerState, _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<SystemPowerContext*>(Context);
    TransportDeviceExtension* ext = context->Extension;
    PIRP irp = context->SystemIrp;
    PWR_PutSystemContext(context);
    if (irp != NULL)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        irp->IoStatus.Status = IoStatus->Status;
        irp->IoStatus.Information = 0;
        PoStartNextPowerIrp(irp);
        if (NT_SUCCESS(IoStatus->Status) && location->MinorFunction == IRP_MN_QUERY_POWER &&
            (ULONG)location->Parameters.Power.State.SystemState >= kPwrSystemS3)
            ext->SystemSleeping = 1;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        PWR_ReleaseHold(ext, irp);
    }
    // The context's own reference goes back in every case, an S0 completed early included.
    IoReleaseRemoveLock(ext->RemoveLockPointer, context);
}

// Answers a device QUERY_POWER. Any IRQL; no lock.
NTSTATUS USBPWR_QueryDevicePower(_Inout_ TransportDeviceExtension* Extension, _In_ PIO_STACK_LOCATION Location)
{
    return PWR_AnswerQuery(Extension, (ULONG)Location->Parameters.Power.State.DeviceState, PowerDeviceD0, PowerDeviceD3,
                           (ULONG)Extension->Capabilities.DeviceWake, STATUS_INVALID_DEVICE_STATE, STATUS_NOT_SUPPORTED,
                           "query device");
}

// Answers a system QUERY_POWER. Any IRQL; no lock.
NTSTATUS USBPWR_QuerySystemPower(_Inout_ TransportDeviceExtension* Extension, _In_ PIO_STACK_LOCATION Location)
{
    return PWR_AnswerQuery(Extension, (ULONG)Location->Parameters.Power.State.SystemState, PowerSystemWorking,
                           PowerSystemShutdown, (ULONG)Extension->Capabilities.SystemWake, STATUS_UNSUCCESSFUL,
                           STATUS_INVALID_DEVICE_STATE, "query system");
}

// Before a system sleep deeper than the device can wake from: wait-wake is cancelled, and an idle
// request under way is let through (30 s at most) and then cancelled with the timer.
// PASSIVE_LEVEL.
void USBPWR_PrepareSystemSleep(_Inout_ TransportDeviceExtension* Extension)
{
    USBPWR_CancelWaitWake(Extension, "sleep");
    if (KeReadStateEvent(&Extension->IdleTimerEvent))
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kPwrSubmitWait;
        const NTSTATUS waited =
            KeWaitForSingleObject(&Extension->IdleRequestSubmittedEvent, Executive, KernelMode, FALSE, &timeout);
        KeClearEvent(&Extension->IdleRequestSubmittedEvent);
        if (waited != STATUS_TIMEOUT)
            USBPWR_CancelIdleTimer(Extension, 0, TRUE, "sleep");
        return;
    }
    KeClearEvent(&Extension->IdleRequestSubmittedEvent);
    USBPWR_CancelIdleTimer(Extension, 0, TRUE, "sleep");
}

// Passes a WAIT_WAKE down, watched by USBPWR_WaitWakeComplete. PASSIVE_LEVEL (the dispatch thread).
NTSTATUS USBPWR_PassWaitWake(_Inout_ TransportDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, USBPWR_WaitWakeComplete, Extension, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(Irp);
    PoCallDriver(Extension->LowerDevice, Irp);
    return STATUS_PENDING;
}

// Completion of a WAIT_WAKE: a recorded one is forgotten. Any IRQL up to DISPATCH_LEVEL; takes the
// power lock.
NTSTATUS USBPWR_WaitWakeComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* ext = static_cast<TransportDeviceExtension*>(Context);
    {
        PwrLock lock(ext);
        if (ext->WaitWakeIrp == Irp)
            ext->WaitWakeIrp = NULL;
    }
    PWR_TRACE(ext, TRACE_LEVEL_INFORMATION, "wait-wake ended: 0x%08x", (ULONG)Irp->IoStatus.Status);
    PoStartNextPowerIrp(Irp);
    PWR_ReleaseHold(ext, Irp);
    return kPwrContinueCompletion;
}
