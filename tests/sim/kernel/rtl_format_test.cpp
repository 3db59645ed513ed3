// The printf engine behind the bounded-string routines: every conversion, flag and length
// modifier with the platform's semantics (LLP64: %l is 32 bits), the narrow/wide crossings, the
// counted-string conversions, and truncation.
#include <gtest/gtest.h>

#include <ntstrsafe.h>
#include <wdm.h>

#include <climits>
#include <memory>
#include <string>

#include "sim/kernel/verifier.h"

namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;

// Everything is held by value, so a table of cases can be built first and checked later, after the
// stack buffers that received the text are gone.
struct Case {
    std::string format;
    std::string expected;
    std::string actual;
    NTSTATUS status;
};

// Arguments are taken by value, so string literals arrive as plain pointers, as they would in an
// ordinary printf call.
template <class... A>
Case Narrow(const char* expected, const char* format, A... args)
{
    char buffer[256];
    // The buffer holds 255 characters and a NUL. A longer result would come back as
    // STATUS_BUFFER_OVERFLOW, which ExpectAll reports through the status check. The buffer is
    // copied whatever the status, so the routine has to leave it terminated on failure too.
    NTSTATUS status = RtlStringCbPrintfA(buffer, sizeof buffer, format, args...);
    return {format, expected, buffer, status};
}

// Makes a UTF-16 format printable in a failure message. The input must end in a NUL; a unit of
// 0x80 or more becomes '#', so a surrogate pair shows as two of them.
std::string Utf16ToNarrowForReport(const WCHAR* s)
{
    std::string out;
    for (; *s; ++s)
        out += *s < 0x80 ? (char)*s : '#';
    return out;
}

struct WideCase {
    std::string format;
    std::u16string expected;
    std::u16string actual;
    NTSTATUS status;
};

template <class... A>
WideCase Wide(const char16_t* expected, const char16_t* format, A... args)
{
    WCHAR buffer[256];
    // The Cb routines take bytes, so sizeof gives 512 here, room for 256 characters. Passing the
    // element count would halve the usable space.
    NTSTATUS status = RtlStringCbPrintfW(buffer, sizeof buffer, format, args...);
    return {Utf16ToNarrowForReport(format), expected, buffer, status};
}

void ExpectAll(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
    {
        // EXPECT rather than ASSERT lets the loop go on, so one run reports each bad row in the
        // table.
        EXPECT_EQ(c.status, STATUS_SUCCESS) << "format \"" << c.format << "\"";
        EXPECT_EQ(c.actual, c.expected) << "format \"" << c.format << "\"";
    }
}

void ExpectAll(const std::vector<WideCase>& cases)
{
    for (const WideCase& c : cases)
    {
        EXPECT_EQ(c.status, STATUS_SUCCESS) << "format \"" << c.format << "\"";
        // The texts are compared inside EXPECT_TRUE, so a failure names the format but does not
        // show the two UTF-16 strings.
        EXPECT_TRUE(c.actual == c.expected) << "format \"" << c.format << "\"";
    }
}

