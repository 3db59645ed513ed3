// Tables handed to drivers: pool blocks of the stack's tag, owned by the calling driver, freed
// only through FreeMibTable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "tests/sim/net/net_fixture.h"

namespace sim::net::testing {
namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;

// Checks who owns the memory of a table from GetUnicastIpAddressTable or GetIpForwardTable2, from
// its allocation to FreeMibTable. Blocks are looked up in the simulated pool by address and by
// kTableTag, and bad frees are read from a Recorder. Allocation failures are armed in the
// verifier, outside the stack, so TearDown disarms them before the stack is reset.
class MibTableTest : public NetTest {
protected:
    void TearDown() override
    {
        // A test that stops at a failed ASSERT may leave failures armed; they would otherwise hit
        // the next test's tables.
        sim::verifier::ClearAllocationFailures();
        NetTest::TearDown();
    }
};

TEST_F(MibTableTest, TablesArePoolBlocksOfTheStacksTagOwnedByTheCaller)
{
    // Zeroed storage posing as a driver object; the test itself compares nothing but its address.
    alignas(64) unsigned char driverStorage[512] = {};
    auto* driver = reinterpret_cast<struct _DRIVER_OBJECT*>(driverStorage);
    // Counts are compared with this baseline, so the test does not depend on the tag having no
    // blocks yet.
    const sim::pool::Usage before = sim::pool::OutstandingByTag(kTableTag);

    PMIB_UNICASTIPADDRESS_TABLE addresses = nullptr;
    PMIB_IPFORWARD_TABLE2 routes = nullptr;
    {
        // Allocations inside the scope are charged to this driver. The frees come after the scope
        // ends and still succeed.
        sim::verifier::DriverScope scope(driver);
        ASSERT_EQ(GetUnicastIpAddressTable(AF_UNSPEC, &addresses), STATUS_SUCCESS);
        ASSERT_EQ(GetIpForwardTable2(AF_UNSPEC, &routes), STATUS_SUCCESS);
    }
    for (const void* table : {static_cast<const void*>(addresses), static_cast<const void*>(routes)})
    {
        std::optional<sim::pool::BlockInfo> block = sim::pool::FindBlock(table);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->tag, kTableTag);
        EXPECT_EQ(block->owner, driver);
    }
    // The header up to Table plus one row per entry, with no slack, so an index past NumEntries
    // leaves the block.
    EXPECT_EQ(sim::pool::FindBlock(addresses)->size,
              offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) + addresses->NumEntries * sizeof(MIB_UNICASTIPADDRESS_ROW));
    EXPECT_EQ(sim::pool::OutstandingByTag(kTableTag).blocks, before.blocks + 2);

    FreeMibTable(addresses);
    FreeMibTable(routes);
    EXPECT_EQ(sim::pool::OutstandingByTag(kTableTag), before);
}

TEST_F(MibTableTest, FreeingAnythingButALiveTableIsReported)
{
    // Declared before the first free, so that the valid free is shown to be silent too.
    Recorder recorder;
    PMIB_IPFORWARD_TABLE2 routes = nullptr;
    ASSERT_EQ(GetIpForwardTable2(AF_INET, &routes), STATUS_SUCCESS);
    FreeMibTable(routes);
    EXPECT_FALSE(recorder.Saw(Rule::PoolBadFree));

    // FreeMibTable takes the pointer by value, so routes still holds the stale address. It is
    // passed on and compared below, never dereferenced.
    FreeMibTable(routes); // a second time
    void* foreign = ExAllocatePoolWithTag(NonPagedPoolNx, 64, sim::pool::MakeTag("Test"));
    FreeMibTable(foreign);
    int onTheStack = 0;
    FreeMibTable(&onTheStack);

    ASSERT_EQ(recorder.Count(Rule::PoolBadFree), 3u);
    EXPECT_EQ(recorder.Violations()[0].object, routes);
    EXPECT_EQ(recorder.Violations()[1].object, foreign);
    EXPECT_THAT(recorder.Violations()[2].message, HasSubstr("FreeMibTable"));
    // The foreign block was left alone: its owner can still free it.
    EXPECT_TRUE(sim::pool::FindBlock(foreign).has_value());
    ExFreePoolWithTag(foreign, sim::pool::MakeTag("Test"));
    // FreeMibTable returns void, so the refusal can be seen in the call log but not by the driver.
    EXPECT_EQ(Calls(Function::FreeMibTable).back().status, STATUS_INVALID_PARAMETER);
}

TEST_F(MibTableTest, FreeingNullDoesNothing)
{
    Recorder recorder;
    FreeMibTable(nullptr);
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST_F(MibTableTest, AnAllocationFailureHandsOutNoTable)
{
    // Two failures, one for each read below; the third read succeeds again.
    sim::verifier::FailAllocationsWithTag(kTableTag, 2);
    // A value that is neither null nor valid: finding nullptr afterwards proves that the failing
    // call wrote the output.
    PMIB_UNICASTIPADDRESS_TABLE addresses = reinterpret_cast<PMIB_UNICASTIPADDRESS_TABLE>(0x1);
    EXPECT_EQ(GetUnicastIpAddressTable(AF_INET, &addresses), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(addresses, nullptr);
    PMIB_IPFORWARD_TABLE2 routes = reinterpret_cast<PMIB_IPFORWARD_TABLE2>(0x1);
    EXPECT_EQ(GetIpForwardTable2(AF_INET, &routes), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(routes, nullptr);

    ASSERT_EQ(GetIpForwardTable2(AF_INET, &routes), STATUS_SUCCESS);
    FreeMibTable(routes);
}

TEST_F(MibTableTest, ATableIsASnapshot)
{
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    ASSERT_EQ(GetUnicastIpAddressTable(AF_INET, &table), STATUS_SUCCESS);
    // Taken before the address is created; the table must still show this count afterwards.
    const ULONG rows = table->NumEntries;
    const MIB_UNICASTIPADDRESS_ROW row = AddressRow(wwan_, "192.0.2.1", 24);
    ASSERT_EQ(CreateUnicastIpAddressEntry(&row), STATUS_SUCCESS);
    EXPECT_EQ(table->NumEntries, rows);
    // A row changed in the table changes nothing in the stack.
    table->Table[0].OnLinkPrefixLength = 1;
    FreeMibTable(table);
    EXPECT_EQ(Addresses(LoopbackInterface().luid, AF_INET)[0].row.OnLinkPrefixLength, 8);
}

} // namespace
} // namespace sim::net::testing
