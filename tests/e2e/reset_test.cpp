// Whole sessions in which the modem resets after the first traffic: its firmware restarts on the
// bus, or it drops off the bus and comes back. The driver must take the session down, bring RPX
// up again without leaving client ids at the modem, reconnect and pass traffic again, with the
// verifier clean throughout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"

namespace
{

using e2etest::Contains;
using e2etest::DownlinkFramings;
using e2etest::FramingCase;
using e2etest::Find;
using e2etest::Steps;
using e2etest::Timeline;
using e2etest::UseFraming;

const std::vector<std::string> kResetSteps = {
    "boot",  "plug",      "adapter",   "device caps", "ready",      "radio",  "register", "connect",
    "addresses", "traffic", "signal",  "sms send",    "sms receive", "reset",  "reconnect", "addresses",
    "traffic", "at port", "gps", "disconnect", "unplug", "shutdown"};

// The events of a step, in timeline order (the session runs some steps twice).
std::vector<const sorvsim::Event*> FindAll(const sorvsim::Result& result, const std::string& step)
{
    std::vector<const sorvsim::Event*> events;
    for (const sorvsim::Event& event : result.timeline)
        if (event.step == step)
            events.push_back(&event);
    return events;
}

// The text between from and to in the event's text ("" when either is missing).
std::string Between(const sorvsim::Event* event, const std::string& from, const std::string& to)
{
    if (event == nullptr)
        return "";
    const size_t start = event->text.find(from);
    if (start == std::string::npos)
        return "";
    const size_t end = event->text.find(to, start + from.size());
    return end == std::string::npos ? "" : event->text.substr(start + from.size(), end - start - from.size());
}

// Every step passed, the reset ones included, with the verifier clean; traffic was answered both
// before and after the reset, every echo of every family; nothing of the driver's is left on the
// interface after the disconnect; the modem holds the same client ids after the new bring-up as
// before the reset, no more.
void ExpectResetSession(const sorvsim::Options& options, const sorvsim::Result& result)
{
    EXPECT_TRUE(result.ok) << Timeline(result);
    EXPECT_EQ(result.failedStep, "") << Timeline(result);
    EXPECT_EQ(Steps(result), kResetSteps) << Timeline(result);
    for (const sorvsim::Event& event : result.timeline)
        EXPECT_TRUE(event.ok) << sorvsim::Format(event);
    EXPECT_EQ(result.verifierViolations, 0u) << Timeline(result);

    const std::vector<const sorvsim::Event*> traffic = FindAll(result, "traffic");
    ASSERT_EQ(traffic.size(), 2u) << Timeline(result);
    const std::string all = std::to_string(options.echoCount) + " of " + std::to_string(options.echoCount);
    for (const sorvsim::Event* event : traffic)
    {
        if (options.ipType != sorvsim::IpType::IPv6)
        {
            EXPECT_TRUE(Contains(event, "IPv4 " + all + " echo requests answered")) << Timeline(result);
        }
        if (options.ipType == sorvsim::IpType::Dual)
        {
            EXPECT_TRUE(Contains(event, "IPv6 " + all + " echo requests answered")) << Timeline(result);
        }
    }
    // As many packets and bytes came back as went out, and the second half as many as the first.
    EXPECT_EQ(result.totals.packetsDown, result.totals.packetsUp);
    EXPECT_EQ(result.totals.bytesDown, result.totals.bytesUp);
    EXPECT_EQ(result.totals.packetsUp % 2, 0u);
    EXPECT_EQ(Between(traffic[1], "; up ", " packets"),
              std::to_string(result.totals.packetsUp)) << Timeline(result);
    EXPECT_EQ(Between(traffic[0], "; up ", " packets"),
              std::to_string(result.totals.packetsUp / 2)) << Timeline(result);

    const sorvsim::Event* reset = Find(result, "reset");
    const std::string before = Between(reset, "client ids at the modem ", " before");
    const std::string after = Between(reset, " before, ", " after the bring-up");
    EXPECT_NE(before, "") << Timeline(result);
    EXPECT_NE(before, "none") << Timeline(result);
    EXPECT_EQ(after, before) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "disconnect"), " 0 of the driver's addresses and routes left")) << Timeline(result);
}

