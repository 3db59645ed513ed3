// The network behind the modem (see network.h).
#include "sim/modem/network.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/modem/rpxdataformat.h"

namespace sim::modem
{

namespace
{

// Plays the far end of the data path: it decodes uplink transfers, answers ICMP and ICMPv6 echo
// requests sent from the session's address and frames the replies for the downlink. OnUplink
// drives this: it asks the followed sources for grant, mux id and session, applies a changed
// grant, decodes and judges under the lock, and sends the answers after releasing it. Packets
// without a reply go into a ring of records, and Unanswered derives the detail of refused ones
// when they are read. mutex_ guards formats, sequences, session, counters and records; sources and
// device are called without it.
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kIcmpHeader = 8;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kNextHeaderIcmpv6 = 58;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kIcmpv6EchoReply = 129;
constexpr uint8_t kReplyTtl = 64;
constexpr uint16_t kFragmentMask = 0x3FFF; // MF and the offset
constexpr uint32_t kQosFormat8 = 2;        // QoS header format 2: the 8-byte header
constexpr uint8_t kRmuxAlign = 4;

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Adds big-endian 16-bit words without folding the carries, which InternetChecksum does later. An
// odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint32_t Sum16(std::span<const uint8_t> bytes, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (bytes.size() % 2 != 0)
        sum += uint32_t(bytes.back() << 8);
    return sum;
}

// The IPv6 pseudo-header's part of an upper-layer checksum.
uint32_t Ipv6PseudoSum(std::span<const uint8_t> packet, uint32_t upperLength)
{
    // Bytes 8 to 39 are the source and destination addresses; the 32-bit length goes in as two
    // 16-bit halves.
    uint32_t sum = Sum16(packet.subspan(8, 32));
    sum += upperLength >> 16;
    sum += upperLength & 0xFFFF;
    sum += kNextHeaderIcmpv6;
    return sum;
}

std::string Hex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", v);
    return text;
}

// The packet a judgement reads: its bytes (a kept record may hold only the first of them), its
// whole length, and, for a record read again, whether its ICMP or ICMPv6 checksum failed (the one
// finding that needs bytes past the headers). Every other check reads headers and the length.
struct Judged
{
    std::span<const uint8_t> bytes;
    // Length checks must use this and not bytes.size(), which is smaller for a record that was
    // cut.
    size_t size = 0;
    std::optional<bool> messageChecksumBad; // none: computed from the bytes (they are whole)
};

// A packet judged as it arrives: every byte of it is there.
Judged Whole(std::span<const uint8_t> packet) { return Judged{packet, packet.size(), std::nullopt}; }

bool MessageChecksumBad(const Judged& j, std::span<const uint8_t> message, uint32_t initial = 0)
{
    // A stored verdict wins because the message may be cut and could not be summed. Otherwise an
    // intact message, its checksum field included, sums to 0xFFFF, whose complement is 0.
    return j.messageChecksumBad ? *j.messageChecksumBad : InternetChecksum(message, initial) != 0;
}

// The detail is formatted only when asked for: the network's own per-packet path leaves it out and
// derives it again from the kept packet when its records are read.
template <typename Describe>
EchoOutcome Refuse(Unanswerable reason, bool describe, Describe&& detail)
{
    EchoOutcome o;
    o.reason = reason;
    if (describe)
        o.detail = detail();
    return o;
}

