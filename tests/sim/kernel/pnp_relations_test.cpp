// Bus relations: a bus driver's children appear after IoInvalidateDeviceRelations and are added and
// started like any device; missing ones are surprise-removed and removed; a bus's children are
// removed before the bus itself, whether it is unplugged or removed in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pnp_fixture.h"

namespace
{

using namespace pnptest;
using sim::pnp::NodeState;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plugs a root bus driven by pnpbus and checks what the PnP manager does as its children come and
// go. The constructor registers both driver images and the child installs before it plugs the bus,
// because plugging is what loads them. Tests change the children through BusAddChild and
// BusRemoveChild, which wait until the manager is idle, so expectations can follow at once.
// Results are read from the manager's IRP log, the requests the drivers recorded and the node
// states.
class PnpRelationsTest : public PnpTest
{
  protected:
    PnpRelationsTest()
    {
        sim::pnp::RegisterDriverImage(u"pnpbus", BusDriverEntry);
        sim::pnp::RegisterDriverImage(u"pnptest", TestDriverEntry);
        for (const char16_t* id : {u"PNPBUS\\CHILD1", u"PNPBUS\\CHILD2"})
        {
            sim::pnp::DriverInstall install;
            install.service = u"pnptest";
            install.classGuid = kTestClass;
            install.className = u"Ports";
            sim::pnp::AddInstall(id, install);
        }
        bus_ = sim::pnp::PlugRootDevice(RootTestDevice(u"BUS", {}, {}, u"pnpbus"));
        busFdo_ = DeviceOf(bus_, u"pnpbus");
    }

    // The PDOs the manager sent minor to, in order.
    static std::vector<PDEVICE_OBJECT> TargetsOf(UCHAR minor)
    {
        // Filtering on the manager as origin leaves out requests from other senders, and logging
        // by PDO gives one target per request however many drivers handle it.
        std::vector<PDEVICE_OBJECT> pdos;
        for (const auto& record : sim::pnp::IrpLog())
            if (record.origin == sim::pnp::IrpOrigin::PnpManager && record.major == IRP_MJ_PNP &&
                record.minor == minor)
                pdos.push_back(record.pdo);
        return pdos;
    }

