// The data path's services across the adapters of one physical modem and its control messages:
// the owner adapter whose transport device holds the shared data pipes and control channel, the
// transaction-id allocators, the sibling re-initialisation request, the synchronous request to the
// composite filter and the binding to the shared response event table, the control send queues,
// control sends and control reads.
//
// A group is the real data interface's adapter and its mux siblings (same base interface number
// and physical-device key). Control sends of every adapter of a group go to the owner's transport
// device; control reads go to the adapter's own.
#pragma once

#include <wdm.h>

#include "../miniport/mpadapter.h"

// One queued control message, allocated with room for the message (NdisAllocateMemoryWithTag,
// tag "VTOM"). Byte 4 of the message is its service, byte 5 its client id.
struct ControlSendItem
{
    LIST_ENTRY Link; // on the control send queue or the client-id wait queue
    ULONG Length;
    ULONG Reserved;
    UCHAR Message[1]; // Length bytes, the RpxMessage from its envelope on
};
static_assert(offsetof(ControlSendItem, Message) == 24, "a ControlSendItem is the message and 24 bytes");

// RPX envelope: interface type, u16 length of what follows, flags, service, client id.
constexpr ULONG kRpxEnvelopeSize = 6;
constexpr ULONG kRpxEnvelopeService = 4;
constexpr ULONG kRpxEnvelopeClientId = 5;
constexpr UCHAR kRpxControlService = 0;

// The synchronous filter request's bounce buffer.
constexpr ULONG kMpSyncIoctlBufferSize = 4096;
// The filter's device object as it answers IOCTL_VTDEV_GET_FILTER_DEVICE.
constexpr ULONG kMpFilterDeviceAnswerSize = 8;
// Response events and counters of the shared table: one per interface number below this.
constexpr ULONG kMpEventTableInterfaces = 255;
// The dispatch thread's wait slot of the response-available event.
constexpr ULONG kMpDispatchResponseSlot = 3;

// ---------------------------------------------------------------------------------------------
// Owner adapter, transaction ids, sibling re-initialisation

// What the filter told an adapter's transport device about its interface: its own and its base
// interface number, whether multiplexing is on and the physical-device key. An adapter without a
// transport device is a group of its own (Known FALSE).
struct MpGroupIdentity
{
    BOOLEAN Known;
    UCHAR Own;
    UCHAR Base;
    ULONG MuxFlag;
    ULONG64 Key;
};
// Any IRQL; takes no lock.
MpGroupIdentity MPUSB_GroupIdentity(_In_opt_ const MiniportAdapter* Adapter);
// The adapter is its group's owner (the primary of its device): multiplexing off, or its own
// interface is the base one.
BOOLEAN MPUSB_IsOwnOwner(_In_ const MpGroupIdentity& Id);
// Both are known and name the same base interface of the same physical device.
BOOLEAN MPUSB_SameGroup(_In_ const MpGroupIdentity& A, _In_ const MpGroupIdentity& B);

// The adapter whose transport device owns the physical data pipes for Adapter: the adapter itself
// unless its transport device is a mux interface of another base interface; then the first listed
// adapter of the same physical device whose own interface is that base. NULL when none is listed.
// The lookup takes no reference. Any IRQL up to DISPATCH_LEVEL; takes the adapter list lock.
MiniportAdapter* MPUSB_GetOwnerAdapter(_In_opt_ MiniportAdapter* Adapter);

// As MPUSB_GetOwnerAdapter, and the owner's remove lock is acquired under the adapter list lock
// (NULL as well when the owner is being freed). Release it with MPUSB_ReleaseOwnerAdapter. Any
// IRQL up to DISPATCH_LEVEL.
MiniportAdapter* MPUSB_ReferenceOwnerAdapter(_In_ MiniportAdapter* Adapter);
void MPUSB_ReleaseOwnerAdapter(_In_ MiniportAdapter* Adapter, _In_ MiniportAdapter* Owner);

