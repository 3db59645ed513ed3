// Serving-network indications: the modem's unsolicited serving-system (0x24) and system-information
// (0x4E) indications, its event report (0x02), and the serving-system, system-information and
// network-name answers that no OID record waits for. They keep the adapter's registration and
// packet-service state current, tell the operating system with NDIS_STATUS_WWAN_REGISTER_STATE and
// NDIS_STATUS_WWAN_PACKET_SERVICE, look the network's name up first on a 3GPP modem, and finish the
// register or packet-service set parked in ParkedRequest.
//
// Every routine runs on the pump thread, one message at a time per adapter; ParkedRequest and the
// deferred network request timer are shared with that timer's routine and are touched only under
// the control-transaction lock.
#include <ndis.h>

#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxNasInd = kVtTraceFileNdisBase + 0x72;

#define NASIND_TRACE(Adapter, Level, Format, ...)                                                            \
    MP_TRACE((Adapter), kMpFileRpxNasInd, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Event-report TLVs.
constexpr UCHAR kNasIndSignalReport = 0x10;
constexpr UCHAR kNasIndRejectCause = 0x12;
constexpr ULONG kNasIndRejectCauseOffset = 1;

constexpr ULONG kNasIndDataCallUp = 1;
constexpr ULONG kNasIndManualRegistrationMask = 0x3C;                   // UMTS, HSDPA, HSUPA, LTE
constexpr ULONG kNasIndPacketAttached = WwanPacketServiceStateAttached; // 2
constexpr ULONG kNasIndPacketDetached = WwanPacketServiceStateDetached; // 4

// Where a serving-network message came from: the decision table has a column for each.
enum class NasIndSource
{
    ServingSystemIndication, // 0x24 indication
    SystemInfoIndication,    // 0x4E indication
    ServingSystemAnswer,     // 0x24 response without a record
    SystemInfoAnswer,        // 0x4D response without a record
};

// The register and packet records every path builds first.
struct NasIndPair
{
    NDIS_WWAN_REGISTRATION_STATE Register;
    NDIS_WWAN_PACKET_SERVICE_STATE Packet;
    CHAR ProviderName[kMpProviderNameSize]; // 8-bit form of Register's ProviderName
    USHORT Mcc;
    USHORT Mnc;
    UCHAR CsAttached;
    ULONG SavedCode;  // the registration code before this message
    UCHAR SavedHeld;  // and whether it marked a registration held back for its name
};

// The serving-system dialect's messages (indication or answer).
BOOLEAN NASIND_IsServingSystem(_In_ NasIndSource Source)
{
    return (BOOLEAN)(Source == NasIndSource::ServingSystemIndication ||
                     Source == NasIndSource::ServingSystemAnswer);
}

// The modem's own indications, as against answers nobody waits for.
BOOLEAN NASIND_IsIndication(_In_ NasIndSource Source)
{
    return (BOOLEAN)(Source == NasIndSource::ServingSystemIndication ||
                     Source == NasIndSource::SystemInfoIndication);
}

// Home, roaming or partner.
BOOLEAN NASIND_IsRegistered(_In_ ULONG RegisterState)
{
    return (BOOLEAN)(RegisterState >= WwanRegisterStateHome && RegisterState <= WwanRegisterStatePartner);
}

// A data session is connected.
BOOLEAN NASIND_IsDataCallUp(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->DataCallUp == kNasIndDataCallUp);
}

// RegisterState of a registration code, with the roaming table while registered.
ULONG NASIND_RegisterStateOf(_In_ ULONG Code, _In_ UCHAR Roaming, _In_ BOOLEAN SystemInfoMode)
{
    ULONG state;
    switch (Code)
    {
    case kMpRegistrationNone:
        state = WwanRegisterStateDeregistered;
        break;
    case kMpRegistrationRegistered:
        state = WwanRegisterStateHome;
        break;
    case kMpRegistrationSearching:
        state = WwanRegisterStateSearching;
        break;
    case kMpRegistrationDenied:
        state = WwanRegisterStateDenied;
        break;
    default:
        return WwanRegisterStateUnknown;
    }
    if (Code != kMpRegistrationRegistered)
        return state;
    switch (Roaming)
    {
    case 0:
        return SystemInfoMode ? WwanRegisterStateHome : WwanRegisterStateRoaming;
    case 1:
        return SystemInfoMode ? WwanRegisterStateRoaming : WwanRegisterStateHome;
    case 2:
        return WwanRegisterStatePartner;
    default:
        return state;
    }
}

