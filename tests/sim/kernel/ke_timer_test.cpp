// Timers and DPCs: setting a queued timer replaces its due time, cancel reports whether it was
// queued, periodic timers re-arm, DPCs run at DISPATCH_LEVEL on the DPC thread, queue once,
// honour their importance and can be removed or flushed; unload checks name what is left.
#include <atomic>
#include <mutex>
#include <thread>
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

// A data path pushes its idle time-out back at every step: the timer fires once, at the due time
// of its last setting, whichever way the settings moved it.
TEST_F(TimerTest, ARearmedTimerFiresOnceAtItsLastDueTime)
{
    LONGLONG lastSet = 0;
    for (int step = 0; step < 1000; ++step)
    {
        lastSet = sim::clock::SinceBoot();
        KeSetTimer(&timer_, Relative(50 * kMillisecond), &dpc_);
        sim::clock::SleepFor(kMillisecond);
    }
    EXPECT_EQ(log_.Count(), 0u) << "no setting came due before the next moved it";
    ASSERT_EQ(WaitForever(&log_.ran), STATUS_WAIT_0);
    EXPECT_EQ(log_.runs[0].time, lastSet + 50 * kMillisecond);
    sim::clock::SleepFor(kSecond);
    KeFlushQueuedDpcs();
    EXPECT_EQ(log_.Count(), 1u);
}

// A pending timer set again for later, whatever else the setting changes (its DPC, absolute or
// relative time, a period), keeps the meaning of that last setting.
TEST_F(TimerTest, ASecondSettingOfAPendingTimerDecidesWhateverItChanges)
{
    DpcLog otherLog;
    KDPC other;
    KeInitializeDpc(&other, LoggingDpc, &otherLog);
    struct Case {
        const char* what;
        bool absolute;      // the second setting's due time is absolute
        LONG period;        // its period (ms)
        bool otherDpc;      // it names another DPC
        bool noDpc;         // it names none
        size_t runs, otherRuns; // DPC runs by +3.9 s
    };
    const Case cases[] = {
        {"later, same DPC", false, 0, false, false, 1, 0},
        {"later, another DPC", false, 0, true, false, 0, 1},
        {"later, no DPC", false, 0, false, true, 0, 0},
        {"later, absolute", true, 0, false, false, 1, 0},
        {"later, periodic", false, 400, false, false, 5, 0}, // at +2, +2.4, +2.8, +3.2, +3.6 s
    };
    for (const Case& c : cases)
    {
        const LONGLONG start = sim::clock::SinceBoot();
        const size_t runs = log_.Count();
        const size_t otherRuns = otherLog.Count();
        ASSERT_FALSE(KeSetTimer(&timer_, Relative(kSecond), &dpc_)) << c.what;
        LARGE_INTEGER due = Relative(2 * kSecond);
        if (c.absolute)
            due.QuadPart = sim::clock::Now() + 2 * kSecond;
        EXPECT_TRUE(KeSetTimerEx(&timer_, due, c.period, c.noDpc ? nullptr : c.otherDpc ? &other : &dpc_)) << c.what;
        EXPECT_EQ(WaitForever(&timer_), STATUS_WAIT_0) << c.what;
        EXPECT_EQ(sim::clock::SinceBoot() - start, 2 * kSecond) << c.what << ": fires at the second setting's time";
        sim::clock::SleepFor(1900 * kMillisecond);
        KeCancelTimer(&timer_);
        KeFlushQueuedDpcs();
        EXPECT_EQ(log_.Count() - runs, c.runs) << c.what;
        EXPECT_EQ(otherLog.Count() - otherRuns, c.otherRuns) << c.what;
        if (log_.Count() > runs)
        {
            EXPECT_EQ(log_.runs[runs].time - start, 2 * kSecond) << c.what;
        }
    }
}

// A timer that one driver set and another pushed back is the other's: its unload check names it.
TEST_F(TimerTest, ARearmByAnotherDriverMakesTheTimerItsOwn)
{
    FakeDriver first, second;
    {
        sim::verifier::DriverScope scope(first.get());
        KeSetTimer(&timer_, Relative(kSecond), nullptr);
    }
    {
        sim::verifier::DriverScope scope(second.get());
        EXPECT_TRUE(KeSetTimer(&timer_, Relative(2 * kSecond), nullptr));
    }
    for (FakeDriver* driver : {&first, &second})
    {
        sim::verifier::Recorder recorder;
        sim::verifier::CheckDriverUnload(driver->get());
        EXPECT_EQ(recorder.Count(sim::verifier::Rule::TimerAliveAtUnload), driver == &second ? 1u : 0u);
    }
    EXPECT_TRUE(KeCancelTimer(&timer_));
}

// A re-arm for later meets the timer's expiry from another thread (the processor's busy time
// moves the clock and fires what falls due): it lands before the expiry and moves the timer, or
// finds it expired and queues it again. Either way a timer pushed far out is queued, and not
// signalled, when the setting returns.
TEST_F(TimerTest, ARearmMeetingTheExpiryMovesTheTimerOrQueuesItAgain)
{
    std::atomic<bool> done{false};
    int wrong = 0;
    int expiredFirst = 0;
    std::thread setter([&] {
        for (int i = 0; i < 20000; ++i)
        {
            KeSetTimer(&timer_, Relative(100), nullptr); // 10 us: the busy clock reaches it soon
            if (!KeSetTimer(&timer_, Relative(1000 * kSecond), nullptr))
                ++expiredFirst;
            // Nothing expires it now for 1000 s: it is queued, and unsignalled whether the setting
            // moved it or queued it again after the expiry.
            if (!__atomic_load_n(&timer_.Header.Inserted, __ATOMIC_ACQUIRE) || KeReadStateTimer(&timer_))
                ++wrong;
        }
        done = true;
    });
    while (!done)
        KeStallExecutionProcessor(7);
    setter.join();
    EXPECT_EQ(wrong, 0) << "settings for +1000 s that returned with the timer not queued, or signalled";
    EXPECT_TRUE(KeCancelTimer(&timer_)) << "the last setting stays";
    RecordProperty("expiredFirst", expiredFirst);
}

