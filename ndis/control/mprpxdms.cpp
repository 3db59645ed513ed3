// The device-management service: the start-up identity chain, the caches of the identity texts
// and serial numbers, the carrier name, the device information block, the host power state
// message, the lookup of the set request an indication finishes; the device-capabilities chain,
// the ready-state chain with the SIM condition, the radio state, and the modem's event reports.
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
#include "../miniport/mpoid.h"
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

// The result TLV and one TLV header: what a 0x43 answer must exceed to carry an IMSI.
constexpr ULONG kImsiAnswerMinimumArea = 10;
// The TLV behind the result TLV.
constexpr LONG kAfterResultTlvIndex = 1;

// Waits.
constexpr LONGLONG kIdentityTimeout = -15 * 1000 * 10000LL; // 15 s
constexpr LONGLONG kHostStateTimeout = -100 * 10000LL;       // 100 ms

// The host power state message.
constexpr ULONG kHostStateBufferSize = 4132;
constexpr ULONG kHostStateMessageLength = kRpxMinimumMessage + kRpxByteTlvSize;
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
    if (value == NULL || length == 0 || ReadPointerNoFence(&Adapter->IdentityText[Slot]) != NULL)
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
    return static_cast<const CHAR*>(ReadPointerNoFence(&Adapter->IdentityText[Slot]));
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
    NTSTATUS status = MPRPX_BuildEnvelope(Adapter, RpxServiceDevice, ReadUCharNoFence(&Adapter->ClientId[RpxServiceDevice]), payload,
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
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceDevice]) == 0)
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
    // Exchanged whole: the pump looks whether an IMSI is cached without the lock.
    PVOID old = InterlockedExchangePointer(&Adapter->IdentityText[MpIdentityImsi], copy);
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
                          _Out_writes_bytes_(kRpxByteTlvSize) PUCHAR Out, _In_ UCHAR Value)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    Out[0] = kByteTlvType;
    RpxPut16(Out + 1, 1);
    Out[3] = Value;
    return kRpxByteTlvSize;
}

// Sends message 0x6010 past the control queue and waits up to 100 ms. PASSIVE_LEVEL.
void MPRPX_NotifyHostPowerState(_In_ MiniportAdapter* Adapter, _In_ UCHAR State)
{
    UCHAR clientId = ReadUCharNoFence(&Adapter->ClientId[RpxServiceDevice]);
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
// Ready state, SIM condition and radio state: what the handlers below share

namespace
{

// Device-capabilities answer, TLV 0x01 behind the result: byte offsets in its value.
constexpr ULONG kCapsVoiceOffset = 8;
constexpr ULONG kCapsSimOffset = 9;
constexpr ULONG kCapsCountOffset = 10;
constexpr ULONG kCapsCodesOffset = 11;
constexpr UCHAR kCapsVoiceSeparate = 1;     // modem's code for separate voice and data
constexpr UCHAR kCapsVoiceSimultaneous = 3; // and for simultaneous voice and data
constexpr UCHAR kCapsSimLogical = 1;
// Radio-interface codes: 1 and 2 are 3GPP2, 4, 5 and 8 are 3GPP; others are not counted.
constexpr UCHAR kRadio3gpp2Codes[] = {1, 2};
constexpr UCHAR kRadio3gppCodes[] = {4, 5, 8};

// Band capability: a u64 band mask leads the value behind the result.
constexpr ULONG kBandMaskSize = sizeof(ULONG64);

// Operating-mode answer: the hardware-restriction TLV and its "hardware radio off" value.
constexpr UCHAR kHardwareRestrictionTlv = 0x11;
constexpr UCHAR kHardwareRadioOff = 1;
constexpr UCHAR kModeUnusableFirst = 2;
constexpr UCHAR kModeUnusableLast = 5;

// Radio-state set: RadioAction in NDIS_WWAN_SET_RADIO_STATE, and the modem's "no effect" error,
// answered by asking the state afresh.
constexpr ULONG kRadioActionOffset = FIELD_OFFSET(NDIS_WWAN_SET_RADIO_STATE, RadioAction);
constexpr USHORT kRadioSetNoEffectError = 83;
static_assert(sizeof(NDIS_WWAN_RADIO_STATE) == kReqSizeRadioState, "the radio-state block is 16 bytes");

// Ready-info fields.
constexpr ULONG kSubscriberIdChars = 15;
constexpr ULONG kTelephoneNumberChars = 15;
constexpr ULONG kSimIccIdChars = 20;
constexpr UCHAR kCdmaShortMessageSize = 159;
constexpr ULONG kTelephoneNumberBytes = WWAN_TELNUM_LEN * sizeof(WCHAR);
static_assert(WWAN_SUBSCRIBERID_LEN == kSubscriberIdChars + 1 && WWAN_SIMICCID_LEN == kSimIccIdChars + 1,
              "subscriber id and ICCID fields");
static_assert(sizeof(NDIS_WWAN_READY_INFO) == kReqSizeReadyInfo && kTelephoneNumberBytes == 32,
              "ready info is 96 bytes plus 32 per telephone number");
static_assert(kMpIccidTextSize > kSimIccIdChars, "the ICCID cache holds a whole SimIccId");
// The subscriber identity the special carrier's firmware stands for when its IMSI read fails.
constexpr char kSpecialCarrierImsi[] = "440100123456789";

// Activation state: a u16 behind the result.
constexpr ULONG kActivationSize = sizeof(USHORT);

// The packet-data step of the device-capabilities chain (mobile-IP mode).
constexpr USHORT kDataMobileIpMode = 0x2F;

// SIM card service messages of the ready-state chain.
constexpr USHORT kCardReadTransparent = 0x20;
constexpr USHORT kCardRegisterEvents = 0x2E;
constexpr USHORT kCardStatus = 0x2F;
constexpr USHORT kDevPinStatus = 0x2B;

// The deferred registration retry.
constexpr ULONG kDeferredRegistrationDelay = 15000; // ms

// Event report indication TLVs and the value bytes each must carry.
constexpr UCHAR kReportPin1Tlv = 0x11;
constexpr UCHAR kReportActivationTlv = 0x13;
constexpr UCHAR kReportOperatingModeTlv = 0x14;
constexpr UCHAR kReportCardStateTlv = 0x15;
constexpr UCHAR kReportWirelessDisableTlv = 0x16;
constexpr UCHAR kPin1NeedsEntry = 1;
constexpr UCHAR kPin1NeedsPuk = 4;

struct ReportField
{
    BOOLEAN Present;
    USHORT Value;
};

// What one event report carries.
struct EventReport
{
    ReportField Pin1;
    ReportField Activation;
    ReportField OperatingMode;
    ReportField CardState;
    ReportField WirelessDisable;
};

// The result and error code of an answer; TRUE on success. Traces a failure.
BOOLEAN DMS_Result(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Error)
{
    USHORT result = 0;
    *Error = 0;
    if (MPRPX_GetResult(Adapter, Message, &result, Error) && result == kRpxResultSuccess)
        return TRUE;
    DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "device-management 0x%04x answered result %u error %u",
              (ULONG)RpxGet16(Message), (ULONG)result, (ULONG)*Error);
    return FALSE;
}

// The first value byte of the TLV behind the result; FALSE (traced) when it is not there.
BOOLEAN DMS_FirstValueByte(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUCHAR Value)
{
    ULONG length = 0;
    const UCHAR* value = DMS_TlvValue(DMS_AfterResult(Adapter, Message), &length);
    *Value = 0;
    if (value == NULL || length < 1)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard 0x%04x answer: no value behind the result",
                  (ULONG)RpxGet16(Message));
        return FALSE;
    }
    *Value = value[0];
    return TRUE;
}

