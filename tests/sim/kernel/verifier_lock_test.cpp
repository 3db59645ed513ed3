// Spin-lock bookkeeping, driven through the hooks the kernel's lock routines call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <future>
#include <string>
#include <thread>

#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Feeds the verifier's lock hooks with the addresses of locks nobody really spins on, so
// recursion, stray releases and opposite orders can be staged without hanging. Acquire and Release
// wrap the hooks, the fixture's recorder catches what they report, and the tests compare the
// reports with the sequence they played. The orderings learned are shared by all threads and
// outlive a test, so the fixture resets them on both sides.
constexpr const char* kSpin = "spin lock";

void Acquire(const void* lock, const char* kind = kSpin)
{
    // The two hooks stand on either side of the spin: the first checks, the second records
    // ownership. A test that needs only the check calls the first one alone.
    sim::verifier::OnLockAcquire(lock, kind);
    sim::verifier::OnLockAcquired(lock, kind);
}

void Release(const void* lock, const char* kind = kSpin) { sim::verifier::OnLockRelease(lock, kind); }

std::string Hex(const void* p)
{
    char text[32];
    // Printed with %p because the tests look for this text inside report messages.
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// Runs f on a thread of its own and returns that thread's name as reports show it.
template <typename F>
std::string OnOtherThread(F f)
{
    std::string name;
    // The name is written by the new thread and read only after join, so it needs no lock.
    std::thread([&] {
        name = sim::CurrentThreadName();
        f();
    }).join();
    return name;
}

class VerifierLockTest : public ::testing::Test {
protected:
    // The members may land at the same addresses in the next test, where an ordering left over
    // from this one could turn a legal order into an inversion.
    void SetUp() override { sim::verifier::ResetLockOrder(); }
    void TearDown() override
    {
        // A lock still held here would stay with the test thread and show up in the tests that
        // follow.
        EXPECT_THAT(sim::verifier::HeldLocks(), IsEmpty());
        sim::verifier::ResetLockOrder();
    }

    KSPIN_LOCK a_ = 0, b_ = 0, c_ = 0;
    Recorder recorder_;
};

TEST_F(VerifierLockTest, ReleaseInAnyOrderIsLegal)
{
    Acquire(&a_);
    Acquire(&b_);
    Acquire(&c_, "cancel spin lock");
    EXPECT_THAT(sim::verifier::HeldLocks(), ElementsAre(&a_, &b_, &c_));
    Release(&a_);
    // Held locks are listed in the order they were taken, and dropping the oldest leaves the rest
    // in place: a, b, c becomes b, c.
    EXPECT_THAT(sim::verifier::HeldLocks(), ElementsAre(&b_, &c_));
    Release(&c_, "cancel spin lock");
    Release(&b_);
    EXPECT_THAT(recorder_.Violations(), IsEmpty());
}

TEST_F(VerifierLockTest, ReportsRecursionBeforeSpinning)
{
    Acquire(&a_);
    // Only the check before the spin runs, since a real second acquisition would never get past
    // the spin. The report has to come from this hook.
    sim::verifier::OnLockAcquire(&a_, kSpin);
    ASSERT_EQ(recorder_.Count(Rule::SpinLockRecursion), 1u);
    EXPECT_EQ(recorder_.First(Rule::SpinLockRecursion)->object, &a_);
    EXPECT_THAT(recorder_.First(Rule::SpinLockRecursion)->message, HasSubstr("spin lock " + Hex(&a_)));
    // One release balances the books: the refused second attempt was not counted as a hold, so no
    // further violation appears.
    Release(&a_);
    EXPECT_EQ(recorder_.Violations().size(), 1u);
}

TEST_F(VerifierLockTest, ReportsAReleaseOfALockNobodyHolds)
{
    Release(&a_);
    ASSERT_EQ(recorder_.Count(Rule::SpinLockNotHeld), 1u);
    EXPECT_EQ(recorder_.First(Rule::SpinLockNotHeld)->object, &a_);
    // Held once and released once is balanced; a second release is not.
    Acquire(&b_);
    Release(&b_);
    // This is the second unbalanced release of the test, after the one of a_, which makes the
    // count 2.
    Release(&b_);
    EXPECT_EQ(recorder_.Count(Rule::SpinLockNotHeld), 2u);
}

TEST_F(VerifierLockTest, ReportsAReleaseByAnotherThreadNamingTheHolder)
{
    // The first promise makes sure the lock is held before this thread releases it, the second
    // keeps the owner from releasing it too early. The holder's name is set before the first
    // promise, so it can be read once the wait ends.
    std::promise<void> held, released;
    std::string holder;
    std::thread owner([&] {
        holder = sim::CurrentThreadName();
        Acquire(&a_);
        held.set_value();
        released.get_future().wait();
        Release(&a_);
    });
    held.get_future().wait();
    Release(&a_);
    released.set_value();
    owner.join();

    // Exactly one report also shows that the owner's later release was accepted: the wrong release
    // did not take the lock away from it.
    ASSERT_EQ(recorder_.Violations().size(), 1u);
    const auto& v = recorder_.Violations()[0];
    EXPECT_EQ(v.rule, Rule::SpinLockWrongThread);
    EXPECT_EQ(v.object, &a_);
    EXPECT_EQ(v.thread, sim::CurrentThreadName());
    EXPECT_THAT(v.message, HasSubstr("held by " + holder));
}

TEST_F(VerifierLockTest, ReportsEveryLockHeldAcrossAWait)
{
    Acquire(&a_);
    Acquire(&b_);
    sim::verifier::OnBeforeWait("KeWaitForSingleObject");
    // One report per held lock, in the order they were taken, rather than one per wait.
    ASSERT_EQ(recorder_.Count(Rule::LockHeldAcrossWait), 2u);
    EXPECT_EQ(recorder_.Violations()[0].object, &a_);
    EXPECT_EQ(recorder_.Violations()[1].object, &b_);
    EXPECT_THAT(recorder_.Violations()[0].message, HasSubstr("KeWaitForSingleObject while holding spin lock"));
    Release(&b_);
    Release(&a_);
    sim::verifier::OnBeforeWait("KeDelayExecutionThread");
    EXPECT_EQ(recorder_.Violations().size(), 2u);
}

TEST_F(VerifierLockTest, AConsistentOrderIsNeverReported)
{
    // Later rounds run against orderings that are already known, so both learning an order and
    // meeting it again are covered.
    for (int i = 0; i < 3; ++i)
    {
        Acquire(&a_);
        Acquire(&b_);
        Acquire(&c_);
        Release(&c_);
        Release(&b_);
        Release(&a_);
        Acquire(&a_);
        Acquire(&c_); // skipping one keeps the order
        // The outer lock is released first here; only the order of acquisition counts.
        Release(&a_);
        Release(&c_);
    }
    EXPECT_THAT(recorder_.Violations(), IsEmpty());
}

TEST_F(VerifierLockTest, ReportsTheOppositeOrderNamingBothLocksAndBothPaths)
{
    // The helper thread has ended before the opposite order starts, so no deadlock could happen in
    // this run. The inversion is found from the remembered orderings alone.
    const std::string first = OnOtherThread([&] {
        Acquire(&a_);
        Acquire(&b_);
        Release(&b_);
        Release(&a_);
    });
    Acquire(&b_);
    Acquire(&a_);
    Release(&a_);
    Release(&b_);

    ASSERT_EQ(recorder_.Violations().size(), 1u);
    const auto& v = recorder_.Violations()[0];
    EXPECT_EQ(v.rule, Rule::LockOrderInversion);
    // The object is the lock whose acquisition closed the cycle, not the one already held.
    EXPECT_EQ(v.object, &a_);
    EXPECT_THAT(v.message, HasSubstr("spin lock " + Hex(&a_) + " acquired while holding spin lock " + Hex(&b_) +
                                     " (thread " + sim::CurrentThreadName() + ")"));
    EXPECT_THAT(v.message, HasSubstr("spin lock " + Hex(&b_) + " acquired while holding spin lock " + Hex(&a_) +
                                     " (thread " + first + ")"));

    // Reported once: taking the same path again adds nothing.
    Acquire(&b_);
    Acquire(&a_);
    Release(&a_);
    Release(&b_);
    EXPECT_EQ(recorder_.Violations().size(), 1u);
}

TEST_F(VerifierLockTest, ReportsAnInversionThroughAThirdLock)
{
    Acquire(&a_);
    Acquire(&b_);
    Release(&b_);
    Release(&a_);
    Acquire(&b_);
    Acquire(&c_);
    Release(&c_);
    Release(&b_);
    EXPECT_THAT(recorder_.Violations(), IsEmpty());

    Acquire(&c_);
    Acquire(&a_); // a before b before c was seen: c then a closes the cycle
    Release(&a_);
    Release(&c_);
    // No single earlier ordering contradicts c then a. The check has to follow a to b and b to c,
    // and the message gives both steps of that path.
    ASSERT_EQ(recorder_.Count(Rule::LockOrderInversion), 1u);
    const std::string& message = recorder_.Violations()[0].message;
    EXPECT_THAT(message, HasSubstr(Hex(&b_) + " acquired while holding spin lock " + Hex(&a_)));
    EXPECT_THAT(message, HasSubstr("then spin lock " + Hex(&c_) + " acquired while holding spin lock " + Hex(&b_)));
}

TEST_F(VerifierLockTest, ALockInsideAFreedPoolBlockIsForgotten)
{
    auto* block = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, 64, sim::pool::MakeTag("VTDM")));
    // Lies past the start of the block, so forgetting has to cover the block's whole range and not
    // just its first address.
    KSPIN_LOCK* inside = block + 1;
    Acquire(inside);
    Acquire(&a_);
    Release(&a_);
    Release(inside);
    // Drops the ordering of inside before a_. If it were kept, the sequence below would be an
    // inversion.
    ExFreePool(block);

    // The same address is a different lock from now on: the reverse order is no inversion.
    Acquire(&a_);
    Acquire(inside);
    Release(inside);
    Release(&a_);
    EXPECT_THAT(recorder_.Violations(), IsEmpty());
}

TEST_F(VerifierLockTest, AnInversionNamesThePoolBlockALockLivesIn)
{
    auto* block = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, 64, sim::pool::MakeTag("RMUX")));
    // Two locks of 8 bytes each put this at offset 16, the +0x10 the message must show.
    KSPIN_LOCK* inside = block + 2;
    Acquire(inside);
    Acquire(&a_);
    Release(&a_);
    Release(inside);
    Acquire(&a_);
    Acquire(inside);
    Release(inside);
    Release(&a_);
    ASSERT_EQ(recorder_.Count(Rule::LockOrderInversion), 1u);
    EXPECT_THAT(recorder_.Violations()[0].message, HasSubstr("(in pool block RMUX+0x10, allocation #"));
    ExFreePool(block);
}

TEST_F(VerifierLockTest, ManyThreadsTakingTheSameOrderStayQuiet)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
            {
                // Nothing makes the threads wait for one another, so several may be recorded as
                // holding a_ at once; that must not be reported either.
                Acquire(&a_);
                Acquire(&b_);
                Release(&b_);
                Release(&a_);
                Acquire(&c_);
                Release(&c_);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_THAT(recorder_.Violations(), IsEmpty());
}

} // namespace
