// The registry tree through the machine-side accessors: paths, case rules, typed values, reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/kernel/kernel.h"
#include "sim/kernel/registry.h"

namespace {

namespace reg = sim::registry;
using ::testing::ElementsAre;

// Lies directly under kServices and isn't one of the keys that a reset makes, so the tests create
// it themselves, often just by writing a value to it.
constexpr std::u16string_view kKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvtest";

// All tests share one registry, so it is put back to its well-known keys on both sides of a test.
class RegistryTree : public ::testing::Test {
protected:
    void SetUp() override { reg::Reset(); }
    void TearDown() override { reg::Reset(); }
};

TEST_F(RegistryTree, ResetLeavesTheWellKnownKeysOnly)
{
    for (auto path : {reg::kRoot, reg::kMachine, reg::kUsers, reg::kDefaultUser, reg::kServices, reg::kControl,
                      reg::kEnum, reg::kWindowsNt, reg::kDeviceMap})
        EXPECT_TRUE(reg::KeyExists(path)) << reg::Narrow(path);
    ASSERT_EQ(reg::CreateKey(kKey), STATUS_SUCCESS);
    reg::Reset();
    EXPECT_FALSE(reg::KeyExists(kKey));
    // No service key may be left at all, which is stricter than the check on kKey alone.
    EXPECT_TRUE(reg::SubKeyNames(reg::kServices).empty());
}

TEST_F(RegistryTree, ResetMakesAgainEveryWellKnownKeyDeletedSince)
{
    const std::u16string_view wellKnown[] = {reg::kRoot,    reg::kMachine, reg::kUsers,    reg::kDefaultUser, reg::kServices,
                                             reg::kControl, reg::kEnum,    reg::kWindowsNt, reg::kDeviceMap};
    // After one deletion the whole list is checked, not just the deleted key, because a deletion
    // takes the subtree with it and a reset that repairs one branch must not lose another.
    for (auto deleted : {reg::kServices, reg::kWindowsNt, reg::kDeviceMap, reg::kEnum})
    {
        ASSERT_EQ(reg::DeleteKeyTree(deleted), STATUS_SUCCESS) << reg::Narrow(deleted);
        reg::Reset();
        for (auto path : wellKnown)
            EXPECT_TRUE(reg::KeyExists(path)) << reg::Narrow(deleted) << " deleted, then " << reg::Narrow(path);
        // And a reset after one that made keys again leaves them too.
        reg::Reset();
        EXPECT_TRUE(reg::KeyExists(deleted)) << reg::Narrow(deleted);
    }
}

TEST_F(RegistryTree, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling)
{
    ASSERT_EQ(reg::CreateKey(u"\\Registry\\Machine\\Software\\Vendor\\MixedCase"), STATUS_SUCCESS);
    EXPECT_TRUE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\VENDOR\\mixedcase"));
    // The parent is looked up in lower case, yet the name comes back as it was first written.
    EXPECT_THAT(reg::SubKeyNames(u"\\registry\\machine\\software\\vendor"), ElementsAre(u"MixedCase"));

    ASSERT_EQ(reg::SetDword(kKey, u"Start", 3), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(kKey, u"START", 4), STATUS_SUCCESS); // the same value
    auto values = reg::Values(kKey);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, u"Start");
    // The second write replaced the data but not the name: the value is still called Start and now
    // holds 4.
    EXPECT_EQ(reg::GetDword(kKey, u"start"), 4u);
    // Beyond ASCII, too.
    ASSERT_EQ(reg::SetDword(kKey, u"Gr\u00f6\u00dfe\u0107", 1), STATUS_SUCCESS);
    // Folding works on single code units: o-umlaut and c-acute match their capitals, while the
    // sharp s has no one-unit capital in this table and is written the same on both sides.
    EXPECT_EQ(reg::GetDword(kKey, u"GR\u00d6\u00dfE\u0106"), 1u);
}

