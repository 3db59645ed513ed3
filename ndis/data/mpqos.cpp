// QoS on the uplink: packet classification onto the modem's QoS flows, the flows with their
// buckets and the classifier and scheduler threads, and the QoS control client of RPX service 4
// that turns the modem's flow events into flows and filters.
//
// Every packet the classifier takes is copied into the adapter's classification buffer (at most
// its size: a longer packet is classified by its leading bytes) and every header read stays within
// the bytes copied; a header cut short fails the conditions that need it.
#include <ndis.h>

#include "../control/mprpx.h"
#include "../miniport/mpioc.h"
#include "../miniport/mpoid.h"
#include "../miniport/mprpxctl.h"
#include "../miniport/mptrace.h"
#include "mpqos.h"
#include "mpusb.h"

namespace
{

constexpr ULONG kMpFileQos = kVtTraceFileNdisBase + 0x4C;

#define QOS_TRACE(Adapter, Level, Format, ...)                                                               \
    MP_TRACE((Adapter), kMpFileQos, kVtTraceTxData, (Level), Format __VA_OPT__(, ) __VA_ARGS__)
#define QOS_CTL_TRACE(Adapter, Level, Format, ...)                                                           \
    MP_TRACE((Adapter), kMpFileQos, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr UCHAR kQosDumpLevel = 6;
constexpr LONGLONG kStopPoll = -300 * 10000LL; // 300 ms: a concurrent stopper's poll
constexpr ULONG kWaitObjects = 2;
constexpr ULONG kWaitBlockArea = 144; // the blocks of a two-object wait
static_assert(kWaitBlockArea >= kWaitObjects * sizeof(KWAIT_BLOCK), "room for the wait blocks");
constexpr KPRIORITY kControlThreadPriority = 27;
// Scheduler passes whose finished lists wait on the done chain before they go to NDIS together.
constexpr ULONG kQosPassesPerHandOver = 16;

void QOS_DrainFlows(_Inout_ MiniportAdapter* Adapter);

// IPv4 header.
constexpr ULONG kIpv4MinHeader = 20;
constexpr UCHAR kIpv4MoreFragments = 0x01; // bit 0 of the flags value
// IPv6 header and extension headers.
constexpr ULONG kIpv6Header = 40;
constexpr UCHAR kIpv6HopByHop = 0;
constexpr UCHAR kIpv6Routing = 43;
constexpr UCHAR kIpv6Fragment = 44;
constexpr UCHAR kIpv6Esp = 50;
constexpr UCHAR kIpv6Ah = 51;
constexpr UCHAR kIpv6NoNext = 59;
constexpr UCHAR kIpv6DestinationOptions = 60;
constexpr UCHAR kIpv6Mobility = 135;
constexpr ULONG kIpv6FragmentHeader = 8;
constexpr ULONG kIpv6ExtensionUnit = 8;
constexpr ULONG kTransportPortBytes = 4;
constexpr ULONG kIcmpBytes = 2;
constexpr UCHAR kMaxPrefixLength = 128;

// RPX service 4.
constexpr UCHAR kQosService = 0x04;
constexpr USHORT kQosEventReportMessage = 0x0001;
constexpr USHORT kQosFamilyPreferenceMessage = 0x002A;
constexpr USHORT kQosBindMessage = 0x002B;
constexpr UCHAR kQosFamilyTlv = 0x01;
constexpr UCHAR kQosReportTlv = 0x10;
constexpr UCHAR kQosReportOn = 1;
constexpr UCHAR kQosResultTlv = 0x02;
constexpr ULONG kQosResultSize = 4;
constexpr UCHAR kQosFlowInfoTlv = 0x10;
constexpr UCHAR kFamilyV4 = 4;
constexpr UCHAR kFamilyV6 = 6;
// The copy of a message without its envelope: control flags, u16 transaction id, u16 message id,
// u16 TLV length, TLVs.
constexpr ULONG kCopyControlFlags = 0;
constexpr ULONG kCopyTransaction = 1;
constexpr ULONG kCopyMessageId = 3;
constexpr ULONG kCopyTlvLength = 5;
constexpr ULONG kCopyHeader = 7;
constexpr ULONG kTlvHeader = 3;
constexpr ULONG kRequestPayload = kCopyHeader + kTlvHeader + 1; // one one-byte TLV
constexpr ULONG kRequestSize = kRpxEnvelopeSize + kRequestPayload;
static_assert(kRequestSize == 17, "the two QoS requests are 17 bytes");

// Flow-info sub-TLVs and how far the walk moves over them.
constexpr UCHAR kInfoTraceByte = 0x01;
constexpr ULONG kInfoTraceByteStep = 4;
constexpr UCHAR kInfoFlowState = 0x10;
constexpr ULONG kInfoFlowStateStep = 9; // u32 flow id, u8 status, u8 event
constexpr UCHAR kInfoTxFilters = 0x13;
constexpr UCHAR kFilterEntryType = 0x10;

// Filter rule sub-TLVs.
enum QosSpecTlv : UCHAR
{
    SpecIndex = 0x10,
    SpecIpVersion = 0x11,
    SpecIpv4Source = 0x12,
    SpecIpv4Destination = 0x13,
    SpecProtocol = 0x14,
    SpecTos = 0x15,
    SpecIpv6Source = 0x16,
    SpecIpv6Destination = 0x17,
    SpecTrafficClass = 0x19,
    SpecFlowLabel = 0x1A,
    SpecTcpSource = 0x1B,
    SpecTcpDestination = 0x1C,
    SpecUdpSource = 0x1D,
    SpecUdpDestination = 0x1E,
    SpecIcmpType = 0x1F,
    SpecIcmpCode = 0x20,
    SpecPrecedence = 0x22,
    SpecFilterId = 0x23,
    SpecTransportSource = 0x24,
    SpecTransportDestination = 0x25,
};
constexpr ULONG kIpv6AddressValue = 16;

inline USHORT QOS_Be16(_In_reads_bytes_(2) const UCHAR* At)
{
    return (USHORT)((At[0] << 8) | At[1]);
}

inline ULONG QOS_Be32(_In_reads_bytes_(4) const UCHAR* At)
{
    return ((ULONG)At[0] << 24) | ((ULONG)At[1] << 16) | ((ULONG)At[2] << 8) | At[3];
}

// The fixed step of a rule sub-TLV; 0 for a type the table does not hold.
ULONG QOS_SpecStep(_In_ UCHAR Type)
{
    switch (Type)
    {
    case SpecIndex:
    case SpecIpVersion:
    case SpecProtocol:
    case SpecIcmpType:
    case SpecIcmpCode:
        return 4;
    case SpecTos:
    case SpecTrafficClass:
    case SpecPrecedence:
    case SpecFilterId:
        return 5;
    case SpecFlowLabel:
    case SpecTcpSource:
    case SpecTcpDestination:
    case SpecUdpSource:
    case SpecUdpDestination:
    case SpecTransportSource:
    case SpecTransportDestination:
        return 7;
    case SpecIpv4Source:
    case SpecIpv4Destination:
        return 11;
    case SpecIpv6Source:
    case SpecIpv6Destination:
        return 20;
    default:
        return 0;
    }
}

// ----- Classification helpers (send lock held)

// The IP packet in the classification buffer: behind the QoS header room and, on the 802.3
// medium, behind the Ethernet header. FALSE when nothing of it was copied.
BOOLEAN QOS_IpPacket(_In_ const MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Data,
                     _In_ ULONG Length, _Outptr_ const UCHAR** Ip, _Out_ PULONG IpLength)
{
    ULONG offset = MPUSB_QosHeaderSize(Adapter);
    if (Adapter->Medium == NdisMedium802_3)
        offset += kMpQosEthernetHeaderSize;
    *Ip = Data;
    *IpLength = 0;
    if (Length <= offset)
        return FALSE;
    *Ip = Data + offset;
    *IpLength = Length - offset;
    return TRUE;
}

BOOLEAN QOS_InRange(_In_ const QosPortRange& Range, _In_ USHORT Port)
{
    return (BOOLEAN)(Port >= Range.First && (ULONG)Port <= (ULONG)Range.First + Range.Range);
}

// Each present range holds for its port; PortsRead says the ports lie within the packet.
BOOLEAN QOS_PortsHold(_In_ const QosPortRange& Source, _In_ const QosPortRange& Destination,
                      _In_ const QosFilter* Filter, _In_ UCHAR PortsRead, _In_ USHORT SourcePort,
                      _In_ USHORT DestinationPort)
{
    const QosPortRange* ranges[4] = {&Source, &Filter->TransportSource, &Destination, &Filter->TransportDestination};
    const USHORT ports[4] = {SourcePort, SourcePort, DestinationPort, DestinationPort};
    for (ULONG i = 0; i < 4; ++i)
    {
        if (ranges[i]->Present == 0)
            continue;
        if (PortsRead == 0 || !QOS_InRange(*ranges[i], ports[i]))
            return FALSE;
    }
    return TRUE;
}

BOOLEAN QOS_HasPortCondition(_In_ const QosFilter* Filter)
{
    return (BOOLEAN)(Filter->TcpSource.Present != 0 || Filter->TcpDestination.Present != 0 ||
                     Filter->UdpSource.Present != 0 || Filter->UdpDestination.Present != 0 ||
                     Filter->TransportSource.Present != 0 || Filter->TransportDestination.Present != 0);
}

// The IPv4 conditions of a filter on a parsed packet (the fragment rule aside).
BOOLEAN QOS_TestIpv4(_In_ const QosFilter* Filter, _In_ const QosIpv4HeaderInfo& Info)
{
    // The mask selects the bits compared, as the IPv6 traffic-class test does: a DSCP filter
    // (mask 0xFC) holds whatever the packet's ECN bits are.
    if (Filter->TosMask != 0 && (Info.Tos & Filter->TosMask) != (Filter->TosValue & Filter->TosMask))
        return FALSE;
    if (Filter->Protocol == kMpQosProtocolTcpOrUdp)
    {
        if (Info.Protocol != kMpQosProtocolTcp && Info.Protocol != kMpQosProtocolUdp)
            return FALSE;
    }
    else if (Filter->Protocol != kMpQosProtocolAny && Filter->Protocol != Info.Protocol)
        return FALSE;
    if (Filter->Ipv4SourceMask != 0 &&
        (Info.Source & Filter->Ipv4SourceMask) != (Filter->Ipv4Source & Filter->Ipv4SourceMask))
        return FALSE;
    if (Filter->Ipv4DestinationMask != 0 &&
        (Info.Destination & Filter->Ipv4DestinationMask) != (Filter->Ipv4Destination & Filter->Ipv4DestinationMask))
        return FALSE;
    if (Filter->Protocol == kMpQosProtocolAny)
        return TRUE;
    switch (Info.Protocol)
    {
    case kMpQosProtocolIcmp:
        if ((Filter->IcmpTypePresent != 0 || Filter->IcmpCodePresent != 0) && Info.IcmpRead == 0)
            return FALSE;
        if (Filter->IcmpTypePresent != 0 && Filter->IcmpType != Info.IcmpType)
            return FALSE;
        return (BOOLEAN)(Filter->IcmpCodePresent == 0 || Filter->IcmpCode == Info.IcmpCode);
    case kMpQosProtocolTcp:
        return QOS_PortsHold(Filter->TcpSource, Filter->TcpDestination, Filter, Info.PortsRead, Info.SourcePort,
                             Info.DestinationPort);
    case kMpQosProtocolUdp:
        return QOS_PortsHold(Filter->UdpSource, Filter->UdpDestination, Filter, Info.PortsRead, Info.SourcePort,
                             Info.DestinationPort);
    default:
        // Another protocol that the protocol condition already required (ESP, GRE, ...): it has no
        // ports or ICMP fields, so only a filter without such conditions holds.
        return (BOOLEAN)(!QOS_HasPortCondition(Filter) && Filter->IcmpTypePresent == 0 && Filter->IcmpCodePresent == 0);
    }
}

BOOLEAN QOS_PrefixHolds(_In_reads_bytes_(16) const UCHAR* Packet, _In_reads_bytes_(16) const UCHAR* Address,
                        _In_reads_bytes_(16) const UCHAR* Mask)
{
    for (ULONG i = 0; i < 16; ++i)
        if ((Packet[i] & Mask[i]) != (Address[i] & Mask[i]))
            return FALSE;
    return TRUE;
}

// The IPv6 conditions of a filter on a parsed packet: every condition the filter carries must
// hold, as for IPv4 (a filter with nothing but its version holds for every IPv6 packet, and
// next header 253 asks for TCP or UDP).
BOOLEAN QOS_TestIpv6(_In_ const QosFilter* Filter, _In_ const QosIpv6HeaderInfo& Info)
{
    if (Filter->Ipv6SourcePrefixLength != 0 &&
        !QOS_PrefixHolds(Info.Source, Filter->Ipv6Source, Filter->Ipv6SourceMask))
        return FALSE;
    if (Filter->Ipv6DestinationPrefixLength != 0 &&
        !QOS_PrefixHolds(Info.Destination, Filter->Ipv6Destination, Filter->Ipv6DestinationMask))
        return FALSE;
    if (Filter->NextHeader == kMpQosProtocolTcpOrUdp)
    {
        if (Info.UpperLayer != kMpQosProtocolTcp && Info.UpperLayer != kMpQosProtocolUdp)
            return FALSE;
    }
    else if (Filter->NextHeader != kMpQosProtocolAny && Filter->NextHeader != Info.UpperLayer)
        return FALSE;
    if (Filter->TrafficClassValue != 0 &&
        (Filter->TrafficClassMask & Info.TrafficClass) != (Filter->TrafficClassMask & Filter->TrafficClassValue))
        return FALSE;
    if (Filter->FlowLabel != 0 && Filter->FlowLabel != Info.FlowLabel)
        return FALSE;
    switch (Info.UpperLayer)
    {
    case kMpQosProtocolTcp:
        return QOS_PortsHold(Filter->TcpSource, Filter->TcpDestination, Filter, Info.PortsRead, Info.SourcePort,
                             Info.DestinationPort);
    case kMpQosProtocolUdp:
        return QOS_PortsHold(Filter->UdpSource, Filter->UdpDestination, Filter, Info.PortsRead, Info.SourcePort,
                             Info.DestinationPort);
    default:
        return (BOOLEAN)!QOS_HasPortCondition(Filter);
    }
}

// The fragment rule shared by both families: a middle fragment matches by its record, the last
// one by its record (which goes), a first fragment and a whole packet by the full test (a first
// fragment that matches leaves a record).
BOOLEAN QOS_MatchWithFragments(_In_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter, _In_ UCHAR IpVersion,
                               _In_ const VOID* Info, _In_ BOOLEAN MoreFragments, _In_ USHORT Offset,
                               _In_ BOOLEAN FullTest)
{
    if (Offset != 0)
    {
        QosFragmentRecord* record = MPQOS_FindFragmentRecord(Adapter, IpVersion, Info, &Filter->FragmentList);
        if (MoreFragments || record == NULL)
            return (BOOLEAN)(record != NULL);
        RemoveEntryList(&record->Link);
        --Filter->FragmentCount;
        ExFreePool(record);
        return TRUE;
    }
    if (FullTest && MoreFragments)
        MPQOS_AddFragmentRecord(Adapter, IpVersion, Info, Filter);
    return FullTest;
}

// One packet parsed once for all the filters tried on it.
struct QosParsedPacket
{
    UCHAR Version; // 4 or 6 when the header is complete, else 0
    QosIpv4HeaderInfo V4;
    QosIpv6HeaderInfo V6;
};

void QOS_ParsePacket(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length,
                     _Out_ QosParsedPacket* Packet)
{
    Packet->Version = 0;
    const UCHAR* ip = NULL;
    ULONG ipLength = 0;
    if (!QOS_IpPacket(Adapter, Data, Length, &ip, &ipLength))
        return;
    const UCHAR version = (UCHAR)(ip[0] >> 4);
    if (version == 4)
    {
        MPQOS_ParseIpv4Header(Adapter, ip, ipLength, &Packet->V4);
        if (Packet->V4.HeaderComplete != 0)
            Packet->Version = 4;
    }
    else if (version == 6)
    {
        MPQOS_ParseIpv6Header(Adapter, ip, ipLength, &Packet->V6);
        if (Packet->V6.HeaderComplete != 0)
            Packet->Version = 6;
    }
}

// A filter on a parsed packet, the fragment rule included. Send lock held.
BOOLEAN QOS_MatchParsed(_In_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter, _In_ const QosParsedPacket& Packet)
{
    if (Packet.Version == 0 || Packet.Version != Filter->IpVersion)
        return FALSE;
    if (Packet.Version == 4)
    {
        const QosIpv4HeaderInfo& info = Packet.V4;
        const BOOLEAN more = (BOOLEAN)((info.Flags & kIpv4MoreFragments) != 0);
        const BOOLEAN full = info.FragmentOffset == 0 ? QOS_TestIpv4(Filter, info) : FALSE;
        return QOS_MatchWithFragments(Adapter, Filter, 4, &info, more, info.FragmentOffset, full);
    }
    const QosIpv6HeaderInfo& info = Packet.V6;
    const BOOLEAN more = (BOOLEAN)(info.Fragmented != 0 && info.MoreFragments != 0);
    const USHORT offset = info.Fragmented != 0 ? info.FragmentOffset : 0;
    const BOOLEAN full = offset == 0 ? QOS_TestIpv6(Filter, info) : FALSE;
    return QOS_MatchWithFragments(Adapter, Filter, 6, &info, more, offset, full);
}

// The entry joins Flow's queue; an idle flow becomes active at the tail of the active bucket.
// Send lock held.
void QOS_QueueOnFlow(_Inout_ MiniportAdapter* Adapter, _Inout_ QosFlow* Flow, _Inout_ SendEntry* Entry)
{
    InsertTailList(&Flow->Queue, &Entry->Link);
    if (Flow->State == MpQosFlowIdle)
    {
        RemoveEntryList(&Flow->Link);
        Flow->State = MpQosFlowActive;
        InsertTailList(&Adapter->QosFlowBucket[MpQosBucketActive], &Flow->Link);
    }
}

// Fails an entry that is off every queue. Send lock held; the caller hands the finished lists to
// NDIS after releasing it.
void QOS_FailEntryLocked(_In_ SendEntry* Entry, _In_ NDIS_STATUS Status)
{
    MPUSB_SetSendStatus(Entry->Record, Status);
    MPUSB_NetBufferSendDone(NULL, NULL, Entry, FALSE);
}

void QOS_FailQueueLocked(_Inout_ PLIST_ENTRY Queue)
{
    while (!IsListEmpty(Queue))
        QOS_FailEntryLocked(CONTAINING_RECORD(RemoveHeadList(Queue), SendEntry, Link), NDIS_STATUS_FAILURE);
}

void QOS_FreeFilter(_In_ _Frees_ptr_ QosFilter* Filter)
{
    MPQOS_FreeFragmentList(&Filter->FragmentList);
    ExFreePoolWithTag(Filter, kMpTagGeneral);
}

// Frees every filter of a list that was never attached (the event's new filters). No lock needed.
void QOS_FreeNewFilters(_Inout_ PLIST_ENTRY Filters)
{
    while (!IsListEmpty(Filters))
        QOS_FreeFilter(CONTAINING_RECORD(RemoveHeadList(Filters), QosFilter, Link));
}

// The current aggregation buffer holds nothing: a packet it has no room for never fits. Send
// lock held.
BOOLEAN QOS_CurrentBufferEmptyLocked(_In_ const MiniportAdapter* Adapter)
{
    if (IsListEmpty(&Adapter->AggregationList))
        return FALSE;
    return (BOOLEAN)(CONTAINING_RECORD(Adapter->AggregationList.Flink, AggregationBuffer, Link)->Used == 0);
}

// The first entry of a queue the caller guards, NULL when it is empty. Send lock held.
SendEntry* QOS_FirstEntryLocked(_In_ PLIST_ENTRY Queue)
{
    return IsListEmpty(Queue) ? NULL : CONTAINING_RECORD(Queue->Flink, SendEntry, Link);
}

// Ahead is queued on Queue and its NET_BUFFER was fetched a while ago: the MDL behind it and the
// entry after it are fetched now, for the hold that takes Ahead. The lines of a queued packet
// were written on the sender's processor, and each costs the hold that waits for it a transfer
// from there. Send lock held (Ahead stays queued).
void QOS_PrefetchFollowingLocked(_In_ PLIST_ENTRY Queue, _In_ const SendEntry* Ahead)
{
    if (Ahead->NetBuffer != NULL)
        PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, NET_BUFFER_CURRENT_MDL(Ahead->NetBuffer));
    if (Ahead->Link.Flink != Queue)
        PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, Ahead->Link.Flink);
}

