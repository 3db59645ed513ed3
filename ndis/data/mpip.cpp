// IP configuration of a connected session: the interface's unicast addresses and default routes
// made equal to the modem's runtime settings, and the DNS servers written as "NameServer" under
// the interface's Tcpip and Tcpip6 parameters keys.
//
// The driver remembers every address and default route it creates (IpOwned) and never deletes a
// row it did not create: the stack's own link-local address and routes, and whatever an
// administrator put on the interface, stay. Apply and remove may run on different threads; a
// row created after the link went down is deleted again by its creator (see IP_SessionEnded).
#include <ndis.h>
#include <netioapi.h>
#include <ntstrsafe.h>

#include "../miniport/mptrace.h"
#include "mpusb.h"

namespace
{

constexpr ULONG kMpFileIp = kVtTraceFileNdisBase + 0x4E;

#define IP_TRACE(Adapter, Level, Format, ...)                                                                \
    MP_TRACE((Adapter), kMpFileIp, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kAddressCreateTries = 4;
constexpr ULONG kAddressRetryMicroseconds = 1000000; // 1 s after every failed try
constexpr UINT8 kIpv6DefaultOnLinkPrefix = 64;
constexpr ULONG kIpv4Bytes = 4;
constexpr ULONG kIpv6Bytes = 16;
constexpr ULONG kIpv6Groups = 8;
constexpr UCHAR kFamily4 = 4;
constexpr UCHAR kFamily6 = 6;
constexpr WCHAR kNameServerValue[] = u"NameServer";
constexpr WCHAR kEmptyNameServer[] = u"";          // one NUL: two bytes
constexpr USHORT kNameServerMaxBytes = 256 * sizeof(WCHAR); // the converted text's limit
static_assert(sizeof(kEmptyNameServer) == 2, "the empty value is a single NUL character");
static_assert(sizeof(((MiniportAdapter*)0)->NameServerTextV4) == 256, "256-byte IPv4 text buffer");
static_assert(sizeof(((MiniportAdapter*)0)->NameServerTextV6) == 256, "256-byte IPv6 text buffer");

// ---------------------------------------------------------------------------------------------
// Small helpers

// Addresses and routes are the driver's business only on NDIS 6.20 with the WirelessWan medium.
// Any IRQL.
BOOLEAN IP_Configurable(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(g_Mp.Ndis620Available && Adapter->Medium == NdisMediumWirelessWan);
}

// The session is up until the link-down indication sets the disconnected mark. A full barrier,
// so that a row recorded before the test is seen by a remove that set the mark. Any IRQL.
BOOLEAN IP_SessionUp(_In_ MiniportAdapter* Adapter)
{
    return (BOOLEAN)(InterlockedCompareExchange(&Adapter->Disconnected, 0, 0) == 0);
}

ADDRESS_FAMILY IP_AddressFamily(_In_ UCHAR Family)
{
    return Family == kFamily4 ? (ADDRESS_FAMILY)AF_INET : (ADDRESS_FAMILY)AF_INET6;
}

ULONG IP_FamilyBytes(_In_ UCHAR Family)
{
    return Family == kFamily4 ? kIpv4Bytes : kIpv6Bytes;
}

BOOLEAN IP_AllZero(_In_reads_bytes_(Count) const UCHAR* Bytes, _In_ ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i)
        if (Bytes[i] != 0)
            return FALSE;
    return TRUE;
}

// The address bytes of a socket address of the family; NULL when it is of another family (an
// on-link next hop may come as AF_UNSPEC).
const UCHAR* IP_SockaddrBytes(_In_ const SOCKADDR_INET& Address, _In_ UCHAR Family)
{
    if (Family == kFamily4)
        return Address.si_family == AF_INET ? reinterpret_cast<const UCHAR*>(&Address.Ipv4.sin_addr) : NULL;
    return Address.si_family == AF_INET6 ? Address.Ipv6.sin6_addr.u.Byte : NULL;
}

void IP_SetSockaddr(_Out_ SOCKADDR_INET* Address, _In_ UCHAR Family, _In_reads_bytes_opt_(16) const UCHAR* Bytes)
{
    RtlZeroMemory(Address, sizeof(*Address));
    Address->si_family = IP_AddressFamily(Family);
    if (Bytes == NULL)
        return;
    if (Family == kFamily4)
        RtlCopyMemory(&Address->Ipv4.sin_addr, Bytes, kIpv4Bytes);
    else
        RtlCopyMemory(Address->Ipv6.sin6_addr.u.Byte, Bytes, kIpv6Bytes);
}

// The address (or next hop) equals Bytes; a next hop of another family counts as all zero.
BOOLEAN IP_SockaddrEquals(_In_ const SOCKADDR_INET& Address, _In_ UCHAR Family, _In_reads_bytes_(16) const UCHAR* Bytes)
{
    const UCHAR* own = IP_SockaddrBytes(Address, Family);
    if (own == NULL)
        return IP_AllZero(Bytes, IP_FamilyBytes(Family));
    return (BOOLEAN)(RtlCompareMemory(own, Bytes, IP_FamilyBytes(Family)) == IP_FamilyBytes(Family));
}

// The number of bits set in the mask (a mask is counted, not read as a leading run).
UINT8 IP_MaskBits(_In_reads_bytes_(4) const UCHAR* Mask)
{
    UINT8 bits = 0;
    for (ULONG i = 0; i < kIpv4Bytes; ++i)
        for (UCHAR b = Mask[i]; b != 0; b = (UCHAR)(b & (b - 1)))
            ++bits;
    return bits;
}

// ---------------------------------------------------------------------------------------------
// The rows the driver created

// A row of IpOwned for the address or next hop given. Any IRQL.
MpOwnedIpRow IP_MakeRow(_In_ UCHAR Kind, _In_ UCHAR Family, _In_reads_bytes_(16) const UCHAR* Bytes)
{
    MpOwnedIpRow row = {};
    row.Kind = Kind;
    row.Family = Family;
    RtlCopyMemory(row.Bytes, Bytes, IP_FamilyBytes(Family));
    return row;
}

// Remembers a created row. FALSE when every slot is taken. Up to DISPATCH_LEVEL; takes IpOwnedLock.
BOOLEAN IP_Remember(_Inout_ MiniportAdapter* Adapter, _In_ const MpOwnedIpRow& Row)
{
    BOOLEAN stored = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->IpOwnedLock, &irql);
    for (ULONG i = 0; i < kMpOwnedIpRows && !stored; ++i)
    {
        if (Adapter->IpOwned[i].Kind != MpOwnedIpFree)
            continue;
        Adapter->IpOwned[i] = Row;
        stored = TRUE;
    }
    KeReleaseSpinLock(&Adapter->IpOwnedLock, irql);
    return stored;
}

