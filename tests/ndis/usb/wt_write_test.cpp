// The write path through to the modem: bytes and transfer boundaries as the modem's uplink
// consumer sees them, the zero-length packet after whole packets, refusals at the entry, the
// descriptor back-pressure, the error limit with injected endpoint faults, uplink off and on with
// the requeue of what was in flight, cancel, purge, and a stop with writes in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "../../../common/vtcommon.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/uplink.h"
#include "int_support.h"
#include "support/kthread.h"
#include "t1_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;
using t1test::Ext;
using t1test::TransportMachine;

// The limit is in milliseconds. A check that something does not happen sits out the whole limit,
// so such a caller passes a short one, as the uplink test does with 200.
bool WaitFor(const std::function<bool()>& condition, LONGLONG milliseconds = 20000)
{
    return inttest::WaitUntil(condition, milliseconds);
}

// An IPv4 packet of exactly `length` bytes whose body counts from `seed`.
Bytes Ipv4(size_t length, UCHAR seed)
{
    // The vector starts zeroed, so header fields not set below stay zero. The length must be at
    // least 4, because bytes 0, 2 and 3 are written without a check.
    Bytes p(length);
    p[0] = 0x45;
    // The total length is big-endian: 300 is stored as 0x01, 0x2C.
    p[2] = UCHAR(length >> 8);
    p[3] = UCHAR(length);
    // The body starts after the 20-byte header that 0x45 declares. Values wrap at 256, and
    // different seeds keep packets of equal length distinguishable when order is compared.
    for (size_t i = 20; i < length; ++i)
        p[i] = UCHAR(seed + i);
    return p;
}

// One write request as a sender builds it: the bytes in its system buffer, a completion routine
// that records every completion and keeps the IRP.
struct Write {
    // The IRP's system buffer points into this vector, so it must stay unchanged and alive until
    // the IRP has completed.
    Bytes data;
    PIRP irp = nullptr;
    // Completion may run on another thread than the test, so this counter is what publishes status
    // and information to the waiter.
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // What the dispatch call returned, kept apart from the final status: an accepted write returns
    // STATUS_PENDING here and gets its result in the completion routine.
    NTSTATUS dispatched = STATUS_PENDING;
    bool done() const { return completions.load() > 0; }
};

// The results are stored before the counter goes up, since a waiter reads them as soon as done()
// turns true. Returning STATUS_MORE_PROCESSING_REQUIRED stops further completion processing, so
// the IRP stays with the test until TearDown frees it.
NTSTATUS WriteDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* w = static_cast<Write*>(context);
    w->status = irp->IoStatus.Status;
    w->information = irp->IoStatus.Information;
    ++w->completions;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Starts a device with the network profile and connects an uplink consumer that records what the
