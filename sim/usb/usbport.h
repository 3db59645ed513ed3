// One device in a port of the root hub: what the hub learnt of it at enumeration (its ids and
// capabilities), and the URB engine at the bottom of its stack (the device PDO's internal device
// control): pipes and their transfer queues, configuration selection, control transfers, the
// idle notification and wait-wake of the device, its power state and its departure. Nothing
// outside sim/usb includes this header.
//
// Locking: one mutex per device guards everything below and is held across calls into the
// device model (the model's callbacks only post work to the bus thread or note an endpoint for the
// submitter to pump once the lock is released, so they never need it).
// IRPs are completed after it is released, at DISPATCH_LEVEL.
#pragma once

#include <wdm.h>
#include <usbioctl.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/hostmutex.h"
#include "sim/kernel/pointermap.h"
#include "sim/usb/usbhost.h"

namespace sim::usb::detail
{

struct Identity
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t revision = 0;
    uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0; // first interface
    uint8_t numInterfaces = 0;
    bool composite = false;
    bool remoteWakeup = false;
    std::u16string product;
    std::u16string serialNumber;
};

class DevicePort : public std::enable_shared_from_this<DevicePort>
{
  public:
    DevicePort(Host& host, Port number, std::shared_ptr<modem::Modem> modem, PlugOptions options);
    ~DevicePort();
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    // Reads the device's identity as the hub does at enumeration and wires the model's events to
    // the bus thread. Call once, before the PDO is reported.
    void Enumerate();

    Port number() const { return number_; }
    modem::Modem& modem() { return *modem_; }
    const Identity& identity() const { return identity_; }

    // What the PDO answers to the PnP manager.
    std::u16string DeviceId() const;
    std::u16string InstanceId() const;
    // Another present device has the same serial number: this one is known by its port.
    void UsePortInstanceId() { portInstanceId_ = true; }
    std::vector<std::u16string> HardwareIds() const;
    std::vector<std::u16string> CompatibleIds() const;
    std::u16string Description() const;
    std::u16string Location() const;
    DEVICE_CAPABILITIES Capabilities() const;

    // The PDO and its place on the bus (the host's lock guards present).
    PDEVICE_OBJECT pdo() const { return pdo_.load(); }
    void SetPdo(PDEVICE_OBJECT pdo) { pdo_.store(pdo); }
    bool present = true;
    pnp::Node node = nullptr; // filled once the PnP manager has enumerated it

    // PnP on the device PDO.
    void Start();
    // REMOVE: every request still queued ends; an orderly removal unconfigures the device.
    void Remove();
    // The device left: queued requests fail with STATUS_DEVICE_NOT_CONNECTED /
    // USBD_STATUS_DEVICE_GONE. Idempotent; any thread at PASSIVE_LEVEL or DISPATCH_LEVEL.
    void Disconnect();

    // Internal device control of the device PDO. Each completes or pends the IRP and returns the
    // dispatch status.
    NTSTATUS SubmitUrb(PIRP irp);
    NTSTATUS SubmitIdle(PIRP irp);
    NTSTATUS PortStatus(PIRP irp);
    NTSTATUS ResetPort(PIRP irp);
    // Power of the device PDO.
    NTSTATUS SetPower(DEVICE_POWER_STATE state);
    NTSTATUS WaitWake(PIRP irp);

    // Device events, on the bus thread.
    void PumpEndpoint(uint8_t endpoint);
    // Queues PumpEndpoint on the bus thread unless a pump of the endpoint is already queued. Any
    // thread, with or without the device's lock.
    void PostPump(uint8_t endpoint);
    void RemoteWake();

    // Observation and faults.
    size_t PendingTransfers() const;
    // Waits until the port is suspended, at most timeout (100 ns units of machine time; 0:
    // forever). PASSIVE_LEVEL.
    bool WaitSuspended(LONGLONG timeout);
    DEVICE_POWER_STATE Power() const;
    bool IdlePending() const;
    void AddFault(const UrbFault& fault);
    void ClearFaults();
    // Transfers of an endpoint that finish in one pass of the device complete in this order
    // (a permutation of 0..k-1, applied to each k of them; the rest in order). Empty: in order.
    bool SetCompletionOrder(uint8_t endpoint, std::vector<uint32_t> order);

  private:
    struct Pipe;
    struct Transfer;
    struct Configuration;
    class Completions;

