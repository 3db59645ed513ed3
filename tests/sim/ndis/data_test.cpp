// Packets through NDIS: lists the seat builds from bytes reach the miniport and come back with
// their statuses (at once, later, at DISPATCH_LEVEL, cancelled, resent from the completion); the
// miniport's receive indications are copied and returned at once, by NDIS's worker, or when the
// test says; and pause waits for both directions to be quiet.
#include <gmock/gmock.h>

#include "ndis_fixture.h"

namespace {

using namespace ndistest;
using sim::ndis::Adapter;
using sim::ndis::ReturnMode;
using sim::ndis::SendCompletion;
using sim::ndis::SendId;
using sim::ndis::SendList;
using ::testing::ElementsAre;

// Unlike the configuration fixture this one plugs nothing by itself: a test calls Start first,
// because how sends complete has to be chosen before the adapter exists.
class DataTest : public NdisTest {
protected:
    // The behaviour is set before the plug so that the miniport starts with it, and the log is
    // cleared last so that a test sees none of the entries from initialisation. It has to return
    // void for the ASSERTs to compile.
    void Start(bool completeAtOnce = true)
    {
        Behave(u"ndis620").completeSendsAtOnce = completeAtOnce;
        adapter_ = Plug();
        ASSERT_NE(adapter_, nullptr);
        miniport_ = MiniportOf(adapter_);
        ASSERT_NE(miniport_, nullptr);
        World::Get().ClearLog();
    }

    Adapter* adapter_ = nullptr;
    Miniport* miniport_ = nullptr;
};

TEST_F(DataTest, SentBytesReachTheMiniportAndTheStatusComesBack)
{
    Start();
    SendId id = sim::ndis::SendPacket(adapter_, Bytes(60, 7));
    // Asked for without waiting: the miniport completes inside the send, so the completion is
    // already recorded, at the caller's PASSIVE_LEVEL.
    std::optional<SendCompletion> done = sim::ndis::Completion(adapter_, id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done->irql, PASSIVE_LEVEL);
    ASSERT_EQ(miniport_->sentBytes.size(), 1u);
    EXPECT_EQ(miniport_->sentBytes[0], Bytes(60, 7));
    EXPECT_THAT(World::Get().Logged("send"), ElementsAre("send 1 flags 0 irql 0 port 0"));
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 0u);
}

// The number after "send" counts lists, not buffers: two lists with 3 + 1 buffers log "send 2",
// while the miniport records four byte strings in order, 0 to 2 from the first list and 3 from the
// second. The 14 bytes of back fill do not show up in them. Completions are counted by list as
// well, so there are two.
TEST_F(DataTest, AChainOfListsWithSeveralBuffersIsOneCall)
{
    Start();
    SendList three;
    three.buffers = {Bytes(10, 1), Bytes(20, 2), Bytes(30, 3)};
    three.backFill = 14;
    std::vector<SendId> ids = sim::ndis::Send(adapter_, {three, sim::ndis::Packet(Bytes(5, 9))});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_THAT(World::Get().Logged("send"), ElementsAre("send 2 flags 0 irql 0 port 0"));
    ASSERT_EQ(miniport_->sentBytes.size(), 4u);
    EXPECT_EQ(miniport_->sentBytes[0], Bytes(10, 1));
    EXPECT_EQ(miniport_->sentBytes[2], Bytes(30, 3));
    EXPECT_EQ(miniport_->sentBytes[3], Bytes(5, 9));
    EXPECT_EQ(sim::ndis::SendCompletions(adapter_).size(), 2u);
}

