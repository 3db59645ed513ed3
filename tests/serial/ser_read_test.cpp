// Reading from a serial port on a whole machine: data the modem sends on the AT port's bulk IN
// reaches ReadFile through the L2 ring and the L1 buffer, in order whatever order the USB stack
// completes the ring's transfers in; the read time-outs of the serial API with scripted arrivals
// in simulated time; cancellation, purge, pause and stop; the L1 buffer's wrap, overrun and
// throttle; the trailer some devices append.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/kernel.h"
#include "support/kthread.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::DwordValue;
using sertest::SerialPortTest;
using sim::modem::FunctionRole;

constexpr ULONG kMax = 0xFFFFFFFF;
constexpr LONGLONG kMs = sim::clock::kSecond / 1000;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
    return bytes;
}

// One ReadFile's outcome and when it came back (machine time since boot).
struct ReadResult
{
    NTSTATUS status = STATUS_PENDING;
    std::vector<uint8_t> data;
    LONGLONG at = 0;
};

class SerialReadTest : public SerialPortTest
{
  protected:
    // The AT port's driver key values (VTDriverConfig and the like) a test wants.
    virtual std::vector<sim::registry::Value> DriverKey() const { return {}; }
    void SetUp() override
    {
        auto installs = sertest::DefaultSerialInstalls();
        installs[0].driverKey = DriverKey();
        Install(installs);
        usb_ = Plug();
        serial_ = &bus_->ModemOf(usb_).UseSerial();
        at_ = *serial_->FunctionOf(FunctionRole::AtPort);
        handle_ = Open();
    }

    HANDLE Open()
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(machine_->OpenComPort(u"COM3", &handle), STATUS_SUCCESS);
        return handle;
    }
    PortDeviceExtension& Port() { return *SerPortExtension(PortDevice(u"COM3")); }
    static LONGLONG Now() { return sim::clock::SinceBoot(); }

    NTSTATUS SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant)
    {
        SERIAL_TIMEOUTS t = {interval, multiplier, constant, 0, 0};
        ULONG returned = 0;
        return machine_->DeviceIoControl(handle_, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t), nullptr, 0, &returned);
    }
    NTSTATUS Ioctl(ULONG code, const void* in, ULONG inLength, void* out = nullptr, ULONG outLength = 0)
    {
        ULONG returned = 0;
        return machine_->DeviceIoControl(handle_, code, in, inLength, out, outLength, &returned);
    }
    SERIAL_STATUS CommStatus()
    {
        SERIAL_STATUS status = {};
        EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS);
        return status;
    }

    ReadResult Read(ULONG length)
    {
        ReadResult r;
        r.data.resize(length);
        ULONG got = 0;
        r.status = machine_->ReadFile(handle_, r.data.data(), length, &got);
        r.data.resize(got);
        r.at = Now();
        return r;
    }
    // A read on a machine thread of its own; Join() waits for it.
    struct Pending
    {
        ReadResult result;
        std::optional<sim::test::Thread> thread;
        void Join() { thread->Join(); }
        // Whether the read has come back within ms of machine time.
        bool Within(ULONG ms)
        {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10000LL * ms;
            return KeWaitForSingleObject(thread->Get(), Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
        }
    };
    void StartRead(Pending& pending, ULONG length)
    {
        pending.thread.emplace([this, &pending, length] { pending.result = Read(length); });
    }
    // Waits in machine time until the port holds n pending reads with an IRP (or 2 s pass).
    void WaitQueued(int n)
    {
        for (int i = 0; i < 2000 && QueuedReads() < n; ++i)
            Sleep(1);
    }
    int QueuedReads()
    {
        PortDeviceExtension& port = Port();
        KIRQL irql;
        KeAcquireSpinLock(&port.ReadLock, &irql);
        int n = 0;
        if (port.CurrentRead != nullptr && port.CurrentRead->Irp != nullptr)
            ++n;
        for (SerialRequest* r = port.PendingReads; r != nullptr; r = r->Next)
            n += r->Irp != nullptr;
        KeReleaseSpinLock(&port.ReadLock, irql);
        return n;
    }
    static void Sleep(ULONG ms) { sim::clock::SleepFor(ms * sim::clock::kMillisecond); }
    void Deliver(const std::vector<uint8_t>& bytes, uint32_t afterMs = 0) { serial_->Deliver(at_, bytes, afterMs); }
    LONG L1Count()
    {
        PortDeviceExtension& port = Port();
        KIRQL irql;
        KeAcquireSpinLock(&port.ReadLock, &irql);
        const LONG n = SERRD_GetL1Count(&port);
        KeReleaseSpinLock(&port.ReadLock, irql);
        return n;
    }
    // Waits in machine time until the L1 buffer holds n bytes (or 2 s pass).
    void WaitL1(LONG n)
    {
        for (int i = 0; i < 2000 && L1Count() != n; ++i)
            Sleep(1);
        ASSERT_EQ(L1Count(), n);
    }
    uint8_t BulkInEndpoint()
    {
        PortDeviceExtension& port = Port();
        return port.Interfaces[port.DataInterface]->Pipes[port.BulkInPipe].EndpointAddress;
    }
    // URB requests the device's pipes hold: the ring's bulk-IN transfers and the interrupt transfer.
    size_t InFlight() { return bus_->PendingTransfers(usb_); }
    void WaitInFlight(size_t n)
    {
        for (int i = 0; i < 2000 && InFlight() != n; ++i)
            Sleep(1);
        ASSERT_EQ(InFlight(), n);
    }
    // The first pending read's IRP (the current request's first), or nullptr.
    PIRP QueuedIrp()
    {
        PortDeviceExtension& port = Port();
        KIRQL irql;
        KeAcquireSpinLock(&port.ReadLock, &irql);
        PIRP irp = port.CurrentRead != nullptr ? port.CurrentRead->Irp : nullptr;
        for (SerialRequest* r = port.PendingReads; irp == nullptr && r != nullptr; r = r->Next)
            irp = r->Irp;
        KeReleaseSpinLock(&port.ReadLock, irql);
        return irp;
    }
    BOOLEAN CurrentHasIrp()
    {
        PortDeviceExtension& port = Port();
        KIRQL irql;
        KeAcquireSpinLock(&port.ReadLock, &irql);
        const BOOLEAN has = (BOOLEAN)(port.CurrentRead != nullptr && port.CurrentRead->Irp != nullptr);
        KeReleaseSpinLock(&port.ReadLock, irql);
        return has;
    }

    sim::usb::Port usb_ = 0;
    sim::modem::SerialModel* serial_ = nullptr;
    size_t at_ = 0;
    HANDLE handle_ = nullptr;
};

