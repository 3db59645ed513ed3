// The adapter record's construction with its defaults, the buffer pools allocated from the
// keyword values (receive records with their NET_BUFFER_LISTs, control-read buffers, OID records,
// send header buffers), the adapter list, the order in which an adapter is freed, the first
// configuration open that gives the adapter its default MAC address, and MiniportInitializeEx:
// the whole start-up order of an adapter up to its first RPX bring-up.
#include <ndis.h>
#include <ntstrsafe.h>

#include "../control/mprpx.h"
#include "../data/mpusb.h"
#include "../data/mpwork.h"
#include "../usb/usbdev.h"
#include "mpadapter.h"
#include "mpioc.h"
#include "mptrace.h"

// The second data-session client, which the bring-up starts. PASSIVE_LEVEL.
NTSTATUS MPV6_StopClientThread(_In_ MiniportAdapter* Adapter);

namespace
{

#define INI_TRACE(Adapter, Flag, Level, Format, ...)                                                         \
    MP_TRACE((Adapter), kMpFileIni, (Flag), (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG kDefaultTransmitTimer = 2; // ms

void INI_InitEvent(_Out_ PKEVENT Event)
{
    KeInitializeEvent(Event, NotificationEvent, FALSE);
}

// Every list empty, every event a notification event not signalled, every spin lock ready.
void INI_InitObjects(_Inout_ MiniportAdapter* Adapter)
{
    InitializeListHead(&Adapter->AdapterListLink);
    NdisInitializeEvent(&Adapter->ReferenceEvent);

    INI_InitEvent(&Adapter->Ipv4ReconfigDone);
    INI_InitEvent(&Adapter->Ipv6ReconfigDone);
    MPMAIN_InitializeTimers(Adapter);

    InitializeListHead(&Adapter->HoldList);
    KeInitializeSpinLock(&Adapter->SendLock);
    InitializeListHead(&Adapter->PendingSendList);
    InitializeListHead(&Adapter->InFlightSendList);
    InitializeListHead(&Adapter->ThirdSendList);
    InitializeListHead(&Adapter->PendingOidList);
    InitializeListHead(&Adapter->SendHeaderFreeList);

    KeInitializeSpinLock(&Adapter->ReceiveLock);
    InitializeListHead(&Adapter->ReceiveFreeList);
    InitializeListHead(&Adapter->ReceiveIndicatedList);
    InitializeListHead(&Adapter->ReceiveReadList);

    KeInitializeSpinLock(&Adapter->ControlReadLock);
    InitializeListHead(&Adapter->ControlReadFreeList);
    InitializeListHead(&Adapter->ControlReadPostedList);
    InitializeListHead(&Adapter->ControlReadReadyList);

    KeInitializeSpinLock(&Adapter->ControlQueueLock);
    InitializeListHead(&Adapter->ControlSendQueue);
    InitializeListHead(&Adapter->ClientIdWaitQueue);
    KeInitializeSpinLock(&Adapter->OidRecordLock);
    InitializeListHead(&Adapter->OidRecordFreeList);
    InitializeListHead(&Adapter->OidRecordParkedList);
    InitializeListHead(&Adapter->OidRecordInUseList);
    InitializeListHead(&Adapter->OidRecordFurtherList);

    KeInitializeSpinLock(&Adapter->ControlTransactionLock);
    InitializeListHead(&Adapter->PendingControlTransactions);
    INI_InitEvent(&Adapter->VersionInfoDoneEvent);
    INI_InitEvent(&Adapter->DataFormatNegotiatedEvent);

    INI_InitEvent(&Adapter->SetInstanceEvent);
    INI_InitEvent(&Adapter->VersionInfoEvent);
    INI_InitEvent(&Adapter->SyncRawRequestEvent);
    INI_InitEvent(&Adapter->ClientIdEvent);
    INI_InitEvent(&Adapter->ReleaseEvent);
    INI_InitEvent(&Adapter->DataFormatEvent);
    INI_InitEvent(&Adapter->SpareEvent);
    INI_InitEvent(&Adapter->FirstControlReadEvent);

    INI_InitEvent(&Adapter->ControlServiceSyncEvent);
    INI_InitEvent(&Adapter->InternalPnpDoneEvent);
    KeInitializeSpinLock(&Adapter->InternalPnpLock);
    KeInitializeSpinLock(&Adapter->IdentityLock);
    INI_InitEvent(&Adapter->WorkerStartedEvent);
    INI_InitEvent(&Adapter->WorkerGoneEvent);
    for (ULONG i = 0; i < MpWorkerEventCount; ++i)
    {
        INI_InitEvent(&Adapter->WorkerEvents[i]);
        Adapter->WorkerWaitArray[i] = &Adapter->WorkerEvents[i];
    }
    InitializeListHead(&Adapter->RmuxCommandList);

    INI_InitEvent(&Adapter->PumpStartedEvent);
    INI_InitEvent(&Adapter->PumpStopEvent);
    INI_InitEvent(&Adapter->PumpExitedEvent);
    INI_InitEvent(&Adapter->PumpKickEvent);
    Adapter->PumpWaitArray[MpPumpStop] = &Adapter->PumpStopEvent;
    Adapter->PumpWaitArray[MpPumpKick] = &Adapter->PumpKickEvent;

    INI_InitEvent(&Adapter->RuntimeSettingsEvent);
    InitializeListHead(&Adapter->AggregationList);
    KeInitializeTimer(&Adapter->FlushTimer);
    for (ULONG i = 0; i < RTL_NUMBER_OF(Adapter->SecondClientEvents); ++i)
        INI_InitEvent(&Adapter->SecondClientEvents[i]);
}

void INI_FreeString(_Inout_ PUNICODE_STRING String)
{
    if (String->Buffer != NULL)
        ExFreePoolWithTag(String->Buffer, kMpTagGeneral);
    RtlZeroMemory(String, sizeof(*String));
}

void INI_FreeBlock(_Inout_ PUCHAR* Block)
{
    if (*Block != NULL)
        ExFreePoolWithTag(*Block, kMpTagAdapter);
    *Block = NULL;
}

// Carves a block into Count records of Stride bytes. The caller puts them on their list.
PUCHAR INI_AllocateBlock(_In_ ULONG Count, _In_ ULONG Stride)
{
    ULONG64 bytes = (ULONG64)Count * Stride;
    if (bytes == 0 || bytes > MAXULONG)
        return NULL;
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Mp.PoolType, (SIZE_T)bytes, kMpTagAdapter));
    if (block != NULL)
        RtlZeroMemory(block, (SIZE_T)bytes);
    return block;
}

NTSTATUS INI_AllocateControlReads(_Inout_ MiniportAdapter* Adapter)
{
    ULONG stride = MpAlignStride(Adapter->MPCtrlReceiveSize + kMpControlReadOverhead);
    PUCHAR block = INI_AllocateBlock(Adapter->MPMaxCtrlReceives, stride);
    if (block == NULL)
    {
        INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no memory for %u control-read buffers",
                  Adapter->MPMaxCtrlReceives);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Adapter->ControlReadBlock = block;
    Adapter->ControlReadStride = stride;
    for (ULONG i = 0; i < Adapter->MPMaxCtrlReceives; ++i)
    {
        ControlReadBuffer* buffer = reinterpret_cast<ControlReadBuffer*>(block + (SIZE_T)i * stride);
        InsertTailList(&Adapter->ControlReadFreeList, &buffer->Link);
    }
    return STATUS_SUCCESS;
}

NTSTATUS INI_AllocateOidRecords(_Inout_ MiniportAdapter* Adapter)
{
    ULONG stride = MpAlignStride(Adapter->MPCtrlSendSize + kMpOidRecordOverhead);
    PUCHAR block = INI_AllocateBlock(Adapter->MPMaxCtrlSends, stride);
    if (block == NULL)
    {
        INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no memory for %u OID records",
                  Adapter->MPMaxCtrlSends);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Adapter->OidRecordBlock = block;
    Adapter->OidRecordStride = stride;
    for (ULONG i = 0; i < Adapter->MPMaxCtrlSends; ++i)
    {
        OidRequestRecord* record = reinterpret_cast<OidRequestRecord*>(block + (SIZE_T)i * stride);
        InitializeListHead(&record->RequestQueue);
        InsertTailList(&Adapter->OidRecordFreeList, &record->Link);
    }
    return STATUS_SUCCESS;
}

NTSTATUS INI_AllocateSendHeaders(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->MPLLHeaderBytes == 0)
        return STATUS_SUCCESS;
    ULONG stride = MpAlignStride(Adapter->MPLLHeaderBytes + kMpSendHeaderOverhead);
    PUCHAR block = INI_AllocateBlock(Adapter->MPMaxDataSends, stride);
    if (block == NULL)
    {
        INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no memory for %u send header buffers",
                  Adapter->MPMaxDataSends);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Adapter->SendHeaderBlock = block;
    for (ULONG i = 0; i < Adapter->MPMaxDataSends; ++i)
    {
        SendHeaderBuffer* header = reinterpret_cast<SendHeaderBuffer*>(block + (SIZE_T)i * stride);
        InsertTailList(&Adapter->SendHeaderFreeList, &header->Link);
    }
    return STATUS_SUCCESS;
}

