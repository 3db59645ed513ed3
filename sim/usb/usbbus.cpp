// The USB bus a machine plugs modems into: boots the host controller and its hub driver, plugs
// and unplugs devices in the ports, and gives tests the bus's switches and observations.
#include "sim/usb/usbbus.h"

#include <stdexcept>

#include "sim/kernel/kernel.h"
#include "sim/usb/usbport.h"

namespace sim::usb
{

namespace
{

// {36FC9E60-C465-11CF-8056-444553540000}: the USB setup class.
constexpr GUID kUsbClass = {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// The controller and the composite driver go in with the same class GUID and class name; only the
// service name tells the two installs apart.
pnp::DriverInstall UsbInstall(std::u16string_view service)
{
    pnp::DriverInstall install;
    install.service = std::u16string(service);
    install.classGuid = kUsbClass;
    install.className = u"USB";
    return install;
}

} // namespace

// The checks come before any shared state is touched, so a throw there leaves nothing to undo.
// Once the host is current, each explicit failure path calls UnplugAll first, because the
// destructor does not run for an object whose constructor throws.
UsbBus::UsbBus(BusOptions options) : host_(std::make_shared<detail::Host>(options))
{
    if (!KernelRunning())
        throw std::logic_error("a USB bus needs a running machine");
    if (detail::CurrentHost())
        throw std::logic_error("the machine has a USB bus already");
    // UnplugAll does nothing unless this host is the current one, so this must precede the failure
    // paths below that rely on it.
    detail::SetCurrentHost(host_.get());
    host_->worker.Start();
    host_->idleWorker.Start();
    // Registered before the controller is plugged, since its install names kHubService as the
    // service to load.
    pnp::RegisterDriverImage(kHubService, detail::HubDriverEntry);
    pnp::RegisterDriverImage(kCompositeService, detail::CompositeDriverEntry);
    if (options.installComposite)
        pnp::AddInstall(kCompositeId, UsbInstall(kCompositeService));

    pnp::DeviceDescription controller;
    controller.deviceId = std::u16string(kHostControllerId);
    controller.deviceDescription = u"USB host controller";
    controller.install = UsbInstall(kHubService);
    pnp::Node node = pnp::PlugRootDevice(controller);
    // Stored before the state check so that UnplugAll can also remove a controller that was
    // plugged but did not start.
    host_->hostNode = node;
    if (!node || pnp::State(node) != pnp::NodeState::Started)
    {
        UnplugAll();
        throw std::runtime_error("the USB host controller did not start");
    }
    if (!options.capturePath.empty() && !StartCapture(options.capturePath))
    {
        UnplugAll();
        throw std::runtime_error("cannot create the capture file " + options.capturePath);
    }
}

UsbBus::~UsbBus()
{
    // UnplugAll needs a running kernel. If the kernel has already stopped, the check below still
    // withdraws the host pointer, and it compares first so that another bus's host is left in
    // place.
    if (KernelRunning())
        UnplugAll();
    if (detail::CurrentHost() == host_.get())
        detail::SetCurrentHost(nullptr);
}

Port UsbBus::Plug(modem::Profile profile, PlugOptions options)
{
    return Plug(std::make_shared<modem::Modem>(std::move(profile)), std::move(options));
}

// Returns the new port number, or 0 when there is no modem, no working hub or no device object.
// Real ports count from 1, so 0 cannot be mistaken for one.
Port UsbBus::Plug(std::shared_ptr<modem::Modem> modem, PlugOptions options)
{
    if (!modem)
        return 0;
    std::shared_ptr<detail::DevicePort> port;
    PDEVICE_OBJECT fdo;
    {
        // The number is taken and the port appended under one lock, so two concurrent calls cannot
        // get the same number. With two entries in the list, the next device gets port 3.
        std::lock_guard guard(host_->lock);
        if (!host_->hubFdo || host_->hubRemoved)
            return 0;
        fdo = host_->hubFdo;
        const Port number = Port(host_->ports.size() + 1);
        port = std::make_shared<detail::DevicePort>(*host_, number, std::move(modem), std::move(options));
        host_->ports.push_back(port);
    }
    port->Enumerate();
    {
        // Two devices with one serial number would share an instance path: the later one is
        // known by its port instead.
        std::lock_guard guard(host_->lock);
        // Only another present port that already has a device object counts as a clash. The ID is
        // settled before this port's own device object is created.
        for (const auto& other : host_->ports)
            if (other != port && other->present && other->pdo() && other->InstanceId() == port->InstanceId())
                port->UsePortInstanceId();
    }
    PDEVICE_OBJECT pdo = detail::CreateDevicePdo(*port);
    if (!pdo)
    {
        // The failed port stays in the list, marked absent: Ports() skips it, and its number is
        // not handed out again by the next Plug. If port 1 fails here, the next device becomes
        // port 2.
        std::lock_guard guard(host_->lock);
        port->present = false;
        return 0;
    }
    // The invalidation only queues a new query of the hub's children, so the node is looked up
    // after the wait, once Plug and Play has handled the new device.
    IoInvalidateDeviceRelations(fdo, BusRelations);
    pnp::WaitIdle();
    port->node = pnp::NodeOf(pdo);
    return port->number();
}

void UsbBus::Unplug(Port port)
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    if (!device)
        return;
    device->Disconnect();
    host_->DeviceLeft(port);
    // The bus thread may have seen the device go first; this enumeration is queued before the
    // wait either way.
    host_->InvalidateHub();
    pnp::WaitIdle();
}

// Clearing the current host at the end makes a second call return at the first check, so the
// destructor can follow an explicit call.
void UsbBus::UnplugAll()
{
    if (!host_ || !KernelRunning() || detail::CurrentHost() != host_.get())
        return;
    // Ports() returns a copy and has released the host lock by then, so Unplug runs without it
    // held.
    for (Port port : Ports())
        Unplug(port);
    pnp::WaitIdle();
    // Device events still queued run now; nothing runs on the bus's threads after this.
    host_->worker.Stop();
    host_->idleWorker.Stop();
    pnp::Node node;
    {
        // The node is taken and cleared under the lock, but the controller is unplugged after the
        // lock is released.
        std::lock_guard guard(host_->lock);
        node = host_->hostNode;
        host_->hostNode = nullptr;
    }
    if (node)
        pnp::UnplugRootDevice(node);
    StopCapture();
    detail::SetCurrentHost(nullptr);
}

// Returns a reference, so an unknown port has to throw where the other lookups return a neutral
// value. A device's presence is not checked.
modem::Modem& UsbBus::ModemOf(Port port)
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    if (!device)
        throw std::out_of_range("no device was ever plugged into USB port " + std::to_string(port));
    return device->modem();
}