// The bytes of a taken packet that the classification copy reads: its lines were written on the
// sender's processor, and a copy that meets them one by one waits for each transfer in the hold.
// Asked for all at once, they come over together while the hold does its other work. Only the
// first MDL's bytes of an already mapped MDL are asked for (a prefetch changes nothing: the copy
// still maps and bounds every read). Send lock held (the entry is this thread's).
void QOS_PrefetchPacketBytesLocked(_In_opt_ PNET_BUFFER NetBuffer)
{
    if (NetBuffer == NULL)
        return;
    const MDL* mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    if (mdl == NULL || (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) == 0 ||
        mdl->MappedSystemVa == NULL)
        return;
    const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    const ULONG count = MmGetMdlByteCount(mdl);
    if (offset >= count)
        return;
    ULONG bytes = count - offset;
    if (bytes > NET_BUFFER_DATA_LENGTH(NetBuffer))
        bytes = NET_BUFFER_DATA_LENGTH(NetBuffer);
    if (bytes > kMpQosClassifyBufferSize)
        bytes = kMpQosClassifyBufferSize;
    MpPrefetchBytes(static_cast<const UCHAR*>(mdl->MappedSystemVa) + offset, bytes);
}

// ----- Threads

PVOID volatile* QOS_ThreadField(_In_ QosThreadBlock* Block)
{
    return reinterpret_cast<PVOID volatile*>(&Block->Thread);
}

PVOID volatile* QOS_HandleField(_In_ QosThreadBlock* Block)
{
    return reinterpret_cast<PVOID volatile*>(&Block->Handle);
}

void QOS_InitThreadBlock(_Out_ QosThreadBlock* Block)
{
    KeInitializeEvent(&Block->StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Block->ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Block->StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Block->KickEvent, NotificationEvent, FALSE);
    Block->WaitArray[0] = &Block->StopEvent;
    Block->WaitArray[1] = &Block->KickEvent;
}

