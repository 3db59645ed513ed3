// sorvfilter: the filter driver on the modem's composite USB device. Its filter device sits
// directly above the composite device's PDO, below the composite USB driver: it rewrites the
// configuration descriptor the composite driver reads so that the configured mux interfaces appear
// as further functions, answers the private requests the function drivers send down their
// stacks, creates the network driver's user-mode control devices and routes their IRPs to the
// network driver's dispatch table, and gives the composite device a friendly name.
#include <ntstrsafe.h>
#include <usb.h>
#include <usbioctl.h>
#include <usburb.h>
#include <wdm.h>
#include <wdmsec.h>

#include "../common/vtcommon.h"
#include "flt.h"
#include "vtioctl.h"
#include "vttrace.h"

namespace
{

constexpr ULONG kFltFileId = kVtTraceFileFilterBase + 1;

#define FLT_TRACE(Level, Format, ...)                                                                        \
    WPP_TRACE(kFltFileId, kVtTraceFilter, (Level), (Format)__VA_OPT__(, ) __VA_ARGS__)

// Driver-wide state, set up by driver entry.
struct FltGlobals
{
    CHAR ServiceName[kFltServiceNameSize];
    POOL_TYPE PoolType;
    LONG DeviceCounter;
    PDRIVER_OBJECT DriverObject;
    // Every control device of the driver, under the record lock. The mutex (a synchronization
    // event taken inside a critical region) serialises creation, deletion and name lookups.
    LIST_ENTRY ControlRecords;
    KSPIN_LOCK ControlRecordLock;
    KEVENT ControlMutex;
};
FltGlobals g_Flt;

constexpr CHAR kFltUnknownServiceName[] = "filter_unknown";

// Registry values of the composite device's driver key.
constexpr WCHAR kFltValueMuxEnable[] = u"VTDeviceMuxEnable";
constexpr WCHAR kFltValueStartIf[] = u"VTDeviceStartIf";
constexpr WCHAR kFltValueNumIf[] = u"VTDeviceNumIf";
constexpr WCHAR kFltValueNumMuxIf[] = u"VTDeviceNumMuxIf";
constexpr ULONG kFltMuxEnabled = 1;

// Control devices: system all access, administrators read, write and execute, nobody else.
DECLARE_CONST_UNICODE_STRING(kFltControlDeviceSddl, u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)");
DEFINE_GUID(kFltControlDeviceClass, 0xB7D25408, 0xB34A, 0x4F67, 0xBF, 0x36, 0xF6, 0x18, 0x2C, 0xC0, 0xEC,
            0x48);

// Worker thread timing, 100 ns units.
constexpr LONGLONG kFltWorkerTimeout = -10000000LL;  // 1 s
constexpr LONGLONG kFltStopperPollTime = -3000000LL; // 300 ms

// Configuration descriptor rewriting.
constexpr ULONG kFltConfigHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR); // 9
constexpr ULONG kFltMuxDescriptorSize = sizeof(USB_INTERFACE_DESCRIPTOR);    // 9
constexpr ULONG kFltMaxDescriptorSet = 0xFFFF;                               // wTotalLength is 16 bits
constexpr UCHAR kFltMuxInterfaceClass = 0xFF;


// Friendly name.
constexpr WCHAR kFltEnumRoot[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr WCHAR kFltRevisionMark[] = u"REV_";
constexpr WCHAR kFltDriverValue[] = u"Driver";
constexpr WCHAR kFltFriendlyNameValue[] = u"FriendlyName";
constexpr ULONG kFltDriverKeyNameSize = 512;
constexpr ULONG kFltHardwareIdSize = 1024;
constexpr ULONG kFltKeyPathSize = 1024;
constexpr ULONG kFltKeyInfoSize = 1024;

// ---------------------------------------------------------------------------------------------
// Small helpers

// The extension of a filter device. Any IRQL.
FilterDeviceExtension* FLT_FilterExtension(_In_ PDEVICE_OBJECT Device)
{
    return static_cast<FilterDeviceExtension*>(Device->DeviceExtension);
}

// TRUE for the filter device, FALSE for a control device, by the extension's first field. Any IRQL.
BOOLEAN FLT_IsFilterDevice(_In_ PDEVICE_OBJECT Device)
{
    return (BOOLEAN)(*static_cast<const ULONG*>(Device->DeviceExtension) == FltExtensionFilter);
}

// Untagged non-paged memory of the driver's pool type. Any IRQL up to DISPATCH_LEVEL.
PVOID FLT_Allocate(_In_ SIZE_T Bytes)
{
    return ExAllocatePool(g_Flt.PoolType, Bytes);
}

// As FLT_Allocate, zero-filled. Any IRQL up to DISPATCH_LEVEL.
PVOID FLT_AllocateZeroed(_In_ SIZE_T Bytes)
{
    PVOID block = FLT_Allocate(Bytes);
    if (block != NULL)
        RtlZeroMemory(block, Bytes);
    return block;
}

// Completes an IRP the filter answers itself (no remove-lock hold involved). Any IRQL up to
// DISPATCH_LEVEL; no lock held.
NTSTATUS FLT_CompleteIrp(_Inout_ PIRP Irp, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Completes an IRP of the filter device and drops the hold the dispatch routine took for it.
// Any IRQL up to DISPATCH_LEVEL; no lock held.
NTSTATUS FLT_CompleteHeldIrp(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status,
                             _In_ ULONG_PTR Information)
{
    IoSetCancelRoutine(Irp, NULL);
    FLT_CompleteIrp(Irp, Status, Information);
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return Status;
}

// Passes an IRP of the filter device down unchanged and drops the hold. Any IRQL up to
// DISPATCH_LEVEL; no lock held.
NTSTATUS FLT_PassDownHeld(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Extension->LowerDevice, Irp);
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return status;
}

// Takes the queue spin lock from any IRQL up to DISPATCH_LEVEL (the at-DISPATCH variant when the
// caller already runs there).
void FLT_LockQueue(_Inout_ FilterDeviceExtension* Extension, _Out_ PKIRQL OldIrql)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    {
        *OldIrql = DISPATCH_LEVEL;
        KeAcquireSpinLockAtDpcLevel(&Extension->QueueLock);
    }
    else
        KeAcquireSpinLock(&Extension->QueueLock, OldIrql);
}

// Releases the queue spin lock taken by FLT_LockQueue. DISPATCH_LEVEL, lock held.
void FLT_UnlockQueue(_Inout_ FilterDeviceExtension* Extension, _In_ KIRQL OldIrql)
{
    if (OldIrql >= DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&Extension->QueueLock);
    else
        KeReleaseSpinLock(&Extension->QueueLock, OldIrql);
}

// Takes the global creation/deletion mutex inside a critical region. PASSIVE_LEVEL.
void FLT_EnterControlMutex()
{
    KeEnterCriticalRegion();
    KeWaitForSingleObject(&g_Flt.ControlMutex, Executive, KernelMode, FALSE, NULL);
}

// Gives the global mutex back and leaves the critical region. PASSIVE_LEVEL, mutex held.
void FLT_LeaveControlMutex()
{
    KeSetEvent(&g_Flt.ControlMutex, IO_NO_INCREMENT, FALSE);
    KeLeaveCriticalRegion();
}

// TRUE when a counted string a request names is usable: a buffer and an even, non-zero length.
// Any IRQL.
BOOLEAN FLT_IsUsableName(_In_opt_ PCUNICODE_STRING Name)
{
    return (BOOLEAN)(Name != NULL && Name->Buffer != NULL && Name->Length != 0 &&
                     (Name->Length % sizeof(WCHAR)) == 0 && Name->Length <= Name->MaximumLength);
}

// Length in bytes of a NUL-terminated text inside a buffer of MaxBytes bytes (MaxBytes when no
// NUL is found). Any IRQL.
ULONG FLT_TextBytes(_In_reads_bytes_(MaxBytes) const WCHAR* Text, _In_ ULONG MaxBytes)
{
    ULONG count = 0;
    while (count < MaxBytes / sizeof(WCHAR) && Text[count] != 0)
        ++count;
    return count * (ULONG)sizeof(WCHAR);
}

} // namespace

// =============================================================================================
// Driver entry, filter device, PnP and power

// Driver entry: tracing, pool type, service name, dispatch table, the global control-device
// state. PASSIVE_LEVEL.
NTSTATUS FLT_DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    WPP_INIT_TRACING(DriverObject, RegistryPath);

    RtlZeroMemory(&g_Flt, sizeof(g_Flt));
    g_Flt.DriverObject = DriverObject;
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    g_Flt.PoolType = NonPagedPool;
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)))
        g_Flt.PoolType = NonPagedPoolNx;

    ANSI_STRING path;
    RtlZeroMemory(&path, sizeof(path));
    if (RegistryPath == NULL || !NT_SUCCESS(RtlUnicodeStringToAnsiString(&path, RegistryPath, TRUE)))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "DriverEntry: registry path cannot be converted");
        WPP_CLEANUP(DriverObject);
        return STATUS_UNSUCCESSFUL;
    }
    // The service name is the last component of the path.
    USHORT start = 0;
    for (USHORT i = 0; i < path.Length; ++i)
        if (path.Buffer[i] == '\\')
            start = (USHORT)(i + 1);
    USHORT length = (USHORT)(path.Length - start);
    if (length == 0 || length >= kFltServiceNameSize)
        RtlStringCbCopyA(g_Flt.ServiceName, sizeof(g_Flt.ServiceName), kFltUnknownServiceName);
    else
    {
        RtlCopyMemory(g_Flt.ServiceName, path.Buffer + start, length);
        g_Flt.ServiceName[length] = '\0';
    }
    RtlFreeAnsiString(&path);

    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        DriverObject->MajorFunction[major] = FLT_DispatchPass;
    DriverObject->MajorFunction[IRP_MJ_PNP] = FLT_DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = FLT_DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = FLT_DispatchIo;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = FLT_DispatchIo;
    DriverObject->MajorFunction[IRP_MJ_READ] = FLT_DispatchIo;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = FLT_DispatchIo;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FLT_DispatchIo;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FLT_DispatchIo;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = FLT_DispatchIo;
    DriverObject->DriverExtension->AddDevice = FLT_AddDevice;
    DriverObject->DriverUnload = FLT_Unload;

    KeInitializeEvent(&g_Flt.ControlMutex, SynchronizationEvent, TRUE);
    InitializeListHead(&g_Flt.ControlRecords);
    KeInitializeSpinLock(&g_Flt.ControlRecordLock);
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "DriverEntry: service %s, pool type %u", g_Flt.ServiceName,
              (unsigned)g_Flt.PoolType);
    return STATUS_SUCCESS;
}

