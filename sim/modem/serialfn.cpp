// The firmware behind the modem's serial functions: AT interpreter, diagnostics answers, GPS
// receiver, serial state and the test scripts of the bulk IN pipes.
#include "sim/modem/serialfn.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sim/kernel/kernel.h"
#include "sim/modem/cdc.h"
#include "sim/modem/nmea.h"

namespace sim::modem
{

namespace
{

// The lines that keep their level until changed. SetLines passes only these, while Signal passes
// only the other bits, which are momentary events.
constexpr uint16_t kSteadyLines = cdc::kSerialStateDcd | cdc::kSerialStateDsr;
// One is taken off for the string's terminating zero, which sizeof counts but which is not part of
// the command on the wire.
constexpr size_t kGpsStartLength = sizeof(kGpsStart) - 1;
constexpr size_t kGpsStopLength = sizeof(kGpsStop) - 1;

bool IsSerialRole(FunctionRole role)
{
    return role == FunctionRole::AtPort || role == FunctionRole::Diagnostics || role == FunctionRole::Nmea;
}

} // namespace

// ---- The data plane the device calls: it forwards to the model until the model detaches it.

class SerialModel::Plane : public DataPlane
{
  public:
    Plane(SerialModel* owner, size_t function) : owner_(owner), function_(function) {}
    void OnUplink(UsbDevice&, size_t, uint8_t, std::span<const uint8_t> data) override
    {
        // Recursive: the model's answer may make the stack write again on this thread.
        std::lock_guard guard(gate_);
        if (owner_)
            owner_->OnUplink(function_, data);
    }
    void Detach()
    {
        std::lock_guard guard(gate_);
        // The device may hold the plane longer than the model lives; from here on its uplinks are
        // ignored.
        owner_ = nullptr;
    }

