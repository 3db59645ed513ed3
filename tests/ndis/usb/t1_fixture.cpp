// The stand-in drivers of the transport tests and the machine that runs them.
#include "t1_fixture.h"

#include <ndis.h>
#include <wpptrace.h>

#include <cstring>

#include "../../../common/vtcommon.h"
#include "ndis/data/mpusb.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/verifier.h"
#include "vtioctl.h"

namespace t1test {

// Runs the USB transport code on a simulated machine with two small drivers: an NDIS miniport that
// owns the adapter, and a lower filter that answers two device-control queries itself. A test
// builds a TransportMachine, calls Plug to bring up the stack, then Start or Configure to create a
// transport device, and Stop to remove it. The drivers and the test share one World, which holds
// the adapter pointer, the query records and the configured answers. The QoS level must be set
// before Plug, because it is copied into the adapter during initialisation.
World& TheWorld()
{
    static World world;
    return world;
}

namespace {

constexpr ULONG kAdapterTag = 'MOTV';

// Filled by registration in StandInMiniportEntry and needed again by StandInUnload to deregister.
NDIS_HANDLE g_DriverHandle = nullptr;

// ---------------------------------------------------------------------------------------------
// The stand-in miniport: it records its adapter and leaves the transport device to the test.

NDIS_STATUS StandInInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    auto* adapter = static_cast<MiniportAdapter*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(MiniportAdapter), kAdapterTag));
    if (adapter == nullptr)
        return NDIS_STATUS_RESOURCES;
    // Zeroing leaves TransportDevice null, which StandInHalt reads as "no transport to tear down".
    RtlZeroMemory(adapter, sizeof(*adapter));
    adapter->MiniportAdapterHandle = handle;
    adapter->VTDevDisableQoS = TheWorld().qosLevel;
    // One hold on the adapter's remove lock while it lives, as its construction takes.
    IoInitializeRemoveLock(&adapter->RemoveLock, 0, 0, 0);
    adapter->RemoveLockPointer = &adapter->RemoveLock;
    // The adapter's own address is the tag of this hold, and StandInHalt must release with the
    // same tag.
    IoAcquireRemoveLock(adapter->RemoveLockPointer, adapter);
    // These three device objects are what Start and Configure later hand to the transport code.
    NdisMGetDeviceProperty(handle, &adapter->PhysicalDevice, &adapter->FunctionalDevice, &adapter->NextLowerDevice,
                           nullptr, nullptr);

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes{};
    auto& registration = attributes.RegistrationAttributes;
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                           NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
    registration.MiniportAdapterContext = adapter;
    registration.CheckForHangTimeInSeconds = 4;
    registration.InterfaceType = NdisInterfacePNPBus;
    // NDIS wants the registration attributes before the general ones, so the second block runs
    // only if this call succeeds.
    NDIS_STATUS status = NdisMSetMiniportAttributes(handle, &attributes);
    if (status == NDIS_STATUS_SUCCESS)
    {
        attributes = {};
        auto& general = attributes.GeneralAttributes;
        general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                          NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                          NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1};
        general.MediaType = NdisMedium802_3;
        general.PhysicalMediumType = NdisPhysicalMediumWirelessWan;
        general.MtuSize = 1500;
        general.MediaConnectState = MediaConnectStateDisconnected;
        general.MacAddressLength = 6;
        general.IfType = IF_TYPE_WWANPP;
        status = NdisMSetMiniportAttributes(handle, &attributes);
    }
    // The adapter is not yet on the list or in the World, so it can be freed without unlinking it.
    if (status != NDIS_STATUS_SUCCESS)
    {
        ExFreePoolWithTag(adapter, kAdapterTag);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    InsertTailList(&g_Mp.AdapterList, &adapter->AdapterListLink);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    // Published last, once the adapter is complete; Plug asserts on this pointer to learn whether
    // initialisation succeeded.
    TheWorld().adapter = adapter;
    return NDIS_STATUS_SUCCESS;
}

