// Fuzzes a serial port's configuration on descriptors as a device might deliver them: the
// configuration head and whole set, the walk over the functional descriptors, the choice of
// interfaces and pipes and the port kind. The input is a device descriptor (its first 18 bytes,
// which only set the speed flags) followed by the configuration descriptor set, served by a device
// that answers exactly those bytes.
//
// Held besides not crashing: a configuration that is taken names pipes that exist in the kept
// interface copies and a port kind that matches them; one that is refused keeps no interface copy;
// and every block the configuration allocated is freed with the port's descriptors.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>

#include "serial/serdev.h"
#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "fuzz/fuzz_serial_port.h"
#include "tests/ndis/usb/raw_usb_device.h"

namespace
{

constexpr size_t kDeviceDescriptorSize = 18;

sim::Kernel* g_kernel;
fuzz::SerialPort g_serialPort;
PDEVICE_OBJECT g_port;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_serial_config: %s\n", what);
    std::abort();
}

void CheckPipe(const PortDeviceExtension& port, UCHAR interfaceNumber, UCHAR pipe, USBD_PIPE_TYPE type)
{
    if (interfaceNumber >= kSerInterfaceSlots || port.Interfaces[interfaceNumber] == nullptr)
        Fail("a pipe of an interface without a kept copy");
    const USBD_INTERFACE_INFORMATION* copy = port.Interfaces[interfaceNumber];
    if (pipe >= copy->NumberOfPipes)
        Fail("a pipe index past the interface's pipes");
    if (copy->Pipes[pipe].PipeType != type)
        Fail("a pipe of the wrong type");
}

void CheckOutcome(const PortDeviceExtension& port, NTSTATUS status)
{
    if (!NT_SUCCESS(status))
    {
        for (PUSBD_INTERFACE_INFORMATION copy : port.Interfaces)
            if (copy != nullptr)
                Fail("a refused configuration left an interface copy");
        return;
    }
    if (port.ConfigurationDescriptor == nullptr)
        Fail("a taken configuration without its descriptor");
    switch (port.PortKind)
    {
    case SerPortCdc:
        CheckPipe(port, port.ControlInterface, port.InterruptPipe, UsbdPipeTypeInterrupt);
        [[fallthrough]];
    case SerPortBulkOnly:
        CheckPipe(port, port.DataInterface, port.BulkOutPipe, UsbdPipeTypeBulk);
        CheckPipe(port, port.DataInterface, port.BulkInPipe, UsbdPipeTypeBulk);
        if ((port.PortKind == SerPortCdc) != (port.InterruptPipe != kSerNoPipe))
            Fail("the port kind does not match the interrupt pipe");
        if (port.BulkOutPacketSize == 0)
            Fail("a port with pipes and no bulk-OUT packet size");
        break;
    case SerPortNoPipes:
        if (port.BulkInPipe != kSerNoPipe || port.BulkOutPipe != kSerNoPipe || port.InterruptPipe != kSerNoPipe)
            Fail("a port without pipes names one");
        break;
    default:
        Fail("a taken configuration with an unusable port kind");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_serialPort = fuzz::CreateSerialPort();
    g_port = g_serialPort.device;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kDeviceDescriptorSize)
        return 0;
    rawusb::Descriptors descriptors;
    descriptors.device.assign(data, data + kDeviceDescriptorSize);
    descriptors.configurations.push_back(std::vector<UCHAR>(data + kDeviceDescriptorSize, data + size));
    g_serialPort.raw->SetDescriptors(descriptors);

    PortDeviceExtension& port = fuzz::ResetPortExtension(g_serialPort, kSerStatePresent);
    USB_DEVICE_DESCRIPTOR device;
    std::memcpy(&device, data, sizeof(device));
    port.DeviceFlags = (UCHAR)((device.bcdUSB >= 0x0200 ? 0x1 : 0) | (device.bcdUSB >= 0x0300 ? 0x8 : 0));

    const sim::pool::Snapshot snapshot = sim::pool::TakeSnapshot();
    const NTSTATUS status = SERPNP_ReadConfiguration(g_port, 0);
    CheckOutcome(port, status);
    SERMAIN_FreeDescriptors(&port);
    const auto left = sim::pool::BlocksSince(snapshot);
    if (!left.empty())
    {
        std::fprintf(stderr, "%s", sim::pool::Describe(left).c_str());
        Fail("the configuration left blocks behind");
    }
    return 0;
}
