// The IP stack's tables: interfaces, unicast addresses and routes, with the checks the kernel-mode
// functions document, the rows the stack owns on each interface, injected failures and the log
// of the drivers' calls. One lock guards all of it; nothing is called out while it is held.
#include "sim/net/iphlp.h"

#include "sim/kernel/kernel.h"
#include "sim/kernel/registry.h"
#include "sim/net/stack.h"
#include "sim/net/tcpipreg.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace sim::net {
namespace {

constexpr UINT8 kIpv4Bits = 32;
constexpr UINT8 kIpv6Bits = 128;
constexpr UINT8 kIpv6DefaultPrefix = 64;
constexpr ULONG kSystemRouteMetric = 256;
constexpr NET_IFINDEX kLoopbackIndex = 1;

// A pending failure for one operation. The map holds an entry only while remaining is above zero:
// FailNext erases on a count of zero and TakeInjectedFailure erases on the last use.
struct Injection {
    ULONG remaining;
    NTSTATUS status;
};

// The whole simulated stack. The mutex is not recursive, so a function that holds it must work
// through helpers that take a State&, never through the public functions, which lock again.
// Pointers the Find helpers return point into these vectors and last only until the vector changes
// or the lock is released.
struct State {
    std::mutex lock;
    std::vector<Interface> interfaces; // in the order they were added
    std::vector<AddressEntry> addresses; // in the order they were created
    // No two rows share interface, destination prefix and next hop. Destination and next hop are
    // stored normalised by NormaliseRouteKey.
    std::vector<RouteEntry> routes;
    std::map<Operation, Injection> injections;
    // Grows with every LogCall until ClearCalls or a reset empties it.
    std::vector<Call> calls;
    // Tables handed to callers and not yet returned. The pointers serve only as keys and are never
    // dereferenced here.
    std::unordered_set<const void*> liveTables;
    std::shared_ptr<const CallHook> hook; // copied out under the lock, run outside it
};

State& TheState();

// ---- Address arithmetic -------------------------------------------------------------------------

bool KnownFamily(ADDRESS_FAMILY family) { return family == AF_INET || family == AF_INET6; }
// AF_UNSPEC is a wildcard only as the wanted family; a row's own family is compared as it is.
bool FamilyMatches(ADDRESS_FAMILY wanted, ADDRESS_FAMILY family) { return wanted == AF_UNSPEC || wanted == family; }
UINT8 FamilyBits(ADDRESS_FAMILY family) { return family == AF_INET ? kIpv4Bits : kIpv6Bits; }

// Points into the argument itself, so the result must not outlive it. Any family other than
// AF_INET is read as IPv6, which is why callers check KnownFamily first or already know the
// family.
const UCHAR* BytesOf(const SOCKADDR_INET& address)
{
    return address.si_family == AF_INET ? reinterpret_cast<const UCHAR*>(&address.Ipv4.sin_addr)
                                        : address.Ipv6.sin6_addr.u.Byte;
}
UCHAR* BytesOf(SOCKADDR_INET& address) { return const_cast<UCHAR*>(BytesOf(static_cast<const SOCKADDR_INET&>(address))); }
size_t ByteCount(ADDRESS_FAMILY family) { return family == AF_INET ? sizeof(IN_ADDR) : sizeof(IN6_ADDR); }

bool AllZero(const SOCKADDR_INET& address)
{
    const UCHAR* bytes = BytesOf(address);
    return std::all_of(bytes, bytes + ByteCount(address.si_family), [](UCHAR b) { return b == 0; });
}
bool IsMulticast(const SOCKADDR_INET& address)
{
    const UCHAR first = BytesOf(address)[0];
    return address.si_family == AF_INET ? (first & 0xf0) == 0xe0 : first == 0xff;
}
bool IsBroadcast(const SOCKADDR_INET& address)
{
    return address.si_family == AF_INET && address.Ipv4.sin_addr.S_un.S_addr == INADDR_BROADCAST;
}
// Tests fe80::/10: the first byte in full and the top two bits of the second. febf:: passes
// because 0xbf & 0xc0 is 0x80; fec0:: does not because 0xc0 & 0xc0 stays 0xc0.
bool IsIpv6LinkLocal(const SOCKADDR_INET& address)
{
    return address.si_family == AF_INET6 && address.Ipv6.sin6_addr.u.Byte[0] == 0xfe &&
           (address.Ipv6.sin6_addr.u.Byte[1] & 0xc0) == 0x80;
}

// Clears the bits past the prefix.
void KeepPrefix(SOCKADDR_INET& address, UINT8 prefixLength)
{
    UCHAR* bytes = BytesOf(address);
    const size_t count = ByteCount(address.si_family);
    for (size_t i = 0; i < count; ++i)
    {
        // Number of prefix bits that fall in byte i, from 0 to 8. For a /20, bytes 0 and 1 get 8,
        // byte 2 gets 20 - 16 = 4, and byte 3 would get -4, which is clamped to 0.
        const int bitsHere = std::clamp<int>(prefixLength - (int)(i * 8), 0, 8);
        // The low byte of the shifted value is the mask: 8 bits give 0xff, 4 bits give 0xff0 and
        // so 0xf0, and 0 bits give 0xff00 and so 0x00.
        bytes[i] &= (UCHAR)(0xff00 >> bitsHere);
    }
}

// An address with only its family and its bytes, so rows compare and print alike.
SOCKADDR_INET Canonical(ADDRESS_FAMILY family, const UCHAR* bytes)
{
    // Zeroing first leaves port, flow information and scope ID at zero whatever the source address
    // carried.
    SOCKADDR_INET address = {};
    address.si_family = family;
    memcpy(BytesOf(address), bytes, ByteCount(family));
    return address;
}
SOCKADDR_INET Unspecified(ADDRESS_FAMILY family)
{
    SOCKADDR_INET address = {};
    address.si_family = family;
    return address;
}

bool SamePrefix(const IP_ADDRESS_PREFIX& a, const IP_ADDRESS_PREFIX& b)
{
    if (a.PrefixLength != b.PrefixLength || a.Prefix.si_family != b.Prefix.si_family)
        return false;
    SOCKADDR_INET x = a.Prefix, y = b.Prefix;
    KeepPrefix(x, a.PrefixLength);
    KeepPrefix(y, b.PrefixLength);
    return SameAddress(x, y);
}

// ---- Interfaces ---------------------------------------------------------------------------------

const Interface* FindByLuid(const State& s, NET_LUID luid)
{
    for (const Interface& i : s.interfaces)
        if (i.luid.Value == luid.Value)
            return &i;
    return nullptr;
}

// The interface a row names: by LUID, or by index when the LUID is zero.
NTSTATUS FindRowInterface(const State& s, NET_LUID luid, NET_IFINDEX index, const Interface** found)
{
    *found = nullptr;
    // A row that names no interface at all is a bad parameter; a row that names an unknown one is
    // STATUS_NOT_FOUND.
    if (luid.Value == 0 && index == NET_IFINDEX_UNSPECIFIED)
        return STATUS_INVALID_PARAMETER;
    // A nonzero LUID decides alone: the index is then ignored, even if it belongs to another
    // interface, and an unknown LUID does not fall back to the index.
    for (const Interface& i : s.interfaces)
        if (luid.Value != 0 ? i.luid.Value == luid.Value : i.index == index)
        {
            *found = &i;
            return STATUS_SUCCESS;
        }
    return STATUS_NOT_FOUND;
}

// A link-local suffix that stays the same for the same interface across boots: FNV-1a over the
// GUID and the LUID, with the universal/local bit cleared as for a locally chosen identifier.
void StableSuffix(const Interface& i, UCHAR suffix[8])
{
    ULONG64 hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](const void* data, size_t size) {
        const UCHAR* p = static_cast<const UCHAR*>(data);
        for (size_t n = 0; n < size; ++n)
            hash = (hash ^ p[n]) * 0x100000001b3ull;
    };
    // The order of the two inputs is part of the result; swapping them, or changing what is mixed,
    // would give every interface a different link-local address.
    mix(&i.guid, sizeof(i.guid));
    mix(&i.luid.Value, sizeof(i.luid.Value));
    // Takes the hash low byte first by shifting, so the suffix does not depend on how the integer
    // lies in memory.
    for (int n = 0; n < 8; ++n)
        suffix[n] = (UCHAR)(hash >> (8 * n));
    suffix[0] &= (UCHAR)~0x02;
}