BOOLEAN DMS_ModeUnusable(_In_ UCHAR Mode)
{
    return (BOOLEAN)(Mode >= kModeUnusableFirst && Mode <= kModeUnusableLast);
}

BOOLEAN DMS_IsOneOf(_In_ UCHAR Code, _In_reads_(Count) const UCHAR* Codes, _In_ ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i)
        if (Codes[i] == Code)
            return TRUE;
    return FALSE;
}

// Queues one request of the ready-state chain on Record (or unbound); a request that cannot be
// queued leaves the record to complete as it stands.
void DMS_Queue(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ UCHAR Service,
               _In_ USHORT MessageId, _In_opt_ PRPX_TLV_BUILDER Builder = NULL)
{
    (void)MPRPX_QueueAndSend(Adapter, Record, Service, MessageId, Builder);
}

// The ready state that a usable SIM reports: DeviceLocked while a personalization lock holds.
ULONG DMS_UsableReadyState(_In_ const MiniportAdapter* Adapter)
{
    return Adapter->PersonalizationLock == kMpPersonalizationLocked ? (ULONG)WwanReadyStateDeviceLocked
                                                                      : (ULONG)WwanReadyStateInitialized;
}

// The cached ready-info block, whose ReadyState is the cached ready state.
WWAN_READY_INFO* DMS_CachedReady(_In_ MiniportAdapter* Adapter)
{
    return &Adapter->ReadyInfo.ReadyInfo;
}

// Writes up to 15 characters of an 8-bit text as a telephone number into Slot. Any IRQL.
void DMS_PutNumber(_Out_writes_(WWAN_TELNUM_LEN) PWCHAR Slot, _In_ const CHAR* Text)
{
    DMS_Widen(Slot, kTelephoneNumberChars, Text, DMS_Length(Text, kTelephoneNumberChars + 1));
}

// The first telephone number slot of a READY_INFO record's indication (behind the record), or
// NULL when the buffer has no room for it.
PWCHAR DMS_RecordNumberSlot(_In_ OidRequestRecord* Record)
{
    if (Record->IndicationBuffer == NULL ||
        kReqIndicationBufferSize < sizeof(NDIS_WWAN_READY_INFO) + kTelephoneNumberBytes)
        return NULL;
    return reinterpret_cast<PWCHAR>(static_cast<PUCHAR>(Record->IndicationBuffer) + sizeof(NDIS_WWAN_READY_INFO));
}

// The MSISDN as a READY_INFO record's first telephone number: the list grows by one entry and the
// indication by 32 bytes. A record that lists one already keeps it.
void DMS_RecordMsisdn(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                      _Inout_ PNDIS_WWAN_READY_INFO Info)
{
    const CHAR* msisdn = DMS_Text(Adapter, MpIdentityMsisdn);
    PWCHAR slot = DMS_RecordNumberSlot(Record);
    if (msisdn == NULL || slot == NULL || Info->ReadyInfo.TNListHeader.ElementCount != 0)
        return;
    Info->ReadyInfo.TNListHeader.ElementType = WwanStructTN;
    DMS_PutNumber(slot, msisdn);
    Info->ReadyInfo.TNListHeader.ElementCount++;
    Record->IndicationSize += (LONG)kTelephoneNumberBytes;
}

// The MSISDN as the cached block's only telephone number.
void DMS_CacheMsisdn(_In_ MiniportAdapter* Adapter)
{
    const CHAR* msisdn = DMS_Text(Adapter, MpIdentityMsisdn);
    if (msisdn == NULL)
        return;
    DMS_PutNumber(Adapter->ReadyInfoTelephoneNumber[0], msisdn);
    DMS_CachedReady(Adapter)->TNListHeader.ElementType = WwanStructTN;
    DMS_CachedReady(Adapter)->TNListHeader.ElementCount = kMpReadyInfoTelephoneNumbers;
    Adapter->ReadyInfoTelephoneNumbers = kMpReadyInfoTelephoneNumbers;
}

// Puts the cached IMSI into a subscriber id field; FALSE when no IMSI is cached.
BOOLEAN DMS_PutImsi(_In_ MiniportAdapter* Adapter, _Out_writes_(WWAN_SUBSCRIBERID_LEN) PWCHAR SubscriberId)
{
    CHAR imsi[kSubscriberIdChars + 1];
    ULONG length = MPRPX_CopyIdentityText(Adapter, MpIdentityImsi, imsi, sizeof(imsi));
    if (length == 0)
        return FALSE;
    DMS_Widen(SubscriberId, kSubscriberIdChars, imsi, length);
    return TRUE;
}

// The special carrier's stand-in IMSI, cached unless an IMSI was read. FALSE without memory.
BOOLEAN DMS_UseSpecialCarrierImsi(_In_ MiniportAdapter* Adapter)
{
    CHAR probe[2];
    if (MPRPX_CopyIdentityText(Adapter, MpIdentityImsi, probe, sizeof(probe)) != 0)
        return TRUE;
    if (!MPRPX_ReplaceImsiText(Adapter, kSpecialCarrierImsi, sizeof(kSpecialCarrierImsi) - 1))
        return FALSE;
    MPRPX_BuildDeviceInfoBlock(Adapter);
    return TRUE;
}

// Caches the ICCID while none is cached and returns the answer's text (NULL when it has none)
// with its length cut to what SimIccId holds.
const CHAR* DMS_TakeIccid(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PULONG Length)
{
    ULONG length = 0;
    const UCHAR* value = DMS_TlvValue(DMS_AfterResult(Adapter, Message), &length);
    *Length = 0;
    if (value == NULL || length == 0)
        return NULL;
    if (length > kSimIccIdChars)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "ICCID of %u bytes cut to %u", length, kSimIccIdChars);
        length = kSimIccIdChars;
    }
    if (Adapter->IccidText[0] == 0)
    {
        RtlCopyMemory(Adapter->IccidText, value, length);
        Adapter->IccidText[length] = 0;
    }
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "ICCID read: %u characters", length);
    *Length = length;
    return reinterpret_cast<const CHAR*>(value);
}

