// The stack inside a booted kernel: boot resets it, its functions run at PASSIVE_LEVEL only, and
// calls and rows carry the machine's time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <functional>
#include <optional>

#include "sim/kernel/kernel.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"
#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;

// Runs the IP stack under a booted kernel, where a boot, the current IRQL and the simulated clock
// all affect it. Booting puts the stack and the registry back to their initial state, so the WWAN
// interface has to be added after the kernel exists. Violations are observed through a Recorder
// that is alive during the call, and times through the call log and the rows' creation stamps.
constexpr LONGLONG kOneSecond = 10'000'000; // 100 ns units

class BootedNetTest : public ::testing::Test {
protected:
    // The kernel member is constructed before SetUp runs; an interface added before the boot would
    // be wiped by it.
    void SetUp() override { AddInterface(WwanInterface()); }

    sim::Kernel kernel_;
    const NET_LUID wwan_ = WwanInterface().luid;
};

TEST(NetBoot, EveryBootStartsFromTheBootState)
{
    // An optional lets one test shut a kernel down and boot another in its place.
    std::optional<sim::Kernel> kernel;
    kernel.emplace();
    AddInterface(WwanInterface());
    // Leaves failures pending across the reboot, along with a recorded call, an address and
    // registry keys, so that each kind of state has something to lose.
    FailNext(Operation::CreateRoute, 5, STATUS_UNSUCCESSFUL);
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(WwanInterface().luid, "192.0.2.1", 24);
    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    ASSERT_TRUE(sim::registry::KeyExists(InterfaceKeyPath(kWwanGuid, AF_INET)));
    kernel.reset();

    kernel.emplace();
    EXPECT_TRUE(Calls().empty());
    ASSERT_EQ(Interfaces().size(), 1u);
    EXPECT_EQ(Interfaces()[0].luid.Value, LoopbackInterface().luid.Value);
    EXPECT_EQ(Addresses(LoopbackInterface().luid).size(), 2u);
    // Removing an interface keeps its keys, so their absence here shows that the boot reset the
    // registry as well.
    EXPECT_FALSE(sim::registry::KeyExists(InterfaceKeyPath(kWwanGuid, AF_INET)));
    AddInterface(WwanInterface());
    const MIB_IPFORWARD_ROW2 route = RouteRow(WwanInterface().luid, "0.0.0.0", 0, "192.0.2.254");
    // Would return STATUS_UNSUCCESSFUL if a failure armed under the first kernel had survived the
    // boot.
    EXPECT_EQ(CreateIpForwardEntry2(&route), STATUS_SUCCESS);
    EXPECT_TRUE(sim::registry::KeyExists(InterfaceKeyPath(kWwanGuid, AF_INET6)));
}

// Rows built at PASSIVE_LEVEL, before the call under test raises the IRQL.
struct Rows {
    MIB_UNICASTIPADDRESS_ROW address;
    MIB_IPFORWARD_ROW2 route;
};

// One function to call at both IRQLs; its name must also appear in the violation's message.
struct IrqlCase {
    const char* function;
    std::function<void(Rows&)> call;
    size_t reports = 1; // a table read is followed by its free, which reports too
};