// TRUE when no adapter of Adapter's group is connected. *Owner: the adapter itself, or with
// multiplexing on the last listed adapter of the physical device whose own interface is the base.
// Any IRQL up to DISPATCH_LEVEL; takes the adapter list lock.
BOOLEAN MPUSB_FindOwnerAdapter(_In_ MiniportAdapter* Adapter, _Out_ MiniportAdapter** Owner);

// The next control-service transaction id, 1..255, from the group owner's counter (the
// adapter's own when it is its own owner or no owner is listed). Any IRQL up to DISPATCH_LEVEL.
UCHAR MPUSB_NextCtlTransactionId(_In_ MiniportAdapter* Adapter);

// The next RPX transaction id, 1..65535, from the adapter's own counter. Any IRQL.
USHORT MPUSB_NextRpxTransactionId(_In_ MiniportAdapter* Adapter);

// Raises the re-initialisation request count of every adapter of the group (Adapter included)
// from 0 to 1. Any IRQL up to DISPATCH_LEVEL; takes the adapter list lock.
void MPUSB_RequestSiblingReinit(_In_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Requests to the composite filter

// Sends IoControlCode with Length bytes of Buffer (at most 4096) down the adapter's own device
// stack and waits for the answer, which is copied back over Buffer. STATUS_BUFFER_TOO_SMALL when
// the answer is longer than Length (nothing copied). PASSIVE_LEVEL.
NTSTATUS MPUSB_SyncDeviceIoctl(_In_ MiniportAdapter* Adapter, _In_ ULONG IoControlCode,
                               _Inout_updates_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                               _Out_ PULONG ReturnedLength);
IO_COMPLETION_ROUTINE MPUSB_SyncIoctlComplete;

// Asks the filter for its device object and binds the adapter's transport device to the shared
// response event record of that key. Success also when nothing was bound. PASSIVE_LEVEL.
NTSTATUS MPUSB_GetFilterDevice(_In_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Control queues, control sends and control reads

// Copies the message into a new ControlSendItem and queues it: on the client-id wait queue when
// its service is not 0 and its client id is 0, else on the control send queue; kicks the pump.
// STATUS_PENDING, or STATUS_UNSUCCESSFUL (nothing queued). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_QueueControlMessage(_In_ MiniportAdapter* Adapter,
                                   _In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length);

// As MPUSB_QueueControlMessage, and Record goes on the adapter's in-use OID record list unless it
// is on it already (a record off every list has its link pointing at itself). The caller holds
// the OID record lock. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_QueueRequestMessage(_In_ MiniportAdapter* Adapter,
                                   _In_reads_bytes_(Length) const VOID* Message, _In_ ULONG Length,
                                   _Inout_ OidRequestRecord* Record);

// Frees a ControlSendItem that is on no queue. Any IRQL up to DISPATCH_LEVEL.
void MPUSB_FreeControlSendItem(_In_ ControlSendItem* Item);

// Sends one message at once as IOCTL_VTDEV_SEND_CONTROL through the owner's transport device,
// counting it as outstanding for its service. STATUS_PENDING (handed over, or failed through the
// completion routine), STATUS_UNSUCCESSFUL when nothing could be sent. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS MPUSB_SendControlMessage(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const VOID* Message,
                                  _In_ ULONG Length);
IO_COMPLETION_ROUTINE MPUSB_ControlSendComplete;

// Lowers the adapter's outstanding count of Service by one, never below 0. Any IRQL.
void MPUSB_ReleaseOutstanding(_In_ MiniportAdapter* Adapter, _In_ UCHAR Service);

// Posts one IOCTL_VTDEV_READ_CONTROL into Buffer's data area on the adapter's own transport
// device. Returns the hand-over's status (STATUS_INSUFFICIENT_RESOURCES when no IRP could be
// allocated: nothing was sent). Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_PostControlRead(_In_ MiniportAdapter* Adapter, _Inout_ ControlReadBuffer* Buffer);
IO_COMPLETION_ROUTINE MPUSB_ControlReadComplete;

