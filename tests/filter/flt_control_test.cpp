// Control devices for the network driver: creation with their security, routing to the network
// driver's table, deletion with and without open handles, reuse by name, the worker queue
// (cancellation, removal with requests queued) and the clean-up at removal and unload.
#include "flt_fixture.h"

#include <deque>
#include <memory>

#include "sim/kernel/iouser.h"
#include "sim/trace/trace.h"
#include "vttrace.h"

namespace flttest
{
namespace
{

using sim::pnp::Node;
using sim::user::Disposition;
using sim::user::Process;

// A protected access list, which inherits nothing: the system account gets full access,
// administrators get read, write and execute, and everyone else is refused because no entry
// matches them.
constexpr char16_t kSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)";

// The names of one control device as the network driver forms them; the counted strings point
// into this object, so it stays where it is.
struct Names
{
    explicit Names(const std::u16string& base)
        : device(u"\\Device\\" + base), link(u"\\DosDevices\\Global\\" + base), open(u"\\\\.\\" + base),
          deviceName(Counted(device)), linkName(Counted(link))
    {
    }
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    std::u16string device, link, open;
    // Declared after the strings they describe, because members are built in order of declaration:
    // the counted strings take their pointers from strings that are already complete.
    UNICODE_STRING deviceName, linkName;
};

// Drives the filter through the two I/O controls that create and delete control devices. A request
// is passed as the system buffer itself, so the driver's answer, such as the new ControlDevice,
// lands in the test's own variable and the same request can then be used for the deletion.
// Synchronous helpers cover the plain cases; SendAsync and BlockedWorker set up requests that wait
// in the worker's queue.
class ControlTest : public FilterTest
{
  protected:
    Names& NamesFor(const std::u16string& base)
    {
        names_.push_back(std::make_unique<Names>(base));
        return *names_.back();
    }
    // The owner is a mere marker that tests compare with LastControlOwner. The request keeps
    // pointers to the names and the table, so both have to outlive its use.
    ControlDeviceRequest Request(Names& names, ControlDispatchTable* table, PVOID owner = (PVOID)0x1234)
    {
        ControlDeviceRequest request{};
        request.Owner = owner;
        request.DeviceName = &names.deviceName;
        request.LinkName = &names.linkName;
        request.DispatchTable = table;
        return request;
    }
    // Both lengths default to 64, the size the driver accepts for input and output;
    // RequestLengthTest passes others.
    static IoctlResult Create(PDEVICE_OBJECT target, ControlDeviceRequest& request, ULONG in = 64,
                              ULONG out = 64)
    {
        return Ioctl(target, IOCTL_VTDEV_CREATE_CONTROL_DEVICE, &request, in, out);
    }
    static IoctlResult Delete(PDEVICE_OBJECT target, ControlDeviceRequest& request, ULONG in = 64,
                              ULONG out = 64)
    {
        return Ioctl(target, IOCTL_VTDEV_DELETE_CONTROL_DEVICE, &request, in, out);
    }
    // An I/O control sent without waiting (it stays queued for the worker).
    static std::unique_ptr<TestIrp> SendAsync(PDEVICE_OBJECT target, ULONG code,
                                              ControlDeviceRequest& request)
    {
        auto irp = std::make_unique<TestIrp>(target, IRP_MJ_DEVICE_CONTROL);
        irp->Location()->Parameters.DeviceIoControl.IoControlCode = code;
        irp->Location()->Parameters.DeviceIoControl.InputBufferLength = 64;
        irp->Location()->Parameters.DeviceIoControl.OutputBufferLength = 64;
        // The worker reads and fills the caller's request directly, so the request must stay alive
        // until the IRP has completed.
        irp->Irp()->AssociatedIrp.SystemBuffer = &request;
        irp->Send();
        return irp;
    }
    static bool Exists(const std::u16string& name) { return sim::io::LookupKind(name).has_value(); }
    // Polls in steps of one simulated millisecond, which lets the other threads run. There is no
    // time limit: a condition that stays false hangs the test.
    static void WaitUntil(const std::function<bool()>& condition)
    {
        while (!condition())
            sim::clock::SleepFor(sim::clock::kMillisecond);
    }
    // The worker thread changes this field, so it is read under the queue's lock. Comparing the
    // result with an IRP tells whether the worker has taken that request off the queue.
    static PIRP CurrentRequestOf(FilterDeviceExtension* extension)
    {
        KIRQL irql;
        KeAcquireSpinLock(&extension->QueueLock, &irql);
        PIRP irp = extension->CurrentRequest;
        KeReleaseSpinLock(&extension->QueueLock, irql);
        return irp;
    }