TEST_F(SerialReadTest, BytesTheModemSendsComeBackInOrderThroughOneRead)
{
    const std::vector<uint8_t> data = Pattern(100);
    Deliver({data.begin(), data.begin() + 40});
    Deliver({data.begin() + 40, data.end()}, 10);
    const ReadResult r = Read(100);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(machine_->CloseHandle(handle_), STATUS_SUCCESS);
}

// The ring's transfers completed by the USB stack in a permuted order are still delivered in
// ring order.
TEST_F(SerialReadTest, TransfersCompletedOutOfOrderAreDeliveredInRingOrder)
{
    const size_t records = Port().Rd.RecordCount;
    ASSERT_EQ(records, 6u);
    WaitInFlight(records + 1);
    ASSERT_TRUE(bus_->SetCompletionOrder(usb_, BulkInEndpoint(), {3, 1, 5, 0, 4, 2}));
    // Six short transfers waiting in the device at once: one pass of the device finishes them all.
    serial_->PauseIn(at_, 0);
    std::vector<uint8_t> all;
    for (size_t i = 0; i < records * 2; ++i)
    {
        const std::vector<uint8_t> chunk = Pattern(10 + i, uint8_t(i * 31));
        all.insert(all.end(), chunk.begin(), chunk.end());
        Deliver(chunk);
    }
    serial_->ResumeIn(at_);
    const ReadResult r = Read(ULONG(all.size()));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, all);
}

