/*
 * Runs the driver's data path inside a simulated NDIS host, with a test in the place of the
 * transport device. HostTest::Plug builds a fake transport, lays a DataPlane over its dispatch
 * table, fills g_host and plugs a root device; HostInitialize then reads g_host during start-up
 * and hands the adapter back through it. Sends, returns, cancels and restarts go straight to the
 * driver's handlers, while initialise, halt and pause are wrapped here. Reads from the driver wait
 * in the plane until a test, a loopback request or a cancel completes them. IRPs are completed
 * with no plane lock held, because a completion can post the next read from inside the call.
 */
#include "tx_fixture.h"

#include <cstdio>
#include <map>

#include "vtioctl.h"

namespace mpdata
{

namespace
{

constexpr char16_t kHostService[] = u"sorvdatahost";
// The device setup class for network adapters, matching the class name Net given in Plug.
DEFINE_GUID(kHostNetClass, 0x4d36e972, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

// ----- the data plane's registry

std::mutex& PlaneLock()
{
    static std::mutex lock;
    return lock;
}

// The dispatch routines are plain functions that receive just a device, so this map is how they
// find the plane behind it.
std::map<PDEVICE_OBJECT, DataPlane*>& Planes()
{
    static std::map<PDEVICE_OBJECT, DataPlane*> planes;
    return planes;
}

// Call it with the plane's lock released. IoCompleteRequest runs the driver's completion routine
// in this call, and that may post a read and enter DispatchRead, which takes the same
// non-recursive mutex.
void Finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ----- the host miniport: NDIS's entry points, the send path's are the driver's own

struct HostState
{
    DataPlane* plane = nullptr;
    FakeTransport* transport = nullptr;
    HostShape shape;
    MiniportAdapter* adapter = nullptr;
};
// A single instance, so one host can be plugged at a time.
HostState g_host;

// Fails every queued entry the way the miniport core's drains do.
void FailQueued(MiniportAdapter* adapter, NDIS_STATUS status)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    // Entries move to a local list under the lock and are completed after it is released, so the
    // completion code never runs with SendLock held. Pending entries come before held ones, each
    // list in its own order.
    KeAcquireSpinLock(&adapter->SendLock, &irql);
    for (PLIST_ENTRY queue : {&adapter->PendingSendList, &adapter->HoldList})
        while (!IsListEmpty(queue))
            InsertTailList(&taken, RemoveHeadList(queue));
    KeReleaseSpinLock(&adapter->SendLock, irql);
    while (!IsListEmpty(&taken))
    {
        SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(&taken), SendEntry, Link);
        // The status goes into the record first, because the done call may finish the whole send.
        MPUSB_SetSendStatus(entry->Record, status);
        MPUSB_NetBufferSendDone(nullptr, nullptr, entry, TRUE);
    }
}

// Does the part of the driver's initialisation that the data path needs, with small fixed limits
// and the shape's settings. On each failure the adapter is freed and g_host.adapter stays null.
NDIS_STATUS HostInitialize(NDIS_HANDLE handle, NDIS_HANDLE driverContext, PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    UNREFERENCED_PARAMETER(driverContext);
    UNREFERENCED_PARAMETER(parameters);
    MiniportAdapter* adapter = nullptr;
    if (MPINI_AllocateAdapter(&adapter) != STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    snprintf(adapter->TraceName, sizeof(adapter->TraceName), "vnet%04u", 1u);
    adapter->MiniportAdapterHandle = handle;
    // The limits must be in place before MPINI_AllocateAdapterBuffers, which gets nothing but the
    // adapter to take its sizes from.
    adapter->MPMaxDataSends = 1;
    adapter->MPMaxDataReceives = g_host.shape.receives;
    adapter->MPMaxCtrlSends = 2;
    adapter->MPCtrlSendSize = 64;
    adapter->MPMaxCtrlReceives = 2;
    adapter->MPCtrlReceiveSize = 256;
    adapter->VTMPMaxPendingRPXReqs = 12;
    if (MPINI_AllocateAdapterBuffers(adapter) != STATUS_SUCCESS)
    {
        MPINI_FreeAdapter(adapter);
        return NDIS_STATUS_RESOURCES;
    }
    adapter->TransportDevice = g_host.transport->Device();
    adapter->Medium = g_host.shape.medium;
    adapter->RawIpGranted = g_host.shape.ipMode ? 1 : 0;
    // The driver's flag has the opposite sense to the shape's: connected gives 0.
    InterlockedExchange(&adapter->Disconnected, g_host.shape.connected ? 0 : 1);
    adapter->PacketFilter = g_host.shape.packetFilter;
    // A first byte of 0x02 marks a locally administered unicast address, so neither address
    // belongs to a real vendor's range.
    static const UCHAR mac[kMpMacLength] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
    static const UCHAR peer[kMpMacLength] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x01};
    RtlCopyMemory(adapter->CurrentMacAddress, mac, sizeof(mac));
    RtlCopyMemory(adapter->PeerMacAddress, peer, sizeof(peer));
    InterlockedOr(&adapter->StateFlags, (LONG)kMpStateInitialised);

    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                           NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
    registration.MiniportAdapterContext = adapter;
    registration.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
    registration.CheckForHangTimeInSeconds = 4;
    registration.InterfaceType = NdisInterfacePNPBus;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
    general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                      NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                      NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1};
    general.MediaType = g_host.shape.medium;
    general.PhysicalMediumType = NdisPhysicalMediumUnspecified;
    general.MtuSize = 1500;
    // In bits per second, so 100 Mbit/s.
    general.MaxXmitLinkSpeed = general.MaxRcvLinkSpeed = 100000000;
    general.XmitLinkSpeed = general.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    // Reported as connected whatever the shape says; shape.connected affects only the driver's own
    // Disconnected flag, so NDIS still treats the link as up.
    general.MediaConnectState = MediaConnectStateConnected;
    general.LookaheadSize = 1500;
    general.MacAddressLength = kMpMacLength;
    RtlCopyMemory(general.PermanentMacAddress, mac, sizeof(mac));
    RtlCopyMemory(general.CurrentMacAddress, mac, sizeof(mac));
    general.AccessType = NET_IF_ACCESS_BROADCAST;
    general.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    general.IfType = IF_TYPE_ETHERNET_CSMACD;
    general.IfConnectorPresent = TRUE;
    // NDIS wants the registration attributes before the general ones, and the left operand is
    // evaluated first.
    if (NdisMSetMiniportAttributes(handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&registration) != NDIS_STATUS_SUCCESS ||
        NdisMSetMiniportAttributes(handle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&general) != NDIS_STATUS_SUCCESS)
    {
        adapter->TransportDevice = nullptr;
        MPINI_FreeAdapter(adapter);
        return NDIS_STATUS_FAILURE;
    }
    // Published only once nothing can fail any more; Plug takes a null adapter as a failed start.
    g_host.adapter = adapter;
    return NDIS_STATUS_SUCCESS;
}

