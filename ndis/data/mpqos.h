// QoS on the uplink, when the modem grants the QoS header: the classifier thread sorts every
// pending SendEntry onto a QosFlow by the QosFilters the modem attached to its flows, the
// scheduler thread serves the flows round-robin into the uplink aggregation with each packet's
// flow id in its QosHeader, and the QoS control thread is the host side of RPX service 4 (two
// clients per adapter, bound to the data endpoint, reporting flow events that create, change,
// enable, disable and delete flows and their filters).
//
// Locks: every flow list, flow queue, filter list, fragment list and the precedence list change
// only under the adapter's send lock; the control thread parses a flow event without locks (the
// new records are its own) and applies it under the send lock.
#pragma once

#include <ndis.h>

struct MiniportAdapter;
struct SendEntry;

// ---------------------------------------------------------------------------------------------
// Constants

constexpr ULONG kMpQosClassifyBufferSize = 1614; // the classification buffer, QoS header room included
constexpr ULONG kMpQosHexDumpBytes = 54;         // bytes of a classified packet that go to the trace
constexpr USHORT kMpQosNoPrecedence = 256;       // precedence of a filter whose rule has none
constexpr UCHAR kMpQosProtocolAny = 0;
constexpr UCHAR kMpQosProtocolTcpOrUdp = 253;
constexpr UCHAR kMpQosProtocolIcmp = 1;
constexpr UCHAR kMpQosProtocolTcp = 6;
constexpr UCHAR kMpQosProtocolUdp = 17;
constexpr UCHAR kMpQosProtocolIcmpv6 = 58;
constexpr ULONG kMpQosEthernetHeaderSize = 14; // in front of the IP header on the 802.3 medium
// Fragment records a filter keeps at most; a further first fragment evicts the oldest.
constexpr ULONG kMpQosMaxFragmentRecords = 64;
constexpr ULONG kMpTagQosClassifierWait = '1SOQ'; // "QOS1": the classifier thread's wait blocks
constexpr ULONG kMpTagQosSchedulerWait = '2SOQ';  // "QOS2": the scheduler thread's wait blocks

// States of a QosFlow.
enum MpQosFlowState : ULONG
{
    MpQosFlowActive = 0,
    MpQosFlowIdle = 1,
    MpQosFlowDisabled = 2,
    MpQosFlowDeleted = 3, // or the default flow parked on the deleted-flow list
};

// The flow buckets of the adapter, in search order.
enum MpQosBucket : ULONG
{
    MpQosBucketActive = 0,
    MpQosBucketIdle = 1,
    MpQosBucketDisabled = 2,
    MpQosBucketCount = 3,
};

// Flow events of the modem's flow-info block.
enum MpQosFlowEvent : UCHAR
{
    MpQosEventNone = 0,
    MpQosEventAdd = 1,
    MpQosEventReplaceFilters = 2,
    MpQosEventDelete = 3,
    MpQosEventAddAgain = 4,
    MpQosEventEnable = 5,
    MpQosEventDisable = 6,
};

// ---------------------------------------------------------------------------------------------
// Records

// One port range condition: present, first port, range (a port p matches when
// first <= p <= first + range, the sum in 32 bits).
struct QosPortRange
{
    UCHAR Present;
    USHORT First;
    USHORT Range;
};

struct QosFlow;

