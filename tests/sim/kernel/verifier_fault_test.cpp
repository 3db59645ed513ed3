// Small faulty drivers, one per fault the verifier must stop at the moment it happens, each beside
// its correct twin, which must stay clean. The faults are recorded (the recorder lets the case
// clean up after itself); the ones whose machine cannot carry on stop the run (death tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "io_fixture.h"
#include "sim/kernel/pool.h"

namespace {

using iotest::IoTest;
using iotest::Thread;
using iotest::WaitForever;
using sim::pool::MakeTag;
using sim::verifier::DriverScope;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;

// Blocks are allocated and freed under this one tag, and the pattern of the first death test
// spells it out as VTft, so the two must change together.
constexpr ULONG kTag = MakeTag("VTft");
constexpr LONGLONG kMs = sim::clock::kMillisecond;

// Returning STATUS_MORE_PROCESSING_REQUIRED ends the completion at this routine, so the IRP stays
// valid after IoCompleteRequest and whoever sent it must free it with IoFreeIrp.
NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

void Delay(LONGLONG units)
{
    LARGE_INTEGER interval;
    // A negative interval is relative to now, a positive one would be an absolute time: Delay(kMs)
    // passes -kMs, one millisecond from now.
    interval.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// What a case's DriverUnload does (the test driver's unload routine calls it).
std::function<void()> g_unload;
// Calling an empty std::function throws, so a body must be in g_unload before the driver is
// unloaded; FaultTest::Unload stores it first.
void TestUnload(PDRIVER_OBJECT) { g_unload(); }

// A recorder that outlives the kernel, so that the teardown checks report into it too.
struct RecorderFirst {
    Recorder recorder;
};

// The order of the bases matters: they are built left to right and destroyed right to left, so the
// recorder exists before IoTest sets up and is still there while IoTest tears down.
class FaultTest : public RecorderFirst, public IoTest {
public:
    FaultTest() { driver_->DriverUnload = TestUnload; }
    // Drops the last stored body, whose captures may refer to locals of a case that has already
    // returned.
    ~FaultTest() override { g_unload = nullptr; }
    using IoTest::driver_;
    using IoTest::MakeDevice;
    using IoTest::AllocateFor;

    // Sends a driver-allocated IRP (taken back by its completion routine) to device.
    NTSTATUS Send(PDEVICE_OBJECT device, PIRP* sent)
    {
        *sent = AllocateFor(device);
        // The three TRUEs ask for the routine on success, on error and on cancel, so an IRP
        // completed with STATUS_CANCELLED comes back to the test as well.
        IoSetCompletionRoutine(*sent, TakeBack, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(device, *sent);
    }

    // A device that keeps every IRP it gets (marked pending, or not when mark is false) and
    // returns STATUS_PENDING; the test completes it.
    PDEVICE_OBJECT PendingDevice(bool mark = true)
    {
        // mark is captured by value because the handler runs later, when this call has long
        // returned.
        return MakeDevice([mark](PDEVICE_OBJECT, PIRP irp) {
            if (mark)
                IoMarkIrpPending(irp);
            return STATUS_PENDING;
        });
    }

    // A pool block of the test driver.
    template <typename T>
    T* Allocate()
    {
        // The scope makes the block the test driver's. Without one it counts as the kernel's, as
        // in the first death test, whose expected report reads "of the kernel", and the cases look
        // for the driver's name.
        DriverScope scope(driver_);
        // The memory is raw: no constructor runs, so the case must initialise each timer, DPC or
        // event in it before using it.
        return static_cast<T*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), kTag));
    }

    // Deletes one of the fixture's devices now (its memory goes with the last reference).
    void DeleteDevice(PDEVICE_OBJECT device)
    {
        // Taken off the fixture's list first, so that the list does not keep a pointer to a
        // deleted device.
        std::erase(devices_, device);
        // IoDeleteDevice knows nothing of C++ objects in the device extension, so the destructor
        // is called by hand, and before the delete, while the extension's memory is sure to exist.
        static_cast<iotest::TestExtension*>(device->DeviceExtension)->~TestExtension();
        IoDeleteDevice(device);
    }

