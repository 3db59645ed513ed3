// The filter on a modem plugged into the machine's USB bus: the composite parent reads the
// configuration descriptor through it, so mux interfaces become functions, and the functions'
// private requests reach it down the composite device's stack.
#include <gtest/gtest.h>
#include <wdm.h>

#include <memory>

#include "filter/flt.h"
#include "sim/kernel/iouser.h"
#include "sim/kernel/registry.h"
#include "sim/machine/machine.h"
#include "sim/modem/profile.h"
#include "sim/usb/usbbus.h"
#include "tests/filter/flt_fixture.h"
#include "vtioctl.h"
#include "vtrecords.h"

namespace flttest
{
namespace
{

using sim::pnp::Node;

// {36FC9E60-C465-11CF-8056-444553540000}
DEFINE_GUID(kUsbDeviceClass, 0x36fc9e60, 0xc465, 0x11cf, 0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);

// Runs the filter below the real composite driver of the simulated machine, so requests take the
// whole way from a function's device down to the filter. A test plugs the modem first and then
// picks functions by the interface tag in their instance path.
class UsbModemTest : public ::testing::Test
{
  protected:
    UsbModemTest()
        : machine_(std::make_unique<sim::Machine>()),
          bus_(machine_->AddBus(std::make_unique<sim::usb::UsbBus>()))
    {
        // Registered under the same service name that PlugModem lists as a lower filter; that name
        // ties the installation to this entry point.
        machine_->RegisterDriver(kFilterService, FLT_DriverEntry);
    }

    // Plugs the built-in modem with the filter below its composite driver.
    Node PlugModem(const ModemSettings& settings)
    {
        sim::pnp::DriverInstall install;
        install.service = std::u16string(sim::usb::kCompositeService);
        install.lowerFilters = {kFilterService};
        install.classGuid = kUsbDeviceClass;
        install.className = u"USB";
        install.driverKeyValues = DriverKeyValues(settings);
        // The installation, with the settings among its driver key values, has to be known before
        // the plug, as the arriving device is matched against it.
        machine_->InstallDriver(u"USB\\VID_5E0A&PID_0410", install);
        port_ = bus_.Plug(sim::modem::BuiltInProfile());
        return bus_.DeviceNode(port_);
    }

    // The composite's function whose instance path names the interface ("&MI_80").
    static Node Function(Node device, const std::u16string& interfaceTag)
    {
        // The first child whose path contains the tag is taken. Without a match the result is
        // null, which callers have to check before using the node.
        for (Node child : sim::pnp::Children(device))
            if (sim::pnp::InstancePath(child).find(interfaceTag) != std::u16string::npos)
                return child;
        return nullptr;
    }
    static std::vector<std::u16string> FunctionTags(Node device)
    {
        std::vector<std::u16string> tags;
        for (Node child : sim::pnp::Children(device))
        {
            std::u16string path = sim::pnp::InstancePath(child);
            size_t at = path.find(u"&MI_");
            // Skips the ampersand and keeps five characters: "&MI_80" gives "MI_80". Children
            // without a tag are left out.
            if (at != std::u16string::npos)
                tags.push_back(path.substr(at + 1, 5));
        }
        // Sorted so that the comparisons do not depend on the order in which the children are
        // listed.
        std::sort(tags.begin(), tags.end());
        return tags;
    }

