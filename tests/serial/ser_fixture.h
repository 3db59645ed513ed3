// Fixtures of the serial driver's tests: a machine with sorvusbser loaded, a port extension a
// test fills by hand, and a machine whose modem's AT port is served by a small stand-in function
// driver whose device carries a PortDeviceExtension configured for the port's interfaces, so the
// serial driver's USB requests reach the modem model.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/serdev.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/trace/trace.h"
#include "sim/usb/usbbus.h"
#include "support/kthread.h"

namespace sertest
{

constexpr char16_t kSerialService[] = u"sorvusbser";
constexpr char16_t kStandInService[] = u"serstandin";

// A zero-filled port extension in pool memory with its lists, locks, events and remove lock
// initialised, as a created port device has them; PortNameA "COM7", trace switch on.
class FakePort
{
  public:
    FakePort();
    ~FakePort();
    FakePort(const FakePort&) = delete;
    FakePort& operator=(const FakePort&) = delete;
    PortDeviceExtension* operator->() { return ext_; }
    PortDeviceExtension& operator*() { return *ext_; }
    PortDeviceExtension* get() { return ext_; }
    // Sets the logging directory (a copy the destructor frees).
    void SetLoggingDirectory(std::u16string_view directory);

  private:
    PortDeviceExtension* ext_;
};

// A booted machine with sorvusbser loaded (unless the test loads it itself).
class SerialMachineTest : public ::testing::Test
{
  protected:
    explicit SerialMachineTest(sim::KernelConfig kernel = {});
    ~SerialMachineTest() override;
    NTSTATUS Load();
    NTSTATUS Unload();
    PDRIVER_OBJECT Driver() const { return machine_->Driver(kSerialService); }

    sim::KernelConfig kernelConfig_;
    std::unique_ptr<sim::Machine> machine_;
    bool loaded_ = false;
};

// The modem's AT port (CDC ACM, interfaces 0 and 1) under a stand-in function driver: the port
// device is the stand-in's FDO, its extension a PortDeviceExtension that Configure() fills the way
// the configuration at START does (interfaces, pipes, kind, feature bytes).
class SerialUsbTest : public ::testing::Test
{
  protected:
    SerialUsbTest();
    ~SerialUsbTest() override;

    // Plugs a modem built from profile and waits until the stand-in has its device.
    void Plug(sim::modem::Profile profile = sim::modem::BuiltInProfile());
    // Selects the configuration for the AT port's interfaces and fills the port's pipe fields.
    void Configure();

    PDEVICE_OBJECT Port() const;
    PortDeviceExtension& Ext() const { return *SerPortExtension(Port()); }
    sim::modem::UsbDevice& Usb();
    sim::usb::UsbBus& Bus() { return *bus_; }
    sim::usb::Port UsbPort() const { return usbPort_; }

    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
    sim::usb::Port usbPort_ = 0;
};

// The SetupPackets the device saw with this bRequest.
std::vector<sim::modem::SetupPacket> RequestsSeen(sim::modem::UsbDevice& device, uint8_t request);

} // namespace sertest

namespace sertest
{

// One serial function as the machine installs it.
struct SerialInstall
{
    unsigned interfaceNumber = 0;
    std::u16string portName;
    std::u16string className = u"Ports";
    std::optional<std::u16string> friendlyName;
    std::vector<sim::registry::Value> driverKey;
};

// The built-in modem's serial functions: AT port COM3 (Modem class), diagnostics port COM4 and
// NMEA port COM5 (Ports class).
std::vector<SerialInstall> DefaultSerialInstalls();

sim::registry::Value StringValue(std::u16string name, std::u16string_view text);
sim::registry::Value DwordValue(std::u16string name, ULONG value);

// A machine with the filter on the composite device and sorvusbser for the serial functions.
class SerialPortTest : public ::testing::Test
{
  protected:
    SerialPortTest();
    ~SerialPortTest() override;

    void Install(const std::vector<SerialInstall>& installs = DefaultSerialInstalls());
    sim::usb::Port Plug(sim::modem::Profile profile = sim::modem::BuiltInProfile());
    // The port device serving a port name, or nullptr.
    static PDEVICE_OBJECT PortDevice(std::u16string_view portName);
    static size_t PortCount();
    std::vector<std::u16string> ComNames() const;

    // Opens a COM port as an application does ("COM3", or "COM3\\<file name>"), expecting success.
    HANDLE Open(std::u16string_view name);
    // A device I/O control on a handle: its status and the bytes returned (0xDEAD when none were
    // reported).
    struct Result
    {
        NTSTATUS status;
        ULONG information;
    };
    Result Ioctl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength);

    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
};

// A request that pends on a machine thread of its own; its output is one u32.
struct PendingIoctl
{
    NTSTATUS status = STATUS_PENDING;
    ULONG returned = 0;
    ULONG value = 0xFFFFFFFF;
    std::optional<sim::test::Thread> thread;
};
void StartPending(sim::Machine& machine, HANDLE handle, ULONG code, PendingIoctl& pending);

// Sleeps 10 ms of simulated time up to 1000 times until done() holds.
void WaitUntil(const std::function<bool()>& done);
// Waits (in simulated time) until the port's handle is closed: the CLOSE follows the completion
// of the last request on the file.
void WaitClosed(const PortDeviceExtension& port);
// The request parked in one of the port's single slots, read as the port reads it.
PIRP Parked(PortDeviceExtension& port, PIRP* slot);
// Waits (in simulated time) until the port has parked a request in the slot.
void WaitParked(PortDeviceExtension& port, PIRP* slot);

} // namespace sertest
