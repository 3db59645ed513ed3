// The modem's packet-data service: data-port binding, sessions of one or two clients with their
// status indications and scripted refusals, runtime settings per family, rates, counters,
// the stored profile and the network's own session changes.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdata.h"

namespace sim::modem::rpx
{
namespace
{

using Result = std::pair<uint16_t, uint16_t>;

// Wires an engine, the control service and the packet-data service around one profile and gives
// each test a granted client in client_. Requests are built to bytes, go through HandleCommand and
// come back parsed through AskAll or Ask. Packets the engine sends without a request take another
// path, through the sink into sunk_, and are read with Sunk(). The members depend on their
// declaration order: engine_ is built from profile_.rpx, and both services from engine_.
class PacketDataModel : public ::testing::Test
{
  protected:
    explicit PacketDataModel(Profile profile = BuiltInProfile())
        : profile_(std::move(profile)), engine_(profile_.rpx), control_(engine_), service_(engine_)
    {
        // The sink is set before the first request, so nothing the engine sends unasked during a
        // test is lost.
        engine_.SetSink(
            [this](uint16_t, std::vector<uint8_t> bytes)
            {
                // The lock allows the sink to be called from a thread other than the test's own.
                std::lock_guard lock(sinkLock_);
                sunk_.push_back(Parse(bytes).packet);
            });
        // This has to stay in the constructor body: the request is answered only once control_ is
        // attached to the engine.
        client_ = NewClient();
    }
    // The sink captures this, and sinkLock_ and sunk_ are declared after engine_, so they are
    // destroyed before it. Clearing the sink first keeps the engine from calling into members that
    // are already gone.
    ~PacketDataModel() override { engine_.SetSink(nullptr); }

    // Asks the control service for a client id of the packet-data service. The answer's TLV holds
    // two bytes, and the second is the id. A missing TLV or another size gives 0, which is
    // reported as a failure because 0 is no usable client. Call it again for a second, independent
    // client.
    uint8_t NewClient()
    {
        Packet p;
        p.transactionId = 1;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, kPacketDataService)}});
        auto answers = engine_.HandleCommand(4, Build(p));
        EXPECT_EQ(answers.size(), 1u);
        ParseResult granted = Parse(answers.at(0));
        const Tlv* id = granted.packet.messages.at(0).Find(kControlTlvMain);
        uint8_t client = id != nullptr && id->value.size() == 2 ? id->value[1] : 0;
        EXPECT_NE(client, 0);
        return client;
    }

    // Every answer to one request of a client: the response first, then its indications.
    std::vector<Packet> AskAll(uint8_t client, uint16_t id, std::vector<Tlv> tlvs = {})
    {
        Packet p;
        p.service = kPacketDataService;
        p.clientId = client;
        // Incremented before use, so the first request carries 1. The counter is shared by all
        // clients of the fixture.
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        std::vector<Packet> out;
        for (const auto& bytes : engine_.HandleCommand(4, Build(p)))
        {
            ParseResult r = Parse(bytes);
            EXPECT_TRUE(r.ok()) << r.detail;
            out.push_back(r.packet);
        }
        EXPECT_FALSE(out.empty());
        // EXPECT_FALSE reports an empty list but does not leave the function, so out[0] needs its
        // own guard. Only the response is compared with the request's transaction; the indications
        // behind it are not.
        if (!out.empty())
        {
            EXPECT_EQ(out[0].transactionId, transaction_);
        }
        return out;
    }
    // For requests that are answered by exactly one packet. A successful start or stop also brings
    // an indication and would fail the count here, so those go through AskAll. With no answer the
    // empty Message makes ResultOf return its 0xFFFF pair.
    Message Ask(uint8_t client, uint16_t id, std::vector<Tlv> tlvs = {})
    {
        std::vector<Packet> all = AskAll(client, id, std::move(tlvs));
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Message{} : all[0].messages.at(0);
    }
    Message Ask(uint16_t id, std::vector<Tlv> tlvs = {}) { return Ask(client_, id, std::move(tlvs)); }

    // Reads the first TLV as two little-endian 16-bit numbers, the result and the error: bytes 01
    // 00 42 00 give {1, 0x42}. A missing or short TLV gives {0xFFFF, 0xFFFF}, so the comparison
    // fails instead of reading past the end.
    static Result ResultOf(const Message& m)
    {
        if (m.tlvs.empty() || m.tlvs[0].value.size() < 4)
            return {0xFFFF, 0xFFFF};
        const std::vector<uint8_t>& v = m.tlvs.at(0).value;
        return {uint16_t(v[0] | v[1] << 8), uint16_t(v[2] | v[3] << 8)};
    }
    // Returns 0 for a missing or short TLV, so a check against a nonzero value also proves that
    // the TLV is there. The bytes are copied in host order, which fits the wire on a little-endian
    // host.
    static uint32_t U32Of(const Tlv* t)
    {
        uint32_t v = 0;
        if (t != nullptr && t->value.size() >= 4)
            std::memcpy(&v, t->value.data(), 4);
        return v;
    }
    static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

    // Builds the eight-byte endpoint TLV, type first and interface second: Endpoint(2, 4) becomes
    // 02 00 00 00 04 00 00 00 on a little-endian host.
    static Tlv Endpoint(uint32_t type, uint32_t interfaceId)
    {
        Tlv t{0x10, std::vector<uint8_t>(8)};
        std::memcpy(t.value.data(), &type, 4);
        std::memcpy(t.value.data() + 4, &interfaceId, 4);
        return t;
    }

    // Starts a session of the client: the handle from the answer.
    uint32_t StartSession(uint8_t client, std::vector<Tlv> tlvs = {})
    {
        std::vector<Packet> all = AskAll(client, StartNetworkMessage, std::move(tlvs));
        // A start that succeeds yields two packets, the response and the connected indication.
        EXPECT_EQ(all.size(), 2u);
        EXPECT_EQ(ResultOf(all.at(0).messages.at(0)), Result(kResultSuccess, 0));
        return U32Of(all.at(0).messages.at(0).Find(0x01));
    }

    // Returns a copy made under the lock, so a test can look through it without holding sinkLock_.
    std::vector<Packet> Sunk()
    {
        std::lock_guard lock(sinkLock_);
        return sunk_;
    }

    // Kept for the whole test because expected addresses, MTU and single values are read back from
    // it.
    Profile profile_;
    Engine engine_;
    ControlService control_;
    PacketDataService service_;
    uint8_t client_ = 0;
    uint16_t transaction_ = 0;
    std::mutex sinkLock_;
    std::vector<Packet> sunk_;
};

