// System sleep and wake as NDIS carries them to a miniport: the system power IRPs become device
// power requests for the adapter's stack; a miniport that stays initialised across a suspend is
// paused and told the device state with OID_PNP_SET_POWER, any other is halted and initialised
// again; OID_PNP_QUERY_POWER asks first and its failure vetoes the sleep.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/po.h"

namespace {

using namespace ndistest;
using sim::ndis::AdapterState;
using ::testing::ElementsAre;

class PowerTest : public NdisTest {
protected:
    // The lifecycle and power-OID calls of the log, in order.
    static std::vector<std::string> Calls()
    {
        std::vector<std::string> calls;
        // rfind with position 0 is a test for a prefix. None of the prefixes begins another, so an
        // entry is added at most once, and entries such as "direct oid" are left out.
        for (const std::string& entry : World::Get().TheLog())
            for (const char* prefix : {"initialize", "halt", "pause", "restart", "oid", "pnp event"})
                if (entry.rfind(prefix, 0) == 0)
                    calls.push_back(entry);
        return calls;
    }
};

TEST_F(PowerTest, MiniportThatStaysInitialisedIsPausedAndToldTheDeviceState)
{
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    // The order matters: the query comes first because it can still stop the sleep, and the
    // miniport is paused before it is told that its device goes to D3.
    EXPECT_THAT(Calls(), ElementsAre("oid query 0xFD010102 D3", "pause 0x00000002", "oid set 0xFD010101 D3"));
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Paused);
    EXPECT_EQ(sim::ndis::Info(adapter).devicePowerState, NdisDeviceStateD3);
    EXPECT_EQ(sim::po::DeviceState(sim::ndis::Info(adapter).fdo), PowerDeviceD3);

    World::Get().ClearLog();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    // Waking runs the other way round: the device is back in D0 before the data path restarts. No
    // initialise appears, since the miniport kept its state.
    EXPECT_THAT(Calls(), ElementsAre("oid set 0xFD010101 D0", "restart"));
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    EXPECT_EQ(sim::ndis::Info(adapter).devicePowerState, NdisDeviceStateD0);
}

TEST_F(PowerTest, MiniportWithoutNoHaltOnSuspendIsHaltedAndInitialisedAgain)
{
    // The flags are replaced as a whole, which leaves out the no-halt-on-suspend flag. This has to
    // happen before Plug, because the miniport reports its attributes while it initialises.
    Behave(u"ndis620").attributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    // The miniport is still asked first, but a halt takes the place of the OID that sets the power
    // state.
    EXPECT_THAT(Calls(), ElementsAre("oid query 0xFD010102 D3", "pause 0x00000002", "halt 2"));
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Halted);
    EXPECT_EQ(sim::ndis::Info(adapter).lastHaltAction, NdisHaltDevicePoweredDown);

    World::Get().ClearLog();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_THAT(Calls(), ElementsAre("initialize irql 0", "pnp event 5 profile 1", "restart"));
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    // One initialisation came from Plug and one from the wake, both counted on the same adapter
    // object.
    EXPECT_EQ(sim::ndis::Info(adapter).initializeCount, 2u);
}

TEST_F(PowerTest, FailedPowerQueryVetoesTheSleep)
{
    Behave(u"ndis620").oids[OID_PNP_QUERY_POWER] = {OidAnswer::Kind::Sync, NDIS_STATUS_NOT_ACCEPTED};
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    EXPECT_FALSE(NT_SUCCESS(sim::po::SetSystemPowerState(PowerSystemSleeping3)));
    // The query is the only call: after the veto the miniport is neither paused nor told a new
    // state, so there is nothing to undo.
    EXPECT_THAT(Calls(), ElementsAre("oid query 0xFD010102 D3"));
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    EXPECT_EQ(sim::ndis::Info(adapter).devicePowerState, NdisDeviceStateD0);
}

TEST_F(PowerTest, PowerOidsGoOnlyToMiniportsThatListThem)
{
    // Replacing the list leaves out both power OIDs.
    Behave(u"ndis620").supportedOids = {OID_GEN_SUPPORTED_LIST};
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    // The log is not cleared between sleep and wake, so this covers both. Pausing and restarting
    // do not depend on the list; just the OIDs are skipped.
    EXPECT_THAT(Calls(), ElementsAre("pause 0x00000002", "restart"));
}

TEST_F(PowerTest, SystemShutdownTellsTheMiniport)
{
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::po::SetSystemPowerState(PowerSystemShutdown), STATUS_SUCCESS);
    // Shutdown is counted on the adapter and logged by the miniport, so both sides of the call are
    // checked.
    EXPECT_EQ(sim::ndis::Info(adapter).shutdowns, 1u);
    EXPECT_THAT(World::Get().Logged("shutdown"), ElementsAre("shutdown 0"));
}

} // namespace
