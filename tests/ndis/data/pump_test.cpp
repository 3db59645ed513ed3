// The pump thread and its passes: start and stop, kicks, the order of its work against a
// transport device, dispatch on one thread at a time, and a transport device that refuses every
// read.
#include "data_fixture.h"

#include <atomic>

#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

// The tests drive the pump in two ways: as a real thread through start, kick and stop, or on the
// test's own thread with MPWORK_RunPump and the single steps. Queued messages go out through the
// fake transport up to the pending limit, completed reads wait on the ready list until they are
// dispatched, and a dispatched response frees a slot for the next send. The adapter carries the
// state both sides share: events, lists, request counts and the thread pointer. Tests with a
// running thread therefore wait for a condition before they compare results.
class PumpTest : public DataTest
{
};

TEST_F(PumpTest, PostsReadsAndSendsQueuedMessagesInOrder)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    adapter->ClientId[1] = 5;
    adapter->ClientId[2] = 6;
    ASSERT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    MPMAIN_KickPump(adapter);
    LARGE_INTEGER timeout;
    // A negative due time is relative to now. The limit turns a pump that never posts a read into
    // a failed check instead of a hang.
    timeout.QuadPart = -10 * sim::clock::kSecond;
    EXPECT_EQ(KeWaitForSingleObject(&adapter->FirstControlReadEvent, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    // The event alone does not show that all four reads are pending, so the test waits for the
    // full number before it queues anything.
    ASSERT_TRUE(transport->WaitUntil([&] { return transport->PendingReads() == 4; }));

    std::vector<Bytes> messages = {Rpx(1, 5, kRequest, 1), Rpx(2, 6, kRequest, 2), Rpx(1, 5, kRequest, 3)};
    for (const Bytes& m : messages)
        ASSERT_EQ(MPUSB_QueueControlMessage(adapter, m.data(), (ULONG)m.size()), STATUS_PENDING);
    // STATUS_PENDING only says that a message was queued. The pump thread sends it later, so the
    // order can be compared only once all three are out.
    ASSERT_TRUE(transport->WaitUntil([&] { return transport->Sent().size() == 3; }));
    EXPECT_EQ(transport->Sent(), messages);

    // The modem answers; the pump dispatches and posts the buffers again.
    ASSERT_TRUE(transport->CompleteRead(Rpx(1, 5, kResponse, 1)));
    ASSERT_TRUE(transport->CompleteRead(Rpx(2, 6, kResponse, 2)));
    ASSERT_TRUE(transport->CompleteRead(Rpx(1, 5, kResponse, 3)));
    // Two responses clear the count at index 1 and one clears index 2. The reads they used up must
    // also be posted again, which brings the pending number back to 4.
    ASSERT_TRUE(transport->WaitUntil(
        [&]
        {
            return ReadNoFence(&adapter->OutstandingRequests[1]) == 0 &&
                   ReadNoFence(&adapter->OutstandingRequests[2]) == 0 && transport->PendingReads() == 4;
        }));
    EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->PumpThread, nullptr);
    EXPECT_EQ(adapter->PumpThreadHandle, nullptr);
}

TEST_F(PumpTest, StartingARunningPumpMakesNoSecondThread)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    ASSERT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    PKTHREAD thread = adapter->PumpThread;
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(adapter->PumpThreadHandle, nullptr) << "the handle is closed once the object is referenced";
    // Success here means that a pump is running, not that this call created it; the unchanged
    // thread pointer shows the difference.
    EXPECT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->PumpThread, thread);
    EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS);
    EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS) << "stopping a stopped pump does nothing";
}

TEST_F(PumpTest, StopAndKickTogetherEndTheThreadWithoutAPass)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    // Both events are set before the thread exists, so its first wait finds them signalled
    // together and the result does not depend on timing. Stop has to win over the kick.
    KeSetEvent(&adapter->PumpStopEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&adapter->PumpKickEvent, IO_NO_INCREMENT, FALSE);
    ASSERT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    // Only after the thread has ended does a read count of zero prove that no pass ran.
    EXPECT_EQ(sim::test::WaitForever(adapter->PumpThread), STATUS_SUCCESS);
    EXPECT_EQ(transport->ReadsSeen(), 0u);
    EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS);
    // A stop event left set would end the next pump thread as soon as it started, just as it ended
    // this one.
    EXPECT_EQ(KeReadStateEvent(&adapter->PumpStopEvent), 0);
}

