// Shared by the serial fuzz targets that drive the serial driver's routines directly: one port
// device of a stand-in serial driver object, over a raw USB device that answers its requests.
#pragma once

#include <wdm.h>

#include <cstdio>
#include <cstdlib>

#include "serial/serdev.h"
#include "tests/ndis/usb/raw_usb_device.h"

namespace fuzz {

struct SerialPort
{
    PDRIVER_OBJECT driver;
    rawusb::RawDevice* raw;
    PDEVICE_OBJECT device;
};

// Creates the driver object, the raw USB device and the port device above it, once per process.
inline SerialPort CreateSerialPort()
{
    SerialPort port{};
    port.driver = sim::io::CreateDriverObject(u"fuzzser", nullptr);
    g_Ser.DriverObject = port.driver;
    g_Ser.PoolType = NonPagedPoolNx;
    port.raw = new rawusb::RawDevice(rawusb::Descriptors{});
    if (!NT_SUCCESS(IoCreateDevice(port.driver, sizeof(PortDeviceExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0,
                                   FALSE, &port.device)))
    {
        std::fprintf(stderr, "fuzz: no serial port device\n");
        std::abort();
    }
    port.device->StackSize = (CCHAR)(port.raw->device()->StackSize + 1);
    port.device->Flags &= ~DO_DEVICE_INITIALIZING;
    return port;
}

// Clears the port's extension and fills what every port has from creation: its kind, its device,
// the PDO and lower device (the raw device), the state word, no thread slot and the sleep event.
inline PortDeviceExtension& ResetPortExtension(const SerialPort& port, USHORT state)
{
    PortDeviceExtension& ext = *SerPortExtension(port.device);
    RtlZeroMemory(&ext, sizeof(ext));
    ext.Kind = SerExtensionPort;
    ext.Self = port.device;
    ext.Pdo = port.raw->device();
    ext.LowerDevice = port.raw->device();
    ext.State = state;
    ext.SlotIndex = kSerNoSlot;
    KeInitializeEvent(&ext.SleepEvent, NotificationEvent, FALSE);
    return ext;
}

} // namespace fuzz
