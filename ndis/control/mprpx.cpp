// RPX request records, the request and envelope builders, and the walkers over received messages
// and their TLVs.
#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mptrace.h"
#include "mprpx.h"

namespace
{

#define RPX_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpx, kVtTraceEncapsulated, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Positions of the compound walk are counted from the length field (offset 1).
constexpr ULONG kRpxFirstMessagePosition = kRpxMessageIdOffset - kRpxLengthOffset;
constexpr ULONG kRpxControlFirstMessagePosition = kRpxControlMessageIdOffset - kRpxLengthOffset;

// Packet-data messages whose builders get the start of the message (they may carry the second
// data-session client's id in the envelope).
constexpr USHORT kMessageStartIds[] = {0x20, 0x21, 0x22, 0x4D};

// The number of TLV bytes a message handed out by the walker declares.
ULONG RPX_TlvLengthOf(_In_ const UCHAR* Message)
{
    return RpxGet16(Message + kRpxMessageTlvLength);
}

} // namespace

// Whether the builder of a request gets the interface type byte instead of the message id. Any
// IRQL.
BOOLEAN MPRPX_BuilderGetsMessageStart(_In_ UCHAR Service, _In_ USHORT MessageId)
{
    if (Service != RpxServiceData)
        return FALSE;
    for (USHORT id : kMessageStartIds)
        if (id == MessageId)
            return TRUE;
    return FALSE;
}

// Frees a request record that is on no queue. Any IRQL up to DISPATCH_LEVEL.
void MPRPX_FreeRequestRecord(_In_ RpxRequestRecord* Request)
{
    NdisFreeMemory(Request, sizeof(*Request), 0);
}