// Takes the first remembered row of the kind and family (with these bytes, or any when Bytes is
// NULL) out of IpOwned, into Row when one is given: TRUE when there was one. Up to
// DISPATCH_LEVEL; takes IpOwnedLock.
BOOLEAN IP_TakeOwned(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Kind, _In_ UCHAR Family,
                     _In_reads_bytes_opt_(16) const UCHAR* Bytes, _Out_opt_ MpOwnedIpRow* Row = NULL)
{
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->IpOwnedLock, &irql);
    for (ULONG i = 0; i < kMpOwnedIpRows && !found; ++i)
    {
        MpOwnedIpRow& slot = Adapter->IpOwned[i];
        if (slot.Kind != Kind || slot.Family != Family ||
            (Bytes != NULL && RtlCompareMemory(slot.Bytes, Bytes, IP_FamilyBytes(Family)) != IP_FamilyBytes(Family)))
            continue;
        if (Row != NULL)
            *Row = slot;
        slot.Kind = MpOwnedIpFree;
        found = TRUE;
    }
    KeReleaseSpinLock(&Adapter->IpOwnedLock, irql);
    return found;
}

// Deletes one of the driver's rows from the stack; a row the stack no longer has counts as
// deleted. The caller has taken the row out of IpOwned and puts it back on a failure.
// PASSIVE_LEVEL.
NTSTATUS IP_DeleteRow(_In_ MiniportAdapter* Adapter, _In_ const MpOwnedIpRow& Row)
{
    NTSTATUS status;
    if (Row.Kind == MpOwnedIpAddress)
    {
        MIB_UNICASTIPADDRESS_ROW address;
        InitializeUnicastIpAddressEntry(&address);
        address.InterfaceLuid = Adapter->NetLuid;
        IP_SetSockaddr(&address.Address, Row.Family, Row.Bytes);
        status = DeleteUnicastIpAddressEntry(&address);
    }
    else
    {
        MIB_IPFORWARD_ROW2 route;
        InitializeIpForwardEntry(&route);
        route.InterfaceLuid = Adapter->NetLuid;
        IP_SetSockaddr(&route.DestinationPrefix.Prefix, Row.Family, NULL);
        route.DestinationPrefix.PrefixLength = 0;
        IP_SetSockaddr(&route.NextHop, Row.Family, Row.Bytes);
        status = DeleteIpForwardEntry2(&route);
    }
    PCSTR what = Row.Kind == MpOwnedIpAddress ? "address" : "default route";
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND)
    {
        IP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "IPv%u %s deleted: 0x%08x", (ULONG)Row.Family, what,
                 (ULONG)status);
        return STATUS_SUCCESS;
    }
    IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv%u %s not deleted: 0x%08x", (ULONG)Row.Family, what, (ULONG)status);
    return status;
}

