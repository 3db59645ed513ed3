// The driver-wide power-state requests and the device-notify request of the serial ports on a
// whole machine: the answers after load and after power transitions, short buffers, one parked
// notify per port and every way it ends (cancel, its handle's cleanup, a download-service handle,
// surprise and orderly removal), the download-service name and the handle mark.
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/pnp.h"
#include "tests/serial/ser_fixture.h"

namespace
{

using sertest::Parked;
using sertest::PendingIoctl;
using sertest::SerialPortTest;
using sertest::StartPending;
using sertest::WaitParked;

// The answer byte for a selector other than 0 (system power state) and 1 (sleeping flag).
constexpr UCHAR kUnknownSelector = 0xFF;

class SerialNotifyTest : public SerialPortTest
{
  protected:
    void SetUp() override { Start(); }
    // The name is a global of the driver and two tests point it at their own strings. Cleared here
    // so that the next test starts without a marking name.
    void TearDown() override { RtlZeroMemory(&g_SerDownloadMarkName, sizeof(g_SerDownloadMarkName)); }

    // Kept apart from SetUp so that a derived fixture can change the installs first. The install
    // has to come before the plug, because the ports read their registry values when the device
    // arrives.
    void Start(const std::vector<sertest::SerialInstall>& installs = sertest::DefaultSerialInstalls())
    {
        Install(installs);
        usb_ = Plug();
    }

    // IOCTL_VTUSB_SYSTEM_POWER with a selector: the answer byte, after checking the selector
    // comes back and two bytes were returned.
    UCHAR SystemPower(HANDLE handle, UCHAR selector)
    {
        // The filler shows whether a byte was really written: an untouched answer would come back
        // as 0xCC and match neither the selector nor an expected state.
        UCHAR answer[2] = {0xCC, 0xCC};
        Result r = Ioctl(handle, IOCTL_VTUSB_SYSTEM_POWER, &selector, 1, answer, sizeof(answer));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 2u);
        EXPECT_EQ(answer[0], selector) << "the selector stays in byte 0";
        return answer[1];
    }

    ULONG DevicePower(HANDLE handle)
    {
        ULONG state = 0xCCCCCCCC;
        Result r = Ioctl(handle, IOCTL_VTUSB_DEVICE_POWER, nullptr, 0, &state, sizeof(state));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 4u);
        return state;
    }

    // Parks a notify request on handle and waits until the port holds it.
    void ParkNotify(HANDLE handle, PortDeviceExtension& port, PendingIoctl& pending)
    {
        // The request is issued on a thread of its own, because it does not return until something
        // ends it. The caller's PendingIoctl must therefore live until ExpectCancelled has joined
        // that thread. A failed ASSERT here leaves this helper but not the calling test.
        StartPending(*machine_, handle, IOCTL_VTUSB_VTDEV_NOTIFY, pending);
        WaitParked(port, &port.NotifyIrp);
        ASSERT_NE(Parked(port, &port.NotifyIrp), nullptr);
    }

    // Call this only after something has ended the request, since the join waits for the issuing
    // thread. The join also comes before the status is read, because that thread writes it.
    static void ExpectCancelled(PendingIoctl& pending, PortDeviceExtension& port)
    {
        pending.thread->Join();
        EXPECT_EQ(pending.status, STATUS_CANCELLED);
        EXPECT_EQ(pending.returned, 0u);
        EXPECT_EQ(Parked(port, &port.NotifyIrp), nullptr);
    }

    // The name must belong to an existing port, since the result is dereferenced unchecked and
    // PortDevice gives null for a name it does not find.
    static PortDeviceExtension& Ext(std::u16string_view name) { return *SerPortExtension(PortDevice(name)); }

    // Goes from the port device to its current FDO, from there to the PDO and on to the PnP node.
    // CurrentFdo is null once the device has gone, so take the node before removing it.
    sim::pnp::Node NodeOf(PortDeviceExtension& port)
    {
        return sim::pnp::NodeOf(static_cast<PortFdoExtension*>(port.CurrentFdo->DeviceExtension)->Pdo);
    }

    sim::usb::Port usb_ = 0;
};

