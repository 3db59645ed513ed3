// Power management of the serial ports: selective suspend and the return to D0, the power IRPs of
// a system sleep, the veto of an open port, the idle timer's remove-lock holds, the pending
// power-request list, the resume check and the WMI power control.
#include <wmistr.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/po.h"
#include "sim/kernel/registry.h"
#include "sim/wmi/wmi.h"
#include "support/kthread.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::FakePort;
using sertest::SerialPortTest;

constexpr char16_t kServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvusbser";
constexpr char16_t kPowerValue[] = u"VTDriverPowerManagementEnabled";
constexpr LONGLONG kSecond = sim::clock::kSecond;

// Polls cond in steps of machine time until it holds or limit passes.
template <typename Cond>
bool WaitFor(Cond cond, LONGLONG limit = 30 * kSecond)
{
    // The condition is tested before the first sleep, so one that already holds costs no machine
    // time, and once more after the last. With a limit of kSecond the loop sleeps ten times and
    // gives up when waited reaches the limit.
    for (LONGLONG waited = 0; !cond(); waited += kSecond / 10)
    {
        if (waited >= limit)
            return false;
        sim::clock::SleepFor(kSecond / 10);
    }
    return true;
}

// Brings up the driver with a plugged device that has three serial ports and keeps the extension
// of each, so that tests read port state directly and call the SERPWR functions themselves.
class SerialPowerTest : public SerialPortTest
{
  protected:
    // The two registry values are written before Install and Plug, so that they are in place when
    // the driver and its ports start. The ports are collected in name order: Port(0) is COM3,
    // Port(1) COM4 and Port(2) COM5.
    void Start(ULONG idleTime, ULONG powerManagement = 1)
    {
        sim::registry::SetDword(kServiceKey, kPowerValue, powerManagement);
        sim::registry::SetDword(kServiceKey, u"VTDriverSelectiveSuspendIdleTime", idleTime);
        Install();
        usb_ = Plug();
        for (const char16_t* name : {u"COM3", u"COM4", u"COM5"})
        {
            PDEVICE_OBJECT device = PortDevice(name);
            ASSERT_NE(device, nullptr);
            ports_.push_back(SerPortExtension(device));
        }
    }
    // at() checks the index, so asking for a port that Start did not collect throws instead of
    // reading past the vector.
    PortDeviceExtension& Port(size_t index) { return *ports_.at(index); }
    // Looks up how many remove-lock references are held under one tag. The tags used here are
    // addresses of fields in the extension (IdleTimer, WaitWakeIrp, PendingPowerRequests). A tag
    // that is not among the holders counts as 0, so a released hold compares equal to 0.
    static LONG Holds(PortDeviceExtension& port, const void* tag)
    {
        for (const auto& [holder, holds] : sim::io::RemoveLockHolders(&port.RemoveLock))
            if (holder == tag)
                return holds;
        return 0;
    }
    static LONG TimerHolds(PortDeviceExtension& port) { return Holds(port, &port.IdleTimer); }
    sim::usb::Port usb_ = 0;
    std::vector<PortDeviceExtension*> ports_;
};

// ---------------------------------------------------------------------------------------------
// Selective suspend

TEST_F(SerialPowerTest, IdlePortsSuspendAfterTheIdleTimeAndAnOpenBringsItsPortBack)
{
    Start(5);
    PortDeviceExtension& com4 = Port(1);
    ASSERT_GE(com4.WdmLevel, kSerWdmLevelSelectiveSuspend);
    // IdleTimerArmed is checked before any machine time is waited for, since the flag is of use
    // only until the timer runs out.
    EXPECT_EQ(com4.IdleTimerArmed, 1) << "a started, closed port arms its idle timer";
    const LONGLONG start = sim::clock::SinceBoot();
    ASSERT_TRUE(bus_->WaitSuspended(usb_, 60 * kSecond)) << "every function idles: the device suspends";
    EXPECT_GE(sim::clock::SinceBoot() - start, 5 * kSecond) << "not before the idle time";
    // The device suspends only when each of its functions idles, so all three ports must show the
    // suspended state here, not just COM4.
    for (PortDeviceExtension* port : ports_)
    {
        EXPECT_EQ(ReadUCharNoFence(&port->Suspended), 1);
        EXPECT_EQ(ReadULongNoFence(&port->DevicePowerState), port->IdleDeviceState);
        EXPECT_NE(port->IdleIrp, nullptr) << "the idle request stays out while suspended";
    }
    EXPECT_EQ(sim::po::DeviceState(com4.CurrentFdo), (DEVICE_POWER_STATE)com4.IdleDeviceState);

    HANDLE handle = nullptr;
    // No wait is needed between the open and the checks after it: a successful return already
    // means the port has gone through D0.
    ASSERT_EQ(machine_->OpenComPort(u"COM4", &handle), STATUS_SUCCESS) << "the open waits for D0, then runs";
    EXPECT_EQ(ReadULongNoFence(&com4.DevicePowerState), (ULONG)PowerDeviceD0);
    EXPECT_EQ(ReadUCharNoFence(&com4.Suspended), 0);
    EXPECT_EQ(com4.Open, 1);
    EXPECT_EQ(sim::po::DeviceState(com4.CurrentFdo), PowerDeviceD0);
    // The idle request finishes independently of the open, so its end is polled for, while the D0
    // state above is read at once. The timer check that follows relies on this having settled.
    EXPECT_TRUE(WaitFor([&] { return !SERPWR_PowerRequestsPending(&com4); })) << "the idle request ended and was finished";
    // The expected count is worked out from the port's own flags: 1 when both are set, 0 when
    // either is clear. The conditional covers the whole && expression, as && binds tighter than
    // ?:.
    EXPECT_EQ(TimerHolds(com4), com4.SuspendWhileOpen && com4.RemoteWakeCapable ? 1 : 0)
        << "an open port idles only when suspend-while-open is set and the device can wake it";
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
    // The dispatch thread re-arms once the close has completed.
    EXPECT_TRUE(WaitFor([&] { return TimerHolds(com4) == 1; }, kSecond)) << "the close re-arms the timer";
}