TEST_F(BootedNetTest, EveryFunctionReportsACallAbovePassiveLevel)
{
    const IrqlCase cases[] = {
        {"InitializeUnicastIpAddressEntry", [](Rows& r) { InitializeUnicastIpAddressEntry(&r.address); }},
        {"CreateUnicastIpAddressEntry", [](Rows& r) { CreateUnicastIpAddressEntry(&r.address); }},
        {"GetUnicastIpAddressEntry", [](Rows& r) { GetUnicastIpAddressEntry(&r.address); }},
        {"DeleteUnicastIpAddressEntry", [](Rows& r) { DeleteUnicastIpAddressEntry(&r.address); }},
        {"GetUnicastIpAddressTable",
         [](Rows&) {
             // Starts as nullptr so that the free below gets a defined pointer even if the read
             // hands out no table.
             PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
             GetUnicastIpAddressTable(AF_INET, &table);
             FreeMibTable(table);
         },
         2},
        {"InitializeIpForwardEntry", [](Rows& r) { InitializeIpForwardEntry(&r.route); }},
        {"CreateIpForwardEntry2", [](Rows& r) { CreateIpForwardEntry2(&r.route); }},
        {"DeleteIpForwardEntry2", [](Rows& r) { DeleteIpForwardEntry2(&r.route); }},
        {"GetIpForwardTable2",
         [](Rows&) {
             PMIB_IPFORWARD_TABLE2 table = nullptr;
             GetIpForwardTable2(AF_INET, &table);
             FreeMibTable(table);
         },
         2},
        {"FreeMibTable", [](Rows&) { FreeMibTable(nullptr); }},
    };
    for (const IrqlCase& c : cases)
    {
        SCOPED_TRACE(c.function);
        Rows rows = {AddressRow(wwan_, "192.0.2.1", 24), RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254")};
        {
            // The control run: the same call at PASSIVE_LEVEL must not report. The block ends this
            // recorder before the raised call.
            Recorder atPassive;
            c.call(rows);
            EXPECT_FALSE(atPassive.Saw(Rule::ContractViolation));
        }
        // Built again because the first call may have written to the rows, and built before the
        // raise because the row builders call the Initialize functions, which would add reports of
        // their own.
        rows = {AddressRow(wwan_, "192.0.2.1", 24), RouteRow(wwan_, "0.0.0.0", 0, "192.0.2.254")};
        Recorder recorder;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        c.call(rows);
        // Lowered before the assertions, so that a failing ASSERT cannot leave the test at
        // DISPATCH_LEVEL.
        KeLowerIrql(old);
        ASSERT_EQ(recorder.Count(Rule::ContractViolation), c.reports);
        // For the two table cases the read comes before the free, so the first of the two reports
        // names the read.
        EXPECT_THAT(recorder.First(Rule::ContractViolation)->message, HasSubstr(c.function));
        EXPECT_THAT(recorder.First(Rule::ContractViolation)->message, HasSubstr("PASSIVE_LEVEL"));
    }
}

TEST_F(BootedNetTest, CallsAndRowsCarryTheMachinesTime)
{
    const MIB_UNICASTIPADDRESS_ROW first = AddressRow(wwan_, "192.0.2.1", 24);
    const MIB_UNICASTIPADDRESS_ROW second = AddressRow(wwan_, "192.0.2.2", 24);
    // The stamps below are compared for equality with this reading, which works because simulated
    // time stands still until the delay.
    const LONGLONG systemTimeBefore = sim::clock::Now();
    ASSERT_EQ(CreateUnicastIpAddressEntry(&first), STATUS_SUCCESS);
    LARGE_INTEGER interval;
    // A negative interval is relative to now; a positive one would be an absolute system time.
    interval.QuadPart = -kOneSecond;
    ASSERT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    ASSERT_EQ(CreateUnicastIpAddressEntry(&second), STATUS_SUCCESS);

    const std::vector<Call> creates = Calls(Function::CreateUnicastIpAddressEntry);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[1].time - creates[0].time, kOneSecond);
    const std::vector<AddressEntry> rows = Addresses(wwan_, AF_INET);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].row.CreationTimeStamp.QuadPart, systemTimeBefore);
    EXPECT_EQ(rows[1].row.CreationTimeStamp.QuadPart, systemTimeBefore + kOneSecond);
}

TEST_F(BootedNetTest, ADriverWritesNameServerWhereTheStackReadsIt)
{
    // The path relative to the services key, as a driver builds it from the instance id.
    const std::u16string relative = u"Tcpip6\\Parameters\\Interfaces\\" + GuidText(kWwanGuid);
    // The size passed below covers the terminating NUL, which REG_SZ data includes.
    WCHAR text[] = u"2001:db8:0:0:0:0:0:53";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, relative.c_str(), u"NameServer", REG_SZ, text,
                                    sizeof(text)),
              STATUS_SUCCESS);
    // The text comes back as written; it is not shortened to 2001:db8::53.
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET6), "2001:db8:0:0:0:0:0:53");
    EXPECT_EQ(NameServer(kWwanGuid, AF_INET), std::nullopt);
}

} // namespace
} // namespace sim::net::testing