// A pause ends only once every transfer the USB stack holds is back, with the ring full and with
// completions out of order; resume submits the ring again; close stops it with nothing left.
TEST_F(SerialReadTest, PauseAndStopWaitForEveryTransferInFlight)
{
    const size_t records = Port().Rd.RecordCount;
    WaitInFlight(records + 1);
    ASSERT_TRUE(bus_->SetCompletionOrder(usb_, BulkInEndpoint(), {1, 0}));
    EXPECT_EQ(SERRD_PauseReadThread(&Port()), STATUS_SUCCESS);
    EXPECT_EQ(InFlight(), 1u) << "only the interrupt transfer is left";
    EXPECT_EQ(SERRD_CountPendingL2(&Port()), 0u);
    EXPECT_EQ(SERRD_ResumeReadThread(&Port()), STATUS_SUCCESS);
    WaitInFlight(records + 1);

    // Two transfers complete out of order, the others stay in flight; the pause still finds them.
    serial_->PauseIn(at_, 0);
    Deliver(Pattern(5));
    Deliver(Pattern(7));
    serial_->ResumeIn(at_);
    WaitL1(12);
    EXPECT_EQ(SERRD_PauseReadThread(&Port()), STATUS_SUCCESS);
    EXPECT_EQ(InFlight(), 1u);
    SERRD_ResumeReadThread(&Port());
    WaitInFlight(records + 1);
    const ReadResult r = Read(12);
    EXPECT_EQ(r.data.size(), 12u);

    EXPECT_EQ(machine_->CloseHandle(handle_), STATUS_SUCCESS);
    EXPECT_EQ(InFlight(), 0u);
    EXPECT_EQ(SERRD_PauseReadThread(&Port()), STATUS_UNSUCCESSFUL) << "no read threads after close";
    // A second open starts a new pair of threads on the same ring.
    handle_ = Open();
    WaitInFlight(records + 1);
    Deliver(Pattern(3));
    EXPECT_EQ(Read(3).data, Pattern(3));
}

// One row of the read time-out table: the SERIAL_TIMEOUTS, what is buffered before the read, what
// arrives during it, and the outcome.
struct TimeoutCase
{
    const char* what;
    ULONG interval, multiplier, constant;
    ULONG length;
    size_t before;                                 // bytes in the L1 buffer when the read starts
    std::vector<std::pair<uint32_t, size_t>> during; // (ms after the read starts, bytes)
    NTSTATUS status;
    size_t bytes;
    uint32_t afterMs; // when the read completes
    bool set = true;  // SET_TIMEOUTS is sent (never, for the port's first reads)
};

