// The control plane's OID request plans, the request chains on OidRequestRecords, and the
// receive entry that checks every control message the pump read before it is routed.
#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mpoid.h"
#include "../miniport/mprpxctl.h"
#include "../miniport/mptrace.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

// Supplies this file's identifier, kMpFileReq, to MP_TRACE, so a call names only the adapter,
// flag, level and format. __VA_OPT__ drops the comma before the arguments when the format takes
// none.
#define REQ_TRACE(Adapter, Flag, Level, Format, ...)                                                         \
    MP_TRACE((Adapter), kMpFileReq, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Messages that open chains, by service.
constexpr USHORT kDataChannelRates = 0x23;
constexpr USHORT kDataStatistics = 0x24;
constexpr USHORT kDataMsg38 = 0x38;
constexpr USHORT kDevCapabilities = 0x20;
constexpr USHORT kDevManufacturer = 0x21;
constexpr USHORT kDevPinStatus = 0x2B;
constexpr USHORT kDevOperatingMode = 0x2D;
constexpr USHORT kDevSetOperatingMode = 0x2E;
constexpr USHORT kDevDepersonalize = 0x41;
constexpr USHORT kDevUnblockCk = 0x42;
constexpr USHORT kNetRegisterIndications = 0x03;
// Message ids are numbered per service: 0x20 is also kDevCapabilities, and 0x24 is both
// kDataStatistics and kNetServingSystem. An id therefore has to travel together with its service,
// as it does in ReqFirstRequest.
constexpr USHORT kNetSignalStrength = 0x20;
constexpr USHORT kNetScan = 0x21;
constexpr USHORT kNetAttachDetach = 0x23;
constexpr USHORT kNetServingSystem = 0x24;
constexpr USHORT kNetSystemSelection = 0x31;
constexpr USHORT kNetSystemInfo = 0x4D;
constexpr USHORT kSmsEventReport = 0x01;
constexpr USHORT kSmsSmscAddress = 0x34;
constexpr USHORT kCardStatus = 0x2F;

// Stop code of a broken list link: the record lists can no longer be trusted.
constexpr ULONG kReqListCorruption = 0x139; // KERNEL_SECURITY_CHECK_FAILURE

// PIN types and operations of a PIN set.
constexpr ULONG kPinOperationEnter = 0;
constexpr LONG kPinOperationLast = 3; // enter, enable, disable, change

// Services whose responses can answer a request of a chain (16-bit transaction ids).
constexpr UCHAR kChainServices[] = {RpxServiceData, RpxServiceDevice, RpxServiceNetwork, RpxServiceSms,
                                    RpxServiceCard};

// The first request of a chain.
struct ReqFirstRequest
{
    UCHAR Service;
    USHORT MessageId;
    // NULL when the plan supplies no TLV builder for the message; MPREQ_BuildOidRequestPlan hands
    // the value on to MPRPX_QueueRequest as it is.
    PRPX_TLV_BUILDER Builder;
};

// The indication a WWAN OID ends with.
struct ReqWwanIndication
{
    NDIS_OID Oid;
    NDIS_STATUS Code;
    // Written to the object header and to the record's IndicationSize, which bounds the writes of
    // REQ_PutIndicationU32. It is not the allocation size; REQ_PrepareIndication chooses that
    // separately.
    ULONG Size;
};

// An OID needs both an entry here and a case in REQ_WwanFirstRequest; with either one missing,
// MPREQ_BuildOidRequestPlan returns 0 for it. The indication is not always named after its OID: a
// connect ends with the context state, and an SMS read with SMS receive.
const ReqWwanIndication kWwanIndications[] = {
    {OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS, kReqSizeDeviceCaps},
    {OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, kReqSizeReadyInfo},
    {OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, kReqSizeRadioState},
    {OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, kReqSizePinInfo},
    {OID_WWAN_PIN_LIST, NDIS_STATUS_WWAN_PIN_LIST, kReqSizePinList},
    {OID_WWAN_HOME_PROVIDER, NDIS_STATUS_WWAN_HOME_PROVIDER, kReqSizeHomeProvider},
    {OID_WWAN_VISIBLE_PROVIDERS, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders},
    {OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, kReqSizeRegisterState},
    {OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, kReqSizePacketService},
    {OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, kReqSizeSignalState},
    {OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, kReqSizeContextState},
    {OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS, kReqSizeProvisionedContexts},
    {OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, kReqSizeSmsConfiguration},
    {OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, kReqSizeSmsReceive},
    {OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, kReqSizeSmsSend},
    {OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, kReqSizeSmsDelete},
    {OID_WWAN_SMS_STATUS, NDIS_STATUS_WWAN_SMS_STATUS, kReqSizeSmsStatus},
};

// Linear search by OID. The result points into the constant table, so it stays valid and is not
// freed; NULL means that the OID has no WWAN plan.
const ReqWwanIndication* REQ_FindWwanIndication(_In_ NDIS_OID Oid)
{
    for (const ReqWwanIndication& entry : kWwanIndications)
        if (entry.Oid == Oid)
            return &entry;
    return NULL;
}

// Network-access message 0x4D with the system-information service, else 0x24.
USHORT REQ_NetQueryMessage(_In_ const MiniportAdapter* Adapter)
{
    // The flag is read afresh on each call, so plans built before and after it changes can open
    // with different messages.
    return ReadUCharNoFence(&Adapter->SystemInformation) ? kNetSystemInfo : kNetServingSystem;
}

// The PIN status query: SIM card 0x2F when a SIM-card client exists, else device management 0x2B.
ReqFirstRequest REQ_PinStatusRequest(_In_ const MiniportAdapter* Adapter)
{
    // A nonzero client id is what counts as an existing client; zero means the service has none.
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) != 0)
        return {RpxServiceCard, kCardStatus, NULL};
    return {RpxServiceDevice, kDevPinStatus, NULL};
}

