// The firmware's packet-data service (RPX service 1), as far as the host's start-up uses it: the
// data-port binding, the IP family, the indication registration and the packet-service status
// query. Every other message of the service is refused as unsupported.
//
// Requests (TLV values little-endian) and answers, after the result TLV:
//   0xA2 bind data port        0x10 {u32 endpoint type, u32 interface id}, 0x11 u8 mux id,
//                              0x13 u32 (1)                         -> result only
//   0x4D set IP family         0x19 u8 family (4 or 6)              -> result only
//   0x03 register indications  any TLVs                             -> result only
//   0x22 packet-service status no TLVs  -> 0x01 {u8 status (1 disconnected), u8 reconfiguration (0)}
// A binding without its 8-byte TLV 0x10 gets the malformed error. Tests can have the binding
// refused.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{

constexpr uint8_t kPacketDataService = 0x01;

enum PacketDataMessage : uint16_t
{
    RegisterIndicationsMessage = 0x03,
    PacketServiceStatusMessage = 0x22,
    SetIpFamilyMessage = 0x4D,
    BindDataPortMessage = 0xA2,
};
constexpr uint8_t kPacketServiceDisconnected = 1;

// One client's binding as the last 0xA2 gave it.
struct PacketDataBinding
{
    uint8_t clientId = 0;
    uint32_t endpointType = 0;
    uint32_t interfaceId = 0;
    std::optional<uint8_t> muxId;
    bool operator==(const PacketDataBinding&) const = default;
};

class PacketDataService
{
  public:
    // Registers service 1 with the engine.
    explicit PacketDataService(Engine& engine);

    // Refuse (with this error) or accept the bindings from now on.
    void RefuseBindings(std::optional<uint16_t> error);
    std::vector<PacketDataBinding> Bindings() const;

  private:
    void Handle(const Request& request, Reply& reply);
    void Bind(const Request& request, Reply& reply);

    Engine& engine_;
    mutable std::mutex mutex_;
    std::optional<uint16_t> refuseBindings_;
    std::vector<PacketDataBinding> bindings_;
};

} // namespace sim::modem::rpx
