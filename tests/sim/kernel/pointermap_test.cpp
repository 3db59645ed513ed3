// The table NDIS tracks its lent-out lists in: it must agree with a plain map through any mix of
// inserts and erases, including probe runs that wrap around the end of the table.
#include "sim/kernel/pointermap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

using sim::PointerMap;

TEST(PointerMapTest, AgreesWithAPlainMapThroughInsertsAndErases)
{
    // Keys close together and 64 bytes apart, as pool blocks are; several table sizes are
    // crossed, so growth and backward-shift deletion both run many times.
    static char arena[64 * 4096];
    std::mt19937 random(7);
    PointerMap<const void*, int> table;
    std::unordered_map<const void*, int> plain;
    for (int step = 0; step < 200000; ++step)
    {
        const void* key = &arena[64 * (random() % 4096)];
        if (random() % 3 != 0)
        {
            table.set(key, step);
            plain[key] = step;
        }
        else
        {
            int value = -1;
            bool had = plain.erase(key) != 0;
            ASSERT_EQ(table.erase(key, &value), had) << "step " << step;
        }
        ASSERT_EQ(table.size(), plain.size());
        if (step % 997 == 0)
            for (const auto& [k, v] : plain)
            {
                int* found = table.find(k);
                ASSERT_NE(found, nullptr) << "step " << step;
                ASSERT_EQ(*found, v);
            }
    }
    size_t seen = 0;
    table.forEach([&](const void* k, int v) {
        ++seen;
        EXPECT_EQ(plain.at(k), v);
    });
    EXPECT_EQ(seen, plain.size());
}

TEST(PointerMapTest, UnknownKeysAreNotFoundAndClearForgetsAll)
{
    int a = 0, b = 0, c = 0;
    PointerMap<const int*, int> table;
    EXPECT_EQ(table.find(&a), nullptr);
    EXPECT_FALSE(table.erase(&a));
    table.set(&a, 1);
    table.set(&b, 2);
    table.set(&a, 3); // replaces
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(*table.find(&a), 3);
    EXPECT_FALSE(table.contains(&c));
    EXPECT_FALSE(table.erase(&c));
    EXPECT_TRUE(table.erase(&a));
    EXPECT_FALSE(table.erase(&a)); // a second erase finds nothing
    EXPECT_TRUE(table.contains(&b));
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.contains(&b));
}

} // namespace
