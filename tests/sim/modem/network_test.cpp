// The network behind the modem: echo requests of the session answered in every framing (an uplink
// transfer framed as the host writes it in, the downlink reply's bytes checked), what is left
// unanswered and why, the counters, the formats a grant means, and the Modem's option.
#include <gtest/gtest.h>

#include "modem_test_util.h"
#include "sim/modem/modem.h"
#include "sim/modem/network.h"

namespace
{

using namespace sim::modem;
using Bytes = std::vector<uint8_t>;

// The session addresses are the sources a request must carry to be answered; the remote addresses
// are the destinations. Tests that want a foreign source put a remote address in the source field.
constexpr std::array<uint8_t, 4> kSession4 = {10, 64, 0, 7};
constexpr std::array<uint8_t, 4> kRemote4 = {192, 0, 2, 53};
constexpr std::array<uint8_t, 16> kSession6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
constexpr std::array<uint8_t, 16> kRemote6 = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

SessionAddresses DualStack() { return SessionAddresses{kSession4, kSession6}; }

// ---- Packets, built here independently of the model -------------------------------------------

uint16_t Fold(uint32_t sum)
{
    // Carries above 16 bits are added back in, as the Internet checksum requires. The loop repeats
    // because adding a carry can produce another: 0x1FFFF becomes 0x10000, then 1.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // The complement is what goes into the checksum field. A range that already holds its correct
    // checksum sums to 0xFFFF, so Fold returns 0 for it, which ReplyBytesOfAWorkedExample uses as
    // its check.
    return uint16_t(~sum);
}
// Adds the bytes of [from, to) as big-endian 16-bit words on top of `sum`, so a pseudo-header's
// sum can be passed in first. The carries stay in the upper half until Fold.
uint32_t Words(const Bytes& b, size_t from, size_t to, uint32_t sum = 0)
{
    // An odd range ends in a word whose low byte counts as zero. A 37-byte echo payload makes a
    // 45-byte ICMP message and takes this path.
    for (size_t i = from; i < to; i += 2)
        sum += uint32_t(b[i]) << 8 | (i + 1 < to ? b[i + 1] : 0);
    return sum;
}
// Network byte order, for IP and ICMP fields. The TLP and NTB16 fields are little-endian and are
// read with Le16 instead.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
uint16_t Le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Recomputes both checksums of an IPv4 packet after an edit. It writes the message checksum at
// offset 2 of the payload whatever the protocol is, so the packet needs at least four bytes after
// its header.
void SealIpv4(Bytes& p)
{
    // The low nibble of the first byte counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24.
    // The message starts there, so options move the ICMP checksum.
    const size_t ihl = size_t(p[0] & 0xF) * 4;
    // The field is inside the summed range and has to be zero while summing, otherwise the old
    // checksum would be counted into the new one.
    Put16(p, 10, 0);
    Put16(p, 10, Fold(Words(p, 0, ihl)));
    Put16(p, ihl + 2, 0);
    // ICMPv4 sums only its own message with no pseudo-header, so a changed address affects the
    // header checksum alone.
    Put16(p, ihl + 2, Fold(Words(p, ihl, p.size())));
}
// ICMPv6 also covers a pseudo-header: both addresses (bytes 8 to 39), the length of the message
// and the next header number 58. The length comes from the vector's size and not from the packet's
// length field.
uint32_t Pseudo6(const Bytes& p)
{
    uint32_t sum = Words(p, 8, 40);
    return sum + uint32_t(p.size() - 40) + 58;
}
// IPv6 has no header checksum, so the ICMPv6 one at offset 42 is the only one to renew. The packet
// must have its final size and addresses before this call.
void SealIpv6(Bytes& p)
{
    Put16(p, 42, 0);
    Put16(p, 42, Fold(Words(p, 40, p.size(), Pseudo6(p))));
}

// ICMPv4 echo request from `from` to `to`, `data` payload bytes counting from 0xA0.
Bytes Echo4(std::array<uint8_t, 4> from, std::array<uint8_t, 4> to, size_t data = 24, uint16_t sequence = 1,
            size_t options = 0)
{
    // `options` has to be a multiple of 4 and at most 40, because the header length is stored as a
    // count of 4-byte words in four bits.
    const size_t ihl = 20 + options;
    Bytes p(ihl + 8 + data, 0);
    p[0] = uint8_t(0x40 | ihl / 4);
    Put16(p, 2, uint16_t(p.size()));
    Put16(p, 4, 0x1234);
    // The request's TTL differs from the 64 expected in the reply, so a reply that merely copied
    // the field would fail the comparison.
    p[8] = 128;
    p[9] = 1;
    std::copy(from.begin(), from.end(), p.begin() + 12);
    std::copy(to.begin(), to.end(), p.begin() + 16);
    for (size_t i = 20; i < ihl; ++i)
        p[i] = 1; // NOP options
    // Type 8 is the echo request. The code byte after it stays zero from the initial fill.
    p[ihl] = 8;
    Put16(p, ihl + 4, 0xBEEF);
    Put16(p, ihl + 6, sequence);
    // The pattern depends on the position, so a shifted or cut payload shows up. It wraps at 256:
    // byte 96 is 0x00 again.
    for (size_t i = 0; i < data; ++i)
        p[ihl + 8 + i] = uint8_t(0xA0 + i);
    // Sealing comes last because the checksums cover all the fields written above.
    SealIpv4(p);
    return p;
}

// The IPv6 counterpart of Echo4: a fixed 40-byte header directly followed by the ICMPv6 message,
// with no extension headers.
Bytes Echo6(std::array<uint8_t, 16> from, std::array<uint8_t, 16> to, size_t data = 32, uint16_t sequence = 1)
{
    Bytes p(40 + 8 + data, 0);
    p[0] = 0x60;
    // IPv6 counts only what follows the fixed header: 40 for the default 32 data bytes in an
    // 80-byte packet. The IPv4 total length includes the header.
    Put16(p, 4, uint16_t(8 + data));
    p[6] = 58;
    // A hop limit other than the reply's 64, for the same purpose as the TTL in Echo4.
    p[7] = 255;
    std::copy(from.begin(), from.end(), p.begin() + 8);
    std::copy(to.begin(), to.end(), p.begin() + 24);
    p[40] = 128;
    Put16(p, 44, 0xCAFE);
    Put16(p, 46, sequence);
    for (size_t i = 0; i < data; ++i)
        p[48 + i] = uint8_t(i);
    SealIpv6(p);
    return p;
}

// What the reply must be: addresses swapped, TTL 64, the reply type, fresh checksums.
Bytes ExpectedReply(const Bytes& request)
{
    // Working on a copy of the request keeps the identification, options, identifier, sequence and
    // data as they were, so the comparison also demands that the reply preserves them.
    Bytes r = request;
    if ((r[0] >> 4) == 4)
    {
        // Source at 12 to 15 and destination at 16 to 19 change places.
        std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
        r[8] = 64;
        // The type byte follows the header, whose length is taken from the packet, so a request
        // with options is handled too. Type 0 is the ICMPv4 echo reply.
        r[size_t(r[0] & 0xF) * 4] = 0;
        SealIpv4(r);
    }
    else
    {
        // The same exchange for the 16-byte addresses at 8 and 24. Type 129 below is the ICMPv6
        // echo reply.
        std::swap_ranges(r.begin() + 8, r.begin() + 24, r.begin() + 24);
        r[7] = 64;
        r[40] = 129;
        SealIpv6(r);
    }
    return r;
}

// ---- The host's uplink framings ---------------------------------------------------------------

Bytes HostUplink(const UplinkFormat& f, const std::vector<Bytes>& packets, uint16_t sequence = 0)
{
    std::vector<Bytes> payloads;
    for (const Bytes& ip : packets)
    {
        Bytes p;
        if (f.qosHeaderSize != 0)
        {
            p = {1, 0, 7, 0, 0, 0};
            // A 6-byte header is the list as it stands; an 8-byte one gets two zero bytes more.
            p.resize(f.qosHeaderSize, 0);
        }
        p.insert(p.end(), ip.begin(), ip.end());
        payloads.push_back(p);
    }
    Bytes out;
    switch (f.framing)
    {
    case UplinkFraming::RawIp:
        // Raw IP has no lengths to separate packets, so a transfer carries just the first one;
        // callers pass one at a time. An empty list throws here.
        return payloads.at(0);
    case UplinkFraming::Tlp:
        for (const Bytes& p : payloads)
        {
            // The little-endian length counts the QoS header and the packet but not these two
            // bytes themselves.
            out.insert(out.end(), {uint8_t(p.size()), uint8_t(p.size() >> 8)});
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    case UplinkFraming::Rmux:
        for (const Bytes& p : payloads)
        {
            // Fills the payload up to a multiple of four. For 65 bytes the remainder is 1 and the
            // pad 3; the outer % 4 turns the 4 that an already aligned size would give into 0.
            const uint8_t pad = uint8_t((4 - p.size() % 4) % 4);
            const size_t length = p.size() + pad;
            // The length is big-endian here and includes the padding: 65 bytes with 3 of padding
            // are announced as 68, and the receiver subtracts the first byte to get the packet's
            // end.
            out.insert(out.end(), {pad, f.muxId, uint8_t(length >> 8), uint8_t(length)});
            out.insert(out.end(), p.begin(), p.end());
            out.insert(out.end(), pad, 0);
        }
        return out;
    case UplinkFraming::Ntb16:
    {
        // The block's length (bytes 8 and 9) and the index of its datagram table (10 and 11) are
        // left zero here and filled in once the sizes are known.
        out = {'N', 'C', 'M', 'H', 12, 0, uint8_t(sequence), uint8_t(sequence >> 8), 0, 0, 0, 0};
        Bytes table;
        for (const Bytes& p : payloads)
        {
            // The index is the block's size before the datagram is appended, so the entry has to
            // be made first. Packets of 65 and 104 bytes get the indices 12 and 77; no alignment
            // is applied.
            table.insert(table.end(), {uint8_t(out.size()), uint8_t(out.size() >> 8), uint8_t(p.size()),
                                       uint8_t(p.size() >> 8)});
            out.insert(out.end(), p.begin(), p.end());
        }
        // The 12 extra bytes are the signature (4), the length (2), the next table's index (2) and
        // the zero entry that ends the table (4). Two datagrams give 8 + 12 = 20.
        const size_t ndp = out.size(), length = table.size() + 12;
        out.insert(out.end(), f.ndpSignature.begin(), f.ndpSignature.end());
        out.insert(out.end(), {uint8_t(length), uint8_t(length >> 8), 0, 0});
        out.insert(out.end(), table.begin(), table.end());
        out.insert(out.end(), {0, 0, 0, 0});
        // With packets of 65 and 104 bytes the table sits at 181 and the block is 181 + 20 = 201
        // bytes long.
        out[8] = uint8_t(out.size()), out[9] = uint8_t(out.size() >> 8);
        out[10] = uint8_t(ndp), out[11] = uint8_t(ndp >> 8);
        return out;
    }
    }
    return out;
}

// ---- The host's downlink deframing ------------------------------------------------------------

struct Deframed
{
    std::vector<Bytes> packets;
    std::vector<std::string> problems;
    std::vector<uint16_t> sequences; // NTB16
};

// Takes the transfers in the order they were read and undoes the framing. Raw IP, RMUX and NTB16
// are decoded one transfer at a time; TLP bytes are only gathered in the loop and decoded after
// it.
Deframed HostDownlink(const DownlinkFormat& f, const std::vector<Bytes>& transfers)
{
    Deframed d;
    auto problem = [&](std::string p) { d.problems.push_back(std::move(p)); };
    Bytes stream;
    for (const Bytes& t : transfers)
    {
        switch (f.framing)
        {
        case DownlinkFraming::RawIp:
            d.packets.push_back(t);
            break;
        case DownlinkFraming::Tlp:
            // A TLP packet may begin in one transfer and end in a later one, so transfer
            // boundaries carry no meaning for it and the bytes are joined first.
            stream.insert(stream.end(), t.begin(), t.end());
            break;
        case DownlinkFraming::Rmux:
            for (size_t at = 0; at < t.size();)
            {
                if (t.size() - at < 4)
                {
                    problem("RMUX header cut");
                    break;
                }
                // The padding is the low six bits of the first byte plus the agreed minimum, and
                // the length includes it. With a minimum of 2, a field of 1 means three bytes to
                // drop from the end.
                const size_t pad = (t[at] & 0x3F) + f.rmuxMinPadding, length = size_t(t[at + 2]) << 8 | t[at + 3];
                // Refuses a frame with the top bit set, another mux id, more padding than length,
                // or an end beyond this transfer. The length < pad test keeps the subtraction
                // below from wrapping.
                if (t[at] & 0x80 || t[at + 1] != f.muxId || length < pad || t.size() - at - 4 < length)
                {
                    problem("RMUX frame header at " + std::to_string(at));
                    // Leaves the frame loop only. Without a sound length the next frame cannot be
                    // found, but the following transfer is decoded afresh.
                    break;
                }
                d.packets.emplace_back(t.begin() + at + 4, t.begin() + at + 4 + length - pad);
                at += 4 + length;
            }
            break;
        case DownlinkFraming::Ntb16:
        {
            // The size test has to come first, since the others read fixed offsets in the 12-byte
            // header. The block length must equal the transfer exactly, so one transfer holds one
            // block.
            if (t.size() < 12 || !std::equal(t.begin(), t.begin() + 4, "NCMH") || Le16(t, 4) != 12 ||
                Le16(t, 8) != t.size())
            {
                problem("NTH16");
                break;
            }
            d.sequences.push_back(Le16(t, 6));
            // Datagram tables form a chain through the index at offset 6 of each; zero ends it.
            // Indices count from the start of the block.
            for (size_t ndp = Le16(t, 10); ndp != 0;)
            {
                if (ndp + 8 > t.size())
                {
                    problem("NDP16 index");
                    break;
                }
                if (!std::equal(f.ndpSignature.begin(), f.ndpSignature.end(), t.begin() + ndp))
                    problem("NDP16 signature at " + std::to_string(ndp));
                const size_t end = ndp + Le16(t, ndp + 4);
                // The entries end at the table's stated length or at an index of zero, whichever
                // comes first. Index zero cannot name a datagram because the block header lies
                // there.
                for (size_t pair = ndp + 8; pair + 4 <= end && Le16(t, pair) != 0; pair += 4)
                {
                    const size_t index = Le16(t, pair), length = Le16(t, pair + 2);
                    if (index + length > t.size())
                    {
                        problem("datagram past the block");
                        break;
                    }
                    d.packets.emplace_back(t.begin() + index, t.begin() + index + length);
                }
                ndp = Le16(t, ndp + 6);
            }
            break;
        }
        }
    }
    for (size_t at = 0; at < stream.size();)
    {
        // Only the low 11 bits are the length, so a packet can have at most 2047 bytes.
        // ReplyTheDownlinkCannotCarryIsRecorded goes beyond that limit.
        const size_t length = Le16(stream, at) & 0x7FF;
        if (stream.size() - at - 2 < length)
        {
            problem("TLP packet cut");
            break;
        }
        d.packets.emplace_back(stream.begin() + at + 2, stream.begin() + at + 2 + length);
        at += 2 + length;
    }
    return d;
}

// ---- The fixture: a configured device whose network function's bulk IN the replies go to ------

constexpr size_t kNetFunction = 3; // the built-in profile's network function
// Bit 7 of a USB endpoint address marks the IN direction, so these are endpoint 5 IN and endpoint
// 4 OUT. FixtureTargetsTheNetworkFunction compares them with the built-in profile.
constexpr uint8_t kNetIn = 0x85;
constexpr uint8_t kNetOut = 0x04;

class NetworkTest : public ::testing::Test
{
  protected:
    // The device is initialised before this body runs, so every test starts with it configured and
    // its endpoints ready for use.
    NetworkTest() { test::Configure(device_); }

    // Everything queued on the network function's bulk IN, one transfer a read.
    std::vector<Bytes> Downlink(size_t transferSize = 65536)
    {
        std::vector<Bytes> transfers;
        while (device_.QueuedInBytes(kNetIn) != 0)
            transfers.push_back(test::Read(device_, kNetIn, transferSize));
        return transfers;
    }

    UsbDevice device_{BuiltInProfile()};
};

TEST_F(NetworkTest, FixtureTargetsTheNetworkFunction)
{
    // Stops here if the function does not exist, before the index below would go past the vector.
    ASSERT_GT(device_.layout().functions.size(), kNetFunction);
    const FunctionLayout& f = device_.layout().functions[kNetFunction];
    EXPECT_EQ(f.role, FunctionRole::Network);
    EXPECT_EQ(f.bulkIn, kNetIn);
    EXPECT_EQ(f.bulkOut, kNetOut);
}

// One combination of uplink framing, QoS header size and downlink framing. `name` becomes the
// test's suffix, where googletest accepts only letters, digits and underscores.
struct FramingCase
{
    const char* name;
    UplinkFraming uplink;
    uint8_t qos;
    DownlinkFraming downlink;
};

class NetworkFraming : public NetworkTest, public ::testing::WithParamInterface<FramingCase>
{
  protected:
    // Both helpers build their format from the current parameter at each call, so the Network and
    // the host-side functions work from equal but separate copies.
    static UplinkFormat Up()
    {
        UplinkFormat f;
        f.framing = GetParam().uplink;
        f.qosHeaderSize = GetParam().qos;
        f.muxId = 0x81;
        f.ndpSignature = UplinkFormat::MbimSignature(0x81);
        return f;
    }
    static DownlinkFormat Down()
    {
        DownlinkFormat f;
        f.framing = GetParam().downlink;
        f.muxId = 0x81;
        // A nonzero minimum makes the deframer add it to the padding field. A sender that ignored
        // it would leave packets of the wrong length.
        f.rmuxMinPadding = 2;
        f.transferSize = 4096;
        f.ndpSignature = {'I', 'P', 'S', 0x81};
        return f;
    }
};

TEST_P(NetworkFraming, EchoRequestsOfBothFamiliesAreAnsweredInTheGrantedDownlink)
{
    Network network(Up(), Down());
    network.SetSession(DualStack());
    // 37 data bytes make an odd 65-byte packet, which needs RMUX padding and an odd-length
    // checksum when no QoS header is added. 56 bytes make 104 for IPv6, already a multiple of
    // four.
    const Bytes v4 = Echo4(kSession4, kRemote4, 37);
    const Bytes v6 = Echo6(kSession6, kRemote6, 56);
    const bool single = GetParam().uplink == UplinkFraming::RawIp;

    // Raw IP takes one packet a transfer, so it needs two transfers for the two families. The
    // other framings carry both in the first and use the second to show that a following transfer
    // works too.
    if (single)
    {
        network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(Up(), {v4}));
        network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(Up(), {v6}));
    }
    else
    {
        network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(Up(), {v4, v6}, 0));
        // An NTB16 uplink must count its blocks up, hence 1 after 0; the other framings ignore the
        // number.
        network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(Up(), {v4}, 1));
    }

    const std::vector<Bytes> transfers = Downlink();
    const Deframed d = HostDownlink(Down(), transfers);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    std::vector<Bytes> expected = {ExpectedReply(v4), ExpectedReply(v6)};
    if (!single)
        expected.push_back(ExpectedReply(v4));
    EXPECT_EQ(d.packets, expected);
    // Two holds in both branches: one reply in each transfer for raw IP, or two replies in the
    // first and one in the second.
    EXPECT_EQ(transfers.size(), 2u) << "the replies of one uplink transfer travel together";
    if (GetParam().downlink == DownlinkFraming::Ntb16)
    {
        // The downlink blocks carry their own numbers starting from 0, one a transfer.
        EXPECT_EQ(d.sequences, (std::vector<uint16_t>{0, 1}));
    }
    EXPECT_TRUE(network.Unanswered().empty());
}

