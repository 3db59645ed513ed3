// The modem's data-format service, data-port binding and operating-mode message.
#include <gtest/gtest.h>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdataformat.h"

namespace sim::modem::rpx
{
namespace
{

// A client id of the service from the control service.
uint8_t GrantClientId(Engine& engine, uint8_t service)
{
    // Needs a ControlService attached to the engine. The id is the second byte of the two-byte
    // answer TLV, and any other shape gives 0.
    Packet p;
    p.transactionId = 1;
    p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, service)}});
    auto answers = engine.HandleCommand(4, Build(p));
    EXPECT_EQ(answers.size(), 1u);
    ParseResult r = Parse(answers.at(0));
    const Tlv* id = r.packet.messages.at(0).Find(kControlTlvMain);
    return id != nullptr && id->value.size() == 2 ? id->value[1] : 0;
}

// Runs the data-format service on an engine of its own and talks to it only through packets, as a
// host would. Ask obtains a client id for a service on first use, sends one request and returns
// the first answer's message. What the service remembers, such as the grant, binding, operating
// mode and counters, is read directly from service_. Derived fixtures change the model by passing
// other settings to the constructor.
class DataFormatModel : public ::testing::Test
{
  protected:
    explicit DataFormatModel(RpxSettings settings = BuiltInProfile().rpx)
    {
        // The data-port service must be in the list before the engine is built from these
        // settings, which is why the engine is created in the body and held by pointer.
        settings.services.push_back({kDataPortService, 1, 0});
        engine_ = std::make_unique<Engine>(settings);
        control_ = std::make_unique<ControlService>(*engine_);
        service_ = std::make_unique<DataFormatService>(*engine_);
    }

    uint8_t ClientId(uint8_t service) { return GrantClientId(*engine_, service); }

    // Sends one request and returns the answer's message (empty id 0 when none came).
    std::optional<Message> Ask(uint8_t service, uint16_t id, std::vector<Tlv> tlvs)
    {
        Packet p;
        p.service = service;
        // The id is requested once per service and then reused, so successive requests come from
        // the same client. Tests also read clients_ to look up what was stored for that client.
        p.clientId = clients_.count(service) ? clients_[service] : (clients_[service] = ClientId(service));
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        auto answers = engine_->HandleCommand(4, Build(p));
        // Silence is a valid outcome, so it is returned as nullopt and the test decides what it
        // means.
        if (answers.empty())
            return std::nullopt;
        ParseResult r = Parse(answers.at(0));
        EXPECT_TRUE(r.ok()) << r.detail;
        EXPECT_EQ(r.packet.transactionId, transaction_);
        return r.packet.messages.at(0);
    }

    // The result is the low-byte-first number in the first two bytes of the first TLV. ErrorOf
    // reads the next two.
    static uint16_t ResultOf(const Message& m) { return uint16_t(m.tlvs.at(0).value[0] | m.tlvs.at(0).value[1] << 8); }
    static uint16_t ErrorOf(const Message& m) { return uint16_t(m.tlvs.at(0).value[2] | m.tlvs.at(0).value[3] << 8); }
    // Demands exactly four bytes and returns nullopt otherwise, so a missing TLV cannot be
    // mistaken for the value 0.
    static std::optional<uint32_t> U32Of(const Message& m, uint8_t type)
    {
        const Tlv* t = m.Find(type);
        if (t == nullptr || t->value.size() != 4)
            return std::nullopt;
        // The top byte is widened before the shift, because a value of 0x80 or more would not fit
        // a signed int when shifted by 24.
        return uint32_t(t->value[0] | t->value[1] << 8 | t->value[2] << 16 | uint32_t(t->value[3]) << 24);
    }

    // Declared first and so destroyed last, after the two services that were built on it.
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ControlService> control_;
    std::unique_ptr<DataFormatService> service_;
    std::map<uint8_t, uint8_t> clients_;
    uint16_t transaction_ = 0;
};

