#include "tests/serial/ser_fixture.h"

#include <usbdlib.h>

#include <cstring>

#include "sim/kernel/pnp.h"
#include "sim/kernel/sched.h"
#include "sim/trace/trace.h"

namespace sertest
{

namespace
{

// Covers interface 00 of the device; SerialPortTest::Install builds IDs of the same form from an
// interface number.
constexpr char16_t kAtPortId[] = u"USB\\VID_5E0A&PID_0410&MI_00";
constexpr UCHAR kAtControlInterface = 0;
constexpr UCHAR kAtDataInterface = 1;
// Pool tag of the allocations made here; a block has to be freed with the tag it was allocated
// with.
constexpr ULONG kTestTag = 'tseT';

PDEVICE_OBJECT g_standIn = nullptr; // the stand-in's device on the AT port

void InitPort(PortDeviceExtension* ext, PDEVICE_OBJECT self)
{
    ext->Self = self;
    IoInitializeRemoveLock(&ext->RemoveLock, 0, 0, 0);
    // The lock is taken through this pointer, as FinishedIrp in the interrupt tests does, so it
    // must be set before a first acquire.
    ext->RemoveLockPointer = &ext->RemoveLock;
    PLIST_ENTRY lists[] = {&ext->ReadCompletionQueue, &ext->WriteCompletionQueue, &ext->DispatchCompletionQueue,
                           &ext->ControlCompletionQueue, &ext->FreeReadRequests, &ext->FreeWriteRequests,
                           &ext->DispatchQueue, &ext->DispatchFreeList};
    // A zeroed list head is not an empty list: its links are null, and the first insert would
    // write through them. An empty head points at itself.
    for (PLIST_ENTRY list : lists)
        InitializeListHead(list);
    PKEVENT events[] = {&ext->ReadCompletionEvent, &ext->WriteCompletionEvent, &ext->DispatchCompletionEvent,
                        &ext->ControlCompletionEvent, &ext->ReadQueueDrainedEvent, &ext->SleepEvent};
    // Notification events stay signalled until something resets them, and each starts unsignalled.
    for (PKEVENT event : events)
        KeInitializeEvent(event, NotificationEvent, FALSE);
    PKSPIN_LOCK locks[] = {&ext->PortLock, &ext->ReadLock, &ext->WriteLock, &ext->EventLock};
    for (PKSPIN_LOCK lock : locks)
        KeInitializeSpinLock(lock);
    SERINT_InitInterruptThread(ext);
    ext->SlotIndex = kSerNoSlot;
    // Zero is a real pipe index and interface number (Configure stores 0 for the interrupt pipe),
    // so "none" needs a value of its own and the zero fill is not enough.
    ext->BulkInPipe = ext->BulkOutPipe = ext->InterruptPipe = kSerNoPipe;
    ext->DataInterface = ext->ControlInterface = kSerNoPipe;
    ext->TraceSwitch = 1;
    ext->TraceLevel = TRACE_LEVEL_VERBOSE;
    std::strcpy(ext->PortNameA, "COM7");
}

// Releases the copies Configure made. The entries are nulled, so a port that was never configured,
// or a second call, frees nothing.
void FreeInterfaces(PortDeviceExtension* ext)
{
    for (PUSBD_INTERFACE_INFORMATION& info : ext->Interfaces)
    {
        if (info != nullptr)
            ExFreePoolWithTag(info, kTestTag);
        info = nullptr;
    }
}

// ----- The stand-in function driver of the AT port

NTSTATUS StandInDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // StandInEntry points each major function here. Power and PnP requests go down the stack; what
    // is left is failed at the end.
    PortDeviceExtension* ext = SerPortExtension(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_POWER)
    {
        // Has to run while the current stack location is still this driver's, hence before the
        // skip.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->LowerDevice, irp);
    }
    if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE)
    {
        // Drops the present and configured bits before the removal travels down, so the port no
        // longer looks usable while the stack goes away.
        WriteUShortNoFence(&ext->State, 0);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
        // The extension is part of the device object. Whatever it owns or points to, the interface
        // copies and the lower device, must be dealt with before IoDeleteDevice; the status is
        // kept in a local for the same reason.
        FreeInterfaces(ext);
        IoDetachDevice(ext->LowerDevice);
        g_standIn = nullptr;
        IoDeleteDevice(device);
        return status;
    }
    // Only marks the port; the request then takes the general PnP path below.
    if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
        WriteUCharNoFence(&ext->SurpriseRemoved, 1);
    if (location->MajorFunction == IRP_MJ_PNP)
    {
        // PnP requests arrive with a "not supported" status, and a driver that accepts one sets
        // success before passing it down. Other minor codes travel with their status untouched, as
        // PnP expects from a driver that does not handle them.
        if (location->MinorFunction == IRP_MN_START_DEVICE || location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
            irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->LowerDevice, irp);
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS StandInAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    // The extension has the size of the serial driver's own, which is what makes SerPortExtension
    // valid on this device.
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(PortDeviceExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    PortDeviceExtension* ext = SerPortExtension(device);
    InitPort(ext, device);
    ext->Pdo = pdo;
    ext->LowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
    ext->CurrentFdo = device;
    ext->State = kSerStatePresent;
    // The flag keeps the device closed to opens and attachments; an AddDevice routine must clear
    // it itself once the device is set up.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // Published last, so whoever finds the pointer finds a filled extension.
    g_standIn = device;
    return STATUS_SUCCESS;
}

// Has nothing to release, as devices are deleted at their removal, but must exist: a driver
// without an unload routine cannot be unloaded.
void StandInUnload(PDRIVER_OBJECT) {}

NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The bound is inclusive because the table has IRP_MJ_MAXIMUM_FUNCTION + 1 entries.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = StandInDispatch;
    driver->DriverExtension->AddDevice = StandInAddDevice;
    driver->DriverUnload = StandInUnload;
    return STATUS_SUCCESS;
}

} // namespace

