// The adapter record: its construction defaults, the buffer pools allocated from the keyword
// values (with memory for only part of them), the adapter index slots and MAC addresses, and the
// order in which an adapter is freed.
#include "mp_fixture.h"

#include <deque>

#include "ndis/data/mpusb.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/io_internal.h"
#include "sim/kernel/pnp.h"
#include "sim/kernel/pool.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/verifier.h"
#include "sim/ndis/seat.h"
#include "vtioctl.h"

namespace mptest
{
namespace
{

// Drives the miniport's adapter routines directly against the simulated kernel and NDIS, without a
// full device start. The fixture loads the driver, hands out records with small keyword values and
// remembers them, so that its destructor frees what a test did not free itself. The pools are made
// by a separate call, which lets a test change the keyword values or arm a failure in between.
// Several tests compare pool usage around that call and the free, and others read the index table
// and MAC counter that adapters share in g_Mp. The last test puts a fake transport device under
// the adapter and records in g_probe what its dispatch routines see during the free.
class AdapterTest : public MiniportTest
{
  protected:
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    AdapterTest() { EXPECT_EQ(Load(), STATUS_SUCCESS); }
    // Runs before the base fixture's destructor, so the remaining adapters go while the simulated
    // machine is still there.
    ~AdapterTest() override
    {
        for (MiniportAdapter* adapter : adapters_)
            MPINI_FreeAdapter(adapter);
    }

    // Makes the record only. Its lists stay empty until a test calls MPINI_AllocateAdapterBuffers
    // or MPINI_AllocateReceivePool, which take their sizes from the values set here. A failed
    // allocation is recorded and gives null.
    MiniportAdapter* NewAdapter()
    {
        MiniportAdapter* adapter = nullptr;
        EXPECT_EQ(MPINI_AllocateAdapter(&adapter), STATUS_SUCCESS);
        if (adapter != nullptr)
        {
            // A made-up value that is only compared, for example with SourceHandle. Tests that
            // open the configuration replace it with the driver's handle.
            adapter->MiniportAdapterHandle = reinterpret_cast<NDIS_HANDLE>(0x5EED);
            // The four counts differ, so a pool sized from the wrong one shows up as a wrong
            // length. The sizes 100 and 61 are not multiples of 16, which makes the rounding of
            // the strides visible.
            adapter->MPMaxDataSends = 5;
            adapter->MPMaxDataReceives = 4;
            adapter->MPMaxCtrlSends = 3;
            adapter->MPCtrlSendSize = 100;
            adapter->MPMaxCtrlReceives = 2;
            adapter->MPCtrlReceiveSize = 61;
            adapters_.push_back(adapter);
        }
        return adapter;
    }
    // Takes the record off the list first, otherwise the destructor would free it a second time.
    void Free(MiniportAdapter* adapter)
    {
        std::erase(adapters_, adapter);
        MPINI_FreeAdapter(adapter);
    }
    // Counts the entries without the head, so an initialised empty list gives 0. A zeroed head
    // would not end the walk and must not be passed.
    static ULONG Length(const LIST_ENTRY* head)
    {
        ULONG n = 0;
        for (const LIST_ENTRY* l = head->Flink; l != head; l = l->Flink)
            ++n;
        return n;
    }
    // Gives 0 when the pool knows no block at this address, so a missing block fails a size check
    // instead of crashing the test.
    static SIZE_T BlockSize(const void* block)
    {
        auto info = sim::pool::FindBlock(block);
        return info ? info->size : 0;
    }
    // Allocations a receive pool of n records makes.
    ULONG64 ReceivePoolAllocations(ULONG n)
    {
        MiniportAdapter* adapter = NewAdapter();
        adapter->MPMaxDataReceives = n;
        // Read after NewAdapter, so that the record's own allocation is not counted. The
        // difference is taken before Free, and covers allocations made, not memory still held.
        ULONG64 before = sim::pool::AllocationCount();
        EXPECT_EQ(MPINI_AllocateReceivePool(adapter), STATUS_SUCCESS);
        ULONG64 used = sim::pool::AllocationCount() - before;
        Free(adapter);
        return used;
    }