// The ready state an ICCID answer reports outside a chain: 1 for a ready SIM, 6 for one that
// waits for its PIN; 0 when neither.
ULONG DMS_IccidReadyState(_In_ const MiniportAdapter* Adapter)
{
    if (Adapter->SimCondition == MpSimReady)
        return DMS_UsableReadyState(Adapter);
    if (Adapter->SimCondition == MpSimPinRequired)
        return WwanReadyStateDeviceLocked;
    return WwanReadyStateOff;
}

// The radio-state indication prepared on a RADIO_STATE record, or NULL.
PNDIS_WWAN_RADIO_STATE DMS_RadioOf(_In_ OidRequestRecord* Record)
{
    if (Record->Oid != OID_WWAN_RADIO_STATE || Record->IndicationBuffer == NULL ||
        Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_RADIO_STATE))
        return NULL;
    return static_cast<PNDIS_WWAN_RADIO_STATE>(Record->IndicationBuffer);
}

// Record status and the prepared indication's uStatus.
void DMS_SetRadioStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status)
{
    Record->CompletionStatus = Status;
    PNDIS_WWAN_RADIO_STATE radio = DMS_RadioOf(Record);
    if (radio != NULL)
        radio->uStatus = (WWAN_STATUS)Status;
}

// The hardware-restriction flag of an operating-mode answer: TRUE when the hardware radio is off.
BOOLEAN DMS_HardwareRadioOff(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message)
{
    ULONG length = 0;
    const UCHAR* value = DMS_TlvValue(MPRPX_FindTlv(Adapter, Message, kHardwareRestrictionTlv), &length);
    return (BOOLEAN)(value != NULL && length >= 1 && value[0] == kHardwareRadioOff);
}

// Indicates the cached ready-info block with ReadyState (which it caches). An adapter that NDIS
// has not handed its handle yet only caches it. PASSIVE_LEVEL (pump thread).
void DMS_IndicateReady(_In_ MiniportAdapter* Adapter, _In_ ULONG ReadyState)
{
    if (Adapter->MiniportAdapterHandle == NULL)
    {
        DMS_CachedReady(Adapter)->ReadyState = (WWAN_READY_STATE)ReadyState;
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "ready state %u not indicated: no NDIS handle", ReadyState);
        return;
    }
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "indicate ready state %u", ReadyState);
    MPOID_IndicateReadyInfo(Adapter, ReadyState);
}

// Indicates the cached radio-state block. PASSIVE_LEVEL (pump thread).
void DMS_IndicateRadioState(_In_ MiniportAdapter* Adapter)
{
    PNDIS_WWAN_RADIO_STATE radio = &Adapter->RadioStateCache;
    radio->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    radio->Header.Revision = NDIS_WWAN_RADIO_STATE_REVISION_1;
    radio->Header.Size = (USHORT)sizeof(NDIS_WWAN_RADIO_STATE);
    radio->uStatus = WWAN_STATUS_SUCCESS;
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "radio state hardware %u software %u",
              (ULONG)radio->RadioState.HwRadioState, (ULONG)radio->RadioState.SwRadioState);
    if (Adapter->MiniportAdapterHandle != NULL)
        MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_RADIO_STATE, radio, sizeof(*radio));
}

// The action of a radio-state set record: TRUE with *On when the input holds a valid action.
BOOLEAN DMS_RadioAction(_In_opt_ const OidRequestRecord* Record, _Out_ PBOOLEAN On)
{
    *On = FALSE;
    if (Record == NULL || Record->SetFlag == 0 || Record->InformationBuffer == NULL ||
        Record->BufferLength < kRadioActionOffset + sizeof(ULONG))
        return FALSE;
    ULONG action = RpxGet32(static_cast<const UCHAR*>(Record->InformationBuffer) + kRadioActionOffset);
    if (action != WwanRadioOff && action != WwanRadioOn)
        return FALSE;
    *On = (BOOLEAN)(action == WwanRadioOn);
    return TRUE;
}

// Marks a failed device-capabilities step: the record and the indication carry the failure.
void DMS_CapsFailed(_Inout_ OidRequestRecord* Record)
{
    Record->CompletionStatus = WWAN_STATUS_FAILURE;
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_Caps(Record);
    if (caps != NULL)
        caps->uStatus = WWAN_STATUS_FAILURE;
}

// The value behind the result of a device-capabilities step, when the answer succeeded and the
// value holds at least Need bytes; otherwise NULL, and a record of the chain is marked failed.
const UCHAR* DMS_CapsValue(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                           _Inout_opt_ OidRequestRecord* Record, _In_ ULONG Need, _Out_ PULONG Length)
{
    USHORT error = 0;
    *Length = 0;
    const UCHAR* value = NULL;
    if (DMS_Result(Adapter, Message, &error))
    {
        value = DMS_TlvValue(DMS_AfterResult(Adapter, Message), Length);
        if (value == NULL || *Length < Need)
        {
            DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard short 0x%04x answer: want %u, got %u",
                      (ULONG)RpxGet16(Message), Need, *Length);
            value = NULL;
        }
    }
    if (value == NULL && Record != NULL && Record->Oid == OID_WWAN_DEVICE_CAPS)
        DMS_CapsFailed(Record);
    return value;
}

// Reads the TLVs of an event report by their declared lengths; a TLV too short for its field is
// left out. Any IRQL.
void DMS_ReadEventReport(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ EventReport* Report)
{
    RtlZeroMemory(Report, sizeof(*Report));
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        ULONG length = 0;
        const UCHAR* value = DMS_TlvValue(tlv, &length);
        ReportField* field = NULL;
        ULONG need = 1;
        switch (tlv->Type)
        {
        case kReportPin1Tlv:
            field = &Report->Pin1;
            break;
        case kReportActivationTlv:
            field = &Report->Activation;
            need = kActivationSize;
            break;
        case kReportOperatingModeTlv:
            field = &Report->OperatingMode;
            break;
        case kReportCardStateTlv:
            field = &Report->CardState;
            break;
        case kReportWirelessDisableTlv:
            field = &Report->WirelessDisable;
            break;
        default:
            continue;
        }
        if (length < need)
        {
            DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "event report: discard TLV 0x%02x of %u bytes, want %u",
                      (ULONG)tlv->Type, length, need);
            continue;
        }
        field->Present = TRUE;
        field->Value = need == kActivationSize ? RpxGet16(value) : value[0];
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared ready-state routines

