// Packet attach and detach, the signal state and its thresholds, and the provisioned context of a
// 3GPP2 modem, through the seat against the modem model.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/registry.h"
#include "wwan_fixture.h"

namespace wwantest
{
namespace
{

// The tests work from both ends: they send an OID to the driver with AskOne, which hands back the
// bytes of the indication that answers it, and then read the modem model to see what really
// happened there. A fixture first shapes the modem profile and the adapter's registry settings,
// boots the machine with them, and only then asks anything. Tests that count modem requests note
// the length of the request log beforehand, and tests that wait for unasked indications note the
// indication count, so that earlier traffic is left out. The 3GPP2 context tests also read the
// registry, because that is where the driver keeps the context.
constexpr uint8_t kNas = 0x03;

// The action is a plain number so that tests can pass it directly: 0 asks for attach and 1 for
// detach.
Bytes PacketInput(ULONG action)
{
    NDIS_WWAN_SET_PACKET_SERVICE set = {};
    set.Header = Header(SIZEOF_NDIS_WWAN_SET_PACKET_SERVICE_1);
    set.PacketServiceAction = (WWAN_PACKET_SERVICE_ACTION)action;
    return BytesOf(set);
}

// Both values go in unchecked, which lets tests send out-of-range steps as well as 0xFFFFFFFF, the
// value that leaves the choice to the device.
Bytes SignalInput(ULONG interval, ULONG threshold)
{
    NDIS_WWAN_SET_SIGNAL_INDICATION set = {};
    set.Header = Header(SIZEOF_NDIS_WWAN_SET_SIGNAL_INDICATION_1);
    set.SignalIndication.RssiInterval = interval;
    set.SignalIndication.RssiThreshold = threshold;
    return BytesOf(set);
}

// Chooses which requests the driver will use, through the minor version the modem reports for one
// service. With minor 8 a detach goes out as request 0x33, with minor 7 as 0x23. The delay sets
// how long the modem takes to change its registration, and with the PIN off no test has to unlock
// the SIM first.
sim::modem::Profile Dialect(bool systemInformation, uint32_t delayMs = 2000)
{
    sim::modem::Profile p = sim::modem::BuiltInProfile();
    // Only the entry for this service changes; the other services keep the versions of the
    // built-in profile.
    for (auto& v : p.rpx.services)
        if (v.service == kNas)
            v.minor = systemInformation ? 8 : 7;
    p.rpx.network.registerDelayMs = delayMs;
    p.rpx.sim.pin1Enabled = false;
    return p;
}

// Runs each of its tests once per dialect. The parameter is true for minor 8 and false for minor
// 7, and tests use it again to pick the request they expect in the modem's log.
class PacketOidTest : public WwanTest, public ::testing::WithParamInterface<bool>
{
  protected:
    // Called from the test body and not from SetUp, so that each test can choose its own delay
    // before the machine boots.
    void Start(uint32_t delayMs = 2000)
    {
        initest::MachineSetup setup;
        setup.profile = Dialect(GetParam(), delayMs);
        ASSERT_TRUE(Boot(std::move(setup)));
        Settle();
    }
    WWAN_PACKET_SERVICE Packet(const Bytes& indication)
    {
        return As<NDIS_WWAN_PACKET_SERVICE_STATE>(indication).PacketService;
    }
};

// Detach and attach each reach the modem and are answered once it reports the new state.
TEST_P(PacketOidTest, DetachAndAttachAreDoneByTheModem)
{
    Start();
    // The attached state is checked first, because the detach below proves something only if the
    // modem starts out attached.
    Bytes query = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE);
    EXPECT_EQ(Status(query), 0u);
    EXPECT_EQ(Packet(query).PacketServiceState, WwanPacketServiceStateAttached);
    EXPECT_NE(Packet(query).AvailableDataClass, 0u);