// ---- Rows ---------------------------------------------------------------------------------------

NTSTATUS CheckAddressRow(const State& s, const MIB_UNICASTIPADDRESS_ROW& row, const Interface** where)
{
    const ADDRESS_FAMILY family = row.Address.si_family;
    if (!KnownFamily(family))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = FindRowInterface(s, row.InterfaceLuid, row.InterfaceIndex, where);
    if (!NT_SUCCESS(status))
        return status;
    if (AllZero(row.Address) || IsMulticast(row.Address) || IsBroadcast(row.Address))
        return STATUS_INVALID_PARAMETER;
    // The default marker is let through here although it is no real length; InsertAddress replaces
    // it with the family's default.
    if (row.OnLinkPrefixLength != NL_DEFAULT_ON_LINK_PREFIX_LENGTH && row.OnLinkPrefixLength > FamilyBits(family))
        return STATUS_INVALID_PARAMETER;
    if (row.PreferredLifetime > row.ValidLifetime)
        return STATUS_INVALID_PARAMETER;
    // The unsigned casts make a negative enum value huge, so one comparison per field rejects both
    // ends of the range.
    if ((ULONG)row.PrefixOrigin > (ULONG)IpPrefixOriginRouterAdvertisement ||
        (ULONG)row.SuffixOrigin > (ULONG)IpSuffixOriginRandom)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

AddressEntry* FindAddressOn(State& s, NET_LUID luid, const SOCKADDR_INET& address)
{
    for (AddressEntry& e : s.addresses)
        if (e.row.InterfaceLuid.Value == luid.Value && SameAddress(e.row.Address, address))
            return &e;
    return nullptr;
}

// Checks, completes and appends an address; the caller holds the lock. Nothing is stored unless
// all checks pass. It takes the State as a parameter because it also runs while TheState is still
// building the object.
NTSTATUS InsertAddress(State& s, const MIB_UNICASTIPADDRESS_ROW& row, Creator creator, struct _DRIVER_OBJECT* driver)
{
    const Interface* where = nullptr;
    NTSTATUS status = CheckAddressRow(s, row, &where);
    if (!NT_SUCCESS(status))
        return status;
    if (FindAddressOn(s, where->luid, row.Address))
        return STATUS_DUPLICATE_OBJECTID;

    AddressEntry entry = {row, creator, driver};
    MIB_UNICASTIPADDRESS_ROW& stored = entry.row;
    const ADDRESS_FAMILY family = row.Address.si_family;
    // The caller may have named the interface by index only, or with an index that does not match
    // the LUID. Storing both from the interface found keeps later lookups, which compare LUIDs,
    // correct.
    stored.InterfaceLuid = where->luid;
    stored.InterfaceIndex = where->index;
    // An unset prefix length becomes 32 for IPv4, so only the address itself is on-link, and 64
    // for IPv6.
    if (stored.OnLinkPrefixLength == NL_DEFAULT_ON_LINK_PREFIX_LENGTH)
        stored.OnLinkPrefixLength = family == AF_INET ? kIpv4Bits : kIpv6DefaultPrefix;
    stored.DadState = IpDadStatePreferred; // no duplicate detection on this machine's links
    // A link-local address means something only on its own link, so its scope is the interface
    // index; other addresses get scope 0.
    stored.ScopeId.Value = IsIpv6LinkLocal(row.Address) ? where->index : 0;
    // The simulated clock is read only while the kernel runs. Rows made outside that time carry a
    // timestamp of 0.
    stored.CreationTimeStamp.QuadPart = KernelRunning() ? clock::Now() : 0;
    s.addresses.push_back(entry);
    return STATUS_SUCCESS;
}

// Shared by InsertRoute and DeleteRoute, so it checks only what identifies a route: families,
// prefix length and interface. Lifetimes are left to InsertRoute, and a deletion is not refused
// because of them.
NTSTATUS CheckRouteRow(const State& s, const MIB_IPFORWARD_ROW2& row, const Interface** where)
{
    const ADDRESS_FAMILY family = row.DestinationPrefix.Prefix.si_family;
    if (!KnownFamily(family))
        return STATUS_INVALID_PARAMETER;
    if (row.NextHop.si_family != family && row.NextHop.si_family != AF_UNSPEC)
        return STATUS_INVALID_PARAMETER;
    if (row.DestinationPrefix.PrefixLength > FamilyBits(family))
        return STATUS_INVALID_PARAMETER;
    return FindRowInterface(s, row.InterfaceLuid, row.InterfaceIndex, where);
}

// The route's key as the tables compare it: the prefix bits of the destination and a next hop of
// the destination's family (an AF_UNSPEC next hop is the unspecified address: on-link).
void NormaliseRouteKey(MIB_IPFORWARD_ROW2& row)
{
    const ADDRESS_FAMILY family = row.DestinationPrefix.Prefix.si_family;
    row.DestinationPrefix.Prefix = Canonical(family, BytesOf(row.DestinationPrefix.Prefix));
    KeepPrefix(row.DestinationPrefix.Prefix, row.DestinationPrefix.PrefixLength);
    row.NextHop = row.NextHop.si_family == AF_UNSPEC ? Unspecified(family) : Canonical(family, BytesOf(row.NextHop));
}

// A route is keyed by interface, destination prefix and next hop. Metric and protocol are not part
// of the key, so two routes to one prefix can coexist only with different next hops or on
// different interfaces.
RouteEntry* FindRouteOn(State& s, NET_LUID luid, const MIB_IPFORWARD_ROW2& key)
{
    for (RouteEntry& e : s.routes)
        if (e.row.InterfaceLuid.Value == luid.Value && SamePrefix(e.row.DestinationPrefix, key.DestinationPrefix) &&
            SameAddress(e.row.NextHop, key.NextHop))
            return &e;
    return nullptr;
}

NTSTATUS InsertRoute(State& s, const MIB_IPFORWARD_ROW2& row, Creator creator, struct _DRIVER_OBJECT* driver)
{
    const Interface* where = nullptr;
    NTSTATUS status = CheckRouteRow(s, row, &where);
    if (!NT_SUCCESS(status))
        return status;
    if (row.PreferredLifetime > row.ValidLifetime)
        return STATUS_INVALID_PARAMETER;
    RouteEntry entry = {row, creator, driver};
    NormaliseRouteKey(entry.row);
    if (FindRouteOn(s, where->luid, entry.row))
        return STATUS_DUPLICATE_OBJECTID;
    entry.row.InterfaceLuid = where->luid;
    entry.row.InterfaceIndex = where->index;
    // Whatever age the caller filled in is dropped; a new route starts at zero.
    entry.row.Age = 0;
    s.routes.push_back(entry);
    return STATUS_SUCCESS;
}

// ---- The rows the stack owns --------------------------------------------------------------------

void AddStackAddress(State& s, const Interface& i, const SOCKADDR_INET& address, UINT8 prefixLength,
                     NL_SUFFIX_ORIGIN suffixOrigin)
{
    MIB_UNICASTIPADDRESS_ROW row;
    detail::DefaultAddressRow(row);
    row.InterfaceLuid = i.luid;
    row.Address = address;
    row.OnLinkPrefixLength = prefixLength;
    row.PrefixOrigin = IpPrefixOriginWellKnown;
    row.SuffixOrigin = suffixOrigin;
    InsertAddress(s, row, Creator::System, nullptr);
}

void AddStackRoute(State& s, const Interface& i, const char* destination, UINT8 prefixLength)
{
    MIB_IPFORWARD_ROW2 row;
    detail::DefaultRouteRow(row);
    row.InterfaceLuid = i.luid;
    row.DestinationPrefix.Prefix = IpAddress(destination);
    row.DestinationPrefix.PrefixLength = prefixLength;
    // The next hop is the zero address of the destination's family, which marks the destination as
    // on-link.
    row.NextHop = Unspecified(row.DestinationPrefix.Prefix.si_family);
    row.Metric = kSystemRouteMetric;
    row.Protocol = RouteProtocolLocal;
    row.Origin = NlroWellKnown;
    // DefaultRouteRow sets this flag and the next to TRUE; the stack's own routes turn both off.
    row.Loopback = FALSE;
    row.AutoconfigureAddress = FALSE;
    InsertRoute(s, row, Creator::System, nullptr);
}

// Gives a new interface its link-local address and its link-local, multicast and broadcast routes.
// The caller holds the lock and has already added the interface to the list.
void PreloadInterface(State& s, const Interface& i)
{
    SOCKADDR_INET linkLocal = Ipv6("fe80::");
    // Fills bytes 8 to 15, the lower half of the address, and leaves the fe80::/64 prefix in bytes
    // 0 to 7 intact.
    StableSuffix(i, &linkLocal.Ipv6.sin6_addr.u.Byte[8]);
    AddStackAddress(s, i, linkLocal, kIpv6DefaultPrefix, IpSuffixOriginRandom);
    AddStackRoute(s, i, "fe80::", kIpv6DefaultPrefix);
    AddStackRoute(s, i, "ff00::", 8);
    AddStackRoute(s, i, "224.0.0.0", 4);
    AddStackRoute(s, i, "255.255.255.255", kIpv4Bits);
}

void PreloadLoopback(State& s)
{
    const Interface loopback = LoopbackInterface();
    // Must precede the rows below, because each insert looks its interface up in this list.
    s.interfaces.push_back(loopback);
    AddStackAddress(s, loopback, Ipv4("127.0.0.1"), 8, IpSuffixOriginWellKnown);
    AddStackAddress(s, loopback, Ipv6("::1"), kIpv6Bits, IpSuffixOriginWellKnown);
    AddStackRoute(s, loopback, "127.0.0.0", 8);
    AddStackRoute(s, loopback, "127.0.0.1", kIpv4Bits);
    AddStackRoute(s, loopback, "127.255.255.255", kIpv4Bits);
    AddStackRoute(s, loopback, "224.0.0.0", 4);
    AddStackRoute(s, loopback, "255.255.255.255", kIpv4Bits);
    AddStackRoute(s, loopback, "::1", kIpv6Bits);
    AddStackRoute(s, loopback, "ff00::", 8);
}

// The caller holds the lock or, on first use in TheState, is the only one that can reach the
// object. Afterwards only the loopback interface with its rows is left; interfaces added earlier
// have to be added again.
void ResetLocked(State& s)
{
    s.interfaces.clear();
    s.addresses.clear();
    s.routes.clear();
    s.injections.clear();
    s.calls.clear();
    s.liveTables.clear(); // the pool reclaims (and reports) what was never freed
    s.hook.reset();
    PreloadLoopback(s);
}

State& TheState()
{
    // A function-local static is initialised once even if threads race to it. The lambda must use
    // only helpers that take the State, since a call back into TheState from here would re-enter
    // the unfinished initialisation.
    static State* state = [] {
        auto* s = new State; // never destroyed: threads may still call in during process exit
        ResetLocked(*s);
        return s;
    }();
    return *state;
}

// Both ends of a kernel run reset the stack, so no rows, injected failures or logged calls pass
// from one run to the next. An interface added before boot is gone after it.
void Boot(const KernelConfig&) { Reset(); }
void Shutdown() { Reset(); }
const SubsystemHook g_netHook(order::Other, "net", Boot, Shutdown);

// ---- Text ---------------------------------------------------------------------------------------

[[noreturn]] void BadText(const char* what, const char* text)
{
    throw std::invalid_argument(std::string("not an ") + what + " address: \"" + (text ? text : "(null)") + "\"");
}

// Strict dotted decimal: exactly four parts of one to three digits, each at most 255, and nothing
// after them. Leading zeros are read as decimal, so "010" is 10. On failure, out may be partly
// written.
bool ParseIpv4(const char* text, UCHAR out[4])
{
    const char* p = text;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0 && *p++ != '.')
            return false;
        if (*p < '0' || *p > '9')
            return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9')
        {
            value = value * 10 + (unsigned)(*p++ - '0');
            if (++digits > 3 || value > 255)
                return false;
        }
        out[part] = (UCHAR)value;
    }
    return *p == '\0';
}