// The registration code a looked-up registration stands for again once its name is known.
ULONG NASIND_CodeOfRegisterState(_In_ ULONG RegisterState)
{
    switch (RegisterState)
    {
    case WwanRegisterStateUnknown:
        return kMpRegistrationUnknown;
    case WwanRegisterStateDeregistered:
        return kMpRegistrationNone;
    case WwanRegisterStateSearching:
        return kMpRegistrationSearching;
    case WwanRegisterStateDenied:
        return kMpRegistrationDenied;
    default:
        return kMpRegistrationRegistered;
    }
}

// 8-bit text into a wide field of Chars (terminated, cut to fit).
void NASIND_Widen(_In_z_ const CHAR* Text, _Out_writes_(Chars) PWCHAR Field, _In_ ULONG Chars)
{
    ULONG i = 0;
    for (; i + 1 < Chars && Text[i] != 0; ++i)
        Field[i] = (WCHAR)(UCHAR)Text[i];
    Field[i] = 0;
}

// A name of 1 to 20 characters of 8-bit text.
BOOLEAN NASIND_IsUsableName(_In_reads_(kMpProviderNameSize) const CHAR* Name)
{
    return (BOOLEAN)(Name[0] != 0);
}

// No provider: id, name and roaming text cleared.
void NASIND_ClearProvider(_Inout_ NasIndPair* Pair)
{
    WWAN_REGISTRATION_STATE& r = Pair->Register.RegistrationState;
    RtlZeroMemory(r.ProviderId, sizeof(r.ProviderId));
    RtlZeroMemory(r.ProviderName, sizeof(r.ProviderName));
    RtlZeroMemory(r.RoamingText, sizeof(r.RoamingText));
    RtlZeroMemory(Pair->ProviderName, sizeof(Pair->ProviderName));
}

// Not registered (or denied): detached with no data class and no provider.
void NASIND_ClearIfNotRegistered(_Inout_ NasIndPair* Pair)
{
    ULONG state = Pair->Register.RegistrationState.RegisterState;
    if (state >= WwanRegisterStateHome && state != WwanRegisterStateDenied)
        return;
    WWAN_PACKET_SERVICE& p = Pair->Packet.PacketService;
    p.PacketServiceState = (WWAN_PACKET_SERVICE_STATE)kNasIndPacketDetached;
    p.AvailableDataClass = 0;
    p.CurrentDataClass = 0;
    NASIND_ClearProvider(Pair);
}

// A zeroed pair with the object headers of both indications.
void NASIND_InitHeaders(_Out_ NasIndPair* Pair)
{
    RtlZeroMemory(Pair, sizeof(*Pair));
    Pair->Register.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Pair->Register.Header.Revision = NDIS_WWAN_REGISTRATION_STATE_REVISION_1;
    Pair->Register.Header.Size = SIZEOF_NDIS_WWAN_REGISTRATION_STATE_1;
    Pair->Packet.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Pair->Packet.Header.Revision = NDIS_WWAN_PACKET_SERVICE_STATE_REVISION_1;
    Pair->Packet.Header.Size = SIZEOF_NDIS_WWAN_PACKET_SERVICE_STATE_1;
}

