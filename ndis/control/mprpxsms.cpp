// The short-message service (RPX service 5): OID_WWAN_SMS_CONFIGURATION, _READ, _SEND, _DELETE
// and _STATUS in PDU format, the new-message indication and the unsolicited reading of the
// service-centre address and storage sizes.
//
// The modem keeps messages in two storages, 0 and 1, shown to the operating system as one index
// space: 1 .. S0 are storage 0 (modem index = index - 1), S0 + 1 .. S0 + S1 storage 1 (modem index
// = index - S0 - 1). Every OID chain starts with 0x34 (service-centre address), whose answer picks
// the request the OID needs. All handlers run on the adapter's pump thread; the chain state
// (current storage, SMS index value, listed counts and table) lives in the adapter and belongs to
// whichever chain runs.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mpoid.h"
#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxSms = kVtTraceFileNdisBase + 0x69;

#define SMS_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxSms, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The TLV behind the result TLV.
constexpr LONG kAfterResultTlvIndex = 1;
// The modem's "not supported" error of 0x30: it wants the mode TLV in every request.
constexpr USHORT kProtocolNotSupportedError = 25;
// What the driver reports it can do with short messages: PDU receive and PDU send.
constexpr ULONG kSmsPduCaps = WWAN_SMS_CAPS_PDU_RECEIVE | WWAN_SMS_CAPS_PDU_SEND;
static_assert(kSmsPduCaps == 3, "PDU receive and send");

// Messages of the service.
constexpr USHORT kSmsRawSend = 0x20;
constexpr USHORT kSmsRawRead = 0x22;
constexpr USHORT kSmsSetTag = 0x23;
constexpr USHORT kSmsDelete = 0x24;
constexpr USHORT kSmsListMessages = 0x31;
constexpr USHORT kSmsSetRoutes = 0x32;
constexpr USHORT kSmsSetSmsc = 0x35;
constexpr USHORT kSmsStoreMaxSize = 0x36;

// Request TLVs.
constexpr UCHAR kSmsStorageTlv = 0x01;     // every request that names a storage; 0x20, 0x32, 0x35 too
constexpr UCHAR kSmsStoreSizeModeTlv = 0x10;
constexpr UCHAR kSmsListTagTlv = 0x10;
constexpr UCHAR kSmsListModeTlv = 0x11;
constexpr UCHAR kSmsReadModeTlv = 0x10;
constexpr UCHAR kSmsDeleteIndexTlv = 0x10;
constexpr UCHAR kSmsDeleteTagTlv = 0x11;
constexpr UCHAR kSmsDeleteModeTlv = 0x12;
constexpr UCHAR kSmsRoutesTransferTlv = 0x10;
// Indication 0x01 TLV: {u8 storage, u32 modem index}.
constexpr UCHAR kSmsNewMessageTlv = 0x10;
constexpr ULONG kSmsNewMessageTlvSize = 5;

// Send formats of 0x20.
constexpr UCHAR kSmsSendFormat3gpp = 6;
constexpr UCHAR kSmsSendFormatRaw = 0;
// The set-routes request: one route {message type 0, class 0, storage none, action 2}.
constexpr UCHAR kSmsRouteStorageNone = 0xFF;
constexpr UCHAR kSmsRouteActionStoreAndNotify = 2;

// Answer layouts.
constexpr ULONG kSmsAddressHeader = 4;     // 0x34: 3 bytes address type, u8 length
constexpr ULONG kSmsListHeader = 4;        // 0x31: u32 count
constexpr ULONG kSmsReadHeader = 4;        // 0x22: u8 tag, u8 format, u16 length
constexpr ULONG kSmsAddressChars = WWAN_SMS_ADDRESS_MAX_LEN - 1; // 15 characters and a zero

// Modem error codes the handlers tell apart.
constexpr USHORT kSmsErrorInvalidIndex = 0x31;
constexpr USHORT kSmsErrorNoMessage = 0x32;

// Message tags of the modem.
constexpr UCHAR kSmsTagRead = 0;
constexpr UCHAR kSmsTagUnread = 1;
constexpr UCHAR kSmsTagSent = 2;
constexpr UCHAR kSmsTagNotSent = 3;

// Inputs as the record's copy holds them.
constexpr ULONG kSmsReadFormatOffset = offsetof(NDIS_WWAN_SMS_READ, SmsRead.SmsFormat);
constexpr ULONG kSmsReadFlagOffset = offsetof(NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.Flag);
constexpr ULONG kSmsReadIndexOffset = offsetof(NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.MessageIndex);
constexpr ULONG kSmsDeleteFlagOffset = offsetof(NDIS_WWAN_SMS_DELETE, SmsFilter.Flag);
constexpr ULONG kSmsDeleteIndexOffset = offsetof(NDIS_WWAN_SMS_DELETE, SmsFilter.MessageIndex);
constexpr ULONG kSmsSendFormatOffset = offsetof(NDIS_WWAN_SMS_SEND, SmsSend.SmsFormat);
constexpr ULONG kSmsSendSizeOffset = offsetof(NDIS_WWAN_SMS_SEND, SmsSend.u.Pdu.Size);
constexpr ULONG kSmsSendTextOffset = offsetof(NDIS_WWAN_SMS_SEND, SmsSend.u.Pdu.PduData);
constexpr ULONG kSmsSetAddressOffset = offsetof(NDIS_WWAN_SET_SMS_CONFIGURATION, SetSmsConfiguration.ScAddress);
constexpr ULONG kSmsSetFormatOffset = offsetof(NDIS_WWAN_SET_SMS_CONFIGURATION, SetSmsConfiguration.SmsFormat);
static_assert(kSmsReadFlagOffset == kRpxSmsReadFlagOffset && kSmsReadIndexOffset == 12, "NDIS_WWAN_SMS_READ layout");
static_assert(kSmsDeleteFlagOffset == 4 && kSmsDeleteIndexOffset == 8, "NDIS_WWAN_SMS_DELETE layout");
static_assert(kSmsSendSizeOffset == 8 && kSmsSendTextOffset == 9, "NDIS_WWAN_SMS_SEND layout");
static_assert(kSmsSetAddressOffset == 4 && kSmsSetFormatOffset == 20, "NDIS_WWAN_SET_SMS_CONFIGURATION layout");

// The PDU the send and read paths carry: hexadecimal text of at most 183 bytes on 3GPP.
constexpr ULONG kSmsPduTextChars = WWAN_SMS_PDU_HEX_BUF_LEN;  // 366
constexpr ULONG kSmsPduMaxBytes = kSmsPduTextChars / 2;        // 183
constexpr ULONG kSmsRawMaxBytes = 0xFF;                         // Size is one byte
constexpr ULONG kSmsPduRecordOffset = sizeof(NDIS_WWAN_SMS_RECEIVE);
constexpr ULONG kSmsReceiveOneSize = kSmsPduRecordOffset + sizeof(WWAN_SMS_PDU_RECORD);
static_assert(kSmsPduRecordOffset == kReqSizeSmsReceive && kSmsReceiveOneSize == 392, "one PDU record is 392 bytes");
constexpr ULONG kSmsListedStatusFull = WWAN_SMS_FLAG_MESSAGE_STORE_FULL;
constexpr ULONG kSmsListedStatusNew = WWAN_SMS_FLAG_NEW_MESSAGE;

// Storage-size failures are retried by the deferred registration timer after these delays.
constexpr ULONG kSmsAddressRetryDelay = 500;    // ms
constexpr ULONG kSmsStoreSizeRetryDelay = 15000; // ms

// ----- Small helpers

BOOLEAN SMS_Good(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Error)
{
    USHORT result = 0;
    *Error = 0;
    if (!MPRPX_GetResult(Adapter, Message, &result, Error))
        return FALSE;
    return (BOOLEAN)(result == kRpxResultSuccess);
}

