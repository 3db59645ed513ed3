// The modem's network-access service: the dialect its version selects, the answers' layouts, the
// scan, registration with its delayed change and reports in the machine's time, the names in
// their encodings, scripts and the profile keys.
#include <gtest/gtest.h>

#include <mutex>

#include "sim/kernel/kernel.h"
#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxnas.h"

namespace sim::modem::rpx
{
namespace
{

std::vector<uint8_t> Text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}
// Joins two byte lists so that expected values can be written as header + text. The left side is
// taken by value and extended, so the caller's list stays unchanged.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The built-in settings with another version for this one service and another delay. Only an
// existing entry of the service list is changed; none is added.
RpxSettings WithVersion(uint16_t major, uint16_t minor, uint32_t delayMs = 2000)
{
    RpxSettings s = BuiltInProfile().rpx;
    for (ServiceVersion& v : s.services)
        if (v.service == kNetworkAccessService)
        {
            v.major = major;
            v.minor = minor;
        }
    s.network.registerDelayMs = delayMs;
    return s;
}

// Each test calls Make with the settings it needs. Reports are gathered in two places: behind_
// holds indications returned together with an answer, sunk_ those the engine sends later through
// the sink.
class NetworkModel : public ::testing::Test
{
  protected:
    // May be called again within a test, as the version test does. A new client ID is fetched each
    // time because it belongs to the engine that gave it out; the collected packets and the
    // transaction number carry on.
    void Make(const RpxSettings& settings)
    {
        // The old services refer to the old engine, so they have to go before it is replaced.
        nas_.reset();
        control_.reset();
        engine_ = std::make_unique<Engine>(settings);
        engine_->SetSink(
            [this](uint16_t, std::vector<uint8_t> bytes)
            {
                // Delayed reports arrive while the test body sleeps or reads, so the sink and
                // SunkIds both take the lock around sunk_.
                std::lock_guard<std::mutex> guard(lock_);
                sunk_.push_back(Parse(bytes).packet);
            });
        control_ = std::make_unique<ControlService>(*engine_);
        nas_ = std::make_unique<NetworkAccessService>(*engine_);
        Packet p;
        p.transactionId = 1;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, kNetworkAccessService)}});
        ParseResult r = Parse(engine_->HandleCommand(4, Build(p)).at(0));
        clientId_ = r.packet.messages.at(0).Find(kControlTlvMain)->value.at(1);
    }
    // The sink uses lock_ and sunk_, which are declared after engine_ and would be destroyed
    // before it. Stopping the service and then removing the sink here, while they still exist,
    // prevents a late report from touching them. engine_ is used without a check, so a test must
    // have called Make.
    ~NetworkModel() override
    {
        nas_.reset();
        engine_->SetSink(nullptr);
    }

    // One request; its answer's message (nothing when none came), the indications behind it kept.
    std::optional<Message> Ask(uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kNetworkAccessService;
        p.clientId = clientId_;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        std::optional<Message> answer;
        for (const auto& bytes : engine_->HandleCommand(4, Build(p)))
        {
            ParseResult r = Parse(bytes);
            EXPECT_TRUE(r.ok()) << r.detail;
            // The first response is the answer. Anything else, normally an indication, goes to
            // behind_ in the order it came.
            if (r.packet.type() == MessageType::Response && !answer)
                answer = r.packet.messages.at(0);
            else
                behind_.push_back(r.packet);
        }
        return answer;
    }
    // The result TLV is two 16-bit numbers, low byte first: the status, then the error. Bytes 2
    // and 3 of 26, 0 give 26. A message with no result TLV gives 0xFFFF, so it matches none of the
    // expected errors.
    static uint16_t Error(const Message& m)
    {
        const Tlv* r = m.Find(kResultTlv);
        return r == nullptr ? 0xFFFF : uint16_t(r->value[2] | r->value[3] << 8);
    }
    // Needs a status of zero. A missing answer or a missing result TLV counts as not OK, so
    // callers need no separate check.
    static bool Ok(const std::optional<Message>& m)
    {
        const Tlv* r = m ? m->Find(kResultTlv) : nullptr;
        return r != nullptr && r->value[0] == 0 && r->value[1] == 0;
    }
    // The ID of the first message in each packet, in order of arrival. The list is not emptied, so
    // it covers everything since the test began.
    std::vector<uint16_t> SunkIds()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<uint16_t> ids;
        for (const Packet& p : sunk_)
            ids.push_back(p.messages.at(0).id);
        return ids;
    }
    // Country code and network code, low byte first, then the radio: 310, 410, 4 becomes 36 01 9A
    // 01 04 in hexadecimal.
    static Tlv ManualRegister(uint16_t mcc, uint16_t mnc, uint8_t radio)
    {
        return {0x10, {uint8_t(mcc), uint8_t(mcc >> 8), uint8_t(mnc), uint8_t(mnc >> 8), radio}};
    }

    // Declared first so that it is destroyed last, after the engine and the services that run in
    // its time.
    sim::Kernel kernel_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ControlService> control_;
    std::unique_ptr<NetworkAccessService> nas_;
    uint8_t clientId_ = 0;
    // Make uses transaction 1 for the client ID, so the first request from Ask carries 2.
    uint16_t transaction_ = 1;
    std::mutex lock_;
    std::vector<Packet> sunk_;
    std::vector<Packet> behind_;
};