// Deletes one of the driver's rows that apply found stale; a failure keeps it remembered, so the
// link-down removal tries again. PASSIVE_LEVEL.
void IP_DeleteStale(_Inout_ MiniportAdapter* Adapter, _In_ const MpOwnedIpRow& Row)
{
    if (!NT_SUCCESS(IP_DeleteRow(Adapter, Row)))
        IP_Remember(Adapter, Row);
}

// Deletes every remembered row of the kind and family; the last failure, or success.
// PASSIVE_LEVEL; takes IpOwnedLock between the calls into the stack.
NTSTATUS IP_DeleteAllOwned(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Kind, _In_ UCHAR Family)
{
    // Rows that failed go back only after the pass, so that each is tried once.
    MpOwnedIpRow failed[kMpOwnedIpRows];
    ULONG failedCount = 0;
    NTSTATUS result = STATUS_SUCCESS;
    MpOwnedIpRow row;
    while (failedCount < kMpOwnedIpRows && IP_TakeOwned(Adapter, Kind, Family, NULL, &row))
    {
        NTSTATUS status = IP_DeleteRow(Adapter, row);
        if (!NT_SUCCESS(status))
        {
            failed[failedCount++] = row;
            result = status;
        }
    }
    for (ULONG i = 0; i < failedCount; ++i)
        IP_Remember(Adapter, failed[i]);
    return result;
}

// A row just created for a session that ended meanwhile: the remove that ran may have missed it,
// so the creator deletes every row the driver holds. PASSIVE_LEVEL.
void IP_SessionEnded(_Inout_ MiniportAdapter* Adapter)
{
    IP_TRACE(Adapter, TRACE_LEVEL_WARNING, "link went down during the IP configuration: its rows go again");
    static const UCHAR kFamilies[] = {kFamily4, kFamily6};
    for (UCHAR family : kFamilies)
    {
        IP_DeleteAllOwned(Adapter, MpOwnedIpAddress, family);
        IP_DeleteAllOwned(Adapter, MpOwnedIpDefaultRoute, family);
    }
}