// Computes the number of added interfaces from the settings just read and turns mux interfaces
// off for settings the mux table cannot hold. Any IRQL; the device is not in use yet.
void FLT_LimitMuxSettings(_Inout_ FilterDeviceExtension* Extension)
{
    Extension->AddedCount = Extension->NumIf == 0 ? 0 : Extension->NumIf * Extension->NumMuxIf;
    // The mux table has room for 16 data interfaces of 16 mux interfaces each, and interface
    // numbers from 0x80 stay distinct for 128 of them: larger settings leave mux interfaces off.
    if (Extension->MuxEnable == kFltMuxEnabled &&
        (Extension->NumIf > kFltMuxTableEntries || Extension->NumMuxIf > kFltMuxSlots ||
         Extension->AddedCount > kFltMaxAddedInterfaces))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "mux settings out of range (%u interfaces x %u mux interfaces): mux off",
                  (unsigned)Extension->NumIf, (unsigned)Extension->NumMuxIf);
        Extension->MuxEnable = 0;
        Extension->AddedCount = 0;
    }
}

// Reads the mux settings from the composite device's driver key and names the device for the
// trace. PASSIVE_LEVEL.
NTSTATUS FLT_ReadDeviceConfig(_Inout_ FilterDeviceExtension* Extension, _In_ PDEVICE_OBJECT PhysicalDevice)
{
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(PhysicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "driver key cannot be opened: 0x%08X", (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    // A missing or unreadable value reads as 0.
    struct
    {
        PCWSTR name;
        PULONG value;
    } const values[] = {
        {kFltValueMuxEnable, &Extension->MuxEnable},
        {kFltValueStartIf, &Extension->StartIf},
        {kFltValueNumIf, &Extension->NumIf},
        {kFltValueNumMuxIf, &Extension->NumMuxIf},
    };
    for (const auto& value : values)
    {
        *value.value = 0;
        SERUTL_QueryRegistryDword(key, value.name, g_Flt.PoolType, 0, value.value);
    }
    ZwClose(key);

    FLT_LimitMuxSettings(Extension);

    LONG number = InterlockedIncrement(&g_Flt.DeviceCounter) - 1;
    // A long service name is cut to fit the field.
    RtlStringCbPrintfA(Extension->TraceName, sizeof(Extension->TraceName), "%s%d", g_Flt.ServiceName,
                       (int)number);
    FLT_TRACE(TRACE_LEVEL_INFORMATION,
              "%s: mux enable %u, start %u, interfaces %u, mux interfaces %u, added %u", Extension->TraceName,
              (unsigned)Extension->MuxEnable, (unsigned)Extension->StartIf, (unsigned)Extension->NumIf,
              (unsigned)Extension->NumMuxIf, (unsigned)Extension->AddedCount);
    return STATUS_SUCCESS;
}

// Initialises the extension's locks, queue and events. PASSIVE_LEVEL, before the device is used.
void FLT_InitExtension(_Inout_ FilterDeviceExtension* Extension)
{
    Extension->LastControlDevice = NULL;
    Extension->LastControlOwner = NULL;
    KeInitializeSpinLock(&Extension->QueueLock);
    InitializeListHead(&Extension->RequestQueue);
    Extension->CurrentRequest = NULL;
    KeInitializeEvent(&Extension->SleepEvent, SynchronizationEvent, TRUE);
    Extension->WorkerThread = NULL;
    Extension->WorkerHandle = NULL;
    Extension->WorkerStarting = FALSE;
    Extension->WorkerStartFailed = FALSE;
    Extension->QueueClosed = FALSE;
    Extension->StopperCount = 0;
    KeInitializeEvent(&Extension->WorkerStarted, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Extension->RegisterKick, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Extension->DeregisterKick, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Extension->StopEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Extension->ExitedEvent, SynchronizationEvent, FALSE);
    Extension->WorkerWaitArray[0] = &Extension->RegisterKick;
    Extension->WorkerWaitArray[1] = &Extension->DeregisterKick;
    Extension->WorkerWaitArray[2] = &Extension->StopEvent;
    RtlZeroMemory(Extension->PeerInfo, sizeof(Extension->PeerInfo));
    Extension->PeerInfoLength = 0;
}

// Creates and attaches the filter device of one modem, reads its settings, starts its worker and
// names the composite device. PASSIVE_LEVEL.
NTSTATUS FLT_AddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    DEVICE_TYPE type = top->DeviceType;
    ObDereferenceObject(top);

    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FilterDeviceExtension), NULL, type,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "AddDevice: device cannot be created: 0x%08X", (unsigned)status);
        return status;
    }
    FilterDeviceExtension* extension = FLT_FilterExtension(device);
    extension->Self = device;
    // The filter's trace output depends only on the shared provider.
    extension->TraceSwitch = 1;
    if (!NT_SUCCESS(FLT_ReadDeviceConfig(extension, PhysicalDeviceObject)))
    {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }

    extension->Type = FltExtensionFilter;
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (extension->LowerDevice == NULL)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: attach failed", extension->TraceName);
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    device->Flags |= extension->LowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    device->DeviceType = extension->LowerDevice->DeviceType;
    device->Characteristics = extension->LowerDevice->Characteristics;

    IoInitializeRemoveLock(&extension->RemoveLock, kFltRemoveLockTag, kFltRemoveLockMinutes,
                           kFltRemoveLockHighWater);
    FLT_InitExtension(extension);
    if (!NT_SUCCESS(FLT_StartWorkerThread(device)))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: worker thread cannot be started", extension->TraceName);
        IoDetachDevice(extension->LowerDevice);
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    extension->PnpState = FltPnpNotStarted;
    extension->PreviousPnpState = FltPnpNotStarted;
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    FLT_EnsureFriendlyName(extension, PhysicalDeviceObject);
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "%s: added on %p", extension->TraceName, PhysicalDeviceObject);
    return STATUS_SUCCESS;
}

// Stops tracing and deletes the control devices that outlived their filter devices. PASSIVE_LEVEL.
void FLT_Unload(_In_ PDRIVER_OBJECT DriverObject)
{
    // A control device kept for an open handle stays until a later delete; when the driver goes,
    // whatever is left must go with it.
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
        if (IsListEmpty(&g_Flt.ControlRecords))
        {
            KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
            break;
        }
        ControlDeviceRecord* record =
            CONTAINING_RECORD(RemoveHeadList(&g_Flt.ControlRecords), ControlDeviceRecord, Link);
        KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
        IoDeleteSymbolicLink(&record->LinkName);
        if (record->ControlDevice != NULL)
            IoDeleteDevice(record->ControlDevice);
        ExFreePool(record->DeviceName.Buffer);
        ExFreePool(record->LinkName.Buffer);
        ExFreePool(record);
    }
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "Unload");
    WPP_CLEANUP(DriverObject);
}

// Completion of a START passed down: wakes the dispatch routine, which owns the IRP again. Any
// IRQL up to DISPATCH_LEVEL.
NTSTATUS FLT_StartDeviceComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // No IoMarkIrpPending here: the dispatch routine waits, completes the IRP again and returns
    // its final status, so the IRP must not travel up as pending.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion of a usage notification passed down: drops DO_POWER_PAGABLE when the device below
// lacks it and the dispatch routine's remove-lock hold. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS FLT_UsageNotificationComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp,
                                       _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    FilterDeviceExtension* extension = FLT_FilterExtension(DeviceObject);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!(extension->LowerDevice->Flags & DO_POWER_PAGABLE))
        DeviceObject->Flags &= ~DO_POWER_PAGABLE;
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return STATUS_SUCCESS;
}

namespace
{

// Moves to a new PnP state, keeping the current one as the previous. PASSIVE_LEVEL.
void FLT_SetPnpState(_Inout_ FilterDeviceExtension* Extension, _In_ ULONG State)
{
    Extension->PreviousPnpState = Extension->PnpState;
    Extension->PnpState = State;
}

// Passes a PnP IRP down with a status, dropping the hold. PASSIVE_LEVEL.
NTSTATUS FLT_PassPnpDown(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    return FLT_PassDownHeld(Extension, Irp);
}

// START: passed down and waited for; the device follows the lower device's removable-media
// mark. PASSIVE_LEVEL; the remove lock is held for the IRP and dropped here.
NTSTATUS FLT_StartDevice(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, FLT_StartDeviceComplete, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Extension->LowerDevice, Irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status))
    {
        FLT_SetPnpState(Extension, FltPnpStarted);
        if (Extension->LowerDevice->Characteristics & FILE_REMOVABLE_MEDIA)
            Extension->Self->Characteristics |= FILE_REMOVABLE_MEDIA;
        status = STATUS_SUCCESS;
        Irp->IoStatus.Status = status;
    }
    else
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: START failed below: 0x%08X", Extension->TraceName,
                  (unsigned)status);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return status;
}

void FLT_DeleteAllControlDevices(_In_ PDEVICE_OBJECT FilterDevice);

// REMOVE: the worker stops, the control devices of this filter device go, every other holder of
// the remove lock leaves, then the IRP goes down and the device is deleted. PASSIVE_LEVEL.
NTSTATUS FLT_RemoveDevice(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    PDEVICE_OBJECT device = Extension->Self;
    FLT_StopWorkerThread(device);
    FLT_DeleteAllControlDevices(device);
    IoReleaseRemoveLockAndWait(&Extension->RemoveLock, Irp);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Extension->LowerDevice, Irp);
    FLT_SetPnpState(Extension, FltPnpRemoved);
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "%s: removed", Extension->TraceName);
    IoDetachDevice(Extension->LowerDevice);
    IoDeleteDevice(device);
    return status;
}

} // namespace

