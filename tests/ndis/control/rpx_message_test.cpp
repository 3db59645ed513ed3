// The request builder, the envelope builder and the walkers over received messages and TLVs.
#include "rpx_fixture.h"

#include "ndis/control/mpreq.h"
#include "sim/kernel/verifier.h"

namespace rpxtest
{
namespace
{

// Checks the bytes and the queue placement of requests built by MPRPX_QueueRequest, the envelope
// written by MPRPX_BuildEnvelope, and the bounds rules of the message and TLV walkers. The request
// tests use an adapter whose pump is not started, preset its client ids and transaction counter,
// and then read the finished messages back from the adapter's queues or from a local OID record.
// The walker tests need no adapter: they build packets by hand or with Response, pass nullptr as
// the adapter and collect what the walk hands out. Many of those packets lie about a length, and
// the walk has to end before the first element that does not fit.
class RpxMessageTest : public RpxTest
{
  protected:
    // With no pump running, nothing takes messages off ControlSendQueue, so a test can count and
    // compare them after the call. Client ids must be set by the test itself, since none is
    // obtained here.
    MiniportAdapter* Quiet()
    {
        AdapterSetup setup;
        setup.startPump = false;
        return MakeAdapter(setup);
    }
    static std::vector<Bytes> Queue(MiniportAdapter* adapter) { return Queued(adapter, &adapter->ControlSendQueue); }
    // A zeroed OID record with an empty request queue.
    struct Record
    {
        Record()
        {
            // Zeroing has to come before the list heads are set up, because an initialized empty
            // head points to itself and would be wiped.
            RtlZeroMemory(&storage, sizeof(storage));
            InitializeListHead(&storage.RequestQueue);
            InitializeListHead(&storage.Link);
        }
        ~Record()
        {
            // Requests still on the record are freed here, before the fixture goes down. Each one
            // is unlinked first, since the link lies inside the memory being freed.
            while (!IsListEmpty(&storage.RequestQueue))
                MPRPX_FreeRequestRecord(
                    CONTAINING_RECORD(RemoveHeadList(&storage.RequestQueue), RpxRequestRecord, Link));
        }
        std::vector<Bytes> Requests()
        {
            std::vector<Bytes> out;
            // Copies the bytes and leaves the requests linked, so a test can call this repeatedly
            // while the record fills up.
            for (PLIST_ENTRY l = storage.RequestQueue.Flink; l != &storage.RequestQueue; l = l->Flink)
            {
                RpxRequestRecord* r = CONTAINING_RECORD(l, RpxRequestRecord, Link);
                out.emplace_back(r->Message, r->Message + r->MessageLength);
            }
            return out;
        }
        OidRequestRecord storage;
    };
};

// Writes two TLVs through the message-id pointer.
USHORT TwoTlvBuilder(MiniportAdapter*, OidRequestRecord*, PUCHAR message)
{
    const UCHAR tlvs[] = {0x01, 0x01, 0x00, 0xAA, 0x10, 0x02, 0x00, 0xBB, 0xCC};
    // The pointer is at the message id, so the TLV length sits at +2 and the TLVs begin at +4. In
    // the whole message these are offsets 11 and 13. The returned count, 9 here, is what the
    // request grows by: 13 + 9 = 22 bytes.
    RpxPut16(message + 2, sizeof(tlvs));
    memcpy(message + 4, tlvs, sizeof(tlvs));
    return sizeof(tlvs);
}

USHORT NothingBuilder(MiniportAdapter*, OidRequestRecord*, PUCHAR message)
{
    return 0;
}

// Remembers which pointer it was handed.
PUCHAR g_seen = nullptr;
USHORT SeeingBuilder(MiniportAdapter*, OidRequestRecord*, PUCHAR message)
{
    g_seen = message;
    return 0;
}

TEST_F(RpxMessageTest, RequestWithoutTlvsIsThirteenBytesOnTheServiceClientId)
{
    MiniportAdapter* adapter = Quiet();
    // The client id is looked up by service number and lands in byte 5. The counter is advanced
    // before use, so 0x1233 goes out as 0x1234, low byte first. The length field leaves out the
    // leading 0x01 byte: 13 - 1 = 0x0C.
    adapter->ClientId[2] = 0x07;
    adapter->RpxTransactionCounter = 0x1233;
    EXPECT_EQ(MPRPX_QueueRequest(adapter, nullptr, 2, 0x0123, nullptr, 1), 13u);
    std::vector<Bytes> q = Queue(adapter);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], (Bytes{0x01, 0x0C, 0x00, 0x00, 0x02, 0x07, 0x00, 0x34, 0x12, 0x23, 0x01, 0x00, 0x00}));
}

