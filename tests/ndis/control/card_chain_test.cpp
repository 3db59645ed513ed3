// PIN OIDs and card reports end to end through the SIM card service of the modem model: the plan
// sends the card status, the modem's SIM card answers, the PIN operation follows, and the record
// goes up as its indication. A trace of all of it holds no PIN byte and no subscriber identity.
#include "pin_fixture.h"

#include "sim/trace/trace.h"

namespace rpxtest
{
namespace
{

class PinChainTest : public ChainTest
{
  protected:
    ~PinChainTest() override
    {
        for (MiniportAdapter* adapter : adapters_)
            adapter->MiniportAdapterHandle = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(seat_.Up()); }

    // An adapter with a SIM card client id of the modem.
    MiniportAdapter* CardAdapter()
    {
        AdapterSetup setup;
        setup.oidRecords = 3;
        MiniportAdapter* a = MakeAdapter(setup);
        a->MiniportAdapterHandle = seat_.Handle();
        a->NetworkFamily = kMpNetworkFamily3gpp;
        a->SimCondition = MpSimPinRequired;
        EXPECT_NE(ObtainClientId(a, RpxServiceCard), 0);
        return a;
    }

    // Runs one PIN OID to its indication; the PIN-info indication it made.
    NDIS_WWAN_PIN_INFO RunPin(MiniportAdapter* a, bool set, const Bytes& input = {})
    {
        OidRequestRecord* r = TakeOidRecord(a, OID_WWAN_PIN, set, input);
        NDIS_WWAN_PIN_INFO info{};
        EXPECT_NE(r, nullptr);
        if (r == nullptr)
            return info;
        EXPECT_NE(StartChain(a, r), 0u);
        std::vector<Bytes> told;
        EXPECT_TRUE(TransportOf(a)->WaitUntil(
            [&]
            {
                for (Bytes& b : seat_.Told(NDIS_STATUS_WWAN_PIN_INFO))
                    told.push_back(std::move(b));
                return !told.empty();
            }));
        Settle(a);
        if (!told.empty() && told[0].size() >= sizeof(info))
            std::memcpy(&info, told[0].data(), sizeof(info));
        return info;
    }

    // The SIM card requests the modem received, by message id.
    std::vector<USHORT> CardRequests()
    {
        std::vector<USHORT> ids;
        for (const sim::modem::rpx::Packet& p : Requests(RpxServiceCard))
            for (const sim::modem::rpx::Message& m : p.messages)
                ids.push_back(m.id);
        return ids;
    }

    PinSeat seat_;
};

TEST_F(PinChainTest, PinQueryAndEntryThroughTheSimCard)
{
    MiniportAdapter* a = CardAdapter();
    NDIS_WWAN_PIN_INFO query = RunPin(a, false);
    EXPECT_EQ(query.uStatus, STATUS_SUCCESS);
    EXPECT_EQ(query.PinInfo.PinType, WwanPinTypePin1);
    EXPECT_EQ(query.PinInfo.PinState, WwanPinStateEnter);
    EXPECT_EQ(query.PinInfo.AttemptsRemaining, 3u);

    NDIS_WWAN_PIN_INFO wrong = RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"9753"));
    EXPECT_EQ(wrong.uStatus, WWAN_STATUS_FAILURE);
    EXPECT_EQ(wrong.PinInfo.PinType, WwanPinTypePin1);
    EXPECT_EQ(wrong.PinInfo.PinState, WwanPinStateEnter);
    EXPECT_EQ(wrong.PinInfo.AttemptsRemaining, 2u);

    NDIS_WWAN_PIN_INFO right = RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"1234"));
    EXPECT_EQ(right.uStatus, STATUS_SUCCESS);
    EXPECT_EQ(right.PinInfo.PinType, WwanPinTypeNone);
    EXPECT_EQ(modem_->simCard().PinState(1), sim::modem::kPinStateVerified);
    EXPECT_EQ(CardRequests(), (std::vector<USHORT>{0x2F, 0x2F, 0x26, 0x2F, 0x26}));

    // Verified: entering it again is allowed, disabling asks the modem, enabling a disabled one too.
    NDIS_WWAN_PIN_INFO disable = RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationDisable, u"1234"));
    EXPECT_EQ(disable.uStatus, STATUS_SUCCESS);
    EXPECT_EQ(modem_->simCard().PinState(1), sim::modem::kPinStateDisabled);
    NDIS_WWAN_PIN_INFO change = RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationChange, u"1234", u"5555"));
    EXPECT_EQ(change.uStatus, (NTSTATUS)0x40040007L);
}

