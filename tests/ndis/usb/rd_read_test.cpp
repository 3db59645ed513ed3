// Read requests and the read ring: reads queued before and after the modem's data, refill of the
// ring under a burst larger than it, the IP-mode header and its size limit, loopback packets,
// cancellation (also against a hand-over), the entry's refusals, the error count, the ring's
// allocation rules and a stop with transfers in flight.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "support/kthread.h"
#include "t1_fixture.h"

namespace {

using t1test::Ext;
using t1test::TransportMachine;

// The IP-mode size cases follow from this value: 4096 less the 14-byte header leaves 4082 bytes of
// payload that still fit.
constexpr ULONG kReadSize = 4096;
// One millisecond in 100 ns units. It is negative because the kernel's wait and delay calls take a
// negative time as relative: Wait(50) passes 50 * -10000 = -500000.
constexpr LONGLONG kMillisecond = -10000;

// One read request of the data path's kind: a 4096-byte system buffer, its completion recorded.
struct Read {
    // Filled with 0xEE up front, so a test can prove that a refused request copied nothing into
    // it.
    std::vector<UCHAR> buffer;
    PIRP irp = nullptr;
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // A count and not a flag, so that a request completed twice is noticed.
    ULONG completions = 0;

    // Builds the IRP by hand, as a caller above the transport device would: the next stack
    // location is the one the called driver will see. The IRP keeps raw pointers to this object
    // and its buffer, so the object has to outlive the request.
    explicit Read(ULONG size = kReadSize) : buffer(size, 0xEE)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(4, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->Parameters.Read.Length = size;
        irp->AssociatedIrp.SystemBuffer = buffer.data();
        // All three flags are set, so success, failure and cancellation each end in Completed and
        // signal the event.
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
    }
    // The IRP can be freed here because Completed keeps it from the I/O manager. A request that is
    // still queued must be cancelled and waited for before its Read goes out of scope.
    ~Read()
    {
        if (irp != nullptr)
            IoFreeIrp(irp);
    }
    // A copy would share the IRP, free it twice and leave the completion context pointing at the
    // other object.
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<Read*>(context);
        self->status = irp->IoStatus.Status;
        self->information = irp->IoStatus.Information;
        ++self->completions;
        // Signalled after the results are stored, so whoever returns from Wait reads final values.
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        // Stops further completion processing, which leaves the IRP owned by this object until the
        // destructor frees it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Waits in simulated time for the completion.
    bool Wait(LONGLONG milliseconds = 5000)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = milliseconds * kMillisecond;
        // Compared with STATUS_SUCCESS because STATUS_TIMEOUT also counts as success under
        // NT_SUCCESS. The event is a notification event, so waiting again after the completion
        // succeeds at once.
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    // Only the bytes reported by the completion, not the whole buffer; a request that failed with
    // a count of 0 gives an empty vector. Meaningful only after Wait has succeeded.
    std::vector<UCHAR> Data() const { return {buffer.begin(), buffer.begin() + (ptrdiff_t)information}; }
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the values
// repeat only after 256 bytes, which makes shifted or missing bytes visible; different seeds tell
// transfers apart.
std::vector<UCHAR> Pattern(ULONG length, UCHAR seed)
{
    std::vector<UCHAR> data(length);
    for (ULONG i = 0; i < length; ++i)
        data[i] = (UCHAR)(seed + i * 7);
    return data;
}

// Sleeps in simulated time until the condition holds; FALSE after the limit.
bool WaitUntil(const std::function<bool()>& condition, LONGLONG milliseconds = 5000)
{
    // Counts sleeps of one millisecond and does not read a clock. The condition is polled while
    // other threads run, so it must be readable without their locks.
    for (LONGLONG waited = 0; waited <= milliseconds; ++waited)
    {
        if (condition())
            return true;
        LARGE_INTEGER step;
        step.QuadPart = kMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    // A last look after the final sleep, so a change during that sleep still counts.
    return condition();
}

// Each test starts with a started device whose read threads run but which has no bulk-IN transfer
// in flight until DataOn. Tests that change the framing or size fields of the extension do so
// before DataOn, and tests that work on the ring by hand stop the threads first.
class ReadPath : public ::testing::Test {
protected:
    void SetUp() override { Boot({}); }
    void Boot(std::vector<sim::registry::Value> driverKey)
    {
        m_.Plug(t1test::NetworkProfile(), std::move(driverKey));
        device_ = m_.Start();
        // A fatal failure here, reached through SetUp, makes gtest skip the test body; TearDown
        // still runs.
        ASSERT_NE(device_, nullptr);
        ASSERT_FALSE(USBRD_IsReadThreadGone(&ext())) << "the open starts the read threads";
    }
    void TearDown() override { m_.Stop(device_); }
    TransportDeviceExtension& ext() { return Ext(device_); }
    // Translates the driver's pipe index into the endpoint address, which is the key under which
    // the simulated modem queues its data.
    UCHAR BulkIn()
    {
        const auto* info = ext().InterfaceCopy[ext().DataInterface];
        return info->Pipes[ext().BulkInPipe].EndpointAddress;
    }
    // Unframed downlink and data on, then the resume that lets the L2 thread submit its transfers.
    void DataOn()
    {
        // The framing fields are cleared before the resume, so that the first transfer is already
        // handled as plain data.
        ext().FeatureFlag[0] = 0; // the downlink TLP the start asked for: not granted here
        ext().DownlinkRmux = 0;
        ext().DownlinkNtb = 0;
        WriteUCharNoFence(&ext().DataRunning, 1);
        // FALSE resumes, TRUE pauses. The transfers are submitted by another thread, hence the
        // wait that follows.
        USBRD_PauseResumeRead(&ext(), FALSE);
        ASSERT_TRUE(WaitUntil([&] { return ReadUCharNoFence(&ext().TransferPending) != 0; }))
            << "no bulk-IN transfer in flight";
    }
    // Returns the dispatch status. STATUS_PENDING means the read was queued; a refused read is
    // completed too, and its final status is also the return value.
    NTSTATUS Post(Read& read) { return USBMAIN_CallTransportDevice(device_, read.irp); }
    // Reads each state with acquire semantics but without the ring's lock. The sum is no snapshot
    // while the threads run, so it is either polled through WaitUntil or read when the ring is at
    // rest.
    ULONG SlotsInState(ULONG state)
    {
        ULONG n = 0;
        for (ULONG i = 0; i < ext().RingCount; ++i)
            n += ReadAcquire((volatile const LONG*)&ext().Ring[i].State) == (LONG)state ? 1 : 0;
        return n;
    }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
};

// A transfer of 300 bytes completes a read of 4096: a read is not held back to be filled by later
// transfers.
TEST_F(ReadPath, AReadQueuedBeforeTheDataGetsTheWholeTransfer)
{
    DataOn();
    Read read;
    ASSERT_EQ(Post(read), STATUS_PENDING);
    // Shows that the read is really waiting before the data is queued; otherwise the test could
    // not tell the two orders apart.
    EXPECT_FALSE(read.Wait(50)) << "completed without data";
    const std::vector<UCHAR> data = Pattern(300, 1);
    m_.usb().QueueIn(BulkIn(), data);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.Data(), data);
    EXPECT_EQ(read.completions, 1u);
}

// The transfers are 100, 150 and 200 bytes long with seeds 0, 40 and 80, so a swap or a merge of
// two of them changes what a read returns.
TEST_F(ReadPath, DataWaitsInTheRingForReadsThatComeLater)
{
    DataOn();
    std::vector<std::vector<UCHAR>> sent;
    for (UCHAR i = 0; i < 3; ++i)
    {
        sent.push_back(Pattern(100 + i * 50, (UCHAR)(i * 40)));
        m_.usb().QueueIn(BulkIn(), sent.back());
    }
    // The reads are posted only once all three slots are filled; without this wait a read could be
    // queued first and take the other path.
    ASSERT_TRUE(WaitUntil([&] { return SlotsInState(UsbSlotFilled) == 3; })) << "the transfers never reached the ring";
    for (const std::vector<UCHAR>& expected : sent)
    {
        Read read;
        Post(read);
        ASSERT_TRUE(read.Wait());
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.Data(), expected);
    }
}

TEST_F(ReadPath, ABurstLargerThanTheRingIsDeliveredWholeAndInOrder)
{
    DataOn();
    // Three rounds of the ring and one more, so the slot index wraps and the burst ends off the
    // ring's boundary: 25 transfers for 8 slots, 193 for 64.
    const ULONG transfers = ext().RingCount * 3 + 1;
    std::vector<std::vector<UCHAR>> sent;
    for (ULONG i = 0; i < transfers; ++i)
    {
        // Lengths run from 60 to 60 + 8 * 111 = 948 and the seed is the transfer's number, so a
        // transfer out of order fails the comparison.
        sent.push_back(Pattern(60 + (i % 9) * 111, (UCHAR)i));
        m_.usb().QueueIn(BulkIn(), sent.back());
    }
    // No read is posted yet, so nothing empties a slot and the ring must come to rest completely
    // full.
    ASSERT_TRUE(WaitUntil([&] { return SlotsInState(UsbSlotFilled) == ext().RingCount; }));
    EXPECT_GT(m_.usb().QueuedInBytes(BulkIn()), 0u) << "a full ring leaves the rest with the modem";
    for (ULONG i = 0; i < transfers; ++i)
    {
        Read read;
        Post(read);
        ASSERT_TRUE(read.Wait()) << "read " << i;
        ASSERT_EQ(read.status, STATUS_SUCCESS) << "read " << i;
        ASSERT_EQ(read.Data(), sent[i]) << "read " << i;
    }
    EXPECT_EQ(m_.usb().QueuedInBytes(BulkIn()), 0u);
}

// The ring's slot states under contention: the modem fills the ring from its side while two
// threads post reads from theirs, the burst larger than the ring. Each transfer reaches exactly
// one read, whole, and every read completes once.
TEST_F(ReadPath, ReadsFromTwoThreadsDuringABurstEachTakeOneWholeTransfer)
{
    DataOn();
    // Both threads together post four rings' worth of reads: 32 for 8 slots, 256 for 64. Even then
    // the one-byte seeds are all different.
    const ULONG perPoster = ext().RingCount * 2;
    const ULONG transfers = 2 * perPoster;
    std::vector<std::vector<UCHAR>> sent;
    for (ULONG i = 0; i < transfers; ++i)
        sent.push_back(Pattern(60 + (i % 13) * 97, (UCHAR)i));
    // Held by pointer because a Read cannot be copied and its address is the completion context of
    // its IRP.
    std::vector<std::unique_ptr<Read>> reads(transfers);
    for (auto& read : reads)
        read = std::make_unique<Read>();
    {
        auto poster = [&](ULONG first) {
            // The start index is captured by value since the parameter is gone when the thread
            // runs. The two ranges do not overlap, so each IRP is posted once.
            return [&, first] {
                for (ULONG i = first; i < first + perPoster; ++i)
                    EXPECT_EQ(Post(*reads[i]), STATUS_PENDING);
            };
        };
        sim::test::Thread a(poster(0), "reader A");
        sim::test::Thread b(poster(perPoster), "reader B");
        sim::test::Thread modem([&] {
            for (const std::vector<UCHAR>& data : sent)
                m_.usb().QueueIn(BulkIn(), data);
        }, "modem");
    }
    // Which read gets which transfer depends on scheduling, so only the contents are compared. A
    // multiset keeps duplicates, so a transfer delivered twice in place of another is caught.
    std::multiset<std::vector<UCHAR>> received;
    for (ULONG i = 0; i < transfers; ++i)
    {
        ASSERT_TRUE(reads[i]->Wait()) << "read " << i;
        EXPECT_EQ(reads[i]->status, STATUS_SUCCESS) << "read " << i;
        EXPECT_EQ(reads[i]->completions, 1u) << "read " << i;
        received.insert(reads[i]->Data());
    }
    EXPECT_EQ(received, std::multiset<std::vector<UCHAR>>(sent.begin(), sent.end()));
    EXPECT_EQ(m_.usb().QueuedInBytes(BulkIn()), 0u);
    EXPECT_EQ(SlotsInState(UsbSlotFilled), 0u) << "no transfer left behind in the ring";
}

// In IP mode each transfer gets the emulated header; the payload must fit behind it.
struct IpModeCase {
    const char* name;
    ULONG payload;
    UCHAR version; // first byte's high nibble
    NTSTATUS status;
    // Counts the header too: 1000 bytes of payload are reported as 1014.
    ULONG_PTR information;
    // Not looked at when the case expects a failure.
    UCHAR etherType[2];
};

class IpModeRead : public ReadPath, public ::testing::WithParamInterface<IpModeCase> {};

TEST_P(IpModeRead, HeaderFirstWithinTheReadsCapacity)
{
    const IpModeCase& c = GetParam();
    const UCHAR header[kUsbIpModeHeaderSize] = {0x02, 0x50, 0xF3, 0, 0, 1, 0x02, 0x50, 0xF3, 0, 0, 2, 0x08, 0x00};
    std::memcpy(ext().IpModeHeader, header, sizeof(header));
    ext().IpMode = 1;
    // The frame limit must let the payload through, so that the case of 4083 bytes is refused for
    // the read's capacity and not for the frame size.
    ext().MaxFrameSize = kReadSize;
    DataOn();
    std::vector<UCHAR> payload = Pattern(c.payload, 3);
    // The high nibble selects the EtherType: 0x45 stands for IPv4 and yields 08 00, 0x65 for IPv6
    // and yields 86 DD.
    payload[0] = (UCHAR)((c.version << 4) | 5);
    Read read;
    Post(read);
    m_.usb().QueueIn(BulkIn(), payload);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.information, c.information);
    if (c.status != STATUS_SUCCESS)
        return;
    // Only the two 6-byte addresses are compared with the template; the type bytes behind them
    // depend on the packet and are checked on their own.
    EXPECT_EQ(std::memcmp(read.buffer.data(), header, 12), 0);
    EXPECT_EQ(read.buffer[12], c.etherType[0]);
    EXPECT_EQ(read.buffer[13], c.etherType[1]);
    EXPECT_EQ(std::memcmp(read.buffer.data() + kUsbIpModeHeaderSize, payload.data(), payload.size()), 0);
    EXPECT_EQ(std::memcmp(ext().IpModeHeader, header, sizeof(header)), 0) << "the template stays as it was";
}

