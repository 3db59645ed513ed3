// Pool exhaustion at each allocation of a control round trip (queue two messages, a pump run,
// a response, another run): whatever fails, no message is lost or counted twice, the counts agree
// with the queues, and nothing is left allocated once the adapter is gone.
#include "data_fixture.h"

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

class LowResourceTest : public DataTest
{
};

TEST_F(LowResourceTest, EveryAllocationOfAControlRoundTripMayFail)
{
    FakeTransport* transport = MakeTransport();
    const Bytes first = Rpx(1, 5, kRequest, 1);
    const Bytes second = Rpx(2, 6, kRequest, 2);
    ULONG rounds = 0;
    for (ULONG64 nth = 1;; ++nth)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        sim::pool::Usage baseline = sim::pool::Outstanding();
        MiniportAdapter* adapter = MakeAdapter(transport);
        adapter->ClientId[1] = 5;
        adapter->ClientId[2] = 6;
        size_t sentBefore = transport->Sent().size();
        ULONG64 failedBefore = sim::pool::FailedAllocationCount();

        sim::verifier::FailAllocationNumber(nth);
        int queued = 0;
        for (const Bytes* m : {&first, &second})
            if (MPUSB_QueueControlMessage(adapter, m->data(), (ULONG)m->size()) == STATUS_PENDING)
                ++queued;
        MPWORK_RunPump(adapter);
        bool answered = transport->CompleteRead(Rpx(1, 5, kResponse, 1));
        MPWORK_RunPump(adapter);
        sim::verifier::ClearAllocationFailures();
        bool hit = sim::pool::FailedAllocationCount() != failedBefore;

        // Everything queued was either handed to the device or is still queued, once.
        size_t sent = transport->Sent().size() - sentBefore;
        size_t left = SendQueue(adapter).size();
        EXPECT_EQ(sent + left, (size_t)queued);
        EXPECT_EQ(adapter->ControlQueuedCount, (LONG)left);
        LONG outstanding =
            ReadNoFence(&adapter->OutstandingRequests[1]) + ReadNoFence(&adapter->OutstandingRequests[2]);
        // Each message handed over counts once; the one response gives at most one slot back.
        EXPECT_LE(outstanding, (LONG)sent);
        EXPECT_GE(outstanding, (LONG)sent - (answered ? 1 : 0));
        EXPECT_LE(adapter->ControlReadsPosted, (LONG)adapter->MPMaxCtrlReceives);

        transport->CancelReads();
        DropAdapter(adapter);
        EXPECT_EQ(sim::pool::Outstanding(), baseline) << "nothing leaked";
        ++rounds;
        if (!hit)
            break;
    }
    EXPECT_GT(rounds, 5u);
}

TEST_F(LowResourceTest, EveryAllocationOfTheBufferPoolsMayFail)
{
    for (ULONG64 nth = 1;; ++nth)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        sim::pool::Usage baseline = sim::pool::Outstanding();
        ULONG64 failedBefore = sim::pool::FailedAllocationCount();
        sim::verifier::FailAllocationNumber(nth);
        MiniportAdapter* adapter = nullptr;
        NTSTATUS status = MPINI_AllocateAdapter(&adapter);
        if (NT_SUCCESS(status))
        {
            adapter->MPMaxDataSends = 2;
            adapter->MPLLHeaderBytes = 14;
            adapter->MPMaxDataReceives = 3;
            adapter->MPMaxCtrlSends = 2;
            adapter->MPCtrlSendSize = 64;
            adapter->MPMaxCtrlReceives = 2;
            adapter->MPCtrlReceiveSize = 64;
            status = MPINI_AllocateAdapterBuffers(adapter);
        }
        sim::verifier::ClearAllocationFailures();
        bool hit = sim::pool::FailedAllocationCount() != failedBefore;
        if (adapter != nullptr)
            MPINI_FreeAdapter(adapter);
        else
            EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(sim::pool::Outstanding(), baseline) << "nothing leaked";
        if (!hit)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
    }
}

} // namespace
} // namespace mpdata
