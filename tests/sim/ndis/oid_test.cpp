// OID requests through the seat: answered synchronously, pended and completed, answered by an
// indication carrying the request's id (several at once), serialised one at a time, cancelled in
// NDIS's queue or at the miniport, direct requests on NDIS 6.20; and the status indications NDIS
// records, with the link state it tracks.
#include <gmock/gmock.h>

#include "ndis_fixture.h"

namespace {

using namespace ndistest;
using sim::ndis::Adapter;
using sim::ndis::OidRequest;
using sim::ndis::OidResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The constructor maps this OID to a pending answer, so a request for it stays at the miniport
// until a test calls CompletePendingOid or cancels it.
constexpr NDIS_OID kPendedOid = 0xFF000001;
// Requests for this OID and the next end at once with NDIS_STATUS_INDICATION_REQUIRED; the data
// follows when a test calls IndicateAnswer. Having two of them lets one test keep two answers due
// together.
constexpr NDIS_OID kIndicatedOid = 0xFF000002;
constexpr NDIS_OID kOtherIndicatedOid = 0xFF000003;
// The indications and the waits for them must use the same code. Both requests of a test share it,
// so only the request id tells their answers apart.
constexpr NDIS_STATUS kAnswerCode = 0x40041001;

class OidTest : public NdisTest {
protected:
    OidTest()
    {
        // b refers to the behaviour kept under the driver's name, so the entries below change it
        // in place, before Plug starts the adapter.
        Behaviour& b = Behave(u"ndis620");
        b.oids[kPendedOid] = {OidAnswer::Kind::Pend};
        b.oids[kIndicatedOid] = {OidAnswer::Kind::Indicate};
        b.oids[kOtherIndicatedOid] = {OidAnswer::Kind::Indicate};
        // The bytes are in memory order, low byte first: read as a ULONG, 00 50 F3 00 is
        // 0x00F35000.
        b.oids[OID_GEN_VENDOR_ID] = {OidAnswer::Kind::Sync, NDIS_STATUS_SUCCESS, {0x00, 0x50, 0xF3, 0x00}};
        adapter_ = Plug();
        // A constructor cannot use the fatal ASSERT macros, so a failed Plug leaves miniport_ null
        // and each test that uses miniport_ checks it first.
        miniport_ = adapter_ ? MiniportOf(adapter_) : nullptr;
        // Dropping what the start logged lets the tests compare the log entries with exact lists.
        World::Get().ClearLog();
    }

    // The default length fits one ULONG. Fields not set here keep their defaults, and the request
    // is returned by value, so a test can change its own copy, as the direct requests do.
    static OidRequest Query(NDIS_OID oid, ULONG length = 4)
    {
        OidRequest request;
        request.oid = oid;
        request.bufferLength = length;
        return request;
    }

    Adapter* adapter_;
    Miniport* miniport_;
};

TEST_F(OidTest, SynchronousAnswerCarriesTheData)
{
    ASSERT_NE(miniport_, nullptr);
    OidResult result = sim::ndis::QueryOid(adapter_, OID_GEN_VENDOR_ID, 4, kSecond);
    EXPECT_TRUE(result.completed);
    // The miniport answered with the handler's return value, so no later completion was needed; a
    // pended request reports false here.
    EXPECT_TRUE(result.synchronous);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result.bytesWritten, 4u);
    EXPECT_THAT(result.data, ElementsAre(0x00, 0x50, 0xF3, 0x00));
    EXPECT_EQ(sim::ndis::QueryValue<ULONG>(adapter_, OID_GEN_VENDOR_ID, kSecond), 0x00F35000u);
}

TEST_F(OidTest, ShortBufferReportsWhatIsNeeded)
{
    ASSERT_NE(miniport_, nullptr);
    // Eight bytes hold two OIDs of four bytes each, fewer than the miniport lists. The request
    // must then report the size of the whole list: ten OIDs, for example, would need 40 bytes.
    OidResult result = sim::ndis::QueryOid(adapter_, OID_GEN_SUPPORTED_LIST, 8, kSecond);
    EXPECT_EQ(result.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(result.bytesNeeded, Behave(u"ndis620").supportedOids.size() * sizeof(NDIS_OID));
    // A buffer that is too short gets no partial list.
    EXPECT_TRUE(result.data.empty());
}

TEST_F(OidTest, SetPassesTheInputAndReportsBytesRead)
{
    ASSERT_NE(miniport_, nullptr);
    // The input is the ULONG 1, low byte first, which is NdisDeviceStateD0; that is why the log
    // entry below ends in D0.
    OidResult result = sim::ndis::SetOid(adapter_, OID_PNP_SET_POWER, {1, 0, 0, 0}, kSecond);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result.bytesRead, 4u);
    EXPECT_THAT(World::Get().Logged("oid"), ElementsAre("oid set 0xFD010101 D0"));
}

