// Shared fixture for the composite filter's tests: a booted kernel with the filter loaded as a
// lower filter of a root-enumerated "modem", a fake USB device below it that answers descriptor
// URBs from a script, a fake composite driver above it, IRP helpers, and a fake network-driver
// dispatch table for control devices.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filter/flt.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/sched.h"
#include "sim/kernel/verifier.h"
#include "vtioctl.h"
#include "vtrecords.h"

namespace flttest
{

// {36FC9E60-C465-11CF-8056-444553540000}: the setup class of USB devices.
DEFINE_GUID(kUsbClass, 0x36fc9e60, 0xc465, 0x11cf, 0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);

constexpr char16_t kFilterService[] = u"sorvfilter";
constexpr char16_t kUsbService[] = u"fltusb";        // the fake USB device below the filter
constexpr char16_t kCompositeService[] = u"fltcomp"; // the fake composite driver above it
// What the fake USB device answers an IRP it does not know (so a test sees it was passed down).
constexpr NTSTATUS kPassedDownStatus = STATUS_NOT_IMPLEMENTED;

// What the fake USB device answers and what it saw.
struct UsbScript
{
    std::vector<UCHAR> config;            // the configuration descriptor set
    std::optional<ULONG> configAnswerCap; // the device sends at most this many bytes
    NTSTATUS urbStatus = STATUS_SUCCESS;  // status of descriptor requests
    bool pendUrbs = false;                // complete descriptor requests from a work item
    NTSTATUS failStart = STATUS_SUCCESS;  // START fails with this status
    bool pendStart = false;               // START is finished from a work item
    // At REMOVE, before passing it on, the device sends a power, an I/O and a PnP IRP to the
    // filter device above it and keeps their statuses.
    bool probeOnRemove = false;
    NTSTATUS probePowerStatus = STATUS_PENDING;
    NTSTATUS probeIoStatus = STATUS_PENDING;
    NTSTATUS probePnpStatus = STATUS_PENDING;
    NTSTATUS removeStatusOnArrival = STATUS_PENDING;
    struct Seen
    {
        UCHAR major = 0;
        UCHAR minor = 0;
        ULONG code = 0;
        KPROCESSOR_MODE mode = KernelMode;
        USHORT urbFunction = 0;
        NTSTATUS statusOnArrival = 0;
        ULONG filterState = 0; // PnP: the filter device's state as the IRP arrived below it
    };
    std::vector<Seen> seen;
};
UsbScript& Script();
std::mutex& ScriptLock();

NTSTATUS FakeUsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS FakeCompositeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// ----- IRPs the test sends and reclaims

// An IRP allocated for target's stack; its completion routine counts completions, keeps the IRP
// (STATUS_MORE_PROCESSING_REQUIRED) and signals an event. Freed by the destructor.
class TestIrp
{
  public:
    TestIrp(PDEVICE_OBJECT target, UCHAR major, KPROCESSOR_MODE mode = KernelMode);
    ~TestIrp();
    TestIrp(const TestIrp&) = delete;
    TestIrp& operator=(const TestIrp&) = delete;

    PIRP Irp() const { return irp_; }
    PIO_STACK_LOCATION Location() const { return IoGetNextIrpStackLocation(irp_); }
    // IoCallDriver; returns what the dispatch routine returned.
    NTSTATUS Send();
    // PoCallDriver, for power IRPs.
    NTSTATUS SendPower();
    // Waits for the completion (no limit: a hang shows as the machine's deadlock report).
    void Wait();
    bool Completed() const { return completions_.load() > 0; }
    int Completions() const { return completions_.load(); }
    NTSTATUS Status() const { return irp_->IoStatus.Status; }
    ULONG_PTR Information() const { return irp_->IoStatus.Information; }

  private:
    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    PDEVICE_OBJECT target_;
    PIRP irp_;
    KEVENT done_;
    std::atomic<int> completions_{0};
    bool sent_ = false;
};

struct IoctlResult
{
    NTSTATUS status;
    ULONG_PTR information;
};
// A METHOD_BUFFERED I/O control with buffer as its system buffer (nullptr: none).
IoctlResult Ioctl(PDEVICE_OBJECT target, ULONG code, void* buffer, ULONG inputLength, ULONG outputLength,
                  KPROCESSOR_MODE mode = KernelMode);

// ----- The fake network driver's control-device routines

struct TableCalls
{
    std::atomic<int> create{0}, close{0}, read{0}, write{0}, control{0}, cleanup{0};
    std::atomic<int> tableId{0}; // which table answered last (1 or 2)
    PDEVICE_OBJECT lastDevice = nullptr;
    KEVENT* holdControl = nullptr; // DEVICE_CONTROL waits on it while set
    std::atomic<bool> inControl{false};
};
TableCalls& Calls();
// Two tables that answer alike but record which one ran.
ControlDispatchTable TableOne();
ControlDispatchTable TableTwo();
// The bytes the fake READ routine returns.
constexpr UCHAR kReadAnswer[] = {'r', 'p', 'x'};

// ----- The fixture

struct ModemSettings
{
    std::optional<ULONG> muxEnable, startIf, numIf, numMuxIf;
    std::optional<std::u16string> friendlyName;
    std::u16string description = u"USB Composite Device";
    std::u16string deviceId = u"FLTMODEM";
    std::u16string instanceId = u"0000";
    std::vector<std::u16string> hardwareIds; // empty: ROOT\<id>&REV_0318, ROOT\<id>
};

// The filter's settings as values of the composite device's driver key.
std::vector<sim::registry::Value> DriverKeyValues(const ModemSettings& settings);

class FilterTest : public ::testing::Test
{
  protected:
    explicit FilterTest(const sim::KernelConfig& config = {});
    ~FilterTest() override;

    // Plugs a modem and waits until its stack has started; nullptr on failure.
    sim::pnp::Node Plug(const ModemSettings& settings = {});
    static sim::pnp::DeviceDescription Description(const ModemSettings& settings);
    // The filter device of a node's stack, and its extension.
    static PDEVICE_OBJECT FilterDeviceOf(sim::pnp::Node node);
    static FilterDeviceExtension* ExtensionOf(sim::pnp::Node node);
    // The top of the stack (the fake composite driver's device).
    static PDEVICE_OBJECT TopOf(sim::pnp::Node node);

    sim::Kernel kernel_; // first: everything else lives in it
    PDRIVER_OBJECT filterDriver_ = nullptr;
};

inline NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

// A machine thread running body; Join (or the destructor) waits until it has ended.
class Thread
{
  public:
    explicit Thread(std::function<void()> body, const char* label = "test helper")
        : thread_(sim::ps::StartThread(label, std::move(body), nullptr))
    {
    }
    ~Thread()
    {
        if (thread_)
            Join();
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void Join()
    {
        WaitForever(thread_);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
    }

  private:
    PKTHREAD thread_;
};

inline UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text.c_str());
    string.Length = (USHORT)(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

} // namespace flttest
