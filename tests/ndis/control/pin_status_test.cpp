// The PIN status answer (device management 0x2B) for PIN queries, PIN lists, the ready-state
// chain and the modem's own reports; the PIN branches of the card-state answer (0x44); and the
// personalization status loop (0x40) over the five facilities.
#include "pin_fixture.h"

namespace rpxtest
{
namespace
{

constexpr NTSTATUS kFailure = (NTSTATUS)0xC0040003L;
const Sent kCardState = {RpxServiceDevice, 0x44};
const Sent kCk = {RpxServiceDevice, 0x40};

// Builds a successful 0x40 answer. State 0 is an inactive facility, 1 an active lock and 2 a
// blocked one; the lock mark is a separate TLV placed behind the facility TLV. The two counts
// default to different values, so a test can tell whether the verify count or the unblock count
// was reported.
Bytes Facility(UCHAR state, bool lockMark, UCHAR verify = 3, UCHAR unblock = 10)
{
    Bytes b = Result() + Tlv(0x01, {state, verify, unblock});
    return lockMark ? b + Tlv(0x10, {1}) : b;
}

struct QueryCase
{
    const char* name;
    Bytes answer;
    ULONG sim;
    NTSTATUS status;
    ULONG pinType;
    ULONG attempts;
    std::vector<Sent> queued;
};

// Only PIN1 can settle the query here: state 1 reports PIN1 with its 3 verify attempts, state 4
// reports PUK1 with its 10 unblock attempts, and a blocked PIN1 ends it with a bad SIM. The other
// answers, errors included, go on to the card state, where a personalization lock may still turn
// up.
TEST_F(PinTest, PinQueryFromThePinStatus)
{
    const QueryCase cases[] = {
        {"PIN1 needs entry", PinStatusAnswer(1, 2), MpSimPinRequired, STATUS_SUCCESS, WwanPinTypePin1, 3, {}},
        {"PIN1 needs its PUK", PinStatusAnswer(4, 2), MpSimPinRequired, STATUS_SUCCESS, WwanPinTypePuk1, 10, {}},
        {"PIN1 blocked", PinStatusAnswer(5, 2), MpSimReady, WWAN_STATUS_BAD_SIM, WwanPinTypeNone, 0, {}},
        {"PIN1 verified asks the card", PinStatusAnswer(2, 2), MpSimReady, STATUS_SUCCESS, WwanPinTypeNone, 0,
         {kCardState}},
        {"no PIN TLV asks the card", Result(), MpSimReady, STATUS_SUCCESS, WwanPinTypeNone, 0, {kCardState}},
        {"error asks the card", Result(1, 3), MpSimReady, STATUS_SUCCESS, WwanPinTypeNone, 0, {kCardState}},
        {"SIM not initialised", PinStatusAnswer(1, 2), MpSimNotInitialised, WWAN_STATUS_NOT_INITIALIZED,
         WwanPinTypePin1, 3, {}},
        {"SIM not inserted", Result(1, 3), MpSimNotInserted, WWAN_STATUS_SIM_NOT_INSERTED, WwanPinTypeNone, 0,
         {kCardState}},
    };
    for (const QueryCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        // The completion status depends on this condition as well as on the PIN answer. In the
        // not-initialised row PIN1 is still filled in with 3 attempts while the status says that
        // the SIM is not initialised.
        a->SimCondition = c.sim;
        PinRecord r(OID_WWAN_PIN);
        Call(MPRPX_DevPinStatusRsp, a, 0x2B, c.answer, r.record());
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.info().uStatus, c.status);
        EXPECT_EQ((ULONG)r.info().PinInfo.PinType, c.pinType);
        EXPECT_EQ(r.info().PinInfo.PinState, c.pinType != 0 ? WwanPinStateEnter : WwanPinStateNone);
        EXPECT_EQ(r.info().PinInfo.AttemptsRemaining, c.attempts);
        if (c.pinType != 0)
        {
            EXPECT_EQ(a->PinCachedAttempts, c.attempts);
        }
        EXPECT_EQ(r.Queued(), c.queued);
    }
}

// A list describes both PINs, state 3 as disabled and state 1 as enabled, and then goes on to the
// card state for the personalization part. Format and lengths are filled in for a PIN whatever its
// mode.
TEST_F(PinTest, PinListFromThePinStatus)
{
    MiniportAdapter* a = Quiet();
    a->SimCondition = MpSimReady;
    PinRecord r(OID_WWAN_PIN_LIST);
    Call(MPRPX_DevPinStatusRsp, a, 0x2B, PinStatusAnswer(3, 1), r.record());
    const WWAN_PIN_LIST& l = r.list().PinList;
    EXPECT_EQ(l.PinDescPin1.PinMode, WwanPinModeDisabled);
    EXPECT_EQ(l.PinDescPin2.PinMode, WwanPinModeEnabled);
    for (const WWAN_PIN_DESC* d : {&l.PinDescPin1, &l.PinDescPin2})
    {
        EXPECT_EQ(d->PinFormat, WwanPinFormatNumeric);
        EXPECT_EQ(d->PinLengthMin, 4u);
        EXPECT_EQ(d->PinLengthMax, 8u);
    }
    EXPECT_EQ(r.Queued(), std::vector<Sent>{kCardState});

    // A blocked PIN exists but has no mode; a bad SIM ends the chain with its status.
    MiniportAdapter* b = Quiet();
    b->SimCondition = MpSimBad;
    PinRecord bad(OID_WWAN_PIN_LIST);
    Call(MPRPX_DevPinStatusRsp, b, 0x2B, PinStatusAnswer(5, 2), bad.record());
    EXPECT_EQ(bad.list().PinList.PinDescPin1.PinMode, 0);
    EXPECT_EQ(bad.list().PinList.PinDescPin1.PinLengthMax, 8u);
    EXPECT_EQ(bad.list().PinList.PinDescPin2.PinMode, WwanPinModeEnabled);
    EXPECT_EQ(bad.status(), WWAN_STATUS_BAD_SIM);
    EXPECT_TRUE(bad.Queued().empty());

    // Only one PIN TLV: the second descriptor stays empty.
    MiniportAdapter* c = Quiet();
    c->SimCondition = MpSimReady;
    PinRecord one(OID_WWAN_PIN_LIST);
    // TLV 0x11 carries PIN1 and 0x12 PIN2. They are handled independently: state 2 in the first
    // gives an enabled PIN1, and the missing second is not an error.
    Call(MPRPX_DevPinStatusRsp, c, 0x2B, Result() + Tlv(0x11, {2, 3, 10}), one.record());
    EXPECT_EQ(one.list().PinList.PinDescPin1.PinMode, WwanPinModeEnabled);
    EXPECT_EQ(one.list().PinList.PinDescPin2.PinFormat, 0);
}

struct ReadyCase
{
    const char* name;
    Bytes answer;
    std::vector<Sent> queued;
    ULONG readyState;
    ULONG sim;
    bool registrations;
    bool loopStarted;
};

// PIN1 decides how the ready chain goes on. A needed PIN or PUK marks the device locked and still
// continues with 0x3C; a blocked PIN1 ends the chain and queues the registrations. Verified,
// disabled and failed answers start the facility loop with 0x40. With PIN2's TLV alone the record
// completes without a further request.
TEST_F(PinTest, ReadyChainPinStep)
{
    const ReadyCase cases[] = {
        {"PIN needed", PinStatusAnswer(1, 2), {{RpxServiceDevice, 0x3C}}, WwanReadyStateDeviceLocked, MpSimPinRequired,
         false, false},
        {"PUK needed", PinStatusAnswer(4, 2), {{RpxServiceDevice, 0x3C}}, WwanReadyStateDeviceLocked,
         MpSimPinRequired, false, false},
        {"blocked", PinStatusAnswer(5, 2), {}, WwanReadyStateBadSim, MpSimBad, true, false},
        {"verified starts the loop", PinStatusAnswer(2, 2), {kCk}, WwanReadyStateInitialized, MpSimReady, false,
         true},
        {"disabled starts the loop", PinStatusAnswer(3, 2), {kCk}, WwanReadyStateInitialized, MpSimReady, false, true},
        {"error starts the loop", Result(1, 3), {kCk}, WwanReadyStateInitialized, MpSimReady, false, true},
        {"no PIN1 TLV completes", Result() + Tlv(0x12, {1, 3, 10}), {}, WwanReadyStateInitialized, MpSimReady, false,
         false},
    };
    for (const ReadyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->SimCondition = MpSimReady;
        // Starts in the middle, as if an earlier walk had stopped there; a loop that began without
        // resetting it would ask facility 3 first and skip 0 to 2.
        a->PinFacilityCounter = 3;
        PinRecord r(OID_WWAN_READY_INFO);
        r.record()->IndicationSize = kReqSizeReadyInfo;
        // The buffer starts as initialized, so DeviceLocked and BadSim can only come from the
        // step, and the other rows show that the step leaves the state alone.
        reinterpret_cast<NDIS_WWAN_READY_INFO*>(r.indication)->ReadyInfo.ReadyState = WwanReadyStateInitialized;
        Call(MPRPX_DevPinStatusRsp, a, 0x2B, c.answer, r.record());
        EXPECT_EQ(r.Queued(), c.queued);
        EXPECT_EQ(reinterpret_cast<NDIS_WWAN_READY_INFO*>(r.indication)->ReadyInfo.ReadyState,
                  (WWAN_READY_STATE)c.readyState);
        EXPECT_EQ(a->SimCondition, c.sim);
        EXPECT_EQ(UnboundBeside(a, r), c.registrations ? kRegistrations : std::vector<Sent>{});
        if (c.loopStarted)
        {
            EXPECT_EQ(a->PinFacilityCounter, 0);
        }
    }
}

// Without a record the result goes to the adapter: follow-up requests are queued unbound, and a
// changed ready state is cached and indicated. The decisions differ from the ready chain in
// places: an error can mean that there is no SIM, and a needed PUK neither changes the SIM
// condition nor sends a request.
TEST_F(PinTest, UnboundPinStatus)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        // Matters for an error in family 1: with the mark set the error means no SIM, without it
        // the error changes nothing. In family 2 the error means no SIM even with the mark at 0.
        UCHAR mark;
        Bytes answer;
        std::vector<Sent> unbound;
        ULONG sim;
        ULONG readyState; // cached ready state after (what an indication leaves)
    } cases[] = {
        {"3GPP error: no SIM", 2, 0, Result(1, 3), {}, MpSimNotInserted, WwanReadyStateSimNotInserted},
        {"3GPP2 card error: no SIM", 1, 1, Result(1, 3), {}, MpSimNotInserted, WwanReadyStateSimNotInserted},
        {"3GPP2 error without card", 1, 0, Result(1, 3), {}, MpSimReady, WwanReadyStateInitialized},
        {"PIN needed reads the ICCID", 2, 0, PinStatusAnswer(1, 2), {{RpxServiceDevice, 0x3C}}, MpSimPinRequired,
         WwanReadyStateInitialized},
        {"blocked", 2, 0, PinStatusAnswer(5, 2), {}, MpSimBad, WwanReadyStateBadSim},
        {"verified starts the loop", 2, 0, PinStatusAnswer(2, 2), {kCk}, MpSimReady, WwanReadyStateInitialized},
        {"PUK needed does nothing", 2, 0, PinStatusAnswer(4, 2), {}, MpSimReady, WwanReadyStateInitialized},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family, c.mark);
        a->SimCondition = MpSimReady;
        a->ReadyInfo.ReadyInfo.ReadyState = WwanReadyStateInitialized;
        Call(MPRPX_DevPinStatusRsp, a, 0x2B, c.answer, nullptr);
        EXPECT_EQ(Unbound(a), c.unbound);
        EXPECT_EQ(a->SimCondition, c.sim);
        EXPECT_EQ(a->ReadyInfo.ReadyInfo.ReadyState, (WWAN_READY_STATE)c.readyState);
        std::vector<ULONG> told = ReadyIndications();
        // An indication is expected exactly when the ready state has left Initialized. A needed
        // PIN changes the SIM condition but indicates nothing yet, as the 0x3C request is still
        // open.
        if (c.readyState == WwanReadyStateInitialized)
        {
            EXPECT_TRUE(told.empty());
        }
        else
        {
            EXPECT_EQ(told, std::vector<ULONG>{c.readyState});
        }
    }
}

