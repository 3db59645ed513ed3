// The ready-state chain of OID_WWAN_READY_INFO, run on one record answer by answer: SIM absent,
// not activated, PIN required, locked, radio off, the special carrier, and the failures that end
// it; the subscriber identity, numbers and ICCID it reports; the deferred registration retry.
#include "caps_fixture.h"

#include <map>
#include <set>

namespace rpxtest
{
namespace
{

// Answers of one scenario by device-management message id.
using Answers = std::map<USHORT, Bytes>;

// One scenario. The walk can be longer than the answers: it also lists the request at which the
// chain stopped without an answer, such as 0x2B in the PIN row. The fields from readyState on are
// what the finished chain has to leave behind.
struct ReadyCase
{
    const char* name;
    UCHAR family;
    UCHAR mark;
    ULONG lock;         // personalization lock flag before the chain
    bool specialCarrier;
    Answers answers;
    std::vector<USHORT> walk; // device-management requests the chain sends, in order
    ULONG readyState;
    ULONG simCondition;
    std::u16string subscriberId;
    std::u16string iccid;
    std::u16string number; // first telephone number ("" when none)
    bool registrations;    // the event registrations went out
};

const Bytes kModeOnline = Result() + Tlv(0x01, {0}) + Tlv(0x11, {0});
const Bytes kCardReady = Result() + Tlv(0x01, {0});
const Bytes kImsi = Result() + Tlv(0x01, Text("310410123456789"));
// TLV 0x01 carries the telephone number and TLV 0x10 the shorter identity. The 3GPP2 rows report
// the latter as subscriber id; the 3GPP rows take theirs from 0x43 instead.
const Bytes kNumbers = Result() + Tlv(0x01, Text("15550100123")) + Tlv(0x10, Text("5550100123"));
const Bytes kIccid = Result() + Tlv(0x01, Text("89014103211118510720"));
const Bytes kFailed = Result(1, 3);

// Plays the modem for a chain in which each handler may queue the next request on the same record.
// Start queues the first request, Run feeds answers until the chain ends, and UnboundOfChain then
// tells what else the handlers sent. UnboundOfChain relies on the transaction ids that Run
// collected, so it has to come after Run and before the next Start.
class ReadyChainTest : public CapsTest
{
  protected:
    // Answers the request at the head of the record's queue from the scenario until the queue is
    // empty or holds a request the scenario does not answer; returns the message ids it answered
    // and then the one it stopped at.
    std::vector<USHORT> Run(MiniportAdapter* a, PlannedRecord& r, const Answers& answers)
    {
        std::vector<USHORT> walk;
        // The limit of 16 ends a chain that keeps queueing requests; the longest expected walk has
        // five.
        for (int guard = 0; guard < 16 && !IsListEmpty(&r.record()->RequestQueue); ++guard)
        {
            RpxRequestRecord* head =
                CONTAINING_RECORD(RemoveHeadList(&r.record()->RequestQueue), RpxRequestRecord, Link);
            Sent sent = SentOf(Bytes(head->Message, head->Message + head->MessageLength));
            // On an adapter without client ids a chained request also waits as a copy in
            // ClientIdWaitQueue. Its transaction id is the only thing that tells this copy from a
            // request sent on its own, so it is noted before the record is freed.
            chained_.insert(RpxGet16(head->Message + kRpxTransactionOffset));
            // Once unlinked, the request belongs to this loop; the record's destructor frees only
            // what is still in its queue.
            MPRPX_FreeRequestRecord(head);
            // Noted before the answer is looked up, so the walk includes a request that nobody
            // answers.
            walk.push_back(sent.second);
            auto answer = answers.find(sent.second);
            PRPX_MESSAGE_HANDLER handler = HandlerOf(sent.second);
            if (sent.first != RpxServiceDevice || answer == answers.end() || handler == nullptr)
                break;
            // The handler may put the next request on the record, which the loop condition then
            // finds.
            Call(handler, a, sent.second, answer->second, r.record());
        }
        return walk;
    }

