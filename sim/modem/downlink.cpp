// The modem's downlink framers (see downlink.h).
#include "sim/modem/downlink.h"

#include <algorithm>
#include <stdexcept>

#include "sim/modem/usbdevice.h"

namespace sim::modem::downlink
{

namespace
{

// Builds test packets, packs packets into the transfers of each downlink framing and queues those
// transfers on a bulk-IN endpoint. The framers are free functions with no shared state: they take
// packets and sizes, check them and return finished buffers, so a caller that needs a running
// NTB16 sequence has to carry it itself. They refuse sizes a length field cannot hold with
// std::invalid_argument rather than cutting them. QueueTransfers is the last step and picks a ZLP
// policy from each transfer's length.
constexpr size_t kRmuxHeader = 4;
constexpr uint8_t kRmuxCommand = 0x80;
constexpr uint8_t kRmuxPadMask = 0x3F;
constexpr size_t kRmuxCommandPayload = 16;
constexpr size_t kTlpMaxPacket = 0x7FF;
constexpr size_t kNth16Size = 12;
constexpr size_t kNdp16Header = 8;
constexpr size_t kNdp16Pair = 4;
constexpr size_t kIpv4Header = 20;

void PutLe16(Bytes& b, size_t at, size_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void PutBe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

} // namespace

size_t RmuxFrameSize(size_t payloadSize, uint8_t padCount, uint32_t minPadding)
{
    return kRmuxHeader + payloadSize + padCount + minPadding;
}

void AppendRmuxFrame(Bytes& out, uint8_t muxId, std::span<const uint8_t> payload, uint8_t padCount,
                     uint32_t minPadding, bool command)
{
    // Both checks come before out grows, so a refused frame leaves it as it was. A count of 64 or
    // more would run into the flag bits above the pad field.
    if (padCount > kRmuxPadMask)
        throw std::invalid_argument("RMUX pad count above 63");
    // The length field leaves out the 4-byte header: 61 payload bytes, pad count 3 and no minimum
    // padding give 64, written as 0x00 0x40.
    const size_t length = RmuxFrameSize(payload.size(), padCount, minPadding) - kRmuxHeader;
    if (length > 0xFFFF)
        throw std::invalid_argument("RMUX frame longer than 65535");
    const size_t at = out.size();
    // The zero fill already provides the padding behind the payload. Growing may move the buffer,
    // so payload must not point into out.
    out.resize(at + kRmuxHeader + length, 0);
    out[at] = uint8_t((command ? kRmuxCommand : 0) | padCount);
    out[at + 1] = muxId;
    out[at + 2] = uint8_t(length >> 8);
    out[at + 3] = uint8_t(length);
    std::copy(payload.begin(), payload.end(), out.begin() + ptrdiff_t(at + kRmuxHeader));
}

Bytes RmuxFrameBytes(const RmuxFrame& frame)
{
    Bytes out;
    AppendRmuxFrame(out, frame.muxId, frame.payload, frame.padCount, frame.minPadding, frame.command);
    return out;
}

Bytes FrameRmux(std::span<const RmuxFrame> frames)
{
    size_t total = 0;
    for (const RmuxFrame& f : frames)
        total += RmuxFrameSize(f.payload.size(), f.padCount, f.minPadding);
    Bytes out;
    out.reserve(total);
    for (const RmuxFrame& f : frames)
        AppendRmuxFrame(out, f.muxId, f.payload, f.padCount, f.minPadding, f.command);
    return out;
}

Bytes RmuxCommandPayload(uint8_t command, uint8_t type, uint32_t transactionId, uint32_t echo)
{
    Bytes p(kRmuxCommandPayload, 0);
    p[0] = command;
    p[1] = uint8_t(type & 0x3);
    PutBe32(p, 4, transactionId);
    PutBe32(p, 8, echo);
    PutBe32(p, 12, 0xFFFFFFFFu);
    return p;
}

// front() exists even without packets, because FrameTlpTransfers pushes its last transfer
// unconditionally; the result is then empty.
Bytes FrameTlpStream(std::span<const Bytes> packets)
{
    // One transfer that never fills: the whole stream.
    return std::move(FrameTlpTransfers(packets, SIZE_MAX).front());
}

std::vector<Bytes> CutStream(std::span<const uint8_t> stream, size_t transferSize)
{
    if (transferSize == 0)
        throw std::invalid_argument("transfer size 0");
    std::vector<Bytes> out;
    size_t at = 0;
    // At an exact multiple the loop takes everything and the last transfer is empty: 1024 bytes at
    // 512 give 512, 512 and 0, while 1000 give 512 and 488.
    while (stream.size() - at >= transferSize)
    {
        out.emplace_back(stream.begin() + at, stream.begin() + at + transferSize);
        at += transferSize;
    }
    out.emplace_back(stream.begin() + at, stream.end()); // shorter: ends the aggregate
    return out;
}

std::vector<Bytes> FrameTlpTransfers(std::span<const Bytes> packets, size_t transferSize)
{
    if (transferSize == 0)
        throw std::invalid_argument("transfer size 0");
    size_t left = 0; // stream bytes not yet placed
    for (const Bytes& p : packets)
    {
        if (p.empty() || p.size() > kTlpMaxPacket)
            throw std::invalid_argument("TLP packet of 1..2047 bytes");
        left += 2 + p.size();
    }
    std::vector<Bytes> out;
    Bytes transfer;
    transfer.reserve(std::min(left, transferSize));
    // Appends bytes of the stream, closing each transfer as it reaches transferSize.
    auto put = [&](const uint8_t* bytes, size_t count)
    {
        while (count != 0)
        {
            const size_t n = std::min(count, transferSize - transfer.size());
            transfer.insert(transfer.end(), bytes, bytes + n);
            bytes += n;
            count -= n;
            left -= n;
            if (transfer.size() == transferSize)
            {
                out.push_back(std::move(transfer));
                transfer = Bytes();
                transfer.reserve(std::min(left, transferSize));
            }
        }
    };
    for (const Bytes& p : packets)
    {
        const uint8_t header[2] = {uint8_t(p.size()), uint8_t(p.size() >> 8)};
        // Header and packet are one stream, so a cut may fall inside either: two 2-byte packets at
        // transfer size 5 give 5 bytes, the last being the second header's first byte, then 3.
        put(header, sizeof(header));
        put(p.data(), p.size());
    }
    out.push_back(std::move(transfer)); // shorter: ends the aggregate
    return out;
}

Bytes FrameNtb16(std::span<const Bytes> packets, NtbOptions options)
{
    // At least 1 even without packets, as the next line divides by it.
    const size_t perNdp = options.datagramsPerNdp == 0 ? std::max<size_t>(packets.size(), 1) : options.datagramsPerNdp;
    // Rounded up: 5 packets at 2 per NDP16 need 3. An empty block still gets one NDP16, holding
    // just the zero pair.
    const size_t ndps = packets.empty() ? 1 : (packets.size() + perNdp - 1) / perNdp;
    // Room for the whole block at once (alignment at most 3 bytes a datagram and an NDP16): a
    // block of large datagrams is not copied again as it grows.
    size_t room = kNth16Size + ndps * (kNdp16Header + (perNdp + 1) * kNdp16Pair + 3);
    for (const Bytes& p : packets)
        room += p.size() + 3;
    Bytes out;
    out.reserve(room);
    out.resize(kNth16Size, 0);
    out[0] = 'N', out[1] = 'C', out[2] = 'M', out[3] = 'H';
    PutLe16(out, 4, kNth16Size);
    PutLe16(out, 6, options.sequence);
    std::vector<std::pair<size_t, size_t>> pairs;
    pairs.reserve(packets.size());
    for (const Bytes& p : packets)
    {
        while (out.size() % 4 != 0)
            out.push_back(0);
        pairs.emplace_back(out.size(), p.size());
        out.insert(out.end(), p.begin(), p.end());
    }
    std::vector<size_t> ndpAt;
    for (size_t n = 0; n < ndps; ++n)
    {
        while (out.size() % 4 != 0)
            out.push_back(0);
        const size_t first = n * perNdp;
        // The inner min keeps the subtraction from wrapping below zero; with 5 packets at 2 per
        // NDP16 the third starts at 4 and takes 1.
        const size_t count = std::min(perNdp, pairs.size() - std::min(first, pairs.size()));
        const size_t at = out.size();
        ndpAt.push_back(at);
        // One pair more than the datagrams: the resize leaves it zero as the terminator, so 2
        // datagrams give 8 + 3 * 4 = 20 bytes.
        const size_t length = kNdp16Header + (count + 1) * kNdp16Pair;
        out.resize(at + length, 0);
        std::copy(options.ndpSignature.begin(), options.ndpSignature.end(), out.begin() + at);
        PutLe16(out, at + 4, length);
        for (size_t k = 0; k < count; ++k)
        {
            PutLe16(out, at + kNdp16Header + k * kNdp16Pair, pairs[first + k].first);
            PutLe16(out, at + kNdp16Header + k * kNdp16Pair + 2, pairs[first + k].second);
        }
    }
    // A next index can be filled in only once the following NDP16 has its place; the last one
    // keeps 0, which ends the chain.
    for (size_t n = 0; n + 1 < ndpAt.size(); ++n)
        PutLe16(out, ndpAt[n] + 6, ndpAt[n + 1]);
    // Offsets and lengths written above were cut to 16 bits, so this check has to stand before the
    // block is returned.
    if (out.size() > 0xFFFF)
        throw std::invalid_argument("NTB16 block longer than 65535");
    PutLe16(out, 8, out.size());
    PutLe16(out, 10, ndpAt.front());
    return out;
}

std::vector<Bytes> FrameNtb16Blocks(std::span<const Bytes> packets, size_t maxBlock, NtbOptions options)
{
    std::vector<Bytes> blocks;
    size_t first = 0;
    while (first < packets.size())
    {
        // Starts at one datagram without a size test, so each round makes progress; one that is
        // too large by itself is caught after framing.
        size_t count = 1;
        // Grow while the block still fits (a pair and 3 bytes of alignment per datagram).
        size_t bytes = kNth16Size + kNdp16Header + 2 * kNdp16Pair + packets[first].size() + 3;
        // For two 100-byte packets the first counts 131 bytes (12 + 8 + 8 + 100 + 3) and the
        // second adds 107, so both share a block from maxBlock 238 up.
        while (first + count < packets.size() &&
               bytes + packets[first + count].size() + kNdp16Pair + 3 <= maxBlock)
        {
            bytes += packets[first + count].size() + kNdp16Pair + 3;
            ++count;
        }
        blocks.push_back(FrameNtb16(packets.subspan(first, count), options));
        if (blocks.back().size() > maxBlock)
            throw std::invalid_argument("a datagram does not fit an NTB16 block");
        ++options.sequence;
        first += count;
    }
    return blocks;
}

std::vector<Bytes> MakePackets(size_t count, size_t size, uint32_t firstId)
{
    if (size < kIpv4Header + 4)
        throw std::invalid_argument("packet shorter than an IPv4 header and an index");
    std::vector<Bytes> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        Bytes p(size, 0);
        const uint32_t index = firstId + uint32_t(i);
        // Version 4 and 5 header words, 20 bytes. Header fields not set below, such as the
        // addresses, stay zero.
        p[0] = 0x45;
        p[2] = uint8_t(size >> 8);
        p[3] = uint8_t(size);
        p[4] = uint8_t(index >> 8);
        p[5] = uint8_t(index);
        p[8] = 64;
        p[9] = 17;
        PutBe32(p, kIpv4Header, index);
        for (size_t j = kIpv4Header + 4; j < size; ++j)
            p[j] = uint8_t(index + j);
        out.push_back(std::move(p));
    }
    return out;
}

uint32_t PacketIndex(std::span<const uint8_t> packet)
{
    if (packet.size() < kIpv4Header + 4)
        return UINT32_MAX;
    return uint32_t(packet[kIpv4Header]) << 24 | uint32_t(packet[kIpv4Header + 1]) << 16 |
           uint32_t(packet[kIpv4Header + 2]) << 8 | packet[kIpv4Header + 3];
}

void QueueTransfers(UsbDevice& device, uint8_t endpoint, std::span<const Bytes> transfers, size_t transferSize)
{
    QueueTransfers(device, endpoint, std::vector<Bytes>(transfers.begin(), transfers.end()), transferSize);
}

void QueueTransfers(UsbDevice& device, uint8_t endpoint, std::vector<Bytes>&& transfers, size_t transferSize)
{
    // Built before the move, since it needs the sizes; entries pair with transfers by position. At
    // size 512, transfers of 512, 512 and 0 get None, None and Auto.
    std::vector<ZlpPolicy> zlps;
    zlps.reserve(transfers.size());
    for (const Bytes& t : transfers)
        zlps.push_back(transferSize != 0 && t.size() == transferSize ? ZlpPolicy::None : ZlpPolicy::Auto);
    // One burst: queued under one hold of the device's lock, announced to the bus once.
    device.QueueIn(endpoint, std::move(transfers), zlps);
}

} // namespace sim::modem::downlink
