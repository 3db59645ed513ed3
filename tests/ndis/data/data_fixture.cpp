/*
 * Builds the surroundings in which the driver's control-message code runs: adapters allocated by
 * the driver's own routines and fake transport devices that log what reaches them. A static
 * dispatch routine gets an IRP with its device object, finds the fake through Registry, logs the
 * request, and completes it or queues it until a test answers. lock_ guards a fake's logs and
 * queues and is released before an IRP is completed; changed_ wakes WaitUntil. Teardown completes
 * queued IRPs first, then frees adapters, then devices, then the driver object.
 */
#include "data_fixture.h"

#include <cstdio>
#include <map>

#include "sim/kernel/io_internal.h"
#include "vtioctl.h"

namespace mpdata
{

namespace
{

std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

// Maps a device object to its fake, because a dispatch routine gets no other context. The map has
// no locking of its own, so hold RegistryLock for the whole access, including the use of an
// iterator.
std::map<PDEVICE_OBJECT, FakeTransport*>& Registry()
{
    static std::map<PDEVICE_OBJECT, FakeTransport*> fakes;
    return fakes;
}

// Call this with lock_ released: completion can run a completion routine on this thread, and if
// that sends a new request, DispatchControl takes the non-recursive lock_ again and would
// deadlock. The status block is filled first because the IRP may be freed once completed.
void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

// Rpx(3, 1, kResponse, 0x0102) gives 01 0C 00 00 03 01 02 02 01 20 00 00 00. The length 0C counts
// the 12 bytes after the first one, its own two included. With service 0 the transaction's high
// byte is left out, so the message has 12 bytes and its length reads 0B.
Bytes Rpx(UCHAR service, UCHAR clientId, UCHAR type, USHORT transaction, USHORT messageId)
{
    Bytes m = {0x01, 0, 0, 0x00, service, clientId, (UCHAR)(type << 1)};
    m.push_back((UCHAR)transaction);
    if (service != 0)
        m.push_back((UCHAR)(transaction >> 8));
    m.push_back((UCHAR)messageId);
    m.push_back((UCHAR)(messageId >> 8));
    m.push_back(0);
    m.push_back(0);
    USHORT length = (USHORT)(m.size() - 1);
    m[1] = (UCHAR)length;
    m[2] = (UCHAR)(length >> 8);
    return m;
}

// ---------------------------------------------------------------------------------------------
// FakeTransport

FakeTransport::FakeTransport(PDRIVER_OBJECT driver, UCHAR ownInterface, UCHAR baseInterface, ULONG muxFlag,
                             ULONG64 deviceKey)
{
    KeInitializeEvent(&changed_, NotificationEvent, FALSE);
    NTSTATUS status = IoCreateDevice(driver, sizeof(TransportDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &device_);
    EXPECT_EQ(status, STATUS_SUCCESS);
    TransportDeviceExtension* ext = Extension();
    RtlZeroMemory(ext, sizeof(*ext));
    ext->Self = device_;
    ext->DriverObject = driver;
    ext->DataInterface = ownInterface;
    ext->Mux.InterfaceNumber = ownInterface;
    ext->Mux.BaseInterface = baseInterface;
    ext->Mux.MuxFlag = muxFlag;
    ext->Mux.DeviceKey = deviceKey;
    // Zeroed memory is not an empty list: an empty head points at itself, and a null Flink would
    // be taken for an entry and followed.
    for (PLIST_ENTRY list :
         {&ext->ReadCompletionList, &ext->WriteCompletionList, &ext->ControlCompletionList,
          &ext->NotifyCompletionList, &ext->ReadQueue, &ext->WriteQueue, &ext->ControlReadQueue,
          &ext->DispatchQueue, &ext->PendingPowerInFlight, &ext->PendingPowerFree})
        InitializeListHead(list);
    for (PKSPIN_LOCK lock : {&ext->ControlLock, &ext->ReadLock, &ext->WriteLock, &ext->PowerLock})
        KeInitializeSpinLock(lock);
    KeInitializeEvent(&ext->DefaultResponseEvent, NotificationEvent, FALSE);
    // The response pointer and the dispatch wait slot name the same event, so a response signalled
    // through the pointer wakes a wait on that slot.
    ext->ResponseEvent = &ext->DefaultResponseEvent;
    ext->ResponseCounter = &ext->DefaultResponseCounter;
    ext->DispatchWaitArray[kMpDispatchResponseSlot] = &ext->DefaultResponseEvent;
    ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    ext->DispatchTable.Major[IRP_MJ_PNP] = DispatchPnp;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry()[device_] = this;
}

FakeTransport::~FakeTransport()
{
    if (device_ == nullptr)
        return;
    // Queued IRPs are completed while the device exists and Of still resolves it, since a
    // completion routine may touch the device or send it another request.
    CancelReads();
    CompleteHeldSends(STATUS_CANCELLED);
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        Registry().erase(device_);
    }
    IoDeleteDevice(device_);
}

// Uses the old pointer just as a map key, so it may run after the device is deleted. With device_
// null the destructor returns early and does not delete it a second time.
void FakeTransport::Forget()
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().erase(device_);
    device_ = nullptr;
}

FakeTransport* FakeTransport::Of(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto it = Registry().find(device);
    return it != Registry().end() ? it->second : nullptr;
}

void FakeTransport::Changed()
{
    KeSetEvent(&changed_, IO_NO_INCREMENT, FALSE);
}

NTSTATUS FakeTransport::DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    FakeTransport* self = Of(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_VTDEV_SEND_CONTROL)
    {
        const UCHAR* message = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        ULONG length = sp->Parameters.DeviceIoControl.InputBufferLength;
        NTSTATUS status;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->sent_.emplace_back(message, message + length);
            self->sendStacks_.push_back(irp->StackCount);
            status = self->sendStatus_;
            if (self->holdSends_)
            {
                // A held send is marked pending before it is queued, both under lock_, because
                // CompleteHeldSends may finish it as soon as the lock is free. After that the code
                // looks at the local status and leaves the IRP alone. Holding overrides the status
                // from SetSendStatus.
                IoMarkIrpPending(irp);
                self->heldSends_.push_back(irp);
                status = STATUS_PENDING;
            }
        }
        self->Changed();
        if (status != STATUS_PENDING)
            Complete(irp, status, 0);
        return status;
    }
    if (code == IOCTL_VTDEV_READ_CONTROL)
    {
        NTSTATUS status;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            ++self->readsSeen_;
            self->lastReadOutput_ = sp->Parameters.DeviceIoControl.OutputBufferLength;
            status = self->readDispatchStatus_;
            if (status == STATUS_PENDING)
            {
                IoMarkIrpPending(irp);
                self->reads_.push_back(irp);
            }
        }
        self->Changed();
        if (status != STATUS_PENDING)
            Complete(irp, status, 0);
        return status;
    }
    Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FakeTransport::DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    FakeTransport* self = Of(device);
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->pnp_.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
    }
    self->Changed();
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

