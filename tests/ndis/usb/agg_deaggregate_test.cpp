// Deaggregation of filled ring slots into read requests: one packet per request, RMUX routing by
// mux id to the sibling's reads, TLP carry across transfers, NTB16 chains, oversize and malformed
// handling, and the IP-mode header.
#include <gtest/gtest.h>

#include <cstring>

#include "agg_fixture.h"

namespace {

using aggtest::AggTest;
using aggtest::Bytes;
using aggtest::Completed;
using aggtest::Instance;
using aggtest::Packet;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Low byte first, as the TLP and NTB16 fields need it; bits above the sixteenth are cut off.
Bytes Le16(unsigned v) { return {UCHAR(v), UCHAR(v >> 8)}; }
// Builds one RMUX frame. The first byte holds the command bit 0x80 and the pad count, the second
// the mux id, and the last two the length, high byte first. The length includes the padding: 97
// bytes with a pad of 3 on id 0x81 give the header 03 81 00 64. The pad has to stay below 0x80 or
// it would run into the command bit.
Bytes Rmux(UCHAR mux, const Bytes& payload, UCHAR pad = 0, bool command = false)
{
    const unsigned length = (unsigned)payload.size() + pad;
    return Cat({Bytes{UCHAR((command ? 0x80 : 0) | pad), mux, UCHAR(length >> 8), UCHAR(length)}, payload,
                Bytes(pad, 0)});
}
// The two-byte length counts the packet only, not itself, so a 30-byte packet takes 32 bytes in
// the stream.
Bytes Tlp(const Bytes& packet) { return Cat({Le16((unsigned)packet.size()), packet}); }
// The end is exclusive, and both positions have to lie within the buffer because nothing is
// checked here.
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// NTB16 block with the datagrams in one NDP16 each group; groups chain.
Bytes Ntb(std::vector<std::vector<Bytes>> groups)
{
    // Room for the 12-byte block header, which is filled in last because it needs the final size
    // and the place of the first NDP16.
    Bytes block(12, 0);
    std::vector<std::vector<std::pair<size_t, size_t>>> pairs;
    for (auto& group : groups)
    {
        pairs.emplace_back();
        for (Bytes& d : group)
        {
            // The offset is noted before the datagram is appended, so it points at the datagram's
            // first byte counted from the start of the block.
            pairs.back().emplace_back(block.size(), d.size());
            block.insert(block.end(), d.begin(), d.end());
        }
    }
    std::vector<size_t> at;
    for (auto& group : pairs)
    {
        at.push_back(block.size());
        // An NDP16 is 8 bytes plus 4 for each datagram and 4 for the closing zero pair, so one
        // datagram gives 16. The next index is left at zero and patched below, once the place of
        // the following NDP16 is known.
        Bytes ndp = Cat({Bytes{'N', 'C', 'M', '0'}, Le16(8 + 4 * (unsigned)(group.size() + 1)), Le16(0)});
        for (auto [i, l] : group)
            ndp = Cat({ndp, Le16((unsigned)i), Le16((unsigned)l)});
        ndp = Cat({ndp, Le16(0), Le16(0)});
        block.insert(block.end(), ndp.begin(), ndp.end());
    }
    // Writes the offset of the following NDP16 into bytes 6 and 7 of the one before. The last one
    // keeps its zero, which ends the chain.
    for (size_t i = 0; i + 1 < at.size(); ++i)
    {
        block[at[i] + 6] = UCHAR(at[i + 1]);
        block[at[i] + 7] = UCHAR(at[i + 1] >> 8);
    }
    std::memcpy(block.data(), "NCMH", 4);
    block[4] = 12;
    // The length field has 16 bits, so a block has to stay below 65536 bytes to describe itself
    // correctly.
    block[8] = UCHAR(block.size());
    block[9] = UCHAR(block.size() >> 8);
    // Reads the first NDP16 offset, so the caller has to pass at least one group.
    block[10] = UCHAR(at[0]);
    block[11] = UCHAR(at[0] >> 8);
    return block;
}

// Also expects success for each completion, so tests that provoke refused or failed requests look
// at the completions themselves.
std::vector<Bytes> Data(const std::vector<Completed>& done)
{
    std::vector<Bytes> out;
    for (const Completed& c : done)
    {
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        out.push_back(c.data);
    }
    return out;
}

// Two instances of one device: the shared device key and base interface tie them together, and the
// interface numbers 2 and 9 tell them apart. Transfers arrive on the base, which has to hand
// frames for mux id 0x82 to the sibling's reads.
class AggRmux : public AggTest {
protected:
    AggRmux()
    {
        for (Instance* i : {&base_, &sibling_})
        {
            i->ext().DownlinkRmux = 1;
            i->ext().Mux.MuxFlag = 1;
            i->ext().Mux.BaseInterface = 2;
            i->ext().Mux.DeviceKey = 0x5E0A0410;
        }
        base_.ext().Mux.InterfaceNumber = 2;
        sibling_.ext().Mux.InterfaceNumber = 9;
        List(base_, 0x81);
        List(sibling_, 0x82);
    }
    Instance base_;
    Instance sibling_;
};

TEST_F(AggRmux, FramesGoToTheirInstancesInOrderAndAnUnknownIdDropsTheRest)
{
    const Bytes a = Packet(60, 1), b = Packet(70, 2), c = Packet(80, 3), lost = Packet(90, 4);
    base_.QueueReads(3);
    sibling_.QueueReads(3);
    // The last frame carries a listed id but sits behind the unknown 0x99, so it is lost too. The
    // counter still goes up by one only, as it counts the event and not the frames lost.
    base_.Fill(Cat({Rmux(0x81, a), Rmux(0x82, b), Rmux(0x81, c), Rmux(0x99, lost), Rmux(0x81, a)}));
    base_.Pump();

    EXPECT_EQ(Data(base_.Take()), (std::vector<Bytes>{a, c}));
    EXPECT_EQ(Data(sibling_.Take()), (std::vector<Bytes>{b}));
    EXPECT_EQ(base_.ext().DlUnknownMuxDrops, 1u);
    EXPECT_EQ(base_.FilledSlots(), 0u);
}

TEST_F(AggRmux, PaddingAndMinimumPaddingShortenThePayload)
{
    struct Case {
        ULONG minPadding;
        size_t delivered;
    };
    // The minimum padding comes off in addition to the frame's own pad. The length field is 100:
    // less the pad of 3 that is 97, and less another 4 it is 93.
    for (Case c : {Case{0, 97}, Case{4, 93}})
    {
        SCOPED_TRACE(c.minPadding);
        base_.ext().RmuxMinPadding = c.minPadding;
        const Bytes payload = Packet(97, 5);
        base_.QueueReads(1);
        base_.Fill(Rmux(0x81, payload, 3));
        base_.Pump();
        auto done = base_.Take();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].data, Slice(payload, 0, c.delivered));
    }
}

