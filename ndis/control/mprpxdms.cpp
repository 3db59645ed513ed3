// The device-management service's identity messages: the start-up identity chain, the caches of
// the identity texts and serial numbers, the carrier name, the device information block, the
// identity steps of the device-capabilities chain, the host power state message, and the lookup of
// the set request an indication finishes.
//
// A request the start-up chain or the host power state waits for has a waiter of its own, keyed by
// adapter, service, client id and transaction id; only the answer to that very request ends the
// wait, so a late answer never satisfies the next step. The adapter's synchronous-request event is
// the release signal: whoever stops the adapter sets it and every such wait ends at once.
//
// The subscriber identities (IMSI, MSISDN, MIN) and the serial numbers are traced by length only.
#include <ndis.h>
#include <ntstrsafe.h>

#include "../data/mpusb.h"
#include "../miniport/mptrace.h"
#include "mprpx.h"
#include "mprpxdsp.h"

const CHAR CarrierNameTable[kRpxCarrierNameRows][kRpxCarrierNameSize] = {
    "Generic",      "Verizon Wireless", "Sprint",   "AT&T",     "Vodafone",     "TMobile",
    "Telus",        "Alltel",           "Generic",  "Generic",  "Generic",      "Orange",
    "Telefonica",   "DoCoMo",           "TelcomItalia", "Telstral", "Iusacell", "Bell",
    "TelcomNZ",     "ChinaTelecom",     "OMH",      "ChinaUnicom", "AmxTelcel",
};

namespace
{

constexpr ULONG kMpFileRpxDms = kVtTraceFileNdisBase + 0x66;

#define DMS_TRACE(Adapter, Level, Format, ...)                                                              \
    MP_TRACE((Adapter), kMpFileRpxDms, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// TLVs of the answers.
constexpr UCHAR kRevisionTlv = 0x01;
constexpr UCHAR kCarrierIdTlv = 0x11;
constexpr UCHAR kHardwareRevisionTlv = 0x01;
constexpr UCHAR kMsisdnTlv = 0x01;
constexpr UCHAR kMinTlv = 0x10;
constexpr UCHAR kImsiTlv = 0x11;
constexpr UCHAR kEsnTlv = 0x10;
constexpr UCHAR kImeiTlv = 0x11;
constexpr UCHAR kMeidTlv = 0x12;
constexpr UCHAR kByteTlvType = 0x01;
constexpr USHORT kByteTlvSize = 4;

// The result TLV and one TLV header: what a 0x43 answer must exceed to carry an IMSI.
constexpr ULONG kImsiAnswerMinimumArea = 10;
// The TLV behind the result TLV.
constexpr LONG kAfterResultTlvIndex = 1;

// Waits.
constexpr LONGLONG kIdentityTimeout = -15 * 1000 * 10000LL; // 15 s
constexpr LONGLONG kHostStateTimeout = -100 * 10000LL;       // 100 ms

// The host power state message.
constexpr ULONG kHostStateBufferSize = 4132;
constexpr ULONG kHostStateMessageLength = kRpxMinimumMessage + kByteTlvSize;
static_assert(kHostStateMessageLength == 17, "the host power state message is 17 bytes");

// A raw identity request: envelope, control flags, transaction id, message id, TLV length 0.
constexpr ULONG kIdentityPayloadLength = kRpxMinimumMessage - kRpxEnvelopeSize;
static_assert(kRpxMinimumMessage == 13, "an identity request is 13 bytes");

// Device-capabilities fields (characters, terminator not counted).
constexpr ULONG kCapsTextChars = WWAN_MANUFACTURER_LEN - 1;
constexpr ULONG kCapsDeviceIdChars = WWAN_DEVICEID_LEN - 1;
static_assert(WWAN_MODEL_LEN - 1 == kCapsTextChars && WWAN_FIRMWAREINFO_LEN - 1 == kCapsTextChars,
              "manufacturer, model and firmware fields hold 31 characters");

// The vendor description answer: 8-bit text of at most 1023 characters.
constexpr ULONG kVendorDescriptionSize = 1024;
// The short-message step that follows the serial numbers in the device-capabilities chain.
constexpr USHORT kSmsCapsMessage = 0x30;

// Model texts that the configured model id stands in for.
constexpr char kModelIdStandIns[][3] = {"88", "12"};

constexpr char kUnknownCarrier[] = "Unknown";

// Indications that finish a pending set: short-message 0x01, packet-data 0x22, network-access
// 0x24 and 0x4E.
constexpr USHORT kSmsNewMessageIndication = 0x01;
constexpr USHORT kDataSessionIndication = 0x22;
constexpr USHORT kNetServingSystemIndication = 0x24;
constexpr USHORT kNetSystemInfoIndication = 0x4E;
// Enough UTF-16 characters for any base-16 carrier id with its leading blanks.
constexpr ULONG kCarrierIdChars = 64;

// Worst case of the device information block: seven texts of 63 characters and three serial
// numbers of 23, each behind its length, and the closing zero.
constexpr ULONG kInfoEntryMaxBytes = sizeof(USHORT) + (kRpxDeviceInfoTextChars + 1) * sizeof(WCHAR);
constexpr ULONG kInfoSerialMaxBytes = sizeof(USHORT) + kMpIdentityFieldSize * sizeof(WCHAR);
static_assert(7 * kInfoEntryMaxBytes + 3 * kInfoSerialMaxBytes + sizeof(USHORT) <= kMpDeviceInfoAreaSize,
              "the device information block always fits its area");

// ----- Waiters of the identity and host power state requests

struct DmsWaiter
{
    LIST_ENTRY Link;
    MiniportAdapter* Adapter;
    UCHAR ClientId;
    USHORT TransactionId;
    BOOLEAN Claimed; // an answer took it off the list: its event will be set
    KEVENT Done;
};

LIST_ENTRY g_DmsWaiters = {&g_DmsWaiters, &g_DmsWaiters};
KSPIN_LOCK g_DmsWaiterLock = 0;

// Lists a waiter for the request Message (from its envelope on). Up to DISPATCH_LEVEL; takes the
// waiter lock.
void DMS_ListWaiter(_Out_ DmsWaiter* Waiter, _In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    Waiter->Adapter = Adapter;
    Waiter->ClientId = Message[kRpxEnvelopeClientId];
    Waiter->TransactionId = RpxGet16(Message + kRpxTransactionOffset);
    Waiter->Claimed = FALSE;
    KeInitializeEvent(&Waiter->Done, NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&g_DmsWaiterLock, &irql);
    InsertTailList(&g_DmsWaiters, &Waiter->Link);
    KeReleaseSpinLock(&g_DmsWaiterLock, irql);
}

// Takes the waiter off the list unless an answer claimed it; TRUE when it was still listed. Up to
// DISPATCH_LEVEL; takes the waiter lock.
BOOLEAN DMS_UnlistWaiter(_Inout_ DmsWaiter* Waiter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_DmsWaiterLock, &irql);
    BOOLEAN listed = (BOOLEAN)!Waiter->Claimed;
    if (listed)
        RemoveEntryList(&Waiter->Link);
    KeReleaseSpinLock(&g_DmsWaiterLock, irql);
    return listed;
}

// Ends the wait of the request Packet answers, if one waits. Up to DISPATCH_LEVEL; takes the
// waiter lock.
void DMS_FinishWaiter(_In_ MiniportAdapter* Adapter, _In_opt_ const RpxDispatchContext* Context)
{
    if (Context == NULL || Context->Packet == NULL || Context->Received < kRpxMinimumMessage)
        return;
    const UCHAR* packet = Context->Packet;
    UCHAR clientId = packet[kRpxEnvelopeClientId];
    USHORT transaction = RpxGet16(packet + kRpxTransactionOffset);
    DmsWaiter* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_DmsWaiterLock, &irql);
    for (PLIST_ENTRY l = g_DmsWaiters.Flink; l != &g_DmsWaiters; l = l->Flink)
    {
        DmsWaiter* w = CONTAINING_RECORD(l, DmsWaiter, Link);
        if (w->Adapter == Adapter && w->ClientId == clientId && w->TransactionId == transaction)
        {
            RemoveEntryList(&w->Link);
            w->Claimed = TRUE;
            found = w;
            break;
        }
    }
    // The waiter may be gone as soon as its event is set; nothing touches it afterwards.
    if (found != NULL)
        KeSetEvent(&found->Done, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&g_DmsWaiterLock, irql);
}

