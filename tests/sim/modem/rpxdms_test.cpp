// The modem's device-management service: identity answers, scripts, the host power state message,
// the operating mode it passes on, capabilities and ready-state answers, event reports, the PIN
// messages it hands to the SIM card, and the profile keys.
#include <gtest/gtest.h>

#include <utility>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdataformat.h"
#include "sim/modem/rpxdms.h"

namespace sim::modem::rpx
{
namespace
{

// The raw characters with no length byte and no terminator, which is how the service's text TLVs
// are compared here.
std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Runs the engine with the built-in profile in-process and talks to the device service as a client
// would, by packed bytes. The pointers are declared in the order they are built, so destruction
// runs backwards and the services go before the engine they refer to.
class DeviceModel : public ::testing::Test
{
  protected:
    // The engine must exist before the services, which are built on a reference to it, and the
    // data-format service before the device service, which also takes one to it. A client ID is
    // then obtained through the control service, since later requests have to carry one.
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
        // The answer's TLV holds the service at index 0 and the new client ID at index 1. The
        // checked at() calls make a missing answer throw here instead of giving a wrong ID.
        clientId_ = r.packet.messages.at(0).Find(kControlTlvMain)->value.at(1);
    }

    // One request; the answer's message, or nothing when none came.
    std::optional<Message> Ask(uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kDeviceService;
        p.clientId = clientId_;
        // Incremented before use, so each request has its own number, and the check below proves
        // that the answer belongs to this request and not to an earlier one.
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        auto answers = engine_->HandleCommand(4, Build(p));
        if (answers.empty())
            return std::nullopt;
        // Looks at the first packet only. A test that cares about indications behind the response
        // needs DeviceReports::AskAll.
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
    // Each text is different, so a field written into the wrong TLV or answer shows up as a
    // mismatch.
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
        // Compares the whole list, so the order of the TLVs counts and an extra one fails the test
        // as well.
        EXPECT_EQ(m->tlvs, expected);
    }
}

TEST_F(DeviceModel, EmptyTextsLeaveTheirTlvsOut)
{
    DeviceManagementSettings d;
    // The IMSI is deliberately left at its default, which is why one text TLV survives in the
    // number answer checked below.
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
    // All three serial numbers are empty, so only the result TLV remains; the request is still
    // answered.
    EXPECT_EQ(serials->tlvs.size(), 1u);
}

TEST_F(DeviceModel, ScriptsDropErrOrAppend)
{
    // A dropped request gives no packet at all, which Ask turns into an empty optional.
    device_->Script(DevModelMessage, {.drop = true});
    EXPECT_FALSE(Ask(DevModelMessage));
    device_->Script(DevSerialNumbersMessage, {.error = 0x0E});
    auto serials = Ask(DevSerialNumbersMessage);
    ASSERT_TRUE(serials);
    EXPECT_EQ(serials->tlvs.at(0), Tlv::Result(kResultFailure, 0x0E));
    EXPECT_NE(serials->Find(0x11), nullptr); // the TLVs still follow the error
    // Extra TLVs go behind the answer's own ones, hence the check on the last element.
    device_->Script(DevImsiMessage, {.extra = {Tlv::U8(0x10, 9)}});
    auto imsi = Ask(DevImsiMessage);
    ASSERT_TRUE(imsi);
    EXPECT_EQ(imsi->tlvs.back(), Tlv::U8(0x10, 9));
    device_->ClearScripts();
    EXPECT_TRUE(Ask(DevModelMessage));
    // Two requests were made for the model, one dropped and one answered after the scripts were
    // cleared. Dropped requests are therefore counted, and ClearScripts leaves the counters alone.
    EXPECT_EQ(device_->counters().requests.at(DevModelMessage), 2u);
}

TEST_F(DeviceModel, HostPowerState)
{
    // The accepted range is 0 to 6, carried in exactly one byte. The refused cases cover a value
    // just above the range, a two-byte TLV and a missing TLV.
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
    // The last accepted case was 0. The refused 7 and the two-byte 1 came after it, so this also
    // proves that a refusal does not store its value.
    EXPECT_EQ(device_->HostState(), 0);
    DeviceManagementSettings silent;
    // With the answer switched off the request still takes effect: nothing comes back, but the
    // state becomes 3.
    silent.hostStateAnswer = false;
    device_->SetIdentity(silent);
    EXPECT_FALSE(Ask(DevHostStateMessage, {Tlv::U8(0x01, 3)}));
    EXPECT_EQ(device_->HostState(), 3);
    // Six cases from the table plus the silent one. Refused and unanswered requests count too, and
    // SetIdentity does not reset the counter.
    EXPECT_EQ(device_->counters().hostStateRequests, 7u);
}

TEST_F(DeviceModel, OperatingModeGoesToTheDataFormatServiceAndUnknownIdsAreRefused)
{
    auto mode = Ask(kSetOperatingModeMessage, {Tlv::U8(0x01, kLowPowerMode)});
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->tlvs.at(0), Tlv::Result(kResultSuccess, 0));
    // The device service was given this data-format service at construction, and the mode set
    // through a device request must be visible there.
    EXPECT_EQ(dataFormat_->OperatingMode(), kLowPowerMode);
    auto unknown = Ask(0x77);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->tlvs.at(0), Tlv::Result(kResultFailure, BuiltInProfile().rpx.errors.unsupported));
}

