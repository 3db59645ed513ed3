// The SIM card service (RPX service 11): the card status answer and indication, the PIN
// operations on PIN1, PIN2, PUK1 and PUK2, and the ICCID and IMSI read as transparent files. With
// a SIM card client id these take the place of the device-management card and PIN messages.
//
// The ICCID and IMSI are subscriber identities: traces give their lengths only.
#include <ndis.h>

#include "../miniport/mpoid.h"
#include "../miniport/mptrace.h"
#include "mpreq.h"
#include "mprpx.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxCard = kVtTraceFileNdisBase + 0x6B;

#define CARD_TRACE(Adapter, Level, Format, ...)                                                             \
    MP_TRACE((Adapter), kMpFileRpxCard, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Card status TLV 0x10, value offsets.
constexpr UCHAR kCardStatusTlv = 0x10;
constexpr ULONG kStatusWordOffset = 0;
constexpr ULONG kCardStateOffset = 9;
constexpr ULONG kCardPinOffset = 10; // state, attempts, PUK attempts of the card-level PIN
constexpr ULONG kAidLengthOffset = 21;
constexpr ULONG kPinFlagOffset = 22;  // + AID length
constexpr ULONG kPin1Offset = 23;     // + AID length
constexpr ULONG kPin2Offset = 26;     // + AID length
constexpr ULONG kPinGroupSize = 3;
constexpr UCHAR kCardPinIsPin1 = 1;

// Read answer: content TLV 0x11 {u16 L, L bytes}.
constexpr UCHAR kContentTlv = 0x11;
constexpr ULONG kContentLengthSize = sizeof(USHORT);
constexpr ULONG kImsiTextMax = 2 * 255; // 2d - 1 characters and a terminator for d up to 255
constexpr UCHAR kBcdFiller = 0x0F;
constexpr UCHAR kDigitBase = 0x30;

// The transparent read requests, exact TLV areas.
constexpr UCHAR kReadIccidTlvs[] = {
    0x01, 0x02, 0x00, 0x06, 0x00,                   // card session: type 6, no application id
    0x02, 0x05, 0x00, 0xE2, 0x2F, 0x02, 0x00, 0x3F, // file 0x2FE2, path 0x3F00
    0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,       // offset 0, length 0 (all)
};
constexpr UCHAR kReadImsiTlvs[] = {
    0x01, 0x02, 0x00, 0x00, 0x00,                               // card session: type 0
    0x02, 0x07, 0x00, 0x07, 0x6F, 0x04, 0x00, 0x3F, 0xFF, 0x7F, // file 0x6F07, path 0x3F00 0x7FFF
    0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
};
static_assert(sizeof(kReadIccidTlvs) == 20 && sizeof(kReadImsiTlvs) == 22, "read request TLV areas");
constexpr ULONG kImsiSecondPathOffset = 13; // low byte of the second path element
constexpr UCHAR kImsiAltPathLow = 0x20;     // 0x7F20 on a card whose status word is 2

// Answers of the PIN operations.
constexpr ULONG kPinAttemptsArea = 12;
constexpr UCHAR kProtectionAttemptsTlv = 0x10;

// Ready-state texts.
constexpr ULONG kSubscriberIdChars = WWAN_SUBSCRIBERID_LEN - 1;
constexpr ULONG kSimIccIdChars = WWAN_SIMICCID_LEN - 1;
constexpr char kLockedSubscriberId[] = "000000000000000";
constexpr char kSpecialCarrierImsi[] = "440100123456789";

// The SIM card messages of the PIN operations.
const RpxPinMessages kCardPinMessages = {
    RpxServiceCard,           kRpxCardVerifyPin,           kRpxCardUnblockPin,
    kRpxCardPinProtection,    kRpxCardChangePin,           MPRPX_BuildCardVerifyPinTlv,
    MPRPX_BuildCardUnblockPinTlv, MPRPX_BuildCardPinProtectionTlv, MPRPX_BuildCardChangePinTlv,
};

// One card status, parsed.
struct CardStatus
{
    UCHAR Card;
    RpxPinState Pin1;
    RpxPinState Pin2;
};

// TRUE when the answer's result is success; else traced. Any IRQL.
BOOLEAN CARD_Succeeded(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    USHORT result = 0;
    USHORT error = 0;
    if (MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess)
        return TRUE;
    CARD_TRACE(Adapter, TRACE_LEVEL_WARNING, "SIM card 0x%04x answered result %u error %u", (ULONG)RpxGet16(Message),
               (ULONG)result, (ULONG)error);
    return FALSE;
}

// The handler result of an answer. Any IRQL.
UCHAR CARD_Outcome(_In_ BOOLEAN Succeeded)
{
    return Succeeded ? kRpxHandlerDone : kRpxHandlerError;
}

// Queues one request on Record (or unbound) and sends it; a failure is traced and the record
// completes as it stands. PASSIVE_LEVEL or DISPATCH_LEVEL.
void CARD_Queue(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ UCHAR Service,
                _In_ USHORT MessageId, _In_opt_ PRPX_TLV_BUILDER Builder = NULL)
{
    (void)MPRPX_QueueAndSend(Adapter, Record, Service, MessageId, Builder);
}

// The transparent read of the IMSI file, and of the ICCID file. PASSIVE_LEVEL or DISPATCH_LEVEL.
void CARD_QueueImsiRead(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    CARD_Queue(Adapter, Record, RpxServiceCard, kRpxCardReadTransparent, MPRPX_BuildCardReadImsiTlv);
}

void CARD_QueueIccidRead(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    CARD_Queue(Adapter, Record, RpxServiceCard, kRpxCardReadTransparent, MPRPX_BuildCardReadIccidTlv);
}

// The step of a verified or disabled PIN1: the activation state on a 3GPP2 device, else the IMSI.
void CARD_QueueAfterPin(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    if (MpIs3gpp2Marked(Adapter))
        CARD_Queue(Adapter, Record, RpxServiceDevice, kRpxDevActivationState);
    else
        CARD_QueueImsiRead(Adapter, Record);
}

// Reads one PIN group {state, attempts, PUK attempts}.
void CARD_ReadPin(_In_reads_bytes_(kPinGroupSize) const UCHAR* Bytes, _Out_ RpxPinState* Pin)
{
    Pin->State = Bytes[0];
    Pin->VerifyAttempts = Bytes[1];
    Pin->UnblockAttempts = Bytes[2];
}

// One card status TLV; field groups the value is too short for stay unknown.
void CARD_ParseStatusTlv(_In_ MiniportAdapter* Adapter, _In_ const RpxTlv* Tlv, _Out_ CardStatus* Out)
{
    RtlZeroMemory(Out, sizeof(*Out));
    Out->Card = kRpxCardUnknown;
    ULONG length = Tlv->Length;
    const UCHAR* v = Tlv->Value;
    if (length >= kStatusWordOffset + sizeof(USHORT))
        Adapter->CardStatusWord = RpxGet16(v + kStatusWordOffset);
    if (length > kCardStateOffset)
        Out->Card = v[kCardStateOffset];
    RpxPinState cardPin = {};
    BOOLEAN cardPinPresent = (BOOLEAN)(length >= kCardPinOffset + kPinGroupSize);
    if (cardPinPresent)
        CARD_ReadPin(v + kCardPinOffset, &cardPin);
    if (length <= kAidLengthOffset)
    {
        CARD_TRACE(Adapter, TRACE_LEVEL_WARNING, "card status of %u bytes has no application", length);
        return;
    }
    ULONG aid = v[kAidLengthOffset];
    if (length < kPin2Offset + aid + kPinGroupSize)
    {
        CARD_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard PIN states of card status: want %u, got %u",
                   kPin2Offset + aid + kPinGroupSize, length);
        return;
    }
    CARD_ReadPin(v + kPin1Offset + aid, &Out->Pin1);
    CARD_ReadPin(v + kPin2Offset + aid, &Out->Pin2);
    if (v[kPinFlagOffset + aid] == kCardPinIsPin1 && cardPinPresent)
        Out->Pin1 = cardPin;
}