// Waits for a listed waiter's answer or the adapter's release. STATUS_SUCCESS when answered,
// STATUS_TIMEOUT otherwise (released counts as not answered). PASSIVE_LEVEL; takes the waiter lock.
NTSTATUS DMS_Wait(_In_ MiniportAdapter* Adapter, _Inout_ DmsWaiter* Waiter, _In_ LONGLONG Timeout)
{
    PVOID objects[2] = {&Waiter->Done, &Adapter->SyncRawRequestEvent};
    LARGE_INTEGER wait;
    wait.QuadPart = Timeout;
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &wait, NULL);
    if (DMS_UnlistWaiter(Waiter))
        return STATUS_TIMEOUT;
    // An answer claimed it: its handler ends with setting the event.
    KeWaitForSingleObject(&Waiter->Done, Executive, KernelMode, FALSE, NULL);
    return STATUS_SUCCESS;
}

// ----- Caches

// The value and length of a TLV that lies within its message. Any IRQL.
const UCHAR* DMS_TlvValue(_In_opt_ const RpxTlv* Tlv, _Out_ PULONG Length)
{
    if (Tlv == NULL)
    {
        *Length = 0;
        return NULL;
    }
    *Length = RpxGet16(reinterpret_cast<const UCHAR*>(Tlv) + kRpxLengthOffset);
    return Tlv->Value;
}

