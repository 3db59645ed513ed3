// Driver entry and the driver-wide state of sorvwwan: the NDIS revision and pool type chosen once
// for the whole driver, the registration as an NDIS miniport, unload, and the small adapter
// services every part of the driver uses (pump kick, sleep, MAC address and index slots, internal
// PnP requests to the transport device). The adapter lifecycle handlers that NDIS calls are here
// too.
#include <ndis.h>

#include "../data/mprx.h"
#include "../data/mptx.h"
#include "../data/mpusb.h"
#include "../usb/usbdev.h"
#include "mpadapter.h"
#include "mpoid.h"
#include "mptrace.h"

MiniportGlobals g_Mp;

namespace
{

#define MAIN_TRACE(Adapter, Flag, Level, Format, ...)                                                        \
    MP_TRACE((Adapter), kMpFileMain, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kNtddiVista = 0x06000000; // NDIS 6.0
constexpr ULONG kNtddiWin7 = 0x06010000;  // NDIS 6.20
constexpr ULONG kNoExecuteMajor = 6;      // from 6.2 on: no-execute pool and MDL mappings
constexpr ULONG kNoExecuteMinor = 2;
constexpr ULONG kControlLockBlockSize = 16;
constexpr UCHAR kDriverMajorVersion = 2;
constexpr UCHAR kDriverMinorVersion = 0;
constexpr CHAR kBaseName[] = "vtusbnet";
constexpr ULONG kDriverKeyNameBufferSize = 512;
constexpr ULONG kInstanceDigits = 4;
constexpr LONGLONG kInternalPnpRetryDelay = -500 * 10000LL; // 500 ms

// Copies the registry path's last component (the whole text without a backslash) into the
// service name, cut to fit with its terminator.
void MAIN_CopyServiceName(_In_ const ANSI_STRING* Path)
{
    USHORT start = 0;
    for (USHORT i = Path->Length; i > 0; --i)
    {
        if (Path->Buffer[i - 1] == '\\')
        {
            start = i;
            break;
        }
    }
    ULONG n = 0;
    for (USHORT i = start; i < Path->Length && n + 1 < kMpServiceNameSize; ++i)
        g_Mp.ServiceName[n++] = Path->Buffer[i];
    g_Mp.ServiceName[n] = '\0';
}

// Keeps a copy of the registry path (exactly its length, no terminator) and its service name.
// A failed allocation leaves both empty; start-up goes on.
void MAIN_KeepServicePath(_In_ PCUNICODE_STRING RegistryPath)
{
    RtlZeroMemory(&g_Mp.ServicePath, sizeof(g_Mp.ServicePath));
    g_Mp.ServiceName[0] = '\0';
    if (RegistryPath->Length == 0)
        return;
    PWSTR buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(g_Mp.PoolType, RegistryPath->Length, kMpTagGeneral));
    if (buffer == NULL)
    {
        MAIN_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_ERROR, "service path not kept: no memory for %u bytes",
                   (ULONG)RegistryPath->Length);
        return;
    }
    RtlCopyMemory(buffer, RegistryPath->Buffer, RegistryPath->Length);
    g_Mp.ServicePath.Buffer = buffer;
    g_Mp.ServicePath.Length = RegistryPath->Length;
    g_Mp.ServicePath.MaximumLength = RegistryPath->Length;

    ANSI_STRING ansi = {};
    if (NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &g_Mp.ServicePath, TRUE)))
    {
        MAIN_CopyServiceName(&ansi);
        RtlFreeAnsiString(&ansi);
    }
}

