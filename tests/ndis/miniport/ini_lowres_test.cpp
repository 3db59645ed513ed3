// Low resources during initialisation: each allocation of one adapter start fails in turn, and
// every run either fails initialisation cleanly or starts the adapter; the machine's unload finds
// nothing left behind (the verifier stops the run otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ini_fixture.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace initest
{
namespace
{

TEST_F(InitTest, EachFailedAllocationOfInitialisationLeavesNothingBehind)
{
    // A successful run first: how many allocations the start takes from the plug onwards, and
    // where initialisation's own begin (the adapter record is its first).
    ULONG64 atPlug = 0;
    MachineSetup counting;
    counting.beforePlug = [&] { atPlug = sim::pool::AllocationCount(); };
    sim::ndis::Adapter* adapter = Start(std::move(counting));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(sim::ndis::State(adapter), sim::ndis::AdapterState::Running);
    ULONG64 atEnd = sim::pool::AllocationCount();
    std::optional<sim::pool::BlockInfo> record = sim::pool::FindBlock(Miniport());
    ASSERT_TRUE(record.has_value());
    Stop();

    // Every one of the first allocations (the record, its configuration, pools, the transport
    // device), then a stride over the rest: the walk stays bounded.
    constexpr ULONG64 kEachOfFirst = 64;
    constexpr ULONG64 kStridedRuns = 48;
    const ULONG64 offset = record->number - atPlug;
    const ULONG64 span = atEnd - record->number;
    const ULONG64 stride = span > kEachOfFirst ? std::max<ULONG64>(1, (span - kEachOfFirst) / kStridedRuns) : 1;
    size_t failedRuns = 0;
    for (ULONG64 k = 0; k < span; k += k < kEachOfFirst ? 1 : stride)
    {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of initialisation");
        MachineSetup setup;
        setup.beforePlug = [&] { sim::verifier::FailAllocationNumber(offset + k); };
        adapter = Start(std::move(setup));
        ASSERT_NE(adapter, nullptr);
        sim::ndis::AdapterState state = sim::ndis::State(adapter);
        sim::ndis::AdapterInfo info = sim::ndis::Info(adapter);
        if (state == sim::ndis::AdapterState::Running)
            EXPECT_EQ(info.lastInitializeStatus, NDIS_STATUS_SUCCESS);
        else
        {
            EXPECT_TRUE(state == sim::ndis::AdapterState::Failed || state == sim::ndis::AdapterState::Removed)
                << sim::ndis::StateName(state);
            EXPECT_NE(info.lastInitializeStatus, NDIS_STATUS_SUCCESS);
            ++failedRuns;
        }
        EXPECT_EQ(info.initializeCount, 1u);
        Stop(); // the unload checks: no pool block, thread, timer or device left
    }
    // The adapter record's own allocation at least fails initialisation.
    EXPECT_GT(failedRuns, 0u);
}

// A pump that can never post its first control read (no IRP of that size is to be had): the
// initialisation waits its bounded time, then fails with everything it started torn down.
TEST_F(InitTest, NoFirstControlReadFailsInitialisationAfterTenSeconds)
{
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(sim::ndis::State(adapter_), sim::ndis::AdapterState::Running);
    const SIZE_T readIrpSize = IoSizeOfIrp((CCHAR)(Miniport()->TransportDevice->StackSize + 1));
    Stop();

    LONGLONG armedAt = 0;
    MachineSetup setup;
    setup.beforePlug = [&] {
        armedAt = sim::clock::SinceBoot();
        sim::verifier::FailAllocationsOfSize(readIrpSize, sim::verifier::kFailForever);
    };
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    ASSERT_NE(adapter, nullptr);
    sim::ndis::AdapterState state = sim::ndis::State(adapter);
    EXPECT_TRUE(state == sim::ndis::AdapterState::Failed || state == sim::ndis::AdapterState::Removed)
        << sim::ndis::StateName(state);
    EXPECT_EQ(sim::ndis::Info(adapter).lastInitializeStatus, NDIS_STATUS_FAILURE);
    EXPECT_GE(sim::clock::SinceBoot() - armedAt, 10 * sim::clock::kSecond);
    EXPECT_LT(sim::clock::SinceBoot() - armedAt, 20 * sim::clock::kSecond);
    // Nothing of the RPX bring-up ran: no control request could have been answered.
    EXPECT_EQ(RequestCount(), 0u);
    sim::verifier::ClearAllocationFailures();
    Stop(); // the unload checks: the worker, the pump, the transport device and every block gone
}

} // namespace
} // namespace initest
