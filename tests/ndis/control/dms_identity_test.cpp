// Device identity through the modem: the start-up chain's order, caches and time-outs, late
// answers, the device information block's exact bytes, the carrier name, the host power state
// message, the set-record lookup, and a trace that carries no subscriber identity.
#include "dms_fixture.h"

#include "sim/kernel/verifier.h"
#include "sim/trace/trace.h"
#include "vttrace.h"
#include "wpptrace.h"

namespace rpxtest
{
namespace
{

namespace rpx = sim::modem::rpx;

// Each test scripts the simulated modem where needed, makes an adapter, and calls an MPRPX routine
// either through the whole send-and-wait path or by handing a response handler hand-built TLVs.
// Results are read back from the transport's sent packets, the adapter's identity caches and the
// device information block. Ready() gives an adapter that holds a device-management client id,
// while MakeAdapter() gives one without. Settle() comes before checks that depend on queued
// control work being finished. Time-outs are measured as differences of the simulated clock, so an
// unchanged clock proves that no wait was entered.
constexpr USHORT kChainOrder[] = {0x21, 0x24, 0x25, 0x23, 0x2C, 0x22, 0x43};

// Adds a fully populated modem identity and a view of the sent message ids to the
// device-management fixture.
class IdentityChainTest : public DmsTest
{
  protected:
    // Every field has its own text, so an answer stored in the wrong cache shows up as a mismatch.
    // The first half of carrierId, 0x0016, is 22, which is the AmxTelcel row of the carrier table.
    sim::modem::DeviceManagementSettings Identity()
    {
        sim::modem::DeviceManagementSettings d;
        d.manufacturer = "Sorv";
        d.model = "SV410";
        d.revision = "R1.02 build 7";
        d.carrierId = "00160000";
        d.hardwareRevision = "HW-2";
        d.msisdn = "15550100123";
        d.min = "5550100123";
        d.imsi = "310410123456789";
        d.esn = "80A1B2C3";
        d.imei = "358240051111110";
        d.meid = "A1000012345678";
        return d;
    }
    // Ids of the device-service requests in the order sent. Only the first message of each packet
    // is read, and at(0) throws on a packet without messages instead of reading past the end.
    std::vector<USHORT> SentIds()
    {
        std::vector<USHORT> ids;
        for (const rpx::Packet& p : Requests(RpxServiceDevice))
            ids.push_back(p.messages.at(0).id);
        return ids;
    }
};

TEST_F(IdentityChainTest, ChainAsksInOrderAndFillsEveryCacheAndTheBlock)
{
    Device().SetIdentity(Identity());
    MiniportAdapter* a = Ready();
    MPRPX_QueryDeviceIdentity(a);
    Settle(a);
    // Comparing whole vectors catches a missing, repeated or extra request as well as a wrong
    // order.
    EXPECT_EQ(SentIds(), std::vector<USHORT>(std::begin(kChainOrder), std::end(kChainOrder)));
    for (const rpx::Packet& p : Requests(RpxServiceDevice))
    {
        EXPECT_EQ(p.clientId, a->ClientId[RpxServiceDevice]);
        EXPECT_TRUE(p.messages.at(0).tlvs.empty());
    }

    struct Expect
    {
        MpIdentityText slot;
        const char* text;
    } expected[] = {
        {MpIdentityManufacturer, "Sorv"},   {MpIdentityModel, "SV410"},          {MpIdentityRevision, "R1.02 build 7"},
        {MpIdentityCarrierId, "00160000"},  {MpIdentityHardwareRevision, "HW-2"}, {MpIdentityMsisdn, "15550100123"},
        {MpIdentityMin, "5550100123"},      {MpIdentityImsi, "310410123456789"},
    };
    for (const Expect& e : expected)
        EXPECT_EQ(Cached(a, e.slot), e.text) << "slot " << e.slot;
    // These three serial numbers sit in their own adapter fields, not in the IdentityText slots
    // checked above.
    EXPECT_STREQ(a->Esn, "80A1B2C3");
    EXPECT_STREQ(a->Imei, "358240051111110");
    EXPECT_STREQ(a->Meid, "A1000012345678");
    EXPECT_STREQ(a->ProviderName, "AmxTelcel");

    MPRPX_BuildDeviceInfoBlock(a);
    // The block has its own order, which is not the chain's: the model comes first, while the
    // manufacturer, asked for first, is the ninth entry. The carrier id and the provider name are
    // not in it.
    EXPECT_EQ(BlockOf(a), InfoBlock({"SV410", "R1.02 build 7", "A1000012345678", "80A1B2C3", "358240051111110",
                                     "310410123456789", "5550100123", "15550100123", "Sorv", "HW-2"}));
}

TEST_F(IdentityChainTest, WithoutClientIdNothingIsSent)
{
    MiniportAdapter* a = MakeAdapter();
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_QueryDeviceIdentity(a);
    // An equal clock shows the chain returned without waiting, rather than running into a time-out
    // for each request.
    EXPECT_EQ(sim::clock::SinceBoot(), start);
    EXPECT_EQ(TransportOf(a)->SentCount(), 0u);
}

TEST_F(IdentityChainTest, UnansweredRequestCostsFifteenSecondsAndTheChainGoesOn)
{
    Device().SetIdentity(Identity());
    // Only the 0x24 answer is lost. The other six requests are answered promptly, so the total
    // must stay between one 15-second wait and 16 seconds.
    Device().Script(0x24, {.drop = true});
    MiniportAdapter* a = Ready();
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_QueryDeviceIdentity(a);
    LONGLONG waited = sim::clock::SinceBoot() - start;
    Settle(a);
    EXPECT_GE(waited, 15 * sim::clock::kSecond);
    EXPECT_LT(waited, 16 * sim::clock::kSecond);
    // The unanswered request was still sent, so all seven ids are counted.
    EXPECT_EQ(SentIds().size(), std::size(kChainOrder));
    EXPECT_EQ(Cached(a, MpIdentityMsisdn), "");
    EXPECT_EQ(Cached(a, MpIdentityModel), "SV410");
    // 0x43 still brought the IMSI.
    EXPECT_EQ(Cached(a, MpIdentityImsi), "310410123456789");
}

TEST_F(IdentityChainTest, LateAnswerFillsItsCacheButDoesNotEndTheNextWait)
{
    Device().SetIdentity(Identity());
    // With 0x21 held and 0x24 dropped, the first two waits have no timely answer of their own.
    Device().Script(0x24, {.drop = true});
    MiniportAdapter* a = Ready();
    ModemTransport* t = TransportOf(a);
    t->SetAnswerMode(AnswerMode::Hold); // the manufacturer's answer comes late
    LONGLONG start = sim::clock::SinceBoot();
    // The chain blocks its caller while it waits, so it runs on its own thread and leaves this one
    // free to release the held answer in the middle of the second wait.
    sim::test::Thread chain([&] { MPRPX_QueryDeviceIdentity(a); });
    // The second request leaves only after the first wait has run out at 15 seconds, so the limit
    // of 20 leaves room for that.
    ASSERT_TRUE(t->WaitUntil([&] { return t->SentCount() == 2; }, 20 * sim::clock::kSecond));
    ASSERT_EQ(t->HeldCount(), 1u);
    // Deliver is set before the release so that the requests after 0x24 get their answers at once
    // and add no further time-outs.
    t->SetAnswerMode(AnswerMode::Deliver);
    t->ReleaseHeld();
    chain.Join();
    Settle(a);
    // Both waits ran out: the late 0x21 answer did not stand in for 0x24's.
    EXPECT_GE(sim::clock::SinceBoot() - start, 30 * sim::clock::kSecond);
    EXPECT_EQ(Cached(a, MpIdentityManufacturer), "Sorv");
}

TEST_F(IdentityChainTest, ReleasedAdapterEndsEveryWaitAtOnce)
{
    Device().Script(0x21, {.drop = true});
    MiniportAdapter* a = Ready();
    // The event is set before the chain starts, so even the first wait, whose answer is dropped,
    // finds it signalled and does not last 15 seconds.
    KeSetEvent(&a->SyncRawRequestEvent, IO_NO_INCREMENT, FALSE);
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_QueryDeviceIdentity(a);
    EXPECT_LT(sim::clock::SinceBoot() - start, sim::clock::kSecond);
    Settle(a);
}

TEST_F(IdentityChainTest, QueueFailureInTheFirstRoundStopsTheChain)
{
    MiniportAdapter* a = Ready();
    // The control queue refuses the first request: its send item cannot be allocated.
    sim::verifier::FailAllocationsOfSize(FIELD_OFFSET(ControlSendItem, Message) + kRpxMinimumMessage, 1);
    LONGLONG start = sim::clock::SinceBoot();
    MPRPX_QueryDeviceIdentity(a);
    // The injected failure is cleared before the checks, so it cannot reach allocations made
    // later.
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(sim::clock::SinceBoot(), start);
    // Nothing went out for the later ids either: a queue failure here ends the chain, whereas a
    // time-out lets it go on.
    EXPECT_EQ(TransportOf(a)->SentCount(), 0u);
}

// ----- Device information block

TEST_F(DmsTest, EmptyBlockIsTenZeroLengthsAndTheClosingZero)
{
    MiniportAdapter* a = MakeAdapter();
    // The filler makes leftover bytes visible, so the zeros checked below must have been written
    // by the build.
    memset(a->DeviceInfoBlock, 0xCC, sizeof(a->DeviceInfoBlock));
    MPRPX_BuildDeviceInfoBlock(a);
    // Ten entries with a two-byte length each and a two-byte closing zero give 10 x 2 + 2 = 22.
    EXPECT_EQ(a->DeviceInfoLength, 22u);
    EXPECT_EQ(BlockOf(a), Bytes(22, 0));
    EXPECT_EQ(Bytes(a->DeviceInfoBlock + 22, a->DeviceInfoBlock + kMpDeviceInfoAreaSize),
              Bytes(kMpDeviceInfoAreaSize - 22, 0));
}

TEST_F(DmsTest, BlockEntriesAreCutAtSixtyThreeCharactersAndKeepTheirOrder)
{
    MiniportAdapter* a = MakeAdapter();
    struct Case
    {
        size_t modelChars;
        // Entry length in bytes, counting two per character and the terminator: 62 characters give
        // (62 + 1) x 2 = 126, and 63 give 128. From 64 on the text is cut to 63, so the length
        // stays at 128.
        USHORT modelBytes;
    } cases[] = {{1, 4}, {62, 126}, {63, 128}, {64, 128}, {255, 128}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.modelChars);
        // Fresh caches: only the model and the MIN.
        for (PVOID& text : a->IdentityText)
        {
            if (text != nullptr)
                ExFreePool(text);
            // The slot is cleared after the free so that the next response handler does not find a
            // pointer to released pool.
            text = nullptr;
        }
        std::string model(c.modelChars, 'M');
        // The handlers are called directly and the test makes no build call, so the block read
        // below also shows that they keep it up to date.
        Call(MPRPX_DevModelRsp, a, 0x22, Result() + Tlv(0x01, Text(model)));
        // TLV 0x10 of this answer carries the MIN. The MSISDN would be TLV 0x01 and is left out,
        // so its entry stays empty.
        Call(MPRPX_DevMsisdnRsp, a, 0x24, Result() + Tlv(0x10, Text("77")));
        Bytes block = BlockOf(a);
        ASSERT_GE(block.size(), 2u);
        // The length is stored low byte first.
        EXPECT_EQ(block[0] | block[1] << 8, c.modelBytes);
        EXPECT_EQ(block, InfoBlock({model, "", "", "", "", "", "77", "", "", ""}));
        // The bytes behind the block are zero whatever was there before.
        EXPECT_EQ(Bytes(a->DeviceInfoBlock + block.size(), a->DeviceInfoBlock + kMpDeviceInfoAreaSize),
                  Bytes(kMpDeviceInfoAreaSize - block.size(), 0));
    }
}

TEST_F(DmsTest, BlockCopyOutNeedsRoomForTheWholeBlock)
{
    MiniportAdapter* a = MakeAdapter();
    Call(MPRPX_DevMsisdnRsp, a, 0x24, Result() + Tlv(0x01, Text("123")));
    ULONG needed = 0;
    UCHAR small[8] = {};
    EXPECT_EQ(MPRPX_CopyDeviceInfoBlock(a, small, sizeof(small), &needed), STATUS_BUFFER_TOO_SMALL);
    // The empty block's 22 bytes plus "123" with its terminator as 16-bit characters, (3 + 1) x 2
    // = 8, make 30. The needed size is reported even though the copy is refused.
    EXPECT_EQ(needed, 30u);
    UCHAR whole[64] = {};
    EXPECT_EQ(MPRPX_CopyDeviceInfoBlock(a, whole, sizeof(whole), &needed), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(whole, whole + needed), BlockOf(a));
}

// ----- Carrier name

TEST_F(DmsTest, CarrierNameFromTheSecondRevision)
{
    // The leading four hex digits select the table row: "000D0000" gives 0x000D = 13, the special
    // carrier. 0x0017 = 23 gives "Unknown", as does a missing TLV, while text without hex digits
    // gives row 0, "Generic". Leading blanks are skipped, so "  000F1234" gives row 15.
    struct Case
    {
        const char* carrierId; // nullptr: no TLV 0x11
        const char* name;
        bool special;
    } cases[] = {
        {"00160000", "AmxTelcel", false}, {"00170000", "Unknown", false}, {nullptr, "Unknown", false},
        {"00010000", "Verizon Wireless", false}, {"000D0000", "DoCoMo", true}, {"zz", "Generic", false},
        {"  000F1234", "Telstral", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.carrierId != nullptr ? c.carrierId : "(none)");
        // A new adapter for each case keeps the previous case's provider name from passing as this
        // one's result.
        MiniportAdapter* a = MakeAdapter();
        Bytes tlvs = Result() + Tlv(0x01, Text("R1"));
        if (c.carrierId != nullptr)
            tlvs = tlvs + Tlv(0x11, Text(c.carrierId));
        Call(MPRPX_DevRevisionRsp, a, 0x23, tlvs);
        EXPECT_STREQ(a->ProviderName, c.name);
        EXPECT_EQ(MPRPX_IsSpecialCarrier(a), c.special);
    }
}

TEST_F(DmsTest, CarrierTableRows)
{
    EXPECT_STREQ(CarrierNameTable[0], "Generic");
    // The special-carrier check depends on this name, so the table row and the constant have to
    // stay equal.
    EXPECT_STREQ(CarrierNameTable[13], kRpxSpecialCarrierName);
    EXPECT_STREQ(CarrierNameTable[15], "Telstral");
    EXPECT_STREQ(CarrierNameTable[22], "AmxTelcel");
    // Rows are zero-padded to their full width.
    EXPECT_EQ(Bytes(CarrierNameTable[1] + 16, CarrierNameTable[1] + kRpxCarrierNameSize),
              Bytes(kRpxCarrierNameSize - 16, 0));
}

// ----- Host power state

TEST_F(DmsTest, HostPowerStateMessageAndItsWait)
{
    struct Case
    {
        const char* name;
        rpx::DeviceScript script;
        // True where the call must sit out its whole wait of a tenth of a second. An error answer
        // counts as no answer here: only a successful one ends the wait early.
        bool fullWait;
    } cases[] = {
        {"answered", {}, false},
        {"error answer", {.error = 0x0003}, true},
        {"no answer", {.drop = true}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Device().Script(0x6010, c.script);
        MiniportAdapter* a = Ready();
        ModemTransport* t = TransportOf(a);
        // Getting the adapter ready may already have sent requests, so the count is taken relative
        // to this point.
        size_t before = t->SentCount();
        a->RpxTransactionCounter = 0x1FFFE; // the low half is taken as it is
        LONGLONG start = sim::clock::SinceBoot();
        MPRPX_NotifyHostPowerState(a, 4);
        LONGLONG waited = sim::clock::SinceBoot() - start;
        Settle(a);
        ASSERT_EQ(t->SentCount(), before + 1);
        UCHAR cid = a->ClientId[RpxServiceDevice];
        // The counter goes from 0x1FFFE to 0x1FFFF and its low half is sent as FF FF. The length
        // 0x0010 counts the 16 bytes after the first one, and the last four bytes are the TLV:
        // type 1, length 1, state 4.
        EXPECT_EQ(t->Sent().back(), (Bytes{0x01, 0x10, 0x00, 0x00, 0x02, cid, 0x00, 0xFF, 0xFF, 0x10, 0x60, 0x04,
                                           0x00, 0x01, 0x01, 0x00, 0x04}));
        EXPECT_EQ(Device().HostState(), 4);
        if (c.fullWait)
            EXPECT_GE(waited, sim::clock::kSecond / 10);
        else
            EXPECT_LT(waited, sim::clock::kSecond / 10);
    }
}

TEST_F(DmsTest, HostPowerStateWithoutClientIdSendsNothing)
{
    MiniportAdapter* a = MakeAdapter();
    MPRPX_NotifyHostPowerState(a, 1);
    EXPECT_EQ(TransportOf(a)->SentCount(), 0u);
    EXPECT_FALSE(Device().HostState().has_value());
}

TEST_F(DmsTest, ByteTlvBuilder)
{
    // The filler shows whether the builder writes past the four bytes it reports: type, two length
    // bytes and the one-byte value.
    UCHAR out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(MPRPX_BuildByteTlv(nullptr, nullptr, out, 6), 4);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x01, 0x01, 0x00, 0x06, 0xAA, 0xAA}));
}