// Parses a serving-system or system-information message into the pair and updates the adapter's
// registration code and circuit-switched attach state. FALSE when the message could not be parsed.
BOOLEAN NASIND_BuildPair(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                         _In_ NasIndSource Source, _Out_ NasIndPair* Pair)
{
    NASIND_InitHeaders(Pair);
    Pair->SavedCode = Adapter->RegistrationCode;
    Pair->SavedHeld = Adapter->RegistrationHeldForName;
    // The code this message stores speaks for the modem now, not a held-back registration.
    Adapter->RegistrationHeldForName = 0;
    WWAN_REGISTRATION_STATE& r = Pair->Register.RegistrationState;
    WWAN_PACKET_SERVICE& p = Pair->Packet.PacketService;
    ULONG code;
    UCHAR roaming;
    const CHAR* parsedId;
    const CHAR* parsedName;
    ULONG available = 0;
    RpxServingSystem ss;
    RpxSystemInfo si;

    if (NASIND_IsServingSystem(Source))
    {
        BOOLEAN indication = (BOOLEAN)(Source == NasIndSource::ServingSystemIndication);
        if (!MPRPX_ParseServingSystem(Adapter, Message, &ss, TRUE, indication ? 1 : 0))
            return FALSE;
        code = ss.RegistrationCode;
        roaming = ss.Roaming;
        if (indication)
        {
            // A message without a roaming indicator repeats the last one any adapter saw.
            if (roaming == kRpxRoamingNone)
                roaming = g_Mp.LastRoamingIndicator;
            else
                g_Mp.LastRoamingIndicator = roaming;
        }
        parsedId = ss.ProviderId;
        parsedName = ss.ProviderName;
        Pair->Mcc = ss.Mcc;
        Pair->Mnc = ss.Mnc;
        p.PacketServiceState =
            (WWAN_PACKET_SERVICE_STATE)(ss.PsAttach == 1   ? kNasIndPacketAttached
                                        : ss.PsAttach == 2 ? kNasIndPacketDetached
                                                           : (ULONG)WwanPacketServiceStateUnknown);
        Pair->CsAttached = (UCHAR)(ss.CsAttach == 1);
        MPRPX_DataCapsToDataClass(Adapter, &ss.DataCaps, &available);
    }
    else
    {
        if (!MPRPX_ParseSystemInfo(Adapter, Message, &si, TRUE))
            return FALSE;
        code = si.ServiceAvailable ? kMpRegistrationRegistered : kMpRegistrationNone;
        roaming = si.Roaming;
        parsedId = si.ProviderId;
        parsedName = si.ProviderName;
        Pair->Mcc = si.Mcc;
        Pair->Mnc = si.Mnc;
        p.PacketServiceState =
            (WWAN_PACKET_SERVICE_STATE)(si.PsAttached ? kNasIndPacketAttached : kNasIndPacketDetached);
        Pair->CsAttached = si.CsAttached;
        available = si.AvailableDataClass;
    }

    r.RegisterState =
        (WWAN_REGISTER_STATE)NASIND_RegisterStateOf(code, roaming, !NASIND_IsServingSystem(Source));
    if (Adapter->SimCondition == MpSimNotActivated)
    {
        Adapter->RegistrationCode = kMpRegistrationRegistered;
        r.RegisterState = WwanRegisterStateRoaming;
    }
    else
    {
        Adapter->RegistrationCode = code;
    }
    // The adapter starts in automatic mode; a zero-filled record has not been given one yet.
    r.RegisterMode =
        Adapter->RegisterMode == WwanRegisterModeManual ? WwanRegisterModeManual : WwanRegisterModeAutomatic;

    // The serving-system indication names only what it carried; the other paths fall back on the
    // adapter's provider name.
    if (Source != NasIndSource::ServingSystemIndication)
        RtlCopyMemory(Pair->ProviderName, Adapter->ProviderName, kMpProviderNameSize - 1);
    if (NASIND_IsUsableName(parsedName))
    {
        RtlZeroMemory(Pair->ProviderName, sizeof(Pair->ProviderName));
        RtlCopyMemory(Pair->ProviderName, parsedName, kMpProviderNameSize - 1);
    }
    Pair->ProviderName[kMpProviderNameSize - 1] = 0;
    NASIND_Widen(Pair->ProviderName, r.ProviderName, WWAN_PROVIDERNAME_LEN);
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2)
        NASIND_Widen("00000", r.ProviderId, WWAN_PROVIDERID_LEN);
    else
        NASIND_Widen(parsedId, r.ProviderId, WWAN_PROVIDERID_LEN);

    Adapter->CircuitSwitchedAttach = Pair->CsAttached ? kMpPacketServiceAttached : kMpPacketServiceDetached;
    p.AvailableDataClass = available;
    BOOLEAN systemInfo = (BOOLEAN)!NASIND_IsServingSystem(Source);
    if (systemInfo && NASIND_IsDataCallUp(Adapter))
        p.CurrentDataClass = MPRPX_BearerToDataClass(Adapter);
    else
        p.CurrentDataClass = MPRPX_CurrentDataClass(
            Adapter, available, (BOOLEAN)(Source == NasIndSource::ServingSystemIndication));
    return TRUE;
}

// Tells the operating system the register record. PASSIVE_LEVEL.
void NASIND_IndicateRegister(_In_ MiniportAdapter* Adapter, _In_ NasIndPair* Pair)
{
    NASIND_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "register state %u indicated",
                 (ULONG)Pair->Register.RegistrationState.RegisterState);
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_REGISTER_STATE, &Pair->Register,
                          sizeof(Pair->Register));
}

