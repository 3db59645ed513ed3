// The stand-in miniport of the transport benchmarks and the machine that runs it.
#include "transport_machine.h"

#include <ndis.h>
#include <wpptrace.h>

#include <stdexcept>
#include <string>

#include "sim/kernel/pnp.h"
#include "sim/kernel/verifier.h"

namespace bench {

namespace {

constexpr std::u16string_view kMiniportService = u"sorvwwan";
constexpr ULONG kAdapterTag = 'BMTV';

NDIS_HANDLE g_DriverHandle = nullptr;
// The one link from the NDIS callbacks, which get no TransportMachine, back to adapter(). Being
// global to the process it serves one machine at a time: a second constructor would reset it under
// the first.
MiniportAdapter* g_Adapter = nullptr; // the stand-in's adapter, while it lives

// ---------------------------------------------------------------------------------------------
// The stand-in miniport: it records its adapter and leaves the transport device to the benchmark.

NDIS_STATUS StandInInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    auto* adapter = static_cast<MiniportAdapter*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(MiniportAdapter), kAdapterTag));
    if (adapter == nullptr)
        return NDIS_STATUS_RESOURCES;
    // Zeroing leaves TransportDevice null, which StandInHalt reads as "no device to take down".
    RtlZeroMemory(adapter, sizeof(*adapter));
    adapter->MiniportAdapterHandle = handle;
    // One hold on the adapter's remove lock while it lives, as its construction takes.
    IoInitializeRemoveLock(&adapter->RemoveLock, 0, 0, 0);
    adapter->RemoveLockPointer = &adapter->RemoveLock;
    // The adapter pointer is the tag of this hold; the failure path and StandInHalt give it up
    // with the same tag.
    IoAcquireRemoveLock(adapter->RemoveLockPointer, adapter);
    // Start later hands these three device objects to USBMAIN_InitTransportLayer.
    NdisMGetDeviceProperty(handle, &adapter->PhysicalDevice, &adapter->FunctionalDevice, &adapter->NextLowerDevice,
                           nullptr, nullptr);

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes{};
    auto& registration = attributes.RegistrationAttributes;
    registration.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                           NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
    // NDIS passes this pointer back as the context of later callbacks, which is why StandInHalt
    // and StandInSend can cast theirs to the adapter.
    registration.MiniportAdapterContext = adapter;
    registration.CheckForHangTimeInSeconds = 4;
    registration.InterfaceType = NdisInterfacePNPBus;
    NDIS_STATUS status = NdisMSetMiniportAttributes(handle, &attributes);
    if (status == NDIS_STATUS_SUCCESS)
    {
        // NDIS takes the registration attributes first and the general ones in a second call. Both
        // share one union, so the first set is cleared before the second is written over it.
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
    if (status != NDIS_STATUS_SUCCESS)
    {
        // Nothing is on the list or in g_Adapter yet, and NDIS does not halt an adapter whose
        // initialization failed, so the hold and the memory are all there is to undo here.
        IoReleaseRemoveLockAndWait(adapter->RemoveLockPointer, adapter);
        ExFreePoolWithTag(adapter, kAdapterTag);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    InsertTailList(&g_Mp.AdapterList, &adapter->AdapterListLink);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    // Set last, so a non-null g_Adapter means an adapter that is fully set up and listed; Plug
    // relies on that to tell success from failure.
    g_Adapter = adapter;
    return NDIS_STATUS_SUCCESS;
}

// Undoes StandInInitialize: the device first, while the adapter is still listed and held, then the
// list entry and g_Adapter, and the memory at the end.
void StandInHalt(NDIS_HANDLE context, NDIS_HALT_ACTION)
{
    auto* adapter = static_cast<MiniportAdapter*>(context);
    // Stop clears this pointer for the device it deletes, so only a device still in place is
    // closed here.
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
    if (g_Adapter == adapter)
        g_Adapter = nullptr;
    // Gives up the hold taken at initialization and waits for other holders to let go; freeing
    // before that would pull the lock and the adapter from under them.
    IoReleaseRemoveLockAndWait(adapter->RemoveLockPointer, adapter);
    ExFreePoolWithTag(adapter, kAdapterTag);
}

void StandInUnload(PDRIVER_OBJECT driver)
{
    // The registration was made last in StandInMiniportEntry and goes first here: the handlers use
    // g_Mp, so NDIS must be done with them before the driver globals are freed.
    NdisMDeregisterMiniportDriver(g_DriverHandle);
    g_DriverHandle = nullptr;
    USBMAIN_UnregisterFdo(nullptr);
    USBUTL_FreeDriverGlobals();
    WPP_CLEANUP(driver);
}

// Success at once is enough: StandInSend completes its lists before it returns, so a pause has no
// sends to wait for.
NDIS_STATUS StandInPause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StandInRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
// Refused on the spot and not left pending, which is why StandInCancelOid has nothing to do.
NDIS_STATUS StandInOid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
// Nothing is sent through NDIS in a benchmark of the transport device: refuse what comes.
void StandInSend(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER, ULONG)
{
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
    // The whole chain goes back in one call, each list already marked failed. NDIS expects the
    // handle it gave at initialization here, not the adapter context.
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
    // The path is copied because the caller's string is only good during driver entry. Length
    // counts bytes, and no terminator is added. If the allocation fails the copy is skipped and
    // registration goes on.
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
    // Version 6.0 goes with the revision 1 characteristics declared in the header above; change
    // them together.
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
    // A driver whose entry fails is not unloaded through its unload handler, so the globals and
    // tracing set up above are released here.
    if (status != NDIS_STATUS_SUCCESS)
    {
        USBUTL_FreeDriverGlobals();
        WPP_CLEANUP(driver);
    }
    return status;
}

// "USB\VID_xxxx&PID_xxxx" of a profile, the id the device's node reports.
std::u16string HardwareId(const sim::modem::Profile& profile)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::u16string id = u"USB\\VID_";
    // Appends four uppercase digits from the highest nibble down, keeping leading zeros: 0x0410
    // gives 0, 4, 1, 0 at shifts 12, 8, 4 and 0.
    auto append = [&](USHORT value) {
        for (int shift = 12; shift >= 0; shift -= 4)
            id.push_back(static_cast<char16_t>(kHex[(value >> shift) & 0xF]));
    };
    append(profile.device.vendorId);
    id += u"&PID_";
    append(profile.device.productId);
    return id;
}

} // namespace

