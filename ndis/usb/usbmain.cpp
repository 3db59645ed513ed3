// The transport device of an adapter: its creation and deletion, the layer's initialisation, the
// dispatch table and the one way IRPs enter it, open and close, the data-path switch, the FDO
// list, the raw write of user-mode control clients, the device-gone test, the transport's
// registry settings, and the hand-over to and from the miniport with the power hook in front of
// NDIS's power handler.
#include <ndis.h>

#include "../../common/vtcommon.h"
#include "../control/mprpx.h"
#include "../data/mpusb.h"
#include "usbdev.h"
#include "usbtrace.h"

TransportGlobals g_Usb;

namespace {

#define MAIN_TRACE(Extension, Flag, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileMain, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr CHAR kMainDefaultLabel[] = "vtusbnet";
constexpr CHAR kMainEmptyLabel[] = "vtu";
constexpr ULONG kMainDebugLevelMask = 0xF;

void MAIN_CopyText(_Out_writes_(Size) PCHAR Destination, _In_ ULONG Size, _In_z_ PCSTR Source)
{
    ULONG i = 0;
    for (; i + 1 < Size && Source[i] != '\0'; ++i)
        Destination[i] = Source[i];
    Destination[i] = '\0';
}

ULONG MAIN_Clamp(_In_ ULONG Value, _In_ ULONG Low, _In_ ULONG High)
{
    return Value < Low ? Low : (Value > High ? High : Value);
}

// Opens the adapter's NDIS configuration. PASSIVE_LEVEL.
NTSTATUS MAIN_OpenConfiguration(_In_ MiniportAdapter* Adapter, _Out_ PNDIS_HANDLE Configuration)
{
    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = Adapter->MiniportAdapterHandle;
    object.Flags = 0;
    *Configuration = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, Configuration);
    if (status != NDIS_STATUS_SUCCESS)
    {
        MAIN_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "adapter configuration not opened: 0x%08x", (ULONG)status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Completes an IRP the table refuses; its cancel routine is taken away first.
NTSTATUS MAIN_Refuse(_Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    IoSetCancelRoutine(Irp, NULL);
    return USBUTL_CompleteIrpStatusNoTrace(Irp, Status, 0);
}

// Calls the table entry of the IRP's current location.
NTSTATUS MAIN_CallEntry(_In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    PDRIVER_DISPATCH handler =
        major <= IRP_MJ_MAXIMUM_FUNCTION ? UsbExtension(Device)->DispatchTable.Major[major] : NULL;
    if (handler == NULL)
        return MAIN_Refuse(Irp, STATUS_NOT_IMPLEMENTED);
    return handler(Device, Irp);
}

// Sends Length bytes of Buffer (a pool block of Tag) as one write through the owner adapter's
// transport device; the completion frees the block and the IRP, and so does a failure here. TRUE
// when the write was handed on without a failure. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN MAIN_WriteThroughOwner(_In_ PDEVICE_OBJECT Device, _In_ PVOID Buffer, _In_ ULONG Tag, _In_ ULONG Length,
                               _In_z_ PCSTR What)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    if (irp == NULL)
    {
        ExFreePoolWithTag(Buffer, Tag);
        MAIN_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_ERROR, "%s of %u bytes dropped: no IRP", What, Length);
        return FALSE;
    }
    irp->AssociatedIrp.SystemBuffer = Buffer;
    irp->MdlAddress = NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = Length;
    IoSetCompletionRoutine(irp, USBMAIN_FreeIrpAndBuffer, NULL, TRUE, TRUE, TRUE);

    // The owner stays referenced while the write is handed to its transport device.
    MiniportAdapter* owner = ext->Adapter != NULL ? MPUSB_ReferenceOwnerAdapter(ext->Adapter) : NULL;
    if (owner == NULL)
    {
        ExFreePoolWithTag(Buffer, Tag);
        IoFreeIrp(irp);
        MAIN_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_ERROR, "%s of %u bytes dropped: no owner adapter", What, Length);
        return FALSE;
    }
    NTSTATUS status = USBMAIN_CallTransportDevice(owner->TransportDevice, irp);
    MPUSB_ReleaseOwnerAdapter(ext->Adapter, owner);
    return (BOOLEAN)NT_SUCCESS(status);
}

} // namespace

// Sets and clears bits of the device state word. Takes the control lock.
void USBMAIN_ChangeDeviceState(_Inout_ TransportDeviceExtension* Extension, _In_ USHORT Set, _In_ USHORT Clear)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    WriteUShortNoFence(&Extension->DeviceState, (USHORT)((ReadUShortNoFence(&Extension->DeviceState) & ~Clear) | Set));
    KeReleaseSpinLock(&Extension->ControlLock, irql);
}

