// OID_WWAN_REGISTER_STATE set: the gate, the register and system-selection requests, parking, and
// the end by the modem's indication or by the deferred network request timer, in both dialects.
#include "reg_fixture.h"

namespace rpxtest
{
namespace
{

namespace nas = sim::modem::rpx;
using sim::modem::rpx::Registration;

constexpr size_t kOther = 1; // "Other Mobile" (310 410), GSM only in the built-in list

// Time on the simulated clock, in the unit of sim::clock::kSecond. The tests measure parking and
// retry waits as differences between two readings.
LONGLONG Now()
{
    return sim::clock::SinceBoot();
}

// Helpers shared by the tests that run in both dialects and by those further down that fix the
// serving-system dialect. They read dialect_, so they follow whichever dialect is in use.
class RegSetTest : public RegTest
{
  protected:
    // The modem roams on the other network, so that an automatic registration changes something.
    void RoamOnOther()
    {
        nas::ServingState s = Nas().serving();
        s.network = kOther;
        s.radio = 4;
        s.roaming = true;
        Nas().SetServing(s);
        (void)TakeIndications();
    }
    // The indication of the dialect among those the modem raised, or empty.
    Bytes ServingIndication()
    {
        // The system-information dialect has a separate message id for its indication. In the
        // serving-system dialect, the indication carries the same id as the request.
        USHORT wanted = dialect_ == Dialect::SystemInfo ? kRpxNetSystemInfoIndication : kRpxNetServingSystem;
        // Taking the indications removes them from the modem, so those that do not match are lost.
        // The match is returned as a copy, because the list is gone after the loop.
        for (const Bytes& b : TakeIndications())
            if (RpxGet16(b.data() + kRpxMessageIdOffset) == wanted)
                return b;
        return {};
    }
    // Waits until the record has a request queued again, which is how a test sees that the timer
    // has picked up a parked set. Returns false if that does not happen within the timeout.
    bool WaitQueued(MiniportAdapter* a, RegRecord& r, LONGLONG timeout)
    {
        return WaitFor([&] { return !QueuedIds(a, r).empty(); }, timeout);
    }
    // Messages of an automatic set up to the point where it is parked. Band information comes
    // first in both dialects. One system-selection request then does what takes a register and a
    // technology-preference request in the other.
    std::vector<USHORT> AutomaticPath() const
    {
        if (dialect_ == Dialect::SystemInfo)
            return {kRpxNetRfBandInfo, kRpxNetSystemSelection};
        return {kRpxNetRfBandInfo, kRpxNetRegister, kRpxNetTechPreference};
    }
};

// Adds the dialect as a parameter to the same helpers.
class RegSetDialectTest : public RegSetTest, public ::testing::WithParamInterface<Dialect>
{
};

TEST_P(RegSetDialectTest, AutomaticSetIsParkedUntilTheModemReportsTheRegistration)
{
    MiniportAdapter* a = Boot(GetParam());
    if (GetParam() == Dialect::SystemInfo)
        RegisterIndications(a);
    // This also throws away the indications raised so far, so the one awaited below can only come
    // from the set itself.
    RoamOnOther();
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(WwanRegisterActionAutomatic, u"", 0x1F));
    Start(a, r, kRpxNetRfBandInfo);
    UCHAR last = 0;
    EXPECT_EQ(Run(a, r, &last), AutomaticPath());
    // KeepRecord means that the request is not finished although nothing is queued any more: the
    // adapter holds on to the record until an indication or the timer ends it.
    EXPECT_EQ(last, kRpxHandlerKeepRecord);
    EXPECT_EQ(Parked(a), r.record());
    EXPECT_EQ(a->RegisterMode, (ULONG)WwanRegisterModeAutomatic);
    ASSERT_TRUE(Nas().LastRegister().has_value());
    EXPECT_FALSE(Nas().LastRegister()->manual);

