// The modem's packet-data service as the host's start-up uses it: data-port binding, IP family,
// indication registration and the packet-service status query.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdata.h"

namespace sim::modem::rpx
{
namespace
{

class PacketDataModel : public ::testing::Test
{
  protected:
    PacketDataModel() : engine_(BuiltInProfile().rpx), control_(engine_), service_(engine_)
    {
        Packet p;
        p.transactionId = 1;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, kPacketDataService)}});
        auto answers = engine_.HandleCommand(4, Build(p));
        EXPECT_EQ(answers.size(), 1u);
        ParseResult granted = Parse(answers.at(0));
        const Tlv* id = granted.packet.messages.at(0).Find(kControlTlvMain);
        client_ = id != nullptr && id->value.size() == 2 ? id->value[1] : 0;
        EXPECT_NE(client_, 0);
    }

    Message Ask(uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kPacketDataService;
        p.clientId = client_;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        auto answers = engine_.HandleCommand(4, Build(p));
        EXPECT_EQ(answers.size(), 1u);
        ParseResult r = Parse(answers.at(0));
        EXPECT_TRUE(r.ok()) << r.detail;
        EXPECT_EQ(r.packet.transactionId, transaction_);
        return r.packet.messages.at(0);
    }

    static std::pair<uint16_t, uint16_t> ResultOf(const Message& m)
    {
        const std::vector<uint8_t>& v = m.tlvs.at(0).value;
        return {uint16_t(v[0] | v[1] << 8), uint16_t(v[2] | v[3] << 8)};
    }

    static Tlv Endpoint(uint32_t type, uint32_t interfaceId)
    {
        Tlv t{0x10, std::vector<uint8_t>(8)};
        std::memcpy(t.value.data(), &type, 4);
        std::memcpy(t.value.data() + 4, &interfaceId, 4);
        return t;
    }

    Engine engine_;
    ControlService control_;
    PacketDataService service_;
    uint8_t client_ = 0;
    uint16_t transaction_ = 0;
};

TEST_F(PacketDataModel, BindingIsRecordedWithItsMuxId)
{
    Message m = Ask(BindDataPortMessage, {Endpoint(2, 4), Tlv::U8(0x11, 0x81), Tlv::U32(0x13, 1)});
    EXPECT_EQ(ResultOf(m), std::make_pair(kResultSuccess, uint16_t(0)));
    ASSERT_EQ(service_.Bindings().size(), 1u);
    EXPECT_EQ(service_.Bindings()[0], (PacketDataBinding{client_, 2, 4, 0x81}));
}

TEST_F(PacketDataModel, MalformedOrRefusedBindingsAreErrors)
{
    const RpxErrors errors = BuiltInProfile().rpx.errors;
    struct Case
    {
        const char* name;
        std::vector<Tlv> tlvs;
        uint16_t error;
    };
    const Case cases[] = {
        {"no endpoint", {Tlv::U8(0x11, 0x81)}, errors.malformed},
        {"short endpoint", {Tlv{0x10, {2, 0, 0, 0}}}, errors.malformed},
        {"wide mux id", {Endpoint(2, 4), Tlv::U16(0x11, 0x81)}, errors.malformed},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ResultOf(Ask(BindDataPortMessage, test.tlvs)), std::make_pair(kResultFailure, test.error));
    }
    service_.RefuseBindings(uint16_t(0x0042));
    EXPECT_EQ(ResultOf(Ask(BindDataPortMessage, {Endpoint(2, 4)})), std::make_pair(kResultFailure, uint16_t(0x42)));
    EXPECT_TRUE(service_.Bindings().empty());
}

TEST_F(PacketDataModel, StartUpMessagesAreAnsweredAndOthersRefused)
{
    EXPECT_EQ(ResultOf(Ask(SetIpFamilyMessage, {Tlv::U8(0x19, 4)})).first, kResultSuccess);
    EXPECT_EQ(ResultOf(Ask(RegisterIndicationsMessage, {Tlv::U8(0x10, 1)})).first, kResultSuccess);
    Message status = Ask(PacketServiceStatusMessage);
    EXPECT_EQ(ResultOf(status).first, kResultSuccess);
    const Tlv* state = status.Find(0x01);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->value, (std::vector<uint8_t>{kPacketServiceDisconnected, 0}));
    EXPECT_EQ(ResultOf(Ask(0x20)), std::make_pair(kResultFailure, BuiltInProfile().rpx.errors.unsupported));
}

} // namespace
} // namespace sim::modem::rpx
