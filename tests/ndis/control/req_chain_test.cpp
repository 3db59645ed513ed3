// Request chains on OID records: a response finds its record by service, client id and transaction
// id, ends the chain exactly once, and stale, foreign or broadcast answers finish nothing.
#include "rpx_fixture.h"

#include <optional>

#include "ndis/control/mpreq.h"
#include "ndis/miniport/mpoid.h"
#include "sim/kernel/pool.h"

namespace rpxtest
{
namespace
{

constexpr UCHAR kDevId = 0x12;
constexpr UCHAR kNetId = 0x13;
const Bytes kSuccess = Tlv(0x02, {0, 0, 0, 0});

USHORT TransactionOf(const Bytes& m)
{
    return (USHORT)(m.at(7) | m.at(8) << 8);
}

class RequestChainTest : public ChainTest
{
  protected:
    MiniportAdapter* Adapter()
    {
        AdapterSetup setup;
        setup.oidRecords = 3;
        MiniportAdapter* a = MakeAdapter(setup);
        a->ClientId[RpxServiceDevice] = kDevId;
        a->ClientId[RpxServiceNetwork] = kNetId;
        TransportOf(a)->SetAnswerMode(AnswerMode::Drop); // the test answers
        return a;
    }

    // Starts a chain and returns the request the modem got for it.
    Bytes Start(MiniportAdapter* a, OidRequestRecord* r)
    {
        ModemTransport* t = TransportOf(a);
        size_t before = t->SentCount();
        EXPECT_NE(StartChain(a, r), 0u);
        EXPECT_TRUE(t->WaitUntil([&] { return t->SentCount() == before + 1; }));
        return t->Sent().back();
    }

    void Deliver(MiniportAdapter* a, const Bytes& answer)
    {
        TransportOf(a)->Inject(answer);
        Settle(a);
    }
};

TEST_F(RequestChainTest, AnswerEndsTheChainOnceAndFreesItsBuffers)
{
    MiniportAdapter* a = Adapter();
    const sim::pool::Usage general = sim::pool::OutstandingByTag(kMpTagGeneral);
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    Bytes sent = Start(a, r);
    EXPECT_TRUE(InUse(a, r));
    EXPECT_EQ(a->OidRecordsInUse, 1);

    // An online operating mode: on an adapter of no known network family it ends the chain.
    Bytes answer = AnswerTo(sent, {{0x2D, kSuccess + Tlv(0x01, {0})}});
    Deliver(a, answer);
    EXPECT_FALSE(InUse(a, r));
    EXPECT_EQ(FreeRecords(a), 3u);
    EXPECT_EQ(a->OidRecordsInUse, 0);
    EXPECT_EQ(r->IndicationBuffer, nullptr);
    EXPECT_EQ(sim::pool::OutstandingByTag(kMpTagGeneral), general);

    // The same answer again (a duplicate from the modem) finds nothing to finish.
    Deliver(a, answer);
    EXPECT_EQ(FreeRecords(a), 3u);
    EXPECT_EQ(a->OidRecordsInUse, 0);
}

// Only the answer with the request's service, client id and transaction id finishes its record.
TEST_F(RequestChainTest, ForeignAndStaleAnswersFinishNothing)
{
    MiniportAdapter* a = Adapter();
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    Bytes sent = Start(a, r);
    USHORT tid = TransactionOf(sent);
    struct Case
    {
        const char* name;
        Bytes answer;
    } cases[] = {
        {"unknown transaction id", Response(2, kDevId, (USHORT)(tid + 1), {{0x2D, kSuccess}})},
        {"earlier transaction id", Response(2, kDevId, (USHORT)(tid - 1), {{0x2D, kSuccess}})},
        {"another client id", Response(2, 0x55, tid, {{0x2D, kSuccess}})},
        {"another service", Response(3, kNetId, tid, {{0x2D, kSuccess}})},
        {"broadcast", Response(2, 0xFF, tid, {{0x2D, kSuccess}})},
        {"an indication", Response(2, kDevId, tid, {{0x2D, kSuccess}}) + Bytes{}},
    };
    // The indication case: type 2 in the control flags.
    cases[5].answer[6] = 2 << 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Deliver(a, c.answer);
        EXPECT_TRUE(InUse(a, r));
        EXPECT_EQ(QueuedOn(a, r).size(), 1u);
    }
    Deliver(a, AnswerTo(sent, {{0x2D, kSuccess}}));
    EXPECT_FALSE(InUse(a, r));
}

// Two chains at once, even of the same service and message: each answer finds its own record.
TEST_F(RequestChainTest, TwoChainsOutstandingAtOnce)
{
    MiniportAdapter* a = Adapter();
    OidRequestRecord* ready = TakeOidRecord(a, OID_WWAN_READY_INFO);  // device management 0x2D
    OidRequestRecord* radio = TakeOidRecord(a, OID_WWAN_RADIO_STATE); // device management 0x2D
    OidRequestRecord* home = TakeOidRecord(a, OID_WWAN_HOME_PROVIDER);
    Bytes readySent = Start(a, ready);
    Bytes radioSent = Start(a, radio);
    Bytes homeSent = Start(a, home);
    EXPECT_NE(TransactionOf(readySent), TransactionOf(radioSent));
    EXPECT_EQ(FreeRecords(a), 0u);

    Deliver(a, AnswerTo(radioSent, {{0x2D, kSuccess}}));
    EXPECT_TRUE(InUse(a, ready));
    EXPECT_FALSE(InUse(a, radio));
    EXPECT_TRUE(InUse(a, home));
    // The home provider's chain goes on with the home-network request; refused, it ends there.
    Deliver(a, AnswerTo(homeSent, {{0x24, kSuccess}}));
    EXPECT_TRUE(InUse(a, home));
    // Other chains send too (the radio answer registers for events): find the home-network request.
    auto homeNetwork = [&]() -> std::optional<Bytes> {
        for (const Bytes& m : TransportOf(a)->Sent())
            if (m.size() >= 11 && m[4] == RpxServiceNetwork && (m[9] | m[10] << 8) == 0x25)
                return m;
        return std::nullopt;
    };
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return homeNetwork().has_value(); }));
    Deliver(a, AnswerTo(*homeNetwork(), {{0x25, Tlv(0x02, {1, 0, 0x0E, 0})}}));
    EXPECT_TRUE(InUse(a, ready));
    EXPECT_FALSE(InUse(a, home));
    Deliver(a, AnswerTo(readySent, {{0x2D, kSuccess}}));
    EXPECT_FALSE(InUse(a, ready));
    EXPECT_EQ(FreeRecords(a), 3u);
    EXPECT_EQ(a->OidRecordsInUse, 0);
}

