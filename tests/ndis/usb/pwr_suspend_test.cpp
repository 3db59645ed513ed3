// Selective suspend of the transport device against the USB stack and the modem: the whole cycle
// (idle timer, idle request, the USB stack's callback, the idle D-state, wake, D0, resume) woken by
// a send and by a control request, the timer kept off by traffic, the idle time, wait-wake fired by
// the modem's remote wake, a surprise removal while suspended, and the identity rule of the
// layer's own device power IRPs.
#include <gtest/gtest.h>

#include "pwr_fixture.h"
#include "sim/modem/usbdevice.h"
#include "vtioctl.h"

namespace {

using pwrtest::PowerMachine;
using pwrtest::Sent;
using pwrtest::WaitUntil;

constexpr ULONG kIdle200Ms = pwrtest::kIdleMilliseconds + 150; // raised to the 200 ms minimum

PowerMachine::Options Idle(std::optional<ULONG> value)
{
    PowerMachine::Options options;
    options.idleTime = value;
    return options;
}

// The modem suspended by the idle path: the idle D-state, both flags, the idle request still out.
void ExpectIdleSuspended(PowerMachine& m)
{
    TransportDeviceExtension& ext = m.ext();
    EXPECT_TRUE(m.usb().IsSuspended());
    EXPECT_EQ(ext.LastDevicePowerState, ext.IdleDeviceState);
    EXPECT_EQ(ext.Suspended, 1);
    EXPECT_EQ(ext.IdleSuspended, 1);
    EXPECT_NE(ext.IdleIrp, nullptr);
    EXPECT_EQ(ext.IdleIrpReferences, 1);
}

TEST(SelectiveSuspend, SendWakesASuspendedDeviceAndGoesOut)
{
    PowerMachine m(Idle(kIdle200Ms));
    ASSERT_TRUE(m.WaitIdleSuspended()) << "the idle path never suspended the function";
    ExpectIdleSuspended(m);
    EXPECT_EQ(m.ext().IdleDeviceState, (ULONG)PowerDeviceD2);
    EXPECT_EQ(m.hook().ownDevice.load(), 1) << "the idle D-IRP came back through the hook as the layer's own";
    const auto before = m.usb().counters();

    Sent& write = m.Write(100);
    ASSERT_TRUE(WaitUntil([&] { return write.done(); })) << "the write never completed";
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.information, 100u);
    EXPECT_EQ(m.usb().counters().uplinkMessages, before.uplinkMessages + 1) << "the write reached the modem";
    EXPECT_EQ(m.hook().ownDevice.load(), 2) << "D0 came back as the layer's own";
    EXPECT_EQ(m.hook().foreignDevice.load(), 0);
    // An idle wake resumes without pipe resets.
    EXPECT_EQ(m.usb().counters().pipeResets, before.pipeResets);

    // Back to rest again once the write is over: the write's completion re-armed the timer.
    ASSERT_TRUE(m.WaitIdleSuspended()) << "no second suspend after the traffic";
}

TEST(SelectiveSuspend, ControlRequestWakesTheDeviceThenIsSent)
{
    PowerMachine m(Idle(kIdle200Ms));
    ASSERT_TRUE(m.WaitIdleSuspended());
    const auto before = m.usb().counters();
    Sent& control = m.SendControl(std::vector<UCHAR>(16, 0x11));
    ASSERT_TRUE(WaitUntil([&] { return m.usb().counters().commands > before.commands; }))
        << "the encapsulated command never reached the modem";
    ASSERT_TRUE(WaitUntil([&] { return control.done(); }));
    EXPECT_EQ(control.status, STATUS_SUCCESS);
    EXPECT_FALSE(m.usb().IsSuspended() && m.usb().counters().commands == before.commands);
    EXPECT_EQ(m.hook().ownDevice.load(), 2);
}

