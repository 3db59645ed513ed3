// OID_WWAN_PIN and OID_WWAN_PIN_LIST through the device-management service: the PIN status and
// the PIN operations, the personalization status loop over the five facilities, and the modem's
// PIN errors as WWAN statuses. The SIM card service (mprpxcard.cpp) uses the same decision and
// error tables for its own messages.
//
// The PIN, PUK and key texts of a set go from the record's input straight into the request; no
// trace line shows them or their lengths.
#include <ndis.h>

#include "../miniport/mpoid.h"
#include "../miniport/mptrace.h"
#include "mpreq.h"
#include "mprpx.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxPin = kVtTraceFileNdisBase + 0x6A;

#define PIN_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxPin, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// PIN status answer (0x2B): TLVs of {state, verify attempts, unblock attempts} behind the result.
constexpr UCHAR kPin1StatusTlv = 0x11;
constexpr ULONG kPinStatusValueSize = 3;
constexpr ULONG kPinStatusFirstArea = 13;  // result TLV and one PIN TLV
constexpr ULONG kPinStatusSecondArea = 19; // and a second one

// Personalization status answer (0x40).
constexpr UCHAR kFacilityTlv = 0x01;
constexpr ULONG kFacilityValueSize = 3; // state, verify attempts, unblock attempts
constexpr ULONG kCkStatusMinimumArea = 8;
constexpr ULONG kCkLockFollowsArea = 13; // the lock TLV behind the facility TLV needs more than this
constexpr UCHAR kFacilityInactive = 0;
constexpr UCHAR kFacilityBlocked = 2;
constexpr UCHAR kFacilityLast = 4; // facilities 0..4; 4 is the SIM itself
constexpr UCHAR kFacilitySim = 4;
constexpr ULONG kFacilityPinTypeBase = WwanPinTypeNetworkPin; // facility f: PIN f + 6
constexpr ULONG kFacilityPukTypeBase = WwanPinTypeNetworkPuk; // facility f: PUK f + 14
constexpr LONGLONG kCkBusyRetryWait = -1000 * 10000LL;        // 1 s

// The area of a PIN operation answer that carries the attempts TLV.
constexpr ULONG kPinAttemptsArea = 12;
constexpr ULONG kCkAttemptsArea = 11;
constexpr ULONG kAttemptsVerifyByte = 0;
constexpr ULONG kAttemptsUnblockByte = 1;

// Request TLVs.
constexpr UCHAR kDevPinRequestTlv = 0x01;
constexpr UCHAR kCardSessionTlv = 0x01;
constexpr UCHAR kCardPinRequestTlv = 0x02;
constexpr UCHAR kCardSessionPin = 0; // card-session type of the PIN requests
constexpr UCHAR kPinIdFirst = 1;
constexpr UCHAR kPinIdSecond = 2;
constexpr UCHAR kProtectionEnable = 1;
constexpr UCHAR kDepersonalizeOperation = 0;
constexpr ULONG kBuilderCapacity = kRpxMessageArea - kRpxMinimumMessage;
constexpr ULONG kPinValueMax = 3 + 2 * kRpxPinTextMax; // the largest value layout

// Set input offsets of the platform record.
constexpr ULONG kSetPinTypeOffset = FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.PinType);
constexpr ULONG kSetPinOperationOffset = FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.PinOperation);
constexpr ULONG kSetPinTextOffset = FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.Pin);
constexpr ULONG kSetNewPinTextOffset = FIELD_OFFSET(NDIS_WWAN_SET_PIN, PinAction.NewPin);
static_assert(kSetPinTypeOffset == 4 && kSetPinOperationOffset == 8 && kSetPinTextOffset == 12 &&
                  kSetNewPinTextOffset == 46 && sizeof(NDIS_WWAN_SET_PIN) == 80,
              "NDIS_WWAN_SET_PIN layout");
static_assert(sizeof(NDIS_WWAN_PIN_INFO) == kReqSizePinInfo && sizeof(NDIS_WWAN_PIN_LIST) == kReqSizePinList,
              "PIN indication sizes");

// Descriptor lengths.
constexpr ULONG kSimPinLengthMin = 4;
constexpr ULONG kSimPinLengthMax = 8;
constexpr ULONG kFacilityPinLengthMin = 8;
constexpr ULONG kFacilityPinLengthMax = 16;

// The device-management messages of the PIN operations.
const RpxPinMessages kDevPinMessages = {
    RpxServiceDevice,        kRpxDevVerifyPin,           kRpxDevUnblockPin,
    kRpxDevPinProtection,    kRpxDevChangePin,           MPRPX_BuildDevVerifyPinTlv,
    MPRPX_BuildDevUnblockPinTlv, MPRPX_BuildDevPinProtectionTlv, MPRPX_BuildDevChangePinTlv,
};

// One PIN status answer, parsed.
struct PinStatus
{
    BOOLEAN Pin1Present;
    BOOLEAN Pin2Present;
    RpxPinState Pin1;
    RpxPinState Pin2;
};

// One personalization status answer, parsed.
struct CkStatus
{
    BOOLEAN FacilityPresent;
    BOOLEAN Locked;
    UCHAR State;
    UCHAR VerifyAttempts;
    UCHAR UnblockAttempts;
};

// TRUE when the answer's result is success; else traced with *Error. Any IRQL.
BOOLEAN PIN_Succeeded(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Error)
{
    USHORT result = 0;
    *Error = 0;
    if (MPRPX_GetResult(Adapter, Message, &result, Error) && result == kRpxResultSuccess)
        return TRUE;
    PIN_TRACE(Adapter, TRACE_LEVEL_WARNING, "device-management 0x%04x answered result %u error %u",
              (ULONG)RpxGet16(Message), (ULONG)result, (ULONG)*Error);
    return FALSE;
}

// The handler result of an answer. Any IRQL.
UCHAR PIN_Outcome(_In_ BOOLEAN Succeeded)
{
    return Succeeded ? kRpxHandlerDone : kRpxHandlerError;
}

