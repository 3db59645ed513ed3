/*
 * Runs a simulated mobile-broadband connection from boot to shutdown as a chain of named steps,
 * where the first failure skips the rest except the shutdown. Boot builds the machine and installs
 * the drivers, Plug attaches the modem, and AdapterUp picks the adapter that later steps send
 * their requests and packets to. Most steps issue a WWAN request, wait for the indication that
 * answers it and copy a record out of that. What one step finds, such as the adapter or the
 * configured addresses, reaches the next through the session's members, so the order of the steps
 * matters.
 */
#include "tools/sorvsim/session.h"

#include <ndis.h>
#include <ndiswwan.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cstring>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "filter/flt.h"
#include "vtioctl.h"
#include "ndis/miniport/mpadapter.h"
#include "serial/serdev.h"
#include "sim/kernel/file.h"
#include "sim/kernel/iouser.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/modem/smspdu.h"
#include "sim/ndis/seat.h"
#include "sim/net/iphlp.h"
#include "sim/trace/trace.h"
#include "sim/usb/usbbus.h"
#include "tools/sorvsim/comport.h"



namespace sorvsim
{

namespace
{

// Each service name is used twice in Boot, once to register the driver's entry point and once in
// the install records; the two uses must agree for a device to find its driver. This one also
// picks the driver's adapters out of the machine's list.
constexpr char16_t kNetworkService[] = u"sorvwwan";
constexpr char16_t kFilterService[] = u"sorvfilter";
constexpr char16_t kSerialService[] = u"sorvusbser";
constexpr unsigned kFirstComNumber = 3; // the serial functions get COM3, COM4, ...
// The id of the whole device. The ids of its functions are this text with an interface suffix
// added, for example "&MI_04".
constexpr char16_t kModemHardwareId[] = u"USB\\VID_5E0A&PID_0410";
// Boot installs the network driver for this interface number whatever profile is loaded, so a
// profile of one's own needs its network function here too.
constexpr unsigned kNetworkInterface = 4;    // the built-in modem's network function
constexpr unsigned kFirstMuxInterface = 0x80; // its mux interfaces, numbered on from here
// All the waits are in 100 ns units of the machine's clock. This one also bounds the arrival of
// the mux siblings and the return of the client ids after a reset.
constexpr LONGLONG kAdapterWait = 60 * sim::clock::kSecond;
constexpr LONGLONG kAdapterPoll = 10 * sim::clock::kMillisecond;
// Also the limit for a link change and for indications the driver sends unasked, counted afresh
// for each indication waited for.
constexpr LONGLONG kOidWait = 30 * sim::clock::kSecond;
constexpr LONGLONG kRegisterWait = 60 * sim::clock::kSecond;
constexpr LONGLONG kEchoWait = 5 * sim::clock::kSecond;
constexpr LONGLONG kIpWait = 10 * sim::clock::kSecond;
constexpr uint16_t kCallEndFamilyRefused = 1016; // the network's refusal of a family it does not offer

// "&MI_04": the part of a function's hardware id that names its interface.
std::u16string InterfaceId(unsigned number)
{
    // Two upper-case hex digits, high one first: 4 gives "&MI_04" and 0x80 gives "&MI_80". Bits
    // above the low eight are dropped.
    static const char kDigits[] = "0123456789ABCDEF";
    return std::u16string(u"&MI_") + char16_t(kDigits[(number >> 4) & 0xF]) + char16_t(kDigits[number & 0xF]);
}

// 8-bit text of a fixed field that may fill it without a terminator.
std::string Narrow8(const CHAR* text, size_t capacity)
{
    // The capacity is tested before the character, so a field filled to its last byte is not read
    // past its end.
    size_t n = 0;
    while (n < capacity && text[n] != 0)
        n++;
    return std::string(text, n);
}

// Gives one byte for each UTF-16 unit, with '?' for anything outside ASCII, so the length of the
// result is the number of units in the field. ReadyText relies on that to count digits.
std::string Narrow(const WCHAR* text, size_t capacity)
{
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i)
        out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
    return out;
}

// Copies at most N - 1 characters and ends with a zero, cutting longer text without notice: a
// field of 4 takes "abcdef" as "abc". What lies behind the terminator is not written, so callers
// start from a zeroed structure.
template <size_t N> void Widen(WCHAR (&to)[N], const std::string& from)
{
    size_t i = 0;
    // The cast to uint8_t keeps a byte such as 0xE9 as 0x00E9 instead of sign-extending it to
    // 0xFFE9.
    for (; i + 1 < N && i < from.size(); ++i)
        to[i] = WCHAR(uint8_t(from[i]));
    to[i] = 0;
}

// Turns a request structure into the input of an OID. The result is not empty for any T, and Wwan
// takes non-empty input as the sign of a set request.
template <class T> std::vector<UCHAR> Bytes(const T& value)
{
    std::vector<UCHAR> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The indication's record, when it is long enough to hold one.
template <class T> std::optional<T> Record(const std::optional<sim::ndis::StatusIndication>& indication)
{
    // A longer buffer is accepted and its tail ignored, since some indications carry data behind
    // the record. A shorter one gives nothing, so no caller sees a half-filled record.
    if (!indication || indication->buffer.size() < sizeof(T))
        return std::nullopt;
    T value;
    // Copied, not cast: the bytes of the buffer need not be aligned for T.
    std::memcpy(&value, indication->buffer.data(), sizeof(T));
    return value;
}

// Builds REG_SZ data by hand, low byte first, with a two-byte terminator: "COM3" becomes 8 + 2 =
// 10 bytes.
sim::registry::Value String(std::u16string name, const std::u16string& text)
{
    sim::registry::Value out;
    out.name = std::move(name);
    out.type = REG_SZ;
    for (char16_t c : text)
    {
        out.data.push_back(UCHAR(c));
        out.data.push_back(UCHAR(c >> 8));
    }
    out.data.insert(out.data.end(), {0, 0});
    return out;
}

// The four bytes are stored in memory order, the form a REG_DWORD has on a little-endian machine.
sim::registry::Value Dword(std::u16string name, ULONG value)
{
    sim::registry::Value out;
    out.name = std::move(name);
    out.type = REG_DWORD;
    out.data.resize(sizeof(value));
    std::memcpy(out.data.data(), &value, sizeof(value));
    return out;
}

// Gives the same data as String but takes a view, so a constant needs no string object. The resize
// fills with zeros, which leaves the last two bytes as the terminator: the 15 characters of
// kLogFolder take (15 + 1) * 2 = 32 bytes.
sim::registry::Value Text(std::u16string name, std::u16string_view text)
{
    sim::registry::Value out;
    out.name = std::move(name);
    out.type = REG_SZ;
    out.data.resize((text.size() + 1) * sizeof(char16_t));
    std::memcpy(out.data.data(), text.data(), text.size() * sizeof(char16_t));
    return out;
}

// The machine's folder of the traffic log files and the configuration bit that turns them on.
constexpr char16_t kLogFolder[] = u"\\??\\C:\\SorvLogs";
// The host's folder behind kLogFolder. Boot creates it and CopyLogs reads it below the sandbox
// root, so it must stay equal to the last part of the machine's path.
constexpr char kLogFolderName[] = "SorvLogs";
constexpr ULONG kLogFilesBit = 0x80000000;

// The client exchange: the device-management service's model query and its text TLV.
constexpr UCHAR kClientService = 2;
// Sent low byte first, as 22 00. ClientExchange also spells this number and the transaction out in
// its timeline text, so a change here has to be made there as well.
constexpr USHORT kClientQuery = 0x22;
// Travels as the bytes 17 5A and must come back unchanged in the answer, which ties the response
// to this request.
constexpr USHORT kClientTransaction = 0x5A17;
constexpr UCHAR kClientTextTlv = 0x01;
constexpr LONGLONG kClientReadWait = 10 * sim::clock::kSecond;

// The serial ports' exchanges: a read returns what has arrived after at most kComReadWait; the AT
// answer must be complete within kAtAnswerWait, the NMEA sentences within kNmeaWait plus the
// receiver's interval for each. The read left pending at the unplug must end within kComGoneWait.
constexpr LONGLONG kComReadWait = 200 * sim::clock::kMillisecond;
// Used twice in a row, for writing the command and for its answer, so the AT exchange may take up
// to twice this long.
constexpr LONGLONG kAtAnswerWait = 5 * sim::clock::kSecond;
constexpr LONGLONG kNmeaWait = 5 * sim::clock::kSecond;
// Longer than this after the unplug, the pending read counts as stuck and is cancelled.
constexpr LONGLONG kComGoneWait = 10 * sim::clock::kSecond;
constexpr LONGLONG kComPoll = 10 * sim::clock::kMillisecond;
// The length of the read held pending across the unplug; the exchanges that expect data go through
// ReadUntil instead.
constexpr ULONG kComReadLength = 64;
constexpr ULONG kGpsPortFunction = 1; // VTDeviceFunction of the NMEA port: the driver runs its receiver

// Fills the header each WWAN set structure begins with. The size passed in must be the revision 1
// constant of that very structure, because revision and size together tell the receiver which
// layout follows.
NDIS_OBJECT_HEADER Header(USHORT size)
{
    NDIS_OBJECT_HEADER header = {};
    header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    header.Revision = 1;
    header.Size = size;
    return header;
}

// Without leading zeros: 259 prints as 0x103. ClientExchange has its own eight-digit form for
// NTSTATUS values.
std::string Hex(ULONG value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// "0x81": one byte as two hex digits.
std::string Hex2(uint8_t value)
{
    static const char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0xF];
}

// The Internet checksum: the data summed as big-endian 16-bit words, the carries folded back in
// and the result inverted. A sum of 0x2ABCD folds to 0xABCD + 2 = 0xABCF and gives 0x5430. The
// packet's checksum field must be zero while this runs. The sum argument brings in words from
// outside the data, such as a pseudo-header.
uint16_t Checksum(const uint8_t* data, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length & 1)
        sum += uint32_t(data[length - 1]) << 8;
    // A loop because one fold can carry again: 0x1FFFF becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// The one's complement sum of the ICMPv6 pseudo-header (addresses, length, next header 58).
uint32_t PseudoHeaderSum(const UCHAR* source, const UCHAR* destination, size_t length)
{
    // Left unfolded and not inverted, because Checksum takes it as its starting sum and does both
    // at the end. Each address adds eight words, and the length is split into its upper and lower
    // halves.
    uint32_t sum = 0;
    for (const UCHAR* address : {source, destination})
        for (size_t i = 0; i < 16; i += 2)
            sum += uint32_t(address[i]) << 8 | address[i + 1];
    sum += uint32_t(length >> 16) + uint32_t(length & 0xFFFF) + 58;
    return sum;
}

// Put into each request and looked for in each reply, so that other echo traffic is not taken for
// an answer.
constexpr uint16_t kEchoIdentifier = 0x5356;

// An ICMP echo request of the family from source to destination (both the 4 or 16 address bytes
// in network order) with payload bytes of data.
std::vector<UCHAR> EchoRequest(ADDRESS_FAMILY family, const UCHAR* source, const UCHAR* destination, uint16_t sequence,
                               size_t payload)
{
    // The layout is the IP header, eight bytes of ICMP header and then the data. With 56 bytes of
    // data an IPv4 packet has 20 + 8 + 56 = 84 bytes and an IPv6 packet 104.
    const bool v6 = family == AF_INET6;
    const size_t header = v6 ? 40 : 20;
    const size_t message = 8 + payload;
    // The zero fill matters: both checksum fields must read as zero until they are computed, and
    // the header fields not set below are meant to be zero.
    std::vector<UCHAR> packet(header + message, 0);
    if (v6)
    {
        packet[0] = 0x60;
        // IPv6 counts what follows its header, here the ICMP message, whereas the IPv4 length
        // further down counts the whole packet.
        packet[4] = uint8_t(message >> 8);
        packet[5] = uint8_t(message);
        packet[6] = 58; // ICMPv6
        packet[7] = 64; // hop limit
        std::memcpy(&packet[8], source, 16);
        std::memcpy(&packet[24], destination, 16);
    }
    else
    {
        // Version 4 and a header of five 32-bit words, which is the 20 bytes assumed above.
        packet[0] = 0x45;
        packet[2] = uint8_t(packet.size() >> 8);
        packet[3] = uint8_t(packet.size());
        packet[8] = 64; // TTL
        packet[9] = 1;  // ICMP
        std::memcpy(&packet[12], source, 4);
        std::memcpy(&packet[16], destination, 4);
        // Has to come after the other header fields are set and before its own two bytes are,
        // since it covers the complete header.
        const uint16_t sum = Checksum(packet.data(), 20);
        packet[10] = uint8_t(sum >> 8);
        packet[11] = uint8_t(sum);
    }
    UCHAR* icmp = &packet[header];
    icmp[0] = v6 ? 128 : 8; // echo request
    icmp[4] = uint8_t(kEchoIdentifier >> 8);
    icmp[5] = uint8_t(kEchoIdentifier);
    icmp[6] = uint8_t(sequence >> 8);
    icmp[7] = uint8_t(sequence);
    // A counting pattern that starts over at 0 after 255.
    for (size_t i = 0; i < payload; ++i)
        icmp[8 + i] = UCHAR(i);
    // Computed last, over the finished message. ICMPv6 includes the addresses and the length
    // through the pseudo-header; ICMP over IPv4 covers the message alone, so its sum starts at 0.
    const uint16_t sum = Checksum(icmp, message, v6 ? PseudoHeaderSum(source, destination, message) : 0);
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum);
    return packet;
}

// True when bytes are the echo reply of the family to the request with this sequence.
bool IsEchoReply(ADDRESS_FAMILY family, const std::vector<UCHAR>& bytes, uint16_t sequence)
{
    // Matches by IP version, protocol, ICMP type, identifier and sequence. Neither the checksum
    // nor the returned data is compared.
    const bool v6 = family == AF_INET6;
    if (bytes.empty() || (bytes[0] >> 4) != (v6 ? 6 : 4))
        return false;
    // The IPv4 header length comes from the packet, in 32-bit words, so a header with options is
    // skipped correctly: 0x45 gives 5 * 4 = 20 bytes. For IPv6 the fixed 40 bytes are used, and a
    // packet with extension headers fails the next-header test.
    const size_t header = v6 ? 40 : size_t(bytes[0] & 0x0F) * 4;
    // The length test makes sure that the eight bytes of ICMP header read below are there.
    if (bytes.size() < header + 8 || bytes[v6 ? 6 : 9] != (v6 ? 58 : 1))
        return false;
    const UCHAR* icmp = &bytes[header];
    // Type 129 is the ICMPv6 echo reply and type 0 the IPv4 one.
    return icmp[0] == (v6 ? 129 : 0) && icmp[4] == uint8_t(kEchoIdentifier >> 8) &&
           icmp[5] == uint8_t(kEchoIdentifier) && icmp[6] == uint8_t(sequence >> 8) && icmp[7] == uint8_t(sequence);
}

const char* FamilyName(ADDRESS_FAMILY family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

const char* FramingName(sim::modem::DownlinkFraming framing)
{
    switch (framing)
    {
    case sim::modem::DownlinkFraming::RawIp:
        return "raw IP";
    case sim::modem::DownlinkFraming::Tlp:
        return "TLP";
    case sim::modem::DownlinkFraming::Rmux:
        return "RMUX";
    case sim::modem::DownlinkFraming::Ntb16:
        return "NTB16";
    }
    return "?";
}

// The address bytes of a socket address of the family.
const UCHAR* AddressBytes(const SOCKADDR_INET& address)
{
    // The family selects the union member. The pointer leads into the argument itself, so the
    // socket address has to live as long as the pointer is used.
    return address.si_family == AF_INET6 ? reinterpret_cast<const UCHAR*>(&address.Ipv6.sin6_addr)
                                         : reinterpret_cast<const UCHAR*>(&address.Ipv4.sin_addr);
}

// One configured family: the driver's address and its default route's next hop.
struct Endpoints
{
    // Tells which member of the two address unions below is valid. Addresses fills these records;
    // Echo sends from source to gateway, so the next hop is what gets pinged.
    ADDRESS_FAMILY family = AF_INET;
    SOCKADDR_INET source = {};
    SOCKADDR_INET gateway = {};
};

// Holds the state of a single run. The machine exists from Boot to ShutDown, and the bus and
// adapter pointers lead to objects reached through it, so they are of no use afterwards.
class Session
{
  public:
    // Both arguments are kept as references, so they must outlive the session.
    Session(const Options& options, const Observer& observer) : options_(options), observer_(observer) {}

    // The steps are joined by &&, so the first failure skips what follows it in the chain. An
    // optional step has the form (not wanted || Step), which makes a skipped one count as passed
    // and leave no event in the timeline.
    Result Run()
    {
        // Installed before Boot, so that reports made while the drivers load are caught. The
        // handler refers to this object and must be replaced before Run returns.
        sim::verifier::Handler previous = sim::verifier::SetHandler([this](const sim::verifier::Violation& v) {
            // The lock guards the list against Step, which reads it while a report may be coming
            // in on another thread.
            std::lock_guard<std::mutex> hold(violationsLock_);
            violations_.push_back(std::string(sim::verifier::RuleName(v.rule)) + ": " + v.message);
        });
        // Each step builds on those before it: the addresses need a connected context, the traffic
        // needs the addresses, and the optional reset restores the connection before the serial
        // ports and the disconnect get their turn. The logs are copied after the unplug, which has
        // halted the adapters by then.
        const bool ok = Step("boot", [this](std::string& text) { return Boot(text); }) &&
                        Step("plug", [this](std::string& text) { return Plug(text); }) &&
                        Step("adapter", [this](std::string& text) { return AdapterUp(text); }) &&
                        Step("device caps", [this](std::string& text) { return DeviceCaps(text); }) &&
                        (!options_.clientExchange ||
                         Step("client", [this](std::string& text) { return ClientExchange(text); })) &&
                        Step("ready", [this](std::string& text) { return Ready(text); }) &&
                        Step("radio", [this](std::string& text) { return Radio(text); }) &&
                        Step("register", [this](std::string& text) { return Register(text); }) &&
                        Step("connect", [this](std::string& text) { return Connect(text); }) &&
                        Step("addresses", [this](std::string& text) { return Addresses(text); }) &&
                        Step("traffic", [this](std::string& text) { return Traffic(text); }) &&
                        Step("signal", [this](std::string& text) { return Signal(text); }) &&
                        (!options_.shortMessages ||
                         (Step("sms send", [this](std::string& text) { return SmsSend(text); }) &&
                          Step("sms receive", [this](std::string& text) { return SmsReceive(text); }))) &&
                        (!options_.whileConnected ||
                         Step("workload", [this](std::string& text) { return Workload(text); })) &&
                        (options_.resetMidSession == ResetMode::None || ResetAndReconnect()) &&
                        (!options_.serialPorts ||
                         (Step("at port", [this](std::string& text) { return AtPort(text); }) &&
                          Step("gps", [this](std::string& text) { return Gps(text); }))) &&
                        Step("disconnect", [this](std::string& text) { return Disconnect(text); }) &&
                        Step("unplug", [this](std::string& text) { return Unplug(text, true); }) &&
                        (options_.logFolder.empty() || Step("logs", [this](std::string& text) { return CopyLogs(text); }));
        // The machine goes down whatever happened: the unload checks run on what is left.
        const bool down = Step("shutdown", [this](std::string& text) { return ShutDown(text); });
        // Put back after the shutdown, so that reports made during the unload still reach this
        // session.
        sim::verifier::SetHandler(previous);
        // A failed shutdown fails an otherwise good session.
        result_.ok = ok && down;
        return result_;
    }

  private:
    // Runs one body and turns its outcome into an event. The step passes when the body returns
    // true, throws nothing and the verifier stayed quiet meanwhile. The body writes its
    // description into text, also when it fails, and that text is what the timeline shows.
    bool Step(const char* name, const std::function<bool(std::string&)>& body)
    {
        std::string text;
        bool ok = false;
        // An exception becomes a failed step, so Run still gets to the shutdown. Text the body
        // wrote before throwing is kept in front of the message.
        try
        {
            ok = body(text);
        }
        catch (const std::exception& error)
        {
            text += std::string(text.empty() ? "" : "; ") + "exception: " + error.what();
        }
        size_t seen;
        {
            std::lock_guard<std::mutex> hold(violationsLock_);
            seen = violations_.size();
            // reported_ marks where the last step left off, so each report is shown under the step
            // in which it came up. With 2 reports seen before and 5 now, entries 2 to 4 are added
            // here.
            for (size_t i = reported_; i < seen; ++i)
                text += (text.empty() ? "verifier: " : "; verifier: ") + violations_[i];
            reported_ = seen;
        }
        // The count is compared with the one stored by the step before, so a new report fails this
        // step even when its body succeeded, while older reports do not fail it again.
        if (seen != result_.verifierViolations)
            ok = false;
        result_.verifierViolations = seen;
        Event event;
        // The clock is the machine's. Before there is a machine lastTime_ is 0, and after ShutDown
        // it holds the time saved just before the machine was destroyed, so the last event still
        // has its proper time.
        event.time = machine_ != nullptr ? sim::clock::SinceBoot() : lastTime_;
        event.step = name;
        event.ok = ok;
        event.text = text;
        // Stored before the observer is called, so the timeline has the event whatever the
        // observer does with its copy.
        result_.timeline.push_back(event);
        if (observer_)
            observer_(event);
        // Keeps the first failure: when "connect" fails and then "shutdown" does too, "connect"
        // remains the name reported.
        if (!ok && result_.failedStep.empty())
            result_.failedStep = name;
        return ok;
    }

    // Prepares everything a plugged modem will need: the machine, the trace output, the entry
    // points of the three drivers, the bus, and one install record for each hardware id. No modem
    // is on the bus yet; Plug adds it, and the records are matched by hardware id then.
    bool Boot(std::string& text)
    {
        sim::MachineConfig config;
        config.kernel.realTime = options_.realTime;
        config.registrySeed = options_.registrySeed;
        machine_ = std::make_unique<sim::Machine>(config);
        // Tracing is opened before a driver is registered, so that the drivers' first lines are
        // printed as well.
        if (options_.traceFlags != 0)
        {
            sim::trace::SetTextOutput(options_.traceOut != nullptr ? options_.traceOut : stderr);
            sim::trace::EnableProvider(options_.traceFlags, options_.traceLevel);
        }
        // Must be initialised before the hook below can signal it. As a notification event it
        // stays set until WaitForIp clears it, so a signal that comes before the wait is not lost.
        KeInitializeEvent(&ipChanged_, NotificationEvent, FALSE);
        // The hook refers to this session, so ShutDown has to remove it before the object goes
        // away.
        sim::net::SetCallHook([this](const sim::net::Call&) { KeSetEvent(&ipChanged_, IO_NO_INCREMENT, FALSE); });
        machine_->RegisterDriver(kFilterService, FLT_DriverEntry);
        machine_->RegisterDriver(kNetworkService, DriverEntry);
        machine_->RegisterDriver(kSerialService, SERMAIN_DriverEntry);
        // The machine owns the bus; bus_ is a borrowed pointer that is valid as long as the
        // machine is.
        bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>());

        // The record for the whole device, before it is split into functions. The filter is placed
        // below the composite driver, which puts it in the path of all the modem's interfaces.
        sim::pnp::DriverInstall composite;
        composite.service = std::u16string(sim::usb::kCompositeService);
        composite.lowerFilters = {kFilterService};
        composite.className = u"USB";
        composite.classGuid = {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
        if (options_.muxSiblings != 0)
        {
            // The filter adds the mux interfaces of the network function from 0x80 on.
            composite.driverKeyValues = {Dword(u"VTDeviceMuxEnable", 1),
                                         Dword(u"VTDeviceStartIf", kNetworkInterface),
                                         Dword(u"VTDeviceNumIf", 1), Dword(u"VTDeviceNumMuxIf", options_.muxSiblings)};
        }
        machine_->InstallDriver(kModemHardwareId, composite);

        sim::pnp::DriverInstall network;
        network.service = kNetworkService;
        network.className = u"Net";
        network.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        // VTDriverConfig can be given by a setting and is also needed for the log files. The two
        // are merged so that one value is written: a setting of 1 together with a log folder gives
        // 0x80000001.
        ULONG driverConfig = 0;
        for (const auto& [name, value] : options_.adapterSettings)
        {
            // The setting is held back when log files are wanted; otherwise it goes into the
            // registry like the other settings.
            if (!options_.logFolder.empty() && name == u"VTDriverConfig")
                driverConfig = (ULONG)value; // joined with the log files' bit below
            else
                network.driverKeyValues.push_back(Dword(name, value));
        }
        if (!options_.logFolder.empty())
        {
            // The host's folder is made here, ahead of the install, so it exists by the time the
            // driver opens its files in it.
            std::filesystem::create_directories(sim::files::SandboxRoot() / kLogFolderName);
            network.driverKeyValues.push_back(Dword(u"VTDriverConfig", driverConfig | kLogFilesBit));
            network.driverKeyValues.push_back(Text(u"VTDriverLoggingDirectory", kLogFolder));
        }
        else if (driverConfig != 0)
            network.driverKeyValues.push_back(Dword(u"VTDriverConfig", driverConfig));
        // The adapter's own lines are gated by its trace switch: open it with the provider.
        if (options_.traceFlags != 0)
            network.driverKeyValues.push_back(Dword(u"VtDriverDebugMask", 0xFFFFFFFF));
        machine_->InstallDriver(std::u16string(kModemHardwareId) + InterfaceId(kNetworkInterface), network);
        // The mux adapters get the same record as the first one, settings included. Two siblings
        // are installed for the interfaces 0x80 and 0x81.
        for (unsigned i = 0; i < options_.muxSiblings; ++i)
            machine_->InstallDriver(std::u16string(kModemHardwareId) + InterfaceId(kFirstMuxInterface + i), network);
        // The serial driver serves the modem's AT-command, diagnostics and NMEA functions.
        unsigned comCount = 0;
        // COM names are handed out in the order of the profile's functions. A function that is
        // skipped uses up no number, because the counter moves on after the test. The name has a
        // single digit, which gives room for seven ports, COM3 to COM9.
        for (const sim::modem::FunctionSpec& function : options_.profile.functions)
        {
            const bool atPort = function.role == sim::modem::FunctionRole::AtPort;
            if (!atPort && function.role != sim::modem::FunctionRole::Diagnostics &&
                function.role != sim::modem::FunctionRole::Nmea)
                continue;
            // What the Ports and Modem class installers give each port: a COM name, a friendly
            // name the diagnostics port is recognised by.
            const std::u16string comName = u"COM" + std::u16string(1, char16_t(u'0' + kFirstComNumber + comCount++));
            sim::pnp::DriverInstall serial;
            serial.service = kSerialService;
            // The port's name goes into the device's hardware key, while the driver's own switches
            // go into its driver key.
            serial.hardwareKeyValues = {String(u"PortName", comName)};
            // The ports' lines are gated by the serial driver's switch: open it with the provider.
            if (options_.traceFlags != 0)
                serial.driverKeyValues.push_back(Dword(u"VTDriverDebugMask", 0xFFFFFFFF));
            if (function.role == sim::modem::FunctionRole::Nmea)
                serial.driverKeyValues.push_back(Dword(u"VTDeviceFunction", kGpsPortFunction));
            // emplace leaves an existing entry alone, so with two functions of one role the first
            // keeps the place and is the default port that ComName returns.
            comNames_.emplace(function.role, sim::registry::Narrow(comName));
            if (function.role == sim::modem::FunctionRole::Diagnostics)
                serial.friendlyName = u"Sorv Mobile Broadband Diagnostics Port (" + comName + u")";
            else if (function.role == sim::modem::FunctionRole::Nmea)
                serial.friendlyName = u"Sorv Mobile Broadband NMEA Port (" + comName + u")";
            else
                serial.friendlyName = u"Sorv Mobile Broadband Modem";
            // The AT port is installed in the Modem class and the other two in the Ports class;
            // name and GUID must be chosen together.
            serial.className = atPort ? u"Modem" : u"Ports";
            serial.classGuid = atPort ? GUID{0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}}
                                      : GUID{0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
            // The suffix is the function's first interface number, so the record fits the function
            // wherever the profile puts it.
            machine_->InstallDriver(std::u16string(kModemHardwareId) + InterfaceId(function.firstInterface), serial);
        }
        text = std::string(options_.realTime ? "real-time" : "simulated-time") +
               " machine, drivers sorvfilter, sorvwwan and sorvusbser installed";
        return true;
    }

    // Used for the first plug and again by Replug. Each call creates a new modem object, so client
    // ids, connections and the state of the SIM begin afresh, and the set-up below has to be
    // repeated for it.
    bool Plug(std::string& text)
    {
        // A modem plugged again after a reset goes on into the same capture.
        const bool first = modem_ == nullptr;
        // The capture starts before the modem is plugged, so that its enumeration is part of the
        // file.
        if (first && !options_.capturePath.empty() && !bus_->StartCapture(options_.capturePath))
        {
            text = "cannot write the capture file " + options_.capturePath;
            return false;
        }
        // This switch and the two set-up calls after it come before the modem is put on the bus,
        // because the drivers may talk to it as soon as it is there.
        modem_ = std::make_shared<sim::modem::Modem>(options_.profile);
        // Echo traffic is answered by the modem's network, not looped back.
        modem_->UseNetwork();
        // The serial functions run their firmware: the AT interpreter and the GPS receiver.
        modem_->UseSerial();
        RefuseUngrantedFamilies();
        port_ = bus_->Plug(modem_);
        // Port 0 means that the modem got no place on the bus.
        if (port_ == 0)
        {
            text = "the modem was not enumerated";
            return false;
        }
        const sim::modem::Profile& profile = options_.profile;
        text = "modem \"" + profile.name + "\" on port " + std::to_string(port_);
        // The serial ports as an application lists them.
        std::string ports;
        // Asked of the machine and not taken from comNames_, so the text shows the ports that
        // really came up.
        for (const sim::Machine::ComPort& com : machine_->ComPorts())
            ports += (ports.empty() ? "" : " ") + sim::registry::Narrow(com.name);
        text += ports.empty() ? ", no COM ports" : ", COM ports " + ports;
        if (first && !options_.capturePath.empty())
            text += ", capturing to " + options_.capturePath;
        return true;
    }

    // The network adapters of the service made since boot, oldest first.
    static std::vector<sim::ndis::Adapter*> AllNetworkAdapters()
    {
        // Adapters of a modem that was unplugged earlier stay in this list, which is why
        // NetworkAdapters has to cut them off.
        std::vector<sim::ndis::Adapter*> adapters;
        for (sim::ndis::Adapter* a : sim::ndis::Adapters())
            if (sim::ndis::Info(a).service == kNetworkService)
                adapters.push_back(a);
        return adapters;
    }

    // The network adapters of the modem plugged last, oldest first.
    std::vector<sim::ndis::Adapter*> NetworkAdapters() const
    {
        std::vector<sim::ndis::Adapter*> adapters = AllNetworkAdapters();
        // With 4 adapters in all and 3 from the earlier modem, one is left. The min keeps the
        // erase within the list should it be shorter than the remembered count.
        adapters.erase(adapters.begin(), adapters.begin() + std::min(olderAdapters_, adapters.size()));
        return adapters;
    }

    // Finds the adapter of the modem just plugged and waits until it is running. Sets adapter_,
    // which the request helpers use as their target, so no OID may be sent before this step.
    bool AdapterUp(std::string& text)
    {
        adapter_ = sim::ndis::WaitForAdapter(kAdapterWait, kNetworkService);
        if (adapter_ == nullptr)
        {
            // The states of all adapters are listed, because one that is stuck in its start
            // explains the time-out best.
            text = "no adapter became ready";
            for (sim::ndis::Adapter* a : sim::ndis::Adapters())
                text += std::string("; adapter ") + sim::ndis::StateName(sim::ndis::State(a));
            return false;
        }
        if (!sim::ndis::WaitForState(adapter_, sim::ndis::AdapterState::Running, kAdapterWait))
        {
            text = std::string("adapter stayed ") + sim::ndis::StateName(sim::ndis::State(adapter_));
            return false;
        }
        const sim::ndis::AdapterInfo info = sim::ndis::Info(adapter_);
        text = "adapter " + std::to_string(info.number) + " running, NDIS " + std::to_string(info.ndisMajor) + "." +
               std::to_string(info.ndisMinor) + ", interface index " + std::to_string(info.ifIndex);
        // With mux siblings the step passes once they run too; their descriptions are added to the
        // same text.
        return options_.muxSiblings == 0 || SiblingsUp(text);
    }

    // Every mux sibling running and answering its device capabilities (the first adapter made
    // is the one on the network function's own interface).
    bool SiblingsUp(std::string& text)
    {
        // One deadline covers the arrival of all the siblings; the wait for the running state
        // further down is counted for each of them separately.
        const LONGLONG deadline = sim::clock::SinceBoot() + kAdapterWait;
        // PnP starts the siblings one after another; nothing signals the last one.
        while (NetworkAdapters().size() < 1 + options_.muxSiblings && sim::clock::SinceBoot() < deadline)
            sim::clock::SleepFor(kAdapterPoll);
        const std::vector<sim::ndis::Adapter*> adapters = NetworkAdapters();
        if (adapters.size() < 1 + options_.muxSiblings)
        {
            text += "; " + std::to_string(adapters.size() - 1) + " of " + std::to_string(options_.muxSiblings) +
                    " mux siblings appeared";
            return false;
        }
        // The wait in AdapterUp may have returned any of the adapters; from here on the session
        // uses the first one made.
        adapter_ = adapters.front();
        sim::ndis::Adapter* primary = adapter_;
        bool ok = true;
        // Starts at 1 to pass over the primary adapter. A failing sibling does not end the loop,
        // so the text covers each of them.
        for (size_t i = 1; i < adapters.size(); ++i)
        {
            sim::ndis::Adapter* sibling = adapters[i];
            const sim::ndis::AdapterInfo info = sim::ndis::Info(sibling);
            text += ", sibling adapter " + std::to_string(info.number);
            if (!sim::ndis::WaitForState(sibling, sim::ndis::AdapterState::Running, kAdapterWait))
            {
                text += std::string(" stayed ") + sim::ndis::StateName(sim::ndis::State(sibling));
                ok = false;
                continue;
            }
            std::string failure;
            // Ask sends to adapter_, so the sibling is put there for this one query. The primary
            // goes back right after it, before the answer is judged, so the exits below leave
            // adapter_ as it was.
            adapter_ = sibling;
            const auto record = Ask<NDIS_WWAN_DEVICE_CAPS>(OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS, failure);
            adapter_ = primary;
            if (!record || record->uStatus != WWAN_STATUS_SUCCESS)
            {
                text += " running, device caps not answered" + (failure.empty() ? "" : ": " + failure);
                ok = false;
                continue;
            }
            text += " running, interface index " + std::to_string(info.ifIndex) + ", device id " +
                    Narrow(record->DeviceCaps.DeviceId, WWAN_DEVICEID_LEN);
        }
        return ok;
    }

    // A WWAN query or set answered by an indication with code.
    sim::ndis::WwanResult Wwan(NDIS_OID oid, NDIS_STATUS code, std::vector<UCHAR> input = {}, ULONG queryLength = 4,
                               LONGLONG timeout = kOidWait)
    {
        // Empty input makes a query with room for queryLength bytes, any other input makes a set.
        // A query that needs input has to go through WwanQuery instead. The call waits both for
        // the request to complete and for the indication with the given code.
        sim::ndis::OidRequest request;
        request.oid = oid;
        if (input.empty())
        {
            request.type = NdisRequestQueryInformation;
            request.bufferLength = queryLength;
        }
        else
        {
            request.type = NdisRequestSetInformation;
            request.input = std::move(input);
        }
        return sim::ndis::WwanOid(adapter_, request, code, timeout);
    }

    // Checks how the request was carried, in the order in which things can go wrong: completion,
    // status, indication. Whether the modem agreed is a different matter; that is the uStatus in
    // the record, which the callers look at. On failure text is overwritten, not extended.
    static bool Answered(const sim::ndis::WwanResult& result, std::string& text)
    {
        if (!result.oid.completed)
        {
            text = "the request was never completed";
            return false;
        }
        // NDIS_STATUS_INDICATION_REQUIRED is the normal status of a WWAN request: it was accepted,
        // and the answer follows as an indication.
        if (result.oid.status != NDIS_STATUS_SUCCESS && result.oid.status != NDIS_STATUS_INDICATION_REQUIRED)
        {
            text = "the request failed with " + Hex(result.oid.status);
            return false;
        }
        if (!result.indication)
        {
            text = "no indication answered the request";
            return false;
        }
        return true;
    }

    // A WWAN request whose answering indication carries a T record: the record, or nothing with
    // text saying why.
    template <class T>
    std::optional<T> Ask(NDIS_OID oid, NDIS_STATUS code, std::string& text, std::vector<UCHAR> input = {})
    {
        // text is written on failure and left alone on success. Callers that have already
        // collected a description pass a separate string, so that the failure does not wipe it
        // out.
        const sim::ndis::WwanResult result = Wwan(oid, code, std::move(input));
        if (!Answered(result, text))
            return std::nullopt;
        std::optional<T> record = Record<T>(result.indication);
        if (!record)
            text = "the indication is too short";
        return record;
    }

    // Shows who the modem says it is. The step passes when the query is answered with success; the
    // contents are not compared with the profile.
    bool DeviceCaps(std::string& text)
    {
        const auto caps = Ask<NDIS_WWAN_DEVICE_CAPS>(OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS, text);
        if (!caps)
            return false;
        if (caps->uStatus != WWAN_STATUS_SUCCESS)
        {
            text = "status " + Hex(caps->uStatus);
            return false;
        }
        // These are fixed arrays that may be full to the last character, hence the length given
        // with each one.
        const WWAN_DEVICE_CAPS& c = caps->DeviceCaps;
        text = Narrow(c.Manufacturer, WWAN_MANUFACTURER_LEN) + " " + Narrow(c.Model, WWAN_MODEL_LEN) + ", firmware " +
               Narrow(c.FirmwareInfo, WWAN_FIRMWAREINFO_LEN) + ", device id " + Narrow(c.DeviceId, WWAN_DEVICEID_LEN) +
               (c.WwanCellularClass == WwanCellularClassCdma ? ", CDMA" : ", GSM") + ", data classes " +
               Hex(c.WwanDataClass);
        return true;
    }

    static std::string ReadyText(const NDIS_WWAN_READY_INFO& ready)
    {
        // Indexed by the numeric ready state, so the order must follow the enumeration. A value
        // past the table prints as a number: 7 gives "0x7".
        static const char* const kNames[] = {"off", "initialised", "SIM not inserted", "bad SIM", "failure",
                                             "not activated", "device locked"};
        const ULONG state = ready.ReadyInfo.ReadyState;
        std::string text = std::string("ready state ") + (state < std::size(kNames) ? kNames[state] : Hex(state).c_str());
        // The subscriber id is private: only its length is shown.
        return text + ", subscriber id of " +
               std::to_string(Narrow(ready.ReadyInfo.SubscriberId, WWAN_SUBSCRIBERID_LEN).size()) + " digits";
    }

    // Passes when the device is initialised, at once or after the PIN has been entered. States
    // such as a missing or bad SIM fail the step.
    bool Ready(std::string& text)
    {
        // Taken before the request, as a mark in the adapter's stream of indications: Unlock later
        // accepts what comes after it.
        const ULONG64 before = sim::ndis::IndicationCount(adapter_);
        const sim::ndis::WwanResult result = Wwan(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO);
        if (!Answered(result, text))
            return false;
        const auto ready = Record<NDIS_WWAN_READY_INFO>(result.indication);
        if (!ready)
        {
            text = "the indication is too short";
            return false;
        }
        text = ReadyText(*ready);
        // The later of the two marks is passed on, so the "locked" answer just read is not taken
        // for news from the device.
        if (ready->ReadyInfo.ReadyState == WwanReadyStateDeviceLocked)
            return Unlock(std::max(before, result.indication->sequence), text);
        return ready->ReadyInfo.ReadyState == WwanReadyStateInitialized;
    }

    // A locked device: asks which PIN it wants and, for PIN1 when the session knows it, enters it
    // as the user would and waits for the device to report itself ready.
    bool Unlock(ULONG64 after, std::string& text)
    {
        // Collects the reasons of the requests below, since text already holds the ready state and
        // has to be kept.
        std::string failure;
        const auto pin = Ask<NDIS_WWAN_PIN_INFO>(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, failure);
        if (!pin)
        {
            text += "; PIN query: " + failure;
            return false;
        }
        const WWAN_PIN_INFO& info = pin->PinInfo;
        // Anything but PIN1 waiting to be entered, such as a request for an unblocking key, is
        // reported and left alone, so that no attempt is used up on it.
        if (info.PinType != WwanPinTypePin1 || info.PinState != WwanPinStateEnter)
        {
            text += "; PIN type " + std::to_string(info.PinType) + " state " + std::to_string(info.PinState) +
                    " asked for, status " + Hex(pin->uStatus);
            return false;
        }
        text += ", PIN1 required (" + std::to_string(info.AttemptsRemaining) + " attempts left)";
        // A PIN from the options takes precedence over the profile's own, which makes it possible
        // to enter a wrong one on purpose.
        const std::string& code = options_.pin.empty() ? options_.profile.rpx.sim.pin1 : options_.pin;
        if (!options_.enterPin || code.empty())
        {
            text += ", no PIN to enter";
            return false;
        }
        // Zeroed, so the fields not needed for entering a PIN are empty and the text copied by
        // Widen is terminated.
        NDIS_WWAN_SET_PIN set = {};
        set.Header = Header(SIZEOF_NDIS_WWAN_SET_PIN_1);
        set.PinAction.PinType = WwanPinTypePin1;
        set.PinAction.PinOperation = WwanPinOperationEnter;
        Widen(set.PinAction.Pin, code);
        // The PIN itself never goes into the timeline.
        const auto answer = Ask<NDIS_WWAN_PIN_INFO>(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, failure, Bytes(set));
        if (!answer)
        {
            text += "; PIN entry: " + failure;
            return false;
        }
        // A refusal arrives as an ordinary answer with a status of its own, and the record then
        // holds the number of attempts that remain.
        if (answer->uStatus != WWAN_STATUS_SUCCESS)
        {
            text += "; PIN1 refused, status " + Hex(answer->uStatus) + ", " +
                    std::to_string(answer->PinInfo.AttemptsRemaining) + " attempts left";
            return false;
        }
        text += ", PIN1 entered";
        // The device reports the change unasked once the card is open.
        for (;;)
        {
            // The time limit starts anew for each indication. One with another state, or too short
            // to hold a record, is passed over and the wait goes on from behind it.
            auto next = sim::ndis::WaitForIndication(adapter_, NDIS_STATUS_WWAN_READY_INFO, std::nullopt, kOidWait, after);
            if (!next)
            {
                text += "; the device never reported itself ready";
                return false;
            }
            // Moving the mark keeps the same indication from being returned again, which would
            // make the loop spin.
            after = next->sequence;
            const auto ready = Record<NDIS_WWAN_READY_INFO>(next);
            if (ready && ready->ReadyInfo.ReadyState == WwanReadyStateInitialized)
            {
                text += "; " + ReadyText(*ready);
                return true;
            }
        }
    }

    // Reads the two switches and changes neither, so a radio that is off fails the step.
    bool Radio(std::string& text)
    {
        const auto radio = Ask<NDIS_WWAN_RADIO_STATE>(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, text);
        if (!radio)
            return false;
        const bool hw = radio->RadioState.HwRadioState == WwanRadioOn;
        const bool sw = radio->RadioState.SwRadioState == WwanRadioOn;
        text = std::string("hardware radio ") + (hw ? "on" : "off") + ", software radio " + (sw ? "on" : "off");
        return hw && sw;
    }

    static bool Registered(ULONG state)
    {
        // Home, roaming and partner networks all allow a connection; searching, denied and the
        // remaining states do not.
        return state == WwanRegisterStateHome || state == WwanRegisterStateRoaming || state == WwanRegisterStatePartner;
    }

    // Passes once the modem is registered, however that comes about: it may be so already, the set
    // may report it, or an indication may bring it later.
    bool Register(std::string& text)
    {
        // As the system does: ask first, and ask for a registration only when there is none.
        const sim::ndis::WwanResult query = Wwan(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE);
        // A query that failed or found no registration is no error here; the code goes on to ask
        // for one.
        if (query.indication)
            if (auto now = Record<NDIS_WWAN_REGISTRATION_STATE>(query.indication);
                now && now->uStatus == WWAN_STATUS_SUCCESS && Registered(now->RegistrationState.RegisterState))
                return DescribeRegistration(*now, text);
        // Zeroed, so no provider is named, as fits the automatic choice of a network.
        NDIS_WWAN_SET_REGISTER_STATE set = {};
        set.Header = Header(SIZEOF_NDIS_WWAN_SET_REGISTER_STATE_1);
        set.SetRegisterState.RegisterAction = WwanRegisterActionAutomatic;
        // Marks the stream before the set is sent, so an early report of the registration is not
        // missed.
        const ULONG64 before = sim::ndis::IndicationCount(adapter_);
        // A set the network has nothing to do for waits for the driver's own re-query (30 s).
        const sim::ndis::WwanResult result =
            Wwan(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, Bytes(set), 4, kRegisterWait);
        if (!Answered(result, text))
            return false;
        std::optional<NDIS_WWAN_REGISTRATION_STATE> state = Record<NDIS_WWAN_REGISTRATION_STATE>(result.indication);
        // Searching first: the modem reports the registration later, unasked.
        ULONG64 after = std::max(before, result.indication->sequence);
        // Goes on while the latest state is a valid one that is not registered. A record that is
        // too short empties state, which ends the loop and leads to the message below.
        while (state && !Registered(state->RegistrationState.RegisterState))
        {
            auto next = sim::ndis::WaitForIndication(adapter_, NDIS_STATUS_WWAN_REGISTER_STATE, std::nullopt, kRegisterWait, after);
            // The last state seen is kept on time-out, so the text can show where the modem got
            // stuck; DescribeRegistration then returns false for it.
            if (!next)
                break;
            after = next->sequence;
            state = Record<NDIS_WWAN_REGISTRATION_STATE>(next);
        }
        if (!state)
        {
            text = "no registration state was reported";
            return false;
        }
        return DescribeRegistration(*state, text);
    }

    // Also gives the verdict of the step: its return value depends on the register state, while a
    // status or network error is added to the text only.
    static bool DescribeRegistration(const NDIS_WWAN_REGISTRATION_STATE& state, std::string& text)
    {
        const WWAN_REGISTRATION_STATE& r = state.RegistrationState;
        text = "register state " + std::to_string(r.RegisterState) + ", provider " + Narrow(r.ProviderId, WWAN_PROVIDERID_LEN) +
               " \"" + Narrow(r.ProviderName, WWAN_PROVIDERNAME_LEN) + "\"";
        if (state.uStatus != WWAN_STATUS_SUCCESS)
            text += ", status " + Hex(state.uStatus);
        if (r.uNwError != 0)
            text += ", network error " + std::to_string(r.uNwError);
        return Registered(r.RegisterState);
    }

    // Serves both activation and deactivation. It returns true when a record came back, whatever
    // that says; judging the state and the status is left to Connect and Disconnect.
    bool SetContext(WWAN_ACTIVATION_COMMAND command, std::optional<NDIS_WWAN_CONTEXT_STATE>& answer, std::string& text)
    {
        NDIS_WWAN_SET_CONTEXT_STATE set = {};
        set.Header = Header(SIZEOF_NDIS_WWAN_SET_CONTEXT_STATE_1);
        // The same connection id is used both times, so the deactivation refers to the context
        // that was activated before.
        set.SetContextState.ConnectionId = 1;
        set.SetContextState.ActivationCommand = command;
        Widen(set.SetContextState.AccessString, options_.accessString);
        const sim::ndis::WwanResult result = Wwan(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, Bytes(set));
        if (!Answered(result, text))
            return false;
        answer = Record<NDIS_WWAN_CONTEXT_STATE>(result.indication);
        if (!answer)
        {
            text = "the indication is too short";
            return false;
        }
        return true;
    }

    // The context and the link are two separate reports of the driver, and both have to arrive.
    // Until the link is up, no packets can be expected to pass.
    bool Connect(std::string& text)
    {
        std::optional<NDIS_WWAN_CONTEXT_STATE> state;
        if (!SetContext(WwanActivationCommandActivate, state, text))
            return false;
        text = "context " + std::to_string(state->ContextState.ConnectionId) + " state " +
               std::to_string(state->ContextState.ActivationState) + " on \"" + options_.accessString + "\"";
        // The answer must be a success and must also name the activated state. The families the
        // network offers are part of the failure text, because a refused family is one way to get
        // here.
        if (state->uStatus != WWAN_STATUS_SUCCESS || state->ContextState.ActivationState != WwanActivationStateActivated)
        {
            text += ", status " + Hex(state->uStatus) + ", network error " + std::to_string(state->ContextState.uNwError) +
                    ", network grants " + IpTypeName(options_.ipType);
            return false;
        }
        if (!sim::ndis::WaitForLinkState(adapter_, MediaConnectStateConnected, kOidWait))
        {
            text += "; the link never went up";
            return false;
        }
        text += std::string(", link up, network grants ") + IpTypeName(options_.ipType);
        return true;
    }

    // Whether the driver's address and default route of the family are in place.
    bool Configured(ADDRESS_FAMILY family)
    {
        // Counts only rows the driver itself created. Addresses and routes the system makes, such
        // as a link-local address, would otherwise pass for the driver's work.
        const sim::ndis::AdapterInfo info = sim::ndis::Info(adapter_);
        bool address = false, route = false;
        for (const sim::net::AddressEntry& entry : sim::net::Addresses(info.luid, family))
            address |= entry.creator == sim::net::Creator::Driver;
        for (const sim::net::RouteEntry& entry : sim::net::Routes(info.luid, family))
            route |= entry.creator == sim::net::Creator::Driver;
        return address && route;
    }

    // Waits, on the machine's clock, until done() holds; the IP stack's call hook wakes the wait
    // after every call a driver makes into it. False on time-out.
    bool WaitForIp(const std::function<bool()>& done, LONGLONG timeout)
    {
        // A fixed end time, so calls that wake the wait without fulfilling it do not prolong it.
        const LONGLONG deadline = sim::clock::SinceBoot() + timeout;
        for (;;)
        {
            // Cleared before the test, not after it: a driver's call between the test and the wait
            // then leaves the event set, and the wait returns at once.
            KeClearEvent(&ipChanged_);
            if (done())
                return true;
            const LONGLONG left = deadline - sim::clock::SinceBoot();
            if (left <= 0)
                return false;
            LARGE_INTEGER wait;
            // A negative value is a relative time-out in the kernel's convention, in 100 ns units.
            wait.QuadPart = -left;
            // One more look after the time-out, for a change that came at the last moment.
            if (KeWaitForSingleObject(&ipChanged_, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT)
                return done();
        }
    }

    // The network offers sessions of the option's families only.
    void RefuseUngrantedFamilies()
    {
        // For "ipv6" the modem refuses family 4, for "ipv4" family 6, and for "dual" neither. It
        // must be done on each new modem object before a connect is sent to it.
        const sim::modem::rpx::StartRefusal refusal{sim::modem::rpx::kDataErrorCallFailed, kCallEndFamilyRefused};
        if (options_.ipType == IpType::IPv6)
            modem_->packetData().RefuseFamily(4, refusal);
        if (options_.ipType == IpType::IPv4)
            modem_->packetData().RefuseFamily(6, refusal);
    }

    // The families the modem's network granted the session: the driver must configure each.
    std::vector<ADDRESS_FAMILY> GrantedFamilies()
    {
        // Read from the modem's side, so it is independent of what the driver claims and can serve
        // as the measure for what the driver configured.
        const sim::modem::rpx::SessionAddressSet granted = modem_->packetData().SessionAddresses();
        std::vector<ADDRESS_FAMILY> families;
        if (granted.ipv4)
            families.push_back(AF_INET);
        if (granted.ipv6)
            families.push_back(AF_INET6);
        return families;
    }

    // Compares the driver's work on the IP interface with what the network granted: each granted
    // family needs an address, a default route and a name server, and a family that was not
    // granted must have no rows from the driver. The families with both an address and a route are
    // kept for the traffic.
    bool Addresses(std::string& text)
    {
        const std::vector<ADDRESS_FAMILY> families = GrantedFamilies();
        if (families.empty())
        {
            text = "the network granted the session no address";
            return false;
        }
        // The driver configures the interface from its worker once the link is up.
        WaitForIp(
            [&] {
                for (ADDRESS_FAMILY family : families)
                    if (!Configured(family))
                        return false;
                return true;
            },
            kIpWait);
        // The result of the wait is not looked at: when it timed out, the checks below find what
        // is missing and name it.
        const sim::ndis::AdapterInfo info = sim::ndis::Info(adapter_);
        bool ok = true;
        // This step runs a second time after a reset, when the addresses of the old connection
        // must not be used any more.
        families_.clear();
        for (ADDRESS_FAMILY family : families)
        {
            Endpoints ends;
            ends.family = family;
            bool haveAddress = false, haveRoute = false;
            for (const sim::net::AddressEntry& entry : sim::net::Addresses(info.luid, family))
            {
                if (entry.creator != sim::net::Creator::Driver)
                    continue;
                text += (text.empty() ? "" : ", ") + std::string("address ") + sim::net::ToString(entry.row.Address) +
                        "/" + std::to_string(entry.row.OnLinkPrefixLength);
                // The first address is used as the source when the driver made more than one; all
                // of them are listed in the text. The route is chosen in the same way.
                if (!haveAddress)
                    ends.source = entry.row.Address;
                haveAddress = true;
            }
            for (const sim::net::RouteEntry& entry : sim::net::Routes(info.luid, family))
            {
                if (entry.creator != sim::net::Creator::Driver)
                    continue;
                text += ", route " + sim::net::Describe(entry);
                if (!haveRoute)
                    ends.gateway = entry.row.NextHop;
                haveRoute = true;
            }
            // Having no value and having an empty one are treated alike: both count as no name
            // server.
            const std::optional<std::string> servers = sim::net::NameServer(info.netCfgInstanceId, family);
            text += std::string(family == AF_INET ? ", DNS " : ", DNSv6 ") +
                    (servers && !servers->empty() ? *servers : "(none)");
            if (!haveAddress)
                text += std::string("; the driver set no ") + FamilyName(family) + " address";
            if (!haveRoute)
                text += std::string("; the driver set no ") + FamilyName(family) + " default route";
            if (!servers || servers->empty())
                text += std::string("; the driver set no ") + FamilyName(family) + " name server";
            ok = ok && haveAddress && haveRoute && servers && !servers->empty();
            // A missing name server does not stop the endpoints from being stored, since the echo
            // requests need just an address and a next hop; the step as a whole fails all the
            // same.
            if (haveAddress && haveRoute)
                families_.push_back(ends);
        }
        // A family the network did not grant leaves the interface without the driver's rows of it.
        for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)})
        {
            if (std::find(families.begin(), families.end(), family) != families.end())
                continue;
            // Adds 1 for each row of the driver, as the comparison yields true or false.
            size_t rows = 0;
            for (const sim::net::AddressEntry& entry : sim::net::Addresses(info.luid, family))
                rows += entry.creator == sim::net::Creator::Driver;
            for (const sim::net::RouteEntry& entry : sim::net::Routes(info.luid, family))
                rows += entry.creator == sim::net::Creator::Driver;
            if (rows != 0)
            {
                text += std::string("; the driver set ") + std::to_string(rows) + " " + FamilyName(family) +
                        " addresses and routes the network did not grant";
                ok = false;
            }
        }
        return ok;
    }

