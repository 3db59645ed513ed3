// The filter tests' fake drivers and helpers (see flt_fixture.h).
#include "flt_fixture.h"

#include <usbioctl.h>
#include <usburb.h>

#include <algorithm>
#include <cstring>

namespace flttest
{

// The test writes this object and the fake USB driver's dispatch routines and work items read it
// and append to it, taking ScriptLock() around each access. Being static, it outlives a test, so
// the FilterTest constructor resets it.
UsbScript& Script()
{
    static UsbScript script;
    return script;
}

// std::mutex is not recursive: code holding this lock must not send an IRP that can come back to
// FakeUsbDispatch, which takes it again.
std::mutex& ScriptLock()
{
    static std::mutex lock;
    return lock;
}

namespace
{

// Extension of the fake drivers' devices.
struct FakeDevice
{
    // The device this one was attached on top of; PnP, power and passed-down IRPs go there next.
    PDEVICE_OBJECT lower;
};

// Returns the status from the parameter instead of reading it back from the IRP, because the IRP
// may already be freed once IoCompleteRequest has run.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Skipping hands this driver's own stack location to the lower driver, so parameters and the
// completion routine set above stay in force. That works only because no completion routine is set
// here.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<FakeDevice*>(device->DeviceExtension)->lower, irp);
}

// Serves both fake drivers. Every minor code except REMOVE goes down unchanged with whatever
// status it carries.
NTSTATUS FakePnp(PDEVICE_OBJECT device, PIRP irp)
{
    // Read up front because the extension goes away with the device in the REMOVE branch.
    PDEVICE_OBJECT lower = static_cast<FakeDevice*>(device->DeviceExtension)->lower;
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE)
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // The lower drivers must see REMOVE while this device is still attached, so detaching and
        // deleting come after the call. The IRP may be gone by then, so only the returned status
        // is used.
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    return PassDown(device, irp);
}

NTSTATUS FakePower(PDEVICE_OBJECT device, PIRP irp)
{
    // Must run while the IRP's current stack location is still this driver's, hence before the
    // skip; without it the power manager may hold back the next power IRP for this device.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<FakeDevice*>(device->DeviceExtension)->lower, irp);
}

// AddDevice routine of both fake drivers. A failed creation is returned as is, with nothing
// attached.
NTSTATUS AddFakeDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FakeDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* extension = static_cast<FakeDevice*>(device->DeviceExtension);
    // Keeps the device that was on top of the stack at this moment, which need not be the pdo:
    // when the composite driver attaches, the filter is already there and becomes its lower
    // device.
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices created in DriverEntry, so an AddDevice
    // routine has to do it, and only once the device is attached and set up.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// ----- The fake USB device

void FinishPendedUrb(PDEVICE_OBJECT, PVOID context)
{
    PIRP irp = static_cast<PIRP>(context);
    // Fetched before completing, since the IRP and its DriverContext may no longer exist
    // afterwards.
    PIO_WORKITEM item = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeWorkItem(item);
}

