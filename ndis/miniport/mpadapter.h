// The network driver's adapter record and its driver-wide state: one MiniportAdapter per NDIS
// adapter (the adapter's identity, handles, state flags, keyword values, buffer pools and queues
// with their locks, RPX client ids and outstanding counts, worker and pump events, NDIS timers and
// the control plane's caches), the buffer records allocated from the keyword values, the
// driver-wide adapter list and index table, and the routines of driver entry, adapter
// construction and the keyword reader.
//
// The record's groups keep the order below. Fields of a group that later parts of the driver own
// are added to that group by them; what is here keeps its meaning and width.
#pragma once

#include <ndis.h>

#include "../data/mpqos.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Pool tags, as they read in memory.
constexpr ULONG kMpTagGeneral = 'MDTV';     // "VTDM": general buffers, the service path copy
constexpr ULONG kMpTagAdapter = 'MOTV';     // "VTOM": the adapter record and its buffer blocks
constexpr ULONG kMpTagControlLock = '0000'; // "0000": the control-record list lock block

constexpr ULONG kMpTraceNameSize = 16;      // "vnet%04d" and its terminator
constexpr ULONG kMpServiceNameSize = 255;   // the service name and its terminator
constexpr ULONG kMpAdapterIndexSlots = 256; // AdapterIndexTable
constexpr SHORT kMpNoAdapterIndex = 256;    // adapter index or second index: none
constexpr ULONG kMpNoModemInstance = 0xF0000000;
constexpr ULONG kMpServiceSlots = 256; // per RPX service type
constexpr ULONG kMpVersionLabelSize = 256;
constexpr ULONG kMpMulticastAddresses = 32;
constexpr ULONG kMpMacLength = 6;
constexpr ULONG kMpIdentityTexts = 8;
constexpr ULONG kMpIdentityFieldSize = 24; // inline ESN, IMEI and MEID fields
constexpr ULONG kMpCacheLineSize = 64;    // bytes that move between processors as one
// Slots of IdentityText: 8-bit texts from the device-management service, zero-terminated pool
// copies (tag "VTDM"); the IMSI is replaced under IdentityLock, every other slot is written once.
enum MpIdentityText : ULONG
{
    MpIdentityManufacturer = 0,
    MpIdentityModel = 1,
    MpIdentityRevision = 2,
    MpIdentityCarrierId = 3, // the second revision text
    MpIdentityHardwareRevision = 4,
    MpIdentityMsisdn = 5,
    MpIdentityMin = 6,
    MpIdentityImsi = 7,
};
constexpr ULONG kMpDeviceInfoAreaSize = 1300; // the device information block of OID 0xF0000001
constexpr ULONG kMpProviderNameSize = 21;     // 8-bit provider name and its terminator
constexpr ULONG kMpNamedEventSlots = 512;   // named events of the control device
constexpr ULONG kMpDeviceNameSize = 256;    // ANSI device name and its terminator
constexpr ULONG kMpRawDeviceNameSize = 510; // UTF-16 device name as returned
constexpr ULONG kMpTcpipKeyPathSize = 1024; // bytes of each TCP/IP interface key path buffer
constexpr ULONG kMpAggregationSlots = 64;
constexpr ULONG kMpSupportedOidListSize = 260; // 65 OIDs
constexpr ULONG kMpSupportedGuidListSize = 28; // one NDIS_GUID
constexpr ULONG kMpReadyInfoTelephoneNumbers = 1; // cached with the ready-info block

// Registration codes of the network-access service (RegistrationCode).
constexpr ULONG kMpRegistrationNone = 0;
constexpr ULONG kMpRegistrationRegistered = 1;
constexpr ULONG kMpRegistrationSearching = 2;
constexpr ULONG kMpRegistrationDenied = 3;
constexpr ULONG kMpRegistrationUnknown = 4;
// Attach states (PacketServiceState, AttachState, CircuitSwitchedAttach).
constexpr ULONG kMpPacketServiceUnknown = 0;
constexpr ULONG kMpPacketServiceAttached = 1;
constexpr ULONG kMpPacketServiceDetached = 2;

// Network family of the modem (control-plane cache).
constexpr UCHAR kMpNetworkFamilyUnknown = 0;
constexpr UCHAR kMpNetworkFamily3gpp2 = 1;
constexpr UCHAR kMpNetworkFamily3gpp = 2;
// Short messages: the listed-message table and the message mode that asks for the mode TLV.
constexpr ULONG kMpSmsListedEntries = 1024;
constexpr ULONG kMpSmsListedEntrySize = 5;
constexpr UCHAR kMpSmsModeTlvWanted = 0xFF;
constexpr ULONG kMpSmsStorages = 2;

// The SIM's condition as the ready-state, PIN and SIM-card handlers decided it (SimCondition);
// every other WWAN handler turns it into a WWAN status.
enum MpSimCondition : ULONG
{
    MpSimUndecided = 0,
    MpSimNotInitialised = 1, // radio off, card unusable or the ready-state chain failed
    MpSimReady = 2,
    MpSimBad = 3,            // permanently blocked
    MpSimNotInserted = 4,
    MpSimPinRequired = 5,    // PIN or PUK
    MpSimNotActivated = 6,   // 3GPP2 subscription not activated
};
// Personalization lock flag (PersonalizationLock): what the personalization status loop found.
constexpr ULONG kMpPersonalizationUnknown = 0;
constexpr ULONG kMpPersonalizationLocked = 1;
constexpr ULONG kMpPersonalizationNone = 2;
constexpr ULONG kMpPersonalizationFacilities = 5; // facilities 0..4
constexpr ULONG kMpIccidTextSize = 32;            // the ICCID text and its terminator

// Adapter state flags. The adapter is operational while none of the four low bits is set.
constexpr ULONG kMpStateResetInProgress = 0x01; // tested, never set
constexpr ULONG kMpStateHalting = 0x04;
constexpr ULONG kMpStateSurpriseRemoved = 0x08;
constexpr ULONG kMpStateInitialised = 0x10;
constexpr ULONG kMpStatePaused = 0x20;
constexpr ULONG kMpStateNotOperational = 0x0F;

// RuntimeSettingsSeen bits: what the last runtime-settings answer of each session carried.
constexpr UCHAR kMpSettingsSeenV4Address = 0x01; // the adapter's session: an IPv4 address
constexpr UCHAR kMpSettingsSeenV4Ipv6 = 0x02;    // the adapter's session: IPv6 settings
constexpr UCHAR kMpSettingsSeenV6Ipv6 = 0x04;    // the second client's session: IPv6 settings
constexpr UCHAR kMpSettingsSeenV6Failed = 0x08;  // the second client's session: a failed answer
constexpr UCHAR kMpSettingsSeenV4Failed = 0x10;  // the adapter's session: a failed answer

// Media state values of the control plane's cache.
constexpr ULONG kMpMediaConnected = 1;
constexpr ULONG kMpMediaDisconnected = 2;

// Receive records: a 4096-byte data area behind a 56-byte head.
constexpr ULONG kMpReceiveDataSize = 4096;
constexpr ULONG kMpReceiveRecordSize = 4152;

// Bytes a buffer record takes in its block beyond the keyword-sized part.
constexpr ULONG kMpControlReadOverhead = 72; // ControlReadBuffer: MPCtrlReceiveSize + 72
constexpr ULONG kMpControlReadSlack = 8;     // the data area holds MPCtrlReceiveSize + 8 bytes
constexpr ULONG kMpOidRecordOverhead = 208;  // OidRequestRecord: MPCtrlSendSize + 208
constexpr ULONG kMpSendHeaderOverhead = 16;  // send header buffer: MPLLHeaderBytes + 16

// Records packed into one block start on this boundary, whatever the keyword sizes are.
constexpr ULONG kMpBlockAlignment = 16;
constexpr ULONG MpAlignStride(ULONG Bytes)
{
    return (Bytes + kMpBlockAlignment - 1) & ~(kMpBlockAlignment - 1);
}

// The default MAC address: a locally administered prefix, then 00 00 and a counter byte (or the
// instance number). The data path answers ARP with the emulated peer's prefix.
constexpr UCHAR kMpMacPrefix[3] = {0x02, 0x56, 0x54};
constexpr UCHAR kMpPeerMacPrefix[4] = {0x02, 0x50, 0xF3, 0x00};

