// Driver-wide power-state and device-notify requests of the serial driver: the last system and
// device power states the driver saw, the one parked IOCTL_VTUSB_VTDEV_NOTIFY of a port, the
// download-service file name and the download-service handle mark.
#include "serdev.h"

// The last power states and the sleeping flag, for all ports. Written by the power dispatch and
// read by the two requests without a lock: single aligned values.
SerialPowerRecord g_SerPower = {PowerDeviceD0, PowerSystemWorking, 0};

// The name that marks a download-service handle. Nothing fills it in: with it empty no handle is
// ever marked (a port whose only names were "\VDLService" could not be opened for data if it were
// that name).
UNICODE_STRING g_SerDownloadMarkName = {0, 0, NULL};

namespace
{

#define NTF_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFileNtf, kVtTraceIrp, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// FsContext of a marked handle: an address no other open stores there.
const UCHAR kNtfMarker = 0;

constexpr WCHAR kNtfDownloadServiceName[] = u"\\VDLService";
constexpr USHORT kNtfMostNameChars = 251;
constexpr UCHAR kNtfUnknownSelector = 0xFF;
constexpr UCHAR kNtfSelectSystemState = 0;
constexpr UCHAR kNtfSelectSleeping = 1;

PVOID NTF_Marker()
{
    return const_cast<UCHAR*>(&kNtfMarker);
}

PFILE_OBJECT NTF_FileOf(_In_opt_ PIRP Irp)
{
    return Irp != NULL ? IoGetCurrentIrpStackLocation(Irp)->FileObject : NULL;
}

// The port's event lock at DISPATCH_LEVEL, raised to it only when the caller runs below.
void NTF_AcquireEventLock(_Inout_ PortDeviceExtension* Port, _Out_ PKIRQL Irql)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    {
        *Irql = DISPATCH_LEVEL;
        KeAcquireSpinLockAtDpcLevel(&Port->EventLock);
    }
    else
    {
        KeAcquireSpinLock(&Port->EventLock, Irql);
    }
}

void NTF_ReleaseEventLock(_Inout_ PortDeviceExtension* Port, _In_ KIRQL Irql)
{
    if (Irql >= DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&Port->EventLock);
    else
        KeReleaseSpinLock(&Port->EventLock, Irql);
}

// Unparks the notify IRP with STATUS_CANCELLED onto the control completion queue, whose drain
// completes it at PASSIVE_LEVEL. Event lock held; the caller took the cancel routine back.
void NTF_QueueCancelledLocked(_Inout_ PortDeviceExtension* Port, _Inout_ PIRP Irp)
{
    Port->NotifyIrp = NULL;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    InsertTailList(&Port->ControlCompletionQueue, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->ControlCompletionEvent, IO_NO_INCREMENT, FALSE);
}

// Ends the parked notify IRP when it belongs to File (any IRP without one). Up to DISPATCH_LEVEL;
// takes the event lock.
void NTF_CancelParked(_In_ PDEVICE_OBJECT PortDevice, _In_opt_ PFILE_OBJECT File)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    KIRQL irql;
    NTF_AcquireEventLock(port, &irql);
    PIRP irp = port->NotifyIrp;
    BOOLEAN queued = FALSE;
    if (irp != NULL && (File == NULL || NTF_FileOf(irp) == File) && IoSetCancelRoutine(irp, NULL) != NULL)
    {
        NTF_QueueCancelledLocked(port, irp);
        queued = TRUE;
    }
    NTF_ReleaseEventLock(port, irql);
    if (queued)
    {
        NTF_TRACE(port, TRACE_LEVEL_INFORMATION, "device notify 0x%p ends", irp);
        SERDSP_PostCompletion(port, NULL, TRUE);
    }
}

} // namespace

// ---- the driver-wide power record

// Resets the power record to a working system and device, at driver entry. PASSIVE_LEVEL.
void SERNTF_InitPowerRecord(void)
{
    WriteULongNoFence(&g_SerPower.DeviceState, PowerDeviceD0);
    WriteULongNoFence(&g_SerPower.SystemState, PowerSystemWorking);
    WriteUCharNoFence(&g_SerPower.SystemSleeping, 0);
}

