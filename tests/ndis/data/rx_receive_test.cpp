// The receive path: reads posted into every free record only while connected, operational and
// not paused; one packet indicated per read from the record's own data area; returns putting the
// records back and posting again; drops and errors counted with the record freed; the frame type
// of raw-IP lists on the wireless medium; a transport device refusing reads, and no IRP.
#include "tx_fixture.h"

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "sim/trace/trace.h"
#include "vttrace.h"

namespace mpdata
{
namespace
{

using sim::ndis::Received;
using sim::ndis::ReturnMode;

// The constructor plugs the adapter with the default HostShape, so adapter_, plane_ and seat_ are
// ready when a test body starts.
class ReceiveTest : public HostTest
{
  protected:
    ReceiveTest() { Plug(); }

    // An IPv4 packet of n bytes (version nibble 4), or IPv6 with version 6.
    static Bytes Ip(size_t n, UCHAR version = 4)
    {
        Bytes bytes = Payload(n, 0x20);
        // The low nibble 5 is an IPv4 header length of five 32-bit words, so version 4 gives 0x45
        // and version 6 gives 0x65. An empty vector has no first byte to overwrite, hence the
        // length test.
        if (n != 0)
            bytes[0] = (UCHAR)(version << 4 | 5);
        return bytes;
    }
    LONG FreeRecords() { return adapter_->ReceiveFreeCount; }
};

TEST_F(ReceiveTest, NoReadIsPostedWhileDisconnectedAndOnePerRecordAfterConnect)
{
    InterlockedExchange(&adapter_->Disconnected, 1);
    EXPECT_FALSE(MPWORK_PostDataReads(adapter_));
    EXPECT_EQ(plane_->ReadsSeen(), 0u);

    InterlockedExchange(&adapter_->Disconnected, 0);
    // The result tells whether the pass posted anything: true here, and false below once the free
    // list is empty.
    EXPECT_TRUE(MPWORK_PostDataReads(adapter_));
    EXPECT_EQ(plane_->PendingReads(), shape_.receives);
    EXPECT_EQ(adapter_->ReceiveReadsPosted, (LONG)shape_.receives);
    EXPECT_EQ(adapter_->ReceiveRecordsOutstanding, (LONG)shape_.receives);
    EXPECT_EQ(FreeRecords(), 0);
    EXPECT_FALSE(MPWORK_PostDataReads(adapter_)) << "no free record left";

    // A packet arriving after a disconnect is returned, but its record is not posted again.
    InterlockedExchange(&adapter_->Disconnected, 1);
    // CompleteRead runs the completion routine before it returns, so the counters can be checked
    // at once without waiting.
    ASSERT_TRUE(plane_->CompleteRead(Ip(60)));
    EXPECT_EQ(sim::ndis::ReceiveCount(seat_), 1u);
    EXPECT_EQ(plane_->PendingReads(), shape_.receives - 1);
    EXPECT_EQ(FreeRecords(), 1);
}

TEST_F(ReceiveTest, APacketIsIndicatedFromTheRecordAndItsReturnPostsTheReadAgain)
{
    ASSERT_TRUE(MPWORK_PostDataReads(adapter_));
    // Taken while every record is posted. The pointer is kept because the head of the read list
    // may be another record once this read has completed and been posted again.
    ReceiveRecord* first = CONTAINING_RECORD(adapter_->ReceiveReadList.Flink, ReceiveRecord, Link);
    PIRP irp = first->ReadIrp;
    ASSERT_NE(irp, nullptr);

    Bytes packet = Ip(1500);
    ASSERT_TRUE(plane_->CompleteRead(packet));
    std::vector<Received> got = sim::ndis::Receives(seat_);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].buffers.size(), 1u);
    EXPECT_EQ(got[0].buffers[0], packet);
    EXPECT_EQ(got[0].port, 0u);
    EXPECT_EQ(got[0].receiveFlags, 0u);
    EXPECT_EQ(got[0].sourceHandle, adapter_->MiniportAdapterHandle);
    EXPECT_EQ(got[0].frameType, nullptr) << "802.3: no frame type";
    EXPECT_TRUE(got[0].returned);

    // Returned at once: the record is posted again with the same IRP.
    EXPECT_EQ(plane_->PendingReads(), shape_.receives);
    // ReadsSeen counts every read that reached the device: one per record from the first pass,
    // plus the one posted by the return.
    EXPECT_EQ(plane_->ReadsSeen(), shape_.receives + 1);
    EXPECT_EQ(first->ReadIrp, irp);
    EXPECT_EQ(adapter_->ReceiveIndicationsOutstanding, 0);
    EXPECT_EQ(adapter_->ReceiveRecordsOutstanding, (LONG)shape_.receives);
    EXPECT_EQ(adapter_->RxPacketsReceived, 1u);
    EXPECT_EQ(adapter_->RxBytesReceived, 1500u);