TEST_F(SerialNotifyTest, PowerRequestsAnswerTheLastStatesTheDriverSaw)
{
    HANDLE at = Open(u"COM3");
    HANDLE diag = Open(u"COM4");
    // Right after the driver loaded: a working system and device.
    EXPECT_EQ(SystemPower(at, 0), PowerSystemWorking);
    EXPECT_EQ(SystemPower(at, 1), 0);
    EXPECT_EQ(SystemPower(at, 7), kUnknownSelector);
    EXPECT_EQ(DevicePower(at), ULONG(PowerDeviceD0));

    // Hibernation and back, and a device in D2, as the power dispatch records them: every port
    // answers the same driver-wide values.
    struct Step
    {
        ULONG system;
        UCHAR sleeping;
        ULONG device;
    };
    // The first row moves all three values away from what they were after load and the second
    // moves them back, so an answer that was fixed or remembered per handle would fail one of
    // them.
    const Step steps[] = {{PowerSystemHibernate, 1, PowerDeviceD2}, {PowerSystemWorking, 0, PowerDeviceD0}};
    for (const Step& step : steps)
    {
        SCOPED_TRACE("system state " + std::to_string(step.system));
        // The states are set through the driver's own setters, without sending power requests, so
        // the three values can be combined freely while the ports themselves stay powered.
        SERNTF_SetSystemPowerState(step.system);
        SERNTF_SetSystemSleeping(step.sleeping);
        SERNTF_SetDevicePowerState(step.device);
        // The two handles are on different ports, COM3 and COM4, which shows that the values
        // belong to the driver and not to a port.
        for (HANDLE handle : {at, diag})
        {
            EXPECT_EQ(SystemPower(handle, 0), step.system);
            EXPECT_EQ(SystemPower(handle, 1), step.sleeping);
            EXPECT_EQ(DevicePower(handle), step.device);
        }
    }
    // The flag is 1 exactly for the value 1.
    SERNTF_SetSystemSleeping(2);
    EXPECT_EQ(SystemPower(at, 1), 0);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

TEST_F(SerialNotifyTest, ShortBuffersAreRefusedWithNothingReturned)
{
    struct Case
    {
        const char* what;
        ULONG code;
        ULONG inLength;
        ULONG outLength;
        NTSTATUS status;
    };
    // The output lengths of 1 and 3 are one byte short of the full answers of 2 and 4 bytes. The
    // codes differ in how they refuse: the power requests give one general failure, while notify
    // tells a short buffer from a missing one.
    const Case cases[] = {
        {"system power, 1-byte output", IOCTL_VTUSB_SYSTEM_POWER, 1, 1, STATUS_UNSUCCESSFUL},
        {"system power without a selector", IOCTL_VTUSB_SYSTEM_POWER, 0, 2, STATUS_UNSUCCESSFUL},
        {"device power, 3-byte output", IOCTL_VTUSB_DEVICE_POWER, 0, 3, STATUS_UNSUCCESSFUL},
        {"notify, 3-byte output", IOCTL_VTUSB_VTDEV_NOTIFY, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {"notify without buffers", IOCTL_VTUSB_VTDEV_NOTIFY, 0, 0, STATUS_INVALID_PARAMETER},
    };
    HANDLE diag = Open(u"COM4");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const UCHAR selector = 0;
        // The vector has 8 bytes however few are offered to the driver, so a write past the
        // offered length would show as well.
        std::vector<UCHAR> out(8, 0xCC);
        Result r = Ioctl(diag, c.code, c.inLength ? &selector : nullptr, c.inLength,
                         c.outLength ? out.data() : nullptr, c.outLength);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(out, std::vector<UCHAR>(8, 0xCC)) << "nothing of the system buffer comes back";
    }
    EXPECT_EQ(Parked(Ext(u"COM4"), &Ext(u"COM4").NotifyIrp), nullptr);
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
}

TEST_F(SerialNotifyTest, OneNotifyPerPortAndItEndsWhenItsHandleCleansUp)
{
    HANDLE at = Open(u"COM3");
    PortDeviceExtension& port = Ext(u"COM3");
    PendingIoctl first;
    ParkNotify(at, port, first);
    // Kept so that the pointer can be compared after the refused request: the same address means
    // that the first IRP was not replaced.
    PIRP parked = Parked(port, &port.NotifyIrp);

    ULONG value = 0;
    // A plain blocking request is enough here, because a refusal comes back at once. If the port
    // parked this one too, the call would not return.
    EXPECT_EQ(Ioctl(at, IOCTL_VTUSB_VTDEV_NOTIFY, nullptr, 0, &value, sizeof(value)).status, STATUS_UNSUCCESSFUL)
        << "a second notify on the port";
    EXPECT_EQ(Parked(port, &port.NotifyIrp), parked) << "the first stays parked";
    EXPECT_EQ(first.status, STATUS_PENDING);

    // Another port parks its own.
    HANDLE diag = Open(u"COM4");
    PendingIoctl other;
    ParkNotify(diag, Ext(u"COM4"), other);

    // Closing the handle sends its cleanup, which ends the request parked through it. The notify
    // on COM4 belongs to another handle and port and has to survive until that handle is closed.
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
    ExpectCancelled(first, port);
    EXPECT_EQ(other.status, STATUS_PENDING) << "another port's notify is not its handle's";
    EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
    ExpectCancelled(other, Ext(u"COM4"));
}

TEST_F(SerialNotifyTest, ACancelledNotifyCompletesOnceAndTheSlotIsFreeAgain)
{
    HANDLE at = Open(u"COM3");
    PortDeviceExtension& port = Ext(u"COM3");
    PendingIoctl notify;
    ParkNotify(at, port, notify);
    // IoCancelIrp returns TRUE when the IRP had a cancel routine and it was called, so this also
    // checks that the parked request was cancelable.
    EXPECT_TRUE(IoCancelIrp(Parked(port, &port.NotifyIrp)));
    ExpectCancelled(notify, port);
    // The slot takes a new request, and a cancel of that one ends it too.
    PendingIoctl again;
    ParkNotify(at, port, again);
    EXPECT_TRUE(IoCancelIrp(Parked(port, &port.NotifyIrp)));
    ExpectCancelled(again, port);
    EXPECT_EQ(machine_->CloseHandle(at), STATUS_SUCCESS);
}

TEST_F(SerialNotifyTest, RemovalEndsAParkedNotify)
{
    // The surprise pass comes first and plugs the device in again at its end, so the orderly pass
    // starts with a fresh arrival. The orderly pass comes last and leaves the device removed.
    for (bool surprise : {true, false})
    {
        SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
        HANDLE diag = Open(u"COM4");
        PortDeviceExtension& port = Ext(u"COM4");
        PendingIoctl notify;
        ParkNotify(diag, port, notify);
        if (surprise)
        {
            bus_->Unplug(usb_);
        }
        else
        {
            // The node has to be fetched while the port still has its FDO, since NodeOf goes
            // through CurrentFdo.
            sim::pnp::Node node = NodeOf(port);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(sim::pnp::RemoveDevice(node), STATUS_SUCCESS) << "the removal gate does not wait for it";
            EXPECT_EQ(sim::pnp::State(node), sim::pnp::NodeState::Removed);
        }
        ExpectCancelled(notify, port);
        ULONG value = 0;
        // The handle outlives the device, so a program can still send requests on it. Such a
        // request must be answered at once, because no later removal would come to end it.
        EXPECT_NE(Ioctl(diag, IOCTL_VTUSB_VTDEV_NOTIFY, nullptr, 0, &value, sizeof(value)).status, STATUS_PENDING)
            << "a removed port parks none";
        EXPECT_EQ(machine_->CloseHandle(diag), STATUS_SUCCESS);
        sertest::WaitClosed(port);
        if (surprise)
            usb_ = Plug();
    }
}

TEST_F(SerialNotifyTest, ADownloadServiceHandleOpensWithoutThePortAndItsCleanupEndsTheNotify)
{
    // Static because RtlInitUnicodeString stores a pointer to the characters and does not copy
    // them. The leading backslash belongs to the name: opening COM4\VDLMonitor leaves \VDLMonitor
    // as the file name.
    static const WCHAR kMark[] = u"\\VDLMonitor";
    RtlInitUnicodeString(&g_SerDownloadMarkName, kMark);
    PortDeviceExtension& port = Ext(u"COM4");
    HANDLE monitor = Open(u"COM4\\VDLMonitor");
    EXPECT_EQ(port.Open, 0) << "a marked handle does not open the port";
    HANDLE data = Open(u"COM4");
    EXPECT_EQ(port.Open, 1);
    PendingIoctl notify;
    // Parked through the data handle and not the monitor's, so its end below can come only from
    // the marked handle's cleanup reaching across to the port's request.
    ParkNotify(data, port, notify);

    EXPECT_EQ(machine_->CloseHandle(monitor), STATUS_SUCCESS);
    ExpectCancelled(notify, port);
    EXPECT_EQ(port.Open, 1) << "nor does its close close it";
    ULONG rate = 0;
    EXPECT_EQ(Ioctl(data, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, sizeof(rate)).status, STATUS_SUCCESS);
    EXPECT_EQ(machine_->CloseHandle(data), STATUS_SUCCESS);
    sertest::WaitClosed(port);
    EXPECT_EQ(port.Open, 0);
}

// The mark the IRP processor gets for hand-built IRPs on a real port, and what it leaves in the
// file object.
TEST_F(SerialNotifyTest, TheHandleMarkFollowsTheMarkingName)
{
    static const WCHAR kMark[] = u"\\VDLMonitor";
    RtlInitUnicodeString(&g_SerDownloadMarkName, kMark);
    PortDeviceExtension& port = Ext(u"COM4");
    HANDLE data = Open(u"COM4");
    PendingIoctl notify;
    ParkNotify(data, port, notify);

    // Only FileName and FsContext matter to the marking. The object is shared by all calls below,
    // so the mark one call leaves in FsContext is what the next call finds.
    FILE_OBJECT file;
    RtlZeroMemory(&file, sizeof(file));
    PIRP irp = IoAllocateIrp(1, FALSE);
    // A new IRP has no current stack location. This step makes its single location current, so
    // that IoGetCurrentIrpStackLocation returns a usable one.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->FileObject = &file;
    // Sends the same IRP through the tracker with another major code and name. FsContext is left
    // alone between calls, so the order of the checks below matters.
    auto track = [&](UCHAR major, PCWSTR name) {
        location->MajorFunction = major;
        RtlInitUnicodeString(&file.FileName, name);
        return SERNTF_TrackDownloadServiceHandle(&port, irp);
    };

    // Any non-null value will do: it plays a leftover that an open must clear, even when the open
    // itself is not marked.
    PVOID stale = &file;
    file.FsContext = stale;
    EXPECT_EQ(track(IRP_MJ_CREATE, u""), 0);
    EXPECT_EQ(file.FsContext, nullptr) << "an open without a name starts unmarked";
    EXPECT_EQ(track(IRP_MJ_CREATE, u"\\vdlmonitor"), 0) << "case-sensitive";
    EXPECT_EQ(file.FsContext, nullptr);
    EXPECT_EQ(track(IRP_MJ_CREATE, kMark), 1);
    const PVOID marker = file.FsContext;
    EXPECT_NE(marker, nullptr);
    EXPECT_EQ(track(IRP_MJ_DEVICE_CONTROL, kMark), 0) << "only open, cleanup and close carry the mark";
    EXPECT_NE(Parked(port, &port.NotifyIrp), nullptr);
    // The name is empty by now, so the answer of 1 comes from the mark in FsContext and not from a
    // new comparison. This call is also what ends the parked notify, which the device control
    // above left in place.
    EXPECT_EQ(track(IRP_MJ_CLOSE, u""), 1);
    EXPECT_EQ(file.FsContext, nullptr) << "close takes the mark off";
    ExpectCancelled(notify, port);
    EXPECT_EQ(track(IRP_MJ_CLEANUP, u""), 0) << "an unmarked handle";

    location->FileObject = nullptr;
    EXPECT_EQ(track(IRP_MJ_CREATE, kMark), 0) << "no file object";
    // The IRP was never sent to a driver, so no completion frees it and the test has to.
    IoFreeIrp(irp);
    EXPECT_EQ(machine_->CloseHandle(data), STATUS_SUCCESS);
}

// Needs no machine or loaded driver, since the comparison works on its two arguments alone, so
// this is a plain TEST.
TEST(SerialNotifyNames, CompareLowBytesOfEqualLengthNames)
{
    struct Case
    {
        std::u16string a, b;
        bool equal;
    };
    const std::u16string longName(251, u'x');
    // The third row changes the last character from 0x0065 to 0x4165: the low byte is the same, so
    // the names count as equal. The last two rows give the longest length that can match, 251
    // characters; at 252 even identical names are unequal.
    const Case cases[] = {
        {u"\\VDLService", u"\\VDLService", true},
        {u"\\VDLService", u"\\vdlservice", false},
        {u"\\VDLService", std::u16string(u"\\VDLServic") + char16_t(u'e' | 0x4100), true},
        {u"\\VDLService", u"\\VDLServic", false},
        {u"", u"", true},
        {longName, longName, true},
        {longName + u"x", longName + u"x", false},
    };
    for (const Case& c : cases)
    {
        // Lengths are in bytes, twice the character count. UNICODE_STRING has no const buffer, so
        // the const is cast away to pass the strings in.
        UNICODE_STRING a = {USHORT(c.a.size() * 2), USHORT(c.a.size() * 2), const_cast<PWCH>(c.a.data())};
        UNICODE_STRING b = {USHORT(c.b.size() * 2), USHORT(c.b.size() * 2), const_cast<PWCH>(c.b.data())};
        EXPECT_EQ(SERNTF_CompareNames(&a, &b), c.equal) << c.a.size() << " and " << c.b.size() << " characters";
    }
}

class SerialDownloadPortTest : public SerialNotifyTest
{
  protected:
    void SetUp() override
    {
        std::vector<sertest::SerialInstall> installs = sertest::DefaultSerialInstalls();
        // Entry 1 is the stack that becomes COM4. The value has to be in its driver key before
        // Start plugs the device in, which is why this SetUp replaces the base one and does not
        // call it first.
        installs[1].driverKey.push_back(sertest::DwordValue(u"VTDeviceFunction", 2));
        Start(installs);
    }
};

TEST_F(SerialDownloadPortTest, OpensOnlyForTheDownloadService)
{
    PortDeviceExtension& port = Ext(u"COM4");
    // No name at all, the right name in the wrong case, and the right name with one more
    // character: the comparison is exact in case and in length.
    for (const char16_t* path : {u"\\\\.\\COM4", u"\\\\.\\COM4\\vdlservice", u"\\\\.\\COM4\\VDLServiceX"})
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(machine_->CreateFile(path, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_UNSUCCESSFUL)
            << sim::registry::Narrow(path);
        EXPECT_EQ(port.Open, 0);
    }
    // The service name opens the port itself, so Open becomes 1, whereas the marking name of the
    // tests above leaves Open at 0.
    HANDLE service = Open(u"COM4\\VDLService");
    EXPECT_EQ(port.Open, 1) << "the service's open is the port's";
    EXPECT_EQ(machine_->CloseHandle(service), STATUS_SUCCESS);
    sertest::WaitClosed(port);
    EXPECT_EQ(port.Open, 0);
}

} // namespace
