// The URB engine of one device: what the bottom of a USB device stack does with the requests its
// client sends (configuration selection, control, bulk and interrupt transfers, pipe abort and
// reset), how queued transfers move when the device model is ready, how they end when they are
// cancelled or the device leaves, and the device's idle notification, wait-wake and power.
#include "sim/usb/usbport.h"

#include <usbdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace sim::usb::detail
{

namespace
{

using modem::CapturedUrb;
using modem::CaptureTransfer;
using modem::Outcome;
using modem::SetupPacket;
using modem::TransferResult;
using verifier::Report;
using verifier::Rule;

constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr size_t kDeviceDescriptorSize = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr size_t kConfigurationHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr size_t kInterfaceDescriptorSize = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr size_t kEndpointDescriptorSize = sizeof(USB_ENDPOINT_DESCRIPTOR);
constexpr uint16_t kMaxPacketSizeMask = 0x07FF;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRecipientOther = 3;
// Completions that resubmit from their completion routine nest this deep in the submitter's
// context before the engine hands further completions to the bus thread.
constexpr int kMaxInlineDepth = 8;
thread_local int t_inlineDepth = 0;

// The interrupt endpoints a device reported ready while a submitter's context was asking it at
// once: pumped in that context after the port's lock is released, as the host controller's DPC
// would poll them next, instead of waking the bus thread for each.
struct ReadyEndpoints
{
    const void* port = nullptr;
    std::vector<uint8_t> endpoints;
    // The pump the submission asks of the bus thread, posted once the port's lock is released:
    // the post may wake the thread, whose pass needs that lock first. -1: none.
    int postPump = -1;
};
thread_local ReadyEndpoints* t_readyEndpoints = nullptr;

std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::u16string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), format, a, b, c);
    return Widen(buffer);
}

// The text of a string descriptor (UTF-16LE after the 2-byte header), bounded by bLength and by
// the bytes received.
std::u16string StringFrom(const std::vector<uint8_t>& bytes, size_t received)
{
    std::u16string text;
    if (received < 2)
        return text;
    size_t end = std::min<size_t>(bytes[0], received);
    for (size_t i = 2; i + 1 < end; i += 2)
        text.push_back(char16_t(bytes[i] | bytes[i + 1] << 8));
    return text;
}

struct EndpointFound
{
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacketSize;
    uint8_t interval;
};

struct InterfaceFound
{
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<EndpointFound> endpoints;
};

// The interface (number, alternate) of a configuration descriptor set and the endpoint
// descriptors that follow it up to the next interface or association. Every step is bounded by
// the set's size and each bLength.
std::optional<InterfaceFound> FindInterface(const std::vector<uint8_t>& set, uint8_t number,
                                            uint8_t alternate)
{
    std::optional<InterfaceFound> found;
    for (size_t p = 0; p + 2 <= set.size();)
    {
        const uint8_t length = set[p];
        const uint8_t type = set[p + 1];
        if (length < 2 || p + length > set.size())
            break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)
        {
            if (found)
                break;
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= kInterfaceDescriptorSize &&
                set[p + 2] == number && set[p + 3] == alternate)
            {
                found.emplace();
                memcpy(&found->descriptor, &set[p], kInterfaceDescriptorSize);
            }
        }
        else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= kEndpointDescriptorSize)
        {
            found->endpoints.push_back(
                {set[p + 2], set[p + 3], uint16_t(set[p + 4] | set[p + 5] << 8), set[p + 6]});
        }
        p += length;
    }
    return found;
}

