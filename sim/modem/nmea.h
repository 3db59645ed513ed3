// NMEA 0183 sentences of the modem's GPS receiver: "$<body>*<checksum>\r\n", the checksum the XOR
// of the body's characters as two upper-case hex digits. The receiver reports one fixed position
// (kNmeaFix) with the machine's UTC time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::modem
{

struct NmeaTime
{
    uint16_t year = 2026;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    uint16_t millisecond = 0;
};

// The XOR of the characters between '$' and '*'.
uint8_t NmeaChecksum(std::string_view body);
// "$" body "*" checksum CR LF.
std::string NmeaSentence(std::string_view body);
// True when `sentence` is "$...*HH\r\n" with a matching checksum and no '$' or '*' in the body.
bool NmeaWellFormed(std::string_view sentence);

// UTC time of a system time in 100 ns units since 1601.
NmeaTime NmeaTimeOf(int64_t systemTime);

// A fix ($GPGGA, quality 1, 8 satellites) and the recommended minimum data ($GPRMC, valid).
std::string NmeaGga(const NmeaTime& t);
std::string NmeaRmc(const NmeaTime& t);

} // namespace sim::modem
