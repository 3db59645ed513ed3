// Inside the USB bus: the host state one UsbBus owns (its ports, the root hub's FDO, the bus
// thread, the capture), the device-object extensions of the hub driver and the driver entries
// of the hub and the composite parent. Nothing outside sim/usb includes this header.
#pragma once

#include <wdm.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/hostmutex.h"
#include "sim/modem/pcap.h"
#include "sim/usb/usbbus.h"

namespace sim::usb::detail
{

class DevicePort;

// A machine thread of the bus: runs posted work in order at PASSIVE_LEVEL. "usb host" stands in
// for the host controller's interrupt and DPC: device events (an endpoint became ready, remote
// wake-up, the device left) and deferred completions run there; "usb idle" calls the clients'
// idle callbacks. Neither belongs to a driver.
class Worker
{
  public:
    explicit Worker(const char* label);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void Start();
    // Runs what is queued, then ends the thread. Work posted later is dropped.
    void Stop();
    // Queues work; false (and nothing queued) once the thread is stopping.
    bool Post(std::function<void()> work);

  private:
    void Body();
    const char* label_;
    sim::SpinThenBlockMutex lock_; // posters and the thread meet on it per event
    std::deque<std::function<void()>> queue_;
    KEVENT event_;
    bool stopping_ = false;
    bool running_ = false;
    PKTHREAD thread_ = nullptr;
};

struct Host
{
    explicit Host(const BusOptions& busOptions);
    ~Host();

    BusOptions options;
    std::atomic<Completion> completion;

    mutable std::mutex lock;                        // the fields below
    std::vector<std::shared_ptr<DevicePort>> ports; // ports[n - 1] is port n, present or not
    PDEVICE_OBJECT hubFdo = nullptr;
    pnp::Node hostNode = nullptr;
    bool hubRemoved = false;

    Worker worker;
    // Runs the clients' idle callbacks (which may block for a power transition) apart from the
    // bus's own events.
    Worker idleWorker;

    // Capture: records are written with captureLock held (the writer has a lock of its own too).
    mutable std::mutex captureLock;
    std::unique_ptr<std::ostream> captureStream;
    std::unique_ptr<modem::PcapWriter> capture;
    // Whether capture is set, for the transfer paths to look at without taking captureLock.
    std::atomic<bool> capturing{false};
    std::atomic<uint64_t> nextUrbId{1};

    void CaptureSubmit(const modem::CapturedUrb& urb);
    void CaptureComplete(const modem::CapturedUrb& urb);
    void CaptureError(const modem::CapturedUrb& urb);

    // The device in a port left the bus (its cable, or the device itself): the port is no longer
    // reported and the PnP manager is asked to enumerate the hub again. Any thread; no lock held.
    void DeviceLeft(Port port);
    // Asks the PnP manager to enumerate the hub again. Any thread; no lock held.
    void InvalidateHub();
    std::shared_ptr<DevicePort> PortAt(Port port) const;
};

// The host of the running machine's bus (one bus per machine), or nullptr.
Host* CurrentHost();
void SetCurrentHost(Host* host);

// Device-object extensions of the hub driver; the first field tells them apart.
enum class HubObject : ULONG
{
    HubFdo = 0x55534248,
    DevicePdo = 0x55534250
}; // "HBSU", "PBSU"

struct HubFdoExtension
{
    HubObject kind;
    Host* host;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
};

struct DevicePdoExtension
{
    HubObject kind;
    DevicePort* port;
};

DevicePort* PortOfPdo(PDEVICE_OBJECT pdo);

// The drivers' entries (usbhub.cpp, composite.cpp).
NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS CompositeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A new PDO of the hub driver for a port's device (usbhub.cpp). nullptr when it cannot be made.
PDEVICE_OBJECT CreateDevicePdo(DevicePort& port);

// The NTSTATUS an IRP carries for a USBD status of its URB.
NTSTATUS NtStatusFor(USBD_STATUS status);

// Completes an IRP with its status and information; returns the status.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// The completion routine that sets the KEVENT given as its context and keeps the IRP.
NTSTATUS SignalEvent(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Passes the IRP down (its stack location copied) and waits until the lower drivers are done with
// it; returns its status. PASSIVE_LEVEL.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// What a child PDO (a hub's device, a composite device's function) says of itself. An empty
// serial number is not answered.
struct PdoIdentity
{
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string serialNumber;
    std::u16string description;
    std::u16string location;
};

// Answers the identity requests every child PDO of the bus answers alike: QUERY_ID and
// QUERY_DEVICE_TEXT from `identity` (built only when asked), QUERY_DEVICE_RELATIONS for the target
// device. False for any other request. True when it was one of them: `status` and `information`
// hold the answer, or stay as they were for a type it does not answer. Texts and relations are
// pool copies (tags `textTag`, `relationsTag`) that the PnP manager frees. PASSIVE_LEVEL.
bool AnswerPdoIdentityQuery(PDEVICE_OBJECT device, PIO_STACK_LOCATION stack,
                            const std::function<PdoIdentity()>& identity, ULONG textTag, ULONG relationsTag,
                            NTSTATUS& status, ULONG_PTR& information);

} // namespace sim::usb::detail
