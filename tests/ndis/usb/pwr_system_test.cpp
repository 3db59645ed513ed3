// System power through the transport device (its stack hands it the system IRPs): sleep and resume
// with I/O in flight, the order of system IRP, device IRP and completion, the early completion of
// a system S0 with WDM 6.0, failed device requests, the query answers, and the order of power IRPs
// in the dispatch queue.
#include <gtest/gtest.h>

#include <memory>

#include "pwr_fixture.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/po.h"
#include "sim/modem/usbdevice.h"

namespace {

using pwrtest::PowerMachine;
using pwrtest::Sent;
using pwrtest::WaitUntil;

// A lower device that notes, as each power IRP reaches it, whether the transport device still
// held its remove lock for that IRP, and completes it.
struct HoldWitness {
    // A dispatch routine gets no context of the test's own, so the lock and the counts are static;
    // the test sets them before it routes IRPs here.
    static inline PIO_REMOVE_LOCK lock = nullptr;
    static inline std::atomic<int> seen{0};
    static inline std::atomic<int> held{0};
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
    {
        ++seen;
        // The transport device takes its remove lock with the IRP as tag, so a hold under this
        // IRP's address is the one made for it.
        for (const auto& [tag, holds] : sim::io::RemoveLockHolders(lock))
            if (tag == irp && holds > 0)
                ++held;
        // Called while the IRP is still this driver's; after IoCompleteRequest it must not be
        // touched.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
};

PowerMachine::Options SystemRouted()
{
    PowerMachine::Options options;
    // Without the kIdleMilliseconds bit the value counts seconds, so this is two minutes.
    options.idleTime = 120; // the idle path stays out of the way
    options.routeSystem = true;
    return options;
}

bool IsSystemIrp(const sim::pnp::IrpRecord& r, PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    // The type in detail has to be compared as well, because powerState is a union:
    // PowerSystemSleeping3 and PowerDeviceD3 are both 4.
    return r.origin == sim::pnp::IrpOrigin::PowerManager && r.pdo == pdo && r.minor == minor &&
           r.detail == SystemPowerState && r.powerState.SystemState == state;
}

bool IsDeviceRequest(const sim::pnp::IrpRecord& r, PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state)
{
    // The origin tells IRPs that were requested for the device from those the power manager sends
    // by itself.
    return r.origin == sim::pnp::IrpOrigin::PowerRequest && r.pdo == pdo && r.minor == minor &&
           r.detail == DevicePowerState && r.powerState.DeviceState == state;
}

TEST(SystemPower, SleepAndResumeKeepAWriteMadeMeanwhile)
{
    // Sleeps to S3 through the simulated power manager, checks the four power IRPs in the log,
    // then writes while asleep and expects that write to go out exactly once after the return to
    // S0.
    PowerMachine m(SystemRouted());
    TransportDeviceExtension& ext = m.ext();
    const DEVICE_POWER_STATE sleepState = ext.Capabilities.DeviceState[PowerSystemSleeping3];
    // The capabilities map S3 to D2 here; the device IRPs looked for below are matched against
    // that state.
    ASSERT_EQ(sleepState, PowerDeviceD2);
    // Drops the IRPs of the device start, so that the searches below find only those of this
    // sleep.
    sim::pnp::ClearIrpLog();
    const ULONG64 starts = sim::po::StartNextPowerIrpCount();

    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext.SystemSleeping, 1) << "the granted S3 query marks the system sleeping";
    EXPECT_EQ(ext.LastSystemPowerState, (ULONG)PowerSystemSleeping3);
    EXPECT_EQ(ext.LastDevicePowerState, (ULONG)sleepState);
    EXPECT_EQ(ext.Suspended, 1);
    // Tells this suspend from one made by the idle path, which sets both flags.
    EXPECT_EQ(ext.IdleSuspended, 0);
    EXPECT_TRUE(m.usb().IsSuspended());
    EXPECT_EQ(m.hook().system.load(), 2) << "query and set";
    // The device query is not counted, because the hook counts only SET_POWER among device IRPs.
    EXPECT_EQ(m.hook().ownDevice.load(), 1) << "the D-IRP for S3 is the layer's own";
    EXPECT_GT(sim::po::StartNextPowerIrpCount(), starts);

