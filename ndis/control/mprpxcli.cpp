// Delivery of received RPX messages to the client records of the control device.
//
// Minimal form: a message for the QoS control client's record is queued on its received-message
// queue and its message event set (its thread consumes it from there); the user-mode clients and
// the second data-session client get nothing yet.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mpioc.h"
#include "../miniport/mptrace.h"
#include "../data/mpusb.h"
#include "mprpx.h"
#include "mprpxdsp.h"

#define CLI_TRACE(Adapter, Level, Format, ...) \
    MP_TRACE((Adapter), kMpFileRpxCli, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

namespace
{

constexpr UCHAR kCliBroadcast = 0xFF;
constexpr ULONG kCliMinimumPayload = 3; // control flags and transaction id
constexpr ULONG kCliDumpFlag = 0x2000;
constexpr UCHAR kCliDumpLevel = 6;

// Queues a copy of the payload on the record and sets its message event. Takes the record lock.
void CLI_QueueOnRecord(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Payload, _In_ ULONG Length,
                       _In_ BOOLEAN Indication)
{
    MiniportAdapter* owner = Record->Owner;
    ClientRpxMessage* node =
        static_cast<ClientRpxMessage*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(ClientRpxMessage), kMpTagGeneral));
    PUCHAR copy = node != NULL ? static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Length, kMpTagGeneral)) : NULL;
    if (copy == NULL)
    {
        if (node != NULL)
            ExFreePoolWithTag(node, kMpTagGeneral);
        CLI_TRACE(owner, TRACE_LEVEL_ERROR, "service 0x%02x message of %u bytes lost: no memory", Record->ServiceType,
                  Length);
        return;
    }
    RtlCopyMemory(copy, Payload, Length);
    node->Buffer = copy;
    node->Length = Length;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    if (!Indication && owner != NULL)
        MPUSB_ReleaseOutstanding(owner, Record->ServiceType);
    InsertTailList(&Record->MessageQueue, &node->Link);
    KeReleaseSpinLock(&Record->Lock, irql);
    MPMAIN_HexDump(copy, Length, Length, Record->Kind == MpIocKindQosClient ? "RpxQosRx2" : "RpxDataRx2", owner,
                   kCliDumpFlag, kCliDumpLevel);
    KeSetEvent(&Record->MessageArrivalEvent, IO_NO_INCREMENT, FALSE);
    if (!Indication && owner != NULL)
        MPMAIN_KickPump(owner);
}

} // namespace

// A broadcast indication reaches every record of its service that holds a client id; any other
// message the first record holding its client id. Up to DISPATCH_LEVEL; takes the list lock and
// each record's lock in turn.
void MPRPX_DeliverToClients(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                            _In_ ULONG Received)
{
    if (Received <= kRpxEnvelopeSize || Received - kRpxEnvelopeSize < kCliMinimumPayload)
    {
        CLI_TRACE(Adapter, TRACE_LEVEL_WARNING, "message of %u bytes not delivered: too short", Received);
        return;
    }
    const BOOLEAN broadcast = Packet[kRpxEnvelopeClientId] == kCliBroadcast;
    const BOOLEAN indication = RpxMessageTypeOf(Packet[kRpxControlFlagsOffset]) == RpxTypeIndication;
    if (broadcast && !indication)
    {
        CLI_TRACE(Adapter, TRACE_LEVEL_WARNING, "broadcast of service 0x%02x that is no indication dropped",
                  Packet[kRpxEnvelopeService]);
        return;
    }
    if (g_Mp.ControlRecordListLock == NULL)
        return; // no record can exist before driver entry made the list
    ControlRecord* record = MPIOC_FindRecord(Adapter, NULL, Packet, NULL, NULL, 0);
    if (record == NULL)
        CLI_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "service 0x%02x client %u: no client record",
                  Packet[kRpxEnvelopeService], Packet[kRpxEnvelopeClientId]);
    while (record != NULL)
    {
        // Only the QoS control client consumes its queue yet.
        if (record->Kind == MpIocKindQosClient)
            CLI_QueueOnRecord(record, Packet + kRpxEnvelopeSize, Received - kRpxEnvelopeSize, indication);
        if (!broadcast)
            break;
        record = MPIOC_FindRecord(Adapter, NULL, Packet, record, NULL, 0);
    }
}
