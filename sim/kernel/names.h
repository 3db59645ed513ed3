// Ordering of names the kernel areas keep in maps under one case (registry subkeys, object
// directories): code-unit order, as std::u16string orders them, for lookups by any view.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

namespace sim {

// a before b in code-unit order. Equal beginnings are compared as one block of memory: a lookup
// meets its own name whole at the end of every search.
inline bool CodeUnitLess(std::u16string_view a, std::u16string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    if (std::memcmp(a.data(), b.data(), n * sizeof(char16_t)) != 0)
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return a[i] < b[i];
    return a.size() < b.size();
}

// CodeUnitLess for ordered containers, looked up by a string or a view alike.
struct CodeUnitOrder {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return CodeUnitLess(a, b); }
};

} // namespace sim