    // Echo requests of one family, one at a time, each waited for; the answered count.
    unsigned Echo(const Endpoints& ends, ULONG64& after, std::string& text)
    {
        // Returns early when a packet could not be sent, since the next ones would most likely
        // fail too. A request without an answer does not stop the loop; it simply is not counted.
        unsigned answered = 0;
        for (unsigned i = 0; i < options_.echoCount; ++i)
        {
            // Numbers start at 1 for each family and each run, so they repeat. The mark in after
            // keeps a reply from an earlier run from being matched with a new request.
            const uint16_t sequence = uint16_t(i + 1);
            std::vector<UCHAR> request = EchoRequest(ends.family, AddressBytes(ends.source), AddressBytes(ends.gateway),
                                                     sequence, options_.echoPayload);
            // Taken now because the packet is moved into the send below and is empty afterwards.
            const size_t size = request.size();
            // Send takes a list and returns one id for each packet; there is one packet here, so
            // its id is the first.
            const sim::ndis::SendId id = sim::ndis::Send(adapter_, {sim::ndis::Packet(std::move(request))}).front();
            const auto done = sim::ndis::WaitSendComplete(adapter_, id, kEchoWait);
            if (!done || done->status != NDIS_STATUS_SUCCESS)
            {
                text += std::string("; ") + FamilyName(ends.family) + " echo " + std::to_string(sequence) +
                        " was not sent" + (done ? " (" + Hex(done->status) + ")" : "");
                return answered;
            }
            // Counted after the send has completed with success, so the totals hold what the
            // driver accepted.
            result_.totals.packetsUp++;
            result_.totals.bytesUp += size;
            // Reads packets until the matching reply turns up. Other packets are counted in the
            // totals and passed over, and each one received starts the waiting time again.
            for (;;)
            {
                auto received = sim::ndis::WaitForReceive(adapter_, kEchoWait, after);
                if (!received)
                    break;
                after = received->sequence;
                bool reply = false;
                for (const std::vector<UCHAR>& buffer : received->buffers)
                {
                    result_.totals.packetsDown++;
                    result_.totals.bytesDown += buffer.size();
                    // Keeps a match found in an earlier buffer of the same receive while the
                    // remaining buffers are still being counted.
                    reply = reply || IsEchoReply(ends.family, buffer, sequence);
                }
                if (reply)
                {
                    answered++;
                    break;
                }
            }
        }
        return answered;
    }