TEST_F(OidTest, PendedRequestCompletesLaterFromAnotherThread)
{
    ASSERT_NE(miniport_, nullptr);
    // The end of the test compares the elapsed time for equality, so the wait must end exactly
    // when the completion comes, not at the next poll or at the timeout.
    LONGLONG before = sim::clock::SinceBoot();
    // Oid blocks the calling thread, so the completion has to come from another one. Its sleep
    // gives the request time to reach the miniport before it is completed.
    Thread completer([this] {
        sim::clock::SleepFor(3 * kSecond);
        CompletePendingOid(miniport_, NDIS_STATUS_SUCCESS, {1, 2, 3});
    });
    // The buffer has room for 8 bytes but the answer has 3, and result.data is cut to what was
    // written. The 10 s limit lies well beyond the completion at 3 s.
    OidResult result = sim::ndis::Oid(adapter_, Query(kPendedOid, 8), 10 * kSecond);
    EXPECT_TRUE(result.completed);
    EXPECT_FALSE(result.synchronous);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(result.data, ElementsAre(1, 2, 3));
    EXPECT_EQ(sim::clock::SinceBoot() - before, 3 * kSecond);
}

TEST_F(OidTest, WaitTimesOutWhileTheRequestStaysOutstanding)
{
    ASSERT_NE(miniport_, nullptr);
    // StartOid hands back a ticket without waiting for the answer, and the same ticket can be
    // waited on more than once.
    sim::ndis::OidTicket ticket = sim::ndis::StartOid(adapter_, Query(kPendedOid));
    // A wait that runs out neither cancels nor finishes the request: it reports
    // NDIS_STATUS_PENDING and the ticket stays usable.
    OidResult waited = sim::ndis::WaitOid(ticket, 5 * kSecond);
    EXPECT_FALSE(waited.completed);
    EXPECT_EQ(waited.status, NDIS_STATUS_PENDING);
    CompletePendingOid(miniport_, NDIS_STATUS_FAILURE);
    // A zero timeout is enough because the result is in place by the time CompletePendingOid
    // returns.
    OidResult done = sim::ndis::WaitOid(ticket, 0);
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(done.status, NDIS_STATUS_FAILURE);
}