TEST_F(AggRmux, CommandFrameUsesNoRequestAndDataFramesFollow)
{
    const Bytes command(16, 0x01), a = Packet(40, 7), b = Packet(44, 8);
    // There are just enough reads for the two data frames, so a command frame that used one up
    // would leave the second packet undelivered.
    base_.QueueReads(2);
    base_.Fill(Cat({Rmux(0x81, command, 0, true), Rmux(0x81, a), Rmux(0x81, b)}));
    base_.Pump();
    EXPECT_EQ(Data(base_.Take()), (std::vector<Bytes>{a, b}));
}

TEST_F(AggRmux, MalformedFrameDropsTheRestButKeepsWhatCameBefore)
{
    const Bytes a = Packet(40, 9);
    Bytes broken = Cat({Rmux(0x81, a), Bytes{0x00, 0x81, 0x10, 0x00}, Packet(20, 1)}); // length 4096 > what is left
    base_.QueueReads(3);
    base_.Fill(broken);
    // A second, well-formed transfer shows that the damage stays within the transfer that holds
    // the broken frame.
    base_.Fill(Rmux(0x81, a));
    base_.Pump();
    EXPECT_EQ(Data(base_.Take()), (std::vector<Bytes>{a, a}));
    EXPECT_EQ(base_.ext().DlMalformedDrops, 1u);
}

