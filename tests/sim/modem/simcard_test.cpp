// The modem's SIM card: PIN states and counters through the device-management PIN messages, the
// personalization facilities, and the SIM card service (card status, PIN operations, transparent
// reads, status indications).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcard.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/simcard.h"

namespace sim::modem::rpx
{
namespace
{

// Builds a length-prefixed text, the form PINs and PUKs take in the requests below: "1234" becomes
// 04 31 32 33 34. The length is cut to one byte, so the text must stay under 256 characters.
std::vector<uint8_t> Counted(const std::string& s)
{
    std::vector<uint8_t> v = {uint8_t(s.size())};
    v.insert(v.end(), s.begin(), s.end());
    return v;
}
// Takes the left side by value, so a chain such as {1} + Counted(PUK) + Counted(PIN) grows one
// buffer from left to right. {1} + Counted("0000") gives 01 04 30 30 30 30.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The answer of a device-management request handed to the card, as the device service would.
struct Answer
{
    // Device() sets this from what the card model returned, Card() from whether the engine
    // answered at all.
    bool handled = false;
    uint16_t result = 0;
    uint16_t error = 0;
    std::vector<Tlv> tlvs; // behind the result
};

// Runs requests through a real engine: they are built as packets, handed to HandleCommand, and the
// parsed answer is reduced to an Answer. Members are destroyed in reverse order of declaration, so
// the order below matters: the services go before the engine they were built on, and the card
// model goes last.
class SimCardModel : public ::testing::Test
{
  protected:
    SimCardModel()
    {
        engine_ = std::make_unique<Engine>(BuiltInProfile().rpx);
        control_ = std::make_unique<ControlService>(*engine_);
        card_ = std::make_unique<CardService>(*engine_, sim_);
        // Unsolicited messages are collected as raw bytes; the tests parse them when they need to.
        // The first argument is dropped.
        engine_->SetSink([this](uint16_t, std::vector<uint8_t> m) { sunk_.push_back(std::move(m)); });
        // The device-management PIN messages reach the card the way the device service hands them on.
        engine_->RegisterService(kDevice, [this](const Request& r, Reply& out) { handled_ = sim_.HandleDeviceMessage(r, out); });
        // The ids are fetched by requests through the engine, so this has to come after the
        // control service and both target services are set up.
        clientId_ = ClientOf(kSimCardService);
        deviceClient_ = ClientOf(kDevice);
    }

