// The write side of a serial port: the write thread that turns queued write requests into bulk-OUT
// transfers (zero-length packets, aggregation of small writes, pause, hold for the modem's
// transmit off, cancellation of single transfers, the Tx log), the write and flush requests with
// their total time-out and cancel routine, the immediate character, the out-queue count and the
// GPS commands of an NMEA port.
#include "serdev.h"

namespace
{

#define WT_TRACE(Port, Level, Format, ...)                                                                   \
    SER_TRACE((Port), kSerFileWt, kVtTraceWrite, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr KPRIORITY kWtThreadPriority = 25;
constexpr LONGLONG kWtWaitTimeout = -5LL * 1000 * 10000;     // 5 s
constexpr LONGLONG kWtPauseAckTimeout = -5LL * 1000 * 10000; // 5 s
constexpr LONGLONG kWtStopPoll = -300LL * 10000;             // 300 ms
constexpr LONGLONG kWtRecoverySleep = -50LL * 10000;         // 50 ms
constexpr LONGLONG kWtGpsWait = -5LL * 1000 * 10000;         // 5 s, twice: before and after the cancel
constexpr ULONG kWtTxDumpBytes = 128;
constexpr LONGLONG kWtUnitsPerMs = 10000;
constexpr ULONGLONG kWtLongestTimeoutMs = MAXLONGLONG / kWtUnitsPerMs;
constexpr ULONG kGpsPoolTag = 'WSPG'; // "GPSW" as it reads in memory
constexpr ULONG kWtGpsFunction = 1;    // VTDeviceFunction of the NMEA port
constexpr ULONG kWtEvTxEmpty = 0x0004; // EV_TXEMPTY

// The operation the thread carries out while transfers drain.
enum WtOperation : ULONG
{
    WtOpNone = 0,
    WtOpPause = 1,
    WtOpStop = 2,
    WtOpHold = 3,
};

// The GPS commands (no terminator).
struct WtGpsText
{
    const char* Text;
    ULONG Length;
};
constexpr WtGpsText kWtGpsCommands[] = {{"$GPS_START", 10}, {"$GPS_STOP", 9}};

// State the write thread keeps for itself.
struct WtThreadState
{
    WriteSegment Segments[kSerWriteSegments];
    ULONG SegmentSerial[kSerWriteSegments]; // the submission number of each segment
    PKWAIT_BLOCK WaitBlocks;
    KEVENT Private;
    ULONG FullRun;
    BOOLEAN ZlpDue;
    ULONG Pending; // WtOperation
    BOOLEAN Exiting;
    BOOLEAN TransmitEnabled;
    BOOLEAN TimerArmed;
    BOOLEAN StartedSignalled;
    ULONG Submitted; // transfers submitted so far (flush marks count them)
};

inline PKEVENT WT_Slot(_In_ PortDeviceExtension* Port, _In_ ULONG Slot)
{
    return &Port->Wt.SlotEvents[Slot];
}

inline BOOLEAN WT_IsStarted(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)((ReadUShortNoFence(&Port->State) & kSerStateWorking) == kSerStateWorking);
}

inline BOOLEAN WT_HasThread(_In_ const PortDeviceExtension* Port)
{
    return (BOOLEAN)(ReadPointerNoFence((PVOID const volatile*)&Port->Wt.ThreadHandle) != NULL ||
                     ReadPointerNoFence((PVOID const volatile*)&Port->Wt.ThreadObject) != NULL);
}

inline BOOLEAN WT_IsFlush(_In_ const SerialRequest* Request)
{
    return (BOOLEAN)(Request->Irp != NULL &&
                     IoGetCurrentIrpStackLocation(Request->Irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS);
}

// Bytes of the request already accepted (its IRP's count, or what its record says once detached).
inline ULONG WT_BytesSent(_In_ const SerialRequest* Request)
{
    return Request->Irp != NULL ? (ULONG)Request->Irp->IoStatus.Information : Request->Length - Request->Count;
}

// Returns a request to the port's free write list. Write lock held.
void WT_FreeRequest(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request)
{
    Request->Irp = NULL;
    Request->Next = NULL;
    InsertTailList(&Port->FreeWriteRequests, &Request->Link);
    InterlockedDecrement(&Port->WriteRequestsActive);
}

// Takes a request record: the first free one whose timer can no longer run, or a new one.
// Up to DISPATCH_LEVEL; takes the write lock.
SerialRequest* WT_TakeRequest(_Inout_ PortDeviceExtension* Port)
{
    SerialRequest* request = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    for (PLIST_ENTRY link = Port->FreeWriteRequests.Flink; link != &Port->FreeWriteRequests; link = link->Flink)
    {
        SerialRequest* candidate = CONTAINING_RECORD(link, SerialRequest, Link);
        if (!candidate->TimerPending)
        {
            RemoveEntryList(link);
            request = candidate;
            break;
        }
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (request == NULL)
    {
        request = static_cast<SerialRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SerialRequest), kSerPoolTag));
        if (request == NULL)
            return NULL;
        InterlockedIncrement(&Port->WriteRequestsAllocated);
    }
    RtlZeroMemory(request, sizeof(*request));
    InterlockedIncrement(&Port->WriteRequestsActive);
    return request;
}

// Gives back a request that was never queued. Up to DISPATCH_LEVEL; takes the write lock.
void WT_ReturnRequest(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    WT_FreeRequest(Port, Request);
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// EV_TXEMPTY: the pending write queue has emptied. Up to DISPATCH_LEVEL.
void WT_RaiseTxEmpty(_Inout_ PortDeviceExtension* Port)
{
    SERUTL_ProcessSerialEvents(Port, kWtEvTxEmpty, kWtEvTxEmpty, FALSE);
}

// Puts a detached IRP on the write completion queue. Write lock held.
void WT_QueueIrpCompletion(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                           _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    InsertTailList(&Port->WriteCompletionQueue, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->WriteCompletionEvent, IO_NO_INCREMENT, FALSE);
}

// The consecutive-error accounting of write requests whose status came from the device (a
// transfer's result, or an accepted copy into the aggregation buffer). Requests the host fails
// itself (close, cleanup, time-out, cancel) never count. Write lock held.
void WT_AccountDeviceStatus(_Inout_ PortDeviceExtension* Port, _In_ NTSTATUS Status)
{
    if (NT_SUCCESS(Status) && Status != STATUS_TIMEOUT)
    {
        Port->WriteErrors = 0;
        return;
    }
    if (Status == STATUS_DEVICE_DATA_ERROR || Status == STATUS_DEVICE_NOT_READY || Status == STATUS_UNSUCCESSFUL)
    {
        ++Port->WriteErrors;
        if (Port->WriteErrors > Port->Settings.ErrorLimit && !(Port->Settings.Config & kSerConfigNoErrorRemoval))
        {
            WT_TRACE(Port, TRACE_LEVEL_ERROR, "write errors above the limit %u: device lost",
                     (unsigned)Port->Settings.ErrorLimit);
            WriteUCharNoFence(&Port->DeviceLost, 1);
            WriteUShortNoFence(&Port->State, (USHORT)(ReadUShortNoFence(&Port->State) & ~kSerStateStarted));
            Port->WriteErrors = Port->Settings.ErrorLimit;
            SERMAIN_SignalRemovalToWaitNotify(Port);
        }
    }
    else if (Status == STATUS_DELETE_PENDING)
    {
        WriteUCharNoFence(&Port->DeviceLost, 1);
        WriteUShortNoFence(&Port->State, (USHORT)(ReadUShortNoFence(&Port->State) & ~kSerStateStarted));
    }
}

// Completes a request the thread holds through its callback (taking the write lock) and returns
// it to the free list. PASSIVE_LEVEL (write thread); no lock held.
void WT_FinishRequest(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request, _In_ NTSTATUS Status,
                      _In_ BOOLEAN FromDevice, _In_z_ PCSTR Tag)
{
    KIRQL irql;
    if (FromDevice)
    {
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        WT_AccountDeviceStatus(Port, Status);
        KeReleaseSpinLock(&Port->WriteLock, irql);
    }
    Request->Status = Status;
    Request->Done(Request, TRUE, Tag);
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    WT_FreeRequest(Port, Request);
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// Frees one in-use segment. Write lock held.
void WT_FreeSegment(_Inout_ PortDeviceExtension* Port, _Inout_ WriteSegment* Segment)
{
    RemoveEntryList(&Segment->Link);
    Segment->Request = NULL;
    Segment->RequestIrp = NULL;
    Segment->Transfer = NULL;
    Segment->Done = 1;
    InsertTailList(&Port->Wt.SegmentsFree, &Segment->Link);
}

// Puts a borrowed transfer back at the head of the idle list. Write lock held.
void WT_ReturnBorrowed(_Inout_ PortDeviceExtension* Port, _Inout_ WriteTransfer* Transfer)
{
    RemoveEntryList(&Transfer->Link);
    Transfer->State = SerWtIdle;
    Transfer->Request = NULL;
    Transfer->ByteCount = 0;
    InsertHeadList(&Port->Wt.Idle, &Transfer->Link);
}

// Completes the flushes whose earlier data has left: every transfer submitted before the flush
// has ended and the aggregation buffer holds nothing copied before it. PASSIVE_LEVEL (write
// thread); takes the write lock.
void WT_ReleaseFlushes(_Inout_ PortDeviceExtension* Port, _Inout_ WtThreadState* State)
{
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        SerialRequest* flush = Port->Wt.Flushes;
        BOOLEAN release = FALSE;
        if (flush != NULL)
        {
            ULONG oldest = State->Submitted;
            if (!IsListEmpty(&Port->Wt.SegmentsInUse))
            {
                WriteSegment* segment = CONTAINING_RECORD(Port->Wt.SegmentsInUse.Flink, WriteSegment, Link);
                oldest = State->SegmentSerial[segment - State->Segments];
            }
            const BOOLEAN bufferClear =
                (BOOLEAN)(!Port->AggregationEnabled || (Port->Wt.Fill == 0 && !Port->Wt.AggregateInFlight) ||
                          State->Submitted > flush->FlushMark);
            release = (BOOLEAN)(State->Exiting || ((LONG)(oldest - flush->FlushMark) >= 0 && bufferClear));
            if (release)
                Port->Wt.Flushes = flush->Next;
        }
        KeReleaseSpinLock(&Port->WriteLock, irql);
        if (!release)
            return;
        flush->Next = NULL;
        flush->Length = flush->Count = 0;
        WT_FinishRequest(Port, flush, State->Exiting ? STATUS_CANCELLED : STATUS_SUCCESS, FALSE, "flush");
    }
}

// ---- Submission

// Sends one transfer: its segment, URB and IRP, the Tx log and trace, then the lower device.
// PASSIVE_LEVEL (write thread); the segment is taken under the write lock, which is not held on
// entry.
void WT_Submit(_Inout_ PortDeviceExtension* Port, _Inout_ WtThreadState* State, _Inout_ WriteTransfer* Transfer,
               _In_opt_ SerialRequest* Request, _In_reads_bytes_opt_(Length) PUCHAR Data, _In_ ULONG Length)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    WriteSegment* segment = NULL;
    if (!IsListEmpty(&Port->Wt.SegmentsFree))
    {
        segment = CONTAINING_RECORD(RemoveHeadList(&Port->Wt.SegmentsFree), WriteSegment, Link);
        segment->Request = Request;
        segment->RequestIrp = Request != NULL ? Request->Irp : NULL;
        segment->EndOffset = (Request != NULL ? WT_BytesSent(Request) : 0) + Length;
        segment->Transfer = Transfer;
        segment->Done = 0;
        State->SegmentSerial[segment - State->Segments] = State->Submitted;
        InsertTailList(&Port->Wt.SegmentsInUse, &segment->Link);
    }
    ++State->Submitted;
    Transfer->Request = Request;
    Transfer->ByteCount = Length;
    if (Port->AggregationEnabled && Request == NULL)
    {
        Port->Wt.AggregateInFlight = 1;
        Port->Wt.Overflow = 0;
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (segment == NULL)
        WT_TRACE(Port, TRACE_LEVEL_ERROR, "no free write segment for transfer %d", (int)Transfer->Index);

    struct _URB_BULK_OR_INTERRUPT_TRANSFER* urb = &Transfer->Urb;
    RtlZeroMemory(urb, sizeof(*urb));
    urb->Hdr.Length = (USHORT)sizeof(*urb);
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->PipeHandle = Port->Interfaces[Port->DataInterface]->Pipes[Port->BulkOutPipe].PipeHandle;
    urb->TransferFlags = 0;
    urb->TransferBufferLength = Length;
    urb->TransferBuffer = Data;

    PIRP irp = Transfer->Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SERWT_WriteComplete, Transfer, TRUE, TRUE, TRUE);

    if (Length > 0)
    {
        VTSER_WriteLogRecord(Port, kSerLogTx, Data, Length, LogRecordTxData);
        SERUTL_HexDump(Data, kWtTxDumpBytes, Length, "TxData", Port, kVtTraceTxData, TRACE_LEVEL_RESERVED6);
    }
    const NTSTATUS status = IoCallDriver(Port->LowerDevice, irp);
    if (status != STATUS_PENDING)
        WT_TRACE(Port, TRACE_LEVEL_VERBOSE, "transfer %d of %u bytes: 0x%08X at once", (int)Transfer->Index,
                 (unsigned)Length, (unsigned)status);
}

