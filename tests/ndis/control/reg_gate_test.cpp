// The status gate of OID_WWAN_CONNECT: the serving-system or system-information answer decides
// whether the packet-data service is asked to start or stop a session, in both dialects.
#include "reg_fixture.h"

namespace rpxtest
{
namespace
{

// Takes an OID_WWAN_CONNECT record through one network query and checks the status, the activation
// state and the packet-data request that result. The adapter fields are set by hand before Start()
// queues the dialect's query, because the handler that Step() runs decides from them. A start or
// stop that the handler queues is left on the record unanswered, so these tests end where the
// session itself would begin. The busy tests go on stepping, since there the handler queues the
// same query again.
constexpr USHORT kStart = 0x20;
constexpr USHORT kStop = 0x21;
constexpr USHORT kNone = 0;

// The whole structure is returned as bytes, and since that is never empty, RegRecord marks the
// request as a set. Command 1 activates and 0 deactivates: ConnectInput(1, 9) asks for a session
// with id 9, no authentication and no compression.
Bytes ConnectInput(ULONG command, ULONG id, ULONG auth = WwanAuthProtocolNone, const std::u16string& user = u"",
                   ULONG compression = WwanCompressionNone)
{
    NDIS_WWAN_SET_CONTEXT_STATE in = {};
    in.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    in.Header.Revision = 1;
    in.Header.Size = sizeof(in);
    in.SetContextState.ConnectionId = id;
    in.SetContextState.ActivationCommand = (WWAN_ACTIVATION_COMMAND)command;
    for (size_t i = 0; i < user.size(); ++i)
        in.SetContextState.UserName[i] = user[i];
    in.SetContextState.Compression = (WWAN_COMPRESSION)compression;
    in.SetContextState.AuthType = (WWAN_AUTH_PROTOCOL)auth;
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&in);
    return Bytes(b, b + sizeof(in));
}

// The adapter state the gate reads, and what a connect set must come to.
struct GateCase
{
    const char* name;
    ULONG registration;
    ULONG packetService;
    ULONG sim;
    ULONG radio;
    // 1 means a session is up, under the connection id 7 that Gate() stores.
    ULONG dataCall;
    // Raw bytes rather than a structure, so that a case can also pass an input that is too short.
    Bytes input;
    ULONG status;
    ULONG activation; // ActivationState in the answer
    USHORT next;      // packet-data request queued on the record, or kNone
    // 0xEE here means that the case does not check the selector.
    UCHAR selector;   // authentication selector afterwards
};

// The parameter is the dialect, so each TEST_P below runs once with the serving-system query and
// once with the system-information query.
class RegGateTest : public RegTest, public ::testing::WithParamInterface<Dialect>
{
  protected:
    // A booted adapter that also holds a packet-data client id, which the session's start and stop
    // carry.
    MiniportAdapter* Boot(Dialect dialect)
    {
        // This Boot() hides the fixture's, so the base must be named, or the call would recurse.
        // The base leaves the SIM ready and the radio on, which tests that do not use Gate() rely
        // on.
        MiniportAdapter* a = RegTest::Boot(dialect);
        EXPECT_NE(ObtainClientId(a, RpxServiceData), 0);
        return a;
    }

