// Transport utilities: the service-key DWORD, cancelling a queue onto its completion list, the purge
// hand-shake that completes a parked cleanup IRP, queue membership, MDL chain length, the IPv6
// EtherType fix, and the release of a device's resources and of the driver-wide state.
#include <ndis.h>
#include <ntstrsafe.h>

#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"
#include "vtioctl.h"

namespace {

#define UTL_TRACE(Extension, Flag, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileUtl, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kUtlEthernetHeaderSize = 14;
constexpr UCHAR kUtlIpVersion6 = 6;

PCSTR UTL_QueueLabel(_In_ ULONG Kind)
{
    switch (Kind)
    {
    case UsbQueueControl:
        return "CIRP";
    case UsbQueueRead:
        return "RIRP";
    case UsbQueueWrite:
        return "WIRP";
    default:
        return "XIRP";
    }
}

// The completion list and its event of a queue kind; NULL for a kind without a list.
PLIST_ENTRY UTL_CompletionList(_In_ TransportDeviceExtension* Extension, _In_ ULONG Kind, _Out_ PKEVENT* Event)
{
    switch (Kind)
    {
    case UsbQueueControl:
        *Event = &Extension->ControlListEvent;
        return &Extension->ControlCompletionList;
    case UsbQueueRead:
        *Event = &Extension->ReadListEvent;
        return &Extension->ReadCompletionList;
    case UsbQueueWrite:
        *Event = &Extension->WriteListEvent;
        return &Extension->WriteCompletionList;
    default:
        *Event = NULL;
        return NULL;
    }
}

// Completes the IRPs of a completion list that no thread drains any more, giving back their
// remove-lock references. PASSIVE_LEVEL; takes Lock.
void UTL_DrainList(_In_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY List, _Inout_ PKSPIN_LOCK Lock)
{
    LIST_ENTRY drained;
    InitializeListHead(&drained);
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    while (!IsListEmpty(List))
        InsertTailList(&drained, RemoveHeadList(List));
    KeReleaseSpinLock(Lock, irql);
    while (!IsListEmpty(&drained))
    {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&drained), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoReleaseRemoveLock(Extension->RemoveLockPointer, irp);
        InterlockedDecrement(&Extension->OutstandingIrps);
    }
}

// Reads one parameter of the adapter's configuration; NULL unless it was read as Type.
PNDIS_CONFIGURATION_PARAMETER UTL_ReadParameter(_In_ NDIS_HANDLE Configuration, _In_z_ PCWSTR Name,
                                                _In_ NDIS_PARAMETER_TYPE Type, _Out_ PNDIS_STATUS Status)
{
    NDIS_STRING keyword;
    RtlInitUnicodeString(&keyword, Name);
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NdisReadConfiguration(Status, &parameter, Configuration, &keyword, Type);
    if (*Status != NDIS_STATUS_SUCCESS || parameter == NULL)
        return NULL;
    // A value stored in another form than asked for is no value at all.
    if (parameter->ParameterType != Type)
    {
        *Status = NDIS_STATUS_FAILURE;
        return NULL;
    }
    return parameter;
}

// Query routine of USBUTL_QueryServiceDword: stores a REG_DWORD of exactly four bytes. Anything
// else is refused, so a value typed REG_DWORD but stored longer is never copied past the ULONG.
// PASSIVE_LEVEL.
NTSTATUS UTL_StoreServiceDword(_In_z_ PWSTR ValueName, _In_ ULONG ValueType, _In_reads_bytes_(ValueLength) PVOID ValueData,
                               _In_ ULONG ValueLength, _In_opt_ PVOID Context, _In_opt_ PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(Context);
    if (ValueType != REG_DWORD || ValueLength != sizeof(ULONG) || ValueData == NULL || EntryContext == NULL)
    {
        UTL_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "%ws refused: type %u, %u bytes", ValueName, ValueType,
                  ValueLength);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    RtlCopyMemory(EntryContext, ValueData, sizeof(ULONG));
    return STATUS_SUCCESS;
}

} // namespace

