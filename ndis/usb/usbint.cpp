// The interrupt thread of the transport device. It keeps one interrupt-IN transfer outstanding on
// the function's interrupt pipe and acts on the CDC notifications that arrive there (above all
// RESPONSE_AVAILABLE, which wakes the dispatch thread's response fetch), completes at
// PASSIVE_LEVEL the IRPs that completion and cancel routines put on the four completion lists, and
// runs the selective-suspend work that may not run in a completion routine or DPC. A function
// without an interrupt pipe still gets the thread: it then serves only the lists and the idle work.
#include <ndis.h>

#include "../../common/vtcommon.h"
#include "../data/mpusb.h"
#include "usbdev.h"
#include "usbtrace.h"

namespace {

#define INT_TRACE(Extension, Flag, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileInt, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr LONGLONG kIntMillisecond = -10000LL; // relative, 100 ns units
constexpr LONGLONG kIntWaitTimeout = 5000 * kIntMillisecond;
constexpr LONGLONG kIntStateTraceInterval = 50000000LL; // 5 s of system time
constexpr LONGLONG kIntFailureSleep = 4 * kIntMillisecond;
constexpr LONGLONG kIntIdleSubmitSleep = 1 * kIntMillisecond;
constexpr LONGLONG kIntUplinkAckWait = 10000 * kIntMillisecond;
constexpr LONGLONG kIntStopPoll = 300 * kIntMillisecond;
constexpr LONGLONG kIntPauseAckPoll = 1000 * kIntMillisecond;
constexpr USHORT kIntFailureLimit = 3;
constexpr KPRIORITY kIntThreadPriority = 31;
constexpr ULONG kIntUrbSize = 128;
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) <= kIntUrbSize, "the interrupt URB fits its block");

// Slots of the interrupt thread's wait array, in wait order: the lowest signalled slot is served
// first.
enum IntWaitSlot : ULONG {
    IntSlotIrpDone = 0,
    IntSlotStop = 1,
    IntSlotPause = 2,
    IntSlotResume = 3,
    IntSlotReadList = 4,
    IntSlotWriteList = 5,
    IntSlotControlList = 6,
    IntSlotNotifyList = 7,
    IntSlotIdleRecord = 8,
    IntSlotIdleDeferralEnd = 9,
    IntSlotIdleTimer = 10,
    IntSlotIdleDeferralStart = 11,
    IntSlotStateTrace = 12,
    IntSlotCount = 13,
};
static_assert(IntSlotCount == kUsbInterruptWaitSlots, "one wait slot per interrupt-thread event");

// A CDC notification as read from the interrupt pipe (little-endian): an 8-byte header, then
// wLength data bytes.
constexpr ULONG kCdcHeaderSize = 8;
constexpr ULONG kCdcOffsetNotification = 1;
constexpr ULONG kCdcOffsetValue = 2;
constexpr ULONG kCdcOffsetIndex = 4;
constexpr ULONG kCdcOffsetLength = 6;
constexpr ULONG kCdcOffsetDownlinkRate = 8;
constexpr ULONG kCdcOffsetUplinkRate = 12;
constexpr ULONG kCdcSpeedChangeSize = 16; // header and two u32 bit rates
constexpr ULONG kCdcSerialStateSize = 10; // header and the u16 state bitmap

enum CdcNotification : UCHAR {
    CdcNetworkConnection = 0x00,
    CdcResponseAvailable = 0x01,
    CdcSerialState = 0x20,
    CdcConnectionSpeedChange = 0x2A,
};
constexpr USHORT kCdcDisconnected = 0;

// The thread's own state: touched by nobody else.
struct IntThreadState {
    TransportDeviceExtension* Ext;
    PURB Urb;
    PKWAIT_BLOCK WaitBlocks;
    KEVENT StateTraceEvent;
    LARGE_INTEGER LastStateTrace;
    NTSTATUS LastIdleStatus;
    USHORT SubmitFailures;
    USHORT TransferFailures;
    BOOLEAN Paused;
    BOOLEAN Stopping;
    BOOLEAN AckOwed;
    BOOLEAN Deferring;     // the idle callback powers down: idle completion records wait
    BOOLEAN RecordWaiting; // an idle completion record arrived during the deferral
};