pnp::Node UsbBus::DeviceNode(Port port) const
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device ? device->node : nullptr;
}

PDEVICE_OBJECT UsbBus::DevicePdo(Port port) const
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device ? device->pdo() : nullptr;
}

pnp::Node UsbBus::HostNode() const
{
    std::lock_guard guard(host_->lock);
    return host_->hostNode;
}

// Plug appends with rising numbers, so the result is in ascending order. If port 2 of three is
// absent, it is {1, 3}.
std::vector<Port> UsbBus::Ports() const
{
    std::vector<Port> result;
    std::lock_guard guard(host_->lock);
    for (const auto& port : host_->ports)
        if (port->present)
            result.push_back(port->number());
    return result;
}

void UsbBus::SetCompletion(Completion completion)
{
    host_->completion = completion;
}

Completion UsbBus::GetCompletion() const
{
    return host_->completion.load();
}

// The file is opened before the lock is taken and before the current writer is touched, so a
// failed open leaves a running capture as it was.
bool UsbBus::StartCapture(const std::string& path)
{
    std::unique_ptr<modem::PcapWriter> writer = modem::PcapWriter::Open(path);
    if (!writer)
        return false;
    std::lock_guard guard(host_->captureLock);
    host_->capture = std::move(writer);
    // Set after the writer is in place, with release order, so a thread that sees the flag through
    // an acquire load also sees the writer.
    host_->capturing.store(true, std::memory_order_release);
    return true;
}

void UsbBus::StartCapture(std::ostream& out)
{
    auto writer = std::make_unique<modem::PcapWriter>(out);
    std::lock_guard guard(host_->captureLock);
    host_->capture = std::move(writer);
    host_->capturing.store(true, std::memory_order_release);
}

// Does no harm when no capture is running. The record count goes with the writer, so
// CapturedRecords must be read before this call.
void UsbBus::StopCapture()
{
    std::lock_guard guard(host_->captureLock);
    if (host_->capture)
        host_->capture->Flush();
    host_->capture.reset();
    host_->capturing.store(false, std::memory_order_release);
}

uint64_t UsbBus::CapturedRecords() const
{
    std::lock_guard guard(host_->captureLock);
    return host_->capture ? host_->capture->records() : 0;
}

size_t UsbBus::PendingTransfers(Port port) const
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device ? device->PendingTransfers() : 0;
}

DEVICE_POWER_STATE UsbBus::DevicePower(Port port) const
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device ? device->Power() : PowerDeviceUnspecified;
}

bool UsbBus::IdleRequestPending(Port port) const
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device && device->IdlePending();
}

// False also covers a port number that is not known, not just a device that failed to suspend in
// time.
bool UsbBus::WaitSuspended(Port port, LONGLONG timeout)
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device && device->WaitSuspended(timeout);
}

// An unknown port is ignored silently, so the fault has to be added after Plug has returned the
// number.
void UsbBus::AddUrbFault(Port port, const UrbFault& fault)
{
    if (std::shared_ptr<detail::DevicePort> device = host_->PortAt(port))
        device->AddFault(fault);
}

void UsbBus::ClearUrbFaults(Port port)
{
    if (std::shared_ptr<detail::DevicePort> device = host_->PortAt(port))
        device->ClearFaults();
}

bool UsbBus::SetCompletionOrder(Port port, uint8_t endpoint, std::vector<uint32_t> order)
{
    std::shared_ptr<detail::DevicePort> device = host_->PortAt(port);
    return device && device->SetCompletionOrder(endpoint, std::move(order));
}

} // namespace sim::usb