TEST_F(PacketDataModel, BindingIsRecordedWithItsMuxId)
{
    // The recorded binding holds the client, both endpoint numbers and the mux id from TLV 0x11;
    // TLV 0x13 is accepted but is not part of it.
    Message m = Ask(BindDataPortMessage, {Endpoint(2, 4), Tlv::U8(0x11, 0x81), Tlv::U32(0x13, 1)});
    EXPECT_EQ(ResultOf(m), Result(kResultSuccess, 0));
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
    // The endpoint must be present and eight bytes long, and the mux id exactly one byte; each
    // case breaks one of these.
    const Case cases[] = {
        {"no endpoint", {Tlv::U8(0x11, 0x81)}, errors.malformed},
        {"short endpoint", {Tlv{0x10, {2, 0, 0, 0}}}, errors.malformed},
        {"wide mux id", {Endpoint(2, 4), Tlv::U16(0x11, 0x81)}, errors.malformed},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ResultOf(Ask(BindDataPortMessage, test.tlvs)), Result(kResultFailure, test.error));
    }
    // The request that follows is well formed, so its error can come only from the script.
    service_.RefuseBindings(uint16_t(0x0042));
    EXPECT_EQ(ResultOf(Ask(BindDataPortMessage, {Endpoint(2, 4)})), Result(kResultFailure, 0x42));
    // Neither the malformed requests nor the refused one left an entry behind.
    EXPECT_TRUE(service_.Bindings().empty());
}

