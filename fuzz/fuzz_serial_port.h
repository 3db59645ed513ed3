// Shared by the serial fuzz targets that drive the serial driver's routines directly: one port
// device of a stand-in serial driver object, over a raw USB device that answers its requests.
#pragma once

#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Makes a port from CreateSerialPort an open, working CDC port (control interface 0, data
// interface 1) whose requests and notifications run on the caller's thread: its queues, events,
// locks, remove lock and serial state.
inline PortDeviceExtension& OpenCdcPort(const SerialPort& serialPort)
{
    constexpr UCHAR kCdcControlInterface = 0;
    constexpr UCHAR kCdcDataInterface = 1;
    PortDeviceExtension& port = ResetPortExtension(serialPort, kSerStateWorking | kSerStateOpen);
    port.Open = 1;
    port.PortKind = SerPortCdc;
    port.ControlInterface = kCdcControlInterface;
    port.DataInterface = kCdcDataInterface;
    PLIST_ENTRY lists[] = {&port.ReadCompletionQueue, &port.WriteCompletionQueue, &port.DispatchCompletionQueue,
                           &port.ControlCompletionQueue, &port.FreeReadRequests, &port.FreeWriteRequests,
                           &port.DispatchQueue, &port.DispatchFreeList};
    for (PLIST_ENTRY list : lists)
        InitializeListHead(list);
    PKEVENT events[] = {&port.ControlCompletionEvent, &port.DispatchCompletionEvent, &port.ReadQueueDrainedEvent};
    for (PKEVENT event : events)
        KeInitializeEvent(event, NotificationEvent, FALSE);
    PKSPIN_LOCK locks[] = {&port.PortLock, &port.ReadLock, &port.WriteLock, &port.EventLock};
    for (PKSPIN_LOCK lock : locks)
        KeInitializeSpinLock(lock);
    IoInitializeRemoveLock(&port.RemoveLock, 0, 0, 0);
    port.RemoveLockPointer = &port.RemoveLock;
    if (!NT_SUCCESS(SERAPI_AllocSerialState(serialPort.device)))
    {
        std::fprintf(stderr, "fuzz: no serial state\n");
        std::abort();
    }
    return port;
}

// Hands the port one transfer of the interrupt pipe as the interrupt thread does: Length bytes
// reported, of which the given ones (at most the buffer) fill the transfer buffer, the rest zero.
inline void DeliverInterruptTransfer(PortDeviceExtension& port, const uint8_t* bytes, size_t given, ULONG length)
{
    RtlZeroMemory(port.InterruptBuffer, sizeof(port.InterruptBuffer));
    std::memcpy(port.InterruptBuffer, bytes, given < sizeof(port.InterruptBuffer) ? given : sizeof(port.InterruptBuffer));
    SERINT_DispatchNotification(&port, length);
    SERDSP_DrainCompletions(&port);
}

} // namespace fuzz
