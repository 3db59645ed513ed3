// Time fields: known dates both ways, the calendar's leap rules, invalid fields, and seconds
// since 1970. Expected tick counts come from the standard library's calendar, not from the
// arithmetic under test.
#include <gtest/gtest.h>

#include <wdm.h>

#include <chrono>

namespace {

using namespace std::chrono;

// A tick is 100 nanoseconds. From 1601 to 1970 there are 134774 days of 864000000000 ticks each,
// which gives this value.
constexpr LONGLONG kTicksTo1970 = 116444736000000000LL;

// Ticks since 1601 of a UTC date and time, by the standard library.
LONGLONG Ticks(year_month_day date, int hour, int minute, int second, LONGLONG fraction = 0)
{
    // The count starts at 1970 and is negative for earlier dates such as 1700. Adding kTicksTo1970
    // at the end moves the origin to 1601 and makes the result positive again.
    LONGLONG days = sys_days(date).time_since_epoch().count();
    return ((days * 24 + hour) * 60 + minute) * 60 * 10000000LL + second * 10000000LL + fraction + kTicksTo1970;
}

// One instant in both forms. The fields are in the order year, month, day, hour, minute, second,
// milliseconds, weekday, where weekday 0 is Sunday.
struct Known {
    LONGLONG ticks;
    TIME_FIELDS fields;
};

// Fractions are in ticks, 10000 to the millisecond: 9990000 is 999 ms, and 1234567 is 123 ms with
// 4567 ticks that the fields cannot hold.
const Known kKnown[] = {
    {0, {1601, 1, 1, 0, 0, 0, 0, 1}}, // a Monday
    {Ticks(1700y / March / 1, 0, 0, 0), {1700, 3, 1, 0, 0, 0, 0, 1}},       // 1700 has no leap day
    {Ticks(1970y / January / 1, 0, 0, 0), {1970, 1, 1, 0, 0, 0, 0, 4}},
    {Ticks(2000y / February / 29, 23, 59, 59, 9990000), {2000, 2, 29, 23, 59, 59, 999, 2}}, // 2000 has one
    {Ticks(2000y / December / 31, 12, 0, 0), {2000, 12, 31, 12, 0, 0, 0, 0}},
    {Ticks(2024y / February / 29, 12, 0, 0), {2024, 2, 29, 12, 0, 0, 0, 4}},
    {Ticks(2026y / January / 1, 0, 0, 0), {2026, 1, 1, 0, 0, 0, 0, 4}},
    {Ticks(2026y / December / 18, 19, 28, 49, 1234567), {2026, 12, 18, 19, 28, 49, 123, 5}},
};

// Comparing bytes is enough because TIME_FIELDS is eight 16-bit members without padding. The
// weekday takes part in the comparison.
bool SameFields(const TIME_FIELDS& a, const TIME_FIELDS& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(RtlTime, KnownDatesToFields)
{
    for (const Known& k : kKnown)
    {
        LARGE_INTEGER t;
        t.QuadPart = k.ticks;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&t, &f);
        EXPECT_TRUE(SameFields(f, k.fields))
            << k.ticks << ": " << f.Year << "-" << f.Month << "-" << f.Day << " " << f.Hour << ":" << f.Minute << ":"
            << f.Second << "." << f.Milliseconds << " weekday " << f.Weekday;
    }
}

TEST(RtlTime, FieldsToTimeDropsBelowTheMillisecond)
{
    for (const Known& k : kKnown)
    {
        TIME_FIELDS f = k.fields;
        // None of the known dates falls on weekday 3, so this value is wrong for every row and
        // would show if the conversion used it.
        f.Weekday = 3; // ignored
        LARGE_INTEGER t;
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &t)) << k.ticks;
        // The expected time is rounded down to a whole millisecond: a fraction of 1234567 ticks
        // comes back as 1230000.
        EXPECT_EQ(t.QuadPart, k.ticks - k.ticks % 10000) << k.ticks;
    }
}

