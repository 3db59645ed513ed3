// The modem's USB device model: control endpoint, encapsulated channels, IN packet queues, OUT
// delimiting, power and removal, fault injection.
#include "sim/modem/usbdevice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/modem/cdc.h"

namespace sim::modem
{

namespace
{

// The three limits bound the diagnostic logs so a long simulation cannot grow them without end.
// The command limit applies per interface, because commands_ holds a separate log for each
// interface number.
constexpr size_t kOutLogLimit = 4096;
constexpr size_t kControlLogLimit = 4096;
constexpr size_t kCommandLogLimit = 1024;
constexpr uint8_t kStandardRecipientMask = 0x1F;

// Drops from the front, so the newest entries survive. With a limit of 1024, the 1025th push
// evicts the first entry. Callers hold the device mutex, since the log itself has no protection.
template <typename T> void PushBounded(std::deque<T>& log, T value, size_t limit)
{
    log.push_back(std::move(value));
    while (log.size() > limit)
        log.pop_front();
}

// Answers an IN stage with as much as the host asked for. A longer answer is cut and a shorter one
// yields a short count: an 18-byte answer into an 8-byte stage returns 8, into a 64-byte stage 18.
TransferResult CopyIn(std::span<uint8_t> data, std::span<const uint8_t> answer)
{
    size_t n = std::min(data.size(), answer.size());
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n)
        std::memcpy(data.data(), answer.data(), n);
    return TransferResult::Ok(uint32_t(n));
}

} // namespace

// Echoes an uplink message into the bulk IN queue of the function it came from. It runs from Fire
// with the device mutex released, which is what lets it call QueueIn. The bytes are copied into
// the queue there, because data is valid only during this call. A function without a bulk IN pipe
// swallows the message.
void LoopbackDataPlane::OnUplink(UsbDevice& device, size_t function, uint8_t, std::span<const uint8_t> data)
{
    const auto& functions = device.layout().functions;
    if (function < functions.size() && functions[function].bulkIn)
    {
        device.QueueIn(*functions[function].bulkIn, data, zlp_);
    }
}

// Validates before anything is derived from the profile, so an invalid one throws and no device
// exists. The lambda is needed because layout_ and then the device descriptor are built from
// profile_ in the same initializer list and need it already checked.
UsbDevice::UsbDevice(Profile profile)
    : profile_(
          [&]
          {
              std::string problem = ValidateProfile(profile);
              if (!problem.empty())
                  throw std::invalid_argument("modem profile '" + profile.name + "': " + problem);
              return std::move(profile);
          }()),
      layout_(BuildLayout(profile_)), deviceDescriptor_(BuildDeviceDescriptor(profile_, layout_))
{
    handlers_.resize(layout_.functions.size());
    planes_.resize(layout_.functions.size());
    // One loopback instance serves all functions until SetDataPlane replaces it; the function
    // index passed to OnUplink keeps their traffic apart.
    auto loopback = std::make_shared<LoopbackDataPlane>();
    for (auto& plane : planes_)
        plane = loopback;
    // The bare subscript creates a default state for each endpoint address, so const lookups with
    // find see it before any traffic has passed.
    for (const EndpointLayout& e : layout_.endpoints)
        endpoints_[e.address];
}

UsbDevice::~UsbDevice() = default;

// ---- Wiring.

void UsbDevice::SetEvents(DeviceEvents events)
{
    // The callbacks are published as an immutable shared snapshot. Fire copies the pointer under
    // the lock and calls through it afterwards, so replacing the events cannot destroy a callback
    // that is running. The old set may still be called briefly after this returns.
    auto shared = std::make_shared<const DeviceEvents>(std::move(events));
    std::lock_guard lock(mutex_);
    events_ = std::move(shared);
}

// A null handler is allowed: commands are then still logged and acknowledged, but produce no
// replies. An index beyond the layout is ignored.
void UsbDevice::SetControlHandler(size_t function, std::shared_ptr<ControlChannelHandler> handler)
{
    std::lock_guard lock(mutex_);
    if (function < handlers_.size())
        handlers_[function] = std::move(handler);
}

// With a null plane, completed OUT messages are counted and then discarded, since Fire checks the
// pointer. A message already handed to Fire keeps its own reference to the old plane.
void UsbDevice::SetDataPlane(size_t function, std::shared_ptr<DataPlane> plane)
{
    std::lock_guard lock(mutex_);
    if (function < planes_.size())
        planes_[function] = std::move(plane);
}

// Delivers what a locked section collected in its Deferred. It must be called after mutex_ is
// released, because handlers, planes and event callbacks may call back into the device and Fire
// itself takes the lock. Handlers and planes run first, then removal, wake and finally endpoint
// readiness.
void UsbDevice::Fire(Deferred& d)
{
    for (auto& [handler, interfaceNumber] : d.dtrDropped)
        handler->OnDtrDropped(interfaceNumber);
    if (d.uplink && d.uplink->plane)
    {
        Uplink& u = *d.uplink;
        // The gathered buffer is used when the message spanned several writes, otherwise the
        // caller's own span. That span is borrowed, so the plane has to be called before WriteOut
        // returns.
        u.plane->OnUplink(*this, u.function, u.endpoint,
                          u.gathered.empty() ? u.data : std::span<const uint8_t>(u.gathered));
    }
    // Returning here spares the second lock when there is no event to report, as on a plain
    // control request or OUT transfer.
    if (d.ready.empty() && !d.wake && !d.removed)
        return;
    std::shared_ptr<const DeviceEvents> shared;
    {
        std::lock_guard lock(mutex_);
        shared = events_;
    }
    const DeviceEvents& events = *shared;
    if (d.removed && events.removed)
        events.removed();
    if (d.wake && events.remoteWake)
        events.remoteWake();
    if (events.endpointReady)
    {
        for (uint8_t ep : d.ready)
            events.endpointReady(ep);
    }
}

// ---- Control transfers.

TransferResult UsbDevice::StallLocked()
{
    ++counters_.stalls;
    return TransferResult::Done(USBD_STATUS_STALL_PID);
}

