// Port devices of sorvusbser on a whole machine: AddDevice, COM names, reuse across arrivals,
// the configuration at START and the diagnostics port's peer record.
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/pnp.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"
#include "support/kthread.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::DefaultSerialInstalls;
using sertest::DwordValue;
using sertest::SerialInstall;
using sertest::SerialPortTest;

// The length is in bytes, so it is halved, and the string is built from that count without relying
// on a terminator.
std::u16string DeviceName(PDEVICE_OBJECT portDevice)
{
    const UNICODE_STRING& name = SerPortExtension(portDevice)->ucDeviceMapEntry;
    return std::u16string(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / 2);
}

TEST_F(SerialPortTest, EachSerialFunctionBecomesANamedComPort)
{
    Install();
    Plug();
    auto names = ComNames();
    // Sorted because the test does not depend on the order in which the ports were registered. The
    // device names and numbers below are sorted for the same reason.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"COM3", u"COM4", u"COM5"}));
    std::vector<std::u16string> devices;
    for (const auto& port : machine_->ComPorts())
        devices.push_back(port.device);
    std::sort(devices.begin(), devices.end());
    // One counter for every name: the three ports take 1, 2 and 3 in the order they arrived.
    std::vector<std::u16string> expected;
    for (const char16_t* name : {u"COM3", u"COM4", u"COM5"})
        expected.push_back(DeviceName(PortDevice(name)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(devices, expected);
    std::vector<char16_t> numbers;
    for (const auto& device : devices)
        numbers.push_back(device.back());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<char16_t>{u'1', u'2', u'3'}));
    EXPECT_TRUE(DeviceName(PortDevice(u"COM3")).starts_with(u"\\Device\\VTUSB_COM3_"));
    // The prefix is written once, for the first port, and the later ones add a comma and their
    // number.
    EXPECT_STREQ(g_Ser.ComNumbers, "COM3,4,5");

    // The port kinds of the built-in modem, and the write unit a bulk-only port gets.
    const PortDeviceExtension& at = *SerPortExtension(PortDevice(u"COM3"));
    const PortDeviceExtension& diag = *SerPortExtension(PortDevice(u"COM4"));
    EXPECT_EQ(at.PortKind, SerPortCdc);
    EXPECT_EQ(at.DeviceType, 43u);
    EXPECT_EQ(at.DataInterface, 1);
    EXPECT_EQ(at.ControlInterface, 0);
    EXPECT_EQ(at.AcmCapability, 0) << "the built-in ACM descriptor does not offer the Comm features";
    EXPECT_EQ(at.VendorFeatureCapability, 1);
    EXPECT_EQ(at.VendorFeatureState, 1) << "the device proved the vendor feature at start";
    EXPECT_EQ(at.WriteUnit, 256u);
    EXPECT_EQ(diag.PortKind, SerPortBulkOnly);
    EXPECT_EQ(diag.DeviceType, ULONG(FILE_DEVICE_SERIAL_PORT));
    EXPECT_EQ(diag.WriteUnit, 2048u);
    // Masking and comparing with the mask itself requires every bit of the working state to be
    // set; a plain non-zero test would accept a part of it.
    EXPECT_EQ(diag.State & kSerStateWorking, kSerStateWorking);
    EXPECT_EQ(at.RemoteWakeCapable, 1);
    EXPECT_EQ(at.DeviceFlags & 0x5, 0x5) << "USB 2.0 with 512-byte bulk packets";
}

TEST_F(SerialPortTest, PortsOpenByNameOneHandleAtATime)
{
    Install();
    Plug();
    HANDLE handle = nullptr;
    ASSERT_EQ(machine_->OpenComPort(u"COM4", &handle), STATUS_SUCCESS);
    HANDLE second = nullptr;
    // The second open is refused as busy while the first handle lives, and closing that handle is
    // enough for the port to open again.
    EXPECT_EQ(machine_->OpenComPort(u"COM4", &second), STATUS_DEVICE_BUSY);
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
    ASSERT_EQ(machine_->OpenComPort(u"COM4", &handle), STATUS_SUCCESS) << "the port opens again once closed";
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_NE(machine_->OpenComPort(u"COM9", &handle), STATUS_SUCCESS);
}

