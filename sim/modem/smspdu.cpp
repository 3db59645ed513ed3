// Short-message PDUs: addresses in semi-octets, GSM 7-bit packing, SMS-SUBMIT and SMS-DELIVER.
#include "sim/modem/smspdu.h"

#include <algorithm>

namespace sim::modem::sms
{

namespace
{

// Builds and parses SMS-SUBMIT and SMS-DELIVER PDUs. Encoding appends the service centre, first
// octet, address, header fields and packed text to one byte vector. Decoding runs a Reader over
// the same sequence: a step checks with Have that its bytes are there, reads them and then moves
// the position, and the first failure ends the decode with a reason in the caller's string. Only
// GSM 7-bit text without a user-data header is accepted, at most 160 septets. ToHex and FromHex
// convert PDUs to and from text.
constexpr uint8_t kTypeInternational = 0x91;
constexpr uint8_t kTypeUnknown = 0x81;
constexpr uint8_t kMtiMask = 0x03;
constexpr uint8_t kMtiDeliver = 0x00;
constexpr uint8_t kMtiSubmit = 0x01;
constexpr uint8_t kVpfMask = 0x18;
constexpr uint8_t kVpfRelative = 0x10;
constexpr uint8_t kUdhiFlag = 0x40;
constexpr uint8_t kDcsGsm7 = 0x00;
constexpr size_t kMaxSeptets = 160;
constexpr size_t kTimestampOctets = 7;
constexpr uint8_t kValidityOneDay = 0xA7;

// The basic GSM characters that differ from their ASCII code; every other printable ASCII
// character below 0x7B outside these has the same code in both.
struct Mapped
{
    char ascii;
    uint8_t gsm;
};
constexpr Mapped kMapped[] = {{'@', 0x00}, {'$', 0x02}, {'_', 0x11}};
constexpr char kUnmappable[] = "[\\]^`{|}~";

uint8_t ToGsm(char c)
{
    // The table must be searched first: '@', '$' and '_' lie in the printable range and would
    // otherwise go out under their ASCII codes, which mean other characters in GSM.
    for (const Mapped& m : kMapped)
        if (m.ascii == c)
            return m.gsm;
    if (c == '\n' || c == '\r')
        return uint8_t(c);
    // Characters with no counterpart become '?'. Bytes from 0x80 up do too, whether char is signed
    // or not, so a two-byte UTF-8 character turns into two question marks.
    if (c < 0x20 || c > 0x7A || std::string(kUnmappable).find(c) != std::string::npos)
        return uint8_t('?');
    return uint8_t(c);
}

char FromGsm(uint8_t code)
{
    for (const Mapped& m : kMapped)
        if (m.gsm == code)
            return m.ascii;
    // Codes 0x24 and 0x40 are excluded because in GSM they are not '$' and '@'; those two come
    // from 0x02 and 0x00 through the table.
    if (code == '\n' || code == '\r' || (code >= 0x20 && code <= 0x7A && code != 0x24 && code != 0x40))
        return char(code);
    return '?';
}

std::vector<uint8_t> PackSeptets(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size() && i < kMaxSeptets; ++i)
    {
        // Septets fill the octets from the lowest bit up. For "hi", 0x68 and 0x69 << 7 combine to
        // 0x34E8: 0xE8 goes out at once and the 6 bits left over go out last as 0x34. At most 7
        // bits wait between rounds, so acc never holds more than 14.
        acc |= uint32_t(ToGsm(text[i]) & 0x7F) << bits;
        bits += 7;
        while (bits >= 8)
        {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // The last partial octet has zeros in its upper bits. After a multiple of eight septets
    // nothing is left over, so 8 characters take 7 octets.
    if (bits > 0)
        out.push_back(uint8_t(acc));
    return out;
}

std::string UnpackSeptets(const uint8_t* data, size_t septets)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t at = 0;
    while (out.size() < septets)
    {
        // An octet is fetched only when fewer than 7 bits are waiting; every eighth septet comes
        // wholly from leftover bits. This reads (septets * 7 + 7) / 8 octets, the number
        // ReadUserData has checked beforehand.
        if (bits < 7)
        {
            acc |= uint32_t(data[at++]) << bits;
            bits += 8;
        }
        out.push_back(FromGsm(uint8_t(acc & 0x7F)));
        acc >>= 7;
        bits -= 7;
    }
    return out;
}

// Digits in swapped semi-octets, an odd count padded with F.
void PutDigits(std::vector<uint8_t>& out, const std::string& digits)
{
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        // Needs plain digits, which callers get from DigitsOf. "123" becomes 0x21, 0xF3.
        uint8_t low = uint8_t(digits[i] - '0');
        uint8_t high = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0x0F;
        out.push_back(uint8_t(high << 4 | low));
    }
}

std::string DigitsOf(const std::string& number)
{
    std::string digits;
    for (char c : number)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    return digits;
}

uint8_t TypeOf(const std::string& number)
{
    // Needs the number as the caller wrote it, since DigitsOf drops the leading '+' that decides
    // the type.
    return !number.empty() && number[0] == '+' ? kTypeInternational : kTypeUnknown;
}

// The service-centre address: its octet count counts the type and the digits.
void PutServiceCentre(std::vector<uint8_t>& out, const std::string& number)
{
    std::string digits = DigitsOf(number);
    // Without digits the address is a single zero octet with no type octet, which
    // ReadServiceCentre takes as no service centre.
    if (digits.empty())
    {
        out.push_back(0);
        return;
    }
    // Eleven digits give 1 + 6 = 7 here, where PutAddress would write 11.
    out.push_back(uint8_t(1 + (digits.size() + 1) / 2));
    out.push_back(TypeOf(number));
    PutDigits(out, digits);
}

// An originator or destination address: its length counts the digits.
void PutAddress(std::vector<uint8_t>& out, const std::string& number)
{
    std::string digits = DigitsOf(number);
    out.push_back(uint8_t(digits.size()));
    out.push_back(TypeOf(number));
    PutDigits(out, digits);
}

std::string ReadDigits(const uint8_t* data, size_t octets, size_t digits)
{
    std::string out;
    for (size_t i = 0; i < octets && out.size() < digits; ++i)
    {
        // Nibbles above 9 are skipped, which drops the F filler: 0x21, 0xF3 reads as "123". A
        // skipped nibble does not count toward the digit limit, but octets still bounds the
        // reading.
        uint8_t low = data[i] & 0x0F, high = data[i] >> 4;
        if (low <= 9)
            out.push_back(char('0' + low));
        if (out.size() < digits && high <= 9)
            out.push_back(char('0' + high));
    }
    return out;
}

// A bounded reader: every take checks the bytes left first.
struct Reader
{
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    std::string* why;
    bool Fail(const std::string& text)
    {
        // The reason is optional: callers may pass a null string pointer. The return value is
        // false so that a failing step can return the call directly.
        if (why != nullptr)
            *why = text;
        return false;
    }
    bool Have(size_t n, const char* what)
    {
        // Checks without advancing; the caller moves at after reading. As at never passes the end,
        // the subtraction cannot wrap.
        if (bytes.size() - at >= n)
            return true;
        return Fail(std::string("truncated ") + what + ": want " + std::to_string(n) + ", got " +
                    std::to_string(bytes.size() - at));
    }
};

bool ReadServiceCentre(Reader& r, std::string& number)
{
    if (!r.Have(1, "service-centre length"))
        return false;
    size_t octets = r.bytes[r.at++];
    // No service centre is valid: number keeps the value it came with, which is empty in a fresh
    // message.
    if (octets == 0)
        return true;
    if (!r.Have(octets, "service-centre address"))
        return false;
    uint8_t type = r.bytes[r.at];
    // The count includes the type octet, so the digits take octets - 1. The field gives no digit
    // count, so the limit is two per octet and the filler nibble marks an odd number.
    number = (type == kTypeInternational ? "+" : "") + ReadDigits(&r.bytes[r.at + 1], octets - 1, 2 * (octets - 1));
    r.at += octets;
    return true;
}

bool ReadAddress(Reader& r, std::string& number)
{
    if (!r.Have(2, "address header"))
        return false;
    size_t digits = r.bytes[r.at];
    uint8_t type = r.bytes[r.at + 1];
    r.at += 2;
    // The length counts digits, so an odd one rounds up: 11 digits take 6 octets.
    size_t octets = (digits + 1) / 2;
    if (!r.Have(octets, "address digits"))
        return false;
    number = (type == kTypeInternational ? "+" : "") + ReadDigits(&r.bytes[r.at], octets, digits);
    r.at += octets;
    return true;
}

bool ReadUserData(Reader& r, uint8_t dcs, std::string& text)
{
    if (dcs != kDcsGsm7)
        return r.Fail("data coding " + std::to_string(dcs) + " is not GSM 7-bit");
    if (!r.Have(1, "user-data length"))
        return false;
    // The length counts septets, not octets: 160 septets take 140 octets. Longer texts are refused
    // before their size is computed.
    size_t septets = r.bytes[r.at++];
    if (septets > kMaxSeptets)
        return r.Fail("user data of " + std::to_string(septets) + " septets");
    size_t octets = (septets * 7 + 7) / 8;
    if (!r.Have(octets, "user data"))
        return false;
    text = UnpackSeptets(&r.bytes[r.at], septets);
    r.at += octets;
    return true;
}

} // namespace

