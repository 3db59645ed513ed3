// QoS flows and the scheduler: round-robin order with each packet's flow id in its QoS header,
// the default flow served once per pass, the QoS-enabled gate, deleted flows drained with flow id
// 0, a packet that fits no aggregate (no spin), halting with queued packets, the flush of all
// flows; the flow-event parser (every event, two blocks in one indication, malformed blocks read
// within their bounds); and the threads (start, stop, a classifier that cannot start).
#include "qos_fixture.h"

#include "ndis/miniport/mpioc.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

std::vector<std::pair<ULONG, UCHAR>> Seq(std::initializer_list<std::pair<ULONG, UCHAR>> s)
{
    return s;
}

class QosFlows : public QosTest
{
  protected:
    void SetUp() override { StartQos(); }
};

TEST_F(QosFlows, ActiveFlowsAreServedRoundRobinThenOneDefaultPacketPerPass)
{
    AddFlow(0xA, {UdpToPort(1)});
    AddFlow(0xB, {UdpToPort(2)});
    AddFlow(0xC, {UdpToPort(3)});
    // A3, B1, C2 and two default-flow packets, interleaved as they were sent.
    const std::pair<UCHAR, USHORT> sends[] = {{0xA1, 1}, {0xA2, 1}, {0xD1, 9}, {0xB1, 2}, {0xC1, 3},
                                              {0xA3, 1}, {0xC2, 3}, {0xD2, 9}};
    for (auto [tag, port] : sends)
        SendPacket(Tagged(tag, port));
    Classify();
    Pass();
    // The default flow still holds a packet: the pass leaves the aggregate to the next one (the
    // flush timer bounds the wait).
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(adapter_->FlushTimerArmed, 1);
    EXPECT_EQ(Flow(0xA)->State, (ULONG)MpQosFlowIdle) << "a flow found empty goes idle";
    Pass();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Sent(), Seq({{0xA, 0xA1}, {0xB, 0xB1}, {0xC, 0xC1}, {0xA, 0xA2}, {0xC, 0xC2}, {0xA, 0xA3}, {0, 0xD1},
                           {0, 0xD2}}));
}

