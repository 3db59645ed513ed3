// Whole-machine throughput: a connected session (sorvsim's, on the built-in modem, in real-time
// mode) and then IPv4 packets through the whole stack — NDIS send, the data path's framing, the
// transport's write thread, the USB stack, the modem's uplink decoder — or back from the modem's
// network through the read ring, the deframer and the receive indication; and OID round trips.
// Each benchmark case boots, connects, measures and tears down one machine.
#include <benchmark/benchmark.h>

#include <ndis.h>
#include <ndiswwan.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/modem/modem.h"
#include "sim/modem/network.h"
#include "sim/ndis/seat.h"
#include "tools/sorvsim/session.h"

namespace
{

constexpr LONGLONG kWait = 10 * sim::clock::kSecond;
constexpr size_t kBatch = 64; // packets per iteration

enum Framing : int64_t
{
    kRmux,
    kNtb16,
    kTlp,
    kRawIp
};

const char* FramingName(int64_t framing)
{
    static const char* const kNames[] = {"RMUX", "NTB16", "TLP", "raw IP"};
    return kNames[framing];
}

sorvsim::Options SessionFor(int64_t framing)
{
    sorvsim::Options options;
    options.realTime = true;
    options.echoCount = 1;
    sim::modem::Framings& framings = options.profile.rpx.framings;
    framings.rmux = framing == kRmux;
    framings.ntb16 = framing == kRmux || framing == kNtb16;
    framings.downlinkTlp = framing != kRawIp;
    if (framing == kRawIp)
        options.profile.vendor.featureAnswer[0] = 0;
    return options;
}

// A UDP datagram of `size` IP bytes from one address to another (network byte order).
std::vector<UCHAR> Datagram(const uint8_t* from, const uint8_t* to, size_t size)
{
    size = std::max<size_t>(size, 28);
    std::vector<UCHAR> packet(size, 0x5A);
    std::memset(packet.data(), 0, 28);
    packet[0] = 0x45;
    packet[2] = UCHAR(size >> 8);
    packet[3] = UCHAR(size);
    packet[8] = 64;
    packet[9] = 17; // UDP
    std::memcpy(&packet[12], from, 4);
    std::memcpy(&packet[16], to, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(packet[i]) << 8 | packet[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    packet[10] = UCHAR(~sum >> 8);
    packet[11] = UCHAR(~sum);
    packet[21] = 9; // discard port
    packet[23] = 9;
    packet[24] = UCHAR((size - 20) >> 8);
    packet[25] = UCHAR(size - 20);
    return packet;
}

void Report(benchmark::State& state, size_t packetBytes, uint64_t packets)
{
    state.SetItemsProcessed(int64_t(packets));
    state.SetBytesProcessed(int64_t(packets * packetBytes));
    state.counters["Gbit/s"] =
        benchmark::Counter(double(packets * packetBytes) * 8 / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(FramingName(state.range(0)));
}

void RunSession(benchmark::State& state, sorvsim::Options options)
{
    const sorvsim::Result result = sorvsim::Run(options);
    if (!result.ok)
        state.SkipWithError(("session failed at " + result.failedStep).c_str());
}

// Uplink: batches of datagrams sent as one chain, each batch waited for.
void MachineUplink(benchmark::State& state)
{
    const size_t size = size_t(state.range(1));
    sorvsim::Options options = SessionFor(state.range(0));
    uint64_t sent = 0;
    options.whileConnected = [&](const sorvsim::Connected& c, std::string& text) {
        std::vector<sim::ndis::SendList> lists;
        for (size_t i = 0; i < kBatch; ++i)
            lists.push_back(sim::ndis::Packet(Datagram(c.source, c.gateway, size)));
        for (auto _ : state)
        {
            if (!sim::ndis::WaitSendsIdle(c.adapter, kWait))
            {
                state.SkipWithError("sends did not complete");
                break;
            }
            sim::ndis::Send(c.adapter, lists);
            sent += kBatch;
        }
        sim::ndis::WaitSendsIdle(c.adapter, kWait);
        const sim::modem::NetworkCounters counters = c.modem->network()->counters();
        text = std::to_string(counters.uplinkPackets) + " packets reached the network";
        return true;
    };
    RunSession(state, options);
    Report(state, size, sent);
}

// Downlink: batches the modem's network sends unasked, each waited for at the receive indication.
void MachineDownlink(benchmark::State& state)
{
    const size_t size = size_t(state.range(1));
    sorvsim::Options options = SessionFor(state.range(0));
    uint64_t received = 0;
    options.whileConnected = [&](const sorvsim::Connected& c, std::string& text) {
        std::vector<std::vector<uint8_t>> packets;
        for (size_t i = 0; i < kBatch; ++i)
        {
            std::vector<UCHAR> p = Datagram(c.gateway, c.source, size);
            packets.emplace_back(p.begin(), p.end());
        }
        ULONG64 after = sim::ndis::ReceiveCount(c.adapter);
        for (auto _ : state)
        {
            c.modem->network()->SendDownlink(c.modem->usb(), c.networkFunction, packets);
            // Lists may carry several packets: count NET_BUFFERs until the batch is in.
            size_t got = 0;
            while (got < kBatch)
            {
                auto list = sim::ndis::WaitForReceive(c.adapter, kWait, after);
                if (!list)
                {
                    state.SkipWithError("the downlink batch did not arrive");
                    return false;
                }
                after = list->sequence;
                got += list->buffers.size();
            }
            received += got;
        }
        text = std::to_string(received) + " packets indicated";
        return true;
    };
    RunSession(state, options);
    Report(state, size, received);
}

// OID round trips: a radio-state query answered by its indication, through the modem's RPX engine.
void MachineOidRoundTrip(benchmark::State& state)
{
    sorvsim::Options options = SessionFor(kRmux);
    options.whileConnected = [&](const sorvsim::Connected& c, std::string&) {
        sim::ndis::OidRequest request;
        request.oid = OID_WWAN_RADIO_STATE;
        request.bufferLength = 4;
        for (auto _ : state)
        {
            sim::ndis::WwanResult r = sim::ndis::WwanOid(c.adapter, request, NDIS_STATUS_WWAN_RADIO_STATE, kWait);
            if (!r.indication)
            {
                state.SkipWithError("no radio-state indication");
                return false;
            }
        }
        return true;
    };
    RunSession(state, options);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void Framings(benchmark::internal::Benchmark* b)
{
    for (int64_t framing : {kRmux, kNtb16, kTlp, kRawIp})
        for (int64_t size : {64, 1500})
            b->Args({framing, size});
}

BENCHMARK(MachineUplink)->Apply(Framings)->ArgNames({"framing", "bytes"})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MachineDownlink)->Apply(Framings)->ArgNames({"framing", "bytes"})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MachineOidRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
