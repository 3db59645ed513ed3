// The second data-session client: IPv6 sessions on a packet-data client of their own.
//
// Minimal form: the client and its thread complete this file; until then there is none.
#include <ndis.h>

#include "mpadapter.h"

NTSTATUS MPV6_StartClientThread(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return STATUS_SUCCESS;
}

void MPV6_StopClientThread(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
}
