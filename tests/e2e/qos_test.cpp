// A session whose modem grants the QoS header and announces two QoS flows while it is connected:
// the driver's QoS control client is bound and reports flow events on both its clients, and the
// UDP and TCP traffic its filters select reaches the modem's network with the flows' ids, the
// rest with the default flow's, as the modem's own check of every uplink packet finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ndis.h>

#include <algorithm>

#include "sim/kernel/kernel.h"
#include "sim/modem/modem.h"
#include "sim/ndis/seat.h"
#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"

namespace
{

using e2etest::Timeline;
using sim::modem::rpx::QosFilterSpec;
using sim::modem::rpx::QosPortRange;

constexpr uint32_t kVoiceFlow = 0x11; // UDP to port 5001
constexpr uint32_t kWebFlow = 0x22;   // TCP to port 443, by precedence
constexpr LONGLONG kPoll = 10 * sim::clock::kMillisecond;
constexpr int kPolls = 300;

// An IPv4 packet of the protocol from the session's address to the gateway.
std::vector<UCHAR> Packet(const sorvsim::Connected& c, UCHAR protocol, uint16_t port, UCHAR tag)
{
    std::vector<UCHAR> p(60, 0);
    p[0] = 0x45;
    p[3] = (UCHAR)p.size();
    p[8] = 64;
    p[9] = protocol;
    std::copy(c.source, c.source + 4, p.begin() + 12);
    std::copy(c.gateway, c.gateway + 4, p.begin() + 16);
    p[20] = 0x9C; // source port 40000
    p[21] = 0x40;
    p[22] = (UCHAR)(port >> 8);
    p[23] = (UCHAR)port;
    p[40] = tag;
    return p;
}

// Sends packets until the modem has checked `count` more of flow `flow`; false when it never does.
bool SendUntilSeen(const sorvsim::Connected& c, UCHAR protocol, uint16_t port, uint32_t flow, uint64_t count)
{
    sim::modem::rpx::QosService& qos = c.modem->qos();
    const uint64_t before = qos.counters().perFlow[flow];
    for (int i = 0; i < kPolls; ++i)
    {
        sim::ndis::SendId id = sim::ndis::SendPacket(c.adapter, Packet(c, protocol, port, (UCHAR)i));
        if (!sim::ndis::WaitSendComplete(c.adapter, id, sim::clock::kSecond))
            return false;
        sim::clock::SleepFor(kPoll);
        if (qos.counters().perFlow[flow] >= before + count)
            return true;
    }
    return false;
}

// Sends `count` packets of each kind and waits until the modem has checked them all.
bool SendBatch(const sorvsim::Connected& c, const std::vector<std::pair<UCHAR, uint16_t>>& kinds, int count)
{
    sim::modem::rpx::QosService& qos = c.modem->qos();
    const uint64_t before = qos.counters().checked;
    for (int i = 0; i < count; ++i)
        for (auto [protocol, port] : kinds)
        {
            sim::ndis::SendId id = sim::ndis::SendPacket(c.adapter, Packet(c, protocol, port, (UCHAR)i));
            if (!sim::ndis::WaitSendComplete(c.adapter, id, sim::clock::kSecond))
                return false;
        }
    for (int i = 0; i < kPolls && qos.counters().checked < before + count * kinds.size(); ++i)
        sim::clock::SleepFor(kPoll);
    return qos.counters().checked >= before + count * kinds.size();
}

TEST(QosSession, TwoFlowsCarryTheirTrafficWithTheirFlowIds)
{
    struct Seen
    {
        std::vector<sim::modem::rpx::QosClient> clients;
        bool announced = false, applied = false, sent = false, deleted = false, sentAfter = false;
        sim::modem::rpx::QosCounters counters, countersAfter;
        std::vector<sim::modem::rpx::QosMismatch> mismatches;
    } seen;
    sorvsim::Options options;
    options.whileConnected = [&seen](const sorvsim::Connected& c, std::string& text) {
        sim::modem::rpx::QosService& qos = c.modem->qos();
        seen.clients = qos.Clients();
        QosFilterSpec voice;
        voice.protocol = 17;
        voice.udpDestination = QosPortRange{5001, 0};
        QosFilterSpec web;
        web.protocol = 6;
        web.tcpDestination = QosPortRange{443, 0};
        web.precedence = 5;
        seen.announced = qos.RaiseFlowEvents({{kVoiceFlow, sim::modem::rpx::QosEventAdd, 0, {voice}},
                                              {kWebFlow, sim::modem::rpx::QosEventAdd, 0, {web}}});
        // The host applies the flows when their indication reaches it: traffic until it has.
        seen.applied = SendUntilSeen(c, 17, 5001, kVoiceFlow, 1) && SendUntilSeen(c, 6, 443, kWebFlow, 1);
        qos.ClearChecks();
        const std::vector<std::pair<UCHAR, uint16_t>> mix = {{17, 5001}, {6, 443}, {17, 9999}, {6, 80}};
        seen.sent = SendBatch(c, mix, 5);
        seen.counters = qos.counters();
        seen.mismatches = qos.Mismatches();
        // The modem deletes the web flow: its traffic goes with the default flow's id.
        qos.RaiseFlowEvents({{kWebFlow, sim::modem::rpx::QosEventDelete, 0, {}}});
        seen.deleted = SendUntilSeen(c, 6, 443, 0, 1);
        qos.ClearChecks();
        seen.sentAfter = SendBatch(c, mix, 5);
        seen.countersAfter = qos.counters();
        for (const auto& m : qos.Mismatches())
            seen.mismatches.push_back(m);
        text = std::to_string(seen.counters.checked + seen.countersAfter.checked) + " packets checked";
        return true;
    };
    const sorvsim::Result result = sorvsim::Run(options);
    EXPECT_TRUE(result.ok) << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);

    // Both QoS clients bound to the data endpoint, one per family, each reporting flow events.
    ASSERT_EQ(seen.clients.size(), 2u);
    std::vector<uint8_t> families;
    for (const sim::modem::rpx::QosClient& client : seen.clients)
    {
        EXPECT_TRUE(client.endpoint.has_value()) << (int)client.clientId;
        EXPECT_TRUE(client.eventReport) << (int)client.clientId;
        if (client.ipFamily)
            families.push_back(*client.ipFamily);
    }
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<uint8_t>{4, 6}));
    EXPECT_TRUE(seen.announced);
    EXPECT_TRUE(seen.applied);
    EXPECT_TRUE(seen.sent);
    EXPECT_TRUE(seen.deleted);
    EXPECT_TRUE(seen.sentAfter);

    for (const auto& mismatch : seen.mismatches)
        ADD_FAILURE() << mismatch.Describe();
    EXPECT_EQ(seen.counters.perFlow[kVoiceFlow], 5u);
    EXPECT_EQ(seen.counters.perFlow[kWebFlow], 5u);
    EXPECT_GE(seen.counters.perFlow[0], 10u);
    EXPECT_EQ(seen.countersAfter.perFlow[kVoiceFlow], 5u);
    EXPECT_EQ(seen.countersAfter.perFlow.count(kWebFlow), 0u);
    EXPECT_GE(seen.countersAfter.perFlow[0], 15u);
}

} // namespace
