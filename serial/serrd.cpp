// The read engine of a serial port and its read requests.
//
// Two system threads per open port move received data: the L2 thread keeps a ring of bulk-IN
// transfers submitted to the USB stack, the L1 thread hands the completed ones, strictly in ring
// order, to the read request it serves. Every byte a read returns passes through the port's L1
// buffer, a circular byte buffer guarded by the read lock. The request side (dispatch, the read
// time-outs, cancellation and the batched completion through the read completion queue) runs in
// the caller's thread, the L1 thread, the request timer DPC and the cancel routine.
//
// Ownership rules kept throughout:
// - a ring record's IRP belongs to the USB stack from its submission until its completion routine
//   ran; a pause, cancel-all or stop ends only when no record is in flight, so no IRP is reused or
//   freed while the stack holds it;
// - a read IRP's cancel routine is the token: whoever takes it back with the atomic exchange
//   completes or queues the IRP; it is installed under the read lock together with the request's
//   linking, so the cancel routine always finds the request;
// - a request context goes back to the free list only once its timer DPC can no longer run.
#include "serdev.h"

namespace
{

#define RD_TRACE(Port, Level, Format, ...)                                                                 \
    SER_TRACE((Port), kSerFileRd, kVtTraceRead, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr KPRIORITY kRdL1Priority = 25;
constexpr KPRIORITY kRdL2Priority = 26;
constexpr LONGLONG kRdMs = -10000; // one millisecond as a relative time
constexpr ULONG kRdStartWaitMs = 2000;
constexpr ULONG kRdPauseWaitMs = 5000;
constexpr ULONG kRdStopPollMs = 300;
constexpr ULONG kRdRecoveryPauseMs = 50;
constexpr ULONG kRdEmptyListPauseMs = 100;
constexpr ULONG kRdThrottlePauseMs = 1;
constexpr ULONG kRdDrainWaitMs = 500;
constexpr LONG kRdSubmitFailLimit = 30000;
constexpr ULONG kRdHexDumpMost = 128;
constexpr ULONG kRdErrorLimitMargin = 2; // the L2 thread pauses itself at the error limit + 2
constexpr ULONG kRdConfigThrottle = 0x1;  // VTDriverConfig bit 0: no new read above 9J/10
constexpr ULONG kRdConfigKeepDevice = 0x2; // VTDriverConfig bit 1: errors never mark the device lost
constexpr ULONG kRdRxEvents = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
constexpr ULONG kRdFirstOpenLines = kSerSerialStateMask;
constexpr ULONG kRdLinesOn = SERIAL_EV_DSR | SERIAL_EV_RLSD;
constexpr ULONG kRdMaxUlong = 0xFFFFFFFF;
constexpr UCHAR kRdTrailer[4] = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr ULONG kRdTrailerModulo = 64;
constexpr ULONG kRdUrbLength = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
static_assert(kRdUrbLength == 128, "bulk transfer URB length");

// Read time-out modes (set by SET_TIMEOUTS).
enum RdMode : UCHAR
{
    RdModeNone = 0,
    RdModeNoTimeouts = 1,
    RdModeNoTotal = 2,
    RdModeTotal = 3,
    RdModeImmediate = 4,
    RdModeFirstByte = 5,
    RdModeImmediateToo = 6,
    RdModeWaitForever = 7,
    RdModeTotalAfterMax = 8,
    RdModeInterval = 9,
    RdModeIntervalOnly = 16,
    RdModeTotalThenInterval = 17,
};

// Operations the L2 thread carries out by cancelling its transfers; more than one may be pending,
// and each is acknowledged once the last transfer in flight has come back.
enum RdL2Op : UCHAR
{
    RdOpPause = 0x1,
    RdOpCancelAll = 0x2,
    RdOpStop = 0x4,
};

// Indices of the L2 and L1 wait tables.
enum RdL2Wait : ULONG
{
    RdL2WaitStop = 0,
    RdL2WaitResubmit,
    RdL2WaitCancelAll,
    RdL2WaitPause,
    RdL2WaitResume,
};
enum RdL1Wait : ULONG
{
    RdL1WaitStop = 0,
    RdL1WaitQueued,
    RdL1WaitTransfer,
    RdL1WaitPurge,
    RdL1WaitData,
    RdL1WaitExpired,
};

inline BOOLEAN RD_IsWorking(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)((ReadUShortNoFence(&Port->State) & kSerStateWorking) == kSerStateWorking);
}

inline BOOLEAN RD_IsRecoverable(_In_ NTSTATUS Status)
{
    return (BOOLEAN)(Status == STATUS_DEVICE_DATA_ERROR || Status == STATUS_DEVICE_NOT_READY ||
                     Status == STATUS_UNSUCCESSFUL);
}

inline PortDeviceExtension* RD_PortOf(_In_ const SerialRequest* Request)
{
    return SerPortExtension(Request->Port);
}

inline void RD_Sleep(_Inout_ PortDeviceExtension* Port, _In_ ULONG Ms)
{
    USBUTL_Sleep(&Port->SleepEvent, kRdMs * (LONGLONG)Ms);
}

inline LONG RD_State(_In_ const L2ReadRecord* Record)
{
    return ReadAcquire(&Record->State);
}

inline void RD_SetState(_Inout_ L2ReadRecord* Record, _In_ LONG State)
{
    InterlockedExchange(&Record->State, State);
}

inline BOOLEAN RD_HasL1Thread(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(ReadPointerAcquire((PVOID const volatile*)&Port->Rd.L1Handle) != NULL ||
                     ReadPointerAcquire((PVOID const volatile*)&Port->Rd.L1Thread) != NULL);
}

inline BOOLEAN RD_HasL2Thread(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(ReadPointerAcquire((PVOID const volatile*)&Port->Rd.L2Handle) != NULL ||
                     ReadPointerAcquire((PVOID const volatile*)&Port->Rd.L2Thread) != NULL);
}

// The handle or object fields of a thread, written whole for the threads that read them.
inline void RD_SetPointer(_Inout_ PVOID* Field, _In_opt_ PVOID Value)
{
    WritePointerRelease((PVOID volatile*)Field, Value);
}

inline void RD_ReportEvents(_Inout_ PortDeviceExtension* Port, _In_ ULONG Events)
{
    SERUTL_ProcessSerialEvents(Port, Events, Events, FALSE);
}

// ---- L1 buffer (read lock held)

inline PUCHAR RD_End(_In_ const PortDeviceExtension* Port)
{
    return Port->Rd.Start + Port->L1Size;
}

// Copies Length bytes out of the L1 buffer from its read position, in two copies across its end.
void RD_CopyOut(_Inout_ PortDeviceExtension* Port, _Out_writes_bytes_(Length) PUCHAR Target, _In_ ULONG Length)
{
    const ULONG toEnd = (ULONG)(RD_End(Port) - Port->Rd.ReadPos);
    const ULONG first = Length < toEnd ? Length : toEnd;
    RtlCopyMemory(Target, Port->Rd.ReadPos, first);
    Port->Rd.ReadPos += first;
    if (Port->Rd.ReadPos == RD_End(Port))
        Port->Rd.ReadPos = Port->Rd.Start;
    if (first < Length)
    {
        RtlCopyMemory(Target + first, Port->Rd.ReadPos, Length - first);
        Port->Rd.ReadPos += Length - first;
    }
    WriteNoFence(&Port->Rd.Count, Port->Rd.Count - (LONG)Length);
}

// ---- Request contexts (read lock held)

// Returns a context to the tail of the free read list; one whose timer DPC can still run is
// handed to that DPC, which frees it when it has run.
void RD_RecycleLocked(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request)
{
    Request->Irp = NULL;
    Request->Next = NULL;
    InterlockedDecrement(&Port->ReadRequestsActive);
    if (Request->TimerArmed)
    {
        Request->RecycleDeferred = 1;
        return;
    }
    InsertTailList(&Port->FreeReadRequests, &Request->Link);
}

void RD_ReleaseTimerReference(_Inout_ PortDeviceExtension* Port, _In_ SerialRequest* Request)
{
    InterlockedDecrement(&Port->TimerHolders);
    IoReleaseRemoveLock(Port->RemoveLockPointer, Request);
}

// Sets the request's timer to Ms milliseconds; the request keeps one remove-lock reference for its
// timer however often it is re-armed. FALSE when the device is going away.
BOOLEAN RD_SetTimer(_Inout_ SerialRequest* Request, _In_ ULONG Ms)
{
    PortDeviceExtension* port = RD_PortOf(Request);
    if (!Request->TimerArmed)
    {
        if (!NT_SUCCESS(IoAcquireRemoveLock(port->RemoveLockPointer, Request)))
            return FALSE;
        InterlockedIncrement(&port->TimerHolders);
        Request->TimerArmed = 1;
    }
    Request->TimerStopped = 0;
    Request->CurrentTimeout = Ms;
    LARGE_INTEGER due;
    due.QuadPart = kRdMs * (LONGLONG)Ms; // 64 bits: every ULONG of milliseconds stays relative
    KeSetTimer(&Request->Timer, due, &Request->TimerDpc);
    return TRUE;
}

// Puts a finished read IRP on the read completion queue. The caller took its cancel routine back.
void RD_QueueCompletionLocked(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED)
        Irp->IoStatus.Information = 0;
    InsertTailList(&Port->ReadCompletionQueue, &Irp->Tail.Overlay.ListEntry);
    InterlockedIncrement(&Port->ReadIrpsQueued);
}

void RD_SignalCompletions(_Inout_ PortDeviceExtension* Port)
{
    KeSetEvent(&Port->ReadCompletionEvent, IO_NO_INCREMENT, FALSE);
}

// Completes a read IRP at once (no priority boost) with its remove-lock reference. Not under the
// read lock.
void RD_CompleteNow(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED)
        Irp->IoStatus.Information = 0;
    IoReleaseRemoveLock(Port->RemoveLockPointer, Irp);
    InterlockedDecrement(&Port->ReadHolders);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Drops the L1 thread's current request (read lock held on entry and exit): its IRP, when the
// cancel routine can still be taken back, completes at once with Status and no bytes.
void RD_DropCurrentLocked(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request, _In_ NTSTATUS Status,
                          _Inout_ PKIRQL Irql)
{
    PIRP irp = Request->Irp;
    if (irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL)
    {
        if (!Request->Expired)
            SERRD_StopRequestTimer(Request);
        Request->Irp = NULL;
        irp->IoStatus.Information = 0;
        KeReleaseSpinLock(&Port->ReadLock, *Irql);
        RD_CompleteNow(Port, irp, Status);
        KeAcquireSpinLock(&Port->ReadLock, Irql);
    }
    else if (irp != NULL)
    {
        // The cancel routine owns the IRP; the context only waits for it to detach.
        SERRD_StopRequestTimer(Request);
        Request->Irp = NULL;
    }
    if (Port->CurrentRead == Request)
        Port->CurrentRead = NULL;
    RD_RecycleLocked(Port, Request);
}

