// Security descriptors from their definition-language text: what parses into which entries, what is
// refused, the binary form the parser produces, and SIDs written as text.
#include <gtest/gtest.h>
#include <wdm.h>
#include <wdmsec.h>

#include <string>
#include <vector>

#include "sim/kernel/iouser.h"

namespace {

using sim::se::Ace;
using sim::se::ParseSddl;
using sim::se::SecurityDescriptor;
using sim::se::Sid;

// Turns a counted string, such as the SDDL_DEVOBJ_ constants, into an owned one. Length is in
// bytes and excludes any NUL, so it is divided by the character size.
std::u16string Text(const UNICODE_STRING& string)
{
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// For text that is expected to parse. ASSERT cannot be used in a function that returns a value, so
// a failure is recorded and a default Sid is returned, which lets the caller go on without reading
// an empty optional.
Sid MustParseSid(std::u16string_view text)
{
    std::optional<Sid> sid = Sid::Parse(text);
    EXPECT_TRUE(sid.has_value()) << std::string(text.begin(), text.end());
    return sid.value_or(Sid{});
}

// One entry as the parser should produce it. The SID is kept as canonical text and compared
// through ToString, so an alias such as SY in the input has to be resolved to match.
struct ExpectedAce {
    UCHAR type;
    UCHAR flags;
    ACCESS_MASK mask;
    const char16_t* sid; // "S-..." text
};

struct ParseCase {
    const char* name;
    std::u16string sddl;
    // The control bits the parser sets itself. SE_SELF_RELATIVE is not among them, since it
    // belongs to the binary form and is added there.
    SECURITY_DESCRIPTOR_CONTROL control;
    std::vector<ExpectedAce> aces;
};

class SddlParseTest : public ::testing::TestWithParam<ParseCase> {};

// Checks the parsed entries first and then the binary form made from them, so a mistake in parsing
// and one in serialising show up in different expectations.
TEST_P(SddlParseTest, ParsesIntoTheEntriesInOrder)
{
    const ParseCase& c = GetParam();
    SecurityDescriptor descriptor;
    ASSERT_EQ(ParseSddl(c.sddl, &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.control, c.control);
    // Stops on a wrong count, because the loop below indexes both lists with the same number.
    ASSERT_EQ(descriptor.dacl.size(), c.aces.size());
    for (size_t i = 0; i < c.aces.size(); ++i)
    {
        const Ace& ace = descriptor.dacl[i];
        EXPECT_EQ(ace.type, c.aces[i].type) << "entry " << i;
        EXPECT_EQ(ace.flags, c.aces[i].flags) << "entry " << i;
        EXPECT_EQ(ace.mask, c.aces[i].mask) << "entry " << i;
        EXPECT_EQ(ace.sid.ToString(), c.aces[i].sid) << "entry " << i;
    }

    // The binary form is a valid self-relative descriptor of exactly its own length.
    std::vector<UCHAR> binary = descriptor.ToSelfRelative();
    // Asking for DACL_SECURITY_INFORMATION makes a DACL compulsory. An empty list therefore still
    // has to be written as an ACL, not left out.
    EXPECT_TRUE(
        RtlValidRelativeSecurityDescriptor(binary.data(), (ULONG)binary.size(), DACL_SECURITY_INFORMATION));
    EXPECT_EQ(RtlLengthSecurityDescriptor(binary.data()), binary.size());
    const auto* header = (const SECURITY_DESCRIPTOR_RELATIVE*)binary.data();
    EXPECT_EQ(header->Control, c.control | SE_SELF_RELATIVE);
    // In the self-relative form Dacl is a byte offset from the start of the descriptor, not a
    // pointer, hence the addition to the vector's data.
    const auto* acl = (const ACL*)(binary.data() + header->Dacl);
    EXPECT_EQ(acl->AceCount, c.aces.size());
}

// The control bits for text beginning with "D:P": the D part makes the DACL present, and P
// protects it from inherited entries.
constexpr SECURITY_DESCRIPTOR_CONTROL kProtected = SE_DACL_PRESENT | SE_DACL_PROTECTED;
constexpr UCHAR A = ACCESS_ALLOWED_ACE_TYPE;
constexpr UCHAR D = ACCESS_DENIED_ACE_TYPE;
// The canonical texts of the aliases, used for the expected SIDs. They have no effect on the
// letters inside the SDDL strings, which the parser resolves itself.
constexpr const char16_t* SY = u"S-1-5-18";
constexpr const char16_t* BA = u"S-1-5-32-544";
constexpr const char16_t* WD = u"S-1-1-0";
constexpr const char16_t* RC = u"S-1-5-12";

// Rights in one field are ORed together: FAFR gives FILE_ALL_ACCESS because FA already contains
// FR. An empty rights field gives mask 0 and is accepted. Hex masks are kept bit for bit, up to
// 0xFFFFFFFF, and generic rights stay generic, since mapping is left to the access check. Letters
// count in either case, also in the S- and 0X prefixes.
INSTANTIATE_TEST_SUITE_P(
    Table, SddlParseTest,
    ::testing::Values(
        ParseCase{"ControlDevice",
                  u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)",
                  kProtected,
                  {{A, 0, GENERIC_ALL, SY}, {A, 0, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, BA}}},
        ParseCase{"SysAllAdmAll",
                  Text(SDDL_DEVOBJ_SYS_ALL_ADM_ALL),
                  kProtected,
                  {{A, 0, GENERIC_ALL, SY}, {A, 0, GENERIC_ALL, BA}}},
        ParseCase{"WorldReadRestrictedRead",
                  Text(SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_R_RES_R),
                  kProtected,
                  {{A, 0, GENERIC_ALL, SY},
                   {A, 0, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, BA},
                   {A, 0, GENERIC_READ, WD},
                   {A, 0, GENERIC_READ, RC}}},
        ParseCase{"KernelOnlyIsAnEmptyDacl", Text(SDDL_DEVOBJ_KERNEL_ONLY), kProtected, {}},
        ParseCase{"UnprotectedWithDenyAndFileRights",
                  u"D:(D;;GW;;;WD)(A;;FAFR;;;AU)",
                  SE_DACL_PRESENT,
                  {{D, 0, GENERIC_WRITE, WD}, {A, 0, FILE_ALL_ACCESS, u"S-1-5-11"}}},
        ParseCase{"HexMaskFlagsAndSidString",
                  u"D:PAI(A;OICI;0x1200a9;;;S-1-5-21-7-8-9-1001)",
                  kProtected | SE_DACL_AUTO_INHERITED,
                  {{A, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x1200a9, u"S-1-5-21-7-8-9-1001"}}},
        ParseCase{"StandardRightsAndServiceAccounts",
                  u"D:ARAI(A;IOID;RCSDWDWO;;;LS)(A;NP;FRFWFX;;;NS)(A;;;;;IU)",
                  SE_DACL_PRESENT | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED,
                  {{A, INHERIT_ONLY_ACE | INHERITED_ACE, READ_CONTROL | DELETE | WRITE_DAC | WRITE_OWNER,
                    u"S-1-5-19"},
                   {A, NO_PROPAGATE_INHERIT_ACE,
                    FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE, u"S-1-5-20"},
                   {A, 0, 0, u"S-1-5-4"}}},
        ParseCase{"LettersInEitherCase",
                  u"d:p(a;ci;ga;;;sy)(D;;gRgW;;;s-1-1-0)",
                  kProtected,
                  {{A, CONTAINER_INHERIT_ACE, GENERIC_ALL, SY}, {D, 0, GENERIC_READ | GENERIC_WRITE, WD}}},
        ParseCase{"HexAuthority",
                  u"D:(A;;0XFFFFFFFF;;;S-1-0x000000000005-18)",
                  SE_DACL_PRESENT,
                  {{A, 0, 0xFFFFFFFF, SY}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    std::u16string sddl;
};

class SddlMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Every kind of bad text gives the same status, so callers need only one failure path.
TEST_P(SddlMalformedTest, IsRefusedAsAnInvalidParameter)
{
    SecurityDescriptor descriptor;
    // The descriptor begins with an entry, so finding it empty afterwards shows that the parser
    // clears the old content even when it fails.
    descriptor.dacl.push_back(Ace{A, 0, GENERIC_ALL, sim::se::WorldSid()});
    EXPECT_EQ(ParseSddl(GetParam().sddl, &descriptor), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(descriptor.dacl.empty()); // nothing half-parsed is left behind
}

// Several rows sit one past a limit: 0x100000000 and 4294967296 need 33 bits where 32 are allowed,
// 281474976710656 is 2^48 for a 48-bit authority, and sixteen sub-authorities exceed the maximum
// of fifteen. The row with a NUL inside passes its length of 16 explicitly, because a string built
// from the literal alone would end at the NUL and test other text.
INSTANTIATE_TEST_SUITE_P(
    Table, SddlMalformedTest,
    ::testing::Values(
        MalformedCase{"Empty", u""}, MalformedCase{"OnlyTheLetter", u"D"}, MalformedCase{"NotADacl", u"X:P"},
        MalformedCase{"OwnerPart", u"O:SYD:P"},
        MalformedCase{"SaclAfterTheDacl", u"D:P(A;;GA;;;SY)S:(AU;;GA;;;WD)"},
        MalformedCase{"UnknownDaclFlag", u"D:Q(A;;GA;;;SY)"},
        MalformedCase{"SpaceBeforeEntry", u"D:P (A;;GA;;;SY)"}, MalformedCase{"OpenParenthesisOnly", u"D:P("},
        MalformedCase{"UnclosedEntry", u"D:P(A;;GA;;;SY"}, MalformedCase{"NestedEntry", u"D:P((A;;GA;;;SY))"},
        MalformedCase{"FiveFields", u"D:P(A;;GA;;SY)"}, MalformedCase{"SevenFields", u"D:P(A;;GA;;;SY;)"},
        MalformedCase{"UnknownAceType", u"D:P(X;;GA;;;SY)"},
        MalformedCase{"ObjectAceType", u"D:P(OA;;GA;;;SY)"},
        MalformedCase{"UnknownAceFlag", u"D:P(A;XX;GA;;;SY)"},
        MalformedCase{"OddAceFlags", u"D:P(A;C;GA;;;SY)"}, MalformedCase{"UnknownRight", u"D:P(A;;GZ;;;SY)"},
        MalformedCase{"HalfARight", u"D:P(A;;GAG;;;SY)"},
        MalformedCase{"HexWithoutDigits", u"D:P(A;;0x;;;SY)"},
        MalformedCase{"HexNotHex", u"D:P(A;;0x12G;;;SY)"},
        MalformedCase{"HexTooWide", u"D:P(A;;0x100000000;;;SY)"},
        MalformedCase{"ObjectGuid", u"D:P(A;;GA;bf967a86-0de6-11d0-a285-00aa003049e2;;SY)"},
        MalformedCase{"InheritedObjectGuid", u"D:P(A;;GA;;x;SY)"}, MalformedCase{"NoSid", u"D:P(A;;GA;;;)"},
        MalformedCase{"UnknownAlias", u"D:P(A;;GA;;;XX)"},
        MalformedCase{"SidRevision2", u"D:P(A;;GA;;;S-2-5-18)"},
        MalformedCase{"SidWithoutAuthority", u"D:P(A;;GA;;;S-1)"},
        MalformedCase{"SidTrailingDash", u"D:P(A;;GA;;;S-1-5-)"},
        MalformedCase{"SidEmptyPart", u"D:P(A;;GA;;;S-1--5)"},
        MalformedCase{"SidSubAuthorityTooLarge", u"D:P(A;;GA;;;S-1-5-4294967296)"},
        MalformedCase{"SidAuthorityTooLarge", u"D:P(A;;GA;;;S-1-281474976710656-1)"},
        MalformedCase{"SidSixteenSubAuthorities",
                      u"D:P(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)"},
        MalformedCase{"TrailingText", u"D:P(A;;GA;;;SY)x"},
        MalformedCase{"TrailingOpen", u"D:P(A;;GA;;;SY)("},
        MalformedCase{"EmbeddedNul", std::u16string(u"D:P(A;;GA;;;S\0Y)", 16)}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// An ACL's size is 16 bits: one entry for SY takes 20 bytes after the 8-byte header.
TEST(SddlLimits, AsManyEntriesAsAnAclHoldsAndNoMore)
{
    // Repeats one entry so that the size of the ACL grows by the same 20 bytes each time.
    auto entries = [](size_t count) {
        std::u16string text = u"D:P";
        for (size_t i = 0; i < count; ++i)
            text += u"(A;;GA;;;SY)";
        return text;
    };
    // (65535 - 8) / 20 is 3276 entries, which take 65528 bytes. One more would need 65548, beyond
    // the 16-bit AclSize, so the parser has to refuse it instead of letting the size wrap.
    constexpr size_t kFit = (MAXUSHORT - sizeof(ACL)) / 20;
    SecurityDescriptor descriptor;
    ASSERT_EQ(ParseSddl(entries(kFit), &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.dacl.size(), kFit);
    EXPECT_EQ(ParseSddl(entries(kFit + 1), &descriptor), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// SIDs

struct SidCase {
    const char16_t* text;
    // What ToString should give for the text: aliases are spelled out, and an authority such as
    // 0xFF comes back in decimal.
    const char16_t* canonical;
};

class SidTextTest : public ::testing::TestWithParam<SidCase> {};

// Besides the text, this checks that the Rtl routines accept the bytes of the Sid and agree with
// it on the length. Parsing the canonical text again has to give an equal SID, so writing a SID
// out and reading it back loses nothing.
TEST_P(SidTextTest, ParsesToTheSidItNames)
{
    Sid sid = MustParseSid(GetParam().text);
    EXPECT_EQ(sid.ToString(), GetParam().canonical);
    EXPECT_TRUE(RtlValidSid(sid.Get()));
    EXPECT_EQ(RtlLengthSid(sid.Get()), sid.Length());
    Sid again = MustParseSid(GetParam().canonical);
    EXPECT_TRUE(RtlEqualSid(sid.Get(), again.Get()));
}

// Besides the aliases, the rows cover a SID with no sub-authorities, S-1-5, and the largest
// sub-authority, 4294967295, which would come out wrong if it were handled as a signed number.
INSTANTIATE_TEST_SUITE_P(Aliases, SidTextTest,
                         ::testing::Values(SidCase{u"SY", u"S-1-5-18"}, SidCase{u"BA", u"S-1-5-32-544"},
                                           SidCase{u"BU", u"S-1-5-32-545"}, SidCase{u"WD", u"S-1-1-0"},
                                           SidCase{u"AU", u"S-1-5-11"}, SidCase{u"IU", u"S-1-5-4"},
                                           SidCase{u"RC", u"S-1-5-12"}, SidCase{u"LS", u"S-1-5-19"},
                                           SidCase{u"NS", u"S-1-5-20"}, SidCase{u"S-1-5", u"S-1-5"},
                                           SidCase{u"S-1-0x0000000000FF-1", u"S-1-255-1"},
                                           SidCase{u"S-1-5-21-4294967295-0-1", u"S-1-5-21-4294967295-0-1"}));

// Inequality is checked on the raw SIDs and through the comparison of the Sid class, which should
// agree.
TEST(SidCompare, DifferentSidsAreNotEqual)
{
    Sid system = sim::se::LocalSystemSid();
    Sid admins = sim::se::AdministratorsSid();
    EXPECT_FALSE(RtlEqualSid(system.Get(), admins.Get()));
    EXPECT_NE(system, admins);
    // Same sub-authority count, one value different.
    EXPECT_FALSE(RtlEqualSid(sim::se::UsersSid().Get(), admins.Get()));
}

// ---------------------------------------------------------------------------------------------
// Binary descriptors handed in from outside

class RelativeDescriptorTest : public ::testing::Test {
protected:
    // Builds a valid two-entry descriptor for each test to damage. ASSERT is not usable in a
    // constructor, so a parse failure is only recorded here.
    RelativeDescriptorTest()
    {
        SecurityDescriptor descriptor;
        EXPECT_EQ(ParseSddl(u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)", &descriptor), STATUS_SUCCESS);
        binary_ = descriptor.ToSelfRelative();
    }
    // The pointer is computed anew on every call, since assigning to binary_ may move its storage.
    // Do not keep it across such an assignment.
    SECURITY_DESCRIPTOR_RELATIVE* Header() { return (SECURITY_DESCRIPTOR_RELATIVE*)binary_.data(); }
    // Follows the offset in the header, so it is meaningful only while Header()->Dacl is
    // undamaged.
    ACL* Dacl() { return (ACL*)(binary_.data() + Header()->Dacl); }
    // The 0 means that no part is required, so a refusal comes from the structure of the bytes and
    // not from something being absent.
    BOOLEAN Valid(ULONG length) { return RtlValidRelativeSecurityDescriptor(binary_.data(), length, 0); }
    std::vector<UCHAR> binary_;
};

TEST_F(RelativeDescriptorTest, EveryTruncationIsRefused)
{
    // The full length has to pass first; otherwise the refusals below could have another cause
    // than the missing bytes.
    ASSERT_TRUE(Valid((ULONG)binary_.size()));
    for (ULONG length = 0; length < binary_.size(); ++length)
        EXPECT_FALSE(Valid(length)) << "length " << length;
}

TEST_F(RelativeDescriptorTest, CorruptFieldsAreRefused)
{
    std::vector<UCHAR> good = binary_;
    // Restores the valid bytes, applies one change and validates, so each case holds exactly one
    // fault and the cases do not depend on their order.
    auto corrupt = [&](auto change) {
        binary_ = good;
        change();
        return Valid((ULONG)binary_.size());
    };
    EXPECT_FALSE(corrupt([&] { Header()->Revision = 2; }));
    EXPECT_FALSE(corrupt([&] { Header()->Control &= ~SE_SELF_RELATIVE; }));
    // The offset itself lies inside the buffer, but only 4 bytes follow it, too few for the 8-byte
    // ACL header.
    EXPECT_FALSE(corrupt([&] { Header()->Dacl = (ULONG)binary_.size() - 4; }));
    // An offset this close to 2^32 wraps to a small number if a length of 16 or more is added in
    // 32 bits, so a bounds check done by such a sum would let it through.
    EXPECT_FALSE(corrupt([&] { Header()->Owner = 0xFFFFFFF0; }));
    // The ACL takes 8 + 20 + 24 = 52 bytes. A size of 53 is not a multiple of four and no longer
    // matches its contents.
    EXPECT_FALSE(corrupt([&] { Dacl()->AclSize = (USHORT)(Dacl()->AclSize + 1); }));
    // Two entries fill the ACL, so a third would start where it ends.
    EXPECT_FALSE(corrupt([&] { Dacl()->AceCount = 3; }));
    // Dacl() + 1 is the first byte after the ACL header, where the first entry begins. A size of 0
    // would keep a walk over the entries on the same spot, and 0xFFFF in the next case would carry
    // it far outside the ACL.
    EXPECT_FALSE(corrupt([&] { ((ACE_HEADER*)(Dacl() + 1))->AceSize = 0; }));
    EXPECT_FALSE(corrupt([&] { ((ACE_HEADER*)(Dacl() + 1))->AceSize = 0xFFFF; }));
    // The first entry's SID claims more sub-authorities than fit in its entry.
    EXPECT_FALSE(corrupt([&] {
        ((SID*)((UCHAR*)(Dacl() + 1) + offsetof(ACCESS_ALLOWED_ACE, SidStart)))->SubAuthorityCount = 9;
    }));
    // A DACL is required but absent.
    binary_ = good;
    // Only the flag is cleared, and the offset and the ACL stay in place: the flag decides whether
    // there is a DACL.
    Header()->Control &= ~SE_DACL_PRESENT;
    EXPECT_FALSE(
        RtlValidRelativeSecurityDescriptor(binary_.data(), (ULONG)binary_.size(), DACL_SECURITY_INFORMATION));
    // The text the descriptor was built from has no owner part, so requiring an owner fails as
    // well.
    EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(binary_.data(), (ULONG)binary_.size(),
                                                    OWNER_SECURITY_INFORMATION));
}

TEST(AbsoluteDescriptor, StartsEmptyAtRevisionOne)
{
    SECURITY_DESCRIPTOR descriptor;
    // The fill makes sure that the zero control bits and the null DACL pointer come from the call
    // and not from the stack.
    memset(&descriptor, 0xAA, sizeof(descriptor));
    EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.Revision, SECURITY_DESCRIPTOR_REVISION);
    EXPECT_EQ(descriptor.Control, 0);
    EXPECT_EQ(descriptor.Dacl, nullptr);
    // The length is that of the self-relative form. With no owner, group or ACLs this is just the
    // relative header, even though the absolute structure holds pointers and may be larger.
    EXPECT_EQ(RtlLengthSecurityDescriptor(&descriptor), sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    EXPECT_NE(RtlCreateSecurityDescriptor(&descriptor, 2), STATUS_SUCCESS);
}

} // namespace