TEST_F(PacketDataModel, StartAnswersAHandleAndIndicatesTheConnectedSession)
{
    // The TLVs come in no particular order. Those checked below are 0x17 for the user name, 0x18
    // for the password, 0x14 for the access string and 0x19 for the IP family.
    std::vector<Packet> all = AskAll(client_, StartNetworkMessage,
                                     {Tlv::U8(0x30, 1), Tlv::U8(0x16, 1), Tlv{0x17, Bytes("user")},
                                      Tlv{0x18, Bytes("secret")}, Tlv{0x14, Bytes("apn.example")}, Tlv::U8(0x19, 4)});
    ASSERT_EQ(all.size(), 2u);
    const Message& answer = all[0].messages.at(0);
    EXPECT_EQ(ResultOf(answer), Result(kResultSuccess, 0));
    uint32_t handle = U32Of(answer.Find(0x01));
    // Zero is also what U32Of gives for a missing TLV, so this covers both a missing and an empty
    // handle.
    EXPECT_NE(handle, 0u);

    // The connected indication goes to the same client, with the session's family.
    EXPECT_EQ(all[1].type(), MessageType::Indication);
    EXPECT_EQ(all[1].clientId, client_);
    const Message& ind = all[1].messages.at(0);
    EXPECT_EQ(ind.id, PacketServiceStatusMessage);
    ASSERT_NE(ind.Find(0x01), nullptr);
    // The first byte is the connection state. The second is 0 for a plain start and becomes 1 when
    // the network reconfigures the session.
    EXPECT_EQ(ind.Find(0x01)->value, (std::vector<uint8_t>{kPacketServiceConnected, 0}));
    ASSERT_NE(ind.Find(0x12), nullptr);
    // The family is the 4 that the request asked for in TLV 0x19.
    EXPECT_EQ(ind.Find(0x12)->value, std::vector<uint8_t>{4});

    ASSERT_EQ(service_.Starts().size(), 1u);
    StartRequest start = service_.Starts()[0];
    EXPECT_EQ(start.authentication, uint8_t(1));
    EXPECT_EQ(start.userName, std::string("user"));
    EXPECT_EQ(start.password, std::string("secret"));
    EXPECT_EQ(start.accessString, std::string("apn.example"));
    std::optional<PacketDataSession> session = service_.SessionOf(client_);
    // Asserted, not just expected, because the optional is dereferenced next.
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->connected);
    EXPECT_EQ(session->handle, handle);

    // A second start of the same client changes nothing.
    EXPECT_EQ(ResultOf(Ask(StartNetworkMessage)), Result(kResultFailure, kDataErrorNoEffect));
    // The refused start must not have replaced the handle, or the first session could no longer be
    // stopped with it.
    EXPECT_EQ(service_.SessionOf(client_)->handle, handle);
}

TEST_F(PacketDataModel, StopNeedsTheSessionsHandleAndIndicatesTheEnd)
{
    uint32_t handle = StartSession(client_);
    // A stop without a handle is malformed, while a wrong handle has its own error. Both go
    // through Ask, which also checks that no indication follows.
    EXPECT_EQ(ResultOf(Ask(StopNetworkMessage)), Result(kResultFailure, BuiltInProfile().rpx.errors.malformed));
    EXPECT_EQ(ResultOf(Ask(StopNetworkMessage, {Tlv::U32(0x01, handle + 1)})),
              Result(kResultFailure, kDataErrorInvalidHandle));
    EXPECT_TRUE(service_.SessionOf(client_)->connected);

    std::vector<Packet> all = AskAll(client_, StopNetworkMessage, {Tlv::U32(0x01, handle)});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(ResultOf(all[0].messages.at(0)), Result(kResultSuccess, 0));
    const Message& ind = all[1].messages.at(0);
    EXPECT_EQ(ind.Find(0x01)->value, (std::vector<uint8_t>{kPacketServiceDisconnected, 0}));
    ASSERT_NE(ind.Find(0x10), nullptr);
    // The reason is two bytes, low byte first. It tells an end asked for by the client from one
    // the network caused.
    EXPECT_EQ(ind.Find(0x10)->value, (std::vector<uint8_t>{kCallEndClientEnded, 0}));
    // The entry outlives the session: SessionOf still returns it, with connected cleared. Its
    // address no longer counts in SessionAddresses.
    EXPECT_FALSE(service_.SessionOf(client_)->connected);
    EXPECT_FALSE(service_.SessionAddresses().ipv4.has_value());
}