// The TLV length a message handed out by the walker declares. Any IRQL.
ULONG PIN_TlvArea(_In_ const UCHAR* Message)
{
    return RpxGet16(Message + kRpxMessageTlvLength);
}

// Queues one request on Record (or unbound) and sends it; a request that cannot be queued leaves
// the record to complete as it stands. FALSE then. PASSIVE_LEVEL or DISPATCH_LEVEL.
BOOLEAN PIN_Queue(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ USHORT MessageId,
                  _In_opt_ PRPX_TLV_BUILDER Builder = NULL, _In_ UCHAR Service = RpxServiceDevice)
{
    return MPRPX_QueueAndSend(Adapter, Record, Service, MessageId, Builder);
}

// The personalization status of the current facility.
void PIN_QueueCkStatus(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    PIN_Queue(Adapter, Record, kRpxDevCkStatus, MPRPX_BuildDevCkStatusTlv);
}

// Starts the personalization loop at facility 0.
void PIN_RestartCkLoop(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    Adapter->PinFacilityCounter = 0;
    PIN_QueueCkStatus(Adapter, Record);
}

// The step after the last facility of the ready-state chain: IMSI on 3GPP, activation otherwise.
void PIN_QueueAfterLoop(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    PIN_Queue(Adapter, Record,
              Adapter->NetworkFamily == kMpNetworkFamily3gpp ? kRpxDevImsi : kRpxDevActivationState);
}

// The loop's step: the next facility while there is one, else the step after the loop.
void PIN_CounterStep(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    if (Adapter->PinFacilityCounter < kFacilityLast)
    {
        Adapter->PinFacilityCounter++;
        PIN_QueueCkStatus(Adapter, Record);
    }
    else
    {
        PIN_QueueAfterLoop(Adapter, Record);
    }
}

// Reads the PIN TLVs of a PIN status answer; a missing TLV counts as state 0 without attempts.
void PIN_ParsePinStatus(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PinStatus* Status)
{
    RtlZeroMemory(Status, sizeof(*Status));
    ULONG area = PIN_TlvArea(Message);
    for (LONG index = 1; index <= 2; ++index)
    {
        if (area < (index == 1 ? kPinStatusFirstArea : kPinStatusSecondArea))
            break;
        ULONG remaining = 0;
        const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, index, &remaining);
        if (tlv == NULL || tlv->Length < kPinStatusValueSize)
        {
            PIN_TRACE(Adapter, TRACE_LEVEL_WARNING, "PIN status: PIN TLV %d missing or short", index);
            break;
        }
        RpxPinState* pin = tlv->Type == kPin1StatusTlv ? &Status->Pin1 : &Status->Pin2;
        if (tlv->Type == kPin1StatusTlv)
            Status->Pin1Present = TRUE;
        else
            Status->Pin2Present = TRUE;
        pin->State = tlv->Value[0];
        pin->VerifyAttempts = tlv->Value[1];
        pin->UnblockAttempts = tlv->Value[2];
    }
}

// Reads a personalization status answer. Every TLV is taken only when its header and value lie
// in the message; a short answer counts as one without a facility TLV.
void PIN_ParseCkStatus(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ CkStatus* Status)
{
    RtlZeroMemory(Status, sizeof(*Status));
    ULONG area = PIN_TlvArea(Message);
    if (area < kCkStatusMinimumArea)
        return;
    ULONG remaining = 0;
    const RpxTlv* first = MPRPX_GetTlvByIndex(Adapter, Message, 1, &remaining);
    if (first == NULL)
        return;
    const RpxTlv* facility = first;
    if (first->Type == kFacilityTlv)
    {
        if (first->Length >= 1 && first->Value[0] != kFacilityInactive && area > kCkLockFollowsArea)
            Status->Locked = (BOOLEAN)(MPRPX_NextTlv(Adapter, first, &remaining) != NULL);
    }
    else
    {
        Status->Locked = TRUE;
        facility = MPRPX_NextTlv(Adapter, first, &remaining);
    }
    if (facility == NULL || facility->Length < kFacilityValueSize)
    {
        PIN_TRACE(Adapter, TRACE_LEVEL_WARNING, "personalization status without a whole facility TLV");
        Status->Locked = FALSE;
        return;
    }
    Status->FacilityPresent = TRUE;
    Status->State = facility->Value[0];
    Status->VerifyAttempts = facility->Value[1];
    Status->UnblockAttempts = facility->Value[2];
}

// The requested PinType of a PIN set record (0 when the input has none).
ULONG PIN_RequestedType(_In_ const OidRequestRecord* Record)
{
    if (Record->SetFlag == 0 || Record->InformationBuffer == NULL ||
        Record->BufferLength < kSetPinTypeOffset + sizeof(ULONG))
        return WwanPinTypeNone;
    return RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + kSetPinTypeOffset);
}

// Narrows one UTF-16 text field of the set input (WWAN_PIN_LEN characters) to 8 bits: FALSE when
// it has no terminator within the field or a character outside 8 bits.
BOOLEAN PIN_NarrowText(_In_reads_bytes_(WWAN_PIN_LEN * sizeof(WCHAR)) const UCHAR* Field,
                       _Out_writes_(kRpxPinTextMax) PCHAR Text, _Out_ PUCHAR Length)
{
    *Length = 0;
    for (ULONG i = 0; i < WWAN_PIN_LEN; ++i)
    {
        USHORT c = RpxGet16(Field + i * sizeof(WCHAR));
        if (c == 0)
            return TRUE;
        if (c > 0xFF || i >= kRpxPinTextMax)
            return FALSE;
        Text[i] = (CHAR)c;
        *Length = (UCHAR)(i + 1);
    }
    return FALSE;
}

// Bytes of a value layout.
struct ValueWriter
{
    PUCHAR Out;
    ULONG Capacity;
    ULONG Used;
    BOOLEAN Overflow;
};

