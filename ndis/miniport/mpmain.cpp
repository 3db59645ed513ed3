// Driver entry and the driver-wide state of sorvwwan: the NDIS revision and pool type chosen once
// for the whole driver, the registration as an NDIS miniport, unload, and the small adapter
// services every part of the driver uses (pump kick, sleep, MAC address and index slots, internal
// PnP requests to the transport device). The adapter lifecycle handlers that NDIS calls are here
// too.
#include <ndis.h>

#include "../control/mpreq.h"
#include "../control/mprpx.h"
#include "../data/mprx.h"
#include "../data/mptx.h"
#include "../data/mpusb.h"
#include "../data/mpwork.h"
#include "../usb/usbdev.h"
#include "mpadapter.h"
#include "mpioc.h"
#include "mpoid.h"
#include "mprpxctl.h"
#include "mptrace.h"

// Routines of the transport hand-over, QoS and second data session modules that the bring-up
// calls. PASSIVE_LEVEL.
void USBMAIN_CopyAdapterDataModes(_In_opt_ PDEVICE_OBJECT Device);
void USBMAIN_BuildIpModeHeader(_In_opt_ PDEVICE_OBJECT Device);
NTSTATUS MPQOS_StartClassifierThread(_In_ MiniportAdapter* Adapter);
NTSTATUS MPQOS_StartControlThread(_In_ MiniportAdapter* Adapter);
NTSTATUS MPV6_StartClientThread(_In_ MiniportAdapter* Adapter);
// Halt, surprise removal and the power changes stop or flush them. PASSIVE_LEVEL.
void MPQOS_FlushAllFlows(_In_ MiniportAdapter* Adapter);
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);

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
    // The transport sees the power IRPs NDIS receives for the adapters before NDIS does.
    USBMAIN_HookDriverDispatch(DriverObject);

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
    // No serving-system message has named a roaming indicator yet (0 would read as roaming).
    g_Mp.LastRoamingIndicator = kRpxRoamingNone;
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
// Adapter lifecycle handlers: halt, pause and restart, surprise removal, the hang check and reset,
// device power changes, device flow control of sends, and the drains and idle checks these need.

namespace
{

constexpr ULONG kPausePollMicroseconds = 100 * 1000;      // 100 ms
constexpr ULONG kReceivePollMicroseconds = 50;            // halt's wait for indicated receives
constexpr ULONG kIdlePollMicroseconds = 1000 * 1000;      // 1 s
constexpr ULONG kIdleTraceRounds = 100;                   // an idle wait traces every 100th round
constexpr ULONG kTransportReadPollMicroseconds = 1000;    // halt's wait for reads at the transport
constexpr ULONG kTransportReadTraceRounds = 1000;
constexpr ULONG kHexDumpBytesPerByte = 5;
constexpr ULONG kHexDumpOverhead = 360;
constexpr ULONG kHexDumpMinimum = 1280;
constexpr ULONG kHexDumpBytesPerLine = 16;
constexpr ULONG kPnpEventPowerProfile = 5;
constexpr ULONG kDeviceD3 = 4;
constexpr ULONG kDeviceD0 = 1;
constexpr ULONG kSystemWorking = 1;

// Frees every control message still queued, sent or waiting for a client id. Takes the control
// queue lock; frees outside it.
void MAIN_DrainControlQueues(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
    LIST_ENTRY drained;
    InitializeListHead(&drained);
    PLIST_ENTRY queues[] = {&Adapter->ControlSendQueue, &Adapter->ClientIdWaitQueue};
    for (PLIST_ENTRY queue : queues)
    {
        while (!IsListEmpty(queue))
            InsertTailList(&drained, RemoveHeadList(queue));
    }
    InterlockedExchange(&Adapter->ControlQueuedCount, 0);
    for (ULONG i = 0; i < kMpServiceSlots; ++i)
        InterlockedExchange(&Adapter->OutstandingRequests[i], 0);
    KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);
    while (!IsListEmpty(&drained))
        MPUSB_FreeControlSendItem(CONTAINING_RECORD(RemoveHeadList(&drained), ControlSendItem, Link));
}

// Forgets every client id of the adapter. Client-id lock held. The ids are written whole: a
// bring-up's waiters and the worker read them without the lock.
void MAIN_ForgetClientIdsLocked(_Inout_ MiniportAdapter* Adapter)
{
    for (ULONG i = 0; i < kMpServiceSlots; ++i)
        WriteUCharNoFence(&Adapter->ClientId[i], 0);
}

// Forgets every client id of the adapter. Takes the client-id lock.
void MAIN_ForgetClientIds(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
    MAIN_ForgetClientIdsLocked(Adapter);
    KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);
}

// Whether the adapter holds its packet-data client id: the pump stores it, a bring-up's waiters
// and the worker read it whole. Any IRQL; no lock.
BOOLEAN MAIN_HoldsDataClient(_In_ const MiniportAdapter* Adapter)
{
    return (BOOLEAN)(ReadUCharNoFence(&Adapter->ClientId[RpxServiceData]) != 0);
}

// Completes every entry of List as failed. Send lock held; the caller flushes the completions
// after dropping it.
void MAIN_FailSendListLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY List)
{
    while (!IsListEmpty(List))
    {
        SendEntry* entry = CONTAINING_RECORD(RemoveHeadList(List), SendEntry, Link);
        InitializeListHead(&entry->Link);
        MPUSB_SetSendStatus(entry->Record, NDIS_STATUS_FAILURE);
        MPUSB_NetBufferSendDone(NULL, NULL, entry, FALSE);
    }
    UNREFERENCED_PARAMETER(Adapter);
}

// TRUE while a data read or a control read is still at the transport device: a receive record on
// the in-flight list that holds a read IRP, or a control buffer on the posted list. Takes the
// receive and control-read locks in turn.
BOOLEAN MAIN_ReadsAtTransport(_Inout_ MiniportAdapter* Adapter, _Out_ PULONG DataReads, _Out_ PULONG ControlReads)
{
    ULONG data = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ReceiveLock, &irql);
    for (PLIST_ENTRY link = Adapter->ReceiveReadList.Flink; link != &Adapter->ReceiveReadList; link = link->Flink)
    {
        // A record that never got an IRP was never handed over.
        if (CONTAINING_RECORD(link, ReceiveRecord, Link)->ReadIrp != NULL)
            ++data;
    }
    KeReleaseSpinLock(&Adapter->ReceiveLock, irql);
    ULONG control = MPMAIN_CountList(&Adapter->ControlReadPostedList, &Adapter->ControlReadLock);
    *DataReads = data;
    *ControlReads = control;
    return (BOOLEAN)(data != 0 || control != 0);
}

// Halt, after the transport device was closed and removed: every read it still holds completes
// before the buffers it writes into are reclaimed. PASSIVE_LEVEL.
void MAIN_WaitForTransportReads(_Inout_ MiniportAdapter* Adapter)
{
    ULONG data;
    ULONG control;
    for (ULONG round = 0; MAIN_ReadsAtTransport(Adapter, &data, &control); ++round)
    {
        if (round % kTransportReadTraceRounds == 0)
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING,
                       "halt waits for %u data and %u control reads at the transport", data, control);
        NdisMSleep(kTransportReadPollMicroseconds);
    }
}

// Halt: waits until NDIS has returned every indicated receive. PASSIVE_LEVEL; polls under the
// receive lock, dropping it between polls.
void MAIN_WaitForReturnedReceives(_Inout_ MiniportAdapter* Adapter)
{
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&Adapter->ReceiveLock, &irql);
        const BOOLEAN none = (BOOLEAN)(Adapter->ReceiveIndicationsOutstanding <= 0 &&
                                       IsListEmpty(&Adapter->ReceiveIndicatedList));
        KeReleaseSpinLock(&Adapter->ReceiveLock, irql);
        if (none)
            return;
        NdisMSleep(kReceivePollMicroseconds);
    }
}

// Returns the records of one list to the OID free list, their queued requests freed and, with
// FreeBuffers, their buffers too. OID record lock held. Returns how many moved.
LONG MAIN_ReturnOidRecordsLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PLIST_ENTRY List, _In_ BOOLEAN FreeBuffers,
                                 _In_ BOOLEAN ClearPointers)
{
    LONG moved = 0;
    while (!IsListEmpty(List))
    {
        OidRequestRecord* record = CONTAINING_RECORD(RemoveHeadList(List), OidRequestRecord, Link);
        if (ClearPointers)
        {
            record->BytesWrittenPointer = NULL;
            record->BytesNeededPointer = NULL;
        }
        MPREQ_FreeQueuedRequests(record);
        if (FreeBuffers)
            MPOID_FreeRecordBuffers(Adapter, record);
        InsertTailList(&Adapter->OidRecordFreeList, &record->Link);
        ++moved;
    }
    return moved;
}

// Lowers the in-use count by Count, never below 0. OID record lock held.
void MAIN_LowerOidRecordsInUse(_Inout_ MiniportAdapter* Adapter, _In_ LONG Count)
{
    LONG left = Adapter->OidRecordsInUse - Count;
    InterlockedExchange(&Adapter->OidRecordsInUse, left > 0 ? left : 0);
}

} // namespace

// Ends the adapter's life in a fixed order; every wait ends only when what it waits for is done.
// PASSIVE_LEVEL; takes and drops the adapter's locks in turn.
void MPMAIN_MiniportHalt(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ NDIS_HALT_ACTION HaltAction)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "halt, action %u", (ULONG)HaltAction);
    InterlockedAnd(&adapter->StateFlags, ~(LONG)kMpStateInitialised);
    InterlockedOr(&adapter->StateFlags, (LONG)kMpStateHalting);
    adapter->ControlLinkDown = 1;

    MPQOS_StopControlThread(adapter);
    MPQOS_StopThreads(adapter);
    MPV6_StopClientThread(adapter);
    // DTR off releases the function's clients at the modem; only then are the ids forgotten.
    if (adapter->TransportDevice != NULL)
        USBREQ_ClearDtr(adapter->TransportDevice);
    MPIOC_NotifyAdapterGone(adapter, TRUE);
    MPIOC_RemoveAllRecords(adapter);
    MAIN_ForgetClientIds(adapter);
    MPMAIN_AbortHeldSends(adapter, 0);
    MPIOC_ReleaseNamedEvents(adapter);

    MPMAIN_CancelAdapterTimers(adapter);
    MPRPX_ReleaseSyncWaiters(adapter);
    MPUSB_CancelFlushTimer(adapter);
    MPMAIN_StopWorkerThread(adapter);
    MPWORK_StopPumpThread(adapter);
    // Requests NDIS still waits for end now; nothing is left to answer them.
    MPOID_AbortAllPendingOids(adapter);

    if (adapter->TransportDevice != NULL)
    {
        USBMAIN_CloseDevice(adapter->TransportDevice);
        MPMAIN_SendInternalPnp(adapter, MpInternalPnpSurpriseRemoval, FALSE);
    }
    MAIN_WaitForReturnedReceives(adapter);
    MAIN_WaitForTransportReads(adapter);
    MPMAIN_DrainAllQueues(adapter);

    if (InterlockedDecrement(&adapter->ReferenceCount) == 0)
        NdisSetEvent(&adapter->ReferenceEvent);
    NdisWaitEvent(&adapter->ReferenceEvent, 0);
    for (ULONG round = 1; !MPMAIN_IsAdapterIdle(adapter, "MPMAIN_MiniportHalt"); ++round)
    {
        if (round % kIdleTraceRounds == 0)
            MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "halt still waits for idle: round %u", round);
        NdisMSleep(kIdlePollMicroseconds);
    }
    MPUSB_FlushAllSends(adapter, TRUE);

    MPMAIN_StopWorkerThread(adapter);
    MPMAIN_DrainAllQueues(adapter);
    MPINI_UnlinkAdapter(adapter);
    USBMAIN_UnregisterFdo(adapter->FunctionalDevice);
    MPINI_FreeAdapter(adapter);
    g_Usb.LastSystemPowerState = 0;
    g_Mp.AdapterHaltedMark = 1;
}