// PnP IRPs: the filter device keeps its state and passes everything down; a control device
// refuses them. PASSIVE_LEVEL.
NTSTATUS FLT_DispatchPnp(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (!FLT_IsFilterDevice(DeviceObject))
        return FLT_CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
    FilterDeviceExtension* extension = FLT_FilterExtension(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return FLT_CompleteIrp(Irp, status, 0);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        return FLT_StartDevice(extension, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        FLT_SetPnpState(extension, FltPnpRemovePending);
        return FLT_PassPnpDown(extension, Irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return FLT_RemoveDevice(extension, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (extension->PnpState == FltPnpRemovePending)
            extension->PnpState = extension->PreviousPnpState;
        return FLT_PassPnpDown(extension, Irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
        FLT_SetPnpState(extension, FltPnpStopped);
        return FLT_PassPnpDown(extension, Irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
        FLT_SetPnpState(extension, FltPnpStopPending);
        return FLT_PassPnpDown(extension, Irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (extension->PnpState == FltPnpStopPending)
            extension->PnpState = extension->PreviousPnpState;
        return FLT_PassPnpDown(extension, Irp, STATUS_SUCCESS);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        if (DeviceObject->AttachedDevice == NULL || (DeviceObject->AttachedDevice->Flags & DO_POWER_PAGABLE))
            DeviceObject->Flags |= DO_POWER_PAGABLE;
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, FLT_UsageNotificationComplete, NULL, TRUE, TRUE, TRUE);
        // The completion routine drops the hold.
        return IoCallDriver(extension->LowerDevice, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        FLT_SetPnpState(extension, FltPnpSurpriseRemoved);
        return FLT_PassPnpDown(extension, Irp, STATUS_SUCCESS);
    default:
        return FLT_PassDownHeld(extension, Irp);
    }
}

// Power IRPs pass down; a control device refuses them. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS FLT_DispatchPower(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (!FLT_IsFilterDevice(DeviceObject))
        return FLT_CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
    FilterDeviceExtension* extension = FLT_FilterExtension(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
    {
        Irp->IoStatus.Status = status;
        PoStartNextPowerIrp(Irp);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(extension->LowerDevice, Irp);
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}

// Every other major function passes down; a control device refuses it. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS FLT_DispatchPass(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (!FLT_IsFilterDevice(DeviceObject))
        return FLT_CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
    FilterDeviceExtension* extension = FLT_FilterExtension(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return FLT_CompleteIrp(Irp, status, 0);
    return FLT_PassDownHeld(extension, Irp);
}

// Writes Length bytes of Data into the trace, 16 a line, with a header and an end line; one trace
// message per line. Only when the device's trace switch is on and the provider enables the
// filter's area at Level. Any IRQL up to DISPATCH_LEVEL.
void FLT_HexDump(_In_reads_bytes_(Length) const void* Data, _In_ ULONG Length, _In_ ULONG Total,
                 _In_z_ PCSTR Label, _In_ const FilterDeviceExtension* Extension, _In_ UCHAR Level)
{
    if (Extension == NULL || Extension->TraceSwitch == 0)
        return;
    // The filter allocates untagged.
    USBUTL_EmitHexDump(Data, Length, Total, Label, kFltFileId, kVtTraceFilter, Level, g_Flt.PoolType, 0);
}

// =============================================================================================
// Mux interfaces in the configuration descriptor

// TRUE when the 9-byte header is a configuration descriptor the filter may work on. Any IRQL.
BOOLEAN FLT_CheckConfigDescriptor(_In_ const FilterDeviceExtension* Extension,
                                  _In_reads_bytes_(sizeof(USB_CONFIGURATION_DESCRIPTOR))
                                      const UCHAR* Descriptor)
{
    const USB_CONFIGURATION_DESCRIPTOR* header =
        reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(Descriptor);
    if (header->bLength >= 1 && header->bLength <= kFltConfigHeaderSize &&
        header->wTotalLength >= kFltConfigHeaderSize &&
        header->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return TRUE;
    FLT_TRACE(TRACE_LEVEL_ERROR, "%s: discard configuration descriptor: bLength %u, type %u, wTotalLength %u",
              Extension->TraceName, (unsigned)header->bLength, (unsigned)header->bDescriptorType,
              (unsigned)header->wTotalLength);
    return FALSE;
}

namespace
{

// TRUE when mux interfaces apply to this descriptor: enabled, and the device has the interfaces
// the settings name (compared as unsigned 32-bit numbers, so 0 and 0 never apply). Any IRQL.
BOOLEAN FLT_IsMuxOn(_In_ const FilterDeviceExtension* Extension,
                    _In_ const USB_CONFIGURATION_DESCRIPTOR* Header)
{
    return (BOOLEAN)(Extension->MuxEnable == kFltMuxEnabled &&
                     (ULONG)Header->bNumInterfaces >= Extension->StartIf + Extension->NumIf - 1);
}

} // namespace

// Appends one endpoint-less interface descriptor per mux interface behind the device's own
// descriptors and records the numbers in the mux table. The caller made sure the buffer holds
// them. PASSIVE_LEVEL; takes the queue spin lock for the table.
ULONG FLT_AddMuxInterfaces(_Inout_ FilterDeviceExtension* Extension,
                           _Inout_updates_bytes_(Capacity) PUCHAR Buffer, _In_ ULONG Capacity)
{
    USB_CONFIGURATION_DESCRIPTOR* header = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(Buffer);
    ULONG oldLength = header->wTotalLength;
    ULONG newLength = oldLength + kFltMuxDescriptorSize * Extension->AddedCount;
    if (newLength > Capacity || newLength > kFltMaxDescriptorSet)
        return oldLength;
    header->wTotalLength = (USHORT)newLength;
    header->bNumInterfaces = (UCHAR)(header->bNumInterfaces + Extension->AddedCount);

    PUCHAR position = Buffer + oldLength;
    KIRQL irql;
    FLT_LockQueue(Extension, &irql);
    for (ULONG i = 0; i < Extension->NumIf; ++i)
    {
        MuxTableEntry& entry = Extension->Mux.Entry[i];
        entry.BaseInterface = Extension->StartIf + i;
        entry.Owner = Extension;
        for (ULONG j = 0; j < Extension->NumMuxIf; ++j)
        {
            UCHAR number = (UCHAR)(Extension->NumMuxIf * i + kFltFirstMuxInterface + j);
            USB_INTERFACE_DESCRIPTOR descriptor;
            descriptor.bLength = (UCHAR)kFltMuxDescriptorSize;
            descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
            descriptor.bInterfaceNumber = number;
            descriptor.bAlternateSetting = 0;
            descriptor.bNumEndpoints = 0;
            descriptor.bInterfaceClass = kFltMuxInterfaceClass;
            descriptor.bInterfaceSubClass = kFltMuxInterfaceClass;
            descriptor.bInterfaceProtocol = kFltMuxInterfaceClass;
            descriptor.iInterface = 0;
            RtlCopyMemory(position, &descriptor, kFltMuxDescriptorSize);
            entry.MuxInterface[j] = number;
            position += kFltMuxDescriptorSize;
        }
    }
    FLT_UnlockQueue(Extension, irql);
    return newLength;
}

// Rewrites a configuration descriptor as the device returned it: the 9-byte header announces
// the added interfaces, the full set gets them appended. A header that fails the check fails the
// request; anything the filter cannot safely extend passes unchanged. PASSIVE_LEVEL.
NTSTATUS FLT_RewriteConfigDescriptor(_Inout_ FilterDeviceExtension* Extension,
                                     _Inout_updates_bytes_(Capacity) PUCHAR Buffer, _In_ ULONG Capacity,
                                     _Inout_ PULONG Length)
{
    ULONG length = *Length;
    if (length > Capacity)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR,
                  "%s: configuration descriptor of %u bytes in a %u-byte buffer: passed unchanged",
                  Extension->TraceName, (unsigned)length, (unsigned)Capacity);
        return STATUS_SUCCESS;
    }
    USB_CONFIGURATION_DESCRIPTOR* header = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(Buffer);
    ULONG added = kFltMuxDescriptorSize * Extension->AddedCount;

    if (length == kFltConfigHeaderSize)
    {
        // The composite driver's first, header-only request: checked whether or not mux
        // interfaces are configured.
        if (!FLT_CheckConfigDescriptor(Extension, Buffer))
            return STATUS_UNSUCCESSFUL;
        FLT_HexDump(Buffer, length, length, "BEFORE", Extension, TRACE_LEVEL_RESERVED6);
        if (FLT_IsMuxOn(Extension, header))
        {
            if (header->wTotalLength + added > kFltMaxDescriptorSet)
                FLT_TRACE(
                    TRACE_LEVEL_ERROR, "%s: %u bytes of descriptors leave no room for %u mux interfaces",
                    Extension->TraceName, (unsigned)header->wTotalLength, (unsigned)Extension->AddedCount);
            else
            {
                header->wTotalLength = (USHORT)(header->wTotalLength + added);
                header->bNumInterfaces = (UCHAR)(header->bNumInterfaces + Extension->AddedCount);
            }
        }
        FLT_HexDump(Buffer, length, length, "AFTER", Extension, TRACE_LEVEL_RESERVED6);
        return STATUS_SUCCESS;
    }

    // The full request.
    if (Extension->MuxEnable != kFltMuxEnabled)
        return STATUS_SUCCESS;
    if (length < kFltConfigHeaderSize)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR,
                  "%s: configuration descriptor cut short: want %u, got %u: passed unchanged",
                  Extension->TraceName, (unsigned)kFltConfigHeaderSize, (unsigned)length);
        return STATUS_SUCCESS;
    }
    if (!FLT_IsMuxOn(Extension, header))
        return STATUS_SUCCESS;
    if (!FLT_CheckConfigDescriptor(Extension, Buffer))
        return STATUS_UNSUCCESSFUL;
    if (length != header->wTotalLength)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR,
                  "%s: configuration descriptor set cut short: want %u, got %u: passed unchanged",
                  Extension->TraceName, (unsigned)header->wTotalLength, (unsigned)length);
        return STATUS_SUCCESS;
    }
    if (length + added > Capacity || length + added > kFltMaxDescriptorSet)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR,
                  "%s: no room for %u mux interfaces: want %u bytes, buffer %u: passed unchanged",
                  Extension->TraceName, (unsigned)Extension->AddedCount, (unsigned)(length + added),
                  (unsigned)Capacity);
        return STATUS_SUCCESS;
    }
    FLT_HexDump(Buffer, length, length, "BEFORE", Extension, TRACE_LEVEL_RESERVED6);
    length = FLT_AddMuxInterfaces(Extension, Buffer, Capacity);
    FLT_HexDump(Buffer, length, length, "AFTER", Extension, TRACE_LEVEL_RESERVED6);
    *Length = length;
    return STATUS_SUCCESS;
}

