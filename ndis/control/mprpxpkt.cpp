// Packet attach and detach: the OID_WWAN_PACKET_SERVICE branch of the serving-system (0x24) and
// system-information (0x4D) answers, the attach/detach request 0x23 and the service-domain
// request 0x33 with their answers. A set that the modem accepted waits, parked, for the
// indication that reports the state it asked for (mprpxnasind.cpp) or for the deferred network
// request timer's query.
//
// A detach is asked of the modem like an attach (0x23 value 2, or the service-domain request with
// domain 4) and is reported done only once the modem reports the packet domain detached.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxPkt = kVtTraceFileNdisBase + 0x74;

#define PKT_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxPkt, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Request TLVs.
constexpr UCHAR kPktAttachTlv = 0x10;      // 0x23 {1 attach, 2 detach}
constexpr UCHAR kPktAttach = 1;
constexpr UCHAR kPktDetach = 2;
constexpr UCHAR kPktDomainModeTlv = 0x17;  // 0x33 {0}
constexpr UCHAR kPktDomainTlv = 0x18;      // 0x33 {u32 3 attach, 4 detach}
constexpr ULONG kPktDomainAttach = 3;
constexpr ULONG kPktDomainDetach = 4;
constexpr USHORT kPktAttachTlvLength = 4;
constexpr USHORT kPktDomainTlvLength = 11;

// Modem codes and errors.
constexpr UCHAR kPktCodeAttached = 1;
constexpr UCHAR kPktCodeDetached = 2;
constexpr UCHAR kPktRegistered = 1;
constexpr USHORT kPktErrorNoEffect = 26;
constexpr USHORT kPktErrorRetryLater = 74;

// A 3GPP2 attach re-queries a detached modem once a second, up to this many answers in the
// adapter's life.
constexpr UCHAR kPktAttachRetryLimit = 20;
constexpr LONGLONG kPktAttachRetryWait = -1 * 1000 * 10000LL; // 1 s
// The error-74 answer of a set is asked again after 5 s, at most this often in a row.
constexpr LONGLONG kPktBusyRetryWait = -5 * 1000 * 10000LL;
constexpr UCHAR kPktBusyRetryLimit = 3;

constexpr ULONG kPktStateAttached = WwanPacketServiceStateAttached; // 2
constexpr ULONG kPktStateDetached = WwanPacketServiceStateDetached; // 4
constexpr ULONG kPktDataCallUp = 1;

// What an answer of either dialect says about the packet service.
struct PktAnswer
{
    ULONG State;          // WWAN packet-service state of the answer: 0, 2 or 4
    ULONG Available;      // AvailableDataClass
    ULONG Current;        // CurrentDataClass
    UCHAR Registration;   // 1 registered (system information: service available)
    UCHAR CsAttached;
};

void PKT_SetStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)))
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)Status);
}

BOOLEAN PKT_RadioOff(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->RadioCondition == kMpRadioOff);
}

// The SIM ladder (not initialised, not inserted, PIN or lock, bad), then radio off when asked.
// *Status changes only when a rung applies.
BOOLEAN PKT_Ladder(_In_ const MiniportAdapter* Adapter, _In_ BOOLEAN WithRadio, _Inout_ PNTSTATUS Status)
{
    NTSTATUS sim = MPRPX_SimConditionStatus(Adapter, kRpxSimCheckStandard);
    if (sim != STATUS_SUCCESS)
    {
        *Status = sim;
        return TRUE;
    }
    if (WithRadio && PKT_RadioOff(Adapter))
    {
        *Status = WWAN_STATUS_RADIO_POWER_OFF;
        return TRUE;
    }
    return FALSE;
}

// The set's action: attach (0) or detach.
ULONG PKT_Action(_In_ const OidRequestRecord* Record)
{
    if (Record->SetFlag == 0 || Record->InformationBuffer == NULL ||
        Record->BufferLength < kReqSetPacketActionOffset + sizeof(ULONG))
        return WwanPacketServiceActionAttach;
    return RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + kReqSetPacketActionOffset);
}

BOOLEAN PKT_IsDetachSet(_In_ const OidRequestRecord* Record)
{
    return (BOOLEAN)(Record->SetFlag != 0 && PKT_Action(Record) != WwanPacketServiceActionAttach);
}

