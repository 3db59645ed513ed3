// Starting and stopping data sessions for OID_WWAN_CONNECT: IPv4 alone, dual stack with the IPv6
// session on the second data-session client, refusals with each call-end reason, the retry
// without authentication, and what the requests carry on the wire.
#include "data_fixture.h"

#include "sim/trace/trace.h"

namespace rpxtest
{
namespace
{

// Exercises the start and stop of data sessions behind OID_WWAN_CONNECT, from the queued request
// to the state the adapter and the modem end up in. BeginConnect prepares the record, Step runs
// one request and its answer, and Drain takes in the indications the modem sent meanwhile. On a
// dual-stack adapter the IPv4 exchange is followed by a network query, and Engine then queues the
// IPv6 request, which goes out on the second client. Refusals are handed to the modem before the
// start they should hit, and the tests compare the context state, handles and up flags that
// result.
constexpr ULONG kConnection = 7;

class DataSessionTest : public DataTest
{
  protected:
    // Starts the IPv4 session (and on a dual-IP adapter the IPv6 one) through a CONNECT record.
    void Connect(MiniportAdapter* a, DataRecord& r)
    {
        // The order matters: the IPv4 answer decides whether anything more is queued, and the
        // drain delivers the connected indication before the next request is looked at.
        BeginConnect(a, r, true, kConnection);
        Step(a, r);
        Drain(a);
        // With a single client nothing is queued here and the connect is finished. With a second
        // client the network query is waiting, and Engine moves the record on to the IPv6 start.
        if (!QueuedIds(a, r).empty())
        {
            Engine(a, r, kRpxPdStartNetwork);
            Step(a, r);
            Drain(a);
        }
        EXPECT_TRUE(QueuedIds(a, r).empty());
    }
};

TEST_F(DataSessionTest, Ipv4SessionStartsAndStops)
{
    // Data minor version 8 without a second client: the start carries no address family, and the
    // connect ends after one session.
    MiniportAdapter* a = Boot(8, false);
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true, 0, u"", u"", u"internet"));
    BeginConnect(a, r, true, kConnection);
    EXPECT_EQ(Step(a, r), kRpxHandlerDone);

    // The start went out on the adapter's own client: 3GPP, no authentication, the access
    // string, no credentials and (before 1.9) no family.
    ASSERT_EQ(Data().Starts().size(), 1u);
    pd::StartRequest start = Data().Starts()[0];
    EXPECT_EQ(start.clientId, a->ClientId[RpxServiceData]);
    EXPECT_EQ(start.technology, uint8_t(1));
    EXPECT_EQ(start.authentication, uint8_t(0));
    EXPECT_EQ(start.accessString, std::string("internet"));
    EXPECT_FALSE(start.userName.has_value());
    EXPECT_FALSE(start.password.has_value());
    EXPECT_FALSE(start.family.has_value());

    std::optional<pd::PacketDataSession> session = Data().SessionOf(a->ClientId[RpxServiceData]);
    ASSERT_TRUE(session && session->connected);
    // The driver must keep the handle the modem gave out, because the stop request names the
    // session by it.
    EXPECT_EQ(a->Ipv4DataHandle, session->handle);
    EXPECT_EQ(a->Ipv6DataHandle, 0u);
    EXPECT_EQ(a->DataCallUp, 1u);
    EXPECT_EQ(r.Context()->uStatus, WWAN_STATUS_SUCCESS);
    EXPECT_EQ(r.Context()->ContextState.ConnectionId, kConnection);
    EXPECT_EQ(r.Context()->ContextState.ActivationState, (WWAN_ACTIVATION_STATE)1);
    EXPECT_TRUE(QueuedIds(a, r).empty()); // no second client: no IPv6 step

