// The encapsulated control channel of a whole modem: a command goes in with
// SEND_ENCAPSULATED_COMMAND, RESPONSE_AVAILABLE comes on the interrupt pipe, the answer comes back
// with GET_ENCAPSULATED_RESPONSE; per-interface queues, the control service, malformed requests,
// indications and response faults.
#include <gtest/gtest.h>

#include "sim/modem/modem.h"
#include "sim/modem/modem_test_util.h"

namespace sim::modem
{
namespace
{

using rpx::Packet;
using rpx::Tlv;
using test::ControlIn;
using test::ControlOut;
using test::Read;
using test::Req;

// Bit 7 marks an IN endpoint, so this is endpoint 6.
constexpr uint8_t kNetInterrupt = 0x86;
constexpr uint16_t kNet = 4;
constexpr uint16_t kMux = 0x80;

// Builds the bytes of a request with one message. With compoundSecond the compound flag is set and
// a second message with the same id but no TLVs follows, which makes the two answers alike in id.
std::vector<uint8_t> Request(uint8_t service, uint8_t client, uint16_t txn, uint16_t id,
                             std::vector<Tlv> tlvs = {}, bool compoundSecond = false)
{
    Packet p;
    p.service = service;
    p.clientId = client;
    p.transactionId = txn;
    p.messages.push_back({id, std::move(tlvs)});
    if (compoundSecond)
    {
        p.controlFlags = rpx::kCompoundFlag;
        p.messages.push_back({id, {}});
    }
    return rpx::Build(p);
}

// Drives one freshly configured modem per test through its USB side. A test sends a request to an
// interface, drains the notifications, then fetches one response at a time. Notifications and
// responses are separate queues: fetching does not remove a notification, and draining does not
// remove a response, so a test that leaves either behind will see it in a later step. Derived
// fixtures pass their own profile to the constructor.
class ChannelTest : public ::testing::Test
{
  protected:
    explicit ChannelTest(Profile p = BuiltInProfile()) : modem(std::move(p)) {}
    void SetUp() override { test::Configure(usb()); }
    UsbDevice& usb() { return modem.usb(); }

    // 0x21 is a host-to-device class request to an interface and request 0x00 sends the command. A
    // failed ASSERT leaves only this helper, not the calling test.
    void Send(uint16_t iface, const std::vector<uint8_t>& message)
    {
        ASSERT_EQ(ControlOut(usb(), Req(0x21, 0x00, 0, iface), message),
                  TransferResult::Ok(uint32_t(message.size())));
    }
    // The interfaces named by the RESPONSE_AVAILABLE notifications waiting on the interrupt pipe.
    std::vector<uint16_t> Announced()
    {
        std::vector<uint16_t> out;
        for (;;)
        {
            // The loop stops at the first read that does not finish, which is how an empty pipe
            // shows. Each call therefore returns what arrived since the last one, in order.
            TransferResult r;
            std::vector<uint8_t> n = Read(usb(), kNetInterrupt, 16, &r);
            if (r.outcome != Outcome::Done)
                return out;
            EXPECT_EQ(n.size(), 8u);
            EXPECT_EQ(n[0], 0xA1);
            EXPECT_EQ(n[1], 0x01);
            // Bytes 4 and 5 are the interface number, low byte first: 0x80 0x00 gives 0x80.
            out.push_back(uint16_t(n[4] | n[5] << 8));
        }
    }
    // Takes the oldest response from the interface's queue; an empty vector means nothing was
    // waiting.
    std::vector<uint8_t> Fetch(uint16_t iface, uint16_t length = 4096)
    {
        return ControlIn(usb(), Req(0xA1, 0x01, 0, iface, length));
    }
    // A parse error is recorded but does not stop the test, so the packet returned may be
    // incomplete.
    rpx::Packet FetchPacket(uint16_t iface)
    {
        rpx::ParseResult r = rpx::Parse(Fetch(iface));
        EXPECT_TRUE(r.ok()) << rpx::Describe(r.error) << " " << r.detail;
        return r.packet;
    }
    // The result TLV must be the first one in the first message. Its four bytes are two
    // little-endian words, the status and the error code: 0 and 0 for success, 1 and a code for a
    // refusal. A missing message or TLV throws from at() and fails the test.
    static std::pair<uint16_t, uint16_t> Result(const Packet& p)
    {
        const Tlv& t = p.messages.at(0).tlvs.at(0);
        EXPECT_EQ(t.type, rpx::kResultTlv);
        return {uint16_t(t.value[0] | t.value[1] << 8), uint16_t(t.value[2] | t.value[3] << 8)};
    }
    // Asks the control service, service 0, for a client id. A refusal comes back as 0, which tests
    // use as the sign that no id was granted.
    uint8_t GetClient(uint16_t iface, uint8_t service)
    {
        Send(iface, Request(0, 0, 0x31, rpx::GetClientId, {Tlv::U8(1, service)}));
        // Discards all waiting notifications, including older ones, so tests that compare
        // Announced afterwards start from an empty pipe.
        Announced();
        Packet p = FetchPacket(iface);
        if (Result(p).first != 0)
            return 0;
        // The TLV after the result carries the client id in its second byte.
        return p.messages[0].tlvs.at(1).value.at(1);
    }

