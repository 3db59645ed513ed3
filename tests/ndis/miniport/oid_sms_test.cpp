// Short messages through the seat against the modem's short-message service: the configuration,
// reads by index and by flag across the two storages (with their intermediate indications), the
// send and delete error maps, the status query and the new-message indication.
#include <gtest/gtest.h>

#include <string>

#include "sim/modem/smspdu.h"
#include "wwan_fixture.h"

namespace wwantest
{
namespace
{

using sim::modem::rpx::ShortMessageScript;
using sim::modem::rpx::SmsTag;
using sim::modem::rpx::StoredMessage;

// The service number by which Received picks requests out of the modem's log. Within this service
// the tests use message 0x20 for send, 0x22 for read and 0x24 for delete.
constexpr uint8_t kSms = 0x05;

// Builds the binary form of a received message as the modem stores it. TextOf reverses this from
// the hexadecimal text in an indication.
std::vector<uint8_t> DeliverPdu(const std::string& from, const std::string& text)
{
    sim::modem::sms::Deliver d;
    d.serviceCentre = "+15550000100";
    d.originator = from;
    d.text = text;
    return sim::modem::sms::EncodeDeliver(d);
}

// Flag and format are plain ULONGs so that tests can pass values the driver must refuse, such as
// flag 6. The index counts from 1 and matters only together with WwanSmsFlagIndex.
Bytes ReadInput(ULONG flag, ULONG index = 0, ULONG format = WwanSmsFormatPdu)
{
    NDIS_WWAN_SMS_READ read = {};
    read.Header = Header(SIZEOF_NDIS_WWAN_SMS_READ_1);
    read.SmsRead.SmsFormat = (WWAN_SMS_FORMAT)format;
    read.SmsRead.ReadFilter.Flag = (WWAN_SMS_FLAG)flag;
    read.SmsRead.ReadFilter.MessageIndex = index;
    return BytesOf(read);
}

// Takes the same kind of filter as a read, but a delete has no format field. Flag 7 is used to
// test the refusal of an unknown filter.
Bytes DeleteInput(ULONG flag, ULONG index = 0)
{
    NDIS_WWAN_SMS_DELETE del = {};
    del.Header = Header(SIZEOF_NDIS_WWAN_SMS_DELETE_1);
    del.SmsFilter.Flag = (WWAN_SMS_FLAG)flag;
    del.SmsFilter.MessageIndex = index;
    return BytesOf(del);
}

// A send input with the PDU as hexadecimal text; Size as the platform counts it, unless given.
Bytes SendInput(const std::string& hex, std::optional<int> size = std::nullopt, ULONG format = WwanSmsFormatPdu)
{
    NDIS_WWAN_SMS_SEND send = {};
    send.Header = Header(SIZEOF_NDIS_WWAN_SMS_SEND_1);
    send.SmsSend.SmsFormat = (WWAN_SMS_FORMAT)format;
    auto bytes = sim::modem::sms::FromHex(hex);
    // The first byte of a PDU gives the length of the service centre address, and Size counts
    // neither that byte nor the address. A 20-byte PDU that starts with 7 gives 20 - 7 - 1 = 12.
    // Text that doesn't decode gives 0, so the malformed cases pass a size of their own.
    int tpdu = bytes && !bytes->empty() ? int(bytes->size()) - (*bytes)[0] - 1 : 0;
    send.SmsSend.u.Pdu.Size = (CHAR)(size ? *size : tpdu);
    // The copy is limited to the field. The structure was zeroed, so a text shorter than the field
    // is followed by a zero.
    std::memcpy(send.SmsSend.u.Pdu.PduData, hex.data(), std::min(hex.size(), sizeof(send.SmsSend.u.Pdu.PduData)));
    return BytesOf(send);
}

std::string SubmitHex(const std::string& to, const std::string& text)
{
    sim::modem::sms::Submit s;
    s.serviceCentre = "+15550000100";
    s.destination = to;
    s.text = text;
    return sim::modem::sms::ToHex(sim::modem::sms::EncodeSubmit(s));
}

// The fixed part of a read indication and its first message record, which is all these tests need
// because they expect at most one record per indication.
struct Receipt
{
    ULONG status = 0;
    ULONG count = 0;
    WWAN_SMS_PDU_RECORD pdu = {};
};

Receipt ReceiptOf(const Bytes& indication)
{
    Receipt r;
    NDIS_WWAN_SMS_RECEIVE head = As<NDIS_WWAN_SMS_RECEIVE>(indication);
    r.status = head.uStatus;
    r.count = head.SmsListHeader.ElementCount;
    // The record list starts right behind the fixed part. The record means something only when
    // count isn't 0, so callers check the count before they use pdu.
    r.pdu = As<WWAN_SMS_PDU_RECORD>(indication, sizeof(NDIS_WWAN_SMS_RECEIVE));
    return r;
}

std::string TextOf(const WWAN_SMS_PDU_RECORD& pdu)
{
    // strnlen keeps the read inside the field even if the text has no terminating zero. Text that
    // can't be decoded comes back as a marker string, so the comparison in the test fails with a
    // readable message.
    std::string hex(pdu.PduData, strnlen(pdu.PduData, sizeof(pdu.PduData)));
    auto bytes = sim::modem::sms::FromHex(hex);
    if (!bytes)
        return "<not hex>";
    auto d = sim::modem::sms::DecodeDeliver(*bytes);
    return d ? d->text : "<not a deliver>";
}

// Messages are placed directly in the simulated modem and then read, deleted or announced through
// the driver. The modem numbers each storage from 0, while the driver offers one index space from
// 1. With 10 slots in storage 0, slot i there is index i + 1, and slot i of storage 1 is index 10
// + i + 1.
class SmsOidTest : public WwanTest
{
  protected:
    // The built-in modem with storages of 10 and 20 messages; the configuration is known.
    void SetUp() override
    {
        initest::MachineSetup setup;
        setup.profile.rpx.sms.storageSize = {10, 20};
        setup.profile.rpx.sim.pin1Enabled = false; // no PIN to enter first
        ASSERT_TRUE(Boot(std::move(setup)));
        Settle();
        // The configuration is asked for before any test body runs, because the index mapping
        // depends on the storage sizes. The largest index is the sum of both sizes, 10 + 20 = 30.
        Bytes config = AskOne(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION);
        ASSERT_EQ(Status(config), 0u);
        ASSERT_EQ(As<NDIS_WWAN_SMS_CONFIGURATION>(config).SmsConfiguration.ulMaxMessageIndex, 30u);
    }
    sim::modem::rpx::ShortMessageService& Sms() { return Modem().shortMessages(); }
    // The index is the modem's own slot number, counted from 0, and not the driver's index. Put(0,
    // 9, ...) is therefore read back as index 10.
    void Put(uint8_t storage, uint32_t index, const std::string& text, SmsTag tag = SmsTag::Read)
    {
        Sms().Store(storage, index, StoredMessage{tag, sim::modem::rpx::kSmsFormat3gpp, DeliverPdu("+1555", text)});
    }
};

TEST_F(SmsOidTest, ConfigurationQueryAndSet)
{
    Bytes config = AskOne(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION);
    NDIS_WWAN_SMS_CONFIGURATION c = As<NDIS_WWAN_SMS_CONFIGURATION>(config);
    EXPECT_STREQ(c.SmsConfiguration.ScAddress, "+15550000100");
    EXPECT_EQ(c.SmsConfiguration.SmsFormat, WwanSmsFormatPdu);
    // These sizes in the adapter are what a single index is split by, so a wrong value would send
    // later reads to the wrong storage.
    EXPECT_EQ(mp_->SmsStorageSize[0], 10u);
    EXPECT_EQ(mp_->SmsStorageSize[1], 20u);

    // The cases run in order on one modem. The first changes the address and each later one must
    // leave that address in place, so their order matters.
    struct Case
    {
        const char* name;
        std::string address;
        ULONG format;
        WWAN_STATUS status;
        std::string stored;
    } cases[] = {
        {"a new address", "+4917012345", WwanSmsFormatPdu, 0, "+4917012345"},
        {"an empty address changes nothing", "", WwanSmsFormatPdu, 0, "+4917012345"},
        {"not PDU", "+1", WwanSmsFormatCdma, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED, "+4917012345"},
        {"no terminating zero", "+123456789012345", WwanSmsFormatPdu, WWAN_STATUS_INVALID_PARAMETERS, "+4917012345"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        NDIS_WWAN_SET_SMS_CONFIGURATION set = {};
        set.Header = Header(SIZEOF_NDIS_WWAN_SET_SMS_CONFIGURATION_1);
        // No terminator is added by the copy. Shorter addresses are ended by the zeroed structure,
        // while the last case fills the field completely and must be refused for that reason.
        std::memcpy(set.SetSmsConfiguration.ScAddress, k.address.data(),
                    std::min(k.address.size(), sizeof(set.SetSmsConfiguration.ScAddress)));
        set.SetSmsConfiguration.SmsFormat = (WWAN_SMS_FORMAT)k.format;
        EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, BytesOf(set), true)),
                  (ULONG)k.status);
        // Looks at the modem itself, so a refusal that was reported but still passed on would be
        // noticed.
        EXPECT_EQ(Sms().ServiceCentre(), k.stored);
    }
}