// Starts the routine on a system thread and waits for its started event. A thread that is
// already there is left alone; a thread that gave up is joined, so that a later start can try
// again. PASSIVE_LEVEL only.
NTSTATUS QOS_StartThread(_Inout_ MiniportAdapter* Adapter, _Inout_ QosThreadBlock* Block,
                         _In_ PKSTART_ROUTINE Routine, _In_z_ PCSTR Name)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (ReadPointerAcquire(QOS_ThreadField(Block)) != NULL || ReadPointerAcquire(QOS_HandleField(Block)) != NULL)
        return STATUS_SUCCESS;
    KeClearEvent(&Block->StartedEvent);
    KeClearEvent(&Block->ExitEvent);
    KeClearEvent(&Block->StopEvent); // a stop that met a thread giving up left it set
    Block->StartStatus = STATUS_SUCCESS;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Routine, Adapter);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        QOS_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS %s thread not created: 0x%08x", Name, (ULONG)status);
        WritePointerRelease(QOS_ThreadField(Block), NULL);
        WritePointerRelease(QOS_HandleField(Block), NULL);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // Published at once, so that a stopper that comes meanwhile finds a thread to end.
    WritePointerRelease(QOS_HandleField(Block), handle);
    KeWaitForSingleObject(&Block->StartedEvent, Executive, KernelMode, FALSE, NULL);

    // Whoever takes the handle out of the block closes it: a stopper may have done so already.
    handle = InterlockedExchangePointer(QOS_HandleField(Block), NULL);
    if (handle == NULL)
        return Block->StartStatus;
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status))
    {
        // The handle stays: the stop waits for the exit event and closes it then.
        QOS_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS %s thread not referenced: 0x%08x", Name, (ULONG)status);
        WritePointerRelease(QOS_HandleField(Block), handle);
        return status;
    }
    ZwClose(handle);
    status = Block->StartStatus;
    if (!NT_SUCCESS(status))
    {
        QOS_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS %s thread gave up: 0x%08x", Name, (ULONG)status);
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
        return status;
    }
    WritePointerRelease(QOS_ThreadField(Block), object);
    return STATUS_SUCCESS;
}

// Ends the thread: the stop event, then the wait for the thread object (without one, for its exit
// event, which every path of the thread sets). A concurrent stopper polls every 300 ms until the
// first has joined it. PASSIVE_LEVEL only.
NTSTATUS QOS_StopThread(_Inout_ MiniportAdapter* Adapter, _Inout_ QosThreadBlock* Block, _In_z_ PCSTR Name)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (InterlockedIncrement(&Block->Stoppers) > 1)
    {
        while (ReadPointerAcquire(QOS_ThreadField(Block)) != NULL || ReadPointerAcquire(QOS_HandleField(Block)) != NULL)
            MPMAIN_Sleep(kStopPoll);
        InterlockedDecrement(&Block->Stoppers);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PKTHREAD thread = static_cast<PKTHREAD>(ReadPointerAcquire(QOS_ThreadField(Block)));
    if (thread != NULL || ReadPointerAcquire(QOS_HandleField(Block)) != NULL)
    {
        KeSetEvent(&Block->StopEvent, IO_NO_INCREMENT, FALSE);
        if (thread != NULL)
        {
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        else
            status = KeWaitForSingleObject(&Block->ExitEvent, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&Block->ExitEvent);
        HANDLE handle = InterlockedExchangePointer(QOS_HandleField(Block), NULL);
        if (handle != NULL)
            ZwClose(handle);
        WritePointerRelease(QOS_ThreadField(Block), NULL);
        QOS_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "QoS %s thread stopped: 0x%08x", Name, (ULONG)status);
    }
    InterlockedDecrement(&Block->Stoppers);
    return status;
}

// A thread's start-up failed: what it made goes back, its starter learns Status through the
// started event, and the thread ends with its exit event set.
DECLSPEC_NORETURN void QOS_GiveUp(_Inout_ QosThreadBlock* Block, _In_opt_ PVOID WaitBlocks, _In_ ULONG Tag,
                                  _In_ NTSTATUS Status)
{
    if (WaitBlocks != NULL)
        ExFreePoolWithTag(WaitBlocks, Tag);
    Block->StartStatus = Status;
    KeSetEvent(&Block->ExitEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Block->StartedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

// The first steps of every QoS thread: PASSIVE_LEVEL, and its wait blocks (pool Tag). A thread
// that cannot have them gives up here.
PKWAIT_BLOCK QOS_BeginThread(_Inout_ QosThreadBlock* Block, _In_ ULONG Tag)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        QOS_GiveUp(Block, NULL, 0, STATUS_UNSUCCESSFUL);
    PKWAIT_BLOCK waitBlocks = static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Mp.PoolType, kWaitBlockArea, Tag));
    if (waitBlocks == NULL)
        QOS_GiveUp(Block, NULL, 0, STATUS_NO_MEMORY);
    return waitBlocks;
}

// The loop of the classifier and the scheduler: the started event the first time through, then
// one Serve per kick until the stop event. PASSIVE_LEVEL (the thread).
void QOS_ServeKicks(_Inout_ MiniportAdapter* Adapter, _Inout_ QosThreadBlock* Block, _In_ PKWAIT_BLOCK WaitBlocks,
                    _In_ BOOLEAN Classifier)
{
    ULONG passesHeld = 0;
    InterlockedExchange(&Block->Running, 1);
    Block->StartStatus = STATUS_SUCCESS;
    KeSetEvent(&Block->StartedEvent, IO_NO_INCREMENT, FALSE);
    for (;;)
    {
        if (Classifier)
        {
            KIRQL irql;
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
            if (!IsListEmpty(&Adapter->PendingSendList) && Adapter->QosHeaderGranted != 0)
                KeSetEvent(&Block->KickEvent, IO_NO_INCREMENT, FALSE);
            KeReleaseSpinLock(&Adapter->SendLock, irql);
        }
        // A kick that came while the thread worked is served without the wait, which would
        // return it at once (the stop event, first in the wait, is looked at first as the wait
        // would): a busy thread finds its next pass without meeting the dispatcher each time.
        NTSTATUS status = STATUS_WAIT_1;
        if (KeReadStateEvent(&Block->StopEvent) != 0 || KeReadStateEvent(&Block->KickEvent) == 0)
            status = KeWaitForMultipleObjects(kWaitObjects, Block->WaitArray, WaitAny, Executive, KernelMode, FALSE,
                                              NULL, WaitBlocks);
        if (status == STATUS_WAIT_0)
        {
            KeClearEvent(&Block->StopEvent);
            break;
        }
        if (status != STATUS_WAIT_1)
        {
            QOS_TRACE(Adapter, TRACE_LEVEL_WARNING, "QoS thread wait: 0x%08x", (ULONG)status);
            continue;
        }
        KeClearEvent(&Block->KickEvent);
        if (Classifier)
        {
            MPQOS_ClassifyPendingSends(Adapter);
            continue;
        }
        // The passes of a run hand their finished lists to NDIS in batches (every write hands
        // over what its packets finished, too), and the last pass before a wait hands over the
        // rest. The classifier, idle between chains, takes the batch when it runs: freeing the
        // records and completing the lists would otherwise cost the scheduler, which paces a
        // busy uplink, about a third of each packet. Its step ends with that hand-over, and a
        // kick that meets a step in progress runs another step after it, so no list is left.
        QOS_DrainFlows(Adapter);
        if (++passesHeld >= kQosPassesPerHandOver || KeReadStateEvent(&Block->KickEvent) == 0)
        {
            if (ReadPointerNoFence((PVOID const volatile*)&Adapter->SendDoneHead) != NULL &&
                !MPQOS_KickClassifier(Adapter))
                MPUSB_FlushSendCompletions(Adapter);
            passesHeld = 0;
        }
    }
    MPUSB_FlushSendCompletions(Adapter);
    InterlockedExchange(&Block->Running, 0);
}

// ----- Flow events (parsed without locks, applied under the send lock)

// Applies one parsed event. Flow is the new record, NewFilters its filters; what the event does
// not keep is freed. Up to DISPATCH_LEVEL; takes the send lock.
void QOS_ApplyFlowEvent(_Inout_ MiniportAdapter* Adapter, _In_ _Frees_ptr_ QosFlow* Flow, _In_ UCHAR Event,
                        _Inout_ PLIST_ENTRY NewFilters)
{
    const ULONG id = Flow->FlowId;
    BOOLEAN keepFlow = FALSE;
    BOOLEAN kick = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    switch (Event)
    {
    case MpQosEventAdd:
    case MpQosEventAddAgain:
        if (MPQOS_FindFlowById(Adapter, MpQosBucketActive, MpQosBucketDisabled, id) != NULL)
        {
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "QoS flow %u added again: dropped", id);
            break;
        }
        Flow->State = MpQosFlowIdle;
        InsertTailList(&Adapter->QosFlowBucket[MpQosBucketIdle], &Flow->Link);
        MPQOS_AttachFiltersToFlow(Adapter, Flow, NewFilters);
        keepFlow = TRUE;
        break;
    case MpQosEventReplaceFilters:
    {
        QosFlow* flow = MPQOS_FindFlowById(Adapter, MpQosBucketActive, MpQosBucketDisabled, id);
        if (flow != NULL)
        {
            MPQOS_FreeFlowFilters(Adapter, &flow->FilterList);
            MPQOS_AttachFiltersToFlow(Adapter, flow, NewFilters);
        }
        break;
    }
    case MpQosEventDelete:
    {
        QosFlow* flow = MPQOS_FindFlowById(Adapter, MpQosBucketActive, MpQosBucketDisabled, id);
        if (flow != NULL)
        {
            RemoveEntryList(&flow->Link);
            MPQOS_FreeFlowFilters(Adapter, &flow->FilterList);
            flow->State = MpQosFlowDeleted;
            InsertTailList(&Adapter->QosDeletedFlows, &flow->Link);
            kick = (BOOLEAN)!IsListEmpty(&flow->Queue);
        }
        break;
    }
    case MpQosEventEnable:
        if (id == 0)
        {
            Adapter->QosEnabled = 1;
            kick = TRUE;
            break;
        }
        if (QosFlow* flow = MPQOS_FindFlowById(Adapter, MpQosBucketDisabled, MpQosBucketDisabled, id))
        {
            RemoveEntryList(&flow->Link);
            BOOLEAN queued = (BOOLEAN)!IsListEmpty(&flow->Queue);
            flow->State = queued ? MpQosFlowActive : MpQosFlowIdle;
            InsertTailList(&Adapter->QosFlowBucket[queued ? MpQosBucketActive : MpQosBucketIdle], &flow->Link);
            kick = queued;
        }
        break;
    case MpQosEventDisable:
        if (id == 0)
        {
            Adapter->QosEnabled = 0;
            break;
        }
        if (QosFlow* flow = MPQOS_FindFlowById(Adapter, MpQosBucketActive, MpQosBucketIdle, id))
        {
            RemoveEntryList(&flow->Link);
            flow->State = MpQosFlowDisabled;
            InsertTailList(&Adapter->QosFlowBucket[MpQosBucketDisabled], &flow->Link);
        }
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&Adapter->SendLock, irql);

    QOS_CTL_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "QoS flow event %u for flow %u", Event, id);
    QOS_FreeNewFilters(NewFilters); // what the event attached is no longer on the list
    if (!keepFlow)
        ExFreePoolWithTag(Flow, kMpTagGeneral);
    if (kick)
        MPQOS_KickScheduler(Adapter);
}

// ----- The control client

