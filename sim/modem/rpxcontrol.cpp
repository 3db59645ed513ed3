// The control service of the modem's firmware.
#include "sim/modem/rpxcontrol.h"

#include <algorithm>

namespace sim::modem::rpx
{

ControlService::ControlService(Engine& engine) : engine_(engine)
{
    engine_.RegisterService(kControlService,
                            [this](const Request& request, Reply& reply) { Handle(request, reply); });
    // The engine's check ends in IsClient, which takes mutex_. The methods here therefore let go
    // of mutex_ before they call Indicate, BindClient or UnbindClient; calling them under the lock
    // could deadlock.
    engine_.SetClientCheck([this](uint8_t service, uint8_t clientId) { return IsClient(service, clientId); });
}

bool ControlService::Offers(uint8_t service) const
{
    const auto& services = engine_.settings().services;
    return std::any_of(services.begin(), services.end(),
                       [&](const ServiceVersion& v) { return v.service == service; });
}

std::vector<uint8_t> ControlService::Clients(uint8_t service) const
{
    std::lock_guard lock(mutex_);
    auto it = clients_.find(service);
    if (it == clients_.end())
        return {};
    // The ids come out in ascending order, since the set is sorted.
    return {it->second.begin(), it->second.end()};
}

bool ControlService::IsClient(uint8_t service, uint8_t clientId) const
{
    std::lock_guard lock(mutex_);
    auto it = clients_.find(service);
    return it != clients_.end() && it->second.count(clientId) != 0;
}

DataFormat ControlService::Granted() const
{
    std::lock_guard lock(mutex_);
    return granted_;
}

uint32_t ControlService::Syncs() const
{
    std::lock_guard lock(mutex_);
    return syncs_;
}

void ControlService::Revoke(uint8_t service, uint8_t clientId)
{
    {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(service);
        // An id that is not held ends here, so revoking twice sends one indication only.
        if (it == clients_.end() || it->second.erase(clientId) == 0)
            return;
        // clients_ and interfaceOf_ must change together under one lock: an entry left here would
        // let ReleaseInterfaceClients release an id that was already gone.
        interfaceOf_.erase({service, clientId});
    }
    // The id is already forgotten when the indication goes out, so anyone who reacts by asking
    // IsClient gets false.
    engine_.Indicate(kControlService, kBroadcastClient, ClientRevokedIndication,
                     {Tlv{kControlTlvMain, {service, clientId}}});
    engine_.UnbindClient(service, clientId);
}

void ControlService::ReportInvalidClient(uint8_t service, uint8_t clientId)
{
    // Nothing is looked up or changed here, so a test can report an id that was never granted, or
    // one that stays valid.
    engine_.Indicate(kControlService, kBroadcastClient, InvalidClientIndication,
                     {Tlv{kControlTlvMain, {service, clientId}}});
}

void ControlService::Restart()
{
    std::map<uint8_t, std::set<uint8_t>> old;
    {
        std::lock_guard lock(mutex_);
        // Swapping moves the ids out in one step, so the engine can be called for each of them
        // without the lock while new requests already see an empty table.
        old.swap(clients_);
        interfaceOf_.clear();
        // The sync count and the script survive a restart; only Reset clears the count.
        granted_ = {};
    }
    for (const auto& [service, ids] : old)
    {
        for (uint8_t id : ids)
            engine_.UnbindClient(service, id);
    }
    // Sent after the routes are unbound, so a host that asks for new ids on seeing it does not
    // have them unbound by the loop above.
    engine_.Indicate(kControlService, kBroadcastClient, Sync, {});
}

size_t ControlService::ReleaseInterfaceClients(uint16_t interfaceNumber)
{
    std::vector<std::pair<uint8_t, uint8_t>> released;
    {
        std::lock_guard lock(mutex_);
        // The loop header has no increment because erase already returns the next entry; only the
        // branch that keeps an entry steps on.
        for (auto it = interfaceOf_.begin(); it != interfaceOf_.end();)
        {
            if (it->second != interfaceNumber)
            {
                ++it;
                continue;
            }
            released.push_back(it->first);
            // The service's set may become empty but stays in clients_, which Clients and IsClient
            // treat the same as no entry.
            clients_[it->first.first].erase(it->first.second);
            it = interfaceOf_.erase(it);
        }
    }
    for (const auto& [service, id] : released)
        engine_.UnbindClient(service, id);
    return released.size();
}

std::optional<uint16_t> ControlService::InterfaceOf(uint8_t service, uint8_t clientId) const
{
    std::lock_guard lock(mutex_);
    auto it = interfaceOf_.find({service, clientId});
    if (it == interfaceOf_.end())
        return std::nullopt;
    return it->second;
}

void ControlService::Reset()
{
    std::lock_guard lock(mutex_);
    clients_.clear();
    interfaceOf_.clear();
    granted_ = {};
    syncs_ = 0;
}

void ControlService::SetScript(Script script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void ControlService::Handle(const Request& request, Reply& reply)
{
    Script script;
    {
        // The script is copied under the lock and run without it, so it may call SetScript,
        // Clients or Revoke itself.
        std::lock_guard lock(mutex_);
        script = script_;
    }
    // A script that returns true must have filled in the reply, as nothing below runs, not even
    // the sync count.
    if (script && script(request, reply))
        return;
    const RpxSettings& settings = engine_.settings();
    const Message& m = request.message;
    const Tlv* main = m.Find(kControlTlvMain);
    switch (m.id)
    {
    case SetInstance:
    {
        if (!main || main->value.size() != 1)
            return reply.Failure(settings.errors.malformed);
        // With a base of 100, index 2 is answered with 102. The sum is cut to 16 bits.
        return reply.Success({Tlv::U16(kControlTlvMain, uint16_t(settings.instanceIdBase + main->value[0]))});
    }
    case GetVersionInfo:
    {
        // A count byte, then five bytes per service with the numbers low byte first: service 3 at
        // version 1.60 is {3, 1, 0, 60, 0}. Two services make a value of 11 bytes.
        Tlv list{kControlTlvMain, {uint8_t(settings.services.size())}};
        for (const ServiceVersion& v : settings.services)
        {
            list.value.insert(list.value.end(), {v.service, uint8_t(v.major), uint8_t(v.major >> 8),
                                                 uint8_t(v.minor), uint8_t(v.minor >> 8)});
        }
        std::vector<Tlv> tlvs{std::move(list)};
        if (!settings.versionLabel.empty() || !settings.addenda.empty())
        {
            // The length byte and the bytes copied must agree, so a longer label is cut to 255
            // bytes for both. An empty label with addenda still writes a length of 0, which keeps
            // the addenda count in its place.
            const size_t labelLength = std::min<size_t>(settings.versionLabel.size(), kMaxLabelLength);
            Tlv label{kVersionLabelTlv, {uint8_t(labelLength)}};
            label.value.insert(label.value.end(), settings.versionLabel.begin(),
                               settings.versionLabel.begin() + labelLength);
            label.value.push_back(uint8_t(settings.addenda.size()));
            for (const ServiceVersion& v : settings.addenda)
            {
                label.value.insert(label.value.end(), {v.service, uint8_t(v.major), uint8_t(v.major >> 8),
                                                       uint8_t(v.minor), uint8_t(v.minor >> 8)});
            }
            tlvs.push_back(std::move(label));
        }
        return reply.Success(std::move(tlvs));
    }
    case GetClientId:
    {
        if (!main || main->value.size() != 1)
            return reply.Failure(settings.errors.malformed);
        const uint8_t service = main->value[0];
        // Service 0 has no client ids to grant, even if the profile lists it. The refusal echoes
        // the service with id 0.
        if (service == kControlService || !Offers(service))
        {
            return reply.Failure(settings.errors.invalidService, {Tlv{kControlTlvMain, {service, 0}}});
        }
        uint8_t granted = 0;
        {
            std::lock_guard lock(mutex_);
            std::set<uint8_t>& ids = clients_[service];
            if (ids.size() < settings.clientLimit)
            {
                // The lowest free id is granted: with 1, 2 and 4 taken it is 3. A released id can
                // thus be granted again at once.
                for (unsigned id = kFirstClientId; id <= kLastClientId; ++id)
                {
                    if (!ids.count(uint8_t(id)))
                    {
                        granted = uint8_t(id);
                        ids.insert(granted);
                        // This is the record by which ReleaseInterfaceClients later finds the id.
                        interfaceOf_[{service, granted}] = request.interfaceNumber;
                        break;
                    }
                }
            }
        }
        // Ids start at 1, so 0 can mean that nothing was granted, either because the profile's
        // limit is reached or because each id is taken.
        if (granted == 0)
            return reply.Failure(settings.errors.noClientIds, {Tlv{kControlTlvMain, {service, 0}}});
        engine_.BindClient(service, granted, request.interfaceNumber);
        return reply.Success({Tlv{kControlTlvMain, {service, granted}}});
    }
    case ReleaseClientId:
    {
        if (!main || main->value.size() != 2)
            return reply.Failure(settings.errors.malformed);
        const uint8_t service = main->value[0];
        const uint8_t id = main->value[1];
        bool released;
        {
            std::lock_guard lock(mutex_);
            auto it = clients_.find(service);
            // The find result is tested before it is used, and erase tells whether the id was
            // held. A second release of the same id is therefore refused and does not unbind
            // again.
            released = it != clients_.end() && it->second.erase(id) != 0;
            if (released)
                interfaceOf_.erase({service, id});
        }
        if (!released)
            return reply.Failure(settings.errors.invalidClientId, {Tlv{kControlTlvMain, {service, id}}});
        engine_.UnbindClient(service, id);
        return reply.Success({Tlv{kControlTlvMain, {service, id}}});
    }
    case SetDataFormat:
    {
        if (!main || main->value.size() != 1)
            return reply.Failure(settings.errors.malformed);
        const Framings& can = settings.framings;
        DataFormat format;
        const Tlv* link = m.Find(kFormatLinkProtocolTlv);
        const Tlv* uplink = m.Find(kFormatUplinkTlpTlv);
        const Tlv* downlink = m.Find(kFormatDownlinkTlpTlv);
        // An option is granted only when the host asks for it and the profile can do it. A missing
        // or wrongly sized optional TLV counts as not asked, not as malformed. Raw IP is asked for
        // as 3, bytes {3, 0}, but granted as 2.
        format.rawIp = link && link->value.size() == 2 &&
                       (link->value[0] | link->value[1] << 8) == kLinkRawIpWanted && can.rawIp;
        format.uplinkTlp = uplink && uplink->value.size() == 1 && uplink->value[0] == 1 && can.uplinkTlp;
        format.downlinkTlp =
            downlink && downlink->value.size() == 1 && downlink->value[0] == 1 && can.downlinkTlp;
        format.qosHeader = main->value[0] == 1 && can.qosHeader;
        {
            std::lock_guard lock(mutex_);
            // The whole format is replaced, so an option left out of this request is lost even if
            // an earlier one was granted it.
            granted_ = format;
        }
        std::vector<Tlv> tlvs = {Tlv::U16(kFormatLinkProtocolTlv, format.rawIp ? kLinkRawIp : kLinkEthernet),
                                 Tlv::U8(kFormatUplinkTlpTlv, format.uplinkTlp ? 1 : 0),
                                 Tlv::U8(kFormatQosTlv, format.qosHeader ? 1 : 0)};
        // The presence of the TLV decides, not its value: a host that asked for 0 gets an answer
        // too.
        if (downlink)
            tlvs.push_back(Tlv::U8(kFormatDownlinkTlpTlv, format.downlinkTlp ? 1 : 0));
        return reply.Success(std::move(tlvs));
    }
    case Sync:
    {
        {
            std::lock_guard lock(mutex_);
            // Counted before the profile's error is applied, so refused syncs are included.
            ++syncs_;
        }
        if (settings.syncError != 0)
            return reply.Failure(settings.syncError);
        return reply.Success();
    }
    default:
        return reply.Failure(settings.errors.unsupported);
    }
}

} // namespace sim::modem::rpx
