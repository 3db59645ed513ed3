// The adapter record's construction with its defaults, the buffer pools allocated from the
// keyword values (receive records with their NET_BUFFER_LISTs, control-read buffers, OID records,
// send header buffers), the adapter list, the order in which an adapter is freed, and the first
// configuration open that gives the adapter its default MAC address.
#include <ndis.h>

#include "../usb/usbdev.h"
#include "mpadapter.h"
#include "mptrace.h"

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

// Brings one adapter up.
//
// Minimal form: the adapter's start-up order is built by the initialisation; until then no
// adapter starts.
NDIS_STATUS MPINI_MiniportInitializeEx(_In_ NDIS_HANDLE MiniportAdapterHandle,
                                       _In_ NDIS_HANDLE MiniportDriverContext,
                                       _In_ PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters)
{
    UNREFERENCED_PARAMETER(MiniportAdapterHandle);
    UNREFERENCED_PARAMETER(MiniportDriverContext);
    UNREFERENCED_PARAMETER(MiniportInitParameters);
    INI_TRACE(NULL, kVtTraceControl, TRACE_LEVEL_ERROR, "adapter initialisation is not available");
    return NDIS_STATUS_FAILURE;
}