    NTSTATUS SubmitLocked(PIRP irp, PURB urb, Completions& done);
    NTSTATUS FailLocked(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd, Completions& done);
    NTSTATUS SelectConfigurationLocked(PURB urb, Completions& done);
    NTSTATUS SelectInterfaceLocked(PURB urb, Completions& done);
    NTSTATUS AbortPipeLocked(PURB urb, Completions& done);
    NTSTATUS ResetPipeLocked(PURB urb);
    NTSTATUS QueueControlLocked(PIRP irp, PURB urb, Completions& done);
    NTSTATUS QueueBulkLocked(PIRP irp, PURB urb, Completions& done);
    NTSTATUS QueueLocked(std::unique_ptr<Transfer> transfer, Completions& done);
    std::unique_ptr<Transfer> TakeTransferLocked();
    void RecordTransferLocked(PIRP irp, std::unique_ptr<Transfer> transfer);
    void RetireTransferLocked(PIRP irp);
    Pipe* LookupPipeLocked(USBD_PIPE_HANDLE handle, const char* what);
    void PumpLocked(Pipe& pipe, Completions& done);
    void PumpInOrderLocked(Pipe& pipe, Completions& done);
    void FinishLocked(Transfer& transfer, USBD_STATUS status, Completions& done);
    void EndAllLocked(Pipe& pipe, USBD_STATUS usbd, Completions& done);
    void EndEveryPipeLocked(USBD_STATUS usbd, Completions& done);
    void InvalidatePipesLocked(int interfaceNumber, Completions& done); // -1: every interface
    USBD_STATUS ControlLocked(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index);
    const UrbFault* MatchFaultLocked(USHORT function, std::optional<uint8_t> endpoint, bool synchronous);
    PIRP TakeIdleLocked();
    PIRP TakeWaitWakeLocked();
    void SuspendLocked();
    bool ResumeLocked();
    void CompleteSimple(PIRP irp, NTSTATUS status);
    // Serves the endpoints the device reported ready during a submission (no lock held).
    void PumpReadyEndpoints(const std::vector<uint8_t>& endpoints);

    static void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
    static void CancelIdle(PDEVICE_OBJECT device, PIRP irp);
    static void CancelWaitWake(PDEVICE_OBJECT device, PIRP irp);
    void RunIdle(uint64_t generation);

    Host& host_;
    const Port number_;
    const std::shared_ptr<modem::Modem> modem_;
    const PlugOptions options_;
    Identity identity_;
    bool portInstanceId_ = false;
    std::atomic<PDEVICE_OBJECT> pdo_{nullptr}; // read by enumeration and idle work on other threads

    // Held per transfer by the submitting thread and the bus worker; spins before it sleeps.
    mutable sim::SpinThenBlockMutex mutex_;
    bool gone_ = false;
    bool removed_ = false;
    bool started_ = false;
    DEVICE_POWER_STATE power_ = PowerDeviceD0;
    KEVENT suspended_;              // signalled while the port is suspended
    std::unique_ptr<Pipe> control_; // the default pipe
    std::list<Pipe> pipes_;         // every pipe ever made; handles stay unique
    std::set<const void*> pipeHandles_;
    std::list<Configuration> configurations_; // every selection made; the last is current
    Configuration* current_ = nullptr;
    // Every queued request's record by its IRP (the table owns the records): one open-addressed
    // table, no node per transfer.
    sim::PointerMap<PIRP, Transfer*> transfers_;
    // Records of ended requests, reused by the next ones.
    static constexpr size_t kSpareTransfers = 256;
    std::vector<std::unique_ptr<Transfer>> spareTransfers_;
    PIRP idleIrp_ = nullptr;
    USB_IDLE_CALLBACK_INFO idleInfo_{};
    uint64_t idleGeneration_ = 0; // tells one accepted idle request from the next
    LONG idleWork_ = 0;           // idle callbacks queued or running
    KEVENT idleWorkDone_;         // signalled while idleWork_ is 0
    PIRP waitWakeIrp_ = nullptr;
    struct ArmedFault
    {
        UrbFault fault;
        uint32_t skip;
        uint32_t remaining;
    };
    std::vector<ArmedFault> faults_;
    std::map<uint8_t, std::vector<uint32_t>> completionOrders_; // endpoint -> permutation
    // A pump of the endpoint is queued on the bus thread and has not begun, by endpoint number
    // and direction (OUT 0-15, IN 16-31).
    static size_t PumpSlot(uint8_t endpoint) { return (endpoint & 0x0F) | ((endpoint & 0x80) >> 3); }
    std::atomic<bool> pumpQueued_[32] = {};
};

} // namespace sim::usb::detail
