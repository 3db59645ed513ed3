// Cancellation: IoCancelIrp and the cancel spin lock, and a cancel racing a completion.
#include <gtest/gtest.h>

#include <atomic>

#include "io_fixture.h"

namespace {

using iotest::IoTest;
using sim::verifier::Recorder;
using sim::verifier::Rule;

// What the cancel routines below saw.
struct CancelSeen {
    int calls = 0;
    // 0xff is not a level the tests expect, so a routine that never ran cannot pass the
    // DISPATCH_LEVEL check by accident.
    KIRQL irql = 0xff;
    BOOLEAN cancelFlag = FALSE;
    PDEVICE_OBJECT device = nullptr;
    bool setAgain = false; // set the routine again from inside itself
    bool release = true;   // release the cancel spin lock as the rules require
};
// A cancel routine gets the device and the IRP but no context pointer, so the fixture hands over
// its record through this global. It has to be set whenever RecordingCancel can run.
CancelSeen* g_seen = nullptr;

// Entered with the cancel spin lock held, so the snapshot is taken before the release lowers the
// IRQL again. The IRP is left uncompleted, and the test still has to call Finish.
void RecordingCancel(PDEVICE_OBJECT device, PIRP irp)
{
    g_seen->calls++;
    g_seen->irql = KeGetCurrentIrql();
    g_seen->cancelFlag = irp->Cancel;
    g_seen->device = device;
    if (g_seen->setAgain)
        IoSetCancelRoutine(irp, RecordingCancel);
    // CancelIrql is the level the canceller ran at before it took the lock. Releasing with it
    // brings the thread back to that level.
    if (g_seen->release)
        IoReleaseCancelSpinLock(irp->CancelIrql);
}

class IoCancelTest : public IoTest {
protected:
    IoCancelTest()
    {
        g_seen = &seen_;
        // A driver that keeps the IRP pending with a cancel routine.
        device_ = MakeDevice([this](PDEVICE_OBJECT, PIRP irp) {
            IoSetCancelRoutine(irp, RecordingCancel);
            IoMarkIrpPending(irp);
            held_ = irp;
            return STATUS_PENDING;
        });
    }
    ~IoCancelTest() override { g_seen = nullptr; }

    // Sends an IRP to the device and leaves it pending there.
    PIRP SendPending()
    {
        PIRP irp = AllocateFor(device_);
        // TakeBack stops the completion made in Finish before it goes past the top of this
        // driver-allocated IRP, which leaves the IRP valid until IoFreeIrp.
        IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        return irp;
    }

    // Completes and frees an IRP the cancel routine left with the device.
    void Finish(PIRP irp)
    {
        // When setAgain was used, a routine is still attached here. An IRP must not be completed
        // while it has a cancel routine.
        IoSetCancelRoutine(irp, NULL);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoFreeIrp(irp);
    }

    static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