TEST_F(PinChainTest, PukEntryAfterTheLastWrongPin)
{
    MiniportAdapter* a = CardAdapter();
    sim::modem::SimCardSettings s = modem_->simCard().settings();
    s.pin1.attempts = 1;
    modem_->simCard().SetSettings(s);
    NDIS_WWAN_PIN_INFO last = RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"9753"));
    EXPECT_EQ(last.uStatus, WWAN_STATUS_FAILURE);
    EXPECT_EQ(last.PinInfo.PinType, WwanPinTypePuk1);
    EXPECT_EQ(last.PinInfo.PinState, WwanPinStateEnter);
    EXPECT_EQ(last.PinInfo.AttemptsRemaining, 10u);

    NDIS_WWAN_PIN_INFO puk = RunPin(a, true, PinInput(WwanPinTypePuk1, WwanPinOperationEnter, u"12345678", u"2468"));
    EXPECT_EQ(puk.uStatus, STATUS_SUCCESS);
    EXPECT_EQ(modem_->simCard().settings().pin1.code, "2468");
    EXPECT_EQ(modem_->simCard().PinState(1), sim::modem::kPinStateVerified);
}

TEST_F(PinChainTest, TraceHoldsNoPinAndNoSubscriberIdentity)
{
    MiniportAdapter* a = CardAdapter();
    WppInitTracing(driver_, nullptr);
    sim::trace::EnableProvider(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    sim::trace::StartCapture();
    RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationEnter, u"8642"));
    RunPin(a, true, PinInput(WwanPinTypePin1, WwanPinOperationChange, u"1234", u"9753"));
    // The device-management requests carry the same texts.
    const std::pair<USHORT, PRPX_TLV_BUILDER> devRequests[] = {
        {0x28, MPRPX_BuildDevVerifyPinTlv}, {0x2A, MPRPX_BuildDevChangePinTlv}, {0x41, MPRPX_BuildDevDepersonalizeTlv}};
    for (const auto& [id, builder] : devRequests)
    {
        PinRecord r(OID_WWAN_PIN, true, PinInput(WwanPinTypeNetworkPin, WwanPinOperationChange, u"8642", u"9753"));
        EXPECT_NE(MPRPX_QueueRequest(a, r.record(), RpxServiceDevice, id, builder, 0), 0u);
    }
    // A card report: the driver reads the IMSI file, then the ICCID on its own.
    a->SimCondition = MpSimReady;
    TransportOf(a)->Inject(sim::modem::rpx::BuildIndication(RpxServiceCard, kRpxBroadcastClientId, 0x32,
                                                            {{0x10, modem_->simCard().CardStatusValue()}}));
    Settle(a);
    CHAR imsi[32] = {};
    EXPECT_TRUE(TransportOf(a)->WaitUntil(
        [&] { return MPRPX_CopyIdentityText(a, MpIdentityImsi, imsi, sizeof(imsi)) != 0; }));
    Settle(a);
    sim::trace::StopCapture();
    WppCleanupTracing(driver_);
    EXPECT_EQ(std::string(imsi), modem_->profile().rpx.device.imsi) << "the card's file holds the profile's IMSI";
    EXPECT_TRUE(sim::trace::Contains("PIN set: type"));
    EXPECT_TRUE(sim::trace::Contains("IMSI read: 15 characters"));
    for (const char* secret : {"8642", "9753", "1234", "38 36 34 32", "39 37 35 33", "31 32 33 34",
                               "310410123456789", "39 01 14", "89014103211118510720", "98 10 14 30"})
        EXPECT_FALSE(sim::trace::Contains(secret)) << secret;
    sim::trace::Reset();
}

} // namespace
} // namespace rpxtest