    // A WWAN query whose input selects what it asks (a read filter).
    sim::ndis::WwanResult WwanQuery(NDIS_OID oid, NDIS_STATUS code, std::vector<UCHAR> input)
    {
        // Wwan would turn a request with input into a set. Here the same buffer carries the filter
        // in and has room for the answer, hence at least 4096 bytes even for a short filter.
        sim::ndis::OidRequest request;
        request.oid = oid;
        request.type = NdisRequestQueryInformation;
        request.bufferLength = (ULONG)std::max<size_t>(input.size(), 4096);
        request.input = std::move(input);
        return sim::ndis::WwanOid(adapter_, request, code, kOidWait);
    }

    bool Signal(std::string& text)
    {
        const auto signal = Ask<NDIS_WWAN_SIGNAL_STATE>(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, text);
        if (!signal)
            return false;
        if (signal->uStatus != WWAN_STATUS_SUCCESS)
        {
            text = "status " + Hex(signal->uStatus);
            return false;
        }
        const WWAN_SIGNAL_STATE& s = signal->SignalState;
        // Codes 0 to 31 are signal strengths; what lies above cannot be converted and fails the
        // step. As an example, code 20 stands for -113 + 40 = -73 dBm.
        if (s.Rssi > 31)
        {
            text = "signal strength unknown (code " + std::to_string(s.Rssi) + ")";
            return false;
        }
        // Code k is -113 + 2k dBm; 31 is -51 dBm or better.
        text = "signal code " + std::to_string(s.Rssi) + " (" + std::to_string(-113 + 2 * int(s.Rssi)) + " dBm" +
               (s.Rssi == 31 ? " or better" : "") + "), reported every " + std::to_string(s.RssiInterval) +
               " s, threshold " + std::to_string(s.RssiThreshold) + " steps";
        return true;
    }