// Hex groups with at most one "::" (no embedded IPv4 form).
bool ParseIpv6(const char* text, UCHAR out[16])
{
    // Groups before the "::" go to head and those after it to tail, since the length of the gap is
    // known only at the end.
    USHORT head[8], tail[8];
    int heads = 0, tails = 0;
    bool gap = false;
    const char* p = text;
    // A leading "::" is taken here because the loop expects each round to start with a digit. A
    // leading single ':' therefore fails there with no digits read.
    if (p[0] == ':' && p[1] == ':')
    {
        gap = true;
        p += 2;
    }
    while (*p)
    {
        unsigned value = 0;
        int digits = 0;
        for (; isxdigit((unsigned char)*p); ++p)
        {
            value = value * 16 + (unsigned)(isdigit((unsigned char)*p) ? *p - '0' : (tolower(*p) - 'a' + 10));
            if (++digits > 4)
                return false;
        }
        // The count check also protects the arrays: a ninth group is refused before it is written.
        if (digits == 0 || heads + tails == 8)
            return false;
        (gap ? tail[tails++] : head[heads++]) = (USHORT)value;
        if (*p == '\0')
            break;
        if (*p++ != ':')
            return false;
        if (*p == ':')
        {
            // A second "::" would leave the split of the zero groups ambiguous.
            if (gap)
                return false;
            gap = true;
            ++p;
        }
        else if (*p == '\0')
            return false; // a trailing single ':'
    }
    // With a gap at most seven groups may be written, so "::" stands for at least one zero group;
    // without a gap all eight are needed.
    if (gap ? heads + tails > 7 : heads != 8)
        return false;
    USHORT groups[8] = {};
    std::copy(head, head + heads, groups);
    // The tail is right-aligned. For "fe80::1", head is {fe80} and tail is {1}, so groups[0] =
    // 0xfe80, groups[7] = 1 and the six between stay zero.
    std::copy(tail, tail + tails, groups + 8 - tails);
    for (int g = 0; g < 8; ++g)
    {
        out[2 * g] = (UCHAR)(groups[g] >> 8);
        out[2 * g + 1] = (UCHAR)groups[g];
    }
    return true;
}

