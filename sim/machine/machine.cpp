// The machine: boots a kernel, seeds its registry, loads drivers, owns the buses devices are
// plugged into, runs system power transitions, and tears it all down in the order a system that
// shuts down would: user handles, devices, drivers, then the kernel and its final checks.
#include "machine.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

// ---------------------------------------------------------------------------------------------
// The root bus

pnp::Node RootBus::Plug(const pnp::DeviceDescription& description)
{
    pnp::Node node = pnp::PlugRootDevice(description);
    if (node)
        plugged_.push_back(node);
    return node;
}

void RootBus::Unplug(pnp::Node node)
{
    auto found = std::find(plugged_.begin(), plugged_.end(), node);
    if (found == plugged_.end())
        return;
    plugged_.erase(found);
    pnp::UnplugRootDevice(node);
}

void RootBus::UnplugAll()
{
    // The last plugged first, as the devices arrived in the other order.
    while (!plugged_.empty())
        Unplug(plugged_.back());
}

// ---------------------------------------------------------------------------------------------
// The machine

Machine::Machine(const MachineConfig& config) : kernel_(std::make_unique<Kernel>(config.kernel))
{
    auto root = std::make_unique<RootBus>();
    root_ = root.get();
    buses_.push_back(std::move(root));
    if (!config.registrySeed.empty())
    {
        registry::SeedResult result = registry::Seed(config.registrySeed);
        if (!result.ok())
        {
            Shutdown();
            kernel_.reset();
            throw std::invalid_argument("machine registry seed: " + result.message);
        }
    }
}

Machine::~Machine()
{
    Shutdown();
    kernel_.reset();
}

registry::SeedResult Machine::SeedRegistry(std::string_view text) { return registry::Seed(text); }

std::string Machine::DumpRegistry(std::u16string_view root) const { return registry::Dump(root); }

NTSTATUS Machine::LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry)
{
    return pnp::LoadDriver(service, entry);
}

void Machine::RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE entry)
{
    pnp::RegisterDriverImage(service, entry);
}

NTSTATUS Machine::UnloadDriver(std::u16string_view service) { return pnp::UnloadDriver(service); }

PDRIVER_OBJECT Machine::Driver(std::u16string_view service) const { return pnp::LoadedDriver(service); }

void Machine::InstallDriver(std::u16string_view matchId, pnp::DriverInstall install)
{
    pnp::AddInstall(matchId, std::move(install));
}

NTSTATUS Machine::SetSystemPower(SYSTEM_POWER_STATE state) { return po::SetSystemPowerState(state); }

SYSTEM_POWER_STATE Machine::SystemPower() const { return po::SystemState(); }

void Machine::Shutdown()
{
    if (shutDown_ || !kernel_)
        return;
    shutDown_ = true;
    for (auto bus = buses_.rbegin(); bus != buses_.rend(); ++bus)
        (*bus)->UnplugAll();
    pnp::RemoveAllAndUnload();
}

} // namespace sim
