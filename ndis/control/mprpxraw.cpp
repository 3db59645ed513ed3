// Requests that belong to no OID: the data-format negotiation and its flow-control follow-up, the
// binding of a client to the data endpoint, the low-power message at host sleep, the packet-data
// registrations, and the TLV builders of the registrations other chains send.
//
// A synchronous request waits for the answer to its own transaction: the waiter is listed with
// its adapter, service, client id and transaction id, and only the response that carries all four
// ends its wait. An answer that finds no waiter (it came after the time-out) changes nothing.
#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mprpx.h"

namespace
{

#define RAW_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxRaw, kVtTraceEncapsulated, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Payload layout (what follows the envelope).
constexpr ULONG kPayloadTransactionOffset = kRpxTransactionOffset - kRpxEnvelopeSize;
constexpr ULONG kPayloadMessageIdOffset = kRpxMessageIdOffset - kRpxEnvelopeSize;
constexpr ULONG kPayloadTlvLengthOffset = kRpxTlvLengthOffset - kRpxEnvelopeSize;
constexpr ULONG kPayloadFirstTlvOffset = kRpxFirstTlvOffset - kRpxEnvelopeSize;
// The raw requests of this file are small; this holds the largest with room to spare.
constexpr ULONG kRawPayloadSize = 128;

// Data-format request TLVs.
constexpr UCHAR kFormatQosTlv = 0x10;
constexpr UCHAR kFormatLinkProtocolTlv = 0x11;
constexpr UCHAR kFormatUplinkTlv = 0x12;
constexpr UCHAR kFormatDownlinkTlv = 0x13;
constexpr UCHAR kFormatDlMaxPacketsTlv = 0x15;
constexpr UCHAR kFormatDlAggregationSizeTlv = 0x16;
constexpr UCHAR kFormatEndpointTlv = 0x17;
constexpr UCHAR kFormatQosFormatTlv = 0x18;
constexpr UCHAR kFormatRmuxPaddingTlv = 0x19;
constexpr ULONG kFormatQosFormatWanted = 2;
// Data-format answer TLVs (numbered apart from the request's).
constexpr UCHAR kGrantQosTlv = 0x10;
constexpr UCHAR kGrantLinkProtocolTlv = 0x11;
constexpr UCHAR kGrantUplinkTlv = 0x12;
constexpr UCHAR kGrantDownlinkTlv = 0x13;
constexpr UCHAR kGrantNdpSignatureTlv = 0x14;
constexpr UCHAR kGrantTlpMaxPacketsTlv = 0x17;
constexpr UCHAR kGrantTlpSizeTlv = 0x18;
constexpr UCHAR kGrantQosFormatTlv = 0x19;
constexpr UCHAR kGrantRmuxPaddingTlv = 0x1A;
constexpr ULONG kDefaultTlpMaxPackets = 15;
constexpr ULONG kDefaultTlpSize = 32768;
constexpr ULONG kMinimumTlpSize = 1500;
constexpr ULONG kMaximumTlpSize = 131071;
constexpr ULONG kMaximumRmuxPadding = 64; // the keyword's range
// Flow-control follow-up 0x2B.
constexpr UCHAR kFlowControlTlv = 0x10;

// Binding TLVs: endpoint and mux id (0x12 and 0x13 for service 0x30), and the packet-data extra.
constexpr UCHAR kBindEndpointTlv = 0x10;
constexpr UCHAR kBindMuxIdTlv = 0x11;
constexpr UCHAR kBindPortEndpointTlv = 0x12;
constexpr UCHAR kBindPortMuxIdTlv = 0x13;
constexpr UCHAR kBindDataExtraTlv = 0x13;
constexpr ULONG kBindDataExtraValue = 1;
constexpr ULONG kMuxIdAssignedBit = 0x80;

// Packet-data registrations.
constexpr USHORT kDataSetEventReport = 0x01;
constexpr USHORT kDataRegisterIndications = 0x03;
constexpr UCHAR kReportChannelRateTlv = 0x10;
constexpr UCHAR kReportStatisticsTlv = 0x11; // u8 period, u32 mask
constexpr UCHAR kReportBearerTlv = 0x12;
constexpr UCHAR kReportDormancyTlv = 0x13;
constexpr UCHAR kRegisterIndicationsTlv = 0x12;

// Registration builders.
constexpr UCHAR kDevReportPinTlv = 0x12;
constexpr UCHAR kDevReportActivationTlv = 0x13;
constexpr UCHAR kDevReportOperatingModeTlv = 0x14;
constexpr UCHAR kDevReportCardTlv = 0x15;
constexpr UCHAR kNetRegisterTlv13 = 0x13;
constexpr UCHAR kNetRegisterTlv18 = 0x18;
constexpr UCHAR kCardEventMaskTlv = 0x01;
constexpr UCHAR kSmsNewMessageReportTlv = 0x10;
constexpr UCHAR kSmsTagTlv = 0x01;
constexpr UCHAR kSmsModeTlv = 0x10;
constexpr UCHAR kSmsTagRead = 0;
constexpr UCHAR kData38Tlv01 = 0x01;
constexpr UCHAR kData38Tlv10 = 0x10;
constexpr UCHAR kIpFamilyTlv = 0x01;
constexpr UCHAR kIpFamilyV4 = 4;
constexpr UCHAR kIpFamilyV6 = 6;
constexpr UCHAR kOperatingModeTlv = 0x01;

// Writes TLVs behind a message's TLV length field and keeps that field current. Writes never pass
// Capacity bytes of TLVs.
struct TlvWriter
{
    PUCHAR LengthField; // u16 TLV length
    PUCHAR Next;
    ULONG Used;
    ULONG Capacity;
};

TlvWriter RAW_StartTlvs(_Inout_ PUCHAR LengthField, _In_ ULONG Capacity)
{
    TlvWriter w = {LengthField, LengthField + kRpxMessageTlvLength, 0, Capacity};
    RpxPut16(LengthField, 0);
    return w;
}

PUCHAR RAW_Tlv(_Inout_ TlvWriter& W, _In_ UCHAR Type, _In_ USHORT Length)
{
    if (W.Capacity - W.Used < kRpxTlvHeaderSize + (ULONG)Length)
        return NULL;
    PUCHAR at = W.Next;
    at[0] = Type;
    RpxPut16(at + 1, Length);
    W.Next += kRpxTlvHeaderSize + Length;
    W.Used += kRpxTlvHeaderSize + Length;
    RpxPut16(W.LengthField, (USHORT)W.Used);
    return at + kRpxTlvHeaderSize;
}

void RAW_TlvU8(_Inout_ TlvWriter& W, _In_ UCHAR Type, _In_ UCHAR Value)
{
    PUCHAR v = RAW_Tlv(W, Type, 1);
    if (v != NULL)
        v[0] = Value;
}

void RAW_TlvU32(_Inout_ TlvWriter& W, _In_ UCHAR Type, _In_ ULONG Value)
{
    PUCHAR v = RAW_Tlv(W, Type, 4);
    if (v != NULL)
        RpxPut32(v, Value);
}

// Builders write behind a message id pointer, within the request record's message area.
constexpr ULONG kBuilderCapacity = kRpxMessageArea - kRpxFirstTlvOffset;

// ----- Synchronous waiters

// One synchronous request waiting for its answer; lives on the waiting thread's stack.
struct RawSyncWaiter
{
    LIST_ENTRY Link;
    MiniportAdapter* Adapter;
    UCHAR Service;
    UCHAR ClientId;
    USHORT TransactionId;
    BOOLEAN Claimed; // an answer (or a release) took it off the list: its event will be set
    KEVENT Done;
};

// Every waiting synchronous request of the driver, under g_RawWaiterLock.
LIST_ENTRY g_RawWaiters = {&g_RawWaiters, &g_RawWaiters};
KSPIN_LOCK g_RawWaiterLock = 0;

// Prepares a waiter for the request whose message (from the envelope on) is Message and lists it.
// Any IRQL up to DISPATCH_LEVEL; takes the waiter lock.
void RAW_ListWaiter(_Out_ RawSyncWaiter* Waiter, _In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    Waiter->Adapter = Adapter;
    Waiter->Service = Message[kRpxEnvelopeService];
    Waiter->ClientId = Message[kRpxEnvelopeClientId];
    Waiter->TransactionId = RpxGet16(Message + kRpxTransactionOffset);
    Waiter->Claimed = FALSE;
    KeInitializeEvent(&Waiter->Done, NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&g_RawWaiterLock, &irql);
    InsertTailList(&g_RawWaiters, &Waiter->Link);
    KeReleaseSpinLock(&g_RawWaiterLock, irql);
}

// Takes the waiter off the list unless an answer claimed it; TRUE when it was still listed.
// Any IRQL up to DISPATCH_LEVEL; takes the waiter lock.
BOOLEAN RAW_UnlistWaiter(_Inout_ RawSyncWaiter* Waiter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_RawWaiterLock, &irql);
    BOOLEAN listed = (BOOLEAN)!Waiter->Claimed;
    if (listed)
        RemoveEntryList(&Waiter->Link);
    KeReleaseSpinLock(&g_RawWaiterLock, irql);
    return listed;
}