    // The modem's connected indication reaches the session state and wakes the connect path.
    Drain(a);
    // The start answer sets the handle and DataCallUp. The up flag and the worker signals are
    // checked after the drain, since they follow from the indication.
    EXPECT_EQ(a->Ipv4Up, 1u);
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV4));
    EXPECT_FALSE(Signalled(a, MpWorkerConnectV6));
    EXPECT_TRUE(Signalled(a, MpWorkerRpxReinit));

    // No worker runs here, so the test clears the flag itself. The check for 1 at the end then
    // shows that the disconnected indication set it.
    InterlockedExchange(&a->Disconnected, 0); // the worker brought the link up
    DataRecord s(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, false));
    BeginConnect(a, s, false, kConnection);
    std::vector<Bytes> stop = QueuedOn(a, s);
    ASSERT_EQ(stop.size(), 1u);
    // The expected bytes borrow the message's own header, so the comparison is about the rest: one
    // TLV with the session handle and nothing after it.
    EXPECT_EQ(stop[0], Bytes(stop[0].begin(), stop[0].begin() + kRpxFirstTlvOffset) + Tlv(0x01, U32(session->handle)));
    EXPECT_EQ(Step(a, s), kRpxHandlerDone);
    EXPECT_EQ(s.Context()->uStatus, WWAN_STATUS_SUCCESS);
    EXPECT_EQ(s.Context()->ContextState.ActivationState, (WWAN_ACTIVATION_STATE)3);
    EXPECT_EQ(a->Ipv4DataHandle, 0u);
    EXPECT_EQ(a->ConnectionId, 0u);
    // DataCallUp tells a stopped call from one that never came up: 0 before a connect, 1 while up,
    // 2 after the stop.
    EXPECT_EQ(a->DataCallUp, 2u);
    // The modem keeps its entry for the client after the stop, so the optional still holds a value
    // and its connected flag is what changes.
    EXPECT_FALSE(Data().SessionOf(a->ClientId[RpxServiceData])->connected);

    // Its disconnected indication takes the link down.
    Drain(a);
    EXPECT_EQ(a->Ipv4Up, 0u);
    EXPECT_EQ(ReadNoFence(&a->Disconnected), 1);
    EXPECT_EQ(a->MediaState, kMpMediaDisconnected);
}