// Cancels the first transfer in flight. PASSIVE_LEVEL (write thread); takes the write lock.
BOOLEAN WT_CancelFirstInFlight(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    PIRP irp = NULL;
    if (!IsListEmpty(&Port->Wt.InFlight))
    {
        WriteTransfer* transfer = CONTAINING_RECORD(Port->Wt.InFlight.Flink, WriteTransfer, Link);
        if (transfer->State == SerWtInFlight)
            irp = transfer->Irp;
    }
    const BOOLEAN any = (BOOLEAN)!IsListEmpty(&Port->Wt.InFlight);
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (irp != NULL)
        IoCancelIrp(irp);
    return any;
}

// ---- Processing

// Arms the aggregation timer (and raises the timer resolution once) before a copy. PASSIVE_LEVEL.
void WT_ArmAggregationTimer(_Inout_ PortDeviceExtension* Port, _Inout_ WtThreadState* State)
{
    if (!Port->Wt.ResolutionRaised)
    {
        ExSetTimerResolution(Port->ResolutionTime * kWtUnitsPerMs, TRUE);
        Port->Wt.ResolutionRaised = 1;
    }
    if (!State->TimerArmed)
    {
        LARGE_INTEGER due;
        due.QuadPart = -(LONGLONG)Port->AggregationTime * 10;
        KeSetTimer(&Port->Wt.AggregationTimer, due, &Port->Wt.AggregationDpc);
        State->TimerArmed = TRUE;
    }
}

// What one pass of processing ends with.
enum WtStep
{
    WtRepeat,
    WtWait,
};

// One pass of processing: picks what the next transfer carries and submits it, or completes a
// request without sending. PASSIVE_LEVEL (write thread); takes the write lock.
WtStep WT_ProcessOnce(_Inout_ PortDeviceExtension* Port, _Inout_ WtThreadState* State)
{
    SerialWriteEngine* wt = &Port->Wt;
    const BOOLEAN aggregate = (BOOLEAN)(Port->AggregationEnabled != 0);
    const ULONG packet = Port->BulkOutPacketSize;
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (!State->Exiting && IsListEmpty(&wt->InFlight) && IsListEmpty(&wt->Completed) && Port->PendingWrites == NULL &&
        State->FullRun != 0 && packet != 0 && State->FullRun % packet == 0 && (!aggregate || wt->Fill == 0))
    {
        State->ZlpDue = TRUE;
        State->FullRun = 0;
    }
    if (Port->PendingWrites == NULL && !State->ZlpDue && !(aggregate && wt->FlushNow))
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return WtWait;
    }
    if (IsListEmpty(&wt->Idle) || !WT_IsStarted(Port))
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return WtWait;
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);

    if (!State->Exiting)
    {
        if (SERPWR_CheckIoWhileSuspended(Port, NULL) || wt->Paused)
            return WtWait;
    }
    else if (ReadPointerNoFence((PVOID const volatile*)&Port->PendingWrites) == NULL)
    {
        return WtWait;
    }

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (aggregate)
    {
        if (wt->AggregateInFlight)
        {
            KeReleaseSpinLock(&Port->WriteLock, irql);
            return WtWait;
        }
        if (wt->Fill >= wt->AggregationBufferSize || wt->Overflow)
            wt->FlushNow = 1;
        // A flush of an empty buffer sends nothing: the queue goes on.
        if (wt->FlushNow && wt->Fill == 0)
        {
            wt->FlushNow = 0;
            if (Port->PendingWrites == NULL && !State->ZlpDue)
            {
                KeReleaseSpinLock(&Port->WriteLock, irql);
                return WtWait;
            }
        }
    }
    if (IsListEmpty(&wt->Idle))
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return WtWait;
    }
    WriteTransfer* transfer = CONTAINING_RECORD(RemoveHeadList(&wt->Idle), WriteTransfer, Link);
    transfer->State = SerWtInFlight;
    InsertTailList(&wt->InFlight, &transfer->Link);

    if (aggregate && wt->FlushNow)
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        WT_Submit(Port, State, transfer, NULL, wt->AggregationBuffer, wt->Fill);
        return WtRepeat;
    }
    if (State->ZlpDue && !State->Exiting)
    {
        State->ZlpDue = FALSE;
        KeReleaseSpinLock(&Port->WriteLock, irql);
        WT_Submit(Port, State, transfer, NULL, NULL, 0);
        return WtRepeat;
    }
    State->ZlpDue = FALSE;
    SerialRequest* request = Port->PendingWrites;
    if (request == NULL)
    {
        WT_ReturnBorrowed(Port, transfer);
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return WtRepeat;
    }
    Port->PendingWrites = request->Next;
    request->Next = NULL;

    if (WT_IsFlush(request))
    {
        // The flush waits for the data queued before it to leave: the buffer goes out now.
        WT_ReturnBorrowed(Port, transfer);
        request->FlushMark = State->Submitted;
        if (aggregate && wt->Fill > 0)
        {
            wt->FlushNow = 1;
            ++request->FlushMark; // the aggregate about to be sent
        }
        SerialRequest** tail = &wt->Flushes;
        while (*tail != NULL)
            tail = &(*tail)->Next;
        *tail = request;
        KeReleaseSpinLock(&Port->WriteLock, irql);
        WT_ReleaseFlushes(Port, State);
        SERPWR_ArmIdleTimer(Port, 0);
        return WtRepeat;
    }
    if (request->Expired || State->Exiting)
    {
        WT_ReturnBorrowed(Port, transfer);
        KeReleaseSpinLock(&Port->WriteLock, irql);
        WT_FinishRequest(Port, request, request->Expired ? STATUS_TIMEOUT : STATUS_CANCELLED, FALSE,
                         request->Expired ? "expired" : "exiting");
        SERPWR_ArmIdleTimer(Port, 0);
        return WtRepeat;
    }
    const ULONG sent = WT_BytesSent(request);
    const ULONG unsent = request->Length - sent;
    if (aggregate && unsent <= wt->AggregationBufferSize)
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        WT_ArmAggregationTimer(Port, State);
        if (NT_SUCCESS(SERWT_AggregateWrite(Port, request)))
        {
            KeAcquireSpinLock(&Port->WriteLock, &irql);
            WT_ReturnBorrowed(Port, transfer);
            KeReleaseSpinLock(&Port->WriteLock, irql);
            WT_FinishRequest(Port, request, STATUS_SUCCESS, TRUE, "aggregated");
            return WtRepeat;
        }
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        request->Next = Port->PendingWrites;
        Port->PendingWrites = request;
        WT_ReturnBorrowed(Port, transfer);
        KeReleaseSpinLock(&Port->WriteLock, irql);
        if ((wt->Fill >= wt->AggregationBufferSize || wt->Overflow) && State->TimerArmed)
        {
            if (!KeCancelTimer(&wt->AggregationTimer))
                return WtWait; // it fired: its event sets flush-now
            wt->FlushNow = 1;
            State->TimerArmed = FALSE;
        }
        return WtRepeat;
    }
    if (aggregate && wt->Fill > 0)
    {
        // A write larger than the buffer goes as a transfer of its own, after what was copied.
        request->Next = Port->PendingWrites;
        Port->PendingWrites = request;
        WT_ReturnBorrowed(Port, transfer);
        wt->FlushNow = 1;
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return WtRepeat;
    }
    request->Count = unsent;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    WT_Submit(Port, State, transfer, request, request->DataBuffer + sent, unsent);
    return WtRepeat;
}

