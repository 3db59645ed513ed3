// NDIS as the function driver of a miniport's devices: miniport driver registration (the
// characteristics checks), NDIS's AddDevice (the FDO on the network PDO, the adapter's identity
// from its driver key), the driver object's dispatch table, the PnP dispatch that drives the
// adapter's lifecycle, the unload, and the attribute and device-property calls of initialisation.
#include <cstdio>
#include <cstring>

#include "sim/kernel/registry.h"
#include "sim/ndis/ndis_internal.h"
#include "sim/net/iphlp.h"

namespace sim::ndis {

using verifier::Report;

namespace {

// ---- the adapter's identity ---------------------------------------------------------------------

std::optional<GUID> ParseGuid(std::u16string_view text)
{
    // The accepted text is exactly 38 characters: 32 hex digits, four hyphens and two braces. Both
    // braces are tested here because sscanf still counts eleven conversions when the closing one
    // is missing.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}')
        return std::nullopt;
    std::string narrow(text.begin(), text.end());
    GUID guid{};
    // The %2x conversion writes a whole unsigned int, so the last eight bytes are read into this
    // array and narrowed afterwards. Scanning straight into Data4 would overwrite the bytes next
    // to each one.
    unsigned d4[8];
    if (sscanf(narrow.c_str(), "{%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x}", &guid.Data1, &guid.Data2, &guid.Data3,
               &d4[0], &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]) != 11)
        return std::nullopt;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = (UCHAR)d4[i];
    return guid;
}

// The instance id the network class installer gives a new adapter: a fixed prefix and the
// adapter's number, so runs are repeatable.
GUID MakeInstanceId(ULONG number)
{
    // Data1 holds only the low 16 bits of the number, while the last four bytes of Data4 hold all
    // 32. Number 0x12345 gives Data1 0x5EA72345 and a tail of 00 01 23 45, so adapters whose
    // numbers are 65536 apart still get different ids.
    GUID guid{0x5EA70000u | (number & 0xFFFF), 0x4E44, 0x4953, {0x80, 0x00, 0, 0, 0, 0, 0, 0}};
    guid.Data4[4] = (UCHAR)(number >> 24);
    guid.Data4[5] = (UCHAR)(number >> 16);
    guid.Data4[6] = (UCHAR)(number >> 8);
    guid.Data4[7] = (UCHAR)number;
    return guid;
}

// Accepts a value stored either as a DWORD or as text. Base 0 lets the text carry its own radix:
// "71" reads as 71, "0x10" as 16 and "010" as 8. Characters after the digits are ignored.
std::optional<ULONG> ReadNumber(const std::u16string& key, std::u16string_view name)
{
    if (auto value = registry::GetDword(key, name))
        return value;
    if (auto text = registry::GetString(key, name))
    {
        std::string narrow(text->begin(), text->end());
        char* end = nullptr;
        unsigned long number = strtoul(narrow.c_str(), &end, 0);
        // strtoul leaves end at the start of the text when it finds no digits, which is how a text
        // that is no number is told from a real zero.
        if (end && end != narrow.c_str())
            return (ULONG)number;
    }
    return std::nullopt;
}

// Reads (and on first use writes) what the system keeps about a network adapter in its driver
// key: NetCfgInstanceId, *IfType and NetLuidIndex.
void ReadIdentity(Adapter* adapter)
{
    // The key stays empty when the driver key cannot be opened or its path is not known. The reads
    // and writes below are all guarded by that, so such an adapter still gets a full identity, but
    // nothing of it is saved.
    std::u16string key;
    HANDLE handle = nullptr;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(adapter->pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &handle)))
    {
        // The path is taken while the handle is still open. The registry helpers below work from
        // the path, so the handle can be closed at once.
        key = registry::HandlePath(handle).value_or(u"");
        ZwClose(handle);
    }

    std::optional<GUID> guid;
    if (!key.empty())
        if (auto text = registry::GetString(key, u"NetCfgInstanceId"))
            guid = ParseGuid(*text);
    // A missing id and a malformed one are treated alike: a new one is made from the adapter's
    // number and written back. When the same driver key is used again the stored id wins, even
    // though the adapter block then has another number.
    if (!guid)
    {
        guid = MakeInstanceId(adapter->number);
        if (!key.empty())
            registry::SetString(key, u"NetCfgInstanceId", net::GuidText(*guid));
    }
    adapter->guid = *guid;

    // The NDIS minor version only chooses the default type; an *IfType value in the driver key
    // overrides it. The type must be settled before the LUID index is chosen, since indexes are
    // unique per type.
    USHORT ifType = adapter->ndisMinor >= 20 ? net::kIfTypeWwanPp : net::kIfTypeEthernet;
    if (!key.empty())
        if (auto type = ReadNumber(key, u"*IfType"))
            ifType = (USHORT)*type;

    std::optional<ULONG> luidIndex;
    if (!key.empty())
        luidIndex = ReadNumber(key, u"NetLuidIndex");
    // The lock covers both the index search and the interface index counter. It is not recursive,
    // so a caller must not hold it when calling ReadIdentity.
    Globals& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    if (!luidIndex)
    {
        // The lowest index of the type no other adapter holds.
        ULONG candidate = 1;
        // A hit moves the candidate on and forces another pass, because an adapter already passed
        // in this one may hold the new candidate. With indexes 2 and 1 held in that list order,
        // the first pass moves 1 to 2, the second moves 2 to 3, and the third finds 3 free.
        for (bool taken = true; taken;)
        {
            taken = false;
            // A removed adapter can still be in the list, but its index counts as free. Adapters
            // of another interface type do not matter, as the type is part of the LUID.
            for (const auto& other : g.adapters)
                if (other.get() != adapter && other->state != AdapterState::Removed &&
                    other->luid.Info.IfType == ifType && other->luid.Info.NetLuidIndex == candidate)
                {
                    taken = true;
                    ++candidate;
                }
        }
        luidIndex = candidate;
        if (!key.empty())
            registry::SetDword(key, u"NetLuidIndex", *luidIndex);
    }
    adapter->luid = net::MakeLuid(ifType, *luidIndex);
    // Unlike the LUID index, the interface index is not kept in the driver key; each adapter block
    // takes the next number from the counter.
    adapter->ifIndex = g.nextIfIndex++;
}

