// Route rows through the kernel-mode functions: defaults, round trips, duplicates, the checks on
// a new row, the routes the stack owns on each interface, and the tables handed out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using ::testing::ElementsAre;

// Tests route rows from creation to deletion, looking at them from two sides: the tables a driver
// gets from GetIpForwardTable2 and the stack's own list from Routes. ReadTable and TableRowsOf
// turn a driver's table into text, while RouteTexts does the same for the stack's list and adds
// who created each route. Each interface starts with routes of the stack's own, and routes made by
// a test follow them in order of creation. The deleter returns each table through FreeMibTable, as
// its memory belongs to the stack's pool tag.
struct TableDeleter {
    void operator()(void* table) const { FreeMibTable(table); }
};
using RouteTable = std::unique_ptr<MIB_IPFORWARD_TABLE2, TableDeleter>;

// Reads a table and checks the status. The pointer starts at a bogus 0x1, so a failing call passes
// only if it sets nullptr itself; the returned owner is then empty and its deleter does not run.
RouteTable ReadTable(ADDRESS_FAMILY family, NTSTATUS expected = STATUS_SUCCESS)
{
    PMIB_IPFORWARD_TABLE2 table = reinterpret_cast<PMIB_IPFORWARD_TABLE2>(0x1);
    EXPECT_EQ(GetIpForwardTable2(family, &table), expected);
    if (!NT_SUCCESS(expected))
    {
        EXPECT_EQ(table, nullptr);
    }
    return RouteTable(table);
}

std::vector<std::string> TableRowsOf(const MIB_IPFORWARD_TABLE2& table, NET_LUID luid)
{
    std::vector<std::string> texts;
    for (ULONG i = 0; i < table.NumEntries; ++i)
    {
        const MIB_IPFORWARD_ROW2& r = table.Table[i];
        if (r.InterfaceLuid.Value == luid.Value)
            texts.push_back(ToString(r.DestinationPrefix.Prefix) + "/" +
                            std::to_string(r.DestinationPrefix.PrefixLength) + " via " + ToString(r.NextHop));
    }
    return texts;
}

using RouteTest = NetTest;

TEST(InitializeIpForwardEntry, SetsTheDocumentedDefaults)
{
    MIB_IPFORWARD_ROW2 row;
    // Filled with junk first, so that a zero or FALSE below must have been written by the function
    // and not left over.
    memset(&row, 0xab, sizeof(row));
    InitializeIpForwardEntry(&row);

    EXPECT_EQ(row.SitePrefixLength, 0);
    EXPECT_EQ(row.ValidLifetime, 0xffffffffu);
    EXPECT_EQ(row.PreferredLifetime, 0xffffffffu);
    EXPECT_EQ(row.Metric, (ULONG)-1);
    EXPECT_EQ(row.Protocol, MIB_IPPROTO_NETMGMT);
    EXPECT_EQ(row.Loopback, TRUE);
    EXPECT_EQ(row.AutoconfigureAddress, TRUE);
    EXPECT_EQ(row.Publish, FALSE);
    EXPECT_EQ(row.Immortal, TRUE);
    EXPECT_EQ(row.Age, 0u);
    EXPECT_EQ(row.Origin, NlroManual);
    EXPECT_EQ(row.InterfaceLuid.Value, 0u);
    EXPECT_EQ(row.InterfaceIndex, 0u);
    // The destination and the interface have no usable default: a row created without setting them
    // is refused.
    EXPECT_EQ(row.DestinationPrefix.Prefix.si_family, AF_UNSPEC);
    EXPECT_EQ(row.DestinationPrefix.PrefixLength, 0);
    EXPECT_EQ(row.NextHop.si_family, AF_UNSPEC);
}

// The shown text must match the format of TableRowsOf exactly, as it is searched for in that list.
struct RoundTripCase {
    ADDRESS_FAMILY family;
    const char* destination;
    const char* nextHop;
    const char* shown;
};

