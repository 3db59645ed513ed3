// The device-management service: identity answers, host power state, capabilities, ready state,
// operating mode and event reports.
#include "sim/modem/rpxdms.h"

#include <algorithm>
#include <utility>

namespace sim::modem::rpx
{

namespace
{

// TLV types only have meaning within one message, so equal numbers here are no clash: 0x11 carries
// the IMSI in 0x24, the carrier id in 0x23, the IMEI in 0x25 and the hardware restriction in 0x2D.
constexpr uint8_t kTextTlv = 0x01;
constexpr uint8_t kMinTlv = 0x10;
constexpr uint8_t kImsiTlv = 0x11;
constexpr uint8_t kCarrierIdTlv = 0x11;
constexpr uint8_t kEsnTlv = 0x10;
constexpr uint8_t kImeiTlv = 0x11;
constexpr uint8_t kMeidTlv = 0x12;
constexpr uint8_t kHostStateTlv = 0x01;
constexpr uint8_t kMaxHostState = 6;
constexpr uint8_t kValueTlv = 0x01;
constexpr uint8_t kHardwareRestrictionTlv = 0x11;
constexpr uint8_t kOperatingModeRequestTlv = 0x01;
constexpr uint8_t kReportFirst = 0x10;
constexpr uint8_t kReportLast = 0x16;

// Appends v low byte first, whatever the byte order of the machine: 0x11223344 becomes 44 33 22
// 11.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// A text TLV, or nothing for an empty text.
void AddText(std::vector<Tlv>& tlvs, uint8_t type, const std::string& text)
{
    if (!text.empty())
        tlvs.push_back({type, std::vector<uint8_t>(text.begin(), text.end())});
}

} // namespace

// Works on its own copy of the profile's identity, so run-time changes never reach settings_,
// which is still read for the error codes. The operating mode is copied into a member of its own
// and is not taken from identity_ afterwards.
DeviceService::DeviceService(Engine& engine, DataFormatService& dataFormat)
    : engine_(engine), settings_(engine.settings()), dataFormat_(dataFormat), identity_(engine.settings().device),
      operatingMode_(engine.settings().device.operatingMode)
{
    // The callback captures this, so the service has to stay alive for as long as the engine can
    // deliver requests to it.
    engine.RegisterService(kDeviceService, [this](const Request& r, Reply& out) { Handle(r, out); });
}

DeviceManagementSettings DeviceService::identity() const
{
    std::lock_guard lock(mutex_);
    return identity_;
}

// Replaces the whole identity at once and raises no event report, even if the card or activation
// state differs; the single setters below do report. The operating mode in the new identity is not
// taken over, since 0x2D answers from operatingMode_.
void DeviceService::SetIdentity(DeviceManagementSettings identity)
{
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

// A second script for the same message id replaces the first. A script stays in force until it is
// replaced or ClearScripts removes it.
void DeviceService::Script(uint16_t messageId, DeviceScript script)
{
    std::lock_guard lock(mutex_);
    scripts_[messageId] = std::move(script);
}

void DeviceService::ClearScripts()
{
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::optional<uint8_t> DeviceService::HostState() const
{
    std::lock_guard lock(mutex_);
    return hostState_;
}

// Returns a copy made under the lock, so a caller can walk the map while requests go on counting.
DeviceCounters DeviceService::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

// The identity TLVs of an answer; empty for a message id that carries none. Holds mutex_.
std::vector<Tlv> DeviceService::IdentityTlvs(uint16_t messageId) const
{
    std::vector<Tlv> tlvs;
    const DeviceManagementSettings& d = identity_;
    switch (messageId)
    {
    case DevManufacturerMessage:
        AddText(tlvs, kTextTlv, d.manufacturer);
        break;
    case DevModelMessage:
        AddText(tlvs, kTextTlv, d.model);
        break;
    case DevRevisionMessage:
        AddText(tlvs, kTextTlv, d.revision);
        AddText(tlvs, kCarrierIdTlv, d.carrierId);
        break;
    case DevMsisdnMessage:
        AddText(tlvs, kTextTlv, d.msisdn);
        AddText(tlvs, kMinTlv, d.min);
        AddText(tlvs, kImsiTlv, d.imsi);
        break;
    case DevSerialNumbersMessage:
        AddText(tlvs, kEsnTlv, d.esn);
        AddText(tlvs, kImeiTlv, d.imei);
        AddText(tlvs, kMeidTlv, d.meid);
        break;
    case DevHardwareRevisionMessage:
        AddText(tlvs, kTextTlv, d.hardwareRevision);
        break;
    case DevImsiMessage:
        AddText(tlvs, kTextTlv, d.imsi);
        break;
    case DevCapabilitiesMessage:
    {
        // The two rates take eight bytes, voice, SIM capability and the count one each, then one
        // byte follows per radio interface: three interfaces make a value of 14 bytes.
        std::vector<uint8_t> v;
        PutU32(v, d.maxTxRate);
        PutU32(v, d.maxRxRate);
        v.push_back(d.voice);
        v.push_back(d.simCapability);
        v.push_back(uint8_t(d.radioInterfaces.size()));
        v.insert(v.end(), d.radioInterfaces.begin(), d.radioInterfaces.end());
        tlvs.push_back({kValueTlv, std::move(v)});
        break;
    }
    case DevBandCapabilityMessage:
    {
        std::vector<uint8_t> v;
        // Low word first, then the high word, which together give a little-endian u64: a mask of
        // 0x0000000100000002 is sent as 02 00 00 00 01 00 00 00.
        PutU32(v, uint32_t(d.bandMask));
        PutU32(v, uint32_t(d.bandMask >> 32));
        tlvs.push_back({kValueTlv, std::move(v)});
        break;
    }
    case DevOperatingModeMessage:
        // Comes from operatingMode_ because 0x2E and SetOperatingMode change that member, not the
        // mode inside identity_.
        tlvs.push_back(Tlv::U8(kValueTlv, operatingMode_));
        tlvs.push_back(Tlv::U8(kHardwareRestrictionTlv, d.hardwareRadioOff ? 1 : 0));
        break;
    case DevActivationStateMessage:
        tlvs.push_back(Tlv::U16(kValueTlv, d.activationState));
        break;
    case DevIccidMessage:
        AddText(tlvs, kTextTlv, d.iccid);
        break;
    case DevCardStateMessage:
        tlvs.push_back(Tlv::U8(kValueTlv, d.cardState));
        break;
    default:
        break;
    }
    return tlvs;
}

// 0x6010: one byte of host power state. Holds mutex_.
void DeviceService::HostStateRequest(const Request& request, Reply& reply, const DeviceScript& script)
{
    // Counted before the checks, so malformed and unanswered requests are included.
    ++counters_.hostStateRequests;
    const Tlv* t = request.message.Find(kHostStateTlv);
    if (t == nullptr || t->value.size() != 1 || t->value[0] > kMaxHostState)
    {
        reply.Failure(settings_.errors.malformed);
        return;
    }
    // Recorded before the answer is decided: HostState() shows the new state even when a script or
    // the profile keeps the service silent. A malformed request has returned by now and leaves the
    // last state alone.
    hostState_ = t->value[0];
    // Silence wins over a scripted error: with hostStateAnswer off, script.error is not sent
    // either.
    if (script.drop || !identity_.hostStateAnswer)
        return;
    if (script.error)
        reply.Failure(*script.error);
    else
        reply.Success();
}

void DeviceService::SetPinHandler(DevicePinHandler handler)
{
    std::lock_guard lock(mutex_);
    pinHandler_ = std::move(handler);
}

uint8_t DeviceService::OperatingMode() const
{
    std::lock_guard lock(mutex_);
    return operatingMode_;
}

std::vector<uint8_t> DeviceService::ReportsOn() const
{
    std::lock_guard lock(mutex_);
    return reportsOn_;
}

uint8_t DeviceService::ReportingClient() const
{
    std::lock_guard lock(mutex_);
    return reportingClient_;
}

std::vector<Tlv> DeviceService::ReportLocked(uint8_t kind, Tlv tlv) const
{
    // PIN1 is the one kind whose report type differs from the type that asks for it. A report of
    // kind 0x11 therefore looks for 0x12 in reportsOn_; a card state report looks for its own
    // 0x15.
    uint8_t asked = kind == DevReportPin1 ? uint8_t(DevReportPin2) : kind; // 0x12 asks for the PIN states
    if (reportingClient_ == 0 || std::find(reportsOn_.begin(), reportsOn_.end(), asked) == reportsOn_.end())
        return {};
    return {std::move(tlv)};
}

void DeviceService::Send(std::vector<Tlv> tlvs)
{
    // An empty list means that nobody asked for this kind, so nothing may go out; RaiseEventReport
    // itself would send an indication without TLVs.
    if (!tlvs.empty())
        RaiseEventReport(std::move(tlvs));
}

namespace
{

// Sets a field; true when that changed it.
template <typename T> bool Assign(T& field, T value)
{
    // std::exchange stores the new value and returns the old one, so setting 1 over 0 gives true
    // and setting 1 again gives false, which suppresses a repeated report.
    return std::exchange(field, value) != value;
}

} // namespace

// The change and the decision to report it happen under one lock. Sending has to wait until the
// inner block has released it, because RaiseEventReport reads the client through ReportingClient,
// which locks the same non-recursive mutex.
void DeviceService::Change(uint8_t kind, const std::function<bool()>& apply, Tlv tlv)
{
    std::vector<Tlv> report;
    {
        std::lock_guard lock(mutex_);
        if (!apply())
            return;
        report = ReportLocked(kind, std::move(tlv));
    }
    Send(std::move(report));
}

void DeviceService::SetOperatingMode(uint8_t mode)
{
    Change(DevReportOperatingMode, [&] { return Assign(operatingMode_, mode); }, Tlv::U8(DevReportOperatingMode, mode));
}

void DeviceService::SetHardwareRadioOff(bool off)
{
    Change(DevReportWirelessDisable, [&] { return Assign(identity_.hardwareRadioOff, off); },
           Tlv::U8(DevReportWirelessDisable, off ? 1 : 0));
}

void DeviceService::SetActivationState(uint16_t state)
{
    Change(DevReportActivation, [&] { return Assign(identity_.activationState, state); },
           Tlv::U16(DevReportActivation, state));
}

void DeviceService::SetCardState(uint8_t state)
{
    Change(DevReportCardState, [&] { return Assign(identity_.cardState, state); }, Tlv::U8(DevReportCardState, state));
}

void DeviceService::ReportPin1(uint8_t state, uint8_t verifyLeft, uint8_t unblockLeft)
{
    // No PIN state is stored here to compare with, so apply always reports a change and each call
    // goes out if the client asked for PIN states.
    Change(DevReportPin1, [] { return true; }, Tlv{DevReportPin1, {state, verifyLeft, unblockLeft}});
}

void DeviceService::RaiseEventReport(std::vector<Tlv> tlvs)
{
    // Must be called without mutex_, which ReportingClient takes. Client id 0 stands for nobody
    // having asked and turns into a broadcast.
    uint8_t client = ReportingClient();
    engine_.Indicate(kDeviceService, client != 0 ? client : kBroadcastClient, DevEventReportMessage, std::move(tlvs));
}

// 0x01: which reports the client wants; a malformed request changes nothing. Holds mutex_.
void DeviceService::SetEventReport(const Request& request, Reply& reply)
{
    // Collected aside and stored only after the whole request has passed, so one bad TLV leaves
    // the earlier selection in force. A request without TLVs is valid and switches all kinds off.
    std::vector<uint8_t> on;
    for (const Tlv& t : request.message.tlvs)
    {
        if (t.type < kReportFirst || t.type > kReportLast || t.value.size() != 1)
        {
            reply.Failure(settings_.errors.malformed);
            return;
        }
        if (t.value[0] == 1)
            on.push_back(t.type);
    }
    reportsOn_ = std::move(on);
    reportingClient_ = request.packet.clientId;
    reply.Success();
}

// 0x2E: the data-format service keeps its operating-mode record and answers; an accepted mode is
// the current one from then on, and a reporting client hears of the change. Holds mutex_.
void DeviceService::SetMode(const Request& request, Reply& reply, const DeviceScript& script)
{
    if (script.drop)
        return;
    if (script.error)
    {
        reply.Failure(*script.error);
        return;
    }
    // Called with mutex_ held, so this handler must not call back into a locking method of this
    // class. A scripted drop or error returns earlier and the data-format service then never sees
    // the request.
    dataFormat_.HandleOperatingMode(request, reply);
    const Tlv* t = request.message.Find(kOperatingModeRequestTlv);
    if (t == nullptr || t->value.size() != 1 || t->value[0] == operatingMode_)
        return;
    operatingMode_ = t->value[0];
    // Goes out through reply, not through Send, because Handle still holds mutex_ and
    // RaiseEventReport would lock it again.
    std::vector<Tlv> report = ReportLocked(DevReportOperatingMode, Tlv::U8(DevReportOperatingMode, operatingMode_));
    if (!report.empty())
        reply.Indicate(reportingClient_, DevEventReportMessage, std::move(report));
}

void DeviceService::Handle(const Request& request, Reply& reply)
{
    const uint16_t id = request.message.id;
    if (IsDevicePinMessage(id))
    {
        // The handler is copied under the lock and run outside it, so that the SIM card can call
        // ReportPin1 or other locking methods while it answers. Scripts are not looked up for PIN
        // messages.
        DevicePinHandler handler;
        {
            std::lock_guard lock(mutex_);
            ++counters_.requests[id];
            handler = pinHandler_;
        }
        if (handler)
            handler(request, reply);
        return;
    }
    std::lock_guard lock(mutex_);
    ++counters_.requests[id];
    // Without an entry the default script applies: no drop, no error and no extra TLVs, which is
    // the usual answer.
    DeviceScript script;
    if (auto it = scripts_.find(id); it != scripts_.end())
        script = it->second;
    switch (id)
    {
    case DevHostStateMessage:
        HostStateRequest(request, reply, script);
        return;
    case kSetOperatingModeMessage:
        SetMode(request, reply, script);
        return;
    case DevEventReportMessage:
        if (script.drop)
            return;
        if (script.error)
            reply.Failure(*script.error);
        else
            SetEventReport(request, reply);
        return;
    // These ids only read state and share the answer code behind the switch. A new read-only
    // message needs a case here as well as one in IdentityTlvs, or it ends up as unsupported.
    case DevManufacturerMessage:
    case DevModelMessage:
    case DevRevisionMessage:
    case DevMsisdnMessage:
    case DevSerialNumbersMessage:
    case DevHardwareRevisionMessage:
    case DevImsiMessage:
    case DevCapabilitiesMessage:
    case DevBandCapabilityMessage:
    case DevOperatingModeMessage:
    case DevActivationStateMessage:
    case DevIccidMessage:
    case DevCardStateMessage:
        break;
    // Scripts have no effect on an id that is not listed above; it gets this error even when a
    // script says drop.
    default:
        reply.Failure(settings_.errors.unsupported);
        return;
    }
    if (script.drop)
        return;
    // Built before the error is looked at, since a scripted error still carries the usual TLVs,
    // followed by the extra ones.
    std::vector<Tlv> tlvs = IdentityTlvs(id);
    tlvs.insert(tlvs.end(), script.extra.begin(), script.extra.end());
    if (script.error)
        reply.Failure(*script.error, std::move(tlvs));
    else
        reply.Success(std::move(tlvs));
}

} // namespace sim::modem::rpx