TEST(SelectiveSuspend, TrafficKeepsTheIdleTimerFromRunningOut)
{
    PowerMachine m(Idle(std::nullopt)); // 3 s
    ASSERT_EQ(m.ext().IdleTime, 3u);
    // A write every 2 s: none of the idle periods runs out.
    LONGLONG last = 0;
    for (int i = 0; i < 5; ++i)
    {
        Sent& write = m.Write(60);
        ASSERT_TRUE(WaitUntil([&] { return write.done(); }));
        EXPECT_EQ(write.status, STATUS_SUCCESS);
        last = write.completedAtMs;
        EXPECT_FALSE(m.usb().IsSuspended()) << "suspended between writes " << i;
        EXPECT_EQ(m.ext().IdleIrp, nullptr);
        LARGE_INTEGER gap;
        gap.QuadPart = -2000 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &gap);
    }
    ASSERT_TRUE(m.WaitIdleSuspended());
    EXPECT_GE(pwrtest::NowMs() - last, 3000) << "the idle period starts anew at the last write";
}

struct IdleTimeCase {
    const char* name;
    std::optional<ULONG> value;
    LONGLONG lowMs, highMs; // the suspend comes within this window after the last activity
};

class IdleTimeRuns : public ::testing::TestWithParam<IdleTimeCase> {};

TEST_P(IdleTimeRuns, SuspendFollowsAfterTheIdleTime)
{
    const IdleTimeCase& c = GetParam();
    PowerMachine m(Idle(c.value));
    ASSERT_TRUE(m.WaitIdleSuspended(c.highMs + 10000));
    const LONGLONG took = pwrtest::NowMs() - m.kickedAtMs();
    EXPECT_GE(took, c.lowMs);
    EXPECT_LE(took, c.highMs);
}

INSTANTIATE_TEST_SUITE_P(Values, IdleTimeRuns,
                         ::testing::Values(IdleTimeCase{"Absent", std::nullopt, 3000, 8000},
                                           IdleTimeCase{"Milliseconds150", kIdle200Ms, 200, 4000},
                                           IdleTimeCase{"Seconds500", 500, 120000, 126000}),
                         [](const ::testing::TestParamInfo<IdleTimeCase>& info) { return std::string(info.param.name); });

TEST(SelectiveSuspend, NoWakeFromTheWorkingStateMeansNoIdleRequest)
{
    PowerMachine m(Idle(kIdle200Ms));
    m.ext().Capabilities.SystemWake = PowerSystemUnspecified;
    LARGE_INTEGER wait;
    wait.QuadPart = -3000 * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_FALSE(m.usb().IsSuspended());
    EXPECT_EQ(m.ext().IdleIrp, nullptr);
    EXPECT_EQ(m.hook().ownDevice.load(), 0);
}

// ----- Wait-wake

struct WakeResult {
    KEVENT done;
    IO_STATUS_BLOCK status{};
};

void WakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* result = static_cast<WakeResult*>(context);
    result->status = *status;
    KeSetEvent(&result->done, IO_NO_INCREMENT, FALSE);
}