TEST_F(DataFormatModel, GrantsWhatTheFramingsOffer)
{
    // Asks for the QoS header in 0x10, RMUX in both directions in 0x12 and 0x13, endpoint 2/4 in
    // 0x17 and eight downlink packets in 0x15.
    auto m = Ask(kDataFormatService, SetDataFormatMessage,
                 {Tlv::U8(0x10, 1), Tlv::U32(0x11, 2), Tlv::U32(0x12, AggregationRmux), Tlv::U32(0x13, AggregationRmux),
                  Tlv{0x17, {2, 0, 0, 0, 4, 0, 0, 0}}, Tlv::U32(0x15, 8)});
    ASSERT_TRUE(m);
    EXPECT_EQ(ResultOf(*m), 0);
    EXPECT_EQ(m->Find(0x10)->value, std::vector<uint8_t>{1});
    EXPECT_EQ(U32Of(*m, 0x11), 2u);
    EXPECT_EQ(U32Of(*m, 0x12), uint32_t(AggregationRmux));
    EXPECT_EQ(U32Of(*m, 0x13), uint32_t(AggregationRmux));
    // The answer and the stored grant are checked separately: the endpoint and the packet limit
    // are looked up only in the grant.
    DataFormatGrant g = *service_->Granted();
    EXPECT_TRUE(g.qosHeader);
    EXPECT_EQ(g.uplink, uint32_t(AggregationRmux));
    EXPECT_EQ(g.endpointType, 2u);
    EXPECT_EQ(g.interfaceId, 4u);
    EXPECT_EQ(g.downlinkMaxPackets, 8u);
}

TEST_F(DataFormatModel, EachAggregationIsGrantedOrRefusedByTheFramings)
{
    // Each case asks for one direction only. An unknown code such as 4 is not an error but is
    // answered with AggregationNone, the same as asking for none.
    struct Case
    {
        const char* what;
        uint32_t asked;
        bool downlink;
        uint32_t granted;
    } cases[] = {
        {"tlp up", AggregationTlp, false, AggregationTlp}, {"tlp down", AggregationTlp, true, AggregationTlp},
        {"ncm", AggregationNcm, false, AggregationNcm},    {"mbim", AggregationMbim, true, AggregationMbim},
        {"rmux", AggregationRmux, false, AggregationRmux}, {"unknown code", 4, false, AggregationNone},
        {"none", AggregationNone, true, AggregationNone},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // TLV 0x13 is the downlink and 0x12 the uplink; the grant comes back under the type that
        // was asked. The cases share one service, so each request follows the grant of the one
        // before.
        auto m = Ask(kDataFormatService, SetDataFormatMessage, {Tlv::U32(c.downlink ? 0x13 : 0x12, c.asked)});
        ASSERT_TRUE(m);
        EXPECT_EQ(U32Of(*m, c.downlink ? 0x13 : 0x12), c.granted);
    }
}

TEST(DataFormatRefusal, PartialAnswersNoneForWhatIsNotOffered)
{
    RpxSettings s = BuiltInProfile().rpx;
    // Support depends on the direction: with these flags TLP is granted on the uplink but not on
    // the downlink. MBIM is switched off separately in dataFormat.
    s.framings = {true, true, false, false, true, false};
    s.dataFormat.mbim = false;
    Engine engine(s);
    ControlService control(engine);
    DataFormatService service(engine);
    uint8_t client = GrantClientId(engine, kDataFormatService);

    struct Case
    {
        std::vector<Tlv> asked;
        uint8_t tlv;
        uint32_t granted;
    } cases[] = {
        {{Tlv::U32(0x12, AggregationRmux)}, 0x12, AggregationNone},
        {{Tlv::U32(0x13, AggregationTlp)}, 0x13, AggregationNone},
        {{Tlv::U32(0x12, AggregationTlp)}, 0x12, AggregationTlp},
        {{Tlv::U32(0x13, AggregationMbim)}, 0x13, AggregationNone},
        {{Tlv::U32(0x13, AggregationNcm)}, 0x13, AggregationNcm},
    };
    for (const Case& c : cases)
    {
        Packet p;
        p.service = kDataFormatService;
        p.clientId = client;
        // One fixed transaction id will do, as each request is answered before the next is sent.
        p.transactionId = 7;
        p.messages.push_back({SetDataFormatMessage, c.asked});
        ParseResult r = Parse(engine.HandleCommand(4, Build(p)).at(0));
        ASSERT_TRUE(r.ok());
        const Tlv* t = r.packet.messages.at(0).Find(c.tlv);
        ASSERT_NE(t, nullptr);
        // The value is sent low byte first, so this compares the low byte of the granted code.
        EXPECT_EQ(t->value[0], c.granted);
        // QoS was not asked: answered 0.
        EXPECT_EQ(r.packet.messages.at(0).Find(0x10)->value[0], 0);
    }
}

