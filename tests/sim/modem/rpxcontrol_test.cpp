// The modem's control service on its own: version lists with labels and addenda as the profile
// gives them, client ids per service, the instance id, sync refusal, the control service's own
// control-flag layout, its indications and scripted answers.
#include <gtest/gtest.h>

#include "sim/modem/rpxcontrol.h"

namespace sim::modem::rpx
{
namespace
{

class ControlServiceTest : public ::testing::Test
{
  protected:
    // The settings are a parameter so that a derived fixture can supply its own; the default
    // argument serves plain TEST_F cases, which construct the fixture without arguments.
    explicit ControlServiceTest(RpxSettings settings = Defaults()) : engine(std::move(settings)), control(engine)
    {
        // The sink receives what the modem sends unasked, such as indications. Answers to requests
        // do not pass here, as HandleCommand returns them.
        engine.SetSink([this](uint16_t iface, std::vector<uint8_t> m) { sunk.push_back({iface, std::move(m)}); });
    }
    // Static because it runs as a default argument, before any fixture object exists.
    static RpxSettings Defaults()
    {
        RpxSettings s;
        s.services = {{0, 1, 6}, {1, 1, 9}, {2, 1, 5}};
        // Small enough that the third request for a client id of one service already meets the
        // limit.
        s.clientLimit = 2;
        return s;
    }
    // One request of the control service; its single answer, parsed.
    Packet Ask(uint16_t messageId, std::vector<Tlv> tlvs = {}, uint8_t tid = 0x33, uint16_t iface = 4)
    {
        Packet p;
        p.service = kControlService;
        p.transactionId = tid;
        p.messages.push_back({messageId, std::move(tlvs)});
        // The request goes through Build and the engine as bytes, just as a host's would, so the
        // tests cover the codec and the dispatch together.
        std::vector<std::vector<uint8_t>> answers = engine.HandleCommand(iface, Build(p));
        EXPECT_EQ(answers.size(), 1u);
        // EXPECT_EQ records a failure but does not stop, so without this return the next line
        // would index an empty vector. ASSERT_EQ cannot be used in a function that returns a
        // value.
        if (answers.empty())
            return {};
        // The raw bytes are kept because some tests check header bits that the parsed packet no
        // longer shows as sent.
        last = answers[0];
        ParseResult r = Parse(answers[0]);
        EXPECT_TRUE(r.ok()) << Describe(r.error) << " " << r.detail;
        return r.packet;
    }
    // Relies on the result TLV being first in the answer, and reads only the low byte of the
    // result: 0 for success, 1 for failure.
    static uint16_t ResultOf(const Packet& p) { return uint16_t(p.messages.at(0).tlvs.at(0).value.at(0)); }
    static uint16_t ErrorOf(const Packet& p)
    {
        const std::vector<uint8_t>& v = p.messages.at(0).tlvs.at(0).value;
        // The error code follows the two result bytes, low byte first: the value 01 00 05 01 gives
        // 0x0105.
        return uint16_t(v.at(2) | v.at(3) << 8);
    }
    // Null if the answer has no main TLV. The pointer refers into the packet, so the packet must
    // be kept in a variable for as long as the pointer is used.
    static const Tlv* Main(const Packet& p) { return p.messages.at(0).Find(kControlTlvMain); }

    Engine engine;
    // Takes the engine in its constructor, so it has to be declared after it: members are
    // constructed in order of declaration and destroyed in reverse.
    ControlService control;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sunk;
    std::vector<uint8_t> last;
};

TEST_F(ControlServiceTest, AnswersCarryTheControlServiceTypeBits)
{
    Packet p = Ask(Sync, {}, 0x5A);
    // For the control service a response is 0x01, while the codec's layout test has 0x02 for a
    // response of service 1. The type bits depend on the service.
    EXPECT_EQ(last.at(6), 0x01) << "response: type in bits 0-1";
    EXPECT_EQ(p.type(), MessageType::Response);
    EXPECT_EQ(p.transactionId, 0x5A);
    EXPECT_EQ(control.Syncs(), 1u);

    // An indication that no request asked for, so it arrives through the sink and leaves no answer
    // to read.
    control.Restart();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].second.at(6), 0x02) << "indication: type in bits 0-1";
    EXPECT_EQ(Parse(sunk[0].second).packet.type(), MessageType::Indication);
}