    // Built from the profile before SetUp runs, so profile changes have to be made through the
    // constructor.
    Modem modem;
};

TEST_F(ChannelTest, VersionRoundTripEchoesTheOneByteTransactionId)
{
    Send(kNet, Request(0, 0, 0x5A, rpx::GetVersionInfo, {Tlv::U8(1, 0xFF)}));
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet}));
    // The raw bytes are checked as well as the parsed packet, so an error shared by Build and
    // Parse would still show. With a one-byte transaction id the message id sits at bytes 8 and 9,
    // the TLV length at 10 and 11, and the first TLV at 12.
    const std::vector<uint8_t> bytes = Fetch(kNet);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[3], 0x80);                 // from the modem
    EXPECT_EQ(bytes[6], 0x01);                 // response: the control service's type bits 0-1
    EXPECT_EQ(bytes[7], 0x5A);                 // one-byte transaction id
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 0x21); // message id right behind it
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 19),
              (std::vector<uint8_t>{0x02, 0x04, 0x00, 0, 0, 0, 0})); // result TLV first
    const Packet p = rpx::Parse(bytes).packet;
    const Tlv* list = p.messages[0].Find(1);
    ASSERT_NE(list, nullptr);
    const auto& services = modem.profile().rpx.services;
    // One count byte, then five bytes per service: the id and two 16-bit version numbers. Three
    // services would take 1 + 5 * 3 = 16 bytes.
    ASSERT_EQ(list->value.size(), 1 + 5 * services.size());
    EXPECT_EQ(list->value[0], services.size());
    EXPECT_EQ(std::vector<uint8_t>(list->value.begin() + 1, list->value.begin() + 6),
              (std::vector<uint8_t>{0x00, 1, 0, 6, 0})); // control service 1.6
    EXPECT_EQ(Fetch(kNet).size(), 0u) << "the queue is empty again";
}

TEST_F(ChannelTest, OtherServicesEchoTheTwoByteTransactionId)
{
    // A request to a service other than 0 needs a granted client id, so one is fetched first.
    const uint8_t client = GetClient(kNet, 2);
    ASSERT_EQ(client, 1);
    // The handler returns the message id it was given, so the last check shows that the request
    // reached it with id 0x21.
    modem.rpx().RegisterService(2, [](const rpx::Request& r, rpx::Reply& reply)
                                { reply.Success({Tlv::U32(0x10, r.message.id)}); });
    Send(kNet, Request(2, client, 0xBEEF, 0x0021));
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet}));
    const std::vector<uint8_t> bytes = Fetch(kNet);
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(bytes[5], client);
    // The transaction id 0xBEEF takes two bytes, low byte first, which moves the message id to
    // bytes 9 and 10, one further than in the control service.
    EXPECT_EQ(bytes[7], 0xEF);
    EXPECT_EQ(bytes[8], 0xBE);
    EXPECT_EQ(bytes[9] | bytes[10] << 8, 0x21);
    const Packet p = rpx::Parse(bytes).packet;
    EXPECT_EQ(p.transactionId, 0xBEEF);
    EXPECT_EQ(Result(p), std::make_pair(uint16_t(0), uint16_t(0)));
    EXPECT_EQ(*p.messages[0].Find(0x10), Tlv::U32(0x10, 0x21));
}

