/*
 * Stands between the driver under test and the modem model, and builds and tears down the adapters
 * that the control tests use. A control send goes through DispatchControl to the model, whose
 * answers are delivered, held or dropped by mode; Deliver then pairs waiting answers with the
 * reads the pump left pending, oldest first. Tests can also inject their own bytes and wait with
 * WaitUntil, which is woken after each change. The queues are guarded by lock_, and IRPs are
 * completed outside it. Teardown stops the threads before it cancels reads, and frees adapters
 * before transports.
 */
#include "rpx_fixture.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "ndis/control/mpreq.h"
#include "ndis/miniport/mpoid.h"
#include "sim/kernel/io_internal.h"
#include "vtioctl.h"

// The second data-session client, which a bring-up run by a test starts.
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);

namespace rpxtest
{

namespace rpx = sim::modem::rpx;

namespace
{

// A function-local static is built on first use, which C++ makes thread-safe, so the lock exists
// whichever thread or static object asks for it first.
std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

// Maps a device object back to its transport, since a dispatch routine is handed just the device.
// Callers hold RegistryLock around each use.
std::map<PDEVICE_OBJECT, ModemTransport*>& Registry()
{
    static std::map<PDEVICE_OBJECT, ModemTransport*> transports;
    return transports;
}

// The status is written before completion because the IRP may be gone once IoCompleteRequest
// returns. For a read, the information value is the number of bytes put into its buffer.
void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void Put16(Bytes& out, USHORT v)
{
    out.push_back((UCHAR)v);
    out.push_back((UCHAR)(v >> 8));
}

} // namespace

// Type byte, 16-bit length with the low byte first, then the value: Tlv(0x10, {1}) gives 10 01 00
// 01. The value has to stay below 65536 bytes to fit the length.
Bytes Tlv(UCHAR type, const Bytes& value)
{
    Bytes out = {type};
    Put16(out, (USHORT)value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Takes the left side by value so that a chain of TLVs keeps appending to one temporary.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first: 8192 is 0x2000 and becomes 00 20 00 00.
Bytes U32(ULONG value)
{
    return {(UCHAR)value, (UCHAR)(value >> 8), (UCHAR)(value >> 16), (UCHAR)(value >> 24)};
}

Bytes Response(UCHAR service, UCHAR clientId, USHORT transaction,
               const std::vector<std::pair<USHORT, Bytes>>& messages, bool compound)
{
    // Bytes 1 and 2 are placeholders for the length, known once all messages are in. The control
    // byte is 2 for a response and 3 when it is also compound.
    Bytes out = {0x01, 0, 0, 0x80, service, clientId, (UCHAR)((1 << 1) | (compound ? 1 : 0))};
    Put16(out, transaction);
    for (const auto& [id, tlvs] : messages)
    {
        Put16(out, id);
        Put16(out, (USHORT)tlvs.size());
        out.insert(out.end(), tlvs.begin(), tlvs.end());
    }
    // Counts all bytes but the first. One message with a single 7-byte TLV makes 9 + 4 + 7 = 20
    // bytes, so the field holds 19.
    USHORT length = (USHORT)(out.size() - 1);
    out[1] = (UCHAR)length;
    out[2] = (UCHAR)(length >> 8);
    return out;
}

Bytes AnswerTo(const Bytes& request, const std::vector<std::pair<USHORT, Bytes>>& messages, bool compound)
{
    // at() throws on a request too short to hold a header, where plain indexing would read past
    // its end. The shift binds tighter than the or, so byte 8 becomes the high half of the
    // transaction id.
    return Response(request.at(4), request.at(5), (USHORT)(request.at(7) | request.at(8) << 8), messages, compound);
}

// ---------------------------------------------------------------------------------------------
// ModemTransport

ModemTransport::ModemTransport(PDRIVER_OBJECT driver, sim::modem::Modem& modem, UCHAR dataInterface)
    : modem_(modem), interface_(dataInterface)
{
    // A notification event stays signalled until it is cleared, so a change made while no one
    // waits is not lost.
    KeInitializeEvent(&changed_, NotificationEvent, FALSE);
    NTSTATUS status = IoCreateDevice(driver, sizeof(TransportDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device_);
    EXPECT_EQ(status, STATUS_SUCCESS);
    TransportDeviceExtension* ext = UsbExtension(device_);
    // Clears the whole extension, so it has to come before the fields below are filled in.
    RtlZeroMemory(ext, sizeof(*ext));
    ext->Self = device_;
    ext->DriverObject = driver;
    ext->DataInterface = dataInterface;
    ext->Mux.InterfaceNumber = dataInterface;
    ext->Mux.BaseInterface = dataInterface;
    ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    // The I/O manager clears this flag itself just for devices created in DriverEntry. This one is
    // created later, so the creator has to do it.
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(RegistryLock());
    // Registered last, so a lookup cannot find a transport whose device is half set up.
    Registry()[device_] = this;
}

ModemTransport::~ModemTransport()
{
    // Pending reads are completed while the device still exists. The registry entry goes next, so
    // no lookup returns this object once the device is deleted.
    CancelReads();
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        Registry().erase(device_);
    }
    IoDeleteDevice(device_);
}

// Returns null for a device that is not registered. The lock covers the lookup alone, so the
// transport has to outlive the caller's use of the pointer.
ModemTransport* ModemTransport::Of(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto it = Registry().find(device);
    return it != Registry().end() ? it->second : nullptr;
}

void ModemTransport::Changed()
{
    KeSetEvent(&changed_, IO_NO_INCREMENT, FALSE);
}

// A failing status makes each later send fail with it until a success status is set again.
void ModemTransport::SetSendStatus(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(lock_);
    sendStatus_ = status;
}

NTSTATUS ModemTransport::DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    ModemTransport* self = Of(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_VTDEV_SEND_CONTROL)
    {
        NTSTATUS failure;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            // Copied out so that the lock is not held while the IRP is completed.
            failure = self->sendStatus_;
        }
        if (!NT_SUCCESS(failure))
        {
            // A failed send neither reaches the model nor enters the list of sent messages, so
            // SentCount counts successful sends alone.
            Complete(irp, failure, 0);
            return failure;
        }
        const UCHAR* message = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // The message is copied because the buffer belongs to the IRP, which is completed below,
        // while the sent list keeps its bytes until the test ends.
        Bytes bytes(message, message + sp->Parameters.DeviceIoControl.InputBufferLength);
        std::vector<std::vector<uint8_t>> answers = self->modem_.rpx().HandleCommand(self->interface_, bytes);
        {
            // The message and its answers are stored under one hold of the lock. A thread that
            // sees the new SentCount therefore also sees the answers as undelivered or held, which
            // Settle depends on.
            std::lock_guard<std::mutex> guard(self->lock_);
            self->sent_.push_back(bytes);
            // In Drop mode neither branch applies and the answer is discarded, although the model
            // has already acted on the request.
            for (auto& answer : answers)
            {
                if (self->mode_ == AnswerMode::Deliver)
                    self->answers_.push_back(answer);
                else if (self->mode_ == AnswerMode::Hold)
                    self->held_.push_back(answer);
            }
        }
        // The send is completed before its answer is delivered, so the driver sees the request
        // finish before the read that carries the reply.
        Complete(irp, STATUS_SUCCESS, 0);
        self->Deliver();
        self->Changed();
        return STATUS_SUCCESS;
    }
    if (code == IOCTL_VTDEV_READ_CONTROL)
    {
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            ++self->readsSeen_;
            // Marked pending before the IRP can be seen in the queue. Once the lock is released,
            // another thread may complete it, and it must not be touched after that.
            IoMarkIrpPending(irp);
            self->reads_.push_back(irp);
        }
        self->Deliver();
        self->Changed();
        // Deliver may already have completed the IRP, but one marked pending still has to be
        // reported as STATUS_PENDING.
        return STATUS_PENDING;
    }
    Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void ModemTransport::Deliver()
{
    for (;;)
    {
        PIRP irp = nullptr;
        Bytes answer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // An answer without a read, or a read without an answer, stays queued until the other
            // side calls Deliver again.
            if (reads_.empty() || answers_.empty())
                return;
            // Both are removed under one hold of the lock, so two threads delivering at once
            // cannot take the same read or the same answer.
            irp = reads_.front();
            reads_.pop_front();
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // A 20-byte answer to a 16-byte buffer copies 16 bytes and completes with
        // STATUS_BUFFER_TOO_SMALL. The other 4 are lost, not kept for the next read.
        size_t n = std::min<size_t>(answer.size(), sp->Parameters.DeviceIoControl.OutputBufferLength);
        memcpy(irp->AssociatedIrp.SystemBuffer, answer.data(), n);
        // Done without lock_, because completion can run driver code that posts the next read
        // through DispatchControl, which takes this non-recursive lock again.
        Complete(irp, n < answer.size() ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS, n);
    }
}

std::vector<Bytes> ModemTransport::Sent()
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

size_t ModemTransport::SentCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_.size();
}