    // Runs the gate for one connect set: the network query is answered by the modem, the
    // packet-data request it queues stays on the record.
    void Gate(MiniportAdapter* a, const GateCase& c)
    {
        SCOPED_TRACE(c.name);
        // The cases of a test share one adapter, so the state is written anew for each, or a case
        // would inherit what the one before it left.
        a->RegistrationCode = c.registration;
        a->PacketServiceState = c.packetService;
        a->SimCondition = c.sim;
        a->RadioCondition = c.radio;
        a->DataCallUp = c.dataCall;
        a->ConnectFamily = 4;
        // The current session is 7, so a case whose input carries 7 names that session and one
        // with 9 names another.
        a->ConnectionId = 7;
        // A value that no case expects, so a selector of 0 to 3 found afterwards was written by
        // the handler.
        a->AuthSelector = 0xEE;
        // The record lives for one case: its destructor frees a start or stop still queued, and
        // the next case begins with an empty queue.
        RegRecord r(OID_WWAN_CONNECT, kReqSizeContextState, c.input);
        Start(a, r, Query());
        // A refused set is also a finished one: the handler returns done either way, and the
        // refusal shows only in the record's status.
        EXPECT_EQ(Step(a, r), kRpxHandlerDone);
        auto* context = r.As<NDIS_WWAN_CONTEXT_STATE>();
        EXPECT_EQ(r.uStatus(), c.status);
        EXPECT_EQ((ULONG)context->ContextState.ActivationState, c.activation);
        std::vector<USHORT> queued = QueuedIds(a, r);
        if (c.next == kNone)
        {
            EXPECT_TRUE(queued.empty());
        }
        else
        {
            // A wrong count leaves Gate() here, before queued[0] could read an empty vector.
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0], c.next);
            Bytes request = OldestRequest(a, r);
            // QueuedIds() yields message ids only, so the service byte is checked separately to
            // show that the request goes to packet data.
            EXPECT_EQ(request[kRpxEnvelopeService], RpxServiceData);
        }
        if (c.selector != 0xEE)
        {
            EXPECT_EQ(a->AuthSelector, c.selector);
        }
    }
};

TEST_P(RegGateTest, ConnectSetIsStartedOnlyWhenRegisteredAttachedAndReady)
{
    const ULONG ok = 0;
    const ULONG reg = kMpRegistrationRegistered;
    const ULONG att = kMpPacketServiceAttached;
    const ULONG det = kMpPacketServiceDetached;
    const ULONG on = kMpRadioOn;
    const ULONG act = WwanActivationStateActivated;
    // The refusals from "not registered" to "radio off" each change one field of the "activate"
    // case, so the status can be traced to that field. A packet service of 0 still lets the set
    // through; only the detached state stops it. Activating the session that is already up
    // succeeds without a new start. The third ConnectInput argument is the protocol: 0, 1 and 2
    // become the same selector, 0 with a user name becomes 3, and protocol 3 is refused.
    const GateCase cases[] = {
        {"activate", reg, att, MpSimReady, on, 0, ConnectInput(1, 9), ok, 0, kStart, 0},
        {"activate, packet state not known yet", reg, 0, MpSimReady, on, 0, ConnectInput(1, 9), ok, 0, kStart, 0},
        {"not registered", kMpRegistrationNone, att, MpSimReady, on, 0, ConnectInput(1, 9),
         (ULONG)WWAN_STATUS_NOT_REGISTERED, 0, kNone, 0xEE},
        {"searching", kMpRegistrationSearching, att, MpSimReady, on, 0, ConnectInput(1, 9),
         (ULONG)WWAN_STATUS_NOT_REGISTERED, 0, kNone, 0xEE},
        {"detached", reg, det, MpSimReady, on, 0, ConnectInput(1, 9), (ULONG)WWAN_STATUS_PACKET_SVC_DETACHED, 0,
         kNone, 0xEE},
        {"SIM not inserted", reg, att, MpSimNotInserted, on, 0, ConnectInput(1, 9),
         (ULONG)WWAN_STATUS_SIM_NOT_INSERTED, 0, kNone, 0xEE},
        {"PIN required", reg, att, MpSimPinRequired, on, 0, ConnectInput(1, 9), (ULONG)WWAN_STATUS_PIN_REQUIRED, 0,
         kNone, 0xEE},
        {"SIM not initialised", reg, att, MpSimNotInitialised, on, 0, ConnectInput(1, 9),
         (ULONG)WWAN_STATUS_NOT_INITIALIZED, 0, kNone, 0xEE},
        {"radio off", reg, att, MpSimReady, kMpRadioOff, 0, ConnectInput(1, 9), (ULONG)WWAN_STATUS_RADIO_POWER_OFF, 0,
         kNone, 0xEE},
        {"already connected, same id", reg, att, MpSimReady, on, 1, ConnectInput(1, 7), ok, act, kNone, 0xEE},
        {"already connected, another id", reg, att, MpSimReady, on, 1, ConnectInput(1, 9),
         (ULONG)WWAN_STATUS_MAX_ACTIVATED_CONTEXTS, 0, kNone, 0xEE},
        {"unknown protocol", reg, att, MpSimReady, on, 0, ConnectInput(1, 9, 3), (ULONG)WWAN_STATUS_FAILURE, 0, kNone,
         0xEE},
        {"compression", reg, att, MpSimReady, on, 0, ConnectInput(1, 9, 0, u"", 1), (ULONG)WWAN_STATUS_FAILURE, 0,
         kNone, 0xEE},
        {"credentials without a protocol", reg, att, MpSimReady, on, 0, ConnectInput(1, 9, 0, u"user"), ok, 0, kStart,
         3},
        {"PAP", reg, att, MpSimReady, on, 0, ConnectInput(1, 9, 1, u"user"), ok, 0, kStart, 1},
        {"CHAP", reg, att, MpSimReady, on, 0, ConnectInput(1, 9, 2), ok, 0, kStart, 2},
        {"deactivate the session", reg, att, MpSimReady, on, 1, ConnectInput(0, 7), ok, 0, kStop, 0xEE},
        {"deactivate another id", reg, att, MpSimReady, on, 1, ConnectInput(0, 9),
         (ULONG)WWAN_STATUS_CONTEXT_NOT_ACTIVATED, 0, kNone, 0xEE},
        {"input too short", reg, att, MpSimReady, on, 0, Bytes(16, 0), (ULONG)WWAN_STATUS_INVALID_PARAMETERS, 0, kNone,
         0xEE},
    };
    MiniportAdapter* a = Boot(GetParam());
    for (const GateCase& c : cases)
        Gate(a, c);
}

