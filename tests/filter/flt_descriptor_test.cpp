// Mux interfaces in the configuration descriptor: the header and the full set as the composite
// driver reads them through the filter, the mux table they fill, and every answer the filter
// must pass unchanged or refuse.
#include "flt_fixture.h"

#include <usbioctl.h>
#include <usburb.h>

#include <functional>

namespace flttest
{
namespace
{

using sim::pnp::Node;

// A configuration descriptor set of `total` bytes: the header, `interfaces` interface
// descriptors, then class-specific descriptors up to the total.
std::vector<UCHAR> ConfigSet(ULONG total, UCHAR interfaces)
{
    // Total length is little-endian at offsets 2 and 3, interface count at offset 4: ConfigSet(98,
    // 5) stores 98, 0 and 5. The tests overwrite these offsets directly. `total` must leave room
    // for the header and the interface descriptors, since the set is never trimmed back.
    std::vector<UCHAR> set = {
        9, USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)total, (UCHAR)(total >> 8), interfaces, 1, 0, 0xA0, 250};
    // Interfaces are numbered from 0, so five of them are 0 to 4. They fill 45 bytes, which with
    // the header makes 54 and leaves 44 of 98 for one class-specific descriptor.
    for (UCHAR i = 0; i < interfaces; ++i)
        set.insert(set.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, i, 0, 0, 0xFF, 0, 0, 0});
    while (set.size() < total)
    {
        size_t chunk = std::min<size_t>(total - set.size(), 255);
        // A descriptor needs two bytes for its length and type, so a remainder of one could not be
        // filled. With 256 bytes left, the chunk drops from 255 to 254 and the next one gets 2.
        if (total - set.size() - chunk == 1)
            --chunk;
        set.push_back((UCHAR)chunk);
        set.push_back(0x24);
        // Each filler byte is the low byte of its own offset, so bytes that were shifted or
        // overwritten differ from what a comparison expects.
        for (size_t k = 2; k < chunk; ++k)
            set.push_back((UCHAR)(set.size() & 0xFF));
    }
    return set;
}

struct Answer
{
    NTSTATUS status;
    // The URB's TransferBufferLength after completion, which can be smaller than the buffer and is
    // set apart from the status: a refused answer may still carry the device's length.
    ULONG length;
    std::vector<UCHAR> bytes; // the whole request buffer
};

