// The adapter's pump thread and the pump steps that feed the control and receive machinery:
// post control reads, post data reads, send queued control messages, dispatch received control
// messages. No lock is held across a call into the transport device or the control plane.
#include <ndis.h>

#include "../control/mpreq.h"
#include "../miniport/mptrace.h"
#include "mpusb.h"
#include "mpwork.h"

namespace
{

#define WORK_TRACE(Adapter, Flag, Level, Format, ...)                                                        \
    MP_TRACE((Adapter), kMpFileWork, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Ends the pump thread after telling its starter how it ended: the exited event first, then the
// started event. The thread never touches its creation handle, which belongs to the starter.
DECLSPEC_NORETURN void WORK_EndThread(_In_ MiniportAdapter* Adapter, _In_ NTSTATUS Status,
                                      _In_ BOOLEAN Started)
{
    KeSetEvent(&Adapter->PumpExitedEvent, IO_NO_INCREMENT, FALSE);
    if (!Started)
    {
        Adapter->PumpStartStatus = Status;
        KeSetEvent(&Adapter->PumpStartedEvent, IO_NO_INCREMENT, FALSE);
    }
    PsTerminateSystemThread(Status);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start and stop

// Creates the pump thread and waits until it is ready. PASSIVE_LEVEL only.
NTSTATUS MPWORK_StartPumpThread(_In_ MiniportAdapter* Adapter)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (Adapter->PumpThreadHandle != NULL || Adapter->PumpThread != NULL)
        return STATUS_SUCCESS;

    KeClearEvent(&Adapter->PumpStartedEvent);
    Adapter->PumpStartStatus = STATUS_SUCCESS;
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, MPWORK_PumpThread, Adapter);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        WORK_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "pump thread not created: 0x%08x",
                   (ULONG)status);
        Adapter->PumpThreadHandle = NULL;
        Adapter->PumpThread = NULL;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    Adapter->PumpThreadHandle = handle;
    KeWaitForSingleObject(&Adapter->PumpStartedEvent, Executive, KernelMode, FALSE, NULL);

    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status))
    {
        WORK_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "pump thread not referenced: 0x%08x",
                   (ULONG)status);
        Adapter->PumpThread = NULL;
        return status;
    }
    Adapter->PumpThread = static_cast<PKTHREAD>(object);
    if (NT_SUCCESS(ZwClose(handle)))
        Adapter->PumpThreadHandle = NULL;

    // A thread that gave up is joined at once, so that a later start can try again.
    if (!NT_SUCCESS(Adapter->PumpStartStatus))
    {
        status = Adapter->PumpStartStatus;
        WORK_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "pump thread did not start: 0x%08x",
                   (ULONG)status);
        KeWaitForSingleObject(Adapter->PumpThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Adapter->PumpThread);
        Adapter->PumpThread = NULL;
        if (Adapter->PumpThreadHandle != NULL)
            ZwClose(Adapter->PumpThreadHandle);
        Adapter->PumpThreadHandle = NULL;
        KeClearEvent(&Adapter->PumpExitedEvent);
        return status;
    }
    return STATUS_SUCCESS;
}

// Stops the pump thread; a concurrent stop waits until the first one is done. PASSIVE_LEVEL only.
NTSTATUS MPWORK_StopPumpThread(_In_ MiniportAdapter* Adapter)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (InterlockedIncrement(&Adapter->PumpStopCount) > 1)
    {
        while (ReadPointerNoFence((PVOID volatile*)&Adapter->PumpThreadHandle) != NULL ||
               ReadPointerNoFence((PVOID volatile*)&Adapter->PumpThread) != NULL)
            MPMAIN_Sleep(kMpStopPollInterval);
        InterlockedDecrement(&Adapter->PumpStopCount);
        return STATUS_SUCCESS;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (Adapter->PumpThreadHandle != NULL || Adapter->PumpThread != NULL)
    {
        KeClearEvent(&Adapter->PumpExitedEvent);
        KeSetEvent(&Adapter->PumpStopEvent, IO_NO_INCREMENT, FALSE);
        if (Adapter->PumpThread != NULL)
        {
            status = KeWaitForSingleObject(Adapter->PumpThread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(Adapter->PumpThread);
            KeClearEvent(&Adapter->PumpExitedEvent);
            KeClearEvent(&Adapter->PumpStopEvent); // a thread that had ended already left it set
            if (Adapter->PumpThreadHandle != NULL)
                ZwClose(Adapter->PumpThreadHandle);
            InterlockedExchangePointer((PVOID volatile*)&Adapter->PumpThread, NULL);
        }
        else
        {
            status = KeWaitForSingleObject(&Adapter->PumpExitedEvent, Executive, KernelMode, FALSE, NULL);
            KeClearEvent(&Adapter->PumpExitedEvent);
            KeClearEvent(&Adapter->PumpStopEvent);
            ZwClose(Adapter->PumpThreadHandle);
        }
        InterlockedExchangePointer((PVOID volatile*)&Adapter->PumpThreadHandle, NULL);
        WORK_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "pump thread stopped");
    }
    InterlockedDecrement(&Adapter->PumpStopCount);
    return status;
}