// The card status of a message into a CardStatus. Any IRQL.
void CARD_ParseStatus(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ CardStatus* Status)
{
    MPRPX_ParseCardStatus(Adapter, Message, &Status->Card, &Status->Pin1.State, &Status->Pin1.VerifyAttempts,
                          &Status->Pin1.UnblockAttempts, &Status->Pin2.State, &Status->Pin2.VerifyAttempts,
                          &Status->Pin2.UnblockAttempts);
}

// Card states that mean no usable card. Any IRQL.
BOOLEAN CARD_Unusable(_In_ UCHAR Card)
{
    return (BOOLEAN)(Card == kRpxCardAbsent || Card == kRpxCardUnusable);
}

// Writes up to MaxChars characters of an 8-bit text as UTF-16 with a terminator.
void CARD_Widen(_Out_writes_(MaxChars + 1) PWCHAR Out, _In_ ULONG MaxChars, _In_reads_(Length) const CHAR* Text,
                _In_ ULONG Length)
{
    ULONG n = Length < MaxChars ? Length : MaxChars;
    for (ULONG i = 0; i < n; ++i)
        Out[i] = (WCHAR)(UCHAR)Text[i];
    Out[n] = 0;
}

// Length of a zero-terminated text within Size bytes. Any IRQL.
ULONG CARD_TextLength(_In_reads_(Size) const CHAR* Text, _In_ ULONG Size)
{
    ULONG n = 0;
    while (n < Size && Text[n] != 0)
        ++n;
    return n;
}