sim::modem::Profile NetworkFunctionProfile()
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    profile.name = "bench";
    sim::modem::FunctionSpec net;
    net.name = "network";
    net.role = sim::modem::FunctionRole::Network;
    net.shape = sim::modem::FunctionShape::Vendor;
    net.firstInterface = 0;
    net.mdlm = true;
    net.mdlmDetail = true;
    net.detailBytes = {0x01, 0x0C};
    // Replaces the built-in list instead of adding to it, so the modem has this one function while
    // its identity stays the built-in one.
    profile.functions = {net};
    return profile;
}

TransportMachine::TransportMachine(const sim::KernelConfig& kernel)
{
    g_Adapter = nullptr;
    sim::MachineConfig config;
    config.kernel = kernel;
    machine_ = std::make_unique<sim::Machine>(config);
    machine_->RegisterDriver(kMiniportService, StandInMiniportEntry);
    sim::usb::BusOptions options;
    // With no composite parent the miniport is installed for the device's own id, the form
    // HardwareId builds, with no interface part.
    options.installComposite = false;
    // The machine owns the bus; bus_ only borrows it and is good as long as machine_ is.
    bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>(std::move(options)));
}

TransportMachine::~TransportMachine()
{
    // Comes before Shutdown because closing the device needs the driver and adapter still up. With
    // nothing started, Stop gets null and returns.
    Stop(started_);
    machine_->Shutdown();
    machine_.reset();
}

void TransportMachine::Plug(sim::modem::Profile profile)
{
    sim::pnp::DriverInstall install;
    install.service = std::u16string(kMiniportService);
    install.className = u"Net";
    install.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    // Must precede the bus's Plug: the install has to be known when the device appears, and the
    // profile is moved away in the next statement.
    machine_->InstallDriver(HardwareId(profile), install);
    port_ = bus_->Plug(std::move(profile));
    if (port_ == 0)
        throw std::runtime_error("the modem was not plugged");
    // A port number shows only that the modem is on the bus; StandInInitialize may still have
    // failed, which leaves g_Adapter null.
    if (g_Adapter == nullptr)
        throw std::runtime_error("the stand-in miniport has no adapter");
}

// Needs a successful Plug before it and allows one device at a time; call Stop before starting
// another.
PDEVICE_OBJECT TransportMachine::Start(const char* label)
{
    MiniportAdapter* a = adapter();
    if (a == nullptr)
        throw std::runtime_error("no adapter to start a transport device for");
    if (started_ != nullptr)
        throw std::runtime_error("a transport device is started already");
    // As the miniport's initialisation would: the driver's own work, for the pool's accounts.
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    PDEVICE_OBJECT device = USBMAIN_InitTransportLayer(a, g_Mp.DriverObject, a->PhysicalDevice, a->FunctionalDevice,
                                                       a->NextLowerDevice, label);
    if (device == nullptr)
        throw std::runtime_error("the transport device did not start");
    // Recorded twice, and only after success: in the adapter for StandInHalt, in started_ for the
    // destructor. A failed start leaves both as they were, so Start can be tried again.
    a->TransportDevice = device;
    started_ = device;
    return device;
}

void TransportMachine::Stop(PDEVICE_OBJECT device)
{
    if (device == nullptr)
        return;
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    USBMAIN_CloseDevice(device);
    USBMAIN_DeleteTransportDevice(device);
    // The adapter may already be gone, or hold another device, so its pointer is cleared only when
    // it names the one just deleted.
    if (adapter() != nullptr && adapter()->TransportDevice == device)
        adapter()->TransportDevice = nullptr;
    if (started_ == device)
        started_ = nullptr;
}

// Null until Plug has brought an adapter up and again once it is halted; don't keep the pointer
// past a halt.
MiniportAdapter* TransportMachine::adapter() const { return g_Adapter; }

// Call only after Plug has succeeded, since port_ is 0, no port, until then.
sim::modem::UsbDevice& TransportMachine::usb() { return bus_->ModemOf(port_).usb(); }

} // namespace bench