// The two limits are one byte apart: 4082 + 14 = 4096 fills the read, 4083 + 14 = 4097 fails it
// with a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IpModeRead,
    ::testing::Values(IpModeCase{"Ipv4", 1000, 4, STATUS_SUCCESS, 1014, {0x08, 0x00}},
                      IpModeCase{"Ipv6GetsItsEtherType", 1000, 6, STATUS_SUCCESS, 1014, {0x86, 0xDD}},
                      IpModeCase{"FillsTheReadExactly", 4082, 4, STATUS_SUCCESS, 4096, {0x08, 0x00}},
                      IpModeCase{"OneByteTooManyIsRefused", 4083, 4, STATUS_BUFFER_TOO_SMALL, 0, {0, 0}}),
    [](const ::testing::TestParamInfo<IpModeCase>& info) { return std::string(info.param.name); });

TEST_F(ReadPath, ATooLargeTransferFailsOneReadAndTheNextGetsTheNextTransfer)
{
    ext().MaxFrameSize = 8192; // let the transfer reach the request side
    DataOn();
    // The order of posting decides who gets what: the 1000-byte read is the oldest and meets the
    // 1001-byte transfer, while the larger read behind it gets the 999 bytes.
    Read small(1000), next;
    Post(small);
    Post(next);
    m_.usb().QueueIn(BulkIn(), Pattern(1001, 5));
    const std::vector<UCHAR> second = Pattern(999, 6);
    m_.usb().QueueIn(BulkIn(), second);
    ASSERT_TRUE(small.Wait());
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.information, 0u);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Data(), second) << "the oversized transfer is discarded, not offered again";
}

