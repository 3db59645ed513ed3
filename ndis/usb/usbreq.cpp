// USB request helpers of the transport device: the synchronous URB, pipe abort and reset, class
// and vendor control requests from a setup packet, DTR, the vendor feature query and the
// remote-wakeup clear. Every one blocks its caller at PASSIVE_LEVEL.
#include "../../common/vtcommon.h"
#include "usbdev.h"
#include "usbtrace.h"

namespace {

#define REQ_TRACE(Extension, Level, Format, ...) \
    USB_TRACE((Extension), kUsbFileReq, kVtTraceUsb, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

// Waits of the synchronous URB, 100 ns units.
constexpr LONGLONG kReqPendingTimeout = -15000000LL;  // 1.5 s for a pending request
constexpr LONGLONG kReqCompletedTimeout = -30000000LL; // 3 s for an event already set

// bmRequestType fields.
constexpr UCHAR kReqDirectionIn = 0x80;
constexpr UCHAR kReqTypeShift = 5;
constexpr UCHAR kReqTypeMask = 0x03;
constexpr UCHAR kReqRecipientMask = 0x1F;

// The setup-packet buffer.
constexpr ULONG kReqSetupSize = 8;

// CDC SET_CONTROL_LINE_STATE.
constexpr UCHAR kReqClassInterfaceOut = 0x21;
constexpr UCHAR kReqSetControlLineState = 0x22;
constexpr USHORT kReqLineStateDtr = 0x0001;

// The vendor feature queries: one answer byte, 1 granting the feature and 0 leaving it off.
constexpr UCHAR kReqVendorDeviceIn = 0xC0;
constexpr UCHAR kReqQueryFeature0 = 2;
constexpr UCHAR kReqQueryFeatures12 = 3;
constexpr USHORT kReqFeatureQueryValue = 1;
constexpr UCHAR kReqFeatureGranted = 1; // the vendor query's answer for a feature that is on
constexpr UCHAR kReqDetailVendorRequests = 0x01; // first detail byte
constexpr UCHAR kReqDetailFeature0 = 0x04;       // second detail byte
constexpr UCHAR kReqDetailFeatures12 = 0x08;     // second detail byte

PVOID REQ_AllocateUrb(_In_ SIZE_T Bytes)
{
    PVOID urb = ExAllocatePoolWithTag(g_Mp.PoolType, Bytes, kUsbPoolTag);
    if (urb != NULL)
        RtlZeroMemory(urb, Bytes);
    return urb;
}

void REQ_FreeUrb(_In_ PVOID Urb) { ExFreePoolWithTag(Urb, kUsbPoolTag); }

// The handle of pipe PipeIndex of the kept copy of interface InterfaceNumber, or NULL when that
// interface or pipe was not selected.
USBD_PIPE_HANDLE REQ_PipeHandle(_In_ const TransportDeviceExtension* Extension, _In_ UCHAR InterfaceNumber,
                                _In_ UCHAR PipeIndex)
{
    if (InterfaceNumber >= kUsbInterfaceSlots)
        return NULL;
    const USBD_INTERFACE_INFORMATION* copy = Extension->InterfaceCopy[InterfaceNumber];
    if (copy == NULL || PipeIndex >= copy->NumberOfPipes)
        return NULL;
    return copy->Pipes[PipeIndex].PipeHandle;
}

// One pipe request (abort or reset) on pipe PipeIndex of interface InterfaceNumber. PASSIVE_LEVEL.
NTSTATUS REQ_PipeRequest(_In_ PDEVICE_OBJECT Device, _In_ USHORT Function, _In_ UCHAR InterfaceNumber,
                         _In_ UCHAR PipeIndex)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    USBD_PIPE_HANDLE pipe = REQ_PipeHandle(ext, InterfaceNumber, PipeIndex);
    if (pipe == NULL)
    {
        REQ_TRACE(ext, TRACE_LEVEL_ERROR, "pipe request 0x%x refused: no pipe %u on interface %u", Function, PipeIndex,
                  InterfaceNumber);
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = static_cast<PURB>(REQ_AllocateUrb(sizeof(struct _URB_PIPE_REQUEST)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = USBREQ_SubmitUrbSync(Device, urb);
    REQ_FreeUrb(urb);
    return status;
}

// CDC SET_CONTROL_LINE_STATE with DTR on or off. PASSIVE_LEVEL.
NTSTATUS REQ_SendLineState(_In_ PDEVICE_OBJECT Device, _In_ BOOLEAN Dtr)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    // A separate Ethernet control interface carries no line state, and a mux interface shares the
    // base interface's line.
    if (ext->EcmControlInterface || UsbIsSecondaryMux(ext))
        return STATUS_SUCCESS;
    const USHORT value = Dtr ? kReqLineStateDtr : 0;
    UCHAR setup[kReqSetupSize] = {kReqClassInterfaceOut,
                                  kReqSetControlLineState,
                                  (UCHAR)value,
                                  (UCHAR)(value >> 8),
                                  ext->DataInterface,
                                  0,
                                  0,
                                  0};
    ULONG transferred;
    return USBREQ_SendControlRequest(Device, setup, &transferred);
}

} // namespace

// Sends one URB to the lower device and waits for it (1.5 s, or without limit in no-time-out mode);
// the URB's status holds the transfer's outcome. PASSIVE_LEVEL; no lock (the state is read without
// one).
NTSTATUS USBREQ_SubmitUrbSync(_In_ PDEVICE_OBJECT Device, _Inout_ PURB Urb)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted) || ext->RemovingMark || ext->RemovedMark)
        return STATUS_DELETE_PENDING;
    if (ext->LastSystemPowerState > kUsbSleepingState || ReadULongNoFence(&ext->LastDevicePowerState) > kUsbSleepingState)
        return STATUS_POWER_STATE_INVALID;

    // The layer allocates and frees the IRP itself: its completion routine takes it back in every
    // case, so nothing completes it a second time.
    PIRP irp = IoAllocateIrp(ext->LowerDevice->StackSize, FALSE);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(irp, USBREQ_SyncCompletion, &event, TRUE, TRUE, TRUE);

    NTSTATUS result = IoCallDriver(ext->LowerDevice, irp);
    if (ext->NoTimeout)
    {
        // No time limit: the caller waits for the device, however long it takes. No transfer
        // status is recorded in this mode.
        if (result == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        result = irp->IoStatus.Status;
        IoFreeIrp(irp);
        if (NT_SUCCESS(result) && !USBD_SUCCESS(Urb->UrbHeader.Status))
            result = STATUS_UNSUCCESSFUL;
        return result;
    }

    if (result == STATUS_PENDING)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kReqPendingTimeout;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            Urb->UrbHeader.Status = USBD_STATUS_DEV_NOT_RESPONDING;
            result = STATUS_TIMEOUT;
            REQ_TRACE(ext, TRACE_LEVEL_ERROR, "URB function 0x%x not answered within 1.5 s: cancelled",
                      Urb->UrbHeader.Function);
        }
        else
        {
            // The request's own outcome, not merely its having ended.
            result = irp->IoStatus.Status;
        }
    }
    else
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kReqCompletedTimeout;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        {
            // The lower driver still holds the IRP: it is not freed under it.
            REQ_TRACE(ext, TRACE_LEVEL_ERROR, "URB function 0x%x returned 0x%08x without completing",
                      Urb->UrbHeader.Function, (ULONG)result);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        }
    }
    // A stack that reports success for a failed transfer must not turn the failure into success.
    if (NT_SUCCESS(result) && !USBD_SUCCESS(Urb->UrbHeader.Status))
        result = STATUS_UNSUCCESSFUL;

    const NTSTATUS irpStatus = irp->IoStatus.Status;
    if (Urb->UrbHeader.Status == USBD_STATUS_DEVICE_GONE || Urb->UrbHeader.Status == USBD_STATUS_XACT_ERROR ||
        irpStatus == STATUS_NO_SUCH_DEVICE)
        InterlockedExchange(&ext->SyncUrbStatus, STATUS_NO_SUCH_DEVICE);
    else
        InterlockedExchange(&ext->SyncUrbStatus, result);

    IoFreeIrp(irp);

    if (!NT_SUCCESS(result))
        REQ_TRACE(ext, TRACE_LEVEL_WARNING, "URB function 0x%x failed: 0x%08x, URB status 0x%08x",
                  Urb->UrbHeader.Function, (ULONG)result, (ULONG)Urb->UrbHeader.Status);
    return result == STATUS_TIMEOUT ? STATUS_UNSUCCESSFUL : result;
}