// Slots of the worker's wait array (the slot number is the wait result).
enum MpWorkerEvent : ULONG
{
    MpWorkerRpxReinit = 0,
    MpWorkerExit = 1,
    MpWorkerTxFlush = 2,
    MpWorkerTxKick = 3,
    MpWorkerConnectV4 = 4,
    MpWorkerDisconnect = 5,
    MpWorkerHousekeeping = 6,
    MpWorkerConnectV6 = 7,
    MpWorkerMtuV4 = 8,
    MpWorkerMtuV6 = 9,
    MpWorkerRmuxCommand = 10,
    MpWorkerUserFlowOff = 11,
    MpWorkerUserFlowOn = 12,
    MpWorkerEventCount = 13,
};

// Radio condition of the control plane's cache.
constexpr ULONG kMpRadioUnknown = 0;
constexpr ULONG kMpRadioOff = 1;
constexpr ULONG kMpRadioOn = 2;

// The adapter's NDIS timers.
constexpr ULONG kMpSignalPollInterval = 30000;      // ms, the poll's default period
constexpr ULONG kMpDeferredRegistrationRuns = 4;    // retries of the start-up queries at most
constexpr ULONG kMpLostSignalDelay = 10000;         // ms from the loss of signal to the link down
constexpr ULONG kMpWorkerWaitBlockSize = 672;       // the worker's wait blocks, room for 13 and more

// Slots of the pump's wait array.
enum MpPumpEvent : ULONG
{
    MpPumpStop = 0,
    MpPumpKick = 1,
    MpPumpEventCount = 2,
};

// Internal PnP kinds sent to the adapter's transport device.
enum MpInternalPnpKind : ULONG
{
    MpInternalPnpQueryRemove = 0,
    MpInternalPnpRemove = 1,
    MpInternalPnpSurpriseRemoval = 2,
};

// ---------------------------------------------------------------------------------------------
// Buffer records (allocated from the keyword values, each kind in one block)

// One buffer for a control message from the modem. Life: free, posted (a control read is
// outstanding into Data), ready (data arrived), free again once the message was dispatched.
struct ControlReadBuffer
{
    LIST_ENTRY Link;
    ULONG ReceivedLength; // bytes the read returned
    NTSTATUS Status;      // the read's completion status
    UCHAR Data[8];        // MPCtrlReceiveSize + 8 bytes in the block
};
static_assert(offsetof(ControlReadBuffer, ReceivedLength) == 16 && offsetof(ControlReadBuffer, Data) == 24,
              "ControlReadBuffer layout");

// One receive buffer with its pre-built NET_BUFFER_LIST.
struct ReceiveRecord
{
    LIST_ENTRY Link;
    PMDL Mdl;                       // the 4096 bytes of Data
    PNET_BUFFER_LIST NetBufferList; // one NET_BUFFER over Mdl; MiniportReserved[0] = the record
    PIRP ReadIrp;                   // none until the first read
    ULONG Index;                    // position in the block
    PUCHAR DataPointer;             // Data
    UCHAR Data[kMpReceiveDataSize];
};
static_assert(sizeof(ReceiveRecord) == kMpReceiveRecordSize, "ReceiveRecord is 4152 bytes");
static_assert(offsetof(ReceiveRecord, ReadIrp) == 32 && offsetof(ReceiveRecord, Data) == 56,
              "ReceiveRecord layout");

// One send header buffer (only when MPLLHeaderBytes is not 0).
struct SendHeaderBuffer
{
    LIST_ENTRY Link;
    UCHAR Header[1]; // MPLLHeaderBytes bytes in the block
};
static_assert(offsetof(SendHeaderBuffer, Header) == kMpSendHeaderOverhead, "SendHeaderBuffer layout");

// Completion modes of an OID record (set by the request plan).
constexpr ULONG kMpOidCompleteWithCall = 0x103;
constexpr ULONG kMpOidCompleteByIndication = 0x40230001;

// The per-OID record of the adapter's pool: MPMaxCtrlSends records, each followed by
// MPCtrlSendSize buffer bytes. A record off every list keeps its Link pointing at itself.
struct OidRequestRecord
{
    LIST_ENTRY Link; // on the free, parked, in-use or further list
    UCHAR ControlPlane1[8];
    PVOID InformationBuffer;    // the record's pool copy of the request's InformationBuffer
    ULONG BufferLength;         // InformationBufferLength of the request
    PULONG BytesWrittenPointer; // &BytesWritten
    PULONG BytesNeededPointer;  // &BytesNeeded
    NDIS_OID Oid;
    ULONG SetFlag; // 0 query, 1 set
    PNDIS_OID_REQUEST Request;
    ULONG SequenceNumber;    // the adapter's OID request sequence number at take-over
    NDIS_OID ChainOid;       // the OID again, for the control plane
    LONG SetMark;            // 0 query, 1 set
    ULONG Length;            // the buffer length again
    UCHAR ControlPlane2[16]; // request-chain state
    LIST_ENTRY RequestQueue; // RPX requests still to send
    NDIS_STATUS CompletionStatus;
    ULONG CompletionMode; // kMpOidCompleteWithCall or kMpOidCompleteByIndication
    NDIS_STATUS IndicationStatusCode;
    LONG IndicationSize;
    PVOID IndicationBuffer;
    // From here on the record is cleared when it is recycled.
    ULONG RequestType; // NdisRequestQueryInformation 0, SetInformation 1, QueryStatistics 2
    ULONG64 RequestId;
    ULONG64 RequestHandle;
    NDIS_OID RequestOid;
    PVOID Copy; // pool copy of the InformationBuffer ("OID1" set, "OID2" query)
    ULONG InformationBufferLength;
    ULONG BytesWritten;
    ULONG BytesNeeded;
    UCHAR Reserved[12];
    UCHAR Buffer[1]; // MPCtrlSendSize bytes in the block
};
static_assert(offsetof(OidRequestRecord, RequestQueue) == 104 &&
                  offsetof(OidRequestRecord, RequestType) == 144,
              "OidRequestRecord layout");
static_assert(offsetof(OidRequestRecord, Buffer) == kMpOidRecordOverhead,
              "OidRequestRecord head is 208 bytes");

// ---------------------------------------------------------------------------------------------
// The adapter record

// The IPv4 runtime settings of the data session (addresses in network byte order, the first octet
// first in memory). Packed, as the control plane writes them.
#pragma pack(push, 1)
struct Ipv4Settings
{
    ULONG Valid; // 1 when an IPv4 address was received
    UCHAR Address[4];
    UCHAR Gateway[4];
    UCHAR SubnetMask[4];
    UCHAR Dns1[4];
    UCHAR Dns2[4];
};
// The IPv6 runtime settings of the data session, as received. Packed.
struct Ipv6Settings
{
    ULONG Valid; // 1 while an IPv6 configuration is held
    UCHAR Address[16];
    UCHAR Gateway[16];
    UCHAR Dns1[16];
    UCHAR Dns2[16];
    UCHAR PrefixLength;        // 0 means 64
    UCHAR GatewayPrefixLength;
};
#pragma pack(pop)
static_assert(sizeof(Ipv4Settings) == 24 && offsetof(Ipv4Settings, Address) == 4, "Ipv4Settings layout");
static_assert(sizeof(Ipv6Settings) == 70 && offsetof(Ipv6Settings, PrefixLength) == 68, "Ipv6Settings layout");

// One row that the IP configuration itself created on the adapter's interface: a unicast address,
// or a default route (0.0.0.0/0, ::/0) by its next hop. Only such rows are ever deleted again.
constexpr ULONG kMpOwnedIpRows = 8;
constexpr ULONG kMpNameServerTextSize = 256; // each family's NameServer text buffer
enum MpOwnedIpKind : UCHAR
{
    MpOwnedIpFree = 0,
    MpOwnedIpAddress = 1,
    MpOwnedIpDefaultRoute = 2,
};
struct MpOwnedIpRow
{
    UCHAR Kind;      // MpOwnedIpKind
    UCHAR Family;    // 4 or 6
    UCHAR Reserved[2];
    UCHAR Bytes[16]; // the address or the next hop, network order (IPv4: the first 4)
};
static_assert(sizeof(MpOwnedIpRow) == 20, "an owned row is 20 bytes");

// One RPX service's version as the modem reported it.
struct MpServiceVersion
{
    USHORT Major;
    USHORT Minor;
    USHORT AddendumMajor; // from the version label TLV
    USHORT AddendumMinor;
};
static_assert(sizeof(MpServiceVersion) == 8, "four 16-bit version parts per service");