// Remembers a row the stack accepted; with no slot left the row is deleted at once, as it could
// never be removed later. Then makes sure the session is still up. PASSIVE_LEVEL.
NTSTATUS IP_Created(_Inout_ MiniportAdapter* Adapter, _In_ const MpOwnedIpRow& Row)
{
    if (!IP_Remember(Adapter, Row))
    {
        IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "no slot to remember an IPv%u row: it is deleted again",
                 (ULONG)Row.Family);
        IP_DeleteRow(Adapter, Row);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!IP_SessionUp(Adapter))
    {
        IP_SessionEnded(Adapter);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Addresses and default routes, one family at a time

struct IpFamilySettings
{
    UCHAR Family;
    BOOLEAN Valid;
    const UCHAR* Address;
    UINT8 OnLinkPrefixLength;
    const UCHAR* Gateway;
    BOOLEAN CreateRoute; // a default route is wanted when none is kept
};

IpFamilySettings IP_Settings(_In_ const MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    IpFamilySettings s = {};
    s.Family = Family;
    if (Family == kFamily4)
    {
        s.Valid = (BOOLEAN)(Adapter->Ipv4.Valid != 0);
        s.Address = Adapter->Ipv4.Address;
        s.OnLinkPrefixLength = IP_MaskBits(Adapter->Ipv4.SubnetMask);
        s.Gateway = Adapter->Ipv4.Gateway;
        s.CreateRoute = (BOOLEAN)!IP_AllZero(Adapter->Ipv4.Gateway, kIpv4Bytes);
    }
    else
    {
        s.Valid = (BOOLEAN)(Adapter->Ipv6.Valid != 0);
        s.Address = Adapter->Ipv6.Address;
        s.OnLinkPrefixLength =
            Adapter->Ipv6.PrefixLength != 0 ? Adapter->Ipv6.PrefixLength : kIpv6DefaultOnLinkPrefix;
        s.Gateway = Adapter->Ipv6.Gateway;
        s.CreateRoute = s.Valid;
    }
    return s;
}

// Keeps the first address of the interface equal to the received one, deletes the driver's other
// addresses there, and creates the received one when none was kept (4 tries, 1 s after each
// failure). The last creation's status, else the table read's. PASSIVE_LEVEL (the worker).
NTSTATUS IP_SetAddress(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    const IpFamilySettings s = IP_Settings(Adapter, Family);
    BOOLEAN kept = FALSE;
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NTSTATUS status = GetUnicastIpAddressTable(IP_AddressFamily(Family), &table);
    if (!NT_SUCCESS(status) || table == NULL)
        IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv%u address table not read: 0x%08x", (ULONG)Family, (ULONG)status);
    else
    {
        for (ULONG i = 0; i < table->NumEntries; ++i)
        {
            const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
            const UCHAR* bytes = IP_SockaddrBytes(row.Address, Family);
            if (row.InterfaceLuid.Value != Adapter->NetLuid.Value || bytes == NULL)
                continue;
            if (!kept && s.Valid && IP_SockaddrEquals(row.Address, Family, s.Address))
            {
                kept = TRUE;
                continue;
            }
            if (IP_TakeOwned(Adapter, MpOwnedIpAddress, Family, bytes))
                IP_DeleteStale(Adapter, IP_MakeRow(MpOwnedIpAddress, Family, bytes));
        }
        FreeMibTable(table);
    }
    if (kept || !s.Valid)
        return status;

    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = Adapter->NetLuid;
    IP_SetSockaddr(&row.Address, Family, s.Address);
    row.OnLinkPrefixLength = s.OnLinkPrefixLength;
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    for (ULONG attempt = 1; attempt <= kAddressCreateTries; ++attempt)
    {
        if (!IP_SessionUp(Adapter))
        {
            IP_TRACE(Adapter, TRACE_LEVEL_WARNING, "link down: IPv%u address not created", (ULONG)Family);
            return STATUS_UNSUCCESSFUL;
        }
        status = CreateUnicastIpAddressEntry(&row);
        if (NT_SUCCESS(status))
        {
            IP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "IPv%u address created (/%u), try %u", (ULONG)Family,
                     (ULONG)s.OnLinkPrefixLength, attempt);
            return IP_Created(Adapter, IP_MakeRow(MpOwnedIpAddress, Family, s.Address));
        }
        IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv%u address not created, try %u: 0x%08x", (ULONG)Family, attempt,
                 (ULONG)status);
        NdisMSleep(kAddressRetryMicroseconds);
    }
    return status;
}