UCHAR SMS_Outcome(_In_ BOOLEAN Good)
{
    return Good ? kRpxHandlerDone : kRpxHandlerError;
}

BOOLEAN SMS_Is3gpp(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->NetworkFamily == kMpNetworkFamily3gpp);
}

// Sets the record's status and the uStatus of its indication.
void SMS_SetStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)))
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)Status);
}

// Whether Record is a request of Oid (or of Other, when given). A record of another request gets
// STATUS_UNSUCCESSFUL; without a record the answer is unsolicited.
BOOLEAN SMS_IsRequestOf(_Inout_opt_ OidRequestRecord* Record, _In_ NDIS_OID Oid, _In_ NDIS_OID Other = 0)
{
    if (Record == NULL)
        return FALSE;
    if (Record->Oid == Oid || (Other != 0 && Record->Oid == Other))
        return TRUE;
    SMS_SetStatus(Record, STATUS_UNSUCCESSFUL);
    return FALSE;
}

// The standard override of the SIM condition: TRUE (the record has its status) when it applies.
BOOLEAN SMS_Overridden(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    NTSTATUS status = MPRPX_SimConditionStatus(Adapter, kRpxSimCheckStandard);
    if (status == STATUS_SUCCESS)
        return FALSE;
    SMS_SetStatus(Record, status);
    return TRUE;
}

// A u32 of the record's input; FALSE when the input is too short for it.
BOOLEAN SMS_Input32(_In_ const OidRequestRecord* Record, _In_ ULONG Offset, _Out_ PULONG Value)
{
    *Value = 0;
    if (Record->InformationBuffer == NULL || Record->BufferLength < Offset + sizeof(ULONG))
        return FALSE;
    *Value = RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + Offset);
    return TRUE;
}

// The indication buffer as a T, or NULL when it is missing or too small.
template <typename T> T* SMS_Indication(_In_ OidRequestRecord* Record)
{
    if (Record->IndicationBuffer == NULL || Record->IndicationSize < (LONG)sizeof(T))
        return NULL;
    return static_cast<T*>(Record->IndicationBuffer);
}

// Queues a short-message request on Record (or unbound) and sends it at once; 0 when it failed.
ULONG SMS_Queue(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ USHORT MessageId,
                _In_opt_ PRPX_TLV_BUILDER Builder)
{
    ULONG length = MPRPX_QueueRequest(Adapter, Record, RpxServiceSms, MessageId, Builder, 1);
    if (length == 0)
        SMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "short-message request 0x%02x not sent%s", MessageId,
                  Record != NULL ? ": the chain ends" : "");
    return length;
}

// S0 + S1: the highest index of the one index space.
ULONG SMS_MaxIndex(_In_ const MiniportAdapter* Adapter)
{
    return Adapter->SmsStorageSize[0] + Adapter->SmsStorageSize[1];
}

// Storage and modem index of an index of the one index space (1 .. S0 + S1).
void SMS_SplitIndex(_In_ const MiniportAdapter* Adapter, _In_ ULONG Index, _Out_ PUCHAR Storage, _Out_ PULONG ModemIndex)
{
    if (Index > Adapter->SmsStorageSize[0])
    {
        *Storage = 1;
        *ModemIndex = Index - Adapter->SmsStorageSize[0] - 1;
    }
    else
    {
        *Storage = 0;
        *ModemIndex = Index - 1;
    }
}

// The index of the one index space of a message of a storage.
ULONG SMS_JoinIndex(_In_ const MiniportAdapter* Adapter, _In_ UCHAR Storage, _In_ ULONG ModemIndex)
{
    return ModemIndex + 1 + (Storage != 0 ? Adapter->SmsStorageSize[0] : 0);
}

// WWAN_SMS_FLAG New, Old, Sent, Draft -> the modem's tag.
UCHAR SMS_TagOfFlag(_In_ ULONG Flag)
{
    switch (Flag)
    {
    case WwanSmsFlagNew:
        return kSmsTagUnread;
    case WwanSmsFlagOld:
        return kSmsTagRead;
    case WwanSmsFlagSent:
        return kSmsTagSent;
    default:
        return kSmsTagNotSent;
    }
}

// The modem's tag -> WWAN_MSG_STATUS.
ULONG SMS_StatusOfTag(_In_ UCHAR Tag)
{
    switch (Tag)
    {
    case kSmsTagRead:
        return WwanMsgStatusOld;
    case kSmsTagUnread:
        return WwanMsgStatusNew;
    case kSmsTagSent:
        return WwanMsgStatusSent;
    default:
        return WwanMsgStatusDraft;
    }
}

// The read input: format, flag and index. FALSE when the input is too short.
BOOLEAN SMS_ReadInput(_In_ const OidRequestRecord* Record, _Out_ PULONG Format, _Out_ PULONG Flag, _Out_ PULONG Index)
{
    *Flag = 0;
    *Index = 0;
    return (BOOLEAN)(SMS_Input32(Record, kSmsReadFormatOffset, Format) &&
                     SMS_Input32(Record, kSmsReadFlagOffset, Flag) && SMS_Input32(Record, kSmsReadIndexOffset, Index));
}

// A read by flag (not by index) of an OID_WWAN_SMS_READ record.
BOOLEAN SMS_ReadsByFlag(_In_opt_ const OidRequestRecord* Record)
{
    ULONG flag = 0;
    return (BOOLEAN)(Record != NULL && Record->Oid == OID_WWAN_SMS_READ &&
                     SMS_Input32(Record, kSmsReadFlagOffset, &flag) && flag != WwanSmsFlagIndex);
}

// The modem index of the listed-message table entry at Position, and its tag.
BOOLEAN SMS_ListedEntry(_In_ const MiniportAdapter* Adapter, _In_ ULONG Position, _Out_ PULONG ModemIndex,
                        _Out_opt_ PUCHAR Tag)
{
    *ModemIndex = 0;
    if (Position >= Adapter->SmsListedCount || Position >= kMpSmsListedEntries)
        return FALSE;
    const UCHAR* entry = Adapter->SmsListedTable + Position * kMpSmsListedEntrySize;
    *ModemIndex = RpxGet32(entry);
    if (Tag != NULL)
        *Tag = entry[sizeof(ULONG)];
    return TRUE;
}

// Writes TLVs behind a message's TLV length field, never past the request's message area.
struct SmsTlvWriter
{
    PUCHAR LengthField;
    ULONG Used;
};

constexpr ULONG kSmsBuilderCapacity = kRpxMessageArea - kRpxFirstTlvOffset;

SmsTlvWriter SMS_StartTlvs(_Inout_ PUCHAR Message)
{
    SmsTlvWriter w = {Message + kRpxMessageTlvLength, 0};
    RpxPut16(w.LengthField, 0);
    return w;
}

PUCHAR SMS_Tlv(_Inout_ SmsTlvWriter& W, _In_ UCHAR Type, _In_ ULONG Length)
{
    if (kSmsBuilderCapacity - W.Used < kRpxTlvHeaderSize + Length)
        return NULL;
    PUCHAR at = W.LengthField + kRpxMessageTlvLength + W.Used;
    at[0] = Type;
    RpxPut16(at + 1, (USHORT)Length);
    W.Used += kRpxTlvHeaderSize + Length;
    RpxPut16(W.LengthField, (USHORT)W.Used);
    return at + kRpxTlvHeaderSize;
}

void SMS_TlvU8(_Inout_ SmsTlvWriter& W, _In_ UCHAR Type, _In_ UCHAR Value)
{
    PUCHAR v = SMS_Tlv(W, Type, 1);
    if (v != NULL)
        v[0] = Value;
}

