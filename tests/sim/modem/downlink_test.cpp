// The modem's downlink framers: the bytes each framing puts on the wire, the cutting of a stream
// into transfers, NTB16 blocks within a size, and a burst queued on a bulk-IN endpoint.
#include <gtest/gtest.h>

#include <numeric>

#include "modem_test_util.h"
#include "sim/modem/profile.h"
#include "sim/modem/downlink.h"
#include "sim/modem/usbdevice.h"

namespace {

namespace dl = sim::modem::downlink;
using sim::modem::Bytes;

uint16_t Le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

TEST(DownlinkRmux, FrameCarriesHeaderPayloadAndBothPaddings)
{
    const Bytes payload = {1, 2, 3};
    const Bytes frame = dl::RmuxFrameBytes({0x82, payload, 3, 4, false});
    EXPECT_EQ(frame, (Bytes{0x03, 0x82, 0x00, 0x0A, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes command = dl::RmuxFrameBytes({0x81, dl::RmuxCommandPayload(1, 0, 0x1234), 0, 0, true});
    ASSERT_EQ(command.size(), 20u);
    EXPECT_EQ(command[0], 0x80);
    EXPECT_EQ(command[3], 16);
    EXPECT_EQ(command[4], 1);
    EXPECT_EQ(Bytes(command.begin() + 8, command.begin() + 12), (Bytes{0, 0, 0x12, 0x34}));
    EXPECT_THROW(dl::RmuxFrameBytes({0x81, payload, 64}), std::invalid_argument);
}

TEST(DownlinkTlp, StreamAndCutIntoTransfers)
{
    const auto packets = dl::MakePackets(3, 100);
    const Bytes stream = dl::FrameTlpStream(packets);
    ASSERT_EQ(stream.size(), 306u);
    EXPECT_EQ(Le16(stream, 0), 100);
    EXPECT_EQ(Le16(stream, 102), 100);
    EXPECT_EQ(dl::PacketIndex(Bytes(stream.begin() + 104, stream.begin() + 204)), 1u);

    const auto cut = dl::CutStream(stream, 128);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].size(), 128u);
    EXPECT_EQ(cut[1].size(), 128u);
    EXPECT_EQ(cut[2].size(), 50u);
    // A stream of whole transfers ends with an empty one, so the aggregate still ends short.
    EXPECT_EQ(dl::CutStream(Bytes(256, 0), 128).back().size(), 0u);
    EXPECT_THROW(dl::FrameTlpStream(std::vector<Bytes>{Bytes(2048, 0)}), std::invalid_argument);
}

// Built in place, the transfers are those of the stream cut afterwards: packets straddling
// transfers, headers split across a boundary, a stream of whole transfers (ending with an empty
// one), transfers larger than the stream.
TEST(DownlinkTlp, TransfersBuiltInPlaceAreTheCutStream)
{
    struct Case
    {
        size_t count, size, transfer;
    } const cases[] = {{3, 100, 128}, {1, 126, 128}, {4, 62, 64},       {2, 1500, 4096},
                       {5, 30, 7},    {3, 101, 51},  {64, 1500, 65536}, {1, 2047, 2049}};
    for (const Case& c : cases)
    {
        const auto packets = dl::MakePackets(c.count, c.size);
        EXPECT_EQ(dl::FrameTlpTransfers(packets, c.transfer),
                  dl::CutStream(dl::FrameTlpStream(packets), c.transfer))
            << c.count << " x " << c.size << " B in " << c.transfer << " B transfers";
    }
    EXPECT_THROW(dl::FrameTlpTransfers(std::vector<Bytes>{Bytes(2048, 0)}, 4096), std::invalid_argument);
    EXPECT_THROW(dl::FrameTlpTransfers(dl::MakePackets(1, 100), 0), std::invalid_argument);
}

TEST(DownlinkNtb16, BlockLayoutAndChain)
{
    const auto packets = dl::MakePackets(3, 40);
    const Bytes block = dl::FrameNtb16(packets, {2, 7});
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), (Bytes{'N', 'C', 'M', 'H'}));
    EXPECT_EQ(Le16(block, 6), 7);
    EXPECT_EQ(Le16(block, 8), block.size());
    // Walk the chain: two NDP16s, the first with two datagrams.
    std::vector<std::pair<size_t, size_t>> seen;
    for (size_t ndp = Le16(block, 10); ndp != 0; ndp = Le16(block, ndp + 6))
    {
        EXPECT_EQ(Bytes(block.begin() + ndp, block.begin() + ndp + 4), (Bytes{'N', 'C', 'M', '0'}));
        for (size_t pair = ndp + 8; Le16(block, pair) != 0; pair += 4)
            seen.emplace_back(Le16(block, pair), Le16(block, pair + 2));
    }
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(seen[i].second, 40u);
        EXPECT_EQ(dl::PacketIndex(Bytes(block.begin() + seen[i].first, block.begin() + seen[i].first + 40)), i);
    }
}

TEST(DownlinkNtb16, BlocksStayWithinTheirSize)
{
    const auto packets = dl::MakePackets(100, 1500);
    const auto blocks = dl::FrameNtb16Blocks(packets, 16384);
    EXPECT_GT(blocks.size(), 1u);
    for (const Bytes& b : blocks)
    {
        EXPECT_LE(b.size(), 16384u);
        EXPECT_EQ(Le16(b, 8), b.size());
    }
}

TEST(DownlinkBurst, TransfersLargerThanTheRingComeOutOneByOne)
{
    using namespace sim::modem;
    UsbDevice device(BuiltInProfile());
    ASSERT_EQ(device.Control(test::Req(0x00, 0x09, 1), {}), TransferResult::Ok(0));
    constexpr uint8_t kNetIn = 0x85;
    constexpr size_t kTransfer = 65536;
    // Twenty transfers of TLP stream: more than a ring of eight holds; all but the last full.
    const auto packets = dl::MakePackets(20 * kTransfer / 1502 + 1, 1500);
    const auto transfers = dl::CutStream(dl::FrameTlpStream(packets), kTransfer);
    ASSERT_GT(transfers.size(), 8u);
    dl::QueueTransfers(device, kNetIn, transfers, kTransfer);
    for (size_t i = 0; i < transfers.size(); ++i)
    {
        SCOPED_TRACE(i);
        TransferResult result;
        EXPECT_EQ(test::Read(device, kNetIn, kTransfer, &result), transfers[i]);
        EXPECT_EQ(result.outcome, Outcome::Done);
    }
    EXPECT_EQ(device.QueuedInBytes(kNetIn), 0u);
}

} // namespace