// Builds a class or vendor request from the setup packet at Setup (its data follows at offset 8)
// and sends it. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_SendControlRequest(_In_ PDEVICE_OBJECT Device, _Inout_ PUCHAR Setup, _Out_ PULONG Transferred)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    *Transferred = 0;
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        return STATUS_DELETE_PENDING;

    const UCHAR requestType = Setup[0];
    const UCHAR type = (requestType >> kReqTypeShift) & kReqTypeMask;
    const UCHAR recipient = requestType & kReqRecipientMask;
    if ((type != BMREQUEST_CLASS && type != BMREQUEST_VENDOR) || recipient > BMREQUEST_TO_ENDPOINT)
    {
        REQ_TRACE(ext, TRACE_LEVEL_ERROR, "control request refused: bmRequestType 0x%02x is not class or vendor to "
                                          "device, interface or endpoint",
                  requestType);
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT function = (USHORT)((type == BMREQUEST_CLASS ? URB_FUNCTION_CLASS_DEVICE : URB_FUNCTION_VENDOR_DEVICE) +
                                     recipient);

    PURB urb = static_cast<PURB>(REQ_AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    const USHORT value = (USHORT)(Setup[2] | Setup[3] << 8);
    const USHORT index = (USHORT)(Setup[4] | Setup[5] << 8);
    const USHORT length = (USHORT)(Setup[6] | Setup[7] << 8);
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb->UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    request.Hdr.Function = function;
    request.TransferFlags =
        USBD_SHORT_TRANSFER_OK | ((requestType & kReqDirectionIn) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT);
    request.TransferBufferLength = length;
    request.TransferBuffer = Setup + kReqSetupSize;
    request.TransferBufferMDL = NULL;
    request.RequestTypeReservedBits = 0;
    request.Request = Setup[1];
    request.Value = value;
    request.Index = index;

    NTSTATUS status = USBREQ_SubmitUrbSync(Device, urb);
    *Transferred = request.TransferBufferLength;
    if (type == BMREQUEST_VENDOR && !NT_SUCCESS(status))
        *Transferred = 0;
    REQ_FreeUrb(urb);
    return status;
}

// Aborts pipe PipeIndex of interface InterfaceNumber. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_AbortPipe(_In_ PDEVICE_OBJECT Device, _In_ UCHAR PipeIndex, _In_ UCHAR InterfaceNumber)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        return STATUS_UNSUCCESSFUL;
    if (UsbIsSecondaryMux(ext))
        return STATUS_SUCCESS;
    return REQ_PipeRequest(Device, URB_FUNCTION_ABORT_PIPE, InterfaceNumber, PipeIndex);
}

