// Helpers for the USB bus tests: a machine with a USB bus, synchronous URB and internal I/O
// control requests sent to any device, and URB builders over pool memory.
#pragma once

#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/modem/descriptors.h"
#include "sim/usb/usbbus.h"

namespace usbtest
{

// A machine with a USB bus; the bus goes before the machine's teardown checks.
class UsbMachine
{
  public:
    explicit UsbMachine(sim::usb::BusOptions options = {})
        : machine_(std::make_unique<sim::Machine>()),
          bus_(machine_->AddBus(std::make_unique<sim::usb::UsbBus>(std::move(options))))
    {
    }
    sim::Machine& machine() { return *machine_; }
    sim::usb::UsbBus& bus() { return bus_; }

  private:
    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus& bus_;
};

struct Result
{
    NTSTATUS status;   // the IRP's final status
    NTSTATUS dispatch; // what IoCallDriver returned
    USBD_STATUS usbd;  // the URB's header status
};

// Sends an internal I/O control request with Argument1 = argument to device and waits for it.
inline Result SendInternal(PDEVICE_OBJECT device, ULONG code, PVOID argument, PURB urb = nullptr)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    EXPECT_NE(irp, nullptr);
    if (!irp)
        return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    NTSTATUS dispatch = IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return {iosb.Status, dispatch, urb ? urb->UrbHeader.Status : 0};
}

inline Result SubmitUrb(PDEVICE_OBJECT device, PURB urb)
{
    return SendInternal(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, urb);
}

// A zeroed URB of `size` bytes from the pool (tag "UtUr"), freed by the holder.
struct PoolUrb
{
    explicit PoolUrb(size_t size = sizeof(URB))
        : urb(static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, 'rUtU')))
    {
        RtlZeroMemory(urb, size);
    }
    ~PoolUrb() { ExFreePool(urb); }
    PoolUrb(const PoolUrb&) = delete;
    PoolUrb& operator=(const PoolUrb&) = delete;
    PURB operator->() { return urb; }
    PURB urb;
};

// GET_DESCRIPTOR_FROM_DEVICE into buffer; returns the bytes received (TransferBufferLength).
inline std::vector<uint8_t> GetDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, USHORT language,
                                          ULONG length, Result* result = nullptr)
{
    PoolUrb urb;
    std::vector<uint8_t> buffer(length);
    UsbBuildGetDescriptorRequest(urb.urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                 language, buffer.data(), nullptr, length, nullptr);
    Result r = SubmitUrb(device, urb.urb);
    if (result)
        *result = r;
    buffer.resize(NT_SUCCESS(r.status) ? urb->UrbControlDescriptorRequest.TransferBufferLength : 0);
    return buffer;
}

} // namespace usbtest
