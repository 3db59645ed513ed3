// The downlink deframers on hand-built byte blocks: what each finds at an offset, and that a
// malformed block is reported as such instead of being read past its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndis/usb/usbdev.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Joins the parts in the order given, so an offset in the tables is the summed size of the parts
// before it: a 4-byte header and 2 zeros put the second frame at 6.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }
// Low byte first; the UCHAR casts drop everything above 16 bits. 1000 (0x03E8) becomes E8 03.
Bytes Le16(unsigned v) { return {UCHAR(v), UCHAR(v >> 8)}; }
// The length goes high byte first, the reverse of Le16: 100 becomes 00 64. The first byte carries
// both the padding count in its low bits and, as 0x80, the command mark.
Bytes RmuxHeader(UCHAR flags, UCHAR mux, unsigned length) { return {flags, mux, UCHAR(length >> 8), UCHAR(length)}; }

struct RmuxCase {
    const char* name;
    Bytes block;
    ULONG offset;
    // Added to the padding count in the header, not used in its place: 3 in the header and 4 here
    // leave 100 - 7 = 93 bytes.
    ULONG minPadding;
    ULONG kind;
    // Counted from the start of the block, not from the cursor: a frame at 6 has its payload at
    // 10.
    ULONG payloadOffset;
    // The header's length less all padding, so 97 for length 100 with padding 3.
    ULONG payload;
    // Steps over the padding as well: offset + 4 + the full header length, 0 + 4 + 100 = 104,
    // whatever the payload came to.
    ULONG next;
    UCHAR mux;
};

TEST(AggRmuxParse, FramesAndMalformedHeaders)
{
    // Each malformed row breaks one bound. Padding 2 + 4 = 6 exceeds length 5; length 100 has 99
    // bytes behind it. In the last row length 16 is below the block's 52 bytes, but only 8 follow
    // the header that ends at 44. Padding equal to the length is still legal and gives a skip with
    // a valid next offset, 8.
    const RmuxCase cases[] = {
        {"pad 3 of 100", Cat({RmuxHeader(0x03, 0x81, 100), Zeros(100)}), 0, 0, UsbDownlinkPacket, 4, 97, 104, 0x81},
        {"minimum padding 4 on top", Cat({RmuxHeader(0x03, 0x81, 100), Zeros(100)}), 0, 4, UsbDownlinkPacket, 4, 93,
         104, 0x81},
        {"bit 6 is not read", Cat({RmuxHeader(0x40, 0x82, 8), Zeros(8)}), 0, 0, UsbDownlinkPacket, 4, 8, 12, 0x82},
        {"second frame at its offset", Cat({RmuxHeader(0, 1, 2), Zeros(2), RmuxHeader(0, 2, 6), Zeros(6)}), 6, 0,
         UsbDownlinkPacket, 10, 6, 16, 2},
        {"command frame", Cat({RmuxHeader(0x80, 0x81, 16), Zeros(16)}), 0, 0, UsbDownlinkCommand, 4, 16, 20, 0x81},
        {"padding only", Cat({RmuxHeader(0x04, 0x81, 4), Zeros(4)}), 0, 0, UsbDownlinkSkip, 4, 0, 8, 0x81},
        {"at the end", Cat({RmuxHeader(0, 1, 2), Zeros(2)}), 6, 0, UsbDownlinkEnd, 0, 0, 0, 0},
        {"four bytes left", Cat({RmuxHeader(0, 1, 2), Zeros(2), RmuxHeader(0, 1, 1)}), 6, 0, UsbDownlinkMalformed, 0,
         0, 0, 0},
        {"length 0", Cat({RmuxHeader(0, 1, 0), Zeros(4)}), 0, 0, UsbDownlinkMalformed, 0, 0, 0, 0},
        {"padding above length", Cat({RmuxHeader(10, 1, 5), Zeros(5)}), 0, 0, UsbDownlinkMalformed, 0, 0, 0, 0},
        {"minimum padding pushes above length", Cat({RmuxHeader(2, 1, 5), Zeros(5)}), 0, 4, UsbDownlinkMalformed, 0, 0,
         0, 0},
        {"length past the end", Cat({RmuxHeader(0, 1, 100), Zeros(99)}), 0, 0, UsbDownlinkMalformed, 0, 0, 0, 0},
        // Within the transfer's length, but not within the bytes after the cursor.
        {"command near the end", Cat({Zeros(40), RmuxHeader(0x80, 1, 16), Zeros(8)}), 40, 0, UsbDownlinkMalformed, 0,
         0, 0, 0},
    };
    for (const RmuxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        UsbDownlinkUnit unit;
        // Nothing in unit is set beforehand, so the kind compared next has to be written by the
        // parser on every path, the refusing ones included.
        USBAGG_ParseRmuxFrame(c.block.data(), (ULONG)c.block.size(), c.offset, c.minPadding, &unit);
        EXPECT_EQ(unit.Kind, c.kind);
        // For the end and malformed kinds the kind is the whole answer; the zeros in those rows
        // are not compared.
        if (c.kind == UsbDownlinkPacket || c.kind == UsbDownlinkCommand || c.kind == UsbDownlinkSkip)
        {
            EXPECT_EQ(unit.Offset, c.payloadOffset);
            EXPECT_EQ(unit.Payload, c.payload);
            EXPECT_EQ(unit.Next, c.next);
            EXPECT_EQ(unit.MuxId, c.mux);
        }
    }
}