// A zero-terminated pool copy (tag "VTDM") of at most kRpxIdentityTextLimit bytes of Text, with two
// zero bytes behind it; NULL without memory. Up to DISPATCH_LEVEL.
PCHAR DMS_CopyOf(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Text, _In_ ULONG Length,
                 _In_ MpIdentityText Slot)
{
    if (Length > kRpxIdentityTextLimit)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "identity text %u cut from %u to %u bytes", (ULONG)Slot, Length,
                  kRpxIdentityTextLimit);
        Length = kRpxIdentityTextLimit;
    }
    PCHAR copy = static_cast<PCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, Length + 2, kMpTagGeneral));
    if (copy == NULL)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for identity text %u (%u bytes)", (ULONG)Slot, Length);
        return NULL;
    }
    RtlCopyMemory(copy, Text, Length);
    copy[Length] = 0;
    copy[Length + 1] = 0;
    return copy;
}

// Whether a slot holds a subscriber identity, which is traced by length only.
BOOLEAN DMS_IsPrivate(_In_ MpIdentityText Slot)
{
    return (BOOLEAN)(Slot == MpIdentityMsisdn || Slot == MpIdentityMin || Slot == MpIdentityImsi);
}

// Fills an empty identity text slot from a TLV value. PASSIVE_LEVEL (pump thread).
void DMS_CacheText(_In_ MiniportAdapter* Adapter, _In_ MpIdentityText Slot, _In_opt_ const RpxTlv* Tlv)
{
    ULONG length = 0;
    const UCHAR* value = DMS_TlvValue(Tlv, &length);
    // An empty value is no text: the slot stays open for a later answer.
    if (value == NULL || length == 0 || Adapter->IdentityText[Slot] != NULL)
        return;
    PCHAR copy = DMS_CopyOf(Adapter, value, length, Slot);
    if (copy == NULL)
        return;
    if (InterlockedCompareExchangePointer(&Adapter->IdentityText[Slot], copy, NULL) != NULL)
    {
        ExFreePool(copy);
        return;
    }
    if (DMS_IsPrivate(Slot))
        DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "identity text %u cached: %u bytes", (ULONG)Slot, length);
    else
        DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "identity text %u cached: %s", (ULONG)Slot, copy);
}

// A cached text of a slot that is written once, or NULL. Any IRQL; no lock.
const CHAR* DMS_Text(_In_ const MiniportAdapter* Adapter, _In_ MpIdentityText Slot)
{
    return static_cast<const CHAR*>(Adapter->IdentityText[Slot]);
}

ULONG DMS_Length(_In_opt_ const CHAR* Text, _In_ ULONG Limit)
{
    size_t length = 0;
    if (Text == NULL || !NT_SUCCESS(RtlStringCchLengthA(Text, Limit, &length)))
    {
        if (Text == NULL)
            return 0;
        return Limit - 1; // cut: the caller reads at most Limit - 1 characters
    }
    return (ULONG)length;
}

// Copies a serial number of at most 23 characters into its empty inline field; a longer one is
// ignored. PASSIVE_LEVEL (pump thread).
void DMS_CacheSerial(_In_ MiniportAdapter* Adapter, _Inout_updates_bytes_(kMpIdentityFieldSize) PCHAR Field,
                     _In_opt_ const RpxTlv* Tlv, _In_ PCSTR Name)
{
    ULONG length = 0;
    const UCHAR* value = DMS_TlvValue(Tlv, &length);
    if (value == NULL)
        return;
    if (length >= kMpIdentityFieldSize)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "ignore %s of %u bytes: at most %u", Name, length,
                  kMpIdentityFieldSize - 1);
        return;
    }
    if (Field[0] != 0)
        return;
    RtlCopyMemory(Field, value, length);
    Field[length] = 0;
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "%s cached: %u bytes", Name, length);
}

// ----- Answers

// Result of a response; traces a failure. TRUE on success.
BOOLEAN DMS_Succeeded(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    USHORT result = 0;
    USHORT error = 0;
    if (MPRPX_GetResult(Adapter, Message, &result, &error) && result == kRpxResultSuccess)
        return TRUE;
    DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "device-management 0x%04x answered result %u error 0x%04x",
              (ULONG)RpxGet16(Message), (ULONG)result, (ULONG)error);
    return FALSE;
}

// The TLV behind the result TLV, whatever its type, when it lies within the message.
const RpxTlv* DMS_AfterResult(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    ULONG remaining = 0;
    const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, kAfterResultTlvIndex, &remaining);
    if (tlv == NULL)
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "device-management 0x%04x: no TLV behind the result",
                  (ULONG)RpxGet16(Message));
    return tlv;
}

// Writes up to MaxChars characters of an 8-bit text as UTF-16 with a terminator. Any IRQL.
void DMS_Widen(_Out_writes_(MaxChars + 1) PWCHAR Out, _In_ ULONG MaxChars, _In_opt_ const CHAR* Text,
               _In_ ULONG Chars)
{
    if (Text == NULL)
        Chars = 0;
    if (Chars > MaxChars)
        Chars = MaxChars;
    for (ULONG i = 0; i < Chars; ++i)
        Out[i] = (WCHAR)(UCHAR)Text[i];
    Out[Chars] = 0;
}