// Aborts the bulk-OUT pipe of the data interface. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_AbortBulkOutPipe(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (UsbIsSecondaryMux(ext))
        return STATUS_SUCCESS;
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        return STATUS_UNSUCCESSFUL;
    return REQ_PipeRequest(Device, URB_FUNCTION_ABORT_PIPE, ext->DataInterface, ext->BulkOutPipe);
}

// Resets the bulk-IN pipe of the data interface and clears its stall. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_ResetBulkInPipe(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (UsbIsSecondaryMux(ext))
        return STATUS_SUCCESS;
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status =
        REQ_PipeRequest(Device, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, ext->DataInterface, ext->BulkInPipe);
    if (!NT_SUCCESS(status))
    {
        InterlockedIncrement16(&g_Usb.BulkInResetFailures);
        REQ_TRACE(ext, TRACE_LEVEL_WARNING, "bulk-IN reset failed (0x%08x), %d failures so far", (ULONG)status,
                  (int)g_Usb.BulkInResetFailures);
    }
    return status;
}

// Resets the bulk-OUT pipe of the data interface. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_ResetBulkOutPipe(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        return STATUS_UNSUCCESSFUL;
    if (UsbIsSecondaryMux(ext))
        return STATUS_SUCCESS;
    return REQ_PipeRequest(Device, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, ext->DataInterface, ext->BulkOutPipe);
}