TEST_F(SerialPowerTest, RemoteWakeBringsSuspendedPortsBackAndEndsTheirWaitWake)
{
    Start(5);
    ASSERT_TRUE(bus_->WaitSuspended(usb_, 60 * kSecond));
    // These checks set the baseline: wait-wake must hold exactly one reference now, or finding 0
    // after the wake-up would prove nothing.
    for (PortDeviceExtension* port : ports_)
    {
        ASSERT_EQ(port->RemoteWakeCapable, 1);
        EXPECT_EQ(port->WaitWakeEnable, 1) << "idle time valid and power management on";
        EXPECT_EQ(Holds(*port, &port->WaitWakeIrp), 1) << "the idle power-down asked for wait-wake";
    }
    // The wake signal comes from the device as a whole, not from one function, so the loop below
    // expects every port to return to D0.
    bus_->ModemOf(usb_).usb().SignalRemoteWake();
    for (PortDeviceExtension* port : ports_)
    {
        // The three conditions are polled together because state, flag and request list need not
        // change at the same moment. The hold checks after it are only meaningful once the request
        // list is empty.
        EXPECT_TRUE(WaitFor([&] {
            return ReadULongNoFence(&port->DevicePowerState) == (ULONG)PowerDeviceD0 &&
                   !ReadUCharNoFence(&port->Suspended) && !SERPWR_PowerRequestsPending(port);
        })) << port->PortNameA;
        EXPECT_EQ(Holds(*port, &port->WaitWakeIrp), 0) << "the wait-wake's hold went back";
        EXPECT_EQ(Holds(*port, &port->PendingPowerRequests), 0) << "so did the D0 request's";
    }
}

TEST_F(SerialPowerTest, SwitchingPowerManagementOffWakesAnIdleSuspendedPort)
{
    Start(5);
    // Registration with WMI happens on the port's interrupt thread, so it has to be waited for.
    // Without a registered provider the set request further down would have nobody to answer it.
    for (PortDeviceExtension* port : ports_)
        ASSERT_TRUE(WaitFor([&] { return ReadUCharNoFence(&port->WmiRegistered) != 0; }));
    ASSERT_TRUE(bus_->WaitSuspended(usb_, 60 * kSecond));
    PortDeviceExtension& com3 = Port(0);
    ASSERT_EQ(ReadUCharNoFence(&com3.Suspended), 1);
    // The data is a single byte, 0 for off. Instance 0 belongs to the first registered provider,
    // which is COM3, hence the checks on Port(0).
    ASSERT_EQ(sim::wmi::SetSingleInstance(GUID_POWER_DEVICE_ENABLE, 0, {0}), STATUS_SUCCESS);
    EXPECT_EQ(com3.WaitWakeEnable, 0) << "wait-wake follows the switch";
    // The set request returns before the port is necessarily back in D0, so the power-up is polled
    // for. The checks on the holds come after it for that reason.
    EXPECT_TRUE(WaitFor([&] {
        return ReadULongNoFence(&com3.DevicePowerState) == (ULONG)PowerDeviceD0 && !SERPWR_PowerRequestsPending(&com3);
    })) << "the idle request gave way and the port is back in D0";
    EXPECT_EQ(Holds(com3, &com3.WaitWakeIrp), 0) << "wait-wake was cancelled";
    EXPECT_EQ(TimerHolds(com3), 0) << "no idle timer without power management";
    EXPECT_EQ(sim::registry::GetDword(kServiceKey, kPowerValue), 0u);
}

