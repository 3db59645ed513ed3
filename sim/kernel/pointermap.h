// A map from pointers to small values in one open-addressed table: inserting and erasing
// allocate nothing once the table has grown to the largest number of entries it held, so NDIS
// can track every list it has lent out, and the USB port every queued request, without a heap node
// per entry.
// A key is only compared, never dereferenced: a pointer a caller got wrong (freed memory, a
// stranger's list) is simply not found. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/kernel/probed_table.h"

namespace sim {

template <typename K, typename V>
class PointerMap
{
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The value kept for `key`, or nullptr.
    V* find(K key)
    {
        if (count_ == 0)
            return nullptr;
        for (size_t i = Home(key);; i = (i + 1) & mask_)
        {
            if (slots_[i].key == key)
                return &slots_[i].value;
            if (slots_[i].key == nullptr)
                return nullptr;
        }
    }
    bool contains(K key) { return find(key) != nullptr; }

    // Keeps `value` for `key`, replacing what was kept (`key` is not null).
    void set(K key, V value)
    {
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        size_t i = Home(key);
        while (slots_[i].key != nullptr && slots_[i].key != key)
            i = (i + 1) & mask_;
        if (slots_[i].key == nullptr)
            ++count_;
        slots_[i] = Slot{key, value};
    }

    // Forgets `key` (its value to *value when asked); false when it was not kept. Later entries
    // of its probe run move back into the gap, so lookups never meet a stale marker.
    bool erase(K key, V* value = nullptr)
    {
        if (count_ == 0)
            return false;
        size_t i = Home(key);
        while (slots_[i].key != key)
        {
            if (slots_[i].key == nullptr)
                return false;
            i = (i + 1) & mask_;
        }
        if (value)
            *value = slots_[i].value;
        EraseProbedSlot(
            slots_.data(), slots_.size(), i, [](const Slot& slot) { return slot.key != nullptr; },
            [this](const Slot& slot) { return Home(slot.key); });
        --count_;
        return true;
    }

    void clear()
    {
        for (Slot& slot : slots_)
            slot = Slot{};
        count_ = 0;
    }

    // Calls fn(key, value) for every entry, in no particular order.
    template <typename Fn>
    void forEach(Fn&& fn) const
    {
        for (const Slot& slot : slots_)
            if (slot.key != nullptr)
                fn(slot.key, slot.value);
    }

private:
    struct Slot {
        K key = nullptr;
        V value{};
    };

    size_t Home(K key) const { return PointerHome(key, slots_.size()); }

    void Grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Slot& slot : old)
            if (slot.key != nullptr)
                set(slot.key, slot.value);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

} // namespace sim
