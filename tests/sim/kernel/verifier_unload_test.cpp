// Driver attribution, the unload checks and the leak reports at unload and at kernel teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>

#include <thread>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::pool::MakeTag;
using sim::verifier::CurrentDriver;
using sim::verifier::DriverScope;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks which driver a pool block is charged to and how the blocks an owner leaves behind are
// reported. The current driver comes from the innermost DriverScope, or else from the thread's
// base driver, and an allocation made meanwhile belongs to it. CheckDriverUnload then reports on
// one driver, and ReportAndReleaseAll on every owner in the pool. Pool and registered checks
// outlast a test, so the tests free or unregister what they add. A recorder has to be in place
// before a check that finds a leak, or the run stops.
constexpr ULONG kVtdm = MakeTag("VTDM");
constexpr ULONG kRmux = MakeTag("RMUX");

// A driver object as the I/O manager would fill in the part reports use.
struct FakeDriver {
    explicit FakeDriver(const char16_t* name = u"\\Driver\\sorvtest")
    {
        // The name is not copied, so the string passed in has to outlive this object.
        object.DriverName.Buffer = const_cast<PWSTR>(name);
        // Counted in bytes without the terminator: the default name has 16 characters, which gives
        // 32.
        object.DriverName.Length = (USHORT)(std::char_traits<char16_t>::length(name) * sizeof(WCHAR));
        object.DriverName.MaximumLength = object.DriverName.Length;
    }
    DRIVER_OBJECT* get() { return &object; }
    DRIVER_OBJECT object = {};
};

