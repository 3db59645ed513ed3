// Control reads: posting into free buffers while the adapter is operational, completion into the
// buffer the read wrote, cancellation, errors, sizes, and the failures of posting itself.
#include "data_fixture.h"

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

// Follows control read buffers round their cycle, with the test playing the device.
// MPWORK_PostControlReads takes buffers off the free list and sends a read for each, a completion
// puts the buffer on the ready list, and MPWORK_DispatchControlMessages empties that list back
// into the free one. A cancelled read skips the ready list. ControlReadsPosted falls only when a
// buffer is free again, so in these tests it and the free list together account for the configured
// number of buffers. ControlReadLock guards both lists.
class ControlReadTest : public DataTest
{
  protected:
    // The ready list's buffers, oldest first: their received bytes.
    static std::vector<Bytes> Ready(MiniportAdapter* adapter)
    {
        std::vector<Bytes> ready;
        KIRQL irql;
        KeAcquireSpinLock(&adapter->ControlReadLock, &irql);
        for (PLIST_ENTRY l = adapter->ControlReadReadyList.Flink; l != &adapter->ControlReadReadyList;
             l = l->Flink)
        {
            ControlReadBuffer* buffer = CONTAINING_RECORD(l, ControlReadBuffer, Link);
            // The bytes are copied while the lock is held, so the result stays valid when the
            // buffers are dispatched and reused. ReceivedLength, not the buffer's size, sets the
            // end.
            ready.emplace_back(buffer->Data, buffer->Data + buffer->ReceivedLength);
        }
        KeReleaseSpinLock(&adapter->ControlReadLock, irql);
        return ready;
    }
    static ULONG Free(MiniportAdapter* adapter)
    {
        return ListLength(&adapter->ControlReadFreeList, &adapter->ControlReadLock);
    }
};

TEST_F(ControlReadTest, EveryFreeBufferGetsARead)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter =
        MakeAdapter(transport, AdapterShape{.controlReads = 4, .controlReceiveSize = 256});
    EXPECT_TRUE(MPWORK_PostControlReads(adapter));
    EXPECT_EQ(transport->PendingReads(), 4u);
    EXPECT_EQ(adapter->ControlReadsPosted, 4);
    EXPECT_EQ(Free(adapter), 0u);
    // The read length is the configured receive size plus 8, here 264 bytes.
    EXPECT_EQ(transport->LastReadOutputLength(), 256u + 8u) << "the read asks for the data area";
    EXPECT_NE(KeReadStateEvent(&adapter->FirstControlReadEvent), 0);
    // FALSE stands for a pass that posted nothing; it does not have to mean an error.
    EXPECT_FALSE(MPWORK_PostControlReads(adapter)) << "no free buffer, nothing to do";
}

TEST_F(ControlReadTest, OnlyAnOperationalAdapterPostsReads)
{
    struct Case
    {
        const char* name;
        ULONG flags;
        bool posts;
    };
    // Pausing does not stop control reads. The three states that do also leave
    // FirstControlReadEvent unset.
    const Case cases[] = {
        {"running", 0, true},
        {"paused", kMpStatePaused, true},
        {"halting", kMpStateHalting, false},
        {"surprise removed", kMpStateSurpriseRemoved, false},
        {"resetting", kMpStateResetInProgress, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeTransport* transport = MakeTransport();
        MiniportAdapter* adapter = MakeAdapter(transport);
        // The flag is written directly, without running a halt or reset, so the result depends on
        // the posting's own state check.
        adapter->StateFlags = (LONG)c.flags;
        EXPECT_EQ(MPWORK_PostControlReads(adapter), c.posts);
        EXPECT_EQ(transport->PendingReads(), c.posts ? 4u : 0u);
        EXPECT_EQ(KeReadStateEvent(&adapter->FirstControlReadEvent) != 0, c.posts);
    }
}

TEST_F(ControlReadTest, CompletionsLandInTheirBuffersInArrivalOrder)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    Bytes first = Rpx(2, 6, kIndication, 1, 0x22);
    Bytes second = Rpx(3, 7, kResponse, 2, 0x43);
    ASSERT_TRUE(transport->CompleteRead(first));
    ASSERT_TRUE(transport->CompleteRead(second));
    EXPECT_EQ(Ready(adapter), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(adapter->ControlReadsPosted, 4) << "ready buffers still count until dispatched";

    // Dispatching returns the two ready buffers, so the count goes from 4 to 2. It posts no new
    // reads itself: both buffers stay free until the next posting pass.
    EXPECT_TRUE(MPWORK_DispatchControlMessages(adapter));
    EXPECT_TRUE(Ready(adapter).empty());
    EXPECT_EQ(Free(adapter), 2u);
    EXPECT_EQ(adapter->ControlReadsPosted, 2);
}

TEST_F(ControlReadTest, CancelledReadsComeBackWithoutDispatchAndArePostedAgain)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    // Cancelled buffers go straight to the free list and lower the count in the completion, which
    // leaves the dispatch pass below with nothing to do.
    EXPECT_EQ(transport->CancelReads(), 4u);
    EXPECT_TRUE(Ready(adapter).empty());
    EXPECT_EQ(Free(adapter), 4u);
    EXPECT_EQ(adapter->ControlReadsPosted, 0);
    EXPECT_FALSE(MPWORK_DispatchControlMessages(adapter));
    EXPECT_TRUE(MPWORK_PostControlReads(adapter));
    // Four cancelled reads and the four posted after them.
    EXPECT_EQ(transport->ReadsSeen(), 8u);
}