    // Marks the end of the log, so that Received looks only at requests caused by the detach.
    size_t before = Modem().rpx().RequestLog().size();
    // The last argument makes this a set; the same OID without input is a query. The answer to the
    // set has the same layout as the answer to the query, so Packet reads both.
    Bytes detach = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(1), true);
    EXPECT_EQ(Status(detach), 0u);
    EXPECT_EQ(Packet(detach).PacketServiceState, WwanPacketServiceStateDetached);
    EXPECT_FALSE(Modem().networkAccess().serving().psAttached);
    // The dialects differ in form as well as in number: 0x33 carries a four-byte value in element
    // 0x18, while 0x23 carries a single byte in element 0x10. Exactly one request is expected, so
    // a detach sent twice would fail here.
    if (GetParam())
    {
        auto selections = Received(kNas, 0x33, before);
        ASSERT_EQ(selections.size(), 1u);
        // Checked with ASSERT because the next line dereferences the result.
        ASSERT_NE(selections[0].Find(0x18), nullptr);
        EXPECT_EQ(selections[0].Find(0x18)->value, (std::vector<uint8_t>{4, 0, 0, 0}));
    }
    else
    {
        auto requests = Received(kNas, 0x23, before);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Find(0x10)->value, (std::vector<uint8_t>{2}));
    }
    // The query now agrees with the modem.
    EXPECT_EQ(Packet(AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE)).PacketServiceState,
              WwanPacketServiceStateDetached);

    // The attach starts from the detached state confirmed just above, so both directions are real
    // changes.
    Bytes attach = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(0), true);
    EXPECT_EQ(Status(attach), 0u);
    EXPECT_EQ(Packet(attach).PacketServiceState, WwanPacketServiceStateAttached);
    EXPECT_TRUE(Modem().networkAccess().serving().psAttached);
}

// The modem accepts the detach but stays attached past the park time: the set is not reported
// done.
TEST_P(PacketOidTest, ADetachTheModemDidNotPerformIsAFailure)
{
    // A delay of 60000 ms, against the usual 2000, keeps the modem attached for as long as the
    // driver waits.
    Start(60000);
    Bytes detach = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(1), true);
    EXPECT_EQ(Status(detach), (ULONG)WWAN_STATUS_FAILURE);
    // The failed set still carries the state the modem is in, not the one that was asked for.
    EXPECT_EQ(Packet(detach).PacketServiceState, WwanPacketServiceStateAttached);
}

// Here the modem turns the request down at once, unlike the case above where it accepts and then
// does nothing. Both end in the same failure status.
TEST_P(PacketOidTest, ARefusedDetachIsAFailure)
{
    Start();
    sim::modem::rpx::NetworkScript refuse;
    refuse.error = 32;
    // The scripted error has to be attached to the request this dialect uses for a detach, or it
    // would never be met.
    Modem().networkAccess().Script(GetParam() ? 0x33 : 0x23, refuse);
    Bytes detach = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(1), true);
    EXPECT_EQ(Status(detach), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_TRUE(Modem().networkAccess().serving().psAttached);
}

// A 3GPP2 modem attaches by itself: an attach set waits for it, asking once a second, and gives
// up at the twentieth detached answer in the adapter's life.
class PacketCdmaTest : public WwanTest
{
};

