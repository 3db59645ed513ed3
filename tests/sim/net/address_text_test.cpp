// Addresses as text, for the machine's own use and for tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/net/iphlp.h"

namespace sim::net {
namespace {

// Checks the conversion between address text and SOCKADDR_INET in both directions, and the
// comparison of two addresses. Text is parsed by IpAddress, which picks the family from the text,
// or by Ipv4 and Ipv6, which throw on malformed input. ToString gives back the shortened
// lower-case form.
TEST(AddressText, ParsesAndPrintsBothFamilies)
{
    struct Case {
        const char* text;
        ADDRESS_FAMILY family;
        const char* printed;
    };
    const Case cases[] = {
        {"192.0.2.1", AF_INET, "192.0.2.1"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"::", AF_INET6, "::"},
        {"::1", AF_INET6, "::1"},
        {"fe80::", AF_INET6, "fe80::"},
        {"2001:db8:0:0:0:0:0:53", AF_INET6, "2001:db8::53"},
        {"2001:DB8::1:0:0:1", AF_INET6, "2001:db8::1:0:0:1"}, // the first of equal zero runs
        {"2001:db8:0:1:1:1:1:1", AF_INET6, "2001:db8:0:1:1:1:1:1"}, // a single zero group stays
        {"1:2:3:4:5:6:7:8", AF_INET6, "1:2:3:4:5:6:7:8"},
        {"ff00::", AF_INET6, "ff00::"},
    };
    for (const Case& c : cases)
    {
        const SOCKADDR_INET address = IpAddress(c.text);
        EXPECT_EQ(address.si_family, c.family) << c.text;
        EXPECT_EQ(ToString(address), c.printed) << c.text;
        // Parsing the printed form must lead back to the same address, so shortening loses
        // nothing.
        EXPECT_TRUE(SameAddress(address, IpAddress(c.printed))) << c.text;
    }
}

TEST(AddressText, KeepsTheBytesInNetworkOrder)
{
    const SOCKADDR_INET v4 = Ipv4("192.0.2.1");
    EXPECT_EQ(v4.Ipv4.sin_addr.S_un.S_un_b.s_b1, 192);
    EXPECT_EQ(v4.Ipv4.sin_addr.S_un.S_un_b.s_b4, 1);
    const SOCKADDR_INET v6 = Ipv6("2001:db8::53");
    // The first group, 2001, is stored high byte first, as 0x20 and then 0x01.
    EXPECT_EQ(v6.Ipv6.sin6_addr.u.Byte[0], 0x20);
    EXPECT_EQ(v6.Ipv6.sin6_addr.u.Byte[1], 0x01);
    EXPECT_EQ(v6.Ipv6.sin6_addr.u.Byte[15], 0x53);
}

TEST(AddressText, RefusesMalformedText)
{
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.x", "1..2.3", "01234.0.0.1"})
        EXPECT_THROW(Ipv4(text), std::invalid_argument) << text;
    // In "1:2:3:4:5:6:7::8" the eight groups already fill the address, which leaves the double
    // colon no zero group to stand for.
    for (const char* text : {"", ":", "1:2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8",
                             "1:", "g::", ":::"})
        EXPECT_THROW(Ipv6(text), std::invalid_argument) << text;
    EXPECT_THROW(Ipv4(nullptr), std::invalid_argument);
}

TEST(AddressText, SameAddressIgnoresPortScopeAndFlow)
{
    SOCKADDR_INET a = Ipv6("fe80::1");
    SOCKADDR_INET b = a;
    b.Ipv6.sin6_port = 53;
    b.Ipv6.sin6_scope_id = 12;
    b.Ipv6.sin6_flowinfo = 7;
    EXPECT_TRUE(SameAddress(a, b));
    EXPECT_FALSE(SameAddress(a, Ipv6("fe80::2")));
    // Both addresses are all zero bits, so only the family tells them apart.
    EXPECT_FALSE(SameAddress(Ipv4("0.0.0.0"), Ipv6("::")));
}

} // namespace
} // namespace sim::net
