// The modem's uplink consumer: a data plane that takes every delimited uplink transfer of a
// function (up to a short packet or a zero-length packet), records it, counts the transfers a ZLP
// ended, and decodes it strictly by the uplink framing the host was granted: raw IP, TLP, RMUX
// (data frames and 20-byte flow-control command frames) or an NCM/MBIM NTB16 block, each packet
// optionally led by a QoS header of 6 or 8 bytes. A transfer that breaks the framing in any byte
// is a decode error that names the field, its offset, and what was wanted and found.
//
// Wire layouts, all as the host writes them:
// - QoS header: 1, 0, flow id (u32 little-endian), and with the 8-byte format two more zeros.
// - Raw IP: the transfer is exactly one payload.
// - TLP: per payload a u16 little-endian length L (not 0), then L bytes; no padding.
// - RMUX data frame: byte 0 the pad count p (bits 0-5, bits 6-7 clear), byte 1 the mux id, bytes
//   2-3 L + p big-endian, the payload, p zero bytes; p = (4 - L mod 4) mod 4.
//   RMUX command frame (bit 7 of byte 0 set): 0x80, mux id, 16 big-endian, then command (1 hold,
//   2 release), type in bits 0-1 (0 request, 1 reply), two zeros, transaction id (u32 big-endian;
//   a request's is 1..0xFFFF), the echoed word (0 in a request), 0xFFFFFFFF.
// - NTB16: NTH16 "NCMH", header length 12, sequence, block length (= the transfer), NDP16 offset;
//   datagrams from offset 12 back to back; the NDP16 right after the last one: signature, length
//   4n + 12, next index 0, n (offset, length) pairs in order, a zero pair; 1 <= n <= 1022. The
//   sequence runs on by one per block and wraps from 0xFFFE to 0.
// A payload is checked as an IP packet when asked: version 4 with a 20-byte header at least and a
// total length equal to the payload, or version 6 with a payload length 40 less than it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/usbdevice.h"

namespace sim::modem
{

enum class UplinkFraming : uint8_t
{
    RawIp,
    Tlp,
    Rmux,
    Ntb16,
};

struct UplinkFormat
{
    UplinkFraming framing = UplinkFraming::RawIp;
    uint8_t qosHeaderSize = 0; // 0: no QoS header; else 6 or 8
    uint8_t muxId = 0;         // RMUX frames name it; an "IPS" NDP16 signature ends with it
    std::array<uint8_t, 4> ndpSignature = {'V', 'N', 'D', 'P'};
    bool checkIp = true;                    // decode each payload as an IP packet
    std::optional<uint16_t> firstSequence;  // NTB16: the first block's sequence (none: any)

    // The NDP16 signature of an MBIM session on mux id `muxId`: "IPS" and the id.
    static std::array<uint8_t, 4> MbimSignature(uint8_t muxId) { return {'I', 'P', 'S', muxId}; }
};

struct UplinkPacket
{
    std::vector<uint8_t> ip;            // the payload after the QoS header
    std::optional<uint32_t> qosFlowId;  // with a QoS header
    uint8_t muxId = 0;
};

struct RmuxCommand
{
    uint8_t muxId = 0;
    uint8_t command = 0; // 1 hold transmission, 2 release
    uint8_t type = 0;    // 0 request, 1 reply
    uint32_t transactionId = 0;
    uint32_t echo = 0;
    bool operator==(const RmuxCommand&) const = default;
};

struct UplinkError
{
    std::string field;   // e.g. "nth16.blockLength", "rmux[2].padding"
    size_t offset = 0;   // in the transfer
    std::string message; // what was wanted and found
    std::string Describe() const;
};

struct UplinkDecoded
{
    std::vector<UplinkPacket> packets;
    std::vector<RmuxCommand> commands;
    std::optional<UplinkError> error; // set: the transfer is malformed (packets before it are kept)
    std::optional<uint16_t> sequence; // NTB16: the block's sequence number
};

// A decoded packet that points into the transfer it came in: valid while that transfer is.
struct UplinkPacketView
{
    std::span<const uint8_t> ip;
    std::optional<uint32_t> qosFlowId;
    uint8_t muxId = 0;
};

// As UplinkDecoded, with the packets pointing into the transfer.
struct UplinkDecodedView
{
    std::vector<UplinkPacketView> packets;
    std::vector<RmuxCommand> commands;
    std::optional<UplinkError> error;
    std::optional<uint16_t> sequence;
};

// As DecodeUplink, into `out`: cleared first, its vectors keep their capacity, so a caller that
// keeps one decodes transfer after transfer without allocating.
void DecodeUplinkInto(const UplinkFormat& format, std::span<const uint8_t> transfer,
                      std::optional<uint16_t> nextSequence, UplinkDecodedView& out);

// Decodes one delimited transfer. `nextSequence` (NTB16) is the sequence the block must carry, none
// for any; it is not changed here.
UplinkDecoded DecodeUplink(const UplinkFormat& format, std::span<const uint8_t> transfer,
                           std::optional<uint16_t> nextSequence = std::nullopt);

// The NTB16 sequence after `sequence`.
inline uint16_t NextNtbSequence(uint16_t sequence) { return sequence >= 0xFFFE ? 0 : uint16_t(sequence + 1); }

struct UplinkTransfer
{
    size_t function = 0;
    uint8_t endpoint = 0;
    std::vector<uint8_t> data;
    bool endedByZlp = false; // a transfer of whole packets can only have been ended by a ZLP
    UplinkDecoded decoded;
};

struct UplinkCounters
{
    uint64_t transfers = 0;
    uint64_t bytes = 0;
    uint64_t zlpEnded = 0;
    uint64_t packets = 0;
    uint64_t commands = 0;
    uint64_t errors = 0;
};

// The data plane. Thread-safe; the packet sink is called without its lock, on the thread that
// delivered the transfer, once per decoded packet in order.
class UplinkConsumer : public DataPlane
{
  public:
    explicit UplinkConsumer(UplinkFormat format = {}, size_t keep = 4096);

    void OnUplink(UsbDevice& device, size_t function, uint8_t endpoint, std::span<const uint8_t> data) override;

    // A new format applies to the transfers that arrive from now on; the NTB16 sequence is
    // tracked afresh (from format.firstSequence, or from the next block).
    void SetFormat(const UplinkFormat& format);
    UplinkFormat Format() const;
    void SetPacketSink(std::function<void(size_t function, const UplinkPacket&)> sink);

    UplinkCounters counters() const;
    std::vector<UplinkTransfer> Transfers() const; // the last `keep` transfers, oldest first
    std::vector<UplinkPacket> Packets() const;     // their decoded packets, in order
    std::vector<RmuxCommand> Commands() const;
    std::vector<UplinkError> Errors() const;       // every decode error of the kept transfers
    void Clear();                                  // forgets the transfers and the counters

  private:
    mutable std::mutex mutex_;
    UplinkFormat format_;
    size_t keep_;
    std::optional<uint16_t> nextSequence_;
    std::deque<UplinkTransfer> transfers_;
    UplinkCounters counters_;
    std::function<void(size_t, const UplinkPacket&)> sink_;
};

} // namespace sim::modem
