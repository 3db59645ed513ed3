// Pause and restart with sends outstanding, the hang check and reset, and device flow control of
// the uplink.
#include <gtest/gtest.h>

#include "life_fixture.h"
#include "sim/kernel/kernel.h"

namespace lifetest
{
namespace
{

TEST_F(LifeTest, PauseFailsWaitingSendsAndRestartLetsTheAdapterWorkAgain)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    SetDeviceFlowControl(true);
    std::vector<sim::ndis::SendId> ids = {sim::ndis::SendPacket(adapter_, Ipv4Packet(1)),
                                          sim::ndis::SendPacket(adapter_, Ipv4Packet(2))};
    ASSERT_EQ(sim::ndis::SendsOutstanding(adapter_), 2u);

    ASSERT_EQ(sim::ndis::Pause(adapter_), NDIS_STATUS_SUCCESS);
    // Pause returned only once nothing was pending.
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 0u);
    EXPECT_EQ(mp->PendingSendCount, 0);
    for (auto id : ids)
    {
        auto done = sim::ndis::Completion(adapter_, id);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->status, NDIS_STATUS_FAILURE);
    }
    EXPECT_TRUE(MPMAIN_IsPaused(mp));

    ASSERT_EQ(sim::ndis::Restart(adapter_), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(MPMAIN_IsPaused(mp));
    SetDeviceFlowControl(false);
    // The control plane runs again: a query that needs the modem is answered.
    sim::ndis::OidResult radio =
        sim::ndis::QueryOid(adapter_, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_RADIO_STATE), 10 * sim::clock::kSecond);
    EXPECT_TRUE(radio.completed);
    Stop();
}

TEST_F(LifeTest, FlowControlParksQueuedSendsAndReleaseWakesTheWorker)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    SetDeviceFlowControl(true);
    EXPECT_EQ(mp->DeviceFlowControl, 1);
    for (uint8_t i = 0; i < 3; ++i)
        sim::ndis::SendPacket(adapter_, Ipv4Packet(i));
    EXPECT_EQ(Count(&mp->HoldList, &mp->SendLock), 3u);
    EXPECT_EQ(Count(&mp->PendingSendList, &mp->SendLock), 0u);

    SetDeviceFlowControl(false);
    EXPECT_EQ(mp->DeviceFlowControl, 0);
    EXPECT_EQ(Count(&mp->HoldList, &mp->SendLock), 0u);
    // Released sends leave the driver: sent on, or failed by the data path, never held.
    EXPECT_TRUE(WaitUntil([this] { return sim::ndis::SendsOutstanding(adapter_) == 0; }));
    Stop();
}

TEST_F(LifeTest, HangChecksNeverReportAHangAndResetChangesNothing)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    const ULONG before = sim::ndis::Info(adapter_).hangChecks;
    initest::SleepFor(9 * sim::clock::kSecond);
    // One check every 4 s, none of them answered with a hang (that would have been a reset).
    EXPECT_GE(sim::ndis::Info(adapter_).hangChecks, before + 2);
    EXPECT_EQ(sim::ndis::Info(adapter_).resets, 0u);

    EXPECT_EQ(sim::ndis::Reset(adapter_, 5 * sim::clock::kSecond), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::Info(adapter_).resets, 1u);
    EXPECT_EQ(sim::ndis::State(adapter_), sim::ndis::AdapterState::Running);
    EXPECT_TRUE(ModemKnowsTheAdapter());
    Stop();
}

} // namespace
} // namespace lifetest