// Creates and configures the transport device of an adapter and opens it. Returns the device, or
// NULL when any step fails (nothing is left behind then). PASSIVE_LEVEL.
PDEVICE_OBJECT USBMAIN_InitTransportLayer(_In_ MiniportAdapter* Adapter, _In_ PDRIVER_OBJECT DriverObject,
                                          _In_ PDEVICE_OBJECT Pdo, _In_ PDEVICE_OBJECT Fdo,
                                          _In_ PDEVICE_OBJECT LowerDevice, _In_opt_z_ PCSTR Label)
{
    MAIN_CopyText(g_Usb.Label, sizeof(g_Usb.Label), Label != NULL ? Label : kMainDefaultLabel);

    PDEVICE_OBJECT device = USBMAIN_CreateTransportDevice(Adapter, Pdo, Fdo, LowerDevice, Adapter->VTDevDisableQoS);
    if (device == NULL)
        return NULL;
    TransportDeviceExtension* ext = UsbExtension(device);
    ext->Adapter = Adapter;
    ext->DriverObject = DriverObject;
    for (PDRIVER_DISPATCH& entry : ext->DispatchTable.Major)
        entry = USBDSP_DispatchDefault;
    ext->DispatchTable.Major[IRP_MJ_READ] = USBRD_DispatchRead;
    ext->DispatchTable.Major[IRP_MJ_WRITE] = USBWT_DispatchWrite;
    ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = USBDSP_DispatchQueued;
    ext->DispatchTable.Major[IRP_MJ_POWER] = USBDSP_DispatchQueued;
    ext->DispatchTable.Major[IRP_MJ_PNP] = USBDSP_DispatchQueued;
    ext->DispatchTable.FreeDriverGlobals = USBUTL_FreeDriverGlobals;

    NTSTATUS status = USBCFG_ConfigureDevice(device, "init");
    if (NT_SUCCESS(status))
    {
        ext->RemovedMark = 0;
        ext->RemovingMark = 0;
        USBMAIN_ChangeDeviceState(ext, kUsbStateUsable, 0);
        // An adapter whose device cannot be opened has no data path: the initialisation fails.
        status = USBMAIN_OpenDevice(device);
        if (NT_SUCCESS(status))
        {
            ext->MaxFrameSize = kUsbMaxFrameSize;
            return device;
        }
        MAIN_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "transport device not opened: 0x%08x", (ULONG)status);
    }
    USBRD_StopReadThread(ext, "init");
    USBWT_StopWriteThread(ext, "init");
    USBDSP_StopDispatchThread(ext, "init");
    USBINT_StopInterruptThread(ext, "init");
    USBUTL_FreeDeviceResources(device);
    IoDeleteDevice(device);
    return NULL;
}

// Creates the unnamed transport device and constructs its extension, under the driver-wide gate
// that keeps creation and removal apart. Returns NULL on failure. PASSIVE_LEVEL.
PDEVICE_OBJECT USBMAIN_CreateTransportDevice(_In_ MiniportAdapter* Adapter, _In_ PDEVICE_OBJECT Pdo,
                                             _In_ PDEVICE_OBJECT Fdo, _In_ PDEVICE_OBJECT LowerDevice,
                                             _In_ ULONG QosLevel)
{
    g_Usb.Creating = 1;
    KeWaitForSingleObject(&g_Usb.CreateRemoveGate, Executive, KernelMode, FALSE, NULL);

    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = USBMAIN_ReadDriverSettings(Adapter);
    if (NT_SUCCESS(status))
    {
        PCSTR label = g_Usb.Label[0] != '\0' ? g_Usb.Label : kMainEmptyLabel;
        // The device belongs to this driver: nothing ever reaches it through a driver object, every
        // IRP enters through its own table.
        status = IoCreateDevice(g_Mp.DriverObject, sizeof(TransportDeviceExtension), NULL, FILE_DEVICE_UNKNOWN, 0,
                                FALSE, &device);
        if (!NT_SUCCESS(status))
        {
            MAIN_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "transport device not created: 0x%08x", (ULONG)status);
            device = NULL;
        }
        else
        {
            device->StackSize = Fdo->StackSize;
            device->Flags |= DO_DIRECT_IO;
            device->Flags &= ~DO_EXCLUSIVE;
            device->DeviceType = FILE_DEVICE_UNKNOWN;
            status = USBCFG_InitDeviceExtension(QosLevel, Pdo, device, label);
            if (NT_SUCCESS(status))
                status = USBMAIN_ReadDeviceSettings(Adapter, device);
            TransportDeviceExtension* ext = UsbExtension(device);
            if (NT_SUCCESS(status))
            {
                ext->LowerDevice = LowerDevice;
                ext->Fdo = Fdo;
                ext->RemovedMark = 0;
                ext->RemovingMark = 0;
                ext->DeviceState = 0;
                device->Flags |= DO_POWER_PAGABLE;
                device->Flags &= ~DO_DEVICE_INITIALIZING;
                status = USBDSP_StartDispatchThread(device);
            }
            if (!NT_SUCCESS(status))
            {
                MAIN_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_ERROR, "transport device not built: 0x%08x", (ULONG)status);
                USBUTL_FreeDeviceResources(device);
                IoDeleteDevice(device);
                device = NULL;
            }
        }
    }

    KeSetEvent(&g_Usb.CreateRemoveGate, IO_NO_INCREMENT, FALSE);
    g_Usb.Creating = 0;
    return device;
}

// Stops the dispatch thread, frees the extension's resources and deletes the device.
// PASSIVE_LEVEL.
void USBMAIN_DeleteTransportDevice(_In_opt_ PDEVICE_OBJECT Device)
{
    if (Device == NULL)
        return;
    TransportDeviceExtension* ext = UsbExtension(Device);
    USBDSP_StopDispatchThread(ext, "delete");
    // A device deleted without a REMOVE still has its interrupt thread: it must not outlive the
    // extension it runs on (after a REMOVE this finds no thread).
    USBINT_StopInterruptThread(ext, "delete");
    USBUTL_FreeDeviceResources(Device);
    IoDeleteDevice(Device);
}

// Hands an IRP whose next location the caller filled to the transport device's table, moving it
// to that location as IoCallDriver would. Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBMAIN_CallTransportDevice(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    // The move comes first even for a refusal: the caller's completion routine sits in the next
    // location and must run when the IRP is completed.
    IoSetNextIrpStackLocation(Irp);
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = Device;
    if (Device == NULL)
        return MAIN_Refuse(Irp, STATUS_UNSUCCESSFUL);
    return MAIN_CallEntry(Device, Irp);
}

