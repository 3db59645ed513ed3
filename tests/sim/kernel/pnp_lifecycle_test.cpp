// The PnP manager's device lifecycle: driver loading, AddDevice in stack order, START and the
// queries after it, stop and orderly removal with their vetoes, surprise removal, failures of
// AddDevice and START, a pended START, and unloading once the last device is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pnp_fixture.h"
#include "sim/kernel/pool.h"

namespace
{

using namespace pnptest;
using sim::pnp::NodeState;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class PnpLifecycleTest : public PnpTest
{
  protected:
    PnpLifecycleTest()
    {
        // Registering all three images loads none of them. The device description decides which
        // ones a test uses, so tests with a plain RootTestDevice() run pnptest alone.
        for (const char16_t* service : {u"lowflt", u"pnptest", u"upflt"})
            sim::pnp::RegisterDriverImage(service, TestDriverEntry);
    }

    // A started three-driver stack, with what it saw so far forgotten.
    sim::pnp::Node PlugStack()
    {
        sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice(u"PNPTEST", {u"lowflt"}, {u"upflt"}));
        EXPECT_EQ(sim::pnp::State(node), NodeState::Started);
        // Two records are cleared: what the test drivers logged, events included, and what the
        // manager sent. Tests that expect exact lists after PlugStack depend on both being empty.
        World::Get().ClearSeen();
        sim::pnp::ClearIrpLog();
        return node;
    }
};

// The PnP IRPs the manager sent to the node's stack, as minor names.
std::vector<std::string> ManagerPnp(PDEVICE_OBJECT pdo)
{
    std::vector<std::string> names;
    // The log covers every node and sender. Filtering on origin and PDO keeps out, for example,
    // the relations query the root bus gets during an unplug.
    for (const auto& record : sim::pnp::IrpLog())
        if (record.origin == sim::pnp::IrpOrigin::PnpManager && record.pdo == pdo)
            names.push_back(sim::pnp::MinorName(record.major, record.minor));
    return names;
}

// Each minor as the three drivers of the stack see it, top first.
std::vector<std::string> ThroughStack(std::initializer_list<const char*> minors)
{
    // The outer loop runs over the minors, so one IRP passes all three drivers before the next
    // begins: {"STOP_DEVICE"} gives "upflt STOP_DEVICE", "pnptest STOP_DEVICE", "lowflt
    // STOP_DEVICE". It fits only IRPs that each driver passes down.
    std::vector<std::string> seen;
    for (const char* minor : minors)
        for (const char* service : {"upflt", "pnptest", "lowflt"})
            seen.push_back(std::string(service) + " " + minor);
    return seen;
}

