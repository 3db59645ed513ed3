// OID_WWAN_REGISTER_STATE query and OID_WWAN_HOME_PROVIDER in both dialects, answered by the
// modem model's network-access service.
#include "reg_fixture.h"

namespace rpxtest
{
namespace
{

namespace nas = sim::modem::rpx;
using sim::modem::rpx::Registration;

// Expected uStatus of an answered query. It only says that the query worked: the test with an
// unregistered modem expects 0 as well, and the registration itself is read from RegisterState.
constexpr ULONG kRegistered = 0;
constexpr size_t kOther = 1; // "Other Mobile" of the built-in network list

std::u16string IdOf(NDIS_WWAN_REGISTRATION_STATE* r)
{
    return WideText(r->RegistrationState.ProviderId, WWAN_PROVIDERID_LEN);
}
std::u16string NameOf(NDIS_WWAN_REGISTRATION_STATE* r)
{
    return WideText(r->RegistrationState.ProviderName, WWAN_PROVIDERNAME_LEN);
}

// One query takes two messages. The dialect's own serving message gives the state and the network
// id, and because a network is serving, a second request fetches its name before the record is
// finished.
TEST_P(RegDialectTest, RegisteredOnHomeAsksForTheNetworkName)
{
    MiniportAdapter* a = Boot(GetParam());
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
    // Start queues the first message for the record. Run then works through the queue and returns
    // the message ids in the order they were asked, so the list also proves that nothing else went
    // out.
    Start(a, r, Query());
    std::vector<USHORT> ids = Run(a, r);
    EXPECT_EQ(ids, (std::vector<USHORT>{Query(), kRpxNetPlmnName}));
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(r.uStatus(), kRegistered);
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateHome);
    EXPECT_EQ(reg->RegistrationState.RegisterMode, WwanRegisterModeAutomatic);
    EXPECT_EQ(IdOf(reg), u"310260");
    EXPECT_EQ(NameOf(reg), u"Sorv Net");
    EXPECT_EQ(a->RegistrationCode, kMpRegistrationRegistered);
}

TEST_P(RegDialectTest, RoamingOnAnotherNetworkIsReportedAsRoaming)
{
    MiniportAdapter* a = Boot(GetParam());
    // The current state is copied and put back whole, so the fields not named here keep the values
    // they had after boot.
    nas::ServingState s = Nas().serving();
    s.network = kOther;
    s.radio = 4;
    s.roaming = true;
    // Changing the serving state can make the modem raise indications. They are dropped before the
    // query starts, so that what follows comes from the query's own answers.
    Nas().SetServing(s);
    (void)TakeIndications();
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
    Start(a, r, Query());
    Run(a, r);
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateRoaming);
    EXPECT_EQ(IdOf(reg), u"310410");
    EXPECT_EQ(NameOf(reg), u"Other Mobile");
}

TEST_P(RegDialectTest, NotRegisteredClearsTheNameAndReportsTheRejectCause)
{
    MiniportAdapter* a = Boot(GetParam());
    // The reject cause is kept on the adapter and not taken from this answer. The 11 set here must
    // come back unchanged as uNwError.
    a->NetworkRejectCause = 11;
    nas::ServingState s = Nas().serving();
    s.registration = Registration::NotRegistered;
    // Without a network there is no id to look up, which is why the name request is left out and
    // the name field has to be empty.
    s.network.reset();
    Nas().SetServing(s);
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
    Start(a, r, Query());
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{Query()})); // no name lookup
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(r.uStatus(), kRegistered);
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateDeregistered);
    EXPECT_EQ(NameOf(reg), u"");
    EXPECT_EQ(reg->RegistrationState.uNwError, 11u);
}