// Records each URB, then answers: anything but a device descriptor request succeeds untouched, a
// configuration descriptor request gets the script's bytes, and any other descriptor type gets the
// fixed device descriptor. The answer is complete before the IRP is finished, whether here or in
// FinishPendedUrb.
NTSTATUS AnswerUrb(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    std::vector<UCHAR> answer;
    std::optional<ULONG> cap;
    NTSTATUS status;
    bool pend;
    {
        // The settings are copied out under the lock, so a test thread changing the script cannot
        // disturb the copying into the transfer buffer further down.
        std::lock_guard<std::mutex> guard(ScriptLock());
        UsbScript& script = Script();
        UsbScript::Seen seen;
        seen.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
        seen.mode = irp->RequestorMode;
        // A request without a URB is recorded with 0xFFFF, so it cannot be mistaken for function
        // code 0.
        seen.urbFunction = urb ? urb->UrbHeader.Function : (USHORT)0xFFFF;
        script.seen.push_back(seen);
        if (urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
            return Complete(irp, STATUS_SUCCESS);
        if (urb->UrbControlDescriptorRequest.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
        {
            answer = script.config;
            cap = script.configAnswerCap;
        }
        else
            answer = {18,   USB_DEVICE_DESCRIPTOR_TYPE,
                      0x00, 0x02,
                      0,    0,
                      0,    64,
                      0x34, 0x12,
                      0x78, 0x56,
                      0x18, 0x03,
                      1,    2,
                      3,    1};
        status = script.urbStatus;
        pend = script.pendUrbs;
    }
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    // The reply is cut to the caller's buffer, and a configuration reply also to the cap. With a
    // 40-byte set and a 9-byte request, count is 9; with a cap of 5 it becomes 5, which simulates
    // a short transfer.
    ULONG count = std::min<ULONG>((ULONG)answer.size(), request.TransferBufferLength);
    if (cap)
        count = std::min(count, *cap);
    PUCHAR buffer = static_cast<PUCHAR>(request.TransferBuffer);
    // A URB may describe its buffer by address or by MDL; the MDL is mapped only when no address
    // is given.
    if (buffer == nullptr && request.TransferBufferMDL != nullptr)
        buffer =
            static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(request.TransferBufferMDL, NormalPagePriority));
    if (NT_SUCCESS(status) && buffer != nullptr)
    {
        memcpy(buffer, answer.data(), count);
        // On return this field tells the caller how many bytes arrived, so it is overwritten even
        // when it shrinks.
        request.TransferBufferLength = count;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    }
    else
    {
        // A scripted failure, or a request without a usable buffer, reports zero bytes and a
        // failed URB. The IRP still carries the scripted status, so with no buffer and a
        // successful urbStatus only the URB shows the failure.
        request.TransferBufferLength = 0;
        urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    if (!pend)
    {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    // A work item routine gets a single context pointer, the IRP, so the item itself travels in
    // the IRP's driver context, which belongs to the driver holding the IRP.
    irp->Tail.Overlay.DriverContext[0] = item;
    // Has to precede queueing: the worker may complete the IRP at once, after which it must not be
    // touched. A driver that marks an IRP pending must also return STATUS_PENDING.
    IoMarkIrpPending(irp);
    IoQueueWorkItem(item, FinishPendedUrb, DelayedWorkQueue, irp);
    return STATUS_PENDING;
}

// ----- The fake USB device's PnP: recorded, START may fail or pend, REMOVE may probe the filter.

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one IRP the test driver built to device and returns its final status.
NTSTATUS SendProbe(PDEVICE_OBJECT device, UCHAR major, UCHAR minor)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    ULONG64 answer = 0;
    if (major == IRP_MJ_POWER)
    {
        next->Parameters.Power.Type = SystemPowerState;
        next->Parameters.Power.State.SystemState = PowerSystemWorking;
    }
    else if (major == IRP_MJ_DEVICE_CONTROL)
    {
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_VTDEV_GET_FILTER_DEVICE;
        next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(answer);
        irp->AssociatedIrp.SystemBuffer = &answer;
    }
    // PnP IRPs must start out with this status, since drivers that do not handle one leave it
    // unchanged. A probe nobody answers therefore ends with it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // Power IRPs have to go through PoCallDriver, the counterpart of the PoStartNextPowerIrp call
    // in FakePower.
    if (major == IRP_MJ_POWER)
        PoCallDriver(device, irp);
    else
        IoCallDriver(device, irp);
    WaitForever(&done);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Finishes a pended START in the order a bus-style driver uses: lower devices start first, then
// this device decides the outcome and completes the IRP.
void FinishPendedStart(PDEVICE_OBJECT device, PVOID context)
{
    PIRP irp = static_cast<PIRP>(context);
    PIO_WORKITEM item = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A copy, not a skip, because SignalEvent needs a stack location of its own; skipping would
    // overwrite the completion routine set by the driver above.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    IoCallDriver(static_cast<FakeDevice*>(device->DeviceExtension)->lower, irp);
    WaitForever(&done);
    NTSTATUS fail;
    {
        std::lock_guard<std::mutex> guard(ScriptLock());
        // Read when the work item runs, so a change made to failStart while START was pending
        // still counts.
        fail = Script().failStart;
    }
    // Only a failure replaces the status; with failStart left at success, the lower driver's
    // result stands.
    if (!NT_SUCCESS(fail))
        irp->IoStatus.Status = fail;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeWorkItem(item);
}

// Takes a snapshot of the script and records the IRP first, then acts on START and REMOVE, and
// leaves the forwarding to FakePnp.
NTSTATUS FakeUsbPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT above = device->AttachedDevice;
    ULONG filterState = 0;
    // The extension may be read as a FilterDeviceExtension only if the device above belongs to the
    // filter driver; otherwise the recorded state is 0.
    if (above != nullptr && above->DriverObject == sim::pnp::LoadedDriver(kFilterService))
        filterState = static_cast<FilterDeviceExtension*>(above->DeviceExtension)->PnpState;
    NTSTATUS failStart;
    bool pendStart, probe;
    {
        // The lock covers just this snapshot. The probes below can travel through the filter back
        // into FakeUsbDispatch, which would deadlock if it were still held.
        std::lock_guard<std::mutex> guard(ScriptLock());
        UsbScript::Seen seen;
        seen.major = IRP_MJ_PNP;
        seen.minor = stack->MinorFunction;
        seen.statusOnArrival = irp->IoStatus.Status;
        seen.filterState = filterState;
        Script().seen.push_back(seen);
        failStart = Script().failStart;
        pendStart = Script().pendStart;
        probe = Script().probeOnRemove;
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
            Script().removeStatusOnArrival = irp->IoStatus.Status;
    }
    if (stack->MinorFunction == IRP_MN_START_DEVICE)
    {
        // Pending is checked before failure, so with both set the START goes down first and fails
        // later in FinishPendedStart. With failStart alone it is failed at once and the lower
        // device never sees it.
        if (pendStart)
        {
            PIO_WORKITEM item = IoAllocateWorkItem(device);
            irp->Tail.Overlay.DriverContext[0] = item;
            IoMarkIrpPending(irp);
            IoQueueWorkItem(item, FinishPendedStart, DelayedWorkQueue, irp);
            return STATUS_PENDING;
        }
        if (!NT_SUCCESS(failStart))
            return Complete(irp, failStart);
    }
    // Probing has to happen before FakePnp, which detaches and deletes this device. At this point
    // the filter has passed REMOVE down but is still attached above, so the statuses show how it
    // treats late IRPs.
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && probe && above != nullptr)
    {
        NTSTATUS power = SendProbe(above, IRP_MJ_POWER, IRP_MN_QUERY_POWER);
        NTSTATUS io = SendProbe(above, IRP_MJ_DEVICE_CONTROL, 0);
        NTSTATUS pnp = SendProbe(above, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        // Taken only after all three probes have returned, then their results are stored together.
        std::lock_guard<std::mutex> guard(ScriptLock());
        Script().probePowerStatus = power;
        Script().probeIoStatus = io;
        Script().probePnpStatus = pnp;
    }
    return FakePnp(device, irp);
}

// Power IRPs are forwarded without being recorded; PnP IRPs and URBs are recorded in their own
// handlers, and the rest here.
NTSTATUS FakeUsbDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
    case IRP_MJ_PNP:
        return FakeUsbPnp(device, irp);
    case IRP_MJ_POWER:
        return FakePower(device, irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
            return AnswerUrb(device, irp);
        // Internal controls other than URB submission are recorded and answered like unknown
        // requests.
        [[fallthrough]];
    default:
    {
        // The block ends before Complete is called, so completion routines above run without the
        // lock held.
        std::lock_guard<std::mutex> guard(ScriptLock());
        UsbScript::Seen seen;
        seen.major = stack->MajorFunction;
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
            stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
        seen.mode = irp->RequestorMode;
        Script().seen.push_back(seen);
    }
        return Complete(irp, kPassedDownStatus);
    }
}

// ----- The fake composite driver: PnP and power handled, everything else passed down.

NTSTATUS FakeCompositeDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction)
    {
    case IRP_MJ_PNP:
        return FakePnp(device, irp);
    case IRP_MJ_POWER:
        return FakePower(device, irp);
    default:
        return PassDown(device, irp);
    }
}

} // namespace