// ---- IRP helpers --------------------------------------------------------------------------------

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    // The status and information must be in the IRP before IoCompleteRequest, after which the IRP
    // may already be freed. The return value therefore comes from the parameter and not from the
    // IRP.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the IRP on in the same stack location and sets no completion routine. After this call the
// IRP belongs to the devices below, so a caller has to set IoStatus beforehand and must not touch
// the IRP again.
NTSTATUS PassDown(Adapter* adapter, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter->lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this point, which gives the
// IRP back to ForwardAndWait. The event is set only if a lower driver marked the IRP pending, as
// otherwise ForwardAndWait has its status from IoCallDriver and does not wait.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the devices below to finish with it; the IRP is the
// caller's again afterwards.
NTSTATUS ForwardAndWait(Adapter* adapter, PIRP irp)
{
    // The event lives on this stack frame, so the wait below has no timeout: returning early would
    // leave the completion routine with a dangling pointer.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The stack location is copied, not skipped, because the completion routine is stored in the
    // next location. With a skip it would land in NDIS's own location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(adapter->lower, irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING only says that the answer comes later. The final result is in the IRP
        // once the event is set.
        status = irp->IoStatus.Status;
    }
    return status;
}

// True for the states between a successful MiniportInitializeEx and the start of a halt. STOP and
// REMOVE use it to decide whether to halt, so an adapter that is Added, Failed or already Halted
// does not get a MiniportHaltEx call from them.
bool Initialised(AdapterState state)
{
    return state == AdapterState::Paused || state == AdapterState::Running || state == AdapterState::Pausing ||
           state == AdapterState::Restarting;
}

// ---- dispatch routines --------------------------------------------------------------------------

