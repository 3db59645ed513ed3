// Fuzzes the network driver's receive dispatcher with control messages from the modem: the checks
// on a read, the owner routing between an adapter and its mux sibling, the outstanding counts,
// the response and indication tables with the handlers behind them, and the end of a chain. A
// record of each adapter waits with a request of the message's own service, client id and
// transaction id, so a well-formed answer reaches the chain end.
//
// Input: one byte of read status and owner choice (bit 0: the read failed; bit 1: the sibling's
// pump reads it; bit 2: the sibling holds the message's client id), then the received message in a
// buffer of exactly its size.
//
// Held besides not reading out of bounds: every record is on exactly one list, the in-use count
// matches the in-use list, outstanding counts never go below zero, and nothing the chain owned is
// left allocated once the test has taken its records back.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/control/mpreq.h"
#include "ndis/data/mpusb.h"
#include "ndis/miniport/mpadapter.h"
#include "ndis/miniport/mpoid.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace
{

constexpr ULONG64 kDeviceKey = 0x5EED;
constexpr UCHAR kOwnerInterface = 4;
constexpr UCHAR kSiblingInterface = 5;
constexpr UCHAR kOwnerClient = 0x21;
constexpr UCHAR kSiblingClient = 0x22;
constexpr ULONG kReconfigDelayMs = 500;

sim::Kernel* g_kernel;
PDRIVER_OBJECT g_driver;
MiniportAdapter* g_owner;
MiniportAdapter* g_sibling;
KSPIN_LOCK g_recordListLock;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_receive_dispatcher: %s\n", what);
    std::abort();
}

MiniportAdapter* MakeAdapter(UCHAR own)
{
    MiniportAdapter* adapter = nullptr;
    if (MPINI_AllocateAdapter(&adapter) != STATUS_SUCCESS)
        Fail("no adapter");
    adapter->MPMaxDataSends = 1;
    adapter->MPMaxDataReceives = 1;
    adapter->MPMaxCtrlSends = 1;
    adapter->MPCtrlSendSize = 64;
    adapter->MPMaxCtrlReceives = 1;
    adapter->MPCtrlReceiveSize = 1024;
    adapter->VTMPMaxPendingRPXReqs = 8;
    // The reconfiguration delay the adapter's settings give by default. A delay of 0 let an address
    // change's timer fire on the DPC thread while the input still ran, before or after the
    // reclaim cancelled it: the same input reached other code from run to run. The machine's
    // clock stands still while the input runs; the input then lets it run past the delay.
    adapter->Ipv4ReconfigDelay = kReconfigDelayMs;
    adapter->Ipv6ReconfigDelay = kReconfigDelayMs;
    if (MPINI_AllocateAdapterBuffers(adapter) != STATUS_SUCCESS)
        Fail("no adapter buffers");
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(g_driver, sizeof(TransportDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) !=
        STATUS_SUCCESS)
        Fail("no transport device");
    TransportDeviceExtension* ext = UsbExtension(device);
    std::memset(ext, 0, sizeof(*ext));
    ext->Self = device;
    ext->DataInterface = own;
    ext->Mux.InterfaceNumber = own;
    ext->Mux.BaseInterface = kOwnerInterface;
    ext->Mux.MuxFlag = 1;
    ext->Mux.DeviceKey = kDeviceKey;
    // No dispatch thread: a session that ends only signals the data path's events.
    KeInitializeEvent(&ext->DispatchDataOnEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->DispatchDataOffEvent, NotificationEvent, FALSE);
    adapter->TransportDevice = device;
    MPINI_LinkAdapter(adapter);
    return adapter;
}

size_t Count(PLIST_ENTRY head)
{
    size_t n = 0;
    for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink)
        if (++n > 64)
            Fail("a record list is broken");
    return n;
}

// A record of the adapter waits for an answer with the message's service, client id and id.
OidRequestRecord* Park(MiniportAdapter* adapter, const std::vector<UCHAR>& message)
{
    if (IsListEmpty(&adapter->OidRecordFreeList))
        Fail("no free record");
    OidRequestRecord* record =
        CONTAINING_RECORD(RemoveHeadList(&adapter->OidRecordFreeList), OidRequestRecord, Link);
    InitializeListHead(&record->Link);
    InterlockedIncrement(&adapter->OidRecordsInUse);
    record->Oid = OID_WWAN_READY_INFO;
    record->SequenceNumber = 1;
    if (MPREQ_BuildOidRequestPlan(adapter, OID_WWAN_READY_INFO, record) == 0)
        Fail("no plan");
    if (message.size() >= kRpxMinimumMessage && !IsListEmpty(&record->RequestQueue))
    {
        RpxRequestRecord* request = CONTAINING_RECORD(record->RequestQueue.Flink, RpxRequestRecord, Link);
        request->Message[kRpxEnvelopeService] = message[kRpxEnvelopeService];
        request->Message[kRpxEnvelopeClientId] = message[kRpxEnvelopeClientId];
        request->Message[kRpxTransactionOffset] = message[kRpxTransactionOffset];
        request->Message[kRpxTransactionOffset + 1] = message[kRpxTransactionOffset + 1];
    }
    InsertTailList(&adapter->OidRecordInUseList, &record->Link);
    return record;
}

