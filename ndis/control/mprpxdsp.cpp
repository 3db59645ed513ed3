// The receive dispatcher: owner routing among the adapters of one physical modem, the outstanding
// counts, hand-over to the user-mode clients, and the dispatch tables by service and message id.
#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mpoid.h"
#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

#define DSP_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileRpxDsp, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Message ids that select a record or a session by their own rule.
constexpr USHORT kNetServingSystemInd = 0x24;
constexpr USHORT kNetSystemInfoInd = 0x4E;
constexpr USHORT kSmsEventReportInd = 0x01;

// What the filter told an adapter's transport device about its interface.
struct DspGroup
{
    BOOLEAN Known;
    UCHAR Base;
    ULONG64 Key;
};

DspGroup DSP_GroupOf(_In_ const MiniportAdapter* Adapter)
{
    DspGroup group = {};
    if (Adapter->TransportDevice != NULL)
    {
        const MuxInterfaceInfo& mux = UsbExtension(Adapter->TransportDevice)->Mux;
        group.Known = TRUE;
        group.Base = mux.BaseInterface;
        group.Key = mux.DeviceKey;
    }
    return group;
}

BOOLEAN DSP_SameGroup(_In_ const DspGroup& A, _In_ const DspGroup& B)
{
    return (BOOLEAN)(A.Known && B.Known && A.Base == B.Base && A.Key == B.Key);
}

// TRUE when the adapter's second data-session client has the message's service and client id.
// AdapterList lock held (the record pointer is cleared under it).
BOOLEAN DSP_SecondClientMatchesLocked(_In_ const MiniportAdapter* Adapter, _In_ const UCHAR* Packet)
{
    const ControlRecord* second = static_cast<const ControlRecord*>(Adapter->SecondClientRecord);
    return (BOOLEAN)(second != NULL && second->ClientId != 0 &&
                     second->ServiceType == Packet[kRpxEnvelopeService] &&
                     second->ClientId == Packet[kRpxEnvelopeClientId]);
}

// Walks the adapters of Adapter's group for the first one Match accepts and references it.
typedef BOOLEAN DSP_MATCH(_In_ const MiniportAdapter* Self, _In_ const MiniportAdapter* Candidate,
                          _In_ const UCHAR* Packet);

BOOLEAN DSP_FindInGroup(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet, _In_ DSP_MATCH* Match,
                        _Out_ MiniportAdapter** Owner)
{
    *Owner = NULL;
    DspGroup mine = DSP_GroupOf(Adapter);
    if (!mine.Known)
        return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY l = g_Mp.AdapterList.Flink; l != &g_Mp.AdapterList; l = l->Flink)
    {
        MiniportAdapter* candidate = CONTAINING_RECORD(l, MiniportAdapter, AdapterListLink);
        if (!DSP_SameGroup(mine, DSP_GroupOf(candidate)) || !Match(Adapter, candidate, Packet))
            continue;
        // The pump's own adapter is alive while it dispatches; a sibling is held until the
        // dispatch is over, so a halt in between waits for it.
        if (candidate != Adapter && !NT_SUCCESS(IoAcquireRemoveLock(candidate->RemoveLockPointer, (PVOID)Packet)))
            continue;
        *Owner = candidate;
        break;
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return (BOOLEAN)(*Owner != NULL);
}

BOOLEAN DSP_MatchClientId(_In_ const MiniportAdapter* Self, _In_ const MiniportAdapter* Candidate,
                          _In_ const UCHAR* Packet)
{
    return (BOOLEAN)(Candidate != Self &&
                     ReadUCharNoFence(&Candidate->ClientId[Packet[kRpxEnvelopeService]]) == Packet[kRpxEnvelopeClientId]);
}

BOOLEAN DSP_MatchSecondClient(_In_ const MiniportAdapter* Self, _In_ const MiniportAdapter* Candidate,
                              _In_ const UCHAR* Packet)
{
    UNREFERENCED_PARAMETER(Self);
    return (BOOLEAN)(MPMAIN_IsDataServiceV19(Candidate) && DSP_SecondClientMatchesLocked(Candidate, Packet));
}

