// The interrupt thread of a port: one transfer outstanding on the modem's interrupt pipe, whose
// CDC notifications become serial events and flow control; the only completer of the port's four
// completion queues, at PASSIVE_LEVEL; the selective-suspend idle request and idle-completion work;
// the port's WMI registration.
#include "serdev.h"

namespace
{

#define INT_TRACE(Port, Flag, Level, Format, ...)                                                          \
    SER_TRACE((Port), kSerFileInt, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr KPRIORITY kIntThreadPriority = 27;
constexpr LONGLONG kIntMs = -10LL * 1000; // one millisecond, relative
constexpr LONGLONG kIntWaitTimeout = 5000 * kIntMs;
constexpr LONGLONG kIntStatusInterval = 5000LL * 10 * 1000; // 5 s of system time
constexpr LONGLONG kIntRetrySleep = 50 * kIntMs;
constexpr LONGLONG kIntStopPoll = 300 * kIntMs;
constexpr LONGLONG kIntSyncWait = 20000 * kIntMs;
constexpr LONGLONG kIntTransmitOffWait = 10000 * kIntMs;

// CDC notification as it arrives on the interrupt pipe (little-endian).
constexpr ULONG kIntHeaderSize = 8;
constexpr ULONG kIntOffsetNotification = 1;
constexpr ULONG kIntOffsetValue = 2;
constexpr ULONG kIntOffsetIndex = 4;
constexpr ULONG kIntOffsetLength = 6;
constexpr ULONG kIntSerialStateSize = 2;
constexpr ULONG kIntSpeedChangeSize = 8;
constexpr ULONG kIntOffsetDownlinkRate = 8;
constexpr ULONG kIntOffsetUplinkRate = 12;

enum IntNotification : UCHAR
{
    IntNetworkConnection = 0x00,
    IntResponseAvailable = 0x01,
    IntSerialState = 0x20,
    IntConnectionSpeedChange = 0x2A,
};

// UART state bitmap of SERIAL_STATE.
constexpr USHORT kIntUartRxCarrier = 0x0001; // DCD
constexpr USHORT kIntUartTxCarrier = 0x0002; // DSR
constexpr USHORT kIntUartBreak = 0x0004;
constexpr USHORT kIntUartRing = 0x0008;
constexpr USHORT kIntUartFraming = 0x0010;
constexpr USHORT kIntUartParity = 0x0020;

// What the thread keeps for itself between waits.
struct IntThreadState
{
    PortDeviceExtension* Port;
    PKWAIT_BLOCK WaitBlocks;
    KEVENT StatusEvent;
    BOOLEAN Ending;
    BOOLEAN AckPending; // a stop-pipe acknowledgement is owed when the transfer comes back
    BOOLEAN IdleDeferred;
    BOOLEAN IdleRemembered;
    LONGLONG LastStatusTrace;
};

USHORT INT_ReadU16(_In_reads_bytes_(2) const UCHAR* Bytes)
{
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

ULONG INT_ReadU32(_In_reads_bytes_(4) const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

LARGE_INTEGER INT_Relative(_In_ LONGLONG Time)
{
    LARGE_INTEGER value;
    value.QuadPart = Time;
    return value;
}

BOOLEAN INT_IsWorking(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)((ReadUShortNoFence(&Port->State) & kSerStateWorking) == kSerStateWorking);
}

BOOLEAN INT_IsOpen(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(ReadUCharNoFence(&Port->Open) != 0);
}

BOOLEAN INT_IsSuspended(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(ReadUCharNoFence(&Port->Suspended) != 0);
}

// The active interrupt pipe of the control interface, or NULL while it is stopped or absent.
const USBD_PIPE_INFORMATION* INT_ActivePipe(_In_ const PortDeviceExtension* Port)
{
    const UCHAR index = ReadUCharNoFence(&Port->InterruptPipe);
    if (index == kSerNoPipe || Port->ControlInterface >= kSerInterfaceSlots)
        return NULL;
    const USBD_INTERFACE_INFORMATION* info = Port->Interfaces[Port->ControlInterface];
    if (info == NULL || index >= info->NumberOfPipes)
        return NULL;
    return &info->Pipes[index];
}

void INT_Sleep(_Inout_ PortDeviceExtension* Port, _In_ LONGLONG Time)
{
    USBUTL_Sleep(&Port->SleepEvent, Time);
}

// ---- Call points of the other engines of the port. The read engine's pause and resume, the
// write engine's transmit off and on, and the power side's idle request, idle completion and WMI
// registration are reached through these.

NTSTATUS INT_PauseReads(_Inout_ PortDeviceExtension* Port)
{
    return SERRD_PauseReadThread(Port);
}

NTSTATUS INT_ResumeReads(_Inout_ PortDeviceExtension* Port)
{
    return SERRD_ResumeReadThread(Port);
}

void INT_TransmitOn(_Inout_ PortDeviceExtension* Port)
{
    SERWT_TransmitOn(Port);
}

// Transmit off and its acknowledgement, waited for up to Timeout.
NTSTATUS INT_TransmitOff(_Inout_ PortDeviceExtension* Port, _In_ PLARGE_INTEGER Timeout)
{
    return SERWT_TransmitOff(Port, Timeout);
}

void INT_SubmitIdleRequest(_Inout_ PortDeviceExtension* Port)
{
    SERPWR_SubmitIdleRequest(Port);
}

void INT_ProcessIdleCompletion(_Inout_ PortDeviceExtension* Port)
{
    USBPWR_ProcessIdleCompletion(Port);
}

void INT_WmiRegister(_Inout_ PortDeviceExtension* Port)
{
    SERPWR_WmiRegister(Port);
}

// The interrupt IRP has enough stack locations for the port's current lower device: a stack that
// arrived later may be deeper than the one the IRP was sized for. PASSIVE_LEVEL (the thread, no
// transfer outstanding).
BOOLEAN INT_FitIrp(_Inout_ PortDeviceExtension* Port)
{
    PDEVICE_OBJECT lower = Port->LowerDevice;
    if (lower == NULL)
        return FALSE;
    if (Port->InterruptIrp != NULL && Port->InterruptIrp->StackCount >= lower->StackSize)
        return TRUE;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == NULL)
    {
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_ERROR, "no interrupt IRP of %d stack locations",
                  (int)lower->StackSize);
        return FALSE;
    }
    if (Port->InterruptIrp != NULL)
        IoFreeIrp(Port->InterruptIrp);
    Port->InterruptIrp = irp;
    return TRUE;
}

// Counts one failure; TRUE when the error limit is reached (the count starts again).
BOOLEAN INT_CountError(_Inout_ PortDeviceExtension* Port, _Inout_ PULONG Count)
{
    ++*Count;
    if (*Count < Port->Settings.RetriesOnError)
        return FALSE;
    *Count = 0;
    return TRUE;
}

void INT_Pause(_Inout_ PortDeviceExtension* Port, _In_z_ PCSTR Why)
{
    if (!Port->InterruptPipePaused)
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_WARNING, "interrupt pipe paused: %s", Why);
    WriteUCharNoFence(&Port->InterruptPipePaused, 1);
}