// ---- Completion processing

// Processes the earliest completed transfer. PASSIVE_LEVEL (write thread); takes the write lock.
void WT_ProcessCompletion(_Inout_ PortDeviceExtension* Port, _Inout_ WtThreadState* State)
{
    SerialWriteEngine* wt = &Port->Wt;
    const BOOLEAN aggregate = (BOOLEAN)(Port->AggregationEnabled != 0);
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (IsListEmpty(&wt->Completed))
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        WT_TRACE(Port, TRACE_LEVEL_VERBOSE, "completion event without a completed transfer");
        return;
    }
    WriteTransfer* transfer = CONTAINING_RECORD(wt->Completed.Flink, WriteTransfer, Link);
    KeClearEvent(&transfer->Event);
    WriteCancelEntry* cancel = &wt->Cancels[transfer->Index];
    if (cancel->TransferIndex != -1)
    {
        RemoveEntryList(&cancel->Link);
        cancel->TransferIndex = -1;
    }
    SerialRequest* request = transfer->Request;
    const ULONG transferred = transfer->Urb.TransferBufferLength;
    NTSTATUS status = transfer->Irp->IoStatus.Status;
    const ULONG pending = State->Pending;
    if (aggregate && request == NULL)
    {
        // An aggregate stopped by a pause or a hold keeps its unsent tail for later: its writes
        // were already reported written.
        const ULONG handed = transfer->ByteCount;
        if (handed > 0 && !NT_SUCCESS(status) && transferred < handed && (pending == WtOpHold || pending == WtOpPause))
        {
            RtlMoveMemory(wt->AggregationBuffer, wt->AggregationBuffer + transferred, handed - transferred);
            wt->Fill = handed - transferred;
            wt->FlushNow = 1;
        }
        else
        {
            wt->Fill = 0;
            wt->FlushNow = 0;
        }
        wt->AggregateInFlight = 0;
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);

    const ULONG packet = Port->BulkOutPacketSize;
    if (packet != 0 && transferred % packet == 0)
        State->FullRun += transferred;
    else
        State->FullRun = 0;

    BOOLEAN slept = FALSE;
    if ((status == STATUS_DEVICE_DATA_ERROR || status == STATUS_DEVICE_NOT_READY || status == STATUS_UNSUCCESSFUL) &&
        WT_IsStarted(Port) && pending == WtOpNone)
    {
        if (Port->SlotIndex != kSerNoSlot && g_SerSlots.Slots != NULL)
            KeSetEvent(&g_SerSlots.Slots[Port->SlotIndex].BulkOutRecoveryEvent, IO_NO_INCREMENT, FALSE);
        USBUTL_Sleep(&Port->SleepEvent, kWtRecoverySleep);
        slept = TRUE;
    }

    const BOOLEAN noData = (BOOLEAN)(request == NULL && (!aggregate || transfer->ByteCount == 0));
    if (noData)
    {
        if (!NT_SUCCESS(status))
        {
            // A failed zero-length packet goes again, after a pause so a failing device is not
            // hammered.
            State->ZlpDue = TRUE;
            ++wt->ZlpFailures;
            if (!slept && pending == WtOpNone)
                USBUTL_Sleep(&Port->SleepEvent, kWtRecoverySleep);
        }
        else
        {
            wt->ZlpFailures = 0;
        }
    }
    else
    {
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        if (request != NULL)
        {
            request->Count = request->Count > transferred ? request->Count - transferred : 0;
            transfer->ByteCount = 0; // accounted: a cancel of the done transfer reads the request
        }
        if (Port->PerfStats != NULL)
            Port->PerfStats->TransmittedCount += transferred;
        KeReleaseSpinLock(&Port->WriteLock, irql);
        if (!NT_SUCCESS(status))
        {
            WT_TRACE(Port, TRACE_LEVEL_ERROR, "transfer %d failed 0x%08X after %u bytes", (int)transfer->Index,
                     (unsigned)status, (unsigned)transferred);
            if (transferred > 0)
                VTSER_WriteLogRecord(Port, kSerLogTx, transfer->Urb.TransferBuffer, transferred, LogRecordTxData);
            VTSER_WriteLogRecord(Port, kSerLogTx, &status, sizeof(status), LogRecordTxStatus);
        }
        if (request != NULL && (status == STATUS_CANCELLED || ReadUCharNoFence(&Port->DeviceLost)))
            status = request->Expired ? STATUS_TIMEOUT : STATUS_CANCELLED;
    }

    // Segment accounting.
    SerialRequest* finish = NULL;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (pending == WtOpHold)
    {
        if (SERWT_CompleteSegments(Port, transfer, FALSE, WtOpHold, status))
        {
            if (!IsListEmpty(&wt->SegmentsInUse))
            {
                WriteSegment* oldest = CONTAINING_RECORD(wt->SegmentsInUse.Flink, WriteSegment, Link);
                if (oldest->RequestIrp == NULL)
                {
                    State->ZlpDue = (BOOLEAN)(IsListEmpty(&wt->InFlight) && Port->PendingWrites == NULL);
                }
                else if (oldest->Request != NULL && oldest->Request->Irp == oldest->RequestIrp)
                {
                    const ULONG_PTR sent = oldest->RequestIrp->IoStatus.Information;
                    if (sent != 0 && sent < oldest->EndOffset)
                        State->ZlpDue = FALSE;
                }
            }
            while (!IsListEmpty(&wt->SegmentsInUse))
            {
                WriteSegment* segment = CONTAINING_RECORD(wt->SegmentsInUse.Blink, WriteSegment, Link);
                SerialRequest* carried = segment->Request;
                if (carried != NULL && segment->RequestIrp != NULL)
                {
                    if (carried->Irp == segment->RequestIrp)
                    {
                        // Queued again with what the device took; the rest goes after transmit on.
                        segment->RequestIrp->IoStatus.Information = segment->EndOffset - carried->Count;
                        carried->Status = STATUS_PENDING;
                        carried->Next = Port->PendingWrites;
                        Port->PendingWrites = carried;
                    }
                    else
                    {
                        WT_FreeRequest(Port, carried); // its IRP was completed by the cancel routine
                    }
                }
                WT_FreeSegment(Port, segment);
            }
        }
    }
    else
    {
        SERWT_CompleteSegments(Port, transfer, TRUE, pending, status);
        finish = request;
        if (finish != NULL)
            WT_AccountDeviceStatus(Port, status);
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (finish != NULL)
    {
        finish->Status = status;
        finish->Done(finish, TRUE, "transfer");
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        WT_FreeRequest(Port, finish);
        KeReleaseSpinLock(&Port->WriteLock, irql);
    }

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    transfer->ByteCount = 0;
    transfer->Request = NULL;
    RemoveEntryList(&transfer->Link);
    transfer->State = SerWtIdle;
    InsertTailList(&wt->Idle, &transfer->Link);
    BOOLEAN cancelNext = FALSE;
    switch (pending)
    {
    case WtOpHold:
        if (IsListEmpty(&wt->SegmentsInUse))
        {
            State->Pending = WtOpNone;
            wt->Paused = ReadUCharNoFence(&Port->Suspended);
            KeSetEvent(&wt->TransmitOffAckEvent, IO_NO_INCREMENT, FALSE);
        }
        break;
    case WtOpPause:
    case WtOpStop:
        if (!IsListEmpty(&wt->InFlight))
        {
            cancelNext = TRUE;
        }
        else
        {
            if (pending == WtOpPause)
                KeSetEvent(&wt->PauseAckEvent, IO_NO_INCREMENT, FALSE);
            else
                State->Exiting = TRUE;
            State->Pending = WtOpNone;
        }
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (cancelNext)
        WT_CancelFirstInFlight(Port);
    WT_ReleaseFlushes(Port, State);
}

// Cancels the transfers whose cancellation was scheduled. PASSIVE_LEVEL; takes the write lock.
void WT_CancelScheduled(_Inout_ PortDeviceExtension* Port)
{
    SerialWriteEngine* wt = &Port->Wt;
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    while (!IsListEmpty(&wt->CancelList))
    {
        WriteCancelEntry* entry = CONTAINING_RECORD(RemoveHeadList(&wt->CancelList), WriteCancelEntry, Link);
        const LONG index = entry->TransferIndex;
        WriteTransfer* transfer = index >= 0 && (ULONG)index < wt->TransferCount ? wt->Transfers[index] : NULL;
        if (transfer != NULL && transfer->State == SerWtInFlight)
        {
            // Its index is reset when the transfer's completion is processed; the entry is off the
            // list meanwhile, so a second schedule of the same transfer is refused by the index.
            InitializeListHead(&entry->Link);
            KeReleaseSpinLock(&Port->WriteLock, irql);
            IoCancelIrp(transfer->Irp);
            KeAcquireSpinLock(&Port->WriteLock, &irql);
        }
        else
        {
            entry->TransferIndex = -1;
        }
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// The thread's end: log records, the Tx log closed, the timer cancelled, its storage given back.
// PASSIVE_LEVEL (write thread).
DECLSPEC_NORETURN void WT_Exit(_Inout_ PortDeviceExtension* Port, _Inout_ WtThreadState* State)
{
    State->Exiting = TRUE;
    WT_ReleaseFlushes(Port, State);
    VTSER_WriteLogRecord(Port, kSerLogTx, NULL, 0, LogRecordClosed);
    VTSER_CloseLogFile(Port, kSerLogTx);
    KeCancelTimer(&Port->Wt.AggregationTimer);
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    InitializeListHead(&Port->Wt.SegmentsFree);
    InitializeListHead(&Port->Wt.SegmentsInUse);
    Port->Wt.WaitTable[SerWtSlotPrivate] = NULL;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    ExFreePoolWithTag(State->WaitBlocks, kSerPoolTag);
    ExFreePoolWithTag(State, kSerPoolTag);
    KeSetEvent(&Port->Wt.ThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The engine

// Creates the write engine of a new port device: events, lists, timer, the transfer records and
// the aggregation buffer. A reused port device keeps its engine. PASSIVE_LEVEL.
NTSTATUS SERWT_InitWriteEngine(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    SerialWriteEngine* wt = &port->Wt;
    if (wt->Ready && wt->TransferCount > 0)
        return STATUS_SUCCESS;
    if (!wt->Ready)
    {
        KeInitializeEvent(&wt->ThreadExitEvent, NotificationEvent, FALSE);
        for (KEVENT& event : wt->SlotEvents)
            KeInitializeEvent(&event, NotificationEvent, FALSE);
        KeInitializeEvent(&wt->PauseAckEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&wt->TransmitOffAckEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&wt->StartedEvent, SynchronizationEvent, FALSE);
        PLIST_ENTRY lists[] = {&wt->SegmentsInUse, &wt->SegmentsFree, &wt->Idle,
                               &wt->InFlight,      &wt->Completed,    &wt->CancelList};
        for (PLIST_ENTRY list : lists)
            InitializeListHead(list);
        KeInitializeTimer(&wt->AggregationTimer);
        KeInitializeDpc(&wt->AggregationDpc, SERWT_AggregationTimerDpc, port);
        for (ULONG slot = SerWtSlotStop; slot <= SerWtSlotAggregationTimer; ++slot)
            wt->WaitTable[slot] = &wt->SlotEvents[slot];
        for (WriteCancelEntry& entry : wt->Cancels)
        {
            InitializeListHead(&entry.Link);
            entry.TransferIndex = -1;
        }
        wt->Ready = 1;
    }
    wt->Fill = 0;
    wt->AggregateInFlight = 0;
    wt->Overflow = 0;
    if (port->AggregationEnabled && wt->AggregationBuffer == NULL)
    {
        wt->AggregationBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, port->AggregationSize, kSerPoolTag));
        if (wt->AggregationBuffer == NULL)
        {
            wt->TransferCount = 0;
            return STATUS_NO_MEMORY;
        }
        wt->AggregationBufferSize = port->AggregationSize;
    }
    const CCHAR stack = PortDevice->StackSize;
    for (ULONG i = wt->TransferCount; i < kSerWriteTransfers; ++i)
    {
        WriteTransfer* transfer =
            static_cast<WriteTransfer*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WriteTransfer), kSerPoolTag));
        if (transfer == NULL)
            break;
        RtlZeroMemory(transfer, sizeof(*transfer));
        transfer->Irp = IoAllocateIrp(stack, FALSE);
        if (transfer->Irp == NULL)
        {
            ExFreePoolWithTag(transfer, kSerPoolTag);
            break;
        }
        transfer->Port = port;
        transfer->Index = (LONG)i;
        transfer->State = SerWtIdle;
        KeInitializeEvent(&transfer->Event, NotificationEvent, FALSE);
        InsertTailList(&wt->Idle, &transfer->Link);
        wt->Transfers[i] = transfer;
        wt->WaitTable[kSerWriteFixedSlots + i] = &transfer->Event;
        wt->TransferCount = i + 1;
    }
    wt->TransferStackSize = (ULONG)stack;
    for (WriteCancelEntry& entry : wt->Cancels)
        entry.TransferIndex = -1;
    if (wt->TransferCount == 0)
    {
        WT_TRACE(port, TRACE_LEVEL_ERROR, "no write transfer records");
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

// Frees the transfer records and the aggregation buffer of a port device that goes. PASSIVE_LEVEL;
// the write thread has ended.
void SERWT_FreeWriteEngine(_Inout_ PortDeviceExtension* Port)
{
    SerialWriteEngine* wt = &Port->Wt;
    if (!wt->Ready)
        return;
    KeCancelTimer(&wt->AggregationTimer);
    for (ULONG i = 0; i < kSerWriteTransfers; ++i)
    {
        WriteTransfer* transfer = wt->Transfers[i];
        if (transfer == NULL)
            continue;
        IoFreeIrp(transfer->Irp);
        ExFreePoolWithTag(transfer, kSerPoolTag);
        wt->Transfers[i] = NULL;
        wt->WaitTable[kSerWriteFixedSlots + i] = NULL;
    }
    wt->TransferCount = 0;
    InitializeListHead(&wt->Idle);
    InitializeListHead(&wt->InFlight);
    InitializeListHead(&wt->Completed);
    if (wt->AggregationBuffer != NULL)
        ExFreePoolWithTag(wt->AggregationBuffer, kSerPoolTag);
    wt->AggregationBuffer = NULL;
    if (wt->ResolutionRaised)
    {
        ExSetTimerResolution(0, FALSE);
        wt->ResolutionRaised = 0;
    }
}

// Gives the idle transfers IRPs deep enough for the port's current stack (a reused port device
// may sit on a deeper one now). PASSIVE_LEVEL; no transfer is in flight.
void WT_FitTransferIrps(_Inout_ PortDeviceExtension* Port)
{
    SerialWriteEngine* wt = &Port->Wt;
    const CCHAR stack = Port->Self != NULL ? Port->Self->StackSize : (CCHAR)wt->TransferStackSize;
    if ((ULONG)stack <= wt->TransferStackSize)
        return;
    for (ULONG i = 0; i < wt->TransferCount; ++i)
    {
        PIRP irp = IoAllocateIrp(stack, FALSE);
        if (irp == NULL)
            return;
        IoFreeIrp(wt->Transfers[i]->Irp);
        wt->Transfers[i]->Irp = irp;
    }
    wt->TransferStackSize = (ULONG)stack;
}

// Starts the port's write thread and waits until it runs. PASSIVE_LEVEL; takes the write lock for
// the checks only.
NTSTATUS SERWT_StartWriteThread(_Inout_ PortDeviceExtension* Port)
{
    SerialWriteEngine* wt = &Port->Wt;
    if (!wt->Ready || wt->TransferCount == 0)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (irql > PASSIVE_LEVEL && !WT_HasThread(Port))
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    if (WT_HasThread(Port) || wt->Starting)
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return STATUS_SUCCESS;
    }
    wt->Starting = 1;
    KeReleaseSpinLock(&Port->WriteLock, irql);

    WT_FitTransferIrps(Port);
    KeClearEvent(&wt->StartedEvent);
    KeClearEvent(&wt->ThreadExitEvent);
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, SERWT_WriteThread, Port);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        WT_TRACE(Port, TRACE_LEVEL_ERROR, "write thread not created: 0x%08X", (unsigned)status);
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        wt->ThreadHandle = NULL;
        wt->ThreadObject = NULL;
        wt->Starting = 0;
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    KeWaitForSingleObject(&wt->StartedEvent, Executive, KernelMode, FALSE, NULL);
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    const BOOLEAN running = (BOOLEAN)(wt->Starting != 0);
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (!running)
    {
        // The thread could not start; this is the handle's only owner.
        ZwWaitForSingleObject(handle, FALSE, NULL);
        ZwClose(handle);
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        wt->ThreadHandle = NULL;
        wt->ThreadObject = NULL;
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (NT_SUCCESS(status))
    {
        WritePointerNoFence((PVOID volatile*)&wt->ThreadObject, object);
        wt->ThreadHandle = NULL;
    }
    else
    {
        WritePointerNoFence((PVOID volatile*)&wt->ThreadHandle, handle);
    }
    wt->Starting = 0;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (NT_SUCCESS(status))
        ZwClose(handle);
    return STATUS_SUCCESS;
}

// Stops the port's write thread and waits for its end. PASSIVE_LEVEL.
NTSTATUS SERWT_StopWriteThread(_Inout_ PortDeviceExtension* Port)
{
    SerialWriteEngine* wt = &Port->Wt;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (!wt->Ready)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (wt->Stopping)
    {
        KeReleaseSpinLock(&Port->WriteLock, irql);
        while (WT_HasThread(Port))
        {
            LARGE_INTEGER poll;
            poll.QuadPart = kWtStopPoll;
            KeDelayExecutionThread(KernelMode, FALSE, &poll);
        }
        return STATUS_SUCCESS;
    }
    wt->Stopping = 1;
    PKTHREAD object = wt->ThreadObject;
    HANDLE handle = wt->ThreadHandle;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    if (object != NULL || handle != NULL)
    {
        KeSetEvent(WT_Slot(Port, SerWtSlotStop), IO_NO_INCREMENT, FALSE);
        if (object != NULL)
        {
            KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(object);
        }
        else
        {
            KeWaitForSingleObject(&wt->ThreadExitEvent, Executive, KernelMode, FALSE, NULL);
        }
        if (handle != NULL)
            ZwClose(handle);
        KeAcquireSpinLock(&Port->WriteLock, &irql);
        WritePointerNoFence((PVOID volatile*)&wt->ThreadHandle, NULL);
        WritePointerNoFence((PVOID volatile*)&wt->ThreadObject, NULL);
        KeReleaseSpinLock(&Port->WriteLock, irql);
    }
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    wt->Stopping = 0;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    return STATUS_SUCCESS;
}

// Pauses the write thread: its transfers in flight are cancelled and it sends nothing until it is
// resumed. Waits up to 5 s for the acknowledgement. PASSIVE_LEVEL.
NTSTATUS SERWT_PauseWriteThread(_Inout_ PortDeviceExtension* Port)
{
    SerialWriteEngine* wt = &Port->Wt;
    if (!wt->Ready || !WT_HasThread(Port))
        return STATUS_UNSUCCESSFUL;
    KeClearEvent(&wt->PauseAckEvent);
    KeSetEvent(WT_Slot(Port, SerWtSlotPause), IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kWtPauseAckTimeout;
    const NTSTATUS status = KeWaitForSingleObject(&wt->PauseAckEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT)
        KeClearEvent(WT_Slot(Port, SerWtSlotPause));
    KeClearEvent(&wt->PauseAckEvent);
    return status;
}

// Resumes a paused write thread. Up to DISPATCH_LEVEL.
NTSTATUS SERWT_ResumeWriteThread(_Inout_ PortDeviceExtension* Port)
{
    if (Port->Wt.Ready && WT_HasThread(Port))
        KeSetEvent(WT_Slot(Port, SerWtSlotResume), IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// Tells the write thread that there is work. Up to DISPATCH_LEVEL.
void SERWT_KickWriteThread(_Inout_ PortDeviceExtension* Port)
{
    if (Port->Wt.Ready)
        KeSetEvent(WT_Slot(Port, SerWtSlotKick), IO_NO_INCREMENT, FALSE);
}

// The modem's uplink flow control, transmit on: the held data goes again. Up to DISPATCH_LEVEL.
void SERWT_TransmitOn(_Inout_ PortDeviceExtension* Port)
{
    if (Port->Wt.Ready)
        KeSetEvent(WT_Slot(Port, SerWtSlotTransmitOn), IO_NO_INCREMENT, FALSE);
}

// Transmit off: the write thread stops sending and takes back what the device has not accepted.
// Waits up to Timeout for its acknowledgement (STATUS_TIMEOUT without it); without a write thread
// there is nothing to hold. PASSIVE_LEVEL.
NTSTATUS SERWT_TransmitOff(_Inout_ PortDeviceExtension* Port, _In_opt_ PLARGE_INTEGER Timeout)
{
    if (!Port->Wt.Ready || !WT_HasThread(Port))
        return STATUS_SUCCESS;
    KeClearEvent(&Port->Wt.TransmitOffAckEvent);
    KeSetEvent(WT_Slot(Port, SerWtSlotTransmitOff), IO_NO_INCREMENT, FALSE);
    return KeWaitForSingleObject(&Port->Wt.TransmitOffAckEvent, Executive, KernelMode, FALSE, Timeout);
}

// The write thread. PASSIVE_LEVEL, priority 25.
void SERWT_WriteThread(_In_ PVOID Context)
{
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(Context);
    SerialWriteEngine* wt = &port->Wt;
    const ULONG objects = kSerWriteFixedSlots + wt->TransferCount;
    WtThreadState* state = static_cast<WtThreadState*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WtThreadState), kSerPoolTag));
    PKWAIT_BLOCK blocks =
        static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KWAIT_BLOCK) * objects, kSerPoolTag));
    if (state == NULL || blocks == NULL)
    {
        if (state != NULL)
            ExFreePoolWithTag(state, kSerPoolTag);
        if (blocks != NULL)
            ExFreePoolWithTag(blocks, kSerPoolTag);
        KIRQL irql;
        KeAcquireSpinLock(&port->WriteLock, &irql);
        wt->Starting = 0;
        KeReleaseSpinLock(&port->WriteLock, irql);
        KeSetEvent(&wt->ThreadExitEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&wt->StartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    RtlZeroMemory(state, sizeof(*state));
    state->WaitBlocks = blocks;
    if (port->LoggingOn)
        VTSER_CreateLogFile(port, kSerLogTx);
    if (port->CommStatus != NULL)
        port->CommStatus->HoldReasons = 0;
    KeSetPriorityThread(KeGetCurrentThread(), kWtThreadPriority);
    KeInitializeEvent(&state->Private, NotificationEvent, FALSE);

    KIRQL irql;
    KeAcquireSpinLock(&port->WriteLock, &irql);
    wt->WaitTable[SerWtSlotPrivate] = &state->Private;
    wt->Paused = ReadUCharNoFence(&port->Suspended);
    InitializeListHead(&wt->SegmentsFree);
    InitializeListHead(&wt->SegmentsInUse);
    for (WriteSegment& segment : state->Segments)
    {
        segment.Done = 1;
        InsertTailList(&wt->SegmentsFree, &segment.Link);
    }
    wt->FlushNow = 0;
    wt->ZlpFailures = 0;
    KeReleaseSpinLock(&port->WriteLock, irql);
    state->TransmitEnabled = TRUE;
    state->Pending = WtOpNone;

    for (;;)
    {
        const BOOLEAN holdClear = (BOOLEAN)(port->CommStatus == NULL || port->CommStatus->HoldReasons == 0);
        if ((holdClear || state->Exiting) && !wt->Paused && state->TransmitEnabled)
        {
            while (WT_ProcessOnce(port, state) == WtRepeat)
            {
            }
        }
        WT_ReleaseFlushes(port, state);

        KeAcquireSpinLock(&port->WriteLock, &irql);
        const BOOLEAN done = (BOOLEAN)(state->Exiting && IsListEmpty(&wt->InFlight) && IsListEmpty(&wt->Completed));
        KeReleaseSpinLock(&port->WriteLock, irql);
        if (done)
            WT_Exit(port, state);
        if (!state->StartedSignalled)
        {
            state->StartedSignalled = TRUE;
            KeSetEvent(&wt->StartedEvent, IO_NO_INCREMENT, FALSE);
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = kWtWaitTimeout;
        const NTSTATUS status = KeWaitForMultipleObjects(objects, wt->WaitTable, WaitAny, Executive, KernelMode,
                                                         FALSE, &timeout, state->WaitBlocks);
        if (status == STATUS_TIMEOUT)
            continue;
        const ULONG slot = (ULONG)(status - STATUS_WAIT_0);
        if (slot >= objects)
        {
            NTSTATUS logged = status;
            VTSER_WriteLogRecord(port, kSerLogTx, &logged, sizeof(logged), LogRecordTxStatus);
            continue;
        }
        if (slot >= SerWtSlotFirstTransfer)
        {
            WT_ProcessCompletion(port, state);
            continue;
        }
        if (slot != SerWtSlotPrivate)
            KeClearEvent(WT_Slot(port, slot));
        switch (slot)
        {
        case SerWtSlotPrivate:
            KeClearEvent(&state->Private);
            break;
        case SerWtSlotStop:
            VTSER_WriteLogRecord(port, kSerLogTx, NULL, 0, LogRecordStopRequested);
            KeAcquireSpinLock(&port->WriteLock, &irql);
            if (IsListEmpty(&wt->InFlight))
                state->Exiting = TRUE;
            else
                state->Pending = WtOpStop;
            KeReleaseSpinLock(&port->WriteLock, irql);
            if (state->Pending == WtOpStop)
                WT_CancelFirstInFlight(port);
            break;
        case SerWtSlotCancelTransfer:
            WT_CancelScheduled(port);
            break;
        case SerWtSlotTimeout:
            SERWT_CompleteExpiredRequests(port);
            break;
        case SerWtSlotPause:
            wt->Paused = 1;
            KeAcquireSpinLock(&port->WriteLock, &irql);
            if (IsListEmpty(&wt->InFlight) || state->Pending != WtOpNone)
            {
                KeReleaseSpinLock(&port->WriteLock, irql);
                KeSetEvent(&wt->PauseAckEvent, IO_NO_INCREMENT, FALSE);
            }
            else
            {
                state->Pending = WtOpPause;
                KeReleaseSpinLock(&port->WriteLock, irql);
                WT_CancelFirstInFlight(port);
            }
            break;
        case SerWtSlotResume:
            wt->Paused = ReadUCharNoFence(&port->Suspended);
            if (wt->Fill > 0)
                wt->FlushNow = 1; // what waited in the buffer during the pause goes now
            if (!wt->Paused)
                KeSetEvent(WT_Slot(port, SerWtSlotKick), IO_NO_INCREMENT, FALSE);
            break;
        case SerWtSlotTransmitOn:
            state->TransmitEnabled = TRUE;
            if (wt->Fill > 0)
                wt->FlushNow = 1;
            break;
        case SerWtSlotTransmitOff:
        {
            // Transmission stops at once, whatever else is pending; only the abort waits.
            state->TransmitEnabled = FALSE;
            wt->Paused = 1;
            if (state->Pending != WtOpNone)
            {
                KeSetEvent(&wt->TransmitOffAckEvent, IO_NO_INCREMENT, FALSE);
                break;
            }
            state->Pending = WtOpHold;
            KeAcquireSpinLock(&port->WriteLock, &irql);
            const BOOLEAN inFlight = (BOOLEAN)!IsListEmpty(&wt->InFlight);
            const BOOLEAN segments = (BOOLEAN)!IsListEmpty(&wt->SegmentsInUse);
            KeReleaseSpinLock(&port->WriteLock, irql);
            if (inFlight)
            {
                SERREQ_AbortWritePipe(port->Self);
            }
            else
            {
                wt->Paused = ReadUCharNoFence(&port->Suspended);
                KeSetEvent(&wt->TransmitOffAckEvent, IO_NO_INCREMENT, FALSE);
                if (!segments)
                    state->Pending = WtOpNone;
            }
            break;
        }
        case SerWtSlotReleaseExpired:
            SERWT_ReleaseExpiredWrites(port);
            break;
        case SerWtSlotAggregationTimer:
            state->TimerArmed = FALSE;
            if (!wt->Paused)
                wt->FlushNow = 1;
            break;
        default: // kick and the reserved slots
            break;
        }
    }
}

// Completion routine of every write transfer. Up to DISPATCH_LEVEL; takes the write lock.
NTSTATUS SERWT_WriteComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    WriteTransfer* transfer = static_cast<WriteTransfer*>(Context);
    PortDeviceExtension* port = transfer->Port;
    KIRQL irql;
    KeAcquireSpinLock(&port->WriteLock, &irql);
    transfer->State = SerWtCompleted;
    RemoveEntryList(&transfer->Link);
    InsertTailList(&port->Wt.Completed, &transfer->Link);
    KeSetEvent(&transfer->Event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&port->WriteLock, irql);
    SERPWR_ArmIdleTimer(port, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The aggregation timer fired. DISPATCH_LEVEL.
void SERWT_AggregationTimerDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                               _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(DeferredContext);
    KeSetEvent(WT_Slot(port, SerWtSlotAggregationTimer), IO_NO_INCREMENT, FALSE);
}

// Copies a request's unsent part whole behind the data in the aggregation buffer, or refuses it
// (STATUS_NO_MEMORY) when it does not fit. PASSIVE_LEVEL (write thread).
NTSTATUS SERWT_AggregateWrite(_Inout_ PortDeviceExtension* Port, _Inout_ SerialRequest* Request)
{
    SerialWriteEngine* wt = &Port->Wt;
    const ULONG sent = WT_BytesSent(Request);
    Request->Count = Request->Length - sent;
    const ULONG space = wt->AggregationBufferSize - wt->Fill;
    if (space < Request->Count)
    {
        if (space > 0)
            wt->Overflow = 1;
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(wt->AggregationBuffer + wt->Fill, Request->DataBuffer + sent, Request->Count);
    wt->Fill += Request->Count;
    if (Request->Irp != NULL)
    {
        Request->Irp->IoStatus.Information = sent + Request->Count;
        Request->Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    Request->Count = 0;
    return STATUS_SUCCESS;
}

// Segment accounting of a finished transfer (see the thread's completion processing). Returns
// FALSE while a segment of another transfer is still in flight. Write lock held.
BOOLEAN SERWT_CompleteSegments(_Inout_ PortDeviceExtension* Port, _In_ WriteTransfer* Transfer, _In_ BOOLEAN Complete,
                               _In_ ULONG PendingOperation, _In_ NTSTATUS TransferStatus)
{
    BOOLEAN result = TRUE;
    WriteSegment* own = NULL;
    PLIST_ENTRY link = Port->Wt.SegmentsInUse.Flink;
    while (link != &Port->Wt.SegmentsInUse)
    {
        WriteSegment* segment = CONTAINING_RECORD(link, WriteSegment, Link);
        link = link->Flink;
        if (segment->Transfer == Transfer && !segment->Done)
        {
            if (segment->Request != NULL)
                segment->Request->Status = TransferStatus;
            segment->Done = 1;
            own = segment;
        }
        else if (segment->Transfer != Transfer && !segment->Done)
        {
            result = FALSE;
        }
        else if (segment->Transfer != Transfer && PendingOperation != WtOpHold)
        {
            SerialRequest* request = segment->Request;
            WT_FreeSegment(Port, segment);
            if (request != NULL)
            {
                request->Done(request, FALSE, "segment");
                WT_FreeRequest(Port, request);
            }
        }
    }
    if (own != NULL && !(!Complete && !NT_SUCCESS(TransferStatus)))
    {
        SerialRequest* request = own->Request;
        WT_FreeSegment(Port, own);
        if (!Complete && request != NULL)
        {
            // A hold and a transfer that succeeded: the request is done here.
            request->Status = TransferStatus;
            WT_AccountDeviceStatus(Port, TransferStatus);
            request->Done(request, FALSE, "hold");
            WT_FreeRequest(Port, request);
        }
    }
    return result;
}

// The in-flight transfer that carries the request of Irp; with Schedule, its cancellation is
// scheduled once. Write lock held.
WriteTransfer* SERWT_FindPendingTransfer(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp, _In_ BOOLEAN Schedule)
{
    for (PLIST_ENTRY link = Port->Wt.InFlight.Flink; link != &Port->Wt.InFlight; link = link->Flink)
    {
        WriteTransfer* transfer = CONTAINING_RECORD(link, WriteTransfer, Link);
        if (transfer->State != SerWtInFlight || transfer->Request == NULL || transfer->Request->Irp != Irp)
            continue;
        WriteCancelEntry* entry = &Port->Wt.Cancels[transfer->Index];
        if (Schedule && entry->TransferIndex == -1)
        {
            entry->TransferIndex = transfer->Index;
            InsertTailList(&Port->Wt.CancelList, &entry->Link);
            KeSetEvent(WT_Slot(Port, SerWtSlotCancelTransfer), IO_NO_INCREMENT, FALSE);
        }
        return transfer;
    }
    return NULL;
}

// The completed transfer, not yet processed, that carries the request of Irp. Write lock held.
WriteTransfer* SERWT_FindDoneTransfer(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    for (PLIST_ENTRY link = Port->Wt.Completed.Flink; link != &Port->Wt.Completed; link = link->Flink)
    {
        WriteTransfer* transfer = CONTAINING_RECORD(link, WriteTransfer, Link);
        if (transfer->State == SerWtCompleted && transfer->Request != NULL && transfer->Request->Irp == Irp)
            return transfer;
    }
    return NULL;
}

// Completes the expired requests whose transfers are done. PASSIVE_LEVEL (write thread); takes the
// write lock.
void SERWT_ReleaseExpiredWrites(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    PLIST_ENTRY link = Port->Wt.SegmentsInUse.Flink;
    while (link != &Port->Wt.SegmentsInUse)
    {
        WriteSegment* segment = CONTAINING_RECORD(link, WriteSegment, Link);
        link = link->Flink;
        SerialRequest* request = segment->Request;
        if (request == NULL || !request->Expired || !segment->Done)
            continue;
        WT_FreeSegment(Port, segment);
        request->Done(request, FALSE, "expired");
        WT_FreeRequest(Port, request);
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// ---------------------------------------------------------------------------------------------
// Write requests

// IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS. Up to DISPATCH_LEVEL.
NTSTATUS SERWT_DispatchWrite(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN flush = (BOOLEAN)(location->MajorFunction == IRP_MJ_FLUSH_BUFFERS);
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, KeGetCurrentIrql());
    if (portDevice == NULL)
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_DELETE_PENDING, 0);
    PortDeviceExtension* port = SerPortExtension(portDevice);
    if (!(ReadUShortNoFence(&port->State) & kSerStateOpen))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, STATUS_UNSUCCESSFUL, 0);
    NTSTATUS status = IoAcquireRemoveLock(port->RemoveLockPointer, Irp);
    if (!NT_SUCCESS(status))
        return USBUTL_CompleteIrpStatusNoTrace(Irp, status, 0);
    InterlockedIncrement(&port->WriteHolders);

    auto refuse = [&](NTSTATUS refusal) {
        IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
        InterlockedDecrement(&port->WriteHolders);
        WT_TRACE(port, TRACE_LEVEL_WARNING, "write refused: 0x%08X", (unsigned)refusal);
        return USBUTL_CompleteIrpStatusNoTrace(Irp, refusal, 0);
    };
    const USHORT state = ReadUShortNoFence(&port->State);
    // Data of a port that cannot send is never reported written: the caller learns it was not. A
    // lost device (its started bit cleared with it) says so before the not-started check.
    if (ReadUCharNoFence(&port->DeviceLost))
        return refuse(STATUS_DELETE_PENDING);
    if ((state & kSerStateWorking) != kSerStateWorking)
        return refuse(!g_Ser.Resident && !ReadUCharNoFence(&port->Open) ? STATUS_DELETE_PENDING : STATUS_DEVICE_NOT_READY);
    if (ReadNoFence(&port->OpenHolders) == 0 && ReadUCharNoFence(&port->Open))
        return refuse(STATUS_CANCELLED);
    if (!ReadUCharNoFence(&port->Open) || ReadUCharNoFence(&port->DeviceLost))
        return refuse(STATUS_DELETE_PENDING);
    if (port->PortKind == SerPortNoPipes || port->PortKind == SerPortUnusable)
        return refuse(STATUS_UNSUCCESSFUL);
    if (state & kSerStateRemoved)
        return refuse(STATUS_DELETE_PENDING);

    SerialRequest* request = WT_TakeRequest(port);
    if (request == NULL)
        return refuse(STATUS_NO_MEMORY);
    request->Port = portDevice;
    request->Irp = Irp;
    KeInitializeDpc(&request->TimerDpc, SERWT_RequestTimerDpc, request);
    KeInitializeTimer(&request->Timer);
    if (!flush)
    {
        if (Irp->MdlAddress != NULL)
        {
            request->DataBuffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                Irp->MdlAddress, HighPagePriority | g_Ser.MdlMappingFlag));
            request->Length = MmGetMdlByteCount(Irp->MdlAddress);
        }
        else
        {
            request->DataBuffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
            request->Length = location->Parameters.Write.Length;
        }
    }
    request->Count = request->Length;
    request->Done = SERWT_RequestDone;
    Irp->Tail.Overlay.DriverContext[0] = port;

    status = SERWT_QueueRequest(request);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    const ULONG_PTR information = NT_SUCCESS(status) ? Irp->IoStatus.Information : 0;
    WT_ReturnRequest(port, request);
    IoReleaseRemoveLock(port->RemoveLockPointer, Irp);
    InterlockedDecrement(&port->WriteHolders);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, status, information);
}