// A u32 of a set's input, from the record's copy. FALSE when the input is too short for it.
BOOLEAN REQ_ReadSetInput(_In_ const OidRequestRecord* Record, _In_ ULONG Offset, _Out_ PULONG Value)
{
    *Value = 0;
    // The whole u32 must fit: at offset 4 the input needs at least 8 bytes, and 7 are refused.
    // Value is already 0 at this point, so a refused read leaves a defined result.
    if (Record->InformationBuffer == NULL || Record->BufferLength < Offset + sizeof(ULONG))
        return FALSE;
    *Value = RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + Offset);
    return TRUE;
}

// Exact match against a short list; a Count of 0 gives FALSE.
BOOLEAN REQ_IsOneOf(_In_ ULONG Value, _In_reads_(Count) const ULONG* Values, _In_ ULONG Count)
{
    for (ULONG i = 0; i < Count; i++)
        if (Values[i] == Value)
            return TRUE;
    return FALSE;
}

// The PIN rule. FALSE: no plan.
BOOLEAN REQ_PinFirstRequest(_In_ MiniportAdapter* Adapter, _In_ const OidRequestRecord* Record,
                            _Out_ ReqFirstRequest* First)
{
    // Types that an enter operation answers with the plain PIN status query, whether or not a
    // SIM-card client exists.
    static const ULONG kEnterStatusTypes[] = {2, 3, 11, 12};
    static const ULONG kChangeStatusTypes[] = {2, 3};
    static const ULONG kDepersonalizeTypes[] = {4, 6, 7, 8, 9};
    *First = REQ_PinStatusRequest(Adapter);
    // A query needs nothing but the status request stored just above. The accepted sets below that
    // return TRUE without touching First open with the same request.
    if (Record->SetFlag == 0)
        return TRUE;
    ULONG type = 0;
    ULONG operationBits = 0;
    // Both fields are read before either is used, so an input that holds the type but ends before
    // the operation is refused as a whole.
    if (!REQ_ReadSetInput(Record, kReqSetPinTypeOffset, &type) ||
        !REQ_ReadSetInput(Record, kReqSetPinOperationOffset, &operationBits))
    {
        REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "PIN set refused: input of %u bytes",
                  Record->BufferLength);
        return FALSE;
    }
    LONG operation = (LONG)operationBits;
    if (operation == (LONG)kPinOperationEnter)
    {
        // Worked cases for enter: type 2 keeps the status query. Without a SIM-card client, type 4
        // opens with kDevDepersonalize and type 5, which is in neither list, with kDevUnblockCk.
        // With a SIM-card client, types 4 and 5 are both refused.
        if (REQ_IsOneOf(type, kEnterStatusTypes, RTL_NUMBER_OF(kEnterStatusTypes)))
            return TRUE;
        // The two messages chosen below belong to the device service, and this plan uses them only
        // while no SIM-card client exists.
        if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) != 0)
        {
            REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING,
                      "PIN set of type %u not supported with a SIM-card client", type);
            return FALSE;
        }
        if (REQ_IsOneOf(type, kDepersonalizeTypes, RTL_NUMBER_OF(kDepersonalizeTypes)))
            *First = {RpxServiceDevice, kDevDepersonalize, MPRPX_BuildDevDepersonalizeTlv};
        else
            *First = {RpxServiceDevice, kDevUnblockCk, MPRPX_BuildDevUnblockCkTlv};
        return TRUE;
    }
    // The operation is compared as a signed value, so an input of 0xFFFFFFFF is -1 and fails the
    // first test. Operations 1 to 3 pass for types 2 and 3 only: operation 3 on type 2 is
    // accepted, operation 4 on type 2 or operation 1 on type 11 is refused.
    if (operation > 0 && operation <= kPinOperationLast &&
        REQ_IsOneOf(type, kChangeStatusTypes, RTL_NUMBER_OF(kChangeStatusTypes)))
        return TRUE;
    REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "PIN set operation %d of type %u not supported",
              operation, type);
    return FALSE;
}

