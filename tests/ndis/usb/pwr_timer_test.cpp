// The idle timer of a quiet device (nothing arms it but the test): what keeps it from arming, its
// remove-lock reference given back exactly once, the re-arm that must not push back a running
// period, and the busy bits of the write and dispatch paths.
#include <gtest/gtest.h>

#include <functional>

#include "pwr_fixture.h"

namespace {

using pwrtest::PowerMachine;
using pwrtest::WaitUntil;

PowerMachine::Options Quiet()
{
    PowerMachine::Options options; // 3 s, no first write: the timer is the test's
    options.kick = false;
    return options;
}

void Delay(LONGLONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -milliseconds * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct ArmCase {
    const char* name;
    std::function<void(TransportDeviceExtension&)> change; // makes arming wrong
    std::function<void(TransportDeviceExtension&)> undo;
};

TEST(IdleTimer, IsNotArmedWhileAnyConditionIsMissing)
{
    PowerMachine m(Quiet());
    TransportDeviceExtension& ext = m.ext();
    ASSERT_EQ(ext.IdleTimerArmed, 0);
    const ArmCase cases[] = {
        {"WdmBelow132", [](auto& e) { e.WdmLevel = 1; }, [](auto& e) { e.WdmLevel = 3; }},
        {"PowerManagementOff", [](auto& e) { WriteUCharNoFence(&e.PowerManagementOn, 0); },
         [](auto& e) { WriteUCharNoFence(&e.PowerManagementOn, 1); }},
        {"OpenWithoutSuspendWhileOpen", [](auto& e) { e.SuspendWhileOpen = 0; }, [](auto& e) { e.SuspendWhileOpen = 1; }},
        {"Suspended", [](auto& e) { e.Suspended = 1; }, [](auto& e) { e.Suspended = 0; }},
        {"NotReady", [](auto& e) { USBMAIN_ChangeDeviceState(&e, 0, kUsbStateReady); },
         [](auto& e) { USBMAIN_ChangeDeviceState(&e, kUsbStateReady, 0); }},
        {"SystemSleeping", [](auto& e) { e.SystemSleeping = 1; }, [](auto& e) { e.SystemSleeping = 0; }},
        {"IdleTimeBelowTheMinimum", [](auto& e) { e.IdleTime = 2; }, [](auto& e) { e.IdleTime = 3; }},
    };
    for (const ArmCase& c : cases)
    {
        c.change(ext);
        USBPWR_ArmIdleTimer(&ext, 0, FALSE, "test");
        EXPECT_EQ(ext.IdleTimerArmed, 0) << c.name;
        EXPECT_EQ(ext.IdleTimerReferences, 0) << c.name;
        c.undo(ext);
    }
    // A busy bit keeps it off until the same bit is cleared by the arming call.
    USBPWR_CancelIdleTimer(&ext, kUsbWriteBusyBit, FALSE, "test");
    USBPWR_ArmIdleTimer(&ext, 0, FALSE, "test");
    EXPECT_EQ(ext.IdleTimerArmed, 0) << "busy";
    USBPWR_ArmIdleTimer(&ext, kUsbWriteBusyBit, FALSE, "test");
    EXPECT_EQ(ext.IdleTimerArmed, 1);
    EXPECT_EQ(ext.IdleTimerReferences, 1);
    USBPWR_CancelIdleTimer(&ext, 0, FALSE, "test");
    EXPECT_EQ(ext.IdleTimerArmed, 0);
    EXPECT_EQ(ext.IdleTimerReferences, 0) << "a cancel gives the pending timer's reference back";
}

TEST(IdleTimer, ExpiryGivesItsReferenceBackOnceAndTheSubmissionTakesNone)
{
    PowerMachine m(Quiet());
    TransportDeviceExtension& ext = m.ext();
    USBPWR_ArmIdleTimer(&ext, 0, FALSE, "test");
    USBPWR_ArmIdleTimer(&ext, 0, FALSE, "test"); // a restart holds no second reference
    EXPECT_EQ(ext.IdleTimerReferences, 1);
    ASSERT_TRUE(m.WaitIdleSuspended());
    EXPECT_EQ(ext.IdleTimerReferences, 0);
    EXPECT_EQ(ext.IdleTimerArmed, 0) << "the submission took the timer's mark";
    EXPECT_EQ(ext.IdleIrpReferences, 1);
}

TEST(IdleTimer, OnlyIfNotRunningStartsAStoppedTimerButLeavesARunningPeriodAlone)
{
    PowerMachine m(Quiet());
    TransportDeviceExtension& ext = m.ext();
    // A stopped timer is started by the re-arm after a request (else a device whose last activity
    // was a control exchange would never idle).
    USBPWR_CancelIdleTimer(&ext, 0x2, FALSE, "test");
    const LONGLONG start = pwrtest::NowMs();
    USBPWR_ArmIdleTimer(&ext, 0x2, TRUE, "test");
    EXPECT_EQ(ext.IdleTimerArmed, 1);
    EXPECT_EQ(ext.IdleTimerReferences, 1);
    Delay(2000);
    USBPWR_ArmIdleTimer(&ext, 0, TRUE, "test"); // as after each dispatched IRP
    EXPECT_EQ(ext.IdleTimerReferences, 1);
    ASSERT_TRUE(m.WaitIdleSuspended());
    const LONGLONG took = pwrtest::NowMs() - start;
    EXPECT_GE(took, 3000);
    EXPECT_LT(took, 4500) << "the period was pushed back";
}

TEST(IdleTimer, AWriteWhileTheTimerRunsStopsItAndItsCompletionArmsItAnew)
{
    PowerMachine m(Quiet());
    TransportDeviceExtension& ext = m.ext();
    USBPWR_ArmIdleTimer(&ext, 0, FALSE, "test");
    Delay(2000);
    pwrtest::Sent& write = m.Write(200);
    ASSERT_TRUE(WaitUntil([&] { return write.done(); }));
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    const LONGLONG done = write.completedAtMs;
    EXPECT_EQ(ext.IdleBusyBits & kUsbWriteBusyBit, 0u) << "the completion cleared the write's bit";
    ASSERT_TRUE(m.WaitIdleSuspended());
    EXPECT_GE(pwrtest::NowMs() - done, 3000) << "the idle period starts at the write's completion";
}

// A CREATE needs the device: on a suspended device the dispatch thread is woken, on an active one
// the idle timer is stopped. Requests that do not need the device change nothing.
TEST(IdleTimer, CheckIoWhileSuspendedByRequestAndState)
{
    PowerMachine m(Quiet());
    TransportDeviceExtension& ext = m.ext();
    auto irpOf = [](UCHAR major, ULONG code) {
        PIRP irp = IoAllocateIrp(2, FALSE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        location->MajorFunction = major;
        location->Parameters.DeviceIoControl.IoControlCode = code;
        return irp;
    };
    PIRP create = irpOf(IRP_MJ_CREATE, 0);
    PIRP query = irpOf(IRP_MJ_QUERY_INFORMATION, 0);
    PIRP baud = irpOf(IRP_MJ_DEVICE_CONTROL, (0x1BU << 16) | (1U << 2)); // IOCTL_SERIAL_SET_BAUD_RATE
    ASSERT_NE(ext.InterruptPipe, kUsbNoPipe);

    USBPWR_ArmIdleTimer(&ext, 0, FALSE, "test");
    EXPECT_FALSE(USBPWR_CheckIoWhileSuspended(&ext, query, 0x2, "test"));
    EXPECT_EQ(ext.IdleTimerArmed, 1) << "a request that does not need the device leaves the timer";
    EXPECT_FALSE(USBPWR_CheckIoWhileSuspended(&ext, create, 0x2, "test"));
    EXPECT_EQ(ext.IdleTimerArmed, 0) << "the timer is stopped";
    EXPECT_EQ(ext.IdleBusyBits & 0x2u, 0x2u);
    USBPWR_ArmIdleTimer(&ext, 0x2, FALSE, "test");
    EXPECT_FALSE(USBPWR_CheckIoWhileSuspended(&ext, baud, 0x2, "test")) << "with an interrupt pipe";
    EXPECT_EQ(ext.IdleTimerArmed, 0);
    USBPWR_ArmIdleTimer(&ext, 0x2, FALSE, "test");

    ASSERT_TRUE(m.WaitIdleSuspended());
    KeClearEvent(&ext.DispatchWakeCheckEvent);
    EXPECT_FALSE(USBPWR_CheckIoWhileSuspended(&ext, query, 0x2, "test"));
    EXPECT_TRUE(USBPWR_CheckIoWhileSuspended(&ext, create, 0x2, "test")) << "suspended: the device is woken";
    ASSERT_TRUE(m.WaitResumed()) << "the dispatch thread's wake brought the device back";
    for (PIRP irp : {create, query, baud})
        IoFreeIrp(irp);
}

} // namespace