// Turns a matched fault rule into a result. The caller passes an endpoint in halt for pipe
// transfers and nullopt for control requests, so a stalled pipe stays halted until it is reset
// while a stalled control request affects just that request.
TransferResult UsbDevice::ApplyFaultLocked(FaultAction action, USBD_STATUS status,
                                           std::optional<uint8_t> halt, Deferred& d)
{
    switch (action)
    {
    case FaultAction::Stall:
        if (halt)
            endpoints_[*halt].halted = true;
        return StallLocked();
    case FaultAction::Fail:
        return TransferResult::Done(status);
    case FaultAction::Never:
        return TransferResult::Never();
    case FaultAction::Unplug:
        // Removal is only recorded here; the removed callback runs when the caller reaches Fire
        // with the lock released.
        UnplugLocked(d);
        return TransferResult::Done(USBD_STATUS_DEVICE_GONE);
    }
    return TransferResult::Done(status);
}

// Handles a setup packet in two phases. Under the lock it is logged, matched against fault rules
// and dispatched by type; the handler for an encapsulated command then runs unlocked, and its
// replies are queued under a second lock. The returned result is settled in the first phase, so
// faults on the replies do not change it.
TransferResult UsbDevice::Control(const SetupPacket& setup, std::span<uint8_t> data)
{
    Deferred d;
    TransferResult result;
    std::shared_ptr<ControlChannelHandler> handler;
    std::vector<uint8_t> command;
    {
        std::lock_guard lock(mutex_);
        if (gone_)
            return TransferResult::Done(USBD_STATUS_DEVICE_GONE);
        // A suspended device answers nothing, so the request is neither counted nor logged. Resume
        // reports endpoint 0 as ready, which tells the host side it can try again.
        if (suspended_)
            return TransferResult::Nak();
        ++counters_.controlRequests;
        PushBounded(controlLog_, setup, kControlLogLimit);
        // The data stage is the smaller of the length in the setup packet and the buffer supplied.
        // With length 255 and an 18-byte buffer, the handlers below see 18 bytes.
        const std::span<uint8_t> stage = data.first(std::min<size_t>(setup.length, data.size()));
        // Faults are checked after logging and before dispatch, so a faulted request shows up in
        // ControlLog but has no other effect on the device: a faulted command never reaches the
        // handler.
        if (auto fault = faults_.OnControl(setup))
        {
            result = ApplyFaultLocked(fault->action, fault->status, std::nullopt, d);
        }
        else if (setup.Type() == BMREQUEST_STANDARD)
        {
            result = StandardLocked(setup, stage, d);
        }
        else if (setup.Type() == BMREQUEST_CLASS && setup.Recipient() == BMREQUEST_TO_INTERFACE &&
                 setup.request == cdc::SendEncapsulatedCommand && !setup.In())
        {
            if (configuration_ == 0 || !InterfaceKnownLocked(setup.index))
            {
                result = StallLocked();
            }
            else
            {
                ++counters_.commands;
                // The command is copied because the handler runs after the lock is dropped, and
                // the log needs its own copy as well.
                command.assign(stage.begin(), stage.end());
                PushBounded(commands_[setup.index], command, kCommandLogLimit);
                auto function = layout_.FunctionOfInterface(setup.index);
                // Taking a shared reference keeps the handler alive even if SetControlHandler
                // replaces it before the call below.
                if (function)
                    handler = handlers_[*function];
                result = TransferResult::Ok(uint32_t(stage.size()));
            }
        }
        else if (setup.Type() == BMREQUEST_CLASS)
        {
            result = ClassLocked(setup, stage, d);
        }
        else if (setup.Type() == BMREQUEST_VENDOR)
        {
            result = VendorLocked(setup, stage);
        }
        else
        {
            result = StallLocked();
        }
    }
    if (handler)
    {
        std::vector<std::vector<uint8_t>> replies;
        handler->OnEncapsulatedCommand(setup.index, command, replies);
        // The state may have changed while the handler ran. If the device was unplugged meanwhile,
        // QueueResponseLocked discards the replies.
        std::lock_guard lock(mutex_);
        for (auto& reply : replies)
            QueueResponseLocked(setup.index, std::move(reply), d);
    }
    Fire(d);
    return result;
}

