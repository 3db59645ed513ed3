// The USB tests' function driver and composite-level filter (see usb_testdriver.h).
#include <atomic>
#include "usb_testdriver.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace usbtest
{

namespace
{

constexpr ULONG kTag = 'nftU';
constexpr size_t kHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);

std::mutex g_lock;
std::vector<FunctionDevice*> g_functions;
std::vector<Removal> g_removals;
FilterCounts g_filter;

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reads the function's configuration descriptor (header first, then all of it), selects every
// interface's default setting and keeps the pipes it needs. PASSIVE_LEVEL.
NTSTATUS Configure(FunctionDevice& f)
{
    URB urb{};
    UCHAR header[kHeaderSize] = {};
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header, nullptr, sizeof(header),
                                 nullptr);
    UrbResult r = SubmitUrbSync(f, &urb);
    if (!NT_SUCCESS(r.status))
        return r.status;
    const USHORT total = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(header)->wTotalLength;
    if (total < kHeaderSize)
        return STATUS_DEVICE_DATA_ERROR;
    f.configuration =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, total, kTag));
    if (!f.configuration)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, f.configuration, nullptr, total,
                                 nullptr);
    r = SubmitUrbSync(f, &urb);
    if (!NT_SUCCESS(r.status))
        return r.status;

    USBD_INTERFACE_LIST_ENTRY list[8] = {};
    ULONG count = 0;
    for (PVOID start = f.configuration; count < RTL_NUMBER_OF(list) - 1;)
    {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(f.configuration, start, -1, 0, -1, -1, -1);
        if (!d)
            break;
        list[count++].InterfaceDescriptor = d;
        start = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
    if (count == 0)
        return STATUS_DEVICE_DATA_ERROR;
    f.interfaceNumber = list[0].InterfaceDescriptor->bInterfaceNumber;
    f.select = USBD_CreateConfigurationRequestEx(f.configuration, list);
    if (!f.select)
        return STATUS_INSUFFICIENT_RESOURCES;
    r = SubmitUrbSync(f, f.select);
    if (!NT_SUCCESS(r.status))
        return r.status;
    for (ULONG i = 0; i < count; ++i)
    {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p)
        {
            const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
            Pipe kept{pipe.PipeHandle, pipe.EndpointAddress, pipe.PipeType, pipe.MaximumPacketSize};
            ++f.pipeCount;
            if (pipe.PipeType == UsbdPipeTypeInterrupt && !f.interrupt.handle)
                f.interrupt = kept;
            else if (pipe.PipeType == UsbdPipeTypeBulk && USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) &&
                     !f.bulkIn.handle)
                f.bulkIn = kept;
            else if (pipe.PipeType == UsbdPipeTypeBulk && !USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) &&
                     !f.bulkOut.handle)
                f.bulkOut = kept;
        }
    }
    return STATUS_SUCCESS;
}

void ReleaseConfiguration(FunctionDevice& f)
{
    if (f.select)
        ExFreePool(f.select);
    if (f.configuration)
        ExFreePoolWithTag(f.configuration, kTag);
    f.select = nullptr;
    f.configuration = nullptr;
}

