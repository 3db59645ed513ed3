// The firmware's data-format service (RPX service 0x1A), the data-port binding of service 0x30,
// and the operating-mode message of the device-management service that the host sends when it
// goes to sleep.
//
// Requests (TLV values little-endian) and answers, after the result TLV:
//   0x1A/0x20 set data format
//        0x10 u8 QoS header wanted, 0x11 u32 link protocol (2 IP), 0x12 u32 uplink aggregation,
//        0x13 u32 downlink aggregation (0 none, 1 TLP, 2 NCM, 3 MBIM, 5 RMUX), 0x15 u32 downlink
//        max packets, 0x16 u32 downlink aggregation size, 0x17 {u32 endpoint type, u32 interface},
//        0x18 u32 QoS header format wanted, 0x19 u32 RMUX downlink padding
//     -> 0x10 u8 QoS header granted, 0x11 u32 link protocol (2 IP, 1 Ethernet; when asked),
//        0x12 / 0x13 u32 granted aggregation (when asked; 0 = none), 0x14 u32 NCM signature,
//        0x17 u32 TLP max packets, 0x18 u32 TLP size, 0x19 u32 QoS header format, 0x1A u32 RMUX
//        padding (the last five as the profile sets them)
//   0x1A/0x2B RMUX flow control  0x10 u8 on  -> result only; refused unless RMUX is granted
//   0x30/0x21 bind data port     0x12 {u32 endpoint type, u32 interface}, 0x13 u8 mux id
//   0x02/0x2E set operating mode 0x01 u8 mode (7: low power)
// What is granted comes from the profile's framings; a request that asks for more than they offer
// gets code 0 in those TLVs, or with the refusal policy Error an error result. Malformed requests
// (a TLV of the wrong length, a binding without its TLVs) get the malformed error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{

constexpr uint8_t kDataFormatService = 0x1A;
constexpr uint8_t kDataPortService = 0x30;
constexpr uint8_t kDeviceService = 0x02;

enum DataFormatMessage : uint16_t
{
    SetDataFormatMessage = 0x20,
    RmuxFlowControlMessage = 0x2B,
};
constexpr uint16_t kBindDataPortMessage = 0x21;
constexpr uint16_t kSetOperatingModeMessage = 0x2E;
constexpr uint8_t kLowPowerMode = 7;

enum Aggregation : uint32_t
{
    AggregationNone = 0,
    AggregationTlp = 1,
    AggregationNcm = 2,
    AggregationMbim = 3,
    AggregationRmux = 5,
};

// The last data format the service granted.
struct DataFormatGrant
{
    bool qosHeader = false;
    uint32_t linkProtocol = 0; // 0: not asked
    uint32_t uplink = AggregationNone;
    uint32_t downlink = AggregationNone;
    uint32_t endpointType = 0;
    uint32_t interfaceId = 0;
    uint32_t downlinkMaxPackets = 0;
    uint32_t downlinkAggregationSize = 0;
    bool operator==(const DataFormatGrant&) const = default;
};

// One client bound to the data port.
struct DataPortBinding
{
    uint32_t endpointType = 0;
    uint32_t interfaceId = 0;
    uint8_t muxId = 0;
    bool operator==(const DataPortBinding&) const = default;
};

struct DataFormatCounters
{
    uint32_t setRequests = 0; // 0x20 requests, answered or not
    uint32_t refused = 0;     // 0x20 requests answered with an error
    uint32_t flowControlRequests = 0;
    uint32_t bindRequests = 0;
    uint32_t lowPowerRequests = 0; // operating mode 7
};

class DataFormatService
{
  public:
    // Registers services 0x1A, 0x30 and 0x02 with the engine. The device-management service may
    // later take service 0x02 over; it then passes 0x2E on to HandleOperatingMode.
    explicit DataFormatService(Engine& engine);

    std::optional<DataFormatGrant> Granted() const; // nothing granted yet: empty
    bool FlowControlOn() const;
    std::optional<DataPortBinding> Binding(uint8_t clientId) const;
    std::optional<uint8_t> OperatingMode() const; // the last one set
    DataFormatCounters counters() const;

    void HandleOperatingMode(const Request& request, Reply& reply);
    // The firmware restarts (Modem::Reset): the grant, RMUX flow control and the data-port
    // bindings are forgotten until the host negotiates again. Counters stay.
    void Restart();

  private:
    void HandleDataFormat(const Request& request, Reply& reply);
    void HandleDataPort(const Request& request, Reply& reply);
    void SetDataFormat(const Request& request, Reply& reply);
    void SetFlowControl(const Request& request, Reply& reply);
    uint32_t Grant(uint32_t asked, bool downlink) const;

    const RpxSettings& settings_;
    mutable std::mutex mutex_;
    std::optional<DataFormatGrant> granted_;
    bool flowControl_ = false;
    std::map<uint8_t, DataPortBinding> bindings_;
    std::optional<uint8_t> operatingMode_;
    DataFormatCounters counters_;
};

} // namespace sim::modem::rpx