    // Holds the worker inside a deletion: a kernel DEVICE_CONTROL on the control device blocks in
    // the network driver's routine (holding the device's remove lock), and the deletion waits for
    // it. Release() lets both finish.
    class BlockedWorker
    {
      public:
        // The victim must come from a successful create, as its ControlDevice receives the
        // blocking request. The steps are ordered: the event is in place before the request is
        // sent, the deletion is sent once the routine is known to be inside, and the constructor
        // returns when the worker has the deletion in hand. Requests sent after that stay queued.
        BlockedWorker(ControlTest& test, Node node, ControlDeviceRequest& victim) : node_(node)
        {
            KeInitializeEvent(&hold_, NotificationEvent, FALSE);
            Calls().holdControl = &hold_;
            PDEVICE_OBJECT control = victim.ControlDevice;
            control_ = std::make_unique<TestIrp>(control, IRP_MJ_DEVICE_CONTROL);
            // Sending blocks inside the network driver's routine, so it needs a thread of its own;
            // otherwise the test could not go on to send the deletion.
            sender_ = std::make_unique<Thread>(
                [this]
                {
                    control_->Send();
                    control_->Wait();
                });
            WaitUntil([] { return Calls().inControl.load(); });
            delete_ = SendAsync(TopOf(node), IOCTL_VTDEV_DELETE_CONTROL_DEVICE, victim);
            FilterDeviceExtension* extension = ExtensionOf(node);
            // Seeing the deletion as the current request proves that the worker is busy with it,
            // and not that it is merely queued.
            WaitUntil([this, extension] { return CurrentRequestOf(extension) == delete_->Irp(); });
            (void)test;
        }
        // Tests call this before the object goes out of scope, since the blocked routine waits on
        // an event stored in it. The sender finishes first, which frees the device for the
        // deletion, and the shared pointer to the event is cleared once nobody waits on it.
        void Release()
        {
            KeSetEvent(&hold_, IO_NO_INCREMENT, FALSE);
            sender_.reset();
            delete_->Wait();
            Calls().holdControl = nullptr;
        }
        TestIrp& DeleteRequest() { return *delete_; }

      private:
        Node node_;
        KEVENT hold_;
        std::unique_ptr<TestIrp> control_;
        std::unique_ptr<Thread> sender_;
        std::unique_ptr<TestIrp> delete_;
    };

