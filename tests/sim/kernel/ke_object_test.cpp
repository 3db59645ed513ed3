// Dispatcher objects: synchronization and notification events, mutexes (recursive for their
// owner), semaphores.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ke_fixture.h"

namespace ketest {
namespace {

class DispatcherObjectTest : public KernelTest {
protected:
    // Starts n threads that each wait forever on object and count themselves when released.
    void StartWaiters(PVOID object, int n)
    {
        for (int i = 0; i < n; ++i)
            waiters_.push_back(std::make_unique<Thread>([this, object] {
                EXPECT_EQ(WaitForever(object), STATUS_WAIT_0);
                ++released_;
            }));
        sim::clock::SleepFor(kMillisecond); // every waiter is blocked once the clock has moved
    }
    // Lets the released waiters run to their end before counting.
    int Released()
    {
        sim::clock::SleepFor(kMillisecond);
        return released_.load();
    }
    std::vector<std::unique_ptr<Thread>> waiters_;
    std::atomic<int> released_{0};
};

TEST_F(DispatcherObjectTest, SynchronizationEventReleasesExactlyOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    StartWaiters(&event, 3);
    EXPECT_EQ(Released(), 0);
    for (int expected = 1; expected <= 3; ++expected)
    {
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(Released(), expected);
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "the satisfied wait reset it";
    }
    // With no waiter left it stays set until a wait takes it.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(Poll(&event), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// Setting a set event and clearing a clear one change nothing and report the state they found:
// a synchronization event set twice still satisfies one wait.
TEST_F(DispatcherObjectTest, SettingASetEventOrClearingAClearOneChangesNothing)
{
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent})
    {
        SCOPED_TRACE(type == SynchronizationEvent ? "synchronization" : "notification");
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        EXPECT_EQ(KeResetEvent(&event), 0);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(Poll(&event), STATUS_WAIT_0);
        EXPECT_EQ(Poll(&event), type == SynchronizationEvent ? STATUS_TIMEOUT : STATUS_WAIT_0);
        KeClearEvent(&event);
        EXPECT_EQ(KeResetEvent(&event), 0);
        EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    }
}

// A setter that finds the event set already leaves without the dispatcher lock; what it wrote
// before the set is still seen by the thread whose wait then takes the event (the thread
// sanitizer build reports the read below if it is not).
TEST_F(DispatcherObjectTest, ASetOfASetEventPublishesTheSettersWrites)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    int payload = 0;
    std::atomic<bool> setDone{false}; // relaxed: carries no ordering of its own
    Thread setter([&] {
        payload = 42;
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
        setDone.store(true, std::memory_order_relaxed);
    });
    while (!setDone.load(std::memory_order_relaxed))
        std::this_thread::yield();
    ASSERT_EQ(Poll(&event), STATUS_WAIT_0);
    EXPECT_EQ(payload, 42);
}

// Six waiters: more than one set signals from the room it keeps for its wakes.
TEST_F(DispatcherObjectTest, NotificationEventReleasesEveryWaiterAndStaysSet)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    StartWaiters(&event, 6);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(Released(), 6);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, TRUE), 1) << "returns the previous state";
    EXPECT_EQ(KeResetEvent(&event), 1);
    KeClearEvent(&event);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST_F(DispatcherObjectTest, PulseReleasesTheWaitersAndLeavesTheEventReset)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    StartWaiters(&event, 2);
    EXPECT_EQ(KePulseEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(Released(), 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherObjectTest, MutexIsRecursiveForItsOwner)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    ASSERT_EQ(WaitForever(&mutex), STATUS_WAIT_0);
    ASSERT_EQ(WaitForever(&mutex), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    StartWaiters(&mutex, 1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(Released(), 0) << "still owned once";
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(Released(), 1);
    waiters_.clear();
    // The waiter ended owning it: nobody else can take it now.
    EXPECT_EQ(Poll(&mutex), STATUS_TIMEOUT);
}

TEST_F(DispatcherObjectTest, MutexReleasedByANonOwnerIsReportedAndKeepsItsOwner)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    sim::verifier::Recorder recorder;
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 1);
    EXPECT_EQ(recorder.Count(sim::verifier::Rule::MutexNotOwned), 1u) << "released while free";

    ASSERT_EQ(WaitForever(&mutex), STATUS_WAIT_0);
    Thread other([&] { KeReleaseMutex(&mutex, FALSE); }, "other");
    other.Join();
    ASSERT_EQ(recorder.Count(sim::verifier::Rule::MutexNotOwned), 2u);
    const auto& v = recorder.Violations().back();
    EXPECT_NE(v.message.find("owned by main"), std::string::npos) << v.message;
    EXPECT_NE(v.thread.find("(other)"), std::string::npos) << v.thread;
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
}

TEST_F(DispatcherObjectTest, SemaphoreCountsWaitsUpToItsLimit)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 3);
    EXPECT_EQ(Poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&semaphore), STATUS_TIMEOUT);

    StartWaiters(&semaphore, 2);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 3, FALSE), 0);
    EXPECT_EQ(Released(), 2);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);

    sim::verifier::Recorder recorder;
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 3, FALSE), 1);
    EXPECT_TRUE(recorder.Saw(sim::verifier::Rule::ContractViolation)) << "past the limit";
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

} // namespace
} // namespace ketest
