// IoCallDriver and IoCompleteRequest: the completion walk up a device stack, invoke flags,
// MORE_PROCESSING_REQUIRED and re-completion, the pending-returned rule, and the IRPs the I/O
// manager finishes itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io_fixture.h"

namespace {

using iotest::CompleteWith;
using iotest::IoTest;
using sim::io::IrpState;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;

// A completion routine whose behaviour is a lambda (the routine's context).
struct Probe {
    // May be left empty, in which case Routine returns STATUS_SUCCESS and the walk goes on.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> body;
    int calls = 0;
    // Static so that its address fits a completion routine pointer; the Probe comes in as the
    // context. The Probe therefore has to outlive the completion of the IRP it was set on.
    static NTSTATUS Routine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
    {
        Probe* probe = static_cast<Probe*>(context);
        probe->calls++;
        return probe->body ? probe->body(device, irp) : STATUS_SUCCESS;
    }
};

// Hands the IRP to lower with routine as the completion routine of lower's result.
iotest::Dispatch PassDownWith(PDEVICE_OBJECT lower, Probe* probe)
{
    // The probe is captured by pointer, so a test may fill in its body after the device is made,
    // as long as that happens before the IRP is sent.
    return [lower, probe](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Probe::Routine, probe, TRUE, TRUE, TRUE);
        return IoCallDriver(lower, irp);
    };
}

using IoCompletionTest = IoTest;