// Each framing is run with and without a QoS header in front of the uplink packets. The last case
// pairs different framings, which would fail if the downlink's were taken from the uplink's.
INSTANTIATE_TEST_SUITE_P(
    Framings, NetworkFraming,
    ::testing::Values(FramingCase{"RawIp", UplinkFraming::RawIp, 0, DownlinkFraming::RawIp},
                      FramingCase{"RawIpQos8", UplinkFraming::RawIp, 8, DownlinkFraming::RawIp},
                      FramingCase{"Tlp", UplinkFraming::Tlp, 0, DownlinkFraming::Tlp},
                      FramingCase{"TlpQos6", UplinkFraming::Tlp, 6, DownlinkFraming::Tlp},
                      FramingCase{"Rmux", UplinkFraming::Rmux, 0, DownlinkFraming::Rmux},
                      FramingCase{"RmuxQos6", UplinkFraming::Rmux, 6, DownlinkFraming::Rmux},
                      FramingCase{"Ntb16", UplinkFraming::Ntb16, 0, DownlinkFraming::Ntb16},
                      FramingCase{"Ntb16Qos8", UplinkFraming::Ntb16, 8, DownlinkFraming::Ntb16},
                      FramingCase{"TlpUpNtbDown", UplinkFraming::Tlp, 0, DownlinkFraming::Ntb16}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST_F(NetworkTest, ReplyBytesOfAWorkedExample)
{
    // 8 bytes of data; TLP downlink: the little-endian length, then the reply.
    DownlinkFormat down;
    down.framing = DownlinkFraming::Tlp;
    Network network(UplinkFormat{}, down);
    network.SetSession(DualStack());
    // 20 + 8 + 8 = 36 bytes, the 0x24 in both the TLP length and the IPv4 total length below. The
    // request itself is handed over unframed.
    const Bytes request = Echo4(kSession4, kRemote4, 8, 0x0102);

    network.OnUplink(device_, kNetFunction, kNetOut, request);

    const Bytes reply = {
        0x24, 0x00, // TLP: 36 bytes, little-endian
        0x45, 0x00, 0x00, 0x24, 0x12, 0x34, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, // checksum patched below
        192,  0,    2,    53,   10,   64,   0,    7,                            // from the remote
        0x00, 0x00, 0x00, 0x00, 0xBE, 0xEF, 0x01, 0x02,                         // echo reply, id, sequence
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    Bytes expected = reply;
    // SealIpv4 expects the IP header at index 0, so the two TLP bytes are set aside while the
    // checksums are filled in.
    Bytes ip(expected.begin() + 2, expected.end());
    SealIpv4(ip);
    std::copy(ip.begin(), ip.end(), expected.begin() + 2);
    const std::vector<Bytes> transfers = Downlink();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0], expected);
    // Checks the sent bytes without relying on SealIpv4: the header lies at 2 to 21 behind the TLP
    // length, and a range that includes a correct checksum folds to 0.
    EXPECT_EQ(Fold(Words(transfers[0], 2, 22)), 0) << "header checksum";
    EXPECT_EQ(Fold(Words(transfers[0], 22, transfers[0].size())), 0) << "ICMP checksum";
}

TEST_F(NetworkTest, Ipv4OptionsAreKeptInTheReply)
{
    // Four option bytes make the header 24 bytes (first byte 0x46) and move the ICMP type to
    // offset 24, so code that assumed 20 would fail here.
    const Bytes request = Echo4(kSession4, kRemote4, 12, 9, 4);
    EchoOutcome outcome = AnswerEcho(request, DualStack());
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(outcome.reply) << outcome.detail;
    EXPECT_EQ(*outcome.reply, ExpectedReply(request));
}

TEST_F(NetworkTest, WhatIsNotAnsweredAndWhy)
{
    // Changes one byte and leaves the checksums as they were. The cases that need a sound packet
    // with different contents call SealIpv4 again instead.
    auto corrupt = [](Bytes p, size_t at, uint8_t value) {
        p[at] = value;
        return p;
    };
    Bytes udp = Echo4(kSession4, kRemote4);
    udp[9] = 17;
    // Without the new header checksum the case would end in BadHeaderChecksum and never get to the
    // protocol.
    SealIpv4(udp); // a sound header, another protocol
    Bytes reply4 = Echo4(kSession4, kRemote4);
    reply4[20] = 0;
    SealIpv4(reply4);
    Bytes fragment = Echo4(kSession4, kRemote4);
    fragment[6] = 0x20; // more fragments
    SealIpv4(fragment);
    Bytes hopByHop = Echo6(kSession6, kRemote6);
    // No resealing is needed: IPv6 has no header checksum, and the changed next header already
    // means that no ICMPv6 message follows directly.
    hopByHop[6] = 0;
    Bytes short6 = Echo6(kSession6, kRemote6);
    // The length field still says 40 while only 39 bytes follow the header.
    short6.pop_back();
    struct Case
    {
        const char* name;
        Bytes packet;
        SessionAddresses session;
        Unanswerable reason;
    };
    // Each packet should fail for its named reason. Some have a second defect, which fixes the
    // order of the tests: the wrong total length (16 stated, 52 present) and version 5 also spoil
    // the header checksum, yet NotIp is expected. 0x55 keeps a valid header length of 5 words, so
    // its version is what is wrong. The NoSession cases have the other family's address set, so
    // the address is looked up by family.
    const std::vector<Case> cases = {
        {"no IPv4 session", Echo4(kSession4, kRemote4), SessionAddresses{std::nullopt, kSession6},
         Unanswerable::NoSession},
        {"no IPv6 session", Echo6(kSession6, kRemote6), SessionAddresses{kSession4, std::nullopt},
         Unanswerable::NoSession},
        {"IPv4 from another address", Echo4(kRemote4, kSession4), DualStack(), Unanswerable::ForeignSource},
        {"IPv6 from another address", Echo6(kRemote6, kSession6), DualStack(), Unanswerable::ForeignSource},
        {"IPv4 header checksum", corrupt(Echo4(kSession4, kRemote4), 10, 0), DualStack(),
         Unanswerable::BadHeaderChecksum},
        {"ICMP checksum", corrupt(Echo4(kSession4, kRemote4), 30, 0x55), DualStack(), Unanswerable::BadMessageChecksum},
        {"ICMPv6 checksum", corrupt(Echo6(kSession6, kRemote6), 50, 0x55), DualStack(),
         Unanswerable::BadMessageChecksum},
        {"UDP", udp, DualStack(), Unanswerable::NotEcho},
        {"an echo reply", reply4, DualStack(), Unanswerable::NotEcho},
        {"a fragment", fragment, DualStack(), Unanswerable::Fragment},
        {"IPv6 extension header", hopByHop, DualStack(), Unanswerable::NotEcho},
        {"IPv6 length disagrees", short6, DualStack(), Unanswerable::NotIp},
        {"IPv4 total length disagrees", corrupt(Echo4(kSession4, kRemote4), 3, 0x10), DualStack(),
         Unanswerable::NotIp},
        {"version 5", corrupt(Echo4(kSession4, kRemote4), 0, 0x55), DualStack(), Unanswerable::NotIp},
        {"header length 4 bytes", corrupt(Echo4(kSession4, kRemote4), 0, 0x41), DualStack(), Unanswerable::NotIp},
        {"a lone byte", Bytes{0x45}, DualStack(), Unanswerable::NotIp},
        {"empty", Bytes{}, DualStack(), Unanswerable::NotIp},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const EchoOutcome outcome = AnswerEcho(c.packet, c.session);
        EXPECT_FALSE(outcome.reply);
        // Read through the optional on the next line, so a missing reason ends the test here.
        ASSERT_TRUE(outcome.reason);
        EXPECT_EQ(*outcome.reason, c.reason) << outcome.detail;
        EXPECT_FALSE(outcome.detail.empty());
    }
}

TEST_F(NetworkTest, CountsBothWaysAndRecordsTheUnanswered)
{
    UplinkFormat up;
    up.framing = UplinkFraming::Tlp;
    DownlinkFormat down;
    down.framing = DownlinkFraming::Tlp;
    Network network(up, down);
    // Only IPv4 has an address, so the IPv6 packet between the two IPv4 ones is refused while its
    // neighbours are answered.
    network.SetSession(SessionAddresses{kSession4, std::nullopt});
    const Bytes v4 = Echo4(kSession4, kRemote4, 100);
    const Bytes v6 = Echo6(kSession6, kRemote6, 10);

    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4, v6, v4}));
    // The prefix announces five bytes and two follow. The transfer yields no packet, so
    // uplinkPackets stays at 3, but it is recorded as unanswered.
    network.OnUplink(device_, kNetFunction, kNetOut, Bytes{5, 0, 1, 2}); // TLP length past the end

    const NetworkCounters c = network.counters();
    EXPECT_EQ(c.uplinkPackets, 3u);
    // Bytes are those of the IP packets without the TLP prefixes: 2 * 128 + 58 = 314 up and 2 *
    // 128 = 256 down.
    EXPECT_EQ(c.uplinkBytes, 2 * v4.size() + v6.size());
    EXPECT_EQ(c.downlinkPackets, 2u);
    EXPECT_EQ(c.downlinkBytes, 2 * v4.size());
    EXPECT_EQ(c.downlinkTransfers, 1u);
    EXPECT_EQ(c.echoV4, 2u);
    EXPECT_EQ(c.echoV6, 0u);
    // One packet without a session address and one malformed transfer.
    EXPECT_EQ(c.unanswered, 2u);
    const std::vector<UnansweredPacket> u = network.Unanswered();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].reason, Unanswerable::NoSession);
    EXPECT_EQ(u[0].data, v6);
    EXPECT_EQ(u[1].reason, Unanswerable::MalformedTransfer);
    EXPECT_EQ(u[1].data, (Bytes{5, 0, 1, 2}));
    EXPECT_NE(u[1].detail.find("tlp"), std::string::npos) << u[1].detail;
    EXPECT_EQ(HostDownlink(down, Downlink()).packets, (std::vector<Bytes>{ExpectedReply(v4), ExpectedReply(v4)}));

    // Clearing resets the counters and the records together.
    network.Clear();
    EXPECT_EQ(network.counters().uplinkPackets, 0u);
    EXPECT_TRUE(network.Unanswered().empty());
}