// Prints lower-case hex without leading zeros. The groups 2001 db8 0 0 1 0 0 1 give
// "2001:db8::1:0:0:1": both zero runs have length two, and the first one is shortened.
std::string Ipv6Text(const UCHAR* bytes)
{
    USHORT groups[8];
    for (int g = 0; g < 8; ++g)
        groups[g] = (USHORT)(bytes[2 * g] << 8 | bytes[2 * g + 1]);
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int bestStart = -1, bestLength = 1;
    for (int g = 0; g < 8;)
    {
        if (groups[g] != 0)
        {
            ++g;
            continue;
        }
        int end = g;
        while (end < 8 && groups[end] == 0)
            ++end;
        // bestLength starts at 1 and the comparison is strict, so a lone zero group is printed as
        // "0" and a later run must be longer to win.
        if (end - g > bestLength)
        {
            bestStart = g;
            bestLength = end - g;
        }
        g = end;
    }
    std::string text;
    char group[8];
    for (int g = 0; g < 8; ++g)
    {
        if (g == bestStart)
        {
            text += "::";
            // Moves to the last group of the run; the loop's own increment then steps past it.
            g += bestLength - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no further separator is added.
        if (!text.empty() && text.back() != ':')
            text += ':';
        snprintf(group, sizeof(group), "%x", groups[g]);
        text += group;
    }
    return text;
}

const char* CreatorName(Creator creator) { return creator == Creator::System ? "system" : "driver"; }

const char* FamilyName(ADDRESS_FAMILY family)
{
    switch (family)
    {
    case AF_UNSPEC: return "AF_UNSPEC";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return "AF_?";
    }
}

} // namespace

