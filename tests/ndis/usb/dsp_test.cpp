// The transport device's dispatch: the queued and immediate entries and the processor per major
// function and private code, cancellation of queued IRPs (also racing the dispatch thread), the
// removal IRPs the miniport manufactures, the thread's start and stop, and the data-path switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "../../../common/vtcommon.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"
#include "t1_fixture.h"
#include "vtioctl.h"

namespace {

using t1test::Ext;
using t1test::TransportMachine;

// Kernel times count units of 100 ns, so this is one second.
constexpr LONGLONG kSecond = 10'000'000;

// One IRP sent to the transport device and what its completion saw.
struct Sent {
    PIRP irp = nullptr;
    // Counted rather than flagged, so that a second completion of the same IRP shows; atomic
    // because the completion may run on another thread.
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    KEVENT done;
    // Backs the IRP's system buffer, so this object has to outlive the IRP's processing.
    std::vector<UCHAR> buffer;
};

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* sent = static_cast<Sent*>(context);
    sent->status = irp->IoStatus.Status;
    sent->information = irp->IoStatus.Information;
    ++sent->completions;
    // Set after the status, information and count have been stored, so a waiter that wakes finds
    // them filled in.
    KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from going on with the IRP. It stays with the test, which reads it
    // afterwards and releases it through Free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP for the transport device whose next location the test fills.
std::unique_ptr<Sent> Build(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0, ULONG code = 0, ULONG bytes = 0)
{
    auto sent = std::make_unique<Sent>();
    KeInitializeEvent(&sent->done, NotificationEvent, FALSE);
    // One location more than the device's stack asks for. Tests that call a routine directly make
    // this first one current themselves.
    sent->irp = IoAllocateIrp((CCHAR)(device->StackSize + 1), FALSE);
    // At least one byte, so the system buffer pointer is not null even for a request whose lengths
    // are 0.
    sent->buffer.assign(bytes > 0 ? bytes : 1, 0);
    sent->irp->AssociatedIrp.SystemBuffer = sent->buffer.data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent->irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (major == IRP_MJ_DEVICE_CONTROL)
    {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = bytes;
        next->Parameters.DeviceIoControl.OutputBufferLength = bytes;
    }
    if (major == IRP_MJ_POWER)
    {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = PowerDeviceD0;
    }
    // The three TRUE values ask for the routine on success, error and cancellation alike; without
    // them a cancelled IRP could complete unseen.
    IoSetCompletionRoutine(sent->irp, OnDone, sent.get(), TRUE, TRUE, TRUE);
    return sent;
}

// Returns what the entry answers, which may differ from the completion status: a queued IRP gives
// STATUS_PENDING here and its result in sent.status.
NTSTATUS Send(PDEVICE_OBJECT device, Sent& sent) { return USBMAIN_CallTransportDevice(device, sent.irp); }

// Waits (simulated time) for the completion; TRUE when it came.
bool WaitDone(Sent& sent, LONGLONG seconds = 30)
{
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now: 30 seconds become -300,000,000 units.
    timeout.QuadPart = -seconds * kSecond;
    return KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Call it after the completion was seen; until then the driver may still hold the IRP.
void Free(Sent& sent)
{
    IoFreeIrp(sent.irp);
    sent.irp = nullptr;
}

// Waits (simulated time, in 10 ms steps) until the condition holds; FALSE when it never did.
template <typename Condition>
bool WaitUntil(Condition condition, LONGLONG seconds = 10)
{
    LARGE_INTEGER step;
    // 10,000,000 / 100 = 100,000 units, which is 10 ms; the default of 10 seconds therefore allows
    // 1000 steps.
    step.QuadPart = -kSecond / 100;
    for (LONGLONG i = 0; i < seconds * 100; ++i)
    {
        if (condition())
            return true;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    // One more look after the last delay, so a condition that came true during that delay still
    // counts.
    return condition();
}

// Completes what cancel routines put on the control completion list, as the interrupt thread does.
void DrainControlList(TransportDeviceExtension& ext)
{
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext.ControlLock, &irql);
        if (IsListEmpty(&ext.ControlCompletionList))
        {
            KeReleaseSpinLock(&ext.ControlLock, irql);
            return;
        }
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ext.ControlCompletionList), IRP, Tail.Overlay.ListEntry);
        // The lock is dropped before the completion, which calls OnDone and must not run under a
        // spin lock. The list is looked at anew on the next round, so entries added meanwhile are
        // taken too.
        KeReleaseSpinLock(&ext.ControlLock, irql);
        // A queued IRP carries a remove-lock hold and a count in OutstandingIrps. Both are given
        // back here, or a later removal would keep waiting and the checks for 0 would fail.
        IoReleaseRemoveLock(ext.RemoveLockPointer, irp);
        InterlockedDecrement(&ext.OutstandingIrps);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

ULONG QueueLength(TransportDeviceExtension& ext)
{
    KIRQL irql;
    // The dispatch thread and cancel routines unlink entries under this lock, so the walk holds it
    // from the first link to the last.
    KeAcquireSpinLock(&ext.ControlLock, &irql);
    ULONG n = 0;
    for (PLIST_ENTRY e = ext.DispatchQueue.Flink; e != &ext.DispatchQueue; e = e->Flink)
        ++n;
    KeReleaseSpinLock(&ext.ControlLock, irql);
    return n;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        m.Plug(t1test::NetworkProfile());
        device = m.Start();
        ASSERT_NE(device, nullptr);
        // The purge reports of a cleanup come from the test, not from the read and write engines.
        ASSERT_EQ(USBRD_StopReadThread(&Ext(device), "test"), STATUS_SUCCESS);
        ASSERT_EQ(USBWT_StopWriteThread(&Ext(device), "test"), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp failed, so the device may not have been
        // started.
        if (device != nullptr)
            m.Stop(device);
    }
    // Parks a cleanup: while it is parked the dispatch thread takes no IRP from its queue.
    std::unique_ptr<Sent> ParkCleanup()
    {
        auto cleanup = Build(device, IRP_MJ_CLEANUP);
        // EXPECT instead of ASSERT, because a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_EQ(Send(device, *cleanup), STATUS_PENDING);
        EXPECT_EQ(Ext(device).ParkedCleanupIrp, cleanup->irp);
        return cleanup;
    }
    void ReleaseCleanup(Sent& cleanup)
    {
        // Reports every part of the purge at once. The fixture has stopped both engines, so
        // without this call the cleanup would stay parked.
        USBUTL_PurgeDone(&Ext(device), kUsbPurgeAll);
        ASSERT_TRUE(WaitDone(cleanup));
        EXPECT_EQ(cleanup.status, STATUS_SUCCESS);
        Free(cleanup);
    }

    TransportMachine m;
    PDEVICE_OBJECT device = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Entries and processor

struct ControlCase {
    const char* name;
    ULONG code;
    NTSTATUS expected;
};

TEST_F(Dispatch, PrivateCodesAnswerByTable)
{
    const ControlCase cases[] = {
        {"unknown code", 0x222FFC, STATUS_INVALID_PARAMETER},
        {"mux information is the filter's, not ours", IOCTL_VTDEV_GET_MUX_INFO, STATUS_INVALID_PARAMETER},
    };
    for (const ControlCase& c : cases)
    {
        auto sent = Build(device, IRP_MJ_DEVICE_CONTROL, 0, c.code, 16);
        // A value that is plainly not 0, so the check below shows that a refused code resets
        // Information.
        sent->irp->IoStatus.Information = 77;
        EXPECT_EQ(Send(device, *sent), STATUS_PENDING) << c.name << ": queued for the dispatch thread";
        ASSERT_TRUE(WaitDone(*sent)) << c.name;
        EXPECT_EQ(sent->status, c.expected) << c.name;
        EXPECT_EQ(sent->information, 0u) << c.name;
        EXPECT_EQ(sent->completions.load(), 1) << c.name;
        Free(*sent);
    }
    // All IRPs of the loop have given back their count, the refused ones included.
    EXPECT_EQ(ReadNoFence(&Ext(device).OutstandingIrps), 0);
}

TEST_F(Dispatch, ProcessorRefusesAControlReadThatWasNotQueued)
{
    TransportDeviceExtension& ext = Ext(device);
    auto sent = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_READ_CONTROL, 64);
    // The processor is called directly, past the entry that normally prepares an IRP. The test
    // therefore makes the location current, takes the remove lock and raises the count itself.
    IoSetNextIrpStackLocation(sent->irp);
    IoGetCurrentIrpStackLocation(sent->irp)->DeviceObject = device;
    ASSERT_EQ(IoAcquireRemoveLock(ext.RemoveLockPointer, sent->irp), STATUS_SUCCESS);
    InterlockedIncrement(&ext.OutstandingIrps);
    // Starts as TRUE so that the FALSE expected below has to come from the processor.
    BOOLEAN removed = TRUE;
    EXPECT_EQ(USBDSP_ProcessIrp(device, nullptr, sent->irp, &removed), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(removed);
    EXPECT_EQ(sent->completions.load(), 1);
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0) << "the remove-lock hold is given back";
    Free(*sent);
}

TEST_F(Dispatch, ControlRequestOfAnUnusableClosedDeviceIsRefusedAtOnce)
{
    TransportDeviceExtension& ext = Ext(device);
    const USHORT saved = ext.DeviceState;
    // The second argument names the bits to set and the third the bits to clear; here nothing is
    // set and both states are taken away.
    USBMAIN_ChangeDeviceState(&ext, 0, kUsbStateUsable | kUsbStateOpen);
    auto sent = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 16);
    EXPECT_EQ(Send(device, *sent), STATUS_DELETE_PENDING);
    // Read without waiting, since a refusal completes the IRP before Send returns.
    EXPECT_EQ(sent->completions.load(), 1);
    EXPECT_EQ(sent->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
    Free(*sent);
    // Gives the device its former state back, so that TearDown stops it as a started one.
    USBMAIN_ChangeDeviceState(&ext, saved, 0);
}

TEST_F(Dispatch, OtherMajorCodesAndPnpMinorsGoToTheLowerDevice)
{
    struct PassCase {
        const char* name;
        UCHAR major;
        UCHAR minor;
        bool queued;
    };
    const PassCase cases[] = {
        {"flush: immediate entry", IRP_MJ_FLUSH_BUFFERS, 0, false},
        {"PnP capabilities: through the queue", IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, true},
        {"power: through the queue", IRP_MJ_POWER, IRP_MN_QUERY_POWER, true},
    };
    for (const PassCase& c : cases)
    {
        auto sent = Build(device, c.major, c.minor);
        if (c.major == IRP_MJ_PNP)
        {
            // Lives on the stack of this block, which is why the wait for the completion is inside
            // the block as well: the lower driver writes into it.
            DEVICE_CAPABILITIES caps{};
            caps.Size = sizeof(caps);
            caps.Version = 1;
            IoGetNextIrpStackLocation(sent->irp)->Parameters.DeviceCapabilities.Capabilities = &caps;
            // A PnP IRP starts out with this status by convention, so that a request no driver
            // handles is told apart from a successful one.
            sent->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            NTSTATUS status = Send(device, *sent);
            EXPECT_EQ(status, STATUS_PENDING) << c.name;
            ASSERT_TRUE(WaitDone(*sent)) << c.name;
        }
        else
        {
            sent->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            NTSTATUS status = Send(device, *sent);
            // The flush goes down within the call, so its return value is the lower driver's and
            // is not checked; only the queued entries must answer STATUS_PENDING.
            if (c.queued)
            {
                EXPECT_EQ(status, STATUS_PENDING) << c.name;
            }
            ASSERT_TRUE(WaitDone(*sent)) << c.name;
        }
        EXPECT_EQ(sent->completions.load(), 1) << c.name;
        EXPECT_NE(sent->status, STATUS_PENDING) << c.name;
        Free(*sent);
        // The hold is given back once the lower driver's call has returned.
        EXPECT_TRUE(WaitUntil([&] { return ReadNoFence(&Ext(device).OutstandingIrps) == 0; })) << c.name;
    }
}

TEST_F(Dispatch, CleanupIsParkedOneAtATimeAndCompletesWhenBothSidesPurged)
{
    TransportDeviceExtension& ext = Ext(device);
    auto cleanup = ParkCleanup();
    auto second = Build(device, IRP_MJ_CLEANUP);
    // There is room for one parked cleanup, so a second is completed as cancelled at once and does
    // not replace the first.
    EXPECT_EQ(Send(device, *second), STATUS_CANCELLED);
    EXPECT_EQ(second->completions.load(), 1);
    Free(*second);

    // Only the read side's report: still parked, and the thread takes nothing from its queue.
    auto waiting = Build(device, IRP_MJ_DEVICE_CONTROL, 0, 0x222FFC, 4);
    EXPECT_EQ(Send(device, *waiting), STATUS_PENDING);
    USBUTL_PurgeDone(&ext, kUsbPurgeRead | kUsbPurgeReadRing);
    EXPECT_FALSE(WaitDone(*waiting, 3)) << "no queued IRP is processed while a cleanup is parked";
    EXPECT_EQ(cleanup->completions.load(), 0);

    // The reports add up: the read bits came earlier, and the write bit completes the set and
    // releases the cleanup.
    USBUTL_PurgeDone(&ext, kUsbPurgeWrite);
    ASSERT_TRUE(WaitDone(*cleanup));
    EXPECT_EQ(cleanup->status, STATUS_SUCCESS);
    Free(*cleanup);
    ASSERT_TRUE(WaitDone(*waiting)) << "the queue moves again";
    // The ordinary answer to an unknown code shows that the thread processed the IRP after the
    // cleanup and did not drop it.
    EXPECT_EQ(waiting->status, STATUS_INVALID_PARAMETER);
    Free(*waiting);
}

// With the read and write engines running, their own purge reports release the cleanup.
TEST(DispatchWithEngines, CleanupCompletesOnceBothEnginesHavePurged)
{
    t1test::TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    auto cleanup = Build(device, IRP_MJ_CLEANUP);
    EXPECT_EQ(Send(device, *cleanup), STATUS_PENDING);
    ASSERT_TRUE(WaitDone(*cleanup));
    EXPECT_EQ(cleanup->status, STATUS_SUCCESS);
    EXPECT_EQ(cleanup->completions.load(), 1);
    // The parking place has to be empty again, since a later cleanup would otherwise be refused as
    // a second one.
    EXPECT_EQ(Ext(device).ParkedCleanupIrp, nullptr);
    Free(*cleanup);
    m.Stop(device);
}

TEST_F(Dispatch, ServiceKeyNeedsRoomForTheNul)
{
    // Length counts bytes and the answer has one byte per UTF-16 unit, so units is the length of
    // the text without its NUL.
    const ULONG units = g_Mp.ServicePath.Length / sizeof(WCHAR);
    ASSERT_GT(units, 0u);
    struct KeyCase {
        ULONG room;
        NTSTATUS expected;
        ULONG_PTR information;
    };
    // The two rows lie on either side of the limit: room for the text alone is too small, one byte
    // more is enough. Information reports units and leaves the NUL out.
    for (const KeyCase& c : {KeyCase{units, STATUS_BUFFER_TOO_SMALL, 0}, KeyCase{units + 1, STATUS_SUCCESS, units}})
    {
        auto sent = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTSER_GET_SERVICE_KEY, c.room);
        // Build fills the buffer with zeros; overwriting them proves that the NUL checked below
        // was really written.
        std::memset(sent->buffer.data(), 0xEE, sent->buffer.size());
        IoSetNextIrpStackLocation(sent->irp);
        EXPECT_EQ(USBIOC_GetServiceKey(device, sent->buffer.data(), sent->irp), c.expected) << c.room;
        EXPECT_EQ(sent->irp->IoStatus.Information, c.information) << c.room;
        if (c.expected == STATUS_SUCCESS)
        {
            for (ULONG i = 0; i < units; ++i)
                EXPECT_EQ(sent->buffer[i], (UCHAR)g_Mp.ServicePath.Buffer[i]) << i;
            EXPECT_EQ(sent->buffer[units], 0);
        }
        Free(*sent);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(Dispatch, AlreadyCancelledIrpCompletesAtOnce)
{
    auto sent = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 8);
    // Set by hand, without IoCancelIrp, to show an IRP that was cancelled before it reached the
    // entry and so before a cancel routine could be installed.
    sent->irp->Cancel = TRUE;
    EXPECT_EQ(Send(device, *sent), STATUS_CANCELLED);
    EXPECT_EQ(sent->completions.load(), 1);
    EXPECT_EQ(sent->status, STATUS_CANCELLED);
    EXPECT_EQ(ReadNoFence(&Ext(device).OutstandingIrps), 0);
    Free(*sent);
}

TEST_F(Dispatch, CancelOfAQueuedIrpCompletesItOnceThroughTheControlList)
{
    TransportDeviceExtension& ext = Ext(device);
    // With a cleanup parked the thread takes nothing, so the IRP is certain to be still in the
    // queue when it is cancelled.
    auto cleanup = ParkCleanup();
    auto sent = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 8);
    ASSERT_EQ(Send(device, *sent), STATUS_PENDING);
    EXPECT_EQ(QueueLength(ext), 1u);
    EXPECT_TRUE(IoCancelIrp(sent->irp));
    // The cancel routine has unlinked the IRP from the dispatch queue; the completion itself comes
    // from the control completion list, which is drained next.
    EXPECT_EQ(QueueLength(ext), 0u);
    DrainControlList(ext);
    ASSERT_TRUE(WaitDone(*sent));
    EXPECT_EQ(sent->status, STATUS_CANCELLED);
    EXPECT_EQ(sent->information, 0u);
    // IoCancelIrp returns FALSE when it finds no cancel routine to call. The IRP can still be
    // touched here because OnDone kept it from being freed.
    EXPECT_FALSE(IoCancelIrp(sent->irp)) << "no cancel routine is left behind";
    EXPECT_EQ(sent->completions.load(), 1);
    Free(*sent);
    // Lets the queue move again before TearDown stops the device.
    ReleaseCleanup(*cleanup);
}

