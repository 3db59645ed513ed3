// The QoS classifier per packet beside the unclassified uplink, in the same run: each iteration
// sends one batch of UDP packets (all of them selected by a QoS flow's filter, half of them, or
// none, so that every filter is tried and the default flow serves them) through the uplink twice:
// as the worker's drain frames them without the classifier (pending queue, room check, copy behind
// the TLP framing and the QoS header), and as the classifier sorts them onto their flows and the
// scheduler's passes frame them with their flow ids. Both are timed in the thread's CPU time.
// Counters: packets per second of each path, the ratio (classified / unclassified) and what
// classification adds in percent (goal: at most 50 at 64 bytes).
#include "bench_kernel.h"
#include "support/uplink_batch.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "ndis/data/mpqos.h"
#include "ndis/data/mpusb.h"
#include "sim/modem/rpxqos.h"

namespace {

using Clock = bench::ThreadCpuClock;

constexpr size_t kBatch = 256;
constexpr USHORT kFlowPort = 5001;
constexpr USHORT kOtherPort = 9999;

struct QosUplink {
    std::unique_ptr<MiniportAdapter> adapter = std::make_unique<MiniportAdapter>();
    std::unique_ptr<bench::UplinkBatch> batch;
    SendRecord* record = nullptr;

    // Mix: 0 every packet selected by a flow, 1 every other one, 2 none (the default flow).
    QosUplink(size_t size, int mix)
    {
        MiniportAdapter* a = adapter.get();
        bench::InitUplinkAdapter(a, 'BsoQ');
        MPQOS_InitializeAdapter(a);
        a->Medium = NdisMediumWirelessWan;
        a->TlpUplinkGranted = 1;
        a->QosHeaderGranted = 1;
        a->QosHeaderFormat = 2;
        a->VTDriverTLPSize = 32768;
        a->VTDriverTLPMaxPackets = 0;
        a->VTDriverTransmitTimer = 1000;
        a->MPQosPendingPackets = 8;
        MPUSB_AllocAggregationBuffers(a);
        AddFlows();
        std::vector<std::vector<UCHAR>> packets;
        for (size_t i = 0; i < kBatch; ++i)
        {
            const bool flow = mix == 0 || (mix == 1 && i % 2 == 0);
            packets.push_back(Udp(size, flow ? kFlowPort : kOtherPort));
        }
        batch = std::make_unique<bench::UplinkBatch>(a, std::move(packets));
        record = batch->record;
    }
    ~QosUplink()
    {
        MiniportAdapter* a = adapter.get();
        MPQOS_FlushAllFlows(a);
        MPUSB_CancelFlushTimer(a);
        MPUSB_FlushAllSends(a, TRUE);
        batch.reset();
        IoReleaseRemoveLockAndWait(a->RemoveLockPointer, a);
    }

    static std::vector<UCHAR> Udp(size_t size, USHORT port)
    {
        std::vector<UCHAR> p(size, 0x5A);
        p[0] = 0x45;
        p[1] = 0;
        p[2] = (UCHAR)(size >> 8);
        p[3] = (UCHAR)size;
        p[6] = p[7] = 0;
        p[9] = 17;
        p[20] = 0x9C;
        p[21] = 0x40;
        p[22] = (UCHAR)(port >> 8);
        p[23] = (UCHAR)port;
        return p;
    }

