// The control send queues: where a message is queued, the version gate, the outstanding limit per
// service and its release on a response and on a failed send, and sends of mux siblings through
// the owner's transport device.
#include "data_fixture.h"

#include <atomic>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

// Drives control messages from the queueing calls through the send pass to a fake transport
// device, and compares what the transport recorded with what is still queued. Tests run a single
// pass with MPWORK_SendQueuedControl or the whole pump with MPWORK_RunPump. The state that ties
// them together is OutstandingRequests, a count per service that a send raises and that a matching
// response or a failed send lowers. A response needs a posted read to arrive in and a pump run to
// be counted. The sibling tests add a second adapter whose sends travel through the first one's
// device.
class ControlQueueTest : public DataTest
{
  protected:
    // STATUS_PENDING is the success result: the message was taken and waits for a send pass. A
    // failed ASSERT returns from this helper only, so the calling test is marked failed but runs
    // on.
    static void Queue(MiniportAdapter* adapter, const Bytes& message)
    {
        ASSERT_EQ(MPUSB_QueueControlMessage(adapter, message.data(), (ULONG)message.size()), STATUS_PENDING);
    }

    // A response for service/client delivered through a posted control read, as the modem's
    // answer arrives.
    static void Answer(FakeTransport* transport, UCHAR service, UCHAR clientId, USHORT transaction)
    {
        // This needs a read that was posted earlier and is still pending. Completing it only
        // delivers the bytes; the outstanding count changes when the pump dispatches them.
        ASSERT_TRUE(transport->CompleteRead(Rpx(service, clientId, kResponse, transaction)));
    }
};

TEST_F(ControlQueueTest, ServiceAndClientIdChooseTheQueue)
{
    struct Case
    {
        const char* name;
        UCHAR service;
        UCHAR clientId;
        bool waitsForClientId;
    };
    // Of these four, just service 3 with client id 0 has to wait for an id. Service 0 is sendable
    // with id 0, and 0xFF counts as an id like 5 does.
    const Case cases[] = {
        {"service 3 without a client id", 3, 0, true},
        {"control service without a client id", 0, 0, false},
        {"service 3 with its client id", 3, 5, false},
        {"broadcast client id", 1, 0xFF, false},
    };
    FakeTransport* transport = MakeTransport();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* adapter = MakeAdapter(transport);
        // Cleared after the adapter is made, so the signal checked below can only come from the
        // queueing.
        KeClearEvent(&adapter->PumpKickEvent);
        Bytes message = Rpx(c.service, c.clientId, kRequest, 7);
        Queue(adapter, message);
        EXPECT_EQ(ClientIdQueue(adapter),
                  c.waitsForClientId ? std::vector<Bytes>{message} : std::vector<Bytes>{});
        EXPECT_EQ(SendQueue(adapter),
                  c.waitsForClientId ? std::vector<Bytes>{} : std::vector<Bytes>{message});
        // The count covers both queues: it is 1 as well in the first case, where the message sits
        // in the client id queue.
        EXPECT_EQ(adapter->ControlQueuedCount, 1);
        EXPECT_NE(KeReadStateEvent(&adapter->PumpKickEvent), 0) << "queueing kicks the pump";
        EXPECT_TRUE(transport->Sent().empty()) << "queueing sends nothing by itself";
    }
}

