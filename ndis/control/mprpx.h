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

// MPRPX_QueueRequest sending at once; a request that cannot be queued is traced and leaves the
// record to complete as it stands (FALSE then). PASSIVE_LEVEL or DISPATCH_LEVEL.
BOOLEAN MPRPX_QueueAndSend(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record, _In_ UCHAR Service,
                           _In_ USHORT MessageId, _In_opt_ PRPX_TLV_BUILDER Builder);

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
constexpr USHORT kRpxByteTlvSize = 4; // type, 16-bit length, the byte
USHORT MPRPX_BuildByteTlv(_In_opt_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                          _Out_writes_bytes_(kRpxByteTlvSize) PUCHAR Out, _In_ UCHAR Value);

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

// ---------------------------------------------------------------------------------------------
// Registration and providers (mprpxnas.cpp)
//
// The network-access answers of OID_WWAN_HOME_PROVIDER, OID_WWAN_VISIBLE_PROVIDERS and
// OID_WWAN_REGISTER_STATE (query and set), and the status gate every OID_WWAN_CONNECT passes. Two
// dialects: serving system (0x24 query, 0x22 register) and, with SystemInformation set, system
// information (0x4D query, 0x33 system selection). A register set that the modem accepted is
// parked in ParkedRequest until the serving-system or system-information indication or the
// deferred network request timer finishes it.

// Network-access messages of this module.
constexpr USHORT kRpxNetRegisterIndications = 0x03;
constexpr USHORT kRpxNetScan = 0x21;
constexpr USHORT kRpxNetRegister = 0x22;
constexpr USHORT kRpxNetServingSystem = 0x24;
constexpr USHORT kRpxNetHomeNetwork = 0x25;
constexpr USHORT kRpxNetTechPreference = 0x2A;
constexpr USHORT kRpxNetRfBandInfo = 0x31;
constexpr USHORT kRpxNetSystemSelection = 0x33;
constexpr USHORT kRpxNetPlmnName = 0x44;
constexpr USHORT kRpxNetSystemInfo = 0x4D;

// How long a parked set waits for the network before the timer asks itself (ms).
constexpr ULONG kRpxNetRegisterParkTime = 10000;
constexpr ULONG kRpxNetTechPreferenceParkTime = 10000;
constexpr ULONG kRpxNetSystemSelectionParkTime = 30000;
constexpr ULONG kRpxNetPacketParkTime = 12000; // a packet-service set waiting for the system selection

// TLV builders of the register requests (RPX_TLV_BUILDER; the record is the REGISTER_STATE set).
RPX_TLV_BUILDER MPRPX_BuildNetRegisterTlv;        // network access 0x22
RPX_TLV_BUILDER MPRPX_BuildNetSystemSelectionTlv; // network access 0x33

// Network-name request 0x44 {u16 MCC, u16 MNC} on the network-access client id, queued on Record
// when one is given and sent at once. Returns the request's length, 0 when nothing could be sent
// (no memory, or the control queue refused it: then nothing stays on Record). PASSIVE_LEVEL or
// DISPATCH_LEVEL; the caller owns Record's chain.
ULONG MPRPX_SendNetPlmnNameRequest(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record,
                                   _In_ USHORT Mcc, _In_ USHORT Mnc);
// Technology-preference request 0x2A {u16 preference, byte duration 0} on Record, sent at once.
// Same results. PASSIVE_LEVEL or DISPATCH_LEVEL.
ULONG MPRPX_SendNetTechPreference(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record,
                                  _In_ USHORT Preference);

// Parks Record (a set waiting for the network) in ParkedRequest and arms the deferred network
// request timer for Milliseconds: kRpxHandlerKeepRecord. When the slot is taken or the adapter is
// going away, Record's status becomes 0xC0040003 (written into its uStatus) and the result is
// kRpxHandlerDone, so the record completes. PASSIVE_LEVEL (pump thread); takes the
// control-transaction lock.
UCHAR MPRPX_ParkSetRecord(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ ULONG Milliseconds);

// Response handlers of the network-access service (RPX_MESSAGE_HANDLER of mprpxdsp.h). Those that
// keep a record return kRpxHandlerKeepRecord (1) for a parked record, kRpxHandlerError (255) when
// the result reported an error, else kRpxHandlerDone. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetServingSystemRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetSystemInfoRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetHomeNetworkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetPlmnNameRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetScanRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetRfBandInfoRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetRegisterRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetSystemSelectionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetTechPreferenceRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetRegisterIndicationsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                      _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// ---------------------------------------------------------------------------------------------
// Device capabilities, ready state and radio state (mprpxdms.cpp; the short-message protocol step
// in mprpxsms.cpp)
//
// OID_WWAN_DEVICE_CAPS runs a chain over device management 0x20, packet data 0x2F, device
// management 0x45 and 0x25, short messages 0x30, then device management 0x21, 0x22 and 0x23.
// OID_WWAN_READY_INFO starts with the operating mode (0x2D) and goes on through activation (0x31),
// the card (0x44 or SIM card 0x2F), IMSI (0x43), subscriber numbers (0x24) and ICCID (0x3C or the
// SIM card read). OID_WWAN_RADIO_STATE asks 0x2D or sets with 0x2E. The same handlers follow the
// modem's own reports when they answer no record.

constexpr USHORT kRpxDevEventReport = 0x01; // set event report, and the event report indication
constexpr USHORT kRpxDevCapabilities = 0x20;
constexpr USHORT kRpxDevOperatingMode = 0x2D;
constexpr USHORT kRpxDevActivationState = 0x31;
constexpr USHORT kRpxDevIccid = 0x3C;
constexpr USHORT kRpxDevCardState = 0x44;
constexpr USHORT kRpxDevBandCapability = 0x45;
constexpr USHORT kRpxSmsGetProtocol = 0x30;