USHORT INT_ReadU16(_In_reads_bytes_(2) const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }

ULONG INT_ReadU32(_In_reads_bytes_(4) const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

LARGE_INTEGER INT_Relative(_In_ LONGLONG Interval)
{
    LARGE_INTEGER value;
    value.QuadPart = Interval;
    return value;
}

// The interrupt pipe of the control interface's kept copy, or NULL when the function has none.
// PASSIVE_LEVEL; no lock (the copies change only while the device is configured).
const USBD_PIPE_INFORMATION* INT_InterruptPipe(_In_ const TransportDeviceExtension* Extension)
{
    if (Extension->InterruptPipe == kUsbNoPipe || Extension->ControlInterface >= kUsbInterfaceSlots)
        return NULL;
    const USBD_INTERFACE_INFORMATION* copy = Extension->InterfaceCopy[Extension->ControlInterface];
    if (copy == NULL || Extension->InterruptPipe >= copy->NumberOfPipes)
        return NULL;
    return &copy->Pipes[Extension->InterruptPipe];
}

BOOLEAN INT_HasPipe(_In_ const TransportDeviceExtension* Extension)
{
    return (BOOLEAN)(Extension->InterruptBuffer != NULL && Extension->InterruptIrp != NULL);
}

// ----- Notifications

// RESPONSE_AVAILABLE: counts the response for the interface the modem names and wakes the dispatch
// thread that watches it. The lookups take the event table's lock themselves, so none is held
// here; the count is raised atomically and the event set afterwards. PASSIVE_LEVEL.
void INT_ResponseAvailable(_Inout_ TransportDeviceExtension* Extension, _In_ USHORT InterfaceIndex)
{
    if (InterfaceIndex >= kMpEventTableInterfaces)
    {
        INT_TRACE(Extension, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                  "discard RESPONSE_AVAILABLE: interface %u is out of range", InterfaceIndex);
        return;
    }
    volatile LONG* counter = USBEVT_GetCounter(Extension->Self, InterfaceIndex);
    PKEVENT event = USBEVT_GetEvent(Extension->Self, InterfaceIndex);
    if (counter == NULL || event == NULL)
    {
        INT_TRACE(Extension, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                  "discard RESPONSE_AVAILABLE: no response record for interface %u", InterfaceIndex);
        return;
    }
    LONG count = InterlockedIncrement(counter);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    INT_TRACE(Extension, kVtTraceEncapsulated, TRACE_LEVEL_VERBOSE, "response available on interface %u (%d waiting)",
              InterfaceIndex, count);
}

// CONNECTION_SPEED_CHANGE: a downlink rate of 0 pauses the read threads, any other resumes them;
// the uplink rate switches the write thread's sending, and an uplink-off is waited for (bounded).
// PASSIVE_LEVEL.
void INT_ConnectionSpeedChange(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG DownlinkRate,
                               _In_ ULONG UplinkRate)
{
    INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "connection speed: downlink %u, uplink %u bit/s",
              DownlinkRate, UplinkRate);
    USBRD_PauseResumeRead(Extension, (BOOLEAN)(DownlinkRate == 0));
    if (UplinkRate != 0)
    {
        KeSetEvent(&Extension->UplinkOnEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeClearEvent(&Extension->UplinkOffAckEvent);
    KeSetEvent(&Extension->UplinkOffEvent, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout = INT_Relative(kIntUplinkAckWait);
    if (KeWaitForSingleObject(&Extension->UplinkOffAckEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        INT_TRACE(Extension, kVtTraceWrite, TRACE_LEVEL_WARNING, "uplink off not acknowledged within 10 s");
}

// ----- Completion lists

// Drains all four lists; the thread does it on its way out, so nothing that reached a list before
// the thread ended keeps its remove-lock reference. PASSIVE_LEVEL; takes each list's lock in turn.
void INT_DrainAllLists(_Inout_ TransportDeviceExtension* Extension)
{
    USBUTL_DrainCompletionList(Extension, &Extension->ReadCompletionList, &Extension->ReadLock, UsbQueueRead);
    USBUTL_DrainCompletionList(Extension, &Extension->WriteCompletionList, &Extension->WriteLock, UsbQueueWrite);
    USBUTL_DrainCompletionList(Extension, &Extension->ControlCompletionList, &Extension->ControlLock,
                               UsbQueueControl);
    USBUTL_DrainCompletionList(Extension, &Extension->NotifyCompletionList, &Extension->PowerLock, UsbQueueControl);
}

// ----- The interrupt transfer

// Posts the interrupt transfer when no IRP is pending, the function has an interrupt pipe, the
// thread is not paused and the device is not suspended. Three failed calls in a row pause the
// thread until a resume. PASSIVE_LEVEL (the interrupt thread); no lock.
void INT_PostTransfer(_Inout_ IntThreadState* State)
{
    TransportDeviceExtension* ext = State->Ext;
    if (ext->InterruptIrpPending || !INT_HasPipe(ext) || State->Paused || ReadUCharNoFence(&ext->Suspended))
        return;
    const USBD_PIPE_INFORMATION* pipe = INT_InterruptPipe(ext);
    if (pipe == NULL)
        return;

    PURB urb = State->Urb;
    RtlZeroMemory(urb, kIntUrbSize);
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = ext->InterruptBufferSize;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = ext->InterruptBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = NULL;

    PIRP irp = ext->InterruptIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, USBINT_InterruptComplete, ext, TRUE, TRUE, TRUE);

    WriteUCharNoFence(&ext->InterruptIrpPending, 1);
    NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
    if (NT_SUCCESS(status))
    {
        State->SubmitFailures = 0;
        return;
    }
    // The completion routine has run for the failed call as well: slot 0 takes the IRP back.
    if (State->SubmitFailures < kIntFailureLimit)
        ++State->SubmitFailures;
    INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt transfer not posted: 0x%08x (%u in a row)",
              (ULONG)status, State->SubmitFailures);
    if (State->SubmitFailures >= kIntFailureLimit)
    {
        State->Paused = TRUE;
        INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt reading paused until a resume");
    }
}

// Slot 0: the interrupt IRP came back. Records its status and acts on the notification it carries,
// or counts the failure. Returns FALSE when the thread is to end. PASSIVE_LEVEL.
BOOLEAN INT_TransferDone(_Inout_ IntThreadState* State)
{
    TransportDeviceExtension* ext = State->Ext;
    KeClearEvent(&ext->InterruptIrpDoneEvent);
    WriteUCharNoFence(&ext->InterruptIrpPending, 0);
    if (State->AckOwed)
    {
        KeSetEvent(&ext->InterruptPauseAckEvent, IO_NO_INCREMENT, FALSE);
        State->AckOwed = FALSE;
    }

    PIRP irp = ext->InterruptIrp;
    const NTSTATUS irpStatus = irp != NULL ? irp->IoStatus.Status : STATUS_UNSUCCESSFUL;
    const USBD_STATUS urbStatus = State->Urb != NULL ? State->Urb->UrbHeader.Status : USBD_STATUS_SUCCESS;
    WriteNoFence(&ext->InterruptStatus,
        (urbStatus == USBD_STATUS_DEVICE_GONE || urbStatus == USBD_STATUS_XACT_ERROR || irpStatus == STATUS_NO_SUCH_DEVICE)
            ? STATUS_NO_SUCH_DEVICE
            : irpStatus);

    if (State->Stopping)
        return FALSE;
    if (!INT_HasPipe(ext))
        return TRUE;

    // A transfer that brought a notification before the pause's cancel reached it still counts:
    // dropping it would lose a response-available the device sends only once.
    if (NT_SUCCESS(irpStatus) && USBD_SUCCESS(urbStatus))
    {
        // The stack reports what it moved; never more than the buffer holds.
        ULONG length = State->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (length > ext->InterruptBufferSize)
            length = ext->InterruptBufferSize;
        USBUTL_HexDump(ext->InterruptBuffer, length, ext->InterruptBufferSize, "INTData", ext, kVtTraceUsb,
                       TRACE_LEVEL_VERBOSE);
        State->TransferFailures = 0;
        USBINT_ProcessNotification(ext, static_cast<const UCHAR*>(ext->InterruptBuffer), length);
        return TRUE;
    }
    if (State->Paused)
        return TRUE;

    if (State->TransferFailures < kIntFailureLimit)
        ++State->TransferFailures;
    INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt transfer failed: 0x%08x, URB 0x%08x (%u in a row)",
              (ULONG)irpStatus, (ULONG)urbStatus, State->TransferFailures);
    if (UsbIsUsable(ext))
        USBREQ_ResetInterruptPipe(ext->Self);
    if (State->TransferFailures >= kIntFailureLimit || irpStatus == STATUS_DEVICE_NOT_CONNECTED)
    {
        State->TransferFailures = kIntFailureLimit;
        State->Paused = TRUE;
        INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt reading paused until a resume");
    }
    USBUTL_Sleep(&ext->SleepEvent, kIntFailureSleep);
    return TRUE;
}

// Writes the device's state to the trace. PASSIVE_LEVEL.
void INT_TraceState(_Inout_ IntThreadState* State)
{
    TransportDeviceExtension* ext = State->Ext;
    KeClearEvent(&State->StateTraceEvent);
    KeQuerySystemTime(&State->LastStateTrace);
    INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_VERBOSE,
              "state 0x%04x, pending %u, paused %u, suspended %u, failures %u/%u, interrupt status 0x%08x, "
              "outstanding IRPs %d",
              ReadUShortNoFence(&ext->DeviceState), ext->InterruptIrpPending, State->Paused, ReadUCharNoFence(&ext->Suspended), State->SubmitFailures,
              State->TransferFailures, (ULONG)ext->InterruptStatus, ext->OutstandingIrps);
}

// Serves one signalled slot. Returns FALSE when the thread is to end. PASSIVE_LEVEL (the interrupt
// thread); takes the lock of a list it drains.
BOOLEAN INT_ServeSlot(_Inout_ IntThreadState* State, _In_ ULONG Slot)
{
    TransportDeviceExtension* ext = State->Ext;
    switch (Slot)
    {
    case IntSlotIrpDone:
        return INT_TransferDone(State);

    case IntSlotStop:
        KeClearEvent(&ext->InterruptStopEvent);
        State->Stopping = TRUE;
        if (!ext->InterruptIrpPending)
            return FALSE;
        // The thread leaves once slot 0 reports the cancelled transfer back.
        IoCancelIrp(ext->InterruptIrp);
        return TRUE;

    case IntSlotPause:
        KeClearEvent(&ext->InterruptPauseEvent);
        State->Paused = TRUE;
        if (ext->InterruptIrpPending)
        {
            IoCancelIrp(ext->InterruptIrp);
            State->AckOwed = TRUE;
        }
        else
        {
            KeSetEvent(&ext->InterruptPauseAckEvent, IO_NO_INCREMENT, FALSE);
        }
        return TRUE;

    case IntSlotResume:
        // The failure counts stay: one more failure after a resume pauses the thread again.
        KeClearEvent(&ext->InterruptResumeEvent);
        State->Paused = FALSE;
        WriteNoFence(&ext->InterruptStatus, STATUS_SUCCESS);
        USBPWR_ArmIdleTimer(ext, 0, FALSE, "interrupt resume");
        return TRUE;

    case IntSlotReadList:
        KeClearEvent(&ext->ReadListEvent);
        USBUTL_DrainCompletionList(ext, &ext->ReadCompletionList, &ext->ReadLock, UsbQueueRead);
        return TRUE;
    case IntSlotWriteList:
        KeClearEvent(&ext->WriteListEvent);
        USBUTL_DrainCompletionList(ext, &ext->WriteCompletionList, &ext->WriteLock, UsbQueueWrite);
        return TRUE;
    case IntSlotControlList:
        KeClearEvent(&ext->ControlListEvent);
        USBUTL_DrainCompletionList(ext, &ext->ControlCompletionList, &ext->ControlLock, UsbQueueControl);
        return TRUE;
    case IntSlotNotifyList:
        KeClearEvent(&ext->NotifyListEvent);
        USBUTL_DrainCompletionList(ext, &ext->NotifyCompletionList, &ext->PowerLock, UsbQueueControl);
        return TRUE;

    case IntSlotIdleRecord:
        KeClearEvent(&ext->IdleRecordEvent);
        if (State->Deferring)
            State->RecordWaiting = TRUE;
        else
            USBPWR_ProcessIdleCompletion(ext);
        return TRUE;
    case IntSlotIdleDeferralEnd:
        KeClearEvent(&ext->IdleDeferralEndEvent);
        if (State->RecordWaiting)
        {
            State->RecordWaiting = FALSE;
            USBPWR_ProcessIdleCompletion(ext);
        }
        State->Deferring = FALSE;
        return TRUE;
    case IntSlotIdleTimer:
        // The submission clears the event too; clearing it here first keeps a refused
        // submission from waking the thread again at once.
        KeClearEvent(&ext->IdleTimerEvent);
        if (State->LastIdleStatus != STATUS_DELETE_PENDING && ext->InterruptStatus != STATUS_NO_SUCH_DEVICE)
            State->LastIdleStatus = USBPWR_SubmitIdleRequest(ext);
        USBUTL_Sleep(&ext->SleepEvent, kIntIdleSubmitSleep);
        return TRUE;
    case IntSlotIdleDeferralStart:
        KeClearEvent(&ext->IdleDeferralStartEvent);
        State->Deferring = TRUE;
        return TRUE;

    case IntSlotStateTrace:
        INT_TraceState(State);
        return TRUE;

    default:
        INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread: unexpected wait result %u", Slot);
        return TRUE;
    }
}

// Allocates what the thread holds: with an interrupt pipe the URB and the IRP (and the priority is
// raised), in any case the wait blocks. PASSIVE_LEVEL.
NTSTATUS INT_AllocateThreadResources(_Inout_ IntThreadState* State)
{
    TransportDeviceExtension* ext = State->Ext;
    if (ext->InterruptBuffer != NULL)
    {
        State->Urb = static_cast<PURB>(ExAllocatePoolWithTag(g_Mp.PoolType, kIntUrbSize, kUsbPoolTag));
        if (State->Urb == NULL)
            return STATUS_NO_MEMORY;
        RtlZeroMemory(State->Urb, kIntUrbSize);
        ext->InterruptIrp = IoAllocateIrp((CCHAR)(ext->LowerDevice->StackSize + 1), FALSE);
        if (ext->InterruptIrp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        KeSetPriorityThread(KeGetCurrentThread(), kIntThreadPriority);
    }
    State->WaitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePoolWithTag(g_Mp.PoolType, IntSlotCount * sizeof(KWAIT_BLOCK), kUsbPoolTag));
    if (State->WaitBlocks == NULL)
        return STATUS_NO_MEMORY;
    return STATUS_SUCCESS;
}

// Frees what the thread holds, the interrupt buffer included. PASSIVE_LEVEL.
void INT_FreeThreadResources(_Inout_ IntThreadState* State)
{
    TransportDeviceExtension* ext = State->Ext;
    if (State->Urb != NULL)
        ExFreePoolWithTag(State->Urb, kUsbPoolTag);
    State->Urb = NULL;
    if (ext->InterruptIrp != NULL)
    {
        IoReuseIrp(ext->InterruptIrp, STATUS_SUCCESS);
        IoFreeIrp(ext->InterruptIrp);
    }
    ext->InterruptIrp = NULL;
    if (State->WaitBlocks != NULL)
        ExFreePoolWithTag(State->WaitBlocks, kUsbPoolTag);
    State->WaitBlocks = NULL;
    if (ext->InterruptBuffer != NULL)
        ExFreePoolWithTag(ext->InterruptBuffer, kUsbPoolTag);
    ext->InterruptBuffer = NULL;
    ext->InterruptBufferSize = 0;
}

void INT_FillWaitArray(_Inout_ IntThreadState* State)
{
    TransportDeviceExtension* ext = State->Ext;
    PVOID* slots = ext->InterruptWaitArray;
    slots[IntSlotIrpDone] = &ext->InterruptIrpDoneEvent;
    slots[IntSlotStop] = &ext->InterruptStopEvent;
    slots[IntSlotPause] = &ext->InterruptPauseEvent;
    slots[IntSlotResume] = &ext->InterruptResumeEvent;
    slots[IntSlotReadList] = &ext->ReadListEvent;
    slots[IntSlotWriteList] = &ext->WriteListEvent;
    slots[IntSlotControlList] = &ext->ControlListEvent;
    slots[IntSlotNotifyList] = &ext->NotifyListEvent;
    slots[IntSlotIdleRecord] = &ext->IdleRecordEvent;
    slots[IntSlotIdleDeferralEnd] = &ext->IdleDeferralEndEvent;
    slots[IntSlotIdleTimer] = &ext->IdleTimerEvent;
    slots[IntSlotIdleDeferralStart] = &ext->IdleDeferralStartEvent;
    slots[IntSlotStateTrace] = &State->StateTraceEvent;
    ext->InterruptStateTraceEvent = &State->StateTraceEvent;
}

} // namespace