// As USBMAIN_CallTransportDevice for an IRP that reached the driver object with its location set.
// Any IRQL up to DISPATCH_LEVEL; no lock.
NTSTATUS USBMAIN_CallDeviceTable(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    if (Device == NULL)
        return MAIN_Refuse(Irp, STATUS_UNSUCCESSFUL);
    return MAIN_CallEntry(Device, Irp);
}

// Opens the transport device: resets the data pipes, starts the read and write threads and pulses
// DTR. PASSIVE_LEVEL; takes the control lock for the state word.
NTSTATUS USBMAIN_OpenDevice(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (ext->OpenFlag)
        return STATUS_DEVICE_BUSY;
    const USHORT removal = kUsbStateRemovalPending | kUsbStateRemoved;
    if ((ReadUShortNoFence(&ext->DeviceState) & removal) == removal || !UsbIsUsable(ext))
        return STATUS_DELETE_PENDING;
    if (!UsbIsSecondaryMux(ext))
    {
        if (USBREQ_ResetBulkInPipe(Device) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        USBREQ_ResetBulkOutPipe(Device);
    }
    USBMAIN_ChangeDeviceState(ext, kUsbStateOpen, 0);
    ext->OpenFlag = 1;
    NTSTATUS status = USBRD_StartReadAndQueue(ext, NULL);
    if (!NT_SUCCESS(status))
        return status;
    status = USBWT_StartWriteAndQueue(ext, NULL);
    if (!NT_SUCCESS(status))
        return status;
    USBREQ_ClearDtr(Device);
    USBREQ_SetDtr(Device);
    return STATUS_SUCCESS;
}

// Closes the transport device: lowers DTR, stops the read and write threads and cancels what is
// queued. PASSIVE_LEVEL.
NTSTATUS USBMAIN_CloseDevice(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    USBREQ_ClearDtr(Device);
    USBRD_StopReadThread(ext, "close");
    USBWT_StopWriteThread(ext, "close");
    ext->OpenFlag = 0;
    USBMAIN_ChangeDeviceState(ext, 0, kUsbStateOpen);
    USBUTL_PurgeAllQueues(ext);
    return STATUS_SUCCESS;
}

// Asks the dispatch thread to switch the data path on or off. Any IRQL up to DISPATCH_LEVEL.
void USBMAIN_SetDataPath(_In_opt_ PDEVICE_OBJECT Device, _In_ BOOLEAN On)
{
    if (Device == NULL)
    {
        MAIN_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_WARNING, "data path %s: no transport device", On ? "on" : "off");
        return;
    }
    TransportDeviceExtension* ext = UsbExtension(Device);
    KeSetEvent(On ? &ext->DispatchDataOnEvent : &ext->DispatchDataOffEvent, IO_NO_INCREMENT, FALSE);
}

// Adds an FDO and its adapter to the driver-wide list. Takes the adapter list lock.
void USBMAIN_RegisterFdo(_In_ PDEVICE_OBJECT Fdo, _In_ MiniportAdapter* Adapter)
{
    FdoListEntry* entry = static_cast<FdoListEntry*>(ExAllocatePoolWithTag(g_Mp.PoolType, sizeof(FdoListEntry), kUsbRawPoolTag));
    if (entry == NULL)
    {
        MAIN_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "FDO %p not registered: no memory", Fdo);
        return;
    }
    entry->Fdo = Fdo;
    entry->Adapter = Adapter;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    InsertTailList(&g_Usb.FdoList, &entry->Link);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
}

// Removes the first entry of an FDO, or with none every entry (driver unload). Takes the adapter
// list lock.
void USBMAIN_UnregisterFdo(_In_opt_ PDEVICE_OBJECT Fdo)
{
    LIST_ENTRY removed;
    InitializeListHead(&removed);
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Usb.FdoList.Flink; link != &g_Usb.FdoList;)
    {
        PLIST_ENTRY next = link->Flink;
        FdoListEntry* entry = CONTAINING_RECORD(link, FdoListEntry, Link);
        if (Fdo == NULL || entry->Fdo == Fdo)
        {
            RemoveEntryList(link);
            InsertTailList(&removed, link);
            if (Fdo != NULL)
                break;
        }
        link = next;
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    while (!IsListEmpty(&removed))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&removed), FdoListEntry, Link), kUsbRawPoolTag);
}

// The adapter of the first entry of an FDO, or NULL. Takes the adapter list lock.
MiniportAdapter* USBMAIN_FindAdapterByFdo(_In_ PDEVICE_OBJECT Fdo)
{
    MiniportAdapter* adapter = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY link = g_Usb.FdoList.Flink; link != &g_Usb.FdoList; link = link->Flink)
    {
        FdoListEntry* entry = CONTAINING_RECORD(link, FdoListEntry, Link);
        if (entry->Fdo == Fdo)
        {
            adapter = entry->Adapter;
            break;
        }
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return adapter;
}

// The data interface number, 255 without a device. Any IRQL; no lock.
UCHAR USBMAIN_GetDataInterface(_In_opt_ PDEVICE_OBJECT Device)
{
    return Device != NULL ? UsbExtension(Device)->DataInterface : kUsbNoPipe;
}

// TRUE when a recorded transfer status says the device has left, while the system is working.
// Any IRQL; no lock.
BOOLEAN USBMAIN_IsDeviceGone(_In_opt_ PDEVICE_OBJECT Device)
{
    if (g_Usb.LastSystemPowerState > kUsbSystemWorking)
        return FALSE;
    if (Device == NULL)
        return TRUE;
    const TransportDeviceExtension* ext = UsbExtension(Device);
    // Recorded by the threads that saw them: read as they are now.
    const NTSTATUS recorded[] = {ReadNoFence(&ext->SyncUrbStatus), ReadNoFence(&ext->InterruptStatus),
                                 ReadNoFence(&ext->ReadStatus), ReadNoFence(&ext->TargetStatus)};
    for (NTSTATUS status : recorded)
    {
        if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE)
            return TRUE;
    }
    return FALSE;
}