// Waits for the answer of a listed waiter. STATUS_SUCCESS when answered (or released), else
// STATUS_TIMEOUT. An answer being handled when the time runs out is waited for: its handler has
// the waiter and ends with setting the event. PASSIVE_LEVEL; takes the waiter lock.
NTSTATUS RAW_WaitForAnswer(_Inout_ RawSyncWaiter* Waiter, _In_ LONGLONG Timeout)
{
    LARGE_INTEGER wait;
    wait.QuadPart = Timeout;
    NTSTATUS status = KeWaitForSingleObject(&Waiter->Done, Executive, KernelMode, FALSE, &wait);
    if (status == STATUS_SUCCESS)
        return STATUS_SUCCESS;
    if (RAW_UnlistWaiter(Waiter))
        return STATUS_TIMEOUT;
    KeWaitForSingleObject(&Waiter->Done, Executive, KernelMode, FALSE, NULL);
    return STATUS_SUCCESS;
}

// Claims the waiter an answer belongs to (adapter, service, client id, transaction id); NULL when
// none waits. Any IRQL up to DISPATCH_LEVEL; takes the waiter lock.
RawSyncWaiter* RAW_ClaimWaiter(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet)
{
    UCHAR service = Packet[kRpxEnvelopeService];
    UCHAR clientId = Packet[kRpxEnvelopeClientId];
    USHORT transaction = RpxGet16(Packet + kRpxTransactionOffset);
    RawSyncWaiter* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_RawWaiterLock, &irql);
    for (PLIST_ENTRY l = g_RawWaiters.Flink; l != &g_RawWaiters; l = l->Flink)
    {
        RawSyncWaiter* w = CONTAINING_RECORD(l, RawSyncWaiter, Link);
        if (w->Adapter == Adapter && w->Service == service && w->ClientId == clientId &&
            w->TransactionId == transaction)
        {
            RemoveEntryList(&w->Link);
            w->Claimed = TRUE;
            found = w;
            break;
        }
    }
    KeReleaseSpinLock(&g_RawWaiterLock, irql);
    return found;
}