    // system QUERY -> device QUERY, system SET -> device SET, each device IRP after its system IRP.
    // The power manager notes a requested IRP's end after its callback (which completed the
    // system IRP): the log is read once every record has its final status.
    std::vector<sim::pnp::IrpRecord> log;
    ASSERT_TRUE(WaitUntil([&] {
        // Every poll takes a fresh copy, and the last one, with nothing pending, is what the
        // searches below read.
        log = sim::pnp::IrpLog();
        for (const auto& r : log)
            if (r.pdo == ext.Pdo && r.major == IRP_MJ_POWER && r.status == STATUS_PENDING)
                return false;
        return true;
    }));
    // Returns a copy of the first match, or an empty optional, so the results must be checked
    // before they are dereferenced.
    auto find = [&](auto predicate) {
        for (const auto& r : log)
            if (predicate(r))
                return std::optional<sim::pnp::IrpRecord>(r);
        return std::optional<sim::pnp::IrpRecord>();
    };
    auto systemQuery = find([&](const auto& r) { return IsSystemIrp(r, ext.Pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3); });
    auto deviceQuery = find([&](const auto& r) { return IsDeviceRequest(r, ext.Pdo, IRP_MN_QUERY_POWER, sleepState); });
    auto systemSet = find([&](const auto& r) { return IsSystemIrp(r, ext.Pdo, IRP_MN_SET_POWER, PowerSystemSleeping3); });
    auto deviceSet = find([&](const auto& r) { return IsDeviceRequest(r, ext.Pdo, IRP_MN_SET_POWER, sleepState); });
    ASSERT_TRUE(systemQuery && deviceQuery && systemSet && deviceSet);
    // The device query comes between the two system IRPs: the system query is answered only after
    // the device has been asked, and the set follows the answer.
    EXPECT_LT(systemQuery->sequence, deviceQuery->sequence);
    EXPECT_LT(deviceQuery->sequence, systemSet->sequence);
    EXPECT_LT(systemSet->sequence, deviceSet->sequence);
    for (const auto* r : {&*systemQuery, &*deviceQuery, &*systemSet, &*deviceSet})
        EXPECT_EQ(r->status, STATUS_SUCCESS) << sim::pnp::Describe(*r);

    // A write while the system sleeps waits for the device.
    const auto before = m.usb().counters();
    Sent& write = m.Write(120);
    LARGE_INTEGER wait;
    // A negative time is relative and in 100 ns units: 1000 times 10000 is one second.
    wait.QuadPart = -1000 * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_FALSE(write.done()) << "sent while the device sleeps";

    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ext.SystemSleeping, 0);
    ASSERT_TRUE(m.WaitResumed());
    ASSERT_TRUE(WaitUntil([&] { return write.done(); }));
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    // Exactly one more message shows that the held write was neither lost nor sent twice.
    EXPECT_EQ(m.usb().counters().uplinkMessages, before.uplinkMessages + 1);
    // This is where a system resume differs from an idle wake, after which the count of pipe
    // resets stays the same.
    EXPECT_GT(m.usb().counters().pipeResets, before.pipeResets) << "a resume after system sleep resets the pipes";
    // One device set to D2 for the sleep and one to D0 for the resume.
    EXPECT_EQ(m.hook().ownDevice.load(), 2);
}

TEST(SystemPower, SystemIrpCompletesAfterItsDeviceIrpExceptAnEarlyS0)
{
    PowerMachine m(SystemRouted());
    TransportDeviceExtension& ext = m.ext();
    // The early completion of S0 checked below depends on this level, so the test stops here if it
    // differs.
    ASSERT_EQ(ext.WdmLevel, 3);
    Sent& sleep = m.Power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    ASSERT_TRUE(WaitUntil([&] { return sleep.done(); }));
    EXPECT_EQ(sleep.status, STATUS_SUCCESS);
    // The state was noted inside the completion routine. D2 there means the device IRP had taken
    // effect before the system IRP completed; D0 would mean the system IRP finished too soon.
    EXPECT_EQ(sleep.deviceStateAtCompletion, (ULONG)PowerDeviceD2) << "the device IRP was done first";

    Sent& wake = m.Power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking);
    ASSERT_TRUE(WaitUntil([&] { return wake.done(); }));
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    // The opposite order from the sleep: the device still counts as being in D2 when the S0 IRP
    // completes, and D0 follows on its own.
    EXPECT_EQ(wake.deviceStateAtCompletion, (ULONG)PowerDeviceD2) << "S0 completes before the D0 IRP is through";
    // Since S0 completes early, the D0 IRP may still be running; the outstanding count is read
    // only after the resume is over.
    ASSERT_TRUE(m.WaitResumed());
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
}

