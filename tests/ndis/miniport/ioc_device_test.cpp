// The control device through the filter: creation and deletion, opens allowed and refused by its
// descriptor and the adapter's state, client allocation, opening and release, housekeeping,
// notification slots, the adapter going away, and named events.
#include "ioc_fixture.h"

#include <cstring>

namespace ioctest
{
namespace
{

using Bytes = std::vector<UCHAR>;

// The name goes in as its bare characters with no terminating zero, so the input length equals the
// name length. The length limit checked at the end of the named-event test depends on this.
Bytes Event(const std::string& name)
{
    return Bytes(name.begin(), name.end());
}

TEST_F(IocTest, TheFilterCreatesTheDeviceAndDeletesItWithTheMainRecord)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    std::vector<ControlRecord*> records = Records(adapter);
    ASSERT_EQ(records.size(), 1u);
    ControlRecord* main = records[0];
    EXPECT_EQ(main->Kind, MpIocKindMain);
    EXPECT_STREQ(main->Name, "\\DosDevices\\Global\\{5D1C0A38-7E2B-4C55-9A10-0C0FFEE00001}_1");
    EXPECT_NE(main->Request.ControlDevice, nullptr);
    EXPECT_EQ(main->Request.FilterDevice, FilterDevice());

    HANDLE handle = nullptr;
    // This open uses the device's own name instead of OpenPath(), so both the native name and the
    // path that programs use are covered. The handle is closed before the records are removed,
    // which keeps the deletion below free of open files.
    ASSERT_EQ(Open(admin_, u"\\Device\\" + std::u16string(kInstanceId) + u"_1", &handle), STATUS_SUCCESS);
    EXPECT_EQ(admin_.CloseHandle(handle), STATUS_SUCCESS);

    MPIOC_RemoveAllRecords(adapter);
    EXPECT_TRUE(Records(adapter).empty());
    EXPECT_NE(Open(admin_, OpenPath(), &handle), STATUS_SUCCESS);
}

TEST_F(IocTest, WithoutTheFilterTheAdapterHasNoDeviceAndNoRecord)
{
    MiniportAdapter* adapter = MakeControlAdapter(kInstanceId, false);
    // With no lower device there is nothing to attach the control device to, so creation has to
    // fail. The record list must stay empty as well, because a failed creation may not leave a
    // half-built main record.
    adapter->NextLowerDevice = nullptr;
    EXPECT_EQ(MPIOC_CreateControlDevice(adapter), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Records(adapter).empty());
    HANDLE handle = nullptr;
    EXPECT_NE(Open(admin_, OpenPath(), &handle), STATUS_SUCCESS);
}

TEST_F(IocTest, OpensFollowTheDescriptorAndTheAdapterState)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    HANDLE handle = nullptr;
    // The refusal here is STATUS_ACCESS_DENIED, which comes from the descriptor. The state table
    // below expects STATUS_UNSUCCESSFUL instead, so the two reasons for a refused open can be told
    // apart.
    EXPECT_EQ(Open(user_, OpenPath(), &handle), STATUS_ACCESS_DENIED);
    Process system(sim::se::SystemToken(), "system");
    ASSERT_EQ(Open(system, OpenPath(), &handle), STATUS_SUCCESS);
    system.CloseHandle(handle);

    // Each row replaces the whole flag word, so no row inherits bits from the one before. The last
    // row, 0, shows that an adapter which is not yet initialised refuses opens even with no
    // removal or halt bit set.
    struct
    {
        LONG flags;
        NTSTATUS status;
    } states[] = {
        {kMpStateInitialised, STATUS_SUCCESS},
        {kMpStateInitialised | kMpStatePaused, STATUS_SUCCESS}, // pausing is no bar to opens
        {kMpStateInitialised | kMpStateSurpriseRemoved, STATUS_UNSUCCESSFUL},
        {kMpStateInitialised | kMpStateHalting, STATUS_UNSUCCESSFUL},
        {0, STATUS_UNSUCCESSFUL},
    };
    for (const auto& s : states)
    {
        SCOPED_TRACE(s.flags);
        InterlockedExchange(&adapter->StateFlags, s.flags); // the pump already runs
        NTSTATUS status = Open(admin_, OpenPath(), &handle);
        EXPECT_EQ(status, s.status);
        if (status == STATUS_SUCCESS)
            admin_.CloseHandle(handle);
    }
    // One system open and two administrator opens succeeded and were closed, and the others were
    // refused. A count other than 0 would mean that a close was missed or that a refused open was
    // counted.
    EXPECT_EQ(Records(adapter)[0]->OpenCount, 0);
}