    // An id without an entry ends Run even if the scenario holds an answer for it, so a new chain
    // step needs its handler here.
    static PRPX_MESSAGE_HANDLER HandlerOf(USHORT id)
    {
        switch (id)
        {
        case 0x2D:
            return MPRPX_DevOperatingModeRsp;
        case 0x31:
            return MPRPX_DevActivationStateRsp;
        case 0x44:
            return MPRPX_DevCardStateRsp;
        case 0x43:
            return MPRPX_DevImsiRsp;
        case 0x24:
            return MPRPX_DevMsisdnRsp;
        case 0x3C:
            return MPRPX_DevIccidRsp;
        default:
            return nullptr;
        }
    }

    // The unbound requests: what waits for a client id, less the copies of the chain's own.
    std::vector<Sent> UnboundOfChain(MiniportAdapter* a)
    {
        std::vector<Sent> out;
        for (const Bytes& m : Queued(a, &a->ClientIdWaitQueue))
            if (chained_.count(RpxGet16(m.data() + kRpxTransactionOffset)) == 0)
                out.push_back(SentOf(m));
        // Called for its side effect: it frees all that waits in the queue, the chain's copies
        // included. Clearing the ids as well lets the next scenario in the same test start from
        // nothing.
        Unbound(a);
        chained_.clear();
        return out;
    }

    std::set<USHORT> chained_;

    // Starts the chain as the plan does: 0x2D queued on the record.
    std::vector<USHORT> Start(MiniportAdapter* a, PlannedRecord& r, const Answers& answers)
    {
        // A result of 0 means that nothing was queued; checking it here reports that directly
        // instead of as an empty walk.
        EXPECT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceDevice, 0x2D, nullptr, 0), 0u);
        return Run(a, r, answers);
    }
};

