// The serial driver's requests to the USB stack outside the data transfers: the synchronous URB
// submitter, class and vendor control requests built from a setup packet, the abstract-state,
// vendor-feature and trailer requests, clearing remote wake-up, pipe aborts and pipe resets.
#include "serdev.h"

namespace
{

#define REQ_TRACE(Port, Level, Format, ...)                                                                  \
    SER_TRACE((Port), kSerFileReq, kVtTraceUsb, (Level), Format __VA_OPT__(, ) __VA_ARGS__)

constexpr LONGLONG kReqPendingTimeout = -2 * 10000000LL;   // 2 s for a pended URB
constexpr LONGLONG kReqCompletedTimeout = -1 * 10000000LL; // 1 s for one the stack finished at once
constexpr LONGLONG kReqResetRetrySleep = -5 * 10000LL;     // 5 ms between bulk-IN reset tries
constexpr ULONG kReqReadResetTries = 3;

constexpr UCHAR kReqDirectionIn = 0x80;
constexpr UCHAR kReqTypeShift = 5;
constexpr UCHAR kReqTypeMask = 0x3;
constexpr UCHAR kReqRecipientMask = 0x1F;
constexpr UCHAR kReqTypeClass = 1;
constexpr UCHAR kReqTypeVendor = 2;
constexpr UCHAR kReqRecipientEndpoint = 2;

constexpr UCHAR kReqClassOut = 0x21; // host to device, class, interface
constexpr UCHAR kReqVendorIn = 0xC0; // device to host, vendor, device
constexpr UCHAR kReqSetCommFeature = 0x02;
constexpr USHORT kReqAbstractState = 0x0001;
constexpr USHORT kReqAbstractIdle = 0x0001;
constexpr UCHAR kReqVendorFeatureOn = 0xFE;
constexpr UCHAR kReqVendorFeatureOff = 0xFF;
constexpr USHORT kReqVendorAnswerLength = 4;
constexpr UCHAR kReqTrailerQuery = 0x81;
constexpr USHORT kReqTrailerValue = 0x0001;
constexpr UCHAR kReqTrailerOn = 1;

constexpr ULONG kReqAbstractStateBytes = 11; // setup, 16-bit data, one spare byte
constexpr ULONG kReqFeatureRecordBytes = 16; // setup and room for the answer

constexpr ULONG kReqControlUrbSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr ULONG kReqFeatureUrbSize = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
constexpr ULONG kReqPipeUrbSize = sizeof(struct _URB_PIPE_REQUEST);
static_assert(kReqControlUrbSize == 136 && kReqFeatureUrbSize == 136 && kReqPipeUrbSize == 40, "URB sizes");

BOOLEAN REQ_PresentAndConfigured(_In_ const PortDeviceExtension* Port)
{
    const USHORT state = ReadUShortNoFence(&Port->State);
    return (BOOLEAN)((state & (kSerStatePresent | kSerStateConfigured)) == (kSerStatePresent | kSerStateConfigured));
}

PURB REQ_AllocateUrb(_In_ ULONG Size)
{
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(g_Ser.PoolType, Size, kSerPoolTag));
    if (urb != NULL)
        RtlZeroMemory(urb, Size);
    return urb;
}

// The handle of a pipe of a selected interface; FALSE when the port has no such pipe.
BOOLEAN REQ_PipeHandle(_In_ const PortDeviceExtension* Port, _In_ UCHAR InterfaceNumber, _In_ UCHAR PipeIndex,
                       _Out_ USBD_PIPE_HANDLE* Handle)
{
    *Handle = NULL;
    if (InterfaceNumber >= kSerInterfaceSlots || Port->Interfaces[InterfaceNumber] == NULL)
        return FALSE;
    const USBD_INTERFACE_INFORMATION* info = Port->Interfaces[InterfaceNumber];
    if (PipeIndex >= info->NumberOfPipes)
        return FALSE;
    *Handle = info->Pipes[PipeIndex].PipeHandle;
    return (BOOLEAN)(*Handle != NULL);
}