// IRP_MJ_PNP: NDIS starts the adapter (after the devices below), halts it at STOP and REMOVE,
// tells it about a surprise removal, and passes everything else down.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // Without an adapter there is no lower device to pass the IRP to, so it has to be completed
    // here.
    Adapter* adapter = AdapterOfFdo(device);
    if (!adapter)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
    {
        // A start runs from the bottom up: the devices below must have started before the miniport
        // is initialised. If they fail, InitializeAdapter is not called and their status is
        // returned.
        NTSTATUS status = ForwardAndWait(adapter, irp);
        if (NT_SUCCESS(status))
            status = InitializeAdapter(adapter);
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES:
    {
        // A miniport that copes with surprise removal lets the system remove its device quietly.
        NTSTATUS status = ForwardAndWait(adapter, irp);
        // The capabilities are changed on the way up, since a device below could overwrite a flag
        // set before the IRP went down. The registration attributes count only once
        // registrationSet is true; a query before the first initialisation leaves the flag as the
        // lower devices set it.
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
        if (NT_SUCCESS(status) && capabilities && adapter->registrationSet &&
            (adapter->registration.AttributeFlags & NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK))
            capabilities->SurpriseRemovalOK = 1;
        // Information is carried over from the devices below, where Complete's default would reset
        // it to zero.
        return Complete(irp, status, irp->IoStatus.Information);
    }
    // NDIS agrees to these four without asking the miniport. Success is set before the IRP goes
    // down because a PnP IRP carries its status with it, and a device below can still refuse.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(adapter, irp);
    case IRP_MN_STOP_DEVICE:
        // Stopping is the reverse of starting: the miniport is halted while the devices below
        // still work, and only then does the IRP go down. The state returns to Added even if there
        // was nothing to halt, and a later START runs InitializeAdapter afresh.
        if (Initialised(adapter->state))
            HaltAdapter(adapter, NdisHaltDeviceStopped);
        SetState(adapter, AdapterState::Added);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(adapter, irp);
    // Only the notification happens here. The halt waits for the REMOVE that follows, where
    // surpriseRemoved selects the halt reason.
    case IRP_MN_SURPRISE_REMOVAL:
        SurpriseRemoveAdapter(adapter);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(adapter, irp);
    case IRP_MN_REMOVE_DEVICE:
    {
        if (Initialised(adapter->state))
            HaltAdapter(adapter,
                        adapter->surpriseRemoved ? NdisHaltDeviceSurpriseRemoved : NdisHaltDeviceDisabled);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP goes down before the detach, while the FDO is still attached to the device it is
        // sent to. From here on only the returned status may be used, not the IRP.
        NTSTATUS status = PassDown(adapter, irp);
        PDEVICE_OBJECT lower = adapter->lower;
        {
            // NdisMGetDeviceProperty reads fdo under this same lock, so it returns either the
            // device or null.
            std::lock_guard<std::mutex> guard(adapter->lock);
            adapter->fdo = nullptr;
        }
        // This path leaves the adapter block in the global list and only marks it Removed. That
        // state frees its LUID index and keeps NdisMDeregisterMiniportDriver from reporting it.
        SetState(adapter, AdapterState::Removed);
        // The link is cut before the device is deleted because a device object can outlive
        // IoDeleteDevice while references to it remain.
        static_cast<FdoExtension*>(device->DeviceExtension)->adapter = nullptr;
        // IoDetachDevice takes the device below, not the one being detached, and it has to come
        // before the FDO is deleted.
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    // A PnP request NDIS does not handle goes down with its status unchanged, so that the sender
    // can tell that nobody acted on it.
    default:
        return PassDown(adapter, irp);
    }
}

// Create, cleanup and close end here and are not passed down. They succeed whatever state the
// adapter is in, as long as the device still has one.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    return Complete(irp, AdapterOfFdo(device) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
}

// WMI and internal requests belong to the devices below NDIS's FDO.
NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    Adapter* adapter = AdapterOfFdo(device);
    if (!adapter)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return PassDown(adapter, irp);
}