// The packet rule: detached with no data class, or attached with both classes, is worth telling;
// the adapter's packet-service and attach states follow it. SkipDetached holds back a detached
// record (a data call is still up).
void NASIND_ApplyPacketRule(_In_ MiniportAdapter* Adapter, _In_ NasIndPair* Pair, _In_ BOOLEAN SkipDetached)
{
    const WWAN_PACKET_SERVICE& p = Pair->Packet.PacketService;
    BOOLEAN detached = (BOOLEAN)(p.PacketServiceState == kNasIndPacketDetached && p.AvailableDataClass == 0 &&
                                 p.CurrentDataClass == 0);
    BOOLEAN attached = (BOOLEAN)(p.PacketServiceState == kNasIndPacketAttached && p.AvailableDataClass != 0 &&
                                 p.CurrentDataClass != 0);
    if (!(detached || attached) || (detached && SkipDetached))
        return;
    ULONG state = attached ? kMpPacketServiceAttached : kMpPacketServiceDetached;
    Adapter->PacketServiceState = state;
    Adapter->AttachState = state;
    NASIND_TRACE(Adapter, TRACE_LEVEL_INFORMATION,
                 "packet service %u indicated (available 0x%x, current 0x%x)", (ULONG)p.PacketServiceState,
                 p.AvailableDataClass, p.CurrentDataClass);
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_PACKET_SERVICE, &Pair->Packet,
                          sizeof(Pair->Packet));
}

// The unsolicited decision of a message without a record: what is told, and the state it leaves.
// PASSIVE_LEVEL (pump thread); sends the network-name request on a registered 3GPP modem.
void NASIND_Unsolicited(_In_ MiniportAdapter* Adapter, _In_ NasIndSource Source, _Inout_ NasIndPair* Pair)
{
    BOOLEAN indication = NASIND_IsIndication(Source);
    WWAN_REGISTRATION_STATE& r = Pair->Register.RegistrationState;
    if (indication && Adapter->ServingNetworkSuspended != 0)
    {
        NASIND_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "serving network suspended: nothing indicated");
        return;
    }
    BOOLEAN registered = NASIND_IsRegistered(r.RegisterState);
    // OID requests take and give back records on their own threads meanwhile.
    BOOLEAN recordsInProgress = (BOOLEAN)(ReadAcquire(&Adapter->OidRecordsInUse) != 0);
    if (recordsInProgress && (!indication || !registered))
    {
        Adapter->RegistrationCode = Pair->SavedCode;
        Adapter->RegistrationHeldForName = Pair->SavedHeld;
    }
    if (Adapter->SimCondition != MpSimReady)
        return;
    if (recordsInProgress && (!indication || !registered))
        return;

    BOOLEAN changed = (BOOLEAN)(Adapter->RegistrationCode != Pair->SavedCode);
    BOOLEAN registerDue;
    switch (Source)
    {
    case NasIndSource::ServingSystemIndication:
        registerDue = (BOOLEAN)(changed || ((r.RegisterState == WwanRegisterStateHome ||
                                             r.RegisterState == WwanRegisterStateRoaming) &&
                                            RtlCompareMemory(Pair->ProviderName, g_Mp.LastProviderName,
                                                             kMpProviderNameSize) != kMpProviderNameSize));
        // Remember the name compared, so the same network is told once and a new name again.
        RtlCopyMemory(g_Mp.LastProviderName, Pair->ProviderName, sizeof(g_Mp.LastProviderName));
        break;
    case NasIndSource::SystemInfoIndication:
        registerDue = changed;
        // The system-information parse names no provider.
        RtlZeroMemory(g_Mp.LastProviderName, sizeof(g_Mp.LastProviderName));
        break;
    default:
        registerDue = TRUE;
        break;
    }

    if (Adapter->RadioCondition == kMpRadioOff)
        r.RegisterState = WwanRegisterStateDeregistered;
    NASIND_ClearIfNotRegistered(Pair);

    if (registerDue && Adapter->NetworkFamily == kMpNetworkFamily3gpp && NASIND_IsRegistered(r.RegisterState))
    {
        // Hold both records back until the network's name is known (MPRPX_NetPlmnNameUnsolicited).
        Adapter->RegisterStateCache = Pair->Register;
        Adapter->PacketStateCache = Pair->Packet;
        ULONG code = Adapter->RegistrationCode;
        Adapter->RegistrationCode = kMpRegistrationNone;
        Adapter->RegistrationHeldForName = 1;
        if (MPRPX_SendNetPlmnNameRequest(Adapter, NULL, Pair->Mcc, Pair->Mnc) != 0)
            return;
        Adapter->RegistrationHeldForName = 0;
        // Without the lookup nothing would ever tell the registration: tell it without the name.
        NASIND_TRACE(Adapter, TRACE_LEVEL_WARNING,
                     "network name request not sent: registration told without it");
        Adapter->RegistrationCode = code;
    }
    if (registerDue)
        NASIND_IndicateRegister(Adapter, Pair);
    NASIND_ApplyPacketRule(Adapter, Pair, FALSE);
}