// Keeps the first default route of the interface via the received gateway, deletes the driver's
// other default routes there (routes to other destinations are never touched), and creates one
// via the gateway when none was kept and one is wanted (one try). PASSIVE_LEVEL (the worker).
NTSTATUS IP_SetDefaultRoute(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    const IpFamilySettings s = IP_Settings(Adapter, Family);
    BOOLEAN kept = FALSE;
    PMIB_IPFORWARD_TABLE2 table = NULL;
    NTSTATUS status = GetIpForwardTable2(IP_AddressFamily(Family), &table);
    if (!NT_SUCCESS(status) || table == NULL)
        IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv%u route table not read: 0x%08x", (ULONG)Family, (ULONG)status);
    else
    {
        static const UCHAR kZero[kIpv6Bytes] = {};
        for (ULONG i = 0; i < table->NumEntries; ++i)
        {
            const MIB_IPFORWARD_ROW2& route = table->Table[i];
            if (route.InterfaceLuid.Value != Adapter->NetLuid.Value ||
                IP_SockaddrBytes(route.DestinationPrefix.Prefix, Family) == NULL ||
                !IP_SockaddrEquals(route.DestinationPrefix.Prefix, Family, kZero))
                continue;
            if (!kept && s.CreateRoute && IP_SockaddrEquals(route.NextHop, Family, s.Gateway))
            {
                kept = TRUE;
                continue;
            }
            // The driver only ever creates /0 routes; its record is the next hop.
            const UCHAR* nextHop = IP_SockaddrBytes(route.NextHop, Family);
            if (nextHop == NULL)
                nextHop = kZero;
            if (route.DestinationPrefix.PrefixLength == 0 &&
                IP_TakeOwned(Adapter, MpOwnedIpDefaultRoute, Family, nextHop))
                IP_DeleteStale(Adapter, IP_MakeRow(MpOwnedIpDefaultRoute, Family, nextHop));
        }
        FreeMibTable(table);
    }
    if (kept || !s.CreateRoute)
        return status;
    if (!IP_SessionUp(Adapter))
    {
        IP_TRACE(Adapter, TRACE_LEVEL_WARNING, "link down: IPv%u default route not created", (ULONG)Family);
        return STATUS_UNSUCCESSFUL;
    }

    MIB_IPFORWARD_ROW2 route;
    InitializeIpForwardEntry(&route);
    route.InterfaceLuid = Adapter->NetLuid;
    IP_SetSockaddr(&route.DestinationPrefix.Prefix, Family, NULL);
    route.DestinationPrefix.PrefixLength = 0;
    IP_SetSockaddr(&route.NextHop, Family, s.Gateway);
    status = CreateIpForwardEntry2(&route);
    IP_TRACE(Adapter, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
             "IPv%u default route created: 0x%08x", (ULONG)Family, (ULONG)status);
    if (!NT_SUCCESS(status))
        return status;
    return IP_Created(Adapter, IP_MakeRow(MpOwnedIpDefaultRoute, Family, s.Gateway));
}

// ---------------------------------------------------------------------------------------------
// DNS server values

// The key path as a NUL-terminated text for the registry routines, or NULL when the adapter has
// none (no NetCfgInstanceId) or the buffer holds no terminator. Any IRQL.
PCWSTR IP_KeyPath(_In_ const UNICODE_STRING& Key)
{
    if (Key.Buffer == NULL || Key.Length == 0 || (Key.Length % sizeof(WCHAR)) != 0 ||
        (ULONG)Key.Length + sizeof(WCHAR) > Key.MaximumLength || Key.Buffer[Key.Length / sizeof(WCHAR)] != 0)
        return NULL;
    return Key.Buffer;
}

// Writes "NameServer" (REG_SZ) under the interface key. PASSIVE_LEVEL.
NTSTATUS IP_WriteValue(_In_ PCWSTR Path, _In_reads_bytes_(Bytes) const WCHAR* Text, _In_ ULONG Bytes)
{
    return RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, Path, kNameServerValue, REG_SZ, const_cast<WCHAR*>(Text),
                                 Bytes);
}