TEST_F(ControlQueueTest, ShortMessageOrNoMemoryQueuesNothing)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    Bytes message = Rpx(1, 5, kRequest, 1);
    // The buffer holds a whole message and only the length argument says 5, so the refusal rests
    // on that argument.
    EXPECT_EQ(MPUSB_QueueControlMessage(adapter, message.data(), 5), STATUS_UNSUCCESSFUL);
    // One failure is armed, and the next queueing call uses it up with its own allocation.
    sim::verifier::FailAllocationsWithTag(kMpTagAdapter, 1);
    EXPECT_EQ(MPUSB_QueueControlMessage(adapter, message.data(), (ULONG)message.size()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(SendQueue(adapter).empty());
    EXPECT_TRUE(ClientIdQueue(adapter).empty());
    EXPECT_EQ(adapter->ControlQueuedCount, 0);
}

TEST_F(ControlQueueTest, RequestRecordStandsOnTheInUseListOnce)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    KIRQL irql;
    // MPUSB_QueueRequestMessage is called with this lock held, both times. Spin locks are not
    // recursive, so the call would hang if it took OidRecordLock itself.
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    OidRequestRecord* record =
        CONTAINING_RECORD(RemoveHeadList(&adapter->OidRecordFreeList), OidRequestRecord, Link);
    // RemoveHeadList leaves the record's own Link pointing at its old neighbours. Making it an
    // empty list puts the record in a clean unlinked state before it is queued twice.
    InitializeListHead(&record->Link);
    Bytes first = Rpx(2, 5, kRequest, 1);
    Bytes second = Rpx(2, 5, kRequest, 2);
    EXPECT_EQ(MPUSB_QueueRequestMessage(adapter, first.data(), (ULONG)first.size(), record), STATUS_PENDING);
    EXPECT_EQ(MPUSB_QueueRequestMessage(adapter, second.data(), (ULONG)second.size(), record),
              STATUS_PENDING);
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);

    // Inserting a linked entry a second time would corrupt the list. The second message therefore
    // joins the send queue while the record keeps its one place.
    EXPECT_EQ(ListLength(&adapter->OidRecordInUseList, &adapter->OidRecordLock), 1u);
    EXPECT_EQ(adapter->OidRecordInUseList.Flink, &record->Link);
    EXPECT_EQ(SendQueue(adapter), (std::vector<Bytes>{first, second}));
    // No response completes this request here, so the record goes back to the free list by hand.
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    RemoveEntryList(&record->Link);
    InsertTailList(&adapter->OidRecordFreeList, &record->Link);
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
}

TEST_F(ControlQueueTest, NothingIsSentBeforeTheVersionExchange)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport, AdapterShape{.versionObtained = false});
    std::vector<Bytes> messages = {Rpx(1, 5, kRequest, 1), Rpx(2, 6, kRequest, 2), Rpx(1, 5, kRequest, 3)};
    for (const Bytes& m : messages)
        Queue(adapter, m);
    // FALSE means that the pass sent nothing. The gate must hold before the head is touched, or
    // the order checked next would change.
    EXPECT_FALSE(MPWORK_SendQueuedControl(adapter));
    EXPECT_EQ(SendQueue(adapter), messages) << "they wait in their order";
    EXPECT_TRUE(transport->Sent().empty());

    adapter->VersionObtained = 1;
    EXPECT_TRUE(MPWORK_SendQueuedControl(adapter));
    EXPECT_EQ(transport->Sent(), messages);
    EXPECT_EQ(adapter->ControlQueuedCount, 0);
    // The first and third messages are for service 1 and the second for service 2, hence 2 and 1.
    EXPECT_EQ(adapter->OutstandingRequests[1], 2);
    EXPECT_EQ(adapter->OutstandingRequests[2], 1);
}

TEST_F(ControlQueueTest, ServiceAtItsLimitRotatesAndGoesOutOnceAResponseFreesASlot)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    // A response frees a slot only when its client id is the adapter's own for that service, so
    // the id must be set for the answer below to count.
    adapter->ClientId[1] = 5;
    // Puts service 1 exactly at this adapter's limit: at 12 a further request is held, at 11 it
    // goes out.
    adapter->OutstandingRequests[1] = 12;
    Bytes held = Rpx(1, 5, kRequest, 20);
    Bytes other = Rpx(2, 6, kRequest, 21);
    Queue(adapter, held);
    Queue(adapter, other);

    // The pass meets the held message first, moves it to the tail and stops without trying the
    // other one, which is why it returns FALSE although a sendable message was queued.
    EXPECT_FALSE(MPWORK_SendQueuedControl(adapter));
    EXPECT_EQ(SendQueue(adapter), (std::vector<Bytes>{other, held}))
        << "the head moved to the tail; the pass ended";
    EXPECT_TRUE(transport->Sent().empty());
    EXPECT_TRUE(MPWORK_SendQueuedControl(adapter));
    EXPECT_EQ(transport->Sent(), std::vector<Bytes>{other}) << "the message behind it goes in a later pass";

    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    Answer(transport, 1, 5, 3);
    // The pump dispatches the response, 12 to 11, and then sends the held request, 11 back to 12.
    MPWORK_RunPump(adapter);
    EXPECT_EQ(transport->Sent(), (std::vector<Bytes>{other, held}));
    EXPECT_EQ(adapter->OutstandingRequests[1], 12) << "one response in, one request out";
    EXPECT_TRUE(SendQueue(adapter).empty());
}