// modem received. Tests send through Prepare and Dispatch, or Send for both, and compare the IRP
// results with the recorded transfers.
class WritePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_.Plug(t1test::NetworkProfile());
        device_ = m_.Start();
        ASSERT_NE(device_, nullptr);
        plane_ = std::make_shared<sim::modem::UplinkConsumer>();
        m_.usb().SetDataPlane(0, plane_);
        // Test lengths are built from the packet size the driver holds, so the boundary cases stay
        // on the boundary. Zero would make mps_ - 1 wrap.
        mps_ = ext().BulkOutPacketSize;
        ASSERT_GT(mps_, 0);
        const auto* copy = ext().InterfaceCopy[ext().DataInterface];
        endpoint_ = copy->Pipes[ext().BulkOutPipe].EndpointAddress;
    }
    void TearDown() override
    {
        // A test that left early through a failed assertion may still hold or limit the endpoint,
        // so it is released before the stop. The IRPs are freed after the stop, because one still
        // queued in the driver would otherwise be left dangling.
        m_.usb().ReleaseEndpoint(endpoint_);
        m_.Stop(device_);
        for (auto& w : writes_)
        {
            // Zero is allowed too: a test that ended early may have prepared writes it did not
            // dispatch.
            EXPECT_LE(w->completions.load(), 1) << "an IRP completed twice";
            if (w->irp != nullptr)
                IoFreeIrp(w->irp);
        }
    }
    TransportDeviceExtension& ext() { return Ext(device_); }

    // A write built but not sent yet; Dispatch sends it (from any thread).
    Write& Prepare(Bytes data)
    {
        // Each Write has its own allocation, because the completion context and the returned
        // references must survive growth of the vector.
        writes_.push_back(std::make_unique<Write>());
        Write& w = *writes_.back();
        w.data = std::move(data);
        w.irp = IoAllocateIrp((CCHAR)(device_->StackSize + 1), FALSE);
        w.irp->AssociatedIrp.SystemBuffer = w.data.empty() ? nullptr : w.data.data();
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(w.irp);
        // The sender has no stack location of its own, so the request goes into the next one,
        // which becomes the driver's current location on the call.
        next->MajorFunction = IRP_MJ_WRITE;
        next->Parameters.Write.Length = (ULONG)w.data.size();
        // The three TRUE values ask for the routine on success, error and cancel, so a cancelled
        // write is counted as well.
        IoSetCompletionRoutine(w.irp, WriteDone, &w, TRUE, TRUE, TRUE);
        return w;
    }
    // The IRP can complete before this call returns, so nothing here touches it afterwards.
    void Dispatch(Write& w) { w.dispatched = USBMAIN_CallTransportDevice(device_, w.irp); }
    Write& Send(Bytes data)
    {
        Write& w = Prepare(std::move(data));
        Dispatch(w);
        return w;
    }
    bool Done(const Write& w) { return WaitFor([&] { return w.done(); }); }
    // This counts transfers, not writes: a write of whole packets takes two places, one for its
    // data and one for its zero-length packet.
    LONG InFlight() { return ReadNoFence(&ext().WritesInFlight); }
    // This counts messages as the modem delimits them. A closing zero-length packet belongs to the
    // transfer it ends and adds no entry.
    size_t Delivered() { return plane_->Transfers().size(); }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
    std::shared_ptr<sim::modem::UplinkConsumer> plane_;
    USHORT mps_ = 0;
    UCHAR endpoint_ = 0;
    std::vector<std::unique_ptr<Write>> writes_;
};

TEST_F(WritePath, EachWriteIsOneTransferWithAZeroLengthPacketAfterWholePackets)
{
    struct Case {
        size_t length;
        bool zlp;
    };
    // With a packet size of 512, writes of 512 and 1024 bytes need the extra packet, while 513,
    // 100 and 511 end in a short packet that marks the boundary itself.
    const Case cases[] = {{mps_, true}, {2u * mps_, true}, {mps_ + 1u, false}, {100, false}, {mps_ - 1u, false}};
    UCHAR seed = 0;
    for (const Case& c : cases)
    {
        // The counters run on across the cases, so each case is judged by the difference from this
        // snapshot.
        const auto before = m_.usb().counters();
        Write& w = Send(Ipv4(c.length, ++seed));
        EXPECT_EQ(w.dispatched, STATUS_PENDING);
        ASSERT_TRUE(Done(w)) << c.length;
        EXPECT_EQ(w.status, STATUS_SUCCESS) << c.length;
        EXPECT_EQ(w.information, c.length);
        // The ZLP is the next transfer after the write: wait for the modem to see the boundary.
        ASSERT_TRUE(WaitFor([&] { return m_.usb().counters().uplinkMessages == before.uplinkMessages + 1; }))
            << c.length;
        const auto after = m_.usb().counters();
        EXPECT_EQ(after.zeroLengthOut - before.zeroLengthOut, c.zlp ? 1u : 0u) << c.length;
        const auto transfer = plane_->Transfers().back();
        EXPECT_EQ(transfer.data, w.data) << c.length;
        EXPECT_EQ(transfer.endedByZlp, c.zlp) << c.length;
        EXPECT_FALSE(transfer.decoded.error) << transfer.decoded.error->Describe();
    }
    // The running totals also catch a zero-length packet that arrived between two cases, where the
    // differences taken per case would miss it.
    EXPECT_EQ(plane_->counters().zlpEnded, m_.usb().counters().zeroLengthOut) << "no stray zero-length packet";
}