// ----- Loopback packets

TEST_F(ReadPath, LoopbackWithoutAReadIsDroppedAsSuccess)
{
    // DataOn is not called in the loopback tests, so no modem data can complete a read in place of
    // the packet.
    const std::vector<UCHAR> packet = Pattern(60, 9);
    EXPECT_EQ(USBRD_CompleteReadWithData(device_, (PVOID)packet.data(), (ULONG)packet.size()), STATUS_SUCCESS);
    Read read;
    Post(read);
    EXPECT_FALSE(read.Wait(50)) << "a dropped packet must not reach a later read";
    // The read is still queued; it has to be completed before its destructor frees the IRP.
    IoCancelIrp(read.irp);
    ASSERT_TRUE(read.Wait());
}

TEST_F(ReadPath, LoopbackFillsTheOldestReadAsItIsEvenInIpMode)
{
    // Set to show that the mode has no effect here: the packet arrives with its own frame header,
    // so the read must hold exactly its 60 bytes.
    ext().IpMode = 1;
    Read first, second;
    Post(first);
    Post(second);
    const std::vector<UCHAR> packet = Pattern(60, 9);
    EXPECT_EQ(USBRD_CompleteReadWithData(device_, (PVOID)packet.data(), (ULONG)packet.size()), STATUS_SUCCESS);
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.Data(), packet) << "no IP-mode header on a loopback packet";
    EXPECT_FALSE(second.Wait(20));
    IoCancelIrp(second.irp);
    ASSERT_TRUE(second.Wait());
}

