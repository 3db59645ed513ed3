// Waits on dispatcher objects: WaitAny's lowest signalled index, WaitAll, time-outs, polls,
// caller wait blocks, and the wait-count bug checks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ke_fixture.h"

namespace ketest {
namespace {

class WaitTest : public KernelTest {
protected:
    // Events 0..n-1; synchronization events unless notification is set.
    void MakeEvents(size_t n, bool notification = false)
    {
        events_.resize(n);
        objects_.clear();
        for (KEVENT& e : events_)
        {
            KeInitializeEvent(&e, notification ? NotificationEvent : SynchronizationEvent, FALSE);
            objects_.push_back(&e);
        }
    }
    NTSTATUS WaitMultiple(WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks = nullptr)
    {
        return KeWaitForMultipleObjects((ULONG)objects_.size(), objects_.data(), type, Executive, KernelMode, FALSE,
                                        timeout, blocks);
    }
    std::vector<KEVENT> events_;
    std::vector<PVOID> objects_;
};

TEST_F(WaitTest, WaitAnyReturnsTheLowestSignalledIndexAndTakesOnlyThatObject)
{
    struct Case {
        std::vector<int> signalled;
        NTSTATUS expected;
    } cases[] = {
        {{0}, STATUS_WAIT_0}, {{2}, STATUS_WAIT_2}, {{1, 2}, STATUS_WAIT_1}, {{0, 1, 2}, STATUS_WAIT_0}, {{}, STATUS_TIMEOUT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.signalled));
        MakeEvents(3);
        for (int i : c.signalled)
            KeSetEvent(&events_[i], IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER zero{};
        EXPECT_EQ(WaitMultiple(WaitAny, &zero), c.expected);
        // The synchronization event that satisfied the wait was reset; the others kept their state.
        for (int i = 0; i < 3; ++i)
        {
            bool set = std::find(c.signalled.begin(), c.signalled.end(), i) != c.signalled.end();
            bool taken = c.expected == STATUS_WAIT_0 + i;
            EXPECT_EQ(KeReadStateEvent(&events_[i]), set && !taken ? 1 : 0) << "event " << i;
        }
    }
}

TEST_F(WaitTest, ManyObjectsWithACallerWaitBlockArray)
{
    MakeEvents(60, true);
    std::vector<KWAIT_BLOCK> blocks(60);
    KeSetEvent(&events_[51], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events_[37], IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(WaitMultiple(WaitAny, &zero, blocks.data()), STATUS_WAIT_0 + 37);

    // Blocked on all 60: setting one wakes the waiter with that index.
    KeResetEvent(&events_[51]);
    KeResetEvent(&events_[37]);
    NTSTATUS status = STATUS_PENDING;
    Thread waiter([&] { status = WaitMultiple(WaitAny, nullptr, blocks.data()); });
    sim::clock::SleepFor(kMillisecond);
    KeSetEvent(&events_[44], IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(status, STATUS_WAIT_0 + 44);
}

TEST_F(WaitTest, WaitAllNeedsEveryObject)
{
    MakeEvents(3);
    LARGE_INTEGER zero{};
    KeSetEvent(&events_[0], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events_[2], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitMultiple(WaitAll, &zero), STATUS_TIMEOUT);
    // A failed WaitAll takes nothing.
    EXPECT_EQ(KeReadStateEvent(&events_[0]), 1);

    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    Thread waiter([&] {
        status = WaitMultiple(WaitAll, nullptr);
        done = true;
    });
    sim::clock::SleepFor(kMillisecond);
    EXPECT_FALSE(done);
    KeSetEvent(&events_[1], IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeReadStateEvent(&events_[i]), 0) << "event " << i;
}

TEST_F(WaitTest, TimeOutAndPoll)
{
    MakeEvents(2);
    LONGLONG start = sim::clock::SinceBoot();
    LARGE_INTEGER timeout = Relative(1500 * kMillisecond);
    EXPECT_EQ(WaitMultiple(WaitAny, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(sim::clock::SinceBoot() - start, 1500 * kMillisecond);

    // A zero time-out polls: no time passes, even at DISPATCH_LEVEL where a blocking wait is illegal.
    sim::verifier::Recorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    start = sim::clock::SinceBoot();
    EXPECT_EQ(Poll(&events_[0]), STATUS_TIMEOUT);
    KeSetEvent(&events_[0], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(Poll(&events_[0]), STATUS_WAIT_0);
    KeLowerIrql(old);
    EXPECT_EQ(sim::clock::SinceBoot(), start);
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST_F(WaitTest, SignalBeforeTheDeadlineWins)
{
    MakeEvents(1);
    NTSTATUS status = STATUS_PENDING;
    Thread waiter([&] { status = WaitFor(&events_[0], 2 * kSecond); });
    sim::clock::SleepFor(1999 * kMillisecond);
    KeSetEvent(&events_[0], IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    EXPECT_EQ(sim::clock::SinceBoot(), 1999 * kMillisecond);
}

// Two threads hand a turn back and forth many times, each setting the other's event while that
// one may be on its way into its wait, and clearing its own: a notification event nobody waits
// for is cleared without the dispatcher lock, and a wake lost between the two would leave both
// blocked (a deadlock stops the run).
TEST_F(WaitTest, HandOffsBetweenTwoThreadsLoseNoWake)
{
    constexpr int kRounds = 5000;
    for (bool notification : {false, true})
    {
        SCOPED_TRACE(notification ? "notification events" : "synchronization events");
        MakeEvents(2, notification);
        KEVENT& ping = events_[0];
        KEVENT& pong = events_[1];
        int answered = 0;
        Thread peer([&] {
            for (int i = 0; i < kRounds; ++i)
            {
                WaitForever(&ping);
                if (notification)
                    KeClearEvent(&ping);
                ++answered;
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        });
        for (int i = 0; i < kRounds; ++i)
        {
            KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
            ASSERT_EQ(WaitForever(&pong), STATUS_WAIT_0);
            if (notification)
                KeClearEvent(&pong);
            ASSERT_EQ(answered, i + 1);
        }
        peer.Join();
        EXPECT_EQ(Poll(&ping), STATUS_TIMEOUT);
        EXPECT_EQ(Poll(&pong), STATUS_TIMEOUT);
    }
}

// Whether step, run on a host thread of its own, finishes while this thread holds the dispatcher
// lock: a step that needs the lock cannot. The step is always finished on return.
bool FinishesWhileTheLockIsHeld(const std::function<void()>& step)
{
    std::atomic<bool> done{false};
    bool doneUnderTheLock = false;
    std::thread runner;
    {
        std::lock_guard<std::mutex> held(sim::sched::DispatcherLock());
        runner = std::thread([&] {
            step();
            done.store(true);
        });
        // A bound for a failing run only: a lock-free step is done at once.
        for (int i = 0; i < 2000 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        doneUnderTheLock = done.load();
    }
    runner.join();
    return doneUnderTheLock;
}

// Whether a set of the event finishes while another thread holds the dispatcher lock: a set that
// finds the event unsignalled and unwaited signals it without the lock.
bool SetsWithoutTheLock(KEVENT& event)
{
    return FinishesWhileTheLockIsHeld([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
}

// A set nobody waits for takes no lock, whether nobody ever waited, a waiter was woken, or a wait
// timed out or polled; the event reads signalled, and its next wait takes the signal.
TEST_F(WaitTest, ASetNobodyWaitsForSignalsWithoutTheLock)
{
    for (bool notification : {false, true})
    {
        SCOPED_TRACE(notification ? "notification event" : "synchronization event");
        MakeEvents(1, notification);
        KEVENT& event = events_[0];
        EXPECT_TRUE(SetsWithoutTheLock(event)) << "never waited for";
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(KeResetEvent(&event), 1);

        Thread waiter([&] { WaitForever(&event); });
        sim::clock::SleepFor(kMillisecond); // the waiter is blocked on the event now
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        waiter.Join();
        KeClearEvent(&event);
        EXPECT_TRUE(SetsWithoutTheLock(event)) << "after its waiter was woken";
        KeClearEvent(&event);

        EXPECT_EQ(WaitFor(&event, kMillisecond), STATUS_TIMEOUT);
        EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_TRUE(SetsWithoutTheLock(event)) << "after a time-out and a poll";
        EXPECT_EQ(Poll(&event), STATUS_WAIT_0);
    }
}

// What a poll of the objects answered when it finished while another thread held the dispatcher
// lock; nothing when it needed the lock.
std::optional<NTSTATUS> PollsWithoutTheLock(std::vector<PVOID>& objects)
{
    NTSTATUS status = STATUS_PENDING;
    const bool unlocked = FinishesWhileTheLockIsHeld([&] {
        LARGE_INTEGER zero{};
        status = KeWaitForMultipleObjects((ULONG)objects.size(), objects.data(), WaitAny, Executive, KernelMode,
                                          FALSE, &zero, nullptr);
    });
    return unlocked ? std::optional<NTSTATUS>(status) : std::nullopt;
}

// A wait on events that one of them satisfies already, or a poll that finds them all clear, takes
// no lock and answers as the wait under the lock does: the lowest signalled index, a
// synchronization event consumed and the others left as they were.
TEST_F(WaitTest, AWaitThatAnEventSatisfiesTakesNoLock)
{
    for (bool notification : {false, true})
    {
        SCOPED_TRACE(notification ? "notification events" : "synchronization events");
        MakeEvents(3, notification);
        EXPECT_EQ(PollsWithoutTheLock(objects_), std::optional<NTSTATUS>(STATUS_TIMEOUT)) << "all clear";
        KeSetEvent(&events_[1], IO_NO_INCREMENT, FALSE);
        KeSetEvent(&events_[2], IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(PollsWithoutTheLock(objects_), std::optional<NTSTATUS>(STATUS_WAIT_1));
        EXPECT_EQ(KeReadStateEvent(&events_[0]), 0);
        EXPECT_EQ(KeReadStateEvent(&events_[1]), notification ? 1 : 0);
        EXPECT_EQ(KeReadStateEvent(&events_[2]), 1);
        // The next wait finds what the first left: the same event again, or the next one.
        EXPECT_EQ(Poll(&events_[1]), notification ? STATUS_WAIT_0 : STATUS_TIMEOUT);
        EXPECT_EQ(WaitMultiple(WaitAny, nullptr), notification ? STATUS_WAIT_1 : STATUS_WAIT_2);
    }
}

// Two threads wait on one event; the first times out. The event still has a waiter, so the set
// that follows must find it and wake it (a lock-free set would leave it blocked: a deadlock).
TEST_F(WaitTest, AWaiterThatTimesOutLeavesTheOthersWaitingToBeWoken)
{
    for (bool notification : {false, true})
    {
        SCOPED_TRACE(notification ? "notification event" : "synchronization event");
        MakeEvents(1, notification);
        KEVENT& event = events_[0];
        NTSTATUS brief = STATUS_PENDING, patient = STATUS_PENDING;
        Thread first([&] { brief = WaitFor(&event, 10 * kMillisecond); });
        Thread second([&] { patient = WaitForever(&event); });
        sim::clock::SleepFor(20 * kMillisecond);
        EXPECT_EQ(brief, STATUS_TIMEOUT);
        EXPECT_EQ(patient, STATUS_PENDING);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        second.Join();
        first.Join();
        EXPECT_EQ(patient, STATUS_WAIT_0);
        EXPECT_EQ(KeReadStateEvent(&event), notification ? 1 : 0);
    }
}

TEST_F(WaitTest, WaitOnAThreadObjectEndsWhenTheThreadEnds)
{
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    Thread worker([&] { WaitForever(&go); });
    EXPECT_EQ(Poll(worker.Get()), STATUS_TIMEOUT);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitForever(worker.Get()), STATUS_WAIT_0);
    // A thread object stays signalled.
    EXPECT_EQ(Poll(worker.Get()), STATUS_WAIT_0);
}

TEST(WaitDeathTest, MoreThanThreeObjectsNeedAWaitBlockArray)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            KEVENT events[4];
            PVOID objects[4];
            for (int i = 0; i < 4; ++i)
            {
                KeInitializeEvent(&events[i], NotificationEvent, TRUE);
                objects[i] = &events[i];
            }
            KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        },
        "VERIFIER STOP: bug check.*0x0000000C \\(MAXIMUM_WAIT_OBJECTS_EXCEEDED\\), parameters 0x4, 0x3");
}

TEST(WaitDeathTest, MoreThanSixtyFourObjectsIsABugCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            std::vector<KEVENT> events(65);
            std::vector<PVOID> objects;
            for (KEVENT& e : events)
            {
                KeInitializeEvent(&e, NotificationEvent, TRUE);
                objects.push_back(&e);
            }
            std::vector<KWAIT_BLOCK> blocks(65);
            KeWaitForMultipleObjects(65, objects.data(), WaitAny, Executive, KernelMode, FALSE, nullptr, blocks.data());
        },
        "MAXIMUM_WAIT_OBJECTS_EXCEEDED\\), parameters 0x41, 0x40");
}

TEST(BugCheckDeathTest, BugCheckStopsTheRunEvenWithARecorder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            sim::verifier::Recorder recorder;
            KeBugCheckEx(0xE2, 1, 2, 3, 0xabc);
        },
        "bug check 0x000000E2: stopping");
    EXPECT_DEATH(KeBugCheckEx(0xE2, 1, 2, 3, 0xabc),
                 "VERIFIER STOP: bug check.*bug check 0x000000E2 \\(MANUALLY_INITIATED_CRASH\\), parameters 0x1, 0x2, "
                 "0x3, 0xabc");
}

} // namespace
} // namespace ketest
