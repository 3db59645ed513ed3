// The packet-data service (RPX service 1): starting and stopping the data sessions, their status
// and its indications, the runtime settings, the rates and counters, the stored profiles and the
// packet-data step of the device capabilities.
//
// Two sessions may run at once: the IPv4 session on the adapter's own packet-data client and, on a
// modem with packet data 1.9 or later, the IPv6 session on the second data-session client. A
// session handler is told which one a message belongs to (RpxDispatchContext::Session, NULL for
// the adapter's own). Every value read from a message is read only when its TLV's length covers
// it; credentials travel in the requests and answers but never into a trace.
#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mpadapter.h"
#include "../miniport/mpioc.h"
#include "../miniport/mpoid.h"
#include "../miniport/mptrace.h"
#include "../usb/usbdev.h"
#include "mpreq.h"
#include "mprpx.h"
#include "mprpxdsp.h"

namespace
{

constexpr ULONG kMpFileRpxData = kVtTraceFileNdisBase + 0x68;

// The variadic part may be empty: __VA_OPT__ emits the comma only when arguments follow, so a
// trace with a plain text and no values compiles too.
#define DATA_TRACE(Adapter, Level, Format, ...)                                                             \
    MP_TRACE((Adapter), kMpFileRpxData, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Network-access messages the packet-data handlers send.
constexpr USHORT kNetServingSystem = 0x24;
constexpr USHORT kNetSystemInfo = 0x4D;
constexpr USHORT kDevBandCapability = 0x45;

// Packet-service status TLVs.
constexpr UCHAR kStatusTlv = 0x01;
constexpr UCHAR kCallEndReasonTlv = 0x10;
constexpr UCHAR kVerboseReasonTlv = 0x11;
constexpr UCHAR kIpFamilyTlv = 0x12;
constexpr USHORT kStatusTlvLength = 2;
constexpr USHORT kReasonTlvLength = 2;
constexpr USHORT kVerboseReasonTlvLength = 4;
constexpr USHORT kIpFamilyTlvLength = 1;
// IP-configuration change: the change mask and its bits.
constexpr UCHAR kChangeMaskTlv = 0x10;
// Two bits, 0x4000 and 0x0010. Either one alone asks for a reconfiguration, because
// MPRPX_DataIpConfigChangeInd tests the masked value for non-zero and not for equality.
constexpr ULONG kChangeReconfigure = 0x4010;
constexpr ULONG kChangeMtu = 0x2000;
// Network-service change 0x38.
constexpr UCHAR kNetworkServiceTlv = 0x10;
constexpr UCHAR kNetworkServiceRestored = 1;
constexpr UCHAR kNetworkServiceLost = 2;

// Event report TLVs.
constexpr UCHAR kReportTxPacketsTlv = 0x10;
constexpr UCHAR kReportRxPacketsTlv = 0x11;
constexpr UCHAR kReportTxErrorsTlv = 0x12;
constexpr UCHAR kReportRxErrorsTlv = 0x13;
constexpr UCHAR kReportTxOverflowTlv = 0x14;
constexpr UCHAR kReportRxOverflowTlv = 0x15;
constexpr UCHAR kReportChannelRateTlv = 0x16;
constexpr UCHAR kReportBearerTlv = 0x17;
constexpr UCHAR kReportDormancyTlv = 0x18;
constexpr UCHAR kDormancyActive = 2;

// Start and stop requests.
constexpr UCHAR kStartTechnologyTlv = 0x30;
constexpr UCHAR kStartAuthenticationTlv = 0x16;
constexpr UCHAR kStartUserNameTlv = 0x17;
constexpr UCHAR kStartPasswordTlv = 0x18;
constexpr UCHAR kStartAccessStringTlv = 0x14;
constexpr UCHAR kStartFamilyTlv = 0x19;
constexpr UCHAR kTechnology3gpp = 1;
constexpr UCHAR kTechnology3gpp2 = 2;
constexpr UCHAR kStopHandleTlv = 0x01;
constexpr USHORT kStartErrorNoEffect = 10;
constexpr USHORT kStartErrorCallFailed = 14;

// Runtime settings.
constexpr UCHAR kSettingsMaskTlv = 0x10;
constexpr UCHAR kSettingsV4Dns1Tlv = 0x15;
constexpr UCHAR kSettingsV4Dns2Tlv = 0x16;
constexpr UCHAR kSettingsV4AddressTlv = 0x1E;
constexpr UCHAR kSettingsV4GatewayTlv = 0x20;
constexpr UCHAR kSettingsV4MaskTlv = 0x21;
constexpr UCHAR kSettingsV6AddressTlv = 0x25;
constexpr UCHAR kSettingsV6GatewayTlv = 0x26;
constexpr UCHAR kSettingsV6Dns1Tlv = 0x27;
constexpr UCHAR kSettingsV6Dns2Tlv = 0x28;
constexpr UCHAR kSettingsMtuTlv = 0x29;
constexpr ULONG kIpv6AddressSize = 16;
constexpr ULONG kIpv6PrefixedSize = kIpv6AddressSize + 1;
constexpr UCHAR kIpv6DefaultPrefix = 64;
constexpr ULONG kIpv4OnlyIpv6 = 0xFFFFFFFF; // the IPv4 address that says: this session is IPv6

// Rates, statistics.
constexpr ULONG kRateUnknown = 0xFFFFFFFF;
// Four 32-bit rates in this order: current transmit, current receive, maximum transmit, maximum
// receive. An event report carries just the two current ones, hence the 8 bytes of the next
// constant.
constexpr ULONG kRatesSize = 16;
constexpr ULONG kReportRatesSize = 8;
// OID_GEN_LINK_SPEED is answered in units of 100 bit/s: a rate of 50,000,000 bit/s is returned as
// 500,000.
constexpr ULONG kLinkSpeedUnit = 100;
constexpr UCHAR kStatsMaskTlv = 0x01;
constexpr ULONG kStatsMaskAll = 0x3F;
constexpr ULONG kStatsMinimumLength = 8;
constexpr UCHAR kStatsTxPacketsTlv = 0x10;
constexpr UCHAR kStatsRxPacketsTlv = 0x11;
constexpr UCHAR kStatsTxErrorsTlv = 0x12;
constexpr UCHAR kStatsRxErrorsTlv = 0x13;

// Profiles.
constexpr UCHAR kProfileTypeTlv = 0x01;
constexpr UCHAR kProfileType3gpp = 0;
constexpr UCHAR kProfileIndex = 1;
constexpr UCHAR kProfileNameTlv = 0x10;
constexpr UCHAR kProfileAccessStringTlv = 0x14;
constexpr UCHAR kProfileUserNameTlv = 0x1B;
constexpr UCHAR kProfilePasswordTlv = 0x1C;
constexpr UCHAR kProfileAuthTlv = 0x1D;
// This limit also sizes stack buffers in DATA_ProfileText and MPRPX_DataProfileSettingsRsp, so
// raising it costs kernel stack, and twice as many bytes where the text is held as UTF-16.
constexpr ULONG kProfileTextLimit = 255; // bytes of one profile text the driver works with
constexpr char kProfileDefaultName[] = "profile1";
constexpr ULONG kContextIdReported = 1;
constexpr ULONG kContextTypeInternet = 1;
// The context starts directly behind the list header, so an indication with one context is 16 +
// 1244 = 1260 bytes long.
constexpr ULONG kProvisionedContextOffset = 16;
constexpr ULONG kImsiTextSize = 64;

// Device capabilities (the packet-data step).
constexpr ULONG kCapsControlSpecialCarrier = 0x10;
constexpr ULONG kCapsControlReg = 0x01;
constexpr ULONG kCapsControlSimpleIp = 0x04;
constexpr ULONG kCapsControlMobileIp = 0x08;
constexpr ULONG kCapsDataClass3gpp2 = 0x70000;
// The top bit, 0x80000000, is the WWAN custom data class. A device that reports it also has to
// name that class, which is why the capabilities step fills CustomDataClass along with this mask.
constexpr ULONG kCapsDataClass3gpp = 0x8000001F;
constexpr ULONG kCapsDataClassV19 = 0x20;
constexpr UCHAR kMobileIpSimpleOnly = 0;
constexpr UCHAR kMobileIpPreferred = 1;
constexpr WCHAR kCustomDataClass[] = u"HSPA+";

// WWAN values written here.
constexpr ULONG kActivationActivated = 1;
constexpr ULONG kActivationDeactivated = 3;
constexpr ULONG kDataCallUp = 1;
constexpr ULONG kDataCallDown = 2;
constexpr ULONG kPacketStateDetached = 4;    // WwanPacketServiceStateDetached
constexpr ULONG kRegisterStateDeregistered = 1;

// The synthetic packet-service broadcast the user clients get when the session state is reset.
constexpr ULONG kBroadcastSize = 22;
constexpr UCHAR kIndicationFlags = (UCHAR)(RpxTypeIndication << kRpxTypeShift);

// These structures go to NDIS with their size or are read at byte offsets out of a request's
// buffer. A change of packing or of a header revision has to stop the build here, since it would
// otherwise shift fields silently.
static_assert(sizeof(NDIS_WWAN_CONTEXT_STATE) == 24, "NDIS_WWAN_CONTEXT_STATE is 24 bytes");
static_assert(sizeof(NDIS_LINK_STATE) == 40, "NDIS_LINK_STATE is 40 bytes");
static_assert(sizeof(NDIS_STATISTICS_INFO) == 152, "NDIS_STATISTICS_INFO is 152 bytes");
static_assert(sizeof(NDIS_WWAN_PACKET_SERVICE_STATE) == 24, "NDIS_WWAN_PACKET_SERVICE_STATE is 24 bytes");
static_assert(sizeof(NDIS_WWAN_REGISTRATION_STATE) == 204, "NDIS_WWAN_REGISTRATION_STATE is 204 bytes");
static_assert(sizeof(WWAN_CONTEXT) == 1244, "one provisioned context is 1244 bytes");
static_assert(offsetof(WWAN_CONTEXT, AccessString) == 8 && offsetof(WWAN_CONTEXT, UserName) == 210 &&
                  offsetof(WWAN_CONTEXT, Password) == 722 && offsetof(WWAN_CONTEXT, Compression) == 1236 &&
                  offsetof(WWAN_CONTEXT, AuthType) == 1240,
              "WWAN_CONTEXT layout");
static_assert(kReqSizeProvisionedContexts == kProvisionedContextOffset, "contexts follow the list header");

// ----- Reading answers

// The result of a response; non-zero (failed) also when the message has no result TLV.
USHORT DATA_Result(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Error)
{
    USHORT result = 0;
    MPRPX_GetResult(Adapter, Message, &result, Error);
    return result;
}

// The value tells how the modem answered and nothing else. How the OID ends is decided separately
// in Record->CompletionStatus, so a handler may return the error value for a request that
// completes with success.
UCHAR DATA_HandlerValue(_In_ USHORT Result)
{
    return Result == kRpxResultSuccess ? kRpxHandlerDone : kRpxHandlerError;
}

// The value of the TLV behind the result TLV when it holds at least Need bytes, else NULL (traced).
const UCHAR* DATA_ValueAfterResult(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ USHORT Need)
{
    // Index 0 is taken to be the result TLV, so index 1 is the first value behind it. The type of
    // that TLV is not compared: a caller must know that the answer carries the wanted value in
    // second place.
    ULONG remaining = 0;
    const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 1, &remaining);
    if (tlv == NULL || tlv->Length < Need)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_WARNING, "message 0x%04x: want %u value bytes behind the result, got %u",
                   RpxGet16(Message), Need, tlv == NULL ? 0 : tlv->Length);
        return NULL;
    }
    return tlv->Value;
}

// A record serves Oid; any other record is failed (traced) and FALSE returned.
BOOLEAN DATA_RecordServes(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ NDIS_OID Oid)
{
    if (Record->Oid == Oid)
        return TRUE;
    DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "OID 0x%08x is not served by this answer", (ULONG)Record->Oid);
    // Failing the record keeps a handler from writing its own structure into a buffer that was
    // laid out for a different OID.
    Record->CompletionStatus = STATUS_UNSUCCESSFUL;
    return FALSE;
}