// Error answers of the query by the SIM's condition and the radio.
TEST_P(RegDialectTest, ErrorAnswersFollowTheSimLadder)
{
    // The sim, lock and radio values are written to the adapter, error is the code the modem is
    // made to answer with, and status is the uStatus that the pair must give.
    struct Case
    {
        const char* name;
        ULONG sim;
        ULONG lock;
        ULONG radio;
        USHORT error;
        ULONG status;
    };
    // The SIM's condition outranks the modem's error: code 40 gives a different status for each
    // SIM state, and a SIM that is ready but locked counts as PIN required. Once the SIM is ready,
    // a radio that is off or a busy modem (74) gives 0, and what is left is a plain failure. Busy
    // does not hide a SIM problem: 74 with an uninitialised SIM still reports NOT_INITIALIZED.
    const Case cases[] = {
        {"not initialised", MpSimNotInitialised, 0, kMpRadioOn, 40, (ULONG)WWAN_STATUS_NOT_INITIALIZED},
        {"no SIM", MpSimNotInserted, 0, kMpRadioOn, 40, (ULONG)WWAN_STATUS_SIM_NOT_INSERTED},
        {"PIN", MpSimPinRequired, 0, kMpRadioOn, 40, (ULONG)WWAN_STATUS_PIN_REQUIRED},
        {"locked", MpSimReady, kMpPersonalizationLocked, kMpRadioOn, 40, (ULONG)WWAN_STATUS_PIN_REQUIRED},
        {"bad SIM", MpSimBad, 0, kMpRadioOn, 40, (ULONG)WWAN_STATUS_BAD_SIM},
        {"radio off", MpSimReady, 0, kMpRadioOff, 40, 0},
        {"busy modem, SIM ready", MpSimReady, 0, kMpRadioOn, 74, 0},
        {"busy modem, SIM not initialised", MpSimNotInitialised, 0, kMpRadioOn, 74,
         (ULONG)WWAN_STATUS_NOT_INITIALIZED},
        {"other error", MpSimReady, 0, kMpRadioOn, 40, (ULONG)WWAN_STATUS_FAILURE},
    };
    MiniportAdapter* a = Boot(GetParam());
    // Set once for all rows, since each error answer has to report the same stored cause, 7,
    // whatever status it ends with.
    a->NetworkRejectCause = 7;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All three conditions are written for each row because the adapter is shared, and a lock
        // or a radio that is off would otherwise carry over into the next case.
        a->SimCondition = c.sim;
        a->PersonalizationLock = c.lock;
        a->RadioCondition = c.radio;
        // The closing 1 limits the script to a single answer, so a row cannot leave an error
        // behind for the next one.
        Nas().Script(Query(), {false, c.error, {}, 1});
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
        Start(a, r, Query());
        UCHAR last = 0;
        // A query never waits for a busy modem: one answer, at once.
        EXPECT_EQ(Run(a, r, &last), (std::vector<USHORT>{Query()}));
        // The handler returns an error, yet the record is still filled in: the checks below read a
        // deregistered state and the cause from it.
        EXPECT_EQ(last, kRpxHandlerError);
        EXPECT_EQ(r.uStatus(), c.status);
        auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
        EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateDeregistered);
        EXPECT_EQ(reg->RegistrationState.uNwError, 7u);
    }
}

// The modem itself still serves its home network here. The adapter's suspended flag overrides that
// answer, so the state is deregistered and no name is asked for, while the register mode is still
// taken from the adapter.
TEST_P(RegDialectTest, SuspendedServingNetworkAnswersDeregisteredAtOnce)
{
    MiniportAdapter* a = Boot(GetParam());
    a->ServingNetworkSuspended = 1;
    a->RegisterMode = WwanRegisterModeManual;
    RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
    Start(a, r, Query());
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{Query()}));
    auto* reg = r.As<NDIS_WWAN_REGISTRATION_STATE>();
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(reg->RegistrationState.RegisterState, WwanRegisterStateDeregistered);
    EXPECT_EQ(reg->RegistrationState.RegisterMode, WwanRegisterModeManual);
}

TEST_P(RegDialectTest, HomeProviderOfA3gppModem)
{
    MiniportAdapter* a = Boot(GetParam());
    RegRecord r(OID_WWAN_HOME_PROVIDER, kReqSizeHomeProvider);
    Start(a, r, Query());
    std::vector<USHORT> ids = Run(a, r);
    // The serving-system dialect needs one step more: its first answer leads to the home-network
    // request, and the name is asked for after that.
    if (GetParam() == Dialect::ServingSystem)
        EXPECT_EQ(ids, (std::vector<USHORT>{kRpxNetServingSystem, kRpxNetHomeNetwork, kRpxNetPlmnName}));
    else // the system information gives the network: its name is asked for at once
        EXPECT_EQ(ids, (std::vector<USHORT>{kRpxNetSystemInfo, kRpxNetPlmnName}));
    auto* home = r.As<NDIS_WWAN_HOME_PROVIDER>();
    EXPECT_EQ(r.uStatus(), 0u);
    EXPECT_EQ(WideText(home->Provider.ProviderId, WWAN_PROVIDERID_LEN), u"310260");
    EXPECT_EQ(home->Provider.ProviderState, (ULONG)WWAN_PROVIDER_STATE_HOME);
    EXPECT_EQ(WideText(home->Provider.ProviderName, WWAN_PROVIDERNAME_LEN), u"Sorv Net");
}

