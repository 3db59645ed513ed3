// The executive pool: one allocation and its free, by block size. Every block is filled with the
// new-block pattern, framed by guard bytes and poisoned into the quarantine when freed, so the
// host baseline beside it allocates and fills the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_kernel.h"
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

} // namespace