class SerialTimeoutTest : public SerialReadTest, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(SerialTimeoutTest, ReadEndsAsTheTimeoutRulesSay)
{
    const TimeoutCase& c = GetParam();
    if (c.set)
    {
        ASSERT_EQ(SetTimeouts(c.interval, c.multiplier, c.constant), STATUS_SUCCESS);
    }
    std::vector<uint8_t> sent = Pattern(c.before, 1);
    if (c.before != 0)
    {
        Deliver(sent);
        WaitL1(LONG(c.before));
    }
    const LONGLONG start = Now();
    for (const auto& [ms, n] : c.during)
    {
        const std::vector<uint8_t> chunk = Pattern(n, uint8_t(sent.size()));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        Deliver(chunk, ms);
    }
    const ReadResult r = Read(c.length);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.data.size(), c.bytes);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), sent.begin()));
    const LONGLONG elapsed = r.at - start;
    EXPECT_GE(elapsed, LONGLONG(c.afterMs) * kMs);
    EXPECT_LE(elapsed, LONGLONG(c.afterMs + 5) * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SerialTimeoutTest,
    ::testing::Values(
        TimeoutCase{"none set: the whole count", 0, 0, 0, 10, 0, {{10, 4}, {300, 6}}, STATUS_SUCCESS, 10, 300, false},
        TimeoutCase{"all 0: the whole count", 0, 0, 0, 10, 4, {{250, 6}}, STATUS_SUCCESS, 10, 250},
        TimeoutCase{"MAXULONG interval: what is there", kMax, 0, 0, 10, 4, {{50, 6}}, STATUS_SUCCESS, 4, 0},
        TimeoutCase{"MAXULONG interval: nothing there", kMax, 0, 0, 10, 0, {{50, 6}}, STATUS_SUCCESS, 0, 0},
        TimeoutCase{"first byte: at once with bytes", kMax, kMax, 500, 10, 2, {{50, 6}}, STATUS_SUCCESS, 2, 0},
        TimeoutCase{"first byte: waits for it", kMax, kMax, 500, 10, 0, {{120, 3}}, STATUS_SUCCESS, 3, 120},
        TimeoutCase{"first byte: none within the constant", kMax, kMax, 500, 10, 0, {}, STATUS_TIMEOUT, 0, 500},
        TimeoutCase{"MAXULONG both with constant 0: at once", kMax, kMax, 0, 10, 0, {{50, 6}}, STATUS_SUCCESS, 0, 0},
        TimeoutCase{"total 10 x 60 + 100", 0, 10, 100, 100, 40, {}, STATUS_TIMEOUT, 40, 700},
        TimeoutCase{"total met in time", 0, 10, 100, 10, 0, {{30, 10}}, STATUS_SUCCESS, 10, 30},
        TimeoutCase{"total with MAXULONG interval", kMax, 10, 100, 10, 0, {{50, 3}}, STATUS_TIMEOUT, 3, 200},
        TimeoutCase{"constant MAXULONG: no time-out", kMax, 5, kMax, 10, 0, {{1000, 10}}, STATUS_SUCCESS, 10, 1000},
        TimeoutCase{"interval from the first byte", 50, 0, 0, 10, 0, {{100, 3}, {130, 3}}, STATUS_TIMEOUT, 6, 180},
        TimeoutCase{"interval: no timer before a byte", 50, 0, 0, 10, 0, {{400, 10}}, STATUS_SUCCESS, 10, 400},
        TimeoutCase{"interval only with MAXULONG total", 50, kMax, 0, 10, 0, {{100, 4}}, STATUS_TIMEOUT, 4, 150},
        TimeoutCase{"total then interval: total", 50, 10, 100, 10, 0, {}, STATUS_TIMEOUT, 0, 200},
        TimeoutCase{"total then interval: interval", 50, 10, 100, 10, 0, {{40, 2}}, STATUS_TIMEOUT, 2, 90},
        // 0x80000001 x 2 is 2 ms modulo 2^32: the total saturates instead and the read waits.
        TimeoutCase{"a total that would wrap", 0, 0x80000001, 0, 2, 0, {{100, 2}}, STATUS_SUCCESS, 2, 100}),
    [](const auto& info)
    {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST(SerialReadMath, BatchSizeFollowsTheOutstandingReads)
{
    const std::pair<LONG, ULONG> cases[] = {{0, 3}, {50, 3}, {51, 3}, {53, 3}, {54, 4}, {80, 30}, {100, 50},
                                            {101, 50}, {300, 150}};
    for (const auto& [outstanding, batch] : cases)
        EXPECT_EQ(SERRD_BatchSize(outstanding), batch) << outstanding;
}

TEST(SerialReadMath, TotalTimeoutSaturatesInsteadOfWrapping)
{
    EXPECT_EQ(SERRD_TotalTimeout(10, 60, 100), 700u);
    EXPECT_EQ(SERRD_TotalTimeout(0, 100, 0), 0u);
    EXPECT_EQ(SERRD_TotalTimeout(0x80000001, 2, 0), kMax);
    EXPECT_EQ(SERRD_TotalTimeout(1, 1, kMax), kMax);
    EXPECT_EQ(SERRD_TotalTimeout(0x10000, 0xFFFF, 0xFFFF), 0xFFFFFFFFu);
}

// Cancelling a read queued behind the internal read, and one that the L1 thread serves: each ends
// with STATUS_CANCELLED and no bytes, and what arrives later still reaches the next read.
TEST_F(SerialReadTest, CancelledReadsEndWithNoBytesInEachState)
{
    Pending queued;
    StartRead(queued, 10);
    WaitQueued(1);
    ASSERT_FALSE(CurrentHasIrp()) << "queued behind the internal read";
    IoCancelIrp(QueuedIrp());
    queued.Join();
    EXPECT_EQ(queued.result.status, STATUS_CANCELLED);
    EXPECT_TRUE(queued.result.data.empty());

    Pending current;
    StartRead(current, 10);
    WaitQueued(1);
    Deliver(Pattern(3)); // part of the count: the read becomes the L1 thread's current request
    for (int i = 0; i < 1000 && !CurrentHasIrp(); ++i)
        Sleep(1);
    ASSERT_TRUE(CurrentHasIrp());
    IoCancelIrp(QueuedIrp());
    current.Join();
    EXPECT_EQ(current.result.status, STATUS_CANCELLED);
    EXPECT_TRUE(current.result.data.empty()) << "a cancelled read reports no bytes";

    // The context goes on serving the L1 buffer without IRP.
    Deliver(Pattern(5, 9));
    WaitL1(5);
    const ReadResult next = Read(5);
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.data, Pattern(5, 9));
}

// A satisfied read completes although a later read still waits for more of the bytes that came:
// completion batching never holds it back.
TEST_F(SerialReadTest, ASatisfiedReadIsNotHeldBackByALaterOne)
{
    Pending first, second;
    StartRead(first, 10);
    WaitQueued(1);
    StartRead(second, 4096);
    WaitQueued(2);
    const std::vector<uint8_t> data = Pattern(20);
    Deliver(data);
    const bool back = first.Within(2000);
    EXPECT_TRUE(back) << "the satisfied read was held back";
    if (!back)
        IoCancelIrp(QueuedIrp());
    first.Join();
    EXPECT_EQ(first.result.status, STATUS_SUCCESS);
    EXPECT_EQ(first.result.data, std::vector<uint8_t>(data.begin(), data.begin() + 10));
    WaitQueued(1);
    ASSERT_NE(QueuedIrp(), nullptr);
    IoCancelIrp(QueuedIrp());
    second.Join();
    EXPECT_EQ(second.result.status, STATUS_CANCELLED);
}

// An IRP whose Cancel flag is set before it reaches the port fails at once and is never pended.
TEST_F(SerialReadTest, ReadCancelledBeforeItIsQueuedFailsAtOnce)
{
    PDEVICE_OBJECT port = PortDevice(u"COM3");
    UCHAR buffer[8];
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    LARGE_INTEGER offset = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, port, buffer, sizeof(buffer), &offset, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    irp->Cancel = TRUE;
    const NTSTATUS status = IoCallDriver(port, irp);
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
}

// PURGE RXABORT cancels the reads queued before it; RXCLEAR empties the L1 buffer; reads after it
// work.
TEST_F(SerialReadTest, PurgeAbortsQueuedReadsAndClearsTheBuffer)
{
    Pending first, second;
    StartRead(first, 10);
    WaitQueued(1);
    StartRead(second, 10);
    WaitQueued(2);
    Deliver(Pattern(3)); // the first read becomes current with 3 bytes in it
    for (int i = 0; i < 1000 && !CurrentHasIrp(); ++i)
        Sleep(1);
    const ULONG abort = SERIAL_PURGE_RXABORT;
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_PURGE, &abort, sizeof(abort)), STATUS_SUCCESS);
    first.Join();
    second.Join();
    EXPECT_EQ(first.result.status, STATUS_CANCELLED);
    EXPECT_EQ(second.result.status, STATUS_CANCELLED);
    EXPECT_TRUE(first.result.data.empty());
    EXPECT_EQ(QueuedReads(), 0);

    Deliver(Pattern(6, 4));
    WaitL1(6);
    EXPECT_EQ(CommStatus().AmountInInQueue, 6u);
    const ULONG clear = SERIAL_PURGE_RXCLEAR;
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_PURGE, &clear, sizeof(clear)), STATUS_SUCCESS);
    EXPECT_EQ(L1Count(), 0);
    EXPECT_EQ(CommStatus().AmountInInQueue, 0u);

    Deliver(Pattern(4, 2), 10);
    const ReadResult r = Read(4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, Pattern(4, 2));
}

