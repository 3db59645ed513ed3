// Fault injection for the USB device model: rules that stall, fail, never answer or unplug on
// chosen control requests and endpoint transfers, fail pipe resets a number of times, and drop,
// cut, corrupt, duplicate or hold encapsulated responses. A rule lets `skip` matching occurrences
// pass, then acts on `count` of them (0: on every one from then on). Rules are checked in the
// order they were added; the first one that acts wins.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/modem/transfer.h"

namespace sim::modem
{

enum class FaultAction : uint8_t
{
    Stall,  // a STALL handshake (USBD_STATUS_STALL_PID); a bulk or interrupt endpoint stays halted
    Fail,   // the transfer completes with the rule's status
    Never,  // the transfer is never answered: it stays pending until the stack cancels it
    Unplug, // the device is surprise-removed as the transfer arrives
};

// Which control requests a rule matches; an unset field matches anything.
struct RequestMatch
{
    std::optional<uint8_t> requestType; // bmRequestType
    std::optional<uint8_t> request;     // bRequest
    std::optional<uint16_t> value;      // wValue
    std::optional<uint16_t> index;      // wIndex: the interface of a class request
    bool Matches(const SetupPacket& setup) const;
};

struct ControlFault
{
    RequestMatch match;
    FaultAction action = FaultAction::Stall;
    USBD_STATUS status = USBD_STATUS_STALL_PID; // for Fail
    uint32_t skip = 0;
    uint32_t count = 1;
};

struct EndpointFault
{
    uint8_t endpoint = 0; // address with the direction bit
    FaultAction action = FaultAction::Fail;
    USBD_STATUS status = USBD_STATUS_XACT_ERROR; // for Fail
    uint32_t skip = 0;
    uint32_t count = 1;
    // IN endpoints: act on a transfer even while nothing is queued for it. Otherwise the rule
    // hits the next transfer that would receive data (the data stays queued).
    bool whenIdle = false;
};

enum class ResponseAction : uint8_t
{
    Drop,      // the response is lost (no RESPONSE_AVAILABLE either)
    Truncate,  // only the first `length` bytes are queued
    Corrupt,   // byte `offset` is XORed with `mask`
    Duplicate, // queued and announced twice
    Hold,      // kept back until ReleaseHeldResponses
};

struct ResponseFault
{
    std::optional<uint16_t> interfaceNumber;
    ResponseAction action = ResponseAction::Drop;
    size_t length = 0;
    size_t offset = 0;
    uint8_t mask = 0xFF;
    uint32_t skip = 0;
    uint32_t count = 1;
};

// The rules of one device. Not thread-safe: the device calls it under its own lock.
class FaultPlan
{
  public:
    void Add(const ControlFault& rule) { control_.push_back({rule, rule.skip, rule.count}); }
    void Add(const EndpointFault& rule) { endpoint_.push_back({rule, rule.skip, rule.count}); }
    void Add(const ResponseFault& rule) { response_.push_back({rule, rule.skip, rule.count}); }
    // The next `failures` resets of the endpoint fail with `status`.
    void FailResets(uint8_t endpoint, uint32_t failures, USBD_STATUS status = USBD_STATUS_STALL_PID);
    void Clear();

    // Each call is one occurrence: the rule that acts, if any.
    std::optional<ControlFault> OnControl(const SetupPacket& setup);
    std::optional<EndpointFault> OnEndpoint(uint8_t endpoint, bool hasData);
    std::optional<ResponseFault> OnResponse(uint16_t interfaceNumber);
    std::optional<USBD_STATUS> OnReset(uint8_t endpoint);

  private:
    template <typename Rule> struct Armed
    {
        Rule rule;
        uint32_t skip;
        uint32_t remaining; // 0 with rule.count 0: unlimited
        bool exhausted() const { return rule.count != 0 && remaining == 0; }
        // Counts one matching occurrence; true when the rule acts on it.
        bool Take()
        {
            if (exhausted())
                return false;
            if (skip > 0)
            {
                --skip;
                return false;
            }
            if (rule.count != 0)
                --remaining;
            return true;
        }
    };
    struct ResetRule
    {
        uint8_t endpoint;
        uint32_t failures;
        USBD_STATUS status;
    };

    std::vector<Armed<ControlFault>> control_;
    std::vector<Armed<EndpointFault>> endpoint_;
    std::vector<Armed<ResponseFault>> response_;
    std::vector<ResetRule> resets_;
};

} // namespace sim::modem