// The mode TLV, when the modem wants it: 0 on the 3GPP2 family, 1 otherwise.
void SMS_ModeTlv(_In_ const MiniportAdapter* Adapter, _Inout_ SmsTlvWriter& W, _In_ UCHAR Type)
{
    if (Adapter->SmsMessageMode == kMpSmsModeTlvWanted)
        SMS_TlvU8(W, Type, (UCHAR)(Adapter->NetworkFamily == kMpNetworkFamily3gpp2 ? 0 : 1));
}

// The TLV behind the result and its value length; NULL when there is none.
const RpxTlv* SMS_AnswerTlv(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PULONG Length)
{
    ULONG remaining = 0;
    const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, kAfterResultTlvIndex, &remaining);
    *Length = tlv != NULL ? RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset) : 0;
    return tlv;
}

// The service-centre address of a 0x34 answer into Address (at most 15 characters and a zero).
// FALSE when the answer carries none that fits its TLV.
BOOLEAN SMS_ParseAddress(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                         _Out_writes_(WWAN_SMS_ADDRESS_MAX_LEN) PCHAR Address)
{
    RtlZeroMemory(Address, WWAN_SMS_ADDRESS_MAX_LEN);
    ULONG length = 0;
    const RpxTlv* tlv = SMS_AnswerTlv(Adapter, Message, &length);
    if (tlv == NULL || length < kSmsAddressHeader)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x34 answer: want %u address bytes, got %u",
                  kSmsAddressHeader, length);
        return FALSE;
    }
    ULONG chars = tlv->Value[kSmsAddressHeader - 1];
    if (chars > length - kSmsAddressHeader)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x34 answer: address of %u characters in %u bytes", chars,
                  length - kSmsAddressHeader);
        return FALSE;
    }
    if (chars > kSmsAddressChars)
        chars = kSmsAddressChars;
    RtlCopyMemory(Address, tlv->Value + kSmsAddressHeader, chars);
    return TRUE;
}

// The u32 count of a 0x31 answer, capped at the table and at the entries its TLV holds.
ULONG SMS_ListCount(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ const UCHAR** Entries)
{
    *Entries = NULL;
    ULONG length = 0;
    const RpxTlv* tlv = SMS_AnswerTlv(Adapter, Message, &length);
    if (tlv == NULL || length < kSmsListHeader)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x31 answer: want %u list bytes, got %u", kSmsListHeader, length);
        return 0;
    }
    ULONG count = RpxGet32(tlv->Value);
    ULONG fits = (length - kSmsListHeader) / kMpSmsListedEntrySize;
    if (count > fits || count > kMpSmsListedEntries)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "0x31 answer lists %u messages; %u fit its TLV, %u the table", count,
                  fits, kMpSmsListedEntries);
        count = count > fits ? fits : count;
        count = count > kMpSmsListedEntries ? kMpSmsListedEntries : count;
    }
    *Entries = tlv->Value + kSmsListHeader;
    return count;
}

// The storage-size query held back by a read by flag goes out once that read is over.
void SMS_EndReadChain(_Inout_ MiniportAdapter* Adapter)
{
    Adapter->SmsReadChain = 0;
    if (Adapter->SmsDeferredStoreSize == 0)
        return;
    Adapter->SmsDeferredStoreSize = 0;
    Adapter->SmsCurrentStorage = 0;
    (void)SMS_Queue(Adapter, NULL, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv);
}

// A read whose record has no request left is over: its read chain ends. Takes the
// OidRequestRecord lock.
void SMS_EndReadChainIfOver(_Inout_ MiniportAdapter* Adapter, _In_ OidRequestRecord* Record)
{
    if (Record->Oid != OID_WWAN_SMS_READ)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    BOOLEAN over = (BOOLEAN)IsListEmpty(&Record->RequestQueue);
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
    if (over)
        SMS_EndReadChain(Adapter);
}

// Lists storage 1 on the record (or unbound): its listed count starts again.
ULONG SMS_ListStorage1(_Inout_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    Adapter->SmsCurrentStorage = 1;
    Adapter->SmsStorageListed[1] = 0;
    return SMS_Queue(Adapter, Record, kSmsListMessages, MPRPX_BuildSmsListTlv);
}

// The store-full flag: a storage whose listed count reached its size.
BOOLEAN SMS_StoreFull(_In_ const MiniportAdapter* Adapter)
{
    for (ULONG s = 0; s < kMpSmsStorages; s++)
        if (Adapter->SmsStorageSize[s] != 0 && Adapter->SmsStorageListed[s] >= Adapter->SmsStorageSize[s])
            return TRUE;
    return FALSE;
}

// The read indication without a message (16 bytes, no record).
void SMS_ClearReceive(_Inout_ OidRequestRecord* Record)
{
    NDIS_WWAN_SMS_RECEIVE* receive = SMS_Indication<NDIS_WWAN_SMS_RECEIVE>(Record);
    if (receive == NULL)
        return;
    receive->SmsListHeader.ElementCount = 0;
    receive->Header.Size = (USHORT)kReqSizeSmsReceive;
    Record->IndicationSize = (LONG)kReqSizeSmsReceive;
}

// The WWAN status of a failed read or delete by index.
NTSTATUS SMS_IndexErrorStatus(_In_ USHORT Error)
{
    if (Error == kSmsErrorInvalidIndex)
        return WWAN_STATUS_SMS_INVALID_MEMORY_INDEX;
    if (Error == kSmsErrorNoMessage)
        return STATUS_SUCCESS;
    return WWAN_STATUS_SMS_MEMORY_FAILURE;
}

// Arms the deferred registration timer to ask the address or sizes again.
void SMS_RetryLater(_In_ MiniportAdapter* Adapter, _In_ ULONG Milliseconds)
{
    SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "short-message configuration asked again in %u ms", Milliseconds);
    MPRPX_ArmDeferredRegistrationAfter(Adapter, Milliseconds);
}

// ----- The PDU of a send

// The PDU an OID_WWAN_SMS_SEND asks for, checked against its input: on 3GPP the hexadecimal text
// converted, whose service-centre length and Size must add up to the bytes converted; elsewhere
// Size raw bytes. FALSE (nothing to send) when the input does not hold such a PDU.
BOOLEAN SMS_SendPdu(_In_opt_ MiniportAdapter* Adapter, _In_ const OidRequestRecord* Record,
                    _Out_writes_bytes_(kSmsPduTextChars) PUCHAR Pdu, _Out_ PULONG Length, _Out_ PUCHAR Format)
{
    *Length = 0;
    *Format = kSmsSendFormatRaw;
    const UCHAR* input = static_cast<const UCHAR*>(Record->InformationBuffer);
    if (input == NULL || Record->BufferLength < kSmsSendTextOffset)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "send refused: input of %u bytes", Record->BufferLength);
        return FALSE;
    }
    ULONG size = input[kSmsSendSizeOffset];
    ULONG available = Record->BufferLength - kSmsSendTextOffset;
    if (available > kSmsPduTextChars)
        available = kSmsPduTextChars;
    const CHAR* text = reinterpret_cast<const CHAR*>(input + kSmsSendTextOffset);
    if (Adapter == NULL || !SMS_Is3gpp(Adapter))
    {
        if (size == 0 || size > available)
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "send refused: %u raw bytes in %u", size, available);
            return FALSE;
        }
        RtlCopyMemory(Pdu, text, size);
        *Length = size;
        return TRUE;
    }
    ULONG chars = 0;
    while (chars < available && text[chars] != 0)
        chars++;
    ULONG bytes = 0;
    if (!MPRPX_HexToBytes(text, chars, Pdu, kSmsPduMaxBytes, &bytes) || bytes == 0)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "send refused: PDU text of %u characters is not hexadecimal pairs", chars);
        return FALSE;
    }
    if ((ULONG)Pdu[0] + 1 + size != bytes)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "send refused: size %u and service centre %u do not make %u bytes",
                  size, (ULONG)Pdu[0], bytes);
        return FALSE;
    }
    *Length = bytes;
    *Format = kSmsSendFormat3gpp;
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Hexadecimal text