// One uplink aggregate being filled or written, with the IRP that writes it (the data path's
// uplink aggregation owns it; the adapter holds kMpAggregationSlots of them).
constexpr ULONG kMpNdpAreaSize = 4104; // u32 signature, u16 length, u16 next index, 1024 pairs
struct MiniportAdapter;
// Where an aggregation buffer stands among the adapter's outgoing writes.
enum MpAggOutgoing : UCHAR
{
    MpAggNotOutgoing = 0, // being filled, free, or handed to the transport
    MpAggQueued = 1,      // taken to be written: its place in the write order is kept
    MpAggReady = 2,       // its write IRP is built: the next one to hand over once it is first
};

struct AggregationBuffer
{
    PIRP WriteIrp;         // allocated with the buffer, reused for every write
    PUCHAR Data;           // VTDriverTLPSize + 1600 bytes, tag "1001"
    PUCHAR WritePosition;  // next free byte
    ULONG Used;            // bytes written so far
    LONG Remaining;        // the aggregate size minus Used
    LONG PacketCount;      // packets (datagrams) in the buffer
    LIST_ENTRY Link;       // on the adapter's free buffer list; its Flink links the outgoing
                           // writes while the buffer waits to be sent (off the free list)
    ULONG Index;           // slot number
    MiniportAdapter* Adapter;
    PUCHAR Nth;            // the NTH16 at the data's start (NTB16 only)
    UCHAR Ndp[kMpNdpAreaSize]; // the NDP16 under construction (NTB16 only)
    UCHAR OutgoingState;       // MpAggOutgoing: where it stands among the outgoing writes; send lock
};
static_assert(sizeof(((AggregationBuffer*)0)->Ndp) == 4104, "the NDP area is 4104 bytes");

// One NDIS adapter of the driver: one non-paged allocation, tag "VTOM", zero-filled before use.
struct MiniportAdapter
{
    // ----- 1. Header
    LIST_ENTRY AdapterListLink;   // on g_Mp.AdapterList, under g_Mp.AdapterListLock
    volatile LONG ReferenceCount; // 1 while the adapter lives; at 0 ReferenceEvent is set
    ULONG AdapterNumber;

    // ----- 2. Identity strings
    UNICODE_STRING NetCfgInstanceId;
    UNICODE_STRING TcpipInterfaceKey;  // "Tcpip\Parameters\Interfaces\" + NetCfgInstanceId
    UNICODE_STRING Tcpip6InterfaceKey; // "Tcpip6\Parameters\Interfaces\" + NetCfgInstanceId
    ANSI_STRING NetCfgInstanceIdAnsi;

    // ----- 3. Identity values
    USHORT InstanceNumber; // packed decimal digits of the driver key name
    UCHAR InstanceValid;
    UCHAR ConfiguredMac; // always 0
    NDIS_MEDIUM Medium;
    USHORT InterfaceType;
    ULONG NetLuidIndex;
    NET_LUID NetLuid;
    SHORT AdapterIndex;    // kMpNoAdapterIndex: none
    ULONG ModemInstanceId; // kMpNoModemInstance: none
    NDIS_EVENT ReferenceEvent;
    ULONG ReferenceEventCount;

    // ----- 4. Lifetime
    volatile LONG TimerReferences; // NDIS timer references outstanding
    IO_REMOVE_LOCK RemoveLock;     // one hold from construction until the record is freed
    PIO_REMOVE_LOCK RemoveLockPointer;

    // ----- 5. Trace
    CHAR TraceName[kMpTraceNameSize]; // "vnet%04d": the adapter's trace label
    ULONG TraceSwitch;                // VtDriverDebugMask: non-zero lets the adapter's lines through
    ULONG DeviceClass;                // VTRuntimeDeviceClass

    // ----- 6. Caches of the control plane
    ULONG ConnectionId;
    ULONG ControlPlaneState; // starts at 1
    NDIS_WWAN_READY_INFO ReadyInfo;
    // Room for the telephone numbers that follow ReadyInfo's list header in its indication.
    WCHAR ReadyInfoTelephoneNumber[kMpReadyInfoTelephoneNumbers][WWAN_TELNUM_LEN];
    ULONG ReadyInfoTelephoneNumbers;
    ULONG MediaState; // kMpMediaConnected or kMpMediaDisconnected
    UNICODE_STRING MPModelId;
    CHAR ProviderName[kMpProviderNameSize]; // the carrier name at first, later the serving network's
    // Read by the registration and short-message request builders; their handlers set them.
    UCHAR NetworkFamily;     // kMpNetworkFamily*
    UCHAR Cdma3gpp2Mark;     // the device-capabilities answer gave the 3GPP2 family; never cleared
    UCHAR SmsMessageMode;    // kMpSmsModeTlvWanted: short-message requests carry the mode TLV
    UCHAR SmsCurrentStorage; // storage (0 or 1) of the short-message step under way
    ULONG SmsIndexValue;     // modem index to read, or a position in SmsListedTable
    ULONG SmsListedCount;    // entries of the last list answer kept in SmsListedTable
    UCHAR SmsListedTable[kMpSmsListedEntries * kMpSmsListedEntrySize]; // {u32 modem index, u8 tag}
    // The rest of the short-message chains' state (their handlers own it; pump thread only).
    ULONG SmsStorageSize[kMpSmsStorages];     // S0 and S1 as the modem reported them
    ULONG SmsStorageListed[kMpSmsStorages];   // entries the last list of each storage returned
    ULONG SmsNewestIndex;                     // index the last new-message indication announced; 0 none
    NDIS_WWAN_SMS_CONFIGURATION SmsConfiguration; // cached: service centre, format, maximum index
    UCHAR SmsReadChain;        // a read by flag walks storage 0: the storage-size query waits
    UCHAR SmsDeferredStoreSize; // a storage-size query waited for the read chain
    // Read by the request plans; the network-access and packet-data handlers set them.
    UCHAR LteFlag;                                   // the serving system is LTE
    NDIS_WWAN_PACKET_SERVICE_STATE PacketStateCache; // the last packet-service state built
    UCHAR ConnectFamily;                             // 4 or 6: IP family of the connect step under way
    UCHAR PacketAttachMark;                          // 0: the packet-service set asks for an attach
    ULONG RssiReportThreshold;
    ULONG SignalThresholdCode; // the signal code the next threshold request is built around
    // Ready state, SIM and radio: the device-capabilities, ready-state and radio-state handlers
    // set them; the PIN and SIM-card handlers also write SimCondition, the personalization state
    // and the ICCID. Plain values of the pump thread; the OID layer only reads the cached blocks.
    UCHAR SimCapability;        // byte 9 of the device-capabilities answer
    UCHAR PinFacilityCounter;   // personalization facility the next status request asks for
    ULONG SimCondition;         // MpSimCondition
    ULONG PersonalizationLock;  // kMpPersonalization*
    NDIS_WWAN_RADIO_STATE RadioStateCache;  // the radio state last reported
    CHAR IccidText[kMpIccidTextSize];       // the SIM's ICCID, 8-bit, empty until read
    // PIN and SIM card state of the pump thread (plain values, like the ones above).
    UCHAR PinCachedAttempts;      // attempts left from the last PIN or personalization answer
    UCHAR CardIccidReadMark;      // 1: the last file read built was the ICCID's, 0: the IMSI's
    USHORT CardStatusWord;        // from the last card status the SIM card service reported
    USHORT CardIccidReadTransaction; // transaction id of the last ICCID read built (0: none)
    USHORT CardImsiReadTransaction;  // transaction id of the last IMSI read built (0: none)

    // ----- 7. Device objects and handles
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT FunctionalDevice;
    PDEVICE_OBJECT NextLowerDevice;
    PDEVICE_OBJECT TransportDevice; // the adapter's transport device, from USBMAIN_InitTransportLayer
    UCHAR TransportRemoved;         // REMOVE_DEVICE sent or the transport device deleted
    volatile LONG InternalPnpCallers;
    NDIS_HANDLE MiniportAdapterHandle;
    volatile LONG StateFlags; // kMpState*
    UCHAR PermanentMacAddress[kMpMacLength];
    UCHAR CurrentMacAddress[kMpMacLength];
    ULONG OidRequestSequence;