// ---- Interfaces ---------------------------------------------------------------------------------

NET_LUID MakeLuid(USHORT ifType, ULONG luidIndex)
{
    NET_LUID luid = {};
    luid.Info.IfType = ifType;
    luid.Info.NetLuidIndex = luidIndex;
    return luid;
}

// The LUID index is 0, so only the interface type keeps this LUID from being zero, the value
// FindRowInterface takes as not set.
Interface LoopbackInterface() { return Interface{MakeLuid(kIfTypeSoftwareLoopback, 0), GUID{}, kLoopbackIndex}; }

// Adds the interface with its preloaded rows, then creates its IPv4 and IPv6 registry keys. An
// interface with an all-zero GUID gets no keys. Bad or duplicate identifiers throw before anything
// is stored.
void AddInterface(const Interface& interface)
{
    if (interface.luid.Value == 0 || interface.index == NET_IFINDEX_UNSPECIFIED)
        throw std::invalid_argument("an interface needs a LUID and an index");
    {
        // This block ends before the registry work, which also lets the failure path call
        // RemoveInterface; that takes the same non-recursive lock.
        State& s = TheState();
        std::lock_guard guard(s.lock);
        for (const Interface& i : s.interfaces)
            if (i.luid.Value == interface.luid.Value || i.index == interface.index)
                throw std::invalid_argument("an interface with this LUID or index exists already");
        s.interfaces.push_back(interface);
        PreloadInterface(s, interface);
    }
    // The keys are made outside the stack's lock: the registry has its own.
    if (!IsEqualGUID(interface.guid, GUID{}))
        for (ADDRESS_FAMILY family : {AF_INET, AF_INET6})
            if (!tcpipreg::CreateKeyPath(InterfaceKeyPath(interface.guid, family)))
            {
                // Takes the interface and its rows out again before throwing, so the caller does
                // not see a half-added interface in the tables.
                RemoveInterface(interface.luid);
                throw std::runtime_error("the registry refused the TCP/IP interface key");
            }
}