// The retry limit belongs to the adapter and not to one request, so the test issues two attach
// sets. The first uses up the whole allowance and the second shows that it is not refilled.
TEST_F(PacketCdmaTest, AnAttachWaitsForTheModemAndGivesUp)
{
    initest::MachineSetup setup;
    setup.profile = Dialect(false);
    // The device, the serving radio and the listed networks are all changed together, so that the
    // modem model describes one consistent 3GPP2 setup.
    setup.profile.rpx.device.radioInterfaces = {1, 2};
    setup.profile.rpx.network.radio = 1;
    for (auto& n : setup.profile.rpx.network.networks)
        n.radios = {1, 2};
    ASSERT_TRUE(Boot(std::move(setup)));
    Settle();
    // Confirms that the driver took the modem for a 3GPP2 one; the waiting tested below depends on
    // that family.
    ASSERT_EQ(mp_->NetworkFamily, kMpNetworkFamily3gpp2);
    // Detaching first gives the attach something to wait for. If the modem were still attached,
    // the first query would already satisfy it.
    Bytes detach = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(1), true);
    ASSERT_EQ(Status(detach), 0u);
    ASSERT_FALSE(Modem().networkAccess().serving().psAttached);

    size_t before = Modem().rpx().RequestLog().size();
    Bytes attach = AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(0), true);
    EXPECT_EQ(Status(attach), (ULONG)WWAN_STATUS_FAILURE);
    // At one query a second, 20 queries span about 19 seconds before the set fails.
    EXPECT_EQ(Received(kNas, 0x24, before).size(), 20u); // the first query and 19 more
    EXPECT_EQ(mp_->AttachRetryCounter, 20);
    // From then on no more re-queries.
    before = Modem().rpx().RequestLog().size();
    EXPECT_EQ(Status(AskOne(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, PacketInput(0), true)),
              (ULONG)WWAN_STATUS_FAILURE);
    // A counter that started again for each set would give 20 queries here too. It stands at 20
    // already, so the first detached answer ends the wait.
    EXPECT_EQ(Received(kNas, 0x24, before).size(), 1u);
}

// The generator turns the suite's parameter into a readable test name, so a failure shows which
// dialect it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, PacketOidTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "SystemInfo" : "ServingSystem"; });

// Uses the minor 7 dialect throughout and turns on the driver's lost-signal timer in the registry
// settings, which the two signal loss tests rely on.
class SignalOidTest : public WwanTest
{
  protected:
    void SetUp() override
    {
        initest::MachineSetup setup;
        setup.profile = Dialect(false);
        // The setting is part of the machine setup, so it is already in the adapter's key when the
        // driver starts.
        setup.driverKey = {initest::Dword(u"VTMPEnableSigStrDisconnectTimer", 1)};
        ASSERT_TRUE(Boot(std::move(setup)));
        Settle();
    }
    static WWAN_SIGNAL_STATE Signal(const Bytes& indication) { return As<NDIS_WWAN_SIGNAL_STATE>(indication).SignalState; }
};

// The code is the usual 0 to 31 scale in steps of 2 dBm from -113, so -71 dBm gives (-71 + 113) /
// 2 = 21. Without registration the answer is 99, although the modem's signal has not been touched.
TEST_F(SignalOidTest, QueryAnswersTheCodeAndUnknownWithoutRegistration)
{
    WWAN_SIGNAL_STATE s = Signal(AskOne(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE));
    EXPECT_EQ(s.Rssi, 21u); // -71 dBm
    EXPECT_EQ(s.ErrorRate, 99u);
    // No set has been made yet, so these are the values the driver starts with.
    EXPECT_EQ(s.RssiInterval, 30u);
    EXPECT_EQ(s.RssiThreshold, 5u);

    sim::modem::rpx::ServingState off = Modem().networkAccess().serving();
    off.registration = sim::modem::rpx::Registration::NotRegistered;
    Modem().networkAccess().SetServing(off);
    // Asks for the registration state after changing it in the modem, so that the driver has met
    // the new state before the signal query.
    AskOne(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE);
    EXPECT_EQ(Signal(AskOne(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE)).Rssi, 99u);
}

