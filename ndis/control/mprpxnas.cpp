// The network-access service: registration, providers, attach and signal.
//
// This file answers OID_WWAN_HOME_PROVIDER, OID_WWAN_VISIBLE_PROVIDERS and OID_WWAN_REGISTER_STATE
// from the modem's network-access service and runs the status gate of every OID_WWAN_CONNECT. The
// serving-system (0x24) and system-information (0x4D) answers share one decision engine; the
// answers that no OID record waits for take the unsolicited road of mprpxnasind.cpp.
#include <ndis.h>
#include <ntstrsafe.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxNas = kVtTraceFileNdisBase + 0x70;

#define NAS_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileRpxNas, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Modem error codes the handlers tell apart.
constexpr USHORT kNasErrorNotVisible = 13;
constexpr USHORT kNasErrorBusy = 23;
constexpr USHORT kNasErrorNoEffect = 26;
constexpr USHORT kNasErrorInvalidArgument = 32;
constexpr USHORT kNasErrorRetryLater = 74;

// The error-74 answer is asked again after this wait, at most this often in a row.
constexpr LONGLONG kNasRetryWait = -5 * 1000 * 10000LL; // 5 s
constexpr UCHAR kNasRetryLimit = 3;

// Registration codes of the serving-system answer.
constexpr UCHAR kNasCodeNotRegistered = 0;
constexpr UCHAR kNasCodeRegistered = 1;
constexpr UCHAR kNasCodeSearching = 2;
constexpr UCHAR kNasCodeDenied = 3;
constexpr UCHAR kNasCodeUnknown = 4;

// Radio interfaces of the register requests.
constexpr UCHAR kNasRadioGsm = 4;
constexpr UCHAR kNasRadioUmts = 5;
constexpr UCHAR kNasRadioLte = 8;

// Data-class groups of the register decisions.
constexpr ULONG kNasClassGsm = kRpxDataClassGprs | kRpxDataClassEdge;                        // 0x3
constexpr ULONG kNasClassUmts = kRpxDataClassUmts | kRpxDataClassHsdpa | kRpxDataClassHsupa; // 0x1C
constexpr ULONG kNasClass3gpp = kNasClassGsm | kNasClassUmts | kRpxDataClassLte;             // 0x3F

// Technology preferences of message 0x2A.
constexpr USHORT kNasPreferenceAny = 0;
constexpr USHORT kNasPreferenceLte = 34;
constexpr USHORT kNasPreferenceUmts = 10;
constexpr USHORT kNasPreferenceGsm = 6;

// Register and system-selection TLVs.
constexpr UCHAR kNasRegisterActionTlv = 0x01;
constexpr UCHAR kNasRegisterNetworkTlv = 0x10;
constexpr UCHAR kNasRegisterChangeTlv = 0x11;
constexpr UCHAR kNasRegisterAutomatic = 1;
constexpr UCHAR kNasRegisterManual = 2;
constexpr UCHAR kNasModePreferenceTlv = 0x11;
constexpr UCHAR kNasNetworkSelectionTlv = 0x16;
constexpr USHORT kNasModeAny = 0xFFFF;
constexpr USHORT kNasModeGsm = 0x04;
constexpr USHORT kNasModeUmtsLte = 0x18;
constexpr USHORT kNasRegisterTlvAutomatic = 4;
constexpr USHORT kNasRegisterTlvManual = 16;
constexpr USHORT kNasSelectionTlvLength = 13;

// Scan answer TLVs.
constexpr UCHAR kNasScanNetworksTlv = 0x10;
constexpr UCHAR kNasScanRadiosTlv = 0x11;
constexpr ULONG kNasScanEntryHeader = 6; // u16 MCC, u16 MNC, status, name length
constexpr ULONG kNasScanRadioEntry = 5;  // u16 MCC, u16 MNC, radio
constexpr UCHAR kNasScanCurrent = 0x01;
constexpr UCHAR kNasScanHome = 0x04;
constexpr UCHAR kNasScanForbidden = 0x10;
constexpr UCHAR kNasScanPreferred = 0x40;

// Request layouts of the two senders.
constexpr UCHAR kNasRequestTlv = 0x01;
constexpr USHORT kNasPlmnTlvLength = 7;        // TLV 0x01 {u16 MCC, u16 MNC}
constexpr USHORT kNasTechPreferenceTlvLength = 6; // TLV 0x01 {u16 preference, u8 duration}

// Packet-data messages the connect gate starts.
constexpr USHORT kNasDataStartNetwork = 0x20;
constexpr USHORT kNasDataStopNetwork = 0x21;

// Layout of the indication records the handlers fill.
constexpr ULONG kNasProviderEntrySize = sizeof(WWAN_PROVIDER);
constexpr ULONG kNasVisibleHeaderSize = sizeof(NDIS_WWAN_VISIBLE_PROVIDERS);
constexpr ULONG kNasVisibleMaxEntries = (kReqIndicationBufferSize - kNasVisibleHeaderSize) / kNasProviderEntrySize;
static_assert(kNasProviderEntrySize == 68 && kNasVisibleHeaderSize == 16, "provider list layout");
static_assert(kNasVisibleMaxEntries == 60, "a 4096-byte indication holds 60 providers");
static_assert(sizeof(NDIS_WWAN_HOME_PROVIDER) == kReqSizeHomeProvider, "NDIS_WWAN_HOME_PROVIDER is 76 bytes");
static_assert(sizeof(NDIS_WWAN_REGISTRATION_STATE) == kReqSizeRegisterState, "registration state is 204 bytes");
static_assert(sizeof(NDIS_WWAN_PACKET_SERVICE_STATE) == kReqSizePacketService, "packet service is 24 bytes");
static_assert(offsetof(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.RegisterAction) == 20 &&
                  offsetof(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.WwanDataClass) == 24,
              "NDIS_WWAN_SET_REGISTER_STATE layout");

// ProviderId values a visible provider's name walk can split into MCC and MNC.
constexpr ULONG kNasIdLimit = 1000000;
constexpr ULONG kNasIdTwoDigitLimit = 100000;
// Characters of a requested ProviderId: three of MCC, two or three of MNC.
constexpr ULONG kNasMccDigits = 3;
constexpr ULONG kNasMinIdDigits = 5;
constexpr ULONG kNasMaxIdDigits = 6;

enum class NasDialect
{
    ServingSystem, // 0x24 / 0x22
    SystemInfo,    // 0x4D / 0x33
};

// What the engine reads from a good serving-system or system-information answer.
struct NasAnswer
{
    UCHAR RegistrationCode; // serving system: the modem's code; system information: service available
    UCHAR Roaming;          // kRpxRoamingNone when the answer had none
    ULONG DataClass;
    USHORT Mcc;
    USHORT Mnc;
    CHAR ProviderId[kRpxProviderIdSize];
    CHAR ProviderName[kMpProviderNameSize];
};

// ----- Small helpers

BOOLEAN NAS_Good(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Error)
{
    USHORT result = 0;
    if (!MPRPX_GetResult(Adapter, Message, &result, Error))
        return FALSE;
    return (BOOLEAN)(result == kRpxResultSuccess);
}

UCHAR NAS_Outcome(_In_ BOOLEAN Good)
{
    return Good ? kRpxHandlerDone : kRpxHandlerError;
}

// The indication buffer as the record's WWAN record, or NULL when it is missing or too small.
template <typename T> T* NAS_Indication(_In_ OidRequestRecord* Record)
{
    if (Record->IndicationBuffer == NULL || Record->IndicationSize < (LONG)sizeof(T))
        return NULL;
    return static_cast<T*>(Record->IndicationBuffer);
}

// Sets the record's status and the uStatus of its indication.
void NAS_SetStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)))
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)Status);
}

BOOLEAN NAS_Is3gpp(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->NetworkFamily == kMpNetworkFamily3gpp);
}

BOOLEAN NAS_Is3gpp2(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->NetworkFamily == kMpNetworkFamily3gpp2);
}

BOOLEAN NAS_RadioOff(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->RadioCondition == kMpRadioOff);
}

// The register mode; a record not yet given one counts as automatic.
ULONG NAS_RegisterMode(_In_ const MiniportAdapter* Adapter)
{
    return Adapter->RegisterMode == WwanRegisterModeManual ? (ULONG)WwanRegisterModeManual
                                                           : (ULONG)WwanRegisterModeAutomatic;
}

// The SIM ladder: the WWAN status the SIM's condition stands for, in its order. FALSE when the SIM
// does not decide.
BOOLEAN NAS_SimStatus(_In_ const MiniportAdapter* Adapter, _Out_ PNTSTATUS Status)
{
    switch (Adapter->SimCondition)
    {
    case MpSimNotInitialised:
        *Status = WWAN_STATUS_NOT_INITIALIZED;
        return TRUE;
    case MpSimNotInserted:
        *Status = WWAN_STATUS_SIM_NOT_INSERTED;
        return TRUE;
    default:
        break;
    }
    if (Adapter->SimCondition == MpSimPinRequired || Adapter->PersonalizationLock == kMpPersonalizationLocked)
    {
        *Status = WWAN_STATUS_PIN_REQUIRED;
        return TRUE;
    }
    if (Adapter->SimCondition == MpSimBad)
    {
        *Status = WWAN_STATUS_BAD_SIM;
        return TRUE;
    }
    return FALSE;
}