// The ICCID text into IccidText: two upper-case hex digits per byte, low nibble first. FALSE when
// there is no content.
BOOLEAN CARD_ConvertIccid(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Content,
                          _In_ ULONG Length)
{
    static const CHAR kHex[] = "0123456789ABCDEF";
    if (Length == 0)
        return FALSE;
    ULONG bytes = Length;
    if (bytes * 2 >= kMpIccidTextSize)
    {
        CARD_TRACE(Adapter, TRACE_LEVEL_WARNING, "ICCID file of %u bytes cut to %u", Length, (kMpIccidTextSize - 1) / 2);
        bytes = (kMpIccidTextSize - 1) / 2;
    }
    for (ULONG i = 0; i < bytes; ++i)
    {
        Adapter->IccidText[2 * i] = kHex[Content[i] & 0x0F];
        Adapter->IccidText[2 * i + 1] = kHex[Content[i] >> 4];
    }
    Adapter->IccidText[2 * bytes] = 0;
    CARD_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "ICCID read: %u characters", 2 * bytes);
    return TRUE;
}

// The IMSI text: a digit count byte d, then d BCD bytes whose first nibble is not a digit of the
// IMSI; a filler nibble ends the digits. Content shorter than the digits it announces is taken as
// it stands. FALSE when no text came of it or it could not be cached.
BOOLEAN CARD_ConvertImsi(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Content,
                         _In_ ULONG Length)
{
    if (Length == 0)
        return FALSE;
    ULONG d = Content[0];
    CHAR text[kImsiTextMax];
    ULONG n = 0;
    if (Length <= d)
    {
        RtlCopyMemory(text, Content, Length);
        n = Length;
    }
    else
    {
        BOOLEAN first = TRUE;
        BOOLEAN ended = FALSE;
        for (ULONG i = 1; i <= d && !ended; ++i)
        {
            const UCHAR nibbles[2] = {(UCHAR)(Content[i] & 0x0F), (UCHAR)(Content[i] >> 4)};
            for (UCHAR nibble : nibbles)
            {
                if (first)
                {
                    first = FALSE; // the parity nibble
                    continue;
                }
                if (nibble == kBcdFiller)
                {
                    ended = TRUE;
                    break;
                }
                text[n++] = (CHAR)(nibble | kDigitBase);
            }
        }
    }
    if (n == 0)
        return FALSE;
    BOOLEAN cached = MPRPX_ReplaceImsiText(Adapter, text, n);
    RtlSecureZeroMemory(text, sizeof(text));
    if (!cached)
        return FALSE;
    MPRPX_BuildDeviceInfoBlock(Adapter);
    CARD_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "IMSI read: %u characters", n);
    return TRUE;
}