NTSTATUS FakeUsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every major code goes to the one dispatcher, so even requests the device does not support
    // are recorded and get kPassedDownStatus instead of the I/O manager's default failure.
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = FakeUsbDispatch;
    driver->DriverExtension->AddDevice = AddFakeDevice;
    return STATUS_SUCCESS;
}

NTSTATUS FakeCompositeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = FakeCompositeDispatch;
    driver->DriverExtension->AddDevice = AddFakeDevice;
    return STATUS_SUCCESS;
}

// ----- TestIrp

TestIrp::TestIrp(PDEVICE_OBJECT target, UCHAR major, KPROCESSOR_MODE mode) : target_(target)
{
    irp_ = IoAllocateIrp(target->StackSize, FALSE);
    irp_->RequestorMode = mode;
    IoGetNextIrpStackLocation(irp_)->MajorFunction = major;
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
}

TestIrp::~TestIrp()
{
    // A sent but uncompleted IRP still belongs to some driver, so freeing it would corrupt memory;
    // it is left allocated and the test fails. One that was never sent is simply freed.
    if (sent_ && !Completed())
        ADD_FAILURE() << "IRP still pending at the end of the test";
    else
        IoFreeIrp(irp_);
}

NTSTATUS TestIrp::Send()
{
    IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
    // Set before the call because the IRP can complete inside it. The object must stay alive until
    // then, as Done receives its address.
    sent_ = true;
    return IoCallDriver(target_, irp_);
}