// The device-capabilities indication prepared on the record, or NULL.
PNDIS_WWAN_DEVICE_CAPS DMS_Caps(_In_ OidRequestRecord* Record)
{
    if (Record->IndicationBuffer == NULL || Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_DEVICE_CAPS))
        return NULL;
    return static_cast<PNDIS_WWAN_DEVICE_CAPS>(Record->IndicationBuffer);
}

// Marks a device-capabilities step successful: the record's status and the indication's.
PNDIS_WWAN_DEVICE_CAPS DMS_CapsStep(_In_ OidRequestRecord* Record)
{
    Record->CompletionStatus = STATUS_SUCCESS;
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_Caps(Record);
    if (caps != NULL)
        caps->uStatus = (WWAN_STATUS)Record->CompletionStatus;
    return caps;
}

// Queues the next step of Record's chain on Service; when it cannot be queued the record
// completes with the status it has.
void DMS_NextStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ UCHAR Service,
                  _In_ USHORT MessageId)
{
    if (MPRPX_QueueRequest(Adapter, Record, Service, MessageId, NULL, 1) == 0)
        DMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "OID 0x%08x: next step 0x%04x not queued", (ULONG)Record->Oid,
                  (ULONG)MessageId);
}

// Answers OID_GEN_VENDOR_DESCRIPTION from the cached manufacturer: "<manufacturer>:". The
// subscriber number stays out of it, since any user may query this OID. Only a pending query is
// answered; anything else fails. TRUE when an answer was copied. PASSIVE_LEVEL (pump thread).
BOOLEAN DMS_AnswerVendorDescription(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    if (Record->SetFlag != 0 || Record->CompletionMode != kMpOidCompleteWithCall)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    const CHAR* manufacturer = DMS_Text(Adapter, MpIdentityManufacturer);
    if (manufacturer == NULL)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    CHAR answer[kVendorDescriptionSize];
    if (!NT_SUCCESS(RtlStringCbPrintfA(answer, sizeof(answer), "%s:", manufacturer)))
        answer[sizeof(answer) - 1] = 0; // cut to 1023 characters
    size_t length = 0;
    RtlStringCbLengthA(answer, sizeof(answer), &length);
    Record->CompletionStatus = MPREQ_CopyOidResult(Adapter, Record, answer, (ULONG)length + 1);
    return TRUE;
}

// The served-OID gate of the identity handlers: TRUE when the record is one of Served; otherwise
// the record fails and nothing is queued for it.
BOOLEAN DMS_Serves(_Inout_ OidRequestRecord* Record, _In_ NDIS_OID First, _In_ NDIS_OID Second = 0)
{
    if (Record->Oid == First || (Second != 0 && Record->Oid == Second))
        return TRUE;
    Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return FALSE;
}

UCHAR DMS_Outcome(_In_ BOOLEAN Succeeded)
{
    return Succeeded ? kRpxHandlerDone : kRpxHandlerError;
}

// Copies the IMSI's pool text out under the lock. The caller holds IdentityLock.
ULONG DMS_CopyTextLocked(_In_ const CHAR* Text, _Out_writes_bytes_(Size) PCHAR Buffer, _In_ ULONG Size)
{
    ULONG length = DMS_Length(Text, Size);
    if (Text != NULL)
        RtlCopyMemory(Buffer, Text, length);
    Buffer[length] = 0;
    return length;
}

// Writes one entry of the device information block at *Offset. The caller holds IdentityLock.
void DMS_PutEntry(_Inout_updates_bytes_(kMpDeviceInfoAreaSize) PUCHAR Area, _Inout_ PULONG Offset,
                  _In_opt_ const CHAR* Text, _In_ ULONG Limit)
{
    ULONG chars = DMS_Length(Text, Limit);
    if (chars > kRpxDeviceInfoTextChars)
        chars = kRpxDeviceInfoTextChars;
    if (chars == 0)
    {
        RpxPut16(Area + *Offset, 0);
        *Offset += sizeof(USHORT);
        return;
    }
    USHORT bytes = (USHORT)((chars + 1) * sizeof(WCHAR));
    RpxPut16(Area + *Offset, bytes);
    PUCHAR text = Area + *Offset + sizeof(USHORT);
    for (ULONG i = 0; i < chars; ++i)
        RpxPut16(text + i * sizeof(WCHAR), (USHORT)(UCHAR)Text[i]);
    RpxPut16(text + chars * sizeof(WCHAR), 0);
    *Offset += sizeof(USHORT) + bytes;
}

