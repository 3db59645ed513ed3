/*
 * Builds a simulated machine around the network and filter drivers, plugs in a modem model, and
 * lets tests follow the start-up from both the NDIS side and the modem's request log. Start fills
 * the machine, bus, port and adapter members that the other methods read, and Stop clears them, so
 * a fixture that starts twice needs Stop in between. Waiting is done by polling: look at the
 * state, sleep 100 ms of simulated time, look again, and give up after a fixed number of rounds.
 */
#include "ini_fixture.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "filter/flt.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/sched.h"

namespace initest
{

namespace
{
constexpr LONGLONG kPoll = 100 * 10000LL; // 100 ms
}

std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    // The cast makes the 8-bit service print as a number rather than a character, and std::dec is
    // put back because std::hex would otherwise stick to the caller's stream.
    return out << "{" << (int)seen.service << ", 0x" << std::hex << seen.message << std::dec << "}";
}

sim::registry::Value Dword(std::u16string_view name, ULONG value)
{
    sim::registry::Value v;
    v.name = name;
    v.type = REG_DWORD;
    v.data.resize(sizeof(value));
    std::memcpy(v.data.data(), &value, sizeof(value));
    return v;
}

InitTest::~InitTest()
{
    Stop();
}

void InitTest::Stop()
{
    // A second call finds no machine and only clears members again, so the destructor can follow
    // an explicit Stop. Clearing adapter_ matters to the next Start, whose wait loop runs only
    // while it is null.
    if (machine_ != nullptr)
        machine_->Shutdown();
    machine_.reset();
    bus_ = nullptr;
    port_ = 0;
    adapter_ = nullptr;
}

sim::ndis::Adapter* InitTest::Start(MachineSetup setup)
{
    sim::MachineConfig config;
    config.kernel.osMajor = setup.osMajor;
    config.kernel.osMinor = setup.osMinor;
    config.kernel.osBuild = setup.osMinor == 0 ? 6002 : 7601;
    machine_ = std::make_unique<sim::Machine>(config);
    // The names registered here are the ones the two installs below refer to, as service or as
    // lower filter.
    machine_->RegisterDriver(kFilterService, FLT_DriverEntry);
    machine_->RegisterDriver(kNetworkService, DriverEntry);
    bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>());

    sim::pnp::DriverInstall composite;
    composite.service = std::u16string(sim::usb::kCompositeService);
    composite.lowerFilters = {kFilterService};
    composite.className = u"USB";
    composite.classGuid = {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    composite.driverKeyValues = std::move(setup.compositeKey);
    machine_->InstallDriver(u"USB\\VID_5E0A&PID_0410", composite);

    sim::pnp::DriverInstall network;
    network.service = kNetworkService;
    network.className = u"Net";
    network.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    network.driverKeyValues = std::move(setup.driverKey);
    network.friendlyName = std::move(setup.friendlyName);
    network.deviceDescription = std::move(setup.description);
    for (const std::u16string& function : setup.moreFunctions)
        machine_->InstallDriver(u"USB\\VID_5E0A&PID_0410&" + function, network);
    machine_->InstallDriver(u"USB\\VID_5E0A&PID_0410&MI_04", network);

    // Runs after the installs and before the modem is built, so allocation counts or failures
    // armed here cover the plug and what follows, not the machine's own set-up.
    if (setup.beforePlug)
        setup.beforePlug();
    auto modem = std::make_shared<sim::modem::Modem>(std::move(setup.profile));
    if (setup.arrangeModem)
        setup.arrangeModem(*modem);
    port_ = bus_->Plug(std::move(modem));
    // Port 0 means the plug failed. The machine stays up until Stop.
    if (port_ == 0)
        return nullptr;
    // At most 600 rounds of 100 ms, so 60 simulated seconds.
    for (int i = 0; i < 600 && adapter_ == nullptr; ++i)
    {
        for (sim::ndis::Adapter* a : sim::ndis::Adapters())
        {
            sim::ndis::AdapterState state = sim::ndis::State(a);
            // A failed or removed adapter also counts as settled, so callers must check the state
            // themselves. With several settled adapters in one pass, the last one listed wins.
            if (state != sim::ndis::AdapterState::Added && state != sim::ndis::AdapterState::Initializing)
                adapter_ = a;
        }
        if (adapter_ == nullptr)
            SleepFor(kPoll);
    }
    return adapter_;
}

