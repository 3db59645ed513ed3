// Fixture of the IP configuration tests: a connected WWAN adapter on NDIS 6.20 in IP mode, its
// interface in the machine's IP stack (with the rows the stack keeps there itself), its Tcpip and
// Tcpip6 interface key paths, and setters for the runtime settings as the control plane stores
// them.
#pragma once

#include "data_fixture.h"

#include <gmock/gmock.h>
#include <netioapi.h>

#include <string>
#include <vector>

#include "ndis/data/mpusb.h"
#include "sim/kernel/registry.h"
#include "sim/net/iphlp.h"

namespace mpip
{

using sim::net::AddressEntry;
using sim::net::Creator;
using sim::net::RouteEntry;

// {3C2B1A09-8F7E-4D6C-B5A4-93827160F5E4}
inline constexpr GUID kInstanceGuid = {0x3c2b1a09, 0x8f7e, 0x4d6c, {0xb5, 0xa4, 0x93, 0x82, 0x71, 0x60, 0xf5, 0xe4}};
inline constexpr NET_IFINDEX kInterfaceIndex = 17;

class IpTest : public mpdata::DataTest
{
  protected:
    IpTest()
    {
        g_Mp.Ndis620Available = TRUE;
        sim::net::AddInterface(sim::net::Interface{luid_, kInstanceGuid, kInterfaceIndex});
        mpdata::AdapterShape shape;
        shape.link = false;
        adapter_ = MakeAdapter(nullptr, shape);
        adapter_->Medium = NdisMediumWirelessWan;
        adapter_->NetLuid = luid_;
        adapter_->RawIpGranted = 1;
        // The connect path cleared the mark before it applies.
        InterlockedExchange(&adapter_->Disconnected, 0);
        const std::u16string id = sim::net::GuidText(kInstanceGuid);
        SetKeyPath(&adapter_->TcpipInterfaceKey, u"Tcpip\\Parameters\\Interfaces\\" + id);
        SetKeyPath(&adapter_->Tcpip6InterfaceKey, u"Tcpip6\\Parameters\\Interfaces\\" + id);
        sim::net::ClearCalls();
    }
    ~IpTest() override { sim::registry::SetOperationHook(nullptr); }

