// PoRequestPowerIrp: the device IRP is delivered at the top of the stack and the callback gets the
// final status; requests at DISPATCH_LEVEL are delivered at PASSIVE_LEVEL from the power thread;
// WAIT_WAKE stays pending until the device wakes or the IRP is cancelled; refused requests; and
// the bookkeeping of PoStartNextPowerIrp and PoSetPowerState.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pnp_fixture.h"

namespace
{

using namespace pnptest;

// What a request's callback was given.
struct Callback
{
    // A notification event stays signalled once set, so a wait that starts after the callback has
    // run returns at once.
    KEVENT done;
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    // Matches no minor code used here. Zero would not do, because it is the value of
    // IRP_MN_WAIT_WAKE and an uncalled callback would look right.
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    IO_STATUS_BLOCK status{};
    // Starts at the highest level, so a check for PASSIVE_LEVEL passes only if the callback really
    // stored it.
    KIRQL irql = HIGH_LEVEL;

    Callback() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    static void Routine(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                        PIO_STATUS_BLOCK io)
    {
        auto* self = static_cast<Callback*>(context);
        self->calls++;
        self->device = device;
        self->minor = minor;
        self->state = state;
        // Copied by value, because the status block belongs to the request and the IRP is freed
        // once the callback is over, while the tests read the status later.
        self->status = *io;
        self->irql = KeGetCurrentIrql();
        // Set last, so a thread woken by the event finds the fields above filled in.
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
    }
};

class PoRequestTest : public PnpTest
{
  protected:
    PoRequestTest()
    {
        // Both images are registered before the plug below, which builds a stack out of the
        // services they stand for.
        for (const char16_t* service : {u"pnptest", u"upflt"})
            sim::pnp::RegisterDriverImage(service, TestDriverEntry);
        // Gives the stack upflt over pnptest over the bus's PDO; the tests count on that order.
        node_ = sim::pnp::PlugRootDevice(RootTestDevice(u"PNPTEST", {}, {u"upflt"}));
        pdo_ = sim::pnp::Pdo(node_);
        // Drops what the drivers saw while the device was starting, so that seen[0] in a test
        // comes from the test's own request.
        World::Get().ClearSeen();
    }

    // Wraps a device state in the POWER_STATE union. Requests that carry a system state, such as
    // WAIT_WAKE, fill in SystemState themselves instead.
    static POWER_STATE Device(DEVICE_POWER_STATE state)
    {
        POWER_STATE power;
        power.DeviceState = state;
        return power;
    }

    sim::pnp::Node node_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(PoRequestTest, TheIrpStartsAtTheTopOfTheStackAndTheCallbackGetsItsStatus)
{
    Callback callback;
    PIRP irp = nullptr;
    // The counter runs on from the device's start, so the test compares the difference and not the
    // value.
    ULONG64 startsBefore = sim::po::StartNextPowerIrpCount();
    EXPECT_EQ(
        PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, Device(PowerDeviceD2), Callback::Routine, &callback, &irp),
        STATUS_PENDING);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(callback.calls, 1); // delivered at once from PASSIVE_LEVEL; every driver completed it
    EXPECT_EQ(callback.device, pdo_);
    EXPECT_EQ(callback.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(callback.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(callback.status.Status, STATUS_SUCCESS);
    // The request has ended and irp is stale by now. It serves merely as a key for the state query
    // and must not be dereferenced.
    EXPECT_EQ(sim::io::QueryIrpState(irp), sim::io::IrpState::Freed);
    EXPECT_EQ(sim::po::OutstandingPowerRequests(), 0u);

    std::vector<Seen> seen = World::Get().SeenRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].service, u"upflt");
    EXPECT_EQ(seen[1].service, u"pnptest");
    // A power IRP sets out with STATUS_NOT_SUPPORTED, so that a request no driver handles ends
    // with that status. The first driver must find it unchanged.
    EXPECT_EQ(seen[0].statusOnArrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(seen[0].powerType, DevicePowerState);
    EXPECT_EQ(seen[0].powerState.DeviceState, PowerDeviceD2);
    // Each of the two drivers and the bus said it is ready for the next power IRP.
    EXPECT_EQ(sim::po::StartNextPowerIrpCount() - startsBefore, 3u);
    EXPECT_EQ(sim::po::DeviceState(pdo_), PowerDeviceD2);
    // The state is kept for each device object: the PDO and the function driver's device must both
    // have moved to D2.
    EXPECT_EQ(sim::po::DeviceState(DeviceOf(node_, u"pnptest")), PowerDeviceD2);
}

TEST_F(PoRequestTest, ARequestFromDispatchLevelIsDeliveredAtPassiveLevel)
{
    Callback callback;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = PoRequestPowerIrp(pdo_, IRP_MN_QUERY_POWER, Device(PowerDeviceD3), Callback::Routine,
                                        &callback, nullptr);
    // The level has to come down before the wait below, since a thread may not block at
    // DISPATCH_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_PENDING);
    // Delivery happens on another thread here, so the results can't be read straight after the
    // call. The wait also keeps the callback object, which lives on this stack, alive until it has
    // been used.
    WaitForever(&callback.done);
    EXPECT_EQ(callback.status.Status, STATUS_SUCCESS);
    EXPECT_EQ(callback.minor, IRP_MN_QUERY_POWER);
    std::vector<Seen> seen = World::Get().SeenRequests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].irql, PASSIVE_LEVEL);
    EXPECT_EQ(callback.irql, PASSIVE_LEVEL);
}