TEST_F(ChannelTest, QueuedResponsesOnTwoInterfacesAreKeptApart)
{
    // The transaction ids 1, 2 and 3 tell the answers apart, since all three requests are
    // otherwise the same.
    Send(kNet, Request(0, 0, 1, rpx::Sync));
    Send(kMux, Request(0, 0, 2, rpx::Sync));
    Send(kNet, Request(0, 0, 3, rpx::Sync));
    // The mux interface's notification travels on the base function's interrupt pipe.
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet, kMux, kNet}));
    EXPECT_EQ(usb().PendingResponses(kNet), 2u);
    EXPECT_EQ(usb().PendingResponses(kMux), 1u);
    // The mux answer is fetched first although it was queued second, which shows that one
    // interface's queue does not block the other. Within kNet the order stays 1, then 3.
    EXPECT_EQ(FetchPacket(kMux).transactionId, 2);
    EXPECT_EQ(Fetch(kMux).size(), 0u);
    EXPECT_EQ(FetchPacket(kNet).transactionId, 1);
    EXPECT_EQ(FetchPacket(kNet).transactionId, 3);
    // The empty fetch on kMux is not counted.
    EXPECT_EQ(usb().counters().responsesFetched, 3u);
}

TEST_F(ChannelTest, FetchIsCutToTheRequestedLengthAndConsumesTheResponse)
{
    Send(kNet, Request(0, 0, 9, rpx::GetVersionInfo, {Tlv::U8(1, 0xFF)}));
    // The full version answer is longer than 10 bytes; the rest is lost, not kept for a second
    // fetch.
    const std::vector<uint8_t> head = Fetch(kNet, 10);
    ASSERT_EQ(head.size(), 10u);
    EXPECT_EQ(head[0], 0x01);
    EXPECT_EQ(head[7], 9);
    EXPECT_EQ(usb().PendingResponses(kNet), 0u);
}

// The built-in modem offering one more service (0x06) that no model answers.
Profile WithUnansweredService()
{
    Profile p = BuiltInProfile();
    p.rpx.services.push_back({0x06, 1, 0});
    return p;
}

// Offering service 0x06 lets GetClient grant an id for it, so a request can pass the client check
// and be refused for lack of a handler.
class ChannelClientTest : public ChannelTest
{
  protected:
    ChannelClientTest() : ChannelTest(WithUnansweredService()) {}
};

TEST_F(ChannelClientTest, ClientIdsAreGrantedReleasedAndChecked)
{
    // Ids are handed out upwards from 1 within a service.
    EXPECT_EQ(GetClient(kNet, 1), 1);
    EXPECT_EQ(GetClient(kNet, 1), 2);
    // The release TLV holds the service and then the client, so {1, 1} gives back id 1 of service
    // 1 and leaves id 2.
    Send(kNet, Request(0, 0, 7, rpx::ReleaseClientId, {Tlv{1, {1, 1}}}));
    Announced();
    EXPECT_EQ(Result(FetchPacket(kNet)), std::make_pair(uint16_t(0), uint16_t(0)));
    EXPECT_EQ(modem.control().Clients(1), (std::vector<uint8_t>{2}));
    // With a handler in place for service 1, the refusals of ids 1 and 0 below can only come from
    // the client check.
    modem.rpx().RegisterService(1, [](const rpx::Request&, rpx::Reply& reply) { reply.Success(); });
    const uint8_t unansweredClient = GetClient(kNet, 0x06); // offered, and no model answers it

    const RpxErrors& errors = modem.profile().rpx.errors;
    // Each row is a well-formed request and the error code it must be refused with; the codes come
    // from the profile, not from constants here.
    struct
    {
        const char* what;
        std::vector<uint8_t> request;
        uint16_t error;
    } refusals[] = {
        {"a client id never granted", Request(1, 1, 0x0102, 0x22), errors.invalidClientId},
        {"client id 0", Request(1, 0, 0x0103, 0x22), errors.invalidClientId},
        {"a released id again", Request(0, 0, 8, rpx::ReleaseClientId, {Tlv{1, {1, 1}}}),
         errors.invalidClientId},
        {"a service the modem does not offer", Request(0, 0, 9, rpx::GetClientId, {Tlv::U8(1, 0x30)}),
         errors.invalidService},
        {"a service with no handler yet", Request(0x06, unansweredClient, 0x0104, 0x22), errors.invalidService},
        {"an unknown control message", Request(0, 0, 10, 0x7777), errors.unsupported},
    };
    // Each refusal must also echo its request's transaction id. Parsing the request gives the
    // expected value for both the one-byte and the two-byte form.
    for (const auto& r : refusals)
    {
        Send(kNet, r.request);
        Announced();
        const Packet p = FetchPacket(kNet);
        EXPECT_EQ(Result(p), std::make_pair(uint16_t(1), r.error)) << r.what;
        EXPECT_EQ(p.transactionId, rpx::Parse(r.request).packet.transactionId) << r.what;
    }
}

