// The OID request layer: the local query and set tables, the RPX path that turns an OID into an
// OidRequestRecord, the pending-OID list with its completion, cancel and abort, and the record and
// ready-info status indications.
#include <ndis.h>

#include "../control/mpreq.h"
#include "../data/mpusb.h"
#include "mpoid.h"
#include "mptrace.h"

// Ties each trace to this file's id, so a call site passes only the flag, level and text.
// __VA_OPT__ drops the comma when a message has no arguments, which lets a plain format string
// compile.
#define OID_TRACE(Adapter, Flag, Level, Format, ...) \
    MP_TRACE(Adapter, kMpFileOid, Flag, Level, Format __VA_OPT__(, ) __VA_ARGS__)

// Routines of the QoS module and the transport device that the power OIDs call.
void MPQOS_FlushAllFlows(_In_ MiniportAdapter* Adapter);
// The set-power OID hands this routine the raw ULONG from the request, and its result goes to the
// trace only.
NTSTATUS USBMAIN_SetDevicePowerState(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG State);

namespace
{

// Values of the local answers.
constexpr ULONG kOidLookahead = 1500;
constexpr ULONG kOidEthernetFrame = 1514; // buffer spaces, block sizes, maximum total size
constexpr USHORT kOidDriverVersion = 0x0600;
constexpr USHORT kOidDriverVersion620 = 0x0614;
constexpr ULONG kOidProtocolOptions = 3;
constexpr ULONG kOidMacOptions = 0x24D;
constexpr ULONG kOidVendorDriverVersion = 0x00010000;
// Reported as the maximum list size, so the count a protocol reads agrees with the byte limit the
// set dispatcher enforces: 192 bytes / 6 = 32 addresses.
constexpr ULONG kOidMulticastListSize = kMpMulticastAddresses;
constexpr ULONG kOidMulticastBytes = kMpMulticastAddresses * kMpMacLength; // 192
constexpr ULONG kOidSupportedStatistics = 0x003F87FF;
// Filter bits a set may contain: bits 0 to 3 and bit 5. A filter of 0x0B passes, while 0x10 is
// refused because 0x10 & ~0x2F is not zero.
constexpr ULONG kOidPacketFilterMask = 0x2F;
constexpr ULONG kOidLinkParametersSize = 32;
constexpr ULONG kOidPnpCapabilitiesSize = 16;
constexpr ULONG kOidPowerStateSize = 4;
constexpr ULONG kOidLinkSpeedUnit = 100; // OID_GEN_LINK_SPEED counts 100 bit/s
// Either rate at this value means there is nothing to compute a link speed from, so the query
// takes the RPX path instead.
constexpr ULONG kOidRateUnknown = 0xFFFFFFFF;
constexpr ULONG kOidChannelRateReportOn = 0x1; // bit 0 of the applied event-report setting
constexpr ULONG kOidDeviceStateD1 = 2;         // NdisDeviceStateD1: the first sleeping state
constexpr ULONG kOidSmallCounterLimit = 8;     // buffers of 1..7 bytes get 32-bit counters
// Spans from RequestType up to, but not including, Buffer. MPOID_CopyOidRequest and
// MPOID_FreeRecordBuffers clear this stretch in one call, so a field added between the two members
// is wiped with it, and the assertion below stops the build when the size changes.
constexpr ULONG kOidRequestFieldsSize = FIELD_OFFSET(OidRequestRecord, Buffer) - FIELD_OFFSET(OidRequestRecord, RequestType);
static_assert(kOidRequestFieldsSize == 64, "the record's request fields are 64 bytes");
static_assert(sizeof(NDIS_STATUS_INDICATION) == 0x70, "NDIS_STATUS_INDICATION is 112 bytes");
static_assert(sizeof(NDIS_WWAN_READY_INFO) == 96, "NDIS_WWAN_READY_INFO is 96 bytes");
// MPOID_IndicateReadyInfo sends the block and the numbers as one buffer that starts at ReadyInfo.
// A gap between them would shift the numbers for the receiver.
static_assert(offsetof(MiniportAdapter, ReadyInfoTelephoneNumber) ==
                  offsetof(MiniportAdapter, ReadyInfo) + sizeof(NDIS_WWAN_READY_INFO),
              "the telephone numbers follow the cached ready-info block");
// MPOID_MiniportOidRequest zeroes and passes the counts through the query view of the union even
// when the request is a set.
static_assert(offsetof(NDIS_OID_REQUEST, DATA.SET_INFORMATION.BytesRead) ==
                      offsetof(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.BytesWritten) &&
                  offsetof(NDIS_OID_REQUEST, DATA.SET_INFORMATION.BytesNeeded) ==
                      offsetof(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.BytesNeeded),
              "a set's counts share the query's places");
static_assert(sizeof(WCHAR) * WWAN_TELNUM_LEN == 32, "a telephone number takes 32 bytes");
// MPOID_SetInformation takes the required input length from sizeof these fields and copies that
// many bytes into them, so widening a field would change what callers have to send.
static_assert(sizeof(((MiniportAdapter*)0)->TransportHeaderOffset) == 4 &&
                  sizeof(((MiniportAdapter*)0)->CurrentLookahead) == 4 && sizeof(((MiniportAdapter*)0)->VlanId) == 4,
              "the fixed-size sets take 4 bytes");

// Longest local answer that is built on the stack (the statistics record).
union OidScratch
{
    // The members share one storage that OID_Answer copies as raw bytes from its start, so the
    // length a query case gives must fit the member it wrote.
    ULONG U32;
    USHORT U16;
    ULONG64 U64;
    NDIS_STATISTICS_INFO Statistics;
    NDIS_INTERRUPT_MODERATION_PARAMETERS Moderation;
    NDIS_WWAN_DRIVER_CAPS DriverCaps;
    // Gives the union at least the 16 bytes that the power-capabilities answer copies from it.
    UCHAR Bytes[kOidPnpCapabilitiesSize];
};

// The NDIS 6.20 flag of the running system. Any IRQL.
inline BOOLEAN OID_Ndis620()
{
    // The medium, physical medium and driver version answers all depend on this one flag, which
    // keeps them consistent with each other.
    return g_Mp.Ndis620Available;
}

// A counter as 4 bytes for a buffer of 1 to 7 bytes, else as 8. Any IRQL.
ULONG OID_Counter(_Out_ OidScratch* Scratch, _In_ ULONG64 Value, _In_ ULONG BufferLength)
{
    // With a count of 0x100000005, a 4-byte buffer gets 5, the low half. A 2-byte buffer also
    // yields a length of 4, which OID_Answer then reports as needed. A length of 0 takes the
    // 8-byte form, so a caller that only probes for the size is told 8.
    if (BufferLength > 0 && BufferLength < kOidSmallCounterLimit)
    {
        Scratch->U32 = (ULONG)Value;
        return sizeof(ULONG);
    }
    Scratch->U64 = Value;
    return sizeof(ULONG64);
}

// Length of a zero-terminated text within Limit bytes. Any IRQL.
ULONG OID_TextLength(_In_reads_bytes_(Limit) const CHAR* Text, _In_ ULONG Limit)
{
    ULONG n = 0;
    // The limit is tested before the byte is read, so a text that fills its field without a zero
    // is cut at Limit. The zero is not counted: "ABC" gives 3.
    while (n < Limit && Text[n] != 0)
        ++n;
    return n;
}

// Forgets Request in every record that still names it, so that a record whose NDIS request was
// cancelled or aborted never completes the request NDIS may hand out again. Record lock held.
void OID_ForgetRequestLocked(_Inout_ MiniportAdapter* Adapter, _In_ PNDIS_OID_REQUEST Request)
{
    // The free list is left out because OID_ReleaseRecord has Request cleared before a record
    // joins it.
    PLIST_ENTRY lists[] = {&Adapter->OidRecordInUseList, &Adapter->OidRecordParkedList,
                           &Adapter->OidRecordFurtherList};
    for (PLIST_ENTRY head : lists)
    {
        // Only the pointer is cleared and the record keeps its place, so Flink stays valid during
        // the walk. The search goes on after a match because more than one record may name the
        // request.
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink)
        {
            OidRequestRecord* record = CONTAINING_RECORD(l, OidRequestRecord, Link);
            if (record->Request == Request)
                record->Request = NULL;
        }
    }
}

