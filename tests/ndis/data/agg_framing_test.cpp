// The uplink wire formats, one packet and whole aggregates: raw IP, TLP, RMUX (pad and length),
// the QoS header in both sizes, NTB16 blocks (NTH16, datagram pairs, the NDP16 and its
// signature, sequence numbers), each written byte for byte and accepted by the modem's decoder.
#include "agg_fixture.h"

namespace mpdata
{
namespace
{

using sim::modem::UplinkFraming;

// Shared by the plain and parameterised framing tests, which build the expected bytes by hand and
// then have the modem's decoder read the same write, so a layout error is caught even where the
// decoder would tolerate it.
class AggFraming : public AggTest
{
  protected:
    // Sends the packets, drains them and writes what is left; every packet is done after it.
    void SendAndFlush(const std::vector<Bytes>& packets)
    {
        std::vector<sim::ndis::SendId> ids;
        for (const Bytes& p : packets)
            ids.push_back(SendPacket(p));
        // The drain moves pending packets into an aggregation buffer and may leave the last one
        // partly filled; Flush() then passes a null entry to push that buffer out. In the reverse
        // order the packets would still be pending when the flush ran.
        MPUSB_DrainToAggregate(adapter_);
        Flush();
        for (sim::ndis::SendId id : ids)
        {
            // The optional is checked before it is dereferenced below. A failed ASSERT here leaves
            // only this helper, so the calling test still runs on to its own checks.
            ASSERT_TRUE(Done(id).has_value());
            EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS);
        }
    }
    // Joins the parts in the order given, with no gaps, so an expected write reads like its wire
    // layout.
    static Bytes Concat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& b : parts)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    // Low byte first, and only the low 16 bits are kept: 300 (0x012C) gives 2C 01.
    static Bytes Le16(ULONG v) { return {(UCHAR)v, (UCHAR)(v >> 8)}; }
};

TEST_F(AggFraming, RawIpWritesEachPacketAloneAtOnceWithoutArmingTheTimer)
{
    Start({.framing = UplinkFraming::RawIp});
    Bytes a = Ipv4(60, 1), b = Ipv4(1500, 2);
    sim::ndis::SendId ida = SendPacket(a);
    sim::ndis::SendId idb = SendPacket(b);
    // No Flush() follows: both writes must come out of the drain itself, unlike the aggregating
    // framings, where the last buffer waits.
    EXPECT_TRUE(MPUSB_DrainToAggregate(adapter_));
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], a);
    EXPECT_EQ(writes[1], b);
    EXPECT_EQ(adapter_->FlushTimerArmed, 0) << "raw IP never arms the flush timer";
    EXPECT_EQ(adapter_->TimerReferences, 0);
    EXPECT_FALSE(Decode(writes[1]).error.has_value());
    EXPECT_EQ(Done(ida)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Done(idb)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(FreeBuffers(), 64u) << "both writes completed and gave their buffers back";
}

TEST_F(AggFraming, TlpPrefixesEachPacketWithItsLittleEndianLength)
{
    Start({.framing = UplinkFraming::Tlp});
    Bytes a = Ipv4(300, 1), b = Ipv4(21, 2);
    SendAndFlush({a, b});
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u) << "one aggregate for both";
    // The prefix counts the packet without its own two bytes, and nothing pads the odd 21-byte
    // packet: 2 + 300 + 2 + 21 = 325 bytes in all.
    EXPECT_EQ(writes[0], Concat({Le16(300), a, Le16(21), b}));
    sim::modem::UplinkDecoded d = Decode(writes[0]);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    ASSERT_EQ(d.packets.size(), 2u);
    EXPECT_EQ(d.packets[1].ip, b);
}

// The pad brings the length up to a multiple of four, and the field is length plus pad without the
// 4-byte frame header. For 61 bytes the pad is 3 and the field 64, so the whole write is 68 bytes.
struct RmuxCase
{
    size_t length;
    UCHAR pad;
    USHORT field;
};

class AggRmux : public AggFraming, public ::testing::WithParamInterface<RmuxCase>
{
};

TEST_P(AggRmux, PadsEveryFrameToFourBytesAndCountsThePadInTheBigEndianLength)
{
    const RmuxCase c = GetParam();
    Start({.framing = UplinkFraming::Rmux, .muxId = 0x23});
    Bytes p = Ipv4(c.length, 9);
    SendAndFlush({p});
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    // Pad count, mux id, then the length with its high byte first; the pad bytes themselves are
    // zeros after the packet.
    Bytes want = {c.pad, 0x23, (UCHAR)(c.field >> 8), (UCHAR)c.field};
    want.insert(want.end(), p.begin(), p.end());
    want.insert(want.end(), c.pad, 0);
    EXPECT_EQ(writes[0], want);
    sim::modem::UplinkDecoded d = Decode(writes[0]);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].muxId, 0x23);
}