// =============================================================================================
// Private requests of the function drivers

namespace
{

// TRUE for the private requests the filter answers itself. Any IRQL.
BOOLEAN FLT_IsFilterRequest(_In_ ULONG Code)
{
    switch (Code)
    {
    case IOCTL_VTDEV_GET_PEER_INFO:
    case IOCTL_VTDEV_GET_MUX_INFO:
    case IOCTL_VTDEV_SET_PEER_INFO:
    case IOCTL_VTDEV_CREATE_CONTROL_DEVICE:
    case IOCTL_VTDEV_DELETE_CONTROL_DEVICE:
    case IOCTL_VTDEV_GET_FILTER_DEVICE:
    case IOCTL_VTDEV_GET_PARENT_NAME:
        return TRUE;
    default:
        return FALSE;
    }
}

// Copies the stored peer information out when the output holds all of it. Any IRQL up to
// DISPATCH_LEVEL; takes the queue spin lock.
NTSTATUS FLT_GetPeerInfo(_In_ FilterDeviceExtension* Extension,
                         _Out_writes_bytes_(OutputLength) PUCHAR Buffer, _In_ ULONG OutputLength,
                         _Out_ PULONG Information)
{
    *Information = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KIRQL irql;
    FLT_LockQueue(Extension, &irql);
    ULONG length = Extension->PeerInfoLength;
    if (length != 0 && OutputLength >= length)
    {
        RtlCopyMemory(Buffer, Extension->PeerInfo, length);
        *Information = length;
        status = STATUS_SUCCESS;
    }
    FLT_UnlockQueue(Extension, irql);
    return status;
}

// Replaces the stored peer information with the input bytes. Any IRQL up to DISPATCH_LEVEL;
// takes the queue spin lock.
NTSTATUS FLT_SetPeerInfo(_In_ FilterDeviceExtension* Extension,
                         _In_reads_bytes_(InputLength) const UCHAR* Buffer, _In_ ULONG InputLength,
                         _Out_ PULONG Information)
{
    *Information = 0;
    if (InputLength > kPeerInfoMaxStored)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: discard peer information: at most %u bytes, got %u",
                  Extension->TraceName, (unsigned)kPeerInfoMaxStored, (unsigned)InputLength);
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql;
    FLT_LockQueue(Extension, &irql);
    RtlCopyMemory(Extension->PeerInfo, Buffer, InputLength);
    Extension->PeerInfoLength = InputLength;
    FLT_UnlockQueue(Extension, irql);
    *Information = InputLength;
    return STATUS_SUCCESS;
}

// Answers which data interface an interface belongs to, from the mux table. Any IRQL up to
// DISPATCH_LEVEL; takes the queue spin lock.
NTSTATUS FLT_GetMuxInfo(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp,
                        _Inout_updates_bytes_(OutputLength) PUCHAR Buffer, _In_ ULONG InputLength,
                        _In_ ULONG OutputLength, _Out_ PULONG Information)
{
    *Information = 0;
    if (InputLength < 1 || OutputLength < sizeof(MuxInterfaceInfo))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR,
                  "%s: discard mux information request: want 1 in and %u out, got %u and %u",
                  Extension->TraceName, (unsigned)sizeof(MuxInterfaceInfo), (unsigned)InputLength,
                  (unsigned)OutputLength);
        return STATUS_UNSUCCESSFUL;
    }
    MuxInterfaceInfo* info = reinterpret_cast<MuxInterfaceInfo*>(Buffer);
    ULONG number = info->InterfaceNumber;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG base = number;
    ULONG flag = 0;
    KIRQL irql;
    FLT_LockQueue(Extension, &irql);
    if (Irp->Cancel)
        status = STATUS_CANCELLED;
    else if (Extension->MuxEnable != kFltMuxEnabled)
        status = STATUS_SUCCESS;
    else
    {
        ULONG entries = Extension->NumIf < kFltMuxTableEntries ? Extension->NumIf : kFltMuxTableEntries;
        ULONG slots = Extension->NumMuxIf < kFltMuxSlots ? Extension->NumMuxIf : kFltMuxSlots;
        for (ULONG i = 0; i < entries && status != STATUS_SUCCESS; ++i)
        {
            const MuxTableEntry& entry = Extension->Mux.Entry[i];
            if (entry.Owner == NULL) // not filled: no configuration descriptor has passed yet
                continue;
            if (number == entry.BaseInterface)
                status = STATUS_SUCCESS;
            for (ULONG j = 0; j < slots && status != STATUS_SUCCESS; ++j)
                if (number == entry.MuxInterface[j])
                    status = STATUS_SUCCESS;
            if (status == STATUS_SUCCESS)
            {
                base = entry.BaseInterface;
                flag = 1;
            }
        }
    }
    FLT_UnlockQueue(Extension, irql);
    if (status != STATUS_SUCCESS)
        return status;
    info->BaseInterface = (UCHAR)base;
    info->MuxFlag = flag;
    info->DeviceKey = (ULONG64)(ULONG_PTR)Extension;
    *Information = sizeof(MuxInterfaceInfo);
    return STATUS_SUCCESS;
}

// Answers the filter device object's address, to kernel-mode senders only. Any IRQL up to
// DISPATCH_LEVEL; takes the queue spin lock.
NTSTATUS FLT_GetFilterDevice(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp,
                             _Out_writes_bytes_(OutputLength) PUCHAR Buffer, _In_ ULONG OutputLength,
                             _Out_ PULONG Information)
{
    *Information = 0;
    if (OutputLength < sizeof(ULONG64))
        return STATUS_UNSUCCESSFUL;
    if (Irp->RequestorMode != KernelMode)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: filter device refused to a user-mode sender", Extension->TraceName);
        return STATUS_ACCESS_DENIED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    FLT_LockQueue(Extension, &irql);
    if (Irp->Cancel)
        status = STATUS_CANCELLED;
    else
    {
        ULONG64 address = (ULONG64)(ULONG_PTR)Extension->Self;
        RtlCopyMemory(Buffer, &address, sizeof(address));
        *Information = sizeof(address);
    }
    FLT_UnlockQueue(Extension, irql);
    return status;
}

// Answers the composite device's friendly name, without its terminator. Any IRQL up to
// DISPATCH_LEVEL; no lock (the name is written before requests can arrive).
NTSTATUS FLT_GetParentName(_In_ FilterDeviceExtension* Extension,
                           _Out_writes_bytes_(OutputLength) PUCHAR Buffer, _In_ ULONG OutputLength,
                           _Out_ PULONG Information)
{
    *Information = 0;
    ULONG length = FLT_TextBytes(Extension->FriendlyName, kFltFriendlyNameMaxBytes);
    if (length == 0 || OutputLength < length)
        return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(Buffer, Extension->FriendlyName, length);
    *Information = length;
    return STATUS_SUCCESS;
}

// Queues a create or delete request for the worker thread. The request keeps its remove-lock
// hold until it is completed. Any IRQL up to DISPATCH_LEVEL; takes the queue spin lock.
NTSTATUS FLT_QueueControlRequest(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp, _In_ ULONG Code)
{
    KIRQL irql;
    FLT_LockQueue(Extension, &irql);
    if (Extension->QueueClosed)
    {
        // Removal has stopped the worker: nothing would ever take the request.
        FLT_UnlockQueue(Extension, irql);
        return FLT_CompleteHeldIrp(Extension, Irp, STATUS_DELETE_PENDING, 0);
    }
    if (Irp->Cancel)
    {
        FLT_UnlockQueue(Extension, irql);
        return FLT_CompleteHeldIrp(Extension, Irp, STATUS_CANCELLED, 0);
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, FLT_CancelQueuedRequest);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
    {
        // Cancelled between the test above and the routine being set: still ours.
        FLT_UnlockQueue(Extension, irql);
        FLT_CompleteHeldIrp(Extension, Irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&Extension->RequestQueue, &Irp->Tail.Overlay.ListEntry);
    FLT_UnlockQueue(Extension, irql);
    KeSetEvent(Code == IOCTL_VTDEV_CREATE_CONTROL_DEVICE ? &Extension->RegisterKick
                                                         : &Extension->DeregisterKick,
               IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// IRP_MJ_DEVICE_CONTROL on the filter device: the private requests of the function drivers.
// Any IRQL up to DISPATCH_LEVEL; the remove lock is held for the IRP.
NTSTATUS FLT_DispatchDeviceControl(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    Irp->IoStatus.Information = 0;

    if (buffer == NULL || (inputLength == 0 && outputLength == 0))
        return FLT_CompleteHeldIrp(Extension, Irp, STATUS_INVALID_PARAMETER, 0);
    if (!FLT_IsFilterRequest(code))
        return FLT_PassDownHeld(Extension, Irp);
    // The requests carry kernel pointers and give out kernel addresses: kernel-mode senders only.
    if (code != IOCTL_VTDEV_GET_FILTER_DEVICE && Irp->RequestorMode != KernelMode)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: request 0x%06X refused to a user-mode sender", Extension->TraceName,
                  (unsigned)code);
        return FLT_CompleteHeldIrp(Extension, Irp, STATUS_ACCESS_DENIED, 0);
    }

    ULONG information = 0;
    NTSTATUS status;
    switch (code)
    {
    case IOCTL_VTDEV_GET_PEER_INFO:
        status = FLT_GetPeerInfo(Extension, buffer, outputLength, &information);
        break;
    case IOCTL_VTDEV_GET_MUX_INFO:
        status = FLT_GetMuxInfo(Extension, Irp, buffer, inputLength, outputLength, &information);
        break;
    case IOCTL_VTDEV_SET_PEER_INFO:
        status = FLT_SetPeerInfo(Extension, buffer, inputLength, &information);
        break;
    case IOCTL_VTDEV_CREATE_CONTROL_DEVICE:
    case IOCTL_VTDEV_DELETE_CONTROL_DEVICE:
        return FLT_QueueControlRequest(Extension, Irp, code);
    case IOCTL_VTDEV_GET_FILTER_DEVICE:
        status = FLT_GetFilterDevice(Extension, Irp, buffer, outputLength, &information);
        break;
    case IOCTL_VTDEV_GET_PARENT_NAME:
    default:
        status = FLT_GetParentName(Extension, buffer, outputLength, &information);
        break;
    }
    return FLT_CompleteHeldIrp(Extension, Irp, status, information);
}

} // namespace

