// The QoS service, its flow-event indications and the uplink flow-id checker.
#include "sim/modem/rpxqos.h"

#include <algorithm>
#include <sstream>

#include "sim/modem/uplink.h"

namespace sim::modem::rpx
{

namespace
{

// The same number can mean different things at different levels: 0x10 is the endpoint in a bind
// request, the flag in an event-report request, the flow state inside a flow-info block and an
// entry inside the filter list. Each constant is therefore only good for its own level.
constexpr uint8_t kBindEndpointTlv = 0x10;
constexpr uint8_t kBindMuxIdTlv = 0x11;
constexpr uint8_t kFamilyTlv = 0x01;
constexpr uint8_t kReportTlv = 0x10;
constexpr uint8_t kFlowStateSubTlv = 0x10;
constexpr uint8_t kTxFiltersSubTlv = 0x13;
constexpr uint8_t kFilterEntry = 0x10;
// One above the highest precedence that counts. BestFlow substitutes it for an absent precedence,
// and a filter that carries 256 or more is treated as having none; 255 is the last value that
// still ranks.
constexpr uint16_t kNoPrecedence = 256;
constexpr uint8_t kAnyProtocol = 0;
// A filter value only: ProtocolHolds turns it into a test for TCP or UDP and does not compare it
// with the packet's own protocol byte.
constexpr uint8_t kTcpOrUdp = 253;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, uint16_t(v));
    Put16(out, uint16_t(v >> 16));
}