// After a failure while the port works: reset the interrupt pipe; a device that is gone pauses
// the pipe, any other result waits 50 ms before the next try. PASSIVE_LEVEL.
void INT_ResetAfterError(_Inout_ PortDeviceExtension* Port)
{
    if (!INT_IsWorking(Port))
    {
        INT_Sleep(Port, kIntRetrySleep);
        return;
    }
    const NTSTATUS status = SERREQ_ResetInterruptPipe(Port->Self, SerResetPipe);
    if (status == STATUS_NO_SUCH_DEVICE)
        INT_Pause(Port, "device gone");
    else
        INT_Sleep(Port, kIntRetrySleep);
}

// Step 1 of the loop: submits the interrupt transfer when nothing is outstanding and the pipe may
// run. PASSIVE_LEVEL (the thread).
void INT_Submit(_Inout_ IntThreadState* State)
{
    PortDeviceExtension* port = State->Port;
    if (State->Ending || port->InterruptIrpOutstanding || ReadUCharNoFence(&port->Closing) ||
        port->InterruptPipePaused ||
        (ReadUShortNoFence(&port->State) & (kSerStateSurpriseRemoved | kSerStateRemoved)) != 0)
        return;
    const USBD_PIPE_INFORMATION* pipe = INT_ActivePipe(port);
    if (pipe == NULL || !INT_FitIrp(port))
        return;

    PURB urb = port->InterruptUrb;
    RtlZeroMemory(urb, sizeof(URB));
    const ULONG length = pipe->MaximumPacketSize < kSerInterruptBufferSize ? pipe->MaximumPacketSize
                                                                            : kSerInterruptBufferSize;
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipe->PipeHandle, port->InterruptBuffer, NULL, length,
                                           USBD_SHORT_TRANSFER_OK, NULL);
    PIRP irp = port->InterruptIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SERINT_InterruptComplete, port, TRUE, TRUE, TRUE);

    WriteUCharNoFence(&port->InterruptIrpOutstanding, 1);
    const NTSTATUS status = IoCallDriver(port->LowerDevice, irp);
    if (NT_SUCCESS(status))
    {
        port->InterruptSubmitFailures = 0;
        return;
    }
    // The failed IRP still comes back through its completion routine (slot 2).
    INT_TRACE(port, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt transfer not submitted: 0x%08X (%u in a row)",
              (unsigned)status, (unsigned)(port->InterruptSubmitFailures + 1));
    if (INT_CountError(port, &port->InterruptSubmitFailures))
        INT_Pause(port, "submission error limit");
    INT_ResetAfterError(port);
}