// Indexes 10 and 11 lie on either side of the border between the storages: 10 is the last slot of
// storage 0, and 11 becomes slot 11 - 10 - 1 = 0 of storage 1.
TEST_F(SmsOidTest, ReadByIndexMapsTheOneIndexSpaceOnTheTwoStorages)
{
    Put(0, 9, "last of storage 0");
    Put(1, 0, "first of storage 1");
    struct Case
    {
        ULONG index;
        WWAN_STATUS status;
        std::string text;
        uint8_t storage;
        uint32_t modemIndex;
    } cases[] = {
        {10, 0, "last of storage 0", 0, 9},
        {11, 0, "first of storage 1", 1, 0},
        {3, 0, "", 0, 2}, // an empty slot reads as no message
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.index);
        // Marks the current end of the request log, so that only requests sent by this case are
        // looked at.
        size_t before = Modem().rpx().RequestLog().size();
        Receipt r = ReceiptOf(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagIndex, c.index)));
        EXPECT_EQ(r.status, (ULONG)c.status);
        // An empty slot is a success with a count of 0 and not an error.
        EXPECT_EQ(r.count, c.text.empty() ? 0u : 1u);
        if (!c.text.empty())
        {
            EXPECT_EQ(r.pdu.MessageIndex, c.index);
            EXPECT_EQ(r.pdu.MsgStatus, WwanMsgStatusOld);
            EXPECT_EQ(TextOf(r.pdu), c.text);
        }
        auto reads = Received(kSms, 0x22, before);
        ASSERT_EQ(reads.size(), 1u);
        const auto* slot = reads[0].Find(0x01);
        ASSERT_NE(slot, nullptr);
        // The value is the storage number in one byte, followed by the slot as four little-endian
        // bytes. Index 10 is sent as 0, 9, 0, 0, 0.
        EXPECT_EQ(slot->value, (std::vector<uint8_t>{c.storage, uint8_t(c.modemIndex), 0, 0, 0}));
    }
    // Outside 1 .. S0 + S1, and unknown filters, nothing reaches the modem.
    size_t before = Modem().rpx().RequestLog().size();
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagIndex, 31))),
              (ULONG)WWAN_STATUS_SMS_INVALID_MEMORY_INDEX);
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagIndex, 0))),
              (ULONG)WWAN_STATUS_SMS_INVALID_MEMORY_INDEX);
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(6))),
              (ULONG)WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED);
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagAll, 0, WwanSmsFormatCdma))),
              (ULONG)WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
    EXPECT_TRUE(Received(kSms, 0x22, before).empty());
}

