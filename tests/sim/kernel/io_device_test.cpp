// Driver and device objects: creation, names, device stacks, deletion while referenced, opening a
// device by name, loading and unloading a driver, and the WDM version query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_fixture.h"

namespace {

using iotest::CompleteWith;
using iotest::Counted;
using iotest::IoTest;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::ElementsAre;

using IoDeviceTest = IoTest;

// Passes a named exclusive device with a 96-byte extension and an unnamed plain one through the
// same call, so each flag or pointer is checked both set and unset.
TEST_F(IoDeviceTest, NewDeviceStartsInitialisingWithAZeroedExtension)
{
    std::u16string name = u"\\Device\\IoTestNew";
    UNICODE_STRING counted = Counted(name);
    PDEVICE_OBJECT named = nullptr, plain = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 96, &counted, FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN, TRUE, &named),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &plain), STATUS_SUCCESS);

    EXPECT_EQ(named->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(named->DriverObject, driver_);
    // A device with nothing below it counts as a stack of one. Attaching it to another device
    // raises this, as the stack test further down shows.
    EXPECT_EQ(named->StackSize, 1);
    EXPECT_EQ(named->DeviceType, (DEVICE_TYPE)FILE_DEVICE_SERIAL_PORT);
    EXPECT_EQ(named->Characteristics, (ULONG)FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(named->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(named->Flags & DO_EXCLUSIVE);
    EXPECT_FALSE(plain->Flags & DO_EXCLUSIVE);
    // An extension size of 0 gives a null pointer, not an empty block, so a driver must not touch
    // DeviceExtension after asking for none.
    EXPECT_EQ(plain->DeviceExtension, nullptr);
    const UCHAR* extension = static_cast<const UCHAR*>(named->DeviceExtension);
    ASSERT_NE(extension, nullptr);
    // ASSERT stops at the first non-zero byte, so a dirty extension gives one failure with its
    // index instead of up to 96.
    for (int i = 0; i < 96; ++i)
        ASSERT_EQ(extension[i], 0) << "byte " << i;
    EXPECT_EQ(named->DeviceObjectExtension->DeviceObject, named);
    EXPECT_EQ(sim::io::DeviceName(named), name);
    // The driver's list runs newest first: plain was created second and so comes before named.
    EXPECT_THAT(sim::io::DriverDevices(driver_), ElementsAre(plain, named));

    IoDeleteDevice(plain);
    IoDeleteDevice(named);
    EXPECT_TRUE(sim::io::DriverDevices(driver_).empty());
}

TEST_F(IoDeviceTest, NameCollisionsAndBadPathsAreRefused)
{
    // The first two names differ in case alone, so the collision below also proves that the lookup
    // ignores case.
    std::u16string name = u"\\Device\\IoTestTaken", other = u"\\DEVICE\\iotesttaken", bad = u"\\NoSuchDir\\X";
    UNICODE_STRING first = Counted(name), again = Counted(other), nowhere = Counted(bad);
    // second starts as a non-null dummy, so the null check after the failed create proves that
    // IoCreateDevice itself cleared the output.
    PDEVICE_OBJECT device = nullptr, second = reinterpret_cast<PDEVICE_OBJECT>(1);
    ASSERT_EQ(IoCreateDevice(driver_, 0, &first, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver_, 0, &again, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(IoCreateDevice(driver_, 0, &nowhere, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // Neither refused creation may leave a half-made device on the driver's list.
    EXPECT_THAT(sim::io::DriverDevices(driver_), ElementsAre(device));

    // Deleting the device frees its name at once: the spelling that collided above now succeeds.
    IoDeleteDevice(device);
    ASSERT_EQ(IoCreateDevice(driver_, 0, &again, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_SUCCESS);
    IoDeleteDevice(second);
}

TEST_F(IoDeviceTest, AttachingGoesOnTopOfTheWholeStack)
{
    PDEVICE_OBJECT bottom = MakeDevice(nullptr);
    PDEVICE_OBJECT middle = MakeDevice(nullptr);
    PDEVICE_OBJECT top = MakeDevice(nullptr);
    // The return value is the device actually attached to, which differs from the one passed in as
    // soon as something already sits on it.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle); // given the bottom, lands on the top
    // Attaching sets StackSize to that of the device below plus one: bottom 1, middle 2, top 3.
    // Senders size their IRPs by it, one stack location per device.
    EXPECT_EQ(middle->StackSize, 2);
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(bottom->AttachedDevice, middle);
    EXPECT_EQ(middle->AttachedDevice, top);
    EXPECT_EQ(IoGetAttachedDevice(bottom), top);

    // The count is compared with a value taken just before, so the check does not depend on how
    // many references the device already holds.
    LONG_PTR topReferences = sim::ob::ReferenceCount(top);
    EXPECT_EQ(IoGetAttachedDeviceReference(bottom), top);
    EXPECT_EQ(sim::ob::ReferenceCount(top), topReferences + 1);
    // The Reference variant hands its caller a reference, and this gives it back. Left out, it
    // would keep top alive after its deletion.
    ObDereferenceObject(top);

    LONG_PTR middleReferences = sim::ob::ReferenceCount(middle);
    // Unlike IoGetAttachedDevice, this call takes a reference on the device it returns, so it
    // needs a matching dereference too.
    EXPECT_EQ(IoGetLowerDeviceObject(top), middle);
    EXPECT_EQ(sim::ob::ReferenceCount(middle), middleReferences + 1);
    ObDereferenceObject(middle);
    EXPECT_EQ(IoGetLowerDeviceObject(bottom), nullptr);

    // IoDetachDevice takes the lower device and removes whatever is attached directly above it.
    // Passing middle therefore frees top and leaves middle on bottom.
    IoDetachDevice(middle); // the top leaves
    EXPECT_EQ(middle->AttachedDevice, nullptr);
    EXPECT_EQ(sim::io::AttachedTo(top), nullptr);
    EXPECT_EQ(IoGetAttachedDevice(bottom), middle);

    // The Safe variant returns a status and writes the device it attached to through the pointer.
    // Given bottom again, top lands on middle.
    PDEVICE_OBJECT attachedTo = nullptr;
    EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(top, bottom, &attachedTo), STATUS_SUCCESS);
    EXPECT_EQ(attachedTo, middle);
}

TEST_F(IoDeviceTest, DeletedDeviceLivesUntilItsLastReference)
{
    std::u16string name = u"\\Device\\IoTestGoing";
    UNICODE_STRING counted = Counted(name);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 16, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    // This extra reference is what makes it valid to inspect the device after IoDeleteDevice.
    ObReferenceObject(device);
    IoDeleteDevice(device);

    EXPECT_TRUE(sim::io::DeviceDeleted(device));
    EXPECT_EQ(sim::ob::TypeOf(device), sim::ob::DeviceType()); // still there for its holder
    EXPECT_TRUE(sim::io::DriverDevices(driver_).empty());
    PDEVICE_OBJECT found = nullptr;
    // The name goes with the delete, not with the last reference, so no new open can reach a
    // device that is merely being held.
    EXPECT_EQ(sim::io::LookupDevice(name, &found, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);

    ObDereferenceObject(device);
    // The object is gone here. TypeOf gets the old pointer purely as an address to look up, and
    // null means no object lives there any more.
    EXPECT_EQ(sim::ob::TypeOf(device), nullptr);
}

// An attachment keeps the lower device alive just as a reference does: deletion marks it, and the
// detach lets it go.
TEST_F(IoDeviceTest, DeviceDeletedUnderAnAttachedOneLivesUntilItIsDetached)
{
    PDEVICE_OBJECT lower = nullptr, upper = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    // Removal as PnP drivers do it: the function device goes first, the filter above detaches after.
    IoDeleteDevice(lower);
    EXPECT_EQ(sim::ob::TypeOf(lower), sim::ob::DeviceType());
    // The link upwards survives the deletion, so a walk from the lower device still finds the
    // upper one until the detach.
    EXPECT_EQ(IoGetAttachedDevice(lower), upper);
    IoDetachDevice(lower);
    EXPECT_EQ(sim::ob::TypeOf(lower), nullptr);
    IoDeleteDevice(upper);
}

TEST_F(IoDeviceTest, DeletingADeviceStillAttachedIsReportedAndDetachesIt)
{
    // The recorder has to exist before the delete so that it is there when the violation is
    // reported.
    Recorder recorder;
    PDEVICE_OBJECT bottom = MakeDevice(nullptr);
    PDEVICE_OBJECT top = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top), STATUS_SUCCESS);
    IoAttachDeviceToDeviceStack(top, bottom);
    IoDeleteDevice(top);
    EXPECT_TRUE(recorder.Saw(Rule::ContractViolation));
    // The link from below must be cleared as well, or bottom would keep pointing at a deleted
    // device.
    EXPECT_EQ(bottom->AttachedDevice, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Opening a device by name

class IoOpenTest : public IoTest {
protected:
    // Builds a two-device stack with a symbolic link to the bottom device. The filter passes
    // requests down, so each one is recorded once, at the bottom.
    IoOpenTest()
    {
        // The lambda captures this and reads createStatus_ when a request arrives, so a test can
        // still change the outcome after construction.
        auto record = [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            majors_.push_back(sp->MajorFunction);
            files_.push_back(sp->FileObject);
            // The configured status applies to creates alone; cleanup and close succeed even in a
            // test that makes the open fail.
            NTSTATUS status = sp->MajorFunction == IRP_MJ_CREATE ? createStatus_ : STATUS_SUCCESS;
            irp->IoStatus.Status = status;
            // The IRP may be freed by its completion, so the stack location is read before this
            // call and the return value comes from the local copy.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        };
        bottom_ = MakeDevice(record, nullptr, u"\\Device\\IoTestOpen");
        filter_ = MakeDevice(iotest::PassDown(bottom_), bottom_);
        std::u16string link = u"\\DosDevices\\IoTestOpenLink", target = u"\\Device\\IoTestOpen";
        UNICODE_STRING linkName = Counted(link), targetName = Counted(target);
        // EXPECT is used because googletest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(IoCreateSymbolicLink(&linkName, &targetName), STATUS_SUCCESS);
    }

    PDEVICE_OBJECT bottom_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
    NTSTATUS createStatus_ = STATUS_SUCCESS;
    std::vector<UCHAR> majors_;
    // Filled in step with majors_, so equal indexes describe the same request. The pointers are
    // unreferenced and fit for comparison, not for use after the file closes.
    std::vector<PFILE_OBJECT> files_;
};

TEST_F(IoOpenTest, DeviceObjectPointerOpensThroughTheTopOfTheStackAndClosesOnTheLastReference)
{
    std::u16string name = u"\\??\\IoTestOpenLink\\sub";
    UNICODE_STRING counted = Counted(name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&counted, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    // The two pointers differ on purpose: the caller gets the top of the stack to send requests
    // to, while the file object remembers the device that was named.
    EXPECT_EQ(device, filter_);
    EXPECT_EQ(file->DeviceObject, bottom_);
    EXPECT_EQ(sim::io::detail::ToString(&file->FileName), u"\\sub");
    // Cleanup has already arrived when the call returns, because the handle used for the open is
    // closed inside it. The caller holds a reference to the file object, which holds back the
    // close.
    EXPECT_THAT(majors_, ElementsAre(IRP_MJ_CREATE, IRP_MJ_CLEANUP));
    EXPECT_THAT(files_, ElementsAre(file, file));

    ObDereferenceObject(file);
    EXPECT_THAT(majors_, ElementsAre(IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE));
    EXPECT_EQ(sim::io::PendingThreadedIrps(), 0u);
}

TEST_F(IoOpenTest, FailedCreateGetsNoClose)
{
    createStatus_ = STATUS_ACCESS_DENIED;
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(sim::io::OpenDevice(u"\\Device\\IoTestOpen", GENERIC_READ, UserMode, &file), STATUS_ACCESS_DENIED);
    EXPECT_EQ(file, nullptr);
    // A create that fails leaves no open file to tear down, so neither cleanup nor close may
    // follow it.
    EXPECT_THAT(majors_, ElementsAre(IRP_MJ_CREATE));
}

TEST_F(IoOpenTest, ExclusiveDeviceOpensOnceAtATime)
{
    bottom_->Flags |= DO_EXCLUSIVE;
    PFILE_OBJECT first = nullptr, second = nullptr;
    ASSERT_EQ(sim::io::OpenDevice(u"\\Device\\IoTestOpen", GENERIC_READ, UserMode, &first), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::OpenDevice(u"\\Device\\IoTestOpen", GENERIC_READ, UserMode, &second), STATUS_ACCESS_DENIED);
    // Dropping the last reference closes the file, which is what lets the next exclusive open
    // through.
    ObDereferenceObject(first);
    ASSERT_EQ(sim::io::OpenDevice(u"\\Device\\IoTestOpen", GENERIC_READ, UserMode, &second), STATUS_SUCCESS);
    ObDereferenceObject(second);
}

TEST_F(IoOpenTest, DeviceStillInitialisingCannotBeOpened)
{
    bottom_->Flags |= DO_DEVICE_INITIALIZING;
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(sim::io::OpenDevice(u"\\Device\\IoTestOpen", GENERIC_READ, UserMode, &file), STATUS_NO_SUCH_DEVICE);
    // The refusal comes before any create request is sent, so the driver never sees the attempt.
    EXPECT_TRUE(majors_.empty());
}

TEST_F(IoOpenTest, RequestsCarryTheRequestorModeAndFileObject)
{
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::io::OpenDevice(u"\\GLOBAL??\\IoTestOpenLink", GENERIC_READ, UserMode, &file), STATUS_SUCCESS);
    // mode starts as the opposite of the value expected, so the check fails if the dispatch
    // routine is never reached.
    KPROCESSOR_MODE mode = KernelMode;
    PFILE_OBJECT seen = nullptr;
    SetDispatch(bottom_, [&](PDEVICE_OBJECT, PIRP irp) {
        mode = irp->RequestorMode;
        seen = IoGetCurrentIrpStackLocation(irp)->FileObject;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    PIRP irp = sim::io::BuildFileIrp(IRP_MJ_FLUSH_BUFFERS, file, nullptr, nullptr, UserMode);
    ASSERT_NE(irp, nullptr);
    // The request enters at the top of the file's stack and reaches bottom_ through the filter, so
    // mode and file object must survive being passed down.
    IO_STATUS_BLOCK result = sim::io::CallDriverAndWait(IoGetRelatedDeviceObject(file), irp);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(mode, UserMode);
    EXPECT_EQ(seen, file);
    // This sends the close through the lambda above, which writes to mode and seen. It has to
    // happen while those locals are still in scope.
    ObDereferenceObject(file);
}

// ---------------------------------------------------------------------------------------------
// Drivers

struct EntrySeen {
    std::u16string registryPath;
    std::u16string driverName;
    PDRIVER_OBJECT scope = nullptr;
    NTSTATUS result = STATUS_SUCCESS;
    int unloads = 0;
};
// Driver routines are plain functions with no context argument, so they reach the running test
// through this pointer. It is null outside an IoDriverTest.
EntrySeen* g_entry = nullptr;

void TestUnload(PDRIVER_OBJECT driver) { g_entry->unloads++; }

NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    g_entry->registryPath = sim::io::detail::ToString(registryPath);
    g_entry->driverName = sim::io::detail::ToString(&driver->DriverName);
    g_entry->scope = sim::verifier::CurrentDriver();
    // Set even when the entry is about to fail, so the failure test can show that an available
    // unload routine is not called.
    driver->DriverUnload = TestUnload;
    return g_entry->result;
}

class IoDriverTest : public ::testing::Test {
protected:
    IoDriverTest() { g_entry = &seen_; }
    // The body runs before the members are destroyed, so g_entry never points at a dead seen_.
    // TestUnload must therefore not run after this.
    ~IoDriverTest() override { g_entry = nullptr; }
    sim::Kernel kernel_;
    EntrySeen seen_;
};

TEST_F(IoDriverTest, DriverEntrySeesItsServiceKeyAndRunsInItsOwnScope)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(sim::io::LoadDriver(u"iotestload", TestEntry, &driver), STATUS_SUCCESS);
    EXPECT_EQ(seen_.registryPath, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\iotestload");
    EXPECT_EQ(seen_.driverName, u"\\Driver\\iotestload");
    EXPECT_EQ(seen_.scope, driver);
    EXPECT_EQ(sim::io::detail::ToString(&driver->DriverExtension->ServiceKeyName), u"iotestload");
    // Loaded in lower case and looked up in upper case: driver names ignore case as device names
    // do.
    EXPECT_EQ(sim::io::LookupKind(u"\\Driver\\IOTESTLOAD"), sim::io::ObjectKind::Driver);

    // Entries the driver did not fill refuse the request.
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE asks for an internal device control request. TestEntry fills no dispatch entries, so
    // the default routine answers it.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    // The refusal completes the request inside IoCallDriver, so the status block is already filled
    // and there is no need to wait on the event.
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);

    {
        Recorder recorder;
        sim::io::UnloadDriver(driver); // the device is still there
        EXPECT_EQ(recorder.Count(Rule::DeviceAliveAtUnload), 1u);
    }
    // The leftover device is reported but does not stop the unload: the driver's routine still
    // ran, exactly once.
    EXPECT_EQ(seen_.unloads, 1);
    EXPECT_TRUE(driver->Flags & DRVO_UNLOAD_INVOKED);
    // The device belongs to the driver object, so it is deleted first.
    IoDeleteDevice(device);
    sim::io::DeleteDriverObject(driver);
    EXPECT_EQ(sim::io::LookupKind(u"\\Driver\\iotestload"), std::nullopt);
}

TEST_F(IoDriverTest, FailedDriverEntryLeavesNoDriverObject)
{
    // Must be set before LoadDriver, since TestEntry returns it during that call.
    seen_.result = STATUS_INSUFFICIENT_RESOURCES;
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(sim::io::LoadDriver(u"iotestfail", TestEntry, &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(seen_.unloads, 0); // no DriverUnload for a driver that never loaded
    EXPECT_EQ(sim::io::LookupKind(u"\\Driver\\iotestfail"), std::nullopt);
}

TEST_F(IoDriverTest, DriverObjectExtensionsAreKeyedByClient)
{
    PDRIVER_OBJECT driver = sim::io::CreateDriverObject(u"iotestext", nullptr);
    // The addresses serve as the keys and the values are never read. Two separate variables
    // guarantee two different keys.
    static int clientA, clientB;
    PVOID a = nullptr, again = nullptr;
    ASSERT_EQ(IoAllocateDriverObjectExtension(driver, &clientA, 32, &a), STATUS_SUCCESS);
    EXPECT_EQ(IoAllocateDriverObjectExtension(driver, &clientA, 32, &again), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(IoGetDriverObjectExtension(driver, &clientA), a);
    EXPECT_EQ(IoGetDriverObjectExtension(driver, &clientB), nullptr);
    // Index 31 is the last of the 32 bytes asked for, so this checks that the zeroing reaches the
    // end of the block.
    EXPECT_EQ(static_cast<UCHAR*>(a)[31], 0);
    sim::io::DeleteDriverObject(driver);
}

// ---------------------------------------------------------------------------------------------
// WDM version

struct WdmCase {
    ULONG osMajor, osMinor;
    UCHAR major, minor;
    bool available;
};

class IoWdmVersionTest : public ::testing::TestWithParam<WdmCase> {};

TEST_P(IoWdmVersionTest, FollowsTheConfiguredSystemVersion)
{
    const WdmCase& c = GetParam();
    sim::KernelConfig config;
    config.osMajor = c.osMajor;
    config.osMinor = c.osMinor;
    // The version is read from the configuration, so it must be filled in before the kernel is
    // built. Each row gets a kernel of its own.
    sim::Kernel kernel(config);
    EXPECT_EQ(IoIsWdmVersionAvailable(c.major, c.minor), c.available ? TRUE : FALSE);
}

// Minor versions are written in hex digits, 1.30 as 0x30. The major number decides first: system
// 6.0 offers 1.30 although 0x30 is above 0, but not 6.01. Below 6 the two numberings differ:
// system 5.1 offers WDM 1.20 and refuses 1.30.
INSTANTIATE_TEST_SUITE_P(Table, IoWdmVersionTest,
                         ::testing::Values(WdmCase{6, 0, 6, 0x00, true}, WdmCase{6, 0, 6, 0x01, false},
                                           WdmCase{6, 0, 1, 0x30, true}, WdmCase{6, 1, 6, 0x01, true},
                                           WdmCase{6, 1, 6, 0x02, false}, WdmCase{5, 1, 1, 0x20, true},
                                           WdmCase{5, 1, 1, 0x30, false}, WdmCase{5, 1, 6, 0x00, false},
                                           WdmCase{5, 0, 1, 0x10, true}, WdmCase{10, 0, 6, 0x00, true}));

} // namespace