// IOCTL_NDIS_QUERY_GLOBAL_STATS: a query of the OID the caller names, answered into its output
// buffer. PASSIVE_LEVEL (NDIS waits for the miniport).
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    Adapter* adapter = AdapterOfFdo(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!adapter || stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_NDIS_QUERY_GLOBAL_STATS)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // The input arrives in the system buffer and the output goes through the MDL, so the two are
    // checked separately. The input must hold at least one whole OID.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(NDIS_OID) || !irp->AssociatedIrp.SystemBuffer)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // The state is read once so that both comparisons see the same value. A paused adapter still
    // answers queries, while one that is initialising, pausing, restarting or halted does not.
    AdapterState state = adapter->state;
    if (state != AdapterState::Running && state != AdapterState::Paused)
        return Complete(irp, STATUS_DEVICE_NOT_READY);
    NDIS_OID oid;
    memcpy(&oid, irp->AssociatedIrp.SystemBuffer, sizeof oid);
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID output = nullptr;
    // With no output buffer there is nothing to map and output stays null. The query is still made
    // with length 0, so the miniport decides the answer.
    if (length)
    {
        output = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute)
                                 : nullptr;
        if (!output)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The wait is bounded by the drain timeout. A query that has not completed by then becomes
    // STATUS_IO_TIMEOUT.
    OidResult result = InternalQuery(adapter, oid, length, Config().drainTimeout);
    if (!result.completed)
        return Complete(irp, STATUS_IO_TIMEOUT);
    // Only the too-short status is translated to its NT counterpart; other failures go to the
    // caller as the miniport gave them.
    if (result.status != NDIS_STATUS_SUCCESS)
        return Complete(irp, result.status == NDIS_STATUS_BUFFER_TOO_SHORT ? STATUS_BUFFER_TOO_SMALL : result.status);
    // An empty answer is not copied because output may be null when the caller gave no buffer. The
    // size goes into Information, which tells the caller how many bytes are valid.
    if (!result.data.empty())
        memcpy(output, result.data.data(), result.data.size());
    return Complete(irp, STATUS_SUCCESS, result.data.size());
}

// NDIS's FDO answers no other request; neither does any other device of the miniport's driver
// object reached through the table NDIS owns.
NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// NDIS's DriverUnload: the miniport's unload handler, which must deregister.
void DriverUnload(PDRIVER_OBJECT driverObject)
{
    DriverBlock* driver = DriverOfObject(driverObject);
    if (!driver)
        return;
    // The handler is expected to call NdisMDeregisterMiniportDriver, so the driver object is
    // looked up again afterwards. The driver pointer stays usable for that comparison, as
    // deregistration clears a flag and does not free the block.
    if (driver->chars.UnloadHandler)
        driver->chars.UnloadHandler(driverObject);
    if (DriverOfObject(driverObject) == driver)
    {
        Report(Rule::ContractViolation, driver, "%s unloaded without NdisMDeregisterMiniportDriver",
               verifier::DriverLabel(driverObject).c_str());
        // Does what the omitted deregistration would have done, after reporting it.
        std::lock_guard<std::mutex> guard(G().lock);
        driver->registered = false;
    }
}

// These handlers are called elsewhere without a null check, which is why registration insists on
// them. SetOptionsHandler, CheckForHangHandlerEx, ResetHandlerEx and the direct OID pair are left
// out because they are optional; the first three are tested where they are used.
bool HasRequiredHandlers(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c)
{
    return c.InitializeHandlerEx && c.HaltHandlerEx && c.UnloadHandler && c.PauseHandler && c.RestartHandler &&
           c.OidRequestHandler && c.SendNetBufferListsHandler && c.ReturnNetBufferListsHandler &&
           c.CancelSendHandler && c.DevicePnPEventNotifyHandler && c.ShutdownHandlerEx && c.CancelOidRequestHandler;
}

} // namespace

// The default fills the whole table first and the specific entries replace it afterwards, so the
// order matters. Entries the driver set before it registered are overwritten, including AddDevice
// and DriverUnload.
void InstallDispatch(PDRIVER_OBJECT driverObject)
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driverObject->MajorFunction[major] = DispatchOther;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = NdisDispatchPower;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchPassDown;
    driverObject->DriverExtension->AddDevice = NdisAddDevice;
    driverObject->DriverUnload = DriverUnload;
}