// The context-state indication a CONNECT record prepared, or NULL.
PNDIS_WWAN_CONTEXT_STATE DATA_ContextState(_In_ OidRequestRecord* Record)
{
    // IndicationSize is signed, so the size is cast to LONG. Without the cast a negative value
    // would be converted to a huge unsigned one and pass the test.
    if (Record->IndicationBuffer == NULL || Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_CONTEXT_STATE))
        return NULL;
    return static_cast<PNDIS_WWAN_CONTEXT_STATE>(Record->IndicationBuffer);
}

// The context state a connect answer fills: the CONNECT record's, with its ConnectionId set.
// NULL when there is none to fill: no record (traced), or a record of another OID or without its
// indication (failed).
PNDIS_WWAN_CONTEXT_STATE DATA_ConnectAnswerState(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record,
                                                 _In_ USHORT Result, _In_ USHORT Error)
{
    if (Record == NULL)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "connect answer without a request: result %u error %u", Result,
                   Error);
        return NULL;
    }
    if (!DATA_RecordServes(Adapter, Record, OID_WWAN_CONNECT))
        return NULL;
    PNDIS_WWAN_CONTEXT_STATE state = DATA_ContextState(Record);
    if (state == NULL)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    // Set before the caller looks at the result. A finished disconnect clears
    // Adapter->ConnectionId later, and the indication still has to name the connection that went
    // down.
    state->ContextState.ConnectionId = Adapter->ConnectionId;
    return state;
}

// The result of an answer that only reports it: a refusal is traced with What.
UCHAR DATA_TracedResult(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_z_ PCSTR What)
{
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (result != kRpxResultSuccess)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "%s refused: error %u", What, error);
    return DATA_HandlerValue(result);
}

// The record's set input when it is at least Need bytes long, else NULL.
const UCHAR* DATA_SetInput(_In_opt_ const OidRequestRecord* Record, _In_ ULONG Need)
{
    // Need is compared with the buffer's length once, here. Afterwards a builder may read any
    // field inside those bytes by its offset without a further check.
    if (Record == NULL || Record->InformationBuffer == NULL || Record->BufferLength < Need)
        return NULL;
    return static_cast<const UCHAR*>(Record->InformationBuffer);
}

// ----- Building requests

// Writes TLVs behind a request's TLV length field, keeping it current; never past the message area.
struct DataTlvWriter
{
    // Used counts the TLV bytes written so far, Next points directly behind them, and the field at
    // LengthField holds the same count. DATA_PutTlv moves all three together, so the message is
    // well formed after each call.
    PUCHAR LengthField;
    PUCHAR Next;
    ULONG Used;
};
// What is left for TLVs in a request's message area once the fixed fields are taken off. The
// writer knows only this limit: code that uses it on a smaller buffer of its own has to size that
// buffer for its TLVs itself.
constexpr ULONG kDataTlvCapacity = kRpxMessageArea - kRpxMinimumMessage;

// Zeroes the length field at once, so a builder that gives up early leaves a message with an empty
// TLV list and not with whatever the field held before.
DataTlvWriter DATA_StartTlvs(_Inout_ PUCHAR LengthField)
{
    RpxPut16(LengthField, 0);
    return {LengthField, LengthField + kRpxMessageTlvLength, 0};
}

// Reserves a header and Length value bytes and returns the place of the value. The length field
// already counts those bytes, so the caller must fill them. When the TLV does not fit, the result
// is NULL and nothing has changed: the message goes on without that TLV.
PUCHAR DATA_PutTlv(_Inout_ DataTlvWriter& W, _In_ UCHAR Type, _In_ ULONG Length)
{
    // Written as a subtraction because Used does not exceed the capacity, so the left side cannot
    // wrap. With 10 bytes left, a value of 7 bytes fits (3 + 7) and one of 8 does not.
    if (kDataTlvCapacity - W.Used < kRpxTlvHeaderSize + Length)
        return NULL;
    PUCHAR at = W.Next;
    at[0] = Type;
    RpxPut16(at + 1, (USHORT)Length);
    W.Next += kRpxTlvHeaderSize + Length;
    W.Used += kRpxTlvHeaderSize + Length;
    RpxPut16(W.LengthField, (USHORT)W.Used);
    return at + kRpxTlvHeaderSize;
}

// A value that does not fit is left out without a report. A caller that cannot do without the TLV
// has to call DATA_PutTlv and test the pointer.
void DATA_PutU8(_Inout_ DataTlvWriter& W, _In_ UCHAR Type, _In_ UCHAR Value)
{
    PUCHAR v = DATA_PutTlv(W, Type, 1);
    if (v != NULL)
        v[0] = Value;
}

void DATA_PutU32(_Inout_ DataTlvWriter& W, _In_ UCHAR Type, _In_ ULONG Value)
{
    PUCHAR v = DATA_PutTlv(W, Type, sizeof(ULONG));
    if (v != NULL)
        RpxPut32(v, Value);
}

// Characters of a UTF-16 field before its first zero, at most Chars.
ULONG DATA_WideLength(_In_reads_(Chars) const UCHAR* Field, _In_ ULONG Chars)
{
    ULONG n = 0;
    // The count is tested before the character is read, so a field without a zero gives Chars and
    // the scan does not leave the field.
    while (n < Chars && RpxGet16(Field + n * sizeof(WCHAR)) != 0)
        ++n;
    return n;
}

// A UTF-16 field of the set input (Chars characters at Offset, ending at its first zero) as an
// 8-bit TLV without terminator; an empty text gives its TLV only with KeepEmpty.
void DATA_PutText(_Inout_ DataTlvWriter& W, _In_ UCHAR Type, _In_ const UCHAR* Input, _In_ ULONG Offset,
                  _In_ ULONG Chars, _In_ BOOLEAN KeepEmpty)
{
    // The set input may be unaligned: convert through an aligned copy of the field.
    WCHAR wide[WWAN_USERNAME_LEN];
    // Chars must not exceed WWAN_USERNAME_LEN, the size of the local array, because up to Chars
    // characters are copied into it.
    ULONG n = DATA_WideLength(Input + Offset, Chars);
    if (n == 0 && !KeepEmpty)
        return;
    RtlCopyMemory(wide, Input + Offset, n * sizeof(WCHAR));
    // The TLV gets one byte per character. For the text "internet" n is 8: 16 bytes are copied
    // into the aligned array and 8 value bytes go into the message. An empty text with KeepEmpty
    // gives the three header bytes alone.
    PUCHAR value = DATA_PutTlv(W, Type, n);
    if (value == NULL || n == 0)
        return;
    ULONG written = 0;
    RtlUnicodeToMultiByteN(reinterpret_cast<PCHAR>(value), n, &written, wide, n * sizeof(WCHAR));
    RtlSecureZeroMemory(wide, sizeof(wide));
}

// Network access 0x4D (system-information mode) or 0x24, sent at once on Record or without one.
ULONG DATA_QueueNetworkQuery(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record)
{
    USHORT id = ReadUCharNoFence(&Adapter->SystemInformation) ? kNetSystemInfo : kNetServingSystem;
    // With a record the query continues the OID in progress, and its answer is handled on that
    // record. A length of 0 means that nothing was queued, which DATA_DualIpStep reports to its
    // caller as "no further step".
    ULONG length = MPRPX_QueueRequest(Adapter, Record, RpxServiceNetwork, id, NULL, 1);
    if (length == 0)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "network query 0x%04x not queued", (ULONG)id);
    return length;
}

// A failure to queue is traced but not returned. That suits refreshes nobody waits for; a step
// that an OID depends on needs the return value of MPRPX_QueueRequest.
void DATA_QueueData(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ USHORT MessageId,
                    _In_opt_ PRPX_TLV_BUILDER Builder)
{
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceData, MessageId, Builder, 1) == 0)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet-data request 0x%04x not queued", (ULONG)MessageId);
}

// The second data-session client's id when it holds one on packet data 1.9 or later, else 0.
// Read under the AdapterList lock, which guards the record's publication.
UCHAR DATA_SecondClientId(_In_ MiniportAdapter* Adapter)
{
    // Tested before the lock, so that a modem without a second session costs no lock at all.
    if (!MPMAIN_IsDataServiceV19(Adapter))
        return 0;
    KIRQL irql;
    // The id is copied while the lock is held and the record is not touched after the release. A
    // caller must not hold AdapterListLock itself, since a spin lock cannot be taken twice by the
    // same thread.
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    const ControlRecord* second = static_cast<const ControlRecord*>(Adapter->SecondClientRecord);
    UCHAR id = second != NULL ? second->ClientId : 0;
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return id;
}

// The dual-IP step of a connect or disconnect: on to the IPv6 session when there is one. TRUE
// when the network query was queued for it on Record.
BOOLEAN DATA_DualIpStep(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    // The step leads from IPv4 to IPv6 and not back. Once the family is IPv6 it returns FALSE, and
    // this ends the chain of requests on a record.
    if (Adapter->ConnectFamily == kRpxPdFamilyV6 || DATA_SecondClientId(Adapter) == 0)
        return FALSE;
    // The family changes before the query is queued, because the builders of the following start
    // or stop read it to choose client id and handle. It stays IPv6 even when the queueing fails,
    // so a caller that still needs the old family has to save it first.
    Adapter->ConnectFamily = kRpxPdFamilyV6;
    return (BOOLEAN)(DATA_QueueNetworkQuery(Adapter, Record) != 0);
}

// ----- Session state

// One family's reconfiguration timer and its companions.
struct DataReconfig
{
    // Delay is a copy, in milliseconds; the other members point into the adapter, so writing
    // through them changes the adapter's state. Armed tells whether an expiry is outstanding, Done
    // is the event a stop waits for, and Referenced goes to the calls that arm and cancel the
    // timer.
    PNDIS_TIMER Timer;
    ULONG* Armed;
    ULONG Delay;
    PKEVENT Done;
    PUCHAR Referenced;
};

// Every value other than IPv6 selects the IPv4 set, so the caller gets usable pointers for any
// family byte taken from a message.
DataReconfig DATA_ReconfigOf(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    if (Family == kRpxPdFamilyV6)
        return {&Adapter->Ipv6ReconfigTimer, &Adapter->Ipv6ReconfigArmed, Adapter->Ipv6ReconfigDelay,
                &Adapter->Ipv6ReconfigDone, &Adapter->Ipv6ReconfigReferenced};
    return {&Adapter->Ipv4ReconfigTimer, &Adapter->Ipv4ReconfigArmed, Adapter->Ipv4ReconfigDelay,
            &Adapter->Ipv4ReconfigDone, &Adapter->Ipv4ReconfigReferenced};
}

