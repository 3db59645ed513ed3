// Private requests of the function drivers: mux information, peer information, the filter
// device, the refusals (no buffer, user-mode senders, short buffers) and the pass-through.
#include "flt_fixture.h"

#include <usbioctl.h>
#include <usburb.h>

#include <cstring>

namespace flttest
{
namespace
{

using sim::pnp::Node;

// Reads the configuration descriptor through the stack as the composite driver does: header,
// then the full set, which fills the mux table.
void PassDescriptors(PDEVICE_OBJECT top)
{
    for (ULONG pass = 0; pass < 2; ++pass)
    {
        // 9 bytes is the length of a configuration descriptor's header; 0xFFFF is the most that
        // the 16-bit length of a USB control request can ask for.
        std::vector<UCHAR> buffer(pass == 0 ? 9 : 0xFFFF);
        // The empty braces zero the whole request, so the fields not set below, such as the
        // descriptor index, are 0.
        struct _URB_CONTROL_DESCRIPTOR_REQUEST urb
        {
        };
        urb.Hdr.Length = sizeof(urb);
        urb.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        urb.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        urb.TransferBuffer = buffer.data();
        urb.TransferBufferLength = (ULONG)buffer.size();
        if (pass == 1)
            urb.TransferBufferLength = 0xFFFF;
        TestIrp irp(top, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        // An internal USB submit carries its URB in Argument1. The control code lies in another
        // part of the same parameter union, so setting it next does not overwrite the pointer.
        irp.Location()->Parameters.Others.Argument1 = &urb;
        irp.Location()->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        irp.Send();
        // The IRP points to the URB and the buffer, both local to this pass, so it has to be
        // finished before they go out of scope.
        irp.Wait();
        // A failed assertion leaves this helper only: the caller runs on with the failure
        // recorded.
        ASSERT_EQ(irp.Status(), STATUS_SUCCESS);
    }
}

// 5 interfaces, 98 bytes: the worked example's device.
std::vector<UCHAR> ExampleDevice()
{
    // The total length is the little-endian pair 98, 0: 9 bytes of header, 5 interfaces of 9 bytes
    // and a last descriptor of 44 give 9 + 45 + 44 = 98. A change to one part has to be carried
    // into this field and the resize below.
    std::vector<UCHAR> set = {9, 2, 98, 0, 5, 1, 0, 0xA0, 250};
    for (UCHAR i = 0; i < 5; ++i)
        set.insert(set.end(), {9, 4, i, 0, 0, 0xFF, 0, 0, 0});
    // This descriptor states its own length of 44, so a walk by length bytes goes from offset 54
    // to exactly 98.
    set.push_back(44);
    set.push_back(0x24);
    set.resize(98, 0);
    return set;
}

// Gives each test a plugged device with the example configuration. Whether the descriptors have
// also been read through the filter is the test's choice, because the mux answers depend on it.
class RequestTest : public FilterTest
{
  protected:
    Node PlugWith(const ModemSettings& settings, bool passDescriptors)
    {
        {
            // The configuration is in place before the device arrives, and the inner scope drops
            // the lock before Plug and the descriptor reads run.
            std::lock_guard<std::mutex> guard(ScriptLock());
            Script().config = ExampleDevice();
        }
        Node node = Plug(settings);
        if (node && passDescriptors)
            PassDescriptors(TopOf(node));
        return node;
    }
};

// ----- Mux information

struct MuxCase
{
    const char* what;
    ModemSettings settings;
    // False leaves the mux table unfilled, so that even the base interface is unknown while the
    // mux is on.
    bool descriptorsPassed;
    UCHAR interfaceNumber;
    NTSTATUS status;
    // The base and the flag are compared only for a successful status; in the refused rows they
    // are fillers.
    UCHAR base;
    ULONG flag;
};

class MuxInfoTest : public RequestTest, public ::testing::WithParamInterface<MuxCase>
{
};

TEST_P(MuxInfoTest, AnswerFollowsTheMuxTable)
{
    const MuxCase& test = GetParam();
    Node node = PlugWith(test.settings, test.descriptorsPassed);
    ASSERT_NE(node, nullptr);
    UCHAR buffer[sizeof(MuxInterfaceInfo)];
    // The fill makes untouched bytes visible: the reserved ones must still read 0xEE after a
    // successful answer.
    memset(buffer, 0xEE, sizeof(buffer));
    // Input and output share one buffer. The request is its first byte, the interface number, and
    // the answer is written over the same place.
    buffer[0] = test.interfaceNumber;
    IoctlResult result = Ioctl(TopOf(node), IOCTL_VTDEV_GET_MUX_INFO, buffer, 1, sizeof(buffer));
    EXPECT_EQ(result.status, test.status);
    if (test.status != STATUS_SUCCESS)
    {
        EXPECT_EQ(result.information, 0u);
        return;
    }
    EXPECT_EQ(result.information, sizeof(MuxInterfaceInfo));
    MuxInterfaceInfo info;
    // Copied out because a byte array need not be aligned for the record's 64-bit key.
    memcpy(&info, buffer, sizeof(info));
    EXPECT_EQ(info.InterfaceNumber, test.interfaceNumber);
    EXPECT_EQ(info.BaseInterface, test.base);
    EXPECT_EQ(info.Reserved[0], 0xEE); // not written
    EXPECT_EQ(info.Reserved[1], 0xEE);
    EXPECT_EQ(info.MuxFlag, test.flag);
    // The key is the address of the device's filter extension, and it is filled in whether the mux
    // is on or off.
    EXPECT_EQ(info.DeviceKey, (ULONG64)(ULONG_PTR)ExtensionOf(node));
}

// Interface 4 is the one base and gets three added interfaces, 0x80 to 0x82, which makes 0x83 the
// first unknown number.
const ModemSettings kMuxOn = {.muxEnable = 1, .startIf = 4, .numIf = 1, .numMuxIf = 3};
// Interfaces 4 and 5 are both bases with three added interfaces each. The answer 5 for 0x84 fits
// consecutive blocks: 0x80 to 0x82 belong to 4, and 0x83 to 0x85 to 5.
const ModemSettings kMuxOnTwo = {.muxEnable = 1, .startIf = 4, .numIf = 2, .numMuxIf = 3};

// With the mux off, the number asked for comes back as its own base with flag 0, even when the
// device has no such interface. Only the value 1 turns the mux on: 2 behaves as off. With it on, a
// number outside the table is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MuxInfoTest,
    ::testing::Values(MuxCase{"off", {}, true, 7, STATUS_SUCCESS, 7, 0},
                      MuxCase{"off_missing_interface", {}, true, 0x99, STATUS_SUCCESS, 0x99, 0},
                      MuxCase{"off_enable_2",
                              {.muxEnable = 2, .startIf = 4, .numIf = 1, .numMuxIf = 3},
                              true,
                              0x81,
                              STATUS_SUCCESS,
                              0x81,
                              0},
                      MuxCase{"base", kMuxOn, true, 4, STATUS_SUCCESS, 4, 1},
                      MuxCase{"added_first", kMuxOn, true, 0x80, STATUS_SUCCESS, 4, 1},
                      MuxCase{"added", kMuxOn, true, 0x81, STATUS_SUCCESS, 4, 1},
                      MuxCase{"unknown_interface_0", kMuxOn, true, 0, STATUS_UNSUCCESSFUL, 0, 0},
                      MuxCase{"unknown_interface_0x83", kMuxOn, true, 0x83, STATUS_UNSUCCESSFUL, 0, 0},
                      MuxCase{"before_any_descriptor", kMuxOn, false, 4, STATUS_UNSUCCESSFUL, 0, 0},
                      MuxCase{"second_base", kMuxOnTwo, true, 5, STATUS_SUCCESS, 5, 1},
                      MuxCase{"second_added", kMuxOnTwo, true, 0x84, STATUS_SUCCESS, 5, 1}),
    [](const ::testing::TestParamInfo<MuxCase>& info) { return info.param.what; });

TEST_F(RequestTest, ShortMuxRequestsAreRefusedWithoutWriting)
{
    Node node = PlugWith(kMuxOn, true);
    ASSERT_NE(node, nullptr);
    // One byte less than the 16-byte record; the interface number itself is valid, so the output
    // length alone causes the refusal.
    std::vector<UCHAR> buffer(15, 0xEE);
    buffer[0] = 4;
    IoctlResult result = Ioctl(TopOf(node), IOCTL_VTDEV_GET_MUX_INFO, buffer.data(), 1, 15);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(buffer, (std::vector<UCHAR>{4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                          0xEE, 0xEE, 0xEE}));
    UCHAR answer[16] = {};
    // Here the output is long enough, but an input length of 0 brings no interface number.
    EXPECT_EQ(Ioctl(TopOf(node), IOCTL_VTDEV_GET_MUX_INFO, answer, 0, 16).status, STATUS_UNSUCCESSFUL);
}

TEST_F(RequestTest, PhysicalDeviceKeyDiffersFromTheFilterDeviceAnswer)
{
    Node node = PlugWith({}, false);
    ASSERT_NE(node, nullptr);
    MuxInterfaceInfo info{};
    // No descriptor has been passed, yet the request succeeds: with the mux off the answer does
    // not need the table.
    ASSERT_EQ(Ioctl(TopOf(node), IOCTL_VTDEV_GET_MUX_INFO, &info, 1, sizeof(info)).status, STATUS_SUCCESS);
    ULONG64 filterDevice = 0;
    IoctlResult result =
        Ioctl(TopOf(node), IOCTL_VTDEV_GET_FILTER_DEVICE, &filterDevice, 0, sizeof(filterDevice));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 8u);
    EXPECT_EQ(filterDevice, (ULONG64)(ULONG_PTR)FilterDeviceOf(node));
    // One value is the address of the extension, the other that of the device object; a driver
    // must not use one in place of the other.
    EXPECT_NE(info.DeviceKey, filterDevice);
}

TEST_F(RequestTest, CancelledRequestsAreAnsweredCancelled)
{
    Node node = PlugWith(kMuxOn, true);
    ASSERT_NE(node, nullptr);
    for (ULONG code : {IOCTL_VTDEV_GET_MUX_INFO, IOCTL_VTDEV_GET_FILTER_DEVICE})
    {
        UCHAR buffer[16] = {4};
        TestIrp irp(TopOf(node), IRP_MJ_DEVICE_CONTROL);
        irp.Location()->Parameters.DeviceIoControl.IoControlCode = code;
        irp.Location()->Parameters.DeviceIoControl.InputBufferLength = 1;
        irp.Location()->Parameters.DeviceIoControl.OutputBufferLength = 16;
        irp.Irp()->AssociatedIrp.SystemBuffer = buffer;
        // Set before the send, so the filter meets a request that is already cancelled. Its buffer
        // and lengths would otherwise be accepted, which leaves the flag as the only reason for
        // the status.
        irp.Irp()->Cancel = TRUE;
        irp.Send();
        irp.Wait();
        EXPECT_EQ(irp.Status(), STATUS_CANCELLED) << std::hex << code;
        EXPECT_EQ(irp.Information(), 0u);
    }
}

// ----- Peer information: a sequence of stores and reads.

struct PeerStep
{
    ULONG code;
    ULONG inputLength, outputLength;
    NTSTATUS status;
    // For an accepted store this is the length taken, for a read the length of the record and not
    // that of the output.
    ULONG_PTR information;
};

TEST_F(RequestTest, PeerInformationIsStoredAndReadBack)
{
    Node node = PlugWith({}, false);
    ASSERT_NE(node, nullptr);
    // The order matters, as each read depends on the stores before it. A record may have up to
    // 1023 bytes, and a read needs room for the whole of it: for 40 stored bytes an output of 39
    // is refused, not cut.
    const PeerStep steps[] = {
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 100, STATUS_UNSUCCESSFUL, 0}, // nothing stored yet
        {IOCTL_VTDEV_SET_PEER_INFO, 40, 0, STATUS_SUCCESS, 40},
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 39, STATUS_UNSUCCESSFUL, 0},
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 40, STATUS_SUCCESS, 40},
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 4096, STATUS_SUCCESS, 40},
        {IOCTL_VTDEV_SET_PEER_INFO, 1024, 0, STATUS_UNSUCCESSFUL, 0}, // too long: the old record stays
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 4096, STATUS_SUCCESS, 40},
        {IOCTL_VTDEV_SET_PEER_INFO, 1023, 0, STATUS_SUCCESS, 1023},
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 4096, STATUS_SUCCESS, 1023},
        {IOCTL_VTDEV_SET_PEER_INFO, 0, 8, STATUS_SUCCESS, 0}, // an empty store forgets the record
        {IOCTL_VTDEV_GET_PEER_INFO, 0, 4096, STATUS_UNSUCCESSFUL, 0},
    };
    // Length of the last accepted store. A refused one leaves it alone, just as the filter has to
    // keep its old record.
    ULONG stored = 0;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i)
    {
        const PeerStep& step = steps[i];
        // A new zeroed buffer for each step, so no bytes of an earlier store can pass for an
        // answer.
        std::vector<UCHAR> buffer(4096, 0);
        // The pattern depends on the length, which tells the records apart: byte 3 is 21 + 40 = 61
        // in the first record and (21 + 1023) mod 256 = 20 in the later one. A partial overwrite
        // by the refused store would show too.
        if (step.code == IOCTL_VTDEV_SET_PEER_INFO)
            for (ULONG k = 0; k < step.inputLength; ++k)
                buffer[k] = (UCHAR)(k * 7 + step.inputLength);
        IoctlResult result =
            Ioctl(TopOf(node), step.code, buffer.data(), step.inputLength, step.outputLength);
        EXPECT_EQ(result.status, step.status) << "step " << i;
        EXPECT_EQ(result.information, step.information) << "step " << i;
        if (step.code == IOCTL_VTDEV_SET_PEER_INFO && NT_SUCCESS(step.status))
            stored = step.inputLength;
        if (step.code == IOCTL_VTDEV_GET_PEER_INFO && NT_SUCCESS(step.status))
        {
            for (ULONG k = 0; k < stored; ++k)
                ASSERT_EQ(buffer[k], (UCHAR)(k * 7 + stored)) << "step " << i << " byte " << k;
        }
    }
}

