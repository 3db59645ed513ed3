// The modem's QoS service: the three requests with their malformed forms, flow-event indications
// to the clients that asked for them (encoded as the driver parses them), and the uplink checker's
// choice of the flow a packet belongs to.
#include <gtest/gtest.h>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxqos.h"
#include "sim/modem/uplink.h"

namespace sim::modem::rpx
{
namespace
{

// Drives the QoS service through the engine it is built on: requests go in as built packets,
// answers are parsed back, and indications reach sunk_ through the engine's sink. A client id from
// NewClient is needed before Ask can address the service. RaiseFlowEvents has two effects, the
// indications to reporting clients and the flow table behind ExpectedFlows and CheckUplink, so the
// checker's test works without a client.
class QosModel : public ::testing::Test
{
  protected:
    QosModel()
    {
        engine_ = std::make_unique<Engine>(BuiltInProfile().rpx);
        control_ = std::make_unique<ControlService>(*engine_);
        qos_ = std::make_unique<QosService>(*engine_);
        engine_->SetSink([this](uint16_t, std::vector<uint8_t> m) { sunk_.push_back(std::move(m)); });
    }

    // Takes the second byte of the two-byte answer as the client id; a missing TLV or another
    // length gives 0. The packet's service and client stay at their defaults, which reach the
    // control service.
    uint8_t NewClient()
    {
        Packet p;
        p.transactionId = ++transaction_;
        p.messages.push_back({GetClientId, {Tlv::U8(kControlTlvMain, kQosService)}});
        ParseResult r = Parse(engine_->HandleCommand(4, Build(p)).at(0));
        const Tlv* id = r.packet.messages.at(0).Find(kControlTlvMain);
        EXPECT_NE(id, nullptr);
        return id != nullptr && id->value.size() == 2 ? id->value[1] : 0;
    }

    // The result code of one request on the client.
    uint16_t Ask(uint8_t client, uint16_t id, std::vector<Tlv> tlvs)
    {
        Packet p;
        p.service = kQosService;
        p.clientId = client;
        p.transactionId = ++transaction_;
        p.messages.push_back({id, std::move(tlvs)});
        auto answers = engine_->HandleCommand(4, Build(p));
        EXPECT_EQ(answers.size(), 1u);
        const ParseResult parsed = Parse(answers.at(0));
        const Tlv& result = parsed.packet.messages.at(0).tlvs.at(0);
        // The result TLV is taken by position, so it must come first in the answer. Its bytes 2
        // and 3 are the error, low byte first, and a success must carry 0 there.
        return uint16_t(result.value[2] | result.value[3] << 8);
    }