// Reads a transport keyword as an integer. PASSIVE_LEVEL; on a configuration the caller opened.
NTSTATUS USBUTL_ReadConfigDword(_In_ NDIS_HANDLE Configuration, _In_ ULONG Keyword, _Out_ PULONG Value)
{
    *Value = 0;
    if (Keyword >= TransportKeywordCount)
        return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter =
        UTL_ReadParameter(Configuration, TransportKeywordTable[Keyword], NdisParameterInteger, &status);
    if (parameter == NULL)
        return STATUS_UNSUCCESSFUL;
    *Value = parameter->ParameterData.IntegerData;
    return STATUS_SUCCESS;
}

// Reads a transport keyword as a string into a new pool buffer of the string's MaximumLength.
// PASSIVE_LEVEL; on a configuration the caller opened.
NTSTATUS USBUTL_ReadConfigString(_In_ NDIS_HANDLE Configuration, _In_opt_ TransportDeviceExtension* Extension,
                                 _In_ ULONG Keyword, _Out_ PUNICODE_STRING Value)
{
    RtlZeroMemory(Value, sizeof(*Value));
    if (Keyword >= TransportKeywordCount)
        return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter =
        UTL_ReadParameter(Configuration, TransportKeywordTable[Keyword], NdisParameterString, &status);
    if (parameter == NULL)
        return STATUS_UNSUCCESSFUL;
    const UNICODE_STRING& read = parameter->ParameterData.StringData;
    USHORT length = read.Buffer != NULL ? read.Length : 0;
    USHORT size = read.MaximumLength > length ? read.MaximumLength : length;
    if (size == 0)
        size = sizeof(WCHAR);
    if (!NT_SUCCESS(USBUTL_AllocStringBuffer(Value, size, "config string", g_Mp.PoolType)))
    {
        UTL_TRACE(Extension, kVtTraceUsb, TRACE_LEVEL_ERROR, "%ws not kept: no memory", TransportKeywordTable[Keyword]);
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(Value->Buffer, size);
    if (length > 0)
        RtlCopyMemory(Value->Buffer, read.Buffer, length);
    Value->Length = length;
    return STATUS_SUCCESS;
}

// Writes 8-bit text as a transport keyword's string. PASSIVE_LEVEL; on a configuration the caller
// opened.
NTSTATUS USBUTL_WriteConfigString(_In_ NDIS_HANDLE Configuration, _In_ ULONG Keyword, _In_z_ PCSTR Text,
                                  _In_z_ PCSTR CallerTag)
{
    if (Keyword >= TransportKeywordCount || Text == NULL)
        return STATUS_UNSUCCESSFUL;
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, Text);
    UNICODE_STRING wide;
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE)))
        return STATUS_UNSUCCESSFUL;
    NDIS_CONFIGURATION_PARAMETER parameter = {};
    parameter.ParameterType = NdisParameterString;
    parameter.ParameterData.StringData = wide;
    NDIS_STRING keyword;
    RtlInitUnicodeString(&keyword, TransportKeywordTable[Keyword]);
    NDIS_STATUS status;
    NdisWriteConfiguration(&status, Configuration, &keyword, &parameter);
    RtlFreeUnicodeString(&wide);
    if (status != NDIS_STATUS_SUCCESS)
    {
        UTL_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "%s: %ws not written: 0x%08x", CallerTag,
                  TransportKeywordTable[Keyword], (ULONG)status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Copies a named binary value of the adapter's configuration. PASSIVE_LEVEL; on a configuration
// the caller opened.
NTSTATUS USBUTL_ReadConfigBinary(_In_ NDIS_HANDLE Configuration, _In_z_ PCWSTR ValueName,
                                 _Out_writes_bytes_to_(DestinationSize, *Copied) PVOID Destination,
                                 _In_ ULONG DestinationSize, _Out_opt_ PULONG Copied)
{
    if (Copied != NULL)
        *Copied = 0;
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter = UTL_ReadParameter(Configuration, ValueName, NdisParameterBinary, &status);
    if (parameter == NULL)
        return status == NDIS_STATUS_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
    const BINARY_DATA& data = parameter->ParameterData.BinaryData;
    if (data.Length > DestinationSize)
    {
        UTL_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "discard %ws: %u bytes stored, room for %u", ValueName,
                  data.Length, DestinationSize);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (data.Length > 0)
        RtlCopyMemory(Destination, data.Buffer, data.Length);
    if (Copied != NULL)
        *Copied = data.Length;
    return STATUS_SUCCESS;
}

// Writes a named binary value of the adapter's configuration. PASSIVE_LEVEL; on a configuration
// the caller opened.
NTSTATUS USBUTL_WriteConfigBinary(_In_ NDIS_HANDLE Configuration, _In_z_ PCWSTR ValueName,
                                  _In_reads_bytes_(Length) const VOID* Data, _In_ ULONG Length, _In_z_ PCSTR CallerTag)
{
    if (Length > MAXUSHORT)
        return STATUS_UNSUCCESSFUL;
    NDIS_CONFIGURATION_PARAMETER parameter = {};
    parameter.ParameterType = NdisParameterBinary;
    parameter.ParameterData.BinaryData.Length = (USHORT)Length;
    parameter.ParameterData.BinaryData.Buffer = const_cast<PVOID>(Data);
    NDIS_STRING keyword;
    RtlInitUnicodeString(&keyword, ValueName);
    NDIS_STATUS status;
    NdisWriteConfiguration(&status, Configuration, &keyword, &parameter);
    if (status != NDIS_STATUS_SUCCESS)
    {
        UTL_TRACE(NULL, kVtTraceUsb, TRACE_LEVEL_ERROR, "%s: %ws not written: 0x%08x", CallerTag, ValueName,
                  (ULONG)status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Reads one REG_DWORD of the driver's service key; an absent value leaves *Value as given.
// PASSIVE_LEVEL; no lock.
NTSTATUS USBUTL_QueryServiceDword(_In_opt_z_ PCWSTR Path, _In_opt_z_ PCWSTR ValueName, _Inout_opt_ PULONG Value)
{
    if (Path == NULL || ValueName == NULL || Value == NULL)
        return STATUS_INVALID_PARAMETER;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // Not a direct query: for data longer than four bytes it would take the ULONG for a sized
    // buffer and write past it, type check or not. Without a default an absent value is skipped.
    table[0].QueryRoutine = UTL_StoreServiceDword;
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(ValueName);
    table[0].EntryContext = Value;
    table[0].DefaultType = REG_NONE;
    return RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, Path, table, NULL, NULL);
}

// Moves every IRP of a queue whose cancel routine can still be taken to the completion list of its
// kind with STATUS_CANCELLED. Takes QueueLock (any IRQL up to DISPATCH_LEVEL).
void USBUTL_CancelQueue(_Inout_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY Queue,
                        _Inout_ PKSPIN_LOCK QueueLock, _In_ ULONG Kind, _In_z_ PCSTR CallerTag)
{
    PKEVENT event;
    PLIST_ENTRY completionList = UTL_CompletionList(Extension, Kind, &event);
    LIST_ENTRY atOnce;
    InitializeListHead(&atOnce);
    ULONG moved = 0;

    KIRQL irql;
    KeAcquireSpinLock(QueueLock, &irql);
    PLIST_ENTRY entry = Queue->Flink;
    while (entry != Queue)
    {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // An IRP whose cancel routine is already running stays queued: that routine finds it here
        // and completes it, so the IRP is completed exactly once.
        if (IoSetCancelRoutine(irp, NULL) != NULL || !irp->Cancel)
        {
            RemoveEntryList(entry);
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_CANCELLED;
            InsertTailList(completionList != NULL ? completionList : &atOnce, entry);
            ++moved;
        }
        entry = next;
    }
    if (moved > 0 && event != NULL)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(QueueLock, irql);

    // A kind without a list: completed here, outside the lock.
    while (!IsListEmpty(&atOnce))
    {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&atOnce), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoReleaseRemoveLock(Extension->RemoveLockPointer, irp);
        InterlockedDecrement(&Extension->OutstandingIrps);
    }
    if (moved > 0)
        UTL_TRACE(Extension, kVtTraceIrp, TRACE_LEVEL_INFORMATION, "%s: %u %s IRPs cancelled", CallerTag, moved,
                  UTL_QueueLabel(Kind));
}

namespace {

// Asks ahead for the lines the next completions of a taken chain write, which the producer's
// processor wrote last (status, links, cancel routine): the next IRP's current stack location and
// the first line of its buffer, whose header lines were asked for one completion earlier, and the
// header lines of the IRP after it. They then travel while the current IRP completes instead of
// stalling the thread when it reaches them. Only hints: a prefetch never faults. The chain is the
// caller's own; no lock.
void UTL_PrefetchTaken(_In_ const LIST_ENTRY* Taken)
{
    const PLIST_ENTRY first = Taken->Flink;
    if (first == Taken)
        return;
    PIRP next = CONTAINING_RECORD(first, IRP, Tail.Overlay.ListEntry);
    PrefetchForWrite(next->Tail.Overlay.CurrentStackLocation);
    PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, next->AssociatedIrp.SystemBuffer);
    const PLIST_ENTRY second = first->Flink;
    if (second == Taken)
        return;
    UsbPrefetchIrp(CONTAINING_RECORD(second, IRP, Tail.Overlay.ListEntry));
}

} // namespace

// Completes the IRPs of a completion list one at a time, oldest first, with the status and
// information their producer set, giving back each one's remove-lock reference and its count.
// Kind names the list (UsbQueueRead, UsbQueueWrite, UsbQueueControl for the control and notify
// lists) for the trace. Reads and writes count as dispatched IRPs when they are accepted, so every
// kind gives back the dispatch count. PASSIVE_LEVEL; takes Lock, never across a completion: what
// the list holds is taken in one step (the list's queue shares the lock with busy producers), and
// the list is looked at again until it stays empty.
void USBUTL_DrainCompletionList(_Inout_ TransportDeviceExtension* Extension, _Inout_ PLIST_ENTRY List,
                                _Inout_ PKSPIN_LOCK Lock, _In_ ULONG Kind)
{
    ULONG completed = 0;
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    for (;;)
    {
        if (IsListEmpty(&taken))
        {
            KIRQL irql;
            KeAcquireSpinLock(Lock, &irql);
            if (IsListEmpty(List))
            {
                KeReleaseSpinLock(Lock, irql);
                break;
            }
            // The whole chain moves to the local head.
            taken.Flink = List->Flink;
            taken.Blink = List->Blink;
            taken.Flink->Blink = &taken;
            taken.Blink->Flink = &taken;
            InitializeListHead(List);
            KeReleaseSpinLock(Lock, irql);
        }
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        UTL_PrefetchTaken(&taken);
        IoReleaseRemoveLock(Extension->RemoveLockPointer, irp);
        InterlockedDecrement(&Extension->OutstandingIrps);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ++completed;
    }
    if (completed > 0)
        UTL_TRACE(Extension, kVtTraceIrp, TRACE_LEVEL_VERBOSE, "%u %s IRPs completed", completed, UTL_QueueLabel(Kind));
}

// Cancels the read, write, dispatch and read-control queues, in this order. Takes each queue's
// lock in turn.
void USBUTL_PurgeAllQueues(_Inout_ TransportDeviceExtension* Extension)
{
    USBUTL_CancelQueue(Extension, &Extension->ReadQueue, &Extension->ReadLock, UsbQueueRead, "purge");
    USBUTL_CancelQueue(Extension, &Extension->WriteQueue, &Extension->WriteLock, UsbQueueWrite, "purge");
    USBUTL_CancelQueue(Extension, &Extension->DispatchQueue, &Extension->ControlLock, UsbQueueControl, "purge");
    USBUTL_CancelQueue(Extension, &Extension->ControlReadQueue, &Extension->ControlLock, UsbQueueControl, "purge");
}

// Records that a side finished its purge; completes the parked cleanup IRP once both sides have.
// Takes the control lock.
void USBUTL_PurgeDone(_Inout_ TransportDeviceExtension* Extension, _In_ USHORT Bits)
{
    PIRP parked = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Extension->ControlLock, &irql);
    Extension->PurgeState |= Bits;
    if ((Extension->PurgeState & kUsbPurgeAll) == kUsbPurgeAll)
    {
        parked = Extension->ParkedCleanupIrp;
        Extension->ParkedCleanupIrp = NULL;
        Extension->PurgeState = 0;
    }
    KeReleaseSpinLock(&Extension->ControlLock, irql);
    if (parked == NULL)
        return;
    IoReleaseRemoveLock(Extension->RemoveLockPointer, parked);
    InterlockedDecrement(&Extension->OutstandingIrps);
    USBUTL_CompleteIrpStatusNoTrace(parked, STATUS_SUCCESS, 0);
}

