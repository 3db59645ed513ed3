// The root hub and the URB engine at the bottom of a device's stack, talked to directly on the
// device PDO: enumeration (ids, text, capabilities), descriptors delivered exactly as the device
// holds them, configuration selection and pipe handles, refused URBs, pipe resets and halts, a
// suspended device, the device leaving, completion modes, stack-injected failures and capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "sim/kernel/pnp.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/pcap.h"
#include "usb_test_util.h"
#include "usb_testdriver.h"

namespace
{

using sim::pnp::NodeState;
using ::testing::ElementsAre;

// With no composite parent installed, nothing takes the multi-function modem, so a test can drive
// the device PDO itself without a driver's own requests mixed in. The mode decides whether
// IoCallDriver answers STATUS_PENDING (Deferred) or the final status (Immediate).
sim::usb::BusOptions WithoutComposite(sim::usb::Completion completion = sim::usb::Completion::Deferred)
{
    sim::usb::BusOptions options;
    options.installComposite = false;
    options.completion = completion;
    return options;
}

// Cuts the built-in modem down to its last function and moves that to interface 0, because the
// interfaces in front of it are gone. With a single function left, the hub describes the device by
// its interface class instead of as a composite.
sim::modem::Profile SingleFunction()
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    // The braced list copies the last function before the assignment replaces the vector it came
    // from, so reading back() on the right-hand side is fine.
    profile.functions = {profile.functions.back()};
    profile.functions[0].firstInterface = 0;
    profile.functions[0].muxInterfaces = 0;
    return profile;
}

TEST(UsbHub, ACompositeModemIsEnumeratedWithItsIdsTextAndCapabilities)
{
    usbtest::UsbMachine m(WithoutComposite());
    sim::usb::Port port = m.bus().Plug(sim::modem::BuiltInProfile());
    // Port numbers begin at 1; the value returns below as the Address capability.
    ASSERT_EQ(port, 1u);
    sim::pnp::Node node = m.bus().DeviceNode(port);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(sim::pnp::InstancePath(node), u"USB\\VID_5E0A&PID_0410\\358240051111110");
    EXPECT_EQ(sim::pnp::Parent(node), m.bus().HostNode());
    const std::u16string key = sim::pnp::EnumKeyPath(node);
    // Hardware IDs run from most to least specific, the order in which a driver match is tried, so
    // the entry with the revision has to come first.
    EXPECT_THAT(*sim::registry::GetMultiString(key, u"HardwareID"),
                ElementsAre(u"USB\\VID_5E0A&PID_0410&REV_0100", u"USB\\VID_5E0A&PID_0410"));
    // A device with several functions gets the DevClass_ forms, built from the device descriptor's
    // class triple of 00/00/00, and USB\COMPOSITE after them. The single-function test below
    // expects the Class_ forms without that last entry.
    EXPECT_THAT(*sim::registry::GetMultiString(key, u"CompatibleIDs"),
                ElementsAre(u"USB\\DevClass_00&SubClass_00&Prot_00", u"USB\\DevClass_00&SubClass_00",
                            u"USB\\DevClass_00", u"USB\\COMPOSITE"));
    EXPECT_EQ(*sim::registry::GetString(key, u"DeviceDesc"), u"Sorv Mobile Broadband_SN:1A2B3C4D_M");

    DEVICE_CAPABILITIES caps = sim::pnp::Capabilities(node);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // Sleep maps to D2 because this device can wake the system from there, which SystemWake and
    // DeviceWake repeat. With remote wakeup off the same entry becomes D3, as the next test shows.
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
    EXPECT_TRUE(caps.Removable);
    EXPECT_EQ(caps.Address, port);
    // No driver takes a composite device while the composite parent is not installed.
    EXPECT_EQ(sim::pnp::State(node), NodeState::Failed);
}

TEST(UsbHub, ASingleFunctionDeviceIsKnownByItsInterfaceClassAndTwinsByTheirPorts)
{
    usbtest::UsbMachine m(WithoutComposite());
    sim::modem::Profile profile = SingleFunction();
    // Turning remote wakeup off is what changes the power answers below: there is no system wake
    // state, and S3 goes to D3 instead of D2.
    profile.device.remoteWakeup = false;
    sim::usb::Port first = m.bus().Plug(profile);
    sim::usb::Port second = m.bus().Plug(profile);
    const std::u16string key = sim::pnp::EnumKeyPath(m.bus().DeviceNode(first));
    EXPECT_THAT(
        *sim::registry::GetMultiString(key, u"CompatibleIDs"),
        ElementsAre(u"USB\\Class_ff&SubClass_ff&Prot_ff", u"USB\\Class_ff&SubClass_ff", u"USB\\Class_ff"));
    // Both devices come from one profile and so carry the same ids and serial number. The twin's
    // instance path therefore ends in its port, PORT_2, which keeps the two device nodes apart.
    EXPECT_EQ(sim::pnp::InstancePath(m.bus().DeviceNode(second)), u"USB\\VID_5E0A&PID_0410\\PORT_2");
    DEVICE_CAPABILITIES caps = sim::pnp::Capabilities(m.bus().DeviceNode(first));
    EXPECT_EQ(caps.SystemWake, PowerSystemUnspecified);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_THAT(m.bus().Ports(), ElementsAre(first, second));
}

// ---------------------------------------------------------------------------------------------
// Descriptors as they are

struct BrokenDescriptor
{
    // Becomes the suffix of the generated test's name, so it has to be unique in the list and made
    // of characters gtest accepts there.
    const char* name;
    // Edits the profile's faults. It must run before Plug and before the expected bytes are built,
    // since both work from the profile as it is at that moment.
    std::function<void(sim::modem::DescriptorFaults&)> apply;
};

// Holds no state of its own. Both tests on this fixture run once per entry of the list below, so a
// new entry is tried against the raw PDO and against the composite parent.
class DeliveredAsTheyAre : public ::testing::TestWithParam<BrokenDescriptor>
{
};