// Converts the content TLV of a read answer of the given file.
void CARD_ConvertContent(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN Iccid)
{
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type != kContentTlv)
            continue;
        if (tlv->Length < kContentLengthSize || RpxGet16(tlv->Value) > tlv->Length - kContentLengthSize)
        {
            CARD_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard file content: TLV of %u bytes announces %u",
                       (ULONG)tlv->Length, tlv->Length >= kContentLengthSize ? (ULONG)RpxGet16(tlv->Value) : 0);
            continue;
        }
        ULONG length = RpxGet16(tlv->Value);
        const UCHAR* content = tlv->Value + kContentLengthSize;
        if (Iccid)
            CARD_ConvertIccid(Adapter, content, length);
        else
            CARD_ConvertImsi(Adapter, content, length);
    }
}

// Which file a read answer carries: the one whose request had the answer's transaction id, else
// the last read built.
BOOLEAN CARD_AnswerIsIccid(_In_ const MiniportAdapter* Adapter, _In_opt_ const RpxDispatchContext* Context)
{
    if (Context != NULL && Context->Packet != NULL && Context->Received >= kRpxMessageIdOffset)
    {
        USHORT transaction = RpxGet16(Context->Packet + kRpxTransactionOffset);
        if (transaction != 0 && transaction == Adapter->CardIccidReadTransaction)
            return TRUE;
        if (transaction != 0 && transaction == Adapter->CardImsiReadTransaction)
            return FALSE;
    }
    return (BOOLEAN)(Adapter->CardIccidReadMark != 0);
}

// The cached IMSI as a subscriber id; FALSE when none is cached.
BOOLEAN CARD_PutImsi(_In_ MiniportAdapter* Adapter, _Out_writes_(WWAN_SUBSCRIBERID_LEN) PWCHAR SubscriberId)
{
    CHAR imsi[kSubscriberIdChars + 1];
    ULONG length = MPRPX_CopyIdentityText(Adapter, MpIdentityImsi, imsi, sizeof(imsi));
    if (length != 0)
        CARD_Widen(SubscriberId, kSubscriberIdChars, imsi, length);
    RtlSecureZeroMemory(imsi, sizeof(imsi));
    return (BOOLEAN)(length != 0);
}

// The special carrier's stand-in IMSI, cached unless an IMSI was read. FALSE without memory.
BOOLEAN CARD_UseSpecialCarrierImsi(_In_ MiniportAdapter* Adapter)
{
    CHAR probe[2];
    if (MPRPX_CopyIdentityText(Adapter, MpIdentityImsi, probe, sizeof(probe)) != 0)
        return TRUE;
    if (!MPRPX_ReplaceImsiText(Adapter, kSpecialCarrierImsi, sizeof(kSpecialCarrierImsi) - 1))
        return FALSE;
    MPRPX_BuildDeviceInfoBlock(Adapter);
    return TRUE;
}

// The ready state an ICCID answer reports outside a chain: 1 for a ready SIM, 6 for one that
// waits for its PIN, 0 when neither.
ULONG CARD_IccidReadyState(_In_ const MiniportAdapter* Adapter)
{
    if (Adapter->SimCondition == MpSimReady)
        return WwanReadyStateInitialized;
    if (Adapter->SimCondition == MpSimPinRequired)
        return WwanReadyStateDeviceLocked;
    return WwanReadyStateOff;
}