TEST_F(SerialPowerTest, PortOpenWithSuspendWhileOpenSuspendsAndAWriteBringsItBackWithDataFlowing)
{
    // The top bit of the idle time value carries the suspend-while-open choice and the low part
    // stays the time: 5 | 0x80000000 is stored as 0x80000005, and the port then reports
    // SuspendWhileOpen as 1.
    constexpr ULONG kWhileOpen = 0x80000000;
    Start(5 | kWhileOpen);
    PortDeviceExtension& com3 = Port(0);
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_->OpenComPort(u"COM3", &handle), STATUS_SUCCESS);
    ASSERT_EQ(com3.SuspendWhileOpen, 1);
    // With interval and multiplier both MAXULONG and a constant of 2000, a read returns at once
    // with whatever has arrived, or waits up to 2000 ms for the first byte. The two zeros leave
    // writes without a timeout.
    SERIAL_TIMEOUTS timeouts = {MAXULONG, MAXULONG, 2000, 0, 0};
    ULONG returned = 0;
    ASSERT_EQ(machine_->DeviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts), nullptr, 0,
                                        &returned),
              STATUS_SUCCESS);
    // Nothing is sent on the open handle from here until the write, so the idle time can run out
    // although the port stays open.
    ASSERT_TRUE(bus_->WaitSuspended(usb_, 60 * kSecond)) << "an open port of a device with remote wake-up idles";
    EXPECT_EQ(ReadUCharNoFence(&com3.Suspended), 1);

    const char command[] = "AT\r";
    ULONG written = 0;
    // The length is 3, not sizeof(command): the terminating zero must not go to the modem.
    ASSERT_EQ(machine_->WriteFile(handle, command, 3, &written), STATUS_SUCCESS) << "the write waits for D0";
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(ReadULongNoFence(&com3.DevicePowerState), (ULONG)PowerDeviceD0);
    std::string answer;
    // The echo may arrive in pieces or late, so up to three reads are joined until "AT" shows up.
    // A read that times out is accepted, because the next one may still bring the data.
    for (int i = 0; i < 3 && answer.find("AT") == std::string::npos; ++i)
    {
        char buffer[64] = {};
        ULONG got = 0;
        const NTSTATUS read = machine_->ReadFile(handle, buffer, sizeof(buffer), &got);
        ASSERT_TRUE(read == STATUS_SUCCESS || read == STATUS_TIMEOUT) << std::hex << read;
        // Only the bytes actually read are appended. The buffer is not a terminated string when a
        // read fills all 64 bytes.
        answer.append(buffer, got);
    }
    EXPECT_NE(answer.find("AT"), std::string::npos) << "the modem's echo flows after the resume: " << answer;
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
}

// Drives the timer functions directly and checks the hold count after each step. The invariant is
// one hold while the timer is armed and none otherwise, whichever of cancel, expiry or a repeated
// call comes next. A hold taken twice or given back twice would upset the remove lock that a
// port's removal waits on.
TEST_F(SerialPowerTest, TimerHoldsOneRemoveLockReferenceThroughArmCancelAndExpiry)
{
    Start(5);
    PortDeviceExtension& port = Port(2);
    ASSERT_EQ(TimerHolds(port), 1) << "armed at start";

    // The second argument names busy bits: arming clears them and cancelling sets them, and 0
    // leaves them as they are. The third, when TRUE, lets a running timer carry on and does not
    // start a stopped one.
    SERPWR_ArmIdleTimer(&port, 0, FALSE, "test");
    SERPWR_ArmIdleTimer(&port, 0, TRUE, "test");
    EXPECT_EQ(TimerHolds(port), 1) << "re-arming a running timer takes no second hold";

    SERPWR_CancelIdleTimer(&port, 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 0);
    SERPWR_CancelIdleTimer(&port, 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 0) << "a second cancel releases nothing";
    SERPWR_ArmIdleTimer(&port, 0, TRUE, "test");
    EXPECT_EQ(TimerHolds(port), 0) << "keep-running leaves an unarmed timer unarmed";

    // Starts a fresh run of the timer so that this one can expire: five seconds of idle time
    // against the six-second limit of the wait below.
    SERPWR_ArmIdleTimer(&port, 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 1);
    // The expiry runs in the timer's DPC, which may still be on its way when the clock has passed it.
    EXPECT_TRUE(WaitFor([&] { return TimerHolds(port) == 0; }, 6 * kSecond)) << "expiry gives the hold back";
    // The expiry only triggers the idle request; another thread sends it, so the request can
    // appear in the list a little after the hold has gone.
    ASSERT_TRUE(WaitFor([&] { return SERPWR_PowerRequestsPending(&port) != FALSE; }, kSecond))
        << "and the interrupt thread sends the idle request";
    SERPWR_CancelIdleTimer(&port, 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 0) << "a cancel after expiry releases nothing";
    // The timer would have nothing to do while an idle request is already pending, so arming has
    // to leave the hold count at 0 even though no busy bit is set.
    SERPWR_ArmIdleTimer(&port, 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 0) << "no timer while the idle request is out";

    SERPWR_AbortIdleIrp(&port, "test");
    // Both conditions are required at once: an empty list alone could be seen before the timer has
    // been armed again.
    EXPECT_TRUE(WaitFor([&] { return !SERPWR_PowerRequestsPending(&port) && TimerHolds(port) == 1; }))
        << "the cancelled idle request's end re-arms the timer";
    SERPWR_ArmIdleTimer(&port, 0, TRUE, "test");
    EXPECT_EQ(TimerHolds(port), 1);
    // The busy bit is traced from here on: arming with it clears a bit that is not set, so the
    // hold stays 1; cancelling sets it, giving 0; arming with 0 leaves it set, still 0; arming
    // with the bit clears it and gives 1 again.
    SERPWR_ArmIdleTimer(&port, kSerIdleBusyRequest, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 1);
    SERPWR_CancelIdleTimer(&port, kSerIdleBusyRequest, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 0);
    SERPWR_ArmIdleTimer(&port, 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 0) << "a busy bit forbids arming";
    SERPWR_ArmIdleTimer(&port, kSerIdleBusyRequest, FALSE, "test");
    EXPECT_EQ(TimerHolds(port), 1) << "back where it started";
}