// Two hexadecimal digits (either case) per byte, high digit first. FALSE for an odd length, a
// character that is no digit, or more bytes than Capacity; *Count is the bytes written. Any IRQL.
BOOLEAN MPRPX_HexToBytes(_In_reads_(Chars) const CHAR* Text, _In_ ULONG Chars, _Out_writes_bytes_(Capacity) PUCHAR Bytes,
                         _In_ ULONG Capacity, _Out_ PULONG Count)
{
    *Count = 0;
    if ((Chars & 1) != 0 || Chars / 2 > Capacity)
        return FALSE;
    for (ULONG i = 0; i < Chars; i += 2)
    {
        UCHAR value = 0;
        for (ULONG d = 0; d < 2; d++)
        {
            CHAR c = Text[i + d];
            UCHAR digit;
            if (c >= '0' && c <= '9')
                digit = (UCHAR)(c - '0');
            else if (c >= 'A' && c <= 'F')
                digit = (UCHAR)(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f')
                digit = (UCHAR)(c - 'a' + 10);
            else
                return FALSE;
            value = (UCHAR)((value << 4) | digit);
        }
        Bytes[i / 2] = value;
    }
    *Count = Chars / 2;
    return TRUE;
}

// Two upper-case digits per byte and a terminating zero when it fits: the text needs 2 * Length
// characters, the zero one more. FALSE (nothing written) when the digits do not fit. Any IRQL.
BOOLEAN MPRPX_BytesToHex(_In_reads_bytes_(Length) const UCHAR* Bytes, _In_ ULONG Length,
                         _Out_writes_(TextSize) PCHAR Text, _In_ ULONG TextSize)
{
    static const CHAR kDigits[] = "0123456789ABCDEF";
    if (Length > TextSize / 2)
        return FALSE;
    for (ULONG i = 0; i < Length; i++)
    {
        Text[2 * i] = kDigits[Bytes[i] >> 4];
        Text[2 * i + 1] = kDigits[Bytes[i] & 0x0F];
    }
    if (2 * Length < TextSize)
        Text[2 * Length] = 0;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Request builders

// 0x36: the storage maximum size of the current storage. Any IRQL.
USHORT MPRPX_BuildSmsStoreSizeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Record);
    SmsTlvWriter w = SMS_StartTlvs(Message);
    SMS_TlvU8(w, kSmsStorageTlv, Adapter->SmsCurrentStorage);
    SMS_ModeTlv(Adapter, w, kSmsStoreSizeModeTlv);
    return (USHORT)w.Used;
}

// 0x31: the messages of the current storage, by the read's tag for a read by New, Old, Sent or
// Draft. Any IRQL.
USHORT MPRPX_BuildSmsListTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record, _Inout_ PUCHAR Message)
{
    SmsTlvWriter w = SMS_StartTlvs(Message);
    SMS_TlvU8(w, kSmsStorageTlv, Adapter->SmsCurrentStorage);
    ULONG flag = 0;
    if (Record != NULL && Record->Oid == OID_WWAN_SMS_READ && SMS_Input32(Record, kSmsReadFlagOffset, &flag) &&
        flag != WwanSmsFlagAll && flag != WwanSmsFlagIndex)
        SMS_TlvU8(w, kSmsListTagTlv, SMS_TagOfFlag(flag));
    SMS_ModeTlv(Adapter, w, kSmsListModeTlv);
    return (USHORT)w.Used;
}

// 0x22: the message at the SMS index value, or for a read by flag at that position of the listed
// table. No TLV (the modem refuses it) for a position past the table. Any IRQL.
USHORT MPRPX_BuildSmsRawReadTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                _Inout_ PUCHAR Message)
{
    SmsTlvWriter w = SMS_StartTlvs(Message);
    ULONG index = Adapter->SmsIndexValue;
    if (SMS_ReadsByFlag(Record) && !SMS_ListedEntry(Adapter, Adapter->SmsIndexValue, &index, NULL))
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "read request: position %u past %u listed messages",
                  Adapter->SmsIndexValue, Adapter->SmsListedCount);
        return 0;
    }
    PUCHAR v = SMS_Tlv(w, kSmsStorageTlv, 1 + sizeof(ULONG));
    if (v != NULL)
    {
        v[0] = Adapter->SmsCurrentStorage;
        RpxPut32(v + 1, index);
    }
    SMS_ModeTlv(Adapter, w, kSmsReadModeTlv);
    return (USHORT)w.Used;
}

// 0x24: by index the message the index names; by New, Old, Sent or Draft the messages of that tag
// in the current storage; All the whole current storage. Any IRQL.
USHORT MPRPX_BuildSmsDeleteTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record, _Inout_ PUCHAR Message)
{
    SmsTlvWriter w = SMS_StartTlvs(Message);
    ULONG flag = 0;
    ULONG index = 0;
    if (Record == NULL || !SMS_Input32(Record, kSmsDeleteFlagOffset, &flag) ||
        !SMS_Input32(Record, kSmsDeleteIndexOffset, &index))
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "delete request without a delete input");
        return 0;
    }
    if (flag == WwanSmsFlagIndex)
    {
        UCHAR storage = 0;
        ULONG modemIndex = 0;
        SMS_SplitIndex(Adapter, index, &storage, &modemIndex);
        SMS_TlvU8(w, kSmsStorageTlv, storage);
        PUCHAR v = SMS_Tlv(w, kSmsDeleteIndexTlv, sizeof(ULONG));
        if (v != NULL)
            RpxPut32(v, modemIndex);
    }
    else
    {
        SMS_TlvU8(w, kSmsStorageTlv, Adapter->SmsCurrentStorage);
        if (flag != WwanSmsFlagAll)
            SMS_TlvU8(w, kSmsDeleteTagTlv, SMS_TagOfFlag(flag));
    }
    SMS_ModeTlv(Adapter, w, kSmsDeleteModeTlv);
    return (USHORT)w.Used;
}

// 0x20: {u8 format, u16 length, PDU} of the send input; no TLV when it holds no PDU. Any IRQL.
USHORT MPRPX_BuildSmsRawSendTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                _Inout_ PUCHAR Message)
{
    SmsTlvWriter w = SMS_StartTlvs(Message);
    UCHAR pdu[kSmsPduTextChars];
    ULONG length = 0;
    UCHAR format = 0;
    if (Record == NULL || !SMS_SendPdu(Adapter, Record, pdu, &length, &format))
        return 0;
    PUCHAR v = SMS_Tlv(w, kSmsStorageTlv, 1 + sizeof(USHORT) + length);
    if (v == NULL)
        return 0;
    v[0] = format;
    RpxPut16(v + 1, (USHORT)length);
    RtlCopyMemory(v + 1 + sizeof(USHORT), pdu, length);
    return (USHORT)w.Used;
}

// 0x32: new messages are stored and reported. Any IRQL.
USHORT MPRPX_BuildSmsRoutesTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record, _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    SmsTlvWriter w = SMS_StartTlvs(Message);
    PUCHAR v = SMS_Tlv(w, kSmsStorageTlv, 6);
    if (v != NULL)
    {
        RpxPut16(v, 1);
        v[2] = 0; // message type
        v[3] = 0; // class
        v[4] = kSmsRouteStorageNone;
        v[5] = kSmsRouteActionStoreAndNotify;
    }
    SMS_TlvU8(w, kSmsRoutesTransferTlv, 1);
    return (USHORT)w.Used;
}

