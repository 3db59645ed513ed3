// The machine: boot with a registry seed, drivers loaded by service name, root devices plugged
// and unplugged, system power, another bus plugged in through the extension point, and the
// teardown that unplugs everything, unloads the drivers and reports what they leaked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machine_testdriver.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"
#include "sim/machine/machine.h"

namespace
{

using machinetest::Record;
using sim::pnp::NodeState;
using ::testing::ElementsAre;

// Takes a whole simulated machine from boot to teardown with one test driver that counts what
// reaches it. A test registers the driver under the service name that this description's install
// data carries, plugs a device, and then reads the node's state and the shared Record. Shutdown
// ends the user programs first, then empties the added bus before the root bus, unloads the
// drivers and reports leaks. Record and TeardownOrder outlive the machine, so what happened during
// its teardown can still be checked.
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

class MachineTest : public ::testing::Test
{
  protected:
    // Record also holds switches such as leak and holdReads. Clearing it on both sides keeps one
    // test's settings from changing how the driver behaves in the next.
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
        // The seed spells the path from HKEY_LOCAL_MACHINE while the lookup uses the kernel's
        // services path; both must reach the same key.
        EXPECT_EQ(sim::registry::GetDword(std::u16string(sim::registry::kServices) + u"\\mtest\\Parameters",
                                          u"VTDriverDebugMask"),
                  0x74u);
        // A running machine takes further seeds too, and here the outcome comes back as a result
        // instead of an exception.
        EXPECT_TRUE(machine.SeedRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\n\"A\"=\"b\"\n").ok());
        EXPECT_NE(machine.DumpRegistry(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab").find("\"A\"=\"b\""),
                  std::string::npos);
    }
    sim::MachineConfig bad;
    bad.registrySeed = "[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:nothex\n";
    // The value is not a hexadecimal number, so the constructor throws and no machine comes into
    // being.
    EXPECT_THROW(sim::Machine machine(bad), std::invalid_argument);
}

TEST_F(MachineTest, LoadDriverMakesTheServiceKeyAndRunsDriverEntry)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"mtest", machinetest::MachineTestDriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(Record().entries, 1);
    std::u16string key = std::u16string(sim::registry::kServices) + u"\\mtest";
    // In a Windows service key, Type 1 means a kernel driver and Start 3 means started on demand.
    EXPECT_EQ(sim::registry::GetDword(key, u"Type"), 1u);
    EXPECT_EQ(sim::registry::GetDword(key, u"Start"), 3u);
    EXPECT_TRUE(sim::registry::GetString(key, u"ImagePath").has_value());
    ASSERT_NE(machine.Driver(u"mtest"), nullptr);
    // Length counts bytes, so it is halved to get characters: 26 bytes for the 13 characters of
    // the expected name.
    EXPECT_EQ(sim::registry::Narrow(std::u16string(machine.Driver(u"mtest")->DriverName.Buffer,
                                                   machine.Driver(u"mtest")->DriverName.Length / 2)),
              "\\Driver\\mtest");
}