// The parked set of the register or packet-service OID, or NULL. Takes the control-transaction lock.
OidRequestRecord* NASIND_ParkedSet(_In_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    OidRequestRecord* parked = Adapter->ParkedRequest;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    if (parked != NULL && !(parked->SetFlag != 0 && (parked->Oid == OID_WWAN_REGISTER_STATE ||
                                                     parked->Oid == OID_WWAN_PACKET_SERVICE)))
        return NULL;
    return parked;
}

// Empties the parked slot when it still holds Record and cancels the deferred network request
// timer. FALSE when the slot no longer holds it (the timer fired and its query owns the record).
BOOLEAN NASIND_Unpark(_In_ MiniportAdapter* Adapter, _In_ OidRequestRecord* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    BOOLEAN held = (BOOLEAN)(Adapter->ParkedRequest == Record);
    if (held)
    {
        MPMAIN_CancelTimerLocked(Adapter, &Adapter->DeferredNetworkRequestTimer,
                                 &Adapter->DeferredNetworkReferenced);
        Adapter->ParkedRequest = NULL;
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    return held;
}

// Reads a ULONG of the record's set input, FALSE when the input is too short.
BOOLEAN NASIND_SetInput(_In_ const OidRequestRecord* Record, _In_ ULONG Offset, _Out_ PULONG Value)
{
    *Value = 0;
    if (Record->InformationBuffer == NULL || Record->BufferLength < Offset + sizeof(ULONG))
        return FALSE;
    *Value = RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + Offset);
    return TRUE;
}

// A parked OID_WWAN_REGISTER_STATE set: TRUE when the indication completes it.
BOOLEAN NASIND_FinishRegisterSet(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                 _Inout_ NasIndPair* Pair)
{
    if (Record->IndicationBuffer == NULL ||
        Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_REGISTRATION_STATE))
    {
        NASIND_TRACE(Adapter, TRACE_LEVEL_WARNING, "register set without its indication: completed");
        return NASIND_Unpark(Adapter, Record);
    }
    auto* indication = static_cast<PNDIS_WWAN_REGISTRATION_STATE>(Record->IndicationBuffer);
    indication->RegistrationState = Pair->Register.RegistrationState;
    indication->uStatus = WWAN_STATUS_SUCCESS;
    const WWAN_REGISTRATION_STATE& r = Pair->Register.RegistrationState;
    if (!NASIND_IsRegistered(r.RegisterState))
        return FALSE;
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
    {
        ULONG action = 0, dataClass = 0;
        NASIND_SetInput(Record, offsetof(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.RegisterAction),
                        &action);
        NASIND_SetInput(Record, offsetof(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.WwanDataClass),
                        &dataClass);
        // An automatic registration that asked for GSM classes only waits for a GSM serving system.
        if (action == WwanRegisterActionAutomatic && (dataClass & kNasIndManualRegistrationMask) == 0 &&
            (Pair->Packet.PacketService.CurrentDataClass & kNasIndManualRegistrationMask) != 0)
            return FALSE;
    }
    if (!NASIND_Unpark(Adapter, Record))
        return FALSE;
    const WWAN_PACKET_SERVICE& p = Pair->Packet.PacketService;
    if (!(NASIND_IsDataCallUp(Adapter) && p.PacketServiceState == kNasIndPacketDetached))
        NASIND_ApplyPacketRule(Adapter, Pair, FALSE);
    return TRUE;
}

