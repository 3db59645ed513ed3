// The device-management service: identity answers, host power state, operating mode.
#include "sim/modem/rpxdms.h"

namespace sim::modem::rpx
{

namespace
{

constexpr uint8_t kTextTlv = 0x01;
constexpr uint8_t kMinTlv = 0x10;
constexpr uint8_t kImsiTlv = 0x11;
constexpr uint8_t kCarrierIdTlv = 0x11;
constexpr uint8_t kEsnTlv = 0x10;
constexpr uint8_t kImeiTlv = 0x11;
constexpr uint8_t kMeidTlv = 0x12;
constexpr uint8_t kHostStateTlv = 0x01;
constexpr uint8_t kMaxHostState = 6;

// A text TLV, or nothing for an empty text.
void AddText(std::vector<Tlv>& tlvs, uint8_t type, const std::string& text)
{
    if (!text.empty())
        tlvs.push_back({type, std::vector<uint8_t>(text.begin(), text.end())});
}

} // namespace

DeviceService::DeviceService(Engine& engine, DataFormatService& dataFormat)
    : settings_(engine.settings()), dataFormat_(dataFormat), identity_(engine.settings().device)
{
    engine.RegisterService(kDeviceService, [this](const Request& r, Reply& out) { Handle(r, out); });
}

DeviceManagementSettings DeviceService::identity() const
{
    std::lock_guard lock(mutex_);
    return identity_;
}

void DeviceService::SetIdentity(DeviceManagementSettings identity)
{
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

void DeviceService::Script(uint16_t messageId, DeviceScript script)
{
    std::lock_guard lock(mutex_);
    scripts_[messageId] = std::move(script);
}

void DeviceService::ClearScripts()
{
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::optional<uint8_t> DeviceService::HostState() const
{
    std::lock_guard lock(mutex_);
    return hostState_;
}

DeviceCounters DeviceService::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

// The identity TLVs of an answer; empty for a message id that carries none. Holds mutex_.
std::vector<Tlv> DeviceService::IdentityTlvs(uint16_t messageId) const
{
    std::vector<Tlv> tlvs;
    const DeviceManagementSettings& d = identity_;
    switch (messageId)
    {
    case DevManufacturerMessage:
        AddText(tlvs, kTextTlv, d.manufacturer);
        break;
    case DevModelMessage:
        AddText(tlvs, kTextTlv, d.model);
        break;
    case DevRevisionMessage:
        AddText(tlvs, kTextTlv, d.revision);
        AddText(tlvs, kCarrierIdTlv, d.carrierId);
        break;
    case DevMsisdnMessage:
        AddText(tlvs, kTextTlv, d.msisdn);
        AddText(tlvs, kMinTlv, d.min);
        AddText(tlvs, kImsiTlv, d.imsi);
        break;
    case DevSerialNumbersMessage:
        AddText(tlvs, kEsnTlv, d.esn);
        AddText(tlvs, kImeiTlv, d.imei);
        AddText(tlvs, kMeidTlv, d.meid);
        break;
    case DevHardwareRevisionMessage:
        AddText(tlvs, kTextTlv, d.hardwareRevision);
        break;
    case DevImsiMessage:
        AddText(tlvs, kTextTlv, d.imsi);
        break;
    default:
        break;
    }
    return tlvs;
}

// 0x6010: one byte of host power state. Holds mutex_.
void DeviceService::HostStateRequest(const Request& request, Reply& reply, const DeviceScript& script)
{
    ++counters_.hostStateRequests;
    const Tlv* t = request.message.Find(kHostStateTlv);
    if (t == nullptr || t->value.size() != 1 || t->value[0] > kMaxHostState)
    {
        reply.Failure(settings_.errors.malformed);
        return;
    }
    hostState_ = t->value[0];
    if (script.drop || !identity_.hostStateAnswer)
        return;
    if (script.error)
        reply.Failure(*script.error);
    else
        reply.Success();
}

void DeviceService::Handle(const Request& request, Reply& reply)
{
    const uint16_t id = request.message.id;
    if (id == kSetOperatingModeMessage)
    {
        dataFormat_.HandleOperatingMode(request, reply);
        return;
    }
    std::lock_guard lock(mutex_);
    ++counters_.requests[id];
    DeviceScript script;
    if (auto it = scripts_.find(id); it != scripts_.end())
        script = it->second;
    if (id == DevHostStateMessage)
    {
        HostStateRequest(request, reply, script);
        return;
    }
    switch (id)
    {
    case DevManufacturerMessage:
    case DevModelMessage:
    case DevRevisionMessage:
    case DevMsisdnMessage:
    case DevSerialNumbersMessage:
    case DevHardwareRevisionMessage:
    case DevImsiMessage:
        break;
    default:
        reply.Failure(settings_.errors.unsupported);
        return;
    }
    if (script.drop)
        return;
    std::vector<Tlv> tlvs = IdentityTlvs(id);
    tlvs.insert(tlvs.end(), script.extra.begin(), script.extra.end());
    if (script.error)
        reply.Failure(*script.error, std::move(tlvs));
    else
        reply.Success(std::move(tlvs));
}

} // namespace sim::modem::rpx