// A pass that leaves packets for the next one returns with the buffer it filled back at the head
// of the free list, every packet it added done and the flush timer armed for them.
TEST_F(QosFlows, APassLeavesItsBufferCurrentWithEveryPacketItAddedDone)
{
    AddFlow(0xA, {UdpToPort(1)});
    AddFlow(0xB, {UdpToPort(2)});
    std::vector<sim::ndis::SendId> ids;
    for (auto [tag, port] : {std::pair<UCHAR, USHORT>{0xA1, 1}, {0xB1, 2}, {0xA2, 1}, {0xB2, 2}, {0xD1, 9}})
        ids.push_back(SendPacket(Tagged(tag, port)));
    sim::ndis::SendId last = SendPacket(Tagged(0xD2, 9));
    Classify();
    Pass();
    for (sim::ndis::SendId id : ids)
    {
        ASSERT_TRUE(Done(id).has_value()) << "every packet added is done when the pass returns";
        EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_FALSE(Done(last).has_value()) << "the default flow's second packet waits for the next pass";
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(FreeBuffers(), 64u) << "the current buffer is back on the free list";
    const AggregationBuffer* current = CONTAINING_RECORD(adapter_->AggregationList.Flink, AggregationBuffer, Link);
    EXPECT_EQ(current->PacketCount, 5);
    EXPECT_EQ(adapter_->FlushTimerArmed, 1);
    EXPECT_EQ(adapter_->QosPacketsInFlight, 0) << "each packet counted once in flight and once done";
    Pass();
    EXPECT_EQ(Done(last)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Sent(), Seq({{0xA, 0xA1}, {0xB, 0xB1}, {0xA, 0xA2}, {0xB, 0xB2}, {0, 0xD1}, {0, 0xD2}}));
}

// The scheduler keeps the buffer of its last add until its next hold of the send lock. A flush
// timer that expires meanwhile makes the worker's flush find no buffer to write, so the timer is
// armed again once the buffer is back: its packets never wait for a packet that may not come.
TEST_F(QosFlows, AnExpiryWhileTheSchedulerHoldsTheBufferIsFollowedByAnotherOnceItIsBack)
{
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerTxFlush]);
    sim::ndis::SendId first = SendPacket(Tagged(0xD1, 9));
    sim::ndis::SendId second = SendPacket(Tagged(0xD2, 9));
    Classify();
    Pass(); // the first packet arms the timer; the second one is left for the next pass
    ASSERT_EQ(adapter_->FlushTimerArmed, 1);
    ASSERT_TRUE(Writes().empty());

    // The second packet as a pass serves it, up to the add: its buffer and entry held back.
    AggHandBack handBack;
    handBack.ArmWhenBack = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&adapter_->SendLock, &irql);
    BOOLEAN sent = FALSE;
    SendEntry* entry = MPQOS_DequeueAggregatedPacket(adapter_, &adapter_->QosDefaultFlow.Queue, &sent);
    ASSERT_TRUE(sent);
    AggregationBuffer* buffer = MPUSB_TakeCurrentAggregateLocked(adapter_);
    KeReleaseSpinLock(&adapter_->SendLock, irql);
    ASSERT_NE(buffer, nullptr);
    MPUSB_AggregateIntoTaken(adapter_, 0, 1, entry, buffer, &handBack);
    EXPECT_EQ(handBack.Buffer, buffer);
    EXPECT_FALSE(Done(second).has_value()) << "done in the hold that hands the buffer back";

    // The expiry, and the worker's flush while the buffer is away.
    LARGE_INTEGER timeout;
    timeout.QuadPart = -1000LL * 10000; // 1 s
    ASSERT_EQ(KeWaitForSingleObject(&adapter_->WorkerEvents[MpWorkerTxFlush], Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerTxFlush]);
    EXPECT_EQ(adapter_->FlushTimerArmed, 0);
    Flush();
    EXPECT_TRUE(Writes().empty()) << "nothing current to write";

    KeAcquireSpinLock(&adapter_->SendLock, &irql);
    MPUSB_HandBackAggregateLocked(adapter_, &handBack);
    MPUSB_HandBackAggregateLocked(adapter_, &handBack); // nothing left: no second put-back or completion
    KeReleaseSpinLock(&adapter_->SendLock, irql);
    MPUSB_ArmHandedBackAggregate(adapter_, &handBack);
    MPUSB_FlushSendCompletions(adapter_);
    EXPECT_EQ(FreeBuffers(), 64u);
    ASSERT_TRUE(Done(first).has_value());
    ASSERT_TRUE(Done(second).has_value());
    EXPECT_EQ(Done(second)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FlushTimerArmed, 1) << "armed again for the buffer that came back";

    ASSERT_EQ(KeWaitForSingleObject(&adapter_->WorkerEvents[MpWorkerTxFlush], Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    Flush();
    EXPECT_EQ(Sent(), Seq({{0, 0xD1}, {0, 0xD2}}));
}

// The default flow's packets keep flowing while a full aggregate is being written: the pass that
// writes it kicks the next at once, which serves the packet that did not fit into a fresh buffer.
TEST_F(QosFlows, AFullDefaultFlowAggregateIsWrittenWithoutStallingThePassesBehindIt)
{
    adapter_->VTDriverTLPMaxPackets = 15;
    HoldWrites(true);
    for (UCHAR i = 0; i < 20; ++i)
        SendPacket(Tagged((UCHAR)(0x40 + i), 9));
    Classify();
    for (int i = 0; i < 15; ++i)
        Pass();
    EXPECT_EQ(HeldWrites(), 0u) << "fifteen packets fill one aggregate";
    KeClearEvent(&adapter_->QosScheduler.KickEvent);
    Pass(); // the 16th packet does not fit: the aggregate is written
    EXPECT_EQ(HeldWrites(), 1u);
    EXPECT_NE(KeReadStateEvent(&adapter_->QosScheduler.KickEvent), 0)
        << "the next pass does not wait for the write to come back";
    for (int i = 0; i < 5; ++i)
        Pass();
    EXPECT_EQ(HeldWrites(), 2u) << "the last five, written once the flow and the send queue ran empty";
    std::vector<std::pair<ULONG, UCHAR>> expected;
    for (UCHAR i = 0; i < 20; ++i)
        expected.emplace_back(0, (UCHAR)(0x40 + i));
    EXPECT_EQ(Sent(), expected);
}

TEST_F(QosFlows, TheDefaultFlowWaitsWhileQosIsDisabledForFlowZero)
{
    AddFlow(7, {UdpToPort(7)});
    Event({0, 6}); // disable flow 0
    EXPECT_EQ(adapter_->QosEnabled, 0);
    SendPacket(Tagged(0x71, 7));
    SendPacket(Tagged(0xD1, 9));
    Classify();
    Pass();
    EXPECT_EQ(Sent(), Seq({{7, 0x71}})) << "active flows still send";
    EXPECT_EQ(ListLength(&adapter_->QosDefaultFlow.Queue, &adapter_->SendLock), 1u);
    KeClearEvent(&adapter_->QosScheduler.KickEvent);
    Event({0, 5}); // enable flow 0
    EXPECT_EQ(adapter_->QosEnabled, 1);
    EXPECT_NE(KeReadStateEvent(&adapter_->QosScheduler.KickEvent), 0) << "the enable kicks the scheduler";
    Pass();
    EXPECT_EQ(Sent(), Seq({{7, 0x71}, {0, 0xD1}}));
}

TEST_F(QosFlows, ADeletedFlowDrainsWithFlowIdZeroAndIsFreedOnceEmpty)
{
    AddFlow(7, {UdpToPort(7, 5)});
    SendPacket(Tagged(0xD1, 9));
    SendPacket(Tagged(0x71, 7));
    SendPacket(Tagged(0x72, 7));
    Classify();
    Event({7, 3}); // delete, with two packets queued
    EXPECT_EQ(Flow(7), nullptr);
    EXPECT_TRUE(IsListEmpty(&adapter_->QosPrecedenceList)) << "its filters went with it";
    for (int i = 0; i < 4; ++i)
        Pass();
    EXPECT_EQ(Sent(), Seq({{0, 0xD1}, {0, 0x71}, {0, 0x72}}));
    EXPECT_EQ(ListLength(&adapter_->QosDeletedFlows, &adapter_->SendLock), 1u) << "only the default flow is left";
    EXPECT_EQ(adapter_->QosDeletedFlows.Flink, &adapter_->QosDefaultFlow.Link);
}

class QosSmallAggregate : public QosTest
{
  protected:
    void SetUp() override { StartQos(120); }
};

TEST_F(QosSmallAggregate, APacketThatFitsNoAggregateIsFailedInsteadOfSpinning)
{
    AddFlow(7, {UdpToPort(7)});
    Bytes big = Tagged(0x7B, 7);
    big.resize(200);
    big[2] = 0;
    big[3] = 200;
    Bytes bigDefault = Tagged(0xDB, 9);
    bigDefault.resize(200);
    bigDefault[2] = 0;
    bigDefault[3] = 200;
    sim::ndis::SendId a = SendPacket(big);
    SendPacket(Tagged(0x71, 7));
    sim::ndis::SendId c = SendPacket(bigDefault);
    SendPacket(Tagged(0xD1, 9));
    Classify();
    for (int i = 0; i < 3; ++i)
        Pass(); // each pass returns: nothing loops on the packets that never fit
    ASSERT_TRUE(Done(a).has_value());
    EXPECT_EQ(Done(a)->status, NDIS_STATUS_FAILURE);
    ASSERT_TRUE(Done(c).has_value());
    EXPECT_EQ(Done(c)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Sent(), Seq({{7, 0x71}, {0, 0xD1}}));
}

TEST_F(QosFlows, HaltingFailsThePacketsTheSchedulerTakesAndFlushFreesEverything)
{
    AddFlow(7, {UdpToPort(7, 5)});
    AddFlow(8, {UdpToPort(8)});
    Event({8, 6}); // disabled: holds its packets
    sim::ndis::SendId a = SendPacket(Tagged(0x71, 7));
    sim::ndis::SendId b = SendPacket(Tagged(0x81, 8));
    sim::ndis::SendId c = SendPacket(Tagged(0xD1, 9));
    Classify();
    EXPECT_EQ(QueueLength(Flow(8)), 1u);
    EXPECT_EQ(Flow(8)->State, (ULONG)MpQosFlowDisabled);
    InterlockedOr(&adapter_->StateFlags, (LONG)kMpStateHalting);
    Pass();
    InterlockedAnd(&adapter_->StateFlags, ~(LONG)kMpStateHalting);
    ASSERT_TRUE(Done(a).has_value());
    EXPECT_EQ(Done(a)->status, NDIS_STATUS_FAILURE);
    EXPECT_FALSE(Done(b).has_value()) << "a disabled flow holds its packet";
    EXPECT_TRUE(Sent().empty());

    adapter_->QosEnabled = 0;
    MPQOS_FlushAllFlows(adapter_);
    EXPECT_EQ(Done(b)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Done(c)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Flow(7), nullptr);
    EXPECT_EQ(Flow(8), nullptr);
    EXPECT_TRUE(IsListEmpty(&adapter_->QosPrecedenceList));
    EXPECT_EQ(adapter_->QosDeletedFlows.Flink, &adapter_->QosDefaultFlow.Link);
    EXPECT_EQ(adapter_->QosDefaultFlow.State, (ULONG)MpQosFlowDeleted);
    EXPECT_EQ(adapter_->QosEnabled, 0) << "the flag is left as it was";
    EXPECT_EQ(adapter_->PendingSendCount, 0);
}

TEST_F(QosFlows, FlowEventsAddReplaceEnableDisableAndDelete)
{
    AddFlow(7, {UdpToPort(7, 5)});
    ASSERT_NE(Flow(7), nullptr);
    EXPECT_EQ(ListLength(&adapter_->QosPrecedenceList, &adapter_->SendLock), 1u);
    AddFlow(7, {UdpToPort(70)}); // an add for an existing id is dropped
    EXPECT_EQ(ListLength(&Flow(7)->FilterList, &adapter_->SendLock), 1u);
    SendPacket(Tagged(0x71, 7));
    Classify();
    Event({7, 2}); // replace the filters with none
    ASSERT_NE(Flow(7), nullptr);
    EXPECT_TRUE(IsListEmpty(&Flow(7)->FilterList));
    EXPECT_TRUE(IsListEmpty(&adapter_->QosPrecedenceList));
    EXPECT_EQ(QueueLength(Flow(7)), 1u) << "the queue stays";
    Event({7, 6});
    EXPECT_EQ(MPQOS_FindFlowById(adapter_, MpQosBucketDisabled, MpQosBucketDisabled, 7), Flow(7));
    Event({7, 5});
    EXPECT_EQ(Flow(7)->State, (ULONG)MpQosFlowActive) << "enabled with a packet queued";
    Event({99, 3});   // unknown id: nothing
    Event({7, 0x42}); // unknown event: nothing
    ASSERT_NE(Flow(7), nullptr);
    Event({7, 3});
    EXPECT_EQ(Flow(7), nullptr);
    Pass(); // the empty default flow goes behind the deleted flow that holds a packet
    Pass();
    EXPECT_EQ(Sent(), Seq({{0, 0x71}}));
}

// A fake QoS control record: the handlers need only its owner.
struct FakeRecord
{
    ControlRecord record{};
};

TEST_F(QosFlows, AnIndicationWithTwoBlocksAppliesBoth)
{
    FakeRecord fake;
    fake.record.Owner = adapter_;
    sim::modem::rpx::Tlv one = sim::modem::rpx::FlowInfoTlv({1, 1, 0, {UdpToPort(1)}});
    sim::modem::rpx::Tlv two = sim::modem::rpx::FlowInfoTlv({2, 1, 0, {UdpToPort(2), UdpToPort(3, 4)}});
    Bytes tlvs;
    for (const auto& t : {one, two})
    {
        tlvs.push_back(t.type);
        tlvs.push_back((UCHAR)t.value.size());
        tlvs.push_back((UCHAR)(t.value.size() >> 8));
        tlvs.insert(tlvs.end(), t.value.begin(), t.value.end());
    }
    ASSERT_NE(one.value.size(), two.value.size());
    Bytes message = {0x04, 0x01, 0x00, 0x01, 0x00, (UCHAR)tlvs.size(), (UCHAR)(tlvs.size() >> 8)};
    message.insert(message.end(), tlvs.begin(), tlvs.end());
    MPQOS_HandleRpxMessage(&fake.record, message.data(), (ULONG)message.size());
    ASSERT_NE(Flow(1), nullptr);
    ASSERT_NE(Flow(2), nullptr);
    EXPECT_EQ(ListLength(&Flow(2)->FilterList, &adapter_->SendLock), 2u);
    // The same message cut anywhere is read within the copy.
    MPQOS_FlushAllFlows(adapter_);
    for (size_t cut = 0; cut < message.size(); ++cut)
    {
        Bytes copy(message.begin(), message.begin() + cut);
        MPQOS_HandleRpxMessage(&fake.record, copy.data(), (ULONG)copy.size());
    }
}

struct SpecCase
{
    const char* name;
    Bytes value; // the flow-info block
    bool flowAdded;
    size_t filters;
};

Bytes Le16(size_t v) { return {(UCHAR)v, (UCHAR)(v >> 8)}; }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& b : parts)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}
Bytes State(ULONG id, UCHAR event) { return {0x10, 6, 0, (UCHAR)id, 0, 0, 0, 0, event}; }
Bytes Entry(const Bytes& spec) { return Cat({{0x10}, Le16(spec.size()), spec}); }
Bytes Filters(const Bytes& entries, size_t declared) { return Cat({{0x13}, Le16(declared), entries}); }

