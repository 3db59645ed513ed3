// The verifier's rules reached through a booted kernel: spin locks through the platform's
// routines, the pool's IRQL rules, and the leak report at kernel teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::pool::MakeTag;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr ULONG kVtdm = MakeTag("VTDM");

class VerifierKernelTest : public ::testing::Test {
protected:
    void SetUp() override { sim::verifier::ResetLockOrder(); }

    Recorder recorder_; // outlives the kernel: its teardown checks report here
    std::optional<sim::Kernel> kernel_{std::in_place};
};

TEST_F(VerifierKernelTest, SpinLocksReportRecursionAndReleaseByAnotherThread)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_THAT(sim::verifier::HeldLocks(), ::testing::ElementsAre(&lock));

    // Released from a thread that never took it.
    std::thread([&] {
        sim::AttachedThread attached("intruder");
        KeReleaseSpinLockFromDpcLevel(&lock);
    }).join();
    EXPECT_TRUE(recorder_.Saw(Rule::SpinLockWrongThread));

    KeReleaseSpinLock(&lock, irql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_THAT(sim::verifier::HeldLocks(), IsEmpty());
}

TEST_F(VerifierKernelTest, SpinLocksTakenInOppositeOrdersAreReported)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL irql;
    KeAcquireSpinLock(&a, &irql);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, irql);
    EXPECT_THAT(recorder_.Violations(), IsEmpty());

    KeAcquireSpinLock(&b, &irql);
    KeAcquireSpinLockAtDpcLevel(&a);
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, irql);
    ASSERT_EQ(recorder_.Count(Rule::LockOrderInversion), 1u);
}

TEST_F(VerifierKernelTest, ASpinLockStaysWithItsHolderAfterAWrongReleaseAndARecursion)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    std::thread([&] {
        sim::AttachedThread attached("intruder");
        KeReleaseSpinLockFromDpcLevel(&lock);
    }).join();
    EXPECT_FALSE(KeTestSpinLock(&lock)); // the intruder's release did not free it

    // Taken again by its holder: reported, and returns at once instead of spinning for ever.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(recorder_.Count(Rule::SpinLockRecursion), 1u);
    EXPECT_THAT(sim::verifier::HeldLocks(), ::testing::ElementsAre(&lock));

    KeReleaseSpinLock(&lock, irql);
    EXPECT_TRUE(KeTestSpinLock(&lock));
    EXPECT_THAT(sim::verifier::HeldLocks(), IsEmpty());
}

// A thread remembers the orderings it has taken; forgetting a lock's orderings (as a free of its
// memory does) forgets the thread's memory of them too, so the same address is judged afresh.
TEST_F(VerifierKernelTest, AForgottenOrderingIsJudgedAfresh)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    auto nested = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
        KIRQL irql;
        KeAcquireSpinLock(outer, &irql);
        KeAcquireSpinLockAtDpcLevel(inner);
        KeReleaseSpinLockFromDpcLevel(inner);
        KeReleaseSpinLock(outer, irql);
    };
    nested(&a, &b);
    nested(&a, &b); // now known to this thread
    sim::verifier::ForgetLocks(&b, sizeof(b));

    nested(&b, &a); // another lock at b's address: no inversion
    EXPECT_THAT(recorder_.Violations(), IsEmpty());
    nested(&a, &b); // but this is, against the order just seen
    EXPECT_EQ(recorder_.Count(Rule::LockOrderInversion), 1u);
}

TEST_F(VerifierKernelTest, AWaitWhileHoldingASpinLockIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10 * 1000; // 1 ms
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    KeReleaseSpinLock(&lock, irql);
    EXPECT_TRUE(recorder_.Saw(Rule::LockHeldAcrossWait));
}

TEST_F(VerifierKernelTest, PagedPoolAtDispatchLevelIsReported)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* nonPaged = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kVtdm);
    EXPECT_THAT(recorder_.Violations(), IsEmpty());
    void* paged = ExAllocatePoolWithTag(PagedPool, 16, kVtdm);
    ASSERT_EQ(recorder_.Count(Rule::IrqlPagedAtDispatch), 1u);
    EXPECT_THAT(recorder_.First(Rule::IrqlPagedAtDispatch)->message, HasSubstr("tag VTDM, 16 bytes"));
    ExFreePoolWithTag(paged, kVtdm); // freeing it there is just as wrong
    EXPECT_EQ(recorder_.Count(Rule::IrqlPagedAtDispatch), 2u);
    ExFreePoolWithTag(nonPaged, kVtdm);
    KeLowerIrql(old);
    EXPECT_EQ(recorder_.Violations().size(), 2u);
}

TEST_F(VerifierKernelTest, PoolUseAboveDispatchLevelIsReported)
{
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kVtdm);
    ExFreePoolWithTag(p, kVtdm);
    KeLowerIrql(old);
    ASSERT_EQ(recorder_.Count(Rule::ContractViolation), 2u);
    EXPECT_THAT(recorder_.Violations()[0].message, HasSubstr("above DISPATCH_LEVEL"));
}

TEST_F(VerifierKernelTest, TeardownReportsTheBlocksStillAllocated)
{
    DRIVER_OBJECT driver = {};
    driver.DriverName = RTL_CONSTANT_STRING(u"\\Driver\\sorvwwan");
    {
        sim::verifier::DriverScope scope(&driver);
        ExAllocatePoolWithTag(NonPagedPoolNx, 64, kVtdm);
    }
    kernel_.reset();
    ASSERT_EQ(recorder_.Count(Rule::PoolLeak), 1u);
    EXPECT_THAT(recorder_.First(Rule::PoolLeak)->message,
                StartsWith("kernel shut down with 1 pool block of driver \\Driver\\sorvwwan still allocated: VTDM 1 (64 "
                           "bytes)"));
    EXPECT_EQ(sim::pool::Outstanding(), sim::pool::Usage{});
}

TEST_F(VerifierKernelTest, TeardownDisarmsTheLowResourceSimulation)
{
    sim::verifier::FailAllocationsWithTag(kVtdm, sim::verifier::kFailForever);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kVtdm), nullptr);
    kernel_.reset();
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kVtdm);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST(VerifierKernelDeathTest, ALeakAtTeardownStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            ExAllocatePoolWithTag(NonPagedPool, 24, kVtdm);
        },
        "VERIFIER STOP: pool blocks leaked\n    kernel shut down with 1 pool block of the kernel still allocated");
}

} // namespace

// A driver whose object is already gone when the kernel stops still gets its leak report, by the
// name it had, without the report reading the freed driver object.
TEST(VerifierDeletedDriverTest, LeakOfADeletedDriverIsReportedByItsName)
{
    Recorder recorder;
    {
        sim::Kernel kernel;
        PDRIVER_OBJECT driver = sim::io::CreateDriverObject(u"gonedrv", nullptr);
        ASSERT_NE(driver, nullptr);
        {
            sim::verifier::DriverScope scope(driver);
            ASSERT_NE(ExAllocatePoolWithTag(NonPagedPoolNx, 40, kVtdm), nullptr);
        }
        sim::io::DeleteDriverObject(driver);
    }
    ASSERT_TRUE(recorder.Saw(Rule::PoolLeak));
    EXPECT_THAT(recorder.First(Rule::PoolLeak)->message, HasSubstr("\\Driver\\gonedrv (deleted)"));
}