// The packet-service rule; sets the packet-attach mark. FALSE: the set's input is refused.
BOOLEAN REQ_PacketFirstRequest(_In_ MiniportAdapter* Adapter, _In_ const OidRequestRecord* Record,
                               _Out_ ReqFirstRequest* First)
{
    ULONG action = 0;
    // Only a set carries an action. For a query the action stays 0 and is not used, because both
    // conditions below also require SetFlag.
    if (Record->SetFlag != 0 && !REQ_ReadSetInput(Record, kReqSetPacketActionOffset, &action))
    {
        REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "packet-service set refused: input of %u bytes",
                  Record->BufferLength);
        return FALSE;
    }
    // The adapter's own packet-service state decides: the cached record is written only while a
    // registration waits for its network's name, and can say attached long after a detach.
    BOOLEAN attach = (BOOLEAN)(Record->SetFlag != 0 && Adapter->NetworkFamily == kMpNetworkFamily3gpp &&
                               action == kReqPacketActionAttach && Adapter->LteFlag == 0 &&
                               Adapter->PacketServiceState != kMpPacketServiceAttached);
    // A detach is asked of the modem on either family, so that it is reported done only once the
    // modem detached.
    BOOLEAN detach = (BOOLEAN)(Record->SetFlag != 0 && action != kReqPacketActionAttach &&
                               (Adapter->NetworkFamily == kMpNetworkFamily3gpp ||
                                Adapter->NetworkFamily == kMpNetworkFamily3gpp2));
    // An attach set for a modem that is already attached, or while LteFlag is set, meets neither
    // condition. It falls through to the plain network query, as every query does.
    if (attach || detach)
    {
        // The mark tells the two outcomes apart: 0 when the plan opens an attach or detach, 1 when
        // it only asks for the current state. It is written on the adapter, not on the record, so
        // the next packet-service plan overwrites it.
        Adapter->PacketAttachMark = 0;
        if (ReadUCharNoFence(&Adapter->SystemInformation))
            *First = {RpxServiceNetwork, kNetSystemInfo, NULL};
        else
            *First = {RpxServiceNetwork, kNetAttachDetach, MPRPX_BuildNetAttachTlv};
        return TRUE;
    }
    Adapter->PacketAttachMark = 1;
    *First = {RpxServiceNetwork, REQ_NetQueryMessage(Adapter), NULL};
    return TRUE;
}