// Acts on the notification of a completed transfer. PASSIVE_LEVEL (the thread).
void INT_Dispatch(_Inout_ PortDeviceExtension* Port, _In_ ULONG Length)
{
    const UCHAR* buffer = Port->InterruptBuffer;
    // A handler that drops a short payload counts it as discarded; only the others are handled.
    const LONG discarded = ReadNoFence(&Port->InterruptDiscarded);
    if (Length < kIntHeaderSize)
    {
        InterlockedIncrement(&Port->InterruptDiscarded);
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_WARNING, "discard truncated notification: want %u, got %u",
                  (unsigned)kIntHeaderSize, (unsigned)Length);
        return;
    }
    switch (buffer[kIntOffsetNotification])
    {
    case IntSerialState:
        SERINT_OnSerialState(Port, buffer, Length);
        break;
    case IntConnectionSpeedChange:
        SERINT_OnConnectionSpeedChange(Port, buffer, Length);
        break;
    case IntNetworkConnection:
        SERINT_OnNetworkConnection(Port, buffer, Length);
        break;
    case IntResponseAvailable:
        SERINT_OnResponseAvailable(Port, buffer, Length);
        break;
    default:
        InterlockedIncrement(&Port->InterruptDiscarded);
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_VERBOSE, "ignore notification 0x%02X",
                  (unsigned)buffer[kIntOffsetNotification]);
        return;
    }
    if (ReadNoFence(&Port->InterruptDiscarded) == discarded)
        InterlockedIncrement(&Port->InterruptNotifications);
}

// A notification's payload is there whole: the transfer holds the header and Need bytes after it.
BOOLEAN INT_HasPayload(_In_ const PortDeviceExtension* Port, _In_z_ PCSTR Name, _In_ ULONG Length,
                       _In_ ULONG Need)
{
    if (Length >= kIntHeaderSize + Need)
        return TRUE;
    INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_WARNING, "discard truncated %s: want %u, got %u", Name,
              (unsigned)(kIntHeaderSize + Need), (unsigned)Length);
    return FALSE;
}