// A request built before the service had a client id waits with id 0; the answer carries the id
// the adapter was given meanwhile and still finds the record.
TEST_F(RequestChainTest, RequestQueuedWithoutIdMatchesTheAdaptersId)
{
    MiniportAdapter* a = Adapter();
    a->ClientId[RpxServiceDevice] = 0;
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    EXPECT_NE(StartChain(a, r), 0u);
    std::vector<Bytes> queued = QueuedOn(a, r);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0][5], 0);
    a->ClientId[RpxServiceDevice] = kDevId;
    // An online operating mode: on an adapter of no known network family it ends the chain.
    Deliver(a, Response(2, kDevId, TransactionOf(queued[0]), {{0x2D, kSuccess + Tlv(0x01, {0})}}));
    EXPECT_FALSE(InUse(a, r));
    // What waited for the id is the adapter's to send; it is answered already.
    for (const Bytes& item : Queued(a, &a->ClientIdWaitQueue))
        EXPECT_EQ(item[4], RpxServiceDevice);
}

// Responses of the QoS, data-format and data-port services never answer a chain's request.
TEST_F(RequestChainTest, NonChainServicesNeverMatch)
{
    MiniportAdapter* a = Adapter();
    for (UCHAR service : {(UCHAR)RpxServiceQos, (UCHAR)RpxServiceDataFormat, (UCHAR)RpxServiceDataPort})
    {
        SCOPED_TRACE(testing::Message() << "service " << int(service));
        a->ClientId[service] = 0x30;
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
        ASSERT_NE(MPRPX_QueueRequest(a, r, service, 0x20, nullptr, 0), 0u);
        Bytes request = QueuedOn(a, r).at(0);
        KIRQL irql;
        KeAcquireSpinLock(&a->OidRecordLock, &irql);
        InsertTailList(&a->OidRecordInUseList, &r->Link);
        KeReleaseSpinLock(&a->OidRecordLock, irql);
        Bytes answer = AnswerTo(request, {{0x20, kSuccess}});
        EXPECT_EQ(MPREQ_FindRecordForResponse(a, answer.data()), nullptr);
        EXPECT_EQ(QueuedOn(a, r).size(), 1u);
        Deliver(a, answer);
        EXPECT_TRUE(InUse(a, r));
        Reclaim(a, r);
    }
}

