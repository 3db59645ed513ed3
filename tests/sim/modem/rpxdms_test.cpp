// The modem's device-management service: identity answers, scripts, the host power state message,
// the operating mode it passes on, and the profile keys of the identity.
#include <gtest/gtest.h>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdataformat.h"
#include "sim/modem/rpxdms.h"

namespace sim::modem::rpx
{
namespace
{

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

class DeviceModel : public ::testing::Test
{
  protected:
    DeviceModel()
    {
        engine_ = std::make_unique<Engine>(BuiltInProfile().rpx);
        control_ = std::make_unique<ControlService>(*engine_);
        dataFormat_ = std::make_unique<DataFormatService>(*engine_);
        device_ = std::make_unique<DeviceService>(*engine_, *dataFormat_);
        Packet p;
        p.transactionId = 1;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, kDeviceService)}});
        ParseResult r = Parse(engine_->HandleCommand(4, Build(p)).at(0));
        clientId_ = r.packet.messages.at(0).Find(kControlTlvMain)->value.at(1);
    }

    // One request; the answer's message, or nothing when none came.
    std::optional<Message> Ask(uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kDeviceService;
        p.clientId = clientId_;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        auto answers = engine_->HandleCommand(4, Build(p));
        if (answers.empty())
            return std::nullopt;
        ParseResult r = Parse(answers.at(0));
        EXPECT_TRUE(r.ok()) << r.detail;
        EXPECT_EQ(r.packet.transactionId, transaction_);
        EXPECT_EQ(r.packet.type(), MessageType::Response);
        return r.packet.messages.at(0);
    }

    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ControlService> control_;
    std::unique_ptr<DataFormatService> dataFormat_;
    std::unique_ptr<DeviceService> device_;
    uint8_t clientId_ = 0;
    uint16_t transaction_ = 0;
};