TEST(DeviceProfile, IdentityKeysParse)
{
    std::string error;
    // The values test how text is read: quotes allow a space, a bare 88 stays text, leading zeros
    // survive in the carrier ID and the IMSI, and a key with nothing after it gives an empty
    // string instead of the default.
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
    // The revision key is not in the text, so the field must keep its default.
    EXPECT_EQ(d.revision, DeviceManagementSettings{}.revision);
}


// Every message one request produces (responses and indications), parsed.
class DeviceReports : public DeviceModel
{
  protected:
    DeviceReports()
    {
        // The engine hands packets raised outside a request to the sink, while those produced by a
        // request come back from HandleCommand. Keeping the two apart lets the tests check which
        // way a report travelled.
        engine_->SetSink([this](uint16_t, std::vector<uint8_t> bytes) { sunk_.push_back(Parse(bytes).packet); });
    }

    // Unlike Ask, this returns the whole sequence in the order the engine gave it, and leaves
    // checks on type and transaction to the caller.
    std::vector<Packet> AskAll(uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kDeviceService;
        p.clientId = clientId_;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        std::vector<Packet> out;
        for (const auto& bytes : engine_->HandleCommand(4, Build(p)))
            out.push_back(Parse(bytes).packet);
        return out;
    }
    // Indications raised outside a request since the last call.
    std::vector<Packet> Sunk() { return std::exchange(sunk_, {}); }

    std::vector<Packet> sunk_;
};

TEST_F(DeviceModel, CapabilityAndReadyStateAnswers)
{
    // The fields use different bytes where order matters, so a swapped byte order is visible:
    // 0x01020304 must appear as 4, 3, 2, 1.
    DeviceManagementSettings d;
    d.voice = 3;
    d.simCapability = 1;
    d.radioInterfaces = {1, 2};
    d.maxTxRate = 0x01020304;
    d.maxRxRate = 0x0A0B0C0D;
    d.bandMask = 0x0300000000000201ull;
    d.hardwareRadioOff = true;
    d.activationState = 0;
    d.iccid = "8901";
    d.cardState = 2;
    device_->SetIdentity(d);
    struct Case
    {
        uint16_t id;
        std::vector<Tlv> tlvs;
    };
    // The capability value is the transmit rate and the receive rate as four bytes each, low byte
    // first, then voice, SIM capability, a count of interfaces and the interfaces themselves: 2,
    // 1, 2. The band mask takes eight bytes, low byte first, so its top byte 0x03 comes last. The
    // activation state is two bytes wide although the value is small.
    const Case cases[] = {
        {DevCapabilitiesMessage, {{0x01, {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 3, 1, 2, 1, 2}}}},
        {DevBandCapabilityMessage, {{0x01, {0x01, 0x02, 0, 0, 0, 0, 0, 0x03}}}},
        {DevOperatingModeMessage, {Tlv::U8(0x01, 0), Tlv::U8(0x11, 1)}},
        {DevActivationStateMessage, {Tlv::U16(0x01, 0)}},
        {DevIccidMessage, {{0x01, Bytes("8901")}}},
        {DevCardStateMessage, {Tlv::U8(0x01, 2)}},
    };
    for (const Case& c : cases)
    {
        auto m = Ask(c.id);
        ASSERT_TRUE(m) << c.id;
        std::vector<Tlv> want = {Tlv::Result(kResultSuccess, 0)};
        want.insert(want.end(), c.tlvs.begin(), c.tlvs.end());
        EXPECT_EQ(m->tlvs, want) << std::hex << c.id;
    }
    // An empty ICCID leaves its TLV out.
    d.iccid = "";
    device_->SetIdentity(d);
    EXPECT_EQ(Ask(DevIccidMessage)->tlvs.size(), 1u);
}

