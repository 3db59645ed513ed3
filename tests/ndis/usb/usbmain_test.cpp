// The transport device: creation and layer initialisation (labels, the creation gate, allocation
// failures at every step), open and close, the table and the way IRPs enter it, the data-path
// switch, the FDO list, the raw write and the device-gone test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../../../common/vtcommon.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"
#include "t1_fixture.h"

namespace {

using t1test::Ext;
using t1test::TransportMachine;

// The network driver's blocks allocated since a snapshot and still live.
std::vector<sim::pool::BlockInfo> DriverBlocksSince(const sim::pool::Snapshot& snapshot)
{
    std::vector<sim::pool::BlockInfo> mine;
    // Blocks owned by anything else, such as the simulated kernel, are dropped, so the leak checks
    // built on this list fail just for memory the network driver itself left allocated.
    for (const sim::pool::BlockInfo& block : sim::pool::BlocksSince(snapshot))
        if (block.owner == g_Mp.DriverObject)
            mine.push_back(block);
    return mine;
}

TEST(TransportDevice, StartsOpenAndDeletesCleanly)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    // Both baselines are taken after Plug and before Start. What plugging the modem creates is
    // therefore part of the baseline, and the checks after Stop measure just what the start added.
    const size_t devices = sim::io::DriverDevices(g_Mp.DriverObject).size();
    const sim::pool::Snapshot snapshot = sim::pool::TakeSnapshot();
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    const TransportDeviceExtension& ext = Ext(device);
    // The mask leaves other state bits free, but comparing with the full mask demands every bit of
    // both groups; a plain non-zero test would pass with one of them missing.
    EXPECT_EQ(ext.DeviceState & (kUsbStateUsable | kUsbStateOpen), kUsbStateUsable | kUsbStateOpen);
    EXPECT_EQ(ext.OpenFlag, 1);
    EXPECT_EQ(ext.MaxFrameSize, 1514u);
    EXPECT_EQ(ext.LowerDevice, m.adapter()->NextLowerDevice);
    EXPECT_EQ(ext.Pdo, m.adapter()->PhysicalDevice);
    EXPECT_EQ(device->DriverObject, g_Mp.DriverObject) << "the device is the network driver's own";
    EXPECT_EQ(device->StackSize, m.adapter()->FunctionalDevice->StackSize);
    // Four flags are masked and two expected, so this also proves that DO_DEVICE_INITIALIZING and
    // DO_EXCLUSIVE are clear. With DO_DEVICE_INITIALIZING left set, the I/O manager would refuse
    // opens and attachments to the device.
    EXPECT_EQ(device->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING | DO_EXCLUSIVE),
              (ULONG)(DO_DIRECT_IO | DO_POWER_PAGABLE));
    EXPECT_TRUE(m.usb().LineStateOf(0).dtr);
    // A signalled event means the gate is free. Were it left unsignalled, the next creation would
    // block, as CreationWaitsForTheGate shows.
    EXPECT_EQ(KeReadStateEvent(&g_Usb.CreateRemoveGate), 1) << "the creation gate is given back";
    m.Stop(device);
    EXPECT_EQ(sim::io::DriverDevices(g_Mp.DriverObject).size(), devices);
    EXPECT_TRUE(DriverBlocksSince(snapshot).empty()) << sim::pool::Describe(DriverBlocksSince(snapshot));
}

TEST(TransportDevice, TableHasItsHandlers)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    const TransportDispatchTable& table = Ext(device).DispatchTable;
    // The bound is inclusive because IRP_MJ_MAXIMUM_FUNCTION is itself a valid index. Each slot
    // starts from the default handler and is overridden for the majors named below, so a slot left
    // null or filled by mistake shows up with its major number.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    {
        PDRIVER_DISPATCH expected = USBDSP_DispatchDefault;
        if (major == IRP_MJ_READ)
            expected = USBRD_DispatchRead;
        else if (major == IRP_MJ_WRITE)
            expected = USBWT_DispatchWrite;
        else if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_POWER || major == IRP_MJ_PNP)
            expected = USBDSP_DispatchQueued;
        EXPECT_EQ(table.Major[major], expected) << "major 0x" << std::hex << major;
    }
    EXPECT_EQ(table.FreeDriverGlobals, USBUTL_FreeDriverGlobals);
    m.Stop(device);
}

