// Serial writes on a whole machine: zero-length packets, aggregation, transmit off and on, write
// time-outs, cancellation, immediate characters, flush, refusals, the error limit and the GPS
// commands of the NMEA port, as the modem's bulk OUT endpoint sees them.
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/iouser.h"
#include "sim/modem/nmea.h"
#include "sim/modem/serialfn.h"
#include "support/kthread.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::DwordValue;
using sertest::SerialInstall;
using sertest::SerialPortTest;

// One millisecond in simulated clock units. The same unit goes into the LARGE_INTEGER time-outs,
// where a negative value is relative to now.
constexpr LONGLONG kMs = sim::clock::kMillisecond;

// Every uplink transfer of a function as the device delimits it, and all its bytes in order.
class RecordingPlane : public sim::modem::DataPlane
{
  public:
    void OnUplink(sim::modem::UsbDevice&, size_t, uint8_t, std::span<const uint8_t> data) override
    {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    // Returns a copy made under the lock, so a test compares a fixed snapshot even if more data
    // arrives meanwhile.
    std::vector<uint8_t> Bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    // Mutable so that the const Bytes can lock it.
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
};

// Passes simulated time, not real time, so the waits in these tests measure the driver's timers
// and not the speed of the host.
void Sleep(LONGLONG units)
{
    sim::clock::SleepFor(units);
}

// Start must run first, because it sets usb_ and serial_, which most helpers use. Tests then shape
// the timing by holding or limiting an endpoint or pausing the write thread, wait for a known byte
// count, and compare Transfers or a recording plane with what they wrote.
class SerialWriteTest : public SerialPortTest
{
  protected:
    // Installs the three ports (COM4, the diagnostics port, with driverKey) and plugs the modem.
    void Start(std::vector<sim::registry::Value> diagnosticsKey = {}, std::vector<sim::registry::Value> nmeaKey = {})
    {
        // The order of the installs matters: index 1 is COM4 and index 2 the NMEA port, COM5. The
        // driver keys are filled in before Install and Plug, so the values are there when the
        // ports start.
        auto installs = sertest::DefaultSerialInstalls();
        installs[1].driverKey = std::move(diagnosticsKey);
        installs[2].driverKey = std::move(nmeaKey);
        Install(installs);
        usb_ = Plug();
        serial_ = &bus_->ModemOf(usb_).UseSerial();
    }

    HANDLE Open(std::u16string_view name)
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(machine_->OpenComPort(name, &handle), STATUS_SUCCESS);
        return handle;
    }

    PortDeviceExtension& Ext(std::u16string_view name) { return *SerPortExtension(PortDevice(name)); }
    sim::modem::UsbDevice& Usb() { return bus_->ModemOf(usb_).usb(); }

    // Looked up through the interface and pipe indexes stored in the port's extension, so the port
    // must be set up before this is called.
    uint8_t OutEndpoint(std::u16string_view name)
    {
        PortDeviceExtension& port = Ext(name);
        return port.Interfaces[port.DataInterface]->Pipes[port.BulkOutPipe].EndpointAddress;
    }

    // Owns nothing: the test still has to release the endpoint and close the handle, and port is a
    // reference into the live device extension.
    struct HeldPort
    {
        HANDLE h;
        PortDeviceExtension& port;
        uint8_t ep;
    };

    // Starts the driver and opens COM4 with its bulk-OUT endpoint held: writes stay in flight
    // until the test releases it.
    HeldPort StartWithCom4Held()
    {
        Start();
        HANDLE h = Open(u"COM4");
        const uint8_t ep = OutEndpoint(u"COM4");
        // Held only after the open has completed, so that nothing the open does can be blocked by
        // it.
        Usb().HoldEndpoint(ep);
        return {h, Ext(u"COM4"), ep};
    }

    // The URB lengths the endpoint took whole, in order (a 0 is a zero-length packet).
    std::vector<uint32_t> Transfers(uint8_t endpoint)
    {
        std::vector<uint32_t> lengths;
        // Pieces add up until one is marked complete. A transfer cancelled part-way leaves its
        // bytes here, and they join the next complete entry: 1024 taken, then 476 sent again, is
        // listed as 1500.
        uint32_t partial = 0;
        for (const auto& out : Usb().OutLog())
        {
            // Traffic of other endpoints may lie between two pieces of a transfer, so it is
            // skipped without resetting the sum.
            if (out.endpoint != endpoint)
                continue;
            partial += out.length;
            if (out.complete)
            {
                lengths.push_back(partial);
                partial = 0;
            }
        }
        return lengths;
    }

    // Replaces the diagnostics function's firmware with a recorder of what it receives.
    std::shared_ptr<RecordingPlane> Record(sim::modem::FunctionRole role = sim::modem::FunctionRole::Diagnostics)
    {
        // Call it after Start and before the first write, since bytes that arrive earlier are not
        // recorded. The replaced function no longer answers commands, so tests that need replies
        // do not use this.
        auto plane = std::make_shared<RecordingPlane>();
        const auto function = serial_->FunctionOf(role);
        EXPECT_TRUE(function.has_value());
        Usb().SetDataPlane(*function, plane);
        return plane;
    }

    std::unique_ptr<sim::user::IoRequest> WriteAsync(HANDLE handle, const std::vector<uint8_t>& data)
    {
        return machine_->User().WriteFileAsync(handle, data.data(), ULONG(data.size()));
    }