// The first check that fails gives the reason, so their order is part of the result. The caller
// has already made sure of 20 bytes, which the fixed header fields need.
EchoOutcome AnswerIpv4(const Judged& j, const SessionAddresses& session, bool describe)
{
    const std::span<const uint8_t> p = j.bytes;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
    const size_t headerLength = size_t(p[0] & 0x0F) * 4;
    if (headerLength < kIpv4MinHeader || headerLength > j.size)
        return Refuse(Unanswerable::NotIp, describe,
                      [&] { return "IPv4 header length " + std::to_string(headerLength); });
    // The match must be exact, so a packet with trailing bytes behind its stated length is refused
    // as well.
    if (Be16(p, 2) != j.size)
        return Refuse(Unanswerable::NotIp, describe,
                      [&] {
                          return "IPv4 total length " + std::to_string(Be16(p, 2)) + ", packet " +
                                 std::to_string(j.size);
                      });
    if (InternetChecksum(p.first(headerLength)) != 0)
        return Refuse(Unanswerable::BadHeaderChecksum, describe,
                      [&] { return "IPv4 header checksum " + Hex(Be16(p, 10)); });
    // Don't-fragment (0x4000) lies outside the mask and passes. More-fragments or a non-zero
    // offset is refused, since a fragment does not hold the whole message.
    if ((Be16(p, 6) & kFragmentMask) != 0)
        return Refuse(Unanswerable::Fragment, describe,
                      [&] { return "IPv4 flags and offset " + Hex(Be16(p, 6)); });
    if (p[9] != kProtocolIcmp)
        return Refuse(Unanswerable::NotEcho, describe,
                      [&] { return "IPv4 protocol " + std::to_string(p[9]); });
    std::span<const uint8_t> icmp = p.subspan(headerLength);
    // Taken from the full size, as the icmp span of a kept record may be shorter than the message
    // was.
    const size_t icmpSize = j.size - headerLength;
    if (icmpSize < kIcmpHeader)
        return Refuse(Unanswerable::NotIp, describe,
                      [&] { return "ICMP message of " + std::to_string(icmpSize) + " bytes"; });
    if (icmp[0] != kIcmpEchoRequest || icmp[1] != 0)
        return Refuse(
            Unanswerable::NotEcho, describe,
            [&] { return "ICMP type " + std::to_string(icmp[0]) + " code " + std::to_string(icmp[1]); });
    if (MessageChecksumBad(j, icmp))
        return Refuse(Unanswerable::BadMessageChecksum, describe,
                      [&] { return "ICMP checksum " + Hex(Be16(icmp, 2)); });
    if (!session.ipv4)
        return Refuse(Unanswerable::NoSession, describe, [&] { return "no IPv4 session address"; });
    if (!std::equal(session.ipv4->begin(), session.ipv4->end(), p.begin() + 12))
        return Refuse(Unanswerable::ForeignSource, describe,
                      [&] { return "IPv4 source is not the session's address"; });

    // The reply starts as a copy, which carries identifier, sequence number and data back
    // unchanged. This needs the whole packet in bytes.
    std::vector<uint8_t> r(p.begin(), p.end());
    std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
    r[8] = kReplyTtl;
    // The checksum field must be zero while its sum is taken, and the TTL must already be set, as
    // the header checksum covers it.
    PutBe16(r, 10, 0);
    PutBe16(r, 10, InternetChecksum(std::span(r).first(headerLength)));
    r[headerLength] = kIcmpEchoReply;
    PutBe16(r, headerLength + 2, 0);
    PutBe16(r, headerLength + 2, InternetChecksum(std::span(r).subspan(headerLength)));
    EchoOutcome o;
    o.reply = std::move(r);
    return o;
}

