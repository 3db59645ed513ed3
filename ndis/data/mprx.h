// The receive path: the NDIS return handler of the miniport.
#pragma once

#include "../miniport/mpadapter.h"

MINIPORT_RETURN_NET_BUFFER_LISTS MPRX_MiniportReturnNetBufferLists;