// Ends a claimed waiter's wait. The waiter may be gone as soon as its event is set. Any IRQL up
// to DISPATCH_LEVEL.
void RAW_FinishWaiter(_In_ RawSyncWaiter* Waiter)
{
    KeSetEvent(&Waiter->Done, IO_NO_INCREMENT, FALSE);
}

// Queues a prepared raw message and waits for its answer. STATUS_SUCCESS when answered,
// STATUS_TIMEOUT, or the queueing failure's status (nothing waited). PASSIVE_LEVEL.
NTSTATUS RAW_QueueAndWait(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                          _In_ ULONG Length, _In_ LONGLONG Timeout)
{
    RawSyncWaiter waiter;
    RAW_ListWaiter(&waiter, Adapter, Message);
    NTSTATUS status = MPUSB_QueueControlMessage(Adapter, Message, Length);
    if (status != STATUS_PENDING)
    {
        if (!RAW_UnlistWaiter(&waiter))
            KeWaitForSingleObject(&waiter.Done, Executive, KernelMode, FALSE, NULL);
        return status;
    }
    return RAW_WaitForAnswer(&waiter, Timeout);
}

// Starts a raw payload: control flags 0, a fresh transaction id, the message id, no TLVs.
TlvWriter RAW_StartPayload(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_(kRawPayloadSize) PUCHAR Payload,
                           _In_ USHORT MessageId)
{
    Payload[0] = 0;
    RpxPut16(Payload + kPayloadTransactionOffset, MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(Payload + kPayloadMessageIdOffset, MessageId);
    return RAW_StartTlvs(Payload + kPayloadTlvLengthOffset, kRawPayloadSize - kPayloadFirstTlvOffset);
}

// Wraps a payload and queues it, with or without waiting for the answer. PASSIVE_LEVEL for a
// wait, else up to DISPATCH_LEVEL.
NTSTATUS RAW_Send(_In_ MiniportAdapter* Adapter, _In_ UCHAR Service, _In_ UCHAR ClientId,
                  _In_ const UCHAR* Payload, _In_ const TlvWriter& W, _In_ LONGLONG Timeout, _In_ BOOLEAN Wait)
{
    UCHAR message[kRawPayloadSize + kRpxEnvelopeSize];
    ULONG payloadLength = kPayloadFirstTlvOffset + W.Used;
    NTSTATUS status = MPRPX_BuildEnvelope(Adapter, Service, ClientId, Payload, payloadLength, message);
    if (!NT_SUCCESS(status))
        return status;
    ULONG length = payloadLength + kRpxEnvelopeSize;
    if (Wait)
        return RAW_QueueAndWait(Adapter, message, length, Timeout);
    return MPUSB_QueueControlMessage(Adapter, message, length);
}

// The endpoint of the data-format and binding requests: type and interface id from the keywords,
// or the defaults (type 2, the owner's data interface). Any IRQL up to DISPATCH_LEVEL.
void RAW_Endpoint(_In_ MiniportAdapter* Adapter, _Out_ PULONG Type, _Out_ PULONG InterfaceId)
{
    *Type = Adapter->VTMPBindEPType != 0 ? Adapter->VTMPBindEPType : kRpxDefaultEndpointType;
    *InterfaceId = Adapter->VTMPBindIFId;
    if (*InterfaceId == 0)
    {
        MiniportAdapter* owner = NULL;
        MPUSB_FindOwnerAdapter(Adapter, &owner);
        if (owner != NULL && owner->TransportDevice != NULL)
            *InterfaceId = UsbExtension(owner->TransportDevice)->DataInterface;
    }
}

// Aggregation codes asked for.
ULONG RAW_NcmOrMbim(_In_ const MiniportAdapter* Adapter)
{
    return Adapter->VTDriverEnableMBIM == 1 ? kRpxAggregationMbim : kRpxAggregationNcm;
}

// A u32 grant value, read only when the TLV carries four bytes.
BOOLEAN RAW_GrantValue(_In_ MiniportAdapter* Adapter, _In_ const RpxTlv* Tlv, _Out_ PULONG Value)
{
    USHORT length = RpxGet16(reinterpret_cast<const UCHAR*>(Tlv) + kRpxLengthOffset);
    if (length < sizeof(ULONG))
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "ignore data-format TLV 0x%02x: want 4 bytes, got %u", Tlv->Type,
                  length);
        *Value = 0;
        return FALSE;
    }
    *Value = RpxGet32(Tlv->Value);
    return TRUE;
}

// Whether aggregation buffers exist, and so a larger aggregate size could not be honoured.
// Any IRQL up to DISPATCH_LEVEL; takes the send lock.
BOOLEAN RAW_AggregationBuffersExist(_In_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    BOOLEAN exist = (BOOLEAN)!IsListEmpty(&Adapter->AggregationList);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    return exist;
}

