// The machine's IP stack as the rest of sim/ and the tests see it: the interfaces, their unicast
// address and route rows, failures to inject into the drivers' calls, a log of those calls, and
// the TCP/IP parameters keys of each interface. Drivers never include this header; they use the
// functions of <netioapi.h>.
//
// Every function here is thread-safe. Kernel boot and teardown reset the stack to its boot state:
// the loopback interface and its rows, no other interface, no injected failure, an empty log.
#pragma once

#include <netioapi.h>

#include "sim/kernel/pool.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim::net {

// ---- Interfaces ---------------------------------------------------------------------------------

// Interface types (the IfType of a LUID).
constexpr USHORT kIfTypeEthernet = 6;
constexpr USHORT kIfTypeSoftwareLoopback = 24;
constexpr USHORT kIfTypeWwanPp = 243;  // a mobile broadband interface for GSM-based devices
constexpr USHORT kIfTypeWwanPp2 = 244; // ... for CDMA-based devices

// A LUID from its type and its index among the interfaces of that type.
NET_LUID MakeLuid(USHORT ifType, ULONG luidIndex);

struct Interface {
    NET_LUID luid;
    GUID guid;         // all zero: the interface has no TCP/IP parameters keys
    NET_IFINDEX index;
};

// The interface every boot starts with: 127.0.0.1/8 and ::1/128, and its routes. Its rows are
// "another interface's" for a driver that walks the whole table.
Interface LoopbackInterface();

// Adds an interface and the rows the stack itself owns on it: the IPv6 link-local address
// fe80::/64 with a suffix derived from the GUID and the LUID (stable across boots), and the
// routes fe80::/64 (on-link), ff00::/8, 224.0.0.0/4 and 255.255.255.255/32. With a GUID, it
// also creates the interface's Tcpip and Tcpip6 parameters keys. Throws std::invalid_argument
// for a zero LUID or index, or one already in use, and std::runtime_error (the interface not
// added) when the registry refuses a key.
void AddInterface(const Interface& interface);
// Removes the interface and every row on it (the registry keys stay, as they do on a real
// machine). False when there was no such interface.
bool RemoveInterface(NET_LUID luid);
bool HasInterface(NET_LUID luid);
std::vector<Interface> Interfaces();

// ---- Rows ---------------------------------------------------------------------------------------

// Who put a row in the tables: the stack itself (preloaded rows, AddSystem...), or a driver
// through the functions of <netioapi.h>.
enum class Creator { System, Driver };

struct AddressEntry {
    MIB_UNICASTIPADDRESS_ROW row;
    Creator creator;
    struct _DRIVER_OBJECT* driver; // the driver that called the create function, or nullptr
};
struct RouteEntry {
    MIB_IPFORWARD_ROW2 row;
    Creator creator;
    struct _DRIVER_OBJECT* driver;
};

// The rows of one interface, of a family (AF_UNSPEC: both), in the order they were created.
std::vector<AddressEntry> Addresses(NET_LUID luid, ADDRESS_FAMILY family = AF_UNSPEC);
std::vector<RouteEntry> Routes(NET_LUID luid, ADDRESS_FAMILY family = AF_UNSPEC);

// Rows the stack puts on an interface on its own (a stale address, a default route via another
// router), checked like a driver's create but neither logged nor subject to injected failures.
// An on-link prefix length of 0xff takes the family's default (32 or 64); a route's
// destination keeps only its prefix bits; next hop AF_UNSPEC means on-link.
NTSTATUS AddSystemAddress(NET_LUID luid, const SOCKADDR_INET& address, UINT8 onLinkPrefixLength);
NTSTATUS AddSystemRoute(NET_LUID luid, const SOCKADDR_INET& destination, UINT8 prefixLength,
                        const SOCKADDR_INET& nextHop);

// Tables handed to drivers come from the pool with this tag (owned by the calling driver, so a
// table it never frees shows at its unload).
constexpr ULONG kTableTag = sim::pool::MakeTag("NIPT");

// ---- Failure injection --------------------------------------------------------------------------