// Records the device power state of a device SET_POWER. Any IRQL.
void SERNTF_SetDevicePowerState(_In_ ULONG State)
{
    WriteULongNoFence(&g_SerPower.DeviceState, State);
}

// Records the system power state of a system SET_POWER. Any IRQL.
void SERNTF_SetSystemPowerState(_In_ ULONG State)
{
    WriteULongNoFence(&g_SerPower.SystemState, State);
}

// Sets the system-sleeping flag: 1 exactly when Value is 1. Any IRQL.
void SERNTF_SetSystemSleeping(_In_ UCHAR Value)
{
    WriteUCharNoFence(&g_SerPower.SystemSleeping, (UCHAR)(Value == 1 ? 1 : 0));
}

// Answers IOCTL_VTUSB_SYSTEM_POWER in its 2-byte buffer: byte 0 keeps the selector, byte 1 is the
// last system state (selector 0), the sleeping flag (1) or 0xFF. The caller checked the lengths.
// Any IRQL.
void SERNTF_GetSystemPowerState(_Inout_updates_bytes_(2) PVOID SystemBuffer)
{
    PUCHAR answer = static_cast<PUCHAR>(SystemBuffer);
    switch (answer[0])
    {
    case kNtfSelectSystemState:
        answer[1] = (UCHAR)ReadULongNoFence(&g_SerPower.SystemState);
        break;
    case kNtfSelectSleeping:
        answer[1] = ReadUCharNoFence(&g_SerPower.SystemSleeping);
        break;
    default:
        answer[1] = kNtfUnknownSelector;
        break;
    }
}

// Answers IOCTL_VTUSB_DEVICE_POWER: the last device state as a u32. The caller checked the
// length. Any IRQL.
void SERNTF_GetDevicePowerState(_Out_writes_bytes_(4) PVOID SystemBuffer)
{
    const ULONG state = ReadULongNoFence(&g_SerPower.DeviceState);
    RtlCopyMemory(SystemBuffer, &state, sizeof(state));
}

// ---- the device-notify request

// Parks IOCTL_VTUSB_VTDEV_NOTIFY on the port until it is cancelled or its download-service handle
// (or its own handle) is cleaned up, or the port goes. STATUS_PENDING when parked; any other
// result is for the caller to complete. PASSIVE_LEVEL or DISPATCH_LEVEL; takes the event lock.
NTSTATUS SERNTF_WaitDeviceNotify(_In_ PDEVICE_OBJECT PortDevice, _Inout_opt_ PVOID SystemBuffer, _Inout_ PIRP Irp)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    Irp->IoStatus.Information = 0;
    if (SystemBuffer == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (ReadUCharNoFence(&port->SurpriseRemoved) ||
        (ReadUShortNoFence(&port->State) & kSerStateWorking) != kSerStateWorking)
        return STATUS_UNSUCCESSFUL;

    NTSTATUS status;
    KIRQL irql;
    NTF_AcquireEventLock(port, &irql);
    if (port->NotifyIrp != NULL)
    {
        const ULONG code = kSerNotifyAlreadyPending;
        RtlCopyMemory(SystemBuffer, &code, sizeof(code));
        Irp->IoStatus.Information = sizeof(code);
        status = STATUS_UNSUCCESSFUL;
    }
    else
    {
        IoMarkIrpPending(Irp);
        port->NotifyIrp = Irp;
        IoSetCancelRoutine(Irp, SERNTF_DeviceNotifyCancelRoutine);
        status = STATUS_PENDING;
        if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL)
        {
            port->NotifyIrp = NULL;
            status = STATUS_CANCELLED;
        }
    }
    NTF_ReleaseEventLock(port, irql);
    NTF_TRACE(port, TRACE_LEVEL_INFORMATION, "device notify 0x%p: 0x%08X", Irp, (unsigned)status);
    return status;
}

// Ends the port's parked notify IRP with STATUS_CANCELLED; it completes on the control completion
// queue. Up to DISPATCH_LEVEL; takes the event lock.
void SERNTF_CancelDeviceNotify(_In_ PDEVICE_OBJECT PortDevice)
{
    NTF_CancelParked(PortDevice, NULL);
}