TEST_F(ControlServiceTest, AResponseTypeFromTheHostIsNotARequest)
{
    // Built by hand because Ask leaves the control flags at zero. The 0x01 here marks a response
    // in the control service's layout, and 0x12 is the transaction id.
    std::vector<uint8_t> bytes = Build(Packet{kFlagsFromHost, 0, 0, 0x01, 0x12, {{Sync, {}}}});
    std::vector<std::vector<uint8_t>> answers = engine.HandleCommand(4, bytes);
    EXPECT_EQ(engine.counters().malformed, 1u);
    EXPECT_EQ(control.Syncs(), 0u);
    // The message is counted as malformed and never reaches the Sync handler, but the host still
    // gets one answer with the error.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Parse(answers[0]).packet.messages.at(0).tlvs.at(0), Tlv::Result(1, RpxErrors{}.malformed));
}

TEST_F(ControlServiceTest, ClientIdsArePerServiceAndLimited)
{
    struct Step
    {
        uint16_t message;
        std::vector<uint8_t> value;
        uint16_t result;
        std::vector<uint8_t> answered; // value of the answer's TLV 0x01
    };
    // The steps share one service and build on each other, so their order matters. Service 1 gives
    // ids 1 and 2 and then refuses; releasing id 1 makes room, and the last step gets 1 again and
    // not 3. A refused grant answers with the service and id 0, while a refused release repeats
    // the pair it was sent.
    const std::vector<Step> steps = {
        {GetClientId, {1}, 0, {1, 1}},
        {GetClientId, {1}, 0, {1, 2}},
        {GetClientId, {1}, 1, {1, 0}},  // limit of two per service
        {GetClientId, {2}, 0, {2, 1}},  // another service has its own ids
        {GetClientId, {5}, 1, {5, 0}},  // not offered
        {GetClientId, {0}, 1, {0, 0}},  // the control service has no client ids
        {ReleaseClientId, {1, 1}, 0, {1, 1}},
        {ReleaseClientId, {1, 1}, 1, {1, 1}}, // not held any more
        {ReleaseClientId, {2, 2}, 1, {2, 2}},
        {GetClientId, {1}, 0, {1, 1}},  // the lowest free id again
    };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        Packet p = Ask(s.message, {Tlv{kControlTlvMain, s.value}});
        EXPECT_EQ(ResultOf(p), s.result);
        ASSERT_NE(Main(p), nullptr);
        EXPECT_EQ(Main(p)->value, s.answered);
    }
    // Holds what the steps left: service 1 has id 2 and the regranted id 1, listed in ascending
    // order.
    EXPECT_EQ(control.Clients(1), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(control.Clients(2), (std::vector<uint8_t>{1}));
    // Service 1 is at its limit again, so this request fails and changes nothing.
    EXPECT_EQ(ErrorOf(Ask(GetClientId, {Tlv::U8(kControlTlvMain, 1)})), RpxErrors{}.noClientIds);
    EXPECT_EQ(ErrorOf(Ask(ReleaseClientId, {Tlv{kControlTlvMain, {1, 9}}})), RpxErrors{}.invalidClientId);
}

