// The SIM card model: PINs, PUKs, personalization facilities, card files.
#include "sim/modem/simcard.h"

namespace sim::modem
{

namespace
{

// Models a SIM card whose whole state sits in one settings struct behind one mutex.
// HandleDeviceMessage decodes a PIN message with Cursor and hands it to Verify, Unblock, Protect
// or Change. These pass a small body to Operate, which checks card and PIN state, runs the body
// under the lock and then notifies; the Outcome becomes the reply. Status queries and
// personalization keys are handled inside HandleDeviceMessage itself. Methods ending in Locked
// expect the mutex to be held, while Notify must be called without it because it takes the mutex
// itself.
constexpr uint16_t kPinProtection = 0x27;
constexpr uint16_t kVerifyPin = 0x28;
constexpr uint16_t kUnblockPin = 0x29;
constexpr uint16_t kChangePin = 0x2A;
constexpr uint16_t kPinStatus = 0x2B;
constexpr uint16_t kCkStatus = 0x40;
constexpr uint16_t kDepersonalize = 0x41;
constexpr uint16_t kUnblockCk = 0x42;

constexpr uint16_t kErrorWrongPin = 12;
constexpr uint16_t kErrorNotSupported = 25;
constexpr uint16_t kErrorPukRequired = 35;
constexpr uint16_t kErrorBlocked = 36;
constexpr uint16_t kErrorPinDisabled = 82;
constexpr uint16_t kErrorMalformed = 0x30;

constexpr uint8_t kRequestTlv = 0x01;
constexpr uint8_t kAttemptsTlv = 0x10;
constexpr uint8_t kPin1Tlv = 0x11;
constexpr uint8_t kPin2Tlv = 0x12;
constexpr uint8_t kFacilityTlv = 0x01;
// Type numbers depend on the message: 0x10 is the attempts pair in a PIN or key answer but the
// lock TLV in a facility status answer, and 0x01 is the request value going in but the facility
// state coming out.
constexpr uint8_t kLockTlv = 0x10;
constexpr uint8_t kFacilityInactive = 0;
constexpr uint8_t kFacilityBlocked = 2;
// A right PIN or PUK refills the counters to these numbers, even where the settings started them
// at others.
constexpr uint8_t kPinTries = 3;
constexpr uint8_t kPukTries = 10;

// Reads counted texts and bytes of a request value; every read is checked.
struct Cursor
{
    const std::vector<uint8_t>& v;
    size_t at = 0;
    // Sticky: no read sets it back to true, so a caller can take all its fields first and test ok
    // once before using them.
    bool ok = true;
    uint8_t Byte()
    {
        if (at >= v.size())
        {
            ok = false;
            return 0;
        }
        return v[at++];
    }
    std::string Text()
    {
        // The length byte comes first. For the value {1, 4, '1', '2'} the id takes one byte and
        // the length another, so at is 2 and 2 + 4 exceeds the size of 4: ok turns false and the
        // text is empty.
        size_t n = Byte();
        if (!ok || at + n > v.size())
        {
            ok = false;
            return {};
        }
        std::string s(v.begin() + long(at), v.begin() + long(at + n));
        at += n;
        return s;
    }
};

// Digit pairs low nibble first; an odd digit gets the filler nibble.
std::vector<uint8_t> SwappedDigits(const std::string& digits)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        // The subtraction is unchecked, so callers pass decimal digits only. "123" becomes 0x21,
        // 0xF3.
        uint8_t low = uint8_t(digits[i] - '0');
        uint8_t high = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0x0F;
        out.push_back(uint8_t(high << 4 | low));
    }
    return out;
}

bool AllDigits(const std::string& text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // Empty text does not count as digits, which keeps SimCardSettingsFrom from taking imsi[0] of
    // an empty string.
    return !text.empty();
}

} // namespace

