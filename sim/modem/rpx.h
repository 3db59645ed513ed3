// The modem's side of RPX, the control protocol carried whole in CDC encapsulated commands and
// responses: the message codec and the engine that dispatches requests to services.
//
// Wire format (multi-byte fields little-endian):
//   envelope, 6 bytes:  interface type 0x01, u16 length (total - 1), flags (0x00 from the host,
//                       0x80 from the modem), service, client id (0xFF: broadcast)
//   service header:     control flags (bit 0 compound; bits 1-2 type: 0 request, 1 response,
//                       2 indication), transaction id (one byte for the control service 0, u16
//                       for every other service). The control service has no compound messages:
//                       its control flags carry the type in bits 0-1.
//   message:            u16 message id, u16 TLV length, TLVs {u8 type, u16 length, value}
// A compound message (control flag bit 0) carries further messages behind the first one's TLVs.
// Every response message begins with the result TLV 0x02 {u16 result, u16 error}.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/profile.h"

namespace sim::modem::rpx
{

constexpr uint8_t kInterfaceType = 0x01;
constexpr size_t kEnvelopeSize = 6;
constexpr uint8_t kFlagsFromHost = 0x00;
constexpr uint8_t kFlagsFromModem = 0x80;
constexpr uint8_t kBroadcastClient = 0xFF;
constexpr uint8_t kControlService = 0x00;
constexpr uint8_t kCompoundFlag = 0x01;
constexpr uint8_t kTypeShift = 1;
constexpr uint8_t kTypeMask = 0x06;
constexpr uint8_t kControlServiceTypeMask = 0x03; // the control service's type bits
constexpr size_t kMessageHeaderSize = 4; // message id, TLV length
constexpr size_t kTlvHeaderSize = 3;
constexpr uint8_t kResultTlv = 0x02;
constexpr uint16_t kResultSuccess = 0;
constexpr uint16_t kResultFailure = 1;

enum class MessageType : uint8_t
{
    Request = 0,
    Response = 1,
    Indication = 2,
    Reserved = 3
};

// Service header size after the envelope: control flags plus the transaction id.
constexpr size_t ServiceHeaderSize(uint8_t service)
{
    return service == kControlService ? 2 : 3;
}

struct Tlv
{
    uint8_t type = 0;
    std::vector<uint8_t> value;

    static Tlv U8(uint8_t type, uint8_t v) { return {type, {v}}; }
    static Tlv U16(uint8_t type, uint16_t v) { return {type, {uint8_t(v), uint8_t(v >> 8)}}; }
    static Tlv U32(uint8_t type, uint32_t v)
    {
        return {type, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
    }
    static Tlv Result(uint16_t result, uint16_t error)
    {
        return {kResultTlv, {uint8_t(result), uint8_t(result >> 8), uint8_t(error), uint8_t(error >> 8)}};
    }
    bool operator==(const Tlv&) const = default;
};

struct Message
{
    uint16_t id = 0;
    std::vector<Tlv> tlvs;
    const Tlv* Find(uint8_t type) const;
    bool operator==(const Message&) const = default;
};

struct Packet
{
    uint8_t envelopeFlags = kFlagsFromHost;
    uint8_t service = 0;
    uint8_t clientId = 0;
    uint8_t controlFlags = 0;
    uint16_t transactionId = 0; // only the low byte travels for the control service
    std::vector<Message> messages;

    MessageType type() const
    {
        if (service == kControlService)
            return MessageType(controlFlags & kControlServiceTypeMask);
        return MessageType((controlFlags & kTypeMask) >> kTypeShift);
    }
    bool compound() const { return service != kControlService && (controlFlags & kCompoundFlag) != 0; }
    bool operator==(const Packet&) const = default;
};

constexpr uint8_t ControlFlags(MessageType type, bool compound = false)
{
    return uint8_t(uint8_t(type) << kTypeShift | (compound ? kCompoundFlag : 0));
}

// The control flags of a single message of `service` (the control service's own layout for 0).
constexpr uint8_t ControlFlagsOf(uint8_t service, MessageType type)
{
    return service == kControlService ? uint8_t(type) : ControlFlags(type);
}

enum class ParseError : uint8_t
{
    None,
    TruncatedEnvelope,      // fewer than 6 bytes
    BadInterfaceType,       // byte 0 is not 0x01
    LengthMismatch,         // the length field does not match the bytes received
    TruncatedServiceHeader, // no room for control flags and transaction id
    TruncatedMessageHeader, // no room for message id and TLV length
    TlvsPastEnd,            // the TLV length runs past the end of the message
    TruncatedTlvHeader,     // fewer than 3 bytes left for a TLV header
    TlvValuePastEnd,        // a TLV's length runs past its message's TLV area
    TrailingBytes,          // bytes after the last message
};
const char* Describe(ParseError error);

struct ParseResult
{
    Packet packet;
    ParseError error = ParseError::None;
    std::string detail;          // "want 6, got 3"
    bool headerValid = false;    // envelope and service header were read (packet.service ... valid)
    bool firstMessageId = false; // the first message id was read (packet.messages[0].id valid)
    bool ok() const { return error == ParseError::None; }
};

// Checks every length before reading; never reads past `bytes`.
ParseResult Parse(std::span<const uint8_t> bytes);

// The message bytes, lengths computed from the contents. Fails (empty result) only when the
// message would not fit its 16-bit length fields.
std::vector<uint8_t> Build(const Packet& packet);

// A request as a service handler sees it.
struct Request
{
    uint16_t interfaceNumber = 0;
    const Packet& packet;
    const Message& message;
};

// What a service handler answers. Responses echo the request's service, client id, transaction
// id and message id; indications go to a client of the same service or broadcast.
class Reply
{
  public:
    void Respond(uint16_t result, uint16_t error, std::vector<Tlv> tlvs = {});
    void Success(std::vector<Tlv> tlvs = {}) { Respond(kResultSuccess, 0, std::move(tlvs)); }
    void Failure(uint16_t error, std::vector<Tlv> tlvs = {})
    {
        Respond(kResultFailure, error, std::move(tlvs));
    }
    void Indicate(uint8_t clientId, uint16_t messageId, std::vector<Tlv> tlvs);
    // Exact bytes queued on the request's interface (scripted and malformed answers).
    void Raw(std::vector<uint8_t> bytes);