TEST_F(DataTest, QueuedSendsCompleteLaterAtDispatchLevel)
{
    Start(/*completeAtOnce=*/false);
    sim::ndis::SendOptions options;
    options.atDispatch = true;
    SendId id = sim::ndis::SendPacket(adapter_, Bytes(40), options);
    // Flags 1 and irql 2 go together: a send made at DISPATCH_LEVEL also tells the miniport so
    // through its flags.
    EXPECT_THAT(World::Get().Logged("send"), ElementsAre("send 1 flags 1 irql 2 port 0"));
    EXPECT_FALSE(sim::ndis::Completion(adapter_, id).has_value());
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 1u);
    // The completion comes from a second thread after one simulated second, well inside the five
    // the wait allows. Its status and IRQL are those of the completing call, not those of the
    // send.
    Thread completer([this] {
        sim::clock::SleepFor(kSecond);
        CompleteSends(miniport_, NDIS_STATUS_FAILURE, /*atDispatch=*/true);
    });
    std::optional<SendCompletion> done = sim::ndis::WaitSendComplete(adapter_, id, 5 * kSecond);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(done->irql, DISPATCH_LEVEL);
    EXPECT_EQ(done->flags, (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    // A timeout of 0 means no waiting: the list must already be off the outstanding count when its
    // completion is seen.
    EXPECT_TRUE(sim::ndis::WaitSendsIdle(adapter_, 0));
}

TEST_F(DataTest, CancelByIdAbortsTheMatchingLists)
{
    Start(/*completeAtOnce=*/false);
    SendList a = sim::ndis::Packet(Bytes(8)), b = sim::ndis::Packet(Bytes(8)), c = sim::ndis::Packet(Bytes(8));
    // The two ids differ in their last digit alone, so the match has to compare the whole value.
    // Lists a and c share one and b has the other.
    a.cancelId = c.cancelId = (PVOID)0x0100000000000042ULL;
    b.cancelId = (PVOID)0x0100000000000043ULL;
    std::vector<SendId> ids = sim::ndis::Send(adapter_, {a, b, c});
    sim::ndis::CancelSends(adapter_, a.cancelId);
    EXPECT_EQ(sim::ndis::Completion(adapter_, ids[0])->status, NDIS_STATUS_SEND_ABORTED);
    EXPECT_EQ(sim::ndis::Completion(adapter_, ids[2])->status, NDIS_STATUS_SEND_ABORTED);
    EXPECT_FALSE(sim::ndis::Completion(adapter_, ids[1]).has_value());
    // Returns 1, for b: the two cancelled lists have left the miniport's queue and are not
    // completed a second time.
    EXPECT_EQ(CompleteSends(miniport_, NDIS_STATUS_SUCCESS), 1u);
    EXPECT_EQ(sim::ndis::Completion(adapter_, ids[1])->status, NDIS_STATUS_SUCCESS);
}

TEST_F(DataTest, AProtocolSendsAgainFromItsCompletion)
{
    Start();
    std::vector<SendId> completed;
    int resends = 3;
    sim::ndis::SetSendCompleteHandler(adapter_, [&](Adapter* adapter, const SendCompletion& completion) {
        // Recorded before sending again, because the miniport completes at once and the next
        // completion may run inside SendPacket; recording afterwards could reverse the order.
        completed.push_back(completion.id);
        // The count drops before the payload is built, so the resends carry 2, 1 and 0. The fourth
        // completion finds 0 and sends nothing, which ends the chain at 1 + 3 = 4 sends.
        if (resends-- > 0)
            sim::ndis::SendPacket(adapter, Bytes(4, (UCHAR)resends));
    });
    SendId first = sim::ndis::SendPacket(adapter_, Bytes(4, 100));
    EXPECT_THAT(completed, ElementsAre(first, first + 1, first + 2, first + 3));
    EXPECT_EQ(miniport_->sentBytes.size(), 4u);
    EXPECT_EQ(sim::ndis::SendsOutstanding(adapter_), 0u);
}

TEST_F(DataTest, ReceivedListsAreCopiedAndReturnedAtOnceByDefault)
{
    Start();
    IndicateReceive(miniport_, {Bytes(64, 1), Bytes(1500, 2)});
    std::vector<sim::ndis::Received> received = sim::ndis::Receives(adapter_);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_THAT(received[0].buffers, ElementsAre(Bytes(64, 1)));
    EXPECT_THAT(received[1].buffers, ElementsAre(Bytes(1500, 2)));
    // Sequence numbers start at 1 and count lists, so the second list of a single indication has
    // number 2.
    EXPECT_EQ(received[1].sequence, 2u);
    EXPECT_TRUE(received[0].returned && received[1].returned);
    EXPECT_EQ(received[0].sourceHandle, miniport_->handle);
    // Both came back in one call, inside the indication.
    EXPECT_EQ(miniport_->returns, 1u);
    EXPECT_EQ(miniport_->returnedLists, 2u);
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter_), 0u);
}

TEST_F(DataTest, LaterReturnsComeFromNdissWorkerChainedAtDispatchLevel)
{
    Start();
    sim::ndis::SetReturnMode(adapter_, ReturnMode::Later);
    IndicateReceive(miniport_, {Bytes(10), Bytes(11)});
    // NDIS's worker gives both back in one call, soon, and not inside the indication.
    EXPECT_TRUE(sim::ndis::Receives(adapter_)[0].mode == ReturnMode::Later);
    // Simulated time moves on when a thread waits, so this short sleep is what gives the worker
    // its chance to run.
    sim::clock::SleepFor(sim::clock::kMillisecond);
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter_), 0u);
    EXPECT_EQ(miniport_->returns, 1u);
    EXPECT_EQ(miniport_->returnedLists, 2u);
    EXPECT_EQ(miniport_->lastReturnIrql, DISPATCH_LEVEL);
    // The flag has to agree with the IRQL the return handler was called at.
    EXPECT_EQ(miniport_->lastReturnFlags, (ULONG)NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
}

