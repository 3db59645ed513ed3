// A downlink burst through the read ring with the modem model: the read threads of a started
// transport device pull more NTB16 transfers than the ring holds and hand every datagram, in
// order, to the data path's 4096-byte reads.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "sim/modem/downlink.h"
#include "t1_fixture.h"

namespace {

namespace dl = sim::modem::downlink;
using t1test::Ext;
using t1test::TransportMachine;

// The reads the test posts, and what came back in them.
struct Reads {
    std::mutex lock;
    std::vector<std::vector<UCHAR>> data;
    std::vector<NTSTATUS> status;
    KEVENT done;
    size_t expected = 0;
};

NTSTATUS ReadDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    Reads* reads = static_cast<Reads*>(context);
    const UCHAR* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    {
        std::lock_guard<std::mutex> guard(reads->lock);
        reads->status.push_back(irp->IoStatus.Status);
        reads->data.emplace_back(buffer, buffer + irp->IoStatus.Information);
        if (reads->data.size() == reads->expected)
            KeSetEvent(&reads->done, IO_NO_INCREMENT, FALSE);
    }
    ExFreePool(irp->AssociatedIrp.SystemBuffer);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void PostRead(PDEVICE_OBJECT device, Reads& reads)
{
    PIRP irp = IoAllocateIrp((CCHAR)(device->StackSize + 1), FALSE);
    irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, 4096, 'tsTA');
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->Parameters.Read.Length = 4096;
    IoSetCompletionRoutine(irp, ReadDone, &reads, TRUE, TRUE, TRUE);
    USBMAIN_CallTransportDevice(device, irp);
}

TEST(AggBurst, NtbBurstLargerThanTheRingReachesTheReadsInOrder)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    TransportDeviceExtension& ext = Ext(device);
    ASSERT_NE(ext.Ring, nullptr);
    const USBD_INTERFACE_INFORMATION* info = ext.InterfaceCopy[ext.DataInterface];
    ASSERT_NE(info, nullptr);
    const UCHAR in = info->Pipes[ext.BulkInPipe].EndpointAddress;

    // More blocks than the ring has slots, each a short transfer holding several datagrams.
    const auto packets = dl::MakePackets(ext.RingCount * 3 * 10, 1400);
    const auto blocks = dl::FrameNtb16Blocks(packets, 16000);
    ASSERT_GT(blocks.size(), ext.RingCount);

    Reads reads;
    KeInitializeEvent(&reads.done, NotificationEvent, FALSE);
    reads.expected = packets.size();
    ext.DownlinkNtb = 1;
    WriteUCharNoFence(&ext.DataRunning, 1);
    USBRD_PauseResumeRead(&ext, FALSE);
    for (size_t i = 0; i < packets.size(); ++i)
        PostRead(device, reads);
    dl::QueueTransfers(m.usb(), in, blocks, ext.TransferSize);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -10LL * 10000000; // simulated time
    ASSERT_EQ(KeWaitForSingleObject(&reads.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS)
        << reads.data.size() << " of " << packets.size() << " reads came back";
    for (size_t i = 0; i < packets.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads.status[i], STATUS_SUCCESS);
        EXPECT_EQ(reads.data[i], packets[i]);
    }
    EXPECT_EQ(ext.DlMalformedDrops, 0u);
    m.Stop(device);
}

size_t Pending(TransportDeviceExtension& ext)
{
    size_t n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&ext.RingLock, &irql);
    for (PLIST_ENTRY e = ext.RingPendingList.Flink; e != &ext.RingPendingList; e = e->Flink)
        ++n;
    KeReleaseSpinLock(&ext.RingLock, irql);
    return n;
}

// The L2 thread submits after it acknowledged the resume: wait (simulated time, bounded) for it.
bool PendingBecomes(TransportDeviceExtension& ext, size_t count)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (Pending(ext) == count)
            return true;
        LARGE_INTEGER step;
        step.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return false;
}

TEST(AggReadThreads, PauseCancelsEveryTransferInFlightAndResumeSubmitsThemAgain)
{
    TransportMachine m;
    m.Plug(t1test::NetworkProfile());
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    TransportDeviceExtension& ext = Ext(device);
    EXPECT_EQ(Pending(ext), 0u) << "nothing is read before the first resume";

    WriteUCharNoFence(&ext.DataRunning, 1);
    USBRD_PauseResumeRead(&ext, FALSE);
    // The modem has nothing to send: every slot's transfer stays with the USB stack.
    EXPECT_TRUE(PendingBecomes(ext, ext.RingCount));
    EXPECT_EQ(ReadUCharNoFence(&ext.TransferPending), 1);

    USBRD_PauseResumeRead(&ext, TRUE);
    EXPECT_EQ(Pending(ext), 0u);
    EXPECT_EQ(ReadUCharNoFence(&ext.StopReading), 1);

    USBRD_PauseResumeRead(&ext, FALSE);
    EXPECT_TRUE(PendingBecomes(ext, ext.RingCount));
    m.Stop(device);
}

TEST(AggReadThreads, SecondaryMuxInstanceNeverSubmits)
{
    TransportMachine m;
    t1test::TheWorld().filter.mux = t1test::MuxAnswer{4, 1, 0x77};
    m.Plug(t1test::NetworkProfile(sim::modem::FunctionShape::NoEndpoints));
    PDEVICE_OBJECT device = m.Start();
    ASSERT_NE(device, nullptr);
    TransportDeviceExtension& ext = Ext(device);
    ASSERT_TRUE(UsbIsSecondaryMux(&ext));
    WriteUCharNoFence(&ext.DataRunning, 1);
    USBRD_PauseResumeRead(&ext, FALSE);
    // The resume lets the L2 thread try; its submit loop then stops reading for the secondary.
    bool stopped = false;
    for (int i = 0; i < 1000 && !stopped; ++i)
    {
        stopped = ReadUCharNoFence(&ext.StopReading) == 1;
        LARGE_INTEGER step;
        step.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(Pending(ext), 0u);
    m.Stop(device);
    t1test::TheWorld().filter.mux.reset();
}

} // namespace
