// The low-resource simulation as the pool applies it: chosen allocations fail, then succeed again.
#include <gtest/gtest.h>

#include <wdm.h>

#include <thread>
#include <vector>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::pool::MakeTag;
namespace verifier = sim::verifier;

// Two different tags, so the tests can tell a failure aimed at one tag from a failure that hits
// everything.
constexpr ULONG kVtdm = MakeTag("VTDM");
constexpr ULONG kRmux = MakeTag("RMUX");

class PoolInjectionTest : public ::testing::Test {
protected:
    // Armed failures are shared by the whole process, so they are cleared both before and after
    // each test; a leftover would hit allocations in an unrelated one.
    void SetUp() override { verifier::ClearAllocationFailures(); }
    void TearDown() override
    {
        verifier::ClearAllocationFailures();
        for (void* p : blocks_)
            ExFreePool(p);
    }

    // Allocates and keeps the block for TearDown; true if the allocation succeeded.
    bool Allocate(ULONG tag, SIZE_T size = 32)
    {
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
        // Refused allocations are not kept, because TearDown would hand the null to ExFreePool,
        // which the pool reports as a bad free.
        if (p)
            blocks_.push_back(p);
        return p != nullptr;
    }

    std::vector<void*> blocks_;
};

class FailNthTest : public PoolInjectionTest, public ::testing::WithParamInterface<ULONG64> {};

TEST_P(FailNthTest, OnlyTheNthAllocationFromNowFails)
{
    const ULONG64 nth = GetParam();
    verifier::FailAllocationNumber(nth);
    // Runs two calls past the chosen one to show that the failure doesn't repeat. The tags
    // alternate because the count ignores them: for 2 the results are true, false, true, true.
    for (ULONG64 call = 1; call <= nth + 2; ++call)
        EXPECT_EQ(Allocate(call % 2 ? kVtdm : kRmux), call != nth) << "allocation " << call;
}

INSTANTIATE_TEST_SUITE_P(Numbers, FailNthTest, ::testing::Values(1, 2, 7));

TEST_F(PoolInjectionTest, SeveralNumbersCanBeArmedAtOnce)
{
    verifier::FailAllocationNumber(2);
    // Both numbers count from here, and a refused attempt counts as well: the second failure is
    // the fourth attempt, though just the third that would have succeeded.
    verifier::FailAllocationNumber(4);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(Allocate(kVtdm));
    EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, true}));
}

// A number counts the allocations of every thread, and only those made after it was armed.
TEST_F(PoolInjectionTest, ANumberCountsEveryThreadsAllocationsFromWhenItIsArmed)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Allocate(kRmux)); // nothing armed: these count toward nothing
    verifier::FailAllocationNumber(3);
    std::vector<bool> other;
    // Joined at once, so the two allocations there are over before this thread goes on. This fixes
    // the order of the count and lets the vector do without a lock.
    std::thread([&] {
        for (int i = 0; i < 2; ++i)
        {
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kVtdm);
            other.push_back(p != nullptr);
            if (p)
                ExFreePool(p);
        }
    }).join();
    EXPECT_EQ(other, (std::vector<bool>{true, true}));
    EXPECT_FALSE(Allocate(kVtdm)); // the third since arming
    EXPECT_TRUE(Allocate(kVtdm));
}

TEST_F(PoolInjectionTest, ATagFailsCountTimesThenSucceedsAgain)
{
    // Only matching allocations use up the count, so the RMUX one in between leaves one failure
    // still to come.
    verifier::FailAllocationsWithTag(kVtdm, 2);
    EXPECT_FALSE(Allocate(kVtdm));
    EXPECT_TRUE(Allocate(kRmux)); // other tags are unaffected
    EXPECT_FALSE(Allocate(kVtdm));
    EXPECT_TRUE(Allocate(kVtdm));
    EXPECT_TRUE(Allocate(kVtdm));
}

TEST_F(PoolInjectionTest, ASizeFailsCountTimes)
{
    // The size compared is the one the caller asked for, and it has to match: 144 passes and
    // leaves the single failure armed for 672.
    verifier::FailAllocationsOfSize(672, 1);
    EXPECT_TRUE(Allocate(kVtdm, 144));
    EXPECT_FALSE(Allocate(kVtdm, 672));
    EXPECT_TRUE(Allocate(kVtdm, 672));
}

TEST_F(PoolInjectionTest, ForeverLastsUntilCleared)
{
    verifier::FailAllocationsWithTag(kRmux, verifier::kFailForever);
    for (int i = 0; i < 20; ++i)
        ASSERT_FALSE(Allocate(kRmux)) << i;
    verifier::ClearAllocationFailures();
    EXPECT_TRUE(Allocate(kRmux));
}

TEST_F(PoolInjectionTest, FailAllReachesEveryAllocationRoutine)
{
    verifier::FailAllPoolAllocations(true);
    EXPECT_FALSE(Allocate(kVtdm));
    // The routine without a tag goes through the same switch, so it must fail too.
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 8), nullptr);
    verifier::FailAllPoolAllocations(false);
    EXPECT_TRUE(Allocate(kVtdm));
}

TEST_F(PoolInjectionTest, ClearDisarmsEveryKind)
{
    verifier::FailAllocationNumber(1);
    verifier::FailAllocationsWithTag(kVtdm, 5);
    verifier::FailAllocationsOfSize(32, 5);
    verifier::FailAllPoolAllocations(true);
    verifier::ClearAllocationFailures();
    // Tag VTDM and size 32 fit every kind armed above, so any one left armed would make this
    // allocation fail.
    EXPECT_TRUE(Allocate(kVtdm, 32));
    EXPECT_TRUE(Allocate(kVtdm, 32));
}

TEST_F(PoolInjectionTest, ARefusedAllocationLeavesNoTraceInTheAccounts)
{
    const auto before = sim::pool::Outstanding();
    const auto served = sim::pool::AllocationCount();
    // Served and refused allocations are counted apart, and both counters run on for the whole
    // process, hence the values taken beforehand.
    const auto refused = sim::pool::FailedAllocationCount();
    verifier::FailAllocationsWithTag(kVtdm, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Allocate(kVtdm));
    EXPECT_EQ(sim::pool::Outstanding(), before);
    EXPECT_EQ(sim::pool::AllocationCount(), served);
    EXPECT_EQ(sim::pool::FailedAllocationCount(), refused + 3);
}

} // namespace