    // Each entry is allocated separately, so references handed out by NamesFor and the pointers
    // inside requests stay valid as more names are added.
    std::deque<std::unique_ptr<Names>> names_;
    // The tables report different numbers when called, so a test can tell which one served a
    // request: the second sets tableId to 2.
    ControlDispatchTable one_ = TableOne();
    ControlDispatchTable two_ = TableTwo();
};

TEST_F(ControlTest, CreateMakesASecuredDeviceWithItsLink)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    IoctlResult result = Create(TopOf(node), request);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // On success the whole structure of 64 bytes is returned; failed requests report 0, so nothing
    // is copied back to the sender.
    EXPECT_EQ(result.information, 64u);
    PDEVICE_OBJECT control = request.ControlDevice;
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(request.FilterDevice, FilterDeviceOf(node));
    EXPECT_EQ(sim::io::DeviceName(control), names.device);
    EXPECT_EQ(sim::io::SymbolicLinkTarget(names.link), names.device);
    EXPECT_EQ(sim::io::DeviceSddl(control), kSddl);
    EXPECT_EQ(control->DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
    // With this flag the device's own access list also guards opens of names below the device,
    // such as its name followed by a further path part.
    EXPECT_TRUE(control->Characteristics & FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(control->Flags & DO_BUFFERED_IO);
    // A driver that creates a device outside its DriverEntry must clear this flag itself, or the
    // I/O manager refuses to open the device.
    EXPECT_FALSE(control->Flags & DO_DEVICE_INITIALIZING);
    auto* extension = static_cast<ControlDeviceExtension*>(control->DeviceExtension);
    EXPECT_EQ(extension->Type, (ULONG)FltExtensionControl);
    EXPECT_EQ(extension->FilterDevice, FilterDeviceOf(node));
    EXPECT_STREQ(extension->TraceName, "sorvfilter0");
    // The filter remembers the device and the owner of its latest create request.
    EXPECT_EQ(ExtensionOf(node)->LastControlDevice, control);
    EXPECT_EQ(ExtensionOf(node)->LastControlOwner, (PVOID)0x1234);

    // The request goes back as the create left it, with ControlDevice filled in. With no handle
    // open, one deletion takes away both the device and its link.
    result = Delete(TopOf(node), request);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);
    EXPECT_FALSE(Exists(names.device));
    EXPECT_FALSE(Exists(names.link));
}

TEST_F(ControlTest, OpensOfAnAdministratorReachTheNetworkDriver)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);

    Process admin(sim::se::AdministratorToken(), "admin");
    HANDLE handle = nullptr;
    ASSERT_EQ(
        admin.CreateFile(names.open, GENERIC_READ | GENERIC_WRITE, 0, Disposition::OpenExisting, &handle),
        STATUS_SUCCESS);
    EXPECT_EQ(Calls().create.load(), 1);
    EXPECT_EQ(Calls().lastDevice, request.ControlDevice);
    // The count of open handles decides later whether a deletion may take the device away; it
    // returns to 0 after the close below.
    EXPECT_EQ(static_cast<ControlDeviceExtension*>(request.ControlDevice->DeviceExtension)->OpenCount, 1);

    UCHAR buffer[8] = {};
    ULONG bytes = 0;
    EXPECT_EQ(admin.ReadFile(handle, buffer, sizeof(buffer), &bytes), STATUS_SUCCESS);
    // The buffer has room for 8 bytes, but the count is that of the answer the network driver's
    // routine gave, passed through unchanged.
    EXPECT_EQ(bytes, sizeof(kReadAnswer));
    EXPECT_EQ(memcmp(buffer, kReadAnswer, sizeof(kReadAnswer)), 0);
    EXPECT_EQ(admin.WriteFile(handle, "hello", 5, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(admin.DeviceIoControl(handle, IOCTL_VTDEV_GET_CLIENT_ID, nullptr, 0, nullptr, 0, &bytes),
              STATUS_SUCCESS);
    // Closing the last handle makes the system send a cleanup and then a close, so both counters
    // below go to 1.
    EXPECT_EQ(admin.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(Calls().read.load(), 1);
    EXPECT_EQ(Calls().write.load(), 1);
    EXPECT_EQ(Calls().control.load(), 1);
    EXPECT_EQ(Calls().cleanup.load(), 1);
    EXPECT_EQ(Calls().close.load(), 1);
    EXPECT_EQ(static_cast<ControlDeviceExtension*>(request.ControlDevice->DeviceExtension)->OpenCount, 0);
    EXPECT_EQ(Delete(TopOf(node), request).status, STATUS_SUCCESS);
}

// The control device's record under contention: a program opens, reads and closes the device
// over and over while the network driver has it deleted. Each open either reaches the network
// driver or is refused as gone, each handle closes, and the device and its link go away once
// nothing holds them (the verifier catches a record used after its release).
TEST_F(ControlTest, OpensAndReadsRacingADeleteEndCleanly)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);

    constexpr int kRounds = 40;
    std::atomic<int> opened{0}, refused{0}, badCloses{0}, unexpected{0};
    KEVENT opensStarted;
    KeInitializeEvent(&opensStarted, NotificationEvent, FALSE);
    {
        Thread program(
            [&]
            {
                Process admin(sim::se::AdministratorToken(), "admin");
                for (int i = 0; i < kRounds; ++i)
                {
                    // Signalled at the start of the second round, when the first has opened, read
                    // and closed the device. At least one open therefore succeeds, and the
                    // deletion meets the remaining 39 rounds at an arbitrary point.
                    if (i == 1)
                        KeSetEvent(&opensStarted, IO_NO_INCREMENT, FALSE);
                    HANDLE handle = nullptr;
                    NTSTATUS status =
                        admin.CreateFile(names.open, GENERIC_READ | GENERIC_WRITE, 0, Disposition::OpenExisting, &handle);
                    if (!NT_SUCCESS(status))
                    {
                        ++refused;
                        continue;
                    }
                    ++opened;
                    UCHAR buffer[8];
                    ULONG bytes = 0;
                    status = admin.ReadFile(handle, buffer, sizeof(buffer), &bytes);
                    // A read may find the device already marked as removed although its open
                    // succeeded, because the deletion can fall between the two. Any other failure
                    // counts as unexpected.
                    if (status != STATUS_SUCCESS && status != STATUS_DEVICE_REMOVED)
                        ++unexpected;
                    if (admin.CloseHandle(handle) != STATUS_SUCCESS)
                        ++badCloses;
                }
            });
        // The delete runs while the program is under way (its first open waits for nothing).
        WaitForever(&opensStarted);
        EXPECT_EQ(Delete(TopOf(node), request).status, STATUS_SUCCESS);
    }
    // The thread has ended with the block above, so the counters are final. Every round adds to
    // exactly one of these two: 40 in all.
    EXPECT_EQ(opened.load() + refused.load(), kRounds);
    EXPECT_GE(opened.load(), 1) << "the first open came before the delete";
    EXPECT_EQ(badCloses.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_LE(Calls().create.load(), opened.load()) << "a refused open never reaches the network driver";
    // May be lower: a handle that is closed after the device was marked as removed closes
    // successfully without a call to the network driver.
    EXPECT_LE(Calls().close.load(), Calls().create.load());
    // A handle open at the delete kept the device: the next delete takes it away.
    EXPECT_EQ(Delete(TopOf(node), request).status, STATUS_SUCCESS);
    EXPECT_FALSE(Exists(names.device));
    EXPECT_FALSE(Exists(names.link));
}

TEST_F(ControlTest, OpensOfAPlainUserAreRefused)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);
    Process user(sim::se::UserToken(), "user");
    HANDLE handle = nullptr;
    // The second path names something below the device. It is refused like the device itself, and
    // both refusals come before the network driver's create routine is called.
    for (const std::u16string& path : {names.open, names.open + u"\\7"})
        EXPECT_EQ(user.CreateFile(path, GENERIC_READ, 0, Disposition::OpenExisting, &handle),
                  STATUS_ACCESS_DENIED);
    EXPECT_EQ(Calls().create.load(), 0);
}