// Operating modes of 0x2D / 0x2E TLV 0x01.
constexpr UCHAR kRpxOperatingModeOnline = 0;
constexpr UCHAR kRpxOperatingModeOffline = 6; // what a radio-off set asks for
constexpr UCHAR kRpxOperatingModeUnknown = 0xFF;
// Card states of 0x44: 0 ready, 1 PIN needed, 2 absent, 0xFF card error.
constexpr UCHAR kRpxCardStateReady = 0;
constexpr UCHAR kRpxCardStatePin = 1;
constexpr UCHAR kRpxCardStateAbsent = 2;
constexpr UCHAR kRpxCardStateError = 0xFF;

// The WWAN status a SIM condition stands for, for the conditions the caller checks (a mask of
// bit (1 << SimCondition)); kRpxSimCheckLock also turns a personalization lock into
// WWAN_STATUS_PIN_REQUIRED. STATUS_SUCCESS when none applies. Any IRQL; no lock.
constexpr ULONG kRpxSimCheckNotInitialised = 1u << MpSimNotInitialised;
constexpr ULONG kRpxSimCheckBad = 1u << MpSimBad;
constexpr ULONG kRpxSimCheckNotInserted = 1u << MpSimNotInserted;
constexpr ULONG kRpxSimCheckPinRequired = 1u << MpSimPinRequired;
constexpr ULONG kRpxSimCheckLock = 0x80000000u;
constexpr ULONG kRpxSimCheckStandard =
    kRpxSimCheckNotInitialised | kRpxSimCheckBad | kRpxSimCheckNotInserted | kRpxSimCheckPinRequired | kRpxSimCheckLock;
NTSTATUS MPRPX_SimConditionStatus(_In_ const MiniportAdapter* Adapter, _In_ ULONG Checks);
// Applies MPRPX_SimConditionStatus to Record's status (and a prepared indication's uStatus) when
// a condition applies; the record's status is left alone otherwise. Any IRQL; no lock.
void MPRPX_ApplySimCondition(_In_ const MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ ULONG Checks);

// The event registrations: device management 0x01 and SIM card 0x2E, unbound, sent at once.
// PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_SendEventRegistrations(_In_ MiniportAdapter* Adapter);
// The card query of the ready-state chain (SIM card 0x2F with a SIM card client id, else device
// management 0x44) and the ICCID read (the SIM card read of the ICCID file, else device
// management 0x3C), on Record or unbound. PASSIVE_LEVEL or DISPATCH_LEVEL.
void MPRPX_QueueCardQuery(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record);
void MPRPX_QueueIccidRead(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record);
// The ready-info indication prepared on a READY_INFO record, or NULL for another record. Any IRQL.
PNDIS_WWAN_READY_INFO MPRPX_ReadyInfoOf(_In_opt_ OidRequestRecord* Record);
// Sets the ready state of a READY_INFO record's indication (and the cached ready state, which the
// indication overwrites) with the SIM condition that goes with it. Any IRQL; no lock.
void MPRPX_SetReadyState(_In_ MiniportAdapter* Adapter, _Inout_opt_ OidRequestRecord* Record,
                         _In_ ULONG ReadyState, _In_ ULONG SimCondition);
// Arms the deferred registration retry (15 s) unless it is armed or has run its four times.
// Up to DISPATCH_LEVEL; takes the control-transaction lock.
void MPRPX_ArmDeferredRegistration(_In_ MiniportAdapter* Adapter);
// The same retry after Milliseconds (the short-message configuration's 500 ms and 15 s).
void MPRPX_ArmDeferredRegistrationAfter(_In_ MiniportAdapter* Adapter, _In_ ULONG Milliseconds);

// WWAN band-class bits of a device-management band mask. Any IRQL.
ULONG MPRPX_MapBandMask(_In_ ULONG64 Mask);

// Device management 0x2E for a radio-state set: TLV 0x01 = 0 (on) or 6 (off) from the record's
// RadioAction. The cached software radio state changes only when the modem accepts the set.
RPX_TLV_BUILDER MPRPX_BuildDevSetOperatingModeTlv;

// Response handlers (RPX_MESSAGE_HANDLER); each returns 0, or 255 when the result TLV reported an
// error. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevDeviceCapRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevBandCapabilityRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevOperatingModeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevSetOperatingModeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevActivationStateRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevIccidRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                        _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevCardStateRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
// Device-management indication 0x01. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
// Short-message 0x30 (message protocol), the device-capabilities step (mprpxsms.cpp).
UCHAR MPRPX_SmsGetProtocolRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// The PIN and PIN-list branches of the card-state answer (0x44), defined with the PIN handlers
// (mprpxpin.cpp): called for a record of OID_WWAN_PIN or OID_WWAN_PIN_LIST only, after the
// answer's result was read (Succeeded) and its card state taken from the first value byte of the
// TLV behind the result (kRpxCardStateError when there is none). Returns the handler's result. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DevCardStatePinBranch(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                  _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Succeeded, _In_ UCHAR CardState);
// The SIM card read of the ICCID file (SIM card 0x20), defined with the SIM-card handlers.
RPX_TLV_BUILDER MPRPX_BuildCardReadIccidTlv;

// ---------------------------------------------------------------------------------------------
// PIN and personalization (mprpxpin.cpp)
//
// OID_WWAN_PIN and OID_WWAN_PIN_LIST through the device-management service (no SIM card client
// id), the personalization status loop over the five facilities, and the modem's PIN errors as
// WWAN statuses. The PIN operations of the SIM card service (mprpxcard.cpp) share the decision
// and error tables below. PIN, PUK and key texts go only into the request; no trace shows them.

// Device-management PIN messages.
constexpr USHORT kRpxDevPinProtection = 0x27;
constexpr USHORT kRpxDevVerifyPin = 0x28;
constexpr USHORT kRpxDevUnblockPin = 0x29;
constexpr USHORT kRpxDevChangePin = 0x2A;
constexpr USHORT kRpxDevPinStatus = 0x2B;
constexpr USHORT kRpxDevCkStatus = 0x40;
constexpr USHORT kRpxDevDepersonalize = 0x41;
constexpr USHORT kRpxDevUnblockCk = 0x42;