// Tears down in the reverse order of use: first a transport device that a test left running, then
// the list entry and the World's pointer, and the memory last.
void StandInHalt(NDIS_HANDLE context, NDIS_HALT_ACTION)
{
    auto* adapter = static_cast<MiniportAdapter*>(context);
    if (adapter->TransportDevice != nullptr)
    {
        USBMAIN_CloseDevice(adapter->TransportDevice);
        USBMAIN_DeleteTransportDevice(adapter->TransportDevice);
        adapter->TransportDevice = nullptr;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    RemoveEntryList(&adapter->AdapterListLink);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    // The pointer is cleared only if it still names this adapter, so another adapter published
    // since then stays visible.
    if (TheWorld().adapter == adapter)
        TheWorld().adapter = nullptr;
    // Drops the hold taken at initialisation and blocks until other holders have released theirs;
    // freeing before this returns would pull the memory from under them.
    IoReleaseRemoveLockAndWait(adapter->RemoveLockPointer, adapter);
    ExFreePoolWithTag(adapter, kAdapterTag);
}

// Deregisters first, because the halt handler still uses the g_Mp list and lock that are freed
// afterwards.
void StandInUnload(PDRIVER_OBJECT driver)
{
    NdisMDeregisterMiniportDriver(g_DriverHandle);
    g_DriverHandle = nullptr;
    USBMAIN_UnregisterFdo(nullptr);
    USBUTL_FreeDriverGlobals();
    WPP_CLEANUP(driver);
}

NDIS_STATUS StandInPause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StandInRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StandInOid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
// Refuses all traffic but still hands the lists back, since NDIS owns them and waits for their
// completion. A chain of three gets three failure statuses and one completion call.
void StandInSend(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER, ULONG)
{
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
    NdisMSendNetBufferListsComplete(static_cast<MiniportAdapter*>(context)->MiniportAdapterHandle, lists, 0);
}
void StandInReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
void StandInCancelSend(NDIS_HANDLE, PVOID) {}
void StandInPnpEvent(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
void StandInShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
void StandInCancelOid(NDIS_HANDLE, PVOID) {}

NTSTATUS StandInMiniportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    MPMAIN_DetectNdisVersion();
    MPMAIN_InitDriverGlobals();
    g_Mp.DriverObject = driver;
    // The registry path is only valid during driver entry, so it is copied. Length counts bytes
    // and the copy has no terminator. If the allocation fails, entry carries on without a service
    // path.
    g_Mp.ServicePath.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(g_Mp.PoolType, registryPath->Length, kUsbPoolTag));
    if (g_Mp.ServicePath.Buffer != nullptr)
    {
        RtlCopyMemory(g_Mp.ServicePath.Buffer, registryPath->Buffer, registryPath->Length);
        g_Mp.ServicePath.Length = g_Mp.ServicePath.MaximumLength = registryPath->Length;
    }
    WPP_INIT_TRACING(driver, registryPath);

    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                    NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
    chars.MajorNdisVersion = 6;
    chars.MinorNdisVersion = 0;
    chars.InitializeHandlerEx = StandInInitialize;
    chars.HaltHandlerEx = StandInHalt;
    chars.UnloadHandler = StandInUnload;
    chars.PauseHandler = StandInPause;
    chars.RestartHandler = StandInRestart;
    chars.OidRequestHandler = StandInOid;
    chars.SendNetBufferListsHandler = StandInSend;
    chars.ReturnNetBufferListsHandler = StandInReturn;
    chars.CancelSendHandler = StandInCancelSend;
    chars.DevicePnPEventNotifyHandler = StandInPnpEvent;
    chars.ShutdownHandlerEx = StandInShutdown;
    chars.CancelOidRequestHandler = StandInCancelOid;
    NDIS_STATUS status = NdisMRegisterMiniportDriver(driver, registryPath, nullptr, &chars, &g_DriverHandle);
    // A driver whose entry fails does not get its unload routine called, so the globals and
    // tracing are undone here.
    if (status != NDIS_STATUS_SUCCESS)
    {
        USBUTL_FreeDriverGlobals();
        WPP_CLEANUP(driver);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// The stand-in composite filter, between NDIS and the USB device.

struct FilterExtension {
    PDEVICE_OBJECT self;
    // The device directly below, as returned by the attach; requests are forwarded to it and
    // removal detaches from it.
    PDEVICE_OBJECT lower;
};

// Reuses the current stack location, so the lower driver sees the same parameters and no
// completion routine is set. The request must not be touched after this call.
NTSTATUS FilterPass(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<FilterExtension*>(device->DeviceExtension)->lower, irp);
}

// For buffered requests, information is the number of bytes copied back to the caller. The status
// is returned from the parameter because the request may be gone once completed.
NTSTATUS FilterComplete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Answers the two queries without involving the lower device and passes on other codes. The
// configuration is read on each request, so a test may change the answers between queries.
NTSTATUS FilterDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = location->Parameters.DeviceIoControl;
    const FilterConfig& config = TheWorld().filter;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (parameters.IoControlCode)
    {
    case IOCTL_VTDEV_GET_PARENT_NAME: {
        // Counted before the checks, so refused queries count too.
        ++TheWorld().parentQueries;
        // The size is in bytes without a terminator: a name of 5 characters gives 10. An empty
        // name, or one too long for the output buffer, makes the query fail.
        const ULONG bytes = (ULONG)(config.parentName.size() * sizeof(char16_t));
        if (buffer == nullptr)
            return FilterComplete(irp, STATUS_INVALID_PARAMETER, 0);
        if (bytes == 0 || bytes > parameters.OutputBufferLength)
            return FilterComplete(irp, STATUS_UNSUCCESSFUL, 0);
        std::memcpy(buffer, config.parentName.data(), bytes);
        return FilterComplete(irp, STATUS_SUCCESS, bytes);
    }
    case IOCTL_VTDEV_GET_MUX_INFO: {
        ++TheWorld().muxQueries;
        if (buffer == nullptr || parameters.InputBufferLength < 1 || parameters.OutputBufferLength < sizeof(MuxInterfaceInfo))
            return FilterComplete(irp, STATUS_INVALID_PARAMETER, 0);
        // Recorded after the size checks but before the answer is chosen, so a query refused for
        // lack of a mux configuration is still listed.
        TheWorld().muxInterfacesAsked.push_back(buffer[0]);
        if (!config.mux)
            return FilterComplete(irp, STATUS_UNSUCCESSFUL, 0);
        // Built in a local because input and output share one buffer, and the copy below
        // overwrites the interface number asked for.
        MuxInterfaceInfo answer{};
        answer.InterfaceNumber = buffer[0];
        // A configured base of 0xFF echoes the interface asked about: a query for 4 answers 4,
        // while a base of 2 answers 2 whatever was asked.
        answer.BaseInterface = config.mux->base == 0xFF ? buffer[0] : config.mux->base;
        answer.MuxFlag = config.mux->flag;
        answer.DeviceKey = config.mux->key;
        std::memcpy(buffer, &answer, sizeof(answer));
        return FilterComplete(irp, STATUS_SUCCESS, sizeof(answer));
    }
    default:
        return FilterPass(device, irp);
    }
}

