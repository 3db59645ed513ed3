// Fixture of the uplink aggregation tests: the host adapter of the send tests (sends go through
// NDIS into the driver's own send handler and pending queue) with a framing granted, its
// aggregation pool made, and a fake transport device that takes aggregate writes: each write's
// bytes are kept, and the write completes at once with a chosen status or is held until the test
// completes it. The framings are checked byte for byte and by the modem model's uplink decoder.
#pragma once

#include "tx_fixture.h"

#include "sim/modem/uplink.h"

namespace mpdata
{

struct FramingShape
{
    sim::modem::UplinkFraming framing = sim::modem::UplinkFraming::Tlp;
    ULONG tlpSize = 32768;
    ULONG maxPackets = 15;
    ULONG transmitTimerMs = 2;
    ULONG buffers = 0; // 0: VTDriverNumTLPBuffers not configured (64 buffers)
    UCHAR qosHeaderSize = 0; // 0, 6 or 8
    UCHAR muxId = 0;
    bool mbim = false; // NDP signature "IPS" + mux id, else "VNDP"
    bool makePool = true;
};

class AggTest : public HostTest
{
  protected:
    AggTest() = default;
    ~AggTest() override;

    // Plugs the host adapter, grants the framing and makes the pool.
    void Start(const FramingShape& framing = {}, const HostShape& host = {});

    // ----- aggregate writes at the transport device
    std::vector<Bytes> Writes();
    void HoldWrites(bool hold);
    size_t HeldWrites();
    void CompleteHeldWrite(NTSTATUS status = STATUS_SUCCESS); // the oldest one
    void SetWriteStatus(NTSTATUS status);

    // The modem's view of one write (the format of the granted framing).
    sim::modem::UplinkFormat Format() const;
    sim::modem::UplinkDecoded Decode(const Bytes& write, std::optional<uint16_t> sequence = std::nullopt) const;

    // ----- the worker's side
    sim::ndis::SendId SendPacket(const Bytes& packet);
    std::vector<sim::ndis::SendId> SendPackets(size_t count, size_t size);
    std::optional<sim::ndis::SendCompletion> Done(sim::ndis::SendId id);
    void Flush() { MPUSB_AggregatePacket(adapter_, 0, 0, nullptr); }
    ULONG FreeBuffers();

    // An IPv4 packet of n bytes (n >= 20) whose header says so, the rest a pattern from seed.
    static Bytes Ipv4(size_t n, UCHAR seed = 0);

    FramingShape framing_;

  private:
    static NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
    void TearDownPool();

    std::mutex lock_;
    std::vector<Bytes> writes_;
    std::deque<PIRP> held_;
    bool hold_ = false;
    NTSTATUS writeStatus_ = STATUS_SUCCESS;
    bool started_ = false;
};

} // namespace mpdata
