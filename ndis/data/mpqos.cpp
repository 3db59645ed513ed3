// QoS packet classification, flows, scheduler threads and the QoS control client.
//
// Minimal form: classification and the flows complete this file; until then the threads are not
// started and there are no flows.
#include <ndis.h>

#include "../miniport/mpadapter.h"
#include "mpusb.h"

NTSTATUS MPQOS_StartClassifierThread(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return STATUS_SUCCESS;
}

NTSTATUS MPQOS_StartControlThread(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return STATUS_SUCCESS;
}

void MPQOS_FlushAllFlows(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
}

void MPQOS_SetQosEnabled(_In_ MiniportAdapter* Adapter, _In_ UCHAR Value)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->SendLock, &irql);
    Adapter->QosEnabled = Value;
    KeReleaseSpinLock(&Adapter->SendLock, irql);
}

void MPQOS_StopThreads(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
}

void MPQOS_StopControlThread(_In_ MiniportAdapter* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
}
