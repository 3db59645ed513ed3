// The interrupt thread on a started transport device over the modem: the four completion lists
// completed at PASSIVE_LEVEL, exactly once, in the thread; start and stop with IRPs left on the
// lists and with a transfer outstanding; concurrent stops; pause, resume and suspension; a
// function without an interrupt pipe; and a start whose thread cannot allocate.
#include <gtest/gtest.h>

#include <vector>

#include "../../../common/vtcommon.h"
#include "int_support.h"
#include "raw_usb_device.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "t1_fixture.h"

namespace {

using inttest::AcceptedIrp;
using inttest::Barrier;
using inttest::Finished;
using inttest::HandOver;
using inttest::kLists;
using inttest::WaitFinished;
using inttest::WaitUntil;
using t1test::Ext;
using t1test::TransportMachine;

class InterruptThread : public ::testing::Test {
protected:
    void Bring(sim::modem::Profile profile = t1test::NetworkProfile())
    {
        m_.Plug(std::move(profile));
        TransportMachine::Configured c = m_.Configure();
        device_ = c.device;
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
    }
    void SetUp() override { Bring(); }
    void TearDown() override
    {
        if (device_ == nullptr)
            return;
        sim::verifier::DriverScope scope(g_Mp.DriverObject);
        USBMAIN_DeleteTransportDevice(device_);
    }
    TransportDeviceExtension& ext() { return Ext(device_); }
    size_t Pending() { return m_.bus().PendingTransfers(m_.port()); }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(InterruptThread, CompletesEveryListAtPassiveLevelOnceWithTheProducersStatus)
{
    const LONG outstanding = ReadNoFence(&ext().OutstandingIrps);
    for (const auto& list : kLists)
    {
        Finished first, second;
        PIRP a = AcceptedIrp(ext(), first, STATUS_BUFFER_TOO_SMALL, 2048);
        PIRP b = AcceptedIrp(ext(), second, STATUS_CANCELLED, 0);
        // Two producers, one event: both are completed.
        HandOver(ext(), list, a, false);
        HandOver(ext(), list, b);
        ASSERT_TRUE(WaitFinished(first)) << list.name;
        ASSERT_TRUE(WaitFinished(second)) << list.name;
        EXPECT_TRUE(Barrier(ext())) << list.name;
        for (Finished* f : {&first, &second})
        {
            EXPECT_EQ(f->calls, 1) << list.name;
            EXPECT_EQ(f->irql, PASSIVE_LEVEL) << list.name;
            EXPECT_EQ(f->thread, ext().InterruptThread) << list.name;
        }
        EXPECT_EQ(first.status, STATUS_BUFFER_TOO_SMALL) << list.name;
        EXPECT_EQ(first.information, 2048u) << list.name;
        EXPECT_EQ(second.status, STATUS_CANCELLED) << list.name;
        // The remove lock and the count are given back before the completion.
        EXPECT_EQ(first.outstandingAtCompletion, outstanding + 1) << list.name;
        EXPECT_EQ(ReadNoFence(&ext().OutstandingIrps), outstanding) << list.name;
        EXPECT_TRUE(IsListEmpty(&(ext().*list.list))) << list.name;
        IoFreeIrp(a);
        IoFreeIrp(b);
    }
}

TEST_F(InterruptThread, StopCancelsTheOutstandingTransferAndCompletesWhatIsLeftOnTheLists)
{
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 1; })) << "the interrupt transfer is posted";
    EXPECT_EQ(ReadUCharNoFence(&ext().InterruptIrpPending), 1);
    EXPECT_EQ(KeQueryPriorityThread(ext().InterruptThread), 31);

    // IRPs that reached the lists without their event: the stopping thread still completes them.
    std::vector<Finished> finished(4);
    std::vector<PIRP> irps;
    for (size_t i = 0; i < 4; ++i)
    {
        irps.push_back(AcceptedIrp(ext(), finished[i], STATUS_SUCCESS, i));
        HandOver(ext(), kLists[i], irps.back(), false);
    }
    const ULONG64 blocks = sim::pool::OutstandingByTag(kUsbPoolTag).blocks;
    EXPECT_EQ(USBINT_StopInterruptThread(&ext(), "test"), STATUS_SUCCESS);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(&ext().InterruptThread)), nullptr);
    EXPECT_EQ(ReadPointerNoFence(&ext().InterruptThreadHandle), nullptr);
    EXPECT_EQ(ext().InterruptIrp, nullptr);
    EXPECT_EQ(ext().InterruptBuffer, nullptr);
    // URB, wait blocks and interrupt buffer are gone with the thread.
    EXPECT_EQ(sim::pool::OutstandingByTag(kUsbPoolTag).blocks, blocks - 3);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(finished[i].calls, 1) << kLists[i].name;
        EXPECT_EQ(finished[i].information, i) << kLists[i].name;
        IoFreeIrp(irps[i]);
    }
    // A second stop finds nothing to stop.
    EXPECT_EQ(USBINT_StopInterruptThread(&ext(), "again"), STATUS_SUCCESS);
}