// Without a packet-data client id the session's start or stop could name no client: the set fails
// at once instead of queueing a message that would carry none.
TEST_P(RegGateTest, ConnectSetWithoutADataClientIdFails)
{
    const ULONG reg = kMpRegistrationRegistered;
    const ULONG att = kMpPacketServiceAttached;
    const ULONG on = kMpRadioOn;
    const ULONG failure = (ULONG)WWAN_STATUS_FAILURE;
    // Both sets would pass the gate with a client id, as the same rows do in the test above, so
    // the missing id alone explains the failure.
    const GateCase cases[] = {
        {"activate", reg, att, MpSimReady, on, 0, ConnectInput(1, 9), failure, 0, kNone, 0xEE},
        {"deactivate the session", reg, att, MpSimReady, on, 1, ConnectInput(0, 7), failure, 0, kNone, 0xEE},
    };
    MiniportAdapter* a = Boot(GetParam());
    const UCHAR dataId = a->ClientId[RpxServiceData];
    a->ClientId[RpxServiceData] = 0;
    for (const GateCase& c : cases)
    {
        Gate(a, c);
        // Gate() stored 7 beforehand. The activate case is the telling one: its input carries 9,
        // which must not reach the adapter when the start is refused.
        EXPECT_EQ(a->ConnectionId, 7u) << c.name << ": no session was started under the new id";
    }
    // Reached even when an assertion inside Gate() fails, since that returns from Gate() only; the
    // adapter ends with the id it obtained.
    a->ClientId[RpxServiceData] = dataId;
}

TEST_P(RegGateTest, ConnectStartRemembersTheConnectionId)
{
    MiniportAdapter* a = Boot(GetParam());
    a->RegistrationCode = kMpRegistrationRegistered;
    a->PacketServiceState = kMpPacketServiceAttached;
    a->ConnectFamily = 4;
    RegRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ConnectInput(1, 42));
    Start(a, r, Query());
    Step(a, r);
    // The id is taken over when the start is queued, before the modem has answered it, and the
    // indication carries the same one.
    EXPECT_EQ(a->ConnectionId, 42u);
    EXPECT_EQ(r.As<NDIS_WWAN_CONTEXT_STATE>()->ContextState.ConnectionId, 42u);
}