// PIN states of the modem (device management 0x2B and the SIM card's card status).
constexpr UCHAR kRpxPinStateUnknown = 0;
constexpr UCHAR kRpxPinStateEntry = 1;
constexpr UCHAR kRpxPinStateVerified = 2;
constexpr UCHAR kRpxPinStateDisabled = 3;
constexpr UCHAR kRpxPinStatePukEntry = 4;
constexpr UCHAR kRpxPinStateBlocked = 5;

// The modem's PIN error codes (second field of the result TLV).
constexpr USHORT kRpxPinErrorIncorrect = 12;
constexpr USHORT kRpxPinErrorIncorrectAlt = 19;
constexpr USHORT kRpxPinErrorBusy = 23;
constexpr USHORT kRpxPinErrorNotSupported = 25;
constexpr USHORT kRpxPinErrorNoEffect = 26;
constexpr USHORT kRpxPinErrorPukRequired = 35;
constexpr USHORT kRpxPinErrorBlocked = 36;
constexpr USHORT kRpxPinErrorChangeRefused = 82;

// Texts of a PIN set, 8-bit, as the wire carries them: at most the platform field's characters.
constexpr ULONG kRpxPinTextMax = WWAN_PIN_LEN - 1;
// The change of a disabled PIN: the status the operating system expects for it.
constexpr NTSTATUS kRpxPinStatusDisabled = (NTSTATUS)0x40040007L;

// A PIN set's action as the record's input holds it, the texts narrowed to 8 bits.
struct RpxPinAction
{
    ULONG PinType;      // WWAN_PIN_TYPE
    ULONG PinOperation; // WWAN_PIN_OPERATION
    UCHAR PinLength;
    UCHAR NewPinLength;
    CHAR Pin[kRpxPinTextMax];
    CHAR NewPin[kRpxPinTextMax];
};

// Reads the PIN set input of Record into *Action (zeroed first). FALSE when Record is no PIN set,
// its input is shorter than NDIS_WWAN_SET_PIN, or a text has a character outside 8 bits or no
// terminator within its field. Any IRQL; no lock. Wipe *Action after use (MPRPX_WipePinAction).
BOOLEAN MPRPX_ReadPinAction(_In_opt_ const OidRequestRecord* Record, _Out_ RpxPinAction* Action);
// Overwrites the PIN texts of an action. Any IRQL.
void MPRPX_WipePinAction(_Inout_ RpxPinAction* Action);

// The messages one service uses for the PIN operations.
struct RpxPinMessages
{
    UCHAR Service;
    USHORT Verify;
    USHORT Unblock;
    USHORT Protection;
    USHORT Change;
    PRPX_TLV_BUILDER VerifyBuilder;
    PRPX_TLV_BUILDER UnblockBuilder;
    PRPX_TLV_BUILDER ProtectionBuilder;
    PRPX_TLV_BUILDER ChangeBuilder;
};

// One PIN's state and counters as a status answer reports it.
struct RpxPinState
{
    UCHAR State;           // kRpxPinState*
    UCHAR VerifyAttempts;  // attempts left for the PIN
    UCHAR UnblockAttempts; // attempts left for its PUK
};

// The PIN set decision on an OID_WWAN_PIN set record after a PIN status answer: PinType and
// PinState of the indication cleared; a failed answer (Succeeded FALSE) fails the set; else the
// request of the operation (queued on Record and sent, the cached attempts taken from the state)
// or the status that answers it. PASSIVE_LEVEL (pump thread).
void MPRPX_ApplyPinSet(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record, _In_ BOOLEAN Succeeded,
                       _In_ const RpxPinState* Pin1, _In_ const RpxPinState* Pin2,
                       _In_ const RpxPinMessages* Messages);

// Which PIN operation an answer belongs to (the columns of the error table).
enum class RpxPinOperation : UCHAR
{
    Verify,
    Unblock,
    Protection,
    Change,
    Personalization, // depersonalize and unblock of a personalization key
};

// Where a PIN operation answer's attempt counts come from: value bytes of a TLV (NULL: the cached
// attempts stand for every count), and for the wrong-PIN errors (12, 19) optionally other bytes
// whose first one is the count.
struct RpxPinAttemptSource
{
    const UCHAR* Value;
    ULONG Length;
    const UCHAR* WrongPin; // NULL: byte 0 of Value
    ULONG WrongPinLength;
};

// The attempt source of a device-management PIN operation answer: the value of the TLV behind the
// result when the TLV area holds at least MinimumArea bytes. Any IRQL.
RpxPinAttemptSource MPRPX_PinAttemptsAfterResult(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                                 _In_ ULONG MinimumArea);

// The answer of a PIN operation for Record (OID_WWAN_PIN only; other OIDs STATUS_UNSUCCESSFUL, no
// record: trace only) by the family gate and the error table. Returns the handler's result.
// PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_PinOperationAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                               _Inout_opt_ OidRequestRecord* Record, _In_ RpxPinOperation Operation,
                               _In_ const RpxPinAttemptSource* Attempts);

// Writes the TLVs of a PIN operation request from Record's set input: the value layout of
// Operation as TLV 0x01 (device management) or, with CardSession, the card-session TLV then TLV
// 0x02 (SIM card). Message is at the message id. Returns the TLV bytes written, 0 (nothing
// written) without a usable input. Any IRQL.
USHORT MPRPX_BuildPinRequestTlvs(_In_opt_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                 _Inout_ PUCHAR Message, _In_ RpxPinOperation Operation, _In_ BOOLEAN CardSession);

// The prepared PIN-info indication of an OID_WWAN_PIN record, or NULL. Any IRQL.
PNDIS_WWAN_PIN_INFO MPRPX_PinInfoOf(_In_opt_ OidRequestRecord* Record);
// The prepared PIN-list indication of an OID_WWAN_PIN_LIST record, or NULL. Any IRQL.
PNDIS_WWAN_PIN_LIST MPRPX_PinListOf(_In_opt_ OidRequestRecord* Record);
// Record status and the prepared indication's uStatus. Any IRQL.
void MPRPX_SetRecordStatus(_Inout_ OidRequestRecord* Record, _In_ NTSTATUS Status);
// Fills a SIM PIN descriptor from a PIN state (PinMode 2 disabled, 1 entry, verified or PUK,
// else 0; numeric, 4 to 8 digits). Any IRQL.
void MPRPX_FillSimPinDesc(_Out_ PWWAN_PIN_DESC Desc, _In_ UCHAR State);

