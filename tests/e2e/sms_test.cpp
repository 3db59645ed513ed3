// The signal strength and the short messages of a whole session: the session sends a message
// that the network decodes, the network delivers one that the driver announces and the session
// reads by its index and decodes, on either storage of the modem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"

namespace
{

using e2etest::Contains;
using e2etest::Find;
using e2etest::Steps;
using e2etest::Timeline;

TEST(SmsSession, SendsAMessageAndReadsTheOneTheNetworkDelivers)
{
    sorvsim::Options options;
    options.smsRecipient = "+4915112345678";
    options.smsText = "Meet at 10:30, gate B?";
    options.smsReply = "OK @ gate B";
    const sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_EQ(result.verifierViolations, 0u);
    const sorvsim::Event* send = Find(result, "sms send");
    EXPECT_TRUE(Contains(send, "service centre +15550000100, 30 message slots")) << Timeline(result);
    EXPECT_TRUE(Contains(send, "the network decoded: to +4915112345678, \"Meet at 10:30, gate B?\"")) << Timeline(result);
    const sorvsim::Event* receive = Find(result, "sms receive");
    // Storage 0's first slot is index 1 of the one index space.
    EXPECT_TRUE(Contains(receive, "new message 1 announced (storage 0, slot 0)")) << Timeline(result);
    EXPECT_TRUE(Contains(receive, "read message 1 (new")) << Timeline(result);
    EXPECT_TRUE(Contains(receive, "from +4915112345678, \"OK @ gate B\"")) << Timeline(result);
}

TEST(SmsSession, AMessageInTheSecondStorageIsReadAfterTheFirstStoragesIndexes)
{
    // No room in storage 0: the message lands in storage 1, whose first slot is index S0 + 1.
    sorvsim::Options options;
    options.profile.rpx.sms.storageSize = {0, 5};
    sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "sms send"), "5 message slots")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "sms receive"), "new message 1 announced (storage 1, slot 0)")) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "sms receive"), "from +15550001234, \"Got it, thanks\"")) << Timeline(result);
}

TEST(SmsSession, TheSignalStepShowsTheStrengthTheRadioReceives)
{
    struct Case
    {
        int8_t dbm;
        std::string shown;
    } cases[] = {
        {-71, "signal code 21 (-71 dBm)"},
        {-113, "signal code 0 (-113 dBm)"},
        {-40, "signal code 31 (-51 dBm or better)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shown);
        sorvsim::Options options;
        options.shortMessages = false;
        options.profile.rpx.network.signalDbm = c.dbm;
        const sorvsim::Result result = sorvsim::Run(options);
        ASSERT_TRUE(result.ok) << Timeline(result);
        EXPECT_TRUE(Contains(Find(result, "signal"), c.shown)) << Timeline(result);
        EXPECT_TRUE(Contains(Find(result, "signal"), "reported every 30 s")) << Timeline(result);
        EXPECT_EQ(Find(result, "sms send"), nullptr);
    }
}

TEST(SmsSession, AModemThatWantsTheModeTlvStillSendsAndReceives)
{
    // The modem refuses the protocol query: every short-message request carries the mode TLV.
    sorvsim::Options options;
    options.profile.rpx.sms.wantModeTlv = true;
    const sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "sms receive"), "\"Got it, thanks\"")) << Timeline(result);
}

} // namespace