TEST_P(RegGateTest, ConnectQueryReportsTheSession)
{
    struct Case
    {
        const char* name;
        ULONG dataCall;
        ULONG radio;
        ULONG activation;
        ULONG id;
    };
    // A data call value of 2 counts as not connected, so the state is not a plain zero test. With
    // the radio off the session is hidden even though the data call value is 1, and the id reads
    // 0.
    const Case cases[] = {
        {"connected", 1, kMpRadioOn, WwanActivationStateActivated, 7},
        {"not connected", 2, kMpRadioOn, WwanActivationStateDeactivated, 7},
        {"radio off", 1, kMpRadioOff, WwanActivationStateDeactivated, 0},
    };
    MiniportAdapter* a = Boot(GetParam());
    a->ConnectionId = 7;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->DataCallUp = c.dataCall;
        a->RadioCondition = c.radio;
        // No input makes this record a query.
        RegRecord r(OID_WWAN_CONNECT, kReqSizeContextState);
        Start(a, r, Query());
        Step(a, r);
        auto* context = r.As<NDIS_WWAN_CONTEXT_STATE>();
        // The query succeeds with the radio off too, where a set would be refused with
        // WWAN_STATUS_RADIO_POWER_OFF.
        EXPECT_EQ(r.uStatus(), 0u);
        EXPECT_EQ((ULONG)context->ContextState.ActivationState, c.activation);
        EXPECT_EQ(context->ContextState.ConnectionId, c.id);
        EXPECT_TRUE(QueuedIds(a, r).empty());
    }
}

// A busy modem (error 74) is asked again after the synchronous-request wait, a few times at most.
TEST_P(RegGateTest, BusyModemIsAskedAgainAfterAWaitForASetOnly)
{
    MiniportAdapter* a = Boot(GetParam());
    a->RegistrationCode = kMpRegistrationRegistered;
    a->PacketServiceState = kMpPacketServiceAttached;
    // The last number is how often the scripted answer is given: once here, so the second query
    // gets the modem's normal answer. The 0 used further down keeps it in force.
    Nas().Script(Query(), {false, 74, {}, 1});
    RegRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ConnectInput(1, 9));
    Start(a, r, Query());
    LONGLONG before = sim::clock::SinceBoot();
    // The handler reports an error, yet it has waited and queued the same query again, so the
    // record is not finished. The wait passes inside Step(), on the simulated clock.
    EXPECT_EQ(Step(a, r), kRpxHandlerError);
    EXPECT_GE(sim::clock::SinceBoot() - before, 5 * sim::clock::kSecond);
    EXPECT_EQ(QueuedIds(a, r), (std::vector<USHORT>{Query()}));
    EXPECT_EQ(Step(a, r), kRpxHandlerDone);
    EXPECT_EQ(QueuedIds(a, r), (std::vector<USHORT>{kStart}));
    EXPECT_EQ(r.uStatus(), 0u);

    // Always busy: after three retries the set is answered as a failure would be.
    Nas().Script(Query(), {false, 74, {}, 0});
    RegRecord again(OID_WWAN_CONNECT, kReqSizeContextState, ConnectInput(1, 9));
    Start(a, again, Query());
    UCHAR last = 0;
    // One first answer and three retries make four. The retry spent on the record before this one
    // is not counted against it.
    EXPECT_EQ(Run(a, again, &last).size(), 4u);
    EXPECT_TRUE(QueuedIds(a, again).empty());
    // After the last retry the status is still 0; the set's failure to connect shows only in the
    // deactivated state.
    EXPECT_EQ(again.uStatus(), 0u);
    EXPECT_EQ((ULONG)again.As<NDIS_WWAN_CONTEXT_STATE>()->ContextState.ActivationState,
              (ULONG)WwanActivationStateDeactivated);

    // A query never waits.
    a->NetRetryCount = 0;
    RegRecord query(OID_WWAN_CONNECT, kReqSizeContextState);
    Start(a, query, Query());
    before = sim::clock::SinceBoot();
    Step(a, query);
    EXPECT_LT(sim::clock::SinceBoot() - before, sim::clock::kSecond);
    EXPECT_TRUE(QueuedIds(a, query).empty());
    EXPECT_EQ((ULONG)query.As<NDIS_WWAN_CONTEXT_STATE>()->ContextState.ActivationState,
              (ULONG)WwanActivationStateDeactivated);
}

// DialectName supplies the suffix of each test's name, such as SystemInfo, so a failure shows its
// dialect.
INSTANTIATE_TEST_SUITE_P(BothDialects, RegGateTest, ::testing::Values(Dialect::ServingSystem, Dialect::SystemInfo),
                         DialectName);

} // namespace
} // namespace rpxtest