TEST_P(DeliveredAsTheyAre, DescriptorsReachTheClientByteForByteAndTheParsersSurviveThem)
{
    usbtest::UsbMachine m(WithoutComposite());
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    // The fault goes into the profile first, so the plugged device and the expected bytes built
    // from the same profile further down carry the same damage.
    GetParam().apply(profile.faults);
    sim::usb::Port port = m.bus().Plug(profile);
    PDEVICE_OBJECT pdo = m.bus().DevicePdo(port);
    ASSERT_NE(pdo, nullptr);
    const sim::modem::DeviceLayout layout = sim::modem::BuildLayout(profile);

    EXPECT_EQ(usbtest::GetDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18),
              sim::modem::BuildDeviceDescriptor(profile, layout));
    // The builder is given the requested length too, so the 9-byte header read and the 1024-byte
    // read are each compared with what the device should answer to that very request.
    EXPECT_EQ(usbtest::GetDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9),
              sim::modem::BuildConfigurationDescriptor(profile, layout, 0, 9));
    // 1024 is an upper limit, not an expected size: the vector holds what arrived, and its size is
    // the bound for the checks below.
    std::vector<uint8_t> full = usbtest::GetDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1024);
    EXPECT_EQ(full, sim::modem::BuildConfigurationDescriptor(profile, layout, 0, 1024));

    // The bytes as a driver would hold them: a pool block of exactly what arrived, whatever
    // wTotalLength claims.
    ASSERT_GE(full.size(), 4u);
    // The four bytes asserted above are bLength, bDescriptorType and the two bytes of
    // wTotalLength. That is the least the block must hold before the second loop may read
    // copy->wTotalLength.
    auto* copy = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, full.size(), 'tsTU'));
    memcpy(copy, full.data(), full.size());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // The -1 arguments match any interface, setting and class. Each search resumes just behind the
    // last hit: an interface descriptor found at offset 9 with bLength 9 makes the next search
    // start at offset 18. A null result ends the loop.
    for (PVOID at = copy; auto* d = USBD_ParseConfigurationDescriptorEx(copy, at, -1, -1, -1, -1, -1);
         at = PUCHAR(d) + d->bLength)
    {
        // The limit is the number of bytes received, not the length the device claims, so a hit
        // reaching past the pool block fails even when wTotalLength would allow it.
        EXPECT_LE(PUCHAR(d) + sizeof(USB_INTERFACE_DESCRIPTOR), PUCHAR(copy) + full.size());
        list.push_back({d, nullptr});
    }
    size_t descriptors = 0;
    // This walk takes descriptors of any type, the configuration descriptor included. The length
    // passed is the device's own claim, 0xFFFF in the TotalLengthTooLarge case, yet a returned
    // descriptor must still end inside the received bytes.
    for (PVOID at = copy; auto* d = USBD_ParseDescriptors(copy, copy->wTotalLength, at, -1);
         at = PUCHAR(d) + d->bLength)
    {
        EXPECT_LE(PUCHAR(d) + d->bLength, PUCHAR(copy) + full.size());
        ++descriptors;
    }
    // A descriptor has at least a length and a type byte, so n bytes hold at most n / 2 of them:
    // 100 bytes allow 50. A higher count would mean the walk stepped by less than a header.
    EXPECT_LE(descriptors, full.size() / 2);
    // The entry with a null descriptor ends the list; USBD_CreateConfigurationRequestEx has no
    // count to go by.
    list.push_back({nullptr, nullptr});
    // A null result is accepted, because a damaged configuration may leave nothing to build a
    // request from. When there is a URB, the call has filled in the Interface pointer of the list
    // entries.
    if (PURB urb = USBD_CreateConfigurationRequestEx(copy, list.data()))
    {
        // i + 1 < size leaves out the terminator, whose pointers are both null.
        for (size_t i = 0; i + 1 < list.size(); ++i)
            EXPECT_EQ(list[i].Interface->InterfaceNumber, list[i].InterfaceDescriptor->bInterfaceNumber);
        // The Interface pointers in the list point into this block, so it can be freed only after
        // the loop has compared them.
        ExFreePool(urb);
    }
    ExFreePool(copy);
}