TEST_F(AggRmux, FrameForAnInstanceWithoutReadsWaitsThenIsDropped)
{
    const Bytes a = Packet(40, 3);
    base_.QueueReads(2);
    base_.Fill(Cat({Rmux(0x82, a), Rmux(0x81, a)}));
    base_.Fill(Rmux(0x81, a));

    // The sibling posts no reads: the frame waits in 1-ms steps, a bounded number of them.
    base_.Pump(5);
    // The base has reads of its own and a frame in the same transfer, yet gets nothing: frames are
    // handled in order and the waiting one holds up those behind it, including the second
    // transfer.
    EXPECT_TRUE(base_.Take().empty());
    EXPECT_EQ(base_.FilledSlots(), 2u);
    base_.Pump();
    // The base was sent two equal packets and gets one, so the number delivered is the check:
    // giving up on the waiting frame also drops what follows it in that transfer.
    EXPECT_EQ(Data(base_.Take()), (std::vector<Bytes>{a}));
    EXPECT_EQ(base_.ext().DlMalformedDrops, 1u);
}

TEST_F(AggRmux, WaitingFrameIsDeliveredOnceTheTargetPostsARead)
{
    const Bytes a = Packet(40, 3);
    base_.Fill(Rmux(0x82, a));
    base_.Pump(3);
    EXPECT_EQ(base_.FilledSlots(), 1u);
    // Posted while the frame is still within its bounded wait, so the next pump finds a read and
    // delivers instead of dropping.
    sibling_.QueueReads(1);
    base_.Pump();
    EXPECT_EQ(Data(sibling_.Take()), (std::vector<Bytes>{a}));
}

class AggTlp : public AggTest {
protected:
    // This flag selects the TLP format. The transfer size of 4096 below decides what counts as a
    // full transfer, and anything less is a short one.
    AggTlp() { in_.ext().FeatureFlag[0] = 1; }
    Instance in_{4096};
};

TEST_F(AggTlp, HeaderSplitAfterOneByteIsJoined)
{
    const Bytes first = Packet(30, 1), second = Packet(500, 2);
    const Bytes stream = Cat({Tlp(first), Tlp(second)});
    in_.QueueReads(2);
    // The first packet takes 2 + 30 = 32 bytes, so byte 33 is the low half of the next length. 500
    // is 0x01F4: F4 arrives here and 01 with the next transfer, and losing either would give a
    // wrong length.
    in_.Fill(Slice(stream, 0, 33)); // first packet and one byte of the next header
    in_.Fill(Slice(stream, 33, stream.size()));
    in_.Pump();
    EXPECT_EQ(Data(in_.Take()), (std::vector<Bytes>{first, second}));
}

TEST_F(AggTlp, HeaderSplitAfterTwoBytesIsJoined)
{
    const Bytes first = Packet(30, 1), second = Packet(200, 2);
    const Bytes stream = Cat({Tlp(first), Tlp(second)});
    in_.QueueReads(2);
    // Here the cut at 34 falls right behind the header: the length is known but no byte of the
    // packet has arrived yet.
    in_.Fill(Slice(stream, 0, 34));
    in_.Fill(Slice(stream, 34, stream.size()));
    in_.Pump();
    EXPECT_EQ(Data(in_.Take()), (std::vector<Bytes>{first, second}));
}