TEST_F(NetworkModel, ServiceVersionSelectsTheDialect)
{
    struct Case
    {
        uint16_t major;
        uint16_t minor;
        bool systemInfo;
    };
    // The newer dialect starts at 1.8. Major and minor are compared as numbers, major first: 1.12
    // is later than 1.8, 2.0 is later in spite of its minor 0, and 0.9 is earlier in spite of its
    // minor 9.
    for (const Case& c : {Case{1, 7, false}, Case{1, 8, true}, Case{1, 12, true}, Case{2, 0, true}, Case{0, 9, false}})
    {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Make(WithVersion(c.major, c.minor));
        EXPECT_EQ(nas_->SystemInformation(), c.systemInfo);
        EXPECT_EQ(Ok(Ask(NetSystemInfoMessage)), c.systemInfo);
        EXPECT_EQ(Ok(Ask(NetRegisterIndicationsMessage, {Tlv::U8(0x18, 1)})), c.systemInfo);
        EXPECT_TRUE(Ok(Ask(NetServingSystemMessage))); // answered in both
    }
}

TEST_F(NetworkModel, ServingSystemAnswerLayout)
{
    Make(WithVersion(1, 7));
    std::optional<Message> m = Ask(NetServingSystemMessage);
    ASSERT_TRUE(Ok(m));
    // Registration state first, then the two attach states with the packet domain at index 2, and
    // at the end the number of radios followed by the radios: one, with the value 5.
    EXPECT_EQ(m->Find(0x01)->value, (std::vector<uint8_t>{1, 1, 1, 2, 1, 5}));
    EXPECT_EQ(m->Find(0x10)->value, (std::vector<uint8_t>{1})); // home
    EXPECT_EQ(m->Find(0x11)->value, (std::vector<uint8_t>{3, 5, 3, 4}));
    // 310 and 260, low byte first, then the length of the name and the name.
    EXPECT_EQ(m->Find(0x12)->value, (std::vector<uint8_t>{0x36, 0x01, 0x04, 0x01, 8}) + Text("Sorv Net"));

    ServingState s = nas_->serving();
    s.registration = Registration::Searching;
    // The serving network is an optional index into the network list. With none set, the home and
    // name TLVs disappear and the list of radios shrinks to a count of 0.
    s.network.reset();
    s.psAttached = s.csAttached = false;
    nas_->SetServing(s);
    m = Ask(NetServingSystemMessage);
    ASSERT_TRUE(Ok(m));
    EXPECT_EQ(m->Find(0x01)->value, (std::vector<uint8_t>{2, 2, 2, 2, 0}));
    EXPECT_EQ(m->Find(0x10), nullptr);
    EXPECT_EQ(m->Find(0x12), nullptr);
}