    // Stores the body before starting the unload, since TestUnload reads it from g_unload. It
    // stays there until the next Unload or the end of the fixture, so a body that captures by
    // reference must only be run while its case is active.
    void Unload(std::function<void()> body)
    {
        g_unload = std::move(body);
        sim::io::UnloadDriver(driver_);
    }
};

void Complete(PIRP irp, NTSTATUS status)
{
    // The status has to be in the IRP before it is completed. Afterwards the IRP must not be
    // touched here: a completion routine may have freed it, as one of the cases does.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

struct Bytes24 {
    UCHAR bytes[24];
};

// The timer and its DPC share one block, so a single free would take both away from under a set
// timer.
struct TimerBlock {
    KTIMER timer;
    KDPC dpc;
};

// Events a page apart, so that the kernel keeps their uses apart too.
struct EventPages {
    KEVENT first;
    UCHAR gap[PAGE_SIZE];
    KEVENT far;
};

// One row of the table below. Both parameterised tests go through each row, one with faulty true
// and one with it false, so run must leave nothing behind on either path.
struct Case {
    // Also becomes the test's name, so it must be unique and made of letters and digits only.
    const char* name;
    Rule rule;
    const char* says; // in the report, beside the driver's name
    // Runs the faulty driver (faulty) or its correct twin, and cleans up either way.
    void (*run)(FaultTest& t, bool faulty);
};

// One blocked DPC thread: a DPC that spins until released, so that what is queued after it stays queued.
std::atomic<bool> g_dpcStarted{false};
// Until a case sets this the DPC never returns, so each case that starts it must set it and then
// flush the DPCs before it ends.
std::atomic<bool> g_dpcRelease{false};
void SpinningDpc(PKDPC, PVOID, PVOID, PVOID)
{
    g_dpcStarted = true;
    while (!g_dpcRelease)
        KeStallExecutionProcessor(1000); // the processor is busy: simulated time moves on
}

// Returns only once the DPC is running. The caller owns the KDPC and must keep it alive until the
// DPC has finished; the cases hold it in their own frame and flush before they return.
void StartSpinningDpc(PKDPC dpc)
{
    // Both flags are cleared before the DPC is queued: left over from an earlier case, a true
    // g_dpcStarted would end the wait below too early and a true g_dpcRelease would let the DPC
    // return at once.
    g_dpcStarted = false;
    g_dpcRelease = false;
    KeInitializeDpc(dpc, SpinningDpc, nullptr);
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    while (!g_dpcStarted)
        std::this_thread::yield();
}

std::atomic<int> g_workRuns{0};
// The event, when one is given, is set last, so a waiter knows the count is up to date. It does
// not know that the worker has let go of the item, which has to be waited for separately.
void CountingWork(PVOID, PVOID context, PIO_WORKITEM)
{
    ++g_workRuns;
    if (context != nullptr)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Since the recorder lets the run go on after a fault, the faulty path does the missing step
// itself afterwards: it completes the IRP, releases the lock or frees the block a second time. The
// lambdas capture nothing, as they must convert to the plain function pointer in Case.
const Case kCases[] = {
    {"PendingReturnedWithoutTheMark", Rule::IrpPendingNotMarked, "returned STATUS_PENDING for IRP",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.PendingDevice(!faulty);
         PIRP irp;
         EXPECT_EQ(t.Send(device, &irp), STATUS_PENDING);
         Complete(irp, STATUS_SUCCESS); // later, as from a queue
         IoFreeIrp(irp);
     }},
    // The owner's routine frees the IRP it takes back and no freed IRP is remembered: what the
    // completion saw on its way up is still judged.
    {"PendingReturnedWithoutTheMarkAndFreedByItsOwner", Rule::IrpPendingNotMarked, "returned STATUS_PENDING for IRP",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.PendingDevice(!faulty);
         sim::io::SetFreedIrpsRemembered(0);
         PIRP irp = t.AllocateFor(device);
         IoSetCompletionRoutine(
             irp,
             [](PDEVICE_OBJECT, PIRP taken, PVOID) -> NTSTATUS {
                 IoFreeIrp(taken);
                 // Keeps IoCompleteRequest from going on with the IRP just freed. From here on the
                 // pointer held by the case is dead, and the case does not use it again.
                 return STATUS_MORE_PROCESSING_REQUIRED;
             },
             nullptr, TRUE, TRUE, TRUE);
         EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
         Complete(irp, STATUS_SUCCESS);
         // The setting is global, not part of this case, so the default is put back for whatever
         // runs next.
         sim::io::SetFreedIrpsRemembered(sim::io::kDefaultFreedIrpsRemembered);
     }},
    {"MarkedPendingButAnotherStatusReturned", Rule::IrpMarkedPendingNotReturned, "pending but returned 0x00000000",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.MakeDevice([faulty](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             Complete(irp, STATUS_SUCCESS);
             // Once an IRP is marked pending the dispatch routine must return STATUS_PENDING, even
             // if the IRP was already completed with STATUS_SUCCESS inside the same call, as here.
             return faulty ? STATUS_SUCCESS : STATUS_PENDING;
         });
         PIRP irp;
         t.Send(device, &irp);
         IoFreeIrp(irp);
     }},
    {"ReturnedStatusDiffersFromTheCompletion", Rule::IrpStatusMismatch, "was completed with 0x00000000",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.MakeDevice([faulty](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             // An IRP completed inside the dispatch routine and not marked pending must be
             // answered with the very status it was completed with, here STATUS_SUCCESS.
             return faulty ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
         });
         PIRP irp;
         t.Send(device, &irp);
         IoFreeIrp(irp);
     }},
    {"DispatchReturnsAtARaisedIrql", Rule::IrqlChangedOnReturn, "returned at IRQL 2",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.MakeDevice([faulty](PDEVICE_OBJECT, PIRP irp) {
             KIRQL old;
             // DISPATCH_LEVEL is 2, the number the expected report names. Completing an IRP at
             // this level is allowed, so the missing KeLowerIrql is the only fault.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             Complete(irp, STATUS_SUCCESS);
             if (!faulty)
                 KeLowerIrql(old);
             return STATUS_SUCCESS;
         });
         PIRP irp;
         t.Send(device, &irp);
         EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); // put back for the caller
         IoFreeIrp(irp);
     }},
    {"DispatchReturnsHoldingASpinLock", Rule::SpinLockHeldOnReturn, "returned holding 1 spin lock",
     [](FaultTest& t, bool faulty) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The lock is captured by reference and lives in this frame, so the device may only be
         // sent IRPs before the case returns.
         PDEVICE_OBJECT device = t.MakeDevice([&, faulty](PDEVICE_OBJECT, PIRP irp) {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             if (!faulty)
                 KeReleaseSpinLock(&lock, old);
             Complete(irp, STATUS_SUCCESS);
             return STATUS_SUCCESS;
         });
         PIRP irp;
         t.Send(device, &irp);
         // The old IRQL was a local of the dispatch routine and is gone, so this releases the lock
         // alone and leaves the IRQL as it is.
         if (faulty)
             KeReleaseSpinLockFromDpcLevel(&lock);
         IoFreeIrp(irp);
     }},
    {"CompletionRoutineReturnsHoldingASpinLock", Rule::SpinLockHeldOnReturn, "completion routine",
     [](FaultTest& t, bool faulty) {
         // Static, so that the completion routines below can reach it without a capture: with one
         // they would not convert to PIO_COMPLETION_ROUTINE. As it outlives the run, it is
         // initialised anew each time.
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         PDEVICE_OBJECT bottom = t.MakeDevice(iotest::CompleteWith(STATUS_SUCCESS));
         PDEVICE_OBJECT top = t.MakeDevice(
             [bottom, faulty](PDEVICE_OBJECT, PIRP irp) {
                 // The copy has to come before IoSetCompletionRoutine, which writes into the same
                 // next stack location; done the other way round, the copy would wipe the flags
                 // that say when to call the routine.
                 IoCopyCurrentIrpStackLocationToNext(irp);
                 PIO_COMPLETION_ROUTINE locking = [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                     KIRQL old;
                     KeAcquireSpinLock(&lock, &old);
                     // Any status but STATUS_MORE_PROCESSING_REQUIRED lets the completion continue
                     // upwards to TakeBack, so the case gets its IRP back even though the lock is
                     // still held.
                     return STATUS_SUCCESS;
                 };
                 PIO_COMPLETION_ROUTINE clean = [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                     return STATUS_SUCCESS;
                 };
                 IoSetCompletionRoutine(irp, faulty ? locking : clean, nullptr, TRUE, TRUE, TRUE);
                 return IoCallDriver(bottom, irp);
             },
             bottom);
         PIRP irp;
         t.Send(top, &irp);
         // Unlike the release in the case before, this one also sets the IRQL, to the
         // PASSIVE_LEVEL the IRP was sent at.
         if (faulty)
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         IoFreeIrp(irp);
     }},
    {"IrpStillPendingAtIoDeleteDevice", Rule::IrpPendingAtUnload, "at IoDeleteDevice",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.PendingDevice();
         PIRP irp;
         t.Send(device, &irp);
         // The twin completes the IRP before the device goes; the faulty run does the same only
         // after IoDeleteDevice, so the two differ in nothing but the order.
         if (!faulty)
             Complete(irp, STATUS_CANCELLED);
         ObReferenceObject(device); // the late completion below still reaches it
         t.DeleteDevice(device);
         if (faulty)
             Complete(irp, STATUS_CANCELLED);
         ObDereferenceObject(device);
         IoFreeIrp(irp);
     }},
    {"IrpStillPendingAtUnload", Rule::IrpPendingAtUnload, "at its unload",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = t.PendingDevice();
         PIRP irp;
         t.Send(device, &irp);
         if (faulty)
         {
             // Unloaded with the device (and the IRP in it) still there.
             t.Unload([] {});
             Complete(irp, STATUS_CANCELLED);
         }
         else
         {
             Complete(irp, STATUS_CANCELLED);
             ObReferenceObject(device);
             t.DeleteDevice(device);
             t.Unload([] {});
             ObDereferenceObject(device);
         }
         IoFreeIrp(irp);
     }},
    {"PoolFreedWithItsTimerSet", Rule::PoolFreedWhileInUse, "while it holds timer",
     [](FaultTest& t, bool faulty) {
         auto* block = t.Allocate<TimerBlock>();
         {
             DriverScope scope(t.driver_);
             KeInitializeTimer(&block->timer);
             KeInitializeDpc(&block->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
             LARGE_INTEGER due;
             // Five seconds from now, while nothing in this case waits, so the timer is still set
             // when the block is freed.
             due.QuadPart = -5 * sim::clock::kSecond;
             KeSetTimer(&block->timer, due, &block->dpc);
             if (!faulty)
                 KeCancelTimer(&block->timer);
             ExFreePoolWithTag(block, kTag); // faulty: refused, the timer would fire into freed memory
             if (faulty)
             {
                 // The refused free left the block allocated, so the timer in it can still be
                 // cancelled, and the second free is the one that releases the memory.
                 KeCancelTimer(&block->timer);
                 ExFreePoolWithTag(block, kTag);
             }
         }
     }},
    {"PoolFreedWithItsDpcQueued", Rule::PoolFreedWhileInUse, "while it holds DPC",
     [](FaultTest& t, bool faulty) {
         KDPC blocker;
         StartSpinningDpc(&blocker);
         auto* block = t.Allocate<KDPC>();
         {
             DriverScope scope(t.driver_);
             KeInitializeDpc(block, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
             KeInsertQueueDpc(block, nullptr, nullptr); // stays queued behind the spinning one
             if (!faulty)
                 KeRemoveQueueDpc(block);
             ExFreePoolWithTag(block, kTag);
             if (faulty)
             {
                 KeRemoveQueueDpc(block);
                 ExFreePoolWithTag(block, kTag);
             }
         }
         // Outside the faulty branch because both runs need it: the blocker lives in this frame,
         // and the flush returns only when it has finished.
         g_dpcRelease = true;
         KeFlushQueuedDpcs();
     }},
    {"PoolFreedWhileAThreadWaitsOnItsEvent", Rule::PoolFreedWhileInUse, "a thread still waits on it",
     [](FaultTest& t, bool faulty) {
         auto* event = t.Allocate<KEVENT>();
         KeInitializeEvent(event, NotificationEvent, FALSE);
         Thread waiter([event] { WaitForever(event); });
         Delay(kMs); // the clock only moves once the waiter has blocked
         if (!faulty)
         {
             // Setting the event is not enough for the twin: only the join proves that the waiter
             // has left its wait before the block is freed.
             KeSetEvent(event, IO_NO_INCREMENT, FALSE);
             waiter.Join();
         }
         {
             DriverScope scope(t.driver_);
             ExFreePoolWithTag(event, kTag);
         }
         if (faulty)
         {
             // The event is still usable because the free above was refused. Waking and joining
             // the waiter ends its use, after which the block can really be freed.
             KeSetEvent(event, IO_NO_INCREMENT, FALSE);
             waiter.Join();
             DriverScope scope(t.driver_);
             ExFreePoolWithTag(event, kTag);
         }
     }},
    // One wait on several events, one of them named twice: every use the wait made ends with it.
    {"PoolFreedWhileAThreadWaitsOnOneOfItsEvents", Rule::PoolFreedWhileInUse, "a thread still waits on it",
     [](FaultTest& t, bool faulty) {
         auto* block = t.Allocate<EventPages>();
         KeInitializeEvent(&block->first, NotificationEvent, FALSE);
         KeInitializeEvent(&block->far, NotificationEvent, FALSE);
         Thread waiter([block] {
             PVOID objects[] = {&block->first, &block->far, &block->first};
             KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
         });
         Delay(kMs); // the clock only moves once the waiter has blocked
         if (!faulty)
         {
             // Setting far alone satisfies the WaitAny wait. Both uses of first, which is never
             // set, must end with it, or the twin's free below would be reported.
             KeSetEvent(&block->far, IO_NO_INCREMENT, FALSE);
             waiter.Join();
         }
         {
             DriverScope scope(t.driver_);
             ExFreePoolWithTag(block, kTag);
         }
         if (faulty)
         {
             KeSetEvent(&block->far, IO_NO_INCREMENT, FALSE);
             waiter.Join();
             DriverScope scope(t.driver_);
             ExFreePoolWithTag(block, kTag);
         }
     }},
    {"DpcStillRunningWhenUnloadReturns", Rule::DpcRunningAtUnload, "still running after its unload returned",
     [](FaultTest& t, bool faulty) {
         KDPC dpc;
         {
             DriverScope scope(t.driver_);
             // Started inside the driver's scope, unlike the blocker in the queued DPC case, so
             // that the DPC counts as the driver's when it unloads.
             StartSpinningDpc(&dpc);
         }
         t.Unload([faulty] {
             if (faulty)
                 return;
             g_dpcRelease = true;
             KeFlushQueuedDpcs();
         });
         // For the faulty run, whose DPC still spins and lives in this frame. The twin has already
         // done both steps in its unload, and repeating them changes nothing.
         g_dpcRelease = true;
         KeFlushQueuedDpcs();
     }},
    {"RemoveLockHeldAtIoDeleteDevice", Rule::RemoveLockHeldAtUnload, "at IoDeleteDevice of its device",
     [](FaultTest& t, bool faulty) {
         PDEVICE_OBJECT device = nullptr;
         // Created directly and not through MakeDevice, because the extension has to be the remove
         // lock itself and not the fixture's TestExtension.
         ASSERT_EQ(IoCreateDevice(t.driver_, sizeof(IO_REMOVE_LOCK), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                   STATUS_SUCCESS);
         auto* lock = static_cast<PIO_REMOVE_LOCK>(device->DeviceExtension);
         {
             DriverScope scope(t.driver_);
             IoInitializeRemoveLock(lock, kTag, 0, 0);
             // The address of the fixture serves as the tag; the release must pass the same one as
             // the acquire.
             IoAcquireRemoveLock(lock, &t);
             if (!faulty)
                 IoReleaseRemoveLockAndWait(lock, &t);
             // The lock lies in the device's extension. This reference keeps that memory past
             // IoDeleteDevice, so that the faulty run can still release the lock afterwards.
             ObReferenceObject(device);
             IoDeleteDevice(device);
             if (faulty)
                 IoReleaseRemoveLockAndWait(lock, &t);
             ObDereferenceObject(device);
         }
     }},
    {"RemoveLockHeldAtUnload", Rule::RemoveLockHeldAtUnload, "at its driver's unload",
     [](FaultTest& t, bool faulty) {
         static IO_REMOVE_LOCK lock;
         {
             DriverScope scope(t.driver_);
             // The lock is static, so it outlives the unload and keeps its state from one run to
             // the next; each run starts by initialising it again.
             IoInitializeRemoveLock(&lock, kTag, 0, 0);
             IoAcquireRemoveLock(&lock, &t);
         }
         t.Unload([&t, faulty] {
             if (!faulty)
                 IoReleaseRemoveLockAndWait(&lock, &t);
         });
         if (faulty)
             IoReleaseRemoveLockAndWait(&lock, &t);
     }},
    {"WorkItemLeftQueuedAtUnload", Rule::WorkItemAliveAtUnload, "still queued at unload",
     [](FaultTest& t, bool faulty) {
         // Every time, however fast a worker is: run it again and again.
         for (int round = 0; round < 20; ++round)
         {
             alignas(16) static UCHAR storage[256];
             auto item = reinterpret_cast<PIO_WORKITEM>(storage);
             // The size of a work item is known only at run time, so the fixed buffer is checked
             // against it before anything is written there.
             ASSERT_LE(IoSizeofWorkItem(), sizeof(storage));
             IoInitializeWorkItem(t.driver_, item);
             KEVENT done;
             // A notification event stays set, so the twin can wait on it inside the unload and
             // again after it. The second wait matters to the faulty run, as the event lives in
             // this frame and the routine still has to set it.
             KeInitializeEvent(&done, NotificationEvent, FALSE);
             // The recorder keeps its entries over all twenty rounds, so each round is judged by
             // the difference: in the faulty run round 0 goes from 0 to 1, round 1 from 1 to 2.
             const size_t before = t.recorder.Count(Rule::WorkItemAliveAtUnload);
             t.Unload([&] {
                 IoQueueWorkItemEx(item, CountingWork, DelayedWorkQueue, &done);
                 if (!faulty)
                     WaitForever(&done);
             });
             WaitForever(&done);
             EXPECT_EQ(t.recorder.Count(Rule::WorkItemAliveAtUnload), before + (faulty ? 1 : 0)) << "round " << round;
             // The routine has set the event; wait until the worker is done with the item too.
             while (sim::io::ActiveWorkItems() != 0)
                 Delay(kMs);
             // Only now, with no work item active, may the item be taken apart; the next round
             // builds a new one in the same storage.
             IoUninitializeWorkItem(item);
         }
     }},
    {"ThreadObjectDereferencedToZeroWhileItRuns", Rule::ThreadObjectFreedWhileRunning,
     "dereferenced to zero by driver \\Driver\\iotest while the thread still runs",
     [](FaultTest& t, bool faulty) {
         // Static because the thread routine is a lambda without captures, which is what lets it
         // be passed as a plain start routine.
         static KEVENT go, ended;
         KeInitializeEvent(&go, NotificationEvent, FALSE);
         KeInitializeEvent(&ended, NotificationEvent, FALSE);
         DriverScope scope(t.driver_);
         HANDLE handle;
         ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                        [](PVOID) {
                                            WaitForever(&go);
                                            KeSetEvent(&ended, IO_NO_INCREMENT, FALSE);
                                        },
                                        nullptr),
                   STATUS_SUCCESS);
         PVOID thread;
         ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
         // Closing the handle leaves two references, the running thread's own and the one just
         // taken. The twin drops one, 2 to 1; the faulty run drops both, 2 to 0, with the thread
         // still blocked on go.
         ZwClose(handle);
         if (faulty)
             ObDereferenceObject(thread); // released twice: the thread's own reference goes
         ObDereferenceObject(thread);
         // Set only after the dereferences, so the thread cannot have ended before the count is
         // judged. Waiting for ended then keeps the thread from outlasting the case's work.
         KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
         WaitForever(&ended);
     }},
    {"WriteTensOfBytesPastAPoolBlock", Rule::PoolOverrun, "written past its end",
     [](FaultTest& t, bool faulty) {
         auto* block = t.Allocate<Bytes24>()->bytes;
         // The block has 24 bytes, so 23 is the last valid index. The faulty run writes at 84, 60
         // bytes past the end.
         block[faulty ? 24 + 60 : 23] = 0;
         DriverScope scope(t.driver_);
         ExFreePoolWithTag(block, kTag);
     }},
};