// NDIS's AddDevice: a new adapter block and NDIS's FDO (named after the adapter's instance id)
// on top of the PDO's stack.
NTSTATUS NdisAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo)
{
    DriverBlock* driver = DriverOfObject(driverObject);
    if (!driver)
        return STATUS_UNSUCCESSFUL;
    // The unique_ptr owns the block until it joins the global list, so an early return below frees
    // it.
    auto owned = std::make_unique<Adapter>();
    Adapter* adapter = owned.get();
    adapter->driver = driver;
    adapter->driverObject = driverObject;
    adapter->service = driver->service;
    adapter->ndisMajor = driver->major;
    adapter->ndisMinor = driver->minor;
    adapter->pdo = pdo;
    // These are notification events: once set they stay set until the next pause, restart or reset
    // clears them. A completion that comes before the wait begins is therefore not lost.
    KeInitializeEvent(&adapter->pauseDone, NotificationEvent, FALSE);
    KeInitializeEvent(&adapter->restartDone, NotificationEvent, FALSE);
    KeInitializeEvent(&adapter->resetDone, NotificationEvent, FALSE);
    {
        // The lock is released before ReadIdentity, which takes it again; holding a std::mutex
        // across that call would deadlock.
        std::lock_guard<std::mutex> guard(G().lock);
        adapter->number = G().nextAdapterNumber++;
    }
    adapter->label = "adapter " + std::to_string(adapter->number) + " of " + verifier::DriverLabel(driverObject);
    ReadIdentity(adapter);

    std::u16string name = u"\\Device\\" + net::GuidText(adapter->guid);
    // UNICODE_STRING lengths count bytes. With a GUID text of 38 characters the name has 46, so
    // both lengths are 92. The string borrows the buffer of name, which must outlive the
    // IoCreateDevice call.
    UNICODE_STRING deviceName{(USHORT)(name.size() * sizeof(WCHAR)), (USHORT)(name.size() * sizeof(WCHAR)),
                              name.data()};
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(FdoExtension), &deviceName, FILE_DEVICE_PHYSICAL_NETCARD,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    // The extension is filled before the device is attached, since from then on requests can reach
    // it through the stack and the dispatch routines find the adapter through this extension.
    auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
    extension->magic = kFdoMagic;
    extension->adapter = adapter;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!lower)
    {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    adapter->fdo = fdo;
    adapter->lower = lower;
    fdo->Flags |= DO_POWER_PAGABLE | DO_BUFFERED_IO;
    // The I/O manager clears this flag itself only for devices created in DriverEntry. A device
    // made in AddDevice must clear it, and does so last, when it is ready for requests.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> guard(G().lock);
        // The adapter joins the list only when its devices are set, so code that walks the list
        // does not meet a half-built block. The raw pointer stays valid after the move.
        G().adapters.push_back(std::move(owned));
    }
    NotifyGlobal();
    return STATUS_SUCCESS;
}

} // namespace sim::ndis

using namespace sim::ndis;
using sim::verifier::Report;

