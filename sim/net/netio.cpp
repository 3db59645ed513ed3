// The kernel-mode IP helper functions of <netioapi.h>: PASSIVE_LEVEL only, NTSTATUS results,
// tables from the pool. Each call is checked for its IRQL, may take an injected failure, and is
// logged with its arguments and its result.
#include <netioapi.h>
#include <wdm.h>

#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"
#include "sim/net/iphlp.h"
#include "sim/net/stack.h"

namespace {

using namespace sim::net;
using sim::verifier::Rule;

// Reports a call above PASSIVE_LEVEL. The call then goes on as usual: the tables take no spin
// lock, so the machine stays consistent for whoever records the report.
void RequirePassive(const char* function)
{
    // Read once, so that the level tested and the level named in the report are the same.
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL)
        sim::verifier::Report(Rule::ContractViolation, nullptr,
                              "%s called at IRQL %u; the IP helper functions run at PASSIVE_LEVEL only", function,
                              (unsigned)irql);
}

// Value-initialised, so whatever a caller does not fill in is logged as zero: a table read has no
// LUID, prefix or next hop, and a free has no family either.
Call CallOf(Function function)
{
    Call call = {};
    call.function = function;
    return call;
}

// Copies the row's fields before the stack sees the row. GetUnicastIpAddressEntry needs this
// order, since its row is filled in place and the log must show what the driver passed. A null row
// still gives a loggable call, with the row fields zero.
Call AddressCall(Function function, const MIB_UNICASTIPADDRESS_ROW* row)
{
    Call call = CallOf(function);
    if (row)
    {
        call.family = row->Address.si_family;
        call.luid = row->InterfaceLuid;
        call.index = row->InterfaceIndex;
        call.address = row->Address;
        call.prefixLength = row->OnLinkPrefixLength;
    }
    return call;
}

// The route counterpart of AddressCall. The family is taken from the destination prefix, not from
// the next hop.
Call RouteCall(Function function, const MIB_IPFORWARD_ROW2* row)
{
    Call call = CallOf(function);
    if (row)
    {
        call.family = row->DestinationPrefix.Prefix.si_family;
        call.luid = row->InterfaceLuid;
        call.index = row->InterfaceIndex;
        call.address = row->DestinationPrefix.Prefix;
        call.prefixLength = row->DestinationPrefix.PrefixLength;
        call.nextHop = row->NextHop;
    }
    return call;
}

// The common exit of the logged functions. The status is an argument, so the operation is over
// before this body runs, and the hook finds the tables already changed. The call is logged before
// the hook runs, so a hook that reads the log finds the very call it was given.
NTSTATUS Finish(Call& call, NTSTATUS status)
{
    call.status = status;
    call.time = sim::KernelRunning() ? sim::clock::SinceBoot() : 0;
    detail::LogCall(call);
    detail::RunCallHook(call);
    return status;
}

bool TableFamily(ADDRESS_FAMILY family) { return family == AF_UNSPEC || family == AF_INET || family == AF_INET6; }

// Copies the rows into a pool table of the given layout (NumEntries, then the rows), owned by
// the calling driver. No rows: STATUS_NOT_FOUND and no table.
template <class TableType, class RowType>
NTSTATUS HandOut(const std::vector<RowType>& rows, TableType** table)
{
    // On either failure below *table is not written; the callers have set it to null beforehand.
    if (rows.empty())
        return STATUS_NOT_FOUND;
    // The size starts from the offset of the first row, not from sizeof(TableType), because the
    // structure already declares a one-element array. Three rows take that offset, including any
    // padding after NumEntries, plus three times the row size.
    const SIZE_T bytes = FIELD_OFFSET(TableType, Table) + rows.size() * sizeof(RowType);
    auto* out = static_cast<TableType*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTableTag));
    if (!out)
        return STATUS_INSUFFICIENT_RESOURCES;
    out->NumEntries = (ULONG)rows.size();
    memcpy(reinterpret_cast<UCHAR*>(out) + FIELD_OFFSET(TableType, Table), rows.data(), rows.size() * sizeof(RowType));
    // Entered as live before the driver gets the pointer, because FreeMibTable accepts only
    // pointers recorded here.
    detail::TableHandedOut(out);
    *table = out;
    return STATUS_SUCCESS;
}

} // namespace

// ---- Unicast addresses --------------------------------------------------------------------------

VOID NETIOAPI_API_ InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row)
{
    RequirePassive("InitializeUnicastIpAddressEntry");
    if (Row)
        detail::DefaultAddressRow(*Row);
}

NETIOAPI_API CreateUnicastIpAddressEntry(CONST MIB_UNICASTIPADDRESS_ROW* Row)
{
    RequirePassive("CreateUnicastIpAddressEntry");
    Call call = AddressCall(Function::CreateUnicastIpAddressEntry, Row);
    if (!Row)
        return Finish(call, STATUS_INVALID_PARAMETER);
    // Taken only after the null check, so a call without a row does not use up a pending failure.
    // After FailNext(CreateAddress, 1, status), a null call returns STATUS_INVALID_PARAMETER and
    // the next call with a row gets the injected status.
    if (std::optional<NTSTATUS> injected = detail::TakeInjectedFailure(Operation::CreateAddress))
        return Finish(call, *injected);
    return Finish(call, detail::CreateAddress(*Row, Creator::Driver, sim::verifier::CurrentDriver()));
}

