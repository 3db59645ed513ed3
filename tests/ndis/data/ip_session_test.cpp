// A session's whole IP configuration as the connect path makes it, per family: the DNS values of
// the down family cleared, the servers written, addresses and default routes applied; then the
// link goes down and only the driver's rows leave the interface.
#include "ip_fixture.h"

namespace mpip
{
namespace
{

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct SessionCase
{
    const char* name;
    bool v4;
    bool v6;
    std::vector<std::string> addresses;
    std::vector<std::string> routes;
    std::optional<std::string> nameServer4;
    std::optional<std::string> nameServer6;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class IpSessionTest : public IpTest, public ::testing::WithParamInterface<SessionCase>
{
  protected:
    // The connect path's calls into the IP configuration, in its order.
    void Connect(bool v4, bool v6)
    {
        if (!v4)
            MPIP_ClearNameServer(adapter_, kMpIpFamilyV4);
        if (!v6)
            MPIP_ClearNameServer(adapter_, kMpIpFamilyV6);
        EXPECT_EQ(MPIP_WriteNameServers(adapter_), STATUS_SUCCESS);
        MPIP_ApplyIpSettings(adapter_);
    }
};

TEST_P(IpSessionTest, ConnectConfiguresTheFamiliesUpAndLinkDownTakesOnlyTheDriversRows)
{
    const SessionCase& c = GetParam();
    // An earlier session's servers, and a static address someone else keeps on the interface.
    PresetNameServer(AF_INET, u"203.0.113.53");
    PresetNameServer(AF_INET6, u"2001:db8:dead::53");
    ASSERT_EQ(sim::net::AddSystemAddress(luid_, sim::net::Ipv4("198.51.100.7"), 24), STATUS_SUCCESS);
    const std::vector<std::string> foreignAddresses = AddressTexts(), foreignRoutes = RouteTexts();
    if (c.v4)
        SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.53", "198.51.100.53");
    if (c.v6)
        SetIpv6("2001:db8:1::10", "2001:db8:1::1", 0, "2001:db8::53", nullptr);

    Connect(c.v4, c.v6);

    EXPECT_THAT(DriverAddresses(), ElementsAreArray(c.addresses));
    EXPECT_THAT(DriverRoutes(), ElementsAreArray(c.routes));
    EXPECT_EQ(NameServer(AF_INET), c.nameServer4);
    EXPECT_EQ(NameServer(AF_INET6), c.nameServer6);
    ExpectTablesFreed();

    InterlockedExchange(&adapter_->Disconnected, 1);
    MPIP_RemoveIpSettings(adapter_);

    EXPECT_THAT(DriverAddresses(), IsEmpty());
    EXPECT_THAT(DriverRoutes(), IsEmpty());
    EXPECT_EQ(AddressTexts(), foreignAddresses);
    EXPECT_EQ(RouteTexts(), foreignRoutes);
}

INSTANTIATE_TEST_SUITE_P(
    Families, IpSessionTest,
    ::testing::Values(
        SessionCase{"Ipv4", true, false, {"192.0.2.10/24 (driver)"}, {"0.0.0.0/0 via 192.0.2.1 (driver)"},
                    "192.0.2.53 198.51.100.53", ""},
        SessionCase{"Ipv6", false, true, {"2001:db8:1::10/64 (driver)"}, {"::/0 via 2001:db8:1::1 (driver)"}, "",
                    "2001:db8:0:0:0:0:0:53"},
        SessionCase{"DualStack",
                    true,
                    true,
                    {"192.0.2.10/24 (driver)", "2001:db8:1::10/64 (driver)"},
                    {"0.0.0.0/0 via 192.0.2.1 (driver)", "::/0 via 2001:db8:1::1 (driver)"},
                    "192.0.2.53 198.51.100.53",
                    "2001:db8:0:0:0:0:0:53"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace mpip