TEST_F(DataSessionTest, DualStackRunsTheIpv6SessionOnTheSecondClient)
{
    MiniportAdapter* a = Boot();
    UCHAR first = a->ClientId[RpxServiceData];
    UCHAR second = Second(a)->ClientId;
    ASSERT_NE(first, second);
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true, 0, u"", u"", u"internet"));
    BeginConnect(a, r, true, kConnection);
    EXPECT_EQ(Step(a, r), kRpxHandlerDone);
    // The IPv4 start carried its family; the dual-IP step moves on to the IPv6 session.
    EXPECT_EQ(Data().Starts().at(0).family, uint8_t(4));
    // ConnectFamily selects the client of the next data-session request: 4 takes the adapter's own
    // client, 6 the second one.
    EXPECT_EQ(a->ConnectFamily, 6);
    std::vector<USHORT> next = QueuedIds(a, r);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], 0x24); // the serving-system dialect's network query
    Drain(a);
    // Does the part of the network-access engine after the query, leaving the IPv6 start queued on
    // the same record.
    Engine(a, r, kRpxPdStartNetwork);
    std::vector<Bytes> v6 = QueuedOn(a, r);
    ASSERT_EQ(v6.size(), 1u);
    // The client id is checked in the queued bytes, before the modem sees them, and again below in
    // the start the modem received.
    EXPECT_EQ(v6[0][kRpxEnvelopeClientId], second);
    EXPECT_EQ(Step(a, r), kRpxHandlerDone);
    Drain(a);

    ASSERT_EQ(Data().Starts().size(), 2u);
    EXPECT_EQ(Data().Starts()[1].clientId, second);
    EXPECT_EQ(Data().Starts()[1].family, uint8_t(6));
    EXPECT_NE(a->Ipv4DataHandle, 0u);
    EXPECT_NE(a->Ipv6DataHandle, 0u);
    // The sessions are independent in the modem, so a handle shared by both would make the later
    // stop end the wrong one.
    EXPECT_NE(a->Ipv4DataHandle, a->Ipv6DataHandle);
    EXPECT_EQ(r.Context()->uStatus, WWAN_STATUS_SUCCESS);
    EXPECT_EQ(r.Context()->ContextState.ActivationState, (WWAN_ACTIVATION_STATE)1);
    EXPECT_EQ(a->Ipv4Up, 1u);
    EXPECT_EQ(a->Ipv6Up, 1u);
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV4));
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV6));
    pd::SessionAddressSet addresses = Data().SessionAddresses();
    EXPECT_TRUE(addresses.ipv4.has_value());
    EXPECT_TRUE(addresses.ipv6.has_value());

    // The disconnect stops the IPv4 session, then the IPv6 session with its own handle.
    ULONG v6Handle = a->Ipv6DataHandle;
    DataRecord s(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, false));
    BeginConnect(a, s, false, kConnection);
    EXPECT_EQ(Step(a, s), kRpxHandlerDone);
    // Stopping IPv4 is just the first half: the family moves to 6 and the record goes round once
    // more for the second client.
    EXPECT_EQ(a->ConnectFamily, 6);
    Drain(a);
    Engine(a, s, kRpxPdStopNetwork);
    std::vector<Bytes> stop6 = QueuedOn(a, s);
    ASSERT_EQ(stop6.size(), 1u);
    EXPECT_EQ(stop6[0][kRpxEnvelopeClientId], second);
    EXPECT_EQ(Bytes(stop6[0].begin() + kRpxFirstTlvOffset, stop6[0].end()), Tlv(0x01, U32(v6Handle)));
    EXPECT_EQ(Step(a, s), kRpxHandlerDone);
    Drain(a);
    EXPECT_EQ(a->Ipv4DataHandle, 0u);
    EXPECT_EQ(a->Ipv6DataHandle, 0u);
    EXPECT_EQ(s.Context()->ContextState.ActivationState, (WWAN_ACTIVATION_STATE)3);
    EXPECT_EQ(a->DataCallUp, 2u);
    EXPECT_FALSE(Data().SessionOf(first)->connected);
    EXPECT_FALSE(Data().SessionOf(second)->connected);
    EXPECT_EQ(a->Ipv4Up, 0u);
    EXPECT_EQ(a->Ipv6Up, 0u);

    // On the wire: each client carried its own session's requests.
    std::vector<USHORT> onFirst = DataRequestsOf(first);
    std::vector<USHORT> onSecond = DataRequestsOf(second);
    // Exact counts rule out both a repeated request and one sent on the other family's client.
    EXPECT_EQ(std::count(onFirst.begin(), onFirst.end(), kRpxPdStartNetwork), 1);
    EXPECT_EQ(std::count(onFirst.begin(), onFirst.end(), kRpxPdStopNetwork), 1);
    EXPECT_EQ(std::count(onSecond.begin(), onSecond.end(), kRpxPdStartNetwork), 1);
    EXPECT_EQ(std::count(onSecond.begin(), onSecond.end(), kRpxPdStopNetwork), 1);
}

// One family refused, the other not, in a dual-IP connect.
struct DualCase
{
    const char* name;
    // One entry is used up per start. A list with a single entry therefore refuses IPv4 and lets
    // IPv6 through.
    std::vector<pd::StartRefusal> refusals; // in start order: IPv4, then IPv6
    NTSTATUS status;
    ULONG activation;
    // For a 3GPP adapter this is the translated cause, not the modem's reason: 1012 is expected as
    // 8. It is 0 when the connect succeeds or the refusal has no reason.
    ULONG nwError;
};

class DataDualCaseTest : public DataSessionTest, public ::testing::WithParamInterface<DualCase>
{
};

TEST_P(DataDualCaseTest, OneSessionUpIsAConnect)
{
    const DualCase& c = GetParam();
    MiniportAdapter* a = Boot();
    Data().RefuseStarts(c.refusals); // the IPv4 start's first, then the IPv6 start's
    // No credentials are given, so a refused IPv4 start is not retried. A retry would use up the
    // refusal meant for IPv6.
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true));
    Connect(a, r);
    // IPv6 is tried even after IPv4 was refused, so there are two starts in each case.
    EXPECT_EQ(Data().Starts().size(), 2u);
    EXPECT_EQ(r.Context()->uStatus, c.status);
    EXPECT_EQ(r.record()->CompletionStatus, c.status);
    EXPECT_EQ((ULONG)r.Context()->ContextState.ActivationState, c.activation);
    EXPECT_EQ(r.Context()->ContextState.uNwError, c.nwError);
    EXPECT_EQ(a->DataCallUp, c.status == WWAN_STATUS_SUCCESS ? 1u : 0u);
}