TEST_P(DeliveredAsTheyAre, TheCompositeParentStartsOrFailsCleanlyOnThem)
{
    // Default options this time, so the composite parent is installed and has to parse the damaged
    // descriptors itself while the device is being plugged in.
    usbtest::UsbMachine m;
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    GetParam().apply(profile.faults);
    sim::pnp::Node node = m.bus().DeviceNode(m.bus().Plug(profile));
    ASSERT_NE(node, nullptr);
    // The state is read right after Plug with no wait, so the device must have settled by then;
    // anything between Started and Failed counts as an error.
    const NodeState state = sim::pnp::State(node);
    EXPECT_TRUE(state == NodeState::Started || state == NodeState::Failed) << sim::pnp::NodeStateName(state);
    if (state == NodeState::Started)
    {
        // A parent that reports success must have found at least one function. Starting with no
        // children would hide the damage instead of failing on it.
        EXPECT_FALSE(sim::pnp::Children(node).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeliveredAsTheyAre,
    ::testing::Values(BrokenDescriptor{"Intact", [](auto&) {}},
                      BrokenDescriptor{"DeviceLengthZero", [](auto& f) { f.deviceLength = 0; }},
                      BrokenDescriptor{"DeviceTypeWrong", [](auto& f) { f.deviceType = 7; }},
                      BrokenDescriptor{"MaxPacket0Nine", [](auto& f) { f.maxPacketSize0 = 9; }},
                      BrokenDescriptor{"ConfigLengthTen", [](auto& f) { f.configLength = 10; }},
                      BrokenDescriptor{"ConfigTypeWrong", [](auto& f) { f.configType = 3; }},
                      BrokenDescriptor{"TotalLengthTooLarge", [](auto& f) { f.totalLength = 0xFFFF; }},
                      BrokenDescriptor{"TotalLengthTooSmall", [](auto& f) { f.totalLength = 20; }},
                      BrokenDescriptor{"HeaderTotalLengthLies", [](auto& f) { f.headerTotalLength = 12; }},
                      BrokenDescriptor{"TooManyInterfaces", [](auto& f) { f.numInterfaces = 255; }},
                      BrokenDescriptor{"LastEndpointCut", [](auto& f) { f.truncateLastEndpoint = 3; }},
                      BrokenDescriptor{"ZeroLengthDescriptor", [](auto& f) { f.zeroLengthAt = 5; }},
                      BrokenDescriptor{"ShortMdlDetail", [](auto& f) { f.mdlmDetailLength = 2; }},
                      BrokenDescriptor{"UnionsLeftOut", [](auto& f) { f.omitClassSubtypes = {0x06}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The URB engine

// A device PDO whose whole configuration (every interface's default setting) is selected.
class EngineTest : public ::testing::Test
{
  protected:
    // Called by the test instead of SetUp so that a test can choose the completion mode. It
    // returns void because the ASSERT macros return from the function they stand in. Everything
    // the fixture offers, such as pipes, select_ and network_, is set only once this has run.
    void Start(sim::usb::Completion completion = sim::usb::Completion::Deferred)
    {
        m_ = std::make_unique<usbtest::UsbMachine>(WithoutComposite(completion));
        port_ = m_->bus().Plug(sim::modem::BuiltInProfile());
        pdo_ = m_->bus().DevicePdo(port_);
        ASSERT_NE(pdo_, nullptr);
        // Kept in a member because the interface list built below points into these bytes.
        config_ = usbtest::GetDescriptor(pdo_, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1024);
        auto* d = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        // The 0 asks for alternate setting 0 and the -1 values match anything, so an interface
        // with several settings enters the list once, with its default one.
        for (PVOID at = d; auto* i = USBD_ParseConfigurationDescriptorEx(d, at, -1, 0, -1, -1, -1);
             at = PUCHAR(i) + i->bLength)
            list.push_back({i, nullptr});
        list.push_back({nullptr, nullptr});
        // Allocates the URB from pool, and TearDown frees it. The call also points each entry's
        // Interface at its block inside that URB, where the stack writes the handles on
        // submission.
        select_ = USBD_CreateConfigurationRequestEx(d, list.data());
        ASSERT_NE(select_, nullptr);
        // The pipe and interface handles exist only after this has succeeded, so nothing below may
        // be moved in front of it.
        usbtest::Result r = usbtest::SubmitUrb(pdo_, select_);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.usbd, USBD_STATUS_SUCCESS);
        // The terminator is part of the list and has a null Interface, hence the test before the
        // number is read. Interface 4 is the one whose three pipes the tests use.
        for (const auto& entry : list)
            if (entry.Interface && entry.Interface->InterfaceNumber == 4)
                network_ = entry.Interface;
        ASSERT_NE(network_, nullptr);
        // Sorts the pipes by kind and direction. Interrupt is tested first because that endpoint
        // is an IN endpoint as well and would otherwise be taken for bulk-IN. The values are
        // copied, so the Pipe members outlive changes to the URB.
        for (ULONG i = 0; i < network_->NumberOfPipes; ++i)
        {
            const USBD_PIPE_INFORMATION& p = network_->Pipes[i];
            usbtest::Pipe pipe{p.PipeHandle, p.EndpointAddress, p.PipeType, p.MaximumPacketSize};
            if (p.PipeType == UsbdPipeTypeInterrupt)
                interrupt_ = pipe;
            else if (USB_ENDPOINT_DIRECTION_IN(p.EndpointAddress))
                bulkIn_ = pipe;
            else
                bulkOut_ = pipe;
        }
    }
    // Runs even when Start stopped early, in which case select_ may still be null. m_ is destroyed
    // later with the fixture, so the simulated machine still exists while the pool block is freed.
    void TearDown() override
    {
        if (select_)
            ExFreePool(select_);
    }
    // Looks the modem up by port on each call. The unplug test still uses it after the device has
    // left, when DevicePdo already answers null.
    sim::modem::UsbDevice& device() { return m_->bus().ModemOf(port_).usb(); }
    // The pipe functions used here share one URB layout and differ just in the function code.
    // Length must cover the whole structure, or the engine refuses the URB as in the
    // ShortPipeRequest case.
    usbtest::Result PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe)
    {
        usbtest::PoolUrb urb(sizeof(struct _URB_PIPE_REQUEST));
        urb->UrbHeader.Function = function;
        urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb->UrbPipeRequest.PipeHandle = pipe;
        return usbtest::SubmitUrb(pdo_, urb.urb);
    }

    std::unique_ptr<usbtest::UsbMachine> m_;
    sim::usb::Port port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<uint8_t> config_;
    // Owned by the fixture and freed in TearDown. It stays allocated through the test because
    // network_ points into it.
    PURB select_ = nullptr;
    // Points into select_, so it must not be used once that has been freed.
    PUSBD_INTERFACE_INFORMATION network_ = nullptr;
    usbtest::Pipe bulkIn_, bulkOut_, interrupt_;
};

TEST_F(EngineTest, SelectingTheConfigurationFillsInEveryPipeAndUnconfigureEndsTheHandles)
{
    Start();
    EXPECT_EQ(device().Configuration(), 1);
    EXPECT_NE(select_->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(network_->Class, 0xFF);
    EXPECT_NE(network_->InterfaceHandle, nullptr);
    // An ASSERT because Pipes[2] is read below.
    ASSERT_EQ(network_->NumberOfPipes, 3u);
    EXPECT_EQ(bulkIn_.type, UsbdPipeTypeBulk);
    EXPECT_EQ(bulkIn_.maxPacketSize, 512);
    EXPECT_EQ(bulkOut_.maxPacketSize, 512);
    EXPECT_EQ(interrupt_.maxPacketSize, 16);
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_IN(interrupt_.address));
    EXPECT_EQ(network_->Pipes[2].Interval, 9);
    EXPECT_NE(bulkIn_.handle, bulkOut_.handle);

    usbtest::PoolUrb get(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST));
    // Starts at a value the device would not answer, so the 1 read back must have been written by
    // the request.
    UCHAR value = 0xEE;
    get->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    get->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    get->UrbControlGetConfigurationRequest.TransferBuffer = &value;
    get->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(usbtest::SubmitUrb(pdo_, get.urb).status, STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    // Ends where the interface blocks would begin. A select-configuration URB without interfaces
    // and with a null descriptor is the request to unconfigure the device.
    usbtest::PoolUrb unconfigure(FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface));
    UsbBuildSelectConfigurationRequest(
        unconfigure.urb, (USHORT)FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface), nullptr);
    EXPECT_EQ(usbtest::SubmitUrb(pdo_, unconfigure.urb).status, STATUS_SUCCESS);
    EXPECT_EQ(device().Configuration(), 0);

    // A handle of the old configuration is refused and reported.
    sim::verifier::Recorder recorder;
    // bulkIn_ was copied out of the URB in Start, so it still carries the old handle value now
    // that the device is back at configuration 0.
    usbtest::Transfer stale(pdo_, bulkIn_, {}, 64);
    stale.Submit();
    stale.Wait();
    EXPECT_EQ(stale.status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.usbd(), USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_TRUE(recorder.Saw(sim::verifier::Rule::ContractViolation));
}

// A URB whose header alone is enough to have it refused, and the USBD status the refusal must
// carry. The IRP status is STATUS_INVALID_PARAMETER in every case, so it is not part of the table.
struct BadUrb
{
    const char* name;
    USHORT function;
    USHORT length;
    USBD_STATUS usbd;
};

class BadUrbTest : public ::testing::TestWithParam<BadUrb>
{
};

TEST_P(BadUrbTest, IsRefusedWithInvalidParameter)
{
    usbtest::UsbMachine m(WithoutComposite());
    PDEVICE_OBJECT pdo = m.bus().DevicePdo(m.bus().Plug(sim::modem::BuiltInProfile()));
    usbtest::PoolUrb urb;
    // Function and Length are the two fields set here, so the engine must decide from them before
    // it looks at the rest of the URB.
    urb->UrbHeader.Function = GetParam().function;
    urb->UrbHeader.Length = GetParam().length;
    usbtest::Result r = usbtest::SubmitUrb(pdo, urb.urb);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.usbd, GetParam().usbd);
}

// The first two cases have a full-size URB and fail on the function; isochronous is a real
// function code that this engine does not take. The other three name supported functions, but
// their Length is too small for the structure that function needs.
INSTANTIATE_TEST_SUITE_P(
    Urbs, BadUrbTest,
    ::testing::Values(BadUrb{"UnknownFunction", 0x0099, sizeof(URB), USBD_STATUS_INVALID_URB_FUNCTION},
                      BadUrb{"IsochronousFunction", URB_FUNCTION_ISOCH_TRANSFER, sizeof(URB),
                             USBD_STATUS_INVALID_URB_FUNCTION},
                      BadUrb{"ShortBulkTransfer", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 40,
                             USBD_STATUS_INVALID_PARAMETER},
                      BadUrb{"ShortDescriptorRequest", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 24,
                             USBD_STATUS_INVALID_PARAMETER},
                      BadUrb{"ShortPipeRequest", URB_FUNCTION_ABORT_PIPE, 32, USBD_STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AUrbMissingFromTheRequestIsRefused)
{
    Start();
    // Without a URB there is no place for a USBD status, so the IRP status is the sole answer to
    // check.
    EXPECT_EQ(usbtest::SendInternal(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr).status,
              STATUS_INVALID_PARAMETER);
}

TEST_F(EngineTest, OnlyTheCombinedResetMayRunWhileTransfersArePending)
{
    Start();
    usbtest::Transfer read(pdo_, bulkIn_, {}, 512);
    // Nothing has been queued on the endpoint, so the read stays with the stack and keeps the pipe
    // busy for the resets below.
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    for (USHORT function : {URB_FUNCTION_SYNC_RESET_PIPE, URB_FUNCTION_SYNC_CLEAR_STALL})
    {
        usbtest::Result r = PipeRequest(function, bulkIn_.handle);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE) << function;
        EXPECT_EQ(r.usbd, USBD_STATUS_ERROR_BUSY) << function;
    }
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkIn_.handle).status,
              STATUS_SUCCESS);
    // The combined reset succeeded, but it must not end the read that was waiting: clearing the
    // pipe does not cancel its transfers.
    EXPECT_FALSE(read.Done());
    // Data arriving now completes the same read, which shows that the transfer survived the reset
    // and that the pipe still works.
    device().QueueIn(bulkIn_.address, std::vector<uint8_t>{9, 8});
    read.Wait();
    EXPECT_THAT(read.Data(), ElementsAre(9, 8));
    // With nothing pending, the separate resets are fine.
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, bulkIn_.handle).status, STATUS_SUCCESS);
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_CLEAR_STALL, bulkIn_.handle).status, STATUS_SUCCESS);
}