TEST(RtlTime, EveryDayOfFourCenturiesRoundTrips)
{
    // One noon per day from 1601 to 2001 covers every leap rule once.
    LARGE_INTEGER t;
    // 400 years have 400 * 365 + 97 = 146097 days, so the last pass is 1 January 2001.
    for (LONGLONG day = 0; day <= 146097; ++day)
    {
        // The second term is half a day. Noon is a whole number of milliseconds, so the round trip
        // loses nothing and can be compared exactly.
        t.QuadPart = day * 864000000000LL + 432000000000LL;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&t, &f);
        // Day 0 is a Monday, weekday 1, hence the shift by one. ASSERT ends the test at the first
        // bad day instead of reporting thousands that follow from it.
        ASSERT_EQ(f.Weekday, (day + 1) % 7) << day;
        LARGE_INTEGER back;
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back)) << day;
        ASSERT_EQ(back.QuadPart, t.QuadPart) << day;
    }
}

TEST(RtlTime, InvalidFieldsAreRefused)
{
    // Each row has one field out of range: 29 February in the common years 2023 and 1900, a value
    // just past either end of a field, a date before 1601, and a negative hour, which is possible
    // because the fields are signed.
    const TIME_FIELDS invalid[] = {
        {2023, 2, 29, 0, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0, 0},
        {2024, 0, 1, 0, 0, 0, 0, 0},  {2024, 4, 31, 0, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0, 0},
        {2024, 1, 1, 24, 0, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0, 0}, {2024, 1, 1, 0, 0, 60, 0, 0},
        {2024, 1, 1, 0, 0, 0, 1000, 0}, {1600, 12, 31, 0, 0, 0, 0, 0}, {2024, 1, 1, -1, 0, 0, 0, 0},
    };
    for (const TIME_FIELDS& f : invalid)
    {
        TIME_FIELDS copy = f;
        LARGE_INTEGER t;
        // The marker value has to survive, since a refused conversion leaves the output alone.
        t.QuadPart = 77;
        EXPECT_FALSE(RtlTimeFieldsToTime(&copy, &t)) << f.Year << "-" << f.Month << "-" << f.Day << " " << f.Hour;
        EXPECT_EQ(t.QuadPart, 77);
    }
}

TEST(RtlTime, SecondsSince1970)
{
    struct Row {
        LONGLONG ticks;
        bool ok;
        ULONG seconds;
    };
    // The result is an unsigned 32-bit count, so both ends are tried: one tick before 1970, and
    // the second after 0xFFFFFFFF. A fraction of 9999999 ticks is one short of the next second and
    // is still rounded down.
    const Row rows[] = {
        {kTicksTo1970, true, 0},
        {kTicksTo1970 - 1, false, 0},
        {Ticks(2026y / January / 1, 0, 0, 0, 9999999), true, 1767225600},
        {Ticks(2106y / February / 7, 6, 28, 15), true, 0xFFFFFFFFu},
        {Ticks(2106y / February / 7, 6, 28, 16), false, 0},
    };
    for (const Row& r : rows)
    {
        LARGE_INTEGER t;
        t.QuadPart = r.ticks;
        ULONG seconds = 0;
        EXPECT_EQ(RtlTimeToSecondsSince1970(&t, &seconds), (BOOLEAN)r.ok) << r.ticks;
        // The seconds are compared only for times that convert; for the others just the return
        // value counts.
        if (r.ok)
        {
            EXPECT_EQ(seconds, r.seconds) << r.ticks;
        }
    }
    // The way back yields the start of the second, so the fraction from the table's third row is
    // gone.
    LARGE_INTEGER t;
    RtlSecondsSince1970ToTime(1767225600, &t);
    EXPECT_EQ(t.QuadPart, Ticks(2026y / January / 1, 0, 0, 0));
}

} // namespace