// Ends the port's parked notify IRP when File issued it: the handle's cleanup ends its requests.
// Up to DISPATCH_LEVEL; takes the event lock.
void SERNTF_CancelDeviceNotifyOfFile(_In_ PDEVICE_OBJECT PortDevice, _In_opt_ PFILE_OBJECT File)
{
    if (File != NULL)
        NTF_CancelParked(PortDevice, File);
}

// Cancel routine of the parked notify IRP. DISPATCH_LEVEL, entered with the cancel spin lock,
// which it releases before it takes the event lock.
void SERNTF_DeviceNotifyCancelRoutine(_Inout_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp)
{
    PDEVICE_OBJECT portDevice = SERNAME_LookupPortDevice(DeviceObject, DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    if (portDevice == NULL)
        return;
    PortDeviceExtension* port = SerPortExtension(portDevice);
    KIRQL irql;
    NTF_AcquireEventLock(port, &irql);
    BOOLEAN queued = FALSE;
    if (port->NotifyIrp == Irp)
    {
        NTF_QueueCancelledLocked(port, Irp);
        queued = TRUE;
    }
    NTF_ReleaseEventLock(port, irql);
    if (queued)
        SERDSP_PostCompletion(port, NULL, TRUE);
}

// ---- the download-service name and handle mark

// Compares two file names: equal byte lengths and, unit by unit, equal low bytes (the high bytes
// are not compared); names of more than 251 characters never compare equal. Any IRQL.
BOOLEAN SERNTF_CompareNames(_In_ PCUNICODE_STRING First, _In_ PCUNICODE_STRING Second)
{
    if (First->Length != Second->Length || First->Length / sizeof(WCHAR) > kNtfMostNameChars)
        return FALSE;
    if (First->Length != 0 && (First->Buffer == NULL || Second->Buffer == NULL))
        return FALSE;
    for (USHORT i = 0; i < First->Length / sizeof(WCHAR); ++i)
    {
        if ((UCHAR)First->Buffer[i] != (UCHAR)Second->Buffer[i])
            return FALSE;
    }
    return TRUE;
}

// Whether the IRP's file object names the download service ("\VDLService"). Any IRQL.
BOOLEAN SERNTF_IsDownloadServiceName(_In_ PortDeviceExtension* Port, _In_opt_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(Port);
    PFILE_OBJECT file = NTF_FileOf(Irp);
    if (file == NULL || file->FileName.Length == 0 || file->FileName.Buffer == NULL)
        return FALSE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kNtfDownloadServiceName);
    return SERNTF_CompareNames(&file->FileName, &name);
}

// Marks a download-service handle at its CREATE and ends the port's notify IRP at its CLEANUP and
// CLOSE; returns the mark the IRP carries to the processor. Called for every IRP queued for the
// dispatch thread, up to DISPATCH_LEVEL.
UCHAR SERNTF_TrackDownloadServiceHandle(_Inout_ PortDeviceExtension* Port, _In_ PIRP Irp)
{
    PFILE_OBJECT file = NTF_FileOf(Irp);
    if (file == NULL)
        return 0;
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction)
    {
    case IRP_MJ_CREATE:
        if (file->FileName.Length == 0)
        {
            file->FsContext = NULL;
            return 0;
        }
        if (SERNTF_CompareNames(&file->FileName, &g_SerDownloadMarkName))
        {
            file->FsContext = NTF_Marker();
            return 1;
        }
        return 0;
    case IRP_MJ_CLEANUP:
        if (file->FsContext != NTF_Marker())
            return 0;
        SERNTF_CancelDeviceNotify(Port->Self);
        return 1;
    case IRP_MJ_CLOSE:
        if (file->FsContext != NTF_Marker())
            return 0;
        SERNTF_CancelDeviceNotify(Port->Self);
        file->FsContext = NULL;
        return 1;
    default:
        return 0;
    }
}

// Turns off the interface selected for the download service at removal. No port is ever selected
// for it. Any IRQL.
void SERNTF_DisableSelectedInterface(_Inout_ PortDeviceExtension* Port)
{
    NTF_TRACE(Port, TRACE_LEVEL_VERBOSE, "no selected interface to disable");
}