class RouteRoundTrip : public NetTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RouteRoundTrip, CreateListDelete)
{
    const RoundTripCase& c = GetParam();
    const MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, c.destination, 0, c.nextHop);
    ASSERT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);

    // The temporary table lives until the end of the full expression, so the rows are read before
    // it is freed.
    EXPECT_THAT(TableRowsOf(*ReadTable(c.family), wwan_), ::testing::Contains(c.shown));
    const std::vector<RouteEntry> entries = Routes(wwan_, c.family);
    ASSERT_FALSE(entries.empty());
    // New routes are appended after the stack's own, so the last entry is the one just created.
    const RouteEntry& created = entries.back();
    EXPECT_EQ(created.creator, Creator::Driver);
    // The row named the interface by LUID alone; the stack filled in the index, 12.
    EXPECT_EQ(created.row.InterfaceIndex, kWwanIndex);
    EXPECT_EQ(created.row.Protocol, MIB_IPPROTO_NETMGMT);

    EXPECT_EQ(DeleteIpForwardEntry2(&row), STATUS_SUCCESS);
    EXPECT_THAT(TableRowsOf(*ReadTable(c.family), wwan_), ::testing::Not(::testing::Contains(c.shown)));
    // The first delete removed the route for good, so the same row no longer matches anything.
    EXPECT_EQ(DeleteIpForwardEntry2(&row), STATUS_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, RouteRoundTrip,
                         ::testing::Values(RoundTripCase{AF_INET, "0.0.0.0", "192.0.2.254", "0.0.0.0/0 via 192.0.2.254"},
                                           RoundTripCase{AF_INET6, "::", "fe80::1", "::/0 via fe80::1"}));

TEST_F(RouteTest, ARouteIsKeyedByInterfacePrefixAndNextHop)
{
    const Interface other{MakeLuid(kIfTypeEthernet, 1), GUID{}, 20};
    AddInterface(other);
    // This row is reused below with one field changed at a time, to show which fields make up the
    // key.
    MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254");
    ASSERT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);
    row.Metric = 10; // other attributes do not make it another route
    EXPECT_EQ(CreateIpForwardEntry2(&row), STATUS_DUPLICATE_OBJECTID);

    MIB_IPFORWARD_ROW2 viaOther = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.253");
    EXPECT_EQ(CreateIpForwardEntry2(&viaOther), STATUS_SUCCESS);
    // The same address bits with length 1 instead of 0 make another route.
    MIB_IPFORWARD_ROW2 longer = RouteRow(wwan_, "0.0.0.0", 1, "192.0.2.254");
    EXPECT_EQ(CreateIpForwardEntry2(&longer), STATUS_SUCCESS);
    // Destination and next hop are as in the first route; a different interface is enough to make
    // it new.
    row.InterfaceLuid = other.luid;
    EXPECT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);

    // Four creations succeeded, but the one on the other interface is not listed here. The refused
    // duplicate left no row, and the order is that of creation.
    EXPECT_THAT(RouteTexts(wwan_, AF_INET),
                ElementsAre("224.0.0.0/4 via 0.0.0.0 (system)", "255.255.255.255/32 via 0.0.0.0 (system)",
                            "0.0.0.0/0 via 192.0.2.254 (driver)", "0.0.0.0/0 via 192.0.2.253 (driver)",
                            "0.0.0.0/1 via 192.0.2.254 (driver)"));
}

TEST_F(RouteTest, TheDestinationKeepsOnlyItsPrefixBits)
{
    const MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, "192.0.2.77", 24, nullptr);
    ASSERT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);
    EXPECT_THAT(RouteTexts(wwan_, AF_INET), ::testing::Contains("192.0.2.0/24 via 0.0.0.0 (driver)"));
    // The same prefix written another way is the same route.
    const MIB_IPFORWARD_ROW2 same = RouteRow(wwan_, "192.0.2.1", 24, nullptr);
    EXPECT_EQ(CreateIpForwardEntry2(&same), STATUS_DUPLICATE_OBJECTID);
    EXPECT_EQ(DeleteIpForwardEntry2(&same), STATUS_SUCCESS);
}