void MAIN_FillCharacteristics(_Out_ PNDIS_MINIPORT_DRIVER_CHARACTERISTICS Chars)
{
    RtlZeroMemory(Chars, sizeof(*Chars));
    Chars->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    if (g_Mp.Ndis620Available)
    {
        Chars->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        Chars->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        Chars->MinorNdisVersion = 20;
    }
    else
    {
        Chars->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        Chars->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        Chars->MinorNdisVersion = 0;
    }
    Chars->MajorNdisVersion = 6;
    Chars->MajorDriverVersion = kDriverMajorVersion;
    Chars->MinorDriverVersion = kDriverMinorVersion;
    Chars->Flags = NDIS_WDM_DRIVER;
    Chars->SetOptionsHandler = MPMAIN_MiniportSetOptions;
    Chars->InitializeHandlerEx = MPINI_MiniportInitializeEx;
    Chars->HaltHandlerEx = MPMAIN_MiniportHalt;
    Chars->UnloadHandler = MPMAIN_MiniportUnload;
    Chars->PauseHandler = MPMAIN_MiniportPause;
    Chars->RestartHandler = MPMAIN_MiniportRestart;
    Chars->OidRequestHandler = MPOID_MiniportOidRequest;
    Chars->SendNetBufferListsHandler = MPTX_MiniportSendNetBufferLists;
    Chars->ReturnNetBufferListsHandler = MPRX_MiniportReturnNetBufferLists;
    Chars->CancelSendHandler = MPTX_MiniportCancelSend;
    Chars->CheckForHangHandlerEx = MPMAIN_MiniportCheckForHang;
    Chars->ResetHandlerEx = MPMAIN_MiniportResetEx;
    Chars->DevicePnPEventNotifyHandler = MPMAIN_MiniportDevicePnPEventNotify;
    Chars->ShutdownHandlerEx = MPMAIN_MiniportShutdownEx;
    Chars->CancelOidRequestHandler = MPOID_MiniportCancelOidRequest;
    if (g_Mp.Ndis620Available)
    {
        Chars->DirectOidRequestHandler = MPOID_MiniportDirectOidRequest;
        Chars->CancelDirectOidRequestHandler = MPOID_MiniportCancelDirectOidRequest;
    }
}

void MAIN_FreeControlLockBlock(void)
{
    if (g_Mp.ControlRecordListLock != NULL)
    {
        NdisFreeMemory(g_Mp.ControlRecordListLock, kControlLockBlockSize, 0);
        g_Mp.ControlRecordListLock = NULL;
    }
}

// A failed start leaves no driver-wide allocation behind and tracing stopped.
NTSTATUS MAIN_FailStart(_In_ PDRIVER_OBJECT DriverObject, _In_ NTSTATUS Status)
{
    MPMAIN_DeregisterMiniport();
    MAIN_FreeControlLockBlock();
    USBUTL_FreeDriverGlobals();
    USBEVT_FreeRecord(NULL);
    WPP_CLEANUP(DriverObject);
    return Status;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Driver entry and unload

// Prepares the driver-wide state and registers the miniport with NDIS 6.0 or 6.20.
// PASSIVE_LEVEL.
NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    WPP_INIT_TRACING(DriverObject, RegistryPath);

    // The pool type and MDL mapping flag of every allocation: no-execute from 6.2 on.
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    g_Mp.PoolType = NonPagedPool;
    g_Mp.MdlMappingFlag = 0;
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > kNoExecuteMajor ||
         (version.dwMajorVersion == kNoExecuteMajor && version.dwMinorVersion >= kNoExecuteMinor)))
    {
        g_Mp.PoolType = NonPagedPoolNx;
        g_Mp.MdlMappingFlag = MdlMappingNoExecute;
    }

    MPMAIN_DetectNdisVersion();
    g_Mp.SupportedOidListSize = kMpSupportedOidListSize;
    g_Mp.SupportedGuidListSize = kMpSupportedGuidListSize;
    RtlZeroMemory(g_Mp.AdapterIndexTable, sizeof(g_Mp.AdapterIndexTable));
    g_Mp.DriverObject = DriverObject;
    MPMAIN_InitDriverGlobals();

    ANSI_STRING ansiPath = {};
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansiPath, RegistryPath, TRUE)))
    {
        WPP_CLEANUP(DriverObject);
        return STATUS_UNSUCCESSFUL;
    }
    MAIN_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_INFORMATION, "driver entry: %s, pool type %u, NDIS 6.%u",
               ansiPath.Buffer, (ULONG)g_Mp.PoolType, g_Mp.Ndis620Available ? 20u : 0u);
    RtlFreeAnsiString(&ansiPath);

    MAIN_KeepServicePath(RegistryPath);

    // Systems without NDIS 6 are not supported: nothing would be registered.
    if (!g_Mp.Ndis6Available)
    {
        MAIN_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_CRITICAL,
                   "NDIS 6 is not available: driver not started");
        return MAIN_FailStart(DriverObject, STATUS_NOT_SUPPORTED);
    }
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    MAIN_FillCharacteristics(&chars);

    PVOID lockBlock = NULL;
    NDIS_STATUS status = NdisAllocateMemoryWithTag(&lockBlock, kControlLockBlockSize, kMpTagControlLock);
    if (status != NDIS_STATUS_SUCCESS || lockBlock == NULL)
    {
        MAIN_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_CRITICAL, "control record lock not allocated: 0x%08x",
                   (ULONG)status);
        return MAIN_FailStart(DriverObject, status != NDIS_STATUS_SUCCESS ? status : NDIS_STATUS_RESOURCES);
    }
    RtlZeroMemory(lockBlock, kControlLockBlockSize);
    g_Mp.ControlRecordListLock = static_cast<PKSPIN_LOCK>(lockBlock);
    KeInitializeSpinLock(g_Mp.ControlRecordListLock);
    InitializeListHead(&g_Mp.ControlRecordList);
    InitializeListHead(&g_Usb.FdoList);
    InitializeListHead(&g_Mp.AdapterList);
    KeInitializeSpinLock(&g_Mp.AdapterListLock);
    g_Mp.DefaultMacCounter = 0;
    g_Usb.LastSystemPowerState = 0;
    g_Mp.AdapterHaltedMark = 0;

    status =
        NdisMRegisterMiniportDriver(DriverObject, RegistryPath, NULL, &chars, &g_Mp.MiniportDriverHandle);
    if (status != NDIS_STATUS_SUCCESS)
    {
        MAIN_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_CRITICAL, "miniport registration refused: 0x%08x",
                   (ULONG)status);
        g_Mp.MiniportDriverHandle = NULL;
        return MAIN_FailStart(DriverObject, status);
    }

    return STATUS_SUCCESS;
}

