// User-mode opens of named devices: the names that reach a device, the access check against its
// descriptor (and FILE_DEVICE_SECURE_OPEN for names below it), exclusive devices, the CREATE the
// driver sees, CLEANUP and CLOSE as handles and references go, and processes.
#include <gtest/gtest.h>

#include "iouser_fixture.h"

namespace {

using sim::user::Process;
using usertest::Disposition;
using usertest::kReadWrite;
using usertest::kShareNone;
using usertest::UserIoTest;

// SYSTEM gets generic all, built-in Administrators get read, write and execute, and no entry
// covers anyone else. A read-write open by the plain user therefore has no entry that grants it
// and is refused.
constexpr const char16_t* kControlSddl = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)";

// ---------------------------------------------------------------------------------------------
// Names

struct NameCase {
    // Used as the suffix of the generated test name, so it must be unique within the table and
    // made of letters, digits or underscores, as gtest requires.
    const char* name;
    const char16_t* path;
    NTSTATUS status;
    // Rows that expect a failure leave this null. That works because the test returns before it
    // compares file names whenever the status is an error.
    const char16_t* fileName; // what the driver sees, on success
};

// Each row runs against a newly built fixture, so the device, its link and the record of requests
// start afresh and rows cannot affect one another.
class UserOpenNameTest : public UserIoTest, public ::testing::WithParamInterface<NameCase> {
protected:
    UserOpenNameTest()
    {
        // The link's target has to be the same string as the device name. The rows that go through
        // the link and those that name the device directly are all compared with this one device.
        device_ = MakeNamedDevice(u"\\Device\\UserTest0");
        Link(u"UserTestLink", u"\\Device\\UserTest0");
    }
    PDEVICE_OBJECT device_;
};

TEST_P(UserOpenNameTest, ResolvesToTheDeviceWithTheRestAsFileName)
{
    const NameCase& c = GetParam();
    // Starts as a value that is neither null nor a real handle, so the null check on the failure
    // path proves that CreateFile wrote the output itself.
    HANDLE handle = (HANDLE)1;
    ASSERT_EQ(admin_.CreateFile(c.path, kReadWrite, kShareNone, Disposition::OpenExisting, &handle),
              c.status);
    // A name that does not resolve must fail before any CREATE is sent. The early return also
    // keeps the null fileName of these rows away from the string comparisons below.
    if (!NT_SUCCESS(c.status))
    {
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(Majors().empty());
        return;
    }
    PFILE_OBJECT file = admin_.FileObject(handle);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->DeviceObject, device_);
    // The file name is what is left once the link or device name has been consumed, with its
    // leading backslash kept. For \\.\UserTestLink\VDLService the link stands for
    // \Device\UserTest0 and the driver sees \VDLService; with nothing left over the name is empty.
    EXPECT_EQ(usertest::FileNameOf(file), c.fileName);
    EXPECT_EQ(file->RelatedFileObject, nullptr);
    // This must be a fatal check because the next lines index element 0. A count of one also shows
    // that resolving the link sends the driver nothing besides the CREATE.
    ASSERT_EQ(SeenRequests().size(), 1u);
    EXPECT_EQ(SeenRequests()[0].major, IRP_MJ_CREATE);
    // The name is compared twice: above as it stands in the file object after the open, and here
    // as it was recorded while the driver handled the CREATE.
    EXPECT_EQ(SeenRequests()[0].fileName, c.fileName);
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
}