// Serves the standard requests; the caller holds mutex_. A request that is unsupported or has the
// wrong direction or recipient ends in a counted stall. Requests that can make a pipe usable again
// note it in d instead of calling out.
TransferResult UsbDevice::StandardLocked(const SetupPacket& s, std::span<uint8_t> data, Deferred& d)
{
    const uint8_t recipient = s.requestType & kStandardRecipientMask;
    switch (s.request)
    {
    case USB_REQUEST_GET_DESCRIPTOR:
    {
        if (!s.In())
            return StallLocked();
        const uint8_t type = uint8_t(s.value >> 8);
        const uint8_t index = uint8_t(s.value);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE)
            return CopyIn(data, deviceDescriptor_);
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE)
        {
            // Descriptor indexes count from zero while configuration values count from one. With
            // two configurations, indexes 0 and 1 are valid here, and SET_CONFIGURATION below
            // accepts 0 to 2, where 0 means unconfigured.
            if (index >= profile_.device.configurations)
                return StallLocked();
            return CopyIn(data, BuildConfigurationDescriptor(profile_, layout_, index, data.size()));
        }
        if (type == USB_STRING_DESCRIPTOR_TYPE)
        {
            auto string = BuildStringDescriptor(layout_, index);
            if (!string)
                return StallLocked();
            return CopyIn(data, *string);
        }
        // The qualifier describes how a high-speed capable device would look at the other speed,
        // so it is answered just for a high-speed profile of USB 2.0 or later; other profiles
        // stall the request.
        if (type == USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE && profile_.device.bcdUsb >= 0x0200 &&
            profile_.device.speed == UsbSpeed::High)
        {
            const uint16_t bcd = profile_.device.bcdUsb;
            const uint8_t qualifier[10] = {10,
                                           USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE,
                                           uint8_t(bcd),
                                           uint8_t(bcd >> 8),
                                           0,
                                           0,
                                           0,
                                           64,
                                           profile_.device.configurations,
                                           0};
            return CopyIn(data, qualifier);
        }
        return StallLocked();
    }
    case USB_REQUEST_GET_CONFIGURATION:
    {
        const uint8_t value = configuration_;
        return CopyIn(data, std::span<const uint8_t>(&value, 1));
    }
    case USB_REQUEST_SET_CONFIGURATION:
        if (s.value > profile_.device.configurations)
            return StallLocked();
        // Selecting the configuration that is already active is not a no-op: it also resets
        // alternates and flushes the queues.
        ConfigureLocked(uint8_t(s.value));
        return TransferResult::Ok(0);
    case USB_REQUEST_SET_ADDRESS:
        return TransferResult::Ok(0);
    case USB_REQUEST_GET_STATUS:
    {
        uint8_t status[2] = {0, 0};
        if (recipient == BMREQUEST_TO_DEVICE)
        {
            if (profile_.device.selfPowered)
                status[0] |= USB_GETSTATUS_SELF_POWERED;
            if (wakeArmed_)
                status[0] |= USB_GETSTATUS_REMOTE_WAKEUP_ENABLED;
        }
        else if (recipient == BMREQUEST_TO_INTERFACE)
        {
            if (!InterfaceKnownLocked(s.index))
                return StallLocked();
        }
        else if (recipient == BMREQUEST_TO_ENDPOINT)
        {
            const uint8_t ep = uint8_t(s.index);
            // Endpoint 0 is accepted in any state and reports no halt. Other endpoints must belong
            // to the active configuration and the current alternate setting.
            if (ep != 0 && !ActiveEndpointLocked(ep))
                return StallLocked();
            if (ep != 0 && endpoints_[ep].halted)
                status[0] = 1;
        }
        else
        {
            return StallLocked();
        }
        return CopyIn(data, status);
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
    {
        const bool set = s.request == USB_REQUEST_SET_FEATURE;
        if (recipient == BMREQUEST_TO_DEVICE && s.value == USB_FEATURE_REMOTE_WAKEUP)
        {
            if (set && !profile_.device.remoteWakeup)
                return StallLocked();
            // Clears are counted even when wake was not armed, so the counter shows what the host
            // sent rather than state changes.
            if (!set)
                ++counters_.remoteWakeupClears;
            wakeArmed_ = set;
            return TransferResult::Ok(0);
        }
        if (recipient == BMREQUEST_TO_ENDPOINT && s.value == USB_FEATURE_ENDPOINT_STALL)
        {
            const uint8_t ep = uint8_t(s.index);
            // Halting or clearing the control endpoint succeeds without effect, because no halt
            // state is kept for it.
            if (ep == 0)
                return TransferResult::Ok(0);
            if (!ActiveEndpointLocked(ep))
                return StallLocked();
            if (set)
            {
                endpoints_[ep].halted = true;
                return TransferResult::Ok(0);
            }
            // Clearing a halt goes through the same path as ResetPipe, so injected reset failures
            // apply to both. On failure the endpoint stays halted and is not announced as ready.
            const USBD_STATUS status = ResetEndpointLocked(ep);
            if (!USBD_SUCCESS(status))
                return TransferResult::Done(status);
            d.ready.push_back(ep);
            return TransferResult::Ok(0);
        }
        return StallLocked();
    }
    case USB_REQUEST_GET_INTERFACE:
    {
        // The range check comes before the cast to uint8_t, since index 0x100 would otherwise
        // alias interface 0. Alternate 0 stands for the interface existing at all.
        if (configuration_ == 0 || s.index > 0xFF || !layout_.HasInterface(s.index, 0))
            return StallLocked();
        const uint8_t alternate = alternates_[uint8_t(s.index)];
        return CopyIn(data, std::span<const uint8_t>(&alternate, 1));
    }
    case USB_REQUEST_SET_INTERFACE:
    {
        if (configuration_ == 0 || s.index > 0xFF || s.value > 0xFF ||
            !layout_.HasInterface(s.index, uint8_t(s.value)))
        {
            return StallLocked();
        }
        alternates_[uint8_t(s.index)] = uint8_t(s.value);
        // Changing the alternate clears halts and drops half-gathered OUT messages on the
        // interface's endpoints, so bytes sent before the switch cannot be joined to those sent
        // after it. Queued IN transfers are kept. This happens even if the same alternate is
        // selected again.
        for (const EndpointLayout& e : layout_.endpoints)
        {
            if (e.interfaceNumber == s.index)
            {
                EndpointState& st = endpoints_[e.address];
                st.halted = false;
                st.uplink.clear();
            }
        }
        return TransferResult::Ok(0);
    }
    default:
        return StallLocked();
    }
}

