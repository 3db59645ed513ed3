// Work items: run at PASSIVE_LEVEL on a system worker thread, in their driver's scope, with their
// device referenced; a driver's unload waits for a routine that is returning, and its check finds
// items still queued or running.
#include <gtest/gtest.h>

#include "io_fixture.h"

namespace {

using iotest::IoTest;
using sim::verifier::Recorder;
using sim::verifier::Rule;

sim::KernelConfig OneWorkerPerQueue()
{
    sim::KernelConfig config;
    config.workerThreads = 1; // items of one queue then run strictly one after the other
    return config;
}

struct Seen {
    KIRQL irql = 0xff;
    PKTHREAD thread = nullptr;
    BOOLEAN system = FALSE;
    LONG_PTR deviceReferences = 0;
    PDRIVER_OBJECT driver = nullptr;
    PVOID object = nullptr;
    PIO_WORKITEM item = nullptr;
    PKEVENT block = nullptr; // waited for before returning, when set
    KEVENT done;
    Seen() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

void Record(Seen* seen, PVOID object)
{
    seen->irql = KeGetCurrentIrql();
    seen->thread = KeGetCurrentThread();
    seen->system = PsIsSystemThread(PsGetCurrentThread());
    seen->deviceReferences = sim::ob::ReferenceCount(object);
    seen->driver = sim::verifier::CurrentDriver();
    seen->object = object;
    PKEVENT block = seen->block; // seen may be gone once done is set
    KeSetEvent(&seen->done, IO_NO_INCREMENT, FALSE);
    if (block != nullptr)
        iotest::WaitForever(block);
}

void WorkRoutine(PDEVICE_OBJECT device, PVOID context) { Record(static_cast<Seen*>(context), device); }

void WorkRoutineEx(PVOID object, PVOID context, PIO_WORKITEM item)
{
    static_cast<Seen*>(context)->item = item;
    Record(static_cast<Seen*>(context), object);
}

class IoWorkItemTest : public IoTest, public ::testing::WithParamInterface<WORK_QUEUE_TYPE> {
protected:
    IoWorkItemTest() : IoTest(OneWorkerPerQueue()) {}
};

TEST_P(IoWorkItemTest, RunsAtPassiveOnAWorkerThreadWithItsDeviceReferenced)
{
    PDEVICE_OBJECT device = MakeDevice(nullptr);
    LONG_PTR references = sim::ob::ReferenceCount(device);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    Seen first;
    IoQueueWorkItem(item, WorkRoutine, GetParam(), &first);
    ASSERT_EQ(iotest::WaitForever(&first.done), STATUS_SUCCESS);
    EXPECT_EQ(first.irql, PASSIVE_LEVEL);
    EXPECT_NE(first.thread, KeGetCurrentThread());
    EXPECT_TRUE(first.system);
    EXPECT_EQ(first.deviceReferences, references + 1);
    EXPECT_EQ(first.driver, driver_);
    EXPECT_EQ(first.object, device);

    // Queued again once it ran; on the one worker it runs after the first run has fully ended,
    // so only its own reference is held.
    Seen second;
    IoQueueWorkItem(item, WorkRoutine, GetParam(), &second);
    ASSERT_EQ(iotest::WaitForever(&second.done), STATUS_SUCCESS);
    EXPECT_EQ(second.deviceReferences, references + 1);
    EXPECT_EQ(second.thread, first.thread);
    IoFreeWorkItem(item);
}

TEST_P(IoWorkItemTest, ExRoutineGetsItsObjectContextAndItem)
{
    PDEVICE_OBJECT device = MakeDevice(nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    Seen seen;
    IoQueueWorkItemEx(item, WorkRoutineEx, GetParam(), &seen);
    ASSERT_EQ(iotest::WaitForever(&seen.done), STATUS_SUCCESS);
    EXPECT_EQ(seen.object, device);
    EXPECT_EQ(seen.item, item);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    IoFreeWorkItem(item);
}

INSTANTIATE_TEST_SUITE_P(Queues, IoWorkItemTest,
                         ::testing::Values(DelayedWorkQueue, CriticalWorkQueue, HyperCriticalWorkQueue),
                         [](const ::testing::TestParamInfo<WORK_QUEUE_TYPE>& info) {
                             return std::string(info.param == DelayedWorkQueue    ? "Delayed"
                                                : info.param == CriticalWorkQueue ? "Critical"
                                                                                  : "HyperCritical");
                         });

class IoWorkItemUnloadTest : public IoTest {
protected:
    IoWorkItemUnloadTest() : IoTest(OneWorkerPerQueue()) {}
};

TEST_F(IoWorkItemUnloadTest, ItemsQueuedOrRunningAtUnloadAreReported)
{
    PDRIVER_OBJECT other = sim::io::CreateDriverObject(u"iotestwork", nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    PIO_WORKITEM running = IoAllocateWorkItem(device);
    PIO_WORKITEM queued = IoAllocateWorkItem(device);
    Seen first, second;
    first.block = &release;
    IoQueueWorkItem(running, WorkRoutine, DelayedWorkQueue, &first);
    ASSERT_EQ(iotest::WaitForever(&first.done), STATUS_SUCCESS); // the only delayed worker is busy
    IoQueueWorkItem(queued, WorkRoutine, DelayedWorkQueue, &second);
    EXPECT_EQ(sim::io::ActiveWorkItems(), 2u);
    {
        Recorder recorder;
        IoQueueWorkItem(queued, WorkRoutine, DelayedWorkQueue, &second);
        IoFreeWorkItem(queued);
        EXPECT_EQ(recorder.Count(Rule::ContractViolation), 2u); // queued twice; freed while queued

        sim::io::UnloadDriver(other);
        EXPECT_EQ(recorder.Count(Rule::WorkItemAliveAtUnload), 2u);
        EXPECT_EQ(recorder.Count(Rule::DeviceAliveAtUnload), 1u);
    }
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    ASSERT_EQ(iotest::WaitForever(&second.done), STATUS_SUCCESS);
    IoFreeWorkItem(running);
    IoFreeWorkItem(queued);
    IoDeleteDevice(device);
    sim::io::DeleteDriverObject(other);
}

// A routine that wakes its waiter and only then returns (completing an IRP, say): the unload
// that waiter starts waits for the routine's return, as the item's device reference would hold the
// driver back, and reports nothing.
void SignalThenLinger(PDEVICE_OBJECT, PVOID context)
{
    auto* seen = static_cast<Seen*>(context);
    KeSetEvent(&seen->done, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER linger;
    linger.QuadPart = -10 * 10000LL; // 10 ms
    KeDelayExecutionThread(KernelMode, FALSE, &linger);
    seen->thread = KeGetCurrentThread(); // written last: the routine is about to return
}

TEST_F(IoWorkItemUnloadTest, UnloadWaitsForARoutineThatIsReturning)
{
    PDRIVER_OBJECT other = sim::io::CreateDriverObject(u"iotestwork", nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    Seen seen;
    IoQueueWorkItem(item, SignalThenLinger, DelayedWorkQueue, &seen);
    ASSERT_EQ(iotest::WaitForever(&seen.done), STATUS_SUCCESS);
    IoFreeWorkItem(item);
    IoDeleteDevice(device);
    {
        Recorder recorder;
        sim::io::UnloadDriver(other);
        EXPECT_EQ(recorder.Count(Rule::WorkItemAliveAtUnload), 0u);
        EXPECT_EQ(recorder.Count(Rule::DeviceAliveAtUnload), 0u);
    }
    EXPECT_NE(seen.thread, nullptr); // the routine had returned when the unload ran
    EXPECT_EQ(sim::io::ActiveWorkItems(), 0u);
    sim::io::DeleteDriverObject(other);
}

} // namespace