    // Sends one text and checks it at the far end: the message is encoded here, handed to the
    // driver, and then decoded from the bytes the modem's network received. The configuration is
    // asked for first because it supplies the service centre's number for the PDU.
    bool SmsSend(std::string& text)
    {
        const auto config =
            Ask<NDIS_WWAN_SMS_CONFIGURATION>(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, text);
        if (!config)
            return false;
        if (config->uStatus != WWAN_STATUS_SUCCESS)
        {
            text = "configuration status " + Hex(config->uStatus);
            return false;
        }
        // The address field holds 8-bit text, unlike the wide strings of the device capabilities.
        std::string centre = Narrow8(config->SmsConfiguration.ScAddress, WWAN_SMS_ADDRESS_MAX_LEN);
        text = "service centre " + centre + ", " + std::to_string(config->SmsConfiguration.ulMaxMessageIndex) +
               " message slots";
        sim::modem::sms::Submit submit;
        submit.serviceCentre = centre;
        submit.destination = options_.smsRecipient;
        submit.text = options_.smsText;
        const std::vector<uint8_t> pdu = sim::modem::sms::EncodeSubmit(submit);
        const std::string hex = sim::modem::sms::ToHex(pdu);
        NDIS_WWAN_SMS_SEND send = {};
        send.Header = Header(SIZEOF_NDIS_WWAN_SMS_SEND_1);
        send.SmsSend.SmsFormat = WwanSmsFormatPdu;
        // Size counts the octets without the service centre part at the front. The first octet
        // gives that part's length without itself, so a PDU of 25 bytes that starts with 7 has a
        // size of 25 - 7 - 1 = 17.
        send.SmsSend.u.Pdu.Size = (CHAR)(pdu.size() - pdu[0] - 1);
        // The record carries the PDU as hex text, two characters for each octet, and covers the
        // service centre part as well. The min keeps the copy inside the field.
        std::memcpy(send.SmsSend.u.Pdu.PduData, hex.data(), std::min(hex.size(), sizeof(send.SmsSend.u.Pdu.PduData)));
        // The number before sending; exactly one more is expected afterwards, so both a lost
        // message and a doubled one are noticed.
        const size_t sentBefore = modem_->shortMessages().Sent().size();
        std::string failure;
        const auto status = Ask<NDIS_WWAN_SMS_SEND_STATUS>(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, failure, Bytes(send));
        if (!status)
        {
            text += "; send: " + failure;
            return false;
        }
        if (status->uStatus != WWAN_STATUS_SUCCESS)
        {
            text += "; send status " + Hex(status->uStatus);
            return false;
        }
        const std::vector<sim::modem::rpx::SentMessage> sent = modem_->shortMessages().Sent();
        if (sent.size() != sentBefore + 1)
        {
            text += "; the network got no message";
            return false;
        }
        std::string why;
        // Decodes what arrived at the network, not the local PDU, so damage done on the way
        // through the driver would show.
        const auto decoded = sim::modem::sms::DecodeSubmit(sent.back().bytes, &why);
        if (!decoded)
        {
            text += "; the network could not decode the PDU: " + why;
            return false;
        }
        text += "; sent " + std::to_string(pdu.size()) + "-byte PDU " + hex + "; the network decoded: to " +
                decoded->destination + ", \"" + decoded->text + "\"";
        // Recipient and text must both come back as they were given.
        return decoded->destination == options_.smsRecipient && decoded->text == options_.smsText;
    }