    struct Written
    {
        NTSTATUS status;
        ULONG bytes;
    };
    Written Write(HANDLE handle, const std::vector<uint8_t>& data)
    {
        // The marker shows whether the count was filled in: a refused write must report 0, and
        // 0xDEAD would mean that nobody set it.
        ULONG bytes = 0xDEAD;
        NTSTATUS status = machine_->WriteFile(handle, data.data(), ULONG(data.size()), &bytes);
        return {status, bytes};
    }

    void SetTimeouts(HANDLE handle, ULONG multiplier, ULONG constant)
    {
        // The read time-outs stay zero, so this request also clears any that were set before.
        SERIAL_TIMEOUTS t = {};
        t.WriteTotalTimeoutMultiplier = multiplier;
        t.WriteTotalTimeoutConstant = constant;
        ULONG returned = 0;
        ASSERT_EQ(machine_->DeviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t), nullptr, 0, &returned),
                  STATUS_SUCCESS);
    }

    // Waits (in simulated time) until the port's transfers in flight and queued writes hold bytes.
    void WaitOutQueue(PortDeviceExtension& port, ULONG bytes)
    {
        // Gives up after 1000 steps of 1 ms. The count includes writes still queued, so this is
        // the wait to use when the thread is paused and nothing can get in flight.
        for (int i = 0; i < 1000 && SERWT_GetOutQueueCount(&port) < bytes; ++i)
            Sleep(kMs);
        ASSERT_GE(SERWT_GetOutQueueCount(&port), bytes);
    }

    // Bytes of the port's transfers in flight.
    static ULONG InFlightBytes(PortDeviceExtension& port)
    {
        ULONG bytes = 0;
        KIRQL irql;
        // The write thread moves records between its lists under this lock, so the walk needs it
        // to follow valid links.
        KeAcquireSpinLock(&port.WriteLock, &irql);
        for (PLIST_ENTRY link = port.Wt.InFlight.Flink; link != &port.Wt.InFlight; link = link->Flink)
            bytes += CONTAINING_RECORD(link, WriteTransfer, Link)->ByteCount;
        KeReleaseSpinLock(&port.WriteLock, irql);
        return bytes;
    }

    // Waits (in simulated time) until the port's transfers in flight carry bytes.
    void WaitInFlight(PortDeviceExtension& port, ULONG bytes)
    {
        // Unlike WaitOutQueue this ignores queued writes, so reaching the count means the thread
        // has taken the data up. As an ASSERT in a helper, a failure below does not stop the
        // calling test.
        for (int i = 0; i < 1000 && InFlightBytes(port) < bytes; ++i)
            Sleep(kMs);
        ASSERT_GE(InFlightBytes(port), bytes);
    }

    // Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, the values repeat
    // only every 256 bytes, which exposes most lost or shifted bytes, and different seeds tell
    // writes apart.
    static std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 0)
    {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = uint8_t(seed + i * 7);
        return data;
    }

    sim::usb::Port usb_ = 0;
    sim::modem::SerialModel* serial_ = nullptr;
};

// ----- Zero-length packets

struct ZlpCase
{
    const char* what;
    std::vector<uint32_t> packets; // write sizes in wMaxPacketSize units of 1/4 (4 = one packet)
    bool together;                 // issued while the endpoint NAKs, so they are in flight together
    std::vector<uint32_t> expect;  // transfer lengths in the same units
};

class SerialZlpTest : public SerialWriteTest, public ::testing::WithParamInterface<ZlpCase>
{
};

TEST_P(SerialZlpTest, ZeroLengthPacketAfterAWholeRunOfFullPackets)
{
    const ZlpCase& c = GetParam();
    Start();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    const uint32_t mps = port.BulkOutPacketSize;
    // The table counts in quarters of a packet, 128 bytes here: 4 units are 512 bytes and 5 are
    // 640, one full packet and a short one.
    ASSERT_EQ(mps, 512u);
    const uint8_t ep = OutEndpoint(u"COM4");
    std::vector<std::unique_ptr<sim::user::IoRequest>> pending;
    if (c.together)
        Usb().HoldEndpoint(ep);
    for (uint32_t units : c.packets)
    {
        auto data = Pattern(units * mps / 4);
        if (c.together)
            pending.push_back(WriteAsync(h, data));
        else
            EXPECT_EQ(Write(h, data).bytes, data.size());
    }
    if (c.together)
    {
        ULONG total = 0;
        for (uint32_t units : c.packets)
            total += units * mps / 4;
        // The endpoint is released only when every write is in flight. If the first went out
        // alone, it would earn its own zero-length packet and the result would be that of the
        // "each write alone" case.
        WaitInFlight(port, total);
        Usb().ReleaseEndpoint(ep);
        for (auto& r : pending)
            EXPECT_EQ(r->Wait(), STATUS_SUCCESS);
    }
    // A write may complete before the zero-length packet behind it has gone, so the log is read a
    // little later.
    Sleep(10 * kMs);
    std::vector<uint32_t> expect;
    for (uint32_t units : c.expect)
        expect.push_back(units * mps / 4);
    EXPECT_EQ(Transfers(ep), expect) << c.what;
    machine_->CloseHandle(h);
}