// The WWAN status of the SIM condition among Checks. Any IRQL; no lock.
NTSTATUS MPRPX_SimConditionStatus(_In_ const MiniportAdapter* Adapter, _In_ ULONG Checks)
{
    ULONG condition = Adapter->SimCondition;
    BOOLEAN checked = (BOOLEAN)(condition < 31 && (Checks & (1u << condition)) != 0);
    if (checked)
    {
        switch (condition)
        {
        case MpSimNotInitialised:
            return WWAN_STATUS_NOT_INITIALIZED;
        case MpSimBad:
            return WWAN_STATUS_BAD_SIM;
        case MpSimNotInserted:
            return WWAN_STATUS_SIM_NOT_INSERTED;
        case MpSimPinRequired:
            return WWAN_STATUS_PIN_REQUIRED;
        default:
            break;
        }
    }
    if ((Checks & kRpxSimCheckLock) != 0 && Adapter->PersonalizationLock == kMpPersonalizationLocked)
        return WWAN_STATUS_PIN_REQUIRED;
    return STATUS_SUCCESS;
}

// Applies the SIM condition to a record. Any IRQL; no lock.
void MPRPX_ApplySimCondition(_In_ const MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ ULONG Checks)
{
    NTSTATUS status = MPRPX_SimConditionStatus(Adapter, Checks);
    if (status == STATUS_SUCCESS)
        return;
    Record->CompletionStatus = status;
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)) &&
        Record->Oid != OID_WWAN_READY_INFO)
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset, (ULONG)status);
}

// Device management 0x01, then SIM card 0x2E. PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_SendEventRegistrations(_In_ MiniportAdapter* Adapter)
{
    DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevEventReport, MPRPX_BuildDevEventReportTlv);
    DMS_Queue(Adapter, NULL, RpxServiceCard, kCardRegisterEvents, MPRPX_BuildCardRegisterEventsTlv);
}

// The card query. PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_QueueCardQuery(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) != 0)
        DMS_Queue(Adapter, Record, RpxServiceCard, kCardStatus);
    else
        DMS_Queue(Adapter, Record, RpxServiceDevice, kRpxDevCardState);
}

// The ICCID read. PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_QueueIccidRead(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) != 0)
        DMS_Queue(Adapter, Record, RpxServiceCard, kCardReadTransparent, MPRPX_BuildCardReadIccidTlv);
    else
        DMS_Queue(Adapter, Record, RpxServiceDevice, kRpxDevIccid);
}

// The READY_INFO record's indication. Any IRQL.
PNDIS_WWAN_READY_INFO MPRPX_ReadyInfoOf(_In_opt_ OidRequestRecord* Record)
{
    if (Record == NULL || Record->Oid != OID_WWAN_READY_INFO || Record->IndicationBuffer == NULL ||
        Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_READY_INFO))
        return NULL;
    return static_cast<PNDIS_WWAN_READY_INFO>(Record->IndicationBuffer);
}

// Ready state and SIM condition of a chain step. Any IRQL; no lock.
void MPRPX_SetReadyState(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record,
                         _In_ ULONG ReadyState, _In_ ULONG SimCondition)
{
    Adapter->SimCondition = SimCondition;
    DMS_CachedReady(Adapter)->ReadyState = (WWAN_READY_STATE)ReadyState;
    PNDIS_WWAN_READY_INFO info = MPRPX_ReadyInfoOf(Record);
    if (info != NULL)
        info->ReadyInfo.ReadyState = (WWAN_READY_STATE)ReadyState;
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "ready state %u, SIM condition %u", ReadyState, SimCondition);
}

// Arms the deferred registration retry. Up to DISPATCH_LEVEL; takes the control-transaction lock.
void MPRPX_ArmDeferredRegistration(_In_ MiniportAdapter* Adapter)
{
    MPRPX_ArmDeferredRegistrationAfter(Adapter, kDeferredRegistrationDelay);
}

// Arms the deferred registration retry after Milliseconds. Up to DISPATCH_LEVEL; takes the
// control-transaction lock.
void MPRPX_ArmDeferredRegistrationAfter(_In_ MiniportAdapter* Adapter, _In_ ULONG Milliseconds)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Adapter->DeferredRegistrationRuns < kMpDeferredRegistrationRuns && Adapter->DeferredRegistrationInterval == 0 &&
        MPMAIN_ArmTimerLocked(Adapter, &Adapter->DeferredRegistrationTimer, Milliseconds,
                              &Adapter->DeferredRegistrationReferenced))
        Adapter->DeferredRegistrationInterval = Milliseconds;
    ULONG runs = Adapter->DeferredRegistrationRuns;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "deferred registration retry: %u runs so far", runs);
}

// Band mask to WWAN band classes. Any IRQL.
ULONG MPRPX_MapBandMask(_In_ ULONG64 Mask)
{
    struct BandRow
    {
        UCHAR Bits[4];
        UCHAR Count;
        ULONG Class;
    };
    static const BandRow rows[] = {
        {{0, 1}, 2, WWAN_BAND_CLASS_0},          {{2, 22}, 2, WWAN_BAND_CLASS_I},
        {{3, 21, 23}, 3, WWAN_BAND_CLASS_II},    {{4, 7, 24}, 3, WWAN_BAND_CLASS_III},
        {{5, 25}, 2, WWAN_BAND_CLASS_IV},        {{6}, 1, WWAN_BAND_CLASS_V},
        {{19, 26}, 2, WWAN_BAND_CLASS_V},        {{27, 10}, 2, WWAN_BAND_CLASS_VI},
        {{11, 48}, 2, WWAN_BAND_CLASS_VII},      {{8, 9, 12, 49}, 4, WWAN_BAND_CLASS_VIII},
        {{13, 50}, 2, WWAN_BAND_CLASS_IX},       {{14}, 1, WWAN_BAND_CLASS_X},
        {{15}, 1, WWAN_BAND_CLASS_XI},           {{28}, 1, WWAN_BAND_CLASS_XII},
        {{29}, 1, WWAN_BAND_CLASS_XIV},          {{31}, 1, WWAN_BAND_CLASS_XV},
        {{56}, 1, WWAN_BAND_CLASS_XVI},          {{57}, 1, WWAN_BAND_CLASS_XVII},
    };
    ULONG classes = 0;
    for (const BandRow& row : rows)
        for (UCHAR i = 0; i < row.Count; ++i)
            if ((Mask >> row.Bits[i]) & 1)
                classes |= row.Class;
    return classes;
}

// Device management 0x2E for a radio-state set. Any IRQL.
USHORT MPRPX_BuildDevSetOperatingModeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                         _Inout_ PUCHAR Message)
{
    RpxPut16(Message + kRpxMessageTlvLength, 0);
    BOOLEAN on = FALSE;
    if (!DMS_RadioAction(Record, &on))
    {
        // No TLV: the modem refuses the request and the set fails.
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "radio set without a valid radio action");
        return 0;
    }
    USHORT bytes = MPRPX_BuildByteTlv(Adapter, Record, Message + kRpxMessageHeaderSize,
                                      on ? kRpxOperatingModeOnline : kRpxOperatingModeOffline);
    RpxPut16(Message + kRpxMessageTlvLength, bytes);
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Device capabilities, ready state and radio state: the handlers