// Request builders (RPX_TLV_BUILDER; the record is the OID_WWAN_PIN set, whose input gives the
// texts; without a usable input no TLV is written and the modem refuses the request).
RPX_TLV_BUILDER MPRPX_BuildDevVerifyPinTlv;     // device management 0x28
RPX_TLV_BUILDER MPRPX_BuildDevUnblockPinTlv;    // device management 0x29
RPX_TLV_BUILDER MPRPX_BuildDevPinProtectionTlv; // device management 0x27
RPX_TLV_BUILDER MPRPX_BuildDevChangePinTlv;     // device management 0x2A
RPX_TLV_BUILDER MPRPX_BuildDevDepersonalizeTlv; // device management 0x41
RPX_TLV_BUILDER MPRPX_BuildDevUnblockCkTlv;     // device management 0x42
RPX_TLV_BUILDER MPRPX_BuildDevCkStatusTlv;      // device management 0x40: the facility counter

// Response handlers (RPX_MESSAGE_HANDLER); each returns 0, or 255 when the result TLV reported an
// error. PASSIVE_LEVEL (pump thread); 0x40's error 23 waits up to 1 s.
UCHAR MPRPX_DevPinStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevCkStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                           _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevVerifyPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevUnblockPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevPinProtectionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevChangePinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevDepersonalizeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DevUnblockCkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                            _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// ---------------------------------------------------------------------------------------------
// SIM card service (mprpxcard.cpp)
//
// With a SIM card client id the card and PIN states come from card status 0x2F and indication
// 0x32, the PIN operations go to 0x25-0x28, and the ICCID and IMSI are read as transparent files
// (0x20). The ICCID and IMSI are traced only by length.

constexpr USHORT kRpxCardReadTransparent = 0x20;
constexpr USHORT kRpxCardPinProtection = 0x25;
constexpr USHORT kRpxCardVerifyPin = 0x26;
constexpr USHORT kRpxCardUnblockPin = 0x27;
constexpr USHORT kRpxCardChangePin = 0x28;
constexpr USHORT kRpxCardUnblockPinAlt = 0x29;
constexpr USHORT kRpxCardRegisterEvents = 0x2E;
constexpr USHORT kRpxCardStatus = 0x2F;
constexpr USHORT kRpxCardStatusIndication = 0x32;

// Card states of the card status TLV.
constexpr UCHAR kRpxCardAbsent = 0;
constexpr UCHAR kRpxCardPresent = 1;
constexpr UCHAR kRpxCardUnusable = 2;
constexpr UCHAR kRpxCardUnknown = 0xFF; // no card status read
// The card status word that selects the second IMSI path.
constexpr USHORT kRpxCardStatusWordAltPath = 2;

// Reads every card status TLV 0x10 of Message (at its message id); the last one wins and its
// status word is stored in the adapter. The outputs start at "unknown" (card kRpxCardUnknown, PIN
// states 0), and a TLV too short for a field group leaves that group so. Returns TRUE. Any IRQL.
BOOLEAN MPRPX_ParseCardStatus(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ PUCHAR CardState,
                              _Out_ PUCHAR Pin1State, _Out_ PUCHAR Pin1Attempts, _Out_ PUCHAR Puk1Attempts,
                              _Out_ PUCHAR Pin2State, _Out_ PUCHAR Pin2Attempts, _Out_ PUCHAR Puk2Attempts);
// Converts the content TLV 0x11 of a read answer into the ICCID text (IccidText) or the IMSI text
// (the IMSI identity cache), by the file the answered read asked for. Returns TRUE; a content
// that does not fit its TLV or gives no usable text changes nothing. Up to DISPATCH_LEVEL; takes
// IdentityLock for the IMSI.
BOOLEAN MPRPX_ParseCardFileContent(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message);

// Request builders (RPX_TLV_BUILDER). The read builders note which file the request reads.
RPX_TLV_BUILDER MPRPX_BuildCardVerifyPinTlv;     // SIM card 0x26
RPX_TLV_BUILDER MPRPX_BuildCardUnblockPinTlv;    // SIM card 0x27
RPX_TLV_BUILDER MPRPX_BuildCardPinProtectionTlv; // SIM card 0x25
RPX_TLV_BUILDER MPRPX_BuildCardChangePinTlv;     // SIM card 0x28
RPX_TLV_BUILDER MPRPX_BuildCardReadImsiTlv;      // SIM card 0x20, the IMSI file

// Response handlers (RPX_MESSAGE_HANDLER) and the card status indication; each returns 0, or 255
// when the result TLV reported an error. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_CardReadTransparentRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardPinProtectionRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardVerifyPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardUnblockPinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardChangePinRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardRegisterEventsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_CardStatusInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// ---------------------------------------------------------------------------------------------
// Packet-data service: sessions, runtime settings, rates, statistics and profiles (mprpxdata.cpp)
//
// A session message belongs to the IPv6 session when the second data-session client (packet data
// 1.9 or later) holds its client id, else to the adapter's own IPv4 session; the dispatcher hands
// that owner to the session handlers as RpxDispatchContext::Session (NULL: the adapter). The
// routines that take a SessionOwner pointer take the adapter itself or the second client's
// ControlRecord. Credentials (user names, passwords) never go into a trace.

