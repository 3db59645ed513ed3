// The profile text format's parser (the format is described in profile.h).
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "sim/modem/profile.h"

namespace sim::modem
{

namespace
{

// Returns a view into the caller's characters, not a copy, so the result lives only as long as the
// text behind it. Text made only of spaces shrinks to an empty view.
std::string_view Trim(std::string_view s)
{
    // std::isspace is undefined for negative values other than EOF, and a plain char above 0x7F
    // may be negative, hence the cast to unsigned char here and in the functions below.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Keys, section kinds and keyword values pass through here before they are compared, which makes
// them case-insensitive. Function names and free text do not, so their case is kept.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits on whitespace and commas alike, and runs of separators count as one: "1, 2", "1 2" and
// "1,,2" all give two words. The words are views into s and must not outlive its storage.
std::vector<std::string_view> Words(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size())
    {
        while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ','))
            ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != ',')
            ++i;
        // After trailing separators i has reached the end with no word begun, so start equals i.
        // Without this test "a, " would yield an extra empty word.
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

// A comment starts at '#' or ';' outside double quotes.
std::string_view StripComment(std::string_view line)
{
    // The quote state starts afresh on each line. In name = "a#b" # note the first '#' is inside
    // quotes and stays, and the text is cut at the second. There is no escape for a quote
    // character, and after an unclosed quote the rest of the line is kept.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        if (line[i] == '"')
            quoted = !quoted;
        if (!quoted && (line[i] == '#' || line[i] == ';'))
            return line.substr(0, i);
    }
    return line;
}

// Builds one Profile from the text, line by line. Run hands each line to Line, which either lets
// Header switch the current section or passes a key and value to that section's key method. The
// key methods choose the field and leave conversion to the value helpers, which write the error
// through Fail and return false. That false travels back up to Run, so parsing ends at the first
// error. The state is never reset, so one Parser serves one Run.
class Parser
{
  public:
    // The error pointer may be null, in which case messages are dropped and only the return value
    // tells of failure.
    explicit Parser(std::string* error) : error_(error) {}

    std::optional<Profile> Run(std::string_view text)
    {
        size_t start = 0;
        // The comparison is <= so that text without a final newline, and even empty text, still
        // gets its last pass. For "a\n" the passes start at 0 and 2; the second sees an empty
        // line, which Line accepts. substr allows a start equal to the size.
        while (start <= text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            // Counted before the line is parsed, so messages number lines from 1, with blank and
            // comment lines included.
            ++line_;
            if (!Line(text.substr(start, end - start)))
                return std::nullopt;
            start = end + 1;
        }
        // Runs once, on the finished profile, after every line has been applied. An empty string
        // means it found no problem.
        std::string problem = ValidateProfile(profile_);
        if (!problem.empty())
            return Fail0("profile: " + problem);
        // profile_ is a member, so without the move the return would copy it. The parser's own
        // profile is spent afterwards.
        return std::move(profile_);
    }

  private:
    enum class Section
    {
        Top,
        Device,
        Function,
        Rpx,
        Vendor,
        Faults
    };

    // For problems that belong to the profile as a whole, so no line number is given. It returns
    // nullopt so that Run can report and return in one statement.
    std::nullopt_t Fail0(const std::string& what)
    {
        if (error_)
            *error_ = what;
        return std::nullopt;
    }
    // Returns false every time, which lets a caller write "return Fail(...)". A later call
    // replaces an earlier message, and Ipv6 relies on that to give a more precise one.
    bool Fail(const std::string& what)
    {
        if (error_)
            *error_ = "line " + std::to_string(line_) + ": " + what;
        return false;
    }