// Applies to sends from now on. Answers already held stay held until ReleaseHeld.
void ModemTransport::SetAnswerMode(AnswerMode mode)
{
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
}

size_t ModemTransport::HeldCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

void ModemTransport::ReleaseHeld()
{
    {
        // Held answers keep their order and go behind any that are already waiting for a read.
        std::lock_guard<std::mutex> guard(lock_);
        while (!held_.empty())
        {
            answers_.push_back(std::move(held_.front()));
            held_.pop_front();
        }
    }
    Deliver();
    Changed();
}

// Bypasses the answer mode and the model, so the bytes reach the driver even in Drop mode. They
// need not be a valid message.
void ModemTransport::Inject(const Bytes& bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        answers_.push_back(bytes);
    }
    Deliver();
    Changed();
}

// Counts each read ever posted, unlike PendingReads, and so does not fall when a read is
// completed.
ULONG ModemTransport::ReadsSeen()
{
    std::lock_guard<std::mutex> guard(lock_);
    return readsSeen_;
}

size_t ModemTransport::PendingReads()
{
    std::lock_guard<std::mutex> guard(lock_);
    return reads_.size();
}

size_t ModemTransport::Undelivered()
{
    std::lock_guard<std::mutex> guard(lock_);
    return answers_.size();
}

