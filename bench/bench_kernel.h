// What the kernel benchmarks share: a fixture that boots a machine for each run (the benchmark's
// thread is then one of its threads), the short default run time, and the size ranges the
// data-moving benchmarks sweep.
#pragma once

#include <benchmark/benchmark.h>
#include <wdm.h>

#include <optional>

#include "sim/kernel/kernel.h"

namespace bench {

// Keeps a default run of every benchmark short; pass --benchmark_min_time to measure longer.
constexpr double kShortRun = 0.05;

// Byte sizes swept by the benchmarks that move data: 16 bytes to 64 KiB in steps of 4.
inline void BySize(benchmark::internal::Benchmark* b)
{
    b->RangeMultiplier(4)->Range(16, 64 << 10)->MinTime(kShortRun);
}

// A booted machine around each run. Simulated time unless the derived fixture asks otherwise.
class KernelFixture : public benchmark::Fixture {
public:
    using benchmark::Fixture::SetUp;
    using benchmark::Fixture::TearDown;
    void SetUp(const benchmark::State&) override { kernel_.emplace(Config()); }
    void TearDown(const benchmark::State&) override { kernel_.reset(); }

protected:
    virtual sim::KernelConfig Config() const { return {}; }

private:
    std::optional<sim::Kernel> kernel_;
};

// The same machine with the clock following the host's.
class RealTimeKernelFixture : public KernelFixture {
protected:
    sim::KernelConfig Config() const override
    {
        sim::KernelConfig config;
        config.realTime = true;
        return config;
    }
};

} // namespace bench
