// IRQL and spin locks: acquiring raises to DISPATCH_LEVEL and excludes other threads; the
// verifier sees recursion, release by another thread, waits while holding a lock or at
// DISPATCH_LEVEL.
#include <atomic>
#include <memory>
#include <vector>

#include "ke_fixture.h"

namespace ketest {
namespace {

using sim::verifier::Rule;

// Exercises spin locks and IRQL changes, correct use first and then misuse, by calling the kernel
// routines and reading back the lock word, the current IRQL and the verifier's reports. The
// fixture initialises one shared lock before each test; tests that need a second lock make it
// locally. A misuse test creates its Recorder before the misuse, so that the reports land in it,
// and then checks them by rule and often by total, which shows that nothing else was reported.
// Tests pair their raises and lowers so that they end at PASSIVE_LEVEL with the locks free. The
// misuses that share one set of final checks are rows of a table run by a single parameterized
// test.
class SpinLockTest : public KernelTest {
protected:
    void SetUp() override { KeInitializeSpinLock(&lock_); }
    KSPIN_LOCK lock_;
};

TEST_F(SpinLockTest, AcquireRaisesToDispatchAndReleaseRestores)
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // KeTestSpinLock is true for a free lock, so false here means held, even when the owner itself
    // asks.
    EXPECT_FALSE(KeTestSpinLock(&lock_));
    EXPECT_EQ(lock_, (KSPIN_LOCK)KeGetCurrentThread()) << "the lock names its owner";
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    // This variant neither raises nor saves the IRQL, so it needs the caller at DISPATCH_LEVEL
    // already, which the outer acquire has seen to. Its release likewise leaves the level alone,
    // and only the outer release goes back to PASSIVE_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&inner);
    KeReleaseSpinLock(&lock_, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock_));
}