// A refused packet's detail describes it against the session it met, even when read after the session
// changed, and the ring keeps only the last `keep` records (reusing the oldest's place).
TEST_F(NetworkTest, RefusedPacketsKeepTheirOwnSessionsDetail)
{
    UplinkFormat up;
    up.framing = UplinkFraming::Tlp;
    // The third argument is how many unanswered records are kept. Two is enough for the third
    // refusal below to push out the first.
    Network network(up, DownlinkFormat{}, 2);
    network.SetSession(SessionAddresses{kSession4, std::nullopt});
    const Bytes v6 = Echo6(kSession6, kRemote6, 10);
    const Bytes foreign4 = Echo4(kRemote4, kRemote4, 20);
    const Bytes foreign6 = Echo6(kRemote6, kRemote6, 30);

    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v6}));
    // The session gains an IPv6 address after v6 was refused. A detail worked out from the current
    // session at reading time would no longer say that the address was missing.
    network.SetSession(DualStack());
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {foreign4}));
    std::vector<UnansweredPacket> u = network.Unanswered();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].reason, Unanswerable::NoSession);
    EXPECT_EQ(u[0].detail, "no IPv6 session address");
    EXPECT_EQ(u[0].data, v6);
    EXPECT_EQ(u[1].reason, Unanswerable::ForeignSource);
    EXPECT_EQ(u[1].detail, "IPv4 source is not the session's address");

    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {foreign6}));
    u = network.Unanswered();
    ASSERT_EQ(u.size(), 2u);
    // Records come oldest first: v6 is gone, foreign4 has moved to the front and foreign6 is last.
    EXPECT_EQ(u[0].data, foreign4);
    EXPECT_EQ(u[1].reason, Unanswerable::ForeignSource);
    EXPECT_EQ(u[1].detail, "IPv6 source is not the session's address");
    EXPECT_EQ(u[1].data, foreign6);
    // The counter covers all refusals, including the one no longer in the ring.
    EXPECT_EQ(network.counters().unanswered, 3u);
}