// Addresses and routes go with the interface under one lock, so no reader sees rows without their
// interface. Registry keys are not touched. Returns false if the LUID is unknown.
bool RemoveInterface(NET_LUID luid)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    auto gone = std::remove_if(s.interfaces.begin(), s.interfaces.end(),
                               [luid](const Interface& i) { return i.luid.Value == luid.Value; });
    if (gone == s.interfaces.end())
        return false;
    s.interfaces.erase(gone, s.interfaces.end());
    std::erase_if(s.addresses, [luid](const AddressEntry& e) { return e.row.InterfaceLuid.Value == luid.Value; });
    std::erase_if(s.routes, [luid](const RouteEntry& e) { return e.row.InterfaceLuid.Value == luid.Value; });
    return true;
}

bool HasInterface(NET_LUID luid)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    return FindByLuid(s, luid) != nullptr;
}

std::vector<Interface> Interfaces()
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    return s.interfaces;
}

// ---- Rows ---------------------------------------------------------------------------------------

std::vector<AddressEntry> Addresses(NET_LUID luid, ADDRESS_FAMILY family)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    std::vector<AddressEntry> found;
    for (const AddressEntry& e : s.addresses)
        if (e.row.InterfaceLuid.Value == luid.Value && FamilyMatches(family, e.row.Address.si_family))
            found.push_back(e);
    return found;
}

std::vector<RouteEntry> Routes(NET_LUID luid, ADDRESS_FAMILY family)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    std::vector<RouteEntry> found;
    for (const RouteEntry& e : s.routes)
        if (e.row.InterfaceLuid.Value == luid.Value && FamilyMatches(family, e.row.DestinationPrefix.Prefix.si_family))
            found.push_back(e);
    return found;
}

// Adds a row as the system rather than as a driver, so it has no driver object and its origin is
// Manual. The lock is taken inside CreateAddress and must not be held here.
NTSTATUS AddSystemAddress(NET_LUID luid, const SOCKADDR_INET& address, UINT8 onLinkPrefixLength)
{
    if (luid.Value == 0)
        return STATUS_INVALID_PARAMETER;
    MIB_UNICASTIPADDRESS_ROW row;
    detail::DefaultAddressRow(row);
    row.InterfaceLuid = luid;
    row.Address = address;
    row.OnLinkPrefixLength = onLinkPrefixLength;
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    return detail::CreateAddress(row, Creator::System, nullptr);
}

NTSTATUS AddSystemRoute(NET_LUID luid, const SOCKADDR_INET& destination, UINT8 prefixLength,
                        const SOCKADDR_INET& nextHop)
{
    if (luid.Value == 0)
        return STATUS_INVALID_PARAMETER;
    MIB_IPFORWARD_ROW2 row;
    detail::DefaultRouteRow(row);
    row.InterfaceLuid = luid;
    row.DestinationPrefix.Prefix = destination;
    row.DestinationPrefix.PrefixLength = prefixLength;
    row.NextHop = nextHop;
    return detail::CreateRoute(row, Creator::System, nullptr);
}

// ---- Failure injection --------------------------------------------------------------------------

void FailNext(Operation operation, ULONG count, NTSTATUS status)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    if (count == 0)
        s.injections.erase(operation);
    else
        s.injections[operation] = Injection{count, status};
}

void ClearInjectedFailures()
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    s.injections.clear();
}

// ---- Call log -----------------------------------------------------------------------------------

const char* FunctionName(Function function)
{
    switch (function)
    {
    case Function::GetUnicastIpAddressTable: return "GetUnicastIpAddressTable";
    case Function::GetUnicastIpAddressEntry: return "GetUnicastIpAddressEntry";
    case Function::CreateUnicastIpAddressEntry: return "CreateUnicastIpAddressEntry";
    case Function::DeleteUnicastIpAddressEntry: return "DeleteUnicastIpAddressEntry";
    case Function::GetIpForwardTable2: return "GetIpForwardTable2";
    case Function::CreateIpForwardEntry2: return "CreateIpForwardEntry2";
    case Function::DeleteIpForwardEntry2: return "DeleteIpForwardEntry2";
    case Function::FreeMibTable: return "FreeMibTable";
    }
    return "?";
}

std::vector<Call> Calls()
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    return s.calls;
}

std::vector<Call> Calls(Function function)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    std::vector<Call> found;
    std::copy_if(s.calls.begin(), s.calls.end(), std::back_inserter(found),
                 [function](const Call& c) { return c.function == function; });
    return found;
}

void ClearCalls()
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    s.calls.clear();
}

void SetCallHook(CallHook hook)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    // An empty hook is stored as a null pointer, so RunCallHook need only test the pointer.
    s.hook = hook ? std::make_shared<const CallHook>(std::move(hook)) : nullptr;
}

// ---- TCP/IP interface keys ----------------------------------------------------------------------

std::u16string GuidText(const GUID& guid)
{
    // The text is 38 characters: 32 hex digits, four dashes and two braces. With the terminator it
    // takes 39 of the 40 bytes.
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + strlen(text));
}

std::u16string InterfaceKeyPath(const GUID& guid, ADDRESS_FAMILY family)
{
    if (!KnownFamily(family))
        throw std::invalid_argument("the TCP/IP interface keys are per family: AF_INET or AF_INET6");
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    path += family == AF_INET ? u"Tcpip" : u"Tcpip6";
    path += u"\\Parameters\\Interfaces\\";
    return path + GuidText(guid);
}