// Frees the MDL, list and IRP of the first Count records.
void INI_FreeReceiveRecords(_Inout_ MiniportAdapter* Adapter, _In_ ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i)
    {
        ReceiveRecord* record =
            reinterpret_cast<ReceiveRecord*>(Adapter->ReceiveBlock + (SIZE_T)i * kMpReceiveRecordSize);
        if (record->NetBufferList != NULL)
            NdisFreeNetBufferList(record->NetBufferList);
        if (record->Mdl != NULL)
            NdisFreeMdl(record->Mdl);
        if (record->ReadIrp != NULL)
            IoFreeIrp(record->ReadIrp);
        record->NetBufferList = NULL;
        record->Mdl = NULL;
        record->ReadIrp = NULL;
    }
}

} // namespace

// Allocates the adapter record and sets its defaults; its remove lock is held once for the
// record's life. PASSIVE_LEVEL.
NTSTATUS MPINI_AllocateAdapter(_Outptr_ MiniportAdapter** Adapter)
{
    *Adapter = NULL;
    PVOID memory = NULL;
    NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, sizeof(MiniportAdapter), kMpTagAdapter);
    if (status != NDIS_STATUS_SUCCESS || memory == NULL)
    {
        INI_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_ERROR, "no memory for the adapter record: 0x%08x",
                  (ULONG)status);
        return status != NDIS_STATUS_SUCCESS ? status : NDIS_STATUS_RESOURCES;
    }
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(memory);
    RtlZeroMemory(adapter, sizeof(*adapter));
    INI_InitObjects(adapter);
    MPQOS_InitializeAdapter(adapter);

    adapter->ReferenceEventCount = 1;
    adapter->AdapterIndex = kMpNoAdapterIndex;
    adapter->SecondAdapterIndex = kMpNoAdapterIndex;
    adapter->ModemInstanceId = kMpNoModemInstance;
    adapter->ControlPlaneState = 1;
    adapter->CurrentXmitRate = MAXULONG;
    adapter->CurrentRcvRate = MAXULONG;
    adapter->Disconnected = 1;
    adapter->DevicePowerState = 1;
    adapter->QosEnabled = 1;
    adapter->NdpSignature = kMpNdpSignatureMbim;
    adapter->VTDriverTransmitTimer = kDefaultTransmitTimer;

    IoInitializeRemoveLock(&adapter->RemoveLock, kMpTagAdapter, 0, 0);
    adapter->RemoveLockPointer = &adapter->RemoveLock;
    if (!NT_SUCCESS(IoAcquireRemoveLock(adapter->RemoveLockPointer, adapter)))
    {
        NdisFreeMemory(adapter, sizeof(*adapter), 0);
        return STATUS_UNSUCCESSFUL;
    }
    *Adapter = adapter;
    return STATUS_SUCCESS;
}