class SmallClientTable : public ChannelTest
{
  protected:
    // Static because it runs to produce the base class argument, before this object exists.
    static Profile Make()
    {
        Profile p = BuiltInProfile();
        p.rpx.clientLimit = 2;
        return p;
    }
    SmallClientTable() : ChannelTest(Make()) {}
};

// With a limit of 2, the third request for service 3 is refused and GetClient returns 0, while
// service 5 still starts at 1.
TEST_F(SmallClientTable, RefusesWhenTheTableIsFull)
{
    EXPECT_EQ(GetClient(kNet, 3), 1);
    EXPECT_EQ(GetClient(kNet, 3), 2);
    EXPECT_EQ(GetClient(kNet, 3), 0);
    EXPECT_EQ(GetClient(kNet, 5), 1) << "the limit is per service";
}

// The answer holds what is granted, not what was asked: 3 is requested in TLV 0x10 and 2 comes
// back, and TLV 0x12 is answered although the request did not contain it.
TEST_F(ChannelTest, DataFormatIsGrantedFromTheProfile)
{
    Send(kNet, Request(0, 0, 4, rpx::SetDataFormat,
                       {Tlv::U8(1, 1), Tlv::U16(0x10, 3), Tlv::U8(0x11, 1), Tlv::U8(0x13, 1)}));
    const Packet p = FetchPacket(kNet);
    EXPECT_EQ(Result(p).first, 0);
    const rpx::Message& m = p.messages[0];
    EXPECT_EQ(*m.Find(0x10), Tlv::U16(0x10, 2));
    EXPECT_EQ(*m.Find(0x11), Tlv::U8(0x11, 1));
    EXPECT_EQ(*m.Find(0x12), Tlv::U8(0x12, 1));
    EXPECT_EQ(*m.Find(0x13), Tlv::U8(0x13, 1));
    EXPECT_EQ(modem.control().Granted(), (rpx::DataFormat{true, true, true, true}));
}

// ---- Malformed requests.

struct MalformedCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    // Copied into the profile before the modem is built, so each case runs under its own policy.
    MalformedPolicy policy;
    // When false the fetch must come back empty, and messageId is not looked at.
    bool answered;
    uint16_t messageId; // of the answer
};

// No fixture modem is used here, because the profile depends on the test parameter; the test body
// builds its own.
class MalformedRequests : public ::testing::TestWithParam<MalformedCase>
{
};

TEST_P(MalformedRequests, AreCountedAndAnsweredAsTheProfileSays)
{
    Profile p = BuiltInProfile();
    p.rpx.malformed = GetParam().policy;
    Modem modem(p);
    test::Configure(modem.usb());
    const std::vector<uint8_t>& bytes = GetParam().bytes;
    // The USB transfer itself succeeds even for bad contents; the fault shows only in the counter
    // and in the answer.
    ASSERT_EQ(ControlOut(modem.usb(), Req(0x21, 0x00, 0, kNet), bytes).status, USBD_STATUS_SUCCESS);
    // Counted once in every case, including those that get no answer.
    EXPECT_EQ(modem.rpx().counters().malformed, 1u);
    const std::vector<uint8_t> answer = ControlIn(modem.usb(), Req(0xA1, 0x01, 0, kNet, 4096));
    if (!GetParam().answered)
    {
        EXPECT_TRUE(answer.empty());
        return;
    }
    const rpx::ParseResult r = rpx::Parse(answer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.packet.type(), rpx::MessageType::Response);
    // Every answered case has to carry transaction id 0x44, so new cases must use it too.
    EXPECT_EQ(r.packet.transactionId, 0x44);
    EXPECT_EQ(r.packet.messages.at(0).id, GetParam().messageId);
    EXPECT_EQ(r.packet.messages[0].tlvs.at(0), Tlv::Result(1, p.rpx.errors.malformed));
}