NTSTATUS FilterPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterExtension*>(device->DeviceExtension);
    // Read before forwarding, because the request may already be completed and freed when
    // FilterPass returns.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    NTSTATUS status = FilterPass(device, irp);
    // The lower devices handle removal first; only then does the filter detach and delete itself.
    if (minor == IRP_MN_REMOVE_DEVICE)
    {
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS FilterPower(PDEVICE_OBJECT device, PIRP irp)
{
    // Must come before the skip, while the current stack location is still the filter's own.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<FilterExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS FilterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<FilterExtension*>(device->DeviceExtension);
    ext->self = device;
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == nullptr)
    {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Copies the buffering and paging flags from below, so that requests reach the filter in the
    // form the lower device expects.
    device->Flags |= ext->lower->Flags & (DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO);
    // A device created in AddDevice must clear this flag itself; while it is set, nothing can
    // attach above.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void FilterUnload(PDRIVER_OBJECT) {}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Fills the whole table with the pass-through first; the specific handlers below must come
    // after it or they would be overwritten.
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = FilterPass;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
    driver->DriverExtension->AddDevice = FilterAddDevice;
    driver->DriverUnload = FilterUnload;
    return STATUS_SUCCESS;
}

} // namespace

// Keeps the built-in profile's device data, including the ids Plug matches on, but replaces its
// functions with a single network function on interface 0.
sim::modem::Profile NetworkProfile(sim::modem::FunctionShape shape)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    profile.name = "t1";
    sim::modem::FunctionSpec net;
    net.name = "network";
    net.role = sim::modem::FunctionRole::Network;
    net.shape = shape;
    net.firstInterface = 0;
    net.mdlm = true;
    net.mdlmDetail = true;
    net.detailBytes = {0x01, 0x0C};
    profile.functions = {net};
    return profile;
}

sim::registry::Value Dword(std::u16string_view name, ULONG value)
{
    sim::registry::Value v;
    v.name = name;
    v.type = REG_DWORD;
    v.data.resize(sizeof(value));
    std::memcpy(v.data.data(), &value, sizeof(value));
    return v;
}

// Registry strings carry their terminator in the data, so two zero bytes are added: "ab" becomes
// 61 00 62 00 00 00.
sim::registry::Value String(std::u16string_view name, std::u16string_view text)
{
    sim::registry::Value v;
    v.name = name;
    v.type = REG_SZ;
    std::vector<UCHAR> bytes = Utf16(text);
    bytes.push_back(0);
    bytes.push_back(0);
    v.data = bytes;
    return v;
}

// Writes each code unit low byte first and adds no terminator, so callers that need one append it.
std::vector<UCHAR> Utf16(std::u16string_view text)
{
    std::vector<UCHAR> bytes;
    for (char16_t ch : text)
    {
        bytes.push_back((UCHAR)(ch & 0xFF));
        bytes.push_back((UCHAR)(ch >> 8));
    }
    return bytes;
}

sim::usb::BusOptions TransportMachine::WithoutComposite()
{
    sim::usb::BusOptions options;
    options.installComposite = false;
    return options;
}

