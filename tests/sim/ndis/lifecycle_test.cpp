// An adapter's life as PnP and NDIS drive it: NDIS's FDO on the network PDO, initialisation
// with the interface's identity, the restart that follows, pause and restart by the seat, halt at
// removal, the surprise-removal event, stop and start again, hang checks and resets, shutdown.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/io_internal.h"
#include "sim/net/iphlp.h"

namespace {

using namespace ndistest;
using sim::ndis::Adapter;
using sim::ndis::AdapterState;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LifecycleTest : public NdisTest {};

// The log entries that are lifecycle calls, in order.
std::vector<std::string> LifecycleCalls()
{
    // An entry is kept when it begins with one of the prefixes. None of them begins another, so an
    // entry is added once at most. Sends, OIDs, hang checks and resets are left out, which lets
    // the tests compare the whole sequence exactly.
    std::vector<std::string> calls;
    for (const std::string& entry : World::Get().TheLog())
        for (const char* prefix : {"initialize", "halt", "pause", "restart", "pnp event", "shutdown"})
            if (entry.rfind(prefix, 0) == 0)
                calls.push_back(entry);
    return calls;
}

TEST_F(LifecycleTest, StartInitialisesOnNdissFdoAndRestartsTheAdapter)
{
    Adapter* adapter = Plug(u"ndis620");
    ASSERT_NE(adapter, nullptr);
    // Running is reached by the restart, not by initialisation, so the restart is the last of the
    // three calls.
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    EXPECT_THAT(LifecycleCalls(), ElementsAre("initialize irql 0", "pnp event 5 profile 1", "restart"));

    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    Miniport* m = MiniportOf(adapter);
    ASSERT_NE(m, nullptr);
    // NDIS's FDO sits on the PDO, and the miniport learns all three devices.
    EXPECT_EQ(info.pdo, sim::pnp::Pdo(node_));
    EXPECT_EQ(sim::io::AttachedTo(info.fdo), info.pdo);
    EXPECT_EQ(info.lower, info.pdo);
    EXPECT_EQ(m->pdo, info.pdo);
    EXPECT_EQ(m->fdo, info.fdo);
    EXPECT_EQ(m->lower, info.lower);
    // NDIS creates the device, but it belongs to the miniport's driver object. The configuration
    // fixture and the pended reset use this link to find the driver their calls are made for.
    EXPECT_EQ(info.fdo->DriverObject, sim::pnp::LoadedDriver(u"ndis620"));
    EXPECT_EQ(sim::io::DeviceName(info.fdo), u"\\Device\\" + sim::net::GuidText(info.netCfgInstanceId));
    // The init parameters carry the interface's identity and the adapter handle.
    EXPECT_EQ(m->init.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS);
    EXPECT_EQ(m->init.NetLuid.Value, info.luid.Value);
    EXPECT_EQ(m->init.IfIndex, info.ifIndex);
    EXPECT_EQ(m->handle, info.miniportHandle);
    EXPECT_EQ(info.miniportContext, m);
    // The 4 seconds registered here are the interval the hang check tests count with.
    EXPECT_EQ(info.registration.CheckForHangTimeInSeconds, 4u);
    EXPECT_EQ(info.general.MediaType, NdisMediumWirelessWan);
    EXPECT_EQ(info.supportedOids.size(), Behave(u"ndis620").supportedOids.size());
    // The link state the miniport indicated during initialisation is tracked.
    EXPECT_EQ(sim::ndis::LinkState(adapter).MediaConnectState, MediaConnectStateDisconnected);
}

// The interface NDIS registers for an adapter: a WWAN interface for NDIS 6.20, an Ethernet one for
// NDIS 6.0, or what the driver key's *IfType says; its instance id from the driver key, made once.
struct IdentityCase {
    const char* name;
    const char16_t* service;
    // Values in the driver key before the adapter starts; with none, NDIS chooses the type, index
    // and instance id itself.
    std::vector<sim::registry::Value> driverKey;
    USHORT ifType;
    ULONG luidIndex;
    std::u16string instanceId; // empty: NDIS makes one
};

class IdentityTest : public NdisTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, InterfaceComesFromTheDriverKey)
{
    const IdentityCase& c = GetParam();
    Adapter* adapter = Plug(c.service, u"NDISTEST", c.driverKey);
    ASSERT_NE(adapter, nullptr);
    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    EXPECT_EQ(info.luid.Info.IfType, c.ifType);
    EXPECT_EQ(info.luid.Info.NetLuidIndex, c.luidIndex);
    std::u16string driverKey = sim::pnp::DriverKeyPath(node_);
    // Read from the registry, not from the adapter, because the id must be stored there in either
    // case. A later start of the same device takes its identity from this key.
    std::optional<std::u16string> written = sim::registry::GetString(driverKey, u"NetCfgInstanceId");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, sim::net::GuidText(info.netCfgInstanceId));
    if (!c.instanceId.empty())
    {
        EXPECT_EQ(*written, c.instanceId);
    }
    // The index is stored next to the instance id, so the LUID can stay the same across a removal
    // and a new start.
    EXPECT_EQ(sim::registry::GetDword(driverKey, u"NetLuidIndex"), c.luidIndex);

    // The IP stack knows the interface while the adapter is initialised, and only then.
    bool found = false;
    // The interface is looked up by LUID, then its index and GUID are compared, so the IP stack
    // and NDIS must agree on all three.
    for (const sim::net::Interface& interface : sim::net::Interfaces())
        if (interface.luid.Value == info.luid.Value)
        {
            found = true;
            EXPECT_EQ(interface.index, info.ifIndex);
            EXPECT_TRUE(IsEqualGUID(interface.guid, info.netCfgInstanceId));
        }
    EXPECT_TRUE(found);
    // The lookup is repeated after a removal, because the interface has to leave the IP stack
    // along with the adapter.
    EXPECT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    EXPECT_FALSE(sim::net::HasInterface(info.luid));
}