    // A key path as the core builds it: a 1024-byte pool buffer (tag "VTDM") holding the text
    // and its terminator; the adapter frees it.
    static void SetKeyPath(PUNICODE_STRING path, const std::u16string& text)
    {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kMpTcpipKeyPathSize, kMpTagGeneral));
        RtlZeroMemory(buffer, kMpTcpipKeyPathSize);
        memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        path->Buffer = buffer;
        path->Length = (USHORT)(text.size() * sizeof(WCHAR));
        path->MaximumLength = (USHORT)kMpTcpipKeyPathSize;
    }
    static void DropKeyPath(PUNICODE_STRING path)
    {
        if (path->Buffer != nullptr)
            ExFreePoolWithTag(path->Buffer, kMpTagGeneral);
        RtlZeroMemory(path, sizeof(*path));
    }

    static void Copy(UCHAR* out, const char* text, ADDRESS_FAMILY family)
    {
        if (text == nullptr)
        {
            memset(out, 0, family == AF_INET ? 4 : 16);
            return;
        }
        SOCKADDR_INET a = family == AF_INET ? sim::net::Ipv4(text) : sim::net::Ipv6(text);
        if (family == AF_INET)
            memcpy(out, &a.Ipv4.sin_addr, 4);
        else
            memcpy(out, a.Ipv6.sin6_addr.u.Byte, 16);
    }

    // The IPv4 runtime settings (nullptr: all-zero field).
    void SetIpv4(const char* address, const char* gateway, const char* mask, const char* dns1 = nullptr,
                 const char* dns2 = nullptr)
    {
        adapter_->Ipv4.Valid = 1;
        Copy(adapter_->Ipv4.Address, address, AF_INET);
        Copy(adapter_->Ipv4.Gateway, gateway, AF_INET);
        Copy(adapter_->Ipv4.SubnetMask, mask, AF_INET);
        Copy(adapter_->Ipv4.Dns1, dns1, AF_INET);
        Copy(adapter_->Ipv4.Dns2, dns2, AF_INET);
    }
    void SetIpv6(const char* address, const char* gateway, UCHAR prefixLength, const char* dns1 = nullptr,
                 const char* dns2 = nullptr)
    {
        adapter_->Ipv6.Valid = 1;
        Copy(adapter_->Ipv6.Address, address, AF_INET6);
        Copy(adapter_->Ipv6.Gateway, gateway, AF_INET6);
        adapter_->Ipv6.PrefixLength = prefixLength;
        Copy(adapter_->Ipv6.Dns1, dns1, AF_INET6);
        Copy(adapter_->Ipv6.Dns2, dns2, AF_INET6);
    }
    void SetDualStack()
    {
        SetIpv4("192.0.2.10", "192.0.2.1", "255.255.255.0");
        SetIpv6("2001:db8:1::10", "2001:db8:1::1", 64);
    }
    void ClearIpv4() { RtlZeroMemory(&adapter_->Ipv4, sizeof(adapter_->Ipv4)); }
    void ClearIpv6() { RtlZeroMemory(&adapter_->Ipv6, sizeof(adapter_->Ipv6)); }

    // The interface's rows as text ("192.0.2.10/24 (driver)", "0.0.0.0/0 via 192.0.2.1 (system)").
    std::vector<std::string> AddressTexts(ADDRESS_FAMILY family = AF_UNSPEC) const
    {
        std::vector<std::string> texts;
        for (const AddressEntry& e : sim::net::Addresses(luid_, family))
            texts.push_back(sim::net::Describe(e));
        return texts;
    }
    std::vector<std::string> RouteTexts(ADDRESS_FAMILY family = AF_UNSPEC) const
    {
        std::vector<std::string> texts;
        for (const RouteEntry& e : sim::net::Routes(luid_, family))
            texts.push_back(sim::net::Describe(e));
        return texts;
    }
    // Only the rows a driver created.
    std::vector<std::string> DriverAddresses() const
    {
        std::vector<std::string> texts;
        for (const AddressEntry& e : sim::net::Addresses(luid_))
            if (e.creator == Creator::Driver)
                texts.push_back(sim::net::Describe(e));
        return texts;
    }
    std::vector<std::string> DriverRoutes() const
    {
        std::vector<std::string> texts;
        for (const RouteEntry& e : sim::net::Routes(luid_))
            if (e.creator == Creator::Driver)
                texts.push_back(sim::net::Describe(e));
        return texts;
    }
    size_t CallCount(sim::net::Function function) const { return sim::net::Calls(function).size(); }

    // Every table a read handed out was given back.
    static void ExpectTablesFreed()
    {
        size_t handedOut = 0;
        for (const sim::net::Call& c : sim::net::Calls())
            if ((c.function == sim::net::Function::GetUnicastIpAddressTable ||
                 c.function == sim::net::Function::GetIpForwardTable2) &&
                NT_SUCCESS(c.status))
                ++handedOut;
        size_t freed = 0;
        for (const sim::net::Call& c : sim::net::Calls(sim::net::Function::FreeMibTable))
            if (NT_SUCCESS(c.status))
                ++freed;
        EXPECT_EQ(freed, handedOut) << "every table read is freed once";
    }

    // "NameServer" under the interface key of the family: nullopt when missing.
    static std::optional<std::string> NameServer(ADDRESS_FAMILY family)
    {
        return sim::net::NameServer(kInstanceGuid, family);
    }
    static std::optional<sim::net::RegistryValue> NameServerValue(ADDRESS_FAMILY family)
    {
        return sim::net::InterfaceValue(kInstanceGuid, family, u"NameServer");
    }
    static void PresetNameServer(ADDRESS_FAMILY family, const std::u16string& text)
    {
        ASSERT_EQ(sim::registry::SetString(sim::net::InterfaceKeyPath(kInstanceGuid, family), u"NameServer", text),
                  STATUS_SUCCESS);
    }

    const NET_LUID luid_ = sim::net::MakeLuid(sim::net::kIfTypeWwanPp, 5);
    MiniportAdapter* adapter_ = nullptr;
};

} // namespace mpip