    // The modem registers after its delay and says so.
    LONGLONG start = Now();
    Bytes indication;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            // The condition is tried repeatedly, and each try takes indications away from the
            // modem. Once one is found it must be kept and not fetched again.
            if (indication.empty())
                indication = ServingIndication();
            return !indication.empty();
        },
        5 * sim::clock::kSecond));
    // The lower bound shows that the report followed the modem's delayed registration and was not
    // already waiting when the set was parked.
    EXPECT_GE(Now() - start, 2 * sim::clock::kSecond);
    // No request is outstanding here. The indication alone completes the parked record, fills in
    // its state and clears the adapter's pointer to it.
    EXPECT_EQ(Dispatch(a, indication, &r, true), kRpxHandlerDone);
    EXPECT_EQ(Parked(a), nullptr);
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateHome);
}

// The modem does register during the wait, but this test dispatches no indication to the driver,
// so only the timer can bring the set to an end.
TEST_P(RegSetDialectTest, ParkedSetWithoutAReportIsAskedAgainByTheTimer)
{
    MiniportAdapter* a = Boot(GetParam(), kMpNetworkFamily3gpp, 2000, false);
    RoamOnOther();
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(WwanRegisterActionAutomatic, u"", 0x1F));
    Start(a, r, kRpxNetRfBandInfo);
    EXPECT_EQ(Run(a, r), AutomaticPath());
    ASSERT_EQ(Parked(a), r.record());
    LONGLONG parkedAt = Now();
    ASSERT_TRUE(WaitQueued(a, r, 40 * sim::clock::kSecond));
    LONGLONG waited = Now() - parkedAt;
    // The parking time depends on the dialect: 30 seconds with system information and 10 with the
    // serving system. The wait must end within one second after that, and the 40-second limit
    // above leaves room for both.
    LONGLONG park = GetParam() == Dialect::SystemInfo ? 30 : 10;
    EXPECT_GE(waited, park * sim::clock::kSecond);
    EXPECT_LT(waited, (park + 1) * sim::clock::kSecond);
    // The timer takes the record out of its parked place before the query runs, so the record is
    // not parked and queued at the same time.
    EXPECT_EQ(Parked(a), nullptr);
    EXPECT_EQ(QueuedIds(a, r), (std::vector<USHORT>{Query()}));
    // The query's answer ends the set with what the modem now serves.
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{Query(), kRpxNetPlmnName}));
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateHome);
    EXPECT_EQ(WideText(reg->RegistrationState.ProviderName, WWAN_PROVIDERNAME_LEN), u"Sorv Net");
}

