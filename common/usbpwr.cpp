// Power routines shared by the function drivers: the system-to-device power mapping their
// selective suspend relies on, and the WDM level the power code branches on.
#include "vtcommon.h"

// Fixes the mapping the PDO reported. Any IRQL; no lock.
void USBPWR_FixPowerMapping(_Inout_ PDEVICE_CAPABILITIES Capabilities)
{
    Capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    BOOLEAN unmapped = FALSE;
    for (ULONG state = PowerSystemSleeping1; state <= PowerSystemSleeping3; ++state)
    {
        const DEVICE_POWER_STATE device = Capabilities->DeviceState[state];
        if (device == PowerDeviceUnspecified || device == PowerDeviceD0)
            unmapped = TRUE;
    }
    // A sleeping state that keeps the device at D0 (or says nothing) would leave it powered while
    // the system sleeps: every sleeping state then powers it off.
    if (unmapped)
    {
        for (ULONG state = PowerSystemSleeping1; state <= PowerSystemShutdown; ++state)
            Capabilities->DeviceState[state] = PowerDeviceD3;
    }
}

// The WDM level of the running system. PASSIVE_LEVEL; no lock.
USHORT USBPWR_DetectWdmLevel(void)
{
    if (IoIsWdmVersionAvailable(6, 0))
        return 3;
    if (IoIsWdmVersionAvailable(1, 0x20))
        return 2;
    if (IoIsWdmVersionAvailable(1, 0x10))
        return 1;
    return 0;
}