TEST_F(SmsOidTest, AnUnreadMessageIsDeliveredNewAndThenMarkedRead)
{
    Put(0, 4, "unread", SmsTag::Unread);
    Receipt r = ReceiptOf(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagIndex, 5)));
    // The indication shows the state from before the read, while the tag in the modem has changed
    // by the time the answer is here. A second read of the same message would report it as old.
    EXPECT_EQ(r.pdu.MsgStatus, WwanMsgStatusNew);
    EXPECT_EQ(TextOf(r.pdu), "unread");
    EXPECT_EQ(Sms().Stored(0, 4)->tag, SmsTag::Read);
}

TEST_F(SmsOidTest, ReadByFlagWalksBothStoragesWithIntermediateIndications)
{
    Put(0, 1, "zero one");
    Put(0, 6, "zero six", SmsTag::Unread);
    Put(1, 3, "one three");
    // One request with a flag gives one indication per message, and Ask collects them all. Each
    // but the last has the status for more data; a final status of 0 tells the caller that the
    // list is complete.
    std::vector<Bytes> answers = Ask(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagAll));
    ASSERT_EQ(answers.size(), 3u);
    struct Want
    {
        WWAN_STATUS status;
        ULONG index; // the index a later read or delete reaches the message by
        // The indexes come from the slots: 1 + 1 = 2, 6 + 1 = 7 and 10 + 3 + 1 = 14.
        std::string text;
    } want[] = {
        {WWAN_STATUS_SMS_MORE_DATA, 2, "zero one"},
        {WWAN_STATUS_SMS_MORE_DATA, 7, "zero six"},
        {0, 14, "one three"},
    };
    for (size_t i = 0; i < answers.size(); ++i)
    {
        SCOPED_TRACE(i);
        Receipt r = ReceiptOf(answers[i]);
        EXPECT_EQ(r.status, (ULONG)want[i].status);
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.pdu.MessageIndex, want[i].index);
        EXPECT_EQ(TextOf(r.pdu), want[i].text);
    }
    // Reading by flag marks an unread message as read, just like a read by index. The query for
    // new messages further down relies on this.
    EXPECT_EQ(Sms().Stored(0, 6)->tag, SmsTag::Read);

    // The index reported reaches the same message.
    Receipt again = ReceiptOf(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagIndex, 14)));
    EXPECT_EQ(TextOf(again.pdu), "one three");

    // By tag: only the unread one (none left now), then the sent one.
    Put(1, 7, "sent", SmsTag::Sent);
    answers = Ask(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagSent));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(ReceiptOf(answers[0]).pdu.MsgStatus, WwanMsgStatusSent);
    // Slot 7 of storage 1 is index 10 + 7 + 1 = 18.
    EXPECT_EQ(ReceiptOf(answers[0]).pdu.MessageIndex, 18u);
    answers = Ask(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagNew));
    ASSERT_EQ(answers.size(), 1u);
    // A filter that matches nothing still gets one final indication, with status 0 and no records,
    // so the caller isn't left waiting.
    EXPECT_EQ(ReceiptOf(answers[0]).status, 0u);
    EXPECT_EQ(ReceiptOf(answers[0]).count, 0u);
}