// Frees the driver-wide state. The adapters' control devices are gone by now (halt deletes them).
// PASSIVE_LEVEL.
void MPMAIN_MiniportUnload(_In_ PDRIVER_OBJECT DriverObject)
{
    MAIN_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_INFORMATION, "unload");
    USBUTL_FreeDriverGlobals();
    USBEVT_FreeRecord(NULL);
    USBMAIN_UnregisterFdo(NULL);
    MAIN_FreeControlLockBlock();
    MPMAIN_DeregisterMiniport();
    WPP_CLEANUP(DriverObject);
}

// Sets the NDIS 6 and NDIS 6.20 flags from the running system's version. PASSIVE_LEVEL.
void MPMAIN_DetectNdisVersion(void)
{
    g_Mp.Ndis6Available = FALSE;
    g_Mp.Ndis620Available = FALSE;
    if (RtlIsNtDdiVersionAvailable(kNtddiVista))
        g_Mp.Ndis6Available = TRUE;
    if (RtlIsNtDdiVersionAvailable(kNtddiWin7))
    {
        g_Mp.Ndis6Available = TRUE;
        g_Mp.Ndis620Available = TRUE;
    }
}

// Driver-wide initialisation of the adapter list and of the transport layer's globals.
// PASSIVE_LEVEL, before any adapter exists.
void MPMAIN_InitDriverGlobals(void)
{
    InitializeListHead(&g_Mp.AdapterList);
    KeInitializeSpinLock(&g_Mp.AdapterListLock);
    g_Usb.Creating = 0;
    g_Usb.BulkInResetFailures = 0;
    KeInitializeEvent(&g_Usb.CreateRemoveGate, SynchronizationEvent, TRUE);
    USBEVT_InitTable();
    RtlZeroMemory(g_Usb.Label, sizeof(g_Usb.Label));
    RtlZeroMemory(&g_Usb.Settings, sizeof(g_Usb.Settings));
    InitializeListHead(&g_Usb.FdoList);
    RtlCopyMemory(g_Usb.Label, kBaseName, sizeof(kBaseName));
}

// Deregisters the miniport when it was registered. PASSIVE_LEVEL.
void MPMAIN_DeregisterMiniport(void)
{
    if (g_Mp.Ndis6Available && g_Mp.MiniportDriverHandle != NULL)
    {
        NdisMDeregisterMiniportDriver(g_Mp.MiniportDriverHandle);
        g_Mp.MiniportDriverHandle = NULL;
    }
}

