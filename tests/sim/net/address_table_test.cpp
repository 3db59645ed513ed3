// Unicast address rows through the kernel-mode functions: defaults, round trips, the checks on a
// new row, the rows the stack owns, and the tables handed out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "sim/kernel/verifier.h"
#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Creates, reads and deletes unicast address rows against the simulated stack and checks both the
// status codes and the rows that result. Table reads go through ReadTable, which gives the table
// to a unique_ptr whose deleter calls FreeMibTable, and TableRowsOf then picks out one interface's
// rows as text. Other checks look at the stack through helpers such as Addresses and AddressTexts,
// which also show who created a row. The stack adds rows of its own for each interface, so
// expected counts and lists have to allow for them.
struct TableDeleter {
    void operator()(void* table) const { FreeMibTable(table); }
};
using AddressTable = std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, TableDeleter>;

// The status is checked with EXPECT, so a mismatch fails the test without stopping it, and the
// caller still gets whatever pointer came back.
AddressTable ReadTable(ADDRESS_FAMILY family, NTSTATUS expected = STATUS_SUCCESS)
{
    // Starts as a non-null junk value so that a failing call has to write null itself. With a null
    // start, a call that never touched the pointer would pass the check below.
    PMIB_UNICASTIPADDRESS_TABLE table = reinterpret_cast<PMIB_UNICASTIPADDRESS_TABLE>(0x1);
    EXPECT_EQ(GetUnicastIpAddressTable(family, &table), expected);
    if (!NT_SUCCESS(expected))
    {
        EXPECT_EQ(table, nullptr);
    }
    // A null table is fine here, because unique_ptr does not call its deleter for null.
    return AddressTable(table);
}

// The table's rows of one interface, as text.
std::vector<std::string> TableRowsOf(const MIB_UNICASTIPADDRESS_TABLE& table, NET_LUID luid)
{
    // Rows keep the table's order, so callers that compare with ElementsAre check the order as
    // well as the content.
    std::vector<std::string> texts;
    for (ULONG i = 0; i < table.NumEntries; ++i)
        if (table.Table[i].InterfaceLuid.Value == luid.Value)
            texts.push_back(ToString(table.Table[i].Address) + "/" + std::to_string(table.Table[i].OnLinkPrefixLength));
    return texts;
}

using AddressTest = NetTest;

TEST(InitializeUnicastIpAddressEntry, SetsTheDocumentedDefaults)
{
    MIB_UNICASTIPADDRESS_ROW row;
    // The junk fill makes the zero and FALSE checks below mean something: a field that the
    // function skipped would still read as 0xab bytes.
    memset(&row, 0xab, sizeof(row));
    InitializeUnicastIpAddressEntry(&row);

    EXPECT_EQ(row.ValidLifetime, 0xffffffffu);
    EXPECT_EQ(row.PreferredLifetime, 0xffffffffu);
    // 0xff is longer than any real prefix, 32 bits for IPv4 and 128 for IPv6, so it can stand for
    // "not set". Create later replaces it with the family's default.
    EXPECT_EQ(row.OnLinkPrefixLength, 0xff);
    EXPECT_EQ(row.SkipAsSource, FALSE);
    EXPECT_EQ(row.Address.si_family, AF_UNSPEC);
    EXPECT_EQ(row.InterfaceLuid.Value, 0u);
    EXPECT_EQ(row.InterfaceIndex, 0u);
    EXPECT_EQ(row.PrefixOrigin, IpPrefixOriginOther);
    EXPECT_EQ(row.SuffixOrigin, IpSuffixOriginOther);
    EXPECT_EQ(row.DadState, IpDadStateInvalid);
    EXPECT_EQ(row.ScopeId.Value, 0u);
    EXPECT_EQ(row.CreationTimeStamp.QuadPart, 0);
}

struct RoundTripCase {
    ADDRESS_FAMILY family;
    const char* address;
    UINT8 prefixLength;
};

