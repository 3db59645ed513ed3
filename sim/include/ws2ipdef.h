// The IPv6 socket address and the union of both families' socket addresses.
#pragma once

#include "ws2def.h"
#include "in6addr.h"

// Port and flow information in network byte order.
typedef struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    union {
        ULONG sin6_scope_id;
        SCOPE_ID sin6_scope_struct;
    };
} SOCKADDR_IN6_LH, *PSOCKADDR_IN6_LH, SOCKADDR_IN6, *PSOCKADDR_IN6;
static_assert(sizeof(SOCKADDR_IN6) == 28 && offsetof(SOCKADDR_IN6, sin6_addr) == 8 &&
                  offsetof(SOCKADDR_IN6, sin6_scope_id) == 24,
              "SOCKADDR_IN6");

// An IPv4 or an IPv6 socket address; si_family says which.
typedef union _SOCKADDR_INET {
    SOCKADDR_IN Ipv4;
    SOCKADDR_IN6 Ipv6;
    ADDRESS_FAMILY si_family;
} SOCKADDR_INET, *PSOCKADDR_INET;
static_assert(sizeof(SOCKADDR_INET) == 28, "SOCKADDR_INET");