EchoOutcome AnswerIpv6(const Judged& j, const SessionAddresses& session, bool describe)
{
    const std::span<const uint8_t> p = j.bytes;
    if (j.size < kIpv6Header)
        return Refuse(Unanswerable::NotIp, describe,
                      [&] { return "IPv6 packet of " + std::to_string(j.size) + " bytes"; });
    if (size_t(Be16(p, 4)) + kIpv6Header != j.size)
        return Refuse(Unanswerable::NotIp, describe,
                      [&] {
                          return "IPv6 payload length " + std::to_string(Be16(p, 4)) + ", packet " +
                                 std::to_string(j.size);
                      });
    // Just ICMPv6 directly behind the fixed header is recognised; a packet with an extension
    // header in between ends here as NotEcho.
    if (p[6] != kNextHeaderIcmpv6)
        return Refuse(Unanswerable::NotEcho, describe,
                      [&] { return "IPv6 next header " + std::to_string(p[6]); });
    std::span<const uint8_t> icmp = p.subspan(kIpv6Header);
    const size_t icmpSize = j.size - kIpv6Header;
    if (icmpSize < kIcmpHeader)
        return Refuse(Unanswerable::NotIp, describe,
                      [&] { return "ICMPv6 message of " + std::to_string(icmpSize) + " bytes"; });
    if (icmp[0] != kIcmpv6EchoRequest || icmp[1] != 0)
        return Refuse(
            Unanswerable::NotEcho, describe,
            [&] { return "ICMPv6 type " + std::to_string(icmp[0]) + " code " + std::to_string(icmp[1]); });
    // Unlike ICMP for IPv4, the ICMPv6 checksum also covers the pseudo-header, which goes in as
    // the initial sum.
    if (MessageChecksumBad(j, icmp, Ipv6PseudoSum(p, uint32_t(icmpSize))))
        return Refuse(Unanswerable::BadMessageChecksum, describe,
                      [&] { return "ICMPv6 checksum " + Hex(Be16(icmp, 2)); });
    if (!session.ipv6)
        return Refuse(Unanswerable::NoSession, describe, [&] { return "no IPv6 session address"; });
    if (!std::equal(session.ipv6->begin(), session.ipv6->end(), p.begin() + 8))
        return Refuse(Unanswerable::ForeignSource, describe,
                      [&] { return "IPv6 source is not the session's address"; });

    std::vector<uint8_t> r(p.begin(), p.end());
    // Swaps source (bytes 8 to 23) and destination (24 to 39). IPv6 has no header checksum, so the
    // ICMPv6 one is all that has to be redone.
    std::swap_ranges(r.begin() + 8, r.begin() + 24, r.begin() + 24);
    r[7] = kReplyTtl;
    r[kIpv6Header] = kIcmpv6EchoReply;
    PutBe16(r, kIpv6Header + 2, 0);
    const uint32_t pseudo = Ipv6PseudoSum(r, uint32_t(r.size() - kIpv6Header));
    PutBe16(r, kIpv6Header + 2, InternetChecksum(std::span(r).subspan(kIpv6Header), pseudo));
    EchoOutcome o;
    o.reply = std::move(r);
    return o;
}

// Padding up to the next multiple of 4: a length of 61 gives 3. The outer modulo turns the 4 that
// a length of 64 would give into 0.
uint8_t RmuxPad(size_t length) { return uint8_t((kRmuxAlign - length % kRmuxAlign) % kRmuxAlign); }

std::array<uint8_t, 4> SignatureBytes(uint32_t value)
{
    // Lowest byte first, so 0x304D434E becomes "NCM0".
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The NDP16 signature of a direction aggregated as `aggregation`: the granted one, an "IPS" one
// ending with the session's mux id; without one granted, "IPS" for MBIM and the vendor's own for
// plain NCM.
std::array<uint8_t, 4> NdpSignatureFor(uint32_t aggregation, const DataFormatSettings& settings,
                                       uint8_t muxId)
{
    const std::array<uint8_t, 4> ips = UplinkFormat::MbimSignature(0);
    std::array<uint8_t, 4> signature = settings.ndpSignature ? SignatureBytes(*settings.ndpSignature)
                                       : aggregation == rpx::AggregationNcm ? UplinkFormat{}.ndpSignature
                                                                            : ips;
    // Just the first three bytes are compared, so a granted "IPS" signature also has its fourth
    // byte replaced by the mux id of this session; other signatures stay as granted.
    if (std::equal(ips.begin(), ips.begin() + 3, signature.begin()))
        signature = UplinkFormat::MbimSignature(muxId);
    return signature;
}

} // namespace

const char* UnanswerableName(Unanswerable reason)
{
    switch (reason)
    {
    case Unanswerable::MalformedTransfer:
        return "malformed transfer";
    case Unanswerable::NotIp:
        return "not an IP packet";
    case Unanswerable::BadHeaderChecksum:
        return "bad IPv4 header checksum";
    case Unanswerable::Fragment:
        return "fragment";
    case Unanswerable::NotEcho:
        return "not an echo request";
    case Unanswerable::BadMessageChecksum:
        return "bad ICMP checksum";
    case Unanswerable::NoSession:
        return "no session address";
    case Unanswerable::ForeignSource:
        return "foreign source";
    case Unanswerable::TooLarge:
        return "too large for the downlink framing";
    }
    return "?";
}