// The failing rows separate three causes. UserTestNobody is well formed but absent, \Device exists
// but is not a device, and a name that is empty or lacks the leading backslash is rejected as
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, UserOpenNameTest,
    ::testing::Values(
        NameCase{"Win32Device", u"\\\\.\\UserTestLink", STATUS_SUCCESS, u""},
        NameCase{"Win32Literal", u"\\\\?\\UserTestLink", STATUS_SUCCESS, u""},
        NameCase{"DosDevices", u"\\??\\UserTestLink", STATUS_SUCCESS, u""},
        NameCase{"DosDevicesGlobal", u"\\DosDevices\\Global\\UserTestLink", STATUS_SUCCESS, u""},
        NameCase{"DeviceName", u"\\Device\\UserTest0", STATUS_SUCCESS, u""},
        NameCase{"CaseInsensitive", u"\\\\.\\usertestlink", STATUS_SUCCESS, u""},
        NameCase{"BelowTheLink", u"\\\\.\\UserTestLink\\VDLService", STATUS_SUCCESS, u"\\VDLService"},
        NameCase{"BelowTheDevice", u"\\Device\\UserTest0\\a\\b", STATUS_SUCCESS, u"\\a\\b"},
        NameCase{"Missing", u"\\\\.\\UserTestNobody", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        NameCase{"NotADevice", u"\\Device", STATUS_OBJECT_TYPE_MISMATCH, nullptr},
        NameCase{"NotAbsolute", u"UserTestLink", STATUS_OBJECT_NAME_INVALID, nullptr},
        NameCase{"EmptyName", u"", STATUS_OBJECT_NAME_INVALID, nullptr}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Security

struct SecurityCase {
    const char* name;
    const char16_t* sddl; // nullptr: plain IoCreateDevice
    // Passed to the device as its characteristics. The rows use either 0 or
    // FILE_DEVICE_SECURE_OPEN, which decides whether a name below the device is checked against
    // the descriptor.
    ULONG characteristics;
    const char16_t* path;
    bool system, admin, user; // whose open of kReadWrite succeeds
};

// Adds no state of its own: the descriptor and characteristics differ by row, so the test body
// creates the device.
class UserOpenSecurityTest : public UserIoTest, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(UserOpenSecurityTest, TheDescriptorDecidesWhoOpens)
{
    const SecurityCase& c = GetParam();
    // A null handler leaves the requests to the fixture's own answers. The rows that expect an
    // open to succeed depend on those answers accepting the CREATE.
    PDEVICE_OBJECT device =
        MakeNamedDevice(u"\\Device\\UserTestSecure", nullptr, {c.sddl, c.characteristics});
    Link(u"UserTestSecure", u"\\Device\\UserTestSecure");
    // The three processes try the same device one after another. An admitted caller closes its
    // handle before the next one starts, so a refusal can come from the descriptor alone and not
    // from an earlier open.
    struct {
        Process* process;
        bool allowed;
    } callers[] = {{&system_, c.system}, {&admin_, c.admin}, {&user_, c.user}};
    for (auto& caller : callers)
    {
        SCOPED_TRACE(caller.process->Name());
        // An admitted caller leaves requests in the record. Without this reset, a user refused
        // after an administrator was let in would fail the check that the driver saw nothing.
        ClearSeen();
        HANDLE handle = nullptr;
        NTSTATUS status =
            caller.process->CreateFile(c.path, kReadWrite, kShareNone, Disposition::OpenExisting, &handle);
        if (!caller.allowed)
        {
            EXPECT_EQ(status, STATUS_ACCESS_DENIED);
            EXPECT_EQ(handle, nullptr);
            EXPECT_TRUE(Majors().empty()); // refused before the driver sees anything
            // A refusal must not leave an entry behind in the process's handle table either.
            EXPECT_EQ(caller.process->HandleCount(), 0u);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        // The handle holds the rights that were asked for, expressed as file rights. SYSTEM's
        // entry grants generic all, yet its handle gets read and write and no more.
        EXPECT_EQ(caller.process->GrantedAccess(handle), FILE_GENERIC_READ | FILE_GENERIC_WRITE);
        EXPECT_EQ(caller.process->FileObject(handle)->DeviceObject, device);
        EXPECT_EQ(caller.process->CloseHandle(handle), STATUS_SUCCESS);
    }
}

// Access is all or nothing. In WorldReadOnlyRefusesWrites everyone may read, but the plain user
// asks for read and write together, so the whole open is denied. In KernelOnly the list is present
// but empty, which grants nobody anything, not even SYSTEM.
INSTANTIATE_TEST_SUITE_P(
    Table, UserOpenSecurityTest,
    ::testing::Values(
        SecurityCase{"ControlDevice", kControlSddl, FILE_DEVICE_SECURE_OPEN, u"\\\\.\\UserTestSecure", true,
                     true, false},
        SecurityCase{"SysAllOnly", u"D:P(A;;GA;;;SY)", 0, u"\\??\\UserTestSecure", true, false, false},
        SecurityCase{"KernelOnly", u"D:P", 0, u"\\Device\\UserTestSecure", false, false, false},
        SecurityCase{"DefaultDescriptor", nullptr, 0, u"\\\\.\\UserTestSecure", true, true, true},
        SecurityCase{"WorldReadOnlyRefusesWrites", u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)", 0,
                     u"\\\\.\\UserTestSecure", true, true, false},
        // Names below the device are checked only with FILE_DEVICE_SECURE_OPEN.
        SecurityCase{"BelowTheNameUnchecked", kControlSddl, 0, u"\\\\.\\UserTestSecure\\sub", true, true,
                     true},
        SecurityCase{"BelowTheNameSecureOpen", kControlSddl, FILE_DEVICE_SECURE_OPEN,
                     u"\\\\.\\UserTestSecure\\sub", true, true, false},
        SecurityCase{"DeviceNameItselfAlwaysChecked", kControlSddl, 0, u"\\Device\\UserTestSecure", true,
                     true, false}),
    [](const ::testing::TestParamInfo<SecurityCase>& info) { return std::string(info.param.name); });

TEST_F(UserIoTest, CreateCarriesTheGrantedAccessShareModeAndUserMode)
{
    // Each variable starts with a value that differs from the one expected below, so a handler
    // that never saw the CREATE could not make the test pass.
    ACCESS_MASK desired = 0;
    USHORT share = 0;
    KPROCESSOR_MODE mode = KernelMode;
    BOOLEAN readAccess = FALSE, writeAccess = TRUE;
    MakeNamedDevice(u"\\Device\\UserTestCreate", [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // The parameters are a union and their Create member is meaningful for this request alone.
        // The handler also receives the CLEANUP and CLOSE, which must not be read this way.
        if (sp->MajorFunction == IRP_MJ_CREATE)
        {
            desired = sp->Parameters.Create.SecurityContext->DesiredAccess;
            share = sp->Parameters.Create.ShareAccess;
            mode = irp->RequestorMode;
            readAccess = sp->FileObject->ReadAccess;
            writeAccess = sp->FileObject->WriteAccess;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    HANDLE handle;
    ASSERT_EQ(user_.CreateFile(u"\\Device\\UserTestCreate", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               Disposition::OpenExisting, &handle),
              STATUS_SUCCESS);
    // The caller passes GENERIC_READ, but the generic bit has been mapped to the specific file
    // rights by the time the driver looks. The share mode, by contrast, arrives unchanged.
    EXPECT_EQ(desired, FILE_GENERIC_READ);
    EXPECT_EQ(share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(mode, UserMode);
    // These two flags in the file object follow from the granted access: a read open sets the
    // first and leaves the second clear. They are already in place when the driver handles the
    // CREATE.
    EXPECT_TRUE(readAccess);
    EXPECT_FALSE(writeAccess);
    EXPECT_EQ(user_.CloseHandle(handle), STATUS_SUCCESS);
}

TEST_F(UserIoTest, BadParametersOpenNothing)
{
    MakeNamedDevice(u"\\Device\\UserTestParams");
    HANDLE handle;
    // Zero is not a valid disposition. The device exists and the administrator has access to it,
    // so the bad argument is the sole reason for the failure.
    EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestParams", kReadWrite, kShareNone, (Disposition)0, &handle),
              STATUS_INVALID_PARAMETER);
    // The share mode may hold the read, write and delete bits, 0x7 together. 0x10 lies outside
    // them, so the call is refused and the bit is not silently dropped.
    EXPECT_EQ(
        admin_.CreateFile(u"\\Device\\UserTestParams", kReadWrite, 0x10, Disposition::OpenExisting, &handle),
        STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Majors().empty());
}

// A plain user can open even the control device for no access at all; the handle then gets no
// read or write, so only codes declared FILE_ANY_ACCESS reach the driver through it.
TEST_F(UserIoTest, AZeroAccessOpenCarriesOnlyAnyAccessCodes)
{
    // Starts as a status that neither check below expects, which shows that the handler really ran
    // the validation.
    NTSTATUS validated = STATUS_PENDING;
    MakeNamedDevice(u"\\Device\\UserTestZero",
                    [&](PDEVICE_OBJECT, PIRP irp) {
                        // The result is stored but not used as the answer: the handler completes
                        // the request with success either way. The test can thus see the access
                        // check and the completion status separately.
                        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
                            validated = IoValidateDeviceIoControlAccess(irp, FILE_WRITE_ACCESS);
                        irp->IoStatus.Status = STATUS_SUCCESS;
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                        return STATUS_SUCCESS;
                    },
                    {kControlSddl, FILE_DEVICE_SECURE_OPEN});
    HANDLE handle;
    // Asking for nothing needs no grant, so the open passes even though the descriptor has no
    // entry for this user.
    ASSERT_EQ(user_.CreateFile(u"\\Device\\UserTestZero", 0, kShareNone, Disposition::OpenExisting, &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(user_.GrantedAccess(handle), 0u);
    // Drops the CREATE from the record so that the emptiness check after the four refused calls
    // speaks for those calls alone.
    ClearSeen();
    UCHAR byte = 0;
    ULONG bytes;
    // These four calls are refused from the access held by the handle, before an IRP reaches the
    // driver. The two control codes fail because each declares a right that this handle lacks.
    EXPECT_EQ(user_.ReadFile(handle, &byte, 1, &bytes), STATUS_ACCESS_DENIED);
    EXPECT_EQ(user_.WriteFile(handle, &byte, 1, &bytes), STATUS_ACCESS_DENIED);
    EXPECT_EQ(user_.DeviceIoControl(handle, usertest::kIoctlNeedsRead, nullptr, 0, nullptr, 0, &bytes),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(user_.DeviceIoControl(handle, usertest::kIoctlNeedsWrite, nullptr, 0, nullptr, 0, &bytes),
              STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Majors().empty());
    // The driver can still refuse an unrestricted code by the handle's access.
    EXPECT_EQ(user_.DeviceIoControl(handle, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0, &bytes),
              STATUS_SUCCESS);
    // The call itself succeeded because the handler always answers success. The validation inside
    // it failed, since the handle carries no write access.
    EXPECT_EQ(validated, STATUS_ACCESS_DENIED);
    EXPECT_EQ(user_.CloseHandle(handle), STATUS_SUCCESS);

    // An administrator's read-write handle passes the same check.
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestZero", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(admin_.DeviceIoControl(handle, usertest::kIoctlNeedsWrite, nullptr, 0, nullptr, 0, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(admin_.DeviceIoControl(handle, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0, &bytes),
              STATUS_SUCCESS);
    // Both administrator calls run the validation, so this value comes from the second one. It
    // replaces the denial left by the plain user's handle.
    EXPECT_EQ(validated, STATUS_SUCCESS);
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
}

TEST_F(UserIoTest, CreateDeviceSecureRefusesMalformedTextAndCreatesNothing)
{
    std::u16string name = u"\\Device\\UserTestMalformed";
    UNICODE_STRING counted = iotest::Counted(name);
    // The entry lacks its closing parenthesis, so the text cannot be parsed as a descriptor.
    std::u16string bad = u"D:P(A;;GA;;;SY";
    UNICODE_STRING sddl = iotest::Counted(bad);
    // Non-null at first, so the check below proves that a failed create clears the output pointer.
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)1;
    EXPECT_EQ(
        IoCreateDeviceSecure(driver_, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &device),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device, nullptr);
    // The name must not be in the namespace after the failure; otherwise a later create under the
    // same name would collide with a device nobody owns.
    EXPECT_EQ(sim::io::LookupKind(name), std::nullopt);
    UNICODE_STRING odd = sddl;
    // Length counts bytes and a character takes two, so 3 cannot describe a whole number of
    // characters. It must be rejected before the text is parsed.
    odd.Length = 3;
    EXPECT_EQ(
        IoCreateDeviceSecure(driver_, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, &odd, nullptr, &device),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        IoCreateDeviceSecure(driver_, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE, nullptr, nullptr, &device),
        STATUS_INVALID_PARAMETER);
    // Checked once after all three failures, so none of them may leave a device attached to the
    // driver.
    EXPECT_TRUE(sim::io::DriverDevices(driver_).empty());
}

TEST_F(UserIoTest, CreateDeviceSecureRecordsTheDescriptorOnTheDevice)
{
    // The class GUID is optional: this test passes one, while the default process test passes null
    // and its create succeeds as well.
    static constexpr GUID kClass = {
        0xb7d25408, 0xb34a, 0x4f67, {0xbf, 0x36, 0xf6, 0x18, 0x2c, 0xc0, 0xec, 0x48}};
    std::u16string name = u"\\Device\\UserTestRecorded";
    UNICODE_STRING counted = iotest::Counted(name);
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSecure(driver_, 0, &counted, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, &kClass, &device),
              STATUS_SUCCESS);
    // The text kept for the device must match what the predefined SYSTEM and Administrators string
    // stands for. The checks below then look at the binary descriptor built from it.
    EXPECT_EQ(sim::io::DeviceSddl(device), u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    EXPECT_EQ(device->Characteristics, (ULONG)FILE_DEVICE_SECURE_OPEN);
    ASSERT_NE(device->SecurityDescriptor, nullptr);
    // The descriptor must be self-relative, one block with offsets in place of pointers, so that
    // its length describes all of it. The check also requires a DACL to be present.
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(device->SecurityDescriptor,
                                                   RtlLengthSecurityDescriptor(device->SecurityDescriptor),
                                                   DACL_SECURITY_INFORMATION));
    // One entry for SYSTEM and one for Administrators.
    EXPECT_EQ(sim::se::DeviceSecurity(device).dacl.size(), 2u);
    // The device was created by calling the kernel routine directly, so the test deletes it
    // itself.
    IoDeleteDevice(device);
}

// ---------------------------------------------------------------------------------------------
// Exclusive devices

TEST_F(UserIoTest, AnExclusiveDeviceTakesOneOpenAtATime)
{
    // The third option makes the device exclusive. The null descriptor leaves access open to all
    // three processes, so the denials below come from exclusivity.
    MakeNamedDevice(u"\\Device\\UserTestExclusive", nullptr, {nullptr, 0, true});
    HANDLE first, second;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestExclusive", kReadWrite, kShareNone,
                                Disposition::OpenExisting, &first),
              STATUS_SUCCESS);
    ClearSeen();
    // A name below the device counts as an open of the same device, and the process that already
    // holds it gets no exemption.
    EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestExclusive\\other", kReadWrite, kShareNone,
                                Disposition::OpenExisting, &second),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(user_.CreateFile(u"\\Device\\UserTestExclusive", kReadWrite, kShareNone,
                               Disposition::OpenExisting, &second),
              STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Majors().empty());
    EXPECT_EQ(admin_.CloseHandle(first), STATUS_SUCCESS);
    // The same call by the same user failed a moment ago. Its success now shows that closing the
    // first handle released the device.
    EXPECT_EQ(user_.CreateFile(u"\\Device\\UserTestExclusive", kReadWrite, kShareNone,
                               Disposition::OpenExisting, &second),
              STATUS_SUCCESS);
    EXPECT_EQ(user_.CloseHandle(second), STATUS_SUCCESS);
}

TEST_F(UserIoTest, AFailedCreateLeavesNoHandleAndKeepsAnExclusiveDeviceFree)
{
    // Captured by reference, so changing it later changes the driver's reply without creating the
    // device again.
    NTSTATUS answer = STATUS_DEVICE_BUSY;
    MakeNamedDevice(u"\\Device\\UserTestRefuses",
                    [&](PDEVICE_OBJECT, PIRP irp) {
                        bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
                        // The failure applies to CREATE alone, so the CLEANUP and CLOSE of the
                        // later successful open still complete normally.
                        NTSTATUS status = create ? answer : STATUS_SUCCESS;
                        irp->IoStatus.Status = status;
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                        return status;
                    },
                    {nullptr, 0, true});
    HANDLE handle = (HANDLE)1;
    EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestRefuses", kReadWrite, kShareNone,
                                Disposition::OpenExisting, &handle),
              STATUS_DEVICE_BUSY);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(admin_.HandleCount(), 0u);
    // No CLEANUP or CLOSE follows a failed CREATE.
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_CREATE});
    answer = STATUS_SUCCESS;
    // The device is exclusive, so if the failed CREATE still counted as an open, this attempt
    // would get STATUS_ACCESS_DENIED.
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestRefuses", kReadWrite, kShareNone,
                                Disposition::OpenExisting, &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// CLEANUP and CLOSE

