// Timers and DPCs: setting a queued timer replaces its due time, cancel reports whether it was
// queued, periodic timers re-arm, DPCs run at DISPATCH_LEVEL on the DPC thread, queue once,
// honour their importance and can be removed or flushed; unload checks name what is left.
#include <atomic>
#include <mutex>
#include <vector>

#include "ke_fixture.h"

namespace ketest {
namespace {

// What a DPC routine saw each time it ran.
struct DpcLog {
    struct Run {
        KIRQL irql;
        LONGLONG time;
        std::string thread;
        PVOID argument1;
    };
    std::mutex lock;
    std::vector<Run> runs;
    KEVENT ran;
    DpcLog() { KeInitializeEvent(&ran, SynchronizationEvent, FALSE); }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return runs.size();
    }
};

void LoggingDpc(PKDPC, PVOID context, PVOID argument1, PVOID)
{
    auto* log = (DpcLog*)context;
    {
        std::lock_guard<std::mutex> g(log->lock);
        log->runs.push_back({KeGetCurrentIrql(), sim::clock::SinceBoot(), sim::CurrentThreadName(), argument1});
    }
    KeSetEvent(&log->ran, IO_NO_INCREMENT, FALSE);
}

class TimerTest : public KernelTest {
protected:
    void SetUp() override
    {
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&dpc_, LoggingDpc, &log_);
    }
    KTIMER timer_;
    KDPC dpc_;
    DpcLog log_;
};

TEST_F(TimerTest, ExpiryRunsTheDpcAtDispatchLevelOnTheDpcThreadAtTheDueTime)
{
    EXPECT_FALSE(KeSetTimer(&timer_, Relative(500 * kMillisecond), &dpc_));
    EXPECT_FALSE(KeReadStateTimer(&timer_));
    ASSERT_EQ(WaitForever(&log_.ran), STATUS_WAIT_0);
    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_EQ(log_.runs[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(log_.runs[0].time, 500 * kMillisecond);
    EXPECT_NE(log_.runs[0].thread.find("DPC thread"), std::string::npos) << log_.runs[0].thread;
    EXPECT_TRUE(KeReadStateTimer(&timer_));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(TimerTest, SettingAQueuedTimerReplacesItsDueTime)
{
    EXPECT_FALSE(KeSetTimer(&timer_, Relative(10 * kSecond), &dpc_));
    EXPECT_TRUE(KeSetTimer(&timer_, Relative(2 * kSecond), &dpc_)) << "it was queued";
    EXPECT_EQ(WaitForever(&timer_), STATUS_WAIT_0);
    EXPECT_EQ(sim::clock::SinceBoot(), 2 * kSecond);
    // The first due time is gone: nothing more fires by +20 s.
    KeFlushQueuedDpcs();
    sim::clock::SleepFor(18 * kSecond);
    EXPECT_EQ(log_.Count(), 1u);
    // Setting an expired timer resets its state.
    EXPECT_FALSE(KeSetTimer(&timer_, Relative(kSecond), nullptr));
    EXPECT_FALSE(KeReadStateTimer(&timer_));
}

TEST_F(TimerTest, CancelReturnsWhetherTheTimerWasQueued)
{
    EXPECT_FALSE(KeCancelTimer(&timer_)) << "never set";
    KeSetTimer(&timer_, Relative(kSecond), &dpc_);
    EXPECT_TRUE(KeCancelTimer(&timer_));
    EXPECT_FALSE(KeCancelTimer(&timer_)) << "already cancelled";
    sim::clock::SleepFor(2 * kSecond);
    EXPECT_EQ(log_.Count(), 0u);

    KeSetTimer(&timer_, Relative(kSecond), &dpc_);
    sim::clock::SleepFor(2 * kSecond);
    EXPECT_FALSE(KeCancelTimer(&timer_)) << "already expired";
    KeFlushQueuedDpcs();
    EXPECT_EQ(log_.Count(), 1u);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    KeSetTimerEx(&timer_, Relative(100 * kMillisecond), 100, &dpc_);
    sim::clock::SleepFor(1050 * kMillisecond);
    EXPECT_TRUE(KeCancelTimer(&timer_)) << "a periodic timer stays queued";
    KeFlushQueuedDpcs();
    sim::clock::SleepFor(kSecond);
    ASSERT_EQ(log_.Count(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(log_.runs[i].time, (LONGLONG)(i + 1) * 100 * kMillisecond) << "run " << i;
    // The DPC is told the system time of the expiry.
    LARGE_INTEGER first;
    first.QuadPart = sim::CurrentConfig().bootSystemTime + 100 * kMillisecond;
    EXPECT_EQ(log_.runs[0].argument1, (PVOID)(ULONG_PTR)first.LowPart);
}

TEST_F(TimerTest, DueTimeInThePastExpiresAtOnce)
{
    LARGE_INTEGER past;
    past.QuadPart = sim::clock::Now() - kSecond;
    KeSetTimer(&timer_, past, nullptr);
    EXPECT_TRUE(KeReadStateTimer(&timer_));
    EXPECT_EQ(sim::clock::SinceBoot(), 0);
}

TEST_F(TimerTest, SynchronizationTimerSatisfiesOneWait)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, Relative(kMillisecond), nullptr);
    EXPECT_EQ(WaitForever(&timer), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&timer), STATUS_TIMEOUT);
}

// ---- DPC queue ----------------------------------------------------------------------------------

// Holds the DPC thread inside a routine until released, so the queue can be inspected.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

void GateDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* gate = (Gate*)context;
    gate->entered = true;
    while (!gate->open) // spinning is what code at DISPATCH_LEVEL may do
        YieldProcessor();
}

class DpcQueueTest : public TimerTest {
protected:
    void HoldDpcThread()
    {
        KeInitializeDpc(&gateDpc_, GateDpc, &gate_);
        ASSERT_TRUE(KeInsertQueueDpc(&gateDpc_, nullptr, nullptr));
        while (!gate_.entered)
            YieldProcessor();
    }
    void ReleaseDpcThread()
    {
        gate_.open = true;
        KeFlushQueuedDpcs();
    }
    Gate gate_;
    KDPC gateDpc_;
};

TEST_F(DpcQueueTest, InsertQueuesOnceAndRemoveTakesItBack)
{
    HoldDpcThread();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc_, (PVOID)1, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc_, (PVOID)2, nullptr)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc_));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc_)) << "no longer queued";
    EXPECT_TRUE(KeInsertQueueDpc(&dpc_, (PVOID)3, nullptr));
    ReleaseDpcThread();
    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_EQ(log_.runs[0].argument1, (PVOID)3);
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc_)) << "it ran";
}