    // A shorter packet into the reused record: only its own bytes go up.
    for (size_t i = 0; i < shape_.receives; ++i)
        ASSERT_TRUE(plane_->CompleteRead(Ip(40 + i)));
    // Reads complete oldest first, and the record that held the 1500 bytes went to the back of the
    // queue. The last packet of the loop therefore lands in that record, and a length left over
    // from its first use would show up here.
    got = sim::ndis::Receives(seat_);
    ASSERT_EQ(got.size(), 1 + shape_.receives);
    EXPECT_EQ(got.back().buffers[0], Ip(40 + shape_.receives - 1));
}

TEST_F(ReceiveTest, ReadsThatCannotBeIndicatedFreeTheirRecordAndAreCounted)
{
    // Each row changes the adapter state, completes one read with a bare status and byte count,
    // and names the counter that must move. The last row fails on size alone: its status is
    // success, but the count is one byte beyond the data area.
    struct Case
    {
        const char* name;
        std::function<void(MiniportAdapter*)> set;
        ULONG_PTR information;
        NTSTATUS status;
        bool error; // else a drop
    } cases[] = {
        {"paused", [](MiniportAdapter* a) { InterlockedOr(&a->StateFlags, (LONG)kMpStatePaused); }, 60,
         STATUS_SUCCESS, false},
        {"low power", [](MiniportAdapter* a) { a->LowPower = 1; }, 60, STATUS_SUCCESS, false},
        {"packet filter 0", [](MiniportAdapter* a) { a->PacketFilter = 0; }, 60, STATUS_SUCCESS, false},
        {"empty read", [](MiniportAdapter*) {}, 0, STATUS_SUCCESS, false},
        {"only the emulated header", [](MiniportAdapter* a) { a->RawIpGranted = 1; }, 14, STATUS_SUCCESS, false},
        {"cancelled at surprise removal", [](MiniportAdapter*) {}, 0, STATUS_CANCELLED, true},
        {"failed by the device", [](MiniportAdapter*) {}, 0, STATUS_UNSUCCESSFUL, true},
        {"more bytes than the data area", [](MiniportAdapter*) {}, kMpReceiveDataSize + 1, STATUS_SUCCESS, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The first round posts every record; each later round posts only the one that the
        // previous round freed.
        MPWORK_PostDataReads(adapter_);
        ASSERT_EQ(plane_->PendingReads(), shape_.receives);
        // The counters run on across the rows, so each row is checked against its own starting
        // values.
        ULONG64 drops = adapter_->RxDrops, errors = adapter_->RxErrors, received = sim::ndis::ReceiveCount(seat_);
        // The state changes only after the reads are out, because a paused adapter would not post
        // them. What is tested is the completion, not the posting.
        c.set(adapter_);
        ASSERT_TRUE(plane_->CompleteReadWithInformation(c.information, c.status));
        EXPECT_EQ(sim::ndis::ReceiveCount(seat_), received) << "nothing indicated";
        EXPECT_EQ(adapter_->RxDrops, drops + (c.error ? 0 : 1));
        EXPECT_EQ(adapter_->RxErrors, errors + (c.error ? 1 : 0));
        EXPECT_EQ(FreeRecords(), 1) << "the record is free again";
        EXPECT_EQ(plane_->PendingReads(), shape_.receives - 1) << "no read is posted by the completion";
        EXPECT_EQ(adapter_->ReceiveRecordsOutstanding, (LONG)shape_.receives - 1);
        // Back to normal.
        InterlockedAnd(&adapter_->StateFlags, ~(LONG)kMpStatePaused);
        adapter_->LowPower = 0;
        // A filter of 0 would make the following rows drop their packets for the wrong reason, so
        // a non-zero filter is put back after each row.
        adapter_->PacketFilter = NDIS_PACKET_TYPE_DIRECTED;
        adapter_->RawIpGranted = 0;
    }
}

TEST_F(ReceiveTest, RawIpOnTheWirelessMediumCarriesTheFrameType)
{
    // Set on the adapter itself after initialisation; NDIS was told the medium of the shape, and
    // only the driver's receive path sees this change.
    adapter_->Medium = NdisMediumWirelessWan;
    adapter_->RawIpGranted = 1;
    struct Case
    {
        UCHAR first;
        // Only version nibbles 4 and 6 set a flag; 0x50 has nibble 5 and must go up with neither
        // flag and a null frame type.
        ULONG flags;
        // EtherTypes in network byte order as a little-endian machine reads them: 0x0800 for IPv4
        // becomes 0x0008, and 0x86DD for IPv6 becomes 0xDD86.
        ULONG_PTR frameType;
    } cases[] = {
        {0x45, NDIS_NBL_FLAGS_IS_IPV4, 0x0008},
        {0x60, NDIS_NBL_FLAGS_IS_IPV6, 0xDD86},
        {0x50, 0, 0},
        {0x45, NDIS_NBL_FLAGS_IS_IPV4, 0x0008}, // a reused record loses the previous type first
    };
    MPWORK_PostDataReads(adapter_);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "first byte 0x" << std::hex << (int)c.first);
        Bytes packet = Payload(48);
        packet[0] = c.first;
        // The count before the completion tells this row's indication from those of the earlier
        // rows.
        ULONG64 before = sim::ndis::ReceiveCount(seat_);
        ASSERT_TRUE(plane_->CompleteRead(packet));
        std::optional<Received> got = sim::ndis::WaitForReceive(seat_, 0, before);
        ASSERT_TRUE(got.has_value());
        // Masked to the two IP flags, so other bits in the list's flags do not matter here.
        EXPECT_EQ(got->nblFlags & (NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_IPV6), c.flags);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(got->frameType), c.frameType);
    }

    // Directly: an empty packet counts as IPv4.
    NET_BUFFER_LIST list{};
    MPUSB_SetRxFrameType(nullptr, 0, &list);
    EXPECT_EQ(list.NblFlags, (ULONG)NDIS_NBL_FLAGS_IS_IPV4);
}