// The length counts the value bytes alone, without the three bytes of type and length. Nested
// blocks are built from the inside out, since a block's length is known only once its content is
// complete.
void SubTlv(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& value)
{
    out.push_back(type);
    Put16(out, uint16_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> U8s(std::initializer_list<uint8_t> bytes) { return bytes; }

std::vector<uint8_t> U32Pair(uint32_t a, uint32_t b)
{
    std::vector<uint8_t> v;
    Put32(v, a);
    Put32(v, b);
    return v;
}

// Sends the extent as stored, not the last port: 5000 to 5010 goes out as 5000 and 10, the form
// InRange tests.
std::vector<uint8_t> Range(const QosPortRange& r)
{
    std::vector<uint8_t> v;
    Put16(v, r.first);
    Put16(v, r.range);
    return v;
}

std::vector<uint8_t> Address6(const std::pair<std::array<uint8_t, 16>, uint8_t>& a)
{
    std::vector<uint8_t> v(a.first.begin(), a.first.end());
    v.push_back(a.second);
    return v;
}

// Packet fields are in network byte order, so these readers take the high byte first, unlike Get16
// and Get32 for TLV values. They do no bounds check; the caller must have tested the length.
uint16_t Be16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
uint32_t Be32(std::span<const uint8_t> p, size_t at) { return uint32_t(Be16(p, at)) << 16 | Be16(p, at + 2); }

// What a filter is tested on.
struct Parsed
{
    // Set once the fixed IP header has been read. It stays false for an empty or cut-off packet or
    // another IP version, and then no filter matches.
    bool ok = false;
    bool laterFragment = false;
    uint8_t version = 0;
    uint8_t tos = 0; // IPv4 TOS or IPv6 traffic class
    uint8_t protocol = 0; // IPv4 protocol or IPv6 upper layer (0: not reached)
    uint32_t v4Source = 0, v4Destination = 0;
    std::array<uint8_t, 16> v6Source{}, v6Destination{};
    uint32_t flowLabel = 0;
    // Source, then destination. Empty when the packet is not TCP or UDP or ends before its ports,
    // so that a port condition fails instead of being tested on zeros.
    std::optional<std::pair<uint16_t, uint16_t>> ports;
    // Type, then code. Filled for IPv4 ICMP only.
    std::optional<std::pair<uint8_t, uint8_t>> icmp;
};

// Reads only what the length checks have shown to be present. A packet cut off after its IP header
// still has ok set, with the transport fields left empty. In a later fragment the ports may really
// be payload bytes, which is why QosFilterMatches and CheckUplink look at laterFragment before
// they match.
Parsed ParseIp(std::span<const uint8_t> ip)
{
    Parsed p;
    if (ip.empty())
        return p;
    p.version = ip[0] >> 4;
    if (p.version == 4)
    {
        // The header length is counted in 32-bit words: a first byte of 0x45 gives 20 bytes, 0x46
        // gives 24 with options. The transport header starts at this offset, not at a fixed 20.
        const size_t ihl = size_t(ip[0] & 0x0F) * 4;
        if (ip.size() < 20 || ihl < 20 || ihl > ip.size())
            return p;
        p.ok = true;
        p.tos = ip[1];
        // The mask drops the three flag bits and keeps the fragment offset. 0x4000 (don't
        // fragment) and 0x2000 (first fragment, more to come) both give 0 and are still checked;
        // 0x20B9 gives 185 and marks a later fragment.
        p.laterFragment = (Be16(ip, 6) & 0x1FFF) != 0;
        p.protocol = ip[9];
        p.v4Source = Be32(ip, 12);
        p.v4Destination = Be32(ip, 16);
        if ((p.protocol == kTcp || p.protocol == kUdp) && ip.size() >= ihl + 4)
            p.ports = {Be16(ip, ihl), Be16(ip, ihl + 2)};
        if (p.protocol == kIcmp && ip.size() >= ihl + 2)
            p.icmp = {ip[ihl], ip[ihl + 1]};
        return p;
    }
    if (p.version != 6 || ip.size() < 40)
        return p;
    p.ok = true;
    // The traffic class straddles two bytes, after the version nibble: 0x6B 0x80 gives 0xB8.
    p.tos = uint8_t((ip[0] & 0x0F) << 4 | ip[1] >> 4);
    p.flowLabel = uint32_t(ip[1] & 0x0F) << 16 | uint32_t(ip[2]) << 8 | ip[3];
    std::copy(ip.begin() + 8, ip.begin() + 24, p.v6Source.begin());
    std::copy(ip.begin() + 24, ip.begin() + 40, p.v6Destination.begin());
    // h is the type of the header that starts at offset at. Both must advance together, h being
    // read from the current header before at moves past it.
    uint8_t h = ip[6];
    size_t at = 40;
    for (;;)
    {
        if (h == kTcp || h == kUdp)
        {
            p.protocol = h;
            if (ip.size() >= at + 4)
                p.ports = {Be16(ip, at), Be16(ip, at + 2)};
            return p;
        }
        if (h == 58)
        {
            p.protocol = h;
            return p;
        }
        // Hop-by-hop options and routing headers give their length in 8-byte units, not counting
        // the first: a length byte of 2 means 24 bytes, so at goes from 40 to 64. If that lands
        // beyond the packet, the size tests of the next round fail and the walk ends.
        if ((h == 0 || h == 43) && ip.size() >= at + 2)
        {
            const size_t skip = (size_t(ip[at + 1]) + 1) * 8;
            h = ip[at];
            at += skip;
            continue;
        }
        if (h == 44 && ip.size() >= at + 8)
        {
            // The offset is the upper 13 bits; the shift removes the reserved bits and the
            // more-fragments bit. 0x0001, a first fragment, gives 0, while 0x05A9 gives 181. The
            // fragment header has a fixed size of 8 bytes and no length byte.
            p.laterFragment = p.laterFragment || (Be16(ip, at + 2) >> 3) != 0;
            h = ip[at];
            at += 8;
            continue;
        }
        // Headers too short to read also end here. The packet stays ok with protocol 0, so
        // address, class and label conditions can still hold, but a filter that names a particular
        // protocol cannot.
        return p; // another header (destination options among them) ends the walk
    }
}

// An absent range accepts every port. The range is an extent, not a count: first 5000 with range
// 10 accepts 5000 to 5010, eleven ports. The sum is taken in 32 bits, so first 65000 with range
// 1000 does not wrap round to a small port.
bool InRange(const std::optional<QosPortRange>& r, uint16_t port)
{
    return !r || (port >= r->first && uint32_t(port) <= uint32_t(r->first) + r->range);
}

bool HasPorts(const QosFilterSpec& f)
{
    return f.tcpSource || f.tcpDestination || f.udpSource || f.udpDestination || f.transportSource ||
           f.transportDestination;
}

// Call only for TCP or UDP packets, as everything but TCP is taken as UDP. Ranges for the other
// protocol are ignored: a filter with just a TCP range puts no port condition on a UDP packet. The
// transport ranges apply to both, and all ranges present must hold together.
bool PortsHold(const QosFilterSpec& f, const Parsed& p)
{
    const bool tcp = p.protocol == kTcp;
    const std::optional<QosPortRange>& source = tcp ? f.tcpSource : f.udpSource;
    const std::optional<QosPortRange>& destination = tcp ? f.tcpDestination : f.udpDestination;
    const bool any = source || destination || f.transportSource || f.transportDestination;
    if (!any)
        return true;
    // The filter has a port condition but the packet ends before its ports, so the condition
    // cannot be shown to hold.
    if (!p.ports)
        return false;
    return InRange(source, p.ports->first) && InRange(f.transportSource, p.ports->first) &&
           InRange(destination, p.ports->second) && InRange(f.transportDestination, p.ports->second);
}

bool PrefixHolds(const std::array<uint8_t, 16>& packet, const std::pair<std::array<uint8_t, 16>, uint8_t>& prefix)
{
    const unsigned bits = prefix.second > 128 ? 0 : prefix.second;
    // Compares bit by bit from the top of the first byte: a length of 20 covers two whole bytes
    // and the upper four bits of the third. Bits of the filter's address beyond the prefix have no
    // effect.
    for (unsigned i = 0; i < bits; ++i)
    {
        const uint8_t bit = uint8_t(0x80 >> (i % 8));
        if ((packet[i / 8] & bit) != (prefix.first[i / 8] & bit))
            return false;
    }
    return true;
}

bool ProtocolHolds(std::optional<uint8_t> wanted, uint8_t protocol)
{
    if (!wanted || *wanted == kAnyProtocol)
        return true;
    if (*wanted == kTcpOrUdp)
        return protocol == kTcp || protocol == kUdp;
    return *wanted == protocol;
}

// Each failed condition returns at once. The IP version must agree before anything else is looked
// at, because the fields of the other version are left at zero in Parsed.
bool Matches(const QosFilterSpec& f, const Parsed& p)
{
    if (!p.ok || p.version != f.ipVersion)
        return false;
    if (p.version == 4)
    {
        // The mask is applied to both sides, so stray bits in the filter's value outside the mask
        // do no harm. A mask of 0 turns the condition off, as it does for the IPv4 addresses
        // below.
        if (f.tos && f.tos->second != 0 && (p.tos & f.tos->second) != (f.tos->first & f.tos->second))
            return false;
        if (!ProtocolHolds(f.protocol, p.protocol))
            return false;
        if (f.ipv4Source && f.ipv4Source->second != 0 &&
            (p.v4Source & f.ipv4Source->second) != (f.ipv4Source->first & f.ipv4Source->second))
            return false;
        if (f.ipv4Destination && f.ipv4Destination->second != 0 &&
            (p.v4Destination & f.ipv4Destination->second) != (f.ipv4Destination->first & f.ipv4Destination->second))
            return false;
        // An IPv4 filter without a particular protocol is decided here, and its port and ICMP
        // conditions are not looked at. The IPv6 branch has no such stop and tests ports even when
        // no protocol is named.
        if (!f.protocol || *f.protocol == kAnyProtocol)
            return true;
        if (p.protocol == kIcmp)
            return (!f.icmpType || (p.icmp && p.icmp->first == *f.icmpType)) &&
                   (!f.icmpCode || (p.icmp && p.icmp->second == *f.icmpCode));
        if (p.protocol == kTcp || p.protocol == kUdp)
            return PortsHold(f, p);
        // Any other protocol has no ports or ICMP fields to test, so a filter with such a
        // condition cannot hold.
        return !HasPorts(f) && !f.icmpType && !f.icmpCode;
    }
    if (f.ipv6Source && f.ipv6Source->second != 0 && f.ipv6Source->second <= 128 && !PrefixHolds(p.v6Source, *f.ipv6Source))
        return false;
    if (f.ipv6Destination && f.ipv6Destination->second != 0 && f.ipv6Destination->second <= 128 &&
        !PrefixHolds(p.v6Destination, *f.ipv6Destination))
        return false;
    if (!ProtocolHolds(f.protocol, p.protocol))
        return false;
    // Here a value of 0 turns the condition off, whatever the mask, whereas for the IPv4 TOS it is
    // a mask of 0. With value 0xB8 and mask 0xFC, a packet of class 0xB9 matches.
    if (f.trafficClass && f.trafficClass->first != 0 &&
        (f.trafficClass->second & p.tos) != (f.trafficClass->second & f.trafficClass->first))
        return false;
    if (f.flowLabel && *f.flowLabel != 0 && *f.flowLabel != p.flowLabel)
        return false;
    if (p.protocol == kTcp || p.protocol == kUdp)
        return PortsHold(f, p);
    return !HasPorts(f);
}

uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) { return uint32_t(Get16(v, at)) | uint32_t(Get16(v, at + 2)) << 16; }

} // namespace