TEST_F(QosFlows, MalformedFlowInfoBlocksApplyWhatWasParsedWithinTheirBounds)
{
    const Bytes version4 = {0x11, 1, 0, 4};
    const Bytes port = {0x1E, 4, 0, 0x88, 0x13, 0, 0}; // UDP destination 5000
    const Bytes v6Short = Cat({{0x16, 16, 0}, Bytes(16, 0x20)}); // no prefix byte
    const SpecCase cases[] = {
        {"a well-formed block", Cat({State(7, 1), Filters(Entry(Cat({version4, port})), 14)}), true, 1},
        {"a zero-length ignored sub-TLV ends the walk before the state", Cat({{0x11, 0, 0}, State(7, 1)}), false, 0},
        {"an ignored sub-TLV is skipped by its length", Cat({{0x12, 2, 0, 9, 9}, State(7, 1)}), true, 0},
        {"an entry of another type ends the walk",
         Cat({State(7, 1), Filters(Cat({Entry(version4), {0x22, 1, 0, 1}}), 11), State(8, 1)}), true, 1},
        {"entries overrunning the filter list's length end the walk",
         Cat({State(7, 1), Filters(Entry(Cat({version4, port})), 5), State(8, 1)}), true, 1},
        {"a filter list longer than the block is cut at the block",
         Cat({State(7, 1), Filters(Entry(Cat({version4, port})), 400)}), true, 1},
        {"a rule cut inside a sub-TLV keeps what came before",
         Cat({State(7, 1), Filters(Entry(Cat({version4, Bytes(port.begin(), port.begin() + 5)})), 12)}), true, 1},
        {"a state sub-TLV cut short changes nothing", Bytes{0x10, 6, 0, 7, 0, 0, 0}, false, 0},
        {"an IPv6 source of length 16 leaves the condition off",
         Cat({State(7, 1), Filters(Entry(Cat({{0x11, 1, 0, 6}, v6Short, Bytes{0}})), 27)}), true, 1},
    };
    for (const SpecCase& c : cases)
    {
        MPQOS_ProcessFlowEvent(adapter_, c.value.data(), (ULONG)c.value.size());
        QosFlow* flow = Flow(7);
        EXPECT_EQ(flow != nullptr, c.flowAdded) << c.name;
        if (flow != nullptr)
        {
            EXPECT_EQ(ListLength(&flow->FilterList, &adapter_->SendLock), c.filters) << c.name;
            if (!IsListEmpty(&flow->FilterList))
            {
                EXPECT_EQ(CONTAINING_RECORD(flow->FilterList.Flink, QosFilter, Link)->Ipv6SourcePrefixLength, 0)
                    << c.name;
            }
        }
        EXPECT_EQ(Flow(8), nullptr) << c.name << ": nothing after the end of the walk";
        MPQOS_FlushAllFlows(adapter_);
    }
}