std::vector<Bytes> FakeTransport::Sent()
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

std::vector<CCHAR> FakeTransport::SendStackCounts()
{
    std::lock_guard<std::mutex> guard(lock_);
    return sendStacks_;
}

void FakeTransport::SetSendStatus(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(lock_);
    sendStatus_ = status;
}

void FakeTransport::HoldSends(bool hold)
{
    std::lock_guard<std::mutex> guard(lock_);
    holdSends_ = hold;
}

size_t FakeTransport::HeldSends()
{
    std::lock_guard<std::mutex> guard(lock_);
    return heldSends_.size();
}

void FakeTransport::CompleteHeldSends(NTSTATUS status)
{
    std::deque<PIRP> held;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The queue is emptied in one swap, so a send that is held while the loop runs lands in
        // the fresh queue and is left for the next call.
        held.swap(heldSends_);
    }
    for (PIRP irp : held)
        Complete(irp, status, 0);
}

size_t FakeTransport::PendingReads()
{
    std::lock_guard<std::mutex> guard(lock_);
    return reads_.size();
}

ULONG FakeTransport::ReadsSeen()
{
    std::lock_guard<std::mutex> guard(lock_);
    return readsSeen_;
}

ULONG FakeTransport::LastReadOutputLength()
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastReadOutput_;
}