// The empty value: one NUL character. PASSIVE_LEVEL.
NTSTATUS IP_WriteEmpty(_In_ MiniportAdapter* Adapter, _In_ PCWSTR Path, _In_ UCHAR Family)
{
    NTSTATUS status = IP_WriteValue(Path, kEmptyNameServer, sizeof(kEmptyNameServer));
    IP_TRACE(Adapter, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
             "IPv%u NameServer emptied: 0x%08x", (ULONG)Family, (ULONG)status);
    return status;
}

// Appends one server to the family's text, one blank after an earlier one. PASSIVE_LEVEL.
NTSTATUS IP_FormatServer(_Inout_updates_bytes_(Size) PCHAR Text, _In_ size_t Size, _In_ UCHAR Family,
                         _In_reads_bytes_(16) const UCHAR* Server)
{
    size_t used = strlen(Text);
    PCHAR at = Text + used;
    size_t left = Size - used;
    PCSTR blank = used != 0 ? " " : "";
    if (Family == kFamily4)
        return RtlStringCbPrintfA(at, left, "%s%u.%u.%u.%u", blank, (ULONG)Server[0], (ULONG)Server[1],
                                  (ULONG)Server[2], (ULONG)Server[3]);
    ULONG g[kIpv6Groups];
    for (ULONG i = 0; i < kIpv6Groups; ++i)
        g[i] = ((ULONG)Server[2 * i] << 8) | Server[2 * i + 1];
    return RtlStringCbPrintfA(at, left, "%s%x:%x:%x:%x:%x:%x:%x:%x", blank, g[0], g[1], g[2], g[3], g[4], g[5],
                              g[6], g[7]);
}

// The family's servers as "NameServer": the non-zero ones among server 1 and 2, one blank apart;
// none gives the empty value, so a session without servers keeps none of an earlier one's.
// PASSIVE_LEVEL (the worker).
NTSTATUS IP_WriteServers(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Family)
{
    PCWSTR path = IP_KeyPath(Family == kFamily4 ? Adapter->TcpipInterfaceKey : Adapter->Tcpip6InterfaceKey);
    if (path == NULL)
    {
        IP_TRACE(Adapter, TRACE_LEVEL_WARNING, "no Tcpip%s interface key: IPv%u DNS servers not written",
                 Family == kFamily4 ? "" : "6", (ULONG)Family);
        return STATUS_UNSUCCESSFUL;
    }
    PCHAR text = Family == kFamily4 ? Adapter->NameServerTextV4 : Adapter->NameServerTextV6;
    const size_t size = Family == kFamily4 ? sizeof(Adapter->NameServerTextV4) : sizeof(Adapter->NameServerTextV6);
    RtlZeroMemory(text, size);
    const UCHAR* servers[2] = {Family == kFamily4 ? Adapter->Ipv4.Dns1 : Adapter->Ipv6.Dns1,
                               Family == kFamily4 ? Adapter->Ipv4.Dns2 : Adapter->Ipv6.Dns2};
    for (const UCHAR* server : servers)
    {
        if (IP_AllZero(server, IP_FamilyBytes(Family)))
            continue;
        NTSTATUS status = IP_FormatServer(text, size, Family, server);
        if (!NT_SUCCESS(status))
        {
            IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv%u DNS text not formatted: 0x%08x", (ULONG)Family, (ULONG)status);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (text[0] == '\0')
    {
        IP_TRACE(Adapter, TRACE_LEVEL_WARNING, "no IPv%u DNS server received", (ULONG)Family);
        return IP_WriteEmpty(Adapter, path, Family);
    }

    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    UNICODE_STRING wide = {};
    NTSTATUS status = RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE);
    if (!NT_SUCCESS(status) || wide.Buffer == NULL || wide.Length > kNameServerMaxBytes ||
        (ULONG)wide.Length + sizeof(WCHAR) > wide.MaximumLength)
    {
        IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "IPv%u DNS text \"%s\" not converted: 0x%08x", (ULONG)Family, text,
                 (ULONG)status);
        if (NT_SUCCESS(status))
            RtlFreeUnicodeString(&wide);
        return STATUS_UNSUCCESSFUL;
    }
    wide.Buffer[wide.Length / sizeof(WCHAR)] = 0;
    status = IP_WriteValue(path, wide.Buffer, (ULONG)wide.Length + sizeof(WCHAR));
    IP_TRACE(Adapter, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
             "IPv%u NameServer \"%s\": 0x%08x", (ULONG)Family, text, (ULONG)status);
    RtlFreeUnicodeString(&wide);
    return status;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Addresses and default routes

// Traces the interface the configuration works on. Any IRQL.
NTSTATUS MPIP_TraceInterface(_In_ MiniportAdapter* Adapter)
{
    IP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "interface LUID 0x%016llx (type %u, index %u)",
             (ULONG64)Adapter->NetLuid.Value, (ULONG)Adapter->NetLuid.Info.IfType,
             (ULONG)Adapter->NetLuid.Info.NetLuidIndex);
    return STATUS_SUCCESS;
}

