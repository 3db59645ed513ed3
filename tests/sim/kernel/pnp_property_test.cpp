// Device properties and device keys: each property IoGetDeviceProperty returns (with its length,
// terminator included, and STATUS_BUFFER_TOO_SMALL for a short buffer), properties that are absent,
// requests for devices that are not PDOs, the Enum tree and driver key behind them, and
// IoOpenDeviceRegistryKey for the hardware and driver keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pnp_fixture.h"

namespace
{

using namespace pnptest;

// Upper case, unlike the interface class GUID in the link names; the tests compare it as text.
constexpr const char16_t* kClassGuidText = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";

class PnpPropertyTest : public PnpTest
{
  protected:
    // Plugs one device before each test. As the first of its class it takes driver key 0000, which
    // several tests expect, and its friendly name is an addition that a plain RootTestDevice
    // lacks.
    PnpPropertyTest()
    {
        sim::pnp::RegisterDriverImage(u"pnptest", TestDriverEntry);
        sim::pnp::DeviceDescription description = RootTestDevice();
        description.compatibleIds = {u"PNPTEST_COMPAT"};
        description.install->friendlyName = u"Friendly test port";
        node_ = sim::pnp::PlugRootDevice(description);
        pdo_ = sim::pnp::Pdo(node_);
    }

    // The property's bytes, asked for first with no buffer (to learn the size) and then exactly.
    std::vector<UCHAR> Property(DEVICE_REGISTRY_PROPERTY property, NTSTATUS* status = nullptr)
    {
        ULONG needed = 0;
        NTSTATUS first = IoGetDeviceProperty(pdo_, property, 0, nullptr, &needed);
        // This is the status of the sizing call, so a property that exists reports
        // STATUS_BUFFER_TOO_SMALL here, not STATUS_SUCCESS.
        if (status)
            *status = first;
        // Any other status means there is no size to go on. The empty result cannot be mistaken
        // for a string value, which has at least its terminator.
        if (first != STATUS_BUFFER_TOO_SMALL)
            return {};
        std::vector<UCHAR> bytes(needed);
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(pdo_, property, needed, bytes.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, needed);
        return bytes;
    }