// A read queued before a purge is ended by it even when data reaches it while the purge waits in
// the dispatch queue: the dispatch routine marks the purge in progress as the PURGE arrives, and
// the read that goes back to the pending list after its hand-over must not look queued since.
TEST_F(SerialReadTest, PurgeEndsAReadThatWasHandedDataWhileThePurgeWaited)
{
    const auto firstHolds = [&](ULONG_PTR n) {
        KIRQL irql;
        KeAcquireSpinLock(&Port().ReadLock, &irql);
        const SerialRequest* current = Port().CurrentRead;
        const bool holds = current != nullptr && current->Irp != nullptr && current->Irp->IoStatus.Information == n;
        KeReleaseSpinLock(&Port().ReadLock, irql);
        return holds;
    };
    Pending first;
    StartRead(first, 10);
    WaitQueued(1);
    Deliver(Pattern(3));
    for (int i = 0; i < 1000 && !firstHolds(3); ++i)
        Sleep(1);
    ASSERT_TRUE(firstHolds(3));

    // The PURGE has arrived and waits for the dispatch thread; two more bytes are handed over.
    InterlockedExchange(&Port().PurgeInProgress, 1);
    Deliver(Pattern(2, 9));
    for (int i = 0; i < 1000 && !firstHolds(5); ++i)
        Sleep(1);
    ASSERT_TRUE(firstHolds(5));

    const ULONG abort = SERIAL_PURGE_RXABORT;
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_PURGE, &abort, sizeof(abort)), STATUS_SUCCESS);
    const bool ended = first.Within(100);
    EXPECT_TRUE(ended) << "the read outlived the purge";
    if (!ended)
    {
        EXPECT_EQ(machine_->CloseHandle(handle_), STATUS_SUCCESS); // ends it for the checks below
        handle_ = Open();
    }
    first.Join();
    EXPECT_EQ(first.result.status, STATUS_CANCELLED);
    EXPECT_TRUE(first.result.data.empty());
    EXPECT_EQ(QueuedReads(), 0);
}