// Returns a record the dispatcher took to the free list: its queued requests and buffers freed,
// off the in-use list when a partly queued plan had linked it there. Takes the record lock.
void OID_ReleaseRecord(_Inout_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // A link that points at itself means the record is on no list. Otherwise it has to come off
    // its present list before the same Link is used for the free list.
    if (Record->Link.Flink != &Record->Link)
        RemoveEntryList(&Record->Link);
    MPREQ_FreeQueuedRequests(Record);
    // Buffers and request fields are cleared before the record is put on the free list, all in one
    // hold of the lock, so the next taker does not find an old Request or buffer.
    MPOID_FreeRecordBuffers(Adapter, Record);
    InsertTailList(&Adapter->OidRecordFreeList, &Record->Link);
    InterlockedDecrement(&Adapter->OidRecordsInUse);
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
}

// Copies a local answer of Length bytes into Buffer, or reports the size it needs. Any IRQL.
NDIS_STATUS OID_Answer(_In_reads_bytes_opt_(Length) const VOID* Answer, _In_ ULONG Length,
                       _Out_writes_bytes_opt_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                       _Out_ PUINT BytesWritten, _Out_ PUINT BytesNeeded)
{
    // An empty answer succeeds even without a buffer and leaves both counts alone, so it relies on
    // the dispatcher having zeroed them.
    if (Length == 0)
        return NDIS_STATUS_SUCCESS;
    // There are no partial copies: a 6-byte address asked for with a 4-byte buffer sets
    // BytesNeeded to 6 and leaves BytesWritten at zero.
    if (Buffer == NULL || BufferLength < Length)
    {
        *BytesNeeded = Length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    RtlCopyMemory(Buffer, Answer, Length);
    *BytesWritten = Length;
    return NDIS_STATUS_SUCCESS;
}

// The RPX path of both dispatchers: the OID becomes a record whose plan queues its requests.
// Up to DISPATCH_LEVEL; takes the record lock (and, inside it, the control-queue lock).
NDIS_STATUS OID_RpxPath(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _In_ PendingOidEntry* Entry,
                        _In_ BOOLEAN IsSet)
{
    // Refused before a record is taken. The entry stays with MPOID_MiniportOidRequest, which frees
    // it for every status other than pending and indication-required.
    if (!MpIsOperational(Adapter))
        return NDIS_STATUS_NOT_ACCEPTED;
    PNDIS_OID_REQUEST request = Entry->Request;

    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // The number of records limits how many OIDs can be in progress. When none is free the request
    // fails at once, since waiting is not possible at DISPATCH_LEVEL.
    if (IsListEmpty(&Adapter->OidRecordFreeList))
    {
        KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "%s: no free OID record", MPOID_OidName(Oid));
        return (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES;
    }
    OidRequestRecord* record = CONTAINING_RECORD(RemoveHeadList(&Adapter->OidRecordFreeList), OidRequestRecord, Link);
    // Links the record to itself, so that OID_ReleaseRecord can tell whether queueing has put it
    // on a list in the meantime.
    InitializeListHead(&record->Link);
    InterlockedIncrement(&Adapter->OidRecordsInUse);
    // Drawn under the lock so that two requests do not get the same number. Zero is skipped: when
    // the increment wraps to 0, the second one gives 1.
    ULONG sequence = ++Adapter->OidRequestSequence;
    if (sequence == 0)
        sequence = ++Adapter->OidRequestSequence;
    // The record is on no list now and known only to this call, so it can be filled without the
    // lock.
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);

    ULONG length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
    // The counts are gathered in the record and not in the NDIS request, which may be cancelled
    // and returned before the answer arrives. MPOID_CompletePendingOids copies them over if the
    // request is still pending.
    record->BytesWrittenPointer = &record->BytesWritten;
    record->BytesNeededPointer = &record->BytesNeeded;
    record->BufferLength = length;
    record->Oid = Oid;
    record->SetFlag = IsSet ? 1 : 0;
    record->Request = request;
    record->IndicationBuffer = NULL;
    record->IndicationSize = 0;
    record->IndicationStatusCode = NDIS_STATUS_SUCCESS;
    record->CompletionStatus = NDIS_STATUS_SUCCESS;
    // The record gets its own copy of the caller's buffer, so later work does not touch the
    // request's memory. On failure there is no plan yet and the record goes straight back.
    NTSTATUS copied = MPOID_CopyOidRequest(Adapter, request, record);
    if (!NT_SUCCESS(copied))
    {
        OID_ReleaseRecord(Adapter, record);
        return (NDIS_STATUS)copied;
    }
    record->SequenceNumber = sequence;
    record->ChainOid = Oid;
    record->SetMark = IsSet ? 1 : 0;
    record->Length = length;

    // Zero means that no plan exists for this OID. The request then ends here synchronously and
    // the record is returned unused.
    if (MPREQ_BuildOidRequestPlan(Adapter, Oid, record) == 0)
    {
        NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
        if (!IsSet && Oid == OID_GEN_LINK_SPEED)
        {
            // Without a plan the link speed is simply not known yet.
            const ULONG zero = 0;
            // OID_Answer's status replaces the not-supported one. A buffer of 4 bytes or more
            // receives a zero ULONG and BytesWritten 4, while a shorter one is told that 4 bytes
            // are needed.
            status = OID_Answer(&zero, sizeof(zero), request->DATA.QUERY_INFORMATION.InformationBuffer, length,
                                &request->DATA.QUERY_INFORMATION.BytesWritten,
                                &request->DATA.QUERY_INFORMATION.BytesNeeded);
        }
        OID_ReleaseRecord(Adapter, record);
        return status;
    }

    // Stands for "everything so far is queued". The first failure replaces it, which ends the loop
    // and selects the release path below.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    // Read before anything is queued. Once the lock is dropped the record may be finished and
    // reused, so the final return must not look at it again.
    BOOLEAN byIndication = (BOOLEAN)(record->CompletionMode == kMpOidCompleteByIndication);
    // One hold covers both the queueing and the insertion into the pending list. A completion
    // needs this lock to find the entry, so an answer that comes back at once waits until the
    // entry is there.
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // A plan that queued no message would pass the loop as pending, and no answer would ever come
    // to complete it.
    if (IsListEmpty(&record->RequestQueue))
        status = (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES;
    // Stops at the first message that is not accepted. If the second of three is refused, the
    // third is not offered, and OID_ReleaseRecord undoes what the first one set up.
    for (PLIST_ENTRY l = record->RequestQueue.Flink; status == NDIS_STATUS_PENDING && l != &record->RequestQueue;
         l = l->Flink)
    {
        RpxRequestRecord* rpx = CONTAINING_RECORD(l, RpxRequestRecord, Link);
        NTSTATUS queued = MPUSB_QueueRequestMessage(Adapter, rpx->Message, rpx->MessageLength, record);
        if (queued != STATUS_PENDING)
            status = (NDIS_STATUS)queued;
    }
    if (status == NDIS_STATUS_PENDING)
    {
        if (byIndication)
        {
            // The request goes back to NDIS with NDIS_STATUS_INDICATION_REQUIRED; the record
            // answers it by its request id and handle alone.
            record->Request = NULL;
            ExFreePoolWithTag(Entry, kMpTagPendingOid);
        }
        else
        {
            // The list owns the entry from here on. Whichever of completion, cancel or abort takes
            // it off also frees it and lowers the count.
            InsertTailList(&Adapter->PendingOidList, &Entry->Link);
            InterlockedIncrement(&Adapter->PendingOidCount);
        }
    }
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);

    // Handled after the lock is released because OID_ReleaseRecord acquires it itself, and a
    // kernel spin lock cannot be taken twice by its holder.
    if (status != NDIS_STATUS_PENDING)
    {
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "%s: requests not queued (0x%08x)",
                  MPOID_OidName(Oid), (ULONG)status);
        OID_ReleaseRecord(Adapter, record);
        return status;
    }
    return byIndication ? NDIS_STATUS_INDICATION_REQUIRED : NDIS_STATUS_PENDING;
}