// The ladder with radio off as its last rung.
BOOLEAN NAS_SimOrRadioStatus(_In_ const MiniportAdapter* Adapter, _Out_ PNTSTATUS Status)
{
    if (NAS_SimStatus(Adapter, Status))
        return TRUE;
    if (NAS_RadioOff(Adapter))
    {
        *Status = WWAN_STATUS_RADIO_POWER_OFF;
        return TRUE;
    }
    return FALSE;
}

// Copies 8-bit text into a wide field of Chars characters (always terminated).
void NAS_Widen(_Out_writes_(Chars) PWCHAR Out, _In_ ULONG Chars, _In_ PCSTR Text)
{
    ULONG i = 0;
    for (; i + 1 < Chars && Text[i] != 0; i++)
        Out[i] = (WCHAR)(UCHAR)Text[i];
    Out[i] = 0;
}

// Copies a wide text into a wide field of Chars characters (always terminated).
void NAS_CopyWide(_Out_writes_(Chars) PWCHAR Out, _In_ ULONG Chars, _In_ PCWSTR Text)
{
    ULONG i = 0;
    for (; i + 1 < Chars && Text[i] != 0; i++)
        Out[i] = Text[i];
    Out[i] = 0;
}

// A non-empty wide name, else the adapter's provider name, into a WWAN name field.
void NAS_NameOrAdapters(_Out_writes_(WWAN_PROVIDERNAME_LEN) PWCHAR Out, _In_ PCWSTR Name,
                        _In_ const MiniportAdapter* Adapter)
{
    if (Name[0] != 0)
        NAS_CopyWide(Out, WWAN_PROVIDERNAME_LEN, Name);
    else
        NAS_Widen(Out, WWAN_PROVIDERNAME_LEN, Adapter->ProviderName);
}

// The 8-bit form of a wide name (characters above 0xFF become '?') into the adapter's provider name.
void NAS_SetAdapterProviderName(_Inout_ MiniportAdapter* Adapter, _In_ PCWSTR Name)
{
    ULONG i = 0;
    for (; i + 1 < kMpProviderNameSize && Name[i] != 0; i++)
        Adapter->ProviderName[i] = Name[i] <= 0xFF ? (CHAR)Name[i] : '?';
    for (; i < kMpProviderNameSize; i++)
        Adapter->ProviderName[i] = 0;
}

// "%05d" of a number into a wide ProviderId.
void NAS_SetNumericId(_Out_writes_(WWAN_PROVIDERID_LEN) PWCHAR Id, _In_ ULONG Number)
{
    CHAR text[16] = {};
    (void)RtlStringCbPrintfA(text, sizeof(text), "%05u", Number % kNasIdTwoDigitLimit);
    NAS_Widen(Id, WWAN_PROVIDERID_LEN, text);
}

void NAS_SetMccMncId(_Out_writes_(WWAN_PROVIDERID_LEN) PWCHAR Id, _In_ USHORT Mcc, _In_ USHORT Mnc)
{
    CHAR text[kRpxProviderIdSize] = {};
    MPRPX_FormatProviderId(Mcc, Mnc, text, sizeof(text));
    NAS_Widen(Id, WWAN_PROVIDERID_LEN, text);
}

// RegisterState of a registration code (codes above 4 leave it unknown).
ULONG NAS_RegisterStateOf(_In_ UCHAR Code)
{
    switch (Code)
    {
    case kNasCodeNotRegistered:
        return WwanRegisterStateDeregistered;
    case kNasCodeRegistered:
        return WwanRegisterStateHome;
    case kNasCodeSearching:
        return WwanRegisterStateSearching;
    case kNasCodeDenied:
        return WwanRegisterStateDenied;
    case kNasCodeUnknown:
    default:
        return WwanRegisterStateUnknown;
    }
}

// RegisterState of a registered modem by its roaming indicator, in the answer's dialect.
ULONG NAS_RoamingState(_In_ NasDialect Dialect, _In_ UCHAR Roaming, _In_ ULONG Current)
{
    switch (Roaming)
    {
    case 0:
        return Dialect == NasDialect::ServingSystem ? WwanRegisterStateRoaming : WwanRegisterStateHome;
    case 1:
        return Dialect == NasDialect::ServingSystem ? WwanRegisterStateHome : WwanRegisterStateRoaming;
    case 2:
        return WwanRegisterStatePartner;
    default:
        return Current;
    }
}

// Parses a good answer of either dialect. WantMccMnc asks for the serving MCC and MNC.
void NAS_ParseAnswer(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ NasDialect Dialect,
                     _In_ BOOLEAN WantMccMnc, _Out_ NasAnswer* Out)
{
    RtlZeroMemory(Out, sizeof(*Out));
    Out->Roaming = kRpxRoamingNone;
    if (Dialect == NasDialect::ServingSystem)
    {
        RpxServingSystem parsed;
        if (!MPRPX_ParseServingSystem(Adapter, Message, &parsed, WantMccMnc, 0))
            return;
        Out->RegistrationCode = parsed.RegistrationCode;
        Out->Roaming = parsed.Roaming;
        MPRPX_DataCapsToDataClass(Adapter, &parsed.DataCaps, &Out->DataClass);
        Out->Mcc = parsed.Mcc;
        Out->Mnc = parsed.Mnc;
        RtlCopyMemory(Out->ProviderId, parsed.ProviderId, sizeof(Out->ProviderId));
        RtlCopyMemory(Out->ProviderName, parsed.ProviderName, sizeof(Out->ProviderName));
    }
    else
    {
        RpxSystemInfo parsed;
        if (!MPRPX_ParseSystemInfo(Adapter, Message, &parsed, WantMccMnc))
            return;
        Out->RegistrationCode = parsed.ServiceAvailable ? kNasCodeRegistered : kNasCodeNotRegistered;
        Out->Roaming = parsed.Roaming;
        Out->DataClass = parsed.AvailableDataClass;
        Out->Mcc = parsed.Mcc;
        Out->Mnc = parsed.Mnc;
        RtlCopyMemory(Out->ProviderId, parsed.ProviderId, sizeof(Out->ProviderId));
        RtlCopyMemory(Out->ProviderName, parsed.ProviderName, sizeof(Out->ProviderName));
    }
    Out->ProviderId[kRpxProviderIdSize - 1] = 0;
    Out->ProviderName[kMpProviderNameSize - 1] = 0;
}

ULONG NAS_TextLength(_In_ PCSTR Text, _In_ ULONG Size)
{
    ULONG n = 0;
    while (n < Size && Text[n] != 0)
        n++;
    return n;
}

// Queues a network-access request on Record and sends it at once; the length, 0 when it failed.
ULONG NAS_Queue(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ USHORT MessageId,
                _In_opt_ PRPX_TLV_BUILDER Builder)
{
    ULONG length = MPRPX_QueueRequest(Adapter, Record, RpxServiceNetwork, MessageId, Builder, 1);
    if (length == 0)
        NAS_TRACE(Adapter, TRACE_LEVEL_ERROR, "OID 0x%08x: request 0x%04x not sent, the chain ends",
                  (ULONG)Record->Oid, MessageId);
    return length;
}

USHORT NAS_QueryMessage(_In_ NasDialect Dialect)
{
    return Dialect == NasDialect::SystemInfo ? kRpxNetSystemInfo : kRpxNetServingSystem;
}

// The error-74 answer: waits on the synchronous-request event (up to 5 s) and asks the same query
// on the record again. FALSE when the retries in a row are used up. PASSIVE_LEVEL (pump thread).
BOOLEAN NAS_RetryQuery(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ NasDialect Dialect)
{
    if (Adapter->NetRetryCount >= kNasRetryLimit)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "OID 0x%08x: the modem is still busy after %u retries",
                  (ULONG)Record->Oid, Adapter->NetRetryCount);
        return FALSE;
    }
    Adapter->NetRetryCount++;
    LARGE_INTEGER wait;
    wait.QuadPart = kNasRetryWait;
    KeClearEvent(&Adapter->SyncRawRequestEvent);
    (void)KeWaitForSingleObject(&Adapter->SyncRawRequestEvent, Executive, KernelMode, FALSE, &wait);
    return (BOOLEAN)(NAS_Queue(Adapter, Record, NAS_QueryMessage(Dialect), NULL) != 0);
}

// The REGISTER_STATE set input, or NULL when the record's copy is too short for it.
const WWAN_SET_REGISTER_STATE* NAS_RegisterInput(_In_ const OidRequestRecord* Record)
{
    if (Record->SetFlag == 0 || Record->InformationBuffer == NULL ||
        Record->BufferLength < sizeof(NDIS_WWAN_SET_REGISTER_STATE))
        return NULL;
    return &static_cast<const NDIS_WWAN_SET_REGISTER_STATE*>(Record->InformationBuffer)->SetRegisterState;
}