    // ----- 8. NDIS timers
    NDIS_TIMER ResetTimer;
    NDIS_TIMER Ipv4ReconfigTimer;
    ULONG Ipv4ReconfigArmed;
    ULONG Ipv4ReconfigDelay; // ms, MPReconfigDelay
    KEVENT Ipv4ReconfigDone;
    NDIS_TIMER Ipv6ReconfigTimer;
    ULONG Ipv6ReconfigArmed;
    ULONG Ipv6ReconfigDelay; // ms, the same value
    KEVENT Ipv6ReconfigDone;
    NDIS_TIMER SignalPollTimer;
    ULONG SignalPollInterval;
    UCHAR SignalPollReferenced; // the armed poll holds a remove-lock and timer reference
    NDIS_TIMER DeferredRegistrationTimer;
    NDIS_TIMER DeferredNetworkRequestTimer;
    NDIS_TIMER LostSignalTimer;
    ULONG LostSignalIndicated;
    // Arming state of the timers above. A "Referenced" byte is 1 while that timer holds its
    // remove-lock and timer references, so a re-arm of a queued timer takes no second pair.
    ULONG DeferredRegistrationInterval; // ms of the armed retry; 0 = not armed
    ULONG DeferredRegistrationRuns;     // retries run so far; no arming from kMpDeferredRegistrationRuns on
    OidRequestRecord* ParkedRequest;    // the set request that waits for the network, or none
    ULONG LostSignalInterval;           // kMpLostSignalDelay while armed or fired; 0 = may be armed
    UCHAR DeferredRegistrationReferenced;
    UCHAR DeferredNetworkReferenced;
    UCHAR LostSignalReferenced;
    UCHAR Ipv4ReconfigReferenced;
    UCHAR Ipv6ReconfigReferenced;
    ULONG RadioCondition;  // kMpRadio*: 0 not yet reported
    UCHAR SmscAddressKnown; // the short-message service centre address is cached

    // ----- 9. Send side
    UCHAR DeviceFlowControl;
    LIST_ENTRY HoldList;
    KSPIN_LOCK SendLock;
    volatile LONG PendingSendCount;
    LIST_ENTRY PendingSendList;
    LIST_ENTRY InFlightSendList;
    LIST_ENTRY ThirdSendList;
    volatile LONG PendingOidCount;
    LIST_ENTRY PendingOidList;
    LIST_ENTRY SendHeaderFreeList;
    PUCHAR SendHeaderBlock;
    // Transmit statistics of the send path, read by the statistics OIDs (bytes failed and packets
    // failed stay 0). Changed under the send lock or interlocked.
    ULONG64 TxListsSent;
    ULONG64 TxErrors;
    ULONG64 TxBytesSent;
    ULONG64 TxBytesFailed;
    ULONG64 TxPacketsFailed;
    ULONG64 TxPacketsRefused;
    // Lists whose last entry completed while the send lock was held, chained through their Next
    // link; they go to NDIS once the lock is dropped (MPUSB_FlushSendCompletions).
    PNET_BUFFER_LIST SendDoneHead;
    PNET_BUFFER_LIST SendDoneTail;
    // Chains taken off the done list and not yet handed to NDIS: their sends count no longer as
    // pending, yet a pause or halt must not end before NDIS has them. Raised under the send lock.
    volatile LONG SendDoneFlushes;

    // ----- 10. Receive side
    KSPIN_LOCK ReceiveLock;
    volatile LONG ReceiveIndicationsOutstanding;
    volatile LONG ReceiveRecordsOutstanding;
    volatile LONG ReceiveFreeCount;
    LIST_ENTRY ReceiveFreeList;
    LIST_ENTRY ReceiveIndicatedList;
    NDIS_HANDLE ReceiveNblPool;
    PUCHAR ReceiveBlock;
    LIST_ENTRY ReceiveReadList;       // records whose data read is at the transport device
    volatile LONG ReceiveReadsPosted; // reads at the transport device
    // Receive statistics, read by the statistics OIDs; changed under the receive lock.
    ULONG64 RxPacketsReceived;
    ULONG64 RxBytesReceived;
    ULONG64 RxErrors;
    ULONG64 RxDrops;

    // ----- 11. Control reads
    KSPIN_LOCK ControlReadLock;
    volatile LONG ControlReadsPosted; // buffers not on the free list (posted or ready)
    LIST_ENTRY ControlReadFreeList;
    LIST_ENTRY ControlReadPostedList;
    LIST_ENTRY ControlReadReadyList;
    PUCHAR ControlReadBlock;
    ULONG ControlReadStride;
    volatile LONG ControlReadErrorSeen; // a read completed with an error: the next posting waits

    // ----- 12. Control sends and OID records
    KSPIN_LOCK ControlQueueLock; // also the client-id lock
    volatile LONG ControlQueuedCount;
    LIST_ENTRY ControlSendQueue;  // ControlSendItem, first in first out
    LIST_ENTRY ClientIdWaitQueue; // ControlSendItem of services without a client id yet
    KSPIN_LOCK OidRecordLock;
    volatile LONG OidRecordsInUse;
    LIST_ENTRY OidRecordFreeList;
    LIST_ENTRY OidRecordParkedList;
    LIST_ENTRY OidRecordInUseList;
    PUCHAR OidRecordBlock;
    ULONG OidRecordStride;
    LIST_ENTRY OidRecordFurtherList;

    // ----- 13. OID state
    ULONG PacketFilter;
    ULONG CurrentLookahead;
    USHORT TransportHeaderOffset[2];
    ULONG MulticastCount;
    UCHAR MulticastAddresses[kMpMulticastAddresses][kMpMacLength];

    // ----- 14. Traffic counters
    ULONG64 TransmittedPackets;
    ULONG64 ReceivedPackets;
    ULONG64 TransmitErrors;
    ULONG64 ReceiveErrors1;
    ULONG64 ReceiveErrors2;
    ULONG64 TransmittedBytes;
    ULONG64 ReservedCounter;
    ULONG64 OutputErrors;
    ULONG64 OutputDiscards;
    ULONG64 ReceivedBytes;

    // ----- 15. Keyword values (pool sizes)
    ULONG MPMaxDataSends;
    ULONG MPMaxDataReceives;
    ULONG MPMaxCtrlSends;
    ULONG MPCtrlSendSize;
    ULONG MPMaxCtrlReceives;
    ULONG MPCtrlReceiveSize;
    ULONG MPLLHeaderBytes;

    // ----- 16. Link
    ULONG CurrentXmitRate; // all ones until known
    ULONG CurrentRcvRate;
    ULONG MaxXmitRate;
    ULONG MaxRcvRate;
    volatile LONG Disconnected; // starts at 1: no downlink reads are posted while it is set
    ULONG MPNumClients;

    // ----- 17. RPX services
    UCHAR ClientId[kMpServiceSlots];                    // per service type, 0 = none; written whole
    volatile LONG OutstandingRequests[kMpServiceSlots]; // per service type
    ULONG VTMPMaxPendingRPXReqs;
    UCHAR ControlLinkDown;
    UCHAR LastClientService;
    KSPIN_LOCK ControlTransactionLock;
    LIST_ENTRY PendingControlTransactions;
    volatile LONG ControlTransactionCounter; // low byte: the control-service transaction id
    volatile LONG RpxTransactionCounter;     // low 16 bits: the RPX transaction id
    volatile LONG ReinitRequestCount;        // raised 0 -> 1 by a sibling's re-initialisation request
    KEVENT VersionInfoDoneEvent;
    KEVENT DataFormatNegotiatedEvent;
    MpServiceVersion ServiceVersion[kMpServiceSlots];
    UCHAR VersionLabel[kMpVersionLabelSize];  // the version label as the modem sent it, no terminator
    volatile LONG VersionExchangeBusy;        // 1 while a version exchange of this adapter runs
    UCHAR DownlinkTlpNegotiable;              // control service 1.6 or later
    UCHAR SystemInformation;                  // network-access service 1.8 or later

    // ----- 18. Control-service events
    KEVENT SetInstanceEvent;
    KEVENT VersionInfoEvent;
    KEVENT SyncRawRequestEvent;
    KEVENT ClientIdEvent;
    KEVENT ReleaseEvent;
    KEVENT DataFormatEvent;
    KEVENT SpareEvent;
    KEVENT FirstControlReadEvent; // set whenever a pump pass has posted a control read

    // ----- 19. Device identity texts
    PVOID IdentityText[kMpIdentityTexts];
    CHAR Meid[kMpIdentityFieldSize]; // 8-bit, zero-terminated; empty until the modem reports it
    CHAR Esn[kMpIdentityFieldSize];  // as Meid
    CHAR Imei[kMpIdentityFieldSize]; // as Meid
    KSPIN_LOCK IdentityLock;         // the IMSI text's replacement and the device information block

