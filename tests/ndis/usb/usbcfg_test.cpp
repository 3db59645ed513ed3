// Device start: descriptor checks, the interface and pipe choice across the shapes of data
// functions, the values written to and deleted from the driver key, pipe resets, the vendor feature
// query and the capabilities.
#include <gtest/gtest.h>

#include <functional>

#include "../../../common/vtcommon.h"
#include "sim/kernel/kernel.h"
#include "sim/trace/trace.h"
#include "t1_fixture.h"
#include "vttrace.h"

namespace {

using sim::modem::FunctionShape;
using sim::modem::Profile;
using t1test::Ext;
using t1test::TransportMachine;

// Starts the transport device against a simulated modem and checks the outcome in the extension,
// in the driver key and in the modem's own request log and counters. A test builds a
// TransportMachine, sets the filter's answers and the profile, plugs the modem, starts the device
// and finally deletes or stops it. Configure hands back the start's status along with the device,
// so it serves the starts that fail, while Start gives only a device. The filter's answers live in
// one shared World, reached through TheWorld.
constexpr UCHAR kVendorIn = 0xC0;

// What a start of one descriptor set is expected to give.
struct StartCase {
    const char* name;
    // Changes the profile before the modem is plugged in; nullptr leaves the plain vendor modem.
    std::function<void(Profile&)> edit;
    std::optional<t1test::MuxAnswer> mux;
    NTSTATUS status;
    // The fields below are checked for a successful start only.
    UCHAR deviceType = UsbDeviceBulkAndInterrupt;
    UCHAR dataInterface = 0;
    USHORT controlInterface = 0;
    bool interruptPipe = true;
    // Nonzero only in the row with a CDC Ethernet pair, whose control interface is 0 and data
    // interface is 1.
    UCHAR ecm = 0;
    // The two default flags vary independently. The Usb21WithPacketSize64 row expects only
    // kUsbSpeedBulkOut512, and FullSpeedDevice expects only kUsbSpeedUsb2, since bulk packets at
    // full speed are at most 64 bytes.
    UCHAR speedFlags = kUsbSpeedUsb2 | kUsbSpeedBulkOut512;
    ULONG protocol = 0x0000FFFF;
    bool resetsPipes = true;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DeviceStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(DeviceStart, ChoosesInterfacesAndPipesOrFailsCleanly)
{
    const StartCase& c = GetParam();
    TransportMachine m;
    // The filter answers from the shared World, so its answer must be in place before the start
    // asks for it.
    t1test::TheWorld().filter.mux = c.mux;
    Profile profile = t1test::NetworkProfile();
    if (c.edit)
        c.edit(profile);
    // With the transport's tracing on, every line of the start is formatted as well.
    m.Plug(profile, {t1test::Dword(u"VTDriverDebugMask", 0x16)});
    sim::trace::Session session(kVtTraceUsb | kVtTraceIrp, TRACE_LEVEL_MAXIMUM);
    TransportMachine::Configured started = m.Configure();
    ASSERT_NE(started.device, nullptr);
    const TransportDeviceExtension& ext = Ext(started.device);
    EXPECT_EQ(started.status, c.status);
    if (NT_SUCCESS(c.status))
    {
        EXPECT_EQ(ext.DeviceType, c.deviceType);
        EXPECT_EQ(ext.DataInterface, c.dataInterface);
        EXPECT_EQ(ext.EcmControlInterface, c.ecm);
        EXPECT_EQ(ext.SpeedFlags, c.speedFlags);
        EXPECT_EQ(ext.DeviceProtocol, c.protocol);
        // A secondary mux device with bulk pipes only runs on its base's pipes, so it may lack
        // pipe numbers of its own; that one combination is left out of the check. A bulk-only
        // device that is its own base is still checked.
        if (c.deviceType != UsbDeviceBulkOnly || !UsbIsSecondaryMux(&ext))
        {
            EXPECT_NE(ext.BulkOutPipe, kUsbNoPipe);
            EXPECT_NE(ext.BulkInPipe, kUsbNoPipe);
        }
        EXPECT_EQ(ext.InterruptPipe != kUsbNoPipe, c.interruptPipe);
        if (c.interruptPipe)
        {
            EXPECT_EQ(ext.ControlInterface, c.controlInterface);
        }
        // Only whether a reset happened is compared, not how many, so rows with different numbers
        // of pipes can share one field.
        EXPECT_EQ(m.usb().counters().pipeResets > 0, c.resetsPipes);
        auto stamp = m.DriverValue(u"VTDeviceStamp");
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(stamp->data, t1test::Dword(u"", 1).data);
    }
    else
    {
        // A failed start is not started or ready, keeps nothing of the selection and is not
        // stamped.
        EXPECT_EQ(ext.DeviceState & kUsbStateUsable, 0);
        // Looked at before the device is deleted, so it is the failed start itself that must have
        // let go of the selection.
        EXPECT_EQ(ext.SelectionUrb, nullptr);
        for (PUSBD_INTERFACE_INFORMATION copy : ext.InterfaceCopy)
            EXPECT_EQ(copy, nullptr);
        EXPECT_FALSE(m.DriverValue(u"VTDeviceStamp").has_value());
    }
    // Runs for both outcomes: a start that failed leaves the device for the caller to delete.
    USBMAIN_DeleteTransportDevice(started.device);
}


// Rows leave out trailing fields that keep the vendor modem's defaults, and failing rows end at
// the status because the later fields are not read for them. The two NoEndpoints rows differ in
// their input only by the base the filter answers: 4 names another interface and the start
// succeeds, while 0xFF makes interface 0 its own base and the lack of pipes is fatal.
INSTANTIATE_TEST_SUITE_P(
    DescriptorSets, DeviceStart,
    ::testing::Values(
        StartCase{"VendorInterfaceWithInterruptPipe", nullptr, std::nullopt, STATUS_SUCCESS},
        StartCase{"VendorInterfaceWithBulkPipesOnly",
                  [](Profile& p) { p.functions[0].interruptEndpoint = false; }, std::nullopt, STATUS_SUCCESS,
                  UsbDeviceBulkOnly, 0, 0, false},
        StartCase{"CdcEthernetControlAndDataPair",
                  [](Profile& p) { p.functions[0].shape = FunctionShape::CdcEcm; }, std::nullopt, STATUS_SUCCESS,
                  UsbDeviceBulkAndInterrupt, 1, 0, true, 1,
                  kUsbSpeedUsb2 | kUsbSpeedAlternate | kUsbSpeedBulkOut512, 0x00000200},
        StartCase{"ControlInterfaceAndDataAlternateSetting",
                  [](Profile& p) { p.functions[0].shape = FunctionShape::CdcDataAlternate; }, std::nullopt,
                  STATUS_SUCCESS, UsbDeviceBulkAndInterrupt, 1, 1, true, 0,
                  kUsbSpeedUsb2 | kUsbSpeedAlternate | kUsbSpeedBulkOut512, 0x01010A00},
        StartCase{"MuxInterfaceOfAnotherBaseRunsOnItsBasesPipes",
                  [](Profile& p) { p.functions[0].shape = FunctionShape::NoEndpoints; },
                  t1test::MuxAnswer{4, 1, 0x77}, STATUS_SUCCESS, UsbDeviceBulkOnly, 0, 0, false, 0, kUsbSpeedUsb2,
                  0x0000FFFF, false},
        StartCase{"BaseInterfaceWithoutPipesKeepsItsFailure",
                  [](Profile& p) { p.functions[0].shape = FunctionShape::NoEndpoints; },
                  t1test::MuxAnswer{0xFF, 1, 0x77}, STATUS_INSUFFICIENT_RESOURCES},
        StartCase{"InterfaceWithBulkInOnlyIsUnusable",
                  [](Profile& p) { p.functions[0].shape = FunctionShape::BulkInOnly; }, std::nullopt,
                  STATUS_INSUFFICIENT_RESOURCES},
        StartCase{"Usb3WithPacketSize9",
                  [](Profile& p) {
                      // For USB 3 the control packet size is an exponent: 9 means 2 to the power
                      // 9, or 512 bytes. The row expects kUsbSpeedUsb3 alone, without the flag for
                      // 512-byte bulk OUT packets.
                      p.device.bcdUsb = 0x0300;
                      p.device.maxPacketSize0 = 9;
                      p.device.speed = sim::modem::UsbSpeed::Super;
                  },
                  std::nullopt, STATUS_SUCCESS, UsbDeviceBulkAndInterrupt, 0, 0, true, 0, kUsbSpeedUsb3},
        StartCase{"Usb3WithPacketSize64IsRejected",
                  [](Profile& p) {
                      p.device.bcdUsb = 0x0300;
                      p.device.maxPacketSize0 = 9;
                      p.device.speed = sim::modem::UsbSpeed::Super;
                      // The profile is that of the accepted USB 3 row and only this size is wrong:
                      // 64 is a valid byte count for older devices but not the exponent that USB 3
                      // uses.
                      p.faults.maxPacketSize0 = 64;
                  },
                  std::nullopt, STATUS_UNSUCCESSFUL},
        StartCase{"Usb21WithPacketSize64",
                  [](Profile& p) { p.device.bcdUsb = 0x0210; }, std::nullopt, STATUS_SUCCESS,
                  UsbDeviceBulkAndInterrupt, 0, 0, true, 0, kUsbSpeedBulkOut512},
        StartCase{"FullSpeedDevice",
                  [](Profile& p) { p.device.speed = sim::modem::UsbSpeed::Full; }, std::nullopt, STATUS_SUCCESS,
                  UsbDeviceBulkAndInterrupt, 0, 0, true, 0, kUsbSpeedUsb2},
        StartCase{"DeviceDescriptorWithLength0", [](Profile& p) { p.faults.deviceLength = 0; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"DeviceDescriptorOfAnotherType", [](Profile& p) { p.faults.deviceType = 2; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"ControlPacketSize7", [](Profile& p) { p.faults.maxPacketSize0 = 7; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"DescriptorWithLength0", [](Profile& p) { p.faults.zeroLengthAt = 2; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"LastEndpointCutShort", [](Profile& p) { p.faults.truncateLastEndpoint = 3; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"TotalLengthPastTheData", [](Profile& p) { p.faults.totalLength = 200; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"HeaderAnnouncesFewerBytes", [](Profile& p) { p.faults.headerTotalLength = 20; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"HeaderOf10Bytes", [](Profile& p) { p.faults.configLength = 10; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"HeaderOfAnotherType", [](Profile& p) { p.faults.configType = 4; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"TooManyInterfaces", [](Profile& p) { p.faults.numInterfaces = 255; }, std::nullopt,
                  STATUS_UNSUCCESSFUL},
        StartCase{"BadFirstConfigurationAndAGoodSecond",
                  [](Profile& p) {
                      // The fault is limited to configuration 0, and HeaderOf10Bytes shows that
                      // such a header is refused when it stands alone. Success therefore means the
                      // start went on to the second configuration.
                      p.device.configurations = 2;
                      p.faults.configuration = 0;
                      p.faults.configLength = 10;
                  },
                  std::nullopt, STATUS_SUCCESS},
        StartCase{"ShortMdlmDetailIsIgnored", [](Profile& p) { p.faults.mdlmDetailLength = 5; }, std::nullopt,
                  STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A device descriptor of the wrong type ends the start before the parent name is asked for or a
// value is written. The query counter catches a start that asks first and only then gives up.
TEST(DeviceStartChecks, ARejectedDeviceDescriptorWritesNoValues)
{
    TransportMachine m;
    Profile profile = t1test::NetworkProfile();
    profile.faults.deviceType = 7;
    m.Plug(profile);
    TransportMachine::Configured started = m.Configure();
    EXPECT_EQ(started.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t1test::TheWorld().parentQueries.load(), 0u);
    for (const char16_t* name : {u"VTDeviceParent", u"VTDeviceSerialNumber", u"VTDeviceBsbSerialNumber",
                                 u"VTDeviceProtocol", u"VTDeviceStamp"})
        EXPECT_FALSE(m.DriverValue(name).has_value()) << "value written for a rejected device";
    USBMAIN_DeleteTransportDevice(started.device);
}

// ----- The vendor feature and the remote-wakeup clear at start

bool SawVendorQuery(const TransportMachine& m, UCHAR request)
{
    // kVendorIn is the request type for device to host, vendor, addressed to the device. usb() is
    // not const, hence the cast.
    for (const sim::modem::SetupPacket& s : const_cast<TransportMachine&>(m).usb().ControlLog())
        if (s.requestType == kVendorIn && s.request == request)
            return true;
    return false;
}

// The CDC Ethernet shape has its data interface at 1 and its control interface at 0, so an index
// taken from the wrong one is noticed.
TEST(DeviceStartRequests, AsksForTheDownlinkFramingFeatureOnTheDataInterface)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile(FunctionShape::CdcEcm));
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    bool asked = false;
    for (const sim::modem::SetupPacket& s : m.usb().ControlLog())
        if (s.requestType == kVendorIn && s.request == 2)
        {
            // Without this flag a log with no such request would pass, as the checks below sit
            // inside the loop.
            asked = true;
            EXPECT_EQ(s.value, 1);
            EXPECT_EQ(s.index, Ext(device).DataInterface);
            EXPECT_EQ(s.length, 1);
        }
    EXPECT_TRUE(asked);
    EXPECT_EQ(Ext(device).FeatureFlag[0], 1);
    EXPECT_TRUE(m.usb().FeatureEnabled(0));
    m.Stop(device);
}

TEST(DeviceStartRequests, FirmwareWithoutTheVendorMdlmDescriptorIsNotAsked)
{
    TransportMachine m;
    Profile profile = t1test::NetworkProfile();
    // Subtype 0x12 is the vendor MDLM descriptor. The rest of the profile is unchanged, so its
    // absence alone accounts for the missing query.
    profile.faults.omitClassSubtypes = {0x12};
    m.Plug(profile);
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Ext(device).VendorFeatureFlag, 0);
    EXPECT_FALSE(SawVendorQuery(m, 2));
    EXPECT_EQ(Ext(device).FeatureFlag[0], 0);
    m.Stop(device);
}

TEST(DeviceStartRequests, RemoteWakeupIsClearedOnlyWhenTheConfigurationOffersIt)
{
    for (bool offered : {true, false})
    {
        // A new machine per round gives a new modem with its own counters, so the count is that of
        // a single start.
        TransportMachine m;
        Profile profile = t1test::NetworkProfile();
        profile.device.remoteWakeup = offered;
        m.Plug(profile);
        PDEVICE_OBJECT device = m.Start();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(m.usb().counters().remoteWakeupClears, offered ? 1u : 0u) << "offered " << offered;
        m.Stop(device);
    }
}

TEST(DeviceStartRequests, MuxInterfaceSendsNoResetFeatureOrWakeupRequest)
{
    TransportMachine m;
    // Base 4 differs from interface 0, which makes this device a secondary mux. It has no
    // endpoints of its own, and the requests checked below are left out for it while the start
    // still succeeds.
    t1test::TheWorld().filter.mux = t1test::MuxAnswer{4, 1, 0x77};
    m.Plug(t1test::NetworkProfile(FunctionShape::NoEndpoints));
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    const sim::modem::DeviceCounters counters = m.usb().counters();
    EXPECT_EQ(counters.pipeResets, 0u);
    EXPECT_EQ(counters.remoteWakeupClears, 0u);
    EXPECT_FALSE(SawVendorQuery(m, 2));
    EXPECT_EQ(m.usb().LineStateOf(0).lineStateRequests, 0u);
    m.Stop(device);
}

// ----- Pipe resets at start, in simulated time

TEST(DeviceStartResets, TenFailedTriesFailTheStartAfterNineIntervals)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    const uint8_t bulkIn = *m.usb().layout().functions[0].bulkIn;
    m.usb().FailPipeResets(bulkIn, 10);
    const LONGLONG before = sim::clock::SinceBoot();
    TransportMachine::Configured started = m.Configure();
    const LONGLONG elapsed = sim::clock::SinceBoot() - before;
    EXPECT_FALSE(NT_SUCCESS(started.status));
    // Ten tries have nine pauses of 400 ms between them, 3600 ms in all. The upper bound of 4400
    // ms leaves room for a little more, but not for two further pauses.
    EXPECT_GE(elapsed, 9 * 400 * sim::clock::kMillisecond);
    EXPECT_LT(elapsed, 4 * sim::clock::kSecond + 400 * sim::clock::kMillisecond);
    EXPECT_FALSE(m.DriverValue(u"VTDeviceStamp").has_value());
    USBMAIN_DeleteTransportDevice(started.device);
}

TEST(DeviceStartResets, ResetsThatRecoverLetTheStartGoOn)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    const uint8_t bulkIn = *m.usb().layout().functions[0].bulkIn;
    m.usb().FailPipeResets(bulkIn, 3);
    const LONGLONG before = sim::clock::SinceBoot();
    TransportMachine::Configured started = m.Configure();
    const LONGLONG elapsed = sim::clock::SinceBoot() - before;
    EXPECT_EQ(started.status, STATUS_SUCCESS);
    // Three failures cost three pauses and the fourth try succeeds: at least 1200 ms, and less
    // than the 1600 ms that a fourth pause would bring.
    EXPECT_GE(elapsed, 3 * 400 * sim::clock::kMillisecond);
    EXPECT_LT(elapsed, 4 * 400 * sim::clock::kMillisecond);
    USBMAIN_DeleteTransportDevice(started.device);
}

// ----- Values of the driver key

std::vector<UCHAR> Bytes(const std::optional<sim::registry::Value>& value)
{
    // A missing value becomes a single byte. UTF-16 text has an even number of bytes and a DWORD
    // has four, so it cannot equal either, and the comparison fails instead of reading an empty
    // optional.
    return value.has_value() ? value->data : std::vector<UCHAR>{0xEE};
}

TEST(DeviceStartRegistry, WritesParentSerialNumbersProtocolAndStamp)
{
    TransportMachine m;
    t1test::TheWorld().filter.parentName = u"Composite Of Test";
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Bytes(m.DriverValue(u"VTDeviceParent")), t1test::Utf16(u"Composite Of Test"));
    EXPECT_EQ(Bytes(m.DriverValue(u"VTDeviceSerialNumber")), t1test::Utf16(u"358240051111110"));
    EXPECT_EQ(Bytes(m.DriverValue(u"VTDeviceBsbSerialNumber")), t1test::Utf16(u"1A2B3C4D"));
    EXPECT_EQ(Bytes(m.DriverValue(u"VTDeviceProtocol")), t1test::Dword(u"", 0x0000FFFF).data);
    EXPECT_EQ(Bytes(m.DriverValue(u"VTDeviceStamp")), t1test::Dword(u"", 1).data);
    EXPECT_EQ(m.DriverValue(u"VTDeviceParent")->type, (ULONG)REG_SZ);
    m.Stop(device);
}

TEST(DeviceStartRegistry, DeletesValuesTheDeviceNoLongerGives)
{
    TransportMachine m;
    t1test::TheWorld().filter.parentName = u"";
    Profile profile = t1test::NetworkProfile();
    profile.device.serialNumber = "";
    profile.device.product = "Plain Product";
    // Old values are planted first, so their absence afterwards proves deletion rather than that
    // they were never written.
    m.Plug(profile, {t1test::String(u"VTDeviceParent", u"stale"), t1test::String(u"VTDeviceSerialNumber", u"stale"),
                     t1test::String(u"VTDeviceBsbSerialNumber", u"stale")});
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(m.DriverValue(u"VTDeviceParent").has_value());
    EXPECT_FALSE(m.DriverValue(u"VTDeviceSerialNumber").has_value());
    EXPECT_FALSE(m.DriverValue(u"VTDeviceBsbSerialNumber").has_value());
    m.Stop(device);
}

struct SerialCase {
    const char* product;
    std::optional<std::u16string> bsb; // none: deleted
};

class BoardSerialNumber : public ::testing::TestWithParam<SerialCase> {};

TEST_P(BoardSerialNumber, IsTheTextAfterTheMark)
{
    TransportMachine m;
    Profile profile = t1test::NetworkProfile();
    profile.device.product = GetParam().product;
    // The planted value tells a deleted result from one left alone, and a new result from the old
    // one.
    m.Plug(profile, {t1test::String(u"VTDeviceBsbSerialNumber", u"stale")});
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    auto value = m.DriverValue(u"VTDeviceBsbSerialNumber");
    if (GetParam().bsb)
    {
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->data, t1test::Utf16(*GetParam().bsb));
    }
    else
    {
        EXPECT_FALSE(value.has_value());
    }
    m.Stop(device);
}

// The mark is _SN: and the text after it runs to the next underscore, space or the end of the
// string. Modem_SN:89ABCDEF_X gives 89ABCDEF and Modem_SN:1234 5678 gives 1234. With two marks the
// first one counts: A_SN:11_B_SN:22 gives 11.
INSTANTIATE_TEST_SUITE_P(Products, BoardSerialNumber,
                         ::testing::Values(SerialCase{"Modem_SN:89ABCDEF_X", u"89ABCDEF"},
                                           SerialCase{"Modem_SN:1234 5678", u"1234"},
                                           SerialCase{"Modem_SN:CAFE", u"CAFE"},
                                           SerialCase{"Modem ends in_SN:", u""},
                                           SerialCase{"Modem without a mark", std::nullopt},
                                           SerialCase{"A_SN:11_B_SN:22", u"11"}));

// ----- Capabilities and the power mapping

struct CapabilityCase {
    const char* name;
    DEVICE_POWER_STATE s1, s2, s3;
    // A DEVICE_POWER_STATE as a number: 2 is PowerDeviceD1 and 3 is PowerDeviceD2.
    ULONG idle;
    DEVICE_POWER_STATE mappedS1;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

class Capabilities : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(Capabilities, GiveTheIdleStateAndASafeMapping)
{
    const CapabilityCase& c = GetParam();
    TransportMachine m;
    DEVICE_CAPABILITIES caps = sim::pnp::DefaultCapabilities();
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    caps.DeviceState[PowerSystemSleeping1] = c.s1;
    caps.DeviceState[PowerSystemSleeping2] = c.s2;
    caps.DeviceState[PowerSystemSleeping3] = c.s3;
    caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    sim::usb::PlugOptions options;
    options.capabilities = caps;
    m.Plug(t1test::NetworkProfile(), {}, options);
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    const TransportDeviceExtension& ext = Ext(device);
    EXPECT_EQ(ext.IdleDeviceState, c.idle);
    EXPECT_EQ(ext.Capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(ext.Capabilities.DeviceState[PowerSystemSleeping1], c.mappedS1);
    EXPECT_EQ(ext.Capabilities.D1Latency, 4000u);
    EXPECT_EQ(ext.Capabilities.D2Latency, 5000u);
    m.Stop(device);
}

// The last two rows each report one unusable sleep entry, D0 in S1 or an unspecified S3, and
// expect D3 for S1. The idle state does not follow that replacement: both rows still expect 3,
// which is D2.
INSTANTIATE_TEST_SUITE_P(
    Mappings, Capabilities,
    ::testing::Values(CapabilityCase{"D2WhileAsleep", PowerDeviceD2, PowerDeviceD2, PowerDeviceD2, 3, PowerDeviceD2},
                      CapabilityCase{"D1WhileAsleep", PowerDeviceD1, PowerDeviceD1, PowerDeviceD1, 2, PowerDeviceD1},
                      CapabilityCase{"OnInS1MapsAllSleepToD3", PowerDeviceD0, PowerDeviceD2, PowerDeviceD2, 3,
                                     PowerDeviceD3},
                      CapabilityCase{"UnspecifiedS3MapsAllSleepToD3", PowerDeviceD3, PowerDeviceD3,
                                     PowerDeviceUnspecified, 3, PowerDeviceD3}),
    [](const ::testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

// ----- Mux information and deconfiguration

TEST(DeviceConfiguration, RefusedMuxQueryLeavesOnlyTheInterfaceNumber)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    TransportDeviceExtension& ext = Ext(device);
    // Nonzero values are planted so that the zeros below prove the refused query cleared them
    // instead of leaving the old answer.
    ext.Mux.BaseInterface = 9;
    ext.Mux.MuxFlag = 1;
    ext.Mux.DeviceKey = 0x1234;
    // The modem's own function is interface 0, so a last entry of 3 in muxInterfacesAsked shows
    // that this call reached the filter even though it was refused.
    USBDSP_QueryMuxInfo(&ext, 3);
    EXPECT_EQ(ext.Mux.InterfaceNumber, 3);
    EXPECT_EQ(ext.Mux.BaseInterface, 0);
    EXPECT_EQ(ext.Mux.MuxFlag, 0u);
    EXPECT_EQ(ext.Mux.DeviceKey, 0u);
    EXPECT_EQ(t1test::TheWorld().muxInterfacesAsked.back(), 3);
    m.Stop(device);
}

TEST(DeviceConfiguration, UnconfigureLeavesTheDeviceUnconfigured)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    // Shows that the modem was configured first, so the zero read after USBCFG_UnconfigureDevice
    // is a real change.
    EXPECT_NE(m.usb().Configuration(), 0);
    // As a stopped port does: the interrupt pipe is no longer read when its handle goes away.
    EXPECT_EQ(USBINT_StopInterruptThread(&Ext(device), "test"), STATUS_SUCCESS);
    EXPECT_EQ(USBCFG_UnconfigureDevice(device), STATUS_SUCCESS);
    // Configuration value 0 is the unconfigured state in USB. Stop then runs on a device that has
    // already lost its configuration.
    EXPECT_EQ(m.usb().Configuration(), 0);
    m.Stop(device);
}

} // namespace