TEST_F(ReadPath, LoopbackLargerThanTheReadFailsBoth)
{
    Read read(32);
    Post(read);
    const std::vector<UCHAR> packet = Pattern(60, 9);
    EXPECT_EQ(USBRD_CompleteReadWithData(device_, (PVOID)packet.data(), (ULONG)packet.size()), STATUS_BUFFER_TOO_SMALL);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(read.information, 0u);
    EXPECT_EQ(read.buffer, std::vector<UCHAR>(32, 0xEE)) << "nothing copied";
    // A null pointer with a nonzero length is an invalid parameter, reported even though no read
    // is queued any more.
    EXPECT_EQ(USBRD_CompleteReadWithData(device_, nullptr, 4), STATUS_INVALID_PARAMETER);
}

// ----- Cancellation

TEST_F(ReadPath, ACancelledReadCompletesOnceAndTheNextReadGetsTheData)
{
    DataOn();
    Read cancelled, served;
    Post(cancelled);
    Post(served);
    // IoCancelIrp returns TRUE only if it found a cancel routine and called it, which shows that
    // the queued read had one set.
    EXPECT_TRUE(IoCancelIrp(cancelled.irp));
    ASSERT_TRUE(cancelled.Wait());
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
    const std::vector<UCHAR> data = Pattern(200, 2);
    m_.usb().QueueIn(BulkIn(), data);
    ASSERT_TRUE(served.Wait());
    EXPECT_EQ(served.Data(), data);
    EXPECT_EQ(cancelled.completions, 1u);
}