// ---- registration -------------------------------------------------------------------------------

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    // The handle is cleared before the checks, so it is null on each failure path that has
    // somewhere to store it.
    if (NdisMiniportDriverHandle)
        *NdisMiniportDriverHandle = nullptr;
    if (!NT_SUCCESS(CheckPassive("NdisMRegisterMiniportDriver")))
        return NDIS_STATUS_FAILURE;
    if (!DriverObject || !NdisMiniportDriverHandle)
        return NDIS_STATUS_FAILURE;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* chars = MiniportDriverCharacteristics;
    if (!chars)
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    // An injected failure is taken before anything is recorded, so there is nothing to undo.
    NDIS_STATUS injected = TakeInjectedFailure(Call::RegisterMiniportDriver);
    if (injected != NDIS_STATUS_SUCCESS)
        return injected;

    // The header: the type, and a size that holds every member of the revision.
    if (chars->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS || chars->Header.Revision == 0)
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    // A revision above 2 is handled as revision 2, whose members come first in the structure. The
    // size may be larger than needed; only a smaller one is refused.
    bool revision2 = chars->Header.Revision >= NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    USHORT needed = revision2 ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                              : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    if (chars->Header.Size < needed)
        return NDIS_STATUS_BAD_CHARACTERISTICS;

    // The version: NDIS 6, a minor version this system's NDIS has.
    UCHAR minor = chars->MinorNdisVersion;
    // The minor version must be a known one and no newer than the simulated system's. A 6.30
    // driver is refused with a bad version when the system has 6.20.
    bool knownMinor = minor == 0 || minor == 1 || minor == 20 || minor == 30 || minor == 40 || minor == 50;
    if (chars->MajorNdisVersion != 6 || !knownMinor || minor > SystemNdisMinorVersion())
        return NDIS_STATUS_BAD_VERSION;
    // NDIS 6.20 miniports describe themselves with the 6.20 record.
    if (minor >= 20 && !revision2)
        return NDIS_STATUS_BAD_CHARACTERISTICS;

    // The copy starts zeroed and takes only the bytes of the declared revision, so members beyond
    // it read as null and not as whatever follows in the caller's memory. It also frees the caller
    // to discard its structure after the call.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS copy{};
    memcpy(&copy, chars, needed);
    if (!HasRequiredHandlers(copy))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    // The direct OID handler and its cancel handler come together or not at all.
    if ((copy.DirectOidRequestHandler != nullptr) != (copy.CancelDirectOidRequestHandler != nullptr))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    if (DriverOfObject(DriverObject))
        return NDIS_STATUS_FAILURE;

    auto owned = std::make_unique<DriverBlock>();
    DriverBlock* driver = owned.get();
    driver->driverObject = DriverObject;
    driver->chars = copy;
    driver->context = MiniportDriverContext;
    driver->major = chars->MajorNdisVersion;
    driver->minor = minor;
    const UNICODE_STRING& service = DriverObject->DriverExtension->ServiceKeyName;
    // The length is in bytes and the text need not end in a zero, so the character count is passed
    // explicitly.
    driver->service.assign(service.Buffer, service.Length / sizeof(WCHAR));
    driver->registered = true;
    {
        // The block is in the list and marked registered before SetOptionsHandler runs, so that
        // calls the handler makes with this handle can find it. The lock is released first, since
        // such calls may take it.
        std::lock_guard<std::mutex> guard(G().lock);
        G().drivers.push_back(std::move(owned));
    }
    InstallDispatch(DriverObject);

    if (copy.SetOptionsHandler)
    {
        NDIS_STATUS status = copy.SetOptionsHandler(driver, MiniportDriverContext);
        if (status != NDIS_STATUS_SUCCESS)
        {
            // A refusal by the miniport withdraws the registration but leaves the block in the
            // list. The caller's handle stays null.
            std::lock_guard<std::mutex> guard(G().lock);
            driver->registered = false;
            return status;
        }
    }
    *NdisMiniportDriverHandle = driver;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle)
{
    DriverBlock* driver = DriverFromHandle(NdisMiniportDriverHandle);
    if (!driver)
    {
        Report(Rule::ContractViolation, NdisMiniportDriverHandle,
               "NdisMDeregisterMiniportDriver: %p is not a registered miniport driver handle", NdisMiniportDriverHandle);
        return;
    }
    // Adapters that still exist are reported, yet the deregistration goes ahead.
    for (Adapter* adapter : Adapters())
        if (adapter->driver == driver && adapter->state != AdapterState::Removed)
            Report(Rule::ContractViolation, driver, "NdisMDeregisterMiniportDriver while %s still exists (%s)",
                   Describe(adapter).c_str(), StateName(adapter->state));
    std::lock_guard<std::mutex> guard(G().lock);
    // Only the flag changes. The block must stay allocated because adapters keep a pointer to it
    // and reach the miniport's handlers through it.
    driver->registered = false;
}

