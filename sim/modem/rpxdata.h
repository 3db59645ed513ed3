// The firmware's packet-data service (RPX service 1): the data sessions of its clients (each
// client id runs one session of its own, IPv4 or IPv6; a second client of the same host runs the
// IPv6 session of a dual-stack connection), their status and its indications, runtime settings,
// channel rates and packet counters, the stored profile, and the data-port binding. The session's
// values come from the profile (PacketDataSettings); tests script refusals and the network's own
// session changes.
//
// Requests (TLV values little-endian) and answers, after the result TLV:
//   0x01 set event report      any TLVs (0x10 u8: channel-rate reports)   -> result only
//   0x03 register indications  any TLVs                                   -> result only
//   0x20 start network         0x30 u8 technology, 0x16 u8 authentication, 0x17 user name,
//                              0x18 password, 0x14 access string (8-bit texts), 0x19 u8 family
//                              -> 0x01 u32 handle; then indication 0x22 connected. Refused:
//                              error 14 (call failed) with 0x10 u16 call-end reason, or a
//                              scripted error; a client whose session is up gets error 26
//   0x21 stop network          0x01 u32 handle -> result; then indication 0x22 disconnected with
//                              call-end reason 2 (client ended). Another handle: error 0x0B
//   0x22 packet-service status -> 0x01 {u8 status: 1 disconnected, 2 connected; u8 reconfiguration},
//                              0x12 u8 family
//   0x23 channel rates         -> 0x01 {u32 current tx, current rx, maximum tx, maximum rx}
//   0x24 statistics            0x01 u32 mask (bits 0-3) -> 0x10 u32 packets out, 0x11 packets in,
//                              0x12 errors out, 0x13 errors in (those the mask asks for)
//   0x28 modify profile        0x01 {u8 type, u8 index}, 0x1D u8 auth, 0x1B user, 0x1C password,
//                              0x14 access string, 0x10 name -> result only
//   0x2C profile settings      0x01 u8 type -> 0x10 name, 0x14 access string, 0x1B user name,
//                              0x1C password, 0x1D u8 auth
//   0x2D runtime settings      0x10 u32 mask: bit 0x2000 the MTU (0x29 u32), any of 0x0310 the
//                              addresses: IPv4 0x1E address, 0x20 gateway, 0x21 mask, 0x15/0x16
//                              DNS (u32 each, the first octet in the top byte); IPv6 0x25/0x26
//                              {16 bytes, u8 prefix}, 0x27/0x28 DNS (16 bytes). Without a session:
//                              error 15 (out of call)
//   0x2F mobile-IP mode        -> 0x01 u8 mode
//   0x37 bearer technology     -> 0x01 u8 bearer
//   0x38 network-service reports -> result only
//   0x4D set IP family         0x01 u8 family (4 or 6) -> result only
//   0xA2 bind data port        0x10 {u32 endpoint type, u32 interface id}, 0x11 u8 mux id,
//                              0x13 u32 (1)                          -> result only
// Indications raised by the tests: 0x22 (a session ended by the network with a call-end reason,
// or reconfigured), 0x8C (IP-configuration change mask, TLV 0x10 u32), 0x38 (TLV 0x10 u8: 1
// service back, 2 service lost), 0x01 event report with the channel rates (TLV 0x16).
// Indications go to every client whatever it registered for. A request without a TLV it needs
// gets the malformed error.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{

constexpr uint8_t kPacketDataService = 0x01;

enum PacketDataMessage : uint16_t
{
    DataEventReportMessage = 0x01,
    RegisterIndicationsMessage = 0x03,
    StartNetworkMessage = 0x20,
    StopNetworkMessage = 0x21,
    PacketServiceStatusMessage = 0x22,
    ChannelRatesMessage = 0x23,
    PacketStatisticsMessage = 0x24,
    ModifyProfileMessage = 0x28,
    ProfileSettingsMessage = 0x2C,
    RuntimeSettingsMessage = 0x2D,
    MobileIpModeMessage = 0x2F,
    BearerTechnologyMessage = 0x37,
    NetworkServiceMessage = 0x38,
    SetIpFamilyMessage = 0x4D,
    IpConfigChangeMessage = 0x8C,
    BindDataPortMessage = 0xA2,
};
constexpr uint8_t kPacketServiceDisconnected = 1;
constexpr uint8_t kPacketServiceConnected = 2;

// Error codes of the packet-data answers.
constexpr uint16_t kDataErrorNoEffect = 26;      // a start for a client whose session is up
constexpr uint16_t kDataErrorCallFailed = 14;    // the network refused the session (reason TLV)
constexpr uint16_t kDataErrorOutOfCall = 15;     // runtime settings without a session
constexpr uint16_t kDataErrorInvalidHandle = 0x0B;
// Call-end reasons.
constexpr uint16_t kCallEndClientEnded = 2;

// One client's binding as the last 0xA2 gave it.
struct PacketDataBinding
{
    uint8_t clientId = 0;
    uint32_t endpointType = 0;
    uint32_t interfaceId = 0;
    std::optional<uint8_t> muxId;
    bool operator==(const PacketDataBinding&) const = default;
};