// =============================================================================================
// Control devices for the network driver

// Starts the filter device's worker thread and waits until it serves. PASSIVE_LEVEL; takes the
// queue spin lock.
NTSTATUS FLT_StartWorkerThread(_In_ PDEVICE_OBJECT FilterDevice)
{
    if (!FLT_IsFilterDevice(FilterDevice))
        return STATUS_UNSUCCESSFUL;
    FilterDeviceExtension* extension = FLT_FilterExtension(FilterDevice);
    KIRQL callerIrql = KeGetCurrentIrql();
    KIRQL irql;
    FLT_LockQueue(extension, &irql);
    if (extension->WorkerThread != NULL || extension->WorkerHandle != NULL || extension->WorkerStarting)
    {
        FLT_UnlockQueue(extension, irql);
        return STATUS_SUCCESS;
    }
    if (callerIrql > PASSIVE_LEVEL)
    {
        FLT_UnlockQueue(extension, irql);
        return STATUS_UNSUCCESSFUL;
    }
    extension->WorkerStarting = TRUE;
    extension->WorkerStartFailed = FALSE;
    FLT_UnlockQueue(extension, irql);

    KeClearEvent(&extension->WorkerStarted);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                           FLT_WorkerThread, FilterDevice);
    if (!NT_SUCCESS(status))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: worker thread cannot be created: 0x%08X", extension->TraceName,
                  (unsigned)status);
        extension->WorkerHandle = NULL;
        extension->WorkerThread = NULL;
        extension->WorkerStarting = FALSE;
        return status;
    }
    KeWaitForSingleObject(&extension->WorkerStarted, Executive, KernelMode, FALSE, NULL);
    KeClearEvent(&extension->WorkerStarted);
    if (extension->WorkerStartFailed)
    {
        // The worker gave up before serving: let it end, then fail the start.
        ZwWaitForSingleObject(handle, FALSE, NULL);
        ZwClose(handle);
        extension->WorkerStarting = FALSE;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID thread = NULL;
    if (NT_SUCCESS(
            ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL)))
    {
        extension->WorkerThread = static_cast<PETHREAD>(thread);
        ZwClose(handle);
    }
    else
        extension->WorkerHandle = handle;
    extension->WorkerStarting = FALSE;
    return STATUS_SUCCESS;
}

// Stops the worker thread and waits until it has ended. PASSIVE_LEVEL only (returns at once
// above it); takes the queue spin lock.
void FLT_StopWorkerThread(_In_ PDEVICE_OBJECT FilterDevice)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL || !FLT_IsFilterDevice(FilterDevice))
        return;
    FilterDeviceExtension* extension = FLT_FilterExtension(FilterDevice);
    if (InterlockedIncrement(&extension->StopperCount) > 1)
    {
        while (extension->WorkerThread != NULL || extension->WorkerHandle != NULL)
            USBUTL_Sleep(&extension->SleepEvent, kFltStopperPollTime);
        InterlockedDecrement(&extension->StopperCount);
        return;
    }
    KIRQL irql;
    FLT_LockQueue(extension, &irql);
    extension->QueueClosed = TRUE;
    FLT_UnlockQueue(extension, irql);
    if (extension->WorkerThread == NULL && extension->WorkerHandle == NULL)
    {
        InterlockedDecrement(&extension->StopperCount);
        return;
    }
    KeSetEvent(&extension->StopEvent, IO_NO_INCREMENT, FALSE);
    if (extension->WorkerThread != NULL)
    {
        KeWaitForSingleObject(extension->WorkerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(extension->WorkerThread);
    }
    else if (!NT_SUCCESS(ZwWaitForSingleObject(extension->WorkerHandle, FALSE, NULL)))
    {
        // The thread cannot be waited on through its handle: its last act is the exited event.
        KeWaitForSingleObject(&extension->ExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    KeClearEvent(&extension->ExitedEvent);
    if (extension->WorkerHandle != NULL)
        ZwClose(extension->WorkerHandle);
    extension->WorkerThread = NULL;
    extension->WorkerHandle = NULL;
    InterlockedDecrement(&extension->StopperCount);
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "%s: worker stopped", extension->TraceName);
}

namespace
{

// Fails every request still queued when the worker stops (each one claimed from its cancel
// routine first). PASSIVE_LEVEL; takes the queue spin lock.
void FLT_FailQueuedRequests(_In_ FilterDeviceExtension* Extension)
{
    for (;;)
    {
        KIRQL irql;
        FLT_LockQueue(Extension, &irql);
        if (IsListEmpty(&Extension->RequestQueue))
        {
            FLT_UnlockQueue(Extension, irql);
            return;
        }
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&Extension->RequestQueue), IRP, Tail.Overlay.ListEntry);
        FLT_UnlockQueue(Extension, irql);
        // A request whose cancel routine is already claimed is the cancel routine's to complete.
        if (IoSetCancelRoutine(irp, NULL) != NULL)
            FLT_CompleteHeldIrp(Extension, irp, STATUS_DELETE_PENDING, 0);
    }
}

} // namespace

// The worker thread: carries out the queued create and delete requests one per wake-up, at
// PASSIVE_LEVEL in a thread of the filter's own. Takes the queue spin lock.
void FLT_WorkerThread(_In_ PVOID StartContext)
{
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(StartContext);
    FilterDeviceExtension* extension = FLT_FilterExtension(device);
    PKWAIT_BLOCK waitBlocks =
        static_cast<PKWAIT_BLOCK>(FLT_Allocate(kFltWorkerWaitObjects * sizeof(KWAIT_BLOCK)));
    if (waitBlocks == NULL)
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: no memory for the worker's wait blocks", extension->TraceName);
        extension->WorkerStartFailed = TRUE;
        KeSetEvent(&extension->WorkerStarted, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    BOOLEAN stopping = FALSE;
    BOOLEAN started = FALSE;
    for (;;)
    {
        KIRQL irql;
        FLT_LockQueue(extension, &irql);
        if (stopping)
        {
            FLT_UnlockQueue(extension, irql);
            // Nobody would ever cancel what is still queued: fail it rather than wait for it.
            FLT_FailQueuedRequests(extension);
            ExFreePool(waitBlocks);
            KeSetEvent(&extension->ExitedEvent, IO_NO_INCREMENT, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        if (!IsListEmpty(&extension->RequestQueue))
        {
            PIRP irp =
                CONTAINING_RECORD(RemoveHeadList(&extension->RequestQueue), IRP, Tail.Overlay.ListEntry);
            extension->CurrentRequest = irp;
            FLT_UnlockQueue(extension, irql);
            if (IoSetCancelRoutine(irp, NULL) != NULL)
                FLT_ProcessControlRequest(device, irp);
            // else: a cancellation claimed it first; its cancel routine completes it.
            FLT_LockQueue(extension, &irql);
            extension->CurrentRequest = NULL;
            FLT_UnlockQueue(extension, irql);
        }
        else
            FLT_UnlockQueue(extension, irql);

        if (!started)
        {
            started = TRUE;
            KeSetEvent(&extension->WorkerStarted, IO_NO_INCREMENT, FALSE);
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = kFltWorkerTimeout;
        NTSTATUS status = KeWaitForMultipleObjects(kFltWorkerWaitObjects, extension->WorkerWaitArray, WaitAny,
                                                   Executive, KernelMode, FALSE, &timeout, waitBlocks);
        if (status == STATUS_WAIT_0 + 2)
            stopping = TRUE;
    }
}

// Carries out one create or delete request and completes it. Worker thread, PASSIVE_LEVEL;
// takes the global mutex.
NTSTATUS FLT_ProcessControlRequest(_In_ PDEVICE_OBJECT FilterDevice, _Inout_ PIRP Irp)
{
    FilterDeviceExtension* extension = FLT_FilterExtension(FilterDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ControlDeviceRequest* request = static_cast<ControlDeviceRequest*>(Irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    // The answer is the same 64 bytes: a request that cannot carry them is refused with an empty
    // answer (which the sender also takes as a failure).
    if (inputLength != sizeof(ControlDeviceRequest) || outputLength < sizeof(ControlDeviceRequest))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR,
                  "%s: discard control device request 0x%06X: want 64 bytes in and out, got %u and %u",
                  extension->TraceName, (unsigned)code, (unsigned)inputLength, (unsigned)outputLength);
        status = STATUS_INVALID_PARAMETER;
    }
    else if (code == IOCTL_VTDEV_CREATE_CONTROL_DEVICE)
    {
        if (!FLT_IsUsableName(request->DeviceName) || !FLT_IsUsableName(request->LinkName) ||
            request->DispatchTable == NULL)
        {
            FLT_TRACE(TRACE_LEVEL_ERROR,
                      "%s: discard control device request: names or dispatch table missing",
                      extension->TraceName);
            status = STATUS_INVALID_PARAMETER;
        }
        else
        {
            FLT_EnterControlMutex();
            if (FLT_FindRecordByName(FilterDevice, request) != NULL)
                information = sizeof(ControlDeviceRequest);
            else
            {
                status = FLT_CreateControlDevice(FilterDevice, request);
                if (NT_SUCCESS(status))
                    information = sizeof(ControlDeviceRequest);
            }
            FLT_LeaveControlMutex();
        }
    }
    else
    {
        FLT_DeleteControlDevice(FilterDevice, request);
        information = sizeof(ControlDeviceRequest);
    }
    FLT_CompleteHeldIrp(extension, Irp, status, information);
    return status;
}

// Creates a secured control device with its link and record. Worker thread, PASSIVE_LEVEL; the
// caller holds the global mutex.
NTSTATUS FLT_CreateControlDevice(_In_ PDEVICE_OBJECT FilterDevice, _Inout_ ControlDeviceRequest* Request)
{
    FilterDeviceExtension* filter = FLT_FilterExtension(FilterDevice);
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDeviceSecure(FilterDevice->DriverObject, sizeof(ControlDeviceExtension),
                                           Request->DeviceName, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                           FALSE, &kFltControlDeviceSddl, &kFltControlDeviceClass, &device);
    if (!NT_SUCCESS(status))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: control device %wZ cannot be created: 0x%08X", filter->TraceName,
                  Request->DeviceName, (unsigned)status);
        return status;
    }
    Request->ControlDevice = device;
    device->Flags |= DO_BUFFERED_IO;
    status = IoCreateSymbolicLink(Request->LinkName, Request->DeviceName);
    if (!NT_SUCCESS(status))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: link %wZ cannot be created: 0x%08X", filter->TraceName,
                  Request->LinkName, (unsigned)status);
        IoDeleteDevice(device);
        Request->ControlDevice = NULL;
        return status;
    }
    Request->FilterDevice = FilterDevice;

    ControlDeviceExtension* extension = static_cast<ControlDeviceExtension*>(device->DeviceExtension);
    extension->Type = FltExtensionControl;
    extension->Self = device;
    extension->DriverObject = FilterDevice->DriverObject;
    extension->FilterDevice = FilterDevice;
    extension->OpenCount = 0;
    RtlCopyMemory(extension->TraceName, filter->TraceName, sizeof(extension->TraceName));
    extension->TraceSwitch = filter->TraceSwitch;
    filter->LastControlDevice = device;
    filter->LastControlOwner = Request->Owner;
    IoInitializeRemoveLockEx(&extension->RemoveLock, 0, 0, 0, sizeof(IO_REMOVE_LOCK));

    if (!NT_SUCCESS(FLT_AddControlRecord(Request)))
    {
        IoDeleteSymbolicLink(Request->LinkName);
        IoDeleteDevice(device);
        Request->ControlDevice = NULL;
        Request->FilterDevice = NULL;
        filter->LastControlDevice = NULL;
        filter->LastControlOwner = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "%s: control device %wZ created", filter->TraceName,
              Request->DeviceName);
    return STATUS_SUCCESS;
}