// The data-port binding responses, which may answer a client that no adapter holds the id of.
BOOLEAN DSP_IsBindingResponse(_In_ const UCHAR* Packet)
{
    UCHAR service = Packet[kRpxEnvelopeService];
    USHORT id = RpxGet16(Packet + kRpxMessageIdOffset);
    return (BOOLEAN)((service == RpxServiceData && id == kRpxDataBindPort) ||
                     (service == RpxServiceQos && id == kRpxQosBindPort) ||
                     (service == RpxServiceDataPort && id == kRpxDataPortBind));
}

// The adapter of the client record that holds the message's id, referenced; NULL when none.
MiniportAdapter* DSP_OwnerOfClientRecord(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet)
{
    ControlRecord* record = MPIOC_FindRecord(Adapter, NULL, Packet, NULL, NULL, 0);
    if (record == NULL || record->Owner == NULL)
    {
        DSP_TRACE(Adapter, TRACE_LEVEL_WARNING, "binding answer of service 0x%02x client %u: no client record",
                  Packet[kRpxEnvelopeService], Packet[kRpxEnvelopeClientId]);
        return NULL;
    }
    MiniportAdapter* owner = record->Owner;
    if (owner != Adapter && !NT_SUCCESS(IoAcquireRemoveLock(owner->RemoveLockPointer, (PVOID)Packet)))
        return NULL;
    return owner;
}

// ----- Dispatch tables

UCHAR DSP_BindDataPortRow(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    return MPRPX_BindDataPortRsp(Adapter, Context->Packet, Message, Record);
}