// With an empty key the type follows the NDIS version and the index is 1. A value in the key
// overrides that, as a number or as decimal text: "243" turns the 6.0 miniport's Ethernet
// interface into IF_TYPE_WWANPP. FromTheInstall supplies all three values, and index 7 and the
// GUID must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityTest,
    ::testing::Values(
        IdentityCase{"Ndis620", u"ndis620", {}, IF_TYPE_WWANPP, 1, {}},
        IdentityCase{"Ndis60", u"ndis60", {}, IF_TYPE_ETHERNET_CSMACD, 1, {}},
        IdentityCase{"FromTheInstall",
                     u"ndis620",
                     {Text(u"NetCfgInstanceId", u"{0123ABCD-1111-2222-3333-456789ABCDEF}"), Dword(u"*IfType", 244),
                      Dword(u"NetLuidIndex", 7)},
                     IF_TYPE_WWANPP2,
                     7,
                     u"{0123ABCD-1111-2222-3333-456789ABCDEF}"},
        IdentityCase{"IfTypeAsText", u"ndis60", {Text(u"*IfType", u"243")}, IF_TYPE_WWANPP, 1, {}}),
    [](const auto& info) { return info.param.name; });

// Both adapters use the same service and no *IfType, so their interface types are equal and the
// LUIDs can differ only by index.
TEST_F(LifecycleTest, TwoAdaptersGetTheirOwnIdentity)
{
    Adapter* first = Plug(u"ndis620", u"NDISA");
    Adapter* second = Plug(u"ndis620", u"NDISB");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    sim::ndis::AdapterInfo a = sim::ndis::Info(first), b = sim::ndis::Info(second);
    EXPECT_NE(a.luid.Value, b.luid.Value);
    EXPECT_NE(a.ifIndex, b.ifIndex);
    EXPECT_FALSE(IsEqualGUID(a.netCfgInstanceId, b.netCfgInstanceId));
    EXPECT_EQ(sim::ndis::Adapters().size(), 2u);
}