// Stops a family's reconfiguration timer: a queued expiry is cancelled under the
// control-transaction lock; a routine already running is waited for (up to the delay) after the
// lock is released, since the routine takes that lock itself. PASSIVE_LEVEL.
void DATA_StopReconfigTimer(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    DataReconfig r = DATA_ReconfigOf(Adapter, Family);
    BOOLEAN wait = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    // With nothing armed there is nothing to cancel or wait for, so the function may be called for
    // both families on each status change.
    if (*r.Armed != 0)
    {
        // A failed cancel means the expiry has already left the timer queue and its routine is
        // running or about to run. The wait is only noted here: waiting with the lock held would
        // block that routine.
        if (!MPMAIN_CancelTimerLocked(Adapter, r.Timer, r.Referenced))
            wait = TRUE;
        *r.Armed = 0;
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    if (wait)
    {
        LARGE_INTEGER timeout;
        // A negative value is a relative time in units of 100 ns: a delay of 500 ms gives
        // -5,000,000. The result of the wait is not looked at, so the caller goes on after one
        // delay at the latest.
        timeout.QuadPart = -(LONGLONG)r.Delay * 10000LL;
        KeWaitForSingleObject(r.Done, Executive, KernelMode, FALSE, &timeout);
        // Cleared so that the signal of this run cannot satisfy the wait of a later one.
        KeClearEvent(r.Done);
    }
}

// Turns the owner's transport data path off when no adapter of the device is connected any more.
void DATA_DataPathOffWhenIdle(_In_ MiniportAdapter* Adapter)
{
    MiniportAdapter* owner = NULL;
    if (MPUSB_FindOwnerAdapter(Adapter, &owner) && owner != NULL)
        USBMAIN_SetDataPath(owner->TransportDevice, FALSE);
}

// Changes the flag and nothing else. Waking the worker is left to DATA_RaiseConnect, because the
// status answer also uses this function to mark a session down.
void DATA_SetConnected(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family, _In_ ULONG Value)
{
    if (Family == kRpxPdFamilyV6)
        WriteULongNoFence(&Adapter->Ipv6Up, Value);
    else
        WriteULongNoFence(&Adapter->Ipv4Up, Value);
}

// Call this after DATA_SetConnected: the worker may run as soon as the event is set and should
// find the family's flag already up.
void DATA_RaiseConnect(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    KeSetEvent(&Adapter->WorkerEvents[Family == kRpxPdFamilyV6 ? MpWorkerConnectV6 : MpWorkerConnectV4],
               IO_NO_INCREMENT, FALSE);
}

// A family's session was reconfigured by the network: the link goes down and its reconfiguration
// timer raises the connect event again after the delay. PASSIVE_LEVEL (pump).
void DATA_Reconfigure(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    MPMAIN_IndicateLinkDown(Adapter, TRUE);
    MPMAIN_ClearTrafficCounters(Adapter);
    DATA_DataPathOffWhenIdle(Adapter);
    DataReconfig r = DATA_ReconfigOf(Adapter, Family);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    *r.Armed = 1;
    // Cleared before the timer is armed: with a very short delay, clearing it afterwards could
    // wipe out the signal of the expiry. The lock is the one DATA_StopReconfigTimer cancels under,
    // so the mark, the event and the timer change as one.
    KeClearEvent(r.Done);
    // When arming fails the mark goes back to 0. If it stayed at 1, the next stop would try to
    // cancel a timer that was not started and might wait for a routine that does not run.
    if (!MPMAIN_ArmTimerLocked(Adapter, r.Timer, r.Delay, r.Referenced))
    {
        *r.Armed = 0;
        DATA_TRACE(Adapter, TRACE_LEVEL_WARNING, "IPv%u reconfiguration: no remove-lock reference, link stays down",
                   Family);
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// A family's session is gone. PASSIVE_LEVEL (pump).
void DATA_SessionGone(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    // DATA_LinkState derives the connect state from this mark, so it is set before any of the
    // steps below can lead to a link state being reported.
    InterlockedExchange(&Adapter->Disconnected, 1);
    Adapter->DataCallUp = kDataCallDown;
    MPMAIN_IndicateContextState(Adapter, kActivationDeactivated);
    // A loss of the network noted while the call was up is followed up now, with a query of the
    // network state that belongs to no OID. The next start that succeeds clears the mark.
    if (Adapter->NetworkLostInCall == 1)
        DATA_QueueNetworkQuery(Adapter, NULL);
    MPMAIN_IndicateLinkDown(Adapter, TRUE);
    MPMAIN_ClearTrafficCounters(Adapter);
    DATA_DataPathOffWhenIdle(Adapter);
    if (MPRPX_FindSetRecordAwaitingIndication(Adapter, kRpxPdPacketServiceStatus) != NULL)
        return;
    // The other family's session may still be up: ask for its status.
    if (Family == kRpxPdFamilyV6)
    {
        DATA_QueueData(Adapter, NULL, kRpxPdPacketServiceStatus, NULL);
        WriteULongNoFence(&Adapter->Ipv6Up, 0);
        return;
    }
    // The IPv6 session answers only on its own client, so this query uses the builder that puts
    // the second client's id into the envelope. The IPv4 query above needs no builder, because a
    // request carries the adapter's own id unless a builder changes it.
    if (DATA_SecondClientId(Adapter) != 0)
        DATA_QueueData(Adapter, NULL, kRpxPdPacketServiceStatus, MPRPX_BuildDataStatusOnSecondClient);
    WriteULongNoFence(&Adapter->Ipv4Up, 0);
}

// A packet-service status of a family, from an indication. PASSIVE_LEVEL (pump).
void DATA_ApplyStatus(_In_ MiniportAdapter* Adapter, _In_ UCHAR Status, _In_ UCHAR Reconfiguration,
                      _In_ UCHAR Family)
{
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);
    // Any status change settles the reconfiguration delays under way.
    DATA_StopReconfigTimer(Adapter, kRpxPdFamilyV4);
    // Both timers are stopped before the cases below, since DATA_Reconfigure arms one of them
    // again and a later stop would cancel the new delay. Each stop may wait for a running routine,
    // which is why the function needs PASSIVE_LEVEL.
    DATA_StopReconfigTimer(Adapter, kRpxPdFamilyV6);
    // Four cases: connected with flag 0 brings the session up, connected with any other flag
    // starts a reconfiguration, authenticating changes nothing more, and each remaining value
    // counts as the end of the session. A status of 0 would end it too, so the indication handler
    // filters that value out beforehand.
    if (Status == kRpxPdStatusConnected && Reconfiguration == 0)
    {
        DATA_SetConnected(Adapter, Family, 1);
        DATA_RaiseConnect(Adapter, Family);
    }
    else if (Status == kRpxPdStatusConnected)
        DATA_Reconfigure(Adapter, Family);
    else if (Status != kRpxPdStatusAuthenticating)
        DATA_SessionGone(Adapter, Family);
}

// ----- Runtime settings

// Stores an IPv4 value of a runtime-settings TLV (little-endian u32) in network byte order.
void DATA_PutIpv4(_Out_writes_bytes_(4) PUCHAR Field, _In_ ULONG Value)
{
    // Most significant byte first: the value 0xC0A80102 is stored as C0 A8 01 02, which is
    // 192.168.1.2.
    Field[0] = (UCHAR)(Value >> 24);
    Field[1] = (UCHAR)(Value >> 16);
    Field[2] = (UCHAR)(Value >> 8);
    Field[3] = (UCHAR)Value;
}

struct DataSettingsSeen
{
    // Tells the caller which kinds of address one answer contained. Ipv4Only is set when the IPv4
    // address TLV holds the kIpv4OnlyIpv6 mark, which means the session carries IPv6; the caller
    // therefore counts it together with Ipv6.
    BOOLEAN Ipv4Address;
    BOOLEAN Ipv6;
    BOOLEAN Ipv4Only;
};

// Reads the runtime-settings TLVs after the result into the settings blocks. Each value is taken
// only when its TLV is long enough for it.
DataSettingsSeen DATA_ReadSettings(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ UCHAR Family)
{
    DataSettingsSeen seen = {};
    // Zero stands for "take the prefix length from the TLV". On a modem older than packet data 1.9
    // the value is 64 and overrides whatever the message holds.
    UCHAR defaultPrefix = MPMAIN_IsDataServiceV19(Adapter) ? 0 : kIpv6DefaultPrefix;
    ULONG remaining = 0;
    // The walk starts at index 1, behind the result TLV. The TLVs may come in any order, since
    // each case stores its value on its own.
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 1, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        const UCHAR* v = tlv->Value;
        USHORT n = tlv->Length;
        // Both lengths are minimums. A longer TLV is accepted and the bytes behind the needed ones
        // are ignored.
        BOOLEAN u32 = (BOOLEAN)(n >= sizeof(ULONG));
        BOOLEAN v6 = (BOOLEAN)(n >= kIpv6AddressSize);
        BOOLEAN taken = TRUE;
        switch (tlv->Type)
        {
        case kSettingsV4Dns1Tlv:
            // The assignment in the condition does two jobs: it guards the read, and it leaves
            // FALSE in taken for a short TLV, which the trace behind the switch reports. Types
            // that are not listed keep TRUE and so are not reported as too short.
            if ((taken = u32) != FALSE)
                DATA_PutIpv4(Adapter->Ipv4.Dns1, RpxGet32(v));
            break;
        case kSettingsV4Dns2Tlv:
            if ((taken = u32) != FALSE)
                DATA_PutIpv4(Adapter->Ipv4.Dns2, RpxGet32(v));
            break;
        case kSettingsV4GatewayTlv:
            if ((taken = u32) != FALSE)
                DATA_PutIpv4(Adapter->Ipv4.Gateway, RpxGet32(v));
            break;
        case kSettingsV4MaskTlv:
            if ((taken = u32) != FALSE)
                DATA_PutIpv4(Adapter->Ipv4.SubnetMask, RpxGet32(v));
            break;
        case kSettingsV4AddressTlv:
            if ((taken = u32) == FALSE)
                break;
            if (RpxGet32(v) == kIpv4OnlyIpv6)
            {
                // The session carries IPv6 only: no IPv4 address is kept.
                Adapter->Ipv4.Valid = 0;
                RtlZeroMemory(Adapter->Ipv4.Address, sizeof(Adapter->Ipv4.Address));
                Adapter->Ipv6.Valid = 1;
                seen.Ipv4Only = TRUE;
                break;
            }
            Adapter->Ipv4.Valid = 1;
            DATA_PutIpv4(Adapter->Ipv4.Address, RpxGet32(v));
            seen.Ipv4Address = TRUE;
            break;
        case kSettingsV6AddressTlv:
            if ((taken = v6) == FALSE)
                break;
            Adapter->Ipv6.Valid = 1;
            RtlCopyMemory(Adapter->Ipv6.Address, v, kIpv6AddressSize);
            // On packet data 1.9 or later a 17-byte value ends with its prefix length: a last byte
            // of 56 gives a prefix of 56. A value of 16 bytes, or any value from an older modem,
            // gives 64.
            Adapter->Ipv6.PrefixLength = defaultPrefix != 0 || n < kIpv6PrefixedSize ? kIpv6DefaultPrefix
                                                                                      : v[kIpv6AddressSize];
            seen.Ipv6 = TRUE;
            break;
        case kSettingsV6GatewayTlv:
            if ((taken = v6) == FALSE)
                break;
            RtlCopyMemory(Adapter->Ipv6.Gateway, v, kIpv6AddressSize);
            Adapter->Ipv6.GatewayPrefixLength = defaultPrefix != 0 || n < kIpv6PrefixedSize ? kIpv6DefaultPrefix
                                                                                             : v[kIpv6AddressSize];
            break;
        case kSettingsV6Dns1Tlv:
            if ((taken = v6) != FALSE)
                RtlCopyMemory(Adapter->Ipv6.Dns1, v, kIpv6AddressSize);
            break;
        case kSettingsV6Dns2Tlv:
            if ((taken = v6) != FALSE)
                RtlCopyMemory(Adapter->Ipv6.Dns2, v, kIpv6AddressSize);
            break;
        case kSettingsMtuTlv:
            if ((taken = u32) == FALSE)
                break;
            if (Family == kRpxPdFamilyV6)
            {
                // The MTU is written before the event is set, so the worker that wakes reads the
                // new value. The same TLV serves both families; the session the answer belongs to
                // decides which field it updates.
                WriteULongNoFence(&Adapter->Ipv6Mtu, RpxGet32(v));
                KeSetEvent(&Adapter->WorkerEvents[MpWorkerMtuV6], IO_NO_INCREMENT, FALSE);
            }
            else
            {
                WriteULongNoFence(&Adapter->Ipv4Mtu, RpxGet32(v));
                KeSetEvent(&Adapter->WorkerEvents[MpWorkerMtuV4], IO_NO_INCREMENT, FALSE);
            }
            break;
        default:
            DATA_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "runtime settings: TLV 0x%02x of %u bytes skipped", tlv->Type, n);
            break;
        }
        if (!taken)
            DATA_TRACE(Adapter, TRACE_LEVEL_WARNING, "runtime settings: discard TLV 0x%02x of %u bytes: too short",
                       tlv->Type, n);
    }
    return seen;
}