// Sub-TLVs go out in ascending type order. The IP version is the only one that is always present,
// so an otherwise empty rule encodes to the four bytes 11 01 00 04.
std::vector<uint8_t> EncodeFilterSpec(const QosFilterSpec& s)
{
    std::vector<uint8_t> out;
    if (s.index)
        SubTlv(out, 0x10, U8s({*s.index}));
    SubTlv(out, 0x11, U8s({s.ipVersion}));
    if (s.ipv4Source)
        SubTlv(out, 0x12, U32Pair(s.ipv4Source->first, s.ipv4Source->second));
    if (s.ipv4Destination)
        SubTlv(out, 0x13, U32Pair(s.ipv4Destination->first, s.ipv4Destination->second));
    if (s.protocol)
        SubTlv(out, 0x14, U8s({*s.protocol}));
    if (s.tos)
        SubTlv(out, 0x15, U8s({s.tos->first, s.tos->second}));
    if (s.ipv6Source)
        SubTlv(out, 0x16, Address6(*s.ipv6Source));
    if (s.ipv6Destination)
        SubTlv(out, 0x17, Address6(*s.ipv6Destination));
    if (s.trafficClass)
        SubTlv(out, 0x19, U8s({s.trafficClass->first, s.trafficClass->second}));
    if (s.flowLabel)
    {
        std::vector<uint8_t> v;
        Put32(v, *s.flowLabel);
        SubTlv(out, 0x1A, v);
    }
    const std::pair<uint8_t, const std::optional<QosPortRange>*> ranges[] = {
        {0x1B, &s.tcpSource}, {0x1C, &s.tcpDestination}, {0x1D, &s.udpSource}, {0x1E, &s.udpDestination}};
    for (const auto& [type, range] : ranges)
        if (*range)
            SubTlv(out, type, Range(**range));
    if (s.icmpType)
        SubTlv(out, 0x1F, U8s({*s.icmpType}));
    if (s.icmpCode)
        SubTlv(out, 0x20, U8s({*s.icmpCode}));
    if (s.precedence)
    {
        std::vector<uint8_t> v;
        Put16(v, *s.precedence);
        SubTlv(out, 0x22, v);
    }
    if (s.filterId)
    {
        std::vector<uint8_t> v;
        Put16(v, *s.filterId);
        SubTlv(out, 0x23, v);
    }
    if (s.transportSource)
        SubTlv(out, 0x24, Range(*s.transportSource));
    if (s.transportDestination)
        SubTlv(out, 0x25, Range(*s.transportDestination));
    return out;
}