// Records what one successful 0x20 answer grants. PASSIVE_LEVEL (pump thread).
void RAW_ApplyGrants(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        USHORT length = RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset);
        ULONG v = 0;
        switch (tlv->Type)
        {
        case kGrantQosTlv:
            if (length < 1)
                break;
            Adapter->QosHeaderGranted = (UCHAR)(Adapter->QosWanted == 1 && tlv->Value[0] == 1);
            break;
        case kGrantLinkProtocolTlv:
            if (Adapter->RawIpWanted == 1 && RAW_GrantValue(Adapter, tlv, &v))
                Adapter->RawIpGranted = (UCHAR)(v == kRpxLinkProtocolIp);
            break;
        case kGrantUplinkTlv:
            if (!RAW_GrantValue(Adapter, tlv, &v))
                break;
            if (Adapter->VTMPEnableRMUXV1 != 0)
            {
                Adapter->RmuxGranted = (UCHAR)(v == kRpxAggregationRmux);
                if (Adapter->RmuxGranted)
                    Adapter->PerPacketSend = 1;
            }
            if (Adapter->VTMPEnableTLP != 0)
            {
                Adapter->TlpUplinkGranted = (UCHAR)(v == kRpxAggregationTlp);
                if (Adapter->TlpUplinkGranted)
                    Adapter->PerPacketSend = 1;
            }
            if (Adapter->VTMPEnableMBIMUL != 0)
            {
                Adapter->NcmUplinkGranted = (UCHAR)(v == kRpxAggregationNcm ||
                                                    (v == kRpxAggregationMbim && Adapter->VTDriverEnableMBIM == 1));
                if (Adapter->NcmUplinkGranted)
                    Adapter->PerPacketSend = 1;
            }
            break;
        case kGrantDownlinkTlv:
            if (!RAW_GrantValue(Adapter, tlv, &v))
                break;
            if (Adapter->VTMPEnableRMUXV1 != 0)
                Adapter->RmuxGranted = (UCHAR)(v == kRpxAggregationRmux);
            if (Adapter->VTMPEnableMBIMDL != 0)
                Adapter->NcmDownlinkGranted = (UCHAR)(v == kRpxAggregationNcm ||
                                                      (v == kRpxAggregationMbim && Adapter->VTDriverEnableMBIM == 1));
            if (Adapter->VTMPEnableDLTLP != 0)
                Adapter->TlpDownlinkGranted = (UCHAR)(v == kRpxAggregationTlp);
            break;
        case kGrantNdpSignatureTlv:
            if (RAW_GrantValue(Adapter, tlv, &v) && v != 0)
                Adapter->NdpSignature = v;
            break;
        case kGrantTlpMaxPacketsTlv:
            if (RAW_GrantValue(Adapter, tlv, &v) && v != 0 && Adapter->VTDriverTLPMaxPackets == kDefaultTlpMaxPackets)
                Adapter->VTDriverTLPMaxPackets = v;
            break;
        case kGrantTlpSizeTlv:
            if (!RAW_GrantValue(Adapter, tlv, &v) || v < kMinimumTlpSize || v > kMaximumTlpSize ||
                Adapter->VTDriverTLPSize != kDefaultTlpSize)
                break;
            // Buffers already allocated for the current size cannot take larger aggregates.
            if (v > Adapter->VTDriverTLPSize && RAW_AggregationBuffersExist(Adapter))
            {
                RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "keep aggregate size %u: granted %u exceeds the buffers",
                          Adapter->VTDriverTLPSize, v);
                break;
            }
            Adapter->VTDriverTLPSize = v;
            break;
        case kGrantQosFormatTlv:
            if (Adapter->QosWanted == 1 && RAW_GrantValue(Adapter, tlv, &v))
                Adapter->QosHeaderFormat = v;
            break;
        case kGrantRmuxPaddingTlv:
            if (Adapter->VTMPEnableRMUXV1 == 0 || !RAW_GrantValue(Adapter, tlv, &v))
                break;
            if (v > kMaximumRmuxPadding)
            {
                RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "ignore RMUX padding %u: above %u", v, kMaximumRmuxPadding);
                break;
            }
            Adapter->VTMPRMUXDLMinPadding = v;
            break;
        default:
            break;
        }
    }
}

// The payload of the data-format request, from the keywords and wants. PASSIVE_LEVEL.
TlvWriter RAW_BuildDataFormatPayload(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_(kRawPayloadSize) PUCHAR Payload)
{
    TlvWriter w = RAW_StartPayload(Adapter, Payload, kRpxDataFormatSet);
    RAW_TlvU8(w, kFormatQosTlv, (UCHAR)(Adapter->QosWanted == 1 ? 1 : 0));
    if (Adapter->RawIpWanted == 1)
        RAW_TlvU32(w, kFormatLinkProtocolTlv, kRpxLinkProtocolIp);
    if (Adapter->VTMPEnableRMUXV1 != 0)
    {
        RAW_TlvU32(w, kFormatUplinkTlv, kRpxAggregationRmux);
    }
    else if (Adapter->VTMPEnableMBIMUL != 0)
    {
        RAW_TlvU32(w, kFormatUplinkTlv, RAW_NcmOrMbim(Adapter));
    }
    else if (Adapter->VTMPEnableTLP != 0)
    {
        RAW_TlvU32(w, kFormatUplinkTlv, kRpxAggregationTlp);
        Adapter->TlpUplinkGranted = 0;
    }
    ULONG downlink = kRpxAggregationNone;
    if (Adapter->VTMPEnableRMUXV1 != 0)
        downlink = kRpxAggregationRmux;
    else if (Adapter->VTMPEnableMBIMDL != 0)
        downlink = RAW_NcmOrMbim(Adapter);
    else if (Adapter->VTMPEnableDLTLP != 0)
        downlink = kRpxAggregationTlp;
    RAW_TlvU32(w, kFormatDownlinkTlv, downlink);
    if (Adapter->VTDriverDLMaxPackets != 0)
        RAW_TlvU32(w, kFormatDlMaxPacketsTlv, Adapter->VTDriverDLMaxPackets);
    if (Adapter->VTDriverDLAggregationSize != 0)
        RAW_TlvU32(w, kFormatDlAggregationSizeTlv, Adapter->VTDriverDLAggregationSize);
    ULONG type = 0;
    ULONG interfaceId = 0;
    RAW_Endpoint(Adapter, &type, &interfaceId);
    PUCHAR endpoint = RAW_Tlv(w, kFormatEndpointTlv, 8);
    if (endpoint != NULL)
    {
        RpxPut32(endpoint, type);
        RpxPut32(endpoint + 4, interfaceId);
    }
    if (Adapter->QosWanted == 1)
        RAW_TlvU32(w, kFormatQosFormatTlv, kFormatQosFormatWanted);
    if (Adapter->VTMPEnableRMUXV1 != 0 && Adapter->VTMPRMUXDLMinPadding != 0)
        RAW_TlvU32(w, kFormatRmuxPaddingTlv, Adapter->VTMPRMUXDLMinPadding);
    return w;
}