// One byte of a value layout; past the capacity the writer only notes the overflow. Any IRQL.
void PIN_PutByte(_Inout_ ValueWriter& W, _In_ UCHAR Value)
{
    if (W.Used + 1 > W.Capacity)
    {
        W.Overflow = TRUE;
        return;
    }
    W.Out[W.Used++] = Value;
}

// A counted text: n, then n bytes.
void PIN_PutText(_Inout_ ValueWriter& W, _In_reads_(Length) const CHAR* Text, _In_ UCHAR Length)
{
    PIN_PutByte(W, Length);
    if (W.Used + Length > W.Capacity)
    {
        W.Overflow = TRUE;
        return;
    }
    RtlCopyMemory(W.Out + W.Used, Text, Length);
    W.Used += Length;
}

// Writes one TLV header in front of Length value bytes at Out. Returns the TLV's size.
ULONG PIN_PutTlvHeader(_Out_writes_bytes_(kRpxTlvHeaderSize) PUCHAR Out, _In_ UCHAR Type, _In_ ULONG Length)
{
    Out[0] = Type;
    RpxPut16(Out + 1, (USHORT)Length);
    return kRpxTlvHeaderSize + Length;
}

// The PIN id of a request: 1 for PIN1 (or PUK1), else 2.
UCHAR PIN_IdOf(_In_ ULONG PinType, _In_ ULONG First)
{
    return PinType == First ? kPinIdFirst : kPinIdSecond;
}

// The value layout of a PIN operation into W.
void PIN_WriteValue(_Inout_ ValueWriter& W, _In_ RpxPinOperation Operation, _In_ const RpxPinAction* A)
{
    switch (Operation)
    {
    case RpxPinOperation::Verify:
        PIN_PutByte(W, PIN_IdOf(A->PinType, WwanPinTypePin1));
        PIN_PutText(W, A->Pin, A->PinLength);
        break;
    case RpxPinOperation::Unblock:
        PIN_PutByte(W, PIN_IdOf(A->PinType, WwanPinTypePuk1));
        PIN_PutText(W, A->Pin, A->PinLength);
        PIN_PutText(W, A->NewPin, A->NewPinLength);
        break;
    case RpxPinOperation::Protection:
        PIN_PutByte(W, PIN_IdOf(A->PinType, WwanPinTypePin1));
        PIN_PutByte(W, A->PinOperation == WwanPinOperationEnable ? kProtectionEnable : 0);
        PIN_PutText(W, A->Pin, A->PinLength);
        break;
    case RpxPinOperation::Change:
        PIN_PutByte(W, PIN_IdOf(A->PinType, WwanPinTypePin1));
        PIN_PutText(W, A->Pin, A->PinLength);
        PIN_PutText(W, A->NewPin, A->NewPinLength);
        break;
    case RpxPinOperation::Personalization:
        // The caller chose 0x41 or 0x42 by the type; see the builders.
        break;
    }
}

// Writes the one value layout TLV of a device-management personalization request.
USHORT PIN_BuildPersonalization(_In_opt_ OidRequestRecord* Record, _Inout_ PUCHAR Message, _In_ BOOLEAN Depersonalize)
{
    PUCHAR tlvs = Message + kRpxMessageHeaderSize;
    RpxPut16(Message + kRpxMessageTlvLength, 0);
    RpxPinAction action;
    if (!MPRPX_ReadPinAction(Record, &action))
        return 0;
    UCHAR value[kPinValueMax];
    ValueWriter w = {value, sizeof(value), 0, FALSE};
    if (Depersonalize)
    {
        PIN_PutByte(w, action.PinType == WwanPinTypeDeviceSimPin ? kFacilitySim
                                                                 : (UCHAR)(action.PinType - kFacilityPinTypeBase));
        PIN_PutByte(w, kDepersonalizeOperation);
    }
    else
    {
        // Taken as a byte, as the modem expects; it refuses a facility it does not have.
        PIN_PutByte(w, (UCHAR)(action.PinType - kFacilityPukTypeBase));
    }
    PIN_PutText(w, action.Pin, action.PinLength);
    USHORT written = 0;
    if (!w.Overflow)
    {
        ULONG size = PIN_PutTlvHeader(tlvs, kDevPinRequestTlv, w.Used);
        RtlCopyMemory(tlvs + kRpxTlvHeaderSize, value, w.Used);
        written = (USHORT)size;
    }
    RtlSecureZeroMemory(value, sizeof(value));
    MPRPX_WipePinAction(&action);
    RpxPut16(Message + kRpxMessageTlvLength, written);
    return written;
}

// The attempts count at Byte of an attempt source (for the wrong-PIN errors from its own bytes
// when it has them), else the cached attempts.
ULONG PIN_AttemptsAt(_In_ const MiniportAdapter* Adapter, _In_ const RpxPinAttemptSource* Source, _In_ ULONG Byte,
                     _In_ BOOLEAN WrongPin)
{
    if (Source->Value == NULL)
        return Adapter->PinCachedAttempts;
    if (WrongPin && Source->WrongPin != NULL)
        return Source->WrongPinLength >= 1 ? Source->WrongPin[0] : 0;
    return Byte < Source->Length ? Source->Value[Byte] : Adapter->PinCachedAttempts;
}

// The PUK type that answers error 35 of a request for PinType.
ULONG PIN_PukOf(_In_ ULONG PinType, _In_ RpxPinOperation Operation)
{
    ULONG first = Operation == RpxPinOperation::Unblock ? (ULONG)WwanPinTypePuk1 : (ULONG)WwanPinTypePin1;
    return PinType == first ? (ULONG)WwanPinTypePuk1 : (ULONG)WwanPinTypePuk2;
}

// SimCondition 3 and the bad-SIM ready state: the SIM is permanently blocked.
void PIN_MarkSimBad(_In_ MiniportAdapter* Adapter)
{
    Adapter->SimCondition = MpSimBad;
    MPOID_IndicateReadyInfo(Adapter, WwanReadyStateBadSim);
}

