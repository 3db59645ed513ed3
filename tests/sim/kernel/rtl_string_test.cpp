// Counted strings: initialisation, copy and append limits, comparison and case, the 1252 code
// page, integer text and GUID text.
#include <gtest/gtest.h>

#include <wdm.h>

#include <memory>
#include <string>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::pool::MakeTag;

// The tag expected on buffers that the Rtl routines allocate. The tests look it up on live blocks
// and use it to make such an allocation fail.
constexpr ULONG kStringTag = MakeTag("Ustr");

// Length is in bytes, so it is divided to get characters. The text is taken by count because these
// strings may have no NUL.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// A counted string over exactly its characters: no terminator, no storage beyond, so reading
// past Length is an error the sanitizer sees.
struct Counted {
    // Empty text still gets one element, so Buffer is a real pointer and the Length of 0 alone
    // says that the string is empty.
    explicit Counted(std::u16string_view text) : storage(std::make_unique<WCHAR[]>(text.size() ? text.size() : 1))
    {
        memcpy(storage.get(), text.data(), text.size() * sizeof(WCHAR));
        // Both lengths are the same byte count, so no spare room is claimed. They are cut to 16
        // bits, which limits the text to 32767 characters. The string points into storage and is
        // valid only as long as that block lives.
        string = {(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)), storage.get()};
    }
    std::unique_ptr<WCHAR[]> storage;
    UNICODE_STRING string;
};

TEST(RtlString, InitMeasuresTheText)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"abc");
    EXPECT_EQ(u.Length, 6);
    // MaximumLength includes the NUL that Length leaves out: 3 characters are 6 bytes, plus 2. The
    // narrow string below follows the same rule with 4 and 5.
    EXPECT_EQ(u.MaximumLength, 8);
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);
    WCHAR buffer[3];
    // The size is passed in bytes and becomes MaximumLength, while Length starts at 0 whatever the
    // array holds.
    RtlInitEmptyUnicodeString(&u, buffer, sizeof buffer);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 6);
}

TEST(RtlString, CopyTruncatesToTheDestination)
{
    Counted source(u"abcdef");
    WCHAR small[3] = {u'Z', u'Z', u'Z'};
    // The string claims 4 of the array's 6 bytes, so the third 'Z' shows whether a copy or a
    // terminator went past MaximumLength.
    UNICODE_STRING dest{0, 4, small}; // room for two characters, none for a NUL
    RtlCopyUnicodeString(&dest, &source.string);
    EXPECT_TRUE(Text(dest) == u"ab");
    EXPECT_EQ(small[2], u'Z');

    WCHAR large[8];
    UNICODE_STRING roomy{0, sizeof large, large};
    RtlCopyUnicodeString(&roomy, &source.string);
    EXPECT_TRUE(Text(roomy) == u"abcdef");
    EXPECT_EQ(large[6], 0); // terminated when room is left
    // A null source is treated as empty text and resets Length to 0.
    RtlCopyUnicodeString(&roomy, nullptr);
    EXPECT_EQ(roomy.Length, 0);
}

TEST(RtlString, AppendRefusesWhatDoesNotFit)
{
    WCHAR buffer[5];
    // Ten bytes hold five characters. "ab" and "cd" bring Length to 8; two more would need 12, so
    // the append is refused whole and "abcd" stays. A single 'e' reaches 10 and succeeds though no
    // NUL fits.
    UNICODE_STRING dest{0, sizeof buffer, buffer};
    Counted two(u"cd");
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"ab"), STATUS_SUCCESS);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &two.string), STATUS_SUCCESS);
    EXPECT_TRUE(Text(dest) == u"abcd");
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"ef"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &two.string), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Text(dest) == u"abcd");
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"e"), STATUS_SUCCESS); // fills it exactly
    EXPECT_TRUE(Text(dest) == u"abcde");
    // Appending null succeeds even on a full string, because it adds nothing.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, nullptr), STATUS_SUCCESS);
}