TEST_P(RegSetDialectTest, SecondSetWhileOneIsParkedIsRefusedBeforeTheModemIsAsked)
{
    MiniportAdapter* a = Boot(GetParam(), kMpNetworkFamily3gpp, 2000, false);
    RoamOnOther();
    RegRecord first(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState,
                    RegisterInput(WwanRegisterActionAutomatic, u"", 0x1F));
    Start(a, first, kRpxNetRfBandInfo);
    Run(a, first);
    ASSERT_EQ(Parked(a), first.record());
    // Taken after the first set has registered, so an unchanged count later proves that the second
    // set did not reach the modem.
    uint32_t registrations = Nas().counters().registrations;

    RegRecord second(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState,
                     RegisterInput(WwanRegisterActionManual, u"310410", 0x1));
    Start(a, second, kRpxNetRfBandInfo);
    // The band-information request still goes out. The refusal comes while its answer is handled,
    // before a register or system-selection request is built.
    EXPECT_EQ(Run(a, second), (std::vector<USHORT>{kRpxNetRfBandInfo}));
    EXPECT_EQ(second.uStatus(), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(Nas().counters().registrations, registrations);
    EXPECT_EQ(Parked(a), first.record()); // the first one still waits for its answer
    // The adapter still points at the local record first. It has to let go before that record goes
    // out of scope, or the timer could later work on a dead object.
    Unpark(a);
}

TEST_P(RegSetDialectTest, GateRefusesWhatCannotBeRegistered)
{
    // The middle fields are written to the adapter before the set starts. The last two are the
    // uStatus and the RegisterState expected in the refused record.
    struct Case
    {
        const char* name;
        UCHAR family;
        ULONG sim;
        ULONG dataCall;
        ULONG suspended;
        Bytes input;
        ULONG status;
        ULONG registerState;
    };
    // Each row breaks one condition and keeps the others good. Only the suspended network reports
    // a deregistered state, while the other refusals leave it at 0. The bad provider ids differ in
    // kind: 3104A0 has a valid length but a letter in it, and 3104 has four digits where the
    // shortest id has five.
    const Case cases[] = {
        {"manual on 3GPP2", kMpNetworkFamily3gpp2, MpSimReady, 0, 0, RegisterInput(1, u"310410", 0x1),
         (ULONG)WWAN_STATUS_NO_DEVICE_SUPPORT, 0},
        {"SIM not ready", kMpNetworkFamily3gpp, MpSimPinRequired, 0, 0, RegisterInput(0), (ULONG)WWAN_STATUS_FAILURE,
         0},
        {"data call up", kMpNetworkFamily3gpp, MpSimReady, 1, 0, RegisterInput(0), (ULONG)WWAN_STATUS_BUSY, 0},
        {"network suspended", kMpNetworkFamily3gpp, MpSimReady, 0, 1, RegisterInput(0), (ULONG)WWAN_STATUS_FAILURE,
         WwanRegisterStateDeregistered},
        {"no 3GPP class", kMpNetworkFamily3gpp, MpSimReady, 0, 0, RegisterInput(0, u"", 0x10000),
         (ULONG)STATUS_UNSUCCESSFUL, 0},
        {"provider id with a letter", kMpNetworkFamily3gpp, MpSimReady, 0, 0, RegisterInput(1, u"3104A0", 0x1),
         (ULONG)WWAN_STATUS_INVALID_PARAMETERS, 0},
        {"provider id too short", kMpNetworkFamily3gpp, MpSimReady, 0, 0, RegisterInput(1, u"3104", 0x1),
         (ULONG)WWAN_STATUS_INVALID_PARAMETERS, 0},
        {"input too short", kMpNetworkFamily3gpp, MpSimReady, 0, 0, Bytes(12, 0), (ULONG)WWAN_STATUS_INVALID_PARAMETERS,
         0},
    };
    MiniportAdapter* a = Boot(GetParam());
    a->NetworkRejectCause = 15;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a->NetworkFamily = c.family;
        a->SimCondition = c.sim;
        a->DataCallUp = c.dataCall;
        a->ServingNetworkSuspended = c.suspended;
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, c.input);
        Start(a, r, kRpxNetRfBandInfo);
        // The gate acts on the answer to the band-information request, so each refused set asks
        // for exactly that and nothing more.
        EXPECT_EQ(Run(a, r), (std::vector<USHORT>{kRpxNetRfBandInfo}));
        EXPECT_EQ(r.uStatus(), c.status);
        EXPECT_EQ((ULONG)r.As<NDIS_WWAN_REGISTRATION_STATE>()->RegistrationState.RegisterState, c.registerState);
        if (c.sim != MpSimReady)
        {
            EXPECT_EQ(r.As<NDIS_WWAN_REGISTRATION_STATE>()->RegistrationState.uNwError, 15u);
        }
    }
    // Checked after the loop, since the count covers all rows together: not one of them may have
    // led to a registration.
    EXPECT_EQ(Nas().counters().registrations, 0u);
}