bool FakeTransport::CompleteRead(const Bytes& bytes, NTSTATUS status)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (reads_.empty())
            return false;
        irp = reads_.front();
        reads_.pop_front();
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // A 300-byte message for a read with room for 256 is cut to 256, and Information reports those
    // 256 bytes whatever the status. An empty message copies nothing but still uses up one read.
    size_t n = std::min<size_t>(bytes.size(), sp->Parameters.DeviceIoControl.OutputBufferLength);
    if (n != 0)
        memcpy(irp->AssociatedIrp.SystemBuffer, bytes.data(), n);
    Complete(irp, status, n);
    return true;
}

size_t FakeTransport::CancelReads()
{
    std::deque<PIRP> reads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        reads.swap(reads_);
    }
    for (PIRP irp : reads)
        Complete(irp, STATUS_CANCELLED, 0);
    return reads.size();
}

void FakeTransport::SetReadDispatchStatus(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(lock_);
    readDispatchStatus_ = status;
}

std::vector<UCHAR> FakeTransport::PnpMinors()
{
    std::lock_guard<std::mutex> guard(lock_);
    return pnp_;
}

bool FakeTransport::WaitUntil(const std::function<bool()>& ready, LONGLONG timeout)
{
    LONGLONG deadline = sim::clock::SinceBoot() + timeout;
    for (;;)
    {
        // The event is cleared before the test, not after it: a change that comes between the test
        // and the wait then leaves the event set and the wait ends at once. In the other order
        // that wake-up would be lost for the rest of the time-out.
        KeClearEvent(&changed_);
        if (ready())
            return true;
        LONGLONG left = deadline - sim::clock::SinceBoot();
        if (left <= 0)
            return false;
        LARGE_INTEGER wait;
        // A negative time is relative to now. The wait's result is ignored because the loop tests
        // ready again after a time-out too, so a change at the last moment still counts.
        wait.QuadPart = -left;
        KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &wait);
    }
}

// ---------------------------------------------------------------------------------------------
// DataTest

DataTest::DataTest(const sim::KernelConfig& config) : kernel_(config)
{
    // g_Mp is global and may still hold what an earlier test left there.
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    driver_ = sim::io::CreateDriverObject(u"sorvwwan", nullptr);
    g_Mp.DriverObject = driver_;
    g_Mp.PoolType = NonPagedPool;
    g_Mp.Ndis6Available = TRUE;
    MPMAIN_InitDriverGlobals();
    // As driver entry sets them up: the control plane looks up client records in this list.
    InitializeListHead(&g_Mp.ControlRecordList);
    KeInitializeSpinLock(&recordListLock_);
    g_Mp.ControlRecordListLock = &recordListLock_;
}

DataTest::~DataTest()
{
    for (auto& transport : transports_)
    {
        transport->CancelReads();
        transport->CompleteHeldSends(STATUS_CANCELLED);
    }
    while (!adapters_.empty())
        DropAdapter(adapters_.back());
    // Cleared by hand because members are destroyed after this body, when the driver object that
    // the devices were created for would be gone.
    transports_.clear();
    USBEVT_FreeRecord(NULL);
    sim::io::DeleteDriverObject(driver_);
}

FakeTransport* DataTest::MakeTransport(UCHAR ownInterface, UCHAR baseInterface, ULONG muxFlag,
                                       ULONG64 deviceKey)
{
    transports_.push_back(
        std::make_unique<FakeTransport>(driver_, ownInterface, baseInterface, muxFlag, deviceKey));
    return transports_.back().get();
}