// OID_PNP_QUERY_POWER: before a system sleep the connected adapter takes its link down (the
// worker's disconnect event) and starts its counters afresh. Up to DISPATCH_LEVEL.
void OID_QueryPower(_Inout_ MiniportAdapter* Adapter, _In_ ULONG State)
{
    // The link must be up, the system must be going to sleep and the target must be D1 or deeper.
    // A State of 1, which is D0, therefore changes nothing.
    if (ReadNoFence(&Adapter->Disconnected) != 0 || !Adapter->SystemSleeping || State < kOidDeviceStateD1)
        return;
    // The NDIS enumeration runs one ahead of the D number, so a State of 4 is traced as D3.
    OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "query power D%u while connected: link down",
              State - 1);
    // Only signals the worker and does not wait for it, so this routine stays callable at
    // DISPATCH_LEVEL. The flows and counters are reset without knowing whether the link is down
    // yet.
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerDisconnect], IO_NO_INCREMENT, FALSE);
    MPQOS_FlushAllFlows(Adapter);
    MPMAIN_ClearTrafficCounters(Adapter);
}

// Pairs an OID value with its printed name. MPOID_OidName returns the first match, so a second
// entry with the same value would never be printed.
struct OidNameEntry
{
    NDIS_OID Oid;
    const char* Name;
};
// The # operator takes the argument before macro expansion, so the table holds the symbolic name
// as text next to its numeric value.
#define OID_NAME(oid) {oid, #oid}
// Used for trace text only: an OID that is absent here is still served and is merely printed as
// unknown. The last entry spells its name out because stringizing it would print the constant's
// name.
const OidNameEntry kOidNames[] = {
    OID_NAME(OID_GEN_SUPPORTED_LIST), OID_NAME(OID_GEN_HARDWARE_STATUS), OID_NAME(OID_GEN_MEDIA_SUPPORTED),
    OID_NAME(OID_GEN_MEDIA_IN_USE), OID_NAME(OID_GEN_MAXIMUM_LOOKAHEAD), OID_NAME(OID_GEN_MAXIMUM_FRAME_SIZE),
    OID_NAME(OID_GEN_LINK_SPEED), OID_NAME(OID_GEN_TRANSMIT_BUFFER_SPACE), OID_NAME(OID_GEN_RECEIVE_BUFFER_SPACE),
    OID_NAME(OID_GEN_TRANSMIT_BLOCK_SIZE), OID_NAME(OID_GEN_RECEIVE_BLOCK_SIZE), OID_NAME(OID_GEN_VENDOR_ID),
    OID_NAME(OID_GEN_VENDOR_DESCRIPTION), OID_NAME(OID_GEN_CURRENT_PACKET_FILTER),
    OID_NAME(OID_GEN_CURRENT_LOOKAHEAD), OID_NAME(OID_GEN_DRIVER_VERSION), OID_NAME(OID_GEN_MAXIMUM_TOTAL_SIZE),
    OID_NAME(OID_GEN_PROTOCOL_OPTIONS), OID_NAME(OID_GEN_MAC_OPTIONS), OID_NAME(OID_GEN_MEDIA_CONNECT_STATUS),
    OID_NAME(OID_GEN_MAXIMUM_SEND_PACKETS), OID_NAME(OID_GEN_VENDOR_DRIVER_VERSION),
    OID_NAME(OID_GEN_SUPPORTED_GUIDS), OID_NAME(OID_GEN_NETWORK_LAYER_ADDRESSES),
    OID_NAME(OID_GEN_TRANSPORT_HEADER_OFFSET), OID_NAME(OID_GEN_PHYSICAL_MEDIUM), OID_NAME(OID_GEN_MAX_LINK_SPEED),
    OID_NAME(OID_GEN_LINK_STATE), OID_NAME(OID_GEN_LINK_PARAMETERS), OID_NAME(OID_GEN_INTERRUPT_MODERATION),
    OID_NAME(OID_GEN_MACHINE_NAME), OID_NAME(OID_GEN_VLAN_ID), OID_NAME(OID_GEN_XMIT_OK), OID_NAME(OID_GEN_RCV_OK),
    OID_NAME(OID_GEN_XMIT_ERROR), OID_NAME(OID_GEN_RCV_ERROR), OID_NAME(OID_GEN_RCV_NO_BUFFER),
    OID_NAME(OID_GEN_STATISTICS), OID_NAME(OID_GEN_BROADCAST_FRAMES_XMIT), OID_NAME(OID_GEN_BROADCAST_FRAMES_RCV),
    OID_NAME(OID_802_3_PERMANENT_ADDRESS), OID_NAME(OID_802_3_CURRENT_ADDRESS), OID_NAME(OID_802_3_MULTICAST_LIST),
    OID_NAME(OID_802_3_MAXIMUM_LIST_SIZE), OID_NAME(OID_802_3_MAC_OPTIONS),
    OID_NAME(OID_802_3_RCV_ERROR_ALIGNMENT), OID_NAME(OID_802_3_XMIT_ONE_COLLISION),
    OID_NAME(OID_802_3_XMIT_MORE_COLLISIONS), OID_NAME(OID_PNP_CAPABILITIES), OID_NAME(OID_PNP_SET_POWER),
    OID_NAME(OID_PNP_QUERY_POWER), OID_NAME(OID_WWAN_DRIVER_CAPS), OID_NAME(OID_WWAN_DEVICE_CAPS),
    OID_NAME(OID_WWAN_READY_INFO), OID_NAME(OID_WWAN_RADIO_STATE), OID_NAME(OID_WWAN_PIN),
    OID_NAME(OID_WWAN_PIN_LIST), OID_NAME(OID_WWAN_HOME_PROVIDER), OID_NAME(OID_WWAN_PREFERRED_PROVIDERS),
    OID_NAME(OID_WWAN_VISIBLE_PROVIDERS), OID_NAME(OID_WWAN_REGISTER_STATE), OID_NAME(OID_WWAN_PACKET_SERVICE),
    OID_NAME(OID_WWAN_SIGNAL_STATE), OID_NAME(OID_WWAN_CONNECT), OID_NAME(OID_WWAN_PROVISIONED_CONTEXTS),
    OID_NAME(OID_WWAN_SERVICE_ACTIVATION), OID_NAME(OID_WWAN_SMS_CONFIGURATION), OID_NAME(OID_WWAN_SMS_READ),
    OID_NAME(OID_WWAN_SMS_SEND), OID_NAME(OID_WWAN_SMS_DELETE), OID_NAME(OID_WWAN_SMS_STATUS),
    OID_NAME(OID_WWAN_VENDOR_SPECIFIC), {kMpOidDeviceInfo, "OID_ORVO_DEVICE_INFO"},
};
#undef OID_NAME

} // namespace

