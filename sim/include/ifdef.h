// Network interface identifiers: the locally unique identifier (LUID) and the interface index.
#pragma once

#include "ntdef.h"

// The LUID names an interface for as long as the machine runs: an index unique among the
// interfaces of one type, and the type itself (IF_TYPE_ values).
typedef union _NET_LUID_LH {
    ULONG64 Value;
    struct
    {
        ULONG64 Reserved : 24;
        ULONG64 NetLuidIndex : 24;
        ULONG64 IfType : 16;
    } Info;
} NET_LUID_LH, *PNET_LUID_LH;
static_assert(sizeof(NET_LUID_LH) == 8, "NET_LUID");

typedef NET_LUID_LH NET_LUID;
typedef NET_LUID* PNET_LUID;
typedef NET_LUID IF_LUID;
typedef NET_LUID* PIF_LUID;

typedef ULONG NET_IFINDEX, *PNET_IFINDEX;
typedef NET_IFINDEX IF_INDEX, *PIF_INDEX;
#define NET_IFINDEX_UNSPECIFIED ((NET_IFINDEX)0)
#define IFI_UNSPECIFIED NET_IFINDEX_UNSPECIFIED

typedef USHORT NET_IFTYPE, *PNET_IFTYPE;
typedef ULONG IFTYPE;

typedef UINT32 NET_IF_COMPARTMENT_ID, *PNET_IF_COMPARTMENT_ID;
#define NET_IF_COMPARTMENT_ID_UNSPECIFIED ((NET_IF_COMPARTMENT_ID)0)
#define NET_IF_COMPARTMENT_ID_PRIMARY ((NET_IF_COMPARTMENT_ID)1)

typedef GUID NET_IF_NETWORK_GUID, *PNET_IF_NETWORK_GUID;