TEST(DataFormatRefusal, ErrorPolicyRefusesTheWholeRequestAndKeepsTheLastGrant)
{
    RpxSettings s = BuiltInProfile().rpx;
    s.framings.rmux = false;
    // With this policy an aggregation that is not offered fails the whole request, where the
    // partial policy would answer AggregationNone.
    s.dataFormat.refusal = DataFormatRefusal::Error;
    Engine engine(s);
    ControlService control(engine);
    DataFormatService service(engine);
    uint8_t client = GrantClientId(engine, kDataFormatService);
    // Sends a request for the uplink alone and returns the answer's message, without checking the
    // result, since both outcomes are wanted.
    auto ask = [&](uint32_t uplink)
    {
        Packet p;
        p.service = kDataFormatService;
        p.clientId = client;
        p.transactionId = 2;
        p.messages.push_back({SetDataFormatMessage, {Tlv::U32(0x12, uplink)}});
        return Parse(engine.HandleCommand(4, Build(p)).at(0)).packet.messages.at(0);
    };
    // This grant has to come first: it is what the refused request must leave untouched.
    Message ok = ask(AggregationTlp);
    EXPECT_EQ(ok.tlvs.at(0).value[0], 0);
    Message refused = ask(AggregationRmux);
    // Byte 0 is the low byte of the result and byte 2 the low byte of the error.
    EXPECT_EQ(refused.tlvs.at(0).value[0], 1);
    EXPECT_EQ(refused.tlvs.at(0).value[2], s.errors.unsupported);
    // Only the result TLV is present, so a refusal grants no part of the request.
    EXPECT_EQ(refused.tlvs.size(), 1u);
    EXPECT_EQ(service.Granted()->uplink, uint32_t(AggregationTlp));
    EXPECT_EQ(service.counters().refused, 1u);
}

class ValuesModel : public DataFormatModel
{
  protected:
    // Static because it is evaluated before the base fixture exists. The values differ from one
    // another, so a mixed-up TLV would show in the test.
    static RpxSettings Values()
    {
        RpxSettings s = BuiltInProfile().rpx;
        s.dataFormat.tlpMaxPackets = 30;
        s.dataFormat.tlpSize = 1499;
        s.dataFormat.ndpSignature = 0x50444E56;
        s.dataFormat.qosHeaderFormat = 2;
        s.dataFormat.rmuxPadding = 12;
        return s;
    }
    ValuesModel() : DataFormatModel(Values()) {}
};

TEST_F(ValuesModel, ProfileValuesGoIntoTheAnswer)
{
    // NCM on the uplink, RMUX on the downlink and the QoS header are requested together, so one
    // answer can carry all five profile values.
    auto m = Ask(kDataFormatService, SetDataFormatMessage,
                 {Tlv::U8(0x10, 1), Tlv::U32(0x12, AggregationNcm), Tlv::U32(0x13, AggregationRmux)});
    ASSERT_TRUE(m);
    EXPECT_EQ(U32Of(*m, 0x14), 0x50444E56u);
    // In the answer 0x17 is a four-byte packet limit, while in a request the same type is the
    // eight-byte endpoint.
    EXPECT_EQ(U32Of(*m, 0x17), 30u);
    EXPECT_EQ(U32Of(*m, 0x18), 1499u);
    EXPECT_EQ(U32Of(*m, 0x19), 2u);
    EXPECT_EQ(U32Of(*m, 0x1A), 12u);
}

