// Fuzzes the OID requests the system above NDIS hands the adapter (MPOID_MiniportOidRequest):
// queries and sets of every supported OID and of any other, with buffers of any size and content,
// through the local answers and the RPX request plans the sets build from their input (the PIN,
// register and packet-service sets, connect, radio, SMS, providers, and the rest).
//
// Input: one options byte (bit 0: the services have client ids, so built requests go to the send
// queue; bit 1: the modem is of the 3GPP2 family), then up to 8 records {u8 type (bits 0-1: query,
// set, statistics query, method; bit 2: a length without a buffer), u8 OID (an index into the
// supported list; past its end, one of the other OIDs below, and then the next four input bytes as
// the OID itself), u16 length (little-endian), buffer bytes}; a record running past the end takes
// what is left. Each buffer is exactly its length, so a read or write past it is caught.
//
// Held besides staying in bounds: a query never writes more than its buffer, a set never claims to
// have read more than it was given, and after each request what it queued is dropped and its OID
// record is back on the free list, so nothing of the input stays allocated.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/control/mprpx.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mpoid.h"
#include "sim/kernel/io_internal.h"

namespace {

constexpr size_t kMaxRequests = 8; // past these an input's records are ignored
constexpr size_t kRecordHeader = 4;
constexpr UCHAR kOptionClientIds = 0x01;
constexpr UCHAR kOption3gpp2 = 0x02;
constexpr UCHAR kTypeMask = 0x03;
constexpr UCHAR kNoBufferFlag = 0x04;
constexpr size_t kSupportedCount = kMpSupportedOidListSize / sizeof(NDIS_OID);
constexpr UCHAR kClientId = 1;

// OIDs the adapter does not list but takes or refuses by name.
const NDIS_OID kOtherOids[] = {
    OID_PNP_SET_POWER,           OID_GEN_MACHINE_NAME,   OID_GEN_PROTOCOL_OPTIONS, OID_GEN_INTERRUPT_MODERATION,
    OID_GEN_TRANSPORT_HEADER_OFFSET, OID_GEN_VLAN_ID,    OID_GEN_LINK_PARAMETERS,  OID_802_3_MULTICAST_LIST,
};
constexpr size_t kOtherCount = sizeof(kOtherOids) / sizeof(kOtherOids[0]);

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;

[[noreturn]] void Fail(const char* what, NDIS_OID oid)
{
    std::fprintf(stderr, "fuzz_oid_request: OID 0x%08x: %s\n", (unsigned)oid, what);
    std::abort();
}

// Drops what the request left behind: its queued messages, its OID record and its pending entry
// (no NDIS above waits for them).
void Reset(MiniportAdapter* a)
{
    // The records in use or parked go back with their buffers (as at surprise removal); the full
    // drain, which walks every queue of the adapter, only when one was left elsewhere.
    MPMAIN_AbortOidRequestRecords(a);
    if (a->OidRecordsInUse != 0)
        MPMAIN_DrainAllQueues(a);
    for (PLIST_ENTRY queue : {&a->ControlSendQueue, &a->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
    while (!IsListEmpty(&a->PendingOidList))
    {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&a->PendingOidList), PendingOidEntry, Link),
                          kMpTagPendingOid);
        InterlockedDecrement(&a->PendingOidCount);
    }
    if (a->OidRecordsInUse != 0)
        Fail("an OID record stayed in use", 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    g_Mp.DriverObject = sim::io::CreateDriverObject(u"fuzzoid", nullptr);
    g_Mp.PoolType = NonPagedPool;
    MPMAIN_DetectNdisVersion();
    MPMAIN_InitDriverGlobals();
    if (!NT_SUCCESS(MPINI_AllocateAdapter(&g_adapter)))
        Fail("no adapter", 0);
    g_adapter->MPMaxDataSends = 1;
    g_adapter->MPMaxDataReceives = 1;
    g_adapter->MPMaxCtrlSends = 4;
    g_adapter->MPCtrlSendSize = 64;
    g_adapter->MPMaxCtrlReceives = 1;
    g_adapter->MPCtrlReceiveSize = 2048;
    g_adapter->VTMPMaxPendingRPXReqs = 8;
    g_adapter->VTDriverTLPSize = 32768;
    g_adapter->VTDriverTLPMaxPackets = 15;
    if (!NT_SUCCESS(MPINI_AllocateAdapterBuffers(g_adapter)))
        Fail("no adapter buffers", 0);
    g_adapter->VersionObtained = 1;
    g_adapter->StateFlags = kMpStateInitialised;
    // The retry timer is not what is fuzzed here: it stays unarmed.
    g_adapter->DeferredRegistrationRuns = kMpDeferredRegistrationRuns;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    MiniportAdapter* a = g_adapter;
    const UCHAR options = data[0];
    for (UCHAR& id : a->ClientId)
        id = (options & kOptionClientIds) != 0 ? kClientId : 0;
    a->DeviceClass = (options & kOption3gpp2) != 0 ? kMpNetworkFamily3gpp2 : kMpNetworkFamily3gpp;

    size_t at = 1;
    for (size_t n = 0; n < kMaxRequests && size - at >= kRecordHeader; ++n)
    {
        const UCHAR type = data[at];
        const size_t index = data[at + 1];
        size_t length = (size_t)data[at + 2] | (size_t)data[at + 3] << 8;
        at += kRecordHeader;
        NDIS_OID oid;
        if (index < kSupportedCount)
            oid = SupportedOidList[index];
        else if (index - kSupportedCount < kOtherCount)
            oid = kOtherOids[index - kSupportedCount];
        else
        {
            oid = 0;
            for (int i = 0; i < 4 && at < size; ++i)
                oid |= (NDIS_OID)data[at++] << (8 * i);
        }
        if (length > size - at)
            length = size - at;
        std::vector<UCHAR> buffer(data + at, data + at + length);
        at += length;

        NDIS_OID_REQUEST request = {};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        request.Header.Size = (USHORT)sizeof(request);
        static const NDIS_REQUEST_TYPE kTypes[] = {NdisRequestQueryInformation, NdisRequestSetInformation,
                                                   NdisRequestQueryStatistics, NdisRequestMethod};
        request.RequestType = kTypes[type & kTypeMask];
        request.RequestId = (PVOID)(ULONG_PTR)(n + 1);
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer =
            (type & kNoBufferFlag) != 0 || length == 0 ? nullptr : buffer.data();
        request.DATA.QUERY_INFORMATION.InformationBufferLength = (ULONG)length;

        const NDIS_STATUS status = MPOID_MiniportOidRequest(a, &request);
        if (status == NDIS_STATUS_SUCCESS && request.RequestType != NdisRequestMethod &&
            request.DATA.QUERY_INFORMATION.BytesWritten > length)
            Fail(request.RequestType == NdisRequestSetInformation ? "a set read more than its buffer"
                                                                  : "a query wrote more than its buffer",
                 oid);
        Reset(a);
    }
    return 0;
}