TEST_P(RegDialectTest, HomeProviderNameFailuresReportTheReadFailureOrTheSim)
{
    MiniportAdapter* a = Boot(GetParam());
    // Code 16 fails just the name lookup. The messages before it succeed, so the status shows a
    // read failure and not a registration error.
    Nas().Script(kRpxNetPlmnName, {false, 16, {}, 0});
    RegRecord r(OID_WWAN_HOME_PROVIDER, kReqSizeHomeProvider);
    Start(a, r, Query());
    Run(a, r);
    EXPECT_EQ(r.uStatus(), (ULONG)WWAN_STATUS_READ_FAILURE);

    a->SimCondition = MpSimNotInserted;
    RegRecord second(OID_WWAN_HOME_PROVIDER, kReqSizeHomeProvider);
    // Starting at the home-network request skips the dialect's first message, so both dialects
    // take the same path. With no SIM the record ends on that answer, before the name script could
    // matter.
    Start(a, second, kRpxNetHomeNetwork);
    EXPECT_EQ(Run(a, second), (std::vector<USHORT>{kRpxNetHomeNetwork})); // no name lookup
    EXPECT_EQ(second.uStatus(), (ULONG)WWAN_STATUS_SIM_NOT_INSERTED);
}

// The home network's name in each encoding the modem uses, through the home-network and the
// network-name answers.
TEST_P(RegDialectTest, HomeProviderNamesInEveryEncoding)
{
    struct Case
    {
        const char* name;
        sim::modem::NameEncoding encoding;
    };
    MiniportAdapter* a = Boot(GetParam());
    for (const Case& c : {Case{"8-bit", sim::modem::NameEncoding::Text8}, Case{"UCS-2", sim::modem::NameEncoding::Ucs2},
                          Case{"GSM 7-bit", sim::modem::NameEncoding::Gsm7}})
    {
        SCOPED_TRACE(c.name);
        // The list is copied, entry 0 (the home network) is changed and the whole list is put
        // back, so the other networks stay as they were.
        std::vector<sim::modem::NetworkEntry> networks = Nas().networks();
        networks[0].encoding = c.encoding;
        // Ten characters are 70 bits in packed GSM 7-bit form, which is nine octets with two bits
        // to spare, and 20 bytes in UCS-2. The decoded text must be the same for each encoding.
        networks[0].name = "Home Net 5";
        Nas().SetNetworks(networks);
        RegRecord r(OID_WWAN_HOME_PROVIDER, kReqSizeHomeProvider);
        Start(a, r, Query());
        Run(a, r);
        auto* home = r.As<NDIS_WWAN_HOME_PROVIDER>();
        EXPECT_EQ(r.uStatus(), 0u);
        EXPECT_EQ(WideText(home->Provider.ProviderName, WWAN_PROVIDERNAME_LEN), u"Home Net 5");
        // Where the home-network answer was asked for, its name became the adapter's provider name.
        EXPECT_STREQ(a->ProviderName, GetParam() == Dialect::ServingSystem ? "Home Net 5" : "Carrier");
    }
}

TEST(RegHomeProviderTest, ProviderIdFormats)
{
    // Two-digit MNCs keep two digits, three-digit ones three; a 3GPP2 system id has five.
    struct Case
    {
        USHORT mcc;
        USHORT mnc;
        const char* id;
    };
    // Short numbers are padded with zeros: MCC 1 becomes 001 and MNC 5 becomes 05, which gives
    // 00105. MNC 260 does not fit two digits and is written with three.
    for (const Case& c : {Case{310, 26, "31026"}, Case{310, 260, "310260"}, Case{1, 5, "00105"}})
    {
        CHAR text[kRpxProviderIdSize] = {};
        MPRPX_FormatProviderId(c.mcc, c.mnc, text, sizeof(text));
        EXPECT_STREQ(text, c.id);
    }
}

// Not parameterised by dialect: the tests below name the serving-system dialect in their own Boot
// calls.
class RegCdmaTest : public RegTest
{
};

TEST_F(RegCdmaTest, HomeProviderOfA3gpp2ModemIsItsSystemId)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem, kMpNetworkFamily3gpp2);
    nas::ServingState s = Nas().serving();
    s.radio = 1;
    Nas().SetServing(s);
    RegRecord r(OID_WWAN_HOME_PROVIDER, kReqSizeHomeProvider);
    Start(a, r, kRpxNetServingSystem);
    // There is no name request at the end, unlike on a 3GPP modem: the home-network answer
    // supplies both the system id and the name.
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{kRpxNetServingSystem, kRpxNetHomeNetwork}));
    auto* home = r.As<NDIS_WWAN_HOME_PROVIDER>();
    EXPECT_EQ(WideText(home->Provider.ProviderId, WWAN_PROVIDERID_LEN), u"04183");
    EXPECT_EQ(WideText(home->Provider.ProviderName, WWAN_PROVIDERNAME_LEN), u"Sorv Net");
    // The home network's name becomes the adapter's provider name.
    EXPECT_STREQ(a->ProviderName, "Sorv Net");
}