// State 0 needs no facility walk; state 1 starts one at facility 0. The two queries treat an error
// differently: the PIN query starts the walk, the list completes. The status follows the SIM
// condition either way, so the not-inserted row has its error status while the walk is already
// queued.
TEST_F(PinTest, CardStateAnswerOfPinRecords)
{
    struct Case
    {
        const char* name;
        NDIS_OID oid;
        Bytes answer;
        ULONG sim;
        NTSTATUS status;
        std::vector<Sent> queued;
    } cases[] = {
        {"PIN: card ready needs no PIN", OID_WWAN_PIN, Result() + Tlv(0x01, {0}), MpSimReady, STATUS_SUCCESS, {}},
        {"PIN: card locked runs the loop", OID_WWAN_PIN, Result() + Tlv(0x01, {1}), MpSimReady, STATUS_SUCCESS, {kCk}},
        {"PIN: error runs the loop", OID_WWAN_PIN, Result(1, 3), MpSimReady, STATUS_SUCCESS, {kCk}},
        {"PIN: not inserted", OID_WWAN_PIN, Result() + Tlv(0x01, {2}), MpSimNotInserted, WWAN_STATUS_SIM_NOT_INSERTED,
         {kCk}},
        {"PIN: not initialised", OID_WWAN_PIN, Result() + Tlv(0x01, {0}), MpSimNotInitialised,
         WWAN_STATUS_NOT_INITIALIZED, {}},
        {"list: ready completes", OID_WWAN_PIN_LIST, Result() + Tlv(0x01, {0}), MpSimReady, STATUS_SUCCESS, {}},
        {"list: locked runs the loop", OID_WWAN_PIN_LIST, Result() + Tlv(0x01, {1}), MpSimReady, STATUS_SUCCESS,
         {kCk}},
        {"list: error completes", OID_WWAN_PIN_LIST, Result(1, 3), MpSimReady, STATUS_SUCCESS, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->SimCondition = c.sim;
        a->PinFacilityCounter = 3;
        PinRecord r(c.oid);
        r.info().PinInfo.PinType = WwanPinTypePin1;
        r.info().PinInfo.PinState = WwanPinStateEnter;
        // A failure to start with, so a success in the table must have been written by the step.
        r.record()->CompletionStatus = kFailure;
        Call(MPRPX_DevCardStateRsp, a, 0x44, c.answer, r.record());
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.Queued(), c.queued);
        if (!c.queued.empty())
        {
            EXPECT_EQ(a->PinFacilityCounter, 0);
            EXPECT_EQ(TlvsOf(r.Messages()[0]), Tlv(0x01, {0}));
        }
        if (c.oid == OID_WWAN_PIN && c.queued.empty())
        {
            EXPECT_EQ(r.info().PinInfo.PinType, WwanPinTypeNone);
            EXPECT_EQ(r.info().PinInfo.PinState, WwanPinStateNone);
        }
    }
}

