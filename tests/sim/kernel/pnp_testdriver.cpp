// The test drivers of the PnP and power tests, written as kernel drivers: a function or filter
// driver (any service name loads it; what it does is chosen per service) and a bus driver whose
// child PDOs the test plugs and unplugs. Both record every request they receive.
#include <cstdio>
#include <mutex>

#include "pnp_fixture.h"

namespace pnptest
{

namespace
{

// Each PnP and power dispatch routine first records the request in World, and the function driver
// then looks up its service's Behaviour to decide whether to fail, hold, complete or forward the
// IRP. The bus driver serves two kinds of device from one driver object and tells them apart by
// the magic value in the extension. Its child slots are shared between the relations query and the
// test helpers, which change a slot under the spin lock, invalidate the relations and wait for the
// manager to settle. Tests reach the drivers through the two entry routines and the helpers at the
// end.
constexpr ULONG kLeakTag = 'kaeL';
constexpr ULONG kBusMagic = 0x20535542;   // "BUS "
constexpr ULONG kChildMagic = 0x444c4843; // "CHLD"
// Bounds both the slot array and the relations list built from it.
constexpr ULONG kMaxChildren = 8;
// Includes the terminating null, so an id keeps at most 31 characters.
constexpr ULONG kChildIdChars = 32;

// Extension of the bus FDO. The magic comes first here and in ChildDevice, so it can be read
// before the kind of device is known.
struct BusDevice
{
    ULONG magic;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    KSPIN_LOCK lock; // guards children
    // A null slot is free; a filled one is a child that the next relations query reports.
    PDEVICE_OBJECT children[kMaxChildren];
};

struct ChildDevice
{
    ULONG magic;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT busFdo;
    // Decides who deletes the PDO: while TRUE it outlives REMOVE_DEVICE, and once FALSE ChildPnp
    // deletes it on that request.
    BOOLEAN present;
    WCHAR id[kChildIdChars];
};

// Guards g_savedPower.
std::mutex g_hookLock;
std::map<PDRIVER_OBJECT, PDRIVER_DISPATCH> g_savedPower;

// Length counts bytes, not characters, and no terminator is assumed: pnptest has Length 14, which
// gives 7 characters.
std::u16string ServiceOf(PDRIVER_OBJECT driver)
{
    const UNICODE_STRING& name = driver->DriverExtension->ServiceKeyName;
    return std::u16string(name.Buffer, name.Length / sizeof(WCHAR));
}

std::string Narrow(const std::u16string& text)
{
    return sim::registry::Narrow(text);
}

// Returns null for a device without an extension or with another driver's magic.
TestDevice* Ext(PDEVICE_OBJECT device)
{
    auto* ext = static_cast<TestDevice*>(device->DeviceExtension);
    return ext && ext->magic == kTestDeviceMagic ? ext : nullptr;
}

// Must run before the IRP is completed or passed on, since it reads the current stack location and
// the status as it arrived.
void Record(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Seen seen;
    seen.service = ServiceOf(device->DriverObject);
    seen.device = device;
    seen.major = stack->MajorFunction;
    seen.minor = stack->MinorFunction;
    seen.statusOnArrival = irp->IoStatus.Status;
    seen.irql = KeGetCurrentIrql();
    // The power parameters share a union with those of other requests, so they are read only for
    // the two minors that fill in type and state.
    if (seen.major == IRP_MJ_POWER && (seen.minor == IRP_MN_SET_POWER || seen.minor == IRP_MN_QUERY_POWER))
    {
        seen.powerType = stack->Parameters.Power.Type;
        seen.powerState = stack->Parameters.Power.State;
    }
    if (seen.major == IRP_MJ_CREATE && stack->FileObject)
        seen.fileName.assign(stack->FileObject->FileName.Buffer,
                             stack->FileObject->FileName.Length / sizeof(WCHAR));
    World::Get().Record(seen);
}

// The IRP must not be touched after this call. The returned status is the one stored, so a
// dispatch routine can return it directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here, which hands the IRP back to
// the waiting ForwardAndWait.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits for the lower drivers to finish it; the caller completes it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    // The event lives in this stack frame, which works because the wait below has no timeout and
    // the frame outlasts the signal.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine is asked for on success, error and cancel alike; leaving one out could make the
    // wait below endless.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The final status is taken from the IRP, because the lower driver's return value may be just
    // STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Gives this driver's stack location to the lower one, so no completion routine can be set and the
// IRP is out of reach afterwards.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Runs straight from the dispatch routine or later through CompletePendingStart. The lower drivers
// start first; then the first start registers and enables the interface, while a restart finds the
// name already there and only enables it. A failed registration fails the START.
NTSTATUS FinishStart(TestDevice* device, PIRP irp)
{
    NTSTATUS status = ForwardAndWait(device->lower, irp);
    // Read at this point, so a held START follows the settings in force when it is finished, not
    // when it arrived.
    Behaviour behaviour = World::Get().For(ServiceOf(device->self->DriverObject));
    if (NT_SUCCESS(status) && behaviour.registerInterface && !device->interfaceName.Buffer)
    {
        status = IoRegisterDeviceInterface(device->pdo, &kTestInterface, nullptr, &device->interfaceName);
        if (NT_SUCCESS(status))
            status = IoSetDeviceInterfaceState(&device->interfaceName, TRUE);
    }
    else if (NT_SUCCESS(status) && device->interfaceName.Buffer)
        IoSetDeviceInterfaceState(&device->interfaceName, TRUE);
    return Complete(irp, status);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Record(device, irp);
    TestDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::u16string service = ServiceOf(device->DriverObject);
    Behaviour behaviour = World::Get().For(service);
    // A listed minor is completed here with its status and the lower drivers never see it. With
    // STATUS_DEVICE_BUSY for QUERY_REMOVE_DEVICE, for example, the driver vetoes the removal.
    auto failure = behaviour.failPnp.find(stack->MinorFunction);
    if (failure != behaviour.failPnp.end())
        return Complete(irp, failure->second);

    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        if (behaviour.pendStart)
        {
            // Marked before the pointer is published, because another thread may complete the IRP
            // as soon as it can see it.
            IoMarkIrpPending(irp);
            // Published whole: a test's thread watches for it to complete the START later.
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->pendingStart), irp);
            return STATUS_PENDING;
        }
        return FinishStart(ext, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // From now on DispatchOther refuses everything except cleanup and close.
        ext->surpriseRemoved = TRUE;
        if (ext->interfaceName.Buffer)
            IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
        // A driver that handles a PnP request sets success before passing it down; an untouched
        // status would read as not handled.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE:
    {
        if (behaviour.holdRemoveSeconds)
        {
            LARGE_INTEGER hold;
            // A negative interval is relative to now, so 2 waits two seconds from this point.
            hold.QuadPart = -behaviour.holdRemoveSeconds * sim::clock::kSecond;
            KeDelayExecutionThread(KernelMode, FALSE, &hold);
        }
        ext->removed = TRUE;
        if (ext->interfaceName.Buffer)
            RtlFreeUnicodeString(&ext->interfaceName);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The order matters: the request goes down while the device is still attached, then the
        // device is detached, and it is deleted last because ext lies inside it.
        NTSTATUS status = PassDown(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_CAPABILITIES:
    {
        // The lower drivers fill in the capabilities on the way, so they can be read only after
        // the request has come back.
        NTSTATUS status = ForwardAndWait(ext->lower, irp);
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        char line[128];
        // The power enums start with an unspecified value of 0, so subtracting 1 gives the usual
        // number: PowerDeviceD3 is 4 and prints as D3, and an unspecified state prints as -1.
        snprintf(line, sizeof(line), "%s caps S3=D%d wake=S%d/D%d", Narrow(service).c_str(),
                 (int)caps->DeviceState[PowerSystemSleeping3] - 1, (int)caps->SystemWake - 1,
                 (int)caps->DeviceWake - 1);
        World::Get().Event(line);
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    // The status is left as it arrived, so the sender can tell that this driver did not handle the
    // request.
    default:
        return PassDown(ext->lower, irp);
    }
}

// Runs when the device IRP requested by SystemIrpDone has finished. The context is the system IRP
// held there; it takes over the device IRP's status and its completion resumes.
void DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    PIRP systemIrp = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = ioStatus->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// The system IRP came back up: ask for the device state that goes with it, and finish the
// system IRP when that one is done (the usual function-driver pattern).
NTSTATUS SystemIrpDone(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    TestDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A system IRP that failed below asks for no device state.
    if (!NT_SUCCESS(irp->IoStatus.Status))
    {
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS; // let the completion go on up
    }
    POWER_STATE state;
    // Only S0 maps to D0; any other system state maps to D3.
    state.DeviceState =
        stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    // STATUS_PENDING is the success result and means DeviceIrpDone will run. Any other status
    // means it will not, so the system IRP has to be finished here.
    NTSTATUS status = PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, state, DeviceIrpDone, irp, nullptr);
    if (status != STATUS_PENDING)
    {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        return STATUS_SUCCESS; // let the completion go on up
    }
    // Holds the system IRP until DeviceIrpDone completes it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Record(device, irp);
    TestDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Behaviour behaviour = World::Get().For(ServiceOf(device->DriverObject));
    // A success value in failQueryPower means no failure is wanted. A failure value applies to
    // system and device queries alike, whereas failSystemSetPower below touches only system
    // requests.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(behaviour.failQueryPower))
    {
        PoStartNextPowerIrp(irp);
        return Complete(irp, behaviour.failQueryPower);
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState &&
        !NT_SUCCESS(behaviour.failSystemSetPower))
    {
        PoStartNextPowerIrp(irp);
        return Complete(irp, behaviour.failSystemSetPower);
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState &&
        behaviour.deviceIrps)
    {
        // Marked pending up front and answered with STATUS_PENDING whatever PoCallDriver returns,
        // since SystemIrpDone may hold the IRP. The completion routine therefore does not have to
        // pass on the pending mark.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemIrpDone, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(ext->lower, irp);
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    // Has to come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

// The replaced IRP_MJ_POWER entry: notes the request, then runs the driver's own routine.
NTSTATUS HookPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    char line[128];
    // System and device state share a union, so one field serves both. The enum value less 1 is
    // the number shown: PowerSystemSleeping3 is 4 and prints as S3, PowerDeviceD0 is 1 and prints
    // as D0.
    snprintf(line, sizeof(line), "hook %s %s %c%d", Narrow(ServiceOf(device->DriverObject)).c_str(),
             sim::pnp::MinorName(IRP_MJ_POWER, stack->MinorFunction),
             stack->Parameters.Power.Type == SystemPowerState ? 'S' : 'D',
             (int)stack->Parameters.Power.State.SystemState - 1);
    World::Get().Event(line);
    PDRIVER_DISPATCH saved;
    {
        // The lock covers only the lookup. The saved routine may request another power IRP that
        // comes back into this hook, and a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> guard(g_hookLock);
        saved = g_savedPower[device->DriverObject];
    }
    return saved(device, irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    Record(device, irp);
    TestDevice* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Handles opened earlier must still be closable after the device has gone, so these two come
    // before the removal check.
    if (stack->MajorFunction == IRP_MJ_CLEANUP || stack->MajorFunction == IRP_MJ_CLOSE)
        return Complete(irp, STATUS_SUCCESS);
    if (ext->surpriseRemoved || ext->removed)
        return Complete(irp, STATUS_DELETE_PENDING);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    std::u16string service = ServiceOf(driver);
    World::Get().Event("add " + Narrow(service));
    Behaviour behaviour = World::Get().For(service);
    // Fails before anything is created, so there is nothing to undo.
    if (!NT_SUCCESS(behaviour.addDevice))
        return behaviour.addDevice;
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name;
    // The name borrows the string in the local behaviour copy, which outlives the create call. An
    // empty fdoName yields an unnamed device.
    name.Buffer = const_cast<PWSTR>(behaviour.fdoName.c_str());
    name.Length = name.MaximumLength = (USHORT)(behaviour.fdoName.size() * sizeof(WCHAR));
    NTSTATUS status = IoCreateDevice(driver, sizeof(TestDevice), behaviour.fdoName.empty() ? nullptr : &name,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    TestDevice* ext = static_cast<TestDevice*>(device->DeviceExtension);
    ext->magic = kTestDeviceMagic;
    ext->self = device;
    ext->pdo = pdo;
    // The result is the device directly below, which is a filter rather than the PDO if one was
    // attached earlier.
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices made during driver entry; here the driver
    // must do it, or nothing could attach above or open the device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Remembers the blocks allocated for leakAtUnload; Unload leaves them allocated.
std::map<PDRIVER_OBJECT, PVOID> g_leaks;

void Unload(PDRIVER_OBJECT driver)
{
    World::Get().Event("unload " + Narrow(ServiceOf(driver)));
    // Dropping the entry keeps a later driver object at the same address from finding an old
    // routine.
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_savedPower.erase(driver);
}

// ----- The bus driver

BusDevice* BusExt(PDEVICE_OBJECT device)
{
    auto* ext = static_cast<BusDevice*>(device->DeviceExtension);
    return ext && ext->magic == kBusMagic ? ext : nullptr;
}

// Returns null for the bus FDO, which is how BusDispatch and BusExt's callers separate the two
// kinds of device.
ChildDevice* ChildExt(PDEVICE_OBJECT device)
{
    auto* ext = static_cast<ChildDevice*>(device->DeviceExtension);
    return ext && ext->magic == kChildMagic ? ext : nullptr;
}

// Returns paged pool text that passes to whoever sent the id query, or null if the allocation
// fails. A multi-string needs a second null to end the list: PNPBUS\CHILD1 has 13 characters and
// takes 14 units as a single string, 15 as a list.
PWSTR PoolText(const std::u16string& text, bool multi)
{
    size_t chars = text.size() + (multi ? 2 : 1);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), 'dIsB'));
    if (!buffer)
        return nullptr;
    // Zeroing first supplies the terminators, as the copy below moves only the characters.
    memset(buffer, 0, chars * sizeof(WCHAR));
    memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    return buffer;
}

// The child PDO is the bottom of its stack, so each request is completed here and none is
// forwarded. Minors without a case keep the status they arrived with.
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Record(device, irp);
    ChildDevice* child = ChildExt(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    std::u16string id = u"PNPBUS\\" + std::u16string(child->id);
    bool deleteAfter = false;
    switch (stack->MinorFunction)
    {
    case IRP_MN_QUERY_ID:
    {
        PWSTR text = nullptr;
        switch (stack->Parameters.QueryId.IdType)
        {
        case BusQueryDeviceID:
            text = PoolText(id, false);
            break;
        case BusQueryInstanceID:
            text = PoolText(u"1", false);
            break;
        case BusQueryHardwareIDs:
            text = PoolText(id, true);
            break;
        default:
            break;
        }
        // With an unsupported id type or a failed allocation, the arriving status stands.
        if (text)
        {
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
            status = STATUS_SUCCESS;
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES:
    {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // Size and version were set by the sender and would be lost when the whole structure is
        // assigned, so they are saved and put back.
        USHORT size = caps->Size, version = caps->Version;
        *caps = sim::pnp::DefaultCapabilities();
        caps->Size = size;
        caps->Version = version;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        // A child that the bus still reports keeps its PDO and can be started again; one already
        // dropped by BusRemoveChild is deleted.
        deleteAfter = !child->present;
        break;
    default:
        break;
    }
    // Information is passed on explicitly, because the default of 0 would wipe out the id text
    // stored above. The delete follows, so the device exists until its request is complete.
    Complete(irp, status, irp->IoStatus.Information);
    if (deleteAfter)
        IoDeleteDevice(device);
    return status;
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Record(device, irp);
    BusDevice* bus = BusExt(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
    {
        // The bus answers only for its children; other relation types are left to the lower
        // drivers.
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
            return PassDown(bus->lower, irp);
        KIRQL irql;
        KeAcquireSpinLock(&bus->lock, &irql);
        ULONG count = 0;
        for (PDEVICE_OBJECT child : bus->children)
            if (child)
                ++count;
        // Allocated while the spin lock is held, hence nonpaged pool. The structure already
        // contains one entry, so adding kMaxChildren more always leaves enough room.
        auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
            NonPagedPoolNx, sizeof(DEVICE_RELATIONS) + kMaxChildren * sizeof(PDEVICE_OBJECT), 'lRsB'));
        if (relations)
        {
            relations->Count = 0;
            for (PDEVICE_OBJECT child : bus->children)
                if (child)
                {
                    // Each reported PDO carries a reference, which the receiver of the list
                    // releases.
                    ObReferenceObject(child);
                    relations->Objects[relations->Count++] = child;
                }
        }
        // Released before the IRP is completed or sent on, so no other driver runs under this
        // lock.
        KeReleaseSpinLock(&bus->lock, irql);
        if (!relations)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(bus->lower, irp);
    }
    case IRP_MN_REMOVE_DEVICE:
    {
        // The bus goes: so do the children it still has.
        for (PDEVICE_OBJECT& child : bus->children)
            if (child)
            {
                // The manager has already removed these children, but ChildPnp kept their PDOs
                // because they were still present. This is where they are finally deleted.
                ChildExt(child)->present = FALSE;
                IoDeleteDevice(child);
                child = nullptr;
            }
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(bus->lower, irp);
        IoDetachDevice(bus->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_START_DEVICE:
    {
        // The devices below must be running before the bus reports that it has started.
        NTSTATUS status = ForwardAndWait(bus->lower, irp);
        return Complete(irp, status);
    }
    default:
        // This driver has no answer of its own to these four queries, so their status passes
        // through unchanged; the remaining minors are marked as handled.
        irp->IoStatus.Status = stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES ||
                                       stack->MinorFunction == IRP_MN_QUERY_PNP_DEVICE_STATE ||
                                       stack->MinorFunction == IRP_MN_QUERY_ID ||
                                       stack->MinorFunction == IRP_MN_QUERY_DEVICE_TEXT
                                   ? irp->IoStatus.Status
                                   : STATUS_SUCCESS;
        return PassDown(bus->lower, irp);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp)
{
    Record(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    // The FDO forwards the request. A child PDO has nothing below it, so it falls through and
    // completes the request itself, with success for set and query.
    if (BusDevice* bus = BusExt(device))
    {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(bus->lower, irp);
    }
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        status = STATUS_SUCCESS;
    return Complete(irp, status);
}

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    if (ChildExt(device))
        return ChildPnp(device, irp);
    return BusPnp(device, irp);
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    World::Get().Event("add pnpbus");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BusDevice), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    BusDevice* bus = static_cast<BusDevice*>(device->DeviceExtension);
    bus->magic = kBusMagic;
    bus->self = device;
    bus->pdo = pdo;
    // The lock must be ready before the device can receive a relations query.
    KeInitializeSpinLock(&bus->lock);
    bus->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void BusUnload(PDRIVER_OBJECT)
{
    World::Get().Event("unload pnpbus");
}

} // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    std::u16string service = ServiceOf(driver);
    World::Get().Event("entry " + Narrow(service) + " " +
                       Narrow(std::u16string(registryPath->Buffer, registryPath->Length / sizeof(WCHAR))));
    // Fills the whole table first, so the specific entries below must come after this loop.
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    Behaviour behaviour = World::Get().For(service);
    if (behaviour.hookPower)
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        // Saved before the entry is replaced; in the other order the hook would find and call
        // itself.
        g_savedPower[driver] = driver->MajorFunction[IRP_MJ_POWER];
        driver->MajorFunction[IRP_MJ_POWER] = HookPower;
    }
    if (behaviour.leakAtUnload)
        g_leaks[driver] = ExAllocatePoolWithTag(NonPagedPoolNx, 48, kLeakTag);
    return STATUS_SUCCESS;
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    World::Get().Event("entry pnpbus");
    // Only these two entries are replaced; the other major functions keep what the table held on
    // entry.
    driver->MajorFunction[IRP_MJ_PNP] = BusDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

// Call only once the START has been published in pendingStart, since the IRP is used without a
// null check. The exchange takes and clears the pointer in one step, so two callers cannot finish
// the same IRP.
void CompletePendingStart(PDEVICE_OBJECT device)
{
    TestDevice* ext = Ext(device);
    PIRP irp =
        static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->pendingStart), nullptr));
    FinishStart(ext, irp);
}

// Compares service names with NamesEqual and returns the first match in the order Stack gives, or
// null if no device of that service is in the stack.
PDEVICE_OBJECT DeviceOf(sim::pnp::Node node, const std::u16string& service)
{
    for (PDEVICE_OBJECT device : sim::pnp::Stack(node))
        if (sim::registry::NamesEqual(ServiceOf(device->DriverObject), service))
            return device;
    return nullptr;
}

void BusAddChild(PDEVICE_OBJECT busFdo, const std::u16string& deviceId)
{
    BusDevice* bus = BusExt(busFdo);
    PDEVICE_OBJECT child = nullptr;
    {
        sim::verifier::DriverScope scope(busFdo->DriverObject);
        NTSTATUS status = IoCreateDevice(busFdo->DriverObject, sizeof(ChildDevice), nullptr,
                                         FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
        // ASSERT_EQ leaves only this helper, so after a failure the calling test carries on.
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    ChildDevice* ext = static_cast<ChildDevice*>(child->DeviceExtension);
    ext->magic = kChildMagic;
    ext->self = child;
    ext->busFdo = busFdo;
    ext->present = TRUE;
    // Copies at most 31 characters; the terminator comes from the zeroed extension.
    memcpy(ext->id, deviceId.c_str(), std::min<size_t>(deviceId.size(), kChildIdChars - 1) * sizeof(WCHAR));
    child->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    KIRQL irql;
    KeAcquireSpinLock(&bus->lock, &irql);
    // The first free slot is taken, and slot order is the order of the relations list, so CHILD1
    // added before CHILD2 is also reported first.
    for (PDEVICE_OBJECT& slot : bus->children)
        if (!slot)
        {
            slot = child;
            break;
        }
    KeReleaseSpinLock(&bus->lock, irql);
    // Takes the bus PDO, not the FDO, and comes after the slot is filled and the lock released, so
    // the query it causes sees the new child.
    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    // On return the manager has queried the bus and dealt with the new child.
    sim::pnp::WaitIdle();
}

void BusRemoveChild(PDEVICE_OBJECT busFdo, const std::u16string& deviceId)
{
    BusDevice* bus = BusExt(busFdo);
    KIRQL irql;
    KeAcquireSpinLock(&bus->lock, &irql);
    for (PDEVICE_OBJECT& slot : bus->children)
        if (slot && deviceId == ChildExt(slot)->id)
        {
            // The PDO is only marked and dropped from the list. Finding it missing, the manager
            // sends the removal, and ChildPnp then deletes it.
            ChildExt(slot)->present = FALSE;
            slot = nullptr;
        }
    KeReleaseSpinLock(&bus->lock, irql);
    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    sim::pnp::WaitIdle();
}

// Lists the minors in the order they were recorded. The service name must match exactly here,
// unlike in DeviceOf.
std::vector<std::string> PnpSeenBy(const std::u16string& service)
{
    std::vector<std::string> names;
    for (const Seen& seen : World::Get().SeenRequests())
        if (seen.major == IRP_MJ_PNP && seen.service == service)
            names.push_back(sim::pnp::MinorName(IRP_MJ_PNP, seen.minor));
    return names;
}

std::vector<std::string> PnpSeen()
{
    std::vector<std::string> names;
    for (const Seen& seen : World::Get().SeenRequests())
        if (seen.major == IRP_MJ_PNP)
            names.push_back(Narrow(seen.service) + " " + sim::pnp::MinorName(IRP_MJ_PNP, seen.minor));
    return names;
}

} // namespace pnptest