// No network scan takes place. The list is made from the serving-system and home-network answers
// and has exactly one entry.
TEST_F(RegCdmaTest, VisibleProvidersOfA3gpp2ModemAreTheServingSystem)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem, kMpNetworkFamily3gpp2);
    nas::ServingState s = Nas().serving();
    s.radio = 2;
    Nas().SetServing(s);
    RegRecord r(OID_WWAN_VISIBLE_PROVIDERS, kReqSizeVisibleProviders);
    Start(a, r, kRpxNetServingSystem);
    EXPECT_EQ(Run(a, r), (std::vector<USHORT>{kRpxNetServingSystem, kRpxNetHomeNetwork}));
    auto* list = r.As<NDIS_WWAN_VISIBLE_PROVIDERS>();
    // This has to stop the test on failure, because the entry read next lies directly behind the
    // fixed part and holds data only if the count is 1.
    ASSERT_EQ(list->VisibleListHeader.ElementCount, 1u);
    auto* entry = reinterpret_cast<WWAN_PROVIDER*>(list + 1);
    EXPECT_EQ(WideText(entry->ProviderId, WWAN_PROVIDERID_LEN), u"04183");
    EXPECT_EQ(entry->ProviderState, 0x19u);
    // The indicated size covers the 16 bytes of the fixed part and 68 for the single provider, 84
    // in all.
    EXPECT_EQ(r.record()->IndicationSize, (LONG)(16 + 68));
    EXPECT_EQ(r.uStatus(), 0u);
}

// Serving-system answers without roaming TLVs repeat the last indicator any adapter saw.
TEST_F(RegCdmaTest, MissingRoamingIndicatorRepeatsTheLastOne)
{
    MiniportAdapter* a = Boot(Dialect::ServingSystem);
    // The indicator lives in the driver-wide g_Mp and not on the adapter. It must be checked
    // before the loop below, which overwrites it.
    EXPECT_EQ(g_Mp.LastRoamingIndicator, kRpxRoamingNone) << "the driver starts with no indicator seen";
    struct Case
    {
        const char* name;
        Bytes roamingTlvs;
        UCHAR lastBefore;
        ULONG state;
        UCHAR lastAfter;
    };
    // An indicator in the answer wins over the remembered one and replaces it: with 1 remembered,
    // a 2 gives partner and leaves 2. The unknown value 9 is reported as home but is remembered as
    // 9 all the same. Without an indicator, the remembered value decides and stays as it is.
    const Case cases[] = {
        {"none, none seen since the driver started", {}, kRpxRoamingNone, WwanRegisterStateHome, kRpxRoamingNone},
        {"none, last roaming", {}, 0, WwanRegisterStateRoaming, 0},
        {"none, last home", {}, 1, WwanRegisterStateHome, 1},
        {"partner", Tlv(0x10, {2}), 1, WwanRegisterStatePartner, 2},
        {"unknown indicator", Tlv(0x10, {9}), 1, WwanRegisterStateHome, 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_Mp.LastRoamingIndicator = c.lastBefore;
        RegRecord r(OID_WWAN_REGISTER_STATE, kReqSizeRegisterState);
        Start(a, r, kRpxNetServingSystem);
        // The answer is put together here and not by the modem model, so that the roaming TLVs can
        // be left out. It is built from the queued request, so it belongs to that request when it
        // is dispatched.
        Bytes answer = AnswerTo(OldestRequest(a, r),
                                {{kRpxNetServingSystem, Tlv(0x02, {0, 0, 0, 0}) + Tlv(0x01, {1, 1, 1, 2, 1, 5}) +
                                                            c.roamingTlvs}});
        Dispatch(a, answer, &r);
        EXPECT_EQ(r.As<NDIS_WWAN_REGISTRATION_STATE>()->RegistrationState.RegisterState, (WWAN_REGISTER_STATE)c.state);
        EXPECT_EQ(g_Mp.LastRoamingIndicator, c.lastAfter);
    }
}

// Runs each RegDialectTest twice, once per dialect. Query() gives the first message that fits the
// running dialect.
INSTANTIATE_TEST_SUITE_P(BothDialects, RegDialectTest, ::testing::Values(Dialect::ServingSystem, Dialect::SystemInfo),
                         DialectName);

} // namespace
} // namespace rpxtest
