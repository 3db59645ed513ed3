// The data-format service, the data-port binding and the operating-mode message.
#include "sim/modem/rpxdataformat.h"

namespace sim::modem::rpx
{

namespace
{

// Numbers of the TLVs in the requests. The data-format answer reuses 0x10 to 0x13 for the granted
// values, while 0x14 is only ever written to an answer here.
constexpr uint8_t kQosTlv = 0x10;
constexpr uint8_t kLinkProtocolTlv = 0x11;
constexpr uint8_t kUplinkTlv = 0x12;
constexpr uint8_t kDownlinkTlv = 0x13;
constexpr uint8_t kNdpSignatureTlv = 0x14;
constexpr uint8_t kDownlinkMaxPacketsTlv = 0x15;
constexpr uint8_t kDownlinkAggregationSizeTlv = 0x16;
constexpr uint8_t kEndpointTlv = 0x17;
constexpr uint8_t kQosFormatTlv = 0x18;
constexpr uint8_t kRmuxPaddingTlv = 0x19;
// Answer TLVs that differ from the request's numbers.
constexpr uint8_t kGrantTlpMaxPacketsTlv = 0x17;
// 0x17 to 0x19 change meaning with the direction: 0x18 is the QoS format in a request but the TLP
// size in the answer. Building an answer with a request constant would label the value wrongly.
constexpr uint8_t kGrantTlpSizeTlv = 0x18;
constexpr uint8_t kGrantQosFormatTlv = 0x19;
constexpr uint8_t kGrantRmuxPaddingTlv = 0x1A;
// Shares 0x10 with the QoS TLV without a clash, because it belongs to another message.
constexpr uint8_t kFlowControlTlv = 0x10;
constexpr uint8_t kBindEndpointTlv = 0x12;
constexpr uint8_t kBindMuxIdTlv = 0x13;
constexpr uint8_t kOperatingModeTlv = 0x01;
constexpr uint32_t kLinkIp = 2;
constexpr uint32_t kLinkEthernet = 1;

// Reads four little-endian bytes, so 02 00 00 00 gives 2. There is no bounds check: callers must
// have verified the value's size first. Each byte is widened before its shift so that the top one
// cannot overflow a signed int.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at = 0)
{
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// A TLV that must have exactly `size` value bytes when present: false when it has another size.
bool SizeOk(const Message& m, uint8_t type, size_t size)
{
    // An absent TLV passes, so callers still test for presence, but one that is found can then be
    // indexed without another size check.
    const Tlv* t = m.Find(type);
    return t == nullptr || t->value.size() == size;
}

} // namespace

// The handlers capture this, so the object must stay at its address for as long as the engine can
// deliver requests.
DataFormatService::DataFormatService(Engine& engine) : settings_(engine.settings())
{
    engine.RegisterService(kDataFormatService, [this](const Request& r, Reply& out) { HandleDataFormat(r, out); });
    engine.RegisterService(kDataPortService, [this](const Request& r, Reply& out) { HandleDataPort(r, out); });
    engine.RegisterService(kDeviceService,
                           [this](const Request& r, Reply& out)
                           {
                               if (r.message.id == kSetOperatingModeMessage)
                                   HandleOperatingMode(r, out);
                               else
                                   out.Failure(settings_.errors.unsupported);
                           });
}

std::optional<DataFormatGrant> DataFormatService::Granted() const
{
    std::lock_guard lock(mutex_);
    return granted_;
}

// Drops what was negotiated: grant, flow control and bindings. The operating mode and the counters
// survive, so counts run on across a restart.
void DataFormatService::Restart()
{
    std::lock_guard lock(mutex_);
    granted_.reset();
    flowControl_ = false;
    bindings_.clear();
}

bool DataFormatService::FlowControlOn() const
{
    std::lock_guard lock(mutex_);
    return flowControl_;
}

std::optional<DataPortBinding> DataFormatService::Binding(uint8_t clientId) const
{
    std::lock_guard lock(mutex_);
    auto it = bindings_.find(clientId);
    if (it == bindings_.end())
        return std::nullopt;
    return it->second;
}

std::optional<uint8_t> DataFormatService::OperatingMode() const
{
    std::lock_guard lock(mutex_);
    return operatingMode_;
}

DataFormatCounters DataFormatService::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

// The aggregation granted for what was asked in one direction; AggregationNone when not offered.
uint32_t DataFormatService::Grant(uint32_t asked, bool downlink) const
{
    const Framings& f = settings_.framings;
    switch (asked)
    {
    case AggregationNone:
        return AggregationNone;
    case AggregationTlp:
        // TLP is the one aggregation whose support can differ between uplink and downlink.
        return (downlink ? f.downlinkTlp : f.uplinkTlp) ? AggregationTlp : AggregationNone;
    case AggregationNcm:
        return f.ntb16 ? AggregationNcm : AggregationNone;
    case AggregationMbim:
        // MBIM needs both the 16-bit NTB framing and its own switch; NCM needs the framing alone.
        return f.ntb16 && settings_.dataFormat.mbim ? AggregationMbim : AggregationNone;
    case AggregationRmux:
        return f.rmux ? AggregationRmux : AggregationNone;
    // An unknown value comes back as none, which differs from what was asked, so the caller treats
    // it as not granted.
    default:
        return AggregationNone;
    }
}

void DataFormatService::HandleDataFormat(const Request& request, Reply& reply)
{
    switch (request.message.id)
    {
    case SetDataFormatMessage:
        SetDataFormat(request, reply);
        return;
    case RmuxFlowControlMessage:
        SetFlowControl(request, reply);
        return;
    default:
        reply.Failure(settings_.errors.unsupported);
        return;
    }
}

// Works in three stages: check all sizes, build the grant in a local variable, then store and
// answer it. A refusal at any point therefore leaves the previous grant in force.
void DataFormatService::SetDataFormat(const Request& request, Reply& reply)
{
    const Message& m = request.message;
    const DataFormatSettings& policy = settings_.dataFormat;
    {
        // Counted before the policy is consulted, so requests left unanswered show up too. The
        // lock covers this block only, since later blocks take the same mutex again.
        std::lock_guard lock(mutex_);
        ++counters_.setRequests;
    }
    // Returns with the reply untouched, neither success nor failure.
    if (!policy.answer)
        return;
    // Guards every Get32 and value[0] below. The QoS format and padding TLVs are checked for size
    // only; their values are not read.
    bool sizes = SizeOk(m, kQosTlv, 1) && SizeOk(m, kLinkProtocolTlv, 4) && SizeOk(m, kUplinkTlv, 4) &&
                 SizeOk(m, kDownlinkTlv, 4) && SizeOk(m, kDownlinkMaxPacketsTlv, 4) &&
                 SizeOk(m, kDownlinkAggregationSizeTlv, 4) && SizeOk(m, kEndpointTlv, 8) &&
                 SizeOk(m, kQosFormatTlv, 4) && SizeOk(m, kRmuxPaddingTlv, 4);
    if (!sizes)
    {
        std::lock_guard lock(mutex_);
        ++counters_.refused;
        reply.Failure(settings_.errors.malformed);
        return;
    }
    const Framings& f = settings_.framings;
    DataFormatGrant g;
    // Set once anything asked for cannot be granted. The refusal policy then decides between an
    // error and an answer with the reduced values.
    bool missing = false;
    if (const Tlv* t = m.Find(kQosTlv); t != nullptr && t->value[0] == 1)
    {
        g.qosHeader = f.qosHeader;
        missing |= !f.qosHeader;
    }
    const Tlv* link = m.Find(kLinkProtocolTlv);
    if (link != nullptr)
    {
        bool ip = Get32(link->value) == kLinkIp;
        // Raw IP asked for (2) but not offered yields Ethernet (1) and counts as missing.
        g.linkProtocol = ip && f.rawIp ? kLinkIp : kLinkEthernet;
        missing |= ip && !f.rawIp;
    }
    const Tlv* uplink = m.Find(kUplinkTlv);
    if (uplink != nullptr)
    {
        uint32_t asked = Get32(uplink->value);
        g.uplink = Grant(asked, false);
        // Asking for TLP with uplink TLP off grants none, which differs from the request and sets
        // missing. Asking for none always matches.
        missing |= g.uplink != asked;
    }
    const Tlv* downlink = m.Find(kDownlinkTlv);
    if (downlink != nullptr)
    {
        uint32_t asked = Get32(downlink->value);
        g.downlink = Grant(asked, true);
        missing |= g.downlink != asked;
    }
    if (const Tlv* t = m.Find(kEndpointTlv))
    {
        // The endpoint's eight bytes hold the type first, then the interface id at offset 4.
        g.endpointType = Get32(t->value);
        g.interfaceId = Get32(t->value, 4);
    }
    if (const Tlv* t = m.Find(kDownlinkMaxPacketsTlv))
        g.downlinkMaxPackets = Get32(t->value);
    if (const Tlv* t = m.Find(kDownlinkAggregationSizeTlv))
        g.downlinkAggregationSize = Get32(t->value);

    if (missing && policy.refusal == DataFormatRefusal::Error)
    {
        std::lock_guard lock(mutex_);
        ++counters_.refused;
        reply.Failure(settings_.errors.unsupported);
        return;
    }
    // The QoS TLV is always answered; link protocol and aggregations only when the request carried
    // them.
    std::vector<Tlv> tlvs = {Tlv::U8(kQosTlv, g.qosHeader ? 1 : 0)};
    if (link != nullptr)
        tlvs.push_back(Tlv::U32(kLinkProtocolTlv, g.linkProtocol));
    if (uplink != nullptr)
        tlvs.push_back(Tlv::U32(kUplinkTlv, g.uplink));
    if (downlink != nullptr)
        tlvs.push_back(Tlv::U32(kDownlinkTlv, g.downlink));
    // The NDP signature is sent only if at least one direction was granted NCM or MBIM.
    auto ntb = [](uint32_t a) { return a == AggregationNcm || a == AggregationMbim; };
    if (policy.ndpSignature && (ntb(g.uplink) || ntb(g.downlink)))
        tlvs.push_back(Tlv::U32(kNdpSignatureTlv, *policy.ndpSignature));
    if (policy.tlpMaxPackets)
        tlvs.push_back(Tlv::U32(kGrantTlpMaxPacketsTlv, *policy.tlpMaxPackets));
    if (policy.tlpSize)
        tlvs.push_back(Tlv::U32(kGrantTlpSizeTlv, *policy.tlpSize));
    if (policy.qosHeaderFormat && g.qosHeader)
        tlvs.push_back(Tlv::U32(kGrantQosFormatTlv, *policy.qosHeaderFormat));
    bool rmux = g.uplink == AggregationRmux || g.downlink == AggregationRmux;
    if (policy.rmuxPadding && rmux)
        tlvs.push_back(Tlv::U32(kGrantRmuxPaddingTlv, *policy.rmuxPadding));
    {
        std::lock_guard lock(mutex_);
        granted_ = g;
        // Keeps flow control from staying on without an RMUX grant. A new grant that still has
        // RMUX leaves the current state alone.
        if (!rmux)
            flowControl_ = false;
    }
    reply.Success(std::move(tlvs));
}

void DataFormatService::SetFlowControl(const Request& request, Reply& reply)
{
    const DataFormatSettings& policy = settings_.dataFormat;
    // Held to the end, so the grant tested below cannot change before the flag is set.
    std::lock_guard lock(mutex_);
    ++counters_.flowControlRequests;
    if (!policy.answer)
        return;
    const Tlv* t = request.message.Find(kFlowControlTlv);
    if (t == nullptr || t->value.size() != 1)
    {
        reply.Failure(settings_.errors.malformed);
        return;
    }
    // Tests that a grant exists before reading it; RMUX in either direction is enough.
    bool rmux = granted_ && (granted_->uplink == AggregationRmux || granted_->downlink == AggregationRmux);
    if (!policy.rmuxFlowControl || !rmux)
    {
        reply.Failure(settings_.errors.unsupported);
        return;
    }
    // 1 switches flow control on; any other byte switches it off.
    flowControl_ = t->value[0] == 1;
    reply.Success();
}

void DataFormatService::HandleDataPort(const Request& request, Reply& reply)
{
    const Message& m = request.message;
    if (m.id != kBindDataPortMessage)
    {
        reply.Failure(settings_.errors.unsupported);
        return;
    }
    std::lock_guard lock(mutex_);
    ++counters_.bindRequests;
    const Tlv* endpoint = m.Find(kBindEndpointTlv);
    const Tlv* mux = m.Find(kBindMuxIdTlv);
    // Checked ahead of the bindPort policy, so a malformed request gets the malformed error even
    // where binding is not supported.
    if (endpoint == nullptr || endpoint->value.size() != 8 || mux == nullptr || mux->value.size() != 1)
    {
        reply.Failure(settings_.errors.malformed);
        return;
    }
    if (!settings_.dataFormat.bindPort)
    {
        reply.Failure(settings_.errors.unsupported);
        return;
    }
    // A repeated bind from the same client replaces its earlier entry. Endpoint bytes 04 00 00 00
    // 05 00 00 00 store type 4 and interface 5.
    bindings_[request.packet.clientId] = {Get32(endpoint->value), Get32(endpoint->value, 4), mux->value[0]};
    reply.Success();
}

void DataFormatService::HandleOperatingMode(const Request& request, Reply& reply)
{
    const Tlv* t = request.message.Find(kOperatingModeTlv);
    std::lock_guard lock(mutex_);
    if (t == nullptr || t->value.size() != 1)
    {
        reply.Failure(settings_.errors.malformed);
        return;
    }
    // Stored before the answer is decided, so the mode changes even when the request goes
    // unanswered.
    operatingMode_ = t->value[0];
    if (t->value[0] == kLowPowerMode)
        ++counters_.lowPowerRequests;
    // Only the low-power request can be left without an answer, when lowPowerAnswer is off; every
    // other mode succeeds.
    if (t->value[0] != kLowPowerMode || settings_.dataFormat.lowPowerAnswer)
        reply.Success();
}

} // namespace sim::modem::rpx