// Queues a write, flush or (without a write thread) immediate-character request. STATUS_PENDING
// when the engine owns the IRP; any other result is the IRP's for the caller to complete. Up to
// DISPATCH_LEVEL; takes the write lock.
NTSTATUS SERWT_QueueRequest(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = SerPortExtension(Request->Port);
    PIRP irp = Request->Irp;
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    const BOOLEAN write = (BOOLEAN)(major == IRP_MJ_WRITE);
    if (ReadUCharNoFence(&port->DeviceLost))
        return STATUS_DELETE_PENDING;
    if (write && Request->Length == 0)
    {
        irp->IoStatus.Information = 0;
        return STATUS_SUCCESS;
    }
    if (write && Request->DataBuffer == NULL)
        return STATUS_INVALID_PARAMETER;
    Request->Status = STATUS_PENDING;
    irp->IoStatus.Information = 0;

    KIRQL irql;
    KeAcquireSpinLock(&port->WriteLock, &irql);
    if (write)
    {
        if (!SERWT_ArmTotalTimer(Request))
        {
            KeReleaseSpinLock(&port->WriteLock, irql);
            Request->Status = STATUS_UNSUCCESSFUL;
            return STATUS_UNSUCCESSFUL;
        }
    }
    else
    {
        IoSetCancelRoutine(irp, SERWT_WriteIrpCancelRoutine);
        IoMarkIrpPending(irp);
    }
    if (irp->Cancel)
    {
        SERWT_StopRequestTimer(Request);
        if (IoSetCancelRoutine(irp, NULL) != NULL)
        {
            // Marked pending already: complete it through the queue and say pending.
            Request->Irp = NULL;
            WT_QueueIrpCompletion(port, irp, STATUS_CANCELLED, 0);
        }
        // Otherwise the running cancel routine completes the IRP.
        WT_FreeRequest(port, Request);
        KeReleaseSpinLock(&port->WriteLock, irql);
        return STATUS_PENDING;
    }
    if (!WT_HasThread(port) && port->SlotIndex != kSerNoSlot && g_SerSlots.Slots != NULL)
        KeSetEvent(&g_SerSlots.Slots[port->SlotIndex].StartIoEvent, IO_NO_INCREMENT, FALSE);
    const BOOLEAN wasEmpty = (BOOLEAN)(port->PendingWrites == NULL);
    SerialRequest** tail = &port->PendingWrites;
    while (*tail != NULL)
        tail = &(*tail)->Next;
    Request->Next = NULL;
    *tail = Request;
    if (wasEmpty)
        SERWT_KickWriteThread(port);
    const BOOLEAN expired = (BOOLEAN)(Request->Expired != 0);
    if (expired)
        KeSetEvent(WT_Slot(port, SerWtSlotTimeout), IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&port->WriteLock, irql);
    if (!expired)
        SERPWR_CheckIoWhileSuspended(port, NULL);
    return STATUS_PENDING;
}