SimCardSettings SimCardSettingsFrom(const RpxSettings& rpx)
{
    constexpr uint8_t kImsiParityOdd = 0x09; // the first byte's low nibble: odd digit count, IMSI
    constexpr uint8_t kImsiParityEven = 0x01;
    SimCardSettings s;
    const SimCardProfile& p = rpx.sim;
    s.pin1.code = p.pin1;
    s.pin1.puk = p.puk1;
    s.pin1.enabled = p.pin1Enabled;
    s.pin2.code = p.pin2;
    s.pin2.puk = p.puk2;
    s.pin2.enabled = p.pin2Enabled;
    s.statusWord = p.statusWord;
    // An index beyond the five facilities means that none is locked.
    if (p.lockedFacility < s.facilities.size())
        s.facilities[p.lockedFacility].state = 1;
    // Only 2 and 0xFF are special; any other card state counts as a usable card.
    s.presence = rpx.device.cardState == 2 ? CardPresence::Absent
                 : rpx.device.cardState == 0xFF ? CardPresence::Error
                                                : CardPresence::Present;
    s.iccidFile = AllDigits(rpx.device.iccid) ? SwappedDigits(rpx.device.iccid) : std::vector<uint8_t>{};
    const std::string& imsi = rpx.device.imsi;
    // The settings struct starts with a sample IMSI, which must not survive when the profile's
    // text is unusable.
    s.imsiFile.clear();
    if (AllDigits(imsi))
    {
        // The first digit shares a byte with the parity nibble, so only the rest is paired. For
        // 208100000000001 (15 digits, odd) the rest packs into 7 bytes, giving length 8, then
        // 0x29, then 80 01 00 00 00 00 10.
        std::vector<uint8_t> rest = SwappedDigits(imsi.substr(1));
        s.imsiFile.push_back(uint8_t(1 + rest.size()));
        s.imsiFile.push_back(uint8_t((imsi[0] - '0') << 4 | (imsi.size() % 2 != 0 ? kImsiParityOdd : kImsiParityEven)));
        s.imsiFile.insert(s.imsiFile.end(), rest.begin(), rest.end());
    }
    return s;
}

SimCard::SimCard(SimCardSettings settings) : s_(std::move(settings)) {}

SimCardSettings SimCard::settings() const
{
    std::lock_guard lock(mutex_);
    return s_;
}

void SimCard::SetSettings(SimCardSettings settings)
{
    {
        // Replaces everything at once, attempt counters and verified flags included. The inner
        // scope releases the mutex before Notify locks it again.
        std::lock_guard lock(mutex_);
        s_ = std::move(settings);
    }
    Notify();
}

void SimCard::SetPresence(CardPresence presence)
{
    {
        std::lock_guard lock(mutex_);
        s_.presence = presence;
    }
    Notify();
}