TEST_F(SerialPortTest, SecondStackWithThePortNameOfAPresentPortIsRefused)
{
    auto installs = DefaultSerialInstalls();
    // Entry 2 would have become COM5. With COM4 given twice, the stack that comes second fails, so
    // two ports remain. The test does not say which of the two stacks wins.
    installs[2].portName = u"COM4";
    Install(installs);
    Plug();
    EXPECT_EQ(PortCount(), 2u);
    auto names = ComNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"COM3", u"COM4"}));
}

TEST_F(SerialPortTest, NamesThatWouldLeaveTheNamespaceAreRefused)
{
    auto installs = DefaultSerialInstalls();
    // The port name becomes part of a device name, so a backslash in it would place the device
    // somewhere else in the object namespace. An empty name is refused as well, which leaves COM3
    // as the only port.
    installs[1].portName = u"..\\COM4";
    installs[2].portName = u"";
    Install(installs);
    Plug();
    EXPECT_EQ(PortCount(), 1u);
    EXPECT_EQ(ComNames(), std::vector<std::u16string>{u"COM3"});
}

TEST_F(SerialPortTest, SurpriseRemovalWithAHandleOpenKeepsThePortForTheNextArrival)
{
    Install();
    sim::usb::Port usb = Plug();
    PDEVICE_OBJECT first = PortDevice(u"COM4");
    const std::u16string name = DeviceName(first);
    HANDLE handle = nullptr;
    // The open handle is what separates the ports here: COM4 stays as a device without an FDO,
    // while COM3, which nobody has open, is gone after the unplug.
    ASSERT_EQ(machine_->OpenComPort(u"COM4", &handle), STATUS_SUCCESS);
    bus_->Unplug(usb);
    EXPECT_EQ(PortDevice(u"COM4"), first) << "a handle is open: the port device stays";
    EXPECT_EQ(PortDevice(u"COM3"), nullptr);
    const PortDeviceExtension& port = *SerPortExtension(first);
    EXPECT_EQ(port.CurrentFdo, nullptr);
    EXPECT_EQ(port.State & kSerStatePresent, 0);
    EXPECT_NE(port.State & kSerStateRemoved, 0);

    Plug();
    // The new stack finds the port device that was left behind by its COM name and attaches to it,
    // so the device object and its name stay the same. An FdoCount of 1 shows that the old FDO is
    // no longer counted.
    EXPECT_EQ(PortDevice(u"COM4"), first);
    EXPECT_EQ(DeviceName(first), name);
    EXPECT_EQ(port.Reused, 1);
    EXPECT_EQ(port.FdoCount, 1);
    EXPECT_EQ(port.State & kSerStateWorking, kSerStateWorking);
    // This handle was opened before the unplug, and it still closes normally after the port has
    // been taken over by the new arrival.
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
}

TEST_F(SerialPortTest, ResidentPortsStayAfterRemovalAndAreReused)
{
    // A value of the service key and thus for the whole driver. It is set before the install and
    // the plug so that it is there when the driver reads its settings.
    sim::registry::SetDword(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvusbser",
                            u"VTDriverResident", 1);
    Install();
    sim::usb::Port usb = Plug();
    PDEVICE_OBJECT first = PortDevice(u"COM5");
    EXPECT_EQ(g_Ser.Resident, 1u);
    // No handle is open here, so without the resident setting all three ports would be destroyed,
    // as RemovalWithoutHandlesDestroysThePortsAndTheirNames shows.
    bus_->Unplug(usb);
    EXPECT_EQ(PortCount(), 3u);
    Plug();
    EXPECT_EQ(PortDevice(u"COM5"), first);
    EXPECT_EQ(SerPortExtension(first)->Reused, 1);
    EXPECT_EQ(PortCount(), 3u);
}

TEST_F(SerialPortTest, RemovalWithoutHandlesDestroysThePortsAndTheirNames)
{
    Install();
    sim::usb::Port usb = Plug();
    const auto before = sim::pool::OutstandingByTag(sim::pool::MakeTag("VTDM"));
    EXPECT_GT(before.blocks, 0u);
    bus_->Unplug(usb);
    EXPECT_EQ(PortCount(), 0u);
    EXPECT_TRUE(ComNames().empty());
    // The next arrival makes them again.
    Plug();
    ASSERT_NE(PortDevice(u"COM3"), nullptr);
    EXPECT_TRUE(DeviceName(PortDevice(u"COM3")).starts_with(u"\\Device\\VTUSB_COM3_"));
    EXPECT_EQ(ComNames().size(), 3u);
}

