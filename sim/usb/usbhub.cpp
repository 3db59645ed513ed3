// The root hub's bus driver ("simusbhub"): its FDO on the host controller's root device reports
// one PDO per device present in a port; a device PDO answers the PnP manager's queries from what
// the hub read at enumeration, hands internal device control to the device's URB engine, and
// sets the device's power. Also the bus's worker thread and the host state they share.
#include <wdm.h>
#include <usbioctl.h>

#include <cstring>

#include "sim/kernel/kernel.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"
#include "sim/kernel/pool.h"
#include "sim/usb/usbport.h"

namespace sim::usb::detail
{

namespace
{

// Relations and id or text strings get separate tags, so pool blocks of the two kinds can be told
// apart.
constexpr ULONG kRelationsTag = pool::MakeTag("UsbR");
constexpr ULONG kIdTag = pool::MakeTag("UsbI");

// Not owned here. SetCurrentHost sets and clears it, and both accessors go through g_hostLock.
Host* g_host = nullptr;
std::mutex g_hostLock;

// What a device PDO says of itself.
PdoIdentity PortIdentity(const DevicePort& port)
{
    PdoIdentity id;
    id.deviceId = port.DeviceId();
    id.instanceId = port.InstanceId();
    id.hardwareIds = port.HardwareIds();
    id.compatibleIds = port.CompatibleIds();
    id.serialNumber = port.identity().serialNumber;
    id.description = port.Description();
    id.location = port.Location();
    return id;
}

// The cast works for both extension types because each begins with its HubObject field. That field
// must stay first, and must be set before the device can receive a request.
HubObject KindOf(PDEVICE_OBJECT device)
{
    return *static_cast<HubObject*>(device->DeviceExtension);
}

// ---------------------------------------------------------------------------------------------
// The hub FDO

NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // AddDevice is handed only the driver and the PDO, so the host has to come from the global
    // pointer.
    Host* host = CurrentHost();
    if (!host)
        return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(HubFdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<HubFdoExtension*>(fdo->DeviceExtension);
    ext->kind = HubObject::HubFdo;
    ext->host = host;
    ext->self = fdo;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!ext->lower)
    {
        // A failed attach leaves the new FDO outside any stack, so it is deleted here; nothing
        // else refers to it yet.
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices created in DriverEntry, so AddDevice must
    // do it itself, after the extension is filled and the FDO attached.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The FDO is published last. From here on DeviceLeft and InvalidateHub can find it, and
    // clearing hubRemoved lets a hub added again after a removal work.
    std::lock_guard guard(host->lock);
    host->hubFdo = fdo;
    host->hubRemoved = false;
    return STATUS_SUCCESS;
}

// The PDOs of the ports whose device is present, referenced for the PnP manager.
PDEVICE_RELATIONS BusRelationsOf(Host& host)
{
    std::vector<PDEVICE_OBJECT> present;
    {
        // The lock covers only the walk over the ports; allocation and referencing happen after it
        // is released.
        std::lock_guard guard(host.lock);
        for (const auto& port : host.ports)
            if (port->present && port->pdo())
                present.push_back(port->pdo());
    }
    // An empty hub still allocates one slot, so the block is never smaller than a
    // DEVICE_RELATIONS. With 8-byte pointers three devices take 8 + 3 * 8 = 32 bytes, and none
    // takes 16. Count holds the true number.
    size_t size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) +
                  std::max<size_t>(present.size(), 1) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kRelationsTag));
    if (!relations)
        return nullptr;
    relations->Count = ULONG(present.size());
    for (size_t i = 0; i < present.size(); ++i)
    {
        ObReferenceObject(present[i]);
        relations->Objects[i] = present[i];
    }
    return relations;
}

