// The control-service client: builds the six control-service requests, records each as a pending
// transaction of the sending adapter, sends it past the control queue to the owner's transport
// device, waits for the response handler or a time-out, and applies the responses and
// indications that the receive dispatcher hands over.
#include <ndis.h>

#include "../control/mpreq.h"
#include "../control/mprpx.h"
#include "../data/mpusb.h"
#include "../usb/usbdev.h"
#include "mprpxctl.h"
#include "mptrace.h"
#include "vtioctl.h"

#include "mpioc.h"

namespace
{

#define CTL_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileRpxCtl, kVtTraceEncapsulated, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// A handler that took a transaction just as its waiter timed out gets this long to finish.
constexpr LONGLONG kHandlerGrace = -100 * kMpRpxCtlMs;
// A second version exchange of the same adapter waits for the first in steps of this.
constexpr LONGLONG kVersionGatePoll = -10 * kMpRpxCtlMs;

constexpr ULONG kResultTlvSize = 7;     // type, u16 length 4, u16 result, u16 error
constexpr USHORT kResultValueSize = 4;
constexpr ULONG kTlvHeaderSize = 3;
constexpr USHORT kIdPairSize = 2;       // u8 service, u8 client id
constexpr USHORT kInstanceIdSize = 2;   // u16 instance id
constexpr ULONG kRecordMatchSize = 13;  // envelope and header of a message the record lookup reads
constexpr UCHAR kMinorRawIp = 3;        // control service 1.3: raw IP may be asked for
constexpr UCHAR kMinorSync = 3;         // above 1.3: the sync exchange exists
constexpr UCHAR kMinorDownlinkTlp = 6;  // control service 1.6: downlink TLP may be asked for
constexpr UCHAR kMinorOldDataFormat = 10; // data-format service 1.10 or older: no RMUX
constexpr UCHAR kMinorSystemInfo = 8;   // network-access service 1.8: system information
constexpr ULONG kQosDisabledLevel = 2;  // VTDevDisableQoS at or above this: QoS is not wanted

inline USHORT CTL_Get16(_In_reads_bytes_(2) const UCHAR* Bytes)
{
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

inline void CTL_Put16(_Out_writes_bytes_(2) PUCHAR Bytes, _In_ USHORT Value)
{
    Bytes[0] = (UCHAR)Value;
    Bytes[1] = (UCHAR)(Value >> 8);
}

// ---------------------------------------------------------------------------------------------
// Requesters: the adapter itself or one of its ControlRecords

enum CtlEventKind
{
    CtlEventClientId,
    CtlEventRelease,
    CtlEventDataFormat,
};

// Where a requester keeps its client id of a service, the service it belongs to, and its events.
struct CtlRequester
{
    BOOLEAN IsAdapter;
    PUCHAR ClientId;    // the requester's id slot
    PUCHAR ServiceType; // records only: the service of the id
    PKEVENT Event;
};

// Stores a client id and its service in a client record's slots, under the record list lock the
// record lookups and the other clients' writers take; the id is written whole for the record's
// own threads, which read it without the lock. Up to DISPATCH_LEVEL.
void CTL_StoreRecordPair(_Inout_ PUCHAR ClientId, _Inout_opt_ PUCHAR ServiceType, _In_ UCHAR Id, _In_ UCHAR Service)
{
    KIRQL irql = PASSIVE_LEVEL;
    PKSPIN_LOCK lock = g_Mp.ControlRecordListLock;
    if (lock != NULL)
        KeAcquireSpinLock(lock, &irql);
    WriteUCharNoFence(ClientId, Id);
    if (ServiceType != NULL)
        *ServiceType = Service;
    if (lock != NULL)
        KeReleaseSpinLock(lock, irql);
}

// Resolves Requester for Service and one event kind. Any IRQL.
void CTL_Resolve(_In_ MiniportAdapter* Adapter, _In_ PVOID Requester, _In_ UCHAR Service, _In_ CtlEventKind Kind,
                 _Out_ CtlRequester* Out)
{
    RtlZeroMemory(Out, sizeof(*Out));
    if (Requester == Adapter)
    {
        Out->IsAdapter = TRUE;
        Out->ClientId = &Adapter->ClientId[Service];
        Out->Event = Kind == CtlEventClientId  ? &Adapter->ClientIdEvent
                     : Kind == CtlEventRelease ? &Adapter->ReleaseEvent
                                               : &Adapter->DataFormatEvent;
        return;
    }
    ControlRecord* record = static_cast<ControlRecord*>(Requester);
    Out->IsAdapter = FALSE;
    Out->ClientId = &record->ClientId;
    Out->ServiceType = &record->ServiceType;
    Out->Event = Kind == CtlEventClientId  ? &record->ClientIdEvent
                 : Kind == CtlEventRelease ? &record->ReleaseEvent
                                           : &record->DataFormatEvent;
}

// ---------------------------------------------------------------------------------------------
// Physical-device groups

// Unlinks the first transaction of one adapter that matches. The caller holds no
// control-transaction lock; this takes the adapter's. Up to DISPATCH_LEVEL.
PendingControlTransaction* CTL_TakeFrom(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR TransactionId, _In_opt_ PIRP Irp)
{
    PendingControlTransaction* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    for (PLIST_ENTRY link = Adapter->PendingControlTransactions.Flink; link != &Adapter->PendingControlTransactions;
         link = link->Flink)
    {
        PendingControlTransaction* t = CONTAINING_RECORD(link, PendingControlTransaction, Link);
        if (Irp != NULL ? t->SendIrp == Irp : t->TransactionId == TransactionId)
        {
            RemoveEntryList(&t->Link);
            InitializeListHead(&t->Link);
            found = t;
            break;
        }
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    return found;
}

void CTL_FreeTransaction(_In_ PendingControlTransaction* Transaction)
{
    ExFreePoolWithTag(Transaction, kMpTagGeneral);
}

// ---------------------------------------------------------------------------------------------
// Building

// Allocates a request of TlvLength TLV bytes and writes its header; *RunningLength grows by the
// bytes after the envelope. Up to DISPATCH_LEVEL.
PUCHAR CTL_NewRequest(_In_ MiniportAdapter* Adapter, _In_ USHORT MessageId, _In_ USHORT TlvLength,
                      _Inout_ PULONG RunningLength, _Out_ PUCHAR TransactionId)
{
    *TransactionId = 0;
    ULONG body = kMpRpxCtlHeaderSize - kMpRpxCtlEnvelopeSize + TlvLength;
    ULONG total = kMpRpxCtlEnvelopeSize + body;
    PUCHAR message = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, total, kMpTagGeneral));
    if (message == NULL)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for control request 0x%02x", MessageId);
        return NULL;
    }
    RtlZeroMemory(message, total);
    message[0] = kRpxInterfaceType;
    CTL_Put16(message + kRpxLengthOffset, (USHORT)(total - 1));
    message[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    message[kRpxEnvelopeService] = kRpxControlService;
    message[kRpxEnvelopeClientId] = 0;
    message[kMpRpxCtlControlFlagsOffset] = 0;
    *TransactionId = MPUSB_NextCtlTransactionId(Adapter);
    message[kMpRpxCtlTransactionOffset] = *TransactionId;
    CTL_Put16(message + kMpRpxCtlMessageIdOffset, MessageId);
    CTL_Put16(message + kMpRpxCtlTlvLengthOffset, TlvLength);
    *RunningLength += body;
    return message;
}

// Writes one TLV at *At and moves *At behind it.
void CTL_PutTlv(_Inout_ PUCHAR* At, _In_ UCHAR Type, _In_reads_bytes_(Length) const UCHAR* Value, _In_ USHORT Length)
{
    PUCHAR at = *At;
    at[0] = Type;
    CTL_Put16(at + 1, Length);
    RtlCopyMemory(at + kTlvHeaderSize, Value, Length);
    *At = at + kTlvHeaderSize + Length;
}

PUCHAR CTL_BuildOneByte(_In_ MiniportAdapter* Adapter, _In_ USHORT MessageId, _In_ UCHAR Value,
                        _Inout_ PULONG RunningLength, _Out_ PUCHAR TransactionId)
{
    PUCHAR message = CTL_NewRequest(Adapter, MessageId, kTlvHeaderSize + 1, RunningLength, TransactionId);
    if (message != NULL)
    {
        PUCHAR at = message + kMpRpxCtlFirstTlvOffset;
        CTL_PutTlv(&at, kMpRpxCtlMainTlv, &Value, 1);
    }
    return message;
}

// ---------------------------------------------------------------------------------------------
// Waiting

// Waits for a response handler to set Event. On time-out the transaction is dropped; when it is
// gone already, its response is being handled and the handler gets a moment to finish, so that an
// answer that made it in time is not reported as lost. TRUE when the event was set. PASSIVE_LEVEL.
BOOLEAN CTL_Await(_Inout_ MiniportAdapter* Adapter, _In_ PKEVENT Event, _In_ LONGLONG Timeout, _In_ UCHAR TransactionId)
{
    LARGE_INTEGER wait;
    wait.QuadPart = Timeout;
    if (KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS)
        return TRUE;
    if (NT_SUCCESS(MPRPXCTL_DropPendingRequest(Adapter, TransactionId)))
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "control transaction %u timed out", TransactionId);
        return FALSE;
    }
    wait.QuadPart = kHandlerGrace;
    return (BOOLEAN)(KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS);
}