// The order matters: the halting flag goes up first, then queued sends fail, the flush timer
// stops, remaining sends are flushed and reads are cancelled. The adapter is freed last, since
// every step before works on it.
void HostHalt(NDIS_HANDLE context, NDIS_HALT_ACTION action)
{
    UNREFERENCED_PARAMETER(action);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(context);
    InterlockedOr(&adapter->StateFlags, (LONG)kMpStateHalting);
    FailQueued(adapter, NDIS_STATUS_FAILURE);
    MPUSB_CancelFlushTimer(adapter);
    MPUSB_FlushAllSends(adapter, TRUE);
    // Completes the waiting reads while the adapter still exists, because their completion
    // routines work on its records and counters.
    if (g_host.plane != nullptr)
        g_host.plane->CancelReads();
    adapter->TransportDevice = nullptr;
    MPINI_FreeAdapter(adapter);
    g_host.adapter = nullptr;
}

// The driver's own pause handler runs first and its status is passed on unchanged; entries still
// queued are failed after it.
NDIS_STATUS HostPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(context);
    NDIS_STATUS status = MPMAIN_MiniportPause(context, parameters);
    FailQueued(adapter, NDIS_STATUS_FAILURE);
    return status;
}

// Every request is answered at once, so none is ever left waiting and HostCancelOid has nothing to
// do.
NDIS_STATUS HostOid(NDIS_HANDLE, PNDIS_OID_REQUEST)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
void HostCancelOid(NDIS_HANDLE, PVOID) {}
NDIS_HANDLE g_hostDriver = nullptr;
// The handle is cleared after use, so a second unload does not deregister the same driver twice.
void HostUnload(PDRIVER_OBJECT)
{
    if (g_hostDriver != nullptr)
        NdisMDeregisterMiniportDriver(g_hostDriver);
    g_hostDriver = nullptr;
}
void HostPnp(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
void HostShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

// The send, cancel, return and restart handlers are the driver's real ones, so tests that go
// through NDIS exercise that code directly.
NTSTATUS HostEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                    NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
    // NDIS 6.0, in step with the revision 1 characteristics and size set above.
    chars.MajorNdisVersion = 6;
    chars.MinorNdisVersion = 0;
    chars.MajorDriverVersion = 1;
    chars.Flags = NDIS_WDM_DRIVER;
    chars.InitializeHandlerEx = HostInitialize;
    chars.HaltHandlerEx = HostHalt;
    chars.UnloadHandler = HostUnload;
    chars.PauseHandler = HostPause;
    chars.RestartHandler = MPMAIN_MiniportRestart;
    chars.OidRequestHandler = HostOid;
    chars.SendNetBufferListsHandler = MPTX_MiniportSendNetBufferLists;
    chars.ReturnNetBufferListsHandler = MPRX_MiniportReturnNetBufferLists;
    chars.CancelSendHandler = MPTX_MiniportCancelSend;
    chars.DevicePnPEventNotifyHandler = HostPnp;
    chars.ShutdownHandlerEx = HostShutdown;
    chars.CancelOidRequestHandler = HostCancelOid;
    return NdisMRegisterMiniportDriver(driver, registryPath, nullptr, &chars, &g_hostDriver);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DataPlane

DataPlane::DataPlane(FakeTransport* transport) : transport_(transport)
{
    TransportDeviceExtension* ext = transport->Extension();
    // Saved before the slot is overwritten, because DispatchControl passes on every request except
    // the loopback one.
    control_ = ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL];
    ext->DispatchTable.Major[IRP_MJ_READ] = DispatchRead;
    ext->DispatchTable.Major[IRP_MJ_WRITE] = DispatchWrite;
    ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    std::lock_guard<std::mutex> guard(PlaneLock());
    Planes()[transport->Device()] = this;
}