// The empty packet closes a run of full packets and not each write: two 512-byte writes together
// give 512, 512, 0, but sent one by one 512, 0, 512, 0. A short packet, as in 640 or in 512 then
// 128, already ends the run. Tests are named by index because test names cannot contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialZlpTest,
    ::testing::Values(ZlpCase{"one full packet", {4}, false, {4, 0}},
                      ZlpCase{"two full packets in one write", {8}, false, {8, 0}},
                      ZlpCase{"two full-packet writes in flight together", {4, 4}, true, {4, 4, 0}},
                      ZlpCase{"a short last packet", {5}, false, {5}},
                      ZlpCase{"a full packet then a short write behind it", {4, 1}, true, {4, 1}},
                      ZlpCase{"each write alone", {4, 4}, false, {4, 0, 4, 0}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SerialWriteTest, ZeroLengthWriteCompletesAtOnceAndSendsNothing)
{
    Start();
    HANDLE h = Open(u"COM4");
    const auto result = Write(h, {});
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytes, 0u);
    // An absence proves something only after the thread has had time to send, hence the wait
    // before the empty log is checked.
    Sleep(10 * kMs);
    EXPECT_TRUE(Transfers(OutEndpoint(u"COM4")).empty());
    machine_->CloseHandle(h);
}

// ----- Data and order

TEST_F(SerialWriteTest, WritesReachTheDeviceWholeAndInOrder)
{
    Start();
    auto plane = Record();
    HANDLE h = Open(u"COM4");
    std::vector<uint8_t> all;
    std::vector<std::unique_ptr<sim::user::IoRequest>> pending;
    // Sizes run from 300 to 1367 bytes and add up to 10002. None is a multiple of 512, and each
    // write has its own seed, so a swap between two writes would show in the recorded bytes.
    for (int i = 0; i < 12; ++i) // more writes than transfer records
    {
        auto data = Pattern(300 + 97 * i, uint8_t(i));
        all.insert(all.end(), data.begin(), data.end());
        pending.push_back(WriteAsync(h, data));
    }
    for (size_t i = 0; i < pending.size(); ++i)
    {
        EXPECT_EQ(pending[i]->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(pending[i]->Information(), 300 + 97 * i);
    }
    Sleep(10 * kMs);
    EXPECT_EQ(plane->Bytes(), all);
    // The statistics count payload bytes once each, so the total equals the 10002 bytes written.
    EXPECT_EQ(Ext(u"COM4").PerfStats->TransmittedCount, all.size());
    machine_->CloseHandle(h);
}

// ----- Aggregation

TEST_F(SerialWriteTest, AggregationJoinsSmallWritesCompletedBeforeTheyAreSent)
{
    Start({DwordValue(u"VTDriverAggregationEnabled", 1)});
    HANDLE h = Open(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    for (int i = 0; i < 3; ++i)
    {
        const auto result = Write(h, Pattern(10, uint8_t(i)));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytes, 10u);
    }
    // No simulated sleep lies between the writes and this check, so the aggregation timer has had
    // no chance to run out.
    EXPECT_TRUE(Transfers(ep).empty()) << "the writes completed before their data was sent";
    Sleep(3 * kMs); // the 2000 us timer
    EXPECT_EQ(Transfers(ep), (std::vector<uint32_t>{30}));
    machine_->CloseHandle(h);
}

// Counterpart of the test above with the same sizes and the same wait, so the setting alone
// explains three transfers of 10 instead of one of 30.
TEST_F(SerialWriteTest, AggregationOffSendsEachWrite)
{
    Start();
    HANDLE h = Open(u"COM4");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Write(h, Pattern(10)).bytes, 10u);
    Sleep(3 * kMs);
    EXPECT_EQ(Transfers(OutEndpoint(u"COM4")), (std::vector<uint32_t>{10, 10, 10}));
    machine_->CloseHandle(h);
}

// Two writes with aggregation on whose second does not fit behind the first: the buffer goes out
// as it is, and the second write starts a new transfer (or, larger than the buffer, goes alone).
struct AggregationSplitCase
{
    const char* what;
    ULONG bufferSize; // VTDriverAggregationSize, 0 = the default
    uint32_t first, second;
};

class SerialAggregationSplitTest : public SerialWriteTest, public ::testing::WithParamInterface<AggregationSplitCase>
{
};