// The card status answer of a READY_INFO record.
void CARD_StatusReady(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                      _In_ const CardStatus* Status)
{
    Record->CompletionStatus = STATUS_SUCCESS;
    if (Ok && Status->Card == kRpxCardPresent)
    {
        switch (Status->Pin1.State)
        {
        case kRpxPinStateVerified:
        case kRpxPinStateDisabled:
            CARD_QueueAfterPin(Adapter, Record);
            break;
        case kRpxPinStateUnknown:
            CARD_QueueImsiRead(Adapter, Record);
            break;
        case kRpxPinStateEntry:
        case kRpxPinStatePukEntry:
            MPRPX_SetReadyState(Adapter, Record, WwanReadyStateDeviceLocked, MpSimPinRequired);
            CARD_QueueIccidRead(Adapter, Record);
            break;
        case kRpxPinStateBlocked:
            MPRPX_SetReadyState(Adapter, Record, WwanReadyStateBadSim, MpSimBad);
            MPRPX_SendEventRegistrations(Adapter);
            break;
        default:
            break;
        }
        return;
    }
    if (!Ok || CARD_Unusable(Status->Card))
    {
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateSimNotInserted, MpSimNotInserted);
        MPRPX_SendEventRegistrations(Adapter);
    }
}

// The card status answer of an OID_WWAN_PIN query.
void CARD_StatusQuery(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                      _In_ const CardStatus* Status)
{
    MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    PNDIS_WWAN_PIN_INFO info = MPRPX_PinInfoOf(Record);
    if (info != NULL)
    {
        info->PinInfo.PinType = WwanPinTypeNone;
        info->PinInfo.PinState = WwanPinStateNone;
    }
    if (Ok)
    {
        ULONG type = WwanPinTypeNone;
        UCHAR attempts = 0;
        if (Status->Pin1.State == kRpxPinStateEntry)
            type = WwanPinTypePin1, attempts = Status->Pin1.VerifyAttempts;
        else if (Status->Pin1.State == kRpxPinStatePukEntry)
            type = WwanPinTypePuk1, attempts = Status->Pin1.UnblockAttempts;
        else if (Status->Pin1.State == kRpxPinStateBlocked)
            MPRPX_SetRecordStatus(Record, WWAN_STATUS_BAD_SIM);
        if (type != WwanPinTypeNone)
        {
            Adapter->PinCachedAttempts = attempts;
            if (info != NULL)
            {
                info->PinInfo.PinType = (WWAN_PIN_TYPE)type;
                info->PinInfo.PinState = WwanPinStateEnter;
                info->PinInfo.AttemptsRemaining = attempts;
            }
        }
    }
    MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted);
}

// The card status answer of an OID_WWAN_PIN_LIST record.
void CARD_StatusList(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                     _In_ const CardStatus* Status)
{
    MPRPX_SetRecordStatus(Record, STATUS_SUCCESS);
    PNDIS_WWAN_PIN_LIST list = MPRPX_PinListOf(Record);
    if (Ok && list != NULL)
    {
        MPRPX_FillSimPinDesc(&list->PinList.PinDescPin1, Status->Pin1.State);
        MPRPX_FillSimPinDesc(&list->PinList.PinDescPin2, Status->Pin2.State);
    }
    MPRPX_ApplySimCondition(Adapter, Record, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted | kRpxSimCheckBad);
}

// A card status without a record (answer or indication).
void CARD_StatusUnbound(_In_ MiniportAdapter* Adapter, _In_ const CardStatus* Status)
{
    if (CARD_Unusable(Status->Card))
    {
        Adapter->SimCondition = MpSimNotInserted;
        MPRPX_SendEventRegistrations(Adapter);
        return;
    }
    if (Status->Card != kRpxCardPresent)
        return;
    switch (Status->Pin1.State)
    {
    case kRpxPinStateVerified:
    case kRpxPinStateDisabled:
        CARD_QueueAfterPin(Adapter, NULL);
        break;
    case kRpxPinStateUnknown:
        CARD_QueueImsiRead(Adapter, NULL);
        break;
    case kRpxPinStateEntry:
    case kRpxPinStatePukEntry:
        Adapter->SimCondition = MpSimPinRequired;
        CARD_QueueIccidRead(Adapter, NULL);
        break;
    case kRpxPinStateBlocked:
        Adapter->SimCondition = MpSimBad;
        MPRPX_SendEventRegistrations(Adapter);
        break;
    default:
        break;
    }
}

