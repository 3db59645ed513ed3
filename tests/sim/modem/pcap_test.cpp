// The USB capture file: header and records checked byte by byte.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/kernel/kernel.h"
#include "sim/modem/pcap.h"

namespace sim::modem
{
namespace
{

std::vector<uint8_t> BytesOf(const std::ostringstream& out)
{
    // Each call of str() returns a new string, so the copy is named: begin and end must come from
    // the same object.
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

// Reads four bytes as a little-endian number. Access goes through at(), so a record that is too
// short throws and fails the test instead of reading past the vector.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    // The top byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted
    // by 24 does not fit a signed int. The bytes 8D FF FF FF give 0xFFFFFF8D, which is -115 as an
    // int32_t.
    return uint32_t(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t(b.at(at + 3)) << 24);
}

uint64_t U64(const std::vector<uint8_t>& b, size_t at)
{
    // The low word comes first. The high word must be widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    return U32(b, at) | uint64_t(U32(b, at + 4)) << 32;
}

// 1234.5678901 s after boot.
int64_t FixedClock()
{
    // The clock counts 100 ns units: 12'345'678'901 / 10'000'000 gives 1234 s, and the remainder
    // 5'678'901 / 10 gives 567890 µs. The last digit is lost in the record.
    return 12'345'678'901;
}

constexpr size_t kRecord = PcapWriter::kFileHeaderSize; // first record
// Start of the first record's link-type header. The tests add field offsets to it, such as 28 for
// the status, and the transferred bytes begin 64 bytes after it.
constexpr size_t kUsb = kRecord + PcapWriter::kRecordHeaderSize;

TEST(Pcap, FileHeader)
{
    std::ostringstream out;
    PcapWriter writer(out, FixedClock);
    // The constructor alone writes the header, before any record. In little-endian order the
    // fields read: magic 0xA1B2C3D4, version 2.4, two zero words, snap length 0x40000 and link
    // type 0xDC.
    EXPECT_EQ(BytesOf(out),
              (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0,    0,    0,    0,
                                    0,    0,    0,    0,    0x00, 0x00, 0x04, 0x00, 0xDC, 0x00, 0x00, 0x00}));
}

TEST(Pcap, ControlSubmitRecord)
{
    std::ostringstream out;
    PcapWriter writer(out, FixedClock);
    CapturedUrb urb;
    urb.id = 0x1122334455667788;
    urb.transfer = CaptureTransfer::Control;
    urb.endpoint = 0x80;
    urb.device = 3;
    urb.bus = 2;
    urb.setup = SetupPacket{0x80, 0x06, 0x0100, 0, 18};
    urb.length = 18;
    writer.Submit(urb);

    const std::vector<uint8_t> b = BytesOf(out);
    // An IN submit has no data to carry yet, so the record is the fixed 64-byte header alone even
    // though 18 bytes were asked for.
    ASSERT_EQ(b.size(), kUsb + 64);
    // pcap record header: time, captured and original lengths
    EXPECT_EQ(U32(b, kRecord), 1234u);
    EXPECT_EQ(U32(b, kRecord + 4), 567890u);
    EXPECT_EQ(U32(b, kRecord + 8), 64u);
    EXPECT_EQ(U32(b, kRecord + 12), 64u);
    // the link type's per-packet header
    const std::vector<uint8_t> expected = {
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // URB id
        'S',  2,    0x80, 3,                            // submit, control, endpoint, device
        0x02, 0x00,                                     // bus
        0x00, '<',                                      // setup present, IN data not yet
        0xD2, 0x04, 0,    0,    0,    0,    0,    0,    // seconds 1234
        0x52, 0xAA, 0x08, 0x00,                         // microseconds 567890
        0x8D, 0xFF, 0xFF, 0xFF,                         // -EINPROGRESS
        18,   0,    0,    0,                            // length asked for
        0,    0,    0,    0,                            // bytes captured
        0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, // setup packet
        0,    0,    0,    0,                            // interval
        0,    0,    0,    0,                            // start frame
        0x00, 0x02, 0,    0,                            // transfer flags: direction in
        0,    0,    0,    0,                            // descriptors
    };
    // Comparing everything up to the end of the output also catches stray bytes after the header.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + kUsb, b.end()), expected);
    EXPECT_EQ(writer.records(), 1u);
}

TEST(Pcap, BulkCompleteRecordCarriesTheData)
{
    std::ostringstream out;
    PcapWriter writer(out, FixedClock);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    CapturedUrb urb;
    urb.id = 7;
    urb.transfer = CaptureTransfer::Bulk;
    // Bit 7 makes this an IN endpoint, so its completion is the event that carries data: 64 header
    // bytes plus 5 give the 69 checked below.
    urb.endpoint = 0x85;
    urb.length = 5;
    urb.data = data;
    writer.Complete(urb);

    const std::vector<uint8_t> b = BytesOf(out);
    ASSERT_EQ(b.size(), kUsb + 64 + 5);
    EXPECT_EQ(U32(b, kRecord + 8), 69u);
    EXPECT_EQ(U32(b, kRecord + 12), 69u);
    EXPECT_EQ(U64(b, kUsb), 7u);
    EXPECT_EQ(b[kUsb + 8], 'C');
    EXPECT_EQ(b[kUsb + 9], 3);
    EXPECT_EQ(b[kUsb + 10], 0x85);
    EXPECT_EQ(b[kUsb + 14], '-');     // no setup
    EXPECT_EQ(b[kUsb + 15], 0);       // data present
    EXPECT_EQ(U32(b, kUsb + 28), 0u); // status
    EXPECT_EQ(U32(b, kUsb + 32), 5u);
    EXPECT_EQ(U32(b, kUsb + 36), 5u);
    EXPECT_EQ(U64(b, kUsb + 40), 0u); // setup bytes zero
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 5, b.end()), data);
}