TEST_F(ControlServiceTest, MalformedRequestsAreRefused)
{
    for (uint16_t id : {SetInstance, GetClientId, ReleaseClientId, SetDataFormat})
    {
        SCOPED_TRACE(id);
        // Three bytes match none of these messages, whose main TLV carries one or two bytes
        // elsewhere in these tests.
        Packet p = Ask(id, {Tlv{kControlTlvMain, {1, 2, 3}}});
        EXPECT_EQ(ResultOf(p), 1);
        EXPECT_EQ(ErrorOf(p), RpxErrors{}.malformed);
    }
    // An unknown message id gets its own error, different from that of a known message with a bad
    // value.
    EXPECT_EQ(ErrorOf(Ask(0x30)), RpxErrors{}.unsupported);
}

TEST_F(ControlServiceTest, RevocationAndInvalidClientAreBroadcast)
{
    Ask(GetClientId, {Tlv::U8(kControlTlvMain, 1)}, 1, 4);
    // This interface holds no client id, but one request is enough to make it a target of
    // broadcasts.
    Ask(Sync, {}, 2, 0x80);
    control.Revoke(1, 1);
    control.Revoke(1, 7); // not held: nothing goes out
    // Needs no such client to exist: no id of service 2 was ever given out, and the indication is
    // still sent.
    control.ReportInvalidClient(2, 9);
    // Two indications to two interfaces. The copies of one indication are adjacent, so entry 0 is
    // the revocation and entry 2 the first invalid-client report.
    ASSERT_EQ(sunk.size(), 4u) << "each indication to both interfaces that talked";
    Packet revoked = Parse(sunk[0].second).packet;
    EXPECT_EQ(revoked.messages.at(0).id, ClientRevokedIndication);
    EXPECT_EQ(revoked.messages[0].tlvs.at(0), (Tlv{kControlTlvMain, {1, 1}}));
    Packet invalid = Parse(sunk[2].second).packet;
    EXPECT_EQ(invalid.messages.at(0).id, InvalidClientIndication);
    EXPECT_EQ(invalid.messages[0].tlvs.at(0), (Tlv{kControlTlvMain, {2, 9}}));
    EXPECT_TRUE(control.Clients(1).empty());
}

TEST_F(ControlServiceTest, ScriptAnswersFirstAndCanPassOn)
{
    control.SetScript(
        [](const Request& r, Reply& reply)
        {
            // Returning false hands the request on to the built-in handling; returning true makes
            // the reply final.
            if (r.message.id != Sync)
                return false;
            reply.Raw({0x01, 0x02});
            return true;
        });
    // Sent without Ask, which would fail here: the scripted two bytes are passed through as they
    // are and do not parse as a message.
    std::vector<uint8_t> bytes = Build(Packet{kFlagsFromHost, 0, 0, 0, 9, {{Sync, {}}}});
    EXPECT_EQ(engine.HandleCommand(4, bytes), (std::vector<std::vector<uint8_t>>{{0x01, 0x02}}));
    // The script took the request, so the service neither handled nor counted it.
    EXPECT_EQ(control.Syncs(), 0u);
    EXPECT_EQ(ResultOf(Ask(GetVersionInfo, {Tlv::U8(kControlTlvMain, 0xFF)})), 0) << "passed on";
    // An empty function removes the script, and Sync is handled by the service again.
    control.SetScript({});
    EXPECT_EQ(ResultOf(Ask(Sync)), 0);
    EXPECT_EQ(control.Syncs(), 1u);
}

class ProfiledControlService : public ControlServiceTest
{
  protected:
    static RpxSettings Profiled()
    {
        // Starts from the common defaults, so the version list stays the same and only the label,
        // addenda, instance base and sync error differ.
        RpxSettings s = Defaults();
        s.versionLabel = "FW 2.7";
        s.addenda = {{1, 3, 4}};
        s.instanceIdBase = 0x0100;
        s.syncError = 0x0E;
        return s;
    }
    ProfiledControlService() : ControlServiceTest(Profiled()) {}
};

