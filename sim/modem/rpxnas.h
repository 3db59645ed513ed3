// The firmware's network-access service (RPX service 3): the networks it can see, the serving
// registration, the home network, scans, automatic and manual registration, packet attach, event
// reports and signal thresholds, in the two dialects the service version selects.
//
// Dialects. A service version of 1.8 or later (2.0 included) speaks system information: 0x4D is
// answered, 0x33 selects a network, and 0x4E reports changes once the client asked for it with
// 0x03 TLV 0x18 = 1. Older versions answer 0x4D and 0x33 with the unsupported error. The serving-
// system messages 0x24 and 0x22 are answered in both; 0x24 reports changes until 0x03 TLV 0x13 = 0.
//
// Requests (TLV values little-endian) and answers, after the result TLV:
//   0x02 set event report      0x10 {u8 on, u8 n, n x s8 dBm thresholds}, 0x12 u8 reject reports
//                              -> result only
//   0x03 register indications  0x13 u8 serving-system ind., 0x18 u8 system-information ind.
//   0x20 signal strength       -> 0x01 {s8 dBm, u8 radio}
//   0x21 scan                  -> 0x10 {u16 n, n x {u16 MCC, u16 MNC, u8 status, u8 len, name}}
//                                 (status bits: 0 serving, 2 home, 4 forbidden, 6 preferred),
//                                 0x11 {u16 n, n x {u16 MCC, u16 MNC, u8 radio}}
//   0x22 register              0x01 u8 (1 automatic, 2 manual), 0x10 {u16 MCC, u16 MNC, u8 radio}
//   0x23 attach / detach       0x10 u8 (1 attach, 2 detach)
//   0x24 serving system        -> 0x01 {u8 registration, u8 CS attach, u8 PS attach, u8 network
//                                 type, u8 n, n x radio}, 0x10 u8 roaming (0 roaming, 1 home),
//                                 0x11 {u8 n, n x data capability}, 0x12 {u16 MCC, u16 MNC, u8 len,
//                                 name} (3GPP)
//   0x25 home network          -> 0x01 {u16 MCC, u16 MNC, u8 len, name}, 0x10 u16 system id (3GPP2)
//   0x2A technology preference 0x01 {u16 preference, u8 duration}
//   0x31 RF band information   -> 0x01 {u8 n, n x {u8 radio, u16 band, u16 channel}}
//   0x33 system selection      0x11 u16 mode preference, 0x16 {u8 manual, u16 MCC, u16 MNC};
//                              or the service domain: 0x17 u8 0, 0x18 u32 (3 attach, 4 detach)
//   0x44 network name          0x01 {u16 MCC, u16 MNC} -> 0x10 {u8 enc, u8 len, name (service
//                                 provider), u8 enc, u16 0, u8 len, long name, u8 enc, u16 0, u8
//                                 len, short name}; an unknown network gets errorNotFound
//   0x4D system information    -> service-status TLVs 0x10..0x14 {u8 status (2 available), 0, 0},
//                                 per-technology system TLVs 0x15..0x19 / 0x24 (see rpxnas.cpp)
// Indications: 0x24 as the answer of 0x24 (without the result TLV), 0x4E as the answer of 0x4D,
// 0x02 event report {0x12: u8 0, u16 reject cause} when the network refuses a registration, and
// {0x10: s8 dBm, u8 radio} when the signal crosses a threshold the host set.
//
// A registration or attach changes the serving state after the profile's delay, in the machine's
// simulated time (a kernel timer; without a running kernel or with delay 0 at once), and the
// change is reported by the indications that are switched on. Tests can script each message id
// (drop, error, extra TLVs), change the state directly, and raise the indications.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem::rpx
{

constexpr uint8_t kNetworkAccessService = 0x03;

enum NetworkMessage : uint16_t
{
    NetEventReportMessage = 0x02,
    NetRegisterIndicationsMessage = 0x03,
    NetSignalStrengthMessage = 0x20,
    NetScanMessage = 0x21,
    NetRegisterMessage = 0x22,
    NetAttachDetachMessage = 0x23,
    NetServingSystemMessage = 0x24,
    NetHomeNetworkMessage = 0x25,
    NetTechPreferenceMessage = 0x2A,
    NetRfBandInfoMessage = 0x31,
    NetSystemSelectionMessage = 0x33,
    NetPlmnNameMessage = 0x44,
    NetSystemInfoMessage = 0x4D,
    NetSystemInfoIndication = 0x4E,
};

// Registration codes of 0x24 TLV 0x01.
enum class Registration : uint8_t
{
    NotRegistered = 0,
    Registered = 1,
    Searching = 2,
    Denied = 3,
    Unknown = 4,
};

// Where the state the service reports stands.
struct ServingState
{
    Registration registration = Registration::Registered;
    std::optional<size_t> network; // index into NetworkAccessSettings::networks
    uint8_t radio = 5;             // radio interface in use
    bool roaming = false;
    bool csAttached = true;
    bool psAttached = true;
    bool operator==(const ServingState&) const = default;
};

// Per message id: what the service does with its requests.
struct NetworkScript
{
    bool drop = false;             // never answered
    std::optional<uint16_t> error; // answered with this error, no TLVs
    std::vector<Tlv> extra;        // appended behind the usual TLVs
    uint32_t count = 0;            // 0: every request; else this many, then the script ends
};

struct NetworkCounters
{
    std::map<uint16_t, uint32_t> requests; // per message id
    uint32_t indications = 0;              // 0x24 and 0x4E raised
    uint32_t registrations = 0;            // register / system-selection requests accepted
};

// One automatic or manual registration as the service last accepted it.
struct RegisterRequest
{
    bool manual = false;
    uint16_t mcc = 0;
    uint16_t mnc = 0;
    uint8_t radio = 0; // 0x22 radio interface, or the 0x33 mode preference
    uint16_t message = 0;
    bool operator==(const RegisterRequest&) const = default;
};

class NetworkAccessService
{
  public:
    // Registers service 3 with the engine. The service version comes from the engine's settings.
    explicit NetworkAccessService(Engine& engine);
    ~NetworkAccessService();
    NetworkAccessService(const NetworkAccessService&) = delete;
    NetworkAccessService& operator=(const NetworkAccessService&) = delete;

    // True when the reported service version selects the system-information dialect.
    bool SystemInformation() const;

    ServingState serving() const;
    // Replaces the serving state and reports it like a change of the network's.
    void SetServing(ServingState state);
    std::vector<NetworkEntry> networks() const;
    void SetNetworks(std::vector<NetworkEntry> networks);
    void Script(uint16_t messageId, NetworkScript script);
    void ClearScripts();
    // Raises the indications that are switched on with the current state, now.
    void IndicateServing();

    std::optional<RegisterRequest> LastRegister() const;
    std::optional<uint16_t> TechPreference() const;
    bool ServingIndicationsOn() const;
    bool SystemInfoIndicationsOn() const;
    std::vector<int8_t> SignalThresholds() const;
    // Whether the last 0x02 switched the threshold reports on.
    bool SignalReportsOn() const;
    // The signal the radio receives (nothing: no signal at all, radio 0). A change that crosses one
    // of the host's thresholds while its reports are on raises indication 0x02 {0x10: s8 dBm,
    // u8 radio}.
    void SetSignal(std::optional<int8_t> dbm);
    std::optional<int8_t> Signal() const;
    NetworkCounters counters() const;

  private:
    class Delay;
    void Handle(const Request& request, Reply& reply);
    void Register(const Request& request, Reply& reply);
    void SystemSelection(const Request& request, Reply& reply);
    void AttachDetach(const Request& request, Reply& reply);
    // A packet attach (true) or detach, from 0x23 or the service-domain form of 0x33.
    void ChangePacketDomain(const Request& request, Reply& reply, bool attach);
    void PlmnName(const Request& request, Reply& reply);
    // Registration towards `target` (none: automatic) on `radio`; answers and schedules the change.
    void Select(const Request& request, Reply& reply, std::optional<size_t> target, uint8_t radio,
                RegisterRequest accepted);
    // Moves the pending change into the serving state and reports it (the timer or at once).
    void ApplyPending();
    void Schedule(ServingState next, std::optional<uint16_t> rejectCause);
    std::vector<Tlv> ServingTlvs() const;
    std::vector<Tlv> SystemInfoTlvs() const;
    std::vector<Tlv> ScanTlvs() const;
    std::vector<Tlv> HomeTlvs() const;
    std::optional<size_t> FindNetwork(uint16_t mcc, uint16_t mnc) const;
    std::optional<size_t> HomeNetwork() const;
    // The indications of the current state (mutex_ held).
    void CollectIndications(std::vector<std::pair<uint16_t, std::vector<Tlv>>>& out) const;
    void Emit(const std::vector<std::pair<uint16_t, std::vector<Tlv>>>& out, std::optional<uint16_t> reject);

    Engine& engine_;
    const RpxSettings& settings_;
    mutable std::mutex mutex_;
    std::vector<NetworkEntry> networks_;
    ServingState serving_;
    std::map<uint16_t, NetworkScript> scripts_;
    std::optional<RegisterRequest> lastRegister_;
    std::optional<uint16_t> techPreference_;
    bool servingIndications_ = true;
    bool systemInfoIndications_ = false;
    std::vector<int8_t> thresholds_;
    bool signalReports_ = false;
    std::optional<int8_t> signal_; // set from the profile's signalDbm
    uint8_t indicationClient_ = kBroadcastClient; // the client that last registered
    std::optional<ServingState> pending_;
    std::optional<uint16_t> pendingReject_;
    NetworkCounters counters_;
    std::unique_ptr<Delay> delay_;
};

} // namespace sim::modem::rpx