// TRUE when Irp is linked in Queue. The caller holds the queue's lock.
BOOLEAN USBUTL_IsIrpInQueue(_In_ TransportDeviceExtension* Extension, _In_ PLIST_ENTRY Queue, _In_ PIRP Irp,
                            _In_ ULONG Kind, _In_z_ PCSTR CallerTag)
{
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(Kind);
    UNREFERENCED_PARAMETER(CallerTag);
    for (PLIST_ENTRY entry = Queue->Flink; entry != Queue; entry = entry->Flink)
    {
        if (entry == &Irp->Tail.Overlay.ListEntry)
            return TRUE;
    }
    return FALSE;
}

// Bytes described by an MDL chain. Any IRQL; no lock.
ULONG USBUTL_MdlChainLength(_In_opt_ PMDL Mdl)
{
    ULONG total = 0;
    for (PMDL mdl = Mdl; mdl != NULL; mdl = mdl->Next)
        total += MmGetMdlByteCount(mdl);
    return total;
}

// Gives an emulated Ethernet frame carrying IPv6 the IPv6 EtherType. The frame lies in a read
// buffer of at least 15 bytes. Any IRQL; no lock.
void USBUTL_FixIpv6EtherType(_Inout_updates_bytes_(15) PUCHAR Frame)
{
    if ((Frame[kUtlEthernetHeaderSize] >> 4) == kUtlIpVersion6)
    {
        Frame[12] = 0x86;
        Frame[13] = 0xDD;
    }
}

