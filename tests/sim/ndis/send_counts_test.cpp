// The seat's bulk send recording: with SendRecording::CountsOnly a completed list is counted, not
// recorded, and NDIS keeps it for the next send of the same size; a kept list must carry only the
// new send's bytes and settings, and completing it twice is still flagged. The send window wait
// sees the outstanding count in both recordings.
#include <gmock/gmock.h>

#include "ndis_fixture.h"

namespace {

using namespace ndistest;
using sim::ndis::Adapter;
using sim::ndis::SendList;
using sim::ndis::SendRecording;
using sim::ndis::SendTotals;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SendCountsTest : public NdisTest {
protected:
    void Start(bool completeAtOnce)
    {
        Behave(u"ndis620").completeSendsAtOnce = completeAtOnce;
        adapter_ = Plug();
        ASSERT_NE(adapter_, nullptr);
        miniport_ = MiniportOf(adapter_);
        ASSERT_NE(miniport_, nullptr);
    }

    Adapter* adapter_ = nullptr;
    Miniport* miniport_ = nullptr;
};

} // namespace

TEST_F(SendCountsTest, CountsOnlyCountsEveryCompletionAndRecordsNone)
{
    Start(/*completeAtOnce=*/true);
    sim::ndis::SendPacket(adapter_, Bytes(20, 1));
    sim::ndis::SetSendRecording(adapter_, SendRecording::CountsOnly);
    std::vector<sim::ndis::SendId> ids =
        sim::ndis::Send(adapter_, {sim::ndis::Packet(Bytes(60, 2)), sim::ndis::Packet(Bytes(60, 3))});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_FALSE(sim::ndis::Completion(adapter_, ids[0]).has_value());
    // Only the send made in the full recording has a record; the totals count all three.
    EXPECT_EQ(sim::ndis::SendCompletions(adapter_).size(), 1u);
    const SendTotals totals = sim::ndis::SendTotalsOf(adapter_);
    EXPECT_EQ(totals.completed, 3u);
    EXPECT_EQ(totals.failed, 0u);
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 0u);
}

TEST_F(SendCountsTest, AKeptListCarriesOnlyTheNewSend)
{
    Start(/*completeAtOnce=*/true);
    sim::ndis::SetSendRecording(adapter_, SendRecording::CountsOnly);
    // Each case reuses the list the one before left when the sizes match (back fill included).
    struct Case {
        size_t bytes;
        UCHAR fill;
        ULONG backFill;
    };
    const Case cases[] = {{60, 1, 0}, {60, 2, 0}, {61, 3, 0}, {40, 4, 21}, {40, 5, 21}, {1500, 6, 0}, {1500, 7, 0}};
    for (const Case& c : cases)
    {
        SendList list = sim::ndis::Packet(Bytes(c.bytes, c.fill));
        list.backFill = c.backFill;
        sim::ndis::Send(adapter_, {list});
    }
    ASSERT_EQ(miniport_->sentBytes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(miniport_->sentBytes[i], Bytes(cases[i].bytes, cases[i].fill)) << "send " << i;
    EXPECT_EQ(sim::ndis::SendTotalsOf(adapter_).completed, std::size(cases));
}

TEST_F(SendCountsTest, FailuresAreCountedAndTheWindowWaitSeesTheOutstandingLists)
{
    Start(/*completeAtOnce=*/false);
    sim::ndis::SetSendRecording(adapter_, SendRecording::CountsOnly);
    sim::ndis::Send(adapter_, {sim::ndis::Packet(Bytes(30)), sim::ndis::Packet(Bytes(30)),
                               sim::ndis::Packet(Bytes(30))});
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 3u);
    EXPECT_TRUE(sim::ndis::WaitSendsAtMost(adapter_, 3, 0));
    EXPECT_FALSE(sim::ndis::WaitSendsAtMost(adapter_, 2, 0));
    Thread completer([this] {
        sim::clock::SleepFor(kSecond);
        CompleteSends(miniport_, NDIS_STATUS_FAILURE);
    });
    EXPECT_TRUE(sim::ndis::WaitSendsAtMost(adapter_, 0, 5 * kSecond));
    completer.Join();
    const SendTotals totals = sim::ndis::SendTotalsOf(adapter_);
    EXPECT_EQ(totals.completed, 3u);
    EXPECT_EQ(totals.failed, 3u);
}

TEST_F(SendCountsTest, AKeptListCompletedAgainIsFlagged)
{
    Start(/*completeAtOnce=*/false);
    sim::ndis::SetSendRecording(adapter_, SendRecording::CountsOnly);
    sim::ndis::SendPacket(adapter_, Bytes(10));
    ASSERT_EQ(QueuedSends(miniport_), 1u);
    PNET_BUFFER_LIST sent = miniport_->queuedSends[0];
    CompleteSends(miniport_, NDIS_STATUS_SUCCESS);
    // NDIS kept the list (it is not freed), but it is no longer the miniport's to complete.
    Recorder recorder;
    NdisMSendNetBufferListsComplete(miniport_->handle, sent, 0);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_THAT(recorder.Violations().front().message, HasSubstr("is not one NDIS sent it, or was completed already"));
    EXPECT_EQ(sim::ndis::SendTotalsOf(adapter_).completed, 1u);
}