// The first request of a WWAN OID's chain. FALSE: no plan.
BOOLEAN REQ_WwanFirstRequest(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _In_ const OidRequestRecord* Record,
                             _Out_ ReqFirstRequest* First)
{
    // First is preset to the network query before the switch. A case that returns TRUE without
    // assigning First relies on that preset, so the assignment has to stay ahead of the switch.
    BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    *First = {RpxServiceNetwork, REQ_NetQueryMessage(Adapter), NULL};
    switch (Oid)
    {
    case OID_WWAN_DEVICE_CAPS:
        *First = {RpxServiceDevice, kDevCapabilities, NULL};
        return TRUE;
    case OID_WWAN_READY_INFO:
        *First = {RpxServiceDevice, kDevOperatingMode, NULL};
        return TRUE;
    case OID_WWAN_RADIO_STATE:
        if (set)
            *First = {RpxServiceDevice, kDevSetOperatingMode, MPRPX_BuildDevSetOperatingModeTlv};
        else
            *First = {RpxServiceDevice, kDevOperatingMode, NULL};
        return TRUE;
    case OID_WWAN_PIN:
        return REQ_PinFirstRequest(Adapter, Record, First);
    case OID_WWAN_PIN_LIST:
        *First = REQ_PinStatusRequest(Adapter);
        return TRUE;
    // These three open with the preset network query, for sets and queries alike.
    case OID_WWAN_HOME_PROVIDER:
    case OID_WWAN_CONNECT:
    case OID_WWAN_PROVISIONED_CONTEXTS:
        return TRUE;
    case OID_WWAN_VISIBLE_PROVIDERS:
        // Only the 3GPP family scans; on any other family the chain opens with the preset network
        // query.
        if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
            *First = {RpxServiceNetwork, kNetScan, NULL};
        return TRUE;
    case OID_WWAN_REGISTER_STATE:
        // A set opens with the system selection message, while a query keeps the preset network
        // query.
        if (set)
            *First = {RpxServiceNetwork, kNetSystemSelection, NULL};
        return TRUE;
    case OID_WWAN_PACKET_SERVICE:
        return REQ_PacketFirstRequest(Adapter, Record, First);
    case OID_WWAN_SIGNAL_STATE:
    {
        ULONG interval = 0;
        // The interval is read here only to validate the input while nothing has been queued yet.
        // REQ_FinishWwanPlan reads it again and applies it once the request is queued and the
        // indication buffer exists.
        if (set && !REQ_ReadSetInput(Record, kReqSetSignalIntervalOffset, &interval))
        {
            REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "signal-state set refused: input of %u bytes",
                      Record->BufferLength);
            return FALSE;
        }
        *First = {RpxServiceNetwork, kNetSignalStrength, NULL};
        return TRUE;
    }
    case OID_WWAN_SMS_CONFIGURATION:
        // 3GPP accepts both set and query, 3GPP2 only the query, and any other family neither.
        if (!(Adapter->NetworkFamily == kMpNetworkFamily3gpp ||
              (Adapter->NetworkFamily == kMpNetworkFamily3gpp2 && !set)))
        {
            REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING,
                      "SMS configuration %s not supported on network family %u", set ? "set" : "query",
                      Adapter->NetworkFamily);
            return FALSE;
        }
        *First = {RpxServiceSms, kSmsSmscAddress, NULL};
        return TRUE;
    case OID_WWAN_SMS_READ:
    case OID_WWAN_SMS_SEND:
    case OID_WWAN_SMS_DELETE:
    case OID_WWAN_SMS_STATUS:
        *First = {RpxServiceSms, kSmsSmscAddress, NULL};
        return TRUE;
    // Reached for an OID that has a table entry but no rule here; it is treated like an OID
    // without a plan.
    default:
        return FALSE;
    }
}

// Stores one little field of the indication, provided all four bytes lie within IndicationSize:
// with a size of 16, offset 12 is written and offset 13 is dropped without a trace. The indication
// buffer must exist already, so REQ_PrepareIndication has to run first.
void REQ_PutIndicationU32(_Inout_ OidRequestRecord* Record, _In_ ULONG Offset, _In_ ULONG Value)
{
    if (Offset + sizeof(ULONG) <= (ULONG)Record->IndicationSize)
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + Offset, Value);
}

// Allocates the zero-filled indication buffer with its object header. FALSE when out of memory.
BOOLEAN REQ_PrepareIndication(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                              _In_ const ReqWwanIndication* Indication)
{
    // Device capabilities get their own buffer size; the other indications share one. The
    // allocation is separate from Indication->Size, which is the length recorded for the
    // indication.
    ULONG bytes = Indication->Oid == OID_WWAN_DEVICE_CAPS ? kReqDeviceCapsBufferSize : kReqIndicationBufferSize;
    PVOID buffer = ExAllocatePoolWithTag(g_Mp.PoolType, bytes, kMpTagGeneral);
    if (buffer == NULL)
    {
        REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no indication buffer for OID 0x%08x",
                  (ULONG)Indication->Oid);
        return FALSE;
    }
    // Pool memory arrives with arbitrary contents. Clearing it makes every field that no later
    // step fills read as zero.
    RtlZeroMemory(buffer, bytes);
    PNDIS_OBJECT_HEADER header = static_cast<PNDIS_OBJECT_HEADER>(buffer);
    header->Type = kReqIndicationHeaderType;
    header->Revision = kReqIndicationHeaderRevision;
    header->Size = (USHORT)Indication->Size;
    // The record holds the buffer from here on. Its three indication fields are set together and
    // only after the allocation succeeded, so a failure leaves them as they were.
    Record->IndicationBuffer = buffer;
    Record->IndicationSize = (LONG)Indication->Size;
    Record->IndicationStatusCode = Indication->Code;
    return TRUE;
}