TEST_F(DpcQueueTest, HighImportanceGoesToTheFrontOfTheQueue)
{
    KDPC second, urgent;
    KeInitializeDpc(&second, LoggingDpc, &log_);
    KeInitializeDpc(&urgent, LoggingDpc, &log_);
    KeSetImportanceDpc(&urgent, HighImportance);
    HoldDpcThread();
    KeInsertQueueDpc(&dpc_, (PVOID)1, nullptr);
    KeInsertQueueDpc(&second, (PVOID)2, nullptr);
    KeInsertQueueDpc(&urgent, (PVOID)3, nullptr);
    ReleaseDpcThread();
    ASSERT_EQ(log_.Count(), 3u);
    EXPECT_EQ(log_.runs[0].argument1, (PVOID)3);
    EXPECT_EQ(log_.runs[1].argument1, (PVOID)1);
    EXPECT_EQ(log_.runs[2].argument1, (PVOID)2);
}

TEST_F(DpcQueueTest, UnloadCheckNamesTheDriversQueuedTimersDpcsAndThreads)
{
    FakeDriver driver, other;
    KTIMER timer, othersTimer;
    KDPC dpc;
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    HANDLE handle;
    {
        sim::verifier::DriverScope scope(driver.get());
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, LoggingDpc, &log_);
        KeSetTimer(&timer, Relative(kSecond), nullptr);
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       [](PVOID event) { WaitForever(event); }, &stop),
                  STATUS_SUCCESS);
    }
    {
        sim::verifier::DriverScope scope(other.get());
        KeInitializeTimer(&othersTimer);
        KeSetTimer(&othersTimer, Relative(kSecond), nullptr);
    }
    HoldDpcThread();
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    {
        sim::verifier::Recorder recorder;
        sim::verifier::CheckDriverUnload(driver.get());
        EXPECT_EQ(recorder.Count(sim::verifier::Rule::TimerAliveAtUnload), 1u);
        EXPECT_EQ(recorder.Count(sim::verifier::Rule::DpcAliveAtUnload), 1u);
        EXPECT_EQ(recorder.Count(sim::verifier::Rule::ThreadAliveAtUnload), 1u);
        if (const auto* v = recorder.First(sim::verifier::Rule::TimerAliveAtUnload))
        {
            EXPECT_EQ(v->object, &timer);
        }
    }
    ReleaseDpcThread();
    KeCancelTimer(&timer);
    KeCancelTimer(&othersTimer);
    KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_WAIT_0);
    ZwClose(handle);
    sim::verifier::Recorder recorder;
    sim::verifier::CheckDriverUnload(driver.get());
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST_F(TimerTest, DpcRunsAsTheDriverThatInitialisedIt)
{
    FakeDriver driver;
    struct Seen {
        struct _DRIVER_OBJECT* driver = nullptr;
        KEVENT ran;
    } seen;
    KeInitializeEvent(&seen.ran, NotificationEvent, FALSE);
    KDPC dpc;
    {
        sim::verifier::DriverScope scope(driver.get());
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* s = (Seen*)context;
                s->driver = sim::verifier::CurrentDriver();
                KeSetEvent(&s->ran, IO_NO_INCREMENT, FALSE);
            },
            &seen);
    }
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    WaitForever(&seen.ran);
    EXPECT_EQ(seen.driver, driver.get());
}

} // namespace
} // namespace ketest