// The NET_BUFFER_LIST pool and MPMaxDataReceives receive records; with memory for only some of
// them the adapter keeps those. PASSIVE_LEVEL.
NTSTATUS MPINI_AllocateReceivePool(_Inout_ MiniportAdapter* Adapter)
{
    NET_BUFFER_LIST_POOL_PARAMETERS parameters = {};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    parameters.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    parameters.fAllocateNetBuffer = TRUE;
    parameters.ContextSize = 0;
    parameters.PoolTag = kMpTagAdapter;
    parameters.DataSize = 0;
    Adapter->ReceiveNblPool = NdisAllocateNetBufferListPool(Adapter->MiniportAdapterHandle, &parameters);
    if (Adapter->ReceiveNblPool == NULL)
    {
        INI_TRACE(Adapter, kVtTraceRxData, TRACE_LEVEL_ERROR, "no NET_BUFFER_LIST pool");
        return STATUS_UNSUCCESSFUL;
    }

    ULONG count = Adapter->MPMaxDataReceives;
    Adapter->ReceiveBlock = INI_AllocateBlock(count, kMpReceiveRecordSize);
    if (Adapter->ReceiveBlock == NULL)
    {
        INI_TRACE(Adapter, kVtTraceRxData, TRACE_LEVEL_ERROR, "no memory for %u receive records", count);
        NdisFreeNetBufferListPool(Adapter->ReceiveNblPool);
        Adapter->ReceiveNblPool = NULL;
        return STATUS_UNSUCCESSFUL;
    }

    for (ULONG i = 0; i < count; ++i)
    {
        ReceiveRecord* record =
            reinterpret_cast<ReceiveRecord*>(Adapter->ReceiveBlock + (SIZE_T)i * kMpReceiveRecordSize);
        record->DataPointer = record->Data;
        record->Mdl = NdisAllocateMdl(Adapter->MiniportAdapterHandle, record->Data, kMpReceiveDataSize);
        if (record->Mdl != NULL)
            record->NetBufferList = NdisAllocateNetBufferAndNetBufferList(Adapter->ReceiveNblPool, 0, 0,
                                                                          record->Mdl, 0, kMpReceiveDataSize);
        if (record->NetBufferList == NULL)
        {
            // Record i is not kept: its MDL goes with it.
            if (record->Mdl != NULL)
                NdisFreeMdl(record->Mdl);
            record->Mdl = NULL;
            if (i == 0)
            {
                INI_TRACE(Adapter, kVtTraceRxData, TRACE_LEVEL_ERROR, "no receive record could be made");
                ExFreePoolWithTag(Adapter->ReceiveBlock, kMpTagAdapter);
                Adapter->ReceiveBlock = NULL;
                NdisFreeNetBufferListPool(Adapter->ReceiveNblPool);
                Adapter->ReceiveNblPool = NULL;
                return STATUS_UNSUCCESSFUL;
            }
            INI_TRACE(Adapter, kVtTraceRxData, TRACE_LEVEL_WARNING, "only %u of %u receive records made", i,
                      count);
            Adapter->MPMaxDataReceives = i;
            break;
        }
        NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(record->NetBufferList)) = 0;
        record->NetBufferList->MiniportReserved[0] = record;
        record->NetBufferList->SourceHandle = Adapter->MiniportAdapterHandle;
        record->ReadIrp = NULL;
        record->Index = i;
        InterlockedIncrement(&Adapter->ReceiveFreeCount);
        InsertTailList(&Adapter->ReceiveFreeList, &record->Link);
    }
    return STATUS_SUCCESS;
}

