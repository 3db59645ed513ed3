// Work items and the system worker threads that run them: one queue per work-queue type, each
// served by its own threads, started at boot and stopped at teardown. A queued item holds a
// reference on its device (or driver) object until its routine has returned, so the driver cannot
// go away under it: its driver's unload waits for a running routine to return, as the reference
// would hold it back; an item still queued, or running after that wait, is reported.
#include <wdm.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "io_internal.h"
#include "pool.h"
#include "sched.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

struct _IO_WORKITEM {
    ULONG magic;
    BOOLEAN embedded; // initialised in the caller's memory (IoInitializeWorkItem)
    BOOLEAN queued;
    PVOID ioObject;  // the device or driver object given at allocation
    PDRIVER_OBJECT driver; // the item's driver: attribution and unload checks
    PIO_WORKITEM_ROUTINE routine;
    PIO_WORKITEM_ROUTINE_EX routineEx;
    PVOID context;
};

namespace {

constexpr ULONG kWorkItemTag = sim::pool::MakeTag("IoWk");
constexpr ULONG kLiveMagic = 0x6b724f57;  // "WOrk"
constexpr ULONG kFreedMagic = 0x64656546; // "Feed"

struct WorkQueue {
    const char* label;
    std::deque<PIO_WORKITEM> items;
    KSEMAPHORE available; // one count per queued item (and per thread at teardown)
    std::vector<PKTHREAD> threads;
};

struct Running {
    PIO_WORKITEM item;
    PDRIVER_OBJECT driver;
};

struct Workers {
    std::mutex lock; // guards the queues' items, running, stopping and every item's queued flag
    WorkQueue queues[2] = {{"critical worker", {}, {}, {}}, {"delayed worker", {}, {}, {}}};
    std::vector<Running> running;
    KEVENT finished; // set whenever a running item is done; cleared under lock by its waiters
    bool started = false;
    bool stopping = false;
    PDRIVER_OBJECT held = nullptr; // HoldWorkItems: its items stay queued
};

Workers& State()
{
    static Workers* state = new Workers;
    return *state;
}

WorkQueue& QueueFor(WORK_QUEUE_TYPE type)
{
    return State().queues[type == DelayedWorkQueue ? 1 : 0];
}

PDRIVER_OBJECT DriverOf(PVOID ioObject)
{
    if (ioObject == NULL)
        return NULL;
    SHORT type = *(const SHORT*)ioObject;
    if (type == IO_TYPE_DEVICE)
        return ((PDEVICE_OBJECT)ioObject)->DriverObject;
    if (type == IO_TYPE_DRIVER)
        return (PDRIVER_OBJECT)ioObject;
    return NULL;
}

void InitializeItem(PVOID ioObject, PIO_WORKITEM item, BOOLEAN embedded)
{
    RtlZeroMemory(item, sizeof(*item));
    item->magic = kLiveMagic;
    item->embedded = embedded;
    item->ioObject = ioObject;
    item->driver = DriverOf(ioObject);
}

bool CheckItem(PIO_WORKITEM item, const char* what)
{
    if (item == NULL || item->magic != kLiveMagic)
    {
        Report(Rule::ContractViolation, item, "%s of %s work item", what,
               item != NULL && item->magic == kFreedMagic ? "a freed" : "an invalid");
        return false;
    }
    return true;
}

bool IsQueued(PIO_WORKITEM item)
{
    std::lock_guard<std::mutex> guard(State().lock);
    return item->queued != FALSE;
}

// A worker thread's loop: takes items in order and runs each at PASSIVE_LEVEL in its driver's scope.
void WorkerMain(WorkQueue* queue)
{
    Workers& state = State();
    for (;;)
    {
        KeWaitForSingleObject(&queue->available, Executive, KernelMode, FALSE, NULL);
        PIO_WORKITEM item;
        PVOID ioObject;
        PDRIVER_OBJECT driver;
        PIO_WORKITEM_ROUTINE routine;
        PIO_WORKITEM_ROUTINE_EX routineEx;
        PVOID context;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            if (queue->items.empty())
            {
                if (state.stopping)
                    return;
                continue;
            }
            // The first item not held back; none: its count comes back when the hold ends.
            auto next = queue->items.begin();
            while (next != queue->items.end() && state.held != nullptr && (*next)->driver == state.held)
                ++next;
            if (next == queue->items.end())
                continue;
            item = *next;
            queue->items.erase(next);
            // Not queued from here on: the routine may queue the item again or free it.
            item->queued = FALSE;
            ioObject = item->ioObject;
            driver = item->driver;
            routine = item->routine;
            routineEx = item->routineEx;
            context = item->context;
            state.running.push_back({item, driver});
        }
        {
            sim::verifier::DriverScope scope(driver);
            if (routineEx != NULL)
                routineEx(ioObject, context, item);
            else
                routine((PDEVICE_OBJECT)ioObject, context);
        }
        KIRQL irql = KeGetCurrentIrql();
        if (irql != PASSIVE_LEVEL)
        {
            Report(Rule::ContractViolation, item, "work item routine %p returned at IRQL %u",
                   routineEx != NULL ? (void*)routineEx : (void*)routine, (unsigned)irql);
            KeLowerIrql(PASSIVE_LEVEL);
        }
        {
            std::lock_guard<std::mutex> guard(state.lock);
            for (auto it = state.running.begin(); it != state.running.end(); ++it)
            {
                if (it->item == item)
                {
                    state.running.erase(it);
                    break;
                }
            }
        }
        ObDereferenceObject(ioObject);
        KeSetEvent(&state.finished, IO_NO_INCREMENT, FALSE);
    }
}

