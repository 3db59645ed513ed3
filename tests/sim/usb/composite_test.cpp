// The composite parent and a function driver on the built-in modem: functions from the
// configuration descriptor, the function's own configuration, the encapsulated control channel
// with its RESPONSE_AVAILABLE notification, bulk data both ways, abort and cancel, selective
// suspend through the idle notification, surprise removal, and a composite-level filter that adds
// a mux function and answers the functions' private requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "sim/kernel/pnp.h"
#include "sim/kernel/verifier.h"
#include "sim/modem/cdc.h"
#include "usb_test_util.h"
#include "usb_testdriver.h"

namespace
{

using sim::pnp::NodeState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace cdc = sim::modem::cdc;

// Used both as the index of interface requests and as the interface number expected inside the
// notification bytes. It has to agree with the MI_04 ending of kNetworkId.
constexpr UCHAR kNetworkInterface = 4;
// A zero-based position in the profile's function list, not an interface number. The two differ by
// one because the first function takes interfaces 0 and 1, so function 3 starts at interface 4.
constexpr size_t kNetworkFunction = 3; // the built-in modem's functions: at, diagnostics, nmea, network
constexpr char16_t kNetworkId[] = u"USB\\VID_5E0A&PID_0410&MI_04";

// Answers every encapsulated command with "re:" and the command.
class EchoChannel final : public sim::modem::ControlChannelHandler
{
  public:
    // The reply is appended to the list and the command itself stays as it was. "ping" gives the
    // seven bytes "re:ping", so a test can tell a real answer from its own command coming back.
    void OnEncapsulatedCommand(uint16_t, std::span<const uint8_t> command,
                               std::vector<std::vector<uint8_t>>& replies) override
    {
        std::vector<uint8_t> reply = {'r', 'e', ':'};
        reply.insert(reply.end(), command.begin(), command.end());
        replies.push_back(std::move(reply));
    }
};

// Tests fill this by position, as in Start({completion, true}), so the order of the fields
// matters. A list with one value leaves filter false.
struct Options
{
    sim::usb::Completion completion = sim::usb::Completion::Deferred;
    bool filter = false;
};

// There is no SetUp: a test calls Start itself, with the options it needs, before it uses bus(),
// device() or network(). The machine belongs to the fixture and so outlives the transfers that a
// test body holds as locals.
class CompositeTest : public ::testing::Test
{
  protected:
    // Drivers are registered and installed first, then the device is plugged in, because the
    // function driver's device is looked up right after Plug with no wait in between. It returns
    // void because the ASSERT macros need that.
    void Start(Options setup = {})
    {
        // The removal records are reached without the machine and can outlast a fixture. The
        // surprise removal test expects exactly one, so each start begins with an empty list.
        usbtest::ClearRemovals();
        sim::usb::BusOptions options;
        options.completion = setup.completion;
        m_ = std::make_unique<usbtest::UsbMachine>(options);
        m_->machine().RegisterDriver(usbtest::kFunctionService, usbtest::FunctionDriverEntry);
        sim::pnp::DriverInstall function;
        function.service = usbtest::kFunctionService;
        m_->machine().InstallDriver(kNetworkId, function);
        if (setup.filter)
        {
            m_->machine().RegisterDriver(usbtest::kFilterService, usbtest::FilterDriverEntry);
            // The mux child gets the same install record as the network function, so one function
            // driver serves both. The tests then tell the two devices apart by interface number
            // through FindFunction.
            m_->machine().InstallDriver(u"USB\\VID_5E0A&PID_0410&MI_80", function);
            sim::pnp::DriverInstall composite;
            composite.service = std::u16string(sim::usb::kCompositeService);
            // The filter is attached to the whole device, whose id has no MI part, and sits below
            // the composite service. That is why the service is named explicitly here and not in
            // the plain setup.
            composite.lowerFilters = {usbtest::kFilterService};
            m_->machine().InstallDriver(u"USB\\VID_5E0A&PID_0410", composite);
        }
        port_ = bus().Plug(sim::modem::BuiltInProfile());
        ASSERT_NE(port_, 0u);
        network_ = usbtest::FindFunction(kNetworkInterface);
        ASSERT_NE(network_, nullptr);
        ASSERT_EQ(network_->configureStatus, STATUS_SUCCESS);
    }

    sim::usb::UsbBus& bus() { return m_->bus(); }
    // Looked up through port_ on each call, so it needs a port that Start has plugged in.
    sim::modem::UsbDevice& device() { return bus().ModemOf(port_).usb(); }
    usbtest::FunctionDevice& network() { return *network_; }