KSTART_ROUTINE USBINT_InterruptThread;

// The interrupt thread: posts the interrupt transfer, serves its 13 events and, on the way out,
// completes what is left on the four completion lists. PASSIVE_LEVEL; context: the extension.
void USBINT_InterruptThread(_In_ PVOID Context)
{
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(Context);
    IntThreadState state = {};
    state.Ext = ext;
    state.LastIdleStatus = STATUS_SUCCESS;
    KeInitializeEvent(&state.StateTraceEvent, NotificationEvent, FALSE);

    NTSTATUS status = INT_AllocateThreadResources(&state);
    if (!NT_SUCCESS(status))
    {
        // The starter waits for the started event without limit and reports the failure.
        INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread not started: 0x%08x", (ULONG)status);
        INT_FreeThreadResources(&state);
        ext->InterruptThreadStatus = status;
        KeSetEvent(&ext->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&ext->InterruptStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(status);
    }

    WriteUCharNoFence(&ext->InterruptIrpPending, 0);
    KeClearEvent(&ext->InterruptIrpDoneEvent);
    KeClearEvent(&ext->InterruptStopEvent);
    KeClearEvent(&ext->InterruptPauseEvent);
    KeClearEvent(&ext->InterruptResumeEvent);
    INT_FillWaitArray(&state);
    KeQuerySystemTime(&state.LastStateTrace);

    BOOLEAN started = FALSE;
    for (;;)
    {
        INT_PostTransfer(&state);
        if (!started)
        {
            started = TRUE;
            ext->InterruptThreadStatus = STATUS_SUCCESS;
            KeSetEvent(&ext->InterruptStartedEvent, IO_NO_INCREMENT, FALSE);
        }
        LARGE_INTEGER timeout = INT_Relative(kIntWaitTimeout);
        NTSTATUS wait = KeWaitForMultipleObjects(IntSlotCount, ext->InterruptWaitArray, WaitAny, Executive, KernelMode,
                                                 FALSE, &timeout, state.WaitBlocks);
        if (wait == STATUS_TIMEOUT)
        {
            INT_TraceState(&state);
            continue;
        }
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (now.QuadPart - state.LastStateTrace.QuadPart >= kIntStateTraceInterval)
        {
            state.LastStateTrace = now;
            KeSetEvent(&state.StateTraceEvent, IO_NO_INCREMENT, FALSE);
        }
        if (!INT_ServeSlot(&state, (ULONG)(wait - STATUS_WAIT_0)))
            break;
    }

    INT_DrainAllLists(ext);
    ext->InterruptWaitArray[IntSlotStateTrace] = NULL;
    ext->InterruptStateTraceEvent = NULL;
    INT_FreeThreadResources(&state);
    INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "interrupt thread ends");
    // A pauser that waits for an acknowledgement from a thread that is gone is released.
    KeSetEvent(&ext->InterruptPauseAckEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&ext->InterruptExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Starts the interrupt thread, with the interrupt buffer when the function has an interrupt pipe,
// and waits until it runs. Returns the thread's own failure when it gave up. PASSIVE_LEVEL.
NTSTATUS USBINT_StartInterruptThread(_In_ PDEVICE_OBJECT Device)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (ext->InterruptThread != NULL || ext->InterruptThreadHandle != NULL)
        return STATUS_SUCCESS;

    const USBD_PIPE_INFORMATION* pipe = ext->LowerDevice != NULL ? INT_InterruptPipe(ext) : NULL;
    if (pipe != NULL && pipe->MaximumPacketSize == 0)
    {
        INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt pipe %u has no packet size: not read",
                  ext->InterruptPipe);
        pipe = NULL;
    }
    if (pipe != NULL)
    {
        ext->InterruptBuffer = ExAllocatePoolWithTag(g_Mp.PoolType, pipe->MaximumPacketSize, kUsbPoolTag);
        if (ext->InterruptBuffer == NULL)
            return STATUS_NO_MEMORY;
        RtlZeroMemory(ext->InterruptBuffer, pipe->MaximumPacketSize);
        ext->InterruptBufferSize = pipe->MaximumPacketSize;
    }

    KeClearEvent(&ext->InterruptStartedEvent);
    ext->InterruptThreadStatus = STATUS_UNSUCCESSFUL;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, USBINT_InterruptThread, ext);
    if (!NT_SUCCESS(status))
    {
        INT_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "interrupt thread not created: 0x%08x", (ULONG)status);
        InterlockedExchangePointer(&ext->InterruptThreadHandle, NULL);
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->InterruptThread), NULL);
        if (ext->InterruptBuffer != NULL)
            ExFreePoolWithTag(ext->InterruptBuffer, kUsbPoolTag);
        ext->InterruptBuffer = NULL;
        ext->InterruptBufferSize = 0;
        return status;
    }
    InterlockedExchangePointer(&ext->InterruptThreadHandle, handle);
    KeWaitForSingleObject(&ext->InterruptStartedEvent, Executive, KernelMode, FALSE, NULL);

    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL);
    if (!NT_SUCCESS(status))
        return status;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->InterruptThread), thread);
    status = ZwClose(handle);
    if (!NT_SUCCESS(status))
        return status;
    InterlockedExchangePointer(&ext->InterruptThreadHandle, NULL);
    return ext->InterruptThreadStatus;
}