TEST(Pcap, OutCompletionWithoutDataAndStatusesOfFailures)
{
    std::ostringstream out;
    // A clock at zero is a valid time and must still give a complete record, stamped with 0
    // seconds.
    PcapWriter writer(out, [] { return int64_t(0); });
    CapturedUrb urb;
    urb.transfer = CaptureTransfer::Bulk;
    urb.endpoint = 0x04;
    urb.length = 512;
    urb.status = USBD_STATUS_STALL_PID;
    writer.Complete(urb);
    const std::vector<uint8_t> b = BytesOf(out);
    EXPECT_EQ(U32(b, kRecord), 0u);
    // For an OUT transfer the data belongs to the submit, so the completion holds none and marks
    // its absence with '>'. The IN submit of the control test uses '<' for the same purpose.
    EXPECT_EQ(b[kUsb + 15], '>');
    EXPECT_EQ(int32_t(U32(b, kUsb + 28)), -32); // -EPIPE
    EXPECT_EQ(U32(b, kUsb + 56), 0u);           // OUT: no direction flag

    // The statuses are mapped to negative Linux errno values, the form in which this link type
    // stores them. Several may share a value: both the stall above and a halted endpoint become
    // -32.
    struct
    {
        USBD_STATUS status;
        int32_t expected;
    } map[] = {{USBD_STATUS_SUCCESS, 0},         {USBD_STATUS_CANCELED, -2},
               {USBD_STATUS_DEVICE_GONE, -108},  {USBD_STATUS_XACT_ERROR, -71},
               {USBD_STATUS_DATA_OVERRUN, -75},  {USBD_STATUS_DEV_NOT_RESPONDING, -110},
               {USBD_STATUS_REQUEST_FAILED, -5}, {USBD_STATUS_ENDPOINT_HALTED, -32}};
    for (const auto& m : map)
        EXPECT_EQ(CaptureStatus(m.status), m.expected) << std::hex << m.status;
}