    // The other direction: a message is placed in the modem as the network would do it, the driver
    // has to announce it, and it is then read back through the driver and compared with what was
    // put in.
    bool SmsReceive(std::string& text)
    {
        sim::modem::sms::Deliver deliver;
        deliver.serviceCentre = modem_->shortMessages().ServiceCentre();
        // The sender is the number the first message went to, so the two together look like a
        // question and its reply.
        deliver.originator = options_.smsRecipient;
        deliver.text = options_.smsReply;
        // Marked before the delivery, because the announcement may be there before the wait
        // begins.
        const ULONG64 before = sim::ndis::IndicationCount(adapter_);
        const auto slot = modem_->shortMessages().Deliver(sim::modem::sms::EncodeDeliver(deliver));
        if (!slot)
        {
            text = "the modem's storages are full";
            return false;
        }
        // The driver announces the new message by itself.
        std::optional<NDIS_WWAN_SMS_STATUS> status;
        // Status indications without the new-message flag are passed over, each with a fresh time
        // limit. Such a status is cleared before the next round, so after a time-out an empty
        // status reliably means that nothing was announced.
        for (ULONG64 after = before;;)
        {
            auto next = sim::ndis::WaitForIndication(adapter_, NDIS_STATUS_WWAN_SMS_STATUS, std::nullopt, kOidWait, after);
            if (!next)
                break;
            after = next->sequence;
            status = Record<NDIS_WWAN_SMS_STATUS>(next);
            if (status && (status->SmsStatus.uFlag & WWAN_SMS_FLAG_NEW_MESSAGE) != 0)
                break;
            status.reset();
        }
        if (!status)
        {
            text = "no new message was announced";
            return false;
        }
        // The driver's own index for the message; it is used for the read and need not equal the
        // modem's slot number.
        const ULONG index = status->SmsStatus.MessageIndex;
        text = "new message " + std::to_string(index) + " announced (storage " + std::to_string(slot->first) + ", slot " +
               std::to_string(slot->second) + ")";
        NDIS_WWAN_SMS_READ read = {};
        read.Header = Header(SIZEOF_NDIS_WWAN_SMS_READ_1);
        read.SmsRead.SmsFormat = WwanSmsFormatPdu;
        read.SmsRead.ReadFilter.Flag = WwanSmsFlagIndex;
        read.SmsRead.ReadFilter.MessageIndex = index;
        // Reading by index needs the filter as input, which is why this goes through WwanQuery.
        const sim::ndis::WwanResult result = WwanQuery(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, Bytes(read));
        std::string failure;
        if (!Answered(result, failure))
        {
            text += "; read: " + failure;
            return false;
        }
        const std::vector<UCHAR>& buffer = result.indication->buffer;
        NDIS_WWAN_SMS_RECEIVE receive = {};
        WWAN_SMS_PDU_RECORD pdu = {};
        // The answer is a header followed by its first PDU record, and both have to be complete
        // before they are copied.
        if (buffer.size() < sizeof(receive) + sizeof(pdu))
        {
            text += "; the read answered " + std::to_string(buffer.size()) + " bytes";
            return false;
        }
        std::memcpy(&receive, buffer.data(), sizeof(receive));
        std::memcpy(&pdu, buffer.data() + sizeof(receive), sizeof(pdu));
        // The filter named a single message, so any other count is an error even when the status
        // is good.
        if (receive.uStatus != WWAN_STATUS_SUCCESS || receive.SmsListHeader.ElementCount != 1)
        {
            text += "; read status " + Hex(receive.uStatus) + ", " + std::to_string(receive.SmsListHeader.ElementCount) +
                    " messages";
            return false;
        }
        const std::string hex = Narrow8(pdu.PduData, sizeof(pdu.PduData));
        const auto bytes = sim::modem::sms::FromHex(hex);
        // Stands ready for the case where the text is no hex: the decoder, which would set a
        // reason, is then not called.
        std::string why = "not hexadecimal text";
        const auto decoded = bytes ? sim::modem::sms::DecodeDeliver(*bytes, &why) : std::nullopt;
        if (!decoded)
        {
            text += "; PDU " + hex + " not decoded: " + why;
            return false;
        }
        text += "; read message " + std::to_string(pdu.MessageIndex) + " (" +
                (pdu.MsgStatus == WwanMsgStatusNew ? "new" : "old") + ", " + std::to_string((UCHAR)pdu.Size) +
                "-byte TPDU): PDU " + hex + "; from " + decoded->originator + ", \"" + decoded->text + "\"";
        // The message must be the one asked for and must have kept its sender and its text.
        return pdu.MessageIndex == index && decoded->originator == options_.smsRecipient &&
               decoded->text == options_.smsReply;
    }

