// Applying a session's runtime settings to the interface: addresses and default routes of each
// family, what is kept, what is replaced, and what of the interface is never touched.
#include "ip_fixture.h"

namespace mpip
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using sim::net::Function;

class IpApplyTest : public IpTest
{
};

TEST_F(IpApplyTest, Ipv4SessionGetsItsAddressAndDefaultRoute)
{
    // Taken before the apply, so the check further down can demand exactly the stack's own routes
    // plus one.
    const std::vector<std::string> stackRoutes = RouteTexts();
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0");

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_THAT(DriverAddresses(), ElementsAre("192.0.2.10/24 (driver)"));
    EXPECT_THAT(DriverRoutes(), ElementsAre("0.0.0.0/0 via 192.0.2.1 (driver)"));
    const std::vector<AddressEntry> rows = sim::net::Addresses(luid_, AF_INET);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row.PrefixOrigin, IpPrefixOriginManual);
    EXPECT_EQ(rows[0].row.SuffixOrigin, IpSuffixOriginManual);
    EXPECT_EQ(rows[0].row.InterfaceIndex, kInterfaceIndex) << "created on the adapter's LUID";
    EXPECT_EQ(CallCount(Function::CreateUnicastIpAddressEntry), 1u) << "no IPv6 settings: no IPv6 address";
    EXPECT_EQ(CallCount(Function::CreateIpForwardEntry2), 1u);
    EXPECT_THAT(AddressTexts(AF_INET6), ElementsAre(::testing::HasSubstr("fe80::"))) << "link-local stays";
    std::vector<std::string> expected = stackRoutes;
    expected.push_back("0.0.0.0/0 via 192.0.2.1 (driver)");
    EXPECT_THAT(RouteTexts(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_THAT(sim::net::Addresses(sim::net::LoopbackInterface().luid), ::testing::SizeIs(2))
        << "another interface's rows are not touched";
    ExpectTablesFreed();
}

// A prefix length of 0 is taken as not given and becomes 64. The IPv6 default-route step reads a
// table that also holds the stack's fe80::/64 row, which it has to pass over.
TEST_F(IpApplyTest, Ipv6SessionGetsItsAddressAndDefaultRouteBesideTheStacksRows)
{
    SetIpv6("2001:db8:1::10", "2001:db8:1::1", 0);

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_THAT(DriverAddresses(), ElementsAre("2001:db8:1::10/64 (driver)")) << "prefix 0 stands for 64";
    EXPECT_THAT(DriverRoutes(), ElementsAre("::/0 via 2001:db8:1::1 (driver)"));
    EXPECT_THAT(RouteTexts(AF_INET6), ::testing::Contains("fe80::/64 via :: (system)"))
        << "the on-link prefix route survives the default-route step";
    EXPECT_EQ(AddressTexts(AF_INET6).size(), 2u) << "link-local and the session's address";
    EXPECT_THAT(AddressTexts(AF_INET), IsEmpty());
    ExpectTablesFreed();
}

TEST_F(IpApplyTest, DualStackSessionGetsBothFamilies)
{
    // The mask has 8 + 8 + 8 + 6 bits set, hence the /30 expected below.
    SetIpv4("198.51.100.20", "198.51.100.1", "255.255.255.252");
    // A link-local gateway is used as the next hop unchanged, although it lies outside the
    // session's own /56.
    SetIpv6("2001:db8:2::20", "fe80::1", 56);

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_THAT(DriverAddresses(), ElementsAre("198.51.100.20/30 (driver)", "2001:db8:2::20/56 (driver)"));
    EXPECT_THAT(DriverRoutes(), ElementsAre("0.0.0.0/0 via 198.51.100.1 (driver)", "::/0 via fe80::1 (driver)"));
    // Order of the steps: both addresses, then both routes.
    std::vector<Function> creates;
    // The call log keeps the order of calls. Filtering it down to the two create functions leaves
    // out the table reads in between.
    for (const sim::net::Call& c : sim::net::Calls())
        if (c.function == Function::CreateUnicastIpAddressEntry || c.function == Function::CreateIpForwardEntry2)
            creates.push_back(c.function);
    EXPECT_THAT(creates, ElementsAre(Function::CreateUnicastIpAddressEntry, Function::CreateUnicastIpAddressEntry,
                                     Function::CreateIpForwardEntry2, Function::CreateIpForwardEntry2));
}

TEST_F(IpApplyTest, OnLinkPrefixIsTheNumberOfMaskBits)
{
    struct Case
    {
        const char* mask;
        const char* expected;
    };
    const Case cases[] = {
        {"255.255.255.0", "192.0.2.10/24 (driver)"},
        {"255.0.255.0", "192.0.2.10/16 (driver)"},
        {"255.255.255.255", "192.0.2.10/32 (driver)"},
        {"255.255.192.0", "192.0.2.10/18 (driver)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mask);
        SetIpv4("192.0.2.10", "192.0.2.1", c.mask);
        MPIP_ApplyIpSettings(adapter_);
        EXPECT_THAT(DriverAddresses(), ElementsAre(c.expected));
        // Every case uses the same address, so it has to be removed first; otherwise the next
        // apply would meet a row that is already there.
        MPIP_RemoveIpSettings(adapter_);
        EXPECT_THAT(DriverAddresses(), IsEmpty());
    }
}

TEST_F(IpApplyTest, SecondApplyWithTheSameSettingsChangesNothing)
{
    SetDualStack();
    MPIP_ApplyIpSettings(adapter_);
    const std::vector<std::string> addresses = AddressTexts(), routes = RouteTexts();
    // Limits the counts below to the second apply.
    sim::net::ClearCalls();

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_EQ(AddressTexts(), addresses);
    EXPECT_EQ(RouteTexts(), routes);
    for (Function f : {Function::CreateUnicastIpAddressEntry, Function::DeleteUnicastIpAddressEntry,
                       Function::CreateIpForwardEntry2, Function::DeleteIpForwardEntry2})
        EXPECT_EQ(CallCount(f), 0u) << sim::net::FunctionName(f);
    // One read per family. Without this check the zero counts above would also hold if the second
    // apply had returned early.
    EXPECT_EQ(CallCount(Function::GetIpForwardTable2), 2u) << "the route steps ran";
}

// Both families change address and gateway at once. The apply must delete the driver's old rows as
// well as create the new ones, or the interface would be left with two of each.
TEST_F(IpApplyTest, NewSettingsReplaceTheDriversEarlierAddressAndRoute)
{
    SetDualStack();
    MPIP_ApplyIpSettings(adapter_);

    SetIpv4("203.0.113.5", "203.0.113.1", "255.255.255.0");
    SetIpv6("2001:db8:9::5", "2001:db8:9::1", 64);
    MPIP_ApplyIpSettings(adapter_);

    EXPECT_THAT(DriverAddresses(), UnorderedElementsAre("203.0.113.5/24 (driver)", "2001:db8:9::5/64 (driver)"));
    EXPECT_THAT(DriverRoutes(),
                UnorderedElementsAre("0.0.0.0/0 via 203.0.113.1 (driver)", "::/0 via 2001:db8:9::1 (driver)"));

    // What is removed at link down is what the driver holds now.
    MPIP_RemoveIpSettings(adapter_);
    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

TEST_F(IpApplyTest, RowsTheDriverDidNotCreateAreNeverDeleted)
{
    // An administrator's address and default route, and the session's own address already put
    // there by someone else.
    ASSERT_EQ(sim::net::AddSystemAddress(luid_, sim::net::Ipv4("198.51.100.7"), 24), STATUS_SUCCESS);
    // The very address the session will ask for. The driver must neither create it again nor count
    // it as its own, since a row counted as its own would be deleted at link down.
    ASSERT_EQ(sim::net::AddSystemAddress(luid_, sim::net::Ipv4("192.0.2.10"), 24), STATUS_SUCCESS);
    ASSERT_EQ(sim::net::AddSystemRoute(luid_, sim::net::Ipv4("0.0.0.0"), 0, sim::net::Ipv4("198.51.100.254")),
              STATUS_SUCCESS);
    ASSERT_EQ(sim::net::AddSystemAddress(luid_, sim::net::Ipv6("2001:db8:77::7"), 64), STATUS_SUCCESS);
    // Taken after the foreign rows are in place and before the driver acts, so it is the exact
    // state that link down must restore.
    const std::vector<std::string> before = AddressTexts();
    SetDualStack();

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_EQ(CallCount(Function::DeleteUnicastIpAddressEntry), 0u);
    EXPECT_EQ(CallCount(Function::DeleteIpForwardEntry2), 0u);
    EXPECT_THAT(DriverAddresses(), ElementsAre("2001:db8:1::10/64 (driver)"))
        << "the IPv4 address was there already and is kept";
    // Two default routes stand side by side because their next hops differ. The driver adds its
    // own and does not replace the administrator's.
    EXPECT_THAT(RouteTexts(AF_INET), ::testing::IsSupersetOf({"0.0.0.0/0 via 198.51.100.254 (system)",
                                                              "0.0.0.0/0 via 192.0.2.1 (driver)"}));

    MPIP_RemoveIpSettings(adapter_);
    EXPECT_EQ(AddressTexts(), before) << "link down leaves every foreign address";
    EXPECT_THAT(RouteTexts(AF_INET), ::testing::Contains("0.0.0.0/0 via 198.51.100.254 (system)"));
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

TEST_F(IpApplyTest, ZeroIpv4GatewayDeletesTheDriversDefaultRouteAndCreatesNone)
{
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0");
    MPIP_ApplyIpSettings(adapter_);
    ASSERT_THAT(DriverRoutes(), ElementsAre("0.0.0.0/0 via 192.0.2.1 (driver)"));
    sim::net::ClearCalls();

    // The address stays the same and only the gateway goes, so the route step alone has work to
    // do: one deletion, no creation, and the address row is left as it was.
    SetIpv4("192.0.2.10", nullptr, "255.255.255.0");
    MPIP_ApplyIpSettings(adapter_);

    EXPECT_THAT(DriverRoutes(), IsEmpty());
    EXPECT_EQ(CallCount(Function::DeleteIpForwardEntry2), 1u);
    EXPECT_EQ(CallCount(Function::CreateIpForwardEntry2), 0u);
    EXPECT_THAT(DriverAddresses(), ElementsAre("192.0.2.10/24 (driver)"));
}

// Applying without IPv6 settings is not a no-op for that family: rows the driver created for
// earlier settings are stale and are deleted. The IPv4 rows, whose settings did not change, stay.
TEST_F(IpApplyTest, WithdrawnIpv6SettingsTakeTheDriversIpv6RowsAway)
{
    SetDualStack();
    MPIP_ApplyIpSettings(adapter_);

    ClearIpv6();
    MPIP_ApplyIpSettings(adapter_);

    EXPECT_THAT(DriverAddresses(), ElementsAre("192.0.2.10/24 (driver)"));
    EXPECT_THAT(DriverRoutes(), ElementsAre("0.0.0.0/0 via 192.0.2.1 (driver)"));
    EXPECT_EQ(AddressTexts(AF_INET6).size(), 1u) << "the link-local address stays";
}

// Unlike IPv4, where a zero gateway means no default route, an unspecified IPv6 gateway still
// yields one, with :: as its next hop.
TEST_F(IpApplyTest, UnspecifiedIpv6GatewayGivesAnOnLinkDefaultRoute)
{
    SetIpv6("2001:db8:1::10", nullptr, 64);
    MPIP_ApplyIpSettings(adapter_);
    EXPECT_THAT(DriverRoutes(), ElementsAre("::/0 via :: (driver)"));
}

TEST_F(IpApplyTest, NothingHappensOffNdis620OrOffTheWwanMedium)
{
    struct Case
    {
        const char* name;
        BOOLEAN ndis620;
        NDIS_MEDIUM medium;
    };
    const Case cases[] = {
        {"NDIS 6.0", FALSE, NdisMediumWirelessWan},
        {"802.3 medium", TRUE, NdisMedium802_3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetDualStack();
        // Both conditions are met first so that the driver owns rows. With an empty interface, a
        // remove that wrongly ran would have nothing to delete and would go unnoticed.
        g_Mp.Ndis620Available = TRUE;
        adapter_->Medium = NdisMediumWirelessWan;
        MPIP_ApplyIpSettings(adapter_);
        ASSERT_EQ(DriverAddresses().size(), 2u);
        sim::net::ClearCalls();

        g_Mp.Ndis620Available = c.ndis620;
        adapter_->Medium = c.medium;
        // A different address and gateway, so an apply that wrongly ran would have rows to delete
        // and create.
        SetIpv4("203.0.113.5", "203.0.113.1", "255.255.255.0");
        MPIP_ApplyIpSettings(adapter_);
        MPIP_RemoveIpSettings(adapter_);
        EXPECT_THAT(sim::net::Calls(), IsEmpty());
        EXPECT_EQ(DriverAddresses().size(), 2u);

        // With the conditions restored, the remove still finds its rows: the skipped calls did not
        // make the driver forget what it owns. It also leaves the next case a clean interface.
        g_Mp.Ndis620Available = TRUE;
        adapter_->Medium = NdisMediumWirelessWan;
        MPIP_RemoveIpSettings(adapter_);
        EXPECT_THAT(DriverAddresses(), IsEmpty());
    }
}

} // namespace
} // namespace mpip