std::optional<RegistryValue> InterfaceValue(const GUID& guid, ADDRESS_FAMILY family, const std::u16string& name)
{
    return tcpipreg::ReadValue(InterfaceKeyPath(guid, family), name);
}

// Gives nothing if the value is missing or is not REG_SZ; an empty string value still counts as
// present.
std::optional<std::string> NameServer(const GUID& guid, ADDRESS_FAMILY family)
{
    std::optional<RegistryValue> value = InterfaceValue(guid, family, u"NameServer");
    if (!value || value->type != REG_SZ)
        return std::nullopt;
    std::u16string text;
    // The data is UTF-16 with the low byte first. Testing i + 1 copes with empty data and ignores
    // an odd last byte; reading stops at the first null character, or at the end if there is none.
    for (size_t i = 0; i + 1 < value->data.size(); i += 2)
    {
        const char16_t c = (char16_t)(value->data[i] | value->data[i + 1] << 8);
        if (c == 0)
            break;
        text += c;
    }
    return sim::registry::Narrow(text);
}

// ---- Text ---------------------------------------------------------------------------------------

SOCKADDR_INET Ipv4(const char* text)
{
    UCHAR bytes[4];
    if (!text || !ParseIpv4(text, bytes))
        BadText("IPv4", text);
    return Canonical(AF_INET, bytes);
}

SOCKADDR_INET Ipv6(const char* text)
{
    UCHAR bytes[16];
    if (!text || !ParseIpv6(text, bytes))
        BadText("IPv6", text);
    return Canonical(AF_INET6, bytes);
}

// A colon can occur only in the IPv6 form, so it picks the parser. Null goes to Ipv4, which
// throws.
SOCKADDR_INET IpAddress(const char* text) { return text && strchr(text, ':') ? Ipv6(text) : Ipv4(text); }

std::string ToString(const SOCKADDR_INET& address)
{
    if (address.si_family == AF_INET)
    {
        const UCHAR* b = BytesOf(address);
        char text[16];
        snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    if (address.si_family == AF_INET6)
        return Ipv6Text(BytesOf(address));
    if (address.si_family == AF_UNSPEC)
        return "(unspecified)";
    return "(family " + std::to_string(address.si_family) + ")";
}

// Looks at family and address bytes only; port and scope ID are ignored.
bool SameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b)
{
    if (a.si_family != b.si_family)
        return false;
    // Addresses of the same other family, such as two AF_UNSPEC ones, have no bytes to compare
    // here and count as equal.
    if (!KnownFamily(a.si_family))
        return true;
    return memcmp(BytesOf(a), BytesOf(b), ByteCount(a.si_family)) == 0;
}

std::string Describe(const AddressEntry& entry)
{
    return ToString(entry.row.Address) + "/" + std::to_string(entry.row.OnLinkPrefixLength) + " (" +
           CreatorName(entry.creator) + ")";
}

std::string Describe(const RouteEntry& entry)
{
    return ToString(entry.row.DestinationPrefix.Prefix) + "/" +
           std::to_string(entry.row.DestinationPrefix.PrefixLength) + " via " + ToString(entry.row.NextHop) + " (" +
           CreatorName(entry.creator) + ")";
}

std::string Describe(const Call& call)
{
    char head[96];
    snprintf(head, sizeof(head), "%s %s luid 0x%016llx", FunctionName(call.function), FamilyName(call.family),
             (unsigned long long)call.luid.Value);
    std::string text = head;
    // Only the calls about a single row have an address worth printing; the table functions keep
    // to family, LUID and status.
    switch (call.function)
    {
    case Function::GetUnicastIpAddressEntry:
    case Function::CreateUnicastIpAddressEntry:
    case Function::DeleteUnicastIpAddressEntry:
        text += " " + ToString(call.address) + "/" + std::to_string(call.prefixLength);
        break;
    case Function::CreateIpForwardEntry2:
    case Function::DeleteIpForwardEntry2:
        text += " " + ToString(call.address) + "/" + std::to_string(call.prefixLength) + " via " +
                ToString(call.nextHop);
        break;
    default:
        break;
    }
    char tail[24];
    snprintf(tail, sizeof(tail), " -> 0x%08x", (unsigned)call.status);
    return text + tail;
}

void Reset()
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    ResetLocked(s);
}

// ---- Inside the stack ---------------------------------------------------------------------------

namespace detail {

// The LUID and index stay zero, so the caller has to set one before CreateAddress accepts the row.
// The two equal lifetimes meet the rule that preferred must not exceed valid.
void DefaultAddressRow(MIB_UNICASTIPADDRESS_ROW& row)
{
    row = {};
    row.ValidLifetime = NL_INFINITE_LIFETIME;
    row.PreferredLifetime = NL_INFINITE_LIFETIME;
    row.OnLinkPrefixLength = NL_DEFAULT_ON_LINK_PREFIX_LENGTH;
    row.SkipAsSource = FALSE;
}

void DefaultRouteRow(MIB_IPFORWARD_ROW2& row)
{
    row = {};
    row.SitePrefixLength = 0;
    row.ValidLifetime = NL_INFINITE_LIFETIME;
    row.PreferredLifetime = NL_INFINITE_LIFETIME;
    // AddStackRoute replaces this with kSystemRouteMetric; a route from AddSystemRoute keeps it,
    // as InsertRoute stores the metric as given.
    row.Metric = (ULONG)-1;
    row.Protocol = MIB_IPPROTO_NETMGMT;
    row.Loopback = TRUE;
    row.AutoconfigureAddress = TRUE;
    row.Publish = FALSE;
    row.Immortal = TRUE;
    row.Age = 0;
    row.Origin = NlroManual;
}

NTSTATUS CreateAddress(const MIB_UNICASTIPADDRESS_ROW& row, Creator creator, struct _DRIVER_OBJECT* driver)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    return InsertAddress(s, row, creator, driver);
}