TEST_F(ControlTest, DeleteWithAHandleOpenKeepsTheDeviceUntilTheNextDelete)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);
    Process admin(sim::se::AdministratorToken(), "admin");
    HANDLE handle = nullptr;
    ASSERT_EQ(
        admin.CreateFile(names.open, GENERIC_READ | GENERIC_WRITE, 0, Disposition::OpenExisting, &handle),
        STATUS_SUCCESS);

    // Deletion reports full success even though the open handle keeps the device and its link in
    // place, so the caller cannot tell the two outcomes apart from the answer.
    IoctlResult result = Delete(TopOf(node), request);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);
    EXPECT_TRUE(Exists(names.device));
    EXPECT_TRUE(Exists(names.link));

    // The device is marked removed: nothing reaches the network driver any more.
    UCHAR buffer[8];
    ULONG bytes = 0;
    EXPECT_EQ(admin.ReadFile(handle, buffer, sizeof(buffer), &bytes), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(admin.WriteFile(handle, buffer, sizeof(buffer), &bytes), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(admin.DeviceIoControl(handle, IOCTL_VTDEV_GET_CLIENT_ID, nullptr, 0, nullptr, 0, &bytes),
              STATUS_DEVICE_REMOVED);
    HANDLE second = nullptr;
    EXPECT_EQ(admin.CreateFile(names.open, GENERIC_READ, 0, Disposition::OpenExisting, &second),
              STATUS_DEVICE_REMOVED);
    // The close succeeds for the program, but neither cleanup nor close is passed on, which is why
    // the sum below is 0. The single create is from the open before the deletion.
    EXPECT_EQ(admin.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(Calls().read.load() + Calls().write.load() + Calls().control.load() + Calls().cleanup.load() +
                  Calls().close.load(),
              0);
    EXPECT_EQ(Calls().create.load(), 1);

    // Closing the last handle did not remove the device by itself; it takes this second deletion,
    // now that no handle is open.
    EXPECT_EQ(Delete(TopOf(node), request).status, STATUS_SUCCESS);
    EXPECT_FALSE(Exists(names.device));
    EXPECT_FALSE(Exists(names.link));
}

TEST_F(ControlTest, CreateWithTheNamesOfAKeptDeviceReusesIt)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest first = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(node), first).status, STATUS_SUCCESS);
    Process admin(sim::se::AdministratorToken(), "admin");
    HANDLE handle = nullptr;
    ASSERT_EQ(admin.CreateFile(names.open, GENERIC_READ, 0, Disposition::OpenExisting, &handle),
              STATUS_SUCCESS);
    ASSERT_EQ(Delete(TopOf(node), first).status, STATUS_SUCCESS);

    // Names compare without regard to case.
    Names& upper = NamesFor(u"SORVCTL_1");
    ControlDeviceRequest again = Request(upper, &two_, (PVOID)0x5678);
    IoctlResult result = Create(TopOf(node), again);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);
    // The very same device object is handed out again, with the owner and the table of the new
    // request. Creating a second device under a name still in use would fail.
    EXPECT_EQ(again.ControlDevice, first.ControlDevice);
    EXPECT_EQ(again.FilterDevice, FilterDeviceOf(node));
    EXPECT_EQ(ExtensionOf(node)->LastControlOwner, (PVOID)0x5678);

    // The handle opened before now reaches the new table.
    UCHAR buffer[8];
    ULONG bytes = 0;
    EXPECT_EQ(admin.ReadFile(handle, buffer, sizeof(buffer), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(Calls().tableId.load(), 2);
    EXPECT_EQ(admin.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(Delete(TopOf(node), again).status, STATUS_SUCCESS);
    EXPECT_FALSE(Exists(names.device));
}

TEST_F(ControlTest, KeptDeviceOutlivesItsModemAndIsReusedByTheNextOne)
{
    // Different device ids make the two modems separate nodes, each with its own filter device.
    Node first = Plug({.deviceId = u"FLTMODEMA"});
    ASSERT_NE(first, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(first), request).status, STATUS_SUCCESS);
    Process admin(sim::se::AdministratorToken(), "admin");
    HANDLE handle = nullptr;
    ASSERT_EQ(admin.CreateFile(names.open, GENERIC_READ, 0, Disposition::OpenExisting, &handle),
              STATUS_SUCCESS);
    sim::pnp::UnplugRootDevice(first);
    EXPECT_TRUE(Exists(names.device));
    auto* extension = static_cast<ControlDeviceExtension*>(request.ControlDevice->DeviceExtension);
    // The link to the filter device is cut when the modem goes, as the control device lives on and
    // would otherwise point to a deleted object. The next create sets it to the second modem's
    // filter device.
    EXPECT_EQ(extension->FilterDevice, nullptr);

    Node second = Plug({.deviceId = u"FLTMODEMB"});
    ASSERT_NE(second, nullptr);
    ControlDeviceRequest again = Request(names, &two_);
    ASSERT_EQ(Create(TopOf(second), again).status, STATUS_SUCCESS);
    EXPECT_EQ(again.ControlDevice, request.ControlDevice);
    EXPECT_EQ(again.FilterDevice, FilterDeviceOf(second));
    EXPECT_EQ(extension->FilterDevice, FilterDeviceOf(second));
    // With the handle closed nothing holds the device any more, so this time the removal of the
    // modem can delete it.
    EXPECT_EQ(admin.CloseHandle(handle), STATUS_SUCCESS);

    // The second modem's removal takes the device with it.
    sim::pnp::UnplugRootDevice(second);
    EXPECT_FALSE(Exists(names.device));
    EXPECT_FALSE(Exists(names.link));
}

TEST_F(ControlTest, DeviceLeftWithoutAModemGoesWithTheDriver)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    ControlDeviceRequest request = Request(names, &one_);
    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);
    {
        Process admin(sim::se::AdministratorToken(), "admin");
        HANDLE handle = nullptr;
        ASSERT_EQ(admin.CreateFile(names.open, GENERIC_READ, 0, Disposition::OpenExisting, &handle),
                  STATUS_SUCCESS);
        // The modem goes while the handle is open, so its removal has to leave the device behind.
        // The program ends with the block, yet the device is still there afterwards, because a
        // close does not delete it.
        sim::pnp::UnplugRootDevice(node);
    }
    EXPECT_TRUE(Exists(names.device));
    // The driver stays loaded without a modem; its unload is the last chance to delete a device
    // that no filter device owns.
    EXPECT_NE(sim::pnp::LoadedDriver(kFilterService), nullptr);
    sim::pnp::RemoveAllAndUnload();
    EXPECT_FALSE(Exists(names.device));
    EXPECT_FALSE(Exists(names.link));
}