// ---------------------------------------------------------------------------------------------
// Routines of the transport layer used here that its header does not declare (yet).

// The driver-wide interface event table: per physical device (keyed by the composite filter's
// device object) a response-available event and counter per interface number.
struct InterfaceEventRecord;
void USBEVT_InitTable(void);
InterfaceEventRecord* USBEVT_GetOrCreateRecord(_In_ PVOID Key);
InterfaceEventRecord* USBEVT_FindRecord(_In_ PVOID Key);
// Frees one record, or every record when Record is NULL.
void USBEVT_FreeRecord(_In_opt_ InterfaceEventRecord* Record);
// The event and counter of interface InterfaceNumber for Device: its bound record's, or its own
// default ones while unbound. NULL for an interface number of 255 or more.
PKEVENT USBEVT_GetEvent(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber);
volatile LONG* USBEVT_GetCounter(_In_ PDEVICE_OBJECT Device, _In_ ULONG InterfaceNumber);
// Binds Device to the record of Key for the interface its control channel uses.
NTSTATUS USBEVT_BindDevice(_In_ PDEVICE_OBJECT Device, _In_ PDEVICE_OBJECT Key);

// The transport layer takes over the NDIS driver object's power dispatch (after registration).
void USBMAIN_HookDriverDispatch(_In_ PDRIVER_OBJECT DriverObject);

// ---------------------------------------------------------------------------------------------
// Send records, entry completion (send queueing and completion)
//
// Every NET_BUFFER of a list NDIS sends becomes one SendEntry of the list's SendRecord. An entry
// is completed exactly once, through MPUSB_NetBufferSendDone, by whoever took it off its queue
// (the framing, the QoS queues, the drains, the cancel); the list goes back to NDIS when its last
// entry is done. NDIS is never called with the send lock held: a list finished under the lock is
// parked on the adapter's done chain and handed to NDIS by MPUSB_FlushSendCompletions.

constexpr ULONG kMpTagSendRecord = '006N'; // "N600": send records with their entries
constexpr ULONG kMpTagArpReply = '1000';   // "0001": looped-back ARP replies

struct SendRecord;

// One NET_BUFFER of a SendRecord: the unit that is queued, framed and completed.
struct SendEntry
{
    LIST_ENTRY Link;       // on the pending queue, the flow-control hold list or a QoS flow queue
    PNET_BUFFER NetBuffer; // the packet
    SendRecord* Record;    // the record this entry is part of
    ULONG Index;           // position of the NET_BUFFER in its list
    ULONG Length;          // bytes of the packet as framed, QoS header included (set by the framing)
    ULONG Done;            // 1 once completed; changed under the send lock
};

// One NET_BUFFER_LIST in the driver's hands: one non-paged allocation (tag "N600") holding the
// record and EntryCount entries.
struct SendRecord
{
    MiniportAdapter* Adapter;
    PNET_BUFFER_LIST NetBufferList;
    ULONG EntryCount;        // NET_BUFFERs of the list, at least 1
    volatile LONG DoneCount; // entries completed
    ULONG SentBytes;         // sum of the lengths of the completed entries
    ULONG RefusedCount;      // entries the IP-only check kept from the modem; under the send lock
    NDIS_STATUS Status;      // the list's completion status: set with MPUSB_SetSendStatus only
    ULONG Reserved;
    SendEntry Entries[1]; // EntryCount entries
};
static_assert(offsetof(SendRecord, Entries) == 40, "a SendRecord head is 40 bytes");

// Bytes of a SendRecord with Entries entries.
constexpr SIZE_T MpSendRecordSize(ULONG Entries)
{
    return offsetof(SendRecord, Entries) + (SIZE_T)Entries * sizeof(SendEntry);
}

