// Transport utilities: cancelling a queue onto its completion list, the purge hand-shake, the
// IPv6 EtherType fix, MDL chains, the speed test, the service-key DWORD, and the shared descriptor
// checks and power mapping.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "../../../common/vtcommon.h"
#include "sim/kernel/registry.h"
#include "t1_fixture.h"

namespace {

using t1test::Ext;
using t1test::TransportMachine;

// Gives each test a started device whose interrupt thread is stopped, so that completion lists and
// events stay as the called utility left them and can be checked without a race.
class Utilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_.Plug(t1test::NetworkProfile());
        device_ = m_.Start();
        ASSERT_NE(device_, nullptr);
        // The completion lists are looked at here without the thread that drains them.
        ASSERT_EQ(USBINT_StopInterruptThread(&ext(), "test"), STATUS_SUCCESS);
    }
    void TearDown() override { m_.Stop(device_); }
    TransportDeviceExtension& ext() { return Ext(device_); }

    TransportMachine m_;
    PDEVICE_OBJECT device_ = nullptr;
};

// Gives queued IRPs a cancel routine that is not null. USBUTL_CancelQueue takes an IRP whose
// routine is still set and leaves one whose routine is already gone.
void Unexpected(PDEVICE_OBJECT, PIRP) {}

// IRPs linked into a queue through Tail.Overlay.ListEntry, as the engines queue them.
struct QueuedIrps {
    // Status and Information start at values that a cancel must change, STATUS_PENDING and 77, so
    // an untouched IRP can be told from a cancelled one.
    explicit QueuedIrps(PLIST_ENTRY queue, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            irp->IoStatus.Status = STATUS_PENDING;
            irp->IoStatus.Information = 77;
            IoSetCancelRoutine(irp, Unexpected);
            InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
            irps.push_back(irp);
        }
    }
    // Unlinking needs just the neighbours of an entry, so it works whether the IRP is still in its
    // queue or was moved to a completion list. The list heads must outlive this object; they do,
    // because the device is stopped in TearDown, after the test's locals are gone.
    ~QueuedIrps()
    {
        for (PIRP irp : irps)
        {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InitializeListHead(&irp->Tail.Overlay.ListEntry);
            // The routine is cleared before the free, since an IRP left queued still carries it.
            IoSetCancelRoutine(irp, nullptr);
            IoFreeIrp(irp);
        }
    }
    std::vector<PIRP> irps;
};

// Counts the entries without the head. The head must be initialised: an empty list points to
// itself and gives 0.
size_t Length(PLIST_ENTRY list)
{
    size_t n = 0;
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink)
        ++n;
    return n;
}

TEST_F(Utilities, CancellingAnEmptyQueueSetsNoEvent)
{
    // Cleared first, so that a set event afterwards could be blamed on the call.
    KeClearEvent(&ext().ReadListEvent);
    USBUTL_CancelQueue(&ext(), &ext().ReadQueue, &ext().ReadLock, UsbQueueRead, "test");
    EXPECT_EQ(KeReadStateEvent(&ext().ReadListEvent), 0);
}

TEST_F(Utilities, CancelledIrpsGoToTheirKindsListOnceEach)
{
    KeClearEvent(&ext().ReadListEvent);
    QueuedIrps queued(&ext().ReadQueue, 3);
    // The kind passed last picks the completion list and event; for UsbQueueRead they are
    // ReadCompletionList and ReadListEvent.
    USBUTL_CancelQueue(&ext(), &ext().ReadQueue, &ext().ReadLock, UsbQueueRead, "test");
    EXPECT_TRUE(IsListEmpty(&ext().ReadQueue));
    EXPECT_EQ(Length(&ext().ReadCompletionList), 3u);
    EXPECT_EQ(KeReadStateEvent(&ext().ReadListEvent), 1);
    // The IRPs are reached through the helper's own vector, as the queue is empty by now.
    // Information must drop from 77 to 0, and the routine must be gone so that a later cancel
    // cannot run it on an IRP already headed for completion.
    for (PIRP irp : queued.irps)
    {
        EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
        EXPECT_EQ(irp->IoStatus.Information, 0u);
        EXPECT_EQ(irp->CancelRoutine, nullptr);
    }
}