NTSTATUS HubFdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<HubFdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        // The lower driver must have started before the hub does. ForwardAndWait keeps the IRP
        // from finishing, so it has to be completed here.
        return Complete(irp, ForwardAndWait(ext->lower, irp));
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
        {
            PDEVICE_RELATIONS relations = BusRelationsOf(*ext->host);
            if (!relations)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            // The list travels down in the IRP with a success status, and the shared code at the
            // end passes it on. Relation types other than BusRelations go down unchanged.
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_REMOVE_DEVICE:
    {
        // Removal goes down first, and the returned status is saved because the IRP must not be
        // touched afterwards. The FDO is detached and deleted only at the end.
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        // The host controller is gone, and with it every device on its ports.
        std::vector<std::shared_ptr<DevicePort>> ports;
        {
            // Copying the shared pointers keeps the ports alive while they are disconnected
            // without the lock. Clearing hubFdo in the same step stops DeviceLeft from asking for
            // an enumeration of an FDO about to be deleted.
            std::lock_guard guard(ext->host->lock);
            ports = ext->host->ports;
            ext->host->hubFdo = nullptr;
            ext->host->hubRemoved = true;
        }
        for (const auto& port : ports)
        {
            port->Disconnect();
            if (PDEVICE_OBJECT pdo = port->pdo())
            {
                // The port forgets its PDO before the object is deleted, so that pdo() does not
                // hand out a stale pointer.
                port->SetPdo(nullptr);
                IoDeleteDevice(pdo);
            }
        }
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // A function driver sets success before passing these requests down. Requests it does not
        // know go down with their status unchanged.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

// ---------------------------------------------------------------------------------------------
// Device PDOs

NTSTATUS DevicePdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    DevicePort* port = PortOfPdo(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Both values start as what the IRP carries, so a minor function not handled below completes
    // with its original answer. A bus driver is the bottom of the stack and has nobody to pass it
    // to.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    bool deleteAfter = false;
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        port->Start();
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
    {
        port->Remove();
        Host* host = CurrentHost();
        std::lock_guard guard(host->lock);
        // A device that is still plugged in keeps its PDO after a removal, so the PnP manager can
        // start it again. Only when the port no longer has its device does the PDO go too.
        deleteAfter = !port->present;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES:
    {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The caller must have initialised the structure. A wrong version or a size below the full
        // structure is refused, since the assignment below writes all of it.
        if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The assignment overwrites the whole structure, so the caller's Size and Version are
        // saved and put back.
        const USHORT size = caps->Size, version = caps->Version;
        *caps = port->Capabilities();
        caps->Size = size;
        caps->Version = version;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_ID:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // The result can be ignored because these three minor functions are always recognised. The
        // lambda reads the port only if an id or text is really wanted.
        AnswerPdoIdentityQuery(
            device, stack, [port] { return PortIdentity(*port); }, kIdTag, kRelationsTag, status, information);
        break;
    default:
        break;
    }
    // Completion comes before deletion, since the IRP is still being handled by this device
    // object. The status is returned from the local variable, not from the completed IRP.
    Complete(irp, status, information);
    if (deleteAfter)
    {
        port->SetPdo(nullptr);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS DevicePdoPower(PDEVICE_OBJECT device, PIRP irp)
{
    DevicePort* port = PortOfPdo(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction)
    {
    case IRP_MN_SET_POWER:
        status = STATUS_SUCCESS;
        if (stack->Parameters.Power.Type == DevicePowerState)
        {
            // Only device power states reach the port; a system power state simply succeeds. The
            // power manager is told of the new state only after the port has accepted it.
            status = port->SetPower(stack->Parameters.Power.State.DeviceState);
            if (NT_SUCCESS(status))
                PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
        // The port takes over a wait-wake IRP, so the common completion below must not run for it.
        return port->WaitWake(irp);
    default:
        break;
    }
    // This has to happen while the IRP is still ours; after Complete it may be gone.
    PoStartNextPowerIrp(irp);
    return Complete(irp, status, irp->IoStatus.Information);
}

NTSTATUS DevicePdoInternal(PDEVICE_OBJECT device, PIRP irp)
{
    DevicePort* port = PortOfPdo(device);
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode)
    {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // The port's methods receive the whole IRP and answer for its status, so nothing here
        // touches it after the call.
        return port->SubmitUrb(irp);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return port->SubmitIdle(irp);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        return port->PortStatus(irp);
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return port->ResetPort(irp);
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        // Nothing is changed in the port; the request just succeeds.
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch of the driver

NTSTATUS HubDispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // One driver object serves both the hub FDO and the device PDOs, so each dispatch routine
    // first picks the role from the extension.
    return KindOf(device) == HubObject::HubFdo ? HubFdoPnp(device, irp) : DevicePdoPnp(device, irp);
}

NTSTATUS HubDispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == HubObject::DevicePdo)
        return DevicePdoPower(device, irp);
    auto* ext = static_cast<HubFdoExtension*>(device->DeviceExtension);
    // The hub keeps no power state of its own. It lets the next power IRP come and sends this one
    // down through PoCallDriver, as power IRPs require.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS HubDispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == HubObject::DevicePdo)
        return DevicePdoInternal(device, irp);
    auto* ext = static_cast<HubFdoExtension*>(device->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

// Everything else: the hub FDO passes it down; a device PDO, which has no function of its own,
// lets handles close and refuses the rest.
NTSTATUS HubDispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    if (KindOf(device) == HubObject::HubFdo)
    {
        auto* ext = static_cast<HubFdoExtension*>(device->DeviceExtension);
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction)
    {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        // A bottom driver that does not handle WMI requests completes them with the status they
        // arrived with.
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Empty because the device objects are deleted on the removal paths. The routine must still exist,
// as a driver without one cannot be unloaded.
void HubUnload(PDRIVER_OBJECT) {}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared inside sim/usb

Host* CurrentHost()
{
    // The lock protects only the pointer itself; it does not keep the host alive once the function
    // has returned.
    std::lock_guard guard(g_hostLock);
    return g_host;
}

void SetCurrentHost(Host* host)
{
    std::lock_guard guard(g_hostLock);
    g_host = host;
}

DevicePort* PortOfPdo(PDEVICE_OBJECT pdo)
{
    // A null pointer, a device without an extension and the hub's own FDO all give nullptr, so a
    // caller can ask about any device object of this driver.
    if (!pdo || !pdo->DeviceExtension || KindOf(pdo) != HubObject::DevicePdo)
        return nullptr;
    return static_cast<DevicePdoExtension*>(pdo->DeviceExtension)->port;
}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The default fills the whole table first; the three special entries are then written over it,
    // so this order matters.
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = HubDispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = HubDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = HubDispatchPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubDispatchInternal;
    driver->DriverExtension->AddDevice = HubAddDevice;
    driver->DriverUnload = HubUnload;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreateDevicePdo(DevicePort& port)
{
    // The PDO must belong to the hub driver so that its requests arrive at the dispatch routines
    // above. Until that driver is loaded no PDO can be made.
    PDRIVER_OBJECT driver = pnp::LoadedDriver(kHubService);
    if (!driver)
        return nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    {
        verifier::DriverScope scope(driver);
        if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(DevicePdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE,
                                       &pdo)))
            return nullptr;
    }
    auto* ext = static_cast<DevicePdoExtension*>(pdo->DeviceExtension);
    ext->kind = HubObject::DevicePdo;
    // The extension holds a plain pointer, so the port must outlive the PDO.
    ext->port = &port;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The port learns of the PDO last, once its extension and flags are complete, because
    // BusRelationsOf reports whatever pdo() returns for a present port.
    port.SetPdo(pdo);
    return pdo;
}

// ---------------------------------------------------------------------------------------------
// The worker

Worker::Worker(const char* label) : label_(label)
{
    // A synchronization event resets itself after releasing one wait, and a signal set before the
    // thread waits is kept, so an early Post is not lost.
    KeInitializeEvent(&event_, SynchronizationEvent, FALSE);
}

Worker::~Worker() = default;

void Worker::Start()
{
    {
        std::lock_guard guard(lock_);
        if (running_)
            return;
        // Set before the thread exists, so work can be posted at once and waits in the queue. A
        // second Start does nothing, and clearing stopping_ allows a start after an earlier Stop.
        running_ = true;
        stopping_ = false;
    }
    thread_ = ps::StartThread(
        label_, [this] { Body(); }, nullptr);
}

void Worker::Stop()
{
    {
        std::lock_guard guard(lock_);
        if (!running_ || stopping_)
            return;
        // From here Post refuses work, so the queue can only shrink and the thread is sure to
        // reach its exit. A second Stop returns at once without waiting.
        stopping_ = true;
    }
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    // This waits for the worker thread to end, so Stop must not be called from work running on
    // that thread: it would wait for itself.
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
    std::lock_guard guard(lock_);
    // Cleared only after the thread has ended, so a Start during the drain is ignored and cannot
    // create a second thread on the same queue.
    running_ = false;
    queue_.clear();
}

bool Worker::Post(std::function<void()> work)
{
    bool wasEmpty;
    {
        std::lock_guard guard(lock_);
        if (!running_ || stopping_)
            return false;
        // Read in the same locked section as the push. If A and then B are posted to an idle
        // worker, only A signals, and one drain runs both. If B comes while A is running, the
        // queue is already empty, so B signals again.
        wasEmpty = queue_.empty();
        queue_.push_back(std::move(work));
    }
    // A queue that held work already has its thread woken or draining: the thread leaves the
    // drain only on finding the queue empty under the lock, so it sees this work too.
    if (wasEmpty)
        KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    return true;
}

void Worker::Body()
{
    for (;;)
    {
        // A wake-up may find nothing to do, when the running drain has already taken the work that
        // signalled it. The loop then simply waits again.
        KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
        for (;;)
        {
            std::function<void()> work;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty())
                    break;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so the work may itself call Post and posters are not held up
            // by slow work.
            work();
        }
        // The test is repeated under the lock because Stop or Post may have come in since the
        // drain ended. In that case the event is still signalled, and the next wait returns at
        // once.
        std::lock_guard guard(lock_);
        if (stopping_ && queue_.empty())
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// The host

Host::Host(const BusOptions& busOptions)
    : options(busOptions), completion(busOptions.completion), worker("usb host"), idleWorker("usb idle")
{
}

Host::~Host() = default;

void Host::CaptureSubmit(const modem::CapturedUrb& urb)
{
    if (!capturing.load(std::memory_order_acquire))
        return; // no capture: no lock taken on the transfer path
    std::lock_guard guard(captureLock);
    // The flag was read without the lock, so the capture may have been stopped or replaced since;
    // the pointer is checked again under it.
    if (capture)
        capture->Submit(urb);
}

void Host::CaptureComplete(const modem::CapturedUrb& urb)
{
    if (!capturing.load(std::memory_order_acquire))
        return; // no capture: no lock taken on the transfer path
    // Taking captureLock keeps the writer in place for the whole record, even if the capture is
    // being changed on another thread.
    std::lock_guard guard(captureLock);
    if (capture)
        capture->Complete(urb);
}

void Host::CaptureError(const modem::CapturedUrb& urb)
{
    if (!capturing.load(std::memory_order_acquire))
        return; // no capture: no lock taken on the transfer path
    // Same two-step check as for a submit record, so a refused URB costs one atomic load when
    // nothing is captured.
    std::lock_guard guard(captureLock);
    if (capture)
        capture->SubmitError(urb);
}

void Host::DeviceLeft(Port port)
{
    PDEVICE_OBJECT fdo;
    {
        std::lock_guard guard(lock);
        // Port numbers start at 1 and the vector at 0, so port 2 is ports[1]. A device already
        // marked as gone returns here, so one departure asks for only one enumeration.
        if (port == 0 || port > ports.size() || !ports[port - 1]->present)
            return;
        // Cleared before the enumeration is requested, so that BusRelationsOf leaves the device
        // out and the PnP manager sees it as missing.
        ports[port - 1]->present = false;
        fdo = hubRemoved ? nullptr : hubFdo;
    }
    // Called after the lock is released, because the relations query that follows takes the same
    // lock. Without a hub FDO there is nobody to ask, and the cleared flag is enough.
    if (fdo)
        IoInvalidateDeviceRelations(fdo, BusRelations);
}

void Host::InvalidateHub()
{
    PDEVICE_OBJECT fdo;
    {
        std::lock_guard guard(lock);
        // No port is changed here; the new query reports whatever the present flags say at that
        // time.
        fdo = hubRemoved ? nullptr : hubFdo;
    }
    if (fdo)
        IoInvalidateDeviceRelations(fdo, BusRelations);
}

std::shared_ptr<DevicePort> Host::PortAt(Port port) const
{
    std::lock_guard guard(lock);
    // With two ports, 1 and 2 are valid while 0 and 3 give nullptr. A port whose device has left
    // is still returned, so callers must check present themselves.
    if (port == 0 || port > ports.size())
        return nullptr;
    return ports[port - 1];
}

} // namespace sim::usb::detail