// Records Status as the list's outcome. A failure sticks: once a record holds a failure status a
// later success does not replace it, so a list with a lost packet never reports success. Any
// IRQL; lock-free. Inline: every packet's completion records its status, almost always success,
// which changes nothing.
inline void MPUSB_SetSendStatus(_Inout_ SendRecord* Record, _In_ NDIS_STATUS Status)
{
    if (Status == NDIS_STATUS_SUCCESS)
        return;
    InterlockedCompareExchange((volatile LONG*)&Record->Status, (LONG)Status, (LONG)NDIS_STATUS_SUCCESS);
}

// Completes one entry: its record's sent bytes grow by its length, the adapter's pending count
// drops, and when every entry of the record is done the record is completed with its status.
// TakeSendLock: TRUE when the caller does not hold the send lock (the lists finished are then
// handed to NDIS before returning); FALSE when it does (the caller calls
// MPUSB_FlushSendCompletions after releasing the lock). TransportDevice and Irp are unused.
// Returns STATUS_MORE_PROCESSING_REQUIRED. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MPUSB_NetBufferSendDone(_In_opt_ PDEVICE_OBJECT TransportDevice, _In_opt_ PIRP Irp,
                                 _Inout_ SendEntry* Entry, _In_ BOOLEAN TakeSendLock);

// Completes a record whose entries are all done: statistics, the list's status, and the list
// parked on the adapter's done chain with its record, which MPUSB_FlushSendCompletions frees.
// The send lock is held.
void MPUSB_CompleteSendRecord(_Inout_ MiniportAdapter* Adapter, _In_ _Frees_ptr_ SendRecord* Record,
                              _In_ NDIS_STATUS Status);

// Completes one list to NDIS at once: statistics (with the record's counts when Record is given),
// the list's status, NdisMSendNetBufferListsComplete, and the record freed. No lock held;
// DispatchLevel tells NDIS the caller runs at DISPATCH_LEVEL.
void MPUSB_CompleteNbl(_Inout_ MiniportAdapter* Adapter, _In_ PNET_BUFFER_LIST NetBufferList,
                       _In_ NDIS_STATUS Status, _In_ BOOLEAN DispatchLevel, _In_opt_ _Frees_ptr_opt_ SendRecord* Record);

// Frees the records of the lists parked on the done chain and hands the lists to NDIS in one
// call. Call it after releasing the send lock wherever entries were completed under it. Any IRQL up to DISPATCH_LEVEL; takes the send
// lock briefly.
void MPUSB_FlushSendCompletions(_Inout_ MiniportAdapter* Adapter);

// MPUSB_FlushSendCompletions in two halves, for a caller that already holds the send lock for
// other work: the chain taken off the adapter under the lock (NULL when empty), then handed to
// NDIS with no lock held.
PNET_BUFFER_LIST MPUSB_TakeSendCompletionsLocked(_Inout_ MiniportAdapter* Adapter);
void MPUSB_GiveSendCompletions(_Inout_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER_LIST Chain);

// ---------------------------------------------------------------------------------------------
// Receive path: data reads into the receive records and their indication to NDIS

// Indications outstanding this close to MPMaxDataReceives are worth a warning on return.
constexpr ULONG kMpRxWarnMarginFirst = 30;  // warn when this close to running out of records
constexpr ULONG kMpRxWarnMarginSecond = 2;

// Posts one IRP_MJ_READ of 4096 bytes into the record's data area on the adapter's own transport
// device (the record is on the in-flight read list). The record's IRP is made on first use and
// reused after; when none can be made the record stays on the in-flight list without a request
// and the result is STATUS_INSUFFICIENT_RESOURCES. Otherwise the transport device's answer: a
// failure means the read was completed at once. Any IRQL up to DISPATCH_LEVEL; no lock held.
NTSTATUS MPUSB_PostDataRead(_In_ MiniportAdapter* Adapter, _Inout_ ReceiveRecord* Record);
NTSTATUS MPUSB_PostDataReadIrp(_In_ MiniportAdapter* Adapter, _Inout_ ReceiveRecord* Record);
// A data read finished: its packet is indicated to NDIS, or its record goes back to the free list
// with the drop counted. Runs in the transport device's completion thread (PASSIVE_LEVEL); takes
// the receive lock.
IO_COMPLETION_ROUTINE MPUSB_DataReadComplete;
// The record whose read IRP is Irp, unlinked from the in-flight read list (reads posted -1), or
// NULL. The receive lock is held.
ReceiveRecord* MPUSB_FindReadRecord(_Inout_ MiniportAdapter* Adapter, _In_ PIRP Irp);
// Sets the IPv4 or IPv6 flag and frame type of a received list from the IP version nibble of its
// first byte. Any IRQL.
void MPUSB_SetRxFrameType(_In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length,
                          _Inout_ PNET_BUFFER_LIST NetBufferList);