    // Declared before bus_ because members are initialised in this order and bus_ refers to the
    // bus that was handed over to the machine.
    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus& bus_;
    sim::usb::Port port_ = 0;
};

TEST_F(UsbModemTest, MuxInterfacesBecomeFunctionsOfTheComposite)
{
    Node device = PlugModem({.muxEnable = 1, .startIf = 4, .numIf = 1, .numMuxIf = 3});
    ASSERT_NE(device, nullptr);
    // The three added interfaces appear as MI_80 to MI_82. MI_01 is absent with and without the
    // settings, so that gap is not the filter's doing.
    EXPECT_EQ(FunctionTags(device), (std::vector<std::u16string>{u"MI_00", u"MI_02", u"MI_03", u"MI_04",
                                                                 u"MI_80", u"MI_81", u"MI_82"}));
}

TEST_F(UsbModemTest, WithoutSettingsTheDeviceKeepsItsOwnFunctions)
{
    Node device = PlugModem({});
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(FunctionTags(device), (std::vector<std::u16string>{u"MI_00", u"MI_02", u"MI_03", u"MI_04"}));
}

TEST_F(UsbModemTest, FunctionsAskTheFilterForMuxInformation)
{
    Node device = PlugModem({.muxEnable = 1, .startIf = 4, .numIf = 1, .numMuxIf = 3});
    ASSERT_NE(device, nullptr);
    struct Case
    {
        const char16_t* function;
        UCHAR number;
        NTSTATUS status;
        UCHAR base;
    };
    ULONG64 key = 0;
    // MI_00 is a real function of the modem, but its interface is not part of the mux, so its
    // request is refused.
    for (Case test : {Case{u"&MI_04", 4, STATUS_SUCCESS, 4}, Case{u"&MI_81", 0x81, STATUS_SUCCESS, 4},
                      Case{u"&MI_00", 0, STATUS_UNSUCCESSFUL, 0}})
    {
        Node function = Function(device, test.function);
        ASSERT_NE(function, nullptr);
        MuxInterfaceInfo info{};
        info.InterfaceNumber = test.number;
        // Sent to the function's own physical device. The filter is not in that stack, so the
        // answer shows that the composite driver passed the request down.
        IoctlResult result = Ioctl(sim::pnp::Pdo(function), IOCTL_VTDEV_GET_MUX_INFO, &info, 1, sizeof(info));
        EXPECT_EQ(result.status, test.status);
        if (test.status != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(info.BaseInterface, test.base);
        EXPECT_EQ(info.MuxFlag, 1u);
        // The first successful answer sets the key and the later ones are compared with it. The
        // final check for a nonzero key also fails if no request succeeded.
        if (key == 0)
            key = info.DeviceKey;
        EXPECT_EQ(info.DeviceKey, key); // one key for every function of the modem
    }
    EXPECT_NE(key, 0u);
}

TEST_F(UsbModemTest, CompositeDeviceGetsAFriendlyNameItsFunctionsRead)
{
    Node device = PlugModem({});
    ASSERT_NE(device, nullptr);
    std::optional<std::u16string> written =
        sim::registry::GetString(sim::pnp::EnumKeyPath(device), u"FriendlyName");
    ASSERT_TRUE(written.has_value());
    std::u16string driverKey = sim::pnp::DriverKeyPath(device);
    std::optional<std::u16string> description =
        sim::registry::GetString(sim::pnp::EnumKeyPath(device), u"DeviceDesc");
    ASSERT_TRUE(description.has_value());
    // The expected name is built from the registry's own description and driver key, so it holds
    // whatever number the installation was given.
    EXPECT_EQ(*written, *description + u" (" + driverKey.substr(driverKey.rfind(u'\\') + 1) + u")");
    std::vector<UCHAR> buffer(1024);
    Node function = Function(device, u"&MI_02");
    ASSERT_NE(function, nullptr);
    IoctlResult result = Ioctl(sim::pnp::Pdo(function), IOCTL_VTDEV_GET_PARENT_NAME, buffer.data(), 0, 1024);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // The answer's length is in bytes, two for each character.
    EXPECT_EQ(std::u16string((const char16_t*)buffer.data(), result.information / 2), *written);
}

TEST_F(UsbModemTest, ControlDeviceCreatedThroughAFunctionGoesWithTheModem)
{
    Node device = PlugModem({});
    ASSERT_NE(device, nullptr);
    Node function = Function(device, u"&MI_04");
    ASSERT_NE(function, nullptr);
    std::u16string name = u"\\Device\\sorvusbctl_1", link = u"\\DosDevices\\Global\\sorvusbctl_1";
    // A counted string holds only a pointer to its characters, so the names have to outlive the
    // request.
    UNICODE_STRING deviceName = Counted(name), linkName = Counted(link);
    ControlDispatchTable table = TableOne();
    ControlDeviceRequest request{};
    request.DeviceName = &deviceName;
    request.LinkName = &linkName;
    request.DispatchTable = &table;
    IoctlResult result = Ioctl(sim::pnp::Pdo(function), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, &request, 64, 64);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);

    // The link in the global namespace is what a user process opens as \\.\sorvusbctl_1; the open
    // proves that both the device and its link exist.
    sim::user::Process admin(sim::se::AdministratorToken(), "admin");
    HANDLE handle = nullptr;
    EXPECT_EQ(admin.CreateFile(u"\\\\.\\sorvusbctl_1", GENERIC_READ, 0, sim::user::Disposition::OpenExisting,
                               &handle),
              STATUS_SUCCESS);
    // Closed before the unplug, so no open handle can keep the control device alive.
    EXPECT_EQ(admin.CloseHandle(handle), STATUS_SUCCESS);
    bus_.Unplug(port_);
    // No delete request was sent: the removal of the modem alone has to take the named device
    // away.
    EXPECT_FALSE(sim::io::LookupKind(name).has_value());
}

} // namespace
} // namespace flttest