// Packet-data messages.
constexpr USHORT kRpxPdSetEventReport = 0x01;
constexpr USHORT kRpxPdRegisterIndications = 0x03;
constexpr USHORT kRpxPdStartNetwork = 0x20;
constexpr USHORT kRpxPdStopNetwork = 0x21;
constexpr USHORT kRpxPdPacketServiceStatus = 0x22;
constexpr USHORT kRpxPdChannelRates = 0x23;
constexpr USHORT kRpxPdPacketStatistics = 0x24;
constexpr USHORT kRpxPdModifyProfile = 0x28;
constexpr USHORT kRpxPdProfileSettings = 0x2C;
constexpr USHORT kRpxPdRuntimeSettings = 0x2D;
constexpr USHORT kRpxPdMobileIpMode = 0x2F;
constexpr USHORT kRpxPdBearerTechnology = 0x37;
constexpr USHORT kRpxPdNetworkService = 0x38;
constexpr USHORT kRpxPdSetIpFamily = 0x4D;
constexpr USHORT kRpxPdIpConfigChange = 0x8C;

// Connection status of the packet-service status TLV 0x01.
constexpr UCHAR kRpxPdStatusDisconnected = 1;
constexpr UCHAR kRpxPdStatusConnected = 2;
constexpr UCHAR kRpxPdStatusAuthenticating = 4;
constexpr UCHAR kRpxPdFamilyV4 = 4;
constexpr UCHAR kRpxPdFamilyV6 = 6;

// Runtime settings asked for: everything the connect path needs, or the MTU alone.
constexpr ULONG kRpxPdSettingsAll = 0x2310;
constexpr ULONG kRpxPdSettingsMtu = 0x2000;
constexpr LONGLONG kRpxPdSettingsTimeout = -2 * 1000 * 10000LL; // 2 s

// Response handlers (RPX_MESSAGE_HANDLER of mprpxdsp.h); each returns kRpxHandlerError (255) when
// the result TLV reported an error, else kRpxHandlerDone. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataIndicationRegisterRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                      _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataStartNetworkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataStopNetworkRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataPacketServiceStatusRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataChannelRatesRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataPacketStatisticsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                    _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataModifyProfileRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataProfileSettingsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataRuntimeSettingsRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                   _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
// Step of the OID_WWAN_DEVICE_CAPS chain: the mobile-IP mode and the packet-data capabilities,
// then device management 0x45 on the record.
UCHAR MPRPX_DataMobileIpModeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataBearerTechRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataMsg38Rsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataSetIpFamilyRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// Indication handlers of the packet-data dispatch table: the event report (0x01), the packet-
// service status (0x22) and the IP-configuration change (0x8C), and the network-service change
// (0x38). They run without a record and return kRpxHandlerDone. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_DataEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataPacketServiceStatusInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                       _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_DataNetworkServiceInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                  _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
// IP-configuration change 0x8C of Session's session (NULL: the adapter's): TRUE when its change
// mask asks for a reconfiguration; an MTU change alone asks for the new MTU. PASSIVE_LEVEL.
struct ControlRecord;
BOOLEAN MPRPX_DataIpConfigChangeInd(_In_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Session,
                                    _In_ const UCHAR* Message);

// Request builders (RPX_TLV_BUILDER). Start, stop and the second client's status query get the
// start of the message; they write the client id of the session the connect family names and
// return 0 TLV bytes when that session has no client id (see MPRPX_DataSessionClientId).
RPX_TLV_BUILDER MPRPX_BuildDataStartNetworkTlv;      // 0x20
RPX_TLV_BUILDER MPRPX_BuildDataStopNetworkTlv;       // 0x21
RPX_TLV_BUILDER MPRPX_BuildDataStatusOnSecondClient; // 0x22 on the second client
RPX_TLV_BUILDER MPRPX_BuildDataProfileTypeTlv;       // 0x2C
RPX_TLV_BUILDER MPRPX_BuildDataModifyProfileTlv;     // 0x28

// The client id a start or stop of the connect family's session goes out on: the second
// client's for family 6, else the adapter's packet-data id; 0 when that session has none (the
// request must not be sent: the client-id queue would give it the IPv4 session's id). Any IRQL.
UCHAR MPRPX_DataSessionClientId(_In_ MiniportAdapter* Adapter);

// Reads the runtime settings of SessionOwner's session (the adapter or its second data-session
// client record) with packet data 0x2D and waits up to 2 s for the answer. STATUS_SUCCESS when the
// answer carried that session's address (IPv4 for the adapter, or IPv6 settings on a modem whose
// one client carries both families; IPv6 for the second client), STATUS_UNSUCCESSFUL otherwise or
// without an owner or client id, or the queueing failure. PASSIVE_LEVEL (the worker).
NTSTATUS MPRPX_GetRuntimeSettingsSync(_In_ MiniportAdapter* Adapter, _In_opt_ PVOID SessionOwner);
// The same request for the MTU alone, not waited for: STATUS_PENDING when queued. Up to
// DISPATCH_LEVEL.
NTSTATUS MPRPX_GetMtuAsync(_In_ MiniportAdapter* Adapter, _In_opt_ PVOID SessionOwner);

// Reads a packet-service status message (Message at its message id): connection status and
// reconfiguration flag (TLV 0x01), call-end reason (0x10), verbose reason (0x11), IP family
// (0x12; 4 when absent). Outputs start cleared. FALSE when one of them was not in the message.
// Any IRQL.
BOOLEAN MPRPX_ParsePacketServiceStatus(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                       _Out_ PUCHAR Status, _Out_ PUCHAR Reconfiguration,
                                       _Out_ PUSHORT CallEndReason, _Out_ PUSHORT VerboseReason,
                                       _Out_ PUCHAR IpFamily);
// The 3GPP cause of a call-end reason; reasons without one are returned unchanged. Any IRQL.
USHORT MPRPX_CallEndReasonTo3gppCause(_In_ USHORT CallEndReason);

// Delivers a packet-service status (connection status, reconfiguration flag) to the user-mode
// clients of the packet-data service, as if the modem had broadcast it. PASSIVE_LEVEL.
void MPRPX_BroadcastPacketServiceStatus(_In_ MiniportAdapter* Adapter, _In_ UCHAR ConnectionStatus,
                                        _In_ UCHAR ReconfigurationFlag);

