// NDIS timers on the machine's clock, for both kinds (timer objects and the caller's NDIS_TIMER):
// the function runs once at DISPATCH_LEVEL when due; a cancel before that returns TRUE and the
// function never runs; a cancel after it ran, or while it runs, returns FALSE; setting a queued
// timer moves it; periodic timers repeat until cancelled. Also NdisMSleep and NDIS's clocks.
#include <gmock/gmock.h>

#include "ndis_fixture.h"
#include "sim/kernel/pool.h"

namespace {

using namespace ndistest;
using ::testing::ElementsAre;

// Both SinceBoot() readings and timer due times are scaled by this one constant, so dividing by it
// turns clock units into whole milliseconds.
constexpr LONGLONG kMs = sim::clock::kMillisecond;

// What the timer function saw.
struct Fired {
    std::mutex lock;
    std::vector<LONGLONG> times; // since boot, ms
    std::vector<KIRQL> irqls;
    // Holds the raw context argument, the address of a Fired pointer rather than of the Fired, so
    // a test can tell which pointer variable was passed.
    std::vector<PVOID> contexts;
    // For the race: the function signals entered and spins until released.
    KEVENT entered;
    // Must be set before the timer is, since the function looks at it once, after recording its
    // run.
    std::atomic<bool> hold{false};
    std::atomic<bool> released{false};
};

void TimerFunction(PVOID, PVOID context, PVOID, PVOID)
{
    Fired* fired = *static_cast<Fired**>(context);
    {
        // The guard's scope closes before the spin below; otherwise Times() would block for as
        // long as the function is held.
        std::lock_guard<std::mutex> guard(fired->lock);
        fired->times.push_back(sim::clock::SinceBoot() / kMs);
        fired->irqls.push_back(KeGetCurrentIrql());
        fired->contexts.push_back(context);
    }
    if (fired->hold)
    {
        // Signalled after the run is recorded, so whoever wakes on it finds the entry there and
        // the function still running.
        KeSetEvent(&fired->entered, IO_NO_INCREMENT, FALSE);
        // Spins instead of waiting because a thread may not block at DISPATCH_LEVEL.
        while (!fired->released)
            YieldProcessor();
    }
}

// One kind of NDIS timer behind one small interface.
class AnyTimer {
public:
    virtual ~AnyTimer() = default;
    // The default period counts only for calls through this base, as the overrides declare none. A
    // period of 0 means one shot.
    virtual bool Set(LONG ms, LONG periodMs = 0) = 0; // whether it was queued (objects only)
    virtual bool Cancel() = 0;
};

class ObjectTimer : public AnyTimer {
public:
    explicit ObjectTimer(Fired** context)
    {
        NDIS_TIMER_CHARACTERISTICS chars{};
        chars.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                        NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
        chars.AllocationTag = sim::pool::MakeTag("TTtm");
        chars.TimerFunction = TimerFunction;
        chars.FunctionContext = context;
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(NdisAllocateTimerObject(nullptr, &chars, &timer_), NDIS_STATUS_SUCCESS);
    }
    ~ObjectTimer() override { NdisFreeTimerObject(timer_); }
    bool Set(LONG ms, LONG periodMs) override
    {
        LARGE_INTEGER due;
        // A negative due time is relative to now; a positive one would be absolute. The cast
        // widens before multiplying, so a long delay cannot overflow 32 bits.
        due.QuadPart = -(LONGLONG)ms * kMs;
        return NdisSetTimerObject(timer_, due, periodMs, nullptr);
    }
    bool Cancel() override { return NdisCancelTimerObject(timer_); }
    NDIS_HANDLE Handle() const { return timer_; }

private:
    NDIS_HANDLE timer_ = nullptr;
};

class LegacyTimer : public AnyTimer {
public:
    explicit LegacyTimer(Fired** context) { NdisInitializeTimer(&timer_, TimerFunction, context); }
    ~LegacyTimer() override
    {
        // The cancel comes first so that a periodic timer queues nothing new. The flush then waits
        // for a function already queued or running, which may still use timer_'s storage.
        BOOLEAN cancelled;
        NdisCancelTimer(&timer_, &cancelled);
        KeFlushQueuedDpcs();
    }
    bool Set(LONG ms, LONG periodMs) override
    {
        // The periodic call takes a single interval that also sets the first expiry, so ms is
        // ignored here. Callers pass the same value for both to get equal behaviour from both
        // kinds.
        if (periodMs)
            NdisSetPeriodicTimer(&timer_, (UINT)periodMs);
        else
            NdisSetTimer(&timer_, (UINT)ms);
        // NdisSetTimer returns nothing, so this false is no answer about the queue.
        return false;
    }
    bool Cancel() override
    {
        BOOLEAN cancelled = FALSE;
        NdisCancelTimer(&timer_, &cancelled);
        return cancelled;
    }

private:
    NDIS_TIMER timer_;
};

enum class Kind { Object, Legacy };

class TimerTest : public NdisTest, public ::testing::WithParamInterface<Kind> {
protected:
    TimerTest()
    {
        KeInitializeEvent(&fired_.entered, NotificationEvent, FALSE);
        // Timers receive the address of context_, which the function dereferences at expiry, so it
        // has to point at fired_ before any timer is set.
        context_ = &fired_;
        if (GetParam() == Kind::Object)
            timer_ = std::make_unique<ObjectTimer>(&context_);
        else
            timer_ = std::make_unique<LegacyTimer>(&context_);
        // Times() subtracts this, so expected values read as milliseconds after construction.
        start_ = sim::clock::SinceBoot() / kMs;
    }
    std::vector<LONGLONG> Times()
    {
        std::lock_guard<std::mutex> guard(fired_.lock);
        std::vector<LONGLONG> relative;
        for (LONGLONG t : fired_.times)
            relative.push_back(t - start_);
        return relative;
    }