// An event without filters takes 9 bytes: 3 of sub-TLV header and 6 of state. One filter holding
// just its IP version adds 10: 4 bytes of rule, 3 of entry header and 3 for the list around it.
Tlv FlowInfoTlv(const QosFlowEvent& event)
{
    std::vector<uint8_t> value;
    std::vector<uint8_t> state;
    Put32(state, event.flowId);
    state.push_back(event.status);
    state.push_back(event.event);
    SubTlv(value, kFlowStateSubTlv, state);
    if (!event.filters.empty())
    {
        std::vector<uint8_t> entries;
        for (const QosFilterSpec& spec : event.filters)
            SubTlv(entries, kFilterEntry, EncodeFilterSpec(spec));
        SubTlv(value, kTxFiltersSubTlv, entries);
    }
    return {kQosFlowInfoTlv, value};
}

bool QosFilterMatches(const QosFilterSpec& filter, std::span<const uint8_t> ip)
{
    Parsed p = ParseIp(ip);
    return !p.laterFragment && Matches(filter, p);
}

std::string QosMismatch::Describe() const
{
    std::ostringstream out;
    out << "flow id " << flowId << ", expected {";
    bool first = true;
    // The set is ordered, so the ids are listed in ascending order, as in "expected {1, 2}".
    for (uint32_t id : expected)
    {
        out << (first ? "" : ", ") << id;
        first = false;
    }
    out << "} for a packet of " << ip.size() << " bytes";
    return out.str();
}

