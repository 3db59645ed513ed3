// The modem as a USB device: the model the USB stack delivers transfers to. It holds the
// descriptors built from a profile and answers control transfers (standard requests, the CDC class
// requests of each interface, the modem's vendor requests); it keeps one encapsulated response
// queue per interface (mux interfaces included) and announces each response with a
// RESPONSE_AVAILABLE notification; bulk OUT transfers go to the function's data plane; bulk IN
// and interrupt IN endpoints are packet queues the model fills and the stack pulls from. It can
// be suspended, resumed and surprise-removed, and faults can be injected at every step.
//
// How the stack drives it (every method may be called from any thread):
// - Control(setup, data): one control transfer. `data` is the OUT data stage (wLength bytes) or
//   the buffer for the IN data stage; an IN answer is cut to min(wLength, data.size()).
// - ReadIn(endpoint, buffer): one pull for a pending bulk or interrupt IN transfer. The device
//   moves whole packets (wMaxPacketSize, the last of a queued transfer possibly short) into the
//   buffer; the transfer is Done at a short packet, a zero-length packet or a full buffer. With
//   no (more) data the answer is Nak with the bytes moved so far: the stack keeps the transfer
//   pending (with those bytes) and pulls again, for the rest of its buffer, when told that the
//   endpoint is ready.
// - WriteOut(endpoint, data): one bulk OUT transfer (a zero-length one is a ZLP). The device cuts
//   it into packets; a short packet or a ZLP ends what the device hands to its data plane, so a
//   transfer of whole packets without a following ZLP runs on into the next one, as on the bus.
//   Nak means the device took `length` bytes (whole packets) and refuses the rest for now.
// - ResetPipe(endpoint): the stack's pipe reset / clear-stall: clears the halt (faults may make
//   it fail).
// - Suspend(), Resume(), Unplug(): bus events. A suspended device answers Nak to everything and
//   signals remote wake-up when it has something to send and wake-up is armed
//   (SET_FEATURE(DEVICE_REMOTE_WAKEUP) or ArmRemoteWake). After Unplug every call answers Done
//   with USBD_STATUS_DEVICE_GONE.
// Callbacks (DeviceEvents) are invoked with no lock of the modem held, on the thread whose call
// caused them, possibly before that call returns.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/modem/descriptors.h"
#include "sim/modem/faults.h"
#include "sim/modem/profile.h"
#include "sim/modem/transfer.h"

namespace sim::modem
{

class UsbDevice;

struct DeviceEvents
{
    // An endpoint may be able to make progress now: IN data was queued, an OUT endpoint stopped
    // refusing data, the device resumed (0 is the control endpoint).
    std::function<void(uint8_t endpoint)> endpointReady;
    // The suspended device asks to be woken.
    std::function<void()> remoteWake;
    // The device was surprise-removed.
    std::function<void()> removed;
};

// What the firmware does with SEND_ENCAPSULATED_COMMAND on a function's interfaces.
class ControlChannelHandler
{
  public:
    virtual ~ControlChannelHandler() = default;
    // One command on `interfaceNumber` (a mux interface number included). Every message appended
    // to `replies` is queued for that interface and announced with one RESPONSE_AVAILABLE.
    // Called without the device's lock; may call the device.
    virtual void OnEncapsulatedCommand(uint16_t interfaceNumber, std::span<const uint8_t> command,
                                       std::vector<std::vector<uint8_t>>& replies) = 0;
    // The host dropped DTR (SET_CONTROL_LINE_STATE from DTR on to off) on `interfaceNumber`: it
    // closed the function. Called without the device's lock, after the request completed.
    virtual void OnDtrDropped(uint16_t interfaceNumber) { (void)interfaceNumber; }
};

// Whether a queued IN transfer that ends on a full packet is followed by a zero-length packet.
enum class ZlpPolicy : uint8_t
{
    Auto,
    None
};

// What the firmware does with uplink data.
class DataPlane
{
  public:
    virtual ~DataPlane() = default;
    // One uplink transfer as the device delimits it (up to a short packet or a ZLP) on bulk OUT
    // `endpoint` of function `function`. Called without the device's lock; may call the device.
    // `data` is valid during the call only: a transfer that ends in one OUT call is the stack's
    // own buffer, as a bus moves it, not a copy.
    virtual void OnUplink(UsbDevice& device, size_t function, uint8_t endpoint,
                          std::span<const uint8_t> data) = 0;
};

// Sends every uplink transfer back on the function's first bulk IN endpoint.
class LoopbackDataPlane : public DataPlane
{
  public:
    explicit LoopbackDataPlane(ZlpPolicy zlp = ZlpPolicy::Auto) : zlp_(zlp) {}
    void OnUplink(UsbDevice& device, size_t function, uint8_t endpoint,
                  std::span<const uint8_t> data) override;