namespace
{

// The ready-state step of a subscriber-numbers answer (0x24) on a READY_INFO record.
void DMS_MsisdnReadyStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok)
{
    PNDIS_WWAN_READY_INFO info = MPRPX_ReadyInfoOf(Record);
    if (info == NULL)
        return;
    UCHAR family = Adapter->NetworkFamily;
    if (!Ok)
    {
        if (family == kMpNetworkFamily3gpp2)
        {
            if (Adapter->PersonalizationLock == kMpPersonalizationLocked)
            {
                MPRPX_SetReadyState(Adapter, Record, WwanReadyStateDeviceLocked, MpSimReady);
                MPRPX_QueueIccidRead(Adapter, Record);
            }
            else
            {
                MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
                if (Adapter->Cdma3gpp2Mark != 0)
                    MPRPX_ArmDeferredRegistration(Adapter);
            }
            MPRPX_SendEventRegistrations(Adapter);
        }
        else if (family == kMpNetworkFamily3gpp)
        {
            MPRPX_SetReadyState(Adapter, Record, DMS_UsableReadyState(Adapter), MpSimReady);
            MPRPX_QueueIccidRead(Adapter, Record);
            MPRPX_ArmDeferredRegistration(Adapter);
        }
        return;
    }
    if (family == kMpNetworkFamily3gpp2)
    {
        DMS_RecordMsisdn(Adapter, Record, info);
        const CHAR* min = DMS_Text(Adapter, MpIdentityMin);
        if (min == NULL)
        {
            MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
            MPRPX_SendEventRegistrations(Adapter);
            return;
        }
        DMS_Widen(info->ReadyInfo.SubscriberId, kSubscriberIdChars, min, DMS_Length(min, kSubscriberIdChars + 1));
        info->ReadyInfo.CdmaShortMsgSize = kCdmaShortMessageSize;
    }
    else if (family == kMpNetworkFamily3gpp)
    {
        DMS_RecordMsisdn(Adapter, Record, info);
        if (!DMS_PutImsi(Adapter, info->ReadyInfo.SubscriberId) && !MPRPX_IsSpecialCarrier(Adapter))
            return;
    }
    else
    {
        return;
    }
    MPRPX_SetReadyState(Adapter, Record, DMS_UsableReadyState(Adapter), MpSimReady);
    MPRPX_QueueIccidRead(Adapter, Record);
}

// A subscriber-numbers answer outside a chain: the cached block follows it.
void DMS_MsisdnUnbound(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Ok)
{
    UCHAR family = Adapter->NetworkFamily;
    WWAN_READY_INFO* cached = DMS_CachedReady(Adapter);
    if (!Ok)
    {
        if (family == kMpNetworkFamily3gpp)
        {
            Adapter->SimCondition = MpSimReady;
            MPRPX_QueueIccidRead(Adapter, NULL);
            MPRPX_ArmDeferredRegistration(Adapter);
        }
        else if (MpIs3gpp2Marked(Adapter))
        {
            MPRPX_ArmDeferredRegistration(Adapter);
        }
        return;
    }
    if (family == kMpNetworkFamily3gpp2)
    {
        DMS_CacheMsisdn(Adapter);
        const CHAR* min = DMS_Text(Adapter, MpIdentityMin);
        if (min == NULL)
            return;
        DMS_Widen(cached->SubscriberId, kSubscriberIdChars, min, DMS_Length(min, kSubscriberIdChars + 1));
        cached->CdmaShortMsgSize = kCdmaShortMessageSize;
    }
    else if (family == kMpNetworkFamily3gpp)
    {
        DMS_CacheMsisdn(Adapter);
        if (!DMS_PutImsi(Adapter, cached->SubscriberId))
            return;
    }
    else
    {
        return;
    }
    Adapter->SimCondition = MpSimReady;
    MPRPX_QueueIccidRead(Adapter, NULL);
}

// The ready-state step of an IMSI answer (0x43) on a READY_INFO record; only 3GPP goes on.
void DMS_ImsiReadyStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok)
{
    PNDIS_WWAN_READY_INFO info = MPRPX_ReadyInfoOf(Record);
    if (info == NULL || Adapter->NetworkFamily != kMpNetworkFamily3gpp)
        return;
    if (Ok)
    {
        if (!DMS_PutImsi(Adapter, info->ReadyInfo.SubscriberId))
        {
            Adapter->SimCondition = MpSimNotInitialised;
            MPRPX_SendEventRegistrations(Adapter);
            return;
        }
    }
    else if (Adapter->PersonalizationLock == kMpPersonalizationLocked)
    {
        // A locked SIM hides its identity: no subscriber id, and the device says it is locked.
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateDeviceLocked, Adapter->SimCondition);
    }
    else if (MPRPX_IsSpecialCarrier(Adapter) && DMS_UseSpecialCarrierImsi(Adapter))
    {
        DMS_PutImsi(Adapter, info->ReadyInfo.SubscriberId);
    }
    else
    {
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
        MPRPX_SendEventRegistrations(Adapter);
        return;
    }
    DMS_Queue(Adapter, Record, RpxServiceDevice, kRpxDevMsisdn);
}

// An IMSI answer outside a chain.
void DMS_ImsiUnbound(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Ok)
{
    WWAN_READY_INFO* cached = DMS_CachedReady(Adapter);
    if (Ok)
    {
        if (Adapter->NetworkFamily != kMpNetworkFamily3gpp || !DMS_PutImsi(Adapter, cached->SubscriberId))
            return;
    }
    else if (!MPRPX_IsSpecialCarrier(Adapter) || !DMS_UseSpecialCarrierImsi(Adapter) ||
             !DMS_PutImsi(Adapter, cached->SubscriberId))
    {
        return;
    }
    DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevMsisdn);
}

// The operating-mode answer of a READY_INFO record: the first step of the chain.
void DMS_OperatingModeReadyStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok,
                                _In_ UCHAR Mode)
{
    if (!Ok || DMS_ModeUnusable(Mode) || Mode == kRpxOperatingModeUnknown)
    {
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
        MPRPX_SendEventRegistrations(Adapter);
        return;
    }
    MPRPX_SetReadyState(Adapter, Record, WwanReadyStateInitialized, MpSimReady);
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2 && Adapter->Cdma3gpp2Mark == 0)
        DMS_Queue(Adapter, Record, RpxServiceDevice, kRpxDevActivationState);
    else if (Adapter->NetworkFamily == kMpNetworkFamily3gpp || MpIs3gpp2Marked(Adapter))
        MPRPX_QueueCardQuery(Adapter, Record);
}