// With the default buffer, 20000 bytes wait and 600 more do not fit, so the transfers are 20000
// and 600. With 4096 bytes, 100 wait and a write of 5000 could not fit even an empty buffer; the
// 100 must still go first to keep the order.
TEST_P(SerialAggregationSplitTest, TheBufferGoesOutBeforeTheWriteThatDoesNotFit)
{
    const AggregationSplitCase& c = GetParam();
    std::vector<sim::registry::Value> key = {DwordValue(u"VTDriverAggregationEnabled", 1)};
    // A size of 0 leaves the value out of the key, so that the driver's own default is tested and
    // not a stored zero.
    if (c.bufferSize != 0)
        key.push_back(DwordValue(u"VTDriverAggregationSize", c.bufferSize));
    Start(key);
    auto plane = Record();
    HANDLE h = Open(u"COM4");
    const auto first = Pattern(c.first, 1), second = Pattern(c.second, 2);
    EXPECT_EQ(Write(h, first).bytes, c.first);
    EXPECT_EQ(Write(h, second).bytes, c.second);
    // Longer than the default timer, so a second write left waiting in the buffer has gone out as
    // well.
    Sleep(5 * kMs);
    EXPECT_EQ(Transfers(OutEndpoint(u"COM4")), (std::vector<uint32_t>{c.first, c.second})) << c.what;
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(plane->Bytes(), all) << c.what;
    machine_->CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialAggregationSplitTest,
    ::testing::Values(AggregationSplitCase{"overflow of the default buffer starts a new one", 0, 20000, 600},
                      AggregationSplitCase{"a write larger than the buffer goes on its own", 4096, 100, 5000}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SerialWriteTest, AggregatedDataWaitingThroughAPauseIsSentAtResume)
{
    Start({DwordValue(u"VTDriverAggregationEnabled", 1)});
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    EXPECT_EQ(Write(h, Pattern(10)).bytes, 10u);
    // The write has already completed to the caller, so the pause must not lose these 10 bytes.
    // The timer runs out during the pause and will not fire for them again: the resume itself has
    // to see that data is waiting.
    EXPECT_EQ(SERWT_PauseWriteThread(&port), STATUS_SUCCESS);
    Sleep(10 * kMs); // the timer fires while paused
    EXPECT_TRUE(Transfers(OutEndpoint(u"COM4")).empty());
    SERWT_ResumeWriteThread(&port);
    Sleep(10 * kMs);
    EXPECT_EQ(Transfers(OutEndpoint(u"COM4")), (std::vector<uint32_t>{10}));
    machine_->CloseHandle(h);
}

// ----- Transmit off and on

TEST_F(SerialWriteTest, TransmitOffRequeuesWhatTheDeviceDidNotTakeInOrder)
{
    Start();
    auto plane = Record();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    // The device takes 1024 of the first 1500 bytes and then stalls, so one write is cut part-way
    // and the other has not begun. Transmit off must handle both and keep them in order.
    Usb().LimitEndpoint(ep, 1024);
    const auto first = Pattern(1500, 1), second = Pattern(300, 2);
    auto a = WriteAsync(h, first);
    auto b = WriteAsync(h, second);
    WaitInFlight(port, 1800);
    LARGE_INTEGER timeout;
    // Negative means relative: wait at most ten seconds for the transfers to be taken back.
    timeout.QuadPart = -10 * 1000 * kMs;
    ASSERT_EQ(SERWT_TransmitOff(&port, &timeout), STATUS_SUCCESS);
    EXPECT_TRUE(a->Pending());
    EXPECT_TRUE(b->Pending());
    EXPECT_EQ(a->Irp()->IoStatus.Information, 1024u) << "queued again with what the device took";
    // The endpoint is opened first, so that only the transmit-off state can be holding the data
    // back when the next check is made.
    Usb().ReleaseEndpoint(ep);
    Sleep(10 * kMs);
    EXPECT_TRUE(a->Pending()) << "nothing goes while transmission is off";
    SERWT_TransmitOn(&port);
    EXPECT_EQ(a->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(a->Information(), 1500u);
    EXPECT_EQ(b->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(b->Information(), 300u);
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(plane->Bytes(), all);
    // The first entry is the 1024 bytes of the cancelled transfer joined with the 476 sent at
    // resume. Sending the whole write again would give 2524.
    EXPECT_EQ(Transfers(ep), (std::vector<uint32_t>{1024 + 476, 300}));
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, TransmitOffKeepsTheUnsentTailOfAnAggregate)
{
    Start({DwordValue(u"VTDriverAggregationEnabled", 1)});
    auto plane = Record();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    Usb().LimitEndpoint(ep, 512);
    const auto data = Pattern(1000, 3);
    // All 1000 bytes are reported written while the device will take only 512. No request is left
    // to queue again, so the driver itself has to keep the other 488 bytes.
    EXPECT_EQ(Write(h, data).bytes, 1000u);
    Sleep(5 * kMs); // the aggregate goes and stalls after 512 bytes
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10 * 1000 * kMs;
    ASSERT_EQ(SERWT_TransmitOff(&port, &timeout), STATUS_SUCCESS);
    Usb().ReleaseEndpoint(ep);
    SERWT_TransmitOn(&port);
    Sleep(10 * kMs);
    // Compares content and not just length, so a tail sent twice or from the wrong offset fails
    // too.
    EXPECT_EQ(plane->Bytes(), data) << "no byte reported written is lost";
    machine_->CloseHandle(h);
}

// ----- Time-outs and cancellation

struct TimeoutCase
{
    ULONG multiplier;
    ULONG constant;
    ULONG length;
    LONGLONG expectMs; // 0: no time-out
};

class SerialWriteTimeoutTest : public SerialWriteTest, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(SerialWriteTimeoutTest, TotalTimeoutIsMultiplierTimesLengthPlusConstant)
{
    const TimeoutCase& c = GetParam();
    Start();
    HANDLE h = Open(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    SetTimeouts(h, c.multiplier, c.constant);
    Usb().HoldEndpoint(ep);
    // Taken before the write is issued, so the measured time cannot be shorter than the time-out
    // the driver applied.
    const LONGLONG start = sim::clock::SinceBoot();
    auto request = WriteAsync(h, Pattern(c.length));
    if (c.expectMs == 0)
    {
        // This STATUS_TIMEOUT comes from the bounded wait and not from the request, which is still
        // pending; releasing the endpoint then lets it succeed.
        EXPECT_EQ(request->Wait(60 * 1000 * kMs), STATUS_TIMEOUT) << "still pending after a minute";
        Usb().ReleaseEndpoint(ep);
        EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(request->Information(), c.length);
    }
    else
    {
        // Here the wait has no limit, so STATUS_TIMEOUT is the request's own completion status,
        // and the held endpoint took no bytes.
        EXPECT_EQ(request->Wait(), STATUS_TIMEOUT);
        EXPECT_EQ(request->Information(), 0u);
        const LONGLONG took = sim::clock::SinceBoot() - start;
        EXPECT_GE(took, c.expectMs * kMs);
        // The 20 ms of slack leave room for the cancellation, yet keep the cases apart: 250, 300
        // and 600 ms.
        EXPECT_LT(took, (c.expectMs + 20) * kMs);
        Usb().ReleaseEndpoint(ep);
    }
    machine_->CloseHandle(h);
}

// The first case is 10 x 50 + 100 = 600 ms, the third 3 x 100 + 0 = 300 ms. Multiplier and
// constant both zero means no time-out at all, and a product that wraps to zero is treated the
// same way.
INSTANTIATE_TEST_SUITE_P(Table, SerialWriteTimeoutTest,
                         ::testing::Values(TimeoutCase{10, 100, 50, 600}, TimeoutCase{0, 250, 50, 250},
                                           TimeoutCase{3, 0, 100, 300}, TimeoutCase{0, 0, 50, 0},
                                           // 0x10000 ms x 0x10000 bytes wraps to 0 in 32 bits
                                           TimeoutCase{0x10000, 0, 0x10000, 0}));

TEST_F(SerialWriteTest, TimeoutInFlightReportsTheBytesTheDeviceTook)
{
    Start();
    HANDLE h = Open(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    SetTimeouts(h, 0, 200);
    // With 512 of 1000 bytes taken when the 200 ms are over, the request must report 512 and not
    // 0, so the caller knows where to go on.
    Usb().LimitEndpoint(ep, 512);
    auto request = WriteAsync(h, Pattern(1000));
    EXPECT_EQ(request->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(request->Information(), 512u);
    Usb().ReleaseEndpoint(ep);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, CancelInEachState)
{
    Start();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");

    // In flight, the device took 512 bytes: the transfer is cancelled, the count stays.
    Usb().LimitEndpoint(ep, 512);
    auto inFlight = WriteAsync(h, Pattern(1000));
    WaitInFlight(port, 1000);
    EXPECT_TRUE(inFlight->Cancel());
    // A write cancelled in flight ends with STATUS_TIMEOUT and its partial count, whereas one
    // still queued ends with STATUS_CANCELLED, as checked further down.
    EXPECT_EQ(inFlight->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(inFlight->Information(), 512u);

    // Queued behind a paused thread: cancelled with no bytes.
    Usb().ReleaseEndpoint(ep);
    // Pausing keeps the next write on the queue; with the thread running it would go in flight and
    // take the other cancel path.
    ASSERT_EQ(SERWT_PauseWriteThread(&port), STATUS_SUCCESS);
    auto queued = WriteAsync(h, Pattern(100));
    WaitOutQueue(port, 100);
    EXPECT_TRUE(queued->Cancel());
    EXPECT_EQ(queued->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(queued->Information(), 0u);
    // The cancelled write's 100 bytes must leave the count too, or later status requests would
    // report data that no longer exists.
    EXPECT_EQ(SERWT_GetOutQueueCount(&port), 0u);
    SERWT_ResumeWriteThread(&port);

    // Afterwards the port writes normally.
    EXPECT_EQ(Write(h, Pattern(10)).bytes, 10u);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, CancelOfADoneTransferNotYetProcessedCountsItsBytes)
{
    auto [h, port, ep] = StartWithCom4Held();
    // Other transfers of the device may already be pending, so the wait below looks for a rise
    // above this figure and not for a fixed number.
    const size_t pendingBefore = bus_->PendingTransfers(usb_);
    auto request = WriteAsync(h, Pattern(700));
    WaitInFlight(port, 700);
    // The thread fills the transfer's URB after it counts it in flight: the URB is the test's
    // to change once it reached the bus.
    for (int i = 0; i < 1000 && bus_->PendingTransfers(usb_) <= pendingBefore; ++i)
        Sleep(kMs);
    ASSERT_GT(bus_->PendingTransfers(usb_), pendingBefore);
    // Complete the transfer while the thread is held off its completion processing: the cancel
    // routine finds it done.
    KIRQL irql;
    KeAcquireSpinLock(&port.WriteLock, &irql);
    WriteTransfer* transfer = CONTAINING_RECORD(port.Wt.InFlight.Flink, WriteTransfer, Link);
    // Stands for what the device took: after a transfer this field holds the bytes moved, and it
    // is where the count of 700 comes from.
    transfer->Urb.TransferBufferLength = 700;
    transfer->State = SerWtCompleted;
    RemoveEntryList(&transfer->Link);
    InsertTailList(&port.Wt.Completed, &transfer->Link);
    PIRP irp = request->Irp();
    KeReleaseSpinLock(&port.WriteLock, irql);
    // IoCancelIrp runs the cancel routine on this thread, so WriteLock is released first: a spin
    // lock cannot be taken again by the thread that holds it.
    IoCancelIrp(irp);
    // Although cancelled, the request succeeds, because all its 700 bytes were already marked as
    // taken.
    EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(request->Information(), 700u) << "the bytes the device took are not sent again";
    // Put the record back in flight so its real completion finds it where it left it.
    KeAcquireSpinLock(&port.WriteLock, &irql);
    transfer->State = SerWtInFlight;
    RemoveEntryList(&transfer->Link);
    InsertTailList(&port.Wt.InFlight, &transfer->Link);
    KeReleaseSpinLock(&port.WriteLock, irql);
    Usb().ReleaseEndpoint(ep);
    Sleep(10 * kMs);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, StopWithTransfersInFlightCancelsThemAndEndsTheThread)
{
    auto [h, port, ep] = StartWithCom4Held();
    std::vector<std::unique_ptr<sim::user::IoRequest>> pending;
    for (int i = 0; i < 3; ++i)
        pending.push_back(WriteAsync(h, Pattern(100)));
    WaitInFlight(port, 300);
    // The endpoint is still held, so the three transfers cannot finish by themselves; the stop
    // returns only if it cancels them and waits until they are off the list.
    EXPECT_EQ(SERWT_StopWriteThread(&port), STATUS_SUCCESS);
    EXPECT_EQ(port.Wt.ThreadObject, nullptr);
    EXPECT_TRUE(IsListEmpty(&port.Wt.InFlight));
    for (auto& r : pending)
    {
        // The device took nothing, so the writes end as cancelled with a count of 0.
        EXPECT_EQ(r->Wait(), STATUS_CANCELLED);
        EXPECT_EQ(r->Information(), 0u);
    }
    Usb().ReleaseEndpoint(ep);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, CloseWithAQueuedWriteLeavesThePortHealthy)
{
    Start();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    // The test does not resume the thread itself. The write after the second open therefore passes
    // only if closing and opening again also end the pause.
    ASSERT_EQ(SERWT_PauseWriteThread(&port), STATUS_SUCCESS);
    auto queued = WriteAsync(h, Pattern(100));
    WaitOutQueue(port, 100);
    machine_->CloseHandle(h);
    // Only a failure with no bytes is required; the exact status is left open.
    EXPECT_NE(queued->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(queued->Information(), 0u);
    // The CLOSE follows the completion of the last request on the file.
    for (int i = 0; i < 1000 && ReadUCharNoFence(&port.Open) != 0; ++i)
        Sleep(10 * kMs);
    ASSERT_EQ(ReadUCharNoFence(&port.Open), 0);
    EXPECT_EQ(port.DeviceLost, 0) << "a close is not a device failure";
    EXPECT_EQ(port.State & kSerStateWorking, kSerStateWorking);
    // Opening again and writing shows more than the flags can: the thread still runs and the
    // failed write left nothing on the queue.
    h = Open(u"COM4");
    EXPECT_EQ(Write(h, Pattern(10)).bytes, 10u);
    machine_->CloseHandle(h);
}

// ----- Flush and immediate character

TEST_F(SerialWriteTest, FlushCompletesOnceTheEarlierDataHasLeft)
{
    // The timer is set to 5 ms, above the 2 ms default, so a flush that merely waited for it would
    // exceed the limit checked below.
    Start({DwordValue(u"VTDriverAggregationEnabled", 1), DwordValue(u"VTDriverAggregationTime", 5000)});
    HANDLE h = Open(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    EXPECT_EQ(Write(h, Pattern(10)).bytes, 10u);
    const LONGLONG start = sim::clock::SinceBoot();
    EXPECT_EQ(machine_->User().FlushFileBuffers(h), STATUS_SUCCESS);
    EXPECT_LT(sim::clock::SinceBoot() - start, 5 * kMs) << "the flush sends the buffer without its timer";
    // Read without a sleep: when the flush returns, the 10 bytes must already have gone.
    EXPECT_EQ(Transfers(ep), (std::vector<uint32_t>{10}));
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, FlushBehindWritesInFlightWaitsForThem)
{
    auto [h, port, ep] = StartWithCom4Held();
    auto a = WriteAsync(h, Pattern(100));
    auto b = WriteAsync(h, Pattern(200));
    WaitInFlight(port, 300);
    // Empty until the flush returns, which tells "still waiting" apart from every possible status.
    std::optional<NTSTATUS> flushed;
    {
        // The flush blocks its caller, so it runs on a second thread while this one releases the
        // endpoint. The result is read after the inner scope, which relies on the thread object
        // waiting for its thread there.
        sim::test::Thread flusher([&] { flushed = machine_->User().FlushFileBuffers(h); });
        Sleep(50 * kMs);
        EXPECT_FALSE(flushed.has_value()) << "the data before the flush is still in flight";
        Usb().ReleaseEndpoint(ep);
    }
    EXPECT_EQ(flushed, STATUS_SUCCESS);
    EXPECT_EQ(a->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(b->Wait(), STATUS_SUCCESS);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, ImmediateCharacterGoesAheadOfQueuedWrites)
{
    Start();
    auto plane = Record();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    // With the thread paused, all four requests are queued before any is sent, so the order seen
    // is the queue's and not that of arrival.
    ASSERT_EQ(SERWT_PauseWriteThread(&port), STATUS_SUCCESS);
    std::vector<std::unique_ptr<sim::user::IoRequest>> pending;
    for (int i = 0; i < 3; ++i)
        pending.push_back(WriteAsync(h, std::vector<uint8_t>(100, uint8_t('a' + i))));
    WaitOutQueue(port, 300);
    const UCHAR z = 'Z';
    auto immediate = machine_->User().DeviceIoControlAsync(h, IOCTL_SERIAL_IMMEDIATE_CHAR, &z, 1, nullptr, 0);
    // 301 is the three writes plus the one character. Waiting for it makes sure that the character
    // is queued before the thread resumes.
    WaitOutQueue(port, 301);
    SERWT_ResumeWriteThread(&port);
    EXPECT_EQ(immediate->Wait(), STATUS_SUCCESS);
    for (auto& r : pending)
        EXPECT_EQ(r->Wait(), STATUS_SUCCESS);
    Sleep(5 * kMs);
    const auto bytes = plane->Bytes();
    ASSERT_EQ(bytes.size(), 301u);
    // Expected layout: 'Z' at 0, 'a' from 1 to 100, 'b' from 101 to 200 and 'c' from 201 to 300,
    // so the first and last bytes fix both ends.
    EXPECT_EQ(bytes[0], 'Z');
    EXPECT_EQ(bytes[1], 'a');
    EXPECT_EQ(bytes[300], 'c');
    ULONG returned = 0;
    // Without an input byte there is no character to send, and the request is refused.
    EXPECT_EQ(machine_->DeviceIoControl(h, IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr, 0, nullptr, 0, &returned),
              STATUS_INVALID_PARAMETER);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, CommStatusCountsTheBytesStillToSend)
{
    auto [h, port, ep] = StartWithCom4Held();
    auto a = WriteAsync(h, Pattern(100));
    auto b = WriteAsync(h, Pattern(250));
    WaitInFlight(port, 350);
    SERIAL_STATUS status = {};
    ULONG returned = 0;
    ASSERT_EQ(machine_->DeviceIoControl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status), &returned),
              STATUS_SUCCESS);
    // Both writes have left the queue and are in flight, but the device has not taken them: 100 +
    // 250 still count as unsent.
    EXPECT_EQ(status.AmountInOutQueue, 350u);
    Usb().ReleaseEndpoint(ep);
    EXPECT_EQ(a->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(b->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->DeviceIoControl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(status.AmountInOutQueue, 0u);
    machine_->CloseHandle(h);
}

// ----- Refusals and device errors

TEST_F(SerialWriteTest, WriteOnAPortThatCannotSendFailsWithNoBytes)
{
    Start();
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    struct Case
    {
        const char* what;
        USHORT clear;
        USHORT set;
        UCHAR lost;
        NTSTATUS expect;
    } const cases[] = {
        {"open, not started", kSerStateStarted, 0, 0, STATUS_DEVICE_NOT_READY},
        {"removed", 0, kSerStateRemoved, 0, STATUS_DELETE_PENDING},
        {"device lost", 0, 0, 1, STATUS_DELETE_PENDING},
    };
    for (const Case& c : cases)
    {
        // The state is forced on a port that stays open, so it is saved and put back for the next
        // case and for the final write.
        const USHORT saved = port.State;
        // Bits are cleared before others are set, so one row can do either; "removed", for
        // example, keeps the started bit and adds its own.
        WriteUShortNoFence(&port.State, USHORT((saved & ~c.clear) | c.set));
        WriteUCharNoFence(&port.DeviceLost, c.lost);
        const auto result = Write(h, Pattern(10));
        EXPECT_EQ(result.status, c.expect) << c.what;
        EXPECT_EQ(result.bytes, 0u) << c.what;
        WriteUShortNoFence(&port.State, saved);
        WriteUCharNoFence(&port.DeviceLost, 0);
    }
    // A refused write must leave nothing behind: with the state restored, the same handle works
    // again.
    EXPECT_EQ(Write(h, Pattern(10)).bytes, 10u);
    machine_->CloseHandle(h);
}

TEST_F(SerialWriteTest, ConsecutiveDeviceErrorsAboveTheLimitMarkThePortLost)
{
    Start({DwordValue(u"VTDriverRetriesOnError", 1), DwordValue(u"VTDriverL2Buffers", 1)});
    HANDLE h = Open(u"COM4");
    PortDeviceExtension& port = Ext(u"COM4");
    const uint8_t ep = OutEndpoint(u"COM4");
    // Read from the port, so the test follows the limit in use instead of assuming a number.
    const ULONG limit = port.Settings.ErrorLimit;
    ASSERT_GT(limit, 0u);
    sim::modem::EndpointFault fault;
    fault.endpoint = ep;
    fault.action = sim::modem::FaultAction::Fail;
    fault.status = USBD_STATUS_XACT_ERROR; // STATUS_UNSUCCESSFUL
    // One failure more than the limit: the first ones bring the port up to the limit, and the last
    // one takes it over.
    fault.count = limit + 1;
    Usb().AddFault(fault);
    // Each write is waited for before the next is issued, so the failures follow one another with
    // no success between them to break the run.
    for (ULONG i = 0; i < limit; ++i)
        EXPECT_FALSE(NT_SUCCESS(Write(h, Pattern(10)).status));
    EXPECT_EQ(port.DeviceLost, 0) << "at the limit the port still works";
    EXPECT_FALSE(NT_SUCCESS(Write(h, Pattern(10)).status));
    EXPECT_EQ(port.DeviceLost, 1);
    // The injected failures are used up by now, so this write fails because the port is marked
    // lost and not because of the device.
    EXPECT_EQ(Write(h, Pattern(10)).status, STATUS_DELETE_PENDING);
    machine_->CloseHandle(h);
}

// ----- GPS

TEST_F(SerialWriteTest, GpsPortStartsAndStopsTheReceiverAtOpenAndClose)
{
    Start({}, {DwordValue(u"VTDeviceFunction", 1)});
    sim::modem::SerialModel& serial = *serial_;
    const size_t nmea = *serial.FunctionOf(sim::modem::FunctionRole::Nmea);
    const size_t diag = *serial.FunctionOf(sim::modem::FunctionRole::Diagnostics);
    // COM4 has no GPS setting in its key. Opening and closing it first shows that the start
    // command belongs to the configured port only.
    HANDLE other = Open(u"COM4");
    machine_->CloseHandle(other);
    EXPECT_EQ(serial.counters(diag).gpsStarts, 0u);
    HANDLE h = Open(u"COM5");
    EXPECT_TRUE(serial.GpsRunning(nmea)) << "the start command went before the open completed";
    EXPECT_EQ(serial.counters(nmea).gpsStarts, 1u);
    // At one fix a second, 3.5 seconds hold at least three.
    Sleep(3500 * kMs);
    EXPECT_GE(serial.counters(nmea).fixes, 3u);
    machine_->CloseHandle(h);
    EXPECT_FALSE(serial.GpsRunning(nmea));
    EXPECT_EQ(serial.counters(nmea).gpsStops, 1u);
    // The log of COM5 holds just the two commands, 10 bytes at open and 9 at close, as the test
    // writes no data of its own.
    EXPECT_EQ(Transfers(OutEndpoint(u"COM5")), (std::vector<uint32_t>{10, 9}));
}

TEST_F(SerialWriteTest, GpsStopOnAHeldPortIsBounded)
{
    Start({}, {DwordValue(u"VTDeviceFunction", 1)});
    HANDLE h = Open(u"COM5");
    // Held after the open, so the start command got through; the stop command sent by the close is
    // what gets stuck.
    Usb().HoldEndpoint(OutEndpoint(u"COM5"));
    const LONGLONG start = sim::clock::SinceBoot();
    machine_->CloseHandle(h);
    // The close has to give up on the stuck command by itself, since the endpoint is released only
    // afterwards.
    EXPECT_LT(sim::clock::SinceBoot() - start, 12 * 1000 * kMs) << "the close did not wait for ever";
    Usb().ReleaseEndpoint(OutEndpoint(u"COM5"));
}

} // namespace

namespace
{

// ----- Round trips through the read path

class SerialRoundTripTest : public SerialWriteTest
{
  protected:
    // Reads what arrives within ms (the read's total time-out).
    std::string ReadFor(HANDLE handle, ULONG ms, ULONG length = 4096)
    {
        // The third field is the constant part of the read's total time-out. With no interval
        // time-out and no multiplier, a read ends when the buffer is full or after ms. The zeros
        // at the end also switch write time-outs off.
        SERIAL_TIMEOUTS t = {0, 0, ms, 0, 0};
        ULONG returned = 0;
        EXPECT_EQ(machine_->DeviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t), nullptr, 0, &returned),
                  STATUS_SUCCESS);
        std::string text(length, '\0');
        ULONG got = 0;
        // The status is not checked, because a read that runs into its time-out with part of the
        // buffer filled is the normal case here; got tells how much is valid.
        machine_->ReadFile(handle, text.data(), length, &got);
        text.resize(got);
        return text;
    }
    // The view of a literal excludes its closing zero, so "AT\r" is sent as 3 bytes.
    static std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }
};

TEST_F(SerialRoundTripTest, AtCommandWrittenAndItsAnswerReadBack)
{
    Start();
    HANDLE h = Open(u"COM3");
    EXPECT_EQ(Write(h, Text("AT\r")).bytes, 3u);
    const std::string answer = ReadFor(h, 500);
    // Searched for and not compared whole, so an echo or other text before the result code does
    // not matter.
    EXPECT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
    EXPECT_EQ(Write(h, Text("AT+NOSUCH\r")).bytes, 10u);
    EXPECT_NE(ReadFor(h, 500).find("ERROR"), std::string::npos);
    machine_->CloseHandle(h);
}

TEST_F(SerialRoundTripTest, GpsSentencesAreReadWhileStartedAndStopAfterClose)
{
    Start({}, {DwordValue(u"VTDeviceFunction", 1)});
    const size_t nmea = *serial_->FunctionOf(sim::modem::FunctionRole::Nmea);
    HANDLE h = Open(u"COM5");
    const std::string text = ReadFor(h, 2500);
    size_t sentences = 0;
    // The step is made inside the loop: if the first line break is at 70, the sentence is bytes 0
    // to 71 and the next one starts at 72. The text must end exactly at a line break.
    for (size_t at = 0; at < text.size();)
    {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a sentence cut short: " << text.substr(at);
        const std::string_view sentence(text.data() + at, end + 2 - at);
        EXPECT_TRUE(sim::modem::NmeaWellFormed(sentence)) << sentence;
        ++sentences;
        at = end + 2;
    }
    // 2.5 seconds hold at least two fixes of two sentences each.
    EXPECT_GE(sentences, 4u) << "two sentences a fix, a fix a second";
    machine_->CloseHandle(h);
    // Sampled after the close, then compared three seconds later, a span in which a running
    // receiver would have added about three fixes.
    const uint64_t fixes = serial_->counters(nmea).fixes;
    Sleep(3000 * kMs);
    EXPECT_EQ(serial_->counters(nmea).fixes, fixes) << "the receiver stopped at close";
}

TEST_F(SerialRoundTripTest, ModemUplinkRateZeroHoldsWritesUntilItComesBack)
{
    Start();
    HANDLE h = Open(u"COM3");
    const uint8_t ep = OutEndpoint(u"COM3");
    // Counted from here, so anything the port sent while it was opened does not disturb the
    // comparison.
    const size_t before = Transfers(ep).size();
    // The last argument is the uplink rate; the downlink rate stays at 1000000, so only sending
    // should stop. The short sleep then lets the driver handle the notification before the write
    // is issued.
    ASSERT_TRUE(Usb().NotifyConnectionSpeed(0, 1000000, 0));
    Sleep(10 * kMs);
    auto held = WriteAsync(h, Text("ATI\r"));
    Sleep(100 * kMs);
    EXPECT_TRUE(held->Pending()) << "nothing goes while the modem's uplink is off";
    EXPECT_EQ(Transfers(ep).size(), before);
    // Restoring the rate must be enough to send the held write; the test does nothing else to wake
    // it.
    ASSERT_TRUE(Usb().NotifyConnectionSpeed(0, 1000000, 1000000));
    EXPECT_EQ(held->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(held->Information(), 4u);
    machine_->CloseHandle(h);
}

} // namespace
