// The I/O manager's verifier rules, each on a deliberate fault: recorded where the machine can
// carry on, fatal (death tests) where the real kernel would stop.
#include <gtest/gtest.h>

#include <vector>

#include "io_fixture.h"

namespace {

using iotest::CompleteWith;
using iotest::IoTest;
using sim::io::IrpState;
using sim::verifier::Recorder;
using sim::verifier::Rule;

NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

using IoVerifierTest = IoTest;

TEST_F(IoVerifierTest, ThreadedIrpCompletedTwiceIsReportedAndNotTouched)
{
    Recorder recorder;
    PDEVICE_OBJECT device = MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT); // the IRP is freed by now
        return STATUS_SUCCESS;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    IoCallDriver(device, irp);
    EXPECT_EQ(recorder.Count(Rule::IrpDoubleCompletion), 1u);
    EXPECT_EQ(recorder.Violations().size(), 1u);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

// A reuse checks the IRP's state and resets it: one still in a driver is reported and reset
// anyway, a taken-back one is reset quietly (and can be sent again), a freed one is refused.
TEST_F(IoVerifierTest, ReuseIsCheckedAgainstTheIrpsState)
{
    Recorder recorder;
    PIRP held = nullptr;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        held = irp; // keeps it, as a queue would
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    });
    PIRP irp = AllocateFor(device);
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    IoReuseIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Allocated);

    // Taken back by its owner's routine: reused without a report, and it travels again.
    recorder.Clear();
    SetDispatch(device, CompleteWith(STATUS_SUCCESS));
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(recorder.Violations().empty());
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_TRUE(recorder.Violations().empty());

    IoFreeIrp(irp);
    IoReuseIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count(Rule::ContractViolation), 1u);
    EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Freed);
}

// Thousands of IRPs at once, some in a driver, some freed, and freed ones forgotten in between:
// each IRP's state stays its own (no record lost or mixed up as the tables grow and shrink).
TEST_F(IoVerifierTest, ManyIrpsEachKeepTheirOwnState)
{
    Recorder recorder;
    std::vector<PIRP> held;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        held.push_back(irp);
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    });
    constexpr size_t kIrps = 3000;
    std::vector<PIRP> irps;
    for (size_t i = 0; i < kIrps; ++i)
        irps.push_back(AllocateFor(device));
    for (size_t i = 0; i < kIrps; ++i)
        if (i % 3 == 0)
        {
            IoSetCompletionRoutine(irps[i], TakeBack, nullptr, TRUE, TRUE, TRUE);
            ASSERT_EQ(IoCallDriver(device, irps[i]), STATUS_PENDING);
        }
        else if (i % 3 == 1)
            IoFreeIrp(irps[i]);
    for (size_t i = 0; i < kIrps; ++i)
        EXPECT_EQ(sim::io::QueryIrpState(irps[i]),
                  i % 3 == 0 ? IrpState::Dispatched : i % 3 == 1 ? IrpState::Freed : IrpState::Allocated)
            << i;

    // Few freed IRPs remembered: the oldest are forgotten as the rest go, the others stay.
    constexpr size_t kRemembered = 4;
    sim::io::SetFreedIrpsRemembered(kRemembered);
    for (size_t i = 2; i < kIrps; i += 3)
        IoFreeIrp(irps[i]);
    size_t freed = 0;
    for (size_t i = 0; i < kIrps; ++i)
    {
        const IrpState state = sim::io::QueryIrpState(irps[i]);
        if (i % 3 == 0)
            EXPECT_EQ(state, IrpState::Dispatched) << i;
        else if (state == IrpState::Freed)
            ++freed;
        else
            EXPECT_EQ(state, IrpState::Unknown) << i;
    }
    EXPECT_GT(freed, 0u);
    EXPECT_LE(freed, 16 * kRemembered); // per table
    sim::io::SetFreedIrpsRemembered(sim::io::kDefaultFreedIrpsRemembered);

    for (PIRP irp : held)
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Completing);
        IoFreeIrp(irp);
        EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Freed);
    }
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST_F(IoVerifierTest, CompletingAgainAfterTheOwnerTookTheIrpBackIsReported)
{
    Recorder recorder;
    PDEVICE_OBJECT device = MakeDevice(CompleteWith(STATUS_SUCCESS));
    PIRP irp = AllocateFor(device);
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    EXPECT_FALSE(recorder.Saw(Rule::IrpDoubleCompletion));
    IoCompleteRequest(irp, IO_NO_INCREMENT); // the lower driver's second completion
    EXPECT_EQ(recorder.Count(Rule::IrpDoubleCompletion), 1u);
    EXPECT_FALSE(recorder.Saw(Rule::IrpCompletedPastTop));
    IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, CompletionOfAnIrpStillLinkedInAQueueIsReported)
{
    Recorder recorder;
    LIST_ENTRY queue;
    InitializeListHead(&queue);
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        InsertTailList(&queue, &irp->Tail.Overlay.ListEntry);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT); // forgot to dequeue it first
        return STATUS_SUCCESS;
    });
    PIRP irp = AllocateFor(device);
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    EXPECT_EQ(recorder.Count(Rule::IrpCompletedWhileQueued), 1u);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);

    // Dequeued properly (the entry's stale links no longer point back): nothing to report.
    recorder.Clear();
    IoReuseIrp(irp, STATUS_SUCCESS);
    SetDispatch(device, [&](PDEVICE_OBJECT, PIRP irp) {
        InsertTailList(&queue, &irp->Tail.Overlay.ListEntry);
        RemoveHeadList(&queue);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    EXPECT_TRUE(recorder.Violations().empty());
    IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, FreeingAnIrpADriverStillHoldsIsReportedAndRefused)
{
    Recorder recorder;
    PIRP held = nullptr;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PIRP irp = AllocateFor(device);
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    IoFreeIrp(irp);
    EXPECT_EQ(recorder.Count(Rule::IrpFreedWhilePending), 1u);
    EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Dispatched); // still the driver's

    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    IoFreeIrp(irp);
    EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Freed);
    EXPECT_EQ(recorder.Violations().size(), 1u);
}