// The bytes of a caller's configuration descriptor: wTotalLength, cut to the pool block holding
// it so a lying wTotalLength cannot make the engine read past the caller's buffer.
std::optional<std::vector<uint8_t>> CopyConfiguration(const USB_CONFIGURATION_DESCRIPTOR* descriptor)
{
    const auto* start = reinterpret_cast<const uint8_t*>(descriptor);
    size_t size = descriptor->wTotalLength;
    if (auto block = pool::FindBlockContaining(start))
    {
        size_t available = static_cast<const uint8_t*>(block->address) + block->size - start;
        size = std::min(size, available);
    }
    if (size < kConfigurationHeaderSize || descriptor->bLength < kConfigurationHeaderSize ||
        descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return std::nullopt;
    return std::vector<uint8_t>(start, start + size);
}

// The smallest URB each function needs; 0 for a function the engine does not serve.
USHORT MinimumUrbLength(USHORT function)
{
    switch (function)
    {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        return FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(struct _URB_CONTROL_TRANSFER);
    default:
        return 0;
    }
}

// The setup packet of a control URB the stack builds itself; nullopt for a function that does
// not describe one. in tells the data stage's direction.
std::optional<SetupPacket> SetupFor(PURB urb, bool* in)
{
    const USHORT function = urb->UrbHeader.Function;
    const auto& c = urb->UrbControlVendorClassRequest;
    const ULONG length = std::min<ULONG>(c.TransferBufferLength, MAXUSHORT);
    auto packet = [&](bool dirIn, uint8_t type, uint8_t recipient, uint8_t request, uint16_t value,
                      uint16_t index, uint16_t wLength)
    {
        *in = dirIn;
        return SetupPacket{uint8_t((dirIn ? kDirectionIn : 0) | type << 5 | recipient), request, value, index,
                           wLength};
    };
    switch (function)
    {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    {
        const auto& d = urb->UrbControlDescriptorRequest;
        const bool get = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                         function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                         function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        uint8_t recipient = BMREQUEST_TO_DEVICE;
        if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
            function == URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE)
            recipient = BMREQUEST_TO_INTERFACE;
        if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT ||
            function == URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT)
            recipient = BMREQUEST_TO_ENDPOINT;
        return packet(
            get, BMREQUEST_STANDARD, recipient, get ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR,
            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId, uint16_t(length));
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    {
        const auto& f = urb->UrbControlFeatureRequest;
        const bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ||
                         function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                         function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT ||
                         function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
        uint8_t recipient = BMREQUEST_TO_DEVICE;
        if (function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
            function == URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE)
            recipient = BMREQUEST_TO_INTERFACE;
        else if (function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT ||
                 function == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT)
            recipient = BMREQUEST_TO_ENDPOINT;
        else if (function == URB_FUNCTION_SET_FEATURE_TO_OTHER ||
                 function == URB_FUNCTION_CLEAR_FEATURE_TO_OTHER)
            recipient = kRecipientOther;
        return packet(false, BMREQUEST_STANDARD, recipient,
                      set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, f.FeatureSelector, f.Index,
                      0);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    {
        const uint8_t recipient = uint8_t(function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
        const uint8_t r = function == URB_FUNCTION_GET_STATUS_FROM_OTHER ? kRecipientOther : recipient;
        return packet(true, BMREQUEST_STANDARD, r, USB_REQUEST_GET_STATUS, 0,
                      urb->UrbControlGetStatusRequest.Index, uint16_t(length));
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    {
        const bool vendor = function <= URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        uint8_t recipient;
        if (function == URB_FUNCTION_VENDOR_OTHER || function == URB_FUNCTION_CLASS_OTHER)
            recipient = kRecipientOther;
        else
            recipient =
                uint8_t((function - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE)));
        SetupPacket s = packet(USBD_TRANSFER_DIRECTION_FLAG(c.TransferFlags) == USBD_TRANSFER_DIRECTION_IN,
                               vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS, recipient, c.Request, c.Value,
                               c.Index, uint16_t(length));
        s.requestType |= c.RequestTypeReservedBits;
        return s;
    }
    case URB_FUNCTION_GET_CONFIGURATION:
        return packet(true, BMREQUEST_STANDARD, BMREQUEST_TO_DEVICE, USB_REQUEST_GET_CONFIGURATION, 0, 0,
                      uint16_t(length));
    case URB_FUNCTION_GET_INTERFACE:
        return packet(true, BMREQUEST_STANDARD, BMREQUEST_TO_INTERFACE, USB_REQUEST_GET_INTERFACE, 0,
                      urb->UrbControlGetInterfaceRequest.Interface, uint16_t(length));
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    {
        const UCHAR* raw = function == URB_FUNCTION_CONTROL_TRANSFER ? urb->UrbControlTransfer.SetupPacket
                                                                     : urb->UrbControlTransferEx.SetupPacket;
        SetupPacket s =
            SetupPacket::FromBytes(std::span<const uint8_t, SetupPacket::kSize>(raw, SetupPacket::kSize));
        *in = s.In();
        return s;
    }
    default:
        return std::nullopt;
    }
}

CaptureTransfer CaptureKind(USBD_PIPE_TYPE type)
{
    switch (type)
    {
    case UsbdPipeTypeControl:
        return CaptureTransfer::Control;
    case UsbdPipeTypeIsochronous:
        return CaptureTransfer::Isochronous;
    case UsbdPipeTypeInterrupt:
        return CaptureTransfer::Interrupt;
    default:
        return CaptureTransfer::Bulk;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records

struct DevicePort::Pipe
{
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maxPacketSize = 0;
    UCHAR interval = 0;
    int interfaceNumber = -1; // -1: the default pipe
    bool valid = true;
    std::deque<Transfer*> queue; // in submission order; the front is the one the device sees
};

struct DevicePort::Transfer
{
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Pipe* pipe = nullptr;
    bool control = false;
    SetupPacket setup{};
    bool in = false;
    ULONG length = 0;
    ULONG moved = 0;
    UCHAR* direct = nullptr;                      // a single buffer
    std::vector<std::pair<UCHAR*, ULONG>> pieces; // an MDL chain, staged through bounce
    std::vector<uint8_t> bounce;
    bool shortOk = true;
    bool never = false;     // the device will not answer it; it waits for a cancel
    bool cancelSet = false; // our cancel routine is (or was) set on the IRP
    bool cancelClaimed = false;
    std::optional<UrbFault> fault; // fails it at completion
    uint64_t id = 0;
    UCHAR* Data() { return direct ? direct : bounce.data(); }
    // Back to a fresh record for another request; the buffers keep what they have allocated.
    void Reset()
    {
        auto keptPieces = std::move(pieces);
        auto keptBounce = std::move(bounce);
        *this = Transfer{};
        keptPieces.clear();
        keptBounce.clear();
        pieces = std::move(keptPieces);
        bounce = std::move(keptBounce);
    }
};

struct DevicePort::Configuration
{
    std::vector<uint8_t> descriptor;
    uint8_t value = 0;
    std::list<std::pair<uint8_t, uint8_t>> interfaces; // (number, alternate); addresses are handles
};

// IRPs to complete once the lock is released, in order; each at DISPATCH_LEVEL. The first few are
// kept in place: a pass of the bus thread mostly completes one transfer or a few, and a list on
// the heap cost an allocation for each pass.
class DevicePort::Completions
{
  public:
    Completions() = default;
    ~Completions() { Run(); }
    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    void Add(PIRP irp)
    {
        if (count_ < kInPlace)
            inPlace_[count_] = irp;
        else
            more_.push_back(irp);
        ++count_;
    }
    // Moves other's items to the end of this list, each group of order.size() of them permuted by
    // order (position i gets the group's item order[i]); a last, shorter group keeps its order.
    void AppendPermuted(Completions& other, const std::vector<uint32_t>& order)
    {
        const size_t k = order.size();
        const size_t n = other.count_;
        size_t base = 0;
        for (; k != 0 && base + k <= n; base += k)
            for (size_t i = 0; i < k; ++i)
                Add(other.At(base + order[i]));
        for (; base < n; ++base)
            Add(other.At(base));
        other.Clear();
    }
    void Run()
    {
        const size_t n = count_;
        if (n == 0)
            return;
        // Taken whole first: a completion routine may submit again, with lists of its own.
        PIRP inPlace[kInPlace];
        std::copy(inPlace_, inPlace_ + std::min(n, kInPlace), inPlace);
        std::vector<PIRP> more = std::move(more_);
        Clear();
        ++t_inlineDepth;
        for (size_t i = 0; i < n; ++i)
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            IoCompleteRequest(i < kInPlace ? inPlace[i] : more[i - kInPlace], IO_NO_INCREMENT);
            KeLowerIrql(old);
        }
        --t_inlineDepth;
    }

  private:
    static constexpr size_t kInPlace = 16;
    PIRP At(size_t i) const { return i < kInPlace ? inPlace_[i] : more_[i - kInPlace]; }
    void Clear()
    {
        count_ = 0;
        more_.clear();
    }
    PIRP inPlace_[kInPlace];
    size_t count_ = 0;
    std::vector<PIRP> more_;
};

// ---------------------------------------------------------------------------------------------
// Status mapping

NTSTATUS NtStatusFor(USBD_STATUS status)
{
    if (USBD_SUCCESS(status))
        return STATUS_SUCCESS;
    switch (status)
    {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INAVLID_PIPE_FLAGS:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// ---------------------------------------------------------------------------------------------
// Enumeration and identity

DevicePort::DevicePort(Host& host, Port number, std::shared_ptr<modem::Modem> modem, PlugOptions options)
    : host_(host), number_(number), modem_(std::move(modem)), options_(std::move(options)),
      control_(std::make_unique<Pipe>())
{
    control_->maxPacketSize = 64;
    pipeHandles_.insert(control_.get());
    KeInitializeEvent(&suspended_, NotificationEvent, FALSE);
    KeInitializeEvent(&idleWorkDone_, NotificationEvent, TRUE);
}

DevicePort::~DevicePort()
{
    modem_->usb().SetEvents({});
    transfers_.forEach([](PIRP, Transfer* t) { delete t; });
}

void DevicePort::Enumerate()
{
    modem::UsbDevice& device = modem_->usb();
    std::weak_ptr<DevicePort> weak = weak_from_this();
    Host* host = &host_;
    modem::DeviceEvents events;
    events.endpointReady = [weak, self = this](uint8_t endpoint)
    {
        if (t_readyEndpoints && t_readyEndpoints->port == self)
        {
            t_readyEndpoints->endpoints.push_back(endpoint);
            return;
        }
        if (auto port = weak.lock())
            port->PostPump(endpoint);
    };
    events.remoteWake = [weak, host]
    {
        host->worker.Post(
            [weak]
            {
                if (auto self = weak.lock())
                    self->RemoteWake();
            });
    };
    events.removed = [weak, host]
    {
        host->worker.Post(
            [weak, host]
            {
                if (auto self = weak.lock())
                {
                    self->Disconnect();
                    host->DeviceLeft(self->number());
                }
            });
    };
    device.SetEvents(std::move(events));

    // What the hub reads before it reports the device: its device descriptor, the first
    // configuration's header and body, its product and serial number strings.
    const modem::DeviceIdentity& profile = modem_->profile().device;
    identity_.vendorId = profile.vendorId;
    identity_.productId = profile.productId;
    identity_.revision = profile.bcdDevice;
    std::vector<uint8_t> dd(kDeviceDescriptorSize);
    TransferResult r = device.Control({0x80, USB_REQUEST_GET_DESCRIPTOR,
                                       USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
                                       uint16_t(dd.size())},
                                      dd);
    const size_t got = r.outcome == Outcome::Done && USBD_SUCCESS(r.status) ? r.length : 0;
    if (got >= kDeviceDescriptorSize)
    {
        identity_.deviceClass = dd[4];
        identity_.deviceSubClass = dd[5];
        identity_.deviceProtocol = dd[6];
        identity_.vendorId = uint16_t(dd[8] | dd[9] << 8);
        identity_.productId = uint16_t(dd[10] | dd[11] << 8);
        identity_.revision = uint16_t(dd[12] | dd[13] << 8);
    }
    auto readString = [&](uint8_t index)
    {
        if (index == 0)
            return std::u16string();
        std::vector<uint8_t> bytes(MAXIMUM_USB_STRING_LENGTH);
        TransferResult s =
            device.Control({0x80, USB_REQUEST_GET_DESCRIPTOR,
                            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_STRING_DESCRIPTOR_TYPE, index),
                            kLanguageEnglishUs, uint16_t(bytes.size())},
                           bytes);
        return s.outcome == Outcome::Done && USBD_SUCCESS(s.status) ? StringFrom(bytes, s.length)
                                                                    : std::u16string();
    };
    if (got >= kDeviceDescriptorSize)
    {
        identity_.product = readString(dd[15]);
        identity_.serialNumber = readString(dd[16]);
    }

    std::vector<uint8_t> header(kConfigurationHeaderSize);
    r = device.Control({0x80, USB_REQUEST_GET_DESCRIPTOR,
                        USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0,
                        uint16_t(header.size())},
                       header);
    if (r.outcome == Outcome::Done && USBD_SUCCESS(r.status) && r.length >= kConfigurationHeaderSize)
    {
        identity_.numInterfaces = header[4];
        identity_.remoteWakeup = (header[7] & USB_CONFIG_REMOTE_WAKEUP) != 0;
        std::vector<uint8_t> set(
            std::max<size_t>(uint16_t(header[2] | header[3] << 8), kConfigurationHeaderSize));
        r = device.Control({0x80, USB_REQUEST_GET_DESCRIPTOR,
                            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0,
                            uint16_t(set.size())},
                           set);
        set.resize(r.outcome == Outcome::Done ? std::min<size_t>(r.length, set.size()) : 0);
        for (size_t p = 0; p + 2 <= set.size();)
        {
            if (set[p] < 2 || p + set[p] > set.size())
                break;
            if (set[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && set[p] >= kInterfaceDescriptorSize)
            {
                identity_.interfaceClass = set[p + 5];
                identity_.interfaceSubClass = set[p + 6];
                identity_.interfaceProtocol = set[p + 7];
                break;
            }
            p += set[p];
        }
    }
    const bool multiFunctionClass = identity_.deviceClass == USB_DEVICE_CLASS_MISCELLANEOUS &&
                                    identity_.deviceSubClass == 0x02 && identity_.deviceProtocol == 0x01;
    identity_.composite = (identity_.deviceClass == 0 || multiFunctionClass) && identity_.numInterfaces > 1;
}

std::u16string DevicePort::DeviceId() const
{
    return Format("USB\\VID_%04X&PID_%04X", identity_.vendorId, identity_.productId);
}

std::u16string DevicePort::InstanceId() const
{
    if (!options_.instanceId.empty())
        return options_.instanceId;
    bool usable = !identity_.serialNumber.empty() && !portInstanceId_;
    for (char16_t c : identity_.serialNumber)
        if (c <= u' ' || c == u'\\' || c > 0x7E)
            usable = false;
    return usable ? identity_.serialNumber : Format("PORT_%u", number_);
}

std::vector<std::u16string> DevicePort::HardwareIds() const
{
    return {DeviceId() + Format("&REV_%04X", identity_.revision), DeviceId()};
}

std::vector<std::u16string> DevicePort::CompatibleIds() const
{
    if (identity_.composite)
        return {Format("USB\\DevClass_%02x&SubClass_%02x&Prot_%02x", identity_.deviceClass,
                       identity_.deviceSubClass, identity_.deviceProtocol),
                Format("USB\\DevClass_%02x&SubClass_%02x", identity_.deviceClass, identity_.deviceSubClass),
                Format("USB\\DevClass_%02x", identity_.deviceClass), std::u16string(kCompositeId)};
    uint8_t cls = identity_.deviceClass, sub = identity_.deviceSubClass, prot = identity_.deviceProtocol;
    if (cls == 0)
    {
        cls = identity_.interfaceClass;
        sub = identity_.interfaceSubClass;
        prot = identity_.interfaceProtocol;
    }
    return {Format("USB\\Class_%02x&SubClass_%02x&Prot_%02x", cls, sub, prot),
            Format("USB\\Class_%02x&SubClass_%02x", cls, sub), Format("USB\\Class_%02x", cls)};
}

std::u16string DevicePort::Description() const
{
    if (!identity_.product.empty())
        return identity_.product;
    return identity_.composite ? u"USB Composite Device" : u"USB Device";
}

std::u16string DevicePort::Location() const
{
    return Format("Port_#%04u.Hub_#0001", number_);
}

DEVICE_CAPABILITIES DevicePort::Capabilities() const
{
    if (options_.capabilities)
        return *options_.capabilities;
    DEVICE_CAPABILITIES caps;
    memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.DeviceD2 = 1;
    caps.Removable = 1;
    caps.SurpriseRemovalOK = 1;
    caps.UniqueID = identity_.serialNumber.empty() ? 0 : 1;
    caps.Address = number_;
    caps.UINumber = number_;
    const DEVICE_POWER_STATE sleep = identity_.remoteWakeup ? PowerDeviceD2 : PowerDeviceD3;
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    caps.DeviceState[PowerSystemSleeping1] = sleep;
    caps.DeviceState[PowerSystemSleeping2] = sleep;
    caps.DeviceState[PowerSystemSleeping3] = sleep;
    caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    if (identity_.remoteWakeup)
    {
        caps.WakeFromD2 = 1;
        caps.SystemWake = PowerSystemSleeping3;
        caps.DeviceWake = PowerDeviceD2;
    }
    return caps;
}

// ---------------------------------------------------------------------------------------------
// PnP and departure

void DevicePort::Start()
{
    std::lock_guard guard(mutex_);
    started_ = true;
    removed_ = false;
}

void DevicePort::Remove()
{
    Completions done;
    PIRP idle, wake;
    {
        std::lock_guard guard(mutex_);
        removed_ = true;
        started_ = false;
        if (!gone_)
        {
            EndEveryPipeLocked(USBD_STATUS_CANCELED, done);
            InvalidatePipesLocked(-1, done);
            if (current_)
                ControlLocked(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0);
            current_ = nullptr;
        }
        idle = TakeIdleLocked();
        wake = TakeWaitWakeLocked();
    }
    done.Run();
    if (idle)
        CompleteSimple(idle, STATUS_CANCELLED);
    // The idle work of the device (and the callback it may be running) ends before the PDO does.
    KeWaitForSingleObject(&idleWorkDone_, Executive, KernelMode, FALSE, nullptr);
    if (wake)
    {
        PoStartNextPowerIrp(wake);
        CompleteSimple(wake, STATUS_NO_SUCH_DEVICE);
    }
}

void DevicePort::Disconnect()
{
    Completions done;
    PIRP idle, wake;
    {
        std::lock_guard guard(mutex_);
        if (gone_)
            return;
        gone_ = true;
        modem_->usb().Unplug();
        EndEveryPipeLocked(USBD_STATUS_DEVICE_GONE, done);
        idle = TakeIdleLocked();
        wake = TakeWaitWakeLocked();
    }
    done.Run();
    if (idle)
        CompleteSimple(idle, STATUS_DEVICE_NOT_CONNECTED);
    if (wake)
    {
        PoStartNextPowerIrp(wake);
        CompleteSimple(wake, STATUS_NO_SUCH_DEVICE);
    }
}

void DevicePort::CompleteSimple(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

// ---------------------------------------------------------------------------------------------
// URB submission

NTSTATUS DevicePort::SubmitUrb(PIRP irp)
{
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!urb)
    {
        CompleteSimple(irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    Completions done;
    NTSTATUS status;
    ReadyEndpoints ready;
    ready.port = this;
    ReadyEndpoints* outer = std::exchange(t_readyEndpoints, &ready);
    {
        std::lock_guard guard(mutex_);
        status = SubmitLocked(irp, urb, done);
    }
    t_readyEndpoints = outer;
    if (ready.postPump >= 0)
        PostPump(uint8_t(ready.postPump));
    done.Run();
    PumpReadyEndpoints(ready.endpoints);
    return status;
}

// Endpoints the device reported ready during a submission: an interrupt pipe is served here (in
// the submitter's context, completions at DISPATCH_LEVEL), any other pipe by the bus thread.
void DevicePort::PumpReadyEndpoints(const std::vector<uint8_t>& endpoints)
{
    for (uint8_t endpoint : endpoints)
    {
        Completions done;
        bool served = false;
        {
            std::lock_guard guard(mutex_);
            for (Pipe& pipe : pipes_)
            {
                if (endpoint != 0 && pipe.valid && pipe.endpoint == endpoint &&
                    pipe.type == UsbdPipeTypeInterrupt && t_inlineDepth < kMaxInlineDepth)
                {
                    PumpLocked(pipe, done);
                    served = true;
                }
            }
        }
        done.Run();
        if (!served)
            PostPump(endpoint);
    }
}

NTSTATUS DevicePort::FailLocked(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd, Completions& done)
{
    urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CapturedUrb record;
    record.id = host_.nextUrbId++;
    record.device = uint8_t(number_);
    record.status = usbd;
    record.transfer = urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                          ? CaptureTransfer::Bulk
                          : CaptureTransfer::Control;
    host_.CaptureError(record);
    done.Add(irp);
    return status;
}

NTSTATUS DevicePort::SubmitLocked(PIRP irp, PURB urb, Completions& done)
{
    const USHORT function = urb->UrbHeader.Function;
    if (gone_ || removed_)
        return FailLocked(irp, urb, removed_ ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_NOT_CONNECTED,
                          USBD_STATUS_DEVICE_GONE, done);
    const USHORT minimum = MinimumUrbLength(function);
    if (minimum == 0)
        return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, done);
    if (urb->UrbHeader.Length < minimum)
        return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, done);

    std::optional<uint8_t> endpoint;
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    {
        const void* handle = urb->UrbBulkOrInterruptTransfer.PipeHandle;
        if (pipeHandles_.count(handle) && handle != control_.get())
            endpoint = static_cast<const Pipe*>(handle)->endpoint;
    }
    if (const UrbFault* fault = MatchFaultLocked(function, endpoint, true))
        return FailLocked(irp, urb, fault->irpStatus, fault->usbdStatus, done);

    NTSTATUS status;
    switch (function)
    {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = SelectConfigurationLocked(urb, done);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        status = SelectInterfaceLocked(urb, done);
        break;
    case URB_FUNCTION_ABORT_PIPE:
        status = AbortPipeLocked(urb, done);
        break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        status = ResetPipeLocked(urb);
        break;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // Full-speed frames are 1 ms long; the counter runs with the machine's clock.
        urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(clock::SinceBoot() / clock::kMillisecond);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        status = STATUS_SUCCESS;
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return QueueBulkLocked(irp, urb, done);
    default:
        return QueueControlLocked(irp, urb, done);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    done.Add(irp);
    return status;
}

const UrbFault* DevicePort::MatchFaultLocked(USHORT function, std::optional<uint8_t> endpoint,
                                             bool synchronous)
{
    for (ArmedFault& armed : faults_)
    {
        const UrbFault& f = armed.fault;
        if (f.synchronous != synchronous || (f.function && *f.function != function) ||
            (f.endpoint && (!endpoint || *f.endpoint != *endpoint)))
            continue;
        if (f.count != 0 && armed.remaining == 0)
            continue;
        if (armed.skip > 0)
        {
            --armed.skip;
            continue;
        }
        if (f.count != 0)
            --armed.remaining;
        return &f;
    }
    return nullptr;
}

DevicePort::Pipe* DevicePort::LookupPipeLocked(USBD_PIPE_HANDLE handle, const char* what)
{
    if (!pipeHandles_.count(handle) || handle == control_.get())
    {
        if (host_.options.reportStaleHandles)
            Report(Rule::ContractViolation, handle, "%s with pipe handle %p, which the stack never gave out",
                   what, handle);
        return nullptr;
    }
    auto* pipe = static_cast<Pipe*>(handle);
    if (!pipe->valid)
    {
        if (host_.options.reportStaleHandles)
            Report(Rule::ContractViolation, handle,
                   "%s with pipe handle %p (endpoint 0x%02x), which a later selection or unconfigure "
                   "invalidated",
                   what, handle, pipe->endpoint);
        return nullptr;
    }
    return pipe;
}

// ---------------------------------------------------------------------------------------------
// Configuration

USBD_STATUS DevicePort::ControlLocked(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index)
{
    SetupPacket setup{requestType, request, value, index, 0};
    CapturedUrb record;
    record.id = host_.nextUrbId++;
    record.transfer = CaptureTransfer::Control;
    record.device = uint8_t(number_);
    record.setup = setup;
    host_.CaptureSubmit(record);
    TransferResult r = modem_->usb().Control(setup, {});
    USBD_STATUS status = r.status;
    if (r.outcome == Outcome::Nak)
        status = USBD_STATUS_DEV_NOT_RESPONDING; // suspended: a configuration request cannot wait
    else if (r.outcome == Outcome::Never)
        status = USBD_STATUS_TIMEOUT;
    record.setup.reset();
    record.status = status;
    host_.CaptureComplete(record);
    return status;
}

void DevicePort::InvalidatePipesLocked(int interfaceNumber, Completions& done)
{
    for (Pipe& pipe : pipes_)
    {
        if (!pipe.valid || (interfaceNumber >= 0 && pipe.interfaceNumber != interfaceNumber))
            continue;
        EndAllLocked(pipe, USBD_STATUS_CANCELED, done);
        pipe.valid = false;
    }
}

// Fills one interface's record from its descriptor: class codes, a fresh handle and new pipes.
// The record must have room for the pipes.
static void FillInterface(PUSBD_INTERFACE_INFORMATION info, const InterfaceFound& found, void* handle,
                          const std::vector<void*>& pipes)
{
    info->Class = found.descriptor.bInterfaceClass;
    info->SubClass = found.descriptor.bInterfaceSubClass;
    info->Protocol = found.descriptor.bInterfaceProtocol;
    info->InterfaceHandle = handle;
    info->NumberOfPipes = ULONG(pipes.size());
    for (size_t i = 0; i < pipes.size(); ++i)
    {
        const EndpointFound& e = found.endpoints[i];
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = USHORT(e.maxPacketSize & kMaxPacketSizeMask);
        p.EndpointAddress = e.address;
        p.Interval = e.interval;
        p.PipeType = USBD_PIPE_TYPE(e.attributes & USB_ENDPOINT_TYPE_MASK);
        p.PipeHandle = pipes[i];
    }
}

NTSTATUS DevicePort::SelectConfigurationLocked(PURB urb, Completions& done)
{
    auto& select = urb->UrbSelectConfiguration;
    auto fail = [&](USBD_STATUS usbd)
    {
        urb->UrbHeader.Status = usbd;
        return NtStatusFor(usbd);
    };
    if (!select.ConfigurationDescriptor)
    {
        // Unconfigure: every pipe and handle of the old configuration is gone.
        InvalidatePipesLocked(-1, done);
        ControlLocked(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0);
        current_ = nullptr;
        select.ConfigurationHandle = nullptr;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    std::optional<std::vector<uint8_t>> descriptor = CopyConfiguration(select.ConfigurationDescriptor);
    if (!descriptor)
        return fail(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);

    // The interface records of the URB, each checked against the descriptor before anything
    // changes.
    struct Wanted
    {
        PUSBD_INTERFACE_INFORMATION info;
        InterfaceFound found;
    };
    std::vector<Wanted> wanted;
    auto* base = reinterpret_cast<PUCHAR>(urb);
    const size_t end = urb->UrbHeader.Length;
    for (size_t offset = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
         offset + GET_USBD_INTERFACE_SIZE(0) <= end;)
    {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || offset + info->Length > end)
            return fail(USBD_STATUS_INVALID_PARAMETER);
        std::optional<InterfaceFound> found =
            FindInterface(*descriptor, info->InterfaceNumber, info->AlternateSetting);
        if (!found)
            return fail(USBD_STATUS_INTERFACE_NOT_FOUND);
        if (found->endpoints.size() < found->descriptor.bNumEndpoints)
            return fail(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
        found->endpoints.resize(found->descriptor.bNumEndpoints);
        if (info->Length < GET_USBD_INTERFACE_SIZE(found->descriptor.bNumEndpoints))
            return fail(USBD_STATUS_BUFFER_TOO_SMALL);
        wanted.push_back({info, std::move(*found)});
        offset += info->Length;
    }
    if (wanted.empty())
        return fail(USBD_STATUS_INVALID_PARAMETER);

    const uint8_t value = (*descriptor)[5];
    USBD_STATUS status = ControlLocked(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0);
    if (!USBD_SUCCESS(status))
        return fail(status);
    for (const Wanted& w : wanted)
        if (w.found.descriptor.bAlternateSetting != 0)
        {
            status = ControlLocked(0x01, USB_REQUEST_SET_INTERFACE, w.found.descriptor.bAlternateSetting,
                                   w.found.descriptor.bInterfaceNumber);
            if (!USBD_SUCCESS(status))
                return fail(status);
        }

    InvalidatePipesLocked(-1, done);
    configurations_.push_back(Configuration{std::move(*descriptor), value, {}});
    current_ = &configurations_.back();
    for (const Wanted& w : wanted)
    {
        current_->interfaces.emplace_back(w.found.descriptor.bInterfaceNumber,
                                          w.found.descriptor.bAlternateSetting);
        std::vector<void*> handles;
        for (const EndpointFound& e : w.found.endpoints)
        {
            Pipe& pipe = pipes_.emplace_back();
            pipe.endpoint = e.address;
            pipe.type = USBD_PIPE_TYPE(e.attributes & USB_ENDPOINT_TYPE_MASK);
            pipe.maxPacketSize = USHORT(e.maxPacketSize & kMaxPacketSizeMask);
            pipe.interval = e.interval;
            pipe.interfaceNumber = w.found.descriptor.bInterfaceNumber;
            pipeHandles_.insert(&pipe);
            handles.push_back(&pipe);
        }
        FillInterface(w.info, w.found, &current_->interfaces.back(), handles);
    }
    select.ConfigurationHandle = current_;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS DevicePort::SelectInterfaceLocked(PURB urb, Completions& done)
{
    auto& select = urb->UrbSelectInterface;
    auto fail = [&](USBD_STATUS usbd)
    {
        urb->UrbHeader.Status = usbd;
        return NtStatusFor(usbd);
    };
    if (!current_ || select.ConfigurationHandle != current_)
        return fail(USBD_STATUS_INVALID_PARAMETER);
    PUSBD_INTERFACE_INFORMATION info = &select.Interface;
    const size_t room = urb->UrbHeader.Length - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > room)
        return fail(USBD_STATUS_INVALID_PARAMETER);
    std::optional<InterfaceFound> found =
        FindInterface(current_->descriptor, info->InterfaceNumber, info->AlternateSetting);
    if (!found)
        return fail(USBD_STATUS_INTERFACE_NOT_FOUND);
    if (found->endpoints.size() < found->descriptor.bNumEndpoints)
        return fail(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    found->endpoints.resize(found->descriptor.bNumEndpoints);
    if (info->Length < GET_USBD_INTERFACE_SIZE(found->descriptor.bNumEndpoints))
        return fail(USBD_STATUS_BUFFER_TOO_SMALL);

    USBD_STATUS status =
        ControlLocked(0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber);
    // A device whose interface has only its default setting may stall SET_INTERFACE for it.
    if (!USBD_SUCCESS(status) && !(status == USBD_STATUS_STALL_PID && info->AlternateSetting == 0))
        return fail(status);

    InvalidatePipesLocked(info->InterfaceNumber, done);
    auto& interfaces = current_->interfaces;
    interfaces.remove_if([&](const auto& i) { return i.first == info->InterfaceNumber; });
    interfaces.emplace_back(info->InterfaceNumber, info->AlternateSetting);
    std::vector<void*> handles;
    for (const EndpointFound& e : found->endpoints)
    {
        Pipe& pipe = pipes_.emplace_back();
        pipe.endpoint = e.address;
        pipe.type = USBD_PIPE_TYPE(e.attributes & USB_ENDPOINT_TYPE_MASK);
        pipe.maxPacketSize = USHORT(e.maxPacketSize & kMaxPacketSizeMask);
        pipe.interval = e.interval;
        pipe.interfaceNumber = info->InterfaceNumber;
        pipeHandles_.insert(&pipe);
        handles.push_back(&pipe);
    }
    FillInterface(info, *found, &interfaces.back(), handles);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Pipe requests

NTSTATUS DevicePort::AbortPipeLocked(PURB urb, Completions& done)
{
    Pipe* pipe = LookupPipeLocked(urb->UrbPipeRequest.PipeHandle, "URB_FUNCTION_ABORT_PIPE");
    if (!pipe)
    {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
        return STATUS_INVALID_PARAMETER;
    }
    // Every transfer of the pipe ends before the abort itself does: they go first in done.
    EndAllLocked(*pipe, USBD_STATUS_CANCELED, done);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// SYNC_RESET_PIPE_AND_CLEAR_STALL clears the endpoint's halt on the device and resets the host
// side; transfers still queued on the pipe keep their place and go on afterwards (the read and
// write rings reset a pipe while their other transfers are outstanding). SYNC_RESET_PIPE (the
// host side only) and SYNC_CLEAR_STALL (CLEAR_FEATURE(ENDPOINT_HALT) only) require an idle pipe:
// with transfers queued they fail with STATUS_INVALID_DEVICE_STATE and USBD_STATUS_ERROR_BUSY.
NTSTATUS DevicePort::ResetPipeLocked(PURB urb)
{
    const USHORT function = urb->UrbHeader.Function;
    const char* name = function == URB_FUNCTION_SYNC_RESET_PIPE ? "URB_FUNCTION_SYNC_RESET_PIPE"
                       : function == URB_FUNCTION_SYNC_CLEAR_STALL
                           ? "URB_FUNCTION_SYNC_CLEAR_STALL"
                           : "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL";
    Pipe* pipe = LookupPipeLocked(urb->UrbPipeRequest.PipeHandle, name);
    if (!pipe)
    {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
        return STATUS_INVALID_PARAMETER;
    }
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (function != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && !pipe->queue.empty())
    {
        urb->UrbHeader.Status = USBD_STATUS_ERROR_BUSY;
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
        status = modem_->usb().ResetPipe(pipe->endpoint);
    else if (function == URB_FUNCTION_SYNC_CLEAR_STALL)
        status = ControlLocked(BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                               pipe->endpoint);
    for (Transfer* t : pipe->queue)
        t->never = false; // a reset gives a transfer the device refused for good another chance
    urb->UrbHeader.Status = status;
    return NtStatusFor(status);
}

// ---------------------------------------------------------------------------------------------
// Transfers

NTSTATUS DevicePort::QueueControlLocked(PIRP irp, PURB urb, Completions& done)
{
    std::unique_ptr<Transfer> transfer = TakeTransferLocked();
    std::optional<SetupPacket> setup = SetupFor(urb, &transfer->in);
    if (!setup)
        return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, done);
    const USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX)
    {
        USBD_PIPE_HANDLE handle = urb->UrbControlTransfer.PipeHandle;
        if (handle && handle != control_.get())
        {
            Pipe* pipe = LookupPipeLocked(handle, "control transfer");
            if (!pipe || pipe->type != UsbdPipeTypeControl)
                return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, done);
        }
    }
    transfer->control = true;
    transfer->setup = *setup;
    transfer->pipe = control_.get();
    // Every control URB keeps its buffer fields where the control transfer has them.
    const bool hasBuffer =
        function != URB_FUNCTION_SET_FEATURE_TO_DEVICE && function != URB_FUNCTION_SET_FEATURE_TO_INTERFACE &&
        function != URB_FUNCTION_SET_FEATURE_TO_ENDPOINT && function != URB_FUNCTION_SET_FEATURE_TO_OTHER &&
        function != URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE &&
        function != URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE &&
        function != URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT && function != URB_FUNCTION_CLEAR_FEATURE_TO_OTHER;
    transfer->irp = irp;
    transfer->urb = urb;
    if (hasBuffer)
    {
        const auto& c = urb->UrbControlTransfer;
        transfer->length = c.TransferBufferLength;
        if (transfer->length && !c.TransferBufferMDL && !c.TransferBuffer)
            return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, done);
        transfer->direct = static_cast<UCHAR*>(c.TransferBuffer);
        if (c.TransferBufferMDL)
        {
            transfer->direct = nullptr;
            ULONG left = transfer->length;
            for (PMDL mdl = c.TransferBufferMDL; mdl && left; mdl = mdl->Next)
            {
                auto* va = static_cast<UCHAR*>(
                    MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
                if (!va)
                    return FailLocked(irp, urb, STATUS_INSUFFICIENT_RESOURCES,
                                      USBD_STATUS_INSUFFICIENT_RESOURCES, done);
                ULONG take = std::min(left, MmGetMdlByteCount(mdl));
                transfer->pieces.emplace_back(va, take);
                left -= take;
            }
            if (left)
                return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, done);
            transfer->bounce.resize(transfer->length);
        }
    }
    transfer->fault = [&]() -> std::optional<UrbFault>
    {
        if (const UrbFault* f = MatchFaultLocked(function, std::nullopt, false))
            return *f;
        return std::nullopt;
    }();
    return QueueLocked(std::move(transfer), done);
}

NTSTATUS DevicePort::QueueBulkLocked(PIRP irp, PURB urb, Completions& done)
{
    const auto& b = urb->UrbBulkOrInterruptTransfer;
    Pipe* pipe = LookupPipeLocked(b.PipeHandle, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER");
    if (!pipe)
        return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, done);
    if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)
        return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, done);
    if (b.TransferBufferLength && !b.TransferBufferMDL && !b.TransferBuffer)
        return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, done);

    std::unique_ptr<Transfer> transfer = TakeTransferLocked();
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->pipe = pipe;
    // The endpoint decides the direction; the URB's direction flag only describes it.
    transfer->in = (pipe->endpoint & kDirectionIn) != 0;
    transfer->length = b.TransferBufferLength;
    transfer->shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    transfer->direct = static_cast<UCHAR*>(b.TransferBuffer);
    if (b.TransferBufferMDL)
    {
        transfer->direct = nullptr;
        ULONG left = transfer->length;
        for (PMDL mdl = b.TransferBufferMDL; mdl && left; mdl = mdl->Next)
        {
            auto* va = static_cast<UCHAR*>(
                MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
            if (!va)
                return FailLocked(irp, urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES,
                                  done);
            ULONG take = std::min(left, MmGetMdlByteCount(mdl));
            transfer->pieces.emplace_back(va, take);
            left -= take;
        }
        if (left)
            return FailLocked(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, done);
        transfer->bounce.resize(transfer->length);
    }
    transfer->fault = [&]() -> std::optional<UrbFault>
    {
        if (const UrbFault* f =
                MatchFaultLocked(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, pipe->endpoint, false))
            return *f;
        return std::nullopt;
    }();
    return QueueLocked(std::move(transfer), done);
}

// Puts a transfer at the end of its pipe's queue. With Completion::Immediate and an idle pipe the
// device is asked at once, and a transfer it finishes is completed before the dispatch returns
// (with its final status); otherwise the IRP is pended, cancellable, and the bus thread asks.
NTSTATUS DevicePort::QueueLocked(std::unique_ptr<Transfer> owned, Completions& done)
{
    Transfer* t = owned.get();
    PIRP irp = t->irp;
    Pipe& pipe = *t->pipe;
    const bool pipeIdle = pipe.queue.empty();
    t->id = host_.nextUrbId++;
    if (!t->pieces.empty() && !t->in)
    {
        size_t at = 0;
        for (auto& [va, length] : t->pieces)
        {
            memcpy(t->bounce.data() + at, va, length);
            at += length;
        }
    }
    {
        CapturedUrb record;
        record.id = t->id;
        record.device = uint8_t(number_);
        record.transfer = t->control ? CaptureTransfer::Control : CaptureKind(pipe.type);
        record.endpoint = t->control ? uint8_t(t->in ? kDirectionIn : 0) : pipe.endpoint;
        if (t->control)
            record.setup = t->setup;
        record.length = t->length;
        if (!t->in && t->length)
            record.data = std::span<const uint8_t>(t->Data(), t->length);
        record.interval = pipe.interval;
        record.flags = t->control ? 0 : t->urb->UrbBulkOrInterruptTransfer.TransferFlags;
        host_.CaptureSubmit(record);
    }
    pipe.queue.push_back(t);
    RecordTransferLocked(irp, std::move(owned));

    // A control, interrupt or bulk-OUT transfer is asked at once in either mode: the device
    // answers a control request, has a notification queued or takes the data, or it refuses and
    // the transfer waits for the device's next event. Bulk-IN transfers wait for the bus thread
    // unless completion is immediate: a sender's transfer costs no trip through the bus thread
    // and back, while the read ring's transfers stay with the thread that waits for the device.
    const bool immediate = host_.completion.load() == Completion::Immediate;
    const bool bulkOut = pipe.type == UsbdPipeTypeBulk && !t->in;
    const bool inlinePump = pipeIdle && t_inlineDepth < kMaxInlineDepth &&
                            (immediate || t->control || pipe.type == UsbdPipeTypeInterrupt || bulkOut);
    if (inlinePump)
    {
        PumpLocked(pipe, done);
        if (!transfers_.contains(irp))
        {
            // Finished: done completes it before the dispatch returns. Deferred completion still
            // reports it pending, as the bus does for every request.
            if (immediate)
                return irp->IoStatus.Status;
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelTransfer);
    t->cancelSet = true;
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
    {
        // Cancelled before the routine was in place: it ends here.
        t->cancelSet = false;
        pipe.queue.erase(std::find(pipe.queue.begin(), pipe.queue.end(), t));
        t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->moved;
        t->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        RetireTransferLocked(irp);
        done.Add(irp);
        return STATUS_PENDING;
    }
    if (!inlinePump && pipeIdle)
    {
        const uint8_t endpoint = t->control ? 0 : pipe.endpoint;
        if (t_readyEndpoints && t_readyEndpoints->port == this && t_readyEndpoints->postPump < 0)
            t_readyEndpoints->postPump = endpoint;
        else
            PostPump(endpoint);
    }
    return STATUS_PENDING;
}

// Lets the device work on the pipe's queue from the front until it refuses (NAK) or keeps a
// transfer for good; finished transfers go to done in order.
void DevicePort::PumpLocked(Pipe& pipe, Completions& done)
{
    const auto order = completionOrders_.find(pipe.endpoint);
    if (pipe.interfaceNumber >= 0 && order != completionOrders_.end())
    {
        Completions finished;
        PumpInOrderLocked(pipe, finished);
        done.AppendPermuted(finished, order->second);
        return;
    }
    PumpInOrderLocked(pipe, done);
}

void DevicePort::PumpInOrderLocked(Pipe& pipe, Completions& done)
{
    modem::UsbDevice& device = modem_->usb();
    while (!pipe.queue.empty() && pipe.valid && !gone_)
    {
        Transfer& t = *pipe.queue.front();
        if (t.never)
            break;
        TransferResult r;
        if (t.control)
            r = device.Control(t.setup, std::span<uint8_t>(t.Data(), t.length));
        else if (t.in)
            r = device.ReadIn(pipe.endpoint, std::span<uint8_t>(t.Data() + t.moved, t.length - t.moved));
        else
            r = device.WriteOut(pipe.endpoint,
                                std::span<const uint8_t>(t.Data() + t.moved, t.length - t.moved));
        if (r.outcome == Outcome::Nak)
        {
            if (!t.control)
                t.moved += r.length;
            break;
        }
        if (r.outcome == Outcome::Never)
        {
            t.never = true;
            break;
        }
        t.moved += r.length;
        USBD_STATUS status = r.status;
        if (!t.control && t.in && USBD_SUCCESS(status) && !t.shortOk && t.moved < t.length)
            status = USBD_STATUS_ERROR_SHORT_TRANSFER;
        FinishLocked(t, status, done);
    }
}

// Ends a transfer with status: off its pipe, the URB and IRP written, moved to done. When the
// IRP's cancel routine has already been claimed by IoCancelIrp, the routine ends it instead.
void DevicePort::FinishLocked(Transfer& t, USBD_STATUS status, Completions& done)
{
    Pipe& pipe = *t.pipe;
    // Mostly the front: the device finishes a pipe's transfers in order.
    if (!pipe.queue.empty() && pipe.queue.front() == &t)
        pipe.queue.pop_front();
    else if (auto it = std::find(pipe.queue.begin(), pipe.queue.end(), &t); it != pipe.queue.end())
        pipe.queue.erase(it);
    if (t.cancelSet && IoSetCancelRoutine(t.irp, nullptr) == nullptr)
    {
        t.cancelClaimed = true;
        return;
    }
    t.cancelSet = false;
    NTSTATUS nt = NtStatusFor(status);
    if (t.fault && status != USBD_STATUS_CANCELED && status != USBD_STATUS_DEVICE_GONE)
    {
        status = t.fault->usbdStatus;
        nt = t.fault->irpStatus;
    }
    if (nt == STATUS_CANCELLED && status != USBD_STATUS_CANCELED)
        nt = STATUS_CANCELLED;
    if (!t.pieces.empty() && t.in)
    {
        size_t at = 0;
        for (auto& [va, length] : t.pieces)
        {
            if (at >= t.moved)
                break;
            size_t n = std::min<size_t>(length, t.moved - at);
            memcpy(va, t.bounce.data() + at, n);
            at += n;
        }
    }
    // Every transfer URB keeps TransferBufferLength at the same offset.
    t.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t.moved;
    t.urb->UrbHeader.Status = status;
    t.irp->IoStatus.Status = nt;
    t.irp->IoStatus.Information = 0;
    {
        CapturedUrb record;
        record.id = t.id;
        record.device = uint8_t(number_);
        record.transfer = t.control ? CaptureTransfer::Control : CaptureKind(pipe.type);
        record.endpoint = t.control ? uint8_t(t.in ? kDirectionIn : 0) : pipe.endpoint;
        record.length = t.moved;
        record.status = status;
        if (t.in && t.moved)
            record.data = std::span<const uint8_t>(t.Data(), t.moved);
        record.interval = pipe.interval;
        host_.CaptureComplete(record);
    }
    PIRP irp = t.irp;
    RetireTransferLocked(irp);
    done.Add(irp);
}

// A transfer record for a new request: a retired one when there is one, so that the per-request
// path allocates nothing once the pipes have been busy for a while.
std::unique_ptr<DevicePort::Transfer> DevicePort::TakeTransferLocked()
{
    if (spareTransfers_.empty())
        return std::make_unique<Transfer>();
    std::unique_ptr<Transfer> t = std::move(spareTransfers_.back());
    spareTransfers_.pop_back();
    t->Reset();
    return t;
}

// Enters a queued request in the table of requests by IRP; the table owns the record until the
// request is retired.
void DevicePort::RecordTransferLocked(PIRP irp, std::unique_ptr<Transfer> transfer)
{
    transfers_.set(irp, transfer.release());
}

// Takes an ended request out of the table. Its record is kept for later requests (up to
// kSpareTransfers, past that it is destroyed): the caller does not touch the record after this.
void DevicePort::RetireTransferLocked(PIRP irp)
{
    Transfer* t = nullptr;
    if (!transfers_.erase(irp, &t))
        return;
    std::unique_ptr<Transfer> owned(t);
    if (spareTransfers_.size() < kSpareTransfers)
        spareTransfers_.push_back(std::move(owned));
}

void DevicePort::EndAllLocked(Pipe& pipe, USBD_STATUS usbd, Completions& done)
{
    while (!pipe.queue.empty())
        FinishLocked(*pipe.queue.front(), usbd, done);
}

void DevicePort::EndEveryPipeLocked(USBD_STATUS usbd, Completions& done)
{
    EndAllLocked(*control_, usbd, done);
    for (Pipe& pipe : pipes_)
        EndAllLocked(pipe, usbd, done);
}

void DevicePort::CancelTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    DevicePort* self = PortOfPdo(device);
    if (!self)
        return;
    Completions done;
    {
        std::lock_guard guard(self->mutex_);
        Transfer* const* found = self->transfers_.find(irp);
        if (!found)
            return;
        Transfer& t = **found;
        Pipe& pipe = *t.pipe;
        const bool wasFront = !pipe.queue.empty() && pipe.queue.front() == &t;
        const uint8_t endpoint = t.control ? 0 : pipe.endpoint;
        t.cancelSet = false; // IoCancelIrp took the routine
        self->FinishLocked(t, USBD_STATUS_CANCELED, done);
        if (wasFront && !pipe.queue.empty())
            self->PostPump(endpoint);
    }
    done.Run();
}

// Asks the bus thread to pump the endpoint, unless a pump of it is queued and not yet begun: that
// one sees everything that is ready now. A device that queues many transfers at once, or a
// driver that submits many, costs one pass of the bus thread instead of one each.
void DevicePort::PostPump(uint8_t endpoint)
{
    std::atomic<bool>& queued = pumpQueued_[PumpSlot(endpoint)];
    if (queued.exchange(true, std::memory_order_acq_rel))
        return;
    // The host's port list keeps every port until the bus has stopped this worker, so the job may
    // hold the port plainly: a pointer and a byte stay inside the function object, where a weak
    // reference would cost an allocation for every pass.
    if (!host_.worker.Post([self = this, endpoint] { self->PumpEndpoint(endpoint); }))
        queued.store(false, std::memory_order_release);
}

void DevicePort::PumpEndpoint(uint8_t endpoint)
{
    // Cleared before the pass: whatever becomes ready from here on posts a pass of its own.
    pumpQueued_[PumpSlot(endpoint)].store(false, std::memory_order_release);
    Completions done;
    {
        std::lock_guard guard(mutex_);
        if (endpoint == 0)
            PumpLocked(*control_, done);
        else
            for (Pipe& pipe : pipes_)
                if (pipe.valid && pipe.endpoint == endpoint)
                    PumpLocked(pipe, done);
    }
    done.Run();
}

// ---------------------------------------------------------------------------------------------
// Port requests

NTSTATUS DevicePort::PortStatus(PIRP irp)
{
    auto* bits = static_cast<PULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (bits)
    {
        std::lock_guard guard(mutex_);
        *bits = gone_ ? 0 : USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
        status = STATUS_SUCCESS;
    }
    CompleteSimple(irp, status);
    return status;
}

// A port reset keeps the device's address and configuration; the halts of its endpoints clear.
NTSTATUS DevicePort::ResetPort(PIRP irp)
{
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard guard(mutex_);
        if (gone_ || removed_)
            status = removed_ ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_NOT_CONNECTED;
        else
            for (Pipe& pipe : pipes_)
                if (pipe.valid)
                    modem_->usb().ResetPipe(pipe.endpoint);
    }
    CompleteSimple(irp, status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Power, idle notification and wait-wake

PIRP DevicePort::TakeIdleLocked()
{
    PIRP irp = idleIrp_;
    if (!irp)
        return nullptr;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr; // IoCancelIrp has it: the cancel routine ends it
    idleIrp_ = nullptr;
    return irp;
}

PIRP DevicePort::TakeWaitWakeLocked()
{
    PIRP irp = waitWakeIrp_;
    if (!irp)
        return nullptr;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr;
    waitWakeIrp_ = nullptr;
    if (!gone_)
        modem_->usb().ArmRemoteWake(false);
    return irp;
}

void DevicePort::SuspendLocked()
{
    if (gone_)
        return;
    if (!modem_->usb().IsSuspended())
        modem_->usb().Suspend();
    KeSetEvent(&suspended_, IO_NO_INCREMENT, FALSE);
}

// Resumes the port; false when the device refused and stays suspended. Lock held.
bool DevicePort::ResumeLocked()
{
    if (!gone_ && modem_->usb().IsSuspended() && !modem_->usb().Resume())
        return false;
    KeClearEvent(&suspended_);
    return true;
}

NTSTATUS DevicePort::SetPower(DEVICE_POWER_STATE state)
{
    NTSTATUS status = STATUS_SUCCESS;
    PIRP idle = nullptr;
    {
        std::lock_guard guard(mutex_);
        if (state > PowerDeviceD0)
        {
            SuspendLocked();
            power_ = state;
        }
        else
        {
            if (!ResumeLocked())
                status = STATUS_UNSUCCESSFUL; // the device refused to resume: it stays suspended
            else
            {
                power_ = PowerDeviceD0;
                idle = TakeIdleLocked(); // the device resumed: its idle request is over
            }
        }
    }
    if (idle)
        CompleteSimple(idle, STATUS_SUCCESS);
    return status;
}

NTSTATUS DevicePort::SubmitIdle(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The record travels in Argument1 or, as documented for this request, in Type3InputBuffer.
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.Others.Argument1);
    if (!info)
        info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    NTSTATUS status = STATUS_PENDING;
    bool cancelled = false;
    uint64_t generation = 0;
    {
        std::lock_guard guard(mutex_);
        if (!info || !info->IdleCallback)
            status = STATUS_INVALID_PARAMETER;
        else if (gone_ || removed_)
            status = removed_ ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_NOT_CONNECTED;
        else if (idleIrp_)
            status = STATUS_DEVICE_BUSY;
        else
        {
            idleIrp_ = irp;
            idleInfo_ = *info;
            generation = ++idleGeneration_;
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelIdle);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
            {
                idleIrp_ = nullptr;
                cancelled = true;
            }
            else if (idleWork_++ == 0)
                KeClearEvent(&idleWorkDone_);
        }
    }
    if (status != STATUS_PENDING)
    {
        CompleteSimple(irp, status);
        return status;
    }
    if (cancelled)
    {
        CompleteSimple(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    std::shared_ptr<DevicePort> self = shared_from_this();
    if (!host_.idleWorker.Post([self, generation] { self->RunIdle(generation); }))
        RunIdle(0); // the bus is going away: no callback, the count comes down
    return STATUS_PENDING;
}

// The device may suspend (PASSIVE_LEVEL, the bus's idle thread): the client's callback runs (it
// powers its function down), then the port is suspended, unless the request ended meanwhile.
void DevicePort::RunIdle(uint64_t generation)
{
    USB_IDLE_CALLBACK_INFO info{};
    bool call;
    {
        std::lock_guard guard(mutex_);
        call = generation && idleIrp_ && idleGeneration_ == generation && !gone_ && !removed_;
        info = idleInfo_;
    }
    if (call)
    {
        // The callback belongs to whoever sits on the device PDO.
        PDEVICE_OBJECT pdo = pdo_.load();
        PDEVICE_OBJECT above = pdo ? pdo->AttachedDevice : nullptr;
        verifier::DriverScope scope(above ? above->DriverObject : nullptr);
        info.IdleCallback(info.IdleContext);
    }
    std::lock_guard guard(mutex_);
    if (call && idleIrp_ && idleGeneration_ == generation)
        SuspendLocked();
    if (--idleWork_ == 0)
        KeSetEvent(&idleWorkDone_, IO_NO_INCREMENT, FALSE);
}

void DevicePort::CancelIdle(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    DevicePort* self = PortOfPdo(device);
    {
        std::lock_guard guard(self->mutex_);
        if (self->idleIrp_ == irp)
            self->idleIrp_ = nullptr;
    }
    self->CompleteSimple(irp, STATUS_CANCELLED);
}

NTSTATUS DevicePort::WaitWake(PIRP irp)
{
    NTSTATUS status = STATUS_PENDING;
    {
        std::lock_guard guard(mutex_);
        if (!identity_.remoteWakeup)
            status = STATUS_INVALID_DEVICE_STATE;
        else if (gone_ || removed_)
            status = STATUS_NO_SUCH_DEVICE;
        else if (waitWakeIrp_)
            status = STATUS_DEVICE_BUSY;
        else
        {
            waitWakeIrp_ = irp;
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelWaitWake);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
            {
                waitWakeIrp_ = nullptr;
                status = STATUS_CANCELLED;
            }
            else
                modem_->usb().ArmRemoteWake(true);
        }
    }
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    PoStartNextPowerIrp(irp);
    CompleteSimple(irp, status);
    return status == STATUS_CANCELLED ? STATUS_PENDING : status;
}

void DevicePort::CancelWaitWake(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    DevicePort* self = PortOfPdo(device);
    {
        std::lock_guard guard(self->mutex_);
        if (self->waitWakeIrp_ == irp)
        {
            self->waitWakeIrp_ = nullptr;
            if (!self->gone_)
                self->modem_->usb().ArmRemoteWake(false);
        }
    }
    PoStartNextPowerIrp(irp);
    self->CompleteSimple(irp, STATUS_CANCELLED);
}

// The suspended device signalled remote wake-up: the port resumes, the device's wait-wake and
// idle requests complete with success.
void DevicePort::RemoteWake()
{
    PIRP idle, wake;
    {
        std::lock_guard guard(mutex_);
        if (gone_)
            return;
        ResumeLocked();
        idle = TakeIdleLocked();
        wake = TakeWaitWakeLocked();
    }
    if (wake)
    {
        PoStartNextPowerIrp(wake);
        CompleteSimple(wake, STATUS_SUCCESS);
    }
    if (idle)
        CompleteSimple(idle, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Observation

size_t DevicePort::PendingTransfers() const
{
    std::lock_guard guard(mutex_);
    return transfers_.size();
}

bool DevicePort::WaitSuspended(LONGLONG timeout)
{
    LARGE_INTEGER due;
    due.QuadPart = -timeout;
    return KeWaitForSingleObject(&suspended_, Executive, KernelMode, FALSE, timeout ? &due : nullptr) ==
           STATUS_SUCCESS;
}

DEVICE_POWER_STATE DevicePort::Power() const
{
    std::lock_guard guard(mutex_);
    return power_;
}

bool DevicePort::IdlePending() const
{
    std::lock_guard guard(mutex_);
    return idleIrp_ != nullptr;
}

void DevicePort::AddFault(const UrbFault& fault)
{
    std::lock_guard guard(mutex_);
    faults_.push_back({fault, fault.skip, fault.count});
}

void DevicePort::ClearFaults()
{
    std::lock_guard guard(mutex_);
    faults_.clear();
}

bool DevicePort::SetCompletionOrder(uint8_t endpoint, std::vector<uint32_t> order)
{
    std::vector<bool> seen(order.size());
    for (uint32_t index : order)
    {
        if (index >= order.size() || seen[index])
            return false;
        seen[index] = true;
    }
    std::lock_guard guard(mutex_);
    if (order.empty())
        completionOrders_.erase(endpoint);
    else
        completionOrders_[endpoint] = std::move(order);
    return true;
}

} // namespace sim::usb::detail
