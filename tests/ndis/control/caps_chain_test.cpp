// READY_INFO and RADIO_STATE chains through the dispatcher against the modem model: each request
// makes a real round trip, the record completes once, and the modem's event reports that follow
// the registrations move the SIM condition and the cached ready state.
#include "caps_fixture.h"

#include <map>

namespace rpxtest
{
namespace
{

class CapsChainTest : public ChainTest
{
  protected:
    MiniportAdapter* Ready(UCHAR family = kMpNetworkFamily3gpp, UCHAR mark = 0)
    {
        AdapterSetup setup;
        setup.oidRecords = 2;
        MiniportAdapter* a = MakeAdapter(setup);
        EXPECT_NE(ObtainClientId(a, RpxServiceDevice), 0);
        a->NetworkFamily = family;
        a->Cdma3gpp2Mark = mark;
        a->DeferredRegistrationRuns = kMpDeferredRegistrationRuns;
        // Reports the modem raises on its own reach the adapter like its answers.
        modem_->rpx().SetSink([this, a](uint16_t, std::vector<uint8_t> bytes) { TransportOf(a)->Inject(bytes); });
        return a;
    }

    sim::modem::rpx::DeviceService& Device() { return modem_->device(); }

    uint32_t Asked(uint16_t id)
    {
        auto counts = Device().counters().requests;
        auto it = counts.find(id);
        return it == counts.end() ? 0 : it->second;
    }

    // Runs the OID's chain to its end.
    void Run(MiniportAdapter* a, OidRequestRecord* r)
    {
        ASSERT_NE(StartChain(a, r), 0u);
        ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return !InUse(a, r); }));
        Settle(a);
    }
};

TEST_F(CapsChainTest, ReadyInfoAgainstTheModem)
{
    struct Case
    {
        const char* name;
        UCHAR family;
        uint8_t cardState;
        uint16_t activation;
        uint8_t mode;
        std::vector<uint16_t> asked;
        ULONG readyState;
        ULONG simCondition;
    };
    const Case cases[] = {
        {"3GPP SIM ready", 2, 0, 1, 0, {0x2D, 0x44, 0x43, 0x24, 0x3C, 0x01}, WwanReadyStateInitialized, MpSimReady},
        {"SIM absent", 2, 2, 1, 0, {0x2D, 0x44, 0x01}, WwanReadyStateSimNotInserted, MpSimNotInserted},
        {"3GPP2 not activated", 1, 0, 0, 0, {0x2D, 0x31, 0x01}, WwanReadyStateNotActivated, MpSimNotActivated},
        {"3GPP2 activated", 1, 0, 1, 0, {0x2D, 0x31, 0x24, 0x3C, 0x01}, WwanReadyStateInitialized, MpSimReady},
        {"radio unusable", 2, 0, 1, 4, {0x2D, 0x01}, WwanReadyStateOff, MpSimNotInitialised},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The previous case's adapter hears nothing of this one's modem changes.
        modem_->rpx().SetSink([](uint16_t, std::vector<uint8_t>) {});
        sim::modem::DeviceManagementSettings d = Device().identity();
        d.cardState = c.cardState;
        d.activationState = c.activation;
        Device().SetIdentity(d);
        Device().SetOperatingMode(c.mode);
        Device().ClearScripts();
        std::map<uint16_t, uint32_t> before = Device().counters().requests;
        MiniportAdapter* a = Ready(c.family);
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
        ASSERT_NE(r, nullptr);
        Run(a, r);
        // The registrations go out as the chain ends; every case makes them.
        EXPECT_TRUE(TransportOf(a)->WaitUntil([&] { return Asked(0x01) == before[0x01] + 1; }));
        Settle(a);
        for (uint16_t id : {0x2D, 0x31, 0x44, 0x43, 0x24, 0x3C, 0x01})
        {
            bool wanted = std::find(c.asked.begin(), c.asked.end(), id) != c.asked.end();
            EXPECT_EQ(Asked(id) - before[id], wanted ? 1u : 0u) << std::hex << id;
        }
        EXPECT_EQ((ULONG)a->ReadyInfo.ReadyInfo.ReadyState, c.readyState);
        EXPECT_EQ(a->SimCondition, c.simCondition);
        EXPECT_EQ(FreeRecords(a), 2u);
        if (c.simCondition == MpSimReady)
        {
            EXPECT_STREQ(a->IccidText, d.iccid.c_str());
        }
    }
}