// Sends one pipe request (abort or a reset mode) for a pipe of an interface. PASSIVE_LEVEL.
NTSTATUS REQ_PipeRequest(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR InterfaceNumber, _In_ UCHAR PipeIndex,
                         _In_ USHORT Function)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    USBD_PIPE_HANDLE handle;
    if (!REQ_PipeHandle(port, InterfaceNumber, PipeIndex, &handle))
    {
        REQ_TRACE(port, TRACE_LEVEL_ERROR, "no pipe %u on interface %u", (unsigned)PipeIndex, (unsigned)InterfaceNumber);
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = REQ_AllocateUrb(kReqPipeUrbSize);
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    urb->UrbHeader.Length = (USHORT)kReqPipeUrbSize;
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = handle;
    NTSTATUS status = SERREQ_SubmitUrbSync(PortDevice, urb);
    if (!NT_SUCCESS(status))
        REQ_TRACE(port, TRACE_LEVEL_WARNING, "pipe request 0x%x on interface %u pipe %u: 0x%08X, URB 0x%08X",
                  (unsigned)Function, (unsigned)InterfaceNumber, (unsigned)PipeIndex, (unsigned)status,
                  (unsigned)urb->UrbHeader.Status);
    ExFreePoolWithTag(urb, kSerPoolTag);
    return status;
}

USHORT REQ_ResetFunction(_In_ ULONG Mode)
{
    switch (Mode)
    {
    case SerResetPipe:
        return URB_FUNCTION_SYNC_RESET_PIPE;
    case SerClearStall:
        return URB_FUNCTION_SYNC_CLEAR_STALL;
    default:
        return URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    }
}

// Builds a 16-byte feature record {setup, answer room} and sends it. PASSIVE_LEVEL.
NTSTATUS REQ_FeatureRequest(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR Request, _In_ USHORT Value, _In_ USHORT Index,
                            _In_ USHORT AnswerLength, _Out_writes_bytes_(kReqFeatureRecordBytes) PUCHAR Record,
                            _Out_ PULONG Transferred)
{
    RtlZeroMemory(Record, kReqFeatureRecordBytes);
    SerialControlRequest* request = reinterpret_cast<SerialControlRequest*>(Record);
    request->RequestType = kReqVendorIn;
    request->Request = Request;
    request->Value = Value;
    request->Index = Index;
    request->Length = AnswerLength;
    return SERREQ_SendControlRequest(PortDevice, request, kReqFeatureRecordBytes, Transferred);
}

} // namespace

// Sends a URB to the lower device and waits for it: 2 s for a pended one (then it is cancelled),
// or without limit when the port waits forever. Returns the request's final status.
// PASSIVE_LEVEL; no lock held while waiting.
NTSTATUS SERREQ_SubmitUrbSync(_In_ PDEVICE_OBJECT PortDevice, _Inout_ PURB Urb)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    if (!(ReadUShortNoFence(&port->State) & kSerStatePresent))
        return STATUS_DELETE_PENDING;
    if (ReadUCharNoFence(&port->DeviceLost) || ReadUCharNoFence(&port->SurpriseRemoved))
    {
        REQ_TRACE(port, TRACE_LEVEL_WARNING, "URB function 0x%x refused: the device is gone",
                  (unsigned)Urb->UrbHeader.Function);
        return STATUS_DELETE_PENDING;
    }

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io;
    io.Status = STATUS_SUCCESS;
    io.Information = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, port->LowerDevice, NULL, 0, NULL, 0, TRUE,
                                             &event, &io);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    NTSTATUS result;
    if (port->WaitForever)
    {
        // The I/O manager completes and frees the IRP; the status block holds its outcome.
        result = IoCallDriver(port->LowerDevice, irp);
        if (result == STATUS_PENDING)
        {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            result = io.Status;
        }
    }
    else
    {
        IoSetCompletionRoutine(irp, USBREQ_SyncCompletion, &event, TRUE, TRUE, TRUE);
        result = IoCallDriver(port->LowerDevice, irp);
        LARGE_INTEGER timeout;
        if (result == STATUS_PENDING)
        {
            timeout.QuadPart = kReqPendingTimeout;
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            {
                REQ_TRACE(port, TRACE_LEVEL_ERROR, "URB function 0x%x not answered within 2 s: cancelled",
                          (unsigned)Urb->UrbHeader.Function);
                IoCancelIrp(irp);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
                Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
                result = STATUS_UNSUCCESSFUL;
            }
            else
            {
                // The request's own outcome, not merely its having ended.
                result = irp->IoStatus.Status;
            }
        }
        else
        {
            REQ_TRACE(port, TRACE_LEVEL_VERBOSE, "URB function 0x%x: 0x%08X", (unsigned)Urb->UrbHeader.Function,
                      (unsigned)result);
            timeout.QuadPart = kReqCompletedTimeout;
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            {
                // The lower driver still holds the IRP: it is not completed under it.
                REQ_TRACE(port, TRACE_LEVEL_ERROR, "URB function 0x%x returned 0x%08X without completing",
                          (unsigned)Urb->UrbHeader.Function, (unsigned)result);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            }
        }
        // The completion routine kept the IRP: completing it again lets the I/O manager free it.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    SERPWR_ArmIdleTimer(port, kSerIdleBusyRequest);
    return result;
}