// The read answer of a READY_INFO record.
void CARD_ReadReady(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                    _In_ BOOLEAN Iccid)
{
    PNDIS_WWAN_READY_INFO info = MPRPX_ReadyInfoOf(Record);
    if (Iccid)
    {
        if (Ok && Adapter->IccidText[0] != 0 && info != NULL)
            CARD_Widen(info->ReadyInfo.SimIccId, kSimIccIdChars, Adapter->IccidText,
                       CARD_TextLength(Adapter->IccidText, kMpIccidTextSize));
        if (!Ok && Adapter->NetworkFamily == kMpNetworkFamily3gpp)
            MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
        MPRPX_SendEventRegistrations(Adapter);
        return;
    }
    if (Adapter->NetworkFamily != kMpNetworkFamily3gpp)
        return;
    if (Ok)
    {
        WCHAR subscriber[WWAN_SUBSCRIBERID_LEN];
        if (!CARD_PutImsi(Adapter, subscriber))
        {
            Adapter->SimCondition = MpSimNotInitialised;
            MPRPX_SendEventRegistrations(Adapter);
            return;
        }
        if (info != NULL)
            RtlCopyMemory(info->ReadyInfo.SubscriberId, subscriber, sizeof(subscriber));
        CARD_Queue(Adapter, Record, RpxServiceDevice, kRpxDevMsisdn);
        return;
    }
    if (Adapter->PersonalizationLock == kMpPersonalizationLocked)
    {
        if (info != NULL)
            CARD_Widen(info->ReadyInfo.SubscriberId, kSubscriberIdChars, kLockedSubscriberId,
                       sizeof(kLockedSubscriberId) - 1);
        CARD_Queue(Adapter, Record, RpxServiceDevice, kRpxDevMsisdn);
        return;
    }
    if (MPRPX_IsSpecialCarrier(Adapter) && CARD_UseSpecialCarrierImsi(Adapter))
    {
        if (info != NULL)
            CARD_PutImsi(Adapter, info->ReadyInfo.SubscriberId);
        CARD_Queue(Adapter, Record, RpxServiceDevice, kRpxDevMsisdn);
        return;
    }
    MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
    MPRPX_SendEventRegistrations(Adapter);
}

// The read answer without a record.
void CARD_ReadUnbound(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Ok, _In_ BOOLEAN Iccid)
{
    WWAN_READY_INFO* cached = &Adapter->ReadyInfo.ReadyInfo;
    if (Iccid)
    {
        if (Ok)
        {
            if (Adapter->IccidText[0] == 0)
                return;
            CARD_Widen(cached->SimIccId, kSimIccIdChars, Adapter->IccidText,
                       CARD_TextLength(Adapter->IccidText, kMpIccidTextSize));
            // An OID chain under way reports the ready state itself.
            ULONG state = CARD_IccidReadyState(Adapter);
            if (ReadAcquire(&Adapter->OidRecordsInUse) == 0 && state != WwanReadyStateOff)
                MPOID_IndicateReadyInfo(Adapter, state);
        }
        else
        {
            if (Adapter->NetworkFamily != kMpNetworkFamily3gpp2)
                return;
            ULONG state = CARD_IccidReadyState(Adapter);
            if (state != WwanReadyStateOff)
                MPOID_IndicateReadyInfo(Adapter, state);
        }
        MPRPX_SendEventRegistrations(Adapter);
        return;
    }
    if (Ok)
    {
        if (Adapter->NetworkFamily == kMpNetworkFamily3gpp && CARD_PutImsi(Adapter, cached->SubscriberId))
            CARD_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevMsisdn);
        return;
    }
    if (MPRPX_IsSpecialCarrier(Adapter) && CARD_UseSpecialCarrierImsi(Adapter) &&
        CARD_PutImsi(Adapter, cached->SubscriberId))
        CARD_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevMsisdn);
}

