// Device interfaces: the symbolic link name IoRegisterDeviceInterface returns, enabling and
// disabling it (the link reaches the PDO's stack only while enabled), listing them, the errors,
// and the interfaces a removal disables; then a handle kept open while its device goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pnp_fixture.h"

namespace
{

using namespace pnptest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text is the instance path ROOT\PNPTEST\0000 with its backslashes turned into '#', followed
// by '#' and the interface class GUID in lower case. Tests compare the whole string, so a change
// of case or separator fails them.
const std::u16string kLink = u"\\??\\ROOT#PNPTEST#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

class PnpInterfaceTest : public PnpTest
{
  protected:
    // This registers only the image; the driver loads when a test plugs a device. That leaves each
    // test room to set Behave first and have it in force from AddDevice on.
    PnpInterfaceTest() { sim::pnp::RegisterDriverImage(u"pnptest", TestDriverEntry); }

    // With flags 0 the list holds enabled interfaces only. A null pdo asks for the class across
    // all devices instead of one.
    static std::vector<std::u16string> Interfaces(PDEVICE_OBJECT pdo, ULONG flags = 0)
    {
        PWSTR list = nullptr;
        EXPECT_EQ(IoGetDeviceInterfaces(&kTestInterface, pdo, flags, &list), STATUS_SUCCESS);
        std::vector<std::u16string> names;
        // The list is a run of null-terminated strings closed by an empty one. The step uses the
        // name just copied: for kLink, 60 characters plus its terminator, so p moves 61. An empty
        // list stops before names.back() is evaluated.
        for (PWSTR p = list; p && *p; p += names.back().size() + 1)
            names.emplace_back(p);
        ExFreePool(list);
        return names;
    }

    // Where a name leads now: the device it resolves to, or nullptr.
    static PDEVICE_OBJECT Resolve(const std::u16string& name)
    {
        PDEVICE_OBJECT device = nullptr;
        std::u16string rest;
        if (!NT_SUCCESS(sim::io::LookupDevice(name, &device, &rest)))
            return nullptr;
        // A successful lookup leaves a reference on the device. It is dropped before returning, so
        // the result serves only for comparing pointers, not for holding the device.
        ObDereferenceObject(device);
        return device;
    }
};

TEST_F(PnpInterfaceTest, TheLinkNamesTheInstanceAndClassAndResolvesToThePdoWhileEnabled)
{
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    PDEVICE_OBJECT pdo = sim::pnp::Pdo(node);
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &name), STATUS_SUCCESS);
    // Length counts bytes without the terminator: 60 characters give 120, and MaximumLength is
    // then 122.
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / sizeof(WCHAR)), kLink);
    EXPECT_EQ(name.MaximumLength, name.Length + sizeof(WCHAR));
    // Registering creates no link yet: the name leads nowhere and the default list is empty. Only
    // the nonactive flag brings it up.
    EXPECT_EQ(Resolve(kLink), nullptr);
    EXPECT_THAT(Interfaces(pdo), IsEmpty());
    EXPECT_THAT(Interfaces(pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE), ElementsAre(kLink));

    EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(kLink), pdo);
    EXPECT_THAT(Interfaces(nullptr), ElementsAre(kLink));
    // Repeating a state change is reported, not ignored. STATUS_OBJECT_NAME_EXISTS is an
    // informational code that NT_SUCCESS accepts, so the exact value is compared.
    EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_OBJECT_NAME_EXISTS);

    EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(kLink), nullptr);
    EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&name);
}

TEST_F(PnpInterfaceTest, OpeningTheLinkReachesTheTopOfTheStackWithTheReferenceStringAsFileName)
{
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"port1");
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(sim::pnp::Pdo(node), &kTestInterface, &reference, &name),
              STATUS_SUCCESS);
    std::u16string link(name.Buffer, name.Length / sizeof(WCHAR));
    EXPECT_EQ(link, kLink + u"\\port1");
    ASSERT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);

    // The plug already sent PnP requests through the driver; forgetting them makes seen[0] the
    // create.
    World::Get().ClearSeen();
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::io::OpenDevice(link, GENERIC_READ, KernelMode, &file), STATUS_SUCCESS);
    std::vector<Seen> seen = World::Get().SeenRequests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].major, IRP_MJ_CREATE);
    // The link resolves to the PDO, yet the create must enter at the top of its stack, which is
    // the function driver's device here because no filters are installed.
    EXPECT_EQ(seen[0].device, DeviceOf(node, u"pnptest"));
    EXPECT_EQ(seen[0].fileName, u"\\port1");
    ObDereferenceObject(file);
    IoSetDeviceInterfaceState(&name, FALSE);
    RtlFreeUnicodeString(&name);
}

TEST_F(PnpInterfaceTest, RegistrationErrors)
{
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    UNICODE_STRING name{};
    EXPECT_EQ(IoRegisterDeviceInterface(DeviceOf(node, u"pnptest"), &kTestInterface, nullptr, &name),
              STATUS_INVALID_DEVICE_REQUEST);
    // A backslash separates the link from the file name behind it, so a reference string may not
    // contain one. The status points at the third argument.
    UNICODE_STRING bad = RTL_CONSTANT_STRING(u"a\\b");
    EXPECT_EQ(IoRegisterDeviceInterface(sim::pnp::Pdo(node), &kTestInterface, &bad, &name),
              STATUS_INVALID_PARAMETER_3);
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"\\??\\NOT#REGISTERED");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    // None of the failures above put a buffer into name, so there is nothing to free.
    EXPECT_EQ(name.Buffer, nullptr);
}

