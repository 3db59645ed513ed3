// The uplink consumer's decoder: every framing with and without the QoS header decodes what a
// correct host writes, and each wrong byte is an error that names its field; the consumer counts
// ZLP-ended transfers, tracks NTB16 sequences and hands packets to its sink.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/modem/uplink.h"

namespace {

using sim::modem::DecodeUplink;
using sim::modem::UplinkFormat;
using sim::modem::UplinkFraming;
using Bytes = std::vector<uint8_t>;

// An IPv4 packet of exactly `length` bytes (at least 20) whose body counts from `seed`.
Bytes Ipv4(size_t length, uint8_t seed = 0)
{
    Bytes p(length);
    // Version 4 with a header of five 32-bit words, which is the 20 bytes the body starts after.
    p[0] = 0x45;
    // The total length is big-endian and counts the header, so 1400 is stored as 05 78. The
    // decoder compares it with the length the framing gives.
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    p[9] = 17;
    // Different seeds give different bodies, so a decoder that mixed up or shifted packets would
    // fail the comparison of bytes.
    for (size_t i = 20; i < length; ++i)
        p[i] = uint8_t(seed + i);
    return p;
}

// Unlike IPv4, the length field leaves out the 40-byte header: Ipv6(24) stores 24 and is 64 bytes
// long.
Bytes Ipv6(size_t payload)
{
    Bytes p(40 + payload);
    p[0] = 0x60;
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
    return p;
}

// The host's side of the layouts, written out independently of the decoder.
Bytes Qos(size_t size, uint32_t flow)
{
    // Version 1, a reserved zero, then the flow id in little-endian order: 0x11223344 is written
    // as 44 33 22 11.
    Bytes q = {1, 0, uint8_t(flow), uint8_t(flow >> 8), uint8_t(flow >> 16), uint8_t(flow >> 24)};
    // The 8-byte form is the 6-byte one with two zero bytes at the end.
    if (size == 8)
        q.insert(q.end(), {0, 0});
    return q;
}

// Puts the QoS header directly before the IP packet, inside the payload, so the lengths written by
// the framings count it. A header size of 0 returns the packet unchanged and ignores the flow.
Bytes WithQos(const UplinkFormat& f, const Bytes& ip, uint32_t flow)
{
    if (f.qosHeaderSize == 0)
        return ip;
    Bytes p = Qos(f.qosHeaderSize, flow);
    p.insert(p.end(), ip.begin(), ip.end());
    return p;
}

// A little-endian 16-bit length stands before each payload, with no padding between frames. A
// 61-byte payload starts with 3D 00, and the next header follows at offset 63.
Bytes Tlp(const std::vector<Bytes>& payloads)
{
    Bytes out;
    for (const Bytes& p : payloads)
    {
        out.push_back(uint8_t(p.size()));
        out.push_back(uint8_t(p.size() >> 8));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Writes a 4-byte header before each payload and fills the payload up to a multiple of 4.
Bytes Rmux(const std::vector<Bytes>& payloads, uint8_t mux)
{
    Bytes out;
    for (const Bytes& p : payloads)
    {
        // The outer % 4 turns a pad of 4 into 0 for sizes that already fit: 61 gives (4 - 1) % 4 =
        // 3, while 64 gives 4 % 4 = 0.
        const size_t pad = (4 - p.size() % 4) % 4;
        const size_t length = p.size() + pad;
        // The length includes the padding and is big-endian, in contrast to TLP and NTB16. The
        // decoder needs the pad count to find where the packet ends.
        out.insert(out.end(), {uint8_t(pad), mux, uint8_t(length >> 8), uint8_t(length)});
        out.insert(out.end(), p.begin(), p.end());
        out.insert(out.end(), pad, 0);
    }
    return out;
}

// Lays out one block: a 12-byte header, the datagrams back to back, then the table (NDP16) that
// points at them. The block length and table index start as zeros, since they are known only once
// the rest is written. Offsets are 16-bit, so a block has to stay below 64 KiB.
Bytes Ntb(const std::vector<Bytes>& payloads, uint16_t sequence, std::array<uint8_t, 4> signature)
{
    Bytes out = {'N', 'C', 'M', 'H', 12, 0, uint8_t(sequence), uint8_t(sequence >> 8), 0, 0, 0, 0};
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (const Bytes& p : payloads)
    {
        // Taken before the datagram is appended, so the current size is the offset at which it
        // begins.
        pairs.push_back({uint16_t(out.size()), uint16_t(p.size())});
        out.insert(out.end(), p.begin(), p.end());
    }
    const size_t ndp = out.size();
    // 8 bytes of table header, 4 for each datagram and 4 for the zero entry that closes the list:
    // three datagrams give 24.
    const size_t ndpLength = 4 * pairs.size() + 12;
    out.insert(out.end(), signature.begin(), signature.end());
    out.insert(out.end(), {uint8_t(ndpLength), uint8_t(ndpLength >> 8), 0, 0});
    for (auto [index, length] : pairs)
        out.insert(out.end(), {uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)});
    out.insert(out.end(), {0, 0, 0, 0});
    // The block length, then the table index, patched low byte first into the places left empty
    // above.
    out[8] = uint8_t(out.size());
    out[9] = uint8_t(out.size() >> 8);
    out[10] = uint8_t(ndp);
    out[11] = uint8_t(ndp >> 8);
    return out;
}

// Turns IP packets into one transfer in the given format. The sequence matters to NTB16 alone.
Bytes Frame(const UplinkFormat& f, const std::vector<Bytes>& ips, uint16_t sequence = 0)
{
    std::vector<Bytes> payloads;
    uint32_t flow = 0x11223344;
    // The flow id goes up by one per packet, so packet i carries 0x11223344 + i. The decoding test
    // relies on this to match ids to packets.
    for (const Bytes& ip : ips)
        payloads.push_back(WithQos(f, ip, flow++));
    switch (f.framing)
    {
    // Raw IP has no lengths of its own and so holds a single packet; further ones would be dropped
    // here, which is why the tests cut their list to one first.
    case UplinkFraming::RawIp:
        return payloads.at(0);
    case UplinkFraming::Tlp:
        return Tlp(payloads);
    case UplinkFraming::Rmux:
        return Rmux(payloads, f.muxId);
    case UplinkFraming::Ntb16:
        return Ntb(payloads, sequence, f.ndpSignature);
    }
    return {};
}

// The mux id is set for every framing, though just the RMUX builder writes it. The table signature
// keeps its default.
UplinkFormat Format(UplinkFraming framing, uint8_t qos)
{
    UplinkFormat f;
    f.framing = framing;
    f.qosHeaderSize = qos;
    f.muxId = 0x81;
    return f;
}

struct ValidCase {
    UplinkFraming framing;
    uint8_t qos;
};

class UplinkValid : public ::testing::TestWithParam<ValidCase> {};

// A round trip: what Frame writes must come back as the same packets, in order, with their flow
// ids.
TEST_P(UplinkValid, DecodesWhatTheHostWrites)
{
    const UplinkFormat f = Format(GetParam().framing, GetParam().qos);
    // The sizes cover different paths: without a QoS header 61 needs RMUX padding, 64 (the IPv6
    // packet) needs none, and 1400 fills both bytes of a length field.
    std::vector<Bytes> ips = {Ipv4(61, 1), Ipv6(24), Ipv4(1400, 3)};
    if (f.framing == UplinkFraming::RawIp)
        ips.resize(1);
    // The same 7 goes into the block and in as the expected sequence; a mismatch would be an
    // nth16.sequence error.
    const auto decoded = DecodeUplink(f, Frame(f, ips, 7), 7);
    ASSERT_FALSE(decoded.error) << decoded.error->Describe();
    // Fatal on purpose: the loop indexes decoded.packets by the number of packets sent.
    ASSERT_EQ(decoded.packets.size(), ips.size());
    for (size_t i = 0; i < ips.size(); ++i)
    {
        EXPECT_EQ(decoded.packets[i].ip, ips[i]) << i;
        if (f.qosHeaderSize != 0)
        {
            EXPECT_EQ(decoded.packets[i].qosFlowId, 0x11223344u + i);
        }
        else
        {
            EXPECT_FALSE(decoded.packets[i].qosFlowId);
        }
    }
    if (f.framing == UplinkFraming::Rmux)
    {
        EXPECT_EQ(decoded.packets[0].muxId, 0x81);
    }
}

// Each of the four framings is run with no QoS header, a 6-byte one and an 8-byte one.
INSTANTIATE_TEST_SUITE_P(Framings, UplinkValid,
                         ::testing::Values(ValidCase{UplinkFraming::RawIp, 0}, ValidCase{UplinkFraming::RawIp, 6},
                                           ValidCase{UplinkFraming::RawIp, 8}, ValidCase{UplinkFraming::Tlp, 0},
                                           ValidCase{UplinkFraming::Tlp, 6}, ValidCase{UplinkFraming::Tlp, 8},
                                           ValidCase{UplinkFraming::Rmux, 0}, ValidCase{UplinkFraming::Rmux, 6},
                                           ValidCase{UplinkFraming::Rmux, 8}, ValidCase{UplinkFraming::Ntb16, 0},
                                           ValidCase{UplinkFraming::Ntb16, 6}, ValidCase{UplinkFraming::Ntb16, 8}));

TEST(UplinkDecode, LayoutsOfTheWorkedExamples)
{
    // RMUX: a 61-byte payload gets 3 pad bytes and the length field 64; a 64-byte one none.
    const UplinkFormat rmux = Format(UplinkFraming::Rmux, 0);
    const Bytes frames = Frame(rmux, {Ipv4(61), Ipv4(64)});
    ASSERT_EQ(frames.size(), 4u + 64 + 4 + 64);
    EXPECT_EQ(frames[0], 3);
    EXPECT_EQ(frames[3], 64);
    // Offset 68 is where the second header begins, 4 + 64 bytes in, so this is its pad count.
    EXPECT_EQ(frames[68], 0);
    EXPECT_FALSE(DecodeUplink(rmux, frames).error);

    // NTB16 with datagrams of 100, 60 and 1400 bytes: NDP16 at 1572, length 24, block 1596.
    const UplinkFormat ntb = Format(UplinkFraming::Ntb16, 0);
    const Bytes block = Frame(ntb, {Ipv4(100), Ipv4(60), Ipv4(1400)});
    // 12 + 100 + 60 + 1400 puts the table at 1572, and its 24 bytes end the block at 1596.
    ASSERT_EQ(block.size(), 1596u);
    EXPECT_EQ(block[10] | block[11] << 8, 1572);
    EXPECT_EQ(block[1572 + 4], 24);
    EXPECT_FALSE(DecodeUplink(ntb, block).error);

    // An MBIM session on mux id 5: the NDP16 signature is "IPS" and 5.
    UplinkFormat mbim = ntb;
    mbim.ndpSignature = UplinkFormat::MbimSignature(5);
    const Bytes ips = Frame(mbim, {Ipv4(40)});
    // The table follows the 12-byte header and the single 40-byte packet, so its signature starts
    // at 52.
    EXPECT_EQ(Bytes(ips.begin() + 52, ips.begin() + 56), (Bytes{'I', 'P', 'S', 5}));
    EXPECT_FALSE(DecodeUplink(mbim, ips).error);
    // The same bytes fail under the other format: the signature must match the one configured, so
    // a block for another session is not taken as this one's.
    EXPECT_EQ(DecodeUplink(ntb, ips).error->field, "ndp16.signature");
}

struct CorruptCase {
    const char* name;
    UplinkFraming framing;
    uint8_t qos;
    size_t offset; // the byte changed
    uint8_t value;
    const char* field;
};

class UplinkCorrupt : public ::testing::TestWithParam<CorruptCase> {};

// Changes one byte of a correct transfer and expects the error to name that field. With "tlp long
// length" the first length goes from 61 to 62, so the payload takes in a byte of the next header
// and no longer agrees with the 61 inside the IP header: tlp[0].ip.totalLength. In the NTB16 cases
// the table sits at 12 + 61 + 100 = 173, its length at 177, and the datagram entries at 181 and
// 185.
TEST_P(UplinkCorrupt, AWrongByteNamesItsField)
{
    const CorruptCase& c = GetParam();
    const UplinkFormat f = Format(c.framing, c.qos);
    std::vector<Bytes> ips = {Ipv4(61), Ipv4(100)};
    if (f.framing == UplinkFraming::RawIp)
        ips.resize(1);
    Bytes data = Frame(f, ips, 9);
    // These two guard the case table: the offset must lie inside the transfer and the new value
    // must differ, or the case would run on unchanged data.
    ASSERT_LT(c.offset, data.size());
    ASSERT_NE(data[c.offset], c.value);
    data[c.offset] = c.value;
    // The expected sequence equals the one framed, so the sequence is wrong just in the case that
    // overwrites it with 10.
    const auto decoded = DecodeUplink(f, data, 9);
    ASSERT_TRUE(decoded.error) << c.name;
    EXPECT_EQ(decoded.error->field, c.field) << c.name << ": " << decoded.error->Describe();
}

// Offsets: RMUX frames of the 61- and 100-byte packets are 68 and 104 bytes; the NTB16 block
// holds them at 12 and 73 (74 and 75 with a 6-byte QoS header) and its NDP16 right after them.
INSTANTIATE_TEST_SUITE_P(
    Fields, UplinkCorrupt,
    ::testing::Values(
        CorruptCase{"raw version", UplinkFraming::RawIp, 0, 0, 0x35, "raw.ip.version"},
        CorruptCase{"raw total length", UplinkFraming::RawIp, 0, 3, 60, "raw.ip.totalLength"},
        CorruptCase{"raw qos version", UplinkFraming::RawIp, 6, 0, 2, "raw.qos.version"},
        CorruptCase{"raw qos reserved", UplinkFraming::RawIp, 6, 1, 1, "raw.qos.reserved"},
        CorruptCase{"raw qos tail", UplinkFraming::RawIp, 8, 7, 1, "raw.qos.tail"},
        CorruptCase{"tlp zero length", UplinkFraming::Tlp, 0, 0, 0, "tlp[0].length"},
        CorruptCase{"tlp long length", UplinkFraming::Tlp, 0, 0, 62, "tlp[0].ip.totalLength"},
        CorruptCase{"tlp second beyond", UplinkFraming::Tlp, 0, 64, 0xFF, "tlp[1].payload"},
        CorruptCase{"rmux reserved flag", UplinkFraming::Rmux, 0, 0, 0x43, "rmux[0].flags"},
        CorruptCase{"rmux mux id", UplinkFraming::Rmux, 0, 1, 0x82, "rmux[0].muxId"},
        CorruptCase{"rmux length not 4n", UplinkFraming::Rmux, 0, 3, 63, "rmux[0].length"},
        CorruptCase{"rmux pad count", UplinkFraming::Rmux, 0, 0, 4, "rmux[0].padding"},
        CorruptCase{"rmux pad bytes", UplinkFraming::Rmux, 0, 66, 1, "rmux[0].padBytes"},
        CorruptCase{"rmux second mux id", UplinkFraming::Rmux, 0, 69, 0, "rmux[1].muxId"},
        CorruptCase{"rmux qos", UplinkFraming::Rmux, 6, 4, 0, "rmux[0].qos.version"},
        CorruptCase{"nth signature", UplinkFraming::Ntb16, 0, 3, 'X', "nth16.signature"},
        CorruptCase{"nth header length", UplinkFraming::Ntb16, 0, 4, 16, "nth16.headerLength"},
        CorruptCase{"nth sequence", UplinkFraming::Ntb16, 0, 6, 10, "nth16.sequence"},
        CorruptCase{"nth block length", UplinkFraming::Ntb16, 0, 8, 0, "nth16.blockLength"},
        CorruptCase{"nth ndp index", UplinkFraming::Ntb16, 0, 10, 8, "nth16.ndpIndex"},
        CorruptCase{"ndp signature", UplinkFraming::Ntb16, 0, 173, 'X', "ndp16.signature"},
        CorruptCase{"ndp length", UplinkFraming::Ntb16, 0, 177, 24, "ndp16.length"},
        CorruptCase{"ndp next index", UplinkFraming::Ntb16, 0, 179, 1, "ndp16.nextIndex"},
        CorruptCase{"ndp first index", UplinkFraming::Ntb16, 0, 181, 13, "ndp16.datagram[0].index"},
        CorruptCase{"ndp second index", UplinkFraming::Ntb16, 0, 185, 74, "ndp16.datagram[1].index"},
        CorruptCase{"ndp second length", UplinkFraming::Ntb16, 0, 187, 99, "ntb[1].ip.totalLength"},
        CorruptCase{"ndp terminator", UplinkFraming::Ntb16, 0, 190, 1, "ndp16.terminator"},
        CorruptCase{"ntb qos", UplinkFraming::Ntb16, 6, 13, 1, "ntb[0].qos.reserved"}));

TEST(UplinkDecode, TruncationsAndEmptyOrOversizedTablesAreErrors)
{
    const UplinkFormat tlp = Format(UplinkFraming::Tlp, 0);
    Bytes data = Frame(tlp, {Ipv4(40)});
    data.push_back(5); // one byte of a further header
    EXPECT_EQ(DecodeUplink(tlp, data).error->field, "tlp[1].length");
    // With no frame at all there is no index to report, so the field is tlp.length and not
    // tlp[0].length.
    EXPECT_EQ(DecodeUplink(tlp, Bytes{}).error->field, "tlp.length");

    const UplinkFormat ntb = Format(UplinkFraming::Ntb16, 0);
    // The signature is right, but 4 bytes can't hold the 12-byte header, so the error names the
    // header as a whole.
    EXPECT_EQ(DecodeUplink(ntb, Bytes{'N', 'C', 'M', 'H'}).error->field, "nth16");
    // A block with no datagram: an NDP16 of 12 bytes.
    const Bytes empty = {'N', 'C', 'M', 'H', 12, 0, 0, 0, 24, 0, 12, 0, 'V', 'N', 'D', 'P', 12, 0, 0, 0, 0, 0, 0, 0};
    const auto decoded = DecodeUplink(ntb, empty);
    ASSERT_TRUE(decoded.error);
    // 12 is consistent with a table that has no entries, 8 + 4, yet the decoder demands at least
    // one datagram.
    EXPECT_EQ(decoded.error->field, "ndp16.length");

    // The packets before a fault are kept.
    const UplinkFormat rmux = Format(UplinkFraming::Rmux, 0);
    Bytes two = Frame(rmux, {Ipv4(40), Ipv4(40)});
    // 40 bytes need no padding, so the frames are 44 bytes each. Without the last byte the second
    // header still announces 40 while 39 remain; the first packet has been decoded by then.
    two.pop_back();
    const auto partial = DecodeUplink(rmux, two);
    EXPECT_EQ(partial.packets.size(), 1u);
    EXPECT_EQ(partial.error->field, "rmux[1].length");
}

TEST(UplinkDecode, RmuxCommandFrames)
{
    const UplinkFormat f = Format(UplinkFraming::Rmux, 0);
    // A 0x80 in the first byte marks a command. After the mux id and the length 16 come command 1,
    // type 0 (request), two reserved bytes, the transaction id 00 00 12 34, the echo word and a
    // trailer of four FF bytes.
    Bytes request = {0x80, 0x81, 0, 16, 1, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto decoded = DecodeUplink(f, request);
    ASSERT_FALSE(decoded.error) << decoded.error->Describe();
    ASSERT_EQ(decoded.commands.size(), 1u);
    EXPECT_EQ(decoded.commands[0], (sim::modem::RmuxCommand{0x81, 1, 0, 0x1234, 0}));

    Bytes reply = request;
    // Type 1 makes it a reply, which may carry a nonzero echo word. In a request that word must be
    // 0, as the {12, 1} case below shows.
    reply[5] = 1;
    reply[12] = 0xAB; // the echoed word
    decoded = DecodeUplink(f, reply);
    ASSERT_FALSE(decoded.error);
    // The echo is read big-endian, so AB 00 00 00 becomes 0xAB000000.
    EXPECT_EQ(decoded.commands[0].echo, 0xAB000000u);

    struct Bad {
        size_t offset;
        uint8_t value;
        const char* field;
    };
    for (const Bad& bad : {Bad{3, 15, "rmux[0].length"}, Bad{4, 3, "rmux[0].command"}, Bad{5, 2, "rmux[0].type"},
                           Bad{6, 1, "rmux[0].reserved"}, Bad{11, 0, "rmux[0].trailer"}, Bad{19, 0, "rmux[0].trailer"},
                           Bad{12, 1, "rmux[0].echo"}, Bad{0, 0x81, "rmux[0].flags"}})
    {
        // A fresh copy per case, so one changed byte doesn't carry over into the next.
        Bytes b = request;
        // The transaction id has two nonzero bytes, 12 34. Clearing one would leave a valid id, so
        // this entry clears both and has its own check.
        if (bad.offset == 11)
        {
            b[10] = b[11] = 0; // a request's transaction id is never 0
            decoded = DecodeUplink(f, b);
            EXPECT_EQ(decoded.error->field, "rmux[0].transactionId");
            continue;
        }
        b[bad.offset] = bad.value;
        decoded = DecodeUplink(f, b);
        ASSERT_TRUE(decoded.error) << bad.field;
        EXPECT_EQ(decoded.error->field, bad.field);
    }
}

TEST(UplinkDecode, TheIpCheckCanBeTurnedOff)
{
    UplinkFormat f = Format(UplinkFraming::Tlp, 0);
    // The frame itself is correct, but the high nibble of 9 is 0, which is neither IP version 4
    // nor 6.
    const Bytes opaque = Tlp({Bytes{9, 9, 9}});
    EXPECT_EQ(DecodeUplink(f, opaque).error->field, "tlp[0].ip.version");
    // Without the check the decoder judges just the framing and passes the payload on as it is.
    f.checkIp = false;
    const auto decoded = DecodeUplink(f, opaque);
    ASSERT_FALSE(decoded.error);
    EXPECT_EQ(decoded.packets.at(0).ip, (Bytes{9, 9, 9}));
}

TEST(UplinkDecode, NtbSequenceWrapsFrom0xFFFETo0)
{
    EXPECT_EQ(sim::modem::NextNtbSequence(0), 1);
    EXPECT_EQ(sim::modem::NextNtbSequence(0xFFFD), 0xFFFE);
    // The counter skips 0xFFFF: counting up from 0, the step after 0xFFFE is 0 again.
    EXPECT_EQ(sim::modem::NextNtbSequence(0xFFFE), 0);
}

} // namespace
