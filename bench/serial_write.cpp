// The serial port's write path: an application's 4 KiB writes on an open COM port (the modem's
// diagnostics port), through the write dispatch, the pending write queue and the write thread's
// bulk-OUT transfers, to the modem, whose data plane only counts what arrives; completion comes
// back through the interrupt thread. Beside it, in the same run, a plain copy of the same bytes
// per write. The machine runs in real time, so the figures are the host's.
//
// Swept by how many writes the application keeps in flight (one: each waits for the one before;
// sixteen: more than the port's transfer records, so the queue never runs dry), by aggregation off
// or on, and by how the host controller completes a transfer the device takes at once: on its bus
// thread (immediate 0) or before the submission returns (immediate 1). Counters: bytes per second, writes per second and the copy's bytes per second.
#include "bench_kernel.h"
#include "support/serial_machine.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filter/flt.h"
#include "serial/serdev.h"
#include "sim/kernel/iouser.h"
#include "sim/kernel/pnp.h"
#include "sim/machine/machine.h"
#include "sim/modem/modem.h"
#include "sim/modem/serialfn.h"
#include "sim/usb/usbbus.h"

namespace {

constexpr LONGLONG kDrainPoll = -10000LL; // 1 ms, relative
constexpr int kDrainPolls = 5000;         // at most 5 s for the last bytes to reach the modem

class CountingDataPlane final : public sim::modem::DataPlane {
public:
    void OnUplink(sim::modem::UsbDevice&, size_t, uint8_t, std::span<const uint8_t> data) override
    {
        bytes_.fetch_add(data.size(), std::memory_order_relaxed);
    }
    uint64_t Bytes() const { return bytes_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> bytes_{0};
};

class SerialWriteFixture : public benchmark::Fixture {
public:
    using benchmark::Fixture::SetUp;
    using benchmark::Fixture::TearDown;

    void SetUp(const benchmark::State& state) override
    {
        error_.clear();
        std::vector<sim::registry::Value> driverKey;
        if (state.range(1) != 0)
            driverKey.push_back(benchserial::DwordValue(u"VTDriverAggregationEnabled", 1));
        machine_ = benchserial::BootSerialMachine(u"USB\\VID_5E0A&PID_0410&MI_02", u"Ports", u"COM4", std::move(driverKey));
        sim::usb::BusOptions options;
        options.completion = state.range(2) != 0 ? sim::usb::Completion::Immediate : sim::usb::Completion::Deferred;
        bus_ = &machine_->AddBus(std::make_unique<sim::usb::UsbBus>(options));
        usb_ = bus_->Plug(sim::modem::BuiltInProfile());
        if (usb_ == 0)
        {
            error_ = "the modem did not plug in";
            return;
        }
        sim::modem::Modem& modem = bus_->ModemOf(usb_);
        const auto function = modem.UseSerial().FunctionOf(sim::modem::FunctionRole::Diagnostics);
        if (!function)
        {
            error_ = "no diagnostics function";
            return;
        }
        plane_ = std::make_shared<CountingDataPlane>();
        modem.usb().SetDataPlane(*function, plane_);
        if (machine_->OpenComPort(u"COM4", &handle_) != STATUS_SUCCESS)
        {
            error_ = "COM4 did not open";
            return;
        }
        data_.resize(4096);
        for (size_t i = 0; i < data_.size(); ++i)
            data_[i] = static_cast<UCHAR>(i * 7);
        copy_.resize(data_.size());
    }

    void TearDown(const benchmark::State&) override
    {
        pending_.clear();
        if (handle_ != nullptr)
            machine_->CloseHandle(handle_);
        handle_ = nullptr;
        plane_.reset();
        if (machine_)
            machine_->Shutdown();
        machine_.reset();
    }

protected:
    bool Reap()
    {
        auto request = std::move(pending_.front());
        pending_.pop_front();
        return request->Wait() == STATUS_SUCCESS && request->Information() == data_.size();
    }

    bool Delivered(uint64_t expected)
    {
        LARGE_INTEGER poll;
        poll.QuadPart = kDrainPoll;
        for (int i = 0; i < kDrainPolls && plane_->Bytes() < expected; ++i)
            KeDelayExecutionThread(KernelMode, FALSE, &poll);
        return plane_->Bytes() >= expected;
    }

    std::string error_;
    std::unique_ptr<sim::Machine> machine_;
    sim::usb::UsbBus* bus_ = nullptr;
    sim::usb::Port usb_ = 0;
    HANDLE handle_ = nullptr;
    std::shared_ptr<CountingDataPlane> plane_;
    std::vector<UCHAR> data_;
    std::vector<UCHAR> copy_;
    std::deque<std::unique_ptr<sim::user::IoRequest>> pending_;
};

BENCHMARK_DEFINE_F(SerialWriteFixture, WriteToModem)(benchmark::State& state)
{
    if (!error_.empty())
    {
        state.SkipWithError(error_.c_str());
        return;
    }
    const size_t window = static_cast<size_t>(state.range(0));
    const uint64_t before = plane_->Bytes();
    bool whole = true;
    for (auto _ : state)
    {
        if (pending_.size() == window)
            whole = Reap() && whole;
        pending_.push_back(machine_->User().WriteFileAsync(handle_, data_.data(), static_cast<ULONG>(data_.size())));
    }
    while (!pending_.empty())
        whole = Reap() && whole;

    const uint64_t writes = static_cast<uint64_t>(state.iterations());
    const uint64_t bytes = writes * data_.size();
    if (!whole)
    {
        state.SkipWithError("a write did not complete with all its bytes");
        return;
    }
    if (!Delivered(before + bytes))
    {
        state.SkipWithError("the modem did not get every byte written");
        return;
    }
    // The plain copy of the same bytes, as many times, in the same run.
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < writes; ++i)
    {
        std::memcpy(copy_.data(), data_.data(), data_.size());
        benchmark::ClobberMemory();
    }
    const double copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["writes_per_second"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
    state.counters["copy_bytes_per_second"] = copySeconds > 0 ? static_cast<double>(bytes) / copySeconds : 0;
}
BENCHMARK_REGISTER_F(SerialWriteFixture, WriteToModem)
    ->ArgNames({"in_flight", "aggregation", "immediate"})
    ->ArgsProduct({{1, 16}, {0, 1}, {0, 1}})
    ->UseRealTime();

} // namespace