TEST_F(MachineTest, RootDevicesArePluggedStartedAndUnplugged)
{
    sim::Machine machine;
    machine.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
    sim::pnp::Node first = machine.PlugRootDevice(MachineDevice(u"FIRST"));
    // Plugged through the bus itself rather than the machine. Both ways end in the same list, in
    // plugging order.
    sim::pnp::Node second = machine.Root().Plug(MachineDevice(u"SECOND"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sim::pnp::State(first), NodeState::Started);
    EXPECT_EQ(sim::pnp::State(second), NodeState::Started);
    EXPECT_THAT(machine.Root().Plugged(), ElementsAre(first, second));
    EXPECT_EQ(machine.PlugRootDevice(MachineDevice(u"FIRST")), nullptr); // that instance is present

    machine.UnplugRootDevice(first);
    // The node can still be asked for its state after the device has gone, which the teardown
    // tests rely on as well.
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
    // One device and two transitions, down to sleep and back to working, make two IRPs.
    EXPECT_EQ(Record().systemPowerIrps, 2);
}

TEST_F(MachineTest, TeardownUnplugsEverythingUnloadsTheDriversAndReportsALeak)
{
    // Declared outside the block so that it is still recording when the machine is destroyed.
    sim::verifier::Recorder recorder;
    {
        // Has to be set before the device is plugged, as the driver may already act on it while it
        // starts.
        Record().leak = true;
        sim::Machine machine;
        machine.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
        sim::pnp::Node node = machine.PlugRootDevice(MachineDevice());
        ASSERT_EQ(sim::pnp::State(node), NodeState::Started);
        sim::pnp::SetUnloadWhenUnused(false); // so that it is the teardown that unloads it
        // Called explicitly so that the results can be checked, and the leaked blocks freed,
        // before the machine object goes.
        machine.Shutdown();
        EXPECT_EQ(sim::pnp::State(node), NodeState::Deleted);
        EXPECT_EQ(Record().unloads, 1);
        ASSERT_TRUE(recorder.Saw(sim::verifier::Rule::PoolLeak));
        EXPECT_NE(recorder.First(sim::verifier::Rule::PoolLeak)->message.find("\\Driver\\mtest"),
                  std::string::npos);
        // The shutdown report leaves the driver's blocks allocated. Freeing them here keeps the
        // kernel's own teardown from reporting them a second time, so the count after the block
        // stays at 1.
        for (const auto& block : sim::pool::LiveBlocks())
            if (block.tag == 'kaeL')
                ExFreePool(const_cast<void*>(block.address));
    }
    EXPECT_EQ(recorder.Count(sim::verifier::Rule::PoolLeak), 1u); // nothing more at the kernel's end
}

// Another bus, as the USB bus will be: it understands its own descriptions and the machine empties
// it before the root bus.
struct LabDevice
{
    std::u16string name;
};

std::vector<std::string>& TeardownOrder()
{
    static std::vector<std::string> order;
    return order;
}

class LabBus final : public sim::Bus
{
  public:
    // Keeps a reference to the machine's root bus, so this bus must not be used after that one is
    // gone.
    explicit LabBus(const sim::RootBus& root) : root_(root) {}
    std::string_view Name() const override { return "LAB"; }
    sim::pnp::Node Plug(const LabDevice& device)
    {
        // Goes straight to the plug and play layer, so the root bus does not list this device and
        // its count covers only its own.
        sim::pnp::Node node = sim::pnp::PlugRootDevice(MachineDevice(u"LAB_" + device.name));
        // A failed plug is passed back as null but not remembered, so UnplugAll never meets a null
        // node.
        if (node)
            plugged_.push_back(node);
        return node;
    }
    void UnplugAll() override
    {
        // Noted before anything is unplugged, to show what the root bus still held when this bus
        // was emptied.
        TeardownOrder().push_back("LAB, root devices left: " + std::to_string(root_.Plugged().size()));
        for (sim::pnp::Node node : plugged_)
            sim::pnp::UnplugRootDevice(node);
        // Forgets the nodes, so a second call would not unplug them again.
        plugged_.clear();
    }

  private:
    const sim::RootBus& root_;
    std::vector<sim::pnp::Node> plugged_;
};

// Never added to a machine; it only gives GetBus a type to fail on.
class OtherBus final : public sim::Bus
{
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
        // The id is the LAB_ prefix joined to the device's name, placed under ROOT as instance
        // 0000.
        EXPECT_EQ(sim::pnp::InstancePath(labNode), u"ROOT\\LAB_ONE\\0000");
        EXPECT_EQ(sim::pnp::State(labNode), NodeState::Started);
        machine.Shutdown();
        EXPECT_EQ(sim::pnp::State(labNode), NodeState::Deleted);
    }
    // The 1 is the ROOTED device, which the root bus still had. A single entry also shows that
    // destroying the machine after Shutdown does not empty the buses again.
    EXPECT_THAT(TeardownOrder(), ElementsAre("LAB, root devices left: 1"));
}

} // namespace

namespace
{

// User mode through the machine: the test's default caller and other identities.
class MachineUserTest : public MachineTest
{
  protected:
    MachineUserTest()
    {
        machine_.RegisterDriver(u"mtest", machinetest::MachineTestDriverEntry);
        node_ = machine_.PlugRootDevice(MachineDevice());
    }