// ---------------------------------------------------------------------------------------------
// IP-only Ethernet emulation (IP mode on an 802.3 medium)

constexpr ULONG kMpEthHeaderSize = 14;
constexpr ULONG kMpEthTypeOffset = 12;
constexpr ULONG kMpArpFrameSize = 42; // the Ethernet header and the ARP fields for IPv4
constexpr USHORT kMpEthTypeIpv4 = 0x0800;
constexpr USHORT kMpEthTypeIpv6 = 0x86DD;
constexpr USHORT kMpEthTypeArp = 0x0806;

// QoS header sizes.
constexpr ULONG kMpQosHeaderShort = 6;
constexpr ULONG kMpQosHeaderLong = 8;
constexpr ULONG kMpQosHeaderFormatLong = 2;

// Bytes of the QoS header in front of each uplink packet: 0 when it is not granted, else 6, or 8
// with header format 2. Any IRQL. Inline: the uplink asks for it several times per packet.
inline ULONG MPUSB_QosHeaderSize(_In_ const MiniportAdapter* Adapter)
{
    if (Adapter->QosHeaderGranted == 0)
        return 0;
    return Adapter->QosHeaderFormat == kMpQosHeaderFormatLong ? kMpQosHeaderLong : kMpQosHeaderShort;
}

// The uplink check of one frame: Frame starts with the QoS header when it is granted and *Length
// counts it. IPv4 (while an IPv4 address is assigned) and IPv6 (while the IPv6 settings are
// valid) lose their 14-byte Ethernet header and *Length drops by 14: TRUE, send it. Anything else,
// ARP included (answered here while an IPv4 address is assigned), and frames too short for an
// Ethernet header: FALSE, do not send it. The thread that frames the packet; no lock.
BOOLEAN MPUSB_StripEthernetHeader(_In_ MiniportAdapter* Adapter, _Inout_updates_bytes_(*Length) PUCHAR Frame,
                                  _Inout_ PULONG Length);
// Answers an ARP request of the host (Frame is the Ethernet frame) when the rules say so.
void MPUSB_ProcessArpRequest(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Frame,
                             _In_ ULONG Length);
// Builds the reply to an ARP request and loops it back into the adapter's own receive path
// (IOCTL_VTDEV_LOOPBACK_DATA_PKT). No reply without memory. Any IRQL up to DISPATCH_LEVEL.
void MPUSB_LoopbackArpReply(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Frame,
                            _In_ ULONG Length);
IO_COMPLETION_ROUTINE MPUSB_LoopbackComplete;

// ---------------------------------------------------------------------------------------------
// Uplink aggregation and framings
//
// Every uplink packet is copied into the current AggregationBuffer (the head of the adapter's free
// buffer list) behind the granted framing - RMUX, else NCM/MBIM NTB16, else TLP, else raw IP -
// each packet optionally led by a QoS header. The packet is completed to NDIS right after the
// copy; the buffer goes to the owner's transport device as one IRP_MJ_WRITE when the next packet
// does not fit, at VTDriverTLPMaxPackets, at 1022 datagrams of an NTB16, when the flush timer
// fires, and after every packet in raw mode. The write's completion only recycles the buffer.

constexpr ULONG kMpTagAggregation = '1001'; // "1001": aggregation buffer data
constexpr ULONG kMpTagPacketCopy = '106N';  // "N601": packet copies made outside an aggregate