void StopFromAnotherThread(PVOID context)
{
    auto* ext = static_cast<TransportDeviceExtension*>(context);
    USBINT_StopInterruptThread(ext, "first");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(InterruptThread, ASecondConcurrentStopReturnsOnlyWhenTheThreadIsGone)
{
    // An uplink rate of 0 with no write thread to acknowledge it holds the interrupt thread for
    // 10 s: a first stopper waits that long for the thread object.
    ASSERT_TRUE(m_.usb().NotifyConnectionSpeed(0, 1000, 0));
    ASSERT_TRUE(WaitUntil([&] { return KeReadStateEvent(&ext().UplinkOffEvent) == 1; }));
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StopFromAnotherThread, &ext()),
              STATUS_SUCCESS);
    PVOID first = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &first, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    ASSERT_TRUE(WaitUntil([&] { return ReadNoFence(&ext().InterruptStopUsers) == 1; }));

    const ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(USBINT_StopInterruptThread(&ext(), "second"), STATUS_SUCCESS);
    EXPECT_GT(KeQueryInterruptTime() - start, 5000000ULL) << "the second stopper waited for the first";
    EXPECT_EQ(ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(&ext().InterruptThread)), nullptr);
    EXPECT_EQ(ReadPointerNoFence(&ext().InterruptThreadHandle), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(first, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(first);
    EXPECT_EQ(ReadNoFence(&ext().InterruptStopUsers), 0);
}

TEST_F(InterruptThread, PauseCancelsTheTransferAndResumePostsAgainUnlessSuspended)
{
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 1; }));
    USBINT_PauseInterruptReading(&ext(), TRUE, FALSE, "test");
    EXPECT_EQ(ReadUCharNoFence(&ext().InterruptIrpPending), 0) << "acknowledged once the transfer came back";
    EXPECT_EQ(Pending(), 0u);
    // A pause serves the lists all the same.
    EXPECT_TRUE(Barrier(ext()));

    WriteUCharNoFence(&ext().Suspended, 1);
    USBINT_ResumeInterruptReading(&ext(), "test");
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_EQ(ReadUCharNoFence(&ext().InterruptIrpPending), 0)
        << "nothing is posted while the device is suspended";
    EXPECT_EQ(Pending(), 0u);

    // The thread posts again when it serves the resume; the bus sees the transfer a little later.
    WriteUCharNoFence(&ext().Suspended, 0);
    USBINT_ResumeInterruptReading(&ext(), "test");
    EXPECT_TRUE(
        WaitUntil([&] { return ReadUCharNoFence(&ext().InterruptIrpPending) == 1 && Pending() == 1; }));

    // While a removal is pending a resume is refused.
    USBINT_PauseInterruptReading(&ext(), TRUE, FALSE, "test");
    USBMAIN_ChangeDeviceState(&ext(), kUsbStateRemovalPending, 0);
    USBINT_ResumeInterruptReading(&ext(), "test");
    ASSERT_TRUE(Barrier(ext()));
    EXPECT_TRUE(WaitUntil([&] { return Pending() == 0; }));
    EXPECT_EQ(ReadUCharNoFence(&ext().InterruptIrpPending), 0);
}