// Needs only the address and the interface. Prefix length, lifetimes and origins are not checked,
// so a row that CreateAddress would refuse can still name an entry to delete.
NTSTATUS DeleteAddress(const MIB_UNICASTIPADDRESS_ROW& row)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    if (!KnownFamily(row.Address.si_family))
        return STATUS_INVALID_PARAMETER;
    const Interface* where = nullptr;
    NTSTATUS status = FindRowInterface(s, row.InterfaceLuid, row.InterfaceIndex, &where);
    if (!NT_SUCCESS(status))
        return status;
    AddressEntry* entry = FindAddressOn(s, where->luid, row.Address);
    if (!entry)
        return STATUS_NOT_FOUND;
    // The entry points into the vector's storage, so subtracting data() gives its index, which
    // turns the pointer into the iterator erase needs.
    s.addresses.erase(s.addresses.begin() + (entry - s.addresses.data()));
    return STATUS_SUCCESS;
}

NTSTATUS GetAddress(MIB_UNICASTIPADDRESS_ROW& row)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    if (!KnownFamily(row.Address.si_family))
        return STATUS_INVALID_PARAMETER;
    const Interface* where = nullptr;
    NTSTATUS status = FindRowInterface(s, row.InterfaceLuid, row.InterfaceIndex, &where);
    if (!NT_SUCCESS(status))
        return status;
    const AddressEntry* entry = FindAddressOn(s, where->luid, row.Address);
    if (!entry)
        return STATUS_NOT_FOUND;
    // The caller's row is overwritten only on success; on failure it keeps what was passed in.
    row = entry->row;
    return STATUS_SUCCESS;
}

std::vector<MIB_UNICASTIPADDRESS_ROW> AddressRows(ADDRESS_FAMILY family)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
    for (const AddressEntry& e : s.addresses)
        if (FamilyMatches(family, e.row.Address.si_family))
            rows.push_back(e.row);
    return rows;
}

NTSTATUS CreateRoute(const MIB_IPFORWARD_ROW2& row, Creator creator, struct _DRIVER_OBJECT* driver)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    return InsertRoute(s, row, creator, driver);
}

NTSTATUS DeleteRoute(const MIB_IPFORWARD_ROW2& row)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    const Interface* where = nullptr;
    NTSTATUS status = CheckRouteRow(s, row, &where);
    if (!NT_SUCCESS(status))
        return status;
    // The caller's row is const and may have host bits set or an AF_UNSPEC next hop, so a copy is
    // normalised to match the stored form.
    MIB_IPFORWARD_ROW2 key = row;
    NormaliseRouteKey(key);
    RouteEntry* entry = FindRouteOn(s, where->luid, key);
    if (!entry)
        return STATUS_NOT_FOUND;
    s.routes.erase(s.routes.begin() + (entry - s.routes.data()));
    return STATUS_SUCCESS;
}

std::vector<MIB_IPFORWARD_ROW2> RouteRows(ADDRESS_FAMILY family)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    std::vector<MIB_IPFORWARD_ROW2> rows;
    for (const RouteEntry& e : s.routes)
        if (FamilyMatches(family, e.row.DestinationPrefix.Prefix.si_family))
            rows.push_back(e.row);
    return rows;
}

// Each call uses up one injected failure. After FailNext with a count of 2, two calls return the
// status and the third returns nothing, which tells the caller to go on as usual.
std::optional<NTSTATUS> TakeInjectedFailure(Operation operation)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    auto it = s.injections.find(operation);
    if (it == s.injections.end())
        return std::nullopt;
    const NTSTATUS status = it->second.status;
    // The status was copied out above because this erase destroys the entry.
    if (--it->second.remaining == 0)
        s.injections.erase(it);
    return status;
}

void LogCall(const Call& call)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    s.calls.push_back(call);
}

void RunCallHook(const Call& call)
{
    State& s = TheState();
    std::shared_ptr<const CallHook> hook;
    {
        std::lock_guard guard(s.lock);
        // Copying the shared pointer keeps the hook alive even if SetCallHook replaces it
        // meanwhile. Running it after the lock is released lets the hook call this module's
        // functions, including SetCallHook, without deadlock.
        hook = s.hook;
    }
    if (hook)
        (*hook)(call);
}

void TableHandedOut(const void* table)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    s.liveTables.insert(table);
}

// Returns true once for each table handed out. A pointer that was never handed out, was already
// returned, or was forgotten by a reset gives false.
bool TableReturned(const void* table)
{
    State& s = TheState();
    std::lock_guard guard(s.lock);
    return s.liveTables.erase(table) != 0;
}

} // namespace detail
} // namespace sim::net