    std::unique_ptr<usbtest::UsbMachine> m_;
    sim::usb::Port port_ = 0;
    // Points at the device found by FindFunction and is not owned here. It stays null until Start
    // has plugged the modem in.
    usbtest::FunctionDevice* network_ = nullptr;
};

std::vector<std::u16string> ChildIds(sim::pnp::Node node)
{
    std::vector<std::u16string> ids;
    for (sim::pnp::Node child : sim::pnp::Children(node))
    {
        std::u16string path = sim::pnp::InstancePath(child);
        // Cuts the instance part after the last backslash, so "USB\VID_5E0A&PID_0410&MI_04\x"
        // becomes "USB\VID_5E0A&PID_0410&MI_04". A path with no backslash would be kept whole. The
        // order of the children is kept, and the callers compare it.
        ids.push_back(path.substr(0, path.rfind(u'\\')));
    }
    return ids;
}

TEST_F(CompositeTest, EachFunctionBecomesAChildAndSeesOnlyItsOwnInterfaces)
{
    Start();
    sim::pnp::Node composite = bus().DeviceNode(port_);
    EXPECT_EQ(sim::pnp::State(composite), NodeState::Started);
    // The CDC control interface 0 and its data interface 1 form one function.
    EXPECT_THAT(ChildIds(composite),
                ElementsAre(u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_02",
                            u"USB\\VID_5E0A&PID_0410&MI_03", kNetworkId));
    // Index 3 is the fourth child, the one whose id was just matched against kNetworkId.
    sim::pnp::Node net = sim::pnp::Children(composite)[3];
    EXPECT_EQ(sim::pnp::State(net), NodeState::Started);
    EXPECT_THAT(*sim::registry::GetMultiString(sim::pnp::EnumKeyPath(net), u"HardwareID"),
                ElementsAre(u"USB\\VID_5E0A&PID_0410&REV_0100&MI_04", kNetworkId));
    EXPECT_THAT(
        *sim::registry::GetMultiString(sim::pnp::EnumKeyPath(net), u"CompatibleIDs"),
        ElementsAre(u"USB\\Class_ff&SubClass_ff&Prot_ff", u"USB\\Class_ff&SubClass_ff", u"USB\\Class_ff"));

    // The function's configuration descriptor holds its interface alone, and its selection
    // gave it the three pipes of the vendor interface.
    PUSB_CONFIGURATION_DESCRIPTOR config = network().configuration;
    EXPECT_EQ(config->bNumInterfaces, 1);
    int interfaces = 0, endpoints = 0;
    // The -1 arguments match any interface. Each round resumes behind the descriptor just found,
    // at d plus its bLength; starting at d itself would find the same one for ever. The loop ends
    // when the parser returns null.
    for (PVOID at = config; auto* d = USBD_ParseConfigurationDescriptorEx(config, at, -1, -1, -1, -1, -1);
         at = PUCHAR(d) + d->bLength)
    {
        EXPECT_EQ(d->bInterfaceNumber, kNetworkInterface);
        ++interfaces;
    }
    // The same walk by descriptor type, bounded by wTotalLength. The three endpoints it counts are
    // the bulk IN, bulk OUT and interrupt pipes checked below.
    for (PVOID at = config;
         auto* d = USBD_ParseDescriptors(config, config->wTotalLength, at, USB_ENDPOINT_DESCRIPTOR_TYPE);
         at = PUCHAR(d) + d->bLength)
        ++endpoints;
    EXPECT_EQ(interfaces, 1);
    EXPECT_EQ(endpoints, 3);
    EXPECT_EQ(network().pipeCount, 3u);
    EXPECT_EQ(network().bulkIn.maxPacketSize, 512);
    EXPECT_EQ(network().bulkOut.maxPacketSize, 512);
    EXPECT_EQ(network().interrupt.type, UsbdPipeTypeInterrupt);
    EXPECT_NE(network().select->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    // Selecting a function's interfaces leaves the device's configuration alone.
    EXPECT_EQ(device().Configuration(), 1);
}

TEST_F(CompositeTest, EncapsulatedCommandIsAnnouncedOnTheInterruptPipeAndFetched)
{
    Start();
    device().SetControlHandler(kNetworkFunction, std::make_shared<EchoChannel>());
    // Submitted before the command is sent, so there is nothing to deliver yet and the request
    // must stay pending. Its 16 bytes leave room for the 8-byte notification.
    usbtest::Transfer notification(network(), network().interrupt, {}, 16);
    ASSERT_EQ(notification.Submit(), STATUS_PENDING);

    std::vector<uint8_t> command = {'p', 'i', 'n', 'g'};
    usbtest::UrbResult sent =
        usbtest::ControlRequest(network(), URB_FUNCTION_CLASS_INTERFACE, false, cdc::SendEncapsulatedCommand,
                                0, kNetworkInterface, command);
    ASSERT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.length, 4u);

    notification.Wait();
    ASSERT_EQ(notification.status(), STATUS_SUCCESS);
    // Request type and code come first, followed by three little-endian 16-bit fields: value 0,
    // index 4 (the interface, low byte first) and length 0. The notification carries no answer
    // data, so the answer has to be fetched with a request of its own.
    EXPECT_THAT(notification.Data(), ElementsAre(cdc::kNotificationRequestType, cdc::ResponseAvailable, 0, 0,
                                                 kNetworkInterface, 0, 0, 0));

    // 256 bytes is only the room offered. ControlRequest cuts the vector to what arrived, which is
    // why the match below can ask for exactly seven elements.
    std::vector<uint8_t> response(256);
    usbtest::UrbResult fetched =
        usbtest::ControlRequest(network(), URB_FUNCTION_CLASS_INTERFACE, true, cdc::GetEncapsulatedResponse,
                                0, kNetworkInterface, response);
    ASSERT_EQ(fetched.status, STATUS_SUCCESS);
    EXPECT_THAT(response, ElementsAre('r', 'e', ':', 'p', 'i', 'n', 'g'));
    // Checks the device's side as well: one command arrived on this interface, with its bytes
    // unchanged.
    EXPECT_THAT(device().CommandsOn(kNetworkInterface), ElementsAre(command));
}

struct LoopbackCase
{
    const char* name;
    sim::usb::Completion completion;
    // Passed to both bulk transfers as their piece count. It is 0 in the cases without an MDL
    // chain and 3 in the chain cases, where the same data must come through a split buffer.
    int mdlPieces;
    // Immediate completion finishes the request inside the call, so the call returns
    // STATUS_SUCCESS. Deferred completion returns STATUS_PENDING first and delivers the result
    // later. The final status is the same in both modes.
    NTSTATUS outDispatch; // what IoCallDriver returns for a bulk OUT the device takes at once
};

class LoopbackTest : public CompositeTest, public ::testing::WithParamInterface<LoopbackCase>
{
};

TEST_P(LoopbackTest, BulkDataComesBackAndAFullPacketWaitsForItsZeroLengthPacket)
{
    Start({GetParam().completion});
    const int pieces = GetParam().mdlPieces;
    std::vector<uint8_t> data(100);
    // The bytes run from 1 to 100, all different and none zero, so a swapped, lost or unwritten
    // piece of a chained buffer shows up in the comparison.
    std::iota(data.begin(), data.end(), uint8_t(1));

    // The read goes first so that it is already waiting when the loopback answers. 100 bytes are
    // less than one 512-byte packet, so the short packet ends the transfer in both directions and
    // no zero-length packet is needed.
    usbtest::Transfer in(network(), network().bulkIn, {}, 2048, pieces);
    usbtest::Transfer out(network(), network().bulkOut, data, ULONG(data.size()), pieces, 0);
    ASSERT_EQ(in.Submit(), STATUS_PENDING);
    EXPECT_EQ(out.Submit(), GetParam().outDispatch);
    out.Wait();
    in.Wait();
    EXPECT_EQ(out.status(), STATUS_SUCCESS);
    EXPECT_EQ(out.length(), 100u);
    ASSERT_EQ(in.status(), STATUS_SUCCESS);
    EXPECT_EQ(in.Data(), data);

    // 512 bytes are one full packet: the device waits for the ZLP that ends the transfer, and
    // the loopback's answer ends with one too.
    std::vector<uint8_t> packet(512, 0x5A);
    usbtest::Transfer in2(network(), network().bulkIn, {}, 2048, pieces);
    usbtest::Transfer full(network(), network().bulkOut, packet, 512, pieces, 0);
    // No data means nothing to split, so the piece count is 0 here even in the chain cases.
    usbtest::Transfer zlp(network(), network().bulkOut, {}, 0, 0, 0);
    ASSERT_EQ(in2.Submit(), STATUS_PENDING);
    full.Submit();
    // The wait matters with deferred completion: the counter may be read only once the device has
    // taken the packet. It still shows 1, the earlier 100-byte message, because the 512 bytes do
    // not count as a message until their end arrives.
    full.Wait();
    EXPECT_EQ(device().counters().uplinkMessages, 1u);
    zlp.Submit();
    zlp.Wait();
    in2.Wait();
    EXPECT_EQ(zlp.status(), STATUS_SUCCESS);
    EXPECT_EQ(zlp.length(), 0u);
    EXPECT_EQ(device().counters().zeroLengthOut, 1u);
    // The zero-length packet that ends the answer adds nothing to the length, so the read reports
    // 512 of its 2048 bytes.
    EXPECT_EQ(in2.length(), 512u);
    EXPECT_EQ(in2.Data(), packet);
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Completion, LoopbackTest,
    ::testing::Values(LoopbackCase{"Deferred", sim::usb::Completion::Deferred, 0, STATUS_PENDING},
                      LoopbackCase{"Immediate", sim::usb::Completion::Immediate, 0, STATUS_SUCCESS},
                      LoopbackCase{"ImmediateMdlChain", sim::usb::Completion::Immediate, 3, STATUS_SUCCESS},
                      LoopbackCase{"DeferredMdlChain", sim::usb::Completion::Deferred, 3, STATUS_PENDING}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompositeTest, TransfersOnOnePipeCompleteInOrderAcrossManyPending)
{
    Start();
    std::vector<std::unique_ptr<usbtest::Transfer>> reads;
    // All the reads are queued before any data exists, so each must stay pending. Every packet
    // queued later is a single byte, hence short, and ends exactly one read. Byte i in read i
    // therefore proves the order.
    for (int i = 0; i < 100; ++i)
    {
        reads.push_back(
            std::make_unique<usbtest::Transfer>(network(), network().bulkIn, std::vector<uint8_t>{}, 64));
        ASSERT_EQ(reads.back()->Submit(), STATUS_PENDING);
    }
    for (int i = 0; i < 100; ++i)
        device().QueueIn(network().bulkIn.address, std::vector<uint8_t>{uint8_t(i)});
    for (int i = 0; i < 100; ++i)
    {
        reads[i]->Wait();
        ASSERT_EQ(reads[i]->status(), STATUS_SUCCESS);
        EXPECT_THAT(reads[i]->Data(), ElementsAre(uint8_t(i))) << "read " << i;
    }
}

// The port finds every queued request by its IRP, however many are queued: the cancelled ones end
// cancelled, the others complete in submission order with their data, and a second round (on the
// records and table places the first left) does the same.
TEST_F(CompositeTest, ManyQueuedTransfersAreFoundToCancelAndCompleteInOrder)
{
    // The cancelled indices are in ascending order and, where there are several, include the first
    // and the last request as well as some between. In the case "one" nothing is left afterwards,
    // so no data is queued at all.
    struct Case
    {
        const char* name;
        int count;
        std::vector<int> cancelled;
    };
    const Case cases[] = {
        {"one", 1, {0}},
        {"past the first table size", 40, {0, 17, 39}},
        {"past the kept records", 300, {0, 1, 150, 255, 256, 299}},
        {"none cancelled", 70, {}},
    };
    Start();
    const uint8_t in = network().bulkIn.address;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE(round);
            std::vector<std::unique_ptr<usbtest::Transfer>> reads;
            for (int i = 0; i < c.count; ++i)
            {
                reads.push_back(std::make_unique<usbtest::Transfer>(network(), network().bulkIn,
                                                                    std::vector<uint8_t>{}, 64));
                ASSERT_EQ(reads.back()->Submit(), STATUS_PENDING);
            }
            // The count covers the whole port, so this also shows that nothing else is pending
            // there. With 40 reads and 3 of them cancelled, 37 must remain after the loop below.
            EXPECT_EQ(bus().PendingTransfers(port_), size_t(c.count));
            for (int i : c.cancelled)
            {
                EXPECT_TRUE(reads[i]->Cancel());
                // Checked without a wait: the cancelled request has to be complete by the time
                // Cancel returns.
                ASSERT_TRUE(reads[i]->Done()) << "read " << i;
                EXPECT_EQ(reads[i]->status(), STATUS_CANCELLED) << "read " << i;
                EXPECT_EQ(reads[i]->usbd(), USBD_STATUS_CANCELED) << "read " << i;
            }
            EXPECT_EQ(bus().PendingTransfers(port_), size_t(c.count) - c.cancelled.size());
            // Built in ascending order, which is the order of submission. The k-th packet queued
            // below must therefore land in read left[k], skipping the cancelled ones.
            std::vector<int> left;
            for (int i = 0; i < c.count; ++i)
                if (std::find(c.cancelled.begin(), c.cancelled.end(), i) == c.cancelled.end())
                    left.push_back(i);
            for (int i : left)
                device().QueueIn(in, std::vector<uint8_t>{uint8_t(i), uint8_t(i >> 8)});
            for (size_t k = 0; k < left.size(); ++k)
            {
                const int i = left[k];
                reads[i]->Wait();
                ASSERT_EQ(reads[i]->status(), STATUS_SUCCESS) << "read " << i;
                EXPECT_THAT(reads[i]->Data(), ElementsAre(uint8_t(i), uint8_t(i >> 8))) << "read " << i;
                if (k > 0)
                {
                    // Matching data shows which packet a read received, not when it completed. The
                    // completion numbers of neighbours show the latter, and comparing each pair
                    // covers the whole sequence.
                    EXPECT_LT(reads[left[k - 1]]->completionNumber(), reads[i]->completionNumber())
                        << "read " << i;
                }
            }
            EXPECT_EQ(bus().PendingTransfers(port_), 0u);
        }
    }
}