// Wakes the waiter of a session's runtime settings and notes what the answer carried.
// PASSIVE_LEVEL (pump); takes the control-transaction lock.
void DATA_SettingsArrived(_In_ MiniportAdapter* Adapter, _In_ UCHAR Family, _In_ UCHAR Seen)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Family == kRpxPdFamilyV6)
    {
        // Only the bits of this family are replaced, because the other session may have its own
        // result waiting in the same byte. A refusal after an earlier good answer therefore
        // removes the good bit and leaves the failed one.
        Adapter->RuntimeSettingsSeen = (UCHAR)((Adapter->RuntimeSettingsSeen & ~(kMpSettingsSeenV6Ipv6 | kMpSettingsSeenV6Failed)) | Seen);
        // The event lies on the stack of a waiting MPRPX_GetRuntimeSettingsSync call, and the
        // pointer is set only while that call waits. The test and the signal must both happen
        // under this lock, or the waiter could return in between and the signal would hit dead
        // stack memory.
        if (Adapter->Ipv6SettingsWaiter != NULL)
            KeSetEvent(Adapter->Ipv6SettingsWaiter, IO_NO_INCREMENT, FALSE);
    }
    else
    {
        Adapter->RuntimeSettingsSeen =
            (UCHAR)((Adapter->RuntimeSettingsSeen & ~(kMpSettingsSeenV4Address | kMpSettingsSeenV4Ipv6 | kMpSettingsSeenV4Failed)) | Seen);
        // This event is part of the adapter, so it can be set whether or not anybody waits. A
        // signal nobody consumed is cleared by the next synchronous query before it sends its
        // request.
        KeSetEvent(&Adapter->RuntimeSettingsEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// Builds and queues packet data 0x2D for a session's client, asking for Mask.
NTSTATUS DATA_QueueRuntimeSettings(_In_ MiniportAdapter* Adapter, _In_ UCHAR ClientId, _In_ ULONG Mask)
{
    // Exactly the fixed fields and one TLV with four value bytes. DATA_PutTlv checks against the
    // larger message area and not against this array, so a second TLV needs a larger array first.
    UCHAR message[kRpxMinimumMessage + kRpxTlvHeaderSize + sizeof(ULONG)];
    message[0] = kRpxInterfaceType;
    // The length field does not count the first byte, the interface type, hence the size minus 1.
    RpxPut16(message + kRpxLengthOffset, (USHORT)(sizeof(message) - 1));
    message[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromHost;
    message[kRpxEnvelopeService] = RpxServiceData;
    // The message is built by hand because the client is chosen by the session owner the caller
    // names, and not by ConnectFamily as in the start and stop builders.
    message[kRpxEnvelopeClientId] = ClientId;
    message[kRpxControlFlagsOffset] = 0;
    RpxPut16(message + kRpxTransactionOffset, MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(message + kRpxMessageIdOffset, kRpxPdRuntimeSettings);
    DataTlvWriter w = DATA_StartTlvs(message + kRpxTlvLengthOffset);
    DATA_PutU32(w, kSettingsMaskTlv, Mask);
    NTSTATUS status = MPUSB_QueueControlMessage(Adapter, message, sizeof(message));
    if (status != STATUS_PENDING)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "runtime settings request not queued: 0x%08x", (ULONG)status);
    return status;
}

// The client id of a session owner (the adapter or its second client's record); 0 when none.
UCHAR DATA_OwnerClientId(_In_ MiniportAdapter* Adapter, _In_opt_ PVOID SessionOwner, _Out_ PUCHAR Family)
{
    *Family = kRpxPdFamilyV4;
    // Family is written before the first return, so a caller that gets 0 can still name the
    // session in its trace.
    if (SessionOwner == NULL)
        return 0;
    if (SessionOwner == Adapter)
        return ReadUCharNoFence(&Adapter->ClientId[RpxServiceData]);
    *Family = kRpxPdFamilyV6;
    // The owner is only compared with the published record and not dereferenced. A session whose
    // record has been replaced or withdrawn in the meantime therefore yields 0 and no request is
    // sent for it.
    if (SessionOwner != Adapter->SecondClientRecord)
        return 0;
    return DATA_SecondClientId(Adapter);
}

// ----- Rates and counters

// Applies the current rates of an answer or report: an unknown rate stands for the maximum.
void DATA_SetCurrentRates(_In_ MiniportAdapter* Adapter, _In_ ULONG Transmit, _In_ ULONG Receive)
{
    // With a stored maximum of 150,000,000, a transmit value of 0xFFFFFFFF is kept as 150,000,000.
    // A caller that has new maxima must store them before this call, or the old ones would be
    // used.
    Adapter->CurrentXmitRate = Transmit == kRateUnknown ? Adapter->MaxXmitRate : Transmit;
    Adapter->CurrentRcvRate = Receive == kRateUnknown ? Adapter->MaxRcvRate : Receive;
}

// Serves statistics answers and event reports alike. This works because the report's TLV numbers
// 0x10 to 0x13 are the same as those of the statistics and stand for the same four counters;
// changing one set of constants alone would mix the counters up.
void DATA_SetModemCounter(_In_ MiniportAdapter* Adapter, _In_ UCHAR Type, _In_ ULONG Value)
{
    switch (Type)
    {
    case kStatsTxPacketsTlv:
        Adapter->ModemTxPackets = Value;
        break;
    case kStatsRxPacketsTlv:
        Adapter->ModemRxPackets = Value;
        break;
    case kStatsTxErrorsTlv:
        Adapter->ModemTxErrors = Value;
        break;
    case kStatsRxErrorsTlv:
        Adapter->ModemRxErrors = Value;
        break;
    default:
        break;
    }
}

// The link state from the rates and the disconnected mark; the timer resolution follows it.
NDIS_LINK_STATE DATA_LinkState(_In_ MiniportAdapter* Adapter)
{
    BOOLEAN disconnected = (BOOLEAN)(ReadNoFence(&Adapter->Disconnected) == 1);
    // A side effect of building the link state: unless the setting forbids it, the present
    // connection state is passed on to the timer resolution, TRUE while connected and FALSE
    // otherwise. Callers cannot treat this function as a plain read.
    if (Adapter->VTDriverDisableTimerResolution == 0)
        MPMAIN_SetTimerResolution(Adapter, (BOOLEAN)!disconnected);
    NDIS_LINK_STATE link = {};
    link.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    link.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    link.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    link.MediaConnectState = disconnected ? MediaConnectStateDisconnected : MediaConnectStateConnected;
    link.MediaDuplexState = MediaDuplexStateUnknown;
    link.XmitLinkSpeed = Adapter->MaxRcvRate;
    link.RcvLinkSpeed = Adapter->MaxRcvRate;
    link.PauseFunctions = NdisPauseFunctionsUnknown;
    link.AutoNegotiationFlags =
        NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED | NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED;
    return link;
}

// ----- Profiles

// An 8-bit profile text of at most kProfileTextLimit bytes into a UTF-16 field of FieldBytes,
// cut to leave room for its terminator.
void DATA_ProfileText(_In_ const RpxTlv* Tlv, _Out_writes_bytes_(FieldBytes) PUCHAR Field, _In_ ULONG FieldBytes)
{
    ULONG n = Tlv->Length < kProfileTextLimit ? Tlv->Length : kProfileTextLimit;
    // One character is kept for the terminator: the 202-byte access string has 101 characters, so
    // 100 are used, and the 512-byte user name takes 255. Longer profile texts are cut, not
    // refused.
    ULONG chars = FieldBytes / sizeof(WCHAR) - 1;
    if (n > chars)
        n = chars;
    WCHAR wide[kProfileTextLimit + 1] = {};
    ULONG written = 0;
    RtlMultiByteToUnicodeN(wide, n * sizeof(WCHAR), &written, reinterpret_cast<const CHAR*>(Tlv->Value), n);
    // Zeroing the whole field supplies the terminator and removes what an earlier, longer TLV of
    // the same type may have left behind.
    RtlZeroMemory(Field, FieldBytes);
    RtlCopyMemory(Field, wide, written);
    RtlSecureZeroMemory(wide, sizeof(wide));
}

// Whether a profile of this name is the subscriber's: no name, the default name, no IMSI known,
// or a name the IMSI text contains.
BOOLEAN DATA_ProfileIsReported(_In_ MiniportAdapter* Adapter, _In_reads_(NameLength) const CHAR* Name,
                               _In_ ULONG NameLength)
{
    if (NameLength == 0)
        return TRUE;
    constexpr ULONG defaultLength = sizeof(kProfileDefaultName) - 1;
    // RtlCompareMemory returns the number of equal bytes and not an order, so a match is a result
    // equal to the full length. The lengths are compared first, which keeps "profile12" from
    // passing as the default name.
    if (NameLength == defaultLength && RtlCompareMemory(Name, kProfileDefaultName, defaultLength) == defaultLength)
        return TRUE;
    CHAR imsi[kImsiTextSize];
    ULONG imsiLength = MPRPX_CopyIdentityText(Adapter, MpIdentityImsi, imsi, sizeof(imsi));
    BOOLEAN reported = (BOOLEAN)(imsiLength == 0);
    // The length test stands before the subtraction, which would wrap for a name longer than the
    // IMSI. With a 15-digit IMSI and a 5-character name, at runs from 0 to 10, so the name may
    // match at any place and not just at the start.
    for (ULONG at = 0; !reported && NameLength <= imsiLength && at <= imsiLength - NameLength; ++at)
        reported = (BOOLEAN)(RtlCompareMemory(imsi + at, Name, NameLength) == NameLength);
    RtlSecureZeroMemory(imsi, sizeof(imsi));
    return reported;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Builders

// Packet data 0x20 for the connect family's session; gets the start of the message. The set input
// is the CONNECT request's NDIS_WWAN_SET_CONTEXT_STATE. PASSIVE_LEVEL or DISPATCH_LEVEL.
USHORT MPRPX_BuildDataStartNetworkTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                      _Inout_ PUCHAR Message)
{
    DataTlvWriter w = DATA_StartTlvs(Message + kRpxTlvLengthOffset);
    // The id depends on ConnectFamily, so the family must already be the one to start when the
    // request is built. Without an id the builder returns 0 with an empty TLV list and leaves the
    // envelope's client id as it was.
    UCHAR clientId = MPRPX_DataSessionClientId(Adapter);
    if (clientId == 0)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "start of the IPv%u session: no client id", Adapter->ConnectFamily);
        return 0;
    }
    Message[kRpxEnvelopeClientId] = clientId;
    // Every network family other than 3GPP2, an unknown one included, is sent as 3GPP.
    DATA_PutU8(w, kStartTechnologyTlv,
               Adapter->NetworkFamily == kMpNetworkFamily3gpp2 ? kTechnology3gpp2 : kTechnology3gpp);
    // Read when the message is built, not when the connect began: after a refused call the answer
    // handler sets the selector to 0 and queues this same builder again for a try without
    // authentication.
    DATA_PutU8(w, kStartAuthenticationTlv, Adapter->AuthSelector);
    // The texts are used only when the input covers the whole structure. With a shorter or missing
    // input the start still goes out, with its technology and authentication but without
    // credentials or access string.
    const UCHAR* input = DATA_SetInput(Record, sizeof(NDIS_WWAN_SET_CONTEXT_STATE));
    if (input != NULL)
    {
        // FALSE leaves an empty text out of the request altogether. The profile write below passes
        // TRUE instead, so that an empty field reaches the modem as an empty value.
        DATA_PutText(w, kStartUserNameTlv, input, offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.UserName),
                     WWAN_USERNAME_LEN, FALSE);
        DATA_PutText(w, kStartPasswordTlv, input, offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.Password),
                     WWAN_PASSWORD_LEN, FALSE);
        DATA_PutText(w, kStartAccessStringTlv, input,
                     offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AccessString), WWAN_ACCESSSTRING_LEN, FALSE);
    }
    else
        DATA_TRACE(Adapter, TRACE_LEVEL_WARNING, "start without a context input: default profile");
    if (MPMAIN_IsDataServiceV19(Adapter))
        DATA_PutU8(w, kStartFamilyTlv, Adapter->ConnectFamily);
    return (USHORT)w.Used;
}

