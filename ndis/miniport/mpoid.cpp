// The OID request layer.
//
// Minimal form: the OID layer answers nothing yet; every request is refused as not supported and
// a cancel finds nothing to cancel. The handlers keep their meaning.
#include <ndis.h>

#include "mpoid.h"
#include "mptrace.h"

// A (serialised) OID request. Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_MiniportOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext,
                                     _In_ PNDIS_OID_REQUEST OidRequest)
{
    MiniportAdapter* adapter = static_cast<MiniportAdapter*>(MiniportAdapterContext);
    MP_TRACE(adapter, kMpFileOid, kVtTraceControl, TRACE_LEVEL_WARNING, "OID 0x%08x not supported",
             (ULONG)OidRequest->DATA.QUERY_INFORMATION.Oid);
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Cancels an OID request the layer still holds. Up to DISPATCH_LEVEL.
void MPOID_MiniportCancelOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID RequestId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(RequestId);
}

// A direct OID request (NDIS 6.20). Up to DISPATCH_LEVEL.
NDIS_STATUS MPOID_MiniportDirectOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext,
                                           _In_ PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OidRequest);
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Cancels a direct OID request. Up to DISPATCH_LEVEL.
void MPOID_MiniportCancelDirectOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID RequestId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(RequestId);
}