TEST_F(TimerTest, TheLastOfSettingsMadeTogetherDecides)
{
    struct Case {
        std::vector<LONGLONG> seconds; // relative due times, set one after the other at one instant
        LONGLONG fires;
    };
    const Case cases[] = {
        {{10, 2, 5}, 5}, // earlier, then later again
        {{1, 3, 2}, 2},  // later twice: the front moves when it comes due
        {{5, 1, 9}, 9},
        {{4, 4, 4}, 4},
    };
    for (const Case& c : cases)
    {
        const LONGLONG start = sim::clock::SinceBoot();
        const size_t runs = log_.Count();
        for (LONGLONG due : c.seconds)
            KeSetTimer(&timer_, Relative(due * kSecond), &dpc_);
        ASSERT_EQ(WaitForever(&log_.ran), STATUS_WAIT_0);
        EXPECT_EQ(log_.runs[runs].time - start, c.fires * kSecond) << "settings ending with " << c.seconds.back();
        sim::clock::SleepFor(20 * kSecond);
        KeFlushQueuedDpcs();
        EXPECT_EQ(log_.Count(), runs + 1);
    }
}

TEST_F(TimerTest, ATimerMovedLaterCancelsAndFiresNothing)
{
    KeSetTimer(&timer_, Relative(kSecond), &dpc_);
    EXPECT_TRUE(KeSetTimer(&timer_, Relative(3 * kSecond), &dpc_));
    EXPECT_TRUE(KeCancelTimer(&timer_));
    EXPECT_FALSE(timer_.Header.Inserted);
    sim::clock::SleepFor(5 * kSecond);
    KeFlushQueuedDpcs();
    EXPECT_EQ(log_.Count(), 0u);
}

// Two threads cancel one timer while one of them keeps setting it: every setting that queued the
// timer is taken back by exactly one cancel, whether that cancel found it queued or not.
TEST_F(TimerTest, EachQueuedSettingIsCancelledOnceWhileTwoThreadsCancel)
{
    std::atomic<bool> done{false};
    int queued = 0;
    int cancelledBySetter = 0;
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i)
        {
            if (!KeSetTimer(&timer_, Relative(10 * kSecond), &dpc_))
                ++queued;
            if (i % 3 == 0 && KeCancelTimer(&timer_))
                ++cancelledBySetter;
        }
        done = true;
    });
    int cancelledHere = 0;
    while (!done)
        if (KeCancelTimer(&timer_))
            ++cancelledHere;
    setter.join();
    const int last = KeCancelTimer(&timer_) ? 1 : 0;
    EXPECT_EQ(queued, cancelledBySetter + cancelledHere + last);
    EXPECT_FALSE(KeCancelTimer(&timer_)) << "nothing is left to cancel";
    EXPECT_EQ(log_.Count(), 0u);
}

// Timers due at one time expire in the order of their last settings, also when one was queued
// earlier and moved to that time since.
TEST_F(TimerTest, TimersDueTogetherExpireInTheOrderTheyWereSet)
{
    struct Entry {
        KTIMER timer;
        KDPC dpc;
        int id;
        std::vector<int>* order;
        std::mutex* lock;
    };
    std::vector<int> order;
    std::mutex lock;
    Entry entries[3];
    for (int i = 0; i < 3; ++i)
    {
        entries[i].id = i;
        entries[i].order = &order;
        entries[i].lock = &lock;
        KeInitializeTimer(&entries[i].timer);
        KeInitializeDpc(
            &entries[i].dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* entry = (Entry*)context;
                std::lock_guard<std::mutex> g(*entry->lock);
                entry->order->push_back(entry->id);
            },
            &entries[i]);
    }
    KeSetTimer(&entries[0].timer, Relative(kSecond), &entries[0].dpc);
    KeSetTimer(&entries[1].timer, Relative(2 * kSecond), &entries[1].dpc);
    KeSetTimer(&entries[2].timer, Relative(2 * kSecond), &entries[2].dpc);
    KeSetTimer(&entries[0].timer, Relative(2 * kSecond), &entries[0].dpc);
    EXPECT_EQ(WaitForever(&entries[0].timer), STATUS_WAIT_0);
    EXPECT_EQ(sim::clock::SinceBoot(), 2 * kSecond);
    KeFlushQueuedDpcs();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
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
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "the wait took the signal";
    EXPECT_EQ(Poll(&timer), STATUS_TIMEOUT);
}

// The state is read without the dispatcher lock while another thread sets the timer, now expiring
// at once, now pending (the thread sanitizer checks the reads against the writes); the last
// setting is what stays.
TEST_F(TimerTest, TheStateReadsWholeWhileAnotherThreadSetsTheTimer)
{
    LARGE_INTEGER past;
    past.QuadPart = sim::clock::Now() - kSecond;
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i)
        {
            KeSetTimer(&timer_, past, nullptr);
            KeSetTimer(&timer_, Relative(10 * kSecond), nullptr);
        }
        KeSetTimer(&timer_, past, nullptr);
        done = true;
    });
    while (!done)
        (void)KeReadStateTimer(&timer_);
    setter.join();
    EXPECT_TRUE(KeReadStateTimer(&timer_));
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