TEST_F(RouteTest, AnUnspecifiedNextHopFamilyMeansOnLink)
{
    MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, "2001:db8::", 64, nullptr);
    // RouteRow has already set the family to AF_INET6; this puts back the state of a driver that
    // leaves NextHop untouched after initializing the row.
    row.NextHop.si_family = AF_UNSPEC;
    ASSERT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);
    const std::vector<RouteEntry> v6 = Routes(wwan_, AF_INET6);
    ASSERT_FALSE(v6.empty());
    // The stored row has the destination's family filled in, so readers do not meet AF_UNSPEC.
    EXPECT_EQ(v6.back().row.NextHop.si_family, AF_INET6);
    EXPECT_EQ(Describe(v6.back()), "2001:db8::/64 via :: (driver)");
}

// A change applied to a valid row, with the status that creating the result must give.
struct BadRowCase {
    const char* name;
    std::function<void(MIB_IPFORWARD_ROW2&)> change;
    NTSTATUS status;
};

TEST_F(RouteTest, CreateChecksTheRow)
{
    // A zero LUID with no index names no interface and is an invalid parameter, whereas a
    // well-formed LUID that is not present is not found. The prefix limits are 32 and 128 bits, so
    // 33 and 129 are the first lengths refused.
    const BadRowCase cases[] = {
        {"destination family unspecified", [](auto& r) { r.DestinationPrefix.Prefix.si_family = AF_UNSPEC; },
         STATUS_INVALID_PARAMETER},
        {"next hop of the other family", [](auto& r) { r.NextHop = Ipv6("fe80::1"); }, STATUS_INVALID_PARAMETER},
        {"IPv4 prefix too long", [](auto& r) { r.DestinationPrefix.PrefixLength = 33; }, STATUS_INVALID_PARAMETER},
        {"IPv6 prefix too long",
         [](auto& r) {
             // The next hop has to change family as well; otherwise the row would be refused for
             // mixed families and the length would go untested.
             r.DestinationPrefix.Prefix = Ipv6("::");
             r.NextHop = Ipv6("fe80::1");
             r.DestinationPrefix.PrefixLength = 129;
         },
         STATUS_INVALID_PARAMETER},
        {"no interface", [](auto& r) { r.InterfaceLuid.Value = 0; }, STATUS_INVALID_PARAMETER},
        {"unknown LUID", [](auto& r) { r.InterfaceLuid = MakeLuid(kIfTypeWwanPp, 99); }, STATUS_NOT_FOUND},
        {"preferred outlives valid",
         [](auto& r) {
             r.ValidLifetime = 100;
             r.PreferredLifetime = 200;
         },
         STATUS_INVALID_PARAMETER},
    };
    for (const BadRowCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so that changes do not add up.
        MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254");
        c.change(row);
        EXPECT_EQ(CreateIpForwardEntry2(&row), c.status);
    }
    EXPECT_EQ(CreateIpForwardEntry2(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DeleteIpForwardEntry2(nullptr), STATUS_INVALID_PARAMETER);
    // Refused calls are logged too: seven cases and the null row make eight. The null delete is
    // logged under its own function.
    EXPECT_EQ(Calls(Function::CreateIpForwardEntry2).size(), std::size(cases) + 1);
    EXPECT_EQ(Routes(wwan_).size(), 4u); // the stack's own
}

TEST_F(RouteTest, DeletingAMissingRouteFails)
{
    const MIB_IPFORWARD_ROW2 missing = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254");
    EXPECT_EQ(DeleteIpForwardEntry2(&missing), STATUS_NOT_FOUND);
    // An unknown interface and a missing route give the same status on delete.
    const MIB_IPFORWARD_ROW2 unknownInterface = RouteRow(MakeLuid(kIfTypeWwanPp, 99), "0.0.0.0", 0, "192.0.2.254");
    EXPECT_EQ(DeleteIpForwardEntry2(&unknownInterface), STATUS_NOT_FOUND);
}

TEST_F(RouteTest, EveryInterfaceStartsWithTheStacksRoutes)
{
    // With AF_UNSPEC the IPv6 routes come before the IPv4 ones.
    EXPECT_THAT(RouteTexts(wwan_),
                ElementsAre("fe80::/64 via :: (system)", "ff00::/8 via :: (system)", "224.0.0.0/4 via 0.0.0.0 (system)",
                            "255.255.255.255/32 via 0.0.0.0 (system)"));
    EXPECT_THAT(RouteTexts(wwan_, AF_INET6), ElementsAre("fe80::/64 via :: (system)", "ff00::/8 via :: (system)"));
    for (const RouteEntry& e : Routes(wwan_))
    {
        // The protocol sets the stack's routes apart from a driver's, which carry
        // MIB_IPPROTO_NETMGMT by default.
        EXPECT_EQ(e.row.Protocol, RouteProtocolLocal) << Describe(e);
        EXPECT_EQ(e.row.InterfaceIndex, kWwanIndex) << Describe(e);
    }
}

TEST_F(RouteTest, TablesHoldEveryInterfacesRoutesOfTheFamilyAsked)
{
    const MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254");
    ASSERT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);
    const NET_LUID loopback = LoopbackInterface().luid;

    RouteTable v4 = ReadTable(AF_INET);
    EXPECT_THAT(TableRowsOf(*v4, wwan_), ElementsAre("224.0.0.0/4 via 0.0.0.0", "255.255.255.255/32 via 0.0.0.0",
                                                     "0.0.0.0/0 via 192.0.2.254"));
    EXPECT_THAT(TableRowsOf(*v4, loopback),
                ElementsAre("127.0.0.0/8 via 0.0.0.0", "127.0.0.1/32 via 0.0.0.0", "127.255.255.255/32 via 0.0.0.0",
                            "224.0.0.0/4 via 0.0.0.0", "255.255.255.255/32 via 0.0.0.0"));
    RouteTable v6 = ReadTable(AF_INET6);
    EXPECT_THAT(TableRowsOf(*v6, loopback), ElementsAre("::1/128 via ::", "ff00::/8 via ::"));
    RouteTable all = ReadTable(AF_UNSPEC);
    // Eight IPv4 rows, three of them on the WWAN interface, and four IPv6 rows make twelve.
    EXPECT_EQ(all->NumEntries, v4->NumEntries + v6->NumEntries);

    // 99 is no address family here. ReadTable also checks that the output became nullptr.
    ReadTable(99, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetIpForwardTable2(AF_INET, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RouteTest, RemovingAnInterfaceTakesItsRowsAlong)
{
    const MIB_IPFORWARD_ROW2 row = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254");
    ASSERT_EQ(CreateIpForwardEntry2(&row), STATUS_SUCCESS);
    // Adds an address, so that the removal has both kinds of rows to take away.
    ASSERT_EQ(AddSystemAddress(wwan_, Ipv4("192.0.2.1"), 24), STATUS_SUCCESS);

    EXPECT_TRUE(RemoveInterface(wwan_));
    EXPECT_FALSE(HasInterface(wwan_));
    EXPECT_TRUE(Routes(wwan_).empty());
    EXPECT_TRUE(Addresses(wwan_).empty());
    // The row itself is unchanged and valid; its LUID simply no longer names an interface.
    EXPECT_EQ(CreateIpForwardEntry2(&row), STATUS_NOT_FOUND);
    // A second removal reports false and does not throw.
    EXPECT_FALSE(RemoveInterface(wwan_));
    EXPECT_EQ(Interfaces().size(), 1u); // the loopback interface stays
}

} // namespace
} // namespace sim::net::testing