// ---------------------------------------------------------------------------------------------
// Network family, signal and value converters; serving-system parsers (mprpxconv.cpp)
//
// Pure functions of the message and the adapter's network-access fields: none sends a message,
// completes a request or takes a lock. Every parser gets the message at its message id, walks
// only what lies inside the message's TLV length, and skips a TLV whose value is shorter than
// the layout it needs (traced).

// WWAN signal codes: code k is -113 + 2k dBm, 31 is -52 dBm or better; 99 unknown.
constexpr UCHAR kRpxRssiMin = 0;
constexpr UCHAR kRpxRssiMax = 31;
constexpr UCHAR kRpxRssiUnknown = 99;
// WWAN data-class bits.
constexpr ULONG kRpxDataClassGprs = 0x1;
constexpr ULONG kRpxDataClassEdge = 0x2;
constexpr ULONG kRpxDataClassUmts = 0x4;
constexpr ULONG kRpxDataClassHsdpa = 0x8;
constexpr ULONG kRpxDataClassHsupa = 0x10;
constexpr ULONG kRpxDataClassLte = 0x20;
constexpr ULONG kRpxDataClass1xRtt = 0x10000;
constexpr ULONG kRpxDataClass1xEvdo = 0x20000;
constexpr ULONG kRpxDataClass1xEvdoRevA = 0x40000;
constexpr ULONG kRpxDataClass1xEvdv = 0x80000;
constexpr ULONG kRpxDataClass3xRtt = 0x100000;
constexpr ULONG kRpxDataClass1xEvdoRevB = 0x200000;
constexpr ULONG kRpxDataClassUmb = 0x400000;
constexpr ULONG kRpxDataClassCustom = 0x80000000;
// The driver-wide high-speed capability when the last serving-system message carried none.
constexpr UCHAR kRpxHighSpeedNone = 0xFF;
constexpr UCHAR kRpxRoamingNone = 0xFF;

constexpr ULONG kRpxCountedListMax = 255;  // a byte count
constexpr ULONG kRpxProviderIdSize = 32;   // provider id text and its terminator
constexpr ULONG kRpxFamilyListMax = 16;    // system-information family codes kept
constexpr ULONG kRpxNameChars = 21;        // wide name outputs: 20 characters and a terminator

// A byte count and that many codes, as the modem sends the radio-interface and capability lists.
struct RpxCountedList
{
    UCHAR Count;
    UCHAR Codes[kRpxCountedListMax];
};
static_assert(sizeof(RpxCountedList) == 256, "a count byte and 255 codes");

// Outputs of MPRPX_ParseServingSystem.
struct RpxServingSystem
{
    UCHAR RegistrationCode;  // kMpRegistration*
    UCHAR CsAttach;          // circuit-switched attach code: 1 attached, 2 detached
    UCHAR PsAttach;          // packet-switched attach code: 1 attached, 2 detached
    UCHAR SelectedNetwork;
    UCHAR Roaming;           // kRpxRoamingNone when the message had none
    UCHAR DataCapsPresent;   // TLV 0x11 was in the message
    RpxCountedList RadioIf;
    RpxCountedList DataCaps;
    CHAR ProviderId[kRpxProviderIdSize];    // "%03d%02d" / "%03d%03d" of MCC and MNC
    CHAR ProviderName[kMpProviderNameSize]; // 8-bit, zero-terminated
    USHORT Mcc;              // the stored serving MCC and MNC (with WantMccMnc)
    USHORT Mnc;
};

// Outputs of MPRPX_ParseSystemInfo.
struct RpxSystemInfo
{
    UCHAR Roaming;           // kRpxRoamingNone when no roaming-valid TLV came
    UCHAR ServiceAvailable;  // 1 when a service-status TLV reported service
    UCHAR CsAttached;        // the circuit-switched domain is attached
    UCHAR PsAttached;        // the packet-switched domain is attached
    UCHAR FamilyCount;
    UCHAR Families[kRpxFamilyListMax]; // 1 3GPP2, 2 3GPP, per available technology in TLV order
    ULONG AvailableDataClass;
    CHAR ProviderId[kRpxProviderIdSize];
    CHAR ProviderName[kMpProviderNameSize]; // always left empty
    USHORT Mcc;
    USHORT Mnc;
};

// Outputs of MPRPX_ParseHomeNetwork.
struct RpxHomeNetwork
{
    USHORT Mcc;
    USHORT Mnc;
    USHORT SystemId;
    WCHAR Name[kRpxNameChars];
};

// Signal code <-> dBm. Codes above 31 give -50 dBm and negative codes -113 dBm. Any IRQL.
signed char MPRPX_RssiCodeToDbm(_In_ LONG Code);
UCHAR MPRPX_DbmToRssiCode(_In_ signed char Dbm);
// ORs the data-class bit of each data-capability code of List into *DataClass. Any IRQL.
void MPRPX_DataCapsToDataClass(_In_opt_ MiniportAdapter* Adapter, _In_ const RpxCountedList* List,
                               _Inout_ PULONG DataClass);
// The data class of the adapter's current data-bearer technology (0 when unknown). Any IRQL.
ULONG MPRPX_BearerToDataClass(_In_ const MiniportAdapter* Adapter);
// The network family a radio-interface list stands for (the last recognised code wins; none keeps
// the stored family); stores it and re-derives the LTE flag. Any IRQL; pump thread.
UCHAR MPRPX_RadioIfToNetworkFamily(_Inout_ MiniportAdapter* Adapter, _In_ const RpxCountedList* List);
// The same for the system-information family codes. Any IRQL; pump thread.
UCHAR MPRPX_SysInfoRatsToNetworkFamily(_Inout_ MiniportAdapter* Adapter,
                                       _In_reads_(Count) const UCHAR* Families, _In_ ULONG Count);
// The signal code a signal response 0x20 stands for. Any IRQL.
UCHAR MPRPX_SelectSignalStrength(_In_ const MiniportAdapter* Adapter, _In_ const UCHAR* Message);