void ModemTransport::CancelReads()
{
    std::deque<PIRP> reads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The queue is emptied under the lock and the IRPs are completed outside it, for the same
        // reason as in Deliver.
        reads.swap(reads_);
    }
    for (PIRP irp : reads)
        Complete(irp, STATUS_CANCELLED, 0);
}

// Tests the condition after each signalled change and once more after the time has run out. A
// condition that depends on something other than this transport is looked at again just when the
// transport changes or the time ends.
bool ModemTransport::WaitUntil(const std::function<bool()>& ready, LONGLONG timeout)
{
    LONGLONG deadline = sim::clock::SinceBoot() + timeout;
    for (;;)
    {
        // Cleared before the test, not after it. A change that comes between the test and the wait
        // sets the event again and ends the wait at once; clearing later would wipe out that
        // signal.
        KeClearEvent(&changed_);
        if (ready())
            return true;
        LONGLONG left = deadline - sim::clock::SinceBoot();
        if (left <= 0)
            return false;
        LARGE_INTEGER wait;
        // A negative value means a relative time, in units of 100 ns. The remainder is worked out
        // anew in each round, so frequent changes cannot stretch the total.
        wait.QuadPart = -left;
        KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &wait);
    }
}

// ---------------------------------------------------------------------------------------------
// RpxTest

RpxTest::RpxTest(sim::modem::Profile profile) : modem_(std::make_unique<sim::modem::Modem>(std::move(profile)))
{
    // The driver's globals outlive a single test, so they are wiped first and everything below
    // starts from zero.
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    driver_ = sim::io::CreateDriverObject(u"sorvwwan", nullptr);
    g_Mp.DriverObject = driver_;
    g_Mp.PoolType = NonPagedPool;
    g_Mp.Ndis6Available = TRUE;
    MPMAIN_InitDriverGlobals();
    // The client record list as driver entry leaves it: empty (the router looks clients up in it).
    InitializeListHead(&g_Mp.ControlRecordList);
    KeInitializeSpinLock(&recordListLock_);
    // The global points into this fixture, so it is valid just as long as the fixture lives.
    g_Mp.ControlRecordListLock = &recordListLock_;
}