// Frees the descriptors and the selection a device start kept: the device and configuration
// descriptors, the interface copies and the selection URB. PASSIVE_LEVEL; no lock.
void USBUTL_FreeConfiguration(_Inout_ TransportDeviceExtension* Extension)
{
    TransportDeviceExtension* ext = Extension;
    if (ext->DeviceDescriptor != NULL)
        ExFreePoolWithTag(ext->DeviceDescriptor, kUsbPoolTag);
    ext->DeviceDescriptor = NULL;
    if (ext->ConfigDescriptor != NULL)
        ExFreePoolWithTag(ext->ConfigDescriptor, kUsbPoolTag);
    ext->ConfigDescriptor = NULL;
    for (ULONG i = 0; i < kUsbInterfaceSlots; ++i)
    {
        if (ext->InterfaceCopy[i] != NULL)
            ExFreePoolWithTag(ext->InterfaceCopy[i], kUsbPoolTag);
        ext->InterfaceCopy[i] = NULL;
    }
    if (ext->SelectionUrb != NULL)
        ExFreePool(ext->SelectionUrb); // allocated by the USB library
    ext->SelectionUrb = NULL;
}

// Frees what a transport device's extension holds: its queues are purged and its completion
// lists drained first. PASSIVE_LEVEL; takes the queue locks in turn.
void USBUTL_FreeDeviceResources(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    USBPWR_StopIdlePath(ext);
    USBUTL_PurgeAllQueues(ext);

    USBUTL_FreeConfiguration(ext);
    if (ext->ucLoggingDir.Buffer != NULL)
        ExFreePoolWithTag(ext->ucLoggingDir.Buffer, kUsbPoolTag);
    RtlZeroMemory(&ext->ucLoggingDir, sizeof(ext->ucLoggingDir));
    ext->LoggingDirPresent = 0;
    if (ext->DeaggregationBuffer != NULL)
        ExFreePoolWithTag(ext->DeaggregationBuffer, kUsbPoolTag);
    ext->DeaggregationBuffer = NULL;
    USBRD_FreeReadBuffers(ext);
    USBMWT_FreeTransferDescriptors(ext);

    UTL_DrainList(ext, &ext->ReadCompletionList, &ext->ReadLock);
    UTL_DrainList(ext, &ext->WriteCompletionList, &ext->WriteLock);
    UTL_DrainList(ext, &ext->ControlCompletionList, &ext->ControlLock);
    UTL_DrainList(ext, &ext->NotifyCompletionList, &ext->PowerLock);
}