TEST_F(SpinLockTest, ExcludesOtherThreads)
{
    constexpr int kThreads = 4, kRounds = 2000;
    long counter = 0; // only touched under the lock
    {
        // The block ends the threads' lifetime before the counter is read; reading it while they
        // still ran would be a race and could see a partial sum.
        std::vector<std::unique_ptr<Thread>> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.push_back(std::make_unique<Thread>([&] {
                for (int i = 0; i < kRounds; ++i)
                {
                    KIRQL old;
                    KeAcquireSpinLock(&lock_, &old);
                    // Read and write are split, with a yield between, to widen the window for a
                    // lost update: without exclusion two threads could both read 5 and both write
                    // 6, and the total would fall short of 4 * 2000 = 8000.
                    long seen = counter;
                    YieldProcessor();
                    counter = seen + 1;
                    KeReleaseSpinLock(&lock_, old);
                }
            }));
    }
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST_F(SpinLockTest, RecursiveAcquireIsReportedWithoutHanging)
{
    sim::verifier::Recorder recorder;
    KIRQL old, again;
    KeAcquireSpinLock(&lock_, &old);
    KeAcquireSpinLock(&lock_, &again);
    EXPECT_EQ(recorder.Count(Rule::SpinLockRecursion), 1u);
    // One release undoes both acquires, since the reported second one adds no depth to the lock.
    // It must pass old, saved before the first acquire, to get back to PASSIVE_LEVEL.
    KeReleaseSpinLock(&lock_, old);
    EXPECT_TRUE(KeTestSpinLock(&lock_));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, ReleaseByAnotherThreadIsReportedAndTheLockStaysHeld)
{
    sim::verifier::Recorder recorder;
    KEVENT held;
    // Keeps the intruder back until this thread owns the lock; a release any earlier would be one
    // of a free lock, which falls under another rule.
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    std::atomic<bool> tried{false};
    Thread intruder(
        [&] {
            WaitForever(&held);
            // PASSIVE_LEVEL is the level the intruder already runs at, so the release asks for no
            // IRQL change and only the wrong owner is left to report.
            KeReleaseSpinLock(&lock_, PASSIVE_LEVEL);
            tried = true;
        },
        "intruder");
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    KeSetEvent(&held, IO_NO_INCREMENT, FALSE); // legal at DISPATCH_LEVEL
    while (!tried)
        YieldProcessor(); // spin: a wait here would itself be a violation
    // The intruder's attempt is over by now, so a lock still held shows that the foreign release
    // was refused.
    EXPECT_FALSE(KeTestSpinLock(&lock_));
    KeReleaseSpinLock(&lock_, old);
    intruder.Join();
    ASSERT_EQ(recorder.Count(Rule::SpinLockWrongThread), 1u) << ::testing::PrintToString(recorder.Violations().size());
    const auto* v = recorder.First(Rule::SpinLockWrongThread);
    EXPECT_NE(v->thread.find("intruder"), std::string::npos) << v->thread;
    EXPECT_NE(v->message.find("main"), std::string::npos) << v->message;
    // A total of one also shows that setting the event at DISPATCH_LEVEL was not reported.
    EXPECT_EQ(recorder.Violations().size(), 1u);
}

TEST_F(SpinLockTest, ReleaseOfAFreeLockIsReported)
{
    sim::verifier::Recorder recorder;
    KIRQL old;
    // Raised by hand so that the release has a legal level to lower from; the free lock is then
    // the only thing wrong. The IRQL is still lowered to old.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock_, old);
    EXPECT_EQ(recorder.Count(Rule::SpinLockNotHeld), 1u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The held list stays right whichever lock goes first: after the outer one is released, a wait
// reports only the inner one, and nothing once that is released too; a release of the outer
// one again is a release of a free lock.
TEST_F(SpinLockTest, LocksReleasedOutOfOrderLeaveTheRightOnesHeld)
{
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    sim::verifier::Recorder recorder;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    KeAcquireSpinLockAtDpcLevel(&inner);
    // Releases the outer lock while the inner one is held. The IRQL stays at DISPATCH_LEVEL, so
    // the wait below breaks two rules at once: a lock is held and the level is too high.
    KeReleaseSpinLockFromDpcLevel(&lock_);
    EXPECT_TRUE(KeTestSpinLock(&lock_));
    EXPECT_FALSE(KeTestSpinLock(&inner));
    EXPECT_EQ(WaitFor(&event, kMillisecond), STATUS_TIMEOUT);
    ASSERT_EQ(recorder.Count(Rule::LockHeldAcrossWait), 1u);
    // Dropping the most recent entry instead of the matching one would leave lock_ named here.
    EXPECT_EQ(recorder.First(Rule::LockHeldAcrossWait)->object, &inner);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_TRUE(KeTestSpinLock(&inner));
    KeReleaseSpinLockFromDpcLevel(&lock_);
    EXPECT_EQ(recorder.Count(Rule::SpinLockNotHeld), 1u);
    // The DPC-level releases never restore the IRQL, so it is lowered by hand; the second wait
    // then runs at PASSIVE_LEVEL with no lock held and adds no report.
    KeLowerIrql(old);
    EXPECT_EQ(WaitFor(&event, kMillisecond), STATUS_TIMEOUT);
    EXPECT_EQ(recorder.Count(Rule::LockHeldAcrossWait), 1u);
    EXPECT_EQ(recorder.Count(Rule::IrqlWaitAtDispatch), 1u) << "the first wait, at DISPATCH_LEVEL";
    // One lock held across a wait, one wait at DISPATCH_LEVEL and one release of a free lock.
    EXPECT_EQ(recorder.Violations().size(), 3u);
}

TEST_F(SpinLockTest, WaitWhileHoldingASpinLockIsReported)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    sim::verifier::Recorder recorder;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // Nothing sets the event, so the wait is reported and still runs to its time-out.
    EXPECT_EQ(WaitFor(&event, kMillisecond), STATUS_TIMEOUT);
    KeReleaseSpinLock(&lock_, old);
    EXPECT_EQ(recorder.Count(Rule::LockHeldAcrossWait), 1u);
    EXPECT_EQ(recorder.Count(Rule::IrqlWaitAtDispatch), 1u);
}

// A wait that an event already satisfies is checked as any blocking wait is.
TEST_F(SpinLockTest, AWaitOnASignalledEventHoldingASpinLockIsReported)
{
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent})
    {
        SCOPED_TRACE(type == NotificationEvent ? "notification" : "synchronization");
        KEVENT event;
        KeInitializeEvent(&event, type, TRUE);
        // A new recorder for each event type, so that the counts of one pass do not carry into the
        // next.
        sim::verifier::Recorder recorder;
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        EXPECT_EQ(WaitForever(&event), STATUS_WAIT_0);
        KeReleaseSpinLock(&lock_, old);
        EXPECT_EQ(recorder.Count(Rule::LockHeldAcrossWait), 1u);
        EXPECT_EQ(recorder.Count(Rule::IrqlWaitAtDispatch), 1u);
        // The reported wait still had its normal effect: it consumed the synchronization event and
        // left the notification event set.
        EXPECT_EQ(Poll(&event), type == NotificationEvent ? STATUS_WAIT_0 : STATUS_TIMEOUT);
    }
}

