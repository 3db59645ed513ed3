// A capture of USB traffic in the pcap file format with link type LINKTYPE_USB_LINUX_MMAPPED
// (220): every record is the 64-byte per-packet header of that link type (URB id, event type,
// transfer type, endpoint, device, bus, setup packet, status, lengths, time) followed by the data
// captured, so that common protocol analysers read it. All fields are little-endian, as the
// file's magic number says.
//
// The stack records each URB twice: when it is submitted ('S', with the setup packet of a control
// transfer and the OUT data) and when it completes ('C', with the status and the IN data); a
// submission refused at once is an error event ('E').
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "sim/modem/transfer.h"

namespace sim::modem
{

enum class CaptureTransfer : uint8_t
{
    Isochronous = 0,
    Interrupt = 1,
    Control = 2,
    Bulk = 3
};

struct CapturedUrb
{
    uint64_t id = 0; // the same in the submit and the complete record of one URB
    CaptureTransfer transfer = CaptureTransfer::Bulk;
    uint8_t endpoint = 0; // address with the direction bit; for control, that of the data stage
    uint8_t device = 1;
    uint16_t bus = 1;
    std::optional<SetupPacket> setup;         // control submissions
    uint32_t length = 0;                      // submit: bytes asked for; complete: bytes transferred
    std::span<const uint8_t> data;            // the bytes to capture (OUT at submit, IN at complete)
    USBD_STATUS status = USBD_STATUS_SUCCESS; // complete and error records
    int32_t interval = 0;
    uint32_t flags = 0; // transfer flags of the header; the direction flag is added
};

// Time for the records, in 100-ns units.
using CaptureClock = std::function<int64_t()>;

// The machine's simulated time since boot while a kernel runs, else 0 (defined with the kernel's
// clock; linking it needs sim_kernel).
int64_t MachineTime();

// The status field of a record for a USBD status: 0, or a negated errno value.
int32_t CaptureStatus(USBD_STATUS status);

class PcapWriter
{
  public:
    static constexpr uint32_t kMagic = 0xA1B2C3D4;
    static constexpr uint16_t kVersionMajor = 2;
    static constexpr uint16_t kVersionMinor = 4;
    static constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
    static constexpr uint32_t kSnapLength = 0x40000;
    static constexpr size_t kFileHeaderSize = 24;
    static constexpr size_t kRecordHeaderSize = 16;
    static constexpr size_t kUsbHeaderSize = 64;
    static constexpr int32_t kStatusInProgress = -115; // -EINPROGRESS, every submission
    static constexpr uint32_t kFlagDirectionIn = 0x0200;

    // A capture into a stream the caller keeps alive; the file header is written at once.
    explicit PcapWriter(std::ostream& out, CaptureClock clock = MachineTime);
    // A capture into a new file; nothing when it cannot be created.
    static std::unique_ptr<PcapWriter> Open(const std::string& path, CaptureClock clock = MachineTime);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    void Submit(const CapturedUrb& urb);
    void Complete(const CapturedUrb& urb);
    void SubmitError(const CapturedUrb& urb);
    uint64_t records() const;
    void Flush();

  private:
    PcapWriter(std::unique_ptr<std::ostream> owned, CaptureClock clock);
    void Write(char event, const CapturedUrb& urb);

    std::unique_ptr<std::ostream> owned_;
    std::ostream& out_;
    CaptureClock clock_;
    mutable std::mutex mutex_;
    uint64_t records_ = 0;
};

} // namespace sim::modem