// Stops the interrupt thread and waits until it has ended; a second caller waits until the first
// is done. PASSIVE_LEVEL; no lock.
NTSTATUS USBINT_StopInterruptThread(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (InterlockedIncrement(&Extension->InterruptStopUsers) > 1)
    {
        while (InterlockedCompareExchangePointer(&Extension->InterruptThreadHandle, NULL, NULL) != NULL ||
               InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->InterruptThread), NULL,
                                                 NULL) != NULL)
            USBUTL_Sleep(&Extension->SleepEvent, kIntStopPoll);
        InterlockedDecrement(&Extension->InterruptStopUsers);
        return STATUS_SUCCESS;
    }

    PVOID thread = ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(&Extension->InterruptThread));
    HANDLE handle = ReadPointerNoFence(&Extension->InterruptThreadHandle);
    if (thread != NULL || handle != NULL)
    {
        INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "%s: stopping the interrupt thread", CallerTag);
        KeClearEvent(&Extension->InterruptExitedEvent);
        KeSetEvent(&Extension->InterruptStopEvent, IO_NO_INCREMENT, FALSE);
        if (thread != NULL)
        {
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->InterruptThread), NULL);
        }
        else
        {
            status = KeWaitForSingleObject(&Extension->InterruptExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&Extension->InterruptExitedEvent);
        if (handle != NULL)
        {
            ZwClose(handle);
            InterlockedExchangePointer(&Extension->InterruptThreadHandle, NULL);
        }
    }
    InterlockedDecrement(&Extension->InterruptStopUsers);
    return status;
}

