// RPX, the modem's control protocol, as the control plane builds and reads it: the wire layout of
// a message and its TLVs, the request record an OID chain keeps until the answer arrives, the
// request and envelope builders, the walkers over received messages and TLVs, the synchronous
// raw requests (data format, data-port binding, low power) and the registration builders.
//
// The service handlers of the control plane (MPRPX_<service>... in mprpx<service>.cpp) declare
// their routines in the topic sections at the end of this header.
//
// Wire format, every multi-byte field little-endian:
//   envelope        interface type 0x01, u16 length (total - 1), flags (0x00 host, 0x80 modem),
//                   service, client id (0xFF broadcast from the modem)
//   service header  control flags (bit 0 compound; bits 1-2 type), u16 transaction id (one byte
//                   for the control service)
//   message         u16 message id, u16 TLV length, TLVs {u8 type, u16 length, value}
// A compound message carries further {message id, TLV length, TLVs} groups behind the first.
#pragma once

#include <ndis.h>

#include "../data/mpusb.h"
#include "../miniport/mpadapter.h"

// ---------------------------------------------------------------------------------------------
// Services and wire layout

enum RpxService : UCHAR
{
    RpxServiceControl = 0x00,
    RpxServiceData = 0x01,
    RpxServiceDevice = 0x02,
    RpxServiceNetwork = 0x03,
    RpxServiceQos = 0x04,
    RpxServiceSms = 0x05,
    RpxServiceCard = 0x0B,
    RpxServiceDataFormat = 0x1A,
    RpxServiceDataPort = 0x30, // only its data-port binding message is used
};

constexpr UCHAR kRpxInterfaceType = 0x01;
constexpr UCHAR kRpxFlagsFromHost = 0x00;
constexpr UCHAR kRpxFlagsFromModem = 0x80;
constexpr UCHAR kRpxBroadcastClientId = 0xFF;

// Offsets in a message of a service other than the control service.
constexpr ULONG kRpxLengthOffset = 1;
constexpr ULONG kRpxEnvelopeFlagsOffset = 3;
constexpr ULONG kRpxControlFlagsOffset = 6;
constexpr ULONG kRpxTransactionOffset = 7;
constexpr ULONG kRpxMessageIdOffset = 9;
constexpr ULONG kRpxTlvLengthOffset = 11;
constexpr ULONG kRpxFirstTlvOffset = 13;
constexpr ULONG kRpxMinimumMessage = kRpxFirstTlvOffset; // a message without TLVs
// The control service carries a one-byte transaction id, so its message starts one byte earlier.
constexpr ULONG kRpxControlMessageIdOffset = 8;
constexpr ULONG kRpxControlMinimumMessage = 12;

// Inside one message, counted from its message id.
constexpr ULONG kRpxMessageHeaderSize = 4; // message id, TLV length
constexpr ULONG kRpxMessageTlvLength = 2;  // offset of the TLV length field
constexpr ULONG kRpxTlvHeaderSize = 3;     // type, u16 length

// Control flags.
constexpr UCHAR kRpxCompoundFlag = 0x01;
constexpr UCHAR kRpxTypeShift = 1;
constexpr UCHAR kRpxTypeMask = 0x03;
enum RpxMessageType : UCHAR
{
    RpxTypeRequest = 0,
    RpxTypeResponse = 1,
    RpxTypeIndication = 2,
};

// The result TLV that begins every response.
constexpr UCHAR kRpxResultTlv = 0x02;
constexpr USHORT kRpxResultTlvLength = 4;
constexpr USHORT kRpxResultSuccess = 0;

// The largest message the driver builds: the request record's message area.
constexpr ULONG kRpxMessageArea = 4112;
constexpr ULONG kRpxMaxLengthField = 0xFFFF;

// One TLV as it lies in a message.
#pragma pack(push, 1)
struct RpxTlv
{
    UCHAR Type;
    USHORT Length;
    UCHAR Value[1]; // Length bytes
};
#pragma pack(pop)
static_assert(offsetof(RpxTlv, Length) == 1 && offsetof(RpxTlv, Value) == kRpxTlvHeaderSize, "RpxTlv layout");