namespace
{

// Makes a pool copy of exactly a name's length. PASSIVE_LEVEL; no lock.
NTSTATUS FLT_CopyName(_Out_ PUNICODE_STRING Copy, _In_ PCUNICODE_STRING Name)
{
    Copy->Buffer = static_cast<PWSTR>(FLT_Allocate(Name->Length));
    if (Copy->Buffer == NULL)
    {
        Copy->Length = Copy->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(Copy->Buffer, Name->Buffer, Name->Length);
    Copy->Length = Copy->MaximumLength = Name->Length;
    return STATUS_SUCCESS;
}

// Frees a record that is off the list, with its name copies. PASSIVE_LEVEL; no lock.
void FLT_FreeRecord(_In_ ControlDeviceRecord* Record)
{
    if (Record->DeviceName.Buffer != NULL)
        ExFreePool(Record->DeviceName.Buffer);
    if (Record->LinkName.Buffer != NULL)
        ExFreePool(Record->LinkName.Buffer);
    ExFreePool(Record);
}

} // namespace

// Lists a record of the request's control device. PASSIVE_LEVEL; takes the record list lock.
NTSTATUS FLT_AddControlRecord(_In_ const ControlDeviceRequest* Request)
{
    ControlDeviceRecord* record =
        static_cast<ControlDeviceRecord*>(FLT_AllocateZeroed(sizeof(ControlDeviceRecord)));
    if (record == NULL)
        return STATUS_UNSUCCESSFUL;
    record->Owner = Request->Owner;
    // A record without its names could never delete its link: no names, no record.
    if (!NT_SUCCESS(FLT_CopyName(&record->DeviceName, Request->DeviceName)) ||
        !NT_SUCCESS(FLT_CopyName(&record->LinkName, Request->LinkName)))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "no memory for the names of control device %wZ", Request->DeviceName);
        FLT_FreeRecord(record);
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(record->Table, Request->DispatchTable->Routine, sizeof(record->Table));
    record->ControlDevice = Request->ControlDevice;
    record->FilterDevice = Request->FilterDevice;
    KIRQL irql;
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    InsertTailList(&g_Flt.ControlRecords, &record->Link);
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
    return STATUS_SUCCESS;
}

// Unlinks the record of a control device and empties its table; deletes the device unless a
// handle is still open on it, in which case it stays listed, marked removed. PASSIVE_LEVEL; the
// caller holds the global mutex; takes the record list lock.
void FLT_RemoveControlRecord(_In_ PDEVICE_OBJECT ControlDevice)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    ControlDeviceRecord* record = NULL;
    for (PLIST_ENTRY entry = g_Flt.ControlRecords.Flink; entry != &g_Flt.ControlRecords; entry = entry->Flink)
    {
        ControlDeviceRecord* candidate = CONTAINING_RECORD(entry, ControlDeviceRecord, Link);
        if (candidate->ControlDevice == ControlDevice)
        {
            record = candidate;
            break;
        }
    }
    if (record == NULL)
    {
        KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
        return;
    }
    RemoveEntryList(&record->Link);
    RtlZeroMemory(record->Table, sizeof(record->Table));
    ControlDeviceExtension* extension =
        record->ControlDevice != NULL
            ? static_cast<ControlDeviceExtension*>(record->ControlDevice->DeviceExtension)
            : NULL;
    // The open count is raised under this lock before a CREATE reaches the network driver, so a
    // device seen unopened here cannot gain a handle any more: its record is off the list.
    if (extension != NULL && extension->OpenCount != 0)
    {
        record->Removed = TRUE;
        InsertTailList(&g_Flt.ControlRecords, &record->Link);
        KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
        FLT_TRACE(TRACE_LEVEL_INFORMATION, "control device %wZ kept for %d open handle(s)",
                  &record->DeviceName, (int)extension->OpenCount);
        return;
    }
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);

    if (extension != NULL && NT_SUCCESS(IoAcquireRemoveLock(&extension->RemoveLock, NULL)))
        IoReleaseRemoveLockAndWait(&extension->RemoveLock, NULL);
    IoDeleteSymbolicLink(&record->LinkName);
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "control device %wZ deleted", &record->DeviceName);
    if (record->ControlDevice != NULL)
        IoDeleteDevice(record->ControlDevice);
    FLT_FreeRecord(record);
}

// The record of a control device, or NULL. The caller holds the record list lock.
ControlDeviceRecord* FLT_FindRecordByControlDevice(_In_ PDEVICE_OBJECT ControlDevice)
{
    for (PLIST_ENTRY entry = g_Flt.ControlRecords.Flink; entry != &g_Flt.ControlRecords; entry = entry->Flink)
    {
        ControlDeviceRecord* record = CONTAINING_RECORD(entry, ControlDeviceRecord, Link);
        if (record->ControlDevice == ControlDevice)
            return record;
    }
    return NULL;
}

// The control device of the first record created through a filter device, or NULL. Any IRQL up
// to DISPATCH_LEVEL; takes the record list lock.
PDEVICE_OBJECT FLT_FindControlDeviceByFilter(_In_ PDEVICE_OBJECT FilterDevice)
{
    PDEVICE_OBJECT found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    for (PLIST_ENTRY entry = g_Flt.ControlRecords.Flink; entry != &g_Flt.ControlRecords; entry = entry->Flink)
    {
        ControlDeviceRecord* record = CONTAINING_RECORD(entry, ControlDeviceRecord, Link);
        if (record->FilterDevice == FilterDevice)
        {
            found = record->ControlDevice;
            break;
        }
    }
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
    return found;
}

// Finds a listed device by both names (case-insensitive) and hands it to the request's sender:
// its table and owner are replaced, and the request learns its device objects. PASSIVE_LEVEL; the
// caller holds the global mutex (no one changes the list meanwhile); takes the record list lock
// to step and to update, never while comparing.
ControlDeviceRecord* FLT_FindRecordByName(_In_ PDEVICE_OBJECT FilterDevice,
                                          _Inout_ ControlDeviceRequest* Request)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    PLIST_ENTRY entry = g_Flt.ControlRecords.Flink;
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
    while (entry != &g_Flt.ControlRecords)
    {
        ControlDeviceRecord* record = CONTAINING_RECORD(entry, ControlDeviceRecord, Link);
        if (RtlEqualUnicodeString(&record->DeviceName, Request->DeviceName, TRUE) &&
            RtlEqualUnicodeString(&record->LinkName, Request->LinkName, TRUE))
        {
            KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
            RtlCopyMemory(record->Table, Request->DispatchTable->Routine, sizeof(record->Table));
            record->Owner = Request->Owner;
            record->Removed = FALSE;
            // The device now serves this filter device's modem: its removal must find it.
            record->FilterDevice = FilterDevice;
            if (record->ControlDevice != NULL)
                static_cast<ControlDeviceExtension*>(record->ControlDevice->DeviceExtension)->FilterDevice =
                    FilterDevice;
            KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
            Request->ControlDevice = record->ControlDevice;
            Request->FilterDevice = FilterDevice;
            FilterDeviceExtension* filter = FLT_FilterExtension(FilterDevice);
            filter->LastControlDevice = record->ControlDevice;
            filter->LastControlOwner = Request->Owner;
            FLT_TRACE(TRACE_LEVEL_INFORMATION, "%s: control device %wZ reused", filter->TraceName,
                      &record->DeviceName);
            return record;
        }
        KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
        entry = entry->Flink;
        KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
    }
    return NULL;
}