// In the case where both calls fail, the reasons 1005 and 1012 translate to 26 and 8. Expecting 8
// shows that the IPv6 refusal, the later one, is reported.
INSTANTIATE_TEST_SUITE_P(
    Refusals, DataDualCaseTest,
    ::testing::Values(
        // IPv4 refused for another reason, IPv6 up: the IPv6 session carries the connect.
        DualCase{"Ipv4OtherError", {{0x2A, std::nullopt}}, WWAN_STATUS_SUCCESS, 1, 0},
        // IPv4 call failed (no credentials: no retry), IPv6 up.
        DualCase{"Ipv4CallFailed", {{14, uint16_t(1005)}}, WWAN_STATUS_SUCCESS, 1, 0},
        // Both refused: the last refusal decides, and a refusal never reads as success.
        DualCase{"BothCallFailed", {{14, uint16_t(1005)}, {14, uint16_t(1012)}}, WWAN_STATUS_FAILURE, 3, 8},
        DualCase{"BothOtherErrors", {{0x2A, std::nullopt}, {0x2B, std::nullopt}}, WWAN_STATUS_FAILURE, 3, 0}),
    [](const ::testing::TestParamInfo<DualCase>& info) { return std::string(info.param.name); });

TEST_F(DataSessionTest, AFailingIpv6StartStillConnectsWhenIpv4IsUp)
{
    MiniportAdapter* a = Boot();
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true));
    BeginConnect(a, r, true, kConnection);
    Step(a, r);
    Drain(a); // the IPv4 session's connected indication
    ASSERT_EQ(a->Ipv4Up, 1u);
    Engine(a, r, kRpxPdStartNetwork);
    // Set after the IPv4 start has gone through, so it can only hit the IPv6 start.
    Data().RefuseStarts({{14, uint16_t(1006)}});
    // The return code describes this one answer and is an error, while the record reports success
    // because the IPv4 session carries the connection.
    EXPECT_EQ(Step(a, r), kRpxHandlerError);
    EXPECT_EQ(r.Context()->uStatus, WWAN_STATUS_SUCCESS);
    EXPECT_EQ(r.Context()->ContextState.ActivationState, (WWAN_ACTIVATION_STATE)1);
    EXPECT_EQ(r.Context()->ContextState.ConnectionId, kConnection);
    EXPECT_EQ(a->DataCallUp, 1u);
    EXPECT_EQ(a->Ipv6DataHandle, 0u);
    EXPECT_TRUE(QueuedIds(a, r).empty());
}

struct ReasonCase
{
    USHORT reason;
    USHORT cause3gpp;
};

class DataReasonTest : public DataSessionTest, public ::testing::WithParamInterface<ReasonCase>
{
};

TEST_P(DataReasonTest, ARefusedStartReportsTheCallEndReason)
{
    const ReasonCase& c = GetParam();
    // Both families run in one test to show the difference: for reason 1005 a 3GPP adapter reports
    // 26 and a 3GPP2 adapter reports 1005 unchanged.
    for (UCHAR family : {kMpNetworkFamily3gpp, kMpNetworkFamily3gpp2})
    {
        SCOPED_TRACE(family == kMpNetworkFamily3gpp ? "3GPP" : "3GPP2");
        MiniportAdapter* a = Boot(8, false);
        a->NetworkFamily = family;
        Data().RefuseStarts({{14, c.reason}});
        DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true));
        BeginConnect(a, r, true, kConnection);
        EXPECT_EQ(Step(a, r), kRpxHandlerError);
        EXPECT_EQ(r.Context()->uStatus, WWAN_STATUS_FAILURE);
        EXPECT_EQ(r.Context()->ContextState.uNwError, family == kMpNetworkFamily3gpp ? c.cause3gpp : c.reason);
        EXPECT_EQ(r.Context()->ContextState.ActivationState, (WWAN_ACTIVATION_STATE)3);
        EXPECT_TRUE(QueuedIds(a, r).empty()); // no credentials: nothing to retry
        // The modem's list of starts outlives the second Boot, so the 3GPP2 pass finds the start
        // of the 3GPP pass as well.
        EXPECT_EQ(Data().Starts().size(), 1u + (family == kMpNetworkFamily3gpp2 ? 1u : 0u));
        EXPECT_NE(a->DataCallUp, 1u);
        EXPECT_EQ(MPRPX_CallEndReasonTo3gppCause(c.reason), c.cause3gpp);
    }
}