// Three devices are stacked and each of the two upper ones sets a routine before passing the IRP
// down. The routines note their name and device, which shows both the order of the walk and which
// device each was given.
TEST_F(IoCompletionTest, RoutinesRunBottomUpEachWithTheDeviceOfItsOwnLocation)
{
    std::vector<std::string> order;
    std::vector<PDEVICE_OBJECT> devices;
    Probe middleProbe, topProbe, ownerProbe;
    // Built from the bottom up, because each upper device needs the one below it both as its
    // target and for its stack size.
    PDEVICE_OBJECT bottom = MakeDevice(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT middle = MakeDevice(PassDownWith(bottom, &middleProbe), bottom);
    PDEVICE_OBJECT top = MakeDevice(PassDownWith(middle, &topProbe), middle);
    auto record = [&](const char* who, NTSTATUS result) {
        return [&, who, result](PDEVICE_OBJECT device, PIRP) {
            order.push_back(who);
            devices.push_back(device);
            return result;
        };
    };
    middleProbe.body = record("middle", STATUS_SUCCESS);
    topProbe.body = record("top", STATUS_SUCCESS);
    ownerProbe.body = record("owner", STATUS_MORE_PROCESSING_REQUIRED);
    // One location for each device: 1 for bottom, 2 for middle, 3 for top. An IRP allocated for
    // top has no location left over for its owner.
    ASSERT_EQ(top->StackSize, 3);

    PIRP irp = AllocateFor(top);
    // The owner's routine is stored in the location that top will use. The device given to a
    // routine comes from the location above that one, and here there is none.
    IoSetCompletionRoutine(irp, Probe::Routine, &ownerProbe, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    EXPECT_THAT(order, ElementsAre("middle", "top", "owner"));
    // The owner allocated the IRP without a location of its own: it gets no device.
    EXPECT_THAT(devices, ElementsAre(middle, top, nullptr));
    IoFreeIrp(irp);
}

// One row of the table: the result the bottom driver produces, the three invoke flags the driver
// above asked for, and whether its routine should then run.
struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool cancel;
    bool onSuccess, onError, onCancel;
    bool called;
};

class IoInvokeFlagsTest : public IoTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(IoInvokeFlagsTest, RoutineRunsOnlyWhenAFlagMatchesTheResult)
{
    const InvokeCase& c = GetParam();
    PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Set directly instead of through IoCancelIrp, so that the flag and the status can be
        // combined freely, including pairs such as a cancelled IRP that succeeded.
        irp->Cancel = c.cancel;
        irp->IoStatus.Status = c.status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return c.status;
    });
    Probe tested;
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, Probe::Routine, &tested, c.onSuccess, c.onError, c.onCancel);
            return IoCallDriver(bottom, irp);
        },
        bottom);
    // Runs whatever the flags under test are, since all three of its own are TRUE. Its count of 1
    // shows that skipping the tested routine does not end the walk.
    Probe owner{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    PIRP irp = AllocateFor(top);
    IoSetCompletionRoutine(irp, Probe::Routine, &owner, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    EXPECT_EQ(tested.calls, c.called ? 1 : 0);
    EXPECT_EQ(owner.calls, 1);
    IoFreeIrp(irp);
}

// Success and error are told apart as NT_SUCCESS does it: STATUS_TIMEOUT counts as success, while
// the warning STATUS_BUFFER_OVERFLOW counts as an error. The cancel flag follows Irp->Cancel and
// not the status, so STATUS_CANCELLED with Cancel clear and only onCancel set leaves the routine
// uncalled.
INSTANTIATE_TEST_SUITE_P(
    Table, IoInvokeFlagsTest,
    ::testing::Values(
        InvokeCase{"SuccessOnSuccess", STATUS_SUCCESS, false, true, false, false, true},
        InvokeCase{"SuccessOnErrorOrCancel", STATUS_SUCCESS, false, false, true, true, false},
        InvokeCase{"InformationalIsSuccess", STATUS_TIMEOUT, false, true, false, false, true},
        InvokeCase{"ErrorOnError", STATUS_UNSUCCESSFUL, false, false, true, false, true},
        InvokeCase{"ErrorOnSuccessOrCancel", STATUS_UNSUCCESSFUL, false, true, false, true, false},
        InvokeCase{"WarningIsAnError", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
        InvokeCase{"WarningNotASuccess", STATUS_BUFFER_OVERFLOW, false, true, false, false, false},
        InvokeCase{"CancelledOnCancel", STATUS_CANCELLED, true, false, false, true, true},
        InvokeCase{"CancelledOnErrorToo", STATUS_CANCELLED, true, false, true, false, true},
        InvokeCase{"CancelledOnSuccessOnly", STATUS_CANCELLED, true, true, false, false, false},
        InvokeCase{"CancelledStatusWithoutCancelFlag", STATUS_CANCELLED, false, false, false, true, false},
        InvokeCase{"CancelFlagWithSuccessStatus", STATUS_SUCCESS, true, false, false, true, false}),
    [](const ::testing::TestParamInfo<InvokeCase>& info) { return std::string(info.param.name); });

// The first completion stops at the top driver's routine, which leaves that driver owning the IRP
// at its own location. The second one goes on from there to the I/O manager's part: status block,
// event and free.
TEST_F(IoCompletionTest, MoreProcessingStopsTheWalkAndReCompletionResumesAboveIt)
{
    PDEVICE_OBJECT bottom = MakeDevice(CompleteWith(STATUS_SUCCESS, 7));
    Probe hold{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    PDEVICE_OBJECT top = MakeDevice(PassDownWith(bottom, &hold), bottom);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The I/O manager frees a threaded IRP when it finishes, so the test makes no IoFreeIrp call
    // of its own.
    PIRP irp = sim::io::AllocateThreadedIrp(top->StackSize, &done, &iosb);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;

    // The status is the bottom driver's return value, passed up by the dispatch routine. It does
    // not show that the completion was stopped on the way.
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(hold.calls, 1);
    EXPECT_EQ(KeReadStateEvent(&done), 0); // the top driver has the IRP back, unfinished
    EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Completing);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, top);

    // Replaces the 7 the bottom driver left. The status block must show 9, as it is filled in from
    // the IRP at the end of the walk, not at the first completion.
    irp->IoStatus.Information = 9;
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    EXPECT_EQ(hold.calls, 1); // the walk resumed above the routine that stopped it
    EXPECT_NE(KeReadStateEvent(&done), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 9u);
    EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Freed);
    EXPECT_EQ(sim::io::LastCompletionBoost(irp), IO_SERIAL_INCREMENT);
}

