// The deframer's test instance (see agg_fixture.h).
#include "agg_fixture.h"

#include <cstring>

namespace aggtest {

// The ring and the buffers get their final size here and are not resized later, because the
// extension and the slots keep raw pointers into them.
Instance::Instance(ULONG transferSize, ULONG ringCount)
    : ext_(std::make_unique<TransportDeviceExtension>()), ring_(ringCount), buffers_(ringCount, Bytes(transferSize)),
      carry_(kUsbDeaggregationSize)
{
    TransportDeviceExtension& e = *ext_;
    device_.DeviceExtension = &e;
    e.Self = &device_;
    KeInitializeSpinLock(&e.ControlLock);
    KeInitializeSpinLock(&e.ReadLock);
    InitializeListHead(&e.ReadQueue);
    InitializeListHead(&e.ReadCompletionList);
    KeInitializeEvent(&e.ReadListEvent, NotificationEvent, FALSE);
    USBAGG_InitReadObjects(&e);
    e.DeviceState = kUsbStateUsable;
    e.TransferSize = transferSize;
    e.RingCount = ringCount;
    e.Ring = ring_.data();
    e.MaxFrameSize = kUsbMaxFrameSize;
    e.RetriesOnError = kUsbDefaultRetries;
    e.DeaggregationBuffer = carry_.data();
    for (ULONG i = 0; i < ringCount; ++i)
    {
        ring_[i].Buffer = buffers_[i].data();
        ring_[i].Index = (UCHAR)i;
    }
    // Comes after the ring pointer, the count and every slot's buffer have been filled in.
    USBAGG_InitReadRing(&e);
    USBAGG_ResetDeaggState(&e);
}

Instance::~Instance()
{
    // Both lists are emptied into a vector before anything is freed, since the list links lie
    // inside the IRPs.
    for (PIRP irp : [&] {
             std::vector<PIRP> left;
             for (PLIST_ENTRY q : {&ext_->ReadQueue, &ext_->ReadCompletionList})
                 while (!IsListEmpty(q))
                     left.push_back(CONTAINING_RECORD(RemoveHeadList(q), IRP, Tail.Overlay.ListEntry));
             return left;
         }())
    {
        IoSetCancelRoutine(irp, nullptr);
        IoFreeIrp(irp);
    }
}

// Writes slots by its own index, apart from the deframer's L1 index. On a full ring or an
// oversized transfer the assertion records a failure and returns with the slot unchanged.
void Instance::Fill(const Bytes& transfer, NTSTATUS status)
{
    ReadRingSlot& slot = ring_[nextFill_];
    ASSERT_EQ(slot.State, (ULONG)UsbSlotFree) << "ring full";
    ASSERT_LE(transfer.size(), buffers_[nextFill_].size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!transfer.empty())
        std::memcpy(slot.Buffer, transfer.data(), transfer.size());
    slot.Length = (ULONG)transfer.size();
    slot.Status = status;
    slot.Cursor = slot.Buffer;
    slot.Filled = 1;
    // Set after the data, length, status and cursor, since this is the field Pump looks at.
    slot.State = UsbSlotFilled;
    nextFill_ = (nextFill_ + 1) % ext_->RingCount;
}

PIRP Instance::QueueRead(ULONG capacity)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    // No driver call advances the stack here, so the IRP's one location is made current by hand
    // before it is filled in.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_READ;
    location->DeviceObject = &device_;
    location->Parameters.Read.Length = capacity;
    // The instance owns the buffer until it is destroyed, so freeing the IRP leaves it alone. The
    // 0xEE fill makes bytes that were not written stand out.
    readBuffers_.push_back(std::make_unique<Bytes>(capacity, 0xEE));
    irp->AssociatedIrp.SystemBuffer = readBuffers_.back()->data();
    irp->IoStatus.Status = STATUS_PENDING;
    IoSetCancelRoutine(irp, USBRD_ReadCancelRoutine);
    KIRQL irql;
    KeAcquireSpinLock(&ext_->ReadLock, &irql);
    InsertTailList(&ext_->ReadQueue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext_->ReadLock, irql);
    return irp;
}

void Instance::QueueReads(size_t count, ULONG capacity)
{
    for (size_t i = 0; i < count; ++i)
        QueueRead(capacity);
}

void Instance::Pump(size_t steps)
{
    // The L1 index is read afresh on every round because processing a slot can move it; the step
    // limit ends the loop if a slot stays filled.
    for (size_t i = 0; i < steps && ext_->Ring[ext_->L1Index].State == UsbSlotFilled; ++i)
        USBAGG_ProcessL1Slot(ext_.get(), "test");
}

std::vector<Completed> Instance::Take()
{
    std::vector<Completed> out;
    KIRQL irql;
    KeAcquireSpinLock(&ext_->ReadLock, &irql);
    while (!IsListEmpty(&ext_->ReadCompletionList))
    {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ext_->ReadCompletionList), IRP, Tail.Overlay.ListEntry);
        const UCHAR* data = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // Copies as many bytes as the request reports in Information, then the IRP is freed; the
        // result does not refer to it.
        out.push_back({irp->IoStatus.Status, Bytes(data, data + irp->IoStatus.Information)});
        IoFreeIrp(irp);
    }
    KeReleaseSpinLock(&ext_->ReadLock, irql);
    return out;
}

size_t Instance::Queued() const
{
    size_t n = 0;
    for (PLIST_ENTRY e = ext_->ReadQueue.Flink; e != &ext_->ReadQueue; e = e->Flink)
        ++n;
    return n;
}

ULONG Instance::FilledSlots() const
{
    ULONG n = 0;
    for (const ReadRingSlot& s : ring_)
        n += s.State == UsbSlotFilled;
    return n;
}

AggTest::AggTest()
{
    // The list head is a global shared by all tests, so each test starts it empty. The kernel
    // member is already constructed when this body runs.
    InitializeListHead(&g_Mp.AdapterList);
    KeInitializeSpinLock(&g_Mp.AdapterListLock);
}

AggTest::~AggTest()
{
    // Runs before the members are destroyed, so the global list no longer links to adapters when
    // adapters_ frees them.
    InitializeListHead(&g_Mp.AdapterList);
}

void AggTest::List(Instance& instance, UCHAR muxId)
{
    // Held by pointer so that an adapter keeps its address when the vector grows; the global list
    // links through a field inside it.
    adapters_.push_back(std::make_unique<MiniportAdapter>());
    MiniportAdapter* adapter = adapters_.back().get();
    adapter->VTMPMuxId = muxId;
    adapter->TransportDevice = instance.device();
    InsertTailList(&g_Mp.AdapterList, &adapter->AdapterListLink);
}

Bytes Packet(size_t length, UCHAR seed)
{
    Bytes p(length);
    // Byte i is seed + 7 * i modulo 256, except for byte 0 below: seed 1 gives 45 08 0F.
    for (size_t i = 0; i < length; ++i)
        p[i] = (UCHAR)(seed + i * 7);
    if (length > 0)
        p[0] = 0x45; // IPv4
    return p;
}

} // namespace aggtest