TEST_F(QosFlows, AnIpv6SourceOfLengthSixteenStillMovesTheWalkTwentyBytes)
{
    QosFilter filter{};
    InitializeListHead(&filter.FragmentList);
    const Bytes spec = Cat({{0x16, 16, 0}, Bytes(16, 0x20), {0x11, 1, 0, 6, 0, 0}});
    EXPECT_EQ(MPQOS_ParseFilterSpec(adapter_, &filter, spec.data(), 19, (ULONG)spec.size(), TRUE), 20u);
    EXPECT_EQ(filter.Ipv6SourcePrefixLength, 0);
    EXPECT_EQ(filter.IpVersion, 0) << "the walk ended after its 19 counted bytes";
}

} // namespace
} // namespace mpdata

namespace mpdata
{
namespace
{

class QosThreads : public QosTest
{
  protected:
    void SetUp() override { StartQos(); }
    void TearDown() override { MPQOS_StopThreads(adapter_); }
};

TEST_F(QosThreads, TheClassifierStartsTheSchedulerAndTheKickedThreadsSendTheQueue)
{
    ASSERT_EQ(MPQOS_StartClassifierThread(adapter_), STATUS_SUCCESS);
    PKTHREAD classifier = adapter_->QosClassifier.Thread;
    ASSERT_NE(classifier, nullptr);
    ASSERT_NE(adapter_->QosScheduler.Thread, nullptr);
    EXPECT_EQ(MPQOS_StartClassifierThread(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->QosClassifier.Thread, classifier) << "a running classifier is left alone";

    AddFlow(7, {UdpToPort(7)});
    SendPacket(Tagged(0x71, 7));
    SendPacket(Tagged(0xD1, 9));
    EXPECT_TRUE(MPQOS_KickClassifier(adapter_));
    ASSERT_TRUE(transport_->WaitUntil([&] { return Sent().size() == 2; }));
    EXPECT_EQ(Sent(), Seq({{7, 0x71}, {0, 0xD1}}));

    // While the scheduler serves the uplink, a write completion wakes it and leaves the worker be.
    HoldWrites(true);
    SendPacket(Tagged(0xD2, 9));
    EXPECT_TRUE(MPQOS_KickClassifier(adapter_));
    ASSERT_TRUE(transport_->WaitUntil([&] { return HeldWrites() == 1; }));
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerTxKick]);
    CompleteHeldWrite();
    EXPECT_EQ(KeReadStateEvent(&adapter_->WorkerEvents[MpWorkerTxKick]), 0);
    EXPECT_EQ(Sent().size(), 3u);