// The operating-mode answer of a RADIO_STATE record (a query, or the fresh query of a set).
void DMS_OperatingModeRadioStep(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Ok, _In_ UCHAR Mode)
{
    PNDIS_WWAN_RADIO_STATE radio = DMS_RadioOf(Record);
    WWAN_RADIO_STATE* cache = &Adapter->RadioStateCache.RadioState;
    if (!Ok || DMS_ModeUnusable(Mode) || Mode == kRpxOperatingModeUnknown || Mode == kRpxOperatingModeOffline)
    {
        DMS_SetRadioStatus(Record, Mode == kRpxOperatingModeOffline && Ok ? STATUS_SUCCESS
                                                                          : (NTSTATUS)WWAN_STATUS_NOT_INITIALIZED);
        Adapter->RadioCondition = kMpRadioUnknown;
        MPRPX_SendEventRegistrations(Adapter);
        return;
    }
    // One rule for every answer: the restriction flag means the hardware radio is off, in any mode.
    BOOLEAN hardwareOff = DMS_HardwareRadioOff(Adapter, Message);
    BOOLEAN online = (BOOLEAN)(Mode == kRpxOperatingModeOnline);
    BOOLEAN set = (BOOLEAN)(Record->SetFlag != 0);
    WWAN_RADIO hw = hardwareOff ? WwanRadioOff : WwanRadioOn;
    WWAN_RADIO sw;
    if (Adapter->RadioCondition == kMpRadioUnknown)
    {
        // First report: the software state follows the mode, unless the hardware switch holds it.
        sw = (online || hardwareOff) ? WwanRadioOn : WwanRadioOff;
        cache->SwRadioState = sw;
    }
    else
    {
        if (!online && hardwareOff && set)
            cache->SwRadioState = WwanRadioOff;
        sw = cache->SwRadioState;
    }
    if (!(online && !hardwareOff && Adapter->RadioCondition != kMpRadioUnknown))
        cache->HwRadioState = hw;
    Adapter->RadioCondition = (online && !hardwareOff) ? kMpRadioOn : kMpRadioOff;
    if (radio != NULL)
    {
        radio->RadioState.HwRadioState = hw;
        radio->RadioState.SwRadioState = sw;
    }
    DMS_SetRadioStatus(Record, STATUS_SUCCESS);
}

// An operating-mode answer outside a chain: the radio state is refreshed and indicated once a
// query or set made it known.
void DMS_OperatingModeUnbound(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN Ok,
                              _In_ UCHAR Mode)
{
    if (!Ok || DMS_ModeUnusable(Mode))
        return;
    if (Mode == kRpxOperatingModeUnknown)
    {
        Adapter->SimCondition = MpSimNotInitialised;
        return;
    }
    if (Adapter->RadioCondition == kMpRadioUnknown)
        return;
    WWAN_RADIO_STATE* cache = &Adapter->RadioStateCache.RadioState;
    BOOLEAN hardwareOff = DMS_HardwareRadioOff(Adapter, Message);
    if (Mode == kRpxOperatingModeOnline)
    {
        cache->SwRadioState = WwanRadioOn;
        cache->HwRadioState = hardwareOff ? WwanRadioOff : WwanRadioOn;
        Adapter->RadioCondition = hardwareOff ? kMpRadioOff : kMpRadioOn;
    }
    else
    {
        if (hardwareOff)
        {
            cache->HwRadioState = WwanRadioOff;
        }
        else
        {
            cache->HwRadioState = WwanRadioOn;
            cache->SwRadioState = WwanRadioOff;
        }
        Adapter->RadioCondition = kMpRadioOff;
    }
    DMS_IndicateRadioState(Adapter);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Response handlers

// Manufacturer (0x21). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevManufacturerRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    BOOLEAN ok = DMS_Succeeded(Adapter, Message);
    if (ok && ReadPointerNoFence(&Adapter->IdentityText[MpIdentityManufacturer]) == NULL)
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
    if (ok && ReadPointerNoFence(&Adapter->IdentityText[MpIdentityModel]) == NULL)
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
        if (ReadPointerNoFence(&Adapter->IdentityText[MpIdentityImsi]) == NULL)
        {
            ULONG length = 0;
            const UCHAR* imsi = DMS_TlvValue(MPRPX_FindTlv(Adapter, Message, kImsiTlv), &length);
            if (imsi != NULL && length != 0)
                MPRPX_ReplaceImsiText(Adapter, reinterpret_cast<const CHAR*>(imsi), length);
        }
        MPRPX_BuildDeviceInfoBlock(Adapter);
    }
    DMS_FinishWaiter(Adapter, Context);
    if (Record == NULL)
    {
        DMS_MsisdnUnbound(Adapter, ok);
        return DMS_Outcome(ok);
    }
    if (Record->Oid == OID_WWAN_READY_INFO)
    {
        DMS_MsisdnReadyStep(Adapter, Record, ok);
        return DMS_Outcome(ok);
    }
    if (!DMS_Serves(Record, OID_GEN_VENDOR_DESCRIPTION))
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
    if (Record == NULL)
        DMS_ImsiUnbound(Adapter, ok);
    else if (Record->Oid == OID_WWAN_READY_INFO)
        DMS_ImsiReadyStep(Adapter, Record, ok);
    else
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


// Device capabilities (0x20): the first step of the device-capabilities chain. PASSIVE_LEVEL.
UCHAR MPRPX_DevDeviceCapRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    ULONG length = 0;
    // Without a good answer the chain ends here; the indication says the capabilities are not known.
    const UCHAR* value = DMS_CapsValue(Adapter, Message, Record, kCapsCodesOffset, &length);
    if (value == NULL)
        return kRpxHandlerError;
    Adapter->SimCapability = value[kCapsSimOffset];
    if (Record == NULL || !DMS_Serves(Record, OID_WWAN_DEVICE_CAPS))
        return kRpxHandlerDone;
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_CapsStep(Record);

    ULONG count = value[kCapsCountOffset];
    if (count > length - kCapsCodesOffset)
    {
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "device capabilities list %u radio interfaces, %u present", count,
                  length - kCapsCodesOffset);
        count = length - kCapsCodesOffset;
    }
    BOOLEAN seen3gpp2 = FALSE;
    BOOLEAN seen3gpp = FALSE;
    UCHAR last = kMpNetworkFamilyUnknown;
    for (ULONG i = 0; i < count; ++i)
    {
        UCHAR code = value[kCapsCodesOffset + i];
        if (DMS_IsOneOf(code, kRadio3gpp2Codes, RTL_NUMBER_OF(kRadio3gpp2Codes)))
        {
            seen3gpp2 = TRUE;
            last = kMpNetworkFamily3gpp2;
        }
        else if (DMS_IsOneOf(code, kRadio3gppCodes, RTL_NUMBER_OF(kRadio3gppCodes)))
        {
            seen3gpp = TRUE;
            last = kMpNetworkFamily3gpp;
        }
    }
    Adapter->NetworkFamily = (seen3gpp2 != seen3gpp) ? last : (UCHAR)Adapter->DeviceClass;
    UCHAR family = Adapter->NetworkFamily;
    if (family == kMpNetworkFamily3gpp2)
        Adapter->Cdma3gpp2Mark = 1;
    DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "network family %u (3GPP2 mark %u), SIM capability %u",
              (ULONG)family, (ULONG)Adapter->Cdma3gpp2Mark, (ULONG)Adapter->SimCapability);

    if (caps != NULL)
    {
        UCHAR voice = value[kCapsVoiceOffset];
        caps->DeviceCaps.WwanVoiceClass = voice == kCapsVoiceSeparate       ? WwanVoiceClassSeparateVoiceData
                                          : voice == kCapsVoiceSimultaneous ? WwanVoiceClassSimultaneousVoiceData
                                                                            : WwanVoiceClassNoVoice;
        caps->DeviceCaps.WwanCellularClass = family == kMpNetworkFamily3gpp2 ? WwanCellularClassCdma
                                             : family == kMpNetworkFamily3gpp ? WwanCellularClassGsm
                                                                              : WwanCellularClassUnknown;
        if (Adapter->SimCapability == kCapsSimLogical)
            caps->DeviceCaps.WwanSimClass = WwanSimClassSimLogical;
        else if (family == kMpNetworkFamily3gpp)
            caps->DeviceCaps.WwanSimClass = WwanSimClassSimRemovable;
        // A 3GPP2 device reports its card as removable whatever the capability byte says.
        if (family == kMpNetworkFamily3gpp2)
            caps->DeviceCaps.WwanSimClass = WwanSimClassSimRemovable;
    }
    DMS_NextStep(Adapter, Record, RpxServiceData, kDataMobileIpMode);
    return kRpxHandlerDone;
}