TEST_F(ProfiledControlService, VersionListLabelAndAddenda)
{
    Packet p = Ask(GetVersionInfo, {Tlv::U8(kControlTlvMain, 0xFF)});
    ASSERT_NE(Main(p), nullptr);
    // A count of 3, then five bytes per service: the id, the major and the minor version, both as
    // 16-bit little-endian numbers. Service 1 at 1.9 becomes 1, 1, 0, 9, 0.
    EXPECT_EQ(Main(p)->value,
              (std::vector<uint8_t>{3, 0, 1, 0, 6, 0, 1, 1, 0, 9, 0, 2, 1, 0, 5, 0}));
    const Tlv* label = p.messages[0].Find(kVersionLabelTlv);
    ASSERT_NE(label, nullptr);
    // The label comes with its length in front, then the addenda in the same form as the version
    // list: a count of 1 and service 1 at 3.4.
    EXPECT_EQ(label->value, (std::vector<uint8_t>{6, 'F', 'W', ' ', '2', '.', '7', 1, 1, 3, 0, 4, 0}));
}

TEST_F(ProfiledControlService, InstanceIdAndSyncRefusal)
{
    Packet instance = Ask(SetInstance, {Tlv::U8(kControlTlvMain, 5)});
    EXPECT_EQ(ResultOf(instance), 0);
    // The answer combines the profile's base with the number the host sent: 0x0100 and 5 give
    // 0x0105, as a 16-bit value.
    EXPECT_EQ(*Main(instance), Tlv::U16(kControlTlvMain, 0x0105));
    Packet sync = Ask(Sync);
    EXPECT_EQ(ResultOf(sync), 1);
    EXPECT_EQ(ErrorOf(sync), 0x0E);
}

TEST_F(ControlServiceTest, VersionInformationWithoutLabelHasOneTlv)
{
    Packet p = Ask(GetVersionInfo, {Tlv::U8(kControlTlvMain, 0xFF)});
    EXPECT_EQ(p.messages.at(0).tlvs.size(), 2u) << "result and the version list";
    EXPECT_EQ(p.messages[0].Find(kVersionLabelTlv), nullptr);
}

TEST(ControlServiceProfile, TextKeysSetLabelAddendaInstanceAndSync)
{
    std::string error;
    std::optional<Profile> p = ParseProfile("[rpx]\n"
                                            "addendum = 1 2.3\n"
                                            "addendum = 0x1a 0.4\n"
                                            "instance_id_base = 0x300\n"
                                            "sync_error = 14\n",
                                            &error);
    ASSERT_TRUE(p) << error;
    // Each addendum line adds an entry in the order of the text, and the service may be written in
    // decimal or hex.
    EXPECT_EQ(p->rpx.addenda, (std::vector<ServiceVersion>{{1, 2, 3}, {0x1A, 0, 4}}));
    EXPECT_EQ(p->rpx.instanceIdBase, 0x300);
    EXPECT_EQ(p->rpx.syncError, 14);
    // One text for each way the line can be wrong: no version, a version without its minor part,
    // and a service that is not a number.
    for (const char* bad : {"[rpx]\naddendum = 1\n", "[rpx]\naddendum = 1 2\n", "[rpx]\naddendum = x 1.2\n"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseProfile(bad, &error));
        EXPECT_FALSE(error.empty());
    }
}