// A large refused packet keeps only its first kUnansweredKeep bytes and its length, and its detail
// read back is the one the whole packet gets (the decoder refuses lengths that disagree itself).
TEST_F(NetworkTest, LargeRefusedPacketKeepsItsHeadersAndTheWholePacketsDetail)
{
    auto corrupt = [](Bytes p, size_t at) {
        // Exclusive-or with a nonzero value changes the byte whatever it was, so the packet is
        // sure to be damaged.
        p[at] ^= 0x5A;
        return p;
    };
    auto udp = [](Bytes p) {
        p[9] = 17;
        SealIpv4(p);
        return p;
    };
    // Twelve option bytes make a 32-byte header and a packet of 1440 bytes; the IPv6 one has 1448.
    // Both fit the 2047-byte limit of TLP.
    const Bytes echo4 = Echo4(kSession4, kRemote4, 1400, 1, 12);
    const Bytes echo6 = Echo6(kSession6, kRemote6, 1400);
    struct Case
    {
        const char* name;
        Bytes packet;
        Unanswerable reason;
    };
    const Case cases[] = {
        {"ICMP checksum past the kept bytes", corrupt(echo4, 1000), Unanswerable::BadMessageChecksum},
        {"ICMPv6 checksum past the kept bytes", corrupt(echo6, 1000), Unanswerable::BadMessageChecksum},
        {"IPv4 header checksum", corrupt(echo4, 8), Unanswerable::BadHeaderChecksum},
        {"UDP", udp(echo4), Unanswerable::NotEcho},
        {"foreign IPv4 source", Echo4(kRemote4, kRemote4, 1400), Unanswerable::ForeignSource},
    };
    UplinkFormat up;
    up.framing = UplinkFraming::Tlp;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new Network for each case, so that index 0 is this case's record.
        Network network(up);
        network.SetSession(DualStack());
        network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {c.packet}));
        const std::vector<UnansweredPacket> u = network.Unanswered();
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].reason, c.reason);
        // `size` is the length of the packet as it arrived, while `data` holds just its beginning.
        EXPECT_EQ(u[0].size, c.packet.size());
        EXPECT_EQ(u[0].data, Bytes(c.packet.begin(), c.packet.begin() + kUnansweredKeep));
        // The complete packet is judged directly against the same session to get the reason and
        // detail that the shortened record must match.
        const EchoOutcome whole = AnswerEcho(c.packet, DualStack());
        EXPECT_EQ(whole.reason, c.reason);
        EXPECT_EQ(u[0].detail, whole.detail);
        EXPECT_FALSE(u[0].detail.empty());
    }
}