void Queue(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routineEx,
           WORK_QUEUE_TYPE queueType, PVOID context)
{
    if (!CheckItem(item, "IoQueueWorkItem"))
        return;
    Workers& state = State();
    WorkQueue& queue = QueueFor(queueType);
    const char* refused = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (item->queued)
            refused = "work item queued again before its routine ran";
        else if (!state.started || state.stopping)
            refused = "work item queued while the system worker threads are stopped";
        else
        {
            ObReferenceObject(item->ioObject);
            item->routine = routine;
            item->routineEx = routineEx;
            item->context = context;
            item->queued = TRUE;
            queue.items.push_back(item);
        }
    }
    if (refused != nullptr)
    {
        Report(Rule::ContractViolation, item, "%s", refused);
        return;
    }
    KeReleaseSemaphore(&queue.available, IO_NO_INCREMENT, 1, FALSE);
}

} // namespace

namespace sim::io {
size_t ActiveWorkItems()
{
    Workers& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.queues[0].items.size() + state.queues[1].items.size() + state.running.size();
}
} // namespace sim::io

namespace sim::io::detail {

void BootWorkers(ULONG threadsPerQueue)
{
    Workers& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.stopping = false;
        state.started = true;
        state.running.clear();
    }
    KeInitializeEvent(&state.finished, NotificationEvent, FALSE);
    if (threadsPerQueue == 0)
        threadsPerQueue = 1;
    for (WorkQueue& queue : state.queues)
    {
        queue.items.clear();
        KeInitializeSemaphore(&queue.available, 0, MAXLONG);
        for (ULONG i = 0; i < threadsPerQueue; ++i)
            queue.threads.push_back(sim::ps::StartThread(queue.label, [q = &queue] { WorkerMain(q); }, nullptr));
    }
}

void ShutdownWorkers()
{
    Workers& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.started)
            return;
        state.stopping = true;
    }
    for (WorkQueue& queue : state.queues)
    {
        KeReleaseSemaphore(&queue.available, IO_NO_INCREMENT, (LONG)queue.threads.size(), FALSE);
        for (PKTHREAD thread : queue.threads)
        {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        queue.threads.clear();
    }
    std::lock_guard<std::mutex> guard(state.lock);
    state.started = false;
}

void WaitForRunningWorkItems(PDRIVER_OBJECT driver)
{
    Workers& state = State();
    // Bounded: a routine that never returns is reported by the unload check after it.
    constexpr LONGLONG kMostWait = 30 * 10'000'000LL;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kMostWait;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            bool busy = false;
            for (const Running& run : state.running)
                busy = busy || run.driver == driver;
            if (!busy || !state.started)
                return;
            KeClearEvent(&state.finished);
        }
        if (KeWaitForSingleObject(&state.finished, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            return;
    }
}

void HoldWorkItems(PDRIVER_OBJECT driver)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().held = driver;
    }
    sim::verifier::SetBeforeWaitHook(ReleaseWorkItems);
}

void ReleaseWorkItems()
{
    Workers& state = State();
    LONG counts[2] = {0, 0};
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.held == nullptr)
            return;
        for (int q = 0; q < 2; ++q)
            for (PIO_WORKITEM item : state.queues[q].items)
                counts[q] += item->driver == state.held;
        state.held = nullptr;
        if (!state.started || state.stopping)
            return;
    }
    // A worker that found only held items gave its count up: one back for each.
    for (int q = 0; q < 2; ++q)
        if (counts[q] > 0)
            KeReleaseSemaphore(&state.queues[q].available, IO_NO_INCREMENT, counts[q], FALSE);
}

void CheckWorkItemsAtUnload(PDRIVER_OBJECT driver)
{
    Workers& state = State();
    std::vector<std::pair<PIO_WORKITEM, const char*>> alive;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (WorkQueue& queue : state.queues)
            for (PIO_WORKITEM item : queue.items)
                if (item->driver == driver)
                    alive.push_back({item, "queued"});
        for (const Running& run : state.running)
            if (run.driver == driver)
                alive.push_back({run.item, "running"});
    }
    for (const auto& [item, what] : alive)
        Report(Rule::WorkItemAliveAtUnload, item, "work item %p of %s still %s at unload", (void*)item,
               sim::verifier::DriverLabel(driver).c_str(), what);
}

} // namespace sim::io::detail

// Allocates a work item for a device (or driver) object. Up to DISPATCH_LEVEL.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    PIO_WORKITEM item = (PIO_WORKITEM)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag);
    if (item != NULL)
        InitializeItem(DeviceObject, item, FALSE);
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (!CheckItem(IoWorkItem, "IoFreeWorkItem"))
        return;
    if (IsQueued(IoWorkItem))
    {
        Report(Rule::ContractViolation, IoWorkItem, "IoFreeWorkItem of a work item still queued");
        return;
    }
    if (IoWorkItem->embedded)
    {
        Report(Rule::ContractViolation, IoWorkItem, "IoFreeWorkItem of a work item initialised in place");
        return;
    }
    IoWorkItem->magic = kFreedMagic;
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    Queue(IoWorkItem, WorkerRoutine, NULL, QueueType, Context);
}

void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                       PVOID Context)
{
    Queue(IoWorkItem, NULL, WorkerRoutine, QueueType, Context);
}

ULONG IoSizeofWorkItem(void) { return sizeof(IO_WORKITEM); }

void IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem) { InitializeItem(IoObject, IoWorkItem, TRUE); }

void IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (!CheckItem(IoWorkItem, "IoUninitializeWorkItem"))
        return;
    if (IsQueued(IoWorkItem))
    {
        Report(Rule::ContractViolation, IoWorkItem, "IoUninitializeWorkItem of a work item still queued");
        return;
    }
    IoWorkItem->magic = kFreedMagic;
}