// The statistics record from the traffic counters. Any IRQL.
void MPOID_BuildStatistics(_In_ const MiniportAdapter* Adapter, _Out_ NDIS_STATISTICS_INFO* Info)
{
    RtlZeroMemory(Info, sizeof(*Info));
    Info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Info->Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
    Info->Header.Size = (USHORT)sizeof(NDIS_STATISTICS_INFO);
    // Tells NDIS which of the fields below carry valid numbers, so a change to the fields filled
    // in here has to be reflected in this mask.
    Info->SupportedStatistics = kOidSupportedStatistics;
    Info->ifInDiscards = Adapter->ReceiveErrors1 + Adapter->ReceiveErrors2;
    Info->ifInErrors = Adapter->ReceiveErrors1;
    // One byte total feeds the overall, unicast, multicast and broadcast fields, and the packet
    // and transmit groups work the same way. The fields of a group must therefore not be added up:
    // 1000 received bytes appear as 1000 in each of four places.
    Info->ifHCInOctets = Adapter->ReceivedBytes;
    Info->ifHCInUcastOctets = Adapter->ReceivedBytes;
    Info->ifHCInMulticastOctets = Adapter->ReceivedBytes;
    Info->ifHCInBroadcastOctets = Adapter->ReceivedBytes;
    Info->ifHCInUcastPkts = Adapter->ReceivedPackets;
    Info->ifHCInMulticastPkts = Adapter->ReceivedPackets;
    Info->ifHCInBroadcastPkts = Adapter->ReceivedPackets;
    Info->ifHCOutOctets = Adapter->TransmittedBytes;
    Info->ifHCOutUcastOctets = Adapter->TransmittedBytes;
    Info->ifHCOutMulticastOctets = Adapter->TransmittedBytes;
    Info->ifHCOutBroadcastOctets = Adapter->TransmittedBytes;
    Info->ifHCOutUcastPkts = Adapter->TransmittedPackets;
    Info->ifHCOutMulticastPkts = Adapter->TransmittedPackets;
    Info->ifHCOutBroadcastPkts = Adapter->TransmittedPackets;
    Info->ifOutErrors = Adapter->OutputErrors;
    Info->ifOutDiscards = Adapter->OutputDiscards;
}

// The device-information OID's WMI mapping. Its block holds subscriber and device identifiers, so
// WMI serves it to administrators only (no fNDIS_GUID_ALLOW_READ).
const NDIS_GUID SupportedGuidList[kMpSupportedGuidListSize / sizeof(NDIS_GUID)] = {
    {{0xDE81837E, 0xBD78, 0x4EC8, {0xAB, 0xA8, 0x89, 0xB7, 0xD0, 0x26, 0xC1, 0xCF}},
     {kMpOidDeviceInfo},
     kMpDeviceInfoGuidSize,
     fNDIS_GUID_TO_OID | fNDIS_GUID_ANSI_STRING | fNDIS_GUID_ARRAY},
};

// ---------------------------------------------------------------------------------------------
// NDIS handlers

// A (serialised) OID request. Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_MiniportOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    NDIS_OID oid = OidRequest->DATA.QUERY_INFORMATION.Oid;
    // The flags are read once, so the test and the trace message refer to the same value even if
    // the state changes in between.
    const LONG state = ReadAcquire(&adapter->StateFlags);
    if ((state & kMpStateNotOperational) != 0)
    {
        OID_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "%s refused: state 0x%x", MPOID_OidName(oid),
                  (ULONG)state);
        return NDIS_STATUS_REQUEST_ABORTED;
    }
    // Allocated for every request although only the RPX path can keep it. OID_RpxPath thus needs
    // no allocation, and has no failure left to handle, once its messages are queued.
    PendingOidEntry* entry =
        static_cast<PendingOidEntry*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(PendingOidEntry), kMpTagPendingOid));
    if (entry == NULL)
    {
        OID_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "%s refused: no pending entry", MPOID_OidName(oid));
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    InitializeListHead(&entry->Link);
    entry->Request = OidRequest;

    NDIS_STATUS status;
    switch (OidRequest->RequestType)
    {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
    case NdisRequestSetInformation:
    {
        // A set's BytesRead and BytesNeeded lie where a query's BytesWritten and BytesNeeded do.
        auto& data = OidRequest->DATA.QUERY_INFORMATION;
        // Zeroed before dispatch, so a request that is refused early does not return counts left
        // over from its previous use.
        data.BytesWritten = 0;
        data.BytesNeeded = 0;
        // Both dispatchers have the same signature, so one call serves either. A statistics query
        // goes through the query dispatcher like an ordinary one.
        auto* dispatch =
            OidRequest->RequestType == NdisRequestSetInformation ? MPOID_SetInformation : MPOID_QueryInformation;
        status = dispatch(adapter, oid, entry, data.InformationBuffer, data.InformationBufferLength, &data.BytesWritten,
                          &data.BytesNeeded);
        break;
    }
    case NdisRequestMethod:
        // No counts are prepared for a method request here, because its part of the union has a
        // different layout; the callee sets the one it reports.
        status = MPOID_MethodRequest(adapter, OidRequest);
        break;
    default:
        status = NDIS_STATUS_NOT_SUPPORTED;
        break;
    }
    // A pending entry belongs to the pending-OID list now (or was freed for an indication): the
    // request may even be complete already.
    if (status != NDIS_STATUS_PENDING && status != NDIS_STATUS_INDICATION_REQUIRED)
        ExFreePoolWithTag(entry, kMpTagPendingOid);
    return status;
}

// Cancels the pending request with RequestId. Up to DISPATCH_LEVEL; takes the record lock.
void MPOID_MiniportCancelOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID RequestId)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    // Passing no record selects matching by RequestId alone, and every pending entry with that id
    // is completed as aborted. A request already returned for a later indication is not in the
    // list, so its cancel ends in this trace.
    if (!NT_SUCCESS(MPOID_CompletePendingOids(adapter, NULL, RequestId, NDIS_STATUS_REQUEST_ABORTED, FALSE)))
        OID_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "cancel of request %p: not pending", RequestId);
}

// Direct OIDs are not served; saying so lets the caller fall back to the serialised path.
// Any IRQL.
NDIS_STATUS MPOID_MiniportDirectOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OidRequest);
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Nothing is ever pending as a direct OID. Any IRQL.
void MPOID_MiniportCancelDirectOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID RequestId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(RequestId);
}

// ---------------------------------------------------------------------------------------------
// Dispatchers

