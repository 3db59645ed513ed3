// System power transitions: QUERY_POWER then SET_POWER to every started stack through the drivers'
// own (here replaced) IRP_MJ_POWER entries, children before parents going to sleep and parents
// first on waking; a vetoed query; device IRPs a function driver requests on the way; a system
// SET_POWER a driver fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pnp_fixture.h"

namespace
{

using namespace pnptest;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAreArray;

// The tree: a root bus (its FDO under the upper filter "busflt") with one child ("pnpchild"),
// and after it a root device of its own ("pnptest"). Every one of them hooks IRP_MJ_POWER.
class PoSystemTest : public PnpTest
{
  protected:
    PoSystemTest()
    {
        // The bus driver has an entry of its own and its power entry is not hooked here, so pnpbus
        // appears in none of the expected lines; busflt above it stands for that stack.
        sim::pnp::RegisterDriverImage(u"pnpbus", BusDriverEntry);
        for (const char16_t* service : {u"busflt", u"pnpchild", u"pnptest"})
        {
            sim::pnp::RegisterDriverImage(service, TestDriverEntry);
            Behave(service).hookPower = true;
        }
        sim::pnp::DriverInstall child;
        child.service = u"pnpchild";
        child.classGuid = kTestClass;
        child.className = u"Ports";
        // Ties the hardware ID to a driver beforehand, so that the child reported by the bus in
        // Build gets pnpchild as its function driver.
        sim::pnp::AddInstall(u"PNPBUS\\CHILD1", child);
    }

    // Kept out of the constructor so that a test can first change how a driver behaves. The order
    // of plugging matters: the leaf comes after the bus and its child, which makes it the last in
    // tree order.
    void Build()
    {
        bus_ = sim::pnp::PlugRootDevice(RootTestDevice(u"BUS", {}, {u"busflt"}, u"pnpbus"));
        BusAddChild(DeviceOf(bus_, u"pnpbus"), u"CHILD1");
        leaf_ = sim::pnp::PlugRootDevice(RootTestDevice(u"PNPTEST"));
        // Starting the devices leaves events and records behind; without this the expected lists
        // would have to include them.
        World::Get().ClearSeen();
        sim::pnp::ClearIrpLog();
    }

    static std::vector<std::string> Hooked()
    {
        std::vector<std::string> hooked;
        // The event list holds other entries too. Searching backwards from position 0 can match
        // only at the start, so rfind acts as a test for the prefix.
        for (const auto& e : World::Get().Events())
            if (e.rfind("hook ", 0) == 0)
                hooked.push_back(e);
        return hooked;
    }