    // ----- 20. Worker and power
    KEVENT ControlServiceSyncEvent;
    KEVENT InternalPnpDoneEvent;
    KSPIN_LOCK InternalPnpLock;
    ULONG ChannelRateReport;
    UCHAR ChannelRateRequested; // the channel-rate report setting last asked for
    ULONG SystemPowerState;
    ULONG DevicePowerState; // 1 (D0) .. 4 (D3)
    // The last state the transport reported to MPMAIN_DevicePowerStateChanged (0: none yet). Kept apart
    // from DevicePowerState, which the power hook writes before the transport acts on the IRP.
    ULONG ReportedDevicePowerState;
    UCHAR SystemSleeping;
    UCHAR LowPower; // the modem was put into low-power mode for a system sleep: no data flows
    HANDLE WorkerThreadHandle;
    PKTHREAD WorkerThread;
    KEVENT WorkerStartedEvent;
    KEVENT WorkerGoneEvent;
    KEVENT WorkerEvents[MpWorkerEventCount];
    LIST_ENTRY RmuxCommandList;
    PVOID WorkerWaitArray[MpWorkerEventCount];
    UCHAR UserFlowControl;
    NTSTATUS WorkerStartStatus;      // what the worker reported before it set its started event
    volatile LONG WorkerStopCount;   // the first stopper raises it from 0
    PKWAIT_BLOCK WorkerWaitBlocks;   // kMpWorkerWaitBlockSize bytes, tag "VTDM", the worker's own
    LARGE_INTEGER LastConnectTime;   // system time of the last link up (100 ns)
    ULONG BringUpRetryTicks;         // ticks until the worker tries a failed bring-up again
    ULONG BringUpRetryDelay;         // ticks between those tries, doubled up to a bound

    // ----- 21. QoS
    ULONG VTDevDisableQoS;
    ULONG VlanId;
    UCHAR QosWanted;
    UCHAR QosHeaderGranted;
    ULONG QosHeaderFormat; // as the data-format answer gave it; 2 selects the longer header
    ULONG MPQosPendingPackets;
    UCHAR QosEnabled; // 1 from construction

    // ----- 22. Pump
    KEVENT PumpStartedEvent;
    KEVENT PumpStopEvent;
    KEVENT PumpExitedEvent;
    KEVENT PumpKickEvent;
    PVOID PumpWaitArray[MpPumpEventCount];
    HANDLE PumpThreadHandle;
    PKTHREAD PumpThread;
    volatile LONG PumpStopCount;
    NTSTATUS PumpStartStatus;      // what the thread reported before it set its started event
    volatile LONG PumpDispatching; // 1 while a pass hands received messages to the control plane

    // ----- 23. IP mode
    ULONG VTDevDisableIPMode;
    UCHAR RawIpWanted;
    UCHAR RawIpGranted;
    Ipv4Settings Ipv4;
    Ipv6Settings Ipv6;
    KEVENT RuntimeSettingsEvent;
    SHORT SecondAdapterIndex; // kMpNoAdapterIndex: none
    UCHAR PeerMacAddress[kMpMacLength];
    ULONG Ipv4Up;
    ULONG Ipv6Up;
    ULONG SessionValue1;
    ULONG SessionValue2;
    USHORT SessionValue3;
    ULONG ConnectedCount;
    // Packet-data sessions (the packet-data service module; Ipv4Up / Ipv6Up above are the
    // families' connected flags).
    ULONG Ipv4DataHandle;       // handle of the IPv4 session's start; 0 = none
    ULONG Ipv6DataHandle;       // handle of the IPv6 session's start; 0 = none
    ULONG DataCallUp;           // 1 after a successful start, 2 after a stop or a disconnect
    UCHAR AuthSelector;         // 0 none, 1 PAP, 2 CHAP, 3 credentials without a protocol
    UCHAR NetworkLostInCall;    // a disconnect re-queries the network; cleared by a good start
    ULONG ServingNetworkSuspended; // the modem reported loss of network service (message 0x38)
    ULONG ModemTxPackets;       // the modem's own counters, as it reports them
    ULONG ModemRxPackets;
    ULONG ModemTxErrors;
    ULONG ModemRxErrors;
    UCHAR BearerTechnology;     // last data bearer technology value
    UCHAR MobileIpMode;         // from packet-data response 0x2F
    // Runtime settings of the request under way: which families its answer carried, and the
    // waiter of the IPv6 session's answer (the IPv4 one waits on RuntimeSettingsEvent). Changed
    // under the control-transaction lock.
    UCHAR RuntimeSettingsSeen;  // kMpSettingsSeen* bits of the last answer per session
    PKEVENT Ipv6SettingsWaiter;

    // ----- 24. QoS flows, classifier, scheduler and control thread (the data path's QoS module).
    // Lists and queues under the send lock.
    LIST_ENTRY QosFlowBucket[MpQosBucketCount]; // active, idle, disabled
    LIST_ENTRY QosDeletedFlows;                 // deleted flows and the parked default flow
    QosFlow QosDefaultFlow;                     // flow id 0
    LIST_ENTRY QosPrecedenceList;               // filters of precedence below 256, ascending
    QosThreadBlock QosClassifier;
    QosThreadBlock QosScheduler;
    QosThreadBlock QosControl;
    PVOID QosControlRecord;                     // the control thread's ControlRecord while it runs
    UCHAR QosClassifyBuffer[kMpQosClassifyBufferSize]; // the classification step's copy; send lock

    // ----- 25. Uplink aggregation
    ULONG VTDriverEnableMBIM;
    ULONG VTMPEnableMBIMUL;
    UCHAR NcmUplinkGranted;
    ULONG VTMPEnableMBIMDL;
    UCHAR NcmDownlinkGranted;
    ULONG VTMPEnableRMUXV1;
    UCHAR RmuxGranted;
    UCHAR NumTlpBuffersPresent;
    ULONG VTDriverNumTLPBuffers;
    ULONG VTDriverTLPSize;
    LIST_ENTRY AggregationList;
    AggregationBuffer AggregationSlot[kMpAggregationSlots];
    ULONG VTMPEnableTLP;
    UCHAR TlpUplinkGranted;
    KTIMER FlushTimer;
    KDPC FlushDpc;
    ULONG VTDriverTransmitTimer; // ms
    UCHAR FlushTimerArmed;
    ULONG FlushCount;
    ULONG NdpSignature; // NCM datagram-pointer signature
    ULONG VTDriverTLPMaxPackets;
    ULONG VTMPEnableDLTLP;
    UCHAR TlpDownlinkGranted;
    ULONG PerPacketSend;
    volatile LONG QosPacketsInFlight; // packets framed with the QoS header and not yet completed
    volatile LONG NtbSequence;             // next NTH16 sequence number, 0..0xFFFE
    volatile LONG AggregateWritesInFlight; // aggregate writes at the transport device; send lock
    // Aggregates taken to be written and not yet handed to the transport, in the order they were
    // taken, and whether a thread is handing them over: two flushers (the QoS scheduler and the
    // worker's flush timer) send in the order the buffers were filled, so the packets, and the
    // NTB16 sequence numbers, reach the modem in order. Send lock; all zero is an empty queue.
    AggregationBuffer* OutgoingWriteHead;
    AggregationBuffer* OutgoingWriteTail;
    UCHAR OutgoingWriteSender;
    UCHAR AggregationPoolCreated;          // 0 no pool yet, 1 allocated (until Halt frees it), 2 none could be

    // ----- 26. Second data-session client
    PVOID SecondClientRecord;
    UCHAR SecondClientId; // the second client record's RPX client id, 0 while it has none
    KEVENT SecondClientEvents[3]; // MpV6Event: started, stop, thread gone
    PKTHREAD SecondClientThread;         // referenced thread object of the client thread
    HANDLE SecondClientThreadHandle;     // kept between creation and referencing
    volatile LONG SecondClientStoppers;  // callers inside MPV6_StopClientThread
    NTSTATUS SecondClientStartStatus;    // what the client thread reported with its started event

    // ----- 27. RPX bring-up marks
    ULONG SecondClientValue;
    UCHAR DataFormatServicePresent;
    ULONG ResyncCount;
    volatile LONG BringUpCounter; // callers inside MPMAIN_StartRpx
    volatile LONG BringUpRunning; // 1 while one of them runs the sequence
    volatile LONG RpxForgetCount; // raised by every D3 that forgets the RPX state
    UCHAR RpxInitialised;
    UCHAR VersionObtained; // nothing but control-service messages is sent before it is set
    UCHAR ConnectPending;
    ULONG BringUpAttempts;

    // ----- 28. Device information
    UCHAR DeviceInfoBlock[kMpDeviceInfoAreaSize]; // rebuilt and copied out under IdentityLock
    ULONG DeviceInfoLength;
    UCHAR PowerHookByte;
    UCHAR KeepRunning; // bit 0 of VTIgnoreErrors
    CHAR DeviceName[kMpDeviceNameSize];
    UCHAR RawDeviceName[kMpRawDeviceNameSize];
    ULONG RawDeviceNameLength;

