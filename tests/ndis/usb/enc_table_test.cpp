// The interface event table: lookups of an unbound and a bound device, one record per modem, the
// binding (counts carried over, the control-channel interface watched, ECM functions included),
// counter clears, and mux siblings whose responses are announced on the base function's
// interrupt pipe.
#include "enc_fixture.h"

namespace {

using enctest::ChannelTest;
using enctest::Counter;
using enctest::Message;
using enctest::PostRead;
using enctest::Request;
using enctest::SendMessage;
using enctest::WaitDone;
using enctest::WaitUntil;
using t1test::Ext;

// Bind passes this number on as the PDEVICE_OBJECT that keys the record. The tests use it only as
// a value, so it need not point at a real device. Devices bound with the same key share one
// record.
constexpr ULONG64 kModemKey = 0x5E0A0410;
// As an argument of USBEVT_ClearCounters this selects the whole record. It cannot collide with a
// real interface, because the lookups return null for 255 even on an unbound device.
constexpr ULONG kAllInterfaces = 255;

class EventTable : public ChannelTest {};

TEST_F(EventTable, UnboundDeviceUsesItsOwnEventAndCounterForEveryInterface)
{
    Start();
    TransportDeviceExtension& ext = Ext(device);
    ASSERT_FALSE(ext.EventTableBound);
    // The values run from the lowest interface number to 254, the last one that still has a
    // counter; all of them must land on the device's own pair.
    for (ULONG n : {0u, 3u, 0x80u, 254u})
    {
        EXPECT_EQ(USBEVT_GetCounter(device, n), &ext.DefaultResponseCounter) << n;
        EXPECT_EQ(USBEVT_GetEvent(device, n), &ext.DefaultResponseEvent) << n;
    }
    EXPECT_EQ(USBEVT_GetCounter(device, 255), nullptr);
    EXPECT_EQ(USBEVT_GetEvent(device, 255), nullptr);
    // The count is set by hand without setting the event. The clear then names interface 17, which
    // has no counter of its own here, so the device's only counter drops from 4 to 0.
    InterlockedExchange(&ext.DefaultResponseCounter, 4);
    USBEVT_ClearCounters(device, 17);
    EXPECT_EQ(ext.DefaultResponseCounter, 0) << "an unbound device clears the counter it watches";
}

TEST_F(EventTable, OneRecordPerModemUntilItIsFreed)
{
    Start();
    sim::verifier::DriverScope scope(g_Mp.DriverObject);
    // Only the addresses serve as keys, so two locals are enough to stand for two modems.
    int a = 0, b = 0;
    InterfaceEventRecord* first = USBEVT_GetOrCreateRecord(&a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(USBEVT_GetOrCreateRecord(&a), first);
    EXPECT_EQ(USBEVT_FindRecord(&a), first);
    InterfaceEventRecord* second = USBEVT_GetOrCreateRecord(&b);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    USBEVT_FreeRecord(first);
    EXPECT_EQ(USBEVT_FindRecord(&a), nullptr);
    EXPECT_EQ(USBEVT_FindRecord(&b), second);
    // Null frees whatever records are left, here the one for b. The fixture's TearDown relies on
    // the same call to empty the table between tests.
    USBEVT_FreeRecord(nullptr);
    EXPECT_EQ(USBEVT_FindRecord(&b), nullptr);
}

TEST_F(EventTable, BindingCarriesWaitingCountsOverAndWatchesTheRecord)
{
    Start();
    TransportDeviceExtension& ext = Ext(device);
    // Two responses announced before the binding: still owed after it.
    ASSERT_EQ(SendMessage(device, Message(1)), STATUS_SUCCESS);
    ASSERT_EQ(SendMessage(device, Message(2)), STATUS_SUCCESS);
    // SendMessage returns when the command has completed, while the announcement arrives
    // separately on the interrupt pipe, so the count has to be polled. No read is posted yet,
    // which keeps both responses in the modem and the count at 2.
    ASSERT_TRUE(WaitUntil([&] { return ReadNoFence(&ext.DefaultResponseCounter) == 2; }));

    ASSERT_EQ(Bind(device, kModemKey), STATUS_SUCCESS);
    EXPECT_TRUE(ReadUCharAcquire(&ext.EventTableBound));
    volatile LONG* counter = USBEVT_GetCounter(device, ext.DataInterface);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(UsbResponseCounter(&ext), counter);
    EXPECT_EQ(UsbResponseEvent(&ext), USBEVT_GetEvent(device, ext.DataInterface));
    // The dispatch thread waits on this array, so the binding must swap the slot to the record's
    // event as well. Otherwise later announcements would set an event that the thread does not
    // wait on.
    EXPECT_EQ(ReadPointerNoFence(&ext.DispatchWaitArray[kMpDispatchResponseSlot]), UsbResponseEvent(&ext));
    EXPECT_EQ(ReadNoFence(&ext.DefaultResponseCounter), 0);
    // The count moves rather than being copied: the default counter goes from 2 to 0 and the
    // record's counter from 0 to 2, so no response is lost or fetched twice.
    EXPECT_EQ(ReadNoFence(counter), 2);
    EXPECT_NE(USBEVT_GetCounter(device, 0x81), counter) << "each interface has its own counter once bound";

    auto one = PostRead(device);
    auto two = PostRead(device);
    ASSERT_TRUE(WaitDone(*one));
    ASSERT_TRUE(WaitDone(*two));
    EXPECT_EQ(one->Received(), Message(1));
    EXPECT_EQ(two->Received(), Message(2));
    // A read can complete before the counter is seen to drop, hence a wait instead of a direct
    // comparison.
    EXPECT_TRUE(WaitUntil([&] { return Counter(device) == 0; }));
    enctest::Free(*one);
    enctest::Free(*two);
}

TEST_F(EventTable, ClearsReachOneInterfaceOrAllOfTheRecord)
{
    Start();
    echo->noReply = true; // nothing the dispatch thread could fetch
    ASSERT_EQ(Bind(device, kModemKey), STATUS_SUCCESS);
    volatile LONG* mux = USBEVT_GetCounter(device, 0x80);
    volatile LONG* other = USBEVT_GetCounter(device, 0x90);
    ASSERT_NE(mux, nullptr);
    ASSERT_NE(other, nullptr);
    InterlockedExchange(mux, 3);
    InterlockedExchange(other, 5);
    USBEVT_ClearCounters(device, 0x80);
    EXPECT_EQ(*mux, 0);
    EXPECT_EQ(*other, 5) << "only the interface named";
    InterlockedExchange(mux, 1);
    USBEVT_ClearCounters(device, kAllInterfaces);
    EXPECT_EQ(*mux, 0);
    EXPECT_EQ(*other, 0);
}

TEST_F(EventTable, EcmFunctionWatchesTheInterfaceItsResponsesAreAnnouncedOn)
{
    // This shape has separate control and data interfaces. A binding that always watched
    // DataInterface, as in the earlier test, would miss the announcements.
    Start(t1test::NetworkProfile(sim::modem::FunctionShape::CdcEcm));
    TransportDeviceExtension& ext = Ext(device);
    ASSERT_TRUE(ext.EcmControlInterface);
    ASSERT_NE(ext.ControlInterface, ext.DataInterface);
    ASSERT_EQ(Bind(device, kModemKey), STATUS_SUCCESS);
    EXPECT_EQ(UsbResponseCounter(&ext), USBEVT_GetCounter(device, ext.ControlInterface));

    auto read = PostRead(device);
    ASSERT_EQ(SendMessage(device, Message(0x44)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone(*read, 5000)) << "the response is fetched after the binding";
    EXPECT_EQ(read->Received(), Message(0x44));
    EXPECT_EQ(echo->Interfaces(), std::vector<uint16_t>{ext.ControlInterface});
    enctest::Free(*read);
}

class MuxSiblings : public ChannelTest {
protected:
    // The base is bound first, then each sibling is created and bound with the same key, so that
    // announcements arriving on the base's interrupt pipe reach the sibling's counter through the
    // shared record.
    void SetUp() override
    {
        sim::modem::Profile profile = t1test::NetworkProfile();
        profile.functions[0].muxInterfaces = 2;
        Start(std::move(profile));
        Ext(device).Mux.BaseInterface = Ext(device).DataInterface;
        Ext(device).Mux.MuxFlag = 1;
        Ext(device).Mux.DeviceKey = kModemKey;
        ASSERT_EQ(Bind(device, kModemKey), STATUS_SUCCESS);
        for (UCHAR n : {UCHAR(0x80), UCHAR(0x81)})
        {
            PDEVICE_OBJECT sibling = enctest::StartMuxSibling(m.adapter(), n, Ext(device).DataInterface, kModemKey);
            ASSERT_NE(sibling, nullptr);
            // Stored before the binding is asserted, so that TearDown stops the sibling even when
            // Bind fails.
            siblings.push_back(sibling);
            ASSERT_EQ(Bind(sibling, kModemKey), STATUS_SUCCESS);
        }
    }
};

TEST_F(MuxSiblings, EachInterfaceGetsItsOwnResponsesThroughTheBasesInterruptPipe)
{
    std::vector<PDEVICE_OBJECT> all = {device, siblings[0], siblings[1]};
    std::vector<std::unique_ptr<Request>> reads;
    for (PDEVICE_OBJECT d : all)
        reads.push_back(PostRead(d));
    // Each send completes before the next starts, which fixes the order of interfaces checked
    // below. The ids 0x10, 0x11 and 0x12 differ in their first byte, so an answer delivered to the
    // wrong device would show.
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(SendMessage(all[i], Message(USHORT(0x10 + i))), STATUS_SUCCESS);
    for (size_t i = 0; i < all.size(); ++i)
    {
        ASSERT_TRUE(WaitDone(*reads[i])) << "device " << i;
        EXPECT_EQ(reads[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(reads[i]->Received(), Message(USHORT(0x10 + i))) << "device " << i << " reads its own answer";
        enctest::Free(*reads[i]);
    }
    EXPECT_EQ(echo->Interfaces(), (std::vector<uint16_t>{Ext(device).DataInterface, 0x80, 0x81}));
    for (PDEVICE_OBJECT d : all)
        EXPECT_TRUE(WaitUntil([&] { return Counter(d) == 0; }));
}

TEST_F(MuxSiblings, SiblingsResponseWaitsForItsReadWhileTheOthersFlow)
{
    PDEVICE_OBJECT sibling = siblings[0];
    ASSERT_EQ(SendMessage(sibling, Message(0x80)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Counter(sibling) == 1; }));

    // The base function keeps its own traffic going meanwhile.
    auto baseRead = PostRead(device);
    ASSERT_EQ(SendMessage(device, Message(1)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone(*baseRead));
    EXPECT_EQ(baseRead->Received(), Message(1));
    // The base's fetch must consume neither the sibling's count nor the response the modem still
    // holds for interface 0x80.
    EXPECT_EQ(Counter(sibling), 1);
    EXPECT_EQ(m.usb().PendingResponses(0x80), 1u);

    auto siblingRead = PostRead(sibling);
    ASSERT_TRUE(WaitDone(*siblingRead));
    EXPECT_EQ(siblingRead->Received(), Message(0x80));
    EXPECT_TRUE(WaitUntil([&] { return Counter(sibling) == 0; }));
    EXPECT_EQ(m.usb().PendingResponses(0x80), 0u);
    enctest::Free(*baseRead);
    enctest::Free(*siblingRead);
}

// Puts an IRP into (or takes it out of) a device's read queue as the read engine would.
void LinkRead(TransportDeviceExtension& ext, PIRP irp, bool link)
{
    KIRQL irql;
    // The device is running, so its read queue may only be changed under ReadLock. When unlinking,
    // the IRP must still be in the queue.
    KeAcquireSpinLock(&ext.ReadLock, &irql);
    if (link)
        InsertTailList(&ext.ReadQueue, &irp->Tail.Overlay.ListEntry);
    else
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext.ReadLock, irql);
}

TEST_F(MuxSiblings, MuxReadLookupsFindTheInstanceOfTheSameModem)
{
    TransportDeviceExtension& base = Ext(device);
    m.adapter()->VTMPMuxId = 0x85; // the only adapter in the list is the base's
    TransportDeviceExtension* found = nullptr;
    BOOLEAN empty = FALSE;
    // With a matching instance but no queued read, the result is null, the instance is returned
    // and empty is TRUE.
    EXPECT_EQ(USBENC_FindMuxReadIrp(&base, 0x85, &found, &empty), nullptr);
    EXPECT_EQ(found, &base);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(USBENC_AllMuxReadQueuesEmpty(&base));

    // This IRP is never sent; only its list entry matters, so one stack location is enough.
    PIRP read = IoAllocateIrp(1, FALSE);
    LinkRead(base, read, true);
    found = nullptr;
    // The outputs are preset to the opposite of what is expected, which proves that the call
    // writes them.
    empty = TRUE;
    EXPECT_EQ(USBENC_FindMuxReadIrp(&base, 0x85, &found, &empty), read) << "the first queued read, left queued";
    EXPECT_EQ(found, &base);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(USBENC_AllMuxReadQueuesEmpty(&base));

    found = nullptr;
    empty = TRUE;
    EXPECT_EQ(USBENC_FindMuxReadIrp(&base, 0x86, &found, &empty), nullptr) << "no instance with that mux id";
    EXPECT_EQ(found, &base);
    // FALSE tells "no such instance" apart from "instance found, queue empty", which gives TRUE.
    // The device returned is then simply the one passed in.
    EXPECT_FALSE(empty);

    // Another modem's instance of the same interface number does not count.
    TransportDeviceExtension& sibling = Ext(siblings[0]);
    // The mux id 0x85 still matches the base's adapter, so the changed key alone must rule it out.
    sibling.Mux.DeviceKey = kModemKey + 1;
    EXPECT_EQ(USBENC_FindMuxReadIrp(&sibling, 0x85, &found, &empty), nullptr);
    EXPECT_EQ(found, &sibling);
    sibling.Mux.DeviceKey = kModemKey;
    // Unlinked before it is freed, since the base's queue would otherwise keep pointing at
    // released memory when the device is stopped.
    LinkRead(base, read, false);
    IoFreeIrp(read);
}

} // namespace