    Fired fired_;
    Fired* context_;
    // Declared after fired_ and context_ and therefore destroyed before them, while the data the
    // function uses still exists.
    std::unique_ptr<AnyTimer> timer_;
    LONGLONG start_;
};

TEST_P(TimerTest, FunctionRunsOnceWhenDueAtDispatchLevel)
{
    timer_->Set(100);
    sim::clock::SleepFor(99 * kMs);
    EXPECT_TRUE(Times().empty());
    // Ends 399 ms after the set, long enough for a wrongly repeating 100 ms timer to show up at
    // 200 and 300.
    sim::clock::SleepFor(300 * kMs);
    EXPECT_THAT(Times(), ElementsAre(100));
    EXPECT_THAT(fired_.irqls, ElementsAre(DISPATCH_LEVEL));
    EXPECT_THAT(fired_.contexts, ElementsAre(&context_));
    // It ran: a cancel now finds nothing queued.
    EXPECT_FALSE(timer_->Cancel());
}

TEST_P(TimerTest, CancelBeforeExpiryStopsTheFunction)
{
    timer_->Set(100);
    sim::clock::SleepFor(50 * kMs);
    EXPECT_TRUE(timer_->Cancel());
    EXPECT_FALSE(timer_->Cancel());
    sim::clock::SleepFor(500 * kMs);
    EXPECT_TRUE(Times().empty());
}

TEST_P(TimerTest, SettingAQueuedTimerMovesIt)
{
    timer_->Set(100);
    // No sleep separates the two sets, so the new due time is 300, and a lone entry also proves
    // the expiry at 100 is gone.
    bool wasQueued = timer_->Set(300);
    if (GetParam() == Kind::Object)
    {
        EXPECT_TRUE(wasQueued);
    }
    sim::clock::SleepFor(500 * kMs);
    EXPECT_THAT(Times(), ElementsAre(300));
}

TEST_P(TimerTest, PeriodicTimerRepeatsUntilCancelled)
{
    timer_->Set(20, 20);
    // 70 lies between the third expiry at 60 and the fourth at 80, so the cancel finds the timer
    // queued after exactly three runs.
    sim::clock::SleepFor(70 * kMs);
    EXPECT_TRUE(timer_->Cancel());
    sim::clock::SleepFor(100 * kMs);
    EXPECT_THAT(Times(), ElementsAre(20, 40, 60));
}

TEST_P(TimerTest, CancelRacingARunningFunctionReportsNotQueued)
{
    fired_.hold = true;
    timer_->Set(10);
    ASSERT_EQ(KeWaitForSingleObject(&fired_.entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The function is running on the DPC thread now.
    EXPECT_FALSE(timer_->Cancel());
    // Must precede the flush, which would otherwise wait forever for the spinning function.
    fired_.released = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(Times().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerTest, ::testing::Values(Kind::Object, Kind::Legacy),
                         [](const auto& info) { return info.param == Kind::Object ? "Object" : "Legacy"; });

class NdisClockTest : public NdisTest {};

TEST_F(NdisClockTest, SetTimerObjectTakesAnotherContextForOneExpiry)
{
    Fired fired;
    KeInitializeEvent(&fired.entered, NotificationEvent, FALSE);
    Fired* context = &fired;
    // Points to the same Fired as context; only the two variables' addresses differ, and those are
    // what gets recorded.
    Fired* other = &fired;
    ObjectTimer timer(&context);
    LARGE_INTEGER due;
    due.QuadPart = -10 * kMs;
    NdisSetTimerObject(timer.Handle(), due, 0, &other);
    sim::clock::SleepFor(20 * kMs);
    // A null context falls back to the one given at allocation, showing that the earlier override
    // lasted for one setting only.
    NdisSetTimerObject(timer.Handle(), due, 0, nullptr);
    sim::clock::SleepFor(20 * kMs);
    EXPECT_THAT(fired.contexts, ElementsAre(&other, &context));
}

TEST_F(NdisClockTest, BadTimerCharacteristicsAreRefused)
{
    NDIS_TIMER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1, 8};
    chars.TimerFunction = TimerFunction;
    NDIS_HANDLE timer = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &chars, &timer), NDIS_STATUS_INVALID_PARAMETER);
    // With the size corrected, the injected failure is the only reason left for refusal.
    chars.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    sim::ndis::FailNext(sim::ndis::Call::AllocateTimerObject, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &chars, &timer), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(timer, nullptr);
}

TEST_F(NdisClockTest, SleepAndClocksRunOnTheMachinesClock)
{
    LARGE_INTEGER upBefore, upAfter, timeBefore, timeAfter;
    NdisGetSystemUpTimeEx(&upBefore);
    NdisGetCurrentSystemTime(&timeBefore);
    NdisMSleep(1500000); // 1.5 s
    NdisGetSystemUpTimeEx(&upAfter);
    NdisGetCurrentSystemTime(&timeAfter);
    // Up time counts milliseconds and system time 100 ns units, so the same 1.5 s reads as 1500
    // and 15000000.
    EXPECT_EQ(upAfter.QuadPart - upBefore.QuadPart, 1500);
    EXPECT_EQ(timeAfter.QuadPart - timeBefore.QuadPart, 15000000);
    ULONG up;
    NdisGetSystemUpTime(&up);
    EXPECT_EQ(up, (ULONG)upAfter.QuadPart);
    NdisStallExecution(250);
    NdisGetSystemUpTimeEx(&upBefore);
    EXPECT_EQ(upBefore.QuadPart - upAfter.QuadPart, 0); // 250 us is below a millisecond
}

TEST_F(NdisClockTest, NdisEventsWaitWithATimeOut)
{
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    LONGLONG before = sim::clock::SinceBoot();
    EXPECT_FALSE(NdisWaitEvent(&event, 200));
    EXPECT_EQ(sim::clock::SinceBoot() - before, 200 * kMs);
    NdisSetEvent(&event);
    EXPECT_TRUE(NdisWaitEvent(&event, 200));
    // The event stays signalled after a successful wait, so it needs this reset before the last
    // wait can time out.
    NdisResetEvent(&event);
    EXPECT_FALSE(NdisWaitEvent(&event, 1));
}

TEST_F(NdisClockTest, SpinLocksRaiseAndRestoreTheIrql)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAcquireSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    // The Dpr calls leave the IRQL alone and require DISPATCH_LEVEL already, so the test raises it
    // around them.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisDprAcquireSpinLock(&lock);
    ULONG value = 1;
    NdisDprReleaseSpinLock(&lock);
    KeLowerIrql(old);
    // Returns the value before the addition, 1, and leaves 1 + 2 = 3. The lock must be free here,
    // since the call takes it itself.
    EXPECT_EQ(NdisInterlockedAddUlong(&value, 2, &lock), 1u);
    EXPECT_EQ(value, 3u);
    NdisFreeSpinLock(&lock);
}