// ---- Threads

void RD_FreeWaitBlocks(_In_opt_ PKWAIT_BLOCK Blocks)
{
    if (Blocks != NULL)
        ExFreePoolWithTag(Blocks, kSerPoolTag);
}

PKWAIT_BLOCK RD_AllocWaitBlocks(_In_ ULONG Count)
{
    return static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KWAIT_BLOCK) * Count, kSerPoolTag));
}

// Creates a system thread of the port; the handle is the creator's, which references the object
// and closes the handle itself (the thread never closes it).
NTSTATUS RD_CreateThread(_Inout_ PortDeviceExtension* Port, _In_ PKSTART_ROUTINE Routine, _Out_ PHANDLE Handle)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    *Handle = NULL;
    return PsCreateSystemThread(Handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Routine, Port);
}

// Keeps a referenced thread object for the handle and closes the handle. The object is cleared on
// a failure, the handle kept for the joiner.
NTSTATUS RD_KeepThreadObject(_Inout_ HANDLE* Handle, _Inout_ PKTHREAD* Object)
{
    PVOID object = NULL;
    const NTSTATUS status = ObReferenceObjectByHandle(*Handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status))
    {
        RD_SetPointer(reinterpret_cast<PVOID*>(Object), NULL);
        return status;
    }
    RD_SetPointer(reinterpret_cast<PVOID*>(Object), object);
    ZwClose(*Handle);
    RD_SetPointer(reinterpret_cast<PVOID*>(Handle), NULL);
    return STATUS_SUCCESS;
}

// Waits for a thread to end, by its object or (only a handle kept) by its handle, then forgets
// both. PASSIVE_LEVEL.
void RD_JoinThread(_Inout_ HANDLE* Handle, _Inout_ PKTHREAD* Object)
{
    PKTHREAD object = *Object;
    if (object != NULL)
    {
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
    }
    else if (*Handle != NULL)
    {
        ZwWaitForSingleObject(*Handle, FALSE, NULL);
    }
    if (*Handle != NULL)
        ZwClose(*Handle);
    RD_SetPointer(reinterpret_cast<PVOID*>(Handle), NULL);
    RD_SetPointer(reinterpret_cast<PVOID*>(Object), NULL);
}

// Stops the L2 thread and waits for it. PASSIVE_LEVEL (L1 thread).
void RD_StopL2(_Inout_ PortDeviceExtension* Port)
{
    if (!RD_HasL2Thread(Port))
        return;
    KeClearEvent(&Port->Rd.L2Exited);
    KeSetEvent(&Port->Rd.L2Stop, IO_NO_INCREMENT, FALSE);
    RD_JoinThread(&Port->Rd.L2Handle, &Port->Rd.L2Thread);
}

// Starts the L2 thread from the L1 thread. FALSE when it could not start.
BOOLEAN RD_StartL2(_Inout_ PortDeviceExtension* Port)
{
    if (RD_HasL2Thread(Port) || (ReadUShortNoFence(&Port->State) & kSerStateRemoved))
        return TRUE;
    KeClearEvent(&Port->Rd.L2Started);
    WriteUCharNoFence(&Port->Rd.L2Starting, 1);
    HANDLE handle = NULL;
    NTSTATUS status = RD_CreateThread(Port, SERRD_L2ReadThread, &handle);
    if (!NT_SUCCESS(status))
    {
        WriteUCharNoFence(&Port->Rd.L2Starting, 0);
        RD_TRACE(Port, TRACE_LEVEL_ERROR, "L2 read thread not created: 0x%08X", (unsigned)status);
        return FALSE;
    }
    RD_SetPointer(reinterpret_cast<PVOID*>(&Port->Rd.L2Handle), handle);
    KeWaitForSingleObject(&Port->Rd.L2Started, Executive, KernelMode, FALSE, NULL);
    if (!ReadUCharNoFence(&Port->Rd.L2Starting))
    {
        RD_JoinThread(&Port->Rd.L2Handle, &Port->Rd.L2Thread);
        return FALSE;
    }
    RD_KeepThreadObject(&Port->Rd.L2Handle, &Port->Rd.L2Thread);
    WriteUCharNoFence(&Port->Rd.L2Starting, 0);
    return TRUE;
}

// ---- L2 thread

struct RdL2Context
{
    PortDeviceExtension* Port;
    LONG SubmitFailures;
    ULONG TransferErrors;
    UCHAR PendingOps; // RdL2Op bits
    UCHAR Exit;
};

// Submits the free records from the fill index on while the port works and the thread is not
// halted.
void RD_L2Submit(_Inout_ RdL2Context& C)
{
    PortDeviceExtension* port = C.Port;
    while (port->Rd.RecordCount != 0)
    {
        L2ReadRecord* record = &port->Rd.Records[port->Rd.Fill];
        if (RD_State(record) != L2RecordFree || !RD_IsWorking(port) || ReadUCharNoFence(&port->Rd.L2Halted))
            return;
        USBD_PIPE_HANDLE pipe = NULL;
        if (port->DataInterface < kSerInterfaceSlots && port->Interfaces[port->DataInterface] != NULL &&
            port->BulkInPipe < port->Interfaces[port->DataInterface]->NumberOfPipes)
            pipe = port->Interfaces[port->DataInterface]->Pipes[port->BulkInPipe].PipeHandle;
        if (pipe == NULL)
            return;

        ULONG size = port->TransferSize;
        if (SERRD_GetInQueueCount(port) >= port->Rd.Mark80)
        {
            // The L1 buffer is four-fifths full: the intake slows to small transfers.
            size = port->SmallReadSize;
            RD_Sleep(port, kRdThrottlePauseMs);
            WriteUCharNoFence(&port->Rd.RxReported, 0);
            SERRD_CheckRxEvents(port, TRUE, 4);
        }
        IoReuseIrp(record->Irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(record->Irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &record->Urb;
        IoSetCompletionRoutine(record->Irp, SERRD_L2ReadComplete, record, TRUE, TRUE, TRUE);
        RtlZeroMemory(&record->Urb, kRdUrbLength);
        record->Urb.UrbHeader.Length = (USHORT)kRdUrbLength;
        record->Urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        record->Urb.UrbBulkOrInterruptTransfer.PipeHandle = pipe;
        record->Urb.UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        record->Urb.UrbBulkOrInterruptTransfer.TransferBufferLength = size;
        record->Urb.UrbBulkOrInterruptTransfer.TransferBuffer = record->Buffer;
        RD_SetState(record, L2RecordSubmitted);
        const NTSTATUS status = IoCallDriver(port->LowerDevice, record->Irp);
        if (NT_SUCCESS(status))
        {
            C.SubmitFailures = 0;
        }
        else
        {
            // A refused submission still ran the completion routine: the record comes back
            // through the completed-transfer list like any other.
            if (++C.SubmitFailures > kRdSubmitFailLimit)
            {
                WriteUCharNoFence(&port->Rd.L2Halted, 1);
                C.PendingOps |= RdOpPause;
                KeSetEvent(&port->Rd.Pause, IO_NO_INCREMENT, FALSE);
            }
            RD_Sleep(port, 1);
        }
        WriteNoFence(&port->Rd.Fill, (port->Rd.Fill + 1) % (LONG)port->Rd.RecordCount);
    }
}

// Cancels one transfer still in flight; FALSE when none is.
BOOLEAN RD_CancelOneInFlight(_Inout_ PortDeviceExtension* Port)
{
    L2ReadRecord* record = SERRD_NextPendingL2(Port);
    if (record == NULL)
        return FALSE;
    IoCancelIrp(record->Irp);
    return TRUE;
}

// Acknowledges every pending operation once no transfer is in flight; TRUE when the thread is to
// exit (a stop was among them).
BOOLEAN RD_FinishOps(_Inout_ RdL2Context& C)
{
    PortDeviceExtension* port = C.Port;
    if (C.PendingOps == 0 || SERRD_CountPendingL2(port) != 0)
        return FALSE;
    const UCHAR ops = C.PendingOps;
    C.PendingOps = 0;
    if (ops & RdOpPause)
        KeSetEvent(&port->Rd.PauseAck, IO_NO_INCREMENT, FALSE);
    if (ops & RdOpCancelAll)
        KeSetEvent(&port->Rd.CancelAllAck, IO_NO_INCREMENT, FALSE);
    return (BOOLEAN)((ops & RdOpStop) != 0);
}

// Starts an operation: cancels a transfer in flight, or acknowledges at once when none is.
BOOLEAN RD_BeginOp(_Inout_ RdL2Context& C, _In_ UCHAR Op)
{
    C.PendingOps |= Op;
    if (SERRD_CountPendingL2(C.Port) != 0)
    {
        RD_CancelOneInFlight(C.Port);
        return FALSE;
    }
    return RD_FinishOps(C);
}

// One completed transfer of the completed-transfer list.
void RD_L2Completed(_Inout_ RdL2Context& C)
{
    PortDeviceExtension* port = C.Port;
    L2ReadRecord* record = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&port->Rd.RingLock, &irql);
    if (!IsListEmpty(&port->Rd.CompletedList))
    {
        record = CONTAINING_RECORD(RemoveHeadList(&port->Rd.CompletedList), L2ReadRecord, Link);
        record->Queued = 0;
        KeClearEvent(&record->CompletionEvent);
    }
    KeReleaseSpinLock(&port->Rd.RingLock, irql);
    if (record == NULL)
    {
        RD_Sleep(port, kRdEmptyListPauseMs);
        return;
    }
    const NTSTATUS status = record->Irp->IoStatus.Status;
    const ULONG length = record->Urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    const ULONG received = length <= port->TransferSize ? length : port->TransferSize;
    if (NT_SUCCESS(status))
    {
        if (port->LoggingOn && port->RxLogFile != NULL)
            VTSER_WriteLogRecord(port, kSerLogRx, record->Buffer, received, LogRecordRxData);
        SERUTL_HexDump(record->Buffer, kRdHexDumpMost, received, "RxData", port, kVtTraceRxData, 6);
    }
    else if (port->LoggingOn && port->RxLogFile != NULL)
    {
        VTSER_WriteLogRecord(port, kSerLogRx, &status, sizeof(status), LogRecordRxStatus);
    }
    record->Reportable = (UCHAR)!(status == STATUS_CANCELLED && ReadUCharNoFence(&port->Rd.SuspendingMark) == 0);
    record->Status = status;
    // Length and content flag are read without a lock by the in-queue count.
    WriteULongNoFence(&record->Length, received);
    WriteUCharNoFence(&record->HasContent, (UCHAR)(received > 0 || status != STATUS_SUCCESS));
    RD_SetState(record, L2RecordCompleted);
    port->Rd.Oldest = (record->Index + 1) % (LONG)port->Rd.RecordCount;

    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED)
    {
        ++C.TransferErrors;
        if (C.TransferErrors >= port->Settings.ErrorLimit + kRdErrorLimitMargin && C.PendingOps == 0 && !C.Exit)
        {
            RD_TRACE(port, TRACE_LEVEL_ERROR, "%u failed transfers: the ring pauses", (unsigned)C.TransferErrors);
            WriteUCharNoFence(&port->Rd.L2Halted, 1);
            C.TransferErrors = 0;
            KeSetEvent(&port->Rd.Pause, IO_NO_INCREMENT, FALSE);
            KeSetEvent(&port->Rd.TransferCompleted, IO_NO_INCREMENT, FALSE);
            return;
        }
    }
    KeSetEvent(&port->Rd.TransferCompleted, IO_NO_INCREMENT, FALSE);
    if (C.PendingOps != 0)
    {
        if (!RD_CancelOneInFlight(port) && RD_FinishOps(C))
            C.Exit = 1;
    }
    if (ReadUCharNoFence(&port->DeviceLost))
    {
        KeSetEvent(&port->Rd.Pause, IO_NO_INCREMENT, FALSE);
        WriteUCharNoFence(&port->Rd.L2Halted, 1);
    }
}

