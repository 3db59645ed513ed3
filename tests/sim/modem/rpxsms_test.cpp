// The modem's short-message service and the PDU codec the network uses: slots and their errors,
// lists by tag, deletes, the send checks, deliveries and their reports, and PDUs that decode to
// what was encoded while truncated ones are refused.
#include <gtest/gtest.h>

#include <mutex>

#include "sim/kernel/kernel.h"
#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxsms.h"
#include "sim/modem/smspdu.h"

namespace sim::modem::rpx
{
namespace
{

// Exercises the short-message service from both ends: Ask sends a client's request through the
// engine and unpacks the answer, while direct calls such as Store, Deliver and Script play the
// network or set up the model. Indications arrive through the engine's sink and are collected in
// sunk_ under lock_. The constructor has to obtain clientId_ before Ask can be used. The PDU tests
// at the end need none of this and check the codec by encoding and decoding.
class SmsModel : public ::testing::Test
{
  protected:
    SmsModel()
    {
        RpxSettings settings = BuiltInProfile().rpx;
        // Two slots in storage 0 and three in storage 1, few enough for a test to fill both with
        // five deliveries.
        settings.sms.storageSize = {2, 3};
        engine_ = std::make_unique<Engine>(settings);
        engine_->SetSink(
            [this](uint16_t, std::vector<uint8_t> bytes)
            {
                std::lock_guard<std::mutex> guard(lock_);
                sunk_.push_back(Parse(bytes).packet);
            });
        control_ = std::make_unique<ControlService>(*engine_);
        sms_ = std::make_unique<ShortMessageService>(*engine_);
        // Built by hand because Ask addresses the message service with clientId_, which is not
        // known yet. It uses transaction 1, so transaction_ starts at 1 and the first Ask sends 2.
        Packet p;
        p.transactionId = 1;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, kShortMessageService)}});
        ParseResult r = Parse(engine_->HandleCommand(4, Build(p)).at(0));
        clientId_ = r.packet.messages.at(0).Find(kControlTlvMain)->value.at(1);
    }
    // sunk_ and lock_ are declared after engine_ and so are destroyed before it; the sink that
    // uses them has to be gone by then.
    ~SmsModel() override { engine_->SetSink(nullptr); }

    // One request; the result's error (0 success) and the answer's TLV 0x01.
    std::pair<uint16_t, std::vector<uint8_t>> Ask(uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kShortMessageService;
        p.clientId = clientId_;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        std::vector<std::vector<uint8_t>> out = engine_->HandleCommand(4, Build(p));
        EXPECT_EQ(out.size(), 1u);
        const ParseResult parsed = Parse(out.at(0));
        const Message& m = parsed.packet.messages.at(0);
        const Tlv* result = m.Find(kResultTlv);
        // A zero first byte means success, and the error field is then not looked at. Otherwise
        // the error is in bytes 2 and 3, low byte first.
        uint16_t error = result->value[0] == 0 ? 0 : uint16_t(result->value[2] | result->value[3] << 8);
        const Tlv* value = m.Find(0x01);
        // An absent TLV 0x01 and an empty one look the same to the caller.
        return {error, value != nullptr ? value->value : std::vector<uint8_t>{}};
    }
    // The storage, then the index in four bytes, low byte first, then any extra bytes a request
    // needs: Slot(1, 2, {0}) gives 1, 2, 0, 0, 0, 0, where the last is a new tag.
    static Tlv Slot(uint8_t storage, uint32_t index, std::vector<uint8_t> more = {})
    {
        Tlv t{0x01, {storage, uint8_t(index), uint8_t(index >> 8), uint8_t(index >> 16), uint8_t(index >> 24)}};
        t.value.insert(t.value.end(), more.begin(), more.end());
        return t;
    }
    // Returns a copy made under the lock, so a test can inspect it while the sink goes on adding.
    std::vector<Packet> Sunk()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return sunk_;
    }

    sim::Kernel kernel_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ControlService> control_;
    std::unique_ptr<ShortMessageService> sms_;
    uint8_t clientId_ = 0;
    uint16_t transaction_ = 1;
    std::mutex lock_;
    std::vector<Packet> sunk_;
};

