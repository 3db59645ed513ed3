// The short-message service: storages, service centre, reports, sends and deliveries.
#include "sim/modem/rpxsms.h"

#include <algorithm>

namespace sim::modem::rpx
{

namespace
{

// TLV types are local to a message: 0x10 carries the report switch, an index or a tag depending on
// the request, so each use has its own constant.
constexpr uint8_t kValueTlv = 0x01;
constexpr uint8_t kReportTlv = 0x10;  // 0x01
constexpr uint8_t kIndexTlv = 0x10;   // 0x24
constexpr uint8_t kTagTlv = 0x11;     // 0x24
constexpr uint8_t kListTagTlv = 0x10; // 0x31
constexpr uint8_t kNewMessageTlv = 0x10;
constexpr uint16_t kProtocolModeWanted = 25;
constexpr size_t kSlotSize = 5;     // u8 storage, u32 index
constexpr size_t kSendHeader = 3;   // u8 format, u16 length
constexpr size_t kAddressMax = 20;  // characters of a service-centre address

// Little-endian: the bytes 02 01 00 00 give 258. There is no range check here, so the caller must
// have made sure that at + 4 bytes exist. Each byte is widened before the shift, since a promoted
// int could overflow at bit 31.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

ShortMessageService::ShortMessageService(Engine& engine)
    : engine_(engine), settings_(engine.settings()), serviceCentre_(engine.settings().sms.serviceCentre)
{
    // The storages get their size before the handler is registered, because each slot check
    // compares against these sizes.
    for (size_t s = 0; s < storages_.size(); ++s)
        storages_[s].resize(settings_.sms.storageSize[s]);
    // The handler keeps a plain pointer to this object, so the object has to stay in place for as
    // long as the engine can dispatch requests to it.
    engine_.RegisterService(kShortMessageService, [this](const Request& request, Reply& reply) { Handle(request, reply); });
}

std::optional<std::pair<uint8_t, uint32_t>> ShortMessageService::Deliver(std::vector<uint8_t> bytes, uint8_t format)
{
    std::optional<std::pair<uint8_t, uint32_t>> slot;
    bool report = false;
    uint8_t client = kBroadcastClient;
    {
        std::lock_guard lock(mutex_);
        // The outer loop ends once a slot is found. This matters because the bytes have been moved
        // into that slot and cannot be stored a second time.
        for (uint8_t s = 0; s < storages_.size() && !slot; ++s)
            for (uint32_t i = 0; i < storages_[s].size(); ++i)
                if (!storages_[s][i])
                {
                    storages_[s][i] = StoredMessage{SmsTag::Unread, format, std::move(bytes)};
                    slot = {s, i};
                    break;
                }
        // The report decision and its client are copied under the lock, so the indication below
        // can be sent after the lock is released. The mutex is not recursive, and a request
        // handled during the indication would need it.
        report = slot && reports_;
        client = reportClient_;
    }
    if (report)
    {
        // The value is the storage byte followed by the index in little-endian order: storage 1,
        // index 2 becomes 01 02 00 00 00.
        Tlv where{kNewMessageTlv, {slot->first}};
        Put32(where.value, slot->second);
        engine_.Indicate(kShortMessageService, client, SmsEventReportMessage, {where});
    }
    return slot;
}

void ShortMessageService::Store(uint8_t storage, uint32_t index, StoredMessage message)
{
    std::lock_guard lock(mutex_);
    // A position outside the storages is ignored without notice, while a message already in the
    // slot is overwritten.
    if (storage < storages_.size() && index < storages_[storage].size())
        storages_[storage][index] = std::move(message);
}

std::optional<StoredMessage> ShortMessageService::Stored(uint8_t storage, uint32_t index) const
{
    std::lock_guard lock(mutex_);
    // Nothing is returned both for a position that does not exist and for an empty slot, so a
    // caller cannot tell the two apart.
    if (storage >= storages_.size() || index >= storages_[storage].size())
        return std::nullopt;
    return storages_[storage][index];
}

size_t ShortMessageService::Count(uint8_t storage) const
{
    std::lock_guard lock(mutex_);
    if (storage >= storages_.size())
        return 0;
    return size_t(std::count_if(storages_[storage].begin(), storages_[storage].end(),
                                [](const auto& m) { return m.has_value(); }));
}

void ShortMessageService::SetStorageSize(uint8_t storage, uint32_t size)
{
    std::lock_guard lock(mutex_);
    // Growing adds empty slots at the end, and the messages already stored keep their index.
    if (storage < storages_.size())
        storages_[storage].resize(size);
}

std::vector<SentMessage> ShortMessageService::Sent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

std::string ShortMessageService::ServiceCentre() const
{
    std::lock_guard lock(mutex_);
    return serviceCentre_;
}

bool ShortMessageService::ReportsOn() const
{
    std::lock_guard lock(mutex_);
    return reports_;
}

void ShortMessageService::Script(uint16_t messageId, ShortMessageScript script)
{
    std::lock_guard lock(mutex_);
    // A new script replaces the earlier one for the same id, including what was left of its count.
    scripts_[messageId] = script;
}

uint32_t ShortMessageService::Requests(uint16_t messageId) const
{
    std::lock_guard lock(mutex_);
    // A lookup by find adds no entry for an id that was never requested, which operator[] would do
    // and a const method could not.
    auto it = requests_.find(messageId);
    return it == requests_.end() ? 0 : it->second;
}

// The {storage, u32 index} at the start of a TLV of at least 5 + extra bytes. False with the error
// to answer when it names no slot.
bool ShortMessageService::Slot(const Tlv* tlv, size_t extra, uint8_t& storage, uint32_t& index, uint16_t& error) const
{
    // Runs with the mutex held by Handle. The size test comes before the bytes are read; extra
    // covers fields after the slot, such as the one tag byte of the modify request. On success
    // error is left untouched, and the modify request relies on that.
    if (tlv == nullptr || tlv->value.size() < kSlotSize + extra || tlv->value[0] >= storages_.size())
    {
        error = kSmsErrorInvalidArgument;
        return false;
    }
    storage = tlv->value[0];
    index = Get32(tlv->value, 1);
    if (index >= storages_[storage].size())
    {
        error = kSmsErrorInvalidIndex;
        return false;
    }
    if (!storages_[storage][index])
    {
        error = kSmsErrorNoMessage;
        return false;
    }
    return true;
}

// 0x31: the messages of a storage, by tag when one is given.
void ShortMessageService::List(const Request& request, Reply& reply)
{
    const Tlv* which = request.message.Find(kValueTlv);
    if (which == nullptr || which->value.size() != 1 || which->value[0] >= storages_.size())
    {
        reply.Failure(kSmsErrorInvalidArgument);
        return;
    }
    const Tlv* tag = request.message.Find(kListTagTlv);
    const auto& storage = storages_[which->value[0]];
    Tlv list{kValueTlv, {}};
    uint32_t n = 0;
    // The entries are gathered apart from the list because their number has to precede them. Two
    // matching messages give 4 + 2 * 5 = 14 bytes.
    std::vector<uint8_t> entries;
    for (uint32_t i = 0; i < storage.size(); ++i)
    {
        // A tag TLV without a value filters nothing here, so the list then holds each message in
        // the storage.
        if (!storage[i] || (tag != nullptr && !tag->value.empty() && uint8_t(storage[i]->tag) != tag->value[0]))
            continue;
        ++n;
        Put32(entries, i);
        entries.push_back(uint8_t(storage[i]->tag));
    }
    Put32(list.value, n);
    list.value.insert(list.value.end(), entries.begin(), entries.end());
    reply.Success({list});
}

// 0x24: one message, the messages of a tag, or the whole storage.
void ShortMessageService::Delete(const Request& request, Reply& reply)
{
    const Tlv* which = request.message.Find(kValueTlv);
    if (which == nullptr || which->value.size() != 1 || which->value[0] >= storages_.size())
    {
        reply.Failure(kSmsErrorInvalidArgument);
        return;
    }
    auto& storage = storages_[which->value[0]];
    // An index takes precedence: when it is present the tag TLV is not looked at, and a malformed
    // index fails instead of falling through to the deletion by tag or of the whole storage.
    if (const Tlv* index = request.message.Find(kIndexTlv))
    {
        if (index->value.size() != 4)
        {
            reply.Failure(kSmsErrorInvalidArgument);
            return;
        }
        uint32_t i = Get32(index->value, 0);
        if (i >= storage.size())
            reply.Failure(kSmsErrorInvalidIndex);
        else if (!storage[i])
            reply.Failure(kSmsErrorNoMessage);
        else
        {
            storage[i].reset();
            reply.Success();
        }
        return;
    }
    const Tlv* tag = request.message.Find(kTagTlv);
    size_t removed = 0;
    // Without a tag TLV each occupied slot is cleared. A tag TLV with an empty value matches
    // nothing, so it cannot turn into a deletion of the whole storage.
    for (auto& m : storage)
        if (m && (tag == nullptr || (!tag->value.empty() && uint8_t(m->tag) == tag->value[0])))
        {
            m.reset();
            ++removed;
        }
    // Clearing an already empty storage also ends here, so the host gets the no-message error
    // rather than success.
    if (removed == 0)
        reply.Failure(kSmsErrorNoMessage);
    else
        reply.Success();
}

// 0x20: the message goes to the network.
void ShortMessageService::Send(const Request& request, Reply& reply)
{
    const Tlv* body = request.message.Find(kValueTlv);
    if (body == nullptr || body->value.size() < kSendHeader)
    {
        reply.Failure(kSmsErrorInvalidArgument);
        return;
    }
    uint8_t format = body->value[0];
    // The length must match the rest of the TLV exactly: 2C 01 means 300, so the whole value has
    // to be 303 bytes.
    size_t length = size_t(body->value[1] | body->value[2] << 8);
    if (length == 0 || length != body->value.size() - kSendHeader ||
        (format != kSmsFormat3gpp && format != kSmsFormatRaw))
    {
        reply.Failure(kSmsErrorInvalidArgument);
        return;
    }
    std::vector<uint8_t> bytes(body->value.begin() + kSendHeader, body->value.end());
    // A 3GPP PDU carries its service centre first; it must lie inside the PDU.
    if (format == kSmsFormat3gpp && size_t(bytes[0]) + 1 >= bytes.size())
    {
        // The first byte counts the service-centre bytes after it, and at least one byte must
        // follow them. With a count of 7, a PDU of 8 bytes is refused and one of 9 passes. Reading
        // that byte is valid because a zero length was refused above.
        reply.Failure(kSmsErrorInvalidArgument);
        return;
    }
    sent_.push_back({format, std::move(bytes)});
    // References start at 1, low byte first, so the first answer is 01 00. Only accepted messages
    // use one up, and after 65535 the 16-bit counter wraps to 0.
    std::vector<uint8_t> reference = {uint8_t(nextReference_), uint8_t(nextReference_ >> 8)};
    ++nextReference_;
    reply.Success({{kValueTlv, reference}});
}

void ShortMessageService::Handle(const Request& request, Reply& reply)
{
    // The lock is held for the whole request. List, Delete, Send and Slot rely on it and must not
    // call the public methods, which take the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    const uint16_t id = request.message.id;
    // Counted before the script is consulted, so dropped, failed and unsupported requests count as
    // well.
    ++requests_[id];
    if (auto it = scripts_.find(id); it != scripts_.end())
    {
        // Copied because the entry may be erased on the next line while its drop and error fields
        // are still needed.
        ShortMessageScript script = it->second;
        // With a count of 2, the first request leaves 1 and the second reaches 0 and removes the
        // script, yet both are affected. A count of 0 is never decremented and stays in force.
        if (script.count != 0 && --it->second.count == 0)
            scripts_.erase(it);
        // The reply is left untouched, neither success nor failure. A script with neither drop nor
        // error uses up its count and lets the request proceed normally.
        if (script.drop)
            return;
        if (script.error)
        {
            reply.Failure(*script.error);
            return;
        }
    }
    const Tlv* value = request.message.Find(kValueTlv);
    switch (id)
    {
    case SmsEventReportMessage:
    {
        const Tlv* on = request.message.Find(kReportTlv);
        if (on == nullptr || on->value.size() != 1)
        {
            reply.Failure(kSmsErrorInvalidArgument);
            return;
        }
        reports_ = on->value[0] != 0;
        // The latest client to set the switch, on or off, becomes the one that Deliver addresses.
        reportClient_ = request.packet.clientId;
        reply.Success();
        return;
    }
    case SmsProtocolMessage:
        if (settings_.sms.wantModeTlv)
            reply.Failure(kProtocolModeWanted);
        else
            reply.Success({Tlv::U8(kValueTlv, settings_.sms.protocolMode)});
        return;
    case SmsServiceCentreMessage:
    {
        Tlv address{kValueTlv, {settings_.sms.addressType.begin(), settings_.sms.addressType.end()}};
        address.value.push_back(uint8_t(serviceCentre_.size()));
        address.value.insert(address.value.end(), serviceCentre_.begin(), serviceCentre_.end());
        reply.Success({address});
        return;
    }
    case SmsSetServiceCentreMessage:
    {
        if (value == nullptr)
        {
            reply.Failure(kSmsErrorInvalidArgument);
            return;
        }
        auto end = std::find(value->value.begin(), value->value.end(), 0);
        // The text ends at the first zero and later bytes are ignored. A missing zero, an empty
        // text and 21 characters are refused; 20 characters pass.
        if (end == value->value.end() || end == value->value.begin() || size_t(end - value->value.begin()) > kAddressMax)
        {
            reply.Failure(kSmsErrorInvalidArgument);
            return;
        }
        serviceCentre_.assign(value->value.begin(), end);
        reply.Success();
        return;
    }
    case SmsStorageSizeMessage:
        if (value == nullptr || value->value.size() != 1 || value->value[0] >= storages_.size())
        {
            reply.Failure(kSmsErrorInvalidArgument);
            return;
        }
        reply.Success({Tlv::U32(kValueTlv, uint32_t(storages_[value->value[0]].size()))});
        return;
    case SmsListMessage:
        List(request, reply);
        return;
    case SmsRawReadMessage:
    {
        uint8_t storage = 0;
        uint32_t index = 0;
        uint16_t error = 0;
        if (!Slot(value, 0, storage, index, error))
        {
            reply.Failure(error);
            return;
        }
        // Reading does not change the tag, so an unread message stays unread until the host
        // modifies it.
        const StoredMessage& m = *storages_[storage][index];
        Tlv read{kValueTlv, {uint8_t(m.tag), m.format, uint8_t(m.bytes.size()), uint8_t(m.bytes.size() >> 8)}};
        read.value.insert(read.value.end(), m.bytes.begin(), m.bytes.end());
        reply.Success({read});
        return;
    }
    case SmsModifyTagMessage:
    {
        uint8_t storage = 0;
        uint32_t index = 0;
        uint16_t error = 0;
        if (!Slot(value, 1, storage, index, error) || value->value[kSlotSize] > uint8_t(SmsTag::NotSent))
        {
            // When Slot succeeded but the tag is above 3, error is still 0, and this picks the
            // invalid-argument answer for that case.
            reply.Failure(error != 0 ? error : kSmsErrorInvalidArgument);
            return;
        }
        storages_[storage][index]->tag = SmsTag(value->value[kSlotSize]);
        reply.Success();
        return;
    }
    case SmsDeleteMessage:
        Delete(request, reply);
        return;
    case SmsRawSendMessage:
        Send(request, reply);
        return;
    case SmsRoutesMessage:
        reply.Success();
        return;
    default:
        reply.Failure(settings_.errors.unsupported);
        return;
    }
}

} // namespace sim::modem::rpx
