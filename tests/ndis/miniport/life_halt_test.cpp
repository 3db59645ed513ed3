// Halt and surprise removal at the points of an adapter's life where something is outstanding:
// idle, with sends held, with OIDs waiting for the modem, and during the RPX bring-up. Each ends
// with the machine's shutdown, whose verifier checks find nothing left behind.
#include <gtest/gtest.h>

#include "life_fixture.h"
#include "sim/kernel/kernel.h"
#include "sim/modem/faults.h"

namespace lifetest
{
namespace
{

constexpr LONGLONG kWait = 10 * sim::clock::kSecond;

// The modem keeps every answer back, so every request that needs one stays pending.
void HoldAllAnswers(sim::modem::Modem& modem)
{
    sim::modem::ResponseFault hold;
    hold.action = sim::modem::ResponseAction::Hold;
    hold.count = 0;
    modem.usb().AddFault(hold);
}

bool Gone(sim::ndis::Adapter* adapter)
{
    const auto state = sim::ndis::State(adapter);
    return state == sim::ndis::AdapterState::Halted || state == sim::ndis::AdapterState::Removed;
}

TEST_F(LifeTest, HaltWhenIdleDropsDtrAndTheModemReleasesTheClients)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    for (uint8_t service : initest::kAdapterServices)
        ASSERT_FALSE(Modem().control().Clients(service).empty());

    ASSERT_EQ(RemoveAdapter(), STATUS_SUCCESS);
    EXPECT_TRUE(Gone(adapter_));
    EXPECT_EQ(sim::ndis::Info(adapter_).haltCount, 1u);
    // Dropping DTR is how the function's clients go: none is left at the modem.
    for (uint8_t service : initest::kAdapterServices)
        EXPECT_TRUE(Modem().control().Clients(service).empty()) << "service " << int(service);
    Stop();
}

TEST_F(LifeTest, HaltFailsHeldSendsOnce)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    SetDeviceFlowControl(true);
    std::vector<sim::ndis::SendId> ids;
    for (uint8_t i = 0; i < 3; ++i)
        ids.push_back(sim::ndis::SendPacket(adapter_, Ipv4Packet(i)));
    EXPECT_EQ(Count(&mp->HoldList, &mp->SendLock), 3u);

    ASSERT_EQ(RemoveAdapter(), STATUS_SUCCESS);
    for (auto id : ids)
    {
        auto done = sim::ndis::Completion(adapter_, id);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->status, NDIS_STATUS_FAILURE);
    }
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 0u);
    EXPECT_EQ(sim::ndis::SendCompletions(adapter_).size(), ids.size());
    Stop();
}

struct RemovalCase
{
    const char* name;
    bool surprise; // unplug the modem instead of an orderly removal
};

class LifeRemovalTest : public LifeTest, public ::testing::WithParamInterface<RemovalCase>
{
  protected:
    void Remove()
    {
        if (GetParam().surprise)
            UnplugModem();
        else
            ASSERT_EQ(RemoveAdapter(), STATUS_SUCCESS);
    }
};

// NDIS halts an adapter only once its OIDs are done; a surprise removal is where the driver
// itself ends the requests the modem will never answer.
TEST_F(LifeTest, SurpriseRemovalAbortsPendingOidsExactlyOnce)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    HoldAllAnswers(Modem());
    sim::ndis::OidRequest request;
    // Answered from the modem's channel rates, with a completion call.
    request.oid = OID_GEN_LINK_SPEED;
    request.bufferLength = 8;
    sim::ndis::OidTicket ticket = sim::ndis::StartOid(adapter_, request);
    initest::SleepFor(sim::clock::kSecond / 10);
    ASSERT_FALSE(sim::ndis::Peek(ticket).completed) << "the query needs the modem's answer";

    UnplugModem();
    sim::ndis::OidResult result = sim::ndis::WaitOid(ticket, kWait);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_TRUE(WaitUntil([this] { return Gone(adapter_); }));
    EXPECT_EQ(sim::ndis::Info(adapter_).haltCount, 1u);
    Stop();
}

TEST_P(LifeRemovalTest, HeldAndQueuedSendsFailAndNothingStaysOutstanding)
{
    MiniportAdapter* mp = StartRunning();
    ASSERT_NE(mp, nullptr);
    SetDeviceFlowControl(true);
    for (uint8_t i = 0; i < 4; ++i)
        sim::ndis::SendPacket(adapter_, Ipv4Packet(i));
    Remove();
    EXPECT_TRUE(WaitUntil([this] { return Gone(adapter_); }));
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 0u);
    for (const auto& done : sim::ndis::SendCompletions(adapter_))
        EXPECT_EQ(done.status, NDIS_STATUS_FAILURE);
    Stop();
}

TEST_P(LifeRemovalTest, RemovalDuringTheBringUpEndsCleanly)
{
    // The bring-up's answers are held: the worker is inside it when the adapter goes.
    initest::MachineSetup setup;
    sim::ndis::Adapter* adapter = Start(setup);
    ASSERT_NE(adapter, nullptr);
    HoldAllAnswers(Modem());
    Remove();
    EXPECT_TRUE(WaitUntil([this] { return Gone(adapter_); }, 30));
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Removal, LifeRemovalTest,
                         ::testing::Values(RemovalCase{"Halt", false}, RemovalCase{"SurpriseRemoval", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lifetest