// Stops the data flow: queued sends fail, and the pause ends once no send is pending and every
// indicated receive is back. PASSIVE_LEVEL.
NDIS_STATUS MPMAIN_MiniportPause(_In_ NDIS_HANDLE MiniportAdapterContext,
                                 _In_ PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    UNREFERENCED_PARAMETER(PauseParameters);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    InterlockedOr(&adapter->StateFlags, (LONG)kMpStatePaused);
    MPMAIN_FlushSendQueues(adapter);
    for (;;)
    {
        const BOOLEAN sendIdle = MPMAIN_IsSendIdle(adapter, "PAUSE");
        const BOOLEAN receiveIdle = (BOOLEAN)(ReadAcquire(&adapter->ReceiveIndicationsOutstanding) <= 0);
        if (sendIdle && receiveIdle)
            break;
        if (!receiveIdle)
            MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "PAUSE: %d receives with NDIS",
                       (LONG)adapter->ReceiveIndicationsOutstanding);
        // Sends queued while the flush ran fail too.
        MPMAIN_FlushSendQueues(adapter);
        NdisMSleep(kPausePollMicroseconds);
    }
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

// Nothing is reset; the addressing stays as it is (NDIS reads the answer, so it is given).
// Up to DISPATCH_LEVEL.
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
    MPMAIN_HandlePnPEvent(static_cast<MiniportAdapter*>(MiniportAdapterContext),
                          (ULONG)NetDevicePnPEvent->DevicePnPEvent, NetDevicePnPEvent->InformationBuffer,
                          NetDevicePnPEvent->InformationBufferLength);
}

// Surprise removal stops everything that would still talk to the device and ends what waits on
// it; the rest of the events are traced. NDIS calls Halt afterwards. PASSIVE_LEVEL.
void MPMAIN_HandlePnPEvent(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Event, _In_reads_bytes_opt_(Length) PVOID Buffer,
                           _In_ ULONG Length)
{
    UNREFERENCED_PARAMETER(Buffer);
    if (Event != (ULONG)NdisDevicePnPEventSurpriseRemoved)
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "PnP event %u%s, %u bytes", Event,
                   Event == kPnpEventPowerProfile ? " (power profile)" : "", Length);
        return;
    }
    MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "surprise removal");
    InterlockedAnd(&Adapter->StateFlags, ~(LONG)kMpStateInitialised);
    InterlockedOr(&Adapter->StateFlags, (LONG)kMpStateSurpriseRemoved);
    MPIOC_NotifyAdapterGone(Adapter, FALSE);
    MPMAIN_IndicateLinkDown(Adapter, TRUE);
    MPRPX_ReleaseSyncWaiters(Adapter);
    MPMAIN_StopWorkerThread(Adapter);
    MPWORK_StopPumpThread(Adapter);
    MPMAIN_SendInternalPnp(Adapter, MpInternalPnpSurpriseRemoval, FALSE);
    MPMAIN_AbortOidRequestRecords(Adapter);
    MPOID_AbortAllPendingOids(Adapter);
    MPQOS_StopControlThread(Adapter);
    MPQOS_StopThreads(Adapter);
    MPMAIN_FlushSendQueues(Adapter);
    MPMAIN_AbortHeldSends(Adapter, 0);
}

// The transport reports a device power state. A D3 for a system sleep brings the link down; a D3
// the idle path asked for while the system works keeps the modem's state (its clients stay, DTR
// stays up), so nothing of the RPX state is forgotten then and the bring-up D0 asks for finds the
// client ids held. PASSIVE_LEVEL.
void MPMAIN_DevicePowerStateChanged(_Inout_ MiniportAdapter* Adapter, _In_ ULONG State)
{
    const ULONG previous = ReadULongNoFence(&Adapter->ReportedDevicePowerState);
    // Recorded first: the worker leaves a device in D3 alone, and the bring-up event set below must
    // find the D0 already recorded.
    WriteULongNoFence(&Adapter->ReportedDevicePowerState, State);
    Adapter->DevicePowerState = State;
    if (State == kDeviceD3)
    {
        if (Adapter->SystemPowerState <= kSystemWorking)
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "D3 while the system works: link kept");
        else
        {
            if (ReadNoFence(&Adapter->Disconnected) == 0)
            {
                KeSetEvent(&Adapter->WorkerEvents[MpWorkerDisconnect], IO_NO_INCREMENT, FALSE);
                MPQOS_FlushAllFlows(Adapter);
                MPMAIN_ClearTrafficCounters(Adapter);
            }
            InterlockedIncrement(&Adapter->RpxForgetCount);
            MAIN_ForgetClientIds(Adapter);
            WriteUCharRelease(&Adapter->RpxInitialised, 0);
            WriteUCharRelease(&Adapter->VersionObtained, 0);
            MPV6_StopClientThread(Adapter);
        }
    }
    // Every D0 after D3 asks for the bring-up: the worker skipped any asked for while in D3, and one
    // that ran across the D3 may have left the mark set without client ids. With the ids still held
    // it only sets the mark and flushes the waiting queue.
    if (State == kDeviceD0 && previous == kDeviceD3)
        KeSetEvent(&Adapter->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);
}

// Device flow control: the modem asks to hold or release the uplink. Up to DISPATCH_LEVEL; takes
// the send lock.
void MPMAIN_SetDataFlowControl(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR On)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    PLIST_ENTRY from = On ? &Adapter->PendingSendList : &Adapter->HoldList;
    PLIST_ENTRY to = On ? &Adapter->HoldList : &Adapter->PendingSendList;
    while (!IsListEmpty(from))
        InsertTailList(to, RemoveHeadList(from));
    Adapter->DeviceFlowControl = On ? 1 : 0;
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MAIN_TRACE(Adapter, kVtTraceTxData, TRACE_LEVEL_INFORMATION, "device flow control %s", On ? "on" : "off");
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerTxKick], IO_NO_INCREMENT, FALSE);
}

// Parks a new send while the device holds the uplink. Send lock held.
BOOLEAN MPMAIN_HoldIfFlowControlled(_Inout_ MiniportAdapter* Adapter, _Inout_ SendEntry* Entry)
{
    if (Adapter->DeviceFlowControl != 1)
        return FALSE;
    InsertTailList(&Adapter->HoldList, &Entry->Link);
    return TRUE;
}

// Fails every held send. Up to DISPATCH_LEVEL; takes the send lock, completes to NDIS without it.
void MPMAIN_AbortHeldSends(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Ignored)
{
    UNREFERENCED_PARAMETER(Ignored);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    MAIN_FailSendListLocked(Adapter, &Adapter->HoldList);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_FlushSendCompletions(Adapter);
}

// Fails every send that waits: held, queued, and in the QoS flow queues (the flows and their
// filters stay: the modem does not announce them again after a pause). The pending count falls
// with each completion; sends already in an aggregate write finish with that write. Up to
// DISPATCH_LEVEL; takes the send lock, completes to NDIS without it.
void MPMAIN_FlushSendQueues(_Inout_ MiniportAdapter* Adapter)
{
    MPMAIN_AbortHeldSends(Adapter, 0);
    MPQOS_FailQueuedPackets(Adapter);
    if (ReadAcquire(&Adapter->PendingSendCount) <= 0)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    MAIN_FailSendListLocked(Adapter, &Adapter->PendingSendList);
    MAIN_FailSendListLocked(Adapter, &Adapter->InFlightSendList);
    MAIN_FailSendListLocked(Adapter, &Adapter->ThirdSendList);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    MPUSB_FlushSendCompletions(Adapter);
}

// TRUE when no send is pending. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN MPMAIN_IsSendIdle(_In_ MiniportAdapter* Adapter, _In_z_ PCSTR Tag)
{
    // A send stops counting as pending when its list joins the done chain, under the send lock;
    // another thread's flush may then hold the chain without the lock. Under the lock the done
    // chain and the flushes under way say whether every finished list has reached NDIS.
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    const LONG pending = ReadAcquire(&Adapter->PendingSendCount);
    const BOOLEAN doneWaiting = (BOOLEAN)(Adapter->SendDoneHead != NULL);
    const LONG flushes = ReadAcquire(&Adapter->SendDoneFlushes);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    if (pending < 1 && !doneWaiting && flushes < 1)
        return TRUE;
    if (pending < 1)
    {
        MAIN_TRACE(Adapter, kVtTraceTxData, TRACE_LEVEL_INFORMATION, "%s: finished sends still on their way to NDIS",
                   Tag);
        // A chain left on the done list goes now; one another thread holds goes with that thread.
        MPUSB_FlushSendCompletions(Adapter);
        return FALSE;
    }
    MAIN_TRACE(Adapter, kVtTraceTxData, TRACE_LEVEL_INFORMATION, "%s: %d sends pending (lists %u/%u/%u)", Tag, pending,
               MPMAIN_CountList(&Adapter->PendingSendList, &Adapter->SendLock),
               MPMAIN_CountList(&Adapter->InFlightSendList, &Adapter->SendLock),
               MPMAIN_CountList(&Adapter->ThirdSendList, &Adapter->SendLock));
    return FALSE;
}

// Empties the parked-set slot and cancels the deferred network request timer, under the
// control-transaction lock the timer reads the slot under: the records are about to go back to
// the free list. Up to DISPATCH_LEVEL; takes the control-transaction lock.
namespace
{
void MAIN_ForgetParkedRequest(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    MPMAIN_CancelTimerLocked(Adapter, &Adapter->DeferredNetworkRequestTimer, &Adapter->DeferredNetworkReferenced);
    Adapter->ParkedRequest = NULL;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}
} // namespace

// Surprise removal: every OID record in use or parked goes back to the free list. Up to
// DISPATCH_LEVEL; takes the control-transaction lock, then the OID record lock.
void MPMAIN_AbortOidRequestRecords(_Inout_ MiniportAdapter* Adapter)
{
    MAIN_ForgetParkedRequest(Adapter);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    if (Adapter->OidRecordsInUse > 0)
    {
        // Their buffers go too: a record back on the free list owns nothing.
        LONG moved = MAIN_ReturnOidRecordsLocked(Adapter, &Adapter->OidRecordInUseList, TRUE, TRUE);
        moved += MAIN_ReturnOidRecordsLocked(Adapter, &Adapter->OidRecordParkedList, TRUE, TRUE);
        MAIN_LowerOidRecordsInUse(Adapter, moved);
    }
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
}

// After an internal PnP request: every OID record in use goes back to the free list. Up to
// DISPATCH_LEVEL; takes the control-transaction lock, then the OID record lock.
void MPMAIN_RecycleOidRequestRecords(_Inout_ MiniportAdapter* Adapter)
{
    MAIN_ForgetParkedRequest(Adapter);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    LONG moved = MAIN_ReturnOidRecordsLocked(Adapter, &Adapter->OidRecordInUseList, TRUE, FALSE);
    MAIN_LowerOidRecordsInUse(Adapter, moved);
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);
}

