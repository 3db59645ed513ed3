// The "NameServer" values under the interface's Tcpip and Tcpip6 keys: the text of each family's
// servers, the exact registry bytes, emptying, and the cases where nothing may be written.
#include "ip_fixture.h"

#include "sim/kernel/verifier.h"

namespace mpip
{
namespace
{

using sim::registry::Operation;

class DnsTest : public IpTest
{
  protected:
    // UTF-16LE bytes of the text and its NUL, as the value must hold them.
    static std::vector<UCHAR> Utf16z(const std::string& text)
    {
        // Widens ASCII text byte by byte: the text 1. gives 31 00 2E 00 and then the NUL's 00 00,
        // and empty text gives the two NUL bytes alone.
        std::vector<UCHAR> bytes;
        for (char c : text)
        {
            bytes.push_back((UCHAR)c);
            bytes.push_back(0);
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }
    // Empty text still demands a value: a REG_SZ holding just its NUL, which is not the same as a
    // missing value. A failed ASSERT_TRUE leaves this helper before the value is dereferenced, but
    // the calling test goes on.
    static void ExpectValue(ADDRESS_FAMILY family, const std::string& text)
    {
        std::optional<sim::net::RegistryValue> value = NameServerValue(family);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, (ULONG)REG_SZ);
        EXPECT_EQ(value->data, Utf16z(text));
    }
};

TEST_F(DnsTest, Ipv4ServersBecomeTheirText)
{
    struct Case
    {
        const char* dns1;
        const char* dns2;
        const char* text;
    };
    const Case cases[] = {
        {"192.0.2.1", "198.51.100.2", "192.0.2.1 198.51.100.2"},
        {"192.0.2.1", nullptr, "192.0.2.1"},
        {nullptr, "198.51.100.2", "198.51.100.2"}, // the second server alone is still a server
        {"255.255.255.255", "10.0.0.1", "255.255.255.255 10.0.0.1"},
        {nullptr, nullptr, ""}, // no server: an earlier session's are not kept
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The old server is put back for each case, so a write that did nothing would fail the
        // comparison; this is what gives the case without servers its meaning.
        PresetNameServer(AF_INET, u"203.0.113.53");
        SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", c.dns1, c.dns2);
        EXPECT_EQ(MPIP_WriteIpv4NameServer(adapter_), STATUS_SUCCESS);
        ExpectValue(AF_INET, c.text);
        EXPECT_EQ(NameServer(AF_INET6), std::nullopt) << "only the Tcpip key is written";
    }
}

TEST_F(DnsTest, Ipv6ServersAreWrittenAsEightPlainGroups)
{
    struct Case
    {
        const char* dns1;
        const char* dns2;
        const char* text;
    };
    const Case cases[] = {
        {"2001:db8::53", nullptr, "2001:db8:0:0:0:0:0:53"},
        {"2001:db8::53", "2001:db8:ffff:1::abcd", "2001:db8:0:0:0:0:0:53 2001:db8:ffff:1:0:0:0:abcd"},
        {"2001:db8::53", "::ffff:c000:201", "2001:db8:0:0:0:0:0:53 0:0:0:0:0:ffff:c000:201"},
        {nullptr, "fd00::1", "fd00:0:0:0:0:0:0:1"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Nothing is preset here, so the cases depend on their order: the last one has to empty
        // the fd00 address that the case before it wrote.
        SetIpv6("2001:db8:1::10", "2001:db8:1::1", 64, c.dns1, c.dns2);
        EXPECT_EQ(MPIP_WriteIpv6NameServer(adapter_), STATUS_SUCCESS);
        ExpectValue(AF_INET6, c.text);
    }
}

TEST_F(DnsTest, TextBufferHoldsTheLastWrittenText)
{
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.1", "198.51.100.2");
    MPIP_WriteIpv4NameServer(adapter_);
    // The second text has 8 characters against 22 in the first, so leftovers of the longer one
    // would show if the shorter were not ended properly.
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "10.1.1.1", nullptr);
    MPIP_WriteIpv4NameServer(adapter_);
    EXPECT_STREQ(adapter_->NameServerTextV4, "10.1.1.1");
    EXPECT_EQ(adapter_->NameServerTextV4[sizeof("192.0.2.1 198.51.100.2")], 0) << "zeroed before each use";
}

TEST_F(DnsTest, ConnectWritesTheValidFamiliesOnly)
{
    PresetNameServer(AF_INET6, u"2001:db8::99");
    // Just IPv4 gets settings. The combined call skips IPv6 and still reports success, while the
    // IPv6 writer called directly reports STATUS_UNSUCCESSFUL; in both cases the preset value
    // survives.
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.1", nullptr);

    EXPECT_EQ(MPIP_WriteNameServers(adapter_), STATUS_SUCCESS);

    EXPECT_EQ(NameServer(AF_INET), "192.0.2.1");
    EXPECT_EQ(NameServer(AF_INET6), "2001:db8::99") << "IPv6 is not up: its value is the connect path's to clear";
    EXPECT_EQ(MPIP_WriteIpv6NameServer(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NameServer(AF_INET6), "2001:db8::99");
}

TEST_F(DnsTest, NothingIsWrittenWithoutNdis620OrOutsideIpMode)
{
    struct Case
    {
        const char* name;
        BOOLEAN ndis620;
        UCHAR rawIp;
    };
    // Each case switches off one of the two conditions and leaves the other on, so either alone
    // must stop the write. Both families have settings, which rules out missing addresses as the
    // cause.
    const Case cases[] = {
        {"NDIS 6.0", FALSE, 1},
        {"Ethernet mode", TRUE, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_Mp.Ndis620Available = c.ndis620;
        adapter_->RawIpGranted = c.rawIp;
        SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.1", nullptr);
        SetIpv6("2001:db8:1::10", "2001:db8:1::1", 64, "2001:db8::53", nullptr);

        EXPECT_EQ(MPIP_WriteNameServers(adapter_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(NameServer(AF_INET), std::nullopt);
        EXPECT_EQ(NameServer(AF_INET6), std::nullopt);
    }
}

TEST_F(DnsTest, ClearEmptiesTheFamiliesAsked)
{
    struct Case
    {
        ULONG family;
        bool v4Empty;
        bool v6Empty;
    };
    // A family argument of 5 matches none of the named values: nothing is emptied, yet the call
    // succeeds.
    const Case cases[] = {
        {kMpIpFamilyBoth, true, true},
        {kMpIpFamilyV4, true, false},
        {kMpIpFamilyV6, false, true},
        {5, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.family);
        PresetNameServer(AF_INET, u"192.0.2.1");
        PresetNameServer(AF_INET6, u"2001:db8::53");

        EXPECT_EQ(MPIP_ClearNameServer(adapter_, c.family), STATUS_SUCCESS);

        if (c.v4Empty)
            ExpectValue(AF_INET, "");
        else
            EXPECT_EQ(NameServer(AF_INET), "192.0.2.1");
        if (c.v6Empty)
            ExpectValue(AF_INET6, "");
        else
            EXPECT_EQ(NameServer(AF_INET6), "2001:db8::53");
    }
}

TEST_F(DnsTest, AdapterWithoutKeyPathsWritesNothing)
{
    struct Case
    {
        const char* name;
        bool terminated;
    };
    const Case cases[] = {
        {"no NetCfgInstanceId", true},
        {"a path without its terminator", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (PUNICODE_STRING key : {&adapter_->TcpipInterfaceKey, &adapter_->Tcpip6InterfaceKey})
        {
            DropKeyPath(key);
            if (!c.terminated)
            {
                // With Length equal to MaximumLength the buffer has no room for a NUL after the
                // text. Such a path has to be treated like a missing one, since reading it as a
                // terminated string would run past its end.
                SetKeyPath(key, u"Tcpip\\Parameters\\Interfaces\\x");
                key->MaximumLength = key->Length; // the buffer ends with the text
            }
        }
        SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.1", nullptr);
        SetIpv6("2001:db8:1::10", "2001:db8:1::1", 64, "2001:db8::53", nullptr);

        EXPECT_EQ(MPIP_WriteIpv4NameServer(adapter_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(MPIP_WriteIpv6NameServer(adapter_), STATUS_UNSUCCESSFUL);
        // The combined write and the clear succeed although both single writes were refused, so
        // their status does not tell whether anything was written.
        EXPECT_EQ(MPIP_WriteNameServers(adapter_), STATUS_SUCCESS);
        EXPECT_EQ(MPIP_ClearNameServer(adapter_, kMpIpFamilyBoth), STATUS_SUCCESS);
        EXPECT_EQ(NameServer(AF_INET), std::nullopt);
        EXPECT_EQ(NameServer(AF_INET6), std::nullopt);
        // This is the unterminated path in full, under the Services key, where a write that used
        // it would have left a key behind.
        EXPECT_FALSE(sim::registry::KeyExists(
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\x"));
        for (PUNICODE_STRING key : {&adapter_->TcpipInterfaceKey, &adapter_->Tcpip6InterfaceKey})
            key->MaximumLength = (USHORT)kMpTcpipKeyPathSize;
    }
}

TEST_F(DnsTest, RegistryRefusalIsReturned)
{
    PresetNameServer(AF_INET, u"192.0.2.99");
    // Refuses just the setting of NameServer, so keys can still be opened and the error must come
    // from the write itself. It is installed after the preset, which could otherwise be refused as
    // well.
    sim::registry::SetOperationHook([](Operation op, std::u16string_view, std::u16string_view value) {
        return op == Operation::SetValue && value == u"NameServer" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    });
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.1", nullptr);
    SetIpv6("2001:db8:1::10", "2001:db8:1::1", 64, nullptr, nullptr);

    EXPECT_EQ(MPIP_WriteIpv4NameServer(adapter_), STATUS_ACCESS_DENIED);
    EXPECT_EQ(MPIP_WriteIpv6NameServer(adapter_), STATUS_ACCESS_DENIED) << "the empty value fails alike";
    EXPECT_EQ(MPIP_ClearNameServer(adapter_, kMpIpFamilyV4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(MPIP_WriteNameServers(adapter_), STATUS_SUCCESS) << "no caller acts on a write's failure";
    sim::registry::SetOperationHook(nullptr);
    EXPECT_EQ(NameServer(AF_INET), "192.0.2.99");
}

TEST_F(DnsTest, ConversionWithoutMemoryIsReportedAndLeavesTheValue)
{
    // A UTF-16 copy that cannot be allocated: the old value stays, the write reports failure.
    PresetNameServer(AF_INET, u"192.0.2.99");
    SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0", "192.0.2.1", nullptr);
    // Armed after the preset and the settings, so that the one failure falls on the write under
    // test. The result is STATUS_UNSUCCESSFUL, not a status naming the memory shortage.
    sim::verifier::FailAllocationsWithTag(sim::pool::MakeTag("Ustr"), 1);
    EXPECT_EQ(MPIP_WriteIpv4NameServer(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NameServer(AF_INET), "192.0.2.99");
}

} // namespace
} // namespace mpip