// One try of an exchange whose tries may repeat: checks the adapter, sends, waits. *Answered is
// TRUE when the handler set the event. PASSIVE_LEVEL.
NTSTATUS CTL_Try(_Inout_ MiniportAdapter* Adapter, _In_ USHORT MessageId, _In_ PKEVENT Event, _In_ LONGLONG Timeout,
                 _In_ BOOLEAN CheckGone, _Out_ PBOOLEAN Answered)
{
    *Answered = FALSE;
    if (!MpIsOperational(Adapter))
        return STATUS_UNSUCCESSFUL;
    if (CheckGone && USBMAIN_IsDeviceGone(Adapter->TransportDevice))
        return NDIS_STATUS_ADAPTER_REMOVED;
    UCHAR tid = 0;
    NTSTATUS status = MPRPXCTL_SendRequest(Adapter, 0, 0, MessageId, &tid, Adapter);
    if (!NT_SUCCESS(status))
        return status;
    *Answered = CTL_Await(Adapter, Event, Timeout, tid);
    KeClearEvent(Event);
    return STATUS_SUCCESS;
}

// Up to the adapter's attempts of CTL_Try; ends at the first answer or at a failure that is not a
// time-out. PASSIVE_LEVEL.
NTSTATUS CTL_Repeat(_Inout_ MiniportAdapter* Adapter, _In_ USHORT MessageId, _In_ PKEVENT Event, _In_ LONGLONG Timeout,
                    _In_ ULONG Tries, _In_ BOOLEAN CheckGone)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KeClearEvent(Event);
    for (ULONG i = 0; i < (Tries != 0 ? Tries : 1); ++i)
    {
        BOOLEAN answered = FALSE;
        status = CTL_Try(Adapter, MessageId, Event, Timeout, CheckGone, &answered);
        if (!NT_SUCCESS(status))
            return status;
        if (answered)
            return STATUS_SUCCESS;
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// One request of a requester's event kind: send, wait 3 s, clear. PASSIVE_LEVEL.
NTSTATUS CTL_Exchange(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _In_ UCHAR ClientId,
                      _In_ USHORT MessageId, _In_ PVOID Requester, _In_ PKEVENT Event, _In_ BOOLEAN DropAtOnce)
{
    KeClearEvent(Event);
    UCHAR tid = 0;
    NTSTATUS status = MPRPXCTL_SendRequest(Adapter, Service, ClientId, MessageId, &tid, Requester);
    if (!NT_SUCCESS(status))
        return status;
    if (DropAtOnce)
    {
        MPRPXCTL_DropPendingRequest(Adapter, tid);
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN answered = CTL_Await(Adapter, Event, kMpRpxCtlRequestTimeout, tid);
    KeClearEvent(Event);
    return answered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------
// Reading received messages

// The bytes of a received message that its length field and TLV length vouch for. FALSE (traced)
// when the header, the length field or the TLV area does not fit in what was read.
BOOLEAN CTL_CheckFrame(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message, _In_ ULONG Length,
                       _Out_ PULONG TlvEnd)
{
    *TlvEnd = 0;
    if (Length < kMpRpxCtlHeaderSize)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard truncated control message: want %u, got %u",
                  kMpRpxCtlHeaderSize, Length);
        return FALSE;
    }
    ULONG declared = (ULONG)CTL_Get16(Message + kRpxLengthOffset) + 1;
    ULONG tlvLength = CTL_Get16(Message + kMpRpxCtlTlvLengthOffset);
    ULONG end = kMpRpxCtlFirstTlvOffset + tlvLength;
    if (declared > Length || end > declared)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING,
                  "discard control message 0x%02x: declared %u, TLVs end at %u, got %u",
                  CTL_Get16(Message + kMpRpxCtlMessageIdOffset), declared, end, Length);
        return FALSE;
    }
    *TlvEnd = end;
    return TRUE;
}