TEST(VerifierAttribution, ScopesNestOverTheThreadsBaseDriver)
{
    FakeDriver base, outer;
    EXPECT_EQ(CurrentDriver(), nullptr);
    sim::verifier::SetThreadDriver(base.get());
    EXPECT_EQ(CurrentDriver(), base.get());
    {
        DriverScope a(outer.get());
        EXPECT_EQ(CurrentDriver(), outer.get());
        {
            DriverScope kernel(nullptr); // the kernel's own code runs for no driver
            EXPECT_EQ(CurrentDriver(), nullptr);
        }
        EXPECT_EQ(CurrentDriver(), outer.get());
    }
    EXPECT_EQ(CurrentDriver(), base.get());

    // Starts as the base driver so that the null seen afterwards can only have come from the other
    // thread.
    struct _DRIVER_OBJECT* seenElsewhere = base.get();
    std::thread([&] { seenElsewhere = CurrentDriver(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr); // the base driver is per thread

    // The same thread goes on to run other tests, which expect to start without a driver.
    sim::verifier::SetThreadDriver(nullptr);
    EXPECT_EQ(CurrentDriver(), nullptr);
}

TEST(VerifierAttribution, DriversAreLabelledByNameForReports)
{
    FakeDriver named(u"\\Driver\\sorvwwan");
    DRIVER_OBJECT unnamed = {};
    char address[32];
    snprintf(address, sizeof(address), "driver %p", (void*)&unnamed);
    EXPECT_EQ(sim::verifier::DriverLabel(named.get()), "driver \\Driver\\sorvwwan");
    // A driver without a name is labelled by its address, so two unnamed ones can still be told
    // apart.
    EXPECT_EQ(sim::verifier::DriverLabel(&unnamed), address);
    EXPECT_EQ(sim::verifier::DriverLabel(nullptr), "the kernel");
}

struct UnloadCounts {
    // Static, so the checks need no captures and hold nothing that ends with the test. The checks
    // count only calls for the watched driver.
    static inline struct _DRIVER_OBJECT* watched = nullptr;
    static inline int first = 0;
    static inline int second = 0;
};

TEST(VerifierUnload, RunsEveryRegisteredCheckForTheDriver)
{
    FakeDriver driver;
    UnloadCounts::watched = driver.get();
    UnloadCounts::first = UnloadCounts::second = 0;
    sim::verifier::RegisterUnloadCheck("test first", [](struct _DRIVER_OBJECT* d) {
        if (d == UnloadCounts::watched)
            ++UnloadCounts::first;
    });
    // Adds 10 rather than 1 so that a leftover would show: if this check still ran next to its
    // replacement, the total would be 11 instead of 1.
    sim::verifier::RegisterUnloadCheck("test second", [](struct _DRIVER_OBJECT* d) {
        if (d == UnloadCounts::watched)
            UnloadCounts::second += 10;
    });
    // Registering an area again replaces its check rather than adding one.
    sim::verifier::RegisterUnloadCheck("test second", [](struct _DRIVER_OBJECT* d) {
        if (d == UnloadCounts::watched)
            ++UnloadCounts::second;
    });

    Recorder recorder;
    sim::verifier::CheckDriverUnload(driver.get());
    EXPECT_EQ(UnloadCounts::first, 1);
    EXPECT_EQ(UnloadCounts::second, 1);
    EXPECT_TRUE(recorder.Violations().empty()); // a driver that owns no pool blocks is clean

    // A null check takes the area out again. The unload below must leave the counter at 1, and
    // later tests do not meet these checks.
    sim::verifier::RegisterUnloadCheck("test first", nullptr);
    sim::verifier::RegisterUnloadCheck("test second", nullptr);
    sim::verifier::CheckDriverUnload(driver.get());
    EXPECT_EQ(UnloadCounts::first, 1);
    UnloadCounts::watched = nullptr;
}

TEST(VerifierUnload, ReportsTheBlocksADriverStillOwnsByTag)
{
    FakeDriver driver(u"\\Driver\\sorvwwan"), other(u"\\Driver\\sorvfilter");
    void* blocks[4];
    {
        DriverScope scope(driver.get());
        // The two VTDM blocks add up to 40 + 56 = 96 bytes. VTDM is listed ahead of RMUX although
        // RMUX holds more bytes.
        blocks[0] = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kVtdm);
        blocks[1] = ExAllocatePoolWithTag(NonPagedPoolNx, 4096, kRmux);
        blocks[2] = ExAllocatePoolWithTag(NonPagedPoolNx, 56, kVtdm);
    }
    {
        DriverScope scope(other.get());
        // Same tag but another owner, so these 8 bytes must not appear in the report on the first
        // driver.
        blocks[3] = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kVtdm);
    }
    // Read while the block is still allocated. Nothing else allocates in between, so the next
    // block's number is one higher.
    const auto first = sim::pool::FindBlock(blocks[0])->number;

    Recorder recorder;
    sim::verifier::CheckDriverUnload(driver.get());
    ASSERT_EQ(recorder.Violations().size(), 1u);
    const auto& v = recorder.Violations()[0];
    EXPECT_EQ(v.rule, Rule::PoolLeak);
    EXPECT_EQ(v.object, driver.get());
    EXPECT_THAT(v.message,
                StartsWith("driver \\Driver\\sorvwwan unloaded with 3 pool blocks: VTDM 2 (96 bytes), RMUX 1 (4096 bytes)"));
    EXPECT_THAT(v.message, HasSubstr("allocations #" + std::to_string(first) + ", #" + std::to_string(first + 1)));

    // Freed outside any scope: ownership was settled at allocation, so the driver's account is
    // cleared whoever frees the block.
    for (void* p : blocks)
        ExFreePool(p);
    recorder.Clear();
    sim::verifier::CheckDriverUnload(driver.get());
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST(VerifierTeardown, ReportsEveryBlockStillAllocatedOncePerOwnerAndReleasesThem)
{
    FakeDriver driver(u"\\Driver\\sorvusbser");
    // Used only to describe the blocks if the count below is wrong.
    const auto snapshot = sim::pool::TakeSnapshot();
    // Allocated outside any scope, so it belongs to the kernel and its report carries a null
    // object.
    ExAllocatePoolWithTag(NonPagedPool, 100, kRmux);
    {
        DriverScope scope(driver.get());
        ExAllocatePoolWithTag(NonPagedPool, 30, kVtdm);
        ExAllocatePoolWithTag(NonPagedPool, 2, kVtdm);
    }
    // Already freed at teardown, so the kernel's line must stay at 1 block of 100 bytes.
    void* freed = ExAllocatePoolWithTag(NonPagedPool, 10, kVtdm);
    ExFreePool(freed);

    Recorder recorder;
    // Covers the whole pool, so a block left behind by an earlier test would change the result
    // here.
    sim::pool::ReportAndReleaseAll();
    ASSERT_EQ(recorder.Count(Rule::PoolLeak), 2u) << sim::pool::Describe(sim::pool::BlocksSince(snapshot));
    EXPECT_EQ(recorder.Violations()[0].object, nullptr);
    EXPECT_THAT(recorder.Violations()[0].message,
                StartsWith("kernel shut down with 1 pool block of the kernel still allocated: RMUX 1 (100 bytes)"));
    EXPECT_EQ(recorder.Violations()[1].object, driver.get());
    EXPECT_THAT(recorder.Violations()[1].message,
                StartsWith("kernel shut down with 2 pool blocks of driver \\Driver\\sorvusbser still allocated: "
                           "VTDM 2 (32 bytes)"));
    // The test never frees the three leaked blocks itself; the zero usage shows that the report
    // released them.
    EXPECT_EQ(sim::pool::Outstanding(), sim::pool::Usage{});
    EXPECT_TRUE(sim::pool::LiveBlocks().empty());
}

TEST(VerifierTeardown, ACleanPoolReportsNothing)
{
    void* p = ExAllocatePoolWithTag(NonPagedPool, 10, kVtdm);
    ExFreePoolWithTag(p, kVtdm);
    Recorder recorder;
    sim::pool::ReportAndReleaseAll();
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST(VerifierUnloadDeathTest, ALeakAtUnloadStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The leak happens in the child process, so this one's pool is not touched. The dots in the
    // pattern stand for the backslashes of the driver name.
    EXPECT_DEATH(
        {
            FakeDriver driver;
            {
                DriverScope scope(driver.get());
                ExAllocatePoolWithTag(NonPagedPool, 12, kVtdm);
            }
            sim::verifier::CheckDriverUnload(driver.get());
        },
        "VERIFIER STOP: pool blocks leaked\n    driver .Driver.sorvtest unloaded with 1 pool block: VTDM 1 \\(12 bytes\\)");
}

} // namespace
