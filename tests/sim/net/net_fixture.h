// Shared fixture of the IP stack tests: a fresh stack (and registry) per test, an interface of
// the kind the network driver brings, and row builders.
#pragma once

#include <gtest/gtest.h>

#include <netioapi.h>

#include "sim/kernel/registry.h"
#include "sim/net/iphlp.h"

namespace sim::net::testing {

// {5A4D1C2B-0E3F-4A1B-9C8D-7E6F5A4B3C2D}
inline constexpr GUID kWwanGuid = {0x5a4d1c2b, 0x0e3f, 0x4a1b, {0x9c, 0x8d, 0x7e, 0x6f, 0x5a, 0x4b, 0x3c, 0x2d}};
inline constexpr NET_IFINDEX kWwanIndex = 12;

inline Interface WwanInterface() { return Interface{MakeLuid(kIfTypeWwanPp, 3), kWwanGuid, kWwanIndex}; }

inline MIB_UNICASTIPADDRESS_ROW AddressRow(NET_LUID luid, const char* address, UINT8 prefixLength)
{
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid;
    row.Address = IpAddress(address);
    row.OnLinkPrefixLength = prefixLength;
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    return row;
}

// nextHop nullptr: on-link (the unspecified address of the destination's family).
inline MIB_IPFORWARD_ROW2 RouteRow(NET_LUID luid, const char* destination, UINT8 prefixLength, const char* nextHop)
{
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid;
    row.DestinationPrefix.Prefix = IpAddress(destination);
    row.DestinationPrefix.PrefixLength = prefixLength;
    if (nextHop)
        row.NextHop = IpAddress(nextHop);
    else
        row.NextHop.si_family = row.DestinationPrefix.Prefix.si_family;
    return row;
}

// The rows of an interface as text, in table order.
inline std::vector<std::string> AddressTexts(NET_LUID luid, ADDRESS_FAMILY family = AF_UNSPEC)
{
    std::vector<std::string> texts;
    for (const AddressEntry& e : Addresses(luid, family))
        texts.push_back(Describe(e));
    return texts;
}
inline std::vector<std::string> RouteTexts(NET_LUID luid, ADDRESS_FAMILY family = AF_UNSPEC)
{
    std::vector<std::string> texts;
    for (const RouteEntry& e : Routes(luid, family))
        texts.push_back(Describe(e));
    return texts;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::registry::Reset();
        Reset();
        AddInterface(WwanInterface());
        ClearCalls();
    }
    void TearDown() override { Reset(); }

    const NET_LUID wwan_ = WwanInterface().luid;
};

} // namespace sim::net::testing