// The meaning of start and length shifts with the kind: for a packet, whole or cut, start is where
// its data begins; for a cut header it is where the header itself begins.
struct TlpCase {
    const char* name;
    Bytes block;
    ULONG offset;
    ULONG kind;
    ULONG start;
    ULONG length; // packet length, or header bytes for a cut header
};

TEST(AggTlpParse, HeadersPacketsAndCuts)
{
    // Offset 5 is the first packet's 2 header bytes and 3 data bytes. 0xF800 | 20 is 0xF814, whose
    // low 11 bits are 20. A cut packet reports the 1000 bytes its header declares, not the 600
    // present. A complete header with no data after it counts as a cut header, with both of its
    // bytes to be carried over.
    const TlpCase cases[] = {
        {"whole packet", Cat({Le16(100), Zeros(100)}), 0, UsbDownlinkPacket, 2, 100},
        {"second packet", Cat({Le16(3), Zeros(3), Le16(5), Zeros(5)}), 5, UsbDownlinkPacket, 7, 5},
        {"bits 11-15 are not read", Cat({Le16(0xF800 | 20), Zeros(20)}), 0, UsbDownlinkPacket, 2, 20},
        {"packet cut by the end", Cat({Le16(1000), Zeros(600)}), 0, UsbDownlinkTlpCut, 2, 1000},
        {"two header bytes left", Cat({Le16(3), Zeros(3), Le16(9)}), 5, UsbDownlinkTlpHeaderCut, 5, 2},
        {"one header byte left", Cat({Le16(3), Zeros(3), Bytes{9}}), 5, UsbDownlinkTlpHeaderCut, 5, 1},
        {"length 0", Cat({Le16(0), Zeros(30)}), 0, UsbDownlinkMalformed, 0, 0},
        {"at the end", Cat({Le16(3), Zeros(3)}), 5, UsbDownlinkEnd, 0, 0},
    };
    for (const TlpCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        UsbDownlinkUnit unit;
        USBAGG_ParseTlpHeader(c.block.data(), (ULONG)c.block.size(), c.offset, &unit);
        EXPECT_EQ(unit.Kind, c.kind);
        if (c.kind == UsbDownlinkPacket || c.kind == UsbDownlinkTlpCut)
        {
            EXPECT_EQ(unit.Offset, c.start);
            EXPECT_EQ(unit.Length, c.length);
        }
        // A cut header gives its byte count in Payload rather than Length, hence the separate
        // branch.
        if (c.kind == UsbDownlinkTlpHeaderCut)
        {
            EXPECT_EQ(unit.Offset, c.start);
            EXPECT_EQ(unit.Payload, c.length);
        }
    }
}

// An NTB16 block by hand: NTH16 at 0, then whatever the parts put after it; the block length and
// the first NDP16 index are written last.
Bytes Nth16(unsigned blockLength, unsigned ndpIndex)
{
    // The fields take 4 + 2 + 2 + 2 + 2 = 12 bytes, the size the header states, so whatever a test
    // appends starts at index 12.
    return Cat({Bytes{'N', 'C', 'M', 'H'}, Le16(12), Le16(0), Le16(blockLength), Le16(ndpIndex)});
}
Bytes Ndp16(unsigned next, std::initializer_list<std::pair<unsigned, unsigned>> pairs)
{
    // The length covers the 8-byte header and 4 bytes per listed pair. The closing {0, 0} is a
    // pair like the others and must be listed by the caller: two datagrams and the terminator give
    // 8 + 12 = 20.
    Bytes out = Cat({Bytes{'N', 'C', 'M', '0'}, Le16(8 + 4 * (unsigned)pairs.size()), Le16(next)});
    for (auto [index, length] : pairs)
        out = Cat({out, Le16(index), Le16(length)});
    return out;
}

// Walks a block; each datagram as (offset, length), then the final kind.
struct Walk {
    std::vector<std::pair<ULONG, ULONG>> datagrams;
    // Keeps this value when the block is refused at the start, so it means something only when
    // begun is true.
    ULONG end = UsbDownlinkEnd;
    bool begun = false;
};
Walk WalkNtb(const Bytes& block)
{
    Walk walk;
    UsbNtbCursor cursor;
    walk.begun = USBAGG_BeginNtbBlock(block.data(), (ULONG)block.size(), &cursor);
    if (!walk.begun)
        return walk;
    // Bounds the walk, so that a chain of NDP16s that loops makes the test fail instead of hang.
    for (int guard = 0; guard < 10000; ++guard)
    {
        UsbDownlinkUnit unit;
        USBAGG_NextNtbDatagram(block.data(), (ULONG)block.size(), &cursor, &unit);
        // Whatever is not a packet stops the walk, the regular end as well as a malformed unit;
        // the caller tells them apart by the kind.
        if (unit.Kind != UsbDownlinkPacket)
        {
            walk.end = unit.Kind;
            return walk;
        }
        walk.datagrams.emplace_back(unit.Offset, unit.Length);
    }
    ADD_FAILURE() << "the walk did not end";
    return walk;
}

