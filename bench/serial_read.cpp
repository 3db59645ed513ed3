// A serial port's read path: bytes the modem sends on the AT port's bulk IN, through the read
// engine's L2 ring of bulk-IN transfers and its L1 buffer, into ReadFile calls of 4 KiB from an
// application, beside a plain copy of the same bytes in the same 4 KiB chunks in the same run. The
// machine runs in real time, so the figures are the host's.
//
// Each iteration the modem sends one burst (swept by size) in chunks of 64 KiB, one chunk ahead of
// the application, which reads the burst back whole; the bytes are checked once per run. (A modem
// further ahead of a reader than the L1 buffer and the ring hold overruns the buffer, which drops
// whole transfers, as it is built to.) Counters: bytes per second of the path
// (bytes_per_second), of the plain copy (copy_bytes_per_second), and their ratio (path time /
// copy time).
#include "bench_kernel.h"
#include "support/serial_machine.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filter/flt.h"
#include "serial/serdev.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/modem/serialfn.h"
#include "sim/usb/usbbus.h"

namespace {

constexpr ULONG kReadSize = 4096;
constexpr size_t kChunk = 64 << 10; // what the modem sends at once

class SerialReadFixture : public benchmark::Fixture {
public:
    using benchmark::Fixture::SetUp;
    using benchmark::Fixture::TearDown;

    void SetUp(const benchmark::State& state) override
    {
        error_.clear();
        machine_ = benchserial::BootSerialMachine(u"USB\\VID_5E0A&PID_0410&MI_00", u"Modem", u"COM3");
        auto& bus = machine_->AddBus(std::make_unique<sim::usb::UsbBus>());
        const sim::usb::Port port = bus.Plug(sim::modem::BuiltInProfile());
        serial_ = &bus.ModemOf(port).UseSerial();
        function_ = serial_->FunctionOf(sim::modem::FunctionRole::AtPort).value_or(0);
        if (machine_->OpenComPort(u"COM3", &handle_) != STATUS_SUCCESS)
            error_ = "COM3 did not open";

        burst_.resize(static_cast<size_t>(state.range(0)));
        for (size_t i = 0; i < burst_.size(); ++i)
            burst_[i] = static_cast<UCHAR>(i * 7 + (i >> 12));
        received_.assign(burst_.size(), 0);
        copy_.assign(burst_.size(), 0);
    }

    void TearDown(const benchmark::State&) override
    {
        if (handle_ != nullptr)
            machine_->CloseHandle(handle_);
        handle_ = nullptr;
        machine_->Shutdown();
        machine_.reset();
    }

protected:
    void SendChunk(size_t at)
    {
        if (at < burst_.size())
            serial_->Deliver(function_, std::span<const UCHAR>(burst_.data() + at,
                                                               std::min(kChunk, burst_.size() - at)));
    }

    // The modem sends one burst a chunk ahead of the reads that take it back in 4 KiB; false when a
    // read failed.
    bool ReadBurst()
    {
        SendChunk(0);
        size_t at = 0;
        while (at < received_.size())
        {
            if (at % kChunk == 0)
                SendChunk(at + kChunk);
            const ULONG want = static_cast<ULONG>(std::min<size_t>(kReadSize, received_.size() - at));
            ULONG got = 0;
            if (machine_->ReadFile(handle_, received_.data() + at, want, &got) != STATUS_SUCCESS || got == 0)
                return false;
            at += got;
        }
        return true;
    }

    // The same bytes in the same chunks by a plain copy; the time it took.
    double CopyBurst()
    {
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < burst_.size(); at += kReadSize)
        {
            const size_t n = std::min<size_t>(kReadSize, burst_.size() - at);
            std::memcpy(copy_.data() + at, burst_.data() + at, n);
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::string error_;
    std::unique_ptr<sim::Machine> machine_;
    sim::modem::SerialModel* serial_ = nullptr;
    size_t function_ = 0;
    HANDLE handle_ = nullptr;
    std::vector<UCHAR> burst_, received_, copy_;
};

BENCHMARK_DEFINE_F(SerialReadFixture, ModemToReadFile)(benchmark::State& state)
{
    if (!error_.empty())
    {
        state.SkipWithError(error_.c_str());
        return;
    }
    double copySeconds = 0;
    bool whole = true;
    for (auto _ : state)
    {
        whole = ReadBurst() && whole;
        state.PauseTiming();
        copySeconds += CopyBurst();
        state.ResumeTiming();
    }
    if (!whole || received_ != burst_ || copy_ != burst_)
    {
        state.SkipWithError("the reads did not return the modem's bytes");
        return;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(burst_.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["copy_bytes_per_second"] = copySeconds > 0 ? bytes / copySeconds : 0;
    state.counters["copy_seconds"] = copySeconds;
}
BENCHMARK_REGISTER_F(SerialReadFixture, ModemToReadFile)
    ->ArgNames({"burst"})
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
