// The machine: boots a kernel, seeds its registry, loads drivers, owns the buses devices are
// plugged into, runs system power transitions, and tears it all down in the order a system that
// shuts down would: user handles, devices, drivers, then the kernel and its final checks.
#include "machine.h"

#include <algorithm>
#include <stdexcept>

namespace sim
{

// ---------------------------------------------------------------------------------------------
// The root bus

pnp::Node RootBus::Plug(const pnp::DeviceDescription& description)
{
    pnp::Node node = pnp::PlugRootDevice(description);
    // A null node is not recorded, so plugged_ holds just the devices that UnplugAll has to
    // remove.
    if (node)
        plugged_.push_back(node);
    return node;
}

void RootBus::Unplug(pnp::Node node)
{
    // A node that is not in the list, such as one already unplugged, is ignored, so unplugging
    // twice does nothing the second time.
    auto found = std::find(plugged_.begin(), plugged_.end(), node);
    if (found == plugged_.end())
        return;
    // The entry goes before the PnP call, so the iterator is not held across it and Plugged() no
    // longer lists a device that is leaving.
    plugged_.erase(found);
    pnp::UnplugRootDevice(node);
}

// The loop ends because each Unplug erases the entry it was given. The node is passed by value, so
// erasing the back element does not disturb the argument.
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
    // The raw pointer is taken before the move empties root. It stays valid as buses_ grows,
    // because the vector moves the owning pointers and not the buses.
    root_ = root.get();
    buses_.push_back(std::move(root));
    if (!config.registrySeed.empty())
    {
        registry::SeedResult result = registry::Seed(config.registrySeed);
        if (!result.ok())
        {
            // The destructor does not run for an object whose constructor throws, so the teardown
            // is done here by hand, in the destructor's order.
            Shutdown();
            kernel_.reset();
            throw std::invalid_argument("machine registry seed: " + result.message);
        }
    }
}

Machine::~Machine()
{
    Shutdown();
    // Members are destroyed in reverse order of declaration, which would drop the buses and
    // processes before the kernel. The explicit reset ends the kernel while the bus objects still
    // exist.
    kernel_.reset();
}

registry::SeedResult Machine::SeedRegistry(std::string_view text)
{
    return registry::Seed(text);
}

std::string Machine::DumpRegistry(std::u16string_view root) const
{
    return registry::Dump(root);
}

NTSTATUS Machine::LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry)
{
    return pnp::LoadDriver(service, entry);
}

void Machine::RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE entry)
{
    pnp::RegisterDriverImage(service, entry);
}

NTSTATUS Machine::UnloadDriver(std::u16string_view service)
{
    return pnp::UnloadDriver(service);
}

PDRIVER_OBJECT Machine::Driver(std::u16string_view service) const
{
    return pnp::LoadedDriver(service);
}

void Machine::InstallDriver(std::u16string_view matchId, pnp::DriverInstall install)
{
    pnp::AddInstall(matchId, std::move(install));
}

NTSTATUS Machine::SetSystemPower(SYSTEM_POWER_STATE state)
{
    return po::SetSystemPowerState(state);
}

SYSTEM_POWER_STATE Machine::SystemPower() const
{
    return po::SystemState();
}

user::Process& Machine::User()
{
    // Shutdown reads this flag and ends the default process only if someone has asked for it.
    usedDefaultProcess_ = true;
    return user::DefaultProcess();
}

user::Process& Machine::ProcessFor(const se::Token& token)
{
    // The name alone decides the match: a later token with the same name gets the process made
    // with the first one, whatever else differs between them.
    for (const auto& process : processes_)
        if (process->Token().name == token.name)
            return *process;
    processes_.push_back(std::make_unique<user::Process>(token, token.name + " process"));
    return *processes_.back();
}

NTSTATUS Machine::CreateFile(std::u16string_view path, ACCESS_MASK desiredAccess, HANDLE* handle,
                             const se::Token* as)
{
    // The handle belongs to the process chosen here, so later calls on it must pass a token of the
    // same name, or none if none was given.
    user::Process& caller = as ? ProcessFor(*as) : User();
    return caller.CreateFile(path, desiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             user::Disposition::OpenExisting, handle);
}

NTSTATUS Machine::CloseHandle(HANDLE handle, const se::Token* as)
{
    return (as ? ProcessFor(*as) : User()).CloseHandle(handle);
}

NTSTATUS Machine::ReadFile(HANDLE handle, void* buffer, ULONG length, ULONG* bytesRead, const se::Token* as)
{
    return (as ? ProcessFor(*as) : User()).ReadFile(handle, buffer, length, bytesRead);
}

NTSTATUS Machine::WriteFile(HANDLE handle, const void* buffer, ULONG length, ULONG* bytesWritten,
                            const se::Token* as)
{
    return (as ? ProcessFor(*as) : User()).WriteFile(handle, buffer, length, bytesWritten);
}

NTSTATUS Machine::DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                  void* output, ULONG outputLength, ULONG* bytesReturned, const se::Token* as)
{
    return (as ? ProcessFor(*as) : User())
        .DeviceIoControl(handle, code, input, inputLength, output, outputLength, bytesReturned);
}

std::vector<Machine::ComPort> Machine::ComPorts() const
{
    std::vector<ComPort> ports;
    for (const registry::Value& value : registry::Values(u"\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM"))
    {
        if (value.type != REG_SZ)
            continue;
        std::u16string text;
        // Each pair of bytes is one UTF-16 unit, low byte first: 43 00 4F 00 4D 00 33 00 00 00
        // gives "COM3", ending at the zero unit. Data without a terminator is read to its end, and
        // an odd last byte is dropped.
        for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        {
            const char16_t c = char16_t(value.data[i] | value.data[i + 1] << 8);
            if (c == 0)
                break;
            text.push_back(c);
        }
        ports.push_back({value.name, text});
    }
    return ports;
}

NTSTATUS Machine::OpenComPort(std::u16string_view name, HANDLE* handle, const se::Token* as)
{
    return CreateFile(u"\\\\.\\" + std::u16string(name), GENERIC_READ | GENERIC_WRITE, handle, as);
}

NTSTATUS Machine::CancelIo(HANDLE handle, ULONG* cancelled, const se::Token* as)
{
    return (as ? ProcessFor(*as) : User()).CancelIo(handle, cancelled);
}

void Machine::Shutdown()
{
    if (shutDown_ || !kernel_)
        return;
    // Set before the work starts, so the destructor's call after an explicit Shutdown returns at
    // once.
    shutDown_ = true;
    // Programs end before the devices go, as on a system that shuts down.
    for (auto process = processes_.rbegin(); process != processes_.rend(); ++process)
        (*process)->Exit();
    if (usedDefaultProcess_)
        user::DefaultProcess().Exit();
    for (auto bus = buses_.rbegin(); bus != buses_.rend(); ++bus)
        (*bus)->UnplugAll();
    pnp::RemoveAllAndUnload();
    // References handed out by ProcessFor dangle from here on. The kernel itself stays up until
    // the destructor resets it.
    processes_.clear();
}

} // namespace sim