TEST_F(RpxMessageTest, BuilderTlvsAreCountedInTheLengthField)
{
    MiniportAdapter* adapter = Quiet();
    adapter->ClientId[3] = 0x09;
    EXPECT_EQ(MPRPX_QueueRequest(adapter, nullptr, 3, 0x0022, TwoTlvBuilder, 1), 22u);
    std::vector<Bytes> q = Queue(adapter);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], (Bytes{0x01, 0x15, 0x00, 0x00, 0x03, 0x09, 0x00, 0x01, 0x00, 0x22, 0x00, 0x09, 0x00, 0x01, 0x01,
                           0x00, 0xAA, 0x10, 0x02, 0x00, 0xBB, 0xCC}));
}

TEST_F(RpxMessageTest, BuilderReturningNothingStillSendsThirteenBytes)
{
    MiniportAdapter* adapter = Quiet();
    EXPECT_EQ(MPRPX_QueueRequest(adapter, nullptr, 5, 0x0001, NothingBuilder, 1), 13u);
    EXPECT_EQ(Queue(adapter).size(), 0u); // no client id yet: it waits for one
    EXPECT_EQ(Queued(adapter, &adapter->ClientIdWaitQueue).size(), 1u);
}

TEST_F(RpxMessageTest, TransactionIdAfterFfffIsOne)
{
    MiniportAdapter* adapter = Quiet();
    adapter->ClientId[1] = 1;
    // The first request takes 0xFFFF. The second would wrap to 0, which is skipped, so it gets 1.
    adapter->RpxTransactionCounter = 0xFFFE;
    MPRPX_QueueRequest(adapter, nullptr, 1, 0x0024, nullptr, 1);
    MPRPX_QueueRequest(adapter, nullptr, 1, 0x0024, nullptr, 1);
    std::vector<Bytes> q = Queue(adapter);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(RpxGet16(q[0].data() + 7), 0xFFFF);
    EXPECT_EQ(RpxGet16(q[1].data() + 7), 0x0001);
}

TEST_F(RpxMessageTest, PacketDataStartIdsGetTheMessageStartOthersTheMessageId)
{
    MiniportAdapter* adapter = Quiet();
    Record record;
    // The choice depends on service and message id together: 0x22 gets the message start on
    // service 1 but not on service 3, and 0x4D does on service 1 but not on service 2.
    struct Case
    {
        UCHAR service;
        USHORT id;
        bool start;
    } cases[] = {{1, 0x20, true}, {1, 0x21, true}, {1, 0x22, true}, {1, 0x4D, true},
                 {1, 0x23, false}, {3, 0x22, false}, {2, 0x4D, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "service " << int(c.service) << " message " << c.id);
        // Cleared for each case so that a pointer left from the previous one cannot satisfy the
        // check if the builder is not called.
        g_seen = nullptr;
        ASSERT_EQ(MPRPX_QueueRequest(adapter, &record.storage, c.service, c.id, SeeingBuilder, 0), 13u);
        // New requests are appended, so the tail of the list is the one just built. Mode 0 with a
        // record keeps it there without sending, which leaves its Message available for the
        // pointer comparison.
        RpxRequestRecord* last =
            CONTAINING_RECORD(record.storage.RequestQueue.Blink, RpxRequestRecord, Link);
        EXPECT_EQ(g_seen, c.start ? last->Message : last->Message + kRpxMessageIdOffset);
    }
}