// The list needs a mode for each facility, so a lock does not end the walk: five answers are
// consumed even with the provider lock at facility 2. An inactive facility gets mode 2 (disabled),
// a locked one mode 1 (enabled), and an error leaves 0 and moves on.
TEST_F(PinTest, PinListWalksTheFiveFacilities)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> facilities;
        std::vector<LONG> modes; // network, subset, provider, corporate, SIM
    } cases[] = {
        {"all inactive",
         {Facility(0, false), Facility(0, false), Facility(0, false), Facility(0, false), Facility(0, false)},
         {2, 2, 2, 2, 2}},
        {"provider lock active",
         {Facility(0, false), Facility(0, false), Facility(1, true), Facility(0, false), Facility(0, false)},
         {2, 2, 1, 2, 2}},
        {"a facility without answer keeps its descriptor empty",
         {Facility(0, false), Result(1, 3), Facility(0, false), Facility(0, false), Facility(2, true)},
         {2, 0, 2, 2, 1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet();
        a->SimCondition = MpSimReady;
        PinRecord r(OID_WWAN_PIN_LIST);
        Call(MPRPX_DevCardStateRsp, a, 0x44, Result() + Tlv(0x01, {1}), r.record());
        EXPECT_EQ(RunLoop(a, r, c.facilities), 5);
        EXPECT_TRUE(r.Queued().empty());
        const WWAN_PIN_LIST& l = r.list().PinList;
        // Ordered by facility number, which is also the order of the answers and modes: index 2 is
        // the service provider. Reordering this array alone would compare the wrong descriptors.
        const WWAN_PIN_DESC* descs[] = {&l.PinDescNetworkPin, &l.PinDescNetworkSubsetPin, &l.PinDescSvcProviderPin,
                                        &l.PinDescCorporatePin, &l.PinDescDeviceSimPin};
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ(descs[i]->PinMode, c.modes[i]) << "facility " << i;
            if (c.modes[i] != 0)
            {
                EXPECT_EQ(descs[i]->PinFormat, WwanPinFormatNumeric);
                EXPECT_EQ(descs[i]->PinLengthMin, 8u);
                EXPECT_EQ(descs[i]->PinLengthMax, 16u);
            }
        }
        EXPECT_EQ(r.status(), STATUS_SUCCESS);
    }
}