// Resets the interrupt pipe of the control interface. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_ResetInterruptPipe(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (UsbIsSecondaryMux(ext) || ext->InterruptPipe == kUsbNoPipe)
        return STATUS_SUCCESS;
    if (!(ReadUShortNoFence(&ext->DeviceState) & kUsbStateStarted))
        return STATUS_UNSUCCESSFUL;
    return REQ_PipeRequest(Device, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, (UCHAR)ext->ControlInterface,
                           ext->InterruptPipe);
}

// Lowers DTR on the data interface. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_ClearDtr(_In_ PDEVICE_OBJECT Device) { return REQ_SendLineState(Device, FALSE); }

// Raises DTR on the data interface. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_SetDtr(_In_ PDEVICE_OBJECT Device) { return REQ_SendLineState(Device, TRUE); }

// Asks the modem whether it grants vendor feature 0..2 on an interface and records the answer.
// PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_EnableTlpFeature(_In_ PDEVICE_OBJECT Device, _In_ UCHAR InterfaceNumber, _In_ UCHAR Feature)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (Feature >= kUsbFeatureCount)
        return STATUS_UNSUCCESSFUL;
    ext->FeatureFlag[Feature] = 0;

    const UCHAR permission = Feature == 0 ? kReqDetailFeature0 : kReqDetailFeatures12;
    // The query is only sent to firmware that announces it: the vendor MDLM descriptor, vendor
    // requests allowed and this feature allowed.
    if (!(ext->VendorFeatureFlag && (ext->MdlmDetail[0] & kReqDetailVendorRequests) && (ext->MdlmDetail[1] & permission)))
        return STATUS_SUCCESS;

    UCHAR setup[kReqSetupSize + 1] = {kReqVendorDeviceIn,
                                      Feature == 0 ? kReqQueryFeature0 : kReqQueryFeatures12,
                                      (UCHAR)kReqFeatureQueryValue,
                                      0,
                                      InterfaceNumber,
                                      0,
                                      1,
                                      0,
                                      0};
    ULONG transferred;
    NTSTATUS status = USBREQ_SendControlRequest(Device, setup, &transferred);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR answer = setup[kReqSetupSize];
    // 1 grants the feature; 0 is the firmware's answer that it stays off (taking it as a grant
    // would deframe plain downlink transfers and corrupt every packet).
    if (transferred == 1 && answer <= kReqFeatureGranted)
    {
        ext->FeatureFlag[Feature] = (UCHAR)(answer == kReqFeatureGranted);
        return STATUS_SUCCESS;
    }
    REQ_TRACE(ext, TRACE_LEVEL_WARNING, "vendor feature %u refused: %u answer bytes, value %u", Feature, transferred,
              answer);
    return STATUS_UNSUCCESSFUL;
}

// Clears the device's remote-wakeup feature. PASSIVE_LEVEL; no lock.
NTSTATUS USBREQ_ClearRemoteWakeup(_In_ PDEVICE_OBJECT Device)
{
    TransportDeviceExtension* ext = UsbExtension(Device);
    if (UsbIsSecondaryMux(ext))
        return STATUS_SUCCESS;
    PURB urb = static_cast<PURB>(REQ_AllocateUrb(sizeof(struct _URB_CONTROL_FEATURE_REQUEST)));
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    UsbBuildFeatureRequest(urb, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0, NULL);
    NTSTATUS status = USBREQ_SubmitUrbSync(Device, urb);
    REQ_FreeUrb(urb);
    return status;
}