class VerifierFaultTest : public FaultTest, public ::testing::WithParamInterface<Case> {};

// A report has to name the driver and say what went wrong, on one line. The check that the rule
// was seen is an ASSERT because the next statement dereferences the first record of that rule.
TEST_P(VerifierFaultTest, TheFaultyDriverIsStoppedNamingItself)
{
    const Case& c = GetParam();
    c.run(*this, true);
    ASSERT_TRUE(recorder.Saw(c.rule)) << "expected: " << sim::verifier::RuleName(c.rule);
    const std::string& message = recorder.First(c.rule)->message;
    EXPECT_THAT(message, HasSubstr("\\Driver\\iotest"));
    EXPECT_THAT(message, HasSubstr(c.says));
    EXPECT_EQ(message.find('\n'), std::string::npos) << message; // one line
}

// Stricter than the faulty test: a violation of any rule fails the twin, not just one of the rule
// its row names.
TEST_P(VerifierFaultTest, TheCorrectTwinIsClean)
{
    GetParam().run(*this, false);
    for (const auto& v : recorder.Violations())
        ADD_FAILURE() << sim::verifier::RuleName(v.rule) << ": " << v.message;
}

INSTANTIATE_TEST_SUITE_P(Drivers, VerifierFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// With the recorder gone the same faults stop the run, reported, instead of crashing later.
using VerifierFaultDeathTest = IoTest;

TEST_F(VerifierFaultDeathTest, FreeingASetTimerStopsTheRunBeforeTheTimerFires)
{
    // The threadsafe style runs the death statement in a freshly started process. A plain fork
    // would copy only the calling thread, while the simulated kernel relies on several.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No DriverScope is open, so the report names the kernel both as owner and as the one freeing.
    // The Delay of 10 ms outlasts the timer's 1 ms: were the free let through, the timer would
    // fire before the statement ends.
    EXPECT_DEATH(
        {
            auto* block = static_cast<TimerBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TimerBlock), kTag));
            KeInitializeTimer(&block->timer);
            KeInitializeDpc(&block->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
            LARGE_INTEGER due;
            due.QuadPart = -kMs;
            KeSetTimer(&block->timer, due, &block->dpc);
            ExFreePoolWithTag(block, kTag);
            Delay(10 * kMs);
        },
        "VERIFIER STOP: pool freed while the kernel still uses an object in it\n    pool block VTft of [0-9]+ bytes "
        "\\(allocation #[0-9]+\\) of the kernel freed by the kernel while it holds timer");
}