// Builds a class or vendor control URB from the setup packet at Request (its data follows) and
// submits it. PASSIVE_LEVEL.
NTSTATUS SERREQ_SendControlRequest(_In_ PDEVICE_OBJECT PortDevice,
                                   _Inout_updates_bytes_(BufferLength) SerialControlRequest* Request,
                                   _In_ ULONG BufferLength, _Out_ PULONG Transferred)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    *Transferred = 0;
    if (!(ReadUShortNoFence(&port->State) & kSerStatePresent))
        return STATUS_DELETE_PENDING;
    // The data stage must lie inside the caller's buffer, whichever way it goes.
    if (BufferLength < kSerSetupSize || Request->Length > BufferLength - kSerSetupSize)
    {
        REQ_TRACE(port, TRACE_LEVEL_ERROR, "control request refused: %u data bytes in a %u-byte buffer",
                  (unsigned)(BufferLength < kSerSetupSize ? 0 : Request->Length), (unsigned)BufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR type = (UCHAR)((Request->RequestType >> kReqTypeShift) & kReqTypeMask);
    const UCHAR recipient = (UCHAR)(Request->RequestType & kReqRecipientMask);
    if ((type != kReqTypeClass && type != kReqTypeVendor) || recipient > kReqRecipientEndpoint)
    {
        REQ_TRACE(port, TRACE_LEVEL_ERROR, "control request refused: bmRequestType 0x%02X",
                  (unsigned)Request->RequestType);
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT function =
        (USHORT)((type == kReqTypeClass ? URB_FUNCTION_CLASS_DEVICE : URB_FUNCTION_VENDOR_DEVICE) + recipient);

    PURB urb = REQ_AllocateUrb(kReqControlUrbSize);
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& control = urb->UrbControlVendorClassRequest;
    control.Hdr.Length = (USHORT)kReqControlUrbSize;
    control.Hdr.Function = function;
    control.TransferFlags = USBD_SHORT_TRANSFER_OK;
    if (Request->RequestType & kReqDirectionIn)
        control.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    control.TransferBuffer = Request->Length != 0 ? Request->Data : NULL;
    control.TransferBufferLength = Request->Length;
    control.TransferBufferMDL = NULL;
    control.Request = Request->Request;
    control.Value = Request->Value;
    control.Index = Request->Index;
    control.RequestTypeReservedBits = 0;

    NTSTATUS status = SERREQ_SubmitUrbSync(PortDevice, urb);
    if (NT_SUCCESS(status))
        *Transferred = control.TransferBufferLength;
    else
        REQ_TRACE(port, TRACE_LEVEL_WARNING, "control request 0x%02X/0x%02X failed: 0x%08X, URB 0x%08X",
                  (unsigned)Request->RequestType, (unsigned)Request->Request, (unsigned)status,
                  (unsigned)urb->UrbHeader.Status);
    ExFreePoolWithTag(urb, kSerPoolTag);
    return status;
}

// SET_COMM_FEATURE(ABSTRACT_STATE) with the idle bit, on a CDC port whose ACM descriptor offers it;
// other ports succeed without a request. PASSIVE_LEVEL.
NTSTATUS SERREQ_SetAbstractState(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR InterfaceNumber, _In_ UCHAR Idle,
                                 _In_z_ PCSTR Tag)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->PortKind != SerPortCdc || port->AcmCapability == 0)
        return STATUS_SUCCESS;
    PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_Ser.PoolType, kReqAbstractStateBytes, kSerPoolTag));
    if (buffer == NULL)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(buffer, kReqAbstractStateBytes);
    SerialControlRequest* request = reinterpret_cast<SerialControlRequest*>(buffer);
    request->RequestType = kReqClassOut;
    request->Request = kReqSetCommFeature;
    request->Value = kReqAbstractState;
    request->Index = InterfaceNumber;
    request->Length = sizeof(USHORT);
    const USHORT data = Idle == 1 ? kReqAbstractIdle : 0;
    RtlCopyMemory(request->Data, &data, sizeof(data));
    ULONG transferred;
    NTSTATUS status = SERREQ_SendControlRequest(PortDevice, request, kReqAbstractStateBytes, &transferred);
    REQ_TRACE(port, TRACE_LEVEL_INFORMATION, "%s: abstract state %s on interface %u: 0x%08X", Tag,
              Idle == 1 ? "idle" : "active", (unsigned)InterfaceNumber, (unsigned)status);
    ExFreePoolWithTag(buffer, kSerPoolTag);
    return status;
}