TEST_F(NetworkModel, SystemInformationAnswerLayout)
{
    Make(WithVersion(1, 8));
    std::vector<NetworkEntry> networks = nas_->networks();
    // A two-digit network code, to test the padding of the digits below.
    networks[1].mnc = 26;
    nas_->SetNetworks(networks);
    ServingState s = nas_->serving();
    s.network = 1;
    s.radio = 8;
    s.roaming = true;
    nas_->SetServing(s);
    std::optional<Message> m = Ask(NetSystemInfoMessage);
    ASSERT_TRUE(Ok(m));
    ASSERT_NE(m->Find(0x14), nullptr); // LTE service status: available
    EXPECT_EQ(m->Find(0x14)->value[0], 2);
    const Tlv* lte = m->Find(0x19);
    ASSERT_NE(lte, nullptr);
    // An assertion, not an expectation, because the lines below index as far as byte 25.
    ASSERT_EQ(lte->value.size(), 30u);
    EXPECT_EQ(lte->value[0], 1);
    EXPECT_EQ(lte->value[1], 3); // both domains
    EXPECT_EQ(lte->value[4], 1);
    // The older answer's TLV 0x10 uses 1 for home, so the same number means the opposite there.
    EXPECT_EQ(lte->value[5], 1); // roaming in this dialect
    EXPECT_EQ(lte->value[19], 1);
    // The network is written as text, three digits for the country and up to three for the
    // network. 26 has only two, so the sixth byte is filled with 0xFF.
    EXPECT_EQ(std::vector<uint8_t>(lte->value.begin() + 20, lte->value.begin() + 26),
              (std::vector<uint8_t>{'3', '1', '0', '2', '6', 0xFF}));
}

TEST_F(NetworkModel, ScanListsNetworksWithStatusBitsAndRadios)
{
    Make(WithVersion(1, 8));
    std::vector<NetworkEntry> networks = nas_->networks();
    networks[1].forbidden = true;
    nas_->SetNetworks(networks);
    std::optional<Message> m = Ask(NetScanMessage);
    ASSERT_TRUE(Ok(m));
    // A 16-bit count of 2, then for each network its codes, a status byte, the name length and the
    // name. Forbidding the second network shows up as its status 0x10.
    std::vector<uint8_t> list = {2, 0, 0x36, 0x01, 0x04, 0x01, 0x45, 8};
    list = list + Text("Sorv Net") + std::vector<uint8_t>{0x36, 0x01, 0x9A, 0x01, 0x10, 12} + Text("Other Mobile");
    EXPECT_EQ(m->Find(0x10)->value, list);
    // One entry for each pair of network and radio, not for each network: the first network
    // appears twice, with radios 4 and 5, and the second once, so the count is 3.
    EXPECT_EQ(m->Find(0x11)->value, (std::vector<uint8_t>{3, 0, 0x36, 0x01, 0x04, 0x01, 4, 0x36, 0x01, 0x04, 0x01, 5,
                                                          0x36, 0x01, 0x9A, 0x01, 4}));
}