// Puts back on their free lists the buffers that nothing holds any more: halt has waited for the
// receives NDIS held and for the reads at the transport device, so the counts stay as the
// completions left them. PASSIVE_LEVEL; takes each pool's lock in turn.
void MPMAIN_DrainAllQueues(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ReceiveLock, &irql);
    ULONG receives = 0;
    while (!IsListEmpty(&Adapter->ReceiveIndicatedList))
    {
        InsertTailList(&Adapter->ReceiveFreeList, RemoveHeadList(&Adapter->ReceiveIndicatedList));
        InterlockedIncrement(&Adapter->ReceiveFreeCount);
        ++receives;
    }
    // Records that never got a read IRP were never handed over.
    for (PLIST_ENTRY link = Adapter->ReceiveReadList.Flink; link != &Adapter->ReceiveReadList;)
    {
        PLIST_ENTRY next = link->Flink;
        if (CONTAINING_RECORD(link, ReceiveRecord, Link)->ReadIrp == NULL)
        {
            RemoveEntryList(link);
            InsertTailList(&Adapter->ReceiveFreeList, link);
            InterlockedIncrement(&Adapter->ReceiveFreeCount);
            InterlockedDecrement(&Adapter->ReceiveReadsPosted);
            InterlockedDecrement(&Adapter->ReceiveRecordsOutstanding);
            ++receives;
        }
        link = next;
    }
    KeReleaseSpinLock(&Adapter->ReceiveLock, irql);

    MPMAIN_FlushSendQueues(Adapter);

    ULONG controlReads = 0;
    KeAcquireSpinLock(&Adapter->ControlReadLock, &irql);
    while (!IsListEmpty(&Adapter->ControlReadReadyList))
    {
        InsertTailList(&Adapter->ControlReadFreeList, RemoveHeadList(&Adapter->ControlReadReadyList));
        InterlockedDecrement(&Adapter->ControlReadsPosted);
        ++controlReads;
    }
    KeReleaseSpinLock(&Adapter->ControlReadLock, irql);

    MAIN_DrainControlQueues(Adapter);

    MAIN_ForgetParkedRequest(Adapter);
    KeAcquireSpinLock(&Adapter->OidRecordLock, &irql);
    LONG records = MAIN_ReturnOidRecordsLocked(Adapter, &Adapter->OidRecordInUseList, TRUE, TRUE);
    records += MAIN_ReturnOidRecordsLocked(Adapter, &Adapter->OidRecordParkedList, TRUE, TRUE);
    records += MAIN_ReturnOidRecordsLocked(Adapter, &Adapter->OidRecordFurtherList, TRUE, TRUE);
    MAIN_LowerOidRecordsInUse(Adapter, records);
    KeReleaseSpinLock(&Adapter->OidRecordLock, irql);

    MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION,
               "drained: %u receive records, %u control reads, %d OID records; left: %d indicated, %d reads, %d "
               "control reads, %d sends, %d OID records",
               receives, controlReads, records, (LONG)Adapter->ReceiveIndicationsOutstanding,
               (LONG)Adapter->ReceiveReadsPosted, (LONG)Adapter->ControlReadsPosted, (LONG)Adapter->PendingSendCount,
               (LONG)Adapter->OidRecordsInUse);
}

// Entries of a list, counted under its lock. Up to DISPATCH_LEVEL.
ULONG MPMAIN_CountList(_In_ PLIST_ENTRY List, _In_ PKSPIN_LOCK Lock)
{
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    for (PLIST_ENTRY link = List->Flink; link != List; link = link->Flink)
        ++count;
    KeReleaseSpinLock(Lock, irql);
    return count;
}

// TRUE when nothing of the adapter is outstanding. PASSIVE_LEVEL; takes the control-transaction
// lock.
BOOLEAN MPMAIN_IsAdapterIdle(_Inout_ MiniportAdapter* Adapter, _In_z_ PCSTR Tag)
{
    struct Outstanding
    {
        volatile LONG* Count;
        PCSTR What;
    };
    const Outstanding counts[] = {
        {&Adapter->ReceiveIndicationsOutstanding, "receives indicated"},
        {&Adapter->PendingSendCount, "sends pending"},
        {&Adapter->ControlReadsPosted, "control reads posted"},
        {&Adapter->OidRecordsInUse, "OID records in use"},
    };
    BOOLEAN idle = TRUE;
    for (const Outstanding& count : counts)
    {
        if (ReadAcquire(count.Count) > 0)
        {
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s: %d %s", Tag, (LONG)*count.Count,
                       count.What);
            idle = FALSE;
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    const BOOLEAN transaction = (BOOLEAN)!IsListEmpty(&Adapter->PendingControlTransactions);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    if (transaction)
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "%s: a control transaction is pending", Tag);
        idle = FALSE;
    }
    if (!idle)
        return FALSE;
    for (const Outstanding& count : counts)
        InterlockedExchange(count.Count, 0);
    return TRUE;
}

// The miniport's hex dump: lines of 16 bytes under a label, built in one pool buffer. Up to
// DISPATCH_LEVEL.
void MPMAIN_HexDump(_In_reads_bytes_(Length) const VOID* Buffer, _In_ ULONG Length, _In_ ULONG Limit,
                    _In_z_ PCSTR Label, _In_opt_ const MiniportAdapter* Adapter, _In_ ULONG TraceFlag,
                    _In_ UCHAR TraceLevel)
{
    if (Adapter != NULL && !MpTraceOn(Adapter))
        return;
    if (Buffer == NULL || !WppIsTraceEnabled(TraceFlag, TraceLevel))
        return;
    const ULONG shown = Length < Limit ? Length : Limit;
    ULONG size = shown * kHexDumpBytesPerByte + kHexDumpOverhead;
    if (size < kHexDumpMinimum)
        size = kHexDumpMinimum;
    PCHAR text = static_cast<PCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, size, kMpTagGeneral));
    if (text == NULL)
        return;
    static constexpr CHAR kDigits[] = "0123456789ABCDEF";
    const UCHAR* bytes = static_cast<const UCHAR*>(Buffer);
    MP_TRACE(Adapter, kMpFileMain, TraceFlag, TraceLevel, "--- %s: %u of %u bytes ---", Label, shown, Length);
    for (ULONG line = 0; line < shown; line += kHexDumpBytesPerLine)
    {
        ULONG at = 0;
        for (ULONG i = line; i < shown && i < line + kHexDumpBytesPerLine; ++i)
        {
            text[at++] = kDigits[bytes[i] >> 4];
            text[at++] = kDigits[bytes[i] & 0xF];
            text[at++] = ' ';
        }
        text[at] = '\0';
        MP_TRACE(Adapter, kMpFileMain, TraceFlag, TraceLevel, "%04x: %s", line, text);
    }
    ExFreePoolWithTag(text, kMpTagGeneral);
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
    // Changed with interlocked operations by the PnP and pause paths while the pump reads it.
    return (BOOLEAN)((ReadULongNoFence((const volatile ULONG*)&Adapter->StateFlags) & kMpStatePaused) != 0);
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

// ---------------------------------------------------------------------------------------------
// Device name

namespace
{

constexpr CHAR kDefaultDeviceName[] = "VELTRANE INC WWAN";
static_assert(sizeof(kDefaultDeviceName) <= kMpDeviceNameSize, "the default device name fits");

// TRUE when a name read as Length bytes has no character before its terminator. Any IRQL.
BOOLEAN MAIN_IsBlankName(_In_reads_bytes_(Length) const WCHAR* Name, _In_ ULONG Length)
{
    return (BOOLEAN)(Length < sizeof(WCHAR) || Name[0] == 0);
}

// Keeps the raw UTF-16 name and, when its ANSI form fits with its terminator, the ANSI name.
void MAIN_KeepDeviceName(_Inout_ MiniportAdapter* Adapter, _In_reads_bytes_(Length) const WCHAR* Name,
                         _In_ ULONG Length)
{
    RtlCopyMemory(Adapter->RawDeviceName, Name, Length);
    Adapter->RawDeviceNameLength = Length;

    UNICODE_STRING text;
    text.Buffer = const_cast<PWCH>(Name);
    text.Length = (USHORT)(Length & ~1u);
    while (text.Length >= sizeof(WCHAR) && Name[text.Length / sizeof(WCHAR) - 1] == 0)
        text.Length -= sizeof(WCHAR);
    text.MaximumLength = text.Length;

    ANSI_STRING ansi = {};
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &text, TRUE)))
        return;
    if (ansi.Length < kMpDeviceNameSize)
    {
        RtlCopyMemory(Adapter->DeviceName, ansi.Buffer, ansi.Length);
        Adapter->DeviceName[ansi.Length] = '\0';
    }
    else
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "device name of %u bytes kept only raw",
                   (ULONG)ansi.Length);
    }
    RtlFreeAnsiString(&ansi);
}

} // namespace

// The friendly name, else the device description, else the default name. PASSIVE_LEVEL.
NTSTATUS MPMAIN_ReadDeviceName(_Inout_ MiniportAdapter* Adapter)
{
    RtlCopyMemory(Adapter->DeviceName, kDefaultDeviceName, sizeof(kDefaultDeviceName));
    if (Adapter->PhysicalDevice == NULL)
        return STATUS_UNSUCCESSFUL;

    WCHAR name[kMpRawDeviceNameSize / sizeof(WCHAR)];
    ULONG returned = 0;
    NTSTATUS status =
        IoGetDeviceProperty(Adapter->PhysicalDevice, DevicePropertyFriendlyName, sizeof(name), name, &returned);
    if (!NT_SUCCESS(status) || MAIN_IsBlankName(name, returned))
    {
        // A friendly name too long for the buffer is the user's text: the description still names
        // the device.
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "friendly name not read: 0x%08x, %u bytes",
                   (ULONG)status, returned);
        returned = 0;
        status = IoGetDeviceProperty(Adapter->PhysicalDevice, DevicePropertyDeviceDescription, sizeof(name), name,
                                     &returned);
        if (!NT_SUCCESS(status) || MAIN_IsBlankName(name, returned))
        {
            // A nameless device still starts: the default name stands.
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING,
                       "device description not read: 0x%08x, %u bytes; named \"%s\"", (ULONG)status, returned,
                       Adapter->DeviceName);
            return STATUS_SUCCESS;
        }
    }
    MAIN_KeepDeviceName(Adapter, name, returned < sizeof(name) ? returned : sizeof(name));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// RPX bring-up