const WWAN_SET_CONTEXT_STATE* NAS_ContextInput(_In_ const OidRequestRecord* Record)
{
    if (Record->SetFlag == 0 || Record->InformationBuffer == NULL ||
        Record->BufferLength < sizeof(NDIS_WWAN_SET_CONTEXT_STATE))
        return NULL;
    return &static_cast<const NDIS_WWAN_SET_CONTEXT_STATE*>(Record->InformationBuffer)->SetContextState;
}

BOOLEAN NAS_IsRegisterSet(_In_opt_ const OidRequestRecord* Record)
{
    return (BOOLEAN)(Record != NULL && Record->Oid == OID_WWAN_REGISTER_STATE && Record->SetFlag != 0);
}

// MCC and MNC of a requested ProviderId: three digits, then two or three. FALSE for any other text.
BOOLEAN NAS_SplitProviderId(_In_reads_(WWAN_PROVIDERID_LEN) PCWSTR Id, _Out_ PUSHORT Mcc, _Out_ PUSHORT Mnc)
{
    *Mcc = 0;
    *Mnc = 0;
    ULONG digits = 0;
    ULONG mcc = 0;
    ULONG mnc = 0;
    for (; digits < WWAN_PROVIDERID_LEN && Id[digits] != 0; digits++)
    {
        WCHAR c = Id[digits];
        if (c < L'0' || c > L'9')
            return FALSE;
        if (digits < kNasMccDigits)
            mcc = mcc * 10 + (ULONG)(c - L'0');
        else
            mnc = mnc * 10 + (ULONG)(c - L'0');
    }
    if (digits < kNasMinIdDigits || digits > kNasMaxIdDigits)
        return FALSE;
    *Mcc = (USHORT)mcc;
    *Mnc = (USHORT)mnc;
    return TRUE;
}

// A wide ProviderId of a provider entry read as a decimal number; FALSE when it is not one.
BOOLEAN NAS_IdNumber(_In_reads_(WWAN_PROVIDERID_LEN) PCWSTR Id, _Out_ PULONG Number)
{
    ULONG value = 0;
    ULONG digits = 0;
    for (; digits < WWAN_PROVIDERID_LEN && Id[digits] != 0; digits++)
    {
        if (Id[digits] < L'0' || Id[digits] > L'9')
            return FALSE;
        value = value * 10 + (ULONG)(Id[digits] - L'0');
    }
    *Number = value;
    return (BOOLEAN)(digits > 0);
}

// Indicates the packet service as detached (a register set that did not register).
void NAS_IndicateDetached(_Inout_ MiniportAdapter* Adapter)
{
    Adapter->PacketServiceState = kMpPacketServiceDetached;
    if (Adapter->MiniportAdapterHandle == NULL)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "packet service detached: not indicated without an NDIS handle");
        return;
    }
    NDIS_WWAN_PACKET_SERVICE_STATE state = {};
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_WWAN_PACKET_SERVICE_STATE_REVISION_1;
    state.Header.Size = (USHORT)sizeof(state);
    state.PacketService.PacketServiceState = WwanPacketServiceStateDetached;
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_PACKET_SERVICE, &state, sizeof(state));
}