uint16_t InternetChecksum(std::span<const uint8_t> bytes, uint32_t initial)
{
    // Summed in 64 bits so that initial cannot overflow it. Folding repeats because adding the
    // carry can carry again: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
    uint64_t sum = uint64_t(Sum16(bytes, 0)) + initial;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum & 0xFFFF);
}

namespace {

EchoOutcome AnswerEchoDescribed(const Judged& j, const SessionAddresses& session, bool describe)
{
    // Has to come first, as the version is read from byte 0.
    if (j.size == 0)
        return Refuse(Unanswerable::NotIp, describe, [&] { return "empty packet"; });
    switch (j.bytes[0] >> 4)
    {
    case 4:
        if (j.size < kIpv4MinHeader)
            return Refuse(Unanswerable::NotIp, describe,
                          [&] { return "IPv4 packet of " + std::to_string(j.size) + " bytes"; });
        return AnswerIpv4(j, session, describe);
    case 6:
        return AnswerIpv6(j, session, describe);
    default:
        return Refuse(Unanswerable::NotIp, describe,
                      [&] { return "IP version " + std::to_string(j.bytes[0] >> 4); });
    }
}

} // namespace

EchoOutcome AnswerEcho(std::span<const uint8_t> packet, const SessionAddresses& session)
{
    return AnswerEchoDescribed(Whole(packet), session, true);
}

UplinkFormat UplinkFormatFor(const rpx::DataFormatGrant& grant, const DataFormatSettings& settings,
                             uint8_t muxId)
{
    UplinkFormat f;
    switch (grant.uplink)
    {
    case rpx::AggregationTlp:
        f.framing = UplinkFraming::Tlp;
        break;
    case rpx::AggregationRmux:
        f.framing = UplinkFraming::Rmux;
        break;
    case rpx::AggregationNcm:
    case rpx::AggregationMbim:
        f.framing = UplinkFraming::Ntb16;
        break;
    default:
        f.framing = UplinkFraming::RawIp;
        break;
    }
    // With a QoS header granted, format 2 means 8 bytes; another format, or none set, means 6.
    // Without one the default size stays.
    if (grant.qosHeader)
        f.qosHeaderSize = settings.qosHeaderFormat.value_or(0) == kQosFormat8 ? 8 : 6;
    f.muxId = muxId;
    // The host writes the granted signature.
    f.ndpSignature = NdpSignatureFor(grant.uplink, settings, muxId);
    return f;
}

DownlinkFormat DownlinkFormatFor(const rpx::DataFormatGrant& grant, const DataFormatSettings& settings,
                                 uint8_t muxId)
{
    DownlinkFormat f;
    switch (grant.downlink)
    {
    case rpx::AggregationTlp:
        f.framing = DownlinkFraming::Tlp;
        break;
    case rpx::AggregationRmux:
        f.framing = DownlinkFraming::Rmux;
        break;
    case rpx::AggregationNcm:
    case rpx::AggregationMbim:
        f.framing = DownlinkFraming::Ntb16;
        break;
    default:
        f.framing = DownlinkFraming::RawIp;
        break;
    }
    f.muxId = muxId;
    // The firmware frames its blocks with the signature it granted, as the host does.
    f.ndpSignature = NdpSignatureFor(grant.downlink, settings, muxId);
    // A granted size of 0 leaves the default block limit in place instead of allowing no block at
    // all.
    if (grant.downlinkAggregationSize != 0)
        f.maxBlock = grant.downlinkAggregationSize;
    return f;
}