TEST_F(ControlTest, RemovalDeletesEveryControlDeviceOfTheModem)
{
    Node node = Plug({.deviceId = u"FLTMODEMA"});
    Node other = Plug({.deviceId = u"FLTMODEMB"});
    ASSERT_NE(node, nullptr);
    ASSERT_NE(other, nullptr);
    Names& a = NamesFor(u"sorvctl_1");
    Names& b = NamesFor(u"sorvctl_2");
    Names& c = NamesFor(u"sorvctl_3");
    ControlDeviceRequest ra = Request(a, &one_), rb = Request(b, &one_), rc = Request(c, &one_);
    ASSERT_EQ(Create(TopOf(node), ra).status, STATUS_SUCCESS);
    ASSERT_EQ(Create(TopOf(node), rb).status, STATUS_SUCCESS);
    // This one belongs to the second modem and must survive the removal of the first.
    ASSERT_EQ(Create(TopOf(other), rc).status, STATUS_SUCCESS);
    sim::pnp::UnplugRootDevice(node);
    EXPECT_FALSE(Exists(a.device));
    EXPECT_FALSE(Exists(b.device));
    EXPECT_TRUE(Exists(c.device));
}

struct LengthCase
{
    ULONG in, out;
};

class RequestLengthTest : public ControlTest, public ::testing::WithParamInterface<LengthCase>
{
};

