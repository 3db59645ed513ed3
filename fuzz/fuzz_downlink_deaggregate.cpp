// Fuzzes the read engine's deaggregation over a run of transfers, carried state included: the TLP
// carry across transfers, the skip state, RMUX padding, NTB16 chains, requests of mixed sizes and
// the IP-mode header. Input: byte 0 the framing (bits 0-1: 0 RMUX, 1 TLP, 2 NTB16; bit 2 IP mode),
// byte 1 the RMUX minimum padding, then transfers as [little-endian u16 length][bytes]. A length at
// or above the transfer size (4096) stands for a full transfer. Each transfer sits in a buffer of
// exactly its length, so the address sanitizer sees any read past the received bytes; transfers past
// the sixteenth are ignored. Held besides not crashing: no request receives more than its
// capacity, every request is completed once, and nothing is carried beyond the carry buffer. The
// requests are made once per process and reused, so an input allocates only its transfers.
#include <ndis.h>
#include <wdm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/usb/usbdev.h"
#include "sim/kernel/kernel.h"

namespace {

constexpr ULONG kTransferSize = 4096;
constexpr ULONG kRing = 4;
constexpr ULONG kCapacities[] = {4096, 1500, 64, 8192};

sim::Kernel* g_kernel = nullptr;

constexpr size_t kMaxTransfers = 16; // per input: enough for every carry, and a short input stays fast
constexpr size_t kReadsPerTransfer = 3;
constexpr size_t kMaxReads = kMaxTransfers * kReadsPerTransfer;

// The read requests and their buffers, made once: request i always has room kCapacities[i % 4].
struct Reads {
    PIRP irps[kMaxReads]{};
    std::vector<UCHAR> buffers[kMaxReads];
} * g_reads;

struct Harness {
    TransportDeviceExtension ext{};
    DEVICE_OBJECT device{};
    ReadRingSlot ring[kRing]{};
    UCHAR* carry;
    std::unique_ptr<UCHAR[]> buffers[kRing];
    size_t queued = 0;

    Harness(UCHAR mode, UCHAR minPadding, UCHAR* carryBuffer) : carry(carryBuffer)
    {
        device.DeviceExtension = &ext;
        ext.Self = &device;
        KeInitializeSpinLock(&ext.ControlLock);
        KeInitializeSpinLock(&ext.ReadLock);
        InitializeListHead(&ext.ReadQueue);
        InitializeListHead(&ext.ReadCompletionList);
        KeInitializeEvent(&ext.ReadListEvent, NotificationEvent, FALSE);
        USBAGG_InitReadObjects(&ext);
        ext.DeviceState = kUsbStateUsable;
        ext.TransferSize = kTransferSize;
        ext.RingCount = kRing;
        ext.Ring = ring;
        ext.MaxFrameSize = kUsbMaxFrameSize;
        ext.RetriesOnError = kUsbDefaultRetries;
        ext.DeaggregationBuffer = carry;
        ext.DownlinkRmux = (mode & 3) == 0;
        ext.FeatureFlag[0] = (mode & 3) == 1;
        ext.DownlinkNtb = (mode & 3) >= 2;
        ext.IpMode = (mode & 4) != 0;
        ext.RmuxMinPadding = minPadding;
        for (ULONG i = 0; i < kRing; ++i)
            ring[i].Index = (UCHAR)i;
        USBAGG_InitReadRing(&ext);
    }
    // Queues the next of the process's read requests, made as fresh.
    void QueueRead()
    {
        const size_t index = queued++;
        PIRP irp = g_reads->irps[index];
        IoReuseIrp(irp, STATUS_SUCCESS);
        IoSetNextIrpStackLocation(irp);
        const ULONG capacity = (ULONG)g_reads->buffers[index].size();
        IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length = capacity;
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = &device;
        irp->AssociatedIrp.SystemBuffer = g_reads->buffers[index].data();
        irp->IoStatus.Information = 0xDEAD;
        IoSetCancelRoutine(irp, USBRD_ReadCancelRoutine);
        InsertTailList(&ext.ReadQueue, &irp->Tail.Overlay.ListEntry);
    }
    // Checks and forgets the completed requests.
    void Drain()
    {
        while (!IsListEmpty(&ext.ReadCompletionList))
        {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ext.ReadCompletionList), IRP, Tail.Overlay.ListEntry);
            InitializeListHead(&irp->Tail.Overlay.ListEntry);
            const ULONG capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
            if (irp->IoStatus.Information > capacity || irp->IoStatus.Status == STATUS_PENDING)
                std::abort();
            if (NT_SUCCESS(irp->IoStatus.Status) && irp->IoStatus.Information == 0)
                std::abort(); // a success always carries a packet
        }
        if (ext.HeldBytes > kUsbDeaggregationSize || ext.NeededBytes > 0x7FF)
            std::abort();
    }
};

UCHAR* g_carry;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    g_carry = new UCHAR[kUsbDeaggregationSize];
    g_reads = new Reads;
    for (size_t i = 0; i < kMaxReads; ++i)
    {
        g_reads->irps[i] = IoAllocateIrp(1, FALSE);
        g_reads->buffers[i].resize(kCapacities[i % 4]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    std::memset(g_carry, 0, kUsbDeaggregationSize);
    Harness h(data[0], data[1], g_carry);
    size_t at = 2;
    ULONG fill = 0;
    for (size_t transfer = 0; transfer < kMaxTransfers && at + 2 <= size; ++transfer)
    {
        size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        const size_t take = std::min(std::min(length, (size_t)kTransferSize), size - at);
        const size_t received = length >= kTransferSize ? kTransferSize : take;
        ReadRingSlot& slot = h.ring[fill];
        h.buffers[fill] = std::make_unique<UCHAR[]>(received == 0 ? 1 : received);
        std::memset(h.buffers[fill].get(), 0, received == 0 ? 1 : received);
        std::memcpy(h.buffers[fill].get(), data + at, take);
        at += take;
        slot.Buffer = h.buffers[fill].get();
        slot.Cursor = slot.Buffer;
        slot.Length = (ULONG)received;
        slot.Status = STATUS_SUCCESS;
        slot.Filled = 1;
        slot.State = UsbSlotFilled;
        for (size_t i = 0; i < kReadsPerTransfer; ++i)
            h.QueueRead();
        // Play the L1 thread until this slot is released or the requests run out.
        for (int steps = 0; steps < 20000 && slot.State == UsbSlotFilled && !IsListEmpty(&h.ext.ReadQueue); ++steps)
            USBAGG_ProcessL1Slot(&h.ext, "fuzz");
        h.Drain();
        if (slot.State == UsbSlotFilled)
            break; // waiting for requests: the run ends here
        fill = (fill + 1) % kRing;
    }
    // Requests still queued are given back unused.
    while (!IsListEmpty(&h.ext.ReadQueue))
        InitializeListHead(RemoveHeadList(&h.ext.ReadQueue));
    return 0;
}