// A parked OID_WWAN_PACKET_SERVICE set: TRUE when the indication reports the state it asked for.
BOOLEAN NASIND_FinishPacketSet(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                               _In_ NasIndSource Source, _Inout_ NasIndPair* Pair)
{
    WWAN_PACKET_SERVICE& p = Pair->Packet.PacketService;
    ULONG registerState = Adapter->RadioCondition == kMpRadioOff
                              ? (ULONG)WwanRegisterStateDeregistered
                              : (ULONG)Pair->Register.RegistrationState.RegisterState;
    if (!NASIND_IsRegistered(registerState) || p.PacketServiceState == kNasIndPacketDetached)
    {
        p.PacketServiceState = (WWAN_PACKET_SERVICE_STATE)kNasIndPacketDetached;
        if (Source != NasIndSource::SystemInfoIndication || !Pair->CsAttached)
        {
            p.AvailableDataClass = 0;
            p.CurrentDataClass = 0;
        }
    }
    if (Record->IndicationBuffer != NULL &&
        Record->IndicationSize >= (LONG)sizeof(NDIS_WWAN_PACKET_SERVICE_STATE))
    {
        auto* indication = static_cast<PNDIS_WWAN_PACKET_SERVICE_STATE>(Record->IndicationBuffer);
        indication->PacketService = p;
        indication->uStatus = WWAN_STATUS_SUCCESS;
    }
    Adapter->PacketServiceState =
        p.PacketServiceState == kNasIndPacketDetached ? kMpPacketServiceDetached : kMpPacketServiceAttached;
    ULONG action = WwanPacketServiceActionAttach;
    NASIND_SetInput(Record, kReqSetPacketActionOffset, &action);
    BOOLEAN reached =
        (BOOLEAN)((action == WwanPacketServiceActionAttach &&
                   p.PacketServiceState == kNasIndPacketAttached) ||
                  (action == WwanPacketServiceActionDetach && p.PacketServiceState == kNasIndPacketDetached));
    return (BOOLEAN)(reached && NASIND_Unpark(Adapter, Record));
}

// Common body of the two serving-network indications.
UCHAR NASIND_HandleIndication(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                              _In_ NasIndSource Source, _Inout_opt_ OidRequestRecord* Record)
{
    NasIndPair pair;
    if (!NASIND_BuildPair(Adapter, Message, Source, &pair))
        return Record != NULL ? kRpxHandlerKeepRecord : kRpxHandlerDone;
    if (Record == NULL)
    {
        NASIND_Unsolicited(Adapter, Source, &pair);
        return kRpxHandlerDone;
    }
    // Only the set parked for the network is finished here; any other record (a set still running
    // its own chain, or one whose timer query is under way) is left to that chain.
    OidRequestRecord* parked = NASIND_ParkedSet(Adapter);
    if (parked == NULL)
    {
        NASIND_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "OID 0x%08x is not parked: left to its chain",
                     (ULONG)Record->Oid);
        return kRpxHandlerKeepRecord;
    }
    ULONG sequence = MPREQ_RecordSequence(Adapter, parked);
    BOOLEAN done = parked->Oid == OID_WWAN_REGISTER_STATE
                       ? NASIND_FinishRegisterSet(Adapter, parked, &pair)
                       : NASIND_FinishPacketSet(Adapter, parked, Source, &pair);
    if (!done)
        return kRpxHandlerKeepRecord;
    if (parked == Record)
        return kRpxHandlerDone;
    // The dispatcher was handed another set; the parked one is finished here and that one kept.
    MPREQ_EndRecordChain(Adapter, parked, sequence);
    return kRpxHandlerKeepRecord;
}

// Common body of the serving-system and system-information answers without a record: a failed
// answer changes nothing.
UCHAR NASIND_HandleAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ NasIndSource Source)
{
    USHORT result, error;
    if (!MPRPX_GetResult(Adapter, Message, &result, &error) || result != kRpxResultSuccess)
    {
        NASIND_TRACE(Adapter, TRACE_LEVEL_WARNING,
                     "answer 0x%04x without a record failed (error %u): ignored", RpxGet16(Message), error);
        return kRpxHandlerError;
    }
    NasIndPair pair;
    if (NASIND_BuildPair(Adapter, Message, Source, &pair))
        NASIND_Unsolicited(Adapter, Source, &pair);
    return kRpxHandlerDone;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Indication handlers

// Serving-system indication 0x24. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetServingSystemInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return NASIND_HandleIndication(Adapter, Message, NasIndSource::ServingSystemIndication, Record);
}