TEST(RegistryNames, FoldEachScriptsSmallLettersOntoTheirCapitals)
{
    // {small, capital}: ASCII, Latin-1 (and its one capital beyond it), Latin Extended-A on both
    // sides of its parity flips and at its end, Greek, Cyrillic and full-width forms.
    const std::pair<char16_t, char16_t> pairs[] = {
        {u'a', u'A'},         {u'z', u'Z'},         {0xE0, 0xC0},   {0xFE, 0xDE},   {0xFF, 0x178},
        {0x101, 0x100},       {0x137, 0x136},       {0x13A, 0x139}, {0x148, 0x147}, {0x14B, 0x14A},
        {0x177, 0x176},       {0x17A, 0x179},       {0x17E, 0x17D}, {0x3B1, 0x391}, {0x3C9, 0x3A9},
        {0x430, 0x410},       {0x44F, 0x42F},       {0x450, 0x400}, {0x45F, 0x40F}, {0xFF41, 0xFF21},
        {0xFF5A, 0xFF3A}};
    // The listed distances differ by script: Greek pairs are 0x20 apart, Cyrillic ones 0x20 or
    // 0x50. In Latin Extended-A the small letter is the odd one at 0x101 and 0x137, the even one
    // from 0x13A to 0x148, odd again from 0x14B to 0x177 and even from 0x17A.
    for (const auto& [small, capital] : pairs)
    {
        const std::u16string a(1, small), b(1, capital);
        // Equality and ordering are tested side by side because they have to agree on which names
        // are the same. The cast to int makes the stream print the code unit as a number.
        EXPECT_TRUE(reg::NamesEqual(a, b)) << std::hex << (int)small;
        EXPECT_EQ(reg::CompareNames(a, b), 0) << std::hex << (int)small;
    }
    // Letters without a capital of their own, and signs, stay apart from their neighbours.
    const std::pair<char16_t, char16_t> apart[] = {{0xF7, 0xD7}, {0x131, 0x130}, {0x138, 0x137}, {0x149, 0x148},
                                                   {0x17F, 0x17E}, {0x3C2, 0x3A2}, {u'[', u'{'}, {0x180, 0x17F}};
    // These are the pairs that a careless range would join. F7 and D7, 3C2 and 3A2, and the two
    // brackets are 0x20 apart like real letter pairs; the others are neighbours like the Latin
    // Extended-A pairs.
    for (const auto& [x, y] : apart)
        EXPECT_FALSE(reg::NamesEqual(std::u16string(1, x), std::u16string(1, y))) << std::hex << (int)x;
    EXPECT_LT(reg::CompareNames(u"\u017d", u"\u0180"), 0); // the last folded code unit sorts below the first not
}