TEST_F(RpxMessageTest, IpFamilyV6GoesOutOnTheSecondClientAndV4OnTheFirst)
{
    MiniportAdapter* adapter = Quiet();
    adapter->ClientId[1] = 0x11;
    int second = 0;
    // Only a non-null pointer is needed to make the second client count as present; the address of
    // a local serves for that.
    adapter->SecondClientRecord = &second;
    adapter->SecondClientId = 0x22;
    // Message 0x4D on service 1 hands the builder the message start, which puts the client id byte
    // at offset 5 within its reach. The V6 request therefore carries 0x22 there, while the V4
    // request keeps 0x11 from the table.
    MPRPX_QueueRequest(adapter, nullptr, 1, 0x4D, MPRPX_BuildDataIpFamilyV6Tlv, 1);
    MPRPX_QueueRequest(adapter, nullptr, 1, 0x4D, MPRPX_BuildDataIpFamilyV4Tlv, 1);
    // The same message id of another service keeps the service's own client id.
    adapter->ClientId[3] = 0x33;
    MPRPX_QueueRequest(adapter, nullptr, 3, 0x4D, MPRPX_BuildDataIpFamilyV6Tlv, 1);
    std::vector<Bytes> q = Queue(adapter);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], (Bytes{0x01, 0x10, 0x00, 0x00, 0x01, 0x22, 0x00, 0x01, 0x00, 0x4D, 0x00, 0x04, 0x00, 0x01, 0x01,
                           0x00, 0x06}));
    EXPECT_EQ(q[1][5], 0x11);
    EXPECT_EQ(q[1].back(), 0x04);
    EXPECT_EQ(q[2][5], 0x33);
    // The adapter belongs to the fixture and outlives this local, so the pointer is taken back
    // before it would dangle.
    adapter->SecondClientRecord = nullptr;
}

TEST_F(RpxMessageTest, IpFamilyV6WithoutSecondClientCarriesNoFamily)
{
    MiniportAdapter* adapter = Quiet();
    adapter->ClientId[1] = 0x11;
    EXPECT_EQ(MPRPX_QueueRequest(adapter, nullptr, 1, 0x4D, MPRPX_BuildDataIpFamilyV6Tlv, 1), 13u);
    std::vector<Bytes> q = Queue(adapter);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0][5], 0x11);
    // Offset 11 holds the TLV length. Zero shows that the request still goes out on the first
    // client, but without the family TLV.
    EXPECT_EQ(RpxGet16(q[0].data() + 11), 0);
}

TEST_F(RpxMessageTest, RecordModesQueueSendOrBoth)
{
    MiniportAdapter* adapter = Quiet();
    adapter->ClientId[2] = 4;
    Record record;
    // Neither tracked nor sent: nothing is built.
    EXPECT_EQ(MPRPX_QueueRequest(adapter, nullptr, 2, 0x20, nullptr, 0), 0u);
    // On the record only.
    EXPECT_EQ(MPRPX_QueueRequest(adapter, &record.storage, 2, 0x21, nullptr, 0), 13u);
    EXPECT_EQ(record.Requests().size(), 1u);
    EXPECT_EQ(Queue(adapter).size(), 0u);
    // On the record and sent.
    EXPECT_EQ(MPRPX_QueueRequest(adapter, &record.storage, 2, 0x22, nullptr, 1), 13u);
    std::vector<Bytes> kept = record.Requests();
    std::vector<Bytes> sent = Queue(adapter);
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(sent.size(), 1u);
    // The kept request and the queued copy are identical, transaction id included.
    EXPECT_EQ(kept[1], sent[0]);
    EXPECT_EQ(RpxGet16(kept[0].data() + 9), 0x21);
    // Sent only: the record memory is given back at once (the verifier checks at teardown).
    EXPECT_EQ(MPRPX_QueueRequest(adapter, nullptr, 2, 0x23, nullptr, 1), 13u);
    EXPECT_EQ(record.Requests().size(), 2u);
    EXPECT_EQ(Queue(adapter).size(), 2u);
}

TEST_F(RpxMessageTest, AllocationFailuresLeaveNothingBehind)
{
    MiniportAdapter* adapter = Quiet();
    adapter->ClientId[2] = 4;
    Record record;
    // The first failure hits the request record itself, so nothing has been linked yet and the
    // call returns 0.
    sim::verifier::FailAllocationsOfSize(sizeof(RpxRequestRecord), 1);
    EXPECT_EQ(MPRPX_QueueRequest(adapter, &record.storage, 2, 0x20, nullptr, 1), 0u);
    EXPECT_TRUE(record.Requests().empty());
    // The control queue's copy cannot be made: the request is not left waiting on the record.
    sim::verifier::FailAllocationsOfSize(13 + offsetof(ControlSendItem, Message), 1);
    EXPECT_EQ(MPRPX_QueueRequest(adapter, &record.storage, 2, 0x20, nullptr, 1), 0u);
    EXPECT_TRUE(record.Requests().empty());
    EXPECT_TRUE(Queue(adapter).empty());
    sim::verifier::ClearAllocationFailures();
}