constexpr ULONG kMpAggregationSlack = 1600;     // the data area is this much longer than the aggregate
constexpr ULONG kMpNtbMaxDatagrams = 1022;      // datagrams of one NTB16
constexpr ULONG kMpNtbMaxBlockLength = 0xFFFF;  // NTB16 lengths and offsets are 16 bits
constexpr ULONG kMpNtbSequenceWrap = 0xFFFF;    // sequence numbers run 0..0xFFFE
constexpr ULONG kMpDefaultAggregationBuffers = 64;

// Answers of MPUSB_AggregateHasRoom.
constexpr ULONG kMpAggFlushFirst = 0; // the current buffer must be written before this packet
constexpr ULONG kMpAggFits = 1;
constexpr ULONG kMpAggNoBuffer = 3;   // every buffer is being written

// The uplink wire formats, all as they stand in the aggregate (little-endian unless marked).
#pragma pack(push, 1)
struct QosHeader
{
    UCHAR Version;  // 1
    UCHAR Reserved; // 0
    ULONG FlowId;   // the packet's QoS flow id, 0 for the default flow
    USHORT Pad;     // 0; present only with QoS header format 2
};
struct TlpHeader
{
    USHORT Length; // bytes of the payload that follows
};
struct RmuxHeader
{
    UCHAR PadAndFlags; // pad count in bits 0-5, bit 7 the command flag (0: data)
    UCHAR MuxId;
    USHORT Length;     // payload + pad, big-endian
};
struct UplinkNth16
{
    UCHAR Signature[4]; // "NCMH"
    USHORT HeaderLength; // 12
    USHORT Sequence;
    USHORT BlockLength;  // 12 + all datagrams + the NDP16
    USHORT NdpIndex;     // offset of the NDP16 from the block's start
};
struct UplinkNdp16
{
    ULONG Signature;      // the adapter's NDP signature ("IPS" + mux id, or "VNDP")
    USHORT Length;        // 4n + 12
    USHORT NextNdpIndex;  // 0
    USHORT Pairs[1][2];   // n (offset from the block's start, length) pairs, then a zero pair
};
#pragma pack(pop)
static_assert(sizeof(QosHeader) == 8 && offsetof(QosHeader, FlowId) == 2, "QosHeader layout");
static_assert(sizeof(TlpHeader) == 2, "TlpHeader layout");
static_assert(sizeof(RmuxHeader) == 4 && offsetof(RmuxHeader, Length) == 2, "RmuxHeader layout");
static_assert(sizeof(UplinkNth16) == 12 && offsetof(UplinkNth16, NdpIndex) == 10, "NTH16 layout");
static_assert(offsetof(UplinkNdp16, Pairs) == 8, "NDP16 layout");
static_assert(offsetof(UplinkNdp16, Pairs) + 4 * (kMpNtbMaxDatagrams + 1) <= kMpNdpAreaSize,
              "the NDP area holds the most datagrams and the zero pair");

// Makes the adapter's pool of aggregation buffers once (VTDriverNumTLPBuffers when configured,
// else 64): each a data area of VTDriverTLPSize + 1600 bytes (tag "1001") and a write IRP. A slot
// without data is skipped; the first slot without an IRP ends the pool. Success at once when the
// pool exists; STATUS_UNSUCCESSFUL when not one buffer could be made. PASSIVE_LEVEL; takes the
// send lock.
NTSTATUS MPUSB_AllocAggregationBuffers(_Inout_ MiniportAdapter* Adapter);

// Whether a packet of Length bytes (QoS header included) fits the current buffer: kMpAggFits,
// kMpAggFlushFirst or kMpAggNoBuffer. TakeSendLock: FALSE when the caller holds the send lock.
// Any IRQL up to DISPATCH_LEVEL.
ULONG MPUSB_AggregateHasRoom(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN TakeSendLock, _In_ ULONG Length);

