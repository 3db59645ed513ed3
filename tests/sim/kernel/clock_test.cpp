// The machine's clock: simulated time jumps to the next deadline when every thread is blocked,
// never earlier; time queries follow it; a deadlock stops the run naming every thread's wait.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <sched.h>

#include "ke_fixture.h"

namespace ketest {
namespace {

using HostClock = std::chrono::steady_clock;

class ClockTest : public KernelTest {};

TEST_F(ClockTest, LongTimeOutsCompleteAtTheirDeadlineWithoutHostTime)
{
    auto hostStart = HostClock::now();

    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LONGLONG start = sim::clock::SinceBoot();
    EXPECT_EQ(WaitFor(&never, 10 * kSecond), STATUS_TIMEOUT);
    EXPECT_EQ(sim::clock::SinceBoot() - start, 10 * kSecond);

    LARGE_INTEGER interval = Relative(30 * kSecond);
    start = sim::clock::SinceBoot();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(sim::clock::SinceBoot() - start, 30 * kSecond);

    // A sanity bound only: the substance is the simulated time above.
    EXPECT_LT(HostClock::now() - hostStart, std::chrono::seconds(5));
}

TEST_F(ClockTest, AbsoluteTimeOutIsSystemTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = sim::clock::Now() + 1500 * kMillisecond;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
    EXPECT_EQ(sim::clock::Now(), due.QuadPart);

    // An absolute time already past polls.
    due.QuadPart = sim::clock::Now() - kSecond;
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
    EXPECT_EQ(sim::clock::SinceBoot(), before);
}

TEST_F(ClockTest, SleepsOfSeveralThreadsEndInDeadlineOrder)
{
    std::vector<std::pair<int, LONGLONG>> woke;
    std::mutex lock;
    {
        Thread a([&] {
            sim::clock::SleepFor(300 * kMillisecond);
            std::lock_guard<std::mutex> g(lock);
            woke.emplace_back(300, sim::clock::SinceBoot());
        });
        Thread b([&] {
            sim::clock::SleepFor(100 * kMillisecond);
            std::lock_guard<std::mutex> g(lock);
            woke.emplace_back(100, sim::clock::SinceBoot());
        });
        sim::clock::SleepFor(200 * kMillisecond);
        std::lock_guard<std::mutex> g(lock);
        woke.emplace_back(200, sim::clock::SinceBoot());
    }
    ASSERT_EQ(woke.size(), 3u);
    EXPECT_EQ(woke[0], std::make_pair(100, 100 * kMillisecond));
    EXPECT_EQ(woke[1], std::make_pair(200, 200 * kMillisecond));
    EXPECT_EQ(woke[2], std::make_pair(300, 300 * kMillisecond));
}

// A waker counts its wakee as running before the wakee runs, and a new thread counts from its
// creation: a short time-out never expires while the event it waits for is on its way.
TEST_F(ClockTest, ClockNeverJumpsWhileAWakeIsOnItsWay)
{
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    constexpr int kRounds = 300;
    LONGLONG start = sim::clock::SinceBoot();
    int timeouts = 0;
    {
        Thread echo([&] {
            for (int i = 0; i < kRounds; ++i)
            {
                WaitForever(&ping);
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        });
        for (int i = 0; i < kRounds; ++i)
        {
            KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
            if (WaitFor(&pong, 1 * kMillisecond) != STATUS_WAIT_0)
                ++timeouts;
        }
    }
    for (int i = 0; i < kRounds; ++i)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        Thread setter([&] { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
        if (WaitFor(&done, 1 * kMillisecond) != STATUS_WAIT_0)
            ++timeouts;
    }
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(sim::clock::SinceBoot(), start);
}

TEST_F(ClockTest, StallAdvancesTheClockByItsLength)
{
    LONGLONG start = sim::clock::SinceBoot();
    KeStallExecutionProcessor(50);
    EXPECT_EQ(sim::clock::SinceBoot() - start, 50 * sim::clock::kMicrosecond);
}

TEST_F(ClockTest, TimeQueriesFollowTheMachineClock)
{
    sim::clock::SleepFor(2 * kSecond + 500 * kMillisecond);
    LARGE_INTEGER system, ticks, frequency;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, sim::CurrentConfig().bootSystemTime + 25 * kSecond / 10);
    EXPECT_EQ(KeQueryInterruptTime(), (ULONGLONG)(25 * kSecond / 10));
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 25 * kSecond / 10 / 156250);
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(counter.QuadPart, 25 * kSecond / 10);
}

TEST(ClockBootTest, EachKernelStartsItsClockAtItsBootTime)
{
    for (LONGLONG bootTime : {134116992000000000LL, 130000000000000000LL})
    {
        sim::KernelConfig config;
        config.bootSystemTime = bootTime;
        sim::Kernel kernel(config);
        EXPECT_EQ(sim::clock::SinceBoot(), 0);
        EXPECT_EQ(sim::clock::Now(), bootTime);
        sim::clock::SleepFor(kSecond);
        EXPECT_EQ(sim::clock::Now(), bootTime + kSecond);
    }
}

TEST(ClockBootTest, LocalTimeFollowsTheConfiguredBias)
{
    struct Case {
        LONG biasMinutes;
        LONGLONG offset;
    } cases[] = {{0, 0}, {60, 3600 * kSecond}, {-330, -330 * 60 * kSecond}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.biasMinutes);
        sim::KernelConfig config;
        config.timeZoneBiasMinutes = c.biasMinutes;
        sim::Kernel kernel(config);
        LARGE_INTEGER system, local, back;
        KeQuerySystemTime(&system);
        ExSystemTimeToLocalTime(&system, &local);
        EXPECT_EQ(local.QuadPart - system.QuadPart, c.offset);
        ExLocalTimeToSystemTime(&local, &back);
        EXPECT_EQ(back.QuadPart, system.QuadPart);
    }
}

TEST(ClockRealTimeTest, WaitsAndTimersTakeRealTime)
{
    sim::KernelConfig config;
    config.realTime = true;
    sim::Kernel kernel(config);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto hostStart = HostClock::now();
    EXPECT_EQ(WaitFor(&never, 20 * kMillisecond), STATUS_TIMEOUT);
    EXPECT_GE(HostClock::now() - hostStart, std::chrono::milliseconds(20));
    EXPECT_GE(sim::clock::SinceBoot(), 20 * kMillisecond);

    KTIMER timer;
    KeInitializeTimer(&timer);
    // Read before the timer is set: its due time counts from the moment of the set, and a thread
    // taken off the host processor between the two would shorten the span measured from a later read.
    LONGLONG set = sim::clock::SinceBoot();
    KeSetTimer(&timer, Relative(10 * kMillisecond), nullptr);
    EXPECT_EQ(WaitForever(&timer), STATUS_WAIT_0);
    EXPECT_GE(sim::clock::SinceBoot() - set, 10 * kMillisecond);
}

// Confines the calling thread, and the threads it starts from then on, to the first processor
// it may run on; the machine booted inside counts that one processor. Restored at the end.
class OneProcessor {
public:
    OneProcessor()
    {
        held_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
        if (!held_)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_))
            {
                CPU_SET(cpu, &one);
                break;
            }
        held_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneProcessor()
    {
        if (held_)
            sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    bool held() const { return held_; }

private:
    cpu_set_t saved_;
    bool held_ = false;
};

// Real time: a waiter that catches its wake while watching for it returns without taking the
// dispatcher lock again; one that finds no processor free to watch on (the machine confined to a
// single one: its waker or the thread it waits for needs it) sleeps at once, and only a sleeper is
// signalled. Two threads hand a turn back and forth; a wake lost between a set and a waiter on its
// way into its wait, or a status read before the waker gave it, fails the run.
class ClockHandOffTest : public ::testing::TestWithParam<bool> {};

TEST_P(ClockHandOffTest, HandOffsLoseNoWakeAndKeepTheirStatus)
{
    std::optional<OneProcessor> confined;
    if (GetParam())
    {
        confined.emplace();
        ASSERT_TRUE(confined->held());
    }
    sim::KernelConfig config;
    config.realTime = true;
    sim::Kernel kernel(config);
    constexpr int kRounds = 20000;
    KEVENT ping, pong, other;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    int answered = 0;
    int wrongStatus = 0;
    Thread peer([&] {
        PVOID objects[] = {&other, &ping};
        for (int i = 0; i < kRounds; ++i)
        {
            // The turn comes on the second object: the wake's status names it.
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
                STATUS_WAIT_1)
                ++wrongStatus;
            ++answered;
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i)
    {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(WaitForever(&pong), STATUS_WAIT_0);
        ASSERT_EQ(answered, i + 1);
    }
    peer.Join();
    EXPECT_EQ(wrongStatus, 0);
    EXPECT_EQ(Poll(&ping), STATUS_TIMEOUT);
    EXPECT_EQ(Poll(&pong), STATUS_TIMEOUT);

    // A thread that ends at once after a caught wake: its waker must be done with it by then
    // (the sanitizer builds see a use of the freed thread).
    for (int i = 0; i < 200; ++i)
    {
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        Thread brief([&] { WaitForever(&go); });
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        brief.Join();
    }
}

INSTANTIATE_TEST_SUITE_P(Processors, ClockHandOffTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ConfinedToOne" : "AllOfTheHosts");
                         });

// Real time: a wait whose event never comes still times out, after its time, with the caught-wake
// path in use by the threads around it.
TEST(ClockRealTimeTest, AWaitNobodySatisfiesStillTimesOut)
{
    sim::KernelConfig config;
    config.realTime = true;
    sim::Kernel kernel(config);
    KEVENT never, tick;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&tick, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    Thread ticker([&] {
        while (!stop.load())
        {
            KeSetEvent(&tick, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER pause = Relative(100 * sim::clock::kMicrosecond);
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
    });
    Thread listener([&] {
        while (!stop.load())
            WaitFor(&tick, kMillisecond);
    });
    const LONGLONG start = sim::clock::SinceBoot();
    EXPECT_EQ(WaitFor(&never, 5 * kMillisecond), STATUS_TIMEOUT);
    EXPECT_GE(sim::clock::SinceBoot() - start, 5 * kMillisecond);
    stop.store(true);
}

// How long a real-time waiter watches for its wake before it sleeps, as its waits go.
TEST(ClockRealTimeTest, AWaiterWatchesLongEnoughForTheHandOffsItUsuallyGets)
{
    constexpr LONGLONG us = 1000; // ns
    auto after = [](LONGLONG average, LONGLONG wait, int times) {
        for (int i = 0; i < times; ++i)
            average = sim::sched::AverageWait(average, wait);
        return average;
    };
    // A fresh thread, or one whose waits are long, watches briefly.
    const LONGLONG base = sim::sched::WakeSpinFor(0);
    EXPECT_EQ(base, 30 * us);
    EXPECT_EQ(sim::sched::WakeSpinFor(after(0, 1'000'000 * us, 20)), 250 * us); // at most the ceiling
    EXPECT_EQ(sim::sched::WakeSpinFor(after(0, 5 * us, 20)), base);

    // Hand-offs every 60 us (a control round trip through four threads): the watch covers the
    // next one, with room for a slower one.
    LONGLONG steady = after(0, 60 * us, 20);
    EXPECT_GE(sim::sched::WakeSpinFor(steady), 120 * us);
    // A chain stuck in host sleeps (every wait about 200 us) watches long enough to leave them.
    EXPECT_GE(sim::sched::WakeSpinFor(after(0, 200 * us, 20)), 200 * us);

    // One long sleep among them lengthens the watch to the ceiling and no further, and a few
    // hand-offs later the watch is back near where it was.
    LONGLONG disturbed = after(steady, 10'000'000 * us, 1);
    EXPECT_EQ(sim::sched::WakeSpinFor(disturbed), 250 * us);
    EXPECT_LE(sim::sched::WakeSpinFor(after(disturbed, 60 * us, 16)), sim::sched::WakeSpinFor(steady) + 10 * us);
}

// ---- Deadlock -----------------------------------------------------------------------------------

void TwoThreadsWaitForeverOnEventsNobodySets()
{
    sim::Kernel kernel;
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    Thread first([&] { WaitForever(&a); }, "first waiter");
    Thread second([&] { WaitForever(&b); }, "second waiter");
    first.Join(); // the main thread blocks too: nothing can ever run again
}

TEST(ClockDeathTest, DeadlockIsReportedWithEveryThreadsWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(TwoThreadsWaitForeverOnEventsNobodySets(),
                 "VERIFIER STOP: deadlock.*"
                 "system thread [0-9]+ \\(first waiter\\): KeWaitForSingleObject, no time-out, on notification event.*"
                 "system thread [0-9]+ \\(second waiter\\): KeWaitForSingleObject, no time-out, on synchronization event");
}

TEST(ClockDeathTest, DeadlockReportNamesTheThreadAWaiterWaitsFor)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            Thread stuck([&] { WaitForever(&never); }, "stuck");
            WaitForever(stuck.Get());
        },
        "deadlock.*main: KeWaitForSingleObject, no time-out, on thread object of system thread [0-9]+ \\(stuck\\)");
}

} // namespace
} // namespace ketest
