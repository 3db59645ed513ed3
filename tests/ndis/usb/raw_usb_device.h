// A USB device given as raw descriptor bytes, for the device-start tests that need descriptor sets
// no well-formed device would send, and for the device-start fuzz target. It is a device object of
// its own test driver that answers URBs at once: descriptors from the bytes it was given, a
// configuration selection that fills the pipes from the selected interfaces' endpoint
// descriptors, and success for pipe, feature, class and vendor requests. It refuses the filter's
// private requests, as a stack without the filter does. A transport device is built on top of it
// without NDIS (constructor only), so the descriptor routines can run on it directly.
#pragma once

#include <usbdlib.h>
#include <wdm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis/miniport/mpadapter.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/io_internal.h"

namespace rawusb {

struct Descriptors {
    std::vector<UCHAR> device; // as answered, cut to the request
    std::vector<std::vector<UCHAR>> configurations;
    std::vector<std::vector<UCHAR>> strings; // strings[i] answers string index i + 1
    // Answers for configuration requests longer than 9 bytes are cut to this many bytes.
    size_t longAnswerLimit = SIZE_MAX;
};

// A string descriptor of 8-bit text.
inline std::vector<UCHAR> StringDescriptor(const char* text)
{
    std::vector<UCHAR> d = {0, USB_STRING_DESCRIPTOR_TYPE};
    for (const char* p = text; *p != '\0'; ++p)
    {
        d.push_back((UCHAR)*p);
        d.push_back(0);
    }
    d[0] = (UCHAR)d.size();
    return d;
}

class RawDevice {
public:
    explicit RawDevice(Descriptors descriptors) : descriptors_(std::move(descriptors))
    {
        driver_ = sim::io::CreateDriverObject(u"t1raw", nullptr);
        for (PDRIVER_DISPATCH& entry : driver_->MajorFunction)
            entry = Dispatch;
        IoCreateDevice(driver_, sizeof(RawDevice*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
        *static_cast<RawDevice**>(device_->DeviceExtension) = this;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~RawDevice()
    {
        IoDeleteDevice(device_);
        sim::io::DeleteDriverObject(driver_);
    }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    PDEVICE_OBJECT device() const { return device_; }
    void SetDescriptors(Descriptors descriptors) { descriptors_ = std::move(descriptors); }
    ULONG selections = 0;

    // A transport device over this one, constructed as creation would, in the network driver's
    // object; its state has started set so that URBs go through. Delete it with DeleteTransport.
    PDEVICE_OBJECT NewTransport()
    {
        PDEVICE_OBJECT transport = nullptr;
        if (!NT_SUCCESS(IoCreateDevice(g_Mp.DriverObject, sizeof(TransportDeviceExtension), nullptr,
                                       FILE_DEVICE_UNKNOWN, 0, FALSE, &transport)))
            return nullptr;
        transport->StackSize = (CCHAR)(device_->StackSize + 1);
        transport->Flags &= ~DO_DEVICE_INITIALIZING;
        if (!NT_SUCCESS(Construct(transport)))
        {
            USBUTL_FreeDeviceResources(transport);
            IoDeleteDevice(transport);
            return nullptr;
        }
        return transport;
    }
    // Builds the transport device's extension afresh over this device (after its resources were
    // freed, a device object can be used again).
    NTSTATUS Construct(PDEVICE_OBJECT transport)
    {
        NTSTATUS status = USBCFG_InitDeviceExtension(0, device_, transport, "raw");
        TransportDeviceExtension* ext = UsbExtension(transport);
        ext->LowerDevice = device_;
        ext->DeviceState = kUsbStateStarted;
        return status;
    }
    static void DeleteTransport(PDEVICE_OBJECT transport)
    {
        USBUTL_FreeDeviceResources(transport);
        IoDeleteDevice(transport);
    }

private:
    static NTSTATUS Complete(PIRP irp, NTSTATUS status)
    {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        RawDevice* self = *static_cast<RawDevice**>(device->DeviceExtension);
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        if (location->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            location->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
        {
            PURB urb = static_cast<PURB>(location->Parameters.Others.Argument1);
            USBD_STATUS usbd = self->Serve(urb);
            urb->UrbHeader.Status = usbd;
            irp->IoStatus.Information = 0;
            return Complete(irp, USBD_SUCCESS(usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        }
        irp->IoStatus.Information = 0;
        if (location->MajorFunction == IRP_MJ_PNP)
            return Complete(irp, irp->IoStatus.Status); // the status the sender preset
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }

    static USBD_STATUS Answer(struct _URB_CONTROL_DESCRIPTOR_REQUEST& request, const std::vector<UCHAR>& bytes,
                              size_t limit = SIZE_MAX)
    {
        size_t length = std::min<size_t>({request.TransferBufferLength, bytes.size(), limit});
        if (length != 0) // an empty answer may come from an empty vector (no data pointer)
            std::memcpy(request.TransferBuffer, bytes.data(), length);
        request.TransferBufferLength = (ULONG)length;
        return USBD_STATUS_SUCCESS;
    }

    USBD_STATUS Serve(PURB urb)
    {
        switch (urb->UrbHeader.Function)
        {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& request = urb->UrbControlDescriptorRequest;
            const UCHAR index = request.Index;
            if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
                return Answer(request, descriptors_.device);
            if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && index < descriptors_.configurations.size())
                return Answer(request, descriptors_.configurations[index],
                              request.TransferBufferLength > 9 ? descriptors_.longAnswerLimit : SIZE_MAX);
            if (request.DescriptorType == USB_STRING_DESCRIPTOR_TYPE && index >= 1 &&
                index <= descriptors_.strings.size())
                return Answer(request, descriptors_.strings[index - 1]);
            request.TransferBufferLength = 0;
            return USBD_STATUS_STALL_PID;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return Select(urb);
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT: {
            auto& request = urb->UrbControlVendorClassRequest;
            // An IN request gets one byte of 1: the answer that grants a vendor feature.
            if ((request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) && request.TransferBufferLength > 0)
            {
                static_cast<UCHAR*>(request.TransferBuffer)[0] = 1;
                request.TransferBufferLength = 1;
            }
            return USBD_STATUS_SUCCESS;
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
            return USBD_STATUS_SUCCESS;
        default:
            return USBD_STATUS_INVALID_URB_FUNCTION;
        }
    }

    // Fills each interface of the selection from its endpoint descriptors, as the stack would.
    USBD_STATUS Select(PURB urb)
    {
        auto& select = urb->UrbSelectConfiguration;
        PUSB_CONFIGURATION_DESCRIPTOR config = select.ConfigurationDescriptor;
        if (config == nullptr)
            return USBD_STATUS_SUCCESS;
        ++selections;
        const PUCHAR begin = reinterpret_cast<PUCHAR>(urb);
        const PUCHAR end = begin + urb->UrbHeader.Length;
        const PUCHAR configEnd = reinterpret_cast<PUCHAR>(config) + config->wTotalLength;
        PUCHAR at = reinterpret_cast<PUCHAR>(&select.Interface);
        ULONG64 handle = 0x1000;
        while (at + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) <= end)
        {
            PUSBD_INTERFACE_INFORMATION info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
            if (info->Length < sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) || at + info->Length > end)
                break;
            PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(config, config, info->InterfaceNumber,
                                                                              info->AlternateSetting, -1, -1, -1);
            if (d == nullptr)
                return USBD_STATUS_INTERFACE_NOT_FOUND;
            info->Class = d->bInterfaceClass;
            info->SubClass = d->bInterfaceSubClass;
            info->Protocol = d->bInterfaceProtocol;
            info->InterfaceHandle = reinterpret_cast<PVOID>(handle++);
            ULONG pipe = 0;
            for (PUCHAR e = reinterpret_cast<PUCHAR>(d) + d->bLength; e + 2 <= configEnd && e[0] >= 2 && e + e[0] <= configEnd;
                 e += e[0])
            {
                if (e[1] == USB_INTERFACE_DESCRIPTOR_TYPE)
                    break;
                if (e[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || e[0] < sizeof(USB_ENDPOINT_DESCRIPTOR))
                    continue;
                if (pipe >= info->NumberOfPipes ||
                    at + sizeof(USBD_INTERFACE_INFORMATION) + pipe * sizeof(USBD_PIPE_INFORMATION) > end)
                    break;
                const auto* endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(e);
                USBD_PIPE_INFORMATION& p = info->Pipes[pipe++];
                p.EndpointAddress = endpoint->bEndpointAddress;
                p.MaximumPacketSize = endpoint->wMaxPacketSize;
                p.Interval = endpoint->bInterval;
                p.PipeType = (USBD_PIPE_TYPE)(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
                p.PipeHandle = reinterpret_cast<PVOID>(handle++);
            }
            info->NumberOfPipes = pipe;
            at += info->Length;
        }
        select.ConfigurationHandle = reinterpret_cast<PVOID>(handle);
        return USBD_STATUS_SUCCESS;
    }

    Descriptors descriptors_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// Descriptor builders.
inline std::vector<UCHAR> DeviceDescriptor(USHORT bcdUsb = 0x0200, UCHAR packetSize0 = 64, UCHAR configurations = 1)
{
    return {18, 1, (UCHAR)bcdUsb, (UCHAR)(bcdUsb >> 8), 0, 0, 0, packetSize0, 0x0A, 0x5E, 0x10, 0x04, 0, 1,
            0, 1, 2, configurations};
}

inline void Append(std::vector<UCHAR>& to, std::initializer_list<UCHAR> bytes) { to.insert(to.end(), bytes); }

inline void Interface(std::vector<UCHAR>& to, UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls = 0xFF)
{
    Append(to, {9, 4, number, alternate, endpoints, cls, 0xFF, 0xFF, 0});
}

inline void Endpoint(std::vector<UCHAR>& to, UCHAR address, UCHAR type, USHORT packet)
{
    Append(to, {7, 5, address, type, (UCHAR)packet, (UCHAR)(packet >> 8), 0});
}

// A configuration header in front of body, with wTotalLength and bNumInterfaces filled in.
inline std::vector<UCHAR> Configuration(const std::vector<UCHAR>& body, UCHAR interfaces, UCHAR attributes = 0x80)
{
    std::vector<UCHAR> c = {9, 2, 0, 0, interfaces, 1, 0, attributes, 50};
    c.reserve(c.size() + body.size());
    for (UCHAR b : body)
        c.push_back(b);
    c[2] = (UCHAR)c.size();
    c[3] = (UCHAR)(c.size() >> 8);
    return c;
}

} // namespace rawusb