TEST_F(PoRequestTest, AFailureTheDriversReturnReachesTheCallback)
{
    // The failing driver is the top one, so the query is refused at the first driver it reaches.
    Behave(u"upflt").failQueryPower = STATUS_DEVICE_BUSY;
    Callback callback;
    EXPECT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_QUERY_POWER, Device(PowerDeviceD3), Callback::Routine, &callback,
                                nullptr),
              STATUS_PENDING);
    // No wait is needed: from PASSIVE_LEVEL the IRP is delivered before the call returns. The
    // failure still shows up here alone, as the call itself returned STATUS_PENDING.
    EXPECT_EQ(callback.status.Status, STATUS_DEVICE_BUSY);
}

TEST_F(PoRequestTest, RefusedRequestsReturnAtOnceWithoutACallback)
{
    Callback callback;
    // Starts as a non-null value, so the null check below proves that a refused request overwrites
    // the caller's pointer.
    PIRP irp = reinterpret_cast<PIRP>(1);
    sim::po::FailPowerRequests(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(
        PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, Device(PowerDeviceD3), Callback::Routine, &callback, &irp),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(irp, nullptr);
    // The second parameter is the minor code, and a power sequence can't be requested this way.
    // The refusal comes from the argument check, as the injected failure was used up by the call
    // before.
    EXPECT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_POWER_SEQUENCE, Device(PowerDeviceD3), Callback::Routine,
                                &callback, nullptr),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(callback.calls, 0);
    EXPECT_TRUE(World::Get().SeenRequests().empty());
    // The injection covered one call only.
    EXPECT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, Device(PowerDeviceD0), Callback::Routine, &callback,
                                nullptr),
              STATUS_PENDING);
    EXPECT_EQ(callback.calls, 1);
}

// A WAIT_WAKE ends when the device wakes the system, when it is cancelled, or when the device
// cannot wake at all.
struct WakeCase
{
    // Becomes the suffix of the test's name, so it must consist of characters GoogleTest accepts
    // there and be unique in the suite.
    const char* name;
    bool canWake;
    // Read only when canWake is true; otherwise the request is over before there is anything to
    // cancel.
    bool cancel;
    NTSTATUS expected;
};

class PoWaitWakeTest : public PoRequestTest, public ::testing::WithParamInterface<WakeCase>
{
};