// Overwrites the length of the TLV area at bytes 10 and 11, where it sits for a control-service
// request. Other services have it one byte later, so the helper fits only service 0, and the
// message must have at least 12 bytes.
std::vector<uint8_t> WithTlvLength(std::vector<uint8_t> b, uint16_t length)
{
    b[10] = uint8_t(length);
    b[11] = uint8_t(length >> 8);
    return b;
}

// The U8 TLV takes 1 + 2 + 1 = 4 bytes, so a claimed length of 9 runs past the end. The three-byte
// case stops before any transaction id and gets no answer even under Answer. The missing-header
// case has a consistent envelope, 7 bytes after the first, and ends right behind id 0x44, so it
// can be answered, with message id 0. The case names become test names, so they must be unique and
// contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRequests,
    ::testing::Values(
        MalformedCase{"TruncatedEnvelope", {0x01, 0x04, 0x00}, MalformedPolicy::Answer, false, 0},
        MalformedCase{"TlvPastTheEnd", WithTlvLength(Request(0, 0, 0x44, 0x21, {Tlv::U8(1, 0xFF)}), 9),
                      MalformedPolicy::Answer, true, 0x21},
        MalformedCase{"MessageHeaderMissing",
                      {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44},
                      MalformedPolicy::Answer,
                      true,
                      0},
        MalformedCase{"NotARequest",
                      []
                      {
                          // The request is valid until byte 6, the type bits, is changed, so only
                          // the type can be the reason for the refusal.
                          std::vector<uint8_t> b = Request(0, 0, 0x44, 0x27);
                          b[6] = 0x02; // an indication from the host (control-service type bits)
                          return b;
                      }(),
                      MalformedPolicy::Answer, true, 0x27},
        MalformedCase{"DroppedByPolicy", WithTlvLength(Request(0, 0, 0x44, 0x21, {Tlv::U8(1, 0xFF)}), 9),
                      MalformedPolicy::Drop, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, CompoundRequestIsAnsweredMessageByMessage)
{
    // The control service has no compound messages; another service's client sends one.
    const uint8_t client = GetClient(kNet, 2);
    // Each of the two messages gets a response and a notification of its own, rather than one
    // compound answer.
    Send(kNet, Request(2, client, 0x12, 0x0021, {}, true));
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet, kNet}));
    EXPECT_EQ(FetchPacket(kNet).messages[0].id, 0x0021);
    EXPECT_EQ(FetchPacket(kNet).messages[0].id, 0x0021);
}

// ---- Indications.

TEST_F(ChannelTest, BroadcastReachesEveryInterfaceThatHasTalked)
{
    // Both interfaces send a command first; their answers and notifications are then cleared, so
    // whatever is seen after Restart was caused by it.
    Send(kNet, Request(0, 0, 1, rpx::Sync));
    Send(kMux, Request(0, 0, 2, rpx::Sync));
    Fetch(kNet);
    Fetch(kMux);
    Announced();
    modem.control().Restart();
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet, kMux}));
    for (uint16_t iface : {kNet, kMux})
    {
        const Packet p = FetchPacket(iface);
        EXPECT_EQ(p.type(), rpx::MessageType::Indication);
        EXPECT_EQ(p.clientId, rpx::kBroadcastClient);
        // An indication answers no request, so its transaction id is 0.
        EXPECT_EQ(p.transactionId, 0);
        EXPECT_EQ(p.messages[0].id, rpx::Sync);
    }
}

TEST_F(ChannelTest, ClientIndicationGoesToTheClientsInterface)
{
    // kNet talks too, so an indication wrongly sent to every interface would show up there and
    // break the comparison below.
    Send(kNet, Request(0, 0, 1, rpx::Sync));
    Fetch(kNet);
    const uint8_t client = GetClient(kMux, 1);
    Announced();
    modem.rpx().Indicate(1, client, 0x22, {Tlv::U8(0x01, 2)});
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kMux}));
    const Packet p = FetchPacket(kMux);
    EXPECT_EQ(p.clientId, client);
    EXPECT_EQ(p.service, 1);
    // Client 0x42 was not granted, so the indication is counted as undeliverable and nothing is
    // announced.
    modem.rpx().Indicate(1, 0x42, 0x22, {});
    EXPECT_TRUE(Announced().empty());
    EXPECT_EQ(modem.rpx().counters().undeliverable, 1u);
}

