// The OID request layer: the NDIS OID handlers of the miniport.
#pragma once

#include "mpadapter.h"

MINIPORT_OID_REQUEST MPOID_MiniportOidRequest;
MINIPORT_CANCEL_OID_REQUEST MPOID_MiniportCancelOidRequest;
MINIPORT_DIRECT_OID_REQUEST MPOID_MiniportDirectOidRequest;
MINIPORT_CANCEL_DIRECT_OID_REQUEST MPOID_MiniportCancelDirectOidRequest;