// Response rows. A NULL handler belongs to a service module that is not there yet.
const RpxDispatchRow kDataResponses[] = {
    {0x01, kRpxRowSession, MPRPX_DataSetEventReportRsp},
    {0x03, kRpxRowNoRecord, MPRPX_DataIndicationRegisterRsp},
    {0x20, 0, MPRPX_DataStartNetworkRsp},
    {0x21, 0, MPRPX_DataStopNetworkRsp},
    {0x22, kRpxRowSession, MPRPX_DataPacketServiceStatusRsp},
    {0x23, 0, MPRPX_DataChannelRatesRsp},
    {0x24, 0, MPRPX_DataPacketStatisticsRsp},
    {0x28, 0, MPRPX_DataModifyProfileRsp},
    {0x2C, 0, MPRPX_DataProfileSettingsRsp},
    {0x2D, kRpxRowSession, MPRPX_DataRuntimeSettingsRsp},
    {0x2F, 0, MPRPX_DataMobileIpModeRsp},
    {0x37, 0, MPRPX_DataBearerTechRsp},
    {0x38, 0, MPRPX_DataMsg38Rsp},
    {0x4D, kRpxRowSession, MPRPX_DataSetIpFamilyRsp},
    {kRpxDataBindPort, 0, DSP_BindDataPortRow},
};
const RpxDispatchRow kDevResponses[] = {
    {0x01, 0, MPRPX_DevSetEventReportRsp},
    {0x20, 0, MPRPX_DevDeviceCapRsp},
    {0x21, 0, MPRPX_DevManufacturerRsp},
    {0x22, 0, MPRPX_DevModelRsp},
    {0x23, 0, MPRPX_DevRevisionRsp},
    {0x24, 0, MPRPX_DevMsisdnRsp},
    {0x25, 0, MPRPX_DevSerialNumbersRsp},
    {0x27, 0, MPRPX_DevPinProtectionRsp},
    {0x28, 0, MPRPX_DevVerifyPinRsp},
    {0x29, 0, MPRPX_DevUnblockPinRsp},
    {0x2A, 0, MPRPX_DevChangePinRsp},
    {0x2B, 0, MPRPX_DevPinStatusRsp},
    {0x2C, 0, MPRPX_DevHardwareRevisionRsp},
    {0x2D, 0, MPRPX_DevOperatingModeRsp},
    {0x2E, 0, MPRPX_DevSetOperatingModeRsp},
    {0x31, 0, MPRPX_DevActivationStateRsp},
    {0x3C, 0, MPRPX_DevIccidRsp},
    {0x40, 0, MPRPX_DevCkStatusRsp},
    {0x41, 0, MPRPX_DevDepersonalizeRsp},
    {0x42, 0, MPRPX_DevUnblockCkRsp},
    {0x43, 0, MPRPX_DevImsiRsp},
    {0x44, 0, MPRPX_DevCardStateRsp},
    {0x45, 0, MPRPX_DevBandCapabilityRsp},
    {0x6010, 0, MPRPX_DevHostStateRsp},
};
const RpxDispatchRow kNetResponses[] = {
    {0x02, 0, MPRPX_NetSetEventReportRsp},
    {0x03, kRpxRowReturnsValue, MPRPX_NetRegisterIndicationsRsp},
    {0x20, 0, MPRPX_NetSignalStrengthRsp},
    {0x21, 0, MPRPX_NetScanRsp},
    {0x22, kRpxRowReturnsValue, MPRPX_NetRegisterRsp},
    {0x23, kRpxRowReturnsValue, MPRPX_NetAttachDetachRsp},
    {0x24, kRpxRowReturnsValue, MPRPX_NetServingSystemRsp},
    {0x25, 0, MPRPX_NetHomeNetworkRsp},
    {0x2A, kRpxRowReturnsValue, MPRPX_NetTechPreferenceRsp},
    {0x31, kRpxRowReturnsValue, MPRPX_NetRfBandInfoRsp},
    {0x33, kRpxRowReturnsValue, MPRPX_NetSystemSelectionRsp},
    {0x44, kRpxRowReturnsValue, MPRPX_NetPlmnNameRsp},
    {0x4D, kRpxRowReturnsValue, MPRPX_NetSystemInfoRsp},
};
const RpxDispatchRow kQosResponses[] = {
    {kRpxQosBindPort, 0, DSP_BindDataPortRow},
};
const RpxDispatchRow kSmsResponses[] = {
    {0x01, 0, MPRPX_SmsSetEventReportRsp},
    {0x20, 0, MPRPX_SmsRawSendRsp},
    {0x22, 0, MPRPX_SmsRawReadRsp},
    {0x23, 0, MPRPX_SmsSetTagRsp},
    {0x24, 0, MPRPX_SmsDeleteRsp},
    {0x30, 0, MPRPX_SmsGetProtocolRsp},
    {0x31, 0, MPRPX_SmsListMessagesRsp},
    {0x34, 0, MPRPX_SmsSmscAddressRsp},
    {0x35, 0, MPRPX_SmsSetSmscRsp},
    {0x36, 0, MPRPX_SmsStoreMaxSizeRsp},
};
const RpxDispatchRow kCardResponses[] = {
    {0x20, 0, MPRPX_CardReadTransparentRsp},
    {0x21, kRpxRowSilent, NULL},
    {0x22, kRpxRowSilent, NULL},
    {0x23, kRpxRowSilent, NULL},
    {0x25, 0, MPRPX_CardPinProtectionRsp},
    {0x26, 0, MPRPX_CardVerifyPinRsp},
    {0x27, 0, MPRPX_CardUnblockPinRsp},
    {0x29, 0, MPRPX_CardUnblockPinRsp},
    {0x28, 0, MPRPX_CardChangePinRsp},
    {0x2E, 0, MPRPX_CardRegisterEventsRsp},
    {0x2F, 0, MPRPX_CardStatusRsp},
};
const RpxDispatchRow kSvc48Responses[] = {
    {kRpxDataPortBind, 0, DSP_BindDataPortRow},
};

