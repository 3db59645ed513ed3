// The machine: a booted kernel with its registry seeded, drivers loaded by service name, buses
// devices are plugged into and unplugged from, system power transitions, and user-mode access to
// named devices. Construction boots the kernel on the calling thread, which becomes one of the
// machine's threads (its waits count for the clock); other host threads that wait on the machine
// attach themselves with sim::AttachedThread. Destruction tears the machine down: user handles are
// closed, every bus is emptied, drivers are unloaded and the verifier runs its final checks.
#pragma once

#include <atomic>

#include <wdm.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "sim/kernel/iouser.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/po.h"
#include "sim/kernel/registry.h"

namespace sim
{

class Machine;

struct MachineConfig
{
    KernelConfig kernel;
    // Registry text (.reg syntax, see registry::Seed) applied once the kernel is up.
    std::string registrySeed;
};

// A bus devices are plugged into. The root bus comes with every machine; another bus (USB, say)
// is added with Machine::AddBus and offers its own Plug for the descriptions it understands, so
// "plug a device described by X under bus Y" is Machine::Bus<Y>().Plug(X).
class Bus
{
  public:
    virtual ~Bus() = default;
    virtual std::string_view Name() const = 0;
    // Teardown: every device still plugged into this bus leaves it.
    virtual void UnplugAll() = 0;

  protected:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

// The root bus: root-enumerated devices described by a pnp::DeviceDescription.
class RootBus final : public Bus
{
  public:
    std::string_view Name() const override { return "ROOT"; }
    // Plugs the device and waits until the PnP manager has started it (or failed to). nullptr when
    // a present device already has the same instance path.
    pnp::Node Plug(const pnp::DeviceDescription& description);
    // The device leaves without warning (surprise removal, then remove).
    void Unplug(pnp::Node node);
    void UnplugAll() override;
    // Devices plugged and not unplugged yet, in plug order.
    const std::vector<pnp::Node>& Plugged() const { return plugged_; }

  private:
    std::vector<pnp::Node> plugged_;
};

class Machine
{
  public:
    explicit Machine(const MachineConfig& config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Kernel& kernel() { return *kernel_; }

    // ----- Registry
    registry::SeedResult SeedRegistry(std::string_view text);
    std::string DumpRegistry(std::u16string_view root = registry::kRoot) const;

    // ----- Drivers
    // Creates the service key (ImagePath, Type 1, Start 3 where missing) and runs DriverEntry.
    NTSTATUS LoadDriver(std::u16string_view service, PDRIVER_INITIALIZE entry);
    // Makes a driver known without loading it: the PnP manager loads it when a device needs it.
    void RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE entry);
    // See pnp::UnloadDriver: STATUS_DEVICE_BUSY while the driver still has devices.
    NTSTATUS UnloadDriver(std::u16string_view service);
    PDRIVER_OBJECT Driver(std::u16string_view service) const;
    // What installing a driver package does: devices reporting matchId get this install.
    void InstallDriver(std::u16string_view matchId, pnp::DriverInstall install);

    // ----- Buses and devices
    RootBus& Root() { return *root_; }
    // Adds a bus; the machine owns it and empties it at teardown (the last added first).
    template <class B> B& AddBus(std::unique_ptr<B> bus)
    {
        B& added = *bus;
        buses_.push_back(std::move(bus));
        return added;
    }
    // The bus of type B (the first one added); throws std::out_of_range when there is none.
    template <class B> B& GetBus()
    {
        for (const auto& bus : buses_)
            if (auto* found = dynamic_cast<B*>(bus.get()))
                return *found;
        throw std::out_of_range(std::string("no bus of type ") + typeid(B).name());
    }
    // Shorthands for the root bus.
    pnp::Node PlugRootDevice(const pnp::DeviceDescription& description) { return root_->Plug(description); }
    void UnplugRootDevice(pnp::Node node) { root_->Unplug(node); }

    // ----- Power
    // The system transition (po::SetSystemPowerState); returns a veto's status.
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE SystemPower() const;

    // ----- User mode (sim::user processes; handles belong to the process that opened them)
    // The default caller: an administrator's process (user::DefaultProcess).
    user::Process& User();
    // The process of programs running as token: made on first use, one per token name, owned by
    // the machine.
    user::Process& ProcessFor(const se::Token& token);
    // What an application calls, as the default caller, or as the caller `as` names.
    NTSTATUS CreateFile(std::u16string_view path, ACCESS_MASK desiredAccess, HANDLE* handle,
                        const se::Token* as = nullptr);
    NTSTATUS CloseHandle(HANDLE handle, const se::Token* as = nullptr);
    NTSTATUS ReadFile(HANDLE handle, void* buffer, ULONG length, ULONG* bytesRead,
                      const se::Token* as = nullptr);
    NTSTATUS WriteFile(HANDLE handle, const void* buffer, ULONG length, ULONG* bytesWritten,
                       const se::Token* as = nullptr);
    NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG* bytesReturned, const se::Token* as = nullptr);
    // The COM ports as an application lists them: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
    // (the device's name, the port's name), in the key's order.
    struct ComPort
    {
        std::u16string device; // "\Device\VTUSB_COM3_1"
        std::u16string name;   // "COM3"
    };
    std::vector<ComPort> ComPorts() const;
    // Opens a COM port by its name ("COM3") as an application does, through "\\.\COM3".
    NTSTATUS OpenComPort(std::u16string_view name, HANDLE* handle, const se::Token* as = nullptr);
    // Cancels the calling thread's requests pending on handle.
    NTSTATUS CancelIo(HANDLE handle, ULONG* cancelled = nullptr, const se::Token* as = nullptr);

    // ----- Teardown
    // Ends the user processes (their requests are cancelled, their handles closed), empties the buses (the
    // last added first), removes what is left and unloads every driver. The destructor calls it; calling it
    // earlier lets a test look at what the teardown reported before the kernel goes.
    void Shutdown();

  private:
    std::unique_ptr<Kernel> kernel_;
    RootBus* root_ = nullptr;
    std::vector<std::unique_ptr<Bus>> buses_; // buses_[0] is the root bus
    std::vector<std::unique_ptr<user::Process>> processes_;
    std::atomic<bool> usedDefaultProcess_ = false; // set by every thread that calls as the default user
    bool shutDown_ = false;
};

} // namespace sim