// Sends one data-format message on the data-format client id and waits 5 s. PASSIVE_LEVEL.
NTSTATUS RAW_DataFormatExchange(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Payload, _In_ const TlvWriter& W)
{
    NTSTATUS status = RAW_Send(Adapter, RpxServiceDataFormat, ReadUCharNoFence(&Adapter->ClientId[RpxServiceDataFormat]), Payload, W,
                               kRpxDataFormatTimeout, TRUE);
    if (status == STATUS_TIMEOUT)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "data-format message 0x%04x not answered in 5 s",
                  RpxGet16(Payload + kPayloadMessageIdOffset));
        return STATUS_TIMEOUT;
    }
    if (status != STATUS_SUCCESS)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "data-format message could not be queued: 0x%08x", (ULONG)status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The client id a packet-data registration goes out on; FALSE when a record has none.
BOOLEAN RAW_RegistrationClient(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* RecordClientId,
                               _In_ USHORT MessageId, _Out_ PUCHAR ClientId)
{
    if (RecordClientId != NULL)
    {
        *ClientId = *RecordClientId;
        if (*ClientId == 0)
        {
            // The id wait queue would fill in the adapter's own id: the record would never register.
            RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet-data message 0x%04x not sent: the client has no id",
                      MessageId);
            return FALSE;
        }
        return TRUE;
    }
    *ClientId = ReadUCharNoFence(&Adapter->ClientId[RpxServiceData]);
    if (*ClientId == 0)
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "packet-data message 0x%04x waits for a client id", MessageId);
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Synchronous requests

// Negotiates the data format (message 0x20). PASSIVE_LEVEL.
NTSTATUS MPRPX_SetDataFormatSync(_In_ MiniportAdapter* Adapter)
{
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceDataFormat]) == 0)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "no data-format client id: data format not negotiated");
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR payload[kRawPayloadSize];
    TlvWriter w = RAW_BuildDataFormatPayload(Adapter, payload);
    return RAW_DataFormatExchange(Adapter, payload, w);
}

// Turns RMUX flow control on (message 0x2B). PASSIVE_LEVEL.
NTSTATUS MPRPX_SendDataFormat2BSync(_In_ MiniportAdapter* Adapter)
{
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceDataFormat]) == 0)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "no data-format client id: flow control not set");
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR payload[kRawPayloadSize];
    TlvWriter w = RAW_StartPayload(Adapter, payload, kRpxDataFormatFlowControl);
    RAW_TlvU8(w, kFlowControlTlv, 1);
    return RAW_DataFormatExchange(Adapter, payload, w);
}

// Records the grants of the data-format answer and ends its request's wait. PASSIVE_LEVEL.
void MPRPX_DispatchDataFormatResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                      _In_ ULONG Received)
{
    if (Received < kRpxMinimumMessage)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard truncated data-format response: want %u, got %u",
                  kRpxMinimumMessage, Received);
        return;
    }
    if (Packet[kRpxEnvelopeClientId] == kRpxBroadcastClientId)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "broadcast data-format response ignored");
        return;
    }
    RawSyncWaiter* waiter = RAW_ClaimWaiter(Adapter, Packet);
    if (waiter == NULL)
    {
        // A late answer: the request it answers was given up, the grants stay as they are.
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "data-format answer of transaction %u ignored: nothing waits for it",
                  RpxGet16(Packet + kRpxTransactionOffset));
        return;
    }
    ULONG position = 0;
    for (const UCHAR* message = MPRPX_NextMessage(Adapter, Packet, Received, &position); message != NULL;
         message = MPRPX_NextMessage(Adapter, Packet, Received, &position))
    {
        USHORT id = RpxGet16(message);
        USHORT result = 0;
        USHORT error = 0;
        BOOLEAN resultRead = MPRPX_GetResult(Adapter, message, &result, &error);
        if (id == kRpxDataFormatSet)
        {
            if (resultRead && result == kRpxResultSuccess)
            {
                RAW_ApplyGrants(Adapter, message);
                RAW_TRACE(Adapter, TRACE_LEVEL_INFORMATION,
                          "data format granted: qos %u ip %u rmux %u ncm-ul %u ncm-dl %u tlp-ul %u tlp-dl %u",
                          Adapter->QosHeaderGranted, Adapter->RawIpGranted, Adapter->RmuxGranted,
                          Adapter->NcmUplinkGranted, Adapter->NcmDownlinkGranted, Adapter->TlpUplinkGranted,
                          Adapter->TlpDownlinkGranted);
            }
            else
            {
                RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "data format refused: result %u error 0x%04x", result, error);
            }
        }
        else if (id == kRpxDataFormatFlowControl)
        {
            const RpxTlv* tlv = MPRPX_FindTlv(Adapter, message, kFlowControlTlv);
            UCHAR value = tlv != NULL && RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + 1) >= 1 ? tlv->Value[0] : 0;
            RAW_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "RMUX flow control: result %u error 0x%04x value %u", result,
                      error, value);
        }
        else
        {
            RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "data-format message 0x%04x not handled", id);
        }
    }
    RAW_FinishWaiter(waiter);
}

