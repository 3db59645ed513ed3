// When aggregates are written: at VTDriverTLPMaxPackets, when the next packet does not fit
// VTDriverTLPSize, at 1022 datagrams of an NTB16, when the flush timer fires (simulated time),
// never past 65535 bytes of an NTB16; a packet that no buffer can take; every buffer in flight;
// failed writes; the adapter not able to send.
#include "agg_fixture.h"

#include <algorithm>
#include <map>
#include <string>

#include "sim/kernel/kernel.h"

namespace mpdata
{
namespace
{

using sim::modem::UplinkFraming;

class AggLimits : public AggTest
{
  protected:
    // Decodes every write; returns the packet count of each.
    std::vector<size_t> PacketsPerWrite(std::optional<uint16_t> sequence = std::nullopt)
    {
        std::vector<size_t> counts;
        for (const Bytes& w : Writes())
        {
            sim::modem::UplinkDecoded d = Decode(w, sequence);
            EXPECT_FALSE(d.error.has_value()) << d.error->Describe();
            if (d.sequence)
                sequence = sim::modem::NextNtbSequence(*d.sequence);
            counts.push_back(d.packets.size());
        }
        return counts;
    }
    void ExpectAllDone(const std::vector<sim::ndis::SendId>& ids, NDIS_STATUS status = NDIS_STATUS_SUCCESS)
    {
        for (size_t i = 0; i < ids.size(); ++i)
        {
            std::optional<sim::ndis::SendCompletion> done = Done(ids[i]);
            ASSERT_TRUE(done.has_value()) << "packet " << i;
            EXPECT_EQ(done->status, status) << "packet " << i;
        }
    }
};

TEST_F(AggLimits, TheSixteenthTlpPacketWritesTheFifteenBeforeIt)
{
    Start({.framing = UplinkFraming::Tlp, .maxPackets = 15});
    std::vector<sim::ndis::SendId> ids = SendPackets(16, 100);
    MPUSB_DrainToAggregate(adapter_);
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{15})) << "the 16th waits in a fresh buffer";
    ExpectAllDone(ids); // completed when copied, before any write of theirs
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{15, 1}));
}

struct SizeCase
{
    UplinkFraming framing;
    ULONG tlpSize;
    size_t packet;
    size_t count;
    std::vector<size_t> perWrite;
};

class AggSize : public AggLimits, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(AggSize, APacketThatDoesNotFitTheRestWritesTheBufferFirst)
{
    const SizeCase c = GetParam();
    Start({.framing = c.framing, .tlpSize = c.tlpSize, .maxPackets = 0});
    std::vector<sim::ndis::SendId> ids = SendPackets(c.count, c.packet);
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    EXPECT_EQ(PacketsPerWrite(), c.perWrite);
    for (const Bytes& w : Writes())
        EXPECT_LE(w.size(), c.tlpSize) << "no aggregate is longer than VTDriverTLPSize";
    ExpectAllDone(ids);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, AggSize,
    ::testing::Values(
        // TLP: room > L + 8. 1000 holds three 302-byte frames of 300-byte packets (94 left).
        SizeCase{UplinkFraming::Tlp, 1000, 300, 7, {3, 3, 1}},
        // RMUX: room > L + 12; frames of 304 bytes.
        SizeCase{UplinkFraming::Rmux, 1000, 300, 4, {3, 1}},
        // NTB16: 12 + 300 n + 4 n + 12 must stay within 1000; the drain wants 4 (n + 4) + 16 of slack.
        SizeCase{UplinkFraming::Ntb16, 1000, 300, 4, {3, 1}},
        // NTB16 with a configured size above what 16-bit lengths describe: blocks stop at 65535.
        SizeCase{UplinkFraming::Ntb16, 100000, 1400, 60, {46, 14}}));

TEST_F(AggLimits, The1022ndDatagramWritesTheBlockAtOnceWithItsNdp)
{
    Start({.framing = UplinkFraming::Ntb16, .maxPackets = 0});
    std::vector<sim::ndis::SendId> ids = SendPackets(1023, 20);
    MPUSB_DrainToAggregate(adapter_);
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 1u) << "written at the 1022nd datagram, without a flush";
    sim::modem::UplinkDecoded d = Decode(writes[0]);
    ASSERT_FALSE(d.error.has_value()) << d.error->Describe();
    EXPECT_EQ(d.packets.size(), 1022u);
    EXPECT_EQ(writes[0].size(), 12u + 1022 * 20 + 4 * 1022 + 12);
    EXPECT_EQ(adapter_->FlushTimerArmed, 1) << "the 1023rd datagram armed it again";
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{1022, 1}));
    ExpectAllDone(ids);
}