    // Hands the connected session to a caller's function, whose result becomes that of the step.
    // The pointers passed are borrowed and good for the duration of the call.
    bool Workload(std::string& text)
    {
        Connected connected;
        connected.adapter = adapter_;
        connected.modem = modem_.get();
        // The index of the first network function in the profile; with none, the field keeps its
        // initial value.
        for (size_t i = 0; i < options_.profile.functions.size(); ++i)
            if (options_.profile.functions[i].role == sim::modem::FunctionRole::Network)
            {
                connected.networkFunction = i;
                break;
            }
        // IPv4 endpoints are the ones passed on. In a session without IPv4 the two fields keep
        // their initial values.
        for (const Endpoints& ends : families_)
            if (ends.family == AF_INET)
            {
                std::memcpy(connected.source, &ends.source.Ipv4.sin_addr, 4);
                std::memcpy(connected.gateway, &ends.gateway.Ipv4.sin_addr, 4);
            }
        return options_.whileConnected(connected, text);
    }

    // Sends the echo requests on each configured family in turn, then adds the totals, the
    // downlink format and the link speed to the text. When an answer is missing, the modem's view
    // of the traffic is added too.
    bool Traffic(std::string& text)
    {
        if (families_.empty())
        {
            text = "no configured family to send on";
            return false;
        }
        // Starts behind the packets already received. Echo moves this mark on, so the second
        // family does not look again at packets of the first.
        ULONG64 after = sim::ndis::ReceiveCount(adapter_);
        std::string problems;
        bool ok = true;
        for (const Endpoints& ends : families_)
        {
            const unsigned answered = Echo(ends, after, problems);
            text += std::string(text.empty() ? "" : ", ") + FamilyName(ends.family) + " " + std::to_string(answered) +
                    " of " + std::to_string(options_.echoCount) + " echo requests answered";
            // Each request must be answered. With a count of 0 nothing is sent and the step passes
            // with "0 of 0".
            ok = ok && answered == options_.echoCount;
        }
        // These totals cover the whole session, so after a reset they include the traffic from
        // before it.
        text += "; up " + std::to_string(result_.totals.packetsUp) + " packets / " +
                std::to_string(result_.totals.bytesUp) + " bytes, down " + std::to_string(result_.totals.packetsDown) +
                " packets / " + std::to_string(result_.totals.bytesDown) + " bytes";
        if (sim::modem::Network* network = modem_->network())
        {
            const sim::modem::DownlinkFormat downlink = network->downlinkFormat();
            text += std::string(", downlink ") + FramingName(downlink.framing);
            if (downlink.framing == sim::modem::DownlinkFraming::Ntb16)
            {
                // The NDP signature tells NCM ("VNDP") from MBIM ("IPS" and the mux id, a number
                // shown in hex: "IPS + 0x00"); any other byte that is no text is shown so too.
                const std::array<uint8_t, 4>& signature = downlink.ndpSignature;
                // Three fixed letters mark the MBIM form, and its fourth byte is then shown as a
                // number even where it would be printable. The bytes 'I', 'P', 'S', 1 give "IPS +
                // 0x01".
                const bool mbim = signature[0] == 'I' && signature[1] == 'P' && signature[2] == 'S';
                text += ", NDP signature ";
                for (size_t i = 0; i < signature.size(); ++i)
                {
                    const uint8_t byte = signature[i];
                    const bool number = (mbim && i + 1 == signature.size()) || byte < 0x20 || byte >= 0x7F;
                    text += number ? " + " + Hex2(byte) : std::string(1, char(byte));
                }
            }
        }
        // An unknown speed is a marker and not a number to divide, so nothing is printed for it.
        const NDIS_LINK_STATE link = sim::ndis::LinkState(adapter_);
        if (link.RcvLinkSpeed != NDIS_LINK_SPEED_UNKNOWN)
            text += ", link at " + std::to_string(link.XmitLinkSpeed / 1000) + "/" +
                    std::to_string(link.RcvLinkSpeed / 1000) + " kbit/s";
        // Added after the statistics, so the line begins with the numbers in good and bad runs
        // alike.
        text += problems;
        if (!ok && modem_->network() != nullptr)
        {
            // What the modem's network saw explains a missing answer.
            const sim::modem::NetworkCounters seen = modem_->network()->counters();
            text += "; the network got " + std::to_string(seen.uplinkPackets) + " packets, answered " +
                    std::to_string(seen.echoV4 + seen.echoV6) + ", sent " + std::to_string(seen.downlinkTransfers) +
                    " transfers down";
            // The most recent unanswered packet is shown with its reason, as the one nearest to
            // the failure.
            const std::vector<sim::modem::UnansweredPacket> unanswered = modem_->network()->Unanswered();
            if (!unanswered.empty())
                text += ", unanswered: " + std::string(sim::modem::UnanswerableName(unanswered.back().reason)) + " (" +
                        unanswered.back().detail + ")";
        }
        return ok;
    }

    // Three things have to follow the request, and are checked in this order: the context is
    // deactivated, the link goes down and the driver removes the addresses and routes it made.
    bool Disconnect(std::string& text)
    {
        std::optional<NDIS_WWAN_CONTEXT_STATE> state;
        if (!SetContext(WwanActivationCommandDeactivate, state, text))
            return false;
        text = "context state " + std::to_string(state->ContextState.ActivationState);
        if (state->ContextState.ActivationState != WwanActivationStateDeactivated)
            return false;
        if (!sim::ndis::WaitForLinkState(adapter_, MediaConnectStateDisconnected, kOidWait))
        {
            text += "; the link stayed up";
            return false;
        }
        // The worker takes the interface's configuration down after the link.
        const size_t rows = DriverRowsLeft(sim::ndis::Info(adapter_).luid);
        text += ", link down, " + std::to_string(rows) + " of the driver's addresses and routes left";
        return rows == 0;
    }

    // The addresses and routes the driver made on an interface.
    static size_t DriverRows(NET_LUID luid)
    {
        // Asked without a family, so IPv4 and IPv6 rows are counted together.
        size_t rows = 0;
        for (const sim::net::AddressEntry& entry : sim::net::Addresses(luid))
            rows += entry.creator == sim::net::Creator::Driver;
        for (const sim::net::RouteEntry& entry : sim::net::Routes(luid))
            rows += entry.creator == sim::net::Creator::Driver;
        return rows;
    }

    // The driver's rows on the interface once it took them down (or the time-out passed).
    size_t DriverRowsLeft(NET_LUID luid)
    {
        // The outcome of the wait is not used. The rows are counted again, which gives 0 in the
        // good case and the number left over after a time-out.
        WaitForIp([luid] { return DriverRows(luid) == 0; }, kIpWait);
        return DriverRows(luid);
    }

    // ---- The modem resets mid-session.

    // How many client ids of each service the modem holds.
    using ClientCounts = std::map<uint8_t, size_t>;
    // Services without clients are left out, so two counts can be compared with == and differ just
    // when some service holds another number of clients.
    ClientCounts ModemClients() const
    {
        ClientCounts counts;
        for (const sim::modem::ServiceVersion& version : modem_->profile().rpx.services)
            if (const size_t n = modem_->control().Clients(version.service).size(); n != 0)
                counts[version.service] = n;
        return counts;
    }

    static std::string Describe(const ClientCounts& counts)
    {
        std::string text;
        // Pairs of service and count: one client of service 2 and two of service 3 give "2:1 3:2".
        for (const auto& [service, n] : counts)
            text += (text.empty() ? "" : " ") + std::to_string(service) + ":" + std::to_string(n);
        return text.empty() ? "none" : text;
    }

    // Polls, on the machine's clock, until done() holds; false on time-out. For the modem's own
    // state, which signals nothing.
    static bool PollUntil(const std::function<bool()>& done, LONGLONG timeout)
    {
        // The condition is tested before the first sleep, so one that already holds costs no
        // machine time.
        const LONGLONG deadline = sim::clock::SinceBoot() + timeout;
        while (!done())
        {
            if (sim::clock::SinceBoot() >= deadline)
                return false;
            sim::clock::SleepFor(kAdapterPoll);
        }
        return true;
    }

    // After the reset the address and traffic steps are run again under their old names, so both
    // names appear twice in the timeline.
    bool ResetAndReconnect()
    {
        return Step("reset", [this](std::string& text) { return ResetModem(text); }) &&
               Step("reconnect", [this](std::string& text) { return Reconnect(text); }) &&
               Step("addresses", [this](std::string& text) { return Addresses(text); }) &&
               Step("traffic", [this](std::string& text) { return Traffic(text); });
    }