// The other in-use REGISTER_STATE set of the adapter, if any. Takes the OidRequestRecord lock.
BOOLEAN NAS_OtherRegisterSetInProgress(_In_ MiniportAdapter* Adapter, _In_ const OidRequestRecord* Record)
{
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    for (PLIST_ENTRY l = Adapter->OidRecordInUseList.Flink; l != &Adapter->OidRecordInUseList; l = l->Flink)
    {
        const OidRequestRecord* r = CONTAINING_RECORD(l, OidRequestRecord, Link);
        if (r != Record && NAS_IsRegisterSet(r))
        {
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
    if (!found)
    {
        KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
        found = (BOOLEAN)(Adapter->ParkedRequest != NULL && Adapter->ParkedRequest != Record);
        KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    }
    return found;
}

// ----- HOME_PROVIDER

void NAS_EngineHomeProvider(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                            _In_ NasDialect Dialect, _In_ BOOLEAN Good)
{
    NDIS_WWAN_HOME_PROVIDER* home = NAS_Indication<NDIS_WWAN_HOME_PROVIDER>(Record);
    if (home == NULL)
        return;
    if (Dialect == NasDialect::ServingSystem)
    {
        if (Good)
        {
            NasAnswer answer;
            NAS_ParseAnswer(Adapter, Message, Dialect, FALSE, &answer);
            home->Provider.ProviderState = WWAN_PROVIDER_STATE_HOME;
        }
        NAS_SetStatus(Record, Record->CompletionStatus);
        (void)NAS_Queue(Adapter, Record, kRpxNetHomeNetwork, NULL);
        return;
    }
    NasAnswer answer = {};
    if (Good)
    {
        NAS_ParseAnswer(Adapter, Message, Dialect, TRUE, &answer);
        home->Provider.ProviderState = WWAN_PROVIDER_STATE_HOME;
    }
    NAS_SetStatus(Record, Record->CompletionStatus);
    if (Good && (answer.Mcc != 0 || answer.Mnc != 0))
    {
        NAS_Widen(home->Provider.ProviderId, WWAN_PROVIDERID_LEN, answer.ProviderId);
        (void)MPRPX_SendNetPlmnNameRequest(Adapter, Record, answer.Mcc, answer.Mnc);
        return;
    }
    (void)NAS_Queue(Adapter, Record, kRpxNetHomeNetwork, NULL);
}

// ----- VISIBLE_PROVIDERS of a 3GPP2 modem

void NAS_EngineVisible(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                       _In_ NasDialect Dialect, _In_ BOOLEAN Good, _In_ USHORT Error)
{
    NDIS_WWAN_VISIBLE_PROVIDERS* list = NAS_Indication<NDIS_WWAN_VISIBLE_PROVIDERS>(Record);
    if (list == NULL)
        return;
    NTSTATUS status = STATUS_SUCCESS;
    if (!Good)
    {
        status = WWAN_STATUS_PROVIDERS_NOT_FOUND;
        if (!NAS_SimOrRadioStatus(Adapter, &status) && Error == kNasErrorRetryLater &&
            Adapter->SimCondition == MpSimReady && NAS_RetryQuery(Adapter, Record, Dialect))
        {
            NAS_SetStatus(Record, status);
            return;
        }
        NAS_SetStatus(Record, status);
        return;
    }
    Adapter->NetRetryCount = 0;
    NasAnswer answer;
    NAS_ParseAnswer(Adapter, Message, Dialect, FALSE, &answer);
    Adapter->RegistrationCode = answer.RegistrationCode;
    Adapter->RegistrationHeldForName = 0;
    if (NAS_SimOrRadioStatus(Adapter, &status))
    {
        NAS_SetStatus(Record, status);
        return;
    }
    if (Adapter->NetworkFamily == kMpNetworkFamilyUnknown)
    {
        NAS_SetStatus(Record, STATUS_SUCCESS);
        return;
    }
    if (answer.RegistrationCode != kNasCodeRegistered)
    {
        NAS_SetStatus(Record, WWAN_STATUS_PROVIDERS_NOT_FOUND);
        return;
    }
    WWAN_PROVIDER* entry = reinterpret_cast<WWAN_PROVIDER*>(list + 1);
    list->VisibleListHeader.ElementCount = 1;
    NAS_SetNumericId(entry->ProviderId, 0);
    NAS_Widen(entry->ProviderName, WWAN_PROVIDERNAME_LEN, Adapter->ProviderName);
    entry->ProviderState = WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED;
    entry->WwanDataClass = answer.DataClass;
    NAS_SetStatus(Record, STATUS_SUCCESS);
    if (NAS_RoamingState(Dialect, answer.Roaming, WwanRegisterStateHome) == WwanRegisterStateHome)
    {
        (void)NAS_Queue(Adapter, Record, kRpxNetHomeNetwork, NULL);
        return;
    }
    entry->ProviderState |= WWAN_PROVIDER_STATE_PREFERRED;
    Record->IndicationSize = (LONG)(kNasVisibleHeaderSize + kNasProviderEntrySize);
    list->Header.Size = (USHORT)Record->IndicationSize;
}

// ----- REGISTER_STATE

// The set tail: a set whose query found no registration retries once on GSM or gives up.
void NAS_RegisterSetTail(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                         _Inout_ NDIS_WWAN_REGISTRATION_STATE* Reg)
{
    WWAN_REGISTRATION_STATE& rs = Reg->RegistrationState;
    if (rs.RegisterState >= WwanRegisterStateHome && rs.RegisterState != WwanRegisterStateDenied)
        return;
    const WWAN_SET_REGISTER_STATE* input = NAS_RegisterInput(Record);
    NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
    if (input == NULL || input->RegisterAction == WwanRegisterActionAutomatic)
    {
        NAS_SetStatus(Record, WWAN_STATUS_FAILURE);
        rs.RegisterState = WwanRegisterStateDeregistered;
    }
    else if ((input->WwanDataClass & kNasClassGsm) != 0 && Adapter->ManualRegisterRadio != kNasRadioGsm)
    {
        // One more try on the GSM radio before the set gives up.
        Adapter->ManualRegisterRadio = kNasRadioGsm;
        (void)NAS_Queue(Adapter, Record, kRpxNetRegister, MPRPX_BuildNetRegisterTlv);
    }
    else
    {
        NAS_CopyWide(rs.ProviderId, WWAN_PROVIDERID_LEN, input->ProviderId);
        NAS_SetStatus(Record, WWAN_STATUS_PROVIDER_NOT_VISIBLE);
        rs.uNwError = Adapter->NetworkRejectCause;
        if (rs.RegisterState == WwanRegisterStateUnknown || rs.RegisterState == WwanRegisterStateSearching)
            rs.RegisterState = WwanRegisterStateDeregistered;
    }
    NAS_IndicateDetached(Adapter);
}

void NAS_EngineRegisterState(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                             _Inout_ OidRequestRecord* Record, _In_ NasDialect Dialect, _In_ BOOLEAN Good,
                             _In_ USHORT Error)
{
    NDIS_WWAN_REGISTRATION_STATE* reg = NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record);
    if (reg == NULL)
        return;
    WWAN_REGISTRATION_STATE& rs = reg->RegistrationState;
    const BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN nameLookup = FALSE;
    NasAnswer answer = {};

    if (Adapter->ServingNetworkSuspended == 1)
    {
        rs.RegisterState = WwanRegisterStateDeregistered;
        rs.RegisterMode = (WWAN_REGISTER_MODE)NAS_RegisterMode(Adapter);
        NAS_SetStatus(Record, set ? WWAN_STATUS_FAILURE : STATUS_SUCCESS);
        return;
    }
    if (Adapter->SimCondition == MpSimNotActivated)
    {
        rs.RegisterState = WwanRegisterStateRoaming;
        rs.RegisterMode = (WWAN_REGISTER_MODE)NAS_RegisterMode(Adapter);
        Adapter->RegistrationCode = kNasCodeRegistered;
    }
    else if (Good)
    {
        Adapter->NetRetryCount = 0;
        rs.RegisterMode = (WWAN_REGISTER_MODE)NAS_RegisterMode(Adapter);
        NAS_ParseAnswer(Adapter, Message, Dialect, TRUE, &answer);
        rs.RegisterState = (WWAN_REGISTER_STATE)NAS_RegisterStateOf(answer.RegistrationCode);
        Adapter->RegistrationCode = answer.RegistrationCode;
        Adapter->RegistrationHeldForName = 0;
        if (NAS_Is3gpp2(Adapter))
            NAS_SetNumericId(rs.ProviderId, 0);
        if (Dialect == NasDialect::SystemInfo)
            NAS_Widen(rs.ProviderName, WWAN_PROVIDERNAME_LEN, Adapter->ProviderName);
        UCHAR roaming = answer.Roaming;
        if (Dialect == NasDialect::ServingSystem)
        {
            // An answer without roaming TLVs repeats the adapter's last one.
            if (roaming == kRpxRoamingNone)
                roaming = g_Mp.LastRoamingIndicator;
            else
                g_Mp.LastRoamingIndicator = roaming;
        }
        if (answer.RegistrationCode == kNasCodeRegistered)
            rs.RegisterState = (WWAN_REGISTER_STATE)NAS_RoamingState(Dialect, roaming, rs.RegisterState);
        if (NAS_Is3gpp(Adapter))
        {
            NAS_Widen(rs.ProviderId, WWAN_PROVIDERID_LEN, answer.ProviderId);
            ULONG nameLength = NAS_TextLength(answer.ProviderName, kMpProviderNameSize);
            if (nameLength >= 1 && nameLength < kMpProviderNameSize)
                NAS_Widen(rs.ProviderName, WWAN_PROVIDERNAME_LEN, answer.ProviderName);
            nameLookup = (BOOLEAN)(answer.RegistrationCode == kNasCodeRegistered);
        }
    }
    else
    {
        rs.RegisterState = WwanRegisterStateDeregistered;
        status = WWAN_STATUS_FAILURE;
        if (NAS_SimStatus(Adapter, &status))
        {
        }
        else if (NAS_RadioOff(Adapter))
        {
            status = set ? WWAN_STATUS_FAILURE : STATUS_SUCCESS;
        }
        else if (Error == kNasErrorRetryLater)
        {
            if (set && Adapter->SimCondition == MpSimReady && NAS_RetryQuery(Adapter, Record, Dialect))
            {
                NAS_SetStatus(Record, status);
                return;
            }
            rs.RegisterState = WwanRegisterStateDeregistered;
            rs.RegisterMode = (WWAN_REGISTER_MODE)NAS_RegisterMode(Adapter);
            status = STATUS_SUCCESS;
        }
        if (status == WWAN_STATUS_FAILURE)
            rs.uNwError = Adapter->NetworkRejectCause;
    }

    // Tail.
    NAS_SetStatus(Record, status);
    if (set)
        NAS_RegisterSetTail(Adapter, Record, reg);
    if (rs.RegisterState < WwanRegisterStateHome || rs.RegisterState == WwanRegisterStateDenied)
    {
        RtlZeroMemory(rs.ProviderName, sizeof(rs.ProviderName));
        RtlZeroMemory(rs.RoamingText, sizeof(rs.RoamingText));
        nameLookup = FALSE;
    }
    if (NAS_Is3gpp2(Adapter) && reg->uStatus == STATUS_SUCCESS && rs.RegisterState == WwanRegisterStateHome)
        (void)NAS_Queue(Adapter, Record, kRpxNetHomeNetwork, NULL);
    if (rs.RegisterState == WwanRegisterStateDeregistered || rs.RegisterState == WwanRegisterStateDenied)
        rs.uNwError = Adapter->NetworkRejectCause;
    if (nameLookup)
        (void)MPRPX_SendNetPlmnNameRequest(Adapter, Record, answer.Mcc, answer.Mnc);
}

// ----- CONNECT gate

// Queues the session's start or stop on Record. WWAN_STATUS_FAILURE when the session has no
// packet-data client id (the message would carry none) or the request could not be queued: nothing
// is left to answer the record. PASSIVE_LEVEL (pump thread).
NTSTATUS NAS_QueueSessionStep(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                              _In_ USHORT MessageId, _In_ PRPX_TLV_BUILDER Builder)
{
    if (MPRPX_DataSessionClientId(Adapter) == 0)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_ERROR, "connect set refused: the IPv%u session has no client id",
                  Adapter->ConnectFamily);
        return WWAN_STATUS_FAILURE;
    }
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceData, MessageId, Builder, 1) == 0)
        return WWAN_STATUS_FAILURE;
    return STATUS_SUCCESS;
}

void NAS_EngineConnect(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ NasDialect Dialect,
                       _In_ BOOLEAN Good, _In_ USHORT Error)
{
    NDIS_WWAN_CONTEXT_STATE* context = NAS_Indication<NDIS_WWAN_CONTEXT_STATE>(Record);
    if (context == NULL)
        return;
    WWAN_CONTEXT_STATE& cs = context->ContextState;
    const BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    NTSTATUS status = STATUS_SUCCESS;
    if (!Good)
    {
        status = WWAN_STATUS_FAILURE;
        if (NAS_SimStatus(Adapter, &status))
        {
        }
        else if (NAS_RadioOff(Adapter))
        {
            status = set ? WWAN_STATUS_RADIO_POWER_OFF : STATUS_SUCCESS;
            if (!set)
                cs.ActivationState = WwanActivationStateDeactivated;
        }
        else if (Error == kNasErrorRetryLater)
        {
            if (set && Adapter->SimCondition == MpSimReady && NAS_RetryQuery(Adapter, Record, Dialect))
            {
                NAS_SetStatus(Record, status);
                return;
            }
            status = STATUS_SUCCESS;
            cs.ActivationState = WwanActivationStateDeactivated;
        }
        NAS_SetStatus(Record, status);
        return;
    }
    Adapter->NetRetryCount = 0;
    if (!set)
    {
        if (NAS_SimStatus(Adapter, &status))
        {
        }
        else if (NAS_RadioOff(Adapter))
        {
            cs.ActivationState = WwanActivationStateDeactivated;
        }
        else
        {
            cs.ConnectionId = Adapter->ConnectionId;
            cs.ActivationState = Adapter->DataCallUp == 1 ? WwanActivationStateActivated : WwanActivationStateDeactivated;
        }
        NAS_SetStatus(Record, status);
        return;
    }
    const WWAN_SET_CONTEXT_STATE* input = NAS_ContextInput(Record);
    if (input == NULL)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "connect set refused: input of %u bytes", Record->BufferLength);
        NAS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    cs.ConnectionId = input->ConnectionId;
    Adapter->AuthSelector = (UCHAR)input->AuthType;
    if (NAS_SimOrRadioStatus(Adapter, &status))
    {
        NAS_SetStatus(Record, status);
        return;
    }
    if (input->ActivationCommand != WwanActivationCommandActivate)
    {
        if (input->ConnectionId == Adapter->ConnectionId)
            status = NAS_QueueSessionStep(Adapter, Record, kNasDataStopNetwork, MPRPX_BuildDataStopNetworkTlv);
        else
            status = WWAN_STATUS_CONTEXT_NOT_ACTIVATED;
        NAS_SetStatus(Record, status);
        return;
    }
    if (Adapter->RegistrationCode != kNasCodeRegistered)
        status = WWAN_STATUS_NOT_REGISTERED;
    else if (Adapter->PacketServiceState == kMpPacketServiceDetached ||
             (NAS_Is3gpp2(Adapter) && Adapter->AttachState == kMpPacketServiceDetached))
        status = WWAN_STATUS_PACKET_SVC_DETACHED;
    else if (Adapter->DataCallUp == 1 && Adapter->ConnectFamily == 4)
    {
        if (input->ConnectionId == Adapter->ConnectionId)
            cs.ActivationState = WwanActivationStateActivated;
        else
            status = WWAN_STATUS_MAX_ACTIVATED_CONTEXTS;
    }
    else if ((ULONG)input->AuthType >= (ULONG)WwanAuthProtocolMsChapV2 || input->Compression != WwanCompressionNone)
        status = WWAN_STATUS_FAILURE;
    else
    {
        BOOLEAN credentials = (BOOLEAN)(input->UserName[0] != 0 || input->Password[0] != 0);
        if (input->AuthType == WwanAuthProtocolNone)
            Adapter->AuthSelector = credentials ? 3 : 0;
        else
            Adapter->AuthSelector = (UCHAR)input->AuthType;
        const ULONG previous = Adapter->ConnectionId;
        Adapter->ConnectionId = input->ConnectionId;
        status = NAS_QueueSessionStep(Adapter, Record, kNasDataStartNetwork, MPRPX_BuildDataStartNetworkTlv);
        if (status != STATUS_SUCCESS)
            Adapter->ConnectionId = previous; // no session was started under it
    }
    NAS_SetStatus(Record, status);
}