// A second flusher (here the protocol, sending and flushing again from the send-complete handler
// that the first write's hand-over runs) fills the next block while the first one is still on its
// way: the blocks reach the modem in the order they were filled, their sequence numbers in turn.
TEST_F(AggLimits, ABlockFlushedWhileAnEarlierOneIsOnItsWayIsWrittenAfterIt)
{
    Start({.framing = UplinkFraming::Ntb16, .maxPackets = 3});
    bool inside = false;
    size_t writesInside = 0;
    sim::ndis::SetSendCompleteHandler(seat_, [&](sim::ndis::Adapter*, const sim::ndis::SendCompletion&) {
        if (inside || writesInside != 0)
            return;
        inside = true;
        SendPackets(2, 60);
        MPUSB_DrainToAggregate(adapter_);
        Flush();
        writesInside = Writes().size() + 1; // + 1: the handler ran
        inside = false;
    });
    std::vector<sim::ndis::SendId> ids = SendPackets(4, 100);
    MPUSB_DrainToAggregate(adapter_); // the 4th packet writes the first three
    sim::ndis::SetSendCompleteHandler(seat_, nullptr);
    ASSERT_NE(writesInside, 0u) << "the first block's hand-over completed its lists";
    EXPECT_EQ(writesInside - 1, 0u) << "the later block did not overtake the earlier one";
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{3, 3})) << "the 4th packet and the two sent meanwhile";
    ExpectAllDone(ids);
}

// The worker's flush: waits for TxFlushEvent on the machine's clock.
TEST_F(AggLimits, ASinglePacketIsWrittenWhenTheFlushTimerFires)
{
    Start({.framing = UplinkFraming::Tlp, .transmitTimerMs = 5});
    KeClearEvent(&adapter_->WorkerEvents[MpWorkerTxFlush]);
    LONGLONG start = sim::clock::SinceBoot();
    sim::ndis::SendId id = SendPacket(Ipv4(200));
    MPUSB_DrainToAggregate(adapter_);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS) << "completed on the copy";
    EXPECT_EQ(adapter_->FlushTimerArmed, 1);
    EXPECT_EQ(adapter_->TimerReferences, 1) << "the armed timer holds a reference";

    // A second packet inside the same quiet period is covered by the pending expiry.
    SendPacket(Ipv4(60));
    MPUSB_DrainToAggregate(adapter_);
    EXPECT_EQ(adapter_->TimerReferences, 1);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -1000LL * 10000; // 1 s
    ASSERT_EQ(KeWaitForSingleObject(&adapter_->WorkerEvents[MpWorkerTxFlush], Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    LONGLONG waited = sim::clock::SinceBoot() - start;
    EXPECT_GE(waited, 5 * sim::clock::kMillisecond);
    EXPECT_LT(waited, 6 * sim::clock::kMillisecond);
    EXPECT_EQ(adapter_->FlushTimerArmed, 0) << "cleared before the worker is signalled";
    // The DPC gives its references back right after it signals.
    sim::clock::SleepFor(sim::clock::kMillisecond);
    EXPECT_EQ(adapter_->TimerReferences, 0);
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{2}));
}

TEST_F(AggLimits, CancellingAPendingTimerGivesItsReferencesBack)
{
    Start({.framing = UplinkFraming::Rmux, .transmitTimerMs = 1000});
    SendPacket(Ipv4(100));
    MPUSB_DrainToAggregate(adapter_);
    ASSERT_EQ(adapter_->TimerReferences, 1);
    MPUSB_CancelFlushTimer(adapter_);
    EXPECT_EQ(adapter_->TimerReferences, 0);
    EXPECT_EQ(adapter_->FlushTimerArmed, 0);
    MPUSB_CancelFlushTimer(adapter_); // nothing left to cancel
    EXPECT_EQ(adapter_->TimerReferences, 0);
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{1}));
}

TEST_F(AggLimits, WithEveryBufferInFlightTheDrainWaitsAndTheNextCompletionKicksIt)
{
    Start({.framing = UplinkFraming::RawIp, .buffers = 2});
    HoldWrites(true);
    std::vector<sim::ndis::SendId> ids = SendPackets(3, 100);
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_TRUE(MPUSB_DrainToAggregate(adapter_));
    EXPECT_GE(sim::clock::SinceBoot() - before, 200 * sim::clock::kMicrosecond) << "it backs off 200 us";
    EXPECT_EQ(HeldWrites(), 2u);
    EXPECT_EQ(Pending().size(), 1u) << "the third packet waits for a buffer";
    EXPECT_FALSE(Done(ids[2]).has_value());

    KeClearEvent(&adapter_->WorkerEvents[MpWorkerTxKick]);
    CompleteHeldWrite();
    EXPECT_TRUE(KickSet()) << "a write completion wakes the drain";
    EXPECT_EQ(FreeBuffers(), 1u);
    EXPECT_TRUE(MPUSB_DrainToAggregate(adapter_));
    EXPECT_EQ(Writes().size(), 3u);
    ExpectAllDone(ids);
}