// 0x35: the set's service-centre address with its zero; no TLV when the address is not
// terminated within its field. Any IRQL.
USHORT MPRPX_BuildSmsSetSmscTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record, _Inout_ PUCHAR Message)
{
    SmsTlvWriter w = SMS_StartTlvs(Message);
    if (Record == NULL || Record->InformationBuffer == NULL ||
        Record->BufferLength < kSmsSetAddressOffset + WWAN_SMS_ADDRESS_MAX_LEN)
        return 0;
    const CHAR* address = static_cast<const CHAR*>(Record->InformationBuffer) + kSmsSetAddressOffset;
    ULONG chars = 0;
    while (chars < WWAN_SMS_ADDRESS_MAX_LEN && address[chars] != 0)
        chars++;
    if (chars == WWAN_SMS_ADDRESS_MAX_LEN)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "service-centre address without its terminating zero");
        return 0;
    }
    PUCHAR v = SMS_Tlv(w, kSmsStorageTlv, chars + 1);
    if (v != NULL)
        RtlCopyMemory(v, address, chars + 1);
    return (USHORT)w.Used;
}

// ---------------------------------------------------------------------------------------------
// Response handlers

namespace
{

// The configuration step of a 0x34 answer.
void SMS_ConfigurationStep(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                           _In_ BOOLEAN Good)
{
    const BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2)
    {
        if (set)
        {
            SMS_SetStatus(Record, WWAN_STATUS_NO_DEVICE_SUPPORT);
            return;
        }
        Adapter->SmsCurrentStorage = 0;
        (void)SMS_Queue(Adapter, Record, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv);
        return;
    }
    if (!Good)
    {
        SMS_SetStatus(Record, WWAN_STATUS_NOT_INITIALIZED);
        return;
    }
    if (set)
    {
        ULONG format = 0;
        if (!SMS_Input32(Record, kSmsSetFormatOffset, &format))
        {
            SMS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
            return;
        }
        if (format != WwanSmsFormatPdu)
        {
            SMS_SetStatus(Record, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
            return;
        }
        const CHAR* address = static_cast<const CHAR*>(Record->InformationBuffer) + kSmsSetAddressOffset;
        ULONG chars = 0;
        while (chars < WWAN_SMS_ADDRESS_MAX_LEN && address[chars] != 0)
            chars++;
        if (chars == WWAN_SMS_ADDRESS_MAX_LEN)
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "service-centre address without its terminating zero");
            SMS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
            return;
        }
        SMS_SetStatus(Record, STATUS_SUCCESS);
        if (chars != 0)
            (void)SMS_Queue(Adapter, Record, kSmsSetSmsc, MPRPX_BuildSmsSetSmscTlv);
        return;
    }
    NDIS_WWAN_SMS_CONFIGURATION* configuration = SMS_Indication<NDIS_WWAN_SMS_CONFIGURATION>(Record);
    if (configuration != NULL)
    {
        (void)SMS_ParseAddress(Adapter, Message, configuration->SmsConfiguration.ScAddress);
        configuration->SmsConfiguration.SmsFormat = WwanSmsFormatPdu;
    }
    Adapter->SmsCurrentStorage = 0;
    (void)SMS_Queue(Adapter, Record, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv);
}

// The read step of a 0x34 answer.
void SMS_ReadStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    ULONG format = 0, flag = 0, index = 0;
    if (!SMS_ReadInput(Record, &format, &flag, &index))
    {
        SMS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    if (format != WwanSmsFormatPdu)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
        return;
    }
    SMS_SetStatus(Record, STATUS_SUCCESS);
    if (flag == WwanSmsFlagIndex)
    {
        if (index == 0 || index > SMS_MaxIndex(Adapter))
        {
            SMS_SetStatus(Record, WWAN_STATUS_SMS_INVALID_MEMORY_INDEX);
            return;
        }
        SMS_SplitIndex(Adapter, index, &Adapter->SmsCurrentStorage, &Adapter->SmsIndexValue);
        (void)SMS_Queue(Adapter, Record, kSmsRawRead, MPRPX_BuildSmsRawReadTlv);
        return;
    }
    if (flag > WwanSmsFlagDraft)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED);
        return;
    }
    Adapter->SmsCurrentStorage = 0;
    Adapter->SmsStorageListed[0] = 0;
    (void)SMS_Queue(Adapter, Record, kSmsListMessages, MPRPX_BuildSmsListTlv);
}

// The send step of a 0x34 answer.
void SMS_SendStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    if (Adapter->RadioCondition == kMpRadioOff)
    {
        SMS_SetStatus(Record, WWAN_STATUS_RADIO_POWER_OFF);
        return;
    }
    if (Adapter->RegistrationCode != kMpRegistrationRegistered)
    {
        SMS_SetStatus(Record, WWAN_STATUS_NOT_REGISTERED);
        return;
    }
    ULONG format = 0;
    if (!SMS_Input32(Record, kSmsSendFormatOffset, &format))
    {
        SMS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    if (format != WwanSmsFormatPdu)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
        return;
    }
    UCHAR pdu[kSmsPduTextChars];
    ULONG length = 0;
    UCHAR sendFormat = 0;
    if (!SMS_SendPdu(Adapter, Record, pdu, &length, &sendFormat))
    {
        SMS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    SMS_SetStatus(Record, STATUS_SUCCESS);
    (void)SMS_Queue(Adapter, Record, kSmsRawSend, MPRPX_BuildSmsRawSendTlv);
}

// The delete step of a 0x34 answer.
void SMS_DeleteStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    ULONG flag = 0, index = 0;
    if (!SMS_Input32(Record, kSmsDeleteFlagOffset, &flag) || !SMS_Input32(Record, kSmsDeleteIndexOffset, &index))
    {
        SMS_SetStatus(Record, WWAN_STATUS_INVALID_PARAMETERS);
        return;
    }
    if (flag == WwanSmsFlagIndex && (index == 0 || index > SMS_MaxIndex(Adapter)))
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_INVALID_MEMORY_INDEX);
        return;
    }
    if (flag > WwanSmsFlagDraft)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED);
        return;
    }
    SMS_SetStatus(Record, STATUS_SUCCESS);
    Adapter->SmsCurrentStorage = 0;
    (void)SMS_Queue(Adapter, Record, kSmsDelete, MPRPX_BuildSmsDeleteTlv);
}

// The status step of a 0x34 answer: the newest message first when there is one, else the lists.
void SMS_StatusStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    SMS_SetStatus(Record, STATUS_SUCCESS);
    ULONG newest = Adapter->SmsNewestIndex;
    if (newest != 0 && newest <= SMS_MaxIndex(Adapter))
    {
        SMS_SplitIndex(Adapter, newest, &Adapter->SmsCurrentStorage, &Adapter->SmsIndexValue);
        (void)SMS_Queue(Adapter, Record, kSmsRawRead, MPRPX_BuildSmsRawReadTlv);
        return;
    }
    Adapter->SmsCurrentStorage = 0;
    Adapter->SmsStorageListed[0] = 0;
    (void)SMS_Queue(Adapter, Record, kSmsListMessages, MPRPX_BuildSmsListTlv);
}

// A 0x34 answer no record waits for (or indication 0x46): the cached configuration.
void SMS_AddressUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN Good)
{
    CHAR address[WWAN_SMS_ADDRESS_MAX_LEN];
    if (!Good || !SMS_ParseAddress(Adapter, Message, address))
    {
        SMS_RetryLater(Adapter, kSmsAddressRetryDelay);
        return;
    }
    WWAN_SMS_CONFIGURATION& cached = Adapter->SmsConfiguration.SmsConfiguration;
    RtlCopyMemory(cached.ScAddress, address, sizeof(cached.ScAddress));
    cached.SmsFormat = WwanSmsFormatPdu;
    Adapter->SmscAddressKnown = 1;
    Adapter->SmsCurrentStorage = 0;
    if (cached.ulMaxMessageIndex == 0)
        (void)SMS_Queue(Adapter, NULL, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv);
}