// No optional handlers. PASSIVE_LEVEL.
NDIS_STATUS MPMAIN_MiniportSetOptions(_In_ NDIS_HANDLE NdisDriverHandle, _In_ NDIS_HANDLE DriverContext)
{
    UNREFERENCED_PARAMETER(NdisDriverHandle);
    UNREFERENCED_PARAMETER(DriverContext);
    return NDIS_STATUS_SUCCESS;
}

// The modem is not touched at shutdown. Any IRQL.
void MPMAIN_MiniportShutdownEx(_In_ NDIS_HANDLE MiniportAdapterContext,
                               _In_ NDIS_SHUTDOWN_ACTION ShutdownAction)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "shutdown, action %u",
               (ULONG)ShutdownAction);
}

// ---------------------------------------------------------------------------------------------
// Adapter lifecycle handlers
//
// Minimal form: halt, pause and PnP events are completed by the adapter lifecycle; what is here
// keeps its meaning.

// Ends the adapter's life. PASSIVE_LEVEL.
void MPMAIN_MiniportHalt(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ NDIS_HALT_ACTION HaltAction)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "halt, action %u", (ULONG)HaltAction);
    InterlockedOr(&adapter->StateFlags, (LONG)kMpStateHalting);
}

// Stops the adapter's data flow. PASSIVE_LEVEL.
NDIS_STATUS MPMAIN_MiniportPause(_In_ NDIS_HANDLE MiniportAdapterContext,
                                 _In_ PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    UNREFERENCED_PARAMETER(PauseParameters);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    InterlockedOr(&adapter->StateFlags, (LONG)kMpStatePaused);
    return NDIS_STATUS_SUCCESS;
}

// Resumes the data flow: clears the paused bit and kicks the pump. PASSIVE_LEVEL.
NDIS_STATUS MPMAIN_MiniportRestart(_In_ NDIS_HANDLE MiniportAdapterContext,
                                   _In_ PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters)
{
    UNREFERENCED_PARAMETER(RestartParameters);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    InterlockedAnd(&adapter->StateFlags, ~(LONG)kMpStatePaused);
    MPMAIN_KickPump(adapter);
    return NDIS_STATUS_SUCCESS;
}

// Every 4 s: the worker's housekeeping. Never reports a hang. Up to DISPATCH_LEVEL.
BOOLEAN MPMAIN_MiniportCheckForHang(_In_ NDIS_HANDLE MiniportAdapterContext)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    KeSetEvent(&adapter->WorkerEvents[MpWorkerHousekeeping], IO_NO_INCREMENT, FALSE);
    return FALSE;
}

// Nothing is reset; the addressing stays as it is. Up to DISPATCH_LEVEL.
NDIS_STATUS MPMAIN_MiniportResetEx(_In_ NDIS_HANDLE MiniportAdapterContext, _Out_ PBOOLEAN AddressingReset)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    *AddressingReset = FALSE;
    return NDIS_STATUS_SUCCESS;
}

// PnP events of the device. PASSIVE_LEVEL.
void MPMAIN_MiniportDevicePnPEventNotify(_In_ NDIS_HANDLE MiniportAdapterContext,
                                         _In_ PNET_DEVICE_PNP_EVENT NetDevicePnPEvent)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "PnP event %u",
               (ULONG)NetDevicePnPEvent->DevicePnPEvent);
    if (NetDevicePnPEvent->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved)
    {
        InterlockedAnd(&adapter->StateFlags, ~(LONG)kMpStateInitialised);
        InterlockedOr(&adapter->StateFlags, (LONG)kMpStateSurpriseRemoved);
    }
}

// ---------------------------------------------------------------------------------------------
// Small adapter services