    // Asks for a client id as a host would. The answer's main TLV holds the id in its second byte,
    // hence value.at(1). A missing answer makes at(0) throw, which fails the test during
    // construction of the fixture.
    uint8_t ClientOf(uint8_t service)
    {
        Packet p;
        p.transactionId = ++transaction_;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, service)}});
        ParseResult r = Parse(engine_->HandleCommand(4, Build(p)).at(0));
        return r.packet.messages.at(0).Find(kControlTlvMain)->value.at(1);
    }
    // sunk_ is declared after the engine and services and so is destroyed before them. Removing
    // the sink first keeps a message sent during teardown from being pushed into a dead vector.
    ~SimCardModel() override { engine_->SetSink(nullptr); }

    // The value travels in TLV 0x01. withTlv = false sends the message with no TLV, which differs
    // from an empty value: that still sends a TLV of length 0.
    Answer Device(uint16_t id, std::vector<uint8_t> value = {}, bool withTlv = true)
    {
        Packet p;
        p.service = kDevice;
        p.clientId = deviceClient_;
        p.transactionId = ++transaction_;
        Message m{id, {}};
        if (withTlv)
            m.tlvs.push_back({0x01, std::move(value)});
        p.messages.push_back(m);
        // The handler writes this flag only when a request reaches it, so a stale true from an
        // earlier request has to be cleared first.
        handled_ = false;
        auto answers = engine_->HandleCommand(4, Build(p));
        Answer a;
        a.handled = handled_;
        if (answers.empty())
            return a;
        ParseResult r = Parse(answers.at(0));
        EXPECT_TRUE(r.ok()) << r.detail;
        Fill(r.packet.messages.at(0), a);
        return a;
    }

    // The card service answering one request.
    Answer Card(uint16_t id, std::vector<Tlv> tlvs)
    {
        Packet p;
        p.service = kSimCardService;
        p.clientId = clientId_;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        auto answers = engine_->HandleCommand(4, Build(p));
        Answer a;
        a.handled = !answers.empty();
        if (answers.empty())
            return a;
        ParseResult r = Parse(answers.at(0));
        EXPECT_TRUE(r.ok()) << r.detail;
        Fill(r.packet.messages.at(0), a);
        return a;
    }

    // Splits an answer into its result and the rest. The result TLV holds two little-endian words,
    // result then error: 01 00 0C 00 reads as result 1, error 12.
    static void Fill(const Message& m, Answer& a)
    {
        const Tlv* result = m.Find(kResultTlv);
        EXPECT_NE(result, nullptr);
        // EXPECT_NE records a failure but carries on, so the pointer still needs this check before
        // it is used.
        if (result != nullptr)
        {
            a.result = uint16_t(result->value[0] | result->value[1] << 8);
            a.error = uint16_t(result->value[2] | result->value[3] << 8);
        }
        // The other TLVs keep their order, so a test can index them from 0 without counting the
        // result TLV.
        for (const Tlv& t : m.tlvs)
            if (t.type != kResultTlv)
                a.tlvs.push_back(t);
    }

    // A missing TLV yields an empty vector, so a comparison with the expected bytes fails instead
    // of reading through a null pointer.
    std::vector<uint8_t> PinStatusOf(const Answer& a, uint8_t type)
    {
        for (const Tlv& t : a.tlvs)
            if (t.type == type)
                return t.value;
        return {};
    }

    SimCard sim_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ControlService> control_;
    std::unique_ptr<CardService> card_;
    std::vector<std::vector<uint8_t>> sunk_;
    static constexpr uint8_t kDevice = 0x02;
    uint8_t clientId_ = 0;
    uint8_t deviceClient_ = 0;
    bool handled_ = false;
    // Incremented before use, so the first request carries 11. ClientOf, Device and Card share the
    // counter, which gives successive requests different ids.
    uint16_t transaction_ = 10;
};

TEST_F(SimCardModel, PinStatusAndVerifyCounters)
{
    Answer status = Device(0x2B, {}, false);
    ASSERT_TRUE(status.handled);
    // The three bytes are the PIN state, the PIN attempts left and the PUK attempts left.
    EXPECT_EQ(PinStatusOf(status, 0x11), (std::vector<uint8_t>{1, 3, 10}));
    EXPECT_EQ(PinStatusOf(status, 0x12), (std::vector<uint8_t>{1, 3, 10}));

    struct Step
    {
        const char* name;
        std::string pin;
        uint16_t error;
        uint8_t state;
        std::vector<uint8_t> attempts;
    } steps[] = {
        {"wrong", "0000", 12, 1, {2, 10}},
        {"wrong again", "0001", 12, 1, {1, 10}},
        {"last wrong asks for the PUK", "0002", 35, 4, {0, 10}},
        {"right PIN too late", "1234", 35, 4, {0, 10}},
    };
    // The steps share one card, so their order matters. Wrong PINs take the attempts from 3 to 2,
    // 1 and 0; at 0 the state becomes 4 and error 35 replaces 12. The correct PIN is then refused
    // too, and the counters stay at {0, 10}.
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.name);
        Answer a = Device(0x28, std::vector<uint8_t>{1} + Counted(s.pin));
        EXPECT_EQ(a.error, s.error);
        EXPECT_EQ(a.result, s.error == 0 ? 0 : 1);
        ASSERT_FALSE(a.tlvs.empty());
        EXPECT_EQ(a.tlvs[0].value, s.attempts);
        EXPECT_EQ(sim_.PinState(1), s.state);
    }
    // An unblock carries the PIN's number, the PUK and the new PIN. It both stores the new code
    // and leaves the PIN verified.
    Answer puk = Device(0x29, std::vector<uint8_t>{1} + Counted("12345678") + Counted("4321"));
    EXPECT_EQ(puk.error, 0);
    EXPECT_EQ(sim_.PinState(1), kPinStateVerified);
    EXPECT_EQ(sim_.settings().pin1.code, "4321");
}