// The event character raises EV_RXFLAG for any value 1..255; 0 never does.
TEST_F(SerialReadTest, EventCharacterRaisesRxFlag)
{
    for (UCHAR eventChar : {UCHAR(0x01), UCHAR(0x7F), UCHAR(0x80), UCHAR(0xFF), UCHAR(0)})
    {
        SERIAL_CHARS chars = {};
        chars.EventChar = eventChar;
        ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_CHARS, &chars, sizeof(chars)), STATUS_SUCCESS);
        const ULONG mask = SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR;
        ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)), STATUS_SUCCESS);
        ULONG events = 0;
        NTSTATUS status = STATUS_PENDING;
        sim::test::Thread waiter([&] { status = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof(events)); });
        for (int i = 0; i < 1000 && [&] {
                 KIRQL irql;
                 KeAcquireSpinLock(&Port().EventLock, &irql);
                 const bool parked = Port().WaitOnMaskIrp != nullptr;
                 KeReleaseSpinLock(&Port().EventLock, irql);
                 return !parked;
             }();
             ++i)
            Sleep(1);
        Deliver({0x30, eventChar, 0x31});
        waiter.Join();
        EXPECT_EQ(status, STATUS_SUCCESS) << int(eventChar);
        EXPECT_EQ(events & SERIAL_EV_RXCHAR, ULONG(SERIAL_EV_RXCHAR)) << int(eventChar);
        EXPECT_EQ((events & SERIAL_EV_RXFLAG) != 0, eventChar != 0) << int(eventChar);
        const ReadResult r = Read(3);
        EXPECT_EQ(r.data.size(), 3u);
    }
}

// A 128 KB L1 buffer (VTDriverConfig bit 10): wrap, the exact fit, overrun and the counts.
class SerialSmallBufferTest : public SerialReadTest
{
  protected:
    std::vector<sim::registry::Value> DriverKey() const override { return {DwordValue(u"VTDriverConfig", 0x400)}; }
};

TEST_F(SerialSmallBufferTest, DataAcrossTheEndOfTheBufferComesOutInOrderInOneRead)
{
    ASSERT_EQ(Port().L1Size, 131072u);
    const std::vector<uint8_t> data = Pattern(160000, 3);
    Deliver({data.begin(), data.begin() + 100000});
    WaitL1(100000);
    ReadResult r = Read(60000);
    ASSERT_EQ(r.data.size(), 60000u);
    Deliver({data.begin() + 100000, data.end()});
    WaitL1(100000);
    r = Read(100000); // from 60000 across the end at 131072 to 28928
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.data.size(), 100000u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), data.begin() + 60000));
    EXPECT_EQ(L1Count(), 0);
}