TEST_F(DeviceModel, IdentityAnswersCarryTheirTexts)
{
    DeviceManagementSettings d;
    d.manufacturer = "Maker";
    d.model = "M1";
    d.revision = "R1.02 build 7";
    d.carrierId = "000D0000";
    d.hardwareRevision = "HW";
    d.msisdn = "1555";
    d.min = "555";
    d.imsi = "440100123456789";
    d.esn = "E1";
    d.imei = "I1";
    d.meid = "M1D";
    device_->SetIdentity(d);
    struct Case
    {
        uint16_t id;
        std::vector<Tlv> tlvs;
    } cases[] = {
        {DevManufacturerMessage, {{0x01, Bytes("Maker")}}},
        {DevModelMessage, {{0x01, Bytes("M1")}}},
        {DevRevisionMessage, {{0x01, Bytes("R1.02 build 7")}, {0x11, Bytes("000D0000")}}},
        {DevMsisdnMessage, {{0x01, Bytes("1555")}, {0x10, Bytes("555")}, {0x11, Bytes("440100123456789")}}},
        {DevSerialNumbersMessage, {{0x10, Bytes("E1")}, {0x11, Bytes("I1")}, {0x12, Bytes("M1D")}}},
        {DevHardwareRevisionMessage, {{0x01, Bytes("HW")}}},
        {DevImsiMessage, {{0x01, Bytes("440100123456789")}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        auto m = Ask(c.id);
        ASSERT_TRUE(m);
        std::vector<Tlv> expected = {Tlv::Result(kResultSuccess, 0)};
        expected.insert(expected.end(), c.tlvs.begin(), c.tlvs.end());
        EXPECT_EQ(m->tlvs, expected);
    }
}

TEST_F(DeviceModel, EmptyTextsLeaveTheirTlvsOut)
{
    DeviceManagementSettings d;
    d.carrierId = "";
    d.msisdn = "";
    d.min = "";
    d.esn = "";
    d.imei = "";
    d.meid = "";
    device_->SetIdentity(d);
    auto revision = Ask(DevRevisionMessage);
    ASSERT_TRUE(revision);
    EXPECT_EQ(revision->Find(0x11), nullptr);
    auto numbers = Ask(DevMsisdnMessage);
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->tlvs.size(), 2u); // result and IMSI
    auto serials = Ask(DevSerialNumbersMessage);
    ASSERT_TRUE(serials);
    EXPECT_EQ(serials->tlvs.size(), 1u);
}

TEST_F(DeviceModel, ScriptsDropErrOrAppend)
{
    device_->Script(DevModelMessage, {.drop = true});
    EXPECT_FALSE(Ask(DevModelMessage));
    device_->Script(DevSerialNumbersMessage, {.error = 0x0E});
    auto serials = Ask(DevSerialNumbersMessage);
    ASSERT_TRUE(serials);
    EXPECT_EQ(serials->tlvs.at(0), Tlv::Result(kResultFailure, 0x0E));
    EXPECT_NE(serials->Find(0x11), nullptr); // the TLVs still follow the error
    device_->Script(DevImsiMessage, {.extra = {Tlv::U8(0x10, 9)}});
    auto imsi = Ask(DevImsiMessage);
    ASSERT_TRUE(imsi);
    EXPECT_EQ(imsi->tlvs.back(), Tlv::U8(0x10, 9));
    device_->ClearScripts();
    EXPECT_TRUE(Ask(DevModelMessage));
    EXPECT_EQ(device_->counters().requests.at(DevModelMessage), 2u);
}

TEST_F(DeviceModel, HostPowerState)
{
    struct Case
    {
        std::vector<Tlv> tlvs;
        bool accepted;
    } cases[] = {
        {{Tlv::U8(0x01, 1)}, true},   {{Tlv::U8(0x01, 6)}, true},        {{Tlv::U8(0x01, 0)}, true},
        {{Tlv::U8(0x01, 7)}, false},  {{Tlv::U16(0x01, 1)}, false},      {{}, false},
    };
    for (const Case& c : cases)
    {
        auto m = Ask(DevHostStateMessage, c.tlvs);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->tlvs.size(), 1u);
        EXPECT_EQ(m->tlvs.at(0).value.at(0) == kResultSuccess, c.accepted);
    }
    EXPECT_EQ(device_->HostState(), 0);
    DeviceManagementSettings silent;
    silent.hostStateAnswer = false;
    device_->SetIdentity(silent);
    EXPECT_FALSE(Ask(DevHostStateMessage, {Tlv::U8(0x01, 3)}));
    EXPECT_EQ(device_->HostState(), 3);
    EXPECT_EQ(device_->counters().hostStateRequests, 7u);
}

TEST_F(DeviceModel, OperatingModeGoesToTheDataFormatServiceAndUnknownIdsAreRefused)
{
    auto mode = Ask(kSetOperatingModeMessage, {Tlv::U8(0x01, kLowPowerMode)});
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->tlvs.at(0), Tlv::Result(kResultSuccess, 0));
    EXPECT_EQ(dataFormat_->OperatingMode(), kLowPowerMode);
    auto unknown = Ask(0x77);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->tlvs.at(0), Tlv::Result(kResultFailure, BuiltInProfile().rpx.errors.unsupported));
}

TEST(DeviceProfile, IdentityKeysParse)
{
    std::string error;
    auto p = ParseProfile("[rpx]\ndms_manufacturer = \"Big Maker\"\ndms_model = 88\ndms_carrier_id = 00160000\n"
                          "dms_imei = \ndms_imsi = 001010000000001\nhost_state_answer = no\n",
                          &error);
    ASSERT_TRUE(p) << error;
    const DeviceManagementSettings& d = p->rpx.device;
    EXPECT_EQ(d.manufacturer, "Big Maker");
    EXPECT_EQ(d.model, "88");
    EXPECT_EQ(d.carrierId, "00160000");
    EXPECT_EQ(d.imei, "");
    EXPECT_EQ(d.imsi, "001010000000001");
    EXPECT_FALSE(d.hostStateAnswer);
    EXPECT_EQ(d.revision, DeviceManagementSettings{}.revision);
}

} // namespace
} // namespace sim::modem::rpx