// Indication rows.
const RpxDispatchRow kDataIndications[] = {
    {0x01, kRpxRowSession, MPRPX_DataEventReportInd},
    {0x22, kRpxRowSession, MPRPX_DataPacketServiceStatusInd},
    {0x38, 0, MPRPX_DataNetworkServiceInd},
    {0x8C, kRpxRowSession, MPRPX_DataPacketServiceStatusInd}, // IP-configuration change
};
const RpxDispatchRow kDevIndications[] = {
    {0x01, 0, MPRPX_DevEventReportInd},
};
const RpxDispatchRow kNetIndications[] = {
    {0x02, kRpxRowReturnsValue, MPRPX_NetEventReportInd},
    {kNetServingSystemInd, kRpxRowReturnsValue, MPRPX_NetServingSystemInd},
    {kNetSystemInfoInd, kRpxRowReturnsValue, MPRPX_NetSystemInfoInd},
};
const RpxDispatchRow kSmsIndications[] = {
    {kSmsEventReportInd, 0, MPRPX_SmsEventReportInd}, // a waiting SMS_READ set only ends its chain
    {0x46, kRpxRowNoRecord, MPRPX_SmsSmscAddressRsp},
};
const RpxDispatchRow kCardIndications[] = {
    {0x20, kRpxRowSilent, NULL}, {0x21, kRpxRowSilent, NULL}, {0x22, kRpxRowSilent, NULL},
    {0x23, kRpxRowSilent, NULL}, {0x25, kRpxRowSilent, NULL}, {0x26, kRpxRowSilent, NULL},
    {0x27, kRpxRowSilent, NULL}, {0x28, kRpxRowSilent, NULL},
    {0x32, 0, MPRPX_CardStatusInd},
};

struct DspTable
{
    const RpxDispatchRow* Rows;
    ULONG Count;
};
#define DSP_TABLE(Rows) {(Rows), RTL_NUMBER_OF(Rows)}

const RpxDispatchRow* DSP_FindRow(_In_ const DspTable& Table, _In_ USHORT MessageId)
{
    for (ULONG i = 0; i < Table.Count; i++)
        if (Table.Rows[i].MessageId == MessageId)
            return &Table.Rows[i];
    return NULL;
}

// How a record found for a message is finished.
enum class DspChainRule
{
    EndChain,         // the chain ends after the messages were handled
    KeepOnLastValue,  // unless the last value-returning handler returned 1
};

// The session a packet-data message belongs to: the second data-session client when it holds the
// message's client id on packet-data 1.9 or later, else the adapter's own.
ControlRecord* DSP_SessionOf(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet)
{
    if (!MPMAIN_IsDataServiceV19(Adapter))
        return NULL;
    ControlRecord* session = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    if (DSP_SecondClientMatchesLocked(Adapter, Packet))
        session = static_cast<ControlRecord*>(Adapter->SecondClientRecord);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return session;
}

// Runs the handlers of every message of Packet by the compound rule with Record, then ends
// Record's chain by Rule. PASSIVE_LEVEL (pump thread).
void DSP_RunMessages(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet, _In_ ULONG Received,
                     _In_ const DspTable& Table, _In_opt_ OidRequestRecord* Record, _In_ ULONG Sequence,
                     _In_ DspChainRule Rule)
{
    RpxDispatchContext context = {Packet, Received, NULL};
    UCHAR lastValue = kRpxHandlerDone;
    ULONG position = 0;
    for (const UCHAR* message = MPRPX_NextMessage(Adapter, Packet, Received, &position); message != NULL;
         message = MPRPX_NextMessage(Adapter, Packet, Received, &position))
    {
        USHORT id = RpxGet16(message);
        const RpxDispatchRow* row = DSP_FindRow(Table, id);
        if (row == NULL || row->Handler == NULL)
        {
            if (row == NULL || (row->Flags & kRpxRowSilent) == 0)
                DSP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "service 0x%02x message 0x%04x %s",
                          Packet[kRpxEnvelopeService], id, row == NULL ? "unknown" : "not handled");
            continue;
        }
        context.Session = (row->Flags & kRpxRowSession) != 0 ? DSP_SessionOf(Adapter, Packet) : NULL;
        UCHAR value = row->Handler(Adapter, &context, message, (row->Flags & kRpxRowNoRecord) ? NULL : Record);
        if ((row->Flags & kRpxRowReturnsValue) != 0)
            lastValue = value;
    }
    if (Record == NULL)
        return;
    if (Rule == DspChainRule::KeepOnLastValue && lastValue == kRpxHandlerKeepRecord)
    {
        DSP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "OID 0x%08x kept pending", (ULONG)Record->Oid);
        return;
    }
    MPREQ_EndRecordChain(Adapter, Record, Sequence);
}