// Provider id text of MCC and MNC ("%03d%02d" when the MNC is below 100, else "%03d%03d"). Any IRQL.
void MPRPX_FormatProviderId(_In_ USHORT Mcc, _In_ USHORT Mnc, _Out_writes_z_(Size) PCHAR Text, _In_ ULONG Size);

// The current data class of an available data class on the modem's family. WithHighSpeed: the
// serving-system indication's rule, which also reads the driver-wide high-speed capability.
// Any IRQL.
ULONG MPRPX_CurrentDataClass(_In_ const MiniportAdapter* Adapter, _In_ ULONG Available, _In_ BOOLEAN WithHighSpeed);

// Parsers. Out is filled whole (cleared first). WantMccMnc asks for Mcc and Mnc (the stored
// serving network's, reformatting the provider id from them). Indication: 1 for the serving-system
// indication, 0 for the response. FALSE when Message or Out is missing. Pump thread.
BOOLEAN MPRPX_ParseServingSystem(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                 _Out_ RpxServingSystem* Out, _In_ BOOLEAN WantMccMnc, _In_ UCHAR Indication);
BOOLEAN MPRPX_ParseSystemInfo(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ RpxSystemInfo* Out,
                              _In_ BOOLEAN WantMccMnc);
BOOLEAN MPRPX_ParseHomeNetwork(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _Out_ RpxHomeNetwork* Out);
// The network name of a network-name response 0x44 into Name (kRpxNameChars, always terminated).
// AllowFirst lets the first name be taken. FALSE (Name empty) when the result is not 0 or no
// name is usable. Any IRQL.
BOOLEAN MPRPX_ParsePlmnName(_In_opt_ MiniportAdapter* Adapter, _In_ const UCHAR* Message, _In_ BOOLEAN AllowFirst,
                            _Out_writes_(kRpxNameChars) PWCHAR Name);

// ---------------------------------------------------------------------------------------------
// GSM 7-bit and UCS-2 text (mprpxtext.cpp)
//
// In place or into the caller's buffer; nothing is allocated, no state is kept. Any IRQL.

// GSM 7-bit default alphabet -> Latin-1 (low byte of each entry), and the escape table -> 8-bit.
constexpr ULONG kRpxGsm7Codes = 128;
constexpr UCHAR kRpxGsm7Escape = 0x1B;
extern const ULONG Gsm7DefaultTable[kRpxGsm7Codes];
extern const UCHAR Gsm7ExtensionTable[kRpxGsm7Codes];

// Unpacks OctetCount packed septets into one code per byte of Output (OutputSize bytes; nothing
// is written past it). Returns the characters written up to the last one that is not 0; 0 when
// an argument is missing.
ULONG MPRPX_UnpackGsm7(_In_reads_bytes_opt_(OctetCount) const UCHAR* Packed, _In_ ULONG OctetCount,
                       _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize);
// One GSM code per byte -> 8-bit text, in place; *Length shrinks by one per escape.
void MPRPX_Gsm7ToText(_Inout_updates_bytes_(*Length) PUCHAR Text, _Inout_ PUCHAR Length);
// Removes a leading byte-order mark and exchanges the bytes of every character when the text is
// big-endian, in place: FE FF makes it swap and FF FE not, without a mark Swap decides. FALSE
// (nothing changed) when *Length is 2 or less.
BOOLEAN MPRPX_NormalizeUcs2(_Inout_updates_bytes_(*Length) PUCHAR Text, _Inout_ PUCHAR Length, _In_ BOOLEAN Swap);

// ---------------------------------------------------------------------------------------------
// Serving-network indications (mprpxnasind.cpp)
//
// The modem's unsolicited serving-system (0x24) and system-information (0x4E) indications, its
// event report (0x02), and the serving-system, system-information and network-name answers that
// arrive without an OID record, become NDIS_STATUS_WWAN_REGISTER_STATE and
// NDIS_STATUS_WWAN_PACKET_SERVICE indications; an indication also finishes the register or
// packet-service set parked in ParkedRequest, and only that one.

constexpr USHORT kRpxNetEventReport = 0x02;
constexpr USHORT kRpxNetSignalStrength = 0x20;
constexpr USHORT kRpxNetSystemInfoIndication = 0x4E;

// Indication handlers (RPX_MESSAGE_HANDLER). Record is the set the dispatcher found waiting, or
// NULL. kRpxHandlerKeepRecord leaves Record pending; kRpxHandlerDone lets the dispatcher end its
// chain. PASSIVE_LEVEL (pump thread); takes the control-transaction lock for the parked slot.
UCHAR MPRPX_NetServingSystemInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetSystemInfoInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                             _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// The branches of MPRPX_NetServingSystemRsp (0x24), MPRPX_NetSystemInfoRsp (0x4D) and
// MPRPX_NetPlmnNameRsp (0x44) for an answer that no OID record waits for (Message at its message
// id). Each returns kRpxHandlerError when the answer's result reported an error (the network-name
// answer still restores the held-back records), else kRpxHandlerDone. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetServingSystemUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message);
UCHAR MPRPX_NetSystemInfoUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message);
UCHAR MPRPX_NetPlmnNameUnsolicited(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message);