TEST(RtlString, CompareEqualAndPrefix)
{
    struct Row {
        std::u16string_view a, b;
        bool insensitive;
        int sign;
        bool prefix; // a is a prefix of b
    };
    // When one text begins the other, the shorter sorts first. Case-sensitive order goes by code
    // unit, so 'A' (0x41) is below 'a' (0x61). U+0561 and U+0531 stay different even when case is
    // ignored.
    const Row rows[] = {
        {u"abc", u"abd", false, -1, false},
        {u"abc", u"ab", false, 1, false},
        {u"ab", u"abc", false, -1, true},
        {u"ABC", u"abc", false, -1, false},
        {u"ABC", u"abc", true, 0, true},
        {u"\\Device\\VNET", u"\\device\\vnet0", true, -1, true},
        {u"\u00C9t\u00E9", u"\u00E9T\u00C9", true, 0, true},
        {u"", u"", false, 0, true},
        // Either side of the end of the capitals' table (0x500), and an order decided by capitals.
        {u"\u04BF\uFF41x", u"\u04BE\uFF21X", true, 0, true},
        {u"ab\u00E9", u"AB\u00C8", true, 1, false},
        {u"\u0561", u"\u0531", true, 1, false},
    };
    for (const Row& r : rows)
    {
        Counted a(r.a), b(r.b);
        LONG result = RtlCompareUnicodeString(&a.string, &b.string, r.insensitive);
        // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1
        // before comparing.
        EXPECT_EQ((result > 0) - (result < 0), r.sign) << (int)(&r - rows);
        // Equality must agree with a comparison result of 0 for the same flag. The row number in
        // the message is worked out from the address of r, so r has to be a reference and not a
        // copy.
        EXPECT_EQ(RtlEqualUnicodeString(&a.string, &b.string, r.insensitive), r.sign == 0) << (int)(&r - rows);
        EXPECT_EQ(RtlPrefixUnicodeString(&a.string, &b.string, r.insensitive), r.prefix) << (int)(&r - rows);
    }

    ANSI_STRING x, y;
    // The last bytes are the capital and small e-acute of code page 1252, so case folding has to
    // reach beyond ASCII for narrow strings too.
    RtlInitAnsiString(&x, "Hello\xC9");
    RtlInitAnsiString(&y, "hELLO\xE9");
    EXPECT_TRUE(RtlEqualString(&x, &y, TRUE));
    EXPECT_FALSE(RtlEqualString(&x, &y, FALSE));
    EXPECT_LT(RtlCompareString(&x, &y, FALSE), 0);
}

