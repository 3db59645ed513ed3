// The uplink consumer and the strict decoder of the uplink framings.
#include "sim/modem/uplink.h"

#include <algorithm>
#include <sstream>

namespace sim::modem
{

namespace
{

// The six bytes are version, reserved and a 32-bit flow id; the long form adds a two-byte tail.
constexpr size_t kQosShort = 6;
constexpr size_t kQosLong = 8;
constexpr size_t kTlpHeader = 2;
constexpr size_t kRmuxHeader = 4;
constexpr uint8_t kRmuxCommandFlag = 0x80;
constexpr uint8_t kRmuxReservedFlag = 0x40;
constexpr uint8_t kRmuxPadMask = 0x3F;
constexpr size_t kRmuxCommandPayload = 16;
// A 4-byte signature and four 16-bit fields: header length, sequence, block length and NDP16
// offset.
constexpr size_t kNth16Size = 12;
constexpr size_t kNdp16Header = 8;
constexpr size_t kNtbMaxDatagrams = 1022;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;

// None of these four readers checks bounds; the caller must have shown that the bytes exist, by
// Room or by an earlier length check.
uint16_t Le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Le32(std::span<const uint8_t> b, size_t at)
{
    // Each byte is widened to uint32_t first, because a byte promoted to int and shifted by 24
    // would reach the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Be32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

std::string Hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// A field's name, e.g. "tlp[3].ip.totalLength": a base, an optional element index and up to two
// parts. Only a failure spells it out, so a good transfer formats no names.
struct Field
{
    // Marks a name without an element index, so that index 0 still prints as "[0]".
    static constexpr size_t kNoIndex = SIZE_MAX;
    // The name parts are kept as bare pointers, so they must outlive the Field; the decoder passes
    // string literals.
    const char* base;
    size_t index = kNoIndex;
    const char* part1 = nullptr;
    const char* part2 = nullptr;

    // Left implicit so that a plain literal can be passed where Fail, Want, Room or Payload takes
    // a Field.
    Field(const char* name) : base(name) {}
    Field(const char* name, size_t i) : base(name), index(i) {}
    Field(const char* name, size_t i, const char* part) : base(name), index(i), part1(part) {}

    // Fills part1 first, then part2: Field("tlp", 3) / "ip" / "totalLength" gives
    // "tlp[3].ip.totalLength". There are two slots, so a third part would replace the second.
    // Payload and IpPacket together use both, hence the name given to Payload must have no part
    // yet.
    Field operator/(const char* part) const
    {
        Field f = *this;
        (f.part1 ? f.part2 : f.part1) = part;
        return f;
    }
    std::string Str() const
    {
        std::string s = base;
        if (index != kNoIndex)
            s += "[" + std::to_string(index) + "]";
        for (const char* part : {part1, part2})
            if (part)
                s += std::string(".") + part;
        return s;
    }
};

// Collects the decoded units and the first error of one transfer.
class Decoder
{
  public:
    Decoder(const UplinkFormat& format, std::span<const uint8_t> data, UplinkDecodedView& out)
        : format_(format), data_(data), out_(out)
    {
    }

    // Keeps the first error and ignores later ones, so the report points at the earliest check
    // that failed. It returns false so that a check can end its caller with "return Fail(...)".
    bool Fail(const Field& field, size_t offset, std::string message)
    {
        if (!out_.error)
            out_.error = UplinkError{field.Str(), offset, std::move(message)};
        return false;
    }
    // The message is built only when ok is false, but the want and got arguments are evaluated
    // before the call. A caller that reads them from data_ must therefore have proven those bytes
    // present beforehand.
    bool Want(bool ok, const Field& field, size_t offset, uint64_t want, uint64_t got)
    {
        return ok || Fail(field, offset, "want " + Hex(want) + ", got " + Hex(got));
    }
    // Fewer than `need` bytes from `at` on.
    bool Room(size_t at, size_t need, const Field& field)
    {
        // Testing at first keeps the subtraction from wrapping, and comparing need with the
        // remainder avoids an overflow in at + need.
        if (at <= data_.size() && data_.size() - at >= need)
            return true;
        return Fail(field, at,
                    "truncated: want " + std::to_string(need) + " bytes, " +
                        std::to_string(at <= data_.size() ? data_.size() - at : 0) + " left");
    }

    // One payload of `length` bytes at `at`: the QoS header, then the IP packet.
    bool Payload(size_t at, size_t length, const Field& name, uint8_t muxId)
    {
        UplinkPacketView packet;
        packet.muxId = muxId;
        size_t ip = at;
        size_t ipLength = length;
        if (format_.qosHeaderSize != 0)
        {
            const size_t q = format_.qosHeaderSize;
            if (length < q)
                return Fail(name / "qos", at, "payload of " + std::to_string(length) + " bytes has no room for the " +
                                                   std::to_string(q) + "-byte QoS header");
            if (!Want(data_[at] == 1, name / "qos" / "version", at, 1, data_[at]) ||
                !Want(data_[at + 1] == 0, name / "qos" / "reserved", at + 1, 0, data_[at + 1]))
                return false;
            if (q == kQosLong && !Want(Le16(data_, at + 6) == 0, name / "qos" / "tail", at + 6, 0, Le16(data_, at + 6)))
                return false;
            packet.qosFlowId = Le32(data_, at + 2);
            ip += q;
            ipLength -= q;
        }
        // Applies even when checkIp is off, and lets IpPacket read its first byte without a check
        // of its own.
        if (ipLength == 0)
            return Fail(name / "ip", ip, "empty packet");
        if (format_.checkIp && !IpPacket(ip, ipLength, name / "ip"))
            return false;
        // The view points into the transfer and copies nothing, so it must not outlive the
        // transfer's bytes.
        packet.ip = data_.subspan(ip, ipLength);
        out_.packets.push_back(packet);
        return true;
    }

    // Checks the version and lengths against the space the framing gave the packet; checksums and
    // the upper protocol are not examined. The match is exact, so trailing bytes after the packet
    // are an error too.
    bool IpPacket(size_t at, size_t length, const Field& name)
    {
        const uint8_t version = data_[at] >> 4;
        if (version == 4)
        {
            if (length < kIpv4Header)
                return Fail(name / "length", at, "IPv4 packet of " + std::to_string(length) + " bytes");
            // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, the
            // minimum, while 0x46 needs a packet of at least 24.
            const size_t ihl = size_t(data_[at] & 0x0F) * 4;
            if (ihl < kIpv4Header || ihl > length)
                return Fail(name / "ihl", at, "header length " + std::to_string(ihl) + " in " + std::to_string(length) +
                                                   " bytes");
            return Want(Be16(data_, at + 2) == length, name / "totalLength", at + 2, length, Be16(data_, at + 2));
        }
        if (version == 6)
        {
            if (length < kIpv6Header)
                return Fail(name / "length", at, "IPv6 packet of " + std::to_string(length) + " bytes");
            // The IPv6 length field leaves out the fixed header: a 60-byte packet must carry 20
            // here.
            return Want(Be16(data_, at + 4) + kIpv6Header == length, name / "payloadLength", at + 4,
                        length - kIpv6Header, Be16(data_, at + 4));
        }
        return Fail(name / "version", at, "want 4 or 6, got " + std::to_string(version));
    }

    void RawIp()
    {
        if (data_.empty())
        {
            Fail("raw.length", 0, "empty transfer");
            return;
        }
        Payload(0, data_.size(), "raw", 0);
    }

    // Walks length-prefixed payloads until the transfer is used up. A 40-byte packet has the
    // prefix 0x28 0x00, and the next prefix is then at offset 42. One byte left over at the end
    // fails as a truncated length.
    void Tlp()
    {
        size_t at = 0;
        for (size_t i = 0; at < data_.size(); ++i)
        {
            const Field name("tlp", i);
            if (!Room(at, kTlpHeader, name / "length"))
                return;
            const size_t length = Le16(data_, at);
            if (length == 0)
            {
                Fail(name / "length", at, "zero length");
                return;
            }
            if (!Room(at + kTlpHeader, length, name / "payload"))
                return;
            if (!Payload(at + kTlpHeader, length, name, 0))
                return;
            at += kTlpHeader + length;
        }
        // An empty transfer never enters the loop, so it has to be reported here.
        if (data_.empty())
            Fail("tlp.length", 0, "empty transfer");
    }

    // Walks the frames, sending command frames to Command and data frames to Payload. The reserved
    // bit, the mux id and the room for the body are checked before the two kinds part, so these
    // rules bind both.
    void Rmux()
    {
        size_t at = 0;
        for (size_t i = 0; at < data_.size(); ++i)
        {
            const Field name("rmux", i);
            if (!Room(at, kRmuxHeader, name / "header"))
                return;
            const uint8_t flags = data_[at];
            const uint8_t mux = data_[at + 1];
            const size_t length = Be16(data_, at + 2);
            const size_t pad = flags & kRmuxPadMask;
            if (!Want((flags & kRmuxReservedFlag) == 0, name / "flags", at, flags & ~kRmuxReservedFlag, flags) ||
                !Want(mux == format_.muxId, name / "muxId", at + 1, format_.muxId, mux))
                return;
            if (!Room(at + kRmuxHeader, length, name / "length"))
                return;
            if (flags & kRmuxCommandFlag)
            {
                if (!Command(at, length, name))
                    return;
            }
            else
            {
                // The length field counts the padding. A 41-byte payload needs 3 pad bytes, so
                // length is 44 and pad 3. Since length is a multiple of 4 and pad is below 4, the
                // pad count is the smallest that fits; pad < length leaves at least one payload
                // byte and keeps length - pad from wrapping.
                if (!Want(length % 4 == 0, name / "length", at + 2, (length + 3) / 4 * 4, length) ||
                    !Want(pad < 4 && pad < length, name / "padding", at, (4 - (length - pad) % 4) % 4, pad))
                    return;
                const size_t payload = at + kRmuxHeader;
                for (size_t p = payload + length - pad; p < payload + length; ++p)
                    if (!Want(data_[p] == 0, name / "padBytes", p, 0, data_[p]))
                        return;
                if (!Payload(payload, length - pad, name, mux))
                    return;
            }
            // The padding is already part of length, so the next header follows directly.
            at += kRmuxHeader + length;
        }
        if (data_.empty())
            Fail("rmux.header", 0, "empty transfer");
    }

    // Takes the offset of the frame header, not of its body; Rmux has already checked that length
    // bytes follow it. The fixed 16-byte length must be confirmed before the fields are read, as
    // they reach up to p + 15.
    bool Command(size_t at, size_t length, const Field& name)
    {
        const size_t p = at + kRmuxHeader;
        // The whole flags byte is compared, so a command frame with a nonzero pad count is
        // rejected.
        if (!Want(data_[at] == kRmuxCommandFlag, name / "flags", at, kRmuxCommandFlag, data_[at]) ||
            !Want(length == kRmuxCommandPayload, name / "length", at + 2, kRmuxCommandPayload, length))
            return false;
        RmuxCommand c;
        c.muxId = data_[at + 1];
        c.command = data_[p];
        c.type = data_[p + 1];
        c.transactionId = Be32(data_, p + 4);
        c.echo = Be32(data_, p + 8);
        if (!Want(c.command == 1 || c.command == 2, name / "command", p, 1, c.command) ||
            !Want(c.type <= 1, name / "type", p + 1, 0, c.type) ||
            !Want(Be16(data_, p + 2) == 0, name / "reserved", p + 2, 0, Be16(data_, p + 2)) ||
            !Want(Be32(data_, p + 12) == 0xFFFFFFFFu, name / "trailer", p + 12, 0xFFFFFFFFu, Be32(data_, p + 12)))
            return false;
        // Only requests are held to these limits; a reply may carry any transaction id and echo.
        if (c.type == 0)
        {
            if (!Want(c.transactionId >= 1 && c.transactionId <= 0xFFFF, name / "transactionId", p + 4, 1,
                      c.transactionId) ||
                !Want(c.echo == 0, name / "echo", p + 8, 0, c.echo))
                return false;
        }
        // Commands and packets go to separate lists, so their order relative to each other within
        // a transfer is not kept.
        out_.commands.push_back(c);
        return true;
    }

    // Checks the header, then the NDP16 and its size, and only then walks the datagrams, because
    // each stage proves the bytes that the next one reads. Datagrams of 40 and 60 bytes sit at
    // offsets 12 and 52, so the NDP16 must start at 112 with length 20 and the block is 132 bytes
    // long.
    void Ntb16(std::optional<uint16_t> nextSequence)
    {
        if (!Room(0, kNth16Size, "nth16"))
            return;
        static constexpr uint8_t kSignature[4] = {'N', 'C', 'M', 'H'};
        for (size_t i = 0; i < 4; ++i)
            if (!Want(data_[i] == kSignature[i], "nth16.signature", i, kSignature[i], data_[i]))
                return;
        const uint16_t headerLength = Le16(data_, 4);
        const uint16_t sequence = Le16(data_, 6);
        const uint16_t blockLength = Le16(data_, 8);
        const uint16_t ndpOffset = Le16(data_, 10);
        // Stored before the checks below, so a block rejected by them still reports its sequence
        // number.
        out_.sequence = sequence;
        if (!Want(headerLength == kNth16Size, "nth16.headerLength", 4, kNth16Size, headerLength) ||
            (nextSequence && !Want(sequence == *nextSequence, "nth16.sequence", 6, *nextSequence, sequence)) ||
            !Want(blockLength == data_.size(), "nth16.blockLength", 8, data_.size(), blockLength))
            return;
        // Room records its own failure; the branch inside adds the error for an offset that points
        // into the header.
        if (ndpOffset < kNth16Size || !Room(ndpOffset, kNdp16Header, "nth16.ndpIndex"))
        {
            if (ndpOffset < kNth16Size)
                Fail("nth16.ndpIndex", 10, "NDP16 offset " + std::to_string(ndpOffset) + " inside the NTH16");
            return;
        }
        const size_t ndp = ndpOffset;
        for (size_t i = 0; i < 4; ++i)
            if (!Want(data_[ndp + i] == format_.ndpSignature[i], "ndp16.signature", ndp + i, format_.ndpSignature[i],
                      data_[ndp + i]))
                return;
        const size_t ndpLength = Le16(data_, ndp + 4);
        if (!Want(Le16(data_, ndp + 6) == 0, "ndp16.nextIndex", ndp + 6, 0, Le16(data_, ndp + 6)))
            return;
        // The NDP16 ends the block: 8 header bytes, n pairs and the zero pair.
        if (!Want(ndp + ndpLength == data_.size(), "ndp16.length", ndp + 4, data_.size() - ndp, ndpLength) ||
            !Want(ndpLength >= kNdp16Header + 8 && (ndpLength - kNdp16Header) % 4 == 0, "ndp16.length", ndp + 4,
                  kNdp16Header + 8, ndpLength))
            return;
        // The zero pair is not counted: length 20 gives (20 - 8) / 4 - 1 = 2 datagrams.
        const size_t pairs = (ndpLength - kNdp16Header) / 4 - 1;
        if (pairs == 0)
        {
            Fail("ndp16.length", ndp + 4, "no datagram");
            return;
        }
        if (pairs > kNtbMaxDatagrams)
        {
            Fail("ndp16.length", ndp + 4, std::to_string(pairs) + " datagrams, at most 1022");
            return;
        }
        // Where the next datagram must start. Demanding equality rules out gaps, overlaps and
        // reordering.
        size_t expected = kNth16Size;
        for (size_t i = 0; i < pairs; ++i)
        {
            const size_t pair = ndp + kNdp16Header + 4 * i;
            const size_t index = Le16(data_, pair);
            const size_t length = Le16(data_, pair + 2);
            if (!Want(index == expected, Field("ndp16.datagram", i, "index"), pair, expected, index))
                return;
            if (length == 0)
            {
                Fail(Field("ndp16.datagram", i, "length"), pair + 2, "zero length");
                return;
            }
            // With index already known to be expected, this keeps the payload in front of the
            // NDP16 and so inside the transfer, as Payload requires.
            if (index + length > ndp)
            {
                Fail(Field("ndp16.datagram", i, "length"), pair + 2,
                     "datagram at " + std::to_string(index) + " of " + std::to_string(length) +
                         " bytes runs into the NDP16 at " + std::to_string(ndp));
                return;
            }
            if (!Payload(index, length, Field("ntb", i), 0))
                return;
            expected = index + length;
        }
        const size_t terminator = ndp + kNdp16Header + 4 * pairs;
        // One 32-bit read covers both the zero offset and the zero length.
        if (!Want(Le32(data_, terminator) == 0, "ndp16.terminator", terminator, 0, Le32(data_, terminator)))
            return;
        // The last datagram must touch the NDP16. By now the packets are already in out_, so a
        // failure here leaves them beside the error.
        Want(expected == ndp, "nth16.ndpIndex", 10, expected, ndp);
    }

  private:
    // The decoder borrows the format and the output, so it must not outlive the call that made it.
    const UplinkFormat& format_;
    std::span<const uint8_t> data_;
    UplinkDecodedView& out_;
};

} // namespace

std::string UplinkError::Describe() const
{
    return field + " at offset " + std::to_string(offset) + ": " + message;
}

void DecodeUplinkInto(const UplinkFormat& format, std::span<const uint8_t> transfer,
                      std::optional<uint16_t> nextSequence, UplinkDecodedView& out)
{
    out.packets.clear();
    out.commands.clear();
    out.error.reset();
    out.sequence.reset();
    Decoder d(format, transfer, out);
    // Payload relies on these sizes for its fixed offsets, so another value is reported as an
    // error before any byte is decoded.
    if (format.qosHeaderSize != 0 && format.qosHeaderSize != kQosShort && format.qosHeaderSize != kQosLong)
    {
        d.Fail("format.qosHeaderSize", 0, "want 6 or 8, got " + std::to_string(format.qosHeaderSize));
        return;
    }
    switch (format.framing)
    {
    case UplinkFraming::RawIp:
        d.RawIp();
        break;
    case UplinkFraming::Tlp:
        d.Tlp();
        break;
    case UplinkFraming::Rmux:
        d.Rmux();
        break;
    case UplinkFraming::Ntb16:
        d.Ntb16(nextSequence);
        break;
    }
}

// Decodes into a local view, then copies the IP bytes so that the result can outlive the transfer.
// Commands and the error hold no pointers into it and are moved.
UplinkDecoded DecodeUplink(const UplinkFormat& format, std::span<const uint8_t> transfer,
                           std::optional<uint16_t> nextSequence)
{
    UplinkDecodedView view;
    DecodeUplinkInto(format, transfer, nextSequence, view);
    UplinkDecoded out;
    out.packets.reserve(view.packets.size());
    for (const UplinkPacketView& p : view.packets)
        out.packets.push_back(UplinkPacket{{p.ip.begin(), p.ip.end()}, p.qosFlowId, p.muxId});
    out.commands = std::move(view.commands);
    out.error = std::move(view.error);
    out.sequence = view.sequence;
    return out;
}

// A keep of 0 is raised to 1, so the latest transfer is always retained.
UplinkConsumer::UplinkConsumer(UplinkFormat format, size_t keep)
    : format_(format), keep_(std::max<size_t>(keep, 1)), nextSequence_(format.firstSequence)
{
}

void UplinkConsumer::OnUplink(UsbDevice& device, size_t function, uint8_t endpoint, std::span<const uint8_t> data)
{
    const EndpointLayout* layout = device.layout().FindEndpoint(endpoint);
    const size_t mps = layout != nullptr ? layout->maxPacketSize : 0;
    UplinkTransfer t;
    t.function = function;
    t.endpoint = endpoint;
    t.data.assign(data.begin(), data.end());
    // With a packet size of 512, a transfer of 1024 bytes counts as ended by a ZLP and one of 1000
    // does not. The mps test avoids a division by zero for an unknown endpoint; an empty transfer
    // is left out, since 0 % mps is 0 as well.
    t.endedByZlp = mps != 0 && !data.empty() && data.size() % mps == 0;
    std::function<void(size_t, const UplinkPacket&)> sink;
    {
        // Decoding runs under the lock too, so the format and the expected sequence cannot change
        // between the check and the update.
        std::lock_guard lock(mutex_);
        t.decoded = DecodeUplink(format_, data, format_.framing == UplinkFraming::Ntb16 ? nextSequence_ : std::nullopt);
        // Only a block without error moves the expectation on; after a rejected one it stays as it
        // was. If none was set, the first good block sets it: 7 makes the next one 8.
        if (t.decoded.sequence && !t.decoded.error)
            nextSequence_ = NextNtbSequence(*t.decoded.sequence);
        ++counters_.transfers;
        counters_.bytes += data.size();
        counters_.zlpEnded += t.endedByZlp ? 1 : 0;
        counters_.packets += t.decoded.packets.size();
        counters_.commands += t.decoded.commands.size();
        counters_.errors += t.decoded.error ? 1 : 0;
        // The sink is copied here and called after the lock is released, so it can call back into
        // this consumer without deadlock. A sink replaced meanwhile may still receive this
        // transfer's packets.
        sink = sink_;
        // Stored as a copy because the loop after the lock still reads t.
        transfers_.push_back(t);
        while (transfers_.size() > keep_)
            transfers_.pop_front();
    }
    // Packets decoded ahead of an error are delivered as well.
    if (sink)
        for (const UplinkPacket& packet : t.decoded.packets)
            sink(function, packet);
}

// Kept transfers and counters stay; only the format and the expected sequence change.
void UplinkConsumer::SetFormat(const UplinkFormat& format)
{
    std::lock_guard lock(mutex_);
    format_ = format;
    nextSequence_ = format.firstSequence;
}

UplinkFormat UplinkConsumer::Format() const
{
    std::lock_guard lock(mutex_);
    return format_;
}

void UplinkConsumer::SetPacketSink(std::function<void(size_t function, const UplinkPacket&)> sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

UplinkCounters UplinkConsumer::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<UplinkTransfer> UplinkConsumer::Transfers() const
{
    std::lock_guard lock(mutex_);
    return {transfers_.begin(), transfers_.end()};
}

// Covers just the kept transfers, so it can return fewer packets than counters().packets, which
// also includes dropped ones.
std::vector<UplinkPacket> UplinkConsumer::Packets() const
{
    std::lock_guard lock(mutex_);
    std::vector<UplinkPacket> all;
    for (const UplinkTransfer& t : transfers_)
        all.insert(all.end(), t.decoded.packets.begin(), t.decoded.packets.end());
    return all;
}

std::vector<RmuxCommand> UplinkConsumer::Commands() const
{
    std::lock_guard lock(mutex_);
    std::vector<RmuxCommand> all;
    for (const UplinkTransfer& t : transfers_)
        all.insert(all.end(), t.decoded.commands.begin(), t.decoded.commands.end());
    return all;
}

// Yields at most one error per transfer, since the decoder records only the first.
std::vector<UplinkError> UplinkConsumer::Errors() const
{
    std::lock_guard lock(mutex_);
    std::vector<UplinkError> all;
    for (const UplinkTransfer& t : transfers_)
        if (t.decoded.error)
            all.push_back(*t.decoded.error);
    return all;
}

void UplinkConsumer::Clear()
{
    std::lock_guard lock(mutex_);
    transfers_.clear();
    counters_ = {};
    // The sequence starts afresh as after SetFormat, while the format and the sink remain in
    // place.
    nextSequence_ = format_.firstSequence;
}

} // namespace sim::modem