TEST_F(InterruptThread, APauseWithWaitAfterTheThreadEndedReturns)
{
    ASSERT_EQ(USBINT_StopInterruptThread(&ext(), "test"), STATUS_SUCCESS);
    USBINT_PauseInterruptReading(&ext(), TRUE, TRUE, "test");
    EXPECT_EQ(KeReadStateEvent(&ext().InterruptPauseAckEvent), 0);
}

class InterruptThreadWithoutPipe : public InterruptThread {
protected:
    void SetUp() override
    {
        sim::modem::Profile profile = t1test::NetworkProfile();
        profile.functions[0].interruptEndpoint = false;
        Bring(std::move(profile));
    }
};

TEST_F(InterruptThreadWithoutPipe, RunsAtNormalPriorityAndServesEveryList)
{
    EXPECT_EQ(ext().InterruptPipe, kUsbNoPipe);
    ASSERT_NE(ext().InterruptThread, nullptr);
    EXPECT_NE(KeQueryPriorityThread(ext().InterruptThread), 31);
    EXPECT_EQ(ext().InterruptBuffer, nullptr);
    EXPECT_EQ(Pending(), 0u);
    for (const auto& list : kLists)
    {
        Finished f;
        PIRP irp = AcceptedIrp(ext(), f, STATUS_SUCCESS, 1);
        HandOver(ext(), list, irp);
        ASSERT_TRUE(WaitFinished(f)) << list.name;
        EXPECT_EQ(f.irql, PASSIVE_LEVEL) << list.name;
        IoFreeIrp(irp);
    }
}

// A thread that cannot allocate its wait blocks: the start reports it instead of a running device
// whose IRPs nobody completes, and nothing stays allocated.
TEST(InterruptThreadStart, AThreadThatGivesUpFailsTheStart)
{
    sim::Kernel kernel;
    PDRIVER_OBJECT net = sim::io::CreateDriverObject(u"intstart", nullptr);
    MPMAIN_DetectNdisVersion();
    MPMAIN_InitDriverGlobals();
    g_Mp.DriverObject = net;
    {
        rawusb::RawDevice raw(rawusb::Descriptors{});
        PDEVICE_OBJECT transport = raw.NewTransport();
        ASSERT_NE(transport, nullptr);
        TransportDeviceExtension& ext = *UsbExtension(transport);
        const ULONG64 blocks = sim::pool::OutstandingByTag(kUsbPoolTag).blocks;
        sim::verifier::FailAllocationsOfSize(kUsbInterruptWaitSlots * sizeof(KWAIT_BLOCK), 1);
        EXPECT_EQ(USBINT_StartInterruptThread(transport), STATUS_NO_MEMORY);
        EXPECT_EQ(USBINT_StopInterruptThread(&ext, "test"), STATUS_SUCCESS);
        EXPECT_EQ(ext.InterruptThread, nullptr);
        EXPECT_EQ(sim::pool::OutstandingByTag(kUsbPoolTag).blocks, blocks);

        // Without the failure the same device starts and stops cleanly.
        EXPECT_EQ(USBINT_StartInterruptThread(transport), STATUS_SUCCESS);
        EXPECT_EQ(USBINT_StopInterruptThread(&ext, "test"), STATUS_SUCCESS);
        EXPECT_EQ(sim::pool::OutstandingByTag(kUsbPoolTag).blocks, blocks);
        rawusb::RawDevice::DeleteTransport(transport);
    }
    g_Mp.DriverObject = nullptr;
    sim::io::DeleteDriverObject(net);
}

} // namespace