TEST(Pcap, SubmitErrorEvent)
{
    std::ostringstream out;
    PcapWriter writer(out, FixedClock);
    CapturedUrb urb;
    urb.transfer = CaptureTransfer::Interrupt;
    urb.endpoint = 0x86;
    urb.interval = 9;
    urb.status = USBD_STATUS_DEVICE_GONE;
    writer.SubmitError(urb);
    const std::vector<uint8_t> b = BytesOf(out);
    EXPECT_EQ(b[kUsb + 8], 'E');
    EXPECT_EQ(b[kUsb + 9], 1);
    EXPECT_EQ(int32_t(U32(b, kUsb + 28)), -108);
    // The interval is stored at offset 48 of the link-type header, and it is kept even though the
    // submit failed.
    EXPECT_EQ(U32(b, kUsb + 48), 9u);
}

TEST(Pcap, DataBeyondTheSnapLengthIsCut)
{
    std::ostringstream out;
    PcapWriter writer(out, FixedClock);
    // The data alone fills the snap length, so the 64-byte header pushes the record exactly 64
    // bytes over it. With a limit of 262144, the original length is 262208, the captured length
    // 262144 and the captured data 262080.
    const std::vector<uint8_t> data(PcapWriter::kSnapLength, 0x5A);
    CapturedUrb urb;
    // An OUT endpoint, because there the submit is the event that carries the data.
    urb.endpoint = 0x01;
    urb.length = uint32_t(data.size());
    urb.data = data;
    writer.Submit(urb);
    const std::vector<uint8_t> b = BytesOf(out);
    EXPECT_EQ(U32(b, kRecord + 8), PcapWriter::kSnapLength);
    EXPECT_EQ(U32(b, kRecord + 12), PcapWriter::kSnapLength + 64);
    EXPECT_EQ(U32(b, kUsb + 36), PcapWriter::kSnapLength - 64);
    EXPECT_EQ(b.size(), kUsb + PcapWriter::kSnapLength);
}

TEST(Pcap, WritesAFile)
{
    // Named for this process: other runs of the suite on the machine write the same folder.
    const std::string path = ::testing::TempDir() + "/modem-capture-" + std::to_string(::getpid()) + ".pcap";
    {
        // The writer lives only in this block, so it is gone before the file is read back. Reading
        // while it is still open could miss buffered bytes.
        auto writer = PcapWriter::Open(path, FixedClock);
        ASSERT_NE(writer, nullptr);
        writer->Submit(CapturedUrb{});
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::remove(path.c_str()); // every run of the suite would leave one more behind
    ASSERT_EQ(b.size(), kUsb + 64);
    // Offset 20 is the last word of the file header, the link type.
    EXPECT_EQ(U32(b, 20), PcapWriter::kLinkTypeUsbLinuxMmapped);
    // A path that cannot be created is reported by a null writer, so callers must test the result
    // before they use it.
    EXPECT_EQ(PcapWriter::Open("/nonexistent-dir/x.pcap", FixedClock), nullptr);
}

TEST(Pcap, RecordsTakeTheMachineClockWhileAKernelRuns)
{
    // This must come before the kernel is constructed, as it checks the fallback used when no
    // machine exists.
    EXPECT_EQ(MachineTime(), 0) << "no kernel";
    sim::Kernel kernel;
    LARGE_INTEGER delay;
    // A negative value is a delay relative to now, in 100 ns units.
    delay.QuadPart = -25'000'000; // 2.5 s of simulated time
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    std::ostringstream out;
    PcapWriter writer(out); // the default clock
    writer.Submit(CapturedUrb{});
    const std::vector<uint8_t> b = BytesOf(out);
    // The clock is read after the record was written, yet must match it to the microsecond. This
    // holds because simulated time does not move between the two lines.
    const int64_t now = sim::clock::SinceBoot();
    ASSERT_GE(now, 25'000'000);
    // The same split as for the fixed clock: a time of 25'000'000 would give 2 s and 500000 µs.
    EXPECT_EQ(U32(b, kRecord), uint32_t(now / 10'000'000));
    EXPECT_EQ(U32(b, kRecord + 4), uint32_t(now % 10'000'000 / 10));
}

} // namespace
} // namespace sim::modem