// A reset engine and service answer as a new pair: client ids, routes, interfaces heard from,
// counters, data format and syncs are gone, the set-up (sink, services, client check) stays.
TEST_F(ControlServiceTest, ResetForgetsWhatRequestsTaughtAndKeepsTheSetUp)
{
    // The handler accepts everything, so a refusal from service 1 can only come from the client
    // check in front of it.
    engine.RegisterService(1, [](const Request&, Reply& reply) { reply.Success(); });
    auto askService1 = [&](uint8_t clientId, uint16_t iface) {
        // Ask speaks only to the control service; this sends to service 1 with a client id, which
        // is what the check looks at.
        Packet p;
        p.service = 1;
        p.clientId = clientId;
        p.transactionId = 0x101;
        p.messages.push_back({0x0001, {}});
        std::vector<std::vector<uint8_t>> answers = engine.HandleCommand(iface, Build(p));
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Packet{} : Parse(answers[0]).packet;
    };
    // Interface 4 gets client id 1 and interface 5 gets id 2. Interface 6 only sends a Sync, so it
    // is known to the engine but holds no client.
    Ask(GetClientId, {Tlv::U8(kControlTlvMain, 1)}, 1, 4);
    Ask(GetClientId, {Tlv::U8(kControlTlvMain, 1)}, 2, 5);
    Ask(SetDataFormat, {Tlv::U8(kControlTlvMain, 1)}, 3, 5);
    Ask(Sync, {}, 4, 6);
    EXPECT_EQ(ResultOf(askService1(2, 5)), kResultSuccess);
    ASSERT_EQ(control.Syncs(), 1u);
    ASSERT_NE(control.Granted(), DataFormat{});

    // Client ids, data format and sync count belong to the service, while counters, request log
    // and interfaces heard from belong to the engine. Both have to be reset to start afresh.
    control.Reset();
    engine.Reset();
    sunk.clear();
    EXPECT_TRUE(control.Clients(1).empty());
    EXPECT_FALSE(control.InterfaceOf(1, 1).has_value());
    EXPECT_EQ(control.Granted(), DataFormat{});
    EXPECT_EQ(control.Syncs(), 0u);
    const EngineCounters zero = engine.counters();
    // The counters are unsigned, so one comparison of their sum with zero covers all five.
    EXPECT_EQ(zero.requests + zero.responses + zero.indications + zero.malformed + zero.badClient, 0u);
    EXPECT_TRUE(engine.RequestLog().empty());

    // Client 2 was accepted on this interface before the reset. The request is refused now, but it
    // still marks interface 5 as heard from, which the broadcast below depends on.
    Packet refused = askService1(2, 5);
    EXPECT_EQ(ErrorOf(refused), RpxErrors{}.invalidClientId) << "the client id went with the reset";
    EXPECT_EQ(engine.counters().badClient, 1u);
    Packet granted = Ask(GetClientId, {Tlv::U8(kControlTlvMain, 1)}, 7, 9);
    ASSERT_NE(Main(granted), nullptr);
    EXPECT_EQ(Main(granted)->value, (std::vector<uint8_t>{1, 1})) << "ids are given from the first again";
    control.ReportInvalidClient(1, 3);
    // Interfaces 5 and 9 have sent requests since the reset. Interfaces 4 and 6 spoke only before
    // it and must get nothing.
    ASSERT_EQ(sunk.size(), 2u) << "broadcast reaches only the interfaces heard from since the reset";
    EXPECT_EQ(sunk[0].first, 5u);
    EXPECT_EQ(sunk[1].first, 9u);
}

TEST_F(ControlServiceTest, TheRequestLogKeepsItsLimit)
{
    engine.SetRequestLogLimit(2);
    for (uint8_t tid = 1; tid <= 3; ++tid)
        Ask(Sync, {}, tid);
    std::vector<LoggedRequest> log = engine.RequestLog();
    ASSERT_EQ(log.size(), 2u);
    // With a limit of 2, the third request pushes out the first, which leaves transaction ids 2
    // and 3.
    EXPECT_EQ(log[0].packet.transactionId, 2u) << "the oldest goes first";
    EXPECT_EQ(log[1].packet.transactionId, 3u);
    engine.SetRequestLogLimit(0);
    EXPECT_TRUE(engine.RequestLog().empty()) << "a shorter limit drops at once";
    Ask(Sync, {}, 4);
    EXPECT_TRUE(engine.RequestLog().empty());
    // Three requests from the loop and one sent with the log switched off.
    EXPECT_EQ(engine.counters().requests, 4u) << "the counters go on without the log";
}

} // namespace
} // namespace sim::modem::rpx
