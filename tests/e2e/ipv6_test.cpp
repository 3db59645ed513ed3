// Whole sessions by the IP families the modem's network grants: an IPv6-only session runs on the
// adapter's second data-session client and configures IPv6 alone; a modem whose packet-data
// service is older than 1.9 has no second client, so an IPv6-only network refuses the connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/modem/modem.h"
#include "sim/trace/trace.h"
#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"

namespace
{

using e2etest::Contains;
using e2etest::Find;
using e2etest::Steps;
using e2etest::Timeline;

constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kIcmpHeader = 8;

// What the modem's packet-data service held while the session was connected.
struct SeenAtModem
{
    std::vector<sim::modem::rpx::StartRequest> starts;
    std::vector<sim::modem::rpx::PacketDataSession> connected;
};

// Options whose workload step records the modem's sessions while connected.
sorvsim::Options Recording(sorvsim::IpType type, SeenAtModem& seen)
{
    sorvsim::Options options;
    options.ipType = type;
    options.whileConnected = [&seen](const sorvsim::Connected& connected, std::string& text) {
        seen.starts = connected.modem->packetData().Starts();
        for (const sim::modem::rpx::PacketDataSession& session : connected.modem->packetData().Sessions())
            if (session.connected)
                seen.connected.push_back(session);
        text = std::to_string(seen.connected.size()) + " sessions up at the modem";
        return true;
    };
    return options;
}

std::string ReadAll(FILE* file)
{
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) != 0;)
        text.append(buffer, n);
    return text;
}

void ExpectEveryStep(const sorvsim::Result& result)
{
    const std::vector<std::string> expected = {"boot",      "plug",     "adapter", "device caps", "ready",
                                               "radio",     "register", "connect", "addresses",   "traffic",
                                               "signal",    "sms send", "sms receive", "workload", "at port", "gps", "disconnect",
                                               "unplug",    "shutdown"};
    EXPECT_TRUE(result.ok) << Timeline(result);
    EXPECT_EQ(Steps(result), expected) << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);
}

// The IPv6-only network: the IPv4 start is refused, the IPv6 session starts on a client of its
// own, and the interface gets the IPv6 address, default route and name servers and nothing of
// IPv4; echo traffic passes over IPv6 both ways and the disconnect leaves none of the rows.
TEST(Ipv6Session, Ipv6OnlyRunsOnTheSecondClientAndConfiguresIpv6Alone)
{
    SeenAtModem seen;
    sorvsim::Options options = Recording(sorvsim::IpType::IPv6, seen);
    FILE* trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    options.traceFlags = 0xFFFFFFFF;
    options.traceLevel = 2; // errors
    options.traceOut = trace;
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectEveryStep(result);
    // The refused start is the IPv4 one; the IPv6 start was not refused.
    const std::string errors = ReadAll(trace);
    // The session gave the provider back: nothing more is written into the stream closed here.
    EXPECT_EQ(sim::trace::CurrentSettings(), sim::trace::ProviderSettings{});
    std::fclose(trace);
    EXPECT_NE(errors.find("start of the IPv4 session refused: error 14"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("start of the IPv6 session refused"), std::string::npos) << errors;

    EXPECT_TRUE(Contains(Find(result, "connect"), "context 1 state 1")) << Timeline(result);
    const sorvsim::Event* addresses = Find(result, "addresses");
    EXPECT_TRUE(Contains(addresses, "address 2001:db8:100::21/64")) << Timeline(result);
    EXPECT_TRUE(Contains(addresses, "route ::/0 via 2001:db8:100::1 (driver)")) << Timeline(result);
    EXPECT_TRUE(Contains(addresses, "DNSv6 2001:db8:0:0:0:0:0:53 2001:db8:0:0:0:0:0:153")) << Timeline(result);
    EXPECT_FALSE(Contains(addresses, "10.64.12.34")) << Timeline(result);
    EXPECT_FALSE(Contains(addresses, "0.0.0.0/0")) << Timeline(result);
    EXPECT_FALSE(Contains(addresses, "DNS 10.")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "traffic"), "IPv6 4 of 4 echo requests answered")) << Timeline(result);
    EXPECT_FALSE(Contains(Find(result, "traffic"), "IPv4")) << Timeline(result);
    EXPECT_EQ(result.totals.packetsUp, options.echoCount);
    EXPECT_EQ(result.totals.packetsDown, options.echoCount);
    EXPECT_EQ(result.totals.bytesUp, options.echoCount * (kIpv6Header + kIcmpHeader + options.echoPayload));
    EXPECT_EQ(result.totals.bytesDown, result.totals.bytesUp);
    EXPECT_TRUE(Contains(Find(result, "disconnect"), "0 of the driver's addresses and routes left")) << Timeline(result);

    // At the modem: the refused IPv4 start on one client, then the IPv6 start on another, which
    // carries the one session that was up.
    ASSERT_EQ(seen.starts.size(), 2u);
    EXPECT_EQ(seen.starts[0].family, std::optional<uint8_t>(4));
    EXPECT_EQ(seen.starts[1].family, std::optional<uint8_t>(6));
    EXPECT_NE(seen.starts[0].clientId, seen.starts[1].clientId);
    ASSERT_EQ(seen.connected.size(), 1u);
    EXPECT_EQ(seen.connected[0].family, 6);
    EXPECT_EQ(seen.connected[0].clientId, seen.starts[1].clientId);
}