// Arms the request's total write time-out, installs the cancel routine and marks the IRP pending.
// FALSE when the remove lock cannot be taken for the timer. Up to DISPATCH_LEVEL; write lock held.
BOOLEAN SERWT_ArmTotalTimer(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = SerPortExtension(Request->Port);
    PIRP irp = Request->Irp;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const ULONG count = length > irp->IoStatus.Information ? length - (ULONG)irp->IoStatus.Information : 0;
    if (!NT_SUCCESS(IoAcquireRemoveLock(port->RemoveLockPointer, Request)))
        return FALSE;
    // 64-bit: a large multiplier times a large write does not wrap to a short time-out.
    ULONGLONG timeout = 0;
    if (port->Timeouts != NULL)
        timeout = (ULONGLONG)port->Timeouts->WriteTotalTimeoutMultiplier * count +
                  port->Timeouts->WriteTotalTimeoutConstant;
    if (timeout > kWtLongestTimeoutMs)
        timeout = kWtLongestTimeoutMs;
    Request->CurrentTimeout = timeout > MAXULONG ? MAXULONG : (ULONG)timeout;
    IoSetCancelRoutine(irp, SERWT_WriteIrpCancelRoutine);
    IoMarkIrpPending(irp);
    if (timeout == 0)
    {
        IoReleaseRemoveLock(port->RemoveLockPointer, Request);
        return TRUE;
    }
    InterlockedIncrement(&port->TimerHolders);
    Request->TimerPending = 1;
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)(timeout * kWtUnitsPerMs);
    KeSetTimer(&Request->Timer, due, &Request->TimerDpc);
    return TRUE;
}