// A completion order for an endpoint permutes each group of transfers the device finishes in one
// pass; the data stays with the transfer it went into, and an empty order restores submission order.
TEST_F(CompositeTest, TransfersFinishedTogetherCompleteInTheOrderSet)
{
    Start();
    const uint8_t in = network().bulkIn.address;
    // 0 appears twice and 2 is missing, so the order is refused.
    EXPECT_FALSE(bus().SetCompletionOrder(port_, in, {0, 0, 1})) << "not a permutation";
    // Entry k names the transfer of the group that completes k-th. Four entries make groups of
    // four: of the five reads below, numbers 0 to 3 complete as 2, 0, 3, 1, and read 4 falls into
    // the next group.
    ASSERT_TRUE(bus().SetCompletionOrder(port_, in, {2, 0, 3, 1}));
    std::vector<std::unique_ptr<usbtest::Transfer>> reads;
    for (int i = 0; i < 5; ++i)
    {
        reads.push_back(std::make_unique<usbtest::Transfer>(network(), network().bulkIn, std::vector<uint8_t>{}, 64));
        ASSERT_EQ(reads.back()->Submit(), STATUS_PENDING);
    }
    // While the endpoint is held, the queued packets pile up, so the release finishes the reads in
    // one pass. Without the hold, each packet could finish its read alone and there would be no
    // group to permute.
    device().HoldEndpoint(in);
    for (int i = 0; i < 5; ++i)
        device().QueueIn(in, std::vector<uint8_t>{uint8_t(i)});
    device().ReleaseEndpoint(in);
    for (auto& read : reads)
        read->Wait();
    std::vector<int> order(5);
    for (int i = 0; i < 5; ++i)
    {
        // Read i still holds packet i. The data is assigned in submission order, and only the
        // completions are permuted.
        EXPECT_THAT(reads[i]->Data(), ElementsAre(uint8_t(i))) << "read " << i;
        order[i] = i;
    }
    // Sorting the read numbers by completion number turns the result into a list that can be
    // compared directly with the order that was set.
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return reads[a]->completionNumber() < reads[b]->completionNumber(); });
    EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1, 4})) << "the fifth is a group of its own, in order";

    ASSERT_TRUE(bus().SetCompletionOrder(port_, in, {}));
    // Every read of the first part has been waited for, so the transfers can be destroyed here.
    reads.clear();
    for (int i = 0; i < 3; ++i)
    {
        reads.push_back(std::make_unique<usbtest::Transfer>(network(), network().bulkIn, std::vector<uint8_t>{}, 64));
        ASSERT_EQ(reads.back()->Submit(), STATUS_PENDING);
    }
    device().HoldEndpoint(in);
    for (int i = 0; i < 3; ++i)
        device().QueueIn(in, std::vector<uint8_t>{uint8_t(i)});
    device().ReleaseEndpoint(in);
    for (auto& read : reads)
        read->Wait();
    EXPECT_LT(reads[0]->completionNumber(), reads[1]->completionNumber());
    EXPECT_LT(reads[1]->completionNumber(), reads[2]->completionNumber());
}