TEST_F(ControlQueueTest, ResponseForAnotherClientOrABroadcastFreesNoSlot)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport);
    adapter->ClientId[1] = 5;
    adapter->OutstandingRequests[1] = 2;
    ASSERT_TRUE(MPWORK_PostControlReads(adapter));
    // Three messages that must leave the count at 2: a response for client 9 instead of 5, a
    // broadcast, and an indication for the right client.
    Answer(transport, 1, 9, 1);
    Answer(transport, 1, 0xFF, 2);
    ASSERT_TRUE(transport->CompleteRead(Rpx(1, 5, kIndication, 3)));
    MPWORK_RunPump(adapter);
    EXPECT_EQ(adapter->OutstandingRequests[1], 2);
    // Three matching responses meet a count of 2: it goes to 1, to 0, and stays there. The earlier
    // messages used three of the four reads, so the pump run in between must have posted again for
    // these to arrive.
    Answer(transport, 1, 5, 4);
    Answer(transport, 1, 5, 5);
    Answer(transport, 1, 5, 6);
    MPWORK_RunPump(adapter);
    EXPECT_EQ(adapter->OutstandingRequests[1], 0) << "a count never goes below 0";
}

TEST_F(ControlQueueTest, FailedSendsGiveTheirSlotsBack)
{
    FakeTransport* transport = MakeTransport();
    MiniportAdapter* adapter = MakeAdapter(transport, AdapterShape{.maxPending = 3});
    transport->SetSendStatus(STATUS_DEVICE_NOT_CONNECTED);
    // Five requests against a limit of 3. Each refused send gives its slot back at once; if it did
    // not, the fourth would be held and only three would reach the transport.
    for (USHORT i = 0; i < 5; ++i)
        Queue(adapter, Rpx(1, 5, kRequest, i));
    MPWORK_RunPump(adapter);
    EXPECT_EQ(transport->Sent().size(), 5u) << "a service is not stopped by failures at its limit";
    EXPECT_EQ(adapter->OutstandingRequests[1], 0);

    // Failed later, in the transport device's completion.
    transport->SetSendStatus(STATUS_SUCCESS);
    // Held sends stay in flight and keep their slots, so of the four requests three go out and the
    // fourth waits in the queue.
    transport->HoldSends(true);
    for (USHORT i = 0; i < 4; ++i)
        Queue(adapter, Rpx(1, 5, kRequest, 10 + i));
    MPWORK_RunPump(adapter);
    EXPECT_EQ(transport->HeldSends(), 3u);
    EXPECT_EQ(SendQueue(adapter).size(), 1u);
    // Cleared so that the signal below can only come from the failing completions.
    KeClearEvent(&adapter->PumpKickEvent);
    // Holding ends before the completions, so the fourth message is not held in its turn when the
    // pump sends it.
    transport->HoldSends(false);
    transport->CompleteHeldSends(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->OutstandingRequests[1], 0);
    EXPECT_NE(KeReadStateEvent(&adapter->PumpKickEvent), 0) << "the freed slots wake the pump";
    MPWORK_RunPump(adapter);
    // Five from the first round and four from the second.
    EXPECT_EQ(transport->Sent().size(), 9u);
    EXPECT_TRUE(SendQueue(adapter).empty());
}

TEST_F(ControlQueueTest, MessageThatFindsNoMemoryStaysAtTheHead)
{
    struct Case
    {
        const char* name;
        ULONG tag;
    };
    // A send needs both allocations, and each case makes one of them fail once.
    const Case cases[] = {
        {"no IRP", sim::pool::MakeTag("Irp ")},
        {"no copy", kMpTagGeneral},
    };
    FakeTransport* transport = MakeTransport();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* adapter = MakeAdapter(transport);
        std::vector<Bytes> messages = {Rpx(1, 5, kRequest, 1), Rpx(1, 5, kRequest, 2)};
        for (const Bytes& m : messages)
            Queue(adapter, m);
        // The cases share one transport whose record of sends keeps growing, so each compares only
        // what was added after this point.
        size_t before = transport->Sent().size();
        sim::verifier::FailAllocationsWithTag(c.tag, 1);
        EXPECT_FALSE(MPWORK_SendQueuedControl(adapter));
        sim::verifier::ClearAllocationFailures();
        EXPECT_EQ(SendQueue(adapter), messages) << "nothing is lost or reordered";
        EXPECT_EQ(adapter->OutstandingRequests[1], 0);
        EXPECT_TRUE(MPWORK_SendQueuedControl(adapter));
        std::vector<Bytes> sent = transport->Sent();
        EXPECT_EQ(std::vector<Bytes>(sent.begin() + before, sent.end()), messages);
    }
}