// The control record the thread publishes while it runs. Takes the adapter list lock.
void QOS_PublishRecord(_Inout_ MiniportAdapter* Adapter, _In_opt_ ControlRecord* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    Adapter->QosControlRecord = Record;
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
}

// Builds and queues one 17-byte request with a one-byte TLV on ClientId. Up to DISPATCH_LEVEL.
void QOS_QueueRequest(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR ClientId, _In_ USHORT MessageId,
                      _In_ UCHAR TlvType, _In_ UCHAR Value)
{
    UCHAR payload[kRequestPayload] = {};
    payload[kCopyControlFlags] = 0; // request
    RpxPut16(payload + kCopyTransaction, MPUSB_NextRpxTransactionId(Adapter));
    RpxPut16(payload + kCopyMessageId, MessageId);
    RpxPut16(payload + kCopyTlvLength, kTlvHeader + 1);
    payload[kCopyHeader] = TlvType;
    RpxPut16(payload + kCopyHeader + 1, 1);
    payload[kCopyHeader + kTlvHeader] = Value;
    UCHAR message[kRequestSize];
    if (!NT_SUCCESS(MPRPX_BuildEnvelope(Adapter, kQosService, ClientId, payload, sizeof(payload), message)) ||
        MPUSB_QueueControlMessage(Adapter, message, sizeof(message)) != STATUS_PENDING)
        QOS_CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS request 0x%04x on client %u not queued", MessageId, ClientId);
}

// The result TLV of a response's TLVs, traced under Label.
void QOS_TraceResultTlv(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Tlvs, _In_ ULONG Length,
                        _In_z_ PCSTR Label)
{
    for (ULONG pos = 0; pos + kTlvHeader <= Length;)
    {
        const ULONG length = RpxGet16(Tlvs + pos + 1);
        if (pos + kTlvHeader + length > Length)
            break;
        if (Tlvs[pos] == kQosResultTlv && length >= kQosResultSize)
        {
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "QoS %s: result %u error %u", Label,
                          RpxGet16(Tlvs + pos + kTlvHeader), RpxGet16(Tlvs + pos + kTlvHeader + 2));
            return;
        }
        pos += kTlvHeader + length;
    }
    QOS_CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "QoS %s: no result TLV in %u bytes", Label, Length);
}

// The record's oldest message, unlinked; NULL when none. Takes the record lock.
ClientRpxMessage* QOS_TakeMessage(_Inout_ ControlRecord* Record)
{
    ClientRpxMessage* message = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Record->Lock, &irql);
    if (!IsListEmpty(&Record->MessageQueue))
        message = CONTAINING_RECORD(RemoveHeadList(&Record->MessageQueue), ClientRpxMessage, Link);
    KeReleaseSpinLock(&Record->Lock, irql);
    return message;
}

// Sets the record's two client ids under the record list lock, under which the control plane
// looks records up by them. Up to DISPATCH_LEVEL.
void QOS_SetClientIds(_Inout_ ControlRecord* Record, _In_ UCHAR Main, _In_ UCHAR Second)
{
    KIRQL irql;
    KeAcquireSpinLock(g_Mp.ControlRecordListLock, &irql);
    Record->ClientId = Main;
    Record->SecondClientId = Second;
    KeReleaseSpinLock(g_Mp.ControlRecordListLock, irql);
}

// Obtains a QoS client id into the record's main slot and binds it to the data endpoint. FALSE
// when no id was granted. PASSIVE_LEVEL.
BOOLEAN QOS_ObtainClient(_Inout_ MiniportAdapter* Adapter, _Inout_ ControlRecord* Record)
{
    NTSTATUS status = MPRPXCTL_AllocateClientId(Adapter, kQosService, Record);
    if (!NT_SUCCESS(status) || Record->ClientId == 0)
    {
        QOS_CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "no QoS client id: 0x%08x", (ULONG)status);
        return FALSE;
    }
    // The binding's outcome does not change what the client does.
    status = MPRPX_BindClientToDataPortSync(Adapter, &Record->ClientId, kQosService, kQosBindMessage);
    if (!NT_SUCCESS(status))
        QOS_CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "QoS client %u not bound: 0x%08x", Record->ClientId, (ULONG)status);
    return TRUE;
}

// Gives both client ids back (the IPv4 one in the main slot, then the IPv6 one kept in the second
// slot) and removes the record. PASSIVE_LEVEL.
void QOS_ReleaseClients(_Inout_ MiniportAdapter* Adapter, _Inout_ ControlRecord* Record)
{
    for (ULONG turn = 0; turn < 2; ++turn)
    {
        if (Record->ClientId != 0)
        {
            NTSTATUS status = MPRPXCTL_ReleaseClientId(Adapter, Record->ServiceType, Record);
            if (!NT_SUCCESS(status))
                QOS_CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "QoS client %u not released: 0x%08x", Record->ClientId,
                              (ULONG)status);
        }
        QOS_SetClientIds(Record, Record->SecondClientId, 0);
    }
    MPIOC_RemoveAdapterRecords(Adapter, Record);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Adapter set-up

// PASSIVE_LEVEL, once, at construction.
void MPQOS_InitializeAdapter(_Inout_ MiniportAdapter* Adapter)
{
    for (ULONG i = 0; i < MpQosBucketCount; ++i)
        InitializeListHead(&Adapter->QosFlowBucket[i]);
    InitializeListHead(&Adapter->QosDeletedFlows);
    InitializeListHead(&Adapter->QosPrecedenceList);
    QosFlow* flow = &Adapter->QosDefaultFlow;
    flow->FlowId = 0;
    flow->State = MpQosFlowActive;
    InitializeListHead(&flow->FilterList);
    InitializeListHead(&flow->Queue);
    InsertTailList(&Adapter->QosDeletedFlows, &flow->Link);
    QOS_InitThreadBlock(&Adapter->QosClassifier);
    QOS_InitThreadBlock(&Adapter->QosScheduler);
    QOS_InitThreadBlock(&Adapter->QosControl);
    Adapter->QosEnabled = 1;
}

// ---------------------------------------------------------------------------------------------
// Classification

// The classifier thread's step. PASSIVE_LEVEL; takes the send lock, dropped between entries.
void MPQOS_ClassifyPendingSends(_Inout_ MiniportAdapter* Adapter)
{
    BOOLEAN failed = FALSE;
    ULONG classified = 0;
    ULONG queued = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    while (!IsListEmpty(&Adapter->PendingSendList))
    {
        SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(&Adapter->PendingSendList), SendEntry, Link);
        QOS_PrefetchPacketBytesLocked(entry->NetBuffer);
        // The next entry's NET_BUFFER, which the sender's processor wrote, comes over while this
        // packet is copied; the entry's own line was fetched at the end of the last hold.
        SendEntry* ahead = QOS_FirstEntryLocked(&Adapter->PendingSendList);
        if (ahead != NULL)
            PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, ahead->NetBuffer);
        ULONG length = 0;
        if (MpIsOperational(Adapter))
            MPUSB_CopyNbToBuffer(Adapter, entry->NetBuffer, &length, Adapter->QosClassifyBuffer,
                                 sizeof(Adapter->QosClassifyBuffer));
        if (length == 0)
        {
            QOS_FailEntryLocked(entry, NDIS_STATUS_FAILURE);
            failed = TRUE;
        }
        else
        {
            MPQOS_EnqueueToFlow(Adapter, entry, Adapter->QosClassifyBuffer, length);
            // The first packet of a step wakes the scheduler at once; the kick after the step
            // covers the packets queued while its pass ran (the pass clears the event first).
            if (queued++ == 0)
                KeSetEvent(&Adapter->QosScheduler.KickEvent, IO_NO_INCREMENT, FALSE);
        }
        ++classified;
        // Still in the hold that saw it first, the next entry stays queued: its NET_BUFFER came
        // over during the copy, so its MDL and the entry after it can follow while the lock is
        // given up and taken again. The next hold then waits only for the packet's bytes.
        if (ahead != NULL)
            QOS_PrefetchFollowingLocked(&Adapter->PendingSendList, ahead);
        if (failed)
        {
            KeReleaseSpinLock(&Adapter->SendLock, irql);
            MPUSB_FlushSendCompletions(Adapter);
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
        }
        else
        {
            // The lock is dropped between two entries, so that senders get in.
            KeReleaseSpinLock(&Adapter->SendLock, irql);
            KeAcquireSpinLock(&Adapter->SendLock, &irql);
        }
    }
    // The lists the scheduler finished are taken in the hold that found the queue empty, the
    // hand-over's own take of the lock saved: a kick for the hand-over alone then costs the
    // scheduler one hold of ours fewer to meet.
    PNET_BUFFER_LIST done = MPUSB_TakeSendCompletionsLocked(Adapter);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    if (queued > 1)
        KeSetEvent(&Adapter->QosScheduler.KickEvent, IO_NO_INCREMENT, FALSE);
    MPUSB_GiveSendCompletions(Adapter, done);
    if (failed)
        MPMAIN_KickPump(Adapter);
    QOS_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "%u packets classified", classified);
}

// Precedence filters first, then the buckets (unless VTDevDisableQoS), else the default flow.
// Send lock held.
void MPQOS_EnqueueToFlow(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry,
                         _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length)
{
    MPMAIN_HexDump(Data, Length, kMpQosHexDumpBytes, "PacketData->D", Adapter, kVtTracePacket, kQosDumpLevel);
    if (MPQOS_MatchPrecedenceFilters(Adapter, Entry, Data, Length))
        return;
    // The headers are parsed once for every filter of the walk, and only when the walk meets a
    // filter to test: without flows (the common case) the hold does no parsing at all.
    QosParsedPacket packet;
    BOOLEAN parsed = FALSE;
    if (Adapter->VTDevDisableQoS == 0)
    {
        for (ULONG bucket = MpQosBucketActive; bucket < MpQosBucketCount; ++bucket)
        {
            PLIST_ENTRY head = &Adapter->QosFlowBucket[bucket];
            for (PLIST_ENTRY f = head->Flink; f != head; f = f->Flink)
            {
                QosFlow* flow = CONTAINING_RECORD(f, QosFlow, Link);
                for (PLIST_ENTRY l = flow->FilterList.Flink; l != &flow->FilterList; l = l->Flink)
                {
                    QosFilter* filter = CONTAINING_RECORD(l, QosFilter, Link);
                    if (filter->Precedence < kMpQosNoPrecedence)
                        continue;
                    if (!parsed)
                    {
                        QOS_ParsePacket(Adapter, Data, Length, &packet);
                        parsed = TRUE;
                    }
                    if (!QOS_MatchParsed(Adapter, filter, packet))
                        continue;
                    QOS_QueueOnFlow(Adapter, flow, Entry);
                    return;
                }
            }
        }
    }
    InsertTailList(&Adapter->QosDefaultFlow.Queue, &Entry->Link);
}

// Send lock held.
BOOLEAN MPQOS_MatchPrecedenceFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry,
                                     _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length)
{
    if (IsListEmpty(&Adapter->QosPrecedenceList))
        return FALSE;
    QosParsedPacket packet;
    QOS_ParsePacket(Adapter, Data, Length, &packet);
    for (PLIST_ENTRY l = Adapter->QosPrecedenceList.Flink; l != &Adapter->QosPrecedenceList; l = l->Flink)
    {
        QosFilter* filter = CONTAINING_RECORD(l, QosFilter, PrecedenceLink);
        if (filter->Flow == NULL || !QOS_MatchParsed(Adapter, filter, packet))
            continue;
        QOS_QueueOnFlow(Adapter, filter->Flow, Entry);
        return TRUE;
    }
    return FALSE;
}