TEST(RtlString, CaseMapping)
{
    // The distance between the two cases varies: 0x20 for 'a', 1 for U+0101, 0x50 for U+0451, and
    // U+00FF has its capital at a higher code. One fixed offset would therefore fail, and each
    // pair is checked in both directions.
    const std::pair<WCHAR, WCHAR> pairs[] = {
        {u'a', u'A'},     {0x00E9, 0x00C9}, {0x00FF, 0x0178}, {0x0101, 0x0100}, {0x013A, 0x0139},
        {0x017E, 0x017D}, {0x03B1, 0x0391}, {0x0430, 0x0410}, {0x0451, 0x0401}, {0xFF41, 0xFF21},
    };
    for (auto [lower, upper] : pairs)
    {
        EXPECT_EQ(RtlUpcaseUnicodeChar(lower), upper) << std::hex << (int)lower;
        EXPECT_EQ(RtlDowncaseUnicodeChar(upper), lower) << std::hex << (int)upper;
    }
    // U+00F7 is the division sign, which lies among the small Latin letters; subtracting 0x20
    // would wrongly turn it into U+00D7. U+00DF has no single-character capital in this mapping.
    for (WCHAR same : {u'1', u'_', (WCHAR)0x00F7, (WCHAR)0x00DF, (WCHAR)0x4E2D})
        EXPECT_EQ(RtlUpcaseUnicodeChar(same), same) << std::hex << (int)same;

    Counted mixed(u"Vnet\u00e9");
    UNICODE_STRING upper{};
    // TRUE makes the routine allocate the buffer, which the caller then owns and must give back
    // with RtlFreeUnicodeString. That call also clears Buffer.
    ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &mixed.string, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Text(upper) == u"VNET\u00c9");
    EXPECT_EQ(sim::pool::FindBlock(upper.Buffer)->tag, kStringTag);
    RtlFreeUnicodeString(&upper);
    EXPECT_EQ(upper.Buffer, nullptr);

    WCHAR small[2];
    // Five characters need 10 bytes and only 4 are offered.
    UNICODE_STRING tooSmall{0, sizeof small, small};
    EXPECT_EQ(RtlUpcaseUnicodeString(&tooSmall, &mixed.string, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST(RtlString, CodePage1252)
{
    // Bytes 0x80 to 0x9F mostly map far from their own value, as 0x80 does to U+20AC. 0x81 and
    // 0x9D have no character in the code page and map to the control code of the same number,
    // which keeps them reversible.
    const std::pair<UCHAR, WCHAR> pairs[] = {
        {0x41, u'A'},     {0x80, 0x20AC}, {0x8A, 0x0160}, {0x92, 0x2019}, {0x9F, 0x0178},
        {0x81, 0x0081},   {0x9D, 0x009D}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (auto [byte, wide] : pairs)
    {
        WCHAR w = 0;
        CHAR c = (CHAR)byte;
        ULONG bytes = 0;
        ASSERT_EQ(RtlMultiByteToUnicodeN(&w, sizeof w, &bytes, &c, 1), STATUS_SUCCESS);
        EXPECT_EQ(w, wide) << std::hex << (int)byte;
        EXPECT_EQ(bytes, 2u);
        CHAR back = 0;
        ASSERT_EQ(RtlUnicodeToMultiByteN(&back, 1, &bytes, &wide, sizeof wide), STATUS_SUCCESS);
        EXPECT_EQ((UCHAR)back, byte) << std::hex << (int)wide;
    }

    // Every byte survives a round trip.
    CHAR all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = (CHAR)i;
    WCHAR wide[256];
    CHAR again[256];
    // The count pointer may be null when the caller does not need the size written.
    RtlMultiByteToUnicodeN(wide, sizeof wide, nullptr, all, sizeof all);
    RtlUnicodeToMultiByteN(again, sizeof again, nullptr, wide, sizeof wide);
    EXPECT_EQ(memcmp(all, again, sizeof all), 0);

    // What the code page lacks becomes '?': other C1 controls, letters beyond, the code point past
    // its highest (U+2122), CJK, surrogates.
    const WCHAR lacking[] = {0x0080, 0x0100, 0x2123, 0x4E2D, 0xD83D, 0xDE00};
    CHAR out[6];
    ULONG written = 0;
    RtlUnicodeToMultiByteN(out, sizeof out, &written, lacking, sizeof lacking);
    EXPECT_EQ(std::string(out, written), "??????");

    ULONG size = 0;
    RtlUnicodeToMultiByteSize(&size, lacking, sizeof lacking);
    EXPECT_EQ(size, 6u);
    // The raw conversions stop at the smaller side.
    RtlUnicodeToMultiByteN(out, 2, &written, lacking, sizeof lacking);
    // The short output buffer is not an error: two bytes are written and four characters are left
    // unconverted.
    EXPECT_EQ(written, 2u);
    // Three bytes hold one whole WCHAR, so 2 are written and the odd byte is not used.
    RtlMultiByteToUnicodeN(wide, 3, &written, all, sizeof all);
    EXPECT_EQ(written, 2u);
}

TEST(RtlString, UnicodeToAnsiAllocatesOrTruncates)
{
    Counted source(u"\u20ACuro\u4E2D");
    ANSI_STRING allocated{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&allocated, &source.string, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(allocated.Length, 5);
    EXPECT_EQ(allocated.MaximumLength, 6);
    EXPECT_STREQ(allocated.Buffer, "\x80uro?");
    EXPECT_EQ(sim::pool::FindBlock(allocated.Buffer)->tag, kStringTag);
    // The address is saved first, because freeing clears Buffer and the pool could not be asked
    // about the block afterwards.
    const void* block = allocated.Buffer;
    RtlFreeAnsiString(&allocated);
    EXPECT_FALSE(sim::pool::FindBlock(block).has_value());
    EXPECT_EQ(allocated.Buffer, nullptr);

    char buffer[4];
    // Four bytes take three characters and a NUL. The shortened text is stored although the status
    // reports overflow, so a caller that ignores the status gets a partial string.
    ANSI_STRING small{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&small, &source.string, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 3);
    EXPECT_STREQ(buffer, "\x80ur");
    // With a MaximumLength of 0 there is no room even for the NUL, so the call fails.
    ANSI_STRING none{0, 0, buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&none, &source.string, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlxUnicodeStringToAnsiSize(&source.string), 6u);

    sim::verifier::FailAllocationsWithTag(kStringTag, 1);
    ANSI_STRING refused{};
    // EXPECT is used here because an ASSERT that failed would return before the injected failure
    // is cleared and could upset later tests.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&refused, &source.string, TRUE), STATUS_NO_MEMORY);
    sim::verifier::ClearAllocationFailures();
}

TEST(RtlString, AnsiToUnicode)
{
    ANSI_STRING source;
    RtlInitAnsiString(&source, "caf\xE9 \x80");
    UNICODE_STRING allocated{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&allocated, &source, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Text(allocated) == u"caf\u00e9 \u20ac");
    // Six characters take 12 bytes and the NUL 2 more, so the terminator is at index 6.
    EXPECT_EQ(allocated.MaximumLength, 14);
    EXPECT_EQ(allocated.Buffer[6], 0);
    RtlFreeUnicodeString(&allocated);

    WCHAR buffer[6] = {u'Z'};
    // The 12 bytes would hold the text but not its NUL. This direction refuses outright, where the
    // Unicode to ANSI conversion above shortens the text.
    UNICODE_STRING small{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 0); // left unchanged
    EXPECT_EQ(RtlxAnsiStringToUnicodeSize(&source), 14u);
}

TEST(RtlString, IntegerToText)
{
    struct Row {
        ULONG value;
        ULONG base;
        std::u16string_view text;
    };
    // The longest row is 32 binary digits, 33 characters with the NUL, which fits the buffer of
    // 40. Hex digits come out as capitals with no prefix.
    const Row rows[] = {
        {0, 0, u"0"},     {1234, 10, u"1234"},       {255, 16, u"FF"}, {5, 2, u"101"},
        {8, 8, u"10"},    {0xFFFFFFFF, 16, u"FFFFFFFF"}, {0xFFFFFFFF, 10, u"4294967295"},
        {0x80000000, 2, u"10000000000000000000000000000000"},
    };
    for (const Row& r : rows)
    {
        WCHAR buffer[40];
        UNICODE_STRING s{0, sizeof buffer, buffer};
        ASSERT_EQ(RtlIntegerToUnicodeString(r.value, r.base, &s), STATUS_SUCCESS);
        EXPECT_TRUE(Text(s) == r.text) << r.value << " base " << r.base;
        EXPECT_EQ(buffer[s.Length / 2], 0);
    }
    WCHAR buffer[4];
    UNICODE_STRING s{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(10, 3, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &s), STATUS_BUFFER_OVERFLOW); // no room for the NUL
    EXPECT_EQ(s.Length, 0);
    // "FF" and its NUL fill the three bytes exactly.
    char digits[3];
    EXPECT_EQ(RtlIntegerToChar(255, 16, sizeof digits, digits), STATUS_SUCCESS);
    EXPECT_STREQ(digits, "FF");
}

TEST(RtlString, TextToInteger)
{
    struct Row {
        std::u16string_view text;
        ULONG base;
        ULONG value;
    };
    // Base 0 reads the prefix, in lower case only: "0X1F" stops at the 'X' and gives 0, and "017"
    // is plain decimal. Parsing ends at the first character that is not a digit of the base, so
    // "1012" in base 2 is 101, or 5. Text without digits gives 0 with success. Values wrap at 32
    // bits: 4294967296 becomes 0 and -5 becomes 0xFFFFFFFB.
    const Row rows[] = {
        {u"42", 10, 42},       {u" \t 42", 10, 42},  {u"0x1F", 0, 31},   {u"0o17", 0, 15},
        {u"0b101", 0, 5},      {u"017", 0, 17},      {u"-5", 10, (ULONG)-5}, {u"+7", 0, 7},
        {u"1F", 16, 31},       {u"ff", 16, 255},     {u"12ab", 10, 12},  {u"", 10, 0},
        {u"xyz", 10, 0},       {u"0x", 0, 0},        {u"0X1F", 0, 0},    {u"4294967296", 10, 0},
        {u"-0x10", 0, (ULONG)-16}, {u"1012", 2, 5},
    };
    for (const Row& r : rows)
    {
        Counted s(r.text);
        // The start value differs from each expected one, so a row that expects 0 proves that 0
        // was stored.
        ULONG value = 12345;
        ASSERT_EQ(RtlUnicodeStringToInteger(&s.string, r.base, &value), STATUS_SUCCESS) << (int)(&r - rows);
        EXPECT_EQ(value, r.value) << (int)(&r - rows);
    }
    Counted digits(u"1234");
    // Length is in bytes, so 4 means two characters, although more digits follow in storage.
    digits.string.Length = 4; // only "12" belongs to the string
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&digits.string, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(RtlUnicodeStringToInteger(&digits.string, 7, &value), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(RtlCharToInteger("  123", 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 123u);
    EXPECT_EQ(RtlCharToInteger("0x10", 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(RtlCharToInteger("-1", 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST(RtlString, GuidText)
{
    // The first three fields print as whole numbers, the last eight bytes in array order: two form
    // the fourth group and six the fifth.
    const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    UNICODE_STRING text{};
    ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
    EXPECT_TRUE(Text(text) == u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    // The text has 38 characters, braces and dashes included: 76 bytes, plus 2 for the NUL at
    // index 38.
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(text.Buffer[38], 0);
    EXPECT_EQ(sim::pool::FindBlock(text.Buffer)->tag, kStringTag);
    GUID back{};
    ASSERT_EQ(RtlGUIDFromString(&text, &back), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(back, guid));
    RtlFreeUnicodeString(&text);

    Counted lower(u"{12345678-9abc-def0-0123-456789abcdef}");
    ASSERT_EQ(RtlGUIDFromString(&lower.string, &back), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(back, guid));

    // The rows cover missing braces, a digit that is not hex, dashes moved by one place with the
    // total length unchanged, text after the closing brace, and an empty string.
    const std::u16string_view malformed[] = {
        u"12345678-9ABC-DEF0-0123-456789ABCDEF",    u"{12345678-9ABC-DEF0-0123-456789ABCDEF",
        u"{12345678-9ABC-DEF0-0123-456789ABCDEG}",  u"{123456789-ABC-DEF0-0123-456789ABCDEF}",
        u"{12345678-9ABC-DEF0-01234-56789ABCDEF}",  u"{12345678-9ABC-DEF0-0123-456789ABCDEF}x",
        u"",
    };
    for (std::u16string_view m : malformed)
    {
        Counted s(m);
        // A recognisable GUID shows that a refused parse leaves Data1 as it was.
        GUID untouched = {1, 2, 3, {4}};
        EXPECT_EQ(RtlGUIDFromString(&s.string, &untouched), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(untouched.Data1, 1u);
    }
}

TEST(RtlString, CompareMemoryGivesTheCommonPrefix)
{
    const UCHAR a[] = {1, 2, 3, 4, 5};
    const UCHAR b[] = {1, 2, 3, 9, 5};
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof a), sizeof a);
    // The result is the number of equal leading bytes, not an ordering. The arrays differ at index
    // 3, so it is 3, and the matching last byte does not count. Equal memory gives the full
    // length.
    EXPECT_EQ(RtlCompareMemory(a, b, sizeof a), 3u);
    EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

} // namespace