TEST_F(SerialPortTest, LookupMapsTheFdoThePortDeviceAndNothingElse)
{
    Install();
    Plug();
    PDEVICE_OBJECT portDevice = PortDevice(u"COM3");
    const PortDeviceExtension& port = *SerPortExtension(portDevice);
    // A port device maps to itself, so a caller can pass in whichever of the two device objects it
    // received. The PDO belongs to the bus below and must not be taken for a port.
    EXPECT_EQ(SERNAME_LookupPortDevice(portDevice, PASSIVE_LEVEL), portDevice);
    EXPECT_EQ(SERNAME_LookupPortDevice(port.CurrentFdo, PASSIVE_LEVEL), portDevice);
    EXPECT_EQ(SERNAME_LookupPortDevice(port.Pdo, PASSIVE_LEVEL), nullptr);
}

// ----- Registry values

struct DriverValuesCase
{
    // The values go into COM4's driver key. The other fields are what the port must hold
    // afterwards; they differ from the registry numbers wherever a value is out of range or a
    // configuration bit overrides it.
    std::vector<std::pair<std::u16string, ULONG>> values;
    ULONG transfer, retries, l2, limit, writeUnit;
    USHORT smallRead;
    ULONG l1;
};

class SerialDriverValuesTest : public SerialPortTest, public ::testing::WithParamInterface<DriverValuesCase>
{
};

TEST_P(SerialDriverValuesTest, ValuesAreClampedAsTheDriverDocuments)
{
    auto installs = DefaultSerialInstalls();
    // Added to the default driver key and not put in place of it. This has to happen before
    // Install, which writes the keys.
    for (const auto& [name, value] : GetParam().values)
        installs[1].driverKey.push_back(DwordValue(name, value));
    installs.resize(2);
    Install(installs);
    Plug();
    const PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    const DriverValuesCase& c = GetParam();
    EXPECT_EQ(port.Settings.MaxPipeTransferSize, c.transfer);
    EXPECT_EQ(port.Settings.RetriesOnError, c.retries);
    EXPECT_EQ(port.Settings.L2Buffers, c.l2);
    EXPECT_EQ(port.Settings.ErrorLimit, c.limit);
    // This is the setting kept from the registry, with a default of 256. The port's own WriteUnit
    // is a separate field, which is 2048 for a bulk-only port such as COM4 in the first test.
    EXPECT_EQ(port.Settings.WriteUnit, c.writeUnit);
    EXPECT_EQ(port.Settings.SmallReadSize, c.smallRead);
    EXPECT_EQ(port.L1Size, c.l1);
}

// The first row has no values and shows the defaults. Transfer sizes are limited on both sides:
// 100 becomes 1024, or 2048 when bit 0x40 is set, and 40000 becomes 32768. Retries of 3 become 6,
// 20 buffers become 16, and a write unit of 100 becomes 64. The configuration bits in the last two
// rows bring the L1 size down from 524288 to a half and a quarter.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialDriverValuesTest,
    ::testing::Values(DriverValuesCase{{}, 32768, 500, 6, 500, 256, 64, 524288},
                      DriverValuesCase{{{u"VTDriverMaxPipeXferSize", 100}}, 1024, 500, 6, 500, 256, 64, 524288},
                      DriverValuesCase{{{u"VTDriverMaxPipeXferSize", 100}, {u"VTDriverConfig", 0x40}},
                                       2048, 500, 6, 500, 256, 2048, 524288},
                      DriverValuesCase{{{u"VTDriverRetriesOnError", 3}, {u"VTDriverL2Buffers", 20}},
                                       32768, 6, 16, 24, 256, 64, 524288},
                      DriverValuesCase{{{u"VTDriverWriteUnit", 100}}, 32768, 500, 6, 500, 64, 64, 524288},
                      DriverValuesCase{{{u"VTDriverWriteUnit", 64}, {u"VTDriverConfig", 0x100 | 0x800}},
                                       32768, 500, 6, 500, 2048, 64, 262144},
                      DriverValuesCase{{{u"VTDriverMaxPipeXferSize", 40000}, {u"VTDriverConfig", 0x400}},
                                       32768, 500, 6, 500, 256, 64, 131072}));