// Reads a good answer of either dialect; the circuit-switched state goes to the adapter.
void PKT_Parse(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN SystemInfo,
               _Out_ PktAnswer* Out)
{
    RtlZeroMemory(Out, sizeof(*Out));
    if (!SystemInfo)
    {
        RpxServingSystem ss;
        if (MPRPX_ParseServingSystem(Adapter, Message, &ss, FALSE, 0))
        {
            Out->State = ss.PsAttach == kPktCodeAttached   ? kPktStateAttached
                         : ss.PsAttach == kPktCodeDetached ? kPktStateDetached
                                                           : (ULONG)WwanPacketServiceStateUnknown;
            MPRPX_DataCapsToDataClass(Adapter, &ss.DataCaps, &Out->Available);
            Out->Registration = ss.RegistrationCode;
            Out->CsAttached = (UCHAR)(ss.CsAttach == kPktCodeAttached);
        }
    }
    else
    {
        RpxSystemInfo si;
        if (MPRPX_ParseSystemInfo(Adapter, Message, &si, FALSE))
        {
            Out->State = si.PsAttached ? kPktStateAttached : kPktStateDetached;
            Out->Available = si.AvailableDataClass;
            Out->Registration = si.ServiceAvailable ? kPktRegistered : 0;
            Out->CsAttached = si.CsAttached;
        }
    }
    Adapter->CircuitSwitchedAttach = Out->CsAttached ? kMpPacketServiceAttached : kMpPacketServiceDetached;
    Out->Current = Adapter->DataCallUp == kPktDataCallUp
                       ? MPRPX_BearerToDataClass(Adapter)
                       : MPRPX_CurrentDataClass(Adapter, Out->Available, (BOOLEAN)!SystemInfo);
}

// Detached: state 4 and no data class.
void PKT_Detached(_Inout_ PktAnswer* Answer)
{
    Answer->State = kPktStateDetached;
    Answer->Available = 0;
    Answer->Current = 0;
}

// The attached rule of both engines: attached with both data classes, else detached; the
// adapter's packet-service state follows.
void PKT_Decide(_Inout_ MiniportAdapter* Adapter, _Inout_ PktAnswer* Answer, _In_ BOOLEAN Allowed)
{
    if (Allowed && Answer->State == kPktStateAttached && Answer->Available != 0 && Answer->Current != 0)
    {
        Adapter->PacketServiceState = kMpPacketServiceAttached;
        return;
    }
    PKT_Detached(Answer);
    Adapter->PacketServiceState = kMpPacketServiceDetached;
}

// Queues Message on Record and sends it at once; FALSE when it could not be sent.
BOOLEAN PKT_Queue(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ USHORT MessageId,
                  _In_opt_ PRPX_TLV_BUILDER Builder)
{
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceNetwork, MessageId, Builder, 1) != 0)
        return TRUE;
    PKT_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet service: request 0x%02x not sent, the chain ends", MessageId);
    return FALSE;
}

// Waits on the synchronous-request event (which a halt sets) and asks the query again.
BOOLEAN PKT_Requery(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN SystemInfo,
                    _In_ LONGLONG Wait)
{
    LARGE_INTEGER wait;
    wait.QuadPart = Wait;
    KeClearEvent(&Adapter->SyncRawRequestEvent);
    (void)KeWaitForSingleObject(&Adapter->SyncRawRequestEvent, Executive, KernelMode, FALSE, &wait);
    return PKT_Queue(Adapter, Record, SystemInfo ? kRpxNetSystemInfo : kRpxNetServingSystem, NULL);
}

// Writes the answer into the record's indication.
void PKT_Answer(_Inout_ OidRequestRecord* Record, _In_ const PktAnswer& Answer, _In_ NTSTATUS Status)
{
    PKT_SetStatus(Record, Status);
    if (Record->IndicationBuffer == NULL || Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_PACKET_SERVICE_STATE))
        return;
    auto* indication = static_cast<PNDIS_WWAN_PACKET_SERVICE_STATE>(Record->IndicationBuffer);
    indication->PacketService.PacketServiceState = (WWAN_PACKET_SERVICE_STATE)Answer.State;
    indication->PacketService.AvailableDataClass = Answer.Available;
    indication->PacketService.CurrentDataClass = Answer.Current;
}

// A failed answer.
void PKT_FailedAnswer(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN SystemInfo,
                      _In_ USHORT Error)
{
    const BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    PktAnswer answer = {};
    NTSTATUS status = WWAN_STATUS_FAILURE;
    if (PKT_Ladder(Adapter, FALSE, &status))
    {
        PKT_Answer(Record, answer, status);
        return;
    }
    BOOLEAN detachedQuery = FALSE;
    if (PKT_RadioOff(Adapter))
    {
        if (set)
            status = WWAN_STATUS_RADIO_POWER_OFF;
        else
            detachedQuery = TRUE;
    }
    else if (Error == kPktErrorRetryLater)
    {
        if (set && Adapter->SimCondition == MpSimReady && Adapter->NetRetryCount < kPktBusyRetryLimit)
        {
            Adapter->NetRetryCount++;
            if (PKT_Requery(Adapter, Record, SystemInfo, kPktBusyRetryWait))
            {
                PKT_SetStatus(Record, status);
                return;
            }
        }
        detachedQuery = TRUE;
    }
    if (detachedQuery)
    {
        status = STATUS_SUCCESS;
        answer.State = kPktStateDetached;
        Adapter->PacketServiceState = kMpPacketServiceDetached;
    }
    PKT_Answer(Record, answer, status);
}