// The value of the TLV at Offset when its header and at least Need value bytes lie before TlvEnd.
const UCHAR* CTL_TlvValueAt(_In_ const UCHAR* Message, _In_ ULONG TlvEnd, _In_ ULONG Offset, _In_ USHORT Need)
{
    if (Offset + kTlvHeaderSize > TlvEnd)
        return NULL;
    ULONG length = CTL_Get16(Message + Offset + 1);
    if (length < Need || Offset + kTlvHeaderSize + length > TlvEnd)
        return NULL;
    return Message + Offset + kTlvHeaderSize;
}

ULONG CTL_TlvEnd(_In_ const UCHAR* Message)
{
    return kMpRpxCtlFirstTlvOffset + CTL_Get16(Message + kMpRpxCtlTlvLengthOffset);
}

USHORT CTL_Result(_In_ const UCHAR* Message)
{
    return CTL_Get16(Message + kMpRpxCtlResultOffset);
}

// One line for an answer whose result TLV reports a failure.
void CTL_TraceRefusal(_In_ MiniportAdapter* Owner, _In_z_ PCSTR What, _In_ const UCHAR* Message)
{
    CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "%s refused: result %u error 0x%04x", What, CTL_Result(Message),
              CTL_Get16(Message + kMpRpxCtlErrorOffset));
}

// The {service, client id} of a 0x22 or 0x23 answer: present only when it succeeded
// (MPRPXCTL_HandleMessage checked it); zeros otherwise. TRUE when the answer succeeded.
BOOLEAN CTL_AnsweredPair(_In_ const UCHAR* Message, _Out_ PUCHAR Service, _Out_ PUCHAR ClientId)
{
    BOOLEAN success = (BOOLEAN)(CTL_Result(Message) == kRpxResultSuccess);
    *Service = success ? Message[kMpRpxCtlResponseValueOffset] : 0;
    *ClientId = success ? Message[kMpRpxCtlResponseValueOffset + 1] : 0;
    return success;
}

// A response the handlers can read: the result TLV of length 4 first, and for a successful 0x20,
// 0x22 or 0x23 its TLV 0x01 with the two value bytes the handler reads.
BOOLEAN CTL_CheckResponse(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ ULONG TlvEnd,
                          _In_ USHORT MessageId)
{
    if (TlvEnd < kMpRpxCtlFirstTlvOffset + kResultTlvSize ||
        CTL_Get16(Message + kMpRpxCtlFirstTlvOffset + 1) != kResultValueSize)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard control response 0x%02x: no result TLV", MessageId);
        return FALSE;
    }
    if (CTL_Result(Message) != kRpxResultSuccess)
        return TRUE;
    USHORT need = MessageId == MpRpxCtlSetInstance ? kInstanceIdSize
                  : (MessageId == MpRpxCtlGetClientId || MessageId == MpRpxCtlReleaseClientId) ? kIdPairSize
                                                                                                 : 0;
    if (need != 0 && CTL_TlvValueAt(Message, TlvEnd, kMpRpxCtlResponseTlvOffset, need) == NULL)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard control response 0x%02x: TLV 0x01 shorter than %u bytes",
                  MessageId, need);
        return FALSE;
    }
    return TRUE;
}

// The {service, client id} value of an indication, or NULL (traced) when it is missing or short.
const UCHAR* CTL_IndicationPair(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ ULONG Length)
{
    ULONG end = 0;
    if (!CTL_CheckFrame(Adapter, Message, Length, &end))
        return NULL;
    const UCHAR* value = CTL_TlvValueAt(Message, end, kMpRpxCtlFirstTlvOffset, kIdPairSize);
    if (value == NULL)
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard control indication 0x%02x: no {service, id} TLV",
                  CTL_Get16(Message + kMpRpxCtlMessageIdOffset));
    return value;
}

// Stores the service versions of a version list {u8 count, count x 5 bytes} of Length bytes.
// FALSE (traced, nothing stored) when the entries run past it.
BOOLEAN CTL_StoreVersions(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Value, _In_ ULONG Length)
{
    if (Length < 1)
    {
        CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "discard version list: no count");
        return FALSE;
    }
    ULONG count = Value[0];
    if (1 + count * kMpRpxCtlVersionEntrySize > Length)
    {
        CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "discard version list of %u entries: want %u bytes, got %u", count,
                  1 + count * kMpRpxCtlVersionEntrySize, Length);
        return FALSE;
    }
    for (ULONG i = 0; i < count; ++i)
    {
        const UCHAR* entry = Value + 1 + i * kMpRpxCtlVersionEntrySize;
        UCHAR service = entry[0];
        Owner->ServiceVersion[service].Major = CTL_Get16(entry + 1);
        Owner->ServiceVersion[service].Minor = CTL_Get16(entry + 3);
        if (service == kMpRpxCtlServiceQos && Owner->VTDevDisableQoS < kQosDisabledLevel)
            Owner->QosWanted = 1;
        if (service == kMpRpxCtlServiceDataFormat)
            Owner->DataFormatServicePresent = 1;
    }
    return TRUE;
}

// Applies a version label TLV {u8 n, n label bytes, u8 m, m x 5 addendum bytes} of Length bytes.
// FALSE (traced, nothing applied) when its parts run past it.
BOOLEAN CTL_StoreLabel(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Value, _In_ ULONG Length)
{
    ULONG labelLength = Length >= 1 ? Value[0] : 0;
    ULONG countAt = 1 + labelLength;
    ULONG count = countAt < Length ? Value[countAt] : 0;
    ULONG want = countAt + 1 + count * kMpRpxCtlVersionEntrySize;
    if (Length < 1 || want > Length)
    {
        CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "discard truncated version label: want %u, got %u",
                  Length < 1 ? 1 : want, Length);
        return FALSE;
    }
    RtlCopyMemory(Owner->VersionLabel, Value + 1, labelLength);
    for (ULONG i = 0; i < count; ++i)
    {
        const UCHAR* entry = Value + countAt + 1 + i * kMpRpxCtlVersionEntrySize;
        Owner->ServiceVersion[entry[0]].AddendumMajor = CTL_Get16(entry + 1);
        Owner->ServiceVersion[entry[0]].AddendumMinor = CTL_Get16(entry + 3);
    }
    return TRUE;
}