// Both kinds of request are checked. For the deletion a device is first made with correct lengths
// and the filled request copied again, so the length is the one thing wrong, and the device must
// still exist afterwards.
TEST_P(RequestLengthTest, RequestsOfAnotherSizeAreRefusedWithAnEmptyAnswer)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    // Larger than the longest length tried, 65, so the driver has real memory behind every length
    // it is told.
    std::vector<UCHAR> buffer(128, 0);
    ControlDeviceRequest request = Request(names, &one_);
    memcpy(buffer.data(), &request, sizeof(request));
    IoctlResult result =
        Ioctl(TopOf(node), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, buffer.data(), GetParam().in, GetParam().out);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    EXPECT_FALSE(Exists(names.device));

    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);
    memcpy(buffer.data(), &request, sizeof(request));
    result =
        Ioctl(TopOf(node), IOCTL_VTDEV_DELETE_CONTROL_DEVICE, buffer.data(), GetParam().in, GetParam().out);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(Exists(names.device));
}

// In turn: input one byte short, both lengths one byte too long, output one byte short, and no
// output at all. Only 64 for both is accepted.
INSTANTIATE_TEST_SUITE_P(Lengths, RequestLengthTest,
                         ::testing::Values(LengthCase{63, 64}, LengthCase{65, 65}, LengthCase{64, 63},
                                           LengthCase{64, 0}));

TEST_F(ControlTest, RequestsWithoutUsableNamesOrTableAreRefused)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    // One name has no characters. The other has a length of 3 bytes, which cannot be a whole
    // number of two-byte characters.
    UNICODE_STRING empty{0, 0, names.deviceName.Buffer};
    UNICODE_STRING odd{3, 4, names.deviceName.Buffer};
    // Four copies of a valid request, each spoiled in a single field, so every refusal has one
    // possible cause.
    std::vector<ControlDeviceRequest> requests(4, Request(names, &one_));
    requests[0].DeviceName = nullptr;
    requests[1].LinkName = &empty;
    requests[2].DeviceName = &odd;
    requests[3].DispatchTable = nullptr;
    for (ControlDeviceRequest& request : requests)
    {
        IoctlResult result = Create(TopOf(node), request);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_FALSE(Exists(names.device));
}

