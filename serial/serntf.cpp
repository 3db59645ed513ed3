// Driver-wide power-state and device-notify requests of the serial driver.
//
// Minimal form: the notify requests complete this file; until then disabling the selected
// interface turns the port's device interface off.
#include "serdev.h"

// Minimal form: the port's device interface is turned off
void SERNTF_DisableSelectedInterface(_Inout_ PortDeviceExtension* Port)
{
    if (Port->InterfaceLinkName.Buffer != NULL)
        IoSetDeviceInterfaceState(&Port->InterfaceLinkName, FALSE);
}