TEST_F(IocTest, ClientsAreAllocatedOpenedInOrderAndReleasedAtClose)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    HANDLE main = nullptr;
    ASSERT_EQ(Open(admin_, OpenPath(), &main), STATUS_SUCCESS);
    std::string first = Allocate(main, 5);
    std::string second = Allocate(main, 5);
    // The name ends in the service number and not in the client id, so two clients of service 5
    // share one name. Which of them an open reaches is therefore decided by list order and by
    // whether a client is already open.
    EXPECT_EQ(first, "{5D1C0A38-7E2B-4C55-9A10-0C0FFEE00001}_1\\5");
    EXPECT_EQ(second, first);
    std::vector<ControlRecord*> records = Records(adapter);
    ASSERT_EQ(records.size(), 3u);
    ControlRecord* a = records[1];
    ControlRecord* b = records[2];
    EXPECT_EQ(a->Kind, MpIocKindUserClient);
    EXPECT_TRUE(a->InUse && b->InUse);
    EXPECT_NE(a->ClientId, b->ClientId);
    EXPECT_TRUE(Control().IsClient(5, a->ClientId));

    // The name reaches the first unopened client, then the other, then none.
    HANDLE ha = nullptr, hb = nullptr, hc = nullptr;
    ASSERT_EQ(Open(admin_, u"\\\\.\\" + Wide(first), &ha), STATUS_SUCCESS);
    // FsContext holds the client id itself, cast to a pointer. It is not an address and must not
    // be dereferenced.
    EXPECT_EQ(admin_.FileObject(ha)->FsContext, (PVOID)(ULONG_PTR)a->ClientId);
    ASSERT_EQ(Open(admin_, u"\\\\.\\" + Wide(first), &hb), STATUS_SUCCESS);
    EXPECT_EQ(admin_.FileObject(hb)->FsContext, (PVOID)(ULONG_PTR)b->ClientId);
    EXPECT_EQ(Open(admin_, u"\\\\.\\" + Wide(first), &hc), STATUS_UNSUCCESSFUL);
    // A name that is no number reaches nothing.
    EXPECT_EQ(Open(admin_, OpenPath() + u"\\x5", &hc), STATUS_UNSUCCESSFUL);

    // The id is copied first because the close takes the record off the list, after which the
    // pointer must not be used.
    UCHAR id = a->ClientId;
    ASSERT_EQ(admin_.CloseHandle(ha), STATUS_SUCCESS);
    EXPECT_FALSE(Control().IsClient(5, id));
    EXPECT_EQ(Records(adapter).size(), 2u);
    // The other client keeps working.
    Answer got = Ioctl(admin_, hb, IOCTL_VTDEV_GET_CLIENT_ID, {}, 1);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(admin_.CloseHandle(hb), STATUS_SUCCESS);
    EXPECT_EQ(Records(adapter).size(), 1u);
}