TEST(RtlFormat, IntegerConversionsAndFlags)
{
    // A width counts the sign and the prefix: "%#010x" of 255 is "0x" plus eight digits, and
    // "%05d" of -42 puts the zeros after the minus. Zero is the odd value: "%.0d" prints nothing,
    // "%#x" drops the prefix, yet "%#.0o" still prints one 0. A negative '*' width means
    // left-aligned, so -5 pads on the right, and a negative '*' precision counts as none given.
    ExpectAll({
        Narrow("42", "%d", 42),
        Narrow("-42", "%i", -42),
        Narrow("-2147483648", "%d", INT_MIN),
        Narrow("4294967295", "%u", 0xFFFFFFFFu),
        Narrow("beef BEEF", "%x %X", 0xBEEFu, 0xBEEFu),
        Narrow("17", "%o", 15u),
        Narrow("   42|42   |", "%5d|%-5d|", 42, 42),
        Narrow("-0042", "%05d", -42),
        Narrow("+42 -1  42", "%+d %+d % d", 42, -1, 42),
        Narrow("007|", "%.3d|", 7),
        Narrow("||", "|%.0d|", 0),
        Narrow("     007", "%08.3d", 7), // an explicit precision turns the 0 flag off
        Narrow("0xff 0XFF 0", "%#x %#X %#x", 255u, 255u, 0u),
        Narrow("010 0 0", "%#o %#o %#.0o", 8u, 0u, 0u),
        Narrow("0x000000ff", "%#010x", 255u),
        Narrow("   42|42   |42   |", "%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42),
        Narrow("007 7", "%.*d %.*d", 3, 7, -1, 7),
        Narrow("100%", "100%%"),
    });
}

TEST(RtlFormat, TheDriversNamesAndCodes)
{
    // Widths are minimums and adjacent fields simply join up: "%03d%02d" of 5 and 7 gives "005"
    // then "07", with no separator to tell them apart.
    ExpectAll({
        Narrow("\\Device\\vnet_3", "\\Device\\%s_%u", "vnet", 3u),
        Narrow("vnet0007", "vnet%04d", 7),
        Narrow("00507", "%03d%02d", 5, 7),
        Narrow("001002", "%03d%03d", 1, 2),
        Narrow("00123", "%05d", 123),
        Narrow("pin:puk", "%s:%s", "pin", "puk"),
        Narrow("ControlCode_0x1b3e80", "ControlCode_0x%llx", 0x1B3E80ull),
        Narrow("07:05", "%02u:%02u", 7u, 5u),
        Narrow("(0x0000BEEF)", "(0x%08X)", 0xBEEFu),
    });
}

TEST(RtlFormat, LengthModifiersTakeThePlatformSizes)
{
    // The short modifiers keep just the low bits of the int passed: 0x12345 under %hd is 0x2345,
    // or 9029, and 0x180 under %hhd is 0x80, or -128. The I, z, ll and I64 forms must read all 64
    // bits, which the 1 << 40 values show: a 32-bit read would print 0.
    ExpectAll({
        Narrow("9029 -1 65535", "%hd %hd %hu", 0x12345, 0xFFFF, 0x1FFFF),
        Narrow("-128 255 cd", "%hhd %hhu %hhx", 0x180, 0x1FF, 0xABCD),
        // %l is 32 bits: a LONG of -1 is -1, not a 64-bit 4294967295.
        Narrow("-1 deadbeef", "%ld %lx", (LONG)-1, (ULONG)0xDEADBEEF),
        Narrow("-1 4294967295", "%I32d %I32u", (INT32)-1, (UINT32)0xFFFFFFFF),
        Narrow("-9223372036854775808 18446744073709551615", "%lld %llu", LLONG_MIN, ULLONG_MAX),
        Narrow("123456789abcdef -1", "%I64x %I64d", 0x123456789ABCDEFull, (LONGLONG)-1),
        Narrow("1099511627776 10000000000", "%Iu %Ix", (SIZE_T)1 << 40, (ULONG_PTR)1 << 40),
        Narrow("1099511627776 -3", "%zu %zd", (size_t)1 << 40, (SSIZE_T)-3),
    });
}

TEST(RtlFormat, PointersPrintSixteenUpperCaseDigits)
{
    // No prefix is added, so the "0X" in one row comes from the format itself. A null pointer
    // prints as zeros, and a width of 20 adds four spaces to the sixteen digits.
    ExpectAll({
        Narrow("0000000000001234", "%p", (void*)0x1234),
        Narrow("FFFF8000DEADBEEF", "%p", (void*)0xFFFF8000DEADBEEFull),
        Narrow("0000000000000000", "%p", nullptr),
        Narrow("0X00000000000000AB", "0X%p", (void*)0xAB),
        Narrow("    0000000000000001|0000000000000001    |", "%20p|%-20p|", (void*)1, (void*)1),
    });
}

TEST(RtlFormat, CharactersAndStringsInTheNarrowRoutines)
{
    // U+20AC has a place in code page 1252, byte 0x80, so it survives narrowing. The two
    // characters of the next array have none and each becomes '?'.
    const WCHAR euroText[] = {u'd', 0x20AC, u'f', 0};
    const WCHAR outside[] = {0x0100, 0x4E2D, 0};
    ExpectAll({
        Narrow("A|  A|A  |", "%c|%3c|%-3c|", 'A', 'A', 'A'),
        Narrow("\x80 Z q ?", "%C %wc %hc %lc", (int)0x20AC, (int)u'Z', 'q', (int)0x263A),
        Narrow("abc|ab|  abc|abc  |000ab", "%s|%.2s|%5s|%-5s|%05s", "abc", "abc", "abc", "abc", "ab"),
        Narrow("(null) (nu", "%s %.3s", (const char*)nullptr, (const char*)nullptr),
        Narrow("d\x80" "f d\x80" "f d\x80" "f", "%S %ls %ws", euroText, euroText, euroText),
        Narrow("??", "%S", outside),
        Narrow("wx|(null)|nar", "%.2S|%S|%hs", u"wxyz", (const WCHAR*)nullptr, "nar"),
    });
}

TEST(RtlFormat, CountedStringsReadLengthOnly)
{
    // Exactly Length bytes of storage and no terminator: reading one character more is caught.
    auto wide = std::make_unique<WCHAR[]>(2);
    wide[0] = u'h';
    wide[1] = u'i';
    // Lengths are in bytes: two wide characters make 4, while the three narrow ones below make 3.
    UNICODE_STRING u{4, 4, wide.get()};
    auto narrow = std::make_unique<CHAR[]>(3);
    memcpy(narrow.get(), "abc", 3);
    ANSI_STRING a{3, 3, narrow.get()};
    UNICODE_STRING noBuffer{0, 0, nullptr};
    // Precision and width count characters, not bytes, so "%.1wZ" prints "h". A null string
    // pointer and a string whose Buffer is null both print "(null)".
    ExpectAll({
        Narrow("[hi] [h] [   hi]", "[%wZ] [%.1wZ] [%5wZ]", &u, &u, &u),
        Narrow("[abc] [ab] [abc  ]", "[%Z] [%.2Z] [%-5Z]", &a, &a, &a),
        Narrow("(null) (null)", "%wZ %wZ", (PUNICODE_STRING) nullptr, &noBuffer),
    });
    // Unlike %s and %S, the counted conversions keep their meaning in the wide routine: %wZ is
    // still the wide string and %Z the narrow one.
    ExpectAll({
        Wide(u"[hi] [abc]", u"[%wZ] [%Z]", &u, &a),
    });
}

TEST(RtlFormat, TheWideRoutinesSwapSAndS)
{
    const WCHAR zhe[] = {0x0416, 0};
    const char16_t zheText[] = {0x0416, 0};
    const char16_t euroText[] = {u'n', 0x20AC, 0};
    // Plain %s now takes wide text and %S narrow, while the h, l and w prefixes fix the width
    // whichever routine is called. In the "n%C" row, '\x80' is negative where char is signed and
    // is widened to int, so only its low byte may be used to reach U+20AC.
    ExpectAll({
        Wide(u"wide|nar|x|y|z", u"%s|%S|%hs|%ls|%ws", u"wide", "nar", "x", u"y", u"z"),
        Wide(euroText, u"n%S", "\x80"),
        Wide(zheText, u"%s", zhe),
        Wide(u"a b", u"%C %c", 'a', (int)u'b'),
        Wide(euroText, u"n%C", '\x80'),
        Wide(u"\\Device\\vnet_3", u"\\Device\\%s_%u", u"vnet", 3u),
        Wide(u"-0042 0xff 0000000000001234", u"%05d %#x %p", -42, 255u, (void*)0x1234),
        Wide(u"-1 (null)", u"%ld %s", (LONG)-1, (const WCHAR*)nullptr),
    });
}

TEST(RtlFormat, TruncationKeepsTheTerminator)
{
    struct Row {
        size_t cch;
        const char* expected;
        NTSTATUS status;
    };
    const Row rows[] = {
        {8, "abcdef", STATUS_SUCCESS},
        {7, "abcdef", STATUS_SUCCESS}, // exactly fits with its NUL
        {6, "abcde", STATUS_BUFFER_OVERFLOW},
        {1, "", STATUS_BUFFER_OVERFLOW},
    };
    for (const Row& r : rows)
    {
        char buffer[8];
        // Filling with 'Z' leaves no stray zero behind, so a terminator found later was written by
        // the call.
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(RtlStringCchPrintfA(buffer, r.cch, "%s", "abcdef"), r.status) << r.cch;
        EXPECT_STREQ(buffer, r.expected) << r.cch;
    }

    char code[5];
    // "00123" needs six bytes with its NUL; five leave room for four digits.
    EXPECT_EQ(RtlStringCbPrintfA(code, sizeof code, "%05d", 123), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(code, "0012");

    // Seven bytes give three whole characters, one of them the NUL, so "wx" remains. The later
    // call counts characters instead, and "123" with its NUL fills all four.
    WCHAR wide[4];
    // An odd byte count holds 3 characters.
    EXPECT_EQ(RtlStringCbPrintfW(wide, 7, u"%s", u"wxyz"), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(std::u16string(wide) == u"wx");
    EXPECT_EQ(RtlStringCchPrintfW(wide, 4, u"%u", 123u), STATUS_SUCCESS);
    EXPECT_TRUE(std::u16string(wide) == u"123");
}

TEST(RtlFormat, InvalidDestinationSizes)
{
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(RtlStringCchPrintfA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 'Z'); // a zero-size destination is never written
    WCHAR wide[2] = {u'Z', u'Z'};
    // One byte is less than one WCHAR, so this is a zero-size destination as well and must stay
    // untouched.
    EXPECT_EQ(RtlStringCbPrintfW(wide, 1, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wide[0], u'Z');
    // Too large a size is refused like a zero one, but here the first character is set to NUL. The
    // cast comes before the addition so that the sum is made in size_t.
    EXPECT_EQ(RtlStringCchPrintfA(buffer, (size_t)NTSTRSAFE_MAX_CCH + 1, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 0);
}

TEST(RtlFormat, AnUnsupportedConversionIsRefusedAndReported)
{
    const char* formats[] = {"%f", "value %n", "trailing %", "%wd", "%llc"};
    for (const char* format : formats)
    {
        // A new recorder for each format, created before the call, keeps the count of 1 separate
        // for each iteration.
        Recorder recorder;
        // The starting text shows that a refusal empties the buffer. For "value %n" this also
        // means that the text ahead of the bad conversion is not left behind.
        char buffer[16] = "unchanged";
        EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, format, 1.0), STATUS_INVALID_PARAMETER) << format;
        EXPECT_STREQ(buffer, "") << format;
        EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u) << format;
    }
}

TEST(RtlFormat, ExReportsEndAndRemaining)
{
    char buffer[16];
    char* end = nullptr;
    size_t remaining = 0;
    ASSERT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, &end, &remaining, 0, "%s", "abc"), STATUS_SUCCESS);
    // The end pointer is at the NUL, not past it, and the remaining size includes that NUL: 16 - 3
    // = 13.
    EXPECT_EQ(end, buffer + 3);
    EXPECT_EQ(remaining, 13u);

    WCHAR wide[8];
    WCHAR* wideEnd = nullptr;
    // Two of eight characters are used, so six are left, which the Cb form reports as 12 bytes.
    ASSERT_EQ(RtlStringCbPrintfExW(wide, sizeof wide, &wideEnd, &remaining, 0, u"%u", 42u), STATUS_SUCCESS);
    EXPECT_EQ(wideEnd, wide + 2);
    EXPECT_EQ(remaining, 12u); // bytes, the NUL's included

    // The outputs are set on truncation too: 15 characters fit, the end pointer is at the last
    // byte, and the 1 remaining is the NUL.
    ASSERT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, &end, &remaining, 0, "%s", "0123456789abcdefgh"),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "0123456789abcde");
    EXPECT_EQ(end, buffer + 15);
    EXPECT_EQ(remaining, 1u);
}