// Takes every record back and empties the control queues, as a halt would. The adapter's timers
// go first: a retry a message armed would otherwise queue its request after the input, between
// this input's check and the next one's.
void Reclaim(MiniportAdapter* adapter)
{
    MPMAIN_CancelAdapterTimers(adapter);
    // What a fired reconfiguration timer signalled goes back, for no worker thread waits here.
    KeClearEvent(&adapter->Ipv4ReconfigDone);
    KeClearEvent(&adapter->Ipv6ReconfigDone);
    KeClearEvent(&adapter->WorkerEvents[MpWorkerConnectV4]);
    KeClearEvent(&adapter->WorkerEvents[MpWorkerConnectV6]);
    while (!IsListEmpty(&adapter->OidRecordInUseList))
    {
        OidRequestRecord* record =
            CONTAINING_RECORD(RemoveHeadList(&adapter->OidRecordInUseList), OidRequestRecord, Link);
        MPREQ_FreeQueuedRequests(record);
        MPOID_FreeRecordBuffers(adapter, record);
        InsertTailList(&adapter->OidRecordFreeList, &record->Link);
        InterlockedDecrement(&adapter->OidRecordsInUse);
    }
    for (PLIST_ENTRY queue : {&adapter->ControlSendQueue, &adapter->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
    adapter->ControlQueuedCount = 0;
    std::memset((void*)adapter->OutstandingRequests, 0, sizeof(adapter->OutstandingRequests));
}

void Check(MiniportAdapter* adapter)
{
    size_t free = Count(&adapter->OidRecordFreeList);
    size_t inUse = Count(&adapter->OidRecordInUseList);
    if (free + inUse != adapter->MPMaxCtrlSends)
        Fail("a record is on no list or on two");
    if ((size_t)adapter->OidRecordsInUse != inUse)
        Fail("the in-use count does not match the in-use list");
    for (LONG count : adapter->OutstandingRequests)
        if (count < 0)
            Fail("an outstanding count went below zero");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_driver = sim::io::CreateDriverObject(u"sorvwwan", nullptr);
    g_Mp.DriverObject = g_driver;
    g_Mp.PoolType = NonPagedPool;
    g_Mp.Ndis6Available = TRUE;
    MPMAIN_InitDriverGlobals();
    InitializeListHead(&g_Mp.ControlRecordList);
    KeInitializeSpinLock(&g_recordListLock);
    g_Mp.ControlRecordListLock = &g_recordListLock;
    g_owner = MakeAdapter(kOwnerInterface);
    g_sibling = MakeAdapter(kSiblingInterface);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    UCHAR control = data[0];
    std::vector<UCHAR> message(data + 1, data + size);
    if (message.size() > g_owner->MPCtrlReceiveSize)
        return 0;

    for (MiniportAdapter* adapter : {g_owner, g_sibling})
        for (ULONG service = 0; service < kMpServiceSlots; ++service)
            adapter->ClientId[service] = adapter == g_owner ? kOwnerClient : kSiblingClient;
    if (message.size() > kRpxEnvelopeClientId)
    {
        UCHAR service = message[kRpxEnvelopeService];
        if (control & 0x04)
            g_sibling->ClientId[service] = message[kRpxEnvelopeClientId];
        else
            g_owner->ClientId[service] = message[kRpxEnvelopeClientId];
    }
    const sim::pool::Usage before = sim::pool::OutstandingByTag(kMpTagAdapter);
    const sim::pool::Snapshot snapshot = sim::pool::TakeSnapshot();
    Park(g_owner, message);
    Park(g_sibling, message);
    for (MiniportAdapter* adapter : {g_owner, g_sibling})
        for (LONG& count : const_cast<LONG(&)[kMpServiceSlots]>(adapter->OutstandingRequests))
            count = 1;

    // The read as the pump hands it over: exactly the received bytes behind the buffer's head, so
    // a read past them is caught.
    size_t bytes = FIELD_OFFSET(ControlReadBuffer, Data) + message.size();
    std::unique_ptr<UCHAR[]> storage(new UCHAR[bytes < sizeof(ControlReadBuffer) ? sizeof(ControlReadBuffer) : bytes]);
    ControlReadBuffer* buffer = reinterpret_cast<ControlReadBuffer*>(storage.get());
    buffer->ReceivedLength = (ULONG)message.size();
    buffer->Status = (control & 0x01) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    if (!message.empty())
        std::memcpy(buffer->Data, message.data(), message.size());
    MPREQ_ReceiveRpxMessage((control & 0x02) ? g_sibling : g_owner, buffer);
    // A reconfiguration timer the message armed fires while this thread sleeps past its delay:
    // the DPC thread runs its routine at the same point of every run.
    for (MiniportAdapter* adapter : {g_owner, g_sibling})
        if (adapter->Ipv4ReconfigArmed != 0 || adapter->Ipv6ReconfigArmed != 0)
        {
            sim::clock::SleepFor((kReconfigDelayMs + 1) * sim::clock::kMillisecond);
            break;
        }

    for (MiniportAdapter* adapter : {g_owner, g_sibling})
    {
        Check(adapter);
        Reclaim(adapter);
        Check(adapter);
    }
    if (sim::pool::OutstandingByTag(kMpTagAdapter) != before)
    {
        std::fprintf(stderr, "%s\n", sim::pool::Describe(sim::pool::BlocksSince(snapshot)).c_str());
        Fail("the chain left request records or queued messages behind");
    }
    return 0;
}
