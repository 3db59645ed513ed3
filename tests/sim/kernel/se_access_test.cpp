// The access check: generic rights mapped for files, entries decided in order, MAXIMUM_ALLOWED,
// and the tokens of SYSTEM, an administrator and a plain user against the descriptors devices use.
#include <gtest/gtest.h>
#include <wdm.h>

#include <string>

#include "sim/kernel/iouser.h"

namespace {

using sim::se::AccessCheck;
using sim::se::SecurityDescriptor;
using sim::se::Token;

// The table names an account by one of these values, and TokenOf builds the matching token when
// the test runs.
enum class Who { System, Admin, User };

Token TokenOf(Who who)
{
    switch (who)
    {
    case Who::System:
        return sim::se::SystemToken();
    case Who::Admin:
        return sim::se::AdministratorToken();
    case Who::User:
        return sim::se::UserToken();
    }
    // Reached only for a value outside the enumeration, where a default token is returned.
    return {};
}

// The three generic rights after mapping to file rights. This is what MAXIMUM_ALLOWED yields for
// an administrator on kControlDevice, whose entry for BA names GR, GW and GX but not GA.
constexpr ACCESS_MASK kRwx = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE;
// A protected DACL with two allow entries: everything for SYSTEM, and read, write and execute for
// administrators. A plain user matches neither entry and so gets nothing, not even SYNCHRONIZE.
constexpr const char16_t* kControlDevice = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)";

struct AccessCase {
    const char* name;
    const char16_t* sddl; // nullptr: the default device descriptor
    Who who;
    // May mix generic rights, specific rights and MAXIMUM_ALLOWED; generic bits are mapped before
    // entries are compared with them.
    ACCESS_MASK desired;
    NTSTATUS status;
    // The exact mask handed back, in file rights with no generic bits left. It is 0 for every
    // denial, because a request is granted whole or not at all.
    ACCESS_MASK granted;
};

class AccessCheckTest : public ::testing::TestWithParam<AccessCase> {};

// Runs one row through the whole path: the text is parsed into a descriptor, the account becomes a
// token, and the check decides on the two. Status and granted mask are both compared, so a denial
// that still hands out rights fails.
TEST_P(AccessCheckTest, GrantsOrDenies)
{
    const AccessCase& c = GetParam();
    SecurityDescriptor descriptor;
    std::u16string_view sddl = c.sddl ? std::u16string_view(c.sddl) : sim::se::kDefaultDeviceSddl;
    // Without a parsed descriptor the check would run on an empty one and its result would mean
    // nothing, so the test stops here.
    ASSERT_EQ(sim::se::ParseSddl(sddl, &descriptor), STATUS_SUCCESS);
    // Starts nonzero so that an expected 0 proves the check also writes the mask when it denies or
    // when nothing was asked for.
    ACCESS_MASK granted = 0xDEADBEEF;
    EXPECT_EQ(AccessCheck(descriptor, TokenOf(c.who), c.desired, &granted), c.status);
    EXPECT_EQ(granted, c.granted);
}