inline USHORT RpxGet16(_In_reads_bytes_(2) const UCHAR* Bytes)
{
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}
inline ULONG RpxGet32(_In_reads_bytes_(4) const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}
inline void RpxPut16(_Out_writes_bytes_(2) UCHAR* Bytes, _In_ USHORT Value)
{
    Bytes[0] = (UCHAR)Value;
    Bytes[1] = (UCHAR)(Value >> 8);
}
inline void RpxPut32(_Out_writes_bytes_(4) UCHAR* Bytes, _In_ ULONG Value)
{
    Bytes[0] = (UCHAR)Value;
    Bytes[1] = (UCHAR)(Value >> 8);
    Bytes[2] = (UCHAR)(Value >> 16);
    Bytes[3] = (UCHAR)(Value >> 24);
}
inline UCHAR RpxMessageTypeOf(_In_ UCHAR ControlFlags)
{
    return (UCHAR)((ControlFlags >> kRpxTypeShift) & kRpxTypeMask);
}

// ---------------------------------------------------------------------------------------------
// Request records and builders (mprpx.cpp)

// One request built by the control plane, kept on an OidRequestRecord's request queue until its
// answer arrives (or the chain is aborted). Allocated through NDIS, tag "VTOM".
struct RpxRequestRecord
{
    LIST_ENTRY Link;               // on OidRequestRecord::RequestQueue, or pointing at itself
    ULONG MessageLength;           // the length field + 1
    UCHAR Message[kRpxMessageArea]; // from the interface type byte on
};
static_assert(offsetof(RpxRequestRecord, MessageLength) == 16 && offsetof(RpxRequestRecord, Message) == 20,
              "RpxRequestRecord layout");

// Writes a request's TLV length field and its TLVs and returns the TLV bytes written; stays within
// the message area. Message is the message id field, or for packet-data messages 0x20, 0x21, 0x22
// and 0x4D the interface type byte (so the builder may replace the client id at offset 5).
typedef USHORT RPX_TLV_BUILDER(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                               _Inout_ PUCHAR Message);
typedef RPX_TLV_BUILDER* PRPX_TLV_BUILDER;

// TRUE when the builder of Service / MessageId is handed the start of the message.
BOOLEAN MPRPX_BuilderGetsMessageStart(_In_ UCHAR Service, _In_ USHORT MessageId);

// Builds one request on the adapter's client id of Service with a fresh transaction id, appends it
// to Record's request queue when a record is given, and with SendNow also queues a copy on the
// control queue. Returns the message length, 0 when nothing was built, or when the copy could not
// be queued (then nothing stays on the record either). PASSIVE_LEVEL or DISPATCH_LEVEL; no lock:
// the caller owns Record's chain.
ULONG MPRPX_QueueRequest(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ UCHAR Service,
                         _In_ USHORT MessageId, _In_opt_ PRPX_TLV_BUILDER Builder, _In_ UCHAR SendNow);

// Frees a request record that is on no queue. Any IRQL up to DISPATCH_LEVEL.
void MPRPX_FreeRequestRecord(_In_ RpxRequestRecord* Request);

// Puts the six envelope bytes (host flags, Service, ClientId) in front of a service payload
// (control flags, transaction id, message id, TLV length, TLVs) in Output. STATUS_INVALID_PARAMETER
// when the message would not fit its 16-bit length field (Output untouched). Any IRQL.
NTSTATUS MPRPX_BuildEnvelope(_In_opt_ MiniportAdapter* Adapter, _In_ UCHAR Service, _In_ UCHAR ClientId,
                             _In_reads_bytes_(PayloadLength) const UCHAR* Payload, _In_ ULONG PayloadLength,
                             _Out_writes_bytes_(PayloadLength + kRpxEnvelopeSize) PUCHAR Output);

// ---------------------------------------------------------------------------------------------
// Reading received messages (mprpx.cpp)
//
// The walkers hand out only what lies inside the received bytes: a message is returned only when
// its header and TLVs end within both the length field and the bytes read, and a TLV only when its
// header and whole value end within the remaining count. A message pointer handed to a handler
// therefore carries a TLV length it may trust.

// One step of a TLV walk: Current is a TLV whose header and value lie in *Remaining bytes; returns
// the next TLV when its header and value fit behind it (and *Remaining covers it), else NULL. No
// lock, any IRQL. MPREQ_NextTlv (mpreq.cpp) is the same step for the control-service parser.
const RpxTlv* MPRPX_StepTlv(_In_opt_ MiniportAdapter* Adapter, _In_ ULONG TraceFile, _In_ const RpxTlv* Current,
                            _Inout_ PULONG Remaining);
const RpxTlv* MPRPX_NextTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxTlv* Current,
                            _Inout_ PULONG Remaining);