TEST_F(RpxMessageTest, EnvelopeWrapsThePayload)
{
    const UCHAR payload[] = {0x00, 0x05, 0x00, 0x2B, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01};
    // The envelope adds six bytes in front of the payload. Its length field counts everything
    // after the first byte: 11 + 5 = 16, or 0x10.
    UCHAR out[sizeof(payload) + 6] = {};
    ASSERT_EQ(MPRPX_BuildEnvelope(nullptr, 0x1A, 0x03, payload, sizeof(payload), out), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + sizeof(out)), (Bytes{0x01, 0x10, 0x00, 0x00, 0x1A, 0x03, 0x00, 0x05, 0x00, 0x2B, 0x00,
                                                     0x04, 0x00, 0x10, 0x01, 0x00, 0x01}));
}

TEST_F(RpxMessageTest, EnvelopeRefusesPayloadsPastTheLengthField)
{
    // The u16 length field holds payload size plus 5. A payload of 0xFFFB would need 0x10000 and
    // is refused, while 0xFFFA gives exactly 0xFFFF.
    std::vector<UCHAR> payload(0xFFFB, 0);
    std::vector<UCHAR> out(payload.size() + 6, 0xEE);
    EXPECT_EQ(MPRPX_BuildEnvelope(nullptr, 1, 1, payload.data(), (ULONG)payload.size(), out.data()),
              STATUS_INVALID_PARAMETER);
    // The fill byte is still in place, so the size check comes before the first write to the
    // output.
    EXPECT_EQ(out[0], 0xEE);
    payload.resize(0xFFFA);
    EXPECT_EQ(MPRPX_BuildEnvelope(nullptr, 1, 1, payload.data(), (ULONG)payload.size(), out.data()), STATUS_SUCCESS);
    EXPECT_EQ(RpxGet16(out.data() + 1), 0xFFFF);
}

// ---------------------------------------------------------------------------------------------
// Walkers

// A message from its message id: id, TLV length, TLV bytes.
Bytes MessageAt(USHORT id, const Bytes& tlvs, int lengthAdjust = 0)
{
    Bytes m(4 + tlvs.size());
    RpxPut16(m.data(), id);
    RpxPut16(m.data() + 2, (USHORT)(tlvs.size() + lengthAdjust));
    std::copy(tlvs.begin(), tlvs.end(), m.begin() + 4);
    return m;
}

std::vector<UCHAR> Types(const Bytes& message)
{
    std::vector<UCHAR> types;
    // GetTlvByIndex sets remaining to the bytes from the first TLV to the end of the message, and
    // NextTlv lowers it at each step. The same variable must be passed through the whole walk.
    ULONG remaining = 0;
    for (const RpxTlv* t = MPRPX_GetTlvByIndex(nullptr, message.data(), 0, &remaining); t != nullptr;
         t = MPRPX_NextTlv(nullptr, t, &remaining))
        types.push_back(t->Type);
    return types;
}

TEST(RpxTlvWalk, WalkHandsOutOnlyTlvsThatFit)
{
    // A TLV is handed out only if its three header bytes and its full value lie within the
    // message's TLV length. In "second value runs past" the second TLV claims two bytes with one
    // left, so only type 0x02 comes back. A damaged tail does not take away the TLVs before it.
    struct Case
    {
        const char* what;
        Bytes tlvs;
        std::vector<UCHAR> types;
    } cases[] = {
        {"empty", {}, {}},
        {"one", {0x02, 0x04, 0x00, 0, 0, 0, 0}, {0x02}},
        {"two", {0x02, 0x01, 0x00, 9, 0x10, 0x00, 0x00}, {0x02, 0x10}},
        {"zero-length last", {0x10, 0x00, 0x00}, {0x10}},
        {"first value runs past", {0x02, 0x05, 0x00, 0, 0, 0, 0}, {}},
        {"second value runs past", {0x02, 0x01, 0x00, 9, 0x10, 0x02, 0x00, 1}, {0x02}},
        {"header cut after first", {0x02, 0x01, 0x00, 9, 0x10, 0x01}, {0x02}},
        {"one trailing byte", {0x02, 0x01, 0x00, 9, 0x10}, {0x02}},
        {"lone header byte", {0x02}, {}},
        {"huge length", {0x02, 0xFF, 0xFF, 1, 2, 3}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Types(MessageAt(0x20, c.tlvs)), c.types);
    }
}