TEST_F(Utilities, AnIrpWhoseCancelRoutineRunsStaysQueuedForIt)
{
    QueuedIrps queued(&ext().ControlReadQueue, 2);
    // The I/O manager has taken the first IRP's routine and is calling it.
    queued.irps[0]->Cancel = TRUE;
    // A set Cancel flag with a null routine is the state IoCancelIrp leaves just before it calls
    // the routine.
    IoSetCancelRoutine(queued.irps[0], nullptr);
    USBUTL_CancelQueue(&ext(), &ext().ControlReadQueue, &ext().ControlLock, UsbQueueControl, "test");
    // The first IRP must remain linked and pending, because its cancel routine will complete it.
    // Moving it to the completion list as well would complete it twice. The second IRP still had
    // its routine and is moved as usual.
    EXPECT_EQ(Length(&ext().ControlReadQueue), 1u);
    EXPECT_EQ(ext().ControlReadQueue.Flink, &queued.irps[0]->Tail.Overlay.ListEntry);
    EXPECT_EQ(queued.irps[0]->IoStatus.Status, STATUS_PENDING);
    EXPECT_EQ(Length(&ext().ControlCompletionList), 1u);
    EXPECT_EQ(queued.irps[1]->IoStatus.Status, STATUS_CANCELLED);
}

TEST_F(Utilities, QueueMembershipIsByLink)
{
    QueuedIrps queued(&ext().WriteQueue, 2);
    PIRP other = IoAllocateIrp(1, FALSE);
    // The second IRP is looked up, so the search has to go past the head of the queue.
    EXPECT_TRUE(USBUTL_IsIrpInQueue(&ext(), &ext().WriteQueue, queued.irps[1], UsbQueueWrite, "test"));
    EXPECT_FALSE(USBUTL_IsIrpInQueue(&ext(), &ext().WriteQueue, other, UsbQueueWrite, "test"));
    IoFreeIrp(other);
}

// status starts as pending, so a success seen later was set by the completion, and calls would
// reveal a second completion.
struct CleanupSeen {
    NTSTATUS status = STATUS_PENDING;
    int calls = 0;
};

