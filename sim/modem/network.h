// The network behind the modem: a data plane that decodes every uplink transfer strictly by the
// uplink framing the host was granted (DecodeUplink, the NTB16 sequence followed), answers echo requests of the data session, and sends the replies down the function's first bulk
// IN endpoint framed in the granted downlink format. It counts packets and bytes each way and
// records every packet it could not answer, with the reason.
//
// What is answered: an ICMPv4 echo request (type 8, code 0) or an ICMPv6 echo request (type 128,
// code 0, the ICMPv6 header right after the fixed IPv6 header) whose source is the session's
// address of its family; the network plays the destination, so the reply goes from the request's
// destination back to the session's address, with the identifier, sequence and data unchanged,
// TTL / hop limit 64 and fresh checksums (IPv4 options are kept). Anything else is recorded as
// unanswered: no session address of that family, another source, another protocol or message, a
// fragment, a bad header or message checksum, a length that disagrees with the packet, a reply
// the downlink framing cannot carry, or a transfer the uplink decoder rejected.
//
// Downlink: raw IP sends each reply as its own transfer; TLP packs the replies of one uplink
// transfer into one stream (cut at the host's transfer size); RMUX frames them back to back for
// the session's mux id with the host's minimum padding on top; NTB16 puts them into one block
// (a chain of blocks when they do not fit maxBlock), the sequence running on per block.
//
// Thread-safe; OnUplink runs on the thread that delivered the transfer and queues the replies
// before it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/downlink.h"
#include "sim/modem/profile.h"
#include "sim/modem/rpxdataformat.h"
#include "sim/modem/uplink.h"
#include "sim/modem/usbdevice.h"

namespace sim::modem
{

enum class DownlinkFraming : uint8_t
{
    RawIp,
    Tlp,
    Rmux,
    Ntb16,
};

struct DownlinkFormat
{
    DownlinkFraming framing = DownlinkFraming::RawIp;
    uint8_t muxId = 0;           // RMUX frames carry it
    uint32_t rmuxMinPadding = 0; // the host's configured minimum padding (RMUX)
    size_t transferSize = 4096;  // the host's read size: a TLP stream is cut at it, RMUX transfers hold whole frames up to it
    size_t maxBlock = 16384;     // NTB16: the largest block
    size_t datagramsPerNdp = 0;  // NTB16: 0 one NDP16 per block, else a chain
    std::array<uint8_t, 4> ndpSignature = {'V', 'N', 'D', 'P'}; // NTB16: the granted NDP16 signature
};

// The formats a grant of the data-format service means, with the profile's answers to it (QoS
// header format, NDP16 signature) and the session's mux id.
UplinkFormat UplinkFormatFor(const rpx::DataFormatGrant& grant, const DataFormatSettings& settings,
                             uint8_t muxId = 0);
DownlinkFormat DownlinkFormatFor(const rpx::DataFormatGrant& grant, const DataFormatSettings& settings,
                                 uint8_t muxId = 0);

// The data session's addresses (network byte order); none: that family is not connected.
struct SessionAddresses
{
    std::optional<std::array<uint8_t, 4>> ipv4;
    std::optional<std::array<uint8_t, 16>> ipv6;
};

// Why a packet got no answer.
enum class Unanswerable : uint8_t
{
    MalformedTransfer,  // the uplink decoder rejected the transfer (packets before the error count)
    NotIp,              // no IPv4 or IPv6 header, or lengths that disagree with the packet
    BadHeaderChecksum,  // IPv4 header checksum
    Fragment,           // an IPv4 fragment (MF set or an offset)
    NotEcho,            // another protocol, ICMP message or code
    BadMessageChecksum, // ICMP or ICMPv6 checksum
    NoSession,          // no session address of the packet's family
    ForeignSource,      // the source is not the session's address
    TooLarge,           // the reply does not fit the downlink framing (TLP 2047 bytes, an NTB16 block)
};
const char* UnanswerableName(Unanswerable reason);

// A refused packet keeps its first kUnansweredKeep bytes, which hold every header field its detail
// reads; a malformed transfer and a reply too large are kept whole.
constexpr size_t kUnansweredKeep = 128;

struct UnansweredPacket
{
    Unanswerable reason;
    std::string detail;        // what was found, for assertion messages
    std::vector<uint8_t> data; // the packet (or, for a malformed transfer, the transfer), see kUnansweredKeep
    size_t size = 0;           // the whole packet's (transfer's) length
};

struct NetworkCounters
{
    uint64_t uplinkPackets = 0;   // IP packets the decoder delivered
    uint64_t uplinkBytes = 0;     // their bytes (without framing and QoS headers)
    uint64_t downlinkPackets = 0; // replies sent
    uint64_t downlinkBytes = 0;   // their IP bytes (without framing)
    uint64_t downlinkTransfers = 0;
    uint64_t echoV4 = 0; // requests answered
    uint64_t echoV6 = 0;
    uint64_t unanswered = 0;
};

// The echo reply to one IP packet, or why there is none. Pure: the unit the data plane applies.
struct EchoOutcome
{
    std::optional<std::vector<uint8_t>> reply;
    std::optional<Unanswerable> reason;
    std::string detail;
};
EchoOutcome AnswerEcho(std::span<const uint8_t> packet, const SessionAddresses& session);

// The downlink transfers that carry the packets in the format; `ntbSequence` (NTB16) is the first
// block's sequence and is advanced past the blocks made.
std::vector<std::vector<uint8_t>> FrameDownlink(const DownlinkFormat& format,
                                                std::span<const std::vector<uint8_t>> packets,
                                                uint16_t& ntbSequence);

// The internet checksum (one's complement of the one's complement sum) of the bytes after
// `initial` has been added in (a pseudo-header's sum, say).
uint16_t InternetChecksum(std::span<const uint8_t> bytes, uint32_t initial = 0);

class Network : public DataPlane
{
  public:
    explicit Network(UplinkFormat uplink = {}, DownlinkFormat downlink = {}, size_t keep = 1024);