// A PIN record stops at the first lock. With the lock at facility 1, facility 0 is passed over and
// two answers are consumed. State 1 gives the PIN type and the verify count 3, state 2 the PUK
// type and the unblock count 10. A blocked SIM lock is reported with type None, while the state
// still says Enter.
TEST_F(PinTest, PinQueryReportsTheLockedFacility)
{
    struct Case
    {
        const char* name;
        UCHAR lockedFacility;
        UCHAR state;
        ULONG pinType;
        ULONG attempts;
    } cases[] = {
        {"network subset lock", 1, 1, WwanPinTypeNetworkSubsetPin, 3},
        {"network subset blocked", 1, 2, WwanPinTypeNetworkSubsetPuk, 10},
        {"corporate lock", 3, 1, WwanPinTypeCorporatePin, 3},
        {"SIM lock", 4, 1, WwanPinTypeDeviceSimPin, 3},
        {"SIM lock blocked", 4, 2, WwanPinTypeNone, 10},
    };
    for (const auto& c : cases)
    {
        for (bool set : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (set ? " (set)" : " (query)"));
            MiniportAdapter* a = Quiet();
            a->SimCondition = MpSimReady;
            PinRecord r(OID_WWAN_PIN, set, PinInput(WwanPinTypeNetworkPin, WwanPinOperationEnter, u"12345678"));
            r.record()->CompletionStatus = set ? kFailure : STATUS_PENDING;
            Call(MPRPX_DevCardStateRsp, a, 0x44, Result() + Tlv(0x01, {1}), r.record());
            // The card-state step overwrites the status from the SIM condition, here with success.
            // The failure has to be put back before the loop, or the check that a set keeps its
            // status would prove nothing.
            if (set)
                r.record()->CompletionStatus = kFailure; // what the operation's answer left
            std::vector<Bytes> answers(5, Facility(0, false));
            // Lock mark first, facility TLV behind it: the other layout of the answer.
            answers[c.lockedFacility] = Result() + Tlv(0x10, {1}) + Tlv(0x01, {c.state, 3, 10});
            EXPECT_EQ(RunLoop(a, r, answers), c.lockedFacility + 1);
            EXPECT_TRUE(r.Queued().empty());
            EXPECT_EQ((ULONG)r.info().PinInfo.PinType, c.pinType);
            EXPECT_EQ(r.info().PinInfo.PinState, WwanPinStateEnter);
            EXPECT_EQ(r.info().PinInfo.AttemptsRemaining, c.attempts);
            EXPECT_EQ(a->PinCachedAttempts, c.attempts);
            EXPECT_EQ(r.status(), set ? kFailure : STATUS_SUCCESS) << "a set keeps its status";
            // After a set the adapter asks for the card state again on its own, apart from the
            // record; a query sends no such request.
            EXPECT_EQ(UnboundBeside(a, r), set ? std::vector<Sent>{kCardState} : std::vector<Sent>{});
        }
    }
}

