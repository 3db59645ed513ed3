// Power management and selective suspend of a serial port.
//
// Minimal form: the idle timer and the power requests complete this file; until then arming the
// idle timer only clears the busy bits it is given.
#include "serdev.h"

// Minimal form: the busy bits are cleared, no timer is armed
void SERPWR_ArmIdleTimer(_Inout_ PortDeviceExtension* Port, _In_ ULONG ClearBusyBits)
{
    InterlockedAnd(reinterpret_cast<volatile LONG*>(&Port->IdleState), ~(LONG)ClearBusyBits);
}

// Minimal form: wait-wake stays off
void SERPWR_UpdateWaitWakeEnable(_Inout_ PortDeviceExtension* Port)
{
    Port->WaitWakeEnable = 0;
}