TEST_F(CompositeTest, AbortPipeEndsEveryPendingTransferBeforeItReturns)
{
    Start();
    std::vector<std::unique_ptr<usbtest::Transfer>> reads;
    for (int i = 0; i < 3; ++i)
    {
        reads.push_back(
            std::make_unique<usbtest::Transfer>(network(), network().bulkIn, std::vector<uint8_t>{}, 512));
        ASSERT_EQ(reads.back()->Submit(), STATUS_PENDING);
    }
    usbtest::UrbResult abort =
        usbtest::PipeRequest(network(), URB_FUNCTION_ABORT_PIPE, network().bulkIn.handle);
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    for (const auto& read : reads)
    {
        // There is no Wait on purpose. The abort request returned just before, and by then each
        // read must already be complete.
        ASSERT_TRUE(read->Done());
        EXPECT_EQ(read->status(), STATUS_CANCELLED);
        EXPECT_EQ(read->usbd(), USBD_STATUS_CANCELED);
    }
    // The pipe still works afterwards.
    usbtest::Transfer again(network(), network().bulkIn, {}, 512);
    ASSERT_EQ(again.Submit(), STATUS_PENDING);
    device().QueueIn(network().bulkIn.address, std::vector<uint8_t>{1, 2, 3});
    again.Wait();
    EXPECT_THAT(again.Data(), ElementsAre(1, 2, 3));
}