TEST_F(SmsOidTest, ReadByFlagWithMessagesOnlyInStorageZeroEndsWithTheLastOne)
{
    Put(0, 0, "a");
    Put(0, 2, "b");
    std::vector<Bytes> answers = Ask(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagOld));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(ReceiptOf(answers[0]).status, (ULONG)WWAN_STATUS_SMS_MORE_DATA);
    // Storage 1 is empty, so the final status has to travel with "b", the last message of storage
    // 0. An extra empty indication at the end would make three answers and fail the size check
    // above.
    EXPECT_EQ(ReceiptOf(answers[1]).status, 0u);
    EXPECT_EQ(TextOf(ReceiptOf(answers[1]).pdu), "b");
}

TEST_F(SmsOidTest, SendErrorMap)
{
    const std::string hex = SubmitHex("+15550009999", "hi");
    // The case without an error is the one send the modem accepts. Different modem errors may
    // share a status, as 24 and 25 do, and 99 ends in the general unknown error.
    struct Case
    {
        std::optional<uint16_t> error;
        WWAN_STATUS status;
    } cases[] = {
        {std::nullopt, 0},
        {24, WWAN_STATUS_NO_DEVICE_SUPPORT},
        {25, WWAN_STATUS_NO_DEVICE_SUPPORT},
        {52, WWAN_STATUS_SMS_NETWORK_TIMEOUT},
        {53, WWAN_STATUS_SMS_NETWORK_TIMEOUT},
        {57, WWAN_STATUS_INVALID_PARAMETERS},
        {58, WWAN_STATUS_SMS_ENCODING_NOT_SUPPORTED},
        {73, WWAN_STATUS_SMS_UNKNOWN_SMSC_ADDRESS},
        {99, WWAN_STATUS_SMS_UNKNOWN_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.error ? *c.error : 0);
        // The scripted error is used up by one request, so it can't reach the next case.
        if (c.error)
            Sms().Script(0x20, ShortMessageScript{false, c.error, 1});
        Bytes answer = AskOne(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, SendInput(hex), true);
        EXPECT_EQ(Status(answer), (ULONG)c.status);
        // The message reference is 0 in every case, including the accepted send.
        EXPECT_EQ(As<NDIS_WWAN_SMS_SEND_STATUS>(answer).MessageReference, 0u);
    }
    // The one accepted went out whole: format 6 and the PDU with its service centre.
    ASSERT_EQ(Sms().Sent().size(), 1u);
    EXPECT_EQ(Sms().Sent()[0].format, 6);
    EXPECT_EQ(sim::modem::sms::ToHex(Sms().Sent()[0].bytes), hex);
}

