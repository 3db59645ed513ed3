// Seeding the registry from .reg text and dumping it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <algorithm>

#include "sim/kernel/registry.h"

namespace {

namespace reg = sim::registry;
using ::testing::HasSubstr;

// The service key in native form. The .reg texts below write the same key as
// HKEY_LOCAL_MACHINE\..., so reading back through this path also checks how the root name is
// translated.
constexpr std::u16string_view kSvc = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvwwan";

// The registry is shared state behind free functions, with no object to construct per test. It is
// reset before a test, so that leftovers of other suites can't be seen, and again after it, so
// that nothing is passed on.
class RegistrySeed : public ::testing::Test {
protected:
    void SetUp() override { reg::Reset(); }
    void TearDown() override { reg::Reset(); }

    // Builds the path of the service key or of a key below it. The empty case is separate so that
    // no trailing backslash is added: Svc(u"Old\\Deep") ends in \sorvwwan\Old\Deep, Svc() in
    // \sorvwwan.
    static std::u16string Svc(std::u16string_view sub = {})
    {
        return sub.empty() ? std::u16string(kSvc) : std::u16string(kSvc) + u"\\" + std::u16string(sub);
    }
};

// Lays the code units out as they are in memory, two bytes each, to compare with stored data. No
// terminator is added, so a caller that expects NULs must have them inside the view.
std::vector<UCHAR> Utf16Bytes(std::u16string_view s)
{
    std::vector<UCHAR> out(s.size() * 2);
    memcpy(out.data(), s.data(), out.size());
    return out;
}

TEST_F(RegistrySeed, EverySyntaxLandsAsTheTypeItNames)
{
    // In the raw literal the backslashes belong to the .reg text itself: the doubled ones in
    // ImagePath are .reg escapes for one backslash, and the one at the end of the Expand line
    // continues the hex list on the next line.
    auto result = reg::Seed(R"(Windows Registry Editor Version 5.00

; the miniport's service key
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\sorvwwan]
@="default text"
"ImagePath"="\\SystemRoot\\System32\\drivers\\sorvwwan.sys"
"Quote"="say \"hi\""
"Start"=dword:00000003
"Small"=dword:1f
"Blob"=hex:01,02,ff
"Empty"=hex:
"Expand"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00
"Quad"=hex(b):88,77,66,55,44,33,22,11
"None"=hex(0):
"Odd"=hex(1234abcd):00 ; any type number

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\sorvwwan\Parameters]

[HKEY_USERS\.DEFAULT\Software\Sorv]
"User"=dword:1

[\Registry\Machine\HARDWARE\DEVICEMAP\SERIALCOMM]
"\\Device\\sorv0"="COM7"
)");
    // Stops the test here on failure, because the checks below dereference what GetValue returns.
    ASSERT_TRUE(result.ok()) << result.message;

    // The @ line sets the key's unnamed value, which is read back under the empty name.
    EXPECT_EQ(reg::GetString(Svc(), u""), u"default text");
    EXPECT_EQ(reg::GetString(Svc(), u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\sorvwwan.sys");
    EXPECT_EQ(reg::GetString(Svc(), u"Quote"), u"say \"hi\"");
    EXPECT_EQ(reg::GetValue(Svc(), u"Quote")->data.size(), 18u); // eight characters and the terminator
    EXPECT_EQ(reg::GetDword(Svc(), u"Start"), 3u);
    // Fewer than eight digits are accepted and read as hexadecimal, so 1f is 31.
    EXPECT_EQ(reg::GetDword(Svc(), u"Small"), 0x1Fu);
    EXPECT_EQ(reg::GetValue(Svc(), u"Blob")->data, (std::vector<UCHAR>{1, 2, 0xFF}));
    // Plain hex: without a type in parentheses means REG_BINARY.
    EXPECT_EQ(reg::GetValue(Svc(), u"Blob")->type, (ULONG)REG_BINARY);
    EXPECT_TRUE(reg::GetValue(Svc(), u"Empty")->data.empty());
    EXPECT_EQ(reg::GetValue(Svc(), u"Expand")->type, (ULONG)REG_EXPAND_SZ);
    // The bytes are UTF-16 with the low byte first, so 25,00 is '%'. The closing 00,00 is the
    // terminator, which GetString leaves out of its result.
    EXPECT_EQ(reg::GetString(Svc(), u"Expand"), u"%SystemRoot%");
    // 61,00,00,00 is "a" with its NUL, 62,00,63,00,00,00 is "bc" with its NUL, and the last 00,00
    // closes the list without adding an empty string.
    EXPECT_EQ(reg::GetMultiString(Svc(), u"Multi"), (std::vector<std::u16string>{u"a", u"bc"}));
    // The first byte listed is the lowest one: 88 comes first in the text and ends up as the last
    // two digits.
    EXPECT_EQ(reg::GetQword(Svc(), u"Quad"), 0x1122334455667788ull);
    EXPECT_EQ(reg::GetValue(Svc(), u"None")->type, (ULONG)REG_NONE);
    // The number in parentheses is hexadecimal and is stored as it stands, with no check that it
    // is a known type. The remark after the semicolon is skipped.
    EXPECT_EQ(reg::GetValue(Svc(), u"Odd")->type, 0x1234ABCDu);
    EXPECT_TRUE(reg::KeyExists(Svc(u"Parameters")));
    // HKEY_USERS\.DEFAULT in the text must land under the same key as the kDefaultUser constant.
    EXPECT_EQ(reg::GetDword(std::u16string(reg::kDefaultUser) + u"\\Software\\Sorv", u"User"), 1u);
    // A section may also give a native path instead of a root name. Value names use the same
    // escapes as strings, so \\Device becomes \Device.
    EXPECT_EQ(reg::GetString(std::u16string(reg::kDeviceMap) + u"\\SERIALCOMM", u"\\Device\\sorv0"), u"COM7");
}

TEST_F(RegistrySeed, DeletionsRemoveKeysAndValues)
{
    // Writing to Old\Deep also makes the missing key Old between, so the deletion below has a
    // whole branch to remove.
    ASSERT_EQ(reg::SetDword(Svc(u"Old\\Deep"), u"x", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(Svc(), u"Gone", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(Svc(), u"Kept", 2), STATUS_SUCCESS);
    // This text has no header and uses CRLF line ends. Deleting a key or a value that doesn't
    // exist is not an error, so NotThere and NeverWas must leave the result ok.
    auto result = reg::Seed("[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvwwan\\Old]\r\n"
                            "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NotThere]\r\n"
                            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvwwan]\r\n"
                            "\"Gone\"=-\r\n"
                            "\"NeverWas\"=-\r\n");
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_FALSE(reg::KeyExists(Svc(u"Old")));
    EXPECT_FALSE(reg::GetValue(Svc(), u"Gone"));
    // Opening a section that already exists keeps its values; only the one marked with a minus
    // goes.
    EXPECT_EQ(reg::GetDword(Svc(), u"Kept"), 2u);
}

TEST_F(RegistrySeed, HeaderIsOptionalAndNamesMatchCaseInsensitively)
{
    ASSERT_TRUE(reg::Seed("[hkey_local_machine\\system\\currentcontrolset\\services\\SORVWWAN]\n\"a\"=dword:1\n").ok());
    // The value was written as "a" under an upper-case key name and is read as A under the
    // lower-case one, so both lookups must ignore case.
    EXPECT_EQ(reg::GetDword(Svc(), u"A"), 1u);
    // The existing spelling of every key is kept.
    EXPECT_EQ(reg::Snapshot(Svc())->path, std::u16string(reg::kServices) + u"\\SORVWWAN");
}

TEST_F(RegistrySeed, MalformedLinesAreReportedWithTheirNumberAndNothingIsApplied)
{
    // A text, the line the error must name and a part of the message. Lines count from one and
    // blank ones count too, which is why the hex:01,,02 case expects 3. In hex:01,2g the 2 is
    // taken as a whole byte and the g is what is refused, hence "after the value"; hex:100 has too
    // many digits for one byte and is refused as hex data.
    struct Case {
        const char* text;
        ULONG line;
        const char* says;
    } cases[] = {
        {"\"a\"=dword:1\n", 1, "before any [key]"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:123456789\n", 2, "1 to 8 hex digits"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:\n", 2, "1 to 8 hex digits"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\n\"a\"=hex:01,,02\n", 3, "hex data"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:01,2g\n", 2, "after the value"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:01,\n", 2, "ends with a comma"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:100\n", 2, "hex data"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex(zz):00\n", 2, "hex(type)"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex(2)00\n", 2, "expected :"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"open\n", 2, "closing quote"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"bad \\n escape\"\n", 2, "unknown escape"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\" dword:1\n", 2, "expected ="},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=qword:1\n", 2, "unknown value data"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:1 trailing\n", 2, "after the value"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"unterminated=dword:1\n", 2, "value name"},
        {"[HKEY_LOCAL_MACHINE\\X\n", 1, "closing ]"},
        {"[HKEY_LOCAL_MACHINE\\X] junk\n", 1, "after the section"},
        {"[HKEY_SOMEWHERE\\X]\n", 1, "unknown root key"},
        {"[HKEY_LOCAL_MACHINE\\\\X]\n", 1, "empty key name"},
        {"[-HKEY_LOCAL_MACHINE\\SYSTEM]\n", 1, "hive root"},
        {"[-HKEY_LOCAL_MACHINE\\X\\Y]\n\"a\"=dword:1\n", 2, "deleted"},
        {"[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:01,\\\n", 2, "continuation"},
        {"[HKEY_LOCAL_MACHINE\\X]\nWindows Registry Editor Version 5.00\n", 2, "must come first"},
        {"[HKEY_LOCAL_MACHINE\\X]\nnonsense\n", 2, "expected [key]"},
        // A section below the last one's key is checked as a whole path is.
        {"[HKEY_LOCAL_MACHINE\\X]\n[HKEY_LOCAL_MACHINE\\X\\\\Y]\n", 2, "empty key name"},
        {"[HKEY_LOCAL_MACHINE\\X]\n[HKEY_LOCAL_MACHINE\\X\\]\n", 2, "empty key name"},
        {"[HKEY_LOCAL_MACHINE]\n[-HKEY_LOCAL_MACHINE\\SYSTEM]\n", 2, "hive root"},
    };
    // The checks are EXPECTs so that one wrong case doesn't hide the rest. There is no reset
    // between cases, so a key X left by one of them would fail the later ones as well.
    for (const auto& c : cases)
    {
        auto result = reg::Seed(c.text);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << c.text;
        EXPECT_EQ(result.line, c.line) << c.text;
        EXPECT_THAT(result.message, HasSubstr(c.says)) << c.text;
        EXPECT_THAT(result.message, HasSubstr("line " + std::to_string(c.line) + ":")) << c.text;
        EXPECT_FALSE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\X")) << c.text; // all or nothing
    }
    // One character over the limit. The limit is for a single key name, not for the whole path.
    std::string longName = "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n";
    EXPECT_THAT(reg::Seed(longName).message, HasSubstr("longer than 255"));
    // A NUL is found in whichever component holds it, the first, a middle or the last.
    const char kNulFirst[] = "[HKEY_LOCAL_MACHINE\\X\0Y\\B\\C]\n";
    const char kNulMiddle[] = "[HKEY_LOCAL_MACHINE\\X\\B\0\\C]\n";
    const char kNulLast[] = "[HKEY_LOCAL_MACHINE\\X\\B\\C\0]\n";
    // The views are built with explicit lengths because a conversion from char* would stop at the
    // embedded NUL. The minus one drops only the literal's own terminator.
    for (std::string_view text : {std::string_view(kNulFirst, sizeof(kNulFirst) - 1),
                                  std::string_view(kNulMiddle, sizeof(kNulMiddle) - 1),
                                  std::string_view(kNulLast, sizeof(kNulLast) - 1)})
    {
        EXPECT_THAT(reg::Seed(text).message, HasSubstr("NUL character")) << text.size();
        EXPECT_FALSE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\X"));
    }
    const char kNulBelow[] = "[HKEY_LOCAL_MACHINE\\X]\n[HKEY_LOCAL_MACHINE\\X\\B\0]\n";
    EXPECT_THAT(reg::Seed(std::string_view(kNulBelow, sizeof(kNulBelow) - 1)).message, HasSubstr("line 2: NUL"));
    EXPECT_THAT(reg::Seed("[HKEY_LOCAL_MACHINE\\X]\n[HKEY_LOCAL_MACHINE\\X\\" + std::string(256, 'k') + "]\n").message,
                HasSubstr("line 2: key name longer than 255"));
    // The valid first section of both texts must not have been applied either.
    EXPECT_FALSE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\X"));
    // The same path without the NUL is accepted, which shows that the refusals above came from the
    // NUL and not from the shape of the path.
    EXPECT_TRUE(reg::Seed("[HKEY_LOCAL_MACHINE\\X\\B\\C]\n").ok());
}

TEST_F(RegistrySeed, SectionsBelowTheLastOneMakeTheKeysTheirWholePathsName)
{
    // Parent first (as a dump writes them), then the same sections child first, where every path
    // is read whole: the same tree. Prefixes end in a cut UTF-8 sequence, hold multi-byte names,
    // change case, and a deletion below one is not of a hive root.
    const std::vector<std::string> sections = {
        "[HKEY_LOCAL_MACHINE\\X\xC3]",       "[HKEY_LOCAL_MACHINE\\X\xC3\\\xC3\xA9]",
        "[HKEY_LOCAL_MACHINE\\X\xC3\\\xC3\xA9\\b]", "[hkey_local_machine\\X\xC3\\\xC3\xA9\\c]",
        "[HKEY_USERS\\.DEFAULT]",              "[HKEY_USERS\\.DEFAULT\\u\xF0\x9F\x98\x80]",
        "[\\Registry\\Machine\\SOFTWARE]",   "[-\\Registry\\Machine\\SOFTWARE\\Microsoft]",
    };
    std::string forward, backward;
    // forward gets the sections in array order and backward gets them reversed by prepending. A
    // section keeps its own number in "v" in both, so a value that lands in the wrong key shows up
    // in the dumps.
    for (size_t i = 0; i < sections.size(); ++i)
    {
        forward += sections[i] + "\n\"v\"=dword:" + std::to_string(i) + "\n";
        backward = sections[i] + "\n\"v\"=dword:" + std::to_string(i) + "\n" + backward;
    }
    // (The deletion goes last either way: moved first, it would delete nothing.)
    backward = backward.substr(backward.find('\n', backward.find('\n') + 1) + 1) + sections.back() + "\n";
    // Cuts the value line after the last section, which is a deletion: a value under a deleted key
    // is an error. The line above does the same for backward by dropping its first two lines and
    // appending the bare section.
    forward = forward.substr(0, forward.rfind("\"v\""));
    // The second Seed call is evaluated only if the assertion fails, so a passing run seeds the
    // text once.
    ASSERT_TRUE(reg::Seed(forward).ok()) << reg::Seed(forward).message;
    const std::string dump = reg::Dump();
    // The lone C3 becomes one U+FFFD and must not swallow the backslash or the bracket after it,
    // while C3 A9 becomes a single e-acute.
    EXPECT_TRUE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\X\uFFFD\\\u00e9\\b"));
    EXPECT_TRUE(reg::KeyExists(u"\\REGISTRY\\USER\\.DEFAULT\\u\U0001F600"));
    EXPECT_FALSE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft"));
    // Without this reset the second seed would run over the first tree, and the comparison would
    // hold even if it made no keys.
    reg::Reset();
    ASSERT_TRUE(reg::Seed(backward).ok()) << reg::Seed(backward).message;
    // The dump is sorted by name, so the order in which the keys were made can't show in it and
    // equal text means equal trees.
    EXPECT_EQ(reg::Dump(), dump);
}

TEST_F(RegistrySeed, HostileInputNeverCrashes)
{
    // Truncations of a valid text at every length, and binary noise: each either seeds or names a line.
    std::string text = "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex(7):61,00,\\\n  00,00\n\"b\"=\"q\\\\\"\n@=dword:ff\n";
    // The bound is inclusive, so the lengths run from the empty text to the whole one. Cuts fall
    // inside names, escapes, hex bytes and the continuation.
    for (size_t n = 0; n <= text.size(); ++n)
    {
        // A prefix is seeded into a fresh tree, so its outcome doesn't depend on the shorter ones
        // before it.
        reg::Reset();
        auto result = reg::Seed(std::string_view(text).substr(0, n));
        EXPECT_TRUE(result.ok() || result.line >= 1) << n;
    }
    std::string noise;
    // A fixed sequence, so that a failure can be repeated. The multiplier is odd, so 256 steps in
    // a row give each byte value once, and 4096 steps make 16 such rounds, NULs and line ends
    // among them.
    for (int i = 0; i < 4096; ++i)
        noise.push_back(char((i * 7919 + 13) % 256));
    auto result = reg::Seed(noise);
    // Noise has to be refused, whereas a truncated text above may be valid by chance, for instance
    // when cut right after a line.
    EXPECT_FALSE(result.ok());
    EXPECT_GE(result.line, 1u);
}

TEST_F(RegistrySeed, DumpWritesTheSameSyntaxSorted)
{
    // Values are set as b, a and the unnamed one, and keys as Zeta before alpha, so the dump can't
    // get its order from the order of creation.
    ASSERT_EQ(reg::SetDword(Svc(), u"b", 0x1F), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(Svc(), u"a", u"C:\\x \"y\""), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(Svc(), u"", u"def"), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(Svc(u"Zeta")), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(Svc(u"alpha")), STATUS_SUCCESS);
    // The unnamed value comes first as @, and the dword is padded to eight digits. alpha precedes
    // Zeta because case is ignored; by code unit Z (5A) would come before a (61). A key without
    // values still gets its heading and a blank line.
    EXPECT_EQ(reg::Dump(kSvc), "Windows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvwwan]\n"
                               "@=\"def\"\n"
                               "\"a\"=\"C:\\\\x \\\"y\\\"\"\n"
                               "\"b\"=dword:0000001f\n"
                               "\n"
                               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvwwan\\alpha]\n"
                               "\n"
                               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvwwan\\Zeta]\n"
                               "\n");
    EXPECT_THAT(reg::Dump(reg::kDefaultUser), HasSubstr("[HKEY_USERS\\.DEFAULT]\n"));
    // The root above the hives has no HKEY name, so it is written as a native path.
    EXPECT_THAT(reg::Dump(), HasSubstr("[\\REGISTRY]\n"));
}