// Frees each record's MDL, list and IRP, the block and the pool. PASSIVE_LEVEL.
void MPINI_FreeReceivePool(_Inout_ MiniportAdapter* Adapter)
{
    if (Adapter->ReceiveBlock != NULL)
    {
        INI_FreeReceiveRecords(Adapter, Adapter->MPMaxDataReceives);
        INI_FreeBlock(&Adapter->ReceiveBlock);
    }
    if (Adapter->ReceiveNblPool != NULL)
        NdisFreeNetBufferListPool(Adapter->ReceiveNblPool);
    Adapter->ReceiveNblPool = NULL;
}

// The receive pool, the control-read buffers, the OID records and the send header buffers.
// Returns the first failure; what was made stays for MPINI_FreeAdapter. PASSIVE_LEVEL.
NTSTATUS MPINI_AllocateAdapterBuffers(_Inout_ MiniportAdapter* Adapter)
{
    NTSTATUS status = MPINI_AllocateReceivePool(Adapter);
    if (NT_SUCCESS(status))
        status = INI_AllocateControlReads(Adapter);
    if (NT_SUCCESS(status))
        status = INI_AllocateOidRecords(Adapter);
    if (NT_SUCCESS(status))
        status = INI_AllocateSendHeaders(Adapter);
    return status;
}

// Appends the adapter to the adapter list. Up to DISPATCH_LEVEL; takes the adapter list lock.
void MPINI_LinkAdapter(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    InsertTailList(&g_Mp.AdapterList, &Adapter->AdapterListLink);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
}

// Removes the adapter from the adapter list. Up to DISPATCH_LEVEL; takes the adapter list lock.
void MPINI_UnlinkAdapter(_Inout_ MiniportAdapter* Adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    RemoveEntryList(&Adapter->AdapterListLink);
    InitializeListHead(&Adapter->AdapterListLink);
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
}