// Turns the vendor feature on or off; the state follows only an answer of exactly the four
// expected bytes. PASSIVE_LEVEL.
NTSTATUS SERREQ_SetVendorFeature(_In_ PDEVICE_OBJECT PortDevice, _In_ BOOLEAN Enable)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->VendorFeatureCapability == 0)
        return STATUS_UNSUCCESSFUL;
    // A device that no longer proves the feature leaves it off.
    port->VendorFeatureState = 0;
    UCHAR record[kReqFeatureRecordBytes];
    ULONG transferred = 0;
    NTSTATUS status = REQ_FeatureRequest(PortDevice, Enable ? kReqVendorFeatureOn : kReqVendorFeatureOff, 0, 0,
                                         kReqVendorAnswerLength, record, &transferred);
    if (NT_SUCCESS(status) && transferred == kReqVendorAnswerLength &&
        RtlCompareMemory(record + kSerSetupSize, kSerVendorAnswer, sizeof(kSerVendorAnswer)) == sizeof(kSerVendorAnswer))
        port->VendorFeatureState = Enable ? 1 : 0;
    REQ_TRACE(port, TRACE_LEVEL_INFORMATION, "vendor feature %s: 0x%08X, %u bytes, state %u", Enable ? "on" : "off",
              (unsigned)status, (unsigned)transferred, (unsigned)port->VendorFeatureState);
    return status;
}

// Asks the device for its transfer trailer; an answer of 1 turns the trailer state on (never off
// here). PASSIVE_LEVEL.
NTSTATUS SERREQ_QueryTrailerFeature(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->TrailerCapability == 0)
        return STATUS_UNSUCCESSFUL;
    UCHAR record[kReqFeatureRecordBytes];
    ULONG transferred = 0;
    NTSTATUS status = REQ_FeatureRequest(PortDevice, kReqTrailerQuery, kReqTrailerValue, port->DataInterface, 1, record,
                                         &transferred);
    if (NT_SUCCESS(status) && transferred >= 1 && record[kSerSetupSize] == kReqTrailerOn)
        port->TrailerState = 1;
    REQ_TRACE(port, TRACE_LEVEL_INFORMATION, "trailer query: 0x%08X, answer %u, state %u", (unsigned)status,
              (unsigned)record[kSerSetupSize], (unsigned)port->TrailerState);
    return status;
}

// CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP) on the device. PASSIVE_LEVEL.
NTSTATUS SERREQ_ClearRemoteWakeup(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    PURB urb = REQ_AllocateUrb(kReqFeatureUrbSize);
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    urb->UrbHeader.Length = (USHORT)kReqFeatureUrbSize;
    urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE;
    urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_REMOTE_WAKEUP;
    urb->UrbControlFeatureRequest.Index = 0;
    NTSTATUS status = SERREQ_SubmitUrbSync(PortDevice, urb);
    if (!NT_SUCCESS(status))
        REQ_TRACE(port, TRACE_LEVEL_ERROR, "remote wake-up not cleared: 0x%08X, URB 0x%08X", (unsigned)status,
                  (unsigned)urb->UrbHeader.Status);
    ExFreePoolWithTag(urb, kSerPoolTag);
    return status;
}

// Aborts a pipe of an interface; pipe index 255 (none) succeeds. PASSIVE_LEVEL.
NTSTATUS SERREQ_AbortPipe(_In_ PDEVICE_OBJECT PortDevice, _In_ UCHAR PipeIndex, _In_ UCHAR InterfaceNumber)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (PipeIndex == kSerNoPipe)
    {
        REQ_TRACE(port, TRACE_LEVEL_VERBOSE, "abort: no pipe on interface %u", (unsigned)InterfaceNumber);
        return STATUS_SUCCESS;
    }
    if (!REQ_PresentAndConfigured(port))
        return STATUS_UNSUCCESSFUL;
    return REQ_PipeRequest(PortDevice, InterfaceNumber, PipeIndex, URB_FUNCTION_ABORT_PIPE);
}

// Aborts the bulk-OUT pipe of the data interface; nothing to do without one. PASSIVE_LEVEL.
NTSTATUS SERREQ_AbortWritePipe(_In_ PDEVICE_OBJECT PortDevice)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->BulkOutPipe == kSerNoPipe)
        return STATUS_SUCCESS;
    return SERREQ_AbortPipe(PortDevice, port->BulkOutPipe, port->DataInterface);
}

// Resets the bulk-IN pipe, up to three tries 5 ms apart. PASSIVE_LEVEL.
NTSTATUS SERREQ_ResetReadPipe(_In_ PDEVICE_OBJECT PortDevice, _In_ ULONG Mode)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->PortKind > SerPortBulkOnly)
        return STATUS_SUCCESS;
    if (!REQ_PresentAndConfigured(port))
    {
        REQ_TRACE(port, TRACE_LEVEL_ERROR, "bulk-IN reset: the port is not configured");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < kReqReadResetTries; ++attempt)
    {
        status = REQ_PipeRequest(PortDevice, port->DataInterface, port->BulkInPipe, REQ_ResetFunction(Mode));
        if (NT_SUCCESS(status))
            break;
        PUSHORT failures = port->PortKind == SerPortCdc ? &g_Ser.ResetFailuresCdc : &g_Ser.ResetFailuresBulkOnly;
        ++*failures;
        REQ_TRACE(port, TRACE_LEVEL_WARNING, "bulk-IN reset try %u failed: 0x%08X (%u failures of this kind)",
                  (unsigned)(attempt + 1), (unsigned)status, (unsigned)*failures);
        USBUTL_Sleep(&port->SleepEvent, kReqResetRetrySleep);
    }
    return status;
}

// Resets the bulk-OUT pipe once. PASSIVE_LEVEL.
NTSTATUS SERREQ_ResetWritePipe(_In_ PDEVICE_OBJECT PortDevice, _In_ ULONG Mode)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->PortKind > SerPortBulkOnly)
        return STATUS_SUCCESS;
    if (!REQ_PresentAndConfigured(port))
        return STATUS_UNSUCCESSFUL;
    return REQ_PipeRequest(PortDevice, port->DataInterface, port->BulkOutPipe, REQ_ResetFunction(Mode));
}

// Resets the interrupt pipe once; nothing to do while it is stopped. PASSIVE_LEVEL.
NTSTATUS SERREQ_ResetInterruptPipe(_In_ PDEVICE_OBJECT PortDevice, _In_ ULONG Mode)
{
    PortDeviceExtension* port = SerPortExtension(PortDevice);
    if (port->InterruptPipe == kSerNoPipe)
        return STATUS_SUCCESS;
    if (!REQ_PresentAndConfigured(port))
        return STATUS_UNSUCCESSFUL;
    return REQ_PipeRequest(PortDevice, port->ControlInterface, port->InterruptPipe, REQ_ResetFunction(Mode));
}