TEST_F(CompositeTest, CancelOfAPendingReadReportsThePartialLength)
{
    Start({sim::usb::Completion::Immediate});
    // One full packet and no end: the read keeps it and waits for the rest.
    device().QueueIn(network().bulkIn.address, std::vector<uint8_t>(512, 7), sim::modem::ZlpPolicy::None);
    usbtest::Transfer read(network(), network().bulkIn, {}, 2048);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    EXPECT_EQ(device().QueuedInBytes(network().bulkIn.address), 0u);
    EXPECT_TRUE(read.Cancel());
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(read.status(), STATUS_CANCELLED);
    EXPECT_EQ(read.usbd(), USBD_STATUS_CANCELED);
    // A cancelled read still reports what it had received: the length is 512 and the bytes are in
    // the buffer, even though the status is STATUS_CANCELLED.
    EXPECT_EQ(read.length(), 512u);
    EXPECT_EQ(read.Data(), std::vector<uint8_t>(512, 7));
}

TEST_F(CompositeTest, IdleNotificationSuspendsTheDeviceAndACancelWakesItThroughD0)
{
    Start();
    ASSERT_EQ(usbtest::SubmitIdle(network()), STATUS_PENDING);
    // The suspend happens after SubmitIdle has returned pending, so the test waits for it before
    // it looks at power states and the callback count.
    ASSERT_TRUE(bus().WaitSuspended(port_));
    EXPECT_TRUE(device().IsSuspended());
    EXPECT_EQ(bus().DevicePower(port_), PowerDeviceD2);
    EXPECT_EQ(network().idleCallbacks, 1);
    EXPECT_EQ(network().power, PowerDeviceD2);

    // A second request on the same function while one waits.
    USB_IDLE_CALLBACK_INFO info{[](PVOID) {}, nullptr};
    usbtest::Result second =
        usbtest::SendInternal(network().lower, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info);
    EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);

    std::vector<uint8_t> lineState;
    EXPECT_TRUE(usbtest::CancelIdle(network()));
    EXPECT_EQ(usbtest::WaitIdle(network()), STATUS_CANCELLED);
    // Ending the idle request does not resume the device by itself. It stays suspended until the
    // function asks for D0 in the next step, and only then does the control request go out.
    EXPECT_TRUE(device().IsSuspended());
    EXPECT_EQ(usbtest::RequestPower(network(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_FALSE(device().IsSuspended());
    EXPECT_EQ(bus().DevicePower(port_), PowerDeviceD0);
    // The line state bits travel in the value field of the request, so the data vector stays
    // empty.
    usbtest::UrbResult r =
        usbtest::ControlRequest(network(), URB_FUNCTION_CLASS_INTERFACE, false, cdc::SetControlLineState,
                                cdc::kLineStateDtr, kNetworkInterface, lineState);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_TRUE(device().LineStateOf(kNetworkInterface).dtr);
}

TEST_F(CompositeTest, RemoteWakeEndsTheIdleRequestWithSuccess)
{
    Start();
    // The device is armed directly here, with no wait-wake request from the function. The idle
    // request is then the only one that the wake-up can end.
    device().ArmRemoteWake(true);
    ASSERT_EQ(usbtest::SubmitIdle(network()), STATUS_PENDING);
    ASSERT_TRUE(bus().WaitSuspended(port_));
    device().SignalRemoteWake();
    EXPECT_EQ(usbtest::WaitIdle(network()), STATUS_SUCCESS);
    // Unlike after a cancel, the device is already awake before the function asks for D0. The D0
    // request that follows brings the function's side back to full power.
    EXPECT_FALSE(device().IsSuspended());
    EXPECT_EQ(usbtest::RequestPower(network(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(bus().DevicePower(port_), PowerDeviceD0);
}

TEST_F(CompositeTest, SurpriseRemovalEndsEveryPendingTransferAndRefusesNewOnes)
{
    Start();
    std::vector<std::unique_ptr<usbtest::Transfer>> pending;
    for (int i = 0; i < 4; ++i)
        pending.push_back(
            std::make_unique<usbtest::Transfer>(network(), network().bulkIn, std::vector<uint8_t>{}, 512));
    pending.push_back(
        std::make_unique<usbtest::Transfer>(network(), network().interrupt, std::vector<uint8_t>{}, 16));
    for (const auto& t : pending)
        ASSERT_EQ(t->Submit(), STATUS_PENDING);
    // The node is taken while the port still exists, because after Unplug the bus has no ports
    // left to look it up by.
    sim::pnp::Node composite = bus().DeviceNode(port_);

    bus().Unplug(port_);
    for (const auto& t : pending)
    {
        // No wait here either: Unplug returns only after the pending bulk and interrupt reads have
        // ended.
        ASSERT_TRUE(t->Done());
        EXPECT_EQ(t->status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(t->usbd(), USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(sim::pnp::State(composite), NodeState::Deleted);
    // Without the filter setup only the network function has the test driver installed, so there
    // is one record and not one for each of the four children.
    ASSERT_EQ(usbtest::Removals().size(), 1u);
    EXPECT_EQ(usbtest::Removals()[0].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbtest::Removals()[0].usbd, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(bus().Ports().empty());
}

TEST_F(CompositeTest, AFilterBelowTheCompositeAddsAMuxFunctionAndAnswersPrivateRequests)
{
    // The filter's state lives outside the fixture, so an earlier run could leave counts behind.
    // It is cleared before Start because the first two counters already rise while the device is
    // being enumerated.
    usbtest::Filter().headers = 0;
    usbtest::Filter().full = 0;
    usbtest::Filter().muxInfo = 0;
    Start({sim::usb::Completion::Deferred, true});
    // The checks ask for at least one because the exact number of such requests during enumeration
    // is not part of what is tested. The private request below is sent once and is counted
    // exactly.
    EXPECT_GE(usbtest::Filter().headers, 1);
    EXPECT_GE(usbtest::Filter().full, 1);
    EXPECT_THAT(ChildIds(bus().DeviceNode(port_)),
                ElementsAre(u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_02",
                            u"USB\\VID_5E0A&PID_0410&MI_03", kNetworkId, u"USB\\VID_5E0A&PID_0410&MI_80"));
    usbtest::FunctionDevice* mux = usbtest::FindFunction(usbtest::kMuxInterface);
    ASSERT_NE(mux, nullptr);
    EXPECT_EQ(mux->configureStatus, STATUS_SUCCESS);
    EXPECT_EQ(mux->pipeCount, 0u); // a mux interface has no endpoints of its own

    // The mux function's private request reaches the filter through the composite device.
    std::vector<uint8_t> info(16);
    // One buffer serves both directions: byte 0 passes in the mux interface, and the answer puts
    // the base interface into byte 1.
    info[0] = usbtest::kMuxInterface;
    ULONG_PTR returned = 0;
    EXPECT_EQ(usbtest::PrivateIoctl(*mux, usbtest::kMuxInfoIoctl, info, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(info[1], usbtest::kMuxBaseInterface);
    EXPECT_EQ(usbtest::Filter().muxInfo, 1);

    // Its control channel is the base function's: the answer is announced on that interrupt pipe.
    device().SetControlHandler(kNetworkFunction, std::make_shared<EchoChannel>());
    // The mux function has no pipes, so the read is posted on the network function's interrupt
    // pipe. The index bytes of the notification hold the mux interface, which tells a reader whose
    // answer is ready.
    usbtest::Transfer notification(network(), network().interrupt, {}, 16);
    ASSERT_EQ(notification.Submit(), STATUS_PENDING);
    std::vector<uint8_t> command = {'m', 'u', 'x'};
    EXPECT_EQ(usbtest::ControlRequest(*mux, URB_FUNCTION_CLASS_INTERFACE, false, cdc::SendEncapsulatedCommand,
                                      0, usbtest::kMuxInterface, command)
                  .status,
              STATUS_SUCCESS);
    notification.Wait();
    EXPECT_THAT(notification.Data(), ElementsAre(cdc::kNotificationRequestType, cdc::ResponseAvailable, 0, 0,
                                                 usbtest::kMuxInterface, 0, 0, 0));
}

TEST_F(CompositeTest, TheVerifierStaysQuietThroughAWholeSessionAndItsTeardown)
{
    // Created before Start so that it records from the first driver load on, and still alive after
    // Shutdown so that teardown is covered too.
    sim::verifier::Recorder recorder;
    Start();
    device().SetControlHandler(kNetworkFunction, std::make_shared<EchoChannel>());
    // Never given any data, so it is still pending when the machine shuts down. Teardown itself
    // has to complete it.
    usbtest::Transfer read(network(), network().bulkIn, {}, 512);
    ASSERT_EQ(read.Submit(), STATUS_PENDING);
    std::vector<uint8_t> command = {1, 2};
    usbtest::ControlRequest(network(), URB_FUNCTION_CLASS_INTERFACE, false, cdc::SendEncapsulatedCommand, 0,
                            kNetworkInterface, command);
    ASSERT_EQ(usbtest::SubmitIdle(network()), STATUS_PENDING);
    usbtest::CancelIdle(network());
    // The cancelled idle request is waited for, so that it has ended before the shutdown begins.
    usbtest::WaitIdle(network());
    m_->machine().Shutdown();
    ASSERT_TRUE(read.Done());
    // The message on the right is evaluated only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(recorder.Violations().empty()) << recorder.Violations().front().message;
}

} // namespace

namespace
{

// ---------------------------------------------------------------------------------------------
// Functions from the descriptor

sim::modem::FunctionSpec Shaped(const char* name, sim::modem::FunctionShape shape, uint8_t first)
{
    // Gives the function neither a network nor any other special role. The grouping cases depend
    // only on its shape and on the number of its first interface.
    sim::modem::FunctionSpec f;
    f.name = name;
    f.role = sim::modem::FunctionRole::Other;
    f.shape = shape;
    f.firstInterface = first;
    return f;
}

sim::modem::InterfaceSpec Plain(uint8_t number, uint8_t cls,
                                std::vector<std::vector<uint8_t>> descriptors = {})
{
    // Subclass and protocol are zero, so a compatible id built from this interface ends in
    // SubClass_00&Prot_00. Each inner vector is the raw bytes of one class descriptor, starting
    // with its own length.
    sim::modem::InterfaceSpec i;
    i.number = number;
    i.interfaceClass = cls;
    i.subClass = 0;
    i.protocol = 0;
    i.classDescriptors = std::move(descriptors);
    return i;
}

struct Grouping
{
    const char* name;
    std::vector<sim::modem::FunctionSpec> functions;
    std::vector<std::u16string> children; // instance ids' device part, in order
    std::u16string firstCompatibleId;     // of the first function
};

// Uses a bare machine with no function driver installed. The children are created from the
// descriptors alone, so their ids can be checked without one.
class GroupingTest : public ::testing::TestWithParam<Grouping>
{
};

TEST_P(GroupingTest, InterfacesAreGroupedIntoFunctions)
{
    usbtest::UsbMachine m;
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    // Only the functions are replaced. Vendor and product ids stay those of the built-in profile,
    // so every expected child id keeps the same prefix.
    profile.functions = GetParam().functions;
    sim::usb::Port port = m.bus().Plug(profile);
    sim::pnp::Node composite = m.bus().DeviceNode(port);
    ASSERT_EQ(sim::pnp::State(composite), NodeState::Started);
    EXPECT_EQ(ChildIds(composite), GetParam().children);
    sim::pnp::Node first = sim::pnp::Children(composite).front();
    // The front entry is the most specific one, with class, subclass and protocol, so it shows
    // which descriptor the function took its class from.
    EXPECT_EQ(sim::registry::GetMultiString(sim::pnp::EnumKeyPath(first), u"CompatibleIDs")->front(),
              GetParam().firstCompatibleId);
}

sim::modem::FunctionSpec CustomFunction(std::vector<sim::modem::InterfaceSpec> interfaces)
{
    // The 0 is only a placeholder for the shared helper, since each interface in the custom list
    // carries its own number.
    sim::modem::FunctionSpec f = Shaped("custom", sim::modem::FunctionShape::Custom, 0);
    f.custom = std::move(interfaces);
    return f;
}

// A child is named after the lowest interface of its group. In the association case the id shows
// e0, 01 and 03 from the association, not the ff of its interfaces. In the union case interfaces 0
// and 2 share MI_00, so interface 1 becomes MI_01 and there is no MI_02.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, GroupingTest,
    ::testing::Values(
        // An interface association makes one function of the interfaces it names, with its class.
        Grouping{"Association",
                 {CustomFunction(
                      {Plain(0, 0xFF, {{8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, 0, 2, 0xE0, 1, 3, 0}}),
                       Plain(1, 0xFF)}),
                  Shaped("vendor", sim::modem::FunctionShape::Vendor, 2)},
                 {u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_02"},
                 u"USB\\Class_e0&SubClass_01&Prot_03"},
        // A CDC control interface without a union takes the data interface right after it.
        Grouping{"ControlThenData",
                 {Shaped("data", sim::modem::FunctionShape::CdcDataAlternate, 0),
                  Shaped("vendor", sim::modem::FunctionShape::Vendor, 2)},
                 {u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_02"},
                 u"USB\\Class_02&SubClass_0b&Prot_00"},
        Grouping{"EthernetControlModel",
                 {Shaped("ecm", sim::modem::FunctionShape::CdcEcm, 0),
                  Shaped("vendor", sim::modem::FunctionShape::Vendor, 2)},
                 {u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_02"},
                 u"USB\\Class_02&SubClass_06&Prot_00"},
        // A union names its members wherever they are; an interface of no group stands alone.
        Grouping{"UnionAcrossAnotherInterface",
                 {CustomFunction({Plain(0, USB_DEVICE_CLASS_COMMUNICATIONS, {{5, 0x24, 0x06, 0, 2}}),
                                  Plain(1, 0xFF), Plain(2, USB_DEVICE_CLASS_CDC_DATA)})},
                 {u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_01"},
                 u"USB\\Class_02&SubClass_00&Prot_00"},
        Grouping{"OneFunctionPerInterface",
                 {Shaped("a", sim::modem::FunctionShape::Vendor, 0),
                  Shaped("b", sim::modem::FunctionShape::NoEndpoints, 1),
                  Shaped("c", sim::modem::FunctionShape::BulkInOnly, 2)},
                 {u"USB\\VID_5E0A&PID_0410&MI_00", u"USB\\VID_5E0A&PID_0410&MI_01",
                  u"USB\\VID_5E0A&PID_0410&MI_02"},
                 u"USB\\Class_ff&SubClass_ff&Prot_ff"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace
{

// Lives on the test's stack and is passed to the completion callback as its context, so a round
// may not end before the callback has signalled the event.
struct WakeWait
{
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

void WakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* wait = static_cast<WakeWait*>(context);
    // The status is stored before the event is set. The waiter reads it as soon as it wakes, and
    // the structure goes away with its round.
    wait->status = status->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// A function's wait-wake down to the device: armed on the device, ended by its remote wake-up or
// by a cancel (which disarms the device again).
TEST_F(CompositeTest, AFunctionsWaitWakeEndsWithTheDevicesRemoteWakeOrItsCancel)
{
    Start();
    POWER_STATE wakeFrom{};
    wakeFrom.SystemState = PowerSystemWorking;
    // The cancel round runs first, so the second round also shows that a device disarmed by a
    // cancel can be armed again.
    for (bool cancel : {true, false})
    {
        WakeWait wait;
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        PIRP irp = nullptr;
        // The request's IRP is handed back through the last argument because the cancel round
        // needs it. The call returns pending, and the result arrives through WakeDone.
        ASSERT_EQ(PoRequestPowerIrp(network().pdo, IRP_MN_WAIT_WAKE, wakeFrom, WakeDone, &wait, &irp),
                  STATUS_PENDING);
        EXPECT_TRUE(device().RemoteWakeArmed());
        EXPECT_EQ(KeReadStateEvent(&wait.done), 0);
        if (cancel)
        {
            // The IRP may be touched only while it is pending, which the event state checked just
            // above confirms. Once the callback has run, the power manager frees it.
            EXPECT_TRUE(IoCancelIrp(irp));
            KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(wait.status, STATUS_CANCELLED);
            EXPECT_FALSE(device().RemoteWakeArmed());
            continue;
        }
        // There is no idle request in this test, so the function powers itself down to let the
        // device suspend. Only then is there a suspended device for the remote wake-up to bring
        // back.
        ASSERT_EQ(usbtest::RequestPower(network(), PowerDeviceD2), STATUS_SUCCESS);
        ASSERT_TRUE(bus().WaitSuspended(port_));
        device().SignalRemoteWake();
        KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(wait.status, STATUS_SUCCESS);
        EXPECT_FALSE(device().IsSuspended());
        EXPECT_EQ(usbtest::RequestPower(network(), PowerDeviceD0), STATUS_SUCCESS);
    }
}

} // namespace