// One uplink classification rule of a flow (pool tag "VTDM", zero-filled, then filled from the
// filter rule's sub-TLVs). A condition whose field (or present byte) is 0 is not tested;
// the IP version always is. Addresses, ports and the flow label are numbers in host order except
// the IPv6 addresses and masks, which stay in network order.
struct QosFilter
{
    LIST_ENTRY Link;            // the owning flow's filter list (first, the event's list of new filters)
    UCHAR FilterIndex;          // traces only
    UCHAR IpVersion;            // 4 or 6
    ULONG Ipv4Source;
    ULONG Ipv4SourceMask;
    ULONG Ipv4Destination;
    ULONG Ipv4DestinationMask;
    UCHAR Protocol;             // 0 any, 253 TCP or UDP, else the IPv4 protocol number
    UCHAR TosValue;
    UCHAR TosMask;
    QosPortRange TcpSource;
    QosPortRange TcpDestination;
    QosPortRange UdpSource;
    QosPortRange UdpDestination;
    UCHAR IcmpTypePresent;
    UCHAR IcmpType;
    UCHAR IcmpCodePresent;
    UCHAR IcmpCode;
    QosPortRange TransportSource;      // TCP and UDP alike
    QosPortRange TransportDestination;
    QosFlow* Flow;              // the owning flow, set when attached
    USHORT Precedence;          // kMpQosNoPrecedence when none; below it: on the precedence list
    USHORT FilterId;            // traces only
    LIST_ENTRY PrecedenceLink;  // on the adapter's precedence list (points at itself when not)
    UCHAR Ipv6Source[16];
    UCHAR Ipv6SourcePrefixLength;      // 0: condition off
    UCHAR Ipv6Destination[16];
    UCHAR Ipv6DestinationPrefixLength;
    UCHAR NextHeader;           // the protocol again, for IPv6 packets
    UCHAR TrafficClassValue;    // condition applies when not 0
    UCHAR TrafficClassMask;
    ULONG FlowLabel;            // condition applies when not 0
    UCHAR Ipv6SourceMask[16];
    UCHAR Ipv6DestinationMask[16];
    LIST_ENTRY FragmentList;    // QosFragmentRecords of first fragments this filter matched
    ULONG FragmentCount;        // records on FragmentList
};

// The first fragment of a datagram that a filter matched (untagged pool, zero-filled).
struct QosFragmentRecord
{
    LIST_ENTRY Link;
    UCHAR IpVersion;
    union
    {
        struct
        {
            ULONG Source;
            ULONG Destination;
            UCHAR Protocol;
            USHORT Identification; // as it stands in the header
        } V4;
        struct
        {
            UCHAR Source[16];
            UCHAR Destination[16];
            ULONG Identification; // from the fragment header, host order
            UCHAR UpperLayer;
        } V6;
    };
};

// One QoS flow of the modem (pool tag "VTDM"; the default flow, id 0, lives in the adapter).
struct QosFlow
{
    LIST_ENTRY Link;       // in one bucket or on the deleted-flow list
    ULONG FlowId;
    LIST_ENTRY FilterList; // QosFilter, in attach order
    LIST_ENTRY Queue;      // SendEntry, oldest first
    ULONG State;           // MpQosFlowState
};

// What the IPv4 parser found (zero-filled first). Ports are read only for TCP and UDP, the ICMP
// type and code only for ICMP, and only when they lie within the packet's bytes.
struct QosIpv4HeaderInfo
{
    UCHAR Version;
    UCHAR HeaderLength; // bytes (IHL x 4)
    UCHAR Tos;
    USHORT TotalLength;
    USHORT Identification; // as stored in the header
    UCHAR Flags;           // the top three bits of byte 6; bit 0 is more-fragments
    USHORT FragmentOffset; // 8-byte units
    UCHAR Protocol;
    ULONG Source;          // host order
    ULONG Destination;
    USHORT SourcePort;
    USHORT DestinationPort;
    UCHAR IcmpType;
    UCHAR IcmpCode;
    UCHAR HeaderComplete; // the 20 bytes of the fixed header and IHL x 4 were there
    UCHAR PortsRead;      // TCP or UDP ports lay within the packet
    UCHAR IcmpRead;       // ICMP type and code lay within the packet
};

// What the IPv6 parser found (zero-filled first).
struct QosIpv6HeaderInfo
{
    UCHAR Version;
    UCHAR TrafficClass;
    ULONG FlowLabel; // the 20-bit field, host order
    USHORT PayloadLength;
    UCHAR NextHeader; // of the fixed header
    UCHAR HopLimit;
    UCHAR Source[16];
    UCHAR Destination[16];
    USHORT SourcePort;
    USHORT DestinationPort;
    UCHAR MoreFragments;
    USHORT FragmentOffset;  // from a fragment header, 8-byte units
    ULONG Identification;   // from a fragment header, host order
    UCHAR UpperLayer;       // 6, 17 or 58 when the header walk reached one of them, else 0
    UCHAR HeaderComplete;   // the 40-byte fixed header was there
    UCHAR Fragmented;       // a fragment header was found
    UCHAR PortsRead;
};

