// Whole sessions of the driver package on a simulated machine, as sorvsim runs them: the steps a
// user's system takes, the timeline they leave, the traffic they pass, and the verifier's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/capture.h"
#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"

namespace
{

using e2etest::Contains;
using e2etest::DownlinkFramings;
using e2etest::DownlinkNdpSignatures;
using e2etest::FramingCase;
using e2etest::Find;
using e2etest::Steps;
using e2etest::Timeline;
using e2etest::UseFraming;

const std::vector<std::string> kAllSteps = {"boot",      "plug",      "adapter", "device caps", "ready",
                                            "radio",     "register",  "connect", "addresses",   "traffic",
                                            "signal",    "sms send",  "sms receive", "at port", "gps", "disconnect", "unplug",
                                            "shutdown"};

// A session that passed every step with the verifier clean, traffic both ways.
void ExpectComplete(const sorvsim::Result& result)
{
    EXPECT_TRUE(result.ok) << Timeline(result);
    EXPECT_EQ(result.failedStep, "") << Timeline(result);
    EXPECT_EQ(Steps(result), kAllSteps) << Timeline(result);
    for (const sorvsim::Event& event : result.timeline)
        EXPECT_TRUE(event.ok) << sorvsim::Format(event);
    EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);
}

// A session that stopped at step, cleanly: that step failed, nothing after it ran but the
// shutdown, which passed with the verifier clean.
void ExpectStoppedAt(const sorvsim::Result& result, const std::string& step)
{
    EXPECT_FALSE(result.ok) << Timeline(result);
    EXPECT_EQ(result.failedStep, step) << Timeline(result);
    std::vector<std::string> expected(kAllSteps.begin(), std::find(kAllSteps.begin(), kAllSteps.end(), step) + 1);
    expected.push_back("shutdown");
    EXPECT_EQ(Steps(result), expected) << Timeline(result);
    ASSERT_FALSE(result.timeline.empty());
    EXPECT_TRUE(result.timeline.back().ok) << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);
}

TEST(Session, BuiltInModemRunsEveryStep)
{
    sorvsim::Options options;
    std::vector<sorvsim::Event> seen;
    const sorvsim::Result result = sorvsim::Run(options, [&seen](const sorvsim::Event& event) { seen.push_back(event); });
    ExpectComplete(result);
    // The observer saw the same lines as they were made, in simulated time that never runs back.
    ASSERT_EQ(seen.size(), result.timeline.size());
    for (size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_EQ(seen[i].step, result.timeline[i].step);
        if (i > 0)
        {
            EXPECT_GE(seen[i].time, seen[i - 1].time);
        }
    }
    // The key values of the built-in modem and its network.
    EXPECT_TRUE(Contains(Find(result, "device caps"), "Sorv Devices SV410")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "device caps"), "358240051111110")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "ready"), "ready state initialised")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "register"), "310260")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "addresses"), "address 10.64.12.34/30")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "addresses"), "via 10.64.12.33")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "addresses"), "DNS 10.11.12.13 10.11.12.14")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "disconnect"), "0 of the driver's addresses and routes left")) << Timeline(result);
    // Every echo answered: as many packets and bytes down as up.
    EXPECT_EQ(result.totals.packetsUp, options.echoCount);
    EXPECT_EQ(result.totals.packetsDown, options.echoCount);
    EXPECT_EQ(result.totals.bytesUp, options.echoCount * (20 + 8 + options.echoPayload));
    EXPECT_EQ(result.totals.bytesDown, result.totals.bytesUp);
}