TEST_F(AggLimits, AFailedWriteLeavesThePacketsCompletedAsSentAndItsBufferFree)
{
    Start({.framing = UplinkFraming::Tlp});
    SetWriteStatus(STATUS_DEVICE_DATA_ERROR);
    std::vector<sim::ndis::SendId> ids = SendPackets(4, 80);
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    ASSERT_EQ(Writes().size(), 1u);
    ExpectAllDone(ids);
    EXPECT_EQ(FreeBuffers(), 64u);
    EXPECT_EQ(adapter_->AggregateWritesInFlight, 0);
}

TEST_F(AggLimits, APacketNoEmptyBufferCanHoldFailsInsteadOfLoopingTheDrain)
{
    Start({.framing = UplinkFraming::Tlp, .tlpSize = 100});
    sim::ndis::SendId big = SendPacket(Ipv4(200));
    sim::ndis::SendId small = SendPacket(Ipv4(40));
    MPUSB_DrainToAggregate(adapter_);
    ASSERT_TRUE(Done(big).has_value());
    EXPECT_EQ(Done(big)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Done(small)->status, NDIS_STATUS_SUCCESS);
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{1}));
    EXPECT_EQ(adapter_->TxErrors, 1u);
}

TEST_F(AggLimits, RawIpTakesPacketsUpToTheWholeDataArea)
{
    // The aggregate size bounds aggregates; a raw write holds one packet in the data area, which
    // is 1600 bytes longer.
    Start({.framing = UplinkFraming::RawIp, .tlpSize = 0});
    sim::ndis::SendId fits = SendPacket(Ipv4(1600));
    sim::ndis::SendId tooBig = SendPacket(Ipv4(1601));
    MPUSB_DrainToAggregate(adapter_);
    EXPECT_EQ(Done(fits)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Done(tooBig)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{1}));
}

// A NET_BUFFER whose data length claims more than its MDLs hold is taken at what they hold: the
// drain's room check does not refuse it (or flush for it) on the claimed length, nor let a
// claimed length near the 32-bit limit wrap past the check.
struct ClaimCase
{
    const char* name;
    UplinkFraming framing;
    ULONG tlpSize;
    ULONG claimed; // the second packet's data length; its MDL holds 100 bytes
    std::vector<size_t> packetsPerWrite;
};

class AggClaimedLength : public AggLimits, public ::testing::WithParamInterface<ClaimCase>
{
};