// Serves the CDC requests other than sending a command, which Control handles itself because it
// needs a handler call. The caller holds mutex_. Line settings live in lines_, keyed by interface,
// and are not cleared by a configuration change.
TransferResult UsbDevice::ClassLocked(const SetupPacket& s, std::span<uint8_t> data, Deferred& d)
{
    if (s.Recipient() != BMREQUEST_TO_INTERFACE || configuration_ == 0 || !InterfaceKnownLocked(s.index))
    {
        return StallLocked();
    }
    LineState& line = lines_[s.index];
    switch (s.request)
    {
    case cdc::GetEncapsulatedResponse:
    {
        if (!s.In())
            return StallLocked();
        auto& queue = responses_[s.index];
        if (queue.empty())
        {
            // An empty queue gives a successful zero-length answer, not a stall. Extra
            // notifications from AnnounceResponses lead here, and the counter makes such fetches
            // visible.
            ++counters_.emptyFetches;
            return TransferResult::Ok(0);
        }
        // The message leaves the queue before it is copied, so a host buffer that is too small
        // loses the tail: a 100-byte reply fetched into 64 bytes cannot be continued by a second
        // fetch.
        std::vector<uint8_t> message = std::move(queue.front());
        queue.pop_front();
        ++counters_.responsesFetched;
        return CopyIn(data, message);
    }
    case cdc::SetLineCoding:
        // A block shorter than the line coding is refused before anything is changed, so the
        // stored coding is never partly overwritten. Extra bytes are accepted and ignored.
        if (s.In() || data.size() < cdc::kLineCodingSize)
            return StallLocked();
        std::copy_n(data.begin(), cdc::kLineCodingSize, line.lineCoding.begin());
        ++line.lineCodingRequests;
        return TransferResult::Ok(uint32_t(data.size()));
    case cdc::GetLineCoding:
        if (!s.In())
            return StallLocked();
        return CopyIn(data, line.lineCoding);
    case cdc::SetControlLineState:
    {
        if (s.In())
            return StallLocked();
        const bool dtr = (s.value & cdc::kLineStateDtr) != 0;
        // Only a real DTR edge triggers the steps below; repeating the same value just updates RTS
        // and the request count.
        const bool changed = dtr != line.dtr;
        line.dtr = dtr;
        line.rts = (s.value & cdc::kLineStateRts) != 0;
        ++line.lineStateRequests;
        auto function = layout_.FunctionOfInterface(s.index);
        // The handler is told about the drop from Fire, after the lock is released. The shared
        // pointer stored in d keeps it alive until then.
        if (changed && !dtr && function && *function < handlers_.size() && handlers_[*function])
            d.dtrDropped.emplace_back(handlers_[*function], s.index);
        // A profile can make the modem mirror DTR: raising it reports DCD and DSR as set, dropping
        // it reports both clear. The lookup relies on profile functions and layout functions
        // sharing the same order.
        if (changed && function && profile_.functions[*function].reflectDtr)
        {
            const uint16_t bits = dtr ? (cdc::kSerialStateDcd | cdc::kSerialStateDsr) : 0;
            line.serialState = bits;
            const uint8_t payload[2] = {uint8_t(bits), uint8_t(bits >> 8)};
            QueueNotificationLocked(s.index, cdc::SerialState, 0, payload, d);
        }
        return TransferResult::Ok(0);
    }
    case cdc::SendBreak:
        if (s.In())
            return StallLocked();
        line.lastBreak = s.value;
        ++line.breakRequests;
        return TransferResult::Ok(0);
    case cdc::SetCommFeature:
        if (s.In() || s.value != cdc::kFeatureAbstractState || data.size() < 2)
            return StallLocked();
        // The value arrives low byte first, so the bytes 02 00 store 2. Bytes beyond the second
        // are ignored.
        line.abstractState = uint16_t(data[0] | data[1] << 8);
        ++line.commFeatureRequests;
        return TransferResult::Ok(uint32_t(data.size()));
    case cdc::GetCommFeature:
    {
        if (!s.In() || s.value != cdc::kFeatureAbstractState)
            return StallLocked();
        // A feature that was never set, or has been cleared, reads as 0. LineStateOf can still
        // tell it from an explicit 0, since the optional is then empty.
        const uint16_t v = line.abstractState.value_or(0);
        const uint8_t answer[2] = {uint8_t(v), uint8_t(v >> 8)};
        return CopyIn(data, answer);
    }
    case cdc::ClearCommFeature:
        if (s.In() || s.value != cdc::kFeatureAbstractState)
            return StallLocked();
        line.abstractState.reset();
        return TransferResult::Ok(0);
    default:
        return StallLocked();
    }
}

// Serves the vendor queries and switches; the caller holds mutex_. They are all IN requests, and
// they change state as a side effect of being read, so asking about a feature is also what turns
// it on or off.
TransferResult UsbDevice::VendorLocked(const SetupPacket& s, std::span<uint8_t> data)
{
    if (!s.In() || (s.Recipient() != BMREQUEST_TO_DEVICE && s.Recipient() != BMREQUEST_TO_INTERFACE))
    {
        return StallLocked();
    }
    switch (s.request)
    {
    case cdc::QueryFeature0:
    case cdc::QueryFeatures12:
    {
        const bool first = s.request == cdc::QueryFeature0;
        const uint8_t answer = profile_.vendor.featureAnswer[first ? 0 : 1];
        if (first)
        {
            // Only an answer of exactly 1 enables the feature. Any other profile value is still
            // returned to the host but leaves the feature off.
            features_[0] = answer == 1;
        }
        else
        {
            // One request covers features 1 and 2, so they share a single answer and are always
            // switched together.
            features_[1] = features_[2] = answer == 1;
        }
        return CopyIn(data, std::span<const uint8_t>(&answer, 1));
    }
    case cdc::QueryTrailer:
    {
        const uint8_t answer = profile_.vendor.trailerAnswer;
        trailer_ = answer == 1;
        return CopyIn(data, std::span<const uint8_t>(&answer, 1));
    }
    case cdc::VendorFeatureOn:
    case cdc::VendorFeatureOff:
    {
        const std::vector<uint8_t>& signature = profile_.vendor.signature;
        TransferResult r = CopyIn(data, signature);
        if (s.request == cdc::VendorFeatureOff)
        {
            // Switching off takes effect however many bytes the host read. Switching on requires
            // that a four-byte signature was delivered in full: a host buffer of 2 bytes returns 2
            // and leaves the state as it was.
            serialVendorFeature_ = false;
        }
        else if (r.length == signature.size() && signature.size() == 4)
        {
            serialVendorFeature_ = true;
        }
        return r;
    }
    default:
        return StallLocked();
    }
}

bool UsbDevice::InterfaceKnownLocked(uint16_t interfaceNumber) const
{
    return layout_.FunctionOfInterface(interfaceNumber).has_value();
}

// Finds an endpoint the host may use now, or null. It needs a nonzero configuration and the
// endpoint's own alternate to be selected; an interface with no entry in alternates_ counts as
// alternate 0. An endpoint that exists only in alternate 1 is therefore unusable until
// SET_INTERFACE selects it.
const EndpointLayout* UsbDevice::ActiveEndpointLocked(uint8_t endpoint) const
{
    if (configuration_ == 0)
        return nullptr;
    const EndpointLayout* e = layout_.FindEndpoint(endpoint);
    if (!e)
        return nullptr;
    auto it = alternates_.find(e->interfaceNumber);
    const uint8_t current = it == alternates_.end() ? 0 : it->second;
    return current == e->alternate ? e : nullptr;
}

// Discards traffic in both directions along with pending and held replies. The held flag and byte
// limit of each endpoint are left alone, so a test's flow control survives reconfiguration.
void UsbDevice::FlushLocked()
{
    for (auto& [address, st] : endpoints_)
    {
        st.halted = false;
        st.in = InQueue{};
        st.uplink.clear();
    }
    responses_.clear();
    held_.clear();
}