TEST_F(ReceiveTest, AReturnedChainPutsEveryRecordBackAndPostsOnce)
{
    // Holding keeps the lists with NDIS, so the records stay out of the free list until ReturnHeld
    // gives them back.
    sim::ndis::SetReturnMode(seat_, ReturnMode::Hold);
    MPWORK_PostDataReads(adapter_);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(plane_->CompleteRead(Ip(100)));
    EXPECT_EQ(sim::ndis::HeldReceives(seat_), 3u);
    EXPECT_EQ(adapter_->ReceiveIndicationsOutstanding, 3);
    EXPECT_EQ(plane_->PendingReads(), shape_.receives - 3);
    ULONG seen = plane_->ReadsSeen();

    // The three lists go back in one call at DISPATCH_LEVEL, so the return path has to post the
    // reads at that level too.
    EXPECT_EQ(sim::ndis::ReturnHeld(seat_, 3, /*atDispatch=*/true), 3u);
    EXPECT_EQ(adapter_->ReceiveIndicationsOutstanding, 0);
    // Three freed records give exactly three new reads; a second posting for the same records
    // would raise this count further.
    EXPECT_EQ(plane_->ReadsSeen(), seen + 3);
    EXPECT_EQ(plane_->PendingReads(), shape_.receives);
}

TEST_F(ReceiveTest, AListThatIsNoReceiveRecordIsLeftOutOfTheReturn)
{
    sim::ndis::SetReturnMode(seat_, ReturnMode::Hold);
    MPWORK_PostDataReads(adapter_);
    ASSERT_TRUE(plane_->CompleteRead(Ip(100)));
    // Records lie one after another in the receive block, kMpReceiveRecordSize bytes apart, so
    // this is the second one. It is a real record, but its own list is not the stranger that names
    // it.
    ReceiveRecord* second = reinterpret_cast<ReceiveRecord*>(adapter_->ReceiveBlock + kMpReceiveRecordSize);

    // A stranger whose reserved pointer names no record, one pointing inside a record, and one
    // naming a record that does not own it: none may touch the lists.
    NET_BUFFER_LIST strangers[3] = {};
    strangers[0].MiniportReserved[0] = reinterpret_cast<PVOID>(0x1234);
    strangers[1].MiniportReserved[0] = adapter_->ReceiveBlock + 8;
    strangers[2].MiniportReserved[0] = second;
    strangers[0].Next = &strangers[1];
    strangers[1].Next = &strangers[2];
    LONG free = FreeRecords();
    MPRX_MiniportReturnNetBufferLists(adapter_, &strangers[0], 0);
    EXPECT_EQ(FreeRecords(), free);
    // The one real indication is still counted, so the strangers did not lower the count;
    // returning the held list then brings it to 0.
    EXPECT_EQ(adapter_->ReceiveIndicationsOutstanding, 1);
    EXPECT_EQ(sim::ndis::ReturnHeld(seat_), 1u);
    EXPECT_EQ(adapter_->ReceiveIndicationsOutstanding, 0);
}