TEST_P(AggClaimedLength, TheDrainMeasuresWhatTheMdlsHold)
{
    const ClaimCase c = GetParam();
    Start({.framing = c.framing, .tlpSize = c.tlpSize});
    const Bytes first = Ipv4(100, 1);
    const Bytes second = Ipv4(100, 2);
    sim::ndis::SendId a = SendPacket(first);
    sim::ndis::SendId b = SendPacket(second);
    {
        KIRQL irql;
        KeAcquireSpinLock(&adapter_->SendLock, &irql);
        ASSERT_FALSE(IsListEmpty(&adapter_->PendingSendList));
        SendEntry* last = CONTAINING_RECORD(adapter_->PendingSendList.Blink, SendEntry, Link);
        NET_BUFFER_DATA_LENGTH(last->NetBuffer) = c.claimed;
        KeReleaseSpinLock(&adapter_->SendLock, irql);
    }
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    EXPECT_EQ(Done(a)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Done(b)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(PacketsPerWrite(), c.packetsPerWrite);
    std::vector<Bytes> writes = Writes();
    ASSERT_FALSE(writes.empty());
    const Bytes& last = writes.back();
    const bool written = std::search(last.begin(), last.end(), second.begin(), second.end()) != last.end();
    EXPECT_TRUE(written) << "the second packet's 100 bytes are written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AggClaimedLength,
    ::testing::Values(
        // 198 bytes left after the first: the claimed 1000 would ask for a flush, the 100 fit.
        ClaimCase{"TlpClaimBeyondTheRoom", UplinkFraming::Tlp, 300, 1000, {2}},
        ClaimCase{"RawClaimNearTheLimit", UplinkFraming::RawIp, 32768, 0xFFFFFFFCu, {1, 1}},
        ClaimCase{"RawClaimBeyondTheDataArea", UplinkFraming::RawIp, 32768, 40000, {1, 1}}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

// A raw write carries one packet whose list was completed when it was copied: NDIS has the list
// before the write goes out, also for a packet sent from that completion (its write queued while
// the first thread still hands writes over).
TEST_F(AggLimits, EachRawIpListReachesNdisBeforeItsWriteGoesOut)
{
    Start({.framing = UplinkFraming::RawIp});
    std::map<sim::ndis::SendId, Bytes> packets;
    std::vector<sim::ndis::SendId> ids;
    auto send = [&](size_t size) {
        Bytes p = Ipv4(size, (UCHAR)size);
        sim::ndis::SendId id = SendPacket(p);
        packets[id] = p;
        ids.push_back(id);
    };
    std::vector<std::string> early;
    size_t completions = 0;
    sim::ndis::SetSendCompleteHandler(seat_, [&](sim::ndis::Adapter*, const sim::ndis::SendCompletion& c) {
        ++completions;
        for (const Bytes& w : Writes())
            if (w == packets[c.id])
                early.push_back("packet of " + std::to_string(w.size()) + " bytes written before its completion");
        if (completions == 1)
        {
            send(70);
            MPUSB_DrainToAggregate(adapter_);
        }
    });
    for (size_t size : {100, 200, 300})
        send(size);
    MPUSB_DrainToAggregate(adapter_);
    sim::ndis::SetSendCompleteHandler(seat_, nullptr);
    EXPECT_EQ(early, std::vector<std::string>{});
    EXPECT_EQ(completions, 4u);
    std::vector<Bytes> writes = Writes();
    ASSERT_EQ(writes.size(), 4u);
    for (sim::ndis::SendId id : ids)
        EXPECT_EQ(std::count(writes.begin(), writes.end(), packets[id]), 1) << "packet " << id << " written once";
    ExpectAllDone(ids);
    EXPECT_EQ(adapter_->SendDoneFlushes, 0);
    EXPECT_EQ(adapter_->OutgoingWriteSender, 0);
    EXPECT_EQ(FreeBuffers(), 64u);
}

// The drain returns with the buffer it fills back at the head of the free list, holding its
// packets, and every packet it added completed; the flush timer is armed for them.
TEST_F(AggLimits, TheDrainLeavesItsBufferCurrentAndEveryPacketItAddedDone)
{
    Start({.framing = UplinkFraming::Tlp});
    std::vector<sim::ndis::SendId> ids = SendPackets(5, 90);
    EXPECT_TRUE(MPUSB_DrainToAggregate(adapter_));
    ExpectAllDone(ids);
    EXPECT_EQ(adapter_->PendingSendCount, 0);
    EXPECT_EQ(Writes().size(), 0u);
    EXPECT_EQ(FreeBuffers(), 64u) << "the current buffer is back on the free list";
    ASSERT_FALSE(IsListEmpty(&adapter_->AggregationList));
    const AggregationBuffer* current =
        CONTAINING_RECORD(adapter_->AggregationList.Flink, AggregationBuffer, Link);
    EXPECT_EQ(current->PacketCount, 5);
    EXPECT_EQ(current->Used, 5u * (2 + 90));
    EXPECT_EQ(adapter_->FlushTimerArmed, 1);
    Flush();
    EXPECT_EQ(PacketsPerWrite(), (std::vector<size_t>{5}));
}

struct StateCase
{
    const char* name;
    LONG stateFlags;
    UCHAR lowPower;
};

class AggNotSending : public AggLimits, public ::testing::WithParamInterface<StateCase>
{
};

TEST_P(AggNotSending, TheDrainFailsWhatItTakes)
{
    const StateCase c = GetParam();
    Start({.framing = UplinkFraming::Tlp});
    std::vector<sim::ndis::SendId> ids = SendPackets(2, 60);
    InterlockedOr(&adapter_->StateFlags, c.stateFlags);
    adapter_->LowPower = c.lowPower;
    EXPECT_FALSE(MPUSB_DrainToAggregate(adapter_));
    InterlockedAnd(&adapter_->StateFlags, ~c.stateFlags);
    adapter_->LowPower = 0;
    ExpectAllDone(ids, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(KeReadStateEvent(&adapter_->PumpKickEvent)) << "the pump is kicked";
    Flush();
    EXPECT_TRUE(Writes().empty());
}

INSTANTIATE_TEST_SUITE_P(States, AggNotSending,
                         ::testing::Values(StateCase{"halting", (LONG)kMpStateHalting, 0},
                                           StateCase{"removed", (LONG)kMpStateSurpriseRemoved, 0},
                                           StateCase{"paused", (LONG)kMpStatePaused, 0},
                                           StateCase{"lowPower", 0, 1}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

} // namespace
} // namespace mpdata
