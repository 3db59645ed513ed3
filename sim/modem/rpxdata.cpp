#include "sim/modem/rpxdata.h"

#include <cstring>

namespace sim::modem::rpx
{

namespace
{

constexpr uint8_t kBindEndpointTlv = 0x10;
constexpr uint8_t kBindMuxIdTlv = 0x11;
constexpr size_t kBindEndpointSize = 8;
constexpr uint8_t kStatusTlv = 0x01;

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

} // namespace

PacketDataService::PacketDataService(Engine& engine) : engine_(engine)
{
    engine.RegisterService(kPacketDataService, [this](const Request& r, Reply& out) { Handle(r, out); });
}

void PacketDataService::RefuseBindings(std::optional<uint16_t> error)
{
    std::lock_guard lock(mutex_);
    refuseBindings_ = error;
}

std::vector<PacketDataBinding> PacketDataService::Bindings() const
{
    std::lock_guard lock(mutex_);
    return bindings_;
}

void PacketDataService::Handle(const Request& request, Reply& reply)
{
    switch (request.message.id)
    {
    case BindDataPortMessage:
        Bind(request, reply);
        return;
    case SetIpFamilyMessage:
    case RegisterIndicationsMessage:
        reply.Success();
        return;
    case PacketServiceStatusMessage:
        reply.Success({Tlv{kStatusTlv, {kPacketServiceDisconnected, 0}}});
        return;
    default:
        reply.Failure(engine_.settings().errors.unsupported);
        return;
    }
}

void PacketDataService::Bind(const Request& request, Reply& reply)
{
    const Tlv* endpoint = request.message.Find(kBindEndpointTlv);
    const Tlv* mux = request.message.Find(kBindMuxIdTlv);
    if (endpoint == nullptr || endpoint->value.size() != kBindEndpointSize || (mux != nullptr && mux->value.size() != 1))
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    std::lock_guard lock(mutex_);
    if (refuseBindings_)
    {
        reply.Failure(*refuseBindings_);
        return;
    }
    PacketDataBinding binding;
    binding.clientId = request.packet.clientId;
    binding.endpointType = Get32(endpoint->value, 0);
    binding.interfaceId = Get32(endpoint->value, 4);
    if (mux != nullptr)
        binding.muxId = mux->value[0];
    bindings_.push_back(binding);
    reply.Success();
}

} // namespace sim::modem::rpx