// The TLV with Index (0 = first) of a message handed out by MPRPX_NextMessage (Message at its
// message id); *Remaining covers it and what follows. NULL when there is none or it does not fit.
const RpxTlv* MPRPX_GetTlvByIndex(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ LONG Index,
                                  _Out_ PULONG Remaining);

// The first TLV of Type in a message (Message at its message id), or NULL.
const RpxTlv* MPRPX_FindTlv(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ UCHAR Type);

// Result and error code of a response message (Message at its message id) from its first TLV.
// FALSE (and *Result non-zero) when the message has no first TLV of at least 4 value bytes: such
// an answer counts as failed.
BOOLEAN MPRPX_GetResult(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUSHORT Result,
                        _Out_ PUSHORT Error);

// Walks the messages of a received packet by the compound rule. *Position 0 starts the walk; each
// call returns the next message (at its message id) or NULL when no further message exists or the
// next one would end past the message. Received is the bytes read. Any IRQL; no lock.
const UCHAR* MPRPX_NextMessage(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                               _In_ ULONG Received, _Inout_ PULONG Position);

// ---------------------------------------------------------------------------------------------
// Synchronous raw requests and data-format negotiation (mprpxraw.cpp)

// Data-format service messages and TLVs.
constexpr USHORT kRpxDataFormatSet = 0x20;
constexpr USHORT kRpxDataFormatFlowControl = 0x2B;
// Data-port binding messages per service.
constexpr USHORT kRpxDataBindPort = 0xA2;
constexpr USHORT kRpxQosBindPort = 0x2B;
constexpr USHORT kRpxDataPortBind = 0x21;
// Device management: set operating mode (the low-power message).
constexpr USHORT kRpxDevSetOperatingMode = 0x2E;

// Uplink and downlink aggregation codes of the data-format service.
constexpr ULONG kRpxAggregationNone = 0;
constexpr ULONG kRpxAggregationTlp = 1;
constexpr ULONG kRpxAggregationNcm = 2;
constexpr ULONG kRpxAggregationMbim = 3;
constexpr ULONG kRpxAggregationRmux = 5;
constexpr ULONG kRpxLinkProtocolIp = 2;
constexpr ULONG kRpxDefaultEndpointType = 2;

// Time-outs of the synchronous requests.
constexpr LONGLONG kRpxDataFormatTimeout = -5 * 1000 * 10000LL; // 5 s
constexpr LONGLONG kRpxBindTimeout = -2 * 1000 * 10000LL;       // 2 s
constexpr LONGLONG kRpxLowPowerTimeout = -4 * 1000 * 10000LL;   // 4 s

// Data-format request 0x20 on the data-format client id, built from the adapter's keywords and
// wants; waits up to 5 s for the answer, whose handler records the grants. STATUS_SUCCESS when
// answered, STATUS_TIMEOUT, or STATUS_UNSUCCESSFUL without a data-format client id or when
// queueing failed. PASSIVE_LEVEL.
NTSTATUS MPRPX_SetDataFormatSync(_In_ MiniportAdapter* Adapter);
// Data-format message 0x2B (RMUX flow control on), same results. PASSIVE_LEVEL.
NTSTATUS MPRPX_SendDataFormat2BSync(_In_ MiniportAdapter* Adapter);
// Handles a data-format response (the whole received message, Received bytes): records the grants
// of an answered 0x20 and ends the wait of the request it answers. Answers of no outstanding
// request are traced and ignored. PASSIVE_LEVEL (pump thread).
void MPRPX_DispatchDataFormatResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                      _In_ ULONG Received);

// Binds a client to the data endpoint with Service's MessageId (1/0xA2, 4/0x2B, 0x30/0x21) and
// waits up to 2 s. ClientId points at the client's id: the adapter's own slot
// (&Adapter->ClientId[Service]) for the adapter itself, or a ControlRecord's client id field; NULL
// when there is no client. 0 when answered; STATUS_UNSUCCESSFUL on time-out, without client or
// client id; else the queueing failure's status. PASSIVE_LEVEL.
NTSTATUS MPRPX_BindClientToDataPortSync(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* ClientId,
                                        _In_ UCHAR Service, _In_ USHORT MessageId);
// Handles a binding answer (Message at its message id, of the response packet Packet): a refused
// binding of the adapter's own packet-data client clears the assigned mux id; ends the wait of the
// request it answers. Returns 0, or 255 when the result reported an error. PASSIVE_LEVEL.
UCHAR MPRPX_BindDataPortRsp(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Packet, _In_ const UCHAR* Message,
                            _In_opt_ OidRequestRecord* Record);