// The flags that follow from the version table. Each version part is compared on its own.
void CTL_DeriveVersionFlags(_Inout_ MiniportAdapter* Owner)
{
    const MpServiceVersion& control = Owner->ServiceVersion[kMpRpxCtlServiceControl];
    const MpServiceVersion& format = Owner->ServiceVersion[kMpRpxCtlServiceDataFormat];
    const MpServiceVersion& network = Owner->ServiceVersion[kMpRpxCtlServiceNetwork];
    if (control.Major >= 1 && control.Minor >= kMinorRawIp)
    {
        if (Owner->VTDevDisableIPMode == 0)
            Owner->RawIpWanted = 1;
    }
    else
    {
        Owner->RawIpWanted = 0;
    }
    Owner->DownlinkTlpNegotiable = (UCHAR)(control.Major >= 1 && control.Minor >= kMinorDownlinkTlp);
    if (format.Major >= 1 && format.Minor <= kMinorOldDataFormat)
        Owner->VTMPEnableRMUXV1 = 0;
    if (network.Major >= 1 && network.Minor >= kMinorSystemInfo)
        WriteUCharNoFence(&Owner->SystemInformation, 1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Builders

// Set instance: TLV 0x01 with the low byte of the adapter index. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildSetInstanceId(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                   _Out_ PUCHAR TransactionId)
{
    return CTL_BuildOneByte(Adapter, MpRpxCtlSetInstance, (UCHAR)(Adapter->AdapterIndex & 0xFF), RunningLength,
                            TransactionId);
}

// Version information of every service. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildGetVersionInfo(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                    _Out_ PUCHAR TransactionId)
{
    return CTL_BuildOneByte(Adapter, MpRpxCtlGetVersionInfo, kMpRpxCtlAllServices, RunningLength, TransactionId);
}

// A client id of Service. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildGetClientId(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                 _Out_ PUCHAR TransactionId, _In_ UCHAR Service)
{
    return CTL_BuildOneByte(Adapter, MpRpxCtlGetClientId, Service, RunningLength, TransactionId);
}

// Gives ClientId of Service back. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildReleaseClientId(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                     _Out_ PUCHAR TransactionId, _In_ UCHAR Service, _In_ UCHAR ClientId)
{
    PUCHAR message =
        CTL_NewRequest(Adapter, MpRpxCtlReleaseClientId, kTlvHeaderSize + kIdPairSize, RunningLength, TransactionId);
    if (message != NULL)
    {
        const UCHAR pair[kIdPairSize] = {Service, ClientId};
        PUCHAR at = message + kMpRpxCtlFirstTlvOffset;
        CTL_PutTlv(&at, kMpRpxCtlMainTlv, pair, kIdPairSize);
    }
    return message;
}

// The data format: QoS as wanted, then raw IP, uplink TLP and downlink TLP when each applies. The
// TLP grants are cleared until the response sets them again. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildSetDataFormat(_Inout_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength,
                                   _Out_ PUCHAR TransactionId)
{
    BOOLEAN rawIp = Adapter->RawIpWanted != 0;
    BOOLEAN uplinkTlp = Adapter->VTMPEnableTLP != 0;
    BOOLEAN downlinkTlp = Adapter->DownlinkTlpNegotiable != 0 && Adapter->VTMPEnableDLTLP != 0;
    USHORT tlvLength = (USHORT)(kTlvHeaderSize + 1 + (rawIp ? kTlvHeaderSize + 2 : 0) +
                                (uplinkTlp ? kTlvHeaderSize + 1 : 0) + (downlinkTlp ? kTlvHeaderSize + 1 : 0));
    Adapter->TlpUplinkGranted = 0;
    Adapter->TlpDownlinkGranted = 0;
    PUCHAR message = CTL_NewRequest(Adapter, MpRpxCtlSetDataFormat, tlvLength, RunningLength, TransactionId);
    if (message == NULL)
        return NULL;
    PUCHAR at = message + kMpRpxCtlFirstTlvOffset;
    const UCHAR qos = Adapter->QosWanted != 0 ? 1 : 0;
    const UCHAR on = 1;
    CTL_PutTlv(&at, kMpRpxCtlMainTlv, &qos, 1);
    if (rawIp)
    {
        UCHAR link[2];
        CTL_Put16(link, kMpRpxCtlLinkRawIpWanted);
        CTL_PutTlv(&at, kMpRpxCtlFormatLinkTlv, link, sizeof(link));
    }
    if (uplinkTlp)
        CTL_PutTlv(&at, kMpRpxCtlFormatUplinkTlpTlv, &on, 1);
    if (downlinkTlp)
        CTL_PutTlv(&at, kMpRpxCtlFormatDownlinkTlpTlv, &on, 1);
    return message;
}

// Sync: no TLVs. Up to DISPATCH_LEVEL.
PUCHAR MPRPXCTL_BuildSync(_In_ MiniportAdapter* Adapter, _Inout_ PULONG RunningLength, _Out_ PUCHAR TransactionId)
{
    return CTL_NewRequest(Adapter, MpRpxCtlSync, 0, RunningLength, TransactionId);
}

// Frees a built message. Up to DISPATCH_LEVEL.
void MPRPXCTL_FreeMessage(_In_ PUCHAR Message)
{
    ExFreePoolWithTag(Message, kMpTagGeneral);
}

// ---------------------------------------------------------------------------------------------
// Sending and matching

// Builds one request, records it and sends it. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_SendRequest(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _In_ UCHAR ClientId,
                              _In_ USHORT MessageId, _Out_ PUCHAR TransactionId, _In_ PVOID Requester)
{
    *TransactionId = 0;
    if (Adapter->ServiceVersion[kMpRpxCtlServiceControl].Major > 1)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "control request 0x%02x refused: control service %u.%u",
                  MessageId, Adapter->ServiceVersion[0].Major, Adapter->ServiceVersion[0].Minor);
        return STATUS_UNSUCCESSFUL;
    }
    if (USBMAIN_IsDeviceGone(Adapter->TransportDevice))
        return NDIS_STATUS_ADAPTER_REMOVED;

    ULONG length = kMpRpxCtlEnvelopeSize;
    UCHAR tid = 0;
    PUCHAR message = NULL;
    switch (MessageId)
    {
    case MpRpxCtlSetInstance:
        message = MPRPXCTL_BuildSetInstanceId(Adapter, &length, &tid);
        break;
    case MpRpxCtlGetVersionInfo:
        message = MPRPXCTL_BuildGetVersionInfo(Adapter, &length, &tid);
        break;
    case MpRpxCtlGetClientId:
        message = MPRPXCTL_BuildGetClientId(Adapter, &length, &tid, Service);
        break;
    case MpRpxCtlReleaseClientId:
        message = MPRPXCTL_BuildReleaseClientId(Adapter, &length, &tid, Service, ClientId);
        break;
    case MpRpxCtlSetDataFormat:
        message = MPRPXCTL_BuildSetDataFormat(Adapter, &length, &tid);
        break;
    case MpRpxCtlSync:
        message = MPRPXCTL_BuildSync(Adapter, &length, &tid);
        break;
    default:
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "no control request 0x%02x", MessageId);
        return STATUS_INVALID_PARAMETER;
    }
    if (message == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    PendingControlTransaction* transaction = static_cast<PendingControlTransaction*>(
        ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(PendingControlTransaction), kMpTagGeneral));
    if (transaction == NULL)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for control transaction of 0x%02x", MessageId);
        MPRPXCTL_FreeMessage(message);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeListHead(&transaction->Link);
    transaction->TransactionId = tid;
    transaction->Requester = Requester;
    transaction->SendIrp = NULL;
    *TransactionId = tid;
    return MPRPXCTL_SendIrp(Adapter, message, length, transaction);
}