TEST_F(SpinLockTest, BlockingWaitsAtDispatchLevelAreReported)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Of the DISPATCH_LEVEL cases only the zero time-out goes unreported, because a poll cannot
    // block. APC_LEVEL still allows blocking.
    struct Case {
        KIRQL irql;
        bool delay; // KeDelayExecutionThread rather than a wait
        LONGLONG timeout; // 0 polls
        bool reported;
    } cases[] = {
        {PASSIVE_LEVEL, false, kMillisecond, false}, {APC_LEVEL, false, kMillisecond, false},
        {DISPATCH_LEVEL, false, kMillisecond, true}, {DISPATCH_LEVEL, false, 0, false},
        {DISPATCH_LEVEL, true, kMillisecond, true},  {PASSIVE_LEVEL, true, kMillisecond, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "irql " << (int)c.irql << (c.delay ? " delay " : " wait ") << c.timeout);
        sim::verifier::Recorder recorder;
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        LARGE_INTEGER timeout = Relative(c.timeout);
        if (c.delay)
            KeDelayExecutionThread(KernelMode, FALSE, &timeout);
        else
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        KeLowerIrql(old);
        EXPECT_EQ(recorder.Saw(Rule::IrqlWaitAtDispatch), c.reported);
    }
}

TEST_F(SpinLockTest, IrqlMisuseIsReported)
{
    sim::verifier::Recorder recorder;
    // Nothing has raised the IRQL yet, and this variant requires the caller to have done so.
    KeAcquireSpinLockAtDpcLevel(&lock_);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u) << "at PASSIVE_LEVEL";
    KeReleaseSpinLockFromDpcLevel(&lock_);

    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // Going from APC_LEVEL to DISPATCH_LEVEL is a raise, which KeLowerIrql must not be used for.
    KeLowerIrql(DISPATCH_LEVEL);
    EXPECT_EQ(recorder.Count(Rule::IrqlBadLower), 1u);
    KeLowerIrql(PASSIVE_LEVEL);
    // The returned previous level confirms that the lower above reached PASSIVE_LEVEL despite the
    // misuse before it.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), PASSIVE_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
}

// The acquire and release misuses that leave the common path are reported once, and the lock and
// the IRQL end as the routines leave them.
struct SlowRoute {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters that are valid in a test name.
    const char* name;
    Rule rule;
    // A plain function pointer, so the lambdas cannot capture and get both locks as arguments.
    // Each must return with both locks free and the IRQL at PASSIVE_LEVEL.
    void (*run)(PKSPIN_LOCK lock, PKSPIN_LOCK other);
};

// Derives from the plain fixture to reuse its lock and set-up, and adds only the table row as
// parameter.
class SpinLockSlowRouteTest : public SpinLockTest, public ::testing::WithParamInterface<SlowRoute> {};