TEST_F(ControlQueueTest, SiblingSendsThroughTheOwnerAndReadsOnItsOwnDevice)
{
    FakeTransport* ownerDevice = MakeTransport(2, 2, 1, 0x77);
    FakeTransport* siblingDevice = MakeTransport(4, 2, 1, 0x77);
    // The two stack sizes differ so that the IRP shows which device it was sized for: 3 + 1 gives
    // 4 for the owner's device, while the sibling's own would give 2.
    siblingDevice->Device()->StackSize = 1;
    ownerDevice->Device()->StackSize = 3;
    MiniportAdapter* owner = MakeAdapter(ownerDevice);
    MiniportAdapter* sibling = MakeAdapter(siblingDevice);
    Bytes message = Rpx(1, 7, kRequest, 1);
    Queue(sibling, message);
    MPWORK_RunPump(sibling);

    EXPECT_EQ(ownerDevice->Sent(), std::vector<Bytes>{message});
    EXPECT_EQ(ownerDevice->SendStackCounts(), std::vector<CCHAR>{4})
        << "sized for the device that carries it";
    EXPECT_TRUE(siblingDevice->Sent().empty());
    // Only sends are redirected. The sibling's pump posts its four reads on the sibling's own
    // device.
    EXPECT_EQ(siblingDevice->PendingReads(), 4u);
    EXPECT_EQ(ownerDevice->PendingReads(), 0u);
    EXPECT_EQ(sibling->OutstandingRequests[1], 1) << "the sender counts its own request";
    EXPECT_EQ(owner->OutstandingRequests[1], 0);
}

TEST_F(ControlQueueTest, SiblingWithoutOwnerFailsItsSendThroughTheCompletion)
{
    FakeTransport* ownerDevice = MakeTransport(2, 2, 1, 0x77);
    FakeTransport* siblingDevice = MakeTransport(4, 2, 1, 0x77);
    MiniportAdapter* owner = MakeAdapter(ownerDevice);
    MiniportAdapter* sibling = MakeAdapter(siblingDevice);
    MPINI_UnlinkAdapter(owner);
    Bytes message = Rpx(1, 7, kRequest, 1);
    // The caller still gets STATUS_PENDING, because the failure is reported through the
    // completion. That is also where the slot is given back, so a caller must not release it
    // again.
    EXPECT_EQ(MPUSB_SendControlMessage(sibling, message.data(), (ULONG)message.size()), STATUS_PENDING);
    EXPECT_TRUE(ownerDevice->Sent().empty());
    EXPECT_TRUE(siblingDevice->Sent().empty());
    EXPECT_EQ(sibling->OutstandingRequests[1], 0);
}

TEST_F(ControlQueueTest, OwnerIsNotFreedWhileASiblingsSendIsInFlight)
{
    FakeTransport* ownerDevice = MakeTransport(2, 2, 1, 0x77);
    MiniportAdapter* owner = MakeAdapter(ownerDevice);
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    ownerDevice->HoldSends(true);
    Bytes message = Rpx(1, 7, kRequest, 1);
    ASSERT_EQ(MPUSB_SendControlMessage(sibling, message.data(), (ULONG)message.size()), STATUS_PENDING);
    ASSERT_EQ(ownerDevice->HeldSends(), 1u);

    // This test frees the owner itself, so the fixture's list must not keep the pointer. Erasing
    // invalidates the iterator, hence the immediate break.
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it)
        if (*it == owner)
        {
            adapters_.erase(it);
            break;
        }
    MPINI_UnlinkAdapter(owner);
    owner->TransportDevice = nullptr;
    std::atomic<bool> freed{false};
    // MPINI_FreeAdapter blocks until the sibling's send completes, and that completion comes from
    // this thread, so the free has to run on another one.
    sim::test::Thread halt(
        [&]
        {
            MPINI_FreeAdapter(owner);
            freed = true;
        });
    sim::clock::SleepFor(5 * sim::clock::kSecond);
    EXPECT_FALSE(freed) << "the sibling's send holds the owner";
    ownerDevice->CompleteHeldSends(STATUS_SUCCESS);
    // After the join the owner is gone and its pointer must not be used.
    halt.Join();
    EXPECT_TRUE(freed);
    // A send that succeeds keeps its slot until a response arrives, and none does here.
    EXPECT_EQ(sibling->OutstandingRequests[1], 1);
}

} // namespace
} // namespace mpdata