// A 3GPP2 attach (or a set during a data call): waits for the modem to attach by itself.
NTSTATUS PKT_Cdma2000Attach(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN SystemInfo,
                            _In_ const PktAnswer& Answer, _In_ NTSTATUS Status, _Out_ PBOOLEAN Requeried)
{
    *Requeried = FALSE;
    if (PKT_RadioOff(Adapter))
        return WWAN_STATUS_RADIO_POWER_OFF;
    if (Answer.Registration != kPktRegistered)
        return WWAN_STATUS_NOT_REGISTERED;
    if (Answer.State == kPktStateDetached)
    {
        Adapter->AttachRetryCounter++;
        if (Adapter->AttachRetryCounter < kPktAttachRetryLimit)
            *Requeried = PKT_Requery(Adapter, Record, SystemInfo, kPktAttachRetryWait);
        return WWAN_STATUS_FAILURE;
    }
    Adapter->AttachState = kMpPacketServiceAttached;
    return Status;
}

// The detach set: asked of the modem once (a service-domain request in system-information mode),
// done when the modem reports detached, failed when it stays attached.
NTSTATUS PKT_DetachSet(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN SystemInfo,
                       _Inout_ PktAnswer* Answer)
{
    if (PKT_RadioOff(Adapter))
        return WWAN_STATUS_RADIO_POWER_OFF;
    if (Answer->State != kPktStateAttached)
    {
        PKT_Detached(Answer);
        Adapter->PacketServiceState = kMpPacketServiceDetached;
        Adapter->AttachState = kMpPacketServiceDetached;
        return STATUS_SUCCESS;
    }
    if (SystemInfo && Adapter->PacketAttachMark == 0)
    {
        Adapter->PacketAttachMark = 1;
        if (PKT_Queue(Adapter, Record, kRpxNetSystemSelection, MPRPX_BuildNetServiceDomainTlv))
            return WWAN_STATUS_FAILURE; // the service-domain answer decides
    }
    PKT_TRACE(Adapter, TRACE_LEVEL_WARNING, "detach asked, but the modem still reports the packet domain attached");
    return WWAN_STATUS_FAILURE;
}

} // namespace

// The packet-service branch of the serving-system (SystemInfo FALSE) and system-information
// answers. PASSIVE_LEVEL (pump thread); a 3GPP2 attach may wait 1 s, an error-74 set 5 s.
void MPRPX_NetPacketServiceBranch(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                  _Inout_ OidRequestRecord* Record, _In_ BOOLEAN SystemInfo, _In_ BOOLEAN Good,
                                  _In_ USHORT Error)
{
    const BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    const BOOLEAN family3gpp2 = (BOOLEAN)(Adapter->NetworkFamily == kMpNetworkFamily3gpp2);
    PktAnswer answer = {};
    if (Adapter->ServingNetworkSuspended == 1)
    {
        PKT_Detached(&answer);
        PKT_Answer(Record, answer, set ? WWAN_STATUS_FAILURE : STATUS_SUCCESS);
        return;
    }
    if (!Good)
    {
        PKT_FailedAnswer(Adapter, Record, SystemInfo, Error);
        return;
    }
    Adapter->NetRetryCount = 0;
    PKT_Parse(Adapter, Message, SystemInfo, &answer);
    if (SystemInfo)
        PKT_Decide(Adapter, &answer,
                   (BOOLEAN)(Adapter->LteFlag == 0 || set || Adapter->PacketServiceState != kMpPacketServiceDetached) &&
                       answer.Registration == kPktRegistered);
    else
        PKT_Decide(Adapter, &answer, (BOOLEAN)(answer.Registration == kPktRegistered));

    NTSTATUS status = STATUS_SUCCESS;
    if (PKT_IsDetachSet(Record))
    {
        status = PKT_DetachSet(Adapter, Record, SystemInfo, &answer);
        PKT_Answer(Record, answer, status);
        return;
    }
    if (family3gpp2 && set)
    {
        BOOLEAN requeried = FALSE;
        status = PKT_Cdma2000Attach(Adapter, Record, SystemInfo, answer, status, &requeried);
    }
    else if (family3gpp2 && Adapter->AttachState == kMpPacketServiceDetached)
    {
        PKT_Detached(&answer);
    }
    else if (set)
    {
        // A 3GPP attach: the request went out before this answer, or the modem was attached.
        if (PKT_RadioOff(Adapter))
            status = WWAN_STATUS_RADIO_POWER_OFF;
        else if (answer.State == kPktStateDetached)
        {
            status = answer.Registration == kPktRegistered ? WWAN_STATUS_FAILURE : WWAN_STATUS_NOT_REGISTERED;
            if (SystemInfo && Adapter->PacketAttachMark == 0 && answer.Registration == kPktRegistered)
            {
                Adapter->PacketAttachMark = 1;
                (void)PKT_Queue(Adapter, Record, kRpxNetSystemSelection, MPRPX_BuildNetServiceDomainTlv);
            }
        }
    }
    if (!SystemInfo && (!set || family3gpp2))
    {
        // The serving-system engine decides the state last, from the adapter's.
        if (Adapter->PacketServiceState == kMpPacketServiceDetached)
            PKT_Detached(&answer);
        else
            answer.State = kPktStateAttached;
    }
    else if (SystemInfo && family3gpp2 && !set && Adapter->AttachState == kMpPacketServiceDetached)
    {
        answer.State = kPktStateDetached;
    }
    PKT_Answer(Record, answer, status);
}