// The IPv4 address, then the IPv6 one; the IPv4 status. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_SetIpv4Address(_In_ MiniportAdapter* Adapter)
{
    NTSTATUS status = IP_SetAddress(Adapter, kFamily4);
    MPIP_SetIpv6Address(Adapter);
    return status;
}

// The IPv6 address; its status is traced only by the caller's chain. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_SetIpv6Address(_In_ MiniportAdapter* Adapter)
{
    NTSTATUS status = IP_SetAddress(Adapter, kFamily6);
    IP_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "IPv6 address step: 0x%08x", (ULONG)status);
    return status;
}

// The IPv4 default route, then the IPv6 one; the IPv4 status. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_SetIpv4DefaultRoute(_In_ MiniportAdapter* Adapter)
{
    NTSTATUS status = IP_SetDefaultRoute(Adapter, kFamily4);
    MPIP_SetIpv6DefaultRoute(Adapter);
    return status;
}

// The IPv6 default route. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_SetIpv6DefaultRoute(_In_ MiniportAdapter* Adapter)
{
    return IP_SetDefaultRoute(Adapter, kFamily6);
}

// At the end of a connect: addresses of both families, then the default routes. A failed IPv4
// address step skips only the IPv4 default route; IPv6 stands on its own. PASSIVE_LEVEL (the
// worker); takes IpOwnedLock between the calls into the stack.
void MPIP_ApplyIpSettings(_In_ MiniportAdapter* Adapter)
{
    if (!IP_Configurable(Adapter))
    {
        IP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "IP settings not applied: needs NDIS 6.20 and WirelessWan");
        return;
    }
    MPIP_TraceInterface(Adapter);
    if (NT_SUCCESS(MPIP_SetIpv4Address(Adapter)))
        MPIP_SetIpv4DefaultRoute(Adapter);
    else
    {
        IP_TRACE(Adapter, TRACE_LEVEL_ERROR, "no IPv4 address: IPv4 default route skipped");
        MPIP_SetIpv6DefaultRoute(Adapter);
    }
}

// Deletes the driver's IPv4 addresses, then its IPv6 ones; the IPv4 status. PASSIVE_LEVEL.
NTSTATUS MPIP_DeleteIpv4Addresses(_In_ MiniportAdapter* Adapter)
{
    NTSTATUS status = IP_DeleteAllOwned(Adapter, MpOwnedIpAddress, kFamily4);
    MPIP_DeleteIpv6Addresses(Adapter);
    return status;
}

// Deletes the driver's IPv6 addresses. PASSIVE_LEVEL.
NTSTATUS MPIP_DeleteIpv6Addresses(_In_ MiniportAdapter* Adapter)
{
    return IP_DeleteAllOwned(Adapter, MpOwnedIpAddress, kFamily6);
}