struct LabelCase {
    const char* given; // nullptr: none
    const char* driverWide;
    const char* device;
};

class TransportLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TransportLabel, NamesTheDeviceInTraces)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start(GetParam().given);
    ASSERT_NE(device, nullptr);
    // There are two labels: one in the driver-wide state and one in the device's extension. They
    // are checked separately because they can differ for the same input.
    EXPECT_STREQ(g_Usb.Label, GetParam().driverWide);
    EXPECT_STREQ(Ext(device).TraceLabel, GetParam().device);
    m.Stop(device);
}

// Without a given label both fall back to "vtusbnet". The long label has 23 characters: the
// driver-wide copy keeps them all, while the device's copy is cut to the first 15,
// "a-label-of-twen".
INSTANTIATE_TEST_SUITE_P(Labels, TransportLabel,
                         ::testing::Values(LabelCase{"vnet0007", "vnet0007", "vnet0007"},
                                           LabelCase{nullptr, "vtusbnet", "vtusbnet"},
                                           LabelCase{"", "", "vtu"},
                                           LabelCase{"a-label-of-twenty-chars", "a-label-of-twenty-chars",
                                                     "a-label-of-twen"}));

TEST(TransportDevice, CreationWaitsForTheGate)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    // Hold the gate as a removal would.
    ASSERT_EQ(KeWaitForSingleObject(&g_Usb.CreateRemoveGate, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The creator thread writes these while the test thread reads them, hence the atomics. The
    // thread's lambda captures them by reference, so the test must not return before that thread
    // has ended.
    std::atomic<PDEVICE_OBJECT> created{nullptr};
    std::atomic<bool> done{false};
    PKTHREAD creator = sim::ps::StartThread("creator", [&] {
        created = m.Start();
        done = true;
    }, nullptr);
    // Five seconds of simulated time give the creator ample room to run up to the gate. If
    // creation did not wait there, done would already be true here.
    sim::clock::SleepFor(5 * sim::clock::kSecond);
    EXPECT_FALSE(done.load());
    // Creating is already 1 while the creator is blocked, so it is raised before the wait on the
    // gate and not after it. It must be back at 0 once the creation is over.
    EXPECT_EQ(g_Usb.Creating, 1);
    // The successful wait above took the gate away from everyone else; setting the event hands it
    // to the waiting creator.
    KeSetEvent(&g_Usb.CreateRemoveGate, IO_NO_INCREMENT, FALSE);
    // The wait ends when the thread does, so created and done are final afterwards. The reference
    // on the thread object is dropped after the wait, because the wait needs the object alive.
    KeWaitForSingleObject(creator, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(creator);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(g_Usb.Creating, 0);
    ASSERT_NE(created.load(), nullptr);
    m.Stop(created.load());
}

// Every allocation of the initialisation fails in turn: each run either builds a working device or
// leaves nothing behind.
TEST(TransportDevice, AllocationFailureAtEachStepLeavesNothingBehind)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile(), {t1test::Dword(u"VTDriverDebugMask", 0x16)});
    const size_t devices = sim::io::DriverDevices(g_Mp.DriverObject).size();
    ULONG refused = 0;
    // The loop has no end condition of its own. Round n lets n-1 allocations through and refuses
    // the n-th; when a start makes fewer than n allocations nothing is refused, and that clean
    // round ends the loop.
    for (ULONG64 nth = 1;; ++nth)
    {
        // Stops the test if every round keeps hitting a failure, which would otherwise loop for
        // ever.
        ASSERT_LT(nth, 400u) << "the initialisation never ran without a failure";
        const sim::pool::Snapshot snapshot = sim::pool::TakeSnapshot();
        const ULONG64 failedBefore = sim::pool::FailedAllocationCount();
        sim::verifier::FailAllocationNumber(nth);
        PDEVICE_OBJECT device = m.Start();
        // Cleared before Stop, so that a failure not yet used up cannot hit an allocation made
        // during the teardown.
        sim::verifier::ClearAllocationFailures();
        // The count of refused allocations tells whether this round's failure was reached at all.
        // The device pointer cannot tell that, since a start may survive a refused allocation and
        // still return a device.
        const bool failureHit = sim::pool::FailedAllocationCount() != failedBefore;
        // Both results are allowed. A refused start must have cleaned up by itself, while a device
        // that was built is stopped here; the checks below then demand the same empty state in
        // either case.
        if (device == nullptr)
            ++refused;
        else
            m.Stop(device);
        EXPECT_TRUE(DriverBlocksSince(snapshot).empty())
            << "allocation " << nth << ": " << sim::pool::Describe(DriverBlocksSince(snapshot));
        EXPECT_EQ(sim::io::DriverDevices(g_Mp.DriverObject).size(), devices) << "allocation " << nth;
        EXPECT_EQ(KeReadStateEvent(&g_Usb.CreateRemoveGate), 1) << "allocation " << nth;
        if (!failureHit)
        {
            EXPECT_NE(device, nullptr) << "no allocation failed, yet the initialisation did";
            break;
        }
    }
    // Guards against an empty pass. If the injection did not work, round 1 would already count as
    // clean and end the loop with nothing tested, and refused would still be 0.
    EXPECT_GT(refused, 0u);
}