// A GET_DESCRIPTOR_FROM_DEVICE URB for `requested` bytes, through target; the buffer is exactly
// that long, so a write past it is caught.
Answer ReadDescriptor(PDEVICE_OBJECT target, ULONG requested, UCHAR type = USB_CONFIGURATION_DESCRIPTOR_TYPE,
                      bool useMdl = false)
{
    // The 0xCC fill marks bytes nobody wrote. RewriteTest relies on it to show that the buffer
    // behind the answer stayed untouched.
    std::vector<UCHAR> buffer(requested, 0xCC);
    // Zeroed, so whichever of TransferBuffer and TransferBufferMDL is not set below stays null. In
    // the MDL case the data can then be reached through the MDL alone.
    struct _URB_CONTROL_DESCRIPTOR_REQUEST urb
    {
    };
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.DescriptorType = type;
    // Goes in as the buffer size and comes back as the number of bytes delivered, which is why it
    // is read again after the wait.
    urb.TransferBufferLength = requested;
    PMDL mdl = nullptr;
    if (useMdl)
    {
        mdl = IoAllocateMdl(buffer.data(), requested, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        urb.TransferBufferMDL = mdl;
    }
    else
        urb.TransferBuffer = buffer.data();
    TestIrp irp(target, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // Argument1 and IoControlCode lie in the same parameter union but do not overlap, so both can
    // be set on one stack location.
    irp.Location()->Parameters.Others.Argument1 = &urb;
    irp.Location()->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    irp.Send();
    // The URB and the buffer are locals of this function, so the request has to be finished before
    // it returns, also when the device pends it.
    irp.Wait();
    // A completion routine that takes an IRP back and completes it again must still end in exactly
    // one completion.
    EXPECT_EQ(irp.Completions(), 1);
    // Freed after the wait because the drivers use the MDL until the IRP completes. Its pages were
    // never locked, so there is nothing to unlock.
    if (mdl)
        IoFreeMdl(mdl);
    return {irp.Status(), urb.TransferBufferLength, buffer};
}

std::vector<UCHAR> Prefix(const std::vector<UCHAR>& bytes, size_t count)
{
    // The count is clamped, so a reported length larger than the vector shortens the comparison
    // instead of reading past the end.
    return std::vector<UCHAR>(bytes.begin(), bytes.begin() + std::min(count, bytes.size()));
}

// One data interface, number 4, with three mux interfaces. That adds 1 * 3 descriptors of 9 bytes,
// 27 in total, so a 98-byte set grows to 125.
const ModemSettings kExample = {.muxEnable = 1, .startIf = 4, .numIf = 1, .numMuxIf = 3};

class DescriptorTest : public FilterTest
{
  protected:
    // Taken by value, so a test can pass its own vector and keep the original to compare with the
    // answer.
    void Device(std::vector<UCHAR> config)
    {
        std::lock_guard<std::mutex> guard(ScriptLock());
        Script().config = std::move(config);
    }
};

TEST_F(DescriptorTest, WorkedExampleByteForByte)
{
    std::vector<UCHAR> device = ConfigSet(98, 5);
    Device(device);
    Node node = Plug(kExample);
    ASSERT_NE(node, nullptr);

    // The 9-byte read must already announce the extended total, because a caller sizes its second
    // read by it: 98 + 27 = 125 bytes and 5 + 3 = 8 interfaces.
    Answer header = ReadDescriptor(TopOf(node), 9);
    ASSERT_EQ(header.status, STATUS_SUCCESS);
    EXPECT_EQ(header.length, 9u);
    std::vector<UCHAR> expectedHeader = Prefix(device, 9);
    expectedHeader[2] = 125;
    expectedHeader[3] = 0;
    expectedHeader[4] = 8;
    EXPECT_EQ(header.bytes, expectedHeader);

    Answer full = ReadDescriptor(TopOf(node), 125);
    ASSERT_EQ(full.status, STATUS_SUCCESS);
    EXPECT_EQ(full.length, 125u);
    // The device's own 98 bytes stay in place except for total and count. The additions go behind
    // them, so existing offsets do not move.
    std::vector<UCHAR> expected = device;
    expected[2] = 125;
    expected[3] = 0;
    expected[4] = 8;
    // Each addition is an interface descriptor with alternate setting 0, no endpoints,
    // vendor-specific class bytes and no string. Just the interface number differs, counting up
    // from 0x80.
    expected.insert(expected.end(), {0x09, 0x04, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, //
                                     0x09, 0x04, 0x81, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, //
                                     0x09, 0x04, 0x82, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00});
    EXPECT_EQ(full.bytes, expected);

    FilterDeviceExtension* extension = ExtensionOf(node);
    const MuxTableEntry& entry = extension->Mux.Entry[0];
    EXPECT_EQ(entry.BaseInterface, 4u);
    EXPECT_EQ(entry.Owner, extension);
    // Four slots are compared although three are configured, to show that the slot after the last
    // mux interface is zero.
    EXPECT_EQ(std::vector<ULONG>(entry.MuxInterface, entry.MuxInterface + 4),
              (std::vector<ULONG>{0x80, 0x81, 0x82, 0}));
    // A null Owner marks an unused entry. With numIf 1, the second entry must stay that way.
    EXPECT_EQ(extension->Mux.Entry[1].Owner, nullptr);
}

TEST_F(DescriptorTest, SecondDataInterfaceGetsTheNextNumbers)
{
    Device(ConfigSet(98, 5));
    ModemSettings settings = kExample;
    settings.numIf = 2;
    Node node = Plug(settings);
    ASSERT_NE(node, nullptr);
    Answer header = ReadDescriptor(TopOf(node), 9);
    // Two data interfaces with three mux interfaces each add 6 * 9 = 54 bytes, so the total is 98
    // + 54 = 152 and the count 5 + 6 = 11.
    EXPECT_EQ(header.bytes[2] | header.bytes[3] << 8, 152);
    EXPECT_EQ(header.bytes[4], 11);
    Answer full = ReadDescriptor(TopOf(node), 152);
    ASSERT_EQ(full.length, 152u);
    std::vector<UCHAR> numbers;
    // The additions start where the device's 98 bytes end and repeat every 9 bytes. Offset 2
    // within each is the interface number.
    for (size_t offset = 98; offset < 152; offset += 9)
        numbers.push_back(full.bytes[offset + 2]);
    // Numbering runs on across data interfaces instead of starting again at 0x80, which keeps each
    // mux interface number distinct within the device.
    EXPECT_EQ(numbers, (std::vector<UCHAR>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85}));
    // Entries follow the order of the data interfaces, so entry 1 belongs to startIf + 1 = 5 and
    // holds the second group of three numbers.
    const MuxTableEntry& second = ExtensionOf(node)->Mux.Entry[1];
    EXPECT_EQ(second.BaseInterface, 5u);
    EXPECT_EQ(std::vector<ULONG>(second.MuxInterface, second.MuxInterface + 3),
              (std::vector<ULONG>{0x83, 0x84, 0x85}));
}

// One descriptor request and what the filter makes of the device's answer.
struct RewriteCase
{
    const char* what;
    ModemSettings settings;
    // Called in the test body, so a case holds a recipe instead of the bytes, which run to almost
    // 64 KB in two of them.
    std::function<std::vector<UCHAR>()> device;
    // Also the exact size of the buffer, and so the limit on what the filter could append.
    ULONG requested;
    std::optional<ULONG> deviceSends; // the device cuts its answer to this many bytes
    NTSTATUS expectedStatus;
    ULONG expectedLength;
    // These defaults suit nearly every case. The values are positional, so a case that sets
    // lowerStatus has to spell out mdl first.
    bool mdl = false;
    NTSTATUS lowerStatus = STATUS_SUCCESS;
    bool pend = false;
};

class RewriteTest : public DescriptorTest, public ::testing::WithParamInterface<RewriteCase>
{
};

// Every case here leaves the device's bytes as they came (or fails the request); the length is
// what the URB completes with.
TEST_P(RewriteTest, AnswerPassesUnchangedOrFails)
{
    const RewriteCase& test = GetParam();
    std::vector<UCHAR> device = test.device();
    Device(device);
    {
        // Taken once Device has returned: Device locks the same mutex, and a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> guard(ScriptLock());
        Script().configAnswerCap = test.deviceSends;
        Script().urbStatus = test.lowerStatus;
        Script().pendUrbs = test.pend;
    }
    Node node = Plug(test.settings);
    ASSERT_NE(node, nullptr);
    Answer answer = ReadDescriptor(TopOf(node), test.requested, USB_CONFIGURATION_DESCRIPTOR_TYPE, test.mdl);
    EXPECT_EQ(answer.status, test.expectedStatus);
    EXPECT_EQ(answer.length, test.expectedLength);
    // When the lower driver fails there is no answer to compare, so status and length are the
    // whole check.
    if (NT_SUCCESS(test.lowerStatus))
    {
        // Compared with the set this case built, including its deliberately wrong bytes, so a
        // filter that repaired a bad field would be noticed.
        EXPECT_EQ(Prefix(answer.bytes, answer.length), Prefix(device, answer.length));
        // Nothing was written behind the device's answer.
        for (size_t i = answer.length; i < answer.bytes.size(); ++i)
            ASSERT_EQ(answer.bytes[i], 0xCC) << "byte " << i;
    }
}

std::vector<UCHAR> Example()
{
    return ConfigSet(98, 5);
}
std::function<std::vector<UCHAR>()> ExampleWith(size_t offset, UCHAR value)
{
    // Captures by value because the closure is called long after ExampleWith has returned. Offset
    // 0 is the descriptor's length byte and offset 1 its type.
    return [offset, value]
    {
        std::vector<UCHAR> set = Example();
        set[offset] = value;
        return set;
    };
}

const ModemSettings kOff = {};

// A 9-byte read has its header checked even with mux off, while a full read is then left alone.
// The limits are worked sums: 98 + 27 = 125 does not fit a 100-byte buffer, and 65530 + 27 = 65557
// does not fit the 16-bit total. Four interfaces are numbered 0 to 3, so a startIf of 4 finds
// none. A refused answer keeps the device's length, as in full_type_3: status failed, length 98.
INSTANTIATE_TEST_SUITE_P(
    Answers, RewriteTest,
    ::testing::Values(
        RewriteCase{"mux_off_header", kOff, Example, 9, {}, STATUS_SUCCESS, 9},
        RewriteCase{"mux_off_full", kOff, Example, 98, {}, STATUS_SUCCESS, 98},
        RewriteCase{"mux_off_bad_header_fails", kOff, ExampleWith(0, 0), 9, {}, STATUS_UNSUCCESSFUL, 9},
        RewriteCase{"mux_off_bad_full_not_checked", kOff, ExampleWith(1, 3), 98, {}, STATUS_SUCCESS, 98},
        RewriteCase{"header_bLength_10", kExample, ExampleWith(0, 10), 9, {}, STATUS_UNSUCCESSFUL, 9},
        RewriteCase{"header_type_3", kExample, ExampleWith(1, 3), 9, {}, STATUS_UNSUCCESSFUL, 9},
        RewriteCase{"full_type_3", kExample, ExampleWith(1, 3), 125, {}, STATUS_UNSUCCESSFUL, 98},
        RewriteCase{"total_below_9",
                    kExample,
                    []
                    {
                        std::vector<UCHAR> set = Example();
                        // Length and type stay valid here, so the refusal can come just from the
                        // total, which at 8 is smaller than the 9-byte header itself.
                        set[2] = 8;
                        set[3] = 0;
                        return set;
                    },
                    9,
                    {},
                    STATUS_UNSUCCESSFUL,
                    9},
        RewriteCase{"no_data_interfaces_from_0",
                    {.muxEnable = 1, .startIf = 0, .numIf = 0, .numMuxIf = 4},
                    Example,
                    9,
                    {},
                    STATUS_SUCCESS,
                    9},
        RewriteCase{"no_data_interfaces_from_5",
                    {.muxEnable = 1, .startIf = 5, .numIf = 0, .numMuxIf = 4},
                    Example,
                    98,
                    {},
                    STATUS_SUCCESS,
                    98},
        RewriteCase{"too_few_interfaces",
                    {.muxEnable = 1, .startIf = 4, .numIf = 2, .numMuxIf = 1},
                    [] { return ConfigSet(98, 4); },
                    9,
                    {},
                    STATUS_SUCCESS,
                    9},
        RewriteCase{"buffer_too_small_for_additions", kExample, Example, 100, {}, STATUS_SUCCESS, 98},
        RewriteCase{"answer_cut_short", kExample, Example, 125, 60, STATUS_SUCCESS, 60},
        RewriteCase{"answer_under_9_bytes", kExample, Example, 125, 5, STATUS_SUCCESS, 5},
        RewriteCase{"answer_longer_than_its_total",
                    kExample,
                    []
                    {
                        // The high byte of 110 is already 0, so changing offset 2 alone makes the
                        // total 98. The 125-byte buffer would hold 98 + 27, so it is the mismatch
                        // with the 110 bytes sent that keeps the answer unchanged.
                        std::vector<UCHAR> set = ConfigSet(110, 5);
                        set[2] = 98; // the header claims less than the device sends
                        return set;
                    },
                    125,
                    {},
                    STATUS_SUCCESS,
                    110},
        RewriteCase{
            "near_64_KB_header", kExample, [] { return ConfigSet(65530, 5); }, 9, {}, STATUS_SUCCESS, 9},
        RewriteCase{"near_64_KB_full",
                    kExample,
                    [] { return ConfigSet(65530, 5); },
                    65535,
                    {},
                    STATUS_SUCCESS,
                    65530},
        RewriteCase{"settings_out_of_range",
                    {.muxEnable = 1, .startIf = 4, .numIf = 1, .numMuxIf = 17},
                    Example,
                    9,
                    {},
                    STATUS_SUCCESS,
                    9},
        RewriteCase{"lower_driver_fails",
                    kExample,
                    Example,
                    9,
                    {},
                    STATUS_DEVICE_NOT_CONNECTED,
                    0,
                    false,
                    STATUS_DEVICE_NOT_CONNECTED}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return info.param.what; });

struct ExtendCase
{
    const char* what;
    bool mdl;
    bool pend;
};

class ExtendTest : public DescriptorTest, public ::testing::WithParamInterface<ExtendCase>
{
};

TEST_P(ExtendTest, FullSetIsExtendedWhateverTheBufferOrTiming)
{
    Device(Example());
    {
        std::lock_guard<std::mutex> guard(ScriptLock());
        // A pended URB has no data yet when the call down returns, so the filter can extend the
        // set only once the device has completed it.
        Script().pendUrbs = GetParam().pend;
    }
    Node node = Plug(kExample);
    ASSERT_NE(node, nullptr);
    Answer full = ReadDescriptor(TopOf(node), 125, USB_CONFIGURATION_DESCRIPTOR_TYPE, GetParam().mdl);
    EXPECT_EQ(full.status, STATUS_SUCCESS);
    EXPECT_EQ(full.length, 125u);
    EXPECT_EQ(full.bytes[4], 8);
    // 98 device bytes, one added descriptor of 9, then offset 2: the interface number of the
    // second addition.
    EXPECT_EQ(full.bytes[98 + 9 + 2], 0x81);
}

INSTANTIATE_TEST_SUITE_P(Buffers, ExtendTest,
                         ::testing::Values(ExtendCase{"buffer", false, false},
                                           ExtendCase{"mdl_only", true, false},
                                           ExtendCase{"pended_below", false, true}),
                         [](const ::testing::TestParamInfo<ExtendCase>& info) { return info.param.what; });

TEST_F(DescriptorTest, FewerInterfacesThanConfiguredLeaveTheTableEmpty)
{
    // Interfaces 0 to 3 exist, but the settings start at 4. The filter must then leave the answer
    // alone and also record no mux interfaces for it.
    Device(ConfigSet(98, 4));
    Node node = Plug({.muxEnable = 1, .startIf = 4, .numIf = 2, .numMuxIf = 1});
    ASSERT_NE(node, nullptr);
    // The answer is dropped; this read just repeats the header-then-full order of the composite
    // driver, so that neither step fills the table.
    ReadDescriptor(TopOf(node), 9);
    Answer full = ReadDescriptor(TopOf(node), 98);
    EXPECT_EQ(full.length, 98u);
    EXPECT_EQ(ExtensionOf(node)->Mux.Entry[0].Owner, nullptr);
}

TEST_F(DescriptorTest, OtherDescriptorsAndRequestsPassUnchanged)
{
    Device(Example());
    Node node = Plug(kExample);
    ASSERT_NE(node, nullptr);
    Answer device = ReadDescriptor(TopOf(node), 18, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(device.status, STATUS_SUCCESS);
    EXPECT_EQ(device.length, 18u);
    EXPECT_EQ(device.bytes[1], USB_DEVICE_DESCRIPTOR_TYPE);
    // Offset 8 is the low byte of the vendor ID, a spot check that the device descriptor's
    // contents came through.
    EXPECT_EQ(device.bytes[8], 0x34);

    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST urb
    {
    };
    UCHAR configuration = 0;
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_GET_CONFIGURATION;
    urb.TransferBuffer = &configuration;
    urb.TransferBufferLength = 1;
    TestIrp irp(TopOf(node), IRP_MJ_INTERNAL_DEVICE_CONTROL);
    irp.Location()->Parameters.Others.Argument1 = &urb;
    irp.Location()->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    irp.Send();
    irp.Wait();

    // This request carries no URB and leaves Argument1 unset, so the filter has to look at the
    // control code before it touches a URB pointer.
    TestIrp port(TopOf(node), IRP_MJ_INTERNAL_DEVICE_CONTROL);
    port.Location()->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    port.Send();
    port.Wait();
    EXPECT_EQ(port.Status(), kPassedDownStatus);

    // Taken after the last Wait, when the three requests are finished and the record no longer
    // grows.
    std::lock_guard<std::mutex> guard(ScriptLock());
    std::vector<USHORT> functions;
    for (const UsbScript::Seen& seen : Script().seen)
        if (seen.major == IRP_MJ_INTERNAL_DEVICE_CONTROL && seen.code == IOCTL_INTERNAL_USB_SUBMIT_URB)
            functions.push_back(seen.urbFunction);
    // The exact list also shows that the filter sent no URBs of its own, neither while the node
    // was plugged nor around these requests.
    EXPECT_EQ(functions,
              (std::vector<USHORT>{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_GET_CONFIGURATION}));
}

} // namespace
} // namespace flttest