    // Handles one line without its newline. Returns true for a line that was applied or holds
    // nothing, and false once the error has been reported.
    bool Line(std::string_view raw)
    {
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        // The comment goes first and the spaces second, so the blanks between a value and its
        // comment disappear too: "mtu = 5  # x" becomes "mtu = 5".
        std::string_view line = Trim(StripComment(raw));
        if (line.empty())
            return true;
        if (line.front() == '[')
            return Header(line);
        // Splits at the first '=', so a value may itself contain '=' characters.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return Fail("expected 'key = value' or a [section]");
        std::string key = Lower(Trim(line.substr(0, eq)));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty())
            return Fail("missing key before '='");
        // The section decides what a key means: max_packet_size0 sets a device field under
        // [device] and an override under [faults]. A new section needs an enumerator, a case here
        // and a name in Header.
        switch (section_)
        {
        case Section::Top:
            return TopKey(key, value);
        case Section::Device:
            return DeviceKey(key, value);
        case Section::Function:
            return FunctionKey(key, value);
        case Section::Rpx:
            return RpxKey(key, value);
        case Section::Vendor:
            return VendorKey(key, value);
        case Section::Faults:
            return FaultKey(key, value);
        }
        // Every enumerator returns above, so this is reached only if section_ holds a value
        // outside the enum.
        return Fail("internal: no section");
    }

    // Selects the section for the lines that follow. No header leads back to Section::Top, so
    // top-level keys can stand only before the first header.
    bool Header(std::string_view line)
    {
        // The caller has checked the leading '['. A lone "[" fails here because its last character
        // is not ']', so the line has at least two characters and the size() - 2 below cannot wrap
        // around.
        if (line.back() != ']')
            return Fail("section header without ']'");
        std::vector<std::string_view> words = Words(line.substr(1, line.size() - 2));
        if (words.empty())
            return Fail("empty section header");
        std::string kind = Lower(words[0]);
        if (kind == "function")
        {
            if (words.size() != 2)
                return Fail("expected [function NAME]");
            std::string name(words[1]);
            section_ = Section::Function;
            // A name already present, whether from the base or from an earlier header, reopens
            // that function, and later keys change only the fields they name. The comparison is
            // case-sensitive. A new name appends a function with default settings.
            for (size_t i = 0; i < profile_.functions.size(); ++i)
            {
                if (profile_.functions[i].name == name)
                {
                    function_ = i;
                    return true;
                }
            }
            FunctionSpec f;
            f.name = name;
            profile_.functions.push_back(f);
            // An index is kept rather than a pointer or reference, because a later push_back may
            // move the vector's elements.
            function_ = profile_.functions.size() - 1;
            return true;
        }
        if (words.size() != 1)
            return Fail("unexpected words after [" + kind + "]");
        if (kind == "device")
            section_ = Section::Device;
        else if (kind == "rpx")
            section_ = Section::Rpx;
        else if (kind == "vendor")
            section_ = Section::Vendor;
        else if (kind == "faults")
            section_ = Section::Faults;
        else
            return Fail("unknown section [" + kind + "]");
        return true;
    }

    bool Unknown(const std::string& key, const char* section)
    {
        return Fail("unknown key '" + key + "' in [" + section + "]");
    }

    // ---- Values.

    bool Number(std::string_view text, uint64_t max, uint64_t& out)
    {
        // Accepts decimal, or hexadecimal after 0x. A leading zero does not mean octal, so "010"
        // is ten. Signs are refused, since from_chars takes no '+' and takes '-' only for signed
        // types.
        std::string_view t = Trim(text);
        int base = 10;
        // Needs at least one character after the prefix. A bare "0x" stays decimal, from_chars
        // stops at the 'x', and the full-length check below rejects it.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        {
            base = 16;
            t.remove_prefix(2);
        }
        uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
        // The whole text must be consumed, so "12ab" fails instead of giving 12. A number too
        // large for 64 bits also ends here, through ec, and gets the "not a number" message.
        if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
        {
            return Fail("'" + std::string(text) + "' is not a number");
        }
        if (v > max)
            return Fail("value " + std::string(text) + " is larger than " + std::to_string(max));
        out = v;
        return true;
    }
    // The largest value of the field's own type is the limit, so the narrowing below loses
    // nothing. For a uint8_t field "255" is stored, while "0x100" is 256 and is refused as larger
    // than 255. The field keeps its old value on failure.
    template <typename T> bool Int(std::string_view text, T& out)
    {
        uint64_t v;
        if (!Number(text, uint64_t(std::numeric_limits<T>::max()), v))
            return false;
        out = T(v);
        return true;
    }
    // Marks the optional as set, even for 0, so a key that was given stays distinct from one that
    // was left out. On failure the optional is untouched.
    template <typename T> bool Opt(std::string_view text, std::optional<T>& out)
    {
        T v;
        if (!Int(text, v))
            return false;
        out = v;
        return true;
    }
    bool Bool(std::string_view text, bool& out)
    {
        std::string v = Lower(text);
        if (v == "yes" || v == "true" || v == "on" || v == "1")
            out = true;
        else if (v == "no" || v == "false" || v == "off" || v == "0")
            out = false;
        else
            return Fail("'" + std::string(text) + "' is not yes or no");
        return true;
    }
    // Replaces the whole list instead of adding to it. "1, 0x02" gives {1, 2}, and an empty value
    // gives an empty list and succeeds. On a bad word the list keeps the bytes read so far, but
    // the parse ends there.
    bool Bytes(std::string_view text, std::vector<uint8_t>& out)
    {
        out.clear();
        for (std::string_view w : Words(text))
        {
            uint8_t b;
            if (!Int(w, b))
                return false;
            out.push_back(b);
        }
        return true;
    }
    // Takes text with or without quotes. Quotes are needed to hold '#' or ';', or spaces at either
    // end, since Line strips those from bare text. Only the outer pair is removed, and inner
    // characters are kept as they stand.
    bool Text(std::string_view text, std::string& out)
    {
        // The size test keeps a lone quote from counting as both the opening and the closing one;
        // it falls through to the unterminated case.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        else if (!text.empty() && text.front() == '"')
            return Fail("unterminated quoted string");
        out = std::string(text);
        return true;
    }

    // ---- Sections.

    bool TopKey(const std::string& key, std::string_view value)
    {
        if (key == "name")
        {
            sawName_ = true;
            return Text(value, profile_.name);
        }
        if (key == "base")
        {
            if (sawBase_)
                return Fail("base given twice");
            std::string v = Lower(value);
            if (v == "built-in")
            {
                // Taking the base overwrites the whole profile, so a name given on an earlier line
                // is saved and put back. With no such line the built-in profile's name is used,
                // and a later name line can still replace it. Section settings cannot be lost
                // here, because top-level keys are accepted only before the first header.
                std::string name = profile_.name;
                profile_ = BuiltInProfile();
                if (sawName_)
                    profile_.name = name;
            }
            else if (v != "empty")
            {
                return Fail("base must be built-in or empty");
            }
            sawBase_ = true;
            return true;
        }
        return Unknown(key, "top");
    }

    // Each key sets one field of the device identity, so a key given twice keeps the last value.
    bool DeviceKey(const std::string& key, std::string_view value)
    {
        DeviceIdentity& d = profile_.device;
        if (key == "vendor_id")
            return Int(value, d.vendorId);
        if (key == "product_id")
            return Int(value, d.productId);
        if (key == "bcd_device")
            return Int(value, d.bcdDevice);
        if (key == "bcd_usb")
            return Int(value, d.bcdUsb);
        if (key == "max_packet_size0")
            return Int(value, d.maxPacketSize0);
        if (key == "manufacturer")
            return Text(value, d.manufacturer);
        if (key == "product")
            return Text(value, d.product);
        if (key == "serial_number")
            return Text(value, d.serialNumber);
        if (key == "configurations")
            return Int(value, d.configurations);
        if (key == "remote_wakeup")
            return Bool(value, d.remoteWakeup);
        if (key == "self_powered")
            return Bool(value, d.selfPowered);
        if (key == "max_power")
            return Int(value, d.maxPowerMilliamps);
        if (key == "speed")
        {
            std::string v = Lower(value);
            if (v == "full")
                d.speed = UsbSpeed::Full;
            else if (v == "high")
                d.speed = UsbSpeed::High;
            else if (v == "super")
                d.speed = UsbSpeed::Super;
            else
                return Fail("speed must be full, high or super");
            return true;
        }
        return Unknown(key, "device");
    }

    bool FunctionKey(const std::string& key, std::string_view value)
    {
        // The index is valid because Header is the only place that enters this section, and it
        // sets function_ to an existing element first. Nothing removes functions after that.
        FunctionSpec& f = profile_.functions[function_];
        if (key == "role")
        {
            std::string v = Lower(value);
            if (v == "network")
                f.role = FunctionRole::Network;
            else if (v == "at")
                f.role = FunctionRole::AtPort;
            else if (v == "diagnostics")
                f.role = FunctionRole::Diagnostics;
            else if (v == "nmea")
                f.role = FunctionRole::Nmea;
            else if (v == "other")
                f.role = FunctionRole::Other;
            else
                return Fail("role must be network, at, diagnostics, nmea or other");
            return true;
        }
        if (key == "shape")
        {
            std::string v = Lower(value);
            if (v == "vendor")
                f.shape = FunctionShape::Vendor;
            else if (v == "cdc-ecm")
                f.shape = FunctionShape::CdcEcm;
            else if (v == "cdc-acm")
                f.shape = FunctionShape::CdcAcm;
            else if (v == "cdc-data-alternate")
                f.shape = FunctionShape::CdcDataAlternate;
            else if (v == "no-endpoints")
                f.shape = FunctionShape::NoEndpoints;
            else if (v == "bulk-in-only")
                f.shape = FunctionShape::BulkInOnly;
            else if (v == "custom")
                f.shape = FunctionShape::Custom;
            else
                return Fail("unknown shape '" + std::string(value) + "'");
            return true;
        }
        if (key == "interface")
            return Int(value, f.firstInterface);
        if (key == "interrupt")
            return Bool(value, f.interruptEndpoint);
        if (key == "bulk_packet")
            return Int(value, f.bulkPacketSize);
        if (key == "interrupt_packet")
            return Int(value, f.interruptPacketSize);
        if (key == "interrupt_interval")
            return Int(value, f.interruptInterval);
        if (key == "bulk_interval")
            return Int(value, f.bulkInterval);
        if (key == "mdlm")
            return Bool(value, f.mdlm);
        // Parsed into a local list so the count can be checked before the function is touched.
        // Giving the two bytes also switches the detail on, with no separate key for it.
        if (key == "mdlm_detail")
        {
            std::vector<uint8_t> b;
            if (!Bytes(value, b))
                return false;
            if (b.size() != 2)
                return Fail("mdlm_detail takes two bytes");
            f.mdlmDetail = true;
            f.detailBytes = {b[0], b[1]};
            return true;
        }
        if (key == "acm_capabilities")
            return Int(value, f.acmCapabilities);
        if (key == "mux_interfaces")
            return Int(value, f.muxInterfaces);
        if (key == "reflect_dtr")
            return Bool(value, f.reflectDtr);
        if (key == "at_echo")
            return Bool(value, f.serial.atEcho);
        if (key == "answer_delay")
            return Int(value, f.serial.answerDelayMs);
        if (key == "nmea_interval")
            return Int(value, f.serial.nmeaIntervalMs);
        if (key == "diagnostics")
        {
            std::string v = Lower(value);
            if (v == "echo")
                f.serial.diagnostics = DiagnosticsAnswer::Echo;
            else if (v == "none")
                f.serial.diagnostics = DiagnosticsAnswer::None;
            else
                return Fail("diagnostics must be echo or none");
            return true;
        }
        if (key == "string")
            return Text(value, f.interfaceName);
        // Adds an interface on each use. The custom_endpoint and custom_descriptor lines that
        // follow attach to the interface added last, so their order in the text matters.
        if (key == "custom_interface")
        {
            std::vector<uint8_t> b;
            if (!Bytes(value, b))
                return false;
            if (b.size() != 5)
                return Fail("custom_interface takes number, alternate, class, subclass, protocol");
            // The five bytes fill the first members in the order the message lists them. The
            // members after them start empty, and the later custom_ keys fill in the endpoints and
            // class descriptors.
            f.custom.push_back(InterfaceSpec{b[0], b[1], b[2], b[3], b[4], {}, {}, {}});
            return true;
        }
        // Takes three or four words, for example "0x81 bulk 512" or "0x82 interrupt 16 9". Without
        // the fourth, the interval keeps the default of EndpointSpec. The endpoint is stored only
        // once every word has been accepted.
        if (key == "custom_endpoint")
        {
            if (f.custom.empty())
                return Fail("custom_endpoint before any custom_interface");
            std::vector<std::string_view> w = Words(value);
            if (w.size() != 3 && w.size() != 4)
                return Fail("custom_endpoint takes address, kind, packet size [interval]");
            EndpointSpec e;
            if (!Int(w[0], e.address))
                return false;
            std::string kind = Lower(w[1]);
            if (kind == "bulk")
                e.kind = EndpointKind::Bulk;
            else if (kind == "interrupt")
                e.kind = EndpointKind::Interrupt;
            else
                return Fail("endpoint kind must be bulk or interrupt");
            if (!Int(w[2], e.maxPacketSize))
                return false;
            if (w.size() == 4 && !Int(w[3], e.interval))
                return false;
            f.custom.back().endpoints.push_back(e);
            return true;
        }
        if (key == "custom_descriptor")
        {
            if (f.custom.empty())
                return Fail("custom_descriptor before any custom_interface");
            std::vector<uint8_t> b;
            if (!Bytes(value, b))
                return false;
            // A USB descriptor opens with its length and type bytes. The bytes are stored as
            // written, and the length byte is not compared with the number given here.
            if (b.size() < 2)
                return Fail("a descriptor has at least two bytes");
            f.custom.back().classDescriptors.push_back(b);
            return true;
        }
        return Unknown(key, "function");
    }

    bool RpxKey(const std::string& key, std::string_view value)
    {
        RpxSettings& r = profile_.rpx;
        // Takes a number and a version, one service per line: "3 1.10" is service 3, major 1,
        // minor 10. The two parts are separate integers, not a decimal fraction, so 1.10 and 1.1
        // differ.
        if (key == "service")
        {
            std::vector<std::string_view> w = Words(value);
            if (w.size() != 2)
                return Fail("service takes a number and a version MAJOR.MINOR");
            ServiceVersion v;
            if (!Int(w[0], v.service))
                return false;
            size_t dot = w[1].find('.');
            if (dot == std::string_view::npos)
                return Fail("version '" + std::string(w[1]) + "' is not MAJOR.MINOR");
            // The split is at the first dot, so "1.2.3" leaves "2.3" for the minor part, which Int
            // refuses.
            if (!Int(w[1].substr(0, dot), v.major) || !Int(w[1].substr(dot + 1), v.minor))
                return false;
            // The first service line drops the list inherited from the base, and later ones add to
            // the new list. A profile that lists any service must therefore list all it wants,
            // while one that lists none keeps the base's list. The duplicate check below thus sees
            // only services from this text.
            if (!sawService_)
                r.services.clear();
            sawService_ = true;
            for (const ServiceVersion& s : r.services)
            {
                if (s.service == v.service)
                    return Fail("service " + std::to_string(v.service) + " listed twice");
            }
            r.services.push_back(v);
            return true;
        }
        if (key == "version_label")
            return Text(value, r.versionLabel);
        if (key == "addendum")
        {
            std::vector<std::string_view> w = Words(value);
            ServiceVersion v;
            // A wrong word count is turned into npos as well, so w[1] is read only when it exists
            // and one message covers both mistakes.
            size_t dot = w.size() == 2 ? w[1].find('.') : std::string_view::npos;
            if (dot == std::string_view::npos)
                return Fail("addendum takes a service number and a version MAJOR.MINOR");
            if (!Int(w[0], v.service) || !Int(w[1].substr(0, dot), v.major) ||
                !Int(w[1].substr(dot + 1), v.minor))
                return false;
            r.addenda.push_back(v);
            return true;
        }
        if (key == "instance_id_base")
            return Int(value, r.instanceIdBase);
        if (key == "sync_error")
            return Int(value, r.syncError);
        if (key == "malformed")
        {
            std::string v = Lower(value);
            if (v == "answer")
                r.malformed = MalformedPolicy::Answer;
            else if (v == "drop")
                r.malformed = MalformedPolicy::Drop;
            else
                return Fail("malformed must be answer or drop");
            return true;
        }
        if (key == "client_limit")
            return Int(value, r.clientLimit);
        if (key == "error_malformed")
            return Int(value, r.errors.malformed);
        if (key == "error_no_client_ids")
            return Int(value, r.errors.noClientIds);
        if (key == "error_unsupported")
            return Int(value, r.errors.unsupported);
        if (key == "error_invalid_service")
            return Int(value, r.errors.invalidService);
        if (key == "error_invalid_client")
            return Int(value, r.errors.invalidClientId);
        if (key == "framings")
        {
            // Starts with everything off, so the line names the complete set and does not add to
            // the base's. "rmux qos" leaves just those two on, and "none" or an empty value leaves
            // all off. The result is stored only after every word was recognised.
            Framings f{false, false, false, false, false, false};
            for (std::string_view w : Words(value))
            {
                std::string v = Lower(w);
                if (v == "raw-ip")
                    f.rawIp = true;
                else if (v == "uplink-tlp")
                    f.uplinkTlp = true;
                else if (v == "downlink-tlp")
                    f.downlinkTlp = true;
                else if (v == "rmux")
                    f.rmux = true;
                else if (v == "ntb16")
                    f.ntb16 = true;
                else if (v == "qos")
                    f.qosHeader = true;
                else if (v != "none")
                    return Fail("unknown framing '" + std::string(w) + "'");
            }
            r.framings = f;
            return true;
        }
        // From here on the keys write through references into nested parts of the same settings.
        // Each reference is bound just before the first key that uses it.
        DataFormatSettings& d = r.dataFormat;
        if (key == "data_format_refusal")
        {
            std::string v = Lower(value);
            if (v == "partial")
                d.refusal = DataFormatRefusal::Partial;
            else if (v == "error")
                d.refusal = DataFormatRefusal::Error;
            else
                return Fail("data_format_refusal must be partial or error");
            return true;
        }
        if (key == "data_format_mbim")
            return Bool(value, d.mbim);
        // The Opt keys in this group record that a value was given at all, where the Bool and Int
        // keys simply overwrite a default.
        if (key == "data_format_tlp_max_packets")
            return Opt(value, d.tlpMaxPackets);
        if (key == "data_format_tlp_size")
            return Opt(value, d.tlpSize);
        if (key == "data_format_ndp_signature")
            return Opt(value, d.ndpSignature);
        if (key == "data_format_qos_format")
            return Opt(value, d.qosHeaderFormat);
        if (key == "data_format_rmux_padding")
            return Opt(value, d.rmuxPadding);
        if (key == "data_format_flow_control")
            return Bool(value, d.rmuxFlowControl);
        if (key == "data_format_answer")
            return Bool(value, d.answer);
        if (key == "data_port_bind")
            return Bool(value, d.bindPort);
        if (key == "low_power_answer")
            return Bool(value, d.lowPowerAnswer);
        DeviceManagementSettings& m = r.device;
        if (key == "dms_manufacturer")
            return Text(value, m.manufacturer);
        if (key == "dms_model")
            return Text(value, m.model);
        if (key == "dms_revision")
            return Text(value, m.revision);
        if (key == "dms_carrier_id")
            return Text(value, m.carrierId);
        if (key == "dms_hardware_revision")
            return Text(value, m.hardwareRevision);
        if (key == "dms_msisdn")
            return Text(value, m.msisdn);
        if (key == "dms_min")
            return Text(value, m.min);
        if (key == "dms_imsi")
            return Text(value, m.imsi);
        if (key == "dms_esn")
            return Text(value, m.esn);
        if (key == "dms_imei")
            return Text(value, m.imei);
        if (key == "dms_meid")
            return Text(value, m.meid);
        if (key == "host_state_answer")
            return Bool(value, m.hostStateAnswer);
        if (key == "dms_max_tx_rate")
            return Int(value, m.maxTxRate);
        if (key == "dms_max_rx_rate")
            return Int(value, m.maxRxRate);
        if (key == "dms_voice")
            return Int(value, m.voice);
        if (key == "dms_sim_capability")
            return Int(value, m.simCapability);
        // A list of byte values, replaced as a whole on each use.
        if (key == "dms_radio_interfaces")
            return Bytes(value, m.radioInterfaces);
        if (key == "dms_band_mask")
            return Int(value, m.bandMask);
        if (key == "dms_operating_mode")
            return Int(value, m.operatingMode);
        if (key == "dms_hardware_radio_off")
            return Bool(value, m.hardwareRadioOff);
        if (key == "dms_activation_state")
            return Int(value, m.activationState);
        if (key == "dms_iccid")
            return Text(value, m.iccid);
        if (key == "dms_card_state")
            return Int(value, m.cardState);
        SimCardProfile& sim = r.sim;
        if (key == "sim_pin1")
            return Text(value, sim.pin1);
        if (key == "sim_puk1")
            return Text(value, sim.puk1);
        if (key == "sim_pin1_enabled")
            return Bool(value, sim.pin1Enabled);
        if (key == "sim_pin2")
            return Text(value, sim.pin2);
        if (key == "sim_puk2")
            return Text(value, sim.puk2);
        if (key == "sim_pin2_enabled")
            return Bool(value, sim.pin2Enabled);
        if (key == "sim_status_word")
            return Int(value, sim.statusWord);
        if (key == "sim_locked_facility")
            return Int(value, sim.lockedFacility);
        // rfind with position 0 tests only the start of the key. Every key beginning with "pd_" is
        // settled in PacketDataKey, including the unknown ones, so a new key with that prefix must
        // be added there and not in this method.
        if (key.rfind("pd_", 0) == 0)
            return PacketDataKey(key, value);
        NetworkAccessSettings& n = r.network;
        if (key == "nas_registered")
            return Bool(value, n.registered);
        if (key == "nas_roaming")
            return Bool(value, n.roaming);
        if (key == "nas_radio")
            return Int(value, n.radio);
        if (key == "nas_system_id")
            return Int(value, n.systemId);
        if (key == "nas_register_delay")
            return Int(value, n.registerDelayMs);
        if (key == "nas_register_reports")
            return Bool(value, n.registerReports);
        if (key == "nas_reject_cause")
            return Int(value, n.rejectCause);
        return Unknown(key, "rpx");
    }

    // An IPv4 address in dotted form.
    bool Ipv4(std::string_view text, std::array<uint8_t, 4>& out)
    {
        // inet_pton needs a null-terminated string, which a view into the middle of the text is
        // not, so the value is copied first.
        std::string t(Trim(text));
        in_addr a{};
        if (inet_pton(AF_INET, t.c_str(), &a) != 1)
            return Fail("'" + t + "' is not an IPv4 address");
        std::memcpy(out.data(), &a, out.size());
        return true;
    }
    // An IPv6 address, with "/prefix" when Prefix is given.
    bool Ipv6(std::string_view text, std::array<uint8_t, 16>& out, uint8_t* prefix)
    {
        std::string t(Trim(text));
        size_t slash = t.find('/');
        // "fe80::1/64" is split here into the prefix 64 and the address "fe80::1". Without a slash
        // the stored prefix length is left as it was.
        if (slash != std::string::npos)
        {
            if (prefix == nullptr)
                return Fail("'" + t + "' takes no prefix length");
            uint8_t p = 0;
            // Int alone would let 129 to 255 through, hence the second test. For "/300" Int has
            // already written its own message, and this Fail replaces it with the one that names
            // the range.
            if (!Int(std::string_view(t).substr(slash + 1), p) || p > 128)
                return Fail("'" + t + "': prefix length must be 0 to 128");
            *prefix = p;
            // inet_pton does not accept a prefix length, so the slash and what follows must be cut
            // off before the call.
            t.resize(slash);
        }
        in6_addr a{};
        if (inet_pton(AF_INET6, t.c_str(), &a) != 1)
            return Fail("'" + t + "' is not an IPv6 address");
        std::memcpy(out.data(), &a, out.size());
        return true;
    }
    // Reached only from RpxKey, for keys that start with "pd_". An unknown key is reported under
    // [rpx], the section the user wrote it in.
    bool PacketDataKey(const std::string& key, std::string_view value)
    {
        PacketDataSettings& d = profile_.rpx.packetData;
        if (key == "pd_ipv4_address")
            return Ipv4(value, d.ipv4Address);
        if (key == "pd_ipv4_gateway")
            return Ipv4(value, d.ipv4Gateway);
        if (key == "pd_ipv4_mask")
            return Ipv4(value, d.ipv4Mask);
        if (key == "pd_ipv4_dns1")
            return Ipv4(value, d.ipv4Dns1);
        if (key == "pd_ipv4_dns2")
            return Ipv4(value, d.ipv4Dns2);
        if (key == "pd_ipv6_address")
            return Ipv6(value, d.ipv6Address, &d.ipv6Prefix);
        if (key == "pd_ipv6_gateway")
            return Ipv6(value, d.ipv6Gateway, &d.ipv6GatewayPrefix);
        // The name server addresses have no field for a prefix length, so a null pointer is passed
        // and Ipv6 refuses a slash.
        if (key == "pd_ipv6_dns1")
            return Ipv6(value, d.ipv6Dns1, nullptr);
        if (key == "pd_ipv6_dns2")
            return Ipv6(value, d.ipv6Dns2, nullptr);
        if (key == "pd_mtu")
            return Int(value, d.mtu);
        if (key == "pd_both_families")
            return Bool(value, d.bothFamiliesOnOneClient);
        if (key == "pd_ipv6_marker")
            return Bool(value, d.ipv6OnlyMarker);
        if (key == "pd_rates" || key == "pd_counters")
        {
            std::vector<std::string_view> words = Words(value);
            if (words.size() != 4)
                return Fail(key + " takes four numbers");
            // All four numbers are read before any setting changes. Their order for pd_rates is
            // current transmit, current receive, maximum transmit, maximum receive: "1 2 3 4" sets
            // currentRxRate to 2 and maxTxRate to 3. For pd_counters the array is stored as it is.
            std::array<uint32_t, 4> v{};
            for (size_t i = 0; i < v.size(); ++i)
                if (!Int(words[i], v[i]))
                    return false;
            if (key == "pd_counters")
                d.counters = v;
            else
            {
                d.currentTxRate = v[0];
                d.currentRxRate = v[1];
                d.maxTxRate = v[2];
                d.maxRxRate = v[3];
            }
            return true;
        }
        if (key == "pd_mobile_ip")
            return Int(value, d.mobileIpMode);
        if (key == "pd_bearer")
            return Int(value, d.bearerTechnology);
        if (key == "pd_profile_name")
            return Text(value, d.profileName);
        if (key == "pd_profile_apn")
            return Text(value, d.profileAccessString);
        if (key == "pd_profile_user")
            return Text(value, d.profileUserName);
        if (key == "pd_profile_password")
            return Text(value, d.profilePassword);
        if (key == "pd_profile_auth")
            return Int(value, d.profileAuth);
        return Unknown(key, "rpx");
    }

    bool VendorKey(const std::string& key, std::string_view value)
    {
        VendorSettings& v = profile_.vendor;
        // The two feature keys fill separate slots of one array: feature0 the first and features12
        // the second.
        if (key == "feature0")
            return Int(value, v.featureAnswer[0]);
        if (key == "features12")
            return Int(value, v.featureAnswer[1]);
        if (key == "signature")
            return Bytes(value, v.signature);
        if (key == "trailer")
            return Int(value, v.trailerAnswer);
        return Unknown(key, "vendor");
    }

    // Nearly all of these fields are optionals set through Opt, so a fault that is not mentioned
    // stays unset and 0 can be asked for as a real value. Only omit_class is a list, and a line
    // for it replaces the list.
    bool FaultKey(const std::string& key, std::string_view value)
    {
        DescriptorFaults& f = profile_.faults;
        if (key == "device_length")
            return Opt(value, f.deviceLength);
        if (key == "device_type")
            return Opt(value, f.deviceType);
        if (key == "max_packet_size0")
            return Opt(value, f.maxPacketSize0);
        if (key == "configuration")
            return Opt(value, f.configuration);
        if (key == "config_length")
            return Opt(value, f.configLength);
        if (key == "config_type")
            return Opt(value, f.configType);
        if (key == "total_length")
            return Opt(value, f.totalLength);
        if (key == "header_total_length")
            return Opt(value, f.headerTotalLength);
        if (key == "num_interfaces")
            return Opt(value, f.numInterfaces);
        if (key == "truncate_last_endpoint")
            return Opt(value, f.truncateLastEndpoint);
        if (key == "mdlm_detail_length")
            return Opt(value, f.mdlmDetailLength);
        if (key == "zero_length_at")
            return Opt(value, f.zeroLengthAt);
        if (key == "omit_class")
            return Bytes(value, f.omitClassSubtypes);
        return Unknown(key, "faults");
    }

    std::string* error_;
    // The starting point when the text gives no base. The name "unnamed" remains only if neither a
    // name line nor the built-in base supplies another.
    Profile profile_ = []
    {
        Profile p;
        p.name = "unnamed";
        return p;
    }();
    Section section_ = Section::Top;
    // Index into profile_.functions, meaningful only while section_ is Function.
    size_t function_ = 0;
    size_t line_ = 0;
    bool sawBase_ = false;
    // Lets the base key tell a name from the text apart from the default one.
    bool sawName_ = false;
    bool sawService_ = false;
};

} // namespace

// The profile owns copies of its strings, so text is needed only during the call. On failure the
// result is empty and error, if not null, holds the message; on success error is left untouched.
std::optional<Profile> ParseProfile(std::string_view text, std::string* error)
{
    try
    {
        return Parser(error).Run(text);
    }
    catch (const std::exception& e)
    { // allocation failure only: the parser itself does not throw
        if (error)
            *error = std::string("profile: ") + e.what();
        return std::nullopt;
    }
}

// Reads the whole file into memory and hands it to ParseProfile. An empty file is parsed as empty
// text and not reported as a read error.
std::optional<Profile> LoadProfileFile(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        if (error)
            *error = "cannot open profile '" + path + "'";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string problem;
    auto profile = ParseProfile(text.str(), &problem);
    if (!profile && error)
        *error = path + ": " + problem;
    return profile;
}

} // namespace sim::modem