// The ways the upper driver can pass the IRP down. They differ in who carries the pending mark up
// to its location: nobody needs to, the I/O manager does, or the completion routine must.
enum class Middle { Skips, CopiesWithoutRoutine, PropagatesInRoutine };

struct PendingCase {
    const char* name;
    bool lowerPends;
    Middle middle;
};

class IoPendingReturnedTest : public IoTest, public ::testing::WithParamInterface<PendingCase> {};

// The bottom driver either completes at once or marks the IRP pending and keeps it. In each case
// the owner's routine must see PendingReturned agree with that, whichever way the middle step
// passed the IRP on.
TEST_P(IoPendingReturnedTest, PendingMarkReachesTheOwnersRoutine)
{
    const PendingCase& c = GetParam();
    PIRP held = nullptr;
    PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (!c.lowerPends)
        {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    Probe middleProbe{[](PDEVICE_OBJECT, PIRP irp) {
        // Once a completion routine is called, the I/O manager leaves the mark to it. Without this
        // step the pending state would be lost at this location and the owner would see FALSE.
        if (irp->PendingReturned)
            IoMarkIrpPending(irp);
        return STATUS_SUCCESS;
    }};
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            switch (c.middle)
            {
            case Middle::Skips:
                // The lower driver gets the same location again, so its pending mark lands
                // directly where the owner's PendingReturned is taken from.
                IoSkipCurrentIrpStackLocation(irp);
                break;
            case Middle::CopiesWithoutRoutine:
                // With no routine set in the lower location, the I/O manager moves the mark up by
                // itself.
                IoCopyCurrentIrpStackLocationToNext(irp);
                break;
            case Middle::PropagatesInRoutine:
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, Probe::Routine, &middleProbe, TRUE, TRUE, TRUE);
                break;
            }
            return IoCallDriver(bottom, irp);
        },
        bottom);
    // Neither TRUE nor FALSE, so the check below also fails if the owner's routine never ran.
    BOOLEAN ownerSaw = 2;
    Probe owner{[&](PDEVICE_OBJECT, PIRP irp) {
        ownerSaw = irp->PendingReturned;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = AllocateFor(top);
    IoSetCompletionRoutine(irp, Probe::Routine, &owner, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (c.lowerPends)
    {
        // The upper driver returns the lower status unchanged. That keeps the rule that
        // STATUS_PENDING is returned exactly when the location is marked pending.
        EXPECT_EQ(status, STATUS_PENDING);
        ASSERT_EQ(held, irp);
        held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    }
    EXPECT_EQ(ownerSaw, c.lowerPends ? TRUE : FALSE);
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IoPendingReturnedTest,
    ::testing::Values(PendingCase{"SyncThroughSkip", false, Middle::Skips},
                      PendingCase{"SyncThroughCopy", false, Middle::CopiesWithoutRoutine},
                      PendingCase{"SyncThroughRoutine", false, Middle::PropagatesInRoutine},
                      PendingCase{"PendingThroughSkip", true, Middle::Skips},
                      PendingCase{"PendingThroughCopyWithoutRoutine", true, Middle::CopiesWithoutRoutine},
                      PendingCase{"PendingThroughRoutine", true, Middle::PropagatesInRoutine}),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

// Neither pass sets a completion routine, so nothing takes the IRP back before the walk leaves its
// top location. The owner still has to free it, and freeing must not add a second report.
TEST_F(IoCompletionTest, DriverAllocatedIrpCompletedPastItsTopIsReported)
{
    PDEVICE_OBJECT device = MakeDevice(CompleteWith(STATUS_SUCCESS));
    for (bool sent : {true, false})
    {
        Recorder recorder;
        PIRP irp = AllocateFor(device);
        if (sent)
            IoCallDriver(device, irp);
        else
            IoCompleteRequest(irp, IO_NO_INCREMENT); // completed by its owner before it was ever sent
        EXPECT_EQ(recorder.Count(Rule::IrpCompletedPastTop), 1u) << (sent ? "sent" : "never sent");
        EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::CompletedToTop);
        IoFreeIrp(irp);
        EXPECT_EQ(recorder.Violations().size(), 1u);
    }
}

TEST_F(IoCompletionTest, OwnLocationMadeCurrentGetsItsRoutineCalledWithoutADevice)
{
    // A driver that builds an IRP and hands it to its own dispatch routine, as if sent to itself.
    Probe owner{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    // A marker that is never followed. It differs from nullptr, so the check below proves that the
    // routine was really given a null device.
    PDEVICE_OBJECT seenByOwner = reinterpret_cast<PDEVICE_OBJECT>(1);
    owner.body = [&](PDEVICE_OBJECT device, PIRP) {
        seenByOwner = device;
        return STATUS_MORE_PROCESSING_REQUIRED;
    };
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    IoSetCompletionRoutine(irp, Probe::Routine, &owner, TRUE, TRUE, TRUE);
    // Takes the place of IoCallDriver: the only location becomes current without a device being
    // called. The routine set just above is in that same location, so completing the IRP reaches
    // it.
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MajorFunction, IRP_MJ_WRITE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(seenByOwner, nullptr);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------------------------
// IRPs the I/O manager finishes

struct BufferedCase {
    const char* name;
    NTSTATUS status;
    ULONG information;
    ULONG copied;   // bytes that reach the caller's output buffer
    bool reported;  // Information larger than the output buffer
};

class IoBufferedControlTest : public IoTest, public ::testing::WithParamInterface<BufferedCase> {};

// The driver fills the whole system buffer with 0xAB, and the caller's buffer starts as 0x11. Each
// output byte then tells whether it was copied back, which shows where the copy stopped.
TEST_P(IoBufferedControlTest, OutputIsCopiedBackByInformationUnlessTheStatusIsAnError)
{
    const BufferedCase& c = GetParam();
    constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[8];
    memset(output, 0x11, sizeof(output));
    bool sawInput = false;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->MajorFunction, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, kCode);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, sizeof(input));
        EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, sizeof(output));
        // Compared before the memset below, because input and output share this one buffer and the
        // driver's output overwrites the input.
        sawInput = memcmp(irp->AssociatedIrp.SystemBuffer, input, sizeof(input)) == 0;
        memset(irp->AssociatedIrp.SystemBuffer, 0xAB, sizeof(output)); // the buffer is max(in, out)
        irp->IoStatus.Status = c.status;
        irp->IoStatus.Information = c.information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return c.status;
    });
    Recorder recorder;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, device, input, sizeof(input), output, sizeof(output), FALSE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->RequestorMode, KernelMode);
    EXPECT_EQ(IoCallDriver(device, irp), c.status);

    EXPECT_TRUE(sawInput);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, c.status);
    // Information reaches the caller as the driver set it, even when the copy was cut: the last
    // row reports 12 although 8 bytes were copied.
    EXPECT_EQ(iosb.Information, c.information);
    // For a successful Information of 4, bytes 0 to 3 become 0xAB and bytes 4 to 7 keep 0x11. On
    // an error status, all 8 keep 0x11.
    for (ULONG i = 0; i < sizeof(output); ++i)
        EXPECT_EQ(output[i], i < c.copied ? 0xAB : 0x11) << "byte " << i;
    EXPECT_EQ(recorder.Saw(Rule::ContractViolation), c.reported);
    EXPECT_EQ(sim::io::PendingThreadedIrps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IoBufferedControlTest,
    ::testing::Values(BufferedCase{"Success", STATUS_SUCCESS, 4, 4, false},
                      BufferedCase{"WarningStillCopies", STATUS_BUFFER_OVERFLOW, 8, 8, false},
                      BufferedCase{"ErrorCopiesNothing", STATUS_UNSUCCESSFUL, 4, 0, false},
                      BufferedCase{"InformationBeyondTheOutputIsCutAndReported", STATUS_SUCCESS, 12, 8, true}),
    [](const ::testing::TestParamInfo<BufferedCase>& info) { return std::string(info.param.name); });

