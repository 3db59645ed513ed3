// Synchronisation primitives: a spin lock taken and released (with the IRQL raise and the
// verifier's ownership bookkeeping), and an event round trip between two machine threads in
// simulated and in real time. A host mutex stands beside the spin lock as the baseline.
#include <atomic>
#include <mutex>
#include <thread>

#include "bench/bench_kernel.h"
#include "sim/kernel/sched.h"

namespace {

using bench::KernelFixture;
using bench::RealTimeKernelFixture;

BENCHMARK_DEFINE_F(KernelFixture, SpinLockAcquireRelease)(benchmark::State& state)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state)
    {
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock, &oldIrql);
        benchmark::ClobberMemory();
        KeReleaseSpinLock(&lock, oldIrql);
    }
}
BENCHMARK_REGISTER_F(KernelFixture, SpinLockAcquireRelease);

// At DISPATCH_LEVEL already: no IRQL change per acquisition.
BENCHMARK_DEFINE_F(KernelFixture, SpinLockAtDpcLevel)(benchmark::State& state)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    for (auto _ : state)
    {
        KeAcquireSpinLockAtDpcLevel(&lock);
        benchmark::ClobberMemory();
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    KeLowerIrql(oldIrql);
}
BENCHMARK_REGISTER_F(KernelFixture, SpinLockAtDpcLevel);

void SpinLockBaselineMutex(benchmark::State& state)
{
    std::mutex mutex;
    for (auto _ : state)
    {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(SpinLockBaselineMutex);

// The benchmark's thread sets "ping" and waits for "pong"; a system thread answers each ping.
// One iteration is one round trip: two sets, two waits, two thread switches.
void EventRoundTrip(benchmark::State& state)
{
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    PKTHREAD responder = sim::ps::StartThread(
        "pong",
        [&] {
            for (;;)
            {
                KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                if (stop.load())
                    return;
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        },
        nullptr);
    for (auto _ : state)
    {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop.store(true);
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(responder, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(responder);
}

BENCHMARK_DEFINE_F(KernelFixture, EventRoundTripSimulatedTime)(benchmark::State& state)
{
    EventRoundTrip(state);
}
BENCHMARK_REGISTER_F(KernelFixture, EventRoundTripSimulatedTime)->UseRealTime();

BENCHMARK_DEFINE_F(RealTimeKernelFixture, EventRoundTripRealTime)(benchmark::State& state)
{
    EventRoundTrip(state);
}
BENCHMARK_REGISTER_F(RealTimeKernelFixture, EventRoundTripRealTime)->UseRealTime();

} // namespace

// A pending timer pushed back, as a data path pushes back its idle time-out at every transfer:
// one iteration is one KeSetTimer of a timer that is queued, with its DPC, for later than before.
BENCHMARK_DEFINE_F(KernelFixture, TimerRearmPending)(benchmark::State& state)
{
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10LL * 10000000; // 10 s: simulated time stands still while this thread runs
    KeSetTimer(&timer, due, &dpc);
    for (auto _ : state)
        benchmark::DoNotOptimize(KeSetTimer(&timer, due, &dpc));
    KeCancelTimer(&timer);
}
BENCHMARK_REGISTER_F(KernelFixture, TimerRearmPending);

// Event round trips while another thread keeps pushing a pending timer back (real time): the
// round trip's sets and waits and the re-arms meet on whatever lock they share.
BENCHMARK_DEFINE_F(RealTimeKernelFixture, EventRoundTripBesideTimerRearms)(benchmark::State& state)
{
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    std::atomic<bool> stop{false};
    std::thread rearmer([&] {
        LARGE_INTEGER due;
        due.QuadPart = -10LL * 10000000;
        while (!stop.load(std::memory_order_relaxed))
            KeSetTimer(&timer, due, &dpc);
    });
    EventRoundTrip(state);
    stop.store(true);
    rearmer.join();
    KeCancelTimer(&timer);
}
BENCHMARK_REGISTER_F(RealTimeKernelFixture, EventRoundTripBesideTimerRearms)->UseRealTime();