NTSTATUS TestIrp::SendPower()
{
    IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
    sent_ = true;
    return PoCallDriver(target_, irp_);
}

void TestIrp::Wait()
{
    WaitForever(&done_);
}

NTSTATUS TestIrp::Done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* self = static_cast<TestIrp*>(context);
    // Counted before the event is signalled, so Completed() is true once Wait() returns. Counting
    // rather than setting a flag lets a test notice a double completion.
    self->completions_.fetch_add(1);
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

IoctlResult Ioctl(PDEVICE_OBJECT target, ULONG code, void* buffer, ULONG inputLength, ULONG outputLength,
                  KPROCESSOR_MODE mode)
{
    TestIrp irp(target, IRP_MJ_DEVICE_CONTROL, mode);
    irp.Location()->Parameters.DeviceIoControl.IoControlCode = code;
    irp.Location()->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    irp.Location()->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // No I/O manager copies data here: the driver reads and writes the caller's buffer directly,
    // so input and output share it and it must hold the longer of the two.
    irp.Irp()->AssociatedIrp.SystemBuffer = buffer;
    irp.Send();
    // Needed even when Send returned a final status: irp is local, and the result is taken from
    // the IRP, not from the dispatch return value.
    irp.Wait();
    EXPECT_EQ(irp.Completions(), 1);
    return {irp.Status(), irp.Information()};
}

// ----- The fake network driver's table

TableCalls& Calls()
{
    static TableCalls calls;
    return calls;
}

namespace
{

// Shared body of both tables' routines; the table number is recorded before the request is
// handled, so a held control already shows which table got it.
NTSTATUS TableRoutine(int table, PDEVICE_OBJECT device, PIRP irp)
{
    TableCalls& calls = Calls();
    calls.tableId = table;
    calls.lastDevice = device;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
    case IRP_MJ_CREATE:
        ++calls.create;
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        ++calls.close;
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
        ++calls.cleanup;
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
    {
        ++calls.read;
        // Returns at most the three bytes of kReadAnswer: a read of 2 gets 2, a read of 10 gets 3.
        ULONG count = std::min<ULONG>(stack->Parameters.Read.Length, sizeof(kReadAnswer));
        memcpy(irp->AssociatedIrp.SystemBuffer, kReadAnswer, count);
        return Complete(irp, STATUS_SUCCESS, count);
    }
    case IRP_MJ_WRITE:
        ++calls.write;
        return Complete(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
    case IRP_MJ_DEVICE_CONTROL:
        ++calls.control;
        if (calls.holdControl != nullptr)
        {
            // Raised before waiting, so a test can tell that a request is inside the routine, do
            // something meanwhile, and then signal its event to let it go.
            calls.inControl = true;
            WaitForever(calls.holdControl);
            calls.inControl = false;
        }
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS TableOneRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return TableRoutine(1, device, irp);
}
NTSTATUS TableTwoRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return TableRoutine(2, device, irp);
}

ControlDispatchTable MakeTable(PDRIVER_DISPATCH routine)
{
    // Value-initialised, so entries for major codes not listed below stay null.
    ControlDispatchTable table{};
    for (UCHAR major :
         {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP})
        table.Routine[major] = routine;
    return table;
}

} // namespace

ControlDispatchTable TableOne()
{
    return MakeTable(TableOneRoutine);
}
ControlDispatchTable TableTwo()
{
    return MakeTable(TableTwoRoutine);
}