// The lengths cover each remainder modulo four. 1499 also gives a field of 1500 (0x05DC), where
// both length bytes are non-zero.
INSTANTIATE_TEST_SUITE_P(PadCases, AggRmux,
                         ::testing::Values(RmuxCase{61, 3, 64}, RmuxCase{64, 0, 64}, RmuxCase{62, 2, 64},
                                           RmuxCase{63, 1, 64}, RmuxCase{1499, 1, 1500}));

TEST_F(AggFraming, RmuxAggregateOfSeveralFramesDecodesInOrder)
{
    Start({.framing = UplinkFraming::Rmux, .muxId = 7});
    std::vector<Bytes> packets;
    // With header and pad the frames take 24, 48, 1504, 84 and 304 bytes, 1964 together. That is
    // well under the default 32768 bytes and five is under the 15-packet limit, so one write holds
    // them.
    for (size_t n : {20, 41, 1500, 77, 300})
        packets.push_back(Ipv4(n, (UCHAR)n));
    SendAndFlush(packets);
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    sim::modem::UplinkDecoded d = Decode(writes[0]);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    ASSERT_EQ(d.packets.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(d.packets[i].ip, packets[i]) << "frame " << i;
    EXPECT_EQ(writes[0].size() % 4, 0u);
}

// The header is 1, 0 and the flow id low byte first; the 8-byte size adds two zero bytes at the
// end.
struct QosCase
{
    UCHAR size;
    ULONG flowId;
    UCHAR valid;
    Bytes header;
};

class AggQos : public AggFraming, public ::testing::WithParamInterface<QosCase>
{
};

TEST_P(AggQos, HeaderLeadsThePacketWithTheFlowIdOnlyWhenValid)
{
    const QosCase c = GetParam();
    Start({.framing = UplinkFraming::Tlp, .qosHeaderSize = c.size});
    Bytes p = Ipv4(40, 3);
    SendPacket(p);
    // As the QoS scheduler hands the packet over, with its flow id.
    SendEntry* entry = TakePending();
    // A null entry is how Flush() asks for a write, so going on with one would flush instead of
    // adding a packet.
    ASSERT_NE(entry, nullptr);
    // Called directly, without the drain, so that the test chooses the flow id and its valid flag.
    MPUSB_AggregatePacket(adapter_, c.flowId, c.valid, entry);
    Flush();
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    // The TLP length covers the QoS header as well: 48 for the 8-byte size and 46 for the 6-byte
    // one.
    EXPECT_EQ(writes[0], Concat({Le16(40 + c.size), c.header, p}));
    EXPECT_EQ(adapter_->TxBytesSent, 40u + c.size) << "the entry's length counts the QoS header";
    sim::modem::UplinkDecoded d = Decode(writes[0]);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].qosFlowId, c.valid ? c.flowId : 0u);
}

// The cases marked not valid still pass a non-zero flow id (0x55 and 9), so a header that ignored
// the flag would show it.
INSTANTIATE_TEST_SUITE_P(
    HeaderCases, AggQos,
    ::testing::Values(QosCase{8, 0x55, 0, {1, 0, 0, 0, 0, 0, 0, 0}},
                      QosCase{8, 0x11223344, 1, {1, 0, 0x44, 0x33, 0x22, 0x11, 0, 0}},
                      QosCase{6, 0xA1B2C3D4, 1, {1, 0, 0xD4, 0xC3, 0xB2, 0xA1}},
                      QosCase{6, 9, 0, {1, 0, 0, 0, 0, 0}}));

TEST_F(AggFraming, Ntb16BlockOfThreeDatagramsHasItsNdpAt1572)
{
    Start({.framing = UplinkFraming::Ntb16});
    Bytes a = Ipv4(100, 1), b = Ipv4(60, 2), c = Ipv4(1400, 3);
    SendAndFlush({a, b, c});
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    // Header length 12, sequence 0, block length, NDP offset. The datagrams start at 12, 112 and
    // 172 with no gaps and end at 1572; the 24-byte NDP brings the block to 1596.
    Bytes nth = Concat({{'N', 'C', 'M', 'H'}, Le16(12), Le16(0), Le16(1596), Le16(1572)});
    // The NDP length is 8 bytes of header, three 4-byte offset and length pairs, and the closing
    // zero pair: 8 + 12 + 4 = 24.
    Bytes ndp = Concat({{'V', 'N', 'D', 'P'}, Le16(24), Le16(0), Le16(12), Le16(100), Le16(112), Le16(60),
                        Le16(172), Le16(1400), Le16(0), Le16(0)});
    EXPECT_EQ(writes[0], Concat({nth, a, b, c, ndp}));
    sim::modem::UplinkDecoded d = Decode(writes[0], 0);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    ASSERT_EQ(d.packets.size(), 3u);
    EXPECT_EQ(d.packets[2].ip, c);
}