TEST_F(ReadPath, AReadWhoseCancelIsUnderWayIsLeftForItsCancelRoutine)
{
    Read claimed, next;
    Post(claimed);
    Post(next);
    // What IoCancelIrp does before its routine gets the read lock: the routine is taken.
    claimed.irp->Cancel = TRUE;
    // Whoever gets the routine back from this exchange owns the cancellation. The hand-over does
    // the same exchange, gets NULL, and must pass over this read without completing it.
    ASSERT_NE(IoSetCancelRoutine(claimed.irp, NULL), nullptr);

    const std::vector<UCHAR> packet = Pattern(40, 1);
    EXPECT_EQ(USBRD_CompleteReadWithData(device_, (PVOID)packet.data(), (ULONG)packet.size()), STATUS_SUCCESS);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Data(), packet) << "the hand-over skips the read being cancelled";
    EXPECT_FALSE(claimed.Wait(20));

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // A cancel routine is entered with the cancel spin lock held and releases it to the level
    // stored in the IRP, so the level must be stored before the direct call.
    claimed.irp->CancelIrql = irql;
    USBRD_ReadCancelRoutine(device_, claimed.irp);
    ASSERT_TRUE(claimed.Wait());
    EXPECT_EQ(claimed.status, STATUS_CANCELLED);
    EXPECT_EQ(claimed.completions, 1u);
}

TEST_F(ReadPath, AReadCancelledBeforeItArrivesIsRefused)
{
    Read read;
    // The state left by a cancel that came before queueing: the flag is set, but there was no
    // routine to call. The entry must notice it, or the read would wait although it is already
    // cancelled.
    read.irp->Cancel = TRUE;
    EXPECT_EQ(Post(read), STATUS_CANCELLED);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(read.completions, 1u);
}

// ----- The entry's refusals