// ----- Refusals

TEST_F(RequestTest, GetFilterDeviceNeedsEightBytes)
{
    Node node = PlugWith({}, false);
    ASSERT_NE(node, nullptr);
    // A recognisable value, to prove that a refused request writes nothing, not even the four
    // bytes it has room for.
    ULONG64 answer = 0x1111;
    IoctlResult result = Ioctl(TopOf(node), IOCTL_VTDEV_GET_FILTER_DEVICE, &answer, 0, 4);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(answer, 0x1111u);
}

// Every request of the filter's own is refused to a user-mode sender (a serial port passes its
// callers' requests down unchanged): the create and delete requests carry kernel pointers, and
// the answers give out kernel addresses.
class UserModeTest : public RequestTest, public ::testing::WithParamInterface<ULONG>
{
};

TEST_P(UserModeTest, UserModeSenderIsRefused)
{
    Node node = PlugWith(kMuxOn, true);
    ASSERT_NE(node, nullptr);
    std::vector<UCHAR> buffer(sizeof(ControlDeviceRequest), 0xAB);
    // Makes the mux request valid apart from its sender. The rest stays 0xAB, so pointers read
    // from this buffer would be meaningless.
    buffer[0] = 4;
    std::vector<UCHAR> before = buffer;
    IoctlResult result = Ioctl(TopOf(node), GetParam(), buffer.data(), 64, 64, UserMode);
    EXPECT_EQ(result.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(buffer, before);
}

// The send-control code is not in this list, because the filter passes it down for user-mode
// senders as well.
INSTANTIATE_TEST_SUITE_P(Codes, UserModeTest,
                         ::testing::Values(IOCTL_VTDEV_GET_PEER_INFO, IOCTL_VTDEV_GET_MUX_INFO,
                                           IOCTL_VTDEV_SET_PEER_INFO, IOCTL_VTDEV_CREATE_CONTROL_DEVICE,
                                           IOCTL_VTDEV_DELETE_CONTROL_DEVICE, IOCTL_VTDEV_GET_FILTER_DEVICE,
                                           IOCTL_VTDEV_GET_PARENT_NAME));

class NoBufferTest : public RequestTest, public ::testing::WithParamInterface<ULONG>
{
};

TEST_P(NoBufferTest, RequestWithoutBufferIsAnInvalidParameter)
{
    Node node = PlugWith({}, false);
    ASSERT_NE(node, nullptr);
    IoctlResult result = Ioctl(TopOf(node), GetParam(), nullptr, 0, 0);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
}

// The send-control code is here too: without a buffer it is refused by the filter, although with
// one it goes down.
INSTANTIATE_TEST_SUITE_P(Codes, NoBufferTest,
                         ::testing::Values(IOCTL_VTDEV_GET_PEER_INFO, IOCTL_VTDEV_GET_MUX_INFO,
                                           IOCTL_VTDEV_SET_PEER_INFO, IOCTL_VTDEV_CREATE_CONTROL_DEVICE,
                                           IOCTL_VTDEV_DELETE_CONTROL_DEVICE, IOCTL_VTDEV_GET_FILTER_DEVICE,
                                           IOCTL_VTDEV_GET_PARENT_NAME, IOCTL_VTDEV_SEND_CONTROL));

TEST_F(RequestTest, OtherCodesWithABufferPassDown)
{
    Node node = PlugWith({}, false);
    ASSERT_NE(node, nullptr);
    UCHAR buffer[8] = {};
    for (KPROCESSOR_MODE mode : {KernelMode, UserMode})
    {
        IoctlResult result = Ioctl(TopOf(node), IOCTL_VTDEV_SEND_CONTROL, buffer, sizeof(buffer), 0, mode);
        EXPECT_EQ(result.status, kPassedDownStatus);
    }
    // CREATE, READ and the like pass as well.
    TestIrp create(TopOf(node), IRP_MJ_CREATE);
    create.Send();
    create.Wait();
    EXPECT_EQ(create.Status(), kPassedDownStatus);

    // Taken only after the requests have finished; it guards the script's record while the loop
    // reads it.
    std::lock_guard<std::mutex> guard(ScriptLock());
    std::vector<std::pair<ULONG, KPROCESSOR_MODE>> controls;
    bool sawCreate = false;
    for (const UsbScript::Seen& seen : Script().seen)
    {
        // The record can hold requests of other kinds, so only device controls are collected.
        // Comparing the list as a whole checks their order, their number and that each kept its
        // sender's mode.
        if (seen.major == IRP_MJ_DEVICE_CONTROL)
            controls.emplace_back(seen.code, seen.mode);
        sawCreate = sawCreate || seen.major == IRP_MJ_CREATE;
    }
    EXPECT_EQ(controls, (std::vector<std::pair<ULONG, KPROCESSOR_MODE>>{
                            {IOCTL_VTDEV_SEND_CONTROL, KernelMode}, {IOCTL_VTDEV_SEND_CONTROL, UserMode}}));
    EXPECT_TRUE(sawCreate);
}

} // namespace
} // namespace flttest