// ---- L1 thread

struct RdL1Context
{
    PortDeviceExtension* Port;
    SerialRequest* Current;
    UCHAR L2Started;
    UCHAR StopSeen;
};

void RD_SetCurrent(_Inout_ RdL1Context& C, _In_opt_ SerialRequest* Request)
{
    C.Current = Request;
    C.Port->CurrentRead = Request;
}

// Ends the current request with Status through its callback and recycles it (read lock held).
void RD_RetireCurrentLocked(_Inout_ RdL1Context& C, _In_ NTSTATUS Status)
{
    if (C.Current == NULL)
        return;
    SERRD_RetireRequest(C.Port, C.Current, Status);
    C.Current = NULL;
}

// Takes up the next pending request; expired and cancelled ones end on the way. Read lock taken.
void RD_TakeUp(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    while (!port->Rd.L1Busy && C.Current == NULL && port->PendingReads != NULL)
    {
        SerialRequest* request = port->PendingReads;
        port->PendingReads = request->Next;
        request->Next = NULL;
        RD_SetCurrent(C, request);
        if (request->Expired)
        {
            SERRD_RetireRequest(port, request, STATUS_TIMEOUT);
            C.Current = NULL;
        }
        else if (ReadUCharNoFence(&port->Rd.StopInProgress) || request->Purged)
        {
            SERRD_RetireRequest(port, request, STATUS_CANCELLED);
            C.Current = NULL;
        }
    }
    // Busy as soon as a request is current, in the same hold: a purge marks under this lock and
    // then reads the flag, and must not find the request current and the thread not yet busy
    // (it would leave the request for a thread that is about to wait for something else).
    if (C.Current != NULL)
        WriteUCharNoFence(&port->Rd.L1Busy, 1);
    KeReleaseSpinLock(&port->ReadLock, irql);
}

// Puts the current request back at the head of the pending list or drops it, after a hand-over
// gave Result (read lock held).
void RD_AfterHandOverLocked(_Inout_ RdL1Context& C, _In_ NTSTATUS Result, _Inout_ PKIRQL Irql)
{
    PortDeviceExtension* port = C.Port;
    SerialRequest* request = C.Current;
    // The stop writes the mark from the dispatch thread: read and written whole.
    if (ReadUCharNoFence(&port->DeviceLost))
        WriteUCharNoFence(&port->Rd.StopInProgress, 1);
    if (request == NULL)
        return;
    if (Result == STATUS_CANCELLED || ReadUCharNoFence(&port->Rd.StopInProgress))
    {
        RD_DropCurrentLocked(port, request, Result == STATUS_CANCELLED ? STATUS_CANCELLED : Result, Irql);
        C.Current = NULL;
        return;
    }
    BOOLEAN keep = TRUE;
    if (request->Irp == NULL)
    {
        // An internal read gives way to a waiting user read, and to a nearly full buffer.
        keep = (BOOLEAN)(port->PendingReads == NULL &&
                         !(SERRD_GetInQueueCount(port) >= port->Rd.Mark90 && (port->Settings.Config & kRdConfigThrottle)));
    }
    if (keep)
    {
        request->Status = STATUS_PENDING;
        request->Purged = 0;
        // Stamped afresh only when it was queued during a purge: a request queued before the purge
        // that waits in the dispatch queue is still one that purge ends, data handed to it or not.
        if (request->PurgeStamp != 0)
            request->PurgeStamp = (ULONG)InterlockedCompareExchange(&port->PurgeInProgress, 0, 0);
        request->Next = port->PendingReads;
        port->PendingReads = request;
        if (port->CurrentRead == request)
            port->CurrentRead = NULL;
    }
    else
    {
        if (port->CurrentRead == request)
            port->CurrentRead = NULL;
        RD_RecycleLocked(port, request);
    }
    C.Current = NULL;
}

void RD_RecycleRecord(_Inout_ PortDeviceExtension* Port, _Inout_ L2ReadRecord* Record)
{
    Record->Status = STATUS_PENDING;
    WriteULongNoFence(&Record->Length, 0);
    WriteUCharNoFence(&Record->HasContent, 0);
    Record->Reportable = 1;
    RD_SetState(Record, L2RecordFree);
    const LONG index = Port->Rd.Consume;
    Port->Rd.Consume = (Port->Rd.Consume + 1) % (LONG)Port->Rd.RecordCount;
    if (index == ReadNoFence(&Port->Rd.Fill))
        KeSetEvent(&Port->Rd.Resubmit, IO_NO_INCREMENT, FALSE);
}