QosService::QosService(Engine& engine) : engine_(engine), settings_(engine.settings())
{
    // The handler keeps a pointer to this object, so the service must stay at the same address for
    // as long as the engine can call it.
    engine.RegisterService(kQosService, [this](const Request& r, Reply& out) { Handle(r, out); });
}

void QosService::Handle(const Request& request, Reply& reply)
{
    const Message& m = request.message;
    const uint8_t clientId = request.packet.clientId;
    std::lock_guard lock(mutex_);
    // The entry is made before the message is examined, so even a malformed or unsupported request
    // makes its sender appear in Clients.
    QosClient& client = clients_[clientId];
    client.clientId = clientId;
    switch (m.id)
    {
    case QosBindDataPortMessage:
    {
        // Counted before validation, so rejected requests are included; the other two request
        // counters work the same way.
        ++counters_.bindRequests;
        const Tlv* endpoint = m.Find(kBindEndpointTlv);
        const Tlv* mux = m.Find(kBindMuxIdTlv);
        // The exact length must be settled before Get32 reads the two numbers. The mux id may be
        // absent, and an earlier one is then kept; if present with a wrong length, the whole
        // request fails and nothing is stored.
        if (endpoint == nullptr || endpoint->value.size() != 8 || (mux != nullptr && mux->value.size() != 1))
        {
            reply.Failure(settings_.errors.malformed);
            return;
        }
        client.endpoint = std::array<uint32_t, 2>{Get32(endpoint->value, 0), Get32(endpoint->value, 4)};
        if (mux != nullptr)
            client.muxId = mux->value[0];
        reply.Success();
        return;
    }
    case QosIpFamilyMessage:
    {
        ++counters_.familyRequests;
        const Tlv* family = m.Find(kFamilyTlv);
        if (family == nullptr || family->value.size() != 1 || (family->value[0] != 4 && family->value[0] != 6))
        {
            reply.Failure(settings_.errors.malformed);
            return;
        }
        client.ipFamily = family->value[0];
        reply.Success();
        return;
    }
    case QosEventReportMessage:
    {
        ++counters_.reportRequests;
        const Tlv* report = m.Find(kReportTlv);
        if (report == nullptr || report->value.size() != 1)
        {
            reply.Failure(settings_.errors.malformed);
            return;
        }
        client.eventReport = report->value[0] != 0;
        reply.Success();
        return;
    }
    default:
        reply.Failure(settings_.errors.unsupported);
        return;
    }
}

std::vector<QosClient> QosService::Clients() const
{
    std::lock_guard lock(mutex_);
    std::vector<QosClient> out;
    for (const auto& [id, client] : clients_)
        out.push_back(client);
    return out;
}