// Frees everything the adapter holds and the record. The adapter is off the adapter list. The
// remove lock is waited for first (armed timers and siblings sending through this adapter's
// transport device hold it), then the transport device is removed, so that every read has
// completed before the buffers it wrote into go. PASSIVE_LEVEL.
void MPINI_FreeAdapter(_In_ _Frees_ptr_ MiniportAdapter* Adapter)
{
    MPMAIN_AssignMacAndIndex(Adapter, FALSE);

    INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION, "free: references %d, timer references %d",
              (LONG)Adapter->ReferenceCount, (LONG)Adapter->TimerReferences);
    MPMAIN_CancelAdapterTimers(Adapter);
    IoReleaseRemoveLockAndWait(Adapter->RemoveLockPointer, Adapter);

    if (Adapter->TransportDevice != NULL)
    {
        MPMAIN_SendInternalPnp(Adapter, MpInternalPnpQueryRemove, TRUE);
        USBMAIN_DeleteTransportDevice(Adapter->TransportDevice);
        Adapter->TransportRemoved = 1;
        Adapter->TransportDevice = NULL;
    }

    while (!IsListEmpty(&Adapter->ReceiveFreeList))
    {
        RemoveHeadList(&Adapter->ReceiveFreeList);
        InterlockedDecrement(&Adapter->ReceiveFreeCount);
    }
    MPINI_FreeReceivePool(Adapter);
    INI_FreeBlock(&Adapter->ControlReadBlock);
    INI_FreeBlock(&Adapter->OidRecordBlock);
    INI_FreeBlock(&Adapter->SendHeaderBlock);

    for (ULONG i = 0; i < kMpIdentityTexts; ++i)
    {
        if (Adapter->IdentityText[i] != NULL)
            ExFreePool(Adapter->IdentityText[i]);
        Adapter->IdentityText[i] = NULL;
    }
    INI_FreeString(&Adapter->NetCfgInstanceId);
    INI_FreeString(&Adapter->TcpipInterfaceKey);
    INI_FreeString(&Adapter->Tcpip6InterfaceKey);
    if (Adapter->NetCfgInstanceIdAnsi.Buffer != NULL)
        RtlFreeAnsiString(&Adapter->NetCfgInstanceIdAnsi);
    INI_FreeString(&Adapter->MPModelId);

    NdisFreeMemory(Adapter, sizeof(*Adapter), 0);
}

// A trace-only step of initialisation. PASSIVE_LEVEL.
NTSTATUS MPINI_TraceInitStep(_In_ MiniportAdapter* Adapter)
{
    INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_INFORMATION,
              "buffers: %u receives, %u control reads of %u bytes, %u OID records of %u bytes",
              Adapter->MPMaxDataReceives, Adapter->MPMaxCtrlReceives, Adapter->MPCtrlReceiveSize,
              Adapter->MPMaxCtrlSends, Adapter->MPCtrlSendSize);
    return STATUS_SUCCESS;
}

// Proves that the adapter configuration opens and gives the adapter its default MAC addresses:
// the prefix, 00 00 and the low byte of the driver-wide counter. PASSIVE_LEVEL.
NTSTATUS MPINI_OpenAdapterConfig(_Inout_ MiniportAdapter* Adapter)
{
    NDIS_CONFIGURATION_OBJECT object = {};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = Adapter->MiniportAdapterHandle;
    object.Flags = 0;
    NDIS_HANDLE configuration = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &configuration);
    if (status != NDIS_STATUS_SUCCESS)
    {
        INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "adapter configuration not opened: 0x%08x",
                  (ULONG)status);
        return STATUS_UNSUCCESSFUL;
    }
    NdisCloseConfiguration(configuration);

    Adapter->ConfiguredMac = 0;
    UCHAR counter = (UCHAR)InterlockedIncrement(&g_Mp.DefaultMacCounter);
    const UCHAR mac[kMpMacLength] = {kMpMacPrefix[0], kMpMacPrefix[1], kMpMacPrefix[2], 0x00, 0x00, counter};
    RtlCopyMemory(Adapter->PermanentMacAddress, mac, kMpMacLength);
    RtlCopyMemory(Adapter->CurrentMacAddress, mac, kMpMacLength);
    return STATUS_SUCCESS;
}

namespace
{

constexpr ULONG kCheckForHangSeconds = 4;
constexpr ULONG kPacketFilters = 0x2F; // every filter the adapter supports
constexpr ULONG kMtuSize = 4096;
constexpr ULONG64 kMaxLinkSpeed = 400000000;
constexpr ULONG kLookaheadSize = 1500;
constexpr ULONG kMacOptionsNdis60 = 0x24D;
constexpr ULONG kMaxMulticastList = 32;
constexpr ULONG kSupportedStatistics = 0x0839FFEC;
constexpr UCHAR kDriverMuxIdBit = 0x80;
constexpr ULONG kInitBringUpAttempts = 1;
constexpr ULONG kRegistrationAttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM |
                                              NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK |
                                              NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND;
static_assert(kRegistrationAttributeFlags == 0x26, "registration attribute flags");
// The pump posts its first control read at once; a transport device that takes none within this
// time never will, and the adapter does not start.
constexpr LONGLONG kFirstControlReadWait = -10 * 1000 * 10000LL; // 10 s
constexpr UCHAR kHostPowerWorking = 1;

// Drops the initialisation's reference; the NDIS event is set when it was the last one. Any IRQL.
void INI_DropReference(_Inout_ MiniportAdapter* Adapter)
{
    if (InterlockedDecrement(&Adapter->ReferenceCount) == 0)
        NdisSetEvent(&Adapter->ReferenceEvent);
}

// A failure before the adapter is listed: the record and what it holds go. PASSIVE_LEVEL.
NDIS_STATUS INI_Fail(_In_ _Frees_ptr_ MiniportAdapter* Adapter, _In_ NDIS_STATUS Status)
{
    INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "adapter initialisation failed: 0x%08x", (ULONG)Status);
    INI_DropReference(Adapter);
    MPINI_FreeAdapter(Adapter);
    return Status;
}