    // The modem resets; the driver takes the session down and brings RPX up again with as many
    // client ids at the modem as before the reset.
    bool ResetModem(std::string& text)
    {
        // Counted before anything is reset; Reconnect compares with it a second time.
        clientsBefore_ = ModemClients();
        text = std::string(ResetModeName(options_.resetMidSession)) + " reset";
        if (!(options_.resetMidSession == ResetMode::Firmware ? FirmwareReset(text) : Replug(text)))
            return false;
        // Equality is asked for, so a client the driver failed to get back and one it failed to
        // give up are both noticed. The driver brings its clients up in its own time, hence the
        // polling.
        const bool same = PollUntil([this] { return ModemClients() == clientsBefore_; }, kAdapterWait);
        text += "; client ids at the modem " + Describe(clientsBefore_) + " before, " + Describe(ModemClients()) +
                " after the bring-up";
        return same;
    }

    // The modem stays on the bus, so the same adapter goes on and has to report the lost
    // connection itself: context deactivated, link down, addresses and routes removed. All three
    // are checked even when the first is missing, to give the full picture.
    bool FirmwareReset(std::string& text)
    {
        const NET_LUID luid = sim::ndis::Info(adapter_).luid;
        // Read before the reset, since the driver may react before the wait starts.
        ULONG64 after = sim::ndis::IndicationCount(adapter_);
        modem_->Reset();
        bool deactivated = false;
        while (!deactivated)
        {
            auto next = sim::ndis::WaitForIndication(adapter_, NDIS_STATUS_WWAN_CONTEXT_STATE, std::nullopt, kOidWait, after);
            if (!next)
                break;
            after = next->sequence;
            const auto state = Record<NDIS_WWAN_CONTEXT_STATE>(next);
            // A context report in some other state, or one that is too short, leaves this false
            // and the loop waits for the next.
            deactivated = state && state->ContextState.ActivationState == WwanActivationStateDeactivated;
        }
        text += deactivated ? ", context deactivated" : "; the context was never reported deactivated";
        const bool down = sim::ndis::WaitForLinkState(adapter_, MediaConnectStateDisconnected, kOidWait);
        text += down ? ", link down" : "; the link stayed up";
        const size_t rows = DriverRowsLeft(luid);
        text += ", " + std::to_string(rows) + " of the driver's addresses and routes left";
        return deactivated && down && rows == 0;
    }

    // Takes the modem off the bus, makes sure that nothing of the driver's configuration stayed
    // behind, and plugs a new modem. The new one gets new adapters, so adapter_ changes here.
    bool Replug(std::string& text)
    {
        // Called without its second argument: the AT port is not held open in this unplug.
        bool ok = Unplug(text);
        // The adapters of the removed modem can still be looked up by their number and interface,
        // which allows this check after they are gone.
        for (sim::ndis::Adapter* adapter : NetworkAdapters())
            if (const size_t rows = DriverRows(sim::ndis::Info(adapter).luid); rows != 0)
            {
                text += "; " + std::to_string(rows) + " of the driver's addresses and routes left on adapter " +
                        std::to_string(sim::ndis::Info(adapter).number);
                ok = false;
            }
        if (!ok)
            return false;
        sim::clock::SleepFor(options_.replugDelay);
        // Has to be taken between the unplug and the next plug: the adapters counted here are the
        // ones NetworkAdapters leaves out from now on. A modem with two mux siblings adds three.
        olderAdapters_ = AllNetworkAdapters().size();
        // One string for each part, because the step bodies assign to their text and would erase
        // each other's in a shared one.
        std::string plug, up, caps;
        ok = Plug(plug) && AdapterUp(up) && DeviceCaps(caps);
        // Cut to four characters: 1.5 seconds come out of to_string as "1.500000" and are shown as
        // "1.50".
        text += "; after " + std::to_string(double(options_.replugDelay) / sim::clock::kSecond).substr(0, 4) +
                " s: " + plug + "; " + up + (caps.empty() ? "" : "; " + caps);
        return ok;
    }

    // The session again after the reset: the device ready (the PIN entered when the SIM asks),
    // the radio on, registered, connected, with no client id more at the modem than before.
    bool Reconnect(std::string& text)
    {
        // Separate strings again. Parts that were not reached stay empty and are left out, so the
        // text ends with the one that failed.
        std::string ready, radio, registration, connect;
        const bool ok = Ready(ready) && Radio(radio) && Register(registration) && Connect(connect);
        for (const std::string* part : {&ready, &radio, &registration, &connect})
            if (!part->empty())
                text += (text.empty() ? "" : "; ") + *part;
        if (!ok)
            return false;
        // Counted after the connect, when the clients for the new connection have been set up.
        // More than before would mean that old ones were left behind, fewer that some are missing.
        const ClientCounts now = ModemClients();
        if (now != clientsBefore_)
        {
            text += "; client ids at the modem " + Describe(now) + ", " + Describe(clientsBefore_) + " before the reset";
            return false;
        }
        return true;
    }

    // A program's RPX client: open the adapter's control device, allocate a device-management
    // client, open it, write a raw model query (service payload only: the driver adds the
    // envelope with the client's id), read the answer back and decode it.
    bool ClientExchange(std::string& text)
    {
        // Two handles are needed: the control device gives out a client under a device name of its
        // own, and the exchange runs over a second handle opened by that name.
        sim::user::Process& process = machine_->User();
        const std::u16string device = u"\\\\.\\" + sim::net::GuidText(sim::ndis::Info(adapter_).netCfgInstanceId) + u"_1";
        auto hex = [](ULONG value) {
            std::ostringstream out;
            out << "0x" << std::hex << std::setw(8) << std::setfill('0') << value;
            return out.str();
        };
        HANDLE main = nullptr;
        NTSTATUS status = process.CreateFile(device, GENERIC_READ | GENERIC_WRITE, 0,
                                             sim::user::Disposition::OpenExisting, &main);
        if (!NT_SUCCESS(status))
        {
            text = "control device not opened: " + hex((ULONG)status);
            return false;
        }
        char name[128] = {};
        ULONG bytes = 0;
        UCHAR service = kClientService;
        // The service goes in as one byte and the name of the new client device comes out. bytes
        // is the length of that name, and the text below is built from it.
        status = process.DeviceIoControl(main, IOCTL_VTDEV_ALLOCATE_CLIENT, &service, 1, name, sizeof(name) - 1, &bytes);
        HANDLE client = nullptr;
        if (NT_SUCCESS(status))
        {
            const std::string opened(name, bytes);
            status = process.CreateFile(u"\\\\.\\" + std::u16string(opened.begin(), opened.end()),
                                        GENERIC_READ | GENERIC_WRITE, 0, sim::user::Disposition::OpenExisting, &client);
            text = "client \"" + opened + "\"";
        }
        // Covers a failed allocation and a failed open alike, since both leave their status here;
        // the control handle is closed before leaving.
        if (!NT_SUCCESS(status))
        {
            text += std::string(text.empty() ? "" : ": ") + "no client: " + hex((ULONG)status);
            process.CloseHandle(main);
            return false;
        }
        UCHAR clientId = 0;
        process.DeviceIoControl(client, IOCTL_VTDEV_GET_CLIENT_ID, nullptr, 0, &clientId, 1, &bytes);
        // Seven bytes, numbers low byte first: a zero flag byte, the transaction as 17 5A, the
        // message as 22 00 and a length of 0, as the query has no parameters.
        const UCHAR query[] = {0x00, (UCHAR)kClientTransaction, (UCHAR)(kClientTransaction >> 8), (UCHAR)kClientQuery,
                               (UCHAR)(kClientQuery >> 8), 0x00, 0x00};
        std::vector<UCHAR> answer(512);
        // The read is issued before the query is written, so it is already waiting when the answer
        // comes. It fills the vector's memory directly, so the vector must not be resized while
        // the read is under way.
        std::unique_ptr<sim::user::IoRequest> read = process.ReadFileAsync(client, answer.data(), (ULONG)answer.size());
        ULONG written = 0;
        status = process.WriteFile(client, query, sizeof(query), &written);
        // After a failed write no answer can come, so its status is used instead of waiting out
        // the time limit.
        NTSTATUS got = NT_SUCCESS(status) ? read->Wait(kClientReadWait) : status;
        text += " id " + std::to_string(clientId) + ", wrote " + std::to_string(written) + " bytes (message 0x0022, transaction 0x5a17)";
        bool ok = NT_SUCCESS(got);
        if (!ok)
            text += ", no answer: " + hex((ULONG)got);
        else
        {
            // Shortened to the number of bytes the read returned, so the parser sees no unused
            // space as data.
            answer.resize(read->Information());
            ok = DescribeAnswer(answer, text);
        }
        // The request is given up before the handle it was made on is closed.
        read.reset();
        process.CloseHandle(client);
        process.CloseHandle(main);
        return ok;
    }

    // The answer read back: its service header, result TLV and the model text. False unless it
    // is the query's successful response.
    static bool DescribeAnswer(const std::vector<UCHAR>& a, std::string& text)
    {
        // Reads a 16-bit number, low byte first. It does not check the range, so each use must
        // follow a test of the length.
        auto at16 = [&](size_t i) { return (USHORT)(a[i] | a[i + 1] << 8); };
        text += ", read " + std::to_string(a.size()) + " bytes";
        // Seven bytes of header come first, the last two holding the length of what follows. The
        // first test has to pass before that length can be read; a header that announces 20 bytes
        // needs 27 in all.
        if (a.size() < 7 || a.size() < 7u + at16(5))
        {
            text += ": truncated";
            return false;
        }
        // Bits 1 and 2 of the first byte give the kind of message, where 1 is a response: 0x02 >>
        // 1 is 1.
        const bool response = (a[0] >> 1 & 0x3) == 1;
        std::ostringstream out;
        out << ": " << (response ? "response" : "not a response") << ", transaction 0x" << std::hex << at16(1)
            << ", message 0x" << std::setw(4) << std::setfill('0') << at16(3) << std::dec;
        bool ok = response && at16(1) == kClientTransaction && at16(3) == kClientQuery;
        // Stays at this value when the answer holds no result, which then counts as a failure.
        USHORT result = 0xFFFF;
        std::string model;
        // Walks over the entries, each made of one byte of type, two of length and then the value.
        // The bytes 02 04 00 and four bytes of value move i on by 3 + 4 = 7. An entry that reaches
        // past the end stops the walk, and what was found before it is kept.
        for (size_t i = 7; i + 3 <= a.size();)
        {
            const UCHAR type = a[i];
            const USHORT length = at16(i + 1);
            if (i + 3 + length > a.size())
                break;
            // The first two bytes of the value are the result proper, and 0 is success.
            if (type == 0x02 && length >= 4)
                result = at16(i + 3);
            else if (type == kClientTextTlv)
                model.assign(a.begin() + (ptrdiff_t)(i + 3), a.begin() + (ptrdiff_t)(i + 3 + length));
            i += 3u + length;
        }
        out << ", result " << result;
        if (!model.empty())
            out << ", model \"" << model << "\"";
        text += out.str();
        // Header and result decide; the model text is for display.
        return ok && result == 0;
    }

    // Copies the session's log files out of the machine and describes them.
    bool CopyLogs(std::string& text)
    {
        // Runs after the unplug, so the driver's threads have ended and their files are complete.
        const std::filesystem::path from = sim::files::SandboxRoot() / kLogFolderName;
        // Errors are collected here and not thrown. A source folder that cannot be read gives an
        // empty loop, and the step then fails because there are too few files.
        std::error_code error;
        std::filesystem::create_directories(options_.logFolder, error);
        size_t files = 0, rx = 0, tx = 0;
        for (const auto& entry : std::filesystem::directory_iterator(from, error))
        {
            if (!entry.is_regular_file())
                continue;
            const std::string name = entry.path().filename().string();
            // Files of the same name from an earlier session are replaced.
            std::filesystem::copy_file(entry.path(), std::filesystem::path(options_.logFolder) / name,
                                       std::filesystem::copy_options::overwrite_existing, error);
            if (error)
            {
                text = "cannot copy " + name + " to " + options_.logFolder + ": " + error.message();
                return false;
            }
            ++files;
            (name.rfind("NetRx", 0) == 0 ? rx : tx) += (size_t)entry.file_size();
        }
        // The sizes are split by file name: those beginning with "NetRx" count as received, the
        // others as sent. Both sums must be above zero for the step to pass.
        text = std::to_string(files) + " log files (" + std::to_string(rx) + " bytes received, " + std::to_string(tx) +
               " bytes sent) copied to " + options_.logFolder;
        // Every adapter's read and write threads keep a file each; each ends with its closing record.
        return files >= 2 && rx > 0 && tx > 0;
    }

    // The COM name of a serial port: the option's, or the one the role's function got.
    std::string ComName(const std::string& chosen, sim::modem::FunctionRole role) const
    {
        // An empty result means that the modem has no such port; the callers test for it and give
        // their own message.
        if (!chosen.empty())
            return chosen;
        auto found = comNames_.find(role);
        return found != comNames_.end() ? found->second : std::string();
    }