TEST_F(SerialPortTest, PortValuesAndAssignedPort)
{
    auto installs = DefaultSerialInstalls();
    // Replaces the whole driver key, so these are the only driver key values the test supplies for
    // COM4.
    installs[1].driverKey = {DwordValue(u"VTDriverAggregationEnabled", 2), DwordValue(u"VTDriverAggregationTime", 9000),
                             DwordValue(u"VTDriverAggregationSize", 100), DwordValue(u"VTDriverResolutionTime", 0),
                             DwordValue(u"VTDeviceFunction", 1),
                             sertest::StringValue(u"VTDriverLoggingDirectory", u"\\??\\C:\\Logs")};
    Install(installs);
    Plug();
    PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    EXPECT_EQ(port.AggregationEnabled, 0) << "only exactly 1 turns aggregation on";
    // The three numbers are forced into their ranges: a time of 9000 is cut to 5000, a size of 100
    // is raised to 4096, and a resolution of 0 becomes 1.
    EXPECT_EQ(port.AggregationTime, 5000u);
    EXPECT_EQ(port.AggregationSize, 4096u);
    EXPECT_EQ(port.ResolutionTime, 1u);
    EXPECT_EQ(port.DeviceFunction, 1u);
    EXPECT_EQ(port.LoggingDirectoryPresent, 1);
    // COM5 was given no function here, and all ones is how the port says so. Zero would not do as
    // a marker if it is to stay distinct from a value that was set to 0.
    EXPECT_EQ(SerPortExtension(PortDevice(u"COM5"))->DeviceFunction, 0xFFFFFFFFu);
    HANDLE key = nullptr;
    // Opened through the PDO, because the driver key belongs to the device node. The values read
    // below were not supplied by the test: the driver wrote them itself when the port started.
    ASSERT_EQ(IoOpenDeviceRegistryKey(port.Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING value;
    ASSERT_EQ(SERUTL_QueryRegistryString(key, reinterpret_cast<PCWSTR>(u"AssignedPortForVTDevice"), &value),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.Buffer), value.Length / 2), u"COM4");
    // The query allocates the buffer and the caller owns it, so each one is freed before the same
    // variable is used for the next value.
    ExFreePool(value.Buffer);
    // The product string's board serial number and the device's serial number.
    ASSERT_EQ(SERUTL_QueryRegistryString(key, reinterpret_cast<PCWSTR>(u"VTDeviceBsbSerialNumber"), &value),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.Buffer), value.Length / 2), u"1A2B3C4D");
    ExFreePool(value.Buffer);
    ASSERT_EQ(SERUTL_QueryRegistryString(key, reinterpret_cast<PCWSTR>(u"VTDeviceSerialNumber"), &value),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.Buffer), value.Length / 2), u"358240051111110");
    ExFreePool(value.Buffer);
    ZwClose(key);
}

struct IdleCase
{
    // The raw registry number, with flag bits in its top part. The other two fields are the time
    // after the limits were applied and the unit it is counted in.
    ULONG value;
    ULONG time;
    UCHAR unit;
};

class SerialIdleTimeTest : public SerialPortTest, public ::testing::WithParamInterface<IdleCase>
{
};

TEST_P(SerialIdleTimeTest, IdleTimeFollowsItsUnitAndRange)
{
    // This value is driver-wide and read from the service key, so it has to be written before the
    // install and the plug.
    sim::registry::SetDword(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\sorvusbser",
                            u"VTDriverSelectiveSuspendIdleTime", GetParam().value);
    auto installs = DefaultSerialInstalls();
    installs.resize(2);
    Install(installs);
    Plug();
    const PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    EXPECT_EQ(port.IdleTime, GetParam().time);
    EXPECT_EQ(port.IdleTimeUnit, GetParam().unit);
}