RpxTest::~RpxTest()
{
    // It gives its client id back through the pump, so it ends first.
    for (MiniportAdapter* adapter : adapters_)
    {
        MPQOS_StopControlThread(adapter);
        MPQOS_StopThreads(adapter);
        MPV6_StopClientThread(adapter);
    }
    for (MiniportAdapter* adapter : adapters_)
        MPWORK_StopPumpThread(adapter);
    for (auto& transport : transports_)
        transport->CancelReads();
    for (MiniportAdapter* adapter : adapters_)
    {
        MPINI_UnlinkAdapter(adapter);
        // Messages the pump had not sent yet are still queued and owned by these lists, so they
        // are freed one by one before the adapter goes.
        for (PLIST_ENTRY queue : {&adapter->ControlSendQueue, &adapter->ClientIdWaitQueue})
            while (!IsListEmpty(queue))
                MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
        adapter->TransportDevice = nullptr;
        // A bring-up run by a test allocated the uplink aggregation buffers.
        MPUSB_FlushAllSends(adapter, TRUE);
        MPINI_FreeAdapter(adapter);
    }
    adapters_.clear();
    // Goes after the adapters, which held pointers to these devices, and before the driver object
    // on which the devices were created.
    transports_.clear();
    USBEVT_FreeRecord(NULL);
    sim::io::DeleteDriverObject(driver_);
}

MiniportAdapter* RpxTest::MakeAdapter(const AdapterSetup& setup, UCHAR dataInterface)
{
    // The transport is created first because the adapter needs its device, and stays in the
    // fixture even if the adapter cannot be allocated.
    transports_.push_back(std::make_unique<ModemTransport>(driver_, *modem_, dataInterface));
    MiniportAdapter* adapter = nullptr;
    EXPECT_EQ(MPINI_AllocateAdapter(&adapter), STATUS_SUCCESS);
    if (adapter == nullptr)
        return nullptr;
    snprintf(adapter->TraceName, sizeof(adapter->TraceName), "vnet%04u", (unsigned)(adapters_.size() + 1));
    adapter->TraceSwitch = 1;
    adapter->MPMaxDataSends = 1;
    adapter->MPMaxDataReceives = 1;
    // The limits and sizes are set before the buffers are allocated below; changing them
    // afterwards would leave them out of step with what exists.
    adapter->MPMaxCtrlSends = setup.oidRecords;
    adapter->MPCtrlSendSize = 64;
    adapter->MPMaxCtrlReceives = setup.controlReads;
    adapter->MPCtrlReceiveSize = setup.controlReceiveSize;
    adapter->VTMPMaxPendingRPXReqs = 8;
    adapter->VTDriverTLPSize = 32768;
    adapter->VTDriverTLPMaxPackets = 15;
    EXPECT_EQ(MPINI_AllocateAdapterBuffers(adapter), STATUS_SUCCESS);
    adapter->TransportDevice = transports_.back()->Device();
    adapter->VersionObtained = 1;
    MPINI_LinkAdapter(adapter);
    // From here on the destructor stops this adapter's threads and frees it.
    adapters_.push_back(adapter);
    if (setup.startPump)
    {
        EXPECT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
        MPMAIN_KickPump(adapter);
        ModemTransport* t = transports_.back().get();
        // Returns once the pump has posted its full set of reads, so a test starts from the idle
        // state that Settle looks for.
        EXPECT_TRUE(t->WaitUntil([&] { return t->ReadsSeen() >= setup.controlReads; }));
    }
    return adapter;
}

ModemTransport* RpxTest::TransportOf(MiniportAdapter* adapter)
{
    for (auto& t : transports_)
        if (t->Device() == adapter->TransportDevice)
            return t.get();
    return nullptr;
}