TEST_F(VerifierFaultDeathTest, AThreadObjectDereferencedToZeroIsReportedNotAnAbortInTheScheduler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The new thread has two references, its own and the caller's, so the second dereference
    // reaches zero while the thread is still in its delay.
    EXPECT_DEATH(
        {
            PKTHREAD thread = sim::ps::StartThread("victim", [] { Delay(kMs); }, nullptr);
            ObDereferenceObject(thread);
            ObDereferenceObject(thread);
        },
        "VERIFIER STOP: thread object dereferenced to zero while its thread runs");
}

// Every thread waits for ever while a periodic timer's DPC wakes nobody: once the bound has
// passed in simulated time, that is a deadlock, not a clock that spins on.
class TimerDeadlockTest : public ::testing::Test {
protected:
    // Counts and wakes nobody. Setting an event that a thread waits on would be progress, and the
    // deadlock this test expects would never be reported.
    static void PeriodicTick(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* ticks = static_cast<std::atomic<int>*>(context);
        ++*ticks;
    }
};

TEST_F(TimerDeadlockTest, WaitingForEverWhileOnlyAPeriodicTimerFiresIsADeadlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The kernel is created inside the statement, so it exists only in the dying process. The
    // pattern accepts 180000 to 189999 ms: the three-minute bound is 180 s, and the timer ticks
    // once a second.
    EXPECT_DEATH(
        {
            sim::Kernel kernel;
            static KTIMER timer;
            static KDPC dpc;
            static KEVENT never;
            static std::atomic<int> ticks{0};
            KeInitializeTimer(&timer);
            KeInitializeDpc(&dpc, PeriodicTick, &ticks);
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            LARGE_INTEGER due;
            due.QuadPart = -sim::clock::kSecond;
            KeSetTimerEx(&timer, due, 1000, &dpc);
            WaitForever(&never);
        },
        "VERIFIER STOP: deadlock\n    every machine thread is blocked with no time-out of its own, and since "
        "\\+0.0000 ms only timers have fired, waking no thread \\(simulated time \\+18[0-9]{4}\\.0000 ms\\):(.|\n)*"
        "KeWaitForSingleObject, no time-out, on notification event(.|\n)*periodic");
}