// Bit 0x40000000 selects unit 1 and is not part of the time: 100 is raised to 200 there, and
// 200000 is cut to 120000. Without the bit the limits are 3 and 120, so 1 becomes 3 and 500
// becomes 120. Zero stays zero and is not raised to the minimum, and the top bit of 0x80000000 | 5
// is dropped.
INSTANTIATE_TEST_SUITE_P(Cases, SerialIdleTimeTest,
                         ::testing::Values(IdleCase{0x40000000 | 100, 200, 1}, IdleCase{1, 3, 0},
                                           IdleCase{0x80000000 | 5, 5, 0}, IdleCase{0, 0, 0},
                                           IdleCase{500, 120, 0}, IdleCase{0x40000000 | 200000, 120000, 1}));

// ----- Device type

struct TypeCase
{
    std::u16string className;
    ULONG type;
};

class SerialDeviceTypeTest : public SerialPortTest, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(SerialDeviceTypeTest, TypeFollowsTheSetupClassExactly)
{
    auto installs = DefaultSerialInstalls();
    installs[1].className = GetParam().className;
    installs.resize(2);
    Install(installs);
    Plug();
    const PortDeviceExtension& port = *SerPortExtension(PortDevice(u"COM4"));
    EXPECT_EQ(port.DeviceType, GetParam().type);
    // The port device and the FDO below it must agree on the type, so both are checked.
    EXPECT_EQ(port.CurrentFdo->DeviceType, GetParam().type);
    // An interface is registered only for the two known classes. A port of unknown type has no
    // link name, so code that uses it must expect a null buffer.
    EXPECT_EQ(port.InterfaceLinkName.Buffer != nullptr, GetParam().type != FILE_DEVICE_UNKNOWN);
}

// Ports gives 27 and Modem gives 43. The comparison is exact: a lower-case ports or a longer
// PortsX falls through to 34, which is FILE_DEVICE_UNKNOWN, just as an unrelated class does.
INSTANTIATE_TEST_SUITE_P(Classes, SerialDeviceTypeTest,
                         ::testing::Values(TypeCase{u"Ports", 27}, TypeCase{u"Modem", 43}, TypeCase{u"ports", 34},
                                           TypeCase{u"PortsX", 34}, TypeCase{u"Net", 34}));

// ----- Port kinds and malformed descriptors

struct KindCase
{
    // The shape and the interrupt flag are what the device presents. The kind is looked at only
    // when started is true, because otherwise there is no port left to ask.
    sim::modem::FunctionShape shape;
    bool interrupt;
    UCHAR kind;
    bool started;
};

class SerialPortKindTest : public SerialPortTest, public ::testing::WithParamInterface<KindCase>
{
};

TEST_P(SerialPortKindTest, KindFollowsThePipes)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    // Entry 2 is erased, so the diagnostics function keeps index 1 and the next lines still change
    // the right one. The installs are cut to two to match.
    profile.functions.erase(profile.functions.begin() + 2); // the NMEA port, out of the way
    profile.functions[1].shape = GetParam().shape;
    profile.functions[1].interruptEndpoint = GetParam().interrupt;
    auto installs = DefaultSerialInstalls();
    installs.resize(2);
    Install(installs);
    Plug(profile);
    const auto names = ComNames();
    // Presence in the name list is compared with the expectation as a whole, so one line covers
    // both the ports that start and the one that must not.
    EXPECT_EQ(std::find(names.begin(), names.end(), u"COM4") != names.end(), GetParam().started);
    PDEVICE_OBJECT device = PortDevice(u"COM4");
    if (!GetParam().started)
    {
        // A port whose START failed is removed with its stack.
        EXPECT_EQ(device, nullptr);
        return;
    }
    ASSERT_NE(device, nullptr);
    const PortDeviceExtension& port = *SerPortExtension(device);
    EXPECT_EQ(port.PortKind, GetParam().kind);
    EXPECT_EQ(port.State & kSerStateWorking, kSerStateWorking);
}

