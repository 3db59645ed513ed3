// The executive pool: one allocation and its free, by block size. Every block is filled with the
// new-block pattern, framed by guard bytes and poisoned into the quarantine when freed, so the
// host baseline beside it allocates and fills the same bytes.
#include <cstdlib>
#include <cstring>

#include "bench/bench_kernel.h"
#include "sim/kernel/pool.h"

namespace {

constexpr ULONG kTag = sim::pool::MakeTag("BnPl");

BENCHMARK_DEFINE_F(bench::KernelFixture, PoolAllocateFree)(benchmark::State& state)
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
        benchmark::DoNotOptimize(block);
        ExFreePoolWithTag(block, kTag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_REGISTER_F(bench::KernelFixture, PoolAllocateFree)->Apply(bench::BySize);

// The same sizes from the host heap, filled once as the pool fills a new block.
void PoolBaselineMallocFill(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        void* block = std::malloc(size);
        std::memset(block, sim::pool::kNewFill, size);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
        std::free(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(PoolBaselineMallocFill)->Apply(bench::BySize);

// Many blocks live at once (a driver's steady state), so lookups cannot stay in a tiny table.
BENCHMARK_DEFINE_F(bench::KernelFixture, PoolAllocateFreeWith1000Live)(benchmark::State& state)
{
    constexpr int kLive = 1000;
    static PVOID live[kLive];
    for (PVOID& block : live)
        block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    for (auto _ : state)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 256, kTag);
        benchmark::DoNotOptimize(block);
        ExFreePoolWithTag(block, kTag);
    }
    for (PVOID block : live)
        ExFreePoolWithTag(block, kTag);
}
BENCHMARK_REGISTER_F(bench::KernelFixture, PoolAllocateFreeWith1000Live)->MinTime(bench::kShortRun);

} // namespace