TEST_P(RegSetDialectTest, RegisterErrorsOfTheModem)
{
    struct Case
    {
        const char* name;
        USHORT error;
        ULONG sim;
        ULONG status;
    };
    const Case cases[] = {
        {"invalid argument", 32, MpSimReady, (ULONG)WWAN_STATUS_INVALID_PARAMETERS},
        {"not visible", 13, MpSimReady, (ULONG)WWAN_STATUS_PROVIDER_NOT_VISIBLE},
        {"other", 40, MpSimReady, (ULONG)WWAN_STATUS_FAILURE},
    };
    MiniportAdapter* a = Boot(GetParam());
    // The message that carries the registration in this dialect, and so the one that has to fail.
    // A manual set sends it directly after the band information.
    USHORT message = GetParam() == Dialect::SystemInfo ? kRpxNetSystemSelection : kRpxNetRegister;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Nas().Script(message, {false, c.error, {}, 1});
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(1, u"310410", 0x1));
        Start(a, r, kRpxNetRfBandInfo);
        UCHAR last = 0;
        EXPECT_EQ(Run(a, r, &last), (std::vector<USHORT>{kRpxNetRfBandInfo, message}));
        EXPECT_EQ(last, kRpxHandlerError);
        EXPECT_EQ(r.uStatus(), c.status);
        // A failed registration must not leave the record parked, because the gate would then
        // refuse the set of the next row.
        EXPECT_EQ(Parked(a), nullptr);
    }
    // "No effect" counts as accepted: the set waits for the network.
    Nas().Script(message, {false, 26, {}, 1});
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(1, u"310410", 0x1));
    Start(a, r, kRpxNetRfBandInfo);
    UCHAR last = 0;
    Run(a, r, &last);
    EXPECT_EQ(last, kRpxHandlerKeepRecord);
    EXPECT_EQ(Parked(a), r.record());
    Unpark(a);
}

TEST_P(RegSetDialectTest, BusyAnswerToTheTimersQueryIsAskedAgainAfterTheWait)
{
    MiniportAdapter* a = Boot(GetParam(), kMpNetworkFamily3gpp, 2000, false);
    RoamOnOther();
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(WwanRegisterActionAutomatic, u"", 0x1F));
    Start(a, r, kRpxNetRfBandInfo);
    Run(a, r);
    ASSERT_TRUE(WaitQueued(a, r, 40 * sim::clock::kSecond));
    // Scripted only now, when the timer has queued its query, and for one answer, so the repeated
    // query gets the modem's real state.
    Nas().Script(Query(), {false, 74, {}, 1});
    LONGLONG before = Now();
    // Step handles a single message. Its result is an error, yet the record is not finished: the
    // same query is queued again. A plain query ends at once on the same busy code, 74.
    EXPECT_EQ(Step(a, r), kRpxHandlerError);
    // The five seconds pass inside the Step call, so the wait is part of handling the busy answer
    // and comes before the query is queued again.
    EXPECT_GE(Now() - before, 5 * sim::clock::kSecond);
    EXPECT_EQ(QueuedIds(a, r), (std::vector<USHORT>{Query()}));
    Run(a, r);
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(r.As<NDIS_WWAN_REGISTRATION_STATE>()->RegistrationState.RegisterState, WwanRegisterStateHome);
}

INSTANTIATE_TEST_SUITE_P(BothDialects, RegSetDialectTest,
                         ::testing::Values(Dialect::ServingSystem, Dialect::SystemInfo), DialectName);

// Serving-system dialect: the radio of a manual registration and the retry on GSM.
TEST_F(RegSetTest, ManualRegistrationRadioFollowsTheDataClass)
{
    struct Case
    {
        ULONG dataClass;
        UCHAR radio;
    };
    MiniportAdapter* a = Boot(Dialect::ServingSystem, kMpNetworkFamily3gpp, 2000, false);
    // In these cases 0x4 decides first: 0x5 and 0x3F both give radio 5, even though 0x3F also
    // contains 0x20. Without 0x4, the 0x20 bit gives 8, as in 0x21, and 0x1 alone gives 4.
    for (const Case& c : {Case{0x1, 4}, Case{0x5, 5}, Case{0x20, 8}, Case{0x21, 8}, Case{0x3F, 5}})
    {
        SCOPED_TRACE(c.dataClass);
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(1, u"310410", c.dataClass));
        Start(a, r, kRpxNetRfBandInfo);
        UCHAR last = 0;
        EXPECT_EQ(Run(a, r, &last), (std::vector<USHORT>{kRpxNetRfBandInfo, kRpxNetRegister}));
        EXPECT_EQ(last, kRpxHandlerKeepRecord);
        ASSERT_TRUE(Nas().LastRegister().has_value());
        EXPECT_EQ(Nas().LastRegister()->radio, c.radio);
        EXPECT_EQ(Nas().LastRegister()->mcc, 310);
        EXPECT_EQ(Nas().LastRegister()->mnc, 410);
        EXPECT_EQ(a->RegisterMode, (ULONG)WwanRegisterModeManual);
        // Each round uses the same adapter. A record left parked would make the gate refuse the
        // next set, and it would also outlive its own scope.
        Unpark(a);
        Nas().SetServing(Nas().serving()); // forget the pending change
    }
}