// Retires the current request when a purge marked it, releases the read lock and acknowledges
// the purge; TRUE then. FALSE with the lock still held: the check and the hand-over after it share
// one hold, since a mark made between them would be cleared when the request goes back to the
// pending list, and the request would outlive the purge.
BOOLEAN RD_RetireIfPurgedLocked(_Inout_ RdL1Context& C, _In_ KIRQL Irql)
{
    PortDeviceExtension* port = C.Port;
    if (C.Current == NULL || !C.Current->Purged)
        return FALSE;
    RD_RetireCurrentLocked(C, STATUS_CANCELLED);
    KeReleaseSpinLock(&port->ReadLock, Irql);
    // The purge this answers may have set the purge event too: it is served, and left set it would
    // end whichever request is current when the thread next waits, one queued after the purge.
    KeClearEvent(&port->Rd.Purge);
    KeSetEvent(&port->Rd.PurgeAck, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

// Hands the record at the consume index to the current request. Returns FALSE when there was
// nothing to hand on.
void RD_L1Transfer(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    if (port->Rd.RecordCount == 0)
        return;
    L2ReadRecord* record = &port->Rd.Records[port->Rd.Consume];
    if (RD_State(record) != L2RecordCompleted)
        return; // records are handed on in ring order, whatever order they completed in
    if (!record->Reportable || (record->Status < 0 && C.Current == NULL) || !RD_IsWorking(port))
    {
        RD_RecycleRecord(port, record);
        return;
    }
    WriteUCharNoFence(&port->Rd.L1Busy, 0);
    if (RD_IsRecoverable(record->Status) && RD_IsWorking(port))
    {
        if (port->SlotIndex != kSerNoSlot && g_SerSlots.Slots != NULL)
            KeSetEvent(&g_SerSlots.Slots[port->SlotIndex].BulkInRecoveryEvent, IO_NO_INCREMENT, FALSE);
        RD_Sleep(port, kRdRecoveryPauseMs);
    }
    if (C.Current == NULL)
        return; // the record waits for the next request
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    if (RD_RetireIfPurgedLocked(C, irql))
        return;
    SerialRequest* request = C.Current;
    request->Status = record->Status;
    request->Count = record->Length;
    request->TransferBuffer = record->Buffer;
    // The callback marks the request no longer current; the L1 thread still holds it.
    const NTSTATUS result = request->Done(request, FALSE, "transfer");
    RD_RecycleRecord(port, record);
    RD_AfterHandOverLocked(C, result, &irql);
    KeReleaseSpinLock(&port->ReadLock, irql);
}

// Copies what the L1 buffer holds into the first waiting read IRP.
void RD_L1Data(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    WriteUCharNoFence(&port->Rd.L1Busy, 0);
    if (C.Current == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    if (RD_RetireIfPurgedLocked(C, irql))
        return;
    SerialRequest* request = C.Current;
    request->Status = STATUS_SUCCESS;
    request->Count = 0;
    const NTSTATUS result = request->Done(request, FALSE, "data");
    RD_AfterHandOverLocked(C, result, &irql);
    KeReleaseSpinLock(&port->ReadLock, irql);
}

// Stop or purge of the current request by the L1 thread.
void RD_L1RetireBusy(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    RD_RetireCurrentLocked(C, STATUS_CANCELLED);
    KeReleaseSpinLock(&port->ReadLock, irql);
    WriteUCharNoFence(&port->Rd.L1Busy, 0);
}

void RD_L1Stop(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    WriteUCharNoFence(&port->Rd.ReadsRefused, 1);
    WriteUCharNoFence(&port->Rd.StopInProgress, 1);
    KeClearEvent(&port->Rd.L1Stop);
    RD_StopL2(port);
    if (C.Current != NULL)
        RD_L1RetireBusy(C);
    C.StopSeen = 1;
}

void RD_L1Purge(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    KeClearEvent(&port->Rd.Purge);
    if (RD_HasL2Thread(port))
    {
        KeClearEvent(&port->Rd.CancelAllAck);
        KeSetEvent(&port->Rd.CancelAll, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&port->Rd.CancelAllAck, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&port->Rd.CancelAllAck);
        // What the purge cancelled is discarded: it must not end the reads queued after it.
        for (ULONG i = 0; i < port->Rd.RecordCount; ++i)
        {
            L2ReadRecord& record = port->Rd.Records[i];
            if (RD_State(&record) == L2RecordCompleted && record.Status == STATUS_CANCELLED)
                record.Reportable = 0;
        }
    }
    if (C.Current != NULL)
    {
        RD_L1RetireBusy(C);
        KeSetEvent(&port->Rd.PurgeAck, IO_NO_INCREMENT, FALSE);
    }
}

// TRUE when the next step can run without waiting: the record at the consume index is ready, or
// data waits for a read IRP.
ULONG RD_L1Ready(_Inout_ RdL1Context& C)
{
    PortDeviceExtension* port = C.Port;
    if (port->Rd.RecordCount != 0 && !ReadUCharNoFence(&port->Rd.StopInProgress))
    {
        L2ReadRecord* record = &port->Rd.Records[port->Rd.Consume];
        if (RD_State(record) == L2RecordCompleted)
            return STATUS_WAIT_0 + RdL1WaitTransfer;
    }
    ULONG ready = STATUS_TIMEOUT;
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    if (C.Current != NULL && SERRD_GetL1Count(port) > 0 && SERRD_FindReadRequest(port, NULL) != NULL)
        ready = STATUS_WAIT_0 + RdL1WaitData;
    KeReleaseSpinLock(&port->ReadLock, irql);
    return ready;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

// Initialises the read engine's events, ring lock and wait tables when the port device is
// created; computes the L1 marks. PASSIVE_LEVEL.
void SERRD_InitReadEngine(_Inout_ PortDeviceExtension* Port)
{
    SerialReadEngine& rd = Port->Rd;
    PKEVENT events[] = {&rd.L1Stop,     &rd.L1Started,     &rd.L1ExitAck,     &rd.L2Stop,        &rd.L2Started,
                        &rd.L2Exited,   &rd.Resubmit,      &rd.CancelAll,     &rd.CancelAllAck,  &rd.Pause,
                        &rd.PauseAck,   &rd.Resume,        &rd.RequestQueued, &rd.TransferCompleted, &rd.Purge,
                        &rd.PurgeAck,   &rd.DataForNewRequest, &rd.ExpiredQueued};
    for (PKEVENT event : events)
        KeInitializeEvent(event, NotificationEvent, FALSE);
    InitializeListHead(&rd.CompletedList);
    KeInitializeSpinLock(&rd.RingLock);
    rd.RingReady = 1;
    rd.L2WaitTable[RdL2WaitStop] = &rd.L2Stop;
    rd.L2WaitTable[RdL2WaitResubmit] = &rd.Resubmit;
    rd.L2WaitTable[RdL2WaitCancelAll] = &rd.CancelAll;
    rd.L2WaitTable[RdL2WaitPause] = &rd.Pause;
    rd.L2WaitTable[RdL2WaitResume] = &rd.Resume;
    rd.L1WaitTable[RdL1WaitStop] = &rd.L1Stop;
    rd.L1WaitTable[RdL1WaitQueued] = &rd.RequestQueued;
    rd.L1WaitTable[RdL1WaitTransfer] = &rd.TransferCompleted;
    rd.L1WaitTable[RdL1WaitPurge] = &rd.Purge;
    rd.L1WaitTable[RdL1WaitData] = &rd.DataForNewRequest;
    rd.L1WaitTable[RdL1WaitExpired] = &rd.ExpiredQueued;
    const LONG size = (LONG)Port->L1Size;
    rd.Mark80 = size * 4 / 5;
    rd.Mark90 = size * 9 / 10;
    rd.SuspendingMark = 1;
    rd.Ready = 1;
    SERRD_ResetL1Buffer(Port);
}

// Allocates the buffers and IRPs of the ring when the port device is added; a reused port device
// keeps them (IRPs too shallow for its new stack are replaced). PASSIVE_LEVEL.
NTSTATUS SERRD_AllocateL2Buffers(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    SerialReadEngine& rd = port->Rd;
    if (!rd.Ready)
        SERRD_InitReadEngine(port);
    rd.Consume = 0;
    if (rd.Records != NULL)
    {
        KIRQL irql;
        KeAcquireSpinLock(&rd.RingLock, &irql);
        for (ULONG i = 0; i < rd.RecordCount; ++i)
        {
            KeClearEvent(&rd.Records[i].CompletionEvent);
            if (rd.Records[i].Queued)
                RemoveEntryList(&rd.Records[i].Link);
            rd.Records[i].Queued = 0;
        }
        KeReleaseSpinLock(&rd.RingLock, irql);
        for (ULONG i = 0; i < rd.RecordCount; ++i)
        {
            L2ReadRecord& record = rd.Records[i];
            if (record.Irp != NULL && record.Irp->StackCount < PortDevice->StackSize &&
                RD_State(&record) != L2RecordSubmitted)
            {
                PIRP deeper = IoAllocateIrp(PortDevice->StackSize, FALSE);
                if (deeper != NULL)
                {
                    IoFreeIrp(record.Irp);
                    record.Irp = deeper;
                }
            }
        }
        return STATUS_SUCCESS;
    }
    ULONG wanted = port->Settings.L2Buffers;
    if (wanted > kSerL2MaxRecords)
        wanted = kSerL2MaxRecords;
    rd.Records = static_cast<L2ReadRecord*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(L2ReadRecord) * kSerL2MaxRecords, kSerPoolTag));
    if (rd.Records == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(rd.Records, sizeof(L2ReadRecord) * kSerL2MaxRecords);
    ULONG i = 0;
    for (; i < wanted; ++i)
    {
        L2ReadRecord& record = rd.Records[i];
        record.HasContent = 0;
        record.Length = 0;
        record.Status = STATUS_PENDING;
        record.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, port->TransferSize, kSerPoolTag));
        if (record.Buffer == NULL)
            break;
        record.Irp = IoAllocateIrp(PortDevice->StackSize, FALSE);
        if (record.Irp == NULL)
        {
            ExFreePoolWithTag(record.Buffer, kSerPoolTag);
            record.Buffer = NULL;
            break;
        }
        record.Index = (UCHAR)i;
        record.Port = port;
        record.Reportable = 1;
        RD_SetState(&record, L2RecordFree);
        record.Queued = 0;
        KeInitializeEvent(&record.CompletionEvent, NotificationEvent, FALSE);
        rd.L2WaitTable[kSerL2FixedWaitObjects + i] = &record.CompletionEvent;
    }
    rd.RecordCount = i;
    if (i == 0)
    {
        ExFreePoolWithTag(rd.Records, kSerPoolTag);
        rd.Records = NULL;
        return STATUS_NO_MEMORY;
    }
    if (i < wanted)
        RD_TRACE(port, TRACE_LEVEL_WARNING, "read ring of %u transfers instead of %u", (unsigned)i, (unsigned)wanted);
    return STATUS_SUCCESS;
}

// Frees the ring's buffers and IRPs with the port device. PASSIVE_LEVEL; no transfer in flight.
void SERRD_FreeL2Buffers(_Inout_ PortDeviceExtension* Port)
{
    SerialReadEngine& rd = Port->Rd;
    if (rd.Records == NULL)
        return;
    for (ULONG i = 0; i < kSerL2MaxRecords; ++i)
    {
        L2ReadRecord& record = rd.Records[i];
        if (record.Irp != NULL)
            IoFreeIrp(record.Irp);
        if (record.Buffer != NULL)
            ExFreePoolWithTag(record.Buffer, kSerPoolTag);
    }
    ExFreePoolWithTag(rd.Records, kSerPoolTag);
    rd.Records = NULL;
    rd.RecordCount = 0;
}

// Returns every record to free and the indices to 0, at every start of the L1 thread. PASSIVE_LEVEL;
// no transfer in flight.
void SERRD_ResetL2Ring(_Inout_ PortDeviceExtension* Port)
{
    SerialReadEngine& rd = Port->Rd;
    rd.Oldest = 0;
    WriteNoFence(&rd.Fill, 0);
    rd.Consume = 0;
    for (ULONG i = 0; i < rd.RecordCount; ++i)
    {
        L2ReadRecord& record = rd.Records[i];
        record.Status = STATUS_PENDING;
        WriteULongNoFence(&record.Length, 0);
        WriteUCharNoFence(&record.HasContent, 0);
        record.Reportable = 1;
        record.Queued = 0;
        record.Port = Port;
        IoReuseIrp(record.Irp, STATUS_SUCCESS);
        RD_SetState(&record, L2RecordFree);
    }
    KeClearEvent(&rd.TransferCompleted);
}

// ---------------------------------------------------------------------------------------------
// Counting and the L1 buffer

// Bytes in the L1 buffer. Read lock held (or advisory).
LONG SERRD_GetL1Count(_In_ const PortDeviceExtension* Port)
{
    const SerialReadEngine& rd = Port->Rd;
    LONG count = (LONG)(ULONG)(rd.WritePos - rd.ReadPos);
    if (count < 0)
        count += (LONG)Port->L1Size;
    if (count == 0)
        count = rd.Count;
    return count;
}

// Bytes in the L1 buffer and in completed transfers not yet handed on. No lock: advisory.
LONG SERRD_GetInQueueCount(_In_ const PortDeviceExtension* Port)
{
    LONG count = ReadNoFence(&Port->Rd.Count);
    for (ULONG i = 0; i < Port->Rd.RecordCount; ++i)
    {
        const L2ReadRecord& record = Port->Rd.Records[i];
        if (RD_State(&record) == L2RecordCompleted && ReadUCharNoFence(&record.HasContent))
            count += (LONG)ReadULongNoFence(&record.Length);
    }
    return count;
}

// Empties the L1 buffer. Read lock held, or nothing else touches the buffer.
void SERRD_ResetL1Buffer(_Inout_ PortDeviceExtension* Port)
{
    SerialReadEngine& rd = Port->Rd;
    rd.Start = Port->L1Buffer;
    rd.ReadPos = rd.Start;
    rd.WritePos = rd.Start;
    WriteNoFence(&rd.Count, 0);
    rd.ResetMark = 1;
}

// Appends received bytes to the L1 buffer as one unit, or drops them whole when they do not fit;
// raises the receive events. Read lock held.
void SERRD_PutL1Data(_Inout_ PortDeviceExtension* Port, _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length)
{
    SerialReadEngine& rd = Port->Rd;
    if (Length == 0 || rd.Start == NULL)
        return;
    const LONG held = SERRD_GetL1Count(Port);
    if (held > rd.Mark90 || Length > (ULONG)((LONG)Port->L1Size - held))
    {
        if (Port->CommStatus != NULL)
            Port->CommStatus->Errors |= SERIAL_ERROR_QUEUEOVERRUN;
        RD_TRACE(Port, TRACE_LEVEL_WARNING, "L1 buffer overrun: %u bytes dropped (%d held)", (unsigned)Length,
                 (int)held);
        return;
    }
    if (rd.ResetMark)
    {
        rd.ReadPos = rd.WritePos = rd.Start;
        rd.ResetMark = 0;
    }
    const ULONG toEnd = (ULONG)(RD_End(Port) - rd.WritePos);
    const ULONG first = Length < toEnd ? Length : toEnd;
    RtlCopyMemory(rd.WritePos, Data, first);
    rd.WritePos += first;
    if (rd.WritePos == RD_End(Port))
        rd.WritePos = rd.Start;
    if (first < Length)
    {
        RtlCopyMemory(rd.WritePos, Data + first, Length - first);
        rd.WritePos += Length - first;
    }
    WriteNoFence(&rd.Count, rd.Count + (LONG)Length);
    if (Port->PerfStats != NULL)
        Port->PerfStats->ReceivedCount += Length;

    ULONG events = SERIAL_EV_RXCHAR;
    const UCHAR eventChar = Port->Chars != NULL ? Port->Chars->EventChar : 0;
    if ((Port->WaitMask & SERIAL_EV_RXFLAG) && eventChar != 0 && memchr(Data, eventChar, Length) != NULL)
        events |= SERIAL_EV_RXFLAG;
    if (held + (LONG)Length > rd.Mark80)
        events |= SERIAL_EV_RX80FULL;
    RD_ReportEvents(Port, events);
}

// Moves bytes from the L1 buffer into a read IRP; TRUE when the IRP may be completed now under the
// read time-out rules. Read lock held.
BOOLEAN SERRD_CopyToReadIrp(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _Inout_opt_ SerialRequest* Request)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    PUCHAR target = NULL;
    ULONG length = 0;
    if (Irp->MdlAddress != NULL)
    {
        PMDL mdl = Irp->MdlAddress;
        if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
            target = static_cast<PUCHAR>(mdl->MappedSystemVa);
        else
            target = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                                                                      HighPagePriority | g_Ser.MdlMappingFlag));
        length = MmGetMdlByteCount(mdl);
    }
    else
    {
        target = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
        length = location->Parameters.Read.Length;
    }
    BOOLEAN done = FALSE;
    BOOLEAN moved = FALSE;
    if (target == NULL && length != 0)
    {
        RD_TRACE(Port, TRACE_LEVEL_ERROR, "read IRP 0x%p: its buffer cannot be mapped", Irp);
    }
    else
    {
        const ULONG_PTR already = Irp->IoStatus.Information;
        const LONG want = already < length ? (LONG)(length - already) : 0;
        const LONG have = SERRD_GetL1Count(Port);
        if (want <= 0)
        {
            done = moved = TRUE;
        }
        else if (have > 0)
        {
            const LONG k = want < have ? want : have;
            done = (BOOLEAN)(want <= have);
            RD_CopyOut(Port, target + already, (ULONG)k);
            Irp->IoStatus.Information = already + (ULONG)k;
            moved = TRUE;
            if (Port->Rd.ReadPos == Port->Rd.WritePos)
                SERRD_ResetL1Buffer(Port);
        }
    }
    if (Request == NULL)
        return Port->ReadTimeoutMode == RdModeFirstByte ? moved : done;
    if (Request->Expired)
        return TRUE;
    if (Irp->IoStatus.Information > 0 && Irp->IoStatus.Information < length && Request->IntervalTimeout != 0)
        return SERRD_ArmIntervalTimer(Request, 1) ? done : moved;
    return Request->FirstByte ? moved : done;
}