// An accepted unlock continues the walk at the facility just unlocked and not at 0: with the
// counter at 2, facilities 2, 3 and 4 are asked, which makes three answers. The lock flag is gone
// once that walk has ended without finding a lock.
TEST_F(PinTest, UnlockThatWentThroughClearsTheLockFlag)
{
    MiniportAdapter* a = Quiet();
    a->SimCondition = MpSimReady;
    a->PersonalizationLock = kMpPersonalizationLocked;
    a->PinFacilityCounter = 2;
    PinRecord r(OID_WWAN_PIN, true, PinInput(WwanPinTypeSvcProviderPin, WwanPinOperationEnter, u"12345678"));
    Call(MPRPX_DevDepersonalizeRsp, a, 0x41, Result(), r.record());
    EXPECT_EQ(r.Queued(), std::vector<Sent>{kCk});
    std::vector<Bytes> answers(5, Facility(0, false));
    EXPECT_EQ(RunLoop(a, r, answers), 3);
    EXPECT_EQ(a->PersonalizationLock, kMpPersonalizationNone);
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(r.info().PinInfo.PinType, WwanPinTypeNone);
    EXPECT_EQ(UnboundBeside(a, r), std::vector<Sent>{kCardState});
}

// The loop leads to the same next request with or without a lock; the family chooses it, 0x43 for
// 2 and 0x31 for 1. A lock ends the walk at once and sets the flag, five inactive facilities give
// no lock, and five errors leave it unknown without failing the chain.
TEST_F(PinTest, ReadyChainPersonalizationLoop)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        std::vector<Bytes> facilities;
        int answered;
        ULONG lock;
        Sent next;
    } cases[] = {
        {"3GPP without locks", 2, std::vector<Bytes>(5, Facility(0, false)), 5, kMpPersonalizationNone,
         {RpxServiceDevice, 0x43}},
        {"3GPP2 without locks", 1, std::vector<Bytes>(5, Facility(0, false)), 5, kMpPersonalizationNone,
         {RpxServiceDevice, 0x31}},
        {"network lock", 2, {Facility(1, true)}, 1, kMpPersonalizationLocked, {RpxServiceDevice, 0x43}},
        {"errors walk on", 2, std::vector<Bytes>(5, Result(1, 3)), 5, kMpPersonalizationUnknown,
         {RpxServiceDevice, 0x43}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Quiet(c.family);
        PinRecord r(OID_WWAN_READY_INFO);
        r.record()->IndicationSize = kReqSizeReadyInfo;
        Call(MPRPX_DevPinStatusRsp, a, 0x2B, PinStatusAnswer(2, 2), r.record());
        EXPECT_EQ(RunLoop(a, r, c.facilities), c.answered);
        EXPECT_EQ(a->PersonalizationLock, c.lock);
        EXPECT_EQ(r.Queued(), std::vector<Sent>{c.next});
        EXPECT_EQ(r.status(), STATUS_SUCCESS);
    }

    // A permanently blocked SIM ends the chain with BadSim.
    MiniportAdapter* a = Quiet();
    PinRecord r(OID_WWAN_READY_INFO);
    r.record()->IndicationSize = kReqSizeReadyInfo;
    // Error code 36 is not walked past like code 3: it ends the loop at the first answer, marks
    // the SIM bad and queues the registrations.
    Call(MPRPX_DevCkStatusRsp, a, 0x40, Result(1, 36), r.record());
    EXPECT_TRUE(r.Queued().empty());
    EXPECT_EQ(a->SimCondition, (ULONG)MpSimBad);
    EXPECT_EQ(reinterpret_cast<NDIS_WWAN_READY_INFO*>(r.indication)->ReadyInfo.ReadyState, WwanReadyStateBadSim);
    EXPECT_EQ(UnboundBeside(a, r), kRegistrations);
}