// Both ways of resetting, after an IPv4 session and after dual-stack ones: the IPv6 session on
// the second data-session client, or sharing the adapter's packet-data client.
TEST(Reset, EachWayReconnectsAndPassesTrafficAgain)
{
    struct Case
    {
        const char* name;
        sorvsim::ResetMode mode;
        sorvsim::IpType ipType;
        bool bothFamiliesOnOneClient;
        std::vector<std::string> resetSays;
        const char* unplugSays;
    };
    const Case cases[] = {
        {"firmware", sorvsim::ResetMode::Firmware, sorvsim::IpType::IPv4, false,
         {"firmware reset, context deactivated, link down, 0 of the driver's addresses and routes left"},
         "adapter 1 removed"},
        {"replug", sorvsim::ResetMode::Replug, sorvsim::IpType::IPv4, false,
         {"replug reset, adapter 1 removed; after 2.00 s:", "adapter 2 running", "device id 358240051111110"},
         "adapter 2 removed"},
        {"firmware, dual stack", sorvsim::ResetMode::Firmware, sorvsim::IpType::Dual, false,
         {"context deactivated, link down"}, "adapter 1 removed"},
        {"replug, dual stack", sorvsim::ResetMode::Replug, sorvsim::IpType::Dual, false, {"adapter 2 running"},
         "adapter 2 removed"},
        {"firmware, one client for both families", sorvsim::ResetMode::Firmware, sorvsim::IpType::Dual, true,
         {"context deactivated, link down"}, "adapter 1 removed"},
        {"replug, one client for both families", sorvsim::ResetMode::Replug, sorvsim::IpType::Dual, true,
         {"adapter 2 running"},
         "adapter 2 removed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sorvsim::Options options;
        options.resetMidSession = c.mode;
        options.ipType = c.ipType;
        if (c.bothFamiliesOnOneClient)
        {
            for (sim::modem::ServiceVersion& version : options.profile.rpx.services)
                if (version.service == 0x01)
                    version.minor = 8; // before 1.9 the IPv6 session shares the adapter's client
            options.profile.rpx.packetData.bothFamiliesOnOneClient = true;
        }
        const sorvsim::Result result = sorvsim::Run(options);
        ExpectResetSession(options, result);
        for (const std::string& text : c.resetSays)
            EXPECT_TRUE(Contains(Find(result, "reset"), text)) << text << "\n" << Timeline(result);
        EXPECT_TRUE(Contains(Find(result, "reconnect"), "context 1 state 1 on \"internet\", link up")) << Timeline(result);
        EXPECT_TRUE(Contains(Find(result, "unplug"), c.unplugSays)) << Timeline(result);
        // The addresses the network grants are configured again after the reset.
        const std::vector<const sorvsim::Event*> addresses = FindAll(result, "addresses");
        ASSERT_EQ(addresses.size(), 2u);
        EXPECT_TRUE(Contains(addresses[1], "address 10.64.12.34/30")) << Timeline(result);
        EXPECT_EQ(addresses[1]->text, addresses[0]->text) << Timeline(result);
    }
}

// A replugged modem asks for its PIN again; the session enters it on the new adapter.
TEST(Reset, AReplugOpensTheSimAgain)
{
    sorvsim::Options options;
    options.resetMidSession = sorvsim::ResetMode::Replug;
    options.replugDelay = 5 * 10000000LL;
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectResetSession(options, result);
    EXPECT_TRUE(Contains(Find(result, "reset"), "after 5.00 s:")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "reconnect"), "PIN1 required (3 attempts left), PIN1 entered")) << Timeline(result);
    const sorvsim::Event* reset = Find(result, "reset");
    const sorvsim::Event* traffic = Find(result, "traffic");
    ASSERT_NE(reset, nullptr);
    ASSERT_NE(traffic, nullptr);
    EXPECT_GE(reset->time - traffic->time, options.replugDelay) << Timeline(result);
}

// The framing the data-format negotiation lands on is negotiated again after a firmware restart
// (the modem forgot its grant), and traffic flows in it again.
TEST(Reset, AFirmwareRestartRenegotiatesTheFraming)
{
    for (const FramingCase& c : DownlinkFramings())
    {
        if (c.rmux)
            continue; // the session's own framing, run by every other reset test
        SCOPED_TRACE(c.name);
        sorvsim::Options options;
        options.resetMidSession = sorvsim::ResetMode::Firmware;
        UseFraming(options, c);
        const sorvsim::Result result = sorvsim::Run(options);
        ExpectResetSession(options, result);
        for (const sorvsim::Event* traffic : FindAll(result, "traffic"))
            EXPECT_TRUE(Contains(traffic, c.framing)) << Timeline(result);
    }
}

// Two adapters on one modem (the network function's own and a mux sibling): a firmware restart
// makes both bring RPX up again, the session reconnects on the first, and the modem then holds
// the client ids of both adapters once, as before.
TEST(Reset, AFirmwareRestartBringsEveryMuxSiblingUpAgain)
{
    sorvsim::Options options;
    ASSERT_GE(options.profile.functions.back().muxInterfaces, 1u);
    options.muxSiblings = 1;
    options.resetMidSession = sorvsim::ResetMode::Firmware;
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectResetSession(options, result);
    EXPECT_TRUE(Contains(Find(result, "unplug"), "adapter 1 removed, adapter 2 removed")) << Timeline(result);
}

// The same with the modem dropping off the bus: both adapters go, two new ones come.
TEST(Reset, AReplugBringsNewMuxSiblings)
{
    sorvsim::Options options;
    options.muxSiblings = 1;
    options.resetMidSession = sorvsim::ResetMode::Replug;
    const sorvsim::Result result = sorvsim::Run(options);
    ExpectResetSession(options, result);
    EXPECT_TRUE(Contains(Find(result, "reset"), "adapter 1 removed, adapter 2 removed")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "reset"), "sibling adapter 4 running")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "unplug"), "adapter 3 removed, adapter 4 removed")) << Timeline(result);
}

} // namespace