TEST_F(NdisClockTest, MemoryComesFromThePoolWithItsTag)
{
    constexpr ULONG tag = sim::pool::MakeTag("TTme");
    PVOID first = nullptr;
    EXPECT_EQ(NdisAllocateMemoryWithTag(&first, 100, tag), NDIS_STATUS_SUCCESS);
    PVOID second = NdisAllocateMemoryWithTagPriority(nullptr, 50, tag, NormalPoolPriority);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(sim::pool::OutstandingByTag(tag).bytes, 150u);
    NdisFreeMemory(first, 100, 0);
    NdisFreeMemory(second, 50, 0);
    EXPECT_EQ(sim::pool::OutstandingByTag(tag).blocks, 0u);
    sim::verifier::FailAllocationsWithTag(tag, 1);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&first, 100, tag), NDIS_STATUS_FAILURE);
    // first still held the freed block's address, so null here shows that a failed allocation
    // clears the caller's pointer.
    EXPECT_EQ(first, nullptr);
}

TEST_F(NdisClockTest, ErrorLogEntriesAreRecorded)
{
    sim::ndis::Adapter* adapter = Plug();
    ASSERT_NE(adapter, nullptr);
    // The 3 is the number of values that follow it.
    NdisWriteErrorLogEntry(MiniportOf(adapter)->handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 3, 0xC0000001u, 340u,
                           0x52455456u);
    std::vector<sim::ndis::ErrorLogEntry> log = sim::ndis::ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].adapter, adapter);
    EXPECT_EQ(log[0].code, 0xC0001391u);
    EXPECT_THAT(log[0].values, ElementsAre(0xC0000001u, 340u, 0x52455456u));
}

} // namespace
