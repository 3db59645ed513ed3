// Host blocks the simulated platform keeps for reuse, one set per block size, and an allocator
// that draws on them. For records made and freed over and over in equal numbers (a registry reset
// deletes every key a seed made, and the next seed makes as many again): under the sanitizers each
// such host allocation was filled, recorded with its stack and quarantined, and came back cold.
// A block waits unaddressable, so a stale pointer into it is still caught. Each size has its own
// lock: the last holder of a record may let go of it on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host_memory.h"
#include "not_traced.h"

namespace sim {

// (Untraced and not inlined: the fuzz build would otherwise count the lists' branches as
// coverage of whatever made the record.)
template <size_t Bytes, size_t Align>
class SpareBlocks {
public:
    static constexpr size_t kKept = 4096; // per size

    __attribute__((noinline)) SIM_NOT_TRACED static void* Take()
    {
        {
            std::lock_guard guard(Lock());
            auto& list = List();
            if (!list.empty())
            {
                void* block = list.back();
                list.pop_back();
                ShowToHost(block, Bytes);
                return block;
            }
        }
        return ::operator new(Bytes, std::align_val_t(Align));
    }
    __attribute__((noinline)) SIM_NOT_TRACED static void Give(void* block)
    {
        {
            std::lock_guard guard(Lock());
            auto& list = List();
            if (list.size() < kKept)
            {
                HideFromHost(block, Bytes);
                list.push_back(block);
                return;
            }
        }
        ::operator delete(block, std::align_val_t(Align));
    }

private:
    // Never destroyed: records are let go of while static destructors run. The list's room is
    // made once, so that keeping a block never allocates.
    SIM_NOT_TRACED static std::mutex& Lock()
    {
        static auto* lock = new std::mutex;
        return *lock;
    }
    SIM_NOT_TRACED static std::vector<void*>& List()
    {
        static auto* list = NewList();
        return *list;
    }
    SIM_NOT_TRACED static std::vector<void*>* NewList()
    {
        auto* list = new std::vector<void*>;
        list->reserve(kKept);
        return list;
    }
};

// Arrays of 64 bytes to 4 KiB come from the power of two that holds them.
constexpr size_t kSmallestSpareBytes = 64, kLargestSpareBytes = 4096;

template <size_t Bytes = kSmallestSpareBytes>
SIM_NOT_TRACED void* TakeSpare(size_t bytes)
{
    if constexpr (Bytes < kLargestSpareBytes)
        if (bytes > Bytes)
            return TakeSpare<Bytes * 2>(bytes);
    return SpareBlocks<Bytes, alignof(std::max_align_t)>::Take();
}

template <size_t Bytes = kSmallestSpareBytes>
SIM_NOT_TRACED void GiveSpare(void* block, size_t bytes)
{
    if constexpr (Bytes < kLargestSpareBytes)
        if (bytes > Bytes)
            return GiveSpare<Bytes * 2>(block, bytes);
    SpareBlocks<Bytes, alignof(std::max_align_t)>::Give(block);
}

// Single objects from their size's spare blocks, arrays up to kLargestSpareBytes from the power
// of two that holds them, larger ones from the host.
template <class T>
struct SpareAllocator {
    using value_type = T;
    SpareAllocator() = default;
    template <class U>
    SpareAllocator(const SpareAllocator<U>&) noexcept
    {
    }
    __attribute__((noinline)) SIM_NOT_TRACED T* allocate(size_t n)
    {
        if (n == 1)
            return static_cast<T*>(SpareBlocks<sizeof(T), alignof(T)>::Take());
        if (Pooled(n))
            return static_cast<T*>(TakeSpare(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    __attribute__((noinline)) SIM_NOT_TRACED void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1)
            SpareBlocks<sizeof(T), alignof(T)>::Give(p);
        else if (Pooled(n))
            GiveSpare(p, n * sizeof(T));
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const SpareAllocator<U>&) const noexcept
    {
        return true;
    }

private:
    static constexpr bool Pooled(size_t n)
    {
        return alignof(T) <= alignof(std::max_align_t) && n <= kLargestSpareBytes / sizeof(T);
    }
};

} // namespace sim