// ----- FakePort

FakePort::FakePort()
{
    // Nonpaged because the extension holds spin locks and events that are used at raised IRQL.
    // Pool memory arrives with arbitrary contents, so it is zeroed before InitPort.
    ext_ = static_cast<PortDeviceExtension*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PortDeviceExtension), kTestTag));
    RtlZeroMemory(ext_, sizeof(*ext_));
    InitPort(ext_, nullptr);
}

FakePort::~FakePort()
{
    if (ext_->LoggingDirectory.Buffer != nullptr)
        ExFreePoolWithTag(ext_->LoggingDirectory.Buffer, kTestTag);
    // This class opens no log file itself; handles that a test or the code it called left in the
    // extension are closed here, before the memory goes.
    for (HANDLE file : {ext_->TxLogFile, ext_->RxLogFile})
        if (file != nullptr)
            ZwClose(file);
    ExFreePoolWithTag(ext_, kTestTag);
}

void FakePort::SetLoggingDirectory(std::u16string_view directory)
{
    // UNICODE_STRING lengths count bytes, not characters: a directory of 6 characters gives Length
    // 12 and MaximumLength 14.
    const USHORT bytes = USHORT(directory.size() * sizeof(WCHAR));
    ext_->LoggingDirectory.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, bytes + 2, kTestTag));
    std::memcpy(ext_->LoggingDirectory.Buffer, directory.data(), bytes);
    ext_->LoggingDirectory.Length = bytes;
    ext_->LoggingDirectory.MaximumLength = USHORT(bytes + 2);
    ext_->LoggingDirectoryPresent = 1;
}

// ----- SerialMachineTest

SerialMachineTest::SerialMachineTest(sim::KernelConfig kernel) : kernelConfig_(kernel)
{
    // The trace capture outlives a test: lines an earlier test of this process left would end a
    // wait for a line early or be counted.
    sim::trace::Clear();
    sim::MachineConfig config;
    config.kernel = kernel;
    machine_ = std::make_unique<sim::Machine>(config);
}

SerialMachineTest::~SerialMachineTest()
{
    // A test that unloaded the driver itself, or whose load failed, has loaded_ false, and the
    // destructor goes straight to the shutdown.
    if (loaded_)
        Unload();
    machine_->Shutdown();
    machine_.reset();
}