// ----- Open and close

class OpenClose : public ::testing::Test {
protected:
    // Each test begins with a device that is already open, because the start opens it. Tests about
    // opening therefore close it first. A failed assertion here skips the test body.
    void SetUp() override
    {
        m_.Plug(t1test::NetworkProfile());
        device_ = m_.Start();
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override { m_.Stop(device_); }
    // Gives direct access to the live extension. Tests that overwrite its fields put them back
    // before they end, because TearDown stops the same device through them.
    TransportDeviceExtension& ext() { return Ext(device_); }
    ULONG64 Resets() { return m_.usb().counters().pipeResets; }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(OpenClose, ASecondOpenIsBusyAndChangesNothing)
{
    // Taken before the second open, so that the refusal can be shown to come before any pipe is
    // reset and before any state bit changes.
    const ULONG64 resets = Resets();
    const USHORT state = ext().DeviceState;
    EXPECT_EQ(USBMAIN_OpenDevice(device_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Resets(), resets);
    EXPECT_EQ(ext().DeviceState, state);
}

TEST_F(OpenClose, CloseLowersDtrAndAReopenResetsThePipes)
{
    EXPECT_EQ(USBMAIN_CloseDevice(device_), STATUS_SUCCESS);
    EXPECT_FALSE(m_.usb().LineStateOf(0).dtr);
    EXPECT_EQ(ext().OpenFlag, 0);
    EXPECT_EQ(ext().DeviceState & kUsbStateOpen, 0);
    // Read after the close, so that resets made by the close, if there are any, do not count
    // towards the two expected from the reopen.
    const ULONG64 resets = Resets();
    EXPECT_EQ(USBMAIN_OpenDevice(device_), STATUS_SUCCESS);
    EXPECT_EQ(Resets(), resets + 2); // bulk IN, then bulk OUT
    EXPECT_TRUE(m_.usb().LineStateOf(0).dtr);
    EXPECT_EQ(ext().OpenFlag, 1);
}

TEST_F(OpenClose, AnOpenOfADeviceNotUsableTouchesNoPipe)
{
    // Closed first, because an open device would answer STATUS_DEVICE_BUSY and the usability check
    // would not be seen.
    USBMAIN_CloseDevice(device_);
    // Each bit is taken away alone: the first call clears it and the call at the end of the round
    // sets it again. Either missing bit must be enough to refuse the open, with no pipe reset
    // sent.
    for (USHORT clear : {kUsbStateStarted, kUsbStateReady})
    {
        USBMAIN_ChangeDeviceState(&ext(), 0, clear);
        const ULONG64 resets = Resets();
        EXPECT_EQ(USBMAIN_OpenDevice(device_), STATUS_DELETE_PENDING);
        EXPECT_EQ(Resets(), resets);
        USBMAIN_ChangeDeviceState(&ext(), clear, 0);
    }
}

TEST_F(OpenClose, AFailedBulkInResetFailsTheOpen)
{
    USBMAIN_CloseDevice(device_);
    // The failure is armed after the close and for one reset of function 0's bulk IN endpoint,
    // which is the first pipe an open resets.
    m_.usb().FailPipeResets(*m_.usb().layout().functions[0].bulkIn, 1);
    EXPECT_EQ(USBMAIN_OpenDevice(device_), STATUS_UNSUCCESSFUL);
    // The flag must stay 0 after a failed open; otherwise a later attempt would be turned away as
    // busy.
    EXPECT_EQ(ext().OpenFlag, 0);
}

TEST_F(OpenClose, MuxInstanceOpensAndClosesWithoutRequests)
{
    // Closed while it is still an ordinary instance, so its own requests are sent before the
    // counters are read. The open and close that follow run as a mux instance and must leave both
    // counters unchanged.
    USBMAIN_CloseDevice(device_);
    ext().Mux.InterfaceNumber = 0x81;
    ext().Mux.BaseInterface = 0;
    ext().Mux.MuxFlag = 1;
    const ULONG64 requests = m_.usb().counters().controlRequests;
    const ULONG64 resets = Resets();
    EXPECT_EQ(USBMAIN_OpenDevice(device_), STATUS_SUCCESS);
    EXPECT_EQ(ext().OpenFlag, 1);
    EXPECT_EQ(USBMAIN_CloseDevice(device_), STATUS_SUCCESS);
    EXPECT_EQ(m_.usb().counters().controlRequests, requests);
    EXPECT_EQ(Resets(), resets);
    // Makes the device an ordinary instance again before TearDown stops it.
    ext().Mux = {};
}

TEST(TransportDevice, AFailedOpenFailsTheInitialisationAndLeavesNothing)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    // The start's three pipe resets (interrupt, bulk IN, bulk OUT) go through; the open's bulk-IN
    // reset is refused by the stack.
    sim::usb::UrbFault fault;
    fault.function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    // Three matching URBs pass and the fourth fails. A change in the number or order of resets
    // during the start moves the fault to another step, and this value has to follow it.
    fault.skip = 3;
    m.bus().AddUrbFault(m.port(), fault);
    const size_t devices = sim::io::DriverDevices(g_Mp.DriverObject).size();
    const sim::pool::Snapshot snapshot = sim::pool::TakeSnapshot();
    // Start returns no device here, so there is nothing to stop: the failed initialisation has to
    // release the device object and its memory itself.
    EXPECT_EQ(m.Start(), nullptr);
    EXPECT_EQ(sim::io::DriverDevices(g_Mp.DriverObject).size(), devices);
    EXPECT_TRUE(DriverBlocksSince(snapshot).empty()) << sim::pool::Describe(DriverBlocksSince(snapshot));
}

// ----- The table and the way IRPs enter it

struct Seen {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT locationDevice = nullptr;
    CHAR location = 0;
    ULONG calls = 0;
};
// Global because a dispatch handler receives just the device and the IRP, with no place for a test
// context. Tests reset it before use so that calls from an earlier test do not count.
Seen g_seen;

NTSTATUS RecordingHandler(PDEVICE_OBJECT device, PIRP irp)
{
    // Everything is recorded before the IRP is completed, because the completion runs
    // TakeBackAndFree, which frees it. The information value 5 is arbitrary and lets the test
    // recognise that this handler's result reached the caller.
    ++g_seen.calls;
    g_seen.device = device;
    g_seen.locationDevice = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    g_seen.location = irp->CurrentLocation;
    return USBUTL_CompleteIrpStatusNoTrace(irp, STATUS_SUCCESS, 5);
}

// The starting values are ones the tests do not accept: a pending status and a cancel routine
// still set. If the completion routine does not run, the checks fail instead of passing on
// defaults.
struct Completed {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool cancelRoutineSet = true;
};

NTSTATUS TakeBackAndFree(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // The results are copied out before the IRP is freed. STATUS_MORE_PROCESSING_REQUIRED then
    // stops the I/O manager from going on with the completion of an IRP that no longer exists.
    auto* completed = static_cast<Completed*>(context);
    completed->status = irp->IoStatus.Status;
    completed->information = irp->IoStatus.Information;
    completed->cancelRoutineSet = irp->CancelRoutine != nullptr;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Installed so that the IRP has a cancel routine that the refusal must remove. If it is ever
// called, the test fails.
void NeverCalled(PDEVICE_OBJECT, PIRP) { ADD_FAILURE() << "cancel routine called"; }

class TableEntry : public OpenClose {
protected:
    // An IRP for the device with the caller's completion routine in the location it fills.
    PIRP Build(UCHAR major, Completed* completed, CCHAR stack = 2)
    {
        // A new IRP with 2 stack locations has CurrentLocation 3, one above the last. The major
        // function and completion routine go into the next location, number 2, which becomes
        // current when the IRP is handed on. TakeBackAndFree releases the IRP, so callers must not
        // touch it after it completes.
        PIRP irp = IoAllocateIrp(stack, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        IoSetCompletionRoutine(irp, TakeBackAndFree, completed, TRUE, TRUE, TRUE);
        return irp;
    }
};

TEST_F(TableEntry, MovesTheIrpToItsNextLocationAndCallsTheEntry)
{
    g_seen = {};
    ext().DispatchTable.Major[IRP_MJ_READ] = RecordingHandler;
    Completed completed;
    PIRP irp = Build(IRP_MJ_READ, &completed);
    EXPECT_EQ(USBMAIN_CallTransportDevice(device_, irp), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.calls, 1u);
    EXPECT_EQ(g_seen.device, device_);
    EXPECT_EQ(g_seen.locationDevice, device_);
    // The IRP began at 3, so a value of 2 shows that the call moved it down by exactly one
    // location.
    EXPECT_EQ(g_seen.location, 2);
    EXPECT_EQ(completed.status, STATUS_SUCCESS);
    EXPECT_EQ(completed.information, 5u);
    ext().DispatchTable.Major[IRP_MJ_READ] = USBRD_DispatchRead;
}

TEST_F(TableEntry, CallingTheTableKeepsTheLocationTheIrpHas)
{
    g_seen = {};
    ext().DispatchTable.Major[IRP_MJ_POWER] = RecordingHandler;
    Completed completed;
    PIRP irp = Build(IRP_MJ_POWER, &completed);
    // Moves the IRP from location 3 to 2 ahead of the call. The handler must then still see 2; a
    // table call that advanced the IRP itself would show 1.
    IoSetNextIrpStackLocation(irp); // as it arrived at the driver object
    EXPECT_EQ(USBMAIN_CallDeviceTable(device_, irp), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.location, 2);
    EXPECT_EQ(completed.status, STATUS_SUCCESS);
    ext().DispatchTable.Major[IRP_MJ_POWER] = USBDSP_DispatchQueued;
}

TEST_F(TableEntry, RefusalsStillRunTheCallersCompletionRoutine)
{
    // Two refusals are covered: no device at all, and a device whose table slot is empty. In both
    // the caller still gets its IRP back through the completion routine, with the returned status
    // in it and the cancel routine removed.
    Completed noDevice;
    PIRP irp = Build(IRP_MJ_WRITE, &noDevice);
    IoSetCancelRoutine(irp, NeverCalled);
    EXPECT_EQ(USBMAIN_CallTransportDevice(nullptr, irp), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(noDevice.status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(noDevice.cancelRoutineSet);

    ext().DispatchTable.Major[IRP_MJ_SET_INFORMATION] = nullptr;
    Completed empty;
    irp = Build(IRP_MJ_SET_INFORMATION, &empty);
    IoSetCancelRoutine(irp, NeverCalled);
    EXPECT_EQ(USBMAIN_CallTransportDevice(device_, irp), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(empty.status, STATUS_NOT_IMPLEMENTED);
    EXPECT_FALSE(empty.cancelRoutineSet);
    ext().DispatchTable.Major[IRP_MJ_SET_INFORMATION] = USBDSP_DispatchDefault;
}

TEST_F(OpenClose, DataPathSwitchSetsTheDispatchThreadsEvents)
{
    // The dispatch thread consumes the events at once; with it stopped they stay as the switch
    // left them.
    ASSERT_EQ(USBDSP_StopDispatchThread(&ext(), "test"), STATUS_SUCCESS);
    // Cleared first, so that a signalled event below can come from the switch alone and not from
    // the start.
    KeClearEvent(&ext().DispatchDataOnEvent);
    KeClearEvent(&ext().DispatchDataOffEvent);
    USBMAIN_SetDataPath(device_, TRUE);
    EXPECT_EQ(KeReadStateEvent(&ext().DispatchDataOnEvent), 1);
    EXPECT_EQ(KeReadStateEvent(&ext().DispatchDataOffEvent), 0);
    USBMAIN_SetDataPath(device_, FALSE);
    EXPECT_EQ(KeReadStateEvent(&ext().DispatchDataOffEvent), 1);
    USBMAIN_SetDataPath(nullptr, TRUE); // only traced
    EXPECT_EQ(USBMAIN_GetDataInterface(device_), 0);
    EXPECT_EQ(USBMAIN_GetDataInterface(nullptr), kUsbNoPipe);
}

// ----- The raw write

std::vector<UCHAR> g_written;

// Stands in for the write handler and keeps the bytes in a global, since a handler has no context
// argument. The copy is made before the completion because the buffer may be freed from then on.
NTSTATUS CapturingWrite(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const UCHAR* data = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    g_written.assign(data, data + location->Parameters.Write.Length);
    return USBUTL_CompleteIrpStatusNoTrace(irp, STATUS_SUCCESS, location->Parameters.Write.Length);
}

TEST_F(OpenClose, RawWriteGoesToTheOwnersWriteEntryAndFreesItsCopy)
{
    ext().DispatchTable.Major[IRP_MJ_WRITE] = CapturingWrite;
    // The difference from this count is what matters, as the tag is also used for the nodes of the
    // FDO list.
    const ULONG64 raw = sim::pool::OutstandingByTag(kUsbRawPoolTag).blocks;
    const UCHAR message[] = {1, 2, 3, 4, 5, 6, 7};
    g_written.clear();
    EXPECT_TRUE(USBMAIN_SendRawWrite(device_, message, sizeof(message)));
    EXPECT_EQ(g_written, std::vector<UCHAR>(message, message + sizeof(message)));
    // The handler completed the IRP within the call, so the copy of the message must already be
    // released when the call returns.
    EXPECT_EQ(sim::pool::OutstandingByTag(kUsbRawPoolTag).blocks, raw);
    ext().DispatchTable.Major[IRP_MJ_WRITE] = USBWT_DispatchWrite;
}

TEST_F(OpenClose, RawWriteWithoutAnOwnerOrMemoryFailsAndLeaksNothing)
{
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    const sim::pool::Snapshot snapshot = sim::pool::TakeSnapshot();
    const UCHAR message[] = {9, 9, 9};
    // A mux interface whose base adapter is not listed has no owner.
    ext().Mux.InterfaceNumber = 0x82;
    ext().Mux.BaseInterface = 5;
    ext().Mux.MuxFlag = 1;
    EXPECT_FALSE(USBMAIN_SendRawWrite(device_, message, sizeof(message)));
    ext().Mux = {};
    // The mux fields are back to normal here, so the zero length is the sole reason for this
    // refusal.
    EXPECT_FALSE(USBMAIN_SendRawWrite(device_, message, 0));
    // With the owner and the length now valid, the refused allocation is what makes the write
    // fail.
    sim::verifier::FailAllocationsWithTag(kUsbRawPoolTag, 1);
    EXPECT_FALSE(USBMAIN_SendRawWrite(device_, message, sizeof(message)));
    sim::verifier::ClearAllocationFailures();
    EXPECT_TRUE(DriverBlocksSince(snapshot).empty()) << sim::pool::Describe(DriverBlocksSince(snapshot));
}

// ----- The FDO list

TEST(FdoList, RegistersFindsAndUnregisters)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    // These are made-up addresses. The list may store and compare them but must not follow them,
    // or the test would crash.
    PDEVICE_OBJECT fdo1 = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    PDEVICE_OBJECT fdo2 = reinterpret_cast<PDEVICE_OBJECT>(0x2000);
    MiniportAdapter* a1 = reinterpret_cast<MiniportAdapter*>(0x10);
    MiniportAdapter* a2 = reinterpret_cast<MiniportAdapter*>(0x20);
    const ULONG64 nodes = sim::pool::OutstandingByTag(kUsbRawPoolTag).blocks;
    USBMAIN_RegisterFdo(fdo1, a1);
    USBMAIN_RegisterFdo(fdo2, a2);
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo1), a1);
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo2), a2);
    USBMAIN_UnregisterFdo(fdo1);
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo1), nullptr);
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo2), a2);
    // The registration gives the test no status to check. A refused node shows itself just by the
    // later lookup finding nothing.
    sim::verifier::FailAllocationsWithTag(kUsbRawPoolTag, 1);
    USBMAIN_RegisterFdo(fdo1, a1);
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo1), nullptr) << "nothing is registered without memory";
    USBMAIN_RegisterFdo(fdo1, a1);
    // A null FDO removes every entry: fdo1 was registered again just above and fdo2 from the
    // start, and both are gone afterwards. The node count must then be back at its baseline.
    USBMAIN_UnregisterFdo(nullptr);
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo1), nullptr);
    EXPECT_EQ(USBMAIN_FindAdapterByFdo(fdo2), nullptr);
    EXPECT_EQ(sim::pool::OutstandingByTag(kUsbRawPoolTag).blocks, nodes);
}