TEST_F(UserIoTest, CleanupOnTheLastHandleCloseWhenTheLastReferenceGoes)
{
    MakeNamedDevice(u"\\Device\\UserTestClose", ParkTransfers());
    HANDLE h1, h2;
    ASSERT_EQ(
        admin_.CreateFile(u"\\Device\\UserTestClose", kReadWrite, kShareNone, Disposition::OpenExisting, &h1),
        STATUS_SUCCESS);
    ASSERT_EQ(
        admin_.CreateFile(u"\\Device\\UserTestClose", kReadWrite, kShareNone, Disposition::OpenExisting, &h2),
        STATUS_SUCCESS);
    PFILE_OBJECT f1 = admin_.FileObject(h1);
    PFILE_OBJECT f2 = admin_.FileObject(h2);
    // Two opens give two file objects, and that is what lets the test filter the recorded requests
    // by handle.
    ASSERT_NE(f1, f2);
    // A read left pending on the second handle holds its file object.
    UCHAR buffer[4];
    auto read = admin_.ReadFileAsync(h2, buffer, sizeof(buffer));
    ASSERT_TRUE(read->Pending());

    EXPECT_EQ(admin_.CloseHandle(h1), STATUS_SUCCESS);
    // Nothing else refers to the first file, so closing its handle sends both requests before
    // CloseHandle returns. The pointer serves here just to select records and must not be read
    // through any more.
    EXPECT_EQ(Majors(f1), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));

    EXPECT_EQ(admin_.CloseHandle(h2), STATUS_SUCCESS);
    // The handle is gone, so CLEANUP has been sent, but the parked read still holds a reference
    // and delays the CLOSE.
    EXPECT_EQ(Majors(f2), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}));
    // The handle value dies with CloseHandle even though the file object behind it lives on.
    EXPECT_EQ(admin_.CloseHandle(h2), STATUS_INVALID_HANDLE);

    // Completing the read drops the last reference, and the CLOSE follows. The byte count of 2
    // stays within the 4-byte buffer.
    parked_.CompleteNext(STATUS_SUCCESS, 2);
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(Majors(f2), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // CLOSE belongs to no caller's request: it is sent when the last reference goes, so it carries
    // KernelMode. The other requests here carry the mode of the process that made them.
    for (const usertest::Seen& seen : SeenRequests())
        EXPECT_EQ(seen.mode, seen.major == IRP_MJ_CLOSE ? KernelMode : UserMode);
}