// Builds one request and queues it on the record, the control queue, or both. PASSIVE_LEVEL or
// DISPATCH_LEVEL; no lock (the caller owns the record's chain).
ULONG MPRPX_QueueRequest(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ UCHAR Service,
                         _In_ USHORT MessageId, _In_opt_ PRPX_TLV_BUILDER Builder, _In_ UCHAR SendNow)
{
    if (Record == NULL && SendNow == 0)
        return 0;

    PVOID memory = NULL;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(RpxRequestRecord), kMpTagAdapter) != NDIS_STATUS_SUCCESS ||
        memory == NULL)
    {
        RPX_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for request 0x%04x of service 0x%02x", MessageId, Service);
        return 0;
    }
    RpxRequestRecord* request = static_cast<RpxRequestRecord*>(memory);
    InitializeListHead(&request->Link);
    PUCHAR m = request->Message;
    m[0] = kRpxInterfaceType;
    RpxPut16(m + kRpxLengthOffset, (USHORT)(kRpxMinimumMessage - 1));
    m[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    m[kRpxEnvelopeService] = Service;
    m[kRpxEnvelopeClientId] = ReadUCharNoFence(&Adapter->ClientId[Service]);
    m[kRpxControlFlagsOffset] = 0;
    RpxPut16(m + kRpxTransactionOffset, MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(m + kRpxMessageIdOffset, MessageId);
    RpxPut16(m + kRpxTlvLengthOffset, 0);

    if (Builder != NULL)
    {
        BOOLEAN start = MPRPX_BuilderGetsMessageStart(Service, MessageId);
        USHORT tlvBytes = Builder(Adapter, Record, start ? m : m + kRpxMessageIdOffset);
        if (tlvBytes > kRpxMessageArea - kRpxMinimumMessage)
        {
            // A builder that claims more than the area holds has broken the message.
            RPX_TRACE(Adapter, TRACE_LEVEL_CRITICAL, "drop request 0x%04x of service 0x%02x: %u TLV bytes",
                      MessageId, Service, tlvBytes);
            MPRPX_FreeRequestRecord(request);
            return 0;
        }
        RpxPut16(m + kRpxLengthOffset, (USHORT)(kRpxMinimumMessage - 1 + tlvBytes));
    }
    request->MessageLength = (ULONG)RpxGet16(m + kRpxLengthOffset) + 1;
    ULONG length = request->MessageLength;

    if (Record != NULL)
        InsertTailList(&Record->RequestQueue, &request->Link);

    if (SendNow == 1 && MPUSB_QueueControlMessage(Adapter, m, length) != STATUS_PENDING)
    {
        // Nothing will ever answer a request that was not sent: the chain must not wait for it.
        RPX_TRACE(Adapter, TRACE_LEVEL_ERROR, "request 0x%04x of service 0x%02x could not be queued", MessageId,
                  Service);
        if (Record != NULL)
            RemoveEntryList(&request->Link);
        MPRPX_FreeRequestRecord(request);
        return 0;
    }
    if (Record == NULL)
        MPRPX_FreeRequestRecord(request);
    return length;
}

BOOLEAN MPRPX_QueueAndSend(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ UCHAR Service,
                           _In_ USHORT MessageId, _In_opt_ PRPX_TLV_BUILDER Builder)
{
    if (MPRPX_QueueRequest(Adapter, Record, Service, MessageId, Builder, 1) != 0)
        return TRUE;
    RPX_TRACE(Adapter, TRACE_LEVEL_ERROR, "request 0x%04x of service 0x%02x not queued%s", (ULONG)MessageId,
              (ULONG)Service, Record != NULL ? " for the OID" : "");
    return FALSE;
}

// Envelope in front of a prepared service payload. Any IRQL.
NTSTATUS MPRPX_BuildEnvelope(_In_opt_ MiniportAdapter* Adapter, _In_ UCHAR Service, _In_ UCHAR ClientId,
                             _In_reads_bytes_(PayloadLength) const UCHAR* Payload, _In_ ULONG PayloadLength,
                             _Out_writes_bytes_(PayloadLength + kRpxEnvelopeSize) PUCHAR Output)
{
    if (PayloadLength > kRpxMaxLengthField - (kRpxEnvelopeSize - 1))
    {
        RPX_TRACE(Adapter, TRACE_LEVEL_ERROR, "refuse service 0x%02x payload of %u bytes: length field overflows",
                  Service, PayloadLength);
        return STATUS_INVALID_PARAMETER;
    }
    Output[0] = kRpxInterfaceType;
    RpxPut16(Output + kRpxLengthOffset, (USHORT)(PayloadLength + kRpxEnvelopeSize - 1));
    Output[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    Output[kRpxEnvelopeService] = Service;
    Output[kRpxEnvelopeClientId] = ClientId;
    RtlCopyMemory(Output + kRpxEnvelopeSize, Payload, PayloadLength);
    return STATUS_SUCCESS;
}

// One TLV step: the next TLV only when its header and value fit in what remains. Any IRQL.
const RpxTlv* MPRPX_StepTlv(_In_opt_ MiniportAdapter* Adapter, _In_ ULONG TraceFile, _In_ const RpxTlv* Current,
                            _Inout_ PULONG Remaining)
{
    ULONG remaining = *Remaining;
    if (remaining <= kRpxTlvHeaderSize)
    {
        MP_TRACE(Adapter, TraceFile, kVtTraceEncapsulated, TRACE_LEVEL_VERBOSE, "TLV walk ends: %u bytes left",
                 remaining);
        return NULL;
    }
    remaining -= kRpxTlvHeaderSize;
    ULONG length = RpxGet16(reinterpret_cast<const UCHAR*>(Current) + kRpxLengthOffset);
    if (remaining <= length)
    {
        MP_TRACE(Adapter, TraceFile, kVtTraceEncapsulated, TRACE_LEVEL_VERBOSE,
                 "TLV walk ends at TLV 0x%02x: length %u, %u bytes left", Current->Type, length, remaining);
        return NULL;
    }
    remaining -= length;
    const RpxTlv* next =
        reinterpret_cast<const RpxTlv*>(reinterpret_cast<const UCHAR*>(Current) + kRpxTlvHeaderSize + length);
    ULONG nextLength = remaining >= kRpxTlvHeaderSize
                           ? RpxGet16(reinterpret_cast<const UCHAR*>(next) + kRpxLengthOffset)
                           : 0;
    if (remaining < kRpxTlvHeaderSize || remaining - kRpxTlvHeaderSize < nextLength)
    {
        MP_TRACE(Adapter, TraceFile, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                 "discard truncated TLV: want %u, got %u", kRpxTlvHeaderSize + nextLength, remaining);
        return NULL;
    }
    *Remaining = remaining;
    return next;
}

// The service parsers' TLV step. Any IRQL.
const RpxTlv* MPRPX_NextTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxTlv* Current,
                            _Inout_ PULONG Remaining)
{
    return MPRPX_StepTlv(Adapter, kMpFileRpx, Current, Remaining);
}

// The TLV with Index of a message the walker handed out. Any IRQL.
const RpxTlv* MPRPX_GetTlvByIndex(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ LONG Index,
                                  _Out_ PULONG Remaining)
{
    *Remaining = 0;
    ULONG remaining = RPX_TlvLengthOf(Message);
    if (remaining == 0 || Index < 0)
        return NULL;
    const UCHAR* at = Message + kRpxMessageHeaderSize;
    for (LONG i = 0;; ++i)
    {
        if (remaining < kRpxTlvHeaderSize)
        {
            RPX_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard truncated TLV %d of message 0x%04x: %u bytes left", i,
                      RpxGet16(Message), remaining);
            return NULL;
        }
        ULONG length = RpxGet16(at + kRpxLengthOffset);
        if (remaining - kRpxTlvHeaderSize < length)
        {
            RPX_TRACE(Adapter, TRACE_LEVEL_WARNING,
                      "discard TLV 0x%02x of message 0x%04x: want %u value bytes, got %u", at[0], RpxGet16(Message),
                      length, remaining - kRpxTlvHeaderSize);
            return NULL;
        }
        if (i == Index)
        {
            *Remaining = remaining;
            return reinterpret_cast<const RpxTlv*>(at);
        }
        remaining -= kRpxTlvHeaderSize + length;
        at += kRpxTlvHeaderSize + length;
        if (remaining == 0)
            return NULL;
    }
}

