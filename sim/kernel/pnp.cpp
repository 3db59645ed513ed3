// The PnP manager: the device tree, the root bus, driver loading and unloading, and the PnP IRPs
// in the order the system sends them. All tree work runs on one machine thread, the PnP worker,
// which sends one IRP at a time and waits for it; callers queue work and wait for it to finish.
#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "io_internal.h"
#include "kernel.h"
#include "ob_internal.h"
#include "pnp_internal.h"
#include "po.h"
#include "pool.h"
#include "registry.h"
#include "sched.h"
#include "verifier.h"

using sim::verifier::Report;
using sim::verifier::Rule;

namespace sim::pnp
{

namespace
{

constexpr ULONG kRelationsTag = pool::MakeTag("PnpR");
constexpr ULONG kIdTag = pool::MakeTag("PnpD");

// One PDO of the root bus: the HTREE root itself or a root-enumerated device.
struct RootPdo
{
    // Held without a reference of its own. The device stays alive through the device node's
    // reference and until RootDispatchPnp or PnpShutdown deletes it.
    PDEVICE_OBJECT pdo = nullptr;
    bool isTreeRoot = false;
    DeviceDescription description;
    bool present = true;     // guarded by the manager's lock
    bool started = false;    // between START and REMOVE or SURPRISE_REMOVAL; the manager's lock
    PIRP waitWake = nullptr; // guarded by the manager's lock
};

// The extension of every device the root bus creates.
struct RootPdoExtension
{
    // Points into a record owned by Manager::rootPdos. That list is emptied at boot and at
    // shutdown but not on unplug, so the pointer still works while the IRPs of a removed device
    // are answered.
    RootPdo* self;
};

// A request with done set may capture the caller's locals by reference, because RunOnWorker blocks
// until fn has run. A request without it outlives the caller's frame and has to capture by value,
// as IoInvalidateDeviceRelations does with its node.
struct WorkRequest
{
    std::function<void()> fn;
    PKEVENT done = nullptr; // signalled once fn has run; nullptr when nobody waits
};

// Lower-cases ASCII letters and leaves everything else alone: "MyDrv" becomes "mydrv", while an
// accented capital stays as it is. The result is the key of images, loaded and installs, so a name
// has to pass through here both when it is stored and when it is looked up.
std::u16string Fold(std::u16string_view text)
{
    std::u16string folded(text);
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z')
            c = (char16_t)(c - u'A' + u'a');
    return folded;
}

// The state has three locks: lock for the tree and the drivers, logLock for the IRP log, queueLock
// for the work queue. They are std::mutex and not recursive, so GetState, SetState, Fail and
// Unused must not be called with lock held. No IRP may be sent with it held either, since the root
// bus's dispatch routines take the same lock.
struct Manager
{
    std::mutex lock; // ManagerLock()
    // Owns the nodes. A removed node stays here in state Deleted until the next boot or shutdown,
    // which is why a Node handle that a caller kept can still be asked for its state or path after
    // the device is gone.
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    DeviceNode* root = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    // Owns the records that the device extensions point to. An unplugged device leaves
    // rootChildren, but its record stays here.
    std::vector<std::unique_ptr<RootPdo>> rootPdos;
    std::vector<RootPdo*> rootChildren; // present root devices, in plug order

    std::map<std::u16string, PDRIVER_INITIALIZE> images; // by folded service name
    std::map<std::u16string, PDRIVER_OBJECT> loaded;     // by folded service name
    // Drivers that UnloadDriver found still in use. UnloadUnused tries them again after each
    // removal, whatever unloadWhenUnused says.
    std::set<PDRIVER_OBJECT> unloadPending;
    std::set<PDRIVER_OBJECT> pnpUsed; // AddDevice was called for these
    // References on each loaded driver object that are not its devices' (see Unused).
    std::map<PDRIVER_OBJECT, LONG_PTR> baseReferences;
    // Concerns the drivers in pnpUsed. One that was loaded by hand and has had no AddDevice call
    // stays loaded until it is unloaded by name or at shutdown.
    bool unloadWhenUnused = true;
    std::vector<std::pair<std::u16string, DriverInstall>> installs; // folded id -> install
    // In the units KeSetTimer takes; SetIrpWatchdog converts from seconds.
    LONGLONG watchdogUnits = 120 * clock::kSecond;

    std::mutex logLock;
    std::vector<IrpRecord> log;
    // Goes on counting when ClearIrpLog empties the log, so records taken before and after a clear
    // have different numbers. PnpBoot sets it back to 1.
    ULONG64 nextSequence = 1;