// The driver turns a threshold in code steps into a lower and an upper limit around the current
// -71 dBm, at 2 dBm a step. A threshold of 5 gives -71 - 10 = -81 and -71 + 10 = -61; 3 gives -77
// and -65.
TEST_F(SignalOidTest, ThresholdSetsReachTheModem)
{
    // All cases run on one machine, so each set replaces the one before it. The third row switches
    // reports off and the fourth shows that a later set switches them on again.
    struct Case
    {
        ULONG threshold;
        ULONG answered;
        bool reports;
        std::vector<int8_t> limits;
    } cases[] = {
        {0xFFFFFFFF, 5, true, {-81, -61}}, // the device's choice is 5 steps
        {3, 3, true, {-77, -65}},
        {0, 0, false, {-71, -71}},
        {1000, 1000, true, {-113, -50}},   // far outside the codes: the floor and the ceiling
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.threshold);
        Bytes answer = AskOne(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SignalInput(20, c.threshold), true);
        EXPECT_EQ(Status(answer), 0u);
        // Only 0xFFFFFFFF is answered with a different number. The 1000 comes back as it was sent,
        // although the limits given to the modem are clamped.
        EXPECT_EQ(Signal(answer).RssiThreshold, c.answered);
        EXPECT_EQ(Signal(answer).RssiInterval, 20u);
        EXPECT_EQ(Modem().networkAccess().SignalReportsOn(), c.reports);
        EXPECT_EQ(Modem().networkAccess().SignalThresholds(), c.limits);
    }
}