// The thread fields of one QoS thread (classifier, scheduler or control). The stop, exit and kick
// events are notification events; the wait array is the thread's two-object wait.
struct QosThreadBlock
{
    HANDLE Handle;            // kept between creation and referencing
    PKTHREAD Thread;          // referenced thread object
    KEVENT StartedEvent;
    KEVENT ExitEvent;         // set by the thread as its last act, on every path
    KEVENT StopEvent;
    KEVENT KickEvent;         // unused by the control thread
    PVOID WaitArray[2];       // {stop event, kick event} (control: {stop, the record's message event})
    volatile LONG Stoppers;   // callers inside the stop, changed atomically
    NTSTATUS StartStatus;     // what the thread reported with its started event
    volatile LONG Running;    // 1 while the thread serves its loop
};

// ---------------------------------------------------------------------------------------------
// Adapter set-up (the adapter constructor)

// Empty buckets, deleted-flow and precedence lists, the default flow on the deleted-flow list,
// the threads' events and wait arrays. PASSIVE_LEVEL, once, at construction.
void MPQOS_InitializeAdapter(_Inout_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Classification (send lock held unless said otherwise)

// The classification step of the classifier thread. PASSIVE_LEVEL; takes the send lock.
void MPQOS_ClassifyPendingSends(_Inout_ MiniportAdapter* Adapter);
void MPQOS_EnqueueToFlow(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry,
                         _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length);
BOOLEAN MPQOS_MatchPrecedenceFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry,
                                     _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length);
// Data and Length describe the classification buffer (QoS header room first).
BOOLEAN MPQOS_MatchIpv4Filter(_In_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter,
                              _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length);
// Header and Length describe the IP packet itself.
BOOLEAN MPQOS_MatchIpv6Filter(_In_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter,
                              _In_reads_bytes_(Length) const UCHAR* Header, _In_ ULONG Length);
// Every read stays within Length bytes of Header. Any IRQL; no lock.
void MPQOS_ParseIpv4Header(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Header,
                           _In_ ULONG Length, _Out_ QosIpv4HeaderInfo* Info);
void MPQOS_ParseIpv6Header(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Header,
                           _In_ ULONG Length, _Out_ QosIpv6HeaderInfo* Info);
// Info is a QosIpv4HeaderInfo or a QosIpv6HeaderInfo as IpVersion says.
void MPQOS_AddFragmentRecord(_In_ MiniportAdapter* Adapter, _In_ UCHAR IpVersion, _In_ const VOID* Info,
                             _Inout_ QosFilter* Filter);
QosFragmentRecord* MPQOS_FindFragmentRecord(_In_ MiniportAdapter* Adapter, _In_ UCHAR IpVersion,
                                            _In_ const VOID* Info, _In_ PLIST_ENTRY FragmentList);
void MPQOS_FreeFragmentList(_Inout_ PLIST_ENTRY FragmentList);
// The first PrefixLength bits (network order) of a 16-byte mask. Any IRQL; no lock.
void MPQOS_PrefixLengthToMask(_In_opt_ MiniportAdapter* Adapter, _In_ UCHAR PrefixLength,
                              _Out_writes_bytes_(16) PUCHAR Mask);

// ---------------------------------------------------------------------------------------------
// Flows and the scheduler

// Start and stop at PASSIVE_LEVEL only; the classifier starts and stops the scheduler.
NTSTATUS MPQOS_StartClassifierThread(_Inout_ MiniportAdapter* Adapter);
NTSTATUS MPQOS_StartSchedulerThread(_Inout_ MiniportAdapter* Adapter);
NTSTATUS MPQOS_StopSchedulerThread(_Inout_ MiniportAdapter* Adapter);
// Scheduler first, then the classifier (whose exit flushes every flow).
NTSTATUS MPQOS_StopThreads(_Inout_ MiniportAdapter* Adapter);
KSTART_ROUTINE MPQOS_ClassifierThread;
KSTART_ROUTINE MPQOS_SchedulerThread;