namespace
{

constexpr ULONG kBringUpWaitRounds = 400;
constexpr LONGLONG kBringUpWaitPoll = -300 * 10000LL; // 300 ms
// A mux sibling waits for its owner's negotiation as long as a second caller waits for a bring-up.
constexpr LONGLONG kSiblingFormatWait = -(LONGLONG)kBringUpWaitRounds * 300 * 10000LL;
constexpr USHORT kRpxDataSetIpFamily = 0x4D;
constexpr USHORT kRpxDataPacketServiceStatus = 0x22;
constexpr USHORT kRpxDataIpFamilyMajor = 1; // packet data 1.9: IP family and the second client
constexpr USHORT kRpxDataIpFamilyMinor = 9;
constexpr UCHAR kAdapterServices[] = {RpxServiceData, RpxServiceDevice, RpxServiceNetwork, RpxServiceSms,
                                      RpxServiceCard};

// Packet data 1.9 or later, each part compared on its own (2.0 does not count). Any IRQL.
BOOLEAN MAIN_IsDataServiceV19(_In_ const MiniportAdapter* Adapter)
{
    const MpServiceVersion& version = Adapter->ServiceVersion[RpxServiceData];
    return (BOOLEAN)(version.Major >= kRpxDataIpFamilyMajor && version.Minor >= kRpxDataIpFamilyMinor);
}

// The adapter negotiates for its physical device unless it is a mux interface of another one.
// Any IRQL; no lock.
BOOLEAN MAIN_OwnsPhysicalDevice(_In_ const MiniportAdapter* Adapter)
{
    if (Adapter->TransportDevice == NULL)
        return TRUE;
    const TransportDeviceExtension* ext = UsbExtension(Adapter->TransportDevice);
    return (BOOLEAN)(ext->Mux.MuxFlag == 0 || ext->Mux.InterfaceNumber == ext->Mux.BaseInterface);
}

// The owner's negotiated data format, as the sibling's own. Any IRQL; no lock (the owner's
// negotiation is over once its event is set).
void MAIN_CopyNegotiatedFormat(_Inout_ MiniportAdapter* Adapter, _In_ const MiniportAdapter* Owner)
{
    Adapter->QosHeaderGranted = Owner->QosHeaderGranted;
    Adapter->RawIpGranted = Owner->RawIpGranted;
    Adapter->RmuxGranted = Owner->RmuxGranted;
    Adapter->TlpUplinkGranted = Owner->TlpUplinkGranted;
    Adapter->NcmUplinkGranted = Owner->NcmUplinkGranted;
    Adapter->NcmDownlinkGranted = Owner->NcmDownlinkGranted;
    Adapter->TlpDownlinkGranted = Owner->TlpDownlinkGranted;
    Adapter->PerPacketSend = Owner->PerPacketSend;
    Adapter->NdpSignature = Owner->NdpSignature;
    Adapter->VTDriverTLPMaxPackets = Owner->VTDriverTLPMaxPackets;
    Adapter->VTDriverTLPSize = Owner->VTDriverTLPSize;
    Adapter->VTMPRMUXDLMinPadding = Owner->VTMPRMUXDLMinPadding;
}

// The data format: the owner of the physical device negotiates it, a mux sibling takes the
// owner's result. PASSIVE_LEVEL.
void MAIN_DataFormatStep(_Inout_ MiniportAdapter* Adapter)
{
    if (MAIN_OwnsPhysicalDevice(Adapter))
    {
        // Siblings must not copy the values of an earlier negotiation while this one runs.
        KeClearEvent(&Adapter->DataFormatNegotiatedEvent);
        NTSTATUS status = MPMAIN_NegotiateDataFormat(Adapter);
        if (!NT_SUCCESS(status))
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "data format not negotiated: 0x%08x",
                       (ULONG)status);
        USBMAIN_CopyAdapterDataModes(Adapter->TransportDevice);
        KeSetEvent(&Adapter->DataFormatNegotiatedEvent, IO_NO_INCREMENT, FALSE);
        return;
    }

    // The owner may still be initialising and not listed yet: look again every 300 ms, as long as
    // a second bring-up caller waits, holding nothing across the sleep.
    MiniportAdapter* owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    for (ULONG round = 0; owner == NULL && round < kBringUpWaitRounds && MpIsOperational(Adapter); ++round)
    {
        MPMAIN_Sleep(kBringUpWaitPoll);
        owner = MPUSB_ReferenceOwnerAdapter(Adapter);
    }
    if (owner == NULL || owner == Adapter)
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no owner adapter: data format not copied");
        if (owner != NULL)
            MPUSB_ReleaseOwnerAdapter(Adapter, owner);
        return;
    }
    LARGE_INTEGER wait;
    wait.QuadPart = kSiblingFormatWait;
    NTSTATUS waited = KeWaitForSingleObject(&owner->DataFormatNegotiatedEvent, Executive, KernelMode, FALSE, &wait);
    if (waited == STATUS_SUCCESS)
    {
        MAIN_CopyNegotiatedFormat(Adapter, owner);
        USBMAIN_CopyAdapterDataModes(Adapter->TransportDevice);
    }
    else
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "owner adapter %u did not negotiate a data format",
                   owner->AdapterNumber);
    }
    MPUSB_ReleaseOwnerAdapter(Adapter, owner);
}

// Steps 9.x of the bring-up: everything that needs all client ids. PASSIVE_LEVEL.
void MAIN_StartDataServices(_Inout_ MiniportAdapter* Adapter)
{
    NTSTATUS status = MPRPX_BindClientToDataPortSync(Adapter, &Adapter->ClientId[RpxServiceData], RpxServiceData,
                                                     kRpxDataBindPort);
    if (!NT_SUCCESS(status))
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "data port not bound: 0x%08x", (ULONG)status);

    if (!g_Mp.Ndis620Available)
        MPRPXCTL_SetInstanceAndMac(Adapter);

    if (Adapter->QosWanted || Adapter->RawIpWanted)
    {
        if (!Adapter->DataFormatServicePresent)
        {
            MPRPXCTL_SetDataFormat(Adapter, Adapter);
            USBMAIN_CopyAdapterDataModes(Adapter->TransportDevice);
        }
        USBMAIN_BuildIpModeHeader(Adapter->TransportDevice);
        if (Adapter->QosHeaderGranted)
        {
            MPQOS_StartClassifierThread(Adapter);
            MPQOS_StartControlThread(Adapter);
        }
    }

    // Uplink aggregation buffers; the adapter always sends in per-packet mode.
    MPUSB_AllocAggregationBuffers(Adapter);

    BOOLEAN v19 = MAIN_IsDataServiceV19(Adapter);
    if (v19)
        MPRPX_QueueRequest(Adapter, NULL, RpxServiceData, kRpxDataSetIpFamily, MPRPX_BuildDataIpFamilyV4Tlv, TRUE);
    MPRPX_SendDataRegisterIndications(Adapter, NULL, TRUE);
    MPV6_StartClientThread(Adapter);
    MPRPX_QueueRequest(Adapter, NULL, RpxServiceData, kRpxDataPacketServiceStatus, NULL, TRUE);
}

// The sequence itself, run by one caller at a time. FALSE when the device was removed.
// PASSIVE_LEVEL.
BOOLEAN MAIN_RunBringUp(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Attempts)
{
    const LONG forgets = ReadAcquire(&Adapter->RpxForgetCount);
    WriteULongNoFence(&Adapter->BringUpAttempts, Attempts); // waiters read it whole
    if (!MAIN_HoldsDataClient(Adapter))
    {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        {
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "bring-up skipped at IRQL %u",
                       (ULONG)KeGetCurrentIrql());
        }
        else
        {
            NTSTATUS status = MPRPXCTL_GetVersionInfo(Adapter, TRUE);
            if (status == NDIS_STATUS_ADAPTER_REMOVED)
            {
                MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "bring-up: device removed");
                return FALSE;
            }
            if (!NT_SUCCESS(status))
            {
                MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "bring-up: no version information: 0x%08x",
                           (ULONG)status);
            }
            else
            {
                WriteUCharRelease(&Adapter->VersionObtained, 1);
                if (Adapter->DataFormatServicePresent)
                    MAIN_DataFormatStep(Adapter);
                NTSTATUS clients = MPMAIN_AllocateAdapterClients(Adapter);
                MPMAIN_QueryDeviceIdentity(Adapter);
                if (NT_SUCCESS(clients))
                    MAIN_StartDataServices(Adapter);
            }
        }
    }
    if (ReadAcquire(&Adapter->RpxForgetCount) != forgets)
    {
        // A D3 forgot the RPX state while this ran: what it obtained may be ids the modem dropped
        // with DTR. The marks stay clear and the D0 after the D3 brings RPX up again.
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "bring-up overtaken by D3: its client ids dropped");
        MAIN_ForgetClientIds(Adapter);
        WriteUCharRelease(&Adapter->VersionObtained, 0);
        return TRUE;
    }
    WriteUCharRelease(&Adapter->RpxInitialised, 1);
    MPMAIN_AssignQueuedClientIds(Adapter);
    return TRUE;
}

} // namespace

// One caller runs the sequence; the others wait for its packet-data client id and run it
// themselves when the runner left without one. PASSIVE_LEVEL.
BOOLEAN MPMAIN_StartRpx(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Attempts)
{
    LONG callers = InterlockedIncrement(&Adapter->BringUpCounter);
    BOOLEAN run = (BOOLEAN)(callers == 1 && InterlockedCompareExchange(&Adapter->BringUpRunning, 1, 0) == 0);
    for (ULONG round = 0; !run && round < kBringUpWaitRounds; ++round)
    {
        if (MAIN_HoldsDataClient(Adapter) || !MpIsOperational(Adapter))
            break;
        MPMAIN_Sleep(kBringUpWaitPoll);
        if (!MAIN_HoldsDataClient(Adapter) &&
            InterlockedCompareExchange(&Adapter->BringUpRunning, 1, 0) == 0)
            run = TRUE;
    }
    BOOLEAN result;
    if (run)
    {
        result = MAIN_RunBringUp(Adapter, Attempts);
        InterlockedExchange(&Adapter->BringUpRunning, 0);
    }
    else
    {
        result = MAIN_HoldsDataClient(Adapter);
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "bring-up of another caller: %s",
                   result ? "packet-data client id held" : "gave up without a packet-data client id");
    }
    InterlockedDecrement(&Adapter->BringUpCounter);
    return result;
}

// Client ids of the adapter's services; an id already held counts as obtained. PASSIVE_LEVEL.
NTSTATUS MPMAIN_AllocateAdapterClients(_Inout_ MiniportAdapter* Adapter)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < RTL_NUMBER_OF(kAdapterServices); ++i)
    {
        UCHAR service = kAdapterServices[i];
        if (ReadUCharNoFence(&Adapter->ClientId[service]) != 0)
            continue;
        status = MPRPXCTL_AllocateClientId(Adapter, service, Adapter);
        if (NT_SUCCESS(status) && ReadUCharNoFence(&Adapter->ClientId[service]) == 0)
            status = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status))
        {
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no client id of service 0x%02x: 0x%08x",
                       (ULONG)service, (ULONG)status);
            break;
        }
    }
    if (NT_SUCCESS(status))
        return status;

    if (Adapter->TransportDevice != NULL)
    {
        USBREQ_ClearDtr(Adapter->TransportDevice);
        USBREQ_SetDtr(Adapter->TransportDevice);
    }
    MAIN_ForgetClientIds(Adapter);
    return status;
}

// Negotiates the data format, falling back from RMUX to NCM/MBIM to TLP as the modem refuses
// them. PASSIVE_LEVEL.
NTSTATUS MPMAIN_NegotiateDataFormat(_Inout_ MiniportAdapter* Adapter)
{
    NTSTATUS status = MPRPXCTL_AllocateClientId(Adapter, RpxServiceDataFormat, Adapter);
    if (NT_SUCCESS(status) && ReadUCharNoFence(&Adapter->ClientId[RpxServiceDataFormat]) == 0)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        return status;

    MPRPX_SetDataFormatSync(Adapter);
    if (Adapter->VTMPEnableRMUXV1 != 0 && !Adapter->RmuxGranted && Adapter->VTMPEnableMBIMUL != 0)
    {
        Adapter->VTMPEnableRMUXV1 = 0;
        MPRPX_SetDataFormatSync(Adapter);
    }
    if (!Adapter->RmuxGranted)
    {
        BOOLEAN again = FALSE;
        if (Adapter->VTMPEnableMBIMUL == 0)
        {
            if (Adapter->VTMPEnableMBIMDL == 0)
                again = TRUE;
        }
        else if (!Adapter->NcmUplinkGranted && Adapter->VTMPEnableTLP != 0)
        {
            Adapter->VTMPEnableMBIMUL = 0;
            again = TRUE;
        }
        if (Adapter->VTMPEnableMBIMDL != 0 && !Adapter->NcmDownlinkGranted && Adapter->VTMPEnableDLTLP != 0)
        {
            Adapter->VTMPEnableMBIMDL = 0;
            again = TRUE;
        }
        if (again)
            MPRPX_SetDataFormatSync(Adapter);
    }
    if (Adapter->RmuxGranted && Adapter->VTMPDisableRMUXFC == 0)
        MPRPX_SendDataFormat2BSync(Adapter);

    // The data-format service's own id, whatever was asked for since.
    MPRPXCTL_ReleaseClientId(Adapter, RpxServiceDataFormat, Adapter);
    return STATUS_SUCCESS;
}