std::vector<uint8_t> EncodeSubmit(const Submit& message)
{
    std::vector<uint8_t> out;
    PutServiceCentre(out, message.serviceCentre);
    // The first octet is 0x11: a submit with a relative validity period. The format bits must
    // agree with the single validity octet written below, or DecodeSubmit would skip the wrong
    // number of octets.
    out.push_back(uint8_t(kMtiSubmit | kVpfRelative));
    out.push_back(message.reference);
    PutAddress(out, message.destination);
    out.push_back(0); // protocol identifier
    out.push_back(kDcsGsm7);
    out.push_back(kValidityOneDay);
    // Each character becomes one septet, so the text size is the septet count. The cap matches the
    // one in PackSeptets, which cuts longer text at the same place.
    out.push_back(uint8_t(std::min(message.text.size(), kMaxSeptets)));
    std::vector<uint8_t> packed = PackSeptets(message.text);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

std::vector<uint8_t> EncodeDeliver(const Deliver& message)
{
    std::vector<uint8_t> out;
    PutServiceCentre(out, message.serviceCentre);
    out.push_back(kMtiDeliver);
    PutAddress(out, message.originator);
    out.push_back(0); // protocol identifier
    out.push_back(kDcsGsm7);
    std::string stamp = DigitsOf(message.timestamp);
    // The stamp must fill exactly 7 octets: short ones get zeros at the end, long ones are cut.
    // "24/01/02" becomes 24010200000000 and goes out as 42 10 20 00 00 00 00.
    stamp.resize(2 * kTimestampOctets, '0');
    PutDigits(out, stamp);
    out.push_back(uint8_t(std::min(message.text.size(), kMaxSeptets)));
    std::vector<uint8_t> packed = PackSeptets(message.text);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

std::optional<Submit> DecodeSubmit(const std::vector<uint8_t>& pdu, std::string* why)
{
    Reader r{pdu, 0, why};
    Submit m;
    if (!ReadServiceCentre(r, m.serviceCentre) || !r.Have(2, "first octet and reference"))
        return std::nullopt;
    uint8_t first = pdu[r.at];
    // With a user-data header the text would start with header octets that decode as characters,
    // so such a PDU is refused: 0x11 passes and 0x51 does not.
    if ((first & kMtiMask) != kMtiSubmit || (first & kUdhiFlag) != 0)
    {
        r.Fail("first octet 0x" + ToHex({first}) + " is no plain SMS-SUBMIT");
        return std::nullopt;
    }
    m.reference = pdu[r.at + 1];
    r.at += 2;
    if (!ReadAddress(r, m.destination) || !r.Have(2, "protocol and coding"))
        return std::nullopt;
    // Kept for later, because the validity period stands between the coding octet and the user
    // data.
    uint8_t dcs = pdu[r.at + 1];
    r.at += 2;
    // Relative validity takes one octet, none takes zero, and the two remaining formats take
    // seven. The period is stepped over and not stored in the message.
    size_t validity = (first & kVpfMask) == kVpfRelative ? 1 : (first & kVpfMask) == 0 ? 0 : kTimestampOctets;
    if (!r.Have(validity, "validity period"))
        return std::nullopt;
    r.at += validity;
    if (!ReadUserData(r, dcs, m.text))
        return std::nullopt;
    return m;
}

std::optional<Deliver> DecodeDeliver(const std::vector<uint8_t>& pdu, std::string* why)
{
    Reader r{pdu, 0, why};
    Deliver m;
    if (!ReadServiceCentre(r, m.serviceCentre) || !r.Have(1, "first octet"))
        return std::nullopt;
    uint8_t first = pdu[r.at++];
    // Only the message type and header bits are tested; other bits, as in 0x04, are let through.
    if ((first & kMtiMask) != kMtiDeliver || (first & kUdhiFlag) != 0)
    {
        r.Fail("first octet 0x" + ToHex({first}) + " is no plain SMS-DELIVER");
        return std::nullopt;
    }
    // One check covers the nine octets of protocol, coding and time stamp, so they can be read
    // directly below.
    if (!ReadAddress(r, m.originator) || !r.Have(2 + kTimestampOctets, "protocol, coding and time stamp"))
        return std::nullopt;
    uint8_t dcs = pdu[r.at + 1];
    m.timestamp = ReadDigits(&pdu[r.at + 2], kTimestampOctets, 2 * kTimestampOctets);
    r.at += 2 + kTimestampOctets;
    if (!ReadUserData(r, dcs, m.text))
        return std::nullopt;
    return m;
}

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes)
    {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> FromHex(const std::string& text)
{
    // A byte needs two digits, so an odd length is refused before any reading, which also keeps
    // text[i + 1] in range. Empty text gives an empty vector, not nullopt.
    if (text.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        int high = digit(text[i]), low = digit(text[i + 1]);
        // A single character that is no hex digit, a space included, rejects the whole text. Both
        // letter cases work: "4a" gives 4 << 4 | 10, or 0x4A.
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(uint8_t(high << 4 | low));
    }
    return out;
}

} // namespace sim::modem::sms