// Slot 2: the transfer came back. FALSE when the thread is to end. PASSIVE_LEVEL.
BOOLEAN INT_TransferDone(_Inout_ IntThreadState* State)
{
    PortDeviceExtension* port = State->Port;
    WriteUCharNoFence(&port->InterruptIrpOutstanding, 0);
    if (State->AckPending)
    {
        State->AckPending = FALSE;
        WriteUCharNoFence(&port->InterruptPipe, kSerNoPipe);
        KeSetEvent(&port->StopPipeAckEvent, IO_NO_INCREMENT, FALSE);
    }
    if (State->Ending)
        return FALSE;
    if (ReadUCharNoFence(&port->InterruptPipe) == kSerNoPipe)
        return TRUE;
    if (port->InterruptPipePaused)
    {
        WriteUCharNoFence(&port->InterruptPipe, kSerNoPipe);
        KeSetEvent(&port->StopPipeAckEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }

    const NTSTATUS irpStatus = port->InterruptIrp->IoStatus.Status;
    const USBD_STATUS urbStatus = port->InterruptUrb->UrbHeader.Status;
    if (!NT_SUCCESS(irpStatus) || USBD_ERROR(urbStatus))
    {
        INT_TRACE(port, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt transfer failed: IRP 0x%08X, URB 0x%08X (%u in a row)",
                  (unsigned)irpStatus, (unsigned)urbStatus, (unsigned)(port->InterruptTransferErrors + 1));
        const BOOLEAN limit = INT_CountError(port, &port->InterruptTransferErrors);
        if (limit || irpStatus == STATUS_DEVICE_NOT_CONNECTED)
        {
            port->InterruptTransferErrors = 0;
            INT_Pause(port, limit ? "transfer error limit" : "device not connected");
            INT_Sleep(port, kIntRetrySleep);
        }
        else
        {
            INT_ResetAfterError(port);
        }
        return TRUE;
    }
    port->InterruptTransferErrors = 0;
    const ULONG length = port->InterruptUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (length != 0)
        SERINT_DispatchNotification(port, length);
    return TRUE;
}

// Slot 3: pause the pipe; the acknowledgement waits for an outstanding transfer. PASSIVE_LEVEL.
void INT_StopPipe(_Inout_ IntThreadState* State)
{
    PortDeviceExtension* port = State->Port;
    WriteUCharNoFence(&port->InterruptPipePaused, 1);
    if (port->InterruptIrpOutstanding)
    {
        State->AckPending = TRUE;
        IoCancelIrp(port->InterruptIrp);
        return;
    }
    WriteUCharNoFence(&port->InterruptPipe, kSerNoPipe);
    KeSetEvent(&port->StopPipeAckEvent, IO_NO_INCREMENT, FALSE);
}

// Slot 4: the pipe runs again when the port is open and not suspended. PASSIVE_LEVEL.
void INT_ResumePipe(_Inout_ IntThreadState* State)
{
    PortDeviceExtension* port = State->Port;
    if (INT_IsSuspended(port) || !INT_IsOpen(port))
        return;
    WriteUCharNoFence(&port->InterruptPipePaused, 0);
    WriteUCharNoFence(&port->InterruptPipe, port->InterruptPipeIndex);
    port->InterruptSubmitFailures = 0;
    port->InterruptTransferErrors = 0;
    INT_WmiRegister(port);
}

void INT_TraceStatus(_Inout_ IntThreadState* State)
{
    PortDeviceExtension* port = State->Port;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    State->LastStatusTrace = now.QuadPart;
    INT_TRACE(port, kVtTraceUsb, TRACE_LEVEL_VERBOSE,
              "interrupt thread: state 0x%04X, open %u, pipe %u%s%s, %u notifications, %u discarded, "
              "%u submit and %u transfer errors",
              (unsigned)ReadUShortNoFence(&port->State), (unsigned)INT_IsOpen(port),
              (unsigned)ReadUCharNoFence(&port->InterruptPipe), port->InterruptPipePaused ? " paused" : "",
              port->InterruptIrpOutstanding ? " outstanding" : "", (unsigned)ReadNoFence(&port->InterruptNotifications),
              (unsigned)ReadNoFence(&port->InterruptDiscarded), (unsigned)port->InterruptSubmitFailures,
              (unsigned)port->InterruptTransferErrors);
}

// Completes what every completion queue holds. PASSIVE_LEVEL; takes each queue's lock in turn.
void INT_DrainAll(_Inout_ PortDeviceExtension* Port)
{
    SERUTL_DrainCompletionList(Port, &Port->ReadCompletionQueue, &Port->ReadLock, SerQueueRead);
    SERUTL_DrainCompletionList(Port, &Port->WriteCompletionQueue, &Port->WriteLock, SerQueueWrite);
    SERUTL_DrainCompletionList(Port, &Port->DispatchCompletionQueue, &Port->PortLock, SerQueueDispatch);
    SERUTL_DrainCompletionList(Port, &Port->ControlCompletionQueue, &Port->EventLock, SerQueueDispatch);
}

void INT_FreeTransfer(_Inout_ PortDeviceExtension* Port)
{
    if (Port->InterruptUrb != NULL)
        ExFreePoolWithTag(Port->InterruptUrb, kSerPoolTag);
    Port->InterruptUrb = NULL;
    if (Port->InterruptIrp != NULL)
        IoFreeIrp(Port->InterruptIrp);
    Port->InterruptIrp = NULL;
}

// A start that could not run: tells the creator and ends. The handle is the creator's.
DECLSPEC_NORETURN void INT_FailStart(_Inout_ PortDeviceExtension* Port, _In_ NTSTATUS Status)
{
    WriteUCharNoFence(&Port->InterruptStartFailed, 1);
    KeSetEvent(&Port->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Port->InterruptStartedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

} // namespace

// Decodes the notification the port's interrupt buffer holds (Length bytes, at most the buffer)
// and hands it to its handler; a truncated or unknown one is counted as discarded. PASSIVE_LEVEL
// (the interrupt thread).
void SERINT_DispatchNotification(_Inout_ PortDeviceExtension* Port, _In_ ULONG Length)
{
    INT_Dispatch(Port, Length <= kSerInterruptBufferSize ? Length : kSerInterruptBufferSize);
}

// Sets up the interrupt thread's events, as the port device is created. PASSIVE_LEVEL.
void SERINT_InitInterruptThread(_Inout_ PortDeviceExtension* Port)
{
    KeInitializeEvent(&Port->InterruptStartedEvent, SynchronizationEvent, FALSE);
    PKEVENT events[] = {&Port->InterruptExitedEvent, &Port->InterruptStopEvent,  &Port->InterruptIrpDoneEvent,
                        &Port->StopPipeEvent,        &Port->StopPipeAckEvent,    &Port->ResumePipeEvent,
                        &Port->IdleRequestEvent,     &Port->SyncRequestEvent,    &Port->SyncAckEvent,
                        &Port->IdleDeferOnEvent,     &Port->IdleCompletionQueuedEvent, &Port->IdleReleaseEvent};
    for (PKEVENT event : events)
        KeInitializeEvent(event, NotificationEvent, FALSE);
    PVOID slots[kSerInterruptWaitObjects] = {NULL, // the thread's own status event
                                             &Port->InterruptStopEvent,
                                             &Port->InterruptIrpDoneEvent,
                                             &Port->StopPipeEvent,
                                             &Port->ResumePipeEvent,
                                             &Port->ReadCompletionEvent,
                                             &Port->WriteCompletionEvent,
                                             &Port->DispatchCompletionEvent,
                                             &Port->ControlCompletionEvent,
                                             &Port->IdleRequestEvent,
                                             &Port->SyncRequestEvent,
                                             &Port->IdleDeferOnEvent,
                                             &Port->IdleCompletionQueuedEvent,
                                             &Port->IdleReleaseEvent};
    RtlCopyMemory(Port->InterruptWaitArray, slots, sizeof(slots));
    WriteUCharNoFence(&Port->InterruptPipe, kSerNoPipe);
}

// TRUE while the port's interrupt thread runs and so completes what reaches the completion
// queues. Any IRQL.
BOOLEAN SERINT_HasInterruptThread(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(InterlockedCompareExchange(const_cast<volatile LONG*>(&Port->InterruptThreadRunning), 0, 0) != 0);
}

// Starts the port's interrupt thread, or resumes its pipe when it runs already. PASSIVE_LEVEL;
// waits for the thread to start, holding no lock.
NTSTATUS SERINT_StartInterruptThread(_Inout_ PortDeviceExtension* Port)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (ReadPointerAcquire((PVOID volatile*)&Port->InterruptThreadObject) != NULL ||
        ReadPointerAcquire((PVOID volatile*)&Port->InterruptThreadHandle) != NULL)
        return SERINT_ResumeInterruptPipe(Port);
    if (InterlockedIncrement(&Port->InterruptStartGuard) != 1)
    {
        InterlockedDecrement(&Port->InterruptStartGuard);
        return STATUS_SUCCESS;
    }
    WriteUCharNoFence(&Port->InterruptStartFailed, 0);
    KeClearEvent(&Port->InterruptExitedEvent);
    KeClearEvent(&Port->InterruptStartedEvent);
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, SERINT_InterruptThread, Port);
    if (!NT_SUCCESS(status))
    {
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread not created: 0x%08X", (unsigned)status);
        InterlockedDecrement(&Port->InterruptStartGuard);
        return status;
    }
    KeWaitForSingleObject(&Port->InterruptStartedEvent, Executive, KernelMode, FALSE, NULL);
    if (ReadUCharNoFence(&Port->InterruptStartFailed))
    {
        // The thread ended before it ran; its handle is joined and closed here, its only owner.
        ZwWaitForSingleObject(handle, FALSE, NULL);
        ZwClose(handle);
        InterlockedDecrement(&Port->InterruptStartGuard);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (NT_SUCCESS(status))
    {
        WritePointerRelease((PVOID volatile*)&Port->InterruptThreadObject, object);
        ZwClose(handle);
    }
    else
    {
        // Without the object the stopper joins the thread through its handle.
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread object not referenced: 0x%08X",
                  (unsigned)status);
        WritePointerRelease((PVOID volatile*)&Port->InterruptThreadHandle, handle);
    }
    InterlockedDecrement(&Port->InterruptStartGuard);
    return status;
}

