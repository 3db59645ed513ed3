// NMEA sentences of the modem's GPS receiver.
#include "sim/modem/nmea.h"

#include <cstdio>

namespace sim::modem
{

namespace
{

// Builds the GGA and RMC sentences for a fixed position and checks received framing. A system time
// becomes calendar fields in NmeaTimeOf, which the two builders format into a body; NmeaSentence
// then adds the frame and checksum. NmeaWellFormed recomputes that same checksum, so writer and
// checker must change together.
constexpr int64_t kUnitsPerMillisecond = 10000;
constexpr int64_t kMillisecondsPerDay = 86400000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134774;

// The receiver's position: latitude ddmm.mmmm N, longitude dddmm.mmmm E, altitude in metres.
constexpr const char* kLatitude = "4807.0380";
constexpr const char* kLongitude = "01131.0000";

std::string Hhmmss(const NmeaTime& t)
{
    char b[16];
    // Hundredths are cut, not rounded: 999 ms prints as .99, so the field never needs a third
    // digit.
    std::snprintf(b, sizeof b, "%02u%02u%02u.%02u", t.hour, t.minute, t.second, unsigned(t.millisecond / 10));
    return b;
}

} // namespace

uint8_t NmeaChecksum(std::string_view body)
{
    uint8_t sum = 0;
    for (const char c : body)
        sum ^= uint8_t(c);
    return sum;
}

std::string NmeaSentence(std::string_view body)
{
    char tail[16];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", NmeaChecksum(body));
    return "$" + std::string(body) + tail;
}

bool NmeaWellFormed(std::string_view s)
{
    // The size test comes first because the later offsets are unsigned and would wrap on a short
    // string. Seven characters leave room for at least one body character.
    if (s.size() < 7 || s.front() != '$' || s.substr(s.size() - 2) != "\r\n" || s[s.size() - 5] != '*')
        return false;
    const std::string_view body = s.substr(1, s.size() - 6);
    if (body.find_first_of("$*\r\n") != std::string_view::npos)
        return false;
    unsigned sum = 0;
    if (std::sscanf(std::string(s.substr(s.size() - 4, 2)).c_str(), "%2X", &sum) != 1)
        return false;
    char expect[3];
    std::snprintf(expect, sizeof expect, "%02X", NmeaChecksum(body));
    // Comparing text rather than the parsed number refuses lower-case digits.
    return s.substr(s.size() - 4, 2) == expect;
}

NmeaTime NmeaTimeOf(int64_t systemTime)
{
    NmeaTime t;
    const int64_t ms = systemTime / kUnitsPerMillisecond;
    int64_t days = ms / kMillisecondsPerDay - kDaysTo1970;
    const int64_t inDay = ms % kMillisecondsPerDay;
    t.hour = uint8_t(inDay / 3600000);
    t.minute = uint8_t(inDay / 60000 % 60);
    t.second = uint8_t(inDay / 1000 % 60);
    t.millisecond = uint16_t(inDay % 1000);
    // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    // Eras are 400-year blocks of 146097 days counted from 1 March; the adjustment makes division
    // round down for negative days.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    t.day = uint8_t(doy - (153 * mp + 2) / 5 + 1);
    t.month = uint8_t(mp < 10 ? mp + 3 : mp - 9);
    // Years here start in March, so January and February belong to the next civil year. For
    // 1970-01-01, days is 719468, era 4, yoe 369, doy 306 and mp 10, giving day 1, month 1, year
    // 1970.
    t.year = uint16_t(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    return t;
}

std::string NmeaGga(const NmeaTime& t)
{
    return NmeaSentence("GPGGA," + Hhmmss(t) + "," + kLatitude + ",N," + kLongitude + ",E,1,08,0.9,545.4,M,46.9,M,,");
}

std::string NmeaRmc(const NmeaTime& t)
{
    char date[16];
    // Day, month, two-digit year: 5 March 2026 gives 050326.
    std::snprintf(date, sizeof date, "%02u%02u%02u", t.day, t.month, unsigned(t.year % 100));
    return NmeaSentence("GPRMC," + Hhmmss(t) + ",A," + kLatitude + ",N," + kLongitude + ",E,000.0,000.0," + date +
                        ",,,A");
}

} // namespace sim::modem