// The same vendor function is bulk-only without an interrupt endpoint and CDC with one. No
// endpoints at all is still a valid port, whereas a bulk IN pipe without its OUT partner is
// unusable and fails the start.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SerialPortKindTest,
    ::testing::Values(KindCase{sim::modem::FunctionShape::Vendor, false, SerPortBulkOnly, true},
                      KindCase{sim::modem::FunctionShape::Vendor, true, SerPortCdc, true},
                      KindCase{sim::modem::FunctionShape::NoEndpoints, false, SerPortNoPipes, true},
                      KindCase{sim::modem::FunctionShape::BulkInOnly, false, SerPortUnusable, false},
                      KindCase{sim::modem::FunctionShape::CdcDataAlternate, true, SerPortCdc, true}));

struct MalformedCase
{
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing and
    // convert to one.
    void (*apply)(sim::modem::Profile&);
};

class SerialMalformedTest : public SerialPortTest, public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(SerialMalformedTest, StartFailsCleanly)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    // The fault goes into the profile before the plug, so the device shows the bad descriptor from
    // its first answer.
    GetParam().apply(profile);
    auto installs = DefaultSerialInstalls();
    installs.resize(1);
    Install(installs);
    Plug(profile);
    EXPECT_TRUE(ComNames().empty()) << GetParam().what;
    PDEVICE_OBJECT device = PortDevice(u"COM3");
    // Both outcomes are accepted: the port device may be gone, or it may still exist without being
    // in the working state. What must hold is that no COM name was published.
    if (device != nullptr)
    {
        EXPECT_EQ(SerPortExtension(device)->State & kSerStateWorking, 0) << GetParam().what;
    }
}

// A device descriptor has type 1 and a length of 18 bytes, so type 2 and length 0 are both
// malformed. A packet size of 7 is below 8, the smallest that USB allows for endpoint 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, SerialMalformedTest,
    ::testing::Values(
        MalformedCase{"device descriptor type", [](sim::modem::Profile& p) { p.faults.deviceType = 2; }},
        MalformedCase{"device descriptor length", [](sim::modem::Profile& p) { p.faults.deviceLength = 0; }},
        MalformedCase{"max packet size 7", [](sim::modem::Profile& p) { p.faults.maxPacketSize0 = 7; }}));

TEST_F(SerialPortTest, MoreThanEightPipesFailTheStart)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    sim::modem::FunctionSpec& diag = profile.functions[1];
    diag.shape = sim::modem::FunctionShape::Custom;
    sim::modem::InterfaceSpec wide;
    wide.number = 2;
    // Five IN endpoints, 0x8A to 0x8E, and four OUT endpoints, 0x0A to 0x0D, make nine pipes, one
    // more than the limit of eight. Bit 7 of the address marks the IN direction.
    for (uint8_t i = 0; i < 5; ++i)
        wide.endpoints.push_back({uint8_t(0x8A + i), sim::modem::EndpointKind::Bulk, 512, 0});
    for (uint8_t i = 0; i < 4; ++i)
        wide.endpoints.push_back({uint8_t(0x0A + i), sim::modem::EndpointKind::Bulk, 512, 0});
    diag.custom = {wide};
    auto installs = DefaultSerialInstalls();
    installs[1].driverKey = {DwordValue(u"VTDriverDebugMask", 0xFFFFFFFF)};
    installs.resize(2);
    Install(installs);
    // The session has to be open before the plug, since the message is written while the port
    // starts. The debug mask put into the driver key above lets the port's messages through.
    sim::trace::Session session(kVtTraceUsb, TRACE_LEVEL_MAXIMUM);
    Plug(profile);
    EXPECT_TRUE(sim::trace::Contains("configuration failed: 0xC000009A")) << "STATUS_INSUFFICIENT_RESOURCES";
    EXPECT_EQ(PortDevice(u"COM4"), nullptr);
    // The failure stays with the one function: the other port of the same device starts normally.
    EXPECT_NE(PortDevice(u"COM3"), nullptr);
}

TEST_F(SerialPortTest, InterfaceNumbersBeyondTheTableFailTheStart)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    // The device's interface number and the install entry below are both set to 17, so the stack
    // is still built for this function and its start gets as far as the table check.
    profile.functions[1].firstInterface = 17;
    auto installs = DefaultSerialInstalls();
    installs[1].interfaceNumber = 17;
    installs[1].driverKey = {DwordValue(u"VTDriverDebugMask", 0xFFFFFFFF)};
    installs.resize(2);
    Install(installs);
    sim::trace::Session session(kVtTraceUsb, TRACE_LEVEL_MAXIMUM);
    Plug(profile);
    EXPECT_TRUE(sim::trace::Contains("interface 17 is beyond the table"));
    EXPECT_EQ(PortDevice(u"COM4"), nullptr);
    EXPECT_NE(PortDevice(u"COM3"), nullptr);
}