std::vector<std::vector<uint8_t>> FrameDownlink(const DownlinkFormat& format,
                                                std::span<const std::vector<uint8_t>> packets,
                                                uint16_t& ntbSequence)
{
    std::vector<Bytes> transfers;
    // Without this, the TLP and RMUX branches would still produce one empty transfer.
    if (packets.empty())
        return transfers;
    switch (format.framing)
    {
    case DownlinkFraming::RawIp:
        transfers.assign(packets.begin(), packets.end());
        break;
    case DownlinkFraming::Tlp:
        transfers = downlink::FrameTlpTransfers(packets, format.transferSize);
        break;
    case DownlinkFraming::Rmux:
    {
        // Whole frames only: a frame may not run past the end of the host's read, so a transfer
        // holds as many frames as fit in its transfer size (one at least). Frames are built in
        // place: a burst of small packets is framed without a buffer per packet.
        size_t left = 0; // bytes of the frames not yet built
        for (const Bytes& p : packets)
            left += downlink::RmuxFrameSize(p.size(), RmuxPad(p.size()), format.rmuxMinPadding);
        Bytes transfer;
        for (const Bytes& p : packets)
        {
            const uint8_t pad = RmuxPad(p.size());
            const size_t size = downlink::RmuxFrameSize(p.size(), pad, format.rmuxMinPadding);
            // With transfer size 100 and three 40-byte packets, frames of 44 bytes fill 88; the
            // third would make 132, so it opens a new transfer. A frame above the limit still goes
            // out, alone, because an empty transfer is never closed here.
            if (!transfer.empty() && format.transferSize != 0 && transfer.size() + size > format.transferSize)
            {
                transfers.push_back(std::move(transfer));
                transfer = Bytes();
            }
            if (transfer.empty())
                transfer.reserve(
                    format.transferSize != 0 ? std::min(left, std::max(format.transferSize, size)) : left);
            downlink::AppendRmuxFrame(transfer, format.muxId, p, pad, format.rmuxMinPadding, false);
            left -= size;
        }
        transfers.push_back(std::move(transfer));
        break;
    }
    case DownlinkFraming::Ntb16:
    {
        downlink::NtbOptions options;
        options.datagramsPerNdp = format.datagramsPerNdp;
        options.sequence = ntbSequence;
        options.ndpSignature = format.ndpSignature;
        transfers = downlink::FrameNtb16Blocks(packets, format.maxBlock, options);
        // The framer counted on its own copy, so the caller's sequence moves on by the number of
        // blocks, wrapping at 65536. If framing throws, it stays unchanged.
        ntbSequence = uint16_t(ntbSequence + transfers.size());
        break;
    }
    }
    return transfers;
}

Network::Network(UplinkFormat uplink, DownlinkFormat downlink, size_t keep)
    : uplink_(uplink), uplinkSequence_(uplink.firstSequence), downlink_(downlink), keep_(keep)
{
}

// Call with mutex_ held. Records are appended until there are keep_ of them, then the oldest is
// reused and the start index moves on. A reused record still holds its former content, so callers
// must set each of its fields. Null means nothing is kept.
Network::Record* Network::NextRecordLocked()
{
    if (keep_ == 0)
        return nullptr;
    if (unanswered_.size() < keep_)
        return &unanswered_.emplace_back();
    Record* record = &unanswered_[unansweredOldest_];
    unansweredOldest_ = (unansweredOldest_ + 1) % keep_;
    return record;
}

void Network::RecordLocked(Unanswerable reason, std::string detail, std::span<const uint8_t> data)
{
    // Counted before asking for a record, so the counter also rises when none is kept or an old
    // one is overwritten.
    ++counters_.unanswered;
    Record* record = NextRecordLocked();
    if (!record)
        return;
    record->packet.reason = reason;
    record->packet.detail = std::move(detail);
    record->packet.data.assign(data.begin(), data.end());
    record->packet.size = data.size();
    // No session marks the detail as final: Unanswered returns it as stored and does not judge the
    // packet again.
    record->session.reset();
}

void Network::RecordRefusedLocked(Unanswerable reason, std::span<const uint8_t> packet)
{
    ++counters_.unanswered;
    Record* record = NextRecordLocked();
    if (!record)
        return;
    record->packet.reason = reason;
    record->packet.detail.clear();
    // The kept part must cover what a second judgement reads: for IPv4 up to 60 header bytes and 4
    // of the message, so 64; IPv6 needs 44.
    const std::span<const uint8_t> kept = packet.first(std::min(packet.size(), kUnansweredKeep));
    record->packet.data.assign(kept.begin(), kept.end());
    record->packet.size = packet.size();
    // Stored with the packet because the session may have changed by the time the record is read,
    // and the derived detail would then not match the reason.
    record->session = session_;
}