// Deletes the driver's IPv4 default routes, then its IPv6 ones; the IPv4 status. PASSIVE_LEVEL.
NTSTATUS MPIP_DeleteIpv4Routes(_In_ MiniportAdapter* Adapter)
{
    NTSTATUS status = IP_DeleteAllOwned(Adapter, MpOwnedIpDefaultRoute, kFamily4);
    MPIP_DeleteIpv6Routes(Adapter);
    return status;
}

// Deletes the driver's IPv6 default routes. PASSIVE_LEVEL.
NTSTATUS MPIP_DeleteIpv6Routes(_In_ MiniportAdapter* Adapter)
{
    return IP_DeleteAllOwned(Adapter, MpOwnedIpDefaultRoute, kFamily6);
}

// At link down: the addresses and default routes the driver created go; nothing else of the
// interface is touched. PASSIVE_LEVEL (whichever thread indicates the link down); takes
// IpOwnedLock between the calls into the stack.
void MPIP_RemoveIpSettings(_In_ MiniportAdapter* Adapter)
{
    if (!IP_Configurable(Adapter))
    {
        IP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "IP settings not removed: needs NDIS 6.20 and WirelessWan");
        return;
    }
    MPIP_DeleteIpv4Addresses(Adapter);
    MPIP_DeleteIpv4Routes(Adapter);
}

// ---------------------------------------------------------------------------------------------
// DNS server values

// The IPv4 servers into the Tcpip interface key. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_WriteIpv4NameServer(_In_ MiniportAdapter* Adapter)
{
    return IP_WriteServers(Adapter, kFamily4);
}

// The IPv6 servers into the Tcpip6 interface key. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_WriteIpv6NameServer(_In_ MiniportAdapter* Adapter)
{
    if (Adapter->Ipv6.Valid == 0)
    {
        IP_TRACE(Adapter, TRACE_LEVEL_WARNING, "no IPv6 settings: IPv6 DNS servers not written");
        return STATUS_UNSUCCESSFUL;
    }
    return IP_WriteServers(Adapter, kFamily6);
}

// On connect: the DNS servers of each family whose settings are valid. Success when it acted;
// STATUS_UNSUCCESSFUL without NDIS 6.20 or outside IP mode. PASSIVE_LEVEL (the worker).
NTSTATUS MPIP_WriteNameServers(_In_ MiniportAdapter* Adapter)
{
    if (!g_Mp.Ndis620Available || Adapter->RawIpGranted == 0)
    {
        IP_TRACE(Adapter, TRACE_LEVEL_INFORMATION, "DNS servers not written: needs NDIS 6.20 and IP mode");
        return STATUS_UNSUCCESSFUL;
    }
    if (Adapter->Ipv4.Valid != 0)
        MPIP_WriteIpv4NameServer(Adapter);
    if (Adapter->Ipv6.Valid != 0)
        MPIP_WriteIpv6NameServer(Adapter);
    return STATUS_SUCCESS;
}

// Empties "NameServer" under the Tcpip key (family 4), the Tcpip6 key (6) or both (0); the last
// write's status, success when none was made. PASSIVE_LEVEL (the worker, or the control plane's
// runtime-settings handling).
NTSTATUS MPIP_ClearNameServer(_In_ MiniportAdapter* Adapter, _In_ ULONG Family)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Family == kMpIpFamilyBoth || Family == kMpIpFamilyV4)
    {
        PCWSTR path = IP_KeyPath(Adapter->TcpipInterfaceKey);
        if (path != NULL)
            status = IP_WriteEmpty(Adapter, path, kFamily4);
        else
            IP_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "no Tcpip interface key: nothing to clear");
    }
    if (Family == kMpIpFamilyBoth || Family == kMpIpFamilyV6)
    {
        PCWSTR path = IP_KeyPath(Adapter->Tcpip6InterfaceKey);
        if (path != NULL)
            status = IP_WriteEmpty(Adapter, path, kFamily6);
        else
            IP_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "no Tcpip6 interface key: nothing to clear");
    }
    return status;
}
