// Failures of the IP helper functions during apply and remove: each is traced and passed over,
// address creation is retried, and a failed IPv4 address costs only the IPv4 default route.
#include "ip_fixture.h"

namespace mpip
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sim::net::Call;
using sim::net::Function;
using sim::net::Operation;

class IpFailureTest : public IpTest
{
};

TEST_F(IpFailureTest, AddressCreationFailingFourTimesCostsFourSecondsAndOnlyTheIpv4Route)
{
    SetDualStack();
    // Four failures are exactly the number of tries one address gets, so none is left over for the
    // IPv6 address, which succeeds at its first try.
    sim::net::FailNext(Operation::CreateAddress, 4, STATUS_INVALID_DEVICE_STATE);
    const LONGLONG start = sim::clock::SinceBoot();

    MPIP_ApplyIpSettings(adapter_);

    const std::vector<Call> creates = sim::net::Calls(Function::CreateUnicastIpAddressEntry);
    ASSERT_EQ(creates.size(), 5u) << "four IPv4 tries, then the IPv6 address";
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(creates[i].family, AF_INET);
        EXPECT_EQ(creates[i].status, STATUS_INVALID_DEVICE_STATE);
        // With a one second pause after each failure, the tries fall at 0, 1, 2 and 3 seconds
        // after the start.
        EXPECT_EQ(creates[i].time - start, (LONGLONG)i * sim::clock::kSecond) << "1 s after each failure";
    }
    EXPECT_EQ(creates[4].family, AF_INET6);
    EXPECT_EQ(creates[4].time - start, 4 * sim::clock::kSecond) << "a pause follows the fourth failure too";
    EXPECT_THAT(DriverAddresses(), ElementsAre("2001:db8:1::10/64 (driver)"));
    EXPECT_THAT(DriverRoutes(), ElementsAre("::/0 via 2001:db8:1::1 (driver)"))
        << "the IPv6 default route does not depend on the IPv4 address";
    ExpectTablesFreed();
}

TEST_F(IpFailureTest, AddressCreatedOnTheLastTry)
{
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0");
    // One failure fewer than the number of tries. The fourth try succeeds, and the default route
    // is created as if nothing had failed.
    sim::net::FailNext(Operation::CreateAddress, 3, STATUS_INVALID_DEVICE_STATE);

    MPIP_ApplyIpSettings(adapter_);

    EXPECT_EQ(CallCount(Function::CreateUnicastIpAddressEntry), 4u);
    EXPECT_THAT(DriverAddresses(), ElementsAre("192.0.2.10/24 (driver)"));
    EXPECT_THAT(DriverRoutes(), ElementsAre("0.0.0.0/0 via 192.0.2.1 (driver)"));
}