// Tells the operating system the cached configuration.
void SMS_IndicateConfiguration(_In_ MiniportAdapter* Adapter)
{
    NDIS_WWAN_SMS_CONFIGURATION& cached = Adapter->SmsConfiguration;
    cached.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    cached.Header.Revision = NDIS_WWAN_SMS_CONFIGURATION_REVISION_1;
    cached.Header.Size = (USHORT)sizeof(cached);
    cached.uStatus = WWAN_STATUS_SUCCESS;
    SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "short-message configuration: %u messages",
              cached.SmsConfiguration.ulMaxMessageIndex);
    if (Adapter->MiniportAdapterHandle != NULL)
        MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_SMS_CONFIGURATION, &cached, sizeof(cached));
}

// The message of a good 0x22 answer into the read record's indication. FALSE (with the record's
// status) when its length does not fit the answer or the record.
BOOLEAN SMS_PutMessage(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                       _In_ ULONG MessageIndex, _Out_ PUCHAR Tag)
{
    *Tag = kSmsTagRead;
    NDIS_WWAN_SMS_RECEIVE* receive = SMS_Indication<NDIS_WWAN_SMS_RECEIVE>(Record);
    ULONG length = 0;
    const RpxTlv* tlv = SMS_AnswerTlv(Adapter, Message, &length);
    if (receive == NULL || tlv == NULL || length < kSmsReadHeader)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x22 answer: want %u message bytes, got %u", kSmsReadHeader,
                  length);
        return FALSE;
    }
    ULONG size = RpxGet16(tlv->Value + 2);
    const UCHAR* bytes = tlv->Value + kSmsReadHeader;
    if (size > length - kSmsReadHeader)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x22 answer: message of %u bytes in %u", size,
                  length - kSmsReadHeader);
        return FALSE;
    }
    WWAN_SMS_PDU_RECORD* pdu = reinterpret_cast<WWAN_SMS_PDU_RECORD*>(receive + 1);
    RtlZeroMemory(pdu, sizeof(*pdu));
    if (SMS_Is3gpp(Adapter))
    {
        if (size == 0 || (ULONG)bytes[0] + 1 > size || !MPRPX_BytesToHex(bytes, size, pdu->PduData, sizeof(pdu->PduData)))
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x22 answer: PDU of %u bytes does not fit", size);
            return FALSE;
        }
        pdu->Size = (CHAR)(size - bytes[0] - 1);
    }
    else
    {
        if (size > kSmsRawMaxBytes || size > sizeof(pdu->PduData))
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x22 answer: message of %u bytes does not fit", size);
            return FALSE;
        }
        RtlCopyMemory(pdu->PduData, bytes, size);
        pdu->Size = (CHAR)size;
    }
    *Tag = tlv->Value[0];
    pdu->MessageIndex = MessageIndex;
    pdu->MsgStatus = (WWAN_MSG_STATUS)SMS_StatusOfTag(*Tag);
    receive->SmsListHeader.ElementCount = 1;
    receive->Header.Size = (USHORT)kSmsReceiveOneSize;
    Record->IndicationSize = (LONG)kSmsReceiveOneSize;
    return TRUE;
}

// A read by flag goes on with its next message: the one read goes up now as "more data".
void SMS_ReadNext(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    SMS_SetStatus(Record, WWAN_STATUS_SMS_MORE_DATA);
    MPOID_IndicateRecordStatus(Adapter, 0, Record);
    SMS_ClearReceive(Record);
    SMS_SetStatus(Record, STATUS_SUCCESS);
    Adapter->SmsIndexValue++;
    (void)SMS_Queue(Adapter, Record, kSmsRawRead, MPRPX_BuildSmsRawReadTlv);
}

// The 0x22 answer of an OID_WWAN_SMS_READ record.
void SMS_ReadAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                    _In_ BOOLEAN Good, _In_ USHORT Error)
{
    ULONG format = 0, flag = 0, index = 0;
    (void)SMS_ReadInput(Record, &format, &flag, &index);
    if (format != WwanSmsFormatPdu)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
        return;
    }
    const BOOLEAN byFlag = (BOOLEAN)(flag != WwanSmsFlagIndex);
    const UCHAR storage = Adapter->SmsCurrentStorage;
    if (!Good)
    {
        if (byFlag && storage == 0)
        {
            (void)SMS_ListStorage1(Adapter, Record);
            return;
        }
        SMS_ClearReceive(Record);
        SMS_SetStatus(Record, SMS_IndexErrorStatus(Error));
        return;
    }
    // The message is reported under the index a later read or delete reaches it by.
    ULONG messageIndex = index;
    UCHAR listedTag = 0;
    if (byFlag)
    {
        ULONG modemIndex = 0;
        (void)SMS_ListedEntry(Adapter, Adapter->SmsIndexValue, &modemIndex, &listedTag);
        messageIndex = SMS_JoinIndex(Adapter, storage, modemIndex);
    }
    UCHAR tag = 0;
    if (!SMS_PutMessage(Adapter, Message, Record, messageIndex, &tag))
    {
        SMS_ClearReceive(Record);
        SMS_SetStatus(Record, WWAN_STATUS_SMS_MEMORY_FAILURE);
        return;
    }
    SMS_SetStatus(Record, STATUS_SUCCESS);
    if (tag == kSmsTagUnread)
        (void)SMS_Queue(Adapter, Record, kSmsSetTag, MPRPX_BuildSmsSetTagTlv);
    if (!byFlag)
        return;
    if (Adapter->SmsIndexValue + 1 < Adapter->SmsListedCount)
        SMS_ReadNext(Adapter, Record);
    else if (storage == 0)
        (void)SMS_ListStorage1(Adapter, Record);
}

// The 0x22 answer of an OID_WWAN_SMS_STATUS record: is the newest message still unread?
void SMS_StatusAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                      _In_ BOOLEAN Good)
{
    NDIS_WWAN_SMS_STATUS* status = SMS_Indication<NDIS_WWAN_SMS_STATUS>(Record);
    ULONG length = 0;
    const RpxTlv* tlv = Good ? SMS_AnswerTlv(Adapter, Message, &length) : NULL;
    if (status != NULL)
    {
        status->SmsStatus.uFlag = WWAN_SMS_FLAG_NONE;
        status->SmsStatus.MessageIndex = 0;
        if (tlv != NULL && length >= 1 && tlv->Value[0] == kSmsTagUnread)
        {
            status->SmsStatus.uFlag = kSmsListedStatusNew;
            status->SmsStatus.MessageIndex = Adapter->SmsNewestIndex;
        }
    }
    Adapter->SmsCurrentStorage = 0;
    Adapter->SmsStorageListed[0] = 0;
    (void)SMS_Queue(Adapter, Record, kSmsListMessages, MPRPX_BuildSmsListTlv);
}

// The 0x31 answer of an OID_WWAN_SMS_READ record.
void SMS_ReadListAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                        _In_ BOOLEAN Good)
{
    ULONG format = 0, flag = 0, index = 0;
    (void)SMS_ReadInput(Record, &format, &flag, &index);
    if (format != WwanSmsFormatPdu)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
        return;
    }
    const UCHAR storage = Adapter->SmsCurrentStorage;
    const UCHAR* entries = NULL;
    ULONG count = Good ? SMS_ListCount(Adapter, Message, &entries) : 0;
    if (count == 0)
    {
        if (storage == 0)
            (void)SMS_ListStorage1(Adapter, Record);
        return;
    }
    Adapter->SmsListedCount = count;
    Adapter->SmsStorageListed[storage] = count;
    if (storage == 0)
    {
        Adapter->SmsReadChain = 1;
    }
    else
    {
        // The last message of storage 0 is still in the indication: it goes up first.
        NDIS_WWAN_SMS_RECEIVE* receive = SMS_Indication<NDIS_WWAN_SMS_RECEIVE>(Record);
        if (Adapter->SmsStorageListed[0] != 0 && receive != NULL && receive->SmsListHeader.ElementCount != 0)
        {
            SMS_SetStatus(Record, WWAN_STATUS_SMS_MORE_DATA);
            MPOID_IndicateRecordStatus(Adapter, 0, Record);
            SMS_ClearReceive(Record);
            SMS_SetStatus(Record, STATUS_SUCCESS);
        }
    }
    RtlCopyMemory(Adapter->SmsListedTable, entries, count * kMpSmsListedEntrySize);
    Adapter->SmsIndexValue = 0;
    (void)SMS_Queue(Adapter, Record, kSmsRawRead, MPRPX_BuildSmsRawReadTlv);
}