// The query dispatcher. Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_QueryInformation(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _In_ PendingOidEntry* Entry,
                                   _Out_writes_bytes_opt_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                   _Out_opt_ PUINT BytesWritten, _Out_opt_ PUINT BytesNeeded)
{
    // Both pointers are written unconditionally below, so a call that lacks one is refused before
    // anything else happens.
    if (BytesWritten == NULL || BytesNeeded == NULL)
        return NDIS_STATUS_INVALID_DATA;
    *BytesWritten = 0;
    *BytesNeeded = 0;

    // The traffic counters, the statistics and the vendor description are answered here from
    // adapter data: the control plane's request plans for those OIDs are never asked.
    OidScratch scratch;
    // Clearing the whole union lets a case that only breaks, or only sets a length, answer with
    // zeros. It also zeroes the structure fields that a case does not name.
    RtlZeroMemory(&scratch, sizeof(scratch));
    const VOID* answer = &scratch;
    // The default answer is one ULONG taken from the scratch area. A case changes the answer
    // pointer or the length only where it differs from that.
    ULONG length = sizeof(ULONG);
    switch (Oid)
    {
    case OID_GEN_SUPPORTED_LIST:
        answer = SupportedOidList;
        // A length in bytes, not entries. The table's dimension is derived from the same constant,
        // so adding an OID means raising that constant too.
        length = kMpSupportedOidListSize;
        break;
    case OID_GEN_HARDWARE_STATUS:
        scratch.U32 = NdisHardwareStatusReady;
        break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
        // The wireless WAN medium needs both NDIS 6.20 and granted raw IP. If either is missing,
        // the adapter presents itself as Ethernet.
        scratch.U32 = OID_Ndis620() && Adapter->RawIpGranted ? NdisMediumWirelessWan : NdisMedium802_3;
        break;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_CURRENT_LOOKAHEAD:
        scratch.U32 = kOidLookahead;
        break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
        scratch.U32 = Adapter->VTDriverMTUSize;
        break;
    case OID_GEN_LINK_SPEED:
        // The stored rates are used only while rate reporting is switched on and both of them are
        // known. Otherwise the query goes out as a request and may complete later.
        if ((Adapter->ChannelRateReport & kOidChannelRateReportOn) == 0 || Adapter->MaxXmitRate == kOidRateUnknown ||
            Adapter->MaxRcvRate == kOidRateUnknown)
            return OID_RpxPath(Adapter, Oid, Entry, FALSE);
        // The faster direction counts. With 50,000,000 bit/s up and 100,000,000 bit/s down, the
        // answer is 100,000,000 / 100 = 1,000,000.
        scratch.U32 = (Adapter->MaxXmitRate > Adapter->MaxRcvRate ? Adapter->MaxXmitRate : Adapter->MaxRcvRate) /
                      kOidLinkSpeedUnit;
        break;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
        // All or nothing: a single outstanding send makes the answer 0, not the space that
        // remains.
        scratch.U32 = Adapter->PendingSendCount == 0 ? kOidEthernetFrame : 0;
        break;
    case OID_GEN_RECEIVE_BUFFER_SPACE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        scratch.U32 = kOidEthernetFrame;
        break;
    case OID_GEN_VENDOR_ID:
        // The three prefix bytes fill the upper part and the low byte stays zero. Bytes 0x02, 0x11
        // and 0x22, for example, would give 0x02112200.
        scratch.U32 = ((ULONG)kMpMacPrefix[0] << 24) | ((ULONG)kMpMacPrefix[1] << 16) | ((ULONG)kMpMacPrefix[2] << 8);
        break;
    case OID_GEN_VENDOR_DESCRIPTION:
        answer = Adapter->DeviceName;
        // The reported text has no terminating zero, and an empty name succeeds with no bytes
        // written.
        length = OID_TextLength(Adapter->DeviceName, kMpDeviceNameSize);
        break;
    case OID_GEN_CURRENT_PACKET_FILTER:
        scratch.U32 = Adapter->PacketFilter;
        break;
    case OID_GEN_DRIVER_VERSION:
        // The high byte is the major and the low byte the minor version: 0x0614 is 6.20 because
        // 0x14 is 20. The answer is two bytes, so the default length has to be replaced.
        scratch.U16 = OID_Ndis620() ? kOidDriverVersion620 : kOidDriverVersion;
        length = sizeof(USHORT);
        break;
    case OID_GEN_PROTOCOL_OPTIONS:
        scratch.U32 = kOidProtocolOptions;
        break;
    case OID_GEN_MAC_OPTIONS:
        scratch.U32 = kOidMacOptions;
        break;
    case OID_GEN_MEDIA_CONNECT_STATUS:
        // The flag has the same sense as NDIS_MEDIA_STATE, where 0 means connected, so it is
        // handed out without translation.
        scratch.U32 = (ULONG)ReadNoFence(&Adapter->Disconnected);
        break;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
        scratch.U32 = Adapter->MPMaxDataSends;
        break;
    case OID_GEN_VENDOR_DRIVER_VERSION:
        scratch.U32 = kOidVendorDriverVersion;
        break;
    case OID_GEN_SUPPORTED_GUIDS:
        answer = SupportedGuidList;
        length = kMpSupportedGuidListSize;
        break;
    case OID_GEN_PHYSICAL_MEDIUM:
        scratch.U32 = OID_Ndis620() ? NdisPhysicalMediumWirelessWan : 0;
        break;
    case OID_GEN_INTERRUPT_MODERATION:
        scratch.Moderation.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        scratch.Moderation.Header.Revision = NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
        scratch.Moderation.Header.Size = (USHORT)sizeof(NDIS_INTERRUPT_MODERATION_PARAMETERS);
        // The header tells NDIS which layout it is reading, while the Flags member keeps the zero
        // from the clearing above.
        scratch.Moderation.InterruptModeration = NdisInterruptModerationNotSupported;
        length = sizeof(NDIS_INTERRUPT_MODERATION_PARAMETERS);
        break;
    case OID_GEN_VLAN_ID:
        scratch.U32 = Adapter->VlanId;
        break;
    case OID_GEN_XMIT_OK:
    case OID_GEN_BROADCAST_FRAMES_XMIT:
        // The requested buffer size selects the width, so the length has to come from OID_Counter
        // and not from a sizeof in this case.
        length = OID_Counter(&scratch, Adapter->TransmittedPackets, BufferLength);
        break;
    case OID_GEN_RCV_OK:
    case OID_GEN_BROADCAST_FRAMES_RCV:
        length = OID_Counter(&scratch, Adapter->ReceivedPackets, BufferLength);
        break;
    case OID_GEN_XMIT_ERROR:
        // Unlike the packet counts, the error counts are given as 4 bytes whatever the buffer
        // size, so only the low 32 bits are reported.
        scratch.U32 = (ULONG)Adapter->TransmitErrors;
        break;
    case OID_GEN_RCV_ERROR:
        scratch.U32 = (ULONG)(Adapter->ReceiveErrors1 + Adapter->ReceiveErrors2);
        break;
    case OID_GEN_RCV_NO_BUFFER:
    case OID_802_3_MAC_OPTIONS:
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS:
        // These answer with a ULONG of zero from the cleared scratch area.
        break;
    case OID_GEN_STATISTICS:
        MPOID_BuildStatistics(Adapter, &scratch.Statistics);
        length = sizeof(NDIS_STATISTICS_INFO);
        break;
    case OID_802_3_PERMANENT_ADDRESS:
        answer = Adapter->PermanentMacAddress;
        length = kMpMacLength;
        break;
    case OID_802_3_CURRENT_ADDRESS:
        answer = Adapter->CurrentMacAddress;
        length = kMpMacLength;
        break;
    case OID_802_3_MULTICAST_LIST:
        answer = Adapter->MulticastAddresses;
        // The count is limited to the array's capacity before it becomes a copy length. Three
        // addresses give 18 bytes, and an empty list succeeds with no data.
        length = (Adapter->MulticastCount <= kMpMulticastAddresses ? Adapter->MulticastCount : kMpMulticastAddresses) *
                 kMpMacLength;
        break;
    case OID_802_3_MAXIMUM_LIST_SIZE:
        scratch.U32 = kOidMulticastListSize;
        break;
    case OID_WWAN_DRIVER_CAPS:
        scratch.DriverCaps.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        scratch.DriverCaps.Header.Revision = NDIS_WWAN_DRIVER_CAPS_REVISION_1;
        scratch.DriverCaps.Header.Size = (USHORT)sizeof(NDIS_WWAN_DRIVER_CAPS);
        scratch.DriverCaps.DriverCaps.ulMajorVersion = 1;
        scratch.DriverCaps.DriverCaps.ulMinorVersion = 0;
        scratch.DriverCaps.DriverCaps.ulDriverCaps = 0;
        length = sizeof(NDIS_WWAN_DRIVER_CAPS);
        break;
    case kMpOidDeviceInfo:
    {
        // Copied out under the identity lock: the control plane rebuilds the block under it.
        KIRQL irql;
        KeAcquireSpinLock(&Adapter->IdentityLock, &irql);
        // The length is read under the same lock as the block, so the two belong together, and it
        // is limited to the area's size. A stored length of 0 succeeds without data.
        ULONG stored = Adapter->DeviceInfoLength <= kMpDeviceInfoAreaSize ? Adapter->DeviceInfoLength
                                                                          : kMpDeviceInfoAreaSize;
        // Copied here and not by the common call at the end, which would read the block after the
        // lock had been released.
        NDIS_STATUS status = OID_Answer(Adapter->DeviceInfoBlock, stored, Buffer, BufferLength, BytesWritten, BytesNeeded);
        KeReleaseSpinLock(&Adapter->IdentityLock, irql);
        return status;
    }
    case OID_PNP_CAPABILITIES:
        // The answer is 16 zero bytes, for which the clearing of the scratch area is enough.
        length = kOidPnpCapabilitiesSize;
        break;
    case OID_PNP_QUERY_POWER:
        // This query's buffer is input: it carries the proposed device state. The size check
        // therefore protects a read, and BytesWritten stays 0 even on success.
        if (Buffer == NULL || BufferLength < kOidPowerStateSize)
        {
            *BytesNeeded = kOidPowerStateSize;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        OID_QueryPower(Adapter, *static_cast<const ULONG*>(Buffer));
        return NDIS_STATUS_SUCCESS;
    default:
        // An OID without a case above is left to the request plans, and OID_RpxPath finds out
        // whether there is one for it.
        return OID_RpxPath(Adapter, Oid, Entry, FALSE);
    }
    // The common exit of the local answers. The entry is not used on this route and goes back to
    // the caller to be freed.
    NDIS_STATUS status = OID_Answer(answer, length, Buffer, BufferLength, BytesWritten, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS)
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s: buffer of %u bytes, %u needed",
                  MPOID_OidName(Oid), BufferLength, length);
    return status;
}