// ----- The fixture

FilterTest::FilterTest(const sim::KernelConfig& config) : kernel_(config)
{
    {
        std::lock_guard<std::mutex> guard(ScriptLock());
        Script() = UsbScript{};
    }
    TableCalls& calls = Calls();
    calls.create = calls.close = calls.read = calls.write = calls.control = calls.cleanup = 0;
    calls.tableId = 0;
    calls.lastDevice = nullptr;
    calls.holdControl = nullptr;
    EXPECT_EQ(sim::pnp::LoadDriver(kUsbService, FakeUsbDriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::LoadDriver(kCompositeService, FakeCompositeDriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::LoadDriver(kFilterService, FLT_DriverEntry, &filterDriver_), STATUS_SUCCESS);
}

FilterTest::~FilterTest() = default;

std::vector<sim::registry::Value> DriverKeyValues(const ModemSettings& settings)
{
    std::vector<sim::registry::Value> values;
    auto add = [&values](const char16_t* name, const std::optional<ULONG>& value)
    {
        // An unset option writes no value at all, which differs from writing 0: startIf = 0 yields
        // a four-byte REG_DWORD of zero, while an empty startIf leaves the value missing from the
        // key.
        if (!value)
            return;
        sim::registry::Value v;
        v.name = name;
        v.type = REG_DWORD;
        v.data.resize(sizeof(ULONG));
        memcpy(v.data.data(), &*value, sizeof(ULONG));
        values.push_back(v);
    };
    add(u"VTDeviceMuxEnable", settings.muxEnable);
    add(u"VTDeviceStartIf", settings.startIf);
    add(u"VTDeviceNumIf", settings.numIf);
    add(u"VTDeviceNumMuxIf", settings.numMuxIf);
    return values;
}

sim::pnp::DeviceDescription FilterTest::Description(const ModemSettings& settings)
{
    sim::pnp::DeviceDescription description;
    description.deviceId = settings.deviceId;
    description.instanceId = settings.instanceId;
    description.hardwareIds = settings.hardwareIds;
    // The default IDs follow deviceId, so changing only that still gives a matching pair, the more
    // specific one first.
    if (description.hardwareIds.empty())
        description.hardwareIds = {u"ROOT\\" + settings.deviceId + u"&REV_0318",
                                   u"ROOT\\" + settings.deviceId};
    description.deviceDescription = settings.description;
    sim::pnp::DriverInstall install;
    install.service = kCompositeService;
    // The order matters: the fake USB driver attaches first and ends up beneath the filter, and
    // the composite service goes on top of both.
    install.lowerFilters = {kUsbService, kFilterService};
    install.classGuid = kUsbClass;
    install.className = u"USB";
    install.friendlyName = settings.friendlyName;
    install.driverKeyValues = DriverKeyValues(settings);
    description.install = install;
    return description;
}

sim::pnp::Node FilterTest::Plug(const ModemSettings& settings)
{
    sim::pnp::Node node = sim::pnp::PlugRootDevice(Description(settings));
    // Both a missing node and a stack that failed to start record a test failure and give nullptr,
    // so callers must check the result before using the node.
    if (node == nullptr || sim::pnp::State(node) != sim::pnp::NodeState::Started)
    {
        ADD_FAILURE() << "the modem did not start";
        return nullptr;
    }
    return node;
}

PDEVICE_OBJECT FilterTest::FilterDeviceOf(sim::pnp::Node node)
{
    // Searches by driver object, so it does not depend on the filter's position; nullptr means the
    // filter is not in this stack.
    for (PDEVICE_OBJECT device : sim::pnp::Stack(node))
        if (device->DriverObject == sim::pnp::LoadedDriver(kFilterService))
            return device;
    return nullptr;
}

FilterDeviceExtension* FilterTest::ExtensionOf(sim::pnp::Node node)
{
    PDEVICE_OBJECT device = FilterDeviceOf(node);
    return device ? static_cast<FilterDeviceExtension*>(device->DeviceExtension) : nullptr;
}

PDEVICE_OBJECT FilterTest::TopOf(sim::pnp::Node node)
{
    // The stack is listed from the bottom up, so the last entry is the top. It must not be empty.
    return sim::pnp::Stack(node).back();
}

} // namespace flttest