// Family 2 walks 0x2D, 0x44, 0x43, 0x24, 0x3C. Family 1 walks 0x2D, 0x31, 0x24, 0x3C, and a mark
// of 1 puts the card query 0x44 before 0x31. Family 0 completes after 0x2D. A chain that ends
// early keeps what it has read: with a failed ICCID the state is Off, yet subscriber id and number
// are still reported.
TEST_F(ReadyChainTest, Scenarios)
{
    const ReadyCase cases[] = {
        {"3GPP SIM ready", 2, 0, 0, false,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x43, kImsi}, {0x24, kNumbers}, {0x3C, kIccid}},
         {0x2D, 0x44, 0x43, 0x24, 0x3C}, WwanReadyStateInitialized, MpSimReady, u"310410123456789",
         u"89014103211118510720", u"15550100123", true},
        {"SIM absent", 2, 0, 0, false, {{0x2D, kModeOnline}, {0x44, Result() + Tlv(0x01, {2})}}, {0x2D, 0x44},
         WwanReadyStateSimNotInserted, MpSimNotInserted, u"", u"", u"", true},
        {"card error state", 2, 0, 0, false, {{0x2D, kModeOnline}, {0x44, Result() + Tlv(0x01, {0xFF})}},
         {0x2D, 0x44}, WwanReadyStateSimNotInserted, MpSimNotInserted, u"", u"", u"", true},
        {"card query fails", 2, 0, 0, false, {{0x2D, kModeOnline}, {0x44, kFailed}}, {0x2D, 0x44},
         WwanReadyStateSimNotInserted, MpSimNotInserted, u"", u"", u"", true},
        {"other card state completes", 2, 0, 0, false, {{0x2D, kModeOnline}, {0x44, Result() + Tlv(0x01, {7})}},
         {0x2D, 0x44}, WwanReadyStateInitialized, MpSimReady, u"", u"", u"", false},
        {"PIN required asks the PIN status", 2, 0, 0, false,
         {{0x2D, kModeOnline}, {0x44, Result() + Tlv(0x01, {1})}}, {0x2D, 0x44, 0x2B}, WwanReadyStateInitialized,
         MpSimReady, u"", u"", u"", false},
        {"radio unusable", 2, 0, 0, false, {{0x2D, Result() + Tlv(0x01, {3})}}, {0x2D}, WwanReadyStateOff,
         MpSimNotInitialised, u"", u"", u"", true},
        {"operating mode 255", 2, 0, 0, false, {{0x2D, Result() + Tlv(0x01, {0xFF})}}, {0x2D}, WwanReadyStateOff,
         MpSimNotInitialised, u"", u"", u"", true},
        {"operating mode fails", 2, 0, 0, false, {{0x2D, kFailed}}, {0x2D}, WwanReadyStateOff, MpSimNotInitialised,
         u"", u"", u"", true},
        {"low power still reads the SIM", 2, 0, 0, false,
         {{0x2D, Result() + Tlv(0x01, {7})}, {0x44, Result() + Tlv(0x01, {2})}}, {0x2D, 0x44},
         WwanReadyStateSimNotInserted, MpSimNotInserted, u"", u"", u"", true},
        {"unknown family completes", 0, 0, 0, false, {{0x2D, kModeOnline}}, {0x2D}, WwanReadyStateInitialized,
         MpSimReady, u"", u"", u"", false},
        {"3GPP2 not activated", 1, 0, 0, false,
         {{0x2D, kModeOnline}, {0x31, Result() + Tlv(0x01, U16(0))}}, {0x2D, 0x31}, WwanReadyStateNotActivated,
         MpSimNotActivated, u"", u"", u"", true},
        {"3GPP2 activation query fails", 1, 0, 0, false, {{0x2D, kModeOnline}, {0x31, kFailed}}, {0x2D, 0x31},
         WwanReadyStateNotActivated, MpSimNotActivated, u"", u"", u"", true},
        {"3GPP2 activated", 1, 0, 0, false,
         {{0x2D, kModeOnline}, {0x31, Result() + Tlv(0x01, U16(1))}, {0x24, kNumbers}, {0x3C, kIccid}},
         {0x2D, 0x31, 0x24, 0x3C}, WwanReadyStateInitialized, MpSimReady, u"5550100123", u"89014103211118510720",
         u"15550100123", true},
        {"3GPP2 without a MIN", 1, 0, 0, false,
         {{0x2D, kModeOnline}, {0x31, Result() + Tlv(0x01, U16(2))}, {0x24, Result() + Tlv(0x01, Text("1555"))}},
         {0x2D, 0x31, 0x24}, WwanReadyStateOff, MpSimNotInitialised, u"", u"", u"1555", true},
        {"3GPP2 with a card reads it", 1, 1, 0, false,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x31, Result() + Tlv(0x01, U16(1))}, {0x24, kNumbers},
          {0x3C, kIccid}},
         {0x2D, 0x44, 0x31, 0x24, 0x3C}, WwanReadyStateInitialized, MpSimReady, u"5550100123",
         u"89014103211118510720", u"15550100123", true},
        {"IMSI read without a text", 2, 0, 0, false,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x43, Result() + Tlv(0x01, {})}}, {0x2D, 0x44, 0x43},
         WwanReadyStateInitialized, MpSimNotInitialised, u"", u"", u"", true},
        {"IMSI read fails", 2, 0, 0, false, {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x43, kFailed}},
         {0x2D, 0x44, 0x43}, WwanReadyStateOff, MpSimNotInitialised, u"", u"", u"", true},
        {"special carrier IMSI failure", 2, 0, 0, true,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x43, kFailed}, {0x24, kNumbers}, {0x3C, kIccid}},
         {0x2D, 0x44, 0x43, 0x24, 0x3C}, WwanReadyStateInitialized, MpSimReady, u"440100123456789",
         u"89014103211118510720", u"15550100123", true},
        // A personalization lock: the device says so, and no made-up subscriber id goes up.
        {"locked SIM", 2, 0, kMpPersonalizationLocked, false,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x43, kFailed}, {0x24, kNumbers}}, {0x2D, 0x44, 0x43, 0x24},
         WwanReadyStateDeviceLocked, MpSimReady, u"", u"", u"15550100123", false},
        {"3GPP2 locked SIM", 1, 1, kMpPersonalizationLocked, false,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x31, Result() + Tlv(0x01, U16(1))}, {0x24, kFailed},
          {0x3C, kIccid}},
         {0x2D, 0x44, 0x31, 0x24, 0x3C}, WwanReadyStateDeviceLocked, MpSimReady, u"", u"89014103211118510720", u"",
         true},
        {"ICCID read fails on 3GPP", 2, 0, 0, false,
         {{0x2D, kModeOnline}, {0x44, kCardReady}, {0x43, kImsi}, {0x24, kNumbers}, {0x3C, kFailed}},
         {0x2D, 0x44, 0x43, 0x24, 0x3C}, WwanReadyStateOff, MpSimNotInitialised, u"310410123456789", u"",
         u"15550100123", true},
    };
    for (const ReadyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        a->PersonalizationLock = c.lock;
        // The carrier is recognised by the provider name, so the name has to be in place before
        // the chain starts. A failed IMSI read then no longer ends the chain: it goes on to 0x24
        // and 0x3C and reports a fixed subscriber id.
        if (c.specialCarrier)
            strcpy(a->ProviderName, "DoCoMo");
        PlannedRecord r(OID_WWAN_READY_INFO, kReqSizeReadyInfo);
        EXPECT_EQ(Start(a, r, c.answers), c.walk);
        NDIS_WWAN_READY_INFO& info = r.ready();
        EXPECT_EQ((ULONG)info.ReadyInfo.ReadyState, c.readyState);
        // The same state has to reach both the indication and the adapter's own copy.
        EXPECT_EQ((ULONG)a->ReadyInfo.ReadyInfo.ReadyState, c.readyState) << "cached ready state";
        EXPECT_EQ(a->SimCondition, c.simCondition);
        EXPECT_EQ(Wide(info.ReadyInfo.SubscriberId), c.subscriberId);
        EXPECT_EQ(Wide(info.ReadyInfo.SimIccId), c.iccid);
        EXPECT_EQ(info.ReadyInfo.TNListHeader.ElementCount, c.number.empty() ? 0u : 1u);
        // The size grows with the number list: 96 bytes without a number and 128 with one, so one
        // entry adds 32 bytes behind the fixed structure.
        EXPECT_EQ(r.record()->IndicationSize, (LONG)(c.number.empty() ? 96 : 128));
        // The text behind the structure is part of the indication only when a number was added.
        if (!c.number.empty())
        {
            EXPECT_EQ(r.Number(), c.number);
        }
        // The CDMA message size is 159 only for family 1 with a ready SIM and no lock. "3GPP2
        // activated" gets it; "3GPP2 locked SIM" has a ready SIM too but gets 0.
        EXPECT_EQ(info.ReadyInfo.CdmaShortMsgSize, c.family == 1 && c.simCondition == MpSimReady && c.lock == 0 ? 159 : 0);
        std::vector<Sent> unbound = UnboundOfChain(a);
        // The pair of registrations may go out once or twice in a chain, and both count as sent.
        EXPECT_EQ(unbound == kRegistrations || unbound == kRegistrations + kRegistrations, c.registrations)
            << unbound.size() << " unbound requests";
        // A failed 0x24 can arm the retry, as in the locked 3GPP2 row, and the timer would
        // otherwise outlive its scenario.
        StopTimers(a);
    }
}