// The set dispatcher. Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_SetInformation(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _In_ PendingOidEntry* Entry,
                                 _In_reads_bytes_opt_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                 _Out_opt_ PUINT BytesRead, _Out_opt_ PUINT BytesNeeded)
{
    if (BytesRead == NULL || BytesNeeded == NULL)
        return NDIS_STATUS_INVALID_DATA;
    *BytesRead = 0;
    *BytesNeeded = 0;
    // A length without a buffer is no input at all.
    ULONG length = Buffer != NULL ? BufferLength : 0;
    const UCHAR* input = static_cast<const UCHAR*>(Buffer);

    // The fixed-size sets: the length they take, and where a plain value is stored.
    ULONG fixed = 0;
    // Stays NULL for the packet filter, which has to be checked before it is stored, and for the
    // link parameters, which are not kept.
    PVOID store = NULL;
    switch (Oid)
    {
    case OID_GEN_CURRENT_PACKET_FILTER:
        fixed = sizeof(ULONG);
        break;
    case OID_GEN_TRANSPORT_HEADER_OFFSET:
        fixed = sizeof(Adapter->TransportHeaderOffset);
        // This field is an array, so its name is already the address. The four bytes are stored as
        // they arrive.
        store = Adapter->TransportHeaderOffset;
        break;
    case OID_GEN_CURRENT_LOOKAHEAD:
        fixed = sizeof(Adapter->CurrentLookahead);
        store = &Adapter->CurrentLookahead;
        break;
    case OID_GEN_VLAN_ID:
        fixed = sizeof(Adapter->VlanId);
        store = &Adapter->VlanId;
        break;
    case OID_GEN_LINK_PARAMETERS: // taken and ignored
        fixed = kOidLinkParametersSize;
        break;
    default:
        break;
    }
    if (fixed != 0)
    {
        // The length must match exactly: for a 4-byte value, 8 bytes are refused just as 2 are. A
        // missing buffer counts as 0 and fails here as well, so the copies below have a valid
        // input.
        if (length != fixed)
        {
            *BytesNeeded = fixed;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        if (Oid == OID_GEN_CURRENT_PACKET_FILTER)
        {
            // Copied into a local because nothing here guarantees the alignment of the caller's
            // buffer.
            ULONG filter;
            RtlCopyMemory(&filter, input, sizeof(filter));
            // Checked before the store, so a refused filter leaves the previous one in force.
            if ((filter & ~kOidPacketFilterMask) != 0)
                return NDIS_STATUS_NOT_SUPPORTED;
            Adapter->PacketFilter = filter;
        }
        if (store != NULL)
            RtlCopyMemory(store, input, fixed);
        *BytesRead = fixed;
        return NDIS_STATUS_SUCCESS;
    }

    switch (Oid)
    {
    // Accepted without being read or kept, so BytesRead remains 0.
    case OID_GEN_PROTOCOL_OPTIONS:
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_INTERRUPT_MODERATION:
        return NDIS_STATUS_INVALID_DATA;
    case OID_GEN_MACHINE_NAME:
        return NDIS_STATUS_INVALID_OID;
    case OID_802_3_MULTICAST_LIST:
        *BytesNeeded = kMpMacLength;
        *BytesRead = length;
        // Only whole addresses are accepted: 18 bytes are three of them, while 20 leave a
        // remainder of 2 and are refused. Zero bytes pass and empty the list.
        if (length % kMpMacLength != 0)
            return NDIS_STATUS_INVALID_LENGTH;
        // 198 bytes would be 33 addresses, one more than fit. The check comes before the array is
        // touched, so the old list survives the refusal.
        if (length > kOidMulticastBytes)
        {
            *BytesNeeded = kOidMulticastBytes;
            return NDIS_STATUS_MULTICAST_FULL;
        }
        // A set replaces the whole list. Without the clearing, a shorter list would leave old
        // addresses behind its end.
        RtlZeroMemory(Adapter->MulticastAddresses, sizeof(Adapter->MulticastAddresses));
        // The input pointer may be NULL when the length is 0, so the copy is skipped then.
        if (length != 0)
            RtlCopyMemory(Adapter->MulticastAddresses, input, length);
        Adapter->MulticastCount = length / kMpMacLength;
        return NDIS_STATUS_SUCCESS;
    case OID_PNP_SET_POWER:
        // Anything shorter than 4 bytes does not reach the transport device, while extra bytes
        // beyond the first 4 are ignored.
        if (length < kOidPowerStateSize)
        {
            OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "set power with %u bytes: ignored", length);
            return NDIS_STATUS_SUCCESS;
        }
        {
            ULONG state;
            RtlCopyMemory(&state, input, sizeof(state));
            *BytesRead = kOidPowerStateSize;
            // Any value is passed on: the transport device decides what it does with it.
            NTSTATUS set = USBMAIN_SetDevicePowerState(Adapter->TransportDevice, state);
            OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "set power: device state %u (0x%08x)", state,
                      (ULONG)set);
        }
        // The transport device's own status was only traced, so the OID succeeds even when the
        // state change was refused.
        return NDIS_STATUS_SUCCESS;
    default:
        // The TRUE marks the record as a set, which also keeps OID_RpxPath from giving its zero
        // link-speed answer.
        return OID_RpxPath(Adapter, Oid, Entry, TRUE);
    }
}