// Sets PinType, PinState and the attempts of a PIN answer, the cached attempts with them.
void PIN_ReportPin(_In_ MiniportAdapter* Adapter, _Inout_ PNDIS_WWAN_PIN_INFO Info, _In_ ULONG PinType,
                   _In_ UCHAR Attempts)
{
    Adapter->PinCachedAttempts = Attempts;
    if (Info == NULL)
        return;
    Info->PinInfo.PinType = (WWAN_PIN_TYPE)PinType;
    Info->PinInfo.PinState = WwanPinStateEnter;
    Info->PinInfo.AttemptsRemaining = Attempts;
}

// The PIN status answer of a READY_INFO record.
void PIN_PinStatusReady(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                        _In_ const PinStatus* Status)
{
    if (!Ok)
    {
        PIN_RestartCkLoop(Adapter, Record);
        return;
    }
    if (!Status->Pin1Present)
        return;
    switch (Status->Pin1.State)
    {
    case kRpxPinStateEntry:
    case kRpxPinStatePukEntry:
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateDeviceLocked, MpSimPinRequired);
        PIN_Queue(Adapter, Record, kRpxDevIccid);
        break;
    case kRpxPinStateBlocked:
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateBadSim, MpSimBad);
        MPRPX_SendEventRegistrations(Adapter);
        break;
    case kRpxPinStateUnknown:
    case kRpxPinStateVerified:
    case kRpxPinStateDisabled:
        PIN_RestartCkLoop(Adapter, Record);
        break;
    default:
        break;
    }
}

// The PIN status answer of an OID_WWAN_PIN query.
void PIN_PinStatusQuery(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                        _In_ const PinStatus* Status)
{
    PNDIS_WWAN_PIN_INFO info = MPRPX_PinInfoOf(Record);
    MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    if (!Ok)
    {
        PIN_Queue(Adapter, Record, kRpxDevCardState);
    }
    else
    {
        switch (Status->Pin1.State)
        {
        case kRpxPinStateEntry:
            PIN_ReportPin(Adapter, info, WwanPinTypePin1, Status->Pin1.VerifyAttempts);
            break;
        case kRpxPinStatePukEntry:
            PIN_ReportPin(Adapter, info, WwanPinTypePuk1, Status->Pin1.UnblockAttempts);
            break;
        case kRpxPinStateBlocked:
            MPRPX_SetRecordStatus(Record, WWAN_STATUS_BAD_SIM);
            break;
        default:
            PIN_Queue(Adapter, Record, kRpxDevCardState);
            break;
        }
    }
    MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted);
}

// The PIN status answer of an OID_WWAN_PIN_LIST record.
void PIN_PinStatusList(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                       _In_ const PinStatus* Status)
{
    PNDIS_WWAN_PIN_LIST list = MPRPX_PinListOf(Record);
    MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    if (Ok && list != NULL)
    {
        if (Status->Pin1Present)
            MPRPX_FillSimPinDesc(&list->PinList.PinDescPin1, Status->Pin1.State);
        if (Status->Pin2Present)
            MPRPX_FillSimPinDesc(&list->PinList.PinDescPin2, Status->Pin2.State);
    }
    if (MPRPX_SimConditionStatus(Adapter, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted | kRpxSimCheckBad) !=
        STATUS_SUCCESS)
    {
        MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted | kRpxSimCheckBad);
        return;
    }
    PIN_Queue(Adapter, Record, kRpxDevCardState);
}

// The PIN status answer without a record.
void PIN_PinStatusUnbound(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Ok, _In_ const PinStatus* Status)
{
    if (!Ok)
    {
        if (Adapter->NetworkFamily == kMpNetworkFamily3gpp || MpIs3gpp2Marked(Adapter))
        {
            Adapter->SimCondition = MpSimNotInserted;
            MPOID_IndicateReadyInfo(Adapter, WwanReadyStateSimNotInserted);
        }
        return;
    }
    if (!Status->Pin1Present)
        return;
    switch (Status->Pin1.State)
    {
    case kRpxPinStateEntry:
        Adapter->SimCondition = MpSimPinRequired;
        PIN_Queue(Adapter, NULL, kRpxDevIccid);
        break;
    case kRpxPinStateBlocked:
        Adapter->SimCondition = MpSimBad;
        MPOID_IndicateReadyInfo(Adapter, WwanReadyStateBadSim);
        break;
    case kRpxPinStateUnknown:
    case kRpxPinStateVerified:
    case kRpxPinStateDisabled:
        PIN_RestartCkLoop(Adapter, NULL);
        break;
    default:
        break;
    }
}

// The personalization descriptor of a facility in a PIN list.
PWWAN_PIN_DESC PIN_FacilityDesc(_Inout_ PNDIS_WWAN_PIN_LIST List, _In_ UCHAR Facility)
{
    switch (Facility)
    {
    case 0:
        return &List->PinList.PinDescNetworkPin;
    case 1:
        return &List->PinList.PinDescNetworkSubsetPin;
    case 2:
        return &List->PinList.PinDescSvcProviderPin;
    case 3:
        return &List->PinList.PinDescCorporatePin;
    case kFacilitySim:
        return &List->PinList.PinDescDeviceSimPin;
    default:
        return NULL;
    }
}

// The personalization answer of a READY_INFO record.
void PIN_CkReady(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok, _In_ USHORT Error,
                 _In_ const CkStatus* Status)
{
    Record->CompletionStatus = STATUS_SUCCESS;
    if (!Ok)
    {
        if (Error == kRpxPinErrorBlocked)
        {
            MPRPX_SetReadyState(Adapter, Record, WwanReadyStateBadSim, MpSimBad);
            MPRPX_SendEventRegistrations(Adapter);
            return;
        }
        PIN_CounterStep(Adapter, Record);
        return;
    }
    if (Status->Locked)
    {
        Adapter->PersonalizationLock = kMpPersonalizationLocked;
        PIN_QueueAfterLoop(Adapter, Record);
        return;
    }
    Adapter->PersonalizationLock = kMpPersonalizationNone;
    PIN_CounterStep(Adapter, Record);
}

