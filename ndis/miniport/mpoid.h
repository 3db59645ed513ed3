// The OID request layer: the NDIS OID handlers of the miniport.
#pragma once

#include "mpadapter.h"

MINIPORT_OID_REQUEST MPOID_MiniportOidRequest;
MINIPORT_CANCEL_OID_REQUEST MPOID_MiniportCancelOidRequest;
MINIPORT_DIRECT_OID_REQUEST MPOID_MiniportDirectOidRequest;
MINIPORT_CANCEL_DIRECT_OID_REQUEST MPOID_MiniportCancelDirectOidRequest;

// Completes the record's OID with Status (the pending request that is the record's). LockHeld:
// the caller holds the OidRequestRecord lock. Up to DISPATCH_LEVEL.
void MPOID_CompleteRecord(_In_ MiniportAdapter* Adapter, _In_ NDIS_STATUS Status, _Inout_ OidRequestRecord* Record,
                          _In_ BOOLEAN LockHeld);
// Indicates the record's prepared status (code, buffer, size) with its request's id and handle.
// Up to DISPATCH_LEVEL.
void MPOID_IndicateRecordStatus(_In_ MiniportAdapter* Adapter, _In_ ULONG Unused, _Inout_ OidRequestRecord* Record);
// Frees the record's copy of the InformationBuffer and its indication buffer and clears its
// request fields. Up to DISPATCH_LEVEL.
void MPOID_FreeRecordBuffers(_In_ MiniportAdapter* Adapter, _Inout_ OidRequestRecord* Record);
// TRUE when the packet-data service is version 1.9 or later (major and minor each compared on
// their own). Any IRQL.
BOOLEAN MPMAIN_IsDataServiceV19(_In_ const MiniportAdapter* Adapter);
