// Send queueing and completion: the NDIS send and cancel-send handlers of the miniport.
#pragma once

#include "../miniport/mpadapter.h"

MINIPORT_SEND_NET_BUFFER_LISTS MPTX_MiniportSendNetBufferLists;
MINIPORT_CANCEL_SEND MPTX_MiniportCancelSend;
