// Send queueing and completion: one entry per NET_BUFFER in order, the list completed once when
// its last entry is done, the worker kicked when the queue leaves empty, immediate failures,
// device flow control, cancel-send, sticky failures, completions decided under the send lock
// reaching NDIS only once it is dropped, and pool exhaustion.
#include "tx_fixture.h"

#include <atomic>
#include <thread>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

using sim::ndis::SendCompletion;
using sim::ndis::SendId;
using sim::ndis::SendList;

// The adapter is plugged in the constructor, so a test body starts on a running one. The tests
// play the framing themselves through TakePending and Complete, which keeps an entry pending until
// the test decides its outcome.
class SendTest : public HostTest
{
  protected:
    SendTest() { Plug(); }

    // Builds one list with one buffer per size. The seed steps by 0x10 before each payload, so
    // {60, 70, 80} gets seeds 0x10, 0x20 and 0x30 and neighbouring buffers differ in content. A
    // null cancelId leaves the list without an id to cancel by.
    static SendList List(std::initializer_list<size_t> sizes, PVOID cancelId = nullptr)
    {
        SendList list;
        UCHAR seed = 0;
        for (size_t n : sizes)
            list.buffers.push_back(Payload(n, seed += 0x10));
        list.cancelId = cancelId;
        return list;
    }
    // An empty result means NDIS has not had the list back yet, which the tests use to prove that
    // a list is still held.
    std::optional<SendCompletion> Done(SendId id) { return sim::ndis::Completion(seat_, id); }
};

TEST_F(SendTest, ThreeBuffersQueueInOrderAndTheListCompletesOnceAfterTheThird)
{
    SendId id = sim::ndis::Send(seat_, {List({60, 70, 80})})[0];
    std::vector<SendEntry*> entries = Pending();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(adapter_->PendingSendCount, 3);
    // One record serves the whole list: its three entries must point to it, and its entry count
    // decides when the list is finished.
    SendRecord* record = entries[0]->Record;
    EXPECT_EQ(record->EntryCount, 3u);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(record->NetBufferList);
    for (ULONG i = 0; i < 3; ++i, nb = NET_BUFFER_NEXT_NB(nb))
    {
        EXPECT_EQ(entries[i]->Index, i);
        EXPECT_EQ(entries[i]->Record, record);
        EXPECT_EQ(entries[i]->NetBuffer, nb) << "entry " << i << " is the list's NET_BUFFER " << i;
        EXPECT_EQ(entries[i]->Done, 0u);
    }

    ULONG lengths[] = {60, 70, 80};
    for (ULONG i = 0; i < 3; ++i)
    {
        // Checked before each completion, so a list handed back after the first or second entry is
        // caught at the step where it happens.
        EXPECT_FALSE(Done(id).has_value()) << "list completed before entry " << i;
        Complete(TakePending(), lengths[i]);
        // The count falls per entry, not per list: 2, 1, then 0.
        EXPECT_EQ(adapter_->PendingSendCount, (LONG)(2 - i));
    }
    std::optional<SendCompletion> done = Done(id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis::SendsOutstanding(seat_), 0u);
    EXPECT_EQ(adapter_->TxListsSent, 1u);
    // Bytes add up over the entries, 60 + 70 + 80 = 210, while TxListsSent rises by one for the
    // whole list.
    EXPECT_EQ(adapter_->TxBytesSent, 210u);
    EXPECT_EQ(adapter_->TxErrors, 0u);
}

TEST_F(SendTest, TheWorkerIsKickedOnlyWhenThePendingQueueLeavesEmpty)
{
    // Drops a kick left from earlier activity, so the one seen below can only come from this send.
    ClearKick();
    sim::ndis::Send(seat_, {List({40}), List({50})});
    EXPECT_TRUE(KickSet()) << "a chain to an idle adapter kicks the worker";
    ClearKick();
    // The two entries of the first chain are still queued because the test has not taken them, so
    // this send finds a queue that is not empty.
    sim::ndis::Send(seat_, {List({40})});
    EXPECT_FALSE(KickSet()) << "the queue was not empty";
    EXPECT_EQ(Pending().size(), 3u);
    // Gives the three lists back to NDIS so that none is outstanding when the test ends.
    FailAllQueued(NDIS_STATUS_FAILURE);
}

