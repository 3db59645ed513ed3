// Miniport driver registration: the characteristics' header, revision, size, version and
// handlers are checked against the configured system (NDIS 6.20 needs OS 6.1); a registered
// driver has NDIS's whole dispatch table, AddDevice and unload; a driver that hooks the power
// entry passes IRPs on to NDIS's handler; the version NDIS reports follows the system.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/po.h"
#include "sim/ndis/ndis_internal.h"

namespace {

using namespace ndistest;
using ::testing::Contains;
using ::testing::ElementsAre;

struct RegistrationCase {
    const char* name;
    ULONG osMinor;
    UCHAR ndisMinor;
    std::function<void(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&)> edit;
    NDIS_STATUS expected;
};

class RegistrationTest : public NdisTest, public ::testing::WithParamInterface<RegistrationCase> {
protected:
    RegistrationTest() : NdisTest(OsVersion(6, GetParam().osMinor)) {}
};

TEST_P(RegistrationTest, CharacteristicsAreChecked)
{
    const RegistrationCase& c = GetParam();
    Behave(u"ndis620").ndisMinor = c.ndisMinor;
    Behave(u"ndis620").characteristics = c.edit;
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = sim::pnp::LoadDriver(u"ndis620", TestMiniportEntry, &driver);
    EXPECT_EQ(World::Get().Registered(u"ndis620").first, c.expected);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(sim::ndis::DriverHandle(u"ndis620") != nullptr, c.expected == NDIS_STATUS_SUCCESS);
    // SetOptions runs only for a registration that passed the checks.
    EXPECT_EQ(World::Get().Logged("set options").size(), c.expected == NDIS_STATUS_SUCCESS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationTest,
    ::testing::Values(
        RegistrationCase{"Ndis60OnOs60", 0, 0, nullptr, NDIS_STATUS_SUCCESS},
        RegistrationCase{"Ndis60OnOs61", 1, 0, nullptr, NDIS_STATUS_SUCCESS},
        RegistrationCase{"Ndis620OnOs61", 1, 20, nullptr, NDIS_STATUS_SUCCESS},
        RegistrationCase{"Ndis620OnOs62", 2, 20, nullptr, NDIS_STATUS_SUCCESS},
        RegistrationCase{"Ndis620OnOs60", 0, 20, nullptr, NDIS_STATUS_BAD_VERSION},
        RegistrationCase{"Major5", 1, 0, [](auto& c) { c.MajorNdisVersion = 5; }, NDIS_STATUS_BAD_VERSION},
        RegistrationCase{"Minor10", 1, 0, [](auto& c) { c.MinorNdisVersion = 10; }, NDIS_STATUS_BAD_VERSION},
        RegistrationCase{"WrongType", 1, 20, [](auto& c) { c.Header.Type = NDIS_OBJECT_TYPE_FILTER_DRIVER_CHARACTERISTICS; },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"RevisionZero", 1, 0, [](auto& c) { c.Header.Revision = 0; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"Revision1TooSmall", 1, 0, [](auto& c) { c.Header.Size = 0x80; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"Revision2TooSmall", 1, 20, [](auto& c) { c.Header.Size = 0x88; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"Ndis620InARevision1Record", 1, 20,
                         [](auto& c) {
                             c.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
                             c.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
                         },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"NoSendHandler", 1, 20, [](auto& c) { c.SendNetBufferListsHandler = nullptr; },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"NoCancelOidHandler", 1, 0, [](auto& c) { c.CancelOidRequestHandler = nullptr; },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"DirectWithoutItsCancel", 1, 20, [](auto& c) { c.CancelDirectOidRequestHandler = nullptr; },
                         NDIS_STATUS_BAD_CHARACTERISTICS}),
    [](const auto& info) { return info.param.name; });

class RegisteredTest : public NdisTest {};

TEST_F(RegisteredTest, NdisFillsTheWholeDispatchTable)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(sim::pnp::LoadDriver(u"ndis620", TestMiniportEntry, &driver), STATUS_SUCCESS);
    PDRIVER_DISPATCH before[IRP_MJ_MAXIMUM_FUNCTION + 1];
    memcpy(before, driver->MajorFunction, sizeof before);
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        EXPECT_NE(driver->MajorFunction[major], nullptr) << "major " << major;
    EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], driver->MajorFunction[IRP_MJ_READ]);
    EXPECT_NE(driver->MajorFunction[IRP_MJ_POWER], driver->MajorFunction[IRP_MJ_READ]);
    EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
    EXPECT_NE(driver->DriverUnload, nullptr);
    EXPECT_THAT(World::Get().TheLog(), ElementsAre("set options", "register 0x00000000"));
}

TEST_F(RegisteredTest, UnloadCallsTheMiniportWhichDeregisters)
{
    Plug();
    ASSERT_NE(sim::ndis::DriverHandle(u"ndis620"), nullptr);
    ASSERT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    // The PnP manager unloads a driver whose last device went.
    EXPECT_EQ(sim::pnp::LoadedDriver(u"ndis620"), nullptr);
    EXPECT_THAT(World::Get().TheLog(), Contains("unload"));
    EXPECT_EQ(sim::ndis::DriverHandle(u"ndis620"), nullptr);
}

TEST_F(RegisteredTest, InjectedRegistrationFailureReachesDriverEntry)
{
    sim::ndis::FailNext(sim::ndis::Call::RegisterMiniportDriver, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(sim::pnp::LoadDriver(u"ndis620", TestMiniportEntry), NDIS_STATUS_RESOURCES);
    // Only the next call fails.
    EXPECT_EQ(sim::pnp::LoadDriver(u"ndis620", TestMiniportEntry), STATUS_SUCCESS);
}

TEST_F(RegisteredTest, AHookedPowerEntryPassesIrpsOnToNdis)
{
    Behave(u"ndis620").hookPower = true;
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    std::vector<std::string> hooked = World::Get().Logged("power hook");
    EXPECT_THAT(hooked, Contains("power hook SET_POWER system 4"));
    EXPECT_THAT(hooked, Contains("power hook SET_POWER device 4"));
    // NDIS's handler behind the hook did its work: the adapter is in D3.
    EXPECT_EQ(sim::ndis::Info(adapter).devicePowerState, NdisDeviceStateD3);
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::Info(adapter).devicePowerState, NdisDeviceStateD0);
}

// The NDIS version the system reports, by OS version.
struct VersionCase {
    ULONG osMajor, osMinor;
    UINT version;
};

class VersionTest : public NdisTest, public ::testing::WithParamInterface<VersionCase> {
protected:
    VersionTest() : NdisTest(OsVersion(GetParam().osMajor, GetParam().osMinor)) {}
};

TEST_P(VersionTest, FollowsTheOs) { EXPECT_EQ(NdisGetVersion(), GetParam().version); }

INSTANTIATE_TEST_SUITE_P(Cases, VersionTest,
                         ::testing::Values(VersionCase{6, 0, 0x00060000}, VersionCase{6, 1, 0x00060014},
                                           VersionCase{6, 2, 0x0006001E}, VersionCase{6, 3, 0x00060028},
                                           VersionCase{10, 0, 0x00060032}));

// A machine of its own, outside the test runner's fixture.
struct OwnMachine : NdisTest {
    using NdisTest::Plug;
    void TestBody() override {}
};

// NDIS remembers the handle a thread found last; an adapter of a machine that has shut down is
// no adapter of the next one, even to the thread that found it.
TEST(AdapterHandleTest, AHandleOfAnEarlierMachineNamesNothingOnTheNext)
{
    NDIS_HANDLE handle = nullptr;
    {
        OwnMachine first;
        handle = first.Plug();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(sim::ndis::FindAdapterHandle(handle), handle);
        EXPECT_EQ(sim::ndis::FindAdapterHandle(handle), handle); // as found before
    }
    OwnMachine next;
    EXPECT_EQ(sim::ndis::FindAdapterHandle(handle), nullptr);
}

} // namespace