TEST(RpxTlvWalk, StepStopsAtExactlyThreeBytesAndAtTheLastTlv)
{
    // Remaining covers the current TLV and what follows.
    const UCHAR one[] = {0x10, 0x00, 0x00};
    ULONG remaining = 3;
    EXPECT_EQ(MPRPX_NextTlv(nullptr, reinterpret_cast<const RpxTlv*>(one), &remaining), nullptr);
    const UCHAR last[] = {0x10, 0x02, 0x00, 1, 2};
    remaining = 5; // the TLV's length equals the bytes after its header: it is the last
    EXPECT_EQ(MPRPX_NextTlv(nullptr, reinterpret_cast<const RpxTlv*>(last), &remaining), nullptr);
    const UCHAR two[] = {0x10, 0x01, 0x00, 1, 0x11, 0x01, 0x00, 2};
    remaining = sizeof(two);
    const RpxTlv* next = MPRPX_NextTlv(nullptr, reinterpret_cast<const RpxTlv*>(two), &remaining);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Type, 0x11);
    // The first TLV takes 3 + 1 of the 8 bytes, leaving 4 for the second, header included.
    EXPECT_EQ(remaining, 4u);
    // The control-service parser's step follows the same rule.
    remaining = sizeof(two);
    EXPECT_EQ(MPREQ_NextTlv(nullptr, reinterpret_cast<const RpxTlv*>(two), &remaining), next);
}

TEST(RpxTlvWalk, GetByIndexCountsFromTheFirstTlv)
{
    Bytes m = MessageAt(0x20, {0x02, 0x04, 0x00, 0, 0, 0, 0, 0x10, 0x01, 0x00, 7, 0x11, 0x00, 0x00});
    ULONG remaining = 0;
    const RpxTlv* t = MPRPX_GetTlvByIndex(nullptr, m.data(), 1, &remaining);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Type, 0x10);
    // The TLVs take 7 + 4 + 3 = 14 bytes; skipping the first leaves 7.
    EXPECT_EQ(remaining, 7u); // itself and the TLV behind it
    EXPECT_EQ(MPRPX_GetTlvByIndex(nullptr, m.data(), 2, &remaining)->Type, 0x11);
    EXPECT_EQ(MPRPX_GetTlvByIndex(nullptr, m.data(), 3, &remaining), nullptr);
    EXPECT_EQ(MPRPX_GetTlvByIndex(nullptr, m.data(), -1, &remaining), nullptr);
    // The temporary message lives until the end of the full expression, long enough for the walker
    // to read it.
    EXPECT_EQ(MPRPX_GetTlvByIndex(nullptr, MessageAt(0x20, {}).data(), 0, &remaining), nullptr);
    EXPECT_EQ(MPRPX_FindTlv(nullptr, m.data(), 0x11), MPRPX_GetTlvByIndex(nullptr, m.data(), 2, &remaining));
    EXPECT_EQ(MPRPX_FindTlv(nullptr, m.data(), 0x12), nullptr);
}

