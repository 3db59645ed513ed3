// The interrupt thread of a port: serial events from the interrupt pipe and the completion queues.
//
// Minimal form: the interrupt thread completes this file; until then no thread is started.
#include "serdev.h"

// Minimal form: no thread is started
NTSTATUS SERINT_StartInterruptThread(_Inout_ PortDeviceExtension* Port)
{
    UNREFERENCED_PARAMETER(Port);
    return STATUS_SUCCESS;
}

// Minimal form: there is no thread to stop
void SERINT_StopInterruptThread(_Inout_ PortDeviceExtension* Port, _In_ ULONG Caller)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Caller);
}

// Minimal form: the interrupt pipe is not read yet
void SERINT_StopInterruptPipe(_Inout_ PortDeviceExtension* Port, _In_ BOOLEAN Wait, _In_ BOOLEAN CancelWaitWake)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Wait);
    UNREFERENCED_PARAMETER(CancelWaitWake);
}

// Minimal form: the interrupt pipe is not read yet
void SERINT_ResumeInterruptPipe(_Inout_ PortDeviceExtension* Port)
{
    UNREFERENCED_PARAMETER(Port);
}