// The position in the walk lives in the adapter's counter, so the loop works without a record.
// Answers for facilities 0 to 3 each queue the request for the following one; the fifth has no
// successor and queues 0x43. A lock at facility 1 goes to 0x43 directly.
TEST_F(PinTest, UnboundPersonalizationLoop)
{
    MiniportAdapter* a = Quiet();
    a->PinFacilityCounter = 0;
    std::vector<Sent> walk;
    for (int i = 0; i < 5; ++i)
    {
        Call(MPRPX_DevCkStatusRsp, a, 0x40, Facility(0, false), nullptr);
        // Taken out after each answer, so the order of requests is kept and none is counted twice.
        for (const Sent& s : Unbound(a))
            walk.push_back(s);
    }
    EXPECT_EQ(walk, (std::vector<Sent>{kCk, kCk, kCk, kCk, {RpxServiceDevice, 0x43}}));
    EXPECT_EQ(a->PersonalizationLock, kMpPersonalizationNone);

    a->PinFacilityCounter = 1;
    Call(MPRPX_DevCkStatusRsp, a, 0x40, Facility(1, true), nullptr);
    EXPECT_EQ(Unbound(a), (std::vector<Sent>{{RpxServiceDevice, 0x43}}));
    EXPECT_EQ(a->PersonalizationLock, kMpPersonalizationLocked);

    Call(MPRPX_DevCkStatusRsp, a, 0x40, Result(1, 36), nullptr);
    EXPECT_TRUE(Unbound(a).empty());
    EXPECT_EQ(a->SimCondition, (ULONG)MpSimBad);
    EXPECT_EQ(a->ReadyInfo.ReadyInfo.ReadyState, WwanReadyStateBadSim);
}