// The last two rows have no translation and come back as they went in, 2000 as 2000 and 0 as 0.
INSTANTIATE_TEST_SUITE_P(CallEndReasons, DataReasonTest,
                         ::testing::Values(ReasonCase{10, 29}, ReasonCase{1005, 26}, ReasonCase{1006, 34},
                                           ReasonCase{1012, 8}, ReasonCase{1013, 27}, ReasonCase{1015, 30},
                                           ReasonCase{1016, 31}, ReasonCase{1017, 32}, ReasonCase{1018, 33},
                                           ReasonCase{1022, 43}, ReasonCase{2000, 2000}, ReasonCase{0, 0}),
                         [](const ::testing::TestParamInfo<ReasonCase>& info)
                         { return "Reason" + std::to_string(info.param.reason); });

// Error 10 is reported as a credentials problem of its own, without a call-end reason. With a
// protocol chosen in the request there is no second attempt, and the connection id is released.
TEST_F(DataSessionTest, ErrorTenIsABadUserNameOrPassword)
{
    MiniportAdapter* a = Boot(8, false);
    Data().RefuseStarts({{10, std::nullopt}});
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true, 1, u"u", u"p"));
    BeginConnect(a, r, true, kConnection);
    EXPECT_EQ(Step(a, r), kRpxHandlerError);
    EXPECT_EQ(r.Context()->uStatus, WWAN_STATUS_INVALID_USER_NAME_PWD);
    EXPECT_EQ(a->ConnectionId, 0u);
    EXPECT_TRUE(QueuedIds(a, r).empty());
}

TEST_F(DataSessionTest, CredentialsWithoutAProtocolAreRetriedOnceWithoutAuthentication)
{
    struct Case
    {
        const char* name;
        std::vector<pd::StartRefusal> refusals;
        NTSTATUS status;
        size_t starts;
    };
    const Case cases[] = {
        {"retry connects", {{14, uint16_t(1013)}}, WWAN_STATUS_SUCCESS, 2},
        {"retry refused too", {{14, uint16_t(1013)}, {14, uint16_t(1013)}}, WWAN_STATUS_FAILURE, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* a = Boot(8, false);
        // The modem collects starts across the cases, so the starts of a case are counted from
        // this mark.
        size_t before = Data().Starts().size();
        Data().RefuseStarts(c.refusals);
        DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true, 0, u"user", u"pw"));
        BeginConnect(a, r, true, kConnection);
        // Authentication type 0 together with a user name and password gives selector 3, the one
        // setting here from which a retry follows.
        ASSERT_EQ(a->AuthSelector, 3);
        // The first answer is an error, yet the record is not finished: the handler has queued
        // another start on it.
        EXPECT_EQ(Step(a, r), kRpxHandlerError);
        EXPECT_EQ(QueuedIds(a, r), std::vector<USHORT>{kRpxPdStartNetwork});
        Step(a, r);
        EXPECT_TRUE(QueuedIds(a, r).empty());
        std::vector<pd::StartRequest> starts = Data().Starts();
        ASSERT_EQ(starts.size() - before, c.starts);
        EXPECT_EQ(starts[before].authentication, uint8_t(3));
        // The retry changes the authentication to 0 and still sends the user name.
        EXPECT_EQ(starts[before + 1].authentication, uint8_t(0));
        EXPECT_EQ(starts[before + 1].userName, std::string("user"));
        EXPECT_EQ(r.Context()->uStatus, c.status);
        // The selector stays at 0 after the retry. In the second case that second refusal leaves
        // the queue empty instead of starting a loop.
        EXPECT_EQ(a->AuthSelector, 0);
        Drain(a);
    }
}