// Sets the pump thread's kick event. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN MPMAIN_KickPump(_In_ MiniportAdapter* Adapter)
{
    KeSetEvent(&Adapter->PumpKickEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

// The paused bit. Any IRQL; no lock.
BOOLEAN MPMAIN_IsPaused(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)((Adapter->StateFlags & kMpStatePaused) != 0);
}

// Waits RelativeTime (100 ns units, negative) on a local event nothing sets. PASSIVE_LEVEL or
// APC_LEVEL.
void MPMAIN_Sleep(_In_ LONGLONG RelativeTime)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = RelativeTime;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

// The instance number: the last four decimal digits of the device's driver key name, scanned
// from its end, each in one nibble (the last digit lowest). PASSIVE_LEVEL.
NTSTATUS MPMAIN_ReadInstanceNumber(_Inout_ MiniportAdapter* Adapter)
{
    Adapter->InstanceValid = 0;
    if (Adapter->PhysicalDevice == NULL)
        return STATUS_UNSUCCESSFUL;
    UCHAR name[kDriverKeyNameBufferSize];
    ULONG returned = 0;
    NTSTATUS status = IoGetDeviceProperty(Adapter->PhysicalDevice, DevicePropertyDriverKeyName, sizeof(name),
                                          name, &returned);
    if (!NT_SUCCESS(status))
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "driver key name not read: 0x%08x",
                   (ULONG)status);
        return status;
    }
    // Byte by byte: the UTF-16 text's zero bytes count as blanks; the last byte has to make room
    // for the terminator.
    ULONG length = returned < sizeof(name) ? returned : sizeof(name) - 1;
    USHORT number = 0;
    ULONG digits = 0;
    for (ULONG i = length; i > 0 && digits < kInstanceDigits; --i)
    {
        UCHAR c = name[i - 1];
        if (c >= '0' && c <= '9')
        {
            number |= (USHORT)((c - '0') << (4 * digits));
            ++digits;
        }
    }
    Adapter->InstanceNumber = number;
    Adapter->InstanceValid = 1;
    return STATUS_SUCCESS;
}