TEST_F(IoCompletionTest, ThreadedIrpCompletedLaterOnAnotherThreadSignalsItsEvent)
{
    PIRP held = nullptr;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr); // no buffers asked for
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    // The IRP stays counted while the driver holds it and has to be gone from the count once the
    // completer has finished it.
    EXPECT_EQ(sim::io::PendingThreadedIrps(), 1u);
    iotest::Thread completer([&] {
        held->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    // The status block is read only after this wait, since the completer's thread fills it in
    // before the event is signalled.
    EXPECT_EQ(iotest::WaitForever(&event), STATUS_SUCCESS);
    completer.Join();
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sim::io::PendingThreadedIrps(), 0u);
}

// The sender's own routine on a threaded IRP may take it back with MORE_PROCESSING_REQUIRED and
// complete it again later: the I/O manager then finishes it (status block, event, free) once.
TEST_F(IoCompletionTest, ThreadedIrpTakenBackBySendersRoutineIsFinishedByReCompletion)
{
    PDEVICE_OBJECT device = MakeDevice(CompleteWith(STATUS_SUCCESS, 3));
    // Two separate signals: taken is set by the sender's routine during the first completion, and
    // event by the I/O manager when it finishes the IRP.
    KEVENT event, taken;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&taken, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &taken, TRUE, TRUE, TRUE);
    // Watches both completions. The second is allowed because the routine took the IRP back, so no
    // violation may be recorded.
    Recorder recorder;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_NE(KeReadStateEvent(&taken), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0); // held by the sender, not finished yet
    // The sender's routine is not called again. The walk is already at the top, and what remains
    // is the I/O manager's work, which also frees the IRP, so it must not be used after this call.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_TRUE(recorder.Violations().empty());
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(sim::io::PendingThreadedIrps(), 0u);
}