TEST_F(UserIoTest, OpenRelativeNamesTheRootAsRelatedFileObject)
{
    // Overwritten at each CREATE, so it must be read after the open of interest and before the
    // next one.
    PFILE_OBJECT relatedAtCreate = nullptr;
    MakeNamedDevice(u"\\Device\\UserTestRelative", [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction == IRP_MJ_CREATE)
            relatedAtCreate = sp->FileObject->RelatedFileObject;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    HANDLE root, child;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestRelative", kReadWrite, kShareNone,
                                Disposition::OpenExisting, &root),
              STATUS_SUCCESS);
    EXPECT_EQ(relatedAtCreate, nullptr);
    // The name is relative and has no leading backslash. It reaches the driver as plain 3, and the
    // root's file object tells the driver what the name is relative to.
    ASSERT_EQ(admin_.OpenRelative(root, u"3", kReadWrite, kShareNone, &child), STATUS_SUCCESS);
    EXPECT_EQ(relatedAtCreate, admin_.FileObject(root));
    EXPECT_EQ(usertest::FileNameOf(admin_.FileObject(child)), u"3");
    EXPECT_EQ(admin_.OpenRelative((HANDLE)0x1234, u"3", kReadWrite, kShareNone, &child),
              STATUS_INVALID_HANDLE);
    // The two are root and child; the open with the bad root handle added none.
    EXPECT_EQ(admin_.HandleCount(), 2u);
}

