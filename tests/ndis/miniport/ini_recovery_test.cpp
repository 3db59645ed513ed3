// The modem's control side restarts under a running adapter: the modem forgets every client id
// and tells the host, and the worker brings RPX up again on its own, in simulated time.
#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ini_fixture.h"
#include "sim/kernel/kernel.h"

namespace initest
{
namespace
{

using ::testing::ElementsAreArray;

constexpr uint8_t kControl = 0x00;
constexpr uint8_t kPacketData = 0x01;
constexpr uint16_t kGetClientId = 0x22;
constexpr uint16_t kBindDataPort = 0xA2;
constexpr LONGLONG kStep = 100 * 10000LL; // 100 ms

// Every service the adapter uses is a client the modem knows by the adapter's id.
bool ModemKnowsTheAdapter(sim::modem::Modem& modem, MiniportAdapter* mp)
{
    for (uint8_t service : kAdapterServices)
    {
        // The worker's reset forgets the ids beside the pump: they are read whole.
        const UCHAR id = ReadUCharNoFence(&mp->ClientId[service]);
        if (id == 0 || !modem.control().IsClient(service, id))
            return false;
    }
    return ReadUCharAcquire(&mp->RpxInitialised) == 1;
}

TEST_F(InitTest, ModemControlRestartBringsTheAdapterUpAgain)
{
    sim::ndis::Adapter* adapter = Start();
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    MiniportAdapter* mp = Miniport();
    ASSERT_TRUE(WaitForRequests({kPacketData, kGetClientId}, 1));
    ASSERT_TRUE(ModemKnowsTheAdapter(Modem(), mp));
    const size_t before = RequestCount();

    LONGLONG restartedAt = sim::clock::SinceBoot();
    Modem().control().Restart();
    for (uint8_t service : kAdapterServices)
        EXPECT_TRUE(Modem().control().Clients(service).empty()) << "service " << (int)service;

    // The worker's next tick sees the restart and brings RPX up again: well within a few seconds.
    bool recovered = false;
    for (int i = 0; i < 50 && !recovered; ++i)
    {
        SleepFor(kStep);
        recovered = ModemKnowsTheAdapter(Modem(), mp);
    }
    ASSERT_TRUE(recovered);
    EXPECT_LT(sim::clock::SinceBoot() - restartedAt, 5 * sim::clock::kSecond);

    // The second data-session client ends with the reset and forgets its id with the others (the
    // modem forgot it: released, the number could be another client's by now); then the whole
    // bring-up again, in the order of the first: version and sync, the data format, a client id
    // for every service, the identity chain, the data-port binding, then the queue beside the
    // second client.
    const std::vector<Seen> bringUp = {
        {0x00, 0x21}, {0x00, 0x27}, {0x00, 0x22}, {0x1A, 0x20}, {0x1A, 0x2B}, {0x00, 0x23},
        {0x00, 0x22}, {0x00, 0x22}, {0x00, 0x22}, {0x00, 0x22}, {0x00, 0x22},
        {0x02, 0x21}, {0x02, 0x24}, {0x02, 0x25}, {0x02, 0x23}, {0x02, 0x2C}, {0x02, 0x22}, {0x02, 0x43},
        {0x01, 0xA2},
    };
    ASSERT_TRUE(WaitForRequests({kPacketData, kGetClientId}, 2));
    std::vector<Seen> after = RequestsFrom(before);
    ASSERT_GE(after.size(), bringUp.size());
    EXPECT_THAT(std::vector<Seen>(after.begin(), after.begin() + bringUp.size()), ElementsAreArray(bringUp));
    // Both packet-data clients are bound again; the ids are the adapter's services', the data
    // format's and the second client's.
    EXPECT_EQ(CountOf(after, {kPacketData, kBindDataPort}), 2u);
    // The data format's, the second client's and the QoS control client's two.
    EXPECT_EQ(CountOf(after, {kControl, kGetClientId}), std::size(kAdapterServices) + 4);
    for (uint8_t service : kAdapterServices)
        EXPECT_EQ(Modem().control().Clients(service).size(), service == kPacketData ? 2u : 1u)
            << "service " << (int)service;
    std::vector<sim::modem::rpx::PacketDataBinding> bindings = Modem().packetData().Bindings();
    auto own = std::find_if(bindings.begin(), bindings.end(), [mp](const sim::modem::rpx::PacketDataBinding& b) {
        return b.clientId == ReadUCharNoFence(&mp->ClientId[kPacketData]);
    });
    ASSERT_NE(own, bindings.end());
    ASSERT_TRUE(own->muxId.has_value());
    EXPECT_EQ(*own->muxId, (UCHAR)mp->VTMPMuxId);
    EXPECT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
}

} // namespace
} // namespace initest