// Frees the driver-wide state of the transport layer at driver unload. PASSIVE_LEVEL.
void USBUTL_FreeDriverGlobals(void)
{
    if (g_Mp.ServicePath.Buffer != NULL)
        ExFreePoolWithTag(g_Mp.ServicePath.Buffer, kUsbPoolTag);
    RtlZeroMemory(&g_Mp.ServicePath, sizeof(g_Mp.ServicePath));
}

// ---------------------------------------------------------------------------------------------
// IRP helpers of the layer: completion with a trace line, the IRP-name trace line, the response
// counter clear, the entry into suspend and the stop of the data threads.

namespace {

// IRP_MJ_ names by major code.
constexpr PCSTR kUtlMajorNames[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
    "IRP_MJ_CREATE",          "IRP_MJ_CREATE_NAMED_PIPE",   "IRP_MJ_CLOSE",
    "IRP_MJ_READ",            "IRP_MJ_WRITE",               "IRP_MJ_QUERY_INFORMATION",
    "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA",            "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS",   "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN",    "IRP_MJ_LOCK_CONTROL",
    "IRP_MJ_CLEANUP",         "IRP_MJ_CREATE_MAILSLOT",     "IRP_MJ_QUERY_SECURITY",
    "IRP_MJ_SET_SECURITY",    "IRP_MJ_POWER",               "IRP_MJ_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CHANGE",   "IRP_MJ_QUERY_QUOTA",         "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP",
};

// IRP_MN_ names of the PnP minor codes, by code.
constexpr PCSTR kUtlPnpNames[] = {
    "IRP_MN_START_DEVICE",          "IRP_MN_QUERY_REMOVE_DEVICE",       "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",  "IRP_MN_STOP_DEVICE",               "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",    NULL,                                "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",    "IRP_MN_QUERY_RESOURCES",           "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",     "IRP_MN_FILTER_RESOURCE_REQUIREMENTS", NULL,
    "IRP_MN_READ_CONFIG",           "IRP_MN_WRITE_CONFIG",              "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",              "IRP_MN_QUERY_ID",                  "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION", "IRP_MN_DEVICE_USAGE_NOTIFICATION", "IRP_MN_SURPRISE_REMOVAL",
};

constexpr PCSTR kUtlPowerNames[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                    "IRP_MN_QUERY_POWER"};

struct UtlControlName {
    ULONG Code;
    PCSTR Name;
};

// The private codes the layer meets, and the serial codes the serial port driver shares.
constexpr UtlControlName kUtlControlNames[] = {
    {IOCTL_VTDEV_LOOPBACK_DATA_PKT, "IOCTL_VTDEV_LOOPBACK_DATA_PKT"},
    {IOCTL_VTDEV_SEND_CONTROL, "IOCTL_VTDEV_SEND_CONTROL"},
    {IOCTL_VTDEV_READ_CONTROL, "IOCTL_VTDEV_READ_CONTROL"},
    {IOCTL_VTDEV_GET_MUX_INFO, "IOCTL_VTDEV_GET_MUX_INFO"},
    {IOCTL_VTDEV_GET_PEER_INFO, "IOCTL_VTDEV_GET_PEER_INFO"},
    {IOCTL_VTDEV_SET_PEER_INFO, "IOCTL_VTDEV_SET_PEER_INFO"},
    {IOCTL_VTDEV_GET_FILTER_DEVICE, "IOCTL_VTDEV_GET_FILTER_DEVICE"},
    {IOCTL_VTDEV_GET_PARENT_NAME, "IOCTL_VTDEV_GET_PARENT_NAME"},
    {IOCTL_VTDEV_CREATE_CONTROL_DEVICE, "IOCTL_VTDEV_CREATE_CONTROL_DEVICE"},
    {IOCTL_VTDEV_DELETE_CONTROL_DEVICE, "IOCTL_VTDEV_DELETE_CONTROL_DEVICE"},
    {IOCTL_VTSER_GET_SERVICE_KEY, "IOCTL_VTSER_GET_SERVICE_KEY"},
};

} // namespace