// The personalization answer of an OID_WWAN_PIN record.
void PIN_CkPin(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok, _In_ USHORT Error,
               _In_ const CkStatus* Status)
{
    PNDIS_WWAN_PIN_INFO info = MPRPX_PinInfoOf(Record);
    BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    if (!set)
        MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    if (info != NULL)
    {
        info->PinInfo.PinType = WwanPinTypeNone;
        info->PinInfo.PinState = WwanPinStateNone;
    }
    UCHAR facility = Adapter->PinFacilityCounter;
    if (Ok && Status->FacilityPresent && Status->Locked)
    {
        BOOLEAN blocked = (BOOLEAN)(Status->State == kFacilityBlocked);
        ULONG type = 0;
        if (facility == kFacilitySim)
            type = blocked ? (ULONG)WwanPinTypeNone : (ULONG)WwanPinTypeDeviceSimPin;
        else
            type = facility + (blocked ? kFacilityPukTypeBase : kFacilityPinTypeBase);
        PIN_ReportPin(Adapter, info, type, blocked ? Status->UnblockAttempts : Status->VerifyAttempts);
        if (set)
            PIN_Queue(Adapter, NULL, kRpxDevCardState);
        return;
    }
    if (Ok && Status->FacilityPresent)
    {
        if (facility < kFacilityLast)
        {
            Adapter->PinFacilityCounter++;
            PIN_QueueCkStatus(Adapter, Record);
            return;
        }
        // Every facility answered without a lock: an unlock that went through is over.
        Adapter->PersonalizationLock = kMpPersonalizationNone;
        if (set)
            PIN_Queue(Adapter, NULL, kRpxDevCardState);
        return;
    }
    if (!(!Ok && Error == kRpxPinErrorBlocked) && facility < kFacilityLast)
    {
        Adapter->PinFacilityCounter++;
        PIN_QueueCkStatus(Adapter, Record);
    }
    else if (set)
    {
        PIN_Queue(Adapter, NULL, kRpxDevCardState);
    }
    MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted);
}

// The personalization answer of an OID_WWAN_PIN_LIST record.
void PIN_CkList(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                _In_ const CkStatus* Status)
{
    MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    PNDIS_WWAN_PIN_LIST list = MPRPX_PinListOf(Record);
    if (Ok && Status->FacilityPresent && list != NULL)
    {
        PWWAN_PIN_DESC desc = PIN_FacilityDesc(list, Adapter->PinFacilityCounter);
        if (desc != NULL)
        {
            desc->PinMode = Status->State == kFacilityInactive ? WwanPinModeDisabled : WwanPinModeEnabled;
            desc->PinFormat = WwanPinFormatNumeric;
            desc->PinLengthMin = kFacilityPinLengthMin;
            desc->PinLengthMax = kFacilityPinLengthMax;
        }
    }
    if (MPRPX_SimConditionStatus(Adapter, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted) != STATUS_SUCCESS)
    {
        MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted);
        return;
    }
    if (Adapter->PinFacilityCounter < kFacilityLast)
    {
        Adapter->PinFacilityCounter++;
        PIN_QueueCkStatus(Adapter, Record);
    }
}

// The personalization answer without a record.
void PIN_CkUnbound(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Ok, _In_ USHORT Error, _In_ const CkStatus* Status)
{
    if (!Ok && Error == kRpxPinErrorBlocked)
    {
        PIN_MarkSimBad(Adapter);
        return;
    }
    if (Ok && Status->Locked)
    {
        Adapter->PersonalizationLock = kMpPersonalizationLocked;
        PIN_QueueAfterLoop(Adapter, NULL);
        return;
    }
    if (Ok)
        Adapter->PersonalizationLock = kMpPersonalizationNone;
    PIN_CounterStep(Adapter, NULL);
}

// A device-management PIN operation answer with its attempts behind the result.
UCHAR PIN_DevAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record,
                    _In_ RpxPinOperation Operation, _In_ ULONG AttemptsArea)
{
    RpxPinAttemptSource attempts = MPRPX_PinAttemptsAfterResult(Adapter, Message, AttemptsArea);
    return MPRPX_PinOperationAnswer(Adapter, Message, Record, Operation, &attempts);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the SIM card service

// The PIN set input of a record. Any IRQL; no lock.
BOOLEAN MPRPX_ReadPinAction(_In_opt_ const OidRequestRecord* Record, _Out_ RpxPinAction* Action)
{
    RtlZeroMemory(Action, sizeof(*Action));
    if (Record == NULL || Record->Oid != OID_WWAN_PIN || Record->SetFlag == 0 || Record->InformationBuffer == NULL ||
        Record->BufferLength < sizeof(NDIS_WWAN_SET_PIN))
        return FALSE;
    const UCHAR* input = static_cast<const UCHAR*>(Record->InformationBuffer);
    Action->PinType = RpxGet32(input + kSetPinTypeOffset);
    Action->PinOperation = RpxGet32(input + kSetPinOperationOffset);
    if (!PIN_NarrowText(input + kSetPinTextOffset, Action->Pin, &Action->PinLength) ||
        !PIN_NarrowText(input + kSetNewPinTextOffset, Action->NewPin, &Action->NewPinLength))
    {
        MPRPX_WipePinAction(Action);
        return FALSE;
    }
    return TRUE;
}

// Overwrites the texts of an action. Any IRQL.
void MPRPX_WipePinAction(_Inout_ RpxPinAction* Action)
{
    RtlSecureZeroMemory(Action->Pin, sizeof(Action->Pin));
    RtlSecureZeroMemory(Action->NewPin, sizeof(Action->NewPin));
    Action->PinLength = 0;
    Action->NewPinLength = 0;
}

// The PIN-info indication of a PIN record. Any IRQL.
PNDIS_WWAN_PIN_INFO MPRPX_PinInfoOf(_In_opt_ OidRequestRecord* Record)
{
    if (Record == NULL || Record->Oid != OID_WWAN_PIN || Record->IndicationBuffer == NULL ||
        Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_PIN_INFO))
        return NULL;
    return static_cast<PNDIS_WWAN_PIN_INFO>(Record->IndicationBuffer);
}

