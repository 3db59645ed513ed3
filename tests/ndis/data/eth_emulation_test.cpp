// IP-only Ethernet emulation: the uplink check that strips the Ethernet header of IPv4 and IPv6
// frames (with and without the QoS header in front) and keeps everything else from the modem,
// the ARP requests answered with a reply looped back through the adapter's own receive path (a
// byte fixture), the requests left unanswered, and the reply's allocations failing.
#include "tx_fixture.h"

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

const UCHAR kHostMac[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
const UCHAR kPeerMac[6] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x01};
const UCHAR kHostIp[4] = {10, 0, 0, 2};
const UCHAR kGatewayIp[4] = {10, 0, 0, 1};

Bytes Frame(USHORT etherType, const Bytes& payload)
{
    Bytes f = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x01};
    f.insert(f.end(), kHostMac, kHostMac + 6);
    f.push_back((UCHAR)(etherType >> 8));
    f.push_back((UCHAR)etherType);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

struct Arp
{
    USHORT hardware = 1;
    USHORT protocol = 0x0800;
    UCHAR hardwareLength = 6;
    UCHAR protocolLength = 4;
    USHORT operation = 1;
    Bytes senderMac = Bytes(kHostMac, kHostMac + 6);
    Bytes senderIp = Bytes(kHostIp, kHostIp + 4);
    Bytes targetMac = Bytes(6, 0);
    Bytes targetIp = Bytes(kGatewayIp, kGatewayIp + 4);
    size_t padTo = 60; // Ethernet minimum, padded with 0xEE
};

Bytes ArpFrame(const Arp& a)
{
    Bytes f(6, 0xFF);
    f.insert(f.end(), kHostMac, kHostMac + 6);
    f.push_back(0x08);
    f.push_back(0x06);
    f.push_back((UCHAR)(a.hardware >> 8));
    f.push_back((UCHAR)a.hardware);
    f.push_back((UCHAR)(a.protocol >> 8));
    f.push_back((UCHAR)a.protocol);
    f.push_back(a.hardwareLength);
    f.push_back(a.protocolLength);
    f.push_back((UCHAR)(a.operation >> 8));
    f.push_back((UCHAR)a.operation);
    f.insert(f.end(), a.senderMac.begin(), a.senderMac.end());
    f.insert(f.end(), a.senderIp.begin(), a.senderIp.end());
    f.insert(f.end(), a.targetMac.begin(), a.targetMac.end());
    f.insert(f.end(), a.targetIp.begin(), a.targetIp.end());
    if (f.size() < a.padTo)
        f.resize(a.padTo, 0xEE);
    return f;
}

class EthernetTest : public HostTest
{
  protected:
    EthernetTest()
    {
        HostShape shape;
        shape.ipMode = true;
        Plug(shape);
        RtlCopyMemory(adapter_->Ipv4.Address, kHostIp, 4);
        adapter_->Ipv4.Valid = 1;
    }

    // The check on a copy sized exactly to the frame (with QoS room in front when granted):
    // the verdict, and the bytes that would be sent.
    std::pair<BOOLEAN, Bytes> Check(const Bytes& frame)
    {
        ULONG qos = MPUSB_QosHeaderSize(adapter_);
        Bytes buffer(qos, 0xA5);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        ULONG length = (ULONG)buffer.size();
        BOOLEAN send = MPUSB_StripEthernetHeader(adapter_, buffer.data(), &length);
        EXPECT_LE(length, buffer.size());
        buffer.resize(length);
        return {send, buffer};
    }
    // ARP frames answered since the last call: what reached NDIS through the receive path.
    std::vector<Bytes> Replies()
    {
        std::vector<Bytes> out;
        for (const sim::ndis::Received& r : sim::ndis::Receives(seat_))
            if (r.sequence > seen_)
            {
                out.push_back(r.buffers.at(0));
                seen_ = r.sequence;
            }
        return out;
    }
    ULONG64 seen_ = 0;
};