TEST(SystemPower, DeviceRequestThatCannotBeMadeFailsAQueryButNotASet)
{
    PowerMachine m(SystemRouted());
    TransportDeviceExtension& ext = m.ext();
    // The next device power request fails with this status, so the system query cannot get its
    // device query. The failure is armed again below for the set.
    sim::po::FailPowerRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    Sent& query = m.Power(IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
    ASSERT_TRUE(WaitUntil([&] { return query.done(); }));
    EXPECT_EQ(query.status, STATUS_INSUFFICIENT_RESOURCES) << "a sleep the device cannot follow is not granted";
    EXPECT_EQ(ext.SystemSleeping, 0);

    sim::po::FailPowerRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    Sent& set = m.Power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping1);
    ASSERT_TRUE(WaitUntil([&] { return set.done(); }));
    // A set cannot be refused, so it succeeds even though no device IRP was made, and the device
    // simply remains in D0.
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(ext.LastDevicePowerState, kUsbDeviceD0) << "the device stays where it was";
    EXPECT_EQ(ext.Suspended, 0);
    Sent& back = m.Power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking);
    ASSERT_TRUE(WaitUntil([&] { return back.done(); }));
    // Every request record is free again and nothing holds the device.
    ASSERT_TRUE(
        WaitUntil([&] { return ReadNoFence(&ext.OutstandingIrps) == 0 && IsListEmpty(&ext.PendingPowerInFlight); }));
}

struct QueryCase {
    const char* name;
    POWER_STATE_TYPE type;
    // Holds a device or a system state, as type says.
    ULONG state;
    NTSTATUS expected;
};