TEST_F(RegistryTree, SubkeysEnumerateInNameOrderValuesInSettingOrder)
{
    for (auto name : {u"beta", u"Alpha", u"gamma", u"ALPHA2"})
        ASSERT_EQ(reg::CreateKey(std::u16string(kKey) + u"\\" + name), STATUS_SUCCESS);
    // Case is ignored and a name sorts before a longer one that begins with it, so Alpha precedes
    // ALPHA2. By plain code units ALPHA2 would come first, since L is below l.
    EXPECT_THAT(reg::SubKeyNames(kKey), ElementsAre(u"Alpha", u"ALPHA2", u"beta", u"gamma"));

    for (auto name : {u"z", u"a", u"m"})
        ASSERT_EQ(reg::SetDword(kKey, name, 0), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    for (const auto& v : reg::Values(kKey))
        names.push_back(v.name);
    // Values are not sorted. A caller that needs a stable order by name has to sort them itself.
    EXPECT_THAT(names, ElementsAre(u"z", u"a", u"m"));
}

// A subkey is found and deleted under any spelling of its name, among siblings that share its
// beginning or differ from it only beyond ASCII, and the others stay where they were.
TEST_F(RegistryTree, SubkeysAreFoundAndDeletedUnderAnySpelling)
{
    const std::u16string base(kKey);
    // The first three names are prefixes of one another once folded. The two Cyrillic ones begin
    // with the same two letters in different case and differ only in the last, so a lookup has to
    // compare to the end.
    const char16_t* const created[] = {u"Alpha", u"ALPHA2", u"Alph", u"\u0436\u0101b", u"\u0416\u0100c", u"\u00e9t\u00e9"};
    // The leaf below puts the tested name in the middle of a path, so the lookup has to go through
    // it and not just end there.
    for (auto name : created)
        ASSERT_EQ(reg::CreateKey(base + u"\\" + name + u"\\leaf"), STATUS_SUCCESS);

    const struct {
        const char16_t* spelling;
        const char16_t* created;
    } cases[] = {{u"alpha", u"Alpha"}, {u"Alpha2", u"ALPHA2"}, {u"ALPH", u"Alph"},
                 {u"\u0416\u0100B", u"\u0436\u0101b"}, {u"\u0436\u0101C", u"\u0416\u0100c"}, {u"\u00c9T\u00c9", u"\u00e9t\u00e9"}};
    for (const auto& c : cases)
        EXPECT_TRUE(reg::KeyExists(base + u"\\" + c.spelling + u"\\LEAF")) << reg::Narrow(c.spelling);
    // Near misses: alphA3 differs from ALPHA2 in its last character only, and Alp is the beginning
    // of three keys but the name of none.
    EXPECT_FALSE(reg::KeyExists(base + u"\\alphA3"));
    EXPECT_FALSE(reg::KeyExists(base + u"\\Alp"));

    // Alpha lies between Alph and ALPHA2 in name order, so taking out the wrong neighbour would
    // show in the list below.
    ASSERT_EQ(reg::DeleteKeyTree(base + u"\\aLPHA"), STATUS_SUCCESS);
    ASSERT_EQ(reg::DeleteKeyTree(base + u"\\\u0416\u0100B"), STATUS_SUCCESS);
    EXPECT_FALSE(reg::KeyExists(base + u"\\Alpha\\leaf"));
    EXPECT_FALSE(reg::KeyExists(base + u"\\\u0436\u0101b"));
    // The order beyond ASCII is by folded code unit: capital e-acute is C9 and the Cyrillic
    // capital is 416, so the accented name comes first and both follow the ASCII ones.
    EXPECT_THAT(reg::SubKeyNames(kKey), ElementsAre(u"Alph", u"ALPHA2", u"\u00e9t\u00e9", u"\u0416\u0100c"));
    // A key made again under another spelling is a new key with that spelling.
    ASSERT_EQ(reg::CreateKey(base + u"\\ALPHA"), STATUS_SUCCESS);
    // The old subtree must not come back with the name: the new key starts without the leaf.
    EXPECT_FALSE(reg::KeyExists(base + u"\\alpha\\leaf"));
    EXPECT_THAT(reg::SubKeyNames(kKey), ElementsAre(u"Alph", u"ALPHA", u"ALPHA2", u"\u00e9t\u00e9", u"\u0416\u0100c"));
}

TEST_F(RegistryTree, TypedValuesReadBackExactly)
{
    ASSERT_EQ(reg::SetString(kKey, u"Name", u"modem"), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(kKey, u"Path", u"%SystemRoot%\\x", REG_EXPAND_SZ), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetMultiString(kKey, u"List", {u"one", u"two"}), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetQword(kKey, u"Big", 0x1122334455667788ull), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetBinary(kKey, u"Blob", {1, 2, 3}), STATUS_SUCCESS);

    auto name = reg::GetValue(kKey, u"Name");
    // The pointer-like result is dereferenced below, so a missing value has to end the test here.
    ASSERT_TRUE(name);
    EXPECT_EQ(name->type, (ULONG)REG_SZ);
    EXPECT_EQ(name->data.size(), 12u); // five characters and the terminator
    EXPECT_EQ(reg::GetString(kKey, u"Name"), u"modem");
    // The text comes back with %SystemRoot% unexpanded. GetString reads REG_EXPAND_SZ like REG_SZ
    // and does no substitution.
    EXPECT_EQ(reg::GetString(kKey, u"Path"), u"%SystemRoot%\\x");
    EXPECT_EQ(reg::GetMultiString(kKey, u"List"), (std::vector<std::u16string>{u"one", u"two"}));
    EXPECT_EQ(reg::GetQword(kKey, u"Big"), 0x1122334455667788ull);
    EXPECT_EQ(reg::GetValue(kKey, u"Blob")->data, (std::vector<UCHAR>{1, 2, 3}));

    // Typed readers refuse other types and sizes rather than guess.
    EXPECT_FALSE(reg::GetDword(kKey, u"Blob"));
    // Big exists but is a REG_QWORD. A wrong type gives the same empty result as a missing value,
    // so a caller can't tell the two apart from this alone.
    EXPECT_FALSE(reg::GetString(kKey, u"Big"));
    EXPECT_FALSE(reg::GetDword(kKey, u"Missing"));

    // A REG_SZ stored without its terminator is kept that way and still reads as text.
    ASSERT_EQ(reg::SetValue(kKey, u"Serial", REG_SZ, u"AB12", 8), STATUS_SUCCESS);
    // The length is given in bytes: four characters make 8, with no terminator added on the way
    // in.
    EXPECT_EQ(reg::GetValue(kKey, u"Serial")->data.size(), 8u);
    EXPECT_EQ(reg::GetString(kKey, u"Serial"), u"AB12");
}

TEST_F(RegistryTree, KeysFarBelowTheRootAreReachedLikeShallowOnes)
{
    // Depths on both sides of what a lookup keeps without the heap, opened by handle too (a
    // machine of its own: closed key objects wait in its object graveyard until it goes).
    sim::Kernel kernel;
    // kKey itself has six components, so a depth of 17 makes a path of 23.
    for (int depth : {1, 17, 18, 19, 40})
    {
        std::u16string path(kKey);
        // The letters start again after 26 levels, so at depth 40 the name La occurs twice on one
        // path and a lookup has to go by position, not just by name.
        for (int level = 0; level < depth; ++level)
            path += u"\\L" + std::u16string(1, char16_t(u'a' + level % 26));
        // This one write makes all the missing keys on the way down.
        ASSERT_EQ(reg::SetDword(path, u"Depth", (ULONG)depth), STATUS_SUCCESS) << depth;
        // A single backslash at the end is tolerated when reading, unlike an empty component
        // inside the path, which is refused below.
        EXPECT_EQ(reg::GetDword(path + u"\\", u"depth"), (ULONG)depth) << depth; // one trailing backslash
        HANDLE key = nullptr;
        ASSERT_EQ(reg::OpenKeyHandle(path, KEY_READ, &key), STATUS_SUCCESS) << depth;
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        EXPECT_FALSE(reg::KeyExists(path + u"\\Missing")) << depth;
        // Two backslashes in a row make an empty name. It is refused as invalid even though the
        // path before it exists.
        EXPECT_EQ(reg::CreateKey(path + u"\\\\Empty"), STATUS_OBJECT_NAME_INVALID) << depth;
        // Deleting at kKey takes the whole chain with it, so the next depth starts by making its
        // own keys.
        ASSERT_EQ(reg::DeleteKeyTree(std::u16string(kKey)), STATUS_SUCCESS);
        EXPECT_FALSE(reg::KeyExists(path)) << depth;
    }
}

TEST_F(RegistryTree, DeletingKeysAndValues)
{
    // kKey is never created by name here; it comes into being as the parent of Parameters.
    ASSERT_EQ(reg::SetDword(std::u16string(kKey) + u"\\Parameters", u"x", 1), STATUS_SUCCESS);
    // The key exists and only the value is missing, and that is reported rather than ignored.
    EXPECT_EQ(reg::DeleteValue(kKey, u"nothing"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Key and value are both given in another case than they were written in.
    EXPECT_EQ(reg::DeleteValue(std::u16string(kKey) + u"\\parameters", u"X"), STATUS_SUCCESS);
    EXPECT_FALSE(reg::GetValue(std::u16string(kKey) + u"\\Parameters", u"x"));

    EXPECT_EQ(reg::DeleteKeyTree(kKey), STATUS_SUCCESS); // with its subkey
    EXPECT_FALSE(reg::KeyExists(kKey));
    // A second deletion fails, so a caller can tell a key that was removed from one that wasn't
    // there.
    EXPECT_EQ(reg::DeleteKeyTree(kKey), STATUS_OBJECT_NAME_NOT_FOUND);
    // The hive roots stay.
    EXPECT_FALSE(NT_SUCCESS(reg::DeleteKeyTree(u"\\REGISTRY\\MACHINE\\SYSTEM")));
    // The refusal above must also have left the key in place. Only failure is required there, not
    // a particular status.
    EXPECT_TRUE(reg::KeyExists(u"\\REGISTRY\\MACHINE\\SYSTEM"));
}

TEST_F(RegistryTree, MalformedPathsAreRefused)
{
    struct Case {
        std::u16string_view path;
        NTSTATUS status;
    } cases[] = {
        {u"REGISTRY\\MACHINE\\x", STATUS_OBJECT_PATH_SYNTAX_BAD}, // not absolute
        {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Elsewhere\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Elsewhere", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\REGISTRY\\MACHINE\\\\x", STATUS_OBJECT_NAME_INVALID}, // empty component
    };
    // The status tells where the path went wrong: no leading backslash, or nothing at all, is bad
    // syntax; a missing component with more after it is PATH_NOT_FOUND, and a missing last one is
    // NAME_NOT_FOUND.
    for (const auto& c : cases)
        EXPECT_EQ(reg::CreateKey(c.path), c.status) << reg::Narrow(c.path);
    std::u16string tooLong = std::u16string(reg::kMachine) + u"\\" + std::u16string(256, u'k');
    EXPECT_EQ(reg::CreateKey(tooLong), STATUS_OBJECT_NAME_INVALID);
    // 255 characters is the longest name accepted, so this and the line above mark the two sides
    // of the limit.
    EXPECT_EQ(reg::CreateKey(std::u16string(reg::kMachine) + u"\\" + std::u16string(255, u'k')), STATUS_SUCCESS);
}

TEST_F(RegistryTree, SnapshotCopiesASubtree)
{
    ASSERT_EQ(reg::SetDword(std::u16string(kKey) + u"\\Sub", u"v", 7), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(kKey, u"", u"default"), STATUS_SUCCESS);
    auto snap = reg::Snapshot(kKey);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->name, u"sorvtest");
    EXPECT_EQ(snap->path, kKey);
    // Only the default value belongs to the key itself; v stays with the subkey's entry.
    ASSERT_EQ(snap->values.size(), 1u);
    EXPECT_EQ(snap->values[0].name, u"");
    ASSERT_EQ(snap->subkeys.size(), 1u);
    EXPECT_EQ(snap->subkeys[0].path, std::u16string(kKey) + u"\\Sub");
    // A DWORD is stored with its lowest byte first, so 7 is 07 00 00 00.
    EXPECT_EQ(snap->subkeys[0].values[0].data, (std::vector<UCHAR>{7, 0, 0, 0}));
    // A missing key gives an empty result, not a snapshot without values.
    EXPECT_FALSE(reg::Snapshot(u"\\REGISTRY\\MACHINE\\Nope"));
}

TEST_F(RegistryTree, VisitingWalksTheSubtreeInSnapshotOrderWithoutCopies)
{
    // b is made before A so that creation order and name order differ.
    ASSERT_EQ(reg::SetDword(std::u16string(kKey) + u"\\b", u"v", 7), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(std::u16string(kKey) + u"\\A\\deep"), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(kKey, u"", u"default"), STATUS_SUCCESS);
    std::vector<std::u16string> paths;
    std::vector<size_t> valueCounts;
    ASSERT_TRUE(reg::VisitKeys(kKey, [&](std::u16string_view path, const std::vector<reg::Value>& values) {
        // The path arrives as a view, so it is copied into a string before it is kept beyond the
        // call.
        paths.emplace_back(path);
        valueCounts.push_back(values.size());
    }));
    const std::u16string key(kKey);
    // A key comes before its subkeys, and a branch is finished before the next sibling: A, then
    // A\deep, then b.
    EXPECT_THAT(paths, ElementsAre(key, key + u"\\A", key + u"\\A\\deep", key + u"\\b"));
    // Keys without values are visited too, with an empty list. The counts belong to the paths
    // above in the same order.
    EXPECT_THAT(valueCounts, ElementsAre(1u, 0u, 0u, 1u));
    // For a missing key the visitor isn't called at all, and the false result is the only sign of
    // it.
    EXPECT_FALSE(reg::VisitKeys(u"\\REGISTRY\\MACHINE\\Nope", [](std::u16string_view, const std::vector<reg::Value>&) {
        ADD_FAILURE() << "visited a missing key";
    }));
}

TEST_F(RegistryTree, VisitingOneKeysValuesOrOneValueSeesWhereTheyLie)
{
    const std::u16string key(kKey);
    ASSERT_EQ(reg::SetDword(key, u"First", 7), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(key, u"Second", u"two"), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(key + u"\\Sub", u"Below", 9), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    ASSERT_TRUE(reg::VisitValues(key, [&](const std::vector<reg::Value>& values) {
        for (const reg::Value& value : values)
            names.push_back(value.name);
    }));
    EXPECT_THAT(names, ElementsAre(u"First", u"Second")); // the subkey's values are not the key's
    const reg::Value* seen = nullptr;
    // The address is kept after the callback returns, which works only because the visitor is
    // handed the stored value rather than a temporary. Nothing writes to the registry between this
    // call and the reads of seen.
    ASSERT_TRUE(reg::VisitValue(key, u"SECOND", [&](const reg::Value& value) { seen = &value; }));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->name, u"Second");
    EXPECT_EQ(seen->type, (ULONG)REG_SZ);
    // Generic, so that the same lambda serves as visitor for one value and for a list of them.
    auto never = [](const auto&) { ADD_FAILURE() << "visited something missing"; };
    EXPECT_FALSE(reg::VisitValue(key, u"Absent", never));
    EXPECT_FALSE(reg::VisitValue(key + u"\\Nope", u"First", never));
    EXPECT_FALSE(reg::VisitValues(key + u"\\Nope", never));
}

TEST_F(RegistryTree, EveryChangeMovesTheChangeCountAndReadsDoNot)
{
    const std::u16string key(kKey);
    ULONG64 last = reg::ChangeCount();
    // Tells whether the count moved since the last call and takes the new count as the next
    // starting point, so a check sees only the operation right before it.
    auto changed = [&] {
        const ULONG64 now = reg::ChangeCount();
        const bool moved = now != last;
        last = now;
        return moved;
    };
    // The comma operator runs the operation first and then changed(), whose result is tested. The
    // inner parentheses keep the macro from taking the comma as an argument separator.
    EXPECT_TRUE((reg::CreateKey(key), changed()));
    EXPECT_FALSE((reg::CreateKey(key), changed())) << "an existing key is not made again";
    EXPECT_TRUE((reg::SetDword(key, u"v", 1), changed()));
    EXPECT_TRUE((reg::SetDword(key, u"v", 1), changed())) << "a value stored again is a write";
    // Dumping the whole tree counts as reading too. If one of these moved the count, it would look
    // as if the data had changed.
    EXPECT_FALSE((reg::GetValue(key, u"v"), reg::Values(key), reg::KeyExists(key), reg::Dump(), changed()));
    // A deletion that finds nothing leaves the count alone, as does the one of a missing key
    // below.
    EXPECT_FALSE((reg::DeleteValue(key, u"absent"), changed()));
    EXPECT_TRUE((reg::DeleteValue(key, u"v"), changed()));
    EXPECT_FALSE((reg::DeleteKeyTree(key + u"\\absent"), changed()));
    EXPECT_TRUE((reg::DeleteKeyTree(key), changed()));
    EXPECT_TRUE((reg::Reset(), changed()));
    // The third line is malformed, so the whole text is refused. The count shows that the valid
    // first two lines weren't even applied for a moment and taken back.
    EXPECT_FALSE((reg::Seed("[HKEY_LOCAL_MACHINE\\SOFTWARE\\x]\n\"a\"=dword:1\nbroken\n"), changed()));
    EXPECT_TRUE((reg::Seed("[HKEY_LOCAL_MACHINE\\SOFTWARE\\x]\n"), changed()));
}

TEST(RegistryText, Utf8AndUtf16ConvertBothWays)
{
    // One, two, three and four bytes. The last one becomes a surrogate pair, so the ten bytes turn
    // into five UTF-16 code units.
    std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a, e-acute, euro, an emoji
    std::u16string wide = reg::Widen(text);
    EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(reg::Narrow(wide), text);
    EXPECT_EQ(reg::Widen("\xC3"), u"\uFFFD");              // truncated sequence
    EXPECT_EQ(reg::Narrow(u"\xD800x"), "\xEF\xBF\xBDx");    // lone surrogate
    // Without folding the order would be the other way round, since B (42) is below a (61).
    EXPECT_LT(reg::CompareNames(u"alpha", u"BETA"), 0);
    EXPECT_EQ(reg::CompareNames(u"Alpha", u"ALPHA"), 0);
    EXPECT_GT(reg::CompareNames(u"alpha2", u"ALPHA"), 0);
}

// Overlong forms and encoded surrogates are not UTF-8: a key name can't smuggle a newline or a
// bracket past the .reg text through them, so a dump always seeds back.
TEST(RegistryText, OverlongFormsAndEncodedSurrogatesAreReplaced)
{
    struct Case
    {
        const char* bytes;
        std::u16string_view wide;
    };
    // A bad sequence gives one U+FFFD per byte, not one for the whole. The first literal is split
    // because b is a hex digit and would otherwise be read as part of \x8A. The last case is the
    // lower bound that must still be accepted.
    for (const Case& c : {Case{"a\xC0\x8A"
                               "b",
                               u"a\uFFFD\uFFFDb"},                     // newline in two bytes
                          Case{"\xE0\x81\x9D", u"\uFFFD\uFFFD\uFFFD"}, // ']' in three bytes
                          Case{"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                          Case{"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // a surrogate
                          Case{"\xC2\x80", u"\u0080"}})                // the smallest two-byte form
        EXPECT_EQ(reg::Widen(c.bytes), c.wide) << c.bytes;
    const std::string seeded = "[\\Registry\\Machine\\SYSTEM\xC0\x8A]\n";
    // The bad bytes don't make the text fail. The key is made with two U+FFFD after SYSTEM, so it
    // is a different key from the SYSTEM hive.
    ASSERT_TRUE(reg::Seed(seeded).ok());
    const std::string dump = reg::Dump();
    reg::Reset();
    ASSERT_TRUE(reg::Seed(dump).ok()) << dump;
    // Once replaced, the characters are ordinary ones that survive another round, so the second
    // dump is the same as the first.
    EXPECT_EQ(reg::Dump(), dump);
}

} // namespace