// Has the interrupt thread stop posting (the outstanding transfer is cancelled); with Wait, waits
// until it has. Then cancels the idle timer and, with CancelIdle, the idle request and the
// wait-wake request. PASSIVE_LEVEL with Wait, else up to DISPATCH_LEVEL; takes the power lock.
void USBINT_PauseInterruptReading(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Wait,
                                  _In_ BOOLEAN CancelIdle, _In_z_ PCSTR CallerTag)
{
    KeClearEvent(&Extension->InterruptPauseEvent);
    KeClearEvent(&Extension->InterruptPauseAckEvent);
    KeSetEvent(&Extension->InterruptPauseEvent, IO_NO_INCREMENT, FALSE);
    if (Wait)
    {
        // An ended thread acknowledges nothing: the wait gives up once no thread is left.
        for (;;)
        {
            LARGE_INTEGER poll = INT_Relative(kIntPauseAckPoll);
            if (KeWaitForSingleObject(&Extension->InterruptPauseAckEvent, Executive, KernelMode, FALSE, &poll) !=
                STATUS_TIMEOUT)
                break;
            if (InterlockedCompareExchangePointer(&Extension->InterruptThreadHandle, NULL, NULL) == NULL &&
                InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->InterruptThread), NULL,
                                                  NULL) == NULL)
            {
                INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_WARNING, "%s: pause without an interrupt thread",
                          CallerTag);
                break;
            }
        }
        KeClearEvent(&Extension->InterruptPauseAckEvent);
    }
    USBPWR_CancelIdleTimer(Extension, 0, CancelIdle, CallerTag);
    if (CancelIdle)
        USBPWR_CancelWaitWake(Extension, CallerTag);
}