  private:
    ZlpPolicy zlp_;
};

// Class-request state of one interface number.
struct LineState
{
    bool dtr = false;
    bool rts = false;
    std::array<uint8_t, 7> lineCoding = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}; // 115200 8N1
    uint32_t lineStateRequests = 0;
    uint32_t lineCodingRequests = 0;
    uint32_t breakRequests = 0;
    uint16_t lastBreak = 0;
    std::optional<uint16_t> abstractState; // SET_COMM_FEATURE(ABSTRACT_STATE) data
    uint16_t serialState = 0; // steady lines (DCD, DSR) of the last SERIAL_STATE sent
    uint32_t commFeatureRequests = 0;
};

// One bulk OUT transfer as the stack delivered it.
struct OutTransfer
{
    uint8_t endpoint = 0;
    uint32_t length = 0;  // bytes accepted by this call
    bool complete = true; // false: the device refused the rest (Nak)
    bool operator==(const OutTransfer&) const = default;
};

struct DeviceCounters
{
    uint64_t controlRequests = 0;
    uint64_t stalls = 0;
    uint64_t inTransfers = 0;  // IN transfers completed with data or a ZLP
    uint64_t outTransfers = 0; // OUT calls accepted
    uint64_t zeroLengthOut = 0;
    uint64_t uplinkMessages = 0; // delimited uplink transfers handed to a data plane
    uint64_t pipeResets = 0;
    uint64_t remoteWakeupClears = 0;
    uint64_t remoteWakes = 0;
    uint64_t commands = 0; // SEND_ENCAPSULATED_COMMAND
    uint64_t responsesQueued = 0;
    uint64_t responsesFetched = 0; // GET_ENCAPSULATED_RESPONSE with a response
    uint64_t emptyFetches = 0;     // GET_ENCAPSULATED_RESPONSE with an empty queue
    uint64_t responsesDropped = 0;
    uint64_t notifications = 0;
    uint64_t notificationsLost = 0; // no interrupt endpoint to carry them
};

class UsbDevice
{
  public:
    // Throws std::invalid_argument when the profile is not sound (ValidateProfile).
    explicit UsbDevice(Profile profile);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const Profile& profile() const { return profile_; }
    const DeviceLayout& layout() const { return layout_; }

    // ---- Wiring.
    void SetEvents(DeviceEvents events);
    // The handler of a function's control channel; none: commands are recorded, never answered.
    void SetControlHandler(size_t function, std::shared_ptr<ControlChannelHandler> handler);
    // The data plane of a function (every function starts with a loopback); none: uplink data is
    // recorded and dropped.
    void SetDataPlane(size_t function, std::shared_ptr<DataPlane> plane);

    // ---- The stack's side.
    TransferResult Control(const SetupPacket& setup, std::span<uint8_t> data);
    TransferResult ReadIn(uint8_t endpoint, std::span<uint8_t> buffer);
    TransferResult WriteOut(uint8_t endpoint, std::span<const uint8_t> data);
    USBD_STATUS ResetPipe(uint8_t endpoint);
    void Suspend();
    bool Resume(); // false: the device refused (RefuseResume) and stays suspended
    void Unplug();
    void ArmRemoteWake(bool armed);

    bool IsSuspended() const;
    bool IsGone() const;
    uint8_t Configuration() const; // bConfigurationValue, 0 unconfigured
    std::optional<uint8_t> AlternateSetting(uint8_t interfaceNumber) const;
    bool RemoteWakeArmed() const;
    bool Halted(uint8_t endpoint) const;