// The 0x31 answer of an OID_WWAN_SMS_STATUS record: the listed counts give the store-full flag.
void SMS_StatusListAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Inout_ OidRequestRecord* Record,
                          _In_ BOOLEAN Good)
{
    const UCHAR storage = Adapter->SmsCurrentStorage;
    if (Good)
    {
        const UCHAR* entries = NULL;
        Adapter->SmsStorageListed[storage] = SMS_ListCount(Adapter, Message, &entries);
    }
    if (storage == 0)
    {
        (void)SMS_ListStorage1(Adapter, Record);
        return;
    }
    NDIS_WWAN_SMS_STATUS* status = SMS_Indication<NDIS_WWAN_SMS_STATUS>(Record);
    if (Good && status != NULL && SMS_StoreFull(Adapter))
        status->SmsStatus.uFlag |= kSmsListedStatusFull;
}

// The 0x31 answer of the new-message chain (no record): NDIS_STATUS_WWAN_SMS_STATUS.
void SMS_NewMessageListAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN Good)
{
    const UCHAR storage = Adapter->SmsCurrentStorage;
    if (Good)
    {
        const UCHAR* entries = NULL;
        Adapter->SmsStorageListed[storage] = SMS_ListCount(Adapter, Message, &entries);
    }
    if (storage == 0 && Adapter->SmsReadChain == 0)
    {
        (void)SMS_ListStorage1(Adapter, NULL);
        return;
    }
    NDIS_WWAN_SMS_STATUS status = {};
    status.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    status.Header.Revision = NDIS_WWAN_SMS_STATUS_REVISION_1;
    status.Header.Size = (USHORT)sizeof(status);
    status.SmsStatus.uFlag = kSmsListedStatusNew;
    status.SmsStatus.MessageIndex = Adapter->SmsNewestIndex;
    if (Good && SMS_StoreFull(Adapter))
        status.SmsStatus.uFlag |= kSmsListedStatusFull;
    SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "new message %u indicated, flags 0x%x", status.SmsStatus.MessageIndex,
              status.SmsStatus.uFlag);
    if (Adapter->MiniportAdapterHandle != NULL)
        MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_SMS_STATUS, &status, sizeof(status));
}

// The WWAN status of a refused send.
NTSTATUS SMS_SendErrorStatus(_In_ USHORT Error)
{
    switch (Error)
    {
    case 24:
    case 25:
        return WWAN_STATUS_NO_DEVICE_SUPPORT;
    case 52:
    case 53:
        return WWAN_STATUS_SMS_NETWORK_TIMEOUT;
    case 57:
        return WWAN_STATUS_INVALID_PARAMETERS;
    case 58:
        return WWAN_STATUS_SMS_ENCODING_NOT_SUPPORTED;
    case 73:
        return WWAN_STATUS_SMS_UNKNOWN_SMSC_ADDRESS;
    default:
        return WWAN_STATUS_SMS_UNKNOWN_ERROR;
    }
}

} // namespace

// Service-centre address 0x34 (and indication 0x46, without a record): the step that picks the
// request each OID needs, or the cached configuration. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsSmscAddressRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (Record == NULL)
    {
        SMS_AddressUnsolicited(Adapter, Message, good);
        return SMS_Outcome(good);
    }
    if (SMS_Overridden(Adapter, Record))
        return SMS_Outcome(good);
    switch (Record->Oid)
    {
    case OID_WWAN_SMS_CONFIGURATION:
        SMS_ConfigurationStep(Adapter, Message, Record, good);
        break;
    case OID_WWAN_SMS_READ:
        SMS_ReadStep(Adapter, Record);
        break;
    case OID_WWAN_SMS_SEND:
        SMS_SendStep(Adapter, Record);
        break;
    case OID_WWAN_SMS_DELETE:
        SMS_DeleteStep(Adapter, Record);
        break;
    case OID_WWAN_SMS_STATUS:
        SMS_StatusStep(Adapter, Record);
        break;
    default:
        SMS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        break;
    }
    return SMS_Outcome(good);
}

// Storage maximum size 0x36: S0 or S1 of the current storage. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsStoreMaxSizeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    ULONG length = 0;
    const RpxTlv* tlv = good ? SMS_AnswerTlv(Adapter, Message, &length) : NULL;
    if (good && (tlv == NULL || length < sizeof(ULONG)))
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x36 answer: want %u size bytes, got %u", (ULONG)sizeof(ULONG),
                  length);
        good = FALSE;
    }
    const ULONG size = good ? RpxGet32(tlv->Value) : 0;
    const UCHAR storage = Adapter->SmsCurrentStorage;
    if (Record == NULL)
    {
        if (!good)
        {
            SMS_RetryLater(Adapter, kSmsStoreSizeRetryDelay);
            return kRpxHandlerError;
        }
        Adapter->SmsStorageSize[storage] = size;
        if (storage != 0)
        {
            Adapter->SmsConfiguration.SmsConfiguration.ulMaxMessageIndex = SMS_MaxIndex(Adapter);
            if (SMS_MaxIndex(Adapter) != 0)
                SMS_IndicateConfiguration(Adapter);
        }
        else if (Adapter->SmsReadChain != 0)
        {
            Adapter->SmsDeferredStoreSize = 1;
        }
        else
        {
            Adapter->SmsDeferredStoreSize = 0;
            Adapter->SmsCurrentStorage = 1;
            (void)SMS_Queue(Adapter, NULL, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv);
        }
        return kRpxHandlerDone;
    }
    NDIS_WWAN_SMS_CONFIGURATION* configuration = SMS_Indication<NDIS_WWAN_SMS_CONFIGURATION>(Record);
    if (Record->Oid != OID_WWAN_SMS_CONFIGURATION || configuration == NULL)
    {
        SMS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return SMS_Outcome(good);
    }
    if (Record->CompletionStatus != STATUS_SUCCESS)
        return SMS_Outcome(good);
    if (good)
    {
        configuration->SmsConfiguration.ulMaxMessageIndex += size;
        Adapter->SmsStorageSize[storage] = size;
    }
    if (storage == 0)
    {
        Adapter->SmsCurrentStorage = 1;
        (void)SMS_Queue(Adapter, Record, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv);
    }
    else if (configuration->SmsConfiguration.ulMaxMessageIndex == 0)
    {
        SMS_SetStatus(Record, WWAN_STATUS_SMS_UNKNOWN_ERROR);
    }
    return SMS_Outcome(good);
}

// Set service-centre address 0x35. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsSetSmscRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (!SMS_IsRequestOf(Record, OID_WWAN_SMS_CONFIGURATION))
        return SMS_Outcome(good);
    if (!SMS_Overridden(Adapter, Record))
        SMS_SetStatus(Record, good ? STATUS_SUCCESS : WWAN_STATUS_SMS_UNKNOWN_ERROR);
    return SMS_Outcome(good);
}

