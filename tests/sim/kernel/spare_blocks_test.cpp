// Spare host blocks: a block given back serves again, no block is handed out twice while it is
// taken, and every array size gets a block at least as large as it asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/spare_blocks.h"

namespace {

struct Record {
    char bytes[48];
};

TEST(SpareBlocksTest, AGivenBackBlockServesAgainAndATakenOneIsNeverHandedOutTwice)
{
    sim::SpareAllocator<Record> alloc;
    std::vector<Record*> taken;
    std::set<Record*> distinct;
    for (int i = 0; i < 64; ++i)
    {
        Record* r = alloc.allocate(1);
        memset(r, i, sizeof(*r)); // the whole record is ours
        taken.push_back(r);
        distinct.insert(r);
    }
    EXPECT_EQ(distinct.size(), taken.size());

    Record* last = taken.back();
    alloc.deallocate(last, 1);
    taken.pop_back();
    EXPECT_EQ(alloc.allocate(1), last) << "the block just given back is the next one taken";
    taken.push_back(last);
    for (Record* r : taken)
        alloc.deallocate(r, 1);
}

// Sizes around each power of two, and past the largest kept size (from the host): each array is
// written over its whole length while all are held (an array given a smaller block would overrun
// its neighbour, which the check below or the address sanitizer sees).
TEST(SpareBlocksTest, EveryArraySizeGetsRoomForAllItsUnits)
{
    sim::SpareAllocator<char16_t> alloc;
    std::vector<std::pair<char16_t*, size_t>> held;
    for (size_t bytes = 4; bytes <= 2 * sim::kLargestSpareBytes; bytes = bytes * 3 / 2 + 1)
        for (size_t n : {bytes / 2 - 1, bytes / 2, bytes / 2 + 1})
        {
            if (n < 2)
                continue;
            char16_t* p = alloc.allocate(n);
            for (size_t i = 0; i < n; ++i)
                p[i] = char16_t(n + i);
            held.emplace_back(p, n);
        }
    for (auto [p, n] : held)
    {
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], char16_t(n + i)) << "array of " << n << " units overwritten at " << i;
        alloc.deallocate(p, n);
    }
}

TEST(SpareBlocksTest, AStringDrawingOnThemGrowsAndShrinksAsAnyString)
{
    using Spare = std::basic_string<char16_t, std::char_traits<char16_t>, sim::SpareAllocator<char16_t>>;
    Spare s;
    std::u16string plain;
    for (int i = 0; i < 5000; ++i)
    {
        s.push_back(char16_t(u'a' + i % 26));
        plain.push_back(char16_t(u'a' + i % 26));
    }
    EXPECT_EQ(std::u16string_view(s), std::u16string_view(plain));
    s.resize(10);
    s.shrink_to_fit();
    EXPECT_EQ(std::u16string_view(s), std::u16string_view(plain).substr(0, 10));
}

} // namespace
