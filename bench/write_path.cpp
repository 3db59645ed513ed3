// The transport device's write path, whatever the framing above it: IRP_MJ_WRITE of one buffer
// into a started and opened transport device, through the write thread and its transfer
// descriptors, as bulk-OUT (and the zero-length packet after whole packets) to the modem, whose
// data plane only counts what arrives. The writes are built as the miniport's aggregate writer
// builds them: one IRP per buffer, reused, the bytes in its system buffer. The machine runs in
// real time, so the figures are the host's.
//
// Swept by transfer size and by how many writes the sender keeps in flight: one (each write waits
// for the one before, the path's latency) or more than the device has descriptors (the queue never
// runs dry, the path's throughput). Counters: transfers (writes) per second and bytes per second.
#include "bench_kernel.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/transport_machine.h"
#include "sim/modem/usbdevice.h"

namespace {

constexpr LONGLONG kDrainPoll = -10000LL;          // 1 ms, relative
constexpr int kDrainPolls = 5000;                  // at most 5 s for the last bytes to reach the modem
constexpr LONG kDeepWindow = 2 * kUsbWriteDescriptors; // the write queue never runs dry

// The firmware side at its cheapest: counts the delimited uplink transfers and their bytes.
class CountingDataPlane final : public sim::modem::DataPlane {
public:
    void OnUplink(sim::modem::UsbDevice&, size_t, uint8_t, std::span<const uint8_t> data) override
    {
        transfers_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(data.size(), std::memory_order_relaxed);
    }
    uint64_t Bytes() const { return bytes_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> transfers_{0};
    std::atomic<uint64_t> bytes_{0};
};

// One write the sender owns: its IRP, reused for every write, and the event its completion sets.
struct WriteSlot {
    PIRP irp = nullptr;
    KEVENT done;
    std::atomic<NTSTATUS> status{STATUS_SUCCESS};
    std::atomic<ULONG_PTR> information{0};
    bool sent = false; // a write went out through it
};

NTSTATUS WriteCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* slot = static_cast<WriteSlot*>(context);
    slot->status.store(irp->IoStatus.Status, std::memory_order_relaxed);
    slot->information.store(irp->IoStatus.Information, std::memory_order_relaxed);
    KeSetEvent(&slot->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the sender keeps the IRP
}

class WritePathFixture : public benchmark::Fixture {
public:
    using benchmark::Fixture::SetUp;
    using benchmark::Fixture::TearDown;

    void SetUp(const benchmark::State& state) override
    {
        error_.clear();
        sim::KernelConfig config;
        config.realTime = true;
        machine_ = std::make_unique<bench::TransportMachine>(config);
        try
        {
            machine_->Plug();
            device_ = machine_->Start();
        }
        catch (const std::exception& e)
        {
            error_ = e.what();
            return;
        }
        plane_ = std::make_shared<CountingDataPlane>();
        machine_->usb().SetDataPlane(0, plane_);

        data_.resize(static_cast<size_t>(state.range(0)));
        for (size_t i = 0; i < data_.size(); ++i)
            data_[i] = static_cast<UCHAR>(i);
        data_[0] = 0x45; // reads as IPv4 to anyone who looks

        slots_ = std::vector<WriteSlot>(static_cast<size_t>(state.range(1)));
        for (WriteSlot& slot : slots_)
        {
            KeInitializeEvent(&slot.done, NotificationEvent, TRUE); // free
            slot.irp = IoAllocateIrp(static_cast<CCHAR>(device_->StackSize + 1), FALSE);
            if (slot.irp == nullptr)
                error_ = "IRP allocation failed";
        }
    }

    void TearDown(const benchmark::State&) override
    {
        if (device_ != nullptr)
        {
            WaitForAll();
            machine_->Stop(device_);
            device_ = nullptr;
        }
        for (WriteSlot& slot : slots_)
            if (slot.irp != nullptr)
                IoFreeIrp(slot.irp);
        slots_.clear();
        plane_.reset();
        machine_.reset();
    }

protected:
    // Sends the bytes through the slot's IRP, as the aggregate writer does. PASSIVE_LEVEL.
    void Send(WriteSlot& slot)
    {
        KeClearEvent(&slot.done);
        slot.sent = true;
        PIRP irp = slot.irp;
        IoReuseIrp(irp, STATUS_SUCCESS);
        irp->MdlAddress = nullptr;
        irp->AssociatedIrp.SystemBuffer = data_.data();
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_WRITE;
        next->MinorFunction = 0;
        next->Parameters.Write.Length = static_cast<ULONG>(data_.size());
        next->Parameters.Write.Key = 0;
        next->Parameters.Write.ByteOffset.QuadPart = 0;
        IoSetCompletionRoutine(irp, WriteCompleted, &slot, TRUE, TRUE, TRUE);
        USBMAIN_CallTransportDevice(device_, irp);
    }

    // Waits until the slot's last write completed; false when it did not complete whole.
    bool Reap(WriteSlot& slot)
    {
        KeWaitForSingleObject(&slot.done, Executive, KernelMode, FALSE, nullptr);
        if (!slot.sent)
            return true;
        return slot.status.load(std::memory_order_relaxed) == STATUS_SUCCESS &&
               slot.information.load(std::memory_order_relaxed) == data_.size();
    }

    bool WaitForAll()
    {
        bool whole = true;
        for (WriteSlot& slot : slots_)
            whole = Reap(slot) && whole;
        return whole;
    }

    // The modem has counted `expected` bytes, waiting a bounded while for a last zero-length
    // packet to end the last transfer.
    bool Delivered(uint64_t expected)
    {
        LARGE_INTEGER poll;
        poll.QuadPart = kDrainPoll;
        for (int i = 0; i < kDrainPolls && plane_->Bytes() < expected; ++i)
            KeDelayExecutionThread(KernelMode, FALSE, &poll);
        return plane_->Bytes() == expected;
    }

    std::string error_;
    std::unique_ptr<bench::TransportMachine> machine_;
    PDEVICE_OBJECT device_ = nullptr;
    std::shared_ptr<CountingDataPlane> plane_;
    std::vector<UCHAR> data_;
    std::vector<WriteSlot> slots_;
};

BENCHMARK_DEFINE_F(WritePathFixture, WriteToModem)(benchmark::State& state)
{
    if (!error_.empty())
    {
        state.SkipWithError(error_.c_str());
        return;
    }
    const size_t window = slots_.size();
    size_t next = 0;
    bool whole = true;
    for (auto _ : state)
    {
        WriteSlot& slot = slots_[next];
        next = next + 1 == window ? 0 : next + 1;
        whole = Reap(slot) && whole;
        Send(slot);
    }
    whole = WaitForAll() && whole;

    const uint64_t writes = static_cast<uint64_t>(state.iterations());
    const uint64_t bytes = writes * data_.size();
    if (!whole)
    {
        state.SkipWithError("a write did not complete with all its bytes");
        return;
    }
    if (!Delivered(bytes))
    {
        state.SkipWithError("the modem did not get every byte written");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["transfers_per_second"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
}
BENCHMARK_REGISTER_F(WritePathFixture, WriteToModem)
    ->ArgNames({"bytes", "in_flight"})
    ->ArgsProduct({{64, 1500, 16384, 65536}, {1, kDeepWindow}})
    ->UseRealTime();

} // namespace