    // Created after the base class has cleared the record and destroyed before it clears it again,
    // so counts from this machine's teardown do not leak into the next test.
    sim::Machine machine_;
    sim::pnp::Node node_ = nullptr;
    const std::u16string link_ = machinetest::InterfaceLink(u"MTEST");
};

TEST_F(MachineUserTest, AnApplicationOpensReadsWritesControlsAndClosesTheDevice)
{
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_.CreateFile(link_, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Record().creates, 1);

    UCHAR data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ULONG written = 0;
    EXPECT_EQ(machine_.WriteFile(handle, data, sizeof(data), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, sizeof(data));

    UCHAR read[8] = {};
    ULONG got = 0;
    EXPECT_EQ(machine_.ReadFile(handle, read, sizeof(read), &got), STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof(read));
    // The buffer started as zeros, so this byte must have come from the driver.
    EXPECT_EQ(read[0], 'R');

    UCHAR echoed[4] = {};
    ULONG returned = 0;
    EXPECT_EQ(
        machine_.DeviceIoControl(handle, machinetest::kEchoIoctl, data, 4, echoed, sizeof(echoed), &returned),
        STATUS_SUCCESS);
    // Only 4 of the 10 bytes were sent, and the driver must report that many back.
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(memcmp(echoed, data, 4), 0);

    EXPECT_EQ(machine_.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(Record().closes, 1);
    // The first close took the handle out of the process's table, so the same value is now
    // unknown.
    EXPECT_EQ(machine_.CloseHandle(handle), STATUS_INVALID_HANDLE);
}

TEST_F(MachineUserTest, EachIdentityHasItsOwnProcessAndHandles)
{
    sim::se::Token user = sim::se::UserToken();
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_.CreateFile(link_, GENERIC_READ, &handle, &user), STATUS_SUCCESS);
    EXPECT_EQ(machine_.ProcessFor(user).HandleCount(), 1u);
    // A process is found by the identity a token describes, not by the token object: a freshly
    // made user token leads to the same one.
    EXPECT_EQ(&machine_.ProcessFor(user), &machine_.ProcessFor(sim::se::UserToken()));
    EXPECT_NE(&machine_.ProcessFor(user), &machine_.User());
    // The handle means nothing to the default caller's process.
    EXPECT_EQ(machine_.CloseHandle(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(machine_.CloseHandle(handle, &user), STATUS_SUCCESS);
}

TEST_F(MachineUserTest, CancelIoEndsAHeldRead)
{
    // Makes the driver keep the read pending; otherwise it could finish before there was anything
    // to cancel.
    Record().holdReads = true;
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_.CreateFile(link_, GENERIC_READ, &handle), STATUS_SUCCESS);
    UCHAR buffer[16];
    std::unique_ptr<sim::user::IoRequest> read =
        machine_.User().ReadFileAsync(handle, buffer, sizeof(buffer));
    EXPECT_TRUE(read->Pending());
    ULONG cancelled = 0;
    EXPECT_EQ(machine_.CancelIo(handle, &cancelled), STATUS_SUCCESS);
    EXPECT_EQ(cancelled, 1u);
    // The buffer belongs to the request until it has ended, so the test waits before closing the
    // handle and leaving.
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(machine_.CloseHandle(handle), STATUS_SUCCESS);
}

TEST_F(MachineUserTest, AHandleOpenWhileTheDeviceIsUnpluggedFailsItsIoAndStillCloses)
{
    sim::verifier::Recorder recorder;
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_.CreateFile(link_, GENERIC_READ, &handle), STATUS_SUCCESS);
    // Unplugs the device while the handle is open. The removal must not wait for the handle, so
    // the node is already deleted on the next line.
    machine_.UnplugRootDevice(node_);
    EXPECT_EQ(sim::pnp::State(node_), NodeState::Deleted);

    UCHAR buffer[4];
    ULONG got = 0;
    // Opened through the interface, the handle is on the PDO: nothing is above it any more.
    EXPECT_EQ(machine_.ReadFile(handle, buffer, sizeof(buffer), &got), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(machine_.CloseHandle(handle), STATUS_SUCCESS);
    HANDLE again = nullptr;
    // The link went away with the device, so a new open fails on the name, unlike the read on the
    // old handle, which fails on the device.
    EXPECT_EQ(machine_.CreateFile(link_, GENERIC_READ, &again), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST_F(MachineUserTest, TeardownEndsTheProgramsBeforeTheDevicesGo)
{
    sim::verifier::Recorder recorder;
    Record().holdReads = true;
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_.CreateFile(link_, GENERIC_READ, &handle), STATUS_SUCCESS);
    UCHAR buffer[16];
    std::unique_ptr<sim::user::IoRequest> read =
        machine_.User().ReadFileAsync(handle, buffer, sizeof(buffer));
    ASSERT_TRUE(read->Pending());
    machine_.Shutdown();
    // Reads the status without waiting: the request must already be finished when Shutdown
    // returns.
    EXPECT_EQ(read->Status(), STATUS_CANCELLED); // cancelled by the exit, not failed by the removal
    // The test never closes the handle, so this close comes from the program's exit.
    EXPECT_EQ(Record().closes, 1);
    EXPECT_EQ(Record().unloads, 1);
    EXPECT_TRUE(recorder.Violations().empty());
}

} // namespace