TEST_F(SendTest, ListsThatCannotBeQueuedCompleteInTheSendCall)
{
    struct Case
    {
        const char* name;
        bool empty;
        bool noMemory;
        bool atDispatch;
        NDIS_STATUS status;
    } cases[] = {
        {"no NET_BUFFERs", true, false, false, NDIS_STATUS_FAILURE},
        {"no NET_BUFFERs at DISPATCH_LEVEL", true, false, true, NDIS_STATUS_FAILURE},
        {"no memory for the send record", false, true, false, NDIS_STATUS_RESOURCES},
        {"no memory at DISPATCH_LEVEL", false, true, true, NDIS_STATUS_RESOURCES},
    };
    // Running total across the cases: a refused list adds one error even when it holds two
    // buffers, so the four cases end at 4.
    ULONG64 errors = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Taken before the send, so the comparison at the end of the case also covers what the
        // send call itself allocates.
        sim::pool::Usage baseline = sim::pool::Outstanding();
        SendList list = c.empty ? SendList{} : List({100, 100});
        if (c.noMemory)
            sim::verifier::FailAllocationsWithTag(kMpTagSendRecord, 1);
        sim::ndis::SendOptions options;
        options.atDispatch = c.atDispatch;
        SendId id = sim::ndis::Send(seat_, {list}, options)[0];
        // Lifted before the assertions, since a failing ASSERT leaves the test at once and would
        // otherwise carry the injected failure into later tests.
        sim::verifier::ClearAllocationFailures();
        // Nothing was taken or completed by the test, so a completion found here was made inside
        // the send call.
        std::optional<SendCompletion> done = Done(id);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->status, c.status);
        EXPECT_EQ((done->flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0, c.atDispatch);
        EXPECT_EQ(adapter_->TxErrors, ++errors);
        EXPECT_TRUE(Pending().empty());
        EXPECT_EQ(adapter_->PendingSendCount, 0);
        EXPECT_EQ(sim::pool::Outstanding(), baseline) << "nothing is left of the refused list";
    }
    // The next list is queued as usual.
    SendId id = sim::ndis::Send(seat_, {List({30})})[0];
    ASSERT_EQ(Pending().size(), 1u);
    Complete(TakePending(), 30);
    EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS);
}

// Each allocation of a send round trip fails in turn (the seat's own included): every list still
// completes exactly once, the pending count comes back to 0 and nothing is left allocated.
TEST_F(SendTest, EveryAllocationOfASendRoundTripMayFail)
{
    // Has no fixed bound: pass 1 fails the first allocation, pass 2 the second, and so on until a
    // pass in which no allocation is left to fail. The loop therefore follows the send path when
    // its number of allocations changes.
    for (ULONG64 nth = 1;; ++nth)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        sim::pool::Usage baseline = sim::pool::Outstanding();
        ULONG64 failedBefore = sim::pool::FailedAllocationCount();
        sim::verifier::FailAllocationNumber(nth);
        std::vector<SendId> ids = sim::ndis::Send(seat_, {List({10, 20}), List({30})});
        // Completes whatever got queued. That is up to three entries, fewer when the failure
        // refused a list. The length of 10 is arbitrary, as byte totals are not checked here.
        while (SendEntry* entry = TakePending())
            Complete(entry, 10);
        sim::verifier::ClearAllocationFailures();
        // The failure counter moves only if the chosen allocation was reached, so an unchanged
        // value marks the pass that ran without a fault.
        bool hit = sim::pool::FailedAllocationCount() != failedBefore;

        // Only the fact of completion is checked, because the status depends on which allocation
        // failed.
        for (SendId id : ids)
            EXPECT_TRUE(Done(id).has_value()) << "list " << id << " completed";
        EXPECT_EQ(sim::ndis::SendsOutstanding(seat_), 0u);
        EXPECT_EQ(adapter_->PendingSendCount, 0);
        EXPECT_EQ(sim::pool::Outstanding(), baseline) << "nothing leaked";
        // Leaves after the checks, so the pass without a fault is verified too.
        if (!hit)
            break;
    }
}