TEST_F(DataSessionTest, ProtocolsAndCredentialsGoOutAsEightBitTextsAndNeverIntoTheTrace)
{
    WppInitTracing(driver_, nullptr);
    // Opened before the boot with every flag and the most detailed level, so messages from the
    // whole connect are captured.
    sim::trace::Session trace(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    MiniportAdapter* a = Boot();
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState,
                 ContextInput(kConnection, true, 2, u"alice", u"s3cr3t-Passw0rd", u"apn.example"));
    Connect(a, r);
    // The default boot has a second client, so the texts are checked in the IPv4 start and in the
    // IPv6 start.
    ASSERT_EQ(Data().Starts().size(), 2u);
    for (const pd::StartRequest& start : Data().Starts())
    {
        EXPECT_EQ(start.authentication, uint8_t(2));
        EXPECT_EQ(start.userName, std::string("alice"));
        EXPECT_EQ(start.password, std::string("s3cr3t-Passw0rd"));
        EXPECT_EQ(start.accessString, std::string("apn.example"));
    }
    // Without this check the two searches below would also pass if tracing had captured nothing.
    EXPECT_GT(sim::trace::Captured().size(), 0u);
    EXPECT_FALSE(sim::trace::Contains("s3cr3t"));
    EXPECT_FALSE(sim::trace::Contains("alice"));
    WppCleanupTracing(driver_);
}

TEST_F(DataSessionTest, UnterminatedContextTextsStopAtTheirField)
{
    MiniportAdapter* a = Boot(8, false);
    // Every character of the access string, user name and password fields set, no terminator.
    std::u16string apn(WWAN_ACCESSSTRING_LEN, u'a');
    std::u16string user(WWAN_USERNAME_LEN, u'u');
    std::u16string password(WWAN_PASSWORD_LEN, u'p');
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true, 1, user, password, apn));
    BeginConnect(a, r, true, kConnection);
    Step(a, r);
    ASSERT_EQ(Data().Starts().size(), 1u);
    // The field's full length goes out, with no character given up for a terminator. A reader
    // looking just for a terminator would run on into the bytes behind the field.
    EXPECT_EQ(Data().Starts()[0].accessString, std::string(WWAN_ACCESSSTRING_LEN, 'a'));
    EXPECT_EQ(Data().Starts()[0].userName, std::string(WWAN_USERNAME_LEN, 'u'));
    EXPECT_EQ(Data().Starts()[0].password, std::string(WWAN_PASSWORD_LEN, 'p'));
}

TEST_F(DataSessionTest, RequestsOfASessionWithoutAClientAreNotBuilt)
{
    MiniportAdapter* a = Boot(9, false);
    // Family 6 needs a second client, and this adapter was booted without one, so the lookup
    // returns 0 and the start and stop builders write nothing.
    a->ConnectFamily = 6;
    EXPECT_EQ(MPRPX_DataSessionClientId(a), 0);
    UCHAR message[kRpxMessageArea] = {};
    message[kRpxEnvelopeClientId] = a->ClientId[RpxServiceData];
    EXPECT_EQ(MPRPX_BuildDataStartNetworkTlv(a, nullptr, message), 0);
    EXPECT_EQ(MPRPX_BuildDataStopNetworkTlv(a, nullptr, message), 0);
    EXPECT_EQ(RpxGet16(message + kRpxTlvLengthOffset), 0);
    a->ConnectFamily = 4;
    EXPECT_EQ(MPRPX_DataSessionClientId(a), a->ClientId[RpxServiceData]);
    // The second client's status query keeps the adapter's id without a second client.
    EXPECT_EQ(MPRPX_BuildDataStatusOnSecondClient(a, nullptr, message), 0);
    EXPECT_EQ(message[kRpxEnvelopeClientId], a->ClientId[RpxServiceData]);
    // And a second client that holds no id yet does not count.
    ControlRecord* second = AddSecondClient(a);
    // Kept so the same client can be tested without an id and then with it again.
    UCHAR id = second->ClientId;
    second->ClientId = 0;
    a->ConnectFamily = 6;
    EXPECT_EQ(MPRPX_DataSessionClientId(a), 0);
    second->ClientId = id;
    EXPECT_EQ(MPRPX_DataSessionClientId(a), id);
    // The status query has no TLVs, so the builder returns 0 with or without a second client. Its
    // effect is the client id it puts into the envelope.
    EXPECT_EQ(MPRPX_BuildDataStatusOnSecondClient(a, nullptr, message), 0);
    EXPECT_EQ(message[kRpxEnvelopeClientId], id);
}