// ----- The device-gone test

struct GoneCase {
    const char* name;
    std::function<void(TransportDeviceExtension&)> record;
    ULONG systemState;
    bool gone;
};

// Google Test finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the structure.
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class DeviceGone : public OpenClose, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(DeviceGone, FollowsTheRecordedStatusesWhileTheSystemWorks)
{
    TransportDeviceExtension& e = ext();
    // All four recorded statuses are cleared first, so that the result depends on the single one
    // the case sets and not on what the start left behind.
    e.SyncUrbStatus = e.InterruptStatus = e.ReadStatus = e.TargetStatus = STATUS_SUCCESS;
    GetParam().record(e);
    g_Usb.LastSystemPowerState = GetParam().systemState;
    EXPECT_EQ(USBMAIN_IsDeviceGone(device_), GetParam().gone);
    // The power state is driver-wide, not part of this device's extension, so it is put back here
    // together with the statuses before TearDown runs.
    g_Usb.LastSystemPowerState = 0;
    e.SyncUrbStatus = e.InterruptStatus = e.ReadStatus = e.TargetStatus = STATUS_SUCCESS;
}

// One matching status in any of the four fields is enough, and STATUS_UNSUCCESSFUL does not count.
// The number is the system power state: 0 (unspecified) and 1 (working) let the recorded status
// decide, while 2 (S1 sleep) makes the answer false even with STATUS_NO_SUCH_DEVICE recorded.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DeviceGone,
    ::testing::Values(
        GoneCase{"NothingRecorded", [](TransportDeviceExtension&) {}, 1, false},
        GoneCase{"SyncNoSuchDevice", [](TransportDeviceExtension& e) { e.SyncUrbStatus = STATUS_NO_SUCH_DEVICE; }, 1,
                 true},
        GoneCase{"InterruptNotConnected",
                 [](TransportDeviceExtension& e) { e.InterruptStatus = STATUS_DEVICE_NOT_CONNECTED; }, 0, true},
        GoneCase{"ReadNoSuchDevice", [](TransportDeviceExtension& e) { e.ReadStatus = STATUS_NO_SUCH_DEVICE; }, 1, true},
        GoneCase{"TargetNotConnected",
                 [](TransportDeviceExtension& e) { e.TargetStatus = STATUS_DEVICE_NOT_CONNECTED; }, 1, true},
        GoneCase{"OtherFailure", [](TransportDeviceExtension& e) { e.ReadStatus = STATUS_UNSUCCESSFUL; }, 1, false},
        GoneCase{"GoneButSystemAsleep", [](TransportDeviceExtension& e) { e.ReadStatus = STATUS_NO_SUCH_DEVICE; }, 2,
                 false}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

} // namespace