// Completion routine of the test's cleanup IRP. It reads the status before freeing the IRP, and
// returns STATUS_MORE_PROCESSING_REQUIRED so that the I/O manager stops there and does not touch
// the freed memory.
NTSTATUS CleanupDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* seen = static_cast<CleanupSeen*>(context);
    seen->status = irp->IoStatus.Status;
    ++seen->calls;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Utilities, ThePurgeHandShakeCompletesTheParkedCleanupWhenBothSidesReported)
{
    CleanupSeen seen;
    PIRP irp = IoAllocateIrp(2, FALSE);
    // The major function and completion routine go into the next stack location, which
    // IoSetNextIrpStackLocation then makes current. The IRP now looks as if it had been sent to
    // the driver, and completing it will run CleanupDone.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLEANUP;
    IoSetCompletionRoutine(irp, CleanupDone, &seen, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    // A parked cleanup holds the remove lock and counts as outstanding, so both are set up by hand
    // before it is parked.
    ASSERT_EQ(IoAcquireRemoveLock(ext().RemoveLockPointer, irp), STATUS_SUCCESS);
    InterlockedIncrement(&ext().OutstandingIrps);
    // Read after the increment, so the final check for one less means the count is back where it
    // was before.
    const LONG outstanding = ReadNoFence(&ext().OutstandingIrps);
    ext().ParkedCleanupIrp = irp;

    // Reports add up between calls. With the read side done and the write side missing, the IRP
    // must stay parked.
    USBUTL_PurgeDone(&ext(), kUsbPurgeRead | kUsbPurgeReadRing);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(ext().ParkedCleanupIrp, irp);
    // The write report is the last one needed. The IRP is completed and freed inside this call, so
    // irp must not be used below, and ParkedCleanupIrp must no longer point to it.
    USBUTL_PurgeDone(&ext(), kUsbPurgeWrite);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(ext().ParkedCleanupIrp, nullptr);
    EXPECT_EQ(ext().PurgeState, 0);
    EXPECT_EQ(ReadNoFence(&ext().OutstandingIrps), outstanding - 1);
    // Without a parked IRP the reports only clear the mask.
    USBUTL_PurgeDone(&ext(), kUsbPurgeAll);
    EXPECT_EQ(ext().PurgeState, 0);
}

// ----- Small pure helpers

TEST(TransportHelpers, Ipv6FramesGetTheIpv6EtherType)
{
    for (UCHAR version : {UCHAR(4), UCHAR(6)})
    {
        std::array<UCHAR, 20> frame{};
        // Bytes 12 and 13 hold the EtherType, here 08 00 for IPv4, whatever the payload is.
        frame[12] = 0x08;
        frame[13] = 0x00;
        // The first byte after the 14-byte Ethernet header has the IP version in its high four
        // bits: 6 gives 0x60, which must turn the type into 86 DD, and 4 gives 0x40, which must
        // leave it alone.
        frame[14] = (UCHAR)(version << 4);
        USBUTL_FixIpv6EtherType(frame.data());
        EXPECT_EQ(frame[12], version == 6 ? 0x86 : 0x08);
        EXPECT_EQ(frame[13], version == 6 ? 0xDD : 0x00);
    }
}

TEST(TransportHelpers, SpeedTestHoldsForUsb2HighSpeedAlone)
{
    for (UCHAR flags = 0; flags < 16; ++flags)
    {
        // In bits these are 0011, 0101 and 0111: bit 0 together with bit 1 or bit 2, and bit 3
        // clear. Bit 0 alone fails, and so does 11, which is 1011.
        const bool expected = flags == 3 || flags == 5 || flags == 7;
        EXPECT_EQ(USBUTL_IsUsb2HighSpeedOnly(flags), expected) << "flags " << (int)flags;
    }
}

TEST(TransportHelpers, DeviceDescriptorCheck)
{
    struct Case {
        UCHAR length, type;
        USHORT bcd;
        UCHAR packet;
        bool valid;
    };
    // At USB 3.0 bMaxPacketSize0 is an exponent, so 9 means 512 bytes and passes with 0x0300 but
    // fails with 0x0200, where it is a byte count. For the same reason 64 fails with 0x0310. The
    // last three rows each spoil one field: length, type, then packet size.
    for (const Case& c : {Case{18, 1, 0x0200, 64, true}, Case{18, 1, 0x0110, 8, true}, Case{18, 1, 0x0210, 32, true},
                          Case{18, 1, 0x0200, 9, false}, Case{18, 1, 0x0300, 9, true}, Case{18, 1, 0x0310, 64, false},
                          Case{0, 1, 0x0200, 64, false}, Case{18, 2, 0x0200, 64, false}, Case{18, 1, 0x0200, 0, false}})
    {
        USB_DEVICE_DESCRIPTOR d{};
        d.bLength = c.length;
        d.bDescriptorType = c.type;
        d.bcdUSB = c.bcd;
        d.bMaxPacketSize0 = c.packet;
        EXPECT_EQ(USBCFG_ValidateDeviceDescriptor(&d), c.valid)
            << "bLength " << (int)c.length << " type " << (int)c.type << " bcd " << c.bcd << " size " << (int)c.packet;
    }
}

TEST(TransportHelpers, ConfigurationHeaderCheck)
{
    struct Case {
        UCHAR length, type;
        USHORT total;
        UCHAR interfaces;
        ULONG limit;
        bool valid;
    };
    // The header is 9 bytes long, so a total of 9 passes and 8 fails. A bLength of 1 is accepted,
    // while 0 and 10 are not. The interface count must stay below the limit: 15 passes against 16,
    // but 16 does not.
    for (const Case& c : {Case{9, 2, 32, 1, 255, true}, Case{1, 2, 9, 1, 255, true}, Case{10, 2, 32, 1, 255, false},
                          Case{0, 2, 32, 1, 255, false}, Case{9, 2, 8, 1, 255, false}, Case{9, 4, 32, 1, 255, false},
                          Case{9, 2, 32, 254, 255, true}, Case{9, 2, 32, 255, 255, false}, Case{9, 2, 32, 15, 16, true},
                          Case{9, 2, 32, 16, 16, false}})
    {
        USB_CONFIGURATION_DESCRIPTOR h{};
        h.bLength = c.length;
        h.bDescriptorType = c.type;
        h.wTotalLength = c.total;
        h.bNumInterfaces = c.interfaces;
        EXPECT_EQ(USBCFG_ValidateConfigDescriptor(&h, c.limit), c.valid)
            << "bLength " << (int)c.length << " total " << c.total << " interfaces " << (int)c.interfaces;
    }
}

TEST(TransportHelpers, PowerMappingPutsSleepingStatesThatKeepTheDeviceOnToD3)
{
    DEVICE_CAPABILITIES caps{};
    // Deliberately wrong: the working state must come back as D0 whatever was reported.
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD2;
    caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    USBPWR_FixPowerMapping(&caps);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD1);
    // One sleeping state at D0 is enough to change the whole range. The second call must move
    // Sleeping1 from D1 to D3 too, and fill in the shutdown state, which was left zero above.
    caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD0;
    USBPWR_FixPowerMapping(&caps);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3) << "S-state " << s;
}

// ----- The service-key DWORD

