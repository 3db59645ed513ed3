// The object namespace: symbolic links and the DOS-device aliases, case-insensitive names,
// collisions, and named events that are opened again by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "io_fixture.h"

namespace {

using iotest::Counted;
using iotest::IoTest;
using ::testing::Contains;

// Drives the object namespace through the calls a driver makes and checks the result through the
// simulator's own lookups. Link and Unlink wrap the symbolic link calls; the counted strings they
// pass borrow the caller's text and last only for the call. The lookup tests resolve a path
// through links and aliases to a device, which comes back referenced and has to be dereferenced.
// The event tests create an event by name, create it again to open the same one, and follow how
// handles and references keep the event and its name in use.
NTSTATUS Link(const std::u16string& link, const std::u16string& target)
{
    UNICODE_STRING linkName = Counted(link), targetName = Counted(target);
    return IoCreateSymbolicLink(&linkName, &targetName);
}

NTSTATUS Unlink(const std::u16string& link)
{
    UNICODE_STRING linkName = Counted(link);
    return IoDeleteSymbolicLink(&linkName);
}

struct LookupCase {
    const char* name;
    const char16_t* path;
    NTSTATUS status;
    // What is left of the path after the device's name. Rows that expect a failure leave it null,
    // since it is compared only on success.
    const char16_t* remainder;
};

// Builds one device and a set of links around it for each row. Every link leads to that device in
// the end, except the dangling one and the two that name each other.
class IoLinkLookupTest : public IoTest, public ::testing::WithParamInterface<LookupCase> {
protected:
    IoLinkLookupTest()
    {
        // The dispatch is left empty, which is fine as long as no IRP is sent to the device; these
        // tests only look its name up.
        device_ = MakeDevice(nullptr, nullptr, u"\\Device\\IoTestSerial0");
        EXPECT_EQ(Link(u"\\DosDevices\\COM7", u"\\Device\\IoTestSerial0"), STATUS_SUCCESS);
        EXPECT_EQ(Link(u"\\DosDevices\\Global\\IoTestGlobal", u"\\Device\\IoTestSerial0"), STATUS_SUCCESS);
        EXPECT_EQ(Link(u"\\??\\IoTestChain", u"\\DosDevices\\COM7"), STATUS_SUCCESS);
        // A link's target is not checked when the link is made, so this succeeds with nothing at
        // the other end. For the same reason the first link of the loop can name the second before
        // it exists.
        EXPECT_EQ(Link(u"\\??\\IoTestDangling", u"\\Device\\IoTestNobody"), STATUS_SUCCESS);
        EXPECT_EQ(Link(u"\\??\\IoTestLoopA", u"\\??\\IoTestLoopB"), STATUS_SUCCESS);
        EXPECT_EQ(Link(u"\\??\\IoTestLoopB", u"\\??\\IoTestLoopA"), STATUS_SUCCESS);
    }
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_P(IoLinkLookupTest, NamesResolveThroughLinksToTheDevice)
{
    const LookupCase& c = GetParam();
    PDEVICE_OBJECT found = nullptr;
    // Starts as text no row expects, so a successful lookup that failed to write the remainder
    // would not pass for an empty one.
    std::u16string remainder = u"unset";
    EXPECT_EQ(sim::io::LookupDevice(c.path, &found, &remainder), c.status);
    if (c.status == STATUS_SUCCESS)
    {
        EXPECT_EQ(found, device_);
        EXPECT_EQ(remainder, c.remainder);
        // A successful lookup hands out a reference to the device, which is given back here; a
        // failed one gives no device and so nothing to release.
        ObDereferenceObject(found);
    }
    else
    {
        EXPECT_EQ(found, nullptr);
    }
}

// A missing last name and a missing directory give different statuses, and the loop ends in an
// error instead of being followed forever. In the chain row, IoTestChain leads to COM7 and that to
// the device, with \a\bc kept at the end throughout. The driver row names the fixture's own driver
// object, which exists but is not a device.
INSTANTIATE_TEST_SUITE_P(
    Table, IoLinkLookupTest,
    ::testing::Values(LookupCase{"DeviceName", u"\\Device\\IoTestSerial0", STATUS_SUCCESS, u""},
                      LookupCase{"CaseDoesNotMatter", u"\\device\\IOTESTSERIAL0", STATUS_SUCCESS, u""},
                      LookupCase{"DosDevices", u"\\DosDevices\\COM7", STATUS_SUCCESS, u""},
                      LookupCase{"QuestionMarksAreDosDevices", u"\\??\\com7", STATUS_SUCCESS, u""},
                      LookupCase{"GlobalDirectory", u"\\GLOBAL??\\COM7", STATUS_SUCCESS, u""},
                      LookupCase{"DosDevicesGlobal", u"\\DosDevices\\Global\\COM7", STATUS_SUCCESS, u""},
                      LookupCase{"CreatedUnderGlobal", u"\\??\\IoTestGlobal", STATUS_SUCCESS, u""},
                      LookupCase{"LinkToALink", u"\\??\\IoTestChain", STATUS_SUCCESS, u""},
                      LookupCase{"RestOfTheNameGoesToTheDevice", u"\\??\\COM7\\VDLService\\2", STATUS_SUCCESS,
                                 u"\\VDLService\\2"},
                      // Five rewrites, each carrying the rest of the name on.
                      LookupCase{"RestCarriedThroughEveryRewrite", u"\\DosDevices\\Global\\IoTestChain\\a\\bc",
                                 STATUS_SUCCESS, u"\\a\\bc"},
                      LookupCase{"Missing", u"\\??\\COM99", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
                      LookupCase{"MissingDirectory", u"\\NoSuchDir\\COM7", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
                      LookupCase{"DanglingLink", u"\\??\\IoTestDangling", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
                      LookupCase{"LinkLoop", u"\\??\\IoTestLoopA", STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr},
                      LookupCase{"NotADevice", u"\\Driver\\iotest", STATUS_OBJECT_TYPE_MISMATCH, nullptr},
                      LookupCase{"Relative", u"Device\\IoTestSerial0", STATUS_OBJECT_NAME_INVALID, nullptr},
                      LookupCase{"EmptyComponent", u"\\Device\\\\IoTestSerial0", STATUS_OBJECT_NAME_INVALID,
                                 nullptr}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

using IoNamespaceTest = IoTest;

// Names of any length, beyond ASCII too, are found under any case of their letters.
TEST_F(IoNamespaceTest, LongAndLatinNamesResolveUnderAnyCase)
{
    PDEVICE_OBJECT device = MakeDevice(nullptr, nullptr, u"\\Device\\IoTest\u00c9clair");
    std::u16string longName(200, u'q');
    longName += u"\u00e7";
    // The target spells the device with the other case of every letter after IoTest, the accented
    // one included, so following the link depends on case folding beyond ASCII as well.
    ASSERT_EQ(Link(u"\\??\\" + longName, u"\\Device\\IoTest\u00e9CLAIR"), STATUS_SUCCESS);
    std::u16string upper(200, u'Q');
    upper += u"\u00c7";
    // Adding an empty string turns the first literal into a std::u16string, so that all elements
    // of the braced list have one type.
    for (const std::u16string& path : {u"\\DEVICE\\iotest\u00e9clair" + std::u16string(), u"\\DosDevices\\" + upper,
                                        u"\\??\\" + longName})
    {
        PDEVICE_OBJECT found = nullptr;
        std::u16string remainder;
        ASSERT_EQ(sim::io::LookupDevice(path, &found, &remainder), STATUS_SUCCESS);
        EXPECT_EQ(found, device);
        ObDereferenceObject(found);
    }
    PDEVICE_OBJECT found = nullptr;
    std::u16string remainder;
    // This name has the link's length, 201 characters, and its first 200 letters; only the last
    // differs. A lookup that cut long names short or compared lengths alone would find the link
    // here.
    EXPECT_EQ(sim::io::LookupDevice(u"\\??\\" + std::u16string(201, u'q'), &found, &remainder),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Unlink(u"\\??\\" + upper), STATUS_SUCCESS);
}

TEST_F(IoNamespaceTest, LinksCollideDeleteAndReportTheirTarget)
{
    EXPECT_EQ(Link(u"\\DosDevices\\Global\\IoTestCtl_1", u"\\Device\\IoTestCtl_1"), STATUS_SUCCESS);
    // Both spellings lead to the same directory and case is ignored, so this is the name just
    // taken. The refused call leaves the first link's target as it was, which the next check reads
    // through a third spelling.
    EXPECT_EQ(Link(u"\\GLOBAL??\\iotestctl_1", u"\\Device\\Elsewhere"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(sim::io::SymbolicLinkTarget(u"\\??\\IoTestCtl_1"), u"\\Device\\IoTestCtl_1");
    EXPECT_THAT(sim::io::DirectoryEntries(u"\\DosDevices"), Contains(u"IoTestCtl_1"));

    EXPECT_EQ(Unlink(u"\\DosDevices\\Global\\IoTestCtl_1"), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::SymbolicLinkTarget(u"\\GLOBAL??\\IoTestCtl_1"), std::nullopt);
    EXPECT_EQ(Unlink(u"\\DosDevices\\Global\\IoTestCtl_1"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Deleting the link freed its name, so it can be made again with another target.
    EXPECT_EQ(Link(u"\\DosDevices\\Global\\IoTestCtl_1", u"\\Device\\Elsewhere"), STATUS_SUCCESS);
}

TEST_F(IoNamespaceTest, DeletingALinkNeverDeletesWhatItNames)
{
    MakeDevice(nullptr, nullptr, u"\\Device\\IoTestKept");
    // The name is taken as it stands: it is a device and not a link, so the call is refused and
    // the device keeps its name.
    EXPECT_EQ(Unlink(u"\\Device\\IoTestKept"), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(sim::io::LookupKind(u"\\Device\\IoTestKept"), sim::io::ObjectKind::Device);
}

class IoNamedEventTest : public IoTest {
protected:
    // The caller has to close the handle it gets. The returned pointer carries no reference of its
    // own, so it is good only while a handle or a separate reference holds the event.
    PKEVENT Create(const std::u16string& name, PHANDLE handle, bool notification = true)
    {
        UNICODE_STRING counted = Counted(name);
        return notification ? IoCreateNotificationEvent(&counted, handle)
                            : IoCreateSynchronizationEvent(&counted, handle);
    }
};

TEST_F(IoNamedEventTest, SecondCreateOpensTheSameSignalledEvent)
{
    HANDLE first = nullptr, second = nullptr;
    PKEVENT event = Create(u"\\BaseNamedObjects\\IoTestEvent", &first);
    ASSERT_NE(event, nullptr);
    EXPECT_NE(KeReadStateEvent(event), 0); // a new named event starts signalled
    // Moves the event out of its starting state, so that a second create which made a new event or
    // set the old one up again would show as signalled.
    KeClearEvent(event);
    PKEVENT again = Create(u"\\BaseNamedObjects\\Global\\IOTESTEVENT", &second);
    EXPECT_EQ(again, event);
    // Each create gives a handle of its own, even to the same event, so both have to be closed.
    EXPECT_NE(second, first);
    EXPECT_EQ(KeReadStateEvent(again), 0); // the same event, in the state it was left in

    PVOID byHandle = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(second, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, &byHandle, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(byHandle, event);
    // This reference has to go before the part below: while it is held the event stays in use
    // after both handles are closed, and the name would open the old, cleared event.
    ObDereferenceObject(byHandle);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);

    // Nobody holds it any more: the name now makes a new event.
    HANDLE third = nullptr;
    PKEVENT fresh = Create(u"\\BaseNamedObjects\\IoTestEvent", &third);
    ASSERT_NE(fresh, nullptr);
    // The state tells the new event from the old one, which was left cleared. Comparing pointers
    // would prove nothing, as freed memory may be handed out again.
    EXPECT_NE(KeReadStateEvent(fresh), 0);
    EXPECT_EQ(ZwClose(third), STATUS_SUCCESS);
}

TEST_F(IoNamedEventTest, HeldByReferenceTheEventKeepsItsName)
{
    HANDLE handle = nullptr;
    PKEVENT event = Create(u"\\BaseNamedObjects\\IoTestHeld", &handle);
    // The reference alone now holds the event: the handle is closed, yet creating by the same name
    // still finds it.
    ObReferenceObject(event);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    HANDLE again = nullptr;
    EXPECT_EQ(Create(u"\\BaseNamedObjects\\IoTestHeld", &again), event);
    EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
    ObDereferenceObject(event);
}

TEST_F(IoNamedEventTest, ExpiringUnusedEventsDropsOnlyThoseNobodyHolds)
{
    HANDLE closed = nullptr, open = nullptr, held = nullptr;
    ASSERT_NE(Create(u"\\BaseNamedObjects\\IoTestClosed", &closed), nullptr);
    PKEVENT stillOpen = Create(u"\\BaseNamedObjects\\IoTestOpen", &open);
    PKEVENT referenced = Create(u"\\BaseNamedObjects\\IoTestReferenced", &held);
    ASSERT_NE(stillOpen, nullptr);
    ASSERT_NE(referenced, nullptr);
    ObReferenceObject(referenced);
    // From here the first event has no holder, the second has its open handle and the third has
    // only the reference taken above.
    EXPECT_EQ(ZwClose(closed), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(held), STATUS_SUCCESS);
    // Counted after the handles are closed: the unheld event is still alive at this point, and
    // goes only when the pass below runs.
    const size_t objects = sim::ob::LiveObjectCount();

    EXPECT_EQ(sim::io::ExpireUnusedEvents(), 1u);
    EXPECT_EQ(sim::ob::LiveObjectCount(), objects - 1); // the closed one is freed now
    EXPECT_EQ(sim::io::LookupKind(u"\\BaseNamedObjects\\IoTestClosed"), std::nullopt);
    EXPECT_EQ(sim::io::LookupKind(u"\\BaseNamedObjects\\IoTestOpen"), sim::io::ObjectKind::Event);
    EXPECT_EQ(sim::io::LookupKind(u"\\BaseNamedObjects\\IoTestReferenced"), sim::io::ObjectKind::Event);
    EXPECT_EQ(sim::io::ExpireUnusedEvents(), 0u);

    // Once the last holders go, the next pass drops the rest.
    EXPECT_EQ(ZwClose(open), STATUS_SUCCESS);
    ObDereferenceObject(referenced);
    // The two are the event whose handle has just been closed and the one whose reference has just
    // been dropped.
    EXPECT_EQ(sim::io::ExpireUnusedEvents(), 2u);
    EXPECT_EQ(sim::io::LookupKind(u"\\BaseNamedObjects\\IoTestOpen"), std::nullopt);
}

TEST_F(IoNamedEventTest, SynchronizationEventResetsOnASatisfiedWait)
{
    HANDLE handle = nullptr;
    PKEVENT event = Create(u"\\BaseNamedObjects\\IoTestSync", &handle, false);
    ASSERT_NE(event, nullptr);
    // A new named event starts signalled, so the wait is met with no other thread to set it.
    // Meeting it resets a synchronization event, which is why the state then reads 0.
    EXPECT_EQ(iotest::WaitForever(event), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(IoNamedEventTest, NameOfSomethingElseOrInNoDirectoryGivesNoEvent)
{
    MakeDevice(nullptr, nullptr, u"\\Device\\IoTestNotAnEvent");
    HANDLE handle = nullptr;
    EXPECT_EQ(Create(u"\\Device\\IoTestNotAnEvent", &handle), nullptr);
    // The missing directory is not created on the way. Neither failed call writes a handle, so
    // there is nothing to close.
    EXPECT_EQ(Create(u"\\NoSuchDir\\IoTestEvent", &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