// Completes an IRP with the status and information it carries, with a trace line. Returns that
// status. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS USBUTL_CompleteIrp(_Inout_ PIRP Irp)
{
    const NTSTATUS status = Irp->IoStatus.Status;
    UTL_TRACE(NULL, kVtTraceIrp, TRACE_LEVEL_VERBOSE, "complete IRP %p: 0x%08x, %llu bytes", Irp, (ULONG)status,
              (unsigned long long)Irp->IoStatus.Information);
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Sets an IRP's status and information and completes it with a trace line. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS USBUTL_CompleteIrpStatus(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    return USBUTL_CompleteIrp(Irp);
}

// Writes the IRP-name trace line: entry device, device, IRQL, IRP and the IRP's name. Only at
// trace level 4 or more (the device's, or the driver's without a device). Any IRQL; no lock.
void USBUTL_LogIrpName(_In_ PIRP Irp, _In_ PIO_STACK_LOCATION Location, _In_opt_ PDEVICE_OBJECT EntryDevice,
                       _In_opt_ PDEVICE_OBJECT Device, _In_ KIRQL Irql)
{
    const TransportDeviceExtension* ext = Device != NULL ? UsbExtension(Device) : NULL;
    const UCHAR level = ext != NULL ? ext->DebugLevel : ReadUCharNoFence(&g_Usb.Settings.DebugLevel);
    if (level < TRACE_LEVEL_INFORMATION || !UsbTraceOn(ext))
        return;
    const UCHAR major = Location->MajorFunction;
    const UCHAR minor = Location->MinorFunction;
    CHAR name[96];
    if (major > IRP_MJ_MAXIMUM_FUNCTION)
    {
        RtlStringCbPrintfA(name, sizeof(name), "MAJOR_FUNCTIN: 0x%x", major);
    }
    else if (major == IRP_MJ_DEVICE_CONTROL)
    {
        const ULONG code = Location->Parameters.DeviceIoControl.IoControlCode;
        PCSTR known = NULL;
        for (const UtlControlName& entry : kUtlControlNames)
            if (entry.Code == code)
                known = entry.Name;
        if (known != NULL)
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_DEVICE_CONTROL/%s", known);
        else
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_DEVICE_CONTROL/ControlCode_0x%x", code);
    }
    else if (major == IRP_MJ_POWER)
    {
        if (minor < RTL_NUMBER_OF(kUtlPowerNames))
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_POWER/%s", kUtlPowerNames[minor]);
        else
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_POWER/MinorFunc_0x%x", minor);
    }
    else if (major == IRP_MJ_PNP)
    {
        if (minor == IRP_MN_QUERY_DEVICE_RELATIONS)
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x%x)",
                               (ULONG)Location->Parameters.QueryDeviceRelations.Type);
        else if (minor < RTL_NUMBER_OF(kUtlPnpNames) && kUtlPnpNames[minor] != NULL)
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_PNP/%s", kUtlPnpNames[minor]);
        else
            RtlStringCbPrintfA(name, sizeof(name), "IRP_MJ_PNP/MINOR_FUNCTION_0x%x", minor);
    }
    else
    {
        RtlStringCbPrintfA(name, sizeof(name), "%s", kUtlMajorNames[major]);
    }
    WPP_TRACE(kUsbFileUtl, kVtTraceIrp, TRACE_LEVEL_INFORMATION, "<%s 0x%p::0x%p:IRQL-%d:0x%p> %s", UsbTraceLabel(ext),
              EntryDevice, Device, (int)Irql, Irp, name);
}

