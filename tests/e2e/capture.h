// Reading a session's USB capture in the whole-machine tests: the NDP16 signatures of the NTB16
// blocks the modem sent down, as the host's bulk-IN transfers completed with them.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/modem/pcap.h"

namespace e2etest
{

// The signature of the first NDP16 of every NTB16 block ("NCMH" at the start of a completed
// bulk-IN transfer) in the capture file, in capture order; a cut record or block ends the walk.
inline std::vector<std::array<uint8_t, 4>> DownlinkNdpSignatures(const std::string& path)
{
    using sim::modem::PcapWriter;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le16 = [&](size_t at) { return uint32_t(file[at] | file[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    constexpr size_t kEvent = 8, kTransfer = 9, kEndpoint = 10; // in the per-URB header
    constexpr uint8_t kComplete = 'C', kBulk = 3, kIn = 0x80;
    std::vector<std::array<uint8_t, 4>> signatures;
    for (size_t at = PcapWriter::kFileHeaderSize; at + PcapWriter::kRecordHeaderSize <= file.size();)
    {
        const size_t captured = le32(at + 8);
        const size_t urb = at + PcapWriter::kRecordHeaderSize;
        at = urb + captured;
        if (at > file.size() || captured < PcapWriter::kUsbHeaderSize)
            break;
        if (file[urb + kEvent] != kComplete || file[urb + kTransfer] != kBulk || !(file[urb + kEndpoint] & kIn))
            continue;
        const size_t data = urb + PcapWriter::kUsbHeaderSize;
        const size_t length = captured - PcapWriter::kUsbHeaderSize;
        if (length < 12 || file[data] != 'N' || file[data + 1] != 'C' || file[data + 2] != 'M' || file[data + 3] != 'H')
            continue;
        const size_t ndp = le16(data + 10);
        if (ndp + 4 > length)
            break;
        signatures.push_back({file[data + ndp], file[data + ndp + 1], file[data + ndp + 2], file[data + ndp + 3]});
    }
    return signatures;
}

} // namespace e2etest