DataPlane::~DataPlane()
{
    // Done while the plane is still in the map, since a read posted from a completion has to find
    // it there.
    CancelReads();
    std::lock_guard<std::mutex> guard(PlaneLock());
    Planes().erase(transport_->Device());
}

DataPlane* DataPlane::Of(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(PlaneLock());
    auto it = Planes().find(device);
    return it != Planes().end() ? it->second : nullptr;
}

// readDispatchStatus_ chooses the outcome: STATUS_PENDING queues the read, and any other value
// completes it at once with no data. Refused reads are counted in readsSeen_ as well.
NTSTATUS DataPlane::DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    DataPlane* self = Of(device);
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->readsSeen_;
        status = self->readDispatchStatus_;
        // The IRP is marked pending and queued under one lock, so no other thread can take and
        // complete it before it is marked.
        if (status == STATUS_PENDING)
        {
            IoMarkIrpPending(irp);
            self->reads_.push_back(irp);
        }
    }
    // Tested on the local copy: once the lock is released, a queued IRP may already have been
    // completed elsewhere and must not be touched.
    if (status != STATUS_PENDING)
        Finish(irp, status, 0);
    return status;
}

NTSTATUS DataPlane::DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
{
    DataPlane* self = Of(device);
    const UCHAR* data = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        // Copied before the IRP completes, because the system buffer goes away with it.
        self->writes_.emplace_back(data, data + length);
    }
    Finish(irp, STATUS_SUCCESS, length);
    return STATUS_SUCCESS;
}