TEST_F(EngineTest, AStalledEndpointFailsEveryTransferUntilItIsReset)
{
    Start();
    // The stall halts the endpoint. The three bytes queued next are not lost to it: they stay with
    // the device and arrive in the read after the reset.
    sim::modem::EndpointFault stall;
    stall.endpoint = bulkIn_.address;
    stall.action = sim::modem::FaultAction::Stall;
    device().AddFault(stall);
    device().QueueIn(bulkIn_.address, std::vector<uint8_t>{1, 2, 3});
    // Two reads, because the halt has to last: the second one fails in the same way although
    // nothing has touched the pipe in between.
    for (int i = 0; i < 2; ++i)
    {
        usbtest::Transfer read(pdo_, bulkIn_, {}, 512);
        read.Submit();
        read.Wait();
        EXPECT_EQ(read.status(), STATUS_UNSUCCESSFUL) << "read " << i;
        EXPECT_EQ(read.usbd(), USBD_STATUS_STALL_PID) << "read " << i;
    }
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkIn_.handle).status,
              STATUS_SUCCESS);
    usbtest::Transfer read(pdo_, bulkIn_, {}, 512);
    read.Submit();
    read.Wait();
    EXPECT_EQ(read.status(), STATUS_SUCCESS);
    EXPECT_THAT(read.Data(), ElementsAre(1, 2, 3));
}