    // ----- 29. Further keyword values
    ULONG VTDriverMTUSize;
    ULONG VTDriverDeregister;
    ULONG VTDriverDisableTimerResolution;
    ULONG VTMPMuxId; // bit 7 set when the driver assigned it
    ULONG VTDriverDLMaxPackets;
    ULONG VTDriverDLAggregationSize;
    ULONG Ipv4Mtu;
    ULONG Ipv6Mtu;
    ULONG VTMPRMUXDLMinPadding;
    UCHAR VTMPBindIFId;
    UCHAR VTMPBindEPType;
    ULONG VTMPDisableRMUXFC;
    ULONG ControlPlaneValue1;
    ULONG ControlPlaneValue2;
    ULONG LostSignalTimerSwitch;

    // ----- 30. User-mode control device
    KMUTEX NamedEventLock; // guards the named-event table; set up with the control device
    PKEVENT NamedEventObject[kMpNamedEventSlots]; // referenced
    HANDLE NamedEventHandle[kMpNamedEventSlots];  // kernel handles
    ULONG NamedEventCount;
    PFILE_OBJECT MtuWaiterFile; // the file object that last waited for V4/V6 notifications

    // ----- 31. IP configuration (the data path's addresses, default routes and DNS servers)
    KSPIN_LOCK IpOwnedLock; // guards IpOwned; the zero-filled record holds it released
    MpOwnedIpRow IpOwned[kMpOwnedIpRows];
    CHAR NameServerTextV4[kMpNameServerTextSize]; // zeroed before each use; worker only
    CHAR NameServerTextV6[kMpNameServerTextSize];

    // ----- 32. Network access (registration, serving network, packet attach). Plain values of the
    // pump thread, which runs every network-access handler; ParkedRequest (section 8) is the one
    // field of this topic guarded by the control-transaction lock.
    ULONG RegistrationCode;      // kMpRegistration*: the modem's last registration code
    ULONG RegisterMode;          // WWAN register mode last requested: 1 automatic, 2 manual
    ULONG ManualRegisterRadio;   // radio interface of the last manual registration: 0, 4, 5 or 8
    ULONG NetworkRejectCause;    // the modem's last network reject cause (uNwError)
    ULONG PacketServiceState;    // kMpPacketService*: 0 before the first answer
    ULONG AttachState;           // kMpPacketService*: 3GPP2 attach bookkeeping
    ULONG CircuitSwitchedAttach; // kMpPacketService*: the circuit-switched domain
    USHORT ServingMcc;           // mobile country and network code of the last serving network
    USHORT ServingMnc;
    CHAR ServingName[kMpProviderNameSize]; // its name, 8-bit, zero-filled
    UCHAR ServingNameLength;               // 0 when no name was ever received
    UCHAR NameLookupIndex;                 // visible-provider entry whose name is being resolved
    UCHAR AttachRetryCounter;              // 3GPP2 attach answers in detached state; never reset
    UCHAR NetRetryCount;                   // error-74 answers asked again in a row (bounded)
    UCHAR HighSpeedCapability; // last serving-system high-speed capability; 0xFF: the last had none
    // 1 while a registration is held back for its network name: RegistrationCode is then 0 only to
    // mark the lookup, and the modem is registered (MPRPX_IsRegistered).
    UCHAR RegistrationHeldForName;
    // The register record held back while the serving network's name is looked up; the packet
    // record held back with it is PacketStateCache (section 6).
    NDIS_WWAN_REGISTRATION_STATE RegisterStateCache;
};
static_assert(offsetof(MiniportAdapter, AdapterListLink) == 0, "the adapter list link starts the record");
static_assert(sizeof(((MiniportAdapter*)0)->OutstandingRequests) == 256 * 4, "256 outstanding counts");
static_assert(sizeof(((MiniportAdapter*)0)->ClientId) == 256, "256 client ids");
static_assert(sizeof(((MiniportAdapter*)0)->AggregationSlot) == 64 * sizeof(AggregationBuffer), "64 aggregation slots");
static_assert(sizeof(((MiniportAdapter*)0)->MulticastAddresses) == 32 * 6, "32 multicast addresses");

// A 3GPP2 modem whose capabilities named the 3GPP2 family (it has a card). Any IRQL.
// Asks ahead for the lines that hold Bytes bytes at Start, which another processor wrote last, so
// they travel together instead of stalling the reader line by line. Only hints: a prefetch never
// faults, so Start may be any address.
inline void MpPrefetchBytes(_In_ const void* Start, _In_ SIZE_T Bytes)
{
    const ULONG_PTR end = (ULONG_PTR)Start + Bytes;
    for (ULONG_PTR line = (ULONG_PTR)Start & ~(ULONG_PTR)(kMpCacheLineSize - 1); line < end; line += kMpCacheLineSize)
        PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, (const void*)line);
}

inline BOOLEAN MpIs3gpp2Marked(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(Adapter->NetworkFamily == kMpNetworkFamily3gpp2 && Adapter->Cdma3gpp2Mark != 0);
}

inline BOOLEAN MpIsOperational(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)((ReadAcquire(&Adapter->StateFlags) & kMpStateNotOperational) == 0);
}

// ---------------------------------------------------------------------------------------------
// Driver-wide state

// Set up once by driver entry before any adapter exists.
struct MiniportGlobals
{
    BOOLEAN Ndis6Available;
    BOOLEAN Ndis620Available;
    POOL_TYPE PoolType;          // NonPagedPool, or NonPagedPoolNx from Windows 8 on
    ULONG MdlMappingFlag;        // 0, or MdlMappingNoExecute under the same condition
    PDRIVER_OBJECT DriverObject; // the network driver's own: transport devices are created in it
    NDIS_HANDLE MiniportDriverHandle;
    UNICODE_STRING ServicePath;           // copy of the registry path given to driver entry (no terminator)
    CHAR ServiceName[kMpServiceNameSize]; // the path's last component

    // User-mode RPX client records; the lock lives in a 16-byte NDIS block (tag "0000").
    LIST_ENTRY ControlRecordList;
    PKSPIN_LOCK ControlRecordListLock;

    // Every adapter of the driver. The lock also guards AdapterIndexTable and the transport
    // layer's FDO list.
    LIST_ENTRY AdapterList;
    KSPIN_LOCK AdapterListLock;
    UCHAR AdapterIndexTable[kMpAdapterIndexSlots]; // 1 = taken

    volatile LONG AdapterCounter;    // numbers adapters from 1
    volatile LONG DefaultMacCounter; // its low byte ends the default MAC address
    UCHAR AdapterHaltedMark;         // an adapter finished its halt since the last initialisation
    volatile LONG MuxIdCounter;      // the driver assigns mux ids from it (bit 7 set)
    ULONG SupportedOidListSize;
    ULONG SupportedGuidListSize;
    volatile LONG TimerResolutionMark; // 1 while the driver holds the 1 ms timer resolution

    // Network-access values shared by all adapters without a lock (the last writer wins).
    UCHAR LastRoamingIndicator; // last roaming indicator a serving-system message carried
    UCHAR Detach3gpp;           // 1 after a 3GPP detach was answered in serving-system mode
    CHAR LastProviderName[kMpProviderNameSize]; // provider name of the last system-information indication
};

extern MiniportGlobals g_Mp;

// ---------------------------------------------------------------------------------------------
// Driver entry and driver-wide routines (mpmain.cpp)

DRIVER_INITIALIZE DriverEntry;

// Sets the two NDIS flags from the running system's version (6.0 and 6.1 NTDDI levels).
// PASSIVE_LEVEL.
void MPMAIN_DetectNdisVersion(void);

// Driver-wide initialisation of the transport layer's globals (its gate event, counters, settings
// block, FDO list, interface event table and base name "vtusbnet"). PASSIVE_LEVEL, before any
// adapter exists.
void MPMAIN_InitDriverGlobals(void);

// Deregisters the miniport when NDIS 6 is available and it was registered. PASSIVE_LEVEL.
void MPMAIN_DeregisterMiniport(void);

MINIPORT_SET_OPTIONS MPMAIN_MiniportSetOptions;
MINIPORT_SHUTDOWN MPMAIN_MiniportShutdownEx;
MINIPORT_UNLOAD MPMAIN_MiniportUnload;
MINIPORT_HALT MPMAIN_MiniportHalt;
MINIPORT_PAUSE MPMAIN_MiniportPause;
MINIPORT_RESTART MPMAIN_MiniportRestart;
MINIPORT_CHECK_FOR_HANG MPMAIN_MiniportCheckForHang;
MINIPORT_RESET MPMAIN_MiniportResetEx;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY MPMAIN_MiniportDevicePnPEventNotify;

