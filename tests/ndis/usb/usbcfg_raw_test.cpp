// Configuration choice on descriptor sets given byte by byte: interface numbers past the table,
// pipe counts past the limit, alternate settings, pipes spread over interfaces, short or overlong
// descriptors and answers that do not match their header.
#include <gtest/gtest.h>

#include <functional>

#include "../../../common/vtcommon.h"
#include "raw_usb_device.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/pool.h"

namespace {

using namespace rawusb;

// Feeds hand-built configuration descriptors to USBCFG_ReadConfiguration through a raw device,
// then checks what was chosen or that a refusal kept nothing. A RawCase row holds a function that
// builds the bytes, the expected status and a check of the extension; the parameterised test runs
// one row at a time. The fixture sets up the simulated kernel and the driver globals before a
// transport device is made. Descriptors are appended to one byte vector in order, so an endpoint
// belongs to the interface appended before it.
constexpr UCHAR kBulk = USB_ENDPOINT_TYPE_BULK;
constexpr UCHAR kInterrupt = USB_ENDPOINT_TYPE_INTERRUPT;

// The vendor MDLM descriptor (type 0x24, subtype 0x12, version, the firmware's identifier).
std::vector<UCHAR> Mdlm(UCHAR length = 21)
{
    std::vector<UCHAR> d = {length, 0x24, 0x12, 0x00, 0x01, 0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48,
                            0x96, 0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
    // Keeps the size equal to the length byte set above. Mdlm(20) loses only the last byte of the
    // identifier.
    d.resize(length);
    return d;
}

// One row of the table. A row with a success status must supply check, because the test calls it
// without looking for an empty function; refused rows can pass nullptr.
struct RawCase {
    const char* name;
    std::function<std::vector<UCHAR>()> configuration;
    NTSTATUS status;
    std::function<void(const TransportDeviceExtension&)> check; // for a successful selection
    size_t longAnswerLimit = SIZE_MAX;
    bool selects = true; // whether a selection reaches the device
};

// GoogleTest finds this through the namespace of RawCase, so a failing row is reported by name
// instead of as a dump of its bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawConfiguration : public ::testing::TestWithParam<RawCase> {
protected:
    RawConfiguration()
    {
        net_ = sim::io::CreateDriverObject(u"t1rawnet", nullptr);
        MPMAIN_DetectNdisVersion();
        MPMAIN_InitDriverGlobals();
        g_Mp.DriverObject = net_;
    }
    ~RawConfiguration() override
    {
        // The global is cleared before the object it points to is deleted. The simulated kernel is
        // a member, so it outlives this body and is still there for the call.
        g_Mp.DriverObject = nullptr;
        sim::io::DeleteDriverObject(net_);
    }
    sim::Kernel kernel_;
    PDRIVER_OBJECT net_ = nullptr;
};

TEST_P(RawConfiguration, IsChosenOrRefusedWithNothingKept)
{
    const RawCase& c = GetParam();
    Descriptors descriptors;
    descriptors.device = DeviceDescriptor();
    descriptors.configurations = {c.configuration()};
    descriptors.longAnswerLimit = c.longAnswerLimit;
    RawDevice raw(descriptors);
    // Taken before the transport device exists and compared after it is deleted, so a block left
    // over from the selection or from the device itself shows up as a difference.
    const ULONG64 blocks = sim::pool::OutstandingByTag(kUsbPoolTag).blocks;
    PDEVICE_OBJECT transport = raw.NewTransport();
    ASSERT_NE(transport, nullptr);
    const TransportDeviceExtension& ext = *UsbExtension(transport);
    EXPECT_EQ(USBCFG_ReadConfiguration(transport, 0), c.status);
    EXPECT_EQ(raw.selections > 0, c.selects);
    if (NT_SUCCESS(c.status))
    {
        ASSERT_NE(ext.ConfigDescriptor, nullptr);
        // A fatal assertion inside check leaves only that function, so the transport device is
        // still deleted below.
        c.check(ext);
    }
    else
    {
        // Looked at while the device still exists, because the block count at the end cannot tell
        // a release by the refused call from a release at deletion.
        EXPECT_EQ(ext.ConfigDescriptor, nullptr);
        EXPECT_EQ(ext.SelectionUrb, nullptr);
        for (PUSBD_INTERFACE_INFORMATION copy : ext.InterfaceCopy)
            EXPECT_EQ(copy, nullptr);
    }
    RawDevice::DeleteTransport(transport);
    EXPECT_EQ(sim::pool::OutstandingByTag(kUsbPoolTag).blocks, blocks);
}

// Bulk IN, bulk OUT and interrupt IN on setting 0. The packet size applies to the two bulk pipes;
// the interrupt pipe keeps 16.
std::vector<UCHAR> VendorInterface(UCHAR number = 0, USHORT packet = 512)
{
    std::vector<UCHAR> body;
    Interface(body, number, 0, 3);
    Endpoint(body, 0x81, kBulk, packet);
    Endpoint(body, 0x02, kBulk, packet);
    Endpoint(body, 0x83, kInterrupt, 16);
    return body;
}

// Interfaces with `pipes` bulk endpoints in all, spread eleven to an interface.
std::vector<UCHAR> ManyPipes(ULONG pipes)
{
    std::vector<UCHAR> body;
    UCHAR interfaces = 0;
    for (ULONG given = 0; given < pipes; ++interfaces)
    {
        // 33 pipes give interfaces of 11, 11 and 11, while 32 give 11, 11 and 10. The count is
        // fixed before the inner loop, which advances given itself.
        const ULONG here = std::min<ULONG>(11, pipes - given);
        Interface(body, interfaces, 0, (UCHAR)here);
        // The direction follows the running count and the endpoint number follows the place in the
        // interface: pipe 0 is 0x01, pipe 1 is 0x82, and pipe 11, the first of the second
        // interface, is 0x81. Addresses within one interface stay distinct.
        for (ULONG e = 0; e < here; ++e, ++given)
            Endpoint(body, (UCHAR)(((given % 2) ? 0x80 : 0x00) | ((e % 15) + 1)), kBulk, 512);
    }
    return Configuration(body, interfaces);
}

// The lambda at the end turns a row's name into the test's name, so names must be unique and use
// only characters GoogleTest accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Sets, RawConfiguration,
    ::testing::Values(
        RawCase{"VendorInterface", [] { return Configuration(VendorInterface(), 1); }, STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    EXPECT_EQ(e.DeviceType, UsbDeviceBulkAndInterrupt);
                    EXPECT_EQ(e.BulkOutPacketSize, 512);
                    EXPECT_NE(e.SpeedFlags & kUsbSpeedBulkOut512, 0);
                }},
        RawCase{"InterfaceNumber255IsRefused", [] { return Configuration(VendorInterface(255), 1); },
                STATUS_UNSUCCESSFUL, nullptr, SIZE_MAX, false},
        RawCase{"ThirtyTwoPipesAreAllowed", [] { return ManyPipes(32); }, STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) { EXPECT_EQ(e.DeviceType, UsbDeviceBulkOnly); }},
        RawCase{"ThirtyThreePipesAreTooMany", [] { return ManyPipes(33); }, STATUS_INSUFFICIENT_RESOURCES, nullptr,
                SIZE_MAX, false},
        RawCase{"AlternateSettingBeforeAnyDefault",
                [] {
                    std::vector<UCHAR> body;
                    Interface(body, 0, 1, 2);
                    Endpoint(body, 0x81, kBulk, 512);
                    Endpoint(body, 0x02, kBulk, 512);
                    return Configuration(body, 1);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    EXPECT_EQ(e.DeviceType, UsbDeviceBulkOnly);
                    EXPECT_NE(e.SpeedFlags & kUsbSpeedAlternate, 0);
                    ASSERT_NE(e.InterfaceCopy[0], nullptr);
                    EXPECT_EQ(e.InterfaceCopy[0]->AlternateSetting, 1);
                }},
        RawCase{"BulkInPipeIsTakenFromTheDataInterface",
                [] {
                    // Interface 0 offers bulk IN but no bulk OUT, so the pair must come from
                    // interface 1. There 0x84 is at index 1, whereas 0x81 is at index 0 of
                    // interface 0; an index carried over from interface 0 would select 0x02.
                    std::vector<UCHAR> body;
                    Interface(body, 0, 0, 2);
                    Endpoint(body, 0x81, kBulk, 512);
                    Endpoint(body, 0x83, kInterrupt, 16);
                    Interface(body, 1, 0, 2);
                    Endpoint(body, 0x02, kBulk, 512);
                    Endpoint(body, 0x84, kBulk, 512);
                    return Configuration(body, 2);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    EXPECT_EQ(e.DataInterface, 1);
                    EXPECT_EQ(e.ControlInterface, 0);
                    ASSERT_NE(e.InterfaceCopy[1], nullptr);
                    ASSERT_LT(e.BulkInPipe, e.InterfaceCopy[1]->NumberOfPipes);
                    EXPECT_EQ(e.InterfaceCopy[1]->Pipes[e.BulkInPipe].EndpointAddress, 0x84);
                    EXPECT_EQ(e.InterfaceCopy[1]->Pipes[e.BulkOutPipe].EndpointAddress, 0x02);
                }},
        RawCase{"PacketSizeIsThatOfTheChosenBulkOutPipe",
                [] {
                    // The 64-byte pipe comes last, so a packet size taken from the latest bulk OUT
                    // endpoint would be 64, not the 512 of the pipe in use.
                    std::vector<UCHAR> body = VendorInterface(0, 512);
                    Interface(body, 1, 0, 1);
                    Endpoint(body, 0x05, kBulk, 64);
                    return Configuration(body, 2);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    EXPECT_EQ(e.DataInterface, 0);
                    EXPECT_EQ(e.BulkOutPacketSize, 512);
                }},
        RawCase{"VendorMdlmDescriptorIsRecognised",
                [] {
                    std::vector<UCHAR> body;
                    Interface(body, 0, 0, 3);
                    std::vector<UCHAR> mdlm = Mdlm();
                    body.insert(body.end(), mdlm.begin(), mdlm.end());
                    Append(body, {6, 0x24, 0x13, 0, 0x01, 0x04});
                    Endpoint(body, 0x81, kBulk, 512);
                    Endpoint(body, 0x02, kBulk, 512);
                    Endpoint(body, 0x83, kInterrupt, 16);
                    return Configuration(body, 1);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    EXPECT_EQ(e.VendorFeatureFlag, 1);
                    EXPECT_EQ(e.MdlmDetail[0], 0x01);
                    EXPECT_EQ(e.MdlmDetail[1], 0x04);
                }},
        RawCase{"ShortMdlmDescriptorIsNotCompared",
                [] {
                    std::vector<UCHAR> body;
                    Interface(body, 0, 0, 3);
                    // One byte short of the full 21. The detail descriptor that follows is cut to
                    // 5 bytes as well, and the extension is expected to show nothing of either.
                    std::vector<UCHAR> mdlm = Mdlm(20);
                    body.insert(body.end(), mdlm.begin(), mdlm.end());
                    Append(body, {5, 0x24, 0x13, 0, 0x01});
                    Endpoint(body, 0x81, kBulk, 512);
                    Endpoint(body, 0x02, kBulk, 512);
                    Endpoint(body, 0x83, kInterrupt, 16);
                    return Configuration(body, 1);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    EXPECT_EQ(e.VendorFeatureFlag, 0);
                    EXPECT_EQ(e.MdlmDetail[0], 0);
                }},
        RawCase{"SecondSettingOfTheEthernetDataInterfaceReplacesTheFirst",
                [] {
                    std::vector<UCHAR> body;
                    Interface(body, 0, 0, 1, 0x02);
                    // Counting back from the end works only straight after Interface, when the
                    // last three bytes are the subclass, the protocol and the string index.
                    body[body.size() - 3] = 0x06; // CDC Ethernet control
                    body[body.size() - 2] = 0x00;
                    Endpoint(body, 0x83, kInterrupt, 16);
                    Interface(body, 1, 0, 0, 0x0A);
                    body[body.size() - 3] = 0;
                    body[body.size() - 2] = 0;
                    for (UCHAR alternate : {UCHAR(1), UCHAR(2)})
                    {
                        Interface(body, 1, alternate, 2, 0x0A);
                        body[body.size() - 3] = 0;
                        body[body.size() - 2] = 0;
                        Endpoint(body, 0x81, kBulk, 512);
                        // Only the bulk OUT packet size differs, 64 in setting 1 and 512 in
                        // setting 2, so the result tells which setting's pipes were used.
                        Endpoint(body, 0x02, kBulk, alternate == 1 ? 64 : 512);
                    }
                    return Configuration(body, 2);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    // The value is 1 although the Ethernet control interface is number 0, so it
                    // must not be read as that interface's number.
                    EXPECT_EQ(e.EcmControlInterface, 1);
                    EXPECT_EQ(e.DataInterface, 1);
                    ASSERT_NE(e.InterfaceCopy[1], nullptr);
                    EXPECT_EQ(e.InterfaceCopy[1]->AlternateSetting, 2);
                    EXPECT_EQ(e.BulkOutPacketSize, 512);
                    EXPECT_EQ(e.DeviceType, UsbDeviceBulkAndInterrupt);
                }},
        RawCase{"EthernetDataSettingOfTheControlInterfaceNumber",
                [] {
                    std::vector<UCHAR> body;
                    Interface(body, 0, 0, 1, 0x02);
                    body[body.size() - 3] = 0x06;
                    body[body.size() - 2] = 0x00;
                    Endpoint(body, 0x83, kInterrupt, 16);
                    // Reuses number 0 with a data class and no endpoints, so two settings of
                    // different classes compete for one entry.
                    Interface(body, 0, 6, 0, 0x0A);
                    body[body.size() - 3] = 0;
                    body[body.size() - 2] = 0;
                    // Number 152 is accepted, unlike 255 in the earlier row, and the bulk pair is
                    // found there.
                    Interface(body, 0x98, 1, 2, 0x0A);
                    body[body.size() - 3] = 0;
                    body[body.size() - 2] = 0;
                    Endpoint(body, 0x81, kBulk, 512);
                    Endpoint(body, 0x02, kBulk, 512);
                    return Configuration(body, 2);
                },
                STATUS_SUCCESS,
                [](const TransportDeviceExtension& e) {
                    // The control interface's entry gave way to its other setting, which has no pipes.
                    EXPECT_EQ(e.InterruptPipe, kUsbNoPipe);
                    EXPECT_EQ(e.DataInterface, 0x98);
                    EXPECT_EQ(e.DeviceType, UsbDeviceBulkOnly);
                }},
        RawCase{"DescriptorRunningPastTheEnd",
                [] {
                    std::vector<UCHAR> body = VendorInterface();
                    body[body.size() - 7] = 9; // the last endpoint claims two bytes more than are there
                    return Configuration(body, 1);
                },
                STATUS_UNSUCCESSFUL, nullptr, SIZE_MAX, false},
        RawCase{"ShortInterfaceDescriptor",
                [] {
                    std::vector<UCHAR> body = {5, 4, 0, 0, 2};
                    Endpoint(body, 0x81, kBulk, 512);
                    return Configuration(body, 1);
                },
                STATUS_UNSUCCESSFUL, nullptr, SIZE_MAX, false},
        RawCase{"StrayTrailingByte",
                [] {
                    // One byte cannot hold both the length and the type of a descriptor, so the
                    // set does not end on a descriptor boundary.
                    std::vector<UCHAR> body = VendorInterface();
                    body.push_back(0x07);
                    return Configuration(body, 1);
                },
                STATUS_UNSUCCESSFUL, nullptr, SIZE_MAX, false},
        RawCase{"HeaderWithoutInterfaces", [] { return Configuration({}, 0); }, STATUS_UNSUCCESSFUL, nullptr,
                SIZE_MAX, false},
        RawCase{"ShorterSecondAnswer", [] { return Configuration(VendorInterface(), 1); }, STATUS_UNSUCCESSFUL,
                nullptr, 20, false}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

} // namespace