// A failure once the adapter is listed and its threads run: everything started is stopped first.
// PASSIVE_LEVEL.
NDIS_STATUS INI_FailStarted(_In_ _Frees_ptr_ MiniportAdapter* Adapter, _In_ NDIS_STATUS Status)
{
    // A bring-up may have started the QoS threads: as at halt they end first, while the pump
    // still carries the release of their client ids.
    MPQOS_StopControlThread(Adapter);
    MPQOS_StopThreads(Adapter);
    MPMAIN_StopWorkerThread(Adapter);
    MPWORK_StopPumpThread(Adapter);
    // A bring-up of the worker may have started the second data-session client: it ends before
    // the records go.
    MPV6_StopClientThread(Adapter);
    // The transport device's read and write threads run from its creation on; deleting the
    // device does not stop them.
    USBMAIN_CloseDevice(Adapter->TransportDevice);
    MPIOC_RemoveRecordsAndDevice(Adapter, NULL);
    USBMAIN_UnregisterFdo(Adapter->FunctionalDevice);
    MPINI_UnlinkAdapter(Adapter);
    return INI_Fail(Adapter, Status);
}

// TRUE when a listed adapter already uses the mux id. Up to DISPATCH_LEVEL; takes the adapter
// list lock.
BOOLEAN INI_MuxIdInUse(_In_ ULONG MuxId)
{
    BOOLEAN used = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_Mp.AdapterListLock, &irql);
    for (PLIST_ENTRY entry = g_Mp.AdapterList.Flink; entry != &g_Mp.AdapterList; entry = entry->Flink)
    {
        const MiniportAdapter* other = CONTAINING_RECORD(entry, MiniportAdapter, AdapterListLink);
        if (other->VTMPMuxId == MuxId)
        {
            used = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&g_Mp.AdapterListLock, irql);
    return used;
}

// After a halt the new adapter takes the driver's last mux id again, unless a live adapter holds
// it: then it keeps its configured id (none: the binding assigns a fresh one). PASSIVE_LEVEL;
// takes the adapter list lock.
void INI_ApplyHaltedMuxId(_Inout_ MiniportAdapter* Adapter)
{
    if (g_Mp.AdapterHaltedMark == 0 || g_Mp.MuxIdCounter == 0)
        return;
    ULONG muxId = (UCHAR)g_Mp.MuxIdCounter | kDriverMuxIdBit;
    if (INI_MuxIdInUse(muxId))
        INI_TRACE(Adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "mux id 0x%02x is held by a live adapter", muxId);
    else
        Adapter->VTMPMuxId = muxId;
    g_Mp.AdapterHaltedMark = 0;
}

// The registration attributes: the adapter's context for every later NDIS call. PASSIVE_LEVEL.
NDIS_STATUS INI_SetRegistrationAttributes(_In_ NDIS_HANDLE Handle, _In_ MiniportAdapter* Adapter)
{
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes = {};
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = sizeof(attributes);
    attributes.MiniportAdapterContext = Adapter;
    attributes.AttributeFlags = kRegistrationAttributeFlags;
    attributes.CheckForHangTimeInSeconds = kCheckForHangSeconds;
    attributes.InterfaceType = NdisInterfacePci;
    return NdisMSetMiniportAttributes(Handle, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&attributes));
}

// Link down, speeds and pause functions unknown, before anything runs. PASSIVE_LEVEL.
void INI_IndicateLinkDown(_Inout_ MiniportAdapter* Adapter)
{
    InterlockedExchange(&Adapter->Disconnected, 1);
    Adapter->MediaState = kMpMediaDisconnected;
    NDIS_LINK_STATE state = {};
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    state.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    state.MediaConnectState = MediaConnectStateDisconnected;
    state.MediaDuplexState = MediaDuplexStateUnknown;
    state.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    state.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    state.PauseFunctions = NdisPauseFunctionsUnknown;
    state.AutoNegotiationFlags = 0;
    MPMAIN_IndicateStatus(Adapter->MiniportAdapterHandle, NDIS_STATUS_LINK_STATE, &state, sizeof(state));
}

} // namespace