TEST_F(PacketDataModel, ScriptedRefusalsAreUsedOneStartEach)
{
    // Refusals are used in order, one for each start. The first has a call-end reason, the second
    // none.
    service_.RefuseStarts({{kDataErrorCallFailed, uint16_t(1013)}, {10, std::nullopt}});
    Message first = Ask(StartNetworkMessage);
    EXPECT_EQ(ResultOf(first), Result(kResultFailure, kDataErrorCallFailed));
    // The call-end reason is the first TLV behind the result.
    ASSERT_EQ(first.tlvs.size(), 2u);
    EXPECT_EQ(first.tlvs[1].type, 0x10);
    // 1013 is 0x03F5, sent low byte first as F5 03.
    EXPECT_EQ(first.tlvs[1].value, (std::vector<uint8_t>{0xF5, 0x03}));
    Message second = Ask(StartNetworkMessage);
    EXPECT_EQ(ResultOf(second), Result(kResultFailure, 10));
    // Without a reason the answer holds the result TLV alone.
    EXPECT_EQ(second.tlvs.size(), 1u);
    EXPECT_FALSE(service_.SessionOf(client_)->connected);
    StartSession(client_);
    // Refused starts are recorded as well: two refusals and one success make three.
    EXPECT_EQ(service_.Starts().size(), 3u);
}

TEST_F(PacketDataModel, TwoClientsRunAnIpv4AndAnIpv6SessionSideBySide)
{
    uint8_t second = NewClient();
    // The family is set ahead of the start, since StartSession sends no TLV 0x19 here. A client
    // that sets nothing gets IPv4.
    EXPECT_EQ(ResultOf(Ask(second, SetIpFamilyMessage, {Tlv::U8(0x01, 6)})), Result(kResultSuccess, 0));
    // 5 is no IP family. Its refusal leaves the earlier 6 in force, as the IPv6 session below
    // shows.
    EXPECT_EQ(ResultOf(Ask(second, SetIpFamilyMessage, {Tlv::U8(0x01, 5)})).first, kResultFailure);
    StartSession(client_);
    StartSession(second);

    const PacketDataSettings& s = profile_.rpx.packetData;
    // The set is gathered across clients: the IPv4 address comes from the first session and the
    // IPv6 address from the second.
    SessionAddressSet addresses = service_.SessionAddresses();
    EXPECT_EQ(addresses.ipv4, s.ipv4Address);
    EXPECT_EQ(addresses.ipv6, s.ipv6Address);

    // The mask chooses which settings are answered. 0x2310 is 0x2000 for the MTU plus 0x0310 for
    // the others, which the tests below ask for separately.
    Message v4 = Ask(client_, RuntimeSettingsMessage, {Tlv::U32(0x10, 0x2310)});
    EXPECT_EQ(ResultOf(v4), Result(kResultSuccess, 0));
    EXPECT_EQ(U32Of(v4.Find(0x1E)), uint32_t(s.ipv4Address[0]) << 24 | s.ipv4Address[1] << 16 |
                                        s.ipv4Address[2] << 8 | s.ipv4Address[3]);
    // The cast makes a failure print the type as a number; a uint8_t would be printed as a
    // character.
    for (uint8_t type : {0x15, 0x16, 0x20, 0x21, 0x29})
        EXPECT_NE(v4.Find(type), nullptr) << int(type);
    // The other client's IPv6 session must not show up in this client's answer.
    EXPECT_EQ(v4.Find(0x25), nullptr);
    EXPECT_EQ(U32Of(v4.Find(0x29)), s.mtu);

    Message v6 = Ask(second, RuntimeSettingsMessage, {Tlv::U32(0x10, 0x2310)});
    EXPECT_EQ(v6.Find(0x1E), nullptr);
    ASSERT_NE(v6.Find(0x25), nullptr);
    std::vector<uint8_t> address(s.ipv6Address.begin(), s.ipv6Address.end());
    // TLV 0x25 is the address followed by one byte of prefix length. 0x26 has the same 17-byte
    // size, while 0x27 and 0x28 are 16 bytes, with no prefix.
    address.push_back(s.ipv6Prefix);
    EXPECT_EQ(v6.Find(0x25)->value, address);
    EXPECT_EQ(v6.Find(0x26)->value.size(), 17u);
    EXPECT_EQ(v6.Find(0x27)->value.size(), 16u);
    EXPECT_EQ(v6.Find(0x28)->value.size(), 16u);

    // Asking for the status gives the same state and family TLVs as the indication.
    Message status = Ask(second, PacketServiceStatusMessage);
    EXPECT_EQ(status.Find(0x01)->value, (std::vector<uint8_t>{kPacketServiceConnected, 0}));
    EXPECT_EQ(status.Find(0x12)->value, std::vector<uint8_t>{6});
}

