// What the kernel benchmarks share: a fixture that boots a machine for each run (the benchmark's
// thread is then one of its threads) and the size range the data-moving benchmarks sweep.
//
// Hand benchmark::DoNotOptimize only const values: with the installed library and gcc, its
// overload for a modifiable lvalue may leave a corrupted value behind (a pool pointer freed after
// it came back as garbage).
#pragma once

#include <benchmark/benchmark.h>
#include <wdm.h>

#include <optional>

#include "sim/kernel/kernel.h"

namespace bench {

// Byte sizes swept by the benchmarks that move data: 16 bytes to 64 KiB in steps of 4.
inline void BySize(benchmark::internal::Benchmark* b)
{
    b->RangeMultiplier(4)->Range(16, 64 << 10);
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