// Sends one raw identity request and waits for its answer. STATUS_UNSUCCESSFUL when it could not
// be queued, STATUS_TIMEOUT, or STATUS_SUCCESS. PASSIVE_LEVEL.
NTSTATUS DMS_RequestAndWait(_In_ MiniportAdapter* Adapter, _In_ USHORT MessageId)
{
    UCHAR payload[kIdentityPayloadLength];
    payload[0] = 0;
    RpxPut16(payload + (kRpxTransactionOffset - kRpxEnvelopeSize), MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(payload + (kRpxMessageIdOffset - kRpxEnvelopeSize), MessageId);
    RpxPut16(payload + (kRpxTlvLengthOffset - kRpxEnvelopeSize), 0);
    UCHAR message[kRpxMinimumMessage];
    NTSTATUS status = MPRPX_BuildEnvelope(Adapter, RpxServiceDevice, Adapter->ClientId[RpxServiceDevice], payload,
                                          sizeof(payload), message);
    if (!NT_SUCCESS(status))
        return STATUS_UNSUCCESSFUL;

    DmsWaiter waiter;
    DMS_ListWaiter(&waiter, Adapter, message);
    if (MPUSB_QueueControlMessage(Adapter, message, sizeof(message)) != STATUS_PENDING)
    {
        if (!DMS_UnlistWaiter(&waiter))
            KeWaitForSingleObject(&waiter.Done, Executive, KernelMode, FALSE, NULL);
        DMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "identity request 0x%04x could not be queued", (ULONG)MessageId);
        return STATUS_UNSUCCESSFUL;
    }
    status = DMS_Wait(Adapter, &waiter, kIdentityTimeout);
    if (status == STATUS_TIMEOUT)
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "identity request 0x%04x not answered in 15 s", (ULONG)MessageId);
    return status;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up chain, block and carrier name

// Asks for every identity text once. PASSIVE_LEVEL (bring-up thread); takes no lock across waits.
void MPRPX_QueryDeviceIdentity(_In_ MiniportAdapter* Adapter)
{
    if (Adapter->ClientId[RpxServiceDevice] == 0)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "identity not asked for: no device-management client id");
        return;
    }
    // A failure to queue one of the first three means the control path is gone: stop at once.
    static const USHORT firstRound[] = {kRpxDevManufacturer, kRpxDevMsisdn, kRpxDevSerialNumbers};
    for (USHORT id : firstRound)
    {
        if (DMS_RequestAndWait(Adapter, id) == STATUS_UNSUCCESSFUL)
            return;
    }
    static const USHORT secondRound[] = {kRpxDevRevision, kRpxDevHardwareRevision, kRpxDevModel, kRpxDevImsi};
    for (USHORT id : secondRound)
        DMS_RequestAndWait(Adapter, id);
}

// Rebuilds the block from the caches. Up to DISPATCH_LEVEL; takes IdentityLock.
void MPRPX_BuildDeviceInfoBlock(_In_ MiniportAdapter* Adapter)
{
    constexpr ULONG textLimit = kRpxIdentityTextLimit + 1;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->IdentityLock, &irql);
    PUCHAR area = Adapter->DeviceInfoBlock;
    RtlZeroMemory(area, kMpDeviceInfoAreaSize);
    ULONG offset = 0;
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityModel), textLimit);
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityRevision), textLimit);
    DMS_PutEntry(area, &offset, Adapter->Meid, kMpIdentityFieldSize);
    DMS_PutEntry(area, &offset, Adapter->Esn, kMpIdentityFieldSize);
    DMS_PutEntry(area, &offset, Adapter->Imei, kMpIdentityFieldSize);
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityImsi), textLimit);
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityMin), textLimit);
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityMsisdn), textLimit);
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityManufacturer), textLimit);
    DMS_PutEntry(area, &offset, DMS_Text(Adapter, MpIdentityHardwareRevision), textLimit);
    RpxPut16(area + offset, 0);
    offset += sizeof(USHORT);
    Adapter->DeviceInfoLength = offset;
    KeReleaseSpinLock(&Adapter->IdentityLock, irql);
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "device information block rebuilt: %u bytes", offset);
}

// Copies the whole block out. Up to DISPATCH_LEVEL; takes IdentityLock.
NTSTATUS MPRPX_CopyDeviceInfoBlock(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_opt_(Length) PVOID Buffer,
                                   _In_ ULONG Length, _Out_ PULONG Needed)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->IdentityLock, &irql);
    ULONG length = Adapter->DeviceInfoLength;
    if (length > kMpDeviceInfoAreaSize)
        length = kMpDeviceInfoAreaSize;
    *Needed = length;
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    if (Buffer != NULL && Length >= length)
    {
        RtlCopyMemory(Buffer, Adapter->DeviceInfoBlock, length);
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&Adapter->IdentityLock, irql);
    return status;
}

// Copies one identity text out. Up to DISPATCH_LEVEL; takes IdentityLock.
ULONG MPRPX_CopyIdentityText(_In_ MiniportAdapter* Adapter, _In_ MpIdentityText Slot,
                             _Out_writes_bytes_(Size) PCHAR Buffer, _In_ ULONG Size)
{
    if (Size == 0 || Slot >= kMpIdentityTexts)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->IdentityLock, &irql);
    ULONG length = DMS_CopyTextLocked(DMS_Text(Adapter, Slot), Buffer, Size);
    KeReleaseSpinLock(&Adapter->IdentityLock, irql);
    return length;
}

