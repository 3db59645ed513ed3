// The seat's bulk receive recording: with ReceiveRecording::CountsOnly every indicated list goes
// back to the miniport inside the indication whatever the return mode, nothing is recorded, and
// only the totals move; the totals count in both recordings, and a wait on them sees a chain
// indicated from another thread.
#include <gmock/gmock.h>

#include "ndis_fixture.h"

namespace {

using namespace ndistest;
using sim::ndis::Adapter;
using sim::ndis::ReceiveRecording;
using sim::ndis::ReceiveTotals;
using sim::ndis::ReturnMode;

class ReceiveCountsTest : public NdisTest {
protected:
    void SetUp() override
    {
        NdisTest::SetUp();
        adapter_ = Plug();
        ASSERT_NE(adapter_, nullptr);
        miniport_ = MiniportOf(adapter_);
        ASSERT_NE(miniport_, nullptr);
    }

    Adapter* adapter_ = nullptr;
    Miniport* miniport_ = nullptr;
};

} // namespace

TEST_F(ReceiveCountsTest, CountsOnlyReturnsEveryListAtOnceAndRecordsNothing)
{
    // Hold would keep the lists out in the full recording; here they come back in the call.
    sim::ndis::SetReturnMode(adapter_, ReturnMode::Hold);
    sim::ndis::SetReceiveRecording(adapter_, ReceiveRecording::CountsOnly);
    IndicateReceive(miniport_, {Bytes(64, 1), Bytes(1500, 2), Bytes(40, 3)});
    EXPECT_EQ(miniport_->returns, 1u);
    EXPECT_EQ(miniport_->returnedLists, 3u);
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter_), 0u);
    EXPECT_EQ(sim::ndis::ReceiveCount(adapter_), 0u);
    EXPECT_TRUE(sim::ndis::Receives(adapter_).empty());
    const ReceiveTotals totals = sim::ndis::ReceiveTotalsOf(adapter_);
    EXPECT_EQ(totals.lists, 3u);
    EXPECT_EQ(totals.buffers, 3u);
    EXPECT_EQ(totals.bytes, 64u + 1500u + 40u);
}

TEST_F(ReceiveCountsTest, CountsOnlyKeepsNoListIndicatedWithResources)
{
    sim::ndis::SetReceiveRecording(adapter_, ReceiveRecording::CountsOnly);
    IndicateReceive(miniport_, {Bytes(30), Bytes(31)}, NDIS_RECEIVE_FLAGS_RESOURCES);
    // The miniport owns them again when the call returns: NDIS never gives them back.
    EXPECT_EQ(miniport_->returns, 0u);
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter_), 0u);
    EXPECT_EQ(sim::ndis::ReceiveTotalsOf(adapter_).lists, 2u);
}

TEST_F(ReceiveCountsTest, TotalsRunOnAcrossBothRecordings)
{
    IndicateReceive(miniport_, {Bytes(10)});
    sim::ndis::SetReceiveRecording(adapter_, ReceiveRecording::CountsOnly);
    IndicateReceive(miniport_, {Bytes(20), Bytes(30)});
    sim::ndis::SetReceiveRecording(adapter_, ReceiveRecording::Full);
    IndicateReceive(miniport_, {Bytes(40, 7)});
    // Only the lists of the full recording have records, numbered among themselves.
    std::vector<sim::ndis::Received> received = sim::ndis::Receives(adapter_);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].sequence, 2u);
    EXPECT_THAT(received[1].buffers, ::testing::ElementsAre(Bytes(40, 7)));
    const ReceiveTotals totals = sim::ndis::ReceiveTotalsOf(adapter_);
    EXPECT_EQ(totals.lists, 4u);
    EXPECT_EQ(totals.bytes, 100u);
    EXPECT_EQ(miniport_->returnedLists, 4u);
}

TEST_F(ReceiveCountsTest, WaitForReceivedBuffersSeesAChainFromAnotherThread)
{
    sim::ndis::SetReceiveRecording(adapter_, ReceiveRecording::CountsOnly);
    Thread indicator([this] {
        sim::clock::SleepFor(2 * kSecond);
        IndicateReceive(miniport_, {Bytes(12), Bytes(12)}, 0, /*atDispatch=*/true);
        sim::clock::SleepFor(2 * kSecond);
        IndicateReceive(miniport_, {Bytes(12)});
    });
    // Two arrive in one chain; the third only after the shorter wait has given up.
    EXPECT_TRUE(sim::ndis::WaitForReceivedBuffers(adapter_, 2, 3 * kSecond));
    EXPECT_FALSE(sim::ndis::WaitForReceivedBuffers(adapter_, 3, kSecond / 2));
    EXPECT_TRUE(sim::ndis::WaitForReceivedBuffers(adapter_, 3, 5 * kSecond));
    indicator.Join();
    EXPECT_EQ(sim::ndis::ReceiveTotalsOf(adapter_).buffers, 3u);
}