NTSTATUS SerialMachineTest::Load()
{
    // The constructor only builds the machine, so a test calls this before it relies on the
    // driver.
    NTSTATUS status = machine_->LoadDriver(kSerialService, SERMAIN_DriverEntry);
    loaded_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS SerialMachineTest::Unload()
{
    // Cleared before the attempt, so that even after a failed unload the destructor does not try a
    // second time.
    loaded_ = false;
    return machine_->UnloadDriver(kSerialService);
}

// ----- SerialUsbTest

SerialUsbTest::SerialUsbTest()
{
    // Driver and install entry are in place before the bus exists, so they are known by the time
    // Plug brings a device.
    machine_ = std::make_unique<sim::Machine>();
    machine_->RegisterDriver(kStandInService, StandInEntry);
    sim::pnp::DriverInstall install;
    install.service = kStandInService;
    install.className = u"Ports";
    install.classGuid = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    machine_->InstallDriver(kAtPortId, install);
    bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>());
}

SerialUsbTest::~SerialUsbTest()
{
    machine_->Shutdown();
    machine_.reset();
    // Without this a pointer into the destroyed machine could satisfy the null check in the next
    // test's Plug.
    g_standIn = nullptr;
}

void SerialUsbTest::Plug(sim::modem::Profile profile)
{
    usbPort_ = bus_->Plug(std::move(profile));
    ASSERT_NE(usbPort_, 0u);
    ASSERT_NE(g_standIn, nullptr) << "the AT port got no stand-in device";
}

PDEVICE_OBJECT SerialUsbTest::Port() const
{
    return g_standIn;
}

sim::modem::UsbDevice& SerialUsbTest::Usb()
{
    return bus_->ModemOf(usbPort_).usb();
}

void SerialUsbTest::Configure()
{
    PortDeviceExtension& ext = Ext();
    // The configuration descriptor as the function sees it: the 9-byte head, then the whole set.
    std::vector<UCHAR> descriptor(9);
    for (int pass = 0; pass < 2; ++pass)
    {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST request = {};
        UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&request), sizeof(request),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, descriptor.data(), nullptr,
                                     ULONG(descriptor.size()), nullptr);
        // The URB is on the stack and its buffer is the vector, so the request must have ended
        // before the pass does.
        ASSERT_EQ(SERREQ_SubmitUrbSync(Port(), reinterpret_cast<PURB>(&request)), STATUS_SUCCESS);
        // Sizes the second request from the first answer: a wTotalLength of 200 makes pass 1 ask
        // for 200 bytes instead of 9. The resize may move the data, so the pointer used for
        // parsing is taken after the loop.
        if (pass == 0)
            descriptor.resize(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data())->wTotalLength);
    }
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
    // One entry more than the two interfaces: the zeroed last one, with its null descriptor, ends
    // the list. Indexing by interface number works because the numbers are 0 and 1.
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    for (UCHAR number : {kAtControlInterface, kAtDataInterface})
    {
        // Asks for alternate setting 0 of the interface; -1 lets class, subclass and protocol
        // match anything.
        list[number].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        ASSERT_NE(list[number].InterfaceDescriptor, nullptr);
    }
    // Allocates the URB, which the caller frees, and points each list entry's Interface into it.
    // The select request below then fills in pipes and handles there.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(SERREQ_SubmitUrbSync(Port(), urb), STATUS_SUCCESS);
    ext.ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    for (UCHAR number : {kAtControlInterface, kAtDataInterface})
    {
        PUSBD_INTERFACE_INFORMATION info = list[number].Interface;
        // The interface information lies inside the URB freed below, so the port needs its own
        // copy. Length covers the variable number of pipes at its end; FreeInterfaces releases the
        // copy at removal.
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, info->Length, kTestTag));
        std::memcpy(copy, info, info->Length);
        ext.Interfaces[number] = copy;
    }
    ExFreePool(urb);
    ext.ControlInterface = kAtControlInterface;
    ext.DataInterface = kAtDataInterface;
    // Takes the first pipe of the control interface as the interrupt pipe without looking at its
    // type.
    ext.InterruptPipe = ext.InterruptPipeIndex = 0;
    const USBD_INTERFACE_INFORMATION* data = ext.Interfaces[kAtDataInterface];
    for (UCHAR i = 0; i < data->NumberOfPipes; ++i)
    {
        // Bit 0x80 of the address gives the direction: 0x81 is IN, 0x01 is OUT. The fields store
        // the index in Pipes, not the address, and with several pipes of one direction the last
        // wins.
        if (USB_ENDPOINT_DIRECTION_IN(data->Pipes[i].EndpointAddress))
            ext.BulkInPipe = i;
        else
            ext.BulkOutPipe = i;
    }
    ext.PortKind = SerPortCdc;
    ext.AcmCapability = 1;
    ext.VendorFeatureCapability = 1;
    ext.TrailerCapability = 1;
    // Or-ed in, to keep the present bit from StandInAddDevice, and set last, when the pipe fields
    // are valid.
    ext.State |= kSerStateConfigured;
}