TEST_F(SerialPortTest, TruncatedFunctionalDescriptorsAreNotRead)
{
    sim::modem::Profile profile = sim::modem::BuiltInProfile();
    profile.faults.mdlmDetailLength = 5; // too short for the two detail bytes
    auto installs = DefaultSerialInstalls();
    installs.resize(1);
    Install(installs);
    Plug(profile);
    PDEVICE_OBJECT device = PortDevice(u"COM3");
    ASSERT_NE(device, nullptr);
    // With a complete descriptor this field is 1, as the first test of the suite shows. The short
    // one is skipped: the port still starts, but without the capability.
    EXPECT_EQ(SerPortExtension(device)->VendorFeatureCapability, 0);
}

// ----- Diagnostics peer record

TEST_F(SerialPortTest, DiagnosticsPortLeavesItsPeerRecordInTheFilter)
{
    auto installs = DefaultSerialInstalls();
    // The name contains the word that makes this a diagnostics port. Entry 1 takes over COM5 here,
    // so entry 2 has to move on to COM6 to avoid a name clash.
    installs[1].friendlyName = u"Modem Diagnostics Port (COM5)";
    installs[1].portName = u"COM5";
    installs[2].portName = u"COM6";
    Install(installs);
    Plug();
    PDEVICE_OBJECT device = PortDevice(u"COM5");
    ASSERT_NE(device, nullptr);
    // What the network driver reads back for user programs: the filter's stored bytes.
    std::vector<UCHAR> answer(4096);
    ULONG_PTR information = 0;
    // No input is sent and the whole vector is offered for output, so information gives the size
    // of the stored record.
    NTSTATUS status = USBCFG_SendLowerIoctl(SerPortExtension(device)->LowerDevice, IOCTL_VTDEV_GET_PEER_INFO,
                                            answer.data(), 0, ULONG(answer.size()), &information, nullptr);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Five header bytes, 60 bytes of name and 4 of port name make 69. The name has 29 characters,
    // so 58 bytes, plus 2 for its terminator.
    ASSERT_EQ(information, 69u);
    // After the leading 1 come two 16-bit lengths, low byte first: 60 for the friendly name with
    // its terminator, and 4 for the port name.
    std::vector<UCHAR> expected = {1, 60, 0, 4, 0};
    for (char16_t c : std::u16string(u"Modem Diagnostics Port (COM5)"))
    {
        // The friendly name is stored as UTF-16 with the low byte first, while the port name after
        // it is plain single-byte text without a terminator.
        expected.push_back(UCHAR(c));
        expected.push_back(UCHAR(c >> 8));
    }
    expected.insert(expected.end(), {0, 0, 'C', 'O', 'M', '5'});
    answer.resize(information);
    EXPECT_EQ(answer, expected);
}

struct PeerCase
{
    std::u16string className;
    // Empty means that the device has no friendly name at all, which is not the same as having an
    // empty one.
    std::optional<std::u16string> friendlyName;
    bool stored;
};

class SerialPeerTest : public SerialPortTest, public ::testing::WithParamInterface<PeerCase>
{
};

TEST_P(SerialPeerTest, OnlyADiagnosticsPortOfThePortsClassSendsIt)
{
    auto installs = DefaultSerialInstalls();
    installs[1].className = GetParam().className;
    installs[1].friendlyName = GetParam().friendlyName;
    installs.resize(2);
    Install(installs);
    Plug();
    PDEVICE_OBJECT device = PortDevice(u"COM4");
    ASSERT_NE(device, nullptr);
    std::vector<UCHAR> answer(4096);
    ULONG_PTR information = 0;
    // The status is not checked, because the test asks only whether a record is there: information
    // stays 0 when the port sent none.
    USBCFG_SendLowerIoctl(SerPortExtension(device)->LowerDevice, IOCTL_VTDEV_GET_PEER_INFO, answer.data(), 0,
                          ULONG(answer.size()), &information, nullptr);
    EXPECT_EQ(information != 0, GetParam().stored);
}