// Sends a user-mode control client's bytes as one write through the owner adapter's transport
// device. TRUE when the write was handed on without a failure. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN USBMAIN_SendRawWrite(_In_ PDEVICE_OBJECT Device, _In_reads_bytes_(Length) const VOID* Buffer, _In_ ULONG Length)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (Buffer == NULL || Length == 0)
        return FALSE;
    PVOID copy = ExAllocatePoolWithTag(g_Mp.PoolType, Length, kUsbRawPoolTag);
    if (copy == NULL)
    {
        MAIN_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_ERROR, "raw write of %u bytes dropped: no memory", Length);
        return FALSE;
    }
    RtlCopyMemory(copy, Buffer, Length);
    return MAIN_WriteThroughOwner(Device, copy, kUsbRawPoolTag, Length, "raw write");
}

// Completion of the IRPs the layer builds around a pool buffer: frees both. Any IRQL up to
// DISPATCH_LEVEL; no lock.
NTSTATUS USBMAIN_FreeIrpAndBuffer(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);
    if (Irp->AssociatedIrp.SystemBuffer != NULL)
        ExFreePool(Irp->AssociatedIrp.SystemBuffer);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Reads the transport's driver-wide settings from the adapter's configuration: defaults for
// absent values, clamps for values out of range. PASSIVE_LEVEL; under the creation gate.
NTSTATUS USBMAIN_ReadDriverSettings(_In_ MiniportAdapter* Adapter)
{
    TransportDriverSettings& s = g_Usb.Settings;
    s.ErrorTolerance = 0;
    s.NoTimeout = 0;
    s.Logging = 0;
    s.MaxTransferSize = kUsbDefaultTransferSize;
    s.RetriesOnError = kUsbDefaultRetries;
    if (!g_Mp.Ndis6Available)
        return STATUS_UNSUCCESSFUL;
    NDIS_HANDLE configuration;
    NTSTATUS status = MAIN_OpenConfiguration(Adapter, &configuration);
    if (!NT_SUCCESS(status))
        return status;

    UNICODE_STRING version = {};
    s.VersionText[0] = '\0';
    if (NT_SUCCESS(USBUTL_ReadConfigString(configuration, NULL, TransportKeywordDriverVersion, &version)))
    {
        ULONG bytes = 0;
        RtlUnicodeToMultiByteN(s.VersionText, kUsbVersionTextChars, &bytes, version.Buffer, version.Length);
        s.VersionText[bytes < kUsbVersionTextChars ? bytes : kUsbVersionTextChars] = '\0';
        ExFreePoolWithTag(version.Buffer, kUsbPoolTag);
    }

    ULONG value;
    s.RetriesOnError = NT_SUCCESS(USBUTL_ReadConfigDword(configuration, TransportKeywordRetriesOnError, &value))
                           ? MAIN_Clamp(value, kUsbMinRetries, kUsbMaxRetries)
                           : kUsbDefaultRetries;
    s.MaxTransferSize = NT_SUCCESS(USBUTL_ReadConfigDword(configuration, TransportKeywordMaxPipeXferSize, &value))
                            ? value
                            : kUsbDefaultTransferSize;
    s.RingSize = NT_SUCCESS(USBUTL_ReadConfigDword(configuration, TransportKeywordL2Buffers, &value))
                     ? MAIN_Clamp(value, kUsbMinRingSize, kUsbMaxRingSize)
                     : kUsbDefaultRingSize;
    // Read whole: the tracing of devices already running looks at the mask and level meanwhile.
    const ULONG mask =
        NT_SUCCESS(USBUTL_ReadConfigDword(configuration, TransportKeywordDebugMask, &value)) ? value : 0;
    WriteULongNoFence(&s.DebugMask, mask);
    WriteUCharNoFence(&s.DebugLevel, (UCHAR)(mask & kMainDebugLevelMask));
    s.Config = NT_SUCCESS(USBUTL_ReadConfigDword(configuration, TransportKeywordConfig, &value)) ? value : 0;
    s.ErrorTolerance = (s.Config & kUsbConfigErrorTolerance) ? 1 : 0;
    s.NoTimeout = (s.Config & kUsbConfigNoTimeout) ? 1 : 0;
    s.Logging = (s.Config & kUsbConfigLogging) ? 1 : 0;
    s.MaxTransferSize = MAIN_Clamp(s.MaxTransferSize, kUsbMinTransferSize, kUsbMaxTransferSize);
    s.ReadThreadPriority = NT_SUCCESS(USBUTL_ReadConfigDword(configuration, TransportKeywordThreadPriority, &value))
                               ? MAIN_Clamp(value, kUsbMinThreadPriority, kUsbMaxThreadPriority)
                               : kUsbDefaultThreadPriority;
    NdisCloseConfiguration(configuration);
    MAIN_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_INFORMATION,
               "settings: version '%s', config 0x%08x, retries %u, transfer %u, ring %u, priority %u", s.VersionText,
               s.Config, s.RetriesOnError, s.MaxTransferSize, s.RingSize, s.ReadThreadPriority);
    return STATUS_SUCCESS;
}