// Band capability (0x45). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevBandCapabilityRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    if (Record == NULL || !DMS_Serves(Record, OID_WWAN_DEVICE_CAPS))
    {
        USHORT error = 0;
        return DMS_Outcome(DMS_Result(Adapter, Message, &error));
    }
    ULONG length = 0;
    const UCHAR* value = DMS_CapsValue(Adapter, Message, Record, kBandMaskSize, &length);
    if (value == NULL)
        return kRpxHandlerError;
    ULONG64 mask = (ULONG64)RpxGet32(value) | ((ULONG64)RpxGet32(value + sizeof(ULONG)) << 32);
    ULONG classes = MPRPX_MapBandMask(mask);
    PNDIS_WWAN_DEVICE_CAPS caps = DMS_CapsStep(Record);
    if (caps != NULL)
    {
        if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2)
            caps->DeviceCaps.WwanCdmaBandClass = classes;
        else if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
            caps->DeviceCaps.WwanGsmBandClass = classes;
    }
    DMS_NextStep(Adapter, Record, RpxServiceDevice, kRpxDevSerialNumbers);
    return kRpxHandlerDone;
}

// Operating mode (0x2D): the ready-state chain's first step, the radio query, or an unsolicited
// radio state. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevOperatingModeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN result = DMS_Result(Adapter, Message, &error);
    UCHAR mode = 0;
    BOOLEAN ok = (BOOLEAN)(result && DMS_FirstValueByte(Adapter, Message, &mode));
    if (ok)
        DMS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "operating mode %u", (ULONG)mode);
    if (Record == NULL)
        DMS_OperatingModeUnbound(Adapter, Message, ok, mode);
    else if (Record->Oid == OID_WWAN_READY_INFO)
        DMS_OperatingModeReadyStep(Adapter, Record, ok, mode);
    else if (Record->Oid == OID_WWAN_RADIO_STATE)
        DMS_OperatingModeRadioStep(Adapter, Message, Record, ok, mode);
    else
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return DMS_Outcome(result);
}

// Set operating mode (0x2E): the radio-state set, or the low-power message, whose waiter the
// dispatcher releases. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevSetOperatingModeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN ok = DMS_Result(Adapter, Message, &error);
    if (Record == NULL)
        return DMS_Outcome(ok);
    if (Record->Oid != OID_WWAN_RADIO_STATE)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return DMS_Outcome(ok);
    }
    BOOLEAN on = FALSE;
    BOOLEAN valid = DMS_RadioAction(Record, &on);
    WWAN_RADIO_STATE* cache = &Adapter->RadioStateCache.RadioState;
    if (!ok && error == kRadioSetNoEffectError && valid)
    {
        // The radio is where the set wanted it: the fresh state answers the OID.
        cache->SwRadioState = on ? WwanRadioOn : WwanRadioOff;
        DMS_Queue(Adapter, Record, RpxServiceDevice, kRpxDevOperatingMode);
        return DMS_Outcome(ok);
    }
    if (!ok || !valid)
    {
        DMS_SetRadioStatus(Record, WWAN_STATUS_FAILURE);
        return DMS_Outcome(ok);
    }
    Adapter->RadioCondition = on ? kMpRadioOn : kMpRadioOff;
    cache->SwRadioState = on ? WwanRadioOn : WwanRadioOff;
    PNDIS_WWAN_RADIO_STATE radio = DMS_RadioOf(Record);
    if (radio != NULL)
        radio->RadioState = *cache;
    DMS_SetRadioStatus(Record, STATUS_SUCCESS);
    return DMS_Outcome(ok);
}

// Activation state (0x31), 3GPP2. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevActivationStateRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN ok = DMS_Result(Adapter, Message, &error);
    ULONG length = 0;
    const UCHAR* value = ok ? DMS_TlvValue(DMS_AfterResult(Adapter, Message), &length) : NULL;
    BOOLEAN known = (BOOLEAN)(value != NULL && length >= kActivationSize);
    if (ok && !known)
        DMS_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard short activation state: %u bytes", length);
    USHORT state = known ? RpxGet16(value) : 0;
    if (Record == NULL)
    {
        if (!known)
            return DMS_Outcome(ok);
        if (state == 1)
        {
            DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevMsisdn);
        }
        else if (state == 0)
        {
            Adapter->SimCondition = MpSimNotActivated;
            DMS_IndicateReady(Adapter, WwanReadyStateNotActivated);
        }
        return DMS_Outcome(ok);
    }
    if (Record->Oid != OID_WWAN_READY_INFO)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return DMS_Outcome(ok);
    }
    if (known && state != 0)
    {
        DMS_Queue(Adapter, Record, RpxServiceDevice, kRpxDevMsisdn);
        return DMS_Outcome(ok);
    }
    MPRPX_SetReadyState(Adapter, Record, WwanReadyStateNotActivated, MpSimNotActivated);
    MPRPX_SendEventRegistrations(Adapter);
    return DMS_Outcome(ok);
}