TEST_F(SmsOidTest, ASendInputThatHoldsNoPduNeverReachesTheModem)
{
    const std::string hex = SubmitHex("+1555", "x");
    // The first two texts can't be decoded at all. The size case passes the octet count of the
    // whole PDU, which is too large because Size leaves out the service centre part. The last case
    // is correct except for its format.
    struct Case
    {
        const char* name;
        Bytes input;
    } cases[] = {
        {"odd digit count", SendInput(hex.substr(0, hex.size() - 1), 1)},
        {"not hexadecimal", SendInput("07915155000001F0ZZ", 1)},
        {"size disagrees with the text", SendInput(hex, int(hex.size() / 2))},
        {"no text", SendInput("", 0)},
        {"not PDU", SendInput(hex, std::nullopt, WwanSmsFormatCdma)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t before = Modem().rpx().RequestLog().size();
        ULONG status = Status(AskOne(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, c.input, true));
        // Two statuses are accepted because the format case is refused for another reason than the
        // malformed inputs.
        EXPECT_TRUE(status == (ULONG)WWAN_STATUS_INVALID_PARAMETERS || status == (ULONG)WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED)
            << std::hex << status;
        EXPECT_TRUE(Received(kSms, 0x20, before).empty());
    }
    EXPECT_TRUE(Sms().Sent().empty());
}

TEST_F(SmsOidTest, SendWhileNotRegisteredIsRefused)
{
    // Copies the current serving state and changes only the registration, so nothing else about
    // the network can be the cause of the refusal.
    sim::modem::rpx::ServingState off = Modem().networkAccess().serving();
    off.registration = sim::modem::rpx::Registration::NotRegistered;
    Modem().networkAccess().SetServing(off);
    // Run before the send so that the driver has asked the modem for its registration after the
    // change.
    AskOne(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE);
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, SendInput(SubmitHex("+1", "x")), true)),
              (ULONG)WWAN_STATUS_NOT_REGISTERED);
    EXPECT_TRUE(Sms().Sent().empty());
}

TEST_F(SmsOidTest, DeleteByIndexFlagAndAllAndItsErrorMap)
{
    Put(0, 0, "keep");
    Put(0, 3, "drop");
    Put(1, 5, "sent", SmsTag::Sent);
    // Index 4 is slot 3 of storage 0, the message named "drop".
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagIndex, 4), true)), 0u);
    EXPECT_FALSE(Sms().Stored(0, 3).has_value());
    // An empty slot: nothing to delete counts as done.
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagIndex, 4), true)), 0u);
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagIndex, 31), true)),
              (ULONG)WWAN_STATUS_SMS_INVALID_MEMORY_INDEX);
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(7), true)),
              (ULONG)WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED);
    // By tag: storage 0 has no sent message (error 0x32 goes on), storage 1 has one.
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagSent), true)), 0u);
    // The delete went on to storage 1 after storage 0 reported no match, and "keep" survives
    // because its tag doesn't fit the filter.
    EXPECT_FALSE(Sms().Stored(1, 5).has_value());
    EXPECT_TRUE(Sms().Stored(0, 0).has_value());

    // Index 1 is slot 0, where "keep" is stored. The scripted errors answer in place of a real
    // delete, so the message is still there for the steps after the loop. Error 0x32 counts as
    // success, as it does for an empty slot.
    struct Case
    {
        uint16_t error;
        WWAN_STATUS status;
    } errors[] = {{0x31, WWAN_STATUS_SMS_INVALID_MEMORY_INDEX}, {0x32, 0}, {0x40, WWAN_STATUS_SMS_MEMORY_FAILURE}};
    for (const Case& c : errors)
    {
        SCOPED_TRACE(c.error);
        Sms().Script(0x24, ShortMessageScript{false, c.error, 1});
        EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagIndex, 1), true)),
                  (ULONG)c.status);
    }
    // A failure in storage 0 of a delete of all ends it there.
    Sms().Script(0x24, ShortMessageScript{false, 0x40, 1});
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagAll), true)),
              (ULONG)WWAN_STATUS_SMS_MEMORY_FAILURE);
    // The status alone wouldn't show where the delete stopped. The message still being there
    // proves that the failed step removed nothing, and the next delete of all then empties both
    // storages.
    EXPECT_TRUE(Sms().Stored(0, 0).has_value());
    EXPECT_EQ(Status(AskOne(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, DeleteInput(WwanSmsFlagAll), true)), 0u);
    EXPECT_EQ(Sms().Count(0) + Sms().Count(1), 0u);
}