TEST_F(ReceiveTest, ATransportDeviceRefusingReadsEndsThePostingStep)
{
    // Any status other than STATUS_PENDING makes the plane complete the read at once with that
    // status and return it from the dispatch routine.
    plane_->SetReadDispatchStatus(STATUS_DELETE_PENDING);
    EXPECT_FALSE(MPWORK_PostDataReads(adapter_)) << "a refused read is no work";
    EXPECT_EQ(plane_->ReadsSeen(), 1u) << "the step stops at the first refusal";
    EXPECT_EQ(adapter_->RxErrors, 1u);
    // The refused record went back to the free list, and the others never left it.
    EXPECT_EQ(FreeRecords(), (LONG)shape_.receives);
    EXPECT_EQ(adapter_->ReceiveReadsPosted, 0);
    EXPECT_EQ(adapter_->ReceiveRecordsOutstanding, 0);

    // The same from the return path at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_FALSE(MPWORK_PostDataReads(adapter_));
    KeLowerIrql(old);
    // STATUS_PENDING makes the plane queue reads again. Both refused passes left every record
    // free, so this pass can post them all.
    plane_->SetReadDispatchStatus(STATUS_PENDING);
    EXPECT_TRUE(MPWORK_PostDataReads(adapter_));
    EXPECT_EQ(plane_->PendingReads(), shape_.receives);
}

TEST_F(ReceiveTest, ARecordWithoutAnIrpStaysOutAndEndsThePass)
{
    sim::pool::Usage baseline = sim::pool::Outstanding();
    // Fails an allocation carrying the IRP tag, so the pass takes a record but has no IRP to send.
    // The failure is cleared before the second pass, which needs its allocations to succeed.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("Irp "), 1);
    EXPECT_FALSE(MPWORK_PostDataReads(adapter_));
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(plane_->ReadsSeen(), 0u);
    EXPECT_EQ(adapter_->ReceiveReadsPosted, 1) << "the record stays on the in-flight list";
    EXPECT_EQ(FreeRecords(), (LONG)shape_.receives - 1) << "the others wait for the next pass";
    // The failed pass must leave no pool allocation behind.
    EXPECT_EQ(sim::pool::Outstanding(), baseline);

    EXPECT_TRUE(MPWORK_PostDataReads(adapter_));
    // One read fewer than there are records: the record from the failed pass is not on the free
    // list, so this pass does not pick it up.
    EXPECT_EQ(plane_->PendingReads(), shape_.receives - 1);
}

// Returns one list at a time from all records out down to none, and counts the two warnings.
class ReceiveWarningTest : public HostTest
{
  protected:
    using Warnings = std::pair<size_t, size_t>; // first, second
    // Completes one packet per record with returns held, then gives the lists back singly, so the
    // outstanding count passes through every value from receives down to 0.
    Warnings WarningsFromFullToEmpty(ULONG receives)
    {
        HostShape shape;
        shape.receives = receives;
        Plug(shape);
        adapter_->TraceSwitch = 1;
        sim::ndis::SetReturnMode(seat_, ReturnMode::Hold);
        MPWORK_PostDataReads(adapter_);
        for (ULONG i = 0; i < receives; ++i)
            EXPECT_TRUE(plane_->CompleteRead(Payload(60, 0x45)));
        EXPECT_EQ(adapter_->ReceiveIndicationsOutstanding, (LONG)receives);
        // Tracing starts only after all packets are indicated, so the capture covers the returns
        // alone.
        WppInitTracing(driver_, nullptr);
        sim::trace::EnableProvider(kVtTraceRxData, TRACE_LEVEL_WARNING);
        sim::trace::StartCapture();
        // Ends when ReturnHeld finds no list left to return.
        while (sim::ndis::ReturnHeld(seat_, 1) == 1)
            ;
        Warnings counts = {sim::trace::CountContaining("receive records are with NDIS"),
                                            sim::trace::CountContaining("receive records nearly exhausted")};
        sim::trace::Reset();
        return counts;
    }
};

// The count tested is the one before each return: 200 down to 171 is 30 values, and 200 and 199
// are 2.
TEST_F(ReceiveWarningTest, TwoHundredRecordsWarnAbove170AndAbove198)
{
    // Outstanding 200 down to 171 passes the first margin, 200 and 199 the second.
    EXPECT_EQ(WarningsFromFullToEmpty(200), Warnings(30, 2));
}

// The first margin is 200 - 170 = 30 records, more than the 4 here, so that warning must stay
// silent. The second is 2 records below the total, so it comes at 4 and 3 outstanding.
TEST_F(ReceiveWarningTest, FewerRecordsThanTheFirstMarginNeverGiveTheFirstWarning)
{
    EXPECT_EQ(WarningsFromFullToEmpty(4), Warnings(0, 2));
}

} // namespace
} // namespace mpdata
