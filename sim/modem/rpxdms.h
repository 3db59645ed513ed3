// The firmware's device-management service (RPX service 2): the identity answers, the host power
// state message, the capabilities, the ready state (activation, card, ICCID), the operating mode
// and the event reports.
//
// Requests carry no TLVs unless said; every answer begins with the result TLV, then:
//   0x01 set event report    request TLVs 0x10..0x16 (u8 1 = report it; 0x12 the PIN states)
//                            -> result only
//   0x20 capabilities        0x01 {u32 max tx, u32 max rx, u8 voice, u8 SIM capability, u8 n,
//                            n radio-interface codes}
//   0x21 manufacturer        0x01 text
//   0x22 model               0x01 text
//   0x23 revision            0x01 revision text, 0x11 carrier id (hex text; bits 16-23 the carrier)
//   0x24 subscriber numbers  0x01 MSISDN, 0x10 MIN, 0x11 IMSI
//   0x25 serial numbers      0x10 ESN, 0x11 IMEI, 0x12 MEID
//   0x2C hardware revision   0x01 text
//   0x2D operating mode      0x01 u8 mode, 0x11 u8 hardware restriction (1 = radio switch off)
//   0x2E set operating mode  request 0x01 u8 mode; passed on to the data-format service (which
//                            keeps the low-power count), then the mode is the current one
//   0x31 activation state    0x01 u16 (0 = not activated)
//   0x3C ICCID               0x01 text
//   0x43 IMSI                0x01 text
//   0x44 card state          0x01 u8 (0 ready, 1 PIN needed, 2 absent, 0xFF error)
//   0x45 band capability     0x01 u64 band mask
//   0x6010 host power state  request 0x01 u8 state (0..6)  -> result only
// The PIN messages (0x26-0x2B, 0x40-0x42) go to the PIN handler the modem installs (its SIM
// card); without one they are not answered.
//
// Event report indication 0x01, to the client that asked for reports (only the kinds it asked
// for, and only when the state changes): 0x11 PIN1 {state, verify left, unblock left}, 0x13
// activation {u16}, 0x14 operating mode {u8}, 0x15 card state {u8}, 0x16 wireless disable {u8}.
//
// Texts and states come from the profile's DeviceManagementSettings (an empty text leaves its TLV
// out) and can be changed at run time. Tests can script each message id: drop its answers, answer
// with an error (the usual TLVs still follow), or append further TLVs.
#pragma once

#include <cstdint>
#include <functional>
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
    DevEventReportMessage = 0x01, // also the event report indication
    DevCapabilitiesMessage = 0x20,
    DevOperatingModeMessage = 0x2D,
    DevActivationStateMessage = 0x31,
    DevIccidMessage = 0x3C,
    DevCardStateMessage = 0x44,
    DevBandCapabilityMessage = 0x45,
};

// Event report TLVs: the kinds of report a client asks for in 0x01 and the TLVs of the
// indication carry the same type, except the PIN states, which 0x12 asks for and 0x11 (PIN1) and
// 0x12 (PIN2) report.
enum DeviceReport : uint8_t
{
    DevReportPin1 = 0x11,
    DevReportPin2 = 0x12,
    DevReportActivation = 0x13,
    DevReportOperatingMode = 0x14,
    DevReportCardState = 0x15,
    DevReportWirelessDisable = 0x16,
};

// Whether a device-management message id is one of the PIN messages the SIM card answers.
constexpr bool IsDevicePinMessage(uint16_t id)
{
    return (id >= 0x26 && id <= 0x2B) || (id >= 0x40 && id <= 0x42);
}

// Answers a PIN message; false when it did not take it (then it stays unanswered).
using DevicePinHandler = std::function<bool(const Request&, Reply&)>;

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

    // The PIN messages' handler (the modem's SIM card); an empty one leaves them unanswered.
    void SetPinHandler(DevicePinHandler handler);

    // Run-time state changes; each raises an event report when the reporting client asked for
    // that kind and the value changed.
    uint8_t OperatingMode() const;
    void SetOperatingMode(uint8_t mode);
    void SetHardwareRadioOff(bool off); // reported as wireless disable
    void SetActivationState(uint16_t state);
    void SetCardState(uint8_t state);
    // The PIN1 state as the SIM card reports it (1 entry needed .. 5 blocked), with its counters.
    void ReportPin1(uint8_t state, uint8_t verifyLeft, uint8_t unblockLeft);
    // Any event report, as given, to the reporting client (or broadcast when none asked).
    void RaiseEventReport(std::vector<Tlv> tlvs);
    // The kinds of report the client asked for (request TLV types of its last 0x01 with value 1).
    std::vector<uint8_t> ReportsOn() const;
    uint8_t ReportingClient() const; // 0: none asked

  private:
    void Handle(const Request& request, Reply& reply);
    std::vector<Tlv> IdentityTlvs(uint16_t messageId) const;
    void HostStateRequest(const Request& request, Reply& reply, const DeviceScript& script);
    void SetEventReport(const Request& request, Reply& reply);
    void SetMode(const Request& request, Reply& reply, const DeviceScript& script);
    // The event report of one change, when its kind is asked for; empty otherwise. Holds mutex_.
    std::vector<Tlv> ReportLocked(uint8_t kind, Tlv tlv) const;
    void Send(std::vector<Tlv> tlvs); // without mutex_
    // Runs apply under mutex_; when it reports a change, the report of kind goes out.
    void Change(uint8_t kind, const std::function<bool()>& apply, Tlv tlv);

    Engine& engine_;
    const RpxSettings& settings_;
    DataFormatService& dataFormat_;
    mutable std::mutex mutex_;
    DeviceManagementSettings identity_;
    std::map<uint16_t, DeviceScript> scripts_;
    std::optional<uint8_t> hostState_;
    DeviceCounters counters_;
    DevicePinHandler pinHandler_;
    uint8_t operatingMode_ = 0;
    uint8_t reportingClient_ = 0;
    std::vector<uint8_t> reportsOn_;
};

} // namespace sim::modem::rpx
