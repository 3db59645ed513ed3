// Uplink framing by framing and packet size beside a plain copy of the same bytes, in the same
// run: each iteration queues one batch of packets (not timed), frames it into the adapter's
// aggregation buffers with the worker's drain (room check, the packet copied from its MDL behind
// the framing, the entry completed, full buffers written; the writes complete at once) and then
// copies the batch's bytes once with memcpy. Both are timed in the thread's CPU time. Counters:
// packets per second of each and the ratio (framing / copy). With QoS headers the batch waits on an
// active QoS flow and the framing is one whole scheduler pass over it (the flow served packet by
// packet: room check, dequeue, the add with the flow id, then the deleted-flow phase and the
// end-of-pass flush).
//
// The copy writes where the framing writes as far as the caches can tell: into a region as large
// as the aggregation pool, each batch going on where the last one stopped. The pool hands its
// buffers out in turn, so the framing's copy lands on lines last written a whole pool ago (2 MiB
// at the configured 64 x 32 KiB, more than a core's L2); a copy into one batch-sized buffer would
// write lines still in L2 and measure a cheaper copy than the one the framing makes.
#include "bench_kernel.h"
#include "support/uplink_batch.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "ndis/data/mpqos.h"
#include "ndis/data/mpusb.h"

namespace {

using Clock = bench::ThreadCpuClock;

constexpr size_t kBatch = 256;

enum Framing { kRaw, kTlp, kRmux, kNtb, kTlpQos };

// An adapter with just what the uplink uses, no transport device (writes complete at once), and
// its aggregation pool; plus one never-finishing send record whose entries are the batch.
struct Uplink {
    std::unique_ptr<MiniportAdapter> adapter = std::make_unique<MiniportAdapter>();
    std::unique_ptr<bench::UplinkBatch> batch;
    std::vector<std::vector<UCHAR>>& packets;
    SendRecord* record = nullptr;
    QosFlow flow{}; // the QoS flow the batch waits on (with QoS headers)

    Uplink(Framing framing, size_t size) : batch(MakeBatch(adapter.get(), size)), packets(batch->packets)
    {
        MiniportAdapter* a = adapter.get();
        a->RmuxGranted = framing == kRmux;
        a->NcmUplinkGranted = framing == kNtb;
        a->TlpUplinkGranted = framing == kTlp || framing == kTlpQos;
        a->QosHeaderGranted = framing == kTlpQos;
        a->QosHeaderFormat = 2;
        a->NdpSignature = kMpNdpSignatureVendor;
        a->VTDriverTLPSize = 32768;
        a->VTDriverTLPMaxPackets = 0; // the size alone ends an aggregate
        a->VTDriverTransmitTimer = 1000;
        MPUSB_AllocAggregationBuffers(a);
        record = batch->record;
        flow.FlowId = 1;
        flow.State = MpQosFlowIdle;
        InitializeListHead(&flow.FilterList);
        InitializeListHead(&flow.Queue);
        InsertTailList(&a->QosFlowBucket[MpQosBucketIdle], &flow.Link);
    }
    ~Uplink()
    {
        MiniportAdapter* a = adapter.get();
        RemoveEntryList(&flow.Link); // the bench's own: not for the flush to free
        MPQOS_FlushAllFlows(a);
        MPUSB_CancelFlushTimer(a);
        MPUSB_FlushAllSends(a, TRUE);
        batch.reset();
        IoReleaseRemoveLockAndWait(a->RemoveLockPointer, a);
    }

    // The adapter set up, then kBatch packets of size bytes, packet i filled with i.
    static std::unique_ptr<bench::UplinkBatch> MakeBatch(MiniportAdapter* a, size_t size)
    {
        bench::InitUplinkAdapter(a, 'BfrU');
        MPQOS_InitializeAdapter(a); // a write completion kicks the scheduler when QoS headers are on
        std::vector<std::vector<UCHAR>> packets;
        for (size_t i = 0; i < kBatch; ++i)
            packets.emplace_back(size, (UCHAR)i);
        return std::make_unique<bench::UplinkBatch>(a, std::move(packets));
    }