void Network::OnUplink(UsbDevice& device, size_t function, uint8_t, std::span<const uint8_t> data)
{
    // The sources are asked without the lock: they take their services' own locks.
    std::shared_ptr<const Sources> followed;
    {
        // The shared pointer keeps this set of sources alive for the whole call, even if Follow
        // replaces it meanwhile.
        std::lock_guard lock(mutex_);
        followed = sources_;
    }
    const Sources& sources = *followed;
    if (sources.grant)
    {
        std::optional<rpx::DataFormatGrant> grant = sources.grant();
        std::optional<uint8_t> muxId = sources.muxId ? sources.muxId() : std::nullopt;
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            // Applies a grant only when it or the mux id differs from the last one followed,
            // because ApplyGrant restarts the sequences. A missing grant or mux id is no change,
            // so the formats in use stay.
            changed = grant && (grant != followedGrant_ || (muxId && muxId != followedMuxId_));
            if (changed)
            {
                followedGrant_ = grant;
                followedMuxId_ = muxId;
            }
        }
        if (changed)
            ApplyGrant(*grant, sources.settings, muxId ? *muxId : downlinkFormat().muxId);
    }
    // Refreshed before decoding, so that this transfer's packets are judged against the current
    // addresses.
    if (sources.session)
        SetSession(sources.session());

    std::vector<Bytes> answers;
    // The decoded packets point into `data`. The thread's scratch record is taken for this
    // transfer (a nested call would find none and make its own) and kept for the next one.
    thread_local UplinkDecodedView scratch;
    UplinkDecodedView decoded = std::move(scratch);
    {
        std::lock_guard lock(mutex_);
        const bool ntb = uplink_.framing == UplinkFraming::Ntb16;
        DecodeUplinkInto(uplink_, data, ntb ? uplinkSequence_ : std::nullopt, decoded);
        // The expected sequence moves on only after a decode without error; otherwise the former
        // expectation stays.
        if (decoded.sequence && !decoded.error)
            uplinkSequence_ = NextNtbSequence(*decoded.sequence);
        if (decoded.error)
            RecordLocked(Unanswerable::MalformedTransfer, decoded.error->Describe(), data);

        for (const UplinkPacketView& packet : decoded.packets)
        {
            // Counts each decoded packet, answered or not; those decoded from a transfer with an
            // error are handled here too.
            ++counters_.uplinkPackets;
            counters_.uplinkBytes += packet.ip.size();
            EchoOutcome outcome = AnswerEchoDescribed(Whole(packet.ip), session_, false);
            if (!outcome.reply)
            {
                RecordRefusedLocked(*outcome.reason, packet.ip);
                continue;
            }
            // A reply the downlink framing cannot carry is dropped here, not half sent.
            try
            {
                // A trial framing on a copy of the sequence, so the number is not used up before
                // SendDownlink frames the reply for real.
                uint16_t probe = downlinkSequence_;
                FrameDownlink(downlink_, std::span(&*outcome.reply, 1), probe);
            }
            catch (const std::invalid_argument& error)
            {
                RecordLocked(Unanswerable::TooLarge, error.what(), packet.ip);
                continue;
            }
            ((packet.ip[0] >> 4) == 4 ? counters_.echoV4 : counters_.echoV6)++;
            answers.push_back(std::move(*outcome.reply));
        }
    }
    // Each reply fits alone, and the framers split what does not fit together.
    if (!answers.empty())
        SendDownlink(device, function, answers);
    // Runs after the lock is released and the answers are queued; the views are still valid
    // because data outlives the call.
    if (sources.uplinkPacket)
        for (const UplinkPacketView& packet : decoded.packets)
            sources.uplinkPacket(packet);
    scratch = std::move(decoded);
}

void Network::SendDownlink(UsbDevice& device, size_t function, std::span<const std::vector<uint8_t>> packets)
{
    std::vector<std::vector<uint8_t>> transfers;
    size_t cut = 0;
    {
        std::lock_guard lock(mutex_);
        transfers = FrameDownlink(downlink_, packets, downlinkSequence_);
        // Only in the TLP stream does a full transfer mean that more follows. Elsewhere one may
        // reach the transfer size by chance and still end its aggregate, so 0 makes QueueTransfers
        // use Auto for all of them.
        cut = downlink_.framing == DownlinkFraming::Tlp ? downlink_.transferSize : 0;
        counters_.downlinkPackets += packets.size();
        for (const std::vector<uint8_t>& packet : packets)
            counters_.downlinkBytes += packet.size();
        counters_.downlinkTransfers += transfers.size();
    }
    const auto& functions = device.layout().functions;
    // The counters above already include these packets; a function without a bulk-IN endpoint gets
    // nothing queued.
    if (function >= functions.size() || !functions[function].bulkIn)
        return;
    downlink::QueueTransfers(device, *functions[function].bulkIn, std::move(transfers), cut);
}