std::optional<QosClient> QosService::Client(uint8_t clientId) const
{
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientId);
    if (it == clients_.end())
        return std::nullopt;
    return it->second;
}

// The caller must hold mutex_. Events for flows that do not exist change nothing here, though
// RaiseFlowEvents still announces them.
void QosService::ApplyLocked(const QosFlowEvent& event)
{
    // Gives every filter the next number of a counter shared by all flows. No two filters have the
    // same number, so BestFlow can always settle equal precedences.
    auto stamped = [this](const std::vector<QosFilterSpec>& specs)
    {
        std::vector<std::pair<QosFilterSpec, uint64_t>> out;
        for (const QosFilterSpec& spec : specs)
            out.emplace_back(spec, nextOrder_++);
        return out;
    };
    auto it = flows_.find(event.flowId);
    switch (event.event)
    {
    case QosEventAdd:
    case QosEventAddAgain:
        // Adding a flow that already exists leaves its present filters and their order alone; only
        // a replace event changes them.
        if (it == flows_.end())
            flows_[event.flowId] = Flow{stamped(event.filters), true};
        break;
    case QosEventReplaceFilters:
        // The new filters are numbered afresh and so rank as the latest announced. If flows 1 and
        // 2 tie on precedence and flow 1 was added first, flow 1 wins until its filters are
        // replaced, after which flow 2 does.
        if (it != flows_.end())
            it->second.filters = stamped(event.filters);
        break;
    case QosEventDelete:
        if (it != flows_.end())
            flows_.erase(it);
        break;
    case QosEventEnable:
    case QosEventDisable:
        if (event.flowId == 0)
            defaultEnabled_ = event.event == QosEventEnable;
        else if (it != flows_.end())
            it->second.enabled = event.event == QosEventEnable;
        break;
    default:
        break;
    }
}

// All events travel in a single indication, one TLV each in the given order. The flows change even
// if nobody is told. A given clientId is used as it is, without checking that the client exists or
// asked for reports, so the result is then true.
bool QosService::RaiseFlowEvents(const std::vector<QosFlowEvent>& events, std::optional<uint8_t> clientId)
{
    std::vector<uint8_t> targets;
    std::vector<Tlv> tlvs;
    {
        // Flows, targets and counter are updated under one lock, which is released before the
        // engine is called. The mutex is not recursive, so holding it there would deadlock if the
        // call led back into this service on the same thread.
        std::lock_guard lock(mutex_);
        for (const QosFlowEvent& event : events)
        {
            ApplyLocked(event);
            tlvs.push_back(FlowInfoTlv(event));
        }
        if (clientId)
            targets.push_back(*clientId);
        else
            for (const auto& [id, client] : clients_)
                if (client.eventReport)
                    targets.push_back(id);
        // Counts one per target, not per event: three events sent to two clients add 2.
        counters_.indications += uint32_t(targets.size());
    }
    for (uint8_t target : targets)
        engine_.Indicate(kQosService, target, QosEventReportMessage, tlvs);
    return !targets.empty();
}

void QosService::IndicateRaw(uint8_t clientId, std::vector<Tlv> tlvs)
{
    {
        std::lock_guard lock(mutex_);
        ++counters_.indications;
    }
    engine_.Indicate(kQosService, clientId, QosEventReportMessage, std::move(tlvs));
}