// ----- Set records waiting for an indication

TEST_F(DmsTest, FindSetRecordAwaitingIndication)
{
    MiniportAdapter* a = MakeAdapter({.oidRecords = 2});
    // The message id decides which OID is looked for, and a match also needs the set flag. The
    // fifth case leaves both records as queries, the sixth pairs 0x22 with an OID other than
    // connect, and the last uses an id for which nothing is found.
    struct Case
    {
        USHORT messageId;
        NDIS_OID oid;
        ULONG set;
        bool found;
    } cases[] = {
        {0x01, OID_WWAN_SMS_READ, 1, true},       {0x22, OID_WWAN_CONNECT, 1, true},
        {0x24, OID_WWAN_REGISTER_STATE, 1, true}, {0x4E, OID_WWAN_PACKET_SERVICE, 1, true},
        {0x24, OID_WWAN_PACKET_SERVICE, 0, false}, {0x22, OID_WWAN_REGISTER_STATE, 1, false},
        {0x30, OID_WWAN_SMS_READ, 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.messageId);
        // A query of the same OID before it, so the walk must skip it.
        OidRequestRecord* records[2];
        for (OidRequestRecord*& r : records)
            r = CONTAINING_RECORD(RemoveHeadList(&a->OidRecordFreeList), OidRequestRecord, Link);
        records[0]->Oid = c.oid;
        records[0]->SetFlag = 0;
        records[1]->Oid = c.oid;
        records[1]->SetFlag = c.set;
        // Tail insertion keeps the query in front of the set record, so a lookup that ignored the
        // set flag would return records[0].
        for (OidRequestRecord* r : records)
            InsertTailList(&a->OidRecordInUseList, &r->Link);
        OidRequestRecord* found = MPRPX_FindSetRecordAwaitingIndication(a, c.messageId);
        EXPECT_EQ(found, c.found ? records[1] : nullptr);
        for (OidRequestRecord* r : records)
        {
            RemoveEntryList(&r->Link);
            // Both records go back to the free list because the next case takes two again.
            // RemoveHeadList on an empty list would return the list head itself, not a record.
            InsertTailList(&a->OidRecordFreeList, &r->Link);
        }
    }
}

