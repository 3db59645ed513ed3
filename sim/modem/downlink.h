// The modem's downlink framers: how the firmware packs IP packets into bulk-IN transfers in each
// downlink mode the data-format negotiation can grant (unframed, RMUX, TLP, NCM/MBIM NTB16), and
// how a burst of such transfers is queued on a bulk-IN endpoint. The layouts are those the host's
// deframer reads:
// - RMUX frame: byte 0 flags (bit 7 command, bits 0-5 pad count), byte 1 mux id, bytes 2-3 the
//   big-endian length of payload plus padding, then payload and padding. The host adds its
//   configured minimum padding to the pad count, so a frame carries that many padding bytes more.
// - TLP: a little-endian 16-bit header whose bits 0-10 are the packet length, then the packet;
//   packets follow one another as one byte stream that may be cut anywhere between transfers.
// - NTB16: NTH16 ("NCMH", header length 12, sequence, block length, first NDP16 index), then the
//   datagrams, then NDP16s (signature: "NCM0" unless one is given, length, next NDP16 index, pairs
//   of index and length, a zero pair), all little-endian, one block per transfer.
// Transfers of exactly the host's transfer size mean "more follows"; a burst therefore ends each
// aggregate with a shorter transfer (the device model adds the ZLP a full-packet end needs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::modem
{

class UsbDevice;

using Bytes = std::vector<uint8_t>;

namespace downlink
{

// One RMUX frame to build.
struct RmuxFrame
{
    uint8_t muxId = 0;
    Bytes payload;
    uint8_t padCount = 0;       // bits 0-5 of the flags byte
    uint32_t minPadding = 0;    // the host's minimum padding: appended on top of padCount
    bool command = false;
};

// A whole RMUX frame: header, payload, padCount + minPadding zero bytes.
Bytes RmuxFrameBytes(const RmuxFrame& frame);
// The same frame appended to out (nothing appended when it is refused), and the bytes it takes.
void AppendRmuxFrame(Bytes& out, uint8_t muxId, std::span<const uint8_t> payload, uint8_t padCount,
                     uint32_t minPadding, bool command);
size_t RmuxFrameSize(size_t payloadSize, uint8_t padCount, uint32_t minPadding);
// Frames packets for mux ids back to back into one transfer.
Bytes FrameRmux(std::span<const RmuxFrame> frames);
// A 16-byte RMUX flow-control command payload (command 1 hold / 2 release, type 0 request / 1 reply).
Bytes RmuxCommandPayload(uint8_t command, uint8_t type, uint32_t transactionId, uint32_t echo = 0);

// TLP: the packets as one byte stream of header + packet pairs (each packet at most 2047 bytes).
Bytes FrameTlpStream(std::span<const Bytes> packets);
// Cuts a byte stream into transfers of transferSize bytes; the last one is shorter (possibly
// empty: a lone ZLP) so the host sees the end of the aggregate.
std::vector<Bytes> CutStream(std::span<const uint8_t> stream, size_t transferSize);
// The packets' TLP stream cut into transfers as CutStream cuts it, built in place.
std::vector<Bytes> FrameTlpTransfers(std::span<const Bytes> packets, size_t transferSize);

struct NtbOptions
{
    size_t datagramsPerNdp = 0; // 0: every datagram in one NDP16; else an NDP16 chain
    uint16_t sequence = 0;
    std::array<uint8_t, 4> ndpSignature = {'N', 'C', 'M', '0'}; // of every NDP16
};
// One NTB16 block carrying the packets.
Bytes FrameNtb16(std::span<const Bytes> packets, NtbOptions options = {});
// Packs packets into as many NTB16 blocks as needed, each at most maxBlock bytes.
std::vector<Bytes> FrameNtb16Blocks(std::span<const Bytes> packets, size_t maxBlock, NtbOptions options = {});

// A burst: IP packets of the given sizes (IPv4 headers with a counting identification, payload of
// a pattern that names the packet's index), count of them.
std::vector<Bytes> MakePackets(size_t count, size_t size, uint32_t firstId = 0);
// The packet index MakePackets wrote into a packet (its payload's first four bytes).
uint32_t PacketIndex(std::span<const uint8_t> packet);

// Queues transfers on a bulk-IN endpoint, in order. A transfer of exactly transferSize bytes fills
// the host's buffer and tells it that more follows, so it gets no ZLP; every other one ends with a
// short packet or a ZLP (0: every transfer so). The device takes them as one burst.
void QueueTransfers(UsbDevice& device, uint8_t endpoint, std::span<const Bytes> transfers, size_t transferSize = 0);
// The same, the transfers handed over rather than copied.
void QueueTransfers(UsbDevice& device, uint8_t endpoint, std::vector<Bytes>&& transfers,
                    size_t transferSize = 0);

} // namespace downlink
} // namespace sim::modem