// ----- The engine of both dialects

UCHAR NAS_Engine(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                 _In_ NasDialect Dialect)
{
    USHORT error = 0;
    BOOLEAN good = NAS_Good(Adapter, Message, &error);
    Record->CompletionStatus = STATUS_SUCCESS;
    if (!good)
        NAS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "OID 0x%08x: %s answer error %u", (ULONG)Record->Oid,
                  Dialect == NasDialect::ServingSystem ? "serving-system" : "system-information", error);
    switch (Record->Oid)
    {
    case OID_WWAN_HOME_PROVIDER:
        NAS_EngineHomeProvider(Adapter, Message, Record, Dialect, good);
        break;
    case OID_WWAN_VISIBLE_PROVIDERS:
        NAS_EngineVisible(Adapter, Message, Record, Dialect, good, error);
        break;
    case OID_WWAN_REGISTER_STATE:
        NAS_EngineRegisterState(Adapter, Message, Record, Dialect, good, error);
        break;
    case OID_WWAN_CONNECT:
        NAS_EngineConnect(Adapter, Record, Dialect, good, error);
        break;
    case OID_WWAN_PACKET_SERVICE:
        MPRPX_NetPacketServiceBranch(Adapter, Message, Record, (BOOLEAN)(Dialect == NasDialect::SystemInfo), good,
                                     error);
        break;
    case OID_WWAN_PROVISIONED_CONTEXTS:
        MPRPX_CdmaContextBranch(Adapter, Record);
        break;
    default:
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "OID 0x%08x is not answered by the %s engine", (ULONG)Record->Oid,
                  Dialect == NasDialect::ServingSystem ? "serving-system" : "system-information");
        NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        break;
    }
    return NAS_Outcome(good);
}

// An answer of either dialect: the engine for a record, else the unsolicited road.
UCHAR NAS_Answer(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record,
                 _In_ NasDialect Dialect)
{
    if (Record != NULL)
        return NAS_Engine(Adapter, Message, Record, Dialect);
    return Dialect == NasDialect::ServingSystem ? MPRPX_NetServingSystemUnsolicited(Adapter, Message)
                                                : MPRPX_NetSystemInfoUnsolicited(Adapter, Message);
}

// ----- Visible providers of a 3GPP modem

// The provider entry at Index of the record's list.
WWAN_PROVIDER* NAS_Entry(_In_ NDIS_WWAN_VISIBLE_PROVIDERS* List, _In_ ULONG Index)
{
    return reinterpret_cast<WWAN_PROVIDER*>(List + 1) + Index;
}

// Sends the name request for the first entry from Index on whose id splits into MCC and MNC.
// TRUE when one went out (NameLookupIndex is it).
BOOLEAN NAS_NextNameLookup(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                           _In_ NDIS_WWAN_VISIBLE_PROVIDERS* List, _In_ ULONG Index)
{
    for (; Index < List->VisibleListHeader.ElementCount; Index++)
    {
        ULONG id = 0;
        if (!NAS_IdNumber(NAS_Entry(List, Index)->ProviderId, &id) || id >= kNasIdLimit)
            continue;
        USHORT mcc = (USHORT)(id < kNasIdTwoDigitLimit ? id / 100 : id / 1000);
        USHORT mnc = (USHORT)(id < kNasIdTwoDigitLimit ? id % 100 : id % 1000);
        Adapter->NameLookupIndex = (UCHAR)Index;
        return (BOOLEAN)(MPRPX_SendNetPlmnNameRequest(Adapter, Record, mcc, mnc) != 0);
    }
    Adapter->NameLookupIndex = (UCHAR)Index;
    return FALSE;
}

// TLV 0x10 of a scan answer: the networks. Returns the entries taken.
ULONG NAS_ScanNetworks(_In_ MiniportAdapter* Adapter, _In_ const RpxTlv* Tlv, _Inout_ NDIS_WWAN_VISIBLE_PROVIDERS* List)
{
    ULONG length = Tlv->Length;
    if (length < sizeof(USHORT))
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard scan list: want 2 bytes, got %u", length);
        return 0;
    }
    const UCHAR* v = Tlv->Value;
    ULONG count = RpxGet16(v);
    if (count > kNasVisibleMaxEntries)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "scan lists %u networks: the first %u are reported", count,
                  kNasVisibleMaxEntries);
        count = kNasVisibleMaxEntries;
    }
    ULONG at = sizeof(USHORT);
    ULONG taken = 0;
    for (; taken < count; taken++)
    {
        if (at + kNasScanEntryHeader > length || at + kNasScanEntryHeader + v[at + 5] > length)
        {
            NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "scan entry %u runs past its TLV of %u bytes", taken, length);
            break;
        }
        USHORT mcc = RpxGet16(v + at);
        USHORT mnc = RpxGet16(v + at + 2);
        UCHAR status = v[at + 4];
        UCHAR nameLength = v[at + 5];
        WWAN_PROVIDER* entry = NAS_Entry(List, taken);
        RtlZeroMemory(entry, sizeof(*entry));
        NAS_SetMccMncId(entry->ProviderId, mcc, mnc);
        entry->ProviderState = WWAN_PROVIDER_STATE_VISIBLE;
        if (status & kNasScanCurrent)
            entry->ProviderState |= WWAN_PROVIDER_STATE_REGISTERED;
        if (status & kNasScanHome)
            entry->ProviderState |= WWAN_PROVIDER_STATE_HOME;
        if (status & kNasScanForbidden)
            entry->ProviderState |= WWAN_PROVIDER_STATE_FORBIDDEN;
        if (status & kNasScanPreferred)
            entry->ProviderState |= WWAN_PROVIDER_STATE_PREFERRED;
        if (nameLength >= 1 && nameLength < WWAN_PROVIDERNAME_LEN)
        {
            for (ULONG i = 0; i < nameLength; i++)
                entry->ProviderName[i] = (WCHAR)v[at + kNasScanEntryHeader + i];
        }
        at += kNasScanEntryHeader + nameLength;
    }
    return taken;
}

// TLV 0x11 of a scan answer: the radio of each network.
void NAS_ScanRadios(_In_ MiniportAdapter* Adapter, _In_ const RpxTlv* Tlv, _Inout_ NDIS_WWAN_VISIBLE_PROVIDERS* List)
{
    ULONG length = Tlv->Length;
    if (length < sizeof(USHORT))
        return;
    const UCHAR* v = Tlv->Value;
    ULONG count = RpxGet16(v);
    if (count > (length - sizeof(USHORT)) / kNasScanRadioEntry)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "scan radio list of %u entries cut to its TLV of %u bytes", count,
                  length);
        count = (length - sizeof(USHORT)) / kNasScanRadioEntry;
    }
    for (ULONG i = 0; i < count; i++)
    {
        const UCHAR* e = v + sizeof(USHORT) + i * kNasScanRadioEntry;
        WCHAR id[WWAN_PROVIDERID_LEN] = {};
        NAS_SetMccMncId(id, RpxGet16(e), RpxGet16(e + 2));
        ULONG dataClass = e[4] == kNasRadioGsm ? kNasClassGsm : e[4] == kNasRadioUmts ? kNasClassUmts
                                              : e[4] == kNasRadioLte ? kRpxDataClassLte : 0;
        for (ULONG n = 0; n < List->VisibleListHeader.ElementCount; n++)
        {
            WWAN_PROVIDER* entry = NAS_Entry(List, n);
            if (entry->WwanDataClass == 0 && RtlCompareMemory(entry->ProviderId, id, sizeof(id)) == sizeof(id))
            {
                entry->WwanDataClass = dataClass;
                break;
            }
        }
    }
}

// ----- Register requests

