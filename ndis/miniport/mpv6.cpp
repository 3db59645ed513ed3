// The second data-session client: on packet data 1.9 or later the IPv6 session runs on a
// packet-data client id of its own, held by an internal ControlRecord of kind 4. A system thread
// per adapter creates the record, obtains the id, publishes record and id in the adapter (under
// the AdapterList lock, which the control plane holds while it reads them), binds the client to
// the data endpoint, sets its IP family to 6, registers it for indications, and then consumes the
// messages the control plane queues on the record until it is told to stop.
#include <ndis.h>

#include "../control/mprpx.h"
#include "../control/mprpxdsp.h"
#include "mpadapter.h"
#include "mpioc.h"
#include "mpoid.h"
#include "mprpxctl.h"
#include "mptrace.h"

NTSTATUS MPV6_StartClientThread(_In_ MiniportAdapter* Adapter);
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);
KSTART_ROUTINE MPV6_ClientThread;
void MPV6_HandleMessage(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length);

namespace
{

constexpr ULONG kMpFileV6 = kVtTraceFileNdisBase + 0x26;

#define V6_TRACE(Adapter, Level, Format, ...)                                                                \
    MP_TRACE((Adapter), kMpFileV6, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The three events of the client in MiniportAdapter::SecondClientEvents.
enum MpV6Event : ULONG
{
    MpV6Started = 0, // set by the thread once it is ready, or gave up
    MpV6Stop = 1,    // asks the thread to end
    MpV6Gone = 2,    // set by the thread as its last act
    MpV6EventCount = 3,
};

constexpr ULONG kV6WaitObjects = 2;       // the stop event and the record's message-arrival event
constexpr ULONG kV6WaitBlockArea = 144;   // wait blocks of the two-object wait
static_assert(kV6WaitBlockArea >= kV6WaitObjects * sizeof(KWAIT_BLOCK), "room for the wait blocks");
constexpr LONGLONG kV6StopPoll = -300 * 10000LL; // 300 ms: a concurrent stopper's poll

// The service payload of a queued message (the envelope removed): control flags, 16-bit
// transaction id, then the message id, its TLV length and the TLVs.
constexpr ULONG kV6ControlFlagsOffset = kRpxControlFlagsOffset - kRpxEnvelopeSize;
constexpr ULONG kV6MessageIdOffset = kRpxMessageIdOffset - kRpxEnvelopeSize;
constexpr ULONG kV6TlvLengthOffset = kRpxTlvLengthOffset - kRpxEnvelopeSize;
constexpr ULONG kV6MinimumPayload = kRpxFirstTlvOffset - kRpxEnvelopeSize;
static_assert(kV6ControlFlagsOffset == 0 && kV6MessageIdOffset == 3 && kV6MinimumPayload == 7,
              "payload layout of a packet-data message");

// The thread fields are read and written whole by start, stop and concurrent stoppers.
PVOID V6_Read(_In_ PVOID volatile* Field)
{
    return InterlockedCompareExchangePointer(Field, NULL, NULL);
}

void V6_Write(_Out_ PVOID volatile* Field, _In_opt_ PVOID Value)
{
    InterlockedExchangePointer(Field, Value);
}

PVOID volatile* V6_ThreadField(_In_ MiniportAdapter* Adapter)
{
    return reinterpret_cast<PVOID volatile*>(&Adapter->SecondClientThread);
}

PVOID volatile* V6_HandleField(_In_ MiniportAdapter* Adapter)
{
    return reinterpret_cast<PVOID volatile*>(&Adapter->SecondClientThreadHandle);
}

PKEVENT V6_Event(_In_ MiniportAdapter* Adapter, _In_ MpV6Event Which)
{
    static_assert(RTL_NUMBER_OF(((MiniportAdapter*)0)->SecondClientEvents) == MpV6EventCount, "three events");
    return &Adapter->SecondClientEvents[Which];
}

// Puts record and id in the adapter, or takes them out (Record NULL). Up to DISPATCH_LEVEL;
// takes the AdapterList lock, under which the receive dispatcher and the builders read them.
void V6_Publish(_Inout_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    Adapter->SecondClientRecord = Record;
    Adapter->SecondClientId = Record != NULL ? Record->ClientId : 0;
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
}

// The thread's start-up failed: everything it made is given back, the creator learns Status
// through the started event, and the thread ends. PASSIVE_LEVEL or above (the first check).
DECLSPEC_NORETURN void V6_GiveUp(_Inout_ MiniportAdapter* Adapter, _In_opt_ PVOID WaitBlocks,
                                 _In_opt_ ControlRecord* Record, _In_ NTSTATUS Status)
{
    if (WaitBlocks != NULL)
        ExFreePoolWithTag(WaitBlocks, kMpTagGeneral);
    // Nothing else knows the record yet: it goes now, not with the adapter's records at halt.
    if (Record != NULL)
        MPIOC_RemoveAdapterRecords(Adapter, Record);
    Adapter->SecondClientStartStatus = Status;
    KeSetEvent(V6_Event(Adapter, MpV6Gone), IO_NO_INCREMENT, FALSE);
    KeSetEvent(V6_Event(Adapter, MpV6Started), IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

// The oldest message queued on the record, unlinked; NULL when none. Up to DISPATCH_LEVEL; takes
// the record lock.
ClientRpxMessage* V6_TakeMessage(_Inout_ ControlRecord* Record)
{
    ClientRpxMessage* message = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    if (!IsListEmpty(&Record->MessageQueue))
        message = CONTAINING_RECORD(RemoveHeadList(&Record->MessageQueue), ClientRpxMessage, Link);
    KeReleaseSpinLock(&Record->Lock, irql);
    return message;
}

BOOLEAN V6_HasMessage(_Inout_ ControlRecord* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    BOOLEAN pending = (BOOLEAN)!IsListEmpty(&Record->MessageQueue);
    KeReleaseSpinLock(&Record->Lock, irql);
    return pending;
}

// Serves the record until the stop event: each queued message is handled outside the record
// lock; a stop asked for while one is handled takes effect once it is done. PASSIVE_LEVEL.
void V6_Serve(_Inout_ MiniportAdapter* Adapter, _Inout_ ControlRecord* Record, _In_ PKWAIT_BLOCK WaitBlocks)
{
    PVOID objects[kV6WaitObjects] = {V6_Event(Adapter, MpV6Stop), &Record->MessageArrivalEvent};
    for (;;)
    {
        if (!V6_HasMessage(Record))
        {
            NTSTATUS status = KeWaitForMultipleObjects(kV6WaitObjects, objects, WaitAny, Executive, KernelMode, FALSE,
                                                       NULL, WaitBlocks);
            if (status == STATUS_WAIT_0)
                break;
        }
        else if (KeReadStateEvent(V6_Event(Adapter, MpV6Stop)) != 0)
            break;
        KeClearEvent(&Record->MessageArrivalEvent);
        ClientRpxMessage* message = V6_TakeMessage(Record);
        if (message == NULL)
            continue;
        if (message->Buffer != NULL)
        {
            MPV6_HandleMessage(Record, message->Buffer, message->Length);
            ExFreePoolWithTag(message->Buffer, kMpTagGeneral);
        }
        ExFreePoolWithTag(message, kMpTagGeneral);
    }
    KeClearEvent(V6_Event(Adapter, MpV6Stop));
}

} // namespace

// Starts the client thread on packet data 1.9 or later and waits until it is ready or gave up.
// PASSIVE_LEVEL only; no lock.
NTSTATUS MPV6_StartClientThread(_In_ MiniportAdapter* Adapter)
{
    if (!MPMAIN_IsDataServiceV19(Adapter))
    {
        V6_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "packet data before 1.9: no second data-session client");
        return STATUS_UNSUCCESSFUL;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (V6_Read(V6_ThreadField(Adapter)) != NULL ||
        V6_Read(V6_HandleField(Adapter)) != NULL)
        return STATUS_SUCCESS;

    KeClearEvent(V6_Event(Adapter, MpV6Started));
    KeClearEvent(V6_Event(Adapter, MpV6Gone));
    KeClearEvent(V6_Event(Adapter, MpV6Stop)); // a stop that met a thread giving up left it set
    Adapter->SecondClientStartStatus = STATUS_SUCCESS;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, MPV6_ClientThread, Adapter);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        V6_TRACE(Adapter, TRACE_LEVEL_ERROR, "second client thread not created: 0x%08x", (ULONG)status);
        Adapter->SecondClientThread = NULL;
        Adapter->SecondClientThreadHandle = NULL;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // Published at once, so that a stopper that comes meanwhile finds a thread to end.
    V6_Write(V6_HandleField(Adapter), handle);
    KeWaitForSingleObject(V6_Event(Adapter, MpV6Started), Executive, KernelMode, FALSE, NULL);

    // Whoever takes the handle from the adapter closes it: a stopper may have done so already.
    handle = InterlockedExchangePointer(V6_HandleField(Adapter), NULL);
    if (handle == NULL)
        return Adapter->SecondClientStartStatus;
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status))
    {
        // The handle stays: the stop waits for the thread-gone event and closes it then.
        V6_TRACE(Adapter, TRACE_LEVEL_ERROR, "second client thread not referenced: 0x%08x", (ULONG)status);
        V6_Write(V6_HandleField(Adapter), handle);
        return status;
    }
    ZwClose(handle);
    status = Adapter->SecondClientStartStatus;
    if (!NT_SUCCESS(status))
    {
        // A thread that gave up is joined now, so that the next bring-up can try again.
        V6_TRACE(Adapter, TRACE_LEVEL_ERROR, "no second data-session client: 0x%08x", (ULONG)status);
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
        return status;
    }
    V6_Write(V6_ThreadField(Adapter), object);
    return STATUS_SUCCESS;
}