// Stops the request's timer; its remove-lock reference goes with it, exactly once per arming
// (here, or in the DPC once it has fired). Write lock held.
void SERWT_StopRequestTimer(_Inout_ SerialRequest* Request)
{
    if (!Request->TimerPending || !KeCancelTimer(&Request->Timer))
        return;
    PortDeviceExtension* port = SerPortExtension(Request->Port);
    Request->TimerPending = 0;
    Request->CurrentTimeout = 0;
    IoReleaseRemoveLock(port->RemoveLockPointer, Request);
    InterlockedDecrement(&port->TimerHolders);
}

// The request timer's DPC. DISPATCH_LEVEL; takes the write lock.
void SERWT_RequestTimerDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                           _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    SerialRequest* request = static_cast<SerialRequest*>(DeferredContext);
    PortDeviceExtension* port = SerPortExtension(request->Port);
    KeAcquireSpinLockAtDpcLevel(&port->WriteLock);
    request->TimerPending = 0;
    request->CurrentTimeout = 0;
    if (request->Irp != NULL)
    {
        request->Expired = 1;
        SERWT_RequestTimedOut(request);
    }
    KeReleaseSpinLockFromDpcLevel(&port->WriteLock);
    IoReleaseRemoveLock(port->RemoveLockPointer, request);
    InterlockedDecrement(&port->TimerHolders);
}

