// The packet-data service: sessions, runtime settings, rates, statistics and profiles.
//
// Minimal form: the service's requests and handlers complete this file.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "mprpx.h"
#include "mpreq.h"
#include "mprpxdsp.h"

void MPRPX_BroadcastPacketServiceStatus(_In_ MiniportAdapter* Adapter, _In_ UCHAR ConnectionStatus,
                                        _In_ UCHAR ReconfigurationFlag)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(ConnectionStatus);
    UNREFERENCED_PARAMETER(ReconfigurationFlag);
}

// Minimal form: no message is sent; the settings
// already held decide, as the answer's would.
NTSTATUS MPRPX_GetRuntimeSettingsSync(_In_ MiniportAdapter* Adapter, _In_ PVOID SessionOwner)
{
    static const UCHAR noAddress[4] = {};
    if (SessionOwner == Adapter)
        return RtlCompareMemory(Adapter->Ipv4.Address, noAddress, sizeof(noAddress)) != sizeof(noAddress)
                   ? STATUS_SUCCESS
                   : STATUS_UNSUCCESSFUL;
    return Adapter->Ipv6.Valid != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

USHORT MPRPX_BuildDataStatsMaskTlv(_In_ MiniportAdapter* Adapter, _In_opt_ OidRequestRecord* Record,
                                   _Inout_ PUCHAR Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Record);
    UNREFERENCED_PARAMETER(Message);
    return 0;
}
