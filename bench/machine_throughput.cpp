// Whole-machine throughput: a connected session (sorvsim's, on the built-in modem, in real-time
// mode) and then IPv4 packets through the whole stack — NDIS send, the data path's framing, the
// transport's write thread, the USB stack, the modem's uplink decoder — or back from the modem's
// network through the read ring, the deframer and the receive indication; and OID round trips.
// Each benchmark case boots, connects, measures and tears down one machine.
#include <benchmark/benchmark.h>

#include <ndis.h>
#include <ndiswwan.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/placement.h"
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
    // The raw IP case is raw IP both ways: without the TLP grant the uplink too writes every
    // packet alone (the profile grants uplink TLP unless told not to).
    framings.uplinkTlp = framing != kRawIp;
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

// What the whole process spent: CPU time of all its threads and host context switches. Under a
// loaded host the wall-clock figures swing; these per-packet costs hold still.
struct ProcessUsage
{
    double cpuSeconds = 0;
    double switches = 0;
};

ProcessUsage Usage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    ProcessUsage usage;
    usage.cpuSeconds = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    usage.switches = double(u.ru_nvcsw + u.ru_nivcsw);
    return usage;
}

void ReportUsage(benchmark::State& state, const ProcessUsage& before, const ProcessUsage& after, uint64_t packets,
                 const std::string& unit = "pkt")
{
    if (packets == 0)
        return;
    state.counters["cpu_us/" + unit] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / double(packets);
    state.counters["switches/" + unit] = (after.switches - before.switches) / double(packets);
}

// How long a cache line takes to move one way between two of the processors this process may run
// on, for the farthest pair among them (ns), measured with two host threads bouncing one line.
// Run to run the figures below differ by up to two to one with the code unchanged, while host
// switches and migrations per packet hardly move and CPU per packet doubles for every thread,
// even one that never sleeps: a virtual host moves its processors between the real machine's
// core groups every few seconds, a line then moves between two of them in about 230 ns instead
// of 50, and the data path's threads hand each other several lines a packet. The counter says
// which case a figure was measured in.
double FarthestLineTransferNs()
{
    const bench::KeepAffinity keep;
    const std::vector<int> cpus = bench::AllowedCpus(8);
    double farthest = 0;
    for (size_t a = 0; a < cpus.size(); ++a)
        for (size_t b = a + 1; b < cpus.size(); ++b)
            farthest = std::max(farthest, bench::LineTransferNs(cpus[a], cpus[b]));
    return farthest;
}

// What a measured loop cost the process, and the host's placement of its processors around it:
// made just before the loop, reported just after it (the line times are taken outside the usage).
class LoopCosts
{
  public:
    LoopCosts() : lineBefore_(FarthestLineTransferNs()), before_(Usage()) {}

    void Report(benchmark::State& state, uint64_t units, const std::string& unit = "pkt") const
    {
        ReportUsage(state, before_, Usage(), units, unit);
        state.counters["line_ns"] = std::max(lineBefore_, FarthestLineTransferNs());
    }

  private:
    double lineBefore_;
    ProcessUsage before_;
};

// A failed session names its first failed step and what that step saw.
void RunSession(benchmark::State& state, sorvsim::Options options)
{
    const sorvsim::Result result = sorvsim::Run(options);
    if (result.ok)
        return;
    std::string why = "session failed at " + result.failedStep;
    for (const sorvsim::Event& event : result.timeline)
        if (!event.ok)
        {
            if (!event.text.empty())
                why += ": " + event.text;
            break;
        }
    state.SkipWithError(why.c_str());
}

// Uplink batches in flight at once, as a protocol stack keeps a send window open.
constexpr size_t kUplinkWindow = 4;
// Uplink aggregates as large as an NTB16 block may be, and holding up to a batch of packets: the
// defaults (32 KiB, 15 packets) cost a write through the transport and the bus for every 15
// packets, and the writes, not the packets, then set the pace.
constexpr size_t kUplinkAggregateSize = 65536;
constexpr size_t kUplinkAggregatePackets = kBatch;
// How long (in 1 ms polls of real time) the last aggregates may take to reach the network.
constexpr int kUplinkArrivalPolls = 2000;