TEST_F(DataSessionTest, AStopRefusedReportsTheContextNotActivated)
{
    MiniportAdapter* a = Boot(8, false);
    DataRecord r(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, true));
    Connect(a, r);
    // The stop will name a handle the modem did not give out, which makes it refuse the request
    // while the real session stays up.
    a->Ipv4DataHandle += 1; // not the modem's
    DataRecord s(OID_WWAN_CONNECT, kReqSizeContextState, ContextInput(kConnection, false));
    BeginConnect(a, s, false, kConnection);
    EXPECT_EQ(Step(a, s), kRpxHandlerError);
    EXPECT_EQ(s.Context()->uStatus, WWAN_STATUS_CONTEXT_NOT_ACTIVATED);
    // A refused stop must not forget the session: the call still counts as up and the handle is
    // kept.
    EXPECT_EQ(a->DataCallUp, 1u);
    EXPECT_NE(a->Ipv4DataHandle, 0u);
}

TEST_F(DataSessionTest, ThroughTheDispatcherTheStartAnswerEndsTheConnectChain)
{
    MiniportAdapter* a = Boot(8, false, Pumping);
    // Counted before the record is taken, so the equal count at the end shows that the record went
    // back to the free list.
    size_t free = FreeRecords(a);
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_CONNECT, true, ContextInput(kConnection, true));
    ASSERT_NE(r, nullptr);
    // As the plan and the network-access engine leave it: the context-state indication prepared,
    // connect family 4, the start queued on the record and handed to the control queue.
    r->CompletionMode = kMpOidCompleteByIndication;
    r->IndicationStatusCode = NDIS_STATUS_WWAN_CONTEXT_STATE;
    r->IndicationSize = kReqSizeContextState;
    r->IndicationBuffer = ExAllocatePoolWithTag(NonPagedPool, kReqIndicationBufferSize, kMpTagGeneral);
    ASSERT_NE(r->IndicationBuffer, nullptr);
    // ExAllocatePoolWithTag does not clear the memory, and the buffer is to start out empty like a
    // prepared indication.
    RtlZeroMemory(r->IndicationBuffer, kReqIndicationBufferSize);
    a->ConnectFamily = 4;
    a->ConnectionId = kConnection;
    ASSERT_NE(MPRPX_QueueRequest(a, r, RpxServiceData, kRpxPdStartNetwork, MPRPX_BuildDataStartNetworkTlv, 0), 0u);
    KIRQL irql;
    // The lock is held while the request is read from the record's queue and handed over, so the
    // record's queue cannot change in between.
    KeAcquireSpinLock(&a->OidRecordLock, &irql);
    RpxRequestRecord* start = CONTAINING_RECORD(r->RequestQueue.Flink, RpxRequestRecord, Link);
    EXPECT_EQ(MPUSB_QueueRequestMessage(a, start->Message, start->MessageLength, r), STATUS_PENDING);
    KeReleaseSpinLock(&a->OidRecordLock, irql);

    // Completion happens outside this thread, so the test waits for the record to be released and
    // does not read its contents afterwards.
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return !InUse(a, r); }));
    // The connected indication is separate from the start answer that ended the record, so it is
    // taken in before Ipv4Up and the worker signal are checked.
    Drain(a);
    EXPECT_EQ(FreeRecords(a), free);
    EXPECT_EQ(a->DataCallUp, 1u);
    EXPECT_NE(a->Ipv4DataHandle, 0u);
    EXPECT_EQ(a->Ipv4Up, 1u);
    EXPECT_TRUE(Signalled(a, MpWorkerConnectV4));
}

TEST_F(DataSessionTest, ARecordOfAnotherOidFails)
{
    MiniportAdapter* a = Boot(8, false);
    DataRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
    // Set by hand because BeginConnect is not used here, and the start builder needs a family to
    // choose the client.
    a->ConnectFamily = 4;
    ASSERT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceData, kRpxPdStartNetwork, MPRPX_BuildDataStartNetworkTlv, 0),
              0u);
    Step(a, r);
    // The start handler completes only connect records, so a registration record ends as a failure
    // whatever the modem answered.
    EXPECT_EQ(r.record()->CompletionStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.U32At(4), 0u); // the indication was left alone
    Drain(a);
}

} // namespace
} // namespace rpxtest