    // ---- The firmware's side.
    // Queues one IN transfer (empty data: a lone ZLP) on a bulk or interrupt IN endpoint.
    void QueueIn(uint8_t endpoint, std::span<const uint8_t> data, ZlpPolicy zlp = ZlpPolicy::Auto);
    // Queues IN transfers in order, as QueueIn does each (transfer i with zlps[i], ZlpPolicy::Auto
    // past the end of zlps), under one hold of the device's lock and with one readiness event: a
    // burst of traffic costs the bus one wake-up, not one per transfer. The transfers are moved.
    void QueueIn(uint8_t endpoint, std::vector<std::vector<uint8_t>> transfers, std::span<const ZlpPolicy> zlps);
    size_t QueuedInBytes(uint8_t endpoint) const;
    // A CDC notification naming `interfaceNumber` (wIndex), sent on the interrupt IN endpoint of
    // the interface's function; a network function without one uses that of the first network
    // function that has one. False (and counted as lost) when no endpoint can carry it.
    bool QueueNotification(uint16_t interfaceNumber, uint8_t notification, uint16_t value,
                           std::span<const uint8_t> data = {});
    bool NotifyNetworkConnection(uint16_t interfaceNumber, bool connected);
    bool NotifyConnectionSpeed(uint16_t interfaceNumber, uint32_t downlinkBps, uint32_t uplinkBps);
    // Its DCD and DSR bits become the interface's steady lines (LineState::serialState).
    bool NotifySerialState(uint16_t interfaceNumber, uint16_t bits);
    // Raw bytes, sent as one interrupt transfer on the endpoint that carries `interfaceNumber`'s
    // notifications (chosen as for QueueNotification): a truncated, oversized, odd-length or
    // otherwise malformed notification, or one naming another wIndex than its carrier. An empty
    // span is a zero-length packet. False (and counted as lost) when no endpoint can carry it.
    bool QueueRawNotification(uint16_t interfaceNumber, std::span<const uint8_t> bytes);
    // Queues an encapsulated response for the interface and announces it (response faults apply).
    void QueueResponse(uint16_t interfaceNumber, std::vector<uint8_t> message);
    // `count` RESPONSE_AVAILABLE notifications with no response behind them.
    void AnnounceResponses(uint16_t interfaceNumber, size_t count);
    size_t PendingResponses(uint16_t interfaceNumber) const;
    // Queues (and announces) the responses a Hold fault kept back; all interfaces when none given.
    void ReleaseHeldResponses(std::optional<uint16_t> interfaceNumber = std::nullopt);
    size_t HeldResponses(uint16_t interfaceNumber) const;
    // A wake-worthy event (ring, new data) while suspended: signals remote wake-up when armed.
    void SignalRemoteWake();

    // ---- Faults.
    void AddFault(const ControlFault& rule);
    void AddFault(const EndpointFault& rule);
    void AddFault(const ResponseFault& rule);
    void FailPipeResets(uint8_t endpoint, uint32_t failures, USBD_STATUS status = USBD_STATUS_STALL_PID);
    void ClearFaults();
    // An endpoint that NAKs every transfer until released.
    void HoldEndpoint(uint8_t endpoint);
    // An OUT endpoint that accepts `bytes` more (whole packets), then NAKs until released.
    void LimitEndpoint(uint8_t endpoint, uint32_t bytes);
    void ReleaseEndpoint(uint8_t endpoint);
    void RefuseResume(bool refuse);

    // ---- Observation.
    LineState LineStateOf(uint16_t interfaceNumber) const;
    std::vector<OutTransfer> OutLog() const;                                      // the last 4096 OUT calls
    std::vector<std::vector<uint8_t>> CommandsOn(uint16_t interfaceNumber) const; // the last 1024
    std::vector<SetupPacket> ControlLog() const; // the last 4096 setup packets
    bool FeatureEnabled(unsigned feature) const; // vendor feature 0, 1, 2 turned on by its query
    bool SerialVendorFeature() const;            // 0xFE answered with the whole signature, not yet 0xFF
    bool TrailerEnabled() const;
    DeviceCounters counters() const;

