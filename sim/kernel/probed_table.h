// Pieces shared by the machine's open-addressed tables (linear probing, a power-of-two number of
// slots): the pool's block records, the IRP and remove-lock records, NDIS's lent-out lists.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// The home slot of a pointer key in a table of size slots: Fibonacci hashing spreads addresses
// that are aligned and close together over the table.
inline size_t PointerHome(const void* key, size_t size)
{
    const uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 32) & (size - 1);
}

// Empties slot at and moves the later entries of its probe run back so that none is cut off from
// its home. occupied(slot) tells a used slot; home(slot) is its entry's home slot.
template <typename Slot, typename Occupied, typename Home>
void EraseProbedSlot(Slot* slots, size_t size, size_t at, Occupied occupied, Home home)
{
    const size_t mask = size - 1;
    size_t hole = at;
    for (size_t next = (hole + 1) & mask; occupied(slots[next]); next = (next + 1) & mask)
    {
        // The entry may fill the hole when its home is not in (hole, next].
        if (((next - home(slots[next])) & mask) >= ((next - hole) & mask))
        {
            slots[hole] = slots[next];
            hole = next;
        }
    }
    slots[hole] = Slot{};
}

} // namespace sim
