// Ordering of names the kernel areas keep in maps under one case (registry subkeys, object
// directories): code-unit order, as std::u16string orders them, for lookups by any view.
#pragma once

#include <algorithm>
#include <string_view>

#include "not_traced.h"

namespace sim {

// a before b in code-unit order. Compared a code unit at a time in untraced code (a memcmp would
// be intercepted and recorded by the fuzzer's comparison hooks on every step of a map search).
// (Through the views' data: under the fuzz build's undefined-behaviour checks a view's operator[]
// stays an out-of-line call per character.)
SIM_NOT_TRACED inline bool CodeUnitLess(std::u16string_view a, std::u16string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    const char16_t* x = a.data();
    const char16_t* y = b.data();
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i];
    return a.size() < b.size();
}

// The first position at or after from that holds unit, or npos; a loop the fuzz build does not
// trace.
SIM_NOT_TRACED inline size_t FindUnit(std::u16string_view s, size_t from, char16_t unit)
{
    const char16_t* p = s.data();
    for (size_t i = from; i < s.size(); ++i)
        if (p[i] == unit)
            return i;
    return std::u16string_view::npos;
}

// CodeUnitLess for ordered containers, looked up by a string or a view alike.
struct CodeUnitOrder {
    using is_transparent = void;
    SIM_NOT_TRACED bool operator()(std::u16string_view a, std::u16string_view b) const { return CodeUnitLess(a, b); }
};

} // namespace sim