NTSTATUS FunctionAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FunctionDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* f = static_cast<FunctionDevice*>(fdo->DeviceExtension);
    f->self = fdo;
    f->pdo = pdo;
    f->power = PowerDeviceD0;
    KeInitializeEvent(&f->idleDone, NotificationEvent, FALSE);
    f->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto& f = *static_cast<FunctionDevice*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
    {
        NTSTATUS status = ForwardAndWait(f.lower, irp);
        if (NT_SUCCESS(status))
        {
            f.configureStatus = Configure(f);
            std::lock_guard guard(g_lock);
            g_functions.push_back(&f);
        }
        return CompleteIrp(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    {
        // The device is gone already: one more request shows how the stack answers now.
        URB urb{};
        UCHAR descriptor[sizeof(USB_DEVICE_DESCRIPTOR)];
        UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, nullptr,
                                     sizeof(descriptor), nullptr);
        UrbResult r = SubmitUrbSync(f, &urb);
        {
            std::lock_guard guard(g_lock);
            g_removals.push_back({f.interfaceNumber, r.status, r.usbd});
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE:
    {
        {
            std::lock_guard guard(g_lock);
            g_functions.erase(std::remove(g_functions.begin(), g_functions.end(), &f), g_functions.end());
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(f.lower, irp);
        ReleaseConfiguration(f);
        IoDetachDevice(f.lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(f.lower, irp);
}

NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto& f = *static_cast<FunctionDevice*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
        f.power = stack->Parameters.Power.State.DeviceState;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(f.lower, irp);
}

NTSTATUS FunctionPass(PDEVICE_OBJECT device, PIRP irp)
{
    auto& f = *static_cast<FunctionDevice*>(device->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(f.lower, irp);
}

// The device may suspend: the function powers down to D2 before it returns. PASSIVE_LEVEL.
void IdleCallback(PVOID context)
{
    auto& f = *static_cast<FunctionDevice*>(context);
    InterlockedIncrement(&f.idleCallbacks);
    RequestPower(f, PowerDeviceD2);
}

NTSTATUS IdleCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto& f = *static_cast<FunctionDevice*>(context);
    f.idleStatus = irp->IoStatus.Status;
    KeSetEvent(&f.idleDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct PowerWait
{
    KEVENT done;
    NTSTATUS status;
};

void PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* wait = static_cast<PowerWait*>(context);
    wait->status = status->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------------------------------------
// The filter

struct FilterDevice
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
};

NTSTATUS FilterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FilterDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<FilterDevice*>(device->DeviceExtension);
    ext->self = device;
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= ext->lower->Flags & DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Adds the mux interface to a configuration descriptor on its way up: the 9-byte answer shows
// the raised wTotalLength and bNumInterfaces, the full answer (requested with that length)
// gets the interface descriptor appended.
NTSTATUS FilterRewrite(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    const ULONG requested = ULONG(reinterpret_cast<ULONG_PTR>(context));
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    auto& d = urb->UrbControlDescriptorRequest;
    auto* buffer = static_cast<PUCHAR>(d.TransferBuffer);
    if (!NT_SUCCESS(irp->IoStatus.Status) || !buffer || d.TransferBufferLength < kHeaderSize)
        return STATUS_SUCCESS;
    auto* header = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    const USHORT old = header->wTotalLength;
    if (d.TransferBufferLength == kHeaderSize)
    {
        header->wTotalLength = USHORT(old + sizeof(USB_INTERFACE_DESCRIPTOR));
        header->bNumInterfaces++;
        g_filter.headers++;
    }
    else if (old <= d.TransferBufferLength && old + sizeof(USB_INTERFACE_DESCRIPTOR) <= requested)
    {
        const UCHAR mux[] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, kMuxInterface, 0, 0, 0xFF, 0xFF, 0xFF, 0};
        memcpy(buffer + old, mux, sizeof(mux));
        header->wTotalLength = USHORT(old + sizeof(mux));
        header->bNumInterfaces++;
        d.TransferBufferLength = header->wTotalLength;
        g_filter.full++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FilterInternal(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterDevice*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb &&
        urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
        urb->UrbControlDescriptorRequest.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
    {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp, FilterRewrite,
            reinterpret_cast<PVOID>(ULONG_PTR(urb->UrbControlDescriptorRequest.TransferBufferLength)), TRUE,
            TRUE, TRUE);
        return IoCallDriver(ext->lower, irp);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS FilterDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterDevice*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode == kMuxInfoIoctl)
    {
        auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        if (!buffer || stack->Parameters.DeviceIoControl.OutputBufferLength < 16)
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        const UCHAR asked = buffer[0];
        RtlZeroMemory(buffer, 16);
        buffer[0] = asked;
        buffer[1] = asked == kMuxInterface ? kMuxBaseInterface : asked;
        buffer[4] = 1;
        ULONG64 key = ULONG64(ULONG_PTR(device));
        memcpy(buffer + 8, &key, sizeof(key));
        g_filter.muxInfo++;
        return CompleteIrp(irp, STATUS_SUCCESS, 16);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS FilterPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterDevice*>(device->DeviceExtension);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE)
    {
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS FilterPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterDevice*>(device->DeviceExtension);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS FilterPass(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterDevice*>(device->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

void Unload(PDRIVER_OBJECT) {}

} // namespace

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = FunctionPass;
    driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
    driver->DriverExtension->AddDevice = FunctionAddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

NTSTATUS FilterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = FilterPass;
    driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FilterInternal;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
    driver->DriverExtension->AddDevice = FilterAddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

FunctionDevice* FindFunction(UCHAR interfaceNumber)
{
    std::lock_guard guard(g_lock);
    for (FunctionDevice* f : g_functions)
        if (f->interfaceNumber == interfaceNumber)
            return f;
    return nullptr;
}

FilterCounts& Filter()
{
    return g_filter;
}

std::vector<Removal> Removals()
{
    std::lock_guard guard(g_lock);
    return g_removals;
}

void ClearRemovals()
{
    std::lock_guard guard(g_lock);
    g_removals.clear();
}

// ---------------------------------------------------------------------------------------------
// Requests down a function's stack

UrbResult SubmitUrbSync(FunctionDevice& f, PURB urb)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, f.lower, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &iosb);
    if (!irp)
        return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0, 0};
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS dispatch = IoCallDriver(f.lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return {iosb.Status, dispatch, urb->UrbHeader.Status,
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength};
}

UrbResult ControlRequest(FunctionDevice& f, USHORT function, bool in, UCHAR request, USHORT value,
                         USHORT index, std::vector<uint8_t>& data)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, function, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value,
                          index, data.empty() ? nullptr : data.data(), nullptr, ULONG(data.size()), nullptr);
    UrbResult r = SubmitUrbSync(f, &urb);
    if (in)
        data.resize(NT_SUCCESS(r.status) ? r.length : 0);
    return r;
}

UrbResult PipeRequest(FunctionDevice& f, USHORT function, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbHeader.Function = function;
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.PipeHandle = pipe;
    return SubmitUrbSync(f, &urb);
}

NTSTATUS Unconfigure(FunctionDevice& f)
{
    URB urb{};
    UsbBuildSelectConfigurationRequest(
        &urb, (USHORT)FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface), nullptr);
    return SubmitUrbSync(f, &urb).status;
}

NTSTATUS PrivateIoctl(FunctionDevice& f, ULONG code, std::vector<uint8_t>& buffer, ULONG_PTR* information)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, f.lower, buffer.data(), ULONG(buffer.size()),
                                             buffer.data(), ULONG(buffer.size()), FALSE, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoCallDriver(f.lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    *information = iosb.Information;
    return iosb.Status;
}

Transfer::Transfer(PDEVICE_OBJECT target, const Pipe& pipe, std::vector<uint8_t> data, ULONG length,
                   int mdlPieces, ULONG flags)
    : target_(target), buffer_(std::move(data))
{
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    if (buffer_.size() < length)
        buffer_.resize(length);
    PVOID transferBuffer = length ? buffer_.data() : nullptr;
    PMDL chain = nullptr;
    if (mdlPieces > 1 && length)
    {
        ULONG piece = (length + mdlPieces - 1) / mdlPieces;
        for (ULONG at = 0; at < length; at += piece)
        {
            PMDL mdl =
                IoAllocateMdl(buffer_.data() + at, std::min(piece, length - at), FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            if (!mdls_.empty())
                mdls_.back()->Next = mdl;
            mdls_.push_back(mdl);
        }
        chain = mdls_.front();
        transferBuffer = nullptr;
    }
    if (USB_ENDPOINT_DIRECTION_IN(pipe.address))
        flags |= USBD_TRANSFER_DIRECTION_IN;
    UsbBuildInterruptOrBulkTransferRequest(&urb_, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipe.handle, transferBuffer, chain, length, flags, nullptr);
    irp_ = IoAllocateIrp(target_->StackSize, FALSE);
}

Transfer::~Transfer()
{
    if (submitted_ && !Done())
    {
        IoCancelIrp(irp_);
        Wait();
    }
    IoFreeIrp(irp_);
    for (PMDL mdl : mdls_)
        IoFreeMdl(mdl);
}

NTSTATUS Transfer::Completed(PDEVICE_OBJECT, PIRP, PVOID context)
{
    static std::atomic<uint64_t> completions{0};
    auto* self = static_cast<Transfer*>(context);
    self->completionNumber_.store(++completions);
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Transfer::Submit()
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb_;
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    submitted_ = true;
    return IoCallDriver(target_, irp_);
}

void Transfer::Wait()
{
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
}

std::vector<uint8_t> Transfer::Data() const
{
    return std::vector<uint8_t>(buffer_.begin(),
                                buffer_.begin() + std::min<size_t>(length(), buffer_.size()));
}

NTSTATUS SubmitIdle(FunctionDevice& f)
{
    f.idleIrp = IoAllocateIrp(f.lower->StackSize, FALSE);
    if (!f.idleIrp)
        return STATUS_INSUFFICIENT_RESOURCES;
    f.idleInfo.IdleCallback = IdleCallback;
    f.idleInfo.IdleContext = &f;
    KeClearEvent(&f.idleDone);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(f.idleIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    next->Parameters.DeviceIoControl.Type3InputBuffer = &f.idleInfo;
    IoSetCompletionRoutine(f.idleIrp, IdleCompleted, &f, TRUE, TRUE, TRUE);
    return IoCallDriver(f.lower, f.idleIrp);
}

BOOLEAN CancelIdle(FunctionDevice& f)
{
    return IoCancelIrp(f.idleIrp);
}

NTSTATUS WaitIdle(FunctionDevice& f)
{
    KeWaitForSingleObject(&f.idleDone, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(f.idleIrp);
    f.idleIrp = nullptr;
    return f.idleStatus;
}

NTSTATUS RequestPower(FunctionDevice& f, DEVICE_POWER_STATE state)
{
    PowerWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    wait.status = STATUS_PENDING;
    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(f.pdo, IRP_MN_SET_POWER, power, PowerDone, &wait, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    return wait.status;
}

} // namespace usbtest