// Hands the message to the owner's transport device; the sending adapter stays referenced until
// the IRP completes. Up to DISPATCH_LEVEL; takes the control-transaction lock.
NTSTATUS MPRPXCTL_SendIrp(_Inout_ MiniportAdapter* Adapter, _In_ PUCHAR Message, _In_ ULONG MessageLength,
                          _In_ PendingControlTransaction* Transaction)
{
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    PDEVICE_OBJECT target = owner != NULL ? owner->TransportDevice : NULL;
    PDEVICE_OBJECT sizing = target != NULL ? target : Adapter->TransportDevice;
    PIRP irp = IoAllocateIrp((CCHAR)((sizing != NULL ? sizing->StackSize : 0) + 1), FALSE);
    if (irp != NULL && !NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, irp)))
    {
        IoFreeIrp(irp);
        irp = NULL;
    }
    if (irp == NULL)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "control transaction %u not sent: no IRP", Transaction->TransactionId);
        if (owner != NULL)
            MPUSB_ReleaseOwnerAdapter(Adapter, owner);
        MPRPXCTL_FreeMessage(Message);
        CTL_FreeTransaction(Transaction);
        return STATUS_UNSUCCESSFUL;
    }
    irp->AssociatedIrp.SystemBuffer = Message;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_SEND_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = MessageLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;

    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    Transaction->SendIrp = irp;
    InsertTailList(&Adapter->PendingControlTransactions, &Transaction->Link);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);

    IoSetCompletionRoutine(irp, MPRPXCTL_SendComplete, Adapter, TRUE, TRUE, TRUE);
    NTSTATUS status;
    if (target != NULL)
    {
        status = USBMAIN_CallTransportDevice(target, irp);
    }
    else
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "control transaction %u not sent: no owner adapter",
                  Transaction->TransactionId);
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        MPRPXCTL_SendComplete(NULL, irp, Adapter);
        status = STATUS_UNSUCCESSFUL;
    }
    if (owner != NULL)
        MPUSB_ReleaseOwnerAdapter(Adapter, owner);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A send finished: a failed one takes its transaction along (no response will come); a good one
// forgets its IRP, which goes now, so that a later IRP at the same address matches nothing else.
// Message and IRP are freed. Up to DISPATCH_LEVEL.
NTSTATUS MPRPXCTL_SendComplete(_In_opt_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    NTSTATUS status = Irp->IoStatus.Status;
    if (status != STATUS_SUCCESS)
    {
        MiniportAdapter* holder = NULL;
        PendingControlTransaction* transaction = MPRPXCTL_TakePendingRequest(adapter, 0, Irp, &holder);
        CTL_TRACE(adapter, TRACE_LEVEL_WARNING, "control send failed: 0x%08x, transaction %u", (ULONG)status,
                  transaction != NULL ? transaction->TransactionId : 0);
        if (transaction != NULL)
            CTL_FreeTransaction(transaction);
    }
    else
    {
        KIRQL irql;
        KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
        for (PLIST_ENTRY link = adapter->PendingControlTransactions.Flink;
             link != &adapter->PendingControlTransactions; link = link->Flink)
        {
            PendingControlTransaction* t = CONTAINING_RECORD(link, PendingControlTransaction, Link);
            if (t->SendIrp == Irp)
                t->SendIrp = NULL;
        }
        KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
    }
    MPRPXCTL_FreeMessage(static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer));
    IoFreeIrp(Irp);
    IoReleaseRemoveLock(adapter->RemoveLockPointer, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Searches the adapters of Adapter's physical device in list order. Up to DISPATCH_LEVEL; takes
// the adapter list lock and, inside it, one control-transaction lock at a time.
PendingControlTransaction* MPRPXCTL_TakePendingRequest(_In_ MiniportAdapter* Adapter, _In_ UCHAR TransactionId,
                                                       _In_opt_ PIRP Irp, _Out_ MiniportAdapter** Holder)
{
    *Holder = Adapter;
    MpGroupIdentity mine = MPUSB_GroupIdentity(Adapter);
    PendingControlTransaction* found = NULL;
    BOOLEAN adapterSeen = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Mp.AdapterList.Flink; link != &g_Mp.AdapterList && found == NULL; link = link->Flink)
    {
        MiniportAdapter* other = CONTAINING_RECORD(link, MiniportAdapter, AdapterListLink);
        if (other == Adapter)
            adapterSeen = TRUE;
        else if (!MPUSB_SameGroup(mine, MPUSB_GroupIdentity(other)))
            continue;
        found = CTL_TakeFrom(other, TransactionId, Irp);
        if (found != NULL)
            *Holder = other;
    }
    // An adapter not (or no longer) on the list still owns its own transactions.
    if (found == NULL && !adapterSeen)
        found = CTL_TakeFrom(Adapter, TransactionId, Irp);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return found;
}