TEST_F(DataFormatModel, MalformedRequestsGetTheMalformedError)
{
    const uint16_t malformed = engine_->settings().errors.malformed;
    // The first three cases have a TLV of the wrong size, and so does the short binding endpoint.
    // The other three leave out a TLV that the message cannot do without. Three different services
    // are covered.
    struct Case
    {
        const char* what;
        uint8_t service;
        uint16_t id;
        std::vector<Tlv> tlvs;
    } cases[] = {
        {"short uplink", kDataFormatService, SetDataFormatMessage, {Tlv::U8(0x12, 5)}},
        {"long qos", kDataFormatService, SetDataFormatMessage, {Tlv::U32(0x10, 1)}},
        {"short endpoint", kDataFormatService, SetDataFormatMessage, {Tlv::U32(0x17, 2)}},
        {"flow control without its tlv", kDataFormatService, RmuxFlowControlMessage, {}},
        {"binding without mux id", kDataPortService, kBindDataPortMessage, {Tlv{0x12, std::vector<uint8_t>(8)}}},
        {"binding with short endpoint", kDataPortService, kBindDataPortMessage,
         {Tlv::U32(0x12, 2), Tlv::U8(0x13, 1)}},
        {"operating mode without mode", kDeviceService, kSetOperatingModeMessage, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto m = Ask(c.service, c.id, c.tlvs);
        ASSERT_TRUE(m);
        EXPECT_EQ(ResultOf(*m), 1);
        EXPECT_EQ(ErrorOf(*m), malformed);
    }
    // A malformed request must not leave a partly filled grant.
    EXPECT_FALSE(service_->Granted());
}

TEST_F(DataFormatModel, FlowControlNeedsRmux)
{
    // Nothing has been granted yet, so there is no RMUX to control and the request fails.
    auto refused = Ask(kDataFormatService, RmuxFlowControlMessage, {Tlv::U8(0x10, 1)});
    ASSERT_TRUE(refused);
    EXPECT_EQ(ResultOf(*refused), 1);
    // RMUX on the uplink alone is enough to allow flow control.
    Ask(kDataFormatService, SetDataFormatMessage, {Tlv::U32(0x12, AggregationRmux)});
    auto ok = Ask(kDataFormatService, RmuxFlowControlMessage, {Tlv::U8(0x10, 1)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ResultOf(*ok), 0);
    EXPECT_TRUE(service_->FlowControlOn());
    // A format without RMUX turns it off again.
    Ask(kDataFormatService, SetDataFormatMessage, {Tlv::U32(0x12, AggregationTlp)});
    EXPECT_FALSE(service_->FlowControlOn());
}

TEST_F(DataFormatModel, BindingIsRememberedPerClient)
{
    auto m = Ask(kDataPortService, kBindDataPortMessage,
                 {Tlv{0x12, {2, 0, 0, 0, 4, 0, 0, 0}}, Tlv::U8(0x13, 0x81)});
    ASSERT_TRUE(m);
    EXPECT_EQ(ResultOf(*m), 0);
    // The endpoint bytes 02 00 00 00 04 00 00 00 are read as type 2 and interface 4, and 0x81 is
    // the mux id. The binding is looked up by client id, so the unknown client 0x77 has none.
    EXPECT_EQ(service_->Binding(clients_[kDataPortService]), (DataPortBinding{2, 4, 0x81}));
    EXPECT_FALSE(service_->Binding(0x77));
    // A message id the service does not know is still answered, with the unsupported error.
    auto other = Ask(kDataPortService, 0x22, {});
    ASSERT_TRUE(other);
    EXPECT_EQ(ErrorOf(*other), engine_->settings().errors.unsupported);
}

TEST_F(DataFormatModel, LowPowerModeIsRecorded)
{
    auto m = Ask(kDeviceService, kSetOperatingModeMessage, {Tlv::U8(0x01, kLowPowerMode)});
    ASSERT_TRUE(m);
    EXPECT_EQ(ResultOf(*m), 0);
    // The mode is stored as received, and low-power requests are also counted.
    EXPECT_EQ(service_->OperatingMode(), std::optional<uint8_t>(kLowPowerMode));
    EXPECT_EQ(service_->counters().lowPowerRequests, 1u);
    auto other = Ask(kDeviceService, 0x20, {});
    ASSERT_TRUE(other);
    EXPECT_EQ(ErrorOf(*other), engine_->settings().errors.unsupported);
}

TEST(DataFormatSilence, UnansweredSettingsAnswerNothing)
{
    RpxSettings s = BuiltInProfile().rpx;
    s.dataFormat.answer = false;
    s.dataFormat.lowPowerAnswer = false;
    Engine engine(s);
    // No control service is attached here, so the requests use the fixed client id 1 instead of a
    // granted one.
    DataFormatService service(engine);
    auto send = [&](uint8_t svc, uint16_t id, std::vector<Tlv> tlvs)
    {
        Packet p;
        p.service = svc;
        p.clientId = 1;
        p.transactionId = 3;
        p.messages.push_back({id, std::move(tlvs)});
        return engine.HandleCommand(4, Build(p));
    };
    // Silence means an empty list from HandleCommand, not an error answer.
    EXPECT_TRUE(send(kDataFormatService, SetDataFormatMessage, {Tlv::U32(0x12, 1)}).empty());
    EXPECT_TRUE(send(kDeviceService, kSetOperatingModeMessage, {Tlv::U8(0x01, kLowPowerMode)}).empty());
    // Another operating mode is still answered.
    EXPECT_EQ(send(kDeviceService, kSetOperatingModeMessage, {Tlv::U8(0x01, 0)}).size(), 1u);
    // An unanswered request is still handled: it is counted, though the host hears nothing.
    EXPECT_EQ(service.counters().setRequests, 1u);
    // The last mode sent was 0, and it has replaced the low-power mode.
    EXPECT_EQ(service.OperatingMode(), std::optional<uint8_t>(0));
}

TEST(DataFormatProfileText, KeysAreRead)
{
    std::string error;
    // Each key is given a value that can be told apart after parsing, and the switches are all set
    // to no. Numbers may be decimal or hexadecimal, as the signature shows.
    auto p = ParseProfile("base = built-in\n[rpx]\ndata_format_refusal = error\ndata_format_mbim = no\n"
                          "data_format_tlp_max_packets = 30\ndata_format_tlp_size = 4096\n"
                          "data_format_ndp_signature = 0x50444e56\ndata_format_qos_format = 2\n"
                          "data_format_rmux_padding = 8\ndata_format_flow_control = no\ndata_format_answer = no\n"
                          "data_port_bind = no\nlow_power_answer = no\n",
                          &error);
    ASSERT_TRUE(p) << error;
    const DataFormatSettings& d = p->rpx.dataFormat;
    EXPECT_EQ(d.refusal, DataFormatRefusal::Error);
    EXPECT_FALSE(d.mbim);
    EXPECT_EQ(d.tlpMaxPackets, 30u);
    EXPECT_EQ(d.tlpSize, 4096u);
    EXPECT_EQ(d.ndpSignature, 0x50444E56u);
    EXPECT_EQ(d.qosHeaderFormat, 2u);
    EXPECT_EQ(d.rmuxPadding, 8u);
    EXPECT_FALSE(d.rmuxFlowControl);
    EXPECT_FALSE(d.answer);
    EXPECT_FALSE(d.bindPort);
    EXPECT_FALSE(d.lowPowerAnswer);
    EXPECT_FALSE(ParseProfile("[rpx]\ndata_format_refusal = maybe\n", &error));
    EXPECT_NE(error.find("line 2"), std::string::npos);
}

} // namespace
} // namespace sim::modem::rpx