// ---- attributes and device properties -----------------------------------------------------------

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportHandle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes)
{
    Adapter* adapter = AdapterFromHandle(NdisMiniportHandle, "NdisMSetMiniportAttributes");
    if (!adapter)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!MiniportAttributes)
        return NDIS_STATUS_INVALID_PARAMETER;
    // InitializeAdapter sets this state just before it calls the miniport and leaves it once the
    // outcome is known, so attributes cannot be changed later.
    if (adapter->state != AdapterState::Initializing)
    {
        Report(Rule::ContractViolation, adapter, "NdisMSetMiniportAttributes for %s outside MiniportInitializeEx (%s)",
               Describe(adapter).c_str(), StateName(adapter->state));
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS injected = TakeInjectedFailure(Call::SetMiniportAttributes);
    if (injected != NDIS_STATUS_SUCCESS)
        return injected;

    // The attributes are a union whose members all begin with this header. The type must be
    // checked before a member is read.
    const NDIS_OBJECT_HEADER& header = MiniportAttributes->Header;
    if (header.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)
    {
        const auto& attributes = MiniportAttributes->RegistrationAttributes;
        if (header.Revision < NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 ||
            header.Size < NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)
            return NDIS_STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(adapter->lock);
        // Registration attributes are accepted once per initialisation; InitializeAdapter clears
        // the flag before the next one.
        if (adapter->registrationSet)
            return NDIS_STATUS_FAILURE;
        adapter->registration = {};
        memcpy(&adapter->registration, &attributes, NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1);
        // From here on the miniport's handlers receive this context. It has been null since
        // InitializeAdapter began.
        adapter->context = attributes.MiniportAdapterContext;
        adapter->registrationSet = true;
        return NDIS_STATUS_SUCCESS;
    }
    if (header.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)
    {
        const auto& attributes = MiniportAttributes->GeneralAttributes;
        bool registered, already;
        {
            // The flags are copied out so that the lock is not held during the report or the pool
            // allocation below.
            std::lock_guard<std::mutex> guard(adapter->lock);
            registered = adapter->registrationSet;
            already = adapter->generalSet;
        }
        if (already)
            return NDIS_STATUS_FAILURE;
        if (!registered)
        {
            Report(Rule::ContractViolation, adapter,
                   "NdisMSetMiniportAttributes: general attributes of %s before its registration attributes",
                   Describe(adapter).c_str());
            return NDIS_STATUS_FAILURE;
        }
        bool revision2 = header.Revision >= NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
        USHORT needed = revision2 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                  : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
        if (header.Revision == 0 || header.Size < needed)
            return NDIS_STATUS_INVALID_PARAMETER;
        // The list length counts bytes: 12 is three OIDs, while 10 is refused as a broken entry. A
        // zero length is valid even with a null list.
        if (attributes.MacAddressLength > NDIS_MAX_PHYS_ADDRESS_LENGTH ||
            attributes.SupportedOidListLength % sizeof(NDIS_OID) != 0 ||
            (attributes.SupportedOidListLength && !attributes.SupportedOidList))
            return NDIS_STATUS_INVALID_PARAMETER;
        // NDIS keeps its own copy of the supported OID list.
        PVOID copy = nullptr;
        if (attributes.SupportedOidListLength)
        {
            KernelScope scope;
            copy = ExAllocatePoolWithTag(NonPagedPoolNx, attributes.SupportedOidListLength, kAttrTag);
            // The allocation comes before any change to the adapter, so a failure here leaves the
            // general attributes unset.
            if (!copy)
                return NDIS_STATUS_RESOURCES;
            memcpy(copy, attributes.SupportedOidList, attributes.SupportedOidListLength);
        }
        std::lock_guard<std::mutex> guard(adapter->lock);
        adapter->general = {};
        memcpy(&adapter->general, &attributes, needed);
        // The caller's pointer is dropped because the miniport may free its list after the call.
        // FreeAttributeCopies later releases the pool copy, and Supports searches the vector
        // filled below.
        adapter->general.SupportedOidList = nullptr;
        adapter->oidListCopy = copy;
        const NDIS_OID* oids = static_cast<const NDIS_OID*>(copy);
        adapter->supportedOids.assign(oids, oids + attributes.SupportedOidListLength / sizeof(NDIS_OID));
        adapter->generalSet = true;
        // The link state starts from what the miniport declares here, so it is known before the
        // adapter first runs.
        adapter->link = {};
        adapter->link.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1};
        adapter->link.MediaConnectState = attributes.MediaConnectState;
        adapter->link.MediaDuplexState = attributes.MediaDuplexState;
        adapter->link.XmitLinkSpeed = attributes.XmitLinkSpeed;
        adapter->link.RcvLinkSpeed = attributes.RcvLinkSpeed;
        adapter->link.PauseFunctions = (NDIS_SUPPORTED_PAUSE_FUNCTIONS)attributes.SupportedPauseFunctions;
        adapter->link.AutoNegotiationFlags = attributes.AutoNegotiationFlags;
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_INVALID_PARAMETER;
}

void NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            PCM_RESOURCE_LIST* AllocatedResources, PCM_RESOURCE_LIST* AllocatedResourcesTranslated)
{
    Adapter* adapter = AdapterFromHandle(MiniportAdapterHandle, "NdisMGetDeviceProperty");
    // An unknown handle has no adapter lock, so the global one stands in to give the guard a
    // mutex. Each output the caller asked for is then set to null.
    std::lock_guard<std::mutex> guard(adapter ? adapter->lock : G().lock);
    if (PhysicalDeviceObject)
        *PhysicalDeviceObject = adapter ? adapter->pdo : nullptr;
    if (FunctionalDeviceObject)
        *FunctionalDeviceObject = adapter ? adapter->fdo : nullptr;
    if (NextDeviceObject)
        *NextDeviceObject = adapter ? adapter->lower : nullptr;
    // No hardware resources are reported, even for a valid adapter, so a miniport must cope with
    // null lists.
    if (AllocatedResources)
        *AllocatedResources = nullptr;
    if (AllocatedResourcesTranslated)
        *AllocatedResourcesTranslated = nullptr;
}