enum class Operation {
    CreateAddress,   // CreateUnicastIpAddressEntry
    DeleteAddress,   // DeleteUnicastIpAddressEntry
    GetAddressTable, // GetUnicastIpAddressTable
    CreateRoute,     // CreateIpForwardEntry2
    DeleteRoute,     // DeleteIpForwardEntry2
    GetRouteTable,   // GetIpForwardTable2
};
// The next count calls of the operation fail with status and change nothing (a table read
// returns no table); later calls behave normally again. Replaces what was pending for the
// operation; a count of 0 cancels it.
void FailNext(Operation operation, ULONG count, NTSTATUS status);
void ClearInjectedFailures();

// ---- Call log -----------------------------------------------------------------------------------

enum class Function {
    GetUnicastIpAddressTable,
    GetUnicastIpAddressEntry,
    CreateUnicastIpAddressEntry,
    DeleteUnicastIpAddressEntry,
    GetIpForwardTable2,
    CreateIpForwardEntry2,
    DeleteIpForwardEntry2,
    FreeMibTable,
};
const char* FunctionName(Function function);

// One call of a driver into the stack, with the arguments as the caller passed them.
struct Call {
    Function function;
    ADDRESS_FAMILY family;   // a table read: the family asked for; a row: its address's family
    NET_LUID luid;           // the row's InterfaceLuid (zero for table reads and frees)
    NET_IFINDEX index;       // the row's InterfaceIndex
    SOCKADDR_INET address;   // an address row: Address; a route: DestinationPrefix.Prefix
    UINT8 prefixLength;      // an address row: OnLinkPrefixLength; a route: its prefix length
    SOCKADDR_INET nextHop;   // a route: NextHop
    NTSTATUS status;         // what the call returned
    LONGLONG time;           // when it returned: simulated time since boot, 100 ns units (0 without a kernel)
};
std::vector<Call> Calls();
std::vector<Call> Calls(Function function);
void ClearCalls();

// Runs after each call has been logged and before it returns to the driver, on the caller's
// thread and outside the stack's lock, so that a test can make something happen between two of
// a driver's calls (the link going down right after an address was created, say). The hook may
// call into the stack and the driver; the calls it makes run it again. nullptr removes it; Reset
// (and so every kernel boot) removes it too.
using CallHook = std::function<void(const Call&)>;
void SetCallHook(CallHook hook);

// ---- TCP/IP interface keys ----------------------------------------------------------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, as the interface's instance id reads.
std::u16string GuidText(const GUID& guid);
// \Registry\Machine\System\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{GUID} for
// AF_INET, ...\Services\Tcpip6\... for AF_INET6.
std::u16string InterfaceKeyPath(const GUID& guid, ADDRESS_FAMILY family);

struct RegistryValue {
    ULONG type;
    std::vector<UCHAR> data;
};
// A value under the interface's key of the family; nullopt when the key or the value is missing.
std::optional<RegistryValue> InterfaceValue(const GUID& guid, ADDRESS_FAMILY family, const std::u16string& name);
// "NameServer" as text (up to its first NUL, UTF-8); nullopt when it is missing or not REG_SZ.
std::optional<std::string> NameServer(const GUID& guid, ADDRESS_FAMILY family);

// ---- Addresses as text --------------------------------------------------------------------------

// "192.0.2.1" -> AF_INET, "2001:db8::1" -> AF_INET6 (port, flow and scope zero). Throws
// std::invalid_argument for malformed text.
SOCKADDR_INET Ipv4(const char* text);
SOCKADDR_INET Ipv6(const char* text);
SOCKADDR_INET IpAddress(const char* text); // either family, by the presence of ':'
// "192.0.2.1", "fe80::1" (zero runs shortened), "(unspecified)" for AF_UNSPEC.
std::string ToString(const SOCKADDR_INET& address);
// Same family and address bytes (ports, flow and scope ignored).
bool SameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b);

// One line each, for assertion messages: "192.0.2.1/24 (driver)", "0.0.0.0/0 via 192.0.2.254
// (system)", "CreateIpForwardEntry2 AF_INET luid 0x00f3000001000000 0.0.0.0/0 via 192.0.2.254
// -> 0x00000000".
std::string Describe(const AddressEntry& entry);
std::string Describe(const RouteEntry& entry);
std::string Describe(const Call& call);

// Back to the boot state (what kernel boot does). For tests that run without a kernel.
void Reset();

} // namespace sim::net