TEST_F(NetworkModel, RegistrationChangesAfterTheDelayAndIsReported)
{
    Make(WithVersion(1, 7, 2000));
    // Already on the home network: nothing to do.
    std::optional<Message> m = Ask(NetRegisterMessage, {Tlv::U8(0x01, 1)});
    ASSERT_TRUE(m);
    // 26 is the answer to a request that would change nothing.
    EXPECT_EQ(Error(*m), 26);
    // Unknown network, malformed request.
    m = Ask(NetRegisterMessage, {Tlv::U8(0x01, 2), ManualRegister(999, 99, 4)});
    // 999/99 is not in the network list, which gives 13. The next request asks for manual
    // registration without saying which network, and gives 32 for a malformed message.
    EXPECT_EQ(Error(*m), 13);
    m = Ask(NetRegisterMessage, {Tlv::U8(0x01, 2)});
    EXPECT_EQ(Error(*m), 32);

    m = Ask(NetRegisterMessage, {Tlv::U8(0x01, 2), ManualRegister(310, 410, 4)});
    ASSERT_TRUE(Ok(m));
    // The request is recorded as soon as it is accepted, while the serving state below still shows
    // the old network.
    EXPECT_EQ(nas_->LastRegister(), (RegisterRequest{true, 310, 410, 4, NetRegisterMessage}));
    EXPECT_EQ(nas_->serving().network, 0u); // not yet
    // 1900 ms is just short of the 2000 ms delay and the next 200 ms take it past, so the two
    // sleeps bracket the moment of change.
    sim::clock::SleepFor(1900 * sim::clock::kMillisecond);
    EXPECT_TRUE(SunkIds().empty());
    sim::clock::SleepFor(200 * sim::clock::kMillisecond);
    EXPECT_EQ(nas_->serving().network, 1u);
    EXPECT_TRUE(nas_->serving().roaming);
    EXPECT_EQ(SunkIds(), (std::vector<uint16_t>{NetServingSystemMessage}));
    // Just the one report in all: the refused requests above neither scheduled a change nor sent
    // an indication.
    EXPECT_EQ(nas_->counters().indications, 1u);
}

TEST_F(NetworkModel, RegistrationThatFailsReportsTheRejectCause)
{
    RpxSettings s = WithVersion(1, 7, 0);
    // Any registration now ends in a rejection with this cause. The request itself is still
    // answered with success, since the outcome comes later.
    s.network.rejectCause = 11;
    Make(s);
    std::optional<Message> m = Ask(NetRegisterMessage, {Tlv::U8(0x01, 2), ManualRegister(310, 410, 4)});
    ASSERT_TRUE(Ok(m));
    // Delay 0: the change and its reports follow the answer at once.
    ASSERT_EQ(behind_.size(), 2u);
    EXPECT_EQ(behind_[0].messages[0].id, NetEventReportMessage);
    // The cause takes the last two bytes, low byte first: 11, 0.
    EXPECT_EQ(behind_[0].messages[0].Find(0x12)->value, (std::vector<uint8_t>{0, 11, 0}));
    EXPECT_EQ(behind_[1].messages[0].id, NetServingSystemMessage);
    EXPECT_EQ(nas_->serving().registration, Registration::NotRegistered);
}

TEST_F(NetworkModel, IndicationRegistrationChoosesTheReports)
{
    Make(WithVersion(1, 8, 0));
    // Switches the serving-system report off and the system-information report on, so the change
    // below must produce exactly one indication, of the second kind.
    ASSERT_TRUE(Ok(Ask(NetRegisterIndicationsMessage, {Tlv::U8(0x13, 0), Tlv::U8(0x18, 1)})));
    EXPECT_FALSE(nas_->ServingIndicationsOn());
    EXPECT_TRUE(nas_->SystemInfoIndicationsOn());
    ASSERT_TRUE(Ok(Ask(NetSystemSelectionMessage, {Tlv::U16(0x11, 0x04), {0x16, {1, 0x36, 0x01, 0x9A, 0x01}}})));
    ASSERT_EQ(behind_.size(), 1u);
    EXPECT_EQ(behind_[0].messages[0].id, NetSystemInfoIndication);
    // A system selection that names a network is recorded in the same form as a register request,
    // and the last field tells which message it came from.
    EXPECT_EQ(nas_->LastRegister(), (RegisterRequest{true, 310, 410, 0x04, NetSystemSelectionMessage}));
    EXPECT_EQ(nas_->serving().radio, 4);
}