void SimCard::SetChanged(Changed changed)
{
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

void SimCard::ScriptError(uint16_t messageId, std::optional<uint16_t> error)
{
    // The scripted error stays until it is cleared and answers each matching message. It acts only
    // in HandleDeviceMessage; direct calls such as Verify do not look at it.
    std::lock_guard lock(mutex_);
    if (error)
        errors_[messageId] = *error;
    else
        errors_.erase(messageId);
}

void SimCard::Notify()
{
    Changed changed;
    {
        // The callback is copied under the lock and called after it is released, so it may call
        // back into the card, for instance to read PinState, without deadlocking. A copy already
        // taken can still run just after SetChanged has replaced the callback.
        std::lock_guard lock(mutex_);
        changed = changed_;
    }
    if (changed)
        changed();
}

uint8_t SimCard::PinStateLocked(const SimPin& pin) const
{
    // The order of the tests decides the state: a spent PUK counter outranks a spent PIN counter,
    // and both outrank the enable flag. A disabled PIN with 0 PIN attempts and 10 PUK attempts
    // therefore reports PUK needed, not disabled.
    if (pin.pukAttempts == 0)
        return kPinStateBlocked;
    if (pin.attempts == 0)
        return kPinStatePuk;
    if (!pin.enabled)
        return kPinStateDisabled;
    return pin.verified ? kPinStateVerified : kPinStateEntry;
}

uint8_t SimCard::PinState(int pin) const
{
    std::lock_guard lock(mutex_);
    return PinStateLocked(pin == 1 ? s_.pin1 : s_.pin2);
}

SimPin* SimCard::PinLocked(uint8_t id)
{
    // The pointer leads into s_, so it may be used only while the mutex is held. Operate turns
    // nullptr into the unknown-id error.
    return id == 1 ? &s_.pin1 : id == 2 ? &s_.pin2 : nullptr;
}

std::vector<uint8_t> SimCard::CardStatusValue() const
{
    std::lock_guard lock(mutex_);
    size_t a = s_.aid.size();
    // 22 bytes come before the application id and 7 after it; positions not written below stay
    // zero. With a 7-byte id the value has 36 bytes, the flag is at 29 and the PIN2 fields are at
    // 33 to 35.
    std::vector<uint8_t> v(29 + a, 0);
    v[0] = uint8_t(s_.statusWord);
    v[1] = uint8_t(s_.statusWord >> 8);
    v[9] = s_.presence == CardPresence::Present ? 1 : s_.presence == CardPresence::Error ? 2 : 0;
    if (s_.cardPinIsPin1)
    {
        v[10] = PinStateLocked(s_.pin1);
        v[11] = s_.pin1.attempts;
        v[12] = s_.pin1.pukAttempts;
    }
    v[21] = uint8_t(a);
    for (size_t i = 0; i < a; ++i)
        v[22 + i] = s_.aid[i];
    v[22 + a] = s_.cardPinIsPin1 ? 1 : 0;
    // With the card-level PIN standing for PIN1 the application's own PIN1 fields are not used.
    v[23 + a] = s_.cardPinIsPin1 ? 0 : PinStateLocked(s_.pin1);
    v[24 + a] = s_.cardPinIsPin1 ? 0 : s_.pin1.attempts;
    v[25 + a] = s_.cardPinIsPin1 ? 0 : s_.pin1.pukAttempts;
    v[26 + a] = PinStateLocked(s_.pin2);
    v[27 + a] = s_.pin2.attempts;
    v[28 + a] = s_.pin2.pukAttempts;
    return v;
}

SimCard::Outcome SimCard::Attempts(const SimPin& pin, uint16_t error) const
{
    // Reports the counters as they stand at the call, so callers must change them first.
    return {error, {{kAttemptsTlv, {pin.attempts, pin.pukAttempts}}}};
}

SimCard::Outcome SimCard::WrongPinLocked(SimPin& pin)
{
    // The guard keeps the counter from wrapping from 0 to 255. From 3 attempts, two wrong codes
    // answer 12 and the third answers 35, as the counter is then 0.
    if (pin.attempts > 0)
        --pin.attempts;
    pin.verified = false;
    return Attempts(pin, pin.attempts == 0 ? kErrorPukRequired : kErrorWrongPin);
}

// Runs a PIN operation on PIN id: refused without a usable card, for an unknown id, for a blocked
// PIN, and (unless it is the unblock itself) while the PUK is needed. Body runs under the lock;
// the change is announced after it.
SimCard::Outcome SimCard::Operate(uint8_t id, bool unblock, const std::function<Outcome(SimPin&)>& body)
{
    Outcome out;
    {
        std::lock_guard lock(mutex_);
        SimPin* pin = PinLocked(id);
        // A missing card is reported before an unknown PIN id. The refusals here return without
        // Notify, since nothing has changed.
        if (s_.presence != CardPresence::Present)
            return {kCardMissingError, {}};
        if (pin == nullptr)
            return {kErrorNotSupported, {}};
        uint8_t state = PinStateLocked(*pin);
        if (state == kPinStateBlocked)
            return Attempts(*pin, kErrorBlocked);
        if (state == kPinStatePuk && !unblock)
            return Attempts(*pin, kErrorPukRequired);
        // The body must not call a public method of the card or Notify: the mutex is not
        // recursive. A wrong code also leads to Notify below, because it has used up an attempt.
        out = body(*pin);
    }
    Notify();
    return out;
}

// A right PIN: verified, its counter full again.
SimCard::Outcome SimCard::AcceptedLocked(SimPin& pin)
{
    pin.verified = true;
    pin.attempts = kPinTries;
    return Attempts(pin, 0);
}

SimCard::Outcome SimCard::Verify(uint8_t id, const std::string& code)
{
    // The enable flag is not tested: a right code marks a disabled PIN verified, but its state
    // still reads as disabled.
    return Operate(id, false, [&](SimPin& pin) { return code != pin.code ? WrongPinLocked(pin) : AcceptedLocked(pin); });
}

SimCard::Outcome SimCard::Unblock(uint8_t id, const std::string& puk, const std::string& newPin)
{
    return Operate(id, true,
                   [&](SimPin& pin)
                   {
                       // Operate has already refused a PIN with no PUK attempts left, so the
                       // decrement cannot wrap. A wrong PUK leaves the PIN counter alone; the
                       // tenth in a row takes the counter from 10 to 0 and answers 36.
                       if (puk != pin.puk)
                       {
                           --pin.pukAttempts;
                           return Attempts(pin, pin.pukAttempts == 0 ? kErrorBlocked : kErrorWrongPin);
                       }
                       pin.code = newPin;
                       pin.pukAttempts = kPukTries;
                       return AcceptedLocked(pin);
                   });
}

SimCard::Outcome SimCard::Protect(uint8_t id, bool enable, const std::string& code)
{
    return Operate(id, false,
                   [&](SimPin& pin)
                   {
                       if (code != pin.code)
                           return WrongPinLocked(pin);
                       // AcceptedLocked also marks the PIN verified, so enabling it gives state 2
                       // straight away instead of asking for the code again.
                       pin.enabled = enable;
                       return AcceptedLocked(pin);
                   });
}

SimCard::Outcome SimCard::Change(uint8_t id, const std::string& oldPin, const std::string& newPin)
{
    return Operate(id, false,
                   [&](SimPin& pin)
                   {
                       // Tested before the old PIN, so a change on a disabled PIN costs no
                       // attempt.
                       if (!pin.enabled)
                           return Attempts(pin, kErrorPinDisabled);
                       if (oldPin != pin.code)
                           return WrongPinLocked(pin);
                       pin.code = newPin;
                       return AcceptedLocked(pin);
                   });
}

bool SimCard::HandleDeviceMessage(const rpx::Request& request, rpx::Reply& reply)
{
    const uint16_t id = request.message.id;
    // For any other id the reply is left untouched and false tells the caller that the message is
    // not the card's.
    if (id != kPinProtection && id != kVerifyPin && id != kUnblockPin && id != kChangePin && id != kPinStatus &&
        id != kCkStatus && id != kDepersonalize && id != kUnblockCk)
        return false;
    {
        // A scripted error comes before parsing and the card check, so it uses up no attempts. The
        // lock ends with this block because the PIN operations below take the mutex themselves.
        std::lock_guard lock(mutex_);
        auto scripted = errors_.find(id);
        if (scripted != errors_.end())
        {
            reply.Failure(scripted->second);
            return true;
        }
    }
    static const std::vector<uint8_t> kEmpty;
    const rpx::Tlv* tlv = request.message.Find(kRequestTlv);
    // Without a request TLV the first read fails, so the PIN operations answer malformed and the
    // facility messages answer not supported.
    Cursor c{tlv != nullptr ? tlv->value : kEmpty};
    Outcome out;
    switch (id)
    {
    case kPinStatus:
    {
        std::lock_guard lock(mutex_);
        if (s_.presence != CardPresence::Present)
        {
            reply.Failure(kCardMissingError);
            return true;
        }
        reply.Success({{kPin1Tlv, {PinStateLocked(s_.pin1), s_.pin1.attempts, s_.pin1.pukAttempts}},
                       {kPin2Tlv, {PinStateLocked(s_.pin2), s_.pin2.attempts, s_.pin2.pukAttempts}}});
        return true;
    }
    case kVerifyPin:
    {
        uint8_t pin = c.Byte();
        std::string code = c.Text();
        out = c.ok ? Verify(pin, code) : Outcome{kErrorMalformed, {}};
        break;
    }
    case kUnblockPin:
    {
        uint8_t pin = c.Byte();
        std::string puk = c.Text();
        std::string fresh = c.Text();
        out = c.ok ? Unblock(pin, puk, fresh) : Outcome{kErrorMalformed, {}};
        break;
    }
    case kPinProtection:
    {
        uint8_t pin = c.Byte();
        bool enable = c.Byte() == 1;
        std::string code = c.Text();
        out = c.ok ? Protect(pin, enable, code) : Outcome{kErrorMalformed, {}};
        break;
    }
    case kChangePin:
    {
        uint8_t pin = c.Byte();
        std::string old = c.Text();
        std::string fresh = c.Text();
        out = c.ok ? Change(pin, old, fresh) : Outcome{kErrorMalformed, {}};
        break;
    }
    case kCkStatus:
    {
        uint8_t f = c.Byte();
        std::lock_guard lock(mutex_);
        if (!c.ok || f >= s_.facilities.size())
        {
            reply.Failure(kErrorNotSupported);
            return true;
        }
        const SimFacility& facility = s_.facilities[f];
        std::vector<rpx::Tlv> tlvs = {{kFacilityTlv, {facility.state, facility.attempts, facility.unblockAttempts}}};
        // The lock TLV goes with a blocked facility as well as an active one.
        if (facility.state != kFacilityInactive)
            tlvs.push_back(rpx::Tlv::U8(kLockTlv, 1));
        reply.Success(std::move(tlvs));
        return true;
    }
    case kDepersonalize:
    case kUnblockCk:
    {
        uint8_t f = c.Byte();
        // The operation byte is read only to step over it; otherwise it would be taken for the
        // key's length. Message 0x42 has no such byte.
        if (id == kDepersonalize)
            c.Byte(); // operation
        std::string key = c.Text();
        {
            std::lock_guard lock(mutex_);
            if (!c.ok || f >= s_.facilities.size())
            {
                reply.Failure(kErrorNotSupported);
                return true;
            }
            SimFacility& facility = s_.facilities[f];
            // Both messages share the code below; the id picks which counter and which key they
            // work on.
            uint8_t& left = id == kDepersonalize ? facility.attempts : facility.unblockAttempts;
            const std::string& want = id == kDepersonalize ? facility.key : facility.unblockKey;
            // A blocked facility refuses the normal key before comparing it, but the unblock key
            // still goes through.
            if (facility.state == kFacilityBlocked && id == kDepersonalize)
                out = {kErrorPukRequired, {{kAttemptsTlv, {facility.attempts, facility.unblockAttempts}}}};
            else if (key != want)
            {
                if (left > 0)
                    --left;
                // The third wrong key takes attempts from 1 to 0 and blocks the facility while
                // still answering 12; the next attempt then gets 35 from the branch above.
                if (facility.attempts == 0)
                    facility.state = kFacilityBlocked;
                out = {left == 0 && id == kUnblockCk ? kErrorBlocked : kErrorWrongPin,
                       {{kAttemptsTlv, {facility.attempts, facility.unblockAttempts}}}};
            }
            else
            {
                facility.state = kFacilityInactive;
                out = {0, {{kAttemptsTlv, {facility.attempts, facility.unblockAttempts}}}};
            }
        }
        // Called after the inner scope has released the mutex, which Notify locks again.
        Notify();
        break;
    }
    }
    // A failure carries the TLVs too, so the host learns how many attempts are left.
    if (out.error == 0)
        reply.Success(std::move(out.tlvs));
    else
        reply.Failure(out.error, std::move(out.tlvs));
    return true;
}

} // namespace sim::modem