// Cancellations race the dispatch thread taking the same IRPs: each completes exactly once, with
// its result or STATUS_CANCELLED.
TEST_F(Dispatch, CancelRacingTheDispatchThreadCompletesEveryIrpOnce)
{
    TransportDeviceExtension& ext = Ext(device);
    constexpr int kIrps = 200;
    std::vector<std::unique_ptr<Sent>> sent;
    for (int i = 0; i < kIrps; ++i)
        sent.push_back(Build(device, IRP_MJ_DEVICE_CONTROL, 0, 0x222FFC, 4));
    // Number of IRPs sent so far. The canceller takes IRP i once this exceeds i, so it cancels no
    // IRP whose Send has not returned, yet comes close enough behind to meet the dispatch thread.
    std::atomic<int> next{0};
    PKTHREAD canceller = sim::ps::StartThread("canceller", [&] {
        for (int i = 0; i < kIrps; ++i)
        {
            while (next.load() <= i)
                KeStallExecutionProcessor(1);
            IoCancelIrp(sent[i]->irp);
        }
    }, nullptr);
    for (int i = 0; i < kIrps; ++i)
    {
        Send(device, *sent[i]);
        next = i + 1;
    }
    // The canceller has to be finished before any IRP is freed, since it may call IoCancelIrp on
    // one that is already complete.
    KeWaitForSingleObject(canceller, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(canceller);
    int cancelled = 0;
    for (int i = 0; i < kIrps; ++i)
    {
        // An IRP that the cancel routine won sits on the control completion list until someone
        // drains it, so a wait that runs out drains the list and tries again.
        while (!WaitDone(*sent[i], 2))
            DrainControlList(ext);
        DrainControlList(ext);
        EXPECT_EQ(sent[i]->completions.load(), 1) << i;
        // Either side may win: the thread gives the unknown code its usual refusal, a cancellation
        // gives STATUS_CANCELLED. Any other status is a failure.
        EXPECT_TRUE(sent[i]->status == STATUS_CANCELLED || sent[i]->status == STATUS_INVALID_PARAMETER)
            << i << ": 0x" << std::hex << sent[i]->status;
        cancelled += sent[i]->status == STATUS_CANCELLED;
    }
    for (auto& s : sent)
        Free(*s);
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
    EXPECT_EQ(QueueLength(ext), 0u);
    // Recorded without a check, because how many cancellations win depends on the scheduling.
    RecordProperty("cancelled", cancelled);
}

// ---------------------------------------------------------------------------------------------
// Removal

TEST_F(Dispatch, QueryRemoveTakesAwayStartedAndReady)
{
    TransportDeviceExtension& ext = Ext(device);
    auto sent = Build(device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_EQ(Send(device, *sent), STATUS_PENDING);
    ASSERT_TRUE(WaitDone(*sent));
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    // Masking with both states lets one comparison show that no usable bit is left and that the
    // pending bit is set.
    EXPECT_EQ(ext.DeviceState & (kUsbStateUsable | kUsbStateRemovalPending), kUsbStateRemovalPending);
    EXPECT_EQ(ext.RemovingMark, 1);
    auto stamp = m.DriverValue(u"VTDeviceStamp");
    ASSERT_TRUE(stamp.has_value());
    // A query for removal also writes the stamp value, here as 0; the expected bytes are built by
    // the same helper the fixture uses for registry values.
    EXPECT_EQ(stamp->data, t1test::Dword(u"VTDeviceStamp", 0).data);
    Free(*sent);
}

TEST_F(Dispatch, RemoveIsHeldBackWhileAnotherIrpHoldsTheLockThenProcessed)
{
    TransportDeviceExtension& ext = Ext(device);
    // Another IRP's hold, as a queued read would keep it.
    int other = 0;
    // The address of a local serves as the tag. The hold and the count are taken together and must
    // be given back together, with the same tag.
    ASSERT_EQ(IoAcquireRemoveLock(ext.RemoveLockPointer, &other), STATUS_SUCCESS);
    InterlockedIncrement(&ext.OutstandingIrps);

    auto remove = Build(device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(Send(device, *remove), STATUS_PENDING);
    EXPECT_FALSE(WaitDone(*remove, 5)) << "held back while the other IRP holds the lock";
    EXPECT_EQ(ext.RemovedMark, 0);
    KIRQL irql;
    // The bits are copied under their lock and compared after it is released.
    KeAcquireSpinLock(&ext.PowerLock, &irql);
    const ULONG busy = ext.IdleBusyBits;
    KeReleaseSpinLock(&ext.PowerLock, irql);
    EXPECT_NE(busy & 0x2u, 0u) << "the idle timer is kept off meanwhile";

    // Nothing else is sent to wake the thread: it has to notice by itself that the hold is gone
    // and go on with the removal it kept back.
    IoReleaseRemoveLock(ext.RemoveLockPointer, &other);
    InterlockedDecrement(&ext.OutstandingIrps);
    ASSERT_TRUE(WaitDone(*remove, 5));
    EXPECT_EQ(remove->status, STATUS_SUCCESS);
    EXPECT_EQ(remove->completions.load(), 1);
    EXPECT_EQ(ext.RemovedMark, 1);
    EXPECT_EQ(ext.RemovingMark, 1);
    EXPECT_EQ(ext.DeviceState & (kUsbStateUsable | kUsbStateRemoved), kUsbStateRemoved);
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
    EXPECT_EQ(KeReadStateEvent(&g_Usb.CreateRemoveGate), 1) << "the creation gate is given back";
    Free(*remove);

    // Nothing enters any more.
    auto late = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 8);
    // After the removal the entry refuses the IRP itself; the device has no remove lock to hand
    // out any more.
    EXPECT_EQ(Send(device, *late), STATUS_DELETE_PENDING);
    EXPECT_EQ(late->completions.load(), 1);
    Free(*late);
}

TEST_F(Dispatch, SurpriseRemovalStopsTrafficAtEntryAndIsCompleted)
{
    TransportDeviceExtension& ext = Ext(device);
    // Keeps the thread away from the surprise removal, so the state changes checked below can come
    // only from the entry.
    auto cleanup = ParkCleanup();
    auto queued = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 8);
    ASSERT_EQ(Send(device, *queued), STATUS_PENDING);
    *ext.ResponseCounter = 3;

    auto surprise = Build(device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(Send(device, *surprise), STATUS_PENDING);
    // Before the thread gets to it: started and ready gone, removal pending, no more fetching.
    EXPECT_EQ(ext.DeviceState & (kUsbStateUsable | kUsbStateRemovalPending), kUsbStateRemovalPending);
    EXPECT_EQ(ext.ResponseFetchHold, 1);
    // The 3 stored above has to be gone: responses announced by a device that was pulled out are
    // not to be fetched.
    EXPECT_EQ(*ext.ResponseCounter, 0);
    EXPECT_EQ(surprise->completions.load(), 0);

    // Once the cleanup is released the thread works off its queue, the earlier control request and
    // then the surprise removal.
    ReleaseCleanup(*cleanup);
    ASSERT_TRUE(WaitDone(*queued));
    ASSERT_TRUE(WaitDone(*surprise));
    EXPECT_EQ(surprise->status, STATUS_SUCCESS);
    EXPECT_EQ(ext.RemovingMark, 1);
    // Whatever became of the request, it must have completed once; its status is left open here.
    EXPECT_EQ(queued->completions.load(), 1);
    EXPECT_EQ(surprise->completions.load(), 1);
    EXPECT_EQ(ReadNoFence(&ext.OutstandingIrps), 0);
    Free(*queued);
    Free(*surprise);
}

// A thread that stops completes what its queue still holds, power and PnP IRPs included, so the
// device's deletion never waits for ever.
TEST_F(Dispatch, StoppingThreadCompletesWhatIsLeft)
{
    TransportDeviceExtension& ext = Ext(device);
    auto cleanup = ParkCleanup();
    auto send = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 8);
    auto pnp = Build(device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
    auto power = Build(device, IRP_MJ_POWER, IRP_MN_QUERY_POWER);
    for (Sent* s : {send.get(), pnp.get(), power.get()})
        ASSERT_EQ(Send(device, *s), STATUS_PENDING);
    // Three, not four: the cleanup is parked in its own field and is not part of the queue.
    EXPECT_EQ(QueueLength(ext), 3u);

    EXPECT_EQ(USBDSP_StopDispatchThread(&ext, "test"), STATUS_SUCCESS);
    EXPECT_EQ(ext.DispatchThread, nullptr);
    // Done before the waits, which allow just one second each, so that an IRP put on the control
    // completion list by the stop is completed in time.
    DrainControlList(ext);
    for (Sent* s : {send.get(), pnp.get(), power.get()})
    {
        ASSERT_TRUE(WaitDone(*s, 1));
        EXPECT_EQ(s->completions.load(), 1);
    }
    // The kinds end differently: the control request counts as cancelled, while the PnP and power
    // IRPs are told that the device is going away.
    EXPECT_EQ(send->status, STATUS_CANCELLED);
    EXPECT_EQ(pnp->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(power->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(QueueLength(ext), 0u);

    // Nothing is queued for a thread that is gone.
    auto late = Build(device, IRP_MJ_DEVICE_CONTROL, 0, IOCTL_VTDEV_SEND_CONTROL, 8);
    EXPECT_EQ(Send(device, *late), STATUS_DELETE_PENDING);
    EXPECT_EQ(late->completions.load(), 1);
    for (Sent* s : {send.get(), pnp.get(), power.get(), late.get()})
        Free(*s);
    // The cleanup was still parked when the thread stopped; the purge report completes it without
    // a dispatch thread.
    ReleaseCleanup(*cleanup);
}

// ---------------------------------------------------------------------------------------------
// Thread start and stop, data path

TEST_F(Dispatch, ThreadRunsAtItsPriorityAndConcurrentStopsBothReturn)
{
    TransportDeviceExtension& ext = Ext(device);
    ASSERT_NE(ext.DispatchThread, nullptr);
    EXPECT_EQ(ext.DispatchThreadHandle, nullptr) << "the handle is closed once the object is kept";
    // Lies in the real-time range of Windows priorities, 16 to 31, which the scheduler does not
    // boost or decay.
    EXPECT_EQ(KeQueryPriorityThread(ext.DispatchThread), 24);
    EXPECT_EQ(USBDSP_StartDispatchThread(device), STATUS_SUCCESS) << "a running thread is not started twice";

    // Starts as STATUS_PENDING, so a stopper that did not run or did not return cannot pass for a
    // success.
    std::atomic<NTSTATUS> second{STATUS_PENDING};
    // Two stops overlap on the same thread object. Whichever comes second must neither hang nor
    // fail, and the object must be given up once.
    PKTHREAD other = sim::ps::StartThread("stopper", [&] { second = USBDSP_StopDispatchThread(&ext, "other"); }, nullptr);
    EXPECT_EQ(USBDSP_StopDispatchThread(&ext, "test"), STATUS_SUCCESS);
    KeWaitForSingleObject(other, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(other);
    EXPECT_EQ(second.load(), STATUS_SUCCESS);
    EXPECT_EQ(ext.DispatchThread, nullptr);
    // Back to 0 after both callers have left, so a later start does not find a stop still counted.
    EXPECT_EQ(ext.DispatchStopCount, 0);
    EXPECT_EQ(USBDSP_StopDispatchThread(&ext, "again"), STATUS_SUCCESS) << "stopping no thread is fine";
}

TEST_F(Dispatch, DataOnWhileNotStartedIsClearedAndDoesNothing)
{
    TransportDeviceExtension& ext = Ext(device);
    // Clears the started bit, so the request for data below meets a device that cannot serve it.
    USBMAIN_ChangeDeviceState(&ext, 0, kUsbStateStarted);
    WriteUCharNoFence(&ext.DataRunning, 0);
    USBMAIN_SetDataPath(device, TRUE);
    // The event going back to 0 is the sign that the thread has seen the request; the check that
    // data is still off means something only after that.
    EXPECT_TRUE(WaitUntil([&] { return KeReadStateEvent(&ext.DispatchDataOnEvent) == 0; }))
        << "a set event would end every wait at once";
    EXPECT_EQ(ReadUCharNoFence(&ext.DataRunning), 0);

    // The same request again with the started bit set; now the flag has to change, first to 1 and
    // then back to 0 when the path is switched off.
    USBMAIN_ChangeDeviceState(&ext, kUsbStateStarted, 0);
    USBMAIN_SetDataPath(device, TRUE);
    EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&ext.DataRunning, __ATOMIC_SEQ_CST) == 1; }));
    USBMAIN_SetDataPath(device, FALSE);
    EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&ext.DataRunning, __ATOMIC_SEQ_CST) == 0; }));
    EXPECT_EQ(KeReadStateEvent(&ext.DispatchDataOffEvent), 0);
}

} // namespace