// The common form of a response dispatcher.
void DSP_DispatchResponseTable(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet, _In_ ULONG Received,
                               _In_ const DspTable& Table, _In_ DspChainRule Rule)
{
    if (Packet[kRpxEnvelopeClientId] == kRpxBroadcastClientId)
    {
        DSP_TRACE(Adapter, TRACE_LEVEL_WARNING, "broadcast response of service 0x%02x ignored",
                  Packet[kRpxEnvelopeService]);
        return;
    }
    ULONG sequence = 0;
    OidRequestRecord* record = MPREQ_TakeRecordForResponse(Adapter, Packet, &sequence);
    if (record == NULL)
        DSP_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "service 0x%02x transaction %u answers no OID request",
                  Packet[kRpxEnvelopeService], RpxGet16(Packet + kRpxTransactionOffset));
    DSP_RunMessages(Adapter, Packet, Received, Table, record, sequence, Rule);
}

// An indication dispatcher without records.
void DSP_DispatchIndicationTable(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet, _In_ ULONG Received,
                                 _In_ const DspTable& Table)
{
    DSP_RunMessages(Adapter, Packet, Received, Table, NULL, 0, DspChainRule::EndChain);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Routing

// Routes one checked message to its owner. PASSIVE_LEVEL (pump thread).
void MPRPX_RouteServiceMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received)
{
    UCHAR service = Packet[kRpxEnvelopeService];
    UCHAR clientId = Packet[kRpxEnvelopeClientId];
    UCHAR type = RpxMessageTypeOf(Packet[kRpxControlFlagsOffset]);
    BOOLEAN broadcast = (BOOLEAN)(clientId == kRpxBroadcastClientId);
    MiniportAdapter* found = NULL; // referenced when it is not Adapter

    BOOLEAN owned = (BOOLEAN)(clientId == ReadUCharNoFence(&Adapter->ClientId[service]) || broadcast);
    if (!owned)
        owned = MPRPX_FindOwnerByClientId(Adapter, Packet, &found);
    if (!owned && MPMAIN_IsDataServiceV19(Adapter))
    {
        KIRQL irql;
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
        owned = DSP_SecondClientMatchesLocked(Adapter, Packet);
        KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    }
    MiniportAdapter* second = NULL;
    if (MPRPX_FindOwnerBySecondClient(Adapter, Packet, &second))
    {
        owned = TRUE;
        if (found != NULL)
            MPRPX_ReleaseOwner(Adapter, found, Packet);
        found = second;
    }
    if (!owned && DSP_IsBindingResponse(Packet))
    {
        owned = TRUE;
        found = DSP_OwnerOfClientRecord(Adapter, Packet);
    }
    MiniportAdapter* owner = found != NULL ? found : Adapter;

    if (type == RpxTypeResponse && !broadcast && owned)
    {
        KIRQL irql;
        KeAcquireSpinLock(&owner->ControlQueueLock, &irql);
        MPUSB_ReleaseOutstanding(owner, service);
        KeReleaseSpinLock(&owner->ControlQueueLock, irql);
        MPMAIN_KickPump(owner);
    }
    if (!owned || broadcast)
        MPRPX_DeliverToClients(owner, Packet, Received);
    if (owned)
    {
        if (type == RpxTypeResponse)
            MPRPX_DispatchResponse(owner, Packet, Received);
        else if (type == RpxTypeIndication)
            MPRPX_DispatchIndication(owner, Packet, Received);
        else
            DSP_TRACE(owner, TRACE_LEVEL_WARNING, "service 0x%02x message of type %u ignored", service, type);
    }
    if (found != NULL)
        MPRPX_ReleaseOwner(Adapter, found, Packet);
}

