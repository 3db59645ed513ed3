// The USB bus of a machine: a host controller with its root hub (the bus driver "simusbhub" on a
// root-enumerated device) whose ports take modems. A plugged modem becomes a PDO that the PnP
// manager enumerates (hardware ids "USB\VID_vvvv&PID_pppp&REV_rrrr" and "USB\VID_vvvv&PID_pppp",
// compatible ids "USB\COMPOSITE" or "USB\Class_xx&SubClass_yy&Prot_zz"); its stack bottom is the
// URB engine that drives the modem's USB device model. A composite device gets the composite
// parent driver ("simcomposite"), which makes one child PDO per function ("...&MI_nn").
//
// Use: auto& usb = machine.AddBus(std::make_unique<sim::usb::UsbBus>()); then
// Port port = usb.Plug(sim::modem::BuiltInProfile()); ... usb.Unplug(port) (surprise removal).
// Orderly removal is pnp::RemoveDevice(usb.DeviceNode(port)). Every call that changes the tree
// waits for the PnP manager, so it must come from a machine thread at PASSIVE_LEVEL.
//
// Completion: URB requests complete at DISPATCH_LEVEL, either on the bus's own machine thread
// ("usb host"; IoCallDriver returns STATUS_PENDING) or, with Completion::Immediate, in the
// submitter's context when the device answers at once (IoCallDriver returns the final status).
// In either mode a control, interrupt or bulk-OUT transfer on an idle pipe is put to the device at
// once: one it finishes is completed in the submitter's context before IoCallDriver returns
// (which still returns STATUS_PENDING when completion is deferred), and an interrupt transfer
// waiting for a notification that the device queues meanwhile is completed there too, after it.
// Bulk and interrupt IN transfers, and anything sent to a suspended device, pend until the device
// has an answer either way; a bulk-OUT transfer the device refuses waits for the bus thread.
//
// Statuses after the device leaves: pending transfers complete with STATUS_DEVICE_NOT_CONNECTED
// and USBD_STATUS_DEVICE_GONE at once; new requests fail the same way until the PnP manager has
// removed the PDO, and with STATUS_NO_SUCH_DEVICE (still USBD_STATUS_DEVICE_GONE) after that.
#pragma once

#include <wdm.h>
#include <usb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/modem/modem.h"

namespace sim::usb
{

inline constexpr std::u16string_view kHubService = u"simusbhub";
inline constexpr std::u16string_view kCompositeService = u"simcomposite";
// The host controller's root device: ROOT\SIMUSBHC\0000.
inline constexpr std::u16string_view kHostControllerId = u"SIMUSBHC";
// The compatible id the composite parent is installed for.
inline constexpr std::u16string_view kCompositeId = u"USB\\COMPOSITE";

enum class Completion : uint8_t
{
    Deferred,  // every URB returns STATUS_PENDING; bulk-IN ones complete on the bus's thread
    Immediate, // a URB the device answers at once completes before IoCallDriver returns
};

struct BusOptions
{
    Completion completion = Completion::Deferred;
    // Traffic capture into this pcap file from the start (empty: none; see StartCapture).
    std::string capturePath;
    // Install the composite parent for "USB\COMPOSITE" (off: composite devices stay without a
    // driver, so tests can talk to the device PDO directly).
    bool installComposite = true;
    // A pipe handle that was never given out, or that a later selection or an unconfigure
    // invalidated, is reported to the verifier (besides failing the request with
    // USBD_STATUS_INVALID_PIPE_HANDLE); off: only the failure.
    bool reportStaleHandles = true;
};

struct PlugOptions
{
    // What the device's PDO answers to IRP_MN_QUERY_CAPABILITIES (default: D0 in S0, D2 in S1 to
    // S3, D3 in S4 and S5, wake from D2 up to S3 when the configuration has remote wake-up,
    // Removable, SurpriseRemovalOK, UniqueID with a serial number, Address = the port).
    std::optional<DEVICE_CAPABILITIES> capabilities;
    // The instance id (default: the serial number string, or "PORT_<n>" without one).
    std::u16string instanceId;
};

// A port of the root hub, numbered from 1; 0 is no port.
using Port = uint32_t;

// A failure the stack itself injects into URB requests: skip matching requests pass, then
// count of them (0: all from then on) fail with the given statuses, at submission (the URB never
// reaches the device) or, when synchronous is false, as the completion of a transfer that went
// through.
struct UrbFault
{
    std::optional<USHORT> function;  // URB_FUNCTION_*; unset: any
    std::optional<uint8_t> endpoint; // bulk or interrupt endpoint address; unset: any
    NTSTATUS irpStatus = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_REQUEST_FAILED;
    bool synchronous = true;
    uint32_t skip = 0;
    uint32_t count = 1;
};

namespace detail
{
struct Host;
}

class UsbBus final : public Bus
{
  public:
    // Boots the bus on the running machine: registers the hub and composite drivers and plugs
    // the host controller's root device. Call from a machine thread at PASSIVE_LEVEL.
    explicit UsbBus(BusOptions options = {});
    ~UsbBus() override;