TEST_F(EngineTest, ANeverAnsweredControlRequestWaitsUntilItIsCancelled)
{
    // Immediate: the device sees the request before IoCallDriver returns, so the fault takes it.
    Start(sim::usb::Completion::Immediate);
    sim::modem::ControlFault never;
    // Limits the fault to GET_STATUS, so other control requests to the device are still answered.
    never.match.request = USB_REQUEST_GET_STATUS;
    never.action = sim::modem::FaultAction::Never;
    device().AddFault(never);

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    usbtest::PoolUrb urb;
    USHORT status = 0;
    UsbBuildGetStatusRequest(urb.urb, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, &status, nullptr, nullptr);
    // An IRP built this way belongs to the I/O manager, which releases it on completion, fills
    // iosb and sets the event. The test must not touch irp after the wait and must not free it.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo_, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &iosb);
    // Internal USB requests carry the URB pointer in Argument1 of the next stack location, not in
    // a system buffer.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb.urb;
    ASSERT_EQ(IoCallDriver(pdo_, irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    // TRUE means a cancel routine was set, so the waiting request could in fact be cancelled. The
    // wait that follows covers a completion that comes later than this call.
    EXPECT_TRUE(IoCancelIrp(irp));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    // The same URB is sent again and now succeeds: the fault took a single request, and the
    // cancelled status left in the header does not disturb the new submission.
    usbtest::Result r = usbtest::SendInternal(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.urb, urb.urb);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(m_->bus().PendingTransfers(port_), 0u);
}

// Where a completion routine ran: its thread and IRQL.
struct CompletionProbe
{
    KEVENT done;
    PKTHREAD thread = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    CompletionProbe() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    // Sends urb to pdo in an IRP of its own, which the probe's routine frees; answers IoCallDriver's
    // status (STATUS_NO_MEMORY when no IRP could be made).
    NTSTATUS Submit(PDEVICE_OBJECT pdo, PURB urb)
    {
        // The IRP gets just the stack locations the target needs. The probe needs none of its own,
        // since its routine receives everything through the context argument.
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        if (irp == nullptr)
            return STATUS_NO_MEMORY;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        // Success, error and cancel are all enabled, because Routine is what frees the IRP and
        // sets the event; an outcome that skipped it would leave the waiter hanging.
        IoSetCompletionRoutine(irp, Routine, this, TRUE, TRUE, TRUE);
        // Routine may already have run and freed the IRP when this returns, so nothing after the
        // call may use it.
        return IoCallDriver(pdo, irp);
    }
    // Records the context first and sets the event last, because the waiter may destroy the probe
    // as soon as the event is set. The return value stops the I/O manager from going on with an
    // IRP that has just been freed.
    static NTSTATUS Routine(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* probe = static_cast<CompletionProbe*>(context);
        probe->thread = KeGetCurrentThread();
        probe->irql = KeGetCurrentIrql();
        IoFreeIrp(irp);
        KeSetEvent(&probe->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(EngineTest, ADeferredControlRequestTheDeviceAnswersCompletesInTheSubmittersContext)
{
    // The AT function reflects DTR: raising it makes the device queue a SERIAL_STATE notification
    // on the function's interrupt endpoint, which completes the interrupt transfer waiting there
    // in the same context, after the request itself.
    Start();
    const UCHAR atInterface = 0;
    usbtest::Pipe atInterrupt{};
    // The interface blocks lie back to back in the select URB and vary in size with their pipe
    // count. The walk therefore steps by each block's own Length and stops at the URB's end or at
    // a zero Length, which would keep it in place forever.
    const PUCHAR end = PUCHAR(select_) + select_->UrbHeader.Length;
    for (auto* info = &select_->UrbSelectConfiguration.Interface; PUCHAR(info) < end && info->Length != 0;
         info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(PUCHAR(info) + info->Length))
    {
        if (info->InterfaceNumber != atInterface)
            continue;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p)
            if (info->Pipes[p].PipeType == UsbdPipeTypeInterrupt)
                atInterrupt = {info->Pipes[p].PipeHandle, info->Pipes[p].EndpointAddress, info->Pipes[p].PipeType,
                               info->Pipes[p].MaximumPacketSize};
    }
    // Also stops the test when interface 0 has no interrupt pipe, since the value-initialized Pipe
    // keeps a null handle.
    ASSERT_NE(atInterrupt.handle, nullptr);
    usbtest::Transfer notification(pdo_, atInterrupt, {}, 16);
    ASSERT_EQ(notification.Submit(), STATUS_PENDING);
    EXPECT_FALSE(notification.Done()); // nothing to announce yet

    CompletionProbe probe;
    usbtest::PoolUrb urb;
    // The request has no data stage, hence the null buffer and zero length. The value word carries
    // the line state, with DTR in bit 0, and the index word names the interface.
    UsbBuildVendorRequest(urb.urb, URB_FUNCTION_CLASS_INTERFACE, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          0, 0, 0x22 /* SET_CONTROL_LINE_STATE */, 0x0001 /* DTR */, atInterface, nullptr, nullptr, 0,
                          nullptr);

    EXPECT_EQ(probe.Submit(pdo_, urb.urb), STATUS_PENDING); // reported the bus's way
    // The event is read without a wait, so finding it set proves that the completion ran inside
    // the call although the call answered pending.
    EXPECT_NE(KeReadStateEvent(&probe.done), 0);       // but finished before the call returned
    EXPECT_EQ(probe.thread, KeGetCurrentThread());
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);

    ASSERT_TRUE(notification.Done());
    EXPECT_EQ(notification.status(), STATUS_SUCCESS);
    const std::vector<uint8_t> data = notification.Data();
    // Eight bytes are the header of a CDC notification: the code is at offset 1 and the interface
    // number in the index word at offset 4. The size is asserted before either is read.
    ASSERT_GE(data.size(), 8u);
    EXPECT_EQ(data[1], 0x20); // SERIAL_STATE
    EXPECT_EQ(data[4], atInterface);
    EXPECT_EQ(m_->bus().PendingTransfers(port_), 0u);
    KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr); // the probe outlives its IRP
}

TEST_F(EngineTest, ASuspendedDeviceAnswersNothingUntilItResumes)
{
    Start();
    POWER_STATE d2{}, d0{};
    d2.DeviceState = PowerDeviceD2;
    d0.DeviceState = PowerDeviceD0;
    // The power request merely starts here and answers pending. The test has to wait for the
    // suspend before it goes on, or the read below could still meet a device in D0.
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d2, nullptr, nullptr, nullptr), STATUS_PENDING);
    ASSERT_TRUE(m_->bus().WaitSuspended(port_));
    EXPECT_EQ(m_->bus().DevicePower(port_), PowerDeviceD2);
    // Queued while the device sleeps, so the read could complete at once if the suspend did not
    // hold it back.
    device().QueueIn(bulkIn_.address, std::vector<uint8_t>{4, 2});
    usbtest::Transfer read(pdo_, bulkIn_, {}, 512);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    EXPECT_FALSE(read.Done());
    EXPECT_EQ(m_->bus().PendingTransfers(port_), 1u);
    // There is no separate wait for the resume: read.Wait() returns only when the device is back
    // and has delivered the queued bytes.
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr), STATUS_PENDING);
    read.Wait();
    EXPECT_EQ(read.status(), STATUS_SUCCESS);
    EXPECT_THAT(read.Data(), ElementsAre(4, 2));
    EXPECT_FALSE(device().IsSuspended());
}

TEST_F(EngineTest, UnpluggingEndsPendingTransfersAsTheDeviceIsGone)
{
    Start();
    usbtest::Transfer read(pdo_, bulkIn_, {}, 512);
    usbtest::Transfer notification(pdo_, interrupt_, {}, 16);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    ASSERT_EQ(notification.Submit(), STATUS_PENDING);
    // Fetched before the unplug, because afterwards the port no longer leads to the device, while
    // the node can still be asked for its state.
    sim::pnp::Node node = m_->bus().DeviceNode(port_);
    m_->bus().Unplug(port_);
    for (const usbtest::Transfer* t : {&read, &notification})
    {
        // Checked without a wait: Unplug must have completed both transfers by the time it
        // returns.
        ASSERT_TRUE(t->Done());
        EXPECT_EQ(t->status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(t->usbd(), USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(sim::pnp::State(node), NodeState::Deleted);
    EXPECT_EQ(m_->bus().DevicePdo(port_), nullptr);
    EXPECT_TRUE(device().IsGone());
}

TEST(UsbHub, ARemovedDevicePdoRefusesRequestsUntilItIsStartedAgain)
{
    usbtest::UsbMachine m;
    sim::usb::Port port = m.bus().Plug(sim::modem::BuiltInProfile());
    sim::pnp::Node node = m.bus().DeviceNode(port);
    ASSERT_EQ(sim::pnp::State(node), NodeState::Started);
    ASSERT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
    // Removing the device stops its drivers but does not take it off the bus, so the port still
    // has a PDO. The same pointer is used again after the restart.
    PDEVICE_OBJECT pdo = m.bus().DevicePdo(port);
    ASSERT_NE(pdo, nullptr); // still on the bus
    usbtest::Result r{};
    usbtest::GetDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &r);
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(r.usbd, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(m.bus().ModemOf(port).usb().Configuration(), 0); // unconfigured at removal

    ASSERT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::State(node), NodeState::Started);
    // The composite parent creates its children anew on the second start, one for each of the
    // modem's four functions.
    EXPECT_EQ(sim::pnp::Children(node).size(), 4u);
    EXPECT_EQ(usbtest::GetDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).size(), 18u);
}

// A bulk-OUT transfer on an idle pipe goes to the device at once, as a control request does: one
// the device takes completes in the sender's context (still reported pending), one it refuses
// waits and completes on the bus thread once the device takes it.
TEST_F(EngineTest, ADeferredBulkOutTransferCompletesInTheSendersContextUnlessTheDeviceRefusesIt)
{
    Start();
    struct Case
    {
        const char* name;
        // True makes the device refuse the transfer at first, so the send has to finish by the
        // other path, on the bus thread.
        bool held;
    };
    for (const Case& c : {Case{"taken", false}, Case{"refused", true}})
    {
        SCOPED_TRACE(c.name);
        if (c.held)
            device().HoldEndpoint(bulkOut_.address);
        const uint64_t before = device().counters().outTransfers;
        UCHAR data[100];
        memset(data, 0x5A, sizeof(data));
        usbtest::PoolUrb urb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        // Flags of 0 mean an OUT transfer, so the direction bit stays clear.
        UsbBuildInterruptOrBulkTransferRequest(urb.urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               bulkOut_.handle, data, nullptr, sizeof(data), 0, nullptr);
        CompletionProbe probe;
        EXPECT_EQ(probe.Submit(pdo_, urb.urb), STATUS_PENDING);
        // Must be read before the endpoint is released. A transfer the device took is finished
        // already, while a refused one cannot be finished yet.
        EXPECT_EQ(KeReadStateEvent(&probe.done) != 0, !c.held);
        if (c.held)
        {
            device().ReleaseEndpoint(bulkOut_.address);
            KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
        }
        // The one difference between the cases: a taken transfer completes on this thread, a
        // refused one on the bus thread. The IRQL, status and length checked next are the same for
        // both.
        EXPECT_EQ(probe.thread == KeGetCurrentThread(), !c.held);
        EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, sizeof(data));
        EXPECT_GT(device().counters().outTransfers, before);
    }
}

