// The machine: boot with a registry seed, drivers loaded by service name, root devices plugged
// and unplugged, system power, another bus plugged in through the extension point, and the
// teardown that unplugs everything, unloads the drivers and reports what they leaked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machine_testdriver.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "sim/machine/machine.h"

namespace {

using machinetest::Record;
using sim::pnp::NodeState;
using ::testing::ElementsAre;

sim::pnp::DeviceDescription MachineDevice(const std::u16string& id = u"MTEST")
{
    sim::pnp::DeviceDescription description;
    description.deviceId = id;
    description.deviceDescription = u"Machine test device";
    sim::pnp::DriverInstall install;
    install.service = u"mtest";
    install.classGuid = machinetest::kMachineTestClass;
    install.className = u"Ports";
    description.install = install;
    return description;
}

class MachineTest : public ::testing::Test {
protected:
    MachineTest() { machinetest::ResetRecord(); }
    ~MachineTest() override { machinetest::ResetRecord(); }
};

TEST_F(MachineTest, BootAppliesTheRegistrySeedAndABadSeedIsRefused)
{
    {
        sim::MachineConfig config;
        config.registrySeed = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\mtest\\Parameters]\n"
                              "\"VTDriverDebugMask\"=dword:00000074\n";
        sim::Machine machine(config);
        EXPECT_EQ(sim::registry::GetDword(std::u16string(sim::registry::kServices) + u"\\mtest\\Parameters",
                                          u"VTDriverDebugMask"),
                  0x74u);
        EXPECT_TRUE(machine.SeedRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\n\"A\"=\"b\"\n").ok());
        EXPECT_NE(machine.DumpRegistry(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab").find("\"A\"=\"b\""), std::string::npos);
    }
    sim::MachineConfig bad;
    bad.registrySeed = "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:nothex\n";
    EXPECT_THROW(sim::Machine machine(bad), std::invalid_argument);
}

TEST_F(MachineTest, LoadDriverMakesTheServiceKeyAndRunsDriverEntry)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"mtest", machinetest::MachineTestDriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(Record().entries, 1);
    std::u16string key = std::u16string(sim::registry::kServices) + u"\\mtest";
    EXPECT_EQ(sim::registry::GetDword(key, u"Type"), 1u);
    EXPECT_EQ(sim::registry::GetDword(key, u"Start"), 3u);
    EXPECT_TRUE(sim::registry::GetString(key, u"ImagePath").has_value());
    ASSERT_NE(machine.Driver(u"mtest"), nullptr);
    EXPECT_EQ(sim::registry::Narrow(std::u16string(machine.Driver(u"mtest")->DriverName.Buffer,
                                                   machine.Driver(u"mtest")->DriverName.Length / 2)),
              "\\Driver\\mtest");
}

