// The code-unit order of folded names: the same order std::u16string gives, also where a code
// unit's bytes compare the other way round in memory.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/kernel/names.h"

namespace {

TEST(CodeUnitOrder, OrdersAsStringsDo)
{
    // The pairs u00ff/u0100 and u01ff/u0200 are the ones a byte-wise compare gets wrong on a
    // little-endian machine: 0x00FF is stored as FF 00 and 0x0100 as 00 01, so memcmp would put
    // 0x0100 first. The other names cover the empty string and prefixes.
    const std::u16string names[] = {u"",          u"A",          u"AB",         u"ABC",        u"ABD",
                                    u"B",         u"\u00ff",     u"\u0100",     u"\u01ff",     u"\u0200",
                                    u"A\u00ffZ", u"A\u0100A",   u"SORVWWAN_1", u"SORVWWAN_10", u"SORVWWAN_2"};
    // Both orders of each pair are tried, and i == j too, where a strict order must answer false.
    for (size_t i = 0; i < std::size(names); ++i)
        for (size_t j = 0; j < std::size(names); ++j)
            EXPECT_EQ(sim::CodeUnitLess(names[i], names[j]), names[i] < names[j]) << "names " << i << " and " << j;
}

TEST(CodeUnitOrder, MapsFindByViewsInStringOrder)
{
    std::map<std::u16string, int, sim::CodeUnitOrder> map;
    for (const char16_t* name : {u"\u0100", u"\u00ff", u"KEY", u"KE", u"KEY2"})
        map.emplace(name, (int)map.size());
    std::u16string order;
    for (const auto& [name, _] : map)
        order += name + u"|";
    EXPECT_EQ(order, u"KE|KEY|KEY2|\u00ff|\u0100|");
    // A view of length 3 reads KEY out of KEYS with no terminator after it, so the lookup has to
    // go by the view's length; length 4 matches no key.
    const char16_t text[] = u"KEYS";
    EXPECT_NE(map.find(std::u16string_view(text, 3)), map.end());
    EXPECT_EQ(map.find(std::u16string_view(text, 4)), map.end());
    EXPECT_EQ(map.find(std::u16string_view(u"\u0100")), std::next(map.begin(), 4));
}

TEST(CodeUnitOrder, FindUnitFindsWhatAViewsFindFinds)
{
    const char16_t withNul[] = u"\\A\\B\0C\\";
    // The length 8 takes in the embedded NUL at index 4 and the array's own terminator at index 7,
    // so a search for NUL has two hits. The loop below starts as far as one past the end, where
    // find answers npos.
    const std::u16string_view texts[] = {u"", u"\\", u"A\\BC\\D", std::u16string_view(withNul, 8), u"ABC"};
    for (std::u16string_view text : texts)
        for (char16_t unit : {u'\\', u'\0', u'C'})
            for (size_t from = 0; from <= text.size() + 1; ++from)
                EXPECT_EQ(sim::FindUnit(text, from, unit), text.find(unit, from))
                    << "unit " << (int)unit << " from " << from << " in a text of " << text.size();
}

} // namespace