// A sibling of the same device that holds the message's client id. Takes the AdapterList lock.
BOOLEAN MPRPX_FindOwnerByClientId(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(kRpxEnvelopeSize) const UCHAR* Packet,
                                  _Out_ MiniportAdapter** Owner)
{
    return DSP_FindInGroup(Adapter, Packet, DSP_MatchClientId, Owner);
}

// An adapter of the same device whose second data-session client holds the message's id. Takes
// the AdapterList lock.
BOOLEAN MPRPX_FindOwnerBySecondClient(_In_ MiniportAdapter* Adapter,
                                      _In_reads_bytes_(kRpxEnvelopeSize) const UCHAR* Packet,
                                      _Out_ MiniportAdapter** Owner)
{
    return DSP_FindInGroup(Adapter, Packet, DSP_MatchSecondClient, Owner);
}

// Gives back an owner reference of the searches. Any IRQL up to DISPATCH_LEVEL.
void MPRPX_ReleaseOwner(_In_ MiniportAdapter* Adapter, _In_ MiniportAdapter* Owner, _In_ const VOID* Tag)
{
    // The pump's own adapter was never referenced; only a sibling carries a hold.
    if (Owner != Adapter)
        IoReleaseRemoveLock(Owner->RemoveLockPointer, (PVOID)Tag);
}

// ---------------------------------------------------------------------------------------------
// Dispatch by service

// A response of the owner. PASSIVE_LEVEL (pump thread).
void MPRPX_DispatchResponse(_In_ MiniportAdapter* Owner, _In_reads_bytes_(Received) const UCHAR* Packet,
                            _In_ ULONG Received)
{
    UCHAR service = Packet[kRpxEnvelopeService];
    switch (service)
    {
    case RpxServiceData:
        MPRPX_DispatchDataResponse(Owner, Packet, Received);
        break;
    case RpxServiceDevice:
        MPRPX_DispatchDevResponse(Owner, Packet, Received);
        break;
    case RpxServiceNetwork:
        MPRPX_DispatchNetResponse(Owner, Packet, Received);
        break;
    case RpxServiceQos:
        MPRPX_DispatchQosResponse(Owner, Packet, Received);
        break;
    case RpxServiceSms:
        MPRPX_DispatchSmsResponse(Owner, Packet, Received);
        break;
    case RpxServiceCard:
        MPRPX_DispatchCardResponse(Owner, Packet, Received);
        break;
    case RpxServiceDataFormat:
        // Its dispatcher ends the wait of the request it answers itself.
        MPRPX_DispatchDataFormatResponse(Owner, Packet, Received);
        return;
    case RpxServiceDataPort:
        MPRPX_DispatchSvc48Response(Owner, Packet, Received);
        break;
    default:
        DSP_TRACE(Owner, TRACE_LEVEL_WARNING, "response of unknown service 0x%02x ignored", service);
        return;
    }
    // A synchronous request (the low-power message) waits for this answer.
    if (Packet[kRpxEnvelopeClientId] != kRpxBroadcastClientId)
        (void)MPRPX_CompleteSyncRequest(Owner, Packet);
}

// An indication of the owner. PASSIVE_LEVEL (pump thread).
void MPRPX_DispatchIndication(_In_ MiniportAdapter* Owner, _In_reads_bytes_(Received) const UCHAR* Packet,
                              _In_ ULONG Received)
{
    UCHAR service = Packet[kRpxEnvelopeService];
    switch (service)
    {
    case RpxServiceData:
        MPRPX_DispatchDataIndication(Owner, Packet, Received);
        break;
    case RpxServiceDevice:
        MPRPX_DispatchDevIndication(Owner, Packet, Received);
        break;
    case RpxServiceNetwork:
        MPRPX_DispatchNetIndication(Owner, Packet, Received);
        break;
    case RpxServiceSms:
        MPRPX_DispatchSmsIndication(Owner, Packet, Received);
        break;
    case RpxServiceCard:
        MPRPX_DispatchCardIndication(Owner, Packet, Received);
        break;
    default:
        DSP_TRACE(Owner, TRACE_LEVEL_INFORMATION, "indication of service 0x%02x ignored", service);
        break;
    }
}