TEST_F(PnpLifecycleTest, DriverEntryGetsTheServiceRegistryPathAndTheServiceKeyIsMade)
{
    // No device is plugged here, so the single event shows that loading runs DriverEntry without
    // any AddDevice.
    Load(u"pnptest");
    EXPECT_THAT(
        World::Get().Events(),
        ElementsAre("entry pnptest \\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\pnptest"));
    std::u16string key = std::u16string(sim::registry::kServices) + u"\\pnptest";
    EXPECT_EQ(sim::registry::GetDword(key, u"Type"), 1u);
    EXPECT_EQ(sim::registry::GetDword(key, u"Start"), 3u);
    EXPECT_EQ(sim::registry::GetString(key, u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\pnptest.sys");
    // Loading again gives the same driver object, without a second DriverEntry.
    EXPECT_EQ(Load(u"pnptest"), sim::pnp::LoadedDriver(u"pnptest"));
    EXPECT_EQ(World::Get().Events().size(), 1u);
}

// The stack's drivers come from the device's install or from values already in its Enum key.
struct StackSource
{
    const char* name;
    // True drops the install from the description and writes the same service and filters to the
    // Enum key instead; the expectations are the same for both sources.
    bool fromRegistry;
};

class PnpStackOrderTest : public PnpLifecycleTest, public ::testing::WithParamInterface<StackSource>
{
};

TEST_P(PnpStackOrderTest, AddDeviceRunsLowerFunctionUpperThenStartAndTheQueriesAfterIt)
{
    sim::pnp::DeviceDescription description = RootTestDevice(u"PNPTEST", {u"lowflt"}, {u"upflt"});
    if (GetParam().fromRegistry)
    {
        // The values must be there before the plug, under the very instance path the device will
        // get. Otherwise the manager would find neither an install nor a service for it.
        std::u16string key = std::u16string(sim::registry::kEnum) + u"\\ROOT\\PNPTEST\\0000";
        sim::registry::SetString(key, u"Service", u"pnptest");
        sim::registry::SetMultiString(key, u"LowerFilters", {u"lowflt"});
        sim::registry::SetMultiString(key, u"UpperFilters", {u"upflt"});
        sim::registry::SetString(key, u"ClassGUID", u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
        description.install.reset();
    }
    sim::pnp::Node node = sim::pnp::PlugRootDevice(description);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::State(node), NodeState::Started);
    EXPECT_EQ(sim::pnp::InstancePath(node), u"ROOT\\PNPTEST\\0000");

    std::vector<std::string> events = World::Get().Events();
    std::vector<std::string> adds;
    for (const auto& e : events)
        if (e.rfind("add ", 0) == 0)
            adds.push_back(e);
    EXPECT_THAT(adds, ElementsAre("add lowflt", "add pnptest", "add upflt"));

    // The stack is listed from the bottom: index 0 is the PDO, then one device per driver in
    // AddDevice order, since each attaches on top of the last. That makes 1 + 3 = 4.
    std::vector<PDEVICE_OBJECT> stack = sim::pnp::Stack(node);
    ASSERT_EQ(stack.size(), 4u);
    EXPECT_EQ(stack[1], DeviceOf(node, u"lowflt"));
    EXPECT_EQ(stack[2], DeviceOf(node, u"pnptest"));
    EXPECT_EQ(stack[3], DeviceOf(node, u"upflt"));

    // The manager sends eleven IRPs. The first seven go out before the drivers are attached, so
    // only the PDO answers them; the last four pass through the stack, and PnpSeen holds 4 x 3 =
    // 12 entries. Capabilities are asked for twice, the second time so that the drivers take part.
    EXPECT_THAT(ManagerPnp(stack[0]),
                ElementsAre("QUERY_ID", "QUERY_ID", "QUERY_CAPABILITIES", "QUERY_ID", "QUERY_ID",
                            "QUERY_DEVICE_TEXT", "QUERY_DEVICE_TEXT", "START_DEVICE", "QUERY_CAPABILITIES",
                            "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS"));
    EXPECT_THAT(PnpSeen(),
                ElementsAreArray(ThroughStack({"START_DEVICE", "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE",
                                               "QUERY_DEVICE_RELATIONS"})));
}

INSTANTIATE_TEST_SUITE_P(Sources, PnpStackOrderTest,
                         ::testing::Values(StackSource{"install", false}, StackSource{"registry", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpLifecycleTest, EveryPnpIrpArrivesWithStatusNotSupported)
{
    sim::pnp::Node node = PlugStack();
    sim::pnp::StopDevice(node);
    sim::pnp::StartDevice(node);
    sim::pnp::SendUsageNotification(node, DeviceUsageTypePaging, true);
    sim::pnp::UnplugRootDevice(node);
    size_t checked = 0;
    for (const Seen& seen : World::Get().SeenRequests())
        if (seen.major == IRP_MJ_PNP && seen.service == u"upflt")
        {
            EXPECT_EQ(seen.statusOnArrival, STATUS_NOT_SUPPORTED)
                << sim::pnp::MinorName(IRP_MJ_PNP, seen.minor);
            EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
            ++checked;
        }
    // The lower bound keeps the test from passing when the loop matched no request at all.
    EXPECT_GE(checked, 7u);
}

TEST_F(PnpLifecycleTest, CapabilitiesComeFromTheBusAndEveryDriverOfTheStackSeesThem)
{
    sim::pnp::DeviceDescription description = RootTestDevice(u"PNPTEST", {u"lowflt"}, {u"upflt"});
    description.capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    description.capabilities.SystemWake = PowerSystemSleeping1;
    description.capabilities.DeviceWake = PowerDeviceD1;
    sim::pnp::Node node = sim::pnp::PlugRootDevice(description);

    std::vector<std::string> caps;
    // The query sent before AddDevice finds no drivers, so each driver logs one line, from the
    // query that follows START.
    for (const auto& e : World::Get().Events())
        if (e.find(" caps ") != std::string::npos)
            caps.push_back(e);
    // Completion runs bottom-up: the lower filter reads them first, the upper filter last.
    EXPECT_THAT(caps, ElementsAre("lowflt caps S3=D2 wake=S1/D1", "pnptest caps S3=D2 wake=S1/D1",
                                  "upflt caps S3=D2 wake=S1/D1"));
    DEVICE_CAPABILITIES stored = sim::pnp::Capabilities(node);
    EXPECT_EQ(stored.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(stored.DeviceWake, PowerDeviceD1);
    // Size and Version must come back filled in as well as the bus's values, because drivers rely
    // on them to know the structure's layout.
    EXPECT_EQ(stored.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(stored.Version, 1);
}

// Stop and orderly removal, each with and without a veto from the function driver.
struct QueryCase
{
    const char* name;
    bool remove;
    bool veto;
    // The complete list in order, so a minor too many fails the case just as a missing one does.
    std::vector<std::string> seen;
    NodeState after;
};

class PnpQueryTest : public PnpLifecycleTest, public ::testing::WithParamInterface<QueryCase>
{
};

TEST_P(PnpQueryTest, AFailedQueryIsFollowedByItsCancel)
{
    const QueryCase& c = GetParam();
    sim::pnp::Node node = PlugStack();
    // Set after PlugStack, with the minor matching the operation under test. Only the query fails;
    // the cancel that follows still succeeds.
    if (c.veto)
        Behave(u"pnptest").failPnp[c.remove ? IRP_MN_QUERY_REMOVE_DEVICE : IRP_MN_QUERY_STOP_DEVICE] =
            STATUS_DEVICE_BUSY;
    NTSTATUS status = c.remove ? sim::pnp::RemoveDevice(node) : sim::pnp::StopDevice(node);
    EXPECT_EQ(status, c.veto ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
    EXPECT_THAT(PnpSeen(), ElementsAreArray(c.seen));
    EXPECT_EQ(sim::pnp::State(node), c.after);
}

// Takes the first list by value, so the copy can be extended and returned while the caller's list
// stays as it was.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// In the veto cases pnptest fails the query without passing it down, so lowflt never sees it. The
// cancel still goes through the whole stack, giving 2 + 3 = 5 entries, and a driver must accept a
// cancel for a query it never got.
INSTANTIATE_TEST_SUITE_P(
    Cases, PnpQueryTest,
    ::testing::Values(QueryCase{"Stop", false, false, ThroughStack({"QUERY_STOP_DEVICE", "STOP_DEVICE"}),
                                NodeState::Stopped},
                      QueryCase{"StopVetoed", false, true,
                                Join({"upflt QUERY_STOP_DEVICE", "pnptest QUERY_STOP_DEVICE"},
                                     ThroughStack({"CANCEL_STOP_DEVICE"})),
                                NodeState::Started},
                      QueryCase{"Remove", true, false, ThroughStack({"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"}),
                                NodeState::Removed},
                      QueryCase{"RemoveVetoed", true, true,
                                Join({"upflt QUERY_REMOVE_DEVICE", "pnptest QUERY_REMOVE_DEVICE"},
                                     ThroughStack({"CANCEL_REMOVE_DEVICE"})),
                                NodeState::Started}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpLifecycleTest, AStoppedDeviceStartsAgainAndARemovedOneIsAddedAndStartedAgain)
{
    sim::pnp::Node node = PlugStack();
    ASSERT_EQ(sim::pnp::StopDevice(node), STATUS_SUCCESS);
    // Without this the first entry would be QUERY_STOP_DEVICE from the stop, not the START checked
    // below.
    World::Get().ClearSeen();
    EXPECT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(PnpSeenBy(u"pnptest")[0], "START_DEVICE");
    EXPECT_EQ(sim::pnp::State(node), NodeState::Started);

    ASSERT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
    // Their last device gone, the drivers were unloaded; starting again loads and adds them anew.
    EXPECT_EQ(sim::pnp::LoadedDriver(u"pnptest"), nullptr);
    // Only the PDO is left. The node outlives an orderly removal because the bus still has the
    // device, and that is what lets StartDevice build the stack again.
    EXPECT_EQ(sim::pnp::Stack(node).size(), 1u);
    World::Get().ClearSeen();
    EXPECT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::State(node), NodeState::Started);
    EXPECT_EQ(sim::pnp::Stack(node).size(), 4u);
    std::vector<std::string> events = World::Get().Events();
    // An add event sets this apart from the restart after a stop, where the existing device
    // objects are simply started again.
    EXPECT_NE(std::find(events.begin(), events.end(), "add pnptest"), events.end());
}

TEST_F(PnpLifecycleTest, UnplugSendsSurpriseRemovalThenRemoveAndUnloadsTheDriversCleanly)
{
    // Created before the stack, so violations are collected from the first load to the last
    // unload.
    Recorder recorder;
    sim::pnp::Node node = PlugStack();
    // Taken now because Pdo(node) is null after the unplug. From then on the pointer only serves
    // to match log records and must not be dereferenced.
    PDEVICE_OBJECT pdo = sim::pnp::Pdo(node);
    sim::pnp::UnplugRootDevice(node);
    // The surprise removal reaches all three drivers before the remove starts at the top, and no
    // query comes first: a device that is gone cannot be kept by a veto.
    EXPECT_THAT(PnpSeen(), ElementsAreArray(ThroughStack({"SURPRISE_REMOVAL", "REMOVE_DEVICE"})));
    // The root bus was asked for its children, found the device missing and removed it.
    EXPECT_THAT(ManagerPnp(sim::pnp::Pdo(sim::pnp::RootNode())), ElementsAre("QUERY_DEVICE_RELATIONS"));
    EXPECT_THAT(ManagerPnp(pdo), ElementsAre("SURPRISE_REMOVAL", "REMOVE_DEVICE"));
    EXPECT_EQ(sim::pnp::State(node), NodeState::Deleted);
    EXPECT_EQ(sim::pnp::Pdo(node), nullptr);
    std::vector<std::string> events = World::Get().Events();
    EXPECT_THAT(events, ElementsAre("unload lowflt", "unload pnptest", "unload upflt"));
    EXPECT_THAT(recorder.Violations(), IsEmpty());
}

TEST_F(PnpLifecycleTest, AFailedStartIsFollowedByRemoveAndLeavesTheNodeFailed)
{
    Behave(u"pnptest").failPnp[IRP_MN_START_DEVICE] = STATUS_DEVICE_POWER_FAILURE;
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice(u"PNPTEST", {u"lowflt"}, {u"upflt"}));
    EXPECT_EQ(sim::pnp::State(node), NodeState::Failed);
    EXPECT_EQ(sim::pnp::Problem(node), STATUS_DEVICE_POWER_FAILURE);
    // pnptest fails the START without passing it down, so lowflt gets a REMOVE_DEVICE with no
    // START before it. A driver's remove path must therefore work for a device that never started.
    EXPECT_THAT(PnpSeen(), ElementsAre("upflt START_DEVICE", "pnptest START_DEVICE", "upflt REMOVE_DEVICE",
                                       "pnptest REMOVE_DEVICE", "lowflt REMOVE_DEVICE"));
    EXPECT_EQ(sim::pnp::Stack(node).size(), 1u);
}

TEST_F(PnpLifecycleTest, AFailedAddDeviceRemovesTheDriversAlreadyAddedAndNothingStarts)
{
    Behave(u"pnptest").addDevice = STATUS_INSUFFICIENT_RESOURCES;
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice(u"PNPTEST", {u"lowflt"}, {u"upflt"}));
    EXPECT_EQ(sim::pnp::State(node), NodeState::Failed);
    EXPECT_EQ(sim::pnp::Problem(node), STATUS_INSUFFICIENT_RESOURCES);
    // AddDevice runs from the bottom up: lowflt has attached, pnptest fails and upflt's turn never
    // comes. The remove therefore has a single driver to visit.
    EXPECT_THAT(PnpSeen(), ElementsAre("lowflt REMOVE_DEVICE"));
    std::vector<std::string> events = World::Get().Events();
    EXPECT_EQ(std::find(events.begin(), events.end(), "add upflt"), events.end());
}

TEST_F(PnpLifecycleTest, ADeviceWithoutAnInstallOrWithAMissingDriverFails)
{
    sim::pnp::DeviceDescription uninstalled = RootTestDevice(u"NODRIVER");
    uninstalled.install.reset();
    sim::pnp::Node first = sim::pnp::PlugRootDevice(uninstalled);
    EXPECT_EQ(sim::pnp::State(first), NodeState::Failed);
    // Two failures that look alike are told apart by Problem: STATUS_NOT_FOUND when no install
    // matches the device, STATUS_OBJECT_NAME_NOT_FOUND when the install names a service whose
    // image was never registered.
    EXPECT_EQ(sim::pnp::Problem(first), STATUS_NOT_FOUND);
    EXPECT_EQ(sim::registry::GetDword(sim::pnp::EnumKeyPath(first), u"ConfigFlags"), 0x40u);

    sim::pnp::Node second = sim::pnp::PlugRootDevice(RootTestDevice(u"NOIMAGE", {}, {}, u"absent"));
    EXPECT_EQ(sim::pnp::State(second), NodeState::Failed);
    EXPECT_EQ(sim::pnp::Problem(second), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpLifecycleTest, AnInstallRegisteredForAnIdMatchesTheFirstIdThatHasOne)
{
    sim::pnp::DriverInstall generic;
    generic.service = u"pnptest";
    generic.classGuid = kTestClass;
    generic.className = u"Ports";
    generic.friendlyName = u"Generic port";
    // The install is tied to an ID instead of a device. The device carries its IDs in upper case,
    // so the match ignores case, and MatchingDeviceId keeps the spelling registered here.
    sim::pnp::AddInstall(u"pnptest_generic", generic);
    sim::pnp::DeviceDescription description = RootTestDevice(u"MATCHED");
    description.install.reset();
    sim::pnp::Node node = sim::pnp::PlugRootDevice(description);
    EXPECT_EQ(sim::pnp::State(node), NodeState::Started);
    std::u16string key = sim::pnp::EnumKeyPath(node);
    EXPECT_EQ(sim::registry::GetString(key, u"FriendlyName"), u"Generic port");
    EXPECT_EQ(sim::registry::GetString(sim::pnp::DriverKeyPath(node), u"MatchingDeviceId"),
              u"pnptest_generic");
}

TEST_F(PnpLifecycleTest, AStartThePendingDriverCompletesLaterIsWaitedFor)
{
    KEVENT pended;
    KeInitializeEvent(&pended, NotificationEvent, FALSE);
    // Must be set before the plug, which sends the START the driver is to hold.
    Behave(u"pnptest").pendStart = true;
    LONGLONG before = sim::clock::SinceBoot();
    PDEVICE_OBJECT fdo = nullptr;
    // PlugRootDevice does not return until the START is complete, so the completion has to come
    // from a second thread that is already running when the plug begins.
    Thread completer(
        [&]
        {
            // Wait until the function driver holds the START, let five seconds pass, complete it.
            for (;;)
            {
                // The node, the function device and the pended IRP come into being one after the
                // other, so each round looks them up afresh and checks them in that order before
                // reading the extension.
                sim::pnp::Node node = sim::pnp::FindNode(u"ROOT\\PNPTEST\\0000");
                fdo = node ? DeviceOf(node, u"pnptest") : nullptr;
                // The other thread writes this pointer; the volatile read makes each round fetch
                // it again.
                if (fdo && ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(
                               &static_cast<pnptest::TestDevice*>(fdo->DeviceExtension)->pendingStart)))
                    break;
                LARGE_INTEGER tick;
                // A negative value is a delay relative to now, a positive one would be an absolute
                // time. The sleep also lets the plugging thread get on.
                tick.QuadPart = -10 * sim::clock::kMillisecond;
                KeDelayExecutionThread(KernelMode, FALSE, &tick);
            }
            LARGE_INTEGER delay;
            delay.QuadPart = -5 * sim::clock::kSecond;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            CompletePendingStart(fdo);
        });
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice(u"PNPTEST", {u"lowflt"}, {u"upflt"}));
    // The thread works on this function's locals by reference, so it must end before they go out
    // of scope.
    completer.Join();
    EXPECT_EQ(sim::pnp::State(node), NodeState::Started);
    EXPECT_GE(sim::clock::SinceBoot() - before, 5 * sim::clock::kSecond);
    // The lower filter saw the START only once the function driver passed it on.
    EXPECT_THAT(PnpSeenBy(u"lowflt"), ::testing::Contains("START_DEVICE"));
}

TEST_F(PnpLifecycleTest, UsageNotificationsGoDownTheWholeStack)
{
    sim::pnp::Node node = PlugStack();
    EXPECT_EQ(sim::pnp::SendUsageNotification(node, DeviceUsageTypeHibernation, true), STATUS_SUCCESS);
    EXPECT_THAT(PnpSeen(), ElementsAreArray(ThroughStack({"DEVICE_USAGE_NOTIFICATION"})));
    const auto log = sim::pnp::IrpLog();
    ASSERT_FALSE(log.empty());
    // The last record in the log is the notification itself, and for this minor its detail holds
    // the usage type.
    EXPECT_EQ(log.back().detail, (ULONG)DeviceUsageTypeHibernation);
    EXPECT_EQ(log.back().status, STATUS_SUCCESS);
}

// Whether the driver waits for an explicit unload once its last device is gone.
struct UnloadCase
{
    const char* name;
    // False keeps the driver loaded after its last device has gone, unless an unload was asked
    // for.
    bool unloadWhenUnused;
    bool askFirst; // UnloadDriver while the device is still there
    bool unloadedAfterUnplug;
};

class PnpUnloadTest : public PnpLifecycleTest, public ::testing::WithParamInterface<UnloadCase>
{
};

TEST_P(PnpUnloadTest, DriverUnloadRunsOnlyOnceNoDeviceObjectRemains)
{
    const UnloadCase& c = GetParam();
    sim::pnp::SetUnloadWhenUnused(c.unloadWhenUnused);
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    if (c.askFirst)
    {
        // The refused request is not forgotten: in AskedWhileBusy the driver goes away at the
        // unplug although unloading when unused is off.
        EXPECT_EQ(sim::pnp::UnloadDriver(u"pnptest"), STATUS_DEVICE_BUSY);
    }
    std::vector<std::string> events = World::Get().Events();
    EXPECT_EQ(std::find(events.begin(), events.end(), "unload pnptest"), events.end());
    sim::pnp::UnplugRootDevice(node);
    EXPECT_EQ(sim::pnp::LoadedDriver(u"pnptest") == nullptr, c.unloadedAfterUnplug);
    if (!c.unloadedAfterUnplug)
    {
        EXPECT_EQ(sim::pnp::UnloadDriver(u"pnptest"), STATUS_SUCCESS);
    }
    events = World::Get().Events();
    // One unload on each path: at the unplug in WhenUnused and AskedWhileBusy, through the
    // explicit call above in Kept. After that the driver is no longer known by name, so another
    // request finds nothing.
    EXPECT_EQ(std::count(events.begin(), events.end(), "unload pnptest"), 1);
    EXPECT_EQ(sim::pnp::UnloadDriver(u"pnptest"), STATUS_OBJECT_NAME_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Cases, PnpUnloadTest,
                         ::testing::Values(UnloadCase{"WhenUnused", true, false, true},
                                           UnloadCase{"AskedWhileBusy", false, true, true},
                                           UnloadCase{"Kept", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpLifecycleTest, ADriverThatLeaksPoolIsReportedAtItsUnload)
{
    Recorder recorder;
    Behave(u"pnptest").leakAtUnload = true;
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    // Read before the unplug, because LoadedDriver finds nothing after it. The report is then
    // compared with this address only.
    PDRIVER_OBJECT driver = sim::pnp::LoadedDriver(u"pnptest");
    sim::pnp::UnplugRootDevice(node);
    ASSERT_EQ(recorder.Count(Rule::PoolLeak), 1u);
    EXPECT_EQ(recorder.First(Rule::PoolLeak)->object, driver);
    EXPECT_NE(recorder.First(Rule::PoolLeak)->message.find("Leak"), std::string::npos)
        << recorder.First(Rule::PoolLeak)->message;
    // Free it, so the kernel's own teardown has nothing to report.
    for (const auto& block : sim::pool::LiveBlocks())
        if (block.tag == 'kaeL')
            ExFreePool(const_cast<void*>(block.address));
}

TEST_F(PnpLifecycleTest, ARemoveHeldPastTheWatchdogIsReportedAndStillWaitedFor)
{
    Recorder recorder;
    // The hold of 90 seconds outlasts the watchdog's 60, so the report comes while the remove is
    // still pending. The elapsed time shows that the manager waited on to the end, and the count
    // that it reported once.
    sim::pnp::SetIrpWatchdog(60);
    Behave(u"pnptest").holdRemoveSeconds = 90;
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    LONGLONG before = sim::clock::SinceBoot();
    sim::pnp::UnplugRootDevice(node);
    EXPECT_GE(sim::clock::SinceBoot() - before, 90 * sim::clock::kSecond);
    ASSERT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_NE(recorder.First(Rule::ContractViolation)->message.find("REMOVE_DEVICE"), std::string::npos);
    EXPECT_EQ(sim::pnp::State(node), NodeState::Deleted);
}

} // namespace