  private:
    std::recursive_mutex gate_;
    SerialModel* owner_;
    const size_t function_;
};

// ---- Model

SerialModel::SerialModel(UsbDevice& device) : device_(device), timer_(std::make_unique<MachineTimer>([this] { Expired(); }))
{
    const Profile& profile = device.profile();
    const DeviceIdentity& id = profile.device;
    const DeviceManagementSettings& dms = profile.rpx.device;
    for (const FunctionLayout& f : device.layout().functions)
    {
        // A layout index without an entry in the profile is skipped too, since the settings are
        // read from there by that index.
        if (!IsSerialRole(f.role) || f.index >= profile.functions.size())
            continue;
        Function fn;
        fn.role = f.role;
        fn.settings = profile.functions[f.index].serial;
        fn.bulkIn = f.bulkIn;
        // A function without interfaces gets 0, which notifications then use as their interface
        // number.
        fn.notifyInterface = f.interfaces.empty() ? 0 : f.interfaces.front();
        if (f.role == FunctionRole::AtPort)
        {
            // The AT identity is the one the device-management service reports.
            AtIdentity identity{dms.manufacturer.empty() ? id.manufacturer : dms.manufacturer, dms.model,
                                dms.revision, dms.imei.empty() ? id.serialNumber : dms.imei};
            fn.at = std::make_unique<AtInterpreter>(std::move(identity), fn.settings.atEcho);
        }
        // The function is entered before its plane is installed, because an uplink looks it up by
        // this index and discards the data when it is not found.
        functions_.emplace(f.index, std::move(fn));
        auto plane = std::make_shared<Plane>(this, f.index);
        planes_.push_back(plane);
        device.SetDataPlane(f.index, plane);
    }
}

SerialModel::~SerialModel()
{
    {
        std::lock_guard lock(mutex_);
        // Set first, so that OnUplink and ScheduleLocked refuse new work while the rest is taken
        // down.
        stopping_ = true;
        timeline_.clear();
        outbox_.clear();
    }
    // Done without the mutex, because a running Expired needs it to finish and waiting for it
    // under the lock would deadlock.
    timer_.reset(); // cancels the timer and waits for a running DPC
    for (auto& plane : planes_)
        plane->Detach();
    // The device gets planes that do not depend on this model in place of the detached ones.
    for (const auto& [index, fn] : functions_)
        device_.SetDataPlane(index, std::make_shared<LoopbackDataPlane>());
}

std::optional<size_t> SerialModel::FunctionOf(FunctionRole role) const
{
    for (const auto& [index, fn] : functions_)
        if (fn.role == role)
            return index;
    return std::nullopt;
}

SerialModel::Function* SerialModel::Find(size_t function)
{
    auto it = functions_.find(function);
    return it == functions_.end() ? nullptr : &it->second;
}

const SerialModel::Function* SerialModel::Find(size_t function) const
{
    auto it = functions_.find(function);
    return it == functions_.end() ? nullptr : &it->second;
}

int64_t SerialModel::NowLocked() const
{
    // The caller holds the mutex. Without a live timer the time is 0, and ScheduleLocked then runs
    // each step at once. The null test matters during destruction, when the timer is already gone.
    return timer_ && timer_->Live() ? sim::clock::SinceBoot() : 0;
}

void SerialModel::Deliver(size_t function, std::span<const uint8_t> bytes, uint32_t afterMs)
{
    {
        std::lock_guard lock(mutex_);
        Step s;
        s.function = function;
        s.kind = Kind::In;
        s.bytes.assign(bytes.begin(), bytes.end());
        ScheduleLocked(std::move(s), afterMs);
    }
    // Drain takes the mutex itself, so the scheduling block has to release it first. If another
    // thread is already draining, that thread sends the bytes and this call may return earlier.
    Drain();
}

void SerialModel::DeliverChunks(size_t function, std::span<const uint8_t> data, size_t chunk, uint32_t gapMs,
                                uint32_t firstMs)
{
    // A chunk of 0 means all data in one piece. The 1 for empty data only keeps the step nonzero,
    // as the loop then schedules nothing.
    if (chunk == 0)
        chunk = data.size() ? data.size() : 1;
    {
        std::lock_guard lock(mutex_);
        uint64_t after = firstMs;
        // Ten bytes with chunk 4, gap 20 and first 100 go out as 4 bytes at 100 ms, 4 at 120 ms
        // and 2 at 140 ms. The sum is 64 bits wide and is clamped when passed on, so long scripts
        // cannot wrap to an early time.
        for (size_t at = 0; at < data.size(); at += chunk, after += gapMs)
        {
            Step s;
            s.function = function;
            s.kind = Kind::In;
            const size_t n = std::min(chunk, data.size() - at);
            s.bytes.assign(data.begin() + at, data.begin() + at + n);
            ScheduleLocked(std::move(s), uint32_t(std::min<uint64_t>(after, UINT32_MAX)));
        }
    }
    Drain();
}

void SerialModel::PauseIn(size_t function, uint32_t forMs, uint32_t afterMs)
{
    {
        std::lock_guard lock(mutex_);
        Step hold;
        hold.function = function;
        hold.kind = Kind::Hold;
        ScheduleLocked(std::move(hold), afterMs);
        // With a duration of 0 no release is scheduled, and the pipe stays held until ResumeIn.
        // Otherwise a pause of 200 ms after 50 ms is released at 250 ms.
        if (forMs != 0)
        {
            Step release;
            release.function = function;
            release.kind = Kind::Release;
            ScheduleLocked(std::move(release), uint32_t(std::min<uint64_t>(uint64_t(afterMs) + forMs, UINT32_MAX)));
        }
    }
    Drain();
}

void SerialModel::ResumeIn(size_t function)
{
    {
        std::lock_guard lock(mutex_);
        Step release;
        release.function = function;
        release.kind = Kind::Release;
        ScheduleLocked(std::move(release), 0);
    }
    Drain();
}

std::optional<uint16_t> SerialModel::NotifyInterfaceOf(size_t function) const
{
    std::lock_guard lock(mutex_);
    const Function* fn = Find(function);
    if (!fn)
        return std::nullopt;
    return fn->notifyInterface;
}

bool SerialModel::SetLines(size_t function, uint16_t lines)
{
    // The lookup locks and unlocks the mutex by itself, so the device is called without it. An
    // unknown function makes the result false.
    const std::optional<uint16_t> iface = NotifyInterfaceOf(function);
    return iface && device_.NotifySerialState(*iface, lines & kSteadyLines);
}

bool SerialModel::SetConnectionSpeed(size_t function, uint32_t downlinkBps, uint32_t uplinkBps)
{
    const std::optional<uint16_t> iface = NotifyInterfaceOf(function);
    return iface && device_.NotifyConnectionSpeed(*iface, downlinkBps, uplinkBps);
}

bool SerialModel::NotifyNetworkConnection(size_t function, bool connected)
{
    const std::optional<uint16_t> iface = NotifyInterfaceOf(function);
    return iface && device_.NotifyNetworkConnection(*iface, connected);
}

bool SerialModel::AnnounceResponse(size_t function)
{
    const std::optional<uint16_t> iface = NotifyInterfaceOf(function);
    return iface && device_.QueueNotification(*iface, cdc::ResponseAvailable, 0);
}

void SerialModel::Signal(size_t function, uint16_t bits, uint32_t afterMs)
{
    {
        std::lock_guard lock(mutex_);
        Step s;
        s.function = function;
        s.kind = Kind::Signal;
        // The steady lines are stripped because Perform adds their level at the moment of sending,
        // which may differ from the level now.
        s.bits = uint16_t(bits & ~kSteadyLines);
        ScheduleLocked(std::move(s), afterMs);
    }
    Drain();
}

bool SerialModel::GpsRunning(size_t function) const
{
    std::lock_guard lock(mutex_);
    const Function* fn = Find(function);
    return fn && fn->gpsRunning;
}

bool SerialModel::AtEcho(size_t function) const
{
    std::lock_guard lock(mutex_);
    const Function* fn = Find(function);
    return fn && fn->at && fn->at->echo();
}

SerialCounters SerialModel::counters(size_t function) const
{
    std::lock_guard lock(mutex_);
    const Function* fn = Find(function);
    if (!fn)
        return {};
    // A copy is completed with the interpreter's own line and error counts, which are not kept in
    // the stored counters.
    SerialCounters c = fn->counters;
    if (fn->at)
    {
        c.atLines = fn->at->lines();
        c.atErrors = fn->at->errors();
    }
    return c;
}

// ---- What the host writes.

void SerialModel::OnUplink(size_t function, std::span<const uint8_t> data)
{
    {
        std::lock_guard lock(mutex_);
        Function* fn = Find(function);
        if (!fn || stopping_)
            return;
        switch (fn->role)
        {
        case FunctionRole::AtPort:
        {
            std::vector<AtOutput> out;
            fn->at->Feed(data, out);
            // Only answers take the configured delay; other output, such as echo, is due at once.
            // ScheduleLocked still keeps it behind output that was scheduled earlier.
            for (AtOutput& o : out)
            {
                Step s;
                s.function = function;
                s.kind = Kind::In;
                s.bytes = std::move(o.bytes);
                ScheduleLocked(std::move(s), o.answer ? fn->settings.answerDelayMs : 0);
            }
            break;
        }
        case FunctionRole::Diagnostics:
            ++fn->counters.diagnosticsFrames;
            // Each transfer counts as one frame, even an empty one, but only data that is not
            // empty is echoed.
            if (fn->settings.diagnostics == DiagnosticsAnswer::Echo && !data.empty())
            {
                Step s;
                s.function = function;
                s.kind = Kind::In;
                s.bytes.assign(data.begin(), data.end());
                ScheduleLocked(std::move(s), fn->settings.answerDelayMs);
            }
            break;
        case FunctionRole::Nmea:
            ScanGpsCommands(function, data);
            break;
        default:
            break;
        }
    }
    Drain();
}

void SerialModel::ScanGpsCommands(size_t function, std::span<const uint8_t> data)
{
    // Runs with the mutex held by OnUplink, which has already checked that the function exists.
    Function& fn = functions_.at(function);
    // A command may arrive cut over two transfers: the text starts with what was kept of the last.
    std::string text = fn.gpsCarry;
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    size_t at = 0, matched = 0;
    while (at < text.size())
    {
        const std::string_view rest(text.data() + at, text.size() - at);
        if (rest.starts_with(kGpsStart))
        {
            ++fn.counters.gpsStarts;
            at += kGpsStartLength;
            matched = at;
            // A start during a run is only counted. Scheduling another tick would create a second
            // chain and double the fixes.
            if (fn.gpsRunning)
                continue;
            fn.gpsRunning = true;
            Step tick;
            tick.function = function;
            tick.kind = Kind::Tick;
            tick.generation = ++fn.gpsGeneration;
            ScheduleLocked(std::move(tick), 0); // the first fix at once
        }
        else if (rest.starts_with(kGpsStop))
        {
            ++fn.counters.gpsStops;
            at += kGpsStopLength;
            matched = at;
            fn.gpsRunning = false;
            ++fn.gpsGeneration; // a tick still due belongs to the old run and does nothing
        }
        else
        {
            ++at;
        }
    }
    // Keeps at most one byte less than a start command, so a cut command can complete but a whole
    // start is never counted twice. If the command had 10 bytes, 25 bytes without a match would
    // keep the last 9. Nothing before the end of the last match is kept.
    const size_t keep = std::max(matched, text.size() - std::min(text.size(), kGpsStartLength - 1));
    fn.gpsCarry = text.substr(keep);
}

// ---- The timeline.

void SerialModel::ScheduleLocked(Step step, uint32_t afterMs)
{
    Function* fn = Find(step.function);
    if (!fn || stopping_)
        return;
    const int64_t now = NowLocked();
    int64_t due = now + int64_t(afterMs) * sim::clock::kMillisecond;
    // What the function sends keeps its order; pauses of its pipe and the GPS ticks keep their
    // own times and hold no data back.
    if (step.kind == Kind::In || step.kind == Kind::Signal)
    {
        // With an answer delay of 100 ms, a command at 0 has its answer due at 100. The echo of a
        // second command at 30 ms is raised to 100 too, so it cannot overtake that answer.
        due = std::max(due, fn->lastDue);
        fn->lastDue = due;
    }
    if (step.kind == Kind::In)
        fn->counters.bytesScheduled += step.bytes.size();
    // Steps already due skip the timer and go to the outbox within this call. Without a live timer
    // the delays are dropped and steps follow in call order.
    if (due <= now || !timer_->Live())
    {
        RunLocked(step, due);
        return;
    }
    InsertLocked(due, std::move(step));
}

void SerialModel::InsertLocked(int64_t due, Step step)
{
    // Decided before the insertion. The timer is armed anew only for a new earliest step: with the
    // head at 500, a step at 300 rearms it, while one at 700 is left for Expired to arm later.
    const bool first = timeline_.empty() || due < timeline_.begin()->first;
    timeline_.emplace(due, std::move(step));
    if (first)
        timer_->Arm(due - NowLocked());
}

void SerialModel::RunLocked(Step& step, int64_t due)
{
    Function& fn = functions_.at(step.function);
    // The mutex is held here, so the device must not be called; the step is only queued for Drain.
    if (step.kind != Kind::Tick)
    {
        outbox_.push_back(std::move(step));
        return;
    }
    // After a quick stop and start, the old tick may still be due while a new chain runs. Its
    // generation no longer matches, so it ends here.
    if (!fn.gpsRunning || step.generation != fn.gpsGeneration)
        return;
    const NmeaTime t = NmeaTimeOf(sim::KernelRunning() ? sim::clock::Now() : sim::KernelConfig{}.bootSystemTime);
    const std::string fix = NmeaGga(t) + NmeaRmc(t);
    Step in;
    in.function = step.function;
    in.kind = Kind::In;
    in.bytes.assign(fix.begin(), fix.end());
    ++fn.counters.fixes;
    // The fix goes straight to the outbox and bypasses ScheduleLocked, so its bytes have to be
    // counted here.
    fn.counters.bytesScheduled += in.bytes.size();
    outbox_.push_back(std::move(in));
    // The next tick counts from the due time, not from now, so lateness does not add up: a tick
    // due at 1000 ms and run at 1007 with a 1000 ms interval is next due at 2000. Without a live
    // timer no further tick is queued.
    if (timer_->Live())
        InsertLocked(due + int64_t(fn.settings.nmeaIntervalMs) * sim::clock::kMillisecond, std::move(step));
}

void SerialModel::Expired()
{
    {
        std::lock_guard lock(mutex_);
        const int64_t now = NowLocked();
        while (!timeline_.empty() && timeline_.begin()->first <= now && !stopping_)
        {
            // The step is taken out of the timeline before it runs, because a tick moves itself
            // back in with a new time. The loop therefore looks at the earliest entry afresh each
            // round.
            auto node = timeline_.extract(timeline_.begin());
            RunLocked(node.mapped(), node.key());
        }
        if (!timeline_.empty() && !stopping_)
            timer_->Arm(timeline_.begin()->first - now);
    }
    Drain();
}

void SerialModel::Drain()
{
    std::unique_lock lock(mutex_);
    // One thread performs the steps at a time, in order; a step that makes the device call back
    // into the model on this thread only adds to the outbox.
    if (draining_)
        return;
    draining_ = true;
    while (!outbox_.empty())
    {
        Step step = std::move(outbox_.front());
        outbox_.pop_front();
        // Unlocked while the device is called, since its callbacks reach OnUplink, which needs the
        // mutex. The step was moved out first because the outbox can change meanwhile.
        lock.unlock();
        Perform(step);
        lock.lock();
    }
    // Cleared under the same lock that saw the outbox empty, so a step added by another thread is
    // either seen by this loop or drained by that thread.
    draining_ = false;
}

void SerialModel::Perform(const Step& step)
{
    std::optional<uint8_t> in;
    uint16_t iface = 0;
    {
        // The endpoint and interface are copied under the lock, and the device is called after it
        // is released. Data, hold and release steps for a function without a bulk IN pipe have no
        // effect.
        std::lock_guard lock(mutex_);
        const Function* fn = Find(step.function);
        if (!fn)
            return;
        in = fn->bulkIn;
        iface = fn->notifyInterface;
    }
    switch (step.kind)
    {
    case Kind::In:
        if (in)
            device_.QueueIn(*in, step.bytes);
        break;
    case Kind::Hold:
        if (in)
            device_.HoldEndpoint(*in);
        break;
    case Kind::Release:
        if (in)
            device_.ReleaseEndpoint(*in);
        break;
    case Kind::Signal:
    {
        // The event is sent with the current steady lines and then cleared by a second
        // notification. With both lines up (0x03) and a ring (0x08), the host sees 0x0B and then
        // 0x03.
        const uint16_t lines = device_.LineStateOf(iface).serialState & kSteadyLines;
        device_.NotifySerialState(iface, uint16_t(lines | step.bits));
        device_.NotifySerialState(iface, lines);
        break;
    }
    // Ticks are consumed in RunLocked and do not enter the outbox; the case only completes the
    // switch.
    case Kind::Tick:
        break;
    }
}

} // namespace sim::modem