// The time-out of a request. DISPATCH_LEVEL; write lock held.
void SERWT_RequestTimedOut(_Inout_ SerialRequest* Request)
{
    SERWT_WriteTimedOut(Request);
}

// The total time-out of a write: queued, it completes now; in flight, its transfer is cancelled;
// otherwise the thread completes it when its transfer's segment is done. Write lock held.
void SERWT_WriteTimedOut(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = SerPortExtension(Request->Port);
    SERWT_StopRequestTimer(Request);
    if (SERUTL_UnlinkRequest(Request, &port->PendingWrites))
    {
        PIRP irp = Request->Irp;
        if (irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL)
        {
            Request->Irp = NULL;
            WT_QueueIrpCompletion(port, irp, STATUS_TIMEOUT, irp->IoStatus.Information);
        }
        WT_FreeRequest(port, Request);
        return;
    }
    if (Request->Irp != NULL && SERWT_FindPendingTransfer(port, Request->Irp, TRUE) != NULL)
        return;
    KeSetEvent(WT_Slot(port, SerWtSlotReleaseExpired), IO_NO_INCREMENT, FALSE);
}

// The cancel routine of pending write, flush and immediate-character IRPs. Entered holding the
// cancel spin lock, which it releases first.
void SERWT_WriteIrpCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    SERWT_CancelWriteIrp(DeviceObject, Irp);
}

// Cancels a write IRP: queued, it completes cancelled; in flight, its transfer is cancelled and it
// completes with the bytes the device took; done but not processed, it completes with its
// transfer's result. Entered holding the cancel spin lock; takes the write lock.
void SERWT_CancelWriteIrp(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PortDeviceExtension* port = static_cast<PortDeviceExtension*>(Irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&port->WriteLock, &irql);
    SerialRequest* request = SERWT_FindWriteRequest(port, Irp);
    SerialRequest** from = &port->PendingWrites;
    if (request == NULL)
    {
        for (SerialRequest* flush = port->Wt.Flushes; flush != NULL; flush = flush->Next)
        {
            if (flush->Irp == Irp)
            {
                request = flush;
                from = &port->Wt.Flushes;
                break;
            }
        }
    }
    if (request != NULL)
    {
        SERUTL_UnlinkRequest(request, from);
        SERWT_StopRequestTimer(request);
        request->Irp = NULL;
        WT_QueueIrpCompletion(port, Irp, STATUS_CANCELLED, 0);
        WT_FreeRequest(port, request);
        KeReleaseSpinLock(&port->WriteLock, irql);
        return;
    }
    WriteTransfer* transfer = SERWT_FindPendingTransfer(port, Irp, FALSE);
    if (transfer != NULL)
    {
        if (port->Wt.Cancels[transfer->Index].TransferIndex == -1)
        {
            SERWT_StopRequestTimer(transfer->Request);
            SERWT_FindPendingTransfer(port, Irp, TRUE);
            transfer->Request->Expired = 1;
        }
        IoSetCancelRoutine(Irp, SERWT_CancelWriteIrp);
        KeReleaseSpinLock(&port->WriteLock, irql);
        return;
    }
    transfer = SERWT_FindDoneTransfer(port, Irp);
    if (transfer != NULL)
    {
        SerialRequest* carried = transfer->Request;
        // The thread has not lowered the count yet: the done transfer's bytes are counted here.
        const ULONG unaccounted = transfer->ByteCount != 0 ? transfer->Urb.TransferBufferLength : 0;
        const ULONG remaining = carried->Count > unaccounted ? carried->Count - unaccounted : 0;
        carried->Irp = NULL;
        SERWT_StopRequestTimer(carried);
        carried->Status = transfer->Irp->IoStatus.Status;
        WT_QueueIrpCompletion(port, Irp, carried->Status, carried->Length - remaining);
        KeReleaseSpinLock(&port->WriteLock, irql);
        return;
    }
    WT_QueueIrpCompletion(port, Irp, STATUS_CANCELLED, 0);
    KeReleaseSpinLock(&port->WriteLock, irql);
}

// Completes the queued requests whose time-out has fired. PASSIVE_LEVEL (write thread); takes the
// write lock.
void SERWT_CompleteExpiredRequests(_Inout_ PortDeviceExtension* Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    SERUTL_CompleteExpiredLocked(Port, &Port->PendingWrites, WT_FreeRequest);
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// The completion callback of every write request: the IRP detached with its byte count and put on
// the write completion queue; EV_TXEMPTY once the queue is empty. Returns the request's status.
// Up to DISPATCH_LEVEL; takes the write lock when TakeLock is set (otherwise the caller holds it).
NTSTATUS SERWT_RequestDone(_Inout_ SerialRequest* Request, _In_ BOOLEAN TakeLock, _In_z_ PCSTR Tag)
{
    PortDeviceExtension* port = SerPortExtension(Request->Port);
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeLock)
        KeAcquireSpinLock(&port->WriteLock, &irql);
    PIRP irp = Request->Irp;
    if (irp != NULL)
    {
        if (IoSetCancelRoutine(irp, NULL) == NULL)
        {
            // The running cancel routine completes the IRP.
            SERWT_StopRequestTimer(Request);
            Request->Expired = 1;
        }
        else
        {
            const ULONG untransferred = port->VendorFeatureState ? Request->Count / 2 : Request->Count;
            SERWT_StopRequestTimer(Request);
            Request->Irp = NULL;
            WT_TRACE(port, TRACE_LEVEL_INFORMATION, "%s: write 0x%p done 0x%08X, %u of %u bytes", Tag, irp,
                     (unsigned)Request->Status, (unsigned)(Request->Length - untransferred), (unsigned)Request->Length);
            // An immediate character's I/O control returns no output: its count stays 0.
            const BOOLEAN control = (BOOLEAN)(IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL);
            WT_QueueIrpCompletion(port, irp, Request->Status, control ? 0 : Request->Length - untransferred);
        }
    }
    const BOOLEAN empty = (BOOLEAN)(port->PendingWrites == NULL);
    if (TakeLock)
        KeReleaseSpinLock(&port->WriteLock, irql);
    if (empty)
        WT_RaiseTxEmpty(port);
    return Request->Status;
}