// Both conditions are needed: the Modem row has the right word but the wrong class, and the first
// row has the right class but a lower-case word, which does not count.
INSTANTIATE_TEST_SUITE_P(
    Names, SerialPeerTest,
    ::testing::Values(PeerCase{u"Ports", u"Sorv diagnostics port", false}, PeerCase{u"Modem", u"Diagnostics", false},
                      PeerCase{u"Ports", u"Sorv Diagnostics", true},
                      // No friendly name: the description (the interface's name) is used.
                      PeerCase{u"Ports", std::nullopt, true},
                      PeerCase{u"Ports", std::u16string(511, u'D'), false}));

} // namespace

namespace
{

TEST_F(SerialPortTest, ComNumberListKeepsEachNumberOnce)
{
    Install();
    Plug();
    // Plugging in has already put 3, 4 and 5 on the list. The whole array is cleared so that the
    // first name added below starts a new list with the prefix.
    RtlZeroMemory(g_Ser.ComNumbers, sizeof(g_Ser.ComNumbers));
    for (const char* name : {"COM1", "COM12", "COM2", "CO", "COM123456"})
        SERNAME_AddComNumberToList(name);
    EXPECT_STREQ(g_Ser.ComNumbers, "COM1,12,123");
}

TEST_F(SerialPortTest, LongPortNamesAreComparedWhole)
{
    UNICODE_STRING a, b, c;
    // The two different names are both ten characters long and differ only in the last one, so a
    // comparison that stopped early would call them equal.
    RtlInitUnicodeString(&a, reinterpret_cast<PCWSTR>(u"MODEMPORT1"));
    RtlInitUnicodeString(&b, reinterpret_cast<PCWSTR>(u"MODEMPORT1"));
    RtlInitUnicodeString(&c, reinterpret_cast<PCWSTR>(u"MODEMPORT2"));
    EXPECT_TRUE(SERNAME_ComparePortNames(&a, &b));
    EXPECT_FALSE(SERNAME_ComparePortNames(&a, &c));
    // Two stacks with one long name: the second is refused like a short name's.
    auto installs = DefaultSerialInstalls();
    installs[1].portName = u"MODEMPORT1";
    installs[2].portName = u"MODEMPORT1";
    Install(installs);
    Plug();
    // COM3 and one of the two stacks named MODEMPORT1 remain.
    EXPECT_EQ(PortCount(), 2u);
}

TEST_F(SerialPortTest, DestructionWaitsForEveryHolderOfTheRemoveLock)
{
    Install();
    sim::usb::Port usb = Plug();
    PDEVICE_OBJECT device = PortDevice(u"COM5");
    ASSERT_NE(device, nullptr);
    PortDeviceExtension* port = SerPortExtension(device);
    // A holder the removal does not know about, as an armed request timer is.
    static int holder;
    // The address of the variable serves as the tag of this hold, and the release below has to
    // pass the same one. Being static, it can be used in the lambda without a capture.
    ASSERT_EQ(IoAcquireRemoveLock(port->RemoveLockPointer, &holder), STATUS_SUCCESS);
    constexpr LONGLONG kHold = 3 * sim::clock::kSecond;
    // The release has to come from another thread, because Unplug on this one does not return
    // until the lock is free. The port pointer stays valid in the lambda because the hold itself
    // keeps the port from being freed.
    sim::test::Thread releaser([port] {
        LARGE_INTEGER wait;
        // A negative value is a relative time in units of 100 ns, here three seconds of machine
        // time.
        wait.QuadPart = -kHold;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        IoReleaseRemoveLock(port->RemoveLockPointer, &holder);
    });
    const LONGLONG start = sim::clock::SinceBoot();
    bus_->Unplug(usb);
    // If removal had not waited for the hold, Unplug would have returned early and the elapsed
    // time would be well below three seconds.
    EXPECT_GE(sim::clock::SinceBoot() - start, kHold) << "the port was freed while held";
    releaser.Join();
    EXPECT_EQ(PortCount(), 0u);
}

} // namespace