// Identity chain and device information block. PASSIVE_LEVEL.
NTSTATUS MPMAIN_QueryDeviceIdentity(_Inout_ MiniportAdapter* Adapter)
{
    if (ReadUCharNoFence(&Adapter->ClientId[RpxServiceDevice]) == 0)
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "device identity: no device-management client id");
        return STATUS_UNSUCCESSFUL;
    }
    MPRPX_QueryDeviceIdentity(Adapter);
    MPRPX_BuildDeviceInfoBlock(Adapter);
    return STATUS_SUCCESS;
}

// Moves the messages waiting for a client id to the control send queue. Up to DISPATCH_LEVEL;
// takes the client-id lock.
BOOLEAN MPMAIN_AssignQueuedClientIds(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
    while (!IsListEmpty(&Adapter->ClientIdWaitQueue))
    {
        ControlSendItem* item = CONTAINING_RECORD(RemoveHeadList(&Adapter->ClientIdWaitQueue), ControlSendItem, Link);
        if (item->Length > kRpxEnvelopeClientId)
        {
            UCHAR service = item->Message[kRpxEnvelopeService];
            if (service != 0 && item->Message[kRpxEnvelopeClientId] == 0)
            {
                item->Message[kRpxEnvelopeClientId] = ReadUCharNoFence(&Adapter->ClientId[service]);
                if (ReadUCharNoFence(&Adapter->ClientId[service]) == 0)
                    MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING,
                               "queued message of service 0x%02x goes without a client id", (ULONG)service);
            }
        }
        InsertTailList(&Adapter->ControlSendQueue, &item->Link);
    }
    KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);
    MPMAIN_KickPump(Adapter);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Adapter worker thread
//
// One system thread per adapter owns the slow work: RPX re-initialisation, the uplink drain, the
// connect and link-down sequences, MTU notifications and user flow control. Everything else only
// sets one of its events.

// Routines of the IP configuration, QoS, packet-data, client delivery, second data session and
// transport hand-over modules that the worker and the link-down path call.
NTSTATUS MPIP_ClearNameServer(_In_ MiniportAdapter* Adapter, _In_ ULONG Family);
NTSTATUS MPIP_WriteNameServers(_In_ MiniportAdapter* Adapter);
void MPIP_ApplyIpSettings(_In_ MiniportAdapter* Adapter);
void MPIP_RemoveIpSettings(_In_ MiniportAdapter* Adapter);
void MPQOS_FlushAllFlows(_In_ MiniportAdapter* Adapter);
void MPQOS_SetQosEnabled(_In_ MiniportAdapter* Adapter, _In_ UCHAR Value);
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);
NTSTATUS MPRPX_GetRuntimeSettingsSync(_In_ MiniportAdapter* Adapter, _In_ PVOID SessionOwner);
USHORT MPRPX_BuildSmsStoreSizeTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                  _Inout_ PUCHAR Message);
void MPMAIN_ClearTrafficCounters(_Inout_ MiniportAdapter* Adapter);

namespace
{

constexpr LONGLONG kWorkerTick = -500 * 10000LL;            // 0.5 s
constexpr LONGLONG kConnectPoll = -50 * 10000LL;            // 50 ms while RPX is not up
constexpr LONGLONG kDataPathSettle = -5 * 10000LL;          // 5 ms after the data path is on
constexpr LONGLONG kReconnectBounce = -500 * 10000LL;       // 0.5 s between link down and up
constexpr LONGLONG kReconnectThreshold = 100000000LL;       // 10 s in 100 ns units
constexpr LONGLONG kWorkerStopPoll = -300 * 10000LL;        // 300 ms
constexpr ULONG kWorkerBringUpAttempts = 40;
constexpr ULONG kRetryFirstTicks = 10;                      // 5 s before a failed bring-up is retried
constexpr ULONG kRetryMostTicks = 120;                      // at most 60 s between retries
constexpr ULONG kTimerResolution1ms = 10000;                // 100 ns units
constexpr ULONG kDefaultMtu = 1500;
constexpr ULONG kFamilyV4 = 4;
constexpr ULONG kFamilyV6 = 6;
constexpr UCHAR kWdmMajor6 = 6;
constexpr UCHAR kWdmMinor0 = 0;
constexpr UCHAR kRmuxHoldTransmission = 1;
constexpr UCHAR kRmuxReleaseTransmission = 2;
constexpr UCHAR kPacketServiceDisconnected = 1;
constexpr USHORT kDataChannelRates = 0x23;
constexpr USHORT kDataBearerTechnology = 0x37;
constexpr ULONG kContextActivated = 1;
constexpr ULONG kContextDeactivated = 3;
constexpr ULONG kDataCallUp = 1;   // DataCallUp after a successful start
constexpr ULONG kDataCallDown = 2; // after a stop, a disconnect or a reset
constexpr ULONG kLinkAutoNegotiated =
    NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED | NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED;
static_assert(sizeof(KWAIT_BLOCK) * MpWorkerEventCount <= kMpWorkerWaitBlockSize, "room for 13 wait blocks");
static_assert(sizeof(NDIS_WWAN_CONTEXT_STATE) == 24, "NDIS_WWAN_CONTEXT_STATE is 24 bytes");
static_assert(sizeof(NDIS_LINK_STATE) == 40, "NDIS_LINK_STATE is 40 bytes");

LONGLONG WORKER_Now()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// A link state with both speeds and the negotiation flags given.
NDIS_LINK_STATE WORKER_LinkState(_In_ NDIS_MEDIA_CONNECT_STATE State, _In_ ULONG64 Speed, _In_ ULONG AutoNegotiation)
{
    NDIS_LINK_STATE link = {};
    link.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    link.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    link.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    link.MediaConnectState = State;
    link.MediaDuplexState = MediaDuplexStateUnknown;
    link.XmitLinkSpeed = Speed;
    link.RcvLinkSpeed = Speed;
    link.PauseFunctions = NdisPauseFunctionsUnknown;
    link.AutoNegotiationFlags = AutoNegotiation;
    return link;
}

void WORKER_IndicateLink(_In_ MiniportAdapter* Adapter, _In_ NDIS_MEDIA_CONNECT_STATE State, _In_ ULONG64 Speed,
                         _In_ ULONG AutoNegotiation)
{
    NDIS_LINK_STATE link = WORKER_LinkState(State, Speed, AutoNegotiation);
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_LINK_STATE, &link, sizeof(link));
}

// Ends the worker before it started: its starter learns Status once the started event is set.
// The creation handle is the starter's and is left alone.
DECLSPEC_NORETURN void WORKER_FailStart(_In_ MiniportAdapter* Adapter, _In_ NTSTATUS Status)
{
    Adapter->WorkerStartStatus = Status;
    KeSetEvent(&Adapter->WorkerStartedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(Status);
}

// The connect path of slots 4 and 7, RPX being up. PASSIVE_LEVEL (the worker); takes the
// control-transaction lock for the count and the indications.
void WORKER_Connect(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->RawIpGranted)
    {
        if (ReadULongNoFence(&Adapter->Ipv4Up) == 0)
            MPIP_ClearNameServer(Adapter, kFamilyV4);
        if (ReadULongNoFence(&Adapter->Ipv6Up) == 0)
            MPIP_ClearNameServer(Adapter, kFamilyV6);

        // Each family stands on its own read: a failed one is zeroed and only the families read
        // go on to the DNS servers, addresses and routes.
        BOOLEAN readMade = FALSE;
        BOOLEAN readGood = FALSE;
        if (ReadULongNoFence(&Adapter->Ipv4Up) != 0)
        {
            readMade = TRUE;
            if (NT_SUCCESS(MPRPX_GetRuntimeSettingsSync(Adapter, Adapter)))
                readGood = TRUE;
            else
            {
                MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "connect: IPv4 runtime settings not read");
                RtlZeroMemory(&Adapter->Ipv4, sizeof(Adapter->Ipv4));
            }
        }
        else
            RtlZeroMemory(&Adapter->Ipv4, sizeof(Adapter->Ipv4));
        if (MPMAIN_IsDataServiceV19(Adapter) && Adapter->SecondClientRecord != NULL)
        {
            if (ReadULongNoFence(&Adapter->Ipv6Up) != 0)
            {
                readMade = TRUE;
                if (NT_SUCCESS(MPRPX_GetRuntimeSettingsSync(Adapter, Adapter->SecondClientRecord)))
                    readGood = TRUE;
                else
                {
                    MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR,
                               "connect: IPv6 runtime settings not read");
                    RtlZeroMemory(&Adapter->Ipv6, sizeof(Adapter->Ipv6));
                }
            }
            else
                RtlZeroMemory(&Adapter->Ipv6, sizeof(Adapter->Ipv6));
        }
        USBMAIN_BuildIpModeHeader(Adapter->TransportDevice);
        if (readMade && !readGood)
        {
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "connect abandoned: no runtime settings");
            return;
        }
    }
    MPIP_WriteNameServers(Adapter);

    if (IoIsWdmVersionAvailable(kWdmMajor6, kWdmMinor0))
    {
        if (InterlockedExchange(&Adapter->Disconnected, 0) != 0)
            Adapter->LastConnectTime.QuadPart = WORKER_Now();
        else if (WORKER_Now() - Adapter->LastConnectTime.QuadPart >= kReconnectThreshold)
        {
            // A connect on a link up for a while: the stack sees it go down and come up again.
            WORKER_IndicateLink(Adapter, MediaConnectStateDisconnected, NDIS_LINK_SPEED_UNKNOWN, 0);
            MPMAIN_Sleep(kReconnectBounce);
            Adapter->LastConnectTime.QuadPart = WORKER_Now();
        }
    }
    else
        InterlockedExchange(&Adapter->Disconnected, 0);

    MPMAIN_KickPump(Adapter);
    MiniportAdapter* owner = MPUSB_GetOwnerAdapter(Adapter);
    if (owner != NULL)
        USBMAIN_SetDataPath(owner->TransportDevice, TRUE);
    else
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "connect: no owner adapter: data path left off");
    MPMAIN_Sleep(kDataPathSettle);

    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    Adapter->ConnectedCount++;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    if (Adapter->VTDriverDisableTimerResolution == 0)
        MPMAIN_SetTimerResolution(Adapter, TRUE);

    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    Adapter->MediaState = kMpMediaConnected;
    MPMAIN_IndicateContextState(Adapter, kContextActivated);
    WORKER_IndicateLink(Adapter, MediaConnectStateConnected, Adapter->MaxRcvRate, kLinkAutoNegotiated);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);

    MPRPX_QueueRequest(Adapter, NULL, RpxServiceData, kDataChannelRates, NULL, 1);
    MPRPX_QueueRequest(Adapter, NULL, RpxServiceData, kDataBearerTechnology, NULL, 1);
    MPIP_ApplyIpSettings(Adapter);
}