TEST_F(SmsOidTest, ANewMessageIsAnnouncedWithItsIndexAndTheStoreFullFlag)
{
    // Storage 0 has one slot free: the first delivery fills it, the next goes to storage 1.
    for (uint32_t i = 0; i < 9; ++i)
        Put(0, i, "old");
    // The count is taken before the delivery so that the wait can't pick up an older status
    // indication.
    ULONG64 before = Indications();
    ASSERT_TRUE(Sms().Deliver(DeliverPdu("+4930123", "first")).has_value());
    auto status = Unsolicited(NDIS_STATUS_WWAN_SMS_STATUS, before);
    ASSERT_TRUE(status.has_value());
    NDIS_WWAN_SMS_STATUS s = As<NDIS_WWAN_SMS_STATUS>(status->buffer);
    // The nine messages fill slots 0 to 8, so this one takes slot 9, which is index 10. It is also
    // the last free slot, so the store-full flag comes together with the new-message flag.
    EXPECT_EQ(s.SmsStatus.MessageIndex, 10u);
    EXPECT_EQ(s.SmsStatus.uFlag, (ULONG)(WWAN_SMS_FLAG_NEW_MESSAGE | WWAN_SMS_FLAG_MESSAGE_STORE_FULL));

    before = Indications();
    // Deliver returns the storage and the slot it chose. Storage 0 is full, so the message lands
    // in slot 0 of storage 1, which the driver reports as index 10 + 0 + 1 = 11.
    ASSERT_EQ(Sms().Deliver(DeliverPdu("+4930123", "second")), (std::optional<std::pair<uint8_t, uint32_t>>{{1, 0}}));
    status = Unsolicited(NDIS_STATUS_WWAN_SMS_STATUS, before);
    ASSERT_TRUE(status.has_value());
    s = As<NDIS_WWAN_SMS_STATUS>(status->buffer);
    EXPECT_EQ(s.SmsStatus.MessageIndex, 11u);
    // Besides checking the text, this read marks the newest message as read. Without it the status
    // query below would still carry the new-message flag.
    Receipt r = ReceiptOf(AskOne(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, ReadInput(WwanSmsFlagIndex, 11)));
    EXPECT_EQ(TextOf(r.pdu), "second");

    // The status query: the newest message was read now, so no new-message flag; storage 0 full.
    Bytes query = AskOne(OID_WWAN_SMS_STATUS, NDIS_STATUS_WWAN_SMS_STATUS);
    s = As<NDIS_WWAN_SMS_STATUS>(query);
    EXPECT_EQ(s.uStatus, 0u);
    EXPECT_EQ(s.SmsStatus.uFlag, (ULONG)WWAN_SMS_FLAG_MESSAGE_STORE_FULL);
}

TEST_F(SmsOidTest, TheStatusQueryReportsAnUnreadNewestMessage)
{
    ULONG64 before = Indications();
    ASSERT_TRUE(Sms().Deliver(DeliverPdu("+1", "new")).has_value());
    // Waiting for the announcement makes sure that the driver has handled the delivery before it
    // is asked for the status.
    ASSERT_TRUE(Unsolicited(NDIS_STATUS_WWAN_SMS_STATUS, before).has_value());
    NDIS_WWAN_SMS_STATUS s = As<NDIS_WWAN_SMS_STATUS>(AskOne(OID_WWAN_SMS_STATUS, NDIS_STATUS_WWAN_SMS_STATUS));
    // One message in ten slots leaves storage 0 far from full, so only the new-message flag is
    // set. The message sits in slot 0, which is index 1.
    EXPECT_EQ(s.SmsStatus.uFlag, (ULONG)WWAN_SMS_FLAG_NEW_MESSAGE);
    EXPECT_EQ(s.SmsStatus.MessageIndex, 1u);
}

} // namespace
} // namespace wwantest