TEST_F(NetworkTest, ReplyTheDownlinkCannotCarryIsRecorded)
{
    DownlinkFormat down;
    down.framing = DownlinkFraming::Tlp; // at most 2047 bytes a packet
    Network network(UplinkFormat{}, down);
    network.SetSession(DualStack());

    // The reply would have 20 + 8 + 3000 = 3028 bytes. The uplink is raw IP here, so the request
    // itself gets through and the limit met is the downlink's.
    network.OnUplink(device_, kNetFunction, kNetOut, Echo4(kSession4, kRemote4, 3000));

    EXPECT_EQ(device_.QueuedInBytes(kNetIn), 0u);
    ASSERT_EQ(network.Unanswered().size(), 1u);
    EXPECT_EQ(network.Unanswered()[0].reason, Unanswerable::TooLarge);
    // The echo counter counts replies that went out, not requests understood, so it stays at zero.
    EXPECT_EQ(network.counters().echoV4, 0u);
}

TEST_F(NetworkTest, TlpRepliesLongerThanTheHostsReadAreCutAtItsSize)
{
    UplinkFormat up;
    up.framing = UplinkFraming::Tlp;
    DownlinkFormat down;
    down.framing = DownlinkFraming::Tlp;
    down.transferSize = 512;
    Network network(up, down);
    network.SetSession(DualStack());
    const Bytes v4 = Echo4(kSession4, kRemote4, 1000);

    // Each reply is 1028 bytes plus a 2-byte length, 2060 for both. Cut at 512 that is four full
    // transfers and one of 12 bytes.
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4, v4}));

    const std::vector<Bytes> transfers = Downlink(512);
    ASSERT_GE(transfers.size(), 4u);
    // A transfer shorter than the read size ends the host's read, so only the last may be short.
    for (size_t i = 0; i + 1 < transfers.size(); ++i)
        EXPECT_EQ(transfers[i].size(), 512u);
    EXPECT_LT(transfers.back().size(), 512u);
    // The second packet starts at offset 1030, inside the third transfer, so this passes only if
    // the cut pieces join without gaps.
    EXPECT_EQ(HostDownlink(down, transfers).packets, (std::vector<Bytes>{ExpectedReply(v4), ExpectedReply(v4)}));
}