TEST_F(AggTlp, PacketCutAcrossTransfersIsDeliveredWhole)
{
    struct Case {
        UCHAR ipMode;
        size_t header;
    };
    // In IP mode the 14-byte header has to stand once at the front of the joined packet, giving
    // 1014 bytes, and must not be added again where the second transfer continues it.
    for (Case c : {Case{0, 0}, Case{1, 14}})
    {
        SCOPED_TRACE(c.ipMode);
        in_.ext().IpMode = c.ipMode;
        const UCHAR header[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
        std::memcpy(in_.ext().IpModeHeader, header, 14);
        const Bytes packet = Packet(1000, 3);
        const Bytes stream = Tlp(packet);
        in_.QueueReads(1);
        in_.Fill(Slice(stream, 0, 602)); // header and 600 bytes
        // Carries the remaining 400 bytes with no header of its own, so it can only be understood
        // through what was kept from the first transfer.
        in_.Fill(Slice(stream, 602, stream.size()));
        in_.Pump();
        auto done = in_.Take();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].data.size(), 1000 + c.header);
        EXPECT_EQ(Slice(done[0].data, c.header, done[0].data.size()), packet);
        if (c.header)
        {
            EXPECT_EQ(Slice(done[0].data, 0, 14), Bytes(header, header + 14));
        }
    }
}

TEST_F(AggTlp, MissingRestDropsTransfersUpToTheNextShortOne)
{
    const Bytes packet = Packet(1000, 3), later = Packet(50, 4);
    // A full transfer: two filler packets, then the header and 600 bytes of the cut packet.
    const Bytes filler = Packet(1745, 9), filler2 = Packet(1745, 10);
    // Two fillers of 1747 bytes with their headers make 3494, and the 602 bytes of the cut packet
    // bring the transfer to exactly 4096.
    const Bytes full = Cat({Tlp(filler), Tlp(filler2), Slice(Tlp(packet), 0, 602)});
    ASSERT_EQ(full.size(), 4096u);
    in_.QueueReads(5);
    in_.Fill(full);
    // This transfer is short itself but does not end the skipping: it is where the loss is
    // noticed, and the search for a short transfer starts behind it.
    in_.Fill(Bytes(100, 0)); // shorter than the 400 bytes needed
    in_.Fill(Bytes(4096, 0)); // skipped
    in_.Fill(Tlp(later));     // the next short one: skipped too
    in_.Fill(Tlp(later));
    in_.Pump();
    // Only one of the two equal later packets may arrive, which shows that the short transfer
    // ending the skip is not parsed.
    EXPECT_EQ(Data(in_.Take()), (std::vector<Bytes>{filler, filler2, later}));
}

TEST_F(AggTlp, CarriedHeaderRefusedToASmallRequestGoesToTheNext)
{
    const Bytes first = Packet(30, 1), second = Packet(200, 2);
    const Bytes stream = Cat({Tlp(first), Tlp(second)});
    in_.QueueRead(4096);
    // Too small for the 200-byte packet and placed so that it is next in line when the carried
    // header is used.
    in_.QueueRead(100);
    in_.QueueRead(4096);
    in_.Fill(Slice(stream, 0, 34)); // the first packet and the whole next header
    in_.Fill(Slice(stream, 34, stream.size()));
    in_.Pump();
    auto done = in_.Take();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].data, first);
    // The refused request completes with an error, but the carried length has to survive it, or
    // the following request would take packet bytes for a header.
    EXPECT_EQ(done[1].status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(done[2].status, STATUS_SUCCESS);
    EXPECT_EQ(done[2].data, second);
}