// Packet data 0x21 with the connect family's session handle; gets the start of the message.
// PASSIVE_LEVEL or DISPATCH_LEVEL.
USHORT MPRPX_BuildDataStopNetworkTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                     _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Record);
    DataTlvWriter w = DATA_StartTlvs(Message + kRpxTlvLengthOffset);
    UCHAR clientId = MPRPX_DataSessionClientId(Adapter);
    if (clientId == 0)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "stop of the IPv%u session: no client id", Adapter->ConnectFamily);
        return 0;
    }
    Message[kRpxEnvelopeClientId] = clientId;
    // The handle is the one MPRPX_DataStartNetworkRsp stored for this family. The modem identifies
    // the session by it, so client id and handle have to be chosen from the same ConnectFamily.
    DATA_PutU32(w, kStopHandleTlv,
                Adapter->ConnectFamily == kRpxPdFamilyV6 ? Adapter->Ipv6DataHandle : Adapter->Ipv4DataHandle);
    return (USHORT)w.Used;
}

// Packet data 0x22 on the second data-session client; gets the start of the message. Without that
// client the adapter's own id stays. Any IRQL up to DISPATCH_LEVEL.
USHORT MPRPX_BuildDataStatusOnSecondClient(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                           _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Record);
    // The request has no TLVs, so the length is 0 and so is the return value. Here a return of 0
    // is the normal case and not a sign of failure.
    RpxPut16(Message + kRpxTlvLengthOffset, 0);
    UCHAR clientId = DATA_SecondClientId(Adapter);
    if (clientId == 0)
        DATA_TRACE(Adapter, TRACE_LEVEL_WARNING, "status query for the second client: there is none");
    else
        Message[kRpxEnvelopeClientId] = clientId;
    return 0;
}

// Packet data 0x2C: the 3GPP profile type. Any IRQL.
USHORT MPRPX_BuildDataProfileTypeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                     _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    // This builder is handed the message part, which begins with the message id, so the TLV length
    // lies kRpxMessageTlvLength bytes in. Builders that also change the client id get the whole
    // envelope and use kRpxTlvLengthOffset. Mixing up the two offsets would write the TLVs to the
    // wrong place.
    DataTlvWriter w = DATA_StartTlvs(Message + kRpxMessageTlvLength);
    DATA_PutU8(w, kProfileTypeTlv, kProfileType3gpp);
    return (USHORT)w.Used;
}

// Packet data 0x24: every statistic. Any IRQL.
USHORT MPRPX_BuildDataStatsMaskTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    DataTlvWriter w = DATA_StartTlvs(Message + kRpxMessageTlvLength);
    DATA_PutU32(w, kStatsMaskTlv, kStatsMaskAll);
    return (USHORT)w.Used;
}

// Packet data 0x28 from the PROVISIONED_CONTEXTS set input: profile 1 of type 3GPP. Any IRQL.
USHORT MPRPX_BuildDataModifyProfileTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                       _Inout_ PUCHAR Message)
{
    DataTlvWriter w = DATA_StartTlvs(Message + kRpxMessageTlvLength);
    const UCHAR* input = DATA_SetInput(Record, sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT));
    if (input == NULL)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "profile write without a context input");
        return 0;
    }
    // Type and index together name the profile to write. The driver works with this one profile,
    // so the index is fixed.
    PUCHAR id = DATA_PutTlv(w, kProfileTypeTlv, 2);
    if (id != NULL)
    {
        id[0] = kProfileType3gpp;
        id[1] = kProfileIndex;
    }
    // Read bytewise through its offset, since the set input may be unaligned. PAP becomes 1 and
    // CHAP 2; any other protocol, "none" included, is written as 0.
    ULONG auth = RpxGet32(input + offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.AuthType));
    DATA_PutU8(w, kProfileAuthTlv, (UCHAR)(auth == WwanAuthProtocolPap ? 1 : auth == WwanAuthProtocolChap ? 2 : 0));
    DATA_PutText(w, kProfileUserNameTlv, input, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.UserName),
                 WWAN_USERNAME_LEN, TRUE);
    DATA_PutText(w, kProfilePasswordTlv, input, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.Password),
                 WWAN_PASSWORD_LEN, TRUE);
    DATA_PutText(w, kProfileAccessStringTlv, input,
                 offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.AccessString), WWAN_ACCESSSTRING_LEN,
                 TRUE);
    // The provider id becomes the profile's name, and DATA_ProfileIsReported later looks for that
    // name in the IMSI. A profile written with provider id "00101" is therefore reported again
    // when the IMSI is 001010123456789.
    DATA_PutText(w, kProfileNameTlv, input, offsetof(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.ProviderId),
                 WWAN_PROVIDERID_LEN, TRUE);
    return (USHORT)w.Used;
}

// The client id of the connect family's session. Any IRQL up to DISPATCH_LEVEL.
UCHAR MPRPX_DataSessionClientId(_In_ MiniportAdapter* Adapter)
{
    // For IPv6 without a second client the result is 0 and not the adapter's own id. The start and
    // stop builders take 0 as a reason to give up, so an IPv6 request cannot end up on the IPv4
    // session's client.
    if (Adapter->ConnectFamily == kRpxPdFamilyV6)
        return DATA_SecondClientId(Adapter);
    return ReadUCharNoFence(&Adapter->ClientId[RpxServiceData]);
}

// ---------------------------------------------------------------------------------------------
// Parsers

// The packet-service status TLVs, each read only when its length covers it. Any IRQL.
BOOLEAN MPRPX_ParsePacketServiceStatus(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                       _Out_ PUCHAR Status, _Out_ PUCHAR Reconfiguration,
                                       _Out_ PUSHORT CallEndReason, _Out_ PUSHORT VerboseReason,
                                       _Out_ PUCHAR IpFamily)
{
    *Status = 0;
    *Reconfiguration = 0;
    *CallEndReason = 0;
    *VerboseReason = 0;
    *IpFamily = kRpxPdFamilyV4;
    // One mark per TLV, because the outputs alone cannot tell a missing TLV from one that carries
    // 0.
    BOOLEAN status = FALSE, reason = FALSE, verbose = FALSE, family = FALSE;
    ULONG remaining = 0;
    // The walk starts at index 0, since an indication has no result TLV in front of its values.
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type == kStatusTlv && tlv->Length >= kStatusTlvLength)
        {
            *Status = tlv->Value[0];
            *Reconfiguration = tlv->Value[1];
            status = TRUE;
        }
        else if (tlv->Type == kCallEndReasonTlv && tlv->Length >= kReasonTlvLength)
        {
            *CallEndReason = RpxGet16(tlv->Value);
            reason = TRUE;
        }
        else if (tlv->Type == kVerboseReasonTlv && tlv->Length >= kVerboseReasonTlvLength)
        {
            *VerboseReason = RpxGet16(tlv->Value);
            verbose = TRUE;
        }
        else if (tlv->Type == kIpFamilyTlv && tlv->Length >= kIpFamilyTlvLength)
        {
            *IpFamily = tlv->Value[0];
            family = TRUE;
        }
    }
    // TRUE needs all four TLVs. A caller content with fewer can ignore the result and look at the
    // outputs, which keep their defaults where a TLV was missing or short:
    // MPRPX_DataPacketServiceStatusInd does so and tests only the status for 0.
    return (BOOLEAN)(status && reason && verbose && family);
}

// Call-end reasons and the 3GPP causes they stand for. Any IRQL.
USHORT MPRPX_CallEndReasonTo3gppCause(_In_ USHORT CallEndReason)
{
    // Each row is a call-end reason and its cause: 1013 gives 27. A reason that is not listed is
    // returned unchanged, so 1000 stays 1000.
    static const USHORT map[][2] = {
        {10, 29},   {1005, 26}, {1006, 34}, {1012, 8},  {1013, 27},
        {1015, 30}, {1016, 31}, {1017, 32}, {1018, 33}, {1022, 43},
    };
    for (const auto& row : map)
        if (row[0] == CallEndReason)
            return row[1];
    return CallEndReason;
}

// ---------------------------------------------------------------------------------------------
// Runtime settings

// Packet data 0x2D for a session, waited for 2 s. PASSIVE_LEVEL (the worker); takes the
// control-transaction lock around the waiter.
NTSTATUS MPRPX_GetRuntimeSettingsSync(_In_ MiniportAdapter* Adapter, _In_opt_ PVOID SessionOwner)
{
    UCHAR family = kRpxPdFamilyV4;
    UCHAR clientId = DATA_OwnerClientId(Adapter, SessionOwner, &family);
    if (clientId == 0)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "runtime settings of the IPv%u session: no client id", family);
        return STATUS_UNSUCCESSFUL;
    }
    KEVENT v6Arrived;
    PKEVENT arrived = &Adapter->RuntimeSettingsEvent;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (family == kRpxPdFamilyV6)
    {
        // The old values are wiped before the request goes out. Whatever the block holds after the
        // wait then came from an answer that arrived after this point.
        RtlZeroMemory(&Adapter->Ipv6, sizeof(Adapter->Ipv6));
        KeInitializeEvent(&v6Arrived, NotificationEvent, FALSE);
        // The waiter is published before the request is queued, so even an answer that arrives at
        // once finds an event to set.
        Adapter->Ipv6SettingsWaiter = &v6Arrived;
        arrived = &v6Arrived;
        Adapter->RuntimeSettingsSeen &= (UCHAR)~(kMpSettingsSeenV6Ipv6 | kMpSettingsSeenV6Failed);
    }
    else
    {
        RtlZeroMemory(&Adapter->Ipv4, sizeof(Adapter->Ipv4));
        // An answer that came after an earlier call had timed out may have left the event set.
        // Without this the wait below would end at once, before the new answer is there.
        KeClearEvent(&Adapter->RuntimeSettingsEvent);
        Adapter->RuntimeSettingsSeen &=
            (UCHAR)~(kMpSettingsSeenV4Address | kMpSettingsSeenV4Ipv6 | kMpSettingsSeenV4Failed);
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);

    // Queued after the lock is released, because the answer handler takes the same lock to signal
    // the waiter.
    NTSTATUS status = DATA_QueueRuntimeSettings(Adapter, clientId, kRpxPdSettingsAll);
    if (status == STATUS_PENDING)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kRpxPdSettingsTimeout;
        status = KeWaitForSingleObject(arrived, Executive, KernelMode, FALSE, &timeout);
    }
    else if (NT_SUCCESS(status))
        status = STATUS_UNSUCCESSFUL;

    // The marks are copied and the waiter is withdrawn in one step. From here on no answer can
    // reach v6Arrived, which disappears when this function returns; no return may therefore be
    // placed between the publishing of the waiter and this point.
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    UCHAR seen = Adapter->RuntimeSettingsSeen;
    if (family == kRpxPdFamilyV6)
        Adapter->Ipv6SettingsWaiter = NULL;
    else
        KeClearEvent(&Adapter->RuntimeSettingsEvent);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);

    // Compared by name because STATUS_TIMEOUT counts as a success for NT_SUCCESS: a severity test
    // would let a missing answer pass.
    if (status == STATUS_TIMEOUT)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "runtime settings of the IPv%u session: no answer in 2 s", family);
        return STATUS_UNSUCCESSFUL;
    }
    if (status != STATUS_SUCCESS)
        return status;
    // Only this answer decides: IPv6 settings an earlier answer of the other session left do not
    // make up for a missing IPv4 address. The adapter's session counts IPv6 settings only on a
    // modem whose one client carries both families.
    BOOLEAN good = family == kRpxPdFamilyV6
                       ? (BOOLEAN)((seen & kMpSettingsSeenV6Ipv6) != 0)
                       : (BOOLEAN)((seen & kMpSettingsSeenV4Address) != 0 ||
                                   ((seen & kMpSettingsSeenV4Ipv6) != 0 && DATA_SecondClientId(Adapter) == 0));
    // A refused request ends here as well. Its handler sets only the failed bit, so no address bit
    // is found and the caller gets the error without waiting out the 2 seconds.
    if (!good)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "runtime settings of the IPv%u session: no address", family);
    return good ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Packet data 0x2D for the MTU alone, not waited for. Up to DISPATCH_LEVEL.