    CancelSeen seen_;
    PDEVICE_OBJECT device_ = nullptr;
    PIRP held_ = nullptr;
};

TEST_F(IoCancelTest, RoutineRunsOnceAtDispatchLevelWithTheCancelFlagSet)
{
    PIRP irp = SendPending();
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.irql, DISPATCH_LEVEL);
    EXPECT_EQ(seen_.cancelFlag, TRUE);
    EXPECT_EQ(seen_.device, device_);
    EXPECT_EQ(irp->CancelIrql, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(irp->CancelRoutine, nullptr);

    // A second cancel finds no routine.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(seen_.calls, 1);
    Finish(irp);
}

TEST_F(IoCancelTest, WithoutARoutineOnlyTheFlagIsSet)
{
    PIRP irp = SendPending();
    // The state after a driver has taken its IRP back: the cancel finds nothing to call and
    // returns FALSE, but Cancel stays set for the driver to see.
    IoSetCancelRoutine(irp, NULL);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(irp->Cancel, TRUE);
    EXPECT_EQ(seen_.calls, 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    Finish(irp);
}

TEST_F(IoCancelTest, RoutineSetAgainOnACancelledIrpIsNotCalledByTheSameCancel)
{
    seen_.setAgain = true;
    PIRP irp = SendPending();
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(irp->CancelRoutine, RecordingCancel); // the driver must test Irp->Cancel itself
    Finish(irp);
}

TEST_F(IoCancelTest, RoutineThatKeepsTheCancelLockIsReportedAndTheLockReleased)
{
    // Has to exist before the cancel, because the violation is raised inside IoCancelIrp.
    Recorder recorder;
    seen_.release = false;
    PIRP irp = SendPending();
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(recorder.Saw(Rule::ContractViolation));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql); // free again
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(irql);
    Finish(irp);
}

TEST_F(IoCancelTest, CancelOfAFreedIrpIsReported)
{
    Recorder recorder;
    PIRP irp = SendPending();
    Finish(irp);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(recorder.Saw(Rule::ContractViolation));
}

// ---------------------------------------------------------------------------------------------
// A cancel racing a completion: the driver's completion path and its cancel routine both try to
// take the IRP back from its cancel routine; whichever wins completes it, exactly once.

struct RaceState {
    // Atomic because the canceller and the completer run on their own threads while the test
    // thread reads the totals.
    std::atomic<int> completions{0};
    std::atomic<int> cancelRoutineRuns{0};
};
RaceState* g_race = nullptr;

// Entered only when the canceller got the routine before the completer did, so the IRP is this
// routine's to complete. The lock is released first, since completion calls other routines that
// must not run under the cancel lock.
void CompletingCancel(PDEVICE_OBJECT, PIRP irp)
{
    g_race->cancelRoutineRuns++;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // Counted before the event is set, so the test thread reads the new total once it wakes.
    g_race->completions++;
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

using IoCancelRaceTest = IoTest;

TEST_F(IoCancelRaceTest, CancelRacingCompletionCompletesExactlyOnce)
{
    constexpr int kIterations = 300;
    RaceState race;
    g_race = &race;
    PIRP held = nullptr;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, CompletingCancel);
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PIRP irp = AllocateFor(device);
    KEVENT done, go;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    int cancelWins = 0;
    for (int i = 0; i < kIterations; ++i)
    {
        KeClearEvent(&done);
        KeClearEvent(&go);
        // Reuse resets the stack locations, so the major function and the completion routine are
        // set again in each round.
        IoReuseIrp(irp, STATUS_SUCCESS);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, CountCompletion, &done, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        int before = race.completions;
        {
            // Both threads wait on the same event, so they set off close together and either one
            // may win the round.
            iotest::Thread canceller([&] {
                iotest::WaitForever(&go);
                IoCancelIrp(held);
            });
            iotest::Thread completer([&] {
                iotest::WaitForever(&go);
                // The exchange decides the race. A non-NULL result means the cancel has not taken
                // the routine, and the completer owns the IRP. NULL means the cancel routine has
                // it, and touching it here would complete it twice.
                if (IoSetCancelRoutine(held, NULL) != NULL)
                {
                    held->IoStatus.Status = STATUS_SUCCESS;
                    IoCompleteRequest(held, IO_NO_INCREMENT);
                }
            });
            KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        }
        ASSERT_EQ(iotest::WaitForever(&done), STATUS_SUCCESS);
        ASSERT_EQ(race.completions, before + 1) << "iteration " << i;
        // The final status names the winner, so the number of cancelled rounds must match the
        // number of cancel routine runs checked below.
        if (irp->IoStatus.Status == STATUS_CANCELLED)
            cancelWins++;
    }
    EXPECT_EQ(race.completions, kIterations);
    EXPECT_EQ(race.cancelRoutineRuns, cancelWins);
    IoFreeIrp(irp);
    g_race = nullptr;
}

} // namespace