// The common start of the register-set handlers: the result, and whether Record is a
// REGISTER_STATE set to go on with (a record of another OID gets STATUS_UNSUCCESSFUL).
BOOLEAN NAS_RegisterSetAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                              _Inout_opt_ OidRequestRecord* Record, _Out_ PBOOLEAN Good, _Out_ PUSHORT Error)
{
    *Error = 0;
    *Good = NAS_Good(Adapter, Message, Error);
    if (Record == NULL)
        return FALSE;
    if (!NAS_IsRegisterSet(Record))
    {
        NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return FALSE;
    }
    return TRUE;
}


// The technology preference of an automatic 3GPP registration by its data class.
USHORT NAS_TechPreferenceOf(_In_ ULONG DataClass)
{
    BOOLEAN lte = (BOOLEAN)((DataClass & kRpxDataClassLte) != 0);
    BOOLEAN gsm = (BOOLEAN)((DataClass & kNasClassGsm) != 0);
    BOOLEAN umts = (BOOLEAN)((DataClass & kNasClassUmts) != 0);
    if (lte && gsm && umts)
        return kNasPreferenceAny;
    if (lte)
        return kNasPreferenceLte;
    if (umts)
        return kNasPreferenceUmts;
    if (gsm)
        return kNasPreferenceGsm;
    return kNasPreferenceAny;
}

// The error ladder of the register and system-selection answers.
NTSTATUS NAS_RegisterErrorStatus(_In_ MiniportAdapter* Adapter, _In_ USHORT Error,
                                 _Inout_opt_ NDIS_WWAN_REGISTRATION_STATE* Reg)
{
    NTSTATUS status;
    if (NAS_SimStatus(Adapter, &status))
        return status;
    if (Error == kNasErrorInvalidArgument)
        return WWAN_STATUS_INVALID_PARAMETERS;
    if (Error == kNasErrorNotVisible)
        return WWAN_STATUS_PROVIDER_NOT_VISIBLE;
    if (Reg != NULL)
        Reg->RegistrationState.uNwError = Adapter->NetworkRejectCause;
    return WWAN_STATUS_FAILURE;
}

// Writes a TLV header at Out. Returns the bytes of the header.
ULONG NAS_PutTlvHeader(_Out_writes_bytes_(kRpxTlvHeaderSize) PUCHAR Out, _In_ UCHAR Type, _In_ USHORT Length)
{
    Out[0] = Type;
    RpxPut16(Out + 1, Length);
    return kRpxTlvHeaderSize;
}

// Builds and sends one request with a single TLV 0x01 of Value (ValueLength bytes). PASSIVE_LEVEL
// or DISPATCH_LEVEL.
ULONG NAS_SendSingleTlv(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ USHORT MessageId,
                        _In_reads_bytes_(ValueLength) const UCHAR* Value, _In_ USHORT ValueLength)
{
    PVOID memory = NULL;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(RpxRequestRecord), kMpTagAdapter) != NDIS_STATUS_SUCCESS ||
        memory == NULL)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for request 0x%04x", MessageId);
        return 0;
    }
    RpxRequestRecord* request = static_cast<RpxRequestRecord*>(memory);
    InitializeListHead(&request->Link);
    PUCHAR m = request->Message;
    USHORT tlvLength = (USHORT)(kRpxTlvHeaderSize + ValueLength);
    m[0] = kRpxInterfaceType;
    RpxPut16(m + kRpxLengthOffset, (USHORT)(kRpxMinimumMessage - 1 + tlvLength));
    m[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    m[kRpxEnvelopeService] = RpxServiceNetwork;
    m[kRpxEnvelopeClientId] = ReadUCharNoFence(&Adapter->ClientId[RpxServiceNetwork]);
    m[kRpxControlFlagsOffset] = 0;
    RpxPut16(m + kRpxTransactionOffset, MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(m + kRpxMessageIdOffset, MessageId);
    RpxPut16(m + kRpxTlvLengthOffset, tlvLength);
    ULONG at = kRpxFirstTlvOffset + NAS_PutTlvHeader(m + kRpxFirstTlvOffset, kNasRequestTlv, ValueLength);
    RtlCopyMemory(m + at, Value, ValueLength);
    request->MessageLength = kRpxMinimumMessage + tlvLength;
    ULONG length = request->MessageLength;
    if (Record != NULL)
        InsertTailList(&Record->RequestQueue, &request->Link);
    if (MPUSB_QueueControlMessage(Adapter, m, length) != STATUS_PENDING)
    {
        // Nothing would answer it: the chain must not wait.
        NAS_TRACE(Adapter, TRACE_LEVEL_ERROR, "request 0x%04x could not be queued", MessageId);
        if (Record != NULL)
            RemoveEntryList(&request->Link);
        MPRPX_FreeRequestRecord(request);
        return 0;
    }
    if (Record == NULL)
        MPRPX_FreeRequestRecord(request);
    return length;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Senders and builders

// Network-name request 0x44 for MCC and MNC. PASSIVE_LEVEL or DISPATCH_LEVEL; no lock.
ULONG MPRPX_SendNetPlmnNameRequest(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record,
                                   _In_ USHORT Mcc, _In_ USHORT Mnc)
{
    UCHAR value[4];
    RpxPut16(value, Mcc);
    RpxPut16(value + 2, Mnc);
    static_assert(sizeof(value) + kRpxTlvHeaderSize == kNasPlmnTlvLength, "network-name TLV");
    return NAS_SendSingleTlv(Adapter, Record, kRpxNetPlmnName, value, sizeof(value));
}

// Technology-preference request 0x2A. PASSIVE_LEVEL or DISPATCH_LEVEL; no lock.
ULONG MPRPX_SendNetTechPreference(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                  _In_ USHORT Preference)
{
    UCHAR value[3] = {0, 0, 0}; // preference, duration 0 (permanent)
    RpxPut16(value, Preference);
    static_assert(sizeof(value) + kRpxTlvHeaderSize == kNasTechPreferenceTlvLength, "preference TLV");
    return NAS_SendSingleTlv(Adapter, Record, kRpxNetTechPreference, value, sizeof(value));
}

// Register request 0x22 from the REGISTER_STATE set input; sets the register mode and, for a
// manual request, the radio used. Any IRQL up to DISPATCH_LEVEL; the caller owns the record.
USHORT MPRPX_BuildNetRegisterTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                 _Inout_ PUCHAR Message)
{
    const WWAN_SET_REGISTER_STATE* input = Record != NULL ? NAS_RegisterInput(Record) : NULL;
    PUCHAR t = Message + kRpxMessageHeaderSize;
    if (input == NULL || input->RegisterAction == WwanRegisterActionAutomatic)
    {
        t += NAS_PutTlvHeader(t, kNasRegisterActionTlv, 1);
        *t = kNasRegisterAutomatic;
        Adapter->RegisterMode = WwanRegisterModeAutomatic;
        RpxPut16(Message + kRpxMessageTlvLength, kNasRegisterTlvAutomatic);
        return kNasRegisterTlvAutomatic;
    }
    USHORT mcc = 0;
    USHORT mnc = 0;
    (void)NAS_SplitProviderId(input->ProviderId, &mcc, &mnc);
    UCHAR radio = kNasRadioGsm;
    if (Adapter->ManualRegisterRadio == 0)
    {
        if (input->WwanDataClass & kNasClassUmts)
            radio = kNasRadioUmts;
        else if (input->WwanDataClass & kRpxDataClassLte)
            radio = kNasRadioLte;
    }
    Adapter->ManualRegisterRadio = radio;
    t += NAS_PutTlvHeader(t, kNasRegisterActionTlv, 1);
    *t++ = kNasRegisterManual;
    t += NAS_PutTlvHeader(t, kNasRegisterNetworkTlv, 5);
    RpxPut16(t, mcc);
    RpxPut16(t + 2, mnc);
    t[4] = radio;
    t += 5;
    t += NAS_PutTlvHeader(t, kNasRegisterChangeTlv, 1);
    *t = 1;
    Adapter->RegisterMode = WwanRegisterModeManual;
    RpxPut16(Message + kRpxMessageTlvLength, kNasRegisterTlvManual);
    return kNasRegisterTlvManual;
}

// System-selection request 0x33 from the REGISTER_STATE set input. Any IRQL up to DISPATCH_LEVEL.
USHORT MPRPX_BuildNetSystemSelectionTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                        _Inout_ PUCHAR Message)
{
    const WWAN_SET_REGISTER_STATE* input = Record != NULL ? NAS_RegisterInput(Record) : NULL;
    PUCHAR t = Message + kRpxMessageHeaderSize;
    t += NAS_PutTlvHeader(t, kNasModePreferenceTlv, 2);
    if (input == NULL || input->RegisterAction == WwanRegisterActionAutomatic)
    {
        RpxPut16(t, kNasModeAny);
        t += 2;
        t += NAS_PutTlvHeader(t, kNasNetworkSelectionTlv, 5);
        RtlZeroMemory(t, 5);
        Adapter->RegisterMode = WwanRegisterModeAutomatic;
    }
    else
    {
        USHORT mode = kNasModeGsm;
        if (Adapter->ManualRegisterRadio == 0 && (input->WwanDataClass & kNasClassUmts) != 0)
        {
            mode = kNasModeUmtsLte;
            Adapter->ManualRegisterRadio = kNasRadioUmts;
        }
        else
        {
            Adapter->ManualRegisterRadio = kNasRadioGsm;
        }
        RpxPut16(t, mode);
        t += 2;
        USHORT mcc = 0;
        USHORT mnc = 0;
        (void)NAS_SplitProviderId(input->ProviderId, &mcc, &mnc);
        t += NAS_PutTlvHeader(t, kNasNetworkSelectionTlv, 5);
        t[0] = 1;
        RpxPut16(t + 1, mcc);
        RpxPut16(t + 3, mnc);
        Adapter->RegisterMode = WwanRegisterModeManual;
    }
    RpxPut16(Message + kRpxMessageTlvLength, kNasSelectionTlvLength);
    return kNasSelectionTlvLength;
}

