// The modem's SIM card: card state, PIN1 and PIN2 with their enable flags, attempt counters and
// PUKs, the five personalization facilities (network, network subset, service provider,
// corporate, SIM), and the ICCID and IMSI files read by the SIM card service.
//
// It answers the device-management PIN messages (service 2; the device service forwards them):
//   0x27 PIN protection  {id, enable, n, PIN}          0x28 verify  {id, n, PIN}
//   0x29 unblock         {id, n, PUK, m, new PIN}      0x2A change  {id, n, old, m, new}
//   0x2B PIN status      -> TLV 0x11 PIN1, 0x12 PIN2: {state, PIN attempts, PUK attempts}
//   0x40 personalization status {facility} -> TLV 0x01 {state, attempts, unblock attempts},
//        followed by lock TLV 0x10 (1 byte) while the facility is active
//   0x41 depersonalize {facility, operation, n, key}   0x42 unblock key {facility, n, key}
// PIN operation answers carry TLV 0x10 {PIN attempts, PUK attempts} behind the result. Errors:
// 12 wrong PIN or key, 35 PUK required, 36 permanently blocked, 82 change of a disabled PIN,
// 25 unknown PIN id or facility, kCardMissingError without a usable card. PIN states: 1 entry
// needed, 2 enabled and verified, 3 disabled, 4 PUK needed, 5 blocked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/modem/rpx.h"

namespace sim::modem
{

enum class CardPresence : uint8_t
{
    Absent,
    Error,
    Present,
};

struct SimPin
{
    std::string code = "1234";
    std::string puk = "12345678";
    bool enabled = true;
    bool verified = false;
    uint8_t attempts = 3;
    uint8_t pukAttempts = 10;
};

struct SimFacility
{
    uint8_t state = 0; // 0 inactive, 1 active, 2 blocked
    std::string key = "12345678";
    std::string unblockKey = "1234567890123456";
    uint8_t attempts = 3;
    uint8_t unblockAttempts = 10;
};

struct SimCardSettings
{
    CardPresence presence = CardPresence::Present;
    SimPin pin1;
    SimPin pin2 = {"5678", "87654321", true, false, 3, 10};
    std::array<SimFacility, 5> facilities{};
    uint16_t statusWord = 0;        // the card status word of the card status TLV
    std::vector<uint8_t> aid = {};  // the application id in the card status TLV
    bool cardPinIsPin1 = false;     // the card-level PIN stands for PIN1
    // Nibble-swapped ICCID 89012345678901234567; IMSI 208100000000001 with its length byte.
    std::vector<uint8_t> iccidFile = {0x98, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0x76};
    std::vector<uint8_t> imsiFile = {0x08, 0x29, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10};
};

// The card a profile describes: its PINs, status word and locked facility, and the ICCID and IMSI
// texts of its device-management settings as the files hold them (nibble-swapped digits; the IMSI
// behind its length byte, with the parity nibble first). Digits only; anything else stays out.
SimCardSettings SimCardSettingsFrom(const RpxSettings& rpx);

constexpr uint16_t kCardMissingError = 3;
constexpr uint8_t kPinStateEntry = 1;
constexpr uint8_t kPinStateVerified = 2;
constexpr uint8_t kPinStateDisabled = 3;
constexpr uint8_t kPinStatePuk = 4;
constexpr uint8_t kPinStateBlocked = 5;

class SimCard
{
  public:
    // Changed is called (outside the card's lock) after every change of card or PIN state.
    using Changed = std::function<void()>;

    explicit SimCard(SimCardSettings settings = {});

    SimCardSettings settings() const;
    void SetSettings(SimCardSettings settings); // raises Changed
    void SetPresence(CardPresence presence);    // raises Changed
    void SetChanged(Changed changed);
    // Scripted error answer for a device-management message id (nullopt clears it).
    void ScriptError(uint16_t messageId, std::optional<uint16_t> error);

    // PIN state code (1..5) of PIN 1 or 2.
    uint8_t PinState(int pin) const;
    // The value of the SIM card service's card status TLV 0x10.
    std::vector<uint8_t> CardStatusValue() const;

    // Answers device-management 0x27-0x2B and 0x40-0x42; false for any other message.
    bool HandleDeviceMessage(const rpx::Request& request, rpx::Reply& reply);

    // The PIN operations as the SIM card service forwards them: Value is the operation's value
    // layout; the answer is {result, error, attempts TLV}. Id is the PIN id (1 or 2).
    struct Outcome
    {
        uint16_t error = 0; // 0 success
        std::vector<rpx::Tlv> tlvs;
    };
    Outcome Verify(uint8_t id, const std::string& pin);
    Outcome Unblock(uint8_t id, const std::string& puk, const std::string& newPin);
    Outcome Protect(uint8_t id, bool enable, const std::string& pin);
    Outcome Change(uint8_t id, const std::string& oldPin, const std::string& newPin);

  private:
    Outcome Operate(uint8_t id, bool unblock, const std::function<Outcome(SimPin&)>& body);
    Outcome AcceptedLocked(SimPin& pin);
    SimPin* PinLocked(uint8_t id);
    uint8_t PinStateLocked(const SimPin& pin) const;
    Outcome WrongPinLocked(SimPin& pin);
    Outcome Attempts(const SimPin& pin, uint16_t error) const;
    void Notify();

    mutable std::mutex mutex_;
    SimCardSettings s_;
    Changed changed_;
    std::map<uint16_t, uint16_t> errors_;
};

} // namespace sim::modem