TEST(RtlFormat, ExFlags)
{
    struct Row {
        const char* name;
        STRSAFE_DWORD flags;
        const char* text;
        NTSTATUS status;
        std::string image; // the whole 8-byte buffer afterwards
        size_t remaining;
    };
    // Images are built with an explicit length of 8 because they contain NULs. On overflow
    // "abcdefg" is written first; the null and no-truncation flags then clear only the first byte,
    // hence "bcdefg" behind it and all 8 remaining. The failure fill overwrites seven bytes and
    // keeps a NUL at the end, so 1 remains. The fill on success starts after the NUL of "ab".
    const Row rows[] = {
        {"fill behind", STRSAFE_FILL_BYTE('x'), "ab", STATUS_SUCCESS, std::string("ab\0xxxxx", 8), 6},
        {"null on failure", STRSAFE_NULL_ON_FAILURE, "abcdefghij", STATUS_BUFFER_OVERFLOW,
         std::string("\0bcdefg\0", 8), 8},
        {"fill on failure", STRSAFE_FAILURE_BYTE('#'), "abcdefghij", STATUS_BUFFER_OVERFLOW,
         std::string("#######\0", 8), 1},
        {"no truncation", STRSAFE_NO_TRUNCATION, "abcdefghij", STATUS_BUFFER_OVERFLOW, std::string("\0bcdefg\0", 8),
         8},
    };
    for (const Row& r : rows)
    {
        char buffer[8];
        memset(buffer, '.', sizeof buffer);
        // A starting value that no row expects shows that the call stores the remaining size on
        // failure as well.
        size_t remaining = 99;
        EXPECT_EQ(RtlStringCchPrintfExA(buffer, sizeof buffer, nullptr, &remaining, r.flags, "%s", r.text), r.status)
            << r.name;
        EXPECT_EQ(std::string(buffer, sizeof buffer), r.image) << r.name;
        EXPECT_EQ(remaining, r.remaining) << r.name;
    }

    char buffer[4];
    // An unaccepted flag value fails the call although the text would fit. With
    // STRSAFE_IGNORE_NULLS, the call after it takes a null format as an empty string.
    EXPECT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, nullptr, nullptr, 0x10000, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, nullptr, nullptr, STRSAFE_IGNORE_NULLS, nullptr),
              STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "");
}

TEST(RtlFormat, UnicodeStringPrintfNeedsNoTerminator)
{
    WCHAR storage[6];
    // The capacity is 12 bytes, exactly "vnet07". The later overflow keeps six of eleven
    // characters, since no place is reserved for a NUL; storage is therefore read with an explicit
    // count.
    UNICODE_STRING s{0, sizeof storage, storage};
    ASSERT_EQ(RtlUnicodeStringPrintf(&s, u"vnet%02u", 7u), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 12); // fills MaximumLength exactly
    EXPECT_TRUE(std::u16string(storage, 6) == u"vnet07");

    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%s", u"toolongtext"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.Length, 12);
    EXPECT_TRUE(std::u16string(storage, 6) == u"toolon");

    UNICODE_STRING bad{8, 6, storage}; // Length beyond MaximumLength
    EXPECT_EQ(RtlUnicodeStringPrintf(&bad, u"x"), STATUS_INVALID_PARAMETER);
}

} // namespace