// Reads the device's logging directory from the adapter's configuration. PASSIVE_LEVEL; no lock.
NTSTATUS USBMAIN_ReadDeviceSettings(_In_ MiniportAdapter* Adapter, _In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (ext->ucLoggingDir.Buffer != NULL)
        ExFreePoolWithTag(ext->ucLoggingDir.Buffer, kUsbPoolTag);
    RtlZeroMemory(&ext->ucLoggingDir, sizeof(ext->ucLoggingDir));
    ext->LoggingDirPresent = 0;
    if (!g_Mp.Ndis6Available)
        return STATUS_UNSUCCESSFUL;
    NDIS_HANDLE configuration;
    NTSTATUS status = MAIN_OpenConfiguration(Adapter, &configuration);
    if (!NT_SUCCESS(status))
        return status;
    if (NT_SUCCESS(USBUTL_ReadConfigString(configuration, ext, TransportKeywordLoggingDirectory, &ext->ucLoggingDir)))
        ext->LoggingDirPresent = 1;
    NdisCloseConfiguration(configuration);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Hand-over to and from the miniport: the modem's disconnect and RMUX flow-control commands, the
// downlink modes, frame size, IP-mode header and debug mask the miniport hands down, device power
// states, and the power hook in front of NDIS's IRP_MJ_POWER handler.

namespace {

// RMUX flow-control command frame: the 4-byte RMUX header and the 16-byte command payload.
constexpr ULONG kRmuxFrameSize = 20;
constexpr ULONG kRmuxBufferSize = 28;
constexpr ULONG kRmuxPayloadSize = kUsbRmuxCommandPayloadSize;
constexpr ULONG kRmuxTagBuffer = 'XUMR'; // "RMUX"
constexpr UCHAR kRmuxCommandBit = 0x80;  // bit 7 of the first byte; pad count 0
constexpr UCHAR kRmuxTypeMask = 0x03;
constexpr UCHAR kRmuxTypeRequest = 0;
constexpr UCHAR kRmuxTypeReply = 1;
constexpr UCHAR kRmuxHoldTransmission = 1;
constexpr UCHAR kRmuxReleaseTransmission = 2;
// Offsets in the frame.
constexpr ULONG kRmuxFrameMuxId = 1;
constexpr ULONG kRmuxFrameLength = 2;
constexpr ULONG kRmuxFrameCommand = 4;
constexpr ULONG kRmuxFrameType = 5;
constexpr ULONG kRmuxFrameTransaction = 8;
constexpr ULONG kRmuxFrameEcho = 12;
constexpr ULONG kRmuxFrameTrailer = 16;
// Offsets in a received payload (the frame without its header).
constexpr ULONG kRmuxHeaderSize = 4;
constexpr ULONG kRmuxPayloadCommand = 0;
constexpr ULONG kRmuxPayloadType = 1;
constexpr ULONG kRmuxPayloadTransaction = 4;
constexpr ULONG kRmuxPayloadEcho = 8;
static_assert(kRmuxHeaderSize + kRmuxPayloadSize == kRmuxFrameSize, "a command frame is header and payload");
static_assert(kRmuxFrameTransaction - kRmuxHeaderSize == kRmuxPayloadTransaction &&
                  kRmuxFrameEcho - kRmuxHeaderSize == kRmuxPayloadEcho,
              "the reply echoes the request's fields in place");
static_assert(kRmuxBufferSize >= kRmuxFrameSize, "the frame fits its buffer");

constexpr USHORT kEtherTypeIpv4 = 0x0800;
constexpr USHORT kEtherTypeIpv6 = 0x86DD;
constexpr ULONG kIpModeDumpFlags = kVtTraceControl | kVtTraceRxData;
constexpr UCHAR kIpModeDumpLevel = TRACE_LEVEL_INFORMATION;
static_assert(kIpModeDumpFlags == 0x41, "the IP-mode header dump's flags");

// The saved NDIS dispatch table, one entry per IRP major code.
constexpr ULONG kMajorFunctions = IRP_MJ_MAXIMUM_FUNCTION + 1;
static_assert(kMajorFunctions == 28, "28 major functions");
PDRIVER_DISPATCH g_SavedNdisDispatch[kMajorFunctions];

constexpr ULONG kDeviceD1 = 2;
constexpr ULONG kDeviceD2 = 3;
constexpr ULONG kDeviceD3 = 4;
constexpr ULONG kSystemSleepState = 4; // S3 and deeper
constexpr ULONG kSystemShutdownState = 6;

void MAIN_PutBe32(_Out_writes_bytes_(4) PUCHAR At, _In_ ULONG Value)
{
    At[0] = (UCHAR)(Value >> 24);
    At[1] = (UCHAR)(Value >> 16);
    At[2] = (UCHAR)(Value >> 8);
    At[3] = (UCHAR)Value;
}

// The sleep rule of a system power state: the marks of the adapter and its transport device, and
// before a sleep the waiting sends failed and the modem put into low-power mode once.
// PASSIVE_LEVEL (power manager context).
void MAIN_ApplySleepRule(_Inout_ MiniportAdapter* Adapter, _In_ ULONG SystemState)
{
    TransportDeviceExtension* ext =
        Adapter->TransportDevice != NULL ? UsbExtension(Adapter->TransportDevice) : NULL;
    if (SystemState <= kUsbSystemWorking)
    {
        Adapter->LowPower = 0;
        Adapter->SystemSleeping = 0;
        if (ext != NULL)
            ext->SleepPending = 0;
        return;
    }
    if (SystemState < kSystemSleepState)
        return;
    MPMAIN_FlushSendQueues(Adapter);
    if (Adapter->LowPower == 0)
    {
        if (Adapter->VTDriverDeregister == 1)
            MPRPX_SetLowPowerModeSync(Adapter);
        Adapter->LowPower = 1;
    }
    Adapter->SystemSleeping = 1;
    if (ext != NULL)
        ext->SleepPending = 1;
}

} // namespace

// The modem dropped the network connection: the control link goes down and the RPX state is
// forgotten. PASSIVE_LEVEL (the interrupt thread).
NTSTATUS USBMAIN_IndicateDisconnect(_Inout_ TransportDeviceExtension* Extension)
{
    MiniportAdapter* adapter = Extension->Adapter;
    if (adapter == NULL)
        return STATUS_UNSUCCESSFUL;
    adapter->ControlLinkDown = 1;
    // The RPX state lives with the adapter's worker: without one there is nothing to reset.
    if (adapter->WorkerThread != NULL)
        MPMAIN_ResetRpxState(adapter);
    return STATUS_SUCCESS;
}

// A flow-control command from the modem: hold sends before the reply leaves, release them only
// after it. The read thread (PASSIVE_LEVEL); no lock held.
void USBMAIN_HandleRmuxCommand(_Inout_ TransportDeviceExtension* Extension,
                               _In_reads_bytes_(Length) const UCHAR* Payload, _In_ ULONG Length)
{
    if (Payload == NULL || Length != kRmuxPayloadSize)
    {
        MAIN_TRACE(Extension, kVtTraceRead, TRACE_LEVEL_WARNING, "RMUX command of %u bytes dropped: want %u", Length,
                   kRmuxPayloadSize);
        return;
    }
    const UCHAR command = Payload[kRmuxPayloadCommand];
    const UCHAR type = (UCHAR)(Payload[kRmuxPayloadType] & kRmuxTypeMask);
    MiniportAdapter* adapter = Extension->Adapter;
    if (type != kRmuxTypeRequest || adapter == NULL ||
        (command != kRmuxHoldTransmission && command != kRmuxReleaseTransmission))
    {
        MAIN_TRACE(Extension, kVtTraceRead, TRACE_LEVEL_INFORMATION, "RMUX command %u type %u ignored", command, type);
        return;
    }
    const ULONG transaction = ((ULONG)Payload[kRmuxPayloadTransaction] << 24) |
                              ((ULONG)Payload[kRmuxPayloadTransaction + 1] << 16) |
                              ((ULONG)Payload[kRmuxPayloadTransaction + 2] << 8) |
                              Payload[kRmuxPayloadTransaction + 3];
    BOOLEAN sent;
    if (command == kRmuxHoldTransmission)
    {
        MPMAIN_SetDataFlowControl(adapter, 1);
        sent = USBMAIN_SendRmuxCommand(Extension->Self, transaction, command, Payload);
    }
    else
    {
        sent = USBMAIN_SendRmuxCommand(Extension->Self, transaction, command, Payload);
        MPMAIN_SetDataFlowControl(adapter, 0);
    }
    MAIN_TRACE(Extension, kVtTraceRead, TRACE_LEVEL_INFORMATION, "RMUX %s request 0x%08x, reply %s",
               command == kRmuxHoldTransmission ? "hold" : "release", transaction, sent ? "sent" : "not sent");
}

// Builds the 20-byte command frame and hands it to the owner's transport device, which frees it
// when the write completes. With Payload the frame is the reply to that received request, else a
// new request (TransactionId 0: the adapter's next RPX id). Up to DISPATCH_LEVEL; no lock held.
BOOLEAN USBMAIN_SendRmuxCommand(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG TransactionId, _In_ UCHAR Command,
                                _In_reads_bytes_opt_(kUsbRmuxCommandPayloadSize) const UCHAR* Payload)
{
    if (Device == NULL)
        return FALSE;
    TransportDeviceExtension* ext = UsbExtension(Device);
    MiniportAdapter* adapter = ext->Adapter;
    if (adapter == NULL)
        return FALSE;
    PUCHAR frame = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, kRmuxBufferSize, kRmuxTagBuffer));
    if (frame == NULL)
    {
        MAIN_TRACE(ext, kVtTraceWrite, TRACE_LEVEL_ERROR, "RMUX command %u not sent: no memory", Command);
        return FALSE;
    }
    RtlZeroMemory(frame, kRmuxBufferSize);
    frame[0] = kRmuxCommandBit;
    frame[kRmuxFrameMuxId] = (UCHAR)adapter->VTMPMuxId;
    frame[kRmuxFrameLength] = (UCHAR)(kRmuxPayloadSize >> 8);
    frame[kRmuxFrameLength + 1] = (UCHAR)kRmuxPayloadSize;
    frame[kRmuxFrameCommand] = Command;
    if (Payload != NULL)
    {
        frame[kRmuxFrameType] = kRmuxTypeReply;
        RtlCopyMemory(frame + kRmuxFrameTransaction, Payload + kRmuxPayloadTransaction, 4);
        RtlCopyMemory(frame + kRmuxFrameEcho, Payload + kRmuxPayloadEcho, 4);
    }
    else
    {
        frame[kRmuxFrameType] = kRmuxTypeRequest;
        MAIN_PutBe32(frame + kRmuxFrameTransaction,
                     TransactionId != 0 ? TransactionId : (ULONG)MPUSB_NextRpxTransactionId(adapter));
    }
    MAIN_PutBe32(frame + kRmuxFrameTrailer, 0xFFFFFFFFu);

    return MAIN_WriteThroughOwner(Device, frame, kRmuxTagBuffer, kRmuxFrameSize, "RMUX command");
}