// RMUX frames may not run past the end of the host's read: replies that do not fit one transfer
// go out in several, each holding whole frames.
TEST_F(NetworkTest, RmuxRepliesAreSplitAtFrameBoundariesWithinTheHostsRead)
{
    UplinkFormat up;
    up.framing = UplinkFraming::Tlp;
    DownlinkFormat down;
    down.framing = DownlinkFraming::Rmux;
    down.muxId = 0x81;
    down.transferSize = 2048;
    Network network(up, down);
    network.SetSession(DualStack());
    const Bytes v4 = Echo4(kSession4, kRemote4, 1000);

    // Each frame is 1028 + 4 = 1032 bytes with no padding needed. Two would take 2064, 16 more
    // than the read, so each reply travels alone.
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4, v4, v4}));

    const std::vector<Bytes> transfers = Downlink(2048);
    ASSERT_EQ(transfers.size(), 3u) << "two frames of 1032 bytes do not fit one 2048-byte read";
    for (const Bytes& transfer : transfers)
    {
        EXPECT_LE(transfer.size(), 2048u);
        // Every transfer is deframed by itself. Decoding them together would also report a split
        // frame, but not show that each transfer stands alone.
        EXPECT_EQ(HostDownlink(down, {transfer}).packets, (std::vector<Bytes>{ExpectedReply(v4)}));
    }
}