TEST_F(NetworkModel, NetworkNamesInTheirEncodings)
{
    Make(WithVersion(1, 8));
    std::vector<NetworkEntry> networks = nas_->networks();
    networks[0].encoding = NameEncoding::Ucs2;
    networks[0].spn = "";
    networks[0].name = "Ab";
    networks[0].shortName = "A";
    nas_->SetNetworks(networks);
    std::optional<Message> m = Ask(NetPlmnNameMessage, {{0x01, {0x36, 0x01, 0x04, 0x01}}});
    ASSERT_TRUE(Ok(m));
    // Each name is preceded by its encoding and its length, and the length counts bytes, not
    // characters: "Ab" takes 4 and "A" takes 2, low byte first. The empty service provider name
    // leaves a length of 0.
    EXPECT_EQ(m->Find(0x10)->value,
              (std::vector<uint8_t>{1, 0, 1, 0, 0, 4, 'A', 0, 'b', 0, 1, 0, 0, 2, 'A', 0}));
    m = Ask(NetPlmnNameMessage, {{0x01, {0x36, 0x01, 0x9A, 0x01}}});
    ASSERT_TRUE(Ok(m));
    EXPECT_EQ(m->Find(0x10)->value[0], 2); // 8-bit text
    m = Ask(NetPlmnNameMessage, {{0x01, {0x01, 0x00, 0x01, 0x00}}});
    ASSERT_TRUE(m);
    // An unknown network gives 0x10 here, not the 13 that a registration gives.
    EXPECT_EQ(Error(*m), 0x10);

    // The home network's UCS-2 name in 0x25 TLV 0x11 is big-endian; TLV 0x01 carries no text then.
    m = Ask(NetHomeNetworkMessage);
    ASSERT_TRUE(Ok(m));
    EXPECT_EQ(m->Find(0x01)->value, (std::vector<uint8_t>{0x36, 0x01, 0x04, 0x01, 0}));
    // This message has its own encoding numbers: UCS-2 is 4 here, but 1 in the name message above.
    EXPECT_EQ(m->Find(0x11)->value, (std::vector<uint8_t>{0x36, 0x01, 0x04, 0x01, 0, 4, 4, 0, 'A', 0, 'b'}));

    networks[0].encoding = NameEncoding::Gsm7;
    networks[0].name = "AAAAAAAA"; // eight septets pack into seven octets
    nas_->SetNetworks(networks);
    m = Ask(NetHomeNetworkMessage);
    const Tlv* packed = m->Find(0x11);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->value[5], 2);
    // The length counts characters, not bytes, for packed text: 8 characters of 7 bits are 56
    // bits, so 7 bytes follow the 7-byte header.
    EXPECT_EQ(packed->value[6], 8);
    EXPECT_EQ(packed->value.size(), 7u + 7u);
}

TEST_F(NetworkModel, ScriptsDropErrAndEnd)
{
    Make(WithVersion(1, 8));
    // The fields are drop, error, extra TLVs and the number of requests the script lasts for. One
    // request is dropped and the next is answered normally.
    nas_->Script(NetServingSystemMessage, {true, std::nullopt, {}, 1});
    EXPECT_FALSE(Ask(NetServingSystemMessage));
    EXPECT_TRUE(Ok(Ask(NetServingSystemMessage))); // the script ended
    nas_->Script(NetSystemInfoMessage, {false, 74, {}, 2});
    EXPECT_EQ(Error(*Ask(NetSystemInfoMessage)), 74);
    EXPECT_EQ(Error(*Ask(NetSystemInfoMessage)), 74);
    EXPECT_TRUE(Ok(Ask(NetSystemInfoMessage)));
    // A count of 0 means no limit: the error stays until ClearScripts.
    nas_->Script(NetScanMessage, {false, 23, {}, 0});
    EXPECT_EQ(Error(*Ask(NetScanMessage)), 23);
    EXPECT_EQ(Error(*Ask(NetScanMessage)), 23);
    nas_->ClearScripts();
    EXPECT_TRUE(Ok(Ask(NetScanMessage)));
    // Two requests with the scripted error and one without; all are counted.
    EXPECT_EQ(nas_->counters().requests[NetScanMessage], 3u);
}