// Copies the negotiated downlink framing the read engines follow. PASSIVE_LEVEL; no lock.
void USBMAIN_CopyAdapterDataModes(_In_opt_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = Device != NULL ? UsbExtension(Device) : NULL;
    if (ext == NULL || ext->Adapter == NULL)
        return;
    const MiniportAdapter* adapter = ext->Adapter;
    ext->DownlinkRmux = adapter->RmuxGranted;
    ext->DownlinkNtb = adapter->NcmDownlinkGranted;
    // Once granted the downlink TLP framing stays on for the device's life.
    if (adapter->TlpDownlinkGranted == 1)
        ext->FeatureFlag[0] = 1;
    ext->RmuxMinPadding = adapter->VTMPRMUXDLMinPadding;
}

// The largest frame the read side delivers; 0 means the Ethernet default. Any IRQL; no lock:
// written whole, as the L1 read thread reads it for each transfer.
void USBMAIN_SetMaxFrameSize(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG Size)
{
    if (Device != NULL)
        WriteULongNoFence(&UsbExtension(Device)->MaxFrameSize, Size != 0 ? Size : kUsbMaxFrameSize);
}

// IP-mode flags and the emulated Ethernet header put in front of downlink IP packets.
// PASSIVE_LEVEL; no lock.
void USBMAIN_BuildIpModeHeader(_In_opt_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = Device != NULL ? UsbExtension(Device) : NULL;
    if (ext == NULL || ext->Adapter == NULL)
        return;
    const MiniportAdapter* adapter = ext->Adapter;
    ext->IpMode = adapter->RawIpGranted;
    if (g_Mp.Ndis620Available && adapter->Medium == NdisMediumWirelessWan)
    {
        ext->IpMode = 0;
        ext->RawIpMedium = 1;
    }
    ext->QosHeader = adapter->QosHeaderGranted;
    RtlCopyMemory(ext->IpModeHeader, adapter->CurrentMacAddress, kMpMacLength);
    RtlCopyMemory(ext->IpModeHeader + kMpMacLength, adapter->PeerMacAddress, kMpMacLength);
    const USHORT etherType = adapter->Ipv4.Valid == 0 && adapter->Ipv6.Valid != 0 ? kEtherTypeIpv6 : kEtherTypeIpv4;
    ext->IpModeHeader[2 * kMpMacLength] = (UCHAR)(etherType >> 8);
    ext->IpModeHeader[2 * kMpMacLength + 1] = (UCHAR)etherType;
    USBUTL_HexDump(ext->IpModeHeader, kUsbIpModeHeaderSize, kUsbIpModeHeaderSize, "IPO: RSP_ETH_HDR", ext,
                   kIpModeDumpFlags, kIpModeDumpLevel);
}