NETIOAPI_API DeleteUnicastIpAddressEntry(CONST MIB_UNICASTIPADDRESS_ROW* Row)
{
    RequirePassive("DeleteUnicastIpAddressEntry");
    Call call = AddressCall(Function::DeleteUnicastIpAddressEntry, Row);
    if (!Row)
        return Finish(call, STATUS_INVALID_PARAMETER);
    // An injected failure returns before the tables are touched, so the address is still there and
    // the driver can try the delete again.
    if (std::optional<NTSTATUS> injected = detail::TakeInjectedFailure(Operation::DeleteAddress))
        return Finish(call, *injected);
    return Finish(call, detail::DeleteAddress(*Row));
}

NETIOAPI_API GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row)
{
    RequirePassive("GetUnicastIpAddressEntry");
    Call call = AddressCall(Function::GetUnicastIpAddressEntry, Row);
    if (!Row)
        return Finish(call, STATUS_INVALID_PARAMETER);
    // Fills the caller's row in place. Operation has no entry for this function, so no failure can
    // be injected here.
    return Finish(call, detail::GetAddress(*Row));
}

NETIOAPI_API GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table)
{
    RequirePassive("GetUnicastIpAddressTable");
    Call call = CallOf(Function::GetUnicastIpAddressTable);
    call.family = Family;
    if (!Table)
        return Finish(call, STATUS_INVALID_PARAMETER);
    *Table = nullptr;
    // *Table is already null here, so each failure from this point on leaves the driver with a
    // null pointer and not a stale one.
    if (!TableFamily(Family))
        return Finish(call, STATUS_INVALID_PARAMETER);
    if (std::optional<NTSTATUS> injected = detail::TakeInjectedFailure(Operation::GetAddressTable))
        return Finish(call, *injected);
    // The rows are copied before Finish runs the hook. A row that the hook adds or removes
    // therefore does not show in the table this call returns.
    return Finish(call, HandOut(detail::AddressRows(Family), Table));
}

// ---- Routes -------------------------------------------------------------------------------------

VOID NETIOAPI_API_ InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row)
{
    RequirePassive("InitializeIpForwardEntry");
    if (Row)
        detail::DefaultRouteRow(*Row);
}

NETIOAPI_API CreateIpForwardEntry2(CONST MIB_IPFORWARD_ROW2* Row)
{
    RequirePassive("CreateIpForwardEntry2");
    Call call = RouteCall(Function::CreateIpForwardEntry2, Row);
    if (!Row)
        return Finish(call, STATUS_INVALID_PARAMETER);
    if (std::optional<NTSTATUS> injected = detail::TakeInjectedFailure(Operation::CreateRoute))
        return Finish(call, *injected);
    return Finish(call, detail::CreateRoute(*Row, Creator::Driver, sim::verifier::CurrentDriver()));
}

NETIOAPI_API DeleteIpForwardEntry2(CONST MIB_IPFORWARD_ROW2* Row)
{
    RequirePassive("DeleteIpForwardEntry2");
    Call call = RouteCall(Function::DeleteIpForwardEntry2, Row);
    if (!Row)
        return Finish(call, STATUS_INVALID_PARAMETER);
    if (std::optional<NTSTATUS> injected = detail::TakeInjectedFailure(Operation::DeleteRoute))
        return Finish(call, *injected);
    // The delete looks at the row alone; unlike the create, it passes on neither a creator nor the
    // current driver.
    return Finish(call, detail::DeleteRoute(*Row));
}

NETIOAPI_API GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table)
{
    RequirePassive("GetIpForwardTable2");
    Call call = CallOf(Function::GetIpForwardTable2);
    call.family = Family;
    if (!Table)
        return Finish(call, STATUS_INVALID_PARAMETER);
    *Table = nullptr;
    if (!TableFamily(Family))
        return Finish(call, STATUS_INVALID_PARAMETER);
    // As with addresses, a null Table or an unknown family is refused first and leaves the pending
    // failure for a later call.
    if (std::optional<NTSTATUS> injected = detail::TakeInjectedFailure(Operation::GetRouteTable))
        return Finish(call, *injected);
    return Finish(call, HandOut(detail::RouteRows(Family), Table));
}

// ---- Tables -------------------------------------------------------------------------------------

VOID NETIOAPI_API_ FreeMibTable(PVOID Memory)
{
    RequirePassive("FreeMibTable");
    Call call = CallOf(Function::FreeMibTable);
    if (!Memory)
    {
        // Freeing null is logged as a success and goes no further, neither to the live-table check
        // nor to the pool.
        Finish(call, STATUS_SUCCESS);
        return;
    }
    // The pointer stops counting as live before its memory goes back to the pool. In the reverse
    // order, another thread could be handed a new table at the same address, and this call would
    // then retire that one.
    if (!detail::TableReturned(Memory))
    {
        // Logged first: the report may end the run.
        Finish(call, STATUS_INVALID_PARAMETER);
        sim::verifier::Report(Rule::PoolBadFree, Memory,
                              "FreeMibTable(%p): not a table from GetUnicastIpAddressTable or GetIpForwardTable2, "
                              "or one freed already",
                              Memory);
        return;
    }
    // The tag must be the one HandOut allocated with. Finish comes afterwards and uses only the
    // call record, not the freed memory.
    ExFreePoolWithTag(Memory, kTableTag);
    Finish(call, STATUS_SUCCESS);
}