// Parks the set in the adapter's slot with the deferred network request timer. PASSIVE_LEVEL;
// takes the control-transaction lock.
UCHAR MPRPX_ParkSetRecord(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ ULONG Milliseconds)
{
    BOOLEAN parked = FALSE;
    BOOLEAN taken = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Adapter->ParkedRequest == NULL)
    {
        // The timer's arming takes the remove-lock reference the parked record holds; an adapter
        // going away gives none, and then nothing is parked.
        if (MPMAIN_ArmTimerLocked(Adapter, &Adapter->DeferredNetworkRequestTimer, Milliseconds,
                                  &Adapter->DeferredNetworkReferenced))
        {
            Adapter->ParkedRequest = Record;
            parked = TRUE;
        }
    }
    else
    {
        taken = TRUE;
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    if (parked)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "OID 0x%08x parked for %u ms", (ULONG)Record->Oid, Milliseconds);
        return kRpxHandlerKeepRecord;
    }
    NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "OID 0x%08x not parked: %s", (ULONG)Record->Oid,
              taken ? "another set waits" : "the adapter is going away");
    NAS_SetStatus(Record, WWAN_STATUS_FAILURE);
    return kRpxHandlerDone;
}

// ---------------------------------------------------------------------------------------------
// Response handlers

// Serving-system answer 0x24. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetServingSystemRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return NAS_Answer(Adapter, Message, Record, NasDialect::ServingSystem);
}

// System-information answer 0x4D. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetSystemInfoRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return NAS_Answer(Adapter, Message, Record, NasDialect::SystemInfo);
}

// Home-network answer 0x25. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetHomeNetworkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = NAS_Good(Adapter, Message, &error);
    if (Record == NULL)
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "home-network answer without a request (error %u)", good ? 0 : error);
        return NAS_Outcome(good);
    }
    RpxHomeNetwork parsed = {};
    if (good)
        (void)MPRPX_ParseHomeNetwork(Adapter, Message, &parsed);
    NTSTATUS status = STATUS_SUCCESS;
    switch (Record->Oid)
    {
    case OID_WWAN_HOME_PROVIDER:
    {
        NDIS_WWAN_HOME_PROVIDER* home = NAS_Indication<NDIS_WWAN_HOME_PROVIDER>(Record);
        if (home == NULL)
            break;
        if (!good)
        {
            status = WWAN_STATUS_READ_FAILURE;
            (void)NAS_SimStatus(Adapter, &status);
            NAS_SetStatus(Record, status);
            break;
        }
        if (NAS_Is3gpp2(Adapter))
            NAS_SetNumericId(home->Provider.ProviderId, parsed.SystemId);
        else
            NAS_SetMccMncId(home->Provider.ProviderId, parsed.Mcc, parsed.Mnc);
        home->Provider.ProviderState = WWAN_PROVIDER_STATE_HOME;
        // The home network's own name also becomes the adapter's provider name.
        if (parsed.Name[0] != 0)
            NAS_SetAdapterProviderName(Adapter, parsed.Name);
        NAS_NameOrAdapters(home->Provider.ProviderName, parsed.Name, Adapter);
        // Each condition in turn: the last that holds decides.
        status = Record->CompletionStatus;
        if (Adapter->SimCondition == MpSimNotInitialised)
            status = WWAN_STATUS_NOT_INITIALIZED;
        if (Adapter->SimCondition == MpSimNotInserted)
            status = WWAN_STATUS_SIM_NOT_INSERTED;
        if (Adapter->SimCondition == MpSimPinRequired)
            status = WWAN_STATUS_PIN_REQUIRED;
        if (Adapter->PersonalizationLock == kMpPersonalizationLocked)
            status = WWAN_STATUS_PIN_REQUIRED;
        if (Adapter->SimCondition == MpSimBad)
            status = WWAN_STATUS_BAD_SIM;
        NAS_SetStatus(Record, status);
        if (NAS_Is3gpp(Adapter) && status == STATUS_SUCCESS)
            (void)MPRPX_SendNetPlmnNameRequest(Adapter, Record, parsed.Mcc, parsed.Mnc);
        break;
    }
    case OID_WWAN_VISIBLE_PROVIDERS:
    {
        NDIS_WWAN_VISIBLE_PROVIDERS* list = NAS_Indication<NDIS_WWAN_VISIBLE_PROVIDERS>(Record);
        if (list == NULL)
            break;
        status = WWAN_STATUS_PROVIDERS_NOT_FOUND;
        if (good && (Adapter->RegistrationCode == kNasCodeRegistered || Adapter->RegistrationCode == kNasCodeUnknown))
        {
            WWAN_PROVIDER* entry = NAS_Entry(list, 0);
            list->VisibleListHeader.ElementCount = 1;
            NAS_SetNumericId(entry->ProviderId, parsed.SystemId);
            entry->ProviderState = WWAN_PROVIDER_STATE_HOME | WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED;
            NAS_NameOrAdapters(entry->ProviderName, parsed.Name, Adapter);
            Record->IndicationSize = (LONG)(kNasVisibleHeaderSize + kNasProviderEntrySize);
            list->Header.Size = (USHORT)Record->IndicationSize;
            status = STATUS_SUCCESS;
        }
        (void)NAS_SimOrRadioStatus(Adapter, &status);
        NAS_SetStatus(Record, status);
        break;
    }
    case OID_WWAN_REGISTER_STATE:
    {
        NDIS_WWAN_REGISTRATION_STATE* reg = NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record);
        if (reg == NULL)
            break;
        if (!good)
        {
            NAS_SetStatus(Record, WWAN_STATUS_FAILURE);
            break;
        }
        NAS_SetNumericId(reg->RegistrationState.ProviderId, parsed.SystemId);
        NAS_NameOrAdapters(reg->RegistrationState.ProviderName, parsed.Name, Adapter);
        break;
    }
    default:
        NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        break;
    }
    return NAS_Outcome(good);
}

// Network-name answer 0x44. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetPlmnNameRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    if (Record == NULL)
        return MPRPX_NetPlmnNameUnsolicited(Adapter, Message);
    USHORT error = 0;
    BOOLEAN good = NAS_Good(Adapter, Message, &error);
    WCHAR name[kRpxNameChars] = {};
    switch (Record->Oid)
    {
    case OID_WWAN_HOME_PROVIDER:
    {
        NDIS_WWAN_HOME_PROVIDER* home = NAS_Indication<NDIS_WWAN_HOME_PROVIDER>(Record);
        if (home == NULL)
            break;
        if (!good)
        {
            NTSTATUS status = WWAN_STATUS_READ_FAILURE;
            (void)NAS_SimStatus(Adapter, &status);
            NAS_SetStatus(Record, status);
            break;
        }
        if (MPRPX_ParsePlmnName(Adapter, Message, TRUE, name) && name[0] != 0)
            NAS_CopyWide(home->Provider.ProviderName, WWAN_PROVIDERNAME_LEN, name);
        else
            NAS_Widen(home->Provider.ProviderName, WWAN_PROVIDERNAME_LEN, Adapter->ProviderName);
        NAS_SetStatus(Record, Record->CompletionStatus);
        break;
    }
    case OID_WWAN_VISIBLE_PROVIDERS:
    {
        NDIS_WWAN_VISIBLE_PROVIDERS* list = NAS_Indication<NDIS_WWAN_VISIBLE_PROVIDERS>(Record);
        if (list == NULL)
            break;
        ULONG index = Adapter->NameLookupIndex;
        if (index >= list->VisibleListHeader.ElementCount)
            break;
        WWAN_PROVIDER* entry = NAS_Entry(list, index);
        if (good)
        {
            BOOLEAN first = (BOOLEAN)((entry->ProviderState &
                                       (WWAN_PROVIDER_STATE_HOME | WWAN_PROVIDER_STATE_REGISTERED)) != 0);
            if (MPRPX_ParsePlmnName(Adapter, Message, first, name) && name[0] != 0)
                NAS_CopyWide(entry->ProviderName, WWAN_PROVIDERNAME_LEN, name);
        }
        else
        {
            // One unknown name costs only that name: the entry keeps its scan name.
            NAS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "name of provider %u not found (error %u)", index, error);
        }
        (void)NAS_NextNameLookup(Adapter, Record, list, index + 1);
        break;
    }
    case OID_WWAN_REGISTER_STATE:
    {
        NDIS_WWAN_REGISTRATION_STATE* reg = NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record);
        if (reg != NULL && good && MPRPX_ParsePlmnName(Adapter, Message, TRUE, name) && name[0] != 0)
            NAS_CopyWide(reg->RegistrationState.ProviderName, WWAN_PROVIDERNAME_LEN, name);
        break;
    }
    default:
        NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        break;
    }
    return NAS_Outcome(good);
}