// Host going to sleep: device-management 0x2E with the low-power mode, sent past the control queue,
// then up to 4 s for the answer. Nothing is sent without a device-management client id.
// PASSIVE_LEVEL.
void MPRPX_SetLowPowerModeSync(_In_ MiniportAdapter* Adapter);

// Packet-data event report (0x01) and indication registration (0x03), queued, not waited for.
// RecordClientId: a client record's id field, or NULL for the adapter's own packet-data client (a
// record without an id sends nothing). PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_SendDataEventReport(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* RecordClientId, _In_ UCHAR On);
void MPRPX_SendDataRegisterIndications(_In_ MiniportAdapter* Adapter, _In_opt_ const UCHAR* RecordClientId,
                                       _In_ UCHAR On);

// Ends the wait of the synchronous request that a response answers (same adapter, service, client
// id and transaction id). TRUE when one was waiting. Any IRQL up to DISPATCH_LEVEL; takes the
// waiter lock.
BOOLEAN MPRPX_CompleteSyncRequest(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(kRpxMessageIdOffset) const UCHAR* Packet);
// Releases every synchronous request of the adapter still waiting (halt, surprise removal); they
// return as if their answer had arrived. Any IRQL up to DISPATCH_LEVEL; takes the waiter lock.
void MPRPX_ReleaseSyncWaiters(_In_ MiniportAdapter* Adapter);

// Routes a response of the raw requests (data format, data-port binding, and the answer of any
// other synchronous request) to its handler. Returns TRUE when the message was one of them.
// PASSIVE_LEVEL (pump thread).
BOOLEAN MPRPX_DispatchSyncResponse(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                                   _In_ ULONG Received);

// Registration builders (RPX_TLV_BUILDER).
RPX_TLV_BUILDER MPRPX_BuildDevEventReportTlv;        // device management 0x01
RPX_TLV_BUILDER MPRPX_BuildNetRegisterIndicationsTlv; // network access 0x03
RPX_TLV_BUILDER MPRPX_BuildCardRegisterEventsTlv;     // SIM card 0x2E
RPX_TLV_BUILDER MPRPX_BuildSmsEventReportTlv;         // short messages 0x01
RPX_TLV_BUILDER MPRPX_BuildSmsSetTagTlv;              // short messages 0x23; 0 without a valid entry
RPX_TLV_BUILDER MPRPX_BuildDataMsg38Tlv;              // packet data 0x38
RPX_TLV_BUILDER MPRPX_BuildDataIpFamilyV4Tlv;         // packet data 0x4D (message start)
RPX_TLV_BUILDER MPRPX_BuildDataIpFamilyV6Tlv;         // packet data 0x4D (message start)

// Short-message read input (NDIS_WWAN_SMS_READ) as the record's copy holds it.
constexpr ULONG kRpxSmsReadFlagOffset = 8;
constexpr ULONG kRpxSmsReadFlagIndex = 1;

// Low-power mode (device management 0x2E, TLV 0x01), also used by the radio-state requests.
constexpr UCHAR kRpxOperatingModeLowPower = 7;
RPX_TLV_BUILDER MPRPX_BuildModeOnlyLowPowerTlv;

// ---------------------------------------------------------------------------------------------
// Device identity and the device information block (mprpxdms.cpp)
//
// The identity texts are asked for once at start-up and cached in the adapter (IdentityText,
// Meid, Esn, Imei, ProviderName); the subscriber identities among them (IMSI, MSISDN, MIN) and the
// serial numbers never go into a trace in clear. The device information block is what OID
// 0xF0000001 answers: ten {u16 byte length, UTF-16LE text with terminator} entries in the order
// model, revision, MEID, ESN, IMEI, IMSI, MIN, MSISDN, manufacturer, hardware revision, then a u16
// 0; an empty source is the u16 0 alone, a text keeps at most 63 characters.

// Device-management messages of this module.
constexpr USHORT kRpxDevManufacturer = 0x21;
constexpr USHORT kRpxDevModel = 0x22;
constexpr USHORT kRpxDevRevision = 0x23;
constexpr USHORT kRpxDevMsisdn = 0x24;
constexpr USHORT kRpxDevSerialNumbers = 0x25;
constexpr USHORT kRpxDevHardwareRevision = 0x2C;
constexpr USHORT kRpxDevImsi = 0x43;
constexpr USHORT kRpxDevHostState = 0x6010;