// With the switch on, ten seconds of lost signal take the link down; the next usable code
// brings it back. The modem's threshold report makes the driver ask.
TEST_F(SignalOidTest, LostSignalTakesTheLinkDownAndItsReturnBringsItBack)
{
    // Leaves both values to the device, which switches the modem's reports on. The driver hears of
    // the signal changes below through those reports.
    AskOne(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SignalInput(0xFFFFFFFF, 0xFFFFFFFF), true);
    // A data session is up: the link-up indication is due only then.
    InterlockedExchange(&mp_->Disconnected, 0);
    // Taken before the signal changes, so that neither the signal report nor the later link
    // indication can be missed.
    ULONG64 before = Indications();
    Modem().networkAccess().SetSignal(std::nullopt);
    auto report = Unsolicited(NDIS_STATUS_WWAN_SIGNAL_STATE, before);
    ASSERT_TRUE(report.has_value());
    // Lost signal is reported as code 0 with error rate 0, which differs from the 99 given for an
    // unregistered modem.
    EXPECT_EQ(As<NDIS_WWAN_SIGNAL_STATE>(report->buffer).SignalState.Rssi, 0u);
    EXPECT_EQ(As<NDIS_WWAN_SIGNAL_STATE>(report->buffer).SignalState.ErrorRate, 0u);
    // Searches from the same starting count. The 15 seconds leave room for the ten-second timer
    // and the indication that follows it.
    auto down = Unsolicited(NDIS_STATUS_LINK_STATE, before, 15 * sim::clock::kSecond);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(As<NDIS_LINK_STATE>(down->buffer).MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_EQ(mp_->LostSignalIndicated, 1u);

    // A new starting count is needed here, or the link-down indication found above would be taken
    // for the link-up.
    before = Indications();
    Modem().networkAccess().SetSignal(-71);
    auto up = Unsolicited(NDIS_STATUS_LINK_STATE, before);
    ASSERT_TRUE(up.has_value());
    const NDIS_LINK_STATE link = As<NDIS_LINK_STATE>(up->buffer);
    EXPECT_EQ(link.MediaConnectState, MediaConnectStateConnected);
    EXPECT_EQ(link.XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(link.PauseFunctions, NdisPauseFunctionsUnknown);
    EXPECT_EQ(mp_->LostSignalIndicated, 0u);
    // Undoes the exchange made at the start, so that the adapter is disconnected again when the
    // fixture is torn down.
    InterlockedExchange(&mp_->Disconnected, 1);
}

// The signal returns before the ten seconds are over, so the pending link-down must be dropped and
// not merely delayed.
TEST_F(SignalOidTest, AShortLossCancelsTheLinkDown)
{
    AskOne(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SignalInput(0xFFFFFFFF, 0xFFFFFFFF), true);
    ULONG64 before = Indications();
    Modem().networkAccess().SetSignal(std::nullopt);
    // Waiting for this report makes sure the driver has seen the loss before the signal returns.
    // Otherwise the two changes could pass as none.
    ASSERT_TRUE(Unsolicited(NDIS_STATUS_WWAN_SIGNAL_STATE, before).has_value());
    before = Indications();
    Modem().networkAccess().SetSignal(-71);
    ASSERT_TRUE(Unsolicited(NDIS_STATUS_WWAN_SIGNAL_STATE, before).has_value());
    // Waits longer than the ten-second timer, so a countdown that was still running would show up
    // here.
    EXPECT_FALSE(Unsolicited(NDIS_STATUS_LINK_STATE, before, 15 * sim::clock::kSecond).has_value());
    EXPECT_EQ(mp_->LostSignalInterval, 0u);
}

// The provisioned context of a 3GPP2 modem lives in the adapter's registry value.
class CdmaContextTest : public WwanTest
{
  protected:
    // Boots a 3GPP2 modem and stops the test early if the driver does not see it as one, because
    // on a 3GPP modem the context would come from the modem's profile.
    void SetUp() override
    {
        initest::MachineSetup setup;
        setup.profile.rpx.device.radioInterfaces = {1, 2};
        setup.profile.rpx.network.radio = 1;
        for (auto& n : setup.profile.rpx.network.networks)
            n.radios = {1, 2};
        setup.profile.rpx.sim.pin1Enabled = false;
        // The settings are moved out here, so a derived fixture has to fill them in its
        // constructor, which runs before SetUp.
        setup.driverKey = std::move(driverKey_);
        ASSERT_TRUE(Boot(std::move(setup)));
        // The capabilities query runs before the family check, so the check reads the family after
        // the driver has dealt with the device's capabilities.
        EXPECT_EQ(Status(AskOne(OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS)), 0u);
        ASSERT_EQ(mp_->NetworkFamily, kMpNetworkFamily3gpp2);
    }
    // Does the registry search on a machine thread and passes the result out by reference. An
    // empty result means that no adapter key holds the value.
    std::optional<std::vector<uint8_t>> Stored()
    {
        std::optional<std::vector<uint8_t>> value;
        initest::OnMachineThread([&] { value = StoredValue(); });
        return value;
    }
    std::optional<std::vector<uint8_t>> StoredValue();
    // Stops at the first zero or at the end of the field, so a field filled to its last character
    // is not read past its end.
    static std::u16string Text(const WCHAR* field, size_t chars)
    {
        std::u16string out;
        for (size_t i = 0; i < chars && field[i] != 0; ++i)
            out.push_back(field[i]);
        return out;
    }
    // The structure starts as zeros, which ends the copied access string and leaves the user name
    // and password empty.
    static Bytes SetInput(ULONG id, ULONG auth, const std::u16string& apn)
    {
        NDIS_WWAN_SET_PROVISIONED_CONTEXT set = {};
        set.Header = Header(SIZEOF_NDIS_WWAN_SET_PROVISIONED_CONTEXT_1);
        set.ProvisionedContext.ContextId = id;
        set.ProvisionedContext.ContextType = WwanContextTypeInternet;
        set.ProvisionedContext.AuthType = (WWAN_AUTH_PROTOCOL)auth;
        for (size_t i = 0; i < apn.size(); ++i)
            set.ProvisionedContext.AccessString[i] = apn[i];
        return BytesOf(set);
    }
    // Builds registry string data by hand: two bytes per character, low byte first, with the
    // terminating zero included. A text of 10 characters therefore becomes 22 bytes.
    static sim::registry::Value Text(const std::u16string& name, const std::u16string& text)
    {
        sim::registry::Value v;
        v.name = name;
        v.type = REG_SZ;
        for (char16_t c : text + u'\0')
        {
            v.data.push_back(UCHAR(c));
            v.data.push_back(UCHAR(c >> 8));
        }
        return v;
    }
    // The contexts follow the fixed part of the indication directly, so the first one is read at
    // the offset of that structure's size.
    WWAN_CONTEXT Answered(const Bytes& indication)
    {
        EXPECT_EQ(As<NDIS_WWAN_PROVISIONED_CONTEXTS>(indication).ContextListHeader.ElementCount, 1u);
        return As<WWAN_CONTEXT>(indication, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS));
    }
    std::vector<sim::registry::Value> driverKey_;
};

// Follows the registry value from absent, through the default, to what the sets leave behind. Each
// set is followed by a new query, because the status alone does not show what was kept.
TEST_F(CdmaContextTest, TheFirstQueryStoresTheDefaultAndSetsReplaceIt)
{
    // Starting the adapter and asking for its capabilities does not create the value; the first
    // context query does.
    EXPECT_FALSE(Stored().has_value());
    Bytes first = AskOne(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS);
    EXPECT_EQ(Status(first), 0u);
    WWAN_CONTEXT c = Answered(first);
    EXPECT_EQ(c.ContextId, 1u);
    EXPECT_EQ(Text(c.AccessString, WWAN_ACCESSSTRING_LEN), u"#777");
    EXPECT_EQ(Text(c.UserName, WWAN_USERNAME_LEN), u"username");
    EXPECT_EQ(Text(c.Password, WWAN_PASSWORD_LEN), u"lanterns");
    auto stored = Stored();
    ASSERT_TRUE(stored.has_value());
    // This is the full size of a stored context. The test with a damaged value below relies on the
    // driver rejecting any other size.
    EXPECT_EQ(stored->size(), 1244u);

    struct Case
    {
        ULONG id;
        ULONG auth;
        WWAN_STATUS status;
        std::u16string stored;
    } cases[] = {
        {0xFFFFFFFF, 3, 0, u"cdma.one"}, // any id is stored as 1; MS-CHAPv2 is accepted on 3GPP2
        {2, 0, WWAN_STATUS_INVALID_PARAMETERS, u"cdma.one"},
        {1, 4, WWAN_STATUS_INVALID_PARAMETERS, u"cdma.one"},
    };
    // The rows run in order on one adapter, so the two refused sets meet the context stored by the
    // first row.
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.id);
        Bytes answer = AskOne(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS,
                              SetInput(k.id, k.auth, u"cdma.one"), true);
        EXPECT_EQ(Status(answer), (ULONG)k.status);
        WWAN_CONTEXT now = Answered(AskOne(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS));
        EXPECT_EQ(now.ContextId, 1u);
        EXPECT_EQ(Text(now.AccessString, WWAN_ACCESSSTRING_LEN), k.stored);
    }
}