// Zeroes the five traffic counters the statistics OIDs read. Any IRQL.
void MPMAIN_ClearTrafficCounters(_Inout_ MiniportAdapter* Adapter);

// Sets the pump thread's kick event; returns TRUE. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN MPMAIN_KickPump(_In_ MiniportAdapter* Adapter);

// Adapter lifecycle helpers (mpmain.cpp).
struct SendEntry;
// A device PnP event NDIS reports: surprise removal runs the removal sequence, the rest is traced.
// PASSIVE_LEVEL.
void MPMAIN_HandlePnPEvent(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Event, _In_reads_bytes_opt_(Length) PVOID Buffer,
                           _In_ ULONG Length);
// The transport layer reports a new device power state (1 D0 .. 4 D3). PASSIVE_LEVEL.
void MPMAIN_DevicePowerStateChanged(_Inout_ MiniportAdapter* Adapter, _In_ ULONG State);
// Device flow control from the modem's RMUX commands: On parks the pending sends on the hold list,
// off puts them back and wakes the worker. Up to DISPATCH_LEVEL; takes the send lock.
void MPMAIN_SetDataFlowControl(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR On);
// Parks Entry on the hold list when device flow control is on (TRUE). Send lock held.
BOOLEAN MPMAIN_HoldIfFlowControlled(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry);
// Completes every held send with STATUS_UNSUCCESSFUL. Up to DISPATCH_LEVEL; takes the send lock.
void MPMAIN_AbortHeldSends(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Ignored);
// Completes every held and queued send with STATUS_UNSUCCESSFUL (QoS flow queues included).
// Up to DISPATCH_LEVEL; takes the send lock.
void MPMAIN_FlushSendQueues(_Inout_ MiniportAdapter* Adapter);
// TRUE when no send is pending and every finished list is back with NDIS; else the counts are
// traced under Tag. Up to DISPATCH_LEVEL; takes the send lock.
BOOLEAN MPMAIN_IsSendIdle(_In_ MiniportAdapter* Adapter, _In_z_ PCSTR Tag);
// Returns every OID record in use or parked to the free list with its queued requests and buffers
// freed. Up to DISPATCH_LEVEL; takes the OID record lock.
void MPMAIN_AbortOidRequestRecords(_Inout_ MiniportAdapter* Adapter);
// Returns every OID record in use to the free list with its queued requests and buffers freed.
// Up to DISPATCH_LEVEL; takes the OID record lock.
void MPMAIN_RecycleOidRequestRecords(_Inout_ MiniportAdapter* Adapter);
// Puts back on their free lists the buffers that nothing holds any more. PASSIVE_LEVEL.
void MPMAIN_DrainAllQueues(_Inout_ MiniportAdapter* Adapter);
// Entries of List, counted under Lock. Up to DISPATCH_LEVEL.
ULONG MPMAIN_CountList(_In_ PLIST_ENTRY List, _In_ PKSPIN_LOCK Lock);
// TRUE when nothing of the adapter is outstanding; else the counts are traced under Tag.
// PASSIVE_LEVEL; takes the control-transaction lock.
BOOLEAN MPMAIN_IsAdapterIdle(_Inout_ MiniportAdapter* Adapter, _In_z_ PCSTR Tag);
// Writes min(Length, Limit) bytes of Buffer to the trace as hex under Label; with an adapter only
// while its trace switch is on. Up to DISPATCH_LEVEL.
void MPMAIN_HexDump(_In_reads_bytes_(Length) const VOID* Buffer, _In_ ULONG Length, _In_ ULONG Limit,
                    _In_z_ PCSTR Label, _In_opt_ const MiniportAdapter* Adapter, _In_ ULONG TraceFlag,
                    _In_ UCHAR TraceLevel);

// The paused bit of the state flags. Any IRQL; no lock.
BOOLEAN MPMAIN_IsPaused(_In_ const MiniportAdapter* Adapter);

// Waits RelativeTime (100 ns units, negative) on a local event. PASSIVE_LEVEL or APC_LEVEL.
void MPMAIN_Sleep(_In_ LONGLONG RelativeTime);

// Reads the instance number from the device's driver key name (IoGetDeviceProperty) and sets
// InstanceNumber and InstanceValid. Returns the property's status. PASSIVE_LEVEL.
NTSTATUS MPMAIN_ReadInstanceNumber(_Inout_ MiniportAdapter* Adapter);

// Take = TRUE: MAC addresses and peer MAC from the instance number when it can be read, else
// the first two free slots of the adapter index table. Take = FALSE: frees both slots.
// PASSIVE_LEVEL for Take; any IRQL up to DISPATCH_LEVEL otherwise. Takes the adapter list lock.
NTSTATUS MPMAIN_AssignMacAndIndex(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN Take);

// Sends an internal PnP IRP of Kind to the adapter's transport device and waits for it; with
// ThenRemove a REMOVE_DEVICE follows in the same IRP. PASSIVE_LEVEL.
NTSTATUS MPMAIN_SendInternalPnp(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Kind, _In_ BOOLEAN ThenRemove);
BOOLEAN MPMAIN_BuildInternalPnpIrp(_In_ MiniportAdapter* Adapter, _In_ ULONG Kind, _Inout_ PIRP Irp);
IO_COMPLETION_ROUTINE MPMAIN_InternalPnpComplete;

// The device's friendly name, else its device description, as the adapter's device name (ANSI,
// when shorter than 256 bytes) and raw UTF-16 bytes. STATUS_UNSUCCESSFUL without a physical device
// object; else the failure of the last property read. PASSIVE_LEVEL.
NTSTATUS MPMAIN_ReadDeviceName(_Inout_ MiniportAdapter* Adapter);

// RPX bring-up: version exchange (Attempts tries), data format, client ids, device identity,
// data-port binding, IP family and the first packet-service query; then the adapter is marked
// RPX-initialised and the messages waiting for a client id get theirs. Callers overlap; one runs
// the sequence and the others wait for its packet-data client id. TRUE when the sequence ran to
// its end or another caller obtained the packet-data client id; FALSE when the device was removed
// or a waiting caller gave up without one. PASSIVE_LEVEL.
BOOLEAN MPMAIN_StartRpx(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Attempts);
// Client ids of the services 1, 2, 3, 5 and 11, in this order; the first failure stops it, toggles
// DTR and forgets every client id of the adapter. PASSIVE_LEVEL.
NTSTATUS MPMAIN_AllocateAdapterClients(_Inout_ MiniportAdapter* Adapter);
// Data-format negotiation with its fallbacks on a client id of the data-format service, which is
// given back at the end. Fails only when that client id could not be obtained. PASSIVE_LEVEL.
NTSTATUS MPMAIN_NegotiateDataFormat(_Inout_ MiniportAdapter* Adapter);
// The identity chain and the device information block; STATUS_UNSUCCESSFUL without a
// device-management client id. PASSIVE_LEVEL.
NTSTATUS MPMAIN_QueryDeviceIdentity(_Inout_ MiniportAdapter* Adapter);
// Gives the messages waiting for a client id the adapter's id of their service and moves them to
// the control send queue, then kicks the pump. Returns TRUE. Up to DISPATCH_LEVEL; takes the
// client-id lock.
BOOLEAN MPMAIN_AssignQueuedClientIds(_Inout_ MiniportAdapter* Adapter);

// Worker thread (the adapter worker's module): creates it, which starts the pump thread; success
// when it already runs. PASSIVE_LEVEL.
NTSTATUS MPMAIN_StartWorkerThread(_Inout_ MiniportAdapter* Adapter);
// Ends the worker thread, then the pump thread; success at once without a worker. PASSIVE_LEVEL.
NTSTATUS MPMAIN_StopWorkerThread(_Inout_ MiniportAdapter* Adapter);
KSTART_ROUTINE MPMAIN_WorkerThread;
// Link down of one data session (Force: of all of them): the connected count, the link state
// indication when it reaches 0, the IP settings removed and both MTUs back to 1500. Up to
// DISPATCH_LEVEL (the IP settings and timer resolution only below it); takes the
// control-transaction lock.
void MPMAIN_IndicateLinkDown(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN Force);
// Forgets the adapter's RPX state (sessions, client ids) and has the worker bring RPX up again.
// PASSIVE_LEVEL.
void MPMAIN_ResetRpxState(_Inout_ MiniportAdapter* Adapter);
// Raise = TRUE asks for the 1 ms system timer resolution, FALSE gives it back; one driver-wide mark
// makes either happen once. PASSIVE_LEVEL.
void MPMAIN_SetTimerResolution(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Raise);

