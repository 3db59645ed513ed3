// The network-access service: registration, providers, attach and signal.
//
// Minimal form: the service's requests and handlers complete this file.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

USHORT MPRPX_BuildNetAttachTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                               _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    UNREFERENCED_PARAMETER(Message);
    return 0;
}
