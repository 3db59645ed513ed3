// Failures injected into the drivers' calls, and the log of those calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using ::testing::ElementsAre;

// Makes chosen stack operations fail on demand and checks how many calls are hit, how pending
// failures are cancelled, and what the call log records. Each entry of the case table wraps one
// operation in a function that leaves the tables as it found them, so the parameterized tests can
// call it repeatedly and compare row counts. The later tests use the plain fixture and read the
// log back as text and as fields. Injections, rows and log are all state of the one stack, which
// Reset clears.
constexpr NTSTATUS kInjected = STATUS_INSUFFICIENT_RESOURCES;

struct InjectionCase {
    const char* name;
    Operation operation;
    // Makes one call of the operation and returns its status; the fixture's interface is there.
    std::function<NTSTATUS(NET_LUID)> call;
    // How many rows of the kind the operation touches the interface holds.
    std::function<size_t(NET_LUID)> rows;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; without it a
// failure message would show the raw bytes of the struct.
void PrintTo(const InjectionCase& c, std::ostream* os) { *os << c.name; }

// A table read's status, after checking that a failed read hands out no table.
template <class Table>
NTSTATUS ReadAndFree(NTSTATUS (*get)(ADDRESS_FAMILY, Table**))
{
    // A junk non-null start, so that a failed read only passes if it really wrote null.
    Table* table = reinterpret_cast<Table*>(0x1);
    const NTSTATUS status = get(AF_UNSPEC, &table);
    if (!NT_SUCCESS(status))
    {
        EXPECT_EQ(table, nullptr);
    }
    FreeMibTable(table);
    return status;
}

// Counts both families, including the rows the stack added itself, so results are only meaningful
// when compared with an earlier count.
size_t AddressCount(NET_LUID luid) { return Addresses(luid).size(); }
size_t RouteCount(NET_LUID luid) { return Routes(luid).size(); }

const InjectionCase kInjectionCases[] = {
    {"create address", Operation::CreateAddress,
     [](NET_LUID luid) {
         const MIB_UNICASTIPADDRESS_ROW row = AddressRow(luid, "192.0.2.2", 24);
         const NTSTATUS status = CreateUnicastIpAddressEntry(&row);
         // Takes the row away again, since otherwise the next successful call in the same test
         // would meet a duplicate.
         if (NT_SUCCESS(status))
             DeleteUnicastIpAddressEntry(&row);
         return status;
     },
     AddressCount},
    {"delete address", Operation::DeleteAddress,
     [](NET_LUID luid) {
         const MIB_UNICASTIPADDRESS_ROW row = AddressRow(luid, "192.0.2.1", 24);
         const NTSTATUS status = DeleteUnicastIpAddressEntry(&row);
         // Puts the row back so the next call has something to delete. AddSystemAddress is the
         // stack's own seeding, so this does not show up in the log as a driver's create.
         if (NT_SUCCESS(status))
             AddSystemAddress(luid, row.Address, 24);
         return status;
     },
     AddressCount},
    {"read address table", Operation::GetAddressTable,
     [](NET_LUID) { return ReadAndFree(GetUnicastIpAddressTable); }, AddressCount},
    {"create route", Operation::CreateRoute,
     [](NET_LUID luid) {
         const MIB_IPFORWARD_ROW2 row = RouteRow(luid, "0.0.0.0", 0, "192.0.2.254");
         const NTSTATUS status = CreateIpForwardEntry2(&row);
         if (NT_SUCCESS(status))
             DeleteIpForwardEntry2(&row);
         return status;
     },
     RouteCount},
    {"delete route", Operation::DeleteRoute,
     [](NET_LUID luid) {
         const MIB_IPFORWARD_ROW2 row = RouteRow(luid, "224.0.0.0", 4, nullptr);
         const NTSTATUS status = DeleteIpForwardEntry2(&row);
         // Restores the route with the same prefix and next hop, so that a second delete matches
         // it again.
         if (NT_SUCCESS(status))
             AddSystemRoute(luid, row.DestinationPrefix.Prefix, 4, row.NextHop);
         return status;
     },
     RouteCount},
    {"read route table", Operation::GetRouteTable, [](NET_LUID) { return ReadAndFree(GetIpForwardTable2); },
     RouteCount},
};

class Injection : public NetTest, public ::testing::WithParamInterface<InjectionCase> {
protected:
    // The base SetUp has to run first, because the address is added to the interface it provides.
    void SetUp() override
    {
        NetTest::SetUp();
        // The delete cases need a row to delete.
        ASSERT_EQ(AddSystemAddress(wwan_, Ipv4("192.0.2.1"), 24), STATUS_SUCCESS);
    }
};

TEST_P(Injection, FailsTheNextNCallsThenBehavesNormally)
{
    const InjectionCase& c = GetParam();
    const size_t rowsBefore = c.rows(wwan_);
    FailNext(c.operation, 3, kInjected);
    for (int i = 0; i < 3; ++i)
    {
        // A failed call skips its own undo step, so the row count below shows directly whether the
        // stack changed anything.
        EXPECT_EQ(c.call(wwan_), kInjected) << "call " << i;
        EXPECT_EQ(c.rows(wwan_), rowsBefore) << "a failed call changes nothing";
    }
    // The fourth call shows that the three failures are used up, and the fifth that a successful
    // call leaves the tables fit for another one.
    EXPECT_EQ(c.call(wwan_), STATUS_SUCCESS);
    EXPECT_EQ(c.call(wwan_), STATUS_SUCCESS);
}

TEST_P(Injection, ACountOfZeroOrAClearCancelsWhatIsPending)
{
    const InjectionCase& c = GetParam();
    FailNext(c.operation, 5, kInjected);
    // The new count replaces the pending five. If it were added to them or ignored, the next call
    // would still return kInjected.
    FailNext(c.operation, 0, kInjected);
    EXPECT_EQ(c.call(wwan_), STATUS_SUCCESS);
    FailNext(c.operation, 5, kInjected);
    ClearInjectedFailures();
    EXPECT_EQ(c.call(wwan_), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, Injection, ::testing::ValuesIn(kInjectionCases),
                         [](const ::testing::TestParamInfo<InjectionCase>& info) {
                             std::string name = info.param.name;
                             // Test names may hold only letters, digits and underscores, so
                             // "create address" becomes "create_address".
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

using CallLog = NetTest;

TEST_F(CallLog, InjectionsOfOneOperationLeaveTheOthersAlone)
{
    FailNext(Operation::CreateAddress, 1, kInjected);
    const MIB_IPFORWARD_ROW2 route = RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254");
    // The pending failure belongs to another operation, so this call neither fails nor uses it up;
    // the address create below still meets it.
    EXPECT_EQ(CreateIpForwardEntry2(&route), STATUS_SUCCESS);
    const MIB_UNICASTIPADDRESS_ROW address = AddressRow(wwan_, "192.0.2.1", 24);
    EXPECT_EQ(CreateUnicastIpAddressEntry(&address), kInjected);
    EXPECT_EQ(CreateUnicastIpAddressEntry(&address), STATUS_SUCCESS);
}

TEST_F(CallLog, RecordsEachCallWithItsArgumentsAndResult)
{
    const MIB_UNICASTIPADDRESS_ROW address = AddressRow(wwan_, "192.0.2.1", 24);
    // The first of the two identical creates fails and the second succeeds, which shows that an
    // injected failure is logged like any other result.
    FailNext(Operation::CreateAddress, 1, kInjected);
    CreateUnicastIpAddressEntry(&address);
    CreateUnicastIpAddressEntry(&address);
    const MIB_IPFORWARD_ROW2 route = RouteRow(wwan_, "::", 0, "fe80::1");
    CreateIpForwardEntry2(&route);
    DeleteIpForwardEntry2(&route);
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    GetIpForwardTable2(AF_INET6, &table);
    FreeMibTable(table);

    std::vector<std::string> lines;
    for (const Call& call : Calls())
        lines.push_back(Describe(call));
    // 0xc000009a is the injected STATUS_INSUFFICIENT_RESOURCES. Table reads name no interface and
    // so log a zero LUID, and freeing a table has no family either.
    EXPECT_THAT(lines, ElementsAre("CreateUnicastIpAddressEntry AF_INET luid 0x00f3000003000000 192.0.2.1/24 -> 0xc000009a",
                                   "CreateUnicastIpAddressEntry AF_INET luid 0x00f3000003000000 192.0.2.1/24 -> 0x00000000",
                                   "CreateIpForwardEntry2 AF_INET6 luid 0x00f3000003000000 ::/0 via fe80::1 -> 0x00000000",
                                   "DeleteIpForwardEntry2 AF_INET6 luid 0x00f3000003000000 ::/0 via fe80::1 -> 0x00000000",
                                   "GetIpForwardTable2 AF_INET6 luid 0x0000000000000000 -> 0x00000000",
                                   "FreeMibTable AF_UNSPEC luid 0x0000000000000000 -> 0x00000000"));

    const std::vector<Call> creates = Calls(Function::CreateIpForwardEntry2);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].family, AF_INET6);
    EXPECT_EQ(creates[0].luid.Value, wwan_.Value);
    EXPECT_TRUE(SameAddress(creates[0].address, Ipv6("::")));
    EXPECT_EQ(creates[0].prefixLength, 0);
    EXPECT_TRUE(SameAddress(creates[0].nextHop, Ipv6("fe80::1")));

    ClearCalls();
    EXPECT_TRUE(Calls().empty());
}

TEST_F(CallLog, ResetForgetsInterfacesInjectionsAndCalls)
{
    // Left pending on purpose: if Reset did not drop it, the route create at the end would return
    // kInjected.
    FailNext(Operation::CreateRoute, 1, kInjected);
    const MIB_UNICASTIPADDRESS_ROW address = AddressRow(wwan_, "192.0.2.1", 24);
    CreateUnicastIpAddressEntry(&address);

    Reset();
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(HasInterface(wwan_));
    // Loopback is there after a reset without being added, so it is the one interface left.
    ASSERT_EQ(Interfaces().size(), 1u);
    EXPECT_EQ(Interfaces()[0].luid.Value, LoopbackInterface().luid.Value);
    // Uses loopback because the fixture's interface is gone after the reset.
    const MIB_IPFORWARD_ROW2 route = RouteRow(LoopbackInterface().luid, "10.0.0.0", 8, nullptr);
    EXPECT_EQ(CreateIpForwardEntry2(&route), STATUS_SUCCESS);
}

} // namespace
} // namespace sim::net::testing