TEST_F(TimerDeadlockTest, APeriodicTimerWhoseDpcWakesAThreadIsProgressLongPastTheBound)
{
    // Declared outside the inner block so that it outlives the kernel: the final check also covers
    // what the kernel's teardown reports.
    Recorder recorder;
    {
        sim::Kernel kernel;
        static KTIMER timer;
        static KDPC dpc;
        static KEVENT tick;
        KeInitializeTimer(&timer);
        // A synchronization event resets itself when it releases a waiter, so each wait needs a
        // tick of its own. A notification event would stay set after the first tick and the loop
        // would end without time passing.
        KeInitializeEvent(&tick, SynchronizationEvent, FALSE);
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeSetEvent(&tick, IO_NO_INCREMENT, FALSE); }, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -sim::clock::kSecond;
        KeSetTimerEx(&timer, due, 1000, &dpc);
        for (int i = 0; i < 400; ++i) // 400 simulated seconds, past the three-minute bound
            WaitForever(&tick);
        // Cancelling stops further ticks but does not take back a DPC already queued; the flush
        // lets that one finish before the kernel goes.
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();
        // The first tick comes after 1 s and the others 1 s apart, so the 400th wait cannot end
        // before 400 s.
        EXPECT_GE(sim::clock::SinceBoot(), 400 * sim::clock::kSecond);
    }
    EXPECT_TRUE(recorder.Violations().empty());
}

// With the bound lowered to 10 s the stop must come between 10000 and 11999 ms, not after three
// minutes. The timer has no DPC at all here, which counts as waking nobody just the same.
TEST_F(TimerDeadlockTest, TheBoundIsASetting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::KernelConfig config;
            config.idleTimersDeadlockAfter = 10 * sim::clock::kSecond;
            sim::Kernel kernel(config);
            static KTIMER timer;
            static KEVENT never;
            KeInitializeTimer(&timer);
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            LARGE_INTEGER due;
            due.QuadPart = -sim::clock::kSecond;
            KeSetTimerEx(&timer, due, 1000, nullptr);
            WaitForever(&never);
        },
        "simulated time \\+1[01][0-9]{3}\\.0000 ms");
}

} // namespace