// Slot 4 or 7 fired. Before RPX is up the connect stays pending and the worker looks again every
// 50 ms, serving its other events meanwhile. PASSIVE_LEVEL (the worker).
void WORKER_ConnectEvent(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Slot)
{
    WriteUCharNoFence(&Adapter->ConnectPending, 1);
    KeClearEvent(&Adapter->WorkerEvents[Slot]);
    if (!ReadUCharAcquire(&Adapter->RpxInitialised))
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "connect waits for RPX");
        return;
    }
    WriteUCharNoFence(&Adapter->ConnectPending, 0);
    WORKER_Connect(Adapter);
}

// Lowers the re-synchronisation count by one unless it is 0. Any IRQL.
void WORKER_LowerResync(_Inout_ MiniportAdapter* Adapter)
{
    LONG seen = Adapter->ReinitRequestCount;
    while (seen > 0)
    {
        LONG before = InterlockedCompareExchange(&Adapter->ReinitRequestCount, seen - 1, seen);
        if (before == seen)
            return;
        seen = before;
    }
}

// The half-second tick: re-synchronisation, a retry of a bring-up that left no packet-data client
// id, and the kick of waiting sends. PASSIVE_LEVEL (the worker).
void WORKER_Tick(_Inout_ MiniportAdapter* Adapter)
{
    if (!MpIsOperational(Adapter))
        return;
    BOOLEAN haveClient = MAIN_HoldsDataClient(Adapter);
    if (haveClient && Adapter->ReinitRequestCount > 0)
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "re-synchronisation");
        MPMAIN_ResetRpxState(Adapter);
        KeSetEvent(&Adapter->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);
        WORKER_LowerResync(Adapter);
    }
    else if (haveClient)
        Adapter->BringUpRetryDelay = 0;
    else if ((ReadAcquire(&Adapter->StateFlags) & kMpStateInitialised) != 0 &&
             ReadNoFence(&Adapter->BringUpRunning) == 0)
    {
        // The modem dropped the client ids, or the bring-up gave up: try again, less often each
        // time it fails.
        if (Adapter->BringUpRetryDelay == 0)
        {
            Adapter->BringUpRetryDelay = kRetryFirstTicks;
            Adapter->BringUpRetryTicks = kRetryFirstTicks;
        }
        else if (Adapter->BringUpRetryTicks > 0)
            Adapter->BringUpRetryTicks--;
        if (Adapter->BringUpRetryTicks == 0)
        {
            ULONG delay = Adapter->BringUpRetryDelay * 2;
            Adapter->BringUpRetryDelay = delay > kRetryMostTicks ? kRetryMostTicks : delay;
            Adapter->BringUpRetryTicks = Adapter->BringUpRetryDelay;
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "no packet-data client id: bring-up again");
            KeSetEvent(&Adapter->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);
        }
    }

    if (Adapter->ConnectPending && MAIN_HoldsDataClient(Adapter))
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    BOOLEAN waiting = (BOOLEAN)!IsListEmpty(&Adapter->PendingSendList);
    KeReleaseSpinLock(&Adapter->SendLock, irql);
    if (waiting)
        KeSetEvent(&Adapter->WorkerEvents[MpWorkerTxKick], IO_NO_INCREMENT, FALSE);
}

// User flow control: the transport device sends the RMUX command, then the mark follows under the
// control-transaction lock, which a link down takes to clear it. PASSIVE_LEVEL (the worker).
void WORKER_UserFlow(_Inout_ MiniportAdapter* Adapter, _In_ UCHAR Command, _In_ UCHAR Mark)
{
    if (!USBMAIN_SendRmuxCommand(Adapter->TransportDevice, 0, Command, NULL))
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "RMUX flow-control command %u not sent", Command);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    Adapter->UserFlowControl = Mark;
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
}

// The work of one signalled slot; FALSE for the exit slot. PASSIVE_LEVEL (the worker).
BOOLEAN WORKER_Serve(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Slot)
{
    PKEVENT event = &Adapter->WorkerEvents[Slot];
    switch (Slot)
    {
    case MpWorkerRpxReinit:
        KeClearEvent(event);
        // Received messages stay with the pump thread: it is kicked rather than run here.
        MPMAIN_KickPump(Adapter);
        // A request left over from before a D3 would talk to a sleeping device (for up to 40 tries
        // of the version exchange) and hold client ids the modem drops with DTR; the D0 that ends
        // the D3 sets the event again.
        if (ReadULongNoFence(&Adapter->ReportedDevicePowerState) == kDeviceD3)
        {
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "RPX bring-up waits for D0");
            break;
        }
        MPMAIN_StartRpx(Adapter, kWorkerBringUpAttempts);
        break;
    case MpWorkerExit:
        KeClearEvent(event);
        return FALSE;
    case MpWorkerTxFlush:
        KeClearEvent(event);
        MPUSB_AggregatePacket(Adapter, 0, 0, NULL);
        break;
    case MpWorkerTxKick:
        KeClearEvent(event);
        // With the QoS header the classifier takes the sends; while it does not run (it never
        // started, or ended) the drain serves them with QoS flow id 0, so no send is stranded.
        if (!MPQOS_KickClassifier(Adapter))
            MPUSB_DrainToAggregate(Adapter);
        break;
    case MpWorkerConnectV4:
    case MpWorkerConnectV6:
        WORKER_ConnectEvent(Adapter, Slot);
        break;
    case MpWorkerDisconnect:
        KeClearEvent(event);
        MPMAIN_IndicateLinkDown(Adapter, TRUE);
        break;
    case MpWorkerHousekeeping:
        KeClearEvent(event);
        MPIOC_ReleaseOrphanClients(Adapter);
        break;
    case MpWorkerMtuV4:
        KeClearEvent(event);
        MPIOC_NotifyMtuChange(Adapter, kFamilyV4, ReadULongNoFence(&Adapter->Ipv4Mtu));
        break;
    case MpWorkerMtuV6:
        KeClearEvent(event);
        MPIOC_NotifyMtuChange(Adapter, kFamilyV6, ReadULongNoFence(&Adapter->Ipv6Mtu));
        break;
    case MpWorkerUserFlowOff:
        KeClearEvent(event);
        WORKER_UserFlow(Adapter, kRmuxHoldTransmission, 1);
        break;
    case MpWorkerUserFlowOn:
        KeClearEvent(event);
        WORKER_UserFlow(Adapter, kRmuxReleaseTransmission, 0);
        break;
    default: // the reserved RMUX command slot: nothing to do
        KeClearEvent(event);
        break;
    }
    return TRUE;
}

} // namespace

// The worker thread: starts the pump, then serves its events with a half-second tick until
// WorkerExitEvent. PASSIVE_LEVEL.
void MPMAIN_WorkerThread(_In_ PVOID StartContext)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(StartContext);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        WORKER_FailStart(adapter, STATUS_UNSUCCESSFUL);
    PKWAIT_BLOCK waitBlocks =
        static_cast<PKWAIT_BLOCK>(ExAllocatePoolWithTag(g_Mp.PoolType, kMpWorkerWaitBlockSize, kMpTagGeneral));
    if (waitBlocks == NULL)
    {
        MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "worker: no memory for its wait blocks");
        WORKER_FailStart(adapter, STATUS_NO_MEMORY);
    }
    NTSTATUS status = MPWORK_StartPumpThread(adapter);
    if (!NT_SUCCESS(status))
    {
        MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "worker: pump not started: 0x%08x", (ULONG)status);
        ExFreePoolWithTag(waitBlocks, kMpTagGeneral);
        WORKER_FailStart(adapter, STATUS_UNSUCCESSFUL);
    }
    adapter->WorkerWaitBlocks = waitBlocks;
    KeClearEvent(&adapter->WorkerEvents[MpWorkerExit]);
    KeClearEvent(&adapter->WorkerGoneEvent);
    KeClearEvent(&adapter->WorkerEvents[MpWorkerTxKick]);
    KeClearEvent(&adapter->WorkerEvents[MpWorkerTxFlush]);
    adapter->WorkerStartStatus = STATUS_SUCCESS;
    KeSetEvent(&adapter->WorkerStartedEvent, IO_NO_INCREMENT, FALSE);

    // The tick keeps its own deadline, so a stream of events does not hold it off.
    LONGLONG nextTick = WORKER_Now() - kWorkerTick;
    for (;;)
    {
        LONGLONG untilTick = nextTick - WORKER_Now();
        if (untilTick < 0)
            untilTick = 0;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -untilTick;
        if (adapter->ConnectPending && timeout.QuadPart < kConnectPoll)
            timeout.QuadPart = kConnectPoll;
        status = KeWaitForMultipleObjects(MpWorkerEventCount, adapter->WorkerWaitArray, WaitAny, Executive, KernelMode,
                                          FALSE, &timeout, waitBlocks);
        if (status == STATUS_TIMEOUT)
        {
            if (adapter->ConnectPending && ReadUCharAcquire(&adapter->RpxInitialised))
            {
                WriteUCharNoFence(&adapter->ConnectPending, 0);
                WORKER_Connect(adapter);
            }
            if (WORKER_Now() >= nextTick)
            {
                nextTick = WORKER_Now() - kWorkerTick;
                WORKER_Tick(adapter);
            }
            continue;
        }
        ULONG slot = (ULONG)(status - STATUS_WAIT_0);
        if (slot >= MpWorkerEventCount)
        {
            MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "worker wait returned 0x%08x", (ULONG)status);
            continue;
        }
        if (!WORKER_Serve(adapter, slot))
            break;
    }

    adapter->WorkerWaitBlocks = NULL;
    ExFreePoolWithTag(waitBlocks, kMpTagGeneral);
    MPUSB_DrainToAggregate(adapter);
    MAIN_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "worker ends");
    KeSetEvent(&adapter->WorkerGoneEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Creates the worker and waits until it started (or gave up). PASSIVE_LEVEL only.
NTSTATUS MPMAIN_StartWorkerThread(_Inout_ MiniportAdapter* Adapter)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (Adapter->WorkerThreadHandle != NULL || Adapter->WorkerThread != NULL)
        return STATUS_SUCCESS;

    KeClearEvent(&Adapter->WorkerStartedEvent);
    Adapter->WorkerStartStatus = STATUS_SUCCESS;
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, MPMAIN_WorkerThread, Adapter);
    if (!NT_SUCCESS(status) || handle == NULL)
    {
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "worker not created: 0x%08x", (ULONG)status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    Adapter->WorkerThreadHandle = handle;
    KeWaitForSingleObject(&Adapter->WorkerStartedEvent, Executive, KernelMode, FALSE, NULL);

    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status))
    {
        // The handle stays: the stop waits for the worker-gone event and closes it then.
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "worker not referenced: 0x%08x", (ULONG)status);
        return status;
    }
    Adapter->WorkerThread = static_cast<PKTHREAD>(object);
    ZwClose(handle);
    Adapter->WorkerThreadHandle = NULL;

    // A worker that gave up is joined now, so a later start can try again.
    if (!NT_SUCCESS(Adapter->WorkerStartStatus))
    {
        status = Adapter->WorkerStartStatus;
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_CRITICAL, "worker did not start: 0x%08x", (ULONG)status);
        KeWaitForSingleObject(Adapter->WorkerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Adapter->WorkerThread);
        Adapter->WorkerThread = NULL;
    }
    return status;
}

