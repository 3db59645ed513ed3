// Interfaces: adding and removing them, and their TCP/IP parameters keys in the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/kernel/registry.h"
#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using InterfaceTest = NetTest;

// Exercises the stack's interface list and the registry keys tied to it. Each fixture test starts
// with the loopback interface and one WWAN interface whose keys already exist, so tests write
// values under the paths from InterfaceKeyPath and read them back through NameServer or
// InterfaceValue. The GUID links the two sides: it names the keys, while the LUID and index
// identify the interface in the stack.
TEST_F(InterfaceTest, AnInterfaceNeedsAFreshLuidAndIndex)
{
    struct Case {
        const char* name;
        Interface interface;
    };
    // Each row breaks one rule and is otherwise acceptable: index 40 and Ethernet LUID 1 stay free
    // throughout, because no row is ever added.
    const Case cases[] = {
        {"zero LUID", {NET_LUID{}, GUID{}, 40}},
        {"zero index", {MakeLuid(kIfTypeEthernet, 1), GUID{}, 0}},
        {"LUID in use", {WwanInterface().luid, GUID{}, 40}},
        {"index in use", {MakeLuid(kIfTypeEthernet, 1), GUID{}, kWwanIndex}},
        {"loopback's index", {MakeLuid(kIfTypeEthernet, 1), GUID{}, LoopbackInterface().index}},
    };
    for (const Case& c : cases)
        EXPECT_THROW(AddInterface(c.interface), std::invalid_argument) << c.name;
    // Loopback and the WWAN interface: a refused interface leaves nothing behind in the list.
    EXPECT_EQ(Interfaces().size(), 2u);
}

TEST(MakeLuid, FillsTheTypeAndIndexFields)
{
    const NET_LUID luid = MakeLuid(kIfTypeWwanPp, 3);
    EXPECT_EQ(luid.Info.IfType, kIfTypeWwanPp);
    EXPECT_EQ(luid.Info.NetLuidIndex, 3u);
    EXPECT_EQ(luid.Info.Reserved, 0u);
    // The type fills bits 48 to 63 and the index bits 24 to 47: 243 is 0xf3, and 3 << 24 is
    // 0x03000000.
    EXPECT_EQ(luid.Value, 0x00f3000003000000ull);
}

TEST(InterfaceKeyPath, NamesTheTcpipAndTcpip6InterfaceKeys)
{
    EXPECT_EQ(GuidText(kWwanGuid), u"{5A4D1C2B-0E3F-4A1B-9C8D-7E6F5A4B3C2D}");
    EXPECT_EQ(InterfaceKeyPath(kWwanGuid, AF_INET),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
              u"{5A4D1C2B-0E3F-4A1B-9C8D-7E6F5A4B3C2D}");
    EXPECT_EQ(InterfaceKeyPath(kWwanGuid, AF_INET6),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\"
              u"{5A4D1C2B-0E3F-4A1B-9C8D-7E6F5A4B3C2D}");
    // The path depends on one concrete family, so AF_UNSPEC has no answer and throws.
    EXPECT_THROW(InterfaceKeyPath(kWwanGuid, AF_UNSPEC), std::invalid_argument);
}

TEST_F(InterfaceTest, AddingAnInterfaceCreatesItsKeysUnderTheServicesKey)
{
    for (ADDRESS_FAMILY family : {AF_INET, AF_INET6})
        EXPECT_TRUE(sim::registry::KeyExists(InterfaceKeyPath(kWwanGuid, family))) << family;
    // The path relative to the services key, as a driver writes it, reaches the same key.
    std::u16string relative = u"Tcpip\\Parameters\\Interfaces\\" + GuidText(kWwanGuid);
    EXPECT_TRUE(sim::registry::KeyExists(std::u16string(sim::registry::kServices) + u"\\" + relative));

    // Without a GUID the interface has no keys; removing an interface leaves its keys.
    AddInterface(Interface{MakeLuid(kIfTypeEthernet, 1), GUID{}, 40});
    EXPECT_EQ(sim::registry::SubKeyNames(std::u16string(sim::registry::kServices) + u"\\Tcpip\\Parameters\\Interfaces"),
              std::vector<std::u16string>{GuidText(kWwanGuid)});
    ASSERT_TRUE(RemoveInterface(wwan_));
    EXPECT_TRUE(sim::registry::KeyExists(InterfaceKeyPath(kWwanGuid, AF_INET)));
}

TEST_F(InterfaceTest, ReadsNameServerPerFamily)
{
    const std::u16string v4 = InterfaceKeyPath(kWwanGuid, AF_INET);
    const std::u16string v6 = InterfaceKeyPath(kWwanGuid, AF_INET6);
    // The key exists but the value does not. That gives nullopt, which a caller can tell from an
    // empty string.
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET), std::nullopt);

    // As a driver writes it: the text with its terminating NUL.
    const char16_t text[] = u"192.0.2.1 198.51.100.2";
    // 22 characters and the NUL make 46 bytes; NameServer has to drop the NUL from what it
    // returns.
    ASSERT_EQ(sim::registry::SetValue(v4, u"NameServer", REG_SZ, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET), "192.0.2.1 198.51.100.2");
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET6), std::nullopt);

    // The empty value is a single NUL.
    const char16_t empty[] = u"";
    ASSERT_EQ(sim::registry::SetValue(v6, u"NameServer", REG_SZ, empty, sizeof(empty)), STATUS_SUCCESS);
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET6), "");
    // InterfaceValue hands back the stored type and bytes untouched, here the two zero bytes of
    // the NUL that NameServer turns into an empty string.
    std::optional<RegistryValue> raw = InterfaceValue(kWwanGuid, AF_INET6, u"NameServer");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, (ULONG)REG_SZ);
    EXPECT_EQ(raw->data, (std::vector<UCHAR>{0, 0}));

    // Not a string: no name servers.
    ASSERT_EQ(sim::registry::SetDword(v4, u"NameServer", 1), STATUS_SUCCESS);
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET), std::nullopt);
}

} // namespace
} // namespace sim::net::testing