MiniportAdapter* DataTest::MakeAdapter(FakeTransport* transport, const AdapterShape& shape)
{
    MiniportAdapter* adapter = nullptr;
    EXPECT_EQ(MPINI_AllocateAdapter(&adapter), STATUS_SUCCESS);
    if (adapter == nullptr)
        return nullptr;
    snprintf(adapter->TraceName, sizeof(adapter->TraceName), "vnet%04u", (unsigned)(adapters_.size() + 1));
    // The counts and sizes must be in place before MPINI_AllocateAdapterBuffers, which allocates
    // by them.
    adapter->MPMaxDataSends = 1;
    adapter->MPMaxDataReceives = shape.receives;
    adapter->MPMaxCtrlSends = shape.oidRecords;
    adapter->MPCtrlSendSize = 64;
    adapter->MPMaxCtrlReceives = shape.controlReads;
    adapter->MPCtrlReceiveSize = shape.controlReceiveSize;
    adapter->VTMPMaxPendingRPXReqs = shape.maxPending;
    EXPECT_EQ(MPINI_AllocateAdapterBuffers(adapter), STATUS_SUCCESS);
    adapter->TransportDevice = transport != nullptr ? transport->Device() : nullptr;
    adapter->VersionObtained = shape.versionObtained ? 1 : 0;
    if (shape.link)
        MPINI_LinkAdapter(adapter);
    adapters_.push_back(adapter);
    return adapter;
}

void DataTest::DropAdapter(MiniportAdapter* adapter)
{
    // The pump thread stops first, so it cannot queue or send anything while the rest is taken
    // apart.
    MPWORK_StopPumpThread(adapter);
    // Nothing of the transport devices may still point at the adapter when it goes.
    for (auto& transport : transports_)
    {
        // Held sends are completed on every transport, other adapters' included, because the queue
        // does not record whose they are; reads are cancelled just on this adapter's own device.
        transport->CompleteHeldSends(STATUS_CANCELLED);
        if (transport->Device() == adapter->TransportDevice)
            transport->CancelReads();
    }
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it)
        if (*it == adapter)
        {
            adapters_.erase(it);
            break;
        }
    // An entry that points at itself is on no list, as when the shape asked for no link.
    if (adapter->AdapterListLink.Flink != &adapter->AdapterListLink)
        MPINI_UnlinkAdapter(adapter);
    for (PLIST_ENTRY queue : {&adapter->ControlSendQueue, &adapter->ClientIdWaitQueue})
        while (!IsListEmpty(queue))
            MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(queue), ControlSendItem, Link));
    adapter->TransportDevice = nullptr;
    MPINI_FreeAdapter(adapter);
}

std::vector<Bytes> DataTest::SendQueue(MiniportAdapter* adapter)
{
    std::vector<Bytes> items;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->ControlQueueLock, &irql);
    for (PLIST_ENTRY l = adapter->ControlSendQueue.Flink; l != &adapter->ControlSendQueue; l = l->Flink)
    {
        ControlSendItem* item = CONTAINING_RECORD(l, ControlSendItem, Link);
        items.emplace_back(item->Message, item->Message + item->Length);
    }
    KeReleaseSpinLock(&adapter->ControlQueueLock, irql);
    return items;
}

std::vector<Bytes> DataTest::ClientIdQueue(MiniportAdapter* adapter)
{
    std::vector<Bytes> items;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->ControlQueueLock, &irql);
    for (PLIST_ENTRY l = adapter->ClientIdWaitQueue.Flink; l != &adapter->ClientIdWaitQueue; l = l->Flink)
    {
        ControlSendItem* item = CONTAINING_RECORD(l, ControlSendItem, Link);
        items.emplace_back(item->Message, item->Message + item->Length);
    }
    KeReleaseSpinLock(&adapter->ControlQueueLock, irql);
    return items;
}

// The lock must be the one that guards the list and must not be held by the caller, as spin locks
// are not recursive.
ULONG DataTest::ListLength(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink)
        ++n;
    KeReleaseSpinLock(lock, irql);
    return n;
}

} // namespace mpdata