TEST_F(SimCardModel, ProtectionChangeAndBlocking)
{
    // The second byte is the wanted protection: 0 switches the PIN off, 1 switches it on. The
    // current PIN has to come with it.
    EXPECT_EQ(Device(0x27, std::vector<uint8_t>{2, 0} + Counted("5678")).error, 0);
    EXPECT_EQ(sim_.PinState(2), kPinStateDisabled);
    // A disabled PIN can't be changed, even with the right old code. The same request succeeds two
    // lines on, once protection is back.
    EXPECT_EQ(Device(0x2A, std::vector<uint8_t>{2} + Counted("5678") + Counted("1111")).error, 82);
    EXPECT_EQ(Device(0x27, std::vector<uint8_t>{2, 1} + Counted("5678")).error, 0);
    EXPECT_EQ(Device(0x2A, std::vector<uint8_t>{2} + Counted("5678") + Counted("1111")).error, 0);
    EXPECT_EQ(sim_.settings().pin2.code, "1111");
    // There are PINs 1 and 2; the number 3 is refused with 25 before any code could match.
    EXPECT_EQ(Device(0x28, std::vector<uint8_t>{3} + Counted("1111")).error, 25);
    EXPECT_EQ(Device(0x28, std::vector<uint8_t>{1, 9}).error, 0x30) << "a text past the value is refused";

    // Puts PIN1 one wrong PUK away from blocking, without spending the ten attempts one by one.
    SimCardSettings s = sim_.settings();
    s.pin1.attempts = 0;
    s.pin1.pukAttempts = 1;
    sim_.SetSettings(s);
    // The wrong PUK uses up the last attempt, so this very answer already reports 36, and from
    // then on the right PIN gets 36 as well.
    EXPECT_EQ(Device(0x29, std::vector<uint8_t>{1} + Counted("00000000") + Counted("1")).error, 36);
    EXPECT_EQ(sim_.PinState(1), kPinStateBlocked);
    EXPECT_EQ(Device(0x28, std::vector<uint8_t>{1} + Counted("1234")).error, 36);

    sim_.SetPresence(CardPresence::Absent);
    EXPECT_EQ(Device(0x2B, {}, false).error, kCardMissingError);
    // A scripted error wins over the card's own state: the card is still absent, yet 7 comes back
    // and not kCardMissingError.
    sim_.ScriptError(0x2B, 7);
    EXPECT_EQ(Device(0x2B, {}, false).error, 7);
    EXPECT_FALSE(Device(0x44, {}, false).handled) << "the card state is the device service's own";
}

TEST_F(SimCardModel, PersonalizationFacilities)
{
    // The facility number in a request is the index into this array; state 1 makes facility 2
    // locked.
    SimCardSettings s = sim_.settings();
    s.facilities[2].state = 1;
    sim_.SetSettings(s);
    Answer inactive = Device(0x40, {0});
    EXPECT_EQ(inactive.error, 0);
    ASSERT_EQ(inactive.tlvs.size(), 1u);
    EXPECT_EQ(inactive.tlvs[0], (Tlv{0x01, {0, 3, 10}}));
    Answer locked = Device(0x40, {2});
    // A locked facility adds a second TLV, 0x10, to the status; an inactive one answers with the
    // status alone. The count below uses this to show the unlock.
    ASSERT_EQ(locked.tlvs.size(), 2u);
    EXPECT_EQ(locked.tlvs[0], (Tlv{0x01, {1, 3, 10}}));
    EXPECT_EQ(locked.tlvs[1].type, 0x10);
    EXPECT_EQ(Device(0x40, {5}).error, 25);

    Answer wrong = Device(0x41, std::vector<uint8_t>{2, 0} + Counted("00000000"));
    EXPECT_EQ(wrong.error, 12);
    EXPECT_EQ(wrong.tlvs.at(0).value, (std::vector<uint8_t>{2, 10}));
    EXPECT_EQ(Device(0x41, std::vector<uint8_t>{2, 0} + Counted("12345678")).error, 0);
    EXPECT_EQ(Device(0x40, {2}).tlvs.size(), 1u) << "unlocked";

    // State 2 stands for a facility that has run out of key attempts: unlocking gets 35, and the
    // separate unblock request with its longer key brings it back to state 0.
    s = sim_.settings();
    s.facilities[3].state = 2;
    sim_.SetSettings(s);
    EXPECT_EQ(Device(0x41, std::vector<uint8_t>{3, 0} + Counted("12345678")).error, 35);
    EXPECT_EQ(Device(0x42, std::vector<uint8_t>{3} + Counted("1234567890123456")).error, 0);
    EXPECT_EQ(sim_.settings().facilities[3].state, 0);
}

