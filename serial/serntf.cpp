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

// Minimal form: no handle is a download-service handle
UCHAR SERNTF_TrackDownloadServiceHandle(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Irp);
    return 0;
}