TEST_F(DeviceModel, SetOperatingModeBecomesTheCurrentMode)
{
    struct Case
    {
        uint8_t mode;
        std::optional<uint16_t> error;
        uint8_t current;
    };
    // The cases build on each other, so their order matters. The last one asks for 6 while the
    // mode is 0 and is scripted to fail with error 83, so the mode must stay 0.
    const Case cases[] = {{6, {}, 6}, {7, {}, 7}, {0, {}, 0}, {6, 83, 0}};
    for (const Case& c : cases)
    {
        if (c.error)
            device_->Script(kSetOperatingModeMessage, {false, c.error, {}});
        auto answer = Ask(kSetOperatingModeMessage, {Tlv::U8(0x01, c.mode)});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->tlvs.at(0),
                  c.error ? Tlv::Result(kResultFailure, *c.error) : Tlv::Result(kResultSuccess, 0));
        EXPECT_EQ(device_->OperatingMode(), c.current);
        // Reads the mode back by message as well as by accessor. Index 0 is the result, so the
        // mode is at index 1.
        EXPECT_EQ(Ask(DevOperatingModeMessage)->tlvs.at(1), Tlv::U8(0x01, c.current));
        // Without this a scripted error would stay in force for the later requests, including the
        // malformed one after the loop.
        device_->ClearScripts();
    }
    // A malformed set changes nothing.
    EXPECT_EQ(Ask(kSetOperatingModeMessage, {Tlv::U16(0x01, 6)})->tlvs.at(0),
              Tlv::Result(kResultFailure, BuiltInProfile().rpx.errors.malformed));
    EXPECT_EQ(device_->OperatingMode(), 0);
}