TEST_F(OidTest, RequestsReachTheMiniportOneAtATimeInOrder)
{
    ASSERT_NE(miniport_, nullptr);
    sim::ndis::OidTicket first = sim::ndis::StartOid(adapter_, Query(kPendedOid));
    // This OID and the next would be answered straight away if they reached the miniport, so only
    // the queue can hold them back.
    sim::ndis::OidTicket second = sim::ndis::StartOid(adapter_, Query(OID_GEN_VENDOR_ID));
    sim::ndis::OidTicket third = sim::ndis::StartOid(adapter_, Query(OID_GEN_MEDIA_CONNECT_STATUS));
    // The later ones wait in NDIS's queue while the first is pending at the miniport.
    EXPECT_THAT(World::Get().Logged("oid"), ElementsAre("oid query 0xFF000001"));
    EXPECT_FALSE(sim::ndis::Peek(second).completed);
    // Completing the first request releases the queue, and the other two then run one after the
    // other without further help.
    CompletePendingOid(miniport_, NDIS_STATUS_SUCCESS);
    // Waiting for the last one covers the second as well, since they run in order; the second is
    // then read with a zero timeout.
    EXPECT_TRUE(sim::ndis::WaitOid(third, kSecond).completed);
    EXPECT_EQ(sim::ndis::WaitOid(second, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(World::Get().Logged("oid"),
                ElementsAre("oid query 0xFF000001", "oid query 0x0001010C", "oid query 0x00010114"));
}

TEST_F(OidTest, IndicationRequiredAnswersArriveByRequestId)
{
    ASSERT_NE(miniport_, nullptr);
    // Both requests are over for NDIS at once, so both are outstanding at the miniport.
    sim::ndis::OidTicket first = sim::ndis::StartOid(adapter_, Query(kIndicatedOid));
    sim::ndis::OidTicket second = sim::ndis::StartOid(adapter_, Query(kOtherIndicatedOid));
    EXPECT_EQ(sim::ndis::WaitOid(first, kSecond).status, NDIS_STATUS_INDICATION_REQUIRED);
    EXPECT_EQ(sim::ndis::WaitOid(second, kSecond).status, NDIS_STATUS_INDICATION_REQUIRED);
    // The thread below picks its answers by index, 0 for the first request and 1 for the second,
    // so a wrong count must stop the test here.
    ASSERT_EQ(AnswersDue(miniport_), 2u);
    EXPECT_NE(sim::ndis::RequestIdOf(first), sim::ndis::RequestIdOf(second));

    // Answered in the other order, each indication finds its own request.
    Thread answerer([this] {
        sim::clock::SleepFor(kSecond);
        // The later entry is answered first. Index 0 therefore still names the first request,
        // whether or not an answered entry leaves the list.
        IndicateAnswer(miniport_, 1, kAnswerCode, {2, 2});
        sim::clock::SleepFor(kSecond);
        IndicateAnswer(miniport_, 0, kAnswerCode, {1});
    });
    // This wait lasts until 2 s, while the second request's answer arrives at 1 s. The next wait
    // must therefore find an indication that was recorded before it began.
    std::optional<sim::ndis::StatusIndication> a = sim::ndis::WaitForAnswer(first, kAnswerCode, 5 * kSecond);
    std::optional<sim::ndis::StatusIndication> b = sim::ndis::WaitForAnswer(second, kAnswerCode, 5 * kSecond);
    answerer.Join();
    ASSERT_TRUE(a && b);
    EXPECT_THAT(a->buffer, ElementsAre(1));
    EXPECT_THAT(b->buffer, ElementsAre(2, 2));
    // The indication is addressed to the handle of the request it answers.
    EXPECT_EQ(a->destinationHandle, sim::ndis::Peek(first).requestHandle);
    // Sequence numbers follow the order of arrival, not the order of the requests, so the second
    // request's answer has the lower one.
    EXPECT_LT(b->sequence, a->sequence);
}

TEST_F(OidTest, WwanRequestWaitsForItsIndication)
{
    ASSERT_NE(miniport_, nullptr);
    // WwanOid blocks until the indication arrives, so the answer must come from a thread that is
    // started first.
    Thread answerer([this] {
        sim::clock::SleepFor(2 * kSecond);
        IndicateAnswer(miniport_, 0, kAnswerCode, {7});
    });
    // One call does both halves: it sends the OID, then waits for an indication with the given
    // code and the request's own id. The result keeps the two parts separately.
    sim::ndis::WwanResult result = sim::ndis::WwanOid(adapter_, Query(kIndicatedOid), kAnswerCode, 10 * kSecond);
    EXPECT_EQ(result.oid.status, NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(result.indication.has_value());
    EXPECT_EQ(result.indication->requestId, result.oid.requestId);
    EXPECT_THAT(result.indication->buffer, ElementsAre(7));
}

TEST_F(OidTest, CancelOfAQueuedRequestNeverReachesTheMiniport)
{
    ASSERT_NE(miniport_, nullptr);
    sim::ndis::OidTicket first = sim::ndis::StartOid(adapter_, Query(kPendedOid));
    sim::ndis::OidTicket queued = sim::ndis::StartOid(adapter_, Query(OID_GEN_VENDOR_ID));
    // The request has not left NDIS's queue, so cancelling finishes it on the spot and the zero
    // wait below succeeds.
    EXPECT_TRUE(sim::ndis::CancelOid(queued));
    OidResult result = sim::ndis::WaitOid(queued, 0);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.status, NDIS_STATUS_REQUEST_ABORTED);
    // Releasing the queue shows that the cancelled entry is gone from it: the log still holds just
    // the first query.
    CompletePendingOid(miniport_, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(sim::ndis::WaitOid(first, kSecond).completed);
    EXPECT_THAT(World::Get().Logged("oid"), ElementsAre("oid query 0xFF000001"));
    // A request that is already finished cannot be cancelled again.
    EXPECT_FALSE(sim::ndis::CancelOid(queued));
}

TEST_F(OidTest, CancelAtTheMiniportPassesTheRequestId)
{
    ASSERT_NE(miniport_, nullptr);
    sim::ndis::OidTicket ticket = sim::ndis::StartOid(adapter_, Query(kPendedOid));
    // This request is already at the miniport, so NDIS has to ask the miniport to abort it. The
    // miniport does so before the call returns, as the zero wait below shows.
    EXPECT_TRUE(sim::ndis::CancelOid(ticket));
    // The request id is a pointer-sized value, which the log prints as a decimal number, hence the
    // cast.
    EXPECT_THAT(World::Get().Logged("cancel oid"),
                ElementsAre("cancel oid " + std::to_string((ULONG_PTR)sim::ndis::RequestIdOf(ticket))));
    EXPECT_EQ(sim::ndis::WaitOid(ticket, 0).status, NDIS_STATUS_REQUEST_ABORTED);
}

TEST_F(OidTest, DirectRequestsBypassTheQueueOnNdis620)
{
    ASSERT_NE(miniport_, nullptr);
    // The pended request keeps the ordinary queue blocked. The same query without the direct flag
    // would wait behind it, as in the ordering test above.
    sim::ndis::OidTicket pended = sim::ndis::StartOid(adapter_, Query(kPendedOid));
    OidRequest direct = Query(OID_GEN_VENDOR_ID);
    direct.direct = true;
    OidResult result = sim::ndis::Oid(adapter_, direct, kSecond);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(World::Get().Logged("direct oid"), ElementsAre("direct oid 0x0001010C"));
    CompletePendingOid(miniport_, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(sim::ndis::WaitOid(pended, kSecond).completed);
}

TEST_F(OidTest, DirectRequestsAreNotForNdis60Miniports)
{
    // This is a second adapter beside the one from the constructor, with a driver of its own.
    Adapter* adapter = Plug(u"ndis60", u"NDIS60");
    ASSERT_NE(adapter, nullptr);
    OidRequest direct = Query(OID_GEN_VENDOR_ID);
    direct.direct = true;
    // NDIS itself refuses the request, so the miniport's direct handler is not called and logs
    // nothing.
    EXPECT_EQ(sim::ndis::Oid(adapter, direct, kSecond).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(World::Get().Logged("direct oid").empty());
}

TEST_F(OidTest, RequestsToARemovedAdapterFail)
{
    ASSERT_NE(miniport_, nullptr);
    EXPECT_EQ(sim::pnp::RemoveDevice(node_), STATUS_SUCCESS);
    // The adapter pointer can still be passed in after the removal; the request fails with a
    // status of its own instead of running into the timeout.
    EXPECT_EQ(sim::ndis::QueryOid(adapter_, OID_GEN_VENDOR_ID, 4, kSecond).status, NDIS_STATUS_ADAPTER_REMOVED);
}

TEST_F(OidTest, QueuedRequestsAreAbortedWhenTheAdapterHalts)
{
    ASSERT_NE(miniport_, nullptr);
    sim::ndis::OidTicket pended = sim::ndis::StartOid(adapter_, Query(kPendedOid));
    sim::ndis::OidTicket queued = sim::ndis::StartOid(adapter_, Query(OID_GEN_VENDOR_ID));
    // The surprise removal's event makes a real miniport abort what it has pending.
    Thread remover([this] { sim::pnp::UnplugRootDevice(node_); });
    sim::clock::SleepFor(kSecond);
    // The removal runs on its own thread so that this one can complete the pended request while it
    // is under way.
    CompletePendingOid(miniport_, NDIS_STATUS_REQUEST_ABORTED);
    remover.Join();
    EXPECT_EQ(sim::ndis::WaitOid(pended, 0).status, NDIS_STATUS_REQUEST_ABORTED);
    // The miniport never saw this request, so the abort status comes from NDIS.
    EXPECT_EQ(sim::ndis::WaitOid(queued, 0).status, NDIS_STATUS_REQUEST_ABORTED);
}

// ---- status indications -------------------------------------------------------------------------

TEST_F(OidTest, IndicationsAreRecordedInOrderWithTheirBuffers)
{
    ASSERT_NE(miniport_, nullptr);
    // Starting the adapter may have recorded indications already, so positions are counted from
    // here. With 2 recorded before, the new ones sit at indexes 2 and 3 with sequences 3 and 4.
    ULONG64 before = sim::ndis::IndicationCount(adapter_);
    IndicateStatus(miniport_, 0x40041002, {1, 2, 3});
    IndicateStatus(miniport_, 0x40041008, {}, /*atDispatch=*/true);
    std::vector<sim::ndis::StatusIndication> all = sim::ndis::Indications(adapter_);
    // The size equals the running count only while nothing has been dropped. The check is fatal
    // because the lines below index the vector.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].code, 0x40041002);
    EXPECT_THAT(all[before].buffer, ElementsAre(1, 2, 3));
    EXPECT_EQ(all[before].sequence, before + 1);
    EXPECT_EQ(all[before + 1].code, 0x40041008);
    EXPECT_EQ(all[before + 1].irql, DISPATCH_LEVEL);
    EXPECT_EQ(all[before + 1].sourceHandle, miniport_->handle);
    // Waiting for a code finds the first after the given sequence.
    EXPECT_EQ(sim::ndis::WaitForIndication(adapter_, 0x40041008, std::nullopt, 0, before)->sequence, before + 2);
    // The given sequence is itself excluded. Nothing newer arrives, so this wait uses its full
    // second and comes back empty.
    EXPECT_FALSE(sim::ndis::WaitForIndication(adapter_, 0x40041008, std::nullopt, kSecond, before + 2).has_value());
}

TEST_F(OidTest, OnlyTheLatestIndicationsAreKeptAndSequencesRunOn)
{
    ASSERT_NE(miniport_, nullptr);
    const ULONG64 before = sim::ndis::IndicationCount(adapter_);
    const size_t extra = 3;
    for (size_t i = 0; i < sim::ndis::kKeptIndications + extra; ++i)
        IndicateStatus(miniport_, 0x40041002, {UCHAR(i)});
    IndicateStatus(miniport_, 0x40041008, {});
    // If 8 were kept and none had come before, 11 indications from the loop and one more would
    // make 12, and the kept ones would be numbers 5 to 12.
    const ULONG64 total = before + sim::ndis::kKeptIndications + extra + 1;
    EXPECT_EQ(sim::ndis::IndicationCount(adapter_), total);
    std::vector<sim::ndis::StatusIndication> kept = sim::ndis::Indications(adapter_);
    ASSERT_EQ(kept.size(), sim::ndis::kKeptIndications);
    EXPECT_EQ(kept.front().sequence, total - sim::ndis::kKeptIndications + 1);
    EXPECT_EQ(kept.back().sequence, total);
    EXPECT_EQ(kept.back().code, 0x40041008);
    // A wait from before the kept ones looks at what is kept; one from a later sequence starts there.
    EXPECT_EQ(sim::ndis::WaitForIndication(adapter_, 0x40041002, std::nullopt, 0, before)->sequence,
              kept.front().sequence);
    // Starting after total - 1 leaves only the last indication to look at; the other code, though
    // kept, lies before that point and is not found.
    EXPECT_EQ(sim::ndis::WaitForIndication(adapter_, 0x40041008, std::nullopt, 0, total - 1)->sequence, total);
    EXPECT_FALSE(sim::ndis::WaitForIndication(adapter_, 0x40041002, std::nullopt, 0, total - 1).has_value());
}

TEST_F(OidTest, LinkStateFollowsTheIndications)
{
    ASSERT_NE(miniport_, nullptr);
    EXPECT_FALSE(sim::ndis::MediaConnected(adapter_));
    Thread connector([this] {
        sim::clock::SleepFor(kSecond);
        IndicateLink(miniport_, MediaConnectStateConnected, 50000000);
    });
    EXPECT_TRUE(sim::ndis::WaitForLinkState(adapter_, MediaConnectStateConnected, 5 * kSecond));
    connector.Join();
    NDIS_LINK_STATE link = sim::ndis::LinkState(adapter_);
    // The speed comes from the indication. The test passes no duplex state, so the full duplex
    // checked next is filled in by IndicateLink.
    EXPECT_EQ(link.XmitLinkSpeed, 50000000u);
    EXPECT_EQ(link.MediaDuplexState, MediaDuplexStateFull);
}

TEST_F(OidTest, IndicationHandlerSeesEachIndicationOnTheIndicatingThread)
{
    ASSERT_NE(miniport_, nullptr);
    // The handler captures both vectors by reference, so it must be removed before they go out of
    // scope.
    std::vector<NDIS_STATUS> seen;
    std::vector<KIRQL> irqls;
    sim::ndis::SetIndicationHandler(adapter_, [&](Adapter*, const sim::ndis::StatusIndication& indication) {
        seen.push_back(indication.code);
        irqls.push_back(KeGetCurrentIrql());
    });
    IndicateStatus(miniport_, 0x40041009, {}, true);
    IndicateStatus(miniport_, 0x4004100A, {});
    // A null handler switches the callback off, so the third indication must not show up in seen.
    sim::ndis::SetIndicationHandler(adapter_, nullptr);
    IndicateStatus(miniport_, 0x4004100B, {});
    EXPECT_THAT(seen, ElementsAre(0x40041009, 0x4004100A));
    EXPECT_THAT(irqls, ElementsAre(DISPATCH_LEVEL, PASSIVE_LEVEL));
}

} // namespace