// The write path's completion under contention: two senders keep more writes coming than there
// are descriptors while the transfers complete. Every write completes once with its length and
// reaches the modem exactly once, whole.
TEST_F(WritePath, WritesFromTwoThreadsEachCompleteOnceAndArriveOnce)
{
    // Two senders make 48 writes against four places in flight, so the queue and the reuse of
    // descriptors are both exercised.
    constexpr int kPerSender = 24;
    std::vector<Write*> first, second;
    UCHAR seed = 0;
    // The writes are built before the threads start, because writes_ has no lock. Sender A uses
    // lengths from 100 to 951 and sender B from mps_ to mps_ + 253, and the running seed makes
    // each packet unique.
    for (int i = 0; i < kPerSender; ++i)
    {
        first.push_back(&Prepare(Ipv4(100 + i * 37, ++seed)));
        second.push_back(&Prepare(Ipv4(mps_ + i * 11, ++seed)));
    }
    {
        auto sender = [this](std::vector<Write*>& writes) {
            return [this, &writes] {
                for (Write* w : writes)
                    Dispatch(*w);
            };
        };
        sim::test::Thread a(sender(first), "sender A");
        sim::test::Thread b(sender(second), "sender B");
    }
    // The order between two senders is not fixed, so contents are compared without it. A multiset
    // still shows a packet that arrived twice, which a set would hide.
    std::multiset<Bytes> sent;
    for (auto* writes : {&first, &second})
        for (Write* w : *writes)
        {
            ASSERT_TRUE(Done(*w));
            EXPECT_EQ(w->completions.load(), 1);
            EXPECT_EQ(w->status, STATUS_SUCCESS);
            EXPECT_EQ(w->information, w->data.size());
            sent.insert(w->data);
        }
    ASSERT_TRUE(WaitFor([&] { return Delivered() == sent.size(); }));
    std::multiset<Bytes> arrived;
    for (const auto& transfer : plane_->Transfers())
        arrived.insert(transfer.data);
    EXPECT_EQ(arrived, sent);
    // The count may drop a little after the last write completed, so it is waited for.
    EXPECT_TRUE(WaitFor([&] { return InFlight() == 0; }));
}