TEST_F(AggTlp, FailedTransferForgetsTheCarriedPart)
{
    const Bytes packet = Packet(1000, 3), fresh = Packet(64, 5);
    in_.QueueReads(3);
    in_.Fill(Slice(Tlp(packet), 0, 602));
    in_.Fill({}, STATUS_UNSUCCESSFUL);
    in_.Fill(Tlp(fresh));
    in_.Pump();
    auto done = in_.Take();
    ASSERT_EQ(done.size(), 2u);
    // The failure is handed to a request with its status and no data. The 600 bytes received
    // before it are not delivered.
    EXPECT_EQ(done[0].status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(done[0].data.empty());
    EXPECT_EQ(done[1].status, STATUS_SUCCESS);
    // The fresh packet is read from its own header. Had the carried part been kept, its bytes
    // would have been used to fill up the lost packet.
    EXPECT_EQ(done[1].data, fresh);
}

TEST_F(AggTlp, ZeroLengthHeaderDropsTheRestOfTheTransfer)
{
    const Bytes a = Packet(64, 1);
    in_.QueueReads(3);
    // A parser that merely stepped over the zero length would read 0x5555, or 21845, as the next
    // one. The rest of the transfer is given up instead.
    in_.Fill(Cat({Tlp(a), Le16(0), Bytes(3000, 0x55)}));
    in_.Fill(Tlp(a));
    in_.Pump();
    EXPECT_EQ(Data(in_.Take()), (std::vector<Bytes>{a, a}));
    EXPECT_EQ(in_.ext().DlMalformedDrops, 1u);
    // Nothing may be carried over from the dropped rest, because the next transfer begins with a
    // header.
    EXPECT_EQ(in_.ext().HeldBytes, 0);
}

class AggNtb : public AggTest {
protected:
    AggNtb() { in_.ext().DownlinkNtb = 1; }
    // Larger than any block the 16-bit length field can describe, so the blocks sent through this
    // instance are all short transfers.
    Instance in_{65536};
};

TEST_F(AggNtb, ChainedNdpsDeliverEveryDatagramInOrder)
{
    const Bytes a = Packet(100, 1), b = Packet(200, 2), c = Packet(300, 3);
    in_.QueueReads(3);
    in_.Fill(Ntb({{a}, {b, c}}));
    in_.Pump();
    EXPECT_EQ(Data(in_.Take()), (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(in_.FilledSlots(), 0u);
}

TEST_F(AggNtb, DatagramRefusedToASmallRequestGoesToTheNext)
{
    const Bytes a = Packet(100, 1), b = Packet(200, 2);
    // The first datagram has 100 bytes and does not fit into this request. It has to be offered
    // again to the next one, so three requests complete for two datagrams.
    in_.QueueRead(50);
    in_.QueueReads(2);
    in_.Fill(Ntb({{a, b}}));
    in_.Pump();
    auto done = in_.Take();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(done[0].data.empty());
    EXPECT_EQ(done[1].data, a);
    EXPECT_EQ(done[2].data, b);
}

TEST_F(AggNtb, MalformedBlocksAreDroppedAndCounted)
{
    const Bytes a = Packet(100, 1);
    Bytes badLength = Ntb({{a}});
    // Changes the block length by one, so that it no longer matches the bytes in the transfer.
    badLength[8] ^= 1;
    Bytes pastEnd = Ntb({{a}});
    // The last four bytes are the closing zero pair, so this is the low byte of the length before
    // it. The block has 12 + 100 + 16 = 128 bytes, and a datagram at 12 with length 255 would end
    // at 267.
    pastEnd[pastEnd.size() - 6] = 0xFF; // the datagram's length runs past the block
    Bytes loop = Ntb({{a}});
    // One byte is enough for the offset here, since the NDP16 starts at 12 + 100 = 112.
    const size_t ndp = loop[10];
    loop[ndp + 6] = UCHAR(ndp); // the NDP16 names itself as the next
    in_.QueueReads(16);
    in_.Fill(badLength);
    in_.Fill(pastEnd);
    in_.Fill(loop);
    in_.Fill(Ntb({{a}}));
    in_.Pump();
    auto done = Data(in_.Take());
    // The looping block gives its datagram a bounded number of times before it is dropped.
    ASSERT_GE(done.size(), 2u);
    // The looping block may deliver its datagram at most 128 / 12 = 10 times, and the good block
    // adds one. The 16 reads queued above leave room to notice a loop that runs longer.
    EXPECT_LE(done.size(), 1 + loop.size() / 12);
    for (const Bytes& d : done)
        EXPECT_EQ(d, a);
    EXPECT_EQ(in_.ext().DlMalformedDrops, 3u);
    EXPECT_EQ(in_.FilledSlots(), 0u);
}

TEST_F(AggNtb, OversizedDatagramIsSkippedInAShortTransfer)
{
    // 5000 bytes do not fit a 4096-byte request, and unlike the small request above no later one
    // would do either, so the datagram is skipped instead of being offered again.
    const Bytes big = Packet(5000, 1), a = Packet(100, 2);
    in_.QueueReads(2);
    in_.Fill(Ntb({{big, a}}));
    in_.Pump();
    EXPECT_EQ(Data(in_.Take()), (std::vector<Bytes>{a}));
    EXPECT_EQ(in_.ext().DlOversizeDrops, 1u);
}

TEST_F(AggNtb, OversizedDatagramInAFullTransferDropsUpToTheNextShortOne)
{
    // NTB16 block lengths are 16-bit, so a full transfer here is 32768 bytes.
    Instance in(32768);
    in.ext().DownlinkNtb = 1;
    const Bytes big = Packet(5000, 1), a = Packet(100, 2);
    // A block of exactly the transfer size: the big datagram and a filler that pads it out.
    Bytes full = Ntb({{big, Packet(100, 3)}});
    // The first build only measures: 12 + 5000 + 100 + 20 = 5132 bytes. The filler then grows by
    // the missing 27636 to 27736 bytes.
    full = Ntb({{big, Packet(100 + 32768 - full.size(), 3)}});
    ASSERT_EQ(full.size(), 32768u);
    in.QueueReads(3);
    in.Fill(full);
    in.Fill(Ntb({{a}})); // the next short one: dropped as well
    in.Fill(Ntb({{a}}));
    in.Pump();
    EXPECT_EQ(Data(in.Take()), (std::vector<Bytes>{a}));
    // The filler is larger than a request as well, but the count stays at 1 because the rest of
    // the block is dropped with the first oversized datagram.
    EXPECT_EQ(in.ext().DlOversizeDrops, 1u);
}

TEST_F(AggNtb, IpModeDatagramWithoutRoomForTheHeaderIsNeverDeliveredEmpty)
{
    in_.ext().IpMode = 1;
    const Bytes fits = Packet(4082, 1), tooBig = Packet(4090, 2);
    in_.QueueReads(2);
    in_.Fill(Ntb({{tooBig, fits}}));
    in_.Pump();
    auto done = in_.Take();
    // 4090 bytes and the 14-byte header exceed the 4096-byte request: the datagram is skipped as
    // oversized; 4082 bytes fill the request exactly.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, STATUS_SUCCESS);
    ASSERT_EQ(done[0].data.size(), 4096u);
    EXPECT_EQ(Slice(done[0].data, 14, 4096), fits);
    EXPECT_EQ(in_.ext().DlOversizeDrops, 1u);
    // The skipped datagram must not use up a request, so one of the two reads is still waiting.
    EXPECT_EQ(in_.Queued(), 1u);
}

TEST_F(AggTest, UnaggregatedTransfersAboveTheFrameSizeAreDropped)
{
    struct Case {
        UCHAR ipMode;
        size_t length;
        bool delivered;
    };
    // Both limits come to the same delivered size: IP mode adds a 14-byte header, and 1514 + 14 =
    // 1528. The cases sit on the limit and one byte above it.
    const Case cases[] = {{1, 1514, true}, {1, 1515, false}, {0, 1528, true}, {0, 1529, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "ip mode " << int(c.ipMode) << ", " << c.length << " bytes");
        // A new instance for each case, so that the drop counter starts at zero and no unused read
        // is left over.
        Instance in;
        in.ext().IpMode = c.ipMode;
        in.QueueReads(1);
        in.Fill(Packet(c.length, 1));
        in.Pump();
        EXPECT_EQ(in.Take().size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(in.ext().DlOversizeDrops, c.delivered ? 0u : 1u);
        EXPECT_EQ(in.FilledSlots(), 0u);
    }
}

} // namespace