TEST_F(RegistrySeed, DumpNamesEveryKeyByItsWholePathIntoAReusedBuffer)
{
    // Multi-byte names at several depths, siblings after a deep branch, a lone surrogate (dumped
    // as U+FFFD): each section is the key's whole path, however the dump builds it.
    const std::u16string paths[] = {
        Svc(),
        Svc(u"caf\u00e9"),
        Svc(u"caf\u00e9\\b"),
        Svc(u"caf\u00e9\\\U0001F600"),
        Svc(u"caf\u00e9\\\U0001F600\\x"),
        Svc(u"Z"),
        Svc(u"Z\\y"),
        Svc(u"\xD800lone"),
    };
    // The array is listed in the order the dump must produce: a key before its subkeys, and
    // siblings by name, so Z follows the whole branch below the c name and the surrogate comes
    // last.
    for (const auto& path : paths)
        ASSERT_EQ(reg::CreateKey(path), STATUS_SUCCESS);
    // Builds the dump of the keys from the given index to the end of the array. The native prefix
    // up to MACHINE is cut off and replaced by the root name.
    auto expected = [&](size_t from) {
        std::string text = "Windows Registry Editor Version 5.00\n\n";
        for (size_t i = from; i < std::size(paths); ++i)
            text += "[HKEY_LOCAL_MACHINE" + reg::Narrow(std::u16string_view(paths[i]).substr(reg::kMachine.size())) +
                    "]\n\n";
        return text;
    };
    // The old content must be gone from the result: DumpTo replaces what the buffer holds rather
    // than appending to it.
    std::string out = "what the buffer held before";
    reg::DumpTo(out, kSvc);
    EXPECT_EQ(out, expected(0));
    // A dump that starts below a key with a multi-byte name, into the same buffer.
    reg::DumpTo(out, paths[3]);
    // Spelled out because expected(3) would run on to the Z keys, which are not below paths[3].
    EXPECT_EQ(out, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE" +
                       reg::Narrow(std::u16string_view(paths[3]).substr(reg::kMachine.size())) + "]\n\n[HKEY_LOCAL_MACHINE" +
                       reg::Narrow(std::u16string_view(paths[4]).substr(reg::kMachine.size())) + "]\n\n");
    EXPECT_EQ(reg::Dump(kSvc), expected(0));
    // In a whole dump only the keys right below \REGISTRY name a root; one that is no root's is
    // written as a path, and so are the keys below it.
    ASSERT_EQ(reg::CreateKey(u"\\REGISTRY\\Other\\MACHINE"), STATUS_SUCCESS);
    const std::string whole = reg::Dump();
    // The newline in front ties a heading to the start of a line. The third text also shows that a
    // key called MACHINE below Other isn't mistaken for the hive, and that the root name returns
    // for the next hive after it.
    for (const char* section : {"\n[\\REGISTRY]\n\n[HKEY_LOCAL_MACHINE]\n", "\n[HKEY_LOCAL_MACHINE\\SYSTEM]\n",
                                "\n[\\REGISTRY\\Other]\n\n[\\REGISTRY\\Other\\MACHINE]\n\n[HKEY_USERS]\n",
                                "\n[HKEY_USERS\\.DEFAULT]\n"})
        EXPECT_THAT(whole, HasSubstr(section));
}

