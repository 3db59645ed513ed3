// System threads: kernel handles to waitable thread objects, termination, priorities, the
// creator's driver attribution and the run-first test hook.
#include <atomic>
#include <future>
#include <thread>

#include "ke_fixture.h"

namespace ketest {
namespace {

// Runs system threads in a simulated kernel and checks what they and their creator can see of
// them. Create leaves the test holding both a handle and an object reference, and WaitAndRelease
// waits for the exit before giving both back. In several tests the thread parks on an event, so
// the test can look at it while it is surely still alive. Results come back through objects on the
// test's own stack, so a test has to wait for the thread before it reads them or returns. The
// death tests build their own kernel inside the dying statement instead of using the fixture.
class SystemThreadTest : public KernelTest {
protected:
    // Creates a system thread and references its object through the handle.
    PKTHREAD Create(PKSTART_ROUTINE routine, PVOID context, HANDLE* handle)
    {
        // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void.
        EXPECT_EQ(PsCreateSystemThread(handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        // This reference is separate from the handle: closing the handle does not drop it, so the
        // caller owes one ZwClose and one ObDereferenceObject.
        EXPECT_EQ(ObReferenceObjectByHandle(*handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        return (PKTHREAD)object;
    }
    // Waits for the thread to end, then closes and dereferences it as drivers do.
    void WaitAndRelease(PKTHREAD thread, HANDLE handle)
    {
        // The wait comes first because the routine may still be using a context on the caller's
        // stack.
        EXPECT_EQ(WaitForever(thread), STATUS_WAIT_0);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
};

// Filled by the thread and read by the test once the thread has ended. The fields that are not
// atomic rely on that order.
struct Observed {
    std::atomic<bool> ran{false};
    std::atomic<bool> pastTerminate{false};
    PKTHREAD self = nullptr;
    BOOLEAN system = FALSE;
    std::string name;
    struct _DRIVER_OBJECT* driver = nullptr;
    KEVENT go;
    // A notification event stays signalled once set, so a test that needs no pause can set it
    // before creating the thread and the wait falls straight through.
    Observed() { KeInitializeEvent(&go, NotificationEvent, FALSE); }
};

// Stays parked until go is set, then records its view of itself. The ran flag is stored last, so
// when it is true the other results are in place.
void ObservingRoutine(PVOID context)
{
    auto* o = (Observed*)context;
    WaitForever(&o->go);
    o->self = KeGetCurrentThread();
    o->system = PsIsSystemThread(PsGetCurrentThread());
    o->name = sim::CurrentThreadName();
    o->driver = sim::verifier::CurrentDriver();
    o->ran = true;
}

TEST_F(SystemThreadTest, HandleReachesAWaitableThreadObjectSignalledAtExit)
{
    Observed observed;
    HANDLE handle;
    PKTHREAD thread = Create(ObservingRoutine, &observed, &handle);
    EXPECT_EQ(Poll(thread), STATUS_TIMEOUT) << "still running";
    // A zero timeout makes the wait a poll, whereas a null timeout pointer would block for good
    // here, since go is not set yet.
    LARGE_INTEGER zero{};
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_TIMEOUT) << "through the handle too";
    KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
    WaitAndRelease(thread, handle);
    EXPECT_TRUE(observed.ran);
    EXPECT_EQ(observed.self, thread);
    EXPECT_TRUE(observed.system);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(observed.name.rfind("system thread ", 0), 0u) << observed.name;
    // The same queries on the test's own thread give the opposite answer, so the results above are
    // not constants.
    EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
    EXPECT_EQ(sim::CurrentThreadName(), "main");
}

TEST_F(SystemThreadTest, TerminateEndsTheThreadAtOnce)
{
    Observed observed;
    KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
    HANDLE handle;
    PKTHREAD thread = Create(
        [](PVOID context) {
            auto* o = (Observed*)context;
            o->ran = true;
            PsTerminateSystemThread(STATUS_SUCCESS);
            o->pastTerminate = true;
        },
        &observed, &handle);
    WaitAndRelease(thread, handle);
    // Shows that the routine did start. Without it, pastTerminate would also be false for a thread
    // that never ran.
    EXPECT_TRUE(observed.ran);
    EXPECT_FALSE(observed.pastTerminate);
}

TEST_F(SystemThreadTest, PriorityIsRecordedAndTheOldOneReturned)
{
    // Each round makes a new thread, so the old priority is the default 8 every time. A reused
    // thread would return 24 in the second round.
    for (KPRIORITY priority : {24, 25, 26, 27, 31})
    {
        SCOPED_TRACE(priority);
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        HANDLE handle;
        PKTHREAD thread = Create([](PVOID event) { WaitForever(event); }, &go, &handle);
        EXPECT_EQ(KeSetPriorityThread(thread, priority), 8) << "the default";
        EXPECT_EQ(sim::ThreadPriority(thread), priority);
        EXPECT_EQ(KeQueryPriorityThread(thread), priority);
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        WaitAndRelease(thread, handle);
    }
}

TEST_F(SystemThreadTest, ThreadRunsAsItsCreatorsDriver)
{
    FakeDriver driver;
    Observed observed;
    KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
    HANDLE handle;
    PKTHREAD thread;
    {
        // The scope covers the creation alone and is gone before the wait, so the thread has to
        // carry the driver itself.
        sim::verifier::DriverScope scope(driver.get());
        thread = Create(ObservingRoutine, &observed, &handle);
    }
    WaitAndRelease(thread, handle);
    EXPECT_EQ(observed.driver, driver.get());
}

TEST_F(SystemThreadTest, RunFirstHookLetsTheNewThreadStartBeforeTheCreatorContinues)
{
    // Switched on for this one creation and off right after it, so that later threads are not
    // affected.
    sim::ps::SetNewThreadsRunFirst(true);
    std::atomic<bool> started{false};
    HANDLE handle;
    PKTHREAD thread = Create([](PVOID flag) { *(std::atomic<bool>*)flag = true; }, &started, &handle);
    sim::ps::SetNewThreadsRunFirst(false);
    // Has to be checked before the wait: once the thread has ended the flag is true whatever the
    // start order was.
    EXPECT_TRUE(started);
    WaitAndRelease(thread, handle);
}

TEST_F(SystemThreadTest, ClientIdNamesTheThread)
{
    Observed observed;
    KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
    HANDLE handle;
    CLIENT_ID id{};
    // Called directly because Create passes no CLIENT_ID. No object reference is taken, so the
    // handle alone is waited on and closed.
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id, ObservingRoutine, &observed),
              STATUS_SUCCESS);
    EXPECT_EQ(id.UniqueProcess, PsGetCurrentProcessId());
    EXPECT_NE(id.UniqueThread, PsGetCurrentThreadId());
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(SystemThreadTest, AttachedHostThreadTakesPartInTheMachine)
{
    KEVENT request, reply;
    KeInitializeEvent(&request, SynchronizationEvent, FALSE);
    KeInitializeEvent(&reply, SynchronizationEvent, FALSE);
    std::promise<void> attached;
    std::string name;
    LONGLONG wokeAt = 0;
    std::thread host([&] {
        sim::AttachedThread attach("helper");
        name = sim::CurrentThreadName();
        // Signalled only after the attach, so the main thread cannot go on to its simulated wait
        // before the helper is part of the machine.
        attached.set_value();
        WaitForever(&request);
        sim::clock::SleepFor(3 * kSecond);
        wokeAt = sim::clock::SinceBoot();
        KeSetEvent(&reply, IO_NO_INCREMENT, FALSE);
    });
    attached.get_future().wait(); // a host wait: until then the helper does not count
    KeSetEvent(&request, IO_NO_INCREMENT, FALSE);
    // The 10 second limit is longer than the helper's 3 second sleep, so the reply arrives before
    // the timeout.
    EXPECT_EQ(WaitFor(&reply, 10 * kSecond), STATUS_WAIT_0);
    // name and wokeAt are plain variables written by the helper, so they are read only after the
    // join.
    host.join();
    EXPECT_EQ(name, "helper");
    // Exact equality works because this is simulated time: the sleep starts at 0 and ends at
    // exactly 3 seconds.
    EXPECT_EQ(wokeAt, 3 * kSecond);
}

TEST(SystemThreadDeathTest, ThreadStillRunningAtShutdownIsReported)
{
    // In this style gtest runs the test binary again for the child process instead of carrying on
    // from a bare fork, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The event is never set, so the thread is still waiting when the kernel goes out of scope. It
    // is static so that it outlives the kernel, and closing the handle does not end the thread.
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            static KEVENT never;
            sim::Kernel kernel;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            HANDLE handle;
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID event) { WaitForever(event); }, &never);
            ZwClose(handle);
        },
        "system thread still running at driver unload.*1 machine thread\\(s\\) still running at kernel shutdown: "
        "system thread [0-9]+ \\(the kernel\\)");
}

TEST(SystemThreadDeathTest, TerminateOutsideASystemThreadStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The kernel exists here but the caller is the main thread, which PsCreateSystemThread did not
    // create.
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        "PsTerminateSystemThread called by main, which is not a system thread");
}

} // namespace
} // namespace ketest
