// The firmware's QoS service (RPX service 4): its clients bind to the data endpoint, state their
// IP family and ask for flow events; the modem's QoS flows, each with its uplink filter
// rules, are announced to them in flow-event indications; and the uplink checker tells,
// for every packet the host sends with a QoS header, whether its flow id is the one the flows'
// filters select.
//
// Requests (TLV values little-endian) and answers, after the result TLV:
//   0x04/0x2B bind data port     0x10 {u32 endpoint type, u32 interface id}, 0x11 u8 mux id
//   0x04/0x2A IP family          0x01 u8 family (4 or 6)
//   0x04/0x01 set event report   0x10 u8 report flow events (1 on, 0 off)
// Malformed requests (a TLV missing or of the wrong length, another family) get the malformed
// error; other message ids the unsupported error.
// Indication 0x04/0x01 (flow event report): one TLV 0x10 per flow-info block, a sequence of
// sub-TLVs {u8 type, u16 length, value}:
//   0x10 flow state {u32 flow id, u8 status, u8 event (1/4 add, 2 replace filters, 3 delete,
//        5 enable, 6 disable; flow id 0 with 5/6: the default flow)}
//   0x13 uplink filters: entries {u8 0x10, u16 length, rule sub-TLVs}
// Rule sub-TLVs: 0x10 u8 index, 0x11 u8 IP version, 0x12/0x13 {u32 IPv4 address, u32
// mask} (the address's first octet is the number's most significant byte), 0x14 u8 protocol /
// next header (0 any, 253 TCP or UDP), 0x15 {u8 TOS, u8 mask}, 0x16/0x17 {16-byte IPv6
// address, u8 prefix length}, 0x19 {u8 traffic class, u8 mask}, 0x1A u32 flow label, 0x1B/0x1C
// TCP source/destination {u16 first port, u16 range}, 0x1D/0x1E the same for UDP, 0x1F u8 ICMP
// type, 0x20 u8 ICMP code, 0x22 u16 precedence, 0x23 u16 filter id, 0x24/0x25 transport
// source/destination ranges.
//
// Which flow a packet belongs to, as the host is to classify it: the filters of precedence below
// 256 first, in ascending precedence (equal ones in the order they were announced); else any flow
// with a matching filter (when several flows match without precedence, any of them is right);
// else the default flow, 0. A filter holds when every condition it carries holds (a TOS or
// traffic-class value compared under its mask; 253 = TCP or UDP; a port range first..first+range
// tested on the packet's own transport protocol). Packets of a deleted flow and of the default
// flow carry 0. A fragment after the first is not checked.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem
{
struct UplinkPacket;
struct UplinkPacketView;
}