// Each grant of the network: the families the driver configures and passes traffic on are
// exactly the granted ones, and each session runs on its own client.
TEST(Ipv6Session, EachIpTypeConfiguresExactlyItsFamilies)
{
    struct Case
    {
        sorvsim::IpType type;
        bool v4, v6;
    };
    const Case cases[] = {
        {sorvsim::IpType::IPv4, true, false},
        {sorvsim::IpType::IPv6, false, true},
        {sorvsim::IpType::Dual, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(sorvsim::IpTypeName(c.type));
        SeenAtModem seen;
        sorvsim::Options options = Recording(c.type, seen);
        const sorvsim::Result result = sorvsim::Run(options);
        ExpectEveryStep(result);
        EXPECT_TRUE(Contains(Find(result, "connect"), std::string("network grants ") + sorvsim::IpTypeName(c.type)))
            << Timeline(result);
        EXPECT_EQ(Contains(Find(result, "addresses"), "address 10.64.12.34/30"), c.v4) << Timeline(result);
        EXPECT_EQ(Contains(Find(result, "addresses"), "address 2001:db8:100::21/64"), c.v6) << Timeline(result);
        EXPECT_EQ(Contains(Find(result, "traffic"), "IPv4 4 of 4 echo requests answered"), c.v4) << Timeline(result);
        EXPECT_EQ(Contains(Find(result, "traffic"), "IPv6 4 of 4 echo requests answered"), c.v6) << Timeline(result);
        const size_t bytes = (c.v4 ? kIpv4Header + kIcmpHeader + options.echoPayload : 0) +
                             (c.v6 ? kIpv6Header + kIcmpHeader + options.echoPayload : 0);
        EXPECT_EQ(result.totals.bytesUp, options.echoCount * bytes);
        EXPECT_EQ(result.totals.bytesDown, result.totals.bytesUp);
        ASSERT_EQ(seen.connected.size(), size_t(c.v4) + size_t(c.v6));
        if (seen.connected.size() == 2)
        {
            EXPECT_NE(seen.connected[0].clientId, seen.connected[1].clientId);
            EXPECT_NE(seen.connected[0].family, seen.connected[1].family);
        }
        EXPECT_TRUE(Contains(Find(result, "disconnect"), "0 of the driver's addresses and routes left"))
            << Timeline(result);
    }
}

// Packet data 1.8: no second data-session client, so there is no IPv6 session to start. The
// IPv4 start is refused by the IPv6-only network and the connect fails with the failure status
// and the network's cause; the session stops there cleanly.
TEST(Ipv6Session, Ipv6OnlyOnPacketDataBefore19FailsTheConnect)
{
    sorvsim::Options options;
    options.ipType = sorvsim::IpType::IPv6;
    for (sim::modem::ServiceVersion& version : options.profile.rpx.services)
        if (version.service == sim::modem::rpx::kPacketDataService)
            version.minor = 8;
    const sorvsim::Result result = sorvsim::Run(options);
    EXPECT_FALSE(result.ok) << Timeline(result);
    EXPECT_EQ(result.failedStep, "connect") << Timeline(result);
    const std::vector<std::string> expected = {"boot",  "plug",     "adapter", "device caps", "ready",
                                               "radio", "register", "connect", "shutdown"};
    EXPECT_EQ(Steps(result), expected) << Timeline(result);
    // 0xC0040003: failure; call-end reason 1016 stands for 3GPP cause 31.
    EXPECT_TRUE(Contains(Find(result, "connect"), "context 1 state 3")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "connect"), "status 0xc0040003, network error 31")) << Timeline(result);
    ASSERT_FALSE(result.timeline.empty());
    EXPECT_TRUE(result.timeline.back().ok) << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);
}

} // namespace