// A failed number read arms a retry as long as fewer than four have run: a count of 3 still arms
// it, 4 does not. 3GPP2 also needs its mark. Arming does not depend on the ready state, which
// stays Initialized for 3GPP but becomes Off for 3GPP2 with or without a retry.
TEST_F(ReadyChainTest, SubscriberNumberFailureArmsTheRetry)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        UCHAR mark;
        ULONG runs; // retries run before
        bool armed;
        ULONG readyState;
    };
    const Case cases[] = {
        {"3GPP", 2, 0, 0, true, WwanReadyStateInitialized},
        {"3GPP after three runs", 2, 0, 3, true, WwanReadyStateInitialized},
        {"3GPP after four runs", 2, 0, 4, false, WwanReadyStateInitialized},
        {"3GPP2 with its mark", 1, 1, 0, true, WwanReadyStateOff},
        {"3GPP2 without the mark", 1, 0, 0, false, WwanReadyStateOff},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        a->DeferredRegistrationRuns = c.runs;
        CacheText(a, MpIdentityImsi, "310410123456789");
        PlannedRecord r(OID_WWAN_READY_INFO, kReqSizeReadyInfo);
        Call(MPRPX_DevMsisdnRsp, a, 0x24, kFailed, r.record());
        EXPECT_EQ(a->DeferredRegistrationInterval, c.armed ? 15000u : 0u);
        // An armed retry holds a reference on the adapter, noted in this flag. Cancelling the
        // timer has to give it back, which the check after StopTimers confirms.
        EXPECT_EQ(a->DeferredRegistrationReferenced, c.armed ? 1 : 0);
        EXPECT_EQ((ULONG)r.ready().ReadyInfo.ReadyState, c.readyState);
        // 3GPP goes on to the ICCID without a number; 3GPP2 stops.
        EXPECT_EQ(r.Queued(), (c.family == 2 ? std::vector<Sent>{{RpxServiceDevice, 0x3C}} : std::vector<Sent>{}));
        StopTimers(a);
        EXPECT_EQ(a->DeferredRegistrationReferenced, 0);
    }
}