TEST_F(EthernetTest, IpFramesLoseTheirEthernetHeaderOnlyWhileTheirFamilyIsUp)
{
    Bytes ip4 = Payload(60, 0x45);
    ip4[0] = 0x45;
    Bytes ip6 = Payload(60, 0x60);
    ip6[0] = 0x60;
    struct Case
    {
        const char* name;
        bool qos;
        ULONG qosFormat;
        bool v4;
        bool v6;
        Bytes frame;
        BOOLEAN send;
        size_t sentLength;
    } cases[] = {
        {"IPv4 with an address", false, 0, true, false, Frame(0x0800, ip4), TRUE, 60},
        {"IPv4 behind a 6-byte QoS header", true, 1, true, false, Frame(0x0800, ip4), TRUE, 66},
        {"IPv4 behind an 8-byte QoS header", true, 2, true, false, Frame(0x0800, ip4), TRUE, 68},
        {"IPv4 without an address", false, 0, false, true, Frame(0x0800, ip4), FALSE, 0},
        {"IPv6 with valid settings", false, 0, false, true, Frame(0x86DD, ip6), TRUE, 60},
        {"IPv6 without settings", false, 0, true, false, Frame(0x86DD, ip6), FALSE, 0},
        {"VLAN-tagged", false, 0, true, true, Frame(0x8100, ip4), FALSE, 0},
        {"a bare Ethernet header", false, 0, true, true, Frame(0x0800, {}), TRUE, 0},
        {"shorter than an Ethernet header", false, 0, true, true, Bytes(13, 0x08), FALSE, 0},
        {"nothing after the QoS header", true, 1, true, true, Bytes(), FALSE, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        adapter_->QosHeaderGranted = c.qos ? 1 : 0;
        adapter_->QosHeaderFormat = c.qosFormat;
        RtlZeroMemory(&adapter_->Ipv4, sizeof(adapter_->Ipv4));
        if (c.v4)
            RtlCopyMemory(adapter_->Ipv4.Address, kHostIp, 4);
        adapter_->Ipv6.Valid = c.v6 ? 1 : 0;
        const Bytes& frame = c.frame;
        auto [send, sent] = Check(frame);
        EXPECT_EQ(send, c.send);
        if (!send)
            continue;
        ASSERT_EQ(sent.size(), c.sentLength);
        ULONG qos = MPUSB_QosHeaderSize(adapter_);
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + qos), Bytes(qos, 0xA5)) << "the QoS room is untouched";
        EXPECT_EQ(Bytes(sent.begin() + qos, sent.end()), Bytes(frame.begin() + 14, frame.end()));
    }
    EXPECT_TRUE(plane_->Loopbacks().empty()) << "no IP frame is looped back";

    // Five bytes where an 8-byte QoS header is due: refused, the length kept.
    adapter_->QosHeaderGranted = 1;
    adapter_->QosHeaderFormat = 2;
    Bytes cut(5, 0xA5);
    ULONG length = (ULONG)cut.size();
    EXPECT_FALSE(MPUSB_StripEthernetHeader(adapter_, cut.data(), &length));
    EXPECT_EQ(length, 5u);
}

TEST_F(EthernetTest, AnArpRequestForTheGatewayIsAnsweredThroughTheReceivePath)
{
    MPWORK_PostDataReads(adapter_);
    Bytes request = ArpFrame({});
    auto [send, sent] = Check(request);
    EXPECT_FALSE(send) << "ARP never goes to the modem";

    const Bytes expected = {
        0x02, 0x56, 0x54, 0x00, 0x00, 0x01, // to the host
        0x02, 0x50, 0xF3, 0x00, 0x00, 0x01, // from the emulated peer
        0x08, 0x06,                         // ARP
        0x00, 0x01, 0x08, 0x00, 0x06, 0x04, // Ethernet, IPv4, 6, 4
        0x00, 0x02,                         // reply
        0x02, 0x50, 0xF3, 0x00, 0x00, 0x01, // sender: the peer ...
        10, 0, 0, 1,                        // ... as the gateway
        0x02, 0x56, 0x54, 0x00, 0x00, 0x01, // target: the host ...
        10, 0, 0, 2,                        // ... at its assigned address
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, // padding as it came
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    ASSERT_EQ(expected.size(), 60u);
    std::vector<Bytes> loopbacks = plane_->Loopbacks();
    ASSERT_EQ(loopbacks.size(), 1u);
    EXPECT_EQ(loopbacks[0], expected);
    std::vector<Bytes> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], expected) << "indicated like a frame from the modem";
    EXPECT_EQ(plane_->PendingReads(), shape_.receives) << "the read was posted again after the return";
}