// Drops the adapter's own transaction of a timed-out request. Up to DISPATCH_LEVEL.
NTSTATUS MPRPXCTL_DropPendingRequest(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR TransactionId)
{
    PendingControlTransaction* transaction = CTL_TakeFrom(Adapter, TransactionId, NULL);
    if (transaction == NULL)
        return STATUS_UNSUCCESSFUL;
    CTL_FreeTransaction(transaction);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Exchanges

// Version exchange, and with Full the synchronisation of the device. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_GetVersionInfo(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Full)
{
    // The version event is the adapter's alone: a second caller (the control device's refresh
    // beside the bring-up) waits until the first exchange is over.
    while (InterlockedCompareExchange(&Adapter->VersionExchangeBusy, 1, 0) != 0)
        MPMAIN_Sleep(kVersionGatePoll);
    NTSTATUS status = CTL_Repeat(Adapter, MpRpxCtlGetVersionInfo, &Adapter->VersionInfoEvent,
                                 kMpRpxCtlVersionTimeout, Full ? Adapter->BringUpAttempts : 1, TRUE);
    InterlockedExchange(&Adapter->VersionExchangeBusy, 0);
    if (Adapter->ServiceVersion[kMpRpxCtlServiceControl].Major > 1)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "control service %u.%u is not supported",
                  Adapter->ServiceVersion[0].Major, Adapter->ServiceVersion[0].Minor);
        status = STATUS_UNSUCCESSFUL;
    }
    if (!Full || !NT_SUCCESS(status))
        return status;

    if (MPUSB_IsOwnOwner(MPUSB_GroupIdentity(Adapter)))
    {
        status = MPRPXCTL_Synchronize(Adapter);
        if (NT_SUCCESS(status))
            KeSetEvent(&Adapter->VersionInfoDoneEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    // A mux sibling relies on the exchange of its primary.
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    PKEVENT done = owner != NULL ? &owner->VersionInfoDoneEvent : &Adapter->VersionInfoDoneEvent;
    LARGE_INTEGER wait;
    wait.QuadPart = kMpRpxCtlOwnerVersionWait;
    status = KeWaitForSingleObject(done, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                                 : STATUS_UNSUCCESSFUL;
    if (owner != NULL)
        MPUSB_ReleaseOwnerAdapter(Adapter, owner);
    if (!NT_SUCCESS(status))
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "the primary adapter has no version information");
    return status;
}

// Sync exchange, up to the adapter's attempts. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_Synchronize(_Inout_ MiniportAdapter* Adapter)
{
    const MpServiceVersion& control = Adapter->ServiceVersion[kMpRpxCtlServiceControl];
    if (control.Major == 0 || control.Minor <= kMinorSync)
        return STATUS_SUCCESS;
    return CTL_Repeat(Adapter, MpRpxCtlSync, &Adapter->ControlServiceSyncEvent, kMpRpxCtlRequestTimeout,
                      Adapter->BringUpAttempts, TRUE);
}

// A client id of Service for Requester. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_AllocateClientId(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _Inout_ PVOID Requester)
{
    CtlRequester requester;
    CTL_Resolve(Adapter, Requester, Service, CtlEventClientId, &requester);
    if (!requester.IsAdapter && Service == kMpRpxCtlServiceControl)
        return STATUS_UNSUCCESSFUL;
    if (*requester.ClientId != 0)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "client id %u of service 0x%02x already held", *requester.ClientId,
                  Service);
        return STATUS_UNSUCCESSFUL;
    }
    return CTL_Exchange(Adapter, Service, 0, MpRpxCtlGetClientId, Requester, requester.Event, FALSE);
}

// Gives the requester's client id of Service back. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_ReleaseClientId(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Service, _Inout_ PVOID Requester)
{
    CtlRequester requester;
    CTL_Resolve(Adapter, Requester, Service, CtlEventRelease, &requester);
    UCHAR clientId = *requester.ClientId;
    if (clientId == 0 || (ReadAcquire(&Adapter->StateFlags) & kMpStateSurpriseRemoved) != 0)
        return STATUS_UNSUCCESSFUL;
    // With the control link down the request still goes out, but nobody waits for its answer.
    return CTL_Exchange(Adapter, Service, clientId, MpRpxCtlReleaseClientId, Requester, requester.Event,
                        Adapter->ControlLinkDown != 0);
}

// The control service's data format. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_SetDataFormat(_Inout_ MiniportAdapter* Adapter, _Inout_ PVOID Requester)
{
    CtlRequester requester;
    CTL_Resolve(Adapter, Requester, 0, CtlEventDataFormat, &requester);
    NTSTATUS status = CTL_Exchange(Adapter, 0, 0, MpRpxCtlSetDataFormat, Requester, requester.Event, FALSE);
    if (!NT_SUCCESS(status))
        Adapter->QosHeaderGranted = 0;
    return status;
}