// Take: MAC addresses from the instance number, or two free index slots when it cannot be read.
// Release: frees both slots. PASSIVE_LEVEL for Take (up to DISPATCH_LEVEL otherwise); takes the
// adapter list lock.
NTSTATUS MPMAIN_AssignMacAndIndex(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN Take)
{
    KIRQL irql;
    if (!Take)
    {
        NTSTATUS result =
            Adapter->AdapterIndex == kMpNoAdapterIndex ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
        if (Adapter->AdapterIndex >= 0 && Adapter->AdapterIndex < (SHORT)kMpAdapterIndexSlots)
            g_Mp.AdapterIndexTable[Adapter->AdapterIndex] = 0;
        if (Adapter->SecondAdapterIndex >= 0 && Adapter->SecondAdapterIndex < (SHORT)kMpAdapterIndexSlots)
            g_Mp.AdapterIndexTable[Adapter->SecondAdapterIndex] = 0;
        Adapter->AdapterIndex = kMpNoAdapterIndex;
        Adapter->SecondAdapterIndex = kMpNoAdapterIndex;
        KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
        return result;
    }

    if (NT_SUCCESS(MPMAIN_ReadInstanceNumber(Adapter)))
    {
        UCHAR high = (UCHAR)(Adapter->InstanceNumber >> 8);
        UCHAR low = (UCHAR)Adapter->InstanceNumber;
        const UCHAR mac[kMpMacLength] = {kMpMacPrefix[0], kMpMacPrefix[1], kMpMacPrefix[2], 0x00, high, low};
        RtlCopyMemory(Adapter->PermanentMacAddress, mac, kMpMacLength);
        RtlCopyMemory(Adapter->CurrentMacAddress, mac, kMpMacLength);
        const UCHAR peer[kMpMacLength] = {
            kMpPeerMacPrefix[0], kMpPeerMacPrefix[1], kMpPeerMacPrefix[2], kMpPeerMacPrefix[3], high, low};
        RtlCopyMemory(Adapter->PeerMacAddress, peer, kMpMacLength);
        return STATUS_SUCCESS;
    }

    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (ULONG slot = 0; slot < kMpAdapterIndexSlots; ++slot)
    {
        if (g_Mp.AdapterIndexTable[slot] != 0)
            continue;
        g_Mp.AdapterIndexTable[slot] = 1;
        if (Adapter->AdapterIndex == kMpNoAdapterIndex)
        {
            Adapter->AdapterIndex = (SHORT)slot;
            continue;
        }
        Adapter->SecondAdapterIndex = (SHORT)slot;
        break;
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "adapter index %d, second index %d",
               (LONG)Adapter->AdapterIndex, (LONG)Adapter->SecondAdapterIndex);
    return Adapter->AdapterIndex != kMpNoAdapterIndex ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// ---------------------------------------------------------------------------------------------
// Internal PnP requests to the transport device

// Completion of an internal PnP IRP: wakes the sender, which keeps the IRP. Any IRQL.
NTSTATUS MPMAIN_InternalPnpComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(Context);
    KeSetEvent(&adapter->InternalPnpDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Puts the kind's PnP request into the IRP's next stack location; FALSE for an unknown kind.
// Any IRQL.
BOOLEAN MPMAIN_BuildInternalPnpIrp(_In_ MiniportAdapter* Adapter, _In_ ULONG Kind, _Inout_ PIRP Irp)
{
    UCHAR minor;
    switch (Kind)
    {
    case MpInternalPnpQueryRemove:
        minor = IRP_MN_QUERY_REMOVE_DEVICE;
        break;
    case MpInternalPnpRemove:
        minor = IRP_MN_REMOVE_DEVICE;
        break;
    case MpInternalPnpSurpriseRemoval:
        minor = IRP_MN_SURPRISE_REMOVAL;
        break;
    default:
        return FALSE;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    RtlZeroMemory(next, sizeof(*next));
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    IoSetCompletionRoutine(Irp, MPMAIN_InternalPnpComplete, Adapter, TRUE, TRUE, TRUE);
    return TRUE;
}

namespace
{

// Sends the built IRP to the transport device and waits for it when it pends. PASSIVE_LEVEL.
NTSTATUS MAIN_SendAndWait(_Inout_ MiniportAdapter* Adapter, _In_ PDEVICE_OBJECT Device, _Inout_ PIRP Irp)
{
    KeClearEvent(&Adapter->InternalPnpDoneEvent);
    NTSTATUS status = USBMAIN_CallTransportDevice(Device, Irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&Adapter->InternalPnpDoneEvent, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

} // namespace

// One internal PnP request at a time per adapter; REMOVE_DEVICE goes only as the follow-up of
// another kind, and only once. PASSIVE_LEVEL.
NTSTATUS MPMAIN_SendInternalPnp(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Kind, _In_ BOOLEAN ThenRemove)
{
    while (InterlockedIncrement(&Adapter->InternalPnpCallers) > 1)
    {
        InterlockedDecrement(&Adapter->InternalPnpCallers);
        MPMAIN_Sleep(kInternalPnpRetryDelay);
    }

    NTSTATUS result = STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->InternalPnpLock, &irql);
    PDEVICE_OBJECT device = Adapter->TransportDevice;
    BOOLEAN skip = (BOOLEAN)(Adapter->TransportRemoved != 0 || Kind == MpInternalPnpRemove || device == NULL);
    KeReleaseSpinLock(&Adapter->InternalPnpLock, irql);

    if (!skip)
    {
        PIRP irp = IoAllocateIrp((CCHAR)(device->StackSize + 2), FALSE);
        if (irp == NULL)
        {
            MAIN_TRACE(Adapter, kVtTraceIrp, TRACE_LEVEL_ERROR, "internal PnP kind %u skipped: no IRP", Kind);
            result = STATUS_NO_MEMORY;
        }
        else
        {
            IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            if (MPMAIN_BuildInternalPnpIrp(Adapter, Kind, irp))
            {
                result = MAIN_SendAndWait(Adapter, device, irp);
                MAIN_TRACE(Adapter, kVtTraceIrp, TRACE_LEVEL_INFORMATION, "internal PnP kind %u: 0x%08x",
                           Kind, (ULONG)result);
                BOOLEAN remove = FALSE;
                if (ThenRemove)
                {
                    KeAcquireSpinLock(&Adapter->InternalPnpLock, &irql);
                    if (Adapter->TransportRemoved == 0)
                    {
                        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
                        MPMAIN_BuildInternalPnpIrp(Adapter, MpInternalPnpRemove, irp);
                        Adapter->TransportRemoved = 1;
                        remove = TRUE;
                    }
                    KeReleaseSpinLock(&Adapter->InternalPnpLock, irql);
                }
                if (remove)
                {
                    NTSTATUS removed = MAIN_SendAndWait(Adapter, device, irp);
                    MAIN_TRACE(Adapter, kVtTraceIrp, TRACE_LEVEL_INFORMATION,
                               "internal REMOVE_DEVICE: 0x%08x", (ULONG)removed);
                }
            }
            IoFreeIrp(irp);
        }
    }

    InterlockedDecrement(&Adapter->InternalPnpCallers);
    return result;
}