// Replaces the IMSI with a new copy; the old copy is freed once no reader under the lock can hold
// it. Up to DISPATCH_LEVEL; takes IdentityLock.
BOOLEAN MPRPX_ReplaceImsiText(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const CHAR* Text,
                              _In_ ULONG Length)
{
    PCHAR copy = DMS_CopyOf(Adapter, reinterpret_cast<const UCHAR*>(Text), Length, MpIdentityImsi);
    if (copy == NULL)
        return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->IdentityLock, &irql);
    PVOID old = Adapter->IdentityText[MpIdentityImsi];
    Adapter->IdentityText[MpIdentityImsi] = copy;
    KeReleaseSpinLock(&Adapter->IdentityLock, irql);
    if (old != NULL)
        ExFreePool(old);
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "IMSI replaced: %u bytes", Length);
    return TRUE;
}

// Derives the carrier name from the second revision text. PASSIVE_LEVEL.
void MPRPX_SetCarrierNameFromId(_In_ MiniportAdapter* Adapter)
{
    PCSTR name = kUnknownCarrier;
    const CHAR* id = DMS_Text(Adapter, MpIdentityCarrierId);
    if (id != NULL)
    {
        WCHAR wide[kCarrierIdChars + 1];
        DMS_Widen(wide, kCarrierIdChars, id, DMS_Length(id, kCarrierIdChars + 1));
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, wide);
        ULONG value = 0;
        if (!NT_SUCCESS(RtlUnicodeStringToInteger(&text, 16, &value)))
            value = 0;
        ULONG index = (value >> 16) & 0xFF;
        if (index < kRpxCarrierNameRows)
            name = CarrierNameTable[index];
    }
    RtlZeroMemory(Adapter->ProviderName, sizeof(Adapter->ProviderName));
    RtlStringCbCopyA(Adapter->ProviderName, sizeof(Adapter->ProviderName), name);
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "carrier name %s", Adapter->ProviderName);
}

// The special-carrier test. Any IRQL; no lock.
BOOLEAN MPRPX_IsSpecialCarrier(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(strncmp(Adapter->ProviderName, kRpxSpecialCarrierName, sizeof(Adapter->ProviderName)) == 0);
}

// ---------------------------------------------------------------------------------------------
// Host power state

// Writes a one-byte TLV 0x01. Any IRQL.
USHORT MPRPX_BuildByteTlv(_In_opt_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                          _Out_writes_bytes_(4) PUCHAR Out, _In_ UCHAR Value)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    Out[0] = kByteTlvType;
    RpxPut16(Out + 1, 1);
    Out[3] = Value;
    return kByteTlvSize;
}

// Sends message 0x6010 past the control queue and waits up to 100 ms. PASSIVE_LEVEL.
void MPRPX_NotifyHostPowerState(_In_ MiniportAdapter* Adapter, _In_ UCHAR State)
{
    UCHAR clientId = Adapter->ClientId[RpxServiceDevice];
    if (clientId == 0)
    {
        // It would go out on client id 0 and wait for an answer that never comes.
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "host power state %u not sent: no device-management client id",
                  (ULONG)State);
        return;
    }
    PUCHAR m = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kHostStateBufferSize, kMpTagAdapter));
    if (m == NULL)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for the host power state message");
        return;
    }
    RtlZeroMemory(m, kHostStateMessageLength);
    m[0] = kRpxInterfaceType;
    RpxPut16(m + kRpxLengthOffset, (USHORT)(kHostStateMessageLength - 1));
    m[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    m[kRpxEnvelopeService] = RpxServiceDevice;
    m[kRpxEnvelopeClientId] = clientId;
    m[kRpxControlFlagsOffset] = 0;
    // The counter's low half as it comes, 0 included: the answer needs no OID record.
    RpxPut16(m + kRpxTransactionOffset, (USHORT)InterlockedIncrement(&Adapter->RpxTransactionCounter));
    RpxPut16(m + kRpxMessageIdOffset, kRpxDevHostState);
    RpxPut16(m + kRpxTlvLengthOffset, MPRPX_BuildByteTlv(Adapter, NULL, m + kRpxFirstTlvOffset, State));

    DmsWaiter waiter;
    DMS_ListWaiter(&waiter, Adapter, m);
    NTSTATUS status = MPUSB_SendControlMessage(Adapter, m, kHostStateMessageLength);
    ExFreePoolWithTag(m, kMpTagAdapter);
    if (status != STATUS_PENDING)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_ERROR, "host power state not sent: 0x%08x", (ULONG)status);
        if (!DMS_UnlistWaiter(&waiter))
            KeWaitForSingleObject(&waiter.Done, Executive, KernelMode, FALSE, NULL);
        return;
    }
    if (DMS_Wait(Adapter, &waiter, kHostStateTimeout) == STATUS_TIMEOUT)
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "host power state %u not acknowledged in 100 ms", (ULONG)State);
}

// ---------------------------------------------------------------------------------------------
// Response handlers