    // The services are built on *engine_, so it is declared before them and, members being
    // destroyed in reverse order, outlives them.
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ControlService> control_;
    std::unique_ptr<QosService> qos_;
    std::vector<std::vector<uint8_t>> sunk_;
    uint16_t transaction_ = 0;
};

TEST_F(QosModel, RequestsSetUpTheClientAndMalformedOnesAreRefused)
{
    const uint8_t client = NewClient();
    const RpxErrors errors;
    struct Case
    {
        const char* name;
        uint16_t id;
        std::vector<Tlv> tlvs;
        uint16_t error;
    } cases[] = {
        {"bind", QosBindDataPortMessage, {{0x10, {2, 0, 0, 0, 5, 0, 0, 0}}, Tlv::U8(0x11, 3)}, 0},
        {"bind without its endpoint", QosBindDataPortMessage, {Tlv::U8(0x11, 3)}, errors.malformed},
        {"family 6", QosIpFamilyMessage, {Tlv::U8(0x01, 6)}, 0},
        {"family 5", QosIpFamilyMessage, {Tlv::U8(0x01, 5)}, errors.malformed},
        {"family of two bytes", QosIpFamilyMessage, {Tlv::U16(0x01, 4)}, errors.malformed},
        {"event report on", QosEventReportMessage, {Tlv::U8(0x10, 1)}, 0},
        {"event report without its TLV", QosEventReportMessage, {}, errors.malformed},
        {"another message", 0x77, {}, errors.unsupported},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask(client, c.id, c.tlvs), c.error) << c.name;
    // All cases ran on this one client, so its state also shows that refused requests change
    // nothing: family 6 was accepted, then 5 and a two-byte 4 were refused, and 6 remains.
    std::optional<QosClient> state = qos_->Client(client);
    ASSERT_TRUE(state.has_value());
    // The eight bytes 2 0 0 0 5 0 0 0 are two 32-bit numbers, low byte first.
    EXPECT_EQ(state->endpoint, (std::array<uint32_t, 2>{2, 5}));
    EXPECT_EQ(state->muxId, 3);
    EXPECT_EQ(state->ipFamily, 6);
    EXPECT_TRUE(state->eventReport);
}

TEST_F(QosModel, FlowEventsGoToTheClientsThatAskedForThem)
{
    const uint8_t reporting = NewClient();
    const uint8_t silent = NewClient();
    EXPECT_FALSE(qos_->RaiseFlowEvents({{7, QosEventAdd, 0, {}}})) << "nobody asked yet";
    ASSERT_EQ(Ask(reporting, QosEventReportMessage, {Tlv::U8(0x10, 1)}), 0);
    // This client sends the same request with 0, so having asked is not enough to be sent events.
    ASSERT_EQ(Ask(silent, QosEventReportMessage, {Tlv::U8(0x10, 0)}), 0);
    sunk_.clear();
    QosFilterSpec spec;
    spec.protocol = 17;
    spec.udpDestination = QosPortRange{5000, 10};
    spec.precedence = 3;
    EXPECT_TRUE(qos_->RaiseFlowEvents({{8, QosEventAdd, 0, {spec}}, {9, QosEventAdd, 0, {}}}));
    ASSERT_EQ(sunk_.size(), 1u);
    ParseResult r = Parse(sunk_[0]);
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(r.packet.clientId, reporting);
    EXPECT_EQ(r.packet.type(), MessageType::Indication);
    // Two flows raised in one call make one indication with a TLV for each flow.
    ASSERT_EQ(r.packet.messages.at(0).tlvs.size(), 2u);
    // The block as the host reads it: the flow state, then the filter list with one entry.
    const std::vector<uint8_t>& block = r.packet.messages[0].tlvs[0].value;
    // Tag 0x10, a two-byte length of 6, flow id 8 in four bytes, a zero byte, then the event.
    const std::vector<uint8_t> state = {0x10, 6, 0, 8, 0, 0, 0, 0, QosEventAdd};
    ASSERT_GE(block.size(), state.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 9), state);
    EXPECT_EQ(block[9], 0x13);
    EXPECT_EQ(block[12], 0x10);
    // The filter list's length leaves out the 12 bytes before its content: 9 of flow state and 3
    // of the list's own tag and length.
    EXPECT_EQ(size_t(block[10] | block[11] << 8), block.size() - 12);
}

// A bare IPv4 packet: 0x45 means a 20-byte header, so the UDP destination port lies at 20 + 2 =
// 22, high byte first. Port 5005 is 0x138D, giving 0x13 and 0x8D. The checksums stay zero.
std::vector<uint8_t> Udp(uint16_t port, uint8_t tos = 0)
{
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x45;
    p[1] = tos;
    p[3] = 40;
    p[9] = 17;
    p[22] = uint8_t(port >> 8);
    p[23] = uint8_t(port);
    return p;
}

TEST_F(QosModel, TheCheckerKnowsWhichFlowsAPacketBelongsTo)
{
    QosFilterSpec ports;
    ports.protocol = 17;
    ports.udpDestination = QosPortRange{5000, 10};
    QosFilterSpec dscp;
    // Value and mask: 0xB9 & 0xFC is 0xB8 and matches, while a TOS of 0 does not.
    dscp.tos = {{0xB8, 0xFC}};
    QosFilterSpec urgent = ports;
    urgent.precedence = 2;
    qos_->RaiseFlowEvents({{1, QosEventAdd, 0, {ports}}, {2, QosEventAdd, 0, {dscp}}});
    EXPECT_EQ(qos_->ExpectedFlows(Udp(5005)), (std::set<uint32_t>{1}));
    EXPECT_EQ(qos_->ExpectedFlows(Udp(5005, 0xB9)), (std::set<uint32_t>{1, 2})) << "either flow is right";
    // Flow 0 is the answer when no filter matches.
    EXPECT_EQ(qos_->ExpectedFlows(Udp(6000)), (std::set<uint32_t>{0}));
    qos_->RaiseFlowEvents({{3, QosEventAdd, 0, {urgent}}});
    EXPECT_EQ(qos_->ExpectedFlows(Udp(5005, 0xB9)), (std::set<uint32_t>{3})) << "precedence decides";

    UplinkPacket right{Udp(5005, 0xB9), 3};
    UplinkPacket wrong{Udp(6000), 1};
    // A packet without a flow mark cannot be right or wrong, so it counts as unchecked. The one
    // before it matches no filter, yet is marked 1, and is the single mismatch.
    UplinkPacket bare{Udp(6000), std::nullopt};
    qos_->CheckUplink(right);
    qos_->CheckUplink(wrong);
    qos_->CheckUplink(bare);
    QosCounters c = qos_->counters();
    EXPECT_EQ(c.checked, 2u);
    EXPECT_EQ(c.unchecked, 1u);
    EXPECT_EQ(c.mismatches, 1u);
    ASSERT_EQ(qos_->Mismatches().size(), 1u);
    EXPECT_EQ(qos_->Mismatches()[0].expected, (std::set<uint32_t>{0}));

    // Flow 1 stays but its new filter list is empty, so it matches nothing. With flow 3 deleted,
    // only the TOS filter of flow 2 is left.
    qos_->RaiseFlowEvents({{3, QosEventDelete, 0, {}}, {1, QosEventReplaceFilters, 0, {}}});
    EXPECT_EQ(qos_->ExpectedFlows(Udp(5005, 0xB9)), (std::set<uint32_t>{2}));
    EXPECT_EQ(qos_->ExpectedFlows(Udp(5005)), (std::set<uint32_t>{0}));
}

} // namespace
} // namespace sim::modem::rpx