// Packet data: the session owner goes to the session messages. PASSIVE_LEVEL.
void MPRPX_DispatchDataResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kDataResponses), DspChainRule::EndChain);
}

// Device management. PASSIVE_LEVEL.
void MPRPX_DispatchDevResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kDevResponses), DspChainRule::EndChain);
}

// Network access: a handler may keep the record pending. PASSIVE_LEVEL.
void MPRPX_DispatchNetResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kNetResponses), DspChainRule::KeepOnLastValue);
}

// QoS: only its binding answer. PASSIVE_LEVEL.
void MPRPX_DispatchQosResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kQosResponses), DspChainRule::EndChain);
}

// Short messages. PASSIVE_LEVEL.
void MPRPX_DispatchSmsResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kSmsResponses), DspChainRule::EndChain);
}

// SIM card. PASSIVE_LEVEL.
void MPRPX_DispatchCardResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kCardResponses), DspChainRule::EndChain);
}

// Service 0x30: only its binding answer. PASSIVE_LEVEL.
void MPRPX_DispatchSvc48Response(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received)
{
    DSP_DispatchResponseTable(Adapter, Packet, Received, DSP_TABLE(kSvc48Responses), DspChainRule::EndChain);
}

// Packet-data indications. PASSIVE_LEVEL.
void MPRPX_DispatchDataIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                  _In_ ULONG Received)
{
    DSP_DispatchIndicationTable(Adapter, Packet, Received, DSP_TABLE(kDataIndications));
}

// Device-management indications. PASSIVE_LEVEL.
void MPRPX_DispatchDevIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received)
{
    DSP_DispatchIndicationTable(Adapter, Packet, Received, DSP_TABLE(kDevIndications));
}

// Network-access indications: the serving-system and system-information indications finish the
// set that waits for them. PASSIVE_LEVEL.
void MPRPX_DispatchNetIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received)
{
    ULONG sequence = 0;
    OidRequestRecord* record = MPREQ_TakeRecordForResponse(Adapter, Packet, &sequence);
    USHORT id = RpxGet16(Packet + kRpxMessageIdOffset);
    if (id == kNetServingSystemInd || id == kNetSystemInfoInd)
    {
        OidRequestRecord* parked = MPRPX_FindSetRecordAwaitingIndication(Adapter, id);
        if (parked != NULL)
        {
            record = parked;
            sequence = MPREQ_RecordSequence(Adapter, parked);
        }
    }
    DSP_RunMessages(Adapter, Packet, Received, DSP_TABLE(kNetIndications), record, sequence,
                    DspChainRule::KeepOnLastValue);
}

// Short-message indications: an event report finishes a waiting SMS_READ set. PASSIVE_LEVEL.
void MPRPX_DispatchSmsIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                 _In_ ULONG Received)
{
    OidRequestRecord* record = NULL;
    ULONG sequence = 0;
    if (RpxGet16(Packet + kRpxMessageIdOffset) == kSmsEventReportInd)
    {
        record = MPRPX_FindSetRecordAwaitingIndication(Adapter, kSmsEventReportInd);
        if (record != NULL)
            sequence = MPREQ_RecordSequence(Adapter, record);
    }
    DSP_RunMessages(Adapter, Packet, Received, DSP_TABLE(kSmsIndications), record, sequence, DspChainRule::EndChain);
}

// SIM-card indications. PASSIVE_LEVEL.
void MPRPX_DispatchCardIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                  _In_ ULONG Received)
{
    DSP_DispatchIndicationTable(Adapter, Packet, Received, DSP_TABLE(kCardIndications));
}