TEST_F(EthernetTest, RequestsTheEmulationMustNotAnswerGetNoReply)
{
    MPWORK_PostDataReads(adapter_);
    Bytes zero4(4, 0);
    struct Case
    {
        const char* name;
        Arp arp;
        bool answered;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, bool answered, std::function<void(Arp&)> edit) {
        Arp a;
        edit(a);
        cases.push_back({name, a, answered});
    };
    add("a probe for the host's own address", false, [&](Arp& a) {
        a.senderIp = zero4;
        a.targetIp = Bytes(kHostIp, kHostIp + 4);
    });
    add("a probe for another address", true, [&](Arp& a) { a.senderIp = zero4; });
    add("a gratuitous ARP", false, [&](Arp& a) { a.targetIp = a.senderIp; });
    add("a reply from the host", false, [](Arp& a) { a.operation = 2; });
    add("a known target hardware address", false, [](Arp& a) { a.targetMac = Bytes(6, 0x11); });
    add("hardware type 6", false, [](Arp& a) { a.hardware = 6; });
    add("protocol 0x86DD", false, [](Arp& a) { a.protocol = 0x86DD; });
    add("hardware length 8", false, [](Arp& a) { a.hardwareLength = 8; });
    add("protocol length 16", false, [](Arp& a) { a.protocolLength = 16; });
    add("exactly the ARP fields", true, [](Arp& a) { a.padTo = 42; });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto [send, sent] = Check(ArpFrame(c.arp));
        EXPECT_FALSE(send);
        EXPECT_EQ(Replies().size(), c.answered ? 1u : 0u);
    }

    // Cut short: the frame is refused without reading past its end (and without a reply).
    Bytes truncated = ArpFrame({});
    truncated.resize(41);
    auto [send, sent] = Check(truncated);
    EXPECT_FALSE(send);
    EXPECT_TRUE(Replies().empty());

    // Without an IPv4 address ARP is not answered at all.
    RtlZeroMemory(adapter_->Ipv4.Address, 4);
    auto [send2, sent2] = Check(ArpFrame({}));
    EXPECT_FALSE(send2);
    EXPECT_TRUE(Replies().empty());
}

// Downlink: the transport device puts the emulated header in front; the frame goes up whole.
TEST_F(EthernetTest, DownlinkFramesGoUpWithTheirEmulatedHeader)
{
    MPWORK_PostDataReads(adapter_);
    Bytes ip4 = Payload(40, 0x45);
    ip4[0] = 0x45;
    // To the host, from the emulated peer, IPv4.
    const UCHAR header[14] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01, 0x02, 0x50, 0xF3, 0x00, 0x00, 0x01, 0x08, 0x00};
    Bytes frame(sizeof(header) + ip4.size());
    memcpy(frame.data(), header, sizeof(header));
    memcpy(frame.data() + sizeof(header), ip4.data(), ip4.size());
    ASSERT_TRUE(plane_->CompleteRead(frame));
    std::vector<Bytes> got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame);
    EXPECT_EQ(sim::ndis::Receives(seat_).back().frameType, nullptr) << "an 802.3 frame carries no frame type";

    // Sent back the other way, the same frame leaves as the bare packet.
    auto [send, sent] = Check(frame);
    EXPECT_TRUE(send);
    EXPECT_EQ(sent, ip4);
}

// The whole uplink in raw-IP framing: the host's IPv4 frame leaves as the bare packet, its ARP
// request is answered through the receive path and never written, and both lists complete.
TEST_F(EthernetTest, TheUplinkDrainSendsTheBarePacketAndAnswersArp)
{
    adapter_->VTDriverTLPSize = 32768;
    adapter_->NumTlpBuffersPresent = 1;
    adapter_->VTDriverNumTLPBuffers = 2;
    ASSERT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS);
    MPWORK_PostDataReads(adapter_);
    Bytes ip4 = Payload(60, 0x45);
    ip4[0] = 0x45;
    std::vector<sim::ndis::SendId> ids =
        sim::ndis::Send(seat_, {sim::ndis::Packet(Frame(0x0800, ip4)), sim::ndis::Packet(ArpFrame({}))});
    EXPECT_TRUE(MPUSB_DrainToAggregate(adapter_));

    std::vector<Bytes> writes = plane_->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], ip4);
    EXPECT_EQ(Replies().size(), 1u);
    for (sim::ndis::SendId id : ids)
    {
        std::optional<sim::ndis::SendCompletion> done = sim::ndis::Completion(seat_, id);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(adapter_->PendingSendCount, 0);
}

TEST_F(EthernetTest, AReplyWithoutMemoryOrWithoutAQueuedReadIsDroppedCleanly)
{
    sim::pool::Usage baseline = sim::pool::Outstanding();
    Bytes request = ArpFrame({});
    for (ULONG tag : {kMpTagArpReply, sim::pool::MakeTag("Irp ")})
    {
        sim::verifier::FailAllocationsWithTag(tag, 1);
        Check(request);
        sim::verifier::ClearAllocationFailures();
        EXPECT_TRUE(plane_->Loopbacks().empty());
        EXPECT_EQ(sim::pool::Outstanding(), baseline);
    }
    // No data read queued: the transport device drops the reply; nothing is left behind.
    Check(request);
    EXPECT_EQ(plane_->Loopbacks().size(), 1u);
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(sim::pool::Outstanding(), baseline);
}

} // namespace
} // namespace mpdata
