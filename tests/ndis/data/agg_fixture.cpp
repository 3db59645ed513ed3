/*
 * Runs the driver's uplink aggregation against a transport whose write handler is replaced, so
 * that tests can see and control each aggregate write. Start plugs in the adapter, installs the
 * handler and sets the framing before it allocates the pool. DispatchWrite copies the data of each
 * write and then completes it, or holds it until CompleteHeldWrite. Decode reads a captured write
 * back with the modem's rules for the same framing. One mutex guards the captured writes, the held
 * requests and the settings that the handler reads.
 */
#include "agg_fixture.h"

namespace mpdata
{

namespace
{

AggTest* g_agg = nullptr; // the running test: the fake's write handler reports to it

// Reports the full write length on success and 0 on failure. The request must not be touched after
// IoCompleteRequest.
void FinishWrite(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

AggTest::~AggTest()
{
    // The pool goes first, since freeing it needs the adapter that Unplug takes away.
    TearDownPool();
    Unplug();
    g_agg = nullptr;
}

void AggTest::Start(const FramingShape& framing, const HostShape& host)
{
    framing_ = framing;
    Plug(host);
    ASSERT_NE(adapter_, nullptr);
    // Set before the handler is installed, because DispatchWrite is static and reaches the test
    // only through this pointer.
    g_agg = this;
    transport_->Extension()->DispatchTable.Major[IRP_MJ_WRITE] = DispatchWrite;

    using sim::modem::UplinkFraming;
    adapter_->RmuxGranted = framing.framing == UplinkFraming::Rmux;
    adapter_->NcmUplinkGranted = framing.framing == UplinkFraming::Ntb16;
    adapter_->TlpUplinkGranted = framing.framing == UplinkFraming::Tlp;
    adapter_->VTDriverTLPSize = framing.tlpSize;
    adapter_->VTDriverTLPMaxPackets = framing.maxPackets;
    adapter_->VTDriverTransmitTimer = framing.transmitTimerMs;
    adapter_->NumTlpBuffersPresent = framing.buffers != 0;
    adapter_->VTDriverNumTLPBuffers = framing.buffers;
    adapter_->QosHeaderGranted = framing.qosHeaderSize != 0;
    // A header of 8 bytes selects format 2, any other size format 1.
    adapter_->QosHeaderFormat = framing.qosHeaderSize == 8 ? 2 : 1;
    adapter_->VTMPMuxId = framing.muxId;
    adapter_->NdpSignature = framing.mbim ? kMpNdpSignatureMbim : kMpNdpSignatureVendor;
    // Set before the allocation, so that teardown still runs if the assertion below leaves early.
    started_ = true;
    if (framing.makePool)
    {
        ASSERT_EQ(MPUSB_AllocAggregationBuffers(adapter_), STATUS_SUCCESS);
    }
}

// What Halt does for the uplink: no timer left, no write in flight, the pool freed.
void AggTest::TearDownPool()
{
    if (!started_ || adapter_ == nullptr)
        return;
    started_ = false;
    MPUSB_CancelFlushTimer(adapter_);
    // Holding ends before the loop, or writes started while it completes the old ones would be
    // held in turn.
    HoldWrites(false);
    while (HeldWrites() != 0)
        CompleteHeldWrite(STATUS_CANCELLED);
    MPUSB_FlushAllSends(adapter_, TRUE);
}

NTSTATUS AggTest::DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    AggTest* self = g_agg;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const UCHAR* data = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        EXPECT_EQ(irp->MdlAddress, nullptr) << "an aggregate write carries its data in the system buffer";
        // Copied now, since the buffer belongs to the request and may be gone once it completes.
        self->writes_.emplace_back(data, data + sp->Parameters.Write.Length);
        status = self->writeStatus_;
        if (self->hold_)
        {
            // Marked pending before it is listed and still under the lock, so CompleteHeldWrite
            // cannot finish the request before it is marked.
            IoMarkIrpPending(irp);
            self->held_.push_back(irp);
            return STATUS_PENDING;
        }
    }
    // Completed after the lock is released: completion routines run inside this call, and one that
    // sends again would enter this handler and block on the same mutex.
    FinishWrite(irp, status);
    return status;
}

std::vector<Bytes> AggTest::Writes()
{
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

void AggTest::HoldWrites(bool hold)
{
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = hold;
}

size_t AggTest::HeldWrites()
{
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

void AggTest::CompleteHeldWrite(NTSTATUS status)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (held_.empty())
            return;
        // The oldest held write goes first, and as in DispatchWrite it is completed outside the
        // lock.
        irp = held_.front();
        held_.pop_front();
    }
    FinishWrite(irp, status);
}

void AggTest::SetWriteStatus(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(lock_);
    writeStatus_ = status;
}

sim::modem::UplinkFormat AggTest::Format() const
{
    sim::modem::UplinkFormat format;
    format.framing = framing_.framing;
    format.qosHeaderSize = framing_.qosHeaderSize;
    format.muxId = framing_.muxId;
    if (framing_.mbim)
        format.ndpSignature = sim::modem::UplinkFormat::MbimSignature(framing_.muxId);
    return format;
}

sim::modem::UplinkDecoded AggTest::Decode(const Bytes& write, std::optional<uint16_t> sequence) const
{
    return sim::modem::DecodeUplink(Format(), write, sequence);
}

sim::ndis::SendId AggTest::SendPacket(const Bytes& packet)
{
    return sim::ndis::Send(seat_, {sim::ndis::Packet(packet)})[0];
}

std::vector<sim::ndis::SendId> AggTest::SendPackets(size_t count, size_t size)
{
    std::vector<sim::ndis::SendList> lists;
    // The seed differs from packet to packet, so their contents can be told apart; it repeats
    // after 256.
    for (size_t i = 0; i < count; ++i)
        lists.push_back(sim::ndis::Packet(Ipv4(size, (UCHAR)i)));
    return sim::ndis::Send(seat_, lists);
}

std::optional<sim::ndis::SendCompletion> AggTest::Done(sim::ndis::SendId id)
{
    return sim::ndis::Completion(seat_, id);
}

ULONG AggTest::FreeBuffers()
{
    return ListLength(&adapter_->AggregationList, &adapter_->SendLock);
}

Bytes AggTest::Ipv4(size_t n, UCHAR seed)
{
    Bytes p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = (UCHAR)(seed + i * 7);
    // Only the header fields set here are real: version and header length, total length with the
    // high byte first (1500 gives 05 DC) and protocol 17, UDP. The rest, checksum and addresses
    // included, is the pattern. The size must be at least 10, or these writes run past the buffer.
    p[0] = 0x45;
    p[1] = 0;
    p[2] = (UCHAR)(n >> 8);
    p[3] = (UCHAR)n;
    p[9] = 17;
    return p;
}

} // namespace mpdata