// The worker's transmit kick: TRUE when the classifier runs and was kicked; FALSE when the worker
// must drain the pending queue itself. Up to DISPATCH_LEVEL.
BOOLEAN MPQOS_KickClassifier(_Inout_ MiniportAdapter* Adapter);
// Sets the scheduler's kick event while the QoS header is granted; TRUE when the scheduler thread
// runs to serve it. Up to DISPATCH_LEVEL.
BOOLEAN MPQOS_KickScheduler(_Inout_ MiniportAdapter* Adapter);

// One scheduler pass. PASSIVE_LEVEL (the scheduler thread); takes the send lock.
void MPQOS_DrainFlowsAggregated(_Inout_ MiniportAdapter* Adapter);
// Takes the first entry of Queue; *Sent FALSE when it was failed (the adapter not operational).
// Send lock held.
SendEntry* MPQOS_DequeueAggregatedPacket(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Queue,
                                         _Out_ PBOOLEAN Sent);
BOOLEAN MPQOS_CleanupDrainedFlows(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN TakeLock);
// Frees every flow and filter and fails every queued packet. Up to DISPATCH_LEVEL; takes the send
// lock.
void MPQOS_FlushAllFlows(_Inout_ MiniportAdapter* Adapter);
// Fails every packet queued on a flow; flows and filters stay. Up to DISPATCH_LEVEL; takes the
// send lock.
void MPQOS_FailQueuedPackets(_Inout_ MiniportAdapter* Adapter);
void MPQOS_SetQosEnabled(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Value);
void MPQOS_AttachFiltersToFlow(_Inout_ MiniportAdapter* Adapter, _Inout_ QosFlow* Flow, _Inout_ PLIST_ENTRY NewFilters);
void MPQOS_InsertPrecedenceFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Filters);
void MPQOS_RemovePrecedenceFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Filters);
void MPQOS_FreeFlowFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Filters);
QosFlow* MPQOS_FindFlowById(_In_ MiniportAdapter* Adapter, _In_ ULONG FirstBucket, _In_ ULONG LastBucket,
                            _In_ ULONG FlowId);

// ---------------------------------------------------------------------------------------------
// QoS control client (RPX service 4)

struct ControlRecord;

NTSTATUS MPQOS_StartControlThread(_Inout_ MiniportAdapter* Adapter);
// The modem forgot its clients (RPX state reset): the control record's ids are cleared without a
// release, which could take the numbers from clients the modem has given them to since. Up to
// DISPATCH_LEVEL; takes the adapter list lock.
void MPQOS_ForgetClientIds(_Inout_ MiniportAdapter* Adapter);
NTSTATUS MPQOS_StopControlThread(_Inout_ MiniportAdapter* Adapter);
KSTART_ROUTINE MPQOS_ControlThread;
// Queue the requests on the control queue. Family 4 goes out on the main client id, 6 on the
// second. Up to DISPATCH_LEVEL.
void MPQOS_SendIpFamilyPreference(_Inout_ MiniportAdapter* Adapter, _In_ ControlRecord* Record, _In_ UCHAR Family);
void MPQOS_EnableEventReport(_Inout_ MiniportAdapter* Adapter, _In_ ControlRecord* Record);
// One received QoS message: its copy without the envelope. PASSIVE_LEVEL (the control thread).
void MPQOS_HandleRpxMessage(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Message,
                            _In_ ULONG Length);
void MPQOS_TraceResult(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Tlvs, _In_ ULONG Length);
void MPQOS_HandleFamilyPreferenceResp(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Tlvs,
                                      _In_ ULONG Length);
void MPQOS_HandleEventReportInd(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Tlvs,
                                _In_ ULONG Length);
// Parses and applies one flow-info block. Adapter-based so that it can run without a record.
void MPQOS_ProcessFlowEvent(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Value,
                            _In_ ULONG Length);
// Fills Filter from the rule's sub-TLVs: Length is the rule's own length, which
// the walk counts down by each sub-TLV's fixed size; Available bounds every read (the end of the
// enclosing block). Returns the bytes the walk moved over (at most Available).
ULONG MPQOS_ParseFilterSpec(_In_opt_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter,
                            _In_reads_bytes_(Available) const UCHAR* SubTlvs, _In_ ULONG Length,
                            _In_ ULONG Available, _In_ BOOLEAN Uplink);
