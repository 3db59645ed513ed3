// The adapter's pump thread and its steps: control reads and data reads are posted into free
// buffers, queued control messages are sent while their service is below its outstanding limit,
// and received control messages are handed to the control plane one at a time, in arrival order.
// Whatever may have made work for the pump sets its kick event (MPMAIN_KickPump); the thread then
// runs passes until one finds nothing to do.
#pragma once

#include <wdm.h>

#include "../miniport/mpadapter.h"

// Pause before posting control reads again after one completed with an error, so that a transport
// device refusing every read does not keep the pump busy.
constexpr LONGLONG kMpControlReadRetryDelay = -10 * 10000LL; // 10 ms
// How often a concurrent stopper looks whether the thread is gone.
constexpr LONGLONG kMpStopPollInterval = -300 * 10000LL; // 300 ms

// Creates the pump thread and waits until it is ready. Success when it already runs; the thread's
// own failure to start is returned as well. PASSIVE_LEVEL only.
NTSTATUS MPWORK_StartPumpThread(_In_ MiniportAdapter* Adapter);
// Sets the stop event and waits for the thread; a concurrent caller polls until it is gone.
// PASSIVE_LEVEL only.
NTSTATUS MPWORK_StopPumpThread(_In_ MiniportAdapter* Adapter);
KSTART_ROUTINE MPWORK_PumpThread;

// Runs pump passes (post control reads, post data reads, send queued control messages, dispatch
// received control messages; every step in every pass) until a pass does nothing. PASSIVE_LEVEL.
void MPWORK_RunPump(_In_ MiniportAdapter* Adapter);

// The pump steps; each returns whether it did anything.
BOOLEAN MPWORK_PostControlReads(_In_ MiniportAdapter* Adapter);
BOOLEAN MPWORK_PostDataReads(_In_ MiniportAdapter* Adapter);
BOOLEAN MPWORK_SendQueuedControl(_In_ MiniportAdapter* Adapter);
BOOLEAN MPWORK_DispatchControlMessages(_In_ MiniportAdapter* Adapter);
