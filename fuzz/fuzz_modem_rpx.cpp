// Fuzzes the modem's RPX side: the message parser, and the engine with its control service
// taking a sequence of encapsulated commands on several interfaces (so client ids granted by
// one command are live for the next).
//
// Input: one options byte (bit 0: malformed requests are dropped instead of answered), then
// records {u8 interface (low two bits), u16 length (little-endian), command bytes}; a record
// running past the end takes what is left, and fewer than three bytes left end the input; records
// past the 12th are ignored (room for more clients than a service may hold, and a request after).
//
// Held besides not crashing: a message the parser accepts builds back into one that parses to
// the same packet, and everything the modem sends parses, comes from the modem and is a response
// or an indication.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"

namespace {

namespace rpx = sim::modem::rpx;

constexpr uint8_t kOptionDropMalformed = 0x01;
constexpr uint8_t kInterfaceMask = 0x03;
constexpr size_t kRecordHeaderSize = 3;
constexpr size_t kMaxRecords = 12;
// A service other than control, served by a stand-in handler so the engine's dispatch, client
// checks and indication routing run for the non-control transaction id layout too.
constexpr uint8_t kOtherService = 0x01;
constexpr uint16_t kIndicateMessage = 0x0001;
constexpr uint8_t kEchoTlv = 0x10;

[[noreturn]] void Fail(const char* what, std::span<const uint8_t> bytes)
{
    std::fprintf(stderr, "fuzz_modem_rpx: %s\nbytes:", what);
    for (uint8_t b : bytes)
        std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
    std::abort();
}

void CheckRoundTrip(std::span<const uint8_t> command)
{
    const rpx::ParseResult parsed = rpx::Parse(command);
    if (!parsed.ok())
    {
        if (rpx::Describe(parsed.error) == nullptr)
            Fail("a parse error without a description", command);
        return;
    }
    const std::vector<uint8_t> built = rpx::Build(parsed.packet);
    if (built.empty())
        Fail("an accepted message does not build again", command);
    const rpx::ParseResult again = rpx::Parse(built);
    if (!again.ok() || !(again.packet == parsed.packet))
        Fail("an accepted message does not round-trip", command);
}

void CheckFromModem(std::span<const uint8_t> message, std::span<const uint8_t> command)
{
    const rpx::ParseResult parsed = rpx::Parse(message);
    if (!parsed.ok())
        Fail("the modem sent a message that does not parse", message);
    const rpx::MessageType type = parsed.packet.type();
    if (parsed.packet.envelopeFlags != rpx::kFlagsFromModem ||
        (type != rpx::MessageType::Response && type != rpx::MessageType::Indication))
        Fail("the modem sent something that is not its response or indication", command);
    if (type == rpx::MessageType::Response)
    {
        for (const rpx::Message& m : parsed.packet.messages)
        {
            const rpx::Tlv* result = m.Find(rpx::kResultTlv);
            if (!result || result->value.size() != 4)
                Fail("a response without its result TLV", command);
        }
    }
}

// One engine with its control service per malformed-request policy, made once: making them (the
// settings copy, the handlers, the service's tables) was most of a short input's cost. Each input
// starts from the state a new pair has: Reset puts back the client ids, routes, interfaces heard
// from, counters and data format an input changed. The request log is off: nothing reads it.
struct Modem
{
    explicit Modem(const sim::modem::RpxSettings& settings) : engine(settings), control(engine)
    {
        engine.SetRequestLogLimit(0);
        engine.SetSink([this](uint16_t, std::vector<uint8_t> message) { sunk.push_back(std::move(message)); });
        engine.RegisterService(kOtherService, [](const rpx::Request& request, rpx::Reply& reply) {
            std::vector<rpx::Tlv> echo;
            if (const rpx::Tlv* tlv = request.message.Find(kEchoTlv))
                echo.push_back(*tlv);
            if (request.message.id == kIndicateMessage)
                reply.Indicate(request.packet.clientId, request.message.id, echo);
            reply.Success(std::move(echo));
        });
    }
    void Reset()
    {
        control.Reset();
        engine.Reset();
        sunk.clear();
    }
    rpx::Engine engine;
    rpx::ControlService control;
    std::vector<std::vector<uint8_t>> sunk;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static Modem* const answering = new Modem(sim::modem::BuiltInProfile().rpx);
    static Modem* const dropping = [] {
        sim::modem::RpxSettings settings = answering->engine.settings();
        settings.malformed = sim::modem::MalformedPolicy::Drop;
        return new Modem(settings);
    }();
    Modem& modem = (data[0] & kOptionDropMalformed) != 0 ? *dropping : *answering;
    rpx::Engine& engine = modem.engine;
    std::vector<std::vector<uint8_t>>& sunk = modem.sunk;

    size_t at = 1;
    for (size_t n = 0; n < kMaxRecords && size - at >= kRecordHeaderSize; ++n)
    {
        const uint16_t interfaceNumber = data[at] & kInterfaceMask;
        const size_t length =
            std::min<size_t>(size_t(data[at + 1]) | size_t(data[at + 2]) << 8, size - at - kRecordHeaderSize);
        const std::span<const uint8_t> command(data + at + kRecordHeaderSize, length);
        at += kRecordHeaderSize + length;

        CheckRoundTrip(command);
        for (const std::vector<uint8_t>& answer : engine.HandleCommand(interfaceNumber, command))
            CheckFromModem(answer, command);
        for (const std::vector<uint8_t>& message : sunk)
            CheckFromModem(message, command);
        sunk.clear();
    }
    modem.Reset();
    return 0;
}