TEST_F(ChannelTest, RevokedClientIsAnnouncedAndRefused)
{
    const uint8_t client = GetClient(kNet, 1);
    modem.control().Revoke(1, client);
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet}));
    const Packet p = FetchPacket(kNet);
    EXPECT_EQ(p.messages[0].id, rpx::ClientRevokedIndication);
    // The TLV names the service and then the client, the same layout that a release request uses.
    EXPECT_EQ(p.messages[0].tlvs.at(0), (Tlv{1, {1, client}}));
    EXPECT_FALSE(modem.control().IsClient(1, client));
}

// ---- Response faults and bursts.

TEST_F(ChannelTest, ResponseFaults)
{
    // The same request is used for every fault below. Each block has to leave both the responses
    // and the notifications drained, or the next block would count the leftovers.
    const std::vector<uint8_t> sync = Request(0, 0, 1, rpx::Sync);
    // The result TLV takes 1 + 2 + 4 = 7 bytes, and 12 + 7 = 19.
    const size_t size = 19; // 12-byte header and the result TLV

    // A dropped response also produces no notification, so the host sees nothing at all.
    usb().AddFault(ResponseFault{kNet, ResponseAction::Drop});
    Send(kNet, sync);
    EXPECT_TRUE(Announced().empty());
    EXPECT_EQ(usb().counters().responsesDropped, 1u);

    // The notification still arrives; only the response is cut, here to 5 bytes.
    usb().AddFault(ResponseFault{kNet, ResponseAction::Truncate, 5});
    Send(kNet, sync);
    EXPECT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Fetch(kNet).size(), 5u);

    // The first byte of a message is normally 0x01; with all bits flipped by 0xFF it reads 0xFE.
    usb().AddFault(ResponseFault{kNet, ResponseAction::Corrupt, 0, 0, 0xFF});
    Send(kNet, sync);
    EXPECT_EQ(Fetch(kNet).at(0), 0xFE);
    Announced();

    // The copy is announced and queued like a response of its own, so two fetches return equal
    // bytes.
    usb().AddFault(ResponseFault{kNet, ResponseAction::Duplicate});
    Send(kNet, sync);
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet, kNet}));
    EXPECT_EQ(Fetch(kNet), Fetch(kNet));

    // The last value makes the fault cover two responses. Both stay held without a notification
    // until they are released, then arrive whole.
    usb().AddFault(ResponseFault{kNet, ResponseAction::Hold, 0, 0, 0, 0, 2});
    Send(kNet, sync);
    Send(kNet, sync);
    EXPECT_TRUE(Announced().empty());
    EXPECT_EQ(usb().HeldResponses(kNet), 2u);
    usb().ReleaseHeldResponses();
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet, kNet}));
    EXPECT_EQ(Fetch(kNet).size(), size);
    EXPECT_EQ(Fetch(kNet).size(), size);
}

TEST_F(ChannelTest, NotificationBurstWithoutResponses)
{
    // The notifications have no responses behind them, so a fetch after them finds the queue
    // empty.
    usb().AnnounceResponses(kNet, 3);
    EXPECT_EQ(Announced(), (std::vector<uint16_t>{kNet, kNet, kNet}));
    EXPECT_EQ(Fetch(kNet).size(), 0u);
}

// On interface 1 the bytes are only kept for inspection at the USB level; they do not reach the
// message layer, so its request counter stays at 0.
TEST_F(ChannelTest, CommandToTheSerialPortIsRecordedNotAnswered)
{
    Send(1, Request(0, 0, 1, rpx::Sync));
    EXPECT_EQ(usb().CommandsOn(1).size(), 1u);
    EXPECT_EQ(Fetch(1).size(), 0u);
    EXPECT_EQ(modem.rpx().counters().requests, 0u);
}

} // namespace
} // namespace sim::modem
