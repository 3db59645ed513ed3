// The owner adapter of a group (the real data interface's adapter and its mux siblings), the
// group's connected test, the transaction-id allocators and the sibling re-initialisation request.
#include "data_fixture.h"

#include <map>
#include <set>

namespace mpdata
{
namespace
{

// The tests build small adapter groups over fake transports and check which adapter the two
// lookups name as owner, whether the group counts as connected, and which adapters the id draws
// and reinit requests reach. MakeTransport takes the adapter's own interface number, the base
// interface number, the mux setting and the modem's key. The lookups work on the list of linked
// adapters, so creation order and MPINI_UnlinkAdapter change their answers. Control ids come from
// the owner's counter, while RPX ids come from a counter in each adapter.
class OwnerTest : public DataTest
{
};

TEST_F(OwnerTest, OwnerIsTheAdapterItselfUnlessItIsAMuxSibling)
{
    struct Case
    {
        const char* name;
        UCHAR own;
        UCHAR base;
        ULONG mux;
        bool self;
    };
    // An adapter owns itself when mux is 0 or when its own number equals the base number. Row one
    // has 4 against 2 but mux 0, so it stays its own owner; row three has the same numbers with
    // mux 1, so the lookup goes to the adapter on interface 2.
    const Case cases[] = {
        {"multiplexing off", 4, 2, 0, true},
        {"mux on, the base interface itself", 2, 2, 1, true},
        {"mux sibling", 4, 2, 1, false},
    };
    // Adapters of earlier cases are not dropped inside the loop. With one key for all cases, the
    // sibling in the third would find the first case's base instead of its own.
    ULONG64 key = 0x70;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++key; // one modem per case
        MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, key));
        MiniportAdapter* adapter = MakeAdapter(MakeTransport(c.own, c.base, c.mux, key));
        EXPECT_EQ(MPUSB_GetOwnerAdapter(adapter), c.self ? adapter : base);
        MiniportAdapter* owner = nullptr;
        MPUSB_FindOwnerAdapter(adapter, &owner);
        EXPECT_EQ(owner, c.self ? adapter : base);
    }
}

TEST_F(OwnerTest, SiblingWithoutListedOwnerHasNone)
{
    MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    // It differs from base only in the key. A lookup that ignored the key would return base, which
    // was created first.
    MiniportAdapter* otherModem = MakeAdapter(MakeTransport(2, 2, 1, 0x88));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x88));
    ASSERT_EQ(MPUSB_GetOwnerAdapter(sibling), otherModem) << "the key tells the modems apart";

    // The adapter object still exists after this; only its place in the list is gone. The sibling
    // must then get null, not itself and not the other modem's base, so callers have to handle a
    // null owner.
    MPINI_UnlinkAdapter(otherModem);
    EXPECT_EQ(MPUSB_GetOwnerAdapter(sibling), nullptr);
    EXPECT_EQ(MPUSB_ReferenceOwnerAdapter(sibling), nullptr);
    EXPECT_EQ(MPUSB_GetOwnerAdapter(base), base);
}

TEST_F(OwnerTest, TwoCandidatesGetTakesTheFirstAndTheGroupTestTheLast)
{
    MiniportAdapter* first = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* second = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    EXPECT_EQ(MPUSB_GetOwnerAdapter(sibling), first);
    MiniportAdapter* owner = nullptr;
    MPUSB_FindOwnerAdapter(sibling, &owner);
    // The two lookups are not interchangeable when two adapters claim the same base interface of
    // one modem.
    EXPECT_EQ(owner, second);
}

TEST_F(OwnerTest, GroupTestIsTrueOnlyWhileNoMemberIsConnected)
{
    MiniportAdapter* lone = MakeAdapter(MakeTransport(2, 2, 0, 0x55));
    MiniportAdapter* owner = nullptr;
    EXPECT_TRUE(MPUSB_FindOwnerAdapter(lone, &owner));
    EXPECT_EQ(owner, lone);
    // Zero in Disconnected means connected, so a lone adapter's own link is enough to make the
    // group test false.
    InterlockedExchange(&lone->Disconnected, 0);
    EXPECT_FALSE(MPUSB_FindOwnerAdapter(lone, &owner));

    MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    MiniportAdapter* stranger = MakeAdapter(MakeTransport(2, 2, 1, 0x99));
    InterlockedExchange(&stranger->Disconnected, 0);
    EXPECT_TRUE(MPUSB_FindOwnerAdapter(base, &owner)) << "another modem's connection does not count";
    InterlockedExchange(&sibling->Disconnected, 0);
    EXPECT_FALSE(MPUSB_FindOwnerAdapter(base, &owner)) << "a connected sibling does";
    EXPECT_FALSE(MPUSB_FindOwnerAdapter(sibling, &owner));
    // The owner is filled in even when the result is FALSE, and it is the base although the
    // sibling asked.
    EXPECT_EQ(owner, base);
}