TEST_F(RegSetTest, ManualRegistrationTriesGsmOnceMoreBeforeItGivesUp)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem, kMpNetworkFamily3gpp, 2000, false);
    // UMTS asked for, but the network only has GSM: the first try fails, the second registers.
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(1, u"310410", 0x5));
    Start(a, r, kRpxNetRfBandInfo);
    Run(a, r);
    EXPECT_EQ(Nas().LastRegister()->radio, 5);
    ASSERT_TRUE(WaitQueued(a, r, 15 * sim::clock::kSecond));
    // The timer's query finds the modem not on the requested network, so the set is not ended but
    // registers again with radio 4 and is parked a second time.
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{kRpxNetServingSystem, kRpxNetRegister}));
    EXPECT_EQ(Nas().LastRegister()->radio, 4);
    // The adapter remembers the radio of the latest try. That is how the next failed query can
    // tell that GSM has already had its turn.
    EXPECT_EQ(a->ManualRegisterRadio, 4u);
    ASSERT_TRUE(WaitQueued(a, r, 15 * sim::clock::kSecond));
    Run(a, r);
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateRoaming);
    EXPECT_EQ(reg->RegistrationState.RegisterMode, WwanRegisterModeManual);

    // A forbidden network registers on neither radio: provider not visible, with its id.
    std::vector<sim::modem::NetworkEntry> networks = Nas().networks();
    networks[kOther].forbidden = true;
    Nas().SetNetworks(networks);
    // The first half left the modem roaming on the very network asked for next. It is put back on
    // its home network, or the second set would look successful from the start.
    nas::ServingState s = Nas().serving();
    s.network = 0;
    s.radio = 5;
    s.roaming = false;
    Nas().SetServing(s);
    a->NetworkRejectCause = 13;
    RegRecord f(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(1, u"310410", 0x5));
    Start(a, f, kRpxNetRfBandInfo);
    Run(a, f);
    ASSERT_TRUE(WaitQueued(a, f, 15 * sim::clock::kSecond));
    Run(a, f); // query, then the retry on GSM
    ASSERT_TRUE(WaitQueued(a, f, 15 * sim::clock::kSecond));
    // Just the query this time and no third registration: both radios have been tried, so its
    // answer ends the set.
    EXPECT_EQ(Run(a, f), (std::vector<USHORT>{kRpxNetServingSystem}));
    auto* failed = f.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(f.uStatus(), (ULONG)WWAN_STATUS_PROVIDER_NOT_VISIBLE);
    // The id comes from the set's own input. The modem is on 310260 at this point, so reporting
    // the serving network would give a different text.
    EXPECT_EQ(WideText(failed->RegistrationState.ProviderId, WWAN_PROVIDERID_LEN), u"310410");
    EXPECT_EQ(failed->RegistrationState.RegisterState, WwanRegisterStateDeregistered);
    EXPECT_EQ(failed->RegistrationState.uNwError, 13u);
    EXPECT_EQ(a->PacketServiceState, (ULONG)kMpPacketServiceDetached);
}