// The length (QoS header included) of the first entry of the SendEntry queue at QueueHead; 0 when
// the queue is empty or the packet cannot be measured. The caller guards the queue. Up to
// DISPATCH_LEVEL.
ULONG MPUSB_GetQueuedPacketLength(_In_ MiniportAdapter* Adapter, _In_ PLIST_ENTRY QueueHead);

// The packet's length with the QoS header when it is granted, also written to *Length when given;
// 0 for an empty or unmappable NET_BUFFER. Up to DISPATCH_LEVEL; no lock.
ULONG MPUSB_GetNbLength(_In_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer, _Out_opt_ PULONG Length);

// Copies the packet into Destination behind room for the QoS header, at most Capacity bytes in
// all (a longer packet keeps its leading bytes); *Length = bytes copied + the QoS header size.
// Without Destination a buffer of the packet's length is allocated (tag "N601"; the caller frees
// it). Returns the destination, or NULL (and *Length 0) when nothing was copied. Up to
// DISPATCH_LEVEL; no lock.
PUCHAR MPUSB_CopyNbToBuffer(_In_ MiniportAdapter* Adapter, _In_opt_ PNET_BUFFER NetBuffer, _Out_ PULONG Length,
                            _Out_writes_bytes_opt_(Capacity) PUCHAR Destination, _In_ ULONG Capacity);

// The worker's send kick without the QoS header: moves pending entries into the aggregation while
// buffers take them, writing full buffers on the way; fails them while the adapter is not
// operational, in low power or paused. With every buffer in flight it sleeps 200 us and returns
// (the next write completion kicks again). TRUE when a packet was added. PASSIVE_LEVEL (the
// worker); takes the send lock.
BOOLEAN MPUSB_DrainToAggregate(_Inout_ MiniportAdapter* Adapter);

// Entry given: frames its packet into the current buffer (QoS flow id FlowId when FlowIdValid)
// and completes the entry; a packet that cannot be framed is completed as sent and dropped.
// Entry NULL: writes the current buffer when it holds anything. PASSIVE_LEVEL (the worker or the
// QoS scheduler, one filler at a time); takes the send lock; the entry is off every queue.
void MPUSB_AggregatePacket(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                           _Inout_opt_ SendEntry* Entry);
// As MPUSB_AggregatePacket, but a list it finishes stays on the done chain (a write hands the
// chain over before it goes out): a caller that adds packets one after another hands NDIS a batch
// with MPUSB_FlushSendCompletions, at the latest before it waits.
void MPUSB_AggregatePacketKeepDone(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                                   _Inout_opt_ SendEntry* Entry);
// A buffer that stays current after an add and the entry just added to it, kept by the adder
// until its next hold of the send lock, where the buffer goes back at the head of the free list
// and the entry is done (MPUSB_HandBackAggregateLocked): one hold per packet instead of two.
// ArmWhenBack is for an adder that is not the thread that flushes at the timer's expiry: such an
// expiry may come while the buffer is away and find nothing to write, so the timer is armed only
// once the buffer is back, after that hold (MPUSB_ArmHandedBackAggregate). The worker's own drain
// arms it at the add: its expiry is served by the same thread, after the drain.
struct AggHandBack
{
    AggregationBuffer* Buffer = NULL;
    SendEntry* Entry = NULL;
    BOOLEAN ArmWhenBack = FALSE;
    BOOLEAN Back = FALSE; // handed back with ArmWhenBack, the timer not yet armed
};

// MPUSB_AggregatePacketKeepDone with an entry, in two halves for a caller that checks the room
// under the send lock: the current buffer taken off the free list in that hold (NULL when none is
// free), then the packet added into it with no lock held. With HandBack, a buffer that stays
// current is left there for the caller's next hold instead of going back in a hold of its own.
AggregationBuffer* MPUSB_TakeCurrentAggregateLocked(_Inout_ MiniportAdapter* Adapter);
void MPUSB_AggregateIntoTaken(_Inout_ MiniportAdapter* Adapter, _In_ ULONG FlowId, _In_ UCHAR FlowIdValid,
                              _Inout_ SendEntry* Entry, _Inout_opt_ AggregationBuffer* Buffer,
                              _Inout_opt_ AggHandBack* HandBack = NULL);