// List messages 0x31: the read by flag, the status chain, or the new-message chain.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsListMessagesRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (Record == NULL)
    {
        SMS_NewMessageListAnswer(Adapter, Message, good);
        return SMS_Outcome(good);
    }
    if (Record->Oid != OID_WWAN_SMS_READ && Record->Oid != OID_WWAN_SMS_STATUS)
    {
        SMS_SetStatus(Record, STATUS_UNSUCCESSFUL);
        return SMS_Outcome(good);
    }
    if (SMS_Overridden(Adapter, Record))
    {
        SMS_EndReadChainIfOver(Adapter, Record);
        return SMS_Outcome(good);
    }
    if (Record->Oid == OID_WWAN_SMS_READ)
        SMS_ReadListAnswer(Adapter, Message, Record, good);
    else
        SMS_StatusListAnswer(Adapter, Message, Record, good);
    SMS_EndReadChainIfOver(Adapter, Record);
    return SMS_Outcome(good);
}

// Raw read 0x22: one message of a read, or the newest message of a status query.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsRawReadRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (!SMS_IsRequestOf(Record, OID_WWAN_SMS_READ, OID_WWAN_SMS_STATUS))
        return SMS_Outcome(good);
    if (Record->Oid == OID_WWAN_SMS_STATUS)
    {
        if (!SMS_Overridden(Adapter, Record))
            SMS_StatusAnswer(Adapter, Message, Record, good);
        return SMS_Outcome(good);
    }
    if (!SMS_Overridden(Adapter, Record))
        SMS_ReadAnswer(Adapter, Message, Record, good, error);
    SMS_EndReadChainIfOver(Adapter, Record);
    return SMS_Outcome(good);
}

// Raw send 0x20. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsRawSendRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (!SMS_IsRequestOf(Record, OID_WWAN_SMS_SEND))
        return SMS_Outcome(good);
    if (SMS_Overridden(Adapter, Record))
        return SMS_Outcome(good);
    NTSTATUS status = STATUS_SUCCESS;
    if (Adapter->RadioCondition == kMpRadioOff)
        status = WWAN_STATUS_RADIO_POWER_OFF;
    else if (Adapter->RegistrationCode != kMpRegistrationRegistered)
        status = WWAN_STATUS_NOT_REGISTERED;
    else if (!good)
        status = SMS_SendErrorStatus(error);
    if (!good)
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "send refused by the modem: error %u", error);
    SMS_SetStatus(Record, status);
    NDIS_WWAN_SMS_SEND_STATUS* sent = SMS_Indication<NDIS_WWAN_SMS_SEND_STATUS>(Record);
    if (sent != NULL)
        sent->MessageReference = 0;
    return SMS_Outcome(good);
}

// Delete 0x24: by index one message; otherwise storage 0, then storage 1. PASSIVE_LEVEL (pump
// thread).
UCHAR MPRPX_SmsDeleteRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (!SMS_IsRequestOf(Record, OID_WWAN_SMS_DELETE))
        return SMS_Outcome(good);
    if (SMS_Overridden(Adapter, Record))
        return SMS_Outcome(good);
    ULONG flag = 0;
    (void)SMS_Input32(Record, kSmsDeleteFlagOffset, &flag);
    if (flag == WwanSmsFlagIndex)
    {
        SMS_SetStatus(Record, good ? STATUS_SUCCESS : SMS_IndexErrorStatus(error));
        return SMS_Outcome(good);
    }
    const BOOLEAN family3gpp = SMS_Is3gpp(Adapter);
    if (Adapter->SmsCurrentStorage == 0)
    {
        if (good || !family3gpp || error == kSmsErrorNoMessage)
        {
            Adapter->SmsCurrentStorage = 1;
            (void)SMS_Queue(Adapter, Record, kSmsDelete, MPRPX_BuildSmsDeleteTlv);
            return SMS_Outcome(good);
        }
        SMS_SetStatus(Record, WWAN_STATUS_SMS_MEMORY_FAILURE);
        return SMS_Outcome(good);
    }
    if (good || (family3gpp && error == kSmsErrorNoMessage))
        SMS_SetStatus(Record, STATUS_SUCCESS);
    else
        SMS_SetStatus(Record, WWAN_STATUS_SMS_MEMORY_FAILURE);
    return SMS_Outcome(good);
}

// Modify tag 0x23: only its result is of interest. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsSetTagRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    SMS_TRACE(Adapter, good ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_WARNING, "message marked read: %s (error %u)",
              good ? "done" : "refused", error);
    if (Record != NULL)
        SMS_EndReadChainIfOver(Adapter, Record);
    return SMS_Outcome(good);
}

// Set event report 0x01: the routes follow (0x32). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN good = SMS_Good(Adapter, Message, &error);
    if (!good)
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "new-message reports refused: error %u", error);
    (void)SMS_Queue(Adapter, Record, kSmsSetRoutes, MPRPX_BuildSmsRoutesTlv);
    if (Record != NULL)
        SMS_SetStatus(Record, STATUS_UNSUCCESSFUL);
    return SMS_Outcome(good);
}

// New-message indication 0x01: each TLV 0x10 names a message; the lists that follow end in
// NDIS_STATUS_WWAN_SMS_STATUS. With a set OID_WWAN_SMS_READ record waiting for it, the indication
// only ends that record's chain. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    if (Record != NULL)
    {
        SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "new-message indication ends OID 0x%08x", (ULONG)Record->Oid);
        return kRpxHandlerDone;
    }
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type != kSmsNewMessageTlv)
            continue;
        USHORT length = RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset);
        if (length < kSmsNewMessageTlvSize)
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "skip truncated new-message TLV: want %u, got %u",
                      kSmsNewMessageTlvSize, (ULONG)length);
            continue;
        }
        Adapter->SmsNewestIndex = SMS_JoinIndex(Adapter, tlv->Value[0], RpxGet32(tlv->Value + 1));
        Adapter->SmsStorageListed[0] = 0;
        Adapter->SmsCurrentStorage = 0;
        SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "new message: index %u", Adapter->SmsNewestIndex);
        (void)SMS_Queue(Adapter, NULL, kSmsListMessages, MPRPX_BuildSmsListTlv);
    }
    return kRpxHandlerDone;
}

// Message protocol (0x30), the short-message step of the device-capabilities chain: the message
// mode and WwanSmsCaps, then the manufacturer (device management 0x21) on the same record.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsGetProtocolRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT result = 0;
    USHORT error = 0;
    BOOLEAN ok = (BOOLEAN)(MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess);
    if (!ok)
        SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "short-message 0x30 answered result %u error %u", (ULONG)result,
                  (ULONG)error);
    UCHAR outcome = ok ? kRpxHandlerDone : kRpxHandlerError;
    if (Record == NULL)
        return outcome;
    if (Record->Oid != OID_WWAN_DEVICE_CAPS)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return outcome;
    }
    ULONG smsCaps = WWAN_SMS_CAPS_NONE;
    if (ok)
    {
        ULONG remaining = 0;
        const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, kAfterResultTlvIndex, &remaining);
        if (tlv != NULL && RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset) >= 1)
        {
            Adapter->SmsMessageMode = tlv->Value[0];
            smsCaps = kSmsPduCaps;
            SMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "short-message mode %u", (ULONG)Adapter->SmsMessageMode);
        }
        else
        {
            SMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x30 answer: no protocol mode behind the result");
        }
    }
    else if (error == kProtocolNotSupportedError)
    {
        Adapter->SmsMessageMode = kMpSmsModeTlvWanted;
        smsCaps = kSmsPduCaps;
    }
    Record->CompletionStatus = STATUS_SUCCESS;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)sizeof(NDIS_WWAN_DEVICE_CAPS))
    {
        PNDIS_WWAN_DEVICE_CAPS caps = static_cast<PNDIS_WWAN_DEVICE_CAPS>(Record->IndicationBuffer);
        caps->DeviceCaps.WwanSmsCaps = smsCaps;
        caps->uStatus = (WWAN_STATUS)Record->CompletionStatus;
    }
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceDevice, kRpxDevManufacturer, NULL, 1) == 0)
        SMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "device capabilities: manufacturer step not queued");
    return outcome;
}