TEST_F(SerialSmallBufferTest, ATransferThatFitsIsStoredAndTheNextOneOverrunsWhole)
{
    const std::vector<uint8_t> data = Pattern(131072, 5);
    Deliver(data); // four whole 32 KB transfers: the last fills the buffer exactly
    WaitL1(131072);
    SERIAL_STATUS status = CommStatus();
    EXPECT_EQ(status.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    EXPECT_EQ(status.AmountInInQueue, 131072u);
    SERIALPERF_STATS stats = {};
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof(stats)), STATUS_SUCCESS);
    EXPECT_EQ(stats.ReceivedCount, 131072u);

    Deliver(Pattern(10));
    for (int i = 0; i < 1000 && (CommStatus().Errors & SERIAL_ERROR_QUEUEOVERRUN) == 0; ++i)
        Sleep(1);
    // GET_COMMSTATUS reports the error once and clears it; the poll above took it.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof(stats)), STATUS_SUCCESS);
    EXPECT_EQ(stats.ReceivedCount, 131072u) << "dropped bytes are not counted";
    EXPECT_EQ(L1Count(), 131072);
    EXPECT_EQ(CommStatus().Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);

    const ReadResult r = Read(131072);
    EXPECT_EQ(r.data, data);
}

// A read pending while the handle closes ends cancelled; the threads stop with the ring back.
TEST_F(SerialReadTest, CloseEndsAPendingReadAndStopsTheRing)
{
    Pending read;
    StartRead(read, 10);
    WaitQueued(1);
    EXPECT_EQ(machine_->CloseHandle(handle_), STATUS_SUCCESS);
    read.Join();
    EXPECT_EQ(read.result.status, STATUS_CANCELLED);
    EXPECT_TRUE(read.result.data.empty());
    EXPECT_EQ(InFlight(), 0u);
    EXPECT_EQ(QueuedReads(), 0);
    handle_ = Open();
}

// Failed transfers handed to read requests: with VTDriverRetriesOnError 6 and 6 records the
// limit is 14, and the 15th marks the device lost unless VTDriverConfig bit 1 is set.
struct ErrorCase
{
    NTSTATUS status;
    ULONG config;
    bool lost;
};

class SerialErrorLimitTest : public SerialReadTest, public ::testing::WithParamInterface<ErrorCase>
{
  protected:
    std::vector<sim::registry::Value> DriverKey() const override
    {
        return {DwordValue(u"VTDriverRetriesOnError", 6), DwordValue(u"VTDriverConfig", GetParam().config)};
    }
    ULONG ReadErrors()
    {
        KIRQL irql;
        KeAcquireSpinLock(&Port().ReadLock, &irql);
        const ULONG n = Port().ReadErrors;
        KeReleaseSpinLock(&Port().ReadLock, irql);
        return n;
    }
};