// The hand-back's buffer (when it holds one) back as the current one, its entry completed with
// success. Send lock held.
void MPUSB_HandBackAggregateLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack);
// Arms the flush timer for a buffer handed back with ArmWhenBack since the last call. No lock
// held; up to DISPATCH_LEVEL.
void MPUSB_ArmHandedBackAggregate(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack);

// Completion of an aggregate write (context: the AggregationBuffer): the buffer is reset and goes
// to the tail of the free list, and the sender is woken. The transport device's completion
// thread (PASSIVE_LEVEL); takes the send lock. STATUS_MORE_PROCESSING_REQUIRED.
IO_COMPLETION_ROUTINE MPUSB_AggregateWriteComplete;

// Arms the flush timer for VTDriverTransmitTimer ms unless an expiry is already pending; an armed
// timer holds a remove-lock reference and a timer reference. Up to DISPATCH_LEVEL.
void MPUSB_StartFlushTimer(_Inout_ MiniportAdapter* Adapter);
// Cancels a pending flush timer and gives back what it held. Up to DISPATCH_LEVEL.
void MPUSB_CancelFlushTimer(_Inout_ MiniportAdapter* Adapter);
// The flush timer's DPC (context: the adapter): sets the worker's TxFlushEvent. DISPATCH_LEVEL.
KDEFERRED_ROUTINE MPUSB_FlushTimerDpc;

// Halt's drain of the uplink: waits (2 ms steps) until no aggregate write is in flight, then frees
// every buffer (Free) or empties it, and completes whatever is left on the pending queue.
// PASSIVE_LEVEL; takes the send lock.
void MPUSB_FlushAllSends(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN Free);

// ---------------------------------------------------------------------------------------------
// IP configuration of a connected session (mpip.cpp): the interface's unicast addresses and
// default routes from the runtime settings, through the IP helper functions on the adapter's
// NetLuid, and the "NameServer" values under its Tcpip and Tcpip6 interface keys. Only with NDIS
// 6.20 and the WirelessWan medium. Every routine runs at PASSIVE_LEVEL and takes only the
// adapter's IpOwnedLock, never across a call into the IP stack or the registry.

// At the end of a connect: addresses, then default routes. The worker thread.
void MPIP_ApplyIpSettings(_In_ MiniportAdapter* Adapter);
// At link down: deletes the addresses and default routes the driver itself created.
void MPIP_RemoveIpSettings(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_TraceInterface(_In_ MiniportAdapter* Adapter);
// IPv4 step, ending with its IPv6 twin; the status is the IPv4 one.
NTSTATUS MPIP_SetIpv4Address(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_SetIpv6Address(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_SetIpv4DefaultRoute(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_SetIpv6DefaultRoute(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_DeleteIpv4Addresses(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_DeleteIpv6Addresses(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_DeleteIpv4Routes(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_DeleteIpv6Routes(_In_ MiniportAdapter* Adapter);

// Family values of MPIP_ClearNameServer.
constexpr ULONG kMpIpFamilyBoth = 0;
constexpr ULONG kMpIpFamilyV4 = 4;
constexpr ULONG kMpIpFamilyV6 = 6;
// On connect in IP mode: the received DNS servers of each valid family. STATUS_UNSUCCESSFUL
// without NDIS 6.20 or outside IP mode.
NTSTATUS MPIP_WriteNameServers(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_WriteIpv4NameServer(_In_ MiniportAdapter* Adapter);
NTSTATUS MPIP_WriteIpv6NameServer(_In_ MiniportAdapter* Adapter);
// Empties "NameServer" of family 4, 6 or both (0); the status of the last write made.
NTSTATUS MPIP_ClearNameServer(_In_ MiniportAdapter* Adapter, _In_ ULONG Family);