TEST_F(ControlTest, LinkThatCannotBeMadeUndoesTheDevice)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_1");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Elsewhere");
    // The link name is taken beforehand, so the device can be made but its link cannot. The driver
    // has to delete the device again and pass on the collision status.
    ASSERT_EQ(IoCreateSymbolicLink(&names.linkName, &target), STATUS_SUCCESS);
    ControlDeviceRequest request = Request(names, &one_);
    IoctlResult result = Create(TopOf(node), request);
    EXPECT_EQ(result.status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(result.information, 0u);
    EXPECT_FALSE(Exists(names.device));
    // Success here also shows that the driver left alone the link it had not made itself.
    EXPECT_EQ(IoDeleteSymbolicLink(&names.linkName), STATUS_SUCCESS);
}

TEST_F(ControlTest, NameCopyThatCannotBeMadeUndoesTheDevice)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& names = NamesFor(u"sorvctl_odd_length_name_17"); // a link name of a size nothing else allocates
    ControlDeviceRequest request = Request(names, &one_);
    sim::trace::Session session(kVtTraceFilter, TRACE_LEVEL_ERROR);
    // Fails the next allocation of exactly the link name's length in bytes: 19 characters of
    // prefix and 26 of name make 45, or 90 bytes. The size singles out the copy of that name.
    sim::verifier::FailAllocationsOfSize(names.linkName.Length, 1);
    IoctlResult result = Create(TopOf(node), request);
    sim::verifier::ClearAllocationFailures();
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);
    EXPECT_FALSE(Exists(names.device));
    EXPECT_FALSE(Exists(names.link));
    EXPECT_TRUE(sim::trace::Contains("no memory for the names of control device"));
    // Nothing is left behind that would block the name.
    EXPECT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);
}

TEST_F(ControlTest, TwoCreatesInARowBothComplete)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    ControlDeviceRequest first = Request(NamesFor(u"sorvctl_1"), &one_);
    ControlDeviceRequest second = Request(NamesFor(u"sorvctl_2"), &one_);
    // Both requests are sent before either is waited for, so the second can arrive while the
    // worker is busy with the first and must not be lost.
    LONGLONG start = sim::clock::SinceBoot();
    std::unique_ptr<TestIrp> a = SendAsync(TopOf(node), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, first);
    std::unique_ptr<TestIrp> b = SendAsync(TopOf(node), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, second);
    a->Wait();
    b->Wait();
    EXPECT_EQ(a->Status(), STATUS_SUCCESS);
    EXPECT_EQ(b->Status(), STATUS_SUCCESS);
    // One request per wake-up: the second waits at most for the worker's next time-out.
    EXPECT_LE(sim::clock::SinceBoot() - start, sim::clock::kSecond + sim::clock::kMillisecond);
    EXPECT_NE(first.ControlDevice, second.ControlDevice);
}

TEST_F(ControlTest, RequestCancelledWhileQueuedCompletesOnce)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& victimNames = NamesFor(u"sorvctl_1");
    Names& queuedNames = NamesFor(u"sorvctl_2");
    ControlDeviceRequest victim = Request(victimNames, &one_);
    ASSERT_EQ(Create(TopOf(node), victim).status, STATUS_SUCCESS);

    BlockedWorker blocked(*this, node, victim);
    ControlDeviceRequest queued = Request(queuedNames, &one_);
    // The worker is held in the deletion, so this create can get no further than the queue.
    std::unique_ptr<TestIrp> create = SendAsync(TopOf(node), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, queued);
    EXPECT_FALSE(create->Completed());
    // Returns true when the request had a cancel routine, so a queued request must carry one until
    // the worker takes it.
    EXPECT_TRUE(IoCancelIrp(create->Irp()));
    create->Wait();
    EXPECT_EQ(create->Status(), STATUS_CANCELLED);
    EXPECT_EQ(create->Information(), 0u);
    // The deletion is still waiting for the routine inside the network driver.
    EXPECT_FALSE(blocked.DeleteRequest().Completed());

    blocked.Release();
    EXPECT_EQ(blocked.DeleteRequest().Status(), STATUS_SUCCESS);
    // Checked after the worker has run on: it must not find the cancelled request in the queue and
    // complete it a second time, nor create its device.
    EXPECT_EQ(create->Completions(), 1);
    EXPECT_FALSE(Exists(victimNames.device));
    EXPECT_FALSE(Exists(queuedNames.device));
    EXPECT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
}