// A SIM whose PIN the session does not know: it stops at "ready" with the PIN asked for; a wrong
// PIN is refused with the attempts left, and nothing is left behind either way.
TEST(Session, LockedSimStopsAtReady)
{
    struct Case
    {
        const char* name;
        bool enterPin;
        const char* pin;
        const char* expected;
    };
    const Case cases[] = {
        {"no PIN entered", false, "", "PIN1 required (3 attempts left), no PIN to enter"},
        {"wrong PIN", true, "0000", "PIN1 refused"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sorvsim::Options options;
        options.enterPin = c.enterPin;
        options.pin = c.pin;
        const sorvsim::Result result = sorvsim::Run(options);
        ExpectStoppedAt(result, "ready");
        EXPECT_TRUE(Contains(Find(result, "ready"), "ready state device locked")) << Timeline(result);
        EXPECT_TRUE(Contains(Find(result, "ready"), c.expected)) << Timeline(result);
        // The PIN never shows in the timeline.
        EXPECT_FALSE(Contains(Find(result, "ready"), "1234")) << Timeline(result);
        if (c.pin[0] != 0)
        {
            EXPECT_FALSE(Contains(Find(result, "ready"), c.pin)) << Timeline(result);
        }
    }
}

// No network the modem can register on: the session stops at "register", cleanly.
TEST(Session, NoNetworkStopsAtRegister)
{
    sorvsim::Options options;
    options.profile.rpx.network.registered = false;
    options.profile.rpx.network.networks.clear();
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectStoppedAt(result, "register");
    EXPECT_FALSE(Contains(Find(result, "register"), "register state 3")) << Timeline(result);
}

// Every downlink framing the modem offers carries the echo replies: what the data-format
// negotiation lands on follows the framings the profile grants and the adapter's settings.
TEST(Session, EachDownlinkFramingCarriesTraffic)
{
    int run = 0;
    for (const FramingCase& c : DownlinkFramings())
    {
        SCOPED_TRACE(c.name);
        sorvsim::Options options;
        UseFraming(options, c);
        // Named for this process: other runs of the suite on the machine write the same folder.
        options.capturePath = ::testing::TempDir() + "/framing-" + std::to_string(::getpid()) + "-" +
                              std::to_string(++run) + ".pcap";
        const sorvsim::Result result = sorvsim::Run(options);
        ExpectComplete(result);
        EXPECT_TRUE(Contains(Find(result, "traffic"), c.framing)) << Timeline(result);
        EXPECT_EQ(result.totals.packetsDown, options.echoCount) << Timeline(result);
        EXPECT_EQ(result.totals.bytesDown, result.totals.bytesUp) << Timeline(result);
        // The blocks on the bus carry the signature the negotiation granted.
        const std::vector<std::array<uint8_t, 4>> signatures = DownlinkNdpSignatures(options.capturePath);
        EXPECT_EQ(signatures.empty(), c.ndpSignature.empty());
        for (const std::array<uint8_t, 4>& signature : signatures)
            EXPECT_EQ(std::string(signature.begin(), signature.end()), c.ndpSignature);
        std::remove(options.capturePath.c_str());
    }
}

// A modem whose one packet-data client carries both families: the driver configures IPv4 and
// IPv6 (addresses, default routes, name servers) and echo traffic of both is answered.
TEST(Session, DualStackOnOneClient)
{
    sorvsim::Options options;
    for (sim::modem::ServiceVersion& version : options.profile.rpx.services)
        if (version.service == 0x01)
            version.minor = 8; // before 1.9 the IPv6 session shares the adapter's client
    options.profile.rpx.packetData.bothFamiliesOnOneClient = true;
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectComplete(result);
    const sorvsim::Event* addresses = Find(result, "addresses");
    EXPECT_TRUE(Contains(addresses, "address 10.64.12.34/30")) << Timeline(result);
    EXPECT_TRUE(Contains(addresses, "address 2001:db8:100::21/64")) << Timeline(result);
    EXPECT_TRUE(Contains(addresses, "route ::/0 via 2001:db8:100::1")) << Timeline(result);
    EXPECT_TRUE(Contains(addresses, "DNSv6 2001:db8:0:0:0:0:0:53 2001:db8:0:0:0:0:0:153")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "traffic"), "IPv6 4 of 4 echo requests answered")) << Timeline(result);
    EXPECT_EQ(result.totals.packetsUp, 2 * options.echoCount);
    EXPECT_EQ(result.totals.packetsDown, 2 * options.echoCount);
    EXPECT_EQ(result.totals.bytesUp, options.echoCount * (20 + 8 + options.echoPayload) +
                                         options.echoCount * (40 + 8 + options.echoPayload));
    EXPECT_EQ(result.totals.bytesDown, result.totals.bytesUp);
    EXPECT_TRUE(Contains(Find(result, "disconnect"), "0 of the driver's addresses and routes left")) << Timeline(result);
}

// Two adapters on one modem: the network function's own and one on its first mux interface. Both
// come up and answer; the session runs on the first, and both go away with the modem.
TEST(Session, MuxSiblingsShareTheModem)
{
    sorvsim::Options options;
    ASSERT_GE(options.profile.functions.back().muxInterfaces, 1u);
    options.muxSiblings = 1;
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectComplete(result);
    EXPECT_TRUE(Contains(Find(result, "adapter"), "sibling adapter 2 running")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "adapter"), "device id 358240051111110")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "unplug"), "adapter 1 removed, adapter 2 removed")) << Timeline(result);
    EXPECT_EQ(result.totals.packetsDown, options.echoCount);
}

} // namespace