TEST_F(NetworkTest, NtbSequenceOfTheUplinkIsFollowed)
{
    UplinkFormat up;
    up.framing = UplinkFraming::Ntb16;
    // The first block is expected to carry this number; each later one must be one higher.
    up.firstSequence = 5;
    Network network(up, DownlinkFormat{});
    network.SetSession(DualStack());
    const Bytes v4 = Echo4(kSession4, kRemote4);

    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4}, 5));
    // The packet inside is sound, but the gap makes the whole block malformed, so it is recorded
    // and not answered.
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4}, 7)); // 6 skipped

    EXPECT_EQ(network.counters().echoV4, 1u);
    ASSERT_EQ(network.Unanswered().size(), 1u);
    EXPECT_EQ(network.Unanswered()[0].reason, Unanswerable::MalformedTransfer);
}

TEST(NetworkFormats, AGrantMeansTheseFormats)
{
    // Inputs first, expected formats after them. An empty `qosFormat` or `signature` means that
    // the setting was not given.
    struct Case
    {
        const char* name;
        uint32_t uplink, downlink;
        bool qos;
        std::optional<uint32_t> qosFormat;
        std::optional<uint32_t> signature;
        UplinkFraming up;
        uint8_t qosSize;
        std::array<uint8_t, 4> ndp;
        DownlinkFraming down;
    };
    const std::array<uint8_t, 4> ips81 = {'I', 'P', 'S', 0x81};
    const std::array<uint8_t, 4> vndp = {'V', 'N', 'D', 'P'};
    // Signatures are little-endian numbers: 0x50444E56 is stored as 56 4E 44 50, "VNDP". For
    // 0x00535049, "IPS" and a zero byte, the last byte becomes the mux id 0x81. The QoS header is
    // 6 bytes without a format and 8 with format 2, but 0 when it was not granted, even if a
    // format is given.
    const Case cases[] = {
        {"none", rpx::AggregationNone, rpx::AggregationNone, false, {}, {}, UplinkFraming::RawIp, 0, ips81,
         DownlinkFraming::RawIp},
        {"TLP with the 6-byte QoS header", rpx::AggregationTlp, rpx::AggregationTlp, true, {}, {},
         UplinkFraming::Tlp, 6, ips81, DownlinkFraming::Tlp},
        {"RMUX with the 8-byte QoS header", rpx::AggregationRmux, rpx::AggregationRmux, true, 2u, {},
         UplinkFraming::Rmux, 8, ips81, DownlinkFraming::Rmux},
        {"MBIM", rpx::AggregationMbim, rpx::AggregationMbim, false, {}, 0x00535049u, UplinkFraming::Ntb16, 0, ips81,
         DownlinkFraming::Ntb16},
        {"NCM with a vendor signature", rpx::AggregationNcm, rpx::AggregationNcm, false, {}, 0x50444E56u,
         UplinkFraming::Ntb16, 0, vndp, DownlinkFraming::Ntb16},
        {"TLP up, none down", rpx::AggregationTlp, rpx::AggregationNone, false, 1u, {}, UplinkFraming::Tlp, 0,
         ips81, DownlinkFraming::RawIp},
        // Without a signature in the answer the host writes "IPS" for MBIM and its own for NCM.
        {"MBIM, no signature granted", rpx::AggregationMbim, rpx::AggregationMbim, false, {}, {},
         UplinkFraming::Ntb16, 0, ips81, DownlinkFraming::Ntb16},
        {"NCM, no signature granted", rpx::AggregationNcm, rpx::AggregationNcm, false, {}, {}, UplinkFraming::Ntb16,
         0, vndp, DownlinkFraming::Ntb16},
        // The downlink's signature follows the downlink's grant.
        {"TLP up, MBIM down", rpx::AggregationTlp, rpx::AggregationMbim, false, {}, {}, UplinkFraming::Tlp, 0, ips81,
         DownlinkFraming::Ntb16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        rpx::DataFormatGrant grant;
        grant.uplink = c.uplink;
        grant.downlink = c.downlink;
        grant.qosHeader = c.qos;
        DataFormatSettings settings;
        settings.qosHeaderFormat = c.qosFormat;
        settings.ndpSignature = c.signature;
        const UplinkFormat up = UplinkFormatFor(grant, settings, 0x81);
        EXPECT_EQ(up.framing, c.up);
        EXPECT_EQ(up.qosHeaderSize, c.qosSize);
        EXPECT_EQ(up.ndpSignature, c.ndp);
        EXPECT_EQ(up.muxId, 0x81);
        const DownlinkFormat down = DownlinkFormatFor(grant, settings, 0x81);
        EXPECT_EQ(down.framing, c.down);
        EXPECT_EQ(down.muxId, 0x81);
        // The signature has a meaning only in NTB16 blocks, so the downlink's is not compared for
        // the other framings.
        if (c.down == DownlinkFraming::Ntb16)
        {
            EXPECT_EQ(down.ndpSignature, c.ndp) << "the blocks carry the granted signature";
        }
    }
}

TEST_F(NetworkTest, FollowingSourcesPicksUpTheGrantAndTheSession)
{
    Network network;
    std::optional<rpx::DataFormatGrant> grant;
    SessionAddresses session;
    Network::Sources sources;
    // The lambdas capture by reference, so the changes to `grant` and `session` below reach the
    // network without another Follow. These locals have to stay alive as long as packets are
    // handed in.
    sources.grant = [&] { return grant; };
    sources.session = [&] { return session; };
    network.Follow(sources);
    const Bytes v4 = Echo4(kSession4, kRemote4);

    // With no grant the packet is taken as raw IP. It is decoded and then refused for the missing
    // address, which is NoSession and not MalformedTransfer.
    network.OnUplink(device_, kNetFunction, kNetOut, v4);
    EXPECT_EQ(network.Unanswered().back().reason, Unanswerable::NoSession);

    session.ipv4 = kSession4;
    rpx::DataFormatGrant tlp;
    tlp.uplink = rpx::AggregationTlp;
    tlp.downlink = rpx::AggregationTlp;
    grant = tlp;
    UplinkFormat up;
    up.framing = UplinkFraming::Tlp;
    // The host now frames with TLP as well. The network has to take up the new grant before it
    // decodes this transfer, or the length prefix would be read as part of the packet.
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4}));

    EXPECT_EQ(network.uplinkFormat().framing, UplinkFraming::Tlp);
    EXPECT_EQ(network.downlinkFormat().framing, DownlinkFraming::Tlp);
    EXPECT_EQ(network.counters().echoV4, 1u);
    DownlinkFormat down;
    down.framing = DownlinkFraming::Tlp;
    EXPECT_EQ(HostDownlink(down, Downlink()).packets, std::vector<Bytes>{ExpectedReply(v4)});
}