NTSTATUS MPRPX_GetMtuAsync(_In_ MiniportAdapter* Adapter, _In_opt_ PVOID SessionOwner)
{
    UCHAR family = kRpxPdFamilyV4;
    UCHAR clientId = DATA_OwnerClientId(Adapter, SessionOwner, &family);
    if (clientId == 0)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "MTU of the IPv%u session: no client id", family);
        return STATUS_UNSUCCESSFUL;
    }
    // The answer goes through MPRPX_DataRuntimeSettingsRsp like a full one. As it has no address
    // it wakes no waiter; its effect is the stored MTU and the MTU event for the worker.
    return DATA_QueueRuntimeSettings(Adapter, clientId, kRpxPdSettingsMtu);
}

// Response 0x2D of a session. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataRuntimeSettingsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    UCHAR family = Context->Session != NULL ? kRpxPdFamilyV6 : kRpxPdFamilyV4;
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (result != kRpxResultSuccess)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "runtime settings of the IPv%u session refused: error %u", family, error);
        // A refusal leaves no settings of an earlier session behind: the family's block is zeroed
        // and its name servers are cleared before the waiter is told.
        if (family == kRpxPdFamilyV6)
            RtlZeroMemory(&Adapter->Ipv6, sizeof(Adapter->Ipv6));
        else
            RtlZeroMemory(&Adapter->Ipv4, sizeof(Adapter->Ipv4));
        MPIP_ClearNameServer(Adapter, family);
        // The failed bit also wakes the synchronous caller, which would otherwise sit out its full
        // timeout although the answer is already known.
        DATA_SettingsArrived(Adapter, family,
                             family == kRpxPdFamilyV6 ? kMpSettingsSeenV6Failed : kMpSettingsSeenV4Failed);
        return kRpxHandlerError;
    }
    if (!Adapter->RawIpWanted)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "runtime settings ignored: not in IP mode");
        return kRpxHandlerDone;
    }
    DataSettingsSeen seen = DATA_ReadSettings(Adapter, Message, family);
    // An answer without any address wakes nobody. This keeps the MTU-only answer of
    // MPRPX_GetMtuAsync from ending the wait for a full set of settings that is still on its way.
    if (seen.Ipv4Address || seen.Ipv6 || seen.Ipv4Only)
    {
        UCHAR bits = 0;
        // On the second client only IPv6 counts. The adapter's own client may carry both families,
        // so its two bits are set independently and the waiting side decides whether IPv6 alone is
        // enough.
        if (family == kRpxPdFamilyV6)
            bits = seen.Ipv6 || seen.Ipv4Only ? kMpSettingsSeenV6Ipv6 : 0;
        else
            bits = (UCHAR)((seen.Ipv4Address ? kMpSettingsSeenV4Address : 0) |
                           (seen.Ipv6 || seen.Ipv4Only ? kMpSettingsSeenV4Ipv6 : 0));
        DATA_SettingsArrived(Adapter, family, bits);
    }
    return kRpxHandlerDone;
}

// ---------------------------------------------------------------------------------------------
// Session start and stop (OID_WWAN_CONNECT)

// Response 0x20. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataStartNetworkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    PNDIS_WWAN_CONTEXT_STATE state = DATA_ConnectAnswerState(Adapter, Record, result, error);
    if (state == NULL)
        return DATA_HandlerValue(result);
    // Starts with what earlier steps on this record left there, so that a branch which decides
    // nothing passes that status on unchanged.
    NTSTATUS status = Record->CompletionStatus;
    const UCHAR family = Adapter->ConnectFamily; // the dual-IP step moves it on to the next family
    if (result == kRpxResultSuccess)
    {
        // A missing handle is stored as 0. For IPv6, 0 also means "no session": the stop answer
        // uses it to decide whether a second stop is needed.
        const UCHAR* handle = DATA_ValueAfterResult(Adapter, Message, sizeof(ULONG));
        ULONG value = handle != NULL ? RpxGet32(handle) : 0;
        if (Adapter->ConnectFamily == kRpxPdFamilyV4)
            Adapter->Ipv4DataHandle = value;
        else
            Adapter->Ipv6DataHandle = value;
        state->ContextState.ActivationState = (WWAN_ACTIVATION_STATE)kActivationActivated;
        Adapter->DataCallUp = kDataCallUp;
        Adapter->NetworkLostInCall = 0;
        // The result is not needed: one session is up, so the connect is a success whether or not
        // an IPv6 start follows on the same record.
        DATA_DualIpStep(Adapter, Record);
        // A session is up: an earlier step's refusal (the IPv4 start of a dual-IP connect) no
        // longer decides the outcome.
        Record->CompletionStatus = STATUS_SUCCESS;
        state->uStatus = WWAN_STATUS_SUCCESS;
        state->ContextState.uNwError = 0;
        return kRpxHandlerDone;
    }

    BOOLEAN nextStep = FALSE;
    if (error == kStartErrorNoEffect)
    {
        status = WWAN_STATUS_INVALID_USER_NAME_PWD;
        Adapter->ConnectionId = 0;
    }
    else if (error == kStartErrorCallFailed)
    {
        status = WWAN_STATUS_FAILURE;
        // For this error the value behind the result is the call-end reason. On a 3GPP network it
        // is translated, so 1013 is reported as network error 27; on other networks the modem's
        // number is passed on. A missing reason gives 0.
        const UCHAR* reason = DATA_ValueAfterResult(Adapter, Message, sizeof(USHORT));
        USHORT cause = reason != NULL ? RpxGet16(reason) : 0;
        if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
            cause = MPRPX_CallEndReasonTo3gppCause(cause);
        state->ContextState.uNwError = cause;
        const UCHAR* input = DATA_SetInput(Record, sizeof(NDIS_WWAN_SET_CONTEXT_STATE));
        ULONG authType =
            input != NULL ? RpxGet32(input + offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AuthType)) : 0;
        // Each part of the test matters: the request named no protocol, the failed try did use
        // one, and there is a client to send on. As the selector is set to 0 next, the same test
        // fails for the second answer, which limits this to one more try.
        if (authType == WwanAuthProtocolNone && Adapter->AuthSelector != 0 && MPRPX_DataSessionClientId(Adapter) != 0)
        {
            // Credentials given without a protocol: one more try without authentication.
            Adapter->AuthSelector = 0;
            // The new start uses the same record, so the OID stays open until its answer. A
            // success then overwrites the failure noted below.
            nextStep = (BOOLEAN)(MPRPX_QueueRequest(Adapter, Record, RpxServiceData, kRpxPdStartNetwork,
                                                    MPRPX_BuildDataStartNetworkTlv, 1) != 0);
        }
        else
            nextStep = DATA_DualIpStep(Adapter, Record);
        state->ContextState.ActivationState = (WWAN_ACTIVATION_STATE)kActivationDeactivated;
    }
    else
    {
        // Errors other than the two above still let the IPv6 session have its turn. With that step
        // queued the status stays as the record had it, and the outcome is left to the next
        // answer.
        nextStep = DATA_DualIpStep(Adapter, Record);
        // A refused start whose chain ends here must not read as a success.
        if (!nextStep)
        {
            status = WWAN_STATUS_FAILURE;
            state->ContextState.ActivationState = (WWAN_ACTIVATION_STATE)kActivationDeactivated;
        }
    }
    DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "start of the IPv%u session refused: error %u", family, error);
    // This overrides the verdict of every branch above. With IPv4 up and the IPv6 start refused
    // with error 14, the failure noted for IPv6 gives way to STATUS_SUCCESS and an activated
    // context. The two flags come from packet-service status messages, not from start answers.
    if (ReadULongNoFence(&Adapter->Ipv4Up) == 1 || ReadULongNoFence(&Adapter->Ipv6Up) == 1)
    {
        // One family's session is up: the connect succeeded after all.
        status = STATUS_SUCCESS;
        state->ContextState.ActivationState = (WWAN_ACTIVATION_STATE)kActivationActivated;
        state->ContextState.ConnectionId = Adapter->ConnectionId;
        Adapter->DataCallUp = kDataCallUp;
        Adapter->NetworkLostInCall = 0;
    }
    // The OID's completion and the indication sent for it get the same status, so a client does
    // not see two different outcomes.
    Record->CompletionStatus = status;
    state->uStatus = (WWAN_STATUS)status;
    return kRpxHandlerError;
}

// Response 0x21. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataStopNetworkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    PNDIS_WWAN_CONTEXT_STATE state = DATA_ConnectAnswerState(Adapter, Record, result, error);
    if (state == NULL)
        return DATA_HandlerValue(result);
    // Taken from the record so that a refusal noted for the IPv4 stop is kept, even when the IPv6
    // stop that follows on the same record succeeds.
    NTSTATUS status = Record->CompletionStatus;
    if (result != kRpxResultSuccess)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "stop of the IPv%u session refused: error %u", Adapter->ConnectFamily,
                   error);
        status = WWAN_STATUS_CONTEXT_NOT_ACTIVATED;
    }
    BOOLEAN nextStep = FALSE;
    // A second stop makes sense only when an IPv6 session was started, which its stored handle
    // shows. On the answer to that second stop the family is already IPv6, so the step returns
    // FALSE and the chain ends.
    if (Adapter->Ipv6DataHandle != 0)
        nextStep = DATA_DualIpStep(Adapter, Record);
    // The handles are cleared only when no step follows. In a dual-IP disconnect the IPv4 answer
    // queues the next step and leaves them alone, since the IPv6 stop still has to send its
    // handle; the answer to that stop then clears both handles and the connection id.
    if (result == kRpxResultSuccess && !nextStep)
    {
        Adapter->Ipv4DataHandle = 0;
        Adapter->Ipv6DataHandle = 0;
        Adapter->ConnectionId = 0;
        state->ContextState.ActivationState = (WWAN_ACTIVATION_STATE)kActivationDeactivated;
        Adapter->DataCallUp = kDataCallDown;
    }
    Record->CompletionStatus = status;
    state->uStatus = (WWAN_STATUS)status;
    return DATA_HandlerValue(result);
}

// ---------------------------------------------------------------------------------------------
// Packet-service status

// Response 0x22 of a session. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataPacketServiceStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (result != kRpxResultSuccess)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "packet-service status refused: error %u", error);
        return kRpxHandlerError;
    }
    if (RpxGet16(Message + kRpxMessageTlvLength) == 0)
        return kRpxHandlerDone;
    // In a response the status is the value behind the result and one byte is enough. An
    // indication carries it in a two-byte TLV at the front, together with the reconfiguration
    // flag, which is why the two are read by different code.
    const UCHAR* status = DATA_ValueAfterResult(Adapter, Message, 1);
    if (status == NULL)
        return kRpxHandlerDone;
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);
    UCHAR family = kRpxPdFamilyV4;
    // A message of the second session is IPv6 whatever it says. On the adapter's own client the
    // family TLV decides, since that client may report on both; without a usable TLV the family is
    // IPv4.
    const RpxTlv* familyTlv = MPRPX_FindTlv(Adapter, Message, kIpFamilyTlv);
    if (Context->Session != NULL ||
        (familyTlv != NULL && familyTlv->Length >= kIpFamilyTlvLength && familyTlv->Value[0] == kRpxPdFamilyV6))
        family = kRpxPdFamilyV6;
    // An answer to a query only corrects the flag, and wakes the worker when the session is up. It
    // takes no link down and sends no context state; that is left to the indications, which go
    // through DATA_ApplyStatus.
    if (status[0] == kRpxPdStatusConnected)
    {
        DATA_SetConnected(Adapter, family, 1);
        DATA_RaiseConnect(Adapter, family);
    }
    else if (status[0] != kRpxPdStatusAuthenticating)
        DATA_SetConnected(Adapter, family, 0);
    return kRpxHandlerDone;
}

// IP-configuration change 0x8C: TRUE when the change needs a reconfiguration. PASSIVE_LEVEL.
BOOLEAN MPRPX_DataIpConfigChangeInd(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Session,
                                    _In_ const UCHAR* Message)
{
    BOOLEAN reconfigure = FALSE;
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type != kChangeMaskTlv || tlv->Length < sizeof(ULONG))
            continue;
        ULONG mask = RpxGet32(tlv->Value);
        // The reconfiguration bits win over the MTU bit: a mask of 0x2000 only asks for the new
        // MTU, while 0x6000 also contains 0x4000 and so returns TRUE without an MTU query.
        if ((mask & kChangeReconfigure) != 0)
            reconfigure = TRUE;
        else if ((mask & kChangeMtu) != 0)
            MPRPX_GetMtuAsync(Adapter, Session != NULL ? static_cast<PVOID>(Session) : Adapter);
    }
    return reconfigure;
}