// Swaps *Mask with the device's debug mask; the new mask and its level also become the driver's.
// Any IRQL; no lock.
void USBMAIN_SetDebugMask(_In_opt_ PDEVICE_OBJECT Device, _Inout_ PULONG Mask)
{
    if (Device == NULL)
        return;
    TransportDeviceExtension* ext = UsbExtension(Device);
    const ULONG previous = ReadULongNoFence(&ext->DebugMask);
    WriteULongNoFence(&ext->DebugMask, *Mask); // traced by every thread of the device
    ext->DebugLevel = (UCHAR)(*Mask & kMainDebugLevelMask);
    WriteULongNoFence(&g_Usb.Settings.DebugMask, *Mask);
    WriteUCharNoFence(&g_Usb.Settings.DebugLevel, (UCHAR)(*Mask & kMainDebugLevelMask));
    *Mask = previous;
}

// Records the requested device power state and wakes the dispatch thread for it, then tells the
// miniport. PASSIVE_LEVEL; no lock (the dispatch thread reads the fields when its event fires).
NTSTATUS USBMAIN_SetDevicePowerState(_In_opt_ PDEVICE_OBJECT Device, _In_ ULONG State)
{
    if (Device == NULL)
    {
        MAIN_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_WARNING, "device power state %u: no transport device", State);
        return STATUS_UNSUCCESSFUL;
    }
    TransportDeviceExtension* ext = UsbExtension(Device);
    const ULONG previous = ext->RequestedDevicePowerState;
    if (State > kDeviceD3)
    {
        // Not a device power state: nothing changes and the miniport is not told.
        MAIN_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_WARNING, "device power state %u ignored", State);
        return STATUS_SUCCESS;
    }
    WriteULongNoFence(&ext->RequestedDevicePowerState, State);
    if (State == 0)
    {
        WriteUCharNoFence(&ext->ResponseFetchHold, 0);
        KeSetEvent(&ext->DispatchResumeEvent, IO_NO_INCREMENT, FALSE);
    }
    else if (State == kUsbDeviceD0)
    {
        WriteUCharNoFence(&ext->ResponseFetchHold, 0);
        // A device that slept for the system comes back with its pipes reset; one the idle path
        // suspended resumes as it was.
        const BOOLEAN reset =
            (BOOLEAN)(previous >= kDeviceD1 && previous <= kDeviceD3 && ReadUCharNoFence(&ext->Suspended) && !ReadUCharNoFence(&ext->IdleSuspended));
        KeSetEvent(reset ? &ext->DispatchResumeResetEvent : &ext->DispatchResumeEvent, IO_NO_INCREMENT, FALSE);
    }
    else
    {
        WriteUCharNoFence(&ext->ResponseFetchHold, 1);
        KeSetEvent(&ext->DispatchSuspendEvent, IO_NO_INCREMENT, FALSE);
    }
    WriteULongNoFence(&ext->LastDevicePowerState, ext->RequestedDevicePowerState);
    if (ext->Adapter != NULL)
        MPMAIN_DevicePowerStateChanged(ext->Adapter, State);
    return STATUS_SUCCESS;
}