  private:
    friend class Engine;
    struct Out
    {
        bool indication = false;
        uint8_t clientId = 0; // indications
        std::vector<uint8_t> bytes;
    };
    Reply(const Request& request) : request_(request) {}
    const Request& request_;
    std::vector<Out> out_;
};

using ServiceHandler = std::function<void(const Request&, Reply&)>;

struct EngineCounters
{
    uint64_t requests = 0; // well-formed requests dispatched to a service
    uint64_t responses = 0;
    uint64_t indications = 0;
    uint64_t malformed = 0; // requests that failed to parse or were not requests
    uint64_t malformedAnswered = 0;
    uint64_t unknownService = 0;
    uint64_t badClient = 0;     // requests carrying a client id the modem did not grant
    uint64_t undeliverable = 0; // indications for a client with no known interface
};

struct LoggedRequest
{
    uint16_t interfaceNumber = 0;
    Packet packet; // decoded
};

class Engine
{
  public:
    // Messages raised outside a request (indications) are handed to the sink for the interface.
    using Sink = std::function<void(uint16_t interfaceNumber, std::vector<uint8_t> message)>;
    // Whether a client id of a service is live; requests of other clients are refused.
    using ClientCheck = std::function<bool(uint8_t service, uint8_t clientId)>;

    explicit Engine(RpxSettings settings);

    const RpxSettings& settings() const { return settings_; }
    void SetSink(Sink sink);
    void SetClientCheck(ClientCheck check);
    void RegisterService(uint8_t service, ServiceHandler handler);
    // Remembers that a client of a service talks on an interface (indications to it go there).
    void BindClient(uint8_t service, uint8_t clientId, uint16_t interfaceNumber);
    void UnbindClient(uint8_t service, uint8_t clientId);

    // One encapsulated command received on an interface: parse, dispatch, answer. Returns the
    // messages to queue on that interface, in order; messages for other interfaces go to the sink.
    std::vector<std::vector<uint8_t>> HandleCommand(uint16_t interfaceNumber,
                                                    std::span<const uint8_t> command);

    // An unsolicited indication of `service` to `clientId`, on the interface the client was bound
    // to; broadcast (0xFF) goes to every interface that has sent a request.
    void Indicate(uint8_t service, uint8_t clientId, uint16_t messageId, std::vector<Tlv> tlvs);

    EngineCounters counters() const;
    std::vector<LoggedRequest> RequestLog() const; // the last 1024 well-formed requests (or the limit set)
    // How many requests the log keeps (0: none); a shorter limit drops the oldest at once.
    void SetRequestLogLimit(size_t limit);

    // Forgets what requests taught the engine: the client routes, the interfaces heard from, the
    // counters and the request log. Settings, sink, client check, services and the log limit stay,
    // so it answers as a new engine set up the same way.
    void Reset();

  private:
    struct Routed
    {
        uint16_t interfaceNumber;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint16_t> RouteLocked(uint8_t service, uint8_t clientId);
    std::vector<uint8_t> MalformedAnswer(const ParseResult& parsed) const;
    void Emit(std::vector<Routed>& routed);

    const RpxSettings settings_;
    std::recursive_mutex dispatch_; // one request at a time through the services
    mutable std::mutex mutex_;
    Sink sink_;
    ClientCheck clientCheck_;
    std::map<uint8_t, ServiceHandler> services_;
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> routes_;
    std::set<uint16_t> interfaces_;
    EngineCounters counters_;
    std::deque<LoggedRequest> log_;
    size_t logLimit_;
};

// Builds an indication of a service from the modem.
std::vector<uint8_t> BuildIndication(uint8_t service, uint8_t clientId, uint16_t messageId,
                                     std::vector<Tlv> tlvs);

} // namespace sim::modem::rpx