TEST_F(ControlTest, RemoveWithRequestsQueuedDoesNotHang)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    Names& victimNames = NamesFor(u"sorvctl_1");
    ControlDeviceRequest victim = Request(victimNames, &one_);
    ASSERT_EQ(Create(TopOf(node), victim).status, STATUS_SUCCESS);
    FilterDeviceExtension* extension = ExtensionOf(node);

    BlockedWorker blocked(*this, node, victim);
    ControlDeviceRequest y = Request(NamesFor(u"sorvctl_2"), &one_);
    ControlDeviceRequest z = Request(NamesFor(u"sorvctl_3"), &one_);
    std::unique_ptr<TestIrp> first = SendAsync(TopOf(node), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, y);
    std::unique_ptr<TestIrp> second = SendAsync(TopOf(node), IOCTL_VTDEV_CREATE_CONTROL_DEVICE, z);
    NTSTATUS removed = STATUS_PENDING;
    // Removal waits for the worker, which is still blocked, so it runs on its own thread while the
    // test releases the worker.
    Thread remover([&] { removed = sim::pnp::RemoveDevice(node); }, "remover");
    // Removal has asked the worker to stop while it is still inside the deletion.
    WaitUntil([extension] { return KeReadStateEvent(&extension->StopEvent) != 0; });
    blocked.Release();
    remover.Join();
    EXPECT_EQ(removed, STATUS_SUCCESS);
    first->Wait();
    second->Wait();
    // The kick takes the first queued request; the stop is seen before the second.
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    // The request left in the queue is completed with this status, not dropped; otherwise its
    // sender would wait forever.
    EXPECT_EQ(second->Status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(second->Information(), 0u);
    EXPECT_EQ(first->Completions() + second->Completions(), 2);
    // What the first request created went with the modem.
    EXPECT_FALSE(Exists(victimNames.device));
    // The names are stored in the order they were asked for: entry 0 is the victim, 1 and 2 belong
    // to the two queued requests.
    EXPECT_FALSE(Exists(names_[1]->device));
    EXPECT_FALSE(Exists(names_[2]->device));
}

TEST_F(ControlTest, RequestsAfterTheWorkerStoppedAreRefused)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    PDEVICE_OBJECT filter = FilterDeviceOf(node);
    // Stops the worker directly while the device is still present. A later request has nobody to
    // serve it, so it must be refused at once and not queued.
    FLT_StopWorkerThread(filter);
    ControlDeviceRequest request = Request(NamesFor(u"sorvctl_1"), &one_);
    IoctlResult result = Create(TopOf(node), request);
    EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(ExtensionOf(node)->WorkerThread, nullptr);
    // Removal has to cope with a worker that has already been stopped.
    EXPECT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS);
}

TEST_F(ControlTest, OtherIrpsOnAControlDeviceAreRefused)
{
    Node node = Plug();
    ASSERT_NE(node, nullptr);
    ControlDeviceRequest request = Request(NamesFor(u"sorvctl_1"), &one_);
    ASSERT_EQ(Create(TopOf(node), request).status, STATUS_SUCCESS);
    struct Case
    {
        UCHAR major;
        NTSTATUS status;
    };
    // Internal device control has a refusal status of its own; the other three share
    // STATUS_NOT_SUPPORTED. Plug and play and power requests are included because a control device
    // is not part of any device stack.
    for (Case test : {Case{IRP_MJ_INTERNAL_DEVICE_CONTROL, STATUS_UNSUCCESSFUL},
                      Case{IRP_MJ_FLUSH_BUFFERS, STATUS_NOT_SUPPORTED},
                      Case{IRP_MJ_PNP, STATUS_NOT_SUPPORTED}, Case{IRP_MJ_POWER, STATUS_NOT_SUPPORTED}})
    {
        TestIrp irp(request.ControlDevice, test.major);
        // Power requests are sent by a separate call, but must be completed by the driver like the
        // others, or the wait below would not end.
        if (test.major == IRP_MJ_POWER)
            irp.SendPower();
        else
            irp.Send();
        irp.Wait();
        EXPECT_EQ(irp.Status(), test.status) << (int)test.major;
    }
}

} // namespace
} // namespace flttest