// The requests and settings that follow a WWAN plan's first request. Returns the length that the
// plan reports: FirstLength, or the request that replaces it.
ULONG REQ_FinishWwanPlan(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _Inout_ OidRequestRecord* Record,
                         _In_ ULONG FirstLength)
{
    // Runs only after the first request was queued and the indication buffer was prepared. The
    // field writes below depend on that buffer, and timers or settings are not touched for a plan
    // that failed earlier.
    switch (Oid)
    {
    case OID_WWAN_DEVICE_CAPS:
        REQ_PutIndicationU32(Record, kReqDeviceCapsDeviceTypeOffset, 1);
        REQ_PutIndicationU32(Record, kReqDeviceCapsVoiceClassOffset, 1);
        REQ_PutIndicationU32(Record, kReqDeviceCapsMaxContextsOffset, 1);
        // Besides filling its indication, the device capabilities plan starts the signal timer and
        // sends further requests of its own. These are passed with NULL instead of Record, and
        // their results do not change the length returned.
        MPRPX_StartSignalTimer(Adapter);
        MPRPX_SendDataEventReport(Adapter, NULL, 1);
        MPRPX_QueueRequest(Adapter, NULL, RpxServiceData, kDataMsg38, MPRPX_BuildDataMsg38Tlv, 1);
        if (ReadUCharNoFence(&Adapter->SystemInformation))
            MPRPX_QueueRequest(Adapter, NULL, RpxServiceNetwork, kNetRegisterIndications,
                               MPRPX_BuildNetRegisterIndicationsTlv, 1);
        return FirstLength;
    case OID_WWAN_VISIBLE_PROVIDERS:
        REQ_PutIndicationU32(Record, kReqListElementTypeOffset, kReqListElementProvider);
        return FirstLength;
    case OID_WWAN_SIGNAL_STATE:
        // A query must leave the interval as it is. The result of the read can be ignored because
        // REQ_WwanFirstRequest already refused a set whose input is too short.
        if (Record->SetFlag != 0)
        {
            ULONG interval = 0;
            (void)REQ_ReadSetInput(Record, kReqSetSignalIntervalOffset, &interval);
            MPRPX_SetSignalInterval(Adapter, interval);
        }
        return FirstLength;
    case OID_WWAN_CONNECT:
        REQ_PutIndicationU32(Record, kReqContextStateLastOffset, 0);
        // Only a set starts a new activation; a query during a dual-IP step must not move it back
        if (Record->SetFlag != 0)
            Adapter->ConnectFamily = kRpxPdFamilyV4;
        return FirstLength;
    case OID_WWAN_PROVISIONED_CONTEXTS:
        REQ_PutIndicationU32(Record, kReqListElementTypeOffset, kReqListElementContext);
        return FirstLength;
    case OID_WWAN_SMS_CONFIGURATION:
        // The length returned is that of the event report request, not of the address request
        // queued first. A 0 from this call therefore becomes the result of the whole plan.
        return MPRPX_QueueRequest(Adapter, NULL, RpxServiceSms, kSmsEventReport, MPRPX_BuildSmsEventReportTlv, 1);
    case OID_WWAN_SMS_READ:
        REQ_PutIndicationU32(Record, kReqListElementTypeOffset, kReqListElementSmsPdu);
        return FirstLength;
    default:
        return FirstLength;
    }
}

// Filters by service before a response is compared with queued requests. A service outside
// kChainServices cannot match a record, whatever its transaction id.
BOOLEAN REQ_IsChainService(_In_ UCHAR Service)
{
    for (UCHAR s : kChainServices)
        if (s == Service)
            return TRUE;
    return FALSE;
}

// TRUE when Record is on the in-use list. OidRequestRecord lock held.
BOOLEAN REQ_IsInUseLocked(_In_ MiniportAdapter* Adapter, _In_ const OidRequestRecord* Record)
{
    // Compares addresses only and does not read through Record, so it can be asked about a pointer
    // whose record may have been taken back. A match proves that the address is in use, not that
    // it still serves the same OID, hence the sequence check in MPREQ_EndRecordChain.
    for (PLIST_ENTRY l = Adapter->OidRecordInUseList.Flink; l != &Adapter->OidRecordInUseList; l = l->Flink)
        if (CONTAINING_RECORD(l, OidRequestRecord, Link) == Record)
            return TRUE;
    return FALSE;
}