// The device leaves D0: responses are held and the data path suspended. PASSIVE_LEVEL.
void USBMAIN_SuspendDevice(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State)
{
    WriteUCharNoFence(&Extension->ResponseFetchHold, 1);
    WriteULongNoFence(&Extension->RequestedDevicePowerState, State < kDeviceD3 ? kDeviceD2 : kDeviceD3);
    USBUTL_EnterSuspend(Extension, FALSE);
    WriteULongNoFence(&Extension->LastDevicePowerState, Extension->RequestedDevicePowerState);
    if (Extension->Adapter != NULL)
        MPMAIN_DevicePowerStateChanged(Extension->Adapter, Extension->RequestedDevicePowerState);
}

// An idle request ended while the system goes to sleep: the device is put to D2 or D3.
// PASSIVE_LEVEL.
void USBMAIN_ReportLowPower(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG State)
{
    if (Extension->Adapter == NULL)
        return;
    USBMAIN_SetDevicePowerState(Extension->Adapter->TransportDevice, State < kDeviceD3 ? kDeviceD2 : kDeviceD3);
}

// Saves the dispatch table NDIS installed and puts the power hook in front of its power handler.
// PASSIVE_LEVEL, from driver entry after the registration.
void USBMAIN_HookDriverDispatch(_In_ PDRIVER_OBJECT DriverObject)
{
    for (ULONG major = 0; major < kMajorFunctions; ++major)
    {
        // A second hook of the same object must not save the hook as NDIS's handler.
        if (DriverObject->MajorFunction[major] != USBMAIN_DispatchPowerHook)
            g_SavedNdisDispatch[major] = DriverObject->MajorFunction[major];
    }
    if (DriverObject->MajorFunction[IRP_MJ_POWER] != NULL)
        DriverObject->MajorFunction[IRP_MJ_POWER] = USBMAIN_DispatchPowerHook;
}

// Notes system power changes, applies the sleep rule and hands the transport device the power
// IRPs it asked for; the rest goes to NDIS. PASSIVE_LEVEL (power manager context); takes the power
// lock only to match a pending device power request.
NTSTATUS USBMAIN_DispatchPowerHook(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (DeviceObject == NULL)
        return MAIN_Refuse(Irp, STATUS_NOT_IMPLEMENTED);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR minor = location->MinorFunction;
    const BOOLEAN system = (BOOLEAN)(location->Parameters.Power.Type == SystemPowerState);
    const ULONG state = system ? (ULONG)location->Parameters.Power.State.SystemState
                               : (ULONG)location->Parameters.Power.State.DeviceState;
    if (minor == IRP_MN_SET_POWER && system)
        g_Usb.LastSystemPowerState = state;

    MiniportAdapter* adapter = USBMAIN_FindAdapterByFdo(DeviceObject);
    if (adapter != NULL)
    {
        PDEVICE_OBJECT transport = adapter->TransportDevice;
        TransportDeviceExtension* ext = transport != NULL ? UsbExtension(transport) : NULL;
        BOOLEAN own = FALSE;
        if (ext != NULL)
        {
            if (minor == IRP_MN_SET_POWER && !system)
                own = USBMAIN_IsOwnDevicePowerIrp(transport, Irp);
            else if (minor == IRP_MN_WAIT_WAKE)
                // Only the wait-wake the transport device armed is its own; NDIS keeps its own.
                own = (BOOLEAN)(*(PIRP volatile*)&ext->WaitWakeIrp == Irp);
        }
        if (minor == IRP_MN_SET_POWER && system)
        {
            MAIN_ApplySleepRule(adapter, state);
            if (ext != NULL)
                ext->LastSystemPowerState = state;
            adapter->SystemPowerState = state;
        }
        else if (minor == IRP_MN_SET_POWER)
            adapter->DevicePowerState = state;
        else if (minor == IRP_MN_QUERY_POWER && system)
        {
            // A query may still be vetoed: the modem learns the coming state, but the sends and the
            // low-power mode wait for the SET_POWER that follows a granted query.
            MPRPX_NotifyHostPowerState(adapter, (UCHAR)(state >= kUsbSystemWorking && state <= kSystemShutdownState
                                                             ? state
                                                             : 0));
        }
        else
            MAIN_TRACE(ext, kVtTraceUsb, TRACE_LEVEL_VERBOSE, "power IRP minor 0x%02x type %u state %u", minor,
                       system ? 1u : 0u, state);
        if (own)
            return USBMAIN_CallDeviceTable(transport, Irp);
    }

    const UCHAR major = location->MajorFunction;
    PDRIVER_DISPATCH handler = major < kMajorFunctions ? g_SavedNdisDispatch[major] : NULL;
    if (handler == NULL)
        return MAIN_Refuse(Irp, STATUS_NOT_IMPLEMENTED);
    return handler(DeviceObject, Irp);
}

// A device SET_POWER that a device power request of this transport device produced is its own;
// the request is retired. The IRP itself is matched, not only its state, so NDIS's own D-IRP of
// the same state stays NDIS's. Takes the power lock.
BOOLEAN USBMAIN_IsOwnDevicePowerIrp(_In_ PDEVICE_OBJECT Device, _In_ PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MinorFunction != IRP_MN_SET_POWER || location->Parameters.Power.Type != DevicePowerState)
        return FALSE;
    const LONG state = (LONG)location->Parameters.Power.State.DeviceState;
    TransportDeviceExtension* ext = UsbExtension(Device);
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&ext->PowerLock, &irql);
    for (PLIST_ENTRY link = ext->PendingPowerInFlight.Flink; link != &ext->PendingPowerInFlight; link = link->Flink)
    {
        PendingDevicePowerRequest* request = CONTAINING_RECORD(link, PendingDevicePowerRequest, Link);
        if (request->Irp == Irp && request->RequestedState == state)
        {
            RemoveEntryList(link);
            InsertTailList(&ext->PendingPowerFree, link);
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&ext->PowerLock, irql);
    return found;
}