// The client thread: record, id, publication, binding, IP family 6, indication registration, then
// the record's messages until the stop event; on leaving, everything is given back.
// PASSIVE_LEVEL (system thread).
void MPV6_ClientThread(_In_ PVOID Context)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        V6_GiveUp(adapter, NULL, NULL, STATUS_UNSUCCESSFUL);

    PKWAIT_BLOCK waitBlocks =
        static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Mp.PoolType, kV6WaitBlockArea, kMpTagGeneral));
    if (waitBlocks == NULL)
    {
        V6_TRACE(adapter, TRACE_LEVEL_ERROR, "second client: no memory for the wait blocks");
        V6_GiveUp(adapter, NULL, NULL, STATUS_NO_MEMORY);
    }
    ControlRecord* record = NULL;
    if (!NT_SUCCESS(MPIOC_AllocateRecord(&record, MpIocKindSecondClient, adapter, NULL, NULL, NULL, NULL)) ||
        record == NULL)
    {
        V6_TRACE(adapter, TRACE_LEVEL_ERROR, "second client: no record");
        V6_GiveUp(adapter, waitBlocks, NULL, STATUS_NO_MEMORY);
    }
    NTSTATUS status = MPRPXCTL_AllocateClientId(adapter, RpxServiceData, record);
    if (!NT_SUCCESS(status))
    {
        V6_TRACE(adapter, TRACE_LEVEL_ERROR, "second client: no packet-data client id: 0x%08x", (ULONG)status);
        V6_GiveUp(adapter, waitBlocks, record, STATUS_NO_MEMORY);
    }
    // A refused id leaves the record without one. Published as 0 it would let the IPv6 requests go
    // out on the adapter's own client (the control queue fills a missing id with it), so a
    // refusal ends the client like a failed request.
    if (record->ClientId == 0)
    {
        V6_TRACE(adapter, TRACE_LEVEL_ERROR, "second client: the modem refused a packet-data client id");
        V6_GiveUp(adapter, waitBlocks, record, STATUS_NO_MEMORY);
    }
    V6_Publish(adapter, record);
    V6_TRACE(adapter, TRACE_LEVEL_INFORMATION, "second data-session client id %u", record->ClientId);

    status = MPRPX_BindClientToDataPortSync(adapter, &record->ClientId, RpxServiceData, kRpxDataBindPort);
    if (!NT_SUCCESS(status))
        V6_TRACE(adapter, TRACE_LEVEL_WARNING, "second client not bound to the data port: 0x%08x", (ULONG)status);
    if (MPMAIN_IsDataServiceV19(adapter) && adapter->SecondClientRecord == record)
    {
        if (MPRPX_QueueRequest(adapter, NULL, RpxServiceData, kRpxPdSetIpFamily, MPRPX_BuildDataIpFamilyV6Tlv, TRUE) ==
            0)
            V6_TRACE(adapter, TRACE_LEVEL_ERROR, "second client: IP family request not queued");
    }
    MPRPX_SendDataRegisterIndications(adapter, &record->ClientId, TRUE);

    adapter->SecondClientStartStatus = STATUS_SUCCESS;
    KeSetEvent(V6_Event(adapter, MpV6Started), IO_NO_INCREMENT, FALSE);
    V6_Serve(adapter, record, waitBlocks);

    V6_Publish(adapter, NULL);
    ExFreePoolWithTag(waitBlocks, kMpTagGeneral);
    status = MPRPXCTL_ReleaseClientId(adapter, record->ServiceType, record);
    if (!NT_SUCCESS(status))
        V6_TRACE(adapter, TRACE_LEVEL_WARNING, "second client id not released: 0x%08x", (ULONG)status);
    MPIOC_RemoveAdapterRecords(adapter, record);
    V6_TRACE(adapter, TRACE_LEVEL_INFORMATION, "second data-session client ends");
    KeSetEvent(V6_Event(adapter, MpV6Gone), IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// One message the control plane queued on the record (its service payload, without the
// envelope). A payload too short for its header or its TLVs is dropped with a trace line.
// PASSIVE_LEVEL (the client thread).
void MPV6_HandleMessage(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length)
{
    MiniportAdapter* adapter = Record->Owner;
    if (Message == NULL || Length < kV6MinimumPayload)
    {
        V6_TRACE(adapter, TRACE_LEVEL_WARNING, "discard truncated second-client message: want %u, got %u",
                 kV6MinimumPayload, Length);
        return;
    }
    const ULONG tlvLength = RpxGet16(Message + kV6TlvLengthOffset);
    if (kV6MinimumPayload + tlvLength > Length)
    {
        V6_TRACE(adapter, TRACE_LEVEL_WARNING, "discard truncated second-client message: want %u, got %u",
                 kV6MinimumPayload + tlvLength, Length);
        return;
    }
    const UCHAR type = RpxMessageTypeOf(Message[kV6ControlFlagsOffset]);
    const USHORT id = RpxGet16(Message + kV6MessageIdOffset);
    const UCHAR* atId = Message + kV6MessageIdOffset;

    if (type == RpxTypeResponse)
    {
        switch (id)
        {
        case kRpxPdRegisterIndications: {
            RpxDispatchContext context = {NULL, 0, Record};
            if (MPRPX_DataIndicationRegisterRsp(adapter, &context, atId, NULL) != kRpxHandlerDone)
                V6_TRACE(adapter, TRACE_LEVEL_ERROR, "second client: indication registration failed");
            return;
        }
        case kRpxPdStartNetwork:
        case kRpxPdRuntimeSettings:
            return;
        case kRpxPdPacketServiceStatus:
        case kRpxPdSetIpFamily: {
            USHORT result = 0;
            USHORT error = 0;
            MPRPX_GetResult(adapter, atId, &result, &error);
            V6_TRACE(adapter, TRACE_LEVEL_INFORMATION, "second client: response 0x%02x result %u error %u", id,
                     result, error);
            return;
        }
        default:
            break;
        }
    }
    else if (type == RpxTypeIndication && id == kRpxPdPacketServiceStatus)
    {
        V6_TRACE(adapter, TRACE_LEVEL_INFORMATION, "second client: packet-service status indication");
        return;
    }
    V6_TRACE(adapter, TRACE_LEVEL_VERBOSE, "second client: message 0x%04x of type %u ignored", id, type);
}

// Ends the client thread; a concurrent caller polls until it is gone. Returns the wait's status
// (success when there was no thread). PASSIVE_LEVEL only; no lock.
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (InterlockedIncrement(&Adapter->SecondClientStoppers) > 1)
    {
        while (V6_Read(V6_ThreadField(Adapter)) != NULL ||
               V6_Read(V6_HandleField(Adapter)) != NULL)
            MPMAIN_Sleep(kV6StopPoll);
        InterlockedDecrement(&Adapter->SecondClientStoppers);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PKTHREAD thread = static_cast<PKTHREAD>(V6_Read(V6_ThreadField(Adapter)));
    if (thread != NULL || V6_Read(V6_HandleField(Adapter)) != NULL)
    {
        // The thread-gone event was cleared when the thread was made: a thread that already ended
        // has it set, so this wait cannot miss it.
        KeSetEvent(V6_Event(Adapter, MpV6Stop), IO_NO_INCREMENT, FALSE);
        if (thread != NULL)
        {
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
            V6_Write(V6_ThreadField(Adapter), NULL);
        }
        else
            status = KeWaitForSingleObject(V6_Event(Adapter, MpV6Gone), Executive, KernelMode, FALSE, NULL);
        HANDLE handle = InterlockedExchangePointer(V6_HandleField(Adapter), NULL);
        if (handle != NULL)
            ZwClose(handle);
        V6_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "second client thread stopped: 0x%08x", (ULONG)status);
    }
    InterlockedDecrement(&Adapter->SecondClientStoppers);
    return status;
}