// ----- Privacy

TEST_F(IdentityChainTest, TraceHoldsNoSubscriberIdentityOrSerialNumber)
{
    Device().SetIdentity(Identity());
    MiniportAdapter* a = Ready();
    WppInitTracing(driver_, nullptr);
    // All flags at the most verbose level, so that a leak in even the lowest-priority message
    // would be captured.
    sim::trace::EnableProvider(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    sim::trace::StartCapture();
    MPRPX_QueryDeviceIdentity(a);
    MPRPX_BuildDeviceInfoBlock(a);
    Settle(a);
    sim::trace::StopCapture();
    WppCleanupTracing(driver_);
    // Proves that the identity really passed through the driver during the capture. Otherwise the
    // searches below could succeed merely because nothing had arrived.
    EXPECT_EQ(Cached(a, MpIdentityImsi), "310410123456789");
    // The trace did see the identity step.
    EXPECT_TRUE(sim::trace::Contains("device information block rebuilt"));
    for (const char* secret : {"310410123456789", "15550100123", "5550100123", "358240051111110", "A1000012345678",
                               "80A1B2C3"})
        EXPECT_FALSE(sim::trace::Contains(secret)) << secret;
    // Drops the captured text so that later tests start with an empty trace.
    sim::trace::Reset();
}

} // namespace
} // namespace rpxtest