// Method requests are not served. Any IRQL.
NDIS_STATUS MPOID_MethodRequest(_In_ MiniportAdapter* Adapter, _Inout_ PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    // Zeroed so that the refused request does not suggest a size to retry with.
    Request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------------------------
// Completion, cancel and abort

// Completes the matching pending requests outside the lock (unless the caller holds it).
// Up to DISPATCH_LEVEL.
NTSTATUS MPOID_CompletePendingOids(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _In_opt_ PVOID RequestId, _In_ NDIS_STATUS Status, _In_ BOOLEAN LockHeld)
{
    // The initial value only serves the path on which the caller holds the lock; irql is not used
    // there.
    KIRQL irql = PASSIVE_LEVEL;
    if (!LockHeld)
        KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    if (IsListEmpty(&Adapter->PendingOidList))
    {
        if (!LockHeld)
            KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
        return STATUS_UNSUCCESSFUL;
    }

    // A record answers only the request it was made for: same request and same RequestId, so a
    // request NDIS handed out again after a cancel is never taken for the old one.
    PNDIS_OID_REQUEST recordRequest = Record != NULL ? Record->Request : NULL;
    // Matches move to this private list under the lock. A concurrent cancel, abort or completion
    // can no longer see them, so each request is completed once.
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    PLIST_ENTRY l = Adapter->PendingOidList.Flink;
    while (l != &Adapter->PendingOidList)
    {
        // Fetched before the entry is examined because a match relinks l into the other list,
        // after which its Flink leads elsewhere.
        PLIST_ENTRY next = l->Flink;
        PendingOidEntry* entry = CONTAINING_RECORD(l, PendingOidEntry, Link);
        // With a record given, the RequestId argument is ignored. A record whose request was
        // forgotten by a cancel or abort has NULL here and matches nothing.
        BOOLEAN match = Record != NULL ? (BOOLEAN)(recordRequest != NULL && entry->Request == recordRequest &&
                                                   entry->Request->RequestId == (PVOID)(ULONG_PTR)Record->RequestId)
                                       : (BOOLEAN)(entry->Request->RequestId == RequestId);
        if (match)
        {
            RemoveEntryList(l);
            InsertTailList(&taken, l);
            // Needed only when matching by id: other records may then still point at the request.
            // A completing record clears its own pointer further down.
            if (Record == NULL)
                OID_ForgetRequestLocked(Adapter, entry->Request);
        }
        l = next;
    }
    // The record's answer, read while the lock still guards it.
    ULONG written = 0, needed = 0, answerLength = 0;
    const VOID* answer = NULL;
    // Without a match the record is left as it was, so a completion that finds nothing does not
    // use up its answer.
    if (Record != NULL && !IsListEmpty(&taken))
    {
        written = Record->BytesWritten;
        needed = Record->BytesNeeded;
        answer = Record->InformationBuffer;
        answerLength = Record->BufferLength;
        Record->InformationBuffer = NULL;
        Record->Request = NULL;
    }
    if (!LockHeld)
        KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
    if (IsListEmpty(&taken))
        return STATUS_UNSUCCESSFUL;

    while (!IsListEmpty(&taken))
    {
        PendingOidEntry* entry = CONTAINING_RECORD(RemoveHeadList(&taken), PendingOidEntry, Link);
        PNDIS_OID_REQUEST request = entry->Request;
        // A copy for each request, because the checks below may replace the status for one of
        // them.
        NDIS_STATUS status = Status;
        // A cancel has no record and hence no answer, so the request's counts stay as they are and
        // only the status is reported.
        if (Record != NULL)
        {
            switch (request->RequestType)
            {
            case NdisRequestQueryInformation:
            case NdisRequestQueryStatistics:
            {
                auto& query = request->DATA.QUERY_INFORMATION;
                query.BytesWritten = 0;
                // Set before the status test, so a query that fails still returns the needed size,
                // together with a BytesWritten of 0.
                query.BytesNeeded = needed;
                if (status != NDIS_STATUS_SUCCESS)
                    break;
                // An answer of 40 bytes with a copy of only 32 would make the transfer below read
                // past the copy, so it becomes a failure with no data.
                if (written > answerLength || (written != 0 && answer == NULL))
                {
                    // The control plane claimed more than its copy holds.
                    OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "%s: answer of %u bytes, copy of %u",
                              MPOID_OidName(query.Oid), written, answerLength);
                    status = NDIS_STATUS_FAILURE;
                }
                else if (written > query.InformationBufferLength || (written != 0 && query.InformationBuffer == NULL))
                {
                    // A 40-byte answer for a 16-byte buffer reports 40 as needed and copies
                    // nothing, so the caller can retry with a larger buffer.
                    query.BytesNeeded = written;
                    status = NDIS_STATUS_BUFFER_TOO_SHORT;
                }
                else
                {
                    // An answer of zero bytes is a plain success and does not require either
                    // buffer to exist.
                    if (written != 0)
                        RtlCopyMemory(query.InformationBuffer, answer, written);
                    query.BytesWritten = written;
                }
                break;
            }
            case NdisRequestSetInformation:
                // A set returns no data, so both counts are passed on whatever the status is.
                request->DATA.SET_INFORMATION.BytesRead = written;
                request->DATA.SET_INFORMATION.BytesNeeded = needed;
                break;
            default:
                status = NDIS_STATUS_NOT_SUPPORTED;
                break;
            }
        }
        // Traced before the completion, because NDIS owns the request afterwards and its memory
        // may already be reused.
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s completed: 0x%08x",
                  MPOID_OidName(request->DATA.QUERY_INFORMATION.Oid), (ULONG)status);
        NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, request, status);
        ExFreePoolWithTag(entry, kMpTagPendingOid);
        // Lowered only after NDIS has the request back, so a count of zero also means that no
        // completion of a listed request is still under way.
        InterlockedDecrement(&Adapter->PendingOidCount);
    }
    return STATUS_SUCCESS;
}

// Completes the record's request, when it is still pending. Up to DISPATCH_LEVEL.
void MPOID_CompleteRecord(_In_ MiniportAdapter* Adapter, _In_ NDIS_STATUS Status, _Inout_ OidRequestRecord* Record,
                          _In_ BOOLEAN LockHeld)
{
    if (!g_Mp.Ndis6Available)
        return;
    // Finding no request is a normal outcome, for instance after a cancel or for a record that
    // answers by indication, so it is traced for information only.
    if (!NT_SUCCESS(MPOID_CompletePendingOids(Adapter, Record, NULL, Status, LockHeld)))
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s: no pending request to complete (0x%08x)",
                  MPOID_OidName(Record->Oid), (ULONG)Status);
}

// Aborts every pending request. Up to DISPATCH_LEVEL; takes the record lock.
void MPOID_AbortAllPendingOids(_In_ MiniportAdapter* Adapter)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    // Empties the list in one hold of the lock. A request that is added after the lock is released
    // is not covered by this abort.
    while (!IsListEmpty(&Adapter->PendingOidList))
    {
        PLIST_ENTRY l = RemoveHeadList(&Adapter->PendingOidList);
        // Done before the lock is released, so an answer that arrives during the completions below
        // finds its record without a request.
        OID_ForgetRequestLocked(Adapter, CONTAINING_RECORD(l, PendingOidEntry, Link)->Request);
        InsertTailList(&taken, l);
    }
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);

    while (!IsListEmpty(&taken))
    {
        PendingOidEntry* entry = CONTAINING_RECORD(RemoveHeadList(&taken), PendingOidEntry, Link);
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s aborted",
                  MPOID_OidName(entry->Request->DATA.QUERY_INFORMATION.Oid));
        NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, entry->Request, NDIS_STATUS_REQUEST_ABORTED);
        ExFreePoolWithTag(entry, kMpTagPendingOid);
        InterlockedDecrement(&Adapter->PendingOidCount);
    }
}

// ---------------------------------------------------------------------------------------------
// Records

