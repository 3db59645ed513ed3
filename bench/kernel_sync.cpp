// Synchronisation primitives: a spin lock taken and released (with the IRQL raise and the
// verifier's ownership bookkeeping), and an event round trip between two machine threads in
// simulated and in real time. A host mutex stands beside the spin lock as the baseline.
#include <atomic>
#include <mutex>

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
