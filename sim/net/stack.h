// Inside the IP stack: what the driver-facing functions (netio.cpp) need of the tables that
// iphlp.cpp keeps. Each routine takes the stack's lock for its own duration.
#pragma once

#include "sim/net/iphlp.h"

#include <optional>
#include <vector>

namespace sim::net::detail {

// The documented defaults of InitializeUnicastIpAddressEntry and InitializeIpForwardEntry.
void DefaultAddressRow(MIB_UNICASTIPADDRESS_ROW& row);
void DefaultRouteRow(MIB_IPFORWARD_ROW2& row);

// The rows are checked as the kernel-mode create and delete functions document.
NTSTATUS CreateAddress(const MIB_UNICASTIPADDRESS_ROW& row, Creator creator, struct _DRIVER_OBJECT* driver);
NTSTATUS DeleteAddress(const MIB_UNICASTIPADDRESS_ROW& row);
NTSTATUS GetAddress(MIB_UNICASTIPADDRESS_ROW& row);
std::vector<MIB_UNICASTIPADDRESS_ROW> AddressRows(ADDRESS_FAMILY family);

NTSTATUS CreateRoute(const MIB_IPFORWARD_ROW2& row, Creator creator, struct _DRIVER_OBJECT* driver);
NTSTATUS DeleteRoute(const MIB_IPFORWARD_ROW2& row);
std::vector<MIB_IPFORWARD_ROW2> RouteRows(ADDRESS_FAMILY family);

// The status to fail this call of the operation with, when one is pending.
std::optional<NTSTATUS> TakeInjectedFailure(Operation operation);
void LogCall(const Call& call);
// Runs the test's call hook, if any, outside the lock.
void RunCallHook(const Call& call);

// Tables handed out and not yet freed.
void TableHandedOut(const void* table);
// False when the pointer is not a live table (never handed out, or freed already).
bool TableReturned(const void* table);

} // namespace sim::net::detail