    // The batch's entries on the pending queue, as the send handler leaves them; with QoS
    // headers on the QoS flow's queue, as the classifier leaves them, the flow active (not timed).
    void Queue()
    {
        MiniportAdapter* a = adapter.get();
        const bool qos = a->QosHeaderGranted != 0;
        KIRQL irql;
        KeAcquireSpinLock(&a->SendLock, &irql);
        for (size_t i = 0; i < kBatch; ++i)
        {
            SendEntry* entry = &record->Entries[i];
            entry->Done = 0;
            InsertTailList(qos ? &flow.Queue : &a->PendingSendList, &entry->Link);
            InterlockedIncrement(&a->PendingSendCount);
        }
        if (qos && flow.State == MpQosFlowIdle)
        {
            RemoveEntryList(&flow.Link);
            flow.State = MpQosFlowActive;
            InsertTailList(&a->QosFlowBucket[MpQosBucketActive], &flow.Link);
        }
        KeReleaseSpinLock(&a->SendLock, irql);
    }

    // One batch through the aggregation: the worker's drain of the pending queue; with QoS
    // headers, one scheduler pass.
    void Frame()
    {
        MiniportAdapter* a = adapter.get();
        if (a->QosHeaderGranted == 0)
            MPUSB_DrainToAggregate(a);
        else
            MPQOS_DrainFlowsAggregated(a);
    }
};

class UplinkFraming : public bench::KernelFixture {
protected:
    // The bytes of the adapter's aggregation data areas together.
    static size_t PoolBytes(const MiniportAdapter* a)
    {
        size_t bytes = 0;
        for (const AggregationBuffer& b : a->AggregationSlot)
            if (b.Data != nullptr)
                bytes += a->VTDriverTLPSize + kMpAggregationSlack;
        return bytes;
    }

    void Run(benchmark::State& state, Framing framing)
    {
        const size_t size = (size_t)state.range(0);
        Uplink uplink(framing, size);
        std::vector<UCHAR> copy(PoolBytes(uplink.adapter.get()));
        UCHAR* at = copy.data();
        Clock::duration frameTime{}, copyTime{};
        for (auto _ : state)
        {
            uplink.Queue();
            const auto t0 = Clock::now();
            uplink.Frame();
            benchmark::ClobberMemory();
            const auto t1 = Clock::now();
            if (uplink.adapter->PendingSendCount != 0)
            {
                state.SkipWithError("the framing left packets queued");
                break;
            }
            for (const auto& p : uplink.packets)
            {
                if ((size_t)(copy.data() + copy.size() - at) < p.size())
                    at = copy.data();
                std::memcpy(at, p.data(), p.size());
                at += p.size();
            }
            benchmark::ClobberMemory();
            const auto t2 = Clock::now();
            frameTime += t1 - t0;
            copyTime += t2 - t1;
        }
        const double packets = (double)state.iterations() * kBatch;
        const double frameS = std::chrono::duration<double>(frameTime).count();
        const double copyS = std::chrono::duration<double>(copyTime).count();
        state.counters["frame_pps"] = frameS > 0 ? packets / frameS : 0;
        state.counters["copy_pps"] = copyS > 0 ? packets / copyS : 0;
        state.counters["ratio"] = copyS > 0 ? frameS / copyS : 0;
        state.SetItemsProcessed((int64_t)packets);
    }
};

void BySize(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(576)->Arg(1500); }

BENCHMARK_DEFINE_F(UplinkFraming, RawIp)(benchmark::State& state) { Run(state, kRaw); }
BENCHMARK_DEFINE_F(UplinkFraming, Tlp)(benchmark::State& state) { Run(state, kTlp); }
BENCHMARK_DEFINE_F(UplinkFraming, Rmux)(benchmark::State& state) { Run(state, kRmux); }
BENCHMARK_DEFINE_F(UplinkFraming, Ntb16)(benchmark::State& state) { Run(state, kNtb); }
BENCHMARK_DEFINE_F(UplinkFraming, TlpQosHeader)(benchmark::State& state) { Run(state, kTlpQos); }
BENCHMARK_REGISTER_F(UplinkFraming, RawIp)->Apply(BySize);
BENCHMARK_REGISTER_F(UplinkFraming, Tlp)->Apply(BySize);
BENCHMARK_REGISTER_F(UplinkFraming, Rmux)->Apply(BySize);
BENCHMARK_REGISTER_F(UplinkFraming, Ntb16)->Apply(BySize);
BENCHMARK_REGISTER_F(UplinkFraming, TlpQosHeader)->Apply(BySize);

} // namespace