TEST_F(PacketDataModel, RuntimeSettingsFollowTheSessionAndTheScript)
{
    // Without a session even a valid mask is refused, with the out-of-call error.
    EXPECT_EQ(ResultOf(Ask(RuntimeSettingsMessage, {Tlv::U32(0x10, 0x2310)})),
              Result(kResultFailure, kDataErrorOutOfCall));
    StartSession(client_);
    EXPECT_EQ(ResultOf(Ask(RuntimeSettingsMessage)).first, kResultFailure); // no mask
    Message mtu = Ask(RuntimeSettingsMessage, {Tlv::U32(0x10, 0x2000)});
    // One mask bit gives one setting: the result TLV plus the MTU in 0x29.
    ASSERT_EQ(mtu.tlvs.size(), 2u);
    EXPECT_EQ(mtu.tlvs[1].type, 0x29);
    // The refusal is scripted for family 4, which is this session's family. Passing nullopt lifts
    // it, and the same request succeeds again.
    service_.RefuseRuntimeSettings(4, uint16_t(0x33));
    EXPECT_EQ(ResultOf(Ask(RuntimeSettingsMessage, {Tlv::U32(0x10, 0x2310)})), Result(kResultFailure, 0x33));
    service_.RefuseRuntimeSettings(4, std::nullopt);
    EXPECT_EQ(ResultOf(Ask(RuntimeSettingsMessage, {Tlv::U32(0x10, 0x2310)})).first, kResultSuccess);
}

class PacketDataOneClientModel : public PacketDataModel
{
  protected:
    // Static because it runs before the base class exists. The flags must be in the profile before
    // the fixture builds its engine.
    static Profile OneClient()
    {
        Profile p = BuiltInProfile();
        p.rpx.packetData.bothFamiliesOnOneClient = true;
        p.rpx.packetData.ipv6OnlyMarker = true;
        return p;
    }
    PacketDataOneClientModel() : PacketDataModel(OneClient()) {}
};

TEST_F(PacketDataOneClientModel, OneClientCarriesBothFamiliesOrMarksIpv6Only)
{
    StartSession(client_);
    // 0x0310 leaves out the MTU bit 0x2000, hence no TLV 0x29 in the answer.
    Message both = Ask(RuntimeSettingsMessage, {Tlv::U32(0x10, 0x0310)});
    EXPECT_NE(both.Find(0x1E), nullptr);
    EXPECT_NE(both.Find(0x25), nullptr);
    EXPECT_EQ(both.Find(0x29), nullptr);
    SessionAddressSet addresses = service_.SessionAddresses();
    EXPECT_TRUE(addresses.ipv4.has_value());
    EXPECT_TRUE(addresses.ipv6.has_value());

    uint8_t v6 = NewClient();
    // Asking for family 6 explicitly limits this session to IPv6, although the profile lets one
    // client carry both.
    StartSession(v6, {Tlv::U8(0x19, 6)});
    Message marked = Ask(v6, RuntimeSettingsMessage, {Tlv::U32(0x10, 0x0310)});
    // With ipv6OnlyMarker set, the IPv4 address TLV is still sent but holds all ones in place of
    // an address.
    EXPECT_EQ(U32Of(marked.Find(0x1E)), 0xFFFFFFFFu);
    EXPECT_NE(marked.Find(0x25), nullptr);
}