// Binds a client to the data endpoint and waits 2 s for the answer. PASSIVE_LEVEL.
NTSTATUS MPRPX_BindClientToDataPortSync(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* ClientId,
                                        _In_ UCHAR Service, _In_ USHORT MessageId)
{
    if (ClientId == NULL)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "binding of service 0x%02x: no client", Service);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR clientId = *ClientId;
    if (clientId == 0)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "binding of service 0x%02x: the client has no id", Service);
        return STATUS_UNSUCCESSFUL;
    }
    if (Adapter->RmuxGranted == 0)
    {
        Adapter->VTMPMuxId = 0;
    }
    else if (Service == RpxServiceData && Adapter->VTMPMuxId == 0)
    {
        Adapter->VTMPMuxId = ((ULONG)InterlockedIncrement(&g_Mp.MuxIdCounter) | kMuxIdAssignedBit) & 0xFF;
    }
    UCHAR muxId = (UCHAR)Adapter->VTMPMuxId;

    UCHAR payload[kRawPayloadSize];
    TlvWriter w = RAW_StartPayload(Adapter, payload, MessageId);
    BOOLEAN port = (BOOLEAN)(Service == RpxServiceDataPort);
    ULONG type = 0;
    ULONG interfaceId = 0;
    RAW_Endpoint(Adapter, &type, &interfaceId);
    PUCHAR endpoint = RAW_Tlv(w, port ? kBindPortEndpointTlv : kBindEndpointTlv, 8);
    if (endpoint != NULL)
    {
        RpxPut32(endpoint, type);
        RpxPut32(endpoint + 4, interfaceId);
    }
    RAW_TlvU8(w, port ? kBindPortMuxIdTlv : kBindMuxIdTlv, muxId);
    if (Service == RpxServiceData)
        RAW_TlvU32(w, kBindDataExtraTlv, kBindDataExtraValue);

    NTSTATUS status = RAW_Send(Adapter, Service, clientId, payload, w, kRpxBindTimeout, TRUE);
    if (status == STATUS_SUCCESS)
        return STATUS_SUCCESS;
    if (status == STATUS_TIMEOUT)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "binding of service 0x%02x client %u not answered in 2 s", Service,
                  clientId);
        return STATUS_UNSUCCESSFUL;
    }
    RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "binding of service 0x%02x could not be queued: 0x%08x", Service,
              (ULONG)status);
    return status;
}

// A binding answer: a refusal of the adapter's own packet-data binding forgets the mux id; the
// request's wait ends. PASSIVE_LEVEL.
UCHAR MPRPX_BindDataPortRsp(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet, _In_ const UCHAR* Message,
                            _In_opt_ OidRequestRecord* Record)
{
    USHORT id = RpxGet16(Message);
    USHORT result = 0;
    USHORT error = 0;
    BOOLEAN resultRead = MPRPX_GetResult(Adapter, Message, &result, &error);
    UCHAR outcome = 0;
    if (!resultRead || result != kRpxResultSuccess)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "binding 0x%04x of service 0x%02x refused: result %u error 0x%04x", id,
                  Packet[kRpxEnvelopeService], result, error);
        // Only the adapter's own binding decides the mux id its session runs on.
        if (id == kRpxDataBindPort && Packet[kRpxEnvelopeService] == RpxServiceData &&
            Packet[kRpxEnvelopeClientId] == ReadUCharNoFence(&Adapter->ClientId[RpxServiceData]))
            Adapter->VTMPMuxId = 0;
        outcome = 255;
    }
    MPRPX_CompleteSyncRequest(Adapter, Packet);
    return outcome;
}