// Manufacturer (0x21). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevManufacturerRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok && Adapter->IdentityText[MpIdentityManufacturer] == NULL)
        DMS_CacheText(Adapter, MpIdentityManufacturer, DMS_AfterResult(Adapter, Message));
    DMS_FinishWaiter(Adapter, Context);
    if (Record == NULL || !DMS_Serves(Record, OID_GEN_VENDOR_DESCRIPTION, OID_WWAN_DEVICE_CAPS))
        return DMS_Outcome(ok);
    if (Record->Oid == OID_GEN_VENDOR_DESCRIPTION)
    {
        // An answer was copied: the subscriber-number step follows on the same record.
        if (DMS_AnswerVendorDescription(Adapter, Record))
            DMS_NextStep(Adapter, Record, RpxServiceDevice, kRpxDevMsisdn);
        return DMS_Outcome(ok);
    }
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_CapsStep(Record);
    if (caps != NULL)
    {
        const CHAR* text = DMS_Text(Adapter, MpIdentityManufacturer);
        DMS_Widen(caps->DeviceCaps.Manufacturer, kCapsTextChars, text, DMS_Length(text, kCapsTextChars + 1));
    }
    DMS_NextStep(Adapter, Record, RpxServiceDevice, kRpxDevModel);
    return DMS_Outcome(ok);
}

// Model (0x22). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevModelRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                        _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok && Adapter->IdentityText[MpIdentityModel] == NULL)
        DMS_CacheText(Adapter, MpIdentityModel, DMS_AfterResult(Adapter, Message));
    DMS_FinishWaiter(Adapter, Context);
    if (Record == NULL || !DMS_Serves(Record, OID_WWAN_DEVICE_CAPS))
        return DMS_Outcome(ok);
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_CapsStep(Record);
    if (caps != NULL)
    {
        const CHAR* model = DMS_Text(Adapter, MpIdentityModel);
        BOOLEAN standIn = FALSE;
        if (model != NULL && Adapter->MPModelId.Buffer != NULL && Adapter->MPModelId.Length != 0)
        {
            for (const auto& text : kModelIdStandIns)
                standIn = (BOOLEAN)(standIn || strcmp(model, text) == 0);
        }
        if (standIn)
        {
            ULONG chars = Adapter->MPModelId.Length / sizeof(WCHAR);
            if (chars > kCapsTextChars)
                chars = kCapsTextChars;
            RtlCopyMemory(caps->DeviceCaps.Model, Adapter->MPModelId.Buffer, chars * sizeof(WCHAR));
            caps->DeviceCaps.Model[chars] = 0;
        }
        else
        {
            DMS_Widen(caps->DeviceCaps.Model, kCapsTextChars, model, DMS_Length(model, kCapsTextChars + 1));
        }
    }
    DMS_NextStep(Adapter, Record, RpxServiceDevice, kRpxDevRevision);
    return DMS_Outcome(ok);
}

// Revision and carrier id (0x23); the last identity step of the device-capabilities chain.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevRevisionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok)
    {
        DMS_CacheText(Adapter, MpIdentityRevision, MPRPX_FindTlv(Adapter, Message, kRevisionTlv));
        DMS_CacheText(Adapter, MpIdentityCarrierId, MPRPX_FindTlv(Adapter, Message, kCarrierIdTlv));
    }
    MPRPX_SetCarrierNameFromId(Adapter);
    DMS_FinishWaiter(Adapter, Context);
    if (Record == NULL || !DMS_Serves(Record, OID_WWAN_DEVICE_CAPS))
        return DMS_Outcome(ok);
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_CapsStep(Record);
    const CHAR* revision = DMS_Text(Adapter, MpIdentityRevision);
    if (caps != NULL && revision != NULL)
    {
        const CHAR* second = DMS_Text(Adapter, MpIdentityCarrierId);
        ULONG length = DMS_Length(revision, kRpxIdentityTextLimit + 1);
        const CHAR* blank = static_cast<const CHAR*>(memchr(revision, ' ', length));
        const CHAR* text = revision;
        if (second != NULL && blank != NULL)
            length = (ULONG)(blank - revision) + 1; // up to and including the first blank
        else if (second != NULL)
        {
            text = second;
            length = DMS_Length(second, kRpxIdentityTextLimit + 1);
        }
        DMS_Widen(caps->DeviceCaps.FirmwareInfo, kCapsTextChars, text, length);
    }
    return DMS_Outcome(ok);
}

// Subscriber numbers (0x24). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevMsisdnRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok)
    {
        DMS_CacheText(Adapter, MpIdentityMsisdn, MPRPX_FindTlv(Adapter, Message, kMsisdnTlv));
        DMS_CacheText(Adapter, MpIdentityMin, MPRPX_FindTlv(Adapter, Message, kMinTlv));
        if (Adapter->IdentityText[MpIdentityImsi] == NULL)
        {
            ULONG length = 0;
            const UCHAR* imsi = DMS_TlvValue(MPRPX_FindTlv(Adapter, Message, kImsiTlv), &length);
            if (imsi != NULL && length != 0)
                MPRPX_ReplaceImsiText(Adapter, reinterpret_cast<const CHAR*>(imsi), length);
        }
        MPRPX_BuildDeviceInfoBlock(Adapter);
    }
    DMS_FinishWaiter(Adapter, Context);
    // The ready-state chain's branch of this answer belongs to the ready-state module.
    if (Record == NULL || Record->Oid == OID_WWAN_READY_INFO || !DMS_Serves(Record, OID_GEN_VENDOR_DESCRIPTION))
        return DMS_Outcome(ok);
    if (ok)
        DMS_AnswerVendorDescription(Adapter, Record);
    else
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return DMS_Outcome(ok);
}