TEST_F(NetworkModel, AttachAndDetachChangeThePacketDomain)
{
    Make(WithVersion(1, 7, 500));
    // In this TLV 1 attaches and 2 detaches. Attaching while already attached changes nothing,
    // hence 26 again.
    EXPECT_EQ(Error(*Ask(NetAttachDetachMessage, {Tlv::U8(0x10, 1)})), 26); // attached already
    ASSERT_TRUE(Ok(Ask(NetAttachDetachMessage, {Tlv::U8(0x10, 2)})));
    // The detach uses the same delay as a registration: success is answered at once, but the state
    // changes only after 500 ms.
    EXPECT_TRUE(nas_->serving().psAttached);
    sim::clock::SleepFor(600 * sim::clock::kMillisecond);
    EXPECT_FALSE(nas_->serving().psAttached);
    EXPECT_EQ(Ask(NetServingSystemMessage)->Find(0x01)->value[2], 2); // PS detached
    EXPECT_EQ(Error(*Ask(NetAttachDetachMessage, {Tlv::U8(0x10, 7)})), 32);
}

TEST_F(NetworkModel, TechnologyPreferenceAndThresholdsAreKept)
{
    Make(WithVersion(1, 7));
    ASSERT_TRUE(Ok(Ask(NetTechPreferenceMessage, {{0x01, {34, 0, 0}}})));
    EXPECT_EQ(nas_->TechPreference(), 34);
    // The value must have its full three bytes; the preference alone is refused as malformed.
    EXPECT_EQ(Error(*Ask(NetTechPreferenceMessage, {{0x01, {34}}})), 32);
    // A switch, a count of 2 and then the thresholds as signed bytes: -90 travels as 166 and must
    // be read back as -90.
    ASSERT_TRUE(Ok(Ask(NetEventReportMessage, {{0x10, {1, 2, uint8_t(-90), uint8_t(-70)}}})));
    EXPECT_EQ(nas_->SignalThresholds(), (std::vector<int8_t>{-90, -70}));
    EXPECT_TRUE(Ok(Ask(NetRfBandInfoMessage)));
    std::optional<Message> signal = Ask(NetSignalStrengthMessage);
    // The strength is also a signed byte, followed by the radio it was measured on.
    EXPECT_EQ(signal->Find(0x01)->value, (std::vector<uint8_t>{uint8_t(-71), 5}));
}

TEST(NetworkProfileText, KeysOfTheNetworkAccessService)
{
    std::string error;
    std::optional<Profile> p = ParseProfile("base = built-in\n[rpx]\nnas_registered = no\nnas_roaming = yes\n"
                                            "nas_radio = 8\nnas_system_id = 77\nnas_register_delay = 0\n"
                                            "nas_register_reports = no\nnas_reject_cause = 11\n",
                                            &error);
    ASSERT_TRUE(p) << error;
    const NetworkAccessSettings& n = p->rpx.network;
    EXPECT_FALSE(n.registered);
    EXPECT_TRUE(n.roaming);
    EXPECT_EQ(n.radio, 8);
    EXPECT_EQ(n.systemId, 77);
    // 0 is a valid delay and must not be mistaken for a key that was left out; it makes the change
    // follow the answer at once.
    EXPECT_EQ(n.registerDelayMs, 0u);
    EXPECT_FALSE(n.registerReports);
    EXPECT_EQ(n.rejectCause, 11);
    // The radio is a single byte, so 300 makes the whole profile fail to parse.
    EXPECT_FALSE(ParseProfile("[rpx]\nnas_radio = 300\n", &error));
}

} // namespace
} // namespace sim::modem::rpx