// NDIS timers of the adapter (their routines run at DISPATCH_LEVEL and take the control-transaction
// lock). Every arming holds one remove-lock reference and one count in TimerReferences until the
// routine ends without re-arming or a cancel removes the queued expiry.
// Initialises the six timers with the adapter as context. PASSIVE_LEVEL, once, at construction.
void MPMAIN_InitializeTimers(_Inout_ MiniportAdapter* Adapter);
// Arms Timer for Milliseconds; *Referenced says whether the timer holds its references already
// (they are taken, and it set, when not). FALSE when the adapter is going away: nothing armed.
// Control-transaction lock held.
BOOLEAN MPMAIN_ArmTimerLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PNDIS_TIMER Timer, _In_ ULONG Milliseconds,
                              _Inout_ PUCHAR Referenced);
// Cancels Timer; when that removed a queued expiry the references are given back and *Referenced
// cleared. TRUE when it did. Control-transaction lock held.
BOOLEAN MPMAIN_CancelTimerLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PNDIS_TIMER Timer,
                                 _Inout_ PUCHAR Referenced);
// Gives back a timer's references when *Referenced is set, and clears it. Control-transaction lock
// held.
void MPMAIN_ReleaseTimerLocked(_Inout_ MiniportAdapter* Adapter, _In_ PNDIS_TIMER Timer, _Inout_ PUCHAR Referenced);
// Stops every timer of the adapter before it goes: the poll's interval 0, each queued timer
// cancelled with its references given back, and a reconfiguration routine already running waited
// for up to its delay. PASSIVE_LEVEL; takes the control-transaction lock.
void MPMAIN_CancelAdapterTimers(_Inout_ MiniportAdapter* Adapter);
NDIS_TIMER_FUNCTION MPMAIN_SignalStateTimer;
NDIS_TIMER_FUNCTION MPMAIN_DeferredRegistrationTimer;
NDIS_TIMER_FUNCTION MPMAIN_DeferredNetworkRequestTimer;
NDIS_TIMER_FUNCTION MPMAIN_LinkDownTimer;
NDIS_TIMER_FUNCTION MPMAIN_ReconfigTimerV4;
NDIS_TIMER_FUNCTION MPMAIN_ReconfigTimerV6;
// Indicates a status to NDIS with an NDIS_STATUS_INDICATION. Up to DISPATCH_LEVEL.
// NDIS_STATUS_WWAN_CONTEXT_STATE of the adapter's connection with uStatus and uNwError 0. Up to
// DISPATCH_LEVEL.
void MPMAIN_IndicateContextState(_In_ MiniportAdapter* Adapter, _In_ ULONG ActivationState);
void MPMAIN_IndicateStatus(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ NDIS_STATUS StatusCode,
                           _In_reads_bytes_opt_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize);

// ---------------------------------------------------------------------------------------------
// Adapter record and buffer pools (mpini.cpp)

MINIPORT_INITIALIZE MPINI_MiniportInitializeEx;

// Allocates and initialises an adapter record with its defaults. PASSIVE_LEVEL.
NTSTATUS MPINI_AllocateAdapter(_Outptr_ MiniportAdapter** Adapter);
// The receive pool, the control-read buffers, the OID records and the send header buffers, in
// this order; returns the first failure. PASSIVE_LEVEL.
NTSTATUS MPINI_AllocateAdapterBuffers(_Inout_ MiniportAdapter* Adapter);
NTSTATUS MPINI_AllocateReceivePool(_Inout_ MiniportAdapter* Adapter);
void MPINI_FreeReceivePool(_Inout_ MiniportAdapter* Adapter);
// Insert at the tail of / remove from the adapter list, under its lock. Up to DISPATCH_LEVEL.
void MPINI_LinkAdapter(_Inout_ MiniportAdapter* Adapter);
void MPINI_UnlinkAdapter(_Inout_ MiniportAdapter* Adapter);
// Frees everything the adapter holds and the record. PASSIVE_LEVEL.
void MPINI_FreeAdapter(_In_ _Frees_ptr_ MiniportAdapter* Adapter);
NTSTATUS MPINI_TraceInitStep(_In_ MiniportAdapter* Adapter);
// Opens and closes the adapter configuration and sets the default MAC addresses. PASSIVE_LEVEL.
NTSTATUS MPINI_OpenAdapterConfig(_Inout_ MiniportAdapter* Adapter);
// Sets the medium, interface type and packet filter and gives NDIS the general attributes;
// returns NdisMSetMiniportAttributes' status. PASSIVE_LEVEL.
NDIS_STATUS MPINI_SetGeneralAttributes(_In_ NDIS_HANDLE MiniportAdapterHandle, _Inout_ MiniportAdapter* Adapter);

// The OIDs the adapter answers, as NDIS learns them with the general attributes.
extern const NDIS_OID SupportedOidList[kMpSupportedOidListSize / sizeof(NDIS_OID)];

// ---------------------------------------------------------------------------------------------
// Adapter registry keywords (mpparam.cpp)

enum MpKeyword : ULONG
{
    MpKeyMaxDataSends = 0,
    MpKeyMaxDataReceives = 1,
    MpKeyMaxCtrlSends = 2,
    MpKeyCtrlSendSize = 3,
    MpKeyMaxCtrlReceives = 4,
    MpKeyCtrlReceiveSize = 5,
    MpKeyLLHeaderBytes = 6,
    MpKeyDebugMask = 7,
    MpKeyNumClients = 8,
    MpKeyReconfigDelay = 9,
    MpKeyNetCfgInstanceId = 10,
    MpKeyVlanId = 11,
    MpKeyQosPendingPackets = 12,
    MpKeyNetLuidIndex = 13,
    MpKeyModelId = 14,
    MpKeyDisableQos = 15,
    MpKeyDisableIpMode = 16,
    MpKeyNumTlpBuffers = 17,
    MpKeyTlpSize = 18,
    MpKeyEnableTlp = 19,
    MpKeyQuickTx = 20,
    MpKeyEnableMbimUl = 21,
    MpKeyEnableMbimDl = 22,
    MpKeyEnableDlTlp = 23,
    MpKeyDeviceClass = 24,
    MpKeyIgnoreErrors = 25,
    MpKeyMtuSize = 26,
    MpKeyTransmitTimer = 27,
    MpKeyDualIpFc = 28,
    MpKeyTlpMaxPackets = 29,
    MpKeyDeregister = 30,
    MpKeyDisableTimerResolution = 31,
    MpKeyEnableRmuxV1 = 32,
    MpKeyNdpSignature = 33,
    MpKeyMuxId = 34,
    MpKeyDlMaxPackets = 35,
    MpKeyDlAggregationSize = 36,
    MpKeyEnableMbim = 37,
    MpKeyRmuxDlMinPadding = 38,
    MpKeyBindIfId = 39,
    MpKeyBindEpType = 40,
    MpKeyDisableRmuxFc = 41,
    MpKeyMaxPendingRpxReqs = 42,
    MpKeyMaxPendingRpxReqsAgain = 43,
    MpKeySigStrDisconnectTimer = 44,
    MpKeywordCount = 45,
};

// The 45 keyword names, by index (entry 43 holds the same text as entry 42).
extern const NDIS_STRING AdapterKeywordTable[MpKeywordCount];

// NCM datagram-pointer signatures.
constexpr ULONG kMpNdpSignatureMbim = 0x00535049;   // "IPS" and a zero byte
constexpr ULONG kMpNdpSignatureVendor = 0x50444E56; // "VNDP"

// Reads keyword Index as an integer: missing gives Default and STATUS_UNSUCCESSFUL; present is
// clamped (unsigned) to Minimum..Maximum. PASSIVE_LEVEL.
NTSTATUS MPPARAM_ReadInteger(_In_ NDIS_HANDLE Configuration, _In_ ULONG Index, _Out_ PULONG Value,
                             _In_ ULONG Default, _In_ ULONG Minimum, _In_ ULONG Maximum);
// Reads keyword Index as a string into a pool copy (tag "VTDM") of its maximum length.
// PASSIVE_LEVEL.
NTSTATUS MPPARAM_ReadString(_In_ NDIS_HANDLE Configuration, _In_ ULONG Index, _Out_ PUNICODE_STRING Value);
// Reads every keyword of the table into the adapter, derives the values that follow from them
// and builds the TCP/IP interface key paths. PASSIVE_LEVEL.
NTSTATUS MPPARAM_ReadAdapterConfig(_In_ NDIS_HANDLE MiniportAdapterHandle, _Inout_ MiniportAdapter* Adapter);