    sim::pnp::Node bus_ = nullptr;
    sim::pnp::Node leaf_ = nullptr;
};

// The exact reverse of the order below: the device plugged last goes to sleep first, and the child
// goes before the filter on its parent.
const char* const kChildrenFirst[] = {"pnptest", "pnpchild", "busflt"};
const char* const kParentsFirst[] = {"busflt", "pnpchild", "pnptest"};

// Takes the array by reference with its length, so an order that does not name exactly three
// services fails to compile. Each line must match the hook's text to the letter, for example "hook
// pnptest QUERY_POWER S3".
std::vector<std::string> Each(const char* const (&order)[3], const char* minor, const char* state)
{
    std::vector<std::string> lines;
    for (const char* service : order)
        lines.push_back(std::string("hook ") + service + " " + minor + " " + state);
    return lines;
}

// The whole round of queries precedes the first SET_POWER, since any driver may still veto. That
// gives six lines, three queries and then three sets.
std::vector<std::string> Down(const char* state)
{
    std::vector<std::string> lines = Each(kChildrenFirst, "QUERY_POWER", state);
    std::vector<std::string> sets = Each(kChildrenFirst, "SET_POWER", state);
    lines.insert(lines.end(), sets.begin(), sets.end());
    return lines;
}

// Waking is not open to a veto, so there is no query round, just three lines for S0.
std::vector<std::string> Up()
{
    return Each(kParentsFirst, "SET_POWER", "S0");
}

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TransitionCase
{
    const char* name;
    std::vector<SYSTEM_POWER_STATE> before; // transitions made first
    SYSTEM_POWER_STATE target;
    std::vector<std::string> hooked; // what the hooks saw during the last transition
};

class PoTransitionTest : public PoSystemTest, public ::testing::WithParamInterface<TransitionCase>
{
};

TEST_P(PoTransitionTest, SystemIrpsReachTheReplacedEntriesInTreeOrder)
{
    const TransitionCase& c = GetParam();
    Build();
    // A failed preparation would leave the system in another state than the case assumes, so the
    // test stops there.
    for (SYSTEM_POWER_STATE state : c.before)
        ASSERT_EQ(sim::po::SetSystemPowerState(state), STATUS_SUCCESS);
    // Forgets the preparing transitions, because the expected lines cover the last one alone.
    World::Get().ClearSeen();
    sim::pnp::ClearIrpLog();

    EXPECT_EQ(sim::po::SetSystemPowerState(c.target), STATUS_SUCCESS);
    EXPECT_EQ(sim::po::SystemState(), c.target);
    EXPECT_THAT(Hooked(), ElementsAreArray(c.hooked));
    // The manager sent each one to the top of its stack: one record per line the hooks saw.
    size_t sent = 0;
    for (const auto& record : sim::pnp::IrpLog())
        if (record.origin == sim::pnp::IrpOrigin::PowerManager)
        {
            EXPECT_EQ(record.status, STATUS_SUCCESS);
            // For records of the power manager this field holds the power type, which must be the
            // system type and not the device type.
            EXPECT_EQ(record.detail, (ULONG)SystemPowerState);
            ++sent;
        }
    // SleepS3 gives 6, WakeFromS3 gives 3 and SleepToHibernateWakesFirst gives 9: three sets to
    // S0, then three queries and three sets for S4.
    EXPECT_EQ(sent, c.hooked.size());
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, PoTransitionTest,
    ::testing::Values(TransitionCase{"SleepS3", {}, PowerSystemSleeping3, Down("S3")},
                      TransitionCase{"WakeFromS3", {PowerSystemSleeping3}, PowerSystemWorking, Up()},
                      TransitionCase{"Hibernate", {}, PowerSystemHibernate, Down("S4")},
                      TransitionCase{"Shutdown", {}, PowerSystemShutdown, Down("S5")},
                      TransitionCase{"SleepToHibernateWakesFirst",
                                     {PowerSystemSleeping3},
                                     PowerSystemHibernate,
                                     Then(Up(), Down("S4"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoSystemTest, AFailedQueryVetoesAndEveryoneQueriedHearsTheCurrentStateParentsFirst)
{
    // busflt is asked last on the way down, so by the time it refuses all three have been queried
    // and all three must be told that the system stays in S0.
    Behave(u"busflt").failQueryPower = STATUS_UNSUCCESSFUL;
    Build();
    EXPECT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::po::SystemState(), PowerSystemWorking);
    EXPECT_THAT(Hooked(), ElementsAreArray(Then(Each(kChildrenFirst, "QUERY_POWER", "S3"), Up())));
}

TEST_F(PoSystemTest, AFunctionDriverRequestsItsDeviceStateBeforeTheSystemIrpMovesOn)
{
    Behave(u"pnpchild").deviceIrps = true;
    Build();
    PDEVICE_OBJECT childFdo = DeviceOf(sim::pnp::Children(bus_)[0], u"pnpchild");
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    // The D3 line falls between the child's S3 line and that of busflt: the device request is
    // finished inside the child's handling of the system IRP, before the parent's turn comes.
    EXPECT_THAT(Hooked(), ElementsAreArray(Then(Each(kChildrenFirst, "QUERY_POWER", "S3"),
                                                {"hook pnptest SET_POWER S3", "hook pnpchild SET_POWER S3",
                                                 "hook pnpchild SET_POWER D3", "hook busflt SET_POWER S3"})));
    EXPECT_EQ(sim::po::DeviceState(childFdo), PowerDeviceD3);

    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(sim::po::DeviceState(childFdo), PowerDeviceD0);
    bool requested = false;
    // The log still holds the D3 request from going to sleep. Filtering on D0 picks out the one
    // made on waking, and the last match decides the result.
    for (const auto& record : sim::pnp::IrpLog())
        if (record.origin == sim::pnp::IrpOrigin::PowerRequest &&
            record.powerState.DeviceState == PowerDeviceD0)
            requested = record.status == STATUS_SUCCESS;
    EXPECT_TRUE(requested);
}

TEST_F(PoSystemTest, ADriverFailingASystemSetPowerIsReported)
{
    // Collects violations while it lives. Without it the default handler would stop the run at the
    // report this test is waiting for.
    Recorder recorder;
    Behave(u"busflt").failSystemSetPower = STATUS_DEVICE_POWER_FAILURE;
    Build();
    sim::po::SetSystemPowerState(PowerSystemSleeping3);
    ASSERT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_NE(recorder.First(Rule::ContractViolation)->message.find("SET_POWER"), std::string::npos);
}

TEST_F(PoSystemTest, OnlyStartedDevicesTakePart)
{
    Build();
    ASSERT_EQ(sim::pnp::StopDevice(leaf_), STATUS_SUCCESS);
    World::Get().ClearSeen();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping1), STATUS_SUCCESS);
    for (const auto& line : Hooked())
        EXPECT_EQ(line.find("pnptest"), std::string::npos) << line;
    // Two hooked services are left, pnpchild and busflt, each with one query and one set.
    EXPECT_EQ(Hooked().size(), 4u);
}

} // namespace