TEST_F(SerialPowerTest, ShortOrMissingIdleTimeNeverArmsTheTimer)
{
    Start(0);
    for (PortDeviceExtension* port : ports_)
        EXPECT_EQ(port->IdleTimerArmed, 0);
    // Writing the field directly lets one started port cover both sides of the limit: 2 leaves no
    // hold, 3 is just long enough and gives one.
    Port(0).IdleTime = 2;
    SERPWR_ArmIdleTimer(&Port(0), 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(Port(0)), 0) << "2 s is below the shortest idle time";
    Port(0).IdleTime = 3;
    SERPWR_ArmIdleTimer(&Port(0), 0, FALSE, "test");
    EXPECT_EQ(TimerHolds(Port(0)), 1);
}

// ---------------------------------------------------------------------------------------------
// System power

struct VetoCase
{
    // Written to the registry as the driver's power management switch, 0 for off and 1 for on.
    ULONG powerManagement;
    bool open;
    // The status expected from asking the machine to enter S3. A failure status also tells the
    // test that no wake-up has to follow.
    NTSTATUS sleep;
};

class SerialVetoTest : public SerialPowerTest, public ::testing::WithParamInterface<VetoCase>
{
};

// Runs one combination of switch and open handle through a sleep request. The port must end in S0
// and D0 each time, whether the sleep was refused or was entered and left again.
TEST_P(SerialVetoTest, AnOpenPortWithoutPowerManagementVetoesSleep)
{
    const VetoCase& c = GetParam();
    // An idle time of 0 keeps the idle timer unarmed, so any power change seen in the test comes
    // from the system request alone.
    Start(0, c.powerManagement);
    HANDLE handle = nullptr;
    if (c.open)
    {
        ASSERT_EQ(machine_->OpenComPort(u"COM4", &handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(machine_->SetSystemPower(PowerSystemSleeping3), c.sleep);
    // After a veto the machine has never left the working state, so only an accepted sleep is
    // followed by a return to S0.
    if (NT_SUCCESS(c.sleep))
    {
        EXPECT_EQ(machine_->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    }
    EXPECT_EQ(ReadULongNoFence(&Port(1).SystemPowerState), (ULONG)PowerSystemWorking);
    // The device may reach D0 only after the system power request has returned, so this state is
    // polled while the system state above is read directly.
    EXPECT_TRUE(WaitFor([&] { return ReadULongNoFence(&Port(1).DevicePowerState) == (ULONG)PowerDeviceD0; }));
    if (handle != nullptr)
    {
        EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
    }
}

// Covers all four combinations. Only the switch off together with an open port refuses the sleep;
// changing either one lets it through.
INSTANTIATE_TEST_SUITE_P(Cases, SerialVetoTest,
                         ::testing::Values(VetoCase{0, true, STATUS_UNSUCCESSFUL}, VetoCase{1, true, STATUS_SUCCESS},
                                           VetoCase{0, false, STATUS_SUCCESS}, VetoCase{1, false, STATUS_SUCCESS}));

// The driver-wide power record as IOCTL_VTUSB_SYSTEM_POWER (selector 0 state, 1 sleeping) and
// IOCTL_VTUSB_DEVICE_POWER report it.
UCHAR DriverSystemPower(UCHAR selector)
{
    // The first byte carries the selector in and the second takes the answer. It starts as 0xCC, a
    // value none of the callers expects, so an answer that was never written fails the comparison.
    UCHAR answer[2] = {selector, 0xCC};
    SERNTF_GetSystemPowerState(answer);
    return answer[1];
}

ULONG DriverDevicePower()
{
    // Filled with a value that is no device power state, so that a call which leaves it untouched
    // is noticed.
    ULONG state = 0xCCCCCCCC;
    SERNTF_GetDevicePowerState(&state);
    return state;
}

TEST_F(SerialPowerTest, SleepAndResumeWithAPortOpenKeepsThePortWorking)
{
    Start(0);
    PortDeviceExtension& com3 = Port(0);
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_->OpenComPort(u"COM3", &handle), STATUS_SUCCESS);
    // DTR is raised before the sleep so that clearing it after the resume is a real change of the
    // line.
    ASSERT_EQ(machine_->DeviceIoControl(handle, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);

    ASSERT_EQ(machine_->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ReadULongNoFence(&com3.SystemPowerState), (ULONG)PowerSystemSleeping3);
    EXPECT_EQ(ReadUCharNoFence(&com3.SystemSleeping), 1);
    EXPECT_EQ(ReadUCharNoFence(&com3.Suspended), 1);
    // The expected device state is taken from the port's capabilities for S3 rather than fixed in
    // the test. The next check rules out D0, because a mapping of S3 to D0 would let this one pass
    // without any power-down.
    EXPECT_EQ(ReadULongNoFence(&com3.DevicePowerState), (ULONG)com3.Capabilities.DeviceState[PowerSystemSleeping3]);
    EXPECT_GT(ReadULongNoFence(&com3.DevicePowerState), (ULONG)PowerDeviceD0);
    // The driver-wide record the power-state requests answer from follows the same IRPs.
    EXPECT_EQ(DriverSystemPower(0), (UCHAR)PowerSystemSleeping3);
    EXPECT_EQ(DriverSystemPower(1), 1) << "sleeping";
    EXPECT_EQ(DriverDevicePower(), ReadULongNoFence(&com3.DevicePowerState));

    ASSERT_EQ(machine_->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ReadUCharNoFence(&com3.SystemSleeping), 0) << "cleared by the S0 IRP";
    // The S0 request has finished by now, but the port's own return to D0 is a separate step that
    // may still be under way. The driver-wide record is read only after that step and the request
    // list have settled.
    EXPECT_TRUE(WaitFor([&] { return ReadULongNoFence(&com3.DevicePowerState) == (ULONG)PowerDeviceD0 && ReadUCharNoFence(&com3.Suspended) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return !SERPWR_PowerRequestsPending(&com3); }));
    EXPECT_EQ(DriverSystemPower(0), (UCHAR)PowerSystemWorking);
    EXPECT_EQ(DriverSystemPower(1), 0) << "no longer sleeping";
    EXPECT_EQ(DriverDevicePower(), (ULONG)PowerDeviceD0);

    // The port answers again after the resume: the control line reaches the modem.
    const size_t before = sertest::RequestsSeen(bus_->ModemOf(usb_).usb(), 0x22).size();
    EXPECT_EQ(machine_->DeviceIoControl(handle, IOCTL_SERIAL_CLR_DTR, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(sertest::RequestsSeen(bus_->ModemOf(usb_).usb(), 0x22).size(), before + 1);
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
}

// A power IRP handed to the port's power dispatch for one of its FDOs, as the dispatch thread does.
struct PowerIrp
{
    // Prepares the next stack location and then makes it the current one, which leaves the IRP as
    // a driver receives it from the I/O manager. The stack size is that of the FDO, so there is
    // one location for it and one for each device below. The completion routine must be set before
    // the move, as IoSetCompletionRoutine writes to the next location.
    PowerIrp(PDEVICE_OBJECT fdo, UCHAR minor, DEVICE_POWER_STATE state)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(fdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = minor;
        next->DeviceObject = fdo;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = state;
        IoSetCompletionRoutine(irp, Done, &done, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
    }
    // Freeing here is allowed because Done keeps the I/O manager from finishing the IRP. Dispatch
    // must have returned first, since it waits until the lower drivers are through with it.
    ~PowerIrp() { IoFreeIrp(irp); }
    // Takes the remove lock under the IRP as tag and counts a general holder before the call, the
    // state the power dispatch expects on entry. Giving the lock back is the dispatch path's part,
    // and the test compares the hold count before and after to prove it. The status is read only
    // after the event, as the IRP may complete on another thread.
    NTSTATUS Dispatch(PortDeviceExtension& port, PDEVICE_OBJECT fdo)
    {
        EXPECT_EQ(IoAcquireRemoveLock(port.RemoveLockPointer, irp), STATUS_SUCCESS);
        InterlockedIncrement(&port.GeneralHolders);
        SERPWR_DispatchPower(port.Self, fdo, irp);
        sim::test::WaitForever(&done);
        return irp->IoStatus.Status;
    }
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        // Ends completion processing here, so the IRP stays valid for reading its status and is
        // freed by the destructor alone.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PIRP irp;
    KEVENT done;
};

// A dispatch routine gets no context pointer of the test's choosing, so the count lives in a
// global. The test resets it before use.
std::atomic<ULONG> g_recorded{0};

NTSTATUS RecordPower(PDEVICE_OBJECT, PIRP irp)
{
    ++g_recorded;
    // Tells the power manager that the next power IRP may come, which a driver does before it
    // completes the current one.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(SerialPowerTest, PowerIrpsOfAnOlderStackGoDownThatStackAndLeaveThePortAlone)
{
    Start(0);
    g_recorded = 0;
    PortDeviceExtension& com4 = Port(1);
    // An older stack's FDO of the port over a device that records what reaches it.
    PDRIVER_OBJECT recorder = sim::io::CreateDriverObject(u"recorder", nullptr);
    recorder->MajorFunction[IRP_MJ_POWER] = RecordPower;
    PDEVICE_OBJECT lower = nullptr;
    ASSERT_EQ(IoCreateDevice(recorder, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    PDEVICE_OBJECT older = nullptr;
    ASSERT_EQ(IoCreateDevice(g_Ser.DriverObject, sizeof(PortFdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &older),
              STATUS_SUCCESS);
    // The FDO is not attached through the I/O manager, so its stack size is set by hand.
    // IoCreateDevice gives each device a size of 1; the lower one keeps 1 and this one becomes 2,
    // which leaves the IRP a location for the recorder.
    older->StackSize = (CCHAR)(lower->StackSize + 1);
    auto* fdo = static_cast<PortFdoExtension*>(older->DeviceExtension);
    // These fields stand in for a normal device start: LowerDevice gives the path for the IRP and
    // PortDevice leads back to COM4. COM4's CurrentFdo is left alone, and that is what makes this
    // FDO an older one.
    fdo->Kind = SerExtensionFdo;
    fdo->LowerDevice = lower;
    fdo->Self = older;
    fdo->PortDevice = com4.Self;
    // Both dispatches below must bring the count back to this value, or an IRP would have kept its
    // reference on the working port.
    const LONG holds = sim::io::RemoveLockHoldCount(&com4.RemoveLock);
    {
        PowerIrp d3(older, IRP_MN_SET_POWER, PowerDeviceD3);
        EXPECT_EQ(d3.Dispatch(com4, older), STATUS_SUCCESS);
    }
    EXPECT_EQ(g_recorded, 1u) << "the IRP went down the older stack";
    EXPECT_EQ(ReadULongNoFence(&com4.DevicePowerState), (ULONG)PowerDeviceD0) << "the working port stays in D0";
    EXPECT_EQ(ReadUCharNoFence(&com4.Suspended), 0);
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&com4.RemoveLock), holds);

    // A D0 for the current stack while it is in D0 goes down without a second resume.
    sim::po::ClearPowerStateLog();
    {
        PowerIrp d0(com4.CurrentFdo, IRP_MN_SET_POWER, PowerDeviceD0);
        EXPECT_EQ(d0.Dispatch(com4, com4.CurrentFdo), STATUS_SUCCESS);
    }
    for (const sim::po::PowerStateRecord& record : sim::po::PowerStateLog())
        EXPECT_NE(record.device, com4.CurrentFdo) << "no resume reported the port's D0 again";
    EXPECT_EQ(sim::io::RemoveLockHoldCount(&com4.RemoveLock), holds);
    // The upper device goes first because its extension still points to the lower one, and the
    // recorder's driver object goes last, after its device.
    IoDeleteDevice(older);
    IoDeleteDevice(lower);
    sim::io::DeleteDriverObject(recorder);
}

// ---------------------------------------------------------------------------------------------
// WMI

TEST_F(SerialPowerTest, WmiControlReadsAndSetsThePowerSwitch)
{
    Start(5);
    PortDeviceExtension& com4 = Port(1);
    for (PortDeviceExtension* port : ports_)
        ASSERT_TRUE(WaitFor([&] { return ReadUCharNoFence(&port->WmiRegistered) != 0; }));
    // A repeated call for a registered port must change nothing, so the count of three matches the
    // three ports.
    SERPWR_WmiRegister(&com4);
    EXPECT_EQ(sim::wmi::RegisteredDevices().size(), 3u) << "each port registers once";

    sim::wmi::RegInfo info;
    ASSERT_EQ(sim::wmi::QueryRegInfo(com4.Self, &info), STATUS_SUCCESS);
    ASSERT_EQ(info.guids.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(info.guids[0].guid, GUID_POWER_DEVICE_ENABLE));
    EXPECT_EQ(info.guids[0].flags & WMIREG_FLAG_INSTANCE_PDO, (ULONG)WMIREG_FLAG_INSTANCE_PDO);
    EXPECT_EQ(info.guids[0].pdo, com4.Pdo);
    // RegistryPath.Length counts bytes and the string constructor counts 16-bit units, hence the
    // division by 2.
    EXPECT_EQ(info.registryPath, std::u16string(reinterpret_cast<const char16_t*>(g_Ser.RegistryPath.Buffer),
                                                g_Ser.RegistryPath.Length / 2));

    // The ports answer in registration order: instance 0 of the first provider is COM3's.
    std::vector<UCHAR> data;
    ULONG needed = 0;
    // A buffer of size 0 asks only for the size: the call fails but reports that one byte is
    // needed.
    EXPECT_EQ(sim::wmi::QuerySingleInstance(GUID_POWER_DEVICE_ENABLE, 0, 0, &data, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 1u);
    ASSERT_EQ(sim::wmi::QuerySingleInstance(GUID_POWER_DEVICE_ENABLE, 0, 4, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<UCHAR>{1});
    // Each port provides a single instance, so index 1 does not exist although three ports are
    // registered.
    EXPECT_EQ(sim::wmi::QuerySingleInstance(GUID_POWER_DEVICE_ENABLE, 1, 4, &data), STATUS_WMI_INSTANCE_NOT_FOUND);

    PortDeviceExtension& com3 = Port(0);
    // The timer must be armed at this point, or finding no hold after the switch-off would prove
    // nothing.
    ASSERT_EQ(TimerHolds(com3), 1);
    ASSERT_EQ(sim::wmi::SetSingleInstance(GUID_POWER_DEVICE_ENABLE, 0, {0}), STATUS_SUCCESS);
    EXPECT_EQ(com3.PowerManagement, 0);
    EXPECT_EQ(TimerHolds(com3), 0) << "switching off stops the idle timer";
    EXPECT_EQ(sim::registry::GetDword(kServiceKey, kPowerValue), 0u);
    ASSERT_EQ(sim::wmi::QuerySingleInstance(GUID_POWER_DEVICE_ENABLE, 0, 1, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<UCHAR>{0});

    // An unchanged value writes nothing: the value removed meanwhile stays away.
    ASSERT_EQ(sim::registry::DeleteValue(kServiceKey, kPowerValue), STATUS_SUCCESS);
    EXPECT_EQ(sim::wmi::SetSingleInstance(GUID_POWER_DEVICE_ENABLE, 0, {0}), STATUS_SUCCESS);
    EXPECT_EQ(sim::wmi::SetSingleInstance(GUID_POWER_DEVICE_ENABLE, 0, {7}), STATUS_SUCCESS) << "not 0 or 1";
    EXPECT_EQ(sim::registry::GetDword(kServiceKey, kPowerValue), std::nullopt);
    EXPECT_EQ(com3.PowerManagement, 0);
    // An empty buffer holds no switch value at all and is refused, unlike the out-of-range 7
    // above, which is accepted and ignored.
    EXPECT_EQ(sim::wmi::SetSingleInstance(GUID_POWER_DEVICE_ENABLE, 0, {}), STATUS_BUFFER_TOO_SMALL);

    // Sets the same switch through the single-item request, so both ways of setting are covered,
    // and turns it from 0 back to 1.
    ASSERT_EQ(sim::wmi::SetSingleItem(GUID_POWER_DEVICE_ENABLE, 0, 1, {1}), STATUS_SUCCESS);
    EXPECT_EQ(com3.PowerManagement, 1);
    EXPECT_EQ(TimerHolds(com3), 1) << "switching on arms the idle timer";
    EXPECT_EQ(sim::registry::GetDword(kServiceKey, kPowerValue), 1u);

    bus_->Unplug(usb_);
    EXPECT_TRUE(sim::wmi::RegisteredDevices().empty()) << "REMOVE deregisters";
}

TEST_F(SerialPowerTest, FailedRegistrationLeavesThePortUnregistered)
{
    Start(0);
    // The thread's own registration has to be over before the test deregisters, otherwise it could
    // still arrive afterwards and spoil the unregistered state.
    ASSERT_TRUE(WaitFor([&] { return ReadUCharNoFence(&Port(0).WmiRegistered) != 0; }))
        << "the interrupt thread registers a configured port";
    SERPWR_WmiDeregister(&Port(0));
    EXPECT_FALSE(sim::wmi::IsRegistered(Port(0).Self));
    // The prepared failure applies to one registration: the next call fails, and the one after it
    // succeeds without any reset in between.
    sim::wmi::FailRegistrations(STATUS_INSUFFICIENT_RESOURCES);
    SERPWR_WmiRegister(&Port(0));
    EXPECT_EQ(Port(0).WmiRegistered, 0);
    EXPECT_FALSE(sim::wmi::IsRegistered(Port(0).Self));
    SERPWR_WmiRegister(&Port(0));
    EXPECT_EQ(Port(0).WmiRegistered, 1) << "the next attempt registers";
    EXPECT_TRUE(sim::wmi::IsRegistered(Port(0).Self));
}

// ---------------------------------------------------------------------------------------------
// Port records without a machine stack

class SerialPowerRecordTest : public sertest::SerialMachineTest
{
  protected:
    void SetUp() override
    {
        SERPWR_InitPort(port_.get());
        port_->SlotIndex = kSerNoSlot;
    }
    // Frees requests that a test leaves in the list, such as the D3 request that ends the list
    // test.
    void TearDown() override { SERPWR_FreePowerRequests(port_.get()); }
    FakePort port_;
};

// Follows the list through its states: empty, then D2, then D2 and D0. The two adds that return
// null leave it unchanged. Popping takes the oldest entry, so D0 remains after the first pop and
// the list is empty after the second.
TEST_F(SerialPowerRecordTest, PowerRequestListRecordsOnlyRequestsThatChangeSomething)
{
    PortDeviceExtension* port = port_.get();
    EXPECT_EQ(SERPWR_AddPowerRequest(port, PowerDeviceD0), nullptr) << "D0 is current";
    ASSERT_NE(SERPWR_AddPowerRequest(port, PowerDeviceD2), nullptr);
    EXPECT_EQ(SERPWR_AddPowerRequest(port, PowerDeviceD2), nullptr) << "already the last request";
    ASSERT_NE(SERPWR_AddPowerRequest(port, PowerDeviceD0), nullptr) << "D0 after a pending D2 is needed";
    EXPECT_EQ(SERPWR_AddPowerRequest(port, PowerDeviceD0), nullptr) << "a second D0 is not";
    EXPECT_TRUE(SERPWR_PowerRequestsPending(port));
    SERPWR_PopPowerRequest(port);
    EXPECT_TRUE(SERPWR_IsPowerRequestLast(port, PowerDeviceD0));
    SERPWR_PopPowerRequest(port);
    SERPWR_PopPowerRequest(port); // empty: traced only
    EXPECT_FALSE(SERPWR_PowerRequestsPending(port));
    // A request added after the pop on an empty list shows that the list still works.
    ASSERT_NE(SERPWR_AddPowerRequest(port, PowerDeviceD3), nullptr);
}

TEST_F(SerialPowerRecordTest, WaitWakeEnableFollowsIdleTimeAndSwitch)
{
    struct Case
    {
        ULONG idleTime;
        UCHAR unit;
        UCHAR powerManagement;
        UCHAR enable;
    };
    // Each row gives idle time, unit, switch and expected result. Unit 0 means seconds with 3 as
    // the lowest valid time, and unit 1 means milliseconds with 200 as the lowest. So 2 s and 199
    // ms fail, 3 s and 200 ms pass, and the switch at 0 disables even a valid time.
    const Case cases[] = {{2, 0, 1, 0}, {3, 0, 1, 1}, {3, 0, 0, 0}, {199, 1, 1, 0}, {200, 1, 1, 1}, {0, 0, 1, 0}};
    for (const Case& c : cases)
    {
        port_->IdleTime = c.idleTime;
        port_->IdleTimeUnit = c.unit;
        port_->PowerManagement = c.powerManagement;
        SERPWR_UpdateWaitWakeEnable(port_.get());
        EXPECT_EQ(port_->WaitWakeEnable, c.enable) << c.idleTime << (c.unit ? " ms" : " s") << " switch "
                                                   << int(c.powerManagement);
    }
}

// One IRP with its stack location filled as the I/O manager hands it to the driver.
struct TestIrp
{
    // Fills the next location and makes it current, as a driver would see it. Without a flow the
    // buffer stays all zero.
    TestIrp(UCHAR major, ULONG code = 0, const SERIAL_HANDFLOW* flow = nullptr, ULONG inputLength = 0)
    {
        irp = IoAllocateIrp(1, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        if (flow != nullptr)
            buffer = *flow;
        // The IRP points at this object's own member, so the object has to outlive each use of the
        // IRP and must not be copied.
        irp->AssociatedIrp.SystemBuffer = &buffer;
        IoSetNextIrpStackLocation(irp);
    }
    ~TestIrp() { IoFreeIrp(irp); }
    PIRP irp;
    SERIAL_HANDFLOW buffer{};
};

TEST_F(SerialPowerRecordTest, RequestsThatNeedTheDeviceWakeASuspendedPort)
{
    SERIAL_HANDFLOW dtr{};
    dtr.ControlHandShake = 0x02;
    SERIAL_HANDFLOW rts{};
    rts.FlowReplace = 0x80;
    SERIAL_HANDFLOW none{};
    SERIAL_HANDFLOW forbidden = dtr;
    // The result is 0x06: the DTR bit that would wake the port is still set, so the matching row
    // shows that a forbidden bit alone keeps the request from waking it.
    forbidden.ControlHandShake |= 0x04;
    struct Case
    {
        const char* name;
        UCHAR major;
        ULONG code;
        const SERIAL_HANDFLOW* flow;
        ULONG length;
        bool cdc;  // the port has an interrupt pipe
        bool wakes;
    };
    // Many rows come in pairs that differ only in the interrupt pipe, because line control needs
    // the device only on a port that has one. The last row passes 15 bytes, one short of the
    // 16-byte structure, and must not wake the port although its DTR bit is set.
    const Case cases[] = {
        {"create", IRP_MJ_CREATE, 0, nullptr, 0, false, true},
        {"write", IRP_MJ_WRITE, 0, nullptr, 0, false, true},
        {"cleanup", IRP_MJ_CLEANUP, 0, nullptr, 0, false, true},
        {"read", IRP_MJ_READ, 0, nullptr, 0, true, false},
        {"close cdc", IRP_MJ_CLOSE, 0, nullptr, 0, true, true},
        {"close bulk", IRP_MJ_CLOSE, 0, nullptr, 0, false, false},
        {"set dtr cdc", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_DTR, nullptr, 0, true, true},
        {"set dtr bulk", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_DTR, nullptr, 0, false, false},
        {"get baud cdc", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, true, true},
        {"get stats cdc", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_STATS, nullptr, 0, true, false},
        {"handflow dtr cdc", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, &dtr, 16, true, true},
        {"handflow dtr bulk", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, &dtr, 16, false, false},
        {"handflow rts cdc", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, &rts, 16, true, true},
        {"handflow none cdc", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, &none, 16, true, false},
        {"handflow bad bits", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, &forbidden, 16, true, false},
        {"handflow short", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, &dtr, 15, true, false},
    };
    port_->WdmLevel = kSerWdmLevelLeaveRemoved;
    for (const Case& c : cases)
    {
        TestIrp irp(c.major, c.code, c.flow, c.length);
        // Index 0 is a valid pipe, so a port without one needs the separate value kSerNoPipe.
        port_->InterruptPipeIndex = c.cdc ? 0 : kSerNoPipe;
        port_->Suspended = 1;
        EXPECT_EQ(SERPWR_CheckIoWhileSuspended(port_.get(), irp.irp) != FALSE, c.wakes) << c.name;
        port_->Suspended = 0;
        // Cleared before the second call, so that a nonzero value afterwards can only come from
        // that call. For an awake port the function returns FALSE in every row, and the requests
        // that would have woken it mark it busy instead.
        port_->IdleState = 0;
        EXPECT_FALSE(SERPWR_CheckIoWhileSuspended(port_.get(), irp.irp)) << c.name << ": awake";
        EXPECT_EQ(port_->IdleState != 0, c.wakes) << c.name << ": marks the port busy";
    }
    // The create request wakes a suspended port in the table above. Here SurpriseRemoved is set as
    // well, and the same request must leave the port suspended.
    port_->Suspended = 1;
    port_->SurpriseRemoved = 1;
    TestIrp create(IRP_MJ_CREATE);
    EXPECT_FALSE(SERPWR_CheckIoWhileSuspended(port_.get(), create.irp)) << "a surprise-removed port is left alone";
}

} // namespace