// Send lock held.
BOOLEAN MPQOS_MatchIpv4Filter(_In_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter,
                              _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length)
{
    QosParsedPacket packet;
    QOS_ParsePacket(Adapter, Data, Length, &packet);
    return QOS_MatchParsed(Adapter, Filter, packet);
}

// Send lock held.
BOOLEAN MPQOS_MatchIpv6Filter(_In_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter,
                              _In_reads_bytes_(Length) const UCHAR* Header, _In_ ULONG Length)
{
    QosParsedPacket packet;
    packet.Version = 0;
    MPQOS_ParseIpv6Header(Adapter, Header, Length, &packet.V6);
    if (packet.V6.HeaderComplete != 0 && packet.V6.Version == 6)
        packet.Version = 6;
    return QOS_MatchParsed(Adapter, Filter, packet);
}

// Any IRQL; no lock.
void MPQOS_ParseIpv4Header(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Header,
                           _In_ ULONG Length, _Out_ QosIpv4HeaderInfo* Info)
{
    UNREFERENCED_PARAMETER(Adapter);
    RtlZeroMemory(Info, sizeof(*Info));
    if (Length == 0)
        return;
    Info->Version = (UCHAR)(Header[0] >> 4);
    Info->HeaderLength = (UCHAR)((Header[0] & 0x0F) * 4);
    if (Length < kIpv4MinHeader)
        return;
    Info->Tos = Header[1];
    Info->TotalLength = QOS_Be16(Header + 2);
    Info->Identification = (USHORT)(Header[4] | (Header[5] << 8)); // as stored
    Info->Flags = (UCHAR)(Header[6] >> 5);
    Info->FragmentOffset = (USHORT)(((Header[6] & 0x1F) << 8) | Header[7]);
    Info->Protocol = Header[9];
    Info->Source = QOS_Be32(Header + 12);
    Info->Destination = QOS_Be32(Header + 16);
    const ULONG headerLength = Info->HeaderLength;
    if (headerLength < kIpv4MinHeader || headerLength > Length)
        return;
    Info->HeaderComplete = 1;
    const UCHAR* behind = Header + headerLength;
    const ULONG left = Length - headerLength;
    if ((Info->Protocol == kMpQosProtocolTcp || Info->Protocol == kMpQosProtocolUdp) && left >= kTransportPortBytes)
    {
        Info->SourcePort = QOS_Be16(behind);
        Info->DestinationPort = QOS_Be16(behind + 2);
        Info->PortsRead = 1;
    }
    else if (Info->Protocol == kMpQosProtocolIcmp && left >= kIcmpBytes)
    {
        Info->IcmpType = behind[0];
        Info->IcmpCode = behind[1];
        Info->IcmpRead = 1;
    }
}

// Any IRQL; no lock. The extension-header walk moves forward by at least 8 bytes a header and
// stops at the first header that does not lie within Length.
void MPQOS_ParseIpv6Header(_In_opt_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Header,
                           _In_ ULONG Length, _Out_ QosIpv6HeaderInfo* Info)
{
    RtlZeroMemory(Info, sizeof(*Info));
    if (Length == 0)
        return;
    Info->Version = (UCHAR)(Header[0] >> 4);
    if (Length < kIpv6Header)
        return;
    Info->HeaderComplete = 1;
    Info->TrafficClass = (UCHAR)(((Header[0] & 0x0F) << 4) | (Header[1] >> 4));
    Info->FlowLabel = ((ULONG)(Header[1] & 0x0F) << 16) | ((ULONG)Header[2] << 8) | Header[3];
    Info->PayloadLength = QOS_Be16(Header + 4);
    Info->NextHeader = Header[6];
    Info->HopLimit = Header[7];
    RtlCopyMemory(Info->Source, Header + 8, 16);
    RtlCopyMemory(Info->Destination, Header + 24, 16);

    UCHAR h = Info->NextHeader;
    ULONG pos = kIpv6Header;
    for (;;)
    {
        if (h == kMpQosProtocolTcp || h == kMpQosProtocolUdp)
        {
            Info->UpperLayer = h;
            if (Length - pos >= kTransportPortBytes)
            {
                Info->SourcePort = QOS_Be16(Header + pos);
                Info->DestinationPort = QOS_Be16(Header + pos + 2);
                Info->PortsRead = 1;
            }
            return;
        }
        if (h == kMpQosProtocolIcmpv6)
        {
            Info->UpperLayer = h;
            return;
        }
        if (h == kIpv6HopByHop || h == kIpv6Routing)
        {
            if (Length - pos < 2)
                return;
            const ULONG skip = ((ULONG)Header[pos + 1] + 1) * kIpv6ExtensionUnit;
            h = Header[pos];
            if (skip > Length - pos)
                return;
            pos += skip;
            continue;
        }
        if (h == kIpv6Fragment)
        {
            if (Length - pos < kIpv6FragmentHeader)
                return;
            Info->Fragmented = 1;
            Info->MoreFragments = (UCHAR)(Header[pos + 3] & 0x01);
            Info->FragmentOffset = (USHORT)((Header[pos + 2] << 5) | (Header[pos + 3] >> 3));
            Info->Identification = QOS_Be32(Header + pos + 4);
            h = Header[pos];
            pos += kIpv6FragmentHeader;
            continue;
        }
        const BOOLEAN known = h == kIpv6Esp || h == kIpv6Ah || h == kIpv6NoNext || h == kIpv6DestinationOptions ||
                              h == kIpv6Mobility;
        QOS_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "IPv6 header walk ends at %s header %u", known ? "stop" : "unexpected",
                  h);
        return;
    }
}