TEST(SystemPower, QueryAnswersByState)
{
    PowerMachine m(SystemRouted());
    // The refused states lie just outside the valid ranges: Unspecified is 0, below D0 and S0,
    // while PowerDeviceMaximum and PowerSystemMaximum come one past D3 and S5. Device and system
    // queries refuse with different codes.
    const QueryCase cases[] = {
        {"DeviceD3", DevicePowerState, PowerDeviceD3, STATUS_SUCCESS},
        {"DeviceUnspecified", DevicePowerState, PowerDeviceUnspecified, STATUS_NOT_SUPPORTED},
        {"DeviceBeyondD3", DevicePowerState, PowerDeviceMaximum, STATUS_NOT_SUPPORTED},
        {"SystemBeyondS5", SystemPowerState, PowerSystemMaximum, STATUS_INVALID_DEVICE_STATE},
        {"SystemUnspecified", SystemPowerState, PowerSystemUnspecified, STATUS_INVALID_DEVICE_STATE},
    };
    for (const QueryCase& c : cases)
    {
        Sent& query = m.Power(IRP_MN_QUERY_POWER, c.type, c.state);
        ASSERT_TRUE(WaitUntil([&] { return query.done(); })) << c.name;
        EXPECT_EQ(query.status, c.expected) << c.name;
    }
    // Done after the table, because the flag stays off for the rest of this machine and D3 was
    // expected to be granted above.
    WriteUCharNoFence(&m.ext().PowerManagementOn, 0); // with power management off an open device refuses
    Sent& device = m.Power(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD2);
    Sent& system = m.Power(IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
    ASSERT_TRUE(WaitUntil([&] { return device.done() && system.done(); }));
    // D2 and S3 are valid states, so these refusals come from the flag and not from the range
    // checks. The two types again answer with different codes.
    EXPECT_EQ(device.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(system.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadNoFence(&m.ext().OutstandingIrps), 0);
}

// ----- Dispatch queue order

TEST(PowerQueue, PowerIrpsGoBehindThePowerIrpsAtTheHeadAndBeforeEveryOther)
{
    // A bare extension without a device is enough, as the test needs only the dispatch queue; its
    // list head must be initialised before the first insert.
    auto ext = std::make_unique<TransportDeviceExtension>();
    InitializeListHead(&ext->DispatchQueue);
    std::vector<PIRP> irps;
    auto make = [&](UCHAR major) {
        PIRP irp = IoAllocateIrp(1, FALSE);
        // Makes the single stack location current, so that the major function can be set and later
        // read from it.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = major;
        irps.push_back(irp);
        return irp;
    };
    PIRP n1 = make(IRP_MJ_DEVICE_CONTROL);
    InsertTailList(&ext->DispatchQueue, &n1->Tail.Overlay.ListEntry);
    PIRP p1 = make(IRP_MJ_POWER);
    USBPWR_QueuePowerIrpFirst(ext.get(), p1);
    PIRP n2 = make(IRP_MJ_PNP);
    InsertTailList(&ext->DispatchQueue, &n2->Tail.Overlay.ListEntry);
    PIRP p2 = make(IRP_MJ_POWER);
    USBPWR_QueuePowerIrpFirst(ext.get(), p2);
    PIRP p3 = make(IRP_MJ_POWER);
    USBPWR_QueuePowerIrpFirst(ext.get(), p3);

    std::vector<PIRP> order;
    for (PLIST_ENTRY e = ext->DispatchQueue.Flink; e != &ext->DispatchQueue; e = e->Flink)
        order.push_back(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry));
    // The queue grows as n1; p1 n1; p1 n1 n2; p1 p2 n1 n2; p1 p2 p3 n1 n2. Power IRPs keep their
    // own arrival order, and so do the others behind them.
    EXPECT_EQ(order, (std::vector<PIRP>{p1, p2, p3, n1, n2}));
    // The list entries are part of the IRPs, so these are freed only after the queue has been
    // walked.
    for (PIRP irp : irps)
        IoFreeIrp(irp);
}

// A power IRP passed down as it is keeps the transport device's remove lock until the lower
// device has it: the device must not go away between the release and the call.
TEST(SystemPower, PassDownHoldsTheRemoveLockUntilTheLowerDeviceHasTheIrp)
{
    PowerMachine m(SystemRouted());
    TransportDeviceExtension& ext = m.ext();
    PDRIVER_OBJECT driver = sim::io::CreateDriverObject(u"pwrwitness", nullptr);
    ASSERT_NE(driver, nullptr);
    driver->MajorFunction[IRP_MJ_POWER] = HoldWitness::Dispatch;
    PDEVICE_OBJECT witness = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &witness), STATUS_SUCCESS);
    // Set before the witness becomes the lower device, since Dispatch reads the lock for each IRP
    // it gets.
    HoldWitness::lock = ext.RemoveLockPointer;
    HoldWitness::seen = 0;
    HoldWitness::held = 0;
    // Kept so that the real lower device can be put back, which the machine's teardown needs.
    PDEVICE_OBJECT lower = ext.LowerDevice;
    ext.LowerDevice = witness;

    struct Case {
        const char* name;
        UCHAR minor;
        ULONG state;
    } cases[] = {{"power sequence", IRP_MN_POWER_SEQUENCE, 0}, {"D0 while in D0", IRP_MN_SET_POWER, PowerDeviceD0}};
    int passed = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Sent& p = m.Power(c.minor, DevicePowerState, c.state);
        ASSERT_TRUE(WaitUntil([&] { return p.done(); }));
        ++passed;
        EXPECT_EQ(p.status, STATUS_SUCCESS);
        // The counters run on across the cases, so they should read 1 after the first and 2 after
        // the second.
        EXPECT_EQ(HoldWitness::seen.load(), passed);
        EXPECT_EQ(HoldWitness::held.load(), passed) << "the remove lock was given back before the call";
        // The witness completes the IRP inside the call, so done() can be true before that call
        // has returned and the hold is released; hence the wait.
        EXPECT_TRUE(WaitUntil([&] {
            for (const auto& holder : sim::io::RemoveLockHolders(ext.RemoveLockPointer))
                if (holder.first == p.irp)
                    return false;
            return true;
        })) << "the IRP's hold is given back after the call";
    }
    // The witness must be out of the stack before it is deleted, or the transport device would go
    // on pointing at a deleted device.
    ext.LowerDevice = lower;
    IoDeleteDevice(witness);
    sim::io::DeleteDriverObject(driver);
}

} // namespace