TEST_F(PumpTest, ConcurrentStopsBothReturnOnceTheThreadIsGone)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    ASSERT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    std::atomic<int> done{0};
    {
        sim::test::Thread first(
            [&]
            {
                EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS);
                ++done;
            });
        sim::test::Thread second(
            [&]
            {
                EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS);
                // Checked inside the thread, at the moment its own stop returns. A second stop
                // that came back while the first was still waiting could see the pointer set.
                EXPECT_EQ(adapter->PumpThread, nullptr);
                ++done;
            });
    }
    EXPECT_EQ(done, 2);
    EXPECT_EQ(adapter->PumpThread, nullptr);
    EXPECT_EQ(adapter->PumpStopCount, 0);
}

TEST_F(PumpTest, ThreadThatCannotStartSaysSoAndALaterStartWorks)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    // Choosing the failure by size hits the wait block array for the pump's events. The start call
    // must return that error itself instead of reporting a thread that cannot run.
    sim::verifier::FailAllocationsOfSize(MpPumpEventCount * sizeof(KWAIT_BLOCK), 1);
    EXPECT_EQ(MPWORK_StartPumpThread(adapter), STATUS_NO_MEMORY);
    sim::verifier::ClearAllocationFailures();
    // Both fields must be empty after the failure, or the next start could take the pump for a
    // running one and create nothing.
    EXPECT_EQ(adapter->PumpThread, nullptr);
    EXPECT_EQ(adapter->PumpThreadHandle, nullptr);
    EXPECT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    EXPECT_NE(adapter->PumpThread, nullptr);
}

TEST_F(PumpTest, PassThatOnlyDispatchedIsFollowedByAnother)
{
    FakeTransport* transport = MakeTransport();
    // With a limit of 3, the first run sends three of the four messages and holds the last one
    // back.
    MiniportAdapter* adapter = MakeAdapter(transport, AdapterShape{.maxPending = 3});
    adapter->ClientId[1] = 5;
    for (USHORT i = 0; i < 4; ++i)
        ASSERT_EQ(MPUSB_QueueControlMessage(adapter, Rpx(1, 5, kRequest, i).data(), 13), STATUS_PENDING);
    MPWORK_RunPump(adapter);
    ASSERT_EQ(transport->Sent().size(), 3u);
    // One response lowers the outstanding requests from 3 to 2, which makes room for exactly the
    // held message.
    ASSERT_TRUE(transport->CompleteRead(Rpx(1, 5, kResponse, 0)));
    // One run: the dispatch frees the slot, the next pass sends the held message.
    MPWORK_RunPump(adapter);
    EXPECT_EQ(transport->Sent().size(), 4u);
    EXPECT_TRUE(SendQueue(adapter).empty());
}

TEST_F(PumpTest, ASecondPassLeavesTheReadyMessagesToTheOneDispatching)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    // No thread runs here; the steps are called directly. The read has to be posted first so that
    // CompleteRead has one to complete.
    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    ASSERT_TRUE(transport->CompleteRead(Rpx(2, 6, kIndication, 1)));
    adapter->PumpDispatching = 1; // another thread is handing messages over
    // FALSE tells the caller that this pass handed nothing over. The message stays on the ready
    // list for whoever holds the mark.
    EXPECT_FALSE(MPWORK_DispatchControlMessages(adapter));
    EXPECT_EQ(ListLength(&adapter->ControlReadReadyList, &adapter->ControlReadLock), 1u);
    adapter->PumpDispatching = 0;
    EXPECT_TRUE(MPWORK_DispatchControlMessages(adapter));
    EXPECT_EQ(ListLength(&adapter->ControlReadReadyList, &adapter->ControlReadLock), 0u);
}

TEST_F(PumpTest, TransportRefusingEveryReadDoesNotKeepThePumpBusy)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    // Each read fails as soon as it is issued. A pump that retried at once would spin without end.
    transport->SetReadDispatchStatus(STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(MPWORK_StartPumpThread(adapter), STATUS_SUCCESS);
    MPMAIN_KickPump(adapter);
    sim::clock::SleepFor(sim::clock::kSecond);
    ULONG seen = transport->ReadsSeen();
    EXPECT_GE(seen, 1u);
    // One second at one try per 10 ms is about 100 reads; 110 leaves a little slack. The lower
    // bound above shows that the kick did start a pass.
    EXPECT_LE(seen, 110u) << "about one refused read per 10 ms";
    // Stopping has to work in the middle of the retries too, while the transport still refuses
    // reads.
    EXPECT_EQ(MPWORK_StopPumpThread(adapter), STATUS_SUCCESS);
}

} // namespace
} // namespace mpdata