TEST_F(PnpInterfaceTest, TheRegistryRecordsTheInterfaceAndWhetherItIsLinked)
{
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(sim::pnp::Pdo(node), &kTestInterface, nullptr, &name),
              STATUS_SUCCESS);
    std::u16string key = std::u16string(sim::registry::kControl) +
                         u"\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
                         u"\\##?#ROOT#PNPTEST#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    EXPECT_EQ(sim::registry::GetString(key, u"DeviceInstance"), u"ROOT\\PNPTEST\\0000");
    IoSetDeviceInterfaceState(&name, TRUE);
    EXPECT_EQ(sim::registry::GetDword(key + u"\\#\\Control", u"Linked"), 1u);
    IoSetDeviceInterfaceState(&name, FALSE);
    EXPECT_EQ(sim::registry::GetDword(key + u"\\#\\Control", u"Linked"), 0u);
    RtlFreeUnicodeString(&name);
}

TEST_F(PnpInterfaceTest, RemovingTheDeviceDisablesWhatItsDriverLeftEnabled)
{
    Behave(u"pnptest").registerInterface = true;
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    EXPECT_EQ(Resolve(kLink), sim::pnp::Pdo(node));
    ASSERT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS); // the test driver does not disable it itself
    EXPECT_EQ(Resolve(kLink), nullptr);
    // RemoveDevice takes the drivers off but keeps the node and its PDO, so the PDO can still be
    // asked for its interfaces.
    EXPECT_THAT(Interfaces(sim::pnp::Pdo(node)), IsEmpty());
    // Started again, the driver registers the same name and enables it.
    ASSERT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(kLink), sim::pnp::Pdo(node));
}

// A handle kept open across stop, surprise removal and remove: opened through the interface (the
// PDO's name) or through the function driver's own named device.
struct HandleCase
{
    const char* name;
    // Chooses both how the driver names its device and which name the test opens.
    bool throughFdoName;
    NTSTATUS afterRemove; // what I/O on the handle gets once the device is gone
};

class PnpHandleTest : public PnpInterfaceTest, public ::testing::WithParamInterface<HandleCase>
{
  protected:
    static NTSTATUS Read(PFILE_OBJECT file)
    {
        PIRP irp = sim::io::BuildFileIrp(IRP_MJ_READ, file, nullptr, nullptr);
        // A zero length lets the read go without a buffer; only the status matters.
        IoGetNextIrpStackLocation(irp)->Parameters.Read.Length = 0;
        return sim::io::CallDriverAndWait(IoGetRelatedDeviceObject(file), irp).Status;
    }
};

TEST_P(PnpHandleTest, IoFailsAfterTheDeviceIsGoneAndCloseStillWorks)
{
    const HandleCase& c = GetParam();
    sim::verifier::Recorder recorder;
    Behave(u"pnptest").registerInterface = true;
    if (c.throughFdoName)
        Behave(u"pnptest").fdoName = u"\\Device\\PnpTest0";
    sim::pnp::Node node = sim::pnp::PlugRootDevice(RootTestDevice());
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(
        sim::io::OpenDevice(c.throughFdoName ? u"\\Device\\PnpTest0" : kLink, GENERIC_READ, UserMode, &file),
        STATUS_SUCCESS);
    EXPECT_EQ(Read(file), STATUS_SUCCESS);

    // Stop and start keep the device objects, so the handle opened before them must go on working.
    ASSERT_EQ(sim::pnp::StopDevice(node), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(Read(file), STATUS_SUCCESS);

    World::Get().ClearSeen();
    sim::pnp::UnplugRootDevice(node);
    // Both minors arrive while the handle is still open, so the remove does not wait for the
    // close.
    EXPECT_THAT(PnpSeenBy(u"pnptest"), ElementsAre("SURPRISE_REMOVAL", "REMOVE_DEVICE"));
    EXPECT_EQ(Read(file), c.afterRemove);
    // A handle on the driver's own (deleted) device keeps the driver loaded until it is closed.
    EXPECT_EQ(sim::pnp::LoadedDriver(u"pnptest") != nullptr, c.throughFdoName);

    ObDereferenceObject(file); // the close
    sim::pnp::UnloadUnusedDrivers();
    EXPECT_EQ(sim::pnp::LoadedDriver(u"pnptest"), nullptr);
    EXPECT_THAT(recorder.Violations(), IsEmpty());
}

// The open device decides the error: the PDO behind the interface gives STATUS_NO_SUCH_DEVICE, the
// function driver's deleted device STATUS_DELETE_PENDING.
INSTANTIATE_TEST_SUITE_P(Cases, PnpHandleTest,
                         ::testing::Values(HandleCase{"ThroughInterface", false, STATUS_NO_SUCH_DEVICE},
                                           HandleCase{"ThroughFdoName", true, STATUS_DELETE_PENDING}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