TEST_F(OwnerTest, ControlIdsRunOneTo255AndNeverZero)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    std::vector<UCHAR> ids;
    // 600 draws make two full rounds of 255 and 90 ids of a third, so the zero check below covers
    // two wraps.
    for (int i = 0; i < 600; ++i)
        ids.push_back(MPUSB_NextCtlTransactionId(adapter));
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[254], 255);
    EXPECT_EQ(ids[255], 1) << "255 is followed by 1";
    for (UCHAR id : ids)
        EXPECT_NE(id, 0);
}

TEST_F(OwnerTest, SiblingAndOwnerDrawControlIdsFromOneCounter)
{
    MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    std::vector<UCHAR> ids;
    // The sibling draws 85 times and the base 170 times. Separate counters starting alike would
    // give only 170 different ids, not 255.
    for (int i = 0; i < 255; ++i)
        ids.push_back(MPUSB_NextCtlTransactionId(i % 3 == 0 ? sibling : base));
    EXPECT_EQ(std::set<UCHAR>(ids.begin(), ids.end()).size(), 255u)
        << "no repeat within 255 ids of the group";
    EXPECT_EQ(sibling->ControlTransactionCounter, 0) << "the sibling's own counter stays unused";

    MPINI_UnlinkAdapter(base);
    // The shared counter has just given out 255, so one more draw from it would return 1.
    // Presetting 41 makes 42 proof that the sibling's own counter was used.
    sibling->ControlTransactionCounter = 41;
    EXPECT_EQ(MPUSB_NextCtlTransactionId(sibling), 42) << "without a listed owner its own counter serves";
}

TEST_F(OwnerTest, RpxIdsWrapPast65535ToOne)
{
    MiniportAdapter* adapter = MakeAdapter(MakeTransport());
    // The counter holds the last id given out: 0xFFFE leads to 0xFFFF, and the next step skips 0
    // and lands on 1.
    adapter->RpxTransactionCounter = 0xFFFE;
    EXPECT_EQ(MPUSB_NextRpxTransactionId(adapter), 0xFFFF);
    EXPECT_EQ(MPUSB_NextRpxTransactionId(adapter), 1);
    EXPECT_EQ(MPUSB_NextRpxTransactionId(adapter), 2);

    MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    EXPECT_EQ(MPUSB_NextRpxTransactionId(sibling), 1);
    EXPECT_EQ(MPUSB_NextRpxTransactionId(base), 1) << "every adapter keeps its own RPX sequence";
}

TEST_F(OwnerTest, ConcurrentDrawsNeverShareAnId)
{
    MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    constexpr int kThreads = 4;
    // Four threads times 1020 draws is 4080, which is 16 times 255. The total must stay a multiple
    // of 255, or the exact count per id at the end cannot hold.
    constexpr int kDraws = 1020; // 16 rounds of the 255 ids
    // The outer vector gets its full size up front and each thread appends only to its own inner
    // one, so the results need no lock.
    std::vector<std::vector<UCHAR>> drawn(kThreads);
    {
        std::vector<std::unique_ptr<sim::test::Thread>> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.push_back(std::make_unique<sim::test::Thread>(
                [&, t]
                {
                    // Odd threads draw through the sibling and even ones through the base, so the
                    // contention is on the one counter they share.
                    for (int i = 0; i < kDraws; ++i)
                        drawn[t].push_back(MPUSB_NextCtlTransactionId(t % 2 ? sibling : base));
                }));
    }
    std::map<UCHAR, int> uses;
    for (const auto& ids : drawn)
        for (UCHAR id : ids)
            ++uses[id];
    EXPECT_EQ(uses.count(0), 0u);
    ASSERT_EQ(uses.size(), 255u);
    for (const auto& [id, count] : uses)
        EXPECT_EQ(count, kThreads * kDraws / 255) << "id " << (int)id;
}

TEST_F(OwnerTest, SiblingReinitRaisesEachGroupMemberOnce)
{
    MiniportAdapter* base = MakeAdapter(MakeTransport(2, 2, 1, 0x77));
    MiniportAdapter* sibling = MakeAdapter(MakeTransport(4, 2, 1, 0x77));
    MiniportAdapter* stranger = MakeAdapter(MakeTransport(2, 2, 1, 0x99));
    MiniportAdapter* unlisted = MakeAdapter(MakeTransport(2, 2, 0, 0x44), AdapterShape{.link = false});

    // Either member's request reaches the whole group. The second call finds both counts at 1 and
    // leaves them there.
    MPUSB_RequestSiblingReinit(sibling);
    MPUSB_RequestSiblingReinit(base);
    EXPECT_EQ(base->ReinitRequestCount, 1);
    EXPECT_EQ(sibling->ReinitRequestCount, 1);
    EXPECT_EQ(stranger->ReinitRequestCount, 0);

    // A request only lifts a count from 0 to 1; it neither adds to a higher count nor resets it.
    base->ReinitRequestCount = 3;
    MPUSB_RequestSiblingReinit(sibling);
    EXPECT_EQ(base->ReinitRequestCount, 3) << "a count above 0 stays";

    MPUSB_RequestSiblingReinit(unlisted);
    EXPECT_EQ(unlisted->ReinitRequestCount, 1) << "the caller is included even when it is not listed";
}

} // namespace
} // namespace mpdata