TEST_F(IocTest, AClientTheModemRefusesLeavesNothingBehind)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    HANDLE main = nullptr;
    ASSERT_EQ(Open(admin_, OpenPath(), &main), STATUS_SUCCESS);
    // The scripted answer repeats the request's transaction id, so it is matched to the waiting
    // allocation and fails it by its result, not by a timeout.
    Script(MpRpxCtlGetClientId, [](UCHAR transaction) -> std::optional<Bytes> {
        return ctltest::ControlMessage(1, transaction, MpRpxCtlGetClientId, ctltest::ResultTlv(1, 0x05));
    });
    // Preset to success, so the check below passes only if Allocate really reports the failure.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Allocate(main, 5, &status), "");
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Records(adapter).size(), 1u);
    // The main record must let go of the allocation request on failure too.
    EXPECT_EQ(Records(adapter)[0]->AllocationIrp, nullptr);

    // The next allocation proceeds.
    Control().SetScript({});
    EXPECT_FALSE(Allocate(main, 5).empty());

    // An output too short for the name: refused, the id is left to housekeeping.
    Answer shortOut = Ioctl(admin_, main, IOCTL_VTDEV_ALLOCATE_CLIENT, {3}, 8);
    EXPECT_EQ(shortOut.status, STATUS_UNSUCCESSFUL);
    ControlRecord* orphan = Records(adapter).back();
    ASSERT_TRUE(orphan->InUse);
    // Copied now because the release sets ClientId to 0, and the modem still has to be asked about
    // the old id.
    UCHAR id = orphan->ClientId;
    EXPECT_EQ(orphan->ServiceType, 3);
    // Housekeeping takes two passes: the first only marks the unopened client, and the second
    // releases its id at the modem. The record is cleared in place, so it can still be read
    // afterwards, unlike after a close.
    MPIOC_ReleaseOrphanClients(adapter);
    EXPECT_TRUE(orphan->OrphanMark);
    EXPECT_TRUE(Control().IsClient(3, id));
    MPIOC_ReleaseOrphanClients(adapter);
    EXPECT_FALSE(orphan->InUse);
    EXPECT_EQ(orphan->ClientId, 0);
    EXPECT_FALSE(Control().IsClient(3, id));
}