TEST(WaitWake, ArmedThroughTheTransportAndFiredByTheModemsRemoteWake)
{
    PowerMachine m(Idle(kIdle200Ms));
    WakeResult wake;
    KeInitializeEvent(&wake.done, NotificationEvent, FALSE);
    POWER_STATE state;
    state.SystemState = PowerSystemSleeping3;
    ASSERT_EQ(PoRequestPowerIrp(m.ext().Pdo, IRP_MN_WAIT_WAKE, state, WakeDone, &wake, nullptr), STATUS_PENDING);
    ASSERT_TRUE(WaitUntil([&] { return m.usb().RemoteWakeArmed(); })) << "wait-wake did not reach the device";
    EXPECT_EQ(m.hook().waitWake.load(), 1);

    ASSERT_TRUE(m.WaitIdleSuspended());
    const auto before = m.usb().counters();
    m.usb().SignalRemoteWake();
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000 * 10000LL;
    ASSERT_EQ(KeWaitForSingleObject(&wake.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(wake.status.Status, STATUS_SUCCESS);
    EXPECT_EQ(m.usb().counters().remoteWakes, before.remoteWakes + 1);
    // The bus resumed, so the idle request ended with success: the function is brought back to D0.
    ASSERT_TRUE(WaitUntil([&] {
        return ReadULongNoFence(&m.ext().LastDevicePowerState) == kUsbDeviceD0 &&
               ReadUCharNoFence(&m.ext().Suspended) == 0;
    }));
    EXPECT_EQ(m.hook().ownDevice.load(), 2);
}

// ----- Removal

NTSTATUS PnpDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp((CCHAR)(device->StackSize + 1), FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    IoSetCompletionRoutine(irp, PnpDone, &done, TRUE, TRUE, TRUE);
    USBMAIN_CallTransportDevice(device, irp);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -60 * 10000000LL;
    NTSTATUS status = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_SUCCESS)
        status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

TEST(SelectiveSuspend, SurpriseRemovalWhileSuspendedEndsTheIdleRequestAndRemovalCompletes)
{
    PowerMachine m(Idle(kIdle200Ms));
    ASSERT_TRUE(m.WaitIdleSuspended());
    TransportDeviceExtension& ext = m.ext();
    EXPECT_EQ(SendPnp(m.device(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return ext.IdleIrp == nullptr && ext.IdleIrpReferences == 0; }))
        << "the idle request outlived the surprise removal";
    EXPECT_EQ(SendPnp(m.device(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << "removal hung or failed";
    EXPECT_EQ(ext.RemovedMark, 1);
    EXPECT_EQ(ext.IdleTimerReferences, 0);
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
    // Nothing re-arms on a removed device.
    LARGE_INTEGER wait;
    wait.QuadPart = -1000 * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(ext.IdleIrp, nullptr);
}

// ----- The layer's own device power IRPs

// A device SET_POWER IRP as it reaches the hook.
PIRP DeviceSetPowerIrp(DEVICE_POWER_STATE state)
{
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_POWER;
    location->MinorFunction = IRP_MN_SET_POWER;
    location->Parameters.Power.Type = DevicePowerState;
    location->Parameters.Power.State.DeviceState = state;
    return irp;
}

bool InFlight(TransportDeviceExtension& ext, const PendingDevicePowerRequest* request)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext.PowerLock, &irql);
    bool found = false;
    for (PLIST_ENTRY link = ext.PendingPowerInFlight.Flink; link != &ext.PendingPowerInFlight; link = link->Flink)
        found = found || CONTAINING_RECORD(link, PendingDevicePowerRequest, Link) == request;
    KeReleaseSpinLock(&ext.PowerLock, irql);
    return found;
}

TEST(OwnPowerIrp, ForeignIrpInTheSameStateIsNotTakenForTheLayersOwn)
{
    PowerMachine m(Idle(120)); // no idle activity during the test
    TransportDeviceExtension& ext = m.ext();
    PIRP own = DeviceSetPowerIrp(PowerDeviceD2);
    PIRP foreign = DeviceSetPowerIrp(PowerDeviceD2);
    // A request of the layer for D2 whose IRP is on its way.
    KIRQL irql;
    KeAcquireSpinLock(&ext.PowerLock, &irql);
    ASSERT_FALSE(IsListEmpty(&ext.PendingPowerFree));
    PLIST_ENTRY link = RemoveHeadList(&ext.PendingPowerFree);
    auto* request = CONTAINING_RECORD(link, PendingDevicePowerRequest, Link);
    request->RequestedState = PowerDeviceD2;
    request->Irp = own;
    InsertTailList(&ext.PendingPowerInFlight, link);
    KeReleaseSpinLock(&ext.PowerLock, irql);

    EXPECT_FALSE(USBMAIN_IsOwnDevicePowerIrp(m.device(), foreign)) << "another driver's D2 IRP matched by its state";
    EXPECT_TRUE(InFlight(ext, request)) << "the layer's request must wait for its own IRP";
    EXPECT_TRUE(USBMAIN_IsOwnDevicePowerIrp(m.device(), own));
    EXPECT_FALSE(InFlight(ext, request)) << "its own IRP retires the request";
    if (InFlight(ext, request))
    {
        KeAcquireSpinLock(&ext.PowerLock, &irql);
        RemoveEntryList(&request->Link);
        InsertTailList(&ext.PendingPowerFree, &request->Link);
        KeReleaseSpinLock(&ext.PowerLock, irql);
    }
    IoFreeIrp(own);
    IoFreeIrp(foreign);
}

} // namespace