void UsbDevice::ConfigureLocked(uint8_t value)
{
    configuration_ = value;
    alternates_.clear();
    FlushLocked();
}

// Removal is final, as nothing in this file clears gone_. The early return means the removed event
// is raised once, however often Unplug or an unplug fault occurs.
void UsbDevice::UnplugLocked(Deferred& d)
{
    if (gone_)
        return;
    gone_ = true;
    FlushLocked();
    d.removed = true;
}

// ---- Endpoints.

TransferResult UsbDevice::ReadIn(uint8_t endpoint, std::span<uint8_t> buffer)
{
    Deferred d;
    TransferResult result;
    {
        std::lock_guard lock(mutex_);
        if (gone_)
            return TransferResult::Done(USBD_STATUS_DEVICE_GONE);
        if (suspended_)
            return TransferResult::Nak();
        const EndpointLayout* e = ActiveEndpointLocked(endpoint);
        if (!e || !e->in())
            return StallLocked();
        EndpointState& st = endpoints_[endpoint];
        if (st.halted)
            return StallLocked();
        if (auto fault = faults_.OnEndpoint(endpoint, !st.in.transfers.empty()))
        {
            result = ApplyFaultLocked(fault->action, fault->status, endpoint, d);
        }
        else if (st.held)
        {
            // A held endpoint keeps its queued data and looks merely idle until ReleaseEndpoint.
            result = TransferResult::Nak();
        }
        else
        {
            const size_t mps = e->maxPacketSize;
            InQueue& q = st.in;
            size_t n = 0;
            bool done = false;
            USBD_STATUS status = USBD_STATUS_SUCCESS;
            // With 64-byte packets, a 100-byte entry goes out as 64 and 36, and the short second
            // packet completes the read. A 128-byte entry without a zero-length packet does not
            // complete it: a following 10-byte entry joins the same read, giving 138 bytes if the
            // buffer has room.
            while (!done)
            {
                if (q.transfers.empty())
                    break;
                std::vector<uint8_t>& front = q.transfers.front();
                const size_t remaining = front.size() - q.offset;
                if (remaining == 0)
                { // a zero-length packet ends the transfer
                    q.transfers.pop_front();
                    q.offset = 0;
                    done = true;
                    break;
                }
                const size_t packet = std::min(mps, remaining);
                const size_t space = buffer.size() - n;
                const size_t take = std::min(packet, space);
                if (take)
                    std::memcpy(buffer.data() + n, front.data() + q.offset, take);
                n += take;
                // The whole packet is consumed even when only part of it was copied. With 64-byte
                // packets and a 100-byte buffer, a 128-byte entry delivers 64 and then 36 bytes;
                // the other 28 are lost and the read ends as an overrun.
                q.offset += packet;
                q.bytes -= packet;
                if (q.offset == front.size())
                {
                    // The entry is popped when its last byte is sent, which keeps q.offset valid
                    // for the next one. The packet length then decides completion, since a
                    // full-size last packet does not mark an end.
                    q.transfers.pop_front();
                    q.offset = 0;
                    if (packet < mps)
                        done = true;
                }
                if (packet > space)
                { // the packet does not fit: the host sees babble
                    status = USBD_STATUS_DATA_OVERRUN;
                    done = true;
                }
                if (n == buffer.size())
                    done = true;
            }
            if (done)
            {
                ++counters_.inTransfers;
                result = TransferResult::Done(status, uint32_t(n));
            }
            else
            {
                // Bytes already copied have left the queue, so the count must accompany the NAK or
                // the host would miss them.
                result = TransferResult::Nak(uint32_t(n));
            }
        }
    }
    Fire(d);
    return result;
}

// Takes one host OUT write and rebuilds message boundaries from packet sizes. A message ends with
// a short packet or a zero-length write, so writes of 64 and 10 bytes on a 64-byte pipe form one
// 74-byte message. The finished message is handed to the plane by Fire.
TransferResult UsbDevice::WriteOut(uint8_t endpoint, std::span<const uint8_t> data)
{
    Deferred d;
    TransferResult result;
    {
        std::lock_guard lock(mutex_);
        if (gone_)
            return TransferResult::Done(USBD_STATUS_DEVICE_GONE);
        if (suspended_)
            return TransferResult::Nak();
        const EndpointLayout* e = ActiveEndpointLocked(endpoint);
        if (!e || e->in())
            return StallLocked();
        EndpointState& st = endpoints_[endpoint];
        if (st.halted)
            return StallLocked();
        if (auto fault = faults_.OnEndpoint(endpoint, true))
        {
            result = ApplyFaultLocked(fault->action, fault->status, endpoint, d);
        }
        else if (st.held || (st.limit && *st.limit == 0))
        {
            result = TransferResult::Nak(); // a ZLP is refused too
        }
        else
        {
            const size_t mps = e->maxPacketSize;
            size_t accepted = data.size();
            // A limit that cuts a write is rounded down to whole packets, because a packet cannot
            // be half accepted. With a limit of 100 and 64-byte packets, a 200-byte write accepts
            // 64, leaves a limit of 36 and returns a NAK with 64.
            if (st.limit && *st.limit < accepted)
                accepted = *st.limit / mps * mps;
            if (st.limit)
                *st.limit -= uint32_t(std::min<size_t>(accepted, *st.limit));
            const bool complete = accepted == data.size();
            PushBounded(outLog_, OutTransfer{endpoint, uint32_t(accepted), complete}, kOutLogLimit);
            ++counters_.outTransfers;
            bool ended = false;
            // A zero-length write ends a message whose size is a multiple of the packet size: 128
            // bytes followed by an empty write deliver 128 bytes. On its own it is counted but
            // forms no message.
            if (data.empty())
            {
                ++counters_.zeroLengthOut;
                // A partly accepted write cannot end a message, which is why the short-packet test
                // below also asks for completeness.
                ended = true;
            }
            else if (complete && data.size() % mps != 0)
            {
                ended = true; // the last packet was short
            }
            // A transfer that ends in this call goes to the plane from the caller's buffer; one
            // that runs on over several calls is gathered here.
            const bool whole = ended && st.uplink.empty();
            if (!whole)
                st.uplink.insert(st.uplink.end(), data.begin(), data.begin() + accepted);
            // For a message gathered over several calls, the current bytes have already been
            // appended above, so the gathered buffer alone tells whether there is something to
            // deliver.
            if (ended && (whole ? accepted != 0 : !st.uplink.empty()))
            {
                ++counters_.uplinkMessages;
                Uplink& u = d.uplink.emplace();
                u.function = e->function;
                u.endpoint = endpoint;
                if (e->function < planes_.size())
                    u.plane = planes_[e->function];
                if (whole)
                    u.data = data.first(accepted);
                else
                    u.gathered = std::move(st.uplink);
                // A moved-from vector has no guaranteed content, so it is cleared explicitly
                // before the next message begins.
                st.uplink.clear();
            }
            result =
                complete ? TransferResult::Ok(uint32_t(accepted)) : TransferResult::Nak(uint32_t(accepted));
        }
    }
    Fire(d);
    return result;
}