// 0x23: TLV 0x10 {1 attach, 2 detach} of the packet-service set. Any IRQL.
USHORT MPRPX_BuildNetAttachTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                               _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    PUCHAR tlv = Message + kRpxMessageHeaderSize;
    tlv[0] = kPktAttachTlv;
    RpxPut16(tlv + 1, 1);
    tlv[3] = (Record != NULL && PKT_IsDetachSet(Record)) ? kPktDetach : kPktAttach;
    RpxPut16(Message + kRpxMessageTlvLength, kPktAttachTlvLength);
    return kPktAttachTlvLength;
}

// 0x33: TLV 0x17 {0} and TLV 0x18 {u32 3 attach, 4 detach}. Any IRQL.
USHORT MPRPX_BuildNetServiceDomainTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                      _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    PUCHAR tlv = Message + kRpxMessageHeaderSize;
    tlv[0] = kPktDomainModeTlv;
    RpxPut16(tlv + 1, 1);
    tlv[3] = 0;
    tlv[4] = kPktDomainTlv;
    RpxPut16(tlv + 5, sizeof(ULONG));
    RpxPut32(tlv + 7, (Record != NULL && PKT_IsDetachSet(Record)) ? kPktDomainDetach : kPktDomainAttach);
    RpxPut16(Message + kRpxMessageTlvLength, kPktDomainTlvLength);
    return kPktDomainTlvLength;
}

// The answer of an attach, detach or service-domain request of a packet-service set: refused
// (with the SIM and radio ladder), or parked until the modem reports the state (12 s).
// PASSIVE_LEVEL (pump thread); takes the control-transaction lock to park.
UCHAR MPRPX_NetPacketRequestAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                   _Inout_opt_ OidRequestRecord* Record)
{
    USHORT result = 0, error = 0;
    BOOLEAN good = (BOOLEAN)(MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess);
    if (Record == NULL)
        return good ? kRpxHandlerDone : kRpxHandlerError;
    if (Record->Oid != OID_WWAN_PACKET_SERVICE || Record->SetFlag == 0)
    {
        PKT_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return good ? kRpxHandlerDone : kRpxHandlerError;
    }
    NTSTATUS status = WWAN_STATUS_FAILURE;
    if (!good && error != kPktErrorNoEffect)
    {
        PKT_TRACE(Adapter, TRACE_LEVEL_WARNING, "packet %s refused: error %u", PKT_IsDetachSet(Record) ? "detach" : "attach",
                  error);
        (void)PKT_Ladder(Adapter, TRUE, &status);
        PKT_SetStatus(Record, status);
        return kRpxHandlerError;
    }
    if (PKT_RadioOff(Adapter))
    {
        PKT_SetStatus(Record, WWAN_STATUS_RADIO_POWER_OFF);
        return kRpxHandlerDone;
    }
    PKT_SetStatus(Record, STATUS_SUCCESS);
    return MPRPX_ParkSetRecord(Adapter, Record, kRpxNetPacketParkTime);
}

// Attach/detach answer 0x23. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetAttachDetachRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return MPRPX_NetPacketRequestAnswer(Adapter, Message, Record);
}