TEST_F(ReadPath, ReadsAreRefusedWhileStoppingOrWhenTheDeviceIsNotUsable)
{
    ext().ReadStopping = 1;
    Read stopping;
    EXPECT_EQ(Post(stopping), STATUS_CANCELLED);
    EXPECT_EQ(stopping.status, STATUS_CANCELLED);
    ext().ReadStopping = 0;

    ext().OpenFlag = 0;
    // The second argument names the state bits to set, the third those to clear. Being closed and
    // not ready together cause the refusal; the last part shows that an open device accepts reads
    // without the ready bit.
    USBMAIN_ChangeDeviceState(&ext(), 0, kUsbStateReady);
    Read unusable;
    EXPECT_EQ(Post(unusable), STATUS_DELETE_PENDING);
    EXPECT_EQ(unusable.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(unusable.information, 0u);

    ext().OpenFlag = 1; // open: accepted even when not ready
    Read open;
    EXPECT_EQ(Post(open), STATUS_PENDING);
    USBMAIN_ChangeDeviceState(&ext(), kUsbStateReady, 0);
    IoCancelIrp(open.irp);
    ASSERT_TRUE(open.Wait());
    EXPECT_EQ(open.status, STATUS_CANCELLED);
}

// ----- Stop, with transfers in flight

TEST_F(ReadPath, StopWithTransfersInFlightCancelsReadsAndTakesEveryTransferBack)
{
    DataOn();
    // Waits until every slot is with the USB stack, so that the stop has a full ring of transfers
    // to take back.
    ASSERT_TRUE(WaitUntil([&] { return SlotsInState(UsbSlotSubmitted) == ext().RingCount; }));
    Read a, b;
    Post(a);
    Post(b);
    EXPECT_EQ(USBRD_StopReadThread(&ext(), "test"), STATUS_SUCCESS);
    EXPECT_TRUE(USBRD_IsReadThreadGone(&ext()));
    ASSERT_TRUE(a.Wait());
    ASSERT_TRUE(b.Wait());
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_EQ(b.status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&ext().RingPendingList)) << "a transfer is still with the USB stack";
    EXPECT_EQ(SlotsInState(UsbSlotSubmitted), 0u);
    EXPECT_NE(ext().Ring, nullptr) << "the ring stays until the device's resources go";

    // A later read starts the threads again and is served.
    Read again;
    // Posting is enough to restart the threads, but the data path must be resumed again before
    // transfers are submitted.
    EXPECT_EQ(Post(again), STATUS_PENDING);
    EXPECT_FALSE(USBRD_IsReadThreadGone(&ext()));
    DataOn();
    const std::vector<UCHAR> data = Pattern(77, 4);
    m_.usb().QueueIn(BulkIn(), data);
    ASSERT_TRUE(again.Wait());
    EXPECT_EQ(again.Data(), data);
}

TEST_F(ReadPath, ASecondStopperReturnsOnlyOnceTheThreadsAreGone)
{
    DataOn();
    HANDLE handle = nullptr;
    // The thread routine must be a lambda without captures to convert to a plain function pointer,
    // so its data travels through this structure. It lives on the stack, which is one more reason
    // to wait for the thread before returning.
    struct Ctx {
        TransportDeviceExtension* ext;
        KEVENT done;
    } ctx{&ext(), {}};
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto* c = static_cast<Ctx*>(p);
                      USBRD_StopReadThread(c->ext, "first");
                      KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  &ctx),
              STATUS_SUCCESS);
    EXPECT_EQ(USBRD_StopReadThread(&ext(), "second"), STATUS_SUCCESS);
    EXPECT_TRUE(USBRD_IsReadThreadGone(&ext()));
    // The count of stoppers can be checked only after both calls have returned, as each is counted
    // while it is inside.
    KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ext().ReadStopCount, 0);
    // The thread has set its event but may not have ended yet: the fixture unloads only once it has.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_WAIT_0);
    ZwClose(handle);
}

// ----- Pause and resume

TEST_F(ReadPath, PauseTakesTheTransfersBackAndResumeWhileRemovingDoesNothing)
{
    DataOn();
    ASSERT_TRUE(WaitUntil([&] { return SlotsInState(UsbSlotSubmitted) == ext().RingCount; }));
    USBRD_PauseResumeRead(&ext(), TRUE);
    EXPECT_TRUE(IsListEmpty(&ext().RingPendingList));
    // After a pause the slots are free, not merely no longer submitted, and the index is back at
    // 0, so a resume starts from the beginning of the ring.
    EXPECT_EQ(SlotsInState(UsbSlotFree), ext().RingCount);
    EXPECT_EQ(ext().L1Index, 0);

    USBMAIN_ChangeDeviceState(&ext(), kUsbStateRemovalPending, 0);
    USBRD_PauseResumeRead(&ext(), FALSE);
    EXPECT_EQ(ext().L1Paused, 1) << "a resume during removal is refused";
    m_.usb().QueueIn(BulkIn(), Pattern(10, 1));
    EXPECT_FALSE(WaitUntil([&] { return ReadUCharNoFence(&ext().TransferPending) != 0; }, 50));
    // Cleared again so that the teardown finds the device in its usual state.
    USBMAIN_ChangeDeviceState(&ext(), 0, kUsbStateRemovalPending);
}

// ----- The request side's error count

struct ErrorCountCase {
    const char* name;
    // With a nonzero value, failures are still counted but do not stop the device.
    UCHAR tolerance;
    // Failures after the restart of the count; the 300 before it are not included.
    ULONG failures;
    bool started;
    ULONG count;
};

class ErrorCount : public ReadPath, public ::testing::WithParamInterface<ErrorCountCase> {};

