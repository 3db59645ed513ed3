// Time fields: 100 ns units since 1601-01-01 00:00:00 to and from the Gregorian calendar, and
// seconds since 1970. 1601 begins a 400-year cycle of the calendar, which keeps the arithmetic
// to whole cycles, centuries, four-year groups and years.
#include <wdm.h>

namespace {

// LONGLONG, not int, so that products such as 86400 * 10000000 are worked out in 64 bits.
constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 10000000;
constexpr LONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
constexpr LONGLONG kDaysPer400Years = 146097;
constexpr LONGLONG kDaysPer100Years = 36524;
constexpr LONGLONG kDaysPer4Years = 1461;
constexpr LONGLONG kDaysPerYear = 365;
constexpr CSHORT kFirstYear = 1601;
constexpr CSHORT kLastYear = 30827; // the last whole year a LONGLONG of ticks holds
constexpr ULONG kMondayOffset = 1;  // 1601-01-01 was a Monday
constexpr LONGLONG kTicksTo1970 = 116444736000000000LL;

bool IsLeap(LONGLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(LONGLONG year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, since it indexes the table after 1 is taken off.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

LONGLONG DaysBeforeYear(LONGLONG year)
{
    LONGLONG y = year - kFirstYear;
    // Counting from 1601 puts a leap day at the end of each fourth year. For 1970, y is 369:
    // 134685 + 92 - 3 + 0 = 134774 days, which times kTicksPerDay is kTicksTo1970.
    return y * kDaysPerYear + y / 4 - y / 100 + y / 400;
}

} // namespace

void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    // A negative time is read as 0 and gives 1601-01-01 00:00; division truncates towards zero, so
    // it would otherwise give negative fields.
    LONGLONG t = Time->QuadPart < 0 ? 0 : Time->QuadPart;
    LONGLONG days = t / kTicksPerDay;
    LONGLONG inDay = t % kTicksPerDay;

    TimeFields->Milliseconds = (CSHORT)(inDay % kTicksPerSecond / kTicksPerMillisecond);
    LONGLONG seconds = inDay / kTicksPerSecond;
    TimeFields->Hour = (CSHORT)(seconds / 3600);
    TimeFields->Minute = (CSHORT)(seconds % 3600 / 60);
    TimeFields->Second = (CSHORT)(seconds % 60);
    TimeFields->Weekday = (CSHORT)((days + kMondayOffset) % 7);

    LONGLONG cycles = days / kDaysPer400Years;
    LONGLONG d = days % kDaysPer400Years;
    LONGLONG centuries = d / kDaysPer100Years;
    // For 2000-12-31 d is 146096, and 146096 / 36524 is 4, a century too many. Held at 3, it
    // leaves 36524 days: 24 groups and 1460 days, where the same correction on years gives 3 and
    // day 365 of 2000.
    if (centuries == 4) // the last day of a leap century
        centuries = 3;
    d -= centuries * kDaysPer100Years;
    LONGLONG quads = d / kDaysPer4Years;
    d -= quads * kDaysPer4Years;
    LONGLONG years = d / kDaysPerYear;
    if (years == 4) // the leap day ending a four-year group
        years = 3;
    d -= years * kDaysPerYear;
    LONGLONG year = kFirstYear + cycles * 400 + centuries * 100 + quads * 4 + years;

    int month = 1;
    // d is now the zero-based day of the year, so the loop ends by December.
    while (d >= DaysInMonth(year, month))
        d -= DaysInMonth(year, month++);
    TimeFields->Year = (CSHORT)year;
    TimeFields->Month = (CSHORT)month;
    TimeFields->Day = (CSHORT)(d + 1);
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    const TIME_FIELDS& f = *TimeFields;
    // Month is tested before Day because DaysInMonth indexes by it. Weekday is ignored, and Time
    // is left untouched on FALSE.
    if (f.Year < kFirstYear || f.Year > kLastYear || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
        f.Day > DaysInMonth(f.Year, f.Month) || f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 ||
        f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 || f.Milliseconds > 999)
        return FALSE;
    LONGLONG days = DaysBeforeYear(f.Year);
    for (int m = 1; m < f.Month; ++m)
        days += DaysInMonth(f.Year, m);
    days += f.Day - 1;
    LONGLONG seconds = ((days * 24 + f.Hour) * 60 + f.Minute) * 60 + f.Second;
    Time->QuadPart = seconds * kTicksPerSecond + f.Milliseconds * kTicksPerMillisecond;
    return TRUE;
}

BOOLEAN RtlTimeToSecondsSince1970(PLARGE_INTEGER Time, PULONG ElapsedSeconds)
{
    if (Time->QuadPart < kTicksTo1970)
        return FALSE;
    // Division drops any part of a second. Results above 32 bits, reached in 2106, are refused
    // rather than cut off.
    LONGLONG seconds = (Time->QuadPart - kTicksTo1970) / kTicksPerSecond;
    if (seconds > (LONGLONG)MAXULONG)
        return FALSE;
    *ElapsedSeconds = (ULONG)seconds;
    return TRUE;
}

void RtlSecondsSince1970ToTime(ULONG ElapsedSeconds, PLARGE_INTEGER Time)
{
    Time->QuadPart = (LONGLONG)ElapsedSeconds * kTicksPerSecond + kTicksTo1970;
}