// The pump thread: waits for its stop and kick events (stop wins) and runs pump passes after
// each kick. PASSIVE_LEVEL.
void MPWORK_PumpThread(_In_ PVOID StartContext)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(StartContext);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        WORK_EndThread(adapter, STATUS_UNSUCCESSFUL, FALSE);
    PKWAIT_BLOCK waitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(g_Mp.PoolType, MpPumpEventCount * sizeof(KWAIT_BLOCK), kMpTagGeneral));
    if (waitBlocks == NULL)
    {
        WORK_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL,
                   "pump thread: no memory for its wait blocks");
        WORK_EndThread(adapter, STATUS_NO_MEMORY, FALSE);
    }
    KeSetEvent(&adapter->PumpStartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;)
    {
        NTSTATUS status = KeWaitForMultipleObjects(MpPumpEventCount, adapter->PumpWaitArray, WaitAny,
                                                   Executive, KernelMode, FALSE, NULL, waitBlocks);
        if (status == STATUS_WAIT_0 + MpPumpStop)
        {
            KeClearEvent(&adapter->PumpStopEvent);
            break;
        }
        if (status == STATUS_WAIT_0 + MpPumpKick)
        {
            // Cleared before the passes, so a kick that arrives meanwhile is not lost.
            KeClearEvent(&adapter->PumpKickEvent);
            MPWORK_RunPump(adapter);
        }
    }
    ExFreePoolWithTag(waitBlocks, kMpTagGeneral);
    WORK_EndThread(adapter, STATUS_SUCCESS, TRUE);
}

// ---------------------------------------------------------------------------------------------
// Pump passes and steps

// Runs passes until one does nothing; every step runs in every pass. PASSIVE_LEVEL.
void MPWORK_RunPump(_In_ MiniportAdapter* Adapter)
{
    BOOLEAN work;
    do
    {
        work = MPWORK_PostControlReads(Adapter);
        work = (BOOLEAN)(MPWORK_PostDataReads(Adapter) | work);
        work = (BOOLEAN)(MPWORK_SendQueuedControl(Adapter) | work);
        work = (BOOLEAN)(MPWORK_DispatchControlMessages(Adapter) | work);
    } while (work);
}

// Posts a control read into every free buffer while the adapter is operational. A read the
// transport device failed at once, or one that found no IRP, ends the step without counting as
// work; after a read completed with an error the step first waits a little. Sets the
// control-read-posted event when a read reached the transport device. Up to DISPATCH_LEVEL (the
// pause only at PASSIVE_LEVEL); takes the control-read lock.
BOOLEAN MPWORK_PostControlReads(_In_ MiniportAdapter* Adapter)
{
    if (InterlockedExchange(&Adapter->ControlReadErrorSeen, 0) != 0 && KeGetCurrentIrql() == PASSIVE_LEVEL)
        MPMAIN_Sleep(kMpControlReadRetryDelay);

    BOOLEAN posted = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlReadLock, &irql);
    while (MpIsOperational(Adapter) && !IsListEmpty(&Adapter->ControlReadFreeList))
    {
        ControlReadBuffer* buffer =
            CONTAINING_RECORD(RemoveHeadList(&Adapter->ControlReadFreeList), ControlReadBuffer, Link);
        InsertTailList(&Adapter->ControlReadPostedList, &buffer->Link);
        InterlockedIncrement(&Adapter->ControlReadsPosted);
        KeReleaseSpinLock(&Adapter->ControlReadLock, irql);

        NTSTATUS status = MPUSB_PostControlRead(Adapter, buffer);

        KeAcquireSpinLock(&Adapter->ControlReadLock, &irql);
        if (status == STATUS_INSUFFICIENT_RESOURCES)
        {
            // No IRP: the buffer was never handed over and is free again.
            RemoveEntryList(&buffer->Link);
            InsertHeadList(&Adapter->ControlReadFreeList, &buffer->Link);
            InterlockedDecrement(&Adapter->ControlReadsPosted);
            break;
        }
        if (!NT_SUCCESS(status))
            break;
        posted = TRUE;
    }
    KeReleaseSpinLock(&Adapter->ControlReadLock, irql);

    if (posted)
        KeSetEvent(&Adapter->FirstControlReadEvent, IO_NO_INCREMENT, FALSE);
    return posted;
}