// The attempt is counted before the fault check, so failed resets show up in the counters too. An
// injected failure leaves the halt in place. The queue and any gathered OUT bytes are not touched.
USBD_STATUS UsbDevice::ResetEndpointLocked(uint8_t endpoint)
{
    ++counters_.pipeResets;
    if (auto failure = faults_.OnReset(endpoint))
        return *failure;
    endpoints_[endpoint].halted = false;
    return USBD_STATUS_SUCCESS;
}

// The host-side reset, without a setup packet. A successful reset announces the endpoint, since
// data queued while it was halted may be waiting.
USBD_STATUS UsbDevice::ResetPipe(uint8_t endpoint)
{
    Deferred d;
    USBD_STATUS status;
    {
        std::lock_guard lock(mutex_);
        if (gone_)
            return USBD_STATUS_DEVICE_GONE;
        if (!ActiveEndpointLocked(endpoint))
            return USBD_STATUS_STALL_PID;
        status = ResetEndpointLocked(endpoint);
        if (USBD_SUCCESS(status))
            d.ready.push_back(endpoint);
    }
    Fire(d);
    return status;
}

void UsbDevice::QueueInLocked(uint8_t endpoint, std::span<const uint8_t> data, ZlpPolicy zlp, Deferred& d)
{
    QueueInLocked(endpoint, std::vector<uint8_t>(data.begin(), data.end()), zlp, d);
}

// Appends one transfer to an IN queue; the other queueing paths end here. It needs no active
// configuration, but a later SET_CONFIGURATION flushes what was queued. Unknown or OUT endpoints
// and a removed device drop the data silently. An empty vector is kept and acts as a zero-length
// packet.
void UsbDevice::QueueInLocked(uint8_t endpoint, std::vector<uint8_t>&& data, ZlpPolicy zlp, Deferred& d)
{
    if (gone_)
        return;
    const EndpointLayout* e = layout_.FindEndpoint(endpoint);
    if (!e || !e->in())
        return;
    InQueue& q = endpoints_[endpoint].in;
    const size_t size = data.size();
    q.transfers.push_back(std::move(data));
    q.bytes += size;
    // When the last packet is full, the host cannot see where the transfer ends, so Auto adds an
    // empty entry. On a 64-byte pipe 128 bytes get one and 100 bytes do not.
    if (size != 0 && zlp == ZlpPolicy::Auto && size % e->maxPacketSize == 0)
        q.transfers.emplace_back();
    // Consecutive transfers to one endpoint yield a single ready event, so a batch does not flood
    // the host side.
    if (d.ready.empty() || d.ready.back() != endpoint)
        d.ready.push_back(endpoint);
    // Data queued during suspend stays queued, and its arrival is what raises the remote wake.
    WakeIfArmedLocked(d);
}

void UsbDevice::QueueIn(uint8_t endpoint, std::span<const uint8_t> data, ZlpPolicy zlp)
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        QueueInLocked(endpoint, data, zlp, d);
    }
    Fire(d);
}

// Queues the batch under one lock, so another thread's data cannot land between its transfers, and
// fires the events once at the end. Transfers beyond the end of zlps use Auto.
void UsbDevice::QueueIn(uint8_t endpoint, std::vector<std::vector<uint8_t>> transfers, std::span<const ZlpPolicy> zlps)
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < transfers.size(); ++i)
            QueueInLocked(endpoint, std::move(transfers[i]), i < zlps.size() ? zlps[i] : ZlpPolicy::Auto, d);
    }
    Fire(d);
}

size_t UsbDevice::QueuedInBytes(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.in.bytes;
}

// ---- Notifications and the encapsulated channel.

std::optional<uint8_t> UsbDevice::NotificationEndpointLocked(uint16_t interfaceNumber) const
{
    // The interface's own function carries it; a network function without an interrupt pipe
    // borrows the first one another network function has.
    std::optional<uint8_t> endpoint;
    const auto function = layout_.FunctionOfInterface(interfaceNumber);
    if (function)
        endpoint = layout_.functions[*function].interruptIn;
    if (!endpoint && function && layout_.functions[*function].role == FunctionRole::Network)
    {
        for (const FunctionLayout& f : layout_.functions)
        {
            if (f.role == FunctionRole::Network && f.interruptIn)
            {
                endpoint = f.interruptIn;
                break;
            }
        }
    }
    return endpoint;
}

// Returns whether the notification was queued. Without an interrupt endpoint it is counted as
// lost, so a caller can tell a missing pipe from a host that has not read yet.
bool UsbDevice::QueueRawNotificationLocked(uint16_t interfaceNumber, std::span<const uint8_t> bytes, Deferred& d)
{
    if (gone_)
        return false;
    const std::optional<uint8_t> endpoint = NotificationEndpointLocked(interfaceNumber);
    if (!endpoint)
    {
        ++counters_.notificationsLost;
        return false;
    }
    ++counters_.notifications;
    // No zero-length packet is added, even when a notification exactly fills the endpoint's
    // packet.
    QueueInLocked(*endpoint, bytes, ZlpPolicy::None, d);
    return true;
}