TEST_F(SendTest, FlowControlHoldsTheEntriesAndStillCountsThem)
{
    // Set before the send, because it decides where new entries go: to the hold list instead of
    // the pending queue.
    adapter_->DeviceFlowControl = 1;
    PVOID cancelId = reinterpret_cast<PVOID>(0x7);
    SendId id = sim::ndis::Send(seat_, {List({10, 20}, cancelId)})[0];
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(ListLength(&adapter_->HoldList, &adapter_->SendLock), 2u);
    // Held entries count as pending, so whoever waits for the count to reach 0 waits for them as
    // well.
    EXPECT_EQ(adapter_->PendingSendCount, 2);

    // Cancel does not reach held entries; a drain completes them in their turn.
    sim::ndis::CancelSends(seat_, cancelId);
    EXPECT_FALSE(Done(id).has_value());
    EXPECT_EQ(adapter_->PendingSendCount, 2);
    FailAllQueued(NDIS_STATUS_FAILURE);
    ASSERT_TRUE(Done(id).has_value());
    EXPECT_EQ(Done(id)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(adapter_->PendingSendCount, 0);
}

TEST_F(SendTest, CancelAbortsTheQueuedEntriesOfMatchingListsOnce)
{
    PVOID idA = reinterpret_cast<PVOID>(0xA);
    PVOID idB = reinterpret_cast<PVOID>(0xB);
    struct Case
    {
        const char* name;
        ULONG framedFirst;    // entries of list A taken and completed before the cancel
        bool takeWithoutDone; // one more entry of A taken (being framed) during the cancel
        PVOID cancel;
        NDIS_STATUS status;   // of list A; nullopt-like NDIS_STATUS_PENDING: not completed
    } cases[] = {
        {"all three queued", 0, false, idA, NDIS_STATUS_SEND_ABORTED},
        {"the first already framed", 1, false, idA, NDIS_STATUS_SEND_ABORTED},
        {"one being framed while cancelled", 0, true, idA, NDIS_STATUS_SEND_ABORTED},
        {"an id that matches nothing", 0, false, reinterpret_cast<PVOID>(0xC), NDIS_STATUS_PENDING},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // List B is the control: its single entry shares the queue with A's but has another id, so
        // it must survive every cancel.
        std::vector<SendId> ids = sim::ndis::Send(seat_, {List({10, 20, 30}, idA), List({40}, idB)});
        for (ULONG i = 0; i < c.framedFirst; ++i)
            Complete(TakePending(), 10);
        // A taken entry is off the queue, where cancel cannot find it, but it still counts as
        // pending and keeps its list open.
        SendEntry* inHand = c.takeWithoutDone ? TakePending() : nullptr;
        LONG before = adapter_->PendingSendCount;

        sim::ndis::CancelSends(seat_, c.cancel);

        // Entries of A that cancel can still reach: 3, 2 and 2 in the first three cases. The
        // pending count then goes from 4 to 1, from 3 to 1 and from 4 to 2.
        size_t queuedOfA = 3 - c.framedFirst - (inHand ? 1 : 0);
        if (c.status == NDIS_STATUS_PENDING)
        {
            EXPECT_EQ(adapter_->PendingSendCount, before);
            EXPECT_FALSE(Done(ids[0]).has_value());
        }
        else
        {
            EXPECT_EQ(adapter_->PendingSendCount, before - (LONG)queuedOfA);
            if (inHand != nullptr)
            {
                EXPECT_FALSE(Done(ids[0]).has_value()) << "an entry of the list is still being framed";
                // Completes with success on purpose: the list must still report the abort recorded
                // by the cancel.
                Complete(inHand, 10);
                // Cleared so that the cleanup below does not complete the same entry again.
                inHand = nullptr;
            }
            ASSERT_TRUE(Done(ids[0]).has_value());
            EXPECT_EQ(Done(ids[0])->status, c.status) << "the abort is not overwritten by a later success";
        }
        EXPECT_FALSE(Done(ids[1]).has_value()) << "list B keeps its entry";
        if (inHand != nullptr)
            Complete(inHand, 10);
        // Takes B's entry, and in the case without a match A's three before it.
        while (SendEntry* entry = TakePending())
            Complete(entry, 10);
        EXPECT_EQ(Done(ids[1])->status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(adapter_->PendingSendCount, 0);
        EXPECT_EQ(sim::ndis::SendsOutstanding(seat_), 0u) << "every list completed exactly once";
    }
}

// The failure sits in the middle, so the test covers both a success before it and one after it.
// The list counts as one error and not as sent.
TEST_F(SendTest, AFailedEntryFailsItsListWhateverCompletesAfterIt)
{
    SendId id = sim::ndis::Send(seat_, {List({10, 20, 30})})[0];
    Complete(TakePending(), 10);
    Complete(TakePending(), 20, NDIS_STATUS_FAILURE);
    Complete(TakePending(), 30, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Done(id).has_value());
    EXPECT_EQ(Done(id)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(adapter_->TxErrors, 1u);
    EXPECT_EQ(adapter_->TxListsSent, 0u);
}

// The second entry keeps the list open, so the repeated call meets a record that is still in use.
// It must change neither the count, which stays at 1, nor the bytes, which end at 10 + 20 = 30 and
// not 40.
TEST_F(SendTest, AnEntryCompletedTwiceCountsOnce)
{
    SendId id = sim::ndis::Send(seat_, {List({10, 20})})[0];
    SendEntry* first = TakePending();
    Complete(first, 10);
    Complete(first, 10);
    EXPECT_EQ(adapter_->PendingSendCount, 1);
    EXPECT_FALSE(Done(id).has_value());
    Complete(TakePending(), 20);
    ASSERT_TRUE(Done(id).has_value());
    EXPECT_EQ(adapter_->TxBytesSent, 30u);
}

// A protocol that sends again from its completion handler takes the send lock on the same
// thread: the completion must reach NDIS only after the lock is dropped.
TEST_F(SendTest, ListsFinishedUnderTheSendLockReachNdisAfterItIsDropped)
{
    int resent = 0;
    // Resends on the first completion only. Without the limit each completion would queue another
    // send and the test could not drain the queue.
    sim::ndis::SetSendCompleteHandler(seat_, [&](sim::ndis::Adapter* adapter, const SendCompletion&) {
        if (resent++ == 0)
            sim::ndis::SendPacket(adapter, Payload(20));
    });
    SendId id = sim::ndis::Send(seat_, {List({10})})[0];
    SendEntry* entry = TakePending();
    // Set by hand because the entry is completed through the driver's routine directly and not
    // through the fixture's Complete.
    entry->Length = 10;

    KIRQL irql;
    KeAcquireSpinLock(&adapter_->SendLock, &irql);
    MPUSB_NetBufferSendDone(nullptr, nullptr, entry, FALSE);
    KeReleaseSpinLock(&adapter_->SendLock, irql);
    EXPECT_FALSE(Done(id).has_value()) << "parked until the caller hands it over";

    // Runs with the lock released, so the completion handler can send from inside this call.
    MPUSB_FlushSendCompletions(adapter_);
    ASSERT_TRUE(Done(id).has_value());
    EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(resent, 1);
    EXPECT_EQ(Pending().size(), 1u) << "the send from the completion handler was queued";
    // Calls the handler a second time, which now sends nothing, so the adapter ends idle.
    Complete(TakePending(), 20);
    EXPECT_EQ(sim::ndis::SendsOutstanding(seat_), 0u);
    // The handler holds a reference to the local resent, so it must be gone before this function
    // returns.
    sim::ndis::SetSendCompleteHandler(seat_, {});
}

TEST_F(SendTest, CompletionsAtDispatchLevelTellNdisSo)
{
    SendId id = sim::ndis::Send(seat_, {List({10})})[0];
    SendEntry* entry = TakePending();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Complete(entry, 10);
    // Lowered before the assertions, so a failing one cannot leave the thread at DISPATCH_LEVEL.
    KeLowerIrql(old);
    ASSERT_TRUE(Done(id).has_value());
    EXPECT_NE(Done(id)->flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, 0u);
    EXPECT_EQ(Done(id)->irql, DISPATCH_LEVEL);
}

TEST_F(SendTest, PauseFailsWhatIsQueuedAndLeavesNothingPending)
{
    std::vector<SendId> ids = sim::ndis::Send(seat_, {List({10, 20}), List({30})});
    // Leaves the first list half done: one entry succeeded and one is queued. Pause fails the
    // queued one, and that decides the status of the whole list.
    Complete(TakePending(), 10);
    EXPECT_EQ(sim::ndis::Pause(seat_), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PendingSendCount, 0);
    for (SendId id : ids)
    {
        ASSERT_TRUE(Done(id).has_value());
        EXPECT_EQ(Done(id)->status, NDIS_STATUS_FAILURE);
    }
    EXPECT_EQ(sim::ndis::Restart(seat_), NDIS_STATUS_SUCCESS);
}

// Sends, completions and cancels on three threads at once: every list still completes exactly
// once (NDIS reports a second completion) and nothing stays counted.
TEST_F(SendTest, ConcurrentSendsCompletionsAndCancelsCompleteEachListOnce)
{
    constexpr int kLists = 150;
    PVOID cancelled = reinterpret_cast<PVOID>(0xCC);
    std::atomic<bool> sending{true};
    // A plain vector without a lock: only the sender writes it, and it is read after the scope
    // that holds the threads.
    std::vector<SendId> ids;
    {
        sim::test::Thread sender([&] {
            for (int i = 0; i < kLists; ++i)
            {
                sim::ndis::SendOptions options;
                // Alternates the level of the send call, so both ways into the send handler meet
                // the other two threads.
                options.atDispatch = (i % 2) != 0;
                std::vector<SendId> sent =
                    sim::ndis::Send(seat_, {List({10, 20, 30}, (i % 3) == 0 ? cancelled : nullptr)}, options);
                ids.push_back(sent[0]);
            }
            sending = false;
        });
        sim::test::Thread canceller([&] {
            while (sending)
            {
                sim::ndis::CancelSends(seat_, cancelled);
                std::this_thread::yield();
            }
        });
        sim::test::Thread framer([&] {
            for (;;)
            {
                // Read before the queue is tried. In the other order the sender could queue its
                // last list after the empty result and then clear the flag, and the framer would
                // leave with entries still queued.
                bool last = !sending;
                SendEntry* entry = TakePending();
                if (entry != nullptr)
                    Complete(entry, 10);
                else if (last)
                    break;
                else
                    std::this_thread::yield();
            }
        });
    }
    ASSERT_EQ(ids.size(), (size_t)kLists);
    for (SendId id : ids)
        ASSERT_TRUE(Done(id).has_value()) << "list " << id;
    EXPECT_EQ(sim::ndis::SendsOutstanding(seat_), 0u);
    EXPECT_EQ(adapter_->PendingSendCount, 0);
    // How many lists are cancelled varies from run to run, but each counts once, as sent or as an
    // error, so the sum stays 150.
    EXPECT_EQ(adapter_->TxListsSent + adapter_->TxErrors, (ULONG64)kLists);
}

} // namespace
} // namespace mpdata