TEST_F(DeviceReports, EventReportsGoToTheClientThatAskedForThem)
{
    // Nothing is reported before the client asks.
    device_->SetCardState(2);
    EXPECT_TRUE(Sunk().empty());
    std::vector<Packet> answer = AskAll(DevEventReportMessage, {Tlv::U8(0x14, 1), Tlv::U8(0x15, 1), Tlv::U8(0x13, 0)});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].messages.at(0).tlvs, std::vector<Tlv>{Tlv::Result(kResultSuccess, 0)});
    // Only the reports switched on are listed: 0x13 was sent with 0 and is absent.
    EXPECT_EQ(device_->ReportsOn(), (std::vector<uint8_t>{0x14, 0x15}));
    EXPECT_EQ(device_->ReportingClient(), clientId_);

    // The state was set to 2 above, so this is a real change and gives the one report expected.
    device_->SetCardState(0);
    device_->SetCardState(0); // no change, no report
    device_->SetActivationState(0); // not asked for
    std::vector<Packet> sunk = Sunk();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].type(), MessageType::Indication);
    EXPECT_EQ(sunk[0].clientId, clientId_);
    EXPECT_EQ(sunk[0].messages.at(0).id, DevEventReportMessage);
    EXPECT_EQ(sunk[0].messages.at(0).tlvs, std::vector<Tlv>{Tlv::U8(0x15, 0)});

    // A set of the operating mode answers first, then reports the new mode.
    answer = AskAll(kSetOperatingModeMessage, {Tlv::U8(0x01, 6)});
    // The mode was changed by a request, so the indication comes back behind the response in the
    // same call, not through the sink.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].type(), MessageType::Response);
    EXPECT_EQ(answer[1].type(), MessageType::Indication);
    EXPECT_EQ(answer[1].messages.at(0).tlvs, std::vector<Tlv>{Tlv::U8(0x14, 6)});
    // The mode is already 6, so there is only the response and no report.
    EXPECT_EQ(AskAll(kSetOperatingModeMessage, {Tlv::U8(0x01, 6)}).size(), 1u);
    // The same change made outside a request goes through the sink instead.
    device_->SetOperatingMode(0);
    EXPECT_EQ(Sunk().at(0).messages.at(0).tlvs, std::vector<Tlv>{Tlv::U8(0x14, 0)});

    // Malformed registrations are refused and keep what was asked.
    EXPECT_EQ(AskAll(DevEventReportMessage, {Tlv::U16(0x14, 1)}).at(0).messages.at(0).tlvs.at(0),
              Tlv::Result(kResultFailure, BuiltInProfile().rpx.errors.malformed));
    // 0x20 is well formed but not a report the service knows, and it gets the same error as the
    // two-byte switch above.
    EXPECT_EQ(AskAll(DevEventReportMessage, {Tlv::U8(0x20, 1)}).at(0).messages.at(0).tlvs.at(0),
              Tlv::Result(kResultFailure, BuiltInProfile().rpx.errors.malformed));
    EXPECT_EQ(device_->ReportsOn(), (std::vector<uint8_t>{0x14, 0x15}));

    // Off again: nothing more.
    AskAll(DevEventReportMessage, {Tlv::U8(0x14, 0), Tlv::U8(0x15, 0)});
    // Both calls change the state (card 0 to 2, mode 0 to 7), so the silence can only come from
    // the reports being switched off.
    device_->SetCardState(2);
    device_->SetOperatingMode(7);
    EXPECT_TRUE(Sunk().empty());
}

TEST_F(DeviceReports, PinAndSwitchReports)
{
    // The PIN states are asked for with 0x12 and reported in 0x11.
    AskAll(DevEventReportMessage, {Tlv::U8(0x11, 1), Tlv::U8(0x16, 1)});
    // The request above used 0x11, the type of the report itself, which does not switch PIN
    // reports on.
    device_->ReportPin1(1, 3, 10);
    EXPECT_TRUE(Sunk().empty());
    AskAll(DevEventReportMessage, {Tlv::U8(0x12, 1), Tlv::U8(0x16, 1)});
    device_->ReportPin1(1, 3, 10);
    device_->SetHardwareRadioOff(true);
    // A raised report goes out as given, in one indication with both TLVs, although this client
    // asked for neither 0x14 nor 0x15.
    device_->RaiseEventReport({Tlv::U8(0x14, 3), Tlv::U8(0x15, 2)});
    std::vector<Packet> sunk = Sunk();
    ASSERT_EQ(sunk.size(), 3u);
    EXPECT_EQ(sunk[0].messages.at(0).tlvs, (std::vector<Tlv>{{0x11, {1, 3, 10}}}));
    EXPECT_EQ(sunk[1].messages.at(0).tlvs, std::vector<Tlv>{Tlv::U8(0x16, 1)});
    EXPECT_EQ(sunk[2].messages.at(0).tlvs, (std::vector<Tlv>{Tlv::U8(0x14, 3), Tlv::U8(0x15, 2)}));
    // SetHardwareRadioOff also changes the operating mode answer, where the switch is the third
    // TLV, after the result and the mode.
    EXPECT_EQ(Ask(DevOperatingModeMessage)->tlvs.at(2), Tlv::U8(0x11, 1));
}

