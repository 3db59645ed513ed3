// Fixture of the data path's send, receive and Ethernet-emulation tests: a real NDIS adapter on the
// machine's NDIS whose send, cancel-send and return handlers are the network driver's own
// (MPTX_MiniportSendNetBufferLists, MPTX_MiniportCancelSend, MPRX_MiniportReturnNetBufferLists)
// over a MiniportAdapter built like the data fixture's, and a fake transport device that also
// takes data reads (queued until the test answers them, oldest first), loopback packets (put
// into the oldest queued read, as the transport layer does) and aggregate writes (recorded and
// completed at once). The framing is the test's (it takes entries off the pending queue and
// completes them) or the driver's own uplink drain.
#pragma once

#include "data_fixture.h"

#include <deque>
#include <optional>

#include "ndis/data/mprx.h"
#include "ndis/data/mptx.h"
#include "sim/kernel/pnp.h"
#include "sim/ndis/seat.h"

namespace mpdata
{

// Data reads and loopback packets of one fake transport device.
class DataPlane
{
  public:
    explicit DataPlane(FakeTransport* transport);
    ~DataPlane();
    DataPlane(const DataPlane&) = delete;
    DataPlane& operator=(const DataPlane&) = delete;

    size_t PendingReads();
    ULONG ReadsSeen();
    // Completes the oldest pending read with the bytes (Information = their count) and status.
    bool CompleteRead(const Bytes& bytes, NTSTATUS status = STATUS_SUCCESS);
    // As CompleteRead with an Information of its own (no data copied).
    bool CompleteReadWithInformation(ULONG_PTR information, NTSTATUS status);
    size_t CancelReads();
    // Reads are completed at dispatch with this status (STATUS_PENDING: queued as usual).
    void SetReadDispatchStatus(NTSTATUS status);
    // Every loopback packet that reached the device, in order.
    std::vector<Bytes> Loopbacks();
    // Every aggregate write that reached the device (each completed at once with success).
    std::vector<Bytes> Writes();

  private:
    static NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
    static DataPlane* Of(PDEVICE_OBJECT device);
    PIRP TakeOldestRead();

    FakeTransport* transport_;
    PDRIVER_DISPATCH control_ = nullptr; // the fake's own device-control handler
    std::mutex lock_;
    std::deque<PIRP> reads_;
    ULONG readsSeen_ = 0;
    NTSTATUS readDispatchStatus_ = STATUS_PENDING;
    std::vector<Bytes> loopbacks_;
    std::vector<Bytes> writes_;
};

struct HostShape
{
    ULONG receives = 4;
    NDIS_MEDIUM medium = NdisMedium802_3;
    bool ipMode = false; // raw-IP link mode granted
    bool connected = true;
    ULONG packetFilter = NDIS_PACKET_TYPE_DIRECTED;
};

class HostTest : public DataTest
{
  protected:
    HostTest();
    ~HostTest() override;

    // Plugs the host adapter with the shape and waits until NDIS runs it. The transport device is
    // made here (interface 2, no multiplexing).
    void Plug(const HostShape& shape = {});
    void Unplug();

    // ----- the framing's side of the send path
    // Entries on the pending queue, oldest first.
    std::vector<SendEntry*> Pending();
    // Takes the oldest pending entry off the queue (nullptr when empty).
    SendEntry* TakePending();
    // Completes a taken entry as the framing does: Length as framed, the status recorded.
    void Complete(SendEntry* entry, ULONG length, NDIS_STATUS status = NDIS_STATUS_SUCCESS);
    // Fails every entry of the pending queue and the hold list (what pause and halt do).
    void FailAllQueued(NDIS_STATUS status);
    bool KickSet();
    void ClearKick();

    static Bytes Payload(size_t n, UCHAR seed = 0);

    sim::ndis::Adapter* seat_ = nullptr;
    MiniportAdapter* adapter_ = nullptr;
    FakeTransport* transport_ = nullptr;
    std::unique_ptr<DataPlane> plane_;
    HostShape shape_;

  private:
    sim::pnp::Node node_ = nullptr;
};

} // namespace mpdata