// Asks the model directly instead of going through the device, so the request does not show up in
// Sent or SentCount. Returns 0 when no answer grants an id.
UCHAR RpxTest::ObtainClientId(MiniportAdapter* adapter, UCHAR service)
{
    rpx::Packet request;
    request.service = rpx::kControlService;
    request.transactionId = 1;
    request.messages.push_back({rpx::GetClientId, {rpx::Tlv::U8(rpx::kControlTlvMain, service)}});
    std::vector<uint8_t> bytes = rpx::Build(request);
    std::vector<std::vector<uint8_t>> answers =
        modem_->rpx().HandleCommand(UsbExtension(adapter->TransportDevice)->DataInterface, bytes);
    for (const auto& answer : answers)
    {
        rpx::ParseResult parsed = rpx::Parse(answer);
        if (!parsed.ok() || parsed.packet.messages.empty())
            continue;
        const rpx::Tlv* id = parsed.packet.messages[0].Find(rpx::kControlTlvMain);
        const rpx::Tlv* result = parsed.packet.messages[0].Find(rpx::kResultTlv);
        // The granted value is a pair of service and client id, so it must be two bytes long, and
        // the id is the second. A result whose first byte is not 0 is a refusal.
        if (id != nullptr && id->value.size() == 2 && result != nullptr && result->value[0] == 0)
        {
            adapter->ClientId[service] = id->value[1];
            return id->value[1];
        }
    }
    return 0;
}

// Waits until the pump is idle: no answer is queued and all its reads are back with the transport.
// An empty answer queue alone would not do, as the last answer may have been read but not yet
// dispatched.
void RpxTest::Settle(MiniportAdapter* adapter)
{
    ModemTransport* t = TransportOf(adapter);
    ULONG reads = adapter->MPMaxCtrlReceives;
    EXPECT_TRUE(t->WaitUntil(
        [&]
        {
            if (t->Undelivered() != 0)
                return false;
            // Every buffer is posted again only after the pump dispatched what it had read.
            return t->PendingReads() == reads;
        }));
}

std::vector<Bytes> RpxTest::Queued(MiniportAdapter* adapter, PLIST_ENTRY queue)
{
    std::vector<Bytes> items;
    KIRQL irql;
    // The pump takes items off these queues on its own thread, so the bytes are copied while the
    // lock keeps the list still.
    KeAcquireSpinLock(&adapter->ControlQueueLock, &irql);
    for (PLIST_ENTRY l = queue->Flink; l != queue; l = l->Flink)
    {
        ControlSendItem* item = CONTAINING_RECORD(l, ControlSendItem, Link);
        items.emplace_back(item->Message, item->Message + item->Length);
    }
    KeReleaseSpinLock(&adapter->ControlQueueLock, irql);
    return items;
}

// Reads the model's own log of parsed requests, in the order it logged them, rather than the raw
// bytes kept by the transport.
std::vector<rpx::Packet> RpxTest::Requests(UCHAR service)
{
    std::vector<rpx::Packet> out;
    for (const rpx::LoggedRequest& r : modem_->rpx().RequestLog())
        if (r.packet.service == service)
            out.push_back(r.packet);
    return out;
}

// ---------------------------------------------------------------------------------------------
// ChainTest

ChainTest::~ChainTest()
{
    // This runs before the base destructor. The pumps stop first, so no record can move between
    // lists after the search below has looked for it.
    for (MiniportAdapter* adapter : adapters_)
        MPWORK_StopPumpThread(adapter);
    for (const auto& [adapter, record] : taken_)
    {
        // The driver may already have given the record back. Reclaiming it a second time would
        // free its contents again and lower the in-use count once too often.
        bool free = false;
        KIRQL irql;
        KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
        for (PLIST_ENTRY l = adapter->OidRecordFreeList.Flink; l != &adapter->OidRecordFreeList; l = l->Flink)
            free = free || CONTAINING_RECORD(l, OidRequestRecord, Link) == record;
        KeReleaseSpinLock(&adapter->OidRecordLock, irql);
        if (!free)
            Reclaim(adapter, record);
    }
}