TEST_F(SimCardModel, CardStatusLayout)
{
    SimCardSettings s = sim_.settings();
    s.aid = {0xA0, 0x00, 0x01};
    s.statusWord = 2;
    sim_.SetSettings(s);
    Answer a = Card(0x2F, {});
    ASSERT_EQ(a.tlvs.size(), 1u);
    const std::vector<uint8_t>& v = a.tlvs[0].value;
    // 29 bytes are fixed and the 3-byte AID sits in their midst. Its length is at 21 and the AID
    // at 22 to 24, so whatever follows moves with its length: the PIN1 flag lands at 22 + 3, then
    // three bytes for PIN1 and three for PIN2.
    ASSERT_EQ(v.size(), 29u + 3u);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[9], 1);
    EXPECT_EQ(v[21], 3);
    EXPECT_EQ(v[22 + 3], 0);
    EXPECT_EQ((std::vector<uint8_t>(v.begin() + 26, v.begin() + 29)), (std::vector<uint8_t>{1, 3, 10}));
    EXPECT_EQ((std::vector<uint8_t>(v.begin() + 29, v.end())), (std::vector<uint8_t>{1, 3, 10}));

    s.cardPinIsPin1 = true;
    s.presence = CardPresence::Error;
    sim_.SetSettings(s);
    // Reads the value straight from the model; the card service sends this same layout. With the
    // card in error, byte 9 turns from 1 to 2 and byte 10 becomes 1.
    std::vector<uint8_t> w = sim_.CardStatusValue();
    EXPECT_EQ(w[9], 2);
    EXPECT_EQ(w[10], 1);
    EXPECT_EQ(w[22 + 3], 1);
}

TEST_F(SimCardModel, CardServicePinOperationsAndIndications)
{
    const Tlv session = {0x01, {0, 0}};
    size_t before = sunk_.size();
    Answer wrong = Card(0x26, {session, {0x02, std::vector<uint8_t>{1} + Counted("9999")}});
    EXPECT_EQ(wrong.error, 12);
    // This service reports just the two counters after a failure, PIN then PUK, with no state
    // byte.
    EXPECT_EQ(wrong.tlvs.at(0), (Tlv{0x10, {2, 10}}));
    EXPECT_EQ(Card(0x26, {session, {0x02, std::vector<uint8_t>{1} + Counted("1234")}}).error, 0);
    EXPECT_EQ(Card(0x25, {session, {0x02, std::vector<uint8_t>{1, 0} + Counted("1234")}}).error, 0);
    EXPECT_EQ(sim_.PinState(1), kPinStateDisabled);
    EXPECT_EQ(Card(0x28, {session, {0x02, std::vector<uint8_t>{1} + Counted("1234") + Counted("5")}}).error, 82);
    // PIN2 still has its attempts here; the unblock is accepted all the same and sets the new
    // code.
    EXPECT_EQ(Card(0x29, {session, {0x02, std::vector<uint8_t>{2} + Counted("87654321") + Counted("77")}}).error, 0);
    EXPECT_EQ(sim_.settings().pin2.code, "77");
    EXPECT_EQ(Card(0x26, {session}).error, 0x30);
    EXPECT_EQ(Card(0x2E, {Tlv::U32(0x01, 1)}).error, 0);

    // Every change went out as a card status indication to the service's clients.
    ASSERT_GT(sunk_.size(), before);
    // The last indication is the one to compare, because its value must match the card as it
    // stands now; earlier ones describe states since replaced.
    ParseResult ind = Parse(sunk_.back());
    ASSERT_TRUE(ind.ok());
    EXPECT_EQ(ind.packet.type(), MessageType::Indication);
    EXPECT_EQ(ind.packet.service, kSimCardService);
    EXPECT_EQ(ind.packet.messages.at(0).id, kCardStatusIndication);
    EXPECT_EQ(ind.packet.messages.at(0).Find(0x10)->value, sim_.CardStatusValue());

    card_->ScriptError(0x2F, 5);
    EXPECT_EQ(Card(0x2F, {}).error, 5);
}