void NeverCalled(PDEVICE_OBJECT, PIRP irp) { ADD_FAILURE() << "cancel routine called"; }

TEST_F(IoVerifierTest, CompletionWithTheCancelRoutineStillSetIsReported)
{
    Recorder recorder;
    PDEVICE_OBJECT device = MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, NeverCalled);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    PIRP irp = AllocateFor(device);
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    EXPECT_EQ(recorder.Count(Rule::IrpCancelRoutineOnCompletion), 1u);
    IoSetCancelRoutine(irp, NULL);
    IoFreeIrp(irp);
}

TEST_F(IoVerifierTest, SendingAnIrpAgainAfterItsCompletionWentPastTheTopIsRefused)
{
    Recorder recorder;
    PDEVICE_OBJECT device = MakeDevice(CompleteWith(STATUS_SUCCESS));
    PIRP irp = AllocateFor(device);
    IoCallDriver(device, irp);
    ASSERT_TRUE(recorder.Saw(Rule::IrpCompletedPastTop));
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_PARAMETER); // not reset with IoReuseIrp
    EXPECT_TRUE(recorder.Saw(Rule::ContractViolation));
    IoFreeIrp(irp);
}

using IoVerifierDeathTest = IoTest;

TEST_F(IoVerifierDeathTest, CallingDownWithNoStackLocationLeftStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PDEVICE_OBJECT bottom = MakeDevice(CompleteWith(STATUS_SUCCESS));
            // Sized for one device, but the device passes it on without a location for the next.
            PDEVICE_OBJECT top = MakeDevice([bottom](PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(bottom, irp); });
            PIRP irp = AllocateFor(top);
            IoCallDriver(top, irp);
        },
        "no stack location left");
}

TEST_F(IoVerifierDeathTest, MovingToALocationThatDoesNotExistStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoSetNextIrpStackLocation(irp);
            IoSetNextIrpStackLocation(irp);
        },
        "no stack location left");
}

} // namespace