// The PIN-list indication of a PIN-list record. Any IRQL.
PNDIS_WWAN_PIN_LIST MPRPX_PinListOf(_In_opt_ OidRequestRecord* Record)
{
    if (Record == NULL || Record->Oid != OID_WWAN_PIN_LIST || Record->IndicationBuffer == NULL ||
        Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_PIN_LIST))
        return NULL;
    return static_cast<PNDIS_WWAN_PIN_LIST>(Record->IndicationBuffer);
}

// Record status and the indication's uStatus. Any IRQL.
void MPRPX_SetRecordStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    if (Record->IndicationBuffer != NULL &&
        Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)) &&
        Record->Oid != OID_WWAN_READY_INFO)
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)Status);
}

// A SIM PIN descriptor from a PIN state. Any IRQL.
void MPRPX_FillSimPinDesc(_Out_ PWWAN_PIN_DESC Desc, _In_ UCHAR State)
{
    switch (State)
    {
    case kRpxPinStateDisabled:
        Desc->PinMode = WwanPinModeDisabled;
        break;
    case kRpxPinStateEntry:
    case kRpxPinStateVerified:
    case kRpxPinStatePukEntry:
        Desc->PinMode = WwanPinModeEnabled;
        break;
    default:
        Desc->PinMode = (WWAN_PIN_MODE)0;
        break;
    }
    Desc->PinFormat = WwanPinFormatNumeric;
    Desc->PinLengthMin = kSimPinLengthMin;
    Desc->PinLengthMax = kSimPinLengthMax;
}

// The PIN set decision after a PIN status answer. PASSIVE_LEVEL (pump thread).
void MPRPX_ApplyPinSet(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Succeeded,
                       _In_ const RpxPinState* Pin1, _In_ const RpxPinState* Pin2,
                       _In_ const RpxPinMessages* Messages)
{
    PNDIS_WWAN_PIN_INFO info = MPRPX_PinInfoOf(Record);
    if (info != NULL)
    {
        info->PinInfo.PinType = WwanPinTypeNone;
        info->PinInfo.PinState = WwanPinStateNone;
    }
    if (!Succeeded)
    {
        MPRPX_SetRecordStatus(Record, WWAN_STATUS_FAILURE);
        return;
    }
    RpxPinAction action;
    if (!MPRPX_ReadPinAction(Record, &action))
    {
        PIN_TRACE(Adapter, TRACE_LEVEL_WARNING, "PIN set refused: input of %u bytes is no usable PIN action",
                  Record->BufferLength);
        MPRPX_SetRecordStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    ULONG type = action.PinType;
    ULONG operation = action.PinOperation;
    MPRPX_WipePinAction(&action);

    BOOLEAN first = (BOOLEAN)(type == WwanPinTypePin1 || type == WwanPinTypePuk1);
    const RpxPinState* pin = first ? Pin1 : Pin2;
    BOOLEAN simPin = (BOOLEAN)(type == WwanPinTypePin1 || type == WwanPinTypePin2);
    BOOLEAN simPuk = (BOOLEAN)(type == WwanPinTypePuk1 || type == WwanPinTypePuk2);
    UCHAR state = pin->State;
    NTSTATUS status = STATUS_SUCCESS;
    USHORT message = 0;
    PRPX_TLV_BUILDER builder = NULL;
    UCHAR attempts = pin->VerifyAttempts;

    if (operation == WwanPinOperationEnter && simPin)
    {
        if (state == kRpxPinStateEntry || state == kRpxPinStateVerified)
            message = Messages->Verify, builder = Messages->VerifyBuilder;
        else
            status = WWAN_STATUS_FAILURE;
    }
    else if (operation == WwanPinOperationEnter && simPuk)
    {
        if (state == kRpxPinStatePukEntry)
            message = Messages->Unblock, builder = Messages->UnblockBuilder, attempts = pin->UnblockAttempts;
        else
            status = WWAN_STATUS_FAILURE;
    }
    else if (operation == WwanPinOperationEnable && simPin)
    {
        if (state == kRpxPinStateUnknown || state > kRpxPinStateVerified)
            message = Messages->Protection, builder = Messages->ProtectionBuilder;
    }
    else if (operation == WwanPinOperationDisable && simPin)
    {
        if (state != kRpxPinStateDisabled)
            message = Messages->Protection, builder = Messages->ProtectionBuilder;
    }
    else if (operation == WwanPinOperationChange && simPin)
    {
        if (state == kRpxPinStateEntry || state == kRpxPinStateVerified)
            message = Messages->Change, builder = Messages->ChangeBuilder;
        else
            status = state == kRpxPinStateDisabled ? kRpxPinStatusDisabled : WWAN_STATUS_FAILURE;
    }

    if (message != 0)
    {
        Adapter->PinCachedAttempts = attempts;
        // A request that never leaves cannot be answered: the set fails instead of reporting success.
        if (!PIN_Queue(Adapter, Record, message, builder, Messages->Service))
            status = WWAN_STATUS_FAILURE;
    }
    PIN_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "PIN set: type %u operation %u, state %u: request 0x%04x, status 0x%08x",
              type, operation, (ULONG)state, (ULONG)message, (ULONG)status);
    MPRPX_SetRecordStatus(Record, status);
}

// The attempt source behind the result. Any IRQL.
RpxPinAttemptSource MPRPX_PinAttemptsAfterResult(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                                 _In_ ULONG MinimumArea)
{
    RpxPinAttemptSource source = {NULL, 0, NULL, 0};
    if (PIN_TlvArea(Message) < MinimumArea)
        return source;
    ULONG remaining = 0;
    const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 1, &remaining);
    if (tlv == NULL)
        return source;
    source.Value = tlv->Value;
    source.Length = tlv->Length;
    return source;
}

