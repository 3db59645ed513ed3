/*
 * Drives a simulated machine with a modem and the miniport for the lifecycle tests. StartRunning
 * comes first, because the other helpers work on the adapter and modem it brought up. Calls into
 * the driver go through a machine thread, and their results come back through captured references.
 * RecordUplink gives the modem a plane that fills up while the test polls copies of it, with the
 * plane's mutex between the two. Waiting is polling in simulated time.
 */
#include "life_fixture.h"

#include "sim/kernel/kernel.h"
#include "sim/kernel/pnp.h"

namespace lifetest
{

void RecordingPlane::OnUplink(sim::modem::UsbDevice&, size_t, uint8_t, std::span<const uint8_t> data)
{
    std::lock_guard lock(mutex_);
    transfers_.emplace_back(data.begin(), data.end());
}

std::vector<std::vector<uint8_t>> RecordingPlane::Transfers() const
{
    std::lock_guard lock(mutex_);
    return transfers_;
}

std::vector<std::vector<uint8_t>> RecordingPlane::CommandFrames() const
{
    std::vector<std::vector<uint8_t>> frames;
    // The size test comes first so that the indexed bytes exist. Bytes 2 and 3 are the big-endian
    // payload length: 0x00 0x10 is 16, which with the four header bytes makes 20.
    for (const auto& t : Transfers())
        if (t.size() == 20 && (t[0] & 0x80) != 0 && t[2] == 0 && t[3] == 16)
            frames.push_back(t);
    return frames;
}

MiniportAdapter* LifeTest::StartRunning(initest::MachineSetup setup)
{
    sim::ndis::Adapter* adapter = Start(std::move(setup));
    if (adapter == nullptr || sim::ndis::State(adapter) != sim::ndis::AdapterState::Running)
        return nullptr;
    // A running adapter may still be in its RPX bring-up, so the state alone is not enough.
    if (!WaitUntil([this] { return ModemKnowsTheAdapter(); }))
        return nullptr;
    return Miniport();
}

NTSTATUS LifeTest::RemoveAdapter()
{
    return sim::pnp::RemoveDevice(sim::pnp::NodeOf(sim::ndis::Info(adapter_).pdo));
}

void LifeTest::UnplugModem()
{
    bus_->Unplug(port_);
}

std::shared_ptr<RecordingPlane> LifeTest::RecordUplink()
{
    auto plane = std::make_shared<RecordingPlane>();
    const auto& functions = Modem().usb().layout().functions;
    for (size_t i = 0; i < functions.size(); ++i)
        if (functions[i].role == sim::modem::FunctionRole::Network)
            Modem().usb().SetDataPlane(functions[i].index, plane);
    return plane;
}

void LifeTest::SetDeviceFlowControl(bool on)
{
    MiniportAdapter* mp = Miniport();
    initest::OnMachineThread([mp, on] { MPMAIN_SetDataFlowControl(mp, on ? 1 : 0); });
}

ULONG LifeTest::Count(PLIST_ENTRY list, PKSPIN_LOCK lock)
{
    ULONG count = 0;
    initest::OnMachineThread([&] { count = MPMAIN_CountList(list, lock); });
    return count;
}

bool LifeTest::ModemKnowsTheAdapter()
{
    MiniportAdapter* mp = Miniport();
    // The acquire read keeps the client id reads below from moving ahead of the flag.
    if (mp == nullptr || ReadUCharAcquire(&mp->RpxInitialised) != 1)
        return false;
    for (uint8_t service : initest::kAdapterServices)
        if (mp->ClientId[service] == 0 || !Modem().control().IsClient(service, mp->ClientId[service]))
            return false;
    return true;
}

bool LifeTest::WaitUntil(const std::function<bool()>& condition, int seconds)
{
    // Kernel time counts in 100 ns units, so this is 100 ms and ten steps make a second; the
    // default of 5 seconds gives 50 polls.
    constexpr LONGLONG kStep = 100 * 10000LL;
    for (int i = 0; i < seconds * 10; ++i)
    {
        if (condition())
            return true;
        initest::SleepFor(kStep);
    }
    // One last look, since the condition may have come true during the final sleep.
    return condition();
}

std::vector<UCHAR> Ipv4Packet(uint8_t marker)
{
    // The lengths must agree with the bytes: 0x21 is 33, made of 20 header bytes, 8 of UDP header
    // and 5 of data, and the UDP length 0x0D is 13. The marker is the first data byte and tells
    // packets apart.
    std::vector<UCHAR> p = {0x45, 0x00, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
                            10,   0,    0,    2,    192,  0,    2,    1,    0x30, 0x39, 0x00, 0x35,
                            0x00, 0x0D, 0x00, 0x00, marker, 1, 2, 3, 4};
    return p;
}

} // namespace lifetest