// Deletes the control device a request names, or, without one, the first one created through
// the filter device. Always succeeds. PASSIVE_LEVEL; takes the global mutex.
NTSTATUS FLT_DeleteControlDevice(_In_ PDEVICE_OBJECT FilterDevice,
                                 _In_opt_ const ControlDeviceRequest* Request)
{
    FLT_EnterControlMutex();
    PDEVICE_OBJECT control = Request != NULL ? Request->ControlDevice : NULL;
    if (control == NULL)
        control = FLT_FindControlDeviceByFilter(FilterDevice);
    if (control != NULL)
        FLT_RemoveControlRecord(control);
    FLT_LeaveControlMutex();
    return STATUS_SUCCESS;
}

namespace
{

// At removal of a filter device: every control device created through it is deleted once (one
// kept for an open handle stays, no longer tied to the departing filter device). PASSIVE_LEVEL;
// takes the global mutex.
void FLT_DeleteAllControlDevices(_In_ PDEVICE_OBJECT FilterDevice)
{
    FLT_EnterControlMutex();
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    for (PLIST_ENTRY entry = g_Flt.ControlRecords.Flink; entry != &g_Flt.ControlRecords; entry = entry->Flink)
        if (CONTAINING_RECORD(entry, ControlDeviceRecord, Link)->FilterDevice == FilterDevice)
            ++count;
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
    // A kept record goes back to the tail, so each pass meets the next one not yet visited.
    for (ULONG i = 0; i < count; ++i)
    {
        PDEVICE_OBJECT control = FLT_FindControlDeviceByFilter(FilterDevice);
        if (control == NULL)
            break;
        FLT_RemoveControlRecord(control);
    }
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    for (PLIST_ENTRY entry = g_Flt.ControlRecords.Flink; entry != &g_Flt.ControlRecords; entry = entry->Flink)
    {
        ControlDeviceRecord* record = CONTAINING_RECORD(entry, ControlDeviceRecord, Link);
        if (record->FilterDevice == FilterDevice)
        {
            record->FilterDevice = NULL;
            if (record->ControlDevice != NULL)
                static_cast<ControlDeviceExtension*>(record->ControlDevice->DeviceExtension)->FilterDevice =
                    NULL;
        }
    }
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);
    FLT_LeaveControlMutex();
}

} // namespace

// TRUE when the IRP is on the queue. The caller holds the queue spin lock.
BOOLEAN FLT_IsIrpQueued(_In_ FilterDeviceExtension* Extension, _In_ PLIST_ENTRY Queue, _In_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Extension);
    for (PLIST_ENTRY entry = Queue->Flink; entry != Queue; entry = entry->Flink)
        if (entry == &Irp->Tail.Overlay.ListEntry)
            return TRUE;
    return FALSE;
}

// Cancel routine of a queued create or delete request: takes it off the queue when it is still
// there and completes it. Called with the cancel spin lock held (released first); DISPATCH_LEVEL;
// takes the queue spin lock.
void FLT_CancelQueuedRequest(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    FilterDeviceExtension* extension = FLT_FilterExtension(DeviceObject);
    KIRQL irql;
    FLT_LockQueue(extension, &irql);
    // Not queued any more: the worker took it and lost the race for its cancel routine.
    if (FLT_IsIrpQueued(extension, &extension->RequestQueue, Irp))
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    FLT_UnlockQueue(extension, irql);
    FLT_CompleteHeldIrp(extension, Irp, STATUS_CANCELLED, 0);
}

namespace
{

// IRPs on a control device go to the network driver's table; what the filter answers itself it
// completes. Any IRQL up to DISPATCH_LEVEL (CREATE and CLOSE at PASSIVE_LEVEL); takes the record
// list lock only to read the record.
NTSTATUS FLT_DispatchControlDevice(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    ControlDeviceExtension* extension = static_cast<ControlDeviceExtension*>(DeviceObject->DeviceExtension);
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        return FLT_CompleteIrp(Irp, STATUS_UNSUCCESSFUL, 0);

    // READ, WRITE, DEVICE_CONTROL and CLEANUP hold the remove lock while the routine runs, so a
    // deletion waits for them.
    BOOLEAN held = (BOOLEAN)(major != IRP_MJ_CREATE && major != IRP_MJ_CLOSE);
    if (held)
    {
        NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
        if (!NT_SUCCESS(status))
            return FLT_CompleteIrp(Irp, status, 0);
    }

    NTSTATUS refusal = STATUS_SUCCESS;
    PDRIVER_DISPATCH routine = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_Flt.ControlRecordLock, &irql);
    ControlDeviceRecord* record = FLT_FindRecordByControlDevice(DeviceObject);
    if (record == NULL)
        refusal = STATUS_UNSUCCESSFUL;
    else
    {
        routine = record->Table[major];
        switch (major)
        {
        case IRP_MJ_CREATE:
            if (record->Removed)
                refusal = STATUS_DEVICE_REMOVED;
            else if (routine == NULL)
                refusal = STATUS_UNSUCCESSFUL;
            else
                // Counted before the call, under the lock a deletion tests it under.
                InterlockedIncrement(&extension->OpenCount);
            break;
        case IRP_MJ_CLOSE:
            InterlockedDecrement(&extension->OpenCount);
            break;
        case IRP_MJ_CLEANUP:
            break;
        default: // READ, WRITE, DEVICE_CONTROL
            if (record->Removed)
                refusal = STATUS_DEVICE_REMOVED;
            else if (routine == NULL)
                refusal = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    KeReleaseSpinLock(&g_Flt.ControlRecordLock, irql);

    NTSTATUS status;
    if (refusal != STATUS_SUCCESS)
        status = FLT_CompleteIrp(Irp, refusal, 0);
    else if (routine == NULL) // CLOSE and CLEANUP without a routine
        status = FLT_CompleteIrp(Irp, STATUS_SUCCESS, 0);
    else
    {
        status = routine(DeviceObject, Irp);
        if (major == IRP_MJ_CREATE && status != STATUS_SUCCESS)
            InterlockedDecrement(&extension->OpenCount);
    }
    if (held)
        IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return status;
}

NTSTATUS FLT_DispatchUrb(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp);

} // namespace

// CREATE, CLOSE, READ, WRITE, DEVICE_CONTROL, INTERNAL_DEVICE_CONTROL and CLEANUP: on a control
// device routed to the network driver; on the filter device the private requests and the
// configuration descriptor are handled and everything else passes down. Any IRQL up to
// DISPATCH_LEVEL.
NTSTATUS FLT_DispatchIo(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    if (!FLT_IsFilterDevice(DeviceObject))
        return FLT_DispatchControlDevice(DeviceObject, Irp);
    FilterDeviceExtension* extension = FLT_FilterExtension(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status))
        return FLT_CompleteIrp(Irp, status, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction)
    {
    case IRP_MJ_DEVICE_CONTROL:
        return FLT_DispatchDeviceControl(extension, Irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return FLT_DispatchUrb(extension, Irp);
    default:
        return FLT_PassDownHeld(extension, Irp);
    }
}

namespace
{

// IRP_MJ_INTERNAL_DEVICE_CONTROL on the filter device: configuration descriptors the composite
// driver reads are rewritten on their way up, everything else passes. PASSIVE_LEVEL for the
// descriptors (the filter waits for them); the remove lock is held for the IRP.
NTSTATUS FLT_DispatchUrb(_In_ FilterDeviceExtension* Extension, _Inout_ PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || urb == NULL ||
        urb->UrbHeader.Function != URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
        return FLT_PassDownHeld(Extension, Irp);
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
    {
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: descriptor URB of %u bytes, want %u: passed unchanged",
                  Extension->TraceName, (unsigned)urb->UrbHeader.Length,
                  (unsigned)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        return FLT_PassDownHeld(Extension, Irp);
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        // The rewrite waits for the device's answer, which it cannot do here.
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: descriptor URB at IRQL %u: passed unchanged", Extension->TraceName,
                  (unsigned)KeGetCurrentIrql());
        return FLT_PassDownHeld(Extension, Irp);
    }
    struct _URB_CONTROL_DESCRIPTOR_REQUEST* request = &urb->UrbControlDescriptorRequest;
    // The answer's length replaces the request's: keep the size of the buffer it was sent with.
    ULONG capacity = request->TransferBufferLength;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, USBREQ_SyncCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(Extension->LowerDevice, Irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = Irp->IoStatus.Status;

    if (NT_SUCCESS(status) && request->DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
    {
        PUCHAR buffer = static_cast<PUCHAR>(request->TransferBuffer);
        if (buffer == NULL && request->TransferBufferMDL != NULL)
        {
            buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                request->TransferBufferMDL, NormalPagePriority | MdlMappingNoExecute));
            ULONG described = MmGetMdlByteCount(request->TransferBufferMDL);
            if (described < capacity)
                capacity = described;
        }
        if (buffer == NULL)
            FLT_TRACE(TRACE_LEVEL_ERROR,
                      "%s: configuration descriptor without a mapped buffer: passed unchanged",
                      Extension->TraceName);
        else
        {
            ULONG length = request->TransferBufferLength;
            status = FLT_RewriteConfigDescriptor(Extension, buffer, capacity, &length);
            request->TransferBufferLength = length;
        }
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return status;
}

} // namespace

// =============================================================================================
// Friendly name of the composite device

// Keeps the composite device's friendly name, or composes "description (instance)" and writes it
// when the device has none. Nothing here fails AddDevice. PASSIVE_LEVEL.
void FLT_EnsureFriendlyName(_Inout_ FilterDeviceExtension* Extension, _In_ PDEVICE_OBJECT PhysicalDevice)
{
    PWSTR area = Extension->FriendlyName;
    RtlZeroMemory(area, sizeof(Extension->FriendlyName));
    constexpr ULONG lastChar = kFltFriendlyNameMaxBytes / sizeof(WCHAR); // index of the kept name's NUL

    ULONG returned = 0;
    NTSTATUS status = IoGetDeviceProperty(PhysicalDevice, DevicePropertyFriendlyName,
                                          kFltFriendlyNameReadSize, area, &returned);
    if (NT_SUCCESS(status))
    {
        area[lastChar] = 0;
        return;
    }
    if (status == STATUS_BUFFER_TOO_SMALL && returned > kFltFriendlyNameReadSize)
    {
        // A name too long for the area is still the device's name: keep the start of it and leave
        // the registry alone.
        PWSTR whole = static_cast<PWSTR>(FLT_AllocateZeroed(returned));
        if (whole != NULL)
        {
            ULONG again = 0;
            if (NT_SUCCESS(
                    IoGetDeviceProperty(PhysicalDevice, DevicePropertyFriendlyName, returned, whole, &again)))
                RtlCopyMemory(area, whole, kFltFriendlyNameMaxBytes);
            ExFreePool(whole);
        }
        area[lastChar] = 0;
        FLT_TRACE(TRACE_LEVEL_WARNING, "%s: friendly name of %u bytes cut to %u", Extension->TraceName,
                  (unsigned)returned, (unsigned)kFltFriendlyNameMaxBytes);
        return;
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND)
    {
        RtlZeroMemory(area, sizeof(Extension->FriendlyName));
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: friendly name unreadable: 0x%08X", Extension->TraceName,
                  (unsigned)status);
        return;
    }