TEST_F(PacketDataModel, TheNetworkEndsOrReconfiguresASession)
{
    // With no connected session both network calls return false and send nothing. The sink
    // therefore holds two packets, though four calls were made.
    EXPECT_FALSE(service_.EndSession(client_, 1005));
    StartSession(client_);
    EXPECT_TRUE(service_.ReconfigureSession(client_));
    EXPECT_TRUE(service_.EndSession(client_, 1005));
    EXPECT_FALSE(service_.ReconfigureSession(client_));
    std::vector<Packet> sunk = Sunk();
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0].clientId, client_);
    EXPECT_EQ(sunk[0].messages.at(0).Find(0x01)->value, (std::vector<uint8_t>{kPacketServiceConnected, 1}));
    const Message& end = sunk[1].messages.at(0);
    EXPECT_EQ(end.Find(0x01)->value, (std::vector<uint8_t>{kPacketServiceDisconnected, 0}));
    // 1005 is 0x03ED, sent as ED 03.
    EXPECT_EQ(end.Find(0x10)->value, (std::vector<uint8_t>{0xED, 0x03}));
    EXPECT_EQ(end.Find(0x12)->value, std::vector<uint8_t>{4});
    EXPECT_FALSE(service_.SessionOf(client_)->connected);
}

TEST_F(PacketDataModel, UnsolicitedReportsReachTheClients)
{
    // No session has been started here; these reports do not need one.
    service_.IndicateIpConfigChange(client_, 0x2000);
    service_.IndicateNetworkService(2);
    service_.SetRates(100, 200, 300, 400);
    service_.ReportChannelRates(client_);
    std::vector<Packet> sunk = Sunk();
    // SetRates only stores the numbers, so four calls make three packets.
    ASSERT_EQ(sunk.size(), 3u);
    EXPECT_EQ(sunk[0].messages.at(0).id, IpConfigChangeMessage);
    EXPECT_EQ(U32Of(sunk[0].messages.at(0).Find(0x10)), 0x2000u);
    // The network service report is addressed to the broadcast client, not to client_.
    EXPECT_EQ(sunk[1].clientId, kBroadcastClient);
    EXPECT_EQ(sunk[1].messages.at(0).Find(0x10)->value, std::vector<uint8_t>{2});
    const Tlv* rates = sunk[2].messages.at(0).Find(0x16);
    ASSERT_NE(rates, nullptr);
    // The indication carries only the first two of the four rates, as little-endian 32-bit
    // numbers.
    EXPECT_EQ(rates->value, (std::vector<uint8_t>{100, 0, 0, 0, 200, 0, 0, 0}));
}

TEST_F(PacketDataModel, RatesCountersAndSingleValues)
{
    service_.SetRates(1, 2, 3, 4);
    Message rates = Ask(ChannelRatesMessage);
    ASSERT_NE(rates.Find(0x01), nullptr);
    // The query returns all four rates in the order of SetRates, four bytes each.
    EXPECT_EQ(rates.Find(0x01)->value,
              (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));

    service_.SetCounters({10, 20, 30, 40});
    // The mask is wider than the set of counters answered: 0x3F has six bits, yet the answer is
    // the result TLV and four counters.
    Message all = Ask(PacketStatisticsMessage, {Tlv::U32(0x01, 0x3F)});
    ASSERT_EQ(all.tlvs.size(), 5u);
    for (uint8_t i = 0; i < 4; ++i)
    {
        // Mask bit i belongs to TLV 0x10 + i, so 0x05 below picks 0x10 and 0x12.
        EXPECT_EQ(all.tlvs[1 + i].type, 0x10 + i);
        EXPECT_EQ(U32Of(&all.tlvs[1 + i]), 10u * (i + 1));
    }
    Message some = Ask(PacketStatisticsMessage, {Tlv::U32(0x01, 0x05)});
    ASSERT_EQ(some.tlvs.size(), 3u);
    EXPECT_EQ(some.tlvs[2].type, 0x12);
    EXPECT_EQ(ResultOf(Ask(PacketStatisticsMessage)).first, kResultFailure);

    EXPECT_EQ(Ask(MobileIpModeMessage).Find(0x01)->value, std::vector<uint8_t>{profile_.rpx.packetData.mobileIpMode});
    EXPECT_EQ(Ask(BearerTechnologyMessage).Find(0x01)->value,
              std::vector<uint8_t>{profile_.rpx.packetData.bearerTechnology});
    // The refusal is scripted by message id and lifted with nullopt.
    service_.RefuseMessage(BearerTechnologyMessage, uint16_t(0x21));
    EXPECT_EQ(ResultOf(Ask(BearerTechnologyMessage)), Result(kResultFailure, 0x21));
    service_.RefuseMessage(BearerTechnologyMessage, std::nullopt);
    EXPECT_EQ(ResultOf(Ask(BearerTechnologyMessage)).first, kResultSuccess);
    EXPECT_EQ(ResultOf(Ask(0x77)), Result(kResultFailure, BuiltInProfile().rpx.errors.unsupported));
}