// Builds the eight-byte CDC header, with multi-byte fields low byte first, followed by the
// payload. Sending a two-byte serial state for interface 3 gives 10 bytes, with 03 00 as the
// interface and 02 00 as the length.
bool UsbDevice::QueueNotificationLocked(uint16_t interfaceNumber, uint8_t notification, uint16_t value,
                                        std::span<const uint8_t> data, Deferred& d)
{
    std::vector<uint8_t> bytes = {cdc::kNotificationRequestType,
                                  notification,
                                  uint8_t(value),
                                  uint8_t(value >> 8),
                                  uint8_t(interfaceNumber),
                                  uint8_t(interfaceNumber >> 8),
                                  uint8_t(data.size()),
                                  uint8_t(data.size() >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return QueueRawNotificationLocked(interfaceNumber, bytes, d);
}

bool UsbDevice::QueueNotification(uint16_t interfaceNumber, uint8_t notification, uint16_t value,
                                  std::span<const uint8_t> data)
{
    Deferred d;
    bool queued;
    {
        std::lock_guard lock(mutex_);
        queued = QueueNotificationLocked(interfaceNumber, notification, value, data, d);
    }
    Fire(d);
    return queued;
}

bool UsbDevice::QueueRawNotification(uint16_t interfaceNumber, std::span<const uint8_t> bytes)
{
    Deferred d;
    bool queued;
    {
        std::lock_guard lock(mutex_);
        queued = QueueRawNotificationLocked(interfaceNumber, bytes, d);
    }
    Fire(d);
    return queued;
}

bool UsbDevice::NotifyNetworkConnection(uint16_t interfaceNumber, bool connected)
{
    return QueueNotification(interfaceNumber, cdc::NetworkConnection, connected ? 1 : 0);
}

// Both speeds are sent low byte first, downlink before uplink. For example, 100000000 bps is
// 0x05F5E100 and goes out as 00 E1 F5 05.
bool UsbDevice::NotifyConnectionSpeed(uint16_t interfaceNumber, uint32_t downlinkBps, uint32_t uplinkBps)
{
    const uint8_t data[cdc::kConnectionSpeedDataSize] = {
        uint8_t(downlinkBps),       uint8_t(downlinkBps >> 8), uint8_t(downlinkBps >> 16),
        uint8_t(downlinkBps >> 24), uint8_t(uplinkBps),        uint8_t(uplinkBps >> 8),
        uint8_t(uplinkBps >> 16),   uint8_t(uplinkBps >> 24)};
    return QueueNotification(interfaceNumber, cdc::ConnectionSpeedChange, 0, data);
}

bool UsbDevice::NotifySerialState(uint16_t interfaceNumber, uint16_t bits)
{
    const uint8_t data[cdc::kSerialStateDataSize] = {uint8_t(bits), uint8_t(bits >> 8)};
    {
        std::lock_guard lock(mutex_);
        // Just DCD and DSR are remembered as line state; other bits in the argument go out in the
        // notification without being stored. The lock is released before QueueNotification, which
        // takes it again.
        lines_[interfaceNumber].serialState = bits & (cdc::kSerialStateDcd | cdc::kSerialStateDsr);
    }
    return QueueNotification(interfaceNumber, cdc::SerialState, 0, data);
}

// The reply is stored before its notification is queued, and it stays fetchable even when there is
// no interrupt endpoint to announce it. This path skips the response faults.
void UsbDevice::EnqueueResponseLocked(uint16_t interfaceNumber, std::vector<uint8_t> message, Deferred& d)
{
    responses_[interfaceNumber].push_back(std::move(message));
    ++counters_.responsesQueued;
    QueueNotificationLocked(interfaceNumber, cdc::ResponseAvailable, 0, {}, d);
}

// Applies at most one response fault and then enqueues. Drop and Hold return early, so the host
// gets no notification for them; the other actions fall through to the enqueue at the end.
void UsbDevice::QueueResponseLocked(uint16_t interfaceNumber, std::vector<uint8_t> message, Deferred& d)
{
    if (gone_)
        return;
    auto fault = faults_.OnResponse(interfaceNumber);
    if (!fault)
    {
        EnqueueResponseLocked(interfaceNumber, std::move(message), d);
        return;
    }
    switch (fault->action)
    {
    case ResponseAction::Drop:
        ++counters_.responsesDropped;
        return;
    case ResponseAction::Truncate:
        // Truncation only shortens: a length at or above the message size leaves it unchanged.
        if (message.size() > fault->length)
            message.resize(fault->length);
        break;
    case ResponseAction::Corrupt:
        // The mask flips bits in one byte, so 0x41 with mask 0x01 becomes 0x40. An offset past the
        // end leaves the message intact.
        if (fault->offset < message.size())
            message[fault->offset] ^= fault->mask;
        break;
    case ResponseAction::Duplicate:
        // This copy plus the one enqueued after the switch give two replies and two notifications.
        EnqueueResponseLocked(interfaceNumber, message, d);
        break;
    case ResponseAction::Hold:
        held_[interfaceNumber].push_back(std::move(message));
        return;
    }
    EnqueueResponseLocked(interfaceNumber, std::move(message), d);
}

void UsbDevice::QueueResponse(uint16_t interfaceNumber, std::vector<uint8_t> message)
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        QueueResponseLocked(interfaceNumber, std::move(message), d);
    }
    Fire(d);
}

// Sends notifications without storing replies, which lets a test provoke fetches that find the
// queue empty. Response faults are not consulted.
void UsbDevice::AnnounceResponses(uint16_t interfaceNumber, size_t count)
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < count; ++i)
            QueueNotificationLocked(interfaceNumber, cdc::ResponseAvailable, 0, {}, d);
    }
    Fire(d);
}

size_t UsbDevice::PendingResponses(uint16_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto it = responses_.find(interfaceNumber);
    return it == responses_.end() ? 0 : it->second.size();
}

// Releases held replies in their original order, for one interface or for all when none is given.
// They go straight to EnqueueResponseLocked, because passing them through the fault rules again
// could hold them once more.
void UsbDevice::ReleaseHeldResponses(std::optional<uint16_t> interfaceNumber)
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        for (auto& [number, queue] : held_)
        {
            if (interfaceNumber && *interfaceNumber != number)
                continue;
            while (!queue.empty())
            {
                EnqueueResponseLocked(number, std::move(queue.front()), d);
                queue.pop_front();
            }
        }
    }
    Fire(d);
}