MiniportAdapter* InitTest::Miniport() const
{
    if (adapter_ == nullptr)
        return nullptr;
    return static_cast<MiniportAdapter*>(sim::ndis::Info(adapter_).miniportContext);
}

std::vector<MiniportAdapter*> InitTest::WaitForMiniports(size_t count)
{
    std::vector<MiniportAdapter*> done;
    for (int i = 0; i < 600; ++i)
    {
        // Each pass collects afresh, so no adapter appears twice. On timeout the list is shorter
        // than count, and it can also be longer.
        done.clear();
        for (sim::ndis::Adapter* a : sim::ndis::Adapters())
            if (sim::ndis::State(a) == sim::ndis::AdapterState::Running)
                done.push_back(static_cast<MiniportAdapter*>(sim::ndis::Info(a).miniportContext));
        if (done.size() >= count)
            break;
        SleepFor(kPoll);
    }
    return done;
}

bool InitTest::WaitForRequests(Seen which, size_t count)
{
    for (int i = 0; i < 50; ++i)
    {
        // Counts from the start of the log, not from this call: after one earlier request of the
        // kind, waiting for a new one takes a count of 2.
        if (CountOf(Requests(), which) >= count)
            return true;
        SleepFor(kPoll);
    }
    return false;
}

std::vector<Seen> InitTest::Requests()
{
    return RequestsFrom(0);
}

std::vector<Seen> InitTest::RequestsFrom(size_t skip)
{
    std::vector<Seen> seen;
    std::vector<sim::modem::rpx::LoggedRequest> log = Modem().rpx().RequestLog();
    // skip counts logged packets, as RequestCount does, not Seen entries: a packet with two
    // messages is one step here but yields two entries.
    for (size_t i = skip; i < log.size(); ++i)
        for (const sim::modem::rpx::Message& message : log[i].packet.messages)
            seen.push_back({log[i].packet.service, message.id});
    return seen;
}

} // namespace initest

namespace initest
{

std::optional<uint32_t> RequestTlv32(const std::vector<sim::modem::rpx::LoggedRequest>& log, uint8_t service,
                                     uint16_t message, size_t nth, uint8_t tlv)
{
    for (const sim::modem::rpx::LoggedRequest& entry : log)
    {
        if (entry.packet.service != service)
            continue;
        for (const sim::modem::rpx::Message& m : entry.packet.messages)
        {
            if (m.id != message)
                continue;
            // With nth = 1 the first match compares 1 and is passed over, leaving 0, so the second
            // match is taken. Every path after that returns.
            if (nth-- != 0)
                continue;
            const sim::modem::rpx::Tlv* found = m.Find(tlv);
            // The chosen request settles the answer: if its TLV is absent or under four bytes,
            // later requests are not tried. Of a longer value, the first four bytes are read.
            if (found == nullptr || found->value.size() < 4)
                return std::nullopt;
            uint32_t value;
            std::memcpy(&value, found->value.data(), sizeof(value));
            return value;
        }
    }
    return std::nullopt;
}

size_t CountOf(const std::vector<Seen>& seen, Seen which)
{
    return (size_t)std::count(seen.begin(), seen.end(), which);
}

void OnMachineThread(std::function<void()> body)
{
    PKTHREAD thread = sim::ps::StartThread("init test", std::move(body), nullptr);
    // No timeout, so body has finished on return and may capture the caller's locals by reference.
    // The thread reference is dropped only after the wait that uses it.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

} // namespace initest

namespace initest
{

void SleepFor(LONGLONG units)
{
    LARGE_INTEGER wait;
    // A negative due time is relative to now; a positive one would be an absolute system time.
    wait.QuadPart = -units;
    KEVENT never;
    // Nothing ever signals this event, so the wait can end only by its timeout.
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &wait);
}

} // namespace initest