std::vector<sim::modem::SetupPacket> RequestsSeen(sim::modem::UsbDevice& device, uint8_t request)
{
    std::vector<sim::modem::SetupPacket> seen;
    // Bits 0x60 of requestType hold the request's type, 0 for standard ones. A class request 0x21
    // gives 0x20 and is kept; a standard 0x80 gives 0 and is dropped, even if its request number
    // is the same.
    for (const auto& setup : device.ControlLog())
        if (setup.request == request && (setup.requestType & 0x60) != 0)
            seen.push_back(setup);
    return seen;
}

} // namespace sertest

#include "filter/flt.h"

namespace sertest
{

std::vector<SerialInstall> DefaultSerialInstalls()
{
    // The AT port must stay first, as the interrupt tests put their driver key values into element
    // 0. Interface 1 is missing because it is the AT port's data interface.
    return {{0, u"COM3", u"Modem", u"Sorv Mobile Broadband Modem", {}},
            {2, u"COM4", u"Ports", u"Sorv Mobile Broadband Diagnostics Port (COM4)", {}},
            {3, u"COM5", u"Ports", u"Sorv Mobile Broadband NMEA Port (COM5)", {}}};
}

sim::registry::Value StringValue(std::u16string name, std::u16string_view text)
{
    sim::registry::Value value;
    value.name = std::move(name);
    value.type = REG_SZ;
    // Stores each character low byte first and ends with a two-byte terminator that counts as
    // data: "COM3" becomes 10 bytes.
    for (char16_t c : text)
    {
        value.data.push_back(UCHAR(c));
        value.data.push_back(UCHAR(c >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

sim::registry::Value DwordValue(std::u16string name, ULONG v)
{
    sim::registry::Value value;
    value.name = std::move(name);
    value.type = REG_DWORD;
    value.data.resize(4);
    std::memcpy(value.data.data(), &v, 4);
    return value;
}

SerialPortTest::SerialPortTest()
{
    // The trace capture outlives a test: lines an earlier test of this process left would end a
    // wait for a line early or be counted.
    sim::trace::Clear();
    machine_ = std::make_unique<sim::Machine>();
    machine_->RegisterDriver(u"sorvfilter", FLT_DriverEntry);
    machine_->RegisterDriver(kSerialService, SERMAIN_DriverEntry);
    // This entry is for the device as a whole, without an interface part in its ID. Install adds
    // those of the functions and belongs before Plug.
    sim::pnp::DriverInstall composite;
    composite.service = std::u16string(sim::usb::kCompositeService);
    composite.lowerFilters = {u"sorvfilter"};
    composite.className = u"USB";
    machine_->InstallDriver(u"USB\\VID_5E0A&PID_0410", composite);
    bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>());
}

SerialPortTest::~SerialPortTest()
{
    machine_->Shutdown();
    machine_.reset();
}

void SerialPortTest::Install(const std::vector<SerialInstall>& installs)
{
    for (const SerialInstall& serial : installs)
    {
        sim::pnp::DriverInstall install;
        install.service = kSerialService;
        install.className = serial.className;
        install.friendlyName = serial.friendlyName;
        // An empty port name writes no PortName value at all, which is different from an empty
        // one.
        if (!serial.portName.empty())
            install.hardwareKeyValues = {StringValue(u"PortName", serial.portName)};
        install.driverKeyValues = serial.driverKey;
        static const char kHex[] = "0123456789ABCDEF";
        std::u16string id = u"USB\\VID_5E0A&PID_0410&MI_";
        // Two upper-case hex digits: interface 2 gives "02", 18 gives "12". The number must not
        // exceed 0xFF, or the high digit would index past the table's 16 digits.
        id.push_back(char16_t(kHex[serial.interfaceNumber >> 4]));
        id.push_back(char16_t(kHex[serial.interfaceNumber & 0xF]));
        machine_->InstallDriver(id, install);
    }
}

sim::usb::Port SerialPortTest::Plug(sim::modem::Profile profile)
{
    sim::usb::Port port = bus_->Plug(std::move(profile));
    EXPECT_NE(port, 0u);
    return port;
}

HANDLE SerialPortTest::Open(std::u16string_view name)
{
    HANDLE handle = nullptr;
    // A function that returns a value cannot use ASSERT, so a failed open is recorded and the test
    // goes on with whatever handle it was given, initially null.
    EXPECT_EQ(machine_->OpenComPort(name, &handle), STATUS_SUCCESS) << sim::registry::Narrow(name);
    return handle;
}

SerialPortTest::Result SerialPortTest::Ioctl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out,
                                             ULONG outLength)
{
    ULONG returned = 0xDEAD;
    NTSTATUS status = machine_->DeviceIoControl(handle, code, in, inLength, out, outLength, &returned);
    return {status, returned};
}

PDEVICE_OBJECT SerialPortTest::PortDevice(std::u16string_view portName)
{
    // Walks the driver's own global list without a lock, so call it while no port is being added
    // or removed.
    for (PortListNode* node = g_Ser.PortListHead; node != nullptr; node = node->Next)
    {
        const UNICODE_STRING& name = SerPortExtension(node->PortDevice)->PortName;
        // Length is in bytes, so half of it is the number of characters.
        if (std::u16string_view(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / 2) == portName)
            return node->PortDevice;
    }
    return nullptr;
}

size_t SerialPortTest::PortCount()
{
    size_t count = 0;
    for (PortListNode* node = g_Ser.PortListHead; node != nullptr; node = node->Next)
        ++count;
    return count;
}

std::vector<std::u16string> SerialPortTest::ComNames() const
{
    std::vector<std::u16string> names;
    for (const auto& port : machine_->ComPorts())
        names.push_back(port.name);
    return names;
}

void StartPending(sim::Machine& machine, HANDLE handle, ULONG code, PendingIoctl& pending)
{
    // The thread keeps references to machine and pending, so both must outlive it; read the
    // results after the thread has been joined.
    pending.thread.emplace([&machine, handle, code, &pending] {
        pending.status = machine.DeviceIoControl(handle, code, nullptr, 0, &pending.value, sizeof(pending.value),
                                                 &pending.returned);
    });
}

void WaitUntil(const std::function<bool()>& done)
{
    // Gives up silently after 1000 sleeps, 10 s of simulated time, so a caller that needs the
    // condition checks it afterwards.
    for (int i = 0; i < 1000 && !done(); ++i)
    {
        LARGE_INTEGER wait;
        // Negative means relative, in units of 100 ns: 100000 units are the 10 ms.
        wait.QuadPart = -10 * 1000 * 10; // 10 ms
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
}

void WaitClosed(const PortDeviceExtension& port)
{
    WaitUntil([&] { return ReadUCharNoFence(&port.Open) == 0; });
}

PIRP Parked(PortDeviceExtension& port, PIRP* slot)
{
    KIRQL irql;
    KeAcquireSpinLock(&port.EventLock, &irql);
    // Nothing holds the request once the lock is dropped; it may complete at any moment. The
    // result is good for a null check, as in WaitParked, not for following the pointer.
    PIRP irp = *slot;
    KeReleaseSpinLock(&port.EventLock, irql);
    return irp;
}

void WaitParked(PortDeviceExtension& port, PIRP* slot)
{
    WaitUntil([&] { return Parked(port, slot) != nullptr; });
}

} // namespace sertest