void Network::SetUplinkFormat(const UplinkFormat& format)
{
    std::lock_guard lock(mutex_);
    uplink_ = format;
    // A new format restarts the expected sequence; the old one would belong to blocks of the
    // former format.
    uplinkSequence_ = format.firstSequence;
}

void Network::SetDownlinkFormat(const DownlinkFormat& format)
{
    std::lock_guard lock(mutex_);
    downlink_ = format;
    downlinkSequence_ = 0;
}

void Network::ApplyGrant(const rpx::DataFormatGrant& grant, const DataFormatSettings& settings, uint8_t muxId)
{
    UplinkFormat up = UplinkFormatFor(grant, settings, muxId);
    DownlinkFormat down = DownlinkFormatFor(grant, settings, muxId);
    std::lock_guard lock(mutex_);
    // These three do not come from the grant, so the values in use are carried over; the other
    // downlink fields are replaced.
    down.transferSize = downlink_.transferSize;
    down.rmuxMinPadding = downlink_.rmuxMinPadding;
    down.datagramsPerNdp = downlink_.datagramsPerNdp;
    // Formats and sequences change under one hold of the lock, so a decode on another thread does
    // not see a new format with an old sequence.
    uplink_ = up;
    uplinkSequence_ = up.firstSequence;
    downlink_ = down;
    downlinkSequence_ = 0;
}

UplinkFormat Network::uplinkFormat() const
{
    std::lock_guard lock(mutex_);
    return uplink_;
}

DownlinkFormat Network::downlinkFormat() const
{
    std::lock_guard lock(mutex_);
    return downlink_;
}

void Network::SetSession(const SessionAddresses& session)
{
    std::lock_guard lock(mutex_);
    session_ = session;
}

void Network::Follow(Sources sources)
{
    std::lock_guard lock(mutex_);
    sources_ = std::make_shared<const Sources>(std::move(sources));
    // Forgetting the followed grant makes the next uplink transfer apply what the new sources
    // report, even if it equals the former grant. With empty sources the formats and session last
    // set stay in use.
    followedGrant_.reset();
    followedMuxId_.reset();
}

SessionAddresses Network::Session() const
{
    std::lock_guard lock(mutex_);
    return session_;
}

NetworkCounters Network::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<UnansweredPacket> Network::Unanswered() const
{
    std::vector<UnansweredPacket> packets;
    std::lock_guard lock(mutex_);
    packets.reserve(unanswered_.size());
    for (size_t i = 0; i < unanswered_.size(); ++i)
    {
        // Oldest first: with three records and the oldest at index 1 the order is 1, 2, 0. Until
        // the ring is full the start index is 0, so this is the order of arrival.
        const Record& record = unanswered_[(unansweredOldest_ + i) % unanswered_.size()];
        packets.push_back(record.packet);
        if (record.session)
        {
            // Judged again on what was kept: the headers and the length say everything but
            // whether the message checksum failed, which the reason says.
            const UnansweredPacket& p = record.packet;
            // For other reasons the flag is false, which skips the sum over cut bytes. With the
            // session of that time the judgement stops at the same check as before, so it never
            // gets as far as building a reply from a partial packet.
            const Judged judged{p.data, p.size, p.reason == Unanswerable::BadMessageChecksum};
            packets.back().detail = AnswerEchoDescribed(judged, *record.session, true).detail;
        }
    }
    return packets;
}

void Network::Clear()
{
    std::lock_guard lock(mutex_);
    counters_ = {};
    unanswered_.clear();
    // Must go back to 0 with the records: new ones are appended from the front, and a leftover
    // start index would return them out of order.
    unansweredOldest_ = 0;
}

} // namespace sim::modem
