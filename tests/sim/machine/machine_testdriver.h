// A small kernel-style function driver for the machine's tests: it registers a device interface,
// answers reads, writes and an echo I/O control, may hold reads until CancelIo, counts the power
// IRPs it sees, and can leak a pool block to show the unload checks.
#pragma once

#include <wdm.h>

#include <atomic>
#include <string>
#include <vector>

namespace machinetest
{

// {6A2B8E5C-3C1D-4F7A-9E0B-1D2C3B4A5F60}: the interface class the driver registers.
DEFINE_GUID(kMachineTestInterface, 0x6a2b8e5c, 0x3c1d, 0x4f7a, 0x9e, 0x0b, 0x1d, 0x2c, 0x3b, 0x4a, 0x5f,
            0x60);
// {4D36E978-E325-11CE-BFC1-08002BE10318}: the setup class of its devices.
DEFINE_GUID(kMachineTestClass, 0x4d36e978, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

constexpr ULONG kEchoIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct DriverRecord
{
    std::atomic<int> entries{0};
    std::atomic<int> unloads{0};
    std::atomic<int> systemPowerIrps{0};
    std::atomic<int> creates{0};
    std::atomic<int> closes{0};
    bool leak = false;      // DriverEntry allocates a block nobody frees
    bool holdReads = false; // reads stay pending until cancelled
};
DriverRecord& Record();
void ResetRecord();

NTSTATUS MachineTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The interface link of the device instance ROOT\<deviceId>\0000.
std::u16string InterfaceLink(const std::u16string& deviceId);

} // namespace machinetest