    // Two stoppers at once: both return once the threads are joined; the classifier's exit
    // flushed the flows.
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    {
        sim::test::Thread a([&] { first = MPQOS_StopThreads(adapter_); });
        sim::test::Thread b([&] { second = MPQOS_StopThreads(adapter_); });
    }
    EXPECT_TRUE(NT_SUCCESS(first));
    EXPECT_TRUE(NT_SUCCESS(second));
    EXPECT_EQ(adapter_->QosClassifier.Thread, nullptr);
    EXPECT_EQ(adapter_->QosScheduler.Thread, nullptr);
    EXPECT_EQ(Flow(7), nullptr);
    EXPECT_FALSE(MPQOS_KickClassifier(adapter_)) << "the worker's drain takes the sends again";
}

// The scheduler thread hands the lists its passes finish to NDIS in batches; those of passes that
// write nothing (here each fails the packet it takes) reach NDIS before the thread waits again.
TEST_F(QosThreads, ListsThePassesFinishWithoutAWriteReachNdisBeforeTheSchedulerWaits)
{
    ASSERT_EQ(MPQOS_StartClassifierThread(adapter_), STATUS_SUCCESS);
    Event({0, 6}); // the default flow holds its packets
    std::vector<sim::ndis::SendId> ids;
    for (UCHAR i = 0; i < 3; ++i)
        ids.push_back(SendPacket(Tagged((UCHAR)(0xD1 + i), 9)));
    EXPECT_TRUE(MPQOS_KickClassifier(adapter_));
    ASSERT_TRUE(transport_->WaitUntil([&] { return QueueLength(&adapter_->QosDefaultFlow) == 3; }));
    InterlockedOr(&adapter_->StateFlags, (LONG)kMpStateHalting);
    Event({0, 5}); // served again: each pass fails the packet it takes
    ASSERT_TRUE(transport_->WaitUntil([&] {
        for (sim::ndis::SendId id : ids)
            if (!Done(id).has_value())
                return false;
        return true;
    }));
    InterlockedAnd(&adapter_->StateFlags, ~(LONG)kMpStateHalting);
    for (sim::ndis::SendId id : ids)
        EXPECT_EQ(Done(id)->status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(QosThreads, AClassifierThatCannotStartLeavesTheSendsToTheWorkersDrain)
{
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("QOS1"), 1);
    EXPECT_FALSE(NT_SUCCESS(MPQOS_StartClassifierThread(adapter_)));
    EXPECT_EQ(adapter_->QosClassifier.Thread, nullptr);
    EXPECT_EQ(adapter_->QosClassifier.Handle, nullptr);
    sim::ndis::SendId id = SendPacket(Tagged(0x71, 7));
    EXPECT_FALSE(MPQOS_KickClassifier(adapter_));
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    ASSERT_TRUE(Done(id).has_value());
    EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sent(), Seq({{0, 0x71}})) << "framed with the QoS header and flow id 0";

    // A later start succeeds.
    EXPECT_EQ(MPQOS_StartClassifierThread(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(MPQOS_KickClassifier(adapter_));
}

} // namespace
} // namespace mpdata

namespace mpdata
{
namespace
{

class QosRequests : public QosTest
{
  protected:
    void SetUp() override { StartQos(); }
    // The messages queued on the control queue, taken off it.
    std::vector<Bytes> Queued()
    {
        std::vector<Bytes> out;
        KIRQL irql;
        KeAcquireSpinLock(&adapter_->ControlQueueLock, &irql);
        while (!IsListEmpty(&adapter_->ControlSendQueue))
        {
            ControlSendItem* item = CONTAINING_RECORD(RemoveHeadList(&adapter_->ControlSendQueue), ControlSendItem, Link);
            out.emplace_back(item->Message, item->Message + item->Length);
            MPUSB_FreeControlSendItem(item);
        }
        adapter_->ControlQueuedCount = 0;
        KeReleaseSpinLock(&adapter_->ControlQueueLock, irql);
        return out;
    }
};

TEST_F(QosRequests, TheFamilyAndReportRequestsAreSeventeenBytesOnTheirClients)
{
    ControlRecord record{};
    record.Owner = adapter_;
    record.ClientId = 0x31;       // IPv4
    record.SecondClientId = 0x32; // IPv6
    adapter_->ServiceVersion[1] = {1, 9, 0, 0};
    MPQOS_SendIpFamilyPreference(adapter_, &record, 6);
    MPQOS_SendIpFamilyPreference(adapter_, &record, 4);
    MPQOS_SendIpFamilyPreference(adapter_, &record, 5); // another family: nothing
    MPQOS_EnableEventReport(adapter_, &record);
    std::vector<Bytes> sent = Queued();
    ASSERT_EQ(sent.size(), 3u);
    for (Bytes& m : sent)
    {
        ASSERT_EQ(m.size(), 17u);
        m[7] = m[8] = 0; // the transaction id
    }
    EXPECT_EQ(sent[0], (Bytes{1, 16, 0, 0, 4, 0x32, 0, 0, 0, 0x2A, 0, 4, 0, 0x01, 1, 0, 6}));
    EXPECT_EQ(sent[1], (Bytes{1, 16, 0, 0, 4, 0x31, 0, 0, 0, 0x2A, 0, 4, 0, 0x01, 1, 0, 4}));
    EXPECT_EQ(sent[2], (Bytes{1, 16, 0, 0, 4, 0x31, 0, 0, 0, 0x01, 0, 4, 0, 0x10, 1, 0, 1}));

    // Data service 1.8: no family preference; a record without a main client: no event report.
    adapter_->ServiceVersion[1] = {1, 8, 0, 0};
    MPQOS_SendIpFamilyPreference(adapter_, &record, 4);
    record.ClientId = 0;
    MPQOS_EnableEventReport(adapter_, &record);
    EXPECT_TRUE(Queued().empty());
}

} // namespace
} // namespace mpdata