TEST_P(SerialErrorLimitTest, TheTransferAfterTheLimitMarksTheDeviceLost)
{
    const ErrorCase& c = GetParam();
    ASSERT_EQ(Port().Settings.ErrorLimit, 14u);
    WaitInFlight(Port().Rd.RecordCount + 1);
    sim::usb::UrbFault fault;
    fault.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    fault.endpoint = BulkInEndpoint();
    fault.irpStatus = c.status;
    fault.synchronous = false;
    fault.count = 0;
    bus_->AddUrbFault(usb_, fault);
    // The transfers in flight were submitted before the fault: the ring is cycled so that every
    // transfer carries it (cancelled transfers are no errors).
    ASSERT_EQ(SERRD_PauseReadThread(&Port()), STATUS_SUCCESS);
    SERRD_ResumeReadThread(&Port());
    WaitInFlight(Port().Rd.RecordCount + 1);
    for (ULONG k = 1; k <= 15; ++k)
    {
        Deliver({uint8_t(k)});
        const bool last = c.lost && k == 15;
        for (int i = 0; i < 3000 && (last ? !ReadUCharNoFence(&Port().DeviceLost) : ReadErrors() < k); ++i)
            Sleep(1);
        Sleep(60); // the bulk-IN recovery and the read thread's pause after a failure
        EXPECT_EQ(ReadUCharNoFence(&Port().DeviceLost) != 0, c.lost && k == 15) << "after failure " << k;
    }
    bus_->ClearUrbFaults(usb_);
    if (c.lost)
    {
        EXPECT_EQ(ReadUShortNoFence(&Port().State) & kSerStateStarted, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, SerialErrorLimitTest,
                         ::testing::Values(ErrorCase{STATUS_DEVICE_DATA_ERROR, 0, true},
                                           ErrorCase{STATUS_DEVICE_NOT_READY, 0, true},
                                           ErrorCase{STATUS_UNSUCCESSFUL, 0, true},
                                           ErrorCase{STATUS_DEVICE_DATA_ERROR, 0x2, false}));

// Data that takes the buffer above four-fifths raises EV_RX80FULL; the intake goes on (in small
// transfers) and loses nothing that fits.
TEST_F(SerialSmallBufferTest, FourFifthsFullRaisesRx80FullAndTheIntakeGoesOn)
{
    const ULONG mask = SERIAL_EV_RX80FULL;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)), STATUS_SUCCESS);
    ULONG events = 0;
    NTSTATUS status = STATUS_PENDING;
    sim::test::Thread waiter([&] { status = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof(events)); });
    for (int i = 0; i < 1000; ++i)
    {
        KIRQL irql;
        KeAcquireSpinLock(&Port().EventLock, &irql);
        const bool parked = Port().WaitOnMaskIrp != nullptr;
        KeReleaseSpinLock(&Port().EventLock, irql);
        if (parked)
            break;
        Sleep(1);
    }
    const std::vector<uint8_t> data = Pattern(110000, 8); // above 4J/5 = 104857, below 9J/10
    Deliver({data.begin(), data.begin() + 90000});
    WaitL1(90000);
    Deliver({data.begin() + 90000, data.end()});
    waiter.Join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG(SERIAL_EV_RX80FULL));
    WaitL1(110000);
    // What comes while the buffer is that full still arrives.
    const std::vector<uint8_t> more = Pattern(3000, 9);
    Deliver(more);
    WaitL1(113000);
    EXPECT_EQ(CommStatus().Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    const ReadResult r = Read(113000);
    ASSERT_EQ(r.data.size(), 113000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.data.begin()));
    EXPECT_TRUE(std::equal(more.begin(), more.end(), r.data.begin() + 110000));
}

// The trailer of a device that answered 1 to the trailer query.
struct TrailerCase
{
    UCHAR state;
    size_t length;
    bool marker;
    size_t kept;
};

TEST(SerialReadTrailer, OnlyTheMarkerOfTheRightLengthsIsRemoved)
{
    const TrailerCase cases[] = {
        {1, 69, true, 65}, {1, 70, true, 66}, {1, 71, true, 71}, {1, 4, true, 4},  {1, 5, true, 1},
        {1, 133, true, 129}, {1, 69, false, 69}, {0, 69, true, 69}, {0, 70, true, 70}, {1, 64 + 6, false, 70},
    };
    sertest::FakePort port;
    port->Self = nullptr;
    for (const TrailerCase& c : cases)
    {
        port->TrailerState = c.state;
        std::vector<uint8_t> buffer = Pattern(c.length);
        if (c.marker && c.length >= 4)
            std::memcpy(buffer.data() + c.length - 4, "\xDE\xAD\xBE\xEF", 4);
        DEVICE_OBJECT device = {};
        device.DeviceExtension = port.get();
        SerialRequest request = {};
        request.Port = &device;
        request.TransferBuffer = buffer.data();
        request.Count = ULONG(c.length);
        EXPECT_EQ(SERRD_StripTrailer(&request), c.kept != c.length) << c.length;
        EXPECT_EQ(request.Count, c.kept) << int(c.state) << " " << c.length;
    }
}

} // namespace