// Every buffer carries a block of three datagrams and then blocks of one: a reused buffer's NDP
// ends with its own zero pair, nothing left of the longer block before it.
TEST_F(AggFraming, Ntb16BufferReusedForAShorterBlockEndsItsNdpAtItsOwnPairs)
{
    Start({.framing = UplinkFraming::Ntb16});
    const size_t rounds = 2 * kMpAggregationSlots; // more than the buffers: each is reused
    for (size_t i = 0; i < rounds; ++i)
        SendAndFlush({Ipv4(100, 1), Ipv4(60, 2), Ipv4(200, 3)});
    // Writes() still returns the earlier blocks, so this count marks where the short ones begin.
    const size_t firstShort = Writes().size();
    for (size_t i = 0; i < rounds; ++i)
        SendAndFlush({Ipv4(70, (UCHAR)i)});
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), firstShort + rounds);
    for (size_t i = firstShort; i < writes.size(); ++i)
    {
        const Bytes& w = writes[i];
        // Block header, one datagram, and an NDP of 8 + 4 + 4 bytes, which therefore starts at 12
        // + 70 = 82.
        ASSERT_EQ(w.size(), 12u + 70u + 16u);
        Bytes ndp(w.begin() + 82, w.end());
        EXPECT_EQ(ndp, Concat({{'V', 'N', 'D', 'P'}, Le16(16), Le16(0), Le16(12), Le16(70), Le16(0), Le16(0)}))
            << "block " << i;
        // No sequence is passed, since the counter has moved on through the long blocks; the
        // layout is what matters here.
        sim::modem::UplinkDecoded d = Decode(w);
        ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
        EXPECT_EQ(d.packets.size(), 1u);
    }
}

TEST_F(AggFraming, MbimNdpSignatureEndsWithTheMuxId)
{
    Start({.framing = UplinkFraming::Ntb16, .qosHeaderSize = 6, .muxId = 5, .mbim = true});
    Bytes p = Ipv4(80, 4);
    SendAndFlush({p});
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    const Bytes& w = writes[0];
    // Bytes 10 and 11 of the block header hold the NDP offset, low byte first.
    ULONG ndp = w[10] | (w[11] << 8);
    ASSERT_EQ(ndp, 12u + 86u) << "the datagram carries its 6-byte QoS header";
    // The mux id is stored as the binary value 5, not as the character '5'.
    EXPECT_EQ(Bytes(w.begin() + ndp, w.begin() + ndp + 4), (Bytes{'I', 'P', 'S', 0x05}));
    sim::modem::UplinkDecoded d = Decode(w);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].ip, p);
}

TEST_F(AggFraming, Ntb16SequenceWrapsFrom0xFFFETo0)
{
    Start({.framing = UplinkFraming::Ntb16});
    // Set before the first packet, so the three blocks carry 0xFFFD, 0xFFFE and 0; 0xFFFF is
    // skipped.
    adapter_->NtbSequence = 0xFFFD;
    for (int block = 0; block < 3; ++block)
        SendAndFlush({Ipv4(50, (UCHAR)block)});
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    std::optional<uint16_t> sequence = 0xFFFD;
    for (const Bytes& w : writes)
    {
        sim::modem::UplinkDecoded d = Decode(w, sequence);
        ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
        // The next expected number comes from the block just decoded, using the modem model's own
        // wrap rule. The fixed numbers checked after the loop do not depend on that rule.
        sequence = sim::modem::NextNtbSequence(*d.sequence);
    }
    EXPECT_EQ(sim::modem::DecodeUplink(Format(), writes[1]).sequence, 0xFFFE);
    EXPECT_EQ(sim::modem::DecodeUplink(Format(), writes[2]).sequence, 0);
    EXPECT_EQ(adapter_->NtbSequence, 1);
}

TEST_F(AggFraming, IpModeStripsTheEthernetHeaderAndKeepsArpFromTheModem)
{
    HostShape host;
    host.ipMode = true;
    Start({.framing = UplinkFraming::Tlp}, host);
    adapter_->Ipv4.Valid = 1;
    const UCHAR address[4] = {10, 0, 0, 2};
    RtlCopyMemory(adapter_->Ipv4.Address, address, 4);

    Bytes ip = Ipv4(64, 5);
    // Fourteen bytes: destination, source, and type 0x0800 for IPv4.
    Bytes eth = {0x02, 0x50, 0xF3, 0, 0, 1, 0x02, 0x56, 0x54, 0, 0, 1, 0x08, 0x00};
    Bytes frame = Concat({eth, ip});
    Bytes arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x56, 0x54, 0, 0, 1, 0x08, 0x06};
    // Type 0x0806 marks the frame as ARP; 42 bytes is the 14-byte Ethernet header plus a 28-byte
    // ARP body, left as zeros.
    arp.resize(42, 0);
    sim::ndis::SendId ipId = SendPacket(frame);
    sim::ndis::SendId arpId = SendPacket(arp);
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    // The length is 64, not the 78 bytes that were sent, so the header is removed before the
    // prefix is worked out.
    EXPECT_EQ(writes[0], Concat({Le16(64), ip})) << "only the IP packet, without its Ethernet header";
    EXPECT_EQ(Done(ipId)->status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Done(arpId).has_value());
    EXPECT_EQ(Done(arpId)->status, NDIS_STATUS_SUCCESS) << "a refused frame is completed, not failed";
}

} // namespace
} // namespace mpdata