// Send lock held. A failed allocation is traced; the packet still matches.
void MPQOS_AddFragmentRecord(_In_ MiniportAdapter* Adapter, _In_ UCHAR IpVersion, _In_ const VOID* Info,
                             _Inout_ QosFilter* Filter)
{
    if (Filter->FragmentCount >= kMpQosMaxFragmentRecords)
    {
        // The oldest record's last fragment was lost: it goes before the list grows further.
        QosFragmentRecord* oldest = CONTAINING_RECORD(RemoveHeadList(&Filter->FragmentList), QosFragmentRecord, Link);
        ExFreePool(oldest);
        --Filter->FragmentCount;
    }
    QosFragmentRecord* record = static_cast<QosFragmentRecord*>(ExAllocatePool(g_Mp.PoolType, sizeof(QosFragmentRecord)));
    if (record == NULL)
    {
        QOS_TRACE(Adapter, TRACE_LEVEL_WARNING, "no memory for a fragment record of filter %u", Filter->FilterIndex);
        return;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->IpVersion = IpVersion;
    if (IpVersion == 4)
    {
        const QosIpv4HeaderInfo* info = static_cast<const QosIpv4HeaderInfo*>(Info);
        record->V4.Source = info->Source;
        record->V4.Destination = info->Destination;
        record->V4.Protocol = info->Protocol;
        record->V4.Identification = info->Identification;
    }
    else
    {
        const QosIpv6HeaderInfo* info = static_cast<const QosIpv6HeaderInfo*>(Info);
        RtlCopyMemory(record->V6.Source, info->Source, 16);
        RtlCopyMemory(record->V6.Destination, info->Destination, 16);
        record->V6.Identification = info->Identification;
        record->V6.UpperLayer = info->UpperLayer;
    }
    InsertTailList(&Filter->FragmentList, &record->Link);
    ++Filter->FragmentCount;
}

// Send lock held.
QosFragmentRecord* MPQOS_FindFragmentRecord(_In_ MiniportAdapter* Adapter, _In_ UCHAR IpVersion,
                                            _In_ const VOID* Info, _In_ PLIST_ENTRY FragmentList)
{
    UNREFERENCED_PARAMETER(Adapter);
    for (PLIST_ENTRY l = FragmentList->Flink; l != FragmentList; l = l->Flink)
    {
        QosFragmentRecord* record = CONTAINING_RECORD(l, QosFragmentRecord, Link);
        if (record->IpVersion != IpVersion)
            continue;
        if (IpVersion == 4)
        {
            const QosIpv4HeaderInfo* info = static_cast<const QosIpv4HeaderInfo*>(Info);
            if (record->V4.Identification == info->Identification && record->V4.Destination == info->Destination &&
                record->V4.Protocol == info->Protocol && record->V4.Source == info->Source)
                return record;
        }
        else
        {
            const QosIpv6HeaderInfo* info = static_cast<const QosIpv6HeaderInfo*>(Info);
            if (record->V6.Identification == info->Identification &&
                RtlEqualMemory(record->V6.Destination, info->Destination, 16) &&
                record->V6.UpperLayer == info->UpperLayer && RtlEqualMemory(record->V6.Source, info->Source, 16))
                return record;
        }
    }
    return NULL;
}

// Send lock held, or the filter is the caller's own.
void MPQOS_FreeFragmentList(_Inout_ PLIST_ENTRY FragmentList)
{
    while (!IsListEmpty(FragmentList))
        ExFreePool(CONTAINING_RECORD(RemoveHeadList(FragmentList), QosFragmentRecord, Link));
}

// Any IRQL; no lock.
void MPQOS_PrefixLengthToMask(_In_opt_ MiniportAdapter* Adapter, _In_ UCHAR PrefixLength,
                              _Out_writes_bytes_(16) PUCHAR Mask)
{
    UNREFERENCED_PARAMETER(Adapter);
    ULONG bits = PrefixLength > kMaxPrefixLength ? kMaxPrefixLength : PrefixLength;
    for (ULONG i = 0; i < 16; ++i)
    {
        ULONG take = bits >= 8 ? 8 : bits;
        Mask[i] = (UCHAR)(take == 0 ? 0 : (0xFF << (8 - take)) & 0xFF);
        bits -= take;
    }
}

// ---------------------------------------------------------------------------------------------
// Threads

NTSTATUS MPQOS_StartClassifierThread(_Inout_ MiniportAdapter* Adapter)
{
    return QOS_StartThread(Adapter, &Adapter->QosClassifier, MPQOS_ClassifierThread, "classifier");
}

NTSTATUS MPQOS_StartSchedulerThread(_Inout_ MiniportAdapter* Adapter)
{
    return QOS_StartThread(Adapter, &Adapter->QosScheduler, MPQOS_SchedulerThread, "scheduler");
}

NTSTATUS MPQOS_StopSchedulerThread(_Inout_ MiniportAdapter* Adapter)
{
    return QOS_StopThread(Adapter, &Adapter->QosScheduler, "scheduler");
}

NTSTATUS MPQOS_StopThreads(_Inout_ MiniportAdapter* Adapter)
{
    NTSTATUS status = MPQOS_StopSchedulerThread(Adapter);
    if (!NT_SUCCESS(status))
        return status;
    return QOS_StopThread(Adapter, &Adapter->QosClassifier, "classifier");
}

// The classifier thread: starts the scheduler, classifies at each kick; on leaving, flushes every
// flow. PASSIVE_LEVEL (system thread).
void MPQOS_ClassifierThread(_In_ PVOID Context)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    QosThreadBlock* block = &adapter->QosClassifier;
    PKWAIT_BLOCK waitBlocks = QOS_BeginThread(block, kMpTagQosClassifierWait);
    if (!NT_SUCCESS(MPQOS_StartSchedulerThread(adapter)))
        QOS_GiveUp(block, waitBlocks, kMpTagQosClassifierWait, STATUS_UNSUCCESSFUL);
    KeClearEvent(&adapter->WorkerEvents[MpWorkerTxKick]);

    QOS_ServeKicks(adapter, block, waitBlocks, TRUE);

    ExFreePoolWithTag(waitBlocks, kMpTagQosClassifierWait);
    MPQOS_FlushAllFlows(adapter);
    // Sends that came after the last pass are the worker's drain's now.
    KeSetEvent(&adapter->WorkerEvents[MpWorkerTxKick], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&block->ExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The scheduler thread: one pass at each kick. PASSIVE_LEVEL (system thread).
void MPQOS_SchedulerThread(_In_ PVOID Context)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    QosThreadBlock* block = &adapter->QosScheduler;
    PKWAIT_BLOCK waitBlocks = QOS_BeginThread(block, kMpTagQosSchedulerWait);
    KeClearEvent(&block->KickEvent);

    QOS_ServeKicks(adapter, block, waitBlocks, FALSE);

    ExFreePoolWithTag(waitBlocks, kMpTagQosSchedulerWait);
    KeSetEvent(&block->ExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Up to DISPATCH_LEVEL.
BOOLEAN MPQOS_KickClassifier(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->QosHeaderGranted == 0 || ReadAcquire(&Adapter->QosClassifier.Running) == 0)
        return FALSE;
    KeSetEvent(&Adapter->QosClassifier.KickEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

// Up to DISPATCH_LEVEL.
BOOLEAN MPQOS_KickScheduler(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->QosHeaderGranted == 0)
        return FALSE;
    KeSetEvent(&Adapter->QosScheduler.KickEvent, IO_NO_INCREMENT, FALSE);
    return (BOOLEAN)(ReadAcquire(&Adapter->QosScheduler.Running) != 0);
}

// ---------------------------------------------------------------------------------------------
// The scheduler

// Send lock held.
SendEntry* MPQOS_DequeueAggregatedPacket(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Queue,
                                         _Out_ PBOOLEAN Sent)
{
    SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(Queue), SendEntry, Link);
    *Sent = MpIsOperational(Adapter);
    if (!*Sent)
        QOS_FailEntryLocked(entry, NDIS_STATUS_FAILURE);
    return entry;
}

namespace
{

// The outcome of serving the first packet of one flow queue.
enum class QosServe
{
    Sent,      // a packet went to the aggregation (or was failed)
    Flushed,   // the buffer was written first; the same flow goes next
    GivenUp,   // the packet cannot fit even an empty buffer: it was failed
    NoBuffer,  // every buffer is being written
};

// The pass's hold of the send lock. The buffer of the pass's last add, when it stayed current,
// goes back first with its entry done: it is the current buffer the room check looks at.
void QOS_Lock(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack, _Out_ PKIRQL Irql)
{
    KeAcquireSpinLock(&Adapter->SendLock, Irql);
    MPUSB_HandBackAggregateLocked(Adapter, HandBack);
}

// Ends a hold of QOS_Lock. A buffer that went back in it gets its flush timer now: an expiry
// while the buffer was away found nothing to write.
void QOS_Unlock(_Inout_ MiniportAdapter* Adapter, _Inout_ AggHandBack* HandBack, _In_ KIRQL Irql)
{
    KeReleaseSpinLock(&Adapter->SendLock, Irql);
    MPUSB_ArmHandedBackAggregate(Adapter, HandBack);
}

// Serves the first packet of Queue with FlowId; the lists it finishes stay on the done chain.
// Called in a hold of QOS_Lock at Irql; returns with it released. Before releasing it, Requeue
// (when given) puts the flow where the outcome wants it: at the tail after a packet, at the head
// otherwise. A packet added to a buffer that stays current leaves both in HandBack for the
// pass's next hold.
QosServe QOS_ServeFirst(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Queue, _In_ ULONG FlowId,
                        _Inout_opt_ QosFlow* Requeue, _In_ KIRQL Irql, _Inout_ AggHandBack* HandBack)
{
    const ULONG length = MPUSB_GetQueuedPacketLength(Adapter, Queue);
    const ULONG room = MPUSB_AggregateHasRoom(Adapter, FALSE, length);
    PLIST_ENTRY active = &Adapter->QosFlowBucket[MpQosBucketActive];
    if (room == kMpAggFits)
    {
        if (Requeue != NULL)
            InsertTailList(active, &Requeue->Link);
        BOOLEAN sent = FALSE;
        SendEntry* entry = MPQOS_DequeueAggregatedPacket(Adapter, Queue, &sent);
        // The record, written on the sender's processor, is written again by the entry's
        // completion in the pass's next hold: it comes over, owned, during the copy.
        if (sent)
            PrefetchForWrite(entry->Record);
        // Served from the deleted-flow list, the next entry's line was fetched in the last
        // pass's closing hold, so its NET_BUFFER can follow now for the next pass's length. A
        // round-robin flow has no such hold, and the read would wait for the line in this one.
        SendEntry* ahead = Requeue == NULL ? QOS_FirstEntryLocked(Queue) : NULL;
        if (ahead != NULL)
            PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, ahead->NetBuffer);
        // The add's take of the current buffer rides on this hold.
        AggregationBuffer* buffer = sent ? MPUSB_TakeCurrentAggregateLocked(Adapter) : NULL;
        QOS_Unlock(Adapter, HandBack, Irql);
        if (sent)
            MPUSB_AggregateIntoTaken(Adapter, FlowId, 1, entry, buffer, HandBack);
        return QosServe::Sent;
    }
    if (Requeue != NULL)
        InsertHeadList(active, &Requeue->Link);
    if (room == kMpAggFlushFirst && QOS_CurrentBufferEmptyLocked(Adapter))
    {
        // Writing the empty buffer would change nothing and the pass would spin on this packet.
        SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(Queue), SendEntry, Link);
        QOS_FailEntryLocked(entry, NDIS_STATUS_FAILURE);
        QOS_Unlock(Adapter, HandBack, Irql);
        QOS_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS flow %u: packet of %u bytes failed: larger than an aggregate",
                  FlowId, length);
        return QosServe::GivenUp;
    }
    QOS_Unlock(Adapter, HandBack, Irql);
    if (room == kMpAggFlushFirst)
    {
        MPUSB_AggregatePacketKeepDone(Adapter, 0, 0, NULL);
        return QosServe::Flushed;
    }
    return QosServe::NoBuffer;
}

} // namespace

namespace
{

// One pass as MPQOS_DrainFlowsAggregated, leaving the lists it finishes on the done chain. A
// packet's add hands its buffer back in the pass's next hold, so every hold after an add begins
// with QOS_Lock, and the pass ends with nothing left in the hand-back.
void QOS_DrainFlows(_Inout_ MiniportAdapter* Adapter)
{
    AggHandBack handBack;
    handBack.ArmWhenBack = TRUE; // the worker flushes at the timer's expiry, not this thread
    KIRQL irql;
    // Phase 1. A pass that finds the active bucket empty keeps the lock for phase 2.
    BOOLEAN locked = FALSE;
    for (;;)
    {
        QOS_Lock(Adapter, &handBack, &irql);
        PLIST_ENTRY active = &Adapter->QosFlowBucket[MpQosBucketActive];
        if (IsListEmpty(active))
        {
            locked = TRUE;
            break;
        }
        QosFlow* flow = CONTAINING_RECORD(RemoveHeadList(active), QosFlow, Link);
        if (IsListEmpty(&flow->Queue))
        {
            flow->State = MpQosFlowIdle;
            InsertTailList(&Adapter->QosFlowBucket[MpQosBucketIdle], &flow->Link);
            QOS_Unlock(Adapter, &handBack, irql);
            continue;
        }
        if (QOS_ServeFirst(Adapter, &flow->Queue, flow->FlowId, flow, irql, &handBack) == QosServe::NoBuffer)
            break;
    }

    // Phase 2.
    if (!locked)
        QOS_Lock(Adapter, &handBack, &irql);
    if (IsListEmpty(&Adapter->QosDeletedFlows) || Adapter->QosEnabled != 1)
    {
        QOS_Unlock(Adapter, &handBack, irql);
        MPUSB_AggregatePacketKeepDone(Adapter, 0, 0, NULL);
        return;
    }
    QosFlow* flow = CONTAINING_RECORD(Adapter->QosDeletedFlows.Flink, QosFlow, Link);
    if (IsListEmpty(&flow->Queue))
    {
        BOOLEAN left = MPQOS_CleanupDrainedFlows(Adapter, FALSE);
        QOS_Unlock(Adapter, &handBack, irql);
        if (!left)
            MPUSB_AggregatePacketKeepDone(Adapter, 0, 0, NULL);
        return;
    }
    const QosServe served = QOS_ServeFirst(Adapter, &flow->Queue, 0, NULL, irql, &handBack);
    if (served == QosServe::Flushed)
    {
        // The full buffer is on its way and the flow still holds the packet that did not fit:
        // the next pass serves it into the next buffer at once, as after a flush in phase 1,
        // instead of waiting for this write to come back.
        KeSetEvent(&Adapter->QosScheduler.KickEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (served == QosServe::Sent)
    {
        // The packet's hand-back, the cleanup and the look at the pending queue in one hold.
        QOS_Lock(Adapter, &handBack, &irql);
        // The flow's next packet: its NET_BUFFER was fetched when this pass's packet was taken,
        // so its MDL and the entry after it can come over before a pass measures it. A flow
        // with packets stays through the cleanup.
        SendEntry* ahead = QOS_FirstEntryLocked(&flow->Queue);
        BOOLEAN left = MPQOS_CleanupDrainedFlows(Adapter, FALSE);
        BOOLEAN idle = (BOOLEAN)IsListEmpty(&Adapter->PendingSendList);
        if (ahead != NULL)
            QOS_PrefetchFollowingLocked(&flow->Queue, ahead);
        QOS_Unlock(Adapter, &handBack, irql);
        if (left)
            return; // the scheduler was kicked: the next pass fills the same buffer on
        if (idle)
            MPUSB_AggregatePacketKeepDone(Adapter, 0, 0, NULL);
        return;
    }
    MPUSB_AggregatePacketKeepDone(Adapter, 0, 0, NULL);
}

} // namespace

// One pass: the active flows round-robin, then at most one packet of the deleted-flow list; the
// lists it finishes go to NDIS before it returns. PASSIVE_LEVEL (the scheduler thread); takes the
// send lock, never across the aggregation.
void MPQOS_DrainFlowsAggregated(_Inout_ MiniportAdapter* Adapter)
{
    QOS_DrainFlows(Adapter);
    MPUSB_FlushSendCompletions(Adapter);
}

// The deleted-flow list after a packet: empty deleted flows are freed; when packets remain the
// default flow (if empty) goes behind them and the scheduler is kicked. Takes the send lock when
// asked, else expects it held.
BOOLEAN MPQOS_CleanupDrainedFlows(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN TakeLock)
{
    KIRQL irql = PASSIVE_LEVEL;
    if (TakeLock)
        KeAcquireSpinLock(&Adapter->SendLock, &irql);
    BOOLEAN left = FALSE;
    BOOLEAN defaultEmpty = FALSE;
    PLIST_ENTRY l = Adapter->QosDeletedFlows.Flink;
    while (l != &Adapter->QosDeletedFlows)
    {
        PLIST_ENTRY next = l->Flink;
        QosFlow* flow = CONTAINING_RECORD(l, QosFlow, Link);
        if (!IsListEmpty(&flow->Queue))
            left = TRUE;
        else if (flow == &Adapter->QosDefaultFlow)
            defaultEmpty = TRUE;
        else if (flow->FlowId != 0)
        {
            RemoveEntryList(&flow->Link);
            MPQOS_FreeFlowFilters(Adapter, &flow->FilterList);
            ExFreePoolWithTag(flow, kMpTagGeneral);
        }
        l = next;
    }
    if (left)
    {
        if (defaultEmpty)
        {
            RemoveEntryList(&Adapter->QosDefaultFlow.Link);
            Adapter->QosDefaultFlow.State = MpQosFlowDeleted;
            InsertTailList(&Adapter->QosDeletedFlows, &Adapter->QosDefaultFlow.Link);
        }
        KeSetEvent(&Adapter->QosScheduler.KickEvent, IO_NO_INCREMENT, FALSE);
    }
    if (TakeLock)
        KeReleaseSpinLock(&Adapter->SendLock, irql);
    return left;
}

// Up to DISPATCH_LEVEL; takes the send lock, hands the failed lists to NDIS without it.
void MPQOS_FlushAllFlows(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    PLIST_ENTRY lists[MpQosBucketCount + 1] = {&Adapter->QosFlowBucket[MpQosBucketActive],
                                               &Adapter->QosFlowBucket[MpQosBucketIdle],
                                               &Adapter->QosFlowBucket[MpQosBucketDisabled], &Adapter->QosDeletedFlows};
    for (PLIST_ENTRY list : lists)
    {
        while (!IsListEmpty(list))
        {
            QosFlow* flow = CONTAINING_RECORD(RemoveHeadList(list), QosFlow, Link);
            MPQOS_FreeFlowFilters(Adapter, &flow->FilterList);
            QOS_FailQueueLocked(&flow->Queue);
            if (flow != &Adapter->QosDefaultFlow)
                ExFreePoolWithTag(flow, kMpTagGeneral);
        }
    }
    Adapter->QosDefaultFlow.State = MpQosFlowDeleted;
    InsertHeadList(&Adapter->QosDeletedFlows, &Adapter->QosDefaultFlow.Link);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_FlushSendCompletions(Adapter);
}

// Up to DISPATCH_LEVEL; takes the send lock.
void MPQOS_FailQueuedPackets(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    PLIST_ENTRY lists[MpQosBucketCount + 1] = {&Adapter->QosFlowBucket[MpQosBucketActive],
                                               &Adapter->QosFlowBucket[MpQosBucketIdle],
                                               &Adapter->QosFlowBucket[MpQosBucketDisabled], &Adapter->QosDeletedFlows};
    for (PLIST_ENTRY list : lists)
        for (PLIST_ENTRY l = list->Flink; l != list; l = l->Flink)
            QOS_FailQueueLocked(&CONTAINING_RECORD(l, QosFlow, Link)->Queue);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_FlushSendCompletions(Adapter);
}

// Up to DISPATCH_LEVEL; takes the send lock.
void MPQOS_SetQosEnabled(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Value)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    Adapter->QosEnabled = Value;
    KeReleaseSpinLock(&Adapter->SendLock, irql);
}

// Send lock held.
void MPQOS_AttachFiltersToFlow(_Inout_ MiniportAdapter* Adapter, _Inout_ QosFlow* Flow, _Inout_ PLIST_ENTRY NewFilters)
{
    MPQOS_InsertPrecedenceFilters(Adapter, NewFilters);
    while (!IsListEmpty(NewFilters))
    {
        QosFilter* filter = CONTAINING_RECORD(RemoveHeadList(NewFilters), QosFilter, Link);
        filter->Flow = Flow;
        InsertTailList(&Flow->FilterList, &filter->Link);
    }
}

// Send lock held. Each filter below 256 goes in front of the first entry of larger precedence.
void MPQOS_InsertPrecedenceFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Filters)
{
    for (PLIST_ENTRY l = Filters->Flink; l != Filters; l = l->Flink)
    {
        QosFilter* filter = CONTAINING_RECORD(l, QosFilter, Link);
        if (filter->Precedence >= kMpQosNoPrecedence)
        {
            QOS_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "filter %u: precedence %u, not listed", filter->FilterIndex,
                      filter->Precedence);
            continue;
        }
        PLIST_ENTRY at = Adapter->QosPrecedenceList.Flink;
        while (at != &Adapter->QosPrecedenceList &&
               CONTAINING_RECORD(at, QosFilter, PrecedenceLink)->Precedence <= filter->Precedence)
            at = at->Flink;
        InsertTailList(at, &filter->PrecedenceLink); // in front of `at`
    }
}

