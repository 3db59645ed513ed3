// The kernel's IP helper functions: unicast address and route (forwarding) tables of the
// machine's interfaces. In kernel mode they return an NTSTATUS and run at PASSIVE_LEVEL only.
// Tables handed out by the Get...Table functions are released with FreeMibTable.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "ifdef.h"
#include "nldef.h"
#include "ws2def.h"
#include "ws2ipdef.h"

typedef NTSTATUS NETIO_STATUS;
#define NETIO_SUCCESS(x) NT_SUCCESS(x)
#define NETIOAPI_API_ NTAPI
#define NETIOAPI_API NETIO_STATUS NETIOAPI_API_

#ifndef ANY_SIZE
#define ANY_SIZE 1
#endif

// A lifetime that never runs out (seconds otherwise).
#define NL_INFINITE_LIFETIME 0xffffffff
// OnLinkPrefixLength: let the stack choose the prefix length.
#define NL_DEFAULT_ON_LINK_PREFIX_LENGTH 0xff

typedef struct _MIB_UNICASTIPADDRESS_ROW {
    SOCKADDR_INET Address;
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
    NL_PREFIX_ORIGIN PrefixOrigin;
    NL_SUFFIX_ORIGIN SuffixOrigin;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    UINT8 OnLinkPrefixLength;
    BOOLEAN SkipAsSource;
    NL_DAD_STATE DadState;
    SCOPE_ID ScopeId;
    LARGE_INTEGER CreationTimeStamp;
} MIB_UNICASTIPADDRESS_ROW, *PMIB_UNICASTIPADDRESS_ROW;
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80 && offsetof(MIB_UNICASTIPADDRESS_ROW, InterfaceLuid) == 32 &&
                  offsetof(MIB_UNICASTIPADDRESS_ROW, OnLinkPrefixLength) == 60 &&
                  offsetof(MIB_UNICASTIPADDRESS_ROW, CreationTimeStamp) == 72,
              "MIB_UNICASTIPADDRESS_ROW");

typedef struct _MIB_UNICASTIPADDRESS_TABLE {
    ULONG NumEntries;
    MIB_UNICASTIPADDRESS_ROW Table[ANY_SIZE];
} MIB_UNICASTIPADDRESS_TABLE, *PMIB_UNICASTIPADDRESS_TABLE;
static_assert(offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) == 8, "MIB_UNICASTIPADDRESS_TABLE");

typedef struct _IP_ADDRESS_PREFIX {
    SOCKADDR_INET Prefix;
    UINT8 PrefixLength;
} IP_ADDRESS_PREFIX, *PIP_ADDRESS_PREFIX;
static_assert(sizeof(IP_ADDRESS_PREFIX) == 32, "IP_ADDRESS_PREFIX");

typedef struct _MIB_IPFORWARD_ROW2 {
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
    IP_ADDRESS_PREFIX DestinationPrefix;
    SOCKADDR_INET NextHop;
    UCHAR SitePrefixLength;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG Metric;
    NL_ROUTE_PROTOCOL Protocol;
    BOOLEAN Loopback;
    BOOLEAN AutoconfigureAddress;
    BOOLEAN Publish;
    BOOLEAN Immortal;
    ULONG Age;
    NL_ROUTE_ORIGIN Origin;
} MIB_IPFORWARD_ROW2, *PMIB_IPFORWARD_ROW2;
static_assert(sizeof(MIB_IPFORWARD_ROW2) == 104 && offsetof(MIB_IPFORWARD_ROW2, DestinationPrefix) == 12 &&
                  offsetof(MIB_IPFORWARD_ROW2, NextHop) == 44 && offsetof(MIB_IPFORWARD_ROW2, Metric) == 84 &&
                  offsetof(MIB_IPFORWARD_ROW2, Origin) == 100,
              "MIB_IPFORWARD_ROW2");

typedef struct _MIB_IPFORWARD_TABLE2 {
    ULONG NumEntries;
    MIB_IPFORWARD_ROW2 Table[ANY_SIZE];
} MIB_IPFORWARD_TABLE2, *PMIB_IPFORWARD_TABLE2;
static_assert(offsetof(MIB_IPFORWARD_TABLE2, Table) == 8, "MIB_IPFORWARD_TABLE2");

// ---- Unicast addresses ------------------------------------------------------------------------

// Fills a row with the defaults: lifetimes infinite, OnLinkPrefixLength 0xff, SkipAsSource
// FALSE, every other field zero.
VOID NETIOAPI_API_ InitializeUnicastIpAddressEntry(_Out_ PMIB_UNICASTIPADDRESS_ROW Row);

// Adds Address to the interface named by InterfaceLuid (or, when the LUID is zero, by
// InterfaceIndex). STATUS_INVALID_PARAMETER for a bad family, address or field;
// STATUS_NOT_FOUND for an unknown interface; STATUS_DUPLICATE_OBJECTID when the interface
// already holds the address.
NETIOAPI_API CreateUnicastIpAddressEntry(_In_ CONST MIB_UNICASTIPADDRESS_ROW* Row);

// Removes the address given by Row->Address from the interface (LUID, or index when the LUID
// is zero). STATUS_NOT_FOUND when the interface or the address is unknown.
NETIOAPI_API DeleteUnicastIpAddressEntry(_In_ CONST MIB_UNICASTIPADDRESS_ROW* Row);

// Reads one address (keyed by Address and the interface) into Row.
NETIOAPI_API GetUnicastIpAddressEntry(_Inout_ PMIB_UNICASTIPADDRESS_ROW Row);

// Every unicast address of the family (AF_UNSPEC: both) on every interface, in a table the
// caller frees with FreeMibTable. STATUS_NOT_FOUND (and no table) when there is none.
NETIOAPI_API GetUnicastIpAddressTable(_In_ ADDRESS_FAMILY Family, _Outptr_ PMIB_UNICASTIPADDRESS_TABLE* Table);

// ---- Routes -----------------------------------------------------------------------------------

// Fills a row with the defaults: SitePrefixLength 0, lifetimes infinite, Metric (ULONG)-1,
// Protocol MIB_IPPROTO_NETMGMT, Loopback TRUE, AutoconfigureAddress TRUE, Publish FALSE,
// Immortal TRUE, Age 0, Origin NlroManual, every other field zero.
VOID NETIOAPI_API_ InitializeIpForwardEntry(_Out_ PMIB_IPFORWARD_ROW2 Row);

// Adds a route to DestinationPrefix via NextHop on the interface (LUID, or index when the LUID
// is zero). STATUS_DUPLICATE_OBJECTID when the interface already has a route to the same prefix
// via the same next hop.
NETIOAPI_API CreateIpForwardEntry2(_In_ CONST MIB_IPFORWARD_ROW2* Row);

// Removes the interface's route to DestinationPrefix via NextHop; STATUS_NOT_FOUND if none.
NETIOAPI_API DeleteIpForwardEntry2(_In_ CONST MIB_IPFORWARD_ROW2* Row);

// Every route of the family (AF_UNSPEC: both), in a table the caller frees with FreeMibTable.
// STATUS_NOT_FOUND (and no table) when there is none.
NETIOAPI_API GetIpForwardTable2(_In_ ADDRESS_FAMILY Family, _Outptr_ PMIB_IPFORWARD_TABLE2* Table);

// ---- Tables -----------------------------------------------------------------------------------

// Releases a table returned by one of the Get...Table functions. NULL is ignored.
VOID NETIOAPI_API_ FreeMibTable(_In_ PVOID Memory);