TEST_P(SpinLockSlowRouteTest, IsReportedOnceAndLeavesTheLocksFree)
{
    KSPIN_LOCK other;
    KeInitializeSpinLock(&other);
    sim::verifier::Recorder recorder;
    GetParam().run(&lock_, &other);
    EXPECT_EQ(recorder.Count(GetParam().rule), 1u);
    EXPECT_EQ(recorder.Violations().size(), 1u);
    EXPECT_TRUE(KeTestSpinLock(&lock_));
    EXPECT_TRUE(KeTestSpinLock(&other));
    // Checks the verifier's own list as well as the lock words, since the two could disagree after
    // a misuse.
    EXPECT_EQ(sim::verifier::HeldLockCount(), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpinLockSlowRouteTest,
    ::testing::Values(
        SlowRoute{"AcquireAboveDispatchLevel", Rule::ContractViolation,
                  [](PKSPIN_LOCK lock, PKSPIN_LOCK) {
                      KIRQL old;
                      KeRaiseIrql(HIGH_LEVEL, &old);
                      KIRQL during;
                      KeAcquireSpinLock(lock, &during);
                      EXPECT_EQ(during, HIGH_LEVEL);
                      EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL) << "the acquire does not lower";
                      EXPECT_FALSE(KeTestSpinLock(lock));
                      // Restores HIGH_LEVEL, the level saved by the acquire, so the IRQL does not
                      // move until the explicit lower that follows.
                      KeReleaseSpinLock(lock, during);
                      KeLowerIrql(old);
                  }},
        SlowRoute{"ReleaseToAHigherIrql", Rule::IrqlBadLower,
                  [](PKSPIN_LOCK lock, PKSPIN_LOCK) {
                      KIRQL old;
                      KeAcquireSpinLock(lock, &old);
                      // The level passed is above the current DISPATCH_LEVEL. That is reported but
                      // still applied, so the route has to lower the IRQL itself afterwards.
                      KeReleaseSpinLock(lock, HIGH_LEVEL);
                      EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
                      KeLowerIrql(old);
                  }},
        SlowRoute{"OuterLockReleasedFirstToAHigherIrql", Rule::IrqlBadLower,
                  [](PKSPIN_LOCK lock, PKSPIN_LOCK other) {
                      KIRQL old, inner;
                      KeAcquireSpinLock(lock, &old);
                      KeAcquireSpinLock(other, &inner);
                      KeReleaseSpinLock(lock, HIGH_LEVEL);
                      EXPECT_FALSE(KeTestSpinLock(other));
                      // Passes old rather than inner: inner was saved with the first lock already
                      // held, so it would not bring the IRQL back to PASSIVE_LEVEL.
                      KeReleaseSpinLock(other, old);
                  }},
        SlowRoute{"RecursionBesideAnotherHeldLock", Rule::SpinLockRecursion,
                  [](PKSPIN_LOCK lock, PKSPIN_LOCK other) {
                      // The second lock is taken beside the first (the full order checks), then again.
                      KIRQL old, inner;
                      KeAcquireSpinLock(lock, &old);
                      KeAcquireSpinLock(other, &inner);
                      KeAcquireSpinLockAtDpcLevel(other); // reported, not spun on
                      // A single release frees the lock although it was acquired twice. The IRQL
                      // stays at DISPATCH_LEVEL until the first lock goes.
                      KeReleaseSpinLock(other, inner);
                      KeReleaseSpinLock(lock, old);
                  }}),
    [](const ::testing::TestParamInfo<SlowRoute>& info) { return std::string(info.param.name); });

TEST_F(SpinLockTest, InterlockedListsReturnThePreviousEnd)
{
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock_), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock_), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), &a);
    // The list holds only b here, so the head insert returns b, the former first entry, and the
    // removals below yield a and then b.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &a, &lock_), &b);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), &b);
    // An empty list gives null, not the address of its head.
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), nullptr);
    EXPECT_TRUE(KeTestSpinLock(&lock_));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

} // namespace
} // namespace ketest