// Send lock held.
void MPQOS_RemovePrecedenceFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Filters)
{
    UNREFERENCED_PARAMETER(Adapter);
    for (PLIST_ENTRY l = Filters->Flink; l != Filters; l = l->Flink)
    {
        QosFilter* filter = CONTAINING_RECORD(l, QosFilter, Link);
        if (filter->PrecedenceLink.Flink != &filter->PrecedenceLink)
        {
            RemoveEntryList(&filter->PrecedenceLink);
            InitializeListHead(&filter->PrecedenceLink);
        }
    }
}

// Send lock held.
void MPQOS_FreeFlowFilters(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY Filters)
{
    MPQOS_RemovePrecedenceFilters(Adapter, Filters);
    QOS_FreeNewFilters(Filters);
}

// Send lock held.
QosFlow* MPQOS_FindFlowById(_In_ MiniportAdapter* Adapter, _In_ ULONG FirstBucket, _In_ ULONG LastBucket,
                            _In_ ULONG FlowId)
{
    for (ULONG bucket = FirstBucket; bucket <= LastBucket && bucket < MpQosBucketCount; ++bucket)
    {
        PLIST_ENTRY head = &Adapter->QosFlowBucket[bucket];
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink)
        {
            QosFlow* flow = CONTAINING_RECORD(l, QosFlow, Link);
            if (flow->FlowId == FlowId)
                return flow;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------------------------
// QoS control client

NTSTATUS MPQOS_StartControlThread(_Inout_ MiniportAdapter* Adapter)
{
    return QOS_StartThread(Adapter, &Adapter->QosControl, MPQOS_ControlThread, "control");
}

// Up to DISPATCH_LEVEL; takes the adapter list lock, under which the record is published.
void MPQOS_ForgetClientIds(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    ControlRecord* record = static_cast<ControlRecord*>(Adapter->QosControlRecord);
    if (record != NULL)
    {
        record->ClientId = 0;
        record->SecondClientId = 0;
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
}

NTSTATUS MPQOS_StopControlThread(_Inout_ MiniportAdapter* Adapter)
{
    return QOS_StopThread(Adapter, &Adapter->QosControl, "control");
}

// The control thread: the IPv6 client, then the IPv4 one, each bound, asked for its family and
// for flow events; then the record's messages until the stop event; on leaving both client ids
// are given back and the record removed. PASSIVE_LEVEL (system thread).
void MPQOS_ControlThread(_In_ PVOID Context)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    QosThreadBlock* block = &adapter->QosControl;
    PKWAIT_BLOCK waitBlocks = QOS_BeginThread(block, kMpTagGeneral);
    ControlRecord* record = NULL;
    if (!NT_SUCCESS(MPIOC_AllocateRecord(&record, MpIocKindQosClient, adapter, NULL, NULL, NULL, NULL)) ||
        record == NULL)
    {
        QOS_CTL_TRACE(adapter, TRACE_LEVEL_ERROR, "QoS control: no record");
        QOS_GiveUp(block, waitBlocks, kMpTagGeneral, STATUS_NO_MEMORY);
    }
    if (!QOS_ObtainClient(adapter, record))
    {
        // Nothing else knows the record yet: it goes now, not with the adapter's records at halt.
        QOS_ReleaseClients(adapter, record);
        QOS_GiveUp(block, waitBlocks, kMpTagGeneral, STATUS_NO_MEMORY);
    }
    QOS_SetClientIds(record, record->ClientId, record->ClientId); // the IPv6 client
    MPQOS_SendIpFamilyPreference(adapter, record, kFamilyV6);
    MPQOS_EnableEventReport(adapter, record);
    QOS_SetClientIds(record, 0, record->SecondClientId);
    if (!QOS_ObtainClient(adapter, record))
    {
        QOS_SetClientIds(record, record->SecondClientId, 0);
        QOS_CTL_TRACE(adapter, TRACE_LEVEL_WARNING, "QoS control runs with the IPv6 client %u only", record->ClientId);
    }
    else
    {
        MPQOS_SendIpFamilyPreference(adapter, record, kFamilyV4);
        MPQOS_EnableEventReport(adapter, record);
    }
    QOS_PublishRecord(adapter, record);
    block->WaitArray[0] = &block->StopEvent;
    block->WaitArray[1] = &record->MessageArrivalEvent;
    KeSetPriorityThread(KeGetCurrentThread(), kControlThreadPriority);
    QOS_CTL_TRACE(adapter, TRACE_LEVEL_INFORMATION, "QoS control clients %u (IPv4) and %u (IPv6)", record->ClientId,
                  record->SecondClientId);

    InterlockedExchange(&block->Running, 1);
    block->StartStatus = STATUS_SUCCESS;
    KeSetEvent(&block->StartedEvent, IO_NO_INCREMENT, FALSE);
    for (;;)
    {
        // A stop is seen on every turn, even while messages keep arriving.
        if (KeReadStateEvent(&block->StopEvent) != 0)
            break;
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        BOOLEAN queued = (BOOLEAN)!IsListEmpty(&record->MessageQueue);
        KeReleaseSpinLock(&record->Lock, irql);
        if (!queued)
        {
            NTSTATUS status = KeWaitForMultipleObjects(kWaitObjects, block->WaitArray, WaitAny, Executive, KernelMode,
                                                       FALSE, NULL, waitBlocks);
            if (status == STATUS_WAIT_0)
                break;
            if (status != STATUS_WAIT_1)
            {
                QOS_CTL_TRACE(adapter, TRACE_LEVEL_WARNING, "QoS control wait: 0x%08x", (ULONG)status);
                continue;
            }
        }
        KeClearEvent(&record->MessageArrivalEvent);
        ClientRpxMessage* message = QOS_TakeMessage(record);
        if (message == NULL)
            continue;
        if (message->Buffer != NULL)
        {
            MPQOS_HandleRpxMessage(record, message->Buffer, message->Length);
            ExFreePoolWithTag(message->Buffer, kMpTagGeneral);
        }
        ExFreePoolWithTag(message, kMpTagGeneral);
    }
    KeClearEvent(&block->StopEvent);
    InterlockedExchange(&block->Running, 0);

    QOS_PublishRecord(adapter, NULL);
    block->WaitArray[1] = &block->KickEvent;
    ExFreePoolWithTag(waitBlocks, kMpTagGeneral);
    QOS_ReleaseClients(adapter, record);
    QOS_CTL_TRACE(adapter, TRACE_LEVEL_INFORMATION, "QoS control client ends");
    KeSetEvent(&block->ExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Up to DISPATCH_LEVEL.
void MPQOS_SendIpFamilyPreference(_Inout_ MiniportAdapter* Adapter, _In_ ControlRecord* Record, _In_ UCHAR Family)
{
    if (!MPMAIN_IsDataServiceV19(Adapter))
    {
        QOS_CTL_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "data service before 1.9: no QoS IP family %u", Family);
        return;
    }
    const UCHAR clientId = Family == kFamilyV4 ? Record->ClientId : Family == kFamilyV6 ? Record->SecondClientId : 0;
    if (clientId == 0)
        return; // another family, or no client to send it on
    QOS_QueueRequest(Adapter, clientId, kQosFamilyPreferenceMessage, kQosFamilyTlv, Family);
}

// Up to DISPATCH_LEVEL.
void MPQOS_EnableEventReport(_Inout_ MiniportAdapter* Adapter, _In_ ControlRecord* Record)
{
    if (Record->ClientId != 0)
        QOS_QueueRequest(Adapter, Record->ClientId, kQosEventReportMessage, kQosReportTlv, kQosReportOn);
}

// PASSIVE_LEVEL (the control thread). A copy too short for its header is dropped; the TLVs are
// read only within both their length field and the copy.
void MPQOS_HandleRpxMessage(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Message,
                            _In_ ULONG Length)
{
    MiniportAdapter* adapter = Record->Owner;
    if (Message == NULL || Length < kCopyHeader)
    {
        QOS_CTL_TRACE(adapter, TRACE_LEVEL_WARNING, "discard truncated QoS message: want %u, got %u", kCopyHeader,
                      Length);
        return;
    }
    ULONG tlvLength = RpxGet16(Message + kCopyTlvLength);
    if (tlvLength > Length - kCopyHeader)
    {
        QOS_CTL_TRACE(adapter, TRACE_LEVEL_WARNING, "QoS message TLVs cut: want %u, got %u", tlvLength,
                      Length - kCopyHeader);
        tlvLength = Length - kCopyHeader;
    }
    const UCHAR type = RpxMessageTypeOf(Message[kCopyControlFlags]);
    const USHORT id = RpxGet16(Message + kCopyMessageId);
    const UCHAR* tlvs = Message + kCopyHeader;
    if (type == RpxTypeResponse && id == kQosEventReportMessage)
        MPQOS_TraceResult(Record, tlvs, tlvLength);
    else if (type == RpxTypeResponse && id == kQosFamilyPreferenceMessage)
        MPQOS_HandleFamilyPreferenceResp(Record, tlvs, tlvLength);
    else if (type == RpxTypeIndication && id == kQosEventReportMessage)
        MPQOS_HandleEventReportInd(Record, tlvs, tlvLength);
    else
        QOS_CTL_TRACE(adapter, TRACE_LEVEL_VERBOSE, "QoS message 0x%04x of type %u ignored", id, type);
}

void MPQOS_TraceResult(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Tlvs, _In_ ULONG Length)
{
    QOS_TraceResultTlv(Record->Owner, Tlvs, Length, "event report");
}

void MPQOS_HandleFamilyPreferenceResp(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Tlvs,
                                      _In_ ULONG Length)
{
    QOS_TraceResultTlv(Record->Owner, Tlvs, Length, "IP family preference");
}

// Every flow-info TLV of the indication is one flow event. PASSIVE_LEVEL.
void MPQOS_HandleEventReportInd(_In_ ControlRecord* Record, _In_reads_bytes_(Length) const UCHAR* Tlvs,
                                _In_ ULONG Length)
{
    MiniportAdapter* adapter = Record->Owner;
    for (ULONG pos = 0; pos + kTlvHeader <= Length;)
    {
        const UCHAR type = Tlvs[pos];
        const ULONG length = RpxGet16(Tlvs + pos + 1);
        if (length == 0)
            break;
        if (length > Length - pos - kTlvHeader)
        {
            QOS_CTL_TRACE(adapter, TRACE_LEVEL_WARNING, "QoS flow report: TLV 0x%02x of %u bytes cut at %u", type,
                          length, Length - pos - kTlvHeader);
            break;
        }
        if (type == kQosFlowInfoTlv)
            MPQOS_ProcessFlowEvent(adapter, Tlvs + pos + kTlvHeader, length);
        else
            QOS_CTL_TRACE(adapter, TRACE_LEVEL_VERBOSE, "QoS flow report: TLV 0x%02x skipped", type);
        pos += kTlvHeader + length;
    }
}

// Parses one flow-info block (every read within Length) and applies its event. PASSIVE_LEVEL.
void MPQOS_ProcessFlowEvent(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const UCHAR* Value,
                            _In_ ULONG Length)
{
    QosFlow* flow = static_cast<QosFlow*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(QosFlow), kMpTagGeneral));
    if (flow == NULL)
    {
        QOS_CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS flow event ignored: no memory for a flow");
        return;
    }
    RtlZeroMemory(flow, sizeof(*flow));
    InitializeListHead(&flow->Link);
    InitializeListHead(&flow->FilterList);
    InitializeListHead(&flow->Queue);
    LIST_ENTRY newFilters;
    InitializeListHead(&newFilters);
    UCHAR event = MpQosEventNone;

    BOOLEAN stop = FALSE;
    ULONG pos = 0;
    while (!stop && pos + kTlvHeader <= Length)
    {
        const UCHAR type = Value[pos];
        const ULONG length = RpxGet16(Value + pos + 1);
        switch (type)
        {
        case kInfoTraceByte:
            if (pos + kInfoTraceByteStep > Length)
            {
                stop = TRUE;
                break;
            }
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "QoS flow info byte %u", Value[pos + kTlvHeader]);
            pos += kInfoTraceByteStep;
            break;
        case kInfoFlowState:
            if (pos + kInfoFlowStateStep > Length)
            {
                stop = TRUE;
                break;
            }
            flow->FlowId = RpxGet32(Value + pos + kTlvHeader);
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "QoS flow %u status %u", flow->FlowId,
                          Value[pos + kTlvHeader + 4]);
            event = Value[pos + kTlvHeader + 5];
            pos += kInfoFlowStateStep;
            break;
        case kInfoTxFilters:
        {
            // The entries may not pass the end of this sub-TLV, nor that of the block.
            const ULONG end = length <= Length - pos - kTlvHeader ? pos + kTlvHeader + length : Length;
            LONG count = (LONG)length;
            ULONG at = pos + kTlvHeader;
            while (count > 0)
            {
                if (at + kTlvHeader > end || Value[at] != kFilterEntryType)
                {
                    stop = TRUE;
                    break;
                }
                const ULONG entryLength = RpxGet16(Value + at + 1);
                QosFilter* filter =
                    static_cast<QosFilter*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(QosFilter), kMpTagGeneral));
                if (filter == NULL)
                {
                    QOS_CTL_TRACE(Adapter, TRACE_LEVEL_ERROR, "QoS flow %u: no memory for a filter", flow->FlowId);
                    stop = TRUE;
                    break;
                }
                RtlZeroMemory(filter, sizeof(*filter));
                filter->Precedence = kMpQosNoPrecedence;
                InitializeListHead(&filter->FragmentList);
                InitializeListHead(&filter->PrecedenceLink);
                count -= (LONG)kTlvHeader;
                at += kTlvHeader;
                at += MPQOS_ParseFilterSpec(Adapter, filter, Value + at, entryLength, end - at, TRUE);
                count -= (LONG)entryLength;
                InsertTailList(&newFilters, &filter->Link);
            }
            if (count < 0)
                stop = TRUE;
            pos = at;
            break;
        }
        default:
            if (length == 0)
            {
                stop = TRUE;
                break;
            }
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "QoS flow info sub-TLV 0x%02x skipped", type);
            if (length > Length - pos - kTlvHeader)
            {
                stop = TRUE;
                break;
            }
            pos += kTlvHeader + length;
            break;
        }
    }
    QOS_ApplyFlowEvent(Adapter, flow, event, &newFilters);
}