    std::vector<MiniportAdapter*> adapters_;
};

TEST_F(AdapterTest, NewRecordCarriesItsDefaults)
{
    MiniportAdapter* adapter = NewAdapter();
    // 256 lies just past the last slot, 255, and means that no slot is held. Releasing the index
    // puts the same value back.
    EXPECT_EQ(adapter->AdapterIndex, 256);
    EXPECT_EQ(adapter->SecondAdapterIndex, 256);
    EXPECT_EQ(adapter->ModemInstanceId, 0xF0000000u);
    EXPECT_EQ(adapter->ControlPlaneState, 1u);
    EXPECT_EQ(adapter->CurrentXmitRate, 0xFFFFFFFFu);
    EXPECT_EQ(adapter->CurrentRcvRate, 0xFFFFFFFFu);
    EXPECT_EQ(ReadNoFence(&adapter->Disconnected), 1);
    EXPECT_EQ(adapter->DevicePowerState, 1u);
    EXPECT_EQ(adapter->QosEnabled, 1);
    EXPECT_EQ(adapter->NdpSignature, 0x00535049u);
    EXPECT_EQ(adapter->VTDriverTransmitTimer, 2u);
    EXPECT_EQ(adapter->ReferenceEventCount, 1u);
    EXPECT_EQ(adapter->StateFlags, 0);
    // The record points into itself here and in its wait arrays, so it cannot be copied or moved
    // once it is built.
    EXPECT_EQ(adapter->RemoveLockPointer, &adapter->RemoveLock);
    // An empty list head points at itself. Zeroed memory would fail this check, so it proves that
    // the heads were initialised.
    for (PLIST_ENTRY list :
         {&adapter->ControlSendQueue, &adapter->ClientIdWaitQueue, &adapter->ControlReadFreeList,
          &adapter->ReceiveFreeList, &adapter->OidRecordFreeList, &adapter->PendingSendList})
        EXPECT_TRUE(IsListEmpty(list));
    // None may start signalled, or the first wait on it would end at once.
    for (PKEVENT event : {&adapter->PumpKickEvent, &adapter->PumpStopEvent, &adapter->FirstControlReadEvent,
                          &adapter->WorkerEvents[MpWorkerRpxReinit], &adapter->VersionInfoDoneEvent})
        EXPECT_EQ(KeReadStateEvent(event), 0);
    // The wait arrays use the same constants as the events, so the position of a satisfied wait
    // tells which event it was.
    EXPECT_EQ(adapter->PumpWaitArray[MpPumpStop], &adapter->PumpStopEvent);
    EXPECT_EQ(adapter->PumpWaitArray[MpPumpKick], &adapter->PumpKickEvent);
    EXPECT_EQ(adapter->WorkerWaitArray[MpWorkerHousekeeping], &adapter->WorkerEvents[MpWorkerHousekeeping]);
    auto block = sim::pool::FindBlock(adapter);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->tag, kMpTagAdapter);
}

TEST_F(AdapterTest, NoMemoryForTheRecordFailsCleanly)
{
    sim::pool::Usage before = sim::pool::Outstanding();
    sim::verifier::FailAllocationsWithTag(kMpTagAdapter, 1);
    // Starts as a non-null value, so the null seen afterwards must have been written by the
    // failing call.
    MiniportAdapter* adapter = reinterpret_cast<MiniportAdapter*>(1);
    EXPECT_FALSE(NT_SUCCESS(MPINI_AllocateAdapter(&adapter)));
    EXPECT_EQ(adapter, nullptr);
    EXPECT_EQ(sim::pool::Outstanding(), before);
}

TEST_F(AdapterTest, ReceiveRecordsComeWithTheirListsReady)
{
    MiniportAdapter* adapter = NewAdapter();
    ASSERT_EQ(MPINI_AllocateAdapterBuffers(adapter), STATUS_SUCCESS);
    EXPECT_EQ(adapter->ReceiveFreeCount, 4);
    EXPECT_EQ(Length(&adapter->ReceiveFreeList), 4u);
    // Four records of 4152 bytes, 16608 in all: the 4096 data bytes that each MDL describes and 56
    // more for the rest of the record.
    EXPECT_EQ(BlockSize(adapter->ReceiveBlock), 4u * 4152u);
    ULONG index = 0;
    // The list order matches the index order, 0 to 3, so the first record taken is the first one
    // in the block.
    for (PLIST_ENTRY l = adapter->ReceiveFreeList.Flink; l != &adapter->ReceiveFreeList;
         l = l->Flink, ++index)
    {
        ReceiveRecord* record = CONTAINING_RECORD(l, ReceiveRecord, Link);
        EXPECT_EQ(record->Index, index);
        EXPECT_EQ(record->DataPointer, record->Data);
        EXPECT_EQ(record->ReadIrp, nullptr);
        ASSERT_NE(record->NetBufferList, nullptr);
        // The way back from a net buffer list to its record, needed when only the list is at hand.
        EXPECT_EQ(record->NetBufferList->MiniportReserved[0], record);
        EXPECT_EQ(record->NetBufferList->SourceHandle, adapter->MiniportAdapterHandle);
        // The length is 0 while no data has arrived, although the MDL already covers the full 4096
        // bytes.
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(record->NetBufferList)), 0u);
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(record->NetBufferList)), record->Mdl);
        EXPECT_EQ(MmGetMdlVirtualAddress(record->Mdl), record->Data);
        EXPECT_EQ(record->Mdl->ByteCount, 4096u);
    }
}