// Instance id, then the MAC addresses it gives. PASSIVE_LEVEL.
NTSTATUS MPRPXCTL_SetInstanceAndMac(_Inout_ MiniportAdapter* Adapter)
{
    NTSTATUS status = CTL_Repeat(Adapter, MpRpxCtlSetInstance, &Adapter->SetInstanceEvent, kMpRpxCtlRequestTimeout,
                                 Adapter->BringUpAttempts, FALSE);
    if (!NT_SUCCESS(status))
        return status;
    if (!Adapter->InstanceValid && Adapter->ModemInstanceId != kMpNoModemInstance)
    {
        Adapter->PermanentMacAddress[4] = (UCHAR)(Adapter->ModemInstanceId >> 8);
        Adapter->PermanentMacAddress[5] = (UCHAR)Adapter->ModemInstanceId;
        RtlCopyMemory(Adapter->CurrentMacAddress, Adapter->PermanentMacAddress, kMpMacLength);
        RtlCopyMemory(Adapter->PeerMacAddress, Adapter->PermanentMacAddress, kMpMacLength - 1);
        Adapter->PeerMacAddress[kMpMacLength - 1] = (UCHAR)(Adapter->SecondAdapterIndex & 0xFF);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Receiving

// Dispatches one received control-service message. PASSIVE_LEVEL (pump thread).
void MPRPXCTL_HandleMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                            _In_ ULONG Length)
{
    ULONG tlvEnd = 0;
    if (Message == NULL || !CTL_CheckFrame(Adapter, Message, Length, &tlvEnd))
        return;
    UCHAR type = (UCHAR)(Message[kMpRpxCtlControlFlagsOffset] & kMpRpxCtlTypeMask);
    USHORT messageId = CTL_Get16(Message + kMpRpxCtlMessageIdOffset);
    UCHAR tid = Message[kMpRpxCtlTransactionOffset];

    if (type == kMpRpxCtlTypeIndication)
    {
        // Indications are never matched with a transaction: a stray id in one must not take a
        // waiter's transaction away.
        switch (messageId)
        {
        case MpRpxCtlClientRevoked:
            MPRPXCTL_OnClientRevoked(Adapter, Message, Length);
            break;
        case MpRpxCtlInvalidClient:
            MPRPXCTL_OnInvalidClientIndication(Adapter, Message, Length);
            break;
        case MpRpxCtlSync:
            MPRPXCTL_OnSyncIndication(Adapter, Message, Length);
            break;
        default:
            CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "control indication 0x%02x ignored", messageId);
            break;
        }
        return;
    }
    if (type != kMpRpxCtlTypeResponse)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "control message 0x%02x of type %u ignored", messageId, type);
        return;
    }
    // A malformed answer is dropped before it is matched, so its waiter times out as if it had
    // never come.
    if (!CTL_CheckResponse(Adapter, Message, tlvEnd, messageId))
        return;
    MiniportAdapter* holder = NULL;
    PendingControlTransaction* transaction = MPRPXCTL_TakePendingRequest(Adapter, tid, NULL, &holder);
    if (transaction == NULL)
    {
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "control response 0x%02x, transaction %u: nobody waits", messageId,
                  tid);
        return;
    }
    switch (messageId)
    {
    case MpRpxCtlSetInstance:
        MPRPXCTL_OnSetInstanceId(holder, Message, Length);
        break;
    case MpRpxCtlGetVersionInfo:
        MPRPXCTL_OnGetVersionInfo(holder, Message, Length);
        break;
    case MpRpxCtlGetClientId:
        MPRPXCTL_OnGetClientId(holder, Message, Length, transaction);
        break;
    case MpRpxCtlReleaseClientId:
        MPRPXCTL_OnReleaseClientId(holder, Message, Length, transaction);
        break;
    case MpRpxCtlSetDataFormat:
        MPRPXCTL_OnSetDataFormat(holder, Message, Length, transaction);
        break;
    case MpRpxCtlSync:
        MPRPXCTL_OnSync(holder, Message, Length, transaction);
        break;
    default:
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "control response 0x%02x ignored", messageId);
        break;
    }
    CTL_FreeTransaction(transaction);
}

// The modem instance id. PASSIVE_LEVEL.
void MPRPXCTL_OnSetInstanceId(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                              _In_ ULONG Length)
{
    UNREFERENCED_PARAMETER(Length);
    USHORT result = CTL_Result(Message);
    if (result == kRpxResultSuccess)
        Owner->ModemInstanceId = CTL_Get16(Message + kMpRpxCtlResponseValueOffset);
    else
        CTL_TraceRefusal(Owner, "set instance", Message);
    KeSetEvent(&Owner->SetInstanceEvent, IO_NO_INCREMENT, FALSE);
}

// The service version table, the version label and the flags derived from them. PASSIVE_LEVEL.
void MPRPXCTL_OnGetVersionInfo(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                               _In_ ULONG Length)
{
    UNREFERENCED_PARAMETER(Length);
    ULONG end = CTL_TlvEnd(Message);
    USHORT result = CTL_Result(Message);
    if (result != kRpxResultSuccess)
    {
        CTL_TraceRefusal(Owner, "version information", Message);
    }
    else if (kMpRpxCtlResponseTlvOffset + kTlvHeaderSize <= end)
    {
        ULONG listLength = CTL_Get16(Message + kMpRpxCtlResponseTlvOffset + 1);
        ULONG at = kMpRpxCtlResponseValueOffset + listLength;
        if (at > end)
        {
            CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "discard truncated version list: want %u, got %u", listLength,
                      end - kMpRpxCtlResponseValueOffset);
        }
        else if (CTL_StoreVersions(Owner, Message + kMpRpxCtlResponseValueOffset, listLength))
        {
            // Further TLVs: the version label is the only one known.
            while (end - at >= kTlvHeaderSize)
            {
                UCHAR tlvType = Message[at];
                ULONG tlvLength = CTL_Get16(Message + at + 1);
                if (tlvType != kMpRpxCtlVersionLabelTlv)
                {
                    CTL_TRACE(Owner, TRACE_LEVEL_VERBOSE, "version TLV 0x%02x ends the walk", tlvType);
                    break;
                }
                if (tlvLength > end - at - kTlvHeaderSize)
                {
                    CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "discard truncated version label TLV: want %u, got %u",
                              tlvLength, end - at - kTlvHeaderSize);
                    break;
                }
                if (!CTL_StoreLabel(Owner, Message + at + kTlvHeaderSize, tlvLength))
                    break;
                at += kTlvHeaderSize + tlvLength;
            }
        }
    }
    CTL_DeriveVersionFlags(Owner);
    KeSetEvent(&Owner->VersionInfoEvent, IO_NO_INCREMENT, FALSE);
}

// The new client id goes to the requester's slot. PASSIVE_LEVEL.
void MPRPXCTL_OnGetClientId(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                            _In_ ULONG Length, _In_ PendingControlTransaction* Transaction)
{
    UNREFERENCED_PARAMETER(Length);
    UCHAR service = 0;
    UCHAR clientId = 0;
    BOOLEAN granted = CTL_AnsweredPair(Message, &service, &clientId);
    CtlRequester requester;
    CTL_Resolve(Owner, Transaction->Requester, service, CtlEventClientId, &requester);
    if (!granted)
    {
        CTL_TraceRefusal(Owner, "client id", Message);
    }
    else if (requester.IsAdapter)
    {
        WriteUCharNoFence(requester.ClientId, clientId); // the worker and a bring-up's waiters read it whole
        Owner->LastClientService = service;
    }
    else
    {
        CTL_StoreRecordPair(requester.ClientId, requester.ServiceType, clientId, service);
    }
    KeSetEvent(requester.Event, IO_NO_INCREMENT, FALSE);
}

// A released client id leaves the requester's slot. PASSIVE_LEVEL.
void MPRPXCTL_OnReleaseClientId(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                                _In_ ULONG Length, _In_ PendingControlTransaction* Transaction)
{
    UNREFERENCED_PARAMETER(Length);
    UCHAR service = 0;
    UCHAR clientId = 0;
    BOOLEAN released = CTL_AnsweredPair(Message, &service, &clientId);
    CtlRequester requester;
    CTL_Resolve(Owner, Transaction->Requester, service, CtlEventRelease, &requester);
    if (!released)
    {
        CTL_TraceRefusal(Owner, "release", Message);
    }
    else if (*requester.ClientId == clientId && (requester.IsAdapter || *requester.ServiceType == service))
    {
        if (requester.IsAdapter)
        {
            WriteUCharNoFence(requester.ClientId, 0);
            Owner->LastClientService = 0;
        }
        else
        {
            CTL_StoreRecordPair(requester.ClientId, requester.ServiceType, 0, 0);
        }
    }
    else
    {
        CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "released id %u of service 0x%02x is not the requester's", clientId,
                  service);
    }
    KeSetEvent(requester.Event, IO_NO_INCREMENT, FALSE);
}

