// The OID request layer: the NDIS OID handlers of the miniport. General, 802.3, power and
// driver-capability OIDs are answered from adapter data at once; every other OID becomes an
// OidRequestRecord whose request plan queues RPX requests, and pends (or, for WWAN OIDs, is
// answered NDIS_STATUS_INDICATION_REQUIRED) until the control plane completes it here or
// indicates its result. The layer owns the pending-OID list, cancellation and abort.
//
// Locks: the OidRequestRecord lock (Adapter->OidRecordLock) guards the pending-OID list and its
// count, the record lists and the request sequence number; it is taken before the control-queue
// lock. NDIS completions and status indications are made outside it.
#pragma once

#include "mpadapter.h"

// ---------------------------------------------------------------------------------------------
// Constants

constexpr ULONG kMpTagPendingOid = 'DIOX'; // "XOID": PendingOidEntry
constexpr ULONG kMpTagOidSetCopy = '1DIO';  // "OID1": a set's InformationBuffer copy
constexpr ULONG kMpTagOidQueryCopy = '2DIO'; // "OID2": a query's InformationBuffer copy

// The private device-information OID and its WMI mapping.
constexpr NDIS_OID kMpOidDeviceInfo = 0xF0000001;
constexpr ULONG kMpDeviceInfoGuidSize = 256;

// One NDIS request pending with the layer: on Adapter->PendingOidList under the record lock.
struct PendingOidEntry
{
    LIST_ENTRY Link;
    PNDIS_OID_REQUEST Request;
};
static_assert(sizeof(PendingOidEntry) == 24, "PendingOidEntry is 24 bytes");

// The WMI GUID list of OID_GEN_SUPPORTED_GUIDS.
extern const NDIS_GUID SupportedGuidList[kMpSupportedGuidListSize / sizeof(NDIS_GUID)];

// ---------------------------------------------------------------------------------------------
// NDIS handlers

// OidRequestHandler. Up to DISPATCH_LEVEL; takes the record lock on the RPX path.
MINIPORT_OID_REQUEST MPOID_MiniportOidRequest;
// CancelOidRequestHandler: completes the pending request with that RequestId with
// NDIS_STATUS_REQUEST_ABORTED. Up to DISPATCH_LEVEL; takes the record lock.
MINIPORT_CANCEL_OID_REQUEST MPOID_MiniportCancelOidRequest;
// Direct OIDs (NDIS 6.20) are not served: NDIS_STATUS_NOT_SUPPORTED. Any IRQL.
MINIPORT_DIRECT_OID_REQUEST MPOID_MiniportDirectOidRequest;
MINIPORT_CANCEL_DIRECT_OID_REQUEST MPOID_MiniportCancelDirectOidRequest;

// ---------------------------------------------------------------------------------------------
// Dispatchers

// A query (or query-statistics) request: a local answer copied into Buffer, or the RPX path.
// NDIS_STATUS_INVALID_DATA without BytesWritten or BytesNeeded. Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_QueryInformation(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _In_ PendingOidEntry* Entry,
                                   _Out_writes_bytes_opt_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                   _Out_opt_ PUINT BytesWritten, _Out_opt_ PUINT BytesNeeded);
// A set request: stored locally, or the RPX path. Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_SetInformation(_In_ MiniportAdapter* Adapter, _In_ NDIS_OID Oid, _In_ PendingOidEntry* Entry,
                                 _In_reads_bytes_opt_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                 _Out_opt_ PUINT BytesRead, _Out_opt_ PUINT BytesNeeded);
// A method request: BytesNeeded 0, NDIS_STATUS_NOT_SUPPORTED. Any IRQL.
NDIS_STATUS MPOID_MethodRequest(_In_ MiniportAdapter* Adapter, _Inout_ PNDIS_OID_REQUEST Request);

// The statistics record (NDIS_STATISTICS_INFO) from the adapter's traffic counters. Any IRQL.
void MPOID_BuildStatistics(_In_ const MiniportAdapter* Adapter, _Out_ NDIS_STATISTICS_INFO* Info);

// ---------------------------------------------------------------------------------------------
// Completion, cancel and abort

// Completes the pending requests that are Record's (with a record) or that carry RequestId
// (without one) with Status, in their order. STATUS_UNSUCCESSFUL when none is pending.
// LockHeld: the caller holds the record lock (the completions are then made under it).
// Up to DISPATCH_LEVEL.
NTSTATUS MPOID_CompletePendingOids(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _In_opt_ PVOID RequestId, _In_ NDIS_STATUS Status, _In_ BOOLEAN LockHeld);
// Completes the record's OID with Status (the pending request that is the record's), once: a
// request already cancelled or aborted is not completed again. LockHeld: the caller holds the
// record lock. Up to DISPATCH_LEVEL.
void MPOID_CompleteRecord(_In_ MiniportAdapter* Adapter, _In_ NDIS_STATUS Status, _Inout_ OidRequestRecord* Record,
                          _In_ BOOLEAN LockHeld);
// Completes every pending request with NDIS_STATUS_REQUEST_ABORTED and frees their entries
// (surprise removal, halt). Up to DISPATCH_LEVEL; takes the record lock.
void MPOID_AbortAllPendingOids(_In_ MiniportAdapter* Adapter);

// ---------------------------------------------------------------------------------------------
// Records

// Fills Record's request fields from Request and copies its InformationBuffer into pool ("OID1"
// for a set, "OID2" for a query); Record->InformationBuffer becomes the copy. An unknown type or a
// failed copy: STATUS_UNSUCCESSFUL. Up to DISPATCH_LEVEL.
NTSTATUS MPOID_CopyOidRequest(_In_ MiniportAdapter* Adapter, _In_ PNDIS_OID_REQUEST Request,
                              _Inout_ OidRequestRecord* Record);
// Frees the record's copy of the InformationBuffer and its indication buffer and clears its
// request fields. Up to DISPATCH_LEVEL (callers may hold the record lock).
void MPOID_FreeRecordBuffers(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record);

// ---------------------------------------------------------------------------------------------
// Status indications

// Indicates the record's prepared status (code, buffer, size) with the request id and handle the
// record keeps. Up to DISPATCH_LEVEL.
void MPOID_IndicateRecordStatus(_In_ MiniportAdapter* Adapter, _In_ ULONG Unused, _Inout_ OidRequestRecord* Record);
// Indicates NDIS_STATUS_WWAN_READY_INFO from the cached ready-info block with ReadyState and the
// emergency mode off: 96 bytes and 32 per cached telephone number. Up to DISPATCH_LEVEL.
void MPOID_IndicateReadyInfo(_In_ MiniportAdapter* Adapter, _In_ ULONG ReadyState);

// TRUE when the packet-data service is version 1.9 or later (major and minor each compared on
// their own). Any IRQL.
BOOLEAN MPMAIN_IsDataServiceV19(_In_ const MiniportAdapter* Adapter);

// The OID's name for traces; "<** UNKNOWN OID **>" for a code without one. Any IRQL.
const char* MPOID_OidName(_In_ NDIS_OID Oid);