    std::string_view Name() const override { return "USB"; }

    // Plugs a modem into the next free port and waits until the PnP manager has enumerated it
    // and started what it could. Plug(profile) builds a whole modem (USB device, RPX engine).
    Port Plug(modem::Profile profile, PlugOptions options = {});
    Port Plug(std::shared_ptr<modem::Modem> modem, PlugOptions options = {});
    // The cable is pulled: the device is gone at once, then the PnP manager surprise-removes its
    // subtree. Waits for that.
    void Unplug(Port port);
    // Teardown: every device leaves (surprise removal), then the host controller itself.
    void UnplugAll() override;

    // The modem in a port (it stays reachable after it left, for inspection).
    modem::Modem& ModemOf(Port port);
    // The device's node (its PDO is the bottom of the composite's stack); nullptr before it was
    // enumerated.
    pnp::Node DeviceNode(Port port) const;
    // The device's PDO, or nullptr once it is deleted.
    PDEVICE_OBJECT DevicePdo(Port port) const;
    pnp::Node HostNode() const;
    // Ports with a device present, in plug order.
    std::vector<Port> Ports() const;

    void SetCompletion(Completion completion);
    Completion GetCompletion() const;

    // Traffic capture (pcap, USB link type): a submit record and a complete record for every URB
    // that reaches a device, an error record for one refused at submission. A new capture
    // replaces the old one.
    bool StartCapture(const std::string& path);
    void StartCapture(std::ostream& out);
    void StopCapture();
    uint64_t CapturedRecords() const;

    // Observation and faults.
    size_t PendingTransfers(Port port) const;        // URB requests queued on the device's pipes
    DEVICE_POWER_STATE DevicePower(Port port) const; // the D-state the device PDO was set to
    bool IdleRequestPending(Port port) const;        // the device PDO holds an idle notification
    // Waits until the port is suspended (selective suspend or a low device power state), at most
    // timeout of machine time (100 ns units; 0: forever); false on time-out. PASSIVE_LEVEL.
    bool WaitSuspended(Port port, LONGLONG timeout = 0);
    void AddUrbFault(Port port, const UrbFault& fault);
    void ClearUrbFaults(Port port);
    // Bulk and interrupt transfers of an endpoint that the device finishes in one pass complete in
    // the order given (a permutation of 0..k-1 applied to each k of them, the rest in order), as a
    // host controller may report them; an empty order restores submission order. False for an
    // order that is not a permutation or a port without a device.
    bool SetCompletionOrder(Port port, uint8_t endpoint, std::vector<uint32_t> order);

  private:
    std::shared_ptr<detail::Host> host_;
};

} // namespace sim::usb