// Hands out a record filled in as if an OID request had arrived, but without a request behind it.
// Returns null when no free record is left; the destructor takes back any record still
// outstanding.
OidRequestRecord* ChainTest::TakeOidRecord(MiniportAdapter* adapter, NDIS_OID oid, bool set, const Bytes& input)
{
    OidRequestRecord* record = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    if (!IsListEmpty(&adapter->OidRecordFreeList))
    {
        record = CONTAINING_RECORD(RemoveHeadList(&adapter->OidRecordFreeList), OidRequestRecord, Link);
        // Links the record to itself, so that Reclaim can unlink it safely even if it was never
        // put on another list.
        InitializeListHead(&record->Link);
        InterlockedIncrement(&adapter->OidRecordsInUse);
    }
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
    if (record == nullptr)
        return nullptr;
    taken_.emplace_back(adapter, record);
    // The record keeps just a pointer to the input, so the fixture owns the copy. Each copy has
    // its own allocation and does not move when the list of inputs grows.
    inputs_.push_back(std::make_unique<Bytes>(input));
    Bytes& copy = *inputs_.back();
    record->Oid = oid;
    record->ChainOid = oid;
    record->SetFlag = set ? 1 : 0;
    record->SetMark = set ? 1 : 0;
    record->InformationBuffer = copy.empty() ? nullptr : copy.data();
    record->BufferLength = (ULONG)copy.size();
    record->Length = record->BufferLength;
    // With no request to supply them, the result pointers lead to the record's own fields, where a
    // test can read the counts.
    record->BytesWrittenPointer = &record->BytesWritten;
    record->BytesNeededPointer = &record->BytesNeeded;
    record->SequenceNumber = ++sequence_;
    record->CompletionStatus = NDIS_STATUS_SUCCESS;
    record->IndicationBuffer = nullptr;
    record->Request = nullptr;
    return record;
}

// Builds the record's messages and queues them for the pump, with the record passed along as their
// owner. A length of 0 means that there is nothing to send, and then nothing is queued.
ULONG ChainTest::StartChain(MiniportAdapter* adapter, OidRequestRecord* record)
{
    ULONG length = MPREQ_BuildOidRequestPlan(adapter, record->Oid, record);
    if (length == 0)
        return 0;
    KIRQL irql;
    // Held over the whole walk, so the record's queue cannot change under the loop when the first
    // message is answered before the last is queued.
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    for (PLIST_ENTRY l = record->RequestQueue.Flink; l != &record->RequestQueue; l = l->Flink)
    {
        RpxRequestRecord* request = CONTAINING_RECORD(l, RpxRequestRecord, Link);
        EXPECT_EQ(MPUSB_QueueRequestMessage(adapter, request->Message, request->MessageLength, record), STATUS_PENDING);
    }
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
    return length;
}

void ChainTest::Reclaim(MiniportAdapter* adapter, OidRequestRecord* record)
{
    KIRQL irql;
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    // Works for a record on the in-use list as well as for one still linked to itself. It has to
    // come before the record is put on the free list, which overwrites the link.
    RemoveEntryList(&record->Link);
    MPREQ_FreeQueuedRequests(record);
    MPOID_FreeRecordBuffers(adapter, record);
    InsertTailList(&adapter->OidRecordFreeList, &record->Link);
    InterlockedDecrement(&adapter->OidRecordsInUse);
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
}

size_t ChainTest::FreeRecords(MiniportAdapter* adapter)
{
    size_t n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    for (PLIST_ENTRY l = adapter->OidRecordFreeList.Flink; l != &adapter->OidRecordFreeList; l = l->Flink)
        ++n;
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
    return n;
}

// Compares addresses on the in-use list. A record just taken is on no list yet, so this is false
// for it although OidRecordsInUse already counts it.
bool ChainTest::InUse(MiniportAdapter* adapter, OidRequestRecord* record)
{
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    for (PLIST_ENTRY l = adapter->OidRecordInUseList.Flink; l != &adapter->OidRecordInUseList; l = l->Flink)
        found = found || CONTAINING_RECORD(l, OidRequestRecord, Link) == record;
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
    return found;
}

std::vector<Bytes> ChainTest::QueuedOn(MiniportAdapter* adapter, OidRequestRecord* record)
{
    std::vector<Bytes> out;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    for (PLIST_ENTRY l = record->RequestQueue.Flink; l != &record->RequestQueue; l = l->Flink)
    {
        RpxRequestRecord* request = CONTAINING_RECORD(l, RpxRequestRecord, Link);
        // Copies the bytes, since the request records can be freed as soon as the lock is
        // released.
        out.emplace_back(request->Message, request->Message + request->MessageLength);
    }
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
    return out;
}

} // namespace rpxtest