// Any IRQL; touches only the filter being built.
ULONG MPQOS_ParseFilterSpec(_In_opt_ MiniportAdapter* Adapter, _Inout_ QosFilter* Filter,
                            _In_reads_bytes_(Available) const UCHAR* SubTlvs, _In_ ULONG Length,
                            _In_ ULONG Available, _In_ BOOLEAN Uplink)
{
    LONG count = (LONG)Length;
    ULONG pos = 0;
    while (count > 0 && pos + kTlvHeader <= Available)
    {
        const UCHAR type = SubTlvs[pos];
        const ULONG length = RpxGet16(SubTlvs + pos + 1);
        const ULONG fixed = QOS_SpecStep(type);
        const ULONG step = fixed != 0 ? fixed : kTlvHeader + length;
        if (step > Available - pos)
        {
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_WARNING, "%s filter spec: sub-TLV 0x%02x of %u bytes cut at %u",
                          Uplink ? "TX" : "RX", type, step, Available - pos);
            break;
        }
        const UCHAR* v = SubTlvs + pos + kTlvHeader;
        QosPortRange* range = NULL;
        switch (type)
        {
        case SpecIndex:
            Filter->FilterIndex = v[0];
            break;
        case SpecIpVersion:
            Filter->IpVersion = v[0];
            break;
        case SpecIpv4Source:
            Filter->Ipv4Source = RpxGet32(v);
            Filter->Ipv4SourceMask = RpxGet32(v + 4);
            break;
        case SpecIpv4Destination:
            Filter->Ipv4Destination = RpxGet32(v);
            Filter->Ipv4DestinationMask = RpxGet32(v + 4);
            break;
        case SpecProtocol:
            Filter->Protocol = v[0];
            Filter->NextHeader = v[0];
            break;
        case SpecTos:
            Filter->TosValue = v[0];
            Filter->TosMask = v[1];
            break;
        case SpecIpv6Source:
        case SpecIpv6Destination:
            if (length > kIpv6AddressValue)
            {
                const BOOLEAN source = type == SpecIpv6Source;
                UCHAR prefix = v[kIpv6AddressValue];
                if (prefix > kMaxPrefixLength)
                    prefix = 0;
                RtlCopyMemory(source ? Filter->Ipv6Source : Filter->Ipv6Destination, v, kIpv6AddressValue);
                *(source ? &Filter->Ipv6SourcePrefixLength : &Filter->Ipv6DestinationPrefixLength) = prefix;
                MPQOS_PrefixLengthToMask(Adapter, prefix, source ? Filter->Ipv6SourceMask : Filter->Ipv6DestinationMask);
            }
            break;
        case SpecTrafficClass:
            Filter->TrafficClassValue = v[0];
            Filter->TrafficClassMask = v[1];
            break;
        case SpecFlowLabel:
            Filter->FlowLabel = RpxGet32(v);
            break;
        case SpecTcpSource:
            range = &Filter->TcpSource;
            break;
        case SpecTcpDestination:
            range = &Filter->TcpDestination;
            break;
        case SpecUdpSource:
            range = &Filter->UdpSource;
            break;
        case SpecUdpDestination:
            range = &Filter->UdpDestination;
            break;
        case SpecTransportSource:
            range = &Filter->TransportSource;
            break;
        case SpecTransportDestination:
            range = &Filter->TransportDestination;
            break;
        case SpecIcmpType:
            Filter->IcmpTypePresent = 1;
            Filter->IcmpType = v[0];
            break;
        case SpecIcmpCode:
            Filter->IcmpCodePresent = 1;
            Filter->IcmpCode = v[0];
            break;
        case SpecPrecedence:
            Filter->Precedence = RpxGet16(v);
            break;
        case SpecFilterId:
            Filter->FilterId = RpxGet16(v);
            break;
        default:
            QOS_CTL_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "%s filter spec: sub-TLV 0x%02x skipped", Uplink ? "TX" : "RX",
                          type);
            break;
        }
        if (range != NULL)
        {
            range->Present = 1;
            range->First = RpxGet16(v);
            range->Range = RpxGet16(v + 2);
        }
        pos += step;
        count -= (LONG)step;
    }
    return pos;
}