TEST_F(CapsChainTest, EventReportsAfterTheRegistrations)
{
    MiniportAdapter* a = Ready();
    OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_READY_INFO);
    Run(a, r);
    ASSERT_EQ(a->SimCondition, MpSimReady);
    // The registration asks for mode, PIN and card reports (3GPP without a SIM card client).
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return Device().ReportingClient() != 0; }));
    EXPECT_EQ(Device().ReportsOn(), (std::vector<uint8_t>{0x14, 0x12, 0x15}));

    Device().SetCardState(2);
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return Handled(a, a->SimCondition) == MpSimNotInserted; }));
    EXPECT_EQ((ULONG)Handled(a, a->ReadyInfo.ReadyInfo.ReadyState), WwanReadyStateSimNotInserted);

    // The card back: the IMSI, numbers and ICCID are asked unbound and the SIM is ready again.
    uint32_t iccids = Asked(0x3C);
    Device().SetCardState(0);
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return Asked(0x3C) == iccids + 1; }));
    Settle(a);
    EXPECT_EQ(a->SimCondition, MpSimReady);
    EXPECT_EQ(Wide(a->ReadyInfo.ReadyInfo.SubscriberId), u"310410123456789");

    // Radio gone, then back online: a new round of queries starts once.
    Device().SetOperatingMode(5);
    ASSERT_TRUE(
        TransportOf(a)->WaitUntil([&] { return Handled(a, a->SimCondition) == MpSimNotInitialised; }));
    EXPECT_EQ((ULONG)Handled(a, a->ReadyInfo.ReadyInfo.ReadyState), WwanReadyStateOff);
    uint32_t cards = Asked(0x44);
    iccids = Asked(0x3C);
    Device().SetOperatingMode(0);
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return Asked(0x44) == cards + 1; }));
    // The round ends with the ICCID, whose answer indicates the ready state again: a settle before
    // it may fall between two of the round's requests.
    ASSERT_TRUE(TransportOf(a)->WaitUntil([&] { return Asked(0x3C) == iccids + 1; }));
    Settle(a);
    EXPECT_EQ((ULONG)a->ReadyInfo.ReadyInfo.ReadyState, WwanReadyStateInitialized);
}

TEST_F(CapsChainTest, RadioSetAgainstTheModem)
{
    MiniportAdapter* a = Ready();
    a->RadioCondition = kMpRadioOn;
    a->RadioStateCache.RadioState = {WwanRadioOn, WwanRadioOn};

    OidRequestRecord* off = TakeOidRecord(a, OID_WWAN_RADIO_STATE, true, RadioSetInput(WwanRadioOff));
    Run(a, off);
    EXPECT_EQ(Device().OperatingMode(), 6);
    EXPECT_EQ(a->RadioCondition, kMpRadioOff);
    EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, WwanRadioOff);

    // "No effect": the same record asks the mode afresh and completes from it.
    Device().Script(0x2E, {false, 83, {}});
    uint32_t modes = Asked(0x2D);
    OidRequestRecord* on = TakeOidRecord(a, OID_WWAN_RADIO_STATE, true, RadioSetInput(WwanRadioOn));
    Run(a, on);
    EXPECT_EQ(Asked(0x2D), modes + 1);
    EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, WwanRadioOn);
    // The modem is still offline: the fresh answer says so.
    EXPECT_EQ(a->RadioCondition, kMpRadioUnknown);

    // A refused set changes nothing in the cache.
    Device().Script(0x2E, {false, 3, {}});
    a->RadioCondition = kMpRadioOff;
    OidRequestRecord* refused = TakeOidRecord(a, OID_WWAN_RADIO_STATE, true, RadioSetInput(WwanRadioOff));
    Run(a, refused);
    EXPECT_EQ(a->RadioStateCache.RadioState.SwRadioState, WwanRadioOn);
    EXPECT_EQ(FreeRecords(a), 2u);
}