// The loopback request as the transport layer answers it: the packet (its length is the output
// length) into the oldest queued read, which completes; none queued: dropped. The request itself
// succeeds. Every other control request goes to the fake's own handler.
NTSTATUS DataPlane::DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    DataPlane* self = Of(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_VTDEV_LOOPBACK_DATA_PKT)
        return self->control_(device, irp);
    const UCHAR* packet = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG length = sp->Parameters.DeviceIoControl.OutputBufferLength;
    PIRP read = nullptr;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        // Recorded even when no read is waiting and the packet is dropped.
        self->loopbacks_.emplace_back(packet, packet + length);
        if (!self->reads_.empty())
        {
            read = self->reads_.front();
            self->reads_.pop_front();
        }
    }
    if (read != nullptr)
    {
        ULONG room = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
        // A packet longer than the read is not cut short: with room for 100 bytes, a 101-byte
        // packet fails the read with 0 bytes, while the loopback request itself still succeeds.
        if (length > room)
        {
            Finish(read, STATUS_BUFFER_TOO_SMALL, 0);
        }
        else
        {
            memcpy(read->AssociatedIrp.SystemBuffer, packet, length);
            Finish(read, STATUS_SUCCESS, length);
        }
    }
    // Completed last, because packet points into this request's own buffer and is read by the copy
    // above.
    Finish(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

// The IRP leaves the queue here, so the caller must complete it. Null means that no read is
// waiting.
PIRP DataPlane::TakeOldestRead()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (reads_.empty())
        return nullptr;
    PIRP irp = reads_.front();
    reads_.pop_front();
    return irp;
}

size_t DataPlane::PendingReads()
{
    std::lock_guard<std::mutex> guard(lock_);
    return reads_.size();
}

// A running total that never falls, unlike PendingReads, which drops with every read taken.
ULONG DataPlane::ReadsSeen()
{
    std::lock_guard<std::mutex> guard(lock_);
    return readsSeen_;
}

// Copies at most what the read has room for and reports that count: 3000 bytes into a 2000-byte
// read complete with 2000. False means no read was waiting.
bool DataPlane::CompleteRead(const Bytes& bytes, NTSTATUS status)
{
    PIRP irp = TakeOldestRead();
    if (irp == nullptr)
        return false;
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    size_t n = std::min<size_t>(bytes.size(), room);
    if (n != 0)
        memcpy(irp->AssociatedIrp.SystemBuffer, bytes.data(), n);
    Finish(irp, status, n);
    return true;
}

// Leaves the buffer untouched and reports any count it is given, even one larger than the read, so
// tests can produce results that CompleteRead cannot.
bool DataPlane::CompleteReadWithInformation(ULONG_PTR information, NTSTATUS status)
{
    PIRP irp = TakeOldestRead();
    if (irp == nullptr)
        return false;
    Finish(irp, status, information);
    return true;
}

size_t DataPlane::CancelReads()
{
    std::deque<PIRP> reads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The queue is emptied in one step, so a read posted from one of these completions goes
        // into the fresh queue and cannot prolong the loop.
        reads.swap(reads_);
    }
    for (PIRP irp : reads)
        Finish(irp, STATUS_CANCELLED, 0);
    return reads.size();
}

// Applies to reads that arrive from now on; those already queued stay queued.
void DataPlane::SetReadDispatchStatus(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(lock_);
    readDispatchStatus_ = status;
}

// Returns a copy made under the lock, so later requests do not change what the caller holds.
std::vector<Bytes> DataPlane::Loopbacks()
{
    std::lock_guard<std::mutex> guard(lock_);
    return loopbacks_;
}