  private:
    struct InQueue
    {
        std::deque<std::vector<uint8_t>> transfers; // an empty entry is a zero-length packet
        size_t offset = 0;                          // bytes of the front entry already sent
        size_t bytes = 0;
    };
    struct EndpointState
    {
        bool halted = false;
        bool held = false;
        std::optional<uint32_t> limit;
        InQueue in;
        std::vector<uint8_t> uplink; // OUT: packets of the transfer not yet ended
    };
    // An uplink transfer for a data plane: the bytes of the OUT call that ended it, or those
    // gathered over several calls.
    struct Uplink
    {
        // Declared, so that the optional below sees it constructible before this class is complete.
        Uplink() {}
        std::shared_ptr<DataPlane> plane;
        size_t function = 0;
        uint8_t endpoint = 0;
        std::span<const uint8_t> data; // the caller's buffer, when gathered is empty
        std::vector<uint8_t> gathered;
    };
    // Callbacks gathered under the lock, invoked after it is released. One OUT call ends at most
    // one uplink transfer.
    struct Deferred
    {
        std::vector<uint8_t> ready;
        bool wake = false;
        bool removed = false;
        std::optional<Uplink> uplink;
        std::vector<std::pair<std::shared_ptr<ControlChannelHandler>, uint16_t>> dtrDropped; // handler, interface
    };

    TransferResult StandardLocked(const SetupPacket& s, std::span<uint8_t> data, Deferred& d);
    TransferResult ClassLocked(const SetupPacket& s, std::span<uint8_t> data, Deferred& d);
    TransferResult VendorLocked(const SetupPacket& s, std::span<uint8_t> data);
    TransferResult StallLocked();
    TransferResult ApplyFaultLocked(FaultAction action, USBD_STATUS status, std::optional<uint8_t> halt,
                                    Deferred& d);
    bool InterfaceKnownLocked(uint16_t interfaceNumber) const;
    const EndpointLayout* ActiveEndpointLocked(uint8_t endpoint) const;
    void ConfigureLocked(uint8_t value);
    void FlushLocked();
    void UnplugLocked(Deferred& d);
    void QueueInLocked(uint8_t endpoint, std::span<const uint8_t> data, ZlpPolicy zlp, Deferred& d);
    void QueueInLocked(uint8_t endpoint, std::vector<uint8_t>&& data, ZlpPolicy zlp, Deferred& d);
    bool QueueNotificationLocked(uint16_t interfaceNumber, uint8_t notification, uint16_t value,
                                 std::span<const uint8_t> data, Deferred& d);
    std::optional<uint8_t> NotificationEndpointLocked(uint16_t interfaceNumber) const;
    bool QueueRawNotificationLocked(uint16_t interfaceNumber, std::span<const uint8_t> bytes, Deferred& d);
    void QueueResponseLocked(uint16_t interfaceNumber, std::vector<uint8_t> message, Deferred& d);
    void EnqueueResponseLocked(uint16_t interfaceNumber, std::vector<uint8_t> message, Deferred& d);
    USBD_STATUS ResetEndpointLocked(uint8_t endpoint);
    void WakeIfArmedLocked(Deferred& d);
    void Fire(Deferred& d);

    const Profile profile_;
    const DeviceLayout layout_;
    const std::vector<uint8_t> deviceDescriptor_;

    mutable std::mutex mutex_;
    // Replaced whole by SetEvents: a callback takes a reference, not a copy of the functions.
    std::shared_ptr<const DeviceEvents> events_ = std::make_shared<const DeviceEvents>();
    std::vector<std::shared_ptr<ControlChannelHandler>> handlers_;
    std::vector<std::shared_ptr<DataPlane>> planes_;
    FaultPlan faults_;
    bool gone_ = false;
    bool suspended_ = false;
    bool refuseResume_ = false;
    bool wakeArmed_ = false;
    bool wakeSignalled_ = false;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::map<uint8_t, EndpointState> endpoints_;
    std::map<uint16_t, LineState> lines_;
    std::map<uint16_t, std::deque<std::vector<uint8_t>>> responses_;
    std::map<uint16_t, std::deque<std::vector<uint8_t>>> held_;
    std::map<uint16_t, std::deque<std::vector<uint8_t>>> commands_;
    std::deque<OutTransfer> outLog_;
    std::deque<SetupPacket> controlLog_;
    std::array<bool, 3> features_ = {false, false, false};
    bool serialVendorFeature_ = false;
    bool trailer_ = false;
    DeviceCounters counters_;
};

} // namespace sim::modem
