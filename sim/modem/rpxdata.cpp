/*
 * Plays the modem's packet data service: it keeps a session per client id and answers from the
 * profile's settings. The engine passes requests to Handle, which applies scripted refusals and
 * then calls the handler for the message. A client may choose an IP family, then starts a session,
 * reads its runtime settings while connected, and stops it with the handle it was given. Tests act
 * from the other side, scripting refusals, ending sessions and raising indications. Both sides
 * share state under mutex_; methods ending in Locked expect the caller to hold it, and indications
 * through the engine are sent after it is released.
 */
#include "sim/modem/rpxdata.h"

#include <algorithm>
#include <cstring>

namespace sim::modem::rpx
{

namespace
{

// TLV types have a meaning only within their message, so numbers repeat: 0x16 is the
// authentication in a start, the second IPv4 DNS server in the runtime settings and the rates in
// an event report.
constexpr uint8_t kBindEndpointTlv = 0x10;
constexpr uint8_t kBindMuxIdTlv = 0x11;
constexpr size_t kBindEndpointSize = 8;
// Packet-service status.
constexpr uint8_t kStatusTlv = 0x01;
constexpr uint8_t kCallEndReasonTlv = 0x10;
constexpr uint8_t kIpFamilyTlv = 0x12;
// Start and stop.
constexpr uint8_t kTechnologyTlv = 0x30;
constexpr uint8_t kAuthenticationTlv = 0x16;
constexpr uint8_t kUserNameTlv = 0x17;
constexpr uint8_t kPasswordTlv = 0x18;
constexpr uint8_t kAccessStringTlv = 0x14;
constexpr uint8_t kStartFamilyTlv = 0x19;
constexpr uint8_t kHandleTlv = 0x01;
// IP family request.
constexpr uint8_t kFamilyTlv = 0x01;
constexpr uint8_t kFamilyV4 = 4;
constexpr uint8_t kFamilyV6 = 6;
// Runtime settings.
constexpr uint8_t kSettingsMaskTlv = 0x10;
constexpr uint32_t kSettingsMtuBit = 0x2000;
// Three bits, 0x0200, 0x0100 and 0x0010. RuntimeSettings tests them together, so any one of them
// brings the whole address group.
constexpr uint32_t kSettingsAddressBits = 0x0310;
constexpr uint8_t kV4Dns1Tlv = 0x15;
constexpr uint8_t kV4Dns2Tlv = 0x16;
constexpr uint8_t kV4AddressTlv = 0x1E;
constexpr uint8_t kV4GatewayTlv = 0x20;
constexpr uint8_t kV4MaskTlv = 0x21;
constexpr uint8_t kV6AddressTlv = 0x25;
constexpr uint8_t kV6GatewayTlv = 0x26;
constexpr uint8_t kV6Dns1Tlv = 0x27;
constexpr uint8_t kV6Dns2Tlv = 0x28;
constexpr uint8_t kMtuTlv = 0x29;
// Sent in place of an IPv4 address to a session that has only IPv6, when the settings ask for this
// marker.
constexpr uint32_t kIpv6OnlyAddress = 0xFFFFFFFF;
// Rates, statistics, event reports, the other single-value answers.
constexpr uint8_t kValueTlv = 0x01;
constexpr uint8_t kStatsMaskTlv = 0x01;
constexpr uint8_t kStatsFirstTlv = 0x10;
constexpr uint8_t kReportRatesTlv = 0x16;
constexpr uint8_t kChangeMaskTlv = 0x10;
constexpr uint8_t kNetworkServiceTlv = 0x10;
// Profiles.
constexpr uint8_t kProfileIdTlv = 0x01;
constexpr uint8_t kProfileNameTlv = 0x10;
constexpr uint8_t kProfileAccessStringTlv = 0x14;
constexpr uint8_t kProfileUserNameTlv = 0x1B;
constexpr uint8_t kProfilePasswordTlv = 0x1C;
constexpr uint8_t kProfileAuthTlv = 0x1D;

// Copies rather than casts, as the offset need not be aligned for a 32-bit read. The value is
// taken in the host's byte order. Nothing is checked here: the caller must know that offset + 4
// bytes exist.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// An IPv4 address (first octet first) as the runtime-settings u32.
uint32_t Ipv4Value(const std::array<uint8_t, 4>& a)
{
    // Octets 255, 255, 255, 0 become 0xFFFFFF00. The casts come before the shifts because a
    // promoted signed int could not hold a first octet of 128 or more shifted by 24.
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

Tlv Text(uint8_t type, const std::string& text)
{
    return {type, std::vector<uint8_t>(text.begin(), text.end())};
}

Tlv Ipv6(uint8_t type, const std::array<uint8_t, 16>& address, std::optional<uint8_t> prefix)
{
    // With a prefix length the value has 17 bytes, without one 16. Addresses and gateways use the
    // first form, DNS servers the second.
    Tlv t{type, std::vector<uint8_t>(address.begin(), address.end())};
    if (prefix)
        t.value.push_back(*prefix);
    return t;
}

// A TLV of the wrong size gives the same result as a missing one, so callers cannot tell them
// apart and fall back to their default.
std::optional<uint8_t> U8Of(const Message& m, uint8_t type)
{
    const Tlv* t = m.Find(type);
    if (t == nullptr || t->value.size() != 1)
        return std::nullopt;
    return t->value[0];
}

// A TLV that is present but empty gives an empty string, not nothing. Start and ModifyProfile rely
// on the difference: empty replaces the stored text, missing leaves it in use.
std::optional<std::string> TextOf(const Message& m, uint8_t type)
{
    const Tlv* t = m.Find(type);
    if (t == nullptr)
        return std::nullopt;
    return std::string(t->value.begin(), t->value.end());
}

} // namespace

PacketDataService::PacketDataService(Engine& engine)
    : engine_(engine), settings_(engine.settings().packetData)
{
    // The profile, counters and rates are working values that start from the settings and change
    // on their own later. They are filled before the service is registered, so the first request
    // finds them ready.
    profile_ = {settings_.profileName, settings_.profileAccessString, settings_.profileUserName,
                settings_.profilePassword, settings_.profileAuth};
    counters_ = settings_.counters;
    rates_ = {settings_.currentTxRate, settings_.currentRxRate, settings_.maxTxRate, settings_.maxRxRate};
    engine.RegisterService(kPacketDataService, [this](const Request& r, Reply& out) { Handle(r, out); });
}

void PacketDataService::RefuseBindings(std::optional<uint16_t> error)
{
    // Stays in force for each well-formed bind until it is called again with nothing.
    std::lock_guard lock(mutex_);
    refuseBindings_ = error;
}

std::vector<PacketDataBinding> PacketDataService::Bindings() const
{
    std::lock_guard lock(mutex_);
    return bindings_;
}

void PacketDataService::RefuseStarts(std::vector<StartRefusal> refusals)
{
    // Replaces whatever is still queued. Each refusal answers one start, unlike those of
    // RefuseFamily, which last until removed.
    std::lock_guard lock(mutex_);
    startRefusals_.assign(refusals.begin(), refusals.end());
}

void PacketDataService::RefuseFamily(uint8_t family, std::optional<StartRefusal> refusal)
{
    std::lock_guard lock(mutex_);
    if (refusal)
        refusedFamilies_[family] = *refusal;
    else
        refusedFamilies_.erase(family);
}

void PacketDataService::RefuseMessage(uint16_t messageId, std::optional<uint16_t> error)
{
    // Handle looks at this before anything else, so a start refused this way is not listed by
    // Starts and uses up no queued refusal.
    std::lock_guard lock(mutex_);
    if (error)
        refusedMessages_[messageId] = *error;
    else
        refusedMessages_.erase(messageId);
}

void PacketDataService::RefuseRuntimeSettings(uint8_t family, std::optional<uint16_t> error)
{
    // The key is the family of the connected session, not something the request names.
    std::lock_guard lock(mutex_);
    if (error)
        refusedSettings_[family] = *error;
    else
        refusedSettings_.erase(family);
}

void PacketDataService::SetCounters(const std::array<uint32_t, 4>& counters)
{
    std::lock_guard lock(mutex_);
    counters_ = counters;
}

void PacketDataService::SetRates(uint32_t currentTx, uint32_t currentRx, uint32_t maxTx, uint32_t maxRx)
{
    std::lock_guard lock(mutex_);
    // The order matters: the channel rates answer sends the four as they stand, and
    // ReportChannelRates takes the first two as the current rates.
    rates_ = {currentTx, currentRx, maxTx, maxRx};
}

PacketDataSession& PacketDataService::SessionLocked(uint8_t clientId)
{
    // The first lookup creates an unconnected session, so a client that only asked for its status
    // has an entry too. The reference must not be used after the lock is released.
    PacketDataSession& s = sessions_[clientId];
    s.clientId = clientId;
    return s;
}

std::vector<Tlv> PacketDataService::StatusTlvsLocked(const PacketDataSession& session, uint8_t status,
                                                     uint8_t reconfiguration,
                                                     std::optional<uint16_t> callEndReason) const
{
    // The family is read from the session, so callers set it before they build these TLVs.
    std::vector<Tlv> tlvs = {Tlv{kStatusTlv, {status, reconfiguration}}};
    if (callEndReason)
        tlvs.push_back(Tlv::U16(kCallEndReasonTlv, *callEndReason));
    tlvs.push_back(Tlv::U8(kIpFamilyTlv, session.family));
    return tlvs;
}

void PacketDataService::Handle(const Request& request, Reply& reply)
{
    const uint16_t id = request.message.id;
    {
        // The block ends before the switch because the handlers lock mutex_ themselves, and
        // locking it twice on one thread would deadlock.
        std::lock_guard lock(mutex_);
        auto refused = refusedMessages_.find(id);
        if (refused != refusedMessages_.end())
        {
            reply.Failure(refused->second);
            return;
        }
    }
    switch (id)
    {
    case BindDataPortMessage:
        Bind(request, reply);
        return;
    case StartNetworkMessage:
        Start(request, reply);
        return;
    case StopNetworkMessage:
        Stop(request, reply);
        return;
    case PacketServiceStatusMessage:
        Status(request, reply);
        return;
    case RuntimeSettingsMessage:
        RuntimeSettings(request, reply);
        return;
    case PacketStatisticsMessage:
        Statistics(request, reply);
        return;
    case ModifyProfileMessage:
        ModifyProfile(request, reply);
        return;
    case SetIpFamilyMessage:
    {
        std::optional<uint8_t> family = U8Of(request.message, kFamilyTlv);
        if (!family || (*family != kFamilyV4 && *family != kFamilyV6))
        {
            reply.Failure(engine_.settings().errors.malformed);
            return;
        }
        std::lock_guard lock(mutex_);
        // Kept as the default for later starts of this client. A session that is already connected
        // keeps its family.
        clientFamily_[request.packet.clientId] = *family;
        reply.Success();
        return;
    }
    case ChannelRatesMessage:
    {
        std::lock_guard lock(mutex_);
        Tlv rates{kValueTlv, {}};
        // The TLV of type 0 is never sent; it only serves to encode the number. Four rates of four
        // bytes give a value of 16 bytes.
        for (uint32_t r : rates_)
        {
            Tlv v = Tlv::U32(0, r);
            rates.value.insert(rates.value.end(), v.value.begin(), v.value.end());
        }
        reply.Success({rates});
        return;
    }
    case ProfileSettingsMessage:
    {
        std::lock_guard lock(mutex_);
        reply.Success({Text(kProfileNameTlv, profile_.name), Text(kProfileAccessStringTlv, profile_.accessString),
                       Text(kProfileUserNameTlv, profile_.userName), Text(kProfilePasswordTlv, profile_.password),
                       Tlv::U8(kProfileAuthTlv, profile_.auth)});
        return;
    }
    case MobileIpModeMessage:
        reply.Success({Tlv::U8(kValueTlv, settings_.mobileIpMode)});
        return;
    case BearerTechnologyMessage:
        reply.Success({Tlv::U8(kValueTlv, settings_.bearerTechnology)});
        return;
    // Acknowledged only: nothing is stored, and the indications of this service do not depend on
    // these requests.
    case DataEventReportMessage:
    case RegisterIndicationsMessage:
    case NetworkServiceMessage:
        reply.Success();
        return;
    default:
        reply.Failure(engine_.settings().errors.unsupported);
        return;
    }
}

void PacketDataService::Bind(const Request& request, Reply& reply)
{
    const Tlv* endpoint = request.message.Find(kBindEndpointTlv);
    const Tlv* mux = request.message.Find(kBindMuxIdTlv);
    // The mux id may be missing, but if present it must be one byte. The endpoint's eight bytes
    // are two 32-bit values, which makes the two reads below valid.
    if (endpoint == nullptr || endpoint->value.size() != kBindEndpointSize || (mux != nullptr && mux->value.size() != 1))
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    std::lock_guard lock(mutex_);
    // Checked after the layout, so a malformed bind gets the malformed error even while bindings
    // are refused. A refused bind is not recorded.
    if (refuseBindings_)
    {
        reply.Failure(*refuseBindings_);
        return;
    }
    PacketDataBinding binding;
    binding.clientId = request.packet.clientId;
    binding.endpointType = Get32(endpoint->value, 0);
    binding.interfaceId = Get32(endpoint->value, 4);
    if (mux != nullptr)
        binding.muxId = mux->value[0];
    // Appended, never replaced: a client that binds again has two entries, and DataMuxId lets the
    // newer one win.
    bindings_.push_back(binding);
    reply.Success();
}

// A refused start: the error, and the call-end reason when the refusal gives one.
static void RefuseStart(Reply& reply, const StartRefusal& refusal)
{
    std::vector<Tlv> tlvs;
    if (refusal.callEndReason)
        tlvs.push_back(Tlv::U16(kCallEndReasonTlv, *refusal.callEndReason));
    reply.Failure(refusal.error, std::move(tlvs));
}

void PacketDataService::Start(const Request& request, Reply& reply)
{
    const Message& m = request.message;
    StartRequest start;
    start.clientId = request.packet.clientId;
    start.technology = U8Of(m, kTechnologyTlv);
    start.authentication = U8Of(m, kAuthenticationTlv);
    start.userName = TextOf(m, kUserNameTlv);
    start.password = TextOf(m, kPasswordTlv);
    start.accessString = TextOf(m, kAccessStringTlv);
    start.family = U8Of(m, kStartFamilyTlv);
    // Only a one-byte family other than 4 or 6 is malformed. A family TLV of another size was read
    // as missing and falls to the default below.
    if (start.family && *start.family != kFamilyV4 && *start.family != kFamilyV6)
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    std::lock_guard lock(mutex_);
    // Recorded before the checks that follow, so Starts also lists the starts that are refused
    // from here on.
    starts_.push_back(start);
    PacketDataSession& session = SessionLocked(start.clientId);
    // A second start leaves the running session and its handle alone, and does not use up a queued
    // refusal.
    if (session.connected)
    {
        reply.Failure(kDataErrorNoEffect);
        return;
    }
    if (!startRefusals_.empty())
    {
        // The reply is built before the pop, because the refusal is passed as a reference into the
        // queue.
        RefuseStart(reply, startRefusals_.front());
        startRefusals_.pop_front();
        return;
    }
    auto configured = clientFamily_.find(start.clientId);
    // The request's own family comes first, then the one set by the IP family message, then IPv4.
    // A client that set 6 and starts without the TLV gets 6; with a TLV of 4 it gets 4.
    const uint8_t family =
        start.family ? *start.family : configured != clientFamily_.end() ? configured->second : kFamilyV4;
    if (auto refused = refusedFamilies_.find(family); refused != refusedFamilies_.end())
    {
        RefuseStart(reply, refused->second);
        return;
    }
    session.family = family;
    session.connected = true;
    // Each start takes the next number, so a stop that still carries the handle of an earlier
    // session does not end the new one.
    session.handle = nextHandle_++;
    // The profile's access string is used only when the request has none; an empty one in the
    // request counts as given.
    session.accessString = start.accessString.value_or(profile_.accessString);
    reply.Success({Tlv::U32(kHandleTlv, session.handle)});
    // The session must be complete by now, as the status TLVs are read from it. They go to the
    // starting client alone.
    reply.Indicate(start.clientId, PacketServiceStatusMessage,
                   StatusTlvsLocked(session, kPacketServiceConnected, 0, std::nullopt));
}

void PacketDataService::Stop(const Request& request, Reply& reply)
{
    const Tlv* handle = request.message.Find(kHandleTlv);
    if (handle == nullptr || handle->value.size() != sizeof(uint32_t))
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    std::lock_guard lock(mutex_);
    PacketDataSession& session = SessionLocked(request.packet.clientId);
    // Both tests are needed: the handle of an ended session is set to 0, and without the first
    // test a request with handle 0 would match it.
    if (!session.connected || session.handle != Get32(handle->value, 0))
    {
        reply.Failure(kDataErrorInvalidHandle);
        return;
    }
    // The entry stays with its family and access string, so SessionOf still finds it, and the
    // indication below can name the family that ended.
    session.connected = false;
    session.handle = 0;
    reply.Success();
    reply.Indicate(session.clientId, PacketServiceStatusMessage,
                   StatusTlvsLocked(session, kPacketServiceDisconnected, 0, kCallEndClientEnded));
}

void PacketDataService::Status(const Request& request, Reply& reply)
{
    std::lock_guard lock(mutex_);
    PacketDataSession& session = SessionLocked(request.packet.clientId);
    // Without a call, the status names the family that a start without its own family TLV would
    // use. A connected session keeps the family it was started with.
    if (!session.connected)
    {
        auto configured = clientFamily_.find(session.clientId);
        session.family = configured != clientFamily_.end() ? configured->second : kFamilyV4;
    }
    reply.Success(StatusTlvsLocked(session, session.connected ? kPacketServiceConnected : kPacketServiceDisconnected,
                                   0, std::nullopt));
}

void PacketDataService::RuntimeSettings(const Request& request, Reply& reply)
{
    const Tlv* maskTlv = request.message.Find(kSettingsMaskTlv);
    if (maskTlv == nullptr || maskTlv->value.size() != sizeof(uint32_t))
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    const uint32_t mask = Get32(maskTlv->value, 0);
    std::lock_guard lock(mutex_);
    PacketDataSession& session = SessionLocked(request.packet.clientId);
    // There are no settings without a call. A client that has not started is refused here whatever
    // its mask says.
    if (!session.connected)
    {
        reply.Failure(kDataErrorOutOfCall);
        return;
    }
    auto refused = refusedSettings_.find(session.family);
    if (refused != refusedSettings_.end())
    {
        reply.Failure(refused->second);
        return;
    }
    const PacketDataSettings& s = settings_;
    std::vector<Tlv> tlvs;
    if ((mask & kSettingsAddressBits) != 0)
    {
        // The session's family decides, not the mask. An IPv4 session also gets the IPv6 group
        // when bothFamiliesOnOneClient is set; an IPv6 session never gets the IPv4 group, at most
        // the marker address.
        bool v4 = session.family == kFamilyV4;
        bool v6 = session.family == kFamilyV6 || s.bothFamiliesOnOneClient;
        if (v4)
        {
            tlvs.push_back(Tlv::U32(kV4AddressTlv, Ipv4Value(s.ipv4Address)));
            tlvs.push_back(Tlv::U32(kV4GatewayTlv, Ipv4Value(s.ipv4Gateway)));
            tlvs.push_back(Tlv::U32(kV4MaskTlv, Ipv4Value(s.ipv4Mask)));
            tlvs.push_back(Tlv::U32(kV4Dns1Tlv, Ipv4Value(s.ipv4Dns1)));
            tlvs.push_back(Tlv::U32(kV4Dns2Tlv, Ipv4Value(s.ipv4Dns2)));
        }
        else if (s.ipv6OnlyMarker)
            tlvs.push_back(Tlv::U32(kV4AddressTlv, kIpv6OnlyAddress));
        if (v6)
        {
            tlvs.push_back(Ipv6(kV6AddressTlv, s.ipv6Address, s.ipv6Prefix));
            tlvs.push_back(Ipv6(kV6GatewayTlv, s.ipv6Gateway, s.ipv6GatewayPrefix));
            tlvs.push_back(Ipv6(kV6Dns1Tlv, s.ipv6Dns1, std::nullopt));
            tlvs.push_back(Ipv6(kV6Dns2Tlv, s.ipv6Dns2, std::nullopt));
        }
    }
    // Independent of the address group: mask 0x2000 brings the MTU alone, 0x2010 brings both. A
    // mask with none of the known bits succeeds with no TLVs.
    if ((mask & kSettingsMtuBit) != 0)
        tlvs.push_back(Tlv::U32(kMtuTlv, s.mtu));
    reply.Success(std::move(tlvs));
}

void PacketDataService::Statistics(const Request& request, Reply& reply)
{
    const Tlv* maskTlv = request.message.Find(kStatsMaskTlv);
    if (maskTlv == nullptr || maskTlv->value.size() != sizeof(uint32_t))
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    const uint32_t mask = Get32(maskTlv->value, 0);
    std::lock_guard lock(mutex_);
    std::vector<Tlv> tlvs;
    // Bit i selects counter i, sent as TLV 0x10 + i. Mask 0x05 brings counter 0 in TLV 0x10 and
    // counter 2 in TLV 0x12; bits above the last counter are ignored.
    for (size_t i = 0; i < counters_.size(); ++i)
        if ((mask & (1u << i)) != 0)
            tlvs.push_back(Tlv::U32(uint8_t(kStatsFirstTlv + i), counters_[i]));
    reply.Success(std::move(tlvs));
}

void PacketDataService::ModifyProfile(const Request& request, Reply& reply)
{
    const Message& m = request.message;
    const Tlv* id = m.Find(kProfileIdTlv);
    // Only the size of the id matters, since there is one stored profile and its value is not
    // read.
    if (id == nullptr || id->value.size() != 2)
    {
        reply.Failure(engine_.settings().errors.malformed);
        return;
    }
    std::lock_guard lock(mutex_);
    // Each field changes only if its TLV is present, and an empty text clears it. A new access
    // string counts from the next start that brings none; running sessions keep theirs.
    if (std::optional<std::string> v = TextOf(m, kProfileNameTlv))
        profile_.name = *v;
    if (std::optional<std::string> v = TextOf(m, kProfileAccessStringTlv))
        profile_.accessString = *v;
    if (std::optional<std::string> v = TextOf(m, kProfileUserNameTlv))
        profile_.userName = *v;
    if (std::optional<std::string> v = TextOf(m, kProfilePasswordTlv))
        profile_.password = *v;
    if (std::optional<uint8_t> v = U8Of(m, kProfileAuthTlv))
        profile_.auth = *v;
    reply.Success();
}

bool PacketDataService::EndSession(uint8_t clientId, uint16_t callEndReason)
{
    std::vector<Tlv> tlvs;
    {
        // The session is changed and its TLVs are built under the lock, then sent without it.
        // Clearing the handle means that a stop the client sends afterwards is refused as an
        // invalid handle.
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(clientId);
        if (it == sessions_.end() || !it->second.connected)
            return false;
        it->second.connected = false;
        it->second.handle = 0;
        tlvs = StatusTlvsLocked(it->second, kPacketServiceDisconnected, 0, callEndReason);
    }
    engine_.Indicate(kPacketDataService, clientId, PacketServiceStatusMessage, std::move(tlvs));
    return true;
}

bool PacketDataService::ReconfigureSession(uint8_t clientId)
{
    std::vector<Tlv> tlvs;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(clientId);
        if (it == sessions_.end() || !it->second.connected)
            return false;
        // The session itself does not change: the client is told it is still connected, with the
        // reconfiguration byte set to 1.
        tlvs = StatusTlvsLocked(it->second, kPacketServiceConnected, 1, std::nullopt);
    }
    engine_.Indicate(kPacketDataService, clientId, PacketServiceStatusMessage, std::move(tlvs));
    return true;
}

void PacketDataService::IndicateIpConfigChange(uint8_t clientId, uint32_t mask)
{
    // No session is looked up, so this goes out even for a client that is not connected.
    engine_.Indicate(kPacketDataService, clientId, IpConfigChangeMessage, {Tlv::U32(kChangeMaskTlv, mask)});
}

void PacketDataService::IndicateNetworkService(uint8_t value)
{
    engine_.Indicate(kPacketDataService, kBroadcastClient, NetworkServiceMessage, {Tlv::U8(kNetworkServiceTlv, value)});
}

void PacketDataService::ReportChannelRates(uint8_t clientId)
{
    Tlv rates{kReportRatesTlv, {}};
    {
        std::lock_guard lock(mutex_);
        // Only the current send and receive rates are reported, 8 bytes against the 16 of the
        // channel rates answer.
        for (size_t i = 0; i < 2; ++i)
        {
            Tlv v = Tlv::U32(0, rates_[i]);
            rates.value.insert(rates.value.end(), v.value.begin(), v.value.end());
        }
    }
    engine_.Indicate(kPacketDataService, clientId, DataEventReportMessage, {rates});
}

void PacketDataService::Restart()
{
    // Forgets what clients have set up, without an indication. The scripted refusals, the profile,
    // the recorded starts and the handle counter stay, so handles go on from where they were.
    std::lock_guard lock(mutex_);
    sessions_.clear();
    clientFamily_.clear();
    bindings_.clear();
}

std::vector<StartRequest> PacketDataService::Starts() const
{
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<PacketDataSession> PacketDataService::Sessions() const
{
    // Sessions that have ended, or were never started, are in the list too; callers must look at
    // connected.
    std::lock_guard lock(mutex_);
    std::vector<PacketDataSession> out;
    for (const auto& [id, s] : sessions_)
        out.push_back(s);
    return out;
}

std::optional<PacketDataSession> PacketDataService::SessionOf(uint8_t clientId) const
{
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(clientId);
    if (it == sessions_.end())
        return std::nullopt;
    return it->second;
}

SessionAddressSet PacketDataService::SessionAddresses() const
{
    std::lock_guard lock(mutex_);
    SessionAddressSet out;
    for (const auto& [id, s] : sessions_)
    {
        // The addresses belong to the service, not to a session, so several sessions of one family
        // give the same result. One IPv4 and one IPv6 client together fill in both.
        if (!s.connected)
            continue;
        if (s.family == kFamilyV4)
            out.ipv4 = settings_.ipv4Address;
        if (s.family == kFamilyV6 || settings_.bothFamiliesOnOneClient)
            out.ipv6 = settings_.ipv6Address;
    }
    return out;
}

std::optional<uint8_t> PacketDataService::DataMuxId() const
{
    // Asked at every uplink transfer: read in place, no copy of the sessions or bindings.
    std::lock_guard lock(mutex_);
    // Stays empty when no session is connected, which lets a binding of any client count below.
    std::optional<uint8_t> connectedClient;
    for (const auto& [id, session] : sessions_)
        if (session.connected)
        {
            connectedClient = session.clientId;
            break;
        }
    // Searches from the newest binding back. With client 1 connected and bindings (1, 0x81), (1,
    // 0x82), (2, 0x83), the result is 0x82; with no session it is 0x83. A connected client without
    // a mux id gives nothing, even if other clients have one.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
        if (it->muxId && (!connectedClient || it->clientId == *connectedClient))
            return it->muxId;
    return std::nullopt;
}

StoredProfile PacketDataService::Profile() const
{
    std::lock_guard lock(mutex_);
    return profile_;
}

} // namespace sim::modem::rpx