// Serial numbers (0x25); read even from an answer that reports an error. PASSIVE_LEVEL (pump).
UCHAR MPRPX_DevSerialNumbersRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    DMS_CacheSerial(Adapter, Adapter->Esn, MPRPX_FindTlv(Adapter, Message, kEsnTlv), "ESN");
    DMS_CacheSerial(Adapter, Adapter->Imei, MPRPX_FindTlv(Adapter, Message, kImeiTlv), "IMEI");
    DMS_CacheSerial(Adapter, Adapter->Meid, MPRPX_FindTlv(Adapter, Message, kMeidTlv), "MEID");
    DMS_FinishWaiter(Adapter, Context);
    if (Record == NULL || !DMS_Serves(Record, OID_WWAN_DEVICE_CAPS))
        return DMS_Outcome(ok);
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_CapsStep(Record);
    if (caps != NULL)
    {
        const CHAR* id = NULL;
        if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2)
            id = Adapter->Meid[0] != 0 ? Adapter->Meid : Adapter->Esn;
        else if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
            id = Adapter->Imei;
        if (id != NULL)
            DMS_Widen(caps->DeviceCaps.DeviceId, kCapsDeviceIdChars, id, DMS_Length(id, kMpIdentityFieldSize));
    }
    DMS_NextStep(Adapter, Record, RpxServiceSms, kSmsCapsMessage);
    return DMS_Outcome(ok);
}

// Hardware revision (0x2C); serves no OID. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevHardwareRevisionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok)
        DMS_CacheText(Adapter, MpIdentityHardwareRevision, MPRPX_FindTlv(Adapter, Message, kHardwareRevisionTlv));
    DMS_FinishWaiter(Adapter, Context);
    return DMS_Outcome(ok);
}

// IMSI (0x43): every good answer replaces the cached IMSI. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevImsiRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok && RpxGet16(Message + kRpxMessageTlvLength) > kImsiAnswerMinimumArea)
    {
        // The TLV's own length, which the walker has checked against the area; anything behind
        // it is not part of the IMSI.
        ULONG length = 0;
        const UCHAR* imsi = DMS_TlvValue(DMS_AfterResult(Adapter, Message), &length);
        if (imsi != NULL && length != 0 && MPRPX_ReplaceImsiText(Adapter, reinterpret_cast<const CHAR*>(imsi), length))
            MPRPX_BuildDeviceInfoBlock(Adapter);
    }
    DMS_FinishWaiter(Adapter, Context);
    // The ready-state chain's branch of this answer belongs to the ready-state module.
    if (Record != NULL && Record->Oid != OID_WWAN_READY_INFO)
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return DMS_Outcome(ok);
}

// Host power state answer (0x6010): only a good answer ends the sender's wait. PASSIVE_LEVEL.
UCHAR MPRPX_DevHostStateRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok)
        DMS_FinishWaiter(Adapter, Context);
    return DMS_Outcome(ok);
}

// ---------------------------------------------------------------------------------------------
// Set records waiting for an indication

// The first in-use set record whose OID the indication MessageId finishes. Up to DISPATCH_LEVEL;
// takes the OidRequestRecord lock.
OidRequestRecord* MPRPX_FindSetRecordAwaitingIndication(_In_ MiniportAdapter* Adapter, _In_ USHORT MessageId)
{
    NDIS_OID first = 0;
    NDIS_OID second = 0;
    switch (MessageId)
    {
    case kSmsNewMessageIndication:
        first = OID_WWAN_SMS_READ;
        break;
    case kDataSessionIndication:
        first = OID_WWAN_CONNECT;
        break;
    case kNetServingSystemIndication:
    case kNetSystemInfoIndication:
        first = OID_WWAN_REGISTER_STATE;
        second = OID_WWAN_PACKET_SERVICE;
        break;
    default:
        return NULL;
    }
    OidRequestRecord* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    for (PLIST_ENTRY l = Adapter->OidRecordInUseList.Flink; l != &Adapter->OidRecordInUseList; l = l->Flink)
    {
        OidRequestRecord* r = CONTAINING_RECORD(l, OidRequestRecord, Link);
        if (r->SetFlag != 0 && (r->Oid == first || (second != 0 && r->Oid == second)))
        {
            found = r;
            break;
        }
    }
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
    return found;
}

USHORT MPRPX_BuildDevSetOperatingModeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                         _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    UNREFERENCED_PARAMETER(Message);
    return 0;
}

USHORT MPRPX_BuildDevDepersonalizeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                      _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    UNREFERENCED_PARAMETER(Message);
    return 0;
}

USHORT MPRPX_BuildDevUnblockCkTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    UNREFERENCED_PARAMETER(Message);
    return 0;
}