namespace sim::modem::rpx
{

constexpr uint8_t kQosService = 0x04;
enum QosMessage : uint16_t
{
    QosEventReportMessage = 0x01,
    QosIpFamilyMessage = 0x2A,
    QosBindDataPortMessage = 0x2B,
};
constexpr uint8_t kQosFlowInfoTlv = 0x10;

enum QosFlowEventCode : uint8_t
{
    QosEventAdd = 1,
    QosEventReplaceFilters = 2,
    QosEventDelete = 3,
    QosEventAddAgain = 4,
    QosEventEnable = 5,
    QosEventDisable = 6,
};

struct QosPortRange
{
    uint16_t first = 0;
    uint16_t range = 0;
    bool operator==(const QosPortRange&) const = default;
};

// One uplink filter rule. Absent fields are not sent (their condition is off).
struct QosFilterSpec
{
    std::optional<uint8_t> index;
    uint8_t ipVersion = 4;
    std::optional<std::pair<uint32_t, uint32_t>> ipv4Source; // address (first octet high), mask
    std::optional<std::pair<uint32_t, uint32_t>> ipv4Destination;
    std::optional<uint8_t> protocol; // 0 any, 253 TCP or UDP
    std::optional<std::pair<uint8_t, uint8_t>> tos; // value, mask
    std::optional<std::pair<std::array<uint8_t, 16>, uint8_t>> ipv6Source; // address, prefix length
    std::optional<std::pair<std::array<uint8_t, 16>, uint8_t>> ipv6Destination;
    std::optional<std::pair<uint8_t, uint8_t>> trafficClass; // value, mask
    std::optional<uint32_t> flowLabel;
    std::optional<QosPortRange> tcpSource, tcpDestination, udpSource, udpDestination;
    std::optional<QosPortRange> transportSource, transportDestination;
    std::optional<uint8_t> icmpType, icmpCode;
    std::optional<uint16_t> precedence;
    std::optional<uint16_t> filterId;
    bool operator==(const QosFilterSpec&) const = default;
};

// The rule's sub-TLVs, in the order of the fields above.
std::vector<uint8_t> EncodeFilterSpec(const QosFilterSpec& spec);

struct QosFlowEvent
{
    uint32_t flowId = 0;
    uint8_t event = QosEventAdd;
    uint8_t status = 0;
    std::vector<QosFilterSpec> filters; // sub-TLV 0x13 when not empty
};

// The flow-info TLV (0x10) of one event.
Tlv FlowInfoTlv(const QosFlowEvent& event);

// Whether the filter holds for the IP packet (the rules above; none for a fragment after the
// first, whose headers are not there).
bool QosFilterMatches(const QosFilterSpec& filter, std::span<const uint8_t> ip);

// A client of the service as the host set it up.
struct QosClient
{
    uint8_t clientId = 0;
    std::optional<std::array<uint32_t, 2>> endpoint; // bound: endpoint type, interface id
    std::optional<uint8_t> muxId;
    std::optional<uint8_t> ipFamily;
    bool eventReport = false;
    bool operator==(const QosClient&) const = default;
};

// A packet whose flow id the checker disagreed with.
struct QosMismatch
{
    uint32_t flowId = 0;           // what the packet carried (none: no QoS header)
    std::set<uint32_t> expected;   // the flow ids that would be right
    std::vector<uint8_t> ip;
    std::string Describe() const;
};

struct QosCounters
{
    uint32_t bindRequests = 0;
    uint32_t familyRequests = 0;
    uint32_t reportRequests = 0;
    uint32_t indications = 0;     // flow-event indications sent
    uint64_t checked = 0;         // uplink packets whose flow id was checked
    uint64_t unchecked = 0;       // fragments after the first, packets without a QoS header
    uint64_t mismatches = 0;
    std::map<uint32_t, uint64_t> perFlow; // checked packets by the flow id they carried
};

class QosService
{
  public:
    explicit QosService(Engine& engine);

    std::vector<QosClient> Clients() const;
    std::optional<QosClient> Client(uint8_t clientId) const;

    // Applies the events to the modem's flows and announces them in one indication to every
    // client that asked for flow events (to `clientId` only when given; 0xFF: broadcast). False
    // when no client was there to tell.
    bool RaiseFlowEvents(const std::vector<QosFlowEvent>& events, std::optional<uint8_t> clientId = std::nullopt);
    // An indication of exact TLVs (malformed blocks) to one client; the flows are not changed.
    void IndicateRaw(uint8_t clientId, std::vector<Tlv> tlvs);

    // The flow ids whose filters select the IP packet, as the host is to choose (see above).
    std::set<uint32_t> ExpectedFlows(std::span<const uint8_t> ip) const;
    // Checks one uplink packet; mismatches are kept.
    void CheckUplink(const UplinkPacket& packet);
    void CheckUplink(const UplinkPacketView& packet);

    QosCounters counters() const;
    std::vector<QosMismatch> Mismatches() const;
    void ClearChecks();
    // The firmware restarts (Modem::Reset): clients and flows are forgotten.
    void Restart();

  private:
    struct Flow
    {
        std::vector<std::pair<QosFilterSpec, uint64_t>> filters; // with their announcement order
        bool enabled = true;
    };
    void Handle(const Request& request, Reply& reply);
    void ApplyLocked(const QosFlowEvent& event);

    Engine& engine_;
    const RpxSettings& settings_;
    mutable std::mutex mutex_;
    std::map<uint8_t, QosClient> clients_;
    std::map<uint32_t, Flow> flows_;
    bool defaultEnabled_ = true;
    uint64_t nextOrder_ = 0;
    QosCounters counters_;
    std::vector<QosMismatch> mismatches_;
};

} // namespace sim::modem::rpx