// Whether the modem is registered: registration code 1, or a registration held back while its
// network name is looked up (the code is 0 until the name answer). Pump thread, or any thread
// that reads the registration code.
BOOLEAN MPRPX_IsRegistered(_In_ const MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Short messages (mprpxsms.cpp)
//
// OID_WWAN_SMS_CONFIGURATION, _READ, _SEND, _DELETE and _STATUS in PDU format over the
// short-message service, the new-message indication (NDIS_STATUS_WWAN_SMS_STATUS) and the cached
// configuration (NDIS_STATUS_WWAN_SMS_CONFIGURATION). Two modem storages are one index space:
// 1 .. S0 storage 0, S0 + 1 .. S0 + S1 storage 1.

// Hexadecimal text <-> bytes. HexToBytes: two digits (either case) per byte, high digit first;
// FALSE for an odd count, a non-digit or more than Capacity bytes. BytesToHex: two upper-case
// digits per byte and a zero when it fits in TextSize; FALSE (nothing written) when the digits do
// not fit. Any IRQL.
BOOLEAN MPRPX_HexToBytes(_In_reads_(Chars) const CHAR* Text, _In_ ULONG Chars, _Out_writes_bytes_(Capacity) PUCHAR Bytes,
                         _In_ ULONG Capacity, _Out_ PULONG Count);
BOOLEAN MPRPX_BytesToHex(_In_reads_bytes_(Length) const UCHAR* Bytes, _In_ ULONG Length,
                         _Out_writes_(TextSize) PCHAR Text, _In_ ULONG TextSize);

// Request builders (RPX_TLV_BUILDER). A builder whose input holds no valid request writes no TLV
// (and the modem refuses the request).
RPX_TLV_BUILDER MPRPX_BuildSmsStoreSizeTlv; // 0x36 of the current storage
RPX_TLV_BUILDER MPRPX_BuildSmsListTlv;      // 0x31 of the current storage (tag of a read by flag)
RPX_TLV_BUILDER MPRPX_BuildSmsRawReadTlv;   // 0x22 of the SMS index value or the listed entry
RPX_TLV_BUILDER MPRPX_BuildSmsDeleteTlv;    // 0x24 by index, tag or storage
RPX_TLV_BUILDER MPRPX_BuildSmsRawSendTlv;   // 0x20 of the send input's PDU
RPX_TLV_BUILDER MPRPX_BuildSmsRoutesTlv;    // 0x32
RPX_TLV_BUILDER MPRPX_BuildSmsSetSmscTlv;   // 0x35 of the set input's address

// Response handlers (RPX_MESSAGE_HANDLER); each returns 0, or 255 when the result TLV reported an
// error. PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsSmscAddressRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsStoreMaxSizeRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsSetSmscRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsListMessagesRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsRawReadRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsRawSendRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                          _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsDeleteRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsSetTagRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                         _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_SmsSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
// New-message indication 0x01 (Record: a set OID_WWAN_SMS_READ waiting for it, whose chain it only
// ends). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_SmsEventReportInd(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                              _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// ---------------------------------------------------------------------------------------------
// Packet attach and signal state (mprpxpkt.cpp, mprpxsig.cpp)

// The OID_WWAN_PACKET_SERVICE branch of a serving-system (SystemInfo FALSE) or system-information
// answer (Message at its message id; Good and Error from its result). PASSIVE_LEVEL (pump thread).
void MPRPX_NetPacketServiceBranch(_Inout_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                  _Inout_ OidRequestRecord* Record, _In_ BOOLEAN SystemInfo, _In_ BOOLEAN Good,
                                  _In_ USHORT Error);
// The answer of a packet-service set's attach, detach or service-domain request: the record is
// refused or parked (kRpxHandlerKeepRecord). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetPacketRequestAnswer(_In_ MiniportAdapter* Adapter, _In_ const UCHAR* Message,
                                   _Inout_opt_ OidRequestRecord* Record);
RPX_TLV_BUILDER MPRPX_BuildNetAttachTlv;        // network access 0x23 of a packet-service set
RPX_TLV_BUILDER MPRPX_BuildNetServiceDomainTlv; // network access 0x33 of a packet-service set
RPX_TLV_BUILDER MPRPX_BuildNetSignalThresholdsTlv; // network access 0x02 (SignalThresholdCode)

// Signal thresholds 0x02 for the signal code Code: on Record (sent at once) or, with SendNow,
// unbound; nothing without either. Returns the request's length, 0 when nothing was built or sent.
// PASSIVE_LEVEL or DISPATCH_LEVEL.
ULONG MPRPX_SendNetSignalThresholds(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _Inout_opt_ OidRequestRecord* Record,
                                    _In_ ULONG Code, _In_ UCHAR SendNow);

// Response handlers (RPX_MESSAGE_HANDLER). PASSIVE_LEVEL (pump thread).
UCHAR MPRPX_NetAttachDetachRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                               _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetSignalStrengthRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);
UCHAR MPRPX_NetSetEventReportRsp(_In_ MiniportAdapter* Adapter, _In_ const RpxDispatchContext* Context,
                                 _In_ const UCHAR* Message, _Inout_opt_ OidRequestRecord* Record);

// ---------------------------------------------------------------------------------------------
// CDMA provisioned context (mprpxcdma.cpp)
//
// A 3GPP2 modem keeps no access context: the driver keeps one per adapter, the platform's
// WWAN_CONTEXT of 1244 bytes in the binary value "CDMAContext" of the adapter's configuration.

constexpr ULONG kRpxCdmaContextSize = 1244;

// The OID_WWAN_PROVISIONED_CONTEXTS branch of the serving-system and system-information answers
// (whatever they said). PASSIVE_LEVEL (pump thread).
void MPRPX_CdmaContextBranch(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record);
// Reads / writes CDMAContext (exactly kRpxCdmaContextSize bytes). 0, or a failure status.
// PASSIVE_LEVEL.
NTSTATUS MPRPX_ReadCdmaContext(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG Size);
NTSTATUS MPRPX_WriteCdmaContext(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Size) const VOID* Context, _In_ ULONG Size);
// A binary value of the adapter's configuration: read into Buffer (Size bytes, *Copied the bytes
// stored), or written. 0; STATUS_INSUFFICIENT_RESOURCES when NDIS had no memory for the read;
// STATUS_UNSUCCESSFUL otherwise. PASSIVE_LEVEL.
NTSTATUS MPRPX_ReadBinaryParameter(_In_ MiniportAdapter* Adapter, _Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG Size,
                                   _In_z_ PCWSTR ValueName, _Out_opt_ PULONG Copied);
NTSTATUS MPRPX_WriteBinaryParameter(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Size) const VOID* Data, _In_ ULONG Size,
                                    _In_z_ PCWSTR ValueName);