TEST_F(AdapterTest, ReceivePoolKeepsTheRecordsThatCouldBeMade)
{
    // Each record takes the same allocations, the MDL first.
    ULONG64 one = ReceivePoolAllocations(1);
    // One record costs fixed + perRecord and two cost fixed + 2 * perRecord, so the difference is
    // the price of a record. With counts of 3 and 5, say, perRecord would be 2 and fixed 1.
    // Measuring keeps the test independent of how many allocations the pool itself needs.
    ULONG64 perRecord = ReceivePoolAllocations(2) - one;
    ULONG64 fixed = one - perRecord;
    struct Case
    {
        const char* name;
        ULONG64 offset; // within record 150's allocations
    };
    // Records count from 0, so 150 complete ones come before record 150. Offset 1 fails its MDL.
    // Offset 2 fails its net buffer list when the MDL already exists, so that MDL has to be
    // released on the way out.
    const Case cases[] = {{"no MDL for record 150", 1}, {"no list for record 150", 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::pool::Usage before = sim::pool::Outstanding();
        MiniportAdapter* adapter = NewAdapter();
        adapter->MPMaxDataReceives = 200;
        // The number counts from this call, so it is armed after NewAdapter. With fixed 1 and
        // perRecord 2, the first case would fail allocation 1 + 300 + 1 = 302.
        sim::verifier::FailAllocationNumber(fixed + 150 * perRecord + c.offset);
        EXPECT_EQ(MPINI_AllocateReceivePool(adapter), STATUS_SUCCESS);
        sim::verifier::ClearAllocationFailures();
        // A partial pool is a success, and the limit is lowered from 200 to what was made, so that
        // limit, free count and list length agree.
        EXPECT_EQ(adapter->MPMaxDataReceives, 150u);
        EXPECT_EQ(adapter->ReceiveFreeCount, 150);
        EXPECT_EQ(Length(&adapter->ReceiveFreeList), 150u);
        Free(adapter);
        EXPECT_EQ(sim::pool::Outstanding(), before) << "record 150's MDL does not stay behind";
    }
}

TEST_F(AdapterTest, ReceivePoolWithoutAnyRecordFails)
{
    ULONG64 one = ReceivePoolAllocations(1);
    ULONG64 perRecord = ReceivePoolAllocations(2) - one;
    ULONG64 fixed = one - perRecord;
    // Taken after the two measuring calls and before NewAdapter, so the comparison at the end
    // covers the record as well as its pool.
    sim::pool::Usage before = sim::pool::Outstanding();
    MiniportAdapter* adapter = NewAdapter();
    // Lets the fixed allocations through and fails the first one of record 0. A pool with no
    // records is an error, unlike a short one.
    sim::verifier::FailAllocationNumber(fixed + 1);
    EXPECT_EQ(MPINI_AllocateReceivePool(adapter), STATUS_UNSUCCESSFUL);
    sim::verifier::ClearAllocationFailures();
    // Both pointers are cleared on failure, so the later free does not release the block or the
    // list pool again.
    EXPECT_EQ(adapter->ReceiveBlock, nullptr);
    EXPECT_EQ(adapter->ReceiveNblPool, nullptr);
    Free(adapter);
    EXPECT_EQ(sim::pool::Outstanding(), before);

    adapter = NewAdapter();
    // The same failure one level up: a refused list pool has to come out of the call that
    // allocates all buffers. The fixture's destructor frees this adapter.
    sim::ndis::FailNext(sim::ndis::Call::AllocateNetBufferListPool, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(MPINI_AllocateAdapterBuffers(adapter), STATUS_UNSUCCESSFUL);
}

TEST_F(AdapterTest, BlocksAreSizedFromTheKeywords)
{
    struct Case
    {
        const char* name;
        ULONG headerBytes;
        ULONG headerBuffers;
    };
    const Case cases[] = {{"no link-layer header", 0, 0}, {"14-byte headers", 14, 5}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiniportAdapter* adapter = NewAdapter();
        // Set between making the record and its buffers, since the header pool is sized, or left
        // out, by this value.
        adapter->MPLLHeaderBytes = c.headerBytes;
        ASSERT_EQ(MPINI_AllocateAdapterBuffers(adapter), STATUS_SUCCESS);
        // Records keep 16-byte alignment whatever the keyword sizes.
        EXPECT_EQ(BlockSize(adapter->ControlReadBlock), 2u * MpAlignStride(61 + 72));
        // 100 + 208 is 308 bytes, which rounds up to 320, so the three records take 960. The
        // control reads above come to 61 + 72 = 133, rounded to 144, and 288 for two.
        EXPECT_EQ(BlockSize(adapter->OidRecordBlock), 3u * MpAlignStride(100 + 208));
        EXPECT_EQ(Length(&adapter->ControlReadFreeList), 2u);
        EXPECT_EQ(Length(&adapter->OidRecordFreeList), 3u);
        EXPECT_EQ(Length(&adapter->SendHeaderFreeList), c.headerBuffers);
        // Without a header size there is no block at all. With 14 bytes, each buffer needs 14 + 16
        // = 30, rounded to 32, and the five allowed data sends make 160 bytes.
        if (c.headerBytes == 0)
            EXPECT_EQ(adapter->SendHeaderBlock, nullptr);
        else
            EXPECT_EQ(BlockSize(adapter->SendHeaderBlock), 5u * MpAlignStride(14 + 16));
        // Each record holds a list head of its own besides its link, and that head has to be
        // initialised before a request can be queued on it.
        for (PLIST_ENTRY l = adapter->OidRecordFreeList.Flink; l != &adapter->OidRecordFreeList; l = l->Flink)
            EXPECT_TRUE(IsListEmpty(&CONTAINING_RECORD(l, OidRequestRecord, Link)->RequestQueue));
    }
}

TEST_F(AdapterTest, AdaptersWithoutInstanceNumberTakeTwoIndexSlotsEach)
{
    MiniportAdapter* a = NewAdapter();
    MiniportAdapter* b = NewAdapter();
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(a, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(b, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(a->AdapterIndex, 0);
    EXPECT_EQ(a->SecondAdapterIndex, 1);
    EXPECT_EQ(b->AdapterIndex, 2);
    EXPECT_EQ(b->SecondAdapterIndex, 3);
    // No PhysicalDevice was set, so there is no instance number to read and the slots are used
    // instead.
    EXPECT_EQ(a->InstanceValid, 0);

    Free(a);
    // 0 marks a free slot and 1 a taken one. Only the two slots of the freed adapter are cleared,
    // while those of b stay taken.
    EXPECT_EQ(g_Mp.AdapterIndexTable[0], 0);
    EXPECT_EQ(g_Mp.AdapterIndexTable[1], 0);
    EXPECT_EQ(g_Mp.AdapterIndexTable[2], 1);
    MiniportAdapter* c = NewAdapter();
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(c, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(c->AdapterIndex, 0) << "a freed adapter's slots serve the next one";
    EXPECT_EQ(c->SecondAdapterIndex, 1);

    // FALSE gives the slots back and leaves the record itself alive. The second release finds
    // nothing held and reports that as an error.
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(c, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(c->AdapterIndex, 256);
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(c, FALSE), STATUS_INSUFFICIENT_RESOURCES) << "nothing held";
}

TEST_F(AdapterTest, FullIndexTableLeavesTheAdapterWithoutIndex)
{
    // Leaves a single free slot, the last one. The first adapter gets it as its main index and
    // still succeeds without a second index, but the next adapter finds none and fails.
    memset(g_Mp.AdapterIndexTable, 1, sizeof(g_Mp.AdapterIndexTable));
    g_Mp.AdapterIndexTable[255] = 0;
    MiniportAdapter* a = NewAdapter();
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(a, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(a->AdapterIndex, 255);
    EXPECT_EQ(a->SecondAdapterIndex, 256);
    MiniportAdapter* b = NewAdapter();
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(b, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(b->AdapterIndex, 256);
    // Drops the forged entries but keeps slot 255 marked, because adapter a still holds it until
    // the destructor frees it.
    memset(g_Mp.AdapterIndexTable, 0, sizeof(g_Mp.AdapterIndexTable));
    g_Mp.AdapterIndexTable[255] = 1;
}

TEST_F(AdapterTest, DefaultMacEndsInTheConfigurationCounter)
{
    MiniportAdapter* a = NewAdapter();
    MiniportAdapter* b = NewAdapter();
    // NDIS opens the configuration by handle, so the made-up one from NewAdapter will not do here.
    a->MiniportAdapterHandle = g_Mp.MiniportDriverHandle;
    b->MiniportAdapterHandle = g_Mp.MiniportDriverHandle;
    ASSERT_EQ(MPINI_OpenAdapterConfig(a), STATUS_SUCCESS);
    ASSERT_EQ(MPINI_OpenAdapterConfig(b), STATUS_SUCCESS);
    // Only the last byte differs: the counter is 1 for the first adapter and 2 for the second. The
    // 0x02 in front marks a locally administered address.
    const UCHAR first[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
    const UCHAR second[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x02};
    EXPECT_EQ(memcmp(a->PermanentMacAddress, first, 6), 0);
    EXPECT_EQ(memcmp(a->CurrentMacAddress, first, 6), 0);
    EXPECT_EQ(memcmp(b->CurrentMacAddress, second, 6), 0);

    sim::ndis::FailNext(sim::ndis::Call::OpenConfiguration, NDIS_STATUS_RESOURCES);
    MiniportAdapter* c = NewAdapter();
    c->MiniportAdapterHandle = g_Mp.MiniportDriverHandle;
    EXPECT_EQ(MPINI_OpenAdapterConfig(c), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_Mp.DefaultMacCounter, 2) << "counted only when the configuration opens";
}

TEST_F(AdapterTest, InstanceNumberFromTheDriverKeyNameGivesTheMacAddresses)
{
    sim::pnp::DriverInstall install;
    install.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    install.className = u"Net";
    sim::pnp::DeviceDescription first;
    first.deviceId = u"MPFIRST";
    first.install = install;
    sim::pnp::Node firstNode = machine_.PlugRootDevice(first);
    ASSERT_NE(firstNode, nullptr);
    std::u16string firstKey = sim::pnp::DriverKeyPath(firstNode);
    ASSERT_FALSE(firstKey.empty());
    // Cuts the instance number off the driver key path, which leaves the class key that both
    // devices share.
    std::u16string classKey = firstKey.substr(0, firstKey.rfind(u'\\'));
    // Occupies the numbers 0001 to 0011, so the second device is installed as 0012. A number of
    // two digits is needed to tell decimal from hexadecimal reading.
    for (int i = 1; i < 12; ++i)
    {
        char number[16];
        snprintf(number, sizeof(number), "%04d", i);
        sim::registry::CreateKey(classKey + u"\\" + sim::registry::Widen(number));
    }
    sim::pnp::DeviceDescription second = first;
    second.deviceId = u"MPSECOND";
    sim::pnp::Node node = machine_.PlugRootDevice(second);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(sim::pnp::DriverKeyPath(node).substr(classKey.size()), u"\\0012");

    MiniportAdapter* adapter = NewAdapter();
    // The instance number is found through the physical device, so this must be set before the
    // call.
    adapter->PhysicalDevice = sim::pnp::Pdo(node);
    EXPECT_EQ(MPMAIN_AssignMacAndIndex(adapter, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->InstanceValid, 1);
    // The digits of the key name are read as hexadecimal: "0012" becomes 0x12, not 12, and the
    // last byte of the MAC addresses shows the same digits as the key.
    EXPECT_EQ(adapter->InstanceNumber, 0x0012);
    const UCHAR mac[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x12};
    const UCHAR peer[6] = {0x02, 0x50, 0xF3, 0x00, 0x00, 0x12};
    EXPECT_EQ(memcmp(adapter->PermanentMacAddress, mac, 6), 0);
    EXPECT_EQ(memcmp(adapter->CurrentMacAddress, mac, 6), 0);
    EXPECT_EQ(memcmp(adapter->PeerMacAddress, peer, 6), 0);
    EXPECT_EQ(adapter->AdapterIndex, 256) << "no index slot is taken";
    EXPECT_EQ(g_Mp.AdapterIndexTable[0], 0);
}

// A transport device that holds control reads and, like the real one, completes them when it is
// removed; it notes whether the adapter's buffers were still there then.
struct RemovalProbe
{
    PDEVICE_OBJECT device = nullptr;
    MiniportAdapter* adapter = nullptr;
    std::deque<PIRP> reads;
    std::vector<UCHAR> minors;
    bool buffersAliveAtRemove = false;
};
// Global because dispatch routines get no context from the test. The test resets it before use.
RemovalProbe g_probe;

// Holds each read until the device is removed. The IRP is marked pending before STATUS_PENDING is
// returned, as the two have to go together.
NTSTATUS ProbeControl(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    g_probe.reads.push_back(irp);
    return STATUS_PENDING;
}

NTSTATUS ProbePnp(PDEVICE_OBJECT, PIRP irp)
{
    // Read before the IRP is completed, since its stack location may not be touched afterwards.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    g_probe.minors.push_back(minor);
    if (minor == IRP_MN_REMOVE_DEVICE)
    {
        // Looked up before the reads are completed, because their completion still works with the
        // adapter's buffers.
        g_probe.buffersAliveAtRemove = sim::pool::FindBlock(g_probe.adapter->ControlReadBlock).has_value() &&
                                       sim::pool::FindBlock(g_probe.adapter->ReceiveBlock).has_value();
        for (PIRP read : g_probe.reads)
        {
            read->IoStatus.Status = STATUS_CANCELLED;
            read->IoStatus.Information = 0;
            IoCompleteRequest(read, IO_NO_INCREMENT);
        }
        g_probe.reads.clear();
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(AdapterTest, FreeingRemovesTheTransportDeviceBeforeItsBuffers)
{
    g_probe = RemovalProbe{};
    ASSERT_EQ(IoCreateDevice(Driver(), sizeof(TransportDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &g_probe.device),
              STATUS_SUCCESS);
    // The device is built by hand, so the lists and locks that the transport code relies on must
    // be set up here. Zeroing alone does not make a valid empty list.
    TransportDeviceExtension* ext = UsbExtension(g_probe.device);
    RtlZeroMemory(ext, sizeof(*ext));
    for (PLIST_ENTRY list : {&ext->ReadCompletionList, &ext->WriteCompletionList, &ext->ControlCompletionList,
                             &ext->NotifyCompletionList, &ext->ReadQueue, &ext->WriteQueue,
                             &ext->ControlReadQueue, &ext->DispatchQueue})
        InitializeListHead(list);
    for (PKSPIN_LOCK lock : {&ext->ControlLock, &ext->ReadLock, &ext->WriteLock, &ext->PowerLock})
        KeInitializeSpinLock(lock);
    // Control reads arrive as device-control requests and the removal as PnP requests, so these
    // two entries catch everything the test looks at.
    ext->DispatchTable.Major[IRP_MJ_DEVICE_CONTROL] = ProbeControl;
    ext->DispatchTable.Major[IRP_MJ_PNP] = ProbePnp;

    MiniportAdapter* adapter = NewAdapter();
    ASSERT_EQ(MPINI_AllocateAdapterBuffers(adapter), STATUS_SUCCESS);
    adapter->TransportDevice = g_probe.device;
    g_probe.adapter = adapter;
    KIRQL irql;
    // Moves one buffer from the free to the posted list under its lock before it is posted, so the
    // adapter's lists agree with the read that is outstanding.
    KeAcquireSpinLock(&adapter->ControlReadLock, &irql);
    ControlReadBuffer* buffer =
        CONTAINING_RECORD(RemoveHeadList(&adapter->ControlReadFreeList), ControlReadBuffer, Link);
    InsertTailList(&adapter->ControlReadPostedList, &buffer->Link);
    KeReleaseSpinLock(&adapter->ControlReadLock, irql);
    ASSERT_EQ(MPUSB_PostControlRead(adapter, buffer), STATUS_PENDING);

    sim::verifier::Recorder recorder;
    Free(adapter);
    // The removal is asked for first and then carried out, both from within the free.
    EXPECT_EQ(g_probe.minors, (std::vector<UCHAR>{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_TRUE(g_probe.buffersAliveAtRemove);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(recorder.Violations().empty()) << recorder.Violations().front().message;
}

} // namespace
} // namespace mptest