// Clears the response counter of one interface (255: all of them). Any IRQL up to DISPATCH_LEVEL.
void USBUTL_ClearInterfaceFlags(_Inout_ TransportDeviceExtension* Extension, _In_ ULONG InterfaceNumber,
                                _In_z_ PCSTR Label, _In_z_ PCSTR CallerTag)
{
    UTL_TRACE(Extension, kVtTraceIrp, TRACE_LEVEL_VERBOSE, "%s: %s counter of interface %u cleared", CallerTag, Label,
              InterfaceNumber);
    USBEVT_ClearCounters(Extension->Self, InterfaceNumber);
}

// Suspends the data path once per suspend: DTR, reading, writing and interrupt reading (waiting
// for the interrupt thread; with Pause also the idle request and wait-wake are cancelled).
// PASSIVE_LEVEL.
void USBUTL_EnterSuspend(_Inout_ TransportDeviceExtension* Extension, _In_ BOOLEAN Pause)
{
    if (Extension->SuspendDone)
        return;
    WriteUCharNoFence(&Extension->Suspended, 1);
    WriteUCharNoFence(&Extension->SuspendDone, 1);
    if (UsbSuspendLowersDtr(Extension))
        USBREQ_ClearDtr(Extension->Self);
    USBRD_PauseResumeRead(Extension, TRUE);
    USBWT_PauseResumeWrite(Extension, TRUE);
    USBINT_PauseInterruptReading(Extension, TRUE, Pause, "suspend");
    USBUTL_ClearInterfaceFlags(Extension, Extension->DataInterface, "response", "suspend");
}