// Clears what earlier runs recorded but leaves the filter answers and QoS level alone, so a test
// may set them before building the machine.
TransportMachine::TransportMachine(sim::usb::BusOptions options)
{
    World& world = TheWorld();
    world.muxQueries = 0;
    world.parentQueries = 0;
    world.muxInterfacesAsked.clear();
    world.adapter = nullptr;
    machine_ = std::make_unique<sim::Machine>();
    machine_->RegisterDriver(kMiniportService, StandInMiniportEntry);
    machine_->RegisterDriver(kFilterService, FilterEntry);
    bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>(std::move(options)));
}

// The configured answers stay in place until shutdown is over, since the drivers can still read
// them; then they return to their defaults for the next test.
TransportMachine::~TransportMachine()
{
    machine_->Shutdown();
    machine_.reset();
    TheWorld().filter = FilterConfig{};
    TheWorld().qosLevel = 0;
}

void TransportMachine::Plug(sim::modem::Profile profile, std::vector<sim::registry::Value> driverKey,
                            sim::usb::PlugOptions options)
{
    std::u16string matchId = u"USB\\VID_";
    const char* hex = "0123456789ABCDEF";
    auto append = [&](USHORT value) {
        // Appends four hex digits, highest first: 0x12AB gives 1, 2, A, B.
        for (int shift = 12; shift >= 0; shift -= 4)
            matchId.push_back((char16_t)hex[(value >> shift) & 0xF]);
    };
    append(profile.device.vendorId);
    matchId += u"&PID_";
    append(profile.device.productId);

    sim::pnp::DriverInstall install;
    install.service = std::u16string(kMiniportService);
    install.lowerFilters = {std::u16string(kFilterService)};
    install.className = u"Net";
    install.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    install.driverKeyValues = std::move(driverKey);
    // The installation must be known before the device appears, or the plug would find no matching
    // driver.
    machine_->InstallDriver(matchId, install);
    port_ = bus_->Plug(std::move(profile), std::move(options));
    // A failed assertion leaves only this method, so the calling test runs on and may meet a null
    // adapter; Start and Configure check for that.
    ASSERT_NE(port_, 0u);
    ASSERT_NE(TheWorld().adapter, nullptr) << "the stand-in miniport has no adapter";
}

PDEVICE_OBJECT TransportMachine::Start(const char* label)
{
    MiniportAdapter* a = adapter();
    if (a == nullptr)
        return nullptr;
    // As the miniport's initialisation would: the driver's own work, for the pool's accounts.
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    PDEVICE_OBJECT device = USBMAIN_InitTransportLayer(a, g_Mp.DriverObject, a->PhysicalDevice, a->FunctionalDevice,
                                                       a->NextLowerDevice, label);
    // Recorded so that StandInHalt can close and delete the device if the test never calls Stop.
    a->TransportDevice = device;
    return device;
}

// Creates and configures a device without going through USBMAIN_InitTransportLayer, so a test can
// look at the configuration status by itself. Unlike Start, it does not store the device in the
// adapter, so the test must pass it to Stop.
TransportMachine::Configured TransportMachine::Configure()
{
    Configured result;
    MiniportAdapter* a = adapter();
    if (a == nullptr)
        return result;
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    result.device = USBMAIN_CreateTransportDevice(a, a->PhysicalDevice, a->FunctionalDevice, a->NextLowerDevice,
                                                  a->VTDevDisableQoS);
    if (result.device == nullptr)
        return result;
    Ext(result.device).Adapter = a;
    Ext(result.device).DriverObject = g_Mp.DriverObject;
    result.status = USBCFG_ConfigureDevice(result.device, "test");
    return result;
}

// Accepts null, so the result of a failed Start can be passed straight in. The device is closed
// before it is deleted.
void TransportMachine::Stop(PDEVICE_OBJECT device)
{
    if (device == nullptr)
        return;
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    USBMAIN_CloseDevice(device);
    USBMAIN_DeleteTransportDevice(device);
    // Without this, StandInHalt would close and delete the same device again. A device from
    // Configure does not match, and the pointer is left alone.
    if (adapter() != nullptr && adapter()->TransportDevice == device)
        adapter()->TransportDevice = nullptr;
}

sim::modem::UsbDevice& TransportMachine::usb() { return bus_->ModemOf(port_).usb(); }

std::u16string TransportMachine::DriverKey() const { return sim::pnp::DriverKeyPath(bus_->DeviceNode(port_)); }

// Looks the value up afresh on each call, so it shows what the driver has written to its key so
// far.
std::optional<sim::registry::Value> TransportMachine::DriverValue(std::u16string_view name) const
{
    return sim::registry::GetValue(DriverKey(), name);
}

} // namespace t1test