size_t UsbDevice::HeldResponses(uint16_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto it = held_.find(interfaceNumber);
    return it == held_.end() ? 0 : it->second.size();
}

// ---- Power and removal.

void UsbDevice::WakeIfArmedLocked(Deferred& d)
{
    // Needs a suspended device, wake armed and a profile that supports it. wakeSignalled_ limits
    // this to one wake per suspend, so many transfers queued while asleep raise a single event;
    // Resume clears it.
    if (suspended_ && wakeArmed_ && profile_.device.remoteWakeup && !wakeSignalled_)
    {
        wakeSignalled_ = true;
        ++counters_.remoteWakes;
        d.wake = true;
    }
}

void UsbDevice::Suspend()
{
    std::lock_guard lock(mutex_);
    if (!gone_)
        suspended_ = true;
}

// Returns true if the device is awake afterwards, including when it was not suspended. It fails
// for a removed device or while RefuseResume is in force, and then leaves the suspend state
// unchanged.
bool UsbDevice::Resume()
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        if (gone_)
            return false;
        if (!suspended_)
            return true;
        if (refuseResume_)
            return false;
        suspended_ = false;
        wakeSignalled_ = false;
        // Transfers attempted during suspend were answered with NAK, so the control endpoint and
        // the layout's other endpoints are all announced to make the host side retry them.
        d.ready.push_back(0);
        for (const EndpointLayout& e : layout_.endpoints)
            d.ready.push_back(e.address);
    }
    Fire(d);
    return true;
}

// Raises a wake without queueing data, under the same conditions and the same once-per-suspend
// limit.
void UsbDevice::SignalRemoteWake()
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        if (!gone_)
            WakeIfArmedLocked(d);
    }
    Fire(d);
}

void UsbDevice::Unplug()
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        UnplugLocked(d);
    }
    Fire(d);
}

void UsbDevice::ArmRemoteWake(bool armed)
{
    std::lock_guard lock(mutex_);
    // Arming is silently ignored when the profile lacks remote wakeup, whereas the SET_FEATURE
    // request stalls in that case.
    wakeArmed_ = armed && profile_.device.remoteWakeup;
}

bool UsbDevice::IsSuspended() const
{
    std::lock_guard lock(mutex_);
    return suspended_;
}

bool UsbDevice::IsGone() const
{
    std::lock_guard lock(mutex_);
    return gone_;
}

uint8_t UsbDevice::Configuration() const
{
    std::lock_guard lock(mutex_);
    return configuration_;
}

// Empty when the device is unconfigured or the interface does not exist; an interface the host has
// not switched reports 0.
std::optional<uint8_t> UsbDevice::AlternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    if (configuration_ == 0 || !layout_.HasInterface(interfaceNumber, 0))
        return std::nullopt;
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

bool UsbDevice::RemoteWakeArmed() const
{
    std::lock_guard lock(mutex_);
    return wakeArmed_;
}

bool UsbDevice::Halted(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

// ---- Faults.

void UsbDevice::AddFault(const ControlFault& rule)
{
    std::lock_guard lock(mutex_);
    faults_.Add(rule);
}

void UsbDevice::AddFault(const EndpointFault& rule)
{
    std::lock_guard lock(mutex_);
    faults_.Add(rule);
}

void UsbDevice::AddFault(const ResponseFault& rule)
{
    std::lock_guard lock(mutex_);
    faults_.Add(rule);
}

void UsbDevice::FailPipeResets(uint8_t endpoint, uint32_t failures, USBD_STATUS status)
{
    std::lock_guard lock(mutex_);
    faults_.FailResets(endpoint, failures, status);
}

void UsbDevice::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.Clear();
}

// Makes transfers on the endpoint return NAK until ReleaseEndpoint. Unlike a halt, this is not
// cleared by a pipe reset or a configuration change.
void UsbDevice::HoldEndpoint(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    endpoints_[endpoint].held = true;
}

// Sets a byte budget that WriteOut consumes; ReadIn does not look at it. Once it reaches 0,
// further writes get a NAK until a new limit is set or the endpoint is released.
void UsbDevice::LimitEndpoint(uint8_t endpoint, uint32_t bytes)
{
    std::lock_guard lock(mutex_);
    endpoints_[endpoint].limit = bytes;
}

void UsbDevice::ReleaseEndpoint(uint8_t endpoint)
{
    Deferred d;
    {
        std::lock_guard lock(mutex_);
        EndpointState& st = endpoints_[endpoint];
        st.held = false;
        st.limit.reset();
        // Announced even if the endpoint was neither held nor limited, so that a transfer waiting
        // on a NAK is retried.
        d.ready.push_back(endpoint);
    }
    Fire(d);
}

void UsbDevice::RefuseResume(bool refuse)
{
    std::lock_guard lock(mutex_);
    refuseResume_ = refuse;
}

// ---- Observation.

LineState UsbDevice::LineStateOf(uint16_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto it = lines_.find(interfaceNumber);
    return it == lines_.end() ? LineState{} : it->second;
}

std::vector<OutTransfer> UsbDevice::OutLog() const
{
    std::lock_guard lock(mutex_);
    return {outLog_.begin(), outLog_.end()};
}

std::vector<std::vector<uint8_t>> UsbDevice::CommandsOn(uint16_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto it = commands_.find(interfaceNumber);
    if (it == commands_.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<SetupPacket> UsbDevice::ControlLog() const
{
    std::lock_guard lock(mutex_);
    return {controlLog_.begin(), controlLog_.end()};
}

bool UsbDevice::FeatureEnabled(unsigned feature) const
{
    std::lock_guard lock(mutex_);
    // An out-of-range feature number reads as disabled instead of indexing past the array.
    return feature < features_.size() && features_[feature];
}

bool UsbDevice::SerialVendorFeature() const
{
    std::lock_guard lock(mutex_);
    return serialVendorFeature_;
}

bool UsbDevice::TrailerEnabled() const
{
    std::lock_guard lock(mutex_);
    return trailer_;
}

DeviceCounters UsbDevice::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

} // namespace sim::modem