TEST_F(RegSetTest, AutomaticRegistrationAsksForTheTechnologyOfItsDataClass)
{
    struct Case
    {
        ULONG dataClass;
        uint16_t preference;
    };
    MiniportAdapter* a = Boot(Dialect::ServingSystem, kMpNetworkFamily3gpp, 2000, false);
    // 0x23 is 0x3 with 0x20 added and gives 34, the same as 0x20 alone, so that bit outweighs the
    // lower two. 0x3F contains all the bits used in the other rows and gives 0, not 34.
    for (const Case& c : {Case{0x20, 34}, Case{0x3F, 0}, Case{0x1C, 10}, Case{0x3, 6}, Case{0x23, 34}})
    {
        SCOPED_TRACE(c.dataClass);
        RoamOnOther();
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, RegisterInput(0, u"", c.dataClass));
        Start(a, r, kRpxNetRfBandInfo);
        UCHAR last = 0;
        EXPECT_EQ(Run(a, r, &last), (std::vector<USHORT>{kRpxNetRfBandInfo, kRpxNetRegister, kRpxNetTechPreference}));
        EXPECT_EQ(last, kRpxHandlerKeepRecord);
        EXPECT_EQ(Nas().TechPreference(), c.preference);
        Unpark(a);
    }
}

// The request TLVs as they go out.
TEST_F(RegSetTest, RegisterAndSystemSelectionTlvs)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem);
    // The builders are called directly and no modem takes part. radioBefore is the radio an
    // earlier try left on the adapter, and tlvs are the exact bytes expected.
    struct Case
    {
        const char* name;
        PRPX_TLV_BUILDER builder;
        Bytes input;
        ULONG radioBefore;
        Bytes tlvs;
    };
    // Numbers go out low byte first: 310 is 0x0136 and appears as 36 01, and 260 is 0x0104 and
    // appears as 04 01. The two manual UMTS registrations use the same data class, but radio 5
    // already tried turns the radio byte from 05 into 04.
    const Case cases[] = {
        {"register automatic", MPRPX_BuildNetRegisterTlv, RegisterInput(0), 0, {0x01, 0x01, 0x00, 0x01}},
        {"register manual, UMTS", MPRPX_BuildNetRegisterTlv, RegisterInput(1, u"31026", 0x4), 0,
         {0x01, 0x01, 0x00, 0x02, 0x10, 0x05, 0x00, 0x36, 0x01, 0x1A, 0x00, 0x05, 0x11, 0x01, 0x00, 0x01}},
        {"register manual, radio already tried", MPRPX_BuildNetRegisterTlv, RegisterInput(1, u"310260", 0x4), 5,
         {0x01, 0x01, 0x00, 0x02, 0x10, 0x05, 0x00, 0x36, 0x01, 0x04, 0x01, 0x04, 0x11, 0x01, 0x00, 0x01}},
        {"selection automatic", MPRPX_BuildNetSystemSelectionTlv, RegisterInput(0), 0,
         {0x11, 0x02, 0x00, 0xFF, 0xFF, 0x16, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"selection manual, UMTS", MPRPX_BuildNetSystemSelectionTlv, RegisterInput(1, u"310410", 0x8), 0,
         {0x11, 0x02, 0x00, 0x18, 0x00, 0x16, 0x05, 0x00, 0x01, 0x36, 0x01, 0x9A, 0x01}},
        {"selection manual, GSM", MPRPX_BuildNetSystemSelectionTlv, RegisterInput(1, u"310410", 0x2), 0,
         {0x11, 0x02, 0x00, 0x04, 0x00, 0x16, 0x05, 0x00, 0x01, 0x36, 0x01, 0x9A, 0x01}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Written for each row, because the register builder chooses its radio from this field and
        // a value from the row before would change the result.
        a->ManualRegisterRadio = c.radioBefore;
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState, c.input);
        UCHAR message[64] = {};
        USHORT n = c.builder(a, r.record(), message);
        // The returned size counts the TLVs alone, without the four bytes in front of them. The
        // longest case has 16, so 20 of the 64 bytes are used. A wrong size stops the test before
        // that many bytes are compared.
        ASSERT_EQ(n, c.tlvs.size());
        // The same size is stored in the message at offset 2, and the TLVs start at offset 4.
        EXPECT_EQ(RpxGet16(message + 2), n);
        EXPECT_EQ(Bytes(message + 4, message + 4 + n), c.tlvs);
    }
}

} // namespace
} // namespace rpxtest