TEST_F(DeviceModel, PinMessagesGoToThePinHandler)
{
    const uint16_t ids[] = {0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x40, 0x41, 0x42};
    // No handler is set yet, and the service then stays silent instead of sending an error.
    for (uint16_t id : ids)
        EXPECT_FALSE(Ask(id)) << "unanswered without a SIM card: 0x" << std::hex << id;
    std::vector<uint16_t> seen;
    // The handler fills the reply and returns true. It holds a reference to the local list, so it
    // must not be called once this test body has ended.
    device_->SetPinHandler(
        [&](const Request& r, Reply& out)
        {
            seen.push_back(r.message.id);
            out.Success({Tlv::U8(0x11, 2)});
            return true;
        });
    for (uint16_t id : ids)
    {
        auto m = Ask(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->tlvs.at(1), Tlv::U8(0x11, 2));
    }
    EXPECT_EQ(seen, std::vector<uint16_t>(std::begin(ids), std::end(ids)));
    // One request before the handler was set and one after: a request is counted even when it gets
    // no answer.
    EXPECT_EQ(device_->counters().requests.at(0x2B), 2u);
    // Its neighbours stay the device service's own.
    EXPECT_EQ(Ask(0x2C)->tlvs.at(0), Tlv::Result(kResultSuccess, 0));
    // 0x2C lies just above the first block of PIN messages and 0x3F just below the second. Neither
    // may reach the handler, and 0x3F is not known to the service at all.
    EXPECT_EQ(Ask(0x3F)->tlvs.at(0), Tlv::Result(kResultFailure, BuiltInProfile().rpx.errors.unsupported));
}

TEST(DeviceProfile, CapabilityKeysParse)
{
    std::string error;
    // Covers the forms a value can take: a list separated by spaces, hexadecimal, yes and no, and
    // plain decimal.
    auto p = ParseProfile("[rpx]\ndms_radio_interfaces = 1 2\ndms_voice = 3\ndms_sim_capability = 1\n"
                          "dms_band_mask = 0x100000000\ndms_operating_mode = 6\ndms_hardware_radio_off = yes\n"
                          "dms_activation_state = 0\ndms_iccid = 8944\ndms_card_state = 255\n"
                          "dms_max_tx_rate = 1000\ndms_max_rx_rate = 2000\n",
                          &error);
    ASSERT_TRUE(p) << error;
    const DeviceManagementSettings& d = p->rpx.device;
    EXPECT_EQ(d.radioInterfaces, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(d.voice, 3);
    EXPECT_EQ(d.simCapability, 1);
    // The mask has only bit 32 set, so it would become 0 if it passed through a 32-bit type.
    EXPECT_EQ(d.bandMask, 0x100000000ull);
    EXPECT_EQ(d.operatingMode, 6);
    EXPECT_TRUE(d.hardwareRadioOff);
    EXPECT_EQ(d.activationState, 0);
    EXPECT_EQ(d.iccid, "8944");
    EXPECT_EQ(d.cardState, 255);
    EXPECT_EQ(d.maxTxRate, 1000u);
    EXPECT_EQ(d.maxRxRate, 2000u);
    // The card state is one byte: 255 was accepted above and 256 is refused, not cut down to 0.
    // The same limit holds for each element of the interface list, as the 300 below shows.
    EXPECT_FALSE(ParseProfile("[rpx]\ndms_card_state = 256\n", &error));
    EXPECT_FALSE(ParseProfile("[rpx]\ndms_radio_interfaces = 1 300\n", &error));
    // The capability answer gives the number of interfaces in one byte, which cannot hold 256. The
    // list is set directly, not parsed, so that ValidateProfile itself has to catch it; a
    // non-empty text means refused.
    Profile many = BuiltInProfile();
    many.rpx.device.radioInterfaces.assign(256, 4);
    EXPECT_NE(ValidateProfile(many), "");
}

} // namespace
} // namespace sim::modem::rpx
