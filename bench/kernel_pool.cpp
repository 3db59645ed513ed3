// The executive pool: one allocation and its free, by block size. Every block is filled with the
// new-block pattern, framed by guard bytes and poisoned into the quarantine when freed, so the
// host baseline beside it allocates and fills the same bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_kernel.h"
#include "bench/support/placement.h"
#include "sim/kernel/pool.h"

namespace {

using bench::KernelFixture;

constexpr ULONG kTag = sim::pool::MakeTag("BnPl");

BENCHMARK_DEFINE_F(KernelFixture, PoolAllocateFree)(benchmark::State& state)
{
    const auto size = static_cast<SIZE_T>(state.range(0));
    for (auto _ : state)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
        if (!block)
        {
            state.SkipWithError("pool allocation failed");
            break;
        }
        ExFreePoolWithTag(block, kTag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_REGISTER_F(KernelFixture, PoolAllocateFree)->Apply(bench::BySize);

// The same sizes from the host heap, filled once as the pool fills a new block.
void PoolBaselineMallocFill(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        void* block = std::malloc(size);
        std::memset(block, sim::pool::kNewFill, size);
        // Read-only use (the const overload): keeps the pair from being optimised away.
        const void* const seen = block;
        benchmark::DoNotOptimize(seen);
        benchmark::ClobberMemory();
        std::free(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(PoolBaselineMallocFill)->Apply(bench::BySize);

// Many blocks live at once (a driver's steady state), so lookups cannot stay in a tiny table.
BENCHMARK_DEFINE_F(KernelFixture, PoolAllocateFreeWith1000Live)(benchmark::State& state)
{
    std::vector<PVOID> live(1000);
    for (PVOID& block : live)
        block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    for (auto _ : state)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 256, kTag);
        ExFreePoolWithTag(block, kTag);
    }
    for (PVOID block : live)
        ExFreePoolWithTag(block, kTag);
}
BENCHMARK_REGISTER_F(KernelFixture, PoolAllocateFreeWith1000Live);

// The pool in a driver's steady state: many blocks live, the oldest freed and a new one
// allocated in its place, so every free also moves a block through the full quarantine. Each run
// times the pool and the host heap (malloc, fill, free) over the same ring in turns, so the ratio
// of the two holds on a loaded host. Counters: pool_ns and malloc_ns per allocate + free pair,
// ratio (pool / malloc).
using Clock = std::chrono::steady_clock;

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

// One thread allocates, another frees, as a data path's sender allocates a record per packet
// and a completion thread frees it: blocks cross over a small ring between two host threads
// pinned to two processors of the process's set. Every line both threads write in a call moves
// between the two cores, so the figure follows the host's placement of those processors: line_ns
// is how long a line took to move one way between the same two, measured before and after the
// run (the larger kept). Counter: pair_ns per block allocated there and freed here (an iteration
// frees what the ring holds, so its time is not a pair's).
constexpr size_t kRing = 64; // a power of two

BENCHMARK_DEFINE_F(KernelFixture, PoolCrossThread)(benchmark::State& state)
{
    const auto size = static_cast<SIZE_T>(state.range(0));
    const bench::KeepAffinity keep;
    const std::vector<int> cpus = bench::AllowedCpus();
    if (cpus.size() < 2)
    {
        state.SkipWithError("needs two processors");
        return;
    }
    const int here = cpus[0], there = cpus[1];
    double lineNs = bench::LineTransferNs(here, there);

    // Single producer, single consumer; each index on its own line.
    PVOID ring[kRing] = {};
    alignas(64) std::atomic<uint64_t> produced{0};
    alignas(64) std::atomic<uint64_t> consumed{0};
    alignas(64) std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::thread allocator([&] {
        bench::PinTo(there);
        uint64_t next = 0;
        while (!stop.load(std::memory_order_relaxed))
        {
            if (next - consumed.load(std::memory_order_acquire) == kRing)
                continue;
            PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
            if (!block)
            {
                failed.store(true);
                break;
            }
            ring[next % kRing] = block;
            produced.store(++next, std::memory_order_release);
        }
    });
    bench::PinTo(here);
    uint64_t freed = 0;
    auto freeOne = [&] {
        uint64_t ready;
        while ((ready = produced.load(std::memory_order_acquire)) == freed)
            if (failed.load(std::memory_order_relaxed))
                return false;
        for (; freed < ready; consumed.store(++freed, std::memory_order_release))
            ExFreePoolWithTag(ring[freed % kRing], kTag);
        return true;
    };
    // The first blocks are freed before the clock starts: the quarantine fills, and both threads' host blocks settle.
    for (int warm = 0; warm < 64; ++warm)
        if (!freeOne())
            break;
    const uint64_t first = freed;
    const Clock::time_point start = Clock::now();
    for (auto _ : state)
        if (!freeOne())
        {
            state.SkipWithError("pool allocation failed");
            break;
        }
    const double ns = Nanoseconds(Clock::now() - start);
    const uint64_t pairs = freed - first;
    stop.store(true);
    allocator.join();
    for (uint64_t i = produced.load(); freed < i; ++freed)
        ExFreePoolWithTag(ring[freed % kRing], kTag);
    lineNs = std::max(lineNs, bench::LineTransferNs(here, there));
    if (pairs == 0)
        return;
    state.counters["pair_ns"] = ns / (double)pairs;
    state.counters["line_ns"] = lineNs;
    state.SetItemsProcessed((int64_t)pairs);
}
// 64 bytes: the send path's per-packet record; 1536 a packet buffer.
BENCHMARK_REGISTER_F(KernelFixture, PoolCrossThread)->Arg(64)->Arg(1536)->UseRealTime();

} // namespace