    WCHAR driverKey[kFltDriverKeyNameSize / sizeof(WCHAR) + 1];
    RtlZeroMemory(driverKey, sizeof(driverKey));
    PCWSTR instance = u"";
    if (NT_SUCCESS(IoGetDeviceProperty(PhysicalDevice, DevicePropertyDriverKeyName, kFltDriverKeyNameSize,
                                       driverKey, &returned)))
    {
        for (PCWSTR c = driverKey; *c != 0; ++c)
            if (*c == u'\\')
                instance = c + 1;
    }
    else
        driverKey[0] = 0;

    if (!NT_SUCCESS(IoGetDeviceProperty(PhysicalDevice, DevicePropertyDeviceDescription,
                                        kFltFriendlyNameReadSize, area, &returned)))
    {
        RtlZeroMemory(area, sizeof(Extension->FriendlyName));
        FLT_TRACE(TRACE_LEVEL_ERROR, "%s: no friendly name and no description", Extension->TraceName);
        return;
    }
    area[lastChar] = 0;
    // Each part is cut where the name with its NUL would pass 1024 bytes.
    RtlStringCbCatW(area, kFltFriendlyNameReadSize, u" (");
    RtlStringCbCatW(area, kFltFriendlyNameReadSize, instance);
    RtlStringCbCatW(area, kFltFriendlyNameReadSize, u")");
    area[lastChar] = 0;

    UNICODE_STRING name;
    name.Buffer = area;
    name.Length = (USHORT)FLT_TextBytes(area, kFltFriendlyNameMaxBytes);
    name.MaximumLength = name.Length;
    status = FLT_WriteFriendlyName(Extension, PhysicalDevice, &name, driverKey);
    FLT_TRACE(TRACE_LEVEL_INFORMATION, "%s: friendly name %wZ composed, written: 0x%08X",
              Extension->TraceName, &name, (unsigned)status);
}

namespace
{

// TRUE when Text (Count characters) contains Mark. Any IRQL.
BOOLEAN FLT_Contains(_In_reads_(Count) PCWSTR Text, _In_ ULONG Count, _In_z_ PCWSTR Mark)
{
    ULONG markCount = 0;
    while (Mark[markCount] != 0)
        ++markCount;
    for (ULONG i = 0; i + markCount <= Count; ++i)
    {
        ULONG k = 0;
        while (k < markCount && Text[i + k] == Mark[k])
            ++k;
        if (k == markCount)
            return TRUE;
    }
    return FALSE;
}

// The data of a REG_SZ value record as a counted string without its terminator; FALSE when the
// record's data does not lie inside the Size bytes that were returned. Any IRQL.
BOOLEAN FLT_StringValue(_In_ const KEY_VALUE_FULL_INFORMATION* Record, _In_ ULONG Size,
                        _Out_ PUNICODE_STRING Text)
{
    if (Record->DataOffset > Size || Record->DataLength > Size - Record->DataOffset ||
        Record->DataLength > UNICODE_STRING_MAX_BYTES)
        return FALSE;
    PWSTR data = reinterpret_cast<PWSTR>(
        reinterpret_cast<PUCHAR>(const_cast<KEY_VALUE_FULL_INFORMATION*>(Record)) + Record->DataOffset);
    ULONG count = Record->DataLength / sizeof(WCHAR);
    while (count > 0 && data[count - 1] == 0)
        --count;
    Text->Buffer = data;
    Text->Length = Text->MaximumLength = (USHORT)(count * sizeof(WCHAR));
    return TRUE;
}

// Sets FriendlyName in every instance key of the enumerator key whose Driver value names this
// device's driver key. Returns the walk's status. PASSIVE_LEVEL.
NTSTATUS FLT_WriteInstances(_In_ FilterDeviceExtension* Extension, _In_ HANDLE EnumeratorKey,
                            _In_ PCUNICODE_STRING Name, _In_ PCUNICODE_STRING DriverKey,
                            _Inout_updates_bytes_(kFltKeyInfoSize) PUCHAR Info)
{
    UNICODE_STRING driverValue = RTL_CONSTANT_STRING(kFltDriverValue);
    UNICODE_STRING friendlyValue = RTL_CONSTANT_STRING(kFltFriendlyNameValue);
    for (ULONG index = 0;; ++index)
    {
        RtlZeroMemory(Info, kFltKeyInfoSize);
        ULONG returned = 0;
        NTSTATUS status =
            ZwEnumerateKey(EnumeratorKey, index, KeyBasicInformation, Info, kFltKeyInfoSize, &returned);
        if (status == STATUS_NO_MORE_ENTRIES)
            return STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
            return status;
        const KEY_BASIC_INFORMATION* basic = reinterpret_cast<const KEY_BASIC_INFORMATION*>(Info);
        if (basic->NameLength > kFltKeyInfoSize - FIELD_OFFSET(KEY_BASIC_INFORMATION, Name))
        {
            FLT_TRACE(TRACE_LEVEL_ERROR, "%s: instance key name of %u bytes skipped", Extension->TraceName,
                      (unsigned)basic->NameLength);
            continue;
        }
        UNICODE_STRING instanceName;
        instanceName.Buffer = const_cast<PWSTR>(basic->Name);
        instanceName.Length = instanceName.MaximumLength = (USHORT)basic->NameLength;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &instanceName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   EnumeratorKey, NULL);
        HANDLE instanceKey = NULL;
        status = ZwOpenKey(&instanceKey, GENERIC_ALL, &attributes);
        if (!NT_SUCCESS(status))
            return status;

        RtlZeroMemory(Info, kFltKeyInfoSize);
        status = ZwQueryValueKey(instanceKey, &driverValue, KeyValueFullInformation, Info, kFltKeyInfoSize,
                                 &returned);
        UNICODE_STRING value;
        if (!NT_SUCCESS(status) || !FLT_StringValue(reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(Info),
                                                    kFltKeyInfoSize, &value))
        {
            // An instance without a driver (another port of the same model, never installed) is
            // not this device: go on with the next one.
            ZwClose(instanceKey);
            continue;
        }
        // Without a driver key name of its own the device matches no instance.
        if (DriverKey->Length != 0 && RtlEqualUnicodeString(&value, DriverKey, TRUE))
        {
            status = ZwSetValueKey(instanceKey, &friendlyValue, 0, REG_SZ, Name->Buffer,
                                   Name->Length + sizeof(WCHAR));
            if (!NT_SUCCESS(status))
            {
                ZwClose(instanceKey);
                return status;
            }
        }
        ZwClose(instanceKey);
    }
}

} // namespace

// Writes the composed name as FriendlyName into the device's instance key, found under the
// enumerator key of its first hardware id without a revision. The caller ignores the result.
// PASSIVE_LEVEL.
NTSTATUS FLT_WriteFriendlyName(_In_ FilterDeviceExtension* Extension, _In_ PDEVICE_OBJECT PhysicalDevice,
                               _In_ PCUNICODE_STRING Name, _In_z_ PCWSTR DriverKeyName)
{
    // Two more zero characters behind the property keep the id list terminated however full it is.
    PWSTR ids = static_cast<PWSTR>(FLT_AllocateZeroed(kFltHardwareIdSize + 2 * sizeof(WCHAR)));
    PWSTR path = static_cast<PWSTR>(FLT_AllocateZeroed(kFltKeyPathSize));
    PUCHAR info = static_cast<PUCHAR>(FLT_Allocate(kFltKeyInfoSize));
    NTSTATUS status = STATUS_NO_MEMORY;
    if (ids == NULL || path == NULL || info == NULL)
        goto done;
    {
        ULONG returned = 0;
        status =
            IoGetDeviceProperty(PhysicalDevice, DevicePropertyHardwareID, kFltHardwareIdSize, ids, &returned);
        if (!NT_SUCCESS(status))
            goto done;
        PCWSTR chosen = NULL;
        for (PCWSTR id = ids; *id != 0;)
        {
            ULONG count = 0;
            while (id[count] != 0)
                ++count;
            if (!FLT_Contains(id, count, kFltRevisionMark))
            {
                chosen = id;
                break;
            }
            id += count + 1;
        }
        if (chosen == NULL)
        {
            FLT_TRACE(TRACE_LEVEL_ERROR, "%s: every hardware id carries a revision: no friendly name written",
                      Extension->TraceName);
            status = STATUS_UNSUCCESSFUL;
            goto done;
        }
        RtlStringCbCopyW(path, kFltKeyPathSize, kFltEnumRoot);
        RtlStringCbCatW(path, kFltKeyPathSize, chosen);
        UNICODE_STRING keyPath;
        RtlInitUnicodeString(&keyPath, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                                   NULL);
        HANDLE enumeratorKey = NULL;
        status = ZwOpenKey(&enumeratorKey, GENERIC_ALL, &attributes);
        if (!NT_SUCCESS(status))
            goto done;
        UNICODE_STRING driverKey;
        RtlInitUnicodeString(&driverKey, DriverKeyName);
        status = FLT_WriteInstances(Extension, enumeratorKey, Name, &driverKey, info);
        ZwClose(enumeratorKey);
    }
done:
    if (ids != NULL)
        ExFreePool(ids);
    if (path != NULL)
        ExFreePool(path);
    if (info != NULL)
        ExFreePool(info);
    return status;
}