// Stops the read threads, then the write thread. PASSIVE_LEVEL.
void USBUTL_StopReadWrite(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    USBRD_StopReadThread(ext, "stop");
    USBWT_StopWriteThread(ext, "stop");
}

// ---------------------------------------------------------------------------------------------
// Traffic log records and the trace hex dump.

namespace {

// A dump message of the transport layer: written when the provider has its flag and level on.
void UTL_EmitDump(_In_opt_ PVOID Context, _In_ ULONG TraceFlag, _In_ UCHAR Level, _In_z_ PCSTR Text)
{
    UNREFERENCED_PARAMETER(Context);
    WPP_TRACE(kUsbFileLog, TraceFlag, Level, "%s", Text);
}

} // namespace

// Any IRQL up to DISPATCH_LEVEL; no lock.
void USBUTL_HexDump(_In_reads_bytes_(Length) const VOID* Data, _In_ ULONG Length, _In_ ULONG SecondLength,
                    _In_z_ PCSTR Label, _In_opt_ const TransportDeviceExtension* Extension,
                    _In_ ULONG TraceFlag, _In_ UCHAR TraceLevel)
{
    // Nothing is allocated or formatted unless the dump can be written.
    if (Data == NULL || !UsbTraceOn(Extension))
        return;
    if (Extension != NULL && !WppIsTraceEnabled(TraceFlag, TraceLevel))
        return;
    USBUTL_FormatHexDump(Data, Length, SecondLength, Label, TraceFlag, TraceLevel, g_Mp.PoolType, kUsbDumpPoolTag,
                         UTL_EmitDump, NULL);
}

// A record of the device's Rx or Tx log file. Success without writing when log files are off or
// the file was not created. PASSIVE_LEVEL (STATUS_CANCELLED above it); the file's one writer.
NTSTATUS USBUTL_WriteLogRecord(_Inout_ TransportDeviceExtension* Extension, _In_opt_ HANDLE File,
                               _In_reads_bytes_opt_(Length) const VOID* Data, _In_ ULONG Length,
                               _In_ UCHAR RecordType)
{
    const BOOLEAN rx = (BOOLEAN)(File == Extension->RxLogFile);
    return USBUTL_WriteLogRecord(Extension->Logging, File, rx ? &Extension->RxLogCounters : &Extension->TxLogCounters,
                                 Data, Length, RecordType);
}

// Each mapped MDL of the chain is dumped under Label. Any IRQL up to DISPATCH_LEVEL.
void USBUTL_DumpMdlChain(_In_opt_ PMDL Mdl, _In_ ULONG Length, _In_z_ PCSTR Label,
                         _In_opt_ const TransportDeviceExtension* Extension, _In_ ULONG TraceFlag,
                         _In_ UCHAR TraceLevel)
{
    for (; Mdl != NULL && Length != 0; Mdl = Mdl->Next)
    {
        const ULONG bytes = MmGetMdlByteCount(Mdl) < Length ? MmGetMdlByteCount(Mdl) : Length;
        PVOID data = MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
        if (data != NULL)
            USBUTL_HexDump(data, bytes, bytes, Label, Extension, TraceFlag, TraceLevel);
        Length -= bytes;
    }
}
