// pcap writer for USB captures.
#include "sim/modem/pcap.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace sim::modem
{

namespace
{

// Serialises USB request events into a pcap stream. Constructing a writer emits the file header;
// Submit, Complete and SubmitError then pass through Write, which stamps the time, trims the data,
// builds one whole record in memory and appends it. A mutex shared with Flush and records keeps
// records whole and the count in step with them.
constexpr int64_t kTicksPerSecond = 10'000'000; // 100-ns units
constexpr int64_t kTicksPerMicrosecond = 10;
// Setup and data flags are zero when the bytes are present; these characters mark why they are
// absent.
constexpr uint8_t kNoSetup = '-';
constexpr uint8_t kInDataNotYet = '<';
constexpr uint8_t kOutDataGone = '>';

// Negated errno values of the status field.
constexpr int32_t kENOENT = -2;
constexpr int32_t kEIO = -5;
constexpr int32_t kEPIPE = -32;
constexpr int32_t kEPROTO = -71;
constexpr int32_t kEOVERFLOW = -75;
constexpr int32_t kESHUTDOWN = -108;
constexpr int32_t kETIMEDOUT = -110;
constexpr int32_t kEREMOTEIO = -121;

// Collects fields lowest byte first by shifting, so the output doesn't depend on the host's byte
// order: U16(0x1234) appends 34 12.
class Bytes
{
  public:
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    void U32(uint32_t v)
    {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    void U64(uint64_t v)
    {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    const std::vector<uint8_t>& bytes() const { return out_; }

  private:
    std::vector<uint8_t> out_;
};

void Put(std::ostream& out, const Bytes& b)
{
    out.write(reinterpret_cast<const char*>(b.bytes().data()), std::streamsize(b.bytes().size()));
}

} // namespace

int32_t CaptureStatus(USBD_STATUS status)
{
    switch (status)
    {
    case USBD_STATUS_SUCCESS:
        return 0;
    case USBD_STATUS_CANCELED:
        return kENOENT;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
        return kEPIPE;
    case USBD_STATUS_DEVICE_GONE:
        return kESHUTDOWN;
    case USBD_STATUS_DEV_NOT_RESPONDING:
    case USBD_STATUS_TIMEOUT:
        return kETIMEDOUT;
    case USBD_STATUS_CRC:
    case USBD_STATUS_BTSTUFF:
    case USBD_STATUS_XACT_ERROR:
        return kEPROTO;
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BUFFER_OVERRUN:
    case USBD_STATUS_BABBLE_DETECTED:
        return kEOVERFLOW;
    case USBD_STATUS_DATA_UNDERRUN:
        return kEREMOTEIO;
    default:
        // Statuses without a case of their own keep only success or failure; failures all become
        // the generic I/O error.
        return USBD_SUCCESS(status) ? 0 : kEIO;
    }
}

PcapWriter::PcapWriter(std::ostream& out, CaptureClock clock) : out_(out), clock_(std::move(clock))
{
    Bytes header;
    header.U32(kMagic);
    header.U16(kVersionMajor);
    header.U16(kVersionMinor);
    header.U32(0); // time zone offset
    header.U32(0); // timestamp accuracy
    header.U32(kSnapLength);
    header.U32(kLinkTypeUsbLinuxMmapped);
    Put(out_, header);
}

PcapWriter::PcapWriter(std::unique_ptr<std::ostream> owned, CaptureClock clock)
    : PcapWriter(*owned, std::move(clock))
{
    // The stream is moved only after the delegated constructor has bound out_ to it. Moving the
    // pointer leaves the stream object in place, so the reference stays valid.
    owned_ = std::move(owned);
}

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string& path, CaptureClock clock)
{
    // Binary mode keeps the library from translating bytes that look like line ends, which would
    // shift every later record.
    auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*file)
        return nullptr;
    // The owning constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PcapWriter>(new PcapWriter(std::move(file), std::move(clock)));
}

PcapWriter::~PcapWriter()
{
    // Runs before the members are destroyed, so an owned stream is still open here; a caller's
    // stream must outlive the writer.
    Flush();
}

void PcapWriter::Submit(const CapturedUrb& urb)
{
    Write('S', urb);
}
void PcapWriter::Complete(const CapturedUrb& urb)
{
    Write('C', urb);
}
void PcapWriter::SubmitError(const CapturedUrb& urb)
{
    Write('E', urb);
}

uint64_t PcapWriter::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

void PcapWriter::Flush()
{
    std::lock_guard lock(mutex_);
    out_.flush();
}

void PcapWriter::Write(char event, const CapturedUrb& urb)
{
    // Read outside the lock, so a clock used from several threads must allow concurrent calls. An
    // empty clock stamps zero.
    const int64_t now = clock_ ? clock_() : 0;
    const uint64_t seconds = uint64_t(now / kTicksPerSecond);
    // The remainder below one second, in microseconds: 12345678 ticks give 1 second and 234567.
    const uint32_t micros = uint32_t(now % kTicksPerSecond / kTicksPerMicrosecond);
    const bool in = (urb.endpoint & 0x80) != 0;
    const size_t room = kSnapLength - kUsbHeaderSize;
    // Header and data together must fit the snap length, which leaves 262144 - 64 = 262080 bytes
    // for data.
    const std::span<const uint8_t> data = urb.data.first(std::min(urb.data.size(), room));

    uint8_t dataFlag = 0;
    if (urb.data.empty())
    {
        if (event == 'S' && in)
            dataFlag = kInDataNotYet;
        if (event == 'C' && !in)
            dataFlag = kOutDataGone;
    }
    const bool withSetup = event == 'S' && urb.setup.has_value();

    Bytes r;
    // pcap record header
    r.U32(uint32_t(seconds));
    r.U32(micros);
    r.U32(uint32_t(kUsbHeaderSize + data.size()));
    // The original length counts the untrimmed data: 300000 bytes are stored as 262144 with 300064
    // reported here, which tells readers that the record was cut.
    r.U32(uint32_t(kUsbHeaderSize + urb.data.size()));
    // the link type's per-packet header
    r.U64(urb.id);
    r.U8(uint8_t(event));
    r.U8(uint8_t(urb.transfer));
    r.U8(urb.endpoint);
    r.U8(urb.device);
    r.U16(urb.bus);
    r.U8(withSetup ? 0 : kNoSetup);
    r.U8(dataFlag);
    r.U64(seconds);
    r.U32(micros);
    // A submission has no result yet, so its urb.status is ignored; completion and error events
    // translate theirs.
    r.U32(uint32_t(event == 'S' ? kStatusInProgress : CaptureStatus(urb.status)));
    r.U32(urb.length);
    // Differs from the length before it when nothing was captured, as for an IN submission that
    // asks for bytes but has none.
    r.U32(uint32_t(data.size()));
    if (withSetup)
    {
        r.Raw(urb.setup->Bytes());
    }
    else
    {
        // The eight setup bytes are filled even when unused; otherwise the header would fall short
        // of 64 bytes and the data would start at the wrong offset.
        r.U64(0);
    }
    r.U32(uint32_t(urb.interval));
    r.U32(0); // start frame
    r.U32(urb.flags | (in ? kFlagDirectionIn : 0));
    r.U32(0); // isochronous descriptors
    r.Raw(data);

    // Only the append and the count need the lock, since the record was built in a local buffer.
    std::lock_guard lock(mutex_);
    Put(out_, r);
    ++records_;
}

} // namespace sim::modem