// General attributes of an NDIS 6.20 WWAN adapter, or of an NDIS 6.0 Ethernet one. PASSIVE_LEVEL.
NDIS_STATUS MPINI_SetGeneralAttributes(_In_ NDIS_HANDLE MiniportAdapterHandle, _Inout_ MiniportAdapter* Adapter)
{
    BOOLEAN wwan = g_Mp.Ndis620Available;
    // The bring-up may already run and read the medium settled before it started: write only a change.
    const NDIS_MEDIUM medium = wwan ? NdisMediumWirelessWan : NdisMedium802_3;
    if (Adapter->Medium != medium)
        Adapter->Medium = medium;
    Adapter->InterfaceType = wwan ? IF_TYPE_WWANPP : IF_TYPE_ETHERNET_CSMACD;
    Adapter->PacketFilter = kPacketFilters;

    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes = {};
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    attributes.Header.Revision = wwan ? NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                      : NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = wwan ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                  : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    attributes.MediaType = Adapter->Medium;
    attributes.PhysicalMediumType = wwan ? NdisPhysicalMediumWirelessWan : NdisPhysicalMediumUnspecified;
    attributes.MtuSize = kMtuSize;
    attributes.MaxXmitLinkSpeed = kMaxLinkSpeed;
    attributes.MaxRcvLinkSpeed = kMaxLinkSpeed;
    attributes.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    attributes.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    attributes.MediaConnectState = MediaConnectStateUnknown;
    attributes.MediaDuplexState = MediaDuplexStateUnknown;
    attributes.LookaheadSize = kLookaheadSize;
    attributes.PowerManagementCapabilities = NULL;
    attributes.MacOptions = wwan ? 0 : kMacOptionsNdis60;
    attributes.SupportedPacketFilters = kPacketFilters;
    attributes.MaxMulticastListSize = kMaxMulticastList;
    attributes.MacAddressLength = kMpMacLength;
    RtlCopyMemory(attributes.PermanentMacAddress, Adapter->PermanentMacAddress, kMpMacLength);
    RtlCopyMemory(attributes.CurrentMacAddress, Adapter->CurrentMacAddress, kMpMacLength);
    attributes.RecvScaleCapabilities = NULL;
    attributes.AccessType = wwan ? NET_IF_ACCESS_POINT_TO_POINT : NET_IF_ACCESS_BROADCAST;
    attributes.DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    attributes.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    attributes.IfType = Adapter->InterfaceType;
    attributes.IfConnectorPresent = TRUE;
    attributes.SupportedStatistics = kSupportedStatistics;
    attributes.SupportedOidList = const_cast<PNDIS_OID>(SupportedOidList);
    attributes.SupportedOidListLength = g_Mp.SupportedOidListSize;
    attributes.PowerManagementCapabilitiesEx = NULL;
    return NdisMSetMiniportAttributes(MiniportAdapterHandle,
                                      reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&attributes));
}