// Indications 0x22 (packet-service status) and 0x8C (IP-configuration change) of a session.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataPacketServiceStatusInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    UCHAR status = 0, reconfiguration = 0, family = kRpxPdFamilyV4;
    if (RpxGet16(Message) == kRpxPdIpConfigChange)
    {
        if (!MPRPX_DataIpConfigChangeInd(Adapter, Context->Session, Message))
            return kRpxHandlerDone;
        // A configuration change carries no status of its own. It is passed on as "connected,
        // reconfigured", which makes DATA_ApplyStatus take the link down and start the delay
        // before the next connect.
        status = kRpxPdStatusConnected;
        reconfiguration = 1;
        family = kRpxPdFamilyV6;
    }
    else
    {
        USHORT reason = 0, verbose = 0;
        MPRPX_ParsePacketServiceStatus(Adapter, Message, &status, &reconfiguration, &reason, &verbose, &family);
        if (status == 0)
        {
            // Without its status TLV the message says nothing about the session.
            DATA_TRACE(Adapter, TRACE_LEVEL_WARNING, "discard packet-service status without status TLV");
            return kRpxHandlerDone;
        }
        // The session that delivered the message outranks its family TLV: what arrives on the
        // second client is about IPv6.
        if (Context->Session != NULL)
            family = kRpxPdFamilyV6;
        DATA_TRACE(Adapter, TRACE_LEVEL_INFORMATION,
                   "packet-service status %u (reconfiguration %u) of IPv%u: call end %u, verbose %u", status,
                   reconfiguration, family, reason, verbose);
    }
    DATA_ApplyStatus(Adapter, status, reconfiguration, family);
    return kRpxHandlerDone;
}

// Network-service change 0x38. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataNetworkServiceInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        if (tlv->Type != kNetworkServiceTlv || tlv->Length < 1)
            continue;
        if (tlv->Value[0] == kNetworkServiceRestored)
        {
            // Only the suspension is lifted here. The registration itself is not assumed to be
            // back; it is asked for with a fresh network query.
            Adapter->ServingNetworkSuspended = 0;
            DATA_QueueNetworkQuery(Adapter, NULL);
            continue;
        }
        // The two indications and the stored states depend on a ready SIM. The suspended mark
        // below does not: it is set for any loss of service.
        if (tlv->Value[0] == kNetworkServiceLost && Adapter->SimCondition == MpSimReady)
        {
            NDIS_WWAN_PACKET_SERVICE_STATE packet = {};
            packet.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
            packet.Header.Revision = NDIS_WWAN_PACKET_SERVICE_STATE_REVISION_1;
            packet.Header.Size = sizeof(packet);
            packet.PacketService.PacketServiceState = (WWAN_PACKET_SERVICE_STATE)kPacketStateDetached;
            MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_PACKET_SERVICE, &packet,
                                  sizeof(packet));
            NDIS_WWAN_REGISTRATION_STATE registration = {};
            registration.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
            registration.Header.Revision = NDIS_WWAN_REGISTRATION_STATE_REVISION_1;
            registration.Header.Size = sizeof(registration);
            // Zero initialisation covers the fields that are not set here, so the indication
            // carries no provider from before the loss. The register mode is kept from the
            // adapter, because losing the service does not change how registration was asked for.
            registration.RegistrationState.RegisterState = (WWAN_REGISTER_STATE)kRegisterStateDeregistered;
            registration.RegistrationState.RegisterMode = (WWAN_REGISTER_MODE)Adapter->RegisterMode;
            MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_REGISTER_STATE, &registration,
                                  sizeof(registration));
            // The adapter's own record of the state follows what was just indicated, so that later
            // code starts from "detached" and "not registered".
            Adapter->PacketServiceState = kMpPacketServiceDetached;
            Adapter->RegistrationCode = kMpRegistrationNone;
            Adapter->RegistrationHeldForName = 0;
        }
        if (tlv->Value[0] == kNetworkServiceLost)
            Adapter->ServingNetworkSuspended = 1;
    }
    return kRpxHandlerDone;
}

// Event report 0x01 of a session. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    ULONG remaining = 0;
    for (const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining); tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        switch (tlv->Type)
        {
        case kReportTxPacketsTlv:
        case kReportRxPacketsTlv:
        case kReportTxErrorsTlv:
        case kReportRxErrorsTlv:
            // A counter that is too short is skipped and keeps its previous value.
            if (tlv->Length >= sizeof(ULONG))
                DATA_SetModemCounter(Adapter, tlv->Type, RpxGet32(tlv->Value));
            break;
        case kReportTxOverflowTlv:
        case kReportRxOverflowTlv:
            DATA_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "event report TLV 0x%02x", tlv->Type);
            break;
        case kReportChannelRateTlv:
            if (tlv->Length < kReportRatesSize)
                break;
            // The report holds only the current rates, so an unknown one is replaced by the
            // maximum stored from the last full answer.
            DATA_SetCurrentRates(Adapter, RpxGet32(tlv->Value), RpxGet32(tlv->Value + sizeof(ULONG)));
            // The maxima are missing in the report, so the full rates are asked for. The answer
            // belongs to no OID and therefore leads to a link-state indication.
            DATA_QueueData(Adapter, NULL, kRpxPdChannelRates, NULL);
            break;
        case kReportBearerTlv:
            if (tlv->Length < 1)
                break;
            Adapter->BearerTechnology = tlv->Value[0];
            DATA_QueueNetworkQuery(Adapter, NULL);
            break;
        case kReportDormancyTlv:
            // Bearer and rates are asked for again when traffic resumes. Any other dormancy value
            // needs no query.
            if (tlv->Length >= 1 && tlv->Value[0] == kDormancyActive)
            {
                DATA_QueueData(Adapter, NULL, kRpxPdBearerTechnology, NULL);
                DATA_QueueData(Adapter, NULL, kRpxPdChannelRates, NULL);
            }
            break;
        default:
            DATA_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "event report TLV 0x%02x ignored", tlv->Type);
            break;
        }
    }
    return kRpxHandlerDone;
}

// ---------------------------------------------------------------------------------------------
// Rates and statistics

// Response 0x23: the channel rates; answers the link-speed and link-state OIDs, or indicates the
// link state. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataChannelRatesRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (result != kRpxResultSuccess)
    {
        // A refusal clears the rates instead of leaving old ones in place, and the handler still
        // goes on: a link-speed or link-state request is answered, with a speed of 0.
        Adapter->CurrentXmitRate = 0;
        Adapter->CurrentRcvRate = 0;
        Adapter->MaxXmitRate = 0;
        Adapter->MaxRcvRate = 0;
    }
    else
    {
        const UCHAR* rates = DATA_ValueAfterResult(Adapter, Message, kRatesSize);
        if (rates != NULL)
        {
            // The maxima, the third and fourth value, are stored before the current rates are
            // applied: a current rate of 0xFFFFFFFF takes the maximum, which has to be the one
            // from this answer.
            Adapter->MaxXmitRate = RpxGet32(rates + 2 * sizeof(ULONG));
            Adapter->MaxRcvRate = RpxGet32(rates + 3 * sizeof(ULONG));
            DATA_SetCurrentRates(Adapter, RpxGet32(rates), RpxGet32(rates + sizeof(ULONG)));
        }
    }
    // Built for a link-speed request as well, which does not return it, because the call also
    // brings the timer resolution in line with the connection state.
    NDIS_LINK_STATE link = DATA_LinkState(Adapter);
    if (Record == NULL)
    {
        MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_LINK_STATE, &link, sizeof(link));
        return DATA_HandlerValue(result);
    }
    if (Record->Oid == OID_GEN_LINK_SPEED)
    {
        // The OID has room for one speed, so the higher of the two maxima is used: 50,000,000
        // transmit and 150,000,000 receive give 1,500,000 units.
        ULONG speed = (Adapter->MaxXmitRate > Adapter->MaxRcvRate ? Adapter->MaxXmitRate : Adapter->MaxRcvRate) /
                      kLinkSpeedUnit;
        Record->CompletionStatus = MPREQ_CopyOidResult(Adapter, Record, &speed, sizeof(speed));
    }
    else if (Record->Oid == OID_GEN_LINK_STATE)
        Record->CompletionStatus = MPREQ_CopyOidResult(Adapter, Record, &link, sizeof(link));
    else
        DATA_RecordServes(Adapter, Record, OID_GEN_LINK_SPEED);
    return DATA_HandlerValue(result);
}

// Response 0x24: the modem's counters; answers the statistics OIDs. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataPacketStatisticsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                    _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    // Counters that the answer does not carry keep their last value, and so do all of them when
    // the answer is too short or refused.
    if (result == kRpxResultSuccess && RpxGet16(Message + kRpxMessageTlvLength) >= kStatsMinimumLength)
    {
        ULONG remaining = 0;
        const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining);
        // The first TLV is the result and is stepped over. If there is none, the loop does not
        // run.
        for (tlv = tlv != NULL ? MPRPX_NextTlv(Adapter, tlv, &remaining) : NULL; tlv != NULL;
             tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
            if (tlv->Length >= sizeof(ULONG))
                DATA_SetModemCounter(Adapter, tlv->Type, RpxGet32(tlv->Value));
    }
    if (Record == NULL)
        return DATA_HandlerValue(result);
    if (result != kRpxResultSuccess)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return kRpxHandlerError;
    }
    ULONG value = 0;
    // Left uninitialised because it is filled only for OID_GEN_STATISTICS. The pointer and the
    // length below are switched to it together, so no other OID can copy it.
    NDIS_STATISTICS_INFO statistics;
    const VOID* answer = &value;
    ULONG length = sizeof(value);
    switch (Record->Oid)
    {
    case OID_GEN_XMIT_OK:
        value = Adapter->ModemTxPackets;
        break;
    case OID_GEN_RCV_OK:
        value = Adapter->ModemRxPackets;
        break;
    case OID_GEN_XMIT_ERROR:
        value = (ULONG)Adapter->TransmitErrors;
        break;
    case OID_GEN_RCV_ERROR:
        // Receive errors alone: the modem's transmit errors are no receive errors.
        value = Adapter->ModemRxErrors;
        break;
    case OID_GEN_RCV_NO_BUFFER:
        // No count is kept for this, so the OID is answered with the initial 0.
        break;
    case OID_GEN_STATISTICS:
        MPOID_BuildStatistics(Adapter, &statistics);
        answer = &statistics;
        length = sizeof(statistics);
        break;
    default:
        // The OID is certain to differ from OID_GEN_STATISTICS here, so the call is used for its
        // effect: it traces and fails the record.
        DATA_RecordServes(Adapter, Record, OID_GEN_STATISTICS);
        return kRpxHandlerDone;
    }
    Record->CompletionStatus = MPREQ_CopyOidResult(Adapter, Record, answer, length);
    return kRpxHandlerDone;
}

// ---------------------------------------------------------------------------------------------
// Profiles (OID_WWAN_PROVISIONED_CONTEXTS)