// A device deleted under an open handle: new opens fail, requests on the handle still reach the
// driver, which answers as it likes, and the close goes through as usual.
TEST_F(UserIoTest, AHandleToARemovedDeviceGetsTheDriversAnswers)
{
    PDEVICE_OBJECT device = MakeNamedDevice(u"\\Device\\UserTestGone", [](PDEVICE_OBJECT dev, PIRP irp) {
        UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        // CLEANUP and CLOSE are exempt from the refusal because the driver has to let go of an
        // open file even after its device has been deleted.
        bool refuse = sim::io::DeviceDeleted(dev) && major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE;
        NTSTATUS status = refuse ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    });
    HANDLE handle;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestGone", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &handle),
              STATUS_SUCCESS);
    ObReferenceObject(device); // keeps the extension's destructor callable after the close
    // The name disappears at once, but the object lasts as long as something refers to it. Here
    // that is the open file and the reference taken above.
    IoDeleteDevice(device);
    // The test has deleted this device itself, so it is taken off the fixture's list to keep it
    // from being deleted a second time.
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    HANDLE other;
    EXPECT_EQ(admin_.CreateFile(u"\\Device\\UserTestGone", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &other),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Starts non-zero so that the zero checked below must have been written by the failing call.
    ULONG bytes = 7;
    EXPECT_EQ(admin_.DeviceIoControl(handle, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0, &bytes),
              STATUS_DELETE_PENDING);
    EXPECT_EQ(bytes, 0u);
    // Fetched while the handle is still valid, since it can no longer be looked up after the
    // close.
    PFILE_OBJECT file = admin_.FileObject(handle);
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(Majors(file),
              (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // The extension lies in storage that belongs to the device, so its destructor is called by
    // hand. This has to happen before the reference is dropped, which may free that storage.
    static_cast<iotest::TestExtension*>(device->DeviceExtension)->~TestExtension();
    ObDereferenceObject(device);
}

// ---------------------------------------------------------------------------------------------
// Processes

TEST_F(UserIoTest, HandlesBelongToTheirProcess)
{
    MakeNamedDevice(u"\\Device\\UserTestOwn");
    HANDLE handle;
    ASSERT_EQ(admin_.CreateFile(u"\\Device\\UserTestOwn", kReadWrite, kShareNone, Disposition::OpenExisting,
                                &handle),
              STATUS_SUCCESS);
    ULONG bytes;
    // SYSTEM's greater rights do not help: a handle is looked up in the table of the calling
    // process, and this value is not in SYSTEM's table.
    EXPECT_EQ(system_.DeviceIoControl(handle, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0, &bytes),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(system_.CloseHandle(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(system_.FileObject(handle), nullptr);
    // The other process's attempt to close the handle must leave the owner's entry in place.
    EXPECT_EQ(admin_.HandleCount(), 1u);
}

TEST_F(UserIoTest, ExitCancelsPendingRequestsThenClosesEveryHandle)
{
    MakeNamedDevice(u"\\Device\\UserTestExit", ParkTransfers());
    // A process of its own, because Exit is final and would leave a shared fixture process useless
    // for further calls.
    Process process(sim::se::UserToken(), "exiting");
    HANDLE a, b;
    ASSERT_EQ(
        process.CreateFile(u"\\Device\\UserTestExit", kReadWrite, kShareNone, Disposition::OpenExisting, &a),
        STATUS_SUCCESS);
    ASSERT_EQ(
        process.CreateFile(u"\\Device\\UserTestExit", kReadWrite, kShareNone, Disposition::OpenExisting, &b),
        STATUS_SUCCESS);
    // Taken before the exit, after which the handle no longer leads to the file object.
    PFILE_OBJECT fa = process.FileObject(a);
    UCHAR buffer[8];
    auto pending =
        process.DeviceIoControlAsync(a, usertest::kIoctlBuffered, nullptr, 0, buffer, sizeof(buffer));
    ASSERT_EQ(pending->DispatchStatus(), STATUS_PENDING);

    process.Exit();
    EXPECT_TRUE(process.Exited());
    // Read without a Wait first, so the cancelled request must already be finished when Exit
    // returns.
    EXPECT_EQ(pending->Status(), STATUS_CANCELLED);
    EXPECT_EQ(parked_.Cancelled(), 1);
    // The control request comes before CLEANUP, and the CLOSE can follow because cancelling that
    // request released its hold on the file.
    EXPECT_EQ(Majors(fa),
              (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(process.HandleCount(), 0u);
    HANDLE again;
    // A new open is refused because the process has ended, whereas the old handle below fails as
    // unknown because the table has been emptied.
    EXPECT_EQ(process.CreateFile(u"\\Device\\UserTestExit", kReadWrite, kShareNone, Disposition::OpenExisting,
                                 &again),
              STATUS_PROCESS_IS_TERMINATING);
    ULONG bytes;
    EXPECT_EQ(process.DeviceIoControl(b, usertest::kIoctlBuffered, nullptr, 0, nullptr, 0, &bytes),
              STATUS_INVALID_HANDLE);
}

// A global because the dispatch routine is a plain function pointer that cannot capture anything,
// and because the record has to outlive the kernel object.
std::vector<UCHAR> g_teardownMajors;

// Records the request and succeeds; the CLOSE deletes the device, as a driver whose device lives
// only while it is open would.
NTSTATUS TeardownDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Read before completion, after which the IRP and its stack location may no longer be touched.
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    g_teardownMajors.push_back(major);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Runs after the IRP has been completed and uses nothing but the saved major code and the
    // device pointer.
    if (major == IRP_MJ_CLOSE)
        IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

// Does without the fixture so that the kernel lives in an inner scope. Its teardown can then be
// observed from outside that scope while the test is still running.
TEST(UserDefaultProcess, IsAnAdministratorWhoseHandlesTheKernelTeardownCloses)
{
    // The record is global, so a repeated run in the same process would otherwise begin with the
    // requests of the previous one.
    g_teardownMajors.clear();
    {
        sim::Kernel kernel;
        PDRIVER_OBJECT driver = sim::io::CreateDriverObject(u"userteardown", nullptr);
        for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
            entry = TeardownDispatch;
        std::u16string name = u"\\Device\\UserTestDefault";
        UNICODE_STRING counted = iotest::Counted(name);
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDeviceSecure(driver, 0, &counted, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                       &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, &device),
                  STATUS_SUCCESS);
        // The kernel refuses opens while this flag is set. It is cleared automatically just for
        // devices created in a driver's entry routine, so code that creates one elsewhere has to
        // clear it.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        sim::io::DeleteDriverObject(driver); // the device keeps it

        sim::user::Process& process = sim::user::DefaultProcess();
        EXPECT_EQ(&process, &sim::user::DefaultProcess());
        EXPECT_TRUE(process.Token().Has(sim::se::AdministratorsSid()));
        HANDLE handle;
        // The handle is deliberately not closed: the end of the scope has to do that.
        ASSERT_EQ(process.CreateFile(name, kReadWrite, kShareNone, Disposition::OpenExisting, &handle),
                  STATUS_SUCCESS);
        EXPECT_EQ(g_teardownMajors, std::vector<UCHAR>{IRP_MJ_CREATE});
    }
    // The list held the CREATE alone just before the scope ended, so the kernel's teardown sent
    // the other two.
    EXPECT_EQ(g_teardownMajors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

} // namespace