constexpr ULONG kRpxCarrierNameRows = 23;
constexpr ULONG kRpxCarrierNameSize = 255;
constexpr ULONG kRpxDeviceInfoTextChars = 63; // characters of one entry, its terminator not counted
constexpr ULONG kRpxIdentityTextLimit = 255;  // bytes of an identity text kept from the modem
// The carrier whose name switches on carrier-specific rules elsewhere (exact 8-bit compare).
constexpr char kRpxSpecialCarrierName[] = "DoCoMo";

// Carrier names by the index in bits 16-23 of the carrier id; zero-padded 8-bit rows.
extern const CHAR CarrierNameTable[kRpxCarrierNameRows][kRpxCarrierNameSize];

// Start-up identity chain: manufacturer, MSISDN and serial numbers, then revision, hardware
// revision, model and IMSI, each waited for up to 15 s; fills the caches through the handlers
// below. Only the answer to a request ends its wait; setting the adapter's synchronous-request
// event (halt, surprise removal) ends every such wait at once. Without a device-management client
// id nothing is sent. PASSIVE_LEVEL (bring-up thread).
void MPRPX_QueryDeviceIdentity(_In_ MiniportAdapter* Adapter);
// Rebuilds the device information block from the caches. Up to DISPATCH_LEVEL; takes IdentityLock.
void MPRPX_BuildDeviceInfoBlock(_In_ MiniportAdapter* Adapter);
// Copies the device information block out whole (what OID 0xF0000001 answers): *Needed is its
// length; STATUS_BUFFER_TOO_SMALL (nothing copied) when Length is short. Up to DISPATCH_LEVEL;
// takes IdentityLock.
NTSTATUS MPRPX_CopyDeviceInfoBlock(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_opt_(Length) PVOID Buffer,
                                   _In_ ULONG Length, _Out_ PULONG Needed);
// Copies identity text Slot (zero-terminated, cut to Size - 1 bytes) into Buffer; returns its
// length, 0 when the cache is empty. The safe reader of the IMSI, which message 0x43 replaces.
// Up to DISPATCH_LEVEL; takes IdentityLock.
ULONG MPRPX_CopyIdentityText(_In_ MiniportAdapter* Adapter, _In_ MpIdentityText Slot,
                             _Out_writes_bytes_(Size) PCHAR Buffer, _In_ ULONG Size);
// Replaces the cached IMSI with a copy of Length bytes of Text (also the fixed value of the
// special carrier). FALSE when no memory (the old text stays). Up to DISPATCH_LEVEL; takes
// IdentityLock.
BOOLEAN MPRPX_ReplaceImsiText(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const CHAR* Text,
                              _In_ ULONG Length);
// Carrier name from the second revision text through CarrierNameTable into ProviderName
// ("Unknown" without a carrier id or for an index above 22). PASSIVE_LEVEL.
void MPRPX_SetCarrierNameFromId(_In_ MiniportAdapter* Adapter);
// TRUE when the carrier name is the special carrier's. Any IRQL; no lock.
BOOLEAN MPRPX_IsSpecialCarrier(_In_ const MiniportAdapter* Adapter);
// Tells the modem the host's system power state (1 working .. 6 shutdown, 0 other) with message
// 0x6010, sent past the control queue, and waits up to 100 ms for a good answer (or the release
// of the synchronous-request event). Nothing is sent without a device-management client id.
// PASSIVE_LEVEL.
void MPRPX_NotifyHostPowerState(_In_ MiniportAdapter* Adapter, _In_ UCHAR State);
// Writes TLV 0x01 {length 1, Value} at Out and returns 4, the bytes written. Any IRQL.
USHORT MPRPX_BuildByteTlv(_In_opt_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                          _Out_writes_bytes_(4) PUCHAR Out, _In_ UCHAR Value);

// Response handlers of the device-management service (RPX_MESSAGE_HANDLER of mprpxdsp.h: the
// adapter, the dispatch context, the message at its message id, the record or NULL); each returns
// 0, or 255 when the result TLV reported an error. PASSIVE_LEVEL (pump thread).
struct RpxDispatchContext;
UCHAR MPRPX_DevManufacturerRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevModelRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                        _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevRevisionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevMsisdnRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevSerialNumbersRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevHardwareRevisionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevImsiRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevHostStateRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