// Scan answer 0x21 (VISIBLE_PROVIDERS on a 3GPP modem). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetScanRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = NAS_Good(Adapter, Message, &error);
    if (Record == NULL)
        return NAS_Outcome(good);
    if (Record->Oid != OID_WWAN_VISIBLE_PROVIDERS)
    {
        NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return NAS_Outcome(good);
    }
    NDIS_WWAN_VISIBLE_PROVIDERS* list = NAS_Indication<NDIS_WWAN_VISIBLE_PROVIDERS>(Record);
    if (list == NULL)
        return NAS_Outcome(good);
    Adapter->NameLookupIndex = 0;
    if (!good)
    {
        NTSTATUS status = WWAN_STATUS_PROVIDERS_NOT_FOUND;
        if (!NAS_SimOrRadioStatus(Adapter, &status) && error == kNasErrorBusy)
            status = Adapter->DataCallUp == 1 ? WWAN_STATUS_BUSY : WWAN_STATUS_PROVIDERS_NOT_FOUND;
        NAS_SetStatus(Record, status);
        return kRpxHandlerError;
    }
    NAS_SetStatus(Record, STATUS_SUCCESS);
    ULONG remaining = 0;
    BOOLEAN listed = FALSE;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 1, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (remaining < kRpxTlvHeaderSize + (ULONG)tlv->Length)
        {
            NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard scan TLV 0x%02x: want %u, got %u", tlv->Type,
                      kRpxTlvHeaderSize + tlv->Length, remaining);
            break;
        }
        if (tlv->Type == kNasScanNetworksTlv && !listed)
        {
            listed = TRUE;
            if (NAS_Is3gpp2(Adapter))
            {
                NAS_SetStatus(Record, WWAN_STATUS_READ_FAILURE);
                continue;
            }
            ULONG count = NAS_ScanNetworks(Adapter, tlv, list);
            list->VisibleListHeader.ElementCount = count;
            Record->IndicationSize = (LONG)(kNasVisibleHeaderSize + count * kNasProviderEntrySize);
            list->Header.Size = (USHORT)Record->IndicationSize;
            if (count == 0)
                NAS_SetStatus(Record, Adapter->DataCallUp == 1 ? WWAN_STATUS_BUSY : WWAN_STATUS_PROVIDERS_NOT_FOUND);
        }
        else if (tlv->Type == kNasScanRadiosTlv && listed)
        {
            NAS_ScanRadios(Adapter, tlv, list);
        }
    }
    if (list->VisibleListHeader.ElementCount > 0 && Record->CompletionStatus == STATUS_SUCCESS)
        (void)NAS_NextNameLookup(Adapter, Record, list, 0);
    return kRpxHandlerDone;
}

// RF band information answer 0x31: the gate of a REGISTER_STATE set. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetRfBandInfoRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = FALSE;
    if (!NAS_RegisterSetAnswer(Adapter, Message, Record, &good, &error))
        return NAS_Outcome(good);
    NDIS_WWAN_REGISTRATION_STATE* reg = NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record);
    const WWAN_SET_REGISTER_STATE* input = NAS_RegisterInput(Record);
    if (reg == NULL)
        return NAS_Outcome(good);
    WWAN_REGISTRATION_STATE& rs = reg->RegistrationState;
    USHORT mcc = 0;
    USHORT mnc = 0;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN manual = (BOOLEAN)(input != NULL && input->RegisterAction == WwanRegisterActionManual);
    if (input == NULL || (manual && !NAS_SplitProviderId(input->ProviderId, &mcc, &mnc)))
    {
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "register set refused: input of %u bytes or a malformed provider id",
                  Record->BufferLength);
        status = WWAN_STATUS_INVALID_PARAMETERS;
    }
    else if (manual && NAS_Is3gpp2(Adapter))
        status = WWAN_STATUS_NO_DEVICE_SUPPORT;
    else if (Adapter->SimCondition != MpSimReady)
    {
        status = WWAN_STATUS_FAILURE;
        rs.uNwError = Adapter->NetworkRejectCause;
    }
    else if (Adapter->DataCallUp == 1)
        status = WWAN_STATUS_BUSY;
    else if (Adapter->ServingNetworkSuspended == 1)
    {
        rs.RegisterState = WwanRegisterStateDeregistered;
        rs.RegisterMode = (WWAN_REGISTER_MODE)NAS_RegisterMode(Adapter);
        status = WWAN_STATUS_FAILURE;
    }
    else if (NAS_OtherRegisterSetInProgress(Adapter, Record))
    {
        // The modem is not asked twice at once: the first set keeps the registration it asked for.
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "register set refused: another one is in progress");
        status = WWAN_STATUS_FAILURE;
    }
    else
    {
        Adapter->ManualRegisterRadio = 0;
        if (!manual && NAS_Is3gpp(Adapter) && input->WwanDataClass != 0 && (input->WwanDataClass & kNasClass3gpp) == 0)
            status = STATUS_UNSUCCESSFUL;
        else if (ReadUCharNoFence(&Adapter->SystemInformation))
            (void)NAS_Queue(Adapter, Record, kRpxNetSystemSelection, MPRPX_BuildNetSystemSelectionTlv);
        else
            (void)NAS_Queue(Adapter, Record, kRpxNetRegister, MPRPX_BuildNetRegisterTlv);
    }
    NAS_SetStatus(Record, status);
    return NAS_Outcome(good);
}

// Register answer 0x22. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetRegisterRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = FALSE;
    if (!NAS_RegisterSetAnswer(Adapter, Message, Record, &good, &error))
        return NAS_Outcome(good);
    NDIS_WWAN_REGISTRATION_STATE* reg = NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record);
    if (!good && error != kNasErrorNoEffect)
    {
        NAS_SetStatus(Record, NAS_RegisterErrorStatus(Adapter, error, reg));
        return kRpxHandlerError;
    }
    const WWAN_SET_REGISTER_STATE* input = NAS_RegisterInput(Record);
    if (input != NULL && input->RegisterAction == WwanRegisterActionAutomatic && NAS_Is3gpp(Adapter))
    {
        (void)MPRPX_SendNetTechPreference(Adapter, Record, NAS_TechPreferenceOf(input->WwanDataClass));
        return kRpxHandlerDone;
    }
    return MPRPX_ParkSetRecord(Adapter, Record, kRpxNetRegisterParkTime);
}

// System-selection answer 0x33. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetSystemSelectionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = NAS_Good(Adapter, Message, &error);
    if (Record == NULL)
        return NAS_Outcome(good);
    BOOLEAN packetSet = (BOOLEAN)(Record->Oid == OID_WWAN_PACKET_SERVICE && Record->SetFlag != 0);
    if (packetSet)
        return MPRPX_NetPacketRequestAnswer(Adapter, Message, Record);
    if (!NAS_IsRegisterSet(Record) && !packetSet)
    {
        NAS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return NAS_Outcome(good);
    }
    if (!good && error != kNasErrorNoEffect)
    {
        NAS_SetStatus(Record, NAS_RegisterErrorStatus(
                                  Adapter, error, packetSet ? NULL : NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record)));
        return kRpxHandlerError;
    }
    return MPRPX_ParkSetRecord(Adapter, Record, packetSet ? kRpxNetPacketParkTime : kRpxNetSystemSelectionParkTime);
}

// Technology-preference answer 0x2A. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetTechPreferenceRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = FALSE;
    if (!NAS_RegisterSetAnswer(Adapter, Message, Record, &good, &error))
        return NAS_Outcome(good);
    const WWAN_SET_REGISTER_STATE* input = NAS_RegisterInput(Record);
    if (input != NULL && input->RegisterAction == WwanRegisterActionManual && NAS_Is3gpp2(Adapter))
    {
        NAS_SetStatus(Record, WWAN_STATUS_NO_DEVICE_SUPPORT);
        return NAS_Outcome(good);
    }
    if (!good && error != kNasErrorNoEffect)
    {
        NDIS_WWAN_REGISTRATION_STATE* reg = NAS_Indication<NDIS_WWAN_REGISTRATION_STATE>(Record);
        if (reg != NULL)
            reg->RegistrationState.uNwError = Adapter->NetworkRejectCause;
        NAS_SetStatus(Record, WWAN_STATUS_FAILURE);
        return kRpxHandlerError;
    }
    return MPRPX_ParkSetRecord(Adapter, Record, kRpxNetTechPreferenceParkTime);
}

// Indication-registration answer 0x03: only an error is of interest. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetRegisterIndicationsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                      _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    USHORT error = 0;
    BOOLEAN good = NAS_Good(Adapter, Message, &error);
    if (!good)
        NAS_TRACE(Adapter, TRACE_LEVEL_WARNING, "indication registration refused: error %u", error);
    return NAS_Outcome(good);
}