TEST_F(MachineTest, RootDevicesArePluggedStartedAndUnplugged)
{
    sim::Machine machine;
    machine.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
    sim::pnp::Node first = machine.PlugRootDevice(MachineDevice(u"FIRST"));
    sim::pnp::Node second = machine.Root().Plug(MachineDevice(u"SECOND"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sim::pnp::State(first), NodeState::Started);
    EXPECT_EQ(sim::pnp::State(second), NodeState::Started);
    EXPECT_THAT(machine.Root().Plugged(), ElementsAre(first, second));
    EXPECT_EQ(machine.PlugRootDevice(MachineDevice(u"FIRST")), nullptr); // that instance is present

    machine.UnplugRootDevice(first);
    EXPECT_EQ(sim::pnp::State(first), NodeState::Deleted);
    EXPECT_THAT(machine.Root().Plugged(), ElementsAre(second));
    EXPECT_EQ(Record().unloads, 0); // the second device still needs the driver
}

TEST_F(MachineTest, SystemPowerGoesThroughTheDriversAndBack)
{
    sim::Machine machine;
    machine.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
    machine.PlugRootDevice(MachineDevice());
    EXPECT_EQ(machine.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(machine.SystemPower(), PowerSystemSleeping3);
    EXPECT_EQ(machine.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(machine.SystemPower(), PowerSystemWorking);
    EXPECT_EQ(Record().systemPowerIrps, 2);
}

TEST_F(MachineTest, TeardownUnplugsEverythingUnloadsTheDriversAndReportsALeak)
{
    sim::verifier::Recorder recorder;
    {
        Record().leak = true;
        sim::Machine machine;
        machine.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
        sim::pnp::Node node = machine.PlugRootDevice(MachineDevice());
        ASSERT_EQ(sim::pnp::State(node), NodeState::Started);
        sim::pnp::SetUnloadWhenUnused(false); // so that it is the teardown that unloads it
        machine.Shutdown();
        EXPECT_EQ(sim::pnp::State(node), NodeState::Deleted);
        EXPECT_EQ(Record().unloads, 1);
        ASSERT_TRUE(recorder.Saw(sim::verifier::Rule::PoolLeak));
        EXPECT_NE(recorder.First(sim::verifier::Rule::PoolLeak)->message.find("\\Driver\\mtest"), std::string::npos);
        for (const auto& block : sim::pool::LiveBlocks())
            if (block.tag == 'kaeL')
                ExFreePool(const_cast<void*>(block.address));
    }
    EXPECT_EQ(recorder.Count(sim::verifier::Rule::PoolLeak), 1u); // nothing more at the kernel's end
}

// Another bus, as the USB bus will be: it understands its own descriptions and the machine empties
// it before the root bus.
struct LabDevice {
    std::u16string name;
};

std::vector<std::string>& TeardownOrder()
{
    static std::vector<std::string> order;
    return order;
}

class LabBus final : public sim::Bus {
public:
    explicit LabBus(const sim::RootBus& root) : root_(root) {}
    std::string_view Name() const override { return "LAB"; }
    sim::pnp::Node Plug(const LabDevice& device)
    {
        sim::pnp::Node node = sim::pnp::PlugRootDevice(MachineDevice(u"LAB_" + device.name));
        if (node)
            plugged_.push_back(node);
        return node;
    }
    void UnplugAll() override
    {
        TeardownOrder().push_back("LAB, root devices left: " + std::to_string(root_.Plugged().size()));
        for (sim::pnp::Node node : plugged_)
            sim::pnp::UnplugRootDevice(node);
        plugged_.clear();
    }

private:
    const sim::RootBus& root_;
    std::vector<sim::pnp::Node> plugged_;
};

class OtherBus final : public sim::Bus {
public:
    std::string_view Name() const override { return "OTHER"; }
    void UnplugAll() override {}
};

TEST_F(MachineTest, AnotherBusPlugsItsOwnDescriptionsAndIsEmptiedFirst)
{
    TeardownOrder().clear();
    sim::pnp::Node labNode = nullptr;
    {
        sim::Machine machine;
        machine.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
        machine.AddBus(std::make_unique<LabBus>(machine.Root()));
        machine.PlugRootDevice(MachineDevice(u"ROOTED"));
        EXPECT_THROW(machine.GetBus<OtherBus>(), std::out_of_range);
        EXPECT_EQ(&machine.GetBus<sim::RootBus>(), &machine.Root());
        labNode = machine.GetBus<LabBus>().Plug(LabDevice{u"ONE"});
        ASSERT_NE(labNode, nullptr);
        EXPECT_EQ(sim::pnp::InstancePath(labNode), u"ROOT\\LAB_ONE\\0000");
        EXPECT_EQ(sim::pnp::State(labNode), NodeState::Started);
        machine.Shutdown();
        EXPECT_EQ(sim::pnp::State(labNode), NodeState::Deleted);
    }
    EXPECT_THAT(TeardownOrder(), ElementsAre("LAB, root devices left: 1"));
}

} // namespace