    sim::pnp::Node node_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

std::vector<UCHAR> Bytes(const std::u16string& text)
{
    // The zero fill supplies the terminator, as only the characters are copied over it: "ROOT"
    // becomes 8 bytes of text and 2 of zero, 10 in all.
    std::vector<UCHAR> bytes((text.size() + 1) * sizeof(WCHAR), 0);
    memcpy(bytes.data(), text.c_str(), text.size() * sizeof(WCHAR));
    return bytes;
}

std::vector<UCHAR> MultiBytes(const std::vector<std::u16string>& strings)
{
    std::vector<UCHAR> bytes;
    for (const auto& s : strings)
    {
        std::vector<UCHAR> one = Bytes(s);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // Each string already has its own terminator; these two bytes are the empty string that closes
    // the list. {"PNPTEST_COMPAT"} takes (14 + 1) * 2 + 2 = 32 bytes.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

struct PropertyCase
{
    const char* name;
    DEVICE_REGISTRY_PROPERTY property;
    std::vector<UCHAR> expected; // empty: the PDO's name, known only at run time
};

class PnpPropertyTableTest : public PnpPropertyTest, public ::testing::WithParamInterface<PropertyCase>
{
};

TEST_P(PnpPropertyTableTest, ReturnsTheValueWithItsTerminatorAndRefusesAShortBuffer)
{
    const PropertyCase& c = GetParam();
    // The cases are built before any device exists, so the PDO's name is looked up here. An empty
    // expected value serves as the mark for it.
    std::vector<UCHAR> expected = c.expected.empty() ? Bytes(sim::io::DeviceName(pdo_)) : c.expected;
    NTSTATUS status;
    EXPECT_EQ(Property(c.property, &status), expected);
    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);

    // One byte short: nothing copied, and the size it needs.
    std::vector<UCHAR> buffer(expected.size() - 1, 0xAA);
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo_, c.property, (ULONG)buffer.size(), buffer.data(), &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(buffer, std::vector<UCHAR>(expected.size() - 1, 0xAA));
}

INSTANTIATE_TEST_SUITE_P(
    Properties, PnpPropertyTableTest,
    ::testing::Values(
        PropertyCase{"FriendlyName", DevicePropertyFriendlyName, Bytes(u"Friendly test port")},
        PropertyCase{"DeviceDescription", DevicePropertyDeviceDescription, Bytes(u"Test device")},
        PropertyCase{"DriverKeyName", DevicePropertyDriverKeyName,
                     Bytes(std::u16string(kClassGuidText) + u"\\0000")},
        PropertyCase{"HardwareID", DevicePropertyHardwareID,
                     MultiBytes({u"ROOT\\PNPTEST", u"PNPTEST_GENERIC"})},
        PropertyCase{"CompatibleIDs", DevicePropertyCompatibleIDs, MultiBytes({u"PNPTEST_COMPAT"})},
        PropertyCase{"ClassName", DevicePropertyClassName, Bytes(u"Ports")},
        PropertyCase{"ClassGuid", DevicePropertyClassGuid, Bytes(kClassGuidText)},
        PropertyCase{"LocationInformation", DevicePropertyLocationInformation, Bytes(u"Root slot 1")},
        PropertyCase{"Manufacturer", DevicePropertyManufacturer, Bytes(u"Test maker")},
        PropertyCase{"EnumeratorName", DevicePropertyEnumeratorName, Bytes(u"ROOT")},
        PropertyCase{"PhysicalDeviceObjectName", DevicePropertyPhysicalDeviceObjectName, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpPropertyTest, AnAbsentFriendlyNameIsNotFoundAndTheDescriptionStillIs)
{
    sim::pnp::Node plain = sim::pnp::PlugRootDevice(RootTestDevice(u"PLAIN"));
    // Starts nonzero so the check below proves that a failed call sets the length to 0.
    ULONG length = 123;
    WCHAR buffer[64];
    EXPECT_EQ(IoGetDeviceProperty(sim::pnp::Pdo(plain), DevicePropertyFriendlyName, sizeof(buffer), buffer,
                                  &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(IoGetDeviceProperty(sim::pnp::Pdo(plain), DevicePropertyDeviceDescription, sizeof(buffer),
                                  buffer, &length),
              STATUS_SUCCESS);
    // Reads up to the first null, so it also relies on the terminator being part of the returned
    // value.
    EXPECT_EQ(std::u16string(buffer), u"Test device");
}

TEST_F(PnpPropertyTest, OnlyAPdoHasProperties)
{
    // The function device stands on the PDO's stack, yet the call does not look down to the PDO
    // for it; it refuses any device that is not a PDO itself.
    PDEVICE_OBJECT fdo = DeviceOf(node_, u"pnptest");
    ASSERT_NE(fdo, nullptr);
    ULONG length = 0;
    WCHAR buffer[64];
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyFriendlyName, sizeof(buffer), buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(key, nullptr);
}

TEST_F(PnpPropertyTest, TheEnumKeyHoldsWhatThePropertiesReturnAndChangesShowThrough)
{
    std::u16string key = sim::pnp::EnumKeyPath(node_);
    EXPECT_EQ(key, std::u16string(sim::registry::kEnum) + u"\\ROOT\\PNPTEST\\0000");
    EXPECT_EQ(sim::registry::GetString(key, u"Driver"), std::u16string(kClassGuidText) + u"\\0000");
    EXPECT_EQ(sim::registry::GetString(key, u"Service"), u"pnptest");
    EXPECT_EQ(sim::registry::GetString(key, u"FriendlyName"), u"Friendly test port");
    EXPECT_EQ(sim::registry::GetString(key, u"DeviceDesc"), u"Test device");
    EXPECT_TRUE(sim::registry::KeyExists(key + u"\\Device Parameters"));
    EXPECT_EQ(sim::pnp::DriverKeyPath(node_),
              std::u16string(sim::registry::kControl) + u"\\Class\\" + kClassGuidText + u"\\0000");
    EXPECT_TRUE(sim::registry::KeyExists(sim::pnp::DriverKeyPath(node_)));

    // Written straight to the registry, past the PnP manager. The property must follow, so it is
    // read from the key at each call and not from a copy made at the plug.
    sim::registry::SetString(key, u"FriendlyName", u"Renamed");
    EXPECT_EQ(Property(DevicePropertyFriendlyName), Bytes(u"Renamed"));
}

TEST_F(PnpPropertyTest, DevicesOfOneClassGetTheirOwnDriverKeysAndAReturningDeviceKeepsItsOwn)
{
    // The fixture's device holds 0000 of this class, so the next one gets 0001.
    sim::pnp::Node second = sim::pnp::PlugRootDevice(RootTestDevice(u"SECOND"));
    EXPECT_EQ(sim::registry::GetString(sim::pnp::EnumKeyPath(second), u"Driver"),
              std::u16string(kClassGuidText) + u"\\0001");
    sim::pnp::UnplugRootDevice(second);
    sim::pnp::Node again = sim::pnp::PlugRootDevice(RootTestDevice(u"SECOND"));
    // A different node shows that the device was enumerated anew. Its driver key number can then
    // only come from the Enum key, which outlives the unplug.
    ASSERT_NE(again, second);
    EXPECT_EQ(sim::registry::GetString(sim::pnp::EnumKeyPath(again), u"Driver"),
              std::u16string(kClassGuidText) + u"\\0001");
}

TEST_F(PnpPropertyTest, CapabilityPropertiesAndTheInstallState)
{
    ULONG value = 0, length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo_, DevicePropertyAddress, sizeof(value), &value, &length),
              STATUS_OBJECT_NAME_NOT_FOUND); // the root bus gives no address
    EXPECT_EQ(IoGetDeviceProperty(pdo_, DevicePropertyInstallState, sizeof(value), &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(value, (ULONG)InstallStateInstalled);
    EXPECT_EQ(IoGetDeviceProperty(pdo_, DevicePropertyRemovalPolicy, sizeof(value), &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(value, (ULONG)RemovalPolicyExpectSurpriseRemoval);
    // A value outside the enumeration is an error in the second argument, unlike a known property
    // the device lacks, which gives STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(IoGetDeviceProperty(pdo_, (DEVICE_REGISTRY_PROPERTY)0x99, sizeof(value), &value, &length),
              STATUS_INVALID_PARAMETER_2);
}

// The two device keys: a value written through the handle is in the registry, and the reverse.
TEST_F(PnpPropertyTest, DriverAndHardwareKeysRoundTrip)
{
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"VTDeviceStamp");
    ULONG stamp = 0x1234;
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &stamp, sizeof(stamp)), STATUS_SUCCESS);
    // Closed before the variable is used again for the hardware key, or the first handle would be
    // lost.
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(sim::registry::GetDword(sim::pnp::DriverKeyPath(node_), u"VTDeviceStamp"), 0x1234u);

    sim::registry::SetString(sim::pnp::HardwareKeyPath(node_), u"PortName", u"COM7");
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING portName = RTL_CONSTANT_STRING(u"PortName");
    // Holds the fixed header and the data together: 12 bytes before Data, then "COM7" with its
    // terminator in 10.
    UCHAR buffer[128];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &portName, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, (ULONG)REG_SZ);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Data)), u"COM7");
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // The two flags name different keys, so a call must choose one of them.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
}

TEST_F(PnpPropertyTest, ADeviceWithoutAnInstallHasAHardwareKeyButNoDriverKey)
{
    sim::pnp::DeviceDescription bare = RootTestDevice(u"BARE");
    // The driver key comes with an install, while the hardware key belongs to the device's own
    // Enum entry. A device that fails to start can therefore still have its hardware key opened.
    bare.install.reset();
    sim::pnp::Node node = sim::pnp::PlugRootDevice(bare);
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(sim::pnp::Pdo(node), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(IoOpenDeviceRegistryKey(sim::pnp::Pdo(node), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_SUCCESS);
    ZwClose(key);
    ULONG length = 0;
    WCHAR buffer[8];
    EXPECT_EQ(IoGetDeviceProperty(sim::pnp::Pdo(node), DevicePropertyDriverKeyName, sizeof(buffer), buffer,
                                  &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpPropertyTest, PropertiesArePassiveLevelOnly)
{
    sim::verifier::Recorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG length = 0;
    WCHAR buffer[64];
    // The result is ignored: the test is about the violation the recorder collects. The old IRQL
    // is restored before the check, so the assertion runs at the level the test began at.
    IoGetDeviceProperty(pdo_, DevicePropertyClassName, sizeof(buffer), buffer, &length);
    KeLowerIrql(old);
    EXPECT_TRUE(recorder.Saw(sim::verifier::Rule::IrqlPagedAtDispatch));
}

} // namespace