TEST_F(RegistrySeed, DumpWrapsHexListsBeforeColumn77)
{
    // "B"=hex: is 8 characters; 23 bytes of "xx," bring the line to 77, so the 24th wraps.
    ASSERT_EQ(reg::SetBinary(Svc(), u"B", std::vector<UCHAR>(30, 0xAB)), STATUS_SUCCESS);
    std::string first = "\"B\"=hex:";
    for (int i = 0; i < 23; ++i)
        first += "ab,";
    // 23 of the 30 bytes fit on the first line, so seven follow. The comma stays before the
    // backslash, the continued line is indented by two spaces, and the last byte has no comma.
    EXPECT_THAT(reg::Dump(kSvc), HasSubstr("\n" + first + "\\\n  ab,ab,ab,ab,ab,ab,ab\n"));
}

TEST_F(RegistrySeed, DumpThenSeedRoundTripsEveryType)
{
    // Values a .reg string cannot carry (no terminator, control characters, a lone surrogate)
    // fall back to hex(1), and a long binary wraps over continuation lines.
    std::vector<UCHAR> longBlob(300);
    // Steps of 37 modulo 256, so neighbouring bytes differ and a lost or swapped one shows. The
    // first three are 00, 25 and 4a, which the check on the dump below looks for.
    for (size_t i = 0; i < longBlob.size(); ++i)
        longBlob[i] = UCHAR(i * 37);
    ASSERT_EQ(reg::SetString(Svc(), u"Text", u"caf\u00e9 \U0001F600"), STATUS_SUCCESS);
    // The length is in bytes, so 4 takes A and B and leaves out the literal's NUL.
    ASSERT_EQ(reg::SetValue(Svc(), u"NoNul", REG_SZ, u"AB", 4), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(Svc(), u"Tab", u"a\tb"), STATUS_SUCCESS);
    // Four bytes are the lone surrogate and a proper terminator. As quoted text the surrogate
    // would turn into U+FFFD and the original unit would be lost.
    ASSERT_EQ(reg::SetValue(Svc(), u"Lone", REG_SZ, u"\xD800\0", 4), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(Svc(), u"Exp", u"%SystemRoot%\\log", REG_EXPAND_SZ), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetMultiString(Svc(), u"Multi", {u"x", u"", u"z"}), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(Svc(), u"Dword", 0xDEADBEEF), STATUS_SUCCESS);
    // A REG_DWORD of two bytes has to keep its size. In the dword: form it would come back as four
    // bytes.
    ASSERT_EQ(reg::SetValue(Svc(), u"ShortDword", REG_DWORD, "\x01\x02", 2), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetQword(Svc(), u"Qword", 42), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetBinary(Svc(), u"Long", longBlob), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(Svc(), u"Nothing", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    // A value name, unlike a key name, may contain a backslash, and both it and the quote must be
    // escaped in the dump.
    ASSERT_EQ(reg::SetDword(Svc(u"Sub\\Deeper"), u"name with \\ and \"", 5), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(std::u16string(reg::kDefaultUser) + u"\\Empty"), STATUS_SUCCESS);

    std::string dump = reg::Dump();
    for (const auto& line : {std::string_view("\"Long\"=hex:00,25,4a,"), std::string_view(",\\\n  ")})
        EXPECT_THAT(dump, HasSubstr(std::string(line)));
    // Values lists them in the order they were set, and seeding sets them in the sorted order of
    // the dump. Both lists are sorted here so that only contents count. The parameter is a copy,
    // so sorting it in place is fine.
    auto byName = [](std::vector<reg::Value> values) {
        std::sort(values.begin(), values.end(), [](const reg::Value& a, const reg::Value& b) { return a.name < b.name; });
        return values;
    };
    auto before = byName(reg::Values(kSvc));
    // Eleven are set on the service key itself; the one under Sub\Deeper doesn't count.
    ASSERT_EQ(before.size(), 11u);

    // Empties the tree so that what is read below can only come from the dump.
    reg::Reset();
    auto result = reg::Seed(dump);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(reg::Dump(), dump);
    EXPECT_EQ(byName(reg::Values(kSvc)), before); // names, types and bytes
    EXPECT_EQ(reg::GetDword(Svc(u"Sub\\Deeper"), u"name with \\ and \""), 5u);
    EXPECT_TRUE(reg::KeyExists(std::u16string(reg::kDefaultUser) + u"\\Empty"));
    // The empty string in the middle is just one more NUL: x, NUL, NUL, z, NUL, NUL. The explicit
    // length 6 keeps these NULs in the view.
    EXPECT_EQ(reg::GetValue(kSvc, u"Multi")->data, Utf16Bytes(std::u16string_view(u"x\0\0z\0\0", 6)));
}

} // namespace