// Reading a table only serves to find stale or existing rows, so losing it must not cost the
// session its connection. The IPv4 table is read first: a count of 1 hits that family alone, a
// count of 2 hits both.
TEST_F(IpFailureTest, UnreadableTablesSkipTheScanButNotTheCreation)
{
    struct Case
    {
        const char* name;
        Operation operation;
        ULONG count;
    };
    const Case cases[] = {
        {"IPv4 address table", Operation::GetAddressTable, 1},
        {"both address tables", Operation::GetAddressTable, 2},
        {"IPv4 route table", Operation::GetRouteTable, 1},
        {"both route tables", Operation::GetRouteTable, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::net::ClearCalls();
        SetDualStack();
        sim::net::FailNext(c.operation, c.count, STATUS_INSUFFICIENT_RESOURCES);

        MPIP_ApplyIpSettings(adapter_);

        EXPECT_EQ(DriverAddresses().size(), 2u);
        EXPECT_EQ(DriverRoutes().size(), 2u);
        ExpectTablesFreed();
        // The remove still finds all four rows, so rows created after a skipped scan are
        // remembered like any others.
        MPIP_RemoveIpSettings(adapter_);
        EXPECT_THAT(DriverAddresses(), IsEmpty());
        EXPECT_THAT(DriverRoutes(), IsEmpty());
    }
}

// The IPv4 route step depends on how the IPv4 address step ended, even when there is no IPv4
// address to set. A failed read there means that the IPv4 route table is not read at all, while
// IPv6 goes on as usual.
TEST_F(IpFailureTest, UnreadableIpv4TableWithoutIpv4SettingsSkipsOnlyTheIpv4Route)
{
    SetIpv6("2001:db8:1::10", "2001:db8:1::1", 64);
    sim::net::FailNext(Operation::GetAddressTable, 1, STATUS_INSUFFICIENT_RESOURCES);

    MPIP_ApplyIpSettings(adapter_);

    std::vector<ADDRESS_FAMILY> routeReads;
    for (const Call& c : sim::net::Calls(Function::GetIpForwardTable2))
        routeReads.push_back(c.family);
    EXPECT_THAT(routeReads, ElementsAre((ADDRESS_FAMILY)AF_INET6));
    EXPECT_THAT(DriverRoutes(), ElementsAre("::/0 via 2001:db8:1::1 (driver)"));
}

TEST_F(IpFailureTest, FailedRouteCreationIsTriedOnceAndTheIpv6RouteStillFollows)
{
    SetDualStack();
    sim::net::FailNext(Operation::CreateRoute, 1, STATUS_INVALID_PARAMETER);

    MPIP_ApplyIpSettings(adapter_);

    // One failed IPv4 creation and one successful IPv6 creation. A retry like the one for
    // addresses would make it three.
    EXPECT_EQ(CallCount(Function::CreateIpForwardEntry2), 2u);
    EXPECT_THAT(DriverRoutes(), ElementsAre("::/0 via 2001:db8:1::1 (driver)"));
    EXPECT_EQ(DriverAddresses().size(), 2u);
}

TEST_F(IpFailureTest, RowThatCouldNotBeDeletedGoesAtTheNextLinkDown)
{
    struct Case
    {
        const char* name;
        Operation operation;
    };
    const Case cases[] = {
        {"address", Operation::DeleteAddress},
        {"route", Operation::DeleteRoute},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetDualStack();
        MPIP_ApplyIpSettings(adapter_);
        sim::net::FailNext(c.operation, 1, STATUS_ACCESS_DENIED);

        MPIP_RemoveIpSettings(adapter_);
        // Dual stack gives two addresses and two routes. Three go, and the row whose deletion
        // failed must stay remembered so that the second remove can try it again.
        EXPECT_EQ(DriverAddresses().size() + DriverRoutes().size(), 1u) << "the failed one is still there";

        MPIP_RemoveIpSettings(adapter_);
        EXPECT_THAT(DriverAddresses(), IsEmpty());
        EXPECT_THAT(DriverRoutes(), IsEmpty());
    }
}

TEST_F(IpFailureTest, StaleRowThatCouldNotBeDeletedOnApplyIsStillRemovedAtLinkDown)
{
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0");
    MPIP_ApplyIpSettings(adapter_);
    SetIpv4("203.0.113.5", "203.0.113.1", "255.255.255.0");
    sim::net::FailNext(Operation::DeleteAddress, 1, STATUS_ACCESS_DENIED);
    sim::net::FailNext(Operation::DeleteRoute, 1, STATUS_ACCESS_DENIED);

    MPIP_ApplyIpSettings(adapter_);
    // The old and the new row of each kind now exist together. Both must be remembered, or the
    // remove below would leave the old ones behind.
    EXPECT_EQ(DriverAddresses().size(), 2u);
    EXPECT_EQ(DriverRoutes().size(), 2u);

    MPIP_RemoveIpSettings(adapter_);
    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

// Stale rows whose deletion keeps failing fill the table of remembered rows; a row that cannot be
// remembered is not left behind untracked.
TEST_F(IpFailureTest, RowThatCannotBeRememberedIsDeletedAtOnce)
{
    char address[16];
    for (ULONG n = 1; n <= kMpOwnedIpRows; ++n)
    {
        SCOPED_TRACE(n);
        snprintf(address, sizeof(address), "192.0.2.%u", (unsigned)(100 + n));
        SetIpv4(address, "192.0.2.1", "255.255.255.0"); // one default route all along
        // Pass n finds n - 1 stale addresses and makes each deletion fail, so all of them keep
        // their slots. In pass 8 the seven failures are used up by the stale rows, and the
        // deletion of the new address, for which no slot is left, succeeds.
        if (n > 1)
            sim::net::FailNext(Operation::DeleteAddress, n - 1, STATUS_ACCESS_DENIED);
        MPIP_ApplyIpSettings(adapter_);
    }
    // One slot holds the route, seven the addresses; the eighth address went again at once.
    EXPECT_EQ(DriverAddresses().size(), kMpOwnedIpRows - 1);
    // Counts every IPv4 address on the interface, whoever created it, so an address left behind
    // untracked would show here.
    EXPECT_EQ(sim::net::Addresses(luid_, AF_INET).size(), kMpOwnedIpRows - 1);
    EXPECT_THAT(DriverRoutes(), ElementsAre("0.0.0.0/0 via 192.0.2.1 (driver)"));

    MPIP_RemoveIpSettings(adapter_);
    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
}

// No failure is injected: 200 exceeds the 128 bits of an IPv6 address and the stack itself refuses
// it. The driver still spends all four tries and then creates the IPv6 default route, which,
// unlike the IPv4 one, does not depend on its address.
TEST_F(IpFailureTest, OutOfRangeIpv6PrefixIsRefusedByTheStackAndTraced)
{
    SetIpv6("2001:db8:1::10", "2001:db8:1::1", 200);

    MPIP_ApplyIpSettings(adapter_);

    const std::vector<Call> creates = sim::net::Calls(Function::CreateUnicastIpAddressEntry);
    ASSERT_EQ(creates.size(), 4u);
    EXPECT_EQ(creates[0].prefixLength, 200) << "passed on as received";
    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), ElementsAre("::/0 via 2001:db8:1::1 (driver)"));
}

} // namespace
} // namespace mpip
