// Fuzzes the transport device's start on descriptors as a device might deliver them: the device
// descriptor check, the serial-number strings, and the reading, checking and selection of the
// configuration (interface list, pipe choice, device type). The input is split into a device
// descriptor (its first 18 bytes), a product string descriptor (length byte, then as many bytes)
// and the configuration descriptor set (the rest), all served by a device that answers exactly
// those bytes.
//
// Held besides not crashing: a configuration that is taken names pipes that exist in the kept
// interface copies and a usable device type; one that is refused keeps nothing; and every block
// the start allocated is freed with the device.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "../common/vtcommon.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "tests/ndis/usb/raw_usb_device.h"

namespace {

constexpr size_t kDeviceDescriptorSize = 18;
constexpr ULONG kMaxConfigurationsTried = 3;

// One device and one transport device serve every input. The transport's extension is built
// once (its construction does not depend on the input and was most of an input's cost); each
// input starts from that copy and the start's descriptors and selection are freed after it.
sim::Kernel* g_kernel;
PDRIVER_OBJECT g_network;
rawusb::RawDevice* g_raw;
PDEVICE_OBJECT g_transport;
std::vector<UCHAR>* g_built;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_usb_device_start: %s\n", what);
    std::abort();
}

void CheckPipe(const TransportDeviceExtension& ext, UCHAR interfaceNumber, UCHAR pipe, USBD_PIPE_TYPE type)
{
    if (interfaceNumber >= kUsbInterfaceSlots || ext.InterfaceCopy[interfaceNumber] == nullptr)
        Fail("a pipe of an interface without a kept copy");
    const USBD_INTERFACE_INFORMATION* copy = ext.InterfaceCopy[interfaceNumber];
    if (pipe >= copy->NumberOfPipes)
        Fail("a pipe index past the interface's pipes");
    if (copy->Pipes[pipe].PipeType != type)
        Fail("a pipe of the wrong type");
}

void CheckOutcome(const TransportDeviceExtension& ext, NTSTATUS status)
{
    if (NT_SUCCESS(status))
    {
        if (ext.ConfigDescriptor == nullptr || ext.SelectionUrb == nullptr)
            Fail("a taken configuration without its descriptor or selection");
        if (UsbIsSecondaryMux(&ext))
            return;
        if (ext.DeviceType != UsbDeviceBulkAndInterrupt && ext.DeviceType != UsbDeviceBulkOnly)
            Fail("a taken configuration with an unusable device type");
        CheckPipe(ext, ext.DataInterface, ext.BulkOutPipe, UsbdPipeTypeBulk);
        CheckPipe(ext, ext.DataInterface, ext.BulkInPipe, UsbdPipeTypeBulk);
        if ((ext.InterruptPipe != kUsbNoPipe) != (ext.DeviceType == UsbDeviceBulkAndInterrupt))
            Fail("the device type does not match the interrupt pipe");
        if (ext.InterruptPipe != kUsbNoPipe)
            CheckPipe(ext, (UCHAR)ext.ControlInterface, ext.InterruptPipe, UsbdPipeTypeInterrupt);
        return;
    }
    if (ext.ConfigDescriptor != nullptr || ext.SelectionUrb != nullptr)
        Fail("a refused configuration left its descriptor or selection");
    for (PUSBD_INTERFACE_INFORMATION copy : ext.InterfaceCopy)
        if (copy != nullptr)
            Fail("a refused configuration left an interface copy");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_network = sim::io::CreateDriverObject(u"fuzzwwan", nullptr);
    MPMAIN_DetectNdisVersion();
    MPMAIN_InitDriverGlobals();
    g_Mp.DriverObject = g_network;
    g_raw = new rawusb::RawDevice(rawusb::Descriptors{});
    g_transport = g_raw->NewTransport();
    if (g_transport == nullptr)
        Fail("no transport device");
    const UCHAR* built = reinterpret_cast<const UCHAR*>(UsbExtension(g_transport));
    g_built = new std::vector<UCHAR>(built, built + sizeof(TransportDeviceExtension));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kDeviceDescriptorSize + 1)
        return 0;
    // The serial number's string is the same for every input: made once.
    static const std::vector<UCHAR> serial = rawusb::StringDescriptor("358240051111110");
    rawusb::Descriptors descriptors;
    descriptors.device.assign(data, data + kDeviceDescriptorSize);
    size_t at = kDeviceDescriptorSize + 1;
    const size_t productLength = std::min<size_t>(data[kDeviceDescriptorSize], size - at);
    descriptors.strings.reserve(2);
    descriptors.strings.emplace_back(data + at, data + at + productLength);
    at += productLength;
    descriptors.strings.push_back(serial);
    descriptors.configurations.emplace_back(data + at, data + size);

    const ULONG64 before = sim::pool::OutstandingByTag(kUsbPoolTag).blocks;
    {
        g_raw->SetDescriptors(std::move(descriptors));
        PDEVICE_OBJECT transport = g_transport;
        TransportDeviceExtension& ext = *UsbExtension(transport);
        USB_DEVICE_DESCRIPTOR device;
        std::memcpy(&device, data, sizeof(device));
        ext.SpeedFlags = (UCHAR)((device.bcdUSB == USB_200 ? kUsbSpeedUsb2 : 0) | (device.bcdUSB >= USB_300 ? kUsbSpeedUsb3 : 0));
        if (USBCFG_ValidateDeviceDescriptor(&device))
        {
            USBCFG_ReadSerialNumber(transport, device.iProduct, 0x0409, TRUE);
            USBCFG_ReadSerialNumber(transport, device.iSerialNumber, 0x0409, FALSE);
            const ULONG tries = std::min<ULONG>(device.bNumConfigurations, kMaxConfigurationsTried);
            for (ULONG index = 0; index < tries; ++index)
            {
                NTSTATUS status = USBCFG_ReadConfiguration(transport, (UCHAR)index);
                CheckOutcome(ext, status);
                if (NT_SUCCESS(status))
                    break;
            }
        }
        USBUTL_FreeConfiguration(&ext);
        std::memcpy(static_cast<void*>(&ext), g_built->data(), sizeof(TransportDeviceExtension));
    }
    if (sim::pool::OutstandingByTag(kUsbPoolTag).blocks != before)
        Fail("the start leaked pool blocks");
    return 0;
}
