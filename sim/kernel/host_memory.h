// Host memory kept for reuse by the simulated platform: under AddressSanitizer such a block stays
// unaddressable while it waits, as it would in the host's own quarantine, so a stale pointer into
// it is still caught.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_HOST_ASAN 1
#endif
#endif

#ifdef SIM_HOST_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace sim {

inline void HideFromHost([[maybe_unused]] const void* at, [[maybe_unused]] size_t bytes)
{
#ifdef SIM_HOST_ASAN
    __asan_poison_memory_region(at, bytes);
#endif
}

inline void ShowToHost([[maybe_unused]] const void* at, [[maybe_unused]] size_t bytes)
{
#ifdef SIM_HOST_ASAN
    __asan_unpoison_memory_region(at, bytes);
#endif
}

} // namespace sim