    // Two flows of three filters each, one of them by precedence, as a modem might set them.
    void AddFlows()
    {
        using sim::modem::rpx::QosFilterSpec;
        using sim::modem::rpx::QosPortRange;
        auto udp = [](USHORT port) {
            QosFilterSpec s;
            s.protocol = 17;
            s.udpDestination = QosPortRange{port, 0};
            return s;
        };
        QosFilterSpec web;
        web.protocol = 6;
        web.tcpDestination = QosPortRange{443, 0};
        web.precedence = 5;
        QosFilterSpec dscp;
        dscp.tos = {{0xB8, 0xFC}};
        QosFilterSpec subnet;
        subnet.ipv4Destination = {{0x0A000000, 0xFF000000}};
        const sim::modem::rpx::QosFlowEvent events[] = {{0x11, 1, 0, {udp(5004), dscp, udp(kFlowPort)}},
                                                        {0x22, 1, 0, {web, subnet, udp(6000)}}};
        for (const auto& event : events)
        {
            sim::modem::rpx::Tlv tlv = sim::modem::rpx::FlowInfoTlv(event);
            MPQOS_ProcessFlowEvent(adapter.get(), tlv.value.data(), (ULONG)tlv.value.size());
        }
    }

    void Queue()
    {
        MiniportAdapter* a = adapter.get();
        KIRQL irql;
        KeAcquireSpinLock(&a->SendLock, &irql);
        for (size_t i = 0; i < kBatch; ++i)
        {
            record->Entries[i].Done = 0;
            InsertTailList(&a->PendingSendList, &record->Entries[i].Link);
        }
        KeReleaseSpinLock(&a->SendLock, irql);
    }

    bool FlowsHold()
    {
        MiniportAdapter* a = adapter.get();
        KIRQL irql;
        KeAcquireSpinLock(&a->SendLock, &irql);
        bool held = !IsListEmpty(&a->QosDefaultFlow.Queue);
        for (ULONG b = 0; b < MpQosBucketCount; ++b)
            for (PLIST_ENTRY l = a->QosFlowBucket[b].Flink; l != &a->QosFlowBucket[b]; l = l->Flink)
                held = held || !IsListEmpty(&CONTAINING_RECORD(l, QosFlow, Link)->Queue);
        KeReleaseSpinLock(&a->SendLock, irql);
        return held;
    }

    // The worker's drain without the classifier.
    void Unclassified()
    {
        Queue();
        MPUSB_DrainToAggregate(adapter.get());
        MPUSB_AggregatePacket(adapter.get(), 0, 0, nullptr);
    }

    // The classifier's step, then scheduler passes until every flow queue is empty.
    void Classified()
    {
        Queue();
        MPQOS_ClassifyPendingSends(adapter.get());
        while (FlowsHold())
            MPQOS_DrainFlowsAggregated(adapter.get());
        MPUSB_AggregatePacket(adapter.get(), 0, 0, nullptr);
    }
};

class QosClassify : public bench::KernelFixture {
protected:
    void Run(benchmark::State& state)
    {
        const size_t size = (size_t)state.range(0);
        QosUplink uplink(size, (int)state.range(1));
        Clock::duration plainTime{}, qosTime{};
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            uplink.Unclassified();
            benchmark::ClobberMemory();
            const auto t1 = Clock::now();
            uplink.Classified();
            benchmark::ClobberMemory();
            const auto t2 = Clock::now();
            plainTime += t1 - t0;
            qosTime += t2 - t1;
        }
        const double packets = (double)state.iterations() * kBatch;
        const double plainS = std::chrono::duration<double>(plainTime).count();
        const double qosS = std::chrono::duration<double>(qosTime).count();
        state.counters["unclassified_pps"] = plainS > 0 ? packets / plainS : 0;
        state.counters["classified_pps"] = qosS > 0 ? packets / qosS : 0;
        state.counters["ratio"] = plainS > 0 ? qosS / plainS : 0;
        state.counters["added_pct"] = plainS > 0 ? (qosS / plainS - 1) * 100 : 0;
        state.SetItemsProcessed((int64_t)packets);
    }
};

BENCHMARK_DEFINE_F(QosClassify, PerPacket)(benchmark::State& state) { Run(state); }
// Packet size, then the mix: 0 all to a flow, 1 half, 2 all to the default flow.
BENCHMARK_REGISTER_F(QosClassify, PerPacket)->ArgsProduct({{64, 1500}, {0, 1, 2}});

} // namespace