// GW maps to 0x120116 and GR to 0x120089, which have 0x120000 in common, so a deny of GW ahead of
// the allow also stops a reader. A request for only FILE_READ_DATA and FILE_EXECUTE avoids those
// bits and passes. MAXIMUM_ALLOWED collects what remains after denials: 0x1F01FF without 0x2 is
// 0x1F01FD. Each name becomes part of a test name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessCheckTest,
    ::testing::Values(
        // The filter's control devices: SYSTEM all, administrators read/write/execute, nobody else.
        AccessCase{"ControlSystemAll", kControlDevice, Who::System, GENERIC_ALL, STATUS_SUCCESS,
                   FILE_ALL_ACCESS},
        AccessCase{"ControlAdminReadWrite", kControlDevice, Who::Admin, GENERIC_READ | GENERIC_WRITE,
                   STATUS_SUCCESS, FILE_GENERIC_READ | FILE_GENERIC_WRITE},
        AccessCase{"ControlAdminNotAll", kControlDevice, Who::Admin, GENERIC_ALL, STATUS_ACCESS_DENIED, 0},
        AccessCase{"ControlAdminNotDelete", kControlDevice, Who::Admin, GENERIC_READ | DELETE,
                   STATUS_ACCESS_DENIED, 0},
        AccessCase{"ControlUserNotRead", kControlDevice, Who::User, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        AccessCase{"ControlUserNotEvenSynchronize", kControlDevice, Who::User, SYNCHRONIZE,
                   STATUS_ACCESS_DENIED, 0},
        AccessCase{"NoRightsAskedNoneGranted", kControlDevice, Who::User, 0, STATUS_SUCCESS, 0},
        AccessCase{"SpecificRightsInsideTheGeneric", kControlDevice, Who::Admin,
                   FILE_READ_DATA | FILE_WRITE_DATA, STATUS_SUCCESS, FILE_READ_DATA | FILE_WRITE_DATA},
        AccessCase{"MaximumAllowedAdmin", kControlDevice, Who::Admin, MAXIMUM_ALLOWED, STATUS_SUCCESS, kRwx},
        AccessCase{"MaximumAllowedPlusAsked", kControlDevice, Who::System, MAXIMUM_ALLOWED | GENERIC_READ,
                   STATUS_SUCCESS, FILE_ALL_ACCESS},
        AccessCase{"MaximumAllowedUserGetsNothing", kControlDevice, Who::User, MAXIMUM_ALLOWED,
                   STATUS_ACCESS_DENIED, 0},
        // The default descriptor of a named device.
        AccessCase{"DefaultUserReadWrite", nullptr, Who::User, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS,
                   FILE_GENERIC_READ | FILE_GENERIC_WRITE},
        AccessCase{"DefaultUserNotAll", nullptr, Who::User, GENERIC_ALL, STATUS_ACCESS_DENIED, 0},
        AccessCase{"DefaultAdminAll", nullptr, Who::Admin, GENERIC_ALL, STATUS_SUCCESS, FILE_ALL_ACCESS},
        // Kernel only: an empty DACL grants nothing to anybody.
        AccessCase{"EmptyDaclEvenSystem", u"D:P", Who::System, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        // Order decides: a deny before the allow wins, an allow before the deny wins.
        AccessCase{"DenyFirstWins", u"D:(D;;GW;;;BU)(A;;GA;;;WD)", Who::User, GENERIC_WRITE,
                   STATUS_ACCESS_DENIED, 0},
        AccessCase{"DenyOnlyWhatItNames", u"D:(D;;GW;;;BU)(A;;GA;;;WD)", Who::User,
                   FILE_READ_DATA | FILE_EXECUTE, STATUS_SUCCESS, FILE_READ_DATA | FILE_EXECUTE},
        // GW and GR share READ_CONTROL and SYNCHRONIZE: denying writes denies those to readers too.
        AccessCase{"DenyOfGenericWriteCoversSharedRights", u"D:(D;;GW;;;BU)(A;;GA;;;WD)", Who::User,
                   GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        AccessCase{"DenyReachesAdminsThroughUsers", u"D:(D;;FW;;;BU)(A;;GA;;;WD)", Who::Admin,
                   FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
        AccessCase{"AllowBeforeDenyWins", u"D:(A;;GA;;;WD)(D;;GW;;;BU)", Who::User, GENERIC_WRITE,
                   STATUS_SUCCESS, FILE_GENERIC_WRITE},
        AccessCase{"MaximumAllowedLessTheDenied", u"D:(D;;0x2;;;WD)(A;;FA;;;WD)", Who::User, MAXIMUM_ALLOWED,
                   STATUS_SUCCESS, FILE_ALL_ACCESS & ~(ACCESS_MASK)FILE_WRITE_DATA},
        // Rights add up over several entries; entries for other SIDs and inherit-only ones do not count.
        AccessCase{"RightsFromTwoEntries", u"D:(A;;FR;;;BU)(A;;FW;;;IU)", Who::User,
                   GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS, FILE_GENERIC_READ | FILE_GENERIC_WRITE},
        AccessCase{"OtherSidsDoNotCount", u"D:(A;;GA;;;LS)(A;;GA;;;NS)(A;;GA;;;RC)", Who::Admin, GENERIC_READ,
                   STATUS_ACCESS_DENIED, 0},
        AccessCase{"InheritOnlyDoesNotApply", u"D:(A;IO;GA;;;WD)", Who::User, GENERIC_READ,
                   STATUS_ACCESS_DENIED, 0},
        AccessCase{"AccountSid", u"D:(A;;GR;;;S-1-5-21-1004336348-1177238915-682003330-1001)", Who::User,
                   GENERIC_READ, STATUS_SUCCESS, FILE_GENERIC_READ}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

TEST(AccessCheckNoDacl, NothingIsProtected)
{
    // A descriptor without a DACL is the opposite of one with an empty DACL: the first lets
    // everyone in, the second, as in EmptyDaclEvenSystem, lets nobody in.
    SecurityDescriptor none; // SE_DACL_PRESENT clear
    ACCESS_MASK granted = 0;
    EXPECT_EQ(AccessCheck(none, sim::se::UserToken(), GENERIC_ALL, &granted), STATUS_SUCCESS);
    // The generic request is still mapped although there are no entries to compare it with, so the
    // caller gets file rights back and not GENERIC_ALL.
    EXPECT_EQ(granted, FILE_ALL_ACCESS);
}

struct MappingCase {
    ACCESS_MASK generic;
    ACCESS_MASK mapped;
};

class GenericMappingTest : public ::testing::TestWithParam<MappingCase> {};

// The same mapping is reached in two ways, the simulator's own function and RtlMapGenericMask with
// the file object's mapping. Both have to give the same mask, or access checks and drivers would
// disagree about what a generic right means.
TEST_P(GenericMappingTest, MapsToTheFileRights)
{
    EXPECT_EQ(sim::se::MapGenericFileRights(GetParam().generic), GetParam().mapped);
    // RtlMapGenericMask changes the mask in place, so it works on a copy of the constant
    // parameter.
    ACCESS_MASK mask = GetParam().generic;
    RtlMapGenericMask(&mask, IoGetFileObjectGenericMapping());
    EXPECT_EQ(mask, GetParam().mapped);
}

// The expected masks are written as numbers, so a wrong FILE_GENERIC_ constant in the headers
// would show too. Read is 0x120089: SYNCHRONIZE 0x100000, READ_CONTROL 0x20000, and the specific
// bits 0x80, 0x8 and 0x1.
INSTANTIATE_TEST_SUITE_P(Table, GenericMappingTest,
                         ::testing::Values(MappingCase{GENERIC_READ, 0x120089},
                                           MappingCase{GENERIC_WRITE, 0x120116},
                                           MappingCase{GENERIC_EXECUTE, 0x1200A0},
                                           MappingCase{GENERIC_ALL, 0x1F01FF},
                                           // Specific and other bits are kept as they are.
                                           MappingCase{GENERIC_READ | DELETE | MAXIMUM_ALLOWED,
                                                       0x120089 | DELETE | MAXIMUM_ALLOWED},
                                           MappingCase{FILE_WRITE_DATA, FILE_WRITE_DATA}));

TEST(Tokens, SystemAndAdministratorsAreAdministratorsAndUsersAreNot)
{
    // SYSTEM carries the administrators' group, so entries for BA apply to it as well as those for
    // SY.
    EXPECT_TRUE(sim::se::SystemToken().Has(sim::se::AdministratorsSid()));
    EXPECT_TRUE(sim::se::AdministratorToken().Has(sim::se::AdministratorsSid()));
    EXPECT_FALSE(sim::se::UserToken().Has(sim::se::AdministratorsSid()));
    EXPECT_TRUE(sim::se::UserToken().Has(sim::se::WorldSid()));
    // The two accounts are different users, so an entry for one account's own SID does not match
    // the other.
    EXPECT_NE(sim::se::AdministratorToken().user, sim::se::UserToken().user);
}

} // namespace