TEST_F(IocTest, NotificationSlotsTakeOneWaiterEach)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    HANDLE main = nullptr, other = nullptr;
    ASSERT_EQ(Open(admin_, OpenPath(), &main), STATUS_SUCCESS);
    ASSERT_EQ(Open(admin_, OpenPath(), &other), STATUS_SUCCESS);
    // These buffers are filled when the waits complete, so they are declared before the requests
    // and outlive them.
    ULONG v4 = 0, v4again = 0, rm = 0;
    auto wait4 = admin_.DeviceIoControlAsync(main, IOCTL_VTDEV_WAIT_V4_NOTIFY, nullptr, 0, &v4, 4);
    ASSERT_TRUE(wait4->Pending());
    // A second wait on the taken slot: value 2 at once, and it does not become the waiter.
    auto again = admin_.DeviceIoControlAsync(other, IOCTL_VTDEV_WAIT_V4_NOTIFY, nullptr, 0, &v4again, 4);
    EXPECT_EQ(again->Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_NE(v4again, 1400u);
    // This handle holds no V4 or V6 wait, so its removal wait on the main record is refused. The
    // same call on the handle that owns the V4 wait is parked below.
    EXPECT_EQ(Ioctl(admin_, other, IOCTL_VTDEV_WAIT_NOTIFY, {}, 4).status, STATUS_UNSUCCESSFUL);
    // The V4/V6 waiter may wait for the removal on the main record.
    auto waitRm = admin_.DeviceIoControlAsync(main, IOCTL_VTDEV_WAIT_NOTIFY, nullptr, 0, &rm, 4);
    ASSERT_TRUE(waitRm->Pending());

    // The frame size is the larger of the announced MTU and the stored MTU of the other family, so
    // that field is set before each notification. First 1400 is compared with 1280, then 1280 with
    // 1400, and both give 1400.
    adapter->Ipv6Mtu = 1280;
    MPIOC_NotifyMtuChange(adapter, 4, 1400);
    EXPECT_EQ(wait4->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(v4, 1400u);
    EXPECT_EQ(wait4->Information(), 4u);
    EXPECT_EQ(UsbExtension(adapter->TransportDevice)->MaxFrameSize, 1400u);
    adapter->Ipv4Mtu = 1400;
    MPIOC_NotifyMtuChange(adapter, 6, 1280); // the larger MTU stays the frame size
    EXPECT_EQ(UsbExtension(adapter->TransportDevice)->MaxFrameSize, 1400u);

    // Cancelling a parked wait completes it through the completion queue.
    EXPECT_TRUE(waitRm->Cancel());
    EXPECT_EQ(waitRm->Wait(), STATUS_CANCELLED);
    // The completed, refused and cancelled waits must all have given back their count on the main
    // record.
    EXPECT_EQ(Records(adapter)[0]->InFlightCount, 0);
}

TEST_F(IocTest, AfterTheAdapterWentAwayOnlyCloseCleanupAndDebugMaskAreServed)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    HANDLE main = nullptr, client = nullptr;
    ASSERT_EQ(Open(admin_, OpenPath(), &main), STATUS_SUCCESS);
    std::string name = Allocate(main, 5);
    ASSERT_EQ(Open(admin_, u"\\\\.\\" + Wide(name), &client), STATUS_SUCCESS);
    // v6 starts as 0xFFFF so that the 0 expected later proves the notification wrote it.
    ULONG rm = 0, v6 = 0xFFFF;
    auto waitV6 = admin_.DeviceIoControlAsync(main, IOCTL_VTDEV_WAIT_V6_NOTIFY, nullptr, 0, &v6, 4);
    auto waitRm = admin_.DeviceIoControlAsync(client, IOCTL_VTDEV_WAIT_NOTIFY, nullptr, 0, &rm, 4);
    ASSERT_TRUE(waitV6->Pending() && waitRm->Pending());

    // Both waits are parked before this call, which has to end them with success and not as
    // cancelled. The removal waiter receives the removed value, and the V6 waiter receives 0 in
    // place of an MTU.
    MPIOC_NotifyAdapterGone(adapter, FALSE);
    EXPECT_EQ(waitRm->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(rm, kMpIocNotifyRemoved);
    EXPECT_EQ(waitV6->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(v6, 0u);

    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_GET_VERSION_STATE, {}, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ioctl(admin_, client, IOCTL_VTDEV_GET_CLIENT_ID, {}, 1).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_SET_DEBUG_MASK, {1, 0, 0, 0}, 4).status, STATUS_SUCCESS);
    HANDLE again = nullptr;
    EXPECT_EQ(Open(admin_, OpenPath(), &again), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(admin_.CloseHandle(client), STATUS_SUCCESS);
    EXPECT_EQ(admin_.CloseHandle(main), STATUS_SUCCESS);
}

TEST_F(IocTest, NamedEventsCloseFromAnyPlaceInTheTable)
{
    MiniportAdapter* adapter = MakeControlAdapter();
    HANDLE main = nullptr;
    ASSERT_EQ(Open(admin_, OpenPath(), &main), STATUS_SUCCESS);
    std::vector<Bytes> handles;
    for (const char* name : {"IocOne", "IocTwo", "IocThree"})
    {
        Answer a = Ioctl(admin_, main, IOCTL_VTDEV_CREATE_EVENT, Event(name), 8);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        // The eight output bytes are kept as they came, because the close request takes the same
        // bytes as its input.
        handles.push_back(Bytes(a.out.begin(), a.out.begin() + 8));
    }
    EXPECT_EQ(adapter->NamedEventCount, 3u);
    // The closing order is middle, last, first. Closing the middle entry twice must fail the
    // second time without disturbing the other two, which still close and bring the count from 2
    // to 0.
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CLOSE_EVENT, handles[1], 0).status, STATUS_SUCCESS);
    EXPECT_EQ(adapter->NamedEventCount, 2u);
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CLOSE_EVENT, handles[1], 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CLOSE_EVENT, handles[2], 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CLOSE_EVENT, handles[0], 0).status, STATUS_SUCCESS);
    EXPECT_EQ(adapter->NamedEventCount, 0u);

    // The table holds 512 events.
    for (ULONG i = 0; i < kMpIocMaxNamedEvents; ++i)
        ASSERT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CREATE_EVENT, Event("IocMany" + std::to_string(i)), 8).status,
                  STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CREATE_EVENT, Event("IocOneTooMany"), 8).status,
              STATUS_UNSUCCESSFUL);
    // The longest name that fits "\BaseNamedObjects\" and its zero is refused one byte later.
    MPIOC_ReleaseNamedEvents(adapter);
    // The table was full, so it is emptied first; otherwise a missing slot would refuse the name
    // whatever its length. The prefix has 18 characters and the zero takes one, which leaves the
    // area size minus 19 for the name.
    std::string longest(kMpIocEventNameArea - 1 - strlen("\\BaseNamedObjects\\"), 'e');
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CREATE_EVENT, Event(longest), 8).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(admin_, main, IOCTL_VTDEV_CREATE_EVENT, Event(longest + "e"), 8).status, STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace ioctest