namespace
{

// Which flows' filters select a parsed packet: precedence filters first, the lowest precedence,
// then the earliest announced (the best one's flow id); failing those, every flow with a filter
// without precedence that selects it (each passed to any); none at all means the default flow 0.
template <typename Flows, typename Any>
std::optional<uint32_t> BestFlow(const Flows& flows, const Parsed& p, Any&& any)
{
    std::optional<std::pair<std::pair<uint16_t, uint64_t>, uint32_t>> best;
    for (const auto& [id, flow] : flows)
        for (const auto& [spec, order] : flow.filters)
        {
            if (!Matches(spec, p))
                continue;
            const uint16_t precedence = spec.precedence.value_or(kNoPrecedence);
            if (precedence < kNoPrecedence)
            {
                // Pairs compare by precedence first and by order only when that is equal. With
                // flow 1 at (10, 5), flow 3 at (10, 2) and flow 2 at (200, 0), flow 3 is chosen.
                std::pair<uint16_t, uint64_t> key{precedence, order};
                if (!best || key < best->first)
                    best = {key, id};
            }
            else
                any(id);
        }
    if (best)
        return best->second;
    return std::nullopt;
}

// The flows a parsed packet may carry: the best one, else every one that selects it, else flow 0.
template <typename Flows>
std::set<uint32_t> ExpectedFlowsOf(const Flows& flows, const Parsed& p)
{
    std::set<uint32_t> any;
    if (const std::optional<uint32_t> best = BestFlow(flows, p, [&](uint32_t id) { any.insert(id); }))
        return {*best};
    if (!any.empty())
        return any;
    return {0};
}

} // namespace

// A packet that cannot be parsed matches no filter and so yields the default flow.
std::set<uint32_t> QosService::ExpectedFlows(std::span<const uint8_t> ip) const
{
    std::lock_guard lock(mutex_);
    return ExpectedFlowsOf(flows_, ParseIp(ip));
}

void QosService::CheckUplink(const UplinkPacket& packet)
{
    CheckUplink(UplinkPacketView{packet.ip, packet.qosFlowId, packet.muxId});
}

void QosService::CheckUplink(const UplinkPacketView& packet)
{
    // Parsing needs no shared state and is done before taking the lock.
    const Parsed p = packet.qosFlowId ? ParseIp(packet.ip) : Parsed{};
    std::lock_guard lock(mutex_);
    // A packet without a QoS header is not parsed: it is only counted.
    if (!packet.qosFlowId || p.laterFragment)
    {
        ++counters_.unchecked;
        return;
    }
    // Whether the carried id is one ExpectedFlows would name, decided without building the set:
    // only a mismatch keeps it.
    const uint32_t carried = *packet.qosFlowId;
    bool anyFlow = false, anyCarried = false;
    const std::optional<uint32_t> best = BestFlow(flows_, p, [&](uint32_t id) {
        anyFlow = true;
        anyCarried = anyCarried || id == carried;
    });
    // A best flow leaves just one right answer. Otherwise the id must be among the flows that
    // matched, and 0 is right only if none did: with flows 2 and 5 matching without precedence, 5
    // is accepted and 0 is a mismatch.
    const bool expected = best ? *best == carried : anyFlow ? anyCarried : carried == 0;
    ++counters_.checked;
    ++counters_.perFlow[carried];
    if (!expected)
    {
        ++counters_.mismatches;
        // The expected set is built under the same lock as the decision, so it reflects the same
        // flows. The bytes are copied because the record outlives the packet view; records pile up
        // until ClearChecks.
        mismatches_.push_back({carried, ExpectedFlowsOf(flows_, p), {packet.ip.begin(), packet.ip.end()}});
    }
}

// Returns a copy taken under the lock, so the figures belong together and do not change in the
// caller's hands.
QosCounters QosService::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<QosMismatch> QosService::Mismatches() const
{
    std::lock_guard lock(mutex_);
    return mismatches_;
}

// Clears only the results of the uplink checks. Request and indication counts go on, as do the
// flows, so a test can start a new phase without setting them up again.
void QosService::ClearChecks()
{
    std::lock_guard lock(mutex_);
    counters_.checked = counters_.unchecked = counters_.mismatches = 0;
    counters_.perFlow.clear();
    mismatches_.clear();
}

// Counters and recorded mismatches survive a restart, and nextOrder_ keeps counting; only the
// relative order of filters matters, so it need not return to 0.
void QosService::Restart()
{
    std::lock_guard lock(mutex_);
    clients_.clear();
    flows_.clear();
    defaultEnabled_ = true;
}

} // namespace sim::modem::rpx