TEST_P(ErrorCount, ConsecutiveFailuresPastTheLimitStopTheDevice)
{
    const ErrorCountCase& c = GetParam();
    // With the threads gone, nothing else touches slot 0 or the index, so the same slot can be
    // offered again and again.
    ASSERT_EQ(USBRD_StopReadThread(&ext(), "test"), STATUS_SUCCESS);
    ext().RetriesOnError = 500;
    ext().ErrorTolerance = c.tolerance;
    ext().L1Index = 0;
    ReadRingSlot& slot = ext().Ring[0];
    // Plays one finished transfer: puts a status into slot 0 and runs the request side with the
    // read lock held. With no read queued the transfer's status has no taker, so the call returns
    // STATUS_UNSUCCESSFUL.
    auto fill = [&](NTSTATUS status) {
        slot.Status = status;
        KIRQL irql;
        KeAcquireSpinLock(&ext().ReadLock, &irql);
        const NTSTATUS result = USBRD_FillReadIrps(&ext(), "test");
        KeReleaseSpinLock(&ext().ReadLock, irql);
        EXPECT_EQ(result, STATUS_UNSUCCESSFUL) << "no read is queued";
    };
    // A cancelled transfer in the middle restarts the count.
    for (int i = 0; i < 300; ++i)
        fill(STATUS_UNSUCCESSFUL);
    // Without the restart, 300 + 500 = 800 failures would pass the limit of 500 and the first case
    // would find the device stopped.
    fill(STATUS_CANCELLED);
    EXPECT_EQ(ext().ReadErrorCount, 0u);
    for (ULONG i = 0; i < c.failures; ++i)
        fill(STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ((ext().DeviceState & kUsbStateStarted) != 0, c.started);
    EXPECT_EQ(ext().ReadErrorCount, c.count);
    USBMAIN_ChangeDeviceState(&ext(), kUsbStateStarted, 0);
    slot.Status = STATUS_PENDING;
}

// The failure that finds the count at the limit stops the device and is not counted itself: after
// 501 failures the started bit is gone and the count is still 500.
INSTANTIATE_TEST_SUITE_P(Limits, ErrorCount,
                         ::testing::Values(ErrorCountCase{"AtTheLimitStillStarted", 0, 500, true, 500},
                                           ErrorCountCase{"OnePastTheLimitStops", 0, 501, false, 500},
                                           ErrorCountCase{"ToleratedNeverStops", 1, 700, true, 700}),
                         [](const ::testing::TestParamInfo<ErrorCountCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ReadPath, AFailedTransferGivesItsStatusToOneRead)
{
    ASSERT_EQ(USBRD_StopReadThread(&ext(), "test"), STATUS_SUCCESS);
    Read read;
    // The threads are gone: queue directly, as the entry would with the threads running.
    IoSetNextIrpStackLocation(read.irp);
    // IoCallDriver normally fills this in; here the IRP does not pass through it, so the stack
    // location is completed by hand.
    IoGetCurrentIrpStackLocation(read.irp)->DeviceObject = device_;
    ASSERT_EQ(IoAcquireRemoveLock(ext().RemoveLockPointer, read.irp), STATUS_SUCCESS);
    InterlockedIncrement(&ext().OutstandingIrps);
    ext().L1Index = 0;
    ext().Ring[0].Status = STATUS_DEVICE_DATA_ERROR;
    USBMAIN_ChangeDeviceState(&ext(), 0, kUsbStateStarted); // no restart of the threads
    ASSERT_EQ(USBRD_StartReadAndQueue(&ext(), read.irp), STATUS_PENDING);
    KIRQL irql;
    KeAcquireSpinLock(&ext().ReadLock, &irql);
    // With a read queued, the call returns the transfer's own status, which is also what the read
    // is completed with.
    EXPECT_EQ(USBRD_FillReadIrps(&ext(), "test"), STATUS_DEVICE_DATA_ERROR);
    KeReleaseSpinLock(&ext().ReadLock, irql);
    USBMAIN_ChangeDeviceState(&ext(), kUsbStateStarted, 0);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(read.information, 0u);
    ext().Ring[0].Status = STATUS_PENDING;
}

// ----- Ring allocation

TEST_F(ReadPath, TheRingAsksForAtLeast64KiBPerTransfer)
{
    EXPECT_EQ(ext().TransferSize, kUsbMinRingTransferSize);
    // Packets of 1024 bytes or more get a ring of 64 slots, smaller ones a ring of 8.
    const ULONG expected = ext().BulkOutPacketSize >= 1024 ? 64u : 8u;
    EXPECT_EQ(ext().RingCount, expected);
    for (ULONG i = 0; i < ext().RingCount; ++i)
    {
        const ReadRingSlot& slot = ext().Ring[i];
        EXPECT_EQ(slot.Index, i);
        EXPECT_EQ(slot.Owner, &ext());
        ASSERT_NE(slot.Irp, nullptr);
        // Asks the simulated pool for the real size of the block, so a buffer smaller than the
        // announced transfer size is found.
        EXPECT_EQ(sim::pool::FindBlock(slot.Buffer).value().size, kUsbMinRingTransferSize);
    }
}

TEST_F(ReadPath, AShortOfMemoryRingKeepsTheSlotsItCouldBuild)
{
    ASSERT_EQ(USBRD_StopReadThread(&ext(), "test"), STATUS_SUCCESS);
    USBRD_FreeReadBuffers(&ext());
    ASSERT_EQ(ext().Ring, nullptr);
    // Both fields are set to fixed values so that the ring has 8 slots whatever the device's
    // speed, which the arithmetic below relies on.
    ext().BulkOutPacketSize = 512;
    ext().RingSize = 8;

    // Learn how many allocations a whole ring takes, then fail the sixth slot's first one.
    ULONG64 before = sim::pool::AllocationCount();
    ASSERT_EQ(USBRD_AllocateReadBuffers(&ext()), STATUS_SUCCESS);
    // One allocation is the slot array itself; the rest is spread evenly over the 8 slots.
    const ULONG64 perSlot = (sim::pool::AllocationCount() - before - 1) / 8;
    ASSERT_GE(perSlot, 1u);
    USBRD_FreeReadBuffers(&ext());

    // Allocation 1 is the array, the next 5 * perSlot build five slots, and the one after belongs
    // to the sixth. With two per slot that would be number 12. The call still succeeds, with a
    // ring of five.
    sim::verifier::FailAllocationNumber(1 + 5 * perSlot + 1);
    EXPECT_EQ(USBRD_AllocateReadBuffers(&ext()), STATUS_SUCCESS);
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(ext().RingCount, 5u);

    // None at all: the start fails, nothing is left behind.
    USBRD_FreeReadBuffers(&ext());
    const sim::pool::Snapshot empty = sim::pool::TakeSnapshot();
    // Number 2 is the first slot's first allocation, so the array exists but no slot does; it must
    // be given back as well. Number 1, further down, fails the array itself.
    sim::verifier::FailAllocationNumber(2);
    EXPECT_EQ(USBRD_AllocateReadBuffers(&ext()), STATUS_NO_MEMORY);
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(ext().Ring, nullptr);
    EXPECT_TRUE(sim::pool::BlocksSince(empty).empty()) << sim::pool::Describe(sim::pool::BlocksSince(empty));
    sim::verifier::FailAllocationNumber(1);
    EXPECT_EQ(USBRD_AllocateReadBuffers(&ext()), STATUS_NO_MEMORY);
    sim::verifier::ClearAllocationFailures();

    // Restore a whole ring for the teardown.
    EXPECT_EQ(USBRD_AllocateReadBuffers(&ext()), STATUS_SUCCESS);
}

TEST_F(ReadPath, AThreadThatGivesUpFailsTheReadAndALaterReadStartsAgain)
{
    ASSERT_EQ(USBRD_StopReadThread(&ext(), "test"), STATUS_SUCCESS);
    // The L1 thread's wait blocks are its first allocation of that size.
    sim::verifier::FailAllocationsOfSize(sizeof(KWAIT_BLOCK) * kUsbL1WaitSlots, 1);
    Read failed;
    // The read that triggers the start reports the thread's failure: it is completed with the same
    // status and is not left in the queue.
    EXPECT_EQ(Post(failed), STATUS_NO_MEMORY);
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(failed.status, STATUS_NO_MEMORY);
    EXPECT_TRUE(USBRD_IsReadThreadGone(&ext())) << "a thread that gave up is forgotten";

    Read served;
    EXPECT_EQ(Post(served), STATUS_PENDING);
    EXPECT_FALSE(USBRD_IsReadThreadGone(&ext()));
    const std::vector<UCHAR> packet = Pattern(20, 8);
    // A loopback packet is enough to serve the read, so the restart can be checked without turning
    // the data path on.
    USBRD_CompleteReadWithData(device_, (PVOID)packet.data(), (ULONG)packet.size());
    ASSERT_TRUE(served.Wait());
    EXPECT_EQ(served.Data(), packet);
}

} // namespace