class AddressRoundTrip : public NetTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(AddressRoundTrip, CreateReadDelete)
{
    const RoundTripCase& c = GetParam();
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, c.address, c.prefixLength);
    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);

    // In the family's table, with the interface's index and a settled state filled in.
    AddressTable table = ReadTable(c.family);
    // Asserted, not just expected, because the table is dereferenced below.
    ASSERT_NE(table, nullptr);
    const std::string expected = std::string(c.address) + "/" + std::to_string(c.prefixLength);
    EXPECT_THAT(TableRowsOf(*table, wwan_), ::testing::Contains(expected));
    const std::vector<AddressEntry> entries = Addresses(wwan_, c.family);
    ASSERT_FALSE(entries.empty());
    // The new row is looked for at the end of the list. For IPv6 the interface already holds its
    // link-local address, so the created row comes second, while for IPv4 it is the only one.
    const AddressEntry& created = entries.back();
    EXPECT_EQ(created.creator, Creator::Driver);
    EXPECT_TRUE(SameAddress(created.row.Address, row.Address));
    EXPECT_EQ(created.row.InterfaceIndex, kWwanIndex);
    EXPECT_EQ(created.row.PrefixOrigin, IpPrefixOriginManual);
    EXPECT_EQ(created.row.SuffixOrigin, IpSuffixOriginManual);
    EXPECT_EQ(created.row.DadState, IpDadStatePreferred);

    // Only the LUID and the address are filled in as the key. The prefix length and index start at
    // zero, so the values checked afterwards, such as 24 or 64, must have come from the stack.
    MIB_UNICASTIPADDRESS_ROW read = {};
    read.InterfaceLuid = wwan_;
    read.Address = row.Address;
    ASSERT_EQ(GetUnicastIpAddressEntry(&read), STATUS_SUCCESS);
    EXPECT_EQ(read.OnLinkPrefixLength, c.prefixLength);
    EXPECT_EQ(read.InterfaceIndex, kWwanIndex);

    EXPECT_EQ(DeleteUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    // The earlier result still holds the LUID and address, so it serves as the key again.
    EXPECT_EQ(GetUnicastIpAddressEntry(&read), STATUS_NOT_FOUND);
    EXPECT_EQ(DeleteUnicastIpAddressEntry(&row), STATUS_NOT_FOUND);
    // The temporary table is freed at the end of this statement. That is early enough to be
    // harmless, since TableRowsOf returns its own strings and nothing points into the table.
    EXPECT_THAT(TableRowsOf(*ReadTable(c.family), wwan_), ::testing::Not(::testing::Contains(expected)));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, AddressRoundTrip,
                         ::testing::Values(RoundTripCase{AF_INET, "192.0.2.1", 24},
                                           RoundTripCase{AF_INET6, "2001:db8::5", 64}));

TEST_F(AddressTest, DuplicateOnTheSameInterfaceIsRefusedButAnotherInterfaceMayHoldIt)
{
    const Interface other{MakeLuid(kIfTypeEthernet, 1), GUID{}, 20};
    AddInterface(other);
    for (const char* address : {"192.0.2.1", "2001:db8::5"})
    {
        SCOPED_TRACE(address);
        // 24 is a legal prefix length in both families, so the same value serves both addresses.
        MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, address, 24);
        ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
        row.OnLinkPrefixLength = 16; // a different prefix does not make it another address
        EXPECT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_DUPLICATE_OBJECTID);
        // The LUID is the only thing changed from the refused row, which shows that the interface
        // and the address together form the key.
        row.InterfaceLuid = other.luid;
        EXPECT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    }
    // Still /24: the refused create with prefix 16 did not alter the existing row.
    EXPECT_THAT(AddressTexts(wwan_, AF_INET), ElementsAre("192.0.2.1/24 (driver)"));
}

struct BadRowCase {
    const char* name;
    // Spoils a row that is otherwise good, so the status can be put down to this one change.
    std::function<void(MIB_UNICASTIPADDRESS_ROW&)> change;
    NTSTATUS status;
};