// The first TLV of a type in a message. Any IRQL.
const RpxTlv* MPRPX_FindTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ UCHAR Type)
{
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type == Type)
            return tlv;
    }
    return NULL;
}

// Result and error of a response from its first TLV (its type is not looked at). Any IRQL.
BOOLEAN MPRPX_GetResult(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Result,
                        _Out_ PUSHORT Error)
{
    ULONG remaining = 0;
    const RpxTlv* first = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining);
    if (first == NULL || RpxGet16(reinterpret_cast<const UCHAR*>(first) + kRpxLengthOffset) < kRpxResultTlvLength)
    {
        RPX_TRACE(Adapter, TRACE_LEVEL_WARNING, "message 0x%04x has no result TLV: counted as failed",
                  RpxGet16(Message));
        *Result = 1;
        *Error = 0;
        return FALSE;
    }
    *Result = RpxGet16(first->Value);
    *Error = RpxGet16(first->Value + 2);
    return TRUE;
}

// The next message of a received packet by the compound rule. Any IRQL.
const UCHAR* MPRPX_NextMessage(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received, _Inout_ PULONG Position)
{
    if (Received < kRpxEnvelopeSize)
        return NULL;
    // Positions run over the bytes behind the interface type that both the length field and the
    // read cover.
    ULONG limit = RpxGet16(Packet + kRpxLengthOffset);
    if (limit > Received - 1)
        limit = Received - 1;
    BOOLEAN control = (BOOLEAN)(Packet[kRpxEnvelopeService] == kRpxControlService);
    ULONG position;
    if (*Position == 0)
    {
        position = control ? kRpxControlFirstMessagePosition : kRpxFirstMessagePosition;
    }
    else
    {
        // A further message exists only in a compound packet.
        if (control || (Packet[kRpxControlFlagsOffset] & kRpxCompoundFlag) == 0)
            return NULL;
        position = *Position + kRpxMessageHeaderSize + RPX_TlvLengthOf(Packet + kRpxLengthOffset + *Position);
        if (position >= limit)
            return NULL;
    }
    if (position + kRpxMessageHeaderSize > limit)
    {
        RPX_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard truncated message header at %u: %u bytes", position + 1,
                  limit + 1);
        return NULL;
    }
    const UCHAR* message = Packet + kRpxLengthOffset + position;
    ULONG tlvLength = RPX_TlvLengthOf(message);
    if (tlvLength > limit - position - kRpxMessageHeaderSize)
    {
        RPX_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard message 0x%04x: TLV length %u, %u bytes left",
                  RpxGet16(message), tlvLength, limit - position - kRpxMessageHeaderSize);
        return NULL;
    }
    *Position = position;
    return message;
}
