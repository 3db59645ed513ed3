// The firmware's device-management service (RPX service 2): the identity answers, the host power
// state message, and the operating-mode message, which it passes on to the data-format service.
//
// Requests carry no TLVs unless said; every answer begins with the result TLV, then:
//   0x21 manufacturer        0x01 text
//   0x22 model               0x01 text
//   0x23 revision            0x01 revision text, 0x11 carrier id (hex text; bits 16-23 the carrier)
//   0x24 subscriber numbers  0x01 MSISDN, 0x10 MIN, 0x11 IMSI
//   0x25 serial numbers      0x10 ESN, 0x11 IMEI, 0x12 MEID
//   0x2C hardware revision   0x01 text
//   0x43 IMSI                0x01 text
//   0x6010 host power state  request 0x01 u8 state (0..6)  -> result only
//   0x2E set operating mode  (the data-format service's HandleOperatingMode)
// Texts come from the profile's DeviceManagementSettings (an empty text leaves its TLV out) and
// can be changed at run time. Tests can script each message id: drop its answers, answer with an
// error (the identity TLVs still follow), or append further TLVs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/modem/rpx.h"
#include "sim/modem/rpxdataformat.h"

namespace sim::modem::rpx
{

enum DeviceMessage : uint16_t
{
    DevManufacturerMessage = 0x21,
    DevModelMessage = 0x22,
    DevRevisionMessage = 0x23,
    DevMsisdnMessage = 0x24,
    DevSerialNumbersMessage = 0x25,
    DevHardwareRevisionMessage = 0x2C,
    DevImsiMessage = 0x43,
    DevHostStateMessage = 0x6010,
};

// What the service does with requests of one message id.
struct DeviceScript
{
    bool drop = false;             // never answered
    std::optional<uint16_t> error; // answered with this error (and the usual TLVs)
    std::vector<Tlv> extra;        // appended behind the usual TLVs
};

struct DeviceCounters
{
    std::map<uint16_t, uint32_t> requests; // per message id, answered or not
    uint32_t hostStateRequests = 0;
};

class DeviceService
{
  public:
    // Registers service 2 with the engine (taking it over from the data-format service, whose
    // operating-mode handler it keeps calling for 0x2E).
    DeviceService(Engine& engine, DataFormatService& dataFormat);

    DeviceManagementSettings identity() const;
    void SetIdentity(DeviceManagementSettings identity);
    void Script(uint16_t messageId, DeviceScript script);
    void ClearScripts();

    std::optional<uint8_t> HostState() const; // the last host power state received
    DeviceCounters counters() const;

  private:
    void Handle(const Request& request, Reply& reply);
    std::vector<Tlv> IdentityTlvs(uint16_t messageId) const;
    void HostStateRequest(const Request& request, Reply& reply, const DeviceScript& script);

    const RpxSettings& settings_;
    DataFormatService& dataFormat_;
    mutable std::mutex mutex_;
    DeviceManagementSettings identity_;
    std::map<uint16_t, DeviceScript> scripts_;
    std::optional<uint8_t> hostState_;
    DeviceCounters counters_;
};

} // namespace sim::modem::rpx