// Ends the worker, then the pump; a concurrent caller polls until the worker is gone.
// PASSIVE_LEVEL only.
NTSTATUS MPMAIN_StopWorkerThread(_Inout_ MiniportAdapter* Adapter)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (InterlockedIncrement(&Adapter->WorkerStopCount) > 1)
    {
        while (ReadPointerNoFence((PVOID volatile*)&Adapter->WorkerThreadHandle) != NULL ||
               ReadPointerNoFence((PVOID volatile*)&Adapter->WorkerThread) != NULL)
            MPMAIN_Sleep(kWorkerStopPoll);
        InterlockedDecrement(&Adapter->WorkerStopCount);
        return STATUS_SUCCESS;
    }
    if (Adapter->WorkerThreadHandle == NULL && Adapter->WorkerThread == NULL)
    {
        InterlockedDecrement(&Adapter->WorkerStopCount);
        return STATUS_SUCCESS;
    }

    KeClearEvent(&Adapter->WorkerGoneEvent);
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerExit], IO_NO_INCREMENT, FALSE);
    if (Adapter->WorkerThread != NULL)
    {
        KeWaitForSingleObject(Adapter->WorkerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Adapter->WorkerThread);
    }
    else
        KeWaitForSingleObject(&Adapter->WorkerGoneEvent, Executive, KernelMode, FALSE, NULL);
    if (Adapter->WorkerThreadHandle != NULL)
        ZwClose(Adapter->WorkerThreadHandle);
    InterlockedExchangePointer((PVOID volatile*)&Adapter->WorkerThreadHandle, NULL);
    InterlockedExchangePointer((PVOID volatile*)&Adapter->WorkerThread, NULL);
    NTSTATUS status = MPWORK_StopPumpThread(Adapter);
    MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "worker stopped");
    InterlockedDecrement(&Adapter->WorkerStopCount);
    return status;
}

// Link down of one session, or of all with Force. Up to DISPATCH_LEVEL; takes the
// control-transaction lock.
void MPMAIN_IndicateLinkDown(_Inout_ MiniportAdapter* Adapter, _In_ BOOLEAN Force)
{
    BOOLEAN down = FALSE;
    BOOLEAN broughtDown = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    if (Force)
    {
        broughtDown = (BOOLEAN)(Adapter->ConnectedCount != 0);
        Adapter->ConnectedCount = 0;
        down = TRUE;
    }
    else if (Adapter->ConnectedCount > 0)
    {
        Adapter->ConnectedCount--;
        broughtDown = (BOOLEAN)(Adapter->ConnectedCount == 0);
        down = broughtDown;
    }
    else
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "link down: no session was up");
    if (down)
    {
        InterlockedExchange(&Adapter->Disconnected, 1);
        Adapter->MediaState = kMpMediaDisconnected;
        WORKER_IndicateLink(Adapter, MediaConnectStateDisconnected, NDIS_LINK_SPEED_UNKNOWN, 0);
        Adapter->UserFlowControl = 0;
        Adapter->DeviceFlowControl = 0;
    }
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);

    if (down)
    {
        if (irql < DISPATCH_LEVEL)
            MPIP_RemoveIpSettings(Adapter);
        else
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "link down at DISPATCH_LEVEL: IP settings kept");
    }
    if (broughtDown && irql < DISPATCH_LEVEL && Adapter->VTDriverDisableTimerResolution == 0)
        MPMAIN_SetTimerResolution(Adapter, FALSE);
    WriteULongNoFence(&Adapter->Ipv4Mtu, kDefaultMtu);
    WriteULongNoFence(&Adapter->Ipv6Mtu, kDefaultMtu);
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerMtuV4], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Adapter->WorkerEvents[MpWorkerMtuV6], IO_NO_INCREMENT, FALSE);
}

// Forgets the RPX state: sessions down, client ids forgotten, the session threads stopped.
// PASSIVE_LEVEL; takes the control-transaction, control-queue and adapter list locks in turn.
void MPMAIN_ResetRpxState(_Inout_ MiniportAdapter* Adapter)
{
    if (ReadNoFence(&Adapter->Disconnected) == 0)
    {
        Adapter->SessionValue3 = 0;
        WriteULongNoFence(&Adapter->Ipv4Up, 0);
        WriteULongNoFence(&Adapter->Ipv6Up, 0);
        Adapter->SessionValue1 = 0;
        Adapter->SessionValue2 = 0;
        MPMAIN_IndicateLinkDown(Adapter, TRUE);
        MPRPX_BroadcastPacketServiceStatus(Adapter, kPacketServiceDisconnected, 0);
        MPQOS_FlushAllFlows(Adapter);
        MPQOS_SetQosEnabled(Adapter, 1);
        MPMAIN_ClearTrafficCounters(Adapter);
        MiniportAdapter* owner = NULL;
        if (MPUSB_FindOwnerAdapter(Adapter, &owner) && owner != NULL)
            USBMAIN_SetDataPath(owner->TransportDevice, FALSE);
    }
    // The modem has forgotten the data call with its client ids: a call the driver still counted
    // as up would answer the next activation "activated" without starting a session, and the
    // system would never learn that its context ended.
    if (InterlockedCompareExchange((LONG*)&Adapter->DataCallUp, kDataCallDown, kDataCallUp) == kDataCallUp)
    {
        Adapter->Ipv4DataHandle = 0;
        Adapter->Ipv6DataHandle = 0;
        MPMAIN_IndicateContextState(Adapter, kContextDeactivated);
    }
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlQueueLock, &irql);
    MAIN_ForgetClientIdsLocked(Adapter);
    for (ULONG i = 0; i < kMpServiceSlots; i++)
        InterlockedExchange(&Adapter->OutstandingRequests[i], 0);
    KeReleaseSpinLock(&Adapter->ControlQueueLock, irql);
    // The second data-session client's id is forgotten with the others: released on its way out,
    // the stale number could take the id away from a client the modem has given it to since.
    // The client publishes and withdraws its record under the adapter list lock.
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    ControlRecord* second = static_cast<ControlRecord*>(Adapter->SecondClientRecord);
    if (second != NULL)
        WriteUCharNoFence(&second->ClientId, 0); // record lookups read it whole
    Adapter->SecondClientId = 0;
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    // The QoS control client's two ids are forgotten the same way.
    MPQOS_ForgetClientIds(Adapter);
    // The user-mode clients' ids are as stale, and get the same care.
    MPIOC_ForgetClientIds(Adapter);
    MPQOS_StopControlThread(Adapter);
    MPQOS_StopThreads(Adapter);
    MPV6_StopClientThread(Adapter);
}

// One driver-wide mark decides whether the 1 ms resolution is asked for or given back.
// PASSIVE_LEVEL.
void MPMAIN_SetTimerResolution(_In_ MiniportAdapter* Adapter, _In_ BOOLEAN Raise)
{
    if (Raise)
    {
        if (InterlockedCompareExchange(&g_Mp.TimerResolutionMark, 1, 0) == 0)
        {
            ExSetTimerResolution(kTimerResolution1ms, TRUE);
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "timer resolution 1 ms");
        }
    }
    else if (InterlockedCompareExchange(&g_Mp.TimerResolutionMark, 0, 1) == 1)
    {
        ExSetTimerResolution(0, FALSE);
        MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "timer resolution restored");
    }
}

// ---------------------------------------------------------------------------------------------
// Adapter NDIS timers
//
// The control plane decides when a timer is armed; its routine runs here at DISPATCH_LEVEL and
// only queues RPX requests, sets events or indicates status. An armed timer holds one
// remove-lock reference (tagged with the timer) and one count in TimerReferences; the routine
// gives both back when it does not re-arm, a cancel that removed the expiry gives them back too.

namespace
{

constexpr USHORT kNetSignalStrength = 0x20;
constexpr USHORT kNetServingSystem = 0x24;
constexpr USHORT kNetSystemInformation = 0x4D;
constexpr USHORT kDevImsi = 0x43;
constexpr USHORT kSmsSmscAddress = 0x34;
constexpr USHORT kSmsStoreMaxSize = 0x36;

// Takes back a routine's references once the control-transaction lock is dropped: the remove lock
// goes last, as the adapter may be freed once it is released.
void TIMER_Finish(_Inout_ MiniportAdapter* Adapter, _In_ PNDIS_TIMER Timer, _In_ BOOLEAN Held)
{
    if (Held)
        IoReleaseRemoveLock(Adapter->RemoveLockPointer, Timer);
}

// Clears *Referenced and the timer count; the remove lock is the caller's to release.
// Control-transaction lock held.
BOOLEAN TIMER_DropLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PUCHAR Referenced)
{
    if (*Referenced == 0)
        return FALSE;
    *Referenced = 0;
    InterlockedDecrement(&Adapter->TimerReferences);
    return TRUE;
}

// The routine of a one-shot timer ends: its references go back. Takes the control-transaction
// lock.
void TIMER_EndOneShot(_Inout_ MiniportAdapter* Adapter, _In_ PNDIS_TIMER Timer, _Inout_ PUCHAR Referenced)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    BOOLEAN held = TIMER_DropLocked(Adapter, Referenced);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    TIMER_Finish(Adapter, Timer, held);
}

// Sets the family's connect event and done event; the session of that family comes up again.
void TIMER_Reconfigured(_Inout_ MiniportAdapter* Adapter, _In_ PNDIS_TIMER Timer, _In_ ULONG ConnectSlot,
                        _Inout_ PKEVENT Done, _Inout_ PULONG Armed, _Inout_ PUCHAR Referenced)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    KeSetEvent(&Adapter->WorkerEvents[ConnectSlot], IO_NO_INCREMENT, FALSE);
    KeSetEvent(Done, IO_NO_INCREMENT, FALSE);
    *Armed = 0;
    BOOLEAN held = TIMER_DropLocked(Adapter, Referenced);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);
    TIMER_Finish(Adapter, Timer, held);
}

} // namespace

// The six timers, each with the adapter as its context. PASSIVE_LEVEL, once.
void MPMAIN_InitializeTimers(_Inout_ MiniportAdapter* Adapter)
{
    NdisInitializeTimer(&Adapter->SignalPollTimer, MPMAIN_SignalStateTimer, Adapter);
    NdisInitializeTimer(&Adapter->DeferredRegistrationTimer, MPMAIN_DeferredRegistrationTimer, Adapter);
    NdisInitializeTimer(&Adapter->DeferredNetworkRequestTimer, MPMAIN_DeferredNetworkRequestTimer, Adapter);
    NdisInitializeTimer(&Adapter->LostSignalTimer, MPMAIN_LinkDownTimer, Adapter);
    NdisInitializeTimer(&Adapter->Ipv4ReconfigTimer, MPMAIN_ReconfigTimerV4, Adapter);
    NdisInitializeTimer(&Adapter->Ipv6ReconfigTimer, MPMAIN_ReconfigTimerV6, Adapter);
}

// Arms the timer, taking its references unless it holds them. Control-transaction lock held.
BOOLEAN MPMAIN_ArmTimerLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PNDIS_TIMER Timer, _In_ ULONG Milliseconds,
                              _Inout_ PUCHAR Referenced)
{
    if (*Referenced == 0)
    {
        if (!NT_SUCCESS(IoAcquireRemoveLock(Adapter->RemoveLockPointer, Timer)))
        {
            MAIN_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "timer not armed: the adapter is going away");
            return FALSE;
        }
        InterlockedIncrement(&Adapter->TimerReferences);
        *Referenced = 1;
    }
    NdisSetTimer(Timer, Milliseconds);
    return TRUE;
}