struct MethodCase {
    const char* name;
    ULONG method;
    BOOLEAN internal;
};

class IoControlMethodTest : public IoTest, public ::testing::WithParamInterface<MethodCase> {};

// The same request is built with each transfer method, and the driver checks where its buffers
// arrive. It then writes one byte through the pointer that method provides, and the caller must
// find that byte in its own array.
TEST_P(IoControlMethodTest, BuffersFollowTheCodesMethod)
{
    const MethodCase& c = GetParam();
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, c.method, FILE_ANY_ACCESS);
    UCHAR input[6] = {9, 8, 7, 6, 5, 4};
    UCHAR output[16] = {};
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->MajorFunction, c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
        PUCHAR out = nullptr;
        switch (c.method)
        {
        // Both direct methods copy the input into the system buffer and describe the caller's
        // output by a locked MDL, so no output is copied back on completion.
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            EXPECT_EQ(memcmp(irp->AssociatedIrp.SystemBuffer, input, sizeof(input)), 0);
            EXPECT_NE(irp->MdlAddress, nullptr);
            EXPECT_EQ(MmGetMdlVirtualAddress(irp->MdlAddress), output);
            EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof(output));
            EXPECT_TRUE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED);
            // The mapping refers to the same memory as output, so the byte written through it
            // below shows up in the caller's array.
            out = (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
            break;
        // Nothing is copied or locked here: the driver gets the caller's two pointers as they were
        // passed in.
        case METHOD_NEITHER:
            EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.Type3InputBuffer, input);
            EXPECT_EQ(irp->UserBuffer, output);
            out = (PUCHAR)irp->UserBuffer;
            break;
        }
        // Stays null if the method is handled by neither branch above, and then the check of
        // output[0] at the end fails.
        if (out != nullptr)
            out[0] = 0x5A;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 1;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, sizeof(input), output, sizeof(output), c.internal,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(output[0], 0x5A);
    EXPECT_EQ(sim::io::PendingThreadedIrps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, IoControlMethodTest,
                         ::testing::Values(MethodCase{"InDirect", METHOD_IN_DIRECT, FALSE},
                                           MethodCase{"OutDirect", METHOD_OUT_DIRECT, FALSE},
                                           MethodCase{"Neither", METHOD_NEITHER, FALSE},
                                           MethodCase{"InternalOutDirect", METHOD_OUT_DIRECT, TRUE}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

TEST_F(IoCompletionTest, BufferedReadCopiesBackWhatTheDriverRead)
{
    UCHAR data[32];
    memset(data, 0, sizeof(data));
    PDEVICE_OBJECT device = MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->Parameters.Read.Length, 32u);
        EXPECT_EQ(sp->Parameters.Read.ByteOffset.QuadPart, 100);
        memset(irp->AssociatedIrp.SystemBuffer, 0x42, 5);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 5;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    // Has to be set before the request is built, because the builder looks at the device's flags
    // to decide whether the IRP gets a system buffer.
    device->Flags |= DO_BUFFERED_IO;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset;
    offset.QuadPart = 100;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, data, sizeof(data), &offset, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    // Information was 5, so indexes 0 to 4 are copied and index 5 keeps its zero, although the
    // caller asked for 32 bytes.
    EXPECT_EQ(data[4], 0x42);
    EXPECT_EQ(data[5], 0);
}

// The reference count of the device named in the call is read at three points: before the routine
// is set, while the IRP is pending, and after completion. It must be one higher in between, then
// back where it started.
TEST_F(IoCompletionTest, CompletionRoutineExKeepsTheDeviceReferencedUntilItRan)
{
    PIRP held = nullptr;
    PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // Given no dispatch routine, since the IRP goes straight to bottom. This device only serves as
    // the one whose references are counted.
    PDEVICE_OBJECT top = MakeDevice(nullptr, bottom);
    LONG_PTR before = sim::ob::ReferenceCount(top);
    Probe owner{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    PIRP irp = AllocateFor(bottom);
    ASSERT_EQ(IoSetCompletionRoutineEx(top, irp, Probe::Routine, &owner, TRUE, TRUE, TRUE), STATUS_SUCCESS);
    IoCallDriver(bottom, irp);
    EXPECT_EQ(sim::ob::ReferenceCount(top), before + 1);
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(sim::ob::ReferenceCount(top), before);
    IoFreeIrp(irp);
}

TEST_F(IoCompletionTest, ReusedIrpStartsAgainFromTheTop)
{
    PDEVICE_OBJECT device = MakeDevice(CompleteWith(STATUS_SUCCESS));
    Probe owner{[](PDEVICE_OBJECT, PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }};
    PIRP irp = AllocateFor(device);
    for (int trip = 0; trip < 3; ++trip)
    {
        // Set again on each trip, as IoReuseIrp clears the stack locations along with the
        // completion routine stored in them.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, Probe::Routine, &owner, TRUE, TRUE, TRUE);
        IoCallDriver(device, irp);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        // One past the last location means that no driver owns the IRP yet. With a StackCount of 1
        // the value is 2, and the next send moves it down to 1.
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
        // The status given to IoReuseIrp replaces the success left by the trip just made, so an
        // old result cannot be taken for a new one.
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(sim::io::QueryIrpState(irp), IrpState::Allocated);
    }
    EXPECT_EQ(owner.calls, 3);
    IoFreeIrp(irp);
}

} // namespace