// A PIN operation answer of the SIM card: as the device-management one, with the attempts behind
// the result.
UCHAR CARD_PinAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record,
                     _In_ RpxPinOperation Operation)
{
    RpxPinAttemptSource attempts = MPRPX_PinAttemptsAfterResult(Adapter, Message, kPinAttemptsArea);
    return MPRPX_PinOperationAnswer(Adapter, Message, Record, Operation, &attempts);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Parsers

// Every card status TLV of the message; the last wins. Any IRQL.
BOOLEAN MPRPX_ParseCardStatus(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUCHAR CardState,
                              _Out_ PUCHAR Pin1State, _Out_ PUCHAR Pin1Attempts, _Out_ PUCHAR Puk1Attempts,
                              _Out_ PUCHAR Pin2State, _Out_ PUCHAR Pin2Attempts, _Out_ PUCHAR Puk2Attempts)
{
    CardStatus status = {};
    status.Card = kRpxCardUnknown;
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type == kCardStatusTlv)
            CARD_ParseStatusTlv(Adapter, tlv, &status);
    }
    *CardState = status.Card;
    *Pin1State = status.Pin1.State;
    *Pin1Attempts = status.Pin1.VerifyAttempts;
    *Puk1Attempts = status.Pin1.UnblockAttempts;
    *Pin2State = status.Pin2.State;
    *Pin2Attempts = status.Pin2.VerifyAttempts;
    *Puk2Attempts = status.Pin2.UnblockAttempts;
    CARD_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "card %u, PIN1 state %u, PIN2 state %u, status word %u",
               (ULONG)status.Card, (ULONG)status.Pin1.State, (ULONG)status.Pin2.State, (ULONG)Adapter->CardStatusWord);
    return TRUE;
}

// The content of a read answer, by the file of the last read built. Up to DISPATCH_LEVEL.
BOOLEAN MPRPX_ParseCardFileContent(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    CARD_ConvertContent(Adapter, Message, (BOOLEAN)(Adapter->CardIccidReadMark != 0));
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Request builders

// SIM card 0x26. Any IRQL.
USHORT MPRPX_BuildCardVerifyPinTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Verify, TRUE);
}

// SIM card 0x27. Any IRQL.
USHORT MPRPX_BuildCardUnblockPinTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                    _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Unblock, TRUE);
}

// SIM card 0x25. Any IRQL.
USHORT MPRPX_BuildCardPinProtectionTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                       _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Protection, TRUE);
}

// SIM card 0x28. Any IRQL.
USHORT MPRPX_BuildCardChangePinTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _Inout_ PUCHAR Message)
{
    return MPRPX_BuildPinRequestTlvs(Adapter, Record, Message, RpxPinOperation::Change, TRUE);
}

// SIM card 0x20 of the ICCID file; notes the request's transaction id (the two bytes before the
// message id) for its answer. Any IRQL; the building thread owns the read marks.
USHORT MPRPX_BuildCardReadIccidTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Record);
    RtlCopyMemory(Message + kRpxMessageHeaderSize, kReadIccidTlvs, sizeof(kReadIccidTlvs));
    RpxPut16(Message + kRpxMessageTlvLength, (USHORT)sizeof(kReadIccidTlvs));
    Adapter->CardIccidReadMark = 1;
    Adapter->CardIccidReadTransaction = RpxGet16(Message - sizeof(USHORT));
    return (USHORT)sizeof(kReadIccidTlvs);
}

// SIM card 0x20 of the IMSI file, on the path the card status word selects. Any IRQL.
USHORT MPRPX_BuildCardReadImsiTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Record);
    PUCHAR tlvs = Message + kRpxMessageHeaderSize;
    RtlCopyMemory(tlvs, kReadImsiTlvs, sizeof(kReadImsiTlvs));
    if (Adapter->CardStatusWord == kRpxCardStatusWordAltPath)
        tlvs[kImsiSecondPathOffset] = kImsiAltPathLow;
    RpxPut16(Message + kRpxMessageTlvLength, (USHORT)sizeof(kReadImsiTlvs));
    Adapter->CardIccidReadMark = 0;
    Adapter->CardImsiReadTransaction = RpxGet16(Message - sizeof(USHORT));
    return (USHORT)sizeof(kReadImsiTlvs);
}