// Sends the low-power message at host sleep and waits up to 4 s. PASSIVE_LEVEL.
void MPRPX_SetLowPowerModeSync(_In_ MiniportAdapter* Adapter)
{
    UCHAR clientId = ReadUCharNoFence(&Adapter->ClientId[RpxServiceDevice]);
    if (clientId == 0)
    {
        // Without an id the modem would refuse it, and the host would wait for nothing.
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "low-power message not sent: no device-management client id");
        return;
    }
    PVOID memory = NULL;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(RpxRequestRecord), kMpTagAdapter) != NDIS_STATUS_SUCCESS ||
        memory == NULL)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for the low-power message");
        return;
    }
    PUCHAR m = static_cast<RpxRequestRecord*>(memory)->Message;
    m[0] = kRpxInterfaceType;
    m[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    m[kRpxEnvelopeService] = RpxServiceDevice;
    m[kRpxEnvelopeClientId] = clientId;
    m[kRpxControlFlagsOffset] = 0;
    RpxPut16(m + kRpxTransactionOffset, MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(m + kRpxMessageIdOffset, kRpxDevSetOperatingMode);
    USHORT tlvBytes = MPRPX_BuildModeOnlyLowPowerTlv(Adapter, NULL, m + kRpxMessageIdOffset);
    ULONG length = kRpxMinimumMessage + tlvBytes;
    RpxPut16(m + kRpxLengthOffset, (USHORT)(length - 1));

    RawSyncWaiter waiter;
    RAW_ListWaiter(&waiter, Adapter, m);
    NTSTATUS status = MPUSB_SendControlMessage(Adapter, m, length);
    NdisFreeMemory(memory, sizeof(RpxRequestRecord), 0);
    if (status != STATUS_PENDING)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "low-power message not sent: 0x%08x", (ULONG)status);
        if (!RAW_UnlistWaiter(&waiter))
            KeWaitForSingleObject(&waiter.Done, Executive, KernelMode, FALSE, NULL);
        return;
    }
    if (RAW_WaitForAnswer(&waiter, kRpxLowPowerTimeout) == STATUS_TIMEOUT)
        RAW_TRACE(Adapter, TRACE_LEVEL_WARNING, "low-power message not answered in 4 s");
}

// Packet-data event report (0x01), queued. PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_SendDataEventReport(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* RecordClientId, _In_ UCHAR On)
{
    UCHAR clientId = 0;
    if (!RAW_RegistrationClient(Adapter, RecordClientId, kDataSetEventReport, &clientId))
        return;
    UCHAR payload[kRawPayloadSize];
    TlvWriter w = RAW_StartPayload(Adapter, payload, kDataSetEventReport);
    RAW_TlvU8(w, kReportChannelRateTlv, (UCHAR)(On != 0 ? 1 : 0));
    PUCHAR statistics = RAW_Tlv(w, kReportStatisticsTlv, 5);
    if (statistics != NULL)
    {
        statistics[0] = 0;
        RpxPut32(statistics + 1, 0);
    }
    RAW_TlvU8(w, kReportBearerTlv, 1);
    RAW_TlvU8(w, kReportDormancyTlv, 1);
    if (RecordClientId == NULL)
        Adapter->ChannelRateRequested = On;
    if (RAW_Send(Adapter, RpxServiceData, clientId, payload, w, 0, FALSE) != STATUS_PENDING)
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet-data event report could not be queued");
}

// Packet-data indication registration (0x03), queued. PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_SendDataRegisterIndications(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* RecordClientId,
                                       _In_ UCHAR On)
{
    UCHAR clientId = 0;
    if (!RAW_RegistrationClient(Adapter, RecordClientId, kDataRegisterIndications, &clientId))
        return;
    UCHAR payload[kRawPayloadSize];
    TlvWriter w = RAW_StartPayload(Adapter, payload, kDataRegisterIndications);
    RAW_TlvU8(w, kRegisterIndicationsTlv, (UCHAR)(On != 0 ? 1 : 0));
    if (RAW_Send(Adapter, RpxServiceData, clientId, payload, w, 0, FALSE) != STATUS_PENDING)
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet-data indication registration could not be queued");
}

// Ends the wait of the synchronous request the response answers. Up to DISPATCH_LEVEL; takes the
// waiter lock.
BOOLEAN MPRPX_CompleteSyncRequest(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(kRpxMessageIdOffset) const UCHAR* Packet)
{
    RawSyncWaiter* waiter = RAW_ClaimWaiter(Adapter, Packet);
    if (waiter == NULL)
        return FALSE;
    RAW_FinishWaiter(waiter);
    return TRUE;
}

// Lets every waiting synchronous request of the adapter go. Up to DISPATCH_LEVEL; takes the
// waiter lock.
void MPRPX_ReleaseSyncWaiters(_In_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_RawWaiterLock, &irql);
    PLIST_ENTRY l = g_RawWaiters.Flink;
    while (l != &g_RawWaiters)
    {
        RawSyncWaiter* w = CONTAINING_RECORD(l, RawSyncWaiter, Link);
        l = l->Flink;
        if (w->Adapter != Adapter)
            continue;
        RemoveEntryList(&w->Link);
        w->Claimed = TRUE;
        RAW_FinishWaiter(w);
    }
    KeReleaseSpinLock(&g_RawWaiterLock, irql);
}

// Routes the responses of the raw requests to their handlers. PASSIVE_LEVEL (pump thread).
BOOLEAN MPRPX_DispatchSyncResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                   _In_ ULONG Received)
{
    if (Received < kRpxMinimumMessage || Packet[kRpxEnvelopeService] == kRpxControlService ||
        RpxMessageTypeOf(Packet[kRpxControlFlagsOffset]) != RpxTypeResponse)
        return FALSE;
    UCHAR service = Packet[kRpxEnvelopeService];
    if (service == RpxServiceDataFormat)
    {
        MPRPX_DispatchDataFormatResponse(Adapter, Packet, Received);
        return TRUE;
    }
    USHORT bindId = service == RpxServiceData  ? kRpxDataBindPort
                    : service == RpxServiceQos ? kRpxQosBindPort
                    : service == RpxServiceDataPort ? kRpxDataPortBind
                                                    : 0;
    BOOLEAN handled = FALSE;
    ULONG position = 0;
    for (const UCHAR* message = MPRPX_NextMessage(Adapter, Packet, Received, &position); message != NULL;
         message = MPRPX_NextMessage(Adapter, Packet, Received, &position))
    {
        if (bindId != 0 && RpxGet16(message) == bindId)
        {
            MPRPX_BindDataPortRsp(Adapter, Packet, message, NULL);
            handled = TRUE;
        }
    }
    // Any other synchronous request (the low-power message) ends when its answer arrives.
    if (!handled)
        handled = MPRPX_CompleteSyncRequest(Adapter, Packet);
    return handled;
}