// Re-reports the receive events for data already in the L1 buffer, once per clearing of the
// report mark. Up to DISPATCH_LEVEL; takes the read lock when TakeLock.
void SERRD_CheckRxEvents(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN TakeLock, _In_ ULONG Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeLock)
        KeAcquireSpinLock(&Port->ReadLock, &irql);
    SerialReadEngine& rd = Port->Rd;
    ULONG events = 0;
    if (!rd.ResetMark && rd.Start != NULL)
    {
        events = Port->WaitMask & SERIAL_EV_RXCHAR;
        const UCHAR eventChar = Port->Chars != NULL ? Port->Chars->EventChar : 0;
        if ((Port->WaitMask & SERIAL_EV_RXFLAG) && eventChar != 0)
        {
            PUCHAR at = rd.ReadPos;
            for (LONG left = SERRD_GetL1Count(Port); left > 0; --left)
            {
                if (*at == eventChar)
                {
                    events |= SERIAL_EV_RXFLAG;
                    break;
                }
                if (++at == RD_End(Port))
                    at = rd.Start;
            }
        }
    }
    const BOOLEAN report = (BOOLEAN)(events != 0 && !ReadUCharNoFence(&rd.RxReported));
    if (report)
        WriteUCharNoFence(&rd.RxReported, 1);
    if (TakeLock)
        KeReleaseSpinLock(&Port->ReadLock, irql);
    if (report)
        RD_ReportEvents(Port, events & kRdRxEvents);
}

// Removes the 4-byte end marker some devices append to transfers of 64n + 5 or 64n + 6 bytes. Read
// lock held.
BOOLEAN SERRD_StripTrailer(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = RD_PortOf(Request);
    const ULONG n = Request->Count;
    if (port->TrailerState != 1 || n < sizeof(kRdTrailer) + 1)
        return FALSE;
    const ULONG rest = n % kRdTrailerModulo;
    if (rest != 5 && rest != 6)
        return FALSE;
    const UCHAR* tail = Request->TransferBuffer + n - sizeof(kRdTrailer);
    if (RtlCompareMemory(tail, kRdTrailer, sizeof(kRdTrailer)) != sizeof(kRdTrailer))
    {
        RD_TRACE(port, TRACE_LEVEL_VERBOSE, "no trailer at the end of %u bytes: %02X %02X %02X %02X", (unsigned)n,
                 tail[0], tail[1], tail[2], tail[3]);
        return FALSE;
    }
    Request->Count = n - sizeof(kRdTrailer);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The ring

// IoCompletion routine of the ring's IRPs: queues the record for the L2 thread. Up to
// DISPATCH_LEVEL; takes the ring lock.
NTSTATUS SERRD_L2ReadComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_reads_opt_(_Inexpressible_("varies")) PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    L2ReadRecord* record = static_cast<L2ReadRecord*>(Context);
    PortDeviceExtension* port = record->Port;
    KIRQL irql;
    KeAcquireSpinLock(&port->Rd.RingLock, &irql);
    InsertTailList(&port->Rd.CompletedList, &record->Link);
    record->Queued = 1;
    KeSetEvent(&record->CompletionEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&port->Rd.RingLock, irql);
    SERPWR_ArmIdleTimer(port, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Records in state 1, counted under the ring lock: those the USB stack holds and those completed
// but still on the completed-transfer list. A pause or cancel-all is acknowledged only once both
// are none, so that what it cancelled is in state 2 by then and can be told apart from data.
ULONG SERRD_CountPendingL2(_Inout_ PortDeviceExtension* Port)
{
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Rd.RingLock, &irql);
    for (ULONG i = 0; i < Port->Rd.RecordCount; ++i)
        if (RD_State(&Port->Rd.Records[i]) == L2RecordSubmitted)
            ++count;
    KeReleaseSpinLock(&Port->Rd.RingLock, irql);
    return count;
}

// The first record still held by the USB stack, searching the whole ring from the oldest
// submitted one on: a full ring and completions out of order leave transfers in flight anywhere.
L2ReadRecord* SERRD_NextPendingL2(_Inout_ PortDeviceExtension* Port)
{
    L2ReadRecord* found = NULL;
    const ULONG n = Port->Rd.RecordCount;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Rd.RingLock, &irql);
    for (ULONG i = 0; i < n && found == NULL; ++i)
    {
        L2ReadRecord* record = &Port->Rd.Records[((ULONG)Port->Rd.Oldest + i) % n];
        if (RD_State(record) == L2RecordSubmitted && !record->Queued)
            found = record;
    }
    KeReleaseSpinLock(&Port->Rd.RingLock, irql);
    return found;
}