TEST_F(ReadyChainTest, RetryFiresTheStartUpQueriesUnbound)
{
    MiniportAdapter* a = Quiet(kMpNetworkFamily3gpp);
    PlannedRecord r(OID_WWAN_READY_INFO, kReqSizeReadyInfo);
    Call(MPRPX_DevMsisdnRsp, a, 0x24, kFailed, r.record());
    // Drops what the failed read itself queued, so the list taken after the wait holds only the
    // retry's own requests.
    Unbound(a);
    ASSERT_EQ(a->DeferredRegistrationInterval, 15000u);
    // Fifteen simulated seconds later the retry asks for the IMSI and the service-centre address.
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return a->DeferredRegistrationRuns == 1; }, 20 * sim::clock::kSecond));
    std::vector<Sent> sent = Unbound(a);
    EXPECT_EQ(sent, (std::vector<Sent>{{RpxServiceDevice, 0x43}, {RpxServiceSms, 0x34}}));
    // The retry runs once per arming: after firing, the interval is back at 0.
    EXPECT_EQ(a->DeferredRegistrationInterval, 0u);
    StopTimers(a);
}

TEST_F(ReadyChainTest, CardClientTakesTheSimCardPath)
{
    // With a SIM card client id the card query is SIM card 0x2F.
    MiniportAdapter* a = Quiet(kMpNetworkFamily3gpp);
    // A nonzero client id for the card service is what selects this path; without one the same
    // answer queues device-management 0x44. It has to be set before the handler runs.
    a->ClientId[RpxServiceCard] = 7;
    PlannedRecord r(OID_WWAN_READY_INFO, kReqSizeReadyInfo);
    Call(MPRPX_DevOperatingModeRsp, a, 0x2D, kModeOnline, r.record());
    EXPECT_EQ(r.Queued(), (std::vector<Sent>{{RpxServiceCard, 0x2F}}));
    Unbound(a);
}