// dispatch is what IoCallDriver itself returns. The final status is success in both modes, so
// callers that wait on STATUS_PENDING work with either.
struct CompletionCase
{
    const char* name;
    sim::usb::Completion completion;
    NTSTATUS dispatch;
};

class CompletionModeTest : public ::testing::TestWithParam<CompletionCase>
{
};

TEST_P(CompletionModeTest, DecidesWhetherIoCallDriverReturnsTheFinalStatus)
{
    usbtest::UsbMachine m(WithoutComposite(GetParam().completion));
    PDEVICE_OBJECT pdo = m.bus().DevicePdo(m.bus().Plug(sim::modem::BuiltInProfile()));
    usbtest::PoolUrb urb;
    UCHAR buffer[18];
    UsbBuildGetDescriptorRequest(urb.urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    usbtest::Result r = usbtest::SubmitUrb(pdo, urb.urb);
    EXPECT_EQ(r.dispatch, GetParam().dispatch);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The stack writes the number of bytes moved back into the URB; all 18 bytes of the device
    // descriptor were asked for and arrived.
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CompletionModeTest,
    ::testing::Values(CompletionCase{"Deferred", sim::usb::Completion::Deferred, STATUS_PENDING},
                      CompletionCase{"Immediate", sim::usb::Completion::Immediate, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, TheStackCanFailRequestsAtSubmissionOrAtCompletion)
{
    Start();
    // Leaves synchronous at its default, so the request fails before it gets to the device. The
    // second fault turns that off, and the device then takes the data before the error is
    // reported.
    sim::usb::UrbFault atSubmit;
    atSubmit.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    atSubmit.irpStatus = STATUS_DEVICE_NOT_READY;
    m_->bus().AddUrbFault(port_, atSubmit);
    sim::usb::UrbFault atCompletion;
    // Matches by endpoint instead of by function, so it hits bulk-OUT transfers on this pipe and
    // leaves the descriptor reads alone.
    atCompletion.endpoint = bulkOut_.address;
    atCompletion.synchronous = false;
    atCompletion.irpStatus = STATUS_DEVICE_DATA_ERROR;
    atCompletion.usbdStatus = USBD_STATUS_XACT_ERROR;
    m_->bus().AddUrbFault(port_, atCompletion);

    const uint64_t controlBefore = device().counters().controlRequests;
    usbtest::Result r{};
    usbtest::GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &r);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(device().counters().controlRequests, controlBefore); // it never reached the device
    EXPECT_EQ(usbtest::GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).size(), 18u); // once only

    // The last two arguments are the number of MDLs, 0 for a plain buffer, and the transfer flags,
    // 0 for an OUT transfer.
    usbtest::Transfer write(pdo_, bulkOut_, {1, 2, 3}, 3, 0, 0);
    write.Submit();
    write.Wait();
    EXPECT_EQ(write.status(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(write.usbd(), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(device().counters().outTransfers, 1u); // the device did take it
}

// Ended requests lend their records to the next ones: nothing of an earlier request (its fault,
// its MDL chain and bounce bytes, its cancel, its partial length) reaches a later one.
TEST_F(EngineTest, ARequestInheritsNothingFromTheOneBeforeIt)
{
    Start();
    // A read through three MDLs, then a cancelled one that took part of a packet, then a read into
    // one buffer: each gets its own bytes and status.
    device().QueueIn(bulkIn_.address, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    {
        // The final 3 splits the 512-byte buffer over three MDLs, so the six bytes have to be put
        // together from a chain.
        usbtest::Transfer chained(pdo_, bulkIn_, {}, 512, 3);
        chained.Submit();
        chained.Wait();
        EXPECT_EQ(chained.status(), STATUS_SUCCESS);
        EXPECT_THAT(chained.Data(), ElementsAre(1, 2, 3, 4, 5, 6));
    }
    {
        usbtest::Transfer waiting(pdo_, bulkIn_, {}, 512);
        EXPECT_EQ(waiting.Submit(), STATUS_PENDING);
        // No data is queued at this point, so the read is cancelled while it waits and must report
        // length 0, not the 6 bytes of the read before it.
        EXPECT_TRUE(waiting.Cancel());
        waiting.Wait();
        EXPECT_EQ(waiting.status(), STATUS_CANCELLED);
        EXPECT_EQ(waiting.length(), 0u);
    }
    device().QueueIn(bulkIn_.address, std::vector<uint8_t>{9, 8});
    // Takes the place of a chained and a cancelled read. Status, length and bytes must be its own,
    // with nothing left over from either.
    usbtest::Transfer direct(pdo_, bulkIn_, {}, 512);
    direct.Submit();
    direct.Wait();
    EXPECT_EQ(direct.status(), STATUS_SUCCESS);
    EXPECT_EQ(direct.usbd(), USBD_STATUS_SUCCESS);
    EXPECT_THAT(direct.Data(), ElementsAre(9, 8));

    // Writes last: the device sends what it is given back on its bulk-IN pipe.
    sim::usb::UrbFault once;
    once.endpoint = bulkOut_.address;
    once.synchronous = false;
    once.irpStatus = STATUS_DEVICE_DATA_ERROR;
    once.usbdStatus = USBD_STATUS_XACT_ERROR;
    // Round 0 uses the fault up and fails; round 1 sends the same write and must succeed, which it
    // would not if the fault stayed with a reused record.
    once.count = 1;
    m_->bus().AddUrbFault(port_, once);
    for (int round = 0; round < 2; ++round)
    {
        usbtest::Transfer write(pdo_, bulkOut_, {1, 2, 3}, 3, 0, 0);
        write.Submit();
        write.Wait();
        EXPECT_EQ(write.status(), round == 0 ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS) << round;
    }
}

TEST_F(EngineTest, IdleNotificationOnTheDevicePdoCallsBackThenSuspends)
{
    Start();
    // The context handed to the idle callback: it carries the PDO to power down and counts the
    // calls.
    struct Idle
    {
        PDEVICE_OBJECT pdo;
        int calls = 0;
    } idle{pdo_};
    // The hub calls this when the device may go idle, and the callback itself asks for D2. info
    // and idle live on this stack frame, so the test has to stay here until the idle request has
    // ended.
    USB_IDLE_CALLBACK_INFO info{[](PVOID context)
                                {
                                    auto* i = static_cast<Idle*>(context);
                                    ++i->calls;
                                    POWER_STATE d2{};
                                    d2.DeviceState = PowerDeviceD2;
                                    PoRequestPowerIrp(i->pdo, IRP_MN_SET_POWER, d2, nullptr, nullptr,
                                                      nullptr);
                                },
                                &idle};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, pdo_, nullptr, 0,
                                             nullptr, 0, TRUE, &done, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &info;
    ASSERT_EQ(IoCallDriver(pdo_, irp), STATUS_PENDING);
    // The count is read only after the suspend has been seen, because the callback may run on
    // another thread and is what brings the suspend about.
    ASSERT_TRUE(m_->bus().WaitSuspended(port_));
    EXPECT_EQ(idle.calls, 1);
    EXPECT_TRUE(m_->bus().IdleRequestPending(port_));
    // One idle request per device: while the first is pending, a second is turned away at once and
    // does not replace it.
    EXPECT_EQ(usbtest::SendInternal(pdo_, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info).status,
              STATUS_DEVICE_BUSY);
    // Back to D0: the idle request is over.
    POWER_STATE d0{};
    d0.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_FALSE(device().IsSuspended());
}

TEST_F(EngineTest, PortStatusTellsWhetherTheDeviceIsConnected)
{
    Start();
    ULONG bits = 0;
    // For this request Argument1 is a pointer to the ULONG that receives the port bits, not a URB.
    EXPECT_EQ(usbtest::SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits).status, STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(usbtest::SendInternal(pdo_, IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Capture

// Counts the records of a pcap stream by their USB event type ('S' submit, 'C' complete, 'E').
std::map<char, int> CaptureEvents(const std::string& bytes)
{
    std::map<char, int> events;
    // Skips the file header; from here on the stream is a plain sequence of records.
    size_t at = sim::modem::PcapWriter::kFileHeaderSize;
    // Stops as soon as the rest is too short for both headers, so a cut-off tail is not read past
    // its end.
    while (at + sim::modem::PcapWriter::kRecordHeaderSize + sim::modem::PcapWriter::kUsbHeaderSize <=
           bytes.size())
    {
        // Offset 8 of a pcap record header is the number of bytes stored for the record, behind
        // the two timestamp words. memcpy is used because records need not be aligned.
        uint32_t captured;
        memcpy(&captured, bytes.data() + at + 8, sizeof(captured));
        ++events[bytes[at + sim::modem::PcapWriter::kRecordHeaderSize + 8]];
        // captured includes the USB header as well as the data, so only the record header is
        // added. With a 16-byte record header and 82 captured bytes, the next record starts 98
        // bytes further on.
        at += sim::modem::PcapWriter::kRecordHeaderSize + captured;
    }
    return events;
}

TEST_F(EngineTest, CaptureRecordsEverySubmissionAndCompletion)
{
    Start();
    std::ostringstream out;
    // Started after Start(), so the descriptor read and the configuration selection done there are
    // not in the count.
    m_->bus().StartCapture(out);
    usbtest::GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18);
    usbtest::Transfer write(pdo_, bulkOut_, {1, 2, 3}, 3, 0, 0);
    write.Submit();
    write.Wait();
    usbtest::PoolUrb bad;
    bad->UrbHeader.Function = 0x0099;
    bad->UrbHeader.Length = sizeof(URB);
    usbtest::SubmitUrb(pdo_, bad.urb);
    // The descriptor read and the write leave a submit and a complete record each, which makes
    // four. The refused URB adds a single error record with no submit before it, so the total is
    // five.
    EXPECT_EQ(m_->bus().CapturedRecords(), 5u);
    m_->bus().StopCapture();
    const std::string bytes = out.str();
    // Read in the machine's own byte order; a pcap reader uses this number to tell how the rest of
    // the file was written.
    uint32_t magic;
    memcpy(&magic, bytes.data(), sizeof(magic));
    EXPECT_EQ(magic, sim::modem::PcapWriter::kMagic);
    std::map<char, int> events = CaptureEvents(bytes);
    EXPECT_EQ(events['S'], 2);
    EXPECT_EQ(events['C'], 2);
    EXPECT_EQ(events['E'], 1);
}

// Traffic between a stop and the next start is in neither capture; a second capture gets all
// that follows its start.
TEST_F(EngineTest, ACaptureStartedAgainAfterAStopRecordsOnlyWhatFollowsIt)
{
    Start();
    // One write that is waited for, so its submit and its complete record both fall on the same
    // side of a later start or stop.
    auto write = [&] {
        usbtest::Transfer t(pdo_, bulkOut_, {1, 2, 3}, 3, 0, 0);
        t.Submit();
        t.Wait();
    };
    std::ostringstream first, second;
    m_->bus().StartCapture(first);
    write();
    m_->bus().StopCapture();
    write();
    // The count belongs to the running capture: the first one's two records are no longer counted,
    // and the write made in between was not recorded.
    EXPECT_EQ(m_->bus().CapturedRecords(), 0u);
    m_->bus().StartCapture(second);
    write();
    write();
    // Two writes with two records each; counting began again at zero with the second start.
    EXPECT_EQ(m_->bus().CapturedRecords(), 4u);
    m_->bus().StopCapture();
    std::map<char, int> one = CaptureEvents(first.str());
    std::map<char, int> two = CaptureEvents(second.str());
    EXPECT_EQ(one['S'], 1);
    EXPECT_EQ(one['C'], 1);
    EXPECT_EQ(two['S'], 2);
    EXPECT_EQ(two['C'], 2);
}

TEST(UsbHub, ACapturePathGivenAtBootGetsTheWholeTraffic)
{
    // The process id in the name keeps test runs going on at the same time from writing to one
    // another's file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("usb-capture-" + std::to_string(::getpid()) + ".pcap"))
            .string();
    {
        sim::usb::BusOptions options = WithoutComposite();
        // Set before the machine is built, since the capture has to be open when the bus comes up.
        options.capturePath = path;
        usbtest::UsbMachine m(options);
        m.bus().Plug(sim::modem::BuiltInProfile());
        EXPECT_EQ(usbtest::GetDescriptor(m.bus().DevicePdo(1), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).size(),
                  18u);
        // The descriptor read alone accounts for both records, so plugging the device in adds
        // none.
        EXPECT_EQ(m.bus().CapturedRecords(), 2u);
    }
    // Checked after the block has destroyed the machine, so the capture is finished. A size above
    // the file header's means that at least some record bytes were written.
    EXPECT_GT(std::filesystem::file_size(path), sim::modem::PcapWriter::kFileHeaderSize);
    std::filesystem::remove(path);
}

} // namespace

namespace
{

// A reader that keeps one bulk-IN transfer with the stack and resubmits it from its completion
// routine, as a driver's read ring does: the resubmission is made while the bus thread's pass is
// still completing, and must be served by that thread all the same.
class ChainedReader
{
  public:
    // Allocates the one IRP that serves all of the reader's transfers, with the stack locations
    // the target needs. The destructor frees it, so the reader must not go away while a transfer
    // is still out.
    ChainedReader(PDEVICE_OBJECT target, const usbtest::Pipe& pipe, size_t want)
        : target_(target), pipe_(pipe), want_(want), irp_(IoAllocateIrp(target->StackSize, FALSE))
    {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    ~ChainedReader() { IoFreeIrp(irp_); }
    // Not copyable: the IRP, the URB and the completion context all refer to this very object, and
    // a copy would free the IRP a second time.
    ChainedReader(const ChainedReader&) = delete;
    ChainedReader& operator=(const ChainedReader&) = delete;

    void Submit()
    {
        // An IRP that has completed must be reset before it is sent again, and the reset clears
        // its stack locations. That is why the request and the completion routine are set up anew
        // on each pass.
        IoReuseIrp(irp_, STATUS_SUCCESS);
        // Rebuilt each time because the stack overwrites TransferBufferLength with the bytes
        // received: after a 1-byte transfer the next read would ask for 1 byte instead of 64.
        // Short transfers are allowed since the test sends 1 to 7 bytes at a time.
        UsbBuildInterruptOrBulkTransferRequest(&urb_, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               pipe_.handle, buffer_, nullptr, sizeof(buffer_),
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb_;
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        // The return value is not needed: success and failure both arrive in Completed, which may
        // already have run, and submitted again, before this call returns.
        IoCallDriver(target_, irp_);
    }
    void Wait() { KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr); }
    // To be read after Wait, since until then the completion routine may still be adding to the
    // vector from another thread.
    const std::vector<std::vector<uint8_t>>& got() const { return got_; }
    NTSTATUS status() const { return status_; }

  private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<ChainedReader*>(context);
        self->status_ = irp->IoStatus.Status;
        // The bytes are copied out before the next Submit hands the same buffer to the stack
        // again.
        if (NT_SUCCESS(self->status_))
            self->got_.emplace_back(self->buffer_, self->buffer_ + self->urb_.UrbBulkOrInterruptTransfer.TransferBufferLength);
        // A failure ends the chain early, so that Wait returns and the test sees the status.
        // Setting the event must be the last use of self on this path, because the waiter may then
        // destroy the reader.
        if (!NT_SUCCESS(self->status_) || self->got_.size() == self->want_)
            KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
        else
            self->Submit();
        // The reader keeps the IRP, which may already be on its way again through Submit, so the
        // I/O manager must not go on completing it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT target_;
    usbtest::Pipe pipe_;
    size_t want_;
    PIRP irp_;
    URB urb_{};
    UCHAR buffer_[64];
    KEVENT done_;
    NTSTATUS status_ = STATUS_PENDING;
    std::vector<std::vector<uint8_t>> got_;
};

TEST_F(EngineTest, AReadResubmittedFromItsCompletionRoutineGetsEveryTransferInOrder)
{
    Start();
    constexpr size_t kTransfers = 40;
    std::vector<std::vector<uint8_t>> sent;
    // Transfer i holds 1 + i % 7 bytes of value i: number 6 is seven bytes of 6, number 7 a single
    // byte of 7. Neighbours differ in both length and content, so a lost, merged or swapped
    // transfer shows up.
    for (size_t i = 0; i < kTransfers; ++i)
        sent.push_back(std::vector<uint8_t>(1 + i % 7, uint8_t(i)));
    // The device's data there before the first read, in one burst after it, or a transfer at a
    // time while the reader runs.
    for (const char* when : {"before", "burst after", "one at a time"})
    {
        SCOPED_TRACE(when);
        const std::string w = when;
        // A new reader each round that wants all 40 transfers, so nothing stays queued on the
        // endpoint to spill into the next round.
        ChainedReader reader(pdo_, bulkIn_, kTransfers);
        if (w == "before")
            device().QueueIn(bulkIn_.address, sent, {});
        reader.Submit();
        if (w == "burst after")
            device().QueueIn(bulkIn_.address, sent, {});
        // Queues while the reader is already running, so new data can arrive at the moment a
        // completion routine is resubmitting.
        if (w == "one at a time")
            for (const std::vector<uint8_t>& t : sent)
                device().QueueIn(bulkIn_.address, std::span<const uint8_t>(t));
        reader.Wait();
        EXPECT_EQ(reader.status(), STATUS_SUCCESS);
        // Compares the transfers one by one, so their boundaries and order have to match as well
        // as their bytes.
        EXPECT_EQ(reader.got(), sent);
    }
}

TEST_F(EngineTest, AShortReadIsAnErrorUnlessTheTransferAllowsIt)
{
    Start();
    // The same 3-byte answer to a 512-byte read, once with short transfers allowed and once
    // without; the flag alone decides between success and the short-transfer error.
    for (ULONG flags : {ULONG(USBD_SHORT_TRANSFER_OK), ULONG(0)})
    {
        device().QueueIn(bulkIn_.address, std::vector<uint8_t>{5, 6, 7});
        usbtest::Transfer read(pdo_, bulkIn_, {}, 512, 0, flags);
        read.Submit();
        read.Wait();
        EXPECT_EQ(read.status(), flags ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(read.usbd(), flags ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
        EXPECT_THAT(read.Data(), ElementsAre(5, 6, 7)); // the bytes arrive either way
    }
}

} // namespace