TEST_F(PacketDataModel, TheStoredProfileIsReadAndReplaced)
{
    Message read = Ask(ProfileSettingsMessage, {Tlv::U8(0x01, 0)});
    // These are the built-in profile's values, before any change.
    EXPECT_EQ(read.Find(0x10)->value, Bytes("profile1"));
    EXPECT_EQ(read.Find(0x14)->value, Bytes("internet"));
    EXPECT_EQ(read.Find(0x1D)->value, std::vector<uint8_t>{0});

    // The profile must be named in TLV 0x01; changing only the authentication without it fails.
    EXPECT_EQ(ResultOf(Ask(ModifyProfileMessage, {Tlv::U8(0x1D, 1)})).first, kResultFailure);
    EXPECT_EQ(ResultOf(Ask(ModifyProfileMessage, {Tlv{0x01, {0, 1}}, Tlv::U8(0x1D, 2), Tlv{0x1B, Bytes("u")},
                                                  Tlv{0x1C, Bytes("p")}, Tlv{0x14, Bytes("apn2")},
                                                  Tlv{0x10, Bytes("31041")}})),
              Result(kResultSuccess, 0));
    // The fields are name, access string, user, password and authentication, so the TLVs were
    // matched by type and not by their order in the request.
    EXPECT_EQ(service_.Profile(), (StoredProfile{"31041", "apn2", "u", "p", 2}));
    Message again = Ask(ProfileSettingsMessage, {Tlv::U8(0x01, 0)});
    EXPECT_EQ(again.Find(0x1C)->value, Bytes("p"));
}

TEST(PacketDataProfileText, PacketDataKeysAreRead)
{
    std::string error;
    std::optional<Profile> p = ParseProfile("base = built-in\n[rpx]\n"
                                            "pd_ipv4_address = 192.0.2.7\n"
                                            "pd_ipv6_address = 2001:db8::7/56\n"
                                            "pd_ipv6_dns1 = 2001:db8::53\n"
                                            "pd_mtu = 1400\n"
                                            "pd_rates = 1 2 3 4\n"
                                            "pd_both_families = yes\n"
                                            "pd_profile_name = \"my profile\"\n",
                                            &error);
    ASSERT_TRUE(p.has_value()) << error;
    const PacketDataSettings& d = p->rpx.packetData;
    EXPECT_EQ(d.ipv4Address, (std::array<uint8_t, 4>{192, 0, 2, 7}));
    // In 2001:db8::7 the 7 is the last of the 16 bytes, and the /56 goes into its own field.
    EXPECT_EQ(d.ipv6Address[15], 7);
    EXPECT_EQ(d.ipv6Prefix, 56);
    EXPECT_EQ(d.ipv6Dns1[15], 0x53);
    EXPECT_EQ(d.mtu, 1400u);
    // pd_rates is positional, and its fourth number is the maximum receive rate.
    EXPECT_EQ(d.maxRxRate, 4u);
    EXPECT_TRUE(d.bothFamiliesOnOneClient);
    EXPECT_EQ(d.profileName, "my profile");

    // In order: an octet above 255, a prefix above 128, a prefix where a DNS server takes a bare
    // address, three rates instead of four, and an unknown key.
    const char* bad[] = {"pd_ipv4_address = 300.1.1.1", "pd_ipv6_address = 2001:db8::1/129",
                         "pd_ipv6_dns1 = 2001:db8::1/64", "pd_rates = 1 2 3", "pd_nonsense = 1"};
    for (const char* line : bad)
    {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseProfile(std::string("[rpx]\n") + line + "\n", &error).has_value());
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
}

} // namespace
} // namespace sim::modem::rpx