TEST_F(ReadyChainTest, HandlersRefuseOtherRecords)
{
    const std::pair<PRPX_MESSAGE_HANDLER, USHORT> handlers[] = {
        {MPRPX_DevActivationStateRsp, 0x31}, {MPRPX_DevIccidRsp, 0x3C}, {MPRPX_DevCardStateRsp, 0x44},
        {MPRPX_DevImsiRsp, 0x43}, {MPRPX_DevOperatingModeRsp, 0x2D}};
    for (const auto& [handler, id] : handlers)
    {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        MiniportAdapter* a = Quiet();
        PlannedRecord r(OID_WWAN_HOME_PROVIDER, kReqSizeHomeProvider);
        // The answer is a success and its two zero bytes are enough for the 16-bit activation
        // state as well as for the one-byte values, so the refusal comes from the record's OID and
        // not from the data.
        Call(handler, a, id, Result() + Tlv(0x01, {0, 0}), r.record());
        EXPECT_EQ(r.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(r.Queued().empty());
        EXPECT_TRUE(Unbound(a).empty());
        // A refused record may not change the adapter either: the condition is still the one a new
        // adapter has.
        EXPECT_EQ(a->SimCondition, MpSimUndecided);
    }
}

TEST_F(ReadyChainTest, SimConditionStatus)
{
    struct Case
    {
        ULONG condition;
        ULONG lock;
        ULONG checks;
        NTSTATUS status;
    };
    // The check mask decides which conditions count: a bad SIM passes when its check is not asked
    // for, and so does a lock when only kRpxSimCheckNotInitialised is given. A missing SIM is
    // reported ahead of a lock, as the row with both shows. Not activated and undecided pass even
    // the standard checks.
    const Case cases[] = {
        {MpSimNotInitialised, 0, kRpxSimCheckStandard, (NTSTATUS)WWAN_STATUS_NOT_INITIALIZED},
        {MpSimBad, 0, kRpxSimCheckStandard, (NTSTATUS)WWAN_STATUS_BAD_SIM},
        {MpSimNotInserted, 0, kRpxSimCheckStandard, (NTSTATUS)WWAN_STATUS_SIM_NOT_INSERTED},
        {MpSimPinRequired, 0, kRpxSimCheckStandard, (NTSTATUS)WWAN_STATUS_PIN_REQUIRED},
        {MpSimReady, kMpPersonalizationLocked, kRpxSimCheckStandard, (NTSTATUS)WWAN_STATUS_PIN_REQUIRED},
        {MpSimReady, kMpPersonalizationNone, kRpxSimCheckStandard, STATUS_SUCCESS},
        {MpSimNotActivated, 0, kRpxSimCheckStandard, STATUS_SUCCESS},
        {MpSimUndecided, 0, kRpxSimCheckStandard, STATUS_SUCCESS},
        {MpSimBad, 0, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted, STATUS_SUCCESS},
        {MpSimNotInserted, kMpPersonalizationLocked, kRpxSimCheckNotInitialised | kRpxSimCheckNotInserted,
         (NTSTATUS)WWAN_STATUS_SIM_NOT_INSERTED},
        {MpSimReady, kMpPersonalizationLocked, kRpxSimCheckNotInitialised, STATUS_SUCCESS},
    };
    // One adapter serves all rows because each row sets both fields that the check depends on.
    MiniportAdapter* a = Quiet();
    for (const Case& c : cases)
    {
        a->SimCondition = c.condition;
        a->PersonalizationLock = c.lock;
        EXPECT_EQ(MPRPX_SimConditionStatus(a, c.checks), c.status) << c.condition << " lock " << c.lock;
        PlannedRecord r(OID_WWAN_PIN, kReqSizePinInfo);
        MPRPX_ApplySimCondition(a, r.record(), c.checks);
        EXPECT_EQ(r.record()->CompletionStatus, c.status == STATUS_SUCCESS ? STATUS_SUCCESS : c.status);
        // A PIN record has no typed accessor in the fixture, so the status is read at its common
        // offset. The buffer starts zeroed and the record starts as a success, so the passing rows
        // show that no error was written.
        EXPECT_EQ((NTSTATUS)RpxGet32(r.indication + kReqIndicationStatusOffset), c.status);
    }
}

} // namespace
} // namespace rpxtest