// Posts a data read into every free receive record while the adapter is connected, operational
// and not paused. A read the transport device failed at once (its record is free again) or one
// that found no IRP ends the step, so a refusing device cannot keep the loop turning. Up to
// DISPATCH_LEVEL (it also runs on the thread that returns receives); takes the receive lock.
BOOLEAN MPWORK_PostDataReads(_In_ MiniportAdapter* Adapter)
{
    if (ReadAcquire(&Adapter->Disconnected) != 0)
        return FALSE;
    BOOLEAN posted = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ReceiveLock, &irql);
    while (MpIsOperational(Adapter) && !MPMAIN_IsPaused(Adapter) && !IsListEmpty(&Adapter->ReceiveFreeList))
    {
        ReceiveRecord* record = CONTAINING_RECORD(RemoveHeadList(&Adapter->ReceiveFreeList), ReceiveRecord, Link);
        InsertTailList(&Adapter->ReceiveReadList, &record->Link);
        InterlockedIncrement(&Adapter->ReceiveRecordsOutstanding);
        InterlockedDecrement(&Adapter->ReceiveFreeCount);
        InterlockedIncrement(&Adapter->ReceiveReadsPosted);
        KeReleaseSpinLock(&Adapter->ReceiveLock, irql);

        NTSTATUS status = MPUSB_PostDataRead(Adapter, record);

        KeAcquireSpinLock(&Adapter->ReceiveLock, &irql);
        if (!NT_SUCCESS(status))
        {
            // No IRP: the record stays on the in-flight list without a request until the halt
            // drain. A refusal: the completion has put the record back already.
            WORK_TRACE(Adapter, kVtTraceRxData, TRACE_LEVEL_WARNING, "data read not posted: 0x%08x",
                       (ULONG)status);
            break;
        }
        posted = TRUE;
    }
    KeReleaseSpinLock(&Adapter->ReceiveLock, irql);
    return posted;
}

// Sends queued control messages once the version exchange has succeeded. A message whose service
// has VTMPMaxPendingRPXReqs requests outstanding goes to the tail of the queue and ends the pass;
// a message that could not be sent for lack of memory goes back to the head and ends the pass.
// Up to DISPATCH_LEVEL; takes the control queue lock.
BOOLEAN MPWORK_SendQueuedControl(_In_ MiniportAdapter* Adapter)
{
    if (ReadUCharAcquire(&Adapter->VersionObtained) == 0)
        return FALSE;
    BOOLEAN sent = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
    while (!IsListEmpty(&Adapter->ControlSendQueue))
    {
        ControlSendItem* item =
            CONTAINING_RECORD(RemoveHeadList(&Adapter->ControlSendQueue), ControlSendItem, Link);
        UCHAR service = item->Message[kRpxEnvelopeService];
        if ((ULONG)ReadNoFence(&Adapter->OutstandingRequests[service]) >= Adapter->VTMPMaxPendingRPXReqs)
        {
            InsertTailList(&Adapter->ControlSendQueue, &item->Link);
            break;
        }
        KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);

        NTSTATUS status = MPUSB_SendControlMessage(Adapter, item->Message, item->Length);

        KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
        if (status == STATUS_UNSUCCESSFUL)
        {
            WORK_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                       "service 0x%02x message kept for the next pass", service);
            InsertHeadList(&Adapter->ControlSendQueue, &item->Link);
            break;
        }
        MPUSB_FreeControlSendItem(item);
        InterlockedDecrement(&Adapter->ControlQueuedCount);
        sent = TRUE;
    }
    KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);
    return sent;
}

// Hands every ready buffer to the control plane, one at a time in arrival order, on one thread at
// a time: a pass that finds another thread dispatching leaves the ready list to it. A failed read
// is dropped by the control plane and counts as no work. PASSIVE_LEVEL; takes the control-read
// lock between messages.
BOOLEAN MPWORK_DispatchControlMessages(_In_ MiniportAdapter* Adapter)
{
    if (InterlockedCompareExchange(&Adapter->PumpDispatching, 1, 0) != 0)
        return FALSE;
    BOOLEAN dispatched = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlReadLock, &irql);
    while (!IsListEmpty(&Adapter->ControlReadReadyList))
    {
        ControlReadBuffer* buffer =
            CONTAINING_RECORD(RemoveHeadList(&Adapter->ControlReadReadyList), ControlReadBuffer, Link);
        KeReleaseSpinLock(&Adapter->ControlReadLock, irql);

        BOOLEAN good = (BOOLEAN)NT_SUCCESS(buffer->Status);
        MPREQ_ReceiveRpxMessage(Adapter, buffer);

        KeAcquireSpinLock(&Adapter->ControlReadLock, &irql);
        InsertTailList(&Adapter->ControlReadFreeList, &buffer->Link);
        InterlockedDecrement(&Adapter->ControlReadsPosted);
        if (good)
            dispatched = TRUE;
    }
    KeReleaseSpinLock(&Adapter->ControlReadLock, irql);
    InterlockedExchange(&Adapter->PumpDispatching, 0);

    // A message that arrived while another pass skipped the step is not left behind.
    KeAcquireSpinLock(&Adapter->ControlReadLock, &irql);
    BOOLEAN more = (BOOLEAN)!IsListEmpty(&Adapter->ControlReadReadyList);
    KeReleaseSpinLock(&Adapter->ControlReadLock, irql);
    if (more)
        MPMAIN_KickPump(Adapter);
    return dispatched;
}