// Removes an entry that must be linked into a well-formed list; a broken link stops the machine.
void REQ_UnlinkChecked(_Inout_ PLIST_ENTRY Entry)
{
    // Both neighbours must point back at the entry before anything is written, since unlinking
    // through a bad link would write to a wrong address.
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry)
        KeBugCheckEx(kReqListCorruption, (ULONG_PTR)Entry, (ULONG_PTR)Entry->Flink, (ULONG_PTR)Entry->Blink, 0);
    RemoveEntryList(Entry);
    // Leaves the entry linked to itself, so its links no longer refer to its former neighbours and
    // IsListEmpty on it is true.
    InitializeListHead(Entry);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Request plans

// Builds the OID's plan on Record. PASSIVE_LEVEL or DISPATCH_LEVEL; no lock held.
ULONG MPREQ_BuildOidRequestPlan(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _Inout_ OidRequestRecord* Record)
{
    // Default for the plain OIDs, whose chain ends by completing the request. It also stays in
    // place when no plan is found and 0 is returned.
    Record->CompletionMode = kMpOidCompleteWithCall;
    switch (Oid)
    {
    case OID_GEN_LINK_SPEED:
    case OID_GEN_LINK_STATE:
        return MPRPX_QueueRequest(Adapter, Record, RpxServiceData, kDataChannelRates, NULL, 0);
    case OID_GEN_VENDOR_DESCRIPTION:
        return MPRPX_QueueRequest(Adapter, Record, RpxServiceDevice, kDevManufacturer, NULL, 0);
    default:
        break;
    }
    // Both ends of the range are included. All statistics OIDs open with the same message and
    // builder.
    if (Oid >= kReqFirstStatisticsOid && Oid <= kReqLastStatisticsOid)
        return MPRPX_QueueRequest(Adapter, Record, RpxServiceData, kDataStatistics, MPRPX_BuildDataStatsMaskTlv, 0);

    const ReqWwanIndication* indication = REQ_FindWwanIndication(Oid);
    ReqFirstRequest first = {};
    // The order matters: REQ_WwanFirstRequest can change adapter state, so it runs only for an OID
    // that has a table entry.
    if (indication == NULL || !REQ_WwanFirstRequest(Adapter, Oid, Record, &first))
    {
        REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "OID 0x%08x has no request plan", (ULONG)Oid);
        return 0;
    }
    // From here the chain ends through MPOID_IndicateRecordStatus instead of MPOID_CompleteRecord;
    // MPREQ_EndRecordChain makes that choice from this field.
    Record->CompletionMode = kMpOidCompleteByIndication;
    ULONG length = MPRPX_QueueRequest(Adapter, Record, first.Service, first.MessageId, first.Builder, 0);
    // A length of 0 means nothing was queued, so no indication buffer is allocated for it.
    if (length == 0)
        return 0;
    if (!REQ_PrepareIndication(Adapter, Record, indication))
        return 0;
    return REQ_FinishWwanPlan(Adapter, Oid, Record, length);
}

// ---------------------------------------------------------------------------------------------
// Matching responses and ending chains

// Unlinks and frees the queued request of Record that Packet answers. OidRequestRecord lock held.
BOOLEAN MPREQ_MatchQueuedRequest(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                 _In_reads_bytes_(kRpxMinimumMessage) const UCHAR* Packet)
{
    UCHAR service = Packet[kRpxEnvelopeService];
    // Also limits the service byte, which comes from the packet, before it is used below as an
    // index into ClientId.
    if (!REQ_IsChainService(service))
        return FALSE;
    UCHAR clientId = Packet[kRpxEnvelopeClientId];
    USHORT transaction = RpxGet16(Packet + kRpxTransactionOffset);
    for (PLIST_ENTRY l = Record->RequestQueue.Flink; l != &Record->RequestQueue; l = l->Flink)
    {
        RpxRequestRecord* request = CONTAINING_RECORD(l, RpxRequestRecord, Link);
        const UCHAR* m = request->Message;
        // Service and transaction id must both agree; the client id is judged separately because
        // the queued copy may lack it.
        if (m[kRpxEnvelopeService] != service || RpxGet16(m + kRpxTransactionOffset) != transaction)
            continue;
        UCHAR queuedId = m[kRpxEnvelopeClientId];
        // A request queued before the service had an id went out with the adapter's id.
        if (queuedId != clientId && !(queuedId == 0 && ReadUCharNoFence(&Adapter->ClientId[service]) == clientId))
            continue;
        // The record is freed right after unlinking, so the loop must return here; going on would
        // read the next link from freed memory.
        REQ_UnlinkChecked(&request->Link);
        MPRPX_FreeRequestRecord(request);
        return TRUE;
    }
    return FALSE;
}