    // Opens a serial port for the session's exchanges; false with the reason in text.
    static bool OpenPort(ComPort& port, const std::string& name, std::string& text)
    {
        // kComReadWait lets a read return with what has arrived, which ReadUntil needs in order to
        // test its condition between reads.
        const NTSTATUS status = port.Open(name, kComReadWait);
        if (!NT_SUCCESS(status))
            text = name + " not opened: " + StatusText(status);
        return NT_SUCCESS(status);
    }

    // A terminal on the AT port: the command and a CR, the answer up to its result code.
    bool AtPort(std::string& text)
    {
        const std::string name = ComName(options_.atPort, sim::modem::FunctionRole::AtPort);
        if (name.empty())
        {
            text = "the modem has no AT port";
            return false;
        }
        // Its destructor closes the handle, so the early returns below leave nothing open.
        ComPort port(machine_->User());
        if (!OpenPort(port, name, text))
            return false;
        NTSTATUS status;
        status = port.Write(options_.atCommand + "\r", kAtAnswerWait);
        if (!NT_SUCCESS(status))
        {
            text = name + ": \"" + options_.atCommand + "\" not written: " + StatusText(status);
            return false;
        }
        std::string received;
        AtAnswer answer;
        // The condition parses all the text received so far each time and fills answer as a side
        // effect; once it holds, answer is complete and ready for use below.
        status = port.ReadUntil(received, kAtAnswerWait, [&](const std::string& got) {
            return ParseAtAnswer(got, options_.atCommand, answer);
        });
        // Closed before the answer is judged, so that the port is free again on both ways out and
        // the status of the close can be part of the verdict.
        const NTSTATUS closed = port.Close();
        text = name + ": \"" + options_.atCommand + "\"";
        if (status != STATUS_SUCCESS) // STATUS_TIMEOUT is no error code, and no answer either
        {
            text += ", no whole answer (" + std::to_string(received.size()) + " bytes): " + StatusText(status);
            return false;
        }
        // Joins the lines into one quoted list: two lines give answered "a", "b", followed by the
        // result code.
        for (size_t i = 0; i < answer.lines.size(); ++i)
            text += (i == 0 ? " answered \"" : "\", \"") + answer.lines[i] + (i + 1 == answer.lines.size() ? "\"" : "");
        text += (answer.lines.empty() ? " answered " : ", ") + answer.result;
        if (!NT_SUCCESS(closed))
            text += "; close failed: " + StatusText(closed);
        // An answer of ERROR arrives properly and is shown in the text, but fails the step.
        return answer.result == "OK" && NT_SUCCESS(closed);
    }

    // A program on the GPS port: its open starts the receiver, whole sentences are read, its
    // close stops the receiver.
    bool Gps(std::string& text)
    {
        const std::string name = ComName(options_.gpsPort, sim::modem::FunctionRole::Nmea);
        // The index of the function in the modem, needed to look up its interval and to ask later
        // whether its receiver is running.
        const std::optional<size_t> function =
            modem_->serial() != nullptr ? modem_->serial()->FunctionOf(sim::modem::FunctionRole::Nmea) : std::nullopt;
        if (name.empty() || !function)
        {
            text = "the modem has no NMEA port";
            return false;
        }
        ComPort port(machine_->User());
        if (!OpenPort(port, name, text))
            return false;
        NTSTATUS status;
        const LONGLONG interval = LONGLONG(options_.profile.functions[*function].serial.nmeaIntervalMs) *
                                  sim::clock::kMillisecond;
        const LONGLONG began = sim::clock::SinceBoot();
        std::string received;
        size_t bad = 0;
        // The time allowed grows with the number of sentences: at an interval of 1000 ms, three
        // sentences get 5 + 3 = 8 seconds.
        status = port.ReadUntil(received, kNmeaWait + interval * options_.nmeaSentences, [&](const std::string& got) {
            return NmeaSentences(got, &bad).size() >= options_.nmeaSentences;
        });
        const LONGLONG took = sim::clock::SinceBoot() - began;
        const NTSTATUS closed = port.Close();
        // Parsed once more from the final text, so that after a time-out the sentences that did
        // arrive are still shown.
        std::vector<std::string> sentences = NmeaSentences(received, &bad);
        // The last read may bring more sentences than were asked for; the surplus is not listed.
        if (sentences.size() > options_.nmeaSentences)
            sentences.resize(options_.nmeaSentences);
        text = name + ": " + std::to_string(sentences.size()) + " NMEA sentences in " +
               std::to_string(double(took) / sim::clock::kSecond).substr(0, 4) + " s";
        // Shows the kind of each sentence, the text between '$' and the first comma: in
        // "$GPGGA,..." the comma is at 6, so five characters from position 1 give "GPGGA".
        for (size_t i = 0; i < sentences.size(); ++i)
            text += (i == 0 ? " (" : ", ") + sentences[i].substr(1, sentences[i].find(',') - 1) +
                    (i + 1 == sentences.size() ? ")" : "");
        // The line end is cut off, as it would break the timeline's line.
        if (!sentences.empty())
            text += ", first \"" + sentences[0].substr(0, sentences[0].size() - 2) + "\"";
        if (bad != 0)
            text += ", " + std::to_string(bad) + " with a bad checksum";
        if (status != STATUS_SUCCESS)
            text += "; " + (status == STATUS_TIMEOUT ? std::string("time out") : StatusText(status));
        // The close's stop command reaches the receiver by the bulk OUT pipe.
        const LONGLONG stopBy = sim::clock::SinceBoot() + kComReadWait;
        // The close may return before the receiver has acted on the command, so its state is
        // polled for a short while before it is judged.
        while (modem_->serial()->GpsRunning(*function) && sim::clock::SinceBoot() < stopBy)
            sim::clock::SleepFor(kComPoll);
        const bool stopped = !modem_->serial()->GpsRunning(*function);
        if (!stopped)
            text += "; the receiver still runs after the close";
        if (!NT_SUCCESS(closed))
            text += "; close failed: " + StatusText(closed);
        return status == STATUS_SUCCESS && bad == 0 && stopped && NT_SUCCESS(closed);
    }

    // The AT port opened and a read left pending on it before the unplug; after it the read must
    // have failed and the handle must close.
    bool OpenPortWithRead(ComPort& port, std::unique_ptr<sim::user::IoRequest>& read, std::string& text)
    {
        const std::string name = ComName(options_.atPort, sim::modem::FunctionRole::AtPort);
        // A read time-out of 0 makes the read wait for its full length, so on a quiet port it
        // stays pending until something ends it.
        NTSTATUS status = name.empty() ? STATUS_OBJECT_NAME_NOT_FOUND : port.Open(name, 0);
        if (NT_SUCCESS(status))
        {
            read = port.ReadAsync(kComReadLength);
            // A read that is over already has a status of its own; an error there means that the
            // port could not be held as wanted, and the unplug is not tried.
            if (!read->Pending())
                status = read->Status();
        }
        if (status == STATUS_PENDING || NT_SUCCESS(status))
            return true;
        text = (name.empty() ? std::string("the AT port") : name) + " open with a read: " + StatusText(status);
        return false;
    }

    bool PortGone(ComPort& port, sim::user::IoRequest& read, std::string& text)
    {
        // Waits for the driver to end the read by itself once the device is gone.
        NTSTATUS status = read.Wait(kComGoneWait);
        text += "; " + port.name() + " open with a read pending: ";
        if (status == STATUS_TIMEOUT)
        {
            // Cancelled first, so that the handle is not closed with a read still outstanding on
            // it.
            read.Cancel();
            text += "the read still pends";
            port.Close();
            return false;
        }
        text += "the read ended " + StatusText(status);
        const NTSTATUS closed = port.Close();
        text += NT_SUCCESS(closed) ? ", the handle closed" : ", close failed: " + StatusText(closed);
        // The read has to end with an error: success would mean that it returned data from a modem
        // that is no longer there. The close has to work even so.
        return NT_ERROR(status) && NT_SUCCESS(closed);
    }

    // The modem leaves the bus; at the session's end (last) with the AT port held open when the
    // options ask for it.
    bool Unplug(std::string& text, bool last = false)
    {
        // Declared before the read, so at the end of the function the read is destroyed first and
        // the port closes after it.
        ComPort held(machine_->User());
        std::unique_ptr<sim::user::IoRequest> read;
        // When the port cannot be set up the modem stays on the bus, and the shutdown takes it
        // down.
        if (last && options_.unplugWithOpenPort && !OpenPortWithRead(held, read, text))
            return false;
        bus_->Unplug(port_);
        bool ok = true;
        // Each adapter of this modem has to be halted or removed by the time the unplug returns;
        // there is no further waiting here.
        for (sim::ndis::Adapter* adapter : NetworkAdapters())
        {
            const sim::ndis::AdapterState state = sim::ndis::State(adapter);
            text += std::string(text.empty() ? "" : ", ") + "adapter " + std::to_string(sim::ndis::Info(adapter).number) +
                    " " + sim::ndis::StateName(state);
            ok = ok && (state == sim::ndis::AdapterState::Halted || state == sim::ndis::AdapterState::Removed);
        }
        // PortGone stands in front of ok, so it is called and closes the port even when an adapter
        // has already failed the step.
        if (read != nullptr)
            ok = PortGone(held, *read, text) && ok;
        return ok;
    }

    // Undoes what Boot set up. Parts that Boot did not reach are passed over, because Run calls
    // this after any failure.
    bool ShutDown(std::string& text)
    {
        if (machine_ == nullptr)
            return true;
        // Stopped while the bus still exists; the machine owns it and takes it along.
        if (bus_ != nullptr)
            bus_->StopCapture();
        // Comes before the hook is removed, since drivers may still call into the IP stack while
        // they unload, and the event the hook signals is still alive.
        machine_->Shutdown();
        sim::net::SetCallHook(nullptr); // it points at this session
        if (options_.traceFlags != 0)
        {
            // The provider and its text output belong to the process: a later session must not
            // write into this one's stream, which its caller may close.
            sim::trace::DisableProvider();
            sim::trace::SetTextOutput(nullptr);
        }
        // Saved while there is still a clock to read; Step uses it for the event of this very
        // step.
        lastTime_ = sim::clock::SinceBoot();
        machine_.reset();
        text = "drivers unloaded";
        return true;
    }

    const Options& options_;
    const Observer& observer_;
    Result result_;
    // Empty before Boot and after ShutDown, which is how Step knows whether the machine's clock
    // can be read.
    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
    // Replaced at each plug. Its being empty marks the first plug, when the capture file is
    // opened.
    std::shared_ptr<sim::modem::Modem> modem_;
    sim::usb::Port port_ = 0;
    // The target of the request helpers, set by AdapterUp and switched for a moment by SiblingsUp.
    sim::ndis::Adapter* adapter_ = nullptr;
    // Filled by Addresses, read by Traffic and Workload, and emptied when the addresses are looked
    // up again.
    std::vector<Endpoints> families_;
    std::map<sim::modem::FunctionRole, std::string> comNames_; // the first serial port of each role
    size_t olderAdapters_ = 0;  // adapters of modems plugged before the current one
    ClientCounts clientsBefore_; // client ids the modem held before it reset
    // Set by the IP stack's hook and waited for in WaitForIp.
    KEVENT ipChanged_ = {};
    // Guards violations_, which the verifier's handler fills and Step reads.
    std::mutex violationsLock_;
    std::vector<std::string> violations_;
    // How many of the reports have been written into the text of a step.
    size_t reported_ = 0;
    int64_t lastTime_ = 0;
};

} // namespace

// The names also serve as the values of the command line's --reset, so a change here changes what
// that option accepts.
const char* ResetModeName(ResetMode mode)
{
    switch (mode)
    {
    case ResetMode::None:
        return "none";
    case ResetMode::Firmware:
        return "firmware";
    case ResetMode::Replug:
        return "replug";
    }
    return "?";
}

// Each call makes a session of its own. The options and the observer need to live until it
// returns, which passing them by reference ensures.
Result Run(const Options& options, const Observer& observer)
{
    Session session(options, observer);
    return session.Run();
}

// Used in the timeline and for comparing the value of --ip-type, so both keep the same spelling.
const char* IpTypeName(IpType type)
{
    switch (type)
    {
    case IpType::IPv4:
        return "ipv4";
    case IpType::IPv6:
        return "ipv6";
    case IpType::Dual:
        return "dual";
    }
    return "?";
}

// The time is set right-aligned with six decimals and the name left-aligned in 12 columns; an
// exclamation mark in front of the text marks a failure. At 1.5 s the time reads "1.500000" with
// four spaces before it. A name longer than its column is not cut.
std::string Format(const Event& event)
{
    std::ostringstream out;
    out << std::setw(12) << std::fixed << std::setprecision(6) << double(event.time) / sim::clock::kSecond << " s  "
        << std::left << std::setw(12) << event.step << (event.ok ? "  " : "! ") << event.text;
    return out.str();
}

} // namespace sorvsim
