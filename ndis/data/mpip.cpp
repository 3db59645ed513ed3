// IP address, route and DNS server configuration of a connected session.
//
// Minimal form: the address, route and NameServer work completes this file; until then nothing
// is configured.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "mpusb.h"

NTSTATUS MPIP_ClearNameServer(_In_ MiniportAdapter* Adapter, _In_ ULONG Family)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Family);
    return STATUS_SUCCESS;
}

NTSTATUS MPIP_WriteNameServers(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return STATUS_SUCCESS;
}

void MPIP_ApplyIpSettings(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
}

void MPIP_RemoveIpSettings(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
}
