// RPX service 0, the control service, as the modem's firmware runs it: the version list, client
// ids per service, the data format, the modem instance id and synchronisation.
//
// Requests (TLVs after the one-byte transaction id header) and answers:
//   0x20 set instance      TLV 0x01 u8 index        -> TLV 0x01 u16 instance id (the profile's
//                                                      base plus the index)
//   0x21 version info      TLV 0x01 u8 0xFF         -> TLV 0x01 {u8 n, n x {u8 service, u16 major,
//                                                      u16 minor}}, TLV 0x10 {u8 label length,
//                                                      label, u8 m, m x {u8 service, u16 addendum
//                                                      major, u16 addendum minor}} when the
//                                                      profile has a label or addenda
//   0x22 get client id     TLV 0x01 u8 service      -> TLV 0x01 {u8 service, u8 client id}
//   0x23 release client id TLV 0x01 {service, id}   -> TLV 0x01 {u8 service, u8 client id}
//   0x26 set data format   TLV 0x01 u8 QoS wanted, optional 0x10 u16 link protocol (3: raw IP
//                          wanted), 0x11 u8 uplink TLP, 0x13 u8 downlink TLP
//                                                   -> 0x10 u16 granted link protocol (2 raw IP,
//                                                      1 Ethernet), 0x11 u8, 0x12 u8 QoS header,
//                                                      0x13 u8 (only when asked)
//   0x27 sync                                       -> result only (refused with the profile's
//                                                      sync error when it has one)
// The control service's messages carry their type in control-flag bits 0-1 (1 response, 2
// indication).
// Indications (broadcast): 0x24 client revoked {u8 service, u8 id}, 0x25 invalid client
// {u8 service, u8 id}, 0x27 control side restarted.
// Every answer begins with the result TLV; refusals carry the profile's error codes.
// A client id belongs to the interface it was granted on: when the host drops DTR on that
// interface (it closes the function) the modem releases every client id of it, silently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{

enum ControlMessage : uint16_t
{
    SetInstance = 0x20,
    GetVersionInfo = 0x21,
    GetClientId = 0x22,
    ReleaseClientId = 0x23,
    ClientRevokedIndication = 0x24,
    InvalidClientIndication = 0x25,
    SetDataFormat = 0x26,
    Sync = 0x27,
};

constexpr uint8_t kControlTlvMain = 0x01;
constexpr uint8_t kVersionLabelTlv = 0x10;
constexpr uint8_t kFormatLinkProtocolTlv = 0x10;
constexpr uint8_t kFormatUplinkTlpTlv = 0x11;
constexpr uint8_t kFormatQosTlv = 0x12;
constexpr uint8_t kFormatDownlinkTlpTlv = 0x13;
constexpr uint16_t kLinkEthernet = 1;
constexpr uint16_t kLinkRawIp = 2;
constexpr uint16_t kLinkRawIpWanted = 3;
constexpr uint8_t kFirstClientId = 1;
constexpr uint8_t kLastClientId = 0xFE;
constexpr size_t kMaxLabelLength = 0xFF; // the label's length is one byte

// What the last data-format request was granted.
struct DataFormat
{
    bool rawIp = false;
    bool uplinkTlp = false;
    bool downlinkTlp = false;
    bool qosHeader = false;
    bool operator==(const DataFormat&) const = default;
};

class ControlService
{
  public:
    // Registers itself as service 0 of the engine and checks the client ids of the others.
    explicit ControlService(Engine& engine);

    std::vector<uint8_t> Clients(uint8_t service) const;
    bool IsClient(uint8_t service, uint8_t clientId) const;
    DataFormat Granted() const;
    uint32_t Syncs() const;

    // The modem takes a client id back: indication 0x24 to everyone.
    void Revoke(uint8_t service, uint8_t clientId);
    // A test's own answers: the script sees every control-service request first and answers it
    // itself (returning true) or leaves it to the service. An empty script removes it.
    using Script = std::function<bool(const Request& request, Reply& reply)>;
    void SetScript(Script script);

    // The modem tells everyone that a client id is not valid: indication 0x25.
    void ReportInvalidClient(uint8_t service, uint8_t clientId);
    // The control side restarts: every client id is forgotten and indication 0x27 goes out.
    void Restart();
    // The host dropped DTR on an interface: the client ids granted on it are released, without an
    // indication. Returns how many were released.
    size_t ReleaseInterfaceClients(uint16_t interfaceNumber);
    // Forgets every client id, the granted data format and the sync count, without an indication:
    // the state of a new service (the engine's routes are the engine's to reset). The script stays.
    void Reset();
    // The interface a live client id was granted on; nothing for an unknown id.
    std::optional<uint16_t> InterfaceOf(uint8_t service, uint8_t clientId) const;

  private:
    void Handle(const Request& request, Reply& reply);
    bool Offers(uint8_t service) const;

    Engine& engine_;
    mutable std::mutex mutex_;
    std::map<uint8_t, std::set<uint8_t>> clients_;
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> interfaceOf_; // (service, id) -> interface
    DataFormat granted_;
    Script script_;
    uint32_t syncs_ = 0;
};

} // namespace sim::modem::rpx