TEST(AggNtbParse, WellFormedBlocks)
{
    // Datagrams at 12 (10 bytes) and 22 (6 bytes); one NDP16 at 28.
    const Bytes one = Cat({Nth16(48, 28), Zeros(16), Ndp16(0, {{12, 10}, {22, 6}, {0, 0}})});
    // The sizes add up to the declared 48: 12 for the NTH16, 16 of data, 8 + 3 * 4 = 20 for the
    // NDP16.
    Walk w = WalkNtb(one);
    ASSERT_TRUE(w.begun);
    EXPECT_EQ(w.datagrams, (std::vector<std::pair<ULONG, ULONG>>{{12, 10}, {22, 6}}));
    EXPECT_EQ(w.end, (ULONG)UsbDownlinkEnd);

    // Two chained NDP16s: at 20 (one datagram) and at 36 (two datagrams), read in chain order.
    const Bytes chained =
        Cat({Nth16(56, 20), Bytes(8, 1), Ndp16(36, {{12, 4}, {0, 0}}), Ndp16(0, {{16, 2}, {18, 2}, {0, 0}})});
    // 12 + 8 puts the first NDP16 at 20; its 16 bytes put the second at 36, and that one's 20
    // bytes end at 56.
    w = WalkNtb(chained);
    ASSERT_TRUE(w.begun);
    EXPECT_EQ(w.datagrams, (std::vector<std::pair<ULONG, ULONG>>{{12, 4}, {16, 2}, {18, 2}}));

    // An empty first NDP16 goes on to the next one.
    const Bytes emptyFirst = Cat({Nth16(44, 16), Zeros(4), Ndp16(28, {{0, 0}}), Ndp16(0, {{12, 4}, {0, 0}})});
    w = WalkNtb(emptyFirst);
    ASSERT_TRUE(w.begun);
    EXPECT_EQ(w.datagrams, (std::vector<std::pair<ULONG, ULONG>>{{12, 4}}));
}

TEST(AggNtbParse, MalformedBlocksAreRefused)
{
    struct Case {
        const char* name;
        Bytes block;
        // False when USBAGG_BeginNtbBlock itself has to refuse the block, true when the fault
        // shows only while datagrams are being fetched.
        bool begins;
        size_t datagrams; // delivered before the fault shows
    };
    // Rows that begin have a correct block length, so the named fault is what stops them. 20 + 9 =
    // 29 passes the end at 28. The pair {24, 0} has an index but no length and so is a fault, not
    // the {0, 0} terminator. A table without a terminator still yields its one datagram before the
    // read of the next pair would leave the block.
    const Case cases[] = {
        {"block length differs from the transfer", Cat({Nth16(47, 28), Zeros(16), Ndp16(0, {{12, 10}, {0, 0}})}),
         false, 0},
        {"shorter than an NTH16", Bytes{'N', 'C', 'M', 'H', 12, 0}, false, 0},
        {"first NDP16 past the end", Cat({Nth16(24, 200), Zeros(12)}), false, 0},
        {"first NDP16 inside the NTH16", Cat({Nth16(24, 4), Zeros(12)}), false, 0},
        {"NDP16 header cut by the end", Cat({Nth16(18, 12), Bytes{'N', 'C', 'M', '0', 8, 0}}), false, 0},
        {"pair table runs past the end", Cat({Nth16(24, 12), Ndp16(0, {{12, 4}})}), true, 1},
        {"datagram past the end", Cat({Nth16(28, 12), Ndp16(0, {{20, 9}, {0, 0}})}), true, 0},
        {"datagram index past the end", Cat({Nth16(28, 12), Ndp16(0, {{0xFFF0, 4}, {0, 0}})}), true, 0},
        {"zero-length datagram", Cat({Nth16(32, 12), Ndp16(0, {{24, 4}, {24, 0}, {0, 0}})}), true, 1},
        {"next NDP16 past the end", Cat({Nth16(28, 12), Ndp16(0x400, {{24, 4}, {0, 0}})}), true, 1},
        {"NDP16 chain pointing at itself", Cat({Nth16(28, 12), Ndp16(12, {{24, 4}, {0, 0}})}), true, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Walk w = WalkNtb(c.block);
        EXPECT_EQ(w.begun, c.begins);
        if (!c.begins)
            continue;
        // The looping chain has to end this way too; its bound below is 28 / 12 = 2 datagrams.
        EXPECT_EQ(w.end, (ULONG)UsbDownlinkMalformed);
        // A looping chain delivers its datagrams a bounded number of times, never for ever.
        if (std::string(c.name).find("itself") != std::string::npos)
            EXPECT_LE(w.datagrams.size(), c.block.size() / 12);
        else
            EXPECT_EQ(w.datagrams.size(), c.datagrams);
        // What was handed out before the fault was found must still lie inside the block.
        for (auto [offset, length] : w.datagrams)
            EXPECT_LE(offset + length, c.block.size());
    }
}

} // namespace