// Short messages on a 3GPP2 modem: the configuration is only the storage sizes, and cannot be set.
TEST_F(CdmaContextTest, ShortMessageConfigurationIsOnlyTheStorageSizes)
{
    Bytes config = AskOne(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION);
    EXPECT_EQ(Status(config), 0u);
    NDIS_WWAN_SMS_CONFIGURATION c = As<NDIS_WWAN_SMS_CONFIGURATION>(config);
    // The driver reports no service centre address for this family, although the modem model has
    // one.
    EXPECT_EQ(c.SmsConfiguration.ScAddress[0], 0);
    EXPECT_EQ(c.SmsConfiguration.ulMaxMessageIndex, 30u);
    NDIS_WWAN_SET_SMS_CONFIGURATION set = {};
    set.Header = Header(SIZEOF_NDIS_WWAN_SET_SMS_CONFIGURATION_1);
    std::memcpy(set.SetSmsConfiguration.ScAddress, "+1555", 5);
    // No plan at all for a set: the OID layer refuses it at once.
    AskOne(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, BytesOf(set), true);
    // That status would mean that the answer follows in a later indication. Any other status shows
    // that the set ended within the OID call.
    EXPECT_NE(lastOidStatus_, (NDIS_STATUS)NDIS_STATUS_INDICATION_REQUIRED);
    // The modem still has its own service centre, so nothing of the refused set reached it.
    EXPECT_EQ(Modem().shortMessages().ServiceCentre(), "+15550000100");
}