TEST_F(SimCardModel, TransparentReads)
{
    auto read = [&](uint16_t file, std::vector<uint8_t> path)
    {
        // File id and path entries go low byte first: 0x2FE2 becomes E2 2F, and the path 00 3F
        // names 3F00. The third byte counts path bytes, not path entries.
        std::vector<uint8_t> v = {uint8_t(file), uint8_t(file >> 8), uint8_t(path.size())};
        v.insert(v.end(), path.begin(), path.end());
        return Card(0x20, {{0x01, {0, 0}}, {0x02, v}, {0x03, {0, 0, 0, 0}}});
    };
    Answer iccid = read(0x2FE2, {0x00, 0x3F});
    EXPECT_EQ(iccid.error, 0);
    // The content follows a 16-bit little-endian length, here 10. The zeros in TLV 0x03 ask for no
    // particular part, and the whole file comes back.
    EXPECT_EQ(iccid.tlvs.at(0), (Tlv{0x11, {10, 0, 0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76}}));
    Answer imsi = read(0x6F07, {0x00, 0x3F, 0x20, 0x7F});
    EXPECT_EQ(imsi.tlvs.at(0), (Tlv{0x11, {9, 0, 0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}}));
    EXPECT_EQ(card_->counters().lastReadPath, (std::vector<uint8_t>{0x00, 0x3F, 0x20, 0x7F}));
    EXPECT_EQ(read(0x6F46, {0x00, 0x3F}).error, 0x45);
    EXPECT_EQ(Card(0x20, {{0x02, {0x07, 0x6F, 9}}}).error, 0x30) << "a path past the value is refused";
    sim_.SetPresence(CardPresence::Absent);
    EXPECT_EQ(read(0x2FE2, {0x00, 0x3F}).error, kCardMissingError);
}

TEST(SimCardProfileTest, FilesAndPinsFromTheProfile)
{
    RpxSettings rpx = BuiltInProfile().rpx;
    rpx.device.imsi = "208100000000001";
    rpx.device.iccid = "89012345678901234567";
    rpx.sim.pin1 = "4711";
    rpx.sim.pin2Enabled = false;
    rpx.sim.lockedFacility = 3;
    rpx.sim.statusWord = 2;
    SimCardSettings s = SimCardSettingsFrom(rpx);
    // Digits are stored with swapped nibbles behind a length byte of 8. The first digit shares its
    // byte with a parity mark: 2 and the odd mark 9 give 0x29, then "08" gives 0x80 and "10" gives
    // 0x01.
    EXPECT_EQ(s.imsiFile, (std::vector<uint8_t>{0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}));
    EXPECT_EQ(s.iccidFile, (std::vector<uint8_t>{0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76}));
    EXPECT_EQ(s.pin1.code, "4711");
    EXPECT_FALSE(s.pin2.enabled);
    EXPECT_EQ(s.facilities[3].state, 1);
    EXPECT_EQ(s.facilities[2].state, 0);
    EXPECT_EQ(s.statusWord, 2);
    EXPECT_EQ(s.presence, CardPresence::Present);

    rpx.device.imsi = "20810000000001"; // 14 digits: even parity, a filler at the end
    rpx.device.iccid = "8901234567890123456";
    rpx.device.cardState = 2;
    s = SimCardSettingsFrom(rpx);
    EXPECT_EQ(s.imsiFile, (std::vector<uint8_t>{0x08, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF1}));
    // 19 digits leave the last one alone in its byte, so 6 is paired with the filler F.
    EXPECT_EQ(s.iccidFile.back(), 0xF6);
    EXPECT_EQ(s.presence, CardPresence::Absent);

    // A character that isn't a digit empties the whole file; the five good digits before it are
    // not kept.
    rpx.device.imsi = "31041x";
    rpx.device.iccid = "";
    s = SimCardSettingsFrom(rpx);
    EXPECT_TRUE(s.imsiFile.empty());
    EXPECT_TRUE(s.iccidFile.empty());
}

} // namespace
} // namespace sim::modem::rpx