// What a start request carried (texts as sent, 8-bit).
struct StartRequest
{
    uint8_t clientId = 0;
    std::optional<uint8_t> technology;
    std::optional<uint8_t> authentication;
    std::optional<std::string> userName;
    std::optional<std::string> password;
    std::optional<std::string> accessString;
    std::optional<uint8_t> family;
};

// One client's data session.
struct PacketDataSession
{
    uint8_t clientId = 0;
    uint8_t family = 4; // from the start's TLV 0x19, else the client's 0x4D family, else 4
    bool connected = false;
    uint32_t handle = 0;
    std::string accessString;
};

// A scripted refusal of the next start request.
struct StartRefusal
{
    uint16_t error = kDataErrorCallFailed;
    std::optional<uint16_t> callEndReason; // TLV 0x10, the first TLV after the result
};

// The stored profile (0x2C answers it, 0x28 replaces it).
struct StoredProfile
{
    std::string name;
    std::string accessString;
    std::string userName;
    std::string password;
    uint8_t auth = 0;
    bool operator==(const StoredProfile&) const = default;
};

// The addresses of the sessions that are up, for the network behind the modem.
struct SessionAddressSet
{
    std::optional<std::array<uint8_t, 4>> ipv4;
    std::optional<std::array<uint8_t, 16>> ipv6;
};

class PacketDataService
{
  public:
    // Registers service 1 with the engine; the session values come from its settings.
    explicit PacketDataService(Engine& engine);

    // Refuse (with this error) or accept the bindings from now on.
    void RefuseBindings(std::optional<uint16_t> error);
    std::vector<PacketDataBinding> Bindings() const;

    // Scripting. Refusals of start requests are used up one per request, in order.
    void RefuseStarts(std::vector<StartRefusal> refusals);
    // Answers every request of a message with an error from now on (nothing: answer again).
    void RefuseMessage(uint16_t messageId, std::optional<uint16_t> error);
    // Start requests of a family (4 or 6) refused from now on, as by a network that offers no
    // session of that family (nothing: granted again). Scripted RefuseStarts come first.
    void RefuseFamily(uint8_t family, std::optional<StartRefusal> refusal);
    // Runtime settings of sessions of a family answered with an error from now on.
    void RefuseRuntimeSettings(uint8_t family, std::optional<uint16_t> error);
    void SetCounters(const std::array<uint32_t, 4>& counters);
    void SetRates(uint32_t currentTx, uint32_t currentRx, uint32_t maxTx, uint32_t maxRx);

    // The network's side. Each returns false when the client has no session up.
    // Ends the session: indication 0x22 disconnected with the call-end reason and the family.
    bool EndSession(uint8_t clientId, uint16_t callEndReason);
    // The session is reconfigured: indication 0x22 connected with the reconfiguration flag.
    bool ReconfigureSession(uint8_t clientId);
    // Indication 0x8C with the change mask to the client.
    void IndicateIpConfigChange(uint8_t clientId, uint32_t mask);
    // Indication 0x38 (broadcast): 1 service back, 2 service lost.
    void IndicateNetworkService(uint8_t value);
    // Event report 0x01 with the current channel rates to the client.
    void ReportChannelRates(uint8_t clientId);
    // The firmware restarts (Modem::Reset): every session, family choice and data-port binding
    // is forgotten without an indication. Scripted refusals, counters and the stored profile stay.
    void Restart();

    // Observation.
    std::vector<StartRequest> Starts() const; // every start request, in order
    std::vector<PacketDataSession> Sessions() const;
    std::optional<PacketDataSession> SessionOf(uint8_t clientId) const;
    SessionAddressSet SessionAddresses() const;
    // The mux id the data session runs on: the latest binding of the first client with a session
    // up that names one; before any session, the latest binding that named one. None: nothing bound.
    std::optional<uint8_t> DataMuxId() const;
    StoredProfile Profile() const;

  private:
    void Handle(const Request& request, Reply& reply);
    void Bind(const Request& request, Reply& reply);
    void Start(const Request& request, Reply& reply);
    void Stop(const Request& request, Reply& reply);
    void Status(const Request& request, Reply& reply);
    void RuntimeSettings(const Request& request, Reply& reply);
    void Statistics(const Request& request, Reply& reply);
    void ModifyProfile(const Request& request, Reply& reply);
    std::vector<Tlv> StatusTlvsLocked(const PacketDataSession& session, uint8_t status, uint8_t reconfiguration,
                                      std::optional<uint16_t> callEndReason) const;
    PacketDataSession& SessionLocked(uint8_t clientId);

    Engine& engine_;
    const PacketDataSettings& settings_;
    mutable std::mutex mutex_;
    std::optional<uint16_t> refuseBindings_;
    std::vector<PacketDataBinding> bindings_;
    std::deque<StartRefusal> startRefusals_;
    std::map<uint16_t, uint16_t> refusedMessages_;
    std::map<uint8_t, uint16_t> refusedSettings_; // by family
    std::map<uint8_t, StartRefusal> refusedFamilies_;
    std::map<uint8_t, uint8_t> clientFamily_;     // set by 0x4D
    std::map<uint8_t, PacketDataSession> sessions_;
    std::vector<StartRequest> starts_;
    StoredProfile profile_;
    std::array<uint32_t, 4> counters_;
    std::array<uint32_t, 4> rates_;
    uint32_t nextHandle_ = 0x1001;
};

} // namespace sim::modem::rpx
