// Bounded copy, concatenation and length, and the counted-string forms.
#include <gtest/gtest.h>

#include <ntstrsafe.h>
#include <wdm.h>

#include <string>
#include <vector>

namespace {

// Capacity counts the terminator, so a buffer of cch holds at most cch - 1 characters. Cutting the
// source for lack of room is STATUS_BUFFER_OVERFLOW with a terminated prefix left behind, while
// stopping at the caller's N is a success.
TEST(RtlStrSafe, CopyTruncatesAndTerminates)
{
    struct Row {
        size_t cch;
        size_t maxCopy; // 0: the whole source (RtlStringCchCopyA)
        const char* expected;
        NTSTATUS status;
    };
    // "abcdef" needs seven places, so cch 7 is the exact fit and cch 4 leaves room for "abc" and
    // the NUL. In the last row N allows three characters but only two fit beside the terminator,
    // so the lack of room decides and the status is an overflow.
    const Row rows[] = {
        {8, 0, "abcdef", STATUS_SUCCESS},
        {7, 0, "abcdef", STATUS_SUCCESS},
        {4, 0, "abc", STATUS_BUFFER_OVERFLOW},
        {8, 3, "abc", STATUS_SUCCESS},  // N stops the copy
        {8, 20, "abcdef", STATUS_SUCCESS}, // the source's NUL stops it first
        {3, 3, "ab", STATUS_BUFFER_OVERFLOW},
    };
    for (const Row& r : rows)
    {
        char buffer[8];
        // The buffer holds no NUL after this, so the terminator that EXPECT_STREQ finds has to
        // come from the copy.
        memset(buffer, 'Z', sizeof buffer);
        NTSTATUS status = r.maxCopy ? RtlStringCchCopyNA(buffer, r.cch, "abcdef", r.maxCopy)
                                    : RtlStringCchCopyA(buffer, r.cch, "abcdef");
        EXPECT_EQ(status, r.status) << r.cch << "/" << r.maxCopy;
        EXPECT_STREQ(buffer, r.expected) << r.cch << "/" << r.maxCopy;
    }

    WCHAR wide[4];
    // The Cb forms take bytes: four WCHARs are 8 bytes, which "abc" and its NUL fill exactly.
    EXPECT_EQ(RtlStringCbCopyW(wide, sizeof wide, u"abc"), STATUS_SUCCESS);
    EXPECT_TRUE(std::u16string(wide) == u"abc");
    // The copy limit of a CbN form is in bytes as well, so 2 * sizeof(WCHAR) lets two characters
    // through. Passing a character count here would copy half as many.
    EXPECT_EQ(RtlStringCbCopyNW(wide, sizeof wide, u"wxyz", 2 * sizeof(WCHAR)), STATUS_SUCCESS);
    EXPECT_TRUE(std::u16string(wide) == u"wx");
    EXPECT_EQ(RtlStringCchCopyW(wide, 4, u"wxyz"), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(std::u16string(wide) == u"wxy");
    char narrow[4] = "zz";
    // With no room even for a NUL there is nothing to truncate to, so the call is refused as a bad
    // parameter and the old text stays.
    EXPECT_EQ(RtlStringCbCopyA(narrow, 0, "a"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(narrow, "zz");
}

// The size passed is that of the whole buffer, not of the free part. Each step builds on the text
// left by the one before, so the order of the calls matters.
TEST(RtlStrSafe, CatAppendsWithinTheBuffer)
{
    char buffer[8] = "abc";
    EXPECT_EQ(RtlStringCchCatA(buffer, sizeof buffer, "de"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcde");
    // The limit counts source characters to append, not the final length: 1 takes just the "f".
    EXPECT_EQ(RtlStringCbCatNA(buffer, sizeof buffer, "fghij", 1), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcdef");
    // "abcdef" uses seven of the eight bytes with its NUL, so one more character fits: "g" is
    // appended and "hij" is dropped.
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof buffer, "ghij"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abcdefg");

    // No NUL lies within the four bytes, so the end to append at cannot be found. The call is
    // refused instead of searching past the given size.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(RtlStringCchCatA(unterminated, sizeof unterminated, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unterminated[3], 'd');

    WCHAR wide[6] = u"ab";
    EXPECT_EQ(RtlStringCchCatW(wide, 6, u"cd"), STATUS_SUCCESS);
    // "abcd" and the NUL take five of the six places. N asks for "efg" but only "e" fits, so this
    // is an overflow, not a stop at N.
    EXPECT_EQ(RtlStringCchCatNW(wide, 6, u"efgh", 3), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(std::u16string(wide) == u"abcde");
    // The string is now full at five characters and a NUL. Appending nothing to it still succeeds,
    // and a single character more overflows.
    EXPECT_EQ(RtlStringCbCatW(wide, sizeof wide, u""), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatNW(wide, sizeof wide, u"x", sizeof(WCHAR)), STATUS_BUFFER_OVERFLOW);
}

TEST(RtlStrSafe, LengthLooksNoFurtherThanTheLimit)
{
    size_t length = 99;
    EXPECT_EQ(RtlStringCchLengthA("abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // The limit has to cover the NUL: "abc" needs 4, and with 3 no terminator is seen. The failure
    // also sets the length to 0, replacing the 3 of the call before.
    EXPECT_EQ(RtlStringCchLengthA("abc", 3, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u); // bytes
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // The limit may be larger than the literal because the scan ends at the NUL.
    EXPECT_EQ(RtlStringCbLengthA("abc", 100, &length), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCchLengthA(nullptr, 10, &length), STATUS_INVALID_PARAMETER);
    // A limit above NTSTRSAFE_MAX_CCH is refused however short the string is. The cast comes
    // before the addition so that the sum is formed in size_t and does not overflow an int.
    EXPECT_EQ(RtlStringCchLengthA("abc", (size_t)NTSTRSAFE_MAX_CCH + 1, &length), STATUS_INVALID_PARAMETER);
}

// Gives each test a fresh, empty destination over four WCHARs: Length 0, MaximumLength 8, both in
// bytes. The 'Z' fill shows which places a call has written.
class UnicodeStringTest : public ::testing::Test {
protected:
    WCHAR storage_[4] = {u'Z', u'Z', u'Z', u'Z'};
    UNICODE_STRING dest_{0, sizeof storage_, storage_};

    // A counted string need not end in a NUL, so the text is built from Length, halved from bytes
    // to characters.
    std::u16string Text() const { return std::u16string(dest_.Buffer, dest_.Length / sizeof(WCHAR)); }
};

TEST_F(UnicodeStringTest, InitPointsAtTheText)
{
    UNICODE_STRING s;
    ASSERT_EQ(RtlUnicodeStringInit(&s, u"abc"), STATUS_SUCCESS);
    // Length leaves out the NUL and MaximumLength includes it: 3 * 2 = 6 and 4 * 2 = 8 bytes.
    EXPECT_EQ(s.Length, 6);
    EXPECT_EQ(s.MaximumLength, 8);
    // A null source is not an error here: it makes an empty string without a buffer.
    ASSERT_EQ(RtlUnicodeStringInit(&s, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.MaximumLength, 0);

    std::vector<WCHAR> longest(NTSTRSAFE_UNICODE_STRING_MAX_CCH, u'a');
    longest.back() = 0; // 32766 characters and the NUL
    ASSERT_EQ(RtlUnicodeStringInit(&s, longest.data()), STATUS_SUCCESS);
    EXPECT_EQ(s.MaximumLength, 65534);
    // One character more would need 32768 * 2 = 65536 bytes, which the 16-bit MaximumLength cannot
    // hold, so the call fails instead of wrapping to 0.
    std::vector<WCHAR> tooLong(NTSTRSAFE_UNICODE_STRING_MAX_CCH + 1, u'a');
    tooLong.back() = 0;
    EXPECT_EQ(RtlUnicodeStringInit(&s, tooLong.data()), STATUS_INVALID_PARAMETER);
}

// Counted strings may use all of MaximumLength, with no place kept for a NUL, so four characters
// fit into the 8 bytes. The steps share dest_ and depend on their order.
TEST_F(UnicodeStringTest, CopyAndCatTruncateToMaximumLength)
{
    UNICODE_STRING two = RTL_CONSTANT_STRING(u"ab");
    UNICODE_STRING five = RTL_CONSTANT_STRING(u"vwxyz");
    EXPECT_EQ(RtlUnicodeStringCopy(&dest_, &two), STATUS_SUCCESS);
    EXPECT_TRUE(Text() == u"ab");
    EXPECT_EQ(storage_[2], u'Z'); // no terminator
    // Two characters are in use and two places are free, so "vw" of "vwxyz" is added.
    EXPECT_EQ(RtlUnicodeStringCat(&dest_, &five), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(Text() == u"abvw");
    // A copy starts over at the front and sets Length anew, so "q" replaces "abvw" and the
    // following appends have three free places.
    EXPECT_EQ(RtlUnicodeStringCopyString(&dest_, u"q"), STATUS_SUCCESS);
    EXPECT_EQ(RtlUnicodeStringCatString(&dest_, u"rs"), STATUS_SUCCESS);
    EXPECT_TRUE(Text() == u"qrs");
    EXPECT_EQ(RtlUnicodeStringCatString(&dest_, u"tu"), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(Text() == u"qrst");
    EXPECT_EQ(RtlUnicodeStringCopy(&dest_, &five), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(Text() == u"vwxy");
}

TEST_F(UnicodeStringTest, MalformedStringsAreRefused)
{
    UNICODE_STRING ok = RTL_CONSTANT_STRING(u"ab");
    // Each of these breaks one rule: a Length of 3 bytes is not a whole number of WCHARs, a Length
    // of 6 exceeds the MaximumLength of 4, and a nonzero MaximumLength has no buffer behind it.
    UNICODE_STRING odd{3, 4, storage_};
    UNICODE_STRING longer{6, 4, storage_};
    UNICODE_STRING noBuffer{0, 4, nullptr};
    // Every malformed string is tried both as destination and as source, since both sides have to
    // be checked. The final Length of 0 shows that no refused append changed dest_.
    for (UNICODE_STRING* bad : {&odd, &longer, &noBuffer})
    {
        EXPECT_EQ(RtlUnicodeStringCopy(bad, &ok), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(RtlUnicodeStringCat(&dest_, bad), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(dest_.Length, 0);
}

} // namespace