    sim::pnp::Node bus_ = nullptr;
    PDEVICE_OBJECT busFdo_ = nullptr;
};

TEST_F(PnpRelationsTest, AChildAppearsIsStartedAndDisappearsThroughSurpriseRemovalAndRemove)
{
    Recorder recorder;
    // The bus is checked here because a fatal gtest assertion cannot be used in a constructor.
    ASSERT_EQ(sim::pnp::State(bus_), NodeState::Started);
    ASSERT_NE(busFdo_, nullptr);
    EXPECT_THAT(sim::pnp::Children(bus_), IsEmpty());

    BusAddChild(busFdo_, u"CHILD1");
    std::vector<sim::pnp::Node> children = sim::pnp::Children(bus_);
    ASSERT_EQ(children.size(), 1u);
    sim::pnp::Node child = children[0];
    // The path joins the two ids ChildPnp returns: device id PNPBUS\CHILD1 and instance id 1.
    EXPECT_EQ(sim::pnp::InstancePath(child), u"PNPBUS\\CHILD1\\1");
    EXPECT_EQ(sim::pnp::Parent(child), bus_);
    EXPECT_EQ(sim::pnp::State(child), NodeState::Started);
    EXPECT_THAT(PnpSeenBy(u"pnptest"), ElementsAre("START_DEVICE", "QUERY_CAPABILITIES",
                                                   "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS"));
    EXPECT_EQ(sim::registry::GetString(sim::pnp::EnumKeyPath(child), u"Service"), u"pnptest");

    // Without this the start requests would still head the list compared below.
    World::Get().ClearSeen();
    BusRemoveChild(busFdo_, u"CHILD1");
    EXPECT_THAT(PnpSeenBy(u"pnptest"), ElementsAre("SURPRISE_REMOVAL", "REMOVE_DEVICE"));
    // The node handle is still used for a state query after its device has been deleted.
    EXPECT_EQ(sim::pnp::State(child), NodeState::Deleted);
    EXPECT_THAT(sim::pnp::Children(bus_), IsEmpty());
    EXPECT_EQ(sim::pnp::LoadedDriver(u"pnptest"), nullptr);
    EXPECT_THAT(recorder.Violations(), IsEmpty());
}

TEST_F(PnpRelationsTest, ChildrenAreRemovedBeforeTheBusThatIsUnplugged)
{
    BusAddChild(busFdo_, u"CHILD1");
    BusAddChild(busFdo_, u"CHILD2");
    std::vector<sim::pnp::Node> children = sim::pnp::Children(bus_);
    ASSERT_EQ(children.size(), 2u);
    // The PDO addresses are taken while the devices exist; afterwards they are only compared, not
    // dereferenced.
    PDEVICE_OBJECT first = sim::pnp::Pdo(children[0]), second = sim::pnp::Pdo(children[1]);
    PDEVICE_OBJECT busPdo = sim::pnp::Pdo(bus_);
    sim::pnp::ClearIrpLog();

    sim::pnp::UnplugRootDevice(bus_);
    // Each list proves the order within one minor code only, not how surprise removals and removes
    // interleave.
    EXPECT_THAT(TargetsOf(IRP_MN_SURPRISE_REMOVAL), ElementsAre(first, second, busPdo));
    EXPECT_THAT(TargetsOf(IRP_MN_REMOVE_DEVICE), ElementsAre(first, second, busPdo));
    for (sim::pnp::Node node : {children[0], children[1], bus_})
        EXPECT_EQ(sim::pnp::State(node), NodeState::Deleted);
    EXPECT_EQ(sim::pnp::LoadedDriver(u"pnpbus"), nullptr);
}

TEST_F(PnpRelationsTest, AnOrderlyRemovalOfTheBusQueriesAndRemovesItsChildrenFirst)
{
    BusAddChild(busFdo_, u"CHILD1");
    sim::pnp::Node child = sim::pnp::Children(bus_)[0];
    PDEVICE_OBJECT childPdo = sim::pnp::Pdo(child), busPdo = sim::pnp::Pdo(bus_);
    sim::pnp::ClearIrpLog();

    EXPECT_EQ(sim::pnp::RemoveDevice(bus_), STATUS_SUCCESS);
    EXPECT_THAT(TargetsOf(IRP_MN_QUERY_REMOVE_DEVICE), ElementsAre(childPdo, busPdo));
    EXPECT_THAT(TargetsOf(IRP_MN_REMOVE_DEVICE), ElementsAre(childPdo, busPdo));
    EXPECT_THAT(TargetsOf(IRP_MN_SURPRISE_REMOVAL), IsEmpty());
    // The bus stays present and can start again; its old child went with the bus driver.
    EXPECT_EQ(sim::pnp::State(bus_), NodeState::Removed);
    EXPECT_EQ(sim::pnp::State(child), NodeState::Deleted);
    // The removal deleted the old bus FDO, so busFdo_ must not be used from here on; a restart
    // builds a new one.
    EXPECT_EQ(sim::pnp::StartDevice(bus_), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::State(bus_), NodeState::Started);
}

TEST_F(PnpRelationsTest, AVetoFromAChildCancelsTheRemovalOfTheWholeSubtree)
{
    BusAddChild(busFdo_, u"CHILD1");
    // Set after the child has started; DispatchPnp looks the behaviour up on each request, so it
    // applies to the next query.
    Behave(u"pnptest").failPnp[IRP_MN_QUERY_REMOVE_DEVICE] = STATUS_DEVICE_BUSY;
    sim::pnp::ClearIrpLog();
    EXPECT_EQ(sim::pnp::RemoveDevice(bus_), STATUS_DEVICE_BUSY);
    sim::pnp::Node child = sim::pnp::Children(bus_)[0];
    // The child is asked first and refuses, so the bus PDO never gets the query and needs no
    // cancel, while the refusing child does get one.
    EXPECT_THAT(TargetsOf(IRP_MN_QUERY_REMOVE_DEVICE), ElementsAre(sim::pnp::Pdo(child)));
    EXPECT_THAT(TargetsOf(IRP_MN_CANCEL_REMOVE_DEVICE), ElementsAre(sim::pnp::Pdo(child)));
    EXPECT_THAT(TargetsOf(IRP_MN_REMOVE_DEVICE), IsEmpty());
    EXPECT_EQ(sim::pnp::State(child), NodeState::Started);
    EXPECT_EQ(sim::pnp::State(bus_), NodeState::Started);
}

TEST_F(PnpRelationsTest, InvalidatingRelationsOfADeviceOutsideEveryStackIsReported)
{
    Recorder recorder;
    PDRIVER_OBJECT driver = Load(u"pnptest");
    PDEVICE_OBJECT loose = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &loose), STATUS_SUCCESS);
    IoInvalidateDeviceRelations(loose, BusRelations);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    // No node owns this device, so no REMOVE_DEVICE will arrive to delete it.
    IoDeleteDevice(loose);
}

} // namespace