std::vector<Bytes> DataPlane::Writes()
{
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

// ---------------------------------------------------------------------------------------------
// HostTest

HostTest::HostTest()
{
    sim::pnp::RegisterDriverImage(kHostService, HostEntry);
}

HostTest::~HostTest()
{
    Unplug();
}

// Returns with the adapter running, or with a fatal test failure recorded. node_ is set before the
// later checks, so Unplug can still remove a device that failed to start.
void HostTest::Plug(const HostShape& shape)
{
    shape_ = shape;
    transport_ = MakeTransport();
    plane_ = std::make_unique<DataPlane>(transport_);
    // Must be filled before PlugRootDevice, because HostInitialize reads the shape and transport
    // from it.
    g_host = {};
    g_host.plane = plane_.get();
    g_host.transport = transport_;
    g_host.shape = shape;

    sim::pnp::DeviceDescription description;
    description.deviceId = u"SORVDATAHOST";
    description.deviceDescription = u"Data path host adapter";
    sim::pnp::DriverInstall install;
    install.service = kHostService;
    install.classGuid = kHostNetClass;
    install.className = u"Net";
    install.manufacturer = u"Test maker";
    description.install = install;
    node_ = sim::pnp::PlugRootDevice(description);
    ASSERT_NE(node_, nullptr);
    seat_ = sim::ndis::FindAdapter(sim::pnp::Pdo(node_));
    ASSERT_NE(seat_, nullptr);
    ASSERT_TRUE(sim::ndis::WaitForState(seat_, sim::ndis::AdapterState::Running, 10 * sim::clock::kSecond))
        << sim::ndis::StateName(sim::ndis::State(seat_));
    adapter_ = g_host.adapter;
    ASSERT_NE(adapter_, nullptr);
}

// Does nothing when no device is plugged, so a test may call it itself before the destructor does.
void HostTest::Unplug()
{
    if (node_ == nullptr)
        return;
    sim::pnp::UnplugRootDevice(node_);
    node_ = nullptr;
    adapter_ = nullptr;
    // Cleared only after the unplug, since HostHalt still needs the plane to cancel its reads.
    g_host = {};
}

// A snapshot of the queue in order; the entries stay linked and still belong to the driver.
std::vector<SendEntry*> HostTest::Pending()
{
    std::vector<SendEntry*> entries;
    KIRQL irql;
    KeAcquireSpinLock(&adapter_->SendLock, &irql);
    for (PLIST_ENTRY l = adapter_->PendingSendList.Flink; l != &adapter_->PendingSendList; l = l->Flink)
        entries.push_back(CONTAINING_RECORD(l, SendEntry, Link));
    KeReleaseSpinLock(&adapter_->SendLock, irql);
    return entries;
}

// Unlinks the oldest entry, so the test now stands in for whoever would send it and has to finish
// it with Complete. Null means that the queue is empty.
SendEntry* HostTest::TakePending()
{
    SendEntry* entry = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&adapter_->SendLock, &irql);
    if (!IsListEmpty(&adapter_->PendingSendList))
        entry = CONTAINING_RECORD(RemoveHeadList(&adapter_->PendingSendList), SendEntry, Link);
    KeReleaseSpinLock(&adapter_->SendLock, irql);
    return entry;
}

// Ends an entry taken with TakePending. Length and status are stored before the done call, after
// which the entry must not be used.
void HostTest::Complete(SendEntry* entry, ULONG length, NDIS_STATUS status)
{
    entry->Length = length;
    MPUSB_SetSendStatus(entry->Record, status);
    MPUSB_NetBufferSendDone(nullptr, nullptr, entry, TRUE);
}

void HostTest::FailAllQueued(NDIS_STATUS status)
{
    FailQueued(adapter_, status);
}

bool HostTest::KickSet()
{
    // Reads the event without resetting it, so asking twice gives the same answer until ClearKick
    // or the driver changes it.
    return KeReadStateEvent(&adapter_->WorkerEvents[MpWorkerTxKick]) != 0;
}

void HostTest::ClearKick()
{
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerTxKick]);
}

Bytes HostTest::Payload(size_t n, UCHAR seed)
{
    Bytes bytes(n);
    // The cast wraps at 256: with seed 0x20 the byte at index 224 is 0x00, and the pattern repeats
    // every 256 bytes.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (UCHAR)(seed + i);
    return bytes;
}

} // namespace mpdata