// The granted data format. PASSIVE_LEVEL.
void MPRPXCTL_OnSetDataFormat(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                              _In_ ULONG Length, _In_ PendingControlTransaction* Transaction)
{
    UNREFERENCED_PARAMETER(Length);
    USHORT result = CTL_Result(Message);
    if (result == kRpxResultSuccess)
    {
        if (Owner->QosWanted != 0)
            Owner->QosHeaderGranted = 1;
    }
    else
    {
        Owner->QosHeaderGranted = 0;
        CTL_TraceRefusal(Owner, "data format", Message);
    }
    // The result TLV and every TLV handed out by the walk lie inside the TLV area.
    ULONG remaining = CTL_Get16(Message + kMpRpxCtlTlvLengthOffset);
    const RpxTlv* tlv = reinterpret_cast<const RpxTlv*>(Message + kMpRpxCtlFirstTlvOffset);
    while ((tlv = MPREQ_NextTlv(Owner, tlv, &remaining)) != NULL)
    {
        USHORT valueLength = RpxGet16(reinterpret_cast<const UCHAR*>(tlv) + kRpxLengthOffset);
        USHORT need = tlv->Type == kMpRpxCtlFormatLinkTlv ? 2 : 1;
        if (valueLength < need)
        {
            CTL_TRACE(Owner, TRACE_LEVEL_WARNING, "data format TLV 0x%02x of %u bytes ignored", tlv->Type,
                      valueLength);
            continue;
        }
        UCHAR value = tlv->Value[0];
        switch (tlv->Type)
        {
        case kMpRpxCtlFormatLinkTlv:
            if (Owner->RawIpWanted != 0)
                Owner->RawIpGranted = (UCHAR)(CTL_Get16(tlv->Value) == kMpRpxCtlLinkRawIp);
            else
                CTL_TRACE(Owner, TRACE_LEVEL_INFORMATION, "link protocol %u granted, raw IP not wanted",
                          CTL_Get16(tlv->Value));
            break;
        case kMpRpxCtlFormatUplinkTlpTlv:
            if (value == 1)
            {
                Owner->TlpUplinkGranted = 1;
                Owner->PerPacketSend = 1;
            }
            else if (value == 0)
            {
                Owner->TlpUplinkGranted = 0;
            }
            break;
        case kMpRpxCtlFormatQosTlv:
            Owner->QosHeaderGranted = (UCHAR)(value == 1 && Owner->QosWanted != 0);
            break;
        case kMpRpxCtlFormatDownlinkTlpTlv:
            if (value == 1)
                Owner->TlpDownlinkGranted = 1;
            else if (value == 0)
                Owner->TlpDownlinkGranted = 0;
            break;
        default:
            CTL_TRACE(Owner, TRACE_LEVEL_INFORMATION, "data format TLV 0x%02x ignored", tlv->Type);
            break;
        }
    }
    CtlRequester requester;
    CTL_Resolve(Owner, Transaction->Requester, 0, CtlEventDataFormat, &requester);
    KeSetEvent(requester.Event, IO_NO_INCREMENT, FALSE);
}

// Sync done: the control link is up and nothing waits for re-synchronisation. A failed sync is
// only traced, so its waiter tries again. PASSIVE_LEVEL.
void MPRPXCTL_OnSync(_Inout_ MiniportAdapter* Owner, _In_reads_bytes_(Length) const UCHAR* Message,
                     _In_ ULONG Length, _In_ PendingControlTransaction* Transaction)
{
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Transaction);
    USHORT result = CTL_Result(Message);
    if (result != kRpxResultSuccess)
    {
        CTL_TraceRefusal(Owner, "sync", Message);
        return;
    }
    Owner->ControlLinkDown = 0;
    InterlockedExchange(&Owner->ReinitRequestCount, 0);
    KeSetEvent(&Owner->ControlServiceSyncEvent, IO_NO_INCREMENT, FALSE);
}

// The modem took a client id back. Only the id is cleared: the service byte beside it keeps
// meaning what it meant. Nothing is signalled. PASSIVE_LEVEL.
void MPRPXCTL_OnClientRevoked(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                              _In_ ULONG Length)
{
    const UCHAR* pair = CTL_IndicationPair(Adapter, Message, Length);
    if (pair == NULL)
        return;
    UCHAR service = pair[0];
    UCHAR clientId = pair[1];
    CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "modem revoked client id %u of service 0x%02x", clientId, service);
    if (ReadUCharNoFence(&Adapter->ClientId[service]) == clientId)
    {
        WriteUCharNoFence(&Adapter->ClientId[service], 0);
        if (Adapter->LastClientService == service)
            Adapter->LastClientService = 0;
        return;
    }
    // The record lookup reads the service and client id of a message envelope.
    UCHAR match[kRecordMatchSize] = {kRpxInterfaceType, kRecordMatchSize - 1, 0, kRpxFlagsFromModem, service,
                                     clientId};
    ControlRecord* record = MPIOC_FindRecord(Adapter, NULL, match, NULL, NULL, 0);
    if (record != NULL)
        CTL_StoreRecordPair(&record->ClientId, NULL, 0, 0);
}

// The modem reports an invalid client id. PASSIVE_LEVEL.
void MPRPXCTL_OnInvalidClientIndication(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                                        _In_ ULONG Length)
{
    const UCHAR* pair = CTL_IndicationPair(Adapter, Message, Length);
    if (pair != NULL)
        CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "modem reports client id %u of service 0x%02x invalid", pair[1],
                  pair[0]);
}

// The modem's control side restarted: every adapter of the device brings RPX up again.
// PASSIVE_LEVEL; takes the adapter list lock inside.
void MPRPXCTL_OnSyncIndication(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Message,
                               _In_ ULONG Length)
{
    UNREFERENCED_PARAMETER(Message);
    UNREFERENCED_PARAMETER(Length);
    CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "modem control service restarted");
    Adapter->ControlLinkDown = 0;
    if (MPUSB_IsOwnOwner(MPUSB_GroupIdentity(Adapter)))
        MPUSB_RequestSiblingReinit(Adapter);
}