// A PIN operation answer by the family gate and the error table. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_PinOperationAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                               _Inout_opt_ OidRequestRecord* Record, _In_ RpxPinOperation Operation,
                               _In_ const RpxPinAttemptSource* Attempts)
{
    USHORT error = 0;
    BOOLEAN ok = PIN_Succeeded(Adapter, Message, &error);
    if (Record == NULL)
    {
        PIN_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "PIN operation 0x%04x answered without a record",
                  (ULONG)RpxGet16(Message));
        return PIN_Outcome(ok);
    }
    if (Record->Oid != OID_WWAN_PIN)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return PIN_Outcome(ok);
    }
    PNDIS_WWAN_PIN_INFO info = MPRPX_PinInfoOf(Record);
    if (info != NULL)
        info->PinInfo.PinType = WwanPinTypeNone;
    BOOLEAN personalization = (BOOLEAN)(Operation == RpxPinOperation::Personalization);
    if (ok)
    {
        MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
        if (personalization)
            PIN_QueueCkStatus(Adapter, Record);
        return PIN_Outcome(ok);
    }

    NTSTATUS status = WWAN_STATUS_FAILURE;
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2 && Adapter->Cdma3gpp2Mark == 0)
    {
        MPRPX_SetRecordStatus(Record, WWAN_STATUS_NO_DEVICE_SUPPORT);
        return PIN_Outcome(ok);
    }
    if (Adapter->NetworkFamily != kMpNetworkFamily3gpp && Adapter->NetworkFamily != kMpNetworkFamily3gpp2)
    {
        // The modem refused; whatever the family, that is no success.
        MPRPX_SetRecordStatus(Record, status);
        return PIN_Outcome(ok);
    }

    ULONG requested = PIN_RequestedType(Record);
    BOOLEAN reportRequested = FALSE; // PinType := the requested type
    BOOLEAN enterState = FALSE;      // PinState := 1
    ULONG attemptsByte = kAttemptsVerifyByte;
    BOOLEAN wrongPin = FALSE;
    switch (error)
    {
    case kRpxPinErrorIncorrect:
    case kRpxPinErrorIncorrectAlt:
        reportRequested = TRUE;
        enterState = (BOOLEAN)(Operation != RpxPinOperation::Protection && Operation != RpxPinOperation::Change);
        if (Operation == RpxPinOperation::Unblock)
            attemptsByte = kAttemptsUnblockByte;
        else
            wrongPin = TRUE;
        break;
    case kRpxPinErrorNotSupported:
        status = WWAN_STATUS_NO_DEVICE_SUPPORT;
        break;
    case kRpxPinErrorNoEffect:
        status = STATUS_SUCCESS;
        if (personalization)
            PIN_QueueCkStatus(Adapter, Record);
        break;
    case kRpxPinErrorPukRequired:
        if (personalization)
        {
            PIN_QueueCkStatus(Adapter, Record);
            break;
        }
        if (info != NULL)
        {
            info->PinInfo.PinType = (WWAN_PIN_TYPE)PIN_PukOf(requested, Operation);
            info->PinInfo.PinState = WwanPinStateEnter;
            info->PinInfo.AttemptsRemaining = PIN_AttemptsAt(Adapter, Attempts, kAttemptsUnblockByte, FALSE);
        }
        break;
    case kRpxPinErrorBlocked:
        PIN_MarkSimBad(Adapter);
        break;
    case kRpxPinErrorChangeRefused:
        if (Operation == RpxPinOperation::Change)
            status = kRpxPinStatusDisabled;
        break;
    default:
        if (Operation == RpxPinOperation::Unblock)
        {
            reportRequested = TRUE;
            enterState = TRUE;
            attemptsByte = kAttemptsUnblockByte;
        }
        break;
    }
    if (reportRequested && info != NULL)
    {
        info->PinInfo.PinType = (WWAN_PIN_TYPE)requested;
        if (enterState)
            info->PinInfo.PinState = WwanPinStateEnter;
        info->PinInfo.AttemptsRemaining = PIN_AttemptsAt(Adapter, Attempts, attemptsByte, wrongPin);
    }
    MPRPX_SetRecordStatus(Record, status);
    return PIN_Outcome(ok);
}

// The TLVs of a PIN operation request. Any IRQL.
USHORT MPRPX_BuildPinRequestTlvs(_In_opt_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                 _Inout_ PUCHAR Message, _In_ RpxPinOperation Operation, _In_ BOOLEAN CardSession)
{
    PUCHAR tlvs = Message + kRpxMessageHeaderSize;
    RpxPut16(Message + kRpxMessageTlvLength, 0);
    RpxPinAction action;
    if (!MPRPX_ReadPinAction(Record, &action))
    {
        PIN_TRACE(Adapter, TRACE_LEVEL_ERROR, "PIN request without a usable PIN action");
        return 0;
    }
    UCHAR value[kPinValueMax];
    ValueWriter w = {value, sizeof(value), 0, FALSE};
    PIN_WriteValue(w, Operation, &action);
    MPRPX_WipePinAction(&action);
    ULONG used = 0;
    if (!w.Overflow && kBuilderCapacity >= 2 * kRpxTlvHeaderSize + 2 + w.Used)
    {
        if (CardSession)
        {
            used = PIN_PutTlvHeader(tlvs, kCardSessionTlv, 2);
            tlvs[kRpxTlvHeaderSize] = kCardSessionPin;
            tlvs[kRpxTlvHeaderSize + 1] = 0; // no application id
        }
        used += PIN_PutTlvHeader(tlvs + used, CardSession ? kCardPinRequestTlv : kDevPinRequestTlv, w.Used);
        RtlCopyMemory(tlvs + used - w.Used, value, w.Used);
    }
    RtlSecureZeroMemory(value, sizeof(value));
    RpxPut16(Message + kRpxMessageTlvLength, (USHORT)used);
    return (USHORT)used;
}

// ---------------------------------------------------------------------------------------------
// Request builders

// Device management 0x28. Any IRQL.
USHORT MPRPX_BuildDevVerifyPinTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Verify, FALSE);
}

// Device management 0x29. Any IRQL.
USHORT MPRPX_BuildDevUnblockPinTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Unblock, FALSE);
}