// Brings one adapter up, in the fixed order of its start: the record and its configuration and
// pools, NDIS registration, addresses and name, the transport device, the control device, link
// down, the worker and pump, the first control read, the RPX bring-up, and last the general
// attributes. PASSIVE_LEVEL.
NDIS_STATUS MPINI_MiniportInitializeEx(_In_ NDIS_HANDLE MiniportAdapterHandle,
                                       _In_ NDIS_HANDLE MiniportDriverContext,
                                       _In_ PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters)
{
    UNREFERENCED_PARAMETER(MiniportDriverContext);
    MiniportAdapter* adapter = NULL;
    NTSTATUS status = MPINI_AllocateAdapter(&adapter);
    if (!NT_SUCCESS(status))
        return status;
    InterlockedIncrement(&adapter->ReferenceCount);

    adapter->AdapterNumber = (ULONG)InterlockedIncrement(&g_Mp.AdapterCounter);
    RtlStringCbPrintfA(adapter->TraceName, sizeof(adapter->TraceName), "vnet%04u", adapter->AdapterNumber);

    NdisMGetDeviceProperty(MiniportAdapterHandle, &adapter->PhysicalDevice, &adapter->FunctionalDevice,
                           &adapter->NextLowerDevice, NULL, NULL);
    adapter->MiniportAdapterHandle = MiniportAdapterHandle;

    status = MPINI_OpenAdapterConfig(adapter);
    if (!NT_SUCCESS(status))
        return INI_Fail(adapter, status);
    status = MPPARAM_ReadAdapterConfig(MiniportAdapterHandle, adapter);
    if (!NT_SUCCESS(status))
        return INI_Fail(adapter, status);

    adapter->NetLuid = MiniportInitParameters->NetLuid;
    INI_ApplyHaltedMuxId(adapter);

    status = MPINI_AllocateAdapterBuffers(adapter);
    if (!NT_SUCCESS(status))
        return INI_Fail(adapter, status);

    // Without its registration attributes NDIS has no context for the adapter: nothing else works.
    status = INI_SetRegistrationAttributes(MiniportAdapterHandle, adapter);
    if (status != NDIS_STATUS_SUCCESS)
        return INI_Fail(adapter, status);
    MPINI_TraceInitStep(adapter);

    if (!NT_SUCCESS(MPMAIN_AssignMacAndIndex(adapter, TRUE)))
        INI_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "no adapter index slot free");
    status = MPMAIN_ReadDeviceName(adapter);
    if (!NT_SUCCESS(status))
        return INI_Fail(adapter, status);

    adapter->TransportRemoved = 0;
    adapter->TransportDevice =
        USBMAIN_InitTransportLayer(adapter, g_Mp.DriverObject, adapter->PhysicalDevice, adapter->FunctionalDevice,
                                   adapter->NextLowerDevice, adapter->TraceName);
    if (adapter->TransportDevice == NULL)
        return INI_Fail(adapter, STATUS_UNSUCCESSFUL);
    USBMAIN_RegisterFdo(adapter->FunctionalDevice, adapter);
    MPINI_LinkAdapter(adapter);

    // Without a control device the adapter still needs the filter's response events: a mux
    // sibling hears of its control responses only through them.
    if (!NT_SUCCESS(MPIOC_CreateControlDevice(adapter)))
        MPUSB_GetFilterDevice(adapter);

    INI_IndicateLinkDown(adapter);

    status = MPMAIN_StartWorkerThread(adapter);
    if (!NT_SUCCESS(status))
    {
        INI_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "worker not started: 0x%08x", (ULONG)status);
        return INI_FailStarted(adapter, NDIS_STATUS_FAILURE);
    }

    KeClearEvent(&adapter->FirstControlReadEvent);
    MPMAIN_KickPump(adapter);
    LARGE_INTEGER wait;
    wait.QuadPart = kFirstControlReadWait;
    status = KeWaitForSingleObject(&adapter->FirstControlReadEvent, Executive, KernelMode, FALSE, &wait);
    if (status != STATUS_SUCCESS)
    {
        INI_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "no control read was posted");
        return INI_FailStarted(adapter, NDIS_STATUS_FAILURE);
    }
    KeClearEvent(&adapter->FirstControlReadEvent);

    if (g_Mp.Ndis620Available)
        adapter->Medium = NdisMediumWirelessWan;

    // With multiplexing on, the worker's bring-up is the only one: the siblings start together.
    if (UsbExtension(adapter->TransportDevice)->Mux.MuxFlag == 0)
        MPMAIN_StartRpx(adapter, kInitBringUpAttempts);
    KeSetEvent(&adapter->WorkerEvents[MpWorkerRpxReinit], IO_NO_INCREMENT, FALSE);

    InterlockedOr(&adapter->StateFlags, (LONG)kMpStateInitialised);
    status = MPINI_SetGeneralAttributes(MiniportAdapterHandle, adapter);
    if (status != NDIS_STATUS_SUCCESS)
    {
        // Without its general attributes the adapter cannot start: what the bring-up started
        // ends with it, the second data-session client first (its record goes with the others).
        INI_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_ERROR, "general attributes refused: 0x%08x", (ULONG)status);
        InterlockedAnd(&adapter->StateFlags, ~(LONG)kMpStateInitialised);
        MPV6_StopClientThread(adapter);
        MPUSB_FlushAllSends(adapter, TRUE); // the uplink aggregation buffers
        return INI_FailStarted(adapter, status);
    }

    if (ReadUCharNoFence(&adapter->ClientId[RpxServiceDevice]) != 0)
        MPRPX_NotifyHostPowerState(adapter, kHostPowerWorking);
    else
        INI_TRACE(adapter, kVtTraceControl, TRACE_LEVEL_WARNING, "host power state not reported: no device-management client id");
    return NDIS_STATUS_SUCCESS;
}
