// The receive entry of the control plane: every control message the pump read is handed here.
#pragma once

#include "../miniport/mpadapter.h"

// Handles one received control message (the buffer's received length, status and data) and
// returns when it is done with it; the buffer is then free for reuse. Called on the thread that
// runs the pump pass, one message of an adapter at a time. PASSIVE_LEVEL.
void MPREQ_ReceiveRpxMessage(_In_ MiniportAdapter* Adapter, _In_ ControlReadBuffer* Buffer);