// An abort or reset that takes the record back while its answer is being handled: the chain end
// leaves it alone, and the record is on the free list once.
TEST_F(RequestChainTest, ReclaimedRecordIsNotEndedAgain)
{
    MiniportAdapter* a = Adapter();
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    Bytes sent = Start(a, r);
    Bytes answer = AnswerTo(sent, {{0x2D, kSuccess}});
    ULONG sequence = 0;
    ASSERT_EQ(MPREQ_TakeRecordForResponse(a, answer.data(), &sequence), r);
    EXPECT_EQ(sequence, r->SequenceNumber);
    Reclaim(a, r);
    MPREQ_EndRecordChain(a, r, sequence);
    EXPECT_EQ(FreeRecords(a), 3u);
    EXPECT_EQ(a->OidRecordsInUse, 0);

    // Handed out again for another OID: the old chain's end still leaves it alone.
    OidRequestRecord* again = nullptr;
    for (int i = 0; i < 3 && again != r; ++i)
        again = TakeOidRecord(a, OID_WWAN_HOME_PROVIDER);
    ASSERT_EQ(again, r);
    Start(a, r);
    MPREQ_EndRecordChain(a, r, sequence);
    EXPECT_TRUE(InUse(a, r));
    EXPECT_EQ(QueuedOn(a, r).size(), 1u);
}

// A handler that queued the next request keeps the chain going.
TEST_F(RequestChainTest, NextRequestKeepsTheChain)
{
    MiniportAdapter* a = Adapter();
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    Bytes sent = Start(a, r);
    Bytes answer = AnswerTo(sent, {{0x2D, kSuccess}});
    ULONG sequence = 0;
    ASSERT_EQ(MPREQ_TakeRecordForResponse(a, answer.data(), &sequence), r);
    EXPECT_TRUE(QueuedOn(a, r).empty());
    ASSERT_NE(MPRPX_QueueRequest(a, r, RpxServiceDevice, 0x44, nullptr, 0), 0u);
    MPREQ_EndRecordChain(a, r, sequence);
    EXPECT_TRUE(InUse(a, r));
    EXPECT_EQ(QueuedOn(a, r).size(), 1u);
}

TEST_F(RequestChainTest, FreeQueuedRequestsEmptiesTheQueue)
{
    MiniportAdapter* a = Adapter();
    const sim::pool::Usage adapterPool = sim::pool::OutstandingByTag(kMpTagAdapter);
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    for (USHORT id : {0x20, 0x21, 0x22})
        ASSERT_NE(MPRPX_QueueRequest(a, r, RpxServiceDevice, id, nullptr, 0), 0u);
    EXPECT_EQ(QueuedOn(a, r).size(), 3u);
    MPREQ_FreeQueuedRequests(r);
    EXPECT_TRUE(QueuedOn(a, r).empty());
    EXPECT_EQ(sim::pool::OutstandingByTag(kMpTagAdapter), adapterPool);
}

// Answers copied into the OID's buffer.
TEST_F(RequestChainTest, CopyOidResult)
{
    MiniportAdapter* a = Adapter();
    const Bytes answer = {1, 2, 3, 4, 5, 6};
    struct Case
    {
        const char* name;
        bool set;
        ULONG bufferLength;
        bool data;
        NDIS_STATUS status;
        ULONG written;
        ULONG needed;
    } cases[] = {
        {"fits", false, 8, true, NDIS_STATUS_SUCCESS, 6, 0},
        {"exact", false, 6, true, NDIS_STATUS_SUCCESS, 6, 0},
        {"short buffer", false, 5, true, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 6},
        {"no buffer", false, 0, true, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 6},
        {"no answer", false, 8, false, NDIS_STATUS_FAILURE, 99, 99},
        {"set", true, 12, true, NDIS_STATUS_SUCCESS, 12, 99},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO, c.set, Bytes(c.bufferLength, 0xEE));
        r->BytesWritten = 99;
        r->BytesNeeded = 99;
        EXPECT_EQ(MPREQ_CopyOidResult(a, r, c.data ? answer.data() : nullptr, c.data ? 6u : 0u), c.status);
        EXPECT_EQ(r->BytesWritten, c.written);
        EXPECT_EQ(r->BytesNeeded, c.needed);
        if (!c.set && c.status == NDIS_STATUS_SUCCESS)
        {
            const UCHAR* buffer = static_cast<const UCHAR*>(r->InformationBuffer);
            EXPECT_EQ(Bytes(buffer, buffer + 6), answer);
        }
        Reclaim(a, r);
    }
}

} // namespace
} // namespace rpxtest
