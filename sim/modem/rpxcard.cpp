// The SIM card service: card status, PIN operations and transparent reads on the SimCard.
#include "sim/modem/rpxcard.h"

namespace sim::modem::rpx
{

namespace
{

constexpr uint16_t kReadTransparent = 0x20;
constexpr uint16_t kPinProtection = 0x25;
constexpr uint16_t kVerifyPin = 0x26;
constexpr uint16_t kUnblockPin = 0x27;
constexpr uint16_t kChangePin = 0x28;
constexpr uint16_t kUnblockPinAlt = 0x29;
constexpr uint16_t kRegisterEvents = 0x2E;
constexpr uint16_t kCardStatus = 0x2F;

constexpr uint8_t kValueTlv = 0x02;
constexpr uint8_t kCardStatusTlv = 0x10;
constexpr uint8_t kContentTlv = 0x11;
constexpr uint16_t kErrorMalformed = 0x30;
constexpr uint16_t kErrorNoFile = 0x45;

// A counted text of a value, checked.
bool Text(const std::vector<uint8_t>& v, size_t& at, std::string& out)
{
    // The bounds check reads the length byte only once at is known to be inside v. With v = {1, 4,
    // '1', '2', '3', '4'} and at = 1, the end is 1 + 1 + 4 = 6, which just fits, so out becomes
    // "1234" and at becomes 6. On failure out and at keep their values.
    if (at >= v.size() || at + 1 + v[at] > v.size())
        return false;
    out.assign(v.begin() + long(at + 1), v.begin() + long(at + 1 + v[at]));
    at += 1 + v[at];
    return true;
}

} // namespace

CardService::CardService(Engine& engine, SimCard& card) : engine_(engine), card_(card)
{
    engine.RegisterService(kSimCardService, [this](const Request& r, Reply& out) { Handle(r, out); });
    card_.SetChanged([this] { IndicateStatus(); });
}

CardService::~CardService()
{
    // The callback set in the constructor captures this, so it must be gone before the object is.
    card_.SetChanged(nullptr);
}

void CardService::ScriptError(uint16_t messageId, std::optional<uint16_t> error)
{
    // A scripted error is not used up: it answers every later request of that id until it is
    // erased by passing nothing.
    std::lock_guard lock(mutex_);
    if (error)
        errors_[messageId] = *error;
    else
        errors_.erase(messageId);
}

CardCounters CardService::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

void CardService::IndicateStatus()
{
    {
        // The lock covers the counter alone. mutex_ is not recursive, so a call back into this
        // class from the card or the engine would deadlock if it were still held.
        std::lock_guard lock(mutex_);
        ++counters_.indications;
    }
    engine_.Indicate(kSimCardService, kBroadcastClient, kCardStatusIndication,
                     {{kCardStatusTlv, card_.CardStatusValue()}});
}

void CardService::Handle(const Request& request, Reply& reply)
{
    const uint16_t id = request.message.id;
    {
        // Counting comes before the scripted error, so a refused request still shows in the
        // counters.
        std::lock_guard lock(mutex_);
        ++counters_.requests[id];
        auto scripted = errors_.find(id);
        if (scripted != errors_.end())
        {
            reply.Failure(scripted->second);
            return;
        }
    }
    static const std::vector<uint8_t> kEmpty;
    switch (id)
    {
    case kCardStatus:
        reply.Success({{kCardStatusTlv, card_.CardStatusValue()}});
        return;
    case kRegisterEvents:
        reply.Success();
        return;
    case kReadTransparent:
    {
        const Tlv* file = request.message.Find(kValueTlv);
        // Two bytes of file id, one of path length, then the path. {0xE2, 0x2F, 2, a, b} has 5
        // bytes and needs 3 + 2, so it passes; the first size test guards the read of value[2].
        if (file == nullptr || file->value.size() < 3 || file->value.size() < 3u + file->value[2])
        {
            reply.Failure(kErrorMalformed);
            return;
        }
        uint16_t fileId = uint16_t(file->value[0] | file->value[1] << 8);
        {
            // Recorded before the card is looked at, so a read that fails for a missing card or an
            // unknown file is still visible to a test.
            std::lock_guard lock(mutex_);
            counters_.lastFile = fileId;
            counters_.lastReadPath.assign(file->value.begin() + 3, file->value.begin() + 3 + file->value[2]);
        }
        SimCardSettings s = card_.settings();
        if (s.presence != CardPresence::Present)
        {
            reply.Failure(kCardMissingError);
            return;
        }
        // content points into the local copy s, so it stays valid until the reply is built, even
        // if the card changes meanwhile.
        const std::vector<uint8_t>* content =
            fileId == kCardFileIccid ? &s.iccidFile : fileId == kCardFileImsi ? &s.imsiFile : nullptr;
        if (content == nullptr)
        {
            reply.Failure(kErrorNoFile);
            return;
        }
        // The length goes low byte first: a 10-byte file is answered as {0x0A, 0x00} and its 10
        // bytes.
        std::vector<uint8_t> value = {uint8_t(content->size()), uint8_t(content->size() >> 8)};
        value.insert(value.end(), content->begin(), content->end());
        reply.Success({{kContentTlv, std::move(value)}});
        return;
    }
    case kPinProtection:
    case kVerifyPin:
    case kUnblockPin:
    case kUnblockPinAlt:
    case kChangePin:
    {
        const Tlv* tlv = request.message.Find(kValueTlv);
        const std::vector<uint8_t>& v = tlv != nullptr ? tlv->value : kEmpty;
        // Byte 0 goes to the card as it is, so the counted texts start at 1. PIN protection has
        // its on/off byte there and starts them at 2.
        size_t at = 1;
        std::string first;
        std::string second;
        bool ok = !v.empty();
        SimCard::Outcome out;
        if (ok && id == kPinProtection)
        {
            at = 2;
            ok = v.size() >= 2 && Text(v, at, first);
            if (ok)
                out = card_.Protect(v[0], v[1] == 1, first);
        }
        else if (ok && id == kVerifyPin)
        {
            ok = Text(v, at, first);
            if (ok)
                out = card_.Verify(v[0], first);
        }
        else if (ok)
        {
            // The second text starts where the first ended, so the order of the two calls matters.
            ok = Text(v, at, first) && Text(v, at, second);
            if (ok)
                out = id == kChangePin ? card_.Change(v[0], first, second) : card_.Unblock(v[0], first, second);
        }
        // A malformed value never reaches the card. A refusal by the card still carries its TLVs,
        // as a success does.
        if (!ok)
            reply.Failure(kErrorMalformed);
        else if (out.error == 0)
            reply.Success(std::move(out.tlvs));
        else
            reply.Failure(out.error, std::move(out.tlvs));
        return;
    }
    default:
        reply.Failure(kErrorMalformed);
        return;
    }
}

} // namespace sim::modem::rpx
