// The registry through the routines drivers call: ZwSetValueKey and ZwQueryValueKey on an open
// key handle, by value size, beside a plain copy of the same bytes (each routine copies the data
// once, into or out of the tree).
#include <cstring>
#include <vector>

#include "bench/bench_kernel.h"
#include "sim/kernel/registry.h"

namespace {

constexpr char16_t kKeyPath[] = u"\\Registry\\Machine\\SOFTWARE\\SorvBench";

// SetUp cannot skip the run through its const state, so a failed open leaves key_ null and each
// benchmark body has to test it before using the handle.
class RegistryFixture : public bench::KernelFixture {
public:
    void SetUp(const benchmark::State& state) override
    {
        bench::KernelFixture::SetUp(state);
        // ZwOpenKey opens only a key that exists, so the key is created first.
        sim::registry::CreateKey(kKeyPath);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, kKeyPath);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        if (!NT_SUCCESS(ZwOpenKey(&key_, KEY_ALL_ACCESS, &attributes)))
            key_ = nullptr;
        // The string keeps a pointer to the literal rather than a copy; the literal's static
        // lifetime keeps the name valid for later calls.
        RtlInitUnicodeString(&valueName_, u"Payload");
        data_.assign(static_cast<size_t>(state.range(0)), 0x5A);
    }

    void TearDown(const benchmark::State& state) override
    {
        // The handle is closed while the machine still runs, since the base TearDown destroys the
        // kernel.
        if (key_)
            ZwClose(key_);
        bench::KernelFixture::TearDown(state);
    }

protected:
    // After the first call the value exists, so later calls replace its data under the same name
    // instead of adding values.
    NTSTATUS Set() { return ZwSetValueKey(key_, &valueName_, 0, REG_BINARY, data_.data(), (ULONG)data_.size()); }

    HANDLE key_ = nullptr;
    UNICODE_STRING valueName_{};
    std::vector<UCHAR> data_;
};

BENCHMARK_DEFINE_F(RegistryFixture, RegistrySetValue)(benchmark::State& state)
{
    // SkipWithError does not return, but the loop below then runs no iterations, so Set is not
    // reached with a null key.
    if (!key_)
        state.SkipWithError("cannot open the benchmark key");
    for (auto _ : state)
    {
        if (!NT_SUCCESS(Set()))
        {
            state.SkipWithError("ZwSetValueKey failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_REGISTER_F(RegistryFixture, RegistrySetValue)->Apply(bench::BySize);

BENCHMARK_DEFINE_F(RegistryFixture, RegistryQueryValue)(benchmark::State& state)
{
    // The null test short-circuits, so Set runs only on an open key; it stores the value once,
    // outside the timed loop.
    if (!key_ || !NT_SUCCESS(Set()))
        state.SkipWithError("cannot set the benchmark value");
    // The data follows a 12-byte header, so a 16-byte value needs a 28-byte buffer.
    std::vector<UCHAR> buffer(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + data_.size());
    for (auto _ : state)
    {
        ULONG resultLength = 0;
        if (!NT_SUCCESS(ZwQueryValueKey(key_, &valueName_, KeyValuePartialInformation, buffer.data(),
                                        (ULONG)buffer.size(), &resultLength)))
        {
            state.SkipWithError("ZwQueryValueKey failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_REGISTER_F(RegistryFixture, RegistryQueryValue)->Apply(bench::BySize);

// The baseline: the same bytes copied once.
void RegistryBaselineMemcpy(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    // Both buffers are allocated and filled before timing starts, leaving only the copy in the
    // loop.
    std::vector<UCHAR> source(size, 0x5A), target(size);
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), size);
        benchmark::ClobberMemory();
    }
    // Payload bytes alone are counted, as in the registry benchmarks, so the rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RegistryBaselineMemcpy)->Apply(bench::BySize);

} // namespace
