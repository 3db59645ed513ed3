// The list helpers drivers queue IRPs and records with: order, the emptiness results, splicing,
// singly linked lists, and the fail-fast stop on a corrupt link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "io_fixture.h"

namespace {

// Checks the linked-list helpers on a small ring that the fixture sets up afresh for each test:
// the head starts out empty, and a test links in some of four items and compares what a walk of
// the ring reads back. The entries lie inside the items, so the lists own no memory and removal
// frees nothing. The corruption cases share that fixture: they link two items, break one pointer
// and expect the next list call to end the process with a message.
struct Item {
    int value;
    LIST_ENTRY link;
};

// Follows the forward links from the first entry until they lead back to the head, so an empty
// list gives an empty vector. Backward links are not looked at, and each entry must be the link of
// an Item.
std::vector<int> Values(PLIST_ENTRY head)
{
    std::vector<int> values;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink)
        values.push_back(CONTAINING_RECORD(entry, Item, link)->value);
    return values;
}

class IoListTest : public ::testing::Test {
protected:
    IoListTest()
    {
        InitializeListHead(&head);
        // Each value equals its index, so the values read back name the items and their order.
        for (int i = 0; i < 4; ++i)
            items[i].value = i;
    }
    sim::Kernel kernel_;
    LIST_ENTRY head;
    Item items[4];
};

using ::testing::ElementsAre;

TEST_F(IoListTest, InsertAndRemoveAtBothEnds)
{
    EXPECT_TRUE(IsListEmpty(&head));
    InsertTailList(&head, &items[1].link);
    InsertTailList(&head, &items[2].link);
    InsertHeadList(&head, &items[0].link);
    EXPECT_THAT(Values(&head), ElementsAre(0, 1, 2));
    EXPECT_EQ(RemoveHeadList(&head), &items[0].link);
    EXPECT_EQ(RemoveTailList(&head), &items[2].link);
    EXPECT_THAT(Values(&head), ElementsAre(1));
    EXPECT_TRUE(RemoveEntryList(&items[1].link)); // it was the last one
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(RemoveHeadList(&head), &head); // an empty list gives its head back
}

TEST_F(IoListTest, RemoveEntryReportsWhetherTheListIsNowEmpty)
{
    InsertTailList(&head, &items[0].link);
    InsertTailList(&head, &items[1].link);
    EXPECT_FALSE(RemoveEntryList(&items[0].link));
    EXPECT_TRUE(RemoveEntryList(&items[1].link));
}

TEST_F(IoListTest, AppendTailListSplicesAHeadlessRing)
{
    InsertTailList(&head, &items[0].link);
    // items 1..3 as a ring without a head, as a list detached from its head leaves them.
    LIST_ENTRY other;
    InitializeListHead(&other);
    for (int i = 1; i < 4; ++i)
        InsertTailList(&other, &items[i].link);
    PLIST_ENTRY first = other.Flink;
    // Taking the head out joins item 3 to item 1, which leaves the ring 1, 2, 3 that
    // AppendTailList is given by its first entry.
    RemoveEntryList(&other);
    AppendTailList(&head, first);
    EXPECT_THAT(Values(&head), ElementsAre(0, 1, 2, 3));
    // The walk above reads forward links alone, so the new tail is checked through the head's
    // backward link.
    EXPECT_EQ(head.Blink, &items[3].link);
}

TEST_F(IoListTest, SinglyLinkedListIsLastInFirstOut)
{
    SINGLE_LIST_ENTRY stack{nullptr};
    SINGLE_LIST_ENTRY a, b;
    EXPECT_EQ(PopEntryList(&stack), nullptr);
    PushEntryList(&stack, &a);
    PushEntryList(&stack, &b);
    EXPECT_EQ(PopEntryList(&stack), &b);
    EXPECT_EQ(PopEntryList(&stack), &a);
    EXPECT_EQ(PopEntryList(&stack), nullptr);
}

struct Corruption {
    const char* name;
    // Damages one pointer of the list head, 0, 1; operate then makes the call that has to notice
    // it.
    void (*corrupt)(PLIST_ENTRY head, Item* items);
    void (*operate)(PLIST_ENTRY head, Item* items);
};

class IoListCorruptionDeathTest : public IoListTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(IoListCorruptionDeathTest, ABrokenLinkStopsTheMachine)
{
    // In this style the child process runs the test binary again up to the death statement,
    // instead of going on from a bare fork. The damage is done inside that statement, so the
    // parent's list stays whole.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Corruption& c = GetParam();
    InsertTailList(&head, &items[0].link);
    InsertTailList(&head, &items[1].link);
    EXPECT_DEATH(
        {
            c.corrupt(&head, items);
            c.operate(&head, items);
        },
        "is corrupt");
}

// In the first row, removing item 0 finds that its successor, item 1, points back to item 2. In
// the second, the head names itself as tail although its forward link still leads to item 0.
INSTANTIATE_TEST_SUITE_P(
    Table, IoListCorruptionDeathTest,
    ::testing::Values(
        Corruption{"RemoveEntryWithAStaleNeighbour",
                   [](PLIST_ENTRY, Item* items) { items[1].link.Blink = &items[2].link; },
                   [](PLIST_ENTRY, Item* items) { RemoveEntryList(&items[0].link); }},
        Corruption{"InsertAfterAnOverwrittenTail",
                   [](PLIST_ENTRY head, Item*) { head->Blink = head; },
                   [](PLIST_ENTRY head, Item* items) { InsertTailList(head, &items[2].link); }},
        Corruption{"RemoveHeadOfANulledEntry",
                   [](PLIST_ENTRY, Item* items) { items[0].link.Flink = nullptr; },
                   [](PLIST_ENTRY head, Item*) { RemoveHeadList(head); }}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return std::string(info.param.name); });

} // namespace