TEST_F(DataTest, HeldListsReturnWhenTheTestSaysFromAnyThread)
{
    Start();
    // The policy is asked about each list separately, so one indication can be split: 200 and 300
    // bytes are held, 20 goes back at once. That leaves two held and one returned.
    sim::ndis::SetReturnPolicy(adapter_, [](const sim::ndis::Received& received) {
        return received.buffers[0].size() > 100 ? ReturnMode::Hold : ReturnMode::Immediately;
    });
    IndicateReceive(miniport_, {Bytes(200), Bytes(20), Bytes(300)});
    EXPECT_EQ(sim::ndis::HeldReceives(adapter_), 2u);
    EXPECT_EQ(miniport_->returnedLists, 1u);
    Thread returner([this] { EXPECT_EQ(sim::ndis::ReturnHeld(adapter_, 1), 1u); });
    // Joined before the counts are checked, so the first return is finished. A count of 1 gives
    // back one list; the call without a count gives back the rest.
    returner.Join();
    EXPECT_EQ(sim::ndis::HeldReceives(adapter_), 1u);
    EXPECT_EQ(sim::ndis::ReturnHeld(adapter_), 1u);
    EXPECT_EQ(miniport_->returnedLists, 3u);
    std::vector<sim::ndis::Received> received = sim::ndis::Receives(adapter_);
    // mode keeps the decision made at the indication even after the list has gone back; returned
    // is what changes.
    EXPECT_EQ(received[0].mode, ReturnMode::Hold);
    EXPECT_EQ(received[1].mode, ReturnMode::Immediately);
    EXPECT_TRUE(received[2].returned);
}

// With the resources flag the miniport has its lists back as soon as the indication ends, so there
// is nothing to hold. The flag wins over the Hold mode: the list is copied and counted, but no
// return call is made.
TEST_F(DataTest, ListsIndicatedWithResourcesAreNotReturned)
{
    Start();
    sim::ndis::SetReturnMode(adapter_, ReturnMode::Hold);
    IndicateReceive(miniport_, {Bytes(30)}, NDIS_RECEIVE_FLAGS_RESOURCES);
    EXPECT_EQ(sim::ndis::ReceiveCount(adapter_), 1u);
    EXPECT_EQ(sim::ndis::ReceivesOutstanding(adapter_), 0u);
    EXPECT_EQ(miniport_->returns, 0u);
}

TEST_F(DataTest, WaitForReceiveFindsTheNextList)
{
    Start();
    Thread indicator([this] {
        sim::clock::SleepFor(2 * kSecond);
        IndicateReceive(miniport_, {Bytes(12, 5)}, 0, /*atDispatch=*/true);
    });
    std::optional<sim::ndis::Received> next = sim::ndis::WaitForReceive(adapter_, 5 * kSecond);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->irql, DISPATCH_LEVEL);
    EXPECT_EQ(next->receiveFlags, (ULONG)NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    EXPECT_THAT(next->buffers, ElementsAre(Bytes(12, 5)));
    // The 1 skips the list already received, so this second wait runs out after its second with
    // nothing found.
    EXPECT_FALSE(sim::ndis::WaitForReceive(adapter_, kSecond, 1).has_value());
}

TEST_F(DataTest, PauseWaitsForHeldReceivesAndCompletesQueuedSends)
{
    Start(/*completeAtOnce=*/false);
    sim::ndis::SetReturnMode(adapter_, ReturnMode::Hold);
    IndicateReceive(miniport_, {Bytes(10)});
    SendId id = sim::ndis::SendPacket(adapter_, Bytes(10));
    // The span from here to the end of the pause is exactly the returner's 3 seconds: Pause blocks
    // on the held receive, and the simulated clock adds no time of its own.
    LONGLONG before = sim::clock::SinceBoot();
    Thread returner([this] {
        sim::clock::SleepFor(3 * kSecond);
        sim::ndis::ReturnHeld(adapter_);
    });
    EXPECT_EQ(sim::ndis::Pause(adapter_), NDIS_STATUS_SUCCESS);
    returner.Join();
    // The miniport's pause ran once the receive was back, and completed the queued send.
    EXPECT_EQ(sim::clock::SinceBoot() - before, 3 * kSecond);
    EXPECT_EQ(sim::ndis::Completion(adapter_, id)->status, NDIS_STATUS_PAUSED);
    EXPECT_EQ(sim::ndis::State(adapter_), sim::ndis::AdapterState::Paused);
    // A pause that aborted a queued send still leaves the adapter fit to restart.
    EXPECT_EQ(sim::ndis::Restart(adapter_), NDIS_STATUS_SUCCESS);
}

} // namespace