// The in-use record answered by Packet, with its sequence number. Takes the OidRequestRecord lock.
OidRequestRecord* MPREQ_TakeRecordForResponse(_In_ MiniportAdapter* Adapter,
                                              _In_reads_bytes_(kRpxMinimumMessage) const UCHAR* Packet,
                                              _Out_ PULONG Sequence)
{
    *Sequence = 0;
    OidRequestRecord* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // The first record with a matching request wins, and that request is consumed. Asking again
    // with the same packet does not find it a second time.
    for (PLIST_ENTRY l = Adapter->OidRecordInUseList.Flink; l != &Adapter->OidRecordInUseList; l = l->Flink)
    {
        OidRequestRecord* record = CONTAINING_RECORD(l, OidRequestRecord, Link);
        if (MPREQ_MatchQueuedRequest(Adapter, record, Packet))
        {
            // The sequence number is taken under the same lock hold as the match. Read later, it
            // could already belong to a new use of the record, and the check in
            // MPREQ_EndRecordChain would wrongly pass.
            found = record;
            *Sequence = record->SequenceNumber;
            break;
        }
    }
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
    return found;
}

// The in-use record answered by Packet. Takes the OidRequestRecord lock.
OidRequestRecord* MPREQ_FindRecordForResponse(_In_ MiniportAdapter* Adapter,
                                              _In_reads_bytes_(kRpxMinimumMessage) const UCHAR* Packet)
{
    // Drops the sequence number. A caller that means to end the chain needs one, from
    // MPREQ_TakeRecordForResponse or MPREQ_RecordSequence. The matched request is unlinked and
    // freed here too, so this is more than a lookup.
    ULONG sequence = 0;
    return MPREQ_TakeRecordForResponse(Adapter, Packet, &sequence);
}

// The record's sequence number. Takes the OidRequestRecord lock.
ULONG MPREQ_RecordSequence(_In_ MiniportAdapter* Adapter, _In_ OidRequestRecord* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // Reads through Record without checking that it is in use, so the number is meaningful only
    // while the caller knows that the record is still its own.
    ULONG sequence = Record->SequenceNumber;
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
    return sequence;
}

// Frees every request left on Record's queue. Up to DISPATCH_LEVEL.
void MPREQ_FreeQueuedRequests(_Inout_ OidRequestRecord* Record)
{
    // Takes the head each time, so no link of a freed request is followed. No lock is taken here;
    // the caller has to keep others off the queue. An empty queue is left as it is.
    while (!IsListEmpty(&Record->RequestQueue))
    {
        PLIST_ENTRY l = Record->RequestQueue.Flink;
        REQ_UnlinkChecked(l);
        MPRPX_FreeRequestRecord(CONTAINING_RECORD(l, RpxRequestRecord, Link));
    }
}

// Ends Record's chain unless a request is still queued on it. PASSIVE_LEVEL; takes the
// OidRequestRecord lock.
void MPREQ_EndRecordChain(_In_ MiniportAdapter* Adapter, _In_ OidRequestRecord* Record, _In_ ULONG Sequence)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // An abort, reset or halt may have taken the record back (and the pool handed it out again)
    // while its response was handled; it is theirs now.
    if (!REQ_IsInUseLocked(Adapter, Record) || Record->SequenceNumber != Sequence)
    {
        KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
        REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "OID record %u no longer in use: chain not ended",
                  Sequence);
        return;
    }
    // A handler may have queued the chain's next request while it processed the response. The
    // record then stays in use and the chain ends on a later call that finds the queue empty.
    if (!IsListEmpty(&Record->RequestQueue))
    {
        KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
        return;
    }
    // Unlinking under the lock claims the record: from here it is on neither list, so a search of
    // the in-use list no longer finds it. That allows the completion or indication below to run
    // with the lock released.
    REQ_UnlinkChecked(&Record->Link);
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);

    REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "OID 0x%08x chain ends: status 0x%08x",
              (ULONG)Record->Oid, (ULONG)Record->CompletionStatus);
    if (Record->CompletionMode == kMpOidCompleteWithCall)
        MPOID_CompleteRecord(Adapter, Record->CompletionStatus, Record, FALSE);
    else
        MPOID_IndicateRecordStatus(Adapter, 0, Record);

    // The buffers go before the record joins the free list, and only after the completion or
    // indication above has used them. Returning the record earlier would let a new request take it
    // while it is still being reported.
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    MPOID_FreeRecordBuffers(Adapter, Record);
    InsertTailList(&Adapter->OidRecordFreeList, &Record->Link);
    InterlockedDecrement(&Adapter->OidRecordsInUse);
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
}