// Fills the record from the request and copies its buffer. Up to DISPATCH_LEVEL.
NTSTATUS MPOID_CopyOidRequest(_In_ MiniportAdapter* Adapter, _In_ PNDIS_OID_REQUEST Request,
                              _Inout_ OidRequestRecord* Record)
{
    ULONG tag;
    // The pool tag depends on the request type, and MPOID_FreeRecordBuffers works it out again
    // from the stored RequestType. The two choices must stay in step.
    switch (Request->RequestType)
    {
    case NdisRequestSetInformation:
        tag = kMpTagOidSetCopy;
        break;
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        tag = kMpTagOidQueryCopy;
        break;
    default:
        RtlZeroMemory(&Record->RequestType, kOidRequestFieldsSize);
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "request type %u cannot be copied",
                  (ULONG)Request->RequestType);
        return STATUS_UNSUCCESSFUL;
    }
    Record->RequestType = (ULONG)Request->RequestType;
    // The id and handle are widened to 64 bits for storage, and MPOID_IndicateRecordStatus narrows
    // them back to pointers. They remain usable after the request itself has been returned.
    Record->RequestId = (ULONG64)(ULONG_PTR)Request->RequestId;
    Record->RequestHandle = (ULONG64)(ULONG_PTR)Request->RequestHandle;
    Record->RequestOid = Request->DATA.QUERY_INFORMATION.Oid;
    // Cleared before the first return that follows, so releasing the record cannot free a pointer
    // left from its previous use.
    Record->Copy = NULL;
    Record->InformationBuffer = NULL;
    Record->InformationBufferLength = 0;
    ULONG length = Request->DATA.QUERY_INFORMATION.InformationBufferLength;
    PVOID source = Request->DATA.QUERY_INFORMATION.InformationBuffer;
    // A request without a buffer is valid and simply gets no copy.
    if (length == 0)
        return STATUS_SUCCESS;
    // A length that comes with a NULL buffer ends in the same failure as an exhausted pool.
    PVOID copy = source != NULL ? ExAllocatePoolWithTag(g_Mp.PoolType, length, tag) : NULL;
    if (copy == NULL)
    {
        // OID_RpxPath had already stored the request's length here. It is reset because no buffer
        // stands behind it.
        Record->BufferLength = 0;
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "%s: no copy of its %u-byte buffer",
                  MPOID_OidName(Record->RequestOid), length);
        return STATUS_UNSUCCESSFUL;
    }
    // A query's buffer is copied too, so input that the caller placed in it is kept for building
    // the plan.
    RtlCopyMemory(copy, source, length);
    Record->Copy = copy;
    // Both pointers name one block. Copy is the one that gets freed, so completion can clear
    // InformationBuffer without losing the memory.
    Record->InformationBuffer = copy;
    Record->InformationBufferLength = length;
    return STATUS_SUCCESS;
}

// Frees the record's buffers and clears its request fields. Up to DISPATCH_LEVEL.
void MPOID_FreeRecordBuffers(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Adapter);
    // Freed with the general tag, so whoever attaches an indication buffer to a record must
    // allocate it with that tag.
    if (Record->IndicationBuffer != NULL)
        ExFreePoolWithTag(Record->IndicationBuffer, kMpTagGeneral);
    Record->IndicationBuffer = NULL;
    Record->IndicationSize = 0;
    // RequestType still has to be intact here to select the tag, which is why the request fields
    // are wiped only at the end.
    if (Record->Copy != NULL)
        ExFreePoolWithTag(Record->Copy, Record->RequestType == NdisRequestSetInformation ? kMpTagOidSetCopy
                                                                                          : kMpTagOidQueryCopy);
    Record->InformationBuffer = NULL;
    Record->Request = NULL;
    RtlZeroMemory(&Record->RequestType, kOidRequestFieldsSize);
}

// ---------------------------------------------------------------------------------------------
// Status indications

// Indicates the record's prepared status. Up to DISPATCH_LEVEL.
void MPOID_IndicateRecordStatus(_In_ MiniportAdapter* Adapter, _In_ ULONG Unused, _Inout_ OidRequestRecord* Record)
{
    UNREFERENCED_PARAMETER(Unused);
    // Nothing is retried later. The record is not released on this or any other path here; that
    // remains the caller's task.
    if (Adapter->MiniportAdapterHandle == NULL)
    {
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "status 0x%08x not indicated: no NDIS handle",
                  (ULONG)Record->IndicationStatusCode);
        return;
    }
    PNDIS_STATUS_INDICATION indication = static_cast<PNDIS_STATUS_INDICATION>(
        ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(NDIS_STATUS_INDICATION), kMpTagGeneral));
    if (indication == NULL)
    {
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "status 0x%08x not indicated: no memory",
                  (ULONG)Record->IndicationStatusCode);
        return;
    }
    RtlZeroMemory(indication, sizeof(*indication));
    indication->Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication->Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication->Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication->SourceHandle = Adapter->MiniportAdapterHandle;
    indication->StatusCode = Record->IndicationStatusCode;
    indication->StatusBuffer = Record->IndicationBuffer;
    // A size of zero or below is sent as 0, so a negative value does not turn into a huge unsigned
    // length.
    indication->StatusBufferSize = Record->IndicationSize > 0 ? (ULONG)Record->IndicationSize : 0;
    // The NDIS request itself went back with NDIS_STATUS_INDICATION_REQUIRED: its id and handle
    // come from the record's own copies.
    indication->RequestId = (PVOID)(ULONG_PTR)Record->RequestId;
    // Together with the request id, this lets NDIS deliver the indication to the protocol that
    // made the request.
    indication->DestinationHandle = (NDIS_HANDLE)(ULONG_PTR)Record->RequestHandle;
    NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, indication);
    // NDIS does not keep the structure after the call returns, so it can be freed at once.
    ExFreePoolWithTag(indication, kMpTagGeneral);
}

// Indicates the cached ready-info block with ReadyState. Up to DISPATCH_LEVEL.
void MPOID_IndicateReadyInfo(_In_ MiniportAdapter* Adapter, _In_ ULONG ReadyState)
{
    // The cached block is edited in place, so the state and the corrected count set here are still
    // there at the next indication.
    NDIS_WWAN_READY_INFO* info = &Adapter->ReadyInfo;
    info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info->Header.Revision = NDIS_WWAN_READY_INFO_REVISION_1;
    info->Header.Size = (USHORT)sizeof(NDIS_WWAN_READY_INFO);
    info->ReadyInfo.ReadyState = (WWAN_READY_STATE)ReadyState;
    info->ReadyInfo.EmergencyMode = WwanEmergencyModeOff;
    // This count determines how many bytes are sent, so it is limited to the room in the adapter.
    // The lower value is written back to keep the list header in agreement with the buffer length.
    ULONG numbers = info->ReadyInfo.TNListHeader.ElementCount;
    if (numbers > kMpReadyInfoTelephoneNumbers)
    {
        OID_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "ready info lists %u numbers, room for %u",
                  numbers, kMpReadyInfoTelephoneNumbers);
        numbers = kMpReadyInfoTelephoneNumbers;
        info->ReadyInfo.TNListHeader.ElementCount = numbers;
    }
    // The size is the 96-byte block plus the numbers listed: two numbers of 32 bytes each give 96
    // + 64 = 160.
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_READY_INFO, info,
                          (ULONG)sizeof(NDIS_WWAN_READY_INFO) + numbers * (ULONG)sizeof(Adapter->ReadyInfoTelephoneNumber[0]));
}

// The OID's trace name. Any IRQL.
const char* MPOID_OidName(_In_ NDIS_OID Oid)
{
    for (const OidNameEntry& entry : kOidNames)
        if (entry.Oid == Oid)
            return entry.Name;
    // An unlisted OID still yields a string and not NULL, so callers can pass the result straight
    // to a %s.
    return "<** UNKNOWN OID **>";
}

// ---------------------------------------------------------------------------------------------

// The OIDs the miniport answers, in the order it reports them.
const NDIS_OID SupportedOidList[kMpSupportedOidListSize / sizeof(NDIS_OID)] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x0001010F, 0x00010105, 0x00010106, 0x00010111, 0x0001010A,
    0x0001010B, 0x00010113, 0x00010108, 0x00010109, 0x00010116, 0x00010110, 0x00010115, 0xFD010100, 0x01010101,
    0x01010102, 0x01010103, 0x01010104, 0x0001010E, 0x00010117, 0x0001010C, 0xFD010102, 0xFD010101, 0x00010107,
    0x0001010D, 0x00010112, 0x00010114, 0x00010202, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105,
    0x00020206, 0x0002020C, 0x01010105, 0x01020101, 0x01020102, 0x01020103, 0x0E010100, 0x0E010101, 0x0E010102,
    0x0E010103, 0x0E010104, 0x0E010105, 0x0E010106, 0x0E010108, 0x0E010109, 0x0E01010B, 0x0E01010A, 0x0E01010D,
    0x0E01010C, 0x0E01010F, 0x0E010110, 0x0E010111, 0x0E010112, 0x0E010113, 0x00010209, 0x00010208, 0x00020106,
    0x00010207, 0xF0000001,
};