TEST_P(PoWaitWakeTest, EndsWithTheRightStatusAndIsFreedAfterTheCallback)
{
    const WakeCase& c = GetParam();
    sim::pnp::Node node = node_;
    if (!c.canWake)
    {
        sim::pnp::DeviceDescription description = RootTestDevice(u"NOWAKE");
        // With neither a system state nor a device state to wake from, the request is completed
        // with an error instead of being held.
        description.capabilities.SystemWake = PowerSystemUnspecified;
        description.capabilities.DeviceWake = PowerDeviceUnspecified;
        node = sim::pnp::PlugRootDevice(description);
    }
    Callback callback;
    PIRP irp = nullptr;
    POWER_STATE wakeFrom;
    // A WAIT_WAKE request carries a system state in the union, not a device state.
    wakeFrom.SystemState = PowerSystemSleeping3;
    ASSERT_EQ(PoRequestPowerIrp(sim::pnp::Pdo(node), IRP_MN_WAIT_WAKE, wakeFrom, Callback::Routine, &callback,
                                &irp),
              STATUS_PENDING);
    // In the CannotWake case the callback has already run inside the request, so there is nothing
    // to hold, cancel or wake.
    if (c.canWake)
    {
        EXPECT_EQ(callback.calls, 0); // held by the bus
        EXPECT_EQ(sim::po::OutstandingPowerRequests(), 1u);
        if (c.cancel)
            EXPECT_TRUE(IoCancelIrp(irp));
        else
            EXPECT_TRUE(sim::pnp::SignalWake(node));
    }
    ASSERT_EQ(callback.calls, 1);
    EXPECT_EQ(callback.status.Status, c.expected);
    EXPECT_EQ(callback.minor, IRP_MN_WAIT_WAKE);
    EXPECT_EQ(sim::io::QueryIrpState(irp), sim::io::IrpState::Freed);
    // The ended request is no longer waiting, so a further wake signal finds nobody, whichever way
    // it ended.
    EXPECT_FALSE(sim::pnp::SignalWake(node));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoWaitWakeTest,
                         ::testing::Values(WakeCase{"Woken", true, false, STATUS_SUCCESS},
                                           WakeCase{"Cancelled", true, true, STATUS_CANCELLED},
                                           WakeCase{"CannotWake", false, false, STATUS_INVALID_DEVICE_STATE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoRequestTest, APendingWaitWakeEndsWhenTheDeviceIsUnplugged)
{
    Callback callback;
    POWER_STATE wakeFrom;
    wakeFrom.SystemState = PowerSystemSleeping3;
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_WAIT_WAKE, wakeFrom, Callback::Routine, &callback, nullptr),
              STATUS_PENDING);
    // Removal itself has to end the held request. Nobody cancels it here and no IRP pointer was
    // kept.
    sim::pnp::UnplugRootDevice(node_);
    ASSERT_EQ(callback.calls, 1);
    EXPECT_EQ(callback.status.Status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(PoRequestTest, PoSetPowerStateReturnsThePreviousStateAndIsRecorded)
{
    PDEVICE_OBJECT fdo = DeviceOf(node_, u"pnptest");
    sim::po::ClearPowerStateLog();
    // A started device is in D0. Each call returns what the one before had set, so the chain reads
    // D0, D1, D3.
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, Device(PowerDeviceD1)).DeviceState, PowerDeviceD0);
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, Device(PowerDeviceD3)).DeviceState, PowerDeviceD1);
    POWER_STATE sleeping;
    sleeping.SystemState = PowerSystemSleeping3;
    // The system state is tracked apart from the device state: the previous value is Working and
    // not D3, and the device state checked at the end is still D3.
    EXPECT_EQ(PoSetPowerState(fdo, SystemPowerState, sleeping).SystemState, PowerSystemWorking);
    std::vector<sim::po::PowerStateRecord> log = sim::po::PowerStateLog();
    ASSERT_EQ(log.size(), 3u);
    // The records are in call order, so log[1] is the move from D1 to D3 and log[2] the system
    // state.
    EXPECT_EQ(log[1].device, fdo);
    EXPECT_EQ(log[1].state.DeviceState, PowerDeviceD3);
    EXPECT_EQ(log[1].previous.DeviceState, PowerDeviceD1);
    EXPECT_EQ(log[2].type, SystemPowerState);
    EXPECT_EQ(sim::po::DeviceState(fdo), PowerDeviceD3);
}

TEST_F(PoRequestTest, PoCallDriverIsRecordedForEachDeviceTheIrpPasses)
{
    Callback callback;
    sim::pnp::ClearIrpLog();
    PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, Device(PowerDeviceD1), Callback::Routine, &callback, nullptr);
    std::vector<PDEVICE_OBJECT> passed;
    for (const auto& record : sim::pnp::IrpLog())
        if (record.origin == sim::pnp::IrpOrigin::PoCallDriver)
        {
            passed.push_back(record.device);
            EXPECT_EQ(record.pdo, pdo_);
            EXPECT_EQ(record.minor, IRP_MN_SET_POWER);
            EXPECT_EQ(record.powerState.DeviceState, PowerDeviceD1);
        }
    // Each record names the device the IRP was passed to. The filter upflt is missing because it
    // got the IRP from the power manager and not through PoCallDriver; it then passed it to
    // pnptest, which passed it to the PDO.
    EXPECT_THAT(passed, ::testing::ElementsAre(DeviceOf(node_, u"pnptest"), pdo_));
}

} // namespace