TEST_F(Utilities, ServiceDwordReadsADwordAndKeepsTheDefaultOtherwise)
{
    const std::u16string key = std::u16string(sim::registry::kServices) + u"\\" + std::u16string(t1test::kMiniportService);
    ASSERT_EQ(sim::registry::SetDword(key, u"T1Dword", 0x1234), STATUS_SUCCESS);
    ASSERT_EQ(sim::registry::SetString(key, u"T1Text", u"not a number"), STATUS_SUCCESS);
    ASSERT_EQ(sim::registry::SetBinary(key, u"T1Binary", std::vector<UCHAR>(64, 0xEE)), STATUS_SUCCESS);
    // Has to name the same service as the key path above, since the values are written through the
    // path and read through this name.
    const PCWSTR service = u"sorvwwan";

    ULONG value = 7;
    EXPECT_EQ(USBUTL_QueryServiceDword(service, u"T1Dword", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    value = 7;
    // A missing value counts as success and leaves the variable alone, so callers load their
    // default first and cannot tell from the status whether the value existed.
    EXPECT_EQ(USBUTL_QueryServiceDword(service, u"T1Missing", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
    // Values of another type are refused and never written over the four bytes.
    struct {
        ULONG value;
        // With the four bytes of value this makes 64, the size of T1Binary, so a full copy of that
        // value would land in these guard bytes and be noticed.
        UCHAR after[60];
    } guarded;
    guarded.value = 7;
    std::memset(guarded.after, 0x55, sizeof(guarded.after));
    EXPECT_FALSE(NT_SUCCESS(USBUTL_QueryServiceDword(service, u"T1Text", &guarded.value)));
    EXPECT_FALSE(NT_SUCCESS(USBUTL_QueryServiceDword(service, u"T1Binary", &guarded.value)));
    // A REG_DWORD stored longer or shorter than four bytes passes a type check, but is no DWORD.
    const std::vector<UCHAR> eight(8, 0xEE);
    ASSERT_EQ(sim::registry::SetValue(key, u"T1LongDword", REG_DWORD, eight.data(), eight.size()), STATUS_SUCCESS);
    // Just the first 2 of the eight bytes are stored, which gives a REG_DWORD that is too short.
    ASSERT_EQ(sim::registry::SetValue(key, u"T1ShortDword", REG_DWORD, eight.data(), 2), STATUS_SUCCESS);
    // A default that reads as a buffer size is where a direct query would have put them.
    guarded.value = 64;
    EXPECT_FALSE(NT_SUCCESS(USBUTL_QueryServiceDword(service, u"T1LongDword", &guarded.value)));
    EXPECT_FALSE(NT_SUCCESS(USBUTL_QueryServiceDword(service, u"T1ShortDword", &guarded.value)));
    EXPECT_EQ(guarded.value, 64u);
    EXPECT_EQ(std::vector<UCHAR>(guarded.after, guarded.after + 60), std::vector<UCHAR>(60, 0x55));
    // Each pointer is null in turn with the others valid, so each of the three checks is tested by
    // itself.
    EXPECT_EQ(USBUTL_QueryServiceDword(nullptr, u"T1Dword", &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(USBUTL_QueryServiceDword(service, nullptr, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(USBUTL_QueryServiceDword(service, u"T1Dword", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Utilities, MdlChainLengthAddsEveryMdl)
{
    std::array<UCHAR, 300> buffer{};
    // The MDLs are neither locked nor mapped, as the sum needs nothing but their byte counts: 100
    // + 150 = 250.
    PMDL first = IoAllocateMdl(buffer.data(), 100, FALSE, FALSE, nullptr);
    PMDL second = IoAllocateMdl(buffer.data() + 100, 150, FALSE, FALSE, nullptr);
    first->Next = second;
    EXPECT_EQ(USBUTL_MdlChainLength(first), 250u);
    EXPECT_EQ(USBUTL_MdlChainLength(nullptr), 0u);
    // IoFreeMdl frees a single MDL and not a chain, so the two are unlinked and then freed one by
    // one.
    first->Next = nullptr;
    IoFreeMdl(second);
    IoFreeMdl(first);
}

TEST_F(Utilities, StringBuffersComeFromThePoolWithTheirSize)
{
    UNICODE_STRING text{};
    ASSERT_EQ(USBUTL_AllocStringBuffer(&text, 64, "test", g_Mp.PoolType), STATUS_SUCCESS);
    // MaximumLength is the room in bytes, while Length 0 marks the string as empty. The caller
    // owns the buffer and has to free it, as done below.
    EXPECT_EQ(text.MaximumLength, 64);
    EXPECT_EQ(text.Length, 0);
    ExFreePool(text.Buffer);
}

} // namespace