TEST_F(LifecycleTest, SeatPausesAndRestarts)
{
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    EXPECT_EQ(sim::ndis::Pause(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Paused);
    // A second pause of a paused adapter does nothing.
    EXPECT_EQ(sim::ndis::Pause(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::Restart(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    EXPECT_THAT(LifecycleCalls(), ElementsAre("pause 0x00000001", "restart"));
}

// The seat's Pause waits for the pended handler to finish and then returns its final status, so
// the caller does not see a pending one.
TEST_F(LifecycleTest, PendedPauseEndsWithNdisMPauseComplete)
{
    Behave(u"ndis620").pendPause = true;
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    Miniport* m = MiniportOf(adapter);
    LONGLONG before = sim::clock::SinceBoot();
    // Started before Pause because Pause blocks this thread. A negative delay is relative, so the
    // completion comes 2 seconds on and the elapsed time below is exactly that.
    Thread completer([m] {
        LARGE_INTEGER delay{};
        delay.QuadPart = -2 * kSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        CompletePause(m);
    });
    EXPECT_EQ(sim::ndis::Pause(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Paused);
    EXPECT_EQ(sim::clock::SinceBoot() - before, 2 * kSecond);
    completer.Join();
    EXPECT_EQ(sim::ndis::Restart(adapter), NDIS_STATUS_SUCCESS);
}

TEST_F(LifecycleTest, RemovalPausesThenHaltsAsDisabled)
{
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    EXPECT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    // NDIS pauses a running adapter before it halts it. The log shows a different pause reason
    // from the 0x00000001 of a pause by the seat.
    EXPECT_THAT(LifecycleCalls(), ElementsAre("pause 0x00000080", "halt 0"));
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Removed);
    // The adapter block outlives the removal, so its counts and last halt action can still be
    // read. Only its FDO is gone, and nothing is attached to the PDO any more.
    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    EXPECT_EQ(info.haltCount, 1u);
    EXPECT_EQ(info.lastHaltAction, NdisHaltDeviceDisabled);
    EXPECT_EQ(info.fdo, nullptr);
    EXPECT_EQ(sim::pnp::Pdo(node_)->AttachedDevice, nullptr);

    // Started again: a new FDO and a new adapter block, initialised again.
    EXPECT_EQ(sim::pnp::StartDevice(node_), STATUS_SUCCESS);
    // The old block still exists, so the new one cannot share its address and comparing the
    // pointers is a sound test.
    Adapter* again = sim::ndis::FindAdapter(sim::pnp::Pdo(node_));
    ASSERT_NE(again, adapter);
    EXPECT_EQ(sim::ndis::State(again), AdapterState::Running);
    // It keeps the identity the driver key holds.
    EXPECT_TRUE(IsEqualGUID(sim::ndis::Info(again).netCfgInstanceId, info.netCfgInstanceId));
    EXPECT_EQ(sim::ndis::Info(again).luid.Value, info.luid.Value);
}

// The miniport hears of the loss first, through the event, and is then paused and halted as in an
// ordinary removal. The halt action is what tells the two apart: 3 here, 0 when the device is
// disabled.
TEST_F(LifecycleTest, SurpriseRemovalIsAPnpEventThenAHalt)
{
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    sim::pnp::UnplugRootDevice(node_);
    EXPECT_THAT(LifecycleCalls(), ElementsAre("pnp event 2", "pause 0x00000080", "halt 3"));
    sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
    EXPECT_TRUE(info.surpriseRemoved);
    EXPECT_EQ(info.lastHaltAction, NdisHaltDeviceSurpriseRemoved);
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Removed);
}

// A rebalance stops the device without removing it. In contrast to a removal and a new start, the
// adapter block stays the same and its initialisation count goes to 2.
TEST_F(LifecycleTest, StopHaltsAndStartInitialisesAgain)
{
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    EXPECT_EQ(sim::pnp::RebalanceDevice(node_), STATUS_SUCCESS);
    EXPECT_THAT(LifecycleCalls(),
                ElementsAre("pause 0x00000080", "halt 6", "initialize irql 0", "pnp event 5 profile 1", "restart"));
    EXPECT_EQ(sim::ndis::FindAdapter(sim::pnp::Pdo(node_)), adapter);
    EXPECT_EQ(sim::ndis::State(adapter), AdapterState::Running);
    EXPECT_EQ(sim::ndis::Info(adapter).initializeCount, 2u);
}

// A miniport that fails its initialisation gets no halt call, so it has to release by itself
// whatever it had acquired. No restart follows either, and no interface is left in the IP stack.
TEST_F(LifecycleTest, FailedInitialisationFailsTheStartWithoutAHalt)
{
    Behave(u"ndis620").initialize = NDIS_STATUS_RESOURCES;
    Adapter* adapter = Plug();
    // The plug still returns an adapter, because the block exists although its start failed; that
    // is how the failing status can be read below.
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(sim::pnp::State(node_), sim::pnp::NodeState::Failed);
    EXPECT_EQ(sim::pnp::Problem(node_), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(sim::ndis::Info(adapter).lastInitializeStatus, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(sim::ndis::Info(adapter).haltCount, 0u);
    EXPECT_THAT(LifecycleCalls(), ElementsAre("initialize irql 0"));
    EXPECT_FALSE(sim::net::HasInterface(sim::ndis::Info(adapter).luid));
}

TEST_F(LifecycleTest, HangChecksRunOnTheClockAndResetWhenTheyReportAHang)
{
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    // Cut to whole seconds because the log entries give their time that way.
    LONGLONG start = sim::clock::SinceBoot() / kSecond;
    sim::clock::SleepFor(9 * kSecond);
    std::vector<std::string> checks = World::Get().Logged("check for hang");
    // With checks every 4 seconds, 9 seconds hold two of them, at 4 and 8; the third is due at 12.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], "check for hang irql 2 at " + std::to_string(start + 4));
    EXPECT_EQ(checks[1], "check for hang irql 2 at " + std::to_string(start + 8));
    EXPECT_TRUE(World::Get().Logged("reset").empty());

    Behave(u"ndis620").hungOnce = true;
    // This sleep goes from second 9 to second 13 and so takes in the check at 12. That check
    // reports the hang once, which gives exactly one reset.
    sim::clock::SleepFor(4 * kSecond);
    EXPECT_EQ(World::Get().Logged("reset").size(), 1u);
    EXPECT_EQ(sim::ndis::Info(adapter).resets, 1u);
}

TEST_F(LifecycleTest, PendedResetCompletesWithNdisMResetComplete)
{
    Behave(u"ndis620").pendReset = true;
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    Miniport* m = MiniportOf(adapter);
    Thread completer([m] {
        sim::clock::SleepFor(kSecond);
        // This thread belongs to the test, so it has to enter the driver's scope itself before it
        // calls NDIS on the miniport's behalf.
        sim::verifier::DriverScope scope(m->fdo->DriverObject);
        NdisMResetComplete(m->handle, NDIS_STATUS_SUCCESS, FALSE);
    });
    // Blocks until the other thread completes the reset after one second; the 10 seconds are an
    // upper limit.
    EXPECT_EQ(sim::ndis::Reset(adapter, 10 * kSecond), NDIS_STATUS_SUCCESS);
}

TEST_F(LifecycleTest, NoHangChecksWithoutAHandlerOrWhenTurnedOff)
{
    Behave(u"ndis620").checkForHang = false;
    // A copy: changing hangChecks has no effect until SetConfig below, so checks are still on for
    // the first 18 seconds.
    sim::ndis::SeatConfig config = sim::ndis::Config();
    config.hangChecks = false;
    Plug(u"ndis620", u"NDISA");
    Behave(u"ndis60").checkForHang = true;
    Adapter* other = Plug(u"ndis60", u"NDISB");
    // 18 seconds hold the checks at 4, 8, 12 and 16. The 6.20 miniport was plugged without a
    // handler and adds none.
    sim::clock::SleepFor(18 * kSecond);
    EXPECT_EQ(World::Get().Logged("check for hang").size(), 4u); // only the 6.0 adapter's, every 4 s
    sim::ndis::SetConfig(config);
    // Another 20 seconds would bring five more checks; the count staying at 4 shows that turning
    // them off works on an adapter already running.
    sim::clock::SleepFor(20 * kSecond);
    EXPECT_EQ(sim::ndis::Info(other).hangChecks, 4u);
}

TEST_F(LifecycleTest, SystemShutdownCallsShutdownHandler)
{
    Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    World::Get().ClearLog();
    sim::ndis::Shutdown(adapter);
    // The shutdown handler is the only lifecycle call: the adapter is neither paused nor halted
    // first.
    EXPECT_THAT(LifecycleCalls(), ElementsAre("shutdown 0"));
    EXPECT_EQ(sim::ndis::Info(adapter).shutdowns, 1u);
}

TEST_F(LifecycleTest, WaitForAdapterFindsOneThatIsReady)
{
    // With no adapter plugged, the wait runs out and gives null.
    EXPECT_EQ(sim::ndis::WaitForAdapter(kSecond), nullptr);
    Adapter* plugged = nullptr;
    Thread plugger([&] { plugged = Plug(); });
    Adapter* found = sim::ndis::WaitForAdapter(10 * kSecond, u"ndis620");
    // Joined before the comparison because plugged is written by the other thread, and the wait
    // may find the adapter before Plug has returned.
    plugger.Join();
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(found, plugged);
}

} // namespace

namespace {

using namespace ndistest;

// The same walk through an adapter's life for a miniport of each NDIS version.
class BothVersionsTest : public NdisTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(BothVersionsTest, AnAdapterLivesAndDiesCleanly)
{
    const std::u16string service = GetParam();
    // Set before the plug so that the miniport starts with this answer in place.
    Behave(service).oids[0xFF000002] = {OidAnswer::Kind::Indicate};
    sim::ndis::Adapter* adapter = Plug(service);
    ASSERT_NE(adapter, nullptr);
    Miniport* m = MiniportOf(adapter);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sim::ndis::Info(adapter).ndisMinor, Behave(service).ndisMinor);

    // An OID answered at once, one answered by an indication.
    EXPECT_EQ(sim::ndis::QueryOid(adapter, OID_GEN_MEDIA_CONNECT_STATUS, 4, kSecond).status, NDIS_STATUS_SUCCESS);
    sim::ndis::OidRequest indicated;
    indicated.oid = 0xFF000002;
    sim::ndis::OidTicket ticket = sim::ndis::StartOid(adapter, indicated);
    // This status ends the request but is not its answer. The answer follows as a status
    // indication, and the code passed to WaitForAnswer has to match the indicated one.
    EXPECT_EQ(sim::ndis::WaitOid(ticket, kSecond).status, NDIS_STATUS_INDICATION_REQUIRED);
    IndicateAnswer(m, 0, 0x40041001, {1});
    EXPECT_TRUE(sim::ndis::WaitForAnswer(ticket, 0x40041001, kSecond).has_value());

    // A packet each way.
    sim::ndis::SendId id = sim::ndis::SendPacket(adapter, Bytes(100));
    EXPECT_EQ(sim::ndis::Completion(adapter, id)->status, NDIS_STATUS_SUCCESS);
    IndicateReceive(m, {Bytes(200)});
    EXPECT_EQ(sim::ndis::ReceiveCount(adapter), 1u);

    EXPECT_EQ(sim::ndis::Pause(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::Restart(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    // The counts are read after the removal: a single halt, and neither a send nor a receive left
    // with the other side.
    EXPECT_EQ(sim::ndis::Info(adapter).haltCount, 1u);
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter), 0u);
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter), 0u);
}

// Compared as strings because the parameter is a pointer, and comparing it with a literal would
// compare addresses.
INSTANTIATE_TEST_SUITE_P(Versions, BothVersionsTest, ::testing::Values(u"ndis60", u"ndis620"),
                         [](const auto& info) { return std::u16string(info.param) == u"ndis60" ? "Ndis60" : "Ndis620"; });

class DeviceControlTest : public NdisTest {};

TEST_F(DeviceControlTest, QueryGlobalStatsAsksTheMiniport)
{
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    PDEVICE_OBJECT fdo = sim::ndis::Info(adapter).fdo;
    // Sends one query to the adapter's FDO as an ordinary device control request. The event and
    // the status block are locals, so the lambda must not return while the request is pending. The
    // result comes from the status block, because the value IoCallDriver returns may be just
    // STATUS_PENDING, and the buffer is cut to the bytes the request reports.
    auto query = [fdo](NDIS_OID oid, ULONG length, std::vector<UCHAR>* out) {
        out->assign(length, 0);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_NDIS_QUERY_GLOBAL_STATS, fdo, &oid, sizeof oid, out->data(),
                                                 length, FALSE, &event, &iosb);
        NTSTATUS status = IoCallDriver(fdo, irp);
        if (status == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        out->resize(iosb.Information);
        return iosb.Status;
    };
    std::vector<UCHAR> out;
    // 64 bytes have room for 16 OIDs of 4 bytes, and the size returned is that of the miniport's
    // own list. The next query offers room for a single OID and is refused as too small.
    EXPECT_EQ(query(OID_GEN_SUPPORTED_LIST, 64, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.size(), Behave(u"ndis620").supportedOids.size() * sizeof(NDIS_OID));
    EXPECT_EQ(query(OID_GEN_SUPPORTED_LIST, 4, &out), STATUS_BUFFER_TOO_SMALL);
    // An OID the miniport does not support comes back with the NDIS status itself as the result of
    // the request.
    EXPECT_EQ(query(0xFF00FFFF, 4, &out), NDIS_STATUS_NOT_SUPPORTED);
    // The log entry shows that the supported list was asked of the miniport and not answered by
    // NDIS alone.
    EXPECT_THAT(World::Get().Logged("oid query"), ::testing::Contains("oid query 0x00010101"));
}

} // namespace