// A 3GPP modem's context is its profile 1.
class GsmContextTest : public WwanTest
{
  protected:
    // Keeps the default radio setup and gives the modem's profile a recognisable access string for
    // the query to bring back.
    void SetUp() override
    {
        initest::MachineSetup setup;
        setup.profile.rpx.sim.pin1Enabled = false;
        setup.profile.rpx.packetData.profileAccessString = "web.example";
        ASSERT_TRUE(Boot(std::move(setup)));
        Settle();
    }
};

// Nothing is stored or set beforehand, so the string can only have come from the modem's profile.
TEST_F(GsmContextTest, TheQueryAnswersTheModemsProfile)
{
    Bytes answer = AskOne(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS);
    EXPECT_EQ(Status(answer), 0u);
    ASSERT_EQ(As<NDIS_WWAN_PROVISIONED_CONTEXTS>(answer).ContextListHeader.ElementCount, 1u);
    WWAN_CONTEXT c = As<WWAN_CONTEXT>(answer, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS));
    std::u16string apn;
    for (size_t i = 0; i < WWAN_ACCESSSTRING_LEN && c.AccessString[i] != 0; ++i)
        apn.push_back(c.AccessString[i]);
    EXPECT_EQ(apn, u"web.example");
}

// Supplies the two credentials as registry strings before the machine starts, and takes everything
// else from the 3GPP2 fixture.
class CdmaSettingsTest : public CdmaContextTest
{
  protected:
    CdmaSettingsTest()
    {
        driverKey_ = {Text(u"VTMPCdmaUserName", u"subscriber"), Text(u"VTMPCdmaPassword", u"s3cret")};
    }
};

// With the settings present, they replace the built-in user name and password in the default
// context that the first query creates.
TEST_F(CdmaSettingsTest, TheDefaultCredentialsComeFromTheAdaptersSettings)
{
    WWAN_CONTEXT c = Answered(AskOne(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS));
    EXPECT_EQ(Text(c.UserName, WWAN_USERNAME_LEN), u"subscriber");
    EXPECT_EQ(Text(c.Password, WWAN_PASSWORD_LEN), u"s3cret");
}

// Plants a context value of 700 bytes, which is not the 1244 bytes the driver stores, before the
// adapter first runs.
class CdmaCorruptTest : public CdmaContextTest
{
  protected:
    CdmaCorruptTest()
    {
        sim::registry::Value v;
        v.name = u"CDMAContext";
        v.type = REG_BINARY;
        v.data.assign(700, 'A');
        driverKey_ = {v};
    }
};

// The damaged value is not just ignored for the answer: the first query also overwrites it, as the
// size read back shows.
TEST_F(CdmaCorruptTest, AStoredValueOfAnotherSizeIsReplacedByTheDefault)
{
    WWAN_CONTEXT c = Answered(AskOne(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS));
    EXPECT_EQ(Text(c.AccessString, WWAN_ACCESSSTRING_LEN), u"#777");
    auto stored = Stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 1244u);
}

} // namespace
} // namespace wwantest

namespace wwantest
{
namespace
{

// The network class's driver keys: the adapter's configuration is one of them.
constexpr char16_t kNetClass[] = u"\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

// The adapter's key name is not known in advance, so each key under the network class is tried and
// the first one holding the value is used. Called through Stored, which provides the machine
// thread.
std::optional<std::vector<uint8_t>> CdmaContextTest::StoredValue()
{
    const std::u16string root = std::u16string(sim::registry::kControl) + kNetClass;
    for (const std::u16string& key : sim::registry::SubKeyNames(root))
        if (auto value = sim::registry::GetValue(root + u"\\" + key, u"CDMAContext"))
            return std::vector<uint8_t>(value->data.begin(), value->data.end());
    return std::nullopt;
}

} // namespace
} // namespace wwantest
