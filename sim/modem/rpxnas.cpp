// The network-access service: networks, serving state, registration and their reports.
#include "sim/modem/rpxnas.h"

#include <algorithm>
#include <cstdio>

#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/machinetimer.h"

namespace sim::modem::rpx
{

namespace
{

// Request TLVs.
constexpr uint8_t kActionTlv = 0x01;       // 0x22 action, 0x2A preference, 0x44 network
// Value of five bytes: u16 MCC, u16 MNC, u8 radio.
constexpr uint8_t kManualNetworkTlv = 0x10; // 0x22
constexpr uint8_t kAttachTlv = 0x10;       // 0x23
constexpr uint8_t kModePreferenceTlv = 0x11; // 0x33
// Value of five bytes: u8 mode (1 manual, anything else automatic), u16 MCC, u16 MNC. Unlike the
// manual network of 0x22, the network comes after the mode byte and no radio is given.
constexpr uint8_t kSelectionTlv = 0x16;    // 0x33
constexpr uint8_t kServingIndTlv = 0x13;   // 0x03
constexpr uint8_t kSystemInfoIndTlv = 0x18; // 0x03
// Value {u8 on, u8 count, count signed dBm bytes}.
constexpr uint8_t kThresholdTlv = 0x10;    // 0x02
constexpr uint8_t kRejectTlv = 0x12;       // 0x02 request and indication
constexpr uint8_t kSignalReportTlv = 0x10; // 0x02 indication {s8 dBm, u8 radio}
constexpr uint8_t kServiceDomainTlv = 0x18; // 0x33 {u32 3 attach, 4 detach}
constexpr uint32_t kDomainAttachRequest = 3;
constexpr uint32_t kDomainDetachRequest = 4;
// Stands for "no signal" both in the threshold comparison and in answers, where it travels as the
// byte 0x83.
constexpr int8_t kNoSignalDbm = -125;

constexpr uint8_t kRegisterAutomatic = 1;
constexpr uint8_t kRegisterManual = 2;
constexpr uint8_t kAttach = 1;
constexpr uint8_t kDetach = 2;
constexpr uint8_t kDomainAttached = 1;
constexpr uint8_t kDomainDetached = 2;
constexpr uint8_t kNetworkType3gpp2 = 1;
constexpr uint8_t kNetworkType3gpp = 2;
constexpr uint8_t kServiceAvailable = 2;
constexpr uint8_t kServiceNone = 0;
// Besides allowing the radios that have a preference bit of their own, this value is the only one
// that lets SystemSelection choose radios 1 and 2.
constexpr uint16_t kAnyMode = 0xFFFF;
constexpr uint8_t kHomeUcs2 = 4;  // 0x25 TLV 0x11 encoding: UCS-2, big-endian
constexpr uint8_t kHomePackedGsm = 2;
// These sizes must cover the highest offset SystemInfoTlvs writes. In the 42-byte form the network
// digits end at byte 41, its very last one; in the 30-byte form they end at byte 25.
constexpr size_t kSystemTlvSize = 30;     // 0x17, 0x18, 0x19, 0x24
constexpr size_t kCdmaSystemTlvSize = 42; // 0x15
constexpr size_t kHdrSystemTlvSize = 47;  // 0x16
constexpr uint8_t kUnusedDigit = 0xFF;

// Radios 1 and 2 are reported with the 3GPP2 network type and get no MCC/MNC TLV in the
// serving-system answer.
bool Is3gpp2(uint8_t radio)
{
    return radio == 1 || radio == 2;
}

// Low byte first: MCC 310 (0x0136) is written as 36 01.
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Reads what Put16 writes, without a bounds check: the caller must have verified that v holds at
// least at + 2 bytes.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at)
{
    return uint16_t(v[at] | v[at + 1] << 8);
}

// The length field is a single byte, so a longer name is cut to 255 characters to keep length and
// text in step.
void PutName(std::vector<uint8_t>& out, const std::string& name)
{
    size_t n = std::min<size_t>(name.size(), 255);
    out.push_back(uint8_t(n));
    out.insert(out.end(), name.begin(), name.begin() + n);
}

// Data capabilities of a radio interface (0x24 TLV 0x11 codes).
std::vector<uint8_t> CapabilitiesOf(uint8_t radio)
{
    // An unknown radio gives an empty list, which ServingTlvs then sends with a count of 0.
    switch (radio)
    {
    case 1:
        return {6};
    case 2:
        return {7, 8};
    case 4:
        return {1, 2};
    case 5:
        return {5, 3, 4};
    case 8:
        return {11};
    default:
        return {};
    }
}

// Service-status and system TLV types of a radio interface in the system-information answer.
uint8_t StatusTlvOf(uint8_t radio)
{
    // The two switches belong together: each system type is the status type plus 5, as with radio
    // 8 and its 0x14 and 0x19. Radio 5 and unknown values share the default pair 0x13 and 0x18, so
    // a new radio needs a case in both.
    switch (radio)
    {
    case 1:
        return 0x10;
    case 2:
        return 0x11;
    case 4:
        return 0x12;
    case 8:
        return 0x14;
    default:
        return 0x13;
    }
}
uint8_t SystemTlvOf(uint8_t radio)
{
    switch (radio)
    {
    case 1:
        return 0x15;
    case 2:
        return 0x16;
    case 4:
        return 0x17;
    case 8:
        return 0x19;
    default:
        return 0x18;
    }
}

// Three decimal characters, an unused digit 0xFF when the number has two.
void PutDigits(std::vector<uint8_t>& out, size_t at, uint16_t value, bool three)
{
    // Writes ASCII characters, not digit values, and fills exactly three bytes from at. MCC 262
    // gives '2' '6' '2'; MNC 1 with two digits gives '0' '1' 0xFF. The modulo keeps the text
    // within three digits, but a value of 100 or more needs three set or its last digit is lost.
    char text[8];
    snprintf(text, sizeof(text), three ? "%03u" : "%02u", unsigned(value % 1000));
    out[at] = uint8_t(text[0]);
    out[at + 1] = uint8_t(text[1]);
    out[at + 2] = three ? uint8_t(text[2]) : kUnusedDigit;
}

// Packs 7-bit characters eight into seven bytes (the default alphabet's letters and digits are
// the ASCII ones).
std::vector<uint8_t> PackGsm7(const std::string& text)
{
    std::vector<uint8_t> out;
    // acc holds the bits not yet written, lowest first. For "AB", 0x41 fills 7 bits; 0x42 shifted
    // by 7 makes acc 0x2141 with 14 bits, so 0x41 goes out and 0x21 stays with 6 bits.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text)
    {
        acc |= uint32_t(uint8_t(c) & 0x7F) << bits;
        bits += 7;
        while (bits >= 8)
        {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // The leftover bits go into a last byte with its high bits zero, so "AB" ends as 41 21. After
    // every eighth character nothing is left over and no padding byte is added.
    if (bits > 0)
        out.push_back(uint8_t(acc));
    return out;
}

std::vector<uint8_t> Ucs2(const std::string& text, bool bigEndian)
{
    // Widens byte by byte with a high byte of zero: 'A' becomes 00 41 big-endian or 41 00
    // little-endian. A multi-byte UTF-8 character would turn into several units.
    std::vector<uint8_t> out;
    for (char c : text)
    {
        uint8_t lo = uint8_t(c);
        if (bigEndian)
        {
            out.push_back(0);
            out.push_back(lo);
        }
        else
        {
            out.push_back(lo);
            out.push_back(0);
        }
    }
    return out;
}

// One name of the network-name answer: the encoding code and the bytes.
std::pair<uint8_t, std::vector<uint8_t>> EncodeName(const std::string& name, NameEncoding encoding)
{
    // This answer wants UCS-2 little-endian and leaves every other encoding as plain bytes, while
    // HomeTlvs sends UCS-2 big-endian and packs the 7-bit text. The two paths cannot share their
    // encoding.
    if (encoding == NameEncoding::Ucs2)
        return {uint8_t(NameEncoding::Ucs2), Ucs2(name, false)};
    return {uint8_t(encoding), std::vector<uint8_t>(name.begin(), name.end())};
}

} // namespace

// ---- The change timer: a kernel timer whose DPC applies the pending change.

class NetworkAccessService::Delay : public MachineTimer
{
  public:
    // The callback keeps a reference to the owner and enters through ApplyPending, which takes
    // mutex_ itself.
    explicit Delay(NetworkAccessService& owner) : MachineTimer([&owner] { owner.ApplyPending(); }) {}
    // False when no kernel runs: the caller applies the change at once.
    bool Arm(uint32_t milliseconds) { return MachineTimer::Arm(int64_t(milliseconds) * sim::clock::kMillisecond); }
};

// ---- Service

NetworkAccessService::NetworkAccessService(Engine& engine)
    : engine_(engine), settings_(engine.settings()), networks_(engine.settings().network.networks)
{
    // The start state comes from the profile without any indication. Being registered also needs a
    // home network in the list: with registered set but no home entry, the modem starts
    // unregistered and with both domains detached.
    const NetworkAccessSettings& n = settings_.network;
    serving_.radio = n.radio;
    serving_.roaming = n.roaming;
    serving_.network = HomeNetwork();
    serving_.registration = n.registered && serving_.network ? Registration::Registered : Registration::NotRegistered;
    serving_.psAttached = serving_.csAttached = serving_.registration == Registration::Registered;
    signal_ = n.signalDbm;
    delay_ = std::make_unique<Delay>(*this);
    engine.RegisterService(kNetworkAccessService, [this](const Request& r, Reply& out) { Handle(r, out); });
}

NetworkAccessService::~NetworkAccessService()
{
    // The timer goes first, while mutex_ and pending_ still exist, because its callback uses both.
    // Leaving this to the order of the members would tie correctness to their declaration.
    delay_.reset();
}

// True from version 1.8 of the service on: 1.7 gives false, 1.8 and 2.0 give true. The first entry
// for this service in the profile decides, and without one the answer is false. The
// system-information message, its indications and 0x33 depend on it.
bool NetworkAccessService::SystemInformation() const
{
    for (const ServiceVersion& v : settings_.services)
        if (v.service == kNetworkAccessService)
            return v.major > 1 || (v.major == 1 && v.minor >= 8);
    return false;
}

ServingState NetworkAccessService::serving() const
{
    std::lock_guard lock(mutex_);
    return serving_;
}

// Sets the state at once and drops a change that is still waiting, so a timer that fires later
// finds nothing to apply and cannot overwrite this state. The indications are collected under the
// lock but sent after it, since Emit locks again.
void NetworkAccessService::SetServing(ServingState state)
{
    std::vector<std::pair<uint16_t, std::vector<Tlv>>> out;
    {
        std::lock_guard lock(mutex_);
        serving_ = state;
        pending_.reset();
        CollectIndications(out);
    }
    Emit(out, std::nullopt);
}

std::vector<NetworkEntry> NetworkAccessService::networks() const
{
    std::lock_guard lock(mutex_);
    return networks_;
}

void NetworkAccessService::SetNetworks(std::vector<NetworkEntry> networks)
{
    std::lock_guard lock(mutex_);
    networks_ = std::move(networks);
    // serving_.network is an index into networks_, so one past the new end must go: index 2 is
    // cleared when only two entries remain. A smaller index stays and from now on means whatever
    // entry stands at that position.
    if (serving_.network && *serving_.network >= networks_.size())
        serving_.network.reset();
}

void NetworkAccessService::Script(uint16_t messageId, NetworkScript script)
{
    std::lock_guard lock(mutex_);
    // Replaces an earlier script for this message, including what was left of its count.
    scripts_[messageId] = std::move(script);
}

void NetworkAccessService::ClearScripts()
{
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

// Repeats the current state to the client on demand; it sends only the kinds that client has
// switched on.
void NetworkAccessService::IndicateServing()
{
    std::vector<std::pair<uint16_t, std::vector<Tlv>>> out;
    {
        std::lock_guard lock(mutex_);
        CollectIndications(out);
    }
    Emit(out, std::nullopt);
}

std::optional<RegisterRequest> NetworkAccessService::LastRegister() const
{
    std::lock_guard lock(mutex_);
    return lastRegister_;
}

std::optional<uint16_t> NetworkAccessService::TechPreference() const
{
    std::lock_guard lock(mutex_);
    return techPreference_;
}

bool NetworkAccessService::ServingIndicationsOn() const
{
    std::lock_guard lock(mutex_);
    return servingIndications_;
}

bool NetworkAccessService::SystemInfoIndicationsOn() const
{
    std::lock_guard lock(mutex_);
    return systemInfoIndications_;
}

bool NetworkAccessService::SignalReportsOn() const
{
    std::lock_guard lock(mutex_);
    return signalReports_;
}

std::optional<int8_t> NetworkAccessService::Signal() const
{
    std::lock_guard lock(mutex_);
    return signal_;
}

void NetworkAccessService::SetSignal(std::optional<int8_t> dbm)
{
    uint8_t client;
    bool crossed = false;
    uint8_t radio;
    {
        std::lock_guard lock(mutex_);
        // A missing signal counts as -125 dBm, so losing or regaining the signal can cross a
        // threshold like any other change.
        const int before = signal_ ? *signal_ : kNoSignalDbm;
        const int after = dbm ? *dbm : kNoSignalDbm;
        signal_ = dbm;
        for (int8_t t : thresholds_)
            if ((before < t) != (after < t))
                crossed = true;
        // However many thresholds were passed, one report at most follows. It is sent after the
        // lock is released, so everything it needs is copied here.
        crossed = crossed && signalReports_;
        client = indicationClient_;
        radio = dbm ? serving_.radio : 0;
    }
    if (crossed)
        engine_.Indicate(kNetworkAccessService, client, NetEventReportMessage,
                         {{kSignalReportTlv, {uint8_t(dbm ? *dbm : kNoSignalDbm), radio}}});
}

std::vector<int8_t> NetworkAccessService::SignalThresholds() const
{
    std::lock_guard lock(mutex_);
    return thresholds_;
}

NetworkCounters NetworkAccessService::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

// Compares the numbers only, so MNC 01 and 001 are the same network here; with duplicates the
// first entry wins. Takes no lock: the caller holds mutex_, as for the other helpers that read
// networks_.
std::optional<size_t> NetworkAccessService::FindNetwork(uint16_t mcc, uint16_t mnc) const
{
    for (size_t i = 0; i < networks_.size(); i++)
        if (networks_[i].mcc == mcc && networks_[i].mnc == mnc)
            return i;
    return std::nullopt;
}

std::optional<size_t> NetworkAccessService::HomeNetwork() const
{
    // The first entry marked as home counts, even if several are.
    for (size_t i = 0; i < networks_.size(); i++)
        if (networks_[i].home)
            return i;
    return std::nullopt;
}

// ---- Answers (mutex_ held)

std::vector<Tlv> NetworkAccessService::ServingTlvs() const
{
    // Both conditions are needed: SetNetworks can clear the index while the registration value
    // stays, and the code below uses that index to reach the entry.
    const bool registered = serving_.registration == Registration::Registered && serving_.network;
    std::vector<Tlv> tlvs;
    Tlv state{0x01,
              {uint8_t(serving_.registration), serving_.csAttached ? kDomainAttached : kDomainDetached,
               serving_.psAttached ? kDomainAttached : kDomainDetached,
               Is3gpp2(serving_.radio) ? kNetworkType3gpp2 : kNetworkType3gpp}};
    // The count of radios in use, followed by the radio only if there is one: the value is six
    // bytes long when registered and five otherwise.
    state.value.push_back(registered ? 1 : 0);
    if (registered)
        state.value.push_back(serving_.radio);
    tlvs.push_back(state);
    if (!registered)
        return tlvs;
    // Inverted on purpose of the format: here 0 means roaming and 1 means home, while byte 5 of
    // the system-information TLV uses 1 for roaming.
    tlvs.push_back(Tlv::U8(0x10, serving_.roaming ? 0 : 1));
    std::vector<uint8_t> caps = CapabilitiesOf(serving_.radio);
    Tlv capTlv{0x11, {uint8_t(caps.size())}};
    capTlv.value.insert(capTlv.value.end(), caps.begin(), caps.end());
    tlvs.push_back(capTlv);
    if (!Is3gpp2(serving_.radio))
    {
        const NetworkEntry& n = networks_[*serving_.network];
        Tlv id{0x12, {}};
        Put16(id.value, n.mcc);
        Put16(id.value, n.mnc);
        PutName(id.value, n.name);
        tlvs.push_back(id);
    }
    return tlvs;
}

std::vector<Tlv> NetworkAccessService::SystemInfoTlvs() const
{
    // Both TLVs are sent in any state. Without a registration the status says no service and the
    // network fields of the system TLV stay zero.
    const bool registered = serving_.registration == Registration::Registered && serving_.network;
    std::vector<Tlv> tlvs;
    tlvs.push_back({StatusTlvOf(serving_.radio), {registered ? kServiceAvailable : kServiceNone, 0, 0}});
    const uint8_t type = SystemTlvOf(serving_.radio);
    // The type chosen for the radio fixes the length of the value, and with it the offsets used
    // below; type, size and offsets have to change together.
    size_t size = type == 0x15 ? kCdmaSystemTlvSize : type == 0x16 ? kHdrSystemTlvSize : kSystemTlvSize;
    Tlv system{type, std::vector<uint8_t>(size, 0)};
    std::vector<uint8_t>& v = system.value;
    // A 1 in front of a field marks it as filled in: byte 0 for the domains in byte 1, byte 4 for
    // roaming in byte 5. In byte 1, bit 0 is the circuit domain and bit 1 the packet domain, so 3
    // means both are attached.
    v[0] = 1;
    v[1] = uint8_t((serving_.csAttached ? 1 : 0) | (serving_.psAttached ? 2 : 0));
    v[4] = 1;
    v[5] = serving_.roaming ? 1 : 0;
    if (registered)
    {
        const NetworkEntry& n = networks_[*serving_.network];
        if (type == 0x16)
        {
            // This form has no MCC and MNC. It carries the system id as decimal text from byte 15
            // on, and the bytes behind the text stay zero.
            v[14] = 1;
            std::string idText = std::to_string(settings_.network.systemId);
            std::copy(idText.begin(), idText.end(), v.begin() + 15);
        }
        else
        {
            // Position of the flag byte, with three MCC characters and three MNC characters right
            // behind it: in the 30-byte form the flag is byte 19, the MCC 20 to 22 and the MNC 23
            // to 25.
            size_t valid = type == 0x15 ? 35 : 19;
            v[valid] = 1;
            PutDigits(v, valid + 1, n.mcc, true);
            // An MNC of 100 or more always gets three digits, whatever the entry says, since the
            // two-digit form could not hold it. The flag matters for small ones: MNC 4 becomes
            // "004" with it and "04" plus 0xFF without.
            PutDigits(v, valid + 4, n.mnc, n.threeDigitMnc || n.mnc >= 100);
        }
    }
    tlvs.push_back(system);
    return tlvs;
}

std::vector<Tlv> NetworkAccessService::ScanTlvs() const
{
    Tlv list{0x10, {}};
    Tlv radios{0x11, {}};
    Put16(list.value, uint16_t(networks_.size()));
    uint16_t radioCount = 0;
    // Collected aside because the number of entries stands in front of them and is known only
    // after the loop.
    std::vector<uint8_t> radioEntries;
    for (size_t i = 0; i < networks_.size(); i++)
    {
        const NetworkEntry& n = networks_[i];
        // serving_.network is optional, and an empty one equals no index, so no entry is marked as
        // current then.
        const bool current = serving_.registration == Registration::Registered && serving_.network == i;
        // The flags add up: the home network in use gets 0x05, a forbidden foreign one 0x10.
        uint8_t status = uint8_t((current ? 0x01 : 0) | (n.home ? 0x04 : 0) | (n.forbidden ? 0x10 : 0) |
                                 (n.preferred ? 0x40 : 0));
        Put16(list.value, n.mcc);
        Put16(list.value, n.mnc);
        list.value.push_back(status);
        PutName(list.value, n.name);
        // The second list has one entry per network and radio, so a network with two radios
        // appears twice there and once in the first list.
        for (uint8_t r : n.radios)
        {
            Put16(radioEntries, n.mcc);
            Put16(radioEntries, n.mnc);
            radioEntries.push_back(r);
            ++radioCount;
        }
    }
    Put16(radios.value, radioCount);
    radios.value.insert(radios.value.end(), radioEntries.begin(), radioEntries.end());
    return {list, radios};
}

std::vector<Tlv> NetworkAccessService::HomeTlvs() const
{
    std::vector<Tlv> tlvs;
    std::optional<size_t> home = HomeNetwork();
    // Without a home network the list stays empty, and Handle still answers with success.
    if (!home)
        return tlvs;
    const NetworkEntry& n = networks_[*home];
    Tlv main{0x01, {}};
    Put16(main.value, n.mcc);
    Put16(main.value, n.mnc);
    // TLV 0x01 can only hold 8-bit text. For other encodings its name is left empty, with length
    // 0, and TLV 0x11 carries the name instead.
    PutName(main.value, n.encoding == NameEncoding::Text8 ? n.name : std::string());
    tlvs.push_back(main);
    if (Is3gpp2(serving_.radio))
        tlvs.push_back(Tlv::U16(0x10, settings_.network.systemId));
    if (n.encoding != NameEncoding::Text8)
    {
        Tlv named{0x11, {}};
        Put16(named.value, n.mcc);
        Put16(named.value, n.mnc);
        named.value.push_back(0);
        std::vector<uint8_t> text;
        if (n.encoding == NameEncoding::Ucs2)
        {
            named.value.push_back(kHomeUcs2);
            text = Ucs2(n.name, true);
        }
        else
        {
            named.value.push_back(kHomePackedGsm);
            text = PackGsm7(n.name);
        }
        // The length of a packed text counts its characters.
        named.value.push_back(uint8_t(n.encoding == NameEncoding::Gsm7 ? n.name.size() : text.size()));
        named.value.insert(named.value.end(), text.begin(), text.end());
        tlvs.push_back(named);
    }
    return tlvs;
}

// Only gathers what the client has switched on; the caller sends it. It reads the state as it is
// now, so a change must already be in serving_, and mutex_ must be held.
void NetworkAccessService::CollectIndications(std::vector<std::pair<uint16_t, std::vector<Tlv>>>& out) const
{
    if (servingIndications_)
        out.push_back({NetServingSystemMessage, ServingTlvs()});
    if (systemInfoIndications_ && SystemInformation())
        out.push_back({NetSystemInfoIndication, SystemInfoTlvs()});
}

void NetworkAccessService::Emit(const std::vector<std::pair<uint16_t, std::vector<Tlv>>>& out,
                                std::optional<uint16_t> reject)
{
    // Takes mutex_ only to read the client and count, then sends without it. Callers must have
    // released the lock. A reject indication is not included in the count.
    uint8_t client;
    {
        std::lock_guard lock(mutex_);
        client = indicationClient_;
        counters_.indications += uint32_t(out.size());
    }
    // The reject cause goes out ahead of the new state, so the host learns the reason before it
    // sees the registration gone.
    if (reject)
    {
        Tlv cause{kRejectTlv, {0}};
        // The value is a zero byte and the cause as u16: cause 15 gives 00 0F 00.
        Put16(cause.value, *reject);
        engine_.Indicate(kNetworkAccessService, client, NetEventReportMessage, {cause});
    }
    for (const auto& [id, tlvs] : out)
        engine_.Indicate(kNetworkAccessService, client, id, tlvs);
}

// ---- Changes

void NetworkAccessService::Schedule(ServingState next, std::optional<uint16_t> rejectCause)
{
    // There is a single slot: a new change replaces one that is still waiting, together with its
    // reject cause. mutex_ is held by the caller.
    pending_ = next;
    pendingReject_ = rejectCause;
}

// Runs when the timer fires. It finds nothing if the change was applied or dropped in the
// meantime, for example by SetServing, and then does nothing.
void NetworkAccessService::ApplyPending()
{
    std::vector<std::pair<uint16_t, std::vector<Tlv>>> out;
    std::optional<uint16_t> reject;
    {
        std::lock_guard lock(mutex_);
        if (!pending_)
            return;
        serving_ = *pending_;
        pending_.reset();
        // Moved out of the slot so that the cause cannot be sent again with a later change. It is
        // sent even when registerReports is off, which only silences the state indications.
        reject = pendingReject_;
        pendingReject_.reset();
        if (settings_.network.registerReports)
            CollectIndications(out);
    }
    Emit(out, reject);
}

// Accepts a registration and schedules where it leads. mutex_ held by the caller's Handle.
void NetworkAccessService::Select(const Request& request, Reply& reply, std::optional<size_t> target, uint8_t radio,
                                  RegisterRequest accepted)
{
    const NetworkAccessSettings& s = settings_.network;
    // An empty target means "the home network" here. Callers that look up a network named by the
    // host must refuse an unknown one themselves, or the modem would register at home instead.
    if (!target)
        target = HomeNetwork();
    if (!target)
    {
        reply.Failure(s.errorNotVisible);
        return;
    }
    const NetworkEntry& n = networks_[*target];
    const bool offered = std::find(n.radios.begin(), n.radios.end(), radio) != n.radios.end();
    // Already there, so nothing is scheduled. An automatic request matches on the network alone, a
    // manual one also on the radio: asking by hand for radio 8 while served on 5 goes ahead. The
    // request is still remembered, but not counted as a registration.
    if (serving_.registration == Registration::Registered && serving_.network == target &&
        (!accepted.manual || serving_.radio == radio))
    {
        lastRegister_ = accepted;
        reply.Failure(s.errorNoEffect);
        return;
    }
    lastRegister_ = accepted;
    ++counters_.registrations;
    indicationClient_ = request.packet.clientId;
    // Success only means that the request was accepted. Whether the registration works out is
    // decided below and reaches the host through indications.
    reply.Success();
    ServingState next = serving_;
    std::optional<uint16_t> reject;
    // Three ways to fail: a forbidden network, a radio the network does not offer, or a manual
    // request while the profile sets a reject cause. Automatic registration ignores that cause as
    // a trigger.
    if (n.forbidden || !offered || (accepted.manual && s.rejectCause != 0))
    {
        next.registration = Registration::NotRegistered;
        next.network.reset();
        next.psAttached = next.csAttached = false;
        // A cause of 0 means none: the registration is then lost without a reject indication.
        // Radio and roaming keep their old values in next, because only the fields above are
        // cleared.
        if (s.rejectCause != 0)
            reject = s.rejectCause;
    }
    else
    {
        next.registration = Registration::Registered;
        next.network = target;
        next.radio = radio;
        next.roaming = !n.home;
        next.psAttached = next.csAttached = true;
    }
    // Stored before the timer is armed, so that the callback has its change however soon it runs.
    Schedule(next, reject);
    if (s.registerDelayMs == 0 || !delay_->Arm(s.registerDelayMs))
    {
        // At once: the report follows the answer.
        serving_ = *pending_;
        pending_.reset();
        pendingReject_.reset();
        if (reject)
        {
            Tlv cause{kRejectTlv, {0}};
            Put16(cause.value, *reject);
            reply.Indicate(request.packet.clientId, NetEventReportMessage, {cause});
        }
        // Sent through reply and counted here, because Emit and ApplyPending would lock mutex_
        // again while Handle holds it.
        if (s.registerReports)
        {
            std::vector<std::pair<uint16_t, std::vector<Tlv>>> out;
            CollectIndications(out);
            counters_.indications += uint32_t(out.size());
            for (auto& [id, tlvs] : out)
                reply.Indicate(request.packet.clientId, id, tlvs);
        }
    }
}

// 0x22: automatic, or manual on {MCC, MNC, radio}.
void NetworkAccessService::Register(const Request& request, Reply& reply)
{
    const Tlv* action = request.message.Find(kActionTlv);
    if (action == nullptr || action->value.size() != 1 ||
        (action->value[0] != kRegisterAutomatic && action->value[0] != kRegisterManual))
    {
        reply.Failure(settings_.network.errorInvalidArgument);
        return;
    }
    // Keeps the current radio if the home network offers it, otherwise takes the last one listed:
    // served on 8 with a home network offering {4, 5}, it picks 5. With an empty list the radio
    // stays and Select treats it as not offered.
    if (action->value[0] == kRegisterAutomatic)
    {
        std::optional<size_t> home = HomeNetwork();
        uint8_t radio = serving_.radio;
        if (home && std::find(networks_[*home].radios.begin(), networks_[*home].radios.end(), radio) ==
                        networks_[*home].radios.end())
            radio = networks_[*home].radios.empty() ? radio : networks_[*home].radios.back();
        Select(request, reply, home, radio, {false, 0, 0, 0, NetRegisterMessage});
        return;
    }
    const Tlv* network = request.message.Find(kManualNetworkTlv);
    // The exact length is checked before Get16 and the index 4 below read the value.
    if (network == nullptr || network->value.size() != 5)
    {
        reply.Failure(settings_.network.errorInvalidArgument);
        return;
    }
    uint16_t mcc = Get16(network->value, 0);
    uint16_t mnc = Get16(network->value, 2);
    uint8_t radio = network->value[4];
    std::optional<size_t> target = FindNetwork(mcc, mnc);
    // Refused here because Select would take an empty target for the home network.
    if (!target)
    {
        reply.Failure(settings_.network.errorNotVisible);
        return;
    }
    Select(request, reply, target, radio, {true, mcc, mnc, radio, NetRegisterMessage});
}

// 0x33: mode preference and an automatic or manual network.
void NetworkAccessService::SystemSelection(const Request& request, Reply& reply)
{
    // A service-domain TLV on its own is a packet attach or detach. As soon as a selection TLV is
    // present too, the domain TLV is ignored and the request is a network selection.
    if (const Tlv* domain = request.message.Find(kServiceDomainTlv);
        domain != nullptr && request.message.Find(kSelectionTlv) == nullptr)
    {
        // A wrong length gives 0, which is neither request value, so it fails the same check as an
        // unknown number. 03 00 00 00 reads as 3, an attach.
        uint32_t value = domain->value.size() == 4 ? uint32_t(domain->value[0] | domain->value[1] << 8 |
                                                              domain->value[2] << 16 | domain->value[3] << 24)
                                                   : 0;
        if (value != kDomainAttachRequest && value != kDomainDetachRequest)
        {
            reply.Failure(settings_.network.errorInvalidArgument);
            return;
        }
        ChangePacketDomain(request, reply, value == kDomainAttachRequest);
        return;
    }
    const Tlv* mode = request.message.Find(kModePreferenceTlv);
    const Tlv* selection = request.message.Find(kSelectionTlv);
    // Both TLVs are required at their exact length, also for an automatic selection, where the MCC
    // and MNC are read but not used to find the network.
    if (mode == nullptr || mode->value.size() != 2 || selection == nullptr || selection->value.size() != 5)
    {
        reply.Failure(settings_.network.errorInvalidArgument);
        return;
    }
    uint16_t preference = Get16(mode->value, 0);
    const bool manual = selection->value[0] == 1;
    uint16_t mcc = Get16(selection->value, 1);
    uint16_t mnc = Get16(selection->value, 3);
    std::optional<size_t> target = manual ? FindNetwork(mcc, mnc) : HomeNetwork();
    if (!target)
    {
        reply.Failure(settings_.network.errorNotVisible);
        return;
    }
    // The best radio the network offers within the preference (bits 0x04 GSM, 0x08 UMTS, 0x10 LTE).
    const NetworkEntry& n = networks_[*target];
    uint8_t radio = 0;
    // Tried from best to worst, and the first radio that is both allowed and offered wins. With
    // preference 0x18 and a network offering {4, 5}, 8 is allowed but not offered, so 5 is taken.
    for (uint8_t r : {uint8_t(8), uint8_t(5), uint8_t(4), uint8_t(2), uint8_t(1)})
    {
        bool allowed = preference == kAnyMode || (r == 4 && (preference & 0x04)) || (r == 5 && (preference & 0x08)) ||
                       (r == 8 && (preference & 0x10));
        if (allowed && std::find(n.radios.begin(), n.radios.end(), r) != n.radios.end())
        {
            radio = r;
            break;
        }
    }
    if (radio == 0)
        radio = preference == 0x04 ? 4 : 5; // not offered: the registration fails
    // The record's fourth value is the low byte of the preference here, not a radio as with 0x22:
    // any mode, 0xFFFF, is remembered as 0xFF.
    Select(request, reply, target, radio, {manual, mcc, mnc, uint8_t(preference), NetSystemSelectionMessage});
}

// 0x23: packet attach (1) or detach (2).
void NetworkAccessService::AttachDetach(const Request& request, Reply& reply)
{
    const Tlv* action = request.message.Find(kAttachTlv);
    if (action == nullptr || action->value.size() != 1 || (action->value[0] != kAttach && action->value[0] != kDetach))
    {
        reply.Failure(settings_.network.errorInvalidArgument);
        return;
    }
    // From here on it behaves the same as a service-domain TLV in 0x33.
    ChangePacketDomain(request, reply, action->value[0] == kAttach);
}

// The packet domain changes after the register delay and is reported like a registration.
void NetworkAccessService::ChangePacketDomain(const Request& request, Reply& reply, bool attach)
{
    // Judged by the state in force now; a change still waiting for its timer does not count.
    if (serving_.psAttached == attach)
    {
        reply.Failure(settings_.network.errorNoEffect);
        return;
    }
    indicationClient_ = request.packet.clientId;
    reply.Success();
    ServingState next = serving_;
    // Only the packet domain changes: registration, network and circuit domain are kept, so a
    // detached modem can still be registered.
    next.psAttached = attach;
    // Takes the same single slot as a registration and so replaces one that is still waiting.
    Schedule(next, std::nullopt);
    // Without a delay, or when the timer cannot be armed, the change applies within this request,
    // and the indications go through reply because mutex_ is held.
    if (settings_.network.registerDelayMs == 0 || !delay_->Arm(settings_.network.registerDelayMs))
    {
        serving_ = next;
        pending_.reset();
        std::vector<std::pair<uint16_t, std::vector<Tlv>>> out;
        if (settings_.network.registerReports)
            CollectIndications(out);
        for (auto& [id, tlvs] : out)
            reply.Indicate(request.packet.clientId, id, tlvs);
    }
}

// 0x44: the names of {MCC, MNC}.
void NetworkAccessService::PlmnName(const Request& request, Reply& reply)
{
    const Tlv* network = request.message.Find(kActionTlv);
    // MCC and MNC only, four bytes. The TLV type is the same 0x01 that carries the action in 0x22.
    if (network == nullptr || network->value.size() != 4)
    {
        reply.Failure(settings_.network.errorInvalidArgument);
        return;
    }
    std::optional<size_t> found = FindNetwork(Get16(network->value, 0), Get16(network->value, 2));
    if (!found)
    {
        reply.Failure(settings_.network.errorNotFound);
        return;
    }
    const NetworkEntry& n = networks_[*found];
    Tlv names{0x10, {}};
    auto add = [&](const std::string& text, bool spare)
    {
        auto [code, bytes] = EncodeName(text, n.encoding);
        // The length is sent as one byte, so the encoded text is cut to 255 bytes, not characters.
        bytes.resize(std::min<size_t>(bytes.size(), 255));
        names.value.push_back(code);
        if (spare)
        {
            names.value.push_back(0);
            names.value.push_back(0);
        }
        names.value.push_back(uint8_t(bytes.size()));
        names.value.insert(names.value.end(), bytes.begin(), bytes.end());
    };
    // The order is fixed, and only the two network names have two zero bytes between code and
    // length. "AB" in UCS-2 as the long name gives the code, 00 00, length 04, then 41 00 42 00.
    add(n.spn, false);
    add(n.name, true);
    add(n.shortName, true);
    reply.Success({names});
}

void NetworkAccessService::Handle(const Request& request, Reply& reply)
{
    // Held for the whole request, so the methods called from here must use neither the public
    // getters nor Emit, which lock again. Whatever they report goes through reply.
    std::lock_guard lock(mutex_);
    const uint16_t id = request.message.id;
    ++counters_.requests[id];
    if (auto it = scripts_.find(id); it != scripts_.end())
    {
        // Copied first, because the entry may be erased on the next line while its contents are
        // still needed.
        NetworkScript script = it->second;
        // A count of 0 means without limit. With a count of 2 the first request lowers it to 1,
        // the second to 0, which erases the entry but still gets the scripted treatment; the third
        // is handled as usual.
        if (script.count != 0 && --it->second.count == 0)
            scripts_.erase(it);
        if (script.drop)
            return;
        if (script.error)
        {
            reply.Failure(*script.error, script.extra);
            return;
        }
        if (!script.extra.empty())
        {
            // Extra TLVs behind the usual answer of the read-only messages.
            std::vector<Tlv> tlvs;
            // Any other message is answered with the extra TLVs alone and its usual handling is
            // skipped, so a scripted 0x22 reports success without registering anywhere.
            if (id == NetServingSystemMessage)
                tlvs = ServingTlvs();
            else if (id == NetSystemInfoMessage && SystemInformation())
                tlvs = SystemInfoTlvs();
            else if (id == NetHomeNetworkMessage)
                tlvs = HomeTlvs();
            else if (id == NetScanMessage)
                tlvs = ScanTlvs();
            tlvs.insert(tlvs.end(), script.extra.begin(), script.extra.end());
            reply.Success(std::move(tlvs));
            return;
        }
    }
    switch (id)
    {
    case NetEventReportMessage:
    {
        if (const Tlv* t = request.message.Find(kThresholdTlv); t != nullptr && t->value.size() >= 2)
        {
            // Trusts the shorter of the stated count and the bytes that follow: 01 05 A6 states
            // five thresholds but holds one, so only -90 dBm is stored.
            size_t n = std::min<size_t>(t->value[1], t->value.size() - 2);
            thresholds_.assign(t->value.begin() + 2, t->value.begin() + 2 + n);
            signalReports_ = t->value[0] != 0;
            // All indications go to one client, the last that set up reports or indications or had
            // a registration or packet-domain change accepted.
            indicationClient_ = request.packet.clientId;
        }
        reply.Success();
        return;
    }
    case NetRegisterIndicationsMessage:
    {
        const Tlv* serving = request.message.Find(kServingIndTlv);
        const Tlv* info = request.message.Find(kSystemInfoIndTlv);
        // Checked before anything is stored, so a refused request does not switch the serving
        // indications either.
        if (info != nullptr && !SystemInformation())
        {
            reply.Failure(settings_.errors.unsupported);
            return;
        }
        // A missing or wrongly sized TLV leaves its switch as it was, which lets the host change
        // one kind without repeating the other.
        if (serving != nullptr && serving->value.size() == 1)
            servingIndications_ = serving->value[0] != 0;
        if (info != nullptr && info->value.size() == 1)
            systemInfoIndications_ = info->value[0] != 0;
        indicationClient_ = request.packet.clientId;
        reply.Success();
        return;
    }
    case NetSignalStrengthMessage:
    {
        // A level is reported only while registered. Otherwise the answer is still a success, with
        // -125 dBm and radio 0.
        const bool heard = serving_.registration == Registration::Registered && signal_.has_value();
        reply.Success({{0x01, {uint8_t(heard ? *signal_ : kNoSignalDbm), heard ? serving_.radio : uint8_t(0)}}});
        return;
    }
    case NetScanMessage:
        reply.Success(ScanTlvs());
        return;
    case NetRegisterMessage:
        Register(request, reply);
        return;
    case NetAttachDetachMessage:
        AttachDetach(request, reply);
        return;
    case NetServingSystemMessage:
        reply.Success(ServingTlvs());
        return;
    case NetHomeNetworkMessage:
        reply.Success(HomeTlvs());
        return;
    case NetTechPreferenceMessage:
    {
        const Tlv* t = request.message.Find(kActionTlv);
        // Three bytes are required, but only the first two, the preference, are kept. It is
        // recorded for TechPreference() and does not influence the radio chosen in
        // SystemSelection.
        if (t == nullptr || t->value.size() != 3)
        {
            reply.Failure(settings_.network.errorInvalidArgument);
            return;
        }
        techPreference_ = Get16(t->value, 0);
        reply.Success();
        return;
    }
    case NetRfBandInfoMessage:
    {
        // Only the radio follows the serving state; the count of 1 and the two numbers behind it
        // are fixed.
        Tlv band{0x01, {1, serving_.radio}};
        Put16(band.value, 8);
        Put16(band.value, 4435);
        reply.Success({band});
        return;
    }
    case NetSystemSelectionMessage:
        // Tied to the service version like system information, while 0x22 works with any version.
        if (!SystemInformation())
        {
            reply.Failure(settings_.errors.unsupported);
            return;
        }
        SystemSelection(request, reply);
        return;
    case NetPlmnNameMessage:
        PlmnName(request, reply);
        return;
    case NetSystemInfoMessage:
        if (!SystemInformation())
        {
            reply.Failure(settings_.errors.unsupported);
            return;
        }
        reply.Success(SystemInfoTlvs());
        return;
    default:
        // Unknown messages are answered too, and they have already been counted under their id.
        reply.Failure(settings_.errors.unsupported);
        return;
    }
}

} // namespace sim::modem::rpx
