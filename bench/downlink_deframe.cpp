// Downlink deframing by framing and packet size beside a plain copy of the same bytes, in the same
// run: each iteration deframes one burst of transfers (every packet found and copied into a
// 4096-byte read buffer, as the read engine hands packets to requests) and copies the burst's bytes
// once with memcpy. The counters give both times per burst and their ratio (deframe / copy).
#include <benchmark/benchmark.h>
#include <wdm.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ndis/usb/usbdev.h"
#include "sim/modem/downlink.h"

namespace {

namespace dl = sim::modem::downlink;
using Clock = std::chrono::steady_clock;
using sim::modem::Bytes;

constexpr size_t kTransferSize = 65536;
constexpr size_t kRequestSize = 4096;
constexpr size_t kMaxNtb = 65535;    // an NTB16 block length is 16 bits
constexpr size_t kBurstBlocks = 8;   // a default ring's worth of transfers

enum Framing { kRmux, kTlp, kNtb };

// A burst of about kBurstBlocks transfers of packets of the size.
std::vector<Bytes> Burst(Framing framing, size_t packetSize, size_t blockBytes)
{
    const size_t perBlock = blockBytes / (packetSize + 8);
    const auto packets = dl::MakePackets(perBlock * kBurstBlocks, packetSize);
    std::vector<Bytes> out;
    for (size_t b = 0; b < kBurstBlocks; ++b)
    {
        std::span<const Bytes> group(packets.data() + b * perBlock, perBlock);
        if (framing == kNtb)
        {
            out.push_back(dl::FrameNtb16(group));
        }
        else if (framing == kTlp)
        {
            out.push_back(dl::FrameTlpStream(group));
        }
        else
        {
            std::vector<dl::RmuxFrame> frames;
            for (const Bytes& p : group)
                frames.push_back({0x81, p});
            out.push_back(dl::FrameRmux(frames));
        }
    }
    return out;
}

// Walks one transfer and copies each packet into the request buffer; returns the packets found.
size_t Deframe(Framing framing, const Bytes& t, UCHAR* request)
{
    const ULONG length = (ULONG)t.size();
    size_t found = 0;
    UsbDownlinkUnit unit;
    if (framing == kNtb)
    {
        UsbNtbCursor cursor;
        if (!USBAGG_BeginNtbBlock(t.data(), length, &cursor))
            return 0;
        for (;;)
        {
            USBAGG_NextNtbDatagram(t.data(), length, &cursor, &unit);
            if (unit.Kind != UsbDownlinkPacket)
                return found;
            std::memcpy(request, t.data() + unit.Offset, unit.Payload);
            ++found;
        }
    }
    for (ULONG offset = 0;;)
    {
        if (framing == kTlp)
            USBAGG_ParseTlpHeader(t.data(), length, offset, &unit);
        else
            USBAGG_ParseRmuxFrame(t.data(), length, offset, 0, &unit);
        if (unit.Kind != UsbDownlinkPacket)
            return found;
        std::memcpy(request, t.data() + unit.Offset, unit.Payload);
        ++found;
        offset = unit.Next;
    }
}

void Run(benchmark::State& state, Framing framing, size_t packetSize, size_t blockBytes)
{
    const auto burst = Burst(framing, packetSize, blockBytes);
    size_t bytes = 0;
    for (const Bytes& t : burst)
        bytes += t.size();
    std::vector<UCHAR> request(kRequestSize);
    std::vector<UCHAR> copy(blockBytes + kTransferSize);
    Clock::duration deframeTime{}, copyTime{};
    size_t packets = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        for (const Bytes& t : burst)
            packets += Deframe(framing, t, request.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        for (const Bytes& t : burst)
            std::memcpy(copy.data(), t.data(), t.size());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        deframeTime += t1 - t0;
        copyTime += t2 - t1;
    }
    const double iterations = (double)state.iterations();
    const double deframeNs = std::chrono::duration<double, std::nano>(deframeTime).count() / iterations;
    const double copyNs = std::chrono::duration<double, std::nano>(copyTime).count() / iterations;
    state.counters["deframe_ns"] = deframeNs;
    state.counters["copy_ns"] = copyNs;
    state.counters["ratio"] = copyNs > 0 ? deframeNs / copyNs : 0;
    state.counters["packets"] = (double)packets / iterations;
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BySize(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(576)->Arg(1500); }

void Rmux(benchmark::State& state) { Run(state, kRmux, (size_t)state.range(0), kTransferSize - 1); }
void Tlp(benchmark::State& state) { Run(state, kTlp, (size_t)state.range(0), kTransferSize - 1); }
void Ntb16(benchmark::State& state) { Run(state, kNtb, (size_t)state.range(0), 16384); }
// Back-to-back NTB16 blocks of the largest size a block length can name.
void Ntb16MaxBlocks(benchmark::State& state) { Run(state, kNtb, (size_t)state.range(0), kMaxNtb - 512); }

BENCHMARK(Rmux)->Apply(BySize);
BENCHMARK(Tlp)->Apply(BySize);
BENCHMARK(Ntb16)->Apply(BySize);
BENCHMARK(Ntb16MaxBlocks)->Arg(1500);

} // namespace