// Has the interrupt thread post again, unless a removal is pending or done. Any IRQL up to
// DISPATCH_LEVEL; no lock.
void USBINT_ResumeInterruptReading(_Inout_ TransportDeviceExtension* Extension, _In_z_ PCSTR CallerTag)
{
    if (ReadUShortNoFence(&Extension->DeviceState) & (kUsbStateRemovalPending | kUsbStateRemoved))
    {
        INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "%s: no resume of interrupt reading: removal",
                  CallerTag);
        return;
    }
    KeClearEvent(&Extension->InterruptResumeEvent);
    KeSetEvent(&Extension->InterruptResumeEvent, IO_NO_INCREMENT, FALSE);
}

// IoCompletion routine of the interrupt IRP: the IRP stays the thread's, which is told it is back.
// Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBINT_InterruptComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    TransportDeviceExtension* ext = static_cast<TransportDeviceExtension*>(Context);
    // Activity re-arms the idle timer; the thread may free the IRP once the event is set, so the
    // event comes last.
    USBPWR_ArmIdleTimer(ext, 0, FALSE, "interrupt");
    KeSetEvent(&ext->InterruptIrpDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Acts on one CDC notification of Length bytes. PASSIVE_LEVEL (the interrupt thread).
void USBINT_ProcessNotification(_Inout_ TransportDeviceExtension* Extension,
                                _In_reads_bytes_(Length) const UCHAR* Buffer, _In_ ULONG Length)
{
    if (Buffer == NULL || Length < kCdcHeaderSize)
    {
        INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_WARNING, "discard interrupt transfer: want %u bytes, got %u",
                  kCdcHeaderSize, Buffer != NULL ? Length : 0);
        return;
    }
    const UCHAR notification = Buffer[kCdcOffsetNotification];
    const USHORT value = INT_ReadU16(Buffer + kCdcOffsetValue);
    const USHORT index = INT_ReadU16(Buffer + kCdcOffsetIndex);
    const USHORT dataLength = INT_ReadU16(Buffer + kCdcOffsetLength);
    switch (notification)
    {
    case CdcNetworkConnection:
        INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "network connection on interface %u: %u", index,
                  value);
        if (value == kCdcDisconnected)
            USBMAIN_IndicateDisconnect(Extension);
        return;
    case CdcResponseAvailable:
        INT_ResponseAvailable(Extension, index);
        return;
    case CdcSerialState:
        if (Length >= kCdcSerialStateSize)
            INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "serial state on interface %u: 0x%04x", index,
                      INT_ReadU16(Buffer + kCdcHeaderSize));
        else
            INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION, "serial state on interface %u without its bits",
                      index);
        return;
    case CdcConnectionSpeedChange:
        if (Length < kCdcSpeedChangeSize)
        {
            INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_WARNING,
                      "discard truncated CONNECTION_SPEED_CHANGE: want %u bytes, got %u", kCdcSpeedChangeSize, Length);
            return;
        }
        INT_ConnectionSpeedChange(Extension, INT_ReadU32(Buffer + kCdcOffsetDownlinkRate),
                                  INT_ReadU32(Buffer + kCdcOffsetUplinkRate));
        return;
    default:
        INT_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_INFORMATION,
                  "ignore notification 0x%02x on interface %u (%u data bytes)", notification, index, dataLength);
        return;
    }
}
