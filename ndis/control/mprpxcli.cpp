// Delivery of received RPX messages to the client records behind the control device: every
// message that no adapter owns goes to the first client of its service and client id, and a
// broadcast indication to every client of its service on the device. A client reads the message
// without its six-byte envelope.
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

constexpr ULONG kCliMinimumPayload = 3;       // control flags and a transaction id at least
constexpr ULONG kCliTraceClientData = 0x2000; // the trace area of queued client payloads
// A queued payload is dumped by its service header only: its TLVs may carry a PIN, a user name or
// a password.
constexpr ULONG kCliDumpHeaderBytes = kRpxFirstTlvOffset - kRpxEnvelopeSize;

} // namespace

// Hands a received message to its client records. PASSIVE_LEVEL or DISPATCH_LEVEL (the pump
// thread, or the worker for the synthetic broadcast); takes the list lock and each record's lock
// in turn.
void MPRPX_DeliverToClients(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                            _In_ ULONG Received)
{
    if (Packet == NULL || Received <= kRpxEnvelopeSize)
    {
        CLI_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard client message of %u bytes: no payload", Received);
        return;
    }
    // Bytes after the message's own length are not part of it.
    ULONG length = (ULONG)RpxGet16(Packet + kRpxLengthOffset) + 1;
    if (length > Received)
        length = Received;
    const UCHAR service = Packet[kRpxEnvelopeService];
    const UCHAR clientId = Packet[kRpxEnvelopeClientId];
    const BOOLEAN broadcast = (BOOLEAN)(clientId == kRpxBroadcastClientId);
    const BOOLEAN indication = (BOOLEAN)(RpxMessageTypeOf(Packet[kRpxControlFlagsOffset]) == RpxTypeIndication);
    if (broadcast && !indication)
    {
        CLI_TRACE(Adapter, TRACE_LEVEL_WARNING, "broadcast of service 0x%02x that is no indication dropped", service);
        return;
    }
    if (length <= kRpxEnvelopeSize || length - kRpxEnvelopeSize < kCliMinimumPayload)
    {
        CLI_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard truncated client message: want %u, got %u",
                  kRpxEnvelopeSize + kCliMinimumPayload, length);
        return;
    }
    const UCHAR* payload = Packet + kRpxEnvelopeSize;
    const ULONG payloadLength = length - kRpxEnvelopeSize;

    ULONG reached = 0;
    ControlRecord* previous = NULL;
    for (;;)
    {
        ControlRecord* record = MPIOC_HoldRecordOfMessage(Adapter, Packet, previous);
        if (previous != NULL)
            MPIOC_ReleaseRecord(previous);
        previous = record;
        if (record == NULL)
            break;
        MpIocOffer offer = MPIOC_OfferMessage(record, payload, payloadLength, (BOOLEAN)!indication);
        ++reached;
        if (offer == MpIocOffer::Lost)
            CLI_TRACE(record->Owner, TRACE_LEVEL_ERROR, "client %s: no memory, message 0x%04x of %u bytes lost",
                      record->Name, RpxGet16(Packet + kRpxMessageIdOffset), payloadLength);
        else if (offer == MpIocOffer::Queued)
            MPMAIN_HexDump(payload, payloadLength, kCliDumpHeaderBytes,
                           record->Kind == MpIocKindQosClient ? "RpxQosRx2" : "RpxDataRx2", record->Owner,
                           kCliTraceClientData, TRACE_LEVEL_RESERVED6);
        if (!broadcast)
            break;
    }
    if (previous != NULL)
        MPIOC_ReleaseRecord(previous);
    if (reached == 0)
        CLI_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "service 0x%02x client %u: no client record, message dropped",
                  service, clientId);
}