TEST_F(AddressTest, CreateChecksTheRow)
{
    const BadRowCase cases[] = {
        {"family unspecified", [](auto& r) { r.Address.si_family = AF_UNSPEC; }, STATUS_INVALID_PARAMETER},
        {"unknown family", [](auto& r) { r.Address.si_family = 17; }, STATUS_INVALID_PARAMETER},
        {"no interface", [](auto& r) { r.InterfaceLuid.Value = 0; }, STATUS_INVALID_PARAMETER},
        {"unknown LUID", [](auto& r) { r.InterfaceLuid = MakeLuid(kIfTypeWwanPp, 99); }, STATUS_NOT_FOUND},
        {"unknown index",
         [](auto& r) {
             // With the LUID zeroed, the index is what names the interface, so an unknown index
             // gives the same status as an unknown LUID.
             r.InterfaceLuid.Value = 0;
             r.InterfaceIndex = 77;
         },
         STATUS_NOT_FOUND},
        {"IPv4 prefix too long", [](auto& r) { r.OnLinkPrefixLength = 33; }, STATUS_INVALID_PARAMETER},
        {"IPv6 prefix too long",
         [](auto& r) {
             r.Address = Ipv6("2001:db8::5");
             // One more than the 128 bits of an IPv6 address. The address has to be swapped too,
             // since the base row is IPv4 and would be measured against 32.
             r.OnLinkPrefixLength = 129;
         },
         STATUS_INVALID_PARAMETER},
        {"unspecified address", [](auto& r) { r.Address = Ipv4("0.0.0.0"); }, STATUS_INVALID_PARAMETER},
        {"IPv4 multicast", [](auto& r) { r.Address = Ipv4("224.0.0.1"); }, STATUS_INVALID_PARAMETER},
        {"IPv6 multicast", [](auto& r) { r.Address = Ipv6("ff02::1"); }, STATUS_INVALID_PARAMETER},
        {"broadcast", [](auto& r) { r.Address = Ipv4("255.255.255.255"); }, STATUS_INVALID_PARAMETER},
        {"preferred outlives valid",
         [](auto& r) {
             r.ValidLifetime = 100;
             r.PreferredLifetime = 200;
         },
         STATUS_INVALID_PARAMETER},
        {"prefix origin 'unchanged'", [](auto& r) { r.PrefixOrigin = IpPrefixOriginUnchanged; },
         STATUS_INVALID_PARAMETER},
    };
    for (const BadRowCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh row for each case, so that changes do not pile up from one case to the next.
        MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, "192.0.2.1", 24);
        c.change(row);
        EXPECT_EQ(CreateUnicastIpAddressEntry(&row), c.status);
    }
    EXPECT_EQ(CreateUnicastIpAddressEntry(nullptr), STATUS_INVALID_PARAMETER);
    // The interface's own row is IPv6, so this list starts empty and an entry here would mean that
    // a refused create had still added its row.
    EXPECT_THAT(AddressTexts(wwan_, AF_INET), ::testing::IsEmpty());
}

TEST_F(AddressTest, AZeroLuidNamesTheInterfaceByIndex)
{
    MIB_UNICASTIPADDRESS_ROW row = AddressRow(NET_LUID{}, "192.0.2.1", 24);
    row.InterfaceIndex = kWwanIndex;
    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);

    const std::vector<AddressEntry> entries = Addresses(wwan_, AF_INET);
    ASSERT_EQ(entries.size(), 1u);
    // The caller's LUID was zero, so the stored row must have been given the one that belongs to
    // the index.
    EXPECT_EQ(entries[0].row.InterfaceLuid.Value, wwan_.Value);
    // Create takes the row as const, so its LUID is still zero here and the delete has to find the
    // interface by index too.
    EXPECT_EQ(DeleteUnicastIpAddressEntry(&row), STATUS_SUCCESS);
}

TEST_F(AddressTest, ADefaultOnLinkPrefixLengthTakesTheFamilysDefault)
{
    for (const char* address : {"192.0.2.1", "2001:db8::5"})
    {
        MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, address, 0);
        // Overwrites the whole row, so the LUID and address must be set after it. What remains is
        // the prefix length 0xff, which create turns into 32 for IPv4 and 64 for IPv6.
        InitializeUnicastIpAddressEntry(&row);
        row.InterfaceLuid = wwan_;
        row.Address = IpAddress(address);
        ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS) << address;
    }
    EXPECT_THAT(AddressTexts(wwan_, AF_INET), ElementsAre("192.0.2.1/32 (driver)"));
    // Contains, not ElementsAre, because the interface's link-local address is in the IPv6 list as
    // well.
    EXPECT_THAT(AddressTexts(wwan_, AF_INET6), ::testing::Contains("2001:db8::5/64 (driver)"));
}

TEST_F(AddressTest, EveryInterfaceStartsWithAStableLinkLocalAddressOfTheStack)
{
    const std::vector<AddressEntry> entries = Addresses(wwan_);
    ASSERT_EQ(entries.size(), 1u);
    // The vector is this test's own copy, so the reference stays valid across the Reset below.
    const AddressEntry& linkLocal = entries[0];
    EXPECT_EQ(linkLocal.creator, Creator::System);
    EXPECT_THAT(Describe(linkLocal), MatchesRegex("fe80::[0-9a-f:]+/64 \\(system\\)"));
    EXPECT_EQ(linkLocal.row.ScopeId.Value, kWwanIndex);
    EXPECT_EQ(linkLocal.row.PrefixOrigin, IpPrefixOriginWellKnown);

    // The same interface gets the same address after a reboot; another interface another one.
    Reset();
    // Reset forgets the interface, so it has to be added again before its address can be compared.
    AddInterface(WwanInterface());
    ASSERT_EQ(Addresses(wwan_).size(), 1u);
    EXPECT_TRUE(SameAddress(Addresses(wwan_)[0].row.Address, linkLocal.row.Address));
    const Interface other{MakeLuid(kIfTypeWwanPp, 4), GUID{1}, kWwanIndex + 1};
    AddInterface(other);
    ASSERT_EQ(Addresses(other.luid).size(), 1u);
    EXPECT_FALSE(SameAddress(Addresses(other.luid)[0].row.Address, linkLocal.row.Address));
}