TEST_F(SmsModel, SlotsAnswerWhatTheyHoldAndTheirErrors)
{
    sms_->Store(1, 2, {SmsTag::Sent, kSmsFormat3gpp, {0x00, 0x11, 0x22}});
    // The answer is the tag 2, the format 6, a two-byte length of 3, then the stored bytes.
    EXPECT_EQ(Ask(SmsRawReadMessage, {Slot(1, 2)}), (std::pair<uint16_t, std::vector<uint8_t>>{0, {2, 6, 3, 0, 0x00, 0x11, 0x22}}));
    // Three different failures: storage 1 ends at index 2, slot 1 of storage 0 exists but is
    // empty, and there is no storage 2.
    EXPECT_EQ(Ask(SmsRawReadMessage, {Slot(1, 3)}).first, kSmsErrorInvalidIndex);
    EXPECT_EQ(Ask(SmsRawReadMessage, {Slot(0, 1)}).first, kSmsErrorNoMessage);
    EXPECT_EQ(Ask(SmsRawReadMessage, {Slot(2, 0)}).first, kSmsErrorInvalidArgument);
    // The size is the capacity of three slots, not the one message held.
    EXPECT_EQ(Ask(SmsStorageSizeMessage, {Tlv::U8(0x01, 1)}).second, (std::vector<uint8_t>{3, 0, 0, 0}));
    // Tags change and filter the lists.
    EXPECT_EQ(Ask(SmsModifyTagMessage, {Slot(1, 2, {0})}).first, 0);
    sms_->Store(1, 0, {SmsTag::Unread, kSmsFormat3gpp, {0x00}});
    // A four-byte count, then a four-byte index and a tag per message. Slot 0 comes first although
    // slot 2 was filled earlier.
    EXPECT_EQ(Ask(SmsListMessage, {Tlv::U8(0x01, 1)}).second,
              (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(SmsListMessage, {Tlv::U8(0x01, 1), Tlv::U8(0x10, 1)}).second,
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
    // Deletes: by tag (none matches: no message), by index, all.
    EXPECT_EQ(Ask(SmsDeleteMessage, {Tlv::U8(0x01, 0), Tlv::U8(0x11, 2)}).first, kSmsErrorNoMessage);
    // Repeating the same delete fails because the slot is empty by then. The delete with neither
    // index nor tag still succeeds, since slot 2 is left for it.
    EXPECT_EQ(Ask(SmsDeleteMessage, {Tlv::U8(0x01, 1), Tlv::U32(0x10, 0)}).first, 0);
    EXPECT_EQ(Ask(SmsDeleteMessage, {Tlv::U8(0x01, 1), Tlv::U32(0x10, 0)}).first, kSmsErrorNoMessage);
    EXPECT_EQ(Ask(SmsDeleteMessage, {Tlv::U8(0x01, 1)}).first, 0);
    EXPECT_EQ(sms_->Count(1), 0u);
}

TEST_F(SmsModel, ASendMustCarryAWholePdu)
{
    // The length is passed apart from the bytes so that a test can make the two disagree.
    auto send = [](uint8_t format, uint16_t length, std::vector<uint8_t> bytes)
    {
        Tlv t{0x01, {format, uint8_t(length), uint8_t(length >> 8)}};
        t.value.insert(t.value.end(), bytes.begin(), bytes.end());
        return t;
    };
    EXPECT_EQ(Ask(SmsRawSendMessage, {send(6, 3, {0x00, 0x01, 0x02})}).first, 0);
    EXPECT_EQ(Ask(SmsRawSendMessage, {send(6, 4, {0x00, 0x01, 0x02})}).first, kSmsErrorInvalidArgument);
    // The length agrees here, but the first byte announces five bytes of service centre address
    // and one follows.
    EXPECT_EQ(Ask(SmsRawSendMessage, {send(6, 2, {0x05, 0x01})}).first, kSmsErrorInvalidArgument);
    EXPECT_EQ(Ask(SmsRawSendMessage, {send(9, 1, {0x00})}).first, kSmsErrorInvalidArgument);
    // Refused sends leave no record; the one accepted PDU is kept.
    ASSERT_EQ(sms_->Sent().size(), 1u);
    EXPECT_EQ(sms_->Sent()[0].bytes, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
    // The PDU below was accepted above, so 58 can come only from the script.
    sms_->Script(SmsRawSendMessage, {false, 58, 1});
    EXPECT_EQ(Ask(SmsRawSendMessage, {send(6, 3, {0x00, 0x01, 0x02})}).first, 58);
}

TEST_F(SmsModel, DeliveriesFillStorageZeroFirstAndAreReportedWhileReportsAreOn)
{
    EXPECT_EQ(sms_->Deliver({1}), (std::optional<std::pair<uint8_t, uint32_t>>{{0, 0}}));
    EXPECT_TRUE(Sunk().empty()); // reports are off
    EXPECT_EQ(Ask(SmsEventReportMessage, {Tlv::U8(0x10, 1)}).first, 0);
    EXPECT_EQ(sms_->Deliver({2}), (std::optional<std::pair<uint8_t, uint32_t>>{{0, 1}}));
    EXPECT_EQ(sms_->Deliver({3}), (std::optional<std::pair<uint8_t, uint32_t>>{{1, 0}}));
    std::vector<Packet> sunk = Sunk();
    // The first delivery was stored but never reported: turning reports on does not announce older
    // messages.
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[1].type(), MessageType::Indication);
    EXPECT_EQ(sunk[1].messages.at(0).id, SmsEventReportMessage);
    // The storage, then the index in four bytes: slot 0 of storage 1, where the third delivery
    // went once storage 0 was full.
    EXPECT_EQ(sunk[1].messages.at(0).Find(0x10)->value, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(sms_->Stored(1, 0)->tag, SmsTag::Unread);
    sms_->Deliver({4});
    sms_->Deliver({5});
    EXPECT_FALSE(sms_->Deliver({6}).has_value()); // both storages full
}

TEST(SmsPdu, SubmitAndDeliverDecodeToWhatWasEncoded)
{
    // The characters @, $ and _ have other codes in the SMS alphabet than in ASCII, and the
    // 13-digit number needs a filler in its last byte, so the round trip tests both conversions.
    sms::Submit submit{"+15550000100", "+4915112345678", "Hello @ 10$_!", 7};
    std::vector<uint8_t> pdu = sms::EncodeSubmit(submit);
    auto back = sms::DecodeSubmit(pdu);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->serviceCentre, submit.serviceCentre);
    EXPECT_EQ(back->destination, submit.destination);
    EXPECT_EQ(back->text, submit.text);
    EXPECT_EQ(back->reference, 7);
    EXPECT_FALSE(sms::DecodeDeliver(pdu).has_value());

    // Fifteen characters of 7 bits are 105 bits, which leaves spare bits in the 14th byte that
    // must not decode as text.
    sms::Deliver deliver{"+15550000100", "12345", "odd length text", "26122412000000"};
    pdu = sms::EncodeDeliver(deliver);
    auto got = sms::DecodeDeliver(pdu);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->originator, "12345");
    EXPECT_EQ(got->text, deliver.text);
    EXPECT_EQ(got->timestamp, deliver.timestamp);
    // Characters outside the basic set travel as '?'.
    EXPECT_EQ(sms::DecodeDeliver(sms::EncodeDeliver({"", "1", "a{b", ""}))->text, "a?b");
    EXPECT_EQ(sms::FromHex(sms::ToHex(pdu)), pdu);
    EXPECT_FALSE(sms::FromHex("0").has_value());
    EXPECT_FALSE(sms::FromHex("0G").has_value());
}

TEST(SmsPdu, EveryTruncationIsRefused)
{
    std::vector<uint8_t> pdu = sms::EncodeDeliver({"+15550000100", "+4930123456", "truncate me", "26122412000000"});
    // Runs over each proper prefix, the empty one included; the full length is left out because it
    // decodes. Each refusal must also give its reason.
    for (size_t n = 0; n < pdu.size(); ++n)
    {
        SCOPED_TRACE(n);
        std::string why;
        EXPECT_FALSE(sms::DecodeDeliver(std::vector<uint8_t>(pdu.begin(), pdu.begin() + n), &why).has_value());
        EXPECT_FALSE(why.empty());
    }
}

} // namespace
} // namespace sim::modem::rpx