// ---------------------------------------------------------------------------------------------
// Immediate character

// IOCTL_SERIAL_IMMEDIATE_CHAR: the character goes ahead of every queued write. STATUS_PENDING when
// the engine owns the IRP; any other result is the IRP's status for the caller. PASSIVE_LEVEL
// (dispatch thread).
NTSTATUS SERWT_ImmediateChar(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(DeviceObject);
    const USHORT state = ReadUShortNoFence(&port->State);
    Irp->IoStatus.Information = 0;
    if (ReadUCharNoFence(&port->DeviceLost))
        return STATUS_DELETE_PENDING;
    if ((state & kSerStateWorking) != kSerStateWorking)
        return !g_Ser.Resident && !ReadUCharNoFence(&port->Open) ? STATUS_DELETE_PENDING : STATUS_DEVICE_NOT_READY;
    if (!ReadUCharNoFence(&port->Open) || ReadUCharNoFence(&port->DeviceLost))
        return STATUS_DELETE_PENDING;
    SerialRequest* request = WT_TakeRequest(port);
    if (request == NULL)
        return STATUS_NO_MEMORY;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    request->Port = DeviceObject;
    request->Irp = Irp;
    KeInitializeDpc(&request->TimerDpc, SERWT_RequestTimerDpc, request);
    KeInitializeTimer(&request->Timer);
    request->DataBuffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    request->Length = location->Parameters.DeviceIoControl.InputBufferLength;
    request->Count = request->Length;
    request->Done = SERWT_RequestDone;
    Irp->Tail.Overlay.DriverContext[0] = port;
    // The engine's completion gives back a write hold: the IRP moves to the write count first.
    InterlockedIncrement(&port->WriteHolders);
    InterlockedDecrement(&port->GeneralHolders);
    const NTSTATUS status = SERWT_QueueImmediateRequest(request);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    InterlockedIncrement(&port->GeneralHolders);
    InterlockedDecrement(&port->WriteHolders);
    WT_ReturnRequest(port, request);
    Irp->IoStatus.Information = NT_SUCCESS(status) ? Irp->IoStatus.Information : 0;
    return status;
}

// Queues an immediate character at the head of the pending write queue. Up to DISPATCH_LEVEL;
// takes the write lock.
NTSTATUS SERWT_QueueImmediateRequest(_Inout_ SerialRequest* Request)
{
    PortDeviceExtension* port = SerPortExtension(Request->Port);
    PIRP irp = Request->Irp;
    if (!WT_HasThread(port) && WT_IsStarted(port))
        return SERWT_QueueRequest(Request);
    if (Request->Length == 0)
        return STATUS_SUCCESS;
    if (Request->DataBuffer == NULL)
        return STATUS_INVALID_PARAMETER;
    Request->Status = STATUS_PENDING;
    irp->IoStatus.Information = 0;
    KIRQL irql;
    KeAcquireSpinLock(&port->WriteLock, &irql);
    if (!SERWT_ArmTotalTimer(Request))
    {
        KeReleaseSpinLock(&port->WriteLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    if (irp->Cancel)
    {
        SERWT_StopRequestTimer(Request);
        if (IoSetCancelRoutine(irp, NULL) != NULL)
        {
            Request->Irp = NULL;
            WT_QueueIrpCompletion(port, irp, STATUS_CANCELLED, 0);
        }
        WT_FreeRequest(port, Request);
        KeReleaseSpinLock(&port->WriteLock, irql);
        return STATUS_PENDING;
    }
    Request->Next = port->PendingWrites;
    port->PendingWrites = Request;
    SERWT_KickWriteThread(port);
    if (Request->Expired)
        KeSetEvent(WT_Slot(port, SerWtSlotTimeout), IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&port->WriteLock, irql);
    return STATUS_PENDING;
}

// Bytes still to be sent: the transfers in flight and the unsent part of every queued request.
// Up to DISPATCH_LEVEL; takes the write lock.
ULONG SERWT_GetOutQueueCount(_Inout_ PortDeviceExtension* Port)
{
    if (!Port->Wt.Ready)
        return 0;
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    for (PLIST_ENTRY link = Port->Wt.InFlight.Flink; link != &Port->Wt.InFlight; link = link->Flink)
    {
        const WriteTransfer* transfer = CONTAINING_RECORD(link, WriteTransfer, Link);
        if (transfer->State == SerWtInFlight)
            count += transfer->ByteCount;
    }
    for (const SerialRequest* request = Port->PendingWrites; request != NULL; request = request->Next)
        count += request->Count != 0 ? request->Count : request->Length;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    return count;
}

// The queued request that serves Irp (none given: the first queued one with an IRP). Write lock
// held.
SerialRequest* SERWT_FindWriteRequest(_Inout_ PortDeviceExtension* Port, _In_opt_ PIRP Irp)
{
    for (SerialRequest* request = Port->PendingWrites; request != NULL; request = request->Next)
    {
        if (Irp != NULL ? request->Irp == Irp : request->Irp != NULL)
            return request;
    }
    return NULL;
}

// ---------------------------------------------------------------------------------------------
// GPS commands

// One GPS command the driver writes on its own: its IRP, its text and the event its completion
// sets. Shared by the waiter and the completion routine; the last of them frees it.
struct SerialGpsCommand
{
    KEVENT Done;
    LONG References;
    PIRP Irp;
    CHAR Text[16];
};

namespace
{

void WT_ReleaseGpsCommand(_Inout_ SerialGpsCommand* Command)
{
    if (InterlockedDecrement(&Command->References) != 0)
        return;
    IoFreeIrp(Command->Irp);
    ExFreePoolWithTag(Command, kGpsPoolTag);
}

} // namespace

// Writes "$GPS_START" (0) or "$GPS_STOP" (1) on a GPS port and waits for its completion, a bounded
// time: on a suspended or held port the write may need this very thread to go on, so it is
// cancelled after 5 s and abandoned after 5 s more. PASSIVE_LEVEL (dispatch thread).
void SERWT_GpsControl(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Start)
{
    const ULONG command = Start ? 0 : 1;
    if (!NT_SUCCESS(IoAcquireRemoveLock(Port->RemoveLockPointer, Port)))
        return;
    InterlockedIncrement(&Port->WriteHolders);
    SerialGpsCommand* sent = NULL;
    if (SERWT_SendGpsCommand(Port, command, &sent) && sent != NULL)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kWtGpsWait;
        if (KeWaitForSingleObject(&sent->Done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        {
            WT_TRACE(Port, TRACE_LEVEL_WARNING, "GPS command %u not done in time: cancelled", (unsigned)command);
            IoCancelIrp(sent->Irp);
            if (KeWaitForSingleObject(&sent->Done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
                WT_TRACE(Port, TRACE_LEVEL_ERROR, "GPS command %u abandoned", (unsigned)command);
        }
    }
    if (sent != NULL)
        WT_ReleaseGpsCommand(sent);
    InterlockedDecrement(&Port->WriteHolders);
    IoReleaseRemoveLock(Port->RemoveLockPointer, Port);
}

// Builds the GPS command's write and hands it to the write dispatch. TRUE when the write was
// accepted; *Sent is the command to wait on (the caller releases it) whenever it was built.
// PASSIVE_LEVEL.
BOOLEAN SERWT_SendGpsCommand(_Inout_ PortDeviceExtension* Port, _In_ ULONG Command,
                             _Outptr_result_maybenull_ SerialGpsCommand** Sent)
{
    *Sent = NULL;
    if (Command >= sizeof(kWtGpsCommands) / sizeof(kWtGpsCommands[0]) || Port->DeviceFunction != kWtGpsFunction ||
        Port->BulkOutPipe == kSerNoPipe || !WT_HasThread(Port) || Port->Self == NULL)
        return FALSE;
    const WtGpsText& text = kWtGpsCommands[Command];
    static_assert(sizeof(SerialGpsCommand::Text) >= 10 + 1, "GPS command text");
    SerialGpsCommand* record =
        static_cast<SerialGpsCommand*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SerialGpsCommand), kGpsPoolTag));
    if (record == NULL)
        return FALSE;
    RtlZeroMemory(record, sizeof(*record));
    record->Irp = IoAllocateIrp(Port->Self->StackSize, FALSE);
    if (record->Irp == NULL)
    {
        ExFreePoolWithTag(record, kGpsPoolTag);
        return FALSE;
    }
    KeInitializeEvent(&record->Done, NotificationEvent, FALSE);
    record->References = 2; // the waiter and the completion
    RtlCopyMemory(record->Text, text.Text, text.Length);
    PIRP irp = record->Irp;
    irp->AssociatedIrp.SystemBuffer = record->Text;
    irp->MdlAddress = NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = text.Length;
    next->DeviceObject = Port->Self;
    IoSetCompletionRoutine(irp, SERWT_GpsWriteComplete, record, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    *Sent = record;
    const NTSTATUS status = SERWT_DispatchWrite(Port->Self, irp);
    WT_TRACE(Port, TRACE_LEVEL_INFORMATION, "GPS command \"%s\": 0x%08X", text.Text, (unsigned)status);
    return (BOOLEAN)!NT_ERROR(status);
}

// Completion of a GPS command's write: sets its event and gives up the completion's share.
// Up to DISPATCH_LEVEL.
NTSTATUS SERWT_GpsWriteComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    SerialGpsCommand* record = static_cast<SerialGpsCommand*>(Context);
    KeSetEvent(&record->Done, IO_NO_INCREMENT, FALSE);
    WT_ReleaseGpsCommand(record);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
