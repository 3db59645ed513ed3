// The aggregation pool: its size from VTDriverNumTLPBuffers, slots without data skipped, the pool
// cut at the first slot without an IRP, none at all (every packet then dropped as sent, never
// held), a second bring-up while every buffer is being written, Halt's drain; and the packet
// length and copy walks over MDL chains, with mappings that fail.
#include "agg_fixture.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/io_internal.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace mpdata
{
namespace
{

using sim::modem::UplinkFraming;

class AggPool : public AggTest
{
  protected:
    ~AggPool() override { sim::verifier::ClearAllocationFailures(); }
};

TEST_F(AggPool, ConfiguredCountOrSixtyFourBuffersEachWithItsIrp)
{
    Start({.framing = UplinkFraming::Tlp, .tlpSize = 4000, .buffers = 5});
    EXPECT_EQ(FreeBuffers(), 5u);
    ULONG index = 0;
    for (PLIST_ENTRY l = adapter_->AggregationList.Flink; l != &adapter_->AggregationList; l = l->Flink, ++index)
    {
        AggregationBuffer* b = CONTAINING_RECORD(l, AggregationBuffer, Link);
        EXPECT_EQ(b->Index, index);
        EXPECT_EQ(b->Adapter, adapter_);
        EXPECT_NE(b->WriteIrp, nullptr);
        EXPECT_GT(b->WriteIrp->StackCount, transport_->Device()->StackSize) << "one location for the sender";
        EXPECT_EQ(b->WritePosition, b->Data);
        EXPECT_EQ(b->Remaining, 4000);
    }
    EXPECT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS) << "a second bring-up keeps the pool";
    EXPECT_EQ(FreeBuffers(), 5u);
}

TEST_F(AggPool, ASlotWithoutDataIsSkippedAndOneWithoutAnIrpEndsThePool)
{
    Start({.framing = UplinkFraming::Tlp, .buffers = 6, .makePool = false});
    sim::verifier::FailAllocationsWithTag(kMpTagAggregation, 1); // slot 0: no data
    EXPECT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(FreeBuffers(), 5u);
    EXPECT_EQ(CONTAINING_RECORD(adapter_->AggregationList.Flink, AggregationBuffer, Link)->Index, 1u);
    MPUSB_FlushAllSends(adapter_, TRUE);
    EXPECT_EQ(FreeBuffers(), 0u);

    // The first IRP allocation that fails ends the pool there (its data is given back).
    ULONG64 failedBefore = sim::pool::FailedAllocationCount();
    sim::verifier::FailAllocationNumber(6); // data 0, IRP 0, data 1, IRP 1, data 2, IRP 2 <- fails
    EXPECT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(sim::pool::FailedAllocationCount(), failedBefore + 1);
    EXPECT_EQ(FreeBuffers(), 2u);
    std::vector<sim::ndis::SendId> ids = SendPackets(3, 100);
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Decode(Writes()[0]).packets.size(), 3u);
}