TEST_F(AddressTest, TablesHoldEveryInterfacesRowsOfTheFamilyAsked)
{
    const MIB_UNICASTIPADDRESS_ROW v4 = AddressRow(wwan_, "192.0.2.1", 24);
    ASSERT_EQ(CreateUnicastIpAddressEntry(&v4), STATUS_SUCCESS);
    const NET_LUID loopback = LoopbackInterface().luid;
    // The link-local address is derived by the stack, so its text is read back here and not
    // written out as a constant.
    const std::string linkLocal = ToString(Addresses(wwan_, AF_INET6)[0].row.Address) + "/64";

    AddressTable all = ReadTable(AF_UNSPEC);
    ASSERT_NE(all, nullptr);
    EXPECT_THAT(TableRowsOf(*all, wwan_), ElementsAre(linkLocal, "192.0.2.1/24"));
    EXPECT_THAT(TableRowsOf(*all, loopback), ElementsAre("127.0.0.1/8", "::1/128"));
    // Two rows of each interface. The total also catches rows of any further interface, which
    // TableRowsOf would filter out unseen.
    EXPECT_EQ(all->NumEntries, 4u);

    AddressTable v4Only = ReadTable(AF_INET);
    EXPECT_THAT(TableRowsOf(*v4Only, wwan_), ElementsAre("192.0.2.1/24"));
    EXPECT_THAT(TableRowsOf(*v4Only, loopback), ElementsAre("127.0.0.1/8"));
    AddressTable v6Only = ReadTable(AF_INET6);
    EXPECT_THAT(TableRowsOf(*v6Only, wwan_), ElementsAre(linkLocal));
    EXPECT_THAT(TableRowsOf(*v6Only, loopback), ElementsAre("::1/128"));
}

TEST_F(AddressTest, TableReadsCheckTheirArguments)
{
    ReadTable(AF_INET6 + 1, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetUnicastIpAddressTable(AF_INET, nullptr), STATUS_INVALID_PARAMETER);
    // No row of the family at all: STATUS_NOT_FOUND and no table.
    ASSERT_TRUE(RemoveInterface(LoopbackInterface().luid));
    // Loopback held the only IPv4 row, since the other interface has just its IPv6 link-local
    // address. That address is also why the IPv6 read below still succeeds.
    ReadTable(AF_INET, STATUS_NOT_FOUND);
    EXPECT_NE(ReadTable(AF_INET6), nullptr);
}

TEST_F(AddressTest, ADriverMayDeleteTheStacksOwnRows)
{
    const NET_LUID loopback = LoopbackInterface().luid;
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(loopback, "127.0.0.1", 8);
    // The row was never created through this interface to the stack, yet the LUID and address are
    // enough to delete it; its creator is not a bar.
    EXPECT_EQ(DeleteUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    EXPECT_THAT(AddressTexts(loopback), ElementsAre("::1/128 (system)"));
    const std::vector<Call> deletes = Calls(Function::DeleteUnicastIpAddressEntry);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].luid.Value, loopback.Value);
}

TEST_F(AddressTest, RowsRememberWhoCreatedThem)
{
    // Zeroed storage gives the test a driver object address to compare with. The test itself never
    // reads through the pointer.
    alignas(64) unsigned char driverStorage[512] = {};
    auto* driver = reinterpret_cast<struct _DRIVER_OBJECT*>(driverStorage);
    ASSERT_EQ(AddSystemAddress(wwan_, Ipv4("198.51.100.9"), 24), STATUS_SUCCESS);
    {
        // Calls made while this object lives are put down to the driver, so the create has to
        // happen inside the block.
        sim::verifier::DriverScope scope(driver);
        const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, "192.0.2.1", 24);
        ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    }
    const std::vector<AddressEntry> v4 = Addresses(wwan_, AF_INET);
    ASSERT_EQ(v4.size(), 2u);
    // Rows come back in the order they were added: the stack's address first, then the driver's.
    EXPECT_EQ(v4[0].creator, Creator::System);
    EXPECT_EQ(v4[0].driver, nullptr);
    EXPECT_EQ(v4[1].creator, Creator::Driver);
    EXPECT_EQ(v4[1].driver, driver);
    // The stack's own seeding is checked like a create but not logged.
    EXPECT_EQ(AddSystemAddress(wwan_, Ipv4("198.51.100.9"), 24), STATUS_DUPLICATE_OBJECTID);
    EXPECT_EQ(Calls(Function::CreateUnicastIpAddressEntry).size(), 1u);
}

} // namespace
} // namespace sim::net::testing