// These writes finish inside the dispatch call, so their results are read without waiting. An
// empty write succeeds with zero bytes, while a device not started or not open gives
// STATUS_DELETE_PENDING.
TEST_F(WritePath, RefusalsAtTheEntrySendNothing)
{
    const size_t outs = m_.usb().OutLog().size();
    Write& empty = Send({});
    EXPECT_EQ(empty.dispatched, STATUS_SUCCESS);
    EXPECT_EQ(empty.information, 0u);

    // Open but not started: refused, not reported as sent.
    USBMAIN_ChangeDeviceState(&ext(), 0, kUsbStateStarted);
    Write& stopped = Send(Ipv4(64, 1));
    EXPECT_EQ(stopped.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(stopped.information, 0u);
    // The second argument names the bits to set and the third the bits to clear. Started is
    // restored here so that the next refusal can come from the open flag alone.
    USBMAIN_ChangeDeviceState(&ext(), kUsbStateStarted, 0);

    ext().OpenFlag = 0;
    Write& closed = Send(Ipv4(64, 2));
    EXPECT_EQ(closed.status, STATUS_DELETE_PENDING);
    ext().OpenFlag = 1;
    EXPECT_EQ(m_.usb().OutLog().size(), outs);
    EXPECT_EQ(ReadNoFence(&ext().OutstandingIrps), 0);
}

TEST_F(WritePath, AFifthWriteWaitsForADescriptor)
{
    // The numbers below assume four descriptors: of five writes, one completes and four remain in
    // flight, which leaves the queue empty.
    ASSERT_EQ(ext().WriteDescriptorCount, kUsbWriteDescriptors);
    m_.usb().LimitEndpoint(endpoint_, 100); // the first transfer gets through, the rest wait
    std::vector<Write*> sent;
    for (UCHAR i = 0; i < 5; ++i)
        sent.push_back(&Send(Ipv4(100, i)));
    ASSERT_TRUE(Done(*sent[0]));
    ASSERT_TRUE(WaitFor([&] { return InFlight() == 4 && IsListEmpty(&ext().WriteQueue); }))
        << "the fifth went out once the first was processed";
    for (size_t i = 1; i < 5; ++i)
        EXPECT_FALSE(sent[i]->done());
    m_.usb().ReleaseEndpoint(endpoint_);
    for (Write* w : sent)
        ASSERT_TRUE(Done(*w));
    const auto transfers = plane_->Transfers();
    ASSERT_EQ(transfers.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(transfers[i].data, sent[i]->data) << "in order";
}

// With a limit of 6, failures one to six leave the device usable and the seventh exceeds it. The
// tolerant pass runs second and needs the restart at the end of the first.
TEST_F(WritePath, ConsecutiveFailuresAboveTheLimitStopWriting)
{
    for (const bool tolerant : {false, true})
    {
        SCOPED_TRACE(tolerant ? "error tolerance" : "no tolerance");
        ext().RetriesOnError = 6;
        ext().ErrorTolerance = tolerant;
        ext().WriteErrorCount = 0;
        m_.usb().ClearFaults();
        sim::modem::EndpointFault fault;
        fault.endpoint = endpoint_;
        fault.action = sim::modem::FaultAction::Fail;
        // Zero sets no limit here: the fault stays active for all seven writes until ClearFaults.
        fault.count = 0;
        m_.usb().AddFault(fault);
        for (UCHAR i = 0; i < 7; ++i)
        {
            Write& w = Send(Ipv4(80, i));
            ASSERT_TRUE(Done(w));
            EXPECT_FALSE(NT_SUCCESS(w.status)) << int(i);
            EXPECT_NE(w.status, STATUS_CANCELLED) << int(i);
            // The seventh is left out, because the state change may come after its completion. It
            // is waited for below.
            if (i < 6)
            {
                EXPECT_TRUE(UsbIsUsable(&ext())) << int(i);
            }
        }
        ASSERT_TRUE(WaitFor([&] { return tolerant ? UsbIsUsable(&ext()) : !UsbIsUsable(&ext()); }));
        EXPECT_EQ(UsbIsUsable(&ext()), tolerant) << "the seventh failure in a row clears the started bit";
        m_.usb().ClearFaults();
        Write& after = Send(Ipv4(80, 9));
        ASSERT_TRUE(Done(after));
        EXPECT_EQ(after.status, tolerant ? STATUS_SUCCESS : STATUS_DELETE_PENDING);
        if (!tolerant)
        {
            // Both steps are needed for a restart: the started bit lets writes in at the entry,
            // and the resume lets the write side send again.
            USBMAIN_ChangeDeviceState(&ext(), kUsbStateStarted, 0);
            USBWT_PauseResumeWrite(&ext(), FALSE);
            Write& again = Send(Ipv4(80, 10));
            ASSERT_TRUE(Done(again));
            EXPECT_EQ(again.status, STATUS_SUCCESS) << "a success after the restart";
            EXPECT_EQ(ext().WriteErrorCount, 0u);
        }
    }
}

TEST_F(WritePath, UplinkOffRequeuesWhatWasInFlightAndOnlyUplinkOnSendsTheRest)
{
    ext().SpeedFlags = kUsbSpeedUsb3; // not a USB 2 high-speed-only device: the pipe is aborted
    m_.usb().LimitEndpoint(endpoint_, mps_); // half of the first write gets through
    Write& first = Send(Ipv4(2u * mps_, 1));
    Write& second = Send(Ipv4(300, 2));
    ASSERT_TRUE(WaitFor([&] { return InFlight() == 3; })) << "the first, its zero-length packet, the second";

    // The event is cleared before the notification, so the wait sees the acknowledgement of this
    // switch and not an earlier one.
    KeClearEvent(&ext().UplinkOffAckEvent);
    ASSERT_TRUE(m_.usb().NotifyConnectionSpeed(0, 1000000, 0));
    ASSERT_TRUE(WaitFor([&] { return KeReadStateEvent(&ext().UplinkOffAckEvent) != 0; }));
    // Switching the uplink off takes transfers back from the stack without completing their IRPs,
    // so the senders notice nothing.
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    EXPECT_EQ(InFlight(), 0);

    m_.usb().ReleaseEndpoint(endpoint_);
    USBWT_PauseResumeWrite(&ext(), FALSE); // a resume alone sends nothing
    EXPECT_FALSE(WaitFor([&] { return InFlight() != 0 || first.done(); }, 200));

    ASSERT_TRUE(m_.usb().NotifyConnectionSpeed(0, 1000000, 1000000));
    ASSERT_TRUE(Done(first));
    ASSERT_TRUE(Done(second));
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    // One packet went out before the abort and one after it, so the count must add up over both
    // attempts.
    EXPECT_EQ(first.information, 2u * mps_) << "the bytes sent before and after the abort, each once";
    EXPECT_EQ(second.information, 300u);
    ASSERT_TRUE(WaitFor([&] { return Delivered() == 2; }));
    const auto transfers = plane_->Transfers();
    EXPECT_EQ(transfers[0].data, first.data) << "only the unsent rest went out again";
    EXPECT_TRUE(transfers[0].endedByZlp);
    EXPECT_EQ(transfers[1].data, second.data);
    EXPECT_EQ(plane_->counters().errors, 0u);
}

TEST_F(WritePath, CancelWhileQueuedOrInFlight)
{
    m_.usb().HoldEndpoint(endpoint_);
    std::vector<Write*> sent;
    for (UCHAR i = 0; i < 5; ++i)
        sent.push_back(&Send(Ipv4(120, i)));
    // Four writes hold the descriptors and the fifth is in the queue, which gives one test both
    // places where a cancel can find a write.
    ASSERT_TRUE(WaitFor([&] { return InFlight() == 4; }));

    IoCancelIrp(sent[4]->irp); // still queued
    ASSERT_TRUE(Done(*sent[4]));
    EXPECT_EQ(sent[4]->status, STATUS_CANCELLED);
    EXPECT_EQ(sent[4]->information, 0u);

    IoCancelIrp(sent[1]->irp); // its transfer is with the USB stack
    ASSERT_TRUE(Done(*sent[1]));
    EXPECT_EQ(sent[1]->status, STATUS_CANCELLED);
    EXPECT_EQ(sent[1]->information, 0u) << "nothing of it had been sent";

    m_.usb().ReleaseEndpoint(endpoint_);
    for (size_t i : {0u, 2u, 3u})
    {
        ASSERT_TRUE(Done(*sent[i]));
        EXPECT_EQ(sent[i]->status, STATUS_SUCCESS);
    }
    // The two cancelled writes leave no gap or partial data: the others arrive whole and in their
    // original order.
    ASSERT_TRUE(WaitFor([&] { return Delivered() == 3; }));
    const auto transfers = plane_->Transfers();
    EXPECT_EQ(transfers[0].data, sent[0]->data);
    EXPECT_EQ(transfers[1].data, sent[2]->data);
    EXPECT_EQ(transfers[2].data, sent[3]->data);
}

TEST_F(WritePath, PurgeFinishesTheTransfersInFlightThenCancelsTheQueue)
{
    m_.usb().HoldEndpoint(endpoint_);
    std::vector<Write*> sent;
    for (UCHAR i = 0; i < 6; ++i)
        sent.push_back(&Send(Ipv4(90, i)));
    ASSERT_TRUE(WaitFor([&] { return InFlight() == 4; }));
    // The state is cleared before the event is set, so the write bit seen later must come from
    // this purge.
    ext().PurgeState = 0;
    KeSetEvent(&ext().WritePurgeEvent, IO_NO_INCREMENT, FALSE);
    for (Write* w : sent)
    {
        ASSERT_TRUE(Done(*w));
        EXPECT_EQ(w->status, STATUS_CANCELLED);
    }
    EXPECT_TRUE(WaitFor([&] { return (ext().PurgeState & kUsbPurgeWrite) != 0; })) << "the write side reported";
    EXPECT_EQ(InFlight(), 0);
    // Writing goes on afterwards.
    m_.usb().ReleaseEndpoint(endpoint_);
    Write& after = Send(Ipv4(90, 7));
    ASSERT_TRUE(Done(after));
    EXPECT_EQ(after.status, STATUS_SUCCESS);
}

// The thread is stopped directly, ahead of the close, to show what each step finishes: the stop
// ends the four writes in flight, the close the two still queued.
TEST_F(WritePath, StopWithWritesInFlightReusesNothingTheStackOwns)
{
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    m_.usb().HoldEndpoint(endpoint_);
    std::vector<Write*> sent;
    for (UCHAR i = 0; i < 6; ++i)
        sent.push_back(&Send(Ipv4(70, i)));
    ASSERT_TRUE(WaitFor([&] { return InFlight() == 4; }));
    EXPECT_EQ(USBWT_StopWriteThread(&ext(), "test"), STATUS_SUCCESS);
    EXPECT_EQ(ext().WriteThread, nullptr);
    EXPECT_EQ(InFlight(), 0);
    // An idle descriptor could be handed out again, so the stop must have its transfer back before
    // it returns.
    for (ULONG i = 0; i < ext().WriteDescriptorCount; ++i)
        EXPECT_EQ(ext().WriteDescriptor[i]->State, (ULONG)UsbWriteIdle) << i;
    for (size_t i = 0; i < 4; ++i)
    {
        ASSERT_TRUE(Done(*sent[i]));
        EXPECT_EQ(sent[i]->status, STATUS_CANCELLED);
    }
    EXPECT_FALSE(sent[4]->done()) << "queued writes stay queued until the close";
    USBMAIN_CloseDevice(device_);
    ASSERT_TRUE(Done(*sent[4]));
    ASSERT_TRUE(Done(*sent[5]));
    EXPECT_EQ(sent[5]->status, STATUS_CANCELLED);
    EXPECT_EQ(Delivered(), 0u);
}

} // namespace