// Device management 0x27. Any IRQL.
USHORT MPRPX_BuildDevPinProtectionTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                      _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Protection, FALSE);
}

// Device management 0x2A. Any IRQL.
USHORT MPRPX_BuildDevChangePinTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Change, FALSE);
}

// Device management 0x41: {facility, operation 0, n, key}. Any IRQL.
USHORT MPRPX_BuildDevDepersonalizeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                      _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    return PIN_BuildPersonalization(Record, Message, TRUE);
}

// Device management 0x42: {facility, n, key}. Any IRQL.
USHORT MPRPX_BuildDevUnblockCkTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    return PIN_BuildPersonalization(Record, Message, FALSE);
}

// Device management 0x40: the facility counter. Any IRQL.
USHORT MPRPX_BuildDevCkStatusTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                 _Inout_ PUCHAR Message)
{
    USHORT written = MPRPX_BuildByteTlv(Adapter, Record, Message + kRpxMessageHeaderSize, Adapter->PinFacilityCounter);
    RpxPut16(Message + kRpxMessageTlvLength, written);
    return written;
}

// ---------------------------------------------------------------------------------------------
// Response handlers

// PIN status (0x2B): the PIN set decision, the PIN query and list, the ready-state chain's PIN
// step, or the modem's own report. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevPinStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN ok = PIN_Succeeded(Adapter, Message, &error);
    PinStatus status;
    PIN_ParsePinStatus(Adapter, Message, &status);
    if (!ok)
        RtlZeroMemory(&status, sizeof(status));
    if (Record == NULL)
        PIN_PinStatusUnbound(Adapter, ok, &status);
    else if (Record->Oid == OID_WWAN_READY_INFO)
        PIN_PinStatusReady(Adapter, Record, ok, &status);
    else if (Record->Oid == OID_WWAN_PIN && Record->SetFlag != 0)
        MPRPX_ApplyPinSet(Adapter, Record, ok, &status.Pin1, &status.Pin2, &kDevPinMessages);
    else if (Record->Oid == OID_WWAN_PIN)
        PIN_PinStatusQuery(Adapter, Record, ok, &status);
    else if (Record->Oid == OID_WWAN_PIN_LIST)
        PIN_PinStatusList(Adapter, Record, ok, &status);
    else
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return PIN_Outcome(ok);
}

// The PIN and PIN-list branches of the card-state answer (0x44). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevCardStatePinBranch(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                  _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Succeeded, _In_ UCHAR CardState)
{
    UNREFERENCED_PARAMETER(Message);
    MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    if (Record->Oid == OID_WWAN_PIN)
    {
        if (!Succeeded || CardState != kRpxCardStateReady)
        {
            PIN_RestartCkLoop(Adapter, Record);
        }
        else
        {
            PNDIS_WWAN_PIN_INFO info = MPRPX_PinInfoOf(Record);
            if (info != NULL)
            {
                info->PinInfo.PinType = WwanPinTypeNone;
                info->PinInfo.PinState = WwanPinStateNone;
            }
        }
        MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted);
    }
    else if (Succeeded && CardState != kRpxCardStateReady)
    {
        PIN_RestartCkLoop(Adapter, Record);
    }
    return PIN_Outcome(Succeeded);
}

// Personalization status (0x40): one facility of the loop. PASSIVE_LEVEL (pump thread); error 23
// holds the pump up to 1 s.
UCHAR MPRPX_DevCkStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN ok = PIN_Succeeded(Adapter, Message, &error);
    if (!ok && error == kRpxPinErrorBusy)
    {
        // The modem is not ready to answer yet: ask again from the first facility in a second
        // (or at once when the adapter is going away and the event is set).
        KeClearEvent(&Adapter->SyncRawRequestEvent);
        LARGE_INTEGER wait;
        wait.QuadPart = kCkBusyRetryWait;
        KeWaitForSingleObject(&Adapter->SyncRawRequestEvent, Executive, KernelMode, FALSE, &wait);
        PIN_RestartCkLoop(Adapter, Record);
        return PIN_Outcome(ok);
    }
    CkStatus status;
    PIN_ParseCkStatus(Adapter, Message, &status);
    if (!ok)
        RtlZeroMemory(&status, sizeof(status));
    PIN_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "facility %u: %s, state %u, locked %u",
              (ULONG)Adapter->PinFacilityCounter, status.FacilityPresent ? "reported" : "not reported",
              (ULONG)status.State, (ULONG)status.Locked);
    if (Record == NULL)
        PIN_CkUnbound(Adapter, ok, error, &status);
    else if (Record->Oid == OID_WWAN_READY_INFO)
        PIN_CkReady(Adapter, Record, ok, error, &status);
    else if (Record->Oid == OID_WWAN_PIN)
        PIN_CkPin(Adapter, Record, ok, error, &status);
    else if (Record->Oid == OID_WWAN_PIN_LIST)
        PIN_CkList(Adapter, Record, ok, &status);
    else
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return PIN_Outcome(ok);
}

// Verify PIN (0x28). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevVerifyPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return PIN_DevAnswer(Adapter, Message, Record, RpxPinOperation::Verify, kPinAttemptsArea);
}

// Unblock PIN (0x29). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevUnblockPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return PIN_DevAnswer(Adapter, Message, Record, RpxPinOperation::Unblock, kPinAttemptsArea);
}

// PIN protection (0x27). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevPinProtectionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return PIN_DevAnswer(Adapter, Message, Record, RpxPinOperation::Protection, kPinAttemptsArea);
}

// Change PIN (0x2A). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevChangePinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return PIN_DevAnswer(Adapter, Message, Record, RpxPinOperation::Change, kPinAttemptsArea);
}

// Depersonalize (0x41). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevDepersonalizeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return PIN_DevAnswer(Adapter, Message, Record, RpxPinOperation::Personalization, kCkAttemptsArea);
}

// Unblock a personalization key (0x42). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevUnblockCkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return PIN_DevAnswer(Adapter, Message, Record, RpxPinOperation::Personalization, kCkAttemptsArea);
}

