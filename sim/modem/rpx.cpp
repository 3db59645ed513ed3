// RPX codec and request dispatch.
#include "sim/modem/rpx.h"

#include <cstdio>

#include "sim/kernel/not_traced.h"

namespace sim::modem::rpx
{

namespace
{

constexpr size_t kRequestLogLimit = 1024;

uint16_t Get16(std::span<const uint8_t> b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Patch16(std::vector<uint8_t>& out, size_t at, uint16_t v)
{
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}

// A refusal's detail text. Formatting says nothing about the parse's decisions: the fuzz build
// leaves it untraced (out of line, or the traced caller would trace it inlined).
[[gnu::noinline]] SIM_NOT_TRACED std::string WantGot(size_t want, size_t got)
{
    return "want " + std::to_string(want) + ", got " + std::to_string(got);
}

[[gnu::noinline]] SIM_NOT_TRACED std::string DeclaredGot(size_t declared, size_t got)
{
    return "declared " + std::to_string(declared) + ", got " + std::to_string(got);
}

[[gnu::noinline]] SIM_NOT_TRACED std::string TypeText(uint8_t type)
{
    return "type " + std::to_string(type);
}

[[gnu::noinline]] SIM_NOT_TRACED std::string TlvWantGot(uint8_t type, size_t want, size_t got)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", type);
    return "TLV " + std::string(hex) + ": " + WantGot(want, got);
}

// How many whole TLVs lie in bytes [start, end), so that their list is made in one allocation
// (the parse's own walk decides what is malformed; the count only stops where it would). Out of
// line, like BuiltSize: inlined, its untraced loop would be traced as part of the parse.
[[gnu::noinline]] SIM_NOT_TRACED size_t CountTlvs(std::span<const uint8_t> bytes, size_t start, size_t end)
{
    size_t count = 0;
    for (size_t at = start; end - at >= kTlvHeaderSize; ++count)
    {
        const size_t length = Get16(bytes, at + 1);
        if (end - at - kTlvHeaderSize < length)
            break;
        at += kTlvHeaderSize + length;
    }
    return count;
}

// The size of the message Build makes of p, so that it is built in one allocation.
[[gnu::noinline]] SIM_NOT_TRACED size_t BuiltSize(const Packet& p)
{
    size_t size = kEnvelopeSize + ServiceHeaderSize(p.service);
    for (const Message& m : p.messages)
    {
        size += kMessageHeaderSize;
        for (const Tlv& t : m.tlvs)
            size += kTlvHeaderSize + t.value.size();
    }
    return size;
}

} // namespace

const Tlv* Message::Find(uint8_t type) const
{
    for (const Tlv& t : tlvs)
    {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

const char* Describe(ParseError error)
{
    switch (error)
    {
    case ParseError::None:
        return "well-formed";
    case ParseError::TruncatedEnvelope:
        return "truncated envelope";
    case ParseError::BadInterfaceType:
        return "interface type is not 1";
    case ParseError::LengthMismatch:
        return "length field does not match the message";
    case ParseError::TruncatedServiceHeader:
        return "truncated service header";
    case ParseError::TruncatedMessageHeader:
        return "truncated message header";
    case ParseError::TlvsPastEnd:
        return "TLV length runs past the end";
    case ParseError::TruncatedTlvHeader:
        return "truncated TLV header";
    case ParseError::TlvValuePastEnd:
        return "TLV value runs past its message";
    case ParseError::TrailingBytes:
        return "bytes after the last message";
    }
    return "unknown";
}

ParseResult Parse(std::span<const uint8_t> bytes)
{
    ParseResult r;
    auto fail = [&](ParseError e, std::string detail)
    {
        r.error = e;
        r.detail = std::move(detail);
        return std::move(r); // r is not used again: its packet is moved, not copied
    };
    if (bytes.size() < kEnvelopeSize)
        return fail(ParseError::TruncatedEnvelope, WantGot(kEnvelopeSize, bytes.size()));
    if (bytes[0] != kInterfaceType)
        return fail(ParseError::BadInterfaceType, TypeText(bytes[0]));
    const size_t declared = Get16(bytes, 1);
    if (declared + 1 != bytes.size())
    {
        return fail(ParseError::LengthMismatch, DeclaredGot(declared + 1, bytes.size()));
    }
    Packet& p = r.packet;
    p.envelopeFlags = bytes[3];
    p.service = bytes[4];
    p.clientId = bytes[5];
    const size_t header = ServiceHeaderSize(p.service);
    if (bytes.size() < kEnvelopeSize + header)
    {
        return fail(ParseError::TruncatedServiceHeader, WantGot(kEnvelopeSize + header, bytes.size()));
    }
    p.controlFlags = bytes[6];
    p.transactionId = p.service == kControlService ? bytes[7] : Get16(bytes, 7);
    r.headerValid = true;

    size_t pos = kEnvelopeSize + header;
    do
    {
        if (bytes.size() - pos < kMessageHeaderSize)
        {
            return fail(ParseError::TruncatedMessageHeader, WantGot(pos + kMessageHeaderSize, bytes.size()));
        }
        Message m;
        m.id = Get16(bytes, pos);
        r.firstMessageId = true;
        const size_t tlvLength = Get16(bytes, pos + 2);
        const size_t start = pos + kMessageHeaderSize;
        if (bytes.size() - start < tlvLength)
        {
            p.messages.push_back({m.id, {}});
            return fail(ParseError::TlvsPastEnd, WantGot(start + tlvLength, bytes.size()));
        }
        const size_t end = start + tlvLength;
        m.tlvs.reserve(CountTlvs(bytes, start, end));
        size_t at = start;
        while (at < end)
        {
            if (end - at < kTlvHeaderSize)
            {
                p.messages.push_back({m.id, {}});
                return fail(ParseError::TruncatedTlvHeader, WantGot(kTlvHeaderSize, end - at));
            }
            Tlv t;
            t.type = bytes[at];
            const size_t length = Get16(bytes, at + 1);
            if (end - at - kTlvHeaderSize < length)
            {
                p.messages.push_back({m.id, {}});
                return fail(ParseError::TlvValuePastEnd, TlvWantGot(t.type, length, end - at - kTlvHeaderSize));
            }
            t.value.assign(bytes.begin() + at + kTlvHeaderSize, bytes.begin() + at + kTlvHeaderSize + length);
            m.tlvs.push_back(std::move(t));
            at += kTlvHeaderSize + length;
        }
        p.messages.push_back(std::move(m));
        pos = end;
    } while (p.compound() && pos < bytes.size());
    if (pos != bytes.size())
        return fail(ParseError::TrailingBytes, WantGot(pos, bytes.size()));
    return r;
}

std::vector<uint8_t> Build(const Packet& p)
{
    std::vector<uint8_t> out;
    out.reserve(BuiltSize(p));
    out.insert(out.end(), {kInterfaceType, 0, 0, p.envelopeFlags, p.service, p.clientId, p.controlFlags});
    if (p.service == kControlService)
    {
        out.push_back(uint8_t(p.transactionId));
    }
    else
    {
        Put16(out, p.transactionId);
    }
    for (const Message& m : p.messages)
    {
        Put16(out, m.id);
        const size_t lengthAt = out.size();
        Put16(out, 0);
        for (const Tlv& t : m.tlvs)
        {
            if (t.value.size() > 0xFFFF)
                return {};
            out.push_back(t.type);
            Put16(out, uint16_t(t.value.size()));
            out.insert(out.end(), t.value.begin(), t.value.end());
        }
        const size_t tlvLength = out.size() - lengthAt - 2;
        if (tlvLength > 0xFFFF)
            return {};
        Patch16(out, lengthAt, uint16_t(tlvLength));
    }
    if (out.size() - 1 > 0xFFFF)
        return {};
    Patch16(out, 1, uint16_t(out.size() - 1));
    return out;
}

std::vector<uint8_t> BuildIndication(uint8_t service, uint8_t clientId, uint16_t messageId,
                                     std::vector<Tlv> tlvs)
{
    Packet p;
    p.envelopeFlags = kFlagsFromModem;
    p.service = service;
    p.clientId = clientId;
    p.controlFlags = ControlFlagsOf(service, MessageType::Indication);
    p.transactionId = 0;
    p.messages.push_back({messageId, std::move(tlvs)});
    return Build(p);
}

// ---- Reply.

void Reply::Respond(uint16_t result, uint16_t error, std::vector<Tlv> tlvs)
{
    Packet p;
    p.envelopeFlags = kFlagsFromModem;
    p.service = request_.packet.service;
    p.clientId = request_.packet.clientId;
    p.controlFlags = ControlFlagsOf(p.service, MessageType::Response);
    p.transactionId = request_.packet.transactionId;
    Message m{request_.message.id, {}};
    m.tlvs.reserve(1 + tlvs.size());
    m.tlvs.push_back(Tlv::Result(result, error));
    for (Tlv& t : tlvs)
        m.tlvs.push_back(std::move(t));
    p.messages.push_back(std::move(m));
    out_.push_back({false, 0, Build(p)});
}

void Reply::Indicate(uint8_t clientId, uint16_t messageId, std::vector<Tlv> tlvs)
{
    out_.push_back(
        {true, clientId, BuildIndication(request_.packet.service, clientId, messageId, std::move(tlvs))});
}

void Reply::Raw(std::vector<uint8_t> bytes)
{
    out_.push_back({false, 0, std::move(bytes)});
}

// ---- Engine.

Engine::Engine(RpxSettings settings) : settings_(std::move(settings)), logLimit_(kRequestLogLimit) {}

void Engine::SetSink(Sink sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void Engine::SetClientCheck(ClientCheck check)
{
    std::lock_guard lock(mutex_);
    clientCheck_ = std::move(check);
}

void Engine::RegisterService(uint8_t service, ServiceHandler handler)
{
    std::lock_guard lock(mutex_);
    services_[service] = std::move(handler);
}

void Engine::BindClient(uint8_t service, uint8_t clientId, uint16_t interfaceNumber)
{
    std::lock_guard lock(mutex_);
    routes_[{service, clientId}] = interfaceNumber;
    interfaces_.insert(interfaceNumber);
}

void Engine::UnbindClient(uint8_t service, uint8_t clientId)
{
    std::lock_guard lock(mutex_);
    routes_.erase({service, clientId});
}

std::vector<uint16_t> Engine::RouteLocked(uint8_t service, uint8_t clientId)
{
    if (clientId == kBroadcastClient || service == kControlService)
    {
        return {interfaces_.begin(), interfaces_.end()};
    }
    auto it = routes_.find({service, clientId});
    if (it == routes_.end())
        return {};
    return {it->second};
}

std::vector<uint8_t> Engine::MalformedAnswer(const ParseResult& parsed) const
{
    Packet p;
    p.envelopeFlags = kFlagsFromModem;
    p.service = parsed.packet.service;
    p.clientId = parsed.packet.clientId;
    p.controlFlags = ControlFlagsOf(p.service, MessageType::Response);
    p.transactionId = parsed.packet.transactionId;
    const uint16_t id =
        parsed.firstMessageId && !parsed.packet.messages.empty() ? parsed.packet.messages[0].id : 0;
    p.messages.push_back({id, {Tlv::Result(kResultFailure, settings_.errors.malformed)}});
    return Build(p);
}

void Engine::Emit(std::vector<Routed>& routed)
{
    if (routed.empty())
        return;
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (!sink)
        return;
    for (Routed& r : routed)
        sink(r.interfaceNumber, std::move(r.bytes));
}

std::vector<std::vector<uint8_t>> Engine::HandleCommand(uint16_t interfaceNumber,
                                                        std::span<const uint8_t> command)
{
    std::vector<std::vector<uint8_t>> local;
    ParseResult parsed = Parse(command);
    if (!parsed.ok() || parsed.packet.type() != MessageType::Request)
    {
        std::lock_guard lock(mutex_);
        ++counters_.malformed;
        if (settings_.malformed == MalformedPolicy::Answer && parsed.headerValid)
        {
            ++counters_.malformedAnswered;
            ++counters_.responses;
            local.push_back(MalformedAnswer(parsed));
        }
        return local;
    }
    const Packet& packet = parsed.packet;
    ServiceHandler handler;
    bool clientOk = true;
    {
        std::lock_guard lock(mutex_);
        interfaces_.insert(interfaceNumber);
        if (logLimit_ != 0)
        {
            log_.push_back({interfaceNumber, packet});
            if (log_.size() > logLimit_)
                log_.pop_front();
        }
        auto it = services_.find(packet.service);
        if (it != services_.end())
            handler = it->second;
        if (packet.service != kControlService && clientCheck_)
            clientOk = clientCheck_(packet.service, packet.clientId);
        if (!handler)
            ++counters_.unknownService;
        else if (!clientOk)
            ++counters_.badClient;
        else
            counters_.requests += packet.messages.size();
    }

    std::vector<Routed> routed;
    std::unique_lock serial(dispatch_);
    for (const Message& message : packet.messages)
    {
        Request request{interfaceNumber, packet, message};
        Reply reply(request);
        if (!handler)
        {
            reply.Failure(settings_.errors.invalidService);
        }
        else if (!clientOk)
        {
            reply.Failure(settings_.errors.invalidClientId);
        }
        else
        {
            handler(request, reply);
        }
        std::lock_guard lock(mutex_);
        for (Reply::Out& out : reply.out_)
        {
            if (!out.indication)
            {
                ++counters_.responses;
                local.push_back(std::move(out.bytes));
                continue;
            }
            ++counters_.indications;
            std::vector<uint16_t> targets = RouteLocked(packet.service, out.clientId);
            if (targets.empty())
                ++counters_.undeliverable;
            for (uint16_t target : targets)
            {
                if (target == interfaceNumber)
                {
                    local.push_back(out.bytes);
                }
                else
                {
                    routed.push_back({target, out.bytes});
                }
            }
        }
    }
    serial.unlock();
    Emit(routed);
    return local;
}

void Engine::Indicate(uint8_t service, uint8_t clientId, uint16_t messageId, std::vector<Tlv> tlvs)
{
    std::vector<uint8_t> bytes = BuildIndication(service, clientId, messageId, std::move(tlvs));
    std::vector<Routed> routed;
    {
        std::lock_guard lock(mutex_);
        ++counters_.indications;
        std::vector<uint16_t> targets = RouteLocked(service, clientId);
        if (targets.empty())
            ++counters_.undeliverable;
        for (uint16_t target : targets)
            routed.push_back({target, bytes});
    }
    Emit(routed);
}

EngineCounters Engine::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<LoggedRequest> Engine::RequestLog() const
{
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

void Engine::SetRequestLogLimit(size_t limit)
{
    std::lock_guard lock(mutex_);
    logLimit_ = limit;
    while (log_.size() > logLimit_)
        log_.pop_front();
}

void Engine::Reset()
{
    std::lock_guard lock(mutex_);
    routes_.clear();
    interfaces_.clear();
    counters_ = {};
    log_.clear();
}

} // namespace sim::modem::rpx
