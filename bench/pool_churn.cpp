// The executive pool in a driver's steady state: many blocks live, the oldest freed and a new one
// allocated in its place, so every free also moves a block through the full quarantine. Each run
// times the pool and the host heap (malloc, fill, free) over the same ring in turns, so the ratio
// of the two holds on a loaded host. Counters: pool_ns and malloc_ns per allocate + free pair,
// ratio (pool / malloc).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_kernel.h"
#include "sim/kernel/pool.h"

namespace {

using bench::KernelFixture;
using Clock = std::chrono::steady_clock;

constexpr ULONG kTag = sim::pool::MakeTag("BnCh");
// Blocks live at once: more than the quarantine holds, as a busy driver has.
constexpr size_t kLive = 1024;
// Pairs timed in one turn before the other side takes over.
constexpr size_t kTurn = 256;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

BENCHMARK_DEFINE_F(KernelFixture, PoolChurn)(benchmark::State& state)
{
    const auto size = static_cast<SIZE_T>(state.range(0));
    std::vector<PVOID> pool(kLive);
    std::vector<void*> host(kLive);
    for (size_t i = 0; i < kLive; ++i)
    {
        pool[i] = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
        host[i] = std::malloc(size);
        if (!pool[i] || !host[i])
        {
            state.SkipWithError("allocation failed");
            return;
        }
        std::memset(host[i], sim::pool::kNewFill, size);
    }
    double poolNs = 0, mallocNs = 0;
    size_t next = 0;
    int64_t pairs = 0;
    for (auto _ : state)
    {
        const size_t first = next;
        Clock::time_point start = Clock::now();
        for (size_t i = 0; i < kTurn; ++i)
        {
            size_t at = (first + i) % kLive;
            ExFreePoolWithTag(pool[at], kTag);
            pool[at] = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
        }
        Clock::time_point middle = Clock::now();
        for (size_t i = 0; i < kTurn; ++i)
        {
            size_t at = (first + i) % kLive;
            std::free(host[at]);
            host[at] = std::malloc(size);
            // The pool fills every new block; the host side pays the same bytes.
            std::memset(host[at], sim::pool::kNewFill, size);
            const void* const seen = host[at];
            benchmark::DoNotOptimize(seen);
        }
        benchmark::ClobberMemory();
        Clock::time_point end = Clock::now();
        poolNs += Nanoseconds(middle - start);
        mallocNs += Nanoseconds(end - middle);
        next = (first + kTurn) % kLive;
        pairs += kTurn;
        if (!pool[(first + kTurn - 1) % kLive])
        {
            state.SkipWithError("pool allocation failed");
            break;
        }
    }
    for (size_t i = 0; i < kLive; ++i)
    {
        if (pool[i])
            ExFreePoolWithTag(pool[i], kTag);
        std::free(host[i]);
    }
    if (pairs == 0)
        return;
    state.counters["pool_ns"] = poolNs / (double)pairs;
    state.counters["malloc_ns"] = mallocNs / (double)pairs;
    state.counters["ratio"] = mallocNs > 0 ? poolNs / mallocNs : 0;
    state.SetItemsProcessed(pairs);
}
// 64 and 256 bytes: the data path's small records; 1536 a packet buffer; 4106 the OID path's
// fetch buffer.
BENCHMARK_REGISTER_F(KernelFixture, PoolChurn)->Arg(64)->Arg(256)->Arg(1536)->Arg(4106);

} // namespace