// Response 0x2C: the stored profile as the one provisioned context. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataProfileSettingsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (Record == NULL || !DATA_RecordServes(Adapter, Record, OID_WWAN_PROVISIONED_CONTEXTS))
        return DATA_HandlerValue(result);
    PUCHAR buffer = static_cast<PUCHAR>(Record->IndicationBuffer);
    static_assert(kProvisionedContextOffset + sizeof(WWAN_CONTEXT) <= kReqIndicationBufferSize,
                  "the context fits the indication buffer");
    // Only the list header has to be there already. The context is written behind it, into space
    // that the assertion above guarantees for a buffer of the common indication size.
    if (buffer == NULL || Record->IndicationSize < (LONG)kProvisionedContextOffset)
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return DATA_HandlerValue(result);
    }
    PNDIS_WWAN_PROVISIONED_CONTEXTS list = reinterpret_cast<PNDIS_WWAN_PROVISIONED_CONTEXTS>(buffer);
    if (result != kRpxResultSuccess)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "profile query refused: error %u", error);
        Record->CompletionStatus = WWAN_STATUS_READ_FAILURE;
        list->uStatus = (WWAN_STATUS)Record->CompletionStatus;
        return kRpxHandlerError;
    }
    // Collected in a local structure first: whether the profile is reported depends on its name,
    // and the name TLV may come after the others.
    WWAN_CONTEXT context = {};
    CHAR name[kProfileTextLimit] = {};
    ULONG nameLength = 0;
    ULONG remaining = 0;
    const RpxTlv* tlv = MPRPX_GetTlvByIndex(Adapter, Message, 0, &remaining);
    for (tlv = tlv != NULL ? MPRPX_NextTlv(Adapter, tlv, &remaining) : NULL; tlv != NULL;
         tlv = MPRPX_NextTlv(Adapter, tlv, &remaining))
    {
        switch (tlv->Type)
        {
        case kProfileNameTlv:
            // The name is cut to the buffer and stays without a terminator, so it is passed on
            // together with its length. A missing name leaves the length at 0, which counts as a
            // profile to report.
            nameLength = tlv->Length < kProfileTextLimit ? tlv->Length : kProfileTextLimit;
            RtlCopyMemory(name, tlv->Value, nameLength);
            break;
        case kProfileAccessStringTlv:
            DATA_ProfileText(tlv, reinterpret_cast<PUCHAR>(context.AccessString), sizeof(context.AccessString));
            break;
        case kProfileUserNameTlv:
            DATA_ProfileText(tlv, reinterpret_cast<PUCHAR>(context.UserName), sizeof(context.UserName));
            break;
        case kProfilePasswordTlv:
            DATA_ProfileText(tlv, reinterpret_cast<PUCHAR>(context.Password), sizeof(context.Password));
            break;
        case kProfileAuthTlv:
            // Values above CHAP are ignored and leave the zero from the initialisation, which
            // means no authentication.
            if (tlv->Length >= 1 && tlv->Value[0] <= WwanAuthProtocolChap)
                context.AuthType = (WWAN_AUTH_PROTOCOL)tlv->Value[0];
            break;
        default:
            break;
        }
    }
    // A profile that is not reported is no error: the list header keeps the count it was prepared
    // with and the request completes with the record's present status.
    if (DATA_ProfileIsReported(Adapter, name, nameLength))
    {
        context.ContextId = kContextIdReported;
        context.ContextType = (WWAN_CONTEXT_TYPE)kContextTypeInternet;
        context.Compression = WwanCompressionNone;
        RtlCopyMemory(buffer + kProvisionedContextOffset, &context, sizeof(context));
        list->ContextListHeader.ElementCount = 1;
        // One context at most: a second answer on the record (a compound message) replaces it.
        Record->IndicationSize = (LONG)(kProvisionedContextOffset + sizeof(WWAN_CONTEXT));
    }
    else
        DATA_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "stored profile is not the subscriber's: not reported");
    // The structure holds the profile's password in clear, so it is wiped whether or not it was
    // copied into the indication.
    RtlSecureZeroMemory(&context, sizeof(context));
    list->uStatus = (WWAN_STATUS)Record->CompletionStatus;
    return kRpxHandlerDone;
}

// Response 0x28: the profile was written, or not. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataModifyProfileRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (Record == NULL || !DATA_RecordServes(Adapter, Record, OID_WWAN_PROVISIONED_CONTEXTS))
        return DATA_HandlerValue(result);
    Record->CompletionStatus = result == kRpxResultSuccess ? STATUS_SUCCESS : WWAN_STATUS_WRITE_FAILURE;
    if (result != kRpxResultSuccess)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "profile write refused: error %u", error);
    // The status sits at a common offset of the indication, so it is written bytewise there after
    // a size check and matches the completion status. A record without an indication still
    // completes with its own status.
    if (Record->IndicationBuffer != NULL && Record->IndicationSize >= (LONG)(kReqIndicationStatusOffset + sizeof(ULONG)))
        RpxPut32(static_cast<PUCHAR>(Record->IndicationBuffer) + kReqIndicationStatusOffset,
                 (ULONG)Record->CompletionStatus);
    return DATA_HandlerValue(result);
}

// ---------------------------------------------------------------------------------------------
// Device capabilities, bearer, registrations

// Response 0x2F: the mobile-IP mode, and the packet-data part of the device capabilities.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataMobileIpModeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    if (result == kRpxResultSuccess)
    {
        const UCHAR* mode = DATA_ValueAfterResult(Adapter, Message, 1);
        // After a refusal or an answer without the value, the mode from an earlier answer stays
        // and is what the capabilities below are based on.
        if (mode != NULL)
            Adapter->MobileIpMode = mode[0];
    }
    if (Record == NULL || !DATA_RecordServes(Adapter, Record, OID_WWAN_DEVICE_CAPS))
        return DATA_HandlerValue(result);
    if (Record->IndicationBuffer == NULL || Record->IndicationSize < (LONG)sizeof(NDIS_WWAN_DEVICE_CAPS))
    {
        Record->CompletionStatus = STATUS_UNSUCCESSFUL;
        return DATA_HandlerValue(result);
    }
    PNDIS_WWAN_DEVICE_CAPS caps = static_cast<PNDIS_WWAN_DEVICE_CAPS>(Record->IndicationBuffer);
    WWAN_DEVICE_CAPS& d = caps->DeviceCaps;
    BOOLEAN v19 = MPMAIN_IsDataServiceV19(Adapter);
    // The control capabilities are only added to, so bits already present in the structure
    // survive. The data class, in contrast, is assigned outright for the known network families.
    if (MPRPX_IsSpecialCarrier(Adapter))
        d.WwanControlCaps |= kCapsControlSpecialCarrier;
    if (Adapter->NetworkFamily == kMpNetworkFamily3gpp2)
    {
        d.WwanDataClass = kCapsDataClass3gpp2;
        if (v19 || Adapter->MobileIpMode == kMobileIpSimpleOnly)
            d.WwanControlCaps |= kCapsControlMobileIp;
        if (Adapter->MobileIpMode == kMobileIpPreferred)
        {
            d.WwanControlCaps |= kCapsControlMobileIp;
            if (Adapter->Cdma3gpp2Mark == 0)
                d.WwanControlCaps |= kCapsControlSimpleIp;
        }
        else if (Adapter->MobileIpMode != kMobileIpSimpleOnly)
            d.WwanControlCaps |= kCapsControlSimpleIp;
    }
    else if (Adapter->NetworkFamily == kMpNetworkFamily3gpp)
    {
        d.WwanControlCaps |= kCapsControlReg;
        d.WwanDataClass = kCapsDataClass3gpp;
        RtlZeroMemory(d.CustomDataClass, sizeof(d.CustomDataClass));
        // The size includes the terminator, so 12 bytes are copied for the 5 characters. The field
        // is zeroed before, which leaves no rest of a longer name.
        RtlCopyMemory(d.CustomDataClass, kCustomDataClass, sizeof(kCustomDataClass));
        // On packet data 1.9 or later the reported class becomes 0x8000001F + 0x20 = 0x8000003F.
        if (v19)
            d.WwanDataClass |= kCapsDataClassV19;
    }
    // The capabilities are gathered over several requests on one record. This one asks the device
    // service for the bands, and its answer continues the same structure, so the fields set above
    // must be complete by now.
    if (MPRPX_QueueRequest(Adapter, Record, RpxServiceDevice, kDevBandCapability, NULL, 1) == 0)
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "device capabilities: band capability step not queued");
    caps->uStatus = (WWAN_STATUS)Record->CompletionStatus;
    return DATA_HandlerValue(result);
}

// Response 0x37: the bearer technology, answered outside any OID. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataBearerTechRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    // The query is sent without a record, so an answer that carries one is left alone and changes
    // nothing.
    if (Record != NULL)
        return DATA_HandlerValue(result);
    if (result != kRpxResultSuccess)
    {
        Adapter->BearerTechnology = 0;
        return kRpxHandlerError;
    }
    const UCHAR* bearer = DATA_ValueAfterResult(Adapter, Message, 1);
    if (bearer == NULL)
        return kRpxHandlerDone;
    Adapter->BearerTechnology = bearer[0];
    // A new bearer can mean a different data class, so the network state is asked for again, just
    // as after a bearer change in an event report.
    DATA_QueueNetworkQuery(Adapter, NULL);
    return kRpxHandlerDone;
}

// Response 0x01 of a session: the channel-rate reports are on as asked. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    // Only the adapter's own session decides about the reports. The answer of the second session
    // must not overwrite the mark, since its request may have succeeded where the other one
    // failed.
    if (result == kRpxResultSuccess && Context->Session == NULL)
        Adapter->ChannelRateReport = Adapter->ChannelRateRequested;
    return DATA_HandlerValue(result);
}

// Response 0x03. PASSIVE_LEVEL (pump thread or the second client's thread).
UCHAR MPRPX_DataIndicationRegisterRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                      _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    return DATA_TracedResult(Adapter, Message, "packet-data indication registration");
}

// Response 0x38. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataMsg38Rsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Record);
    return DATA_TracedResult(Adapter, Message, "network-service registration");
}

// Response 0x4D of a session. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataSetIpFamilyRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Record);
    USHORT error = 0;
    USHORT result = DATA_Result(Adapter, Message, &error);
    DATA_TRACE(Adapter, result == kRpxResultSuccess ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
               "%s family: result %u error %u", Context->Session != NULL ? "IPV6" : "IPV4", result, error);
    return DATA_HandlerValue(result);
}

// ---------------------------------------------------------------------------------------------
// User-mode clients

// The synthetic packet-service status for the user-mode clients, once per family. PASSIVE_LEVEL.
void MPRPX_BroadcastPacketServiceStatus(_In_ MiniportAdapter* Adapter, _In_ UCHAR ConnectionStatus,
                                        _In_ UCHAR ReconfigurationFlag)
{
    PUCHAR message = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kBroadcastSize, kMpTagGeneral));
    if (message == NULL)
    {
        DATA_TRACE(Adapter, TRACE_LEVEL_ERROR, "no memory for the packet-service broadcast");
        return;
    }
    message[0] = kRpxInterfaceType;
    // 21: the length leaves out the first byte, as in the requests the driver sends.
    RpxPut16(message + kRpxLengthOffset, (USHORT)(kBroadcastSize - 1));
    message[kRpxEnvelopeFlagsOffset] = kRpxFlagsFromModem;
    message[kRpxEnvelopeService] = RpxServiceData;
    message[kRpxEnvelopeClientId] = kRpxBroadcastClientId;
    message[kRpxControlFlagsOffset] = kIndicationFlags;
    RpxPut16(message + kRpxTransactionOffset, 0);
    RpxPut16(message + kRpxMessageIdOffset, kRpxPdPacketServiceStatus);
    DataTlvWriter w = DATA_StartTlvs(message + kRpxTlvLengthOffset);
    // The writer's limit is the message area and not this allocation, so the two TLVs have to add
    // up to what kBroadcastSize reserves: 13 + 5 + 4 = 22. The pointers are used without a test on
    // that ground.
    PUCHAR status = DATA_PutTlv(w, kStatusTlv, kStatusTlvLength);
    status[0] = ConnectionStatus;
    status[1] = ReconfigurationFlag;
    PUCHAR family = DATA_PutTlv(w, kIpFamilyTlv, kIpFamilyTlvLength);
    family[0] = kRpxPdFamilyV4;
    MPRPX_DeliverToClients(Adapter, message, kBroadcastSize);
    // Only the family byte changes between the two deliveries; the rest of the message is sent
    // again as it stands. The buffer is freed right after the second one, so a delivery has to be
    // finished with it when it returns.
    family[0] = kRpxPdFamilyV6;
    MPRPX_DeliverToClients(Adapter, message, kBroadcastSize);
    ExFreePool(message);
}