TEST(RpxTlvWalk, ResultComesFromTheFirstTlvAndAShortOneCountsAsFailed)
{
    struct Case
    {
        const char* what;
        Bytes tlvs;
        bool read;
        USHORT result;
        USHORT error;
    } cases[] = {
        {"success", {0x02, 0x04, 0x00, 0, 0, 0, 0}, true, 0, 0},
        {"error", {0x02, 0x04, 0x00, 1, 0, 0x1A, 0x00}, true, 1, 0x1A},
        {"type not looked at", {0x07, 0x04, 0x00, 0, 0, 0, 0}, true, 0, 0},
        {"missing", {}, false, 1, 0},
        {"too short", {0x02, 0x02, 0x00, 0, 0}, false, 1, 0},
        {"cut", {0x02, 0x04, 0x00, 0, 0}, false, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Both outputs start with a value no case expects, which proves that they are written even
        // when the call returns FALSE. A missing, short or cut result then reads as result 1 with
        // error 0, so a caller that looks only at the result still sees a failure.
        USHORT result = 0xEEEE;
        USHORT error = 0xEEEE;
        Bytes m = MessageAt(0x20, c.tlvs);
        EXPECT_EQ(MPRPX_GetResult(nullptr, m.data(), &result, &error) != FALSE, c.read);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
    }
}

std::vector<USHORT> MessageIds(const Bytes& packet, size_t received = 0)
{
    std::vector<USHORT> ids;
    ULONG position = 0;
    // A received count of 0 stands for the whole packet; any other value simulates a read that
    // returned fewer bytes than the packet holds.
    ULONG n = (ULONG)(received != 0 ? received : packet.size());
    for (const UCHAR* m = MPRPX_NextMessage(nullptr, packet.data(), n, &position); m != nullptr;
         m = MPRPX_NextMessage(nullptr, packet.data(), n, &position))
        ids.push_back(RpxGet16(m));
    return ids;
}

TEST(RpxMessageWalk, CompoundMessagesAreWalkedInOrder)
{
    Bytes result = Tlv(0x02, {0, 0, 0, 0});
    Bytes three = Response(1, 5, 9, {{0x20, result}, {0x21, result}, {0x22, {}}}, true);
    EXPECT_EQ(MessageIds(three), (std::vector<USHORT>{0x20, 0x21, 0x22}));
    // Without the compound bit only the first message is read, whatever follows.
    Bytes plain = Response(1, 5, 9, {{0x20, result}, {0x21, result}}, false);
    // The second message is present in the bytes and covered by the length field, yet it is not
    // reached.
    EXPECT_EQ(MessageIds(plain), (std::vector<USHORT>{0x20}));
}

TEST(RpxMessageWalk, MessagesPastTheEndAreNotHandedOut)
{
    Bytes result = Tlv(0x02, {0, 0, 0, 0});
    struct Case
    {
        const char* what;
        Bytes packet;
        size_t received;
        std::vector<USHORT> ids;
    } cases[] = {
        {"trailing two bytes", [&] {
             Bytes p = Response(1, 5, 9, {{0x20, result}}, true);
             p.push_back(0x21);
             p.push_back(0x00);
             // The length field is raised to cover the two extra bytes, so the walk has to stop
             // because they cannot hold a four-byte message header, not because the envelope ends.
             RpxPut16(p.data() + 1, (USHORT)(p.size() - 1));
             return p;
         }(), 0, {0x20}},
        {"second TLV length past the end", [&] {
             Bytes p = Response(1, 5, 9, {{0x20, result}, {0x21, result}}, true);
             // Counting back from the end, the last message has 7 TLV bytes preceded by its u16
             // length, so this is the low byte of that length. It now claims 64 bytes.
             p[p.size() - result.size() - 2] = 0x40; // the second message's TLV length
             return p;
         }(), 0, {0x20}},
        {"first TLV length past the end", [&] {
             Bytes p = Response(1, 5, 9, {{0x20, result}}, false);
             // Offset 11 is the low byte of the first message's TLV length. It claims 16 bytes
             // where 7 follow, so not even the first message is handed out.
             p[11] = 0x10;
             return p;
         }(), 0, {}},
        {"length field longer than the read", Response(1, 5, 9, {{0x20, result}, {0x21, result}}, true), 20, {0x20}},
        {"length field shorter than the header", [&] {
             Bytes p = Response(1, 5, 9, {{0x20, {}}}, false);
             // A length of 10 ends the packet after 11 bytes, right behind the message id and
             // before the TLV length, although all 13 bytes were received.
             RpxPut16(p.data() + 1, 10);
             return p;
         }(), 0, {}},
        {"envelope only", Bytes{0x01, 0x05, 0x00, 0x80, 0x01, 0x05}, 0, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The smaller of received size and envelope length limits the walk. With 20 bytes read,
        // exactly the first message fits (13 + 7), and the second is dropped even though the
        // length field covers it.
        EXPECT_EQ(MessageIds(c.packet, c.received), c.ids);
    }
}

TEST(RpxMessageWalk, ControlServiceMessageStartsAtOffsetEight)
{
    // Service 0 has a one-byte transaction id, so its message id comes one byte earlier than the
    // offset 9 of the other services.
    Bytes p = {0x01, 0x0B, 0x00, 0x80, 0x00, 0x00, 0x02, 0x07, 0x22, 0x00, 0x00, 0x00};
    ULONG position = 0;
    const UCHAR* m = MPRPX_NextMessage(nullptr, p.data(), (ULONG)p.size(), &position);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, p.data() + 8);
    EXPECT_EQ(MPRPX_NextMessage(nullptr, p.data(), (ULONG)p.size(), &position), nullptr);
}

} // namespace
} // namespace rpxtest