// Copies an answer into the record's InformationBuffer. Up to DISPATCH_LEVEL.
NDIS_STATUS MPREQ_CopyOidResult(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length)
{
    // A set has no answer to copy: Data and Length are ignored, and the whole input is reported as
    // consumed.
    if (Record->SetFlag != 0)
    {
        if (Record->BytesWrittenPointer != NULL)
            *Record->BytesWrittenPointer = Record->BufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    if (Data == NULL || Length == 0)
    {
        REQ_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "OID 0x%08x: no answer to copy", (ULONG)Record->Oid);
        return NDIS_STATUS_FAILURE;
    }
    // Nothing is copied in part: for a 4-byte buffer and an 8-byte answer, written becomes 0,
    // needed becomes 8, and the caller can retry with a larger buffer.
    if (Record->InformationBuffer == NULL || Record->BufferLength < Length)
    {
        if (Record->BytesWrittenPointer != NULL)
            *Record->BytesWrittenPointer = 0;
        if (Record->BytesNeededPointer != NULL)
            *Record->BytesNeededPointer = Length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    RtlCopyMemory(Record->InformationBuffer, Data, Length);
    if (Record->BytesWrittenPointer != NULL)
        *Record->BytesWrittenPointer = Length;
    if (Record->BytesNeededPointer != NULL)
        *Record->BytesNeededPointer = 0;
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Receive entry

// Checks one received message and hands it to the control-service client or the router.
// PASSIVE_LEVEL (pump thread).
void MPREQ_ReceiveRpxMessage(_In_ MiniportAdapter* Adapter, _In_ ControlReadBuffer* Buffer)
{
    if (!NT_SUCCESS(Buffer->Status))
    {
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING, "discard control read: status 0x%08x",
                  (ULONG)Buffer->Status);
        return;
    }
    const UCHAR* message = Buffer->Data;
    ULONG received = Buffer->ReceivedLength;
    // The length, service, client and flags bytes are read only after this check, because a
    // shorter read need not contain them.
    if (received < kRpxEnvelopeSize)
    {
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                  "discard truncated envelope: want %u, got %u", kRpxEnvelopeSize, received);
        return;
    }
    // The length field leaves out one byte of the message, so a field of 11 declares 12 bytes. The
    // sum is held in 32 bits: 0xFFFF gives 65536 rather than wrapping to 0.
    ULONG declared = (ULONG)RpxGet16(message + kRpxLengthOffset) + 1;
    UCHAR service = message[kRpxEnvelopeService];
    UCHAR clientId = message[kRpxEnvelopeClientId];
    REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_VERBOSE,
              "received: type 0x%02x length %u flags 0x%02x service 0x%02x client %u; read %u bytes",
              message[0], declared - 1, message[kRpxEnvelopeFlagsOffset], service, clientId, received);
    // Unexpected flags are only logged; the message is still checked and delivered.
    if (message[kRpxEnvelopeFlagsOffset] != kRpxFlagsFromModem)
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING, "envelope flags 0x%02x from the modem",
                  message[kRpxEnvelopeFlagsOffset]);
    // The control service has its own minimum length. For other services the minimum covers the
    // transaction id, which MPREQ_MatchQueuedRequest reads without a length check of its own.
    ULONG headers = service == kRpxControlService ? kRpxControlMinimumMessage : kRpxMinimumMessage;
    // With 20 bytes received, a declared length of 24 is discarded as incomplete. A declared
    // length of 16 can pass, and the 4 extra bytes are ignored because only the declared length is
    // handed on.
    if (received < declared || declared < headers)
    {
        REQ_TRACE(Adapter, kVtTraceEncapsulated, TRACE_LEVEL_WARNING,
                  "discard service 0x%02x message: declared %u, headers %u, got %u", service, declared,
                  headers, received);
        return;
    }
    if (service == kRpxControlService)
    {
        MPRPXCTL_HandleMessage(Adapter, message, declared);
        return;
    }
    MPRPX_RouteServiceMessage(Adapter, message, declared);
}

// The control-service parser's TLV step. Any IRQL.
const RpxTlv* MPREQ_NextTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxTlv* Current, _Inout_ PULONG Remaining)
{
    // Adds only this file's trace identifier to the shared step; Remaining is passed through for
    // that routine to update.
    return MPRPX_StepTlv(Adapter, kMpFileReq, Current, Remaining);
}