// Uplink: batches of datagrams sent as one chain each, up to kUplinkWindow batches outstanding.
void MachineUplink(benchmark::State& state)
{
    const size_t size = size_t(state.range(1));
    sorvsim::Options options = SessionFor(state.range(0));
    options.adapterSettings.emplace_back(u"VTDriverTLPSize", kUplinkAggregateSize);
    options.adapterSettings.emplace_back(u"VTDriverTLPMaxPackets", kUplinkAggregatePackets);
    uint64_t sent = 0;
    options.whileConnected = [&](const sorvsim::Connected& c, std::string& text) {
        std::vector<sim::ndis::SendList> lists;
        for (size_t i = 0; i < kBatch; ++i)
            lists.push_back(sim::ndis::Packet(Datagram(c.source, c.gateway, size)));
        sim::ndis::SetSendRecording(c.adapter, sim::ndis::SendRecording::CountsOnly);
        const uint64_t before = c.modem->network()->counters().uplinkPackets;
        const uint64_t transfersBefore = c.modem->usb().counters().uplinkMessages;
        const LoopCosts costs;
        for (auto _ : state)
        {
            if (!sim::ndis::WaitSendsAtMost(c.adapter, (kUplinkWindow - 1) * kBatch, kWait))
            {
                state.SkipWithError("sends did not complete");
                break;
            }
            sim::ndis::Send(c.adapter, lists);
            sent += kBatch;
        }
        sim::ndis::WaitSendsIdle(c.adapter, kWait);
        sim::ndis::SetSendRecording(c.adapter, sim::ndis::SendRecording::Full);
        // A list completes when it is copied; its aggregate reaches the modem a little later (the
        // flush timer writes the last one), and every packet must.
        uint64_t arrived = 0;
        for (int polls = 0; polls < kUplinkArrivalPolls; ++polls)
        {
            arrived = c.modem->network()->counters().uplinkPackets - before;
            if (arrived >= sent)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (arrived < sent)
        {
            // The first transfer the network refused says why.
            std::string why;
            for (const sim::modem::UnansweredPacket& u : c.modem->network()->Unanswered())
                if (u.reason == sim::modem::Unanswerable::MalformedTransfer)
                {
                    why = ": " + u.detail;
                    break;
                }
            state.SkipWithError((std::to_string(sent - arrived) + " sent packets did not reach the network" + why).c_str());
        }
        costs.Report(state, arrived);
        const uint64_t transfers = c.modem->usb().counters().uplinkMessages - transfersBefore;
        if (transfers != 0)
            state.counters["pkts/transfer"] = double(arrived) / double(transfers);
        text = std::to_string(arrived) + " packets reached the network";
        return true;
    };
    RunSession(state, options);
    Report(state, size, sent);
}

// Downlink batches queued at the modem at once: the network keeps sending while earlier batches
// are still being read, as a sender with a window open does.
constexpr size_t kDownlinkWindow = 4;
// Reads posted: four times the packets of kDownlinkWindow batches.
constexpr unsigned long kDownlinkReceives = 4 * kDownlinkWindow * kBatch;
constexpr size_t kHostReadSize = 65536;      // the transport's bulk-IN ring transfers
constexpr size_t kLargestNtb16Block = 65535; // an NTB16 block's length is 16 bits
constexpr uint16_t kUsb3Release = 0x0300;     // bcdUSB of a SuperSpeed device
constexpr uint8_t kUsb3MaxPacketSize0 = 9;    // its bMaxPacketSize0: 2^9 = 512 bytes

// Downlink: batches the modem's network sends unasked, up to kDownlinkWindow of them not yet
// indicated; the seat only counts what it is given (no per-list records or copies).
void MachineDownlink(benchmark::State& state)
{
    const size_t size = size_t(state.range(1));
    sorvsim::Options options = SessionFor(state.range(0));
    // The driver asks for NTB16 blocks as large as its reads, as it asks the TLP and RMUX framers
    // below: the network's default 16 KiB block would put a quarter of a read's datagrams in each.
    options.adapterSettings.emplace_back(u"VTDriverDLAggregationSize", kLargestNtb16Block);
    // An aggregating framing hands a transfer's packets to reads all at once: the driver keeps
    // reads posted for every packet the network has in flight, which the default 200 falls short
    // of. RMUX frames that find no read wait in the transport's ring in steps of a millisecond, the
    // others until the next read is posted. Raw IP, a transfer per packet, is paced by its
    // transfers; more records only spread its packets over more memory (measured slower).
    if (state.range(0) != kRawIp)
        options.adapterSettings.emplace_back(u"MPMaxDataReceives", kDownlinkReceives);
    // Gigabits a second come over a SuperSpeed bus, not a high-speed one (480 Mbit/s): the modem
    // is a USB 3 device, and with its 1024-byte bulk packets the driver keeps 64 reads in flight
    // instead of 8.
    options.profile.device.bcdUsb = kUsb3Release;
    options.profile.device.maxPacketSize0 = kUsb3MaxPacketSize0;
    options.profile.device.speed = sim::modem::UsbSpeed::Super;
    uint64_t received = 0;
    options.whileConnected = [&](const sorvsim::Connected& c, std::string& text) {
        std::vector<std::vector<uint8_t>> packets;
        for (size_t i = 0; i < kBatch; ++i)
        {
            std::vector<UCHAR> p = Datagram(c.gateway, c.source, size);
            packets.emplace_back(p.begin(), p.end());
        }
        // The network frames for the host's read size: the driver's ring reads 64 KiB transfers
        // (the network's default of 4 KiB would put one or two RMUX frames in each).
        sim::modem::DownlinkFormat format = c.modem->network()->downlinkFormat();
        format.transferSize = kHostReadSize;
        c.modem->network()->SetDownlinkFormat(format);
        sim::ndis::SetReceiveRecording(c.adapter, sim::ndis::ReceiveRecording::CountsOnly);
        // Lists may carry several packets: NET_BUFFERs are counted.
        const ULONG64 base = sim::ndis::ReceiveTotalsOf(c.adapter).buffers;
        ULONG64 queued = 0;
        bool ok = true;
        const LoopCosts costs;
        for (auto _ : state)
        {
            const ULONG64 inFlight = (kDownlinkWindow - 1) * kBatch;
            if (!sim::ndis::WaitForReceivedBuffers(c.adapter, base + (queued > inFlight ? queued - inFlight : 0), kWait))
            {
                state.SkipWithError("the downlink batches did not arrive");
                ok = false;
                break;
            }
            c.modem->network()->SendDownlink(c.modem->usb(), c.networkFunction, packets);
            queued += kBatch;
        }
        if (ok && !sim::ndis::WaitForReceivedBuffers(c.adapter, base + queued, kWait))
        {
            state.SkipWithError("the last downlink batches did not arrive");
            ok = false;
        }
        received = sim::ndis::ReceiveTotalsOf(c.adapter).buffers - base;
        costs.Report(state, received);
        sim::ndis::SetReceiveRecording(c.adapter, sim::ndis::ReceiveRecording::Full);
        text = std::to_string(received) + " packets indicated";
        return ok;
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
        const LoopCosts costs;
        for (auto _ : state)
        {
            sim::ndis::WwanResult r = sim::ndis::WwanOid(c.adapter, request, NDIS_STATUS_WWAN_RADIO_STATE, kWait);
            if (!r.indication)
            {
                state.SkipWithError("no radio-state indication");
                return false;
            }
        }
        costs.Report(state, uint64_t(state.iterations()), "oid");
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