TEST_F(AggPool, WithoutAnyBufferEveryPacketIsDroppedAsSentInsteadOfHeld)
{
    Start({.framing = UplinkFraming::Tlp, .buffers = 4, .makePool = false});
    sim::verifier::FailAllocationsWithTag(kMpTagAggregation, sim::verifier::kFailForever);
    EXPECT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_UNSUCCESSFUL);
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(FreeBuffers(), 0u);

    std::vector<sim::ndis::SendId> ids = SendPackets(2, 100);
    EXPECT_FALSE(MPUSB_DrainToAggregate(adapter_) && !Writes().empty());
    for (sim::ndis::SendId id : ids)
    {
        ASSERT_TRUE(Done(id).has_value());
        EXPECT_EQ(Done(id)->status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(Pending().empty());
    EXPECT_TRUE(Writes().empty());

    // A later bring-up may make the pool after all.
    EXPECT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(FreeBuffers(), 4u);
}

TEST_F(AggPool, ABringUpWhileEveryBufferIsBeingWrittenMakesNoSecondPool)
{
    Start({.framing = UplinkFraming::RawIp, .buffers = 2});
    HoldWrites(true);
    SendPackets(2, 100);
    MPUSB_DrainToAggregate(adapter_);
    ASSERT_EQ(HeldWrites(), 2u);
    ASSERT_EQ(FreeBuffers(), 0u);
    EXPECT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(FreeBuffers(), 0u) << "the slots in flight are not allocated again";
    CompleteHeldWrite();
    CompleteHeldWrite();
    EXPECT_EQ(FreeBuffers(), 2u) << "each slot once on the free list";
}

TEST_F(AggPool, HaltWaitsForWritesInFlightThenFreesThePool)
{
    Start({.framing = UplinkFraming::Tlp, .buffers = 3});
    HoldWrites(true);
    SendPackets(2, 100);
    MPUSB_DrainToAggregate(adapter_);
    Flush();
    ASSERT_EQ(HeldWrites(), 1u);
    sim::ndis::SendId late = SendPacket(Ipv4(50)); // still queued when Halt drains

    LONGLONG start = sim::clock::SinceBoot();
    sim::test::Thread completer(
        [this]
        {
            sim::clock::SleepFor(7 * sim::clock::kMillisecond);
            CompleteHeldWrite(STATUS_CANCELLED);
        },
        "write-completer");
    MPUSB_FlushAllSends(adapter_, TRUE);
    EXPECT_GE(sim::clock::SinceBoot() - start, 7 * sim::clock::kMillisecond) << "it waited for the write";
    completer.Join();
    EXPECT_EQ(adapter_->AggregateWritesInFlight, 0);
    EXPECT_EQ(FreeBuffers(), 0u);
    for (const AggregationBuffer& b : adapter_->AggregationSlot)
    {
        EXPECT_EQ(b.Data, nullptr);
        EXPECT_EQ(b.WriteIrp, nullptr);
    }
    ASSERT_TRUE(Done(late).has_value());
    EXPECT_EQ(Done(late)->status, NDIS_STATUS_SUCCESS);
}

// ----- length and copy walks

class AggWalk : public AggTest
{
  protected:
    void SetUp() override { Start({.framing = UplinkFraming::Tlp, .qosHeaderSize = 6}); }
    ~AggWalk() override
    {
        sim::io::ClearMdlMappingFailures();
        for (PMDL m : mdls_)
            IoFreeMdl(m);
    }
    // A NET_BUFFER over the chunks, its data starting Offset bytes into the first.
    NET_BUFFER* Chain(std::vector<Bytes>& chunks, ULONG offset, ULONG length)
    {
        PMDL first = nullptr;
        PMDL last = nullptr;
        for (Bytes& c : chunks)
        {
            PMDL m = IoAllocateMdl(c.data(), (ULONG)c.size(), FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(m);
            mdls_.push_back(m);
            (last != nullptr ? last->Next : first) = m;
            last = m;
        }
        nb_ = {};
        NET_BUFFER_FIRST_MDL(&nb_) = first;
        NET_BUFFER_CURRENT_MDL(&nb_) = first;
        NET_BUFFER_CURRENT_MDL_OFFSET(&nb_) = offset;
        NET_BUFFER_DATA_OFFSET(&nb_) = offset;
        NET_BUFFER_DATA_LENGTH(&nb_) = length;
        return &nb_;
    }
    std::vector<PMDL> mdls_;
    NET_BUFFER nb_{};
};

TEST_F(AggWalk, LengthAndCopyFollowTheMdlChainFromTheDataOffset)
{
    std::vector<Bytes> chunks = {Payload(10, 0x10), Payload(5, 0x40), Payload(30, 0x80)};
    NET_BUFFER* nb = Chain(chunks, 4, 25); // 6 + 5 + 14 bytes
    ULONG length = 0;
    EXPECT_EQ(MPUSB_GetNbLength(adapter_, nb, &length), 31u) << "25 bytes and the QoS header";
    EXPECT_EQ(length, 31u);

    Bytes want(chunks[0].begin() + 4, chunks[0].end());
    want.insert(want.end(), chunks[1].begin(), chunks[1].end());
    want.insert(want.end(), chunks[2].begin(), chunks[2].begin() + 14);
    Bytes dest(64, 0xEE);
    ULONG copied = 0;
    EXPECT_EQ(MPUSB_CopyNbToBuffer(adapter_, nb, &copied, dest.data(), (ULONG)dest.size()), dest.data());
    EXPECT_EQ(copied, 31u);
    EXPECT_EQ(Bytes(dest.begin() + 6, dest.begin() + 31), want) << "behind room for the QoS header";
    EXPECT_EQ(dest[31], 0xEE) << "nothing past the packet";

    // Into a buffer of its own (tag N601).
    PUCHAR own = MPUSB_CopyNbToBuffer(adapter_, nb, &copied, nullptr, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(copied, 31u);
    EXPECT_EQ(Bytes(own + 6, own + 31), want);
    ExFreePoolWithTag(own, kMpTagPacketCopy);

    // A destination shorter than the packet keeps its leading bytes and is never overrun.
    Bytes small(16, 0xEE);
    small.resize(20, 0x77);
    EXPECT_NE(MPUSB_CopyNbToBuffer(adapter_, nb, &copied, small.data(), 16), nullptr);
    EXPECT_EQ(copied, 16u);
    EXPECT_EQ(Bytes(small.begin() + 6, small.begin() + 16), Bytes(want.begin(), want.begin() + 10));
    EXPECT_EQ(Bytes(small.begin() + 16, small.end()), Bytes(4, 0x77));
}

TEST_F(AggWalk, EmptyOrUnmappableBuffersMeasureZeroAndCopyNothing)
{
    std::vector<Bytes> chunks = {Payload(40, 1)};
    ULONG length = 99;
    EXPECT_EQ(MPUSB_GetNbLength(adapter_, nullptr, &length), 0u);
    EXPECT_EQ(length, 0u);
    NET_BUFFER* nb = Chain(chunks, 0, 0);
    EXPECT_EQ(MPUSB_GetNbLength(adapter_, nb, nullptr), 0u) << "data length 0";

    nb = Chain(chunks, 0, 40);
    PMDL mdl = NET_BUFFER_CURRENT_MDL(nb);
    mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL);
    mdl->MappedSystemVa = nullptr;
    sim::io::FailMdlMappings(2);
    EXPECT_EQ(MPUSB_GetNbLength(adapter_, nb, &length), 0u);
    ULONG64 allocations = sim::pool::FailedAllocationCount();
    ULONG copied = 5;
    EXPECT_EQ(MPUSB_CopyNbToBuffer(adapter_, nb, &copied, nullptr, 0), nullptr);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(sim::pool::FailedAllocationCount(), allocations);

    sim::io::ClearMdlMappingFailures();
    EXPECT_EQ(MPUSB_GetNbLength(adapter_, nb, nullptr), 46u) << "mapped once it can be";
}

// Data that lies whole in the first MDL is walked in one step, anything else over the chain: the
// two meet at the first MDL's end, where a byte either way changes the path but not the result.
TEST_F(AggWalk, DataAtTheFirstMdlsEndIsMeasuredAndCopiedWhole)
{
    constexpr ULONG kQos = 6;
    struct Case
    {
        const char* name;
        ULONG offset;
        ULONG length;
        ULONG capacity; // of the destination, QoS header room included
    } cases[] = {
        {"ends at the first MDL's end", 3, 7, 64},
        {"one byte into the second", 3, 8, 64},
        {"starts at the second", 10, 5, 64},
        {"fills the destination exactly", 0, 10, 10 + kQos},
        {"one byte more than the destination", 0, 10, 9 + kQos},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> chunks = {Payload(10, 0x10), Payload(20, 0x80)};
        NET_BUFFER* nb = Chain(chunks, c.offset, c.length);
        Bytes all = chunks[0];
        all.insert(all.end(), chunks[1].begin(), chunks[1].end());
        EXPECT_EQ(MPUSB_GetNbLength(adapter_, nb, nullptr), c.length + kQos);

        const ULONG copies = std::min(c.length, c.capacity - kQos);
        Bytes dest(c.capacity + 4, 0xEE);
        ULONG copied = 0;
        EXPECT_EQ(MPUSB_CopyNbToBuffer(adapter_, nb, &copied, dest.data(), c.capacity), dest.data());
        EXPECT_EQ(copied, copies + kQos);
        EXPECT_EQ(Bytes(dest.begin() + kQos, dest.begin() + kQos + copies),
                  Bytes(all.begin() + c.offset, all.begin() + c.offset + copies));
        EXPECT_EQ(Bytes(dest.begin() + c.capacity, dest.end()), Bytes(4, 0xEE)) << "nothing past the capacity";
    }
}

// The add measures a packet by its copy when its data length fits and walks it first when not;
// either way a chain shorter than the data length is framed with the bytes it holds.
TEST_F(AggWalk, APacketShorterThanItsDataLengthIsFramedWithWhatItsChainHolds)
{
    const ULONG tlpSize = adapter_->VTDriverTLPSize;
    struct Case
    {
        const char* name;
        ULONG dataLength;
    } cases[] = {
        {"the data length fits", 200},
        {"only the chain fits the aggregate", tlpSize + 100},
        {"the data length is beyond the data area", tlpSize + kMpAggregationSlack + 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> chunks = {Payload(12, 0x21), Payload(18, 0x61)};
        NET_BUFFER* nb = Chain(chunks, 2, c.dataLength); // 10 + 18 bytes
        const ULONG size = MpSendRecordSize(2);
        auto* record = static_cast<SendRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kMpTagSendRecord));
        std::memset(record, 0, size);
        record->Adapter = adapter_;
        record->EntryCount = 2; // the second never comes: the record stays ours
        record->Entries[0].NetBuffer = nb;
        record->Entries[0].Record = record;
        const size_t writesBefore = Writes().size();
        MPUSB_AggregatePacket(adapter_, 0, 0, &record->Entries[0]);
        Flush();
        EXPECT_EQ(record->Entries[0].Done, 1u);
        EXPECT_EQ(record->Entries[0].Length, 34u) << "28 bytes and the QoS header";
        std::vector<Bytes> writes = Writes();
        ASSERT_EQ(writes.size(), writesBefore + 1);
        Bytes want = {34, 0};
        want.resize(2 + 6, 0); // the QoS header's place
        want.insert(want.end(), chunks[0].begin() + 2, chunks[0].end());
        want.insert(want.end(), chunks[1].begin(), chunks[1].end());
        ASSERT_EQ(writes.back().size(), want.size());
        EXPECT_EQ(Bytes(writes.back().begin(), writes.back().begin() + 2), Bytes(want.begin(), want.begin() + 2));
        EXPECT_EQ(Bytes(writes.back().begin() + 8, writes.back().end()), Bytes(want.begin() + 8, want.end()));
        ExFreePoolWithTag(record, kMpTagSendRecord);
        for (PMDL m : mdls_)
            IoFreeMdl(m);
        mdls_.clear();
    }
}

} // namespace
} // namespace mpdata