    void OnUplink(UsbDevice& device, size_t function, uint8_t endpoint, std::span<const uint8_t> data) override;

    // The formats apply to the transfers that arrive from now on (the NTB16 sequences restart).
    void SetUplinkFormat(const UplinkFormat& format);
    void SetDownlinkFormat(const DownlinkFormat& format);
    // Both formats from the grant (see UplinkFormatFor and DownlinkFormatFor); the host's downlink
    // transfer size and RMUX padding stay as they were set.
    void ApplyGrant(const rpx::DataFormatGrant& grant, const DataFormatSettings& settings, uint8_t muxId = 0);
    UplinkFormat uplinkFormat() const;
    DownlinkFormat downlinkFormat() const;

    // The session's addresses, set by hand (see Follow).
    void SetSession(const SessionAddresses& session);
    SessionAddresses Session() const;

    // A network that follows a modem asks, at every uplink transfer, for the grant of its
    // data-format service (applied as ApplyGrant does whenever it or the bound mux id changes,
    // with the profile's answers and the mux id the host bound its data port to, else the mux id
    // of the formats in use) and for the addresses of its packet-data sessions. An empty source
    // leaves the formats or the session as they were set.
    struct Sources
    {
        std::function<std::optional<rpx::DataFormatGrant>()> grant;
        DataFormatSettings settings;
        std::function<SessionAddresses()> session;
        std::function<std::optional<uint8_t>()> muxId; // nothing bound: empty
        // Sees every decoded uplink packet, in order, after the transfer was handled.
        // The packet points into the transfer: valid during the call only.
        std::function<void(const UplinkPacketView&)> uplinkPacket;
    };
    void Follow(Sources sources);

    // The network sends packets to the host unasked: framed by the downlink format, queued on the
    // function's bulk-IN endpoint, counted as downlink traffic.
    void SendDownlink(UsbDevice& device, size_t function, std::span<const std::vector<uint8_t>> packets);

    NetworkCounters counters() const;
    std::vector<UnansweredPacket> Unanswered() const; // the last `keep`, oldest first
    void Clear(); // counters and records

  private:
    struct Record;
    Record* NextRecordLocked(); // the ring's next place (its oldest record's once full); none when keep is 0
    void RecordLocked(Unanswerable reason, std::string detail, std::span<const uint8_t> data);
    void RecordRefusedLocked(Unanswerable reason, std::span<const uint8_t> packet); // detail formatted when read

    mutable std::mutex mutex_;
    UplinkFormat uplink_;
    std::optional<uint16_t> uplinkSequence_;
    DownlinkFormat downlink_;
    uint16_t downlinkSequence_ = 0;
    SessionAddresses session_;
    std::shared_ptr<const Sources> sources_ = std::make_shared<const Sources>(); // shared: a transfer takes a reference, not a copy
    std::optional<rpx::DataFormatGrant> followedGrant_;
    std::optional<uint8_t> followedMuxId_;
    size_t keep_;
    NetworkCounters counters_;
    // A refused packet keeps the session it was judged against; its detail is formatted when read.
    struct Record
    {
        UnansweredPacket packet;
        std::optional<SessionAddresses> session;
    };
    // A ring of up to keep_ records, filled in place: a record's buffers are reused by the one
    // that replaces it, so a steady stream of refused packets allocates nothing.
    std::vector<Record> unanswered_;
    size_t unansweredOldest_ = 0; // index of the oldest record once the ring is full
};

} // namespace sim::modem