// The device-capabilities chain against a 3GPP and a 3GPP2 modem: every step a round trip, the
// indication read before the last answer (the firmware text) lets the chain end.
TEST_F(CapsChainTest, DeviceCapsAgainstTheModem)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> interfaces;
        uint8_t sim;
        uint64_t bands;
        ULONG cellular;
        ULONG simClass;
        ULONG gsm;
        ULONG cdma;
        std::u16string deviceId;
    };
    const Case cases[] = {
        {"3GPP", {4, 5, 8}, 2, (1ull << 2) | (1ull << 9), WwanCellularClassGsm, WwanSimClassSimRemovable, 0x102, 0,
         u"358240051111110"},
        {"3GPP2", {1, 2}, 1, (1ull << 0) | (1ull << 56), WwanCellularClassCdma, WwanSimClassSimRemovable, 0, 0x10001,
         u"A1000012345678"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        modem_->rpx().SetSink([](uint16_t, std::vector<uint8_t>) {});
        sim::modem::DeviceManagementSettings d = Device().identity();
        d.radioInterfaces = c.interfaces;
        d.simCapability = c.sim;
        d.voice = 3;
        d.bandMask = c.bands;
        d.meid = "A1000012345678";
        Device().SetIdentity(d);
        MiniportAdapter* a = Ready(kMpNetworkFamilyUnknown);
        a->DeviceClass = kMpNetworkFamily3gpp;
        EXPECT_NE(ObtainClientId(a, RpxServiceData), 0);
        EXPECT_NE(ObtainClientId(a, RpxServiceSms), 0);
        ModemTransport* t = TransportOf(a);
        t->SetAnswerMode(AnswerMode::Hold);
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_DEVICE_CAPS);
        ASSERT_NE(StartChain(a, r), 0u);
        // Answer step by step until only the firmware step is left.
        std::vector<Sent> steps;
        for (int guard = 0; guard < 16; ++guard)
        {
            std::vector<Bytes> queued = QueuedOn(a, r);
            ASSERT_EQ(queued.size(), 1u);
            Sent step = SentOf(queued[0]);
            if (steps.empty() || steps.back() != step)
                steps.push_back(step);
            if (step == Sent{RpxServiceDevice, 0x23})
                break;
            ASSERT_TRUE(t->WaitUntil([&] { return t->HeldCount() > 0; }));
            t->ReleaseHeld();
            Settle(a);
        }
        EXPECT_EQ(steps, (std::vector<Sent>{{RpxServiceDevice, 0x20},
                                            {RpxServiceData, 0x2F},
                                            {RpxServiceDevice, 0x45},
                                            {RpxServiceDevice, 0x25},
                                            {RpxServiceSms, 0x30},
                                            {RpxServiceDevice, 0x21},
                                            {RpxServiceDevice, 0x22},
                                            {RpxServiceDevice, 0x23}}));
        const NDIS_WWAN_DEVICE_CAPS& caps = *static_cast<const NDIS_WWAN_DEVICE_CAPS*>(r->IndicationBuffer);
        EXPECT_EQ(caps.uStatus, (WWAN_STATUS)WWAN_STATUS_SUCCESS);
        EXPECT_EQ((ULONG)caps.DeviceCaps.WwanCellularClass, c.cellular);
        EXPECT_EQ((ULONG)caps.DeviceCaps.WwanVoiceClass, (ULONG)WwanVoiceClassSimultaneousVoiceData);
        EXPECT_EQ((ULONG)caps.DeviceCaps.WwanSimClass, c.simClass);
        EXPECT_EQ(caps.DeviceCaps.WwanGsmBandClass, c.gsm);
        EXPECT_EQ(caps.DeviceCaps.WwanCdmaBandClass, c.cdma);
        EXPECT_EQ(Wide(caps.DeviceCaps.DeviceId), c.deviceId);
        // The modem's short-message service says its protocol: PDU receive and send.
        EXPECT_EQ(caps.DeviceCaps.WwanSmsCaps, 3u);
        EXPECT_EQ(Wide(caps.DeviceCaps.Manufacturer), u"Sorv Devices");
        EXPECT_EQ(Wide(caps.DeviceCaps.Model), u"SV410");
        EXPECT_EQ(caps.DeviceCaps.MaxActivatedContexts, 1u);
        EXPECT_EQ(a->NetworkFamily, c.interfaces[0] == 1 ? kMpNetworkFamily3gpp2 : kMpNetworkFamily3gpp);
        t->SetAnswerMode(AnswerMode::Deliver);
        t->ReleaseHeld();
        ASSERT_TRUE(t->WaitUntil([&] { return !InUse(a, r); }));
        Settle(a);
        MPMAIN_CancelAdapterTimers(a);
    }
}

} // namespace
} // namespace rpxtest