// ---------------------------------------------------------------------------------------------
// Response and indication handlers

// Transparent read (0x20): the ICCID or IMSI file. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardReadTransparentRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = CARD_Succeeded(Adapter, Message);
    BOOLEAN iccid = CARD_AnswerIsIccid(Adapter, Context);
    if (ok)
        CARD_ConvertContent(Adapter, Message, iccid);
    if (Record == NULL)
        CARD_ReadUnbound(Adapter, ok, iccid);
    else if (Record->Oid == OID_WWAN_READY_INFO)
        CARD_ReadReady(Adapter, Record, ok, iccid);
    else
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return CARD_Outcome(ok);
}

// PIN protection (0x25): its wrong-PIN answers carry the attempts in TLV 0x10. PASSIVE_LEVEL.
UCHAR MPRPX_CardPinProtectionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    static const UCHAR kNone[1] = {0};
    RpxPinAttemptSource attempts = MPRPX_PinAttemptsAfterResult(Adapter, Message, kPinAttemptsArea);
    if (attempts.Value != NULL)
    {
        const RpxTlv* tlv = MPRPX_FindTlv(Adapter, Message, kProtectionAttemptsTlv);
        attempts.WrongPin = tlv != NULL && tlv->Length >= 1 ? tlv->Value : kNone;
        attempts.WrongPinLength = 1;
    }
    return MPRPX_PinOperationAnswer(Adapter, Message, Record, RpxPinOperation::Protection, &attempts);
}

// Verify PIN (0x26). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardVerifyPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return CARD_PinAnswer(Adapter, Message, Record, RpxPinOperation::Verify);
}

// Unblock PIN (0x27, 0x29). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardUnblockPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return CARD_PinAnswer(Adapter, Message, Record, RpxPinOperation::Unblock);
}

// Change PIN (0x28). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardChangePinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    return CARD_PinAnswer(Adapter, Message, Record, RpxPinOperation::Change);
}

// Register events (0x2E): the result is traced. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardRegisterEventsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    BOOLEAN ok = CARD_Succeeded(Adapter, Message);
    if (ok)
        CARD_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "SIM card events registered");
    return CARD_Outcome(ok);
}

// Card status (0x2F): the ready-state chain's card step, the PIN set, query and list, or an
// unsolicited answer. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    BOOLEAN ok = CARD_Succeeded(Adapter, Message);
    CardStatus status = {};
    status.Card = kRpxCardUnknown;
    if (ok)
        CARD_ParseStatus(Adapter, Message, &status);
    if (Record == NULL)
    {
        if (ok)
            CARD_StatusUnbound(Adapter, &status);
    }
    else if (Record->Oid == OID_WWAN_READY_INFO)
    {
        CARD_StatusReady(Adapter, Record, ok, &status);
    }
    else if (Record->Oid == OID_WWAN_PIN && Record->SetFlag != 0)
    {
        MPRPX_ApplyPinSet(Adapter, Record, ok, &status.Pin1, &status.Pin2, &kCardPinMessages);
    }
    else if (Record->Oid == OID_WWAN_PIN)
    {
        CARD_StatusQuery(Adapter, Record, ok, &status);
    }
    else if (Record->Oid == OID_WWAN_PIN_LIST)
    {
        CARD_StatusList(Adapter, Record, ok, &status);
    }
    else
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    }
    return CARD_Outcome(ok);
}

// Card status indication (0x32): the card or a PIN changed. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardStatusInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    CardStatus status;
    CARD_ParseStatus(Adapter, Message, &status);
    if (status.Card == kRpxCardPresent && ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) == 0 &&
        status.Pin1.State != kRpxPinStateVerified && status.Pin1.State != kRpxPinStateDisabled)
    {
        CARD_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevPinStatus);
        return kRpxHandlerDone;
    }
    CARD_StatusUnbound(Adapter, &status);
    return kRpxHandlerDone;
}