TEST_F(ControlReadTest, FailedReadIsDroppedAsNoWorkAndThePostingWaits)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    // With this id and count the bytes below would free a slot if they were read as a response, so
    // an unchanged count proves that they were ignored.
    adapter->ClientId[1] = 5;
    adapter->OutstandingRequests[1] = 1;
    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    ASSERT_TRUE(transport->CompleteRead(Rpx(1, 5, kResponse, 1), STATUS_DEVICE_DATA_ERROR));
    EXPECT_FALSE(MPWORK_DispatchControlMessages(adapter)) << "a failed read is not work";
    EXPECT_EQ(adapter->OutstandingRequests[1], 1) << "and its bytes are not a response";
    EXPECT_EQ(Free(adapter), 1u);

    // The first posting after a failed read is delayed by at least 10 ms, which keeps a device
    // that fails every read from being asked again without pause.
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_TRUE(MPWORK_PostControlReads(adapter));
    EXPECT_GE(sim::clock::SinceBoot() - before, 10 * sim::clock::kMillisecond);
    before = sim::clock::SinceBoot();
    // Cancelling frees the buffers, so the next posting has real work and its short time is not
    // due to an empty free list. It also shows that a cancelled read does not count as an error.
    transport->CancelReads();
    MPWORK_PostControlReads(adapter);
    EXPECT_LT(sim::clock::SinceBoot() - before, 10 * sim::clock::kMillisecond) << "only after an error";
}

TEST_F(ControlReadTest, ResponseOfTheWholeAreaFitsAndALongerOneIsCut)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter =
        MakeAdapter(transport, AdapterShape{.controlReads = 2, .controlReceiveSize = 64});
    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    // The largest response that fits: 64 + 8 = 72 bytes. The values run from 1 to 72, so a lost or
    // shifted byte would show.
    Bytes whole(64 + 8);
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = (UCHAR)(i + 1);
    // Of these 100 bytes the first 72 are kept. The read still counts as good and its buffer
    // becomes ready.
    Bytes longer(100, 0x5A);
    ASSERT_TRUE(transport->CompleteRead(whole));
    ASSERT_TRUE(transport->CompleteRead(longer));
    std::vector<Bytes> ready = Ready(adapter);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0], whole);
    EXPECT_EQ(ready[1], Bytes(72, 0x5A));
}

TEST_F(ControlReadTest, ReadRefusedAtOnceEndsThePosting)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    transport->SetReadDispatchStatus(STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(MPWORK_PostControlReads(adapter));
    // Four buffers were free but one read was tried: the first refusal ends the pass.
    EXPECT_EQ(transport->ReadsSeen(), 1u);
    EXPECT_EQ(KeReadStateEvent(&adapter->FirstControlReadEvent), 0) << "no read reached the device";
    // The lists are checked after a dispatch pass, since that is where a read that ended in error
    // gives its buffer back. Such a buffer is not work, hence FALSE.
    EXPECT_FALSE(MPWORK_DispatchControlMessages(adapter));
    EXPECT_EQ(Free(adapter), 4u);
    EXPECT_EQ(adapter->ControlReadsPosted, 0);
}

TEST_F(ControlReadTest, NoIrpLeavesTheBufferFree)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    // Only the first IRP allocation fails, and the pass ends there without trying the other
    // buffers. The buffer is free again at once, with no dispatch pass needed, and the next
    // posting gets all four reads out.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("Irp "), 1);
    EXPECT_FALSE(MPWORK_PostControlReads(adapter));
    EXPECT_EQ(Free(adapter), 4u);
    EXPECT_EQ(adapter->ControlReadsPosted, 0);
    EXPECT_TRUE(MPWORK_PostControlReads(adapter));
    EXPECT_EQ(transport->PendingReads(), 4u);
}

TEST_F(ControlReadTest, AdapterWithoutTransportDeviceGetsItsReadsBack)
{
    // With no device to send to, posting reports no work, and after a dispatch pass all four
    // buffers must be free and the count 0, as after a refused read.
    MiniportAdapter* adapter = MakeAdapter(nullptr);
    EXPECT_FALSE(MPWORK_PostControlReads(adapter));
    EXPECT_FALSE(MPWORK_DispatchControlMessages(adapter));
    EXPECT_EQ(Free(adapter), 4u);
    EXPECT_EQ(adapter->ControlReadsPosted, 0);
}

} // namespace
} // namespace mpdata