// ICCID (0x3C): the last step of the ready-state chain, or an unsolicited ready report.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevIccidRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                        _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN ok = DMS_Result(Adapter, Message, &error);
    ULONG length = 0;
    const CHAR* iccid = ok ? DMS_TakeIccid(Adapter, Message, &length) : NULL;
    if (Record == NULL)
    {
        if (ok)
        {
            if (iccid == NULL)
                return DMS_Outcome(ok);
            DMS_Widen(DMS_CachedReady(Adapter)->SimIccId, kSimIccIdChars, iccid, length);
            // An OID chain under way reports the ready state itself.
            ULONG state = DMS_IccidReadyState(Adapter);
            if (ReadAcquire(&Adapter->OidRecordsInUse) == 0 && state != WwanReadyStateOff)
                DMS_IndicateReady(Adapter, state);
        }
        else
        {
            if (Adapter->NetworkFamily != kMpNetworkFamily3gpp2)
                return DMS_Outcome(ok);
            ULONG state = DMS_IccidReadyState(Adapter);
            if (state != WwanReadyStateOff)
                DMS_IndicateReady(Adapter, state);
        }
        MPRPX_SendEventRegistrations(Adapter);
        return DMS_Outcome(ok);
    }
    if (Record->Oid != OID_WWAN_READY_INFO)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return DMS_Outcome(ok);
    }
    PNDIS_WWAN_READY_INFO info = MPRPX_ReadyInfoOf(Record);
    if (ok && iccid != NULL && info != NULL)
        DMS_Widen(info->ReadyInfo.SimIccId, kSimIccIdChars, iccid, length);
    if (!ok && Adapter->NetworkFamily == kMpNetworkFamily3gpp)
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateOff, MpSimNotInitialised);
    MPRPX_SendEventRegistrations(Adapter);
    return DMS_Outcome(ok);
}

// Card state (0x44): the ready-state chain's card step, the PIN answers' card step, or an
// unsolicited card report. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevCardStateRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    BOOLEAN ok = DMS_Result(Adapter, Message, &error);
    UCHAR state = kRpxCardStateError;
    if (ok && !DMS_FirstValueByte(Adapter, Message, &state))
        state = kRpxCardStateError;
    if (Record != NULL && (Record->Oid == OID_WWAN_PIN || Record->Oid == OID_WWAN_PIN_LIST))
        return MPRPX_DevCardStatePinBranch(Adapter, Message, Record, ok, state);
    if (Record != NULL && Record->Oid != OID_WWAN_READY_INFO)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return DMS_Outcome(ok);
    }
    if (Record == NULL)
    {
        if (!ok)
            return DMS_Outcome(ok);
        if (state == kRpxCardStateReady)
            DMS_Queue(Adapter, NULL, RpxServiceDevice, MpIs3gpp2Marked(Adapter) ? kRpxDevActivationState : kRpxDevImsi);
        else
            DMS_Queue(Adapter, NULL, RpxServiceDevice, kDevPinStatus);
        return DMS_Outcome(ok);
    }
    if (ok && state == kRpxCardStateReady)
    {
        DMS_Queue(Adapter, Record, RpxServiceDevice, MpIs3gpp2Marked(Adapter) ? kRpxDevActivationState : kRpxDevImsi);
    }
    else if (ok && state == kRpxCardStatePin)
    {
        if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceCard]) != 0)
            DMS_Queue(Adapter, Record, RpxServiceCard, kCardStatus);
        else
            DMS_Queue(Adapter, Record, RpxServiceDevice, kDevPinStatus);
    }
    else if (!ok || state == kRpxCardStateAbsent || state == kRpxCardStateError)
    {
        MPRPX_SetReadyState(Adapter, Record, WwanReadyStateSimNotInserted, MpSimNotInserted);
        MPRPX_SendEventRegistrations(Adapter);
    }
    return DMS_Outcome(ok);
}

// Set event report (0x01): only a failure is worth a line. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    USHORT error = 0;
    return DMS_Outcome(DMS_Result(Adapter, Message, &error));
}

// Event report indication (0x01): the modem's own changes of mode, activation, card and PIN.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    EventReport report;
    DMS_ReadEventReport(Adapter, Message, &report);
    UCHAR family = Adapter->NetworkFamily;
    BOOLEAN radioKnown = (BOOLEAN)(Adapter->RadioCondition != kMpRadioUnknown);

    if (report.OperatingMode.Present && !DMS_ModeUnusable((UCHAR)report.OperatingMode.Value))
    {
        if (radioKnown)
            DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevOperatingMode);
        // One online report starts the ready-state queries; the next ones find them done.
        if (DMS_CachedReady(Adapter)->ReadyState == WwanReadyStateInitialized)
            return kRpxHandlerDone;
        DMS_CachedReady(Adapter)->ReadyState = WwanReadyStateInitialized;
        Adapter->SimCondition = MpSimReady;
        if (family == kMpNetworkFamily3gpp2 && Adapter->Cdma3gpp2Mark == 0)
        {
            if (!report.Activation.Present)
                DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevActivationState);
        }
        else if (family == kMpNetworkFamily3gpp || MpIs3gpp2Marked(Adapter))
        {
            if (!report.CardState.Present)
                MPRPX_QueueCardQuery(Adapter, NULL);
        }
        return kRpxHandlerDone;
    }
    if (report.OperatingMode.Present)
    {
        DMS_IndicateReady(Adapter, WwanReadyStateOff);
        Adapter->SimCondition = MpSimNotInitialised;
    }
    if (report.WirelessDisable.Present && radioKnown)
        DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevOperatingMode);
    if (report.Activation.Present && family == kMpNetworkFamily3gpp2)
    {
        if (report.Activation.Value == 0)
        {
            Adapter->SimCondition = MpSimNotActivated;
            DMS_IndicateReady(Adapter, WwanReadyStateNotActivated);
            return kRpxHandlerDone;
        }
        DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevMsisdn);
    }
    else if (report.CardState.Present)
    {
        if (report.CardState.Value == kRpxCardStateAbsent)
        {
            Adapter->SimCondition = MpSimNotInserted;
            DMS_IndicateReady(Adapter, WwanReadyStateSimNotInserted);
        }
        else if (report.CardState.Value == kRpxCardStateReady)
        {
            Adapter->SimCondition = MpSimReady;
            if (family != kMpNetworkFamily3gpp2)
                DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevImsi);
            else if (Adapter->Cdma3gpp2Mark != 0)
                DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevActivationState);
        }
        else if (!report.Pin1.Present)
        {
            DMS_Queue(Adapter, NULL, RpxServiceDevice, kDevPinStatus);
        }
    }
    if (report.Pin1.Present)
    {
        if (report.Pin1.Value == kPin1NeedsEntry || report.Pin1.Value == kPin1NeedsPuk)
        {
            Adapter->SimCondition = MpSimPinRequired;
            DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevIccid);
        }
        else
        {
            Adapter->PinFacilityCounter = 0;
            DMS_Queue(Adapter, NULL, RpxServiceDevice, kRpxDevCardState);
        }
    }
    return kRpxHandlerDone;
}