TEST_F(NetworkTest, FollowingSourcesTakesTheBoundMuxId)
{
    Network network;
    rpx::DataFormatGrant rmux;
    rmux.uplink = rpx::AggregationRmux;
    rmux.downlink = rpx::AggregationRmux;
    std::optional<uint8_t> muxId = 0x81;
    Network::Sources sources;
    sources.grant = [&] { return std::optional<rpx::DataFormatGrant>(rmux); };
    sources.session = [] {
        SessionAddresses session;
        session.ipv4 = kSession4;
        return session;
    };
    // The mux id has a source of its own because it can change while the grant stays the same. The
    // previous test leaves this source unset.
    sources.muxId = [&] { return muxId; };
    network.Follow(sources);
    const Bytes v4 = Echo4(kSession4, kRemote4);
    UplinkFormat up;
    up.framing = UplinkFraming::Rmux;
    up.muxId = 0x81;
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4}));
    EXPECT_EQ(network.uplinkFormat().muxId, 0x81);
    EXPECT_EQ(network.downlinkFormat().muxId, 0x81);
    EXPECT_EQ(network.counters().echoV4, 1u);

    // The same grant with another binding: the frames of the new mux id are the session's.
    muxId = 0x82;
    // The host's frames have to carry the new id too, as the network accepts only the id currently
    // bound.
    up.muxId = 0x82;
    network.OnUplink(device_, kNetFunction, kNetOut, HostUplink(up, {v4}));
    EXPECT_EQ(network.uplinkFormat().muxId, 0x82);
    // The count is cumulative: one reply under each mux id.
    EXPECT_EQ(network.counters().echoV4, 2u);
}

TEST(ModemNetwork, OffByDefaultTheFunctionLoopsItsUplinkBack)
{
    Modem modem;
    test::Configure(modem.usb());
    // network() is null until UseNetwork is called, so callers have to test it first.
    EXPECT_EQ(modem.network(), nullptr);
    const Bytes v4 = Echo4(kSession4, kRemote4);

    ASSERT_EQ(modem.usb().WriteOut(kNetOut, v4).outcome, Outcome::Done);

    EXPECT_EQ(test::Read(modem.usb(), kNetIn, 4096), v4) << "the loopback sends the request itself back";
}

TEST(ModemNetwork, UseNetworkPutsTheNetworkBehindTheDataFunction)
{
    Modem modem;
    test::Configure(modem.usb());
    Network& network = modem.UseNetwork();
    // A second call returns the same object, so the reference and its counters stay valid.
    EXPECT_EQ(&modem.UseNetwork(), &network);
    EXPECT_EQ(modem.network(), &network);

    ASSERT_EQ(modem.usb().WriteOut(kNetOut, Echo4(kSession4, kRemote4)).outcome, Outcome::Done);

    EXPECT_EQ(modem.usb().QueuedInBytes(kNetIn), 0u) << "nothing loops back";
    // The packet did reach the network, which tells a refusal from a packet that was lost on the
    // way.
    EXPECT_EQ(network.counters().uplinkPackets, 1u);
    ASSERT_EQ(network.Unanswered().size(), 1u);
    EXPECT_EQ(network.Unanswered()[0].reason, Unanswerable::NoSession) << "no packet-data session is up";
}

// The whole wiring: a client of the packet-data service starts a session, and the network answers
// echo requests from the session's address (the profile's); no data format was granted, so both
// ways are raw IP.
TEST(ModemNetwork, AnswersTheSessionThePacketDataServiceStarted)
{
    Modem modem;
    test::Configure(modem.usb());
    Network& network = modem.UseNetwork();
    constexpr uint16_t kControlInterface = 4;
    uint16_t transaction = 0;
    // Sends one request with a single message and returns all packets that come back parsed. Each
    // call takes the next transaction id, starting at 1.
    auto ask = [&](uint8_t service, uint8_t client, uint16_t id, std::vector<rpx::Tlv> tlvs) {
        rpx::Packet p;
        p.service = service;
        p.clientId = client;
        p.transactionId = ++transaction;
        p.messages.push_back({id, std::move(tlvs)});
        std::vector<rpx::Packet> answers;
        for (const auto& bytes : modem.rpx().HandleCommand(kControlInterface, rpx::Build(p)))
            answers.push_back(rpx::Parse(bytes).packet);
        return answers;
    };
    std::vector<rpx::Packet> granted =
        ask(rpx::kControlService, 0, rpx::GetClientId, {rpx::Tlv::U8(rpx::kControlTlvMain, rpx::kPacketDataService)});
    ASSERT_EQ(granted.size(), 1u);
    // The pointer leads into `granted`, which therefore has to live until value[1] has been used
    // below.
    const rpx::Tlv* id = granted[0].messages.at(0).Find(rpx::kControlTlvMain);
    ASSERT_TRUE(id != nullptr && id->value.size() == 2);
    // The second byte of the answer is the client id that the start request must use. This checks
    // only that something came back; that the session is really up is shown by the echo reply at
    // the end.
    ASSERT_FALSE(ask(rpx::kPacketDataService, id->value[1], rpx::StartNetworkMessage, {}).empty());
    // The source address is read from the profile, so the test still holds if the profile's
    // address changes.
    const std::array<uint8_t, 4> session = modem.profile().rpx.packetData.ipv4Address;
    const Bytes request = Echo4(session, kRemote4);

    ASSERT_EQ(modem.usb().WriteOut(kNetOut, request).outcome, Outcome::Done);

    // Comparing with ExpectedReply also rules out the loopback, which would return the request
    // unchanged.
    EXPECT_EQ(test::Read(modem.usb(), kNetIn, 4096), ExpectedReply(request));
    EXPECT_EQ(network.counters().echoV4, 1u);
    EXPECT_TRUE(network.Unanswered().empty());
}

} // namespace