// Ends the port's interrupt thread and waits for it. A second caller while a stop runs waits
// until the thread is gone. PASSIVE_LEVEL; holds no lock while it waits.
NTSTATUS SERINT_StopInterruptThread(_Inout_ PortDeviceExtension* Port, _In_ ULONG Caller)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (InterlockedExchange(&Port->InterruptStopInProgress, 1) != 0)
    {
        while (ReadPointerAcquire((PVOID volatile*)&Port->InterruptThreadObject) != NULL ||
               ReadPointerAcquire((PVOID volatile*)&Port->InterruptThreadHandle) != NULL)
        {
            LARGE_INTEGER poll = INT_Relative(kIntStopPoll);
            KeDelayExecutionThread(KernelMode, FALSE, &poll);
        }
        return STATUS_SUCCESS;
    }
    PVOID object = ReadPointerAcquire((PVOID volatile*)&Port->InterruptThreadObject);
    HANDLE handle = ReadPointerAcquire((PVOID volatile*)&Port->InterruptThreadHandle);
    NTSTATUS status = STATUS_SUCCESS;
    if (object != NULL || handle != NULL)
    {
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "stop interrupt thread (%u)", (unsigned)Caller);
        KeSetEvent(&Port->InterruptStopEvent, IO_NO_INCREMENT, FALSE);
        if (object != NULL)
        {
            status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(object);
            WritePointerRelease((PVOID volatile*)&Port->InterruptThreadObject, NULL);
        }
        else
        {
            status = KeWaitForSingleObject(&Port->InterruptExitedEvent, Executive, KernelMode, FALSE, NULL);
            ZwWaitForSingleObject(handle, FALSE, NULL);
            ZwClose(handle);
            WritePointerRelease((PVOID volatile*)&Port->InterruptThreadHandle, NULL);
        }
    }
    InterlockedExchange(&Port->InterruptStopInProgress, 0);
    return status;
}