// System-information indication 0x4E. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetSystemInfoInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return NASIND_HandleIndication(Adapter, Message, NasIndSource::SystemInfoIndication, Record);
}

// Event-report indication 0x02: a signal report asks for the signal state; a reject cause is
// kept for the registration answers. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        USHORT length = RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset);
        if (tlv->Type == kNasIndSignalReport)
        {
            if (MPRPX_QueueRequest(Adapter, NULL, RpxServiceNetwork, kRpxNetSignalStrength, NULL, 1) == 0)
                NASIND_TRACE(Adapter, TRACE_LEVEL_WARNING, "signal query after a signal report not sent");
        }
        else if (tlv->Type == kNasIndRejectCause)
        {
            if (length < kNasIndRejectCauseOffset + sizeof(USHORT))
            {
                NASIND_TRACE(Adapter, TRACE_LEVEL_WARNING, "skip truncated reject cause: want %u, got %u",
                             (ULONG)(kNasIndRejectCauseOffset + sizeof(USHORT)), (ULONG)length);
                continue;
            }
            Adapter->NetworkRejectCause = RpxGet16(tlv->Value + kNasIndRejectCauseOffset);
            NASIND_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "network reject cause %u",
                         Adapter->NetworkRejectCause);
        }
    }
    return kRpxHandlerDone;
}

// ---------------------------------------------------------------------------------------------
// Answers without a record

// Serving-system response 0x24 that no record waits for. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetServingSystemUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    return NASIND_HandleAnswer(Adapter, Message, NasIndSource::ServingSystemAnswer);
}

// System-information response 0x4D that no record waits for. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetSystemInfoUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    return NASIND_HandleAnswer(Adapter, Message, NasIndSource::SystemInfoAnswer);
}

// Network-name response 0x44 of a registration held back for its name: the held-back records go
// up now, with the name when the lookup found one. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetPlmnNameUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    USHORT result, error;
    BOOLEAN good =
        (BOOLEAN)(MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess);
    // The lookup is over: from here on the registration code says what it says.
    Adapter->RegistrationHeldForName = 0;
    NasIndPair pair;
    NASIND_InitHeaders(&pair);
    pair.Register = Adapter->RegisterStateCache;
    pair.Packet = Adapter->PacketStateCache;
    WWAN_REGISTRATION_STATE& r = pair.Register.RegistrationState;
    WCHAR name[kRpxNameChars];
    if (MPRPX_ParsePlmnName(Adapter, Message, TRUE, name))
        RtlCopyMemory(r.ProviderName, name, sizeof(name));
    if (Adapter->SimCondition == MpSimReady &&
        (NASIND_IsRegistered(r.RegisterState) || ReadAcquire(&Adapter->OidRecordsInUse) == 0))
    {
        if (Adapter->RadioCondition == kMpRadioOff)
            r.RegisterState = WwanRegisterStateDeregistered;
        NASIND_ClearIfNotRegistered(&pair);
        if (NASIND_IsDataCallUp(Adapter) && (r.RegisterState == WwanRegisterStateDeregistered ||
                                             r.RegisterState == WwanRegisterStateSearching))
        {
            Adapter->NetworkLostInCall = 1;
        }
        else if (Adapter->RegistrationCode == kMpRegistrationNone)
        {
            Adapter->RegistrationCode = NASIND_CodeOfRegisterState(r.RegisterState);
            NASIND_IndicateRegister(Adapter, &pair);
        }
        NASIND_ApplyPacketRule(Adapter, &pair, NASIND_IsDataCallUp(Adapter));
    }
    else if (Adapter->RegistrationCode == kMpRegistrationNone)
    {
        // Nothing is told now, but the lookup is over: the registration it held back stands again.
        Adapter->RegistrationCode = NASIND_CodeOfRegisterState(r.RegisterState);
    }
    return good ? kRpxHandlerDone : kRpxHandlerError;
}

// Registered, or registered and held back for the network name (see MPRPX_NetPlmnNameUnsolicited):
// a question answered during the lookup must not take its marker for "not registered". Any IRQL.
BOOLEAN MPRPX_IsRegistered(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->RegistrationCode == kMpRegistrationRegistered ||
                     (Adapter->RegistrationCode == kMpRegistrationNone && Adapter->RegistrationHeldForName != 0));
}