// Error code 23 restarts the walk instead of moving on: after a wait of at least a second the
// counter goes from 3 back to 0 and facility 0 is asked again. This holds with a record and
// without one; only the queue in which the request ends up differs.
TEST_F(PinTest, BusyModemIsAskedAgainFromTheFirstFacilityASecondLater)
{
    for (bool bound : {true, false})
    {
        SCOPED_TRACE(bound ? "record" : "unbound");
        MiniportAdapter* a = Quiet();
        a->SimCondition = MpSimReady;
        a->PinFacilityCounter = 3;
        PinRecord r(OID_WWAN_PIN_LIST);
        LONGLONG before = sim::clock::SinceBoot();
        Call(MPRPX_DevCkStatusRsp, a, 0x40, Result(1, 23), bound ? r.record() : nullptr);
        EXPECT_GE(sim::clock::SinceBoot() - before, sim::clock::kSecond);
        EXPECT_EQ(a->PinFacilityCounter, 0);
        std::vector<Bytes> sent = bound ? r.Messages() : Queued(a, &a->ClientIdWaitQueue);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(SentOf(sent[0]), kCk);
        EXPECT_EQ(TlvsOf(sent[0]), Tlv(0x01, {0}));
        EXPECT_EQ(r.list().PinList.PinDescNetworkPin.PinMode, 0);
        Unbound(a);
    }
}

// An answer that cannot be read completely reports nothing, and the counter moves from 1 to 2. In
// the last row the state byte 1 would mean a lock, but with two bytes instead of three the TLV
// must be ignored as a whole.
TEST_F(PinTest, MalformedPersonalizationAnswersCountAsNoFacility)
{
    const Bytes cases[] = {
        Result(),                                            // area 7: too short
        Result() + Bytes{0x01},                              // cut TLV header
        Result() + Tlv(0x01, {0}),                           // facility TLV of one byte
        Result() + Tlv(0x10, {1}),                           // lock mark without the facility behind it
        Result() + Tlv(0x10, {1}) + Tlv(0x01, {1, 3}),       // facility TLV too short
    };
    for (const Bytes& answer : cases)
    {
        MiniportAdapter* a = Quiet();
        a->SimCondition = MpSimReady;
        a->PinFacilityCounter = 1;
        PinRecord r(OID_WWAN_PIN);
        Call(MPRPX_DevCkStatusRsp, a, 0x40, answer, r.record());
        EXPECT_EQ(r.info().PinInfo.PinState, WwanPinStateNone);
        EXPECT_EQ(r.Queued(), std::vector<Sent>{kCk}) << "the next facility is asked";
        EXPECT_EQ(a->PinFacilityCounter, 2);
    }
}

} // namespace
} // namespace rpxtest