// ---------------------------------------------------------------------------------------------
// Registration builders

// Device management 0x01: operating-mode reports, and the PIN and card reports while no SIM-card
// client takes them. Any IRQL.
USHORT MPRPX_BuildDevEventReportTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                    _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    RAW_TlvU8(w, kDevReportOperatingModeTlv, 1);
    BOOLEAN noCardClient = (BOOLEAN)(ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) == 0);
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
    {
        if (noCardClient)
        {
            RAW_TlvU8(w, kDevReportPinTlv, 1);
            RAW_TlvU8(w, kDevReportCardTlv, 1);
        }
    }
    else
    {
        RAW_TlvU8(w, kDevReportActivationTlv, 1);
        if (noCardClient && Adapter->Cdma3gpp2Mark != 0)
        {
            RAW_TlvU8(w, kDevReportPinTlv, 1);
            RAW_TlvU8(w, kDevReportCardTlv, 1);
        }
    }
    return (USHORT)w.Used;
}

// Network access 0x03. Any IRQL.
USHORT MPRPX_BuildNetRegisterIndicationsTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                            _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    RAW_TlvU8(w, kNetRegisterTlv13, 0);
    RAW_TlvU8(w, kNetRegisterTlv18, 1);
    return (USHORT)w.Used;
}

// SIM card 0x2E: the event mask. Any IRQL.
USHORT MPRPX_BuildCardRegisterEventsTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                        _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    RAW_TlvU32(w, kCardEventMaskTlv, 1);
    return (USHORT)w.Used;
}

// Short messages 0x01: new-message reports. Any IRQL.
USHORT MPRPX_BuildSmsEventReportTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                    _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    RAW_TlvU8(w, kSmsNewMessageReportTlv, 1);
    return (USHORT)w.Used;
}

// Short messages 0x23: mark the message being read as read. Without a valid message (no record,
// a short read input, a position past the listed messages) no TLV is written and the modem refuses
// the request, which ends the step with an error. Any IRQL.
USHORT MPRPX_BuildSmsSetTagTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                               _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    const UCHAR* input = Record != NULL ? static_cast<const UCHAR*>(Record->InformationBuffer) : NULL;
    if (input == NULL || Record->BufferLength < kRpxSmsReadFlagOffset + sizeof(ULONG))
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "set-tag request without a read input");
        return 0;
    }
    ULONG index = Adapter->SmsIndexValue;
    if (RpxGet32(input + kRpxSmsReadFlagOffset) != kRpxSmsReadFlagIndex)
    {
        ULONG position = Adapter->SmsIndexValue;
        if (position >= Adapter->SmsListedCount || position >= kMpSmsListedEntries)
        {
            RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "set-tag request: position %u past %u listed messages", position,
                      Adapter->SmsListedCount);
            return 0;
        }
        index = RpxGet32(Adapter->SmsListedTable + position * kMpSmsListedEntrySize);
    }
    PUCHAR tag = RAW_Tlv(w, kSmsTagTlv, 6);
    if (tag != NULL)
    {
        tag[0] = Adapter->SmsCurrentStorage;
        RpxPut32(tag + 1, index);
        tag[5] = kSmsTagRead;
    }
    if (Adapter->SmsMessageMode == kMpSmsModeTlvWanted)
        RAW_TlvU8(w, kSmsModeTlv, (UCHAR)(Adapter->NetworkFamily == kMpNetworkFamily3gpp2 ? 0 : 1));
    return (USHORT)w.Used;
}

// Packet data 0x38. Any IRQL.
USHORT MPRPX_BuildDataMsg38Tlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                               _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    RAW_TlvU32(w, kData38Tlv01, 1);
    RAW_TlvU8(w, kData38Tlv10, 1);
    return (USHORT)w.Used;
}

// Packet data 0x4D for the IPv4 session; gets the start of the message. Any IRQL.
USHORT MPRPX_BuildDataIpFamilyV4Tlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                    _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxTlvLengthOffset, kBuilderCapacity);
    RAW_TlvU8(w, kIpFamilyTlv, kIpFamilyV4);
    return (USHORT)w.Used;
}

// Packet data 0x4D for the IPv6 session, on the second data-session client; gets the start of the
// message. Without a second client no family is written: the IPv4 client's session must not be
// switched to IPv6. Any IRQL.
USHORT MPRPX_BuildDataIpFamilyV6Tlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                    _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxTlvLengthOffset, kBuilderCapacity);
    if (Adapter->SecondClientRecord == NULL || Adapter->SecondClientId == 0)
    {
        RAW_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv6 family request without a second data-session client");
        return 0;
    }
    Message[kRpxEnvelopeClientId] = Adapter->SecondClientId;
    RAW_TlvU8(w, kIpFamilyTlv, kIpFamilyV6);
    return (USHORT)w.Used;
}

// Device management 0x2E with the low-power operating mode alone. Any IRQL.
USHORT MPRPX_BuildModeOnlyLowPowerTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                      _Inout_ PUCHAR Message)
{
    TlvWriter w = RAW_StartTlvs(Message + kRpxMessageTlvLength, kBuilderCapacity);
    RAW_TlvU8(w, kOperatingModeTlv, kRpxOperatingModeLowPower);
    return (USHORT)w.Used;
}