    std::mutex queueLock;
    std::deque<WorkRequest> queue;
    KEVENT queueEvent;
    bool stopping = false;
    PKTHREAD worker = nullptr;
    // Set by PnpBoot and cleared by PnpShutdown, so that a shutdown without a boot, or a second
    // one, does nothing.
    bool running = false;
};

Manager& M()
{
    static Manager manager;
    return manager;
}

// Tells the root bus's own devices from all others by their driver object. Only such a device has
// a RootPdoExtension, so the driver has to be compared before the extension is cast. The result is
// nullptr for a device of any other driver.
RootPdo* RootOf(PDEVICE_OBJECT device)
{
    if (!device || device->DriverObject != M().driver || !device->DeviceExtension)
        return nullptr;
    return static_cast<RootPdoExtension*>(device->DeviceExtension)->self;
}

bool OnWorker()
{
    return M().worker && sched::CurrentThread() == M().worker;
}

// The request is in the queue before the event is set, so a worker that wakes finds it. The event
// is set after queueLock is dropped, so the worker does not wake just to block on that lock.
void Enqueue(WorkRequest request)
{
    {
        std::lock_guard<std::mutex> guard(M().queueLock);
        M().queue.push_back(std::move(request));
    }
    KeSetEvent(&M().queueEvent, IO_NO_INCREMENT, FALSE);
}

// The PnP worker: runs queued work in order until the manager stops.
void WorkerBody()
{
    for (;;)
    {
        KeWaitForSingleObject(&M().queueEvent, Executive, KernelMode, FALSE, nullptr);
        // queueEvent is a synchronization event, so several sets before the worker wakes leave a
        // single signal. With three requests queued in that time there is one wake-up, and this
        // loop has to run all three; taking one request per wake-up would strand the other two.
        for (;;)
        {
            WorkRequest request;
            {
                std::lock_guard<std::mutex> guard(M().queueLock);
                if (M().queue.empty())
                    break;
                request = std::move(M().queue.front());
                M().queue.pop_front();
            }
            // Runs with no lock held, because the work sends IRPs into drivers, and these may
            // queue more work through IoInvalidateDeviceRelations.
            request.fn();
            if (request.done)
                KeSetEvent(request.done, IO_NO_INCREMENT, FALSE);
        }
        std::lock_guard<std::mutex> guard(M().queueLock);
        // The worker stops on an empty queue and not on the flag alone, so that work queued just
        // before the stop still runs and its waiter is released. A request that slips in after the
        // inner loop has set the event again, and the next wait returns at once.
        if (M().stopping && M().queue.empty())
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Strings returned by PnP IRPs

std::u16string TakeString(ULONG_PTR information)
{
    // Takes over the pool buffer a driver put into IoStatus.Information: the text is copied and
    // the buffer freed, so a given answer may be passed here once. Zero gives an empty string.
    auto* text = reinterpret_cast<PWSTR>(information);
    if (!text)
        return {};
    std::u16string result(text);
    ExFreePool(text);
    return result;
}

std::vector<std::u16string> TakeMultiString(ULONG_PTR information)
{
    auto* text = reinterpret_cast<PWSTR>(information);
    std::vector<std::u16string> result;
    if (!text)
        return result;
    // Steps over each string and its terminator until it meets an empty string. For "A", "BC"
    // stored as A 0 B C 0 0, p moves by 2 to the B, then by 3 to the last 0, and the loop ends.
    for (PWSTR p = text; *p;)
    {
        std::u16string one(p);
        p += one.size() + 1;
        result.push_back(std::move(one));
    }
    ExFreePool(text);
    return result;
}

// A pool copy of text (one string, or a list ending with an empty string), for QUERY_ID answers.
PWSTR PoolString(const std::vector<std::u16string>& strings, bool multi)
{
    // A list needs each string with its terminator plus one closing null: "AB" and "C" take 1 + 3
    // + 2 = 6 characters, stored as A B 0 C 0 0. A single string drops the closing null, so "AB"
    // alone takes 3.
    size_t chars = 1;
    for (const auto& s : strings)
        chars += s.size() + 1;
    if (!multi)
        chars = (strings.empty() ? 0 : strings[0].size()) + 1;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kIdTag));
    if (!buffer)
        return nullptr;
    PWSTR p = buffer;
    for (const auto& s : strings)
    {
        memcpy(p, s.data(), s.size() * sizeof(WCHAR));
        p += s.size();
        *p++ = 0;
        if (!multi)
            break;
    }
    // The closing null of a list, or the whole content when there are no strings. After a single
    // string the buffer is already full, and one more null would land past its end.
    if (multi || strings.empty())
        *p = 0;
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// The root bus driver: the HTREE root PDO and the root-enumerated PDOs

NTSTATUS ConfiguredStatus(const std::map<UCHAR, NTSTATUS>& table, UCHAR minor, NTSTATUS otherwise)
{
    // Lets a device description override the outcome of one minor function; a minor that is not in
    // the table gets the caller's default.
    auto found = table.find(minor);
    return found == table.end() ? otherwise : found->second;
}

// Takes the root device's pending WAIT_WAKE, if its cancel routine has not claimed it.
PIRP TakeWaitWake(RootPdo* self)
{
    PIRP irp;
    {
        // The slot is emptied under the lock, so two callers cannot take the same IRP. Whether the
        // IRP may then be completed is settled by IoSetCancelRoutine: it swaps atomically, and a
        // non-null old routine means that cancellation has not started and can no longer start its
        // routine.
        std::lock_guard<std::mutex> guard(M().lock);
        irp = self->waitWake;
        self->waitWake = nullptr;
    }
    if (irp && !IoSetCancelRoutine(irp, nullptr))
        return nullptr; // IoCancelIrp got there first: the cancel routine completes it
    return irp;
}

// Ends the wait when the device goes away; without a pending IRP it does nothing. It takes the
// manager's lock through TakeWaitWake, so callers must not hold that lock.
void CompleteWaitWake(RootPdo* self, NTSTATUS status)
{
    if (PIRP irp = TakeWaitWake(self))
    {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Cancel routine of a pending WAIT_WAKE; called with the cancel spin lock held.
void RootWaitWakeCancel(PDEVICE_OBJECT device, PIRP irp)
{
    // IoCancelIrp acquired this lock and saved the previous IRQL in the IRP. It has to be released
    // with that value, and before the manager's lock is taken or the IRP completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (RootPdo* self = RootOf(device))
    {
        std::lock_guard<std::mutex> guard(M().lock);
        // The slot may already be empty, because TakeWaitWake clears it before it loses the race
        // for the IRP, and a newer WAIT_WAKE may have moved in since. Comparing keeps this routine
        // from forgetting that newer IRP.
        if (self->waitWake == irp)
            self->waitWake = nullptr;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Builds the tree root's answer to BusRelations. The present children are copied under the lock;
// the allocation and the references follow outside it. The result, with one reference for each
// listed PDO, belongs to whoever receives the IRP's answer, here EnumerateChildren.
PDEVICE_RELATIONS RootBusRelations()
{
    std::vector<PDEVICE_OBJECT> present;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        for (RootPdo* child : M().rootChildren)
            if (child->present)
                present.push_back(child->pdo);
    }
    // The structure already declares one array element, so the size is counted from the offset of
    // Objects. With 8-byte pointers and an offset of 8, three children take 8 + 24 = 32 bytes. An
    // empty list still gets room for one entry, which keeps the allocation at least as large as
    // the structure.
    size_t size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) +
                  std::max<size_t>(present.size(), 1) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kRelationsTag));
    if (!relations)
        return nullptr;
    relations->Count = (ULONG)present.size();
    for (size_t i = 0; i < present.size(); ++i)
    {
        ObReferenceObject(present[i]);
        relations->Objects[i] = present[i];
    }
    return relations;
}

// IRP_MJ_PNP of the root bus's PDOs: answers from the device's description, completes with the
// description's status for the minor (success by default), and leaves the status of IRPs it does
// not handle as it found it.
NTSTATUS RootDispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    RootPdo* self = RootOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR minor = stack->MinorFunction;
    // SendIrpAndWait presets STATUS_NOT_SUPPORTED, so a minor that neither this switch nor a
    // driver above answers comes back to the manager with that status.
    NTSTATUS status = irp->IoStatus.Status;
    const DeviceDescription& description = self->description;
    bool deleteAfterCompletion = false;

    switch (minor)
    {
    case IRP_MN_START_DEVICE:
    {
        status = ConfiguredStatus(description.pnpStatus, minor, STATUS_SUCCESS);
        std::lock_guard<std::mutex> guard(M().lock);
        // A start that the description makes fail leaves the device not started, and
        // RootDispatchOther then answers its requests with STATUS_NO_SUCH_DEVICE.
        self->started = NT_SUCCESS(status);
        break;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = ConfiguredStatus(description.pnpStatus, minor, STATUS_SUCCESS);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    {
        // Has to come before the guard below: it takes the same lock, and the mutex is not
        // recursive. It also completes an IRP, which may run other drivers' completion routines.
        CompleteWaitWake(self, STATUS_NO_SUCH_DEVICE);
        status = ConfiguredStatus(description.pnpStatus, minor, STATUS_SUCCESS);
        std::lock_guard<std::mutex> guard(M().lock);
        self->started = false;
        break;
    }
    case IRP_MN_REMOVE_DEVICE:
    {
        CompleteWaitWake(self, STATUS_NO_SUCH_DEVICE);
        std::lock_guard<std::mutex> guard(M().lock);
        self->started = false;
        // REMOVE alone does not end a root device. After RemoveDevice the hardware is still
        // plugged in, so the PDO stays and StartDevice can build a new stack on it. Only an
        // unplugged device, whose present flag was cleared before the IRP was sent, deletes its
        // PDO, and the tree root leaves that to PnpShutdown.
        deleteAfterCompletion = !self->present && !self->isTreeRoot;
        // The description has no say here, unlike for the other minors: a driver may not fail
        // REMOVE.
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES:
    {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The caller fills in Version and Size before sending, as BlankCapabilities does. A
        // structure smaller than the one copied below would be overrun, so it is refused.
        if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The assignment below replaces the whole structure, including these two fields. They
        // describe the caller's buffer and not the device, so they are put back afterwards.
        USHORT size = caps->Size;
        USHORT version = caps->Version;
        *caps = description.capabilities;
        caps->Size = size;
        caps->Version = version;
        status = ConfiguredStatus(description.pnpStatus, minor, STATUS_SUCCESS);
        break;
    }
    case IRP_MN_QUERY_ID:
    {
        std::vector<std::u16string> strings;
        bool multi = false;
        // Together with the instance id this gives the path the manager files the device under:
        // deviceId "FOO" and instanceId "1" become ROOT\FOO\1. PlugRootDevice builds the same path
        // to look for a duplicate, so the two have to agree.
        std::u16string enumerator = self->isTreeRoot ? u"HTREE" : u"ROOT";
        switch (stack->Parameters.QueryId.IdType)
        {
        case BusQueryDeviceID:
            strings = {enumerator + u"\\" +
                       (self->isTreeRoot ? std::u16string(u"ROOT") : description.deviceId)};
            break;
        case BusQueryInstanceID:
            strings = {self->isTreeRoot ? std::u16string(u"0") : description.instanceId};
            break;
        case BusQueryHardwareIDs:
            multi = true;
            strings = description.hardwareIds;
            // A device described without hardware ids still gets one to match an install against,
            // its own device id, such as ROOT\FOO.
            if (strings.empty())
                strings = {enumerator + u"\\" + description.deviceId};
            break;
        case BusQueryCompatibleIDs:
            multi = true;
            strings = description.compatibleIds;
            if (strings.empty())
                goto done; // nothing to say: the status stays as it was
            break;
        default:
            goto done;
        }
        if (PWSTR text = PoolString(strings, multi))
        {
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
            status = STATUS_SUCCESS;
        }
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
    {
        std::optional<std::u16string> text;
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription &&
            !description.deviceDescription.empty())
            text = description.deviceDescription;
        else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation)
            text = description.locationInformation;
        // With no text the status stays as it came in, so QueryText sees a failure unless a driver
        // above answered, and returns nothing rather than an empty string.
        if (!text)
            break;
        if (PWSTR copy = PoolString({*text}, false))
        {
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
            status = STATUS_SUCCESS;
        }
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
        {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
            if (!relations)
            {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            // The receiver of a relations list drops one reference for each entry, so the device
            // references itself here. The structure's built-in element is enough for the one
            // entry.
            ObReferenceObject(device);
            relations->Count = 1;
            relations->Objects[0] = device;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        else if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && self->isTreeRoot)
        {
            // Only the tree root has children to report at this level. For any other root device
            // the status is left alone, so that the list a bus driver higher in the stack has
            // already stored gets through.
            PDEVICE_RELATIONS relations = RootBusRelations();
            if (!relations)
            {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
done:
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // IoDeleteDevice comes last because the IRP has to be completed while its device still exists.
    // The references SendRemove holds on the stack keep the memory until the drivers above have
    // detached.
    if (deleteAfterCompletion)
        IoDeleteDevice(device);
    return status;
}

// IRP_MJ_POWER of the root bus's PDOs: records device states, keeps WAIT_WAKE pending until the
// device wakes the system (SignalWake), is removed, or the IRP is cancelled.
NTSTATUS RootDispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    RootPdo* self = RootOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR minor = stack->MinorFunction;
    NTSTATUS status = irp->IoStatus.Status;
    const DeviceDescription& description = self->description;

    switch (minor)
    {
    case IRP_MN_SET_POWER:
        status = ConfiguredStatus(description.powerStatus, minor, STATUS_SUCCESS);
        if (NT_SUCCESS(status) && stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        break;
    case IRP_MN_QUERY_POWER:
        status = ConfiguredStatus(description.powerStatus, minor, STATUS_SUCCESS);
        break;
    case IRP_MN_WAIT_WAKE:
    {
        const DEVICE_CAPABILITIES& caps = description.capabilities;
        // A device that names no system state or no device state it can wake from refuses the IRP
        // at once instead of holding it for a wake that cannot come.
        if (caps.SystemWake == PowerSystemUnspecified || caps.DeviceWake == PowerDeviceUnspecified)
        {
            status = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        // A configured status completes the IRP immediately; without one it stays pending, which
        // is the normal course for WAIT_WAKE.
        auto configured = description.powerStatus.find(minor);
        if (configured != description.powerStatus.end())
        {
            status = configured->second;
            break;
        }
        {
            std::lock_guard<std::mutex> guard(M().lock);
            // One WAIT_WAKE may be pending per device: a second one gets STATUS_DEVICE_BUSY. An
            // unplugged device gets STATUS_NO_SUCH_DEVICE even if its slot is free. The check and
            // the store share one lock scope, so two IRPs cannot both find the slot empty.
            if (self->waitWake || !self->present)
            {
                status = self->present ? STATUS_DEVICE_BUSY : STATUS_NO_SUCH_DEVICE;
                break;
            }
            self->waitWake = irp;
        }
        // Marked while the IRP is surely still owned here: once a cancel routine is set, another
        // thread may complete it.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, RootWaitWakeCancel);
        // IoCancelIrp calls the routine that is set at that moment, so an IRP cancelled before the
        // line above would wait for ever. Getting the routine back means nobody else will complete
        // the IRP, and it is done here. A null result means RootWaitWakeCancel has it.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
        {
            {
                std::lock_guard<std::mutex> guard(M().lock);
                self->waitWake = nullptr;
            }
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Returned even when the IRP was just completed as cancelled: it has been marked pending,
        // and the dispatch status has to agree with that mark.
        return STATUS_PENDING;
    }
    default:
        break;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Every other request that reaches a root PDO: nothing above it took it, so the device has no
// function driver to answer (never started, or removed). Cleanup and close always succeed, so a
// handle left open on a removed device can still be closed.
NTSTATUS RootDispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    RootPdo* self = RootOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    bool started;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        // Decides between two refusals. A started device that nobody above handled the request for
        // gives STATUS_INVALID_DEVICE_REQUEST; one that is not started, or is unplugged, gives
        // STATUS_NO_SUCH_DEVICE.
        started = self->started && self->present;
    }
    if (stack->MajorFunction == IRP_MJ_CLEANUP || stack->MajorFunction == IRP_MJ_CLOSE)
        status = STATUS_SUCCESS;
    else
        status = started ? STATUS_INVALID_DEVICE_REQUEST : STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A new PDO of the root bus, named "\Device\NNNNNNNN" by the I/O manager as PDOs are.
RootPdo* CreateRootPdo(const DeviceDescription& description, bool treeRoot)
{
    auto record = std::make_unique<RootPdo>();
    record->isTreeRoot = treeRoot;
    record->description = description;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status;
    {
        verifier::DriverScope scope(M().driver);
        status = IoCreateDevice(M().driver, sizeof(RootPdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    }
    if (!NT_SUCCESS(status))
        return nullptr;
    record->pdo = pdo;
    // The dispatch routines find their record through this pointer, so it has to be set before the
    // device is listed in rootChildren, from where the manager starts sending it IRPs.
    static_cast<RootPdoExtension*>(pdo->DeviceExtension)->self = record.get();
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // IoCreateDevice leaves this flag set on a device created outside DriverEntry, and other
    // drivers cannot attach to the device until its creator clears it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    RootPdo* result = record.get();
    std::lock_guard<std::mutex> guard(M().lock);
    M().rootPdos.push_back(std::move(record));
    // The tree root is the bus itself. Listing it here would make it report itself as its own
    // child.
    if (!treeRoot)
        M().rootChildren.push_back(result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The IRP log

size_t AppendRecord(IrpRecord record)
{
    // The number is given out under the same lock as the append, so sequence numbers rise in log
    // order. The returned index is what CompleteIrpRecord later uses to fill in the status.
    std::lock_guard<std::mutex> guard(M().logLock);
    record.sequence = M().nextSequence++;
    M().log.push_back(record);
    return M().log.size() - 1;
}

// An IRP the manager waits for that a driver holds too long.
struct Watchdog
{
    PIRP irp;
    PDEVICE_OBJECT device;
    UCHAR major;
    UCHAR minor;
    LONGLONG limit;
};

void WatchdogExpired(PKDPC, PVOID context, PVOID, PVOID)
{
    // Runs as a DPC and only reports. The IRP is neither cancelled nor abandoned, and
    // SendIrpAndWait goes on waiting for it. The context lives on that function's stack.
    auto* dog = static_cast<Watchdog*>(context);
    Report(Rule::ContractViolation, dog->irp, "%s %s sent to %s not completed within %lld s",
           dog->major == IRP_MJ_PNP ? "IRP_MJ_PNP" : "IRP_MJ_POWER", MinorName(dog->major, dog->minor),
           registry::Narrow(io::DeviceName(dog->device)).c_str(), (long long)(dog->limit / clock::kSecond));
}

// Stops the completion here, which leaves the IRP with its sender: SendIrpAndWait reads the status
// from it after the wait and then frees it. Any other return value would let the I/O manager
// finish the IRP while the sender still uses it.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// Nodes

DeviceNode* NewNode(DeviceNode* parent, PDEVICE_OBJECT pdo)
{
    auto node = std::make_unique<DeviceNode>();
    node->parent = parent;
    node->pdo = pdo;
    DeviceNode* result = node.get();
    // From here on io::DeviceNode finds the node from its PDO. The node takes over one reference
    // the caller already holds on the PDO, and MarkDeleted drops it; NewNode itself adds none.
    io::SetDeviceNode(pdo, result);
    std::lock_guard<std::mutex> guard(M().lock);
    M().nodes.push_back(std::move(node));
    if (parent)
        parent->children.push_back(result);
    return result;
}

void SetState(DeviceNode* node, NodeState state)
{
    std::lock_guard<std::mutex> guard(M().lock);
    node->state = state;
}

NodeState GetState(DeviceNode* node)
{
    std::lock_guard<std::mutex> guard(M().lock);
    return node->state;
}

// Sets the state and the reason together, so that a reader under the lock does not see one without
// the other. BringUp clears the problem when the device is tried again.
void Fail(DeviceNode* node, NTSTATUS problem)
{
    std::lock_guard<std::mutex> guard(M().lock);
    node->state = NodeState::Failed;
    node->problem = problem;
}

// Nodes of the subtree below and including node that are not deleted, children before parents.
void PostOrder(DeviceNode* node, std::vector<DeviceNode*>& out)
{
    // The list is copied because GetState and the recursion both take the lock. If A has children
    // B and C, and B has a child D, the order is D, B, C, A. The starting node is appended
    // whatever its state.
    std::vector<DeviceNode*> children;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        children = node->children;
    }
    for (DeviceNode* child : children)
        if (GetState(child) != NodeState::Deleted)
            PostOrder(child, out);
    out.push_back(node);
}

// Whether drivers sit on the node's stack now (AddDevice done and no REMOVE since).
bool HasDrivers(NodeState state)
{
    switch (state)
    {
    case NodeState::DriversAdded:
    case NodeState::Started:
    case NodeState::QueryStopped:
    case NodeState::Stopped:
    case NodeState::QueryRemoved:
    case NodeState::SurpriseRemoved:
        return true;
    default:
        return false;
    }
}

// Narrower than HasDrivers: a node whose drivers were added but not yet started has nothing to
// surprise-remove, and one already surprise-removed must not get the IRP twice.
bool IsRunning(NodeState state)
{
    return state == NodeState::Started || state == NodeState::QueryStopped ||
           state == NodeState::QueryRemoved || state == NodeState::Stopped;
}

// Sends a PnP IRP to the top of the node's stack and waits for it. The node must still have its
// PDO, so it must not be deleted. The reference on the top device keeps it alive to the end even
// when the IRP is a REMOVE that makes its driver delete it. detail goes into the log only.
IO_STATUS_BLOCK SendToStack(DeviceNode* node, UCHAR minor,
                            const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG detail = 0,
                            bool watchdog = false)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    IrpRecord record;
    record.origin = IrpOrigin::PnpManager;
    record.pdo = node->pdo;
    record.detail = detail;
    IO_STATUS_BLOCK result = SendIrpAndWait(top, IRP_MJ_PNP, minor, setup, record, watchdog);
    ObDereferenceObject(top);
    return result;
}

NTSTATUS SendSimple(DeviceNode* node, UCHAR minor, bool watchdog = false)
{
    return SendToStack(node, minor, {}, 0, watchdog).Status;
}

// With multi set, the list goes there and a success is shown by an empty string; otherwise the
// string itself is returned. On failure the result is empty and *multi is untouched. A driver that
// reports success without a buffer counts as not having answered.
std::optional<std::u16string> QueryId(DeviceNode* node, BUS_QUERY_ID_TYPE type,
                                      std::vector<std::u16string>* multi)
{
    IO_STATUS_BLOCK result = SendToStack(
        node, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION stack) { stack->Parameters.QueryId.IdType = type; },
        (ULONG)type);
    if (!NT_SUCCESS(result.Status) || !result.Information)
        return std::nullopt;
    if (multi)
    {
        *multi = TakeMultiString(result.Information);
        return std::u16string();
    }
    return TakeString(result.Information);
}

std::optional<std::u16string> QueryText(DeviceNode* node, DEVICE_TEXT_TYPE type)
{
    IO_STATUS_BLOCK result = SendToStack(
        node, IRP_MN_QUERY_DEVICE_TEXT,
        [type](PIO_STACK_LOCATION stack)
        {
            stack->Parameters.QueryDeviceText.DeviceTextType = type;
            stack->Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        (ULONG)type);
    if (!NT_SUCCESS(result.Status) || !result.Information)
        return std::nullopt;
    return TakeString(result.Information);
}

// The sender of QUERY_CAPABILITIES has to initialise the structure, because drivers check Size and
// Version and fill in only what they know. Address and UINumber start as all ones, the convention
// for unknown, as zero could be a real value.
DEVICE_CAPABILITIES BlankCapabilities()
{
    DEVICE_CAPABILITIES caps;
    memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    return caps;
}

// The IRP points to a local, which is fine because the send waits for completion. The node is
// updated on success only, yet the structure is returned either way; after a failure it normally
// still holds the blank values, and IdentifyNode stores those.
DEVICE_CAPABILITIES QueryCapabilities(DeviceNode* node)
{
    DEVICE_CAPABILITIES caps = BlankCapabilities();
    NTSTATUS status = SendToStack(node, IRP_MN_QUERY_CAPABILITIES,
                                  [&caps](PIO_STACK_LOCATION stack)
                                  { stack->Parameters.DeviceCapabilities.Capabilities = &caps; })
                          .Status;
    if (NT_SUCCESS(status))
    {
        std::lock_guard<std::mutex> guard(M().lock);
        node->capabilities = caps;
    }
    return caps;
}

// Skips deleted nodes, which stay in the list and would otherwise block a path from being used
// again, and nodes not yet identified, whose path is empty. except lets a node look for others
// with its own path. The pointer stays valid after the lock is dropped because nodes are not
// erased while the machine runs.
DeviceNode* FindLiveNode(std::u16string_view instancePath, DeviceNode* except)
{
    std::lock_guard<std::mutex> guard(M().lock);
    for (const auto& node : M().nodes)
        if (node.get() != except && node->state != NodeState::Deleted && !node->instancePath.empty() &&
            registry::NamesEqual(node->instancePath, instancePath))
            return node.get();
    return nullptr;
}

// What the system learns about a new PDO before it installs it: ids, capabilities, text.
bool IdentifyNode(DeviceNode* node)
{
    // The device id is the one answer a device cannot do without. The other queries may fail and
    // leave their field empty or at a default.
    std::optional<std::u16string> deviceId = QueryId(node, BusQueryDeviceID, nullptr);
    if (!deviceId || deviceId->empty())
    {
        Fail(node, STATUS_INVALID_DEVICE_REQUEST);
        return false;
    }
    std::optional<std::u16string> instanceId = QueryId(node, BusQueryInstanceID, nullptr);
    DEVICE_CAPABILITIES caps = QueryCapabilities(node);
    std::vector<std::u16string> hardwareIds, compatibleIds;
    QueryId(node, BusQueryHardwareIDs, &hardwareIds);
    QueryId(node, BusQueryCompatibleIDs, &compatibleIds);
    std::optional<std::u16string> description = QueryText(node, DeviceTextDescription);
    std::optional<std::u16string> location = QueryText(node, DeviceTextLocationInformation);

    // A device without an instance id gets "0", so ROOT\FOO becomes ROOT\FOO\0. A second such
    // device under the same id then collides just below and is marked failed, as the path names
    // its registry key and has to be unique among live devices.
    std::u16string instance = instanceId && !instanceId->empty() ? *instanceId : std::u16string(u"0");
    std::u16string path = *deviceId + u"\\" + instance;
    if (FindLiveNode(path, node))
    {
        Report(Rule::ContractViolation, node->pdo, "two present devices report the instance path %s",
               registry::Narrow(path).c_str());
        Fail(node, STATUS_OBJECT_NAME_COLLISION);
        return false;
    }
    // All IRPs have been answered by now. The results are stored in one lock scope, so that no
    // reader sees a path without its ids.
    std::lock_guard<std::mutex> guard(M().lock);
    node->deviceId = *deviceId;
    node->instanceId = instance;
    node->instancePath = path;
    node->enumKey = std::u16string(registry::kEnum) + u"\\" + path;
    node->capabilities = caps;
    node->hardwareIds = hardwareIds;
    node->compatibleIds = compatibleIds;
    node->description = description.value_or(u"");
    node->location = location;
    if (RootPdo* root = RootOf(node->pdo))
        node->install = root->description.install;
    return true;
}

PDRIVER_OBJECT FindLoaded(std::u16string_view service)
{
    std::lock_guard<std::mutex> guard(M().lock);
    auto found = M().loaded.find(Fold(service));
    return found == M().loaded.end() ? nullptr : found->second;
}

// Writes only the values that are absent, so settings put in the registry beforehand survive a
// load. For service Foo the image path becomes \SystemRoot\System32\drivers\Foo.sys. LoadOnWorker
// calls this before it starts the driver, so the key is there by then.
void EnsureServiceKey(std::u16string_view service)
{
    std::u16string key = std::u16string(registry::kServices) + u"\\" + std::u16string(service);
    registry::CreateKey(key);
    if (!registry::GetValue(key, u"ImagePath"))
        registry::SetString(key, u"ImagePath",
                            u"\\SystemRoot\\System32\\drivers\\" + std::u16string(service) + u".sys",
                            REG_EXPAND_SZ);
    if (!registry::GetValue(key, u"Type"))
        registry::SetDword(key, u"Type", 1);
    if (!registry::GetValue(key, u"Start"))
        registry::SetDword(key, u"Start", 3);
    if (!registry::GetValue(key, u"ErrorControl"))
        registry::SetDword(key, u"ErrorControl", 1);
}

// On the worker: loads the driver of a service (entry given, or its registered image).
NTSTATUS LoadOnWorker(std::u16string_view service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* out)
{
    // A service is loaded once. Asking again returns the driver object in use and ignores entry,
    // even when it is a different routine.
    if (PDRIVER_OBJECT driver = FindLoaded(service))
    {
        if (out)
            *out = driver;
        return STATUS_SUCCESS;
    }
    if (!entry)
    {
        std::lock_guard<std::mutex> guard(M().lock);
        auto found = M().images.find(Fold(service));
        if (found == M().images.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        entry = found->second;
    }
    EnsureServiceKey(service);
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = io::LoadDriver(service, entry, &driver);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> guard(M().lock);
    M().loaded[Fold(service)] = driver;
    // The baseline for Unused. If the count is 3 after loading and the driver already created 2
    // devices, the base is 3 - 2 = 1, and the driver counts as unused when its references are back
    // to 1. It has to be taken now, before PnP devices and open handles add references.
    M().baseReferences[driver] = ob::ReferenceCount(driver) - (LONG_PTR)io::DriverDevices(driver).size();
    if (out)
        *out = driver;
    return STATUS_SUCCESS;
}

// A driver is unused once it owns no device object and no deleted device of it is still
// referenced (each device holds a reference on its driver until its memory goes): a handle left
// open on a removed device keeps the driver loaded, as the system does.
bool Unused(PDRIVER_OBJECT driver)
{
    if (!io::DriverDevices(driver).empty())
        return false;
    LONG_PTR base;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        auto found = M().baseReferences.find(driver);
        base = found == M().baseReferences.end() ? 1 : found->second;
    }
    // With a base of 1, a deleted device that a handle still keeps in memory makes the count 2,
    // and the driver stays. The device list alone would not show this, as it no longer contains
    // that device.
    return ob::ReferenceCount(driver) <= base;
}

void UnloadNow(PDRIVER_OBJECT driver)
{
    {
        // The driver leaves all tables before its unload routine runs, so that a lookup no longer
        // hands out an object about to be deleted. The caller must not hold the lock, and does its
        // own check for use: RemoveAllAndUnload calls this without one.
        std::lock_guard<std::mutex> guard(M().lock);
        for (auto it = M().loaded.begin(); it != M().loaded.end(); ++it)
            if (it->second == driver)
            {
                M().loaded.erase(it);
                break;
            }
        M().unloadPending.erase(driver);
        M().pnpUsed.erase(driver);
        M().baseReferences.erase(driver);
    }
    io::UnloadDriver(driver);
    io::DeleteDriverObject(driver);
}

// Unloads the drivers that wait for it, or that PnP loaded and no longer need, once they own
// no device object.
void UnloadUnused()
{
    // The candidates are collected first because Unused and UnloadNow both take the lock, and
    // UnloadNow erases from the map being walked.
    std::vector<PDRIVER_OBJECT> candidates;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        for (const auto& [name, driver] : M().loaded)
            if (M().unloadPending.count(driver) || (M().unloadWhenUnused && M().pnpUsed.count(driver)))
                candidates.push_back(driver);
    }
    for (PDRIVER_OBJECT driver : candidates)
        if (Unused(driver))
            UnloadNow(driver);
}

// REMOVE to whatever is left of the node's stack; afterwards only the PDO may remain.
void SendRemove(DeviceNode* node)
{
    // A driver passes REMOVE down, then detaches from the device below and deletes its own; the
    // device below has deleted itself by then. As the system defers a deleted device's end until
    // the device above has detached, the whole stack stays referenced until REMOVE is done.
    std::vector<PDEVICE_OBJECT> stack;
    // Each device in the list carries one reference: the top one's comes with
    // IoGetAttachedDeviceReference, the others' are taken as the walk goes down. The loop after
    // REMOVE gives them all back.
    for (PDEVICE_OBJECT device = IoGetAttachedDeviceReference(node->pdo); device;)
    {
        stack.push_back(device);
        device = io::AttachedTo(device);
        if (device)
            ObReferenceObject(device);
    }
    // The only IRP the manager sends with the watchdog on. The node's state is not changed here,
    // since it depends on the reason for the removal: callers set Failed, Removed or Deleted.
    SendSimple(node, IRP_MN_REMOVE_DEVICE, true);
    for (PDEVICE_OBJECT device : stack)
        ObDereferenceObject(device);
    DisableInterfacesOf(node);
    bool stillAttached = false;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        node->drivers.clear();
        stillAttached = node->pdo->AttachedDevice != nullptr;
    }
    if (stillAttached)
        Report(Rule::ContractViolation, node->pdo->AttachedDevice,
               "a device is still attached to the PDO of %s after IRP_MN_REMOVE_DEVICE",
               registry::Narrow(node->instancePath).c_str());
}

// The node's PDO is gone from its bus: the manager lets go of it.
void MarkDeleted(DeviceNode* node)
{
    ForgetInterfacesOf(node);
    PDEVICE_OBJECT pdo;
    {
        // The pointer is taken out of the node under the lock, so a second call finds null and the
        // reference is dropped once. The node itself stays in Manager::nodes.
        std::lock_guard<std::mutex> guard(M().lock);
        node->state = NodeState::Deleted;
        node->present = false;
        pdo = node->pdo;
        node->pdo = nullptr;
    }
    if (!pdo)
        return;
    // This and the next call still use the device, so they have to come before the dereference,
    // which may free it.
    po::ForgetDevice(pdo);
    io::SetDeviceNode(pdo, nullptr);
    ObDereferenceObject(pdo);
}

// Needed ahead of its definition because starting is recursive: StartNode enumerates the new
// device's children, and each of them goes through BringUp back to StartNode. A whole subtree
// therefore comes up within one call.
void EnumerateChildren(DeviceNode* bus);

// START and what the system asks after it: capabilities through the whole stack, device state and
// the device's own children.
NTSTATUS StartNode(DeviceNode* node)
{
    NTSTATUS status = SendToStack(node, IRP_MN_START_DEVICE,
                                  [](PIO_STACK_LOCATION stack)
                                  {
                                      stack->Parameters.StartDevice.AllocatedResources = nullptr;
                                      stack->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
                                  })
                          .Status;
    // A device that refuses START is torn down with REMOVE, so that its drivers detach and no
    // half-built stack stays on the PDO. The node stays in the tree as Failed, and StartDevice may
    // try it again from AddDevice on.
    if (!NT_SUCCESS(status))
    {
        SendRemove(node);
        Fail(node, status);
        return status;
    }
    // Must come before EnumerateChildren, which returns at once for a bus that is not Started.
    SetState(node, NodeState::Started);
    // Asked a second time because the answer IdentifyNode got came from the PDO alone; now the
    // drivers above it can adjust the capabilities too.
    QueryCapabilities(node);
    SendToStack(node, IRP_MN_QUERY_PNP_DEVICE_STATE, {});
    EnumerateChildren(node);
    return STATUS_SUCCESS;
}

// Install, AddDevice for every driver of the stack in order, then START.
NTSTATUS BringUp(DeviceNode* node)
{
    {
        std::lock_guard<std::mutex> guard(M().lock);
        node->problem = STATUS_SUCCESS;
    }
    bool installed = InstallNode(node);
    std::vector<std::u16string> services = StackServices(node);
    bool raw = node->capabilities.RawDeviceOK;
    // A device without an install or a function driver normally cannot start. One whose
    // capabilities say RawDeviceOK may, and it then runs on the bus driver and whatever filters
    // StackServices names.
    if ((!installed || NodeService(node).empty()) && !raw)
    {
        Fail(node, STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    for (const std::u16string& service : services)
    {
        PDRIVER_OBJECT driver = nullptr;
        NTSTATUS status = LoadOnWorker(service, nullptr, &driver);
        // A driver without an AddDevice routine cannot join a PnP stack, so it is treated as a
        // failed load.
        if (NT_SUCCESS(status) && !driver->DriverExtension->AddDevice)
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (NT_SUCCESS(status))
        {
            {
                std::lock_guard<std::mutex> guard(M().lock);
                node->drivers.push_back(driver);
                // Recorded before AddDevice is called, so that a driver whose AddDevice fails is
                // still a candidate when UnloadUnused runs below.
                M().pnpUsed.insert(driver);
            }
            status = io::CallAddDevice(driver, node->pdo);
        }
        if (!NT_SUCCESS(status))
        {
            // Drivers added before the one that failed may already be attached, and REMOVE makes
            // them detach and clean up. With nothing attached there is no driver to tell.
            if (node->pdo->AttachedDevice)
                SendRemove(node);
            Fail(node, status);
            UnloadUnused();
            return status;
        }
    }
    SetState(node, NodeState::DriversAdded);
    NTSTATUS status = StartNode(node);
    if (!NT_SUCCESS(status))
        UnloadUnused();
    return status;
}

// SURPRISE_REMOVAL (surprise only) and REMOVE to the subtree, children first; every node of it is
// deleted afterwards: the subtree has left the machine.
void RemoveGoneSubtree(DeviceNode* node)
{
    std::vector<DeviceNode*> order;
    // The order is computed once and used for all passes. Clearing present for the whole subtree
    // first keeps StartOnWorker from bringing any of these nodes up again.
    PostOrder(node, order);
    for (DeviceNode* n : order)
    {
        std::lock_guard<std::mutex> guard(M().lock);
        n->present = false;
    }
    // The whole subtree hears of the loss before the first REMOVE goes out. The status is ignored,
    // since hardware that has gone cannot be kept by a refusal.
    for (DeviceNode* n : order)
        if (IsRunning(GetState(n)))
        {
            SendSimple(n, IRP_MN_SURPRISE_REMOVAL);
            SetState(n, NodeState::SurpriseRemoved);
        }
    for (DeviceNode* n : order)
    {
        // Sent to nodes without drivers as well: the IRP then reaches the PDO alone, and for the
        // bus driver it is the signal to delete it.
        SendRemove(n);
        MarkDeleted(n);
    }
    UnloadUnused();
}

// BusRelations of a started bus: new children are created, installed and started; missing ones
// leave the tree.
void EnumerateChildren(DeviceNode* bus)
{
    // Checked when the work runs and not when it was queued: a bus may have been stopped or
    // deleted in between, and then there is nothing to ask.
    if (!bus->pdo || GetState(bus) != NodeState::Started)
        return;
    IO_STATUS_BLOCK result = SendToStack(
        bus, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION stack) { stack->Parameters.QueryDeviceRelations.Type = BusRelations; },
        BusRelations);
    if (!NT_SUCCESS(result.Status))
        return;
    std::vector<PDEVICE_OBJECT> reported;
    // The list is freed, but the references on its entries now belong to this function, and each
    // one is either handed to a new node or dropped below. A success without a list counts as an
    // empty one, so all live children are then missing.
    if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.Information))
    {
        for (ULONG i = 0; i < relations->Count; ++i)
            reported.push_back(relations->Objects[i]);
        ExFreePool(relations);
    }

    std::vector<DeviceNode*> missing;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        for (DeviceNode* child : bus->children)
            if (child->state != NodeState::Deleted &&
                std::find(reported.begin(), reported.end(), child->pdo) == reported.end())
                missing.push_back(child);
    }
    // Departures are handled before arrivals, so that a device which was replaced by another with
    // the same instance path does not collide with its predecessor in IdentifyNode.
    for (DeviceNode* child : missing)
        RemoveGoneSubtree(child);

    std::vector<DeviceNode*> added;
    for (PDEVICE_OBJECT pdo : reported)
    {
        // Also catches a PDO listed twice in one answer: the first entry created the node just
        // now, and the second finds it and gives its extra reference back.
        auto* known = static_cast<DeviceNode*>(io::DeviceNode(pdo));
        if (known)
        {
            if (known->parent != bus)
                Report(Rule::ContractViolation, pdo, "a bus reported a PDO that belongs to another bus");
            ObDereferenceObject(pdo); // the manager keeps the reference it took the first time
            continue;
        }
        added.push_back(NewNode(bus, pdo));
    }
    // All new nodes exist before the first is started. A child that fails stays in the tree with
    // its problem code and does not keep its siblings from starting.
    for (DeviceNode* node : added)
        if (IdentifyNode(node))
            BringUp(node);
}

// Orderly removal of node and its subtree (on the worker).
NTSTATUS OrderlyRemove(DeviceNode* node)
{
    std::vector<DeviceNode*> order;
    PostOrder(node, order);
    // Keeps the state each node had before the query, as a stopped node must go back to Stopped
    // and not to Started when the removal is called off.
    std::vector<std::pair<DeviceNode*, NodeState>> queried;
    for (DeviceNode* n : order)
    {
        NodeState before = GetState(n);
        if (!HasDrivers(before))
            continue;
        NTSTATUS status = SendSimple(n, IRP_MN_QUERY_REMOVE_DEVICE);
        // The node is recorded before its answer is checked, so the one that refused gets CANCEL
        // too. If D and then B are asked and B refuses, CANCEL goes to B and then to D, parents
        // first, and nodes not yet asked see neither IRP.
        queried.emplace_back(n, before);
        if (!NT_SUCCESS(status))
        {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it)
            {
                SendSimple(it->first, IRP_MN_CANCEL_REMOVE_DEVICE);
                SetState(it->first, it->second);
            }
            return status;
        }
        SetState(n, NodeState::QueryRemoved);
    }
    for (DeviceNode* n : order)
    {
        if (HasDrivers(GetState(n)))
            SendRemove(n);
        // The node the caller named keeps its PDO, because its bus still reports the hardware, and
        // StartDevice can bring it back. Nodes below it cannot come back by themselves; they are
        // enumerated anew once their parent has started.
        if (n == node)
            SetState(n, NodeState::Removed);
        else
        {
            // The parent's driver is gone, and with it the PDOs it created.
            MarkDeleted(n);
        }
    }
    UnloadUnused();
    return STATUS_SUCCESS;
}

// Stops this device alone; its children get no IRP. A refusal is answered with CANCEL, and since
// the state has not been changed yet, the node simply stays Started. STOP itself cannot be
// refused, so its status is not looked at.
NTSTATUS StopOnWorker(DeviceNode* node)
{
    if (GetState(node) != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = SendSimple(node, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status))
    {
        SendSimple(node, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    SetState(node, NodeState::QueryStopped);
    SendSimple(node, IRP_MN_STOP_DEVICE);
    SetState(node, NodeState::Stopped);
    return STATUS_SUCCESS;
}

NTSTATUS StartOnWorker(DeviceNode* node)
{
    NodeState state = GetState(node);
    bool present;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        present = node->present;
    }
    // A stopped device still has its drivers and needs START only. One that was removed or has
    // failed has lost its stack and goes through AddDevice again, which requires that it is
    // plugged in and was identified.
    if (state == NodeState::Stopped)
        return StartNode(node);
    if ((state == NodeState::Removed || state == NodeState::Failed || state == NodeState::Enumerated) &&
        present && !node->instancePath.empty())
        return BringUp(node);
    return STATUS_INVALID_DEVICE_STATE;
}

void PnpBoot(const KernelConfig&)
{
    // The manager is a static object that outlives a machine, so a new boot has to reset what the
    // previous one, or its tests, left behind, including settings such as the watchdog limit.
    Manager& m = M();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.nodes.clear();
        m.rootPdos.clear();
        m.rootChildren.clear();
        m.loaded.clear();
        m.unloadPending.clear();
        m.pnpUsed.clear();
        m.baseReferences.clear();
        m.images.clear();
        m.installs.clear();
        m.unloadWhenUnused = true;
        m.watchdogUnits = 120 * clock::kSecond;
        m.root = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(m.logLock);
        m.log.clear();
        m.nextSequence = 1;
    }
    {
        std::lock_guard<std::mutex> guard(m.queueLock);
        m.queue.clear();
        m.stopping = false;
    }
    ResetInterfaces();
    KeInitializeEvent(&m.queueEvent, SynchronizationEvent, FALSE);

    m.driver = io::CreateDriverObject(u"PnpManager", nullptr);
    if (!m.driver)
    {
        fprintf(stderr, "*** pnp: cannot create \\Driver\\PnpManager\n");
        abort();
    }
    // Every major function gets the fallback first, and the two that the bus really handles
    // replace it below. A request of any other kind is thus completed and not lost.
    for (PDRIVER_DISPATCH& entry : m.driver->MajorFunction)
        entry = RootDispatchOther;
    m.driver->MajorFunction[IRP_MJ_PNP] = RootDispatchPnp;
    m.driver->MajorFunction[IRP_MJ_POWER] = RootDispatchPower;

    DeviceDescription treeRoot;
    treeRoot.deviceId = u"ROOT";
    treeRoot.instanceId = u"0";
    RootPdo* rootPdo = CreateRootPdo(treeRoot, true);
    if (!rootPdo)
    {
        fprintf(stderr, "*** pnp: cannot create the root device\n");
        abort();
    }
    ObReferenceObject(rootPdo->pdo); // the node's reference, as for every PDO a bus reports
    DeviceNode* root = NewNode(nullptr, rootPdo->pdo);
    root->isRoot = true;
    root->deviceId = u"HTREE\\ROOT";
    root->instanceId = u"0";
    root->instancePath = u"HTREE\\ROOT\\0";
    root->enumKey = std::u16string(registry::kEnum) + u"\\HTREE\\ROOT\\0";
    // The root is set up by hand: it gets no START, no id queries and no install. It has to be
    // Started from the outset, or EnumerateChildren would refuse to ask it for its children.
    root->state = NodeState::Started;
    root->capabilities = BlankCapabilities();
    registry::CreateKey(root->enumKey);
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.root = root;
        m.running = true;
    }
    // Comes last, when the queue, the event and the root node are ready for it. Until worker is
    // set, RunOnWorker runs its work on the calling thread.
    m.worker = ps::StartThread("pnp worker", WorkerBody, nullptr);
}

void PnpShutdown()
{
    Manager& m = M();
    if (!m.running)
        return;
    // Needs the live worker, as removal sends IRPs that belong on its thread. Only afterwards is
    // the worker told to stop.
    RemoveAllAndUnload();
    {
        std::lock_guard<std::mutex> guard(m.queueLock);
        m.stopping = true;
    }
    KeSetEvent(&m.queueEvent, IO_NO_INCREMENT, FALSE);
    // The thread has to be gone before the tables it uses are cleared. With worker back at
    // nullptr, later calls of RunOnWorker run in place.
    KeWaitForSingleObject(m.worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m.worker);
    m.worker = nullptr;

    // The tree root goes last; every other node was deleted by RemoveAllAndUnload.
    std::vector<DeviceNode*> remaining;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        for (const auto& node : m.nodes)
            if (node->state != NodeState::Deleted)
                remaining.push_back(node.get());
    }
    for (DeviceNode* node : remaining)
    {
        PDEVICE_OBJECT pdo = node->pdo;
        // The tree root gets no REMOVE that would delete it, so it is deleted directly. The node's
        // reference keeps the object valid until MarkDeleted drops it.
        if (pdo && pdo->DriverObject == m.driver && !io::DeviceDeleted(pdo))
            IoDeleteDevice(pdo);
        MarkDeleted(node);
    }
    io::UnloadDriver(m.driver);
    io::DeleteDriverObject(m.driver);
    m.driver = nullptr;
    ResetInterfaces();
    std::lock_guard<std::mutex> guard(m.lock);
    m.running = false;
    m.root = nullptr;
    m.rootChildren.clear();
    // Cleared only after the devices and their driver are gone, because the device extensions
    // point to these records.
    m.rootPdos.clear();
    m.nodes.clear();
    m.loaded.clear();
    m.unloadPending.clear();
    m.pnpUsed.clear();
}

// The power manager's thread boots before and stops after this one (order::Pnp - 1).
const SubsystemHook g_pnpHook(order::Pnp, "PnP manager", PnpBoot, PnpShutdown);

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared inside the manager

std::mutex& ManagerLock()
{
    // The same lock that GetState, SetState and the root bus use, so whoever holds it must not
    // call back into the manager or send an IRP.
    return M().lock;
}

PDRIVER_OBJECT ManagerDriver()
{
    return M().driver;
}

// Both the PnP and the power side can send through here. The IRP, its event and the watchdog live
// in this frame, which is why the function does not return before the IRP has come back. It
// blocks, so it must run where waiting is allowed and with no manager lock held.
IO_STATUS_BLOCK SendIrpAndWait(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                               const std::function<void(PIO_STACK_LOCATION)>& setup, IrpRecord record,
                               bool watchdog)
{
    IO_STATUS_BLOCK result{};
    record.device = device;
    record.major = major;
    record.minor = minor;
    if (!record.pdo)
        record.pdo = StackPdo(device);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // The attempt is logged even when no IRP could be allocated, so the log shows that it was due
    // and why it did not go out.
    if (!irp)
    {
        record.status = STATUS_INSUFFICIENT_RESOURCES;
        AppendRecord(record);
        result.Status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    // What the sender sees if no driver handles the IRP, since drivers pass an unknown minor down
    // with its status unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (setup)
        setup(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Logged before the send, so that IRPs which drivers cause while handling this one come after
    // it. The status is filled in at the end through the index.
    size_t index = AppendRecord(record);

    // The watchdog's clock starts when the IRP is sent: a driver may hold it inside its dispatch
    // routine as well as after returning STATUS_PENDING.
    Watchdog dog{};
    KTIMER timer;
    KDPC dpc;
    if (watchdog)
    {
        {
            std::lock_guard<std::mutex> guard(M().lock);
            dog.limit = M().watchdogUnits;
        }
        dog.irp = irp;
        dog.device = device;
        dog.major = major;
        dog.minor = minor;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, WatchdogExpired, &dog);
        LARGE_INTEGER due;
        // A negative due time is relative to now; a positive one would be taken as an absolute
        // system time.
        due.QuadPart = -dog.limit;
        KeSetTimer(&timer, due, &dpc);
    }
    // The return value is not needed: the completion routine sets the event whether the driver
    // finishes at once or returns STATUS_PENDING, and the final status is read from the IRP.
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (watchdog && !KeCancelTimer(&timer))
        KeFlushQueuedDpcs(); // it expired: let its report finish before dog goes away
    result.Status = irp->IoStatus.Status;
    result.Information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    CompleteIrpRecord(index, result.Status);
    return result;
}

// Walks down to the lowest device, so any device of a stack may be passed in. The result is
// nullptr when that lowest device has no node, as for a stack PnP did not build or a PDO that
// MarkDeleted has let go of.
PDEVICE_OBJECT StackPdo(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT bottom = device;
    while (bottom)
    {
        PDEVICE_OBJECT lower = io::AttachedTo(bottom);
        if (!lower)
            break;
        bottom = lower;
    }
    return bottom && io::DeviceNode(bottom) ? bottom : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Public

NTSTATUS LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver)
{
    // Registering the image as well lets BringUp load the driver again by service name after it
    // has been unloaded. A null entry registers nothing, and the load then falls back on an image
    // registered earlier.
    RegisterDriverImage(service, entry);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT loaded = nullptr;
    RunOnWorker([&] { status = LoadOnWorker(service, entry, &loaded); });
    if (NT_SUCCESS(status) && driver)
        *driver = loaded;
    return status;
}

void RegisterDriverImage(std::u16string_view service, PDRIVER_INITIALIZE entry)
{
    if (!entry)
        return;
    std::lock_guard<std::mutex> guard(M().lock);
    M().images[Fold(service)] = entry;
}

PDRIVER_OBJECT LoadedDriver(std::u16string_view service)
{
    return FindLoaded(service);
}

NTSTATUS UnloadDriver(std::u16string_view service)
{
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    RunOnWorker(
        [&]
        {
            PDRIVER_OBJECT driver = FindLoaded(service);
            if (!driver)
                return;
            // Asked before the lock is taken, because Unused takes it too. A driver in use is not
            // refused for good: STATUS_DEVICE_BUSY means that it is noted in unloadPending and
            // goes when its last device does.
            if (Unused(driver))
            {
                UnloadNow(driver);
                status = STATUS_SUCCESS;
                return;
            }
            std::lock_guard<std::mutex> guard(M().lock);
            M().unloadPending.insert(driver);
            status = STATUS_DEVICE_BUSY;
        });
    return status;
}

void SetUnloadWhenUnused(bool unload)
{
    std::lock_guard<std::mutex> guard(M().lock);
    M().unloadWhenUnused = unload;
}

void AddInstall(std::u16string_view matchId, DriverInstall install)
{
    std::lock_guard<std::mutex> guard(M().lock);
    std::u16string id = Fold(matchId);
    // One install per id: adding it again replaces the earlier one, and case makes no difference.
    for (auto& entry : M().installs)
        if (entry.first == id)
        {
            entry.second = std::move(install);
            return;
        }
    M().installs.emplace_back(id, std::move(install));
}

void ClearInstalls()
{
    std::lock_guard<std::mutex> guard(M().lock);
    M().installs.clear();
}

// The first registered install matching one of the ids, and the id it matched (devprop.cpp).
std::optional<std::pair<std::u16string, DriverInstall>>
FindInstall(const std::vector<std::u16string>& hardwareIds, const std::vector<std::u16string>& compatibleIds)
{
    std::lock_guard<std::mutex> guard(M().lock);
    // The order of the device's ids decides, not the order of registration, and any hardware id
    // beats all compatible ids. With hardware ids A and B, compatible id C and installs for C and
    // B, the result is B. The id comes back in folded form.
    for (const auto* ids : {&hardwareIds, &compatibleIds})
        for (const auto& id : *ids)
        {
            std::u16string folded = Fold(id);
            for (const auto& entry : M().installs)
                if (entry.first == folded)
                    return std::make_pair(folded, entry.second);
        }
    return std::nullopt;
}

// D0 while the system works and D3 in every sleep state, hibernation and shutdown. Both wake
// fields are set, so a device with these defaults accepts WAIT_WAKE in RootDispatchPower.
DEVICE_CAPABILITIES DefaultCapabilities()
{
    DEVICE_CAPABILITIES caps = BlankCapabilities();
    caps.DeviceD1 = 1;
    caps.DeviceD2 = 1;
    caps.SurpriseRemovalOK = 1;
    caps.WakeFromD2 = 1;
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        caps.DeviceState[s] = PowerDeviceD3;
    caps.SystemWake = PowerSystemSleeping3;
    caps.DeviceWake = PowerDeviceD2;
    return caps;
}

Node PlugRootDevice(const DeviceDescription& description)
{
    Node result = nullptr;
    RunOnWorker(
        [&]
        {
            std::u16string path = u"ROOT\\" + description.deviceId + u"\\" + description.instanceId;
            // A path already in use gives a null result and creates nothing. Otherwise the node is
            // returned even when the device failed to start, so callers have to look at its state.
            if (FindLiveNode(path, nullptr))
                return;
            RootPdo* pdo = CreateRootPdo(description, false);
            if (!pdo)
                return;
            // The new device is found in the way any bus reports a change: the root is enumerated
            // again, which creates, identifies and starts the node. When this returns, the PDO
            // leads to its node.
            EnumerateChildren(M().root);
            result = static_cast<DeviceNode*>(io::DeviceNode(pdo->pdo));
        });
    return result;
}

void UnplugRootDevice(Node node)
{
    RunOnWorker(
        [&]
        {
            // Works for devices of the root bus only. A child of some other bus has to be dropped
            // by its own driver, and the tree root cannot be unplugged.
            RootPdo* pdo = node->pdo ? RootOf(node->pdo) : nullptr;
            if (!pdo || pdo->isTreeRoot)
                return;
            {
                std::lock_guard<std::mutex> guard(M().lock);
                // Both changes precede the enumeration: the root's answer then no longer lists the
                // device, which makes the manager remove it, and the cleared flag tells the REMOVE
                // handler to delete the PDO.
                pdo->present = false;
                auto& children = M().rootChildren;
                children.erase(std::remove(children.begin(), children.end(), pdo), children.end());
            }
            EnumerateChildren(M().root);
        });
}

const char* NodeStateName(NodeState state)
{
    switch (state)
    {
    case NodeState::Enumerated:
        return "enumerated";
    case NodeState::DriversAdded:
        return "drivers added";
    case NodeState::Started:
        return "started";
    case NodeState::QueryStopped:
        return "query-stopped";
    case NodeState::Stopped:
        return "stopped";
    case NodeState::QueryRemoved:
        return "query-removed";
    case NodeState::SurpriseRemoved:
        return "surprise-removed";
    case NodeState::Removed:
        return "removed";
    case NodeState::Failed:
        return "failed";
    case NodeState::Deleted:
        return "deleted";
    }
    return "?";
}

Node RootNode()
{
    std::lock_guard<std::mutex> guard(M().lock);
    return M().root;
}

Node NodeOf(PDEVICE_OBJECT pdo)
{
    return pdo ? static_cast<DeviceNode*>(io::DeviceNode(pdo)) : nullptr;
}

Node FindNode(std::u16string_view instancePath)
{
    std::lock_guard<std::mutex> guard(M().lock);
    // A live node wins over deleted ones with the same path, such as those left after a device was
    // unplugged and plugged in again. With no live node, the most recently created deleted one is
    // returned, so its final state can still be read.
    DeviceNode* deleted = nullptr;
    for (const auto& node : M().nodes)
        if (registry::NamesEqual(node->instancePath, instancePath))
        {
            if (node->state != NodeState::Deleted)
                return node.get();
            deleted = node.get();
        }
    return deleted;
}

// Gives no reference with the pointer, and nullptr once the node is deleted.
PDEVICE_OBJECT Pdo(Node node)
{
    std::lock_guard<std::mutex> guard(M().lock);
    return node->pdo;
}

NodeState State(Node node)
{
    return GetState(node);
}

NTSTATUS Problem(Node node)
{
    std::lock_guard<std::mutex> guard(M().lock);
    return node->problem;
}

std::u16string InstancePath(Node node)
{
    return node->instancePath;
}
std::u16string EnumKeyPath(Node node)
{
    return node->enumKey;
}
std::u16string HardwareKeyPath(Node node)
{
    return node->enumKey + u"\\Device Parameters";
}

std::u16string DriverKeyPath(Node node)
{
    std::optional<std::u16string> driver = registry::GetString(node->enumKey, u"Driver");
    if (!driver || driver->empty())
        return {};
    return std::u16string(registry::kControl) + u"\\Class\\" + *driver;
}

Node Parent(Node node)
{
    return node->parent;
}

std::vector<Node> Children(Node node)
{
    std::lock_guard<std::mutex> guard(M().lock);
    std::vector<Node> result;
    // Deleted children stay in their parent's list, so they have to be filtered out here.
    for (DeviceNode* child : node->children)
        if (child->state != NodeState::Deleted)
            result.push_back(child);
    return result;
}

std::vector<PDEVICE_OBJECT> Stack(Node node)
{
    return sim::io::StackFrom(Pdo(node));
}

DEVICE_CAPABILITIES Capabilities(Node node)
{
    std::lock_guard<std::mutex> guard(M().lock);
    return node->capabilities;
}

NTSTATUS RemoveDevice(Node node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    RunOnWorker(
        [&]
        {
            if (!node->isRoot && GetState(node) != NodeState::Deleted)
                status = OrderlyRemove(node);
        });
    return status;
}

NTSTATUS StopDevice(Node node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    RunOnWorker(
        [&]
        {
            if (!node->isRoot)
                status = StopOnWorker(node);
        });
    return status;
}

NTSTATUS StartDevice(Node node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    RunOnWorker(
        [&]
        {
            if (!node->isRoot)
                status = StartOnWorker(node);
        });
    return status;
}

NTSTATUS RebalanceDevice(Node node)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    RunOnWorker(
        [&]
        {
            if (node->isRoot)
                return;
            // Stops and starts the same stack without REMOVE or AddDevice. If a driver refuses to
            // stop, the device keeps running; if it then fails to start again, StartNode tears it
            // down and marks it Failed.
            status = StopOnWorker(node);
            if (NT_SUCCESS(status))
                status = StartNode(node);
        });
    return status;
}

NTSTATUS SendUsageNotification(Node node, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    RunOnWorker(
        [&]
        {
            if (!HasDrivers(GetState(node)) && !node->isRoot)
                return;
            status = SendToStack(
                         node, IRP_MN_DEVICE_USAGE_NOTIFICATION,
                         [&](PIO_STACK_LOCATION stack)
                         {
                             stack->Parameters.UsageNotification.InPath = inPath ? TRUE : FALSE;
                             stack->Parameters.UsageNotification.Type = type;
                         },
                         (ULONG)type)
                         .Status;
        });
    return status;
}

// Sends a bare IRP and leaves the node's state alone. A minor that changes the device, such as
// REMOVE, is therefore not reflected in the tree; RemoveDevice and its siblings do that.
IO_STATUS_BLOCK SendPnpIrp(Node node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup)
{
    IO_STATUS_BLOCK result{};
    result.Status = STATUS_NO_SUCH_DEVICE;
    RunOnWorker(
        [&]
        {
            if (node->pdo)
                result = SendToStack(node, minor, setup);
        });
    return result;
}

// Runs on the caller's thread, not on the worker. True means that the pending IRP was completed
// with success; false means that there was none, that its cancellation came first, or that the
// device is not on the root bus.
bool SignalWake(Node node)
{
    RootPdo* pdo = node->pdo ? RootOf(node->pdo) : nullptr;
    if (!pdo)
        return false;
    PIRP irp = TakeWaitWake(pdo);
    if (!irp)
        return false;
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

void UnloadUnusedDrivers()
{
    RunOnWorker([] { UnloadUnused(); });
}

void WaitIdle()
{
    for (;;)
    {
        // Requests run in order, so when this one is done, all those queued before it are done
        // too. They may have queued more in the meantime, such as a bus enumeration, hence the
        // check and another round. Not for use on the worker, where the call runs in place and the
        // queue would not move.
        RunOnWorker([] { UnloadUnused(); });
        std::lock_guard<std::mutex> guard(M().queueLock);
        if (M().queue.empty())
            return;
    }
}

void RunOnWorker(const std::function<void()>& fn)
{
    // On the worker itself, queueing and waiting would block the one thread that could run the
    // work. Without a worker, before boot or after shutdown, nobody would take it from the queue.
    // In both cases fn runs right here.
    if (OnWorker() || !M().worker)
    {
        fn();
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Enqueue(WorkRequest{fn, &done});
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

PKTHREAD WorkerThread()
{
    return M().worker;
}

void SetIrpWatchdog(LONGLONG seconds)
{
    // Applies to IRPs sent from now on; one already under way keeps the limit it started with.
    std::lock_guard<std::mutex> guard(M().lock);
    M().watchdogUnits = seconds * clock::kSecond;
}

void RemoveAllAndUnload()
{
    RunOnWorker(
        []
        {
            Manager& m = M();
            if (!m.root)
                return;
            {
                std::lock_guard<std::mutex> guard(m.lock);
                // Has the effect of unplugging every root device at once: the next enumeration
                // gets an empty list and removes each child with its subtree.
                for (RootPdo* child : m.rootChildren)
                    child->present = false;
                m.rootChildren.clear();
            }
            EnumerateChildren(m.root);
            std::vector<PDRIVER_OBJECT> drivers;
            {
                std::lock_guard<std::mutex> guard(m.lock);
                for (const auto& [name, driver] : m.loaded)
                    drivers.push_back(driver);
            }
            // What remains was loaded by hand or is still referenced. It is unloaded without
            // asking Unused, because the machine is going down. The list was copied since
            // UnloadNow erases from loaded.
            for (PDRIVER_OBJECT driver : drivers)
                UnloadNow(driver);
        });
}

// ---------------------------------------------------------------------------------------------
// The IRP log

const char* IrpOriginName(IrpOrigin origin)
{
    switch (origin)
    {
    case IrpOrigin::PnpManager:
        return "PnpManager";
    case IrpOrigin::PowerManager:
        return "PowerManager";
    case IrpOrigin::PowerRequest:
        return "PowerRequest";
    case IrpOrigin::PoCallDriver:
        return "PoCallDriver";
    }
    return "?";
}

const char* MinorName(UCHAR major, UCHAR minor)
{
    if (major == IRP_MJ_POWER)
    {
        switch (minor)
        {
        case IRP_MN_WAIT_WAKE:
            return "WAIT_WAKE";
        case IRP_MN_POWER_SEQUENCE:
            return "POWER_SEQUENCE";
        case IRP_MN_SET_POWER:
            return "SET_POWER";
        case IRP_MN_QUERY_POWER:
            return "QUERY_POWER";
        default:
            return "POWER_MINOR_?";
        }
    }
    // Indexed by the minor code, so the order must follow the WDK's numbering: 2 is REMOVE_DEVICE
    // and 0x17 is SURPRISE_REMOVAL. The entry for 0x0E, which has no name, keeps the later ones in
    // place. Every major other than IRP_MJ_POWER is read as PnP.
    static const char* const names[] = {"START_DEVICE",
                                        "QUERY_REMOVE_DEVICE",
                                        "REMOVE_DEVICE",
                                        "CANCEL_REMOVE_DEVICE",
                                        "STOP_DEVICE",
                                        "QUERY_STOP_DEVICE",
                                        "CANCEL_STOP_DEVICE",
                                        "QUERY_DEVICE_RELATIONS",
                                        "QUERY_INTERFACE",
                                        "QUERY_CAPABILITIES",
                                        "QUERY_RESOURCES",
                                        "QUERY_RESOURCE_REQUIREMENTS",
                                        "QUERY_DEVICE_TEXT",
                                        "FILTER_RESOURCE_REQUIREMENTS",
                                        "PNP_MINOR_0E",
                                        "READ_CONFIG",
                                        "WRITE_CONFIG",
                                        "EJECT",
                                        "SET_LOCK",
                                        "QUERY_ID",
                                        "QUERY_PNP_DEVICE_STATE",
                                        "QUERY_BUS_INFORMATION",
                                        "DEVICE_USAGE_NOTIFICATION",
                                        "SURPRISE_REMOVAL",
                                        "QUERY_LEGACY_BUS_INFORMATION",
                                        "DEVICE_ENUMERATED"};
    return minor < RTL_NUMBER_OF(names) ? names[minor] : "PNP_MINOR_?";
}

std::vector<IrpRecord> IrpLog()
{
    std::lock_guard<std::mutex> guard(M().logLock);
    return M().log;
}

void ClearIrpLog()
{
    std::lock_guard<std::mutex> guard(M().logLock);
    M().log.clear();
}

std::string Describe(const IrpRecord& record)
{
    char line[256];
    // snprintf cuts a longer line off at the buffer's size and still terminates it.
    snprintf(line, sizeof(line), "#%llu %s %s %s %s detail %lu state %d -> 0x%08lx",
             (unsigned long long)record.sequence, IrpOriginName(record.origin),
             record.device ? registry::Narrow(io::DeviceName(record.device)).c_str() : "(none)",
             record.major == IRP_MJ_POWER ? "POWER" : "PNP", MinorName(record.major, record.minor),
             (unsigned long)record.detail, (int)record.powerState.SystemState,
             (unsigned long)(ULONG)record.status);
    return line;
}

size_t RecordIrp(IrpRecord record)
{
    return AppendRecord(record);
}

void CompleteIrpRecord(size_t index, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(M().logLock);
    // An index past the end is ignored, which happens when the log was cleared while the IRP was
    // under way.
    if (index < M().log.size())
        M().log[index].status = status;
}

std::vector<Node> StartedNodesTopDown()
{
    std::vector<Node> result;
    std::lock_guard<std::mutex> guard(M().lock);
    if (!M().root)
        return result;
    // Depth-first pre-order: a parent before its children, siblings in the order they arrived.
    std::function<void(DeviceNode*)> visit = [&](DeviceNode* node)
    {
        // Reads the state directly, since the lock is held for the whole walk and GetState would
        // take it again. The tree root and stopped nodes are left out of the result, but their
        // children are still visited.
        if (!node->isRoot && (node->state == NodeState::Started || node->state == NodeState::QueryStopped ||
                              node->state == NodeState::QueryRemoved))
            result.push_back(node);
        for (DeviceNode* child : node->children)
            if (child->state != NodeState::Deleted)
                visit(child);
    };
    visit(M().root);
    return result;
}

} // namespace sim::pnp

// ---------------------------------------------------------------------------------------------
// The driver-facing routine

void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    using namespace sim::pnp;
    if (Type != BusRelations || !DeviceObject)
        return; // the machine has no ejection, removal or power relations to refresh
    // A driver may pass any device of its stack, commonly its own PDO; the walk down finds the
    // node that belongs to it.
    PDEVICE_OBJECT pdo = StackPdo(DeviceObject);
    DeviceNode* node = pdo ? NodeOf(pdo) : nullptr;
    if (!node)
    {
        Report(Rule::ContractViolation, DeviceObject,
               "IoInvalidateDeviceRelations for a device that is not in a PnP stack");
        return;
    }
    if (!M().worker)
        return;
    // Queued without waiting, because drivers often call this from a dispatch routine that the
    // worker itself is running. The node is captured by value and outlives its device, and
    // EnumerateChildren ignores it if it has been deleted by then.
    Enqueue(WorkRequest{[node] { EnumerateChildren(node); }, nullptr});
}