// Pauses and stops the interrupt pipe (Wait: until the thread acknowledges, an outstanding
// transfer having come back), cancels the idle timer and, with CancelIdle, the idle request and
// the wait-wake IRP. Without a thread it only traces. PASSIVE_LEVEL when Wait is set.
NTSTATUS SERINT_StopInterruptPipe(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Wait, _In_ BOOLEAN CancelIdle)
{
    if (!SERINT_HasInterruptThread(Port))
    {
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_VERBOSE, "stop interrupt pipe: no interrupt thread");
        return STATUS_SUCCESS;
    }
    KeClearEvent(&Port->StopPipeAckEvent);
    KeSetEvent(&Port->StopPipeEvent, IO_NO_INCREMENT, FALSE);
    if (Wait)
        KeWaitForSingleObject(&Port->StopPipeAckEvent, Executive, KernelMode, FALSE, NULL);
    SERPWR_CancelIdleTimer(Port, 0, CancelIdle, "stop pipe");
    if (CancelIdle)
        SERPWR_CancelWaitWake(Port);
    return STATUS_SUCCESS;
}

// Asks the thread to run the interrupt pipe again; the thread decides whether it may. Any IRQL up
// to DISPATCH_LEVEL.
NTSTATUS SERINT_ResumeInterruptPipe(_Inout_ PortDeviceExtension* Port)
{
    KeClearEvent(&Port->ResumePipeEvent);
    KeSetEvent(&Port->ResumePipeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// Returns once the thread has served every event of a lower slot set before the call (up to
// 20 s). PASSIVE_LEVEL; holds no lock.
void SERINT_SyncInterruptThread(_Inout_ PortDeviceExtension* Port)
{
    if (!SERINT_HasInterruptThread(Port))
        return;
    KeClearEvent(&Port->SyncAckEvent);
    KeSetEvent(&Port->SyncRequestEvent, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout = INT_Relative(kIntSyncWait);
    if (KeWaitForSingleObject(&Port->SyncAckEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread did not answer the sync request in 20 s");
}

// Completion routine of the interrupt IRP: the IRP stays the thread's, which is told it is back.
// Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS SERINT_InterruptComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(Context);
    // Activity re-arms the idle timer; the thread may reuse the IRP once the event is set.
    SERPWR_ArmIdleTimer(port, 0);
    KeSetEvent(&port->InterruptIrpDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// SERIAL_STATE: the UART bitmap becomes DSR (with CTS), RLSD, BREAK and RING; framing and parity
// errors are traced. PASSIVE_LEVEL (the thread).
void SERINT_OnSerialState(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Notification,
                          _In_ ULONG Length)
{
    if (!INT_HasPayload(Port, "SERIAL_STATE", Length, kIntSerialStateSize))
    {
        InterlockedIncrement(&Port->InterruptDiscarded);
        return;
    }
    const USHORT uart = INT_ReadU16(Notification + kIntHeaderSize);
    ULONG bits = 0;
    if (uart & kIntUartRxCarrier)
        bits |= SERIAL_EV_RLSD;
    if (uart & kIntUartTxCarrier)
        bits |= SERIAL_EV_DSR;
    if (uart & kIntUartBreak)
        bits |= SERIAL_EV_BREAK;
    if (uart & kIntUartRing)
        bits |= SERIAL_EV_RING;
    if (uart & (kIntUartFraming | kIntUartParity))
    {
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_WARNING, "serial state: %s%s error", (uart & kIntUartFraming) ? "framing " : "",
                  (uart & kIntUartParity) ? "parity " : "");
        bits |= SERIAL_EV_ERR; // outside the mask below
    }
    INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "serial state 0x%04X: lines 0x%03X", (unsigned)uart,
              (unsigned)bits);
    BOOLEAN queued;
    KIRQL irql;
    KeAcquireSpinLock(&Port->EventLock, &irql);
    if (ReadUShortNoFence(&Port->State) & kSerStateFirstOpen)
    {
        // After open every line that is on counts as a change.
        Port->EventBits &= kSerEventBits;
        WriteUShortNoFence(&Port->State, (USHORT)(ReadUShortNoFence(&Port->State) & ~kSerStateFirstOpen));
    }
    SERUTL_ProcessSerialEventsLocked(Port, bits, kSerSerialStateMask, FALSE, &queued);
    KeReleaseSpinLock(&Port->EventLock, irql);
    if (queued)
        SERDSP_PostCompletion(Port, NULL, TRUE);
}

// CONNECTION_SPEED_CHANGE, the modem's flow control: a downlink rate of 0 pauses the reads, any
// other resumes them; an uplink rate of 0 holds the writes (the thread waits up to 10 s for the
// write side's acknowledgement), any other releases them. Ignored on a closed port. PASSIVE_LEVEL
// (the thread).
void SERINT_OnConnectionSpeedChange(_Inout_ PortDeviceExtension* Port,
                                    _In_reads_bytes_(Length) const UCHAR* Notification, _In_ ULONG Length)
{
    if (!INT_HasPayload(Port, "CONNECTION_SPEED_CHANGE", Length, kIntSpeedChangeSize))
    {
        InterlockedIncrement(&Port->InterruptDiscarded);
        return;
    }
    const ULONG downlink = INT_ReadU32(Notification + kIntOffsetDownlinkRate);
    const ULONG uplink = INT_ReadU32(Notification + kIntOffsetUplinkRate);
    if (!INT_IsOpen(Port))
    {
        INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_INFORMATION,
                  "connection speed %u/%u bit/s ignored: the port is not open", (unsigned)downlink, (unsigned)uplink);
        return;
    }
    INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "connection speed: downlink %u, uplink %u bit/s",
              (unsigned)downlink, (unsigned)uplink);
    if (downlink == 0)
        INT_PauseReads(Port);
    else
        INT_ResumeReads(Port);
    if (uplink != 0)
    {
        INT_TransmitOn(Port);
        return;
    }
    LARGE_INTEGER timeout = INT_Relative(kIntTransmitOffWait);
    if (INT_TransmitOff(Port, &timeout) == STATUS_TIMEOUT)
        INT_TRACE(Port, kVtTraceWrite, TRACE_LEVEL_WARNING, "transmit off not acknowledged within 10 s");
}

// NETWORK_CONNECTION: traced only. PASSIVE_LEVEL (the thread).
void SERINT_OnNetworkConnection(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Notification,
                                _In_ ULONG Length)
{
    UNREFERENCED_PARAMETER(Length);
    INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "network connection: %s (interface %u)",
              INT_ReadU16(Notification + kIntOffsetValue) != 0 ? "connected" : "disconnected",
              (unsigned)INT_ReadU16(Notification + kIntOffsetIndex));
}

// RESPONSE_AVAILABLE: traced only. PASSIVE_LEVEL (the thread).
void SERINT_OnResponseAvailable(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Notification,
                                _In_ ULONG Length)
{
    UNREFERENCED_PARAMETER(Length);
    INT_TRACE(Port, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "response available (interface %u, %u bytes)",
              (unsigned)INT_ReadU16(Notification + kIntOffsetIndex),
              (unsigned)INT_ReadU16(Notification + kIntOffsetLength));
}

// The interrupt thread of a port. System thread, PASSIVE_LEVEL. Owns the interrupt IRP and URB.
void SERINT_InterruptThread(_In_ PVOID StartContext)
{
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(StartContext);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        INT_FailStart(port, STATUS_UNSUCCESSFUL);
    IntThreadState state;
    RtlZeroMemory(&state, sizeof(state));
    state.Port = port;
    port->InterruptUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kSerPoolTag));
    state.WaitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KWAIT_BLOCK) * kSerInterruptWaitObjects, kSerPoolTag));
    if (port->InterruptUrb == NULL || state.WaitBlocks == NULL || !INT_FitIrp(port))
    {
        INT_TRACE(port, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread: no memory for its transfer");
        INT_FreeTransfer(port);
        if (state.WaitBlocks != NULL)
            ExFreePoolWithTag(state.WaitBlocks, kSerPoolTag);
        INT_FailStart(port, STATUS_NO_MEMORY);
    }
    if (port->InterruptPipeIndex != kSerNoPipe)
        KeSetPriorityThread(KeGetCurrentThread(), kIntThreadPriority);

    KeInitializeEvent(&state.StatusEvent, NotificationEvent, FALSE);
    PVOID objects[kSerInterruptWaitObjects];
    RtlCopyMemory(objects, port->InterruptWaitArray, sizeof(objects));
    objects[SerIntSlotStatus] = &state.StatusEvent;
    PKEVENT cleared[] = {&port->InterruptIrpDoneEvent, &port->InterruptStopEvent, &port->StopPipeEvent,
                         &port->ResumePipeEvent};
    for (PKEVENT event : cleared)
        KeClearEvent(event);
    WriteUCharNoFence(&port->InterruptIrpOutstanding, 0);
    WriteUCharNoFence(&port->InterruptPipePaused, (UCHAR)(!INT_IsOpen(port) || INT_IsSuspended(port)));
    INT_WmiRegister(port);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    state.LastStatusTrace = now.QuadPart;

    InterlockedExchange(&port->InterruptThreadRunning, 1);
    BOOLEAN first = TRUE;
    for (;;)
    {
        INT_Submit(&state);
        if (first)
        {
            first = FALSE;
            KeSetEvent(&port->InterruptStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        LARGE_INTEGER timeout = INT_Relative(kIntWaitTimeout);
        const NTSTATUS wait = KeWaitForMultipleObjects(kSerInterruptWaitObjects, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, &timeout, state.WaitBlocks);
        if (wait == STATUS_TIMEOUT)
        {
            INT_TraceStatus(&state);
            continue;
        }
        KeQuerySystemTime(&now);
        if (now.QuadPart - state.LastStatusTrace >= kIntStatusInterval)
            KeSetEvent(&state.StatusEvent, IO_NO_INCREMENT, FALSE);
        const ULONG slot = (ULONG)(wait - STATUS_WAIT_0);
        if (slot >= kSerInterruptWaitObjects)
            continue;
        // Each action clears its event first; the idle request's code clears its own.
        if (slot != SerIntSlotIdleRequest)
            KeClearEvent(static_cast<PKEVENT>(objects[slot]));
        switch (slot)
        {
        case SerIntSlotStatus:
            INT_TraceStatus(&state);
            break;
        case SerIntSlotStop:
            state.Ending = TRUE;
            if (port->InterruptIrpOutstanding)
                IoCancelIrp(port->InterruptIrp);
            break;
        case SerIntSlotIrpDone:
            if (!INT_TransferDone(&state))
                goto ending;
            break;
        case SerIntSlotStopPipe:
            INT_StopPipe(&state);
            break;
        case SerIntSlotResumePipe:
            INT_ResumePipe(&state);
            break;
        case SerIntSlotReadQueue:
            SERUTL_DrainCompletionList(port, &port->ReadCompletionQueue, &port->ReadLock, SerQueueRead);
            break;
        case SerIntSlotWriteQueue:
            SERUTL_DrainCompletionList(port, &port->WriteCompletionQueue, &port->WriteLock, SerQueueWrite);
            break;
        case SerIntSlotDispatchQueue:
            SERUTL_DrainCompletionList(port, &port->DispatchCompletionQueue, &port->PortLock, SerQueueDispatch);
            break;
        case SerIntSlotControlQueue:
            SERUTL_DrainCompletionList(port, &port->ControlCompletionQueue, &port->EventLock, SerQueueDispatch);
            break;
        case SerIntSlotIdleRequest:
            INT_SubmitIdleRequest(port);
            break;
        case SerIntSlotSync:
            KeSetEvent(&port->SyncAckEvent, IO_NO_INCREMENT, FALSE);
            break;
        case SerIntSlotIdleDeferOn:
            state.IdleDeferred = TRUE;
            break;
        case SerIntSlotIdleQueued:
            if (state.IdleDeferred)
                state.IdleRemembered = TRUE;
            else
                INT_ProcessIdleCompletion(port);
            break;
        case SerIntSlotIdleRelease:
            if (state.IdleRemembered)
                INT_ProcessIdleCompletion(port);
            state.IdleRemembered = FALSE;
            state.IdleDeferred = FALSE;
            break;
        default:
            break;
        }
        if (state.Ending && !port->InterruptIrpOutstanding)
            break;
    }
ending:
    INT_FreeTransfer(port);
    ExFreePoolWithTag(state.WaitBlocks, kSerPoolTag);
    if (INT_IsOpen(port))
        SERUTL_ProcessSerialEvents(port, 0, 0, FALSE);
    // From here on producers wake the dispatch thread instead; what reached a queue before is
    // completed now, so nothing keeps its remove-lock hold past the thread.
    InterlockedExchange(&port->InterruptThreadRunning, 0);
    INT_DrainAll(port);
    INT_TRACE(port, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "interrupt thread ends");
    KeSetEvent(&port->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