// Cancels the timer; a removed expiry gives its references back. Control-transaction lock held.
BOOLEAN MPMAIN_CancelTimerLocked(_Inout_ MiniportAdapter* Adapter, _Inout_ PNDIS_TIMER Timer,
                                 _Inout_ PUCHAR Referenced)
{
    BOOLEAN cancelled = FALSE;
    NdisCancelTimer(Timer, &cancelled);
    if (cancelled)
        MPMAIN_ReleaseTimerLocked(Adapter, Timer, Referenced);
    return cancelled;
}

// Gives the timer's references back when it holds them. Control-transaction lock held; the
// caller keeps the adapter alive by other means.
void MPMAIN_ReleaseTimerLocked(_Inout_ MiniportAdapter* Adapter, _In_ PNDIS_TIMER Timer, _Inout_ PUCHAR Referenced)
{
    if (TIMER_DropLocked(Adapter, Referenced))
        IoReleaseRemoveLock(Adapter->RemoveLockPointer, Timer);
}

// Stops the timers for the adapter's end; the lost-signal timer too, so that its 10 s do not hold
// the removal up. PASSIVE_LEVEL; takes the control-transaction lock.
void MPMAIN_CancelAdapterTimers(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->ControlTransactionLock, &irql);
    Adapter->SignalPollInterval = 0;
    MPMAIN_CancelTimerLocked(Adapter, &Adapter->SignalPollTimer, &Adapter->SignalPollReferenced);
    MPMAIN_CancelTimerLocked(Adapter, &Adapter->DeferredRegistrationTimer, &Adapter->DeferredRegistrationReferenced);
    MPMAIN_CancelTimerLocked(Adapter, &Adapter->DeferredNetworkRequestTimer, &Adapter->DeferredNetworkReferenced);
    MPMAIN_CancelTimerLocked(Adapter, &Adapter->LostSignalTimer, &Adapter->LostSignalReferenced);
    if (MPMAIN_CancelTimerLocked(Adapter, &Adapter->Ipv4ReconfigTimer, &Adapter->Ipv4ReconfigReferenced))
        Adapter->Ipv4ReconfigArmed = 0;
    if (MPMAIN_CancelTimerLocked(Adapter, &Adapter->Ipv6ReconfigTimer, &Adapter->Ipv6ReconfigReferenced))
        Adapter->Ipv6ReconfigArmed = 0;
    BOOLEAN waitV4 = (BOOLEAN)(Adapter->Ipv4ReconfigArmed != 0);
    BOOLEAN waitV6 = (BOOLEAN)(Adapter->Ipv6ReconfigArmed != 0);
    KeReleaseSpinLock(&Adapter->ControlTransactionLock, irql);

    LARGE_INTEGER timeout;
    if (waitV4)
    {
        timeout.QuadPart = -(LONGLONG)Adapter->Ipv4ReconfigDelay * 10000LL;
        KeWaitForSingleObject(&Adapter->Ipv4ReconfigDone, Executive, KernelMode, FALSE, &timeout);
    }
    if (waitV6)
    {
        timeout.QuadPart = -(LONGLONG)Adapter->Ipv6ReconfigDelay * 10000LL;
        KeWaitForSingleObject(&Adapter->Ipv6ReconfigDone, Executive, KernelMode, FALSE, &timeout);
    }
}

// Signal poll: asks for the signal strength while the radio is on and runs again at its interval;
// an interval of 0 ends it. DISPATCH_LEVEL; takes the control-transaction lock.
void MPMAIN_SignalStateTimer(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext, _In_ PVOID SystemSpecific2,
                             _In_ PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(FunctionContext);
    KIRQL irql;
    KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
    BOOLEAN poll = (BOOLEAN)(adapter->RadioCondition == kMpRadioOn);
    KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
    // The answer is handled as an unsolicited signal report.
    if (poll)
        MPRPX_QueueRequest(adapter, NULL, RpxServiceNetwork, kNetSignalStrength, NULL, 1);

    KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
    BOOLEAN held = FALSE;
    if (adapter->SignalPollInterval > 0 && adapter->SignalPollReferenced)
        NdisSetTimer(&adapter->SignalPollTimer, adapter->SignalPollInterval);
    else
        held = TIMER_DropLocked(adapter, &adapter->SignalPollReferenced);
    KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
    TIMER_Finish(adapter, &adapter->SignalPollTimer, held);
}

// Deferred retry of the start-up queries: the IMSI and the short-message configuration.
// DISPATCH_LEVEL; takes the control-transaction lock.
void MPMAIN_DeferredRegistrationTimer(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext,
                                      _In_ PVOID SystemSpecific2, _In_ PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(FunctionContext);
    MPRPX_QueueRequest(adapter, NULL, RpxServiceDevice, kDevImsi, NULL, 1);
    if (adapter->SmscAddressKnown)
        MPRPX_QueueRequest(adapter, NULL, RpxServiceSms, kSmsStoreMaxSize, MPRPX_BuildSmsStoreSizeTlv, 1);
    else
        MPRPX_QueueRequest(adapter, NULL, RpxServiceSms, kSmsSmscAddress, NULL, 1);

    KIRQL irql;
    KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
    adapter->DeferredRegistrationInterval = 0;
    adapter->DeferredRegistrationRuns++;
    BOOLEAN held = TIMER_DropLocked(adapter, &adapter->DeferredRegistrationReferenced);
    KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
    TIMER_Finish(adapter, &adapter->DeferredRegistrationTimer, held);
}

// The parked set request waited long enough for the network: ask for the serving system (or the
// system information) on its record; that answer completes it. DISPATCH_LEVEL; takes the
// OidRequestRecord lock, and the control-transaction lock inside it.
void MPMAIN_DeferredNetworkRequestTimer(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext,
                                        _In_ PVOID SystemSpecific2, _In_ PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(FunctionContext);
    // The record lock is held from taking the parked record until the append: the pump may be
    // matching answers on the same record, and a removal or halt empties the slot before it
    // returns the records under this lock, so the record cannot go back to the free list while
    // the query is appended to it.
    KIRQL irql;
    KeAcquireSpinLock(&adapter->OidRecordLock, &irql);
    KIRQL inner;
    KeAcquireSpinLock(&adapter->ControlTransactionLock, &inner);
    OidRequestRecord* record = adapter->ParkedRequest;
    adapter->ParkedRequest = NULL;
    USHORT message =
        ReadUCharNoFence(&adapter->SystemInformation) ? kNetSystemInformation : kNetServingSystem;
    KeReleaseSpinLock(&adapter->ControlTransactionLock, inner);
    if (record != NULL)
        MPRPX_QueueRequest(adapter, record, RpxServiceNetwork, message, NULL, 1);
    KeReleaseSpinLock(&adapter->OidRecordLock, irql);
    TIMER_EndOneShot(adapter, &adapter->DeferredNetworkRequestTimer, &adapter->DeferredNetworkReferenced);
}

// The signal stayed lost: the link goes down for the stack. The armed interval stays set, so no
// second link down follows until the signal handler clears it. The flag is set before the
// indication, so whoever the indication wakes sees the link down it announces. DISPATCH_LEVEL;
// takes the control-transaction lock.
void MPMAIN_LinkDownTimer(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext, _In_ PVOID SystemSpecific2,
                          _In_ PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(FunctionContext);
    NDIS_LINK_STATE link = WORKER_LinkState(MediaConnectStateDisconnected, NDIS_LINK_SPEED_UNKNOWN, 0);
    KIRQL irql;
    KeAcquireSpinLock(&adapter->ControlTransactionLock, &irql);
    adapter->LostSignalIndicated = 1;
    MPMAIN_IndicateStatus(adapter->MiniportAdapterHandle, NDIS_STATUS_LINK_STATE, &link, sizeof(link));
    BOOLEAN held = TIMER_DropLocked(adapter, &adapter->LostSignalReferenced);
    KeReleaseSpinLock(&adapter->ControlTransactionLock, irql);
    TIMER_Finish(adapter, &adapter->LostSignalTimer, held);
}

// The IPv4 session's reconfiguration delay is over. DISPATCH_LEVEL; takes the control-transaction
// lock.
void MPMAIN_ReconfigTimerV4(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext, _In_ PVOID SystemSpecific2,
                            _In_ PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(FunctionContext);
    TIMER_Reconfigured(adapter, &adapter->Ipv4ReconfigTimer, MpWorkerConnectV4, &adapter->Ipv4ReconfigDone,
                       &adapter->Ipv4ReconfigArmed, &adapter->Ipv4ReconfigReferenced);
}

// The IPv6 session's reconfiguration delay is over. DISPATCH_LEVEL; takes the control-transaction
// lock.
void MPMAIN_ReconfigTimerV6(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext, _In_ PVOID SystemSpecific2,
                            _In_ PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(FunctionContext);
    TIMER_Reconfigured(adapter, &adapter->Ipv6ReconfigTimer, MpWorkerConnectV6, &adapter->Ipv6ReconfigDone,
                       &adapter->Ipv6ReconfigArmed, &adapter->Ipv6ReconfigReferenced);
}

// ---------------------------------------------------------------------------------------------

// Packet-data 1.9 or later, major and minor each compared on their own.
BOOLEAN MPMAIN_IsDataServiceV19(_In_ const MiniportAdapter* Adapter)
{
    const MpServiceVersion& v = Adapter->ServiceVersion[RpxServiceData];
    return (BOOLEAN)(v.Major >= 1 && v.Minor >= 9);
}

// NDIS_STATUS_WWAN_CONTEXT_STATE of the adapter's connection. Up to DISPATCH_LEVEL.
void MPMAIN_IndicateContextState(_In_ MiniportAdapter* Adapter, _In_ ULONG ActivationState)
{
    NDIS_WWAN_CONTEXT_STATE state = {};
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_WWAN_CONTEXT_STATE_REVISION_1;
    state.Header.Size = sizeof(state);
    state.ContextState.ConnectionId = Adapter->ConnectionId;
    state.ContextState.ActivationState = (WWAN_ACTIVATION_STATE)ActivationState;
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_WWAN_CONTEXT_STATE, &state, sizeof(state));
}

// Indicates a status of the adapter to NDIS (NDIS 6 only). Any IRQL up to DISPATCH_LEVEL.
void MPMAIN_IndicateStatus(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ NDIS_STATUS StatusCode,
                           _In_reads_bytes_opt_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize)
{
    // An adapter NDIS does not know (yet) has nobody to tell.
    if (!g_Mp.Ndis6Available || MiniportAdapterHandle == NULL)
        return;
    NDIS_STATUS_INDICATION indication = {};
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = MiniportAdapterHandle;
    indication.StatusCode = StatusCode;
    indication.StatusBuffer = StatusBuffer;
    indication.StatusBufferSize = StatusBufferSize;
    NdisMIndicateStatusEx(MiniportAdapterHandle, &indication);
}

// Zeroes the five traffic counters the statistics OIDs read. Any IRQL; no lock (64-bit stores).
void MPMAIN_ClearTrafficCounters(_Inout_ MiniportAdapter* Adapter)
{
    Adapter->TransmittedPackets = 0;
    Adapter->ReceivedPackets = 0;
    Adapter->TransmitErrors = 0;
    Adapter->ReceiveErrors1 = 0;
    Adapter->ReceiveErrors2 = 0;
}
