// Delivery of received RPX messages to the user-mode clients of the control device.
//
// Minimal form: the delivery completes this file; until then the message is only traced.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "../miniport/mptrace.h"
#include "../data/mpusb.h"
#include "mprpx.h"
#include "mprpxdsp.h"

#define CLI_TRACE(Adapter, Level, Format, ...) \
    MP_TRACE((Adapter), kMpFileRpxCli, kVtTraceControl, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// The user-mode clients get nothing yet; the message is traced.
void MPRPX_DeliverToClients(_In_ MiniportAdapter* Adapter, _In_reads_bytes_(Received) const UCHAR* Packet,
                            _In_ ULONG Received)
{
    CLI_TRACE(Adapter, TRACE_LEVEL_VERBOSE, "service 0x%02x client %u: %u bytes for the user clients",
              Packet[kRpxEnvelopeService], Packet[kRpxEnvelopeClientId], Received);
}