// The L2 thread: keeps the ring submitted and carries out pause, cancel-all and stop.
// PASSIVE_LEVEL.
void SERRD_L2ReadThread(_In_ PVOID StartContext)
{
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(StartContext);
    const ULONG objects = kSerL2FixedWaitObjects + port->Rd.RecordCount;
    PKWAIT_BLOCK blocks = RD_AllocWaitBlocks(objects);
    if (blocks == NULL)
    {
        WriteUCharNoFence(&port->Rd.L2Starting, 0);
        KeSetEvent(&port->Rd.L2Started, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
        return;
    }
    if (port->LoggingOn)
        VTSER_CreateLogFile(port, kSerLogRx);
    KeSetPriorityThread(KeGetCurrentThread(), kRdL2Priority);
    WriteUCharNoFence(&port->Rd.L2Halted, ReadUCharNoFence(&port->Suspended));
    port->Rd.Oldest = 0;
    WriteNoFence(&port->Rd.Fill, 0);

    RdL2Context c = {port, 0, 0, 0, 0};
    BOOLEAN started = FALSE;
    BOOLEAN submit = TRUE;
    while (!c.Exit)
    {
        if (submit)
            RD_L2Submit(c);
        submit = FALSE;
        if (!started)
        {
            started = TRUE;
            KeSetEvent(&port->Rd.L2Started, IO_NO_INCREMENT, FALSE);
        }
        const NTSTATUS wait = KeWaitForMultipleObjects(objects, port->Rd.L2WaitTable, WaitAny, Executive, KernelMode,
                                                       FALSE, NULL, blocks);
        const ULONG index = (ULONG)(wait - STATUS_WAIT_0);
        switch (index)
        {
        case RdL2WaitStop:
            KeClearEvent(&port->Rd.L2Stop);
            VTSER_WriteLogRecord(port, kSerLogRx, NULL, 0, LogRecordStopRequested);
            WriteUCharNoFence(&port->Rd.L2Halted, 1);
            if (RD_BeginOp(c, RdOpStop))
                c.Exit = 1;
            break;
        case RdL2WaitResubmit:
            KeClearEvent(&port->Rd.Resubmit);
            submit = TRUE;
            break;
        case RdL2WaitCancelAll:
            KeClearEvent(&port->Rd.CancelAll);
            if (RD_BeginOp(c, RdOpCancelAll))
                c.Exit = 1;
            submit = TRUE;
            break;
        case RdL2WaitPause:
            KeClearEvent(&port->Rd.Pause);
            if (c.PendingOps & RdOpStop)
                break;
            WriteUCharNoFence(&port->Rd.L2Halted, 1);
            RD_BeginOp(c, RdOpPause);
            break;
        case RdL2WaitResume:
            KeClearEvent(&port->Rd.Resume);
            if (!RD_IsWorking(port) || (c.PendingOps & RdOpStop))
                break;
            WriteUCharNoFence(&port->Rd.L2Halted, ReadUCharNoFence(&port->Suspended));
            if (!ReadUCharNoFence(&port->Rd.L2Halted))
                KeSetEvent(&port->Rd.Resubmit, IO_NO_INCREMENT, FALSE);
            break;
        default:
            if (index >= kSerL2FixedWaitObjects && index < objects)
            {
                RD_L2Completed(c);
                submit = TRUE;
            }
            break;
        }
    }
    RD_FreeWaitBlocks(blocks);
    if (port->RxLogFile != NULL)
    {
        VTSER_WriteLogRecord(port, kSerLogRx, NULL, 0, LogRecordClosed);
        VTSER_CloseLogFile(port, kSerLogRx);
    }
    WriteUCharNoFence(&port->Rd.L2Halted, 0);
    KIRQL irql;
    KeAcquireSpinLock(&port->Rd.RingLock, &irql);
    while (!IsListEmpty(&port->Rd.CompletedList))
    {
        L2ReadRecord* record = CONTAINING_RECORD(RemoveHeadList(&port->Rd.CompletedList), L2ReadRecord, Link);
        record->Queued = 0;
    }
    KeReleaseSpinLock(&port->Rd.RingLock, irql);
    KeSetEvent(&port->Rd.L2Exited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The L1 thread: takes up read requests and hands them the completed transfers in ring order.
// PASSIVE_LEVEL.
void SERRD_L1ReadThread(_In_ PVOID StartContext)
{
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(StartContext);
    if (port->PortKind != SerPortCdc)
    {
        // Without an interrupt pipe the lines are reported on from the start.
        KIRQL irql;
        KeAcquireSpinLock(&port->EventLock, &irql);
        if (ReadUShortNoFence(&port->State) & kSerStateFirstOpen)
        {
            port->EventBits &= ~kRdFirstOpenLines;
            WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateFirstOpen));
        }
        KeReleaseSpinLock(&port->EventLock, irql);
        SERUTL_ProcessSerialEvents(port, kRdLinesOn, kRdFirstOpenLines, TRUE);
    }
    PKWAIT_BLOCK blocks = RD_AllocWaitBlocks(kSerL1WaitObjects);
    if (blocks == NULL)
    {
        WriteUCharNoFence(&port->Rd.L1Starting, 0);
        KeSetEvent(&port->Rd.L1Started, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
        return;
    }
    KeSetPriorityThread(KeGetCurrentThread(), kRdL1Priority);
    SERRD_ResetL2Ring(port);
    WriteUCharNoFence(&port->Rd.L1Busy, 0);
    WriteUCharNoFence(&port->Rd.SuspendingMark, 1);

    RdL1Context c = {port, NULL, 0, 0};
    RD_SetCurrent(c, NULL);
    for (;;)
    {
        RD_TakeUp(c);
        if (ReadUCharNoFence(&port->Rd.StopInProgress))
        {
            if (c.StopSeen)
                break;
        }
        else
        {
            if (c.Current == NULL)
            {
                KIRQL irql;
                KeAcquireSpinLock(&port->ReadLock, &irql);
                const BOOLEAN none = (BOOLEAN)(port->PendingReads == NULL);
                KeReleaseSpinLock(&port->ReadLock, irql);
                if (none)
                {
                    if (SERRD_GetInQueueCount(port) >= port->Rd.Mark90 && (port->Settings.Config & kRdConfigThrottle))
                    {
                        // No new read while the buffer is that full.
                        RD_Sleep(port, kRdThrottlePauseMs);
                        WriteUCharNoFence(&port->Rd.RxReported, 0);
                        SERRD_CheckRxEvents(port, TRUE, 5);
                    }
                    else if (SERRD_StartReadRequest(port, NULL, 2) != STATUS_PENDING)
                    {
                        // No internal read because a request was queued since the look above (a
                        // user read, or the one a purge starts) is no failure: take that one up.
                        KeAcquireSpinLock(&port->ReadLock, &irql);
                        const BOOLEAN queued = (BOOLEAN)(port->PendingReads != NULL);
                        KeReleaseSpinLock(&port->ReadLock, irql);
                        if (!queued)
                            WriteUCharNoFence(&port->Rd.StopInProgress, 1);
                        continue;
                    }
                    RD_TakeUp(c);
                }
            }
            if (!c.L2Started)
            {
                c.L2Started = 1;
                if (!RD_StartL2(port))
                {
                    KIRQL lockIrql;
                    KeAcquireSpinLock(&port->ReadLock, &lockIrql);
                    RD_RetireCurrentLocked(c, STATUS_CANCELLED);
                    KeReleaseSpinLock(&port->ReadLock, lockIrql);
                    RD_FreeWaitBlocks(blocks);
                    WriteUCharNoFence(&port->Rd.L1Starting, 0);
                    KeSetEvent(&port->Rd.L1Started, IO_NO_INCREMENT, FALSE);
                    PsTerminateSystemThread(STATUS_NO_MEMORY);
                    return;
                }
                KeSetEvent(&port->Rd.L1Started, IO_NO_INCREMENT, FALSE);
            }
            if (c.Current != NULL)
                WriteUCharNoFence(&port->Rd.L1Busy, 1);
            else if (SERRD_GetInQueueCount(port) < port->Rd.Mark90)
                continue;
        }

        // Completion backlog: give the interrupt thread time to drain a full batch.
        if ((ULONG)ReadNoFence(&port->ReadIrpsQueued) >= ReadULongNoFence(&port->ReadBatch))
        {
            RD_SignalCompletions(port);
            LARGE_INTEGER timeout;
            timeout.QuadPart = kRdMs * (LONGLONG)kRdDrainWaitMs;
            if (KeWaitForSingleObject(&port->ReadQueueDrainedEvent, Executive, KernelMode, FALSE, &timeout) ==
                STATUS_SUCCESS)
                KeClearEvent(&port->ReadQueueDrainedEvent);
        }

        NTSTATUS wait = (NTSTATUS)RD_L1Ready(c);
        if (wait == STATUS_TIMEOUT)
        {
            // Nothing more to do at once: IRPs held back for a batch go now, so a satisfied read
            // never waits for data that may not come.
            if (ReadNoFence(&port->ReadIrpsQueued) > 0)
                RD_SignalCompletions(port);
            wait = KeWaitForMultipleObjects(kSerL1WaitObjects, port->Rd.L1WaitTable, WaitAny, Executive, KernelMode,
                                            FALSE, NULL, blocks);
        }
        switch ((ULONG)(wait - STATUS_WAIT_0))
        {
        case RdL1WaitStop:
            RD_L1Stop(c);
            break;
        case RdL1WaitQueued:
            KeClearEvent(&port->Rd.RequestQueued);
            KeSetEvent(&port->Rd.Resubmit, IO_NO_INCREMENT, FALSE);
            break;
        case RdL1WaitTransfer:
            KeClearEvent(&port->Rd.TransferCompleted);
            RD_L1Transfer(c);
            break;
        case RdL1WaitPurge:
            RD_L1Purge(c);
            break;
        case RdL1WaitData:
            KeClearEvent(&port->Rd.DataForNewRequest);
            RD_L1Data(c);
            break;
        case RdL1WaitExpired:
            KeClearEvent(&port->Rd.ExpiredQueued);
            SERRD_CompleteExpiredRequests(port);
            break;
        default:
            break;
        }
    }
    RD_FreeWaitBlocks(blocks);
    RD_StopL2(port);
    KeSetEvent(&port->Rd.L1ExitAck, IO_NO_INCREMENT, FALSE);
    WriteUCharNoFence(&port->Rd.ReadsRefused, 0);
    WriteUCharNoFence(&port->Rd.StopInProgress, 0);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Start, stop, pause, resume

// Starts the L1 thread, which starts the L2 thread; returns once both run. PASSIVE_LEVEL; takes
// the read lock.
NTSTATUS SERRD_StartReadThread(_Inout_ PortDeviceExtension* Port)
{
    if (!Port->Rd.Ready || Port->Rd.RecordCount == 0)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    if (RD_HasL1Thread(Port))
    {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    if (irql > PASSIVE_LEVEL)
    {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(&Port->Rd.L1Started);
    if (Port->Rd.L1Starting)
    {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    WriteUCharNoFence(&Port->Rd.L1Starting, 1);
    KeReleaseSpinLock(&Port->ReadLock, irql);

    HANDLE handle = NULL;
    NTSTATUS status = RD_CreateThread(Port, SERRD_L1ReadThread, &handle);
    if (!NT_SUCCESS(status))
    {
        WriteUCharNoFence(&Port->Rd.L1Starting, 0);
        RD_TRACE(Port, TRACE_LEVEL_ERROR, "L1 read thread not created: 0x%08X", (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    RD_SetPointer(reinterpret_cast<PVOID*>(&Port->Rd.L1Handle), handle);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kRdMs * (LONGLONG)kRdStartWaitMs;
    KeWaitForSingleObject(&Port->Rd.L1Started, Executive, KernelMode, FALSE, &timeout);
    status = RD_KeepThreadObject(&Port->Rd.L1Handle, &Port->Rd.L1Thread);
    if (!ReadUCharNoFence(&Port->Rd.L1Starting))
    {
        // It failed to start and has ended (or is ending): join it.
        RD_JoinThread(&Port->Rd.L1Handle, &Port->Rd.L1Thread);
        return STATUS_UNSUCCESSFUL;
    }
    WriteUCharNoFence(&Port->Rd.L1Starting, 0);
    return status;
}

// Stops both read threads and empties the L1 buffer. PASSIVE_LEVEL.
NTSTATUS SERRD_StopReadThread(_Inout_ PortDeviceExtension* Port)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        RD_TRACE(Port, TRACE_LEVEL_ERROR, "read threads not stopped at IRQL %u", (unsigned)KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    if (!Port->Rd.Ready)
        return STATUS_SUCCESS;
    if (InterlockedExchange(&Port->Rd.L1Stopping, 1) != 0)
    {
        while (RD_HasL1Thread(Port) || ReadNoFence(&Port->Rd.L1Stopping))
            RD_Sleep(Port, kRdStopPollMs);
        return STATUS_SUCCESS;
    }
    if (RD_HasL1Thread(Port))
    {
        KeClearEvent(&Port->Rd.L1ExitAck);
        // The mark goes up before the thread can see the stop: the thread clears it as it ends,
        // and a mark set after that would keep the next thread from ever starting its ring.
        if (ReadPointerAcquire((PVOID const volatile*)&Port->Rd.L1Thread) != NULL)
            WriteUCharNoFence(&Port->Rd.StopInProgress, 1);
        KeSetEvent(&Port->Rd.L1Stop, IO_NO_INCREMENT, FALSE);
        RD_JoinThread(&Port->Rd.L1Handle, &Port->Rd.L1Thread);
        KeClearEvent(&Port->Rd.L1ExitAck);
    }
    KIRQL irql;
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    SERRD_ResetL1Buffer(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    InterlockedExchange(&Port->Rd.L1Stopping, 0);
    return STATUS_SUCCESS;
}

// Has the L2 thread cancel its transfers and stop submitting; waits up to 5 s for it.
// PASSIVE_LEVEL.
NTSTATUS SERRD_PauseReadThread(_Inout_ PortDeviceExtension* Port)
{
    if (!Port->Rd.Ready || !RD_HasL2Thread(Port))
        return STATUS_UNSUCCESSFUL;
    KeClearEvent(&Port->Rd.PauseAck);
    KeSetEvent(&Port->Rd.Pause, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kRdMs * (LONGLONG)kRdPauseWaitMs;
    const NTSTATUS status = KeWaitForSingleObject(&Port->Rd.PauseAck, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT)
    {
        RD_TRACE(Port, TRACE_LEVEL_ERROR, "read pause not acknowledged within %u ms", (unsigned)kRdPauseWaitMs);
        KeClearEvent(&Port->Rd.Pause);
    }
    KeClearEvent(&Port->Rd.PauseAck);
    return status;
}

// Lets the L2 thread submit again. Up to DISPATCH_LEVEL.
NTSTATUS SERRD_ResumeReadThread(_Inout_ PortDeviceExtension* Port)
{
    if (Port->Rd.Ready && RD_HasL2Thread(Port))
        KeSetEvent(&Port->Rd.Resume, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Read requests

// The completion batch size for n outstanding reads.
ULONG SERRD_BatchSize(_In_ LONG Outstanding)
{
    constexpr LONG kLow = 50, kHigh = 100;
    constexpr ULONG kLeast = 3;
    if (Outstanding <= kLow)
        return kLeast;
    if (Outstanding <= kHigh)
        return (ULONG)(Outstanding - kLow) < kLeast ? kLeast : (ULONG)(Outstanding - kLow);
    return (ULONG)(Outstanding / 2);
}

// Multiplier x Remaining + Constant milliseconds in 64 bits, saturated at MAXULONG: a large
// product never wraps to a short time-out or to none.
ULONG SERRD_TotalTimeout(_In_ ULONG Multiplier, _In_ ULONG Remaining, _In_ ULONG Constant)
{
    const ULONG64 total = (ULONG64)Multiplier * Remaining + Constant;
    return total > kRdMaxUlong ? kRdMaxUlong : (ULONG)total;
}

// The IRP_MJ_READ dispatch routine. Up to DISPATCH_LEVEL.
NTSTATUS SERRD_DispatchRead(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    const KIRQL irql = KeGetCurrentIrql();
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, irql);
    if (portDevice == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    PortDeviceExtension* port = SerPortExtension(portDevice);
    if (!ReadUCharNoFence(&port->Open))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_UNSUCCESSFUL, 0);
    NTSTATUS status = IoAcquireRemoveLock(port->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&port->ReadHolders);
    Irp->IoStatus.Information = 0;

    if (port->PortKind == SerPortNoPipes || port->PortKind == SerPortUnusable)
        status = STATUS_UNSUCCESSFUL;
    else if (ReadNoFence(&port->OpenHolders) <= 0 && ReadUCharNoFence(&port->Open))
        status = STATUS_DELETE_PENDING;
    else if (ReadUCharNoFence(&port->Rd.ReadsRefused) || !port->Rd.Ready)
        status = STATUS_CANCELLED;
    else
    {
        WriteUCharNoFence(&port->Rd.RxReported, 0);
        KIRQL lockIrql;
        KeAcquireSpinLock(&port->ReadLock, &lockIrql);
        const BOOLEAN now =
            (BOOLEAN)(SERRD_FindReadRequest(port, NULL) == NULL && SERRD_CopyToReadIrp(port, Irp, NULL));
        KeReleaseSpinLock(&port->ReadLock, lockIrql);
        if (now)
        {
            // The lock is gone by now and the read threads move the buffer's marks: take it again.
            SERRD_CheckRxEvents(port, TRUE, 1);
            status = STATUS_SUCCESS;
        }
        else
        {
            status = SERRD_StartReadRequest(port, Irp, 1);
            if (status == STATUS_PENDING)
                return STATUS_PENDING;
        }
    }
    RD_CompleteNow(port, Irp, status);
    return status;
}

// Takes a read context, attaches the IRP (none: an internal read of the L1 thread), arms its
// time-out and queues it. STATUS_PENDING when it waits; otherwise the caller completes the IRP
// with the status returned. Up to DISPATCH_LEVEL; takes the read lock.
NTSTATUS SERRD_StartReadRequest(_Inout_ PortDeviceExtension* Port, _Inout_opt_ PIRP Irp, _In_ ULONG Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    KIRQL irql;
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    if ((Irp == NULL && Port->PendingReads != NULL) || Port->BulkInPipe == kSerNoPipe)
    {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    // The first free context whose timer DPC can no longer run (one that teardown freed just as its
    // timer fired waits for its DPC).
    SerialRequest* request = NULL;
    for (PLIST_ENTRY entry = Port->FreeReadRequests.Flink; entry != &Port->FreeReadRequests; entry = entry->Flink)
    {
        SerialRequest* candidate = CONTAINING_RECORD(entry, SerialRequest, Link);
        if (!candidate->TimerArmed)
        {
            RemoveEntryList(entry);
            request = candidate;
            break;
        }
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
    if (request == NULL)
    {
        request = static_cast<SerialRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SerialRequest), kSerPoolTag));
        if (request == NULL)
            return STATUS_NO_MEMORY;
        InterlockedIncrement(&Port->ReadRequestsAllocated);
    }
    InterlockedIncrement(&Port->ReadRequestsActive);
    // A context on the free list has no timer or DPC left that could still run.
    RtlZeroMemory(request, sizeof(*request));
    request->Port = Port->Self;
    request->TransferSize = Port->TransferSize;
    request->Done = SERRD_RequestDone;
    KeInitializeTimer(&request->Timer);
    KeInitializeDpc(&request->TimerDpc, SERRD_RequestTimerDpc, request);
    request->Irp = Irp;
    if (Irp != NULL && !SERRD_ArmTotalTimer(request))
    {
        KeAcquireSpinLock(&Port->ReadLock, &irql);
        RD_RecycleLocked(Port, request);
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = SERRD_QueueRequest(request);
    if (status != STATUS_PENDING)
    {
        KeAcquireSpinLock(&Port->ReadLock, &irql);
        RD_RecycleLocked(Port, request);
        KeReleaseSpinLock(&Port->ReadLock, irql);
    }
    return status;
}

// Chooses the request's time-out by the port's read time-out mode: FALSE when the read completes
// at once. The timer itself is set when the request is queued. Up to DISPATCH_LEVEL.
BOOLEAN SERRD_ArmTotalTimer(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = RD_PortOf(Request);
    PIRP irp = Request->Irp;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG already = (ULONG)irp->IoStatus.Information;
    const ULONG remaining = already < length ? length - already : 0;
    const SERIAL_TIMEOUTS* t = port->Timeouts;
    const ULONG interval = t != NULL ? t->ReadIntervalTimeout : 0;
    const ULONG multiplier = t != NULL ? t->ReadTotalTimeoutMultiplier : 0;
    const ULONG constant = t != NULL ? t->ReadTotalTimeoutConstant : 0;
    Request->CurrentTimeout = 0;
    switch (port->ReadTimeoutMode)
    {
    case RdModeImmediate:
    case RdModeImmediateToo:
        return FALSE;
    case RdModeFirstByte:
        if (already > 0)
            return FALSE;
        Request->FirstByte = 1;
        Request->CurrentTimeout = constant;
        return TRUE;
    case RdModeTotal:
    case RdModeTotalAfterMax:
        Request->CurrentTimeout = SERRD_TotalTimeout(multiplier, remaining, constant);
        return TRUE;
    case RdModeInterval:
    case RdModeIntervalOnly:
        Request->IntervalTimeout = interval;
        Request->IntervalTimer = 0;
        // Bytes already in the IRP start the interval timer when the request is queued.
        Request->CurrentTimeout = (already > 0 && interval != 0 && interval != kRdMaxUlong) ? interval : 0;
        Request->IntervalTimer = (UCHAR)(Request->CurrentTimeout != 0);
        return TRUE;
    case RdModeTotalThenInterval:
        Request->CurrentTimeout = already == 0 ? SERRD_TotalTimeout(multiplier, remaining, constant) : interval;
        Request->IntervalTimer = (UCHAR)(already != 0);
        Request->IntervalTimeout = interval;
        return TRUE;
    default: // no time-out
        return TRUE;
    }
}

// Appends a request to the pending read list and wakes the L1 thread; a user read gets its cancel
// routine, its pending mark and its timer in the same hold of the read lock. STATUS_PENDING, or the
// status the caller completes the IRP with (it then is not marked pending). Up to DISPATCH_LEVEL.
NTSTATUS SERRD_QueueRequest(_Inout_ SerialRequest* Request)
{
    if (Request->Port == NULL || Request->Port->DeviceExtension == NULL)
        return STATUS_SERIAL_NO_DEVICE_INITED;
    PortDeviceExtension* port = RD_PortOf(Request);
    if (Request->TransferSize == 0)
    {
        Request->Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    Request->Status = STATUS_PENDING;
    Request->PurgeStamp = (ULONG)InterlockedCompareExchange(&port->PurgeInProgress, 0, 0);
    PIRP irp = Request->Irp;
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    if (irp != NULL)
    {
        if (irp->Cancel)
        {
            KeReleaseSpinLock(&port->ReadLock, irql);
            return STATUS_CANCELLED;
        }
        if (!RD_HasL1Thread(port) && port->SlotIndex != kSerNoSlot && g_SerSlots.Slots != NULL)
            KeSetEvent(&g_SerSlots.Slots[port->SlotIndex].StartIoEvent, IO_NO_INCREMENT, FALSE);
        if (Request->CurrentTimeout != 0 && !RD_SetTimer(Request, Request->CurrentTimeout))
        {
            // The device is going away: the read ends with what it holds.
            KeReleaseSpinLock(&port->ReadLock, irql);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, SERRD_ReadCancelRoutine);
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL)
        {
            // Cancelled in between: it ends here, through the completion queue, as it is pending.
            SERRD_StopRequestTimer(Request);
            Request->Irp = NULL;
            RD_QueueCompletionLocked(port, irp, STATUS_CANCELLED);
            RD_RecycleLocked(port, Request);
            KeReleaseSpinLock(&port->ReadLock, irql);
            RD_SignalCompletions(port);
            return STATUS_PENDING;
        }
    }
    const BOOLEAN wasEmpty = (BOOLEAN)(port->PendingReads == NULL);
    SerialRequest** tail = &port->PendingReads;
    while (*tail != NULL)
        tail = &(*tail)->Next;
    Request->Next = NULL;
    *tail = Request;
    const BOOLEAN data = (BOOLEAN)(irp != NULL && SERRD_GetL1Count(port) > 0);
    if (data)
        KeSetEvent(&port->Rd.DataForNewRequest, IO_NO_INCREMENT, FALSE);
    else if (wasEmpty && port->CurrentRead == NULL && ReadUCharNoFence(&port->Open) && RD_IsWorking(port))
        KeSetEvent(&port->Rd.RequestQueued, IO_NO_INCREMENT, FALSE);
    if (Request->Expired)
        KeSetEvent(&port->Rd.ExpiredQueued, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&port->ReadLock, irql);
    return STATUS_PENDING;
}

// Arms (or re-arms) the interval timer after data reached the request's IRP; TRUE when armed. Read
// lock held.
BOOLEAN SERRD_ArmIntervalTimer(_Inout_ SerialRequest* Request, _In_ ULONG Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    PIRP irp = Request->Irp;
    if (irp == NULL || irp->Cancel)
        return FALSE;
    if (Request->IntervalTimeout == 0 || Request->IntervalTimeout == kRdMaxUlong || Request->Expired)
        return FALSE;
    if (!RD_SetTimer(Request, Request->IntervalTimeout))
        return FALSE;
    Request->IntervalTimer = 1;
    return TRUE;
}

// Cancels the request's timer; its remove-lock reference goes with it, or with the DPC when the
// timer has already fired. Read lock held.
void SERRD_StopRequestTimer(_Inout_ SerialRequest* Request)
{
    if (!Request->TimerArmed)
        return;
    if (KeCancelTimer(&Request->Timer))
    {
        Request->TimerArmed = 0;
        RD_ReleaseTimerReference(RD_PortOf(Request), Request);
        return;
    }
    // Fired: its DPC waits for the read lock and finishes the stop.
    Request->TimerStopped = 1;
}

// The timer DPC of read requests. DISPATCH_LEVEL; takes the read lock.
void SERRD_RequestTimerDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                           _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    SerialRequest* request = static_cast<SerialRequest*>(DeferredContext);
    PortDeviceExtension* port = RD_PortOf(request);
    KeAcquireSpinLockAtDpcLevel(&port->ReadLock);
    if (!request->TimerArmed || !KeReadStateTimer(&request->Timer))
    {
        // Re-armed after it fired: the new expiry runs this DPC again.
        KeReleaseSpinLockFromDpcLevel(&port->ReadLock);
        return;
    }
    request->TimerArmed = 0;
    const BOOLEAN stopped = request->TimerStopped;
    request->TimerStopped = 0;
    if (request->RecycleDeferred)
    {
        request->RecycleDeferred = 0;
        InsertTailList(&port->FreeReadRequests, &request->Link);
    }
    else if (!stopped && request->Irp != NULL)
    {
        request->Expired = 1;
        SERRD_RequestTimedOut(request);
    }
    KeReleaseSpinLockFromDpcLevel(&port->ReadLock);
    RD_ReleaseTimerReference(port, request);
}

// Completes a read that timed out, with the bytes already in it. Read lock held (DPC).
void SERRD_RequestTimedOut(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = RD_PortOf(Request);
    PIRP irp = Request->Irp;
    if (irp == NULL || IoSetCancelRoutine(irp, NULL) == NULL)
        return; // the cancel routine completes it
    const BOOLEAN unlinked = SERUTL_UnlinkRequest(Request, &port->PendingReads);
    if (!unlinked && port->CurrentRead != Request)
    {
        // Not on the list and not current: whoever holds it ends it by its expired mark.
        IoSetCancelRoutine(irp, SERRD_ReadCancelRoutine);
        return;
    }
    Request->Irp = NULL;
    RD_QueueCompletionLocked(port, irp, STATUS_TIMEOUT);
    RD_SignalCompletions(port);
    if (unlinked)
        RD_RecycleLocked(port, Request);
}

// The cancel routine of pending read IRPs. DISPATCH_LEVEL, entered with the cancel spin lock,
// which it releases first; takes the read lock.
void SERRD_ReadCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, KeGetCurrentIrql());
    if (portDevice == NULL)
    {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    PortDeviceExtension* port = SerPortExtension(portDevice);
    KIRQL irql;
    KeAcquireSpinLock(&port->ReadLock, &irql);
    IoSetCancelRoutine(Irp, NULL);
    SerialRequest* request = NULL;
    if (port->CurrentRead != NULL && port->CurrentRead->Irp == Irp)
        request = port->CurrentRead;
    for (SerialRequest* r = port->PendingReads; request == NULL && r != NULL; r = r->Next)
        if (r->Irp == Irp)
            request = r;
    if (request != NULL)
    {
        const BOOLEAN unlinked = SERUTL_UnlinkRequest(request, &port->PendingReads);
        SERRD_StopRequestTimer(request);
        request->Irp = NULL;
        if (unlinked)
            RD_RecycleLocked(port, request);
    }
    RD_QueueCompletionLocked(port, Irp, STATUS_CANCELLED);
    KeReleaseSpinLock(&port->ReadLock, irql);
    RD_SignalCompletions(port);
}

// The request serving Irp, or without one the first request with an IRP (the current request
// first); purged requests are skipped. Read lock held.
SerialRequest* SERRD_FindReadRequest(_In_ PortDeviceExtension* Port, _In_opt_ PIRP Irp)
{
    auto matches = [Irp](const SerialRequest* r)
    { return r->Irp != NULL && (Irp == NULL || r->Irp == Irp) && !r->Purged; };
    if (Port->CurrentRead != NULL && matches(Port->CurrentRead))
        return Port->CurrentRead;
    for (SerialRequest* r = Port->PendingReads; r != NULL; r = r->Next)
        if (matches(r))
            return r;
    return NULL;
}

// The completion callback of every read request: stores a transfer's data in the L1 buffer, moves
// bytes into the IRP it serves (its own, or the oldest waiting one) and queues that IRP when it is
// complete. Read lock held by the caller.
NTSTATUS SERRD_RequestDone(_Inout_ SerialRequest* Request, _In_ BOOLEAN TakeLock, _In_z_ PCSTR Tag)
{
    UNREFERENCED_PARAMETER(TakeLock);
    UNREFERENCED_PARAMETER(Tag);
    PortDeviceExtension* port = RD_PortOf(Request);
    const NTSTATUS status = Request->Status;
    if (status == STATUS_SUCCESS && Request->Count > 0)
    {
        SERRD_StripTrailer(Request);
        port->ReadErrors = 0;
        SERRD_PutL1Data(port, Request->TransferBuffer, Request->Count);
    }
    else if (RD_IsRecoverable(status))
    {
        ++port->ReadErrors;
        if (port->ReadErrors > port->Settings.ErrorLimit && !(port->Settings.Config & kRdConfigKeepDevice))
        {
            RD_TRACE(port, TRACE_LEVEL_ERROR, "%u failed reads: the device is lost", (unsigned)port->ReadErrors);
            WriteUCharNoFence(&port->DeviceLost, 1);
            WriteUShortNoFence(&port->State, (USHORT)(ReadUShortNoFence(&port->State) & ~kSerStateStarted));
            port->ReadErrors = port->Settings.ErrorLimit;
            SERMAIN_SignalRemovalToWaitNotify(port);
        }
    }

    SerialRequest* oldest = SERRD_FindReadRequest(port, NULL);
    if (port->CurrentRead == Request)
        port->CurrentRead = NULL;
    SerialRequest* target = Request->Irp != NULL ? Request : oldest;
    Request->Count = 0;
    if (target == NULL)
        return status;
    PIRP irp = target->Irp;
    BOOLEAN complete = TRUE;
    if (status == STATUS_SUCCESS || (status == STATUS_TIMEOUT && target == oldest))
        complete = SERRD_CopyToReadIrp(port, irp, target);
    if (irp->Cancel)
        complete = TRUE;
    if (!complete)
        return status;
    if (IoSetCancelRoutine(irp, NULL) == NULL)
    {
        SERRD_StopRequestTimer(target);
        target->Expired = 1;
        if (port->PendingReads == NULL)
            SERRD_CheckRxEvents(port, FALSE, 2);
        return status;
    }
    if (!target->Expired)
        SERRD_StopRequestTimer(target);
    target->Irp = NULL;
    // A target that is not this request is a waiting one whose data is complete: it leaves the
    // list, its IRP served.
    if (target != Request && SERUTL_UnlinkRequest(target, &port->PendingReads))
        RD_RecycleLocked(port, target);
    RD_QueueCompletionLocked(port, irp, status);
    const ULONG batch = SERRD_BatchSize(ReadNoFence(&port->ReadHolders));
    WriteULongNoFence(&port->ReadBatch, batch);
    const BOOLEAN hold = (BOOLEAN)(SERRD_FindReadRequest(port, NULL) != NULL && SERRD_GetL1Count(port) > 0 &&
                                   (ULONG)ReadNoFence(&port->ReadIrpsQueued) < batch);
    if (!hold)
        RD_SignalCompletions(port);
    if (port->PendingReads == NULL)
        SERRD_CheckRxEvents(port, FALSE, 3);
    return status;
}

// Ends a request with Status: callback, no longer current, context recycled. Read lock held.
NTSTATUS SERRD_RetireRequest(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request, _In_ NTSTATUS Status)
{
    Request->Status = Status;
    Request->Done(Request, FALSE, "retire");
    if (Port->CurrentRead == Request)
        Port->CurrentRead = NULL;
    RD_RecycleLocked(Port, Request);
    return STATUS_SUCCESS;
}

// Completes every pending request marked expired with STATUS_TIMEOUT. PASSIVE_LEVEL (L1 thread);
// takes the read lock.
void SERRD_CompleteExpiredRequests(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    SERUTL_CompleteExpiredLocked(Port, &Port->PendingReads, RD_RecycleLocked);
    KeReleaseSpinLock(&Port->ReadLock, irql);
}
