// The executive pool: block layout, accounting, and the verifier's checks on free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/pool.h"
#include "sim/kernel/verifier.h"

namespace {

using sim::pool::MakeTag;
using sim::verifier::Recorder;
using sim::verifier::Rule;
using ::testing::HasSubstr;

constexpr ULONG kVtdm = MakeTag("VTDM");
constexpr ULONG kRmux = MakeTag("RMUX");

// A driver object as the I/O manager would fill in the part reports use.
struct FakeDriver {
    // The name is not copied: the string must outlive the object.
    explicit FakeDriver(const char16_t* name = u"\\Driver\\sorvtest")
    {
        object.DriverName.Buffer = const_cast<PWSTR>(name);
        // The length is in bytes and leaves out the terminator: the default name has 16
        // characters, which makes 32.
        object.DriverName.Length = (USHORT)(std::char_traits<char16_t>::length(name) * sizeof(WCHAR));
        object.DriverName.MaximumLength = object.DriverName.Length;
    }
    DRIVER_OBJECT* get() { return &object; }
    // Zeroed, so the fields not filled in by the constructor are null.
    DRIVER_OBJECT object = {};
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Some tests shrink the quarantine, and the limits are global, so they are put back for
        // the next test.
        sim::pool::SetQuarantineLimits(sim::pool::kDefaultQuarantineBlocks, sim::pool::kDefaultQuarantineBytes);
        // Blocks are checked when they leave the quarantine, and by now the test's Recorder is
        // gone. A test that writes to a freed block must therefore drain it itself while its
        // Recorder lives.
        sim::pool::DrainQuarantine();
    }
};

TEST(PoolTags, ShowFourCharactersInMemoryOrder)
{
    EXPECT_EQ(sim::pool::TagName(kVtdm), "VTDM");
    // A multi-character constant puts its first character in the highest byte. On a little-endian
    // machine that byte comes last in memory, so the text is written backwards to read "None".
    EXPECT_EQ(sim::pool::TagName('enoN'), "None"); // the platform's usual spelling of a tag
    EXPECT_EQ(sim::pool::TagName(sim::pool::kUntagged), "None");
    EXPECT_EQ(sim::pool::TagName(0x00313030), "0x00313030"); // not printable: shown in hex
}

TEST_F(PoolTest, BlocksAreAlignedAndFilledWithANonZeroPattern)
{
    // The sizes lie on both sides of the 16-byte step, where rounding goes wrong most easily, and
    // include zero, for which the fill loop has nothing to check.
    for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{15}, SIZE_T{16}, SIZE_T{17}, SIZE_T{100}, SIZE_T{4096}})
    {
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kVtdm));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % sim::pool::kAlignment, 0u) << size;
        for (SIZE_T i = 0; i < size; ++i)
            ASSERT_EQ(p[i], sim::pool::kNewFill) << "size " << size << " byte " << i;
        ExFreePoolWithTag(p, kVtdm);
    }
}

TEST_F(PoolTest, ZeroSizeBlocksAreDistinctAndFreeCleanly)
{
    Recorder recorder;
    void* a = ExAllocatePoolWithTag(NonPagedPool, 0, kVtdm);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 0, kVtdm);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A block without bytes still needs an address of its own, or the frees below would name the
    // same block twice.
    EXPECT_NE(a, b);
    ExFreePoolWithTag(a, kVtdm);
    ExFreePool(b);
    EXPECT_TRUE(recorder.Violations().empty());
}

TEST_F(PoolTest, AccountsByTagByDriverAndInTotal)
{
    FakeDriver driver;
    // Other blocks may be live in the process, so the totals are compared with these values and
    // not with zero.
    const auto total = sim::pool::Outstanding();
    const auto vtdm = sim::pool::OutstandingByTag(kVtdm);
    const auto snapshot = sim::pool::TakeSnapshot();

    // Allocated before any driver scope is open, so it has no owner and is missing from the
    // driver's account below.
    void* kernelBlock = ExAllocatePoolWithTag(NonPagedPool, 10, kRmux);
    void* a;
    void* b;
    {
        // Allocations made while this scope lives are charged to the driver.
        sim::verifier::DriverScope scope(driver.get());
        a = ExAllocatePoolWithTag(NonPagedPoolNx, 48, kVtdm);
        b = ExAllocatePool(NonPagedPool, 7);
    }
    // Three blocks of 10, 48 and 7 bytes make 65: the accounts add up the sizes asked for, without
    // padding or guards.
    EXPECT_EQ(sim::pool::Outstanding(), (sim::pool::Usage{total.blocks + 3, total.bytes + 65}));
    EXPECT_EQ(sim::pool::OutstandingByTag(kVtdm), (sim::pool::Usage{vtdm.blocks + 1, vtdm.bytes + 48}));
    // Compared with 1 and not with an earlier value, so this holds only if no other untagged block
    // is live.
    EXPECT_EQ(sim::pool::OutstandingByTag(sim::pool::kUntagged).blocks, 1u);
    // Just the two blocks from the scope, 48 and 7 bytes.
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver.get()), (sim::pool::Usage{2, 55}));

    auto blocks = sim::pool::BlocksSince(snapshot);
    ASSERT_EQ(blocks.size(), 3u) << sim::pool::Describe(blocks);
    EXPECT_EQ(blocks[0].address, kernelBlock);
    EXPECT_EQ(blocks[0].owner, nullptr);
    EXPECT_EQ(blocks[1].address, a);
    EXPECT_EQ(blocks[1].owner, driver.get());
    EXPECT_EQ(blocks[1].tag, kVtdm);
    EXPECT_EQ(blocks[1].size, 48u);
    EXPECT_EQ(blocks[1].type, NonPagedPoolNx);
    EXPECT_LT(blocks[0].number, blocks[1].number);
    EXPECT_LT(blocks[1].number, blocks[2].number);
    // A block's number is the running count of allocations at its making, so the newest block
    // carries the current count. An allocation placed between would break this.
    EXPECT_EQ(blocks[2].number, sim::pool::AllocationCount());
    EXPECT_EQ(sim::pool::FindBlock(a)->number, blocks[1].number);
    // Offset 47 is the last byte of the 48 and belongs to the block; offset 48, tried next, does
    // not.
    EXPECT_EQ(sim::pool::FindBlockContaining(static_cast<char*>(a) + 47)->address, a);
    auto beyond = sim::pool::FindBlockContaining(static_cast<char*>(a) + 48);
    // What lies there is open: no block, or a neighbour. The one wrong answer is this block.
    EXPECT_TRUE(!beyond || beyond->address != a);

    ExFreePoolWithTag(kernelBlock, kRmux);
    ExFreePoolWithTag(a, kVtdm);
    ExFreePool(b);
    EXPECT_TRUE(sim::pool::BlocksSince(snapshot).empty());
    EXPECT_EQ(sim::pool::Outstanding(), total);
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver.get()), sim::pool::Usage{});
    // The block may still sit in the quarantine, but it is no longer live, and lookups answer for
    // live blocks.
    EXPECT_FALSE(sim::pool::FindBlock(a).has_value());
}

TEST_F(PoolTest, FreedMemoryReadsAsPoison)
{
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kVtdm));
    // Overwrites the fill of a new block, so the bytes read later can only come from the free.
    memset(p, 0, 64);
    ExFreePoolWithTag(p, kVtdm);
    // Still in quarantine, so a use after free reads the poison rather than someone else's data.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], sim::pool::kFreedFill) << i;
}

struct OverrunCase {
    SIZE_T size;
    SIZE_T offset; // written, counted from the block's start
};

class PoolOverrunTest : public PoolTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(PoolOverrunTest, ReportsTheGuardByteNamingTagAndSize)
{
    const OverrunCase c = GetParam();
    Recorder recorder;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, c.size, kVtdm));
    // The write itself goes unnoticed; the guard bytes are compared when the block is freed.
    // Writing zero works because the guard pattern has no zero there.
    p[c.offset] = 0;
    ExFreePoolWithTag(p, kVtdm);
    ASSERT_EQ(recorder.Count(Rule::PoolOverrun), 1u);
    const auto* v = recorder.First(Rule::PoolOverrun);
    EXPECT_EQ(v->object, p);
    // The message gives the size asked for, not the rounded one, so that it can be matched with
    // the caller's code.
    EXPECT_THAT(v->message, HasSubstr("pool block VTDM of " + std::to_string(c.size) + " bytes"));
    EXPECT_THAT(v->message, HasSubstr("offset " + std::to_string(c.offset)));
    EXPECT_EQ(recorder.Violations().size(), 1u);
}

// A block of 5 bytes is padded up to 16, so offsets 5 and 15 are the first and last bytes of
// padding. They must be caught too, even though writing there would harm no neighbour.
INSTANTIATE_TEST_SUITE_P(PastTheEnd, PoolOverrunTest,
                         ::testing::Values(OverrunCase{96, 96},  // the first byte past the end
                                           OverrunCase{5, 5},    // into the alignment padding
                                           OverrunCase{5, 15},   // the end of the padding
                                           OverrunCase{16, 31},  // tens of bytes past the end
                                           OverrunCase{24, 24 + 70},
                                           OverrunCase{16, 16 + sim::pool::kTailGuardBytes - 1}, // the last guard byte
                                           OverrunCase{0, 0}));  // a zero-size block has only guards

TEST_F(PoolTest, ReportsAnUnderrun)
{
    Recorder recorder;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 32, kRmux));
    // The last byte in front of the block, where the leading guard ends.
    p[-1] = 0;
    ExFreePoolWithTag(p, kRmux);
    ASSERT_EQ(recorder.Count(Rule::PoolOverrun), 1u);
    EXPECT_THAT(recorder.First(Rule::PoolOverrun)->message, HasSubstr("before pool block RMUX of 32 bytes"));
}

TEST_F(PoolTest, ReportsADoubleFreeNamingTheBlock)
{
    Recorder recorder;
    void* p = ExAllocatePoolWithTag(NonPagedPool, 40, kVtdm);
    ExFreePoolWithTag(p, kVtdm);
    // The first free put the block in quarantine, where its record is kept. This is what lets the
    // report name its tag and size.
    ExFreePoolWithTag(p, kVtdm);
    ASSERT_EQ(recorder.Count(Rule::PoolDoubleFree), 1u);
    EXPECT_THAT(recorder.First(Rule::PoolDoubleFree)->message, HasSubstr("pool block VTDM of 40 bytes"));
    // The second free must stop at the one report and not treat the block as freed once more,
    // which would bring further violations.
    EXPECT_EQ(recorder.Violations().size(), 1u);
}

TEST_F(PoolTest, ReportsFreesOfMemoryThePoolDidNotHandOut)
{
    Recorder recorder;
    // Aligned like a pool block, so the pool can't refuse it for its alignment and has to notice
    // that it never handed out the address.
    alignas(16) static UCHAR notPool[64];
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kVtdm));

    ExFreePool(notPool);
    // Also an aligned address, but inside a live block; the report names the block and how far in
    // the pointer lies.
    ExFreePool(p + 16);
    // Null is reported like the other bad frees and is not quietly ignored.
    ExFreePool(nullptr);

    ASSERT_EQ(recorder.Count(Rule::PoolBadFree), 3u);
    EXPECT_THAT(recorder.Violations()[0].message, HasSubstr("not a pool block"));
    EXPECT_THAT(recorder.Violations()[1].message, HasSubstr("16 bytes into pool block VTDM of 64 bytes"));
    EXPECT_THAT(recorder.Violations()[2].message, HasSubstr("NULL"));
    // The block itself is untouched by the bad frees.
    EXPECT_TRUE(sim::pool::FindBlock(p).has_value());
    ExFreePoolWithTag(p, kVtdm);
    // The proper free adds no report, so the bad frees damaged neither the guards nor the record
    // of the block.
    EXPECT_EQ(recorder.Violations().size(), 3u);
}

struct TagCase {
    const char* name;
    // Passed to the free; the block itself is allocated with the tag VTDM in each case.
    ULONG freeTag;
    bool reported;
};

class PoolFreeTagTest : public PoolTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(PoolFreeTagTest, ChecksTheTagOfExFreePoolWithTag)
{
    Recorder recorder;
    void* p = ExAllocatePoolWithTag(NonPagedPool, 24, kVtdm);
    ExFreePoolWithTag(p, GetParam().freeTag);
    EXPECT_EQ(recorder.Saw(Rule::PoolBadFree), GetParam().reported);
    if (GetParam().reported)
    {
        // The allocation number lets a maintainer find the allocation again, for example by
        // comparing it with the pool's count.
        EXPECT_THAT(recorder.First(Rule::PoolBadFree)->message, HasSubstr("VTDM of 24 bytes (allocation #"));
    }
    // Freed either way: the block is gone from the pool.
    EXPECT_FALSE(sim::pool::FindBlock(p).has_value());
}

// A zero tag asks for no check. The top bit is left out of the comparison: VTDM is 0x4D445456, and
// 0xCD445456 still counts as the same tag.
INSTANTIATE_TEST_SUITE_P(Tags, PoolFreeTagTest,
                         ::testing::Values(TagCase{"Same", kVtdm, false}, TagCase{"Zero", 0, false},
                                           TagCase{"ProtectedBit", kVtdm | 0x80000000u, false},
                                           TagCase{"Other", kRmux, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, AWriteAfterFreeIsReportedWhenTheBlockLeavesQuarantine)
{
    Recorder recorder;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 48, kVtdm));
    ExFreePoolWithTag(p, kVtdm);
    p[20] = 0x42;
    // Nothing watches the freed memory itself. The change is found when the block is checked on
    // its way out of the quarantine.
    EXPECT_TRUE(recorder.Violations().empty());
    sim::pool::DrainQuarantine();
    ASSERT_EQ(recorder.Count(Rule::PoolUseAfterFree), 1u);
    EXPECT_EQ(recorder.First(Rule::PoolUseAfterFree)->object, p);
    EXPECT_THAT(recorder.First(Rule::PoolUseAfterFree)->message, HasSubstr("VTDM of 48 bytes"));
    EXPECT_THAT(recorder.First(Rule::PoolUseAfterFree)->message, HasSubstr("offset 20"));
}

// The poison check goes a vector or a pattern chunk at a time: a single changed byte is found at
// either end and in the middle of blocks around those widths.
TEST_F(PoolTest, AWriteAfterFreeIsFoundAtAnyOffsetOfAnySize)
{
    // For each size the first, middle and last bytes are tried: for 7 bytes the offsets 0, 3 and
    // 6. For 1 byte all three are 0.
    for (SIZE_T size : {1, 7, 8, 9, 15, 16, 17, 31, 48, 63, 64, 65, 100, 255, 256, 257, 1023, 1025, 4106})
        for (SIZE_T offset : {SIZE_T{0}, size / 2, size - 1})
        {
            // A new one for each round, so the count starts from zero and the first violation is
            // the one just made.
            Recorder recorder;
            auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kVtdm));
            ExFreePoolWithTag(p, kVtdm);
            p[offset] = 0;
            sim::pool::DrainQuarantine();
            ASSERT_EQ(recorder.Count(Rule::PoolUseAfterFree), 1u) << size << " at " << offset;
            // The word after the number makes the match exact: "offset 1" alone would also be
            // found in "offset 10".
            EXPECT_THAT(recorder.First(Rule::PoolUseAfterFree)->message,
                        HasSubstr("offset " + std::to_string(offset) + " changed"))
                << size;
        }
}

TEST_F(PoolTest, QuarantineIsBoundedAndFirstInFirstOut)
{
    Recorder recorder;
    // The byte limit stays at its default, far from reached by three small blocks, so the number
    // of blocks alone decides when one leaves.
    sim::pool::SetQuarantineLimits(2, sim::pool::kDefaultQuarantineBytes);
    auto* first = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 32, kVtdm));
    auto* second = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 32, kRmux));
    auto* third = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 32, kVtdm));
    ExFreePool(first);
    ExFreePool(second);
    // Both freed blocks are changed, so the reports show which of them has left the quarantine and
    // in what order.
    first[0] = 1;
    second[0] = 1;
    EXPECT_TRUE(recorder.Violations().empty());

    // A third free pushes out the oldest block only, and its poison is checked on the way out.
    ExFreePool(third);
    ASSERT_EQ(recorder.Count(Rule::PoolUseAfterFree), 1u);
    EXPECT_EQ(recorder.First(Rule::PoolUseAfterFree)->object, first);

    // The second is still quarantined: freeing it again is known as a double free.
    ExFreePool(second);
    EXPECT_EQ(recorder.Count(Rule::PoolDoubleFree), 1u);
    sim::pool::DrainQuarantine();
    // The refused double free neither laid the poison again nor released the block, so the earlier
    // write to it still comes to light on draining.
    ASSERT_EQ(recorder.Count(Rule::PoolUseAfterFree), 2u);
    EXPECT_EQ(recorder.Violations().back().object, second);
}

// A block's host memory serves a later allocation only once the block has left the quarantine
// and its poison was checked there.
TEST_F(PoolTest, AReusedBlockIsFilledFreshAndTheWriteMadeWhileQuarantinedIsStillReported)
{
    Recorder recorder;
    // Room for a single block, so freeing a second one pushes out the first.
    sim::pool::SetQuarantineLimits(1, sim::pool::kDefaultQuarantineBytes);
    auto* first = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 100, kVtdm));
    // Allocated while the first block is still live, so the two can't share memory.
    void* other = ExAllocatePoolWithTag(NonPagedPool, 100, kRmux);
    ExFreePoolWithTag(first, kVtdm);
    first[5] = 0x42;
    ExFreePoolWithTag(other, kRmux); // pushes first out of the quarantine
    ASSERT_EQ(recorder.Count(Rule::PoolUseAfterFree), 1u);
    EXPECT_EQ(recorder.First(Rule::PoolUseAfterFree)->object, first);
    EXPECT_THAT(recorder.First(Rule::PoolUseAfterFree)->message, HasSubstr("offset 5"));

    // Asks for 96 bytes where the old block had 100. The same host block serves both, so the size
    // on record has to be the new one and not the one left from before.
    auto* again = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 96, kVtdm));
    ASSERT_EQ(again, first); // the host block just checked serves the next block of its size
    for (SIZE_T i = 0; i < 96; ++i)
        ASSERT_EQ(again[i], sim::pool::kNewFill) << i;
    EXPECT_EQ(sim::pool::FindBlock(again)->size, 96u);

    // Its guards are laid anew for the new size: an overrun is caught, a clean free is clean.
    again[96] = 0;
    ExFreePoolWithTag(again, kVtdm);
    // Offset 96 was an ordinary byte of the old block and is the first guard byte of the new one.
    // It is caught only if the guards were laid for the new size.
    ASSERT_EQ(recorder.Count(Rule::PoolOverrun), 1u);
    EXPECT_THAT(recorder.First(Rule::PoolOverrun)->message, HasSubstr("offset 96"));
    sim::pool::DrainQuarantine();
    // One write after free and one overrun in all; the drain finds the poison of the second life
    // intact.
    EXPECT_EQ(recorder.Violations().size(), 2u);
}

// Lookups of addresses inside blocks stay right as blocks come, are freed and go between them.
TEST_F(PoolTest, AnAddressInsideABlockIsFoundAcrossAllocationsAndFrees)
{
    auto* a = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kVtdm));
    // A lookup made before the next allocations, so that whatever the pool prepared for it must
    // take in the later blocks as well.
    ASSERT_EQ(sim::pool::FindBlockContaining(a + 63)->address, a);
    auto* b = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 300, kRmux));
    ASSERT_EQ(sim::pool::FindBlockContaining(b + 299)->address, b); // a block made after a lookup
    EXPECT_EQ(sim::pool::FindBlockContaining(b)->tag, kRmux);
    auto* empty = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 0, kVtdm));
    // A block of zero bytes contains no address, strictly speaking, yet its own start must still
    // lead to it.
    EXPECT_EQ(sim::pool::FindBlockContaining(empty)->size, 0u);

    ExFreePoolWithTag(a, kVtdm); // quarantined, no longer live
    EXPECT_FALSE(sim::pool::FindBlockContaining(a + 10).has_value());
    EXPECT_EQ(sim::pool::FindBlockContaining(b + 1)->address, b);
    // Ordinary heap memory of the test, which the pool must not claim even if it lies near its
    // blocks.
    const std::vector<UCHAR> host(64);
    EXPECT_FALSE(sim::pool::FindBlockContaining(host.data() + 8).has_value());
    ExFreePoolWithTag(b, kRmux);
    ExFreePoolWithTag(empty, kVtdm);
    EXPECT_FALSE(sim::pool::FindBlockContaining(b + 1).has_value());
}

TEST_F(PoolTest, NoQuarantinedBlockServesAnAllocation)
{
    Recorder recorder;
    constexpr size_t kQuarantined = 4;
    sim::pool::SetQuarantineLimits(kQuarantined, sim::pool::kDefaultQuarantineBytes);
    std::vector<void*> freed;
    // Twelve blocks against a limit of four: freeing them in order pushes out the first eight and
    // leaves the last four.
    for (int i = 0; i < 12; ++i)
        freed.push_back(ExAllocatePoolWithTag(NonPagedPool, 64, kVtdm));
    for (void* p : freed)
        ExFreePoolWithTag(p, kVtdm);
    // The quarantine is first in, first out, so the last four freed are the ones still in it.
    const std::vector<void*> quarantined(freed.end() - kQuarantined, freed.end());

    std::vector<void*> fresh;
    // Twelve again, which is more than the eight blocks released. The pool is thus pressed to take
    // the other four from somewhere, and it must not be the quarantine.
    for (int i = 0; i < 12; ++i)
    {
        fresh.push_back(ExAllocatePoolWithTag(NonPagedPool, 64, kVtdm));
        EXPECT_THAT(quarantined, ::testing::Not(::testing::Contains(fresh.back()))) << i;
    }
    // The quarantined blocks are still known as freed.
    ExFreePoolWithTag(quarantined.front(), kVtdm);
    EXPECT_EQ(recorder.Count(Rule::PoolDoubleFree), 1u);
    for (void* p : fresh)
        ExFreePoolWithTag(p, kVtdm);
    sim::pool::DrainQuarantine();
    // The deliberate double free is the only report; had a quarantined block been handed out, its
    // poison would have been found changed.
    EXPECT_EQ(recorder.Violations().size(), 1u);
}

// Enough blocks that the pool's table grows several times, freed in an order that leaves gaps
// all over it: every lookup still finds what is live and only that.
TEST_F(PoolTest, LookupsHoldWithThousandsOfBlocksFreedOutOfOrder)
{
    Recorder recorder;
    const auto total = sim::pool::Outstanding();
    const auto snapshot = sim::pool::TakeSnapshot();
    constexpr size_t kBlocks = 5000;
    std::vector<UCHAR*> blocks;
    // Sizes run from 1 to 200 and start over, so the size of a block can be worked out again from
    // its index.
    for (size_t i = 0; i < kBlocks; ++i)
        blocks.push_back(static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 1 + i % 200, kVtdm)));
    std::vector<bool> live(kBlocks, true);
    // The step depends on the index: 0, 1, 3, 7, 8, 10, 14 and so on. Three blocks of every seven
    // are freed, those with remainder 0, 1 or 3, which leaves gaps of uneven width.
    for (size_t i = 0; i < kBlocks; i += (i % 7) + 1)
    {
        ExFreePoolWithTag(blocks[i], kVtdm);
        live[i] = false;
    }

    std::vector<const void*> expected;
    for (size_t i = 0; i < kBlocks; ++i)
    {
        auto found = sim::pool::FindBlock(blocks[i]);
        // The size is 1 + i % 200, so this offset is the block's last byte.
        auto inside = sim::pool::FindBlockContaining(blocks[i] + i % 200);
        if (!live[i])
        {
            ASSERT_FALSE(found.has_value()) << i;
            continue;
        }
        // Collected by rising index, which is the order of allocation, so the list can be compared
        // directly with the one the pool returns.
        expected.push_back(blocks[i]);
        ASSERT_TRUE(found.has_value()) << i;
        EXPECT_EQ(found->size, 1 + i % 200) << i;
        ASSERT_TRUE(inside.has_value()) << i;
        EXPECT_EQ(inside->address, blocks[i]) << i;
    }
    std::vector<const void*> since;
    for (const auto& b : sim::pool::BlocksSince(snapshot))
        since.push_back(b.address);
    EXPECT_EQ(since, expected); // oldest first
    EXPECT_EQ(sim::pool::Outstanding().blocks, total.blocks + expected.size());

    // The rest is freed before the totals are compared, and the drain then checks the poison of
    // the blocks it takes out while the Recorder is still listening.
    for (size_t i = 0; i < kBlocks; ++i)
        if (live[i])
            ExFreePoolWithTag(blocks[i], kVtdm);
    sim::pool::DrainQuarantine();
    EXPECT_EQ(sim::pool::Outstanding(), total);
    EXPECT_TRUE(recorder.Violations().empty());
}

// A data path's pattern: one thread allocates, another frees what it is handed, and a third reads
// the accounts meanwhile. Every reading is a state the pool passed through (blocks and bytes
// agree), and once both threads have ended the accounts are exact to the byte.
TEST_F(PoolTest, AccountsStayExactWhileOneThreadAllocatesAndAnotherFrees)
{
    Recorder recorder;
    FakeDriver driver;
    constexpr ULONG kTag = MakeTag("XThr");
    constexpr size_t kBlocks = 4000;
    constexpr size_t kLargest = 100;
    // Sizes go from 1 to 100 and repeat: index 0 gives 1, index 99 gives 100 and index 100 gives 1
    // again. Both threads and the sums below rely on this one rule.
    auto sizeOf = [](size_t i) { return SIZE_T{1 + i % kLargest}; };
    const auto total = sim::pool::Outstanding();

    std::mutex lock;
    std::condition_variable handed;
    std::deque<std::pair<size_t, void*>> queue;
    // Guarded by the lock, like the queue: the freeing thread and the reading loop both look at
    // the two together.
    bool done = false;
    // Filled by the freeing thread and read here only after it has been joined.
    std::vector<void*> kept; // the odd ones, freed at the end by this thread
    std::atomic<size_t> badFills{0};

    std::thread allocator([&] {
        // Opened inside the thread that allocates, so that its blocks are charged to the driver.
        sim::verifier::DriverScope scope(driver.get());
        for (size_t i = 0; i < kBlocks; ++i)
        {
            auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeOf(i), kTag));
            for (SIZE_T at = 0; p && at < sizeOf(i); ++at)
                if (p[at] != sim::pool::kNewFill)
                {
                    badFills.fetch_add(1);
                    // Stops at the first wrong byte, so the counter gives the number of bad blocks
                    // and not of bad bytes.
                    break;
                }
            // Taken after the allocation and just for the hand-over, so that allocations can
            // overlap with frees and readings.
            std::lock_guard<std::mutex> guard(lock);
            queue.emplace_back(i, p);
            handed.notify_one();
        }
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock, so the freeing thread can't miss it between testing its condition
        // and going to sleep.
        done = true;
        handed.notify_one();
    });
    std::thread freer([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            handed.wait(guard, [&] { return done || !queue.empty(); });
            // The wait ends with an empty queue only once the allocator is done, so the blocks
            // still queued at that point are handled first.
            if (queue.empty())
                return;
            auto [i, p] = queue.front();
            queue.pop_front();
            if (i % 2)
            {
                kept.push_back(p);
                continue;
            }
            // The lock is let go during the free. Holding it would keep the allocator waiting and
            // remove the overlap this test is about.
            guard.unlock();
            ExFreePoolWithTag(p, kTag);
            guard.lock();
        }
    });

    size_t readings = 0;
    for (bool running = true; running; ++readings)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The body still runs once after this turns false, so at least one reading is taken
            // however fast the threads are.
            running = !done || !queue.empty();
        }
        const auto seen = sim::pool::OutstandingByTag(kTag);
        ASSERT_LE(seen.blocks, kBlocks) << "reading " << readings;
        // Blocks hold from 1 to 100 bytes, so the bytes must lie between one and a hundred times
        // the blocks. A reading that mixed the block count of one moment with the bytes of another
        // could fall outside.
        ASSERT_GE(seen.bytes, seen.blocks) << "reading " << readings;
        ASSERT_LE(seen.bytes, seen.blocks * kLargest) << "reading " << readings;
    }
    allocator.join();
    freer.join();

    sim::pool::Usage odd;
    // Odd indexes give the even sizes 2 to 100, 2550 bytes for each hundred indexes. Over 4000
    // indexes that makes 2000 blocks and 102000 bytes.
    for (size_t i = 1; i < kBlocks; i += 2)
        odd = {odd.blocks + 1, odd.bytes + sizeOf(i)};
    EXPECT_EQ(badFills.load(), 0u);
    ASSERT_EQ(kept.size(), odd.blocks);
    EXPECT_EQ(sim::pool::OutstandingByTag(kTag), odd);
    // The even blocks were freed by a thread with no driver scope, yet the driver's account went
    // down: a free is booked to the owner recorded at allocation.
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver.get()), odd);
    EXPECT_EQ(sim::pool::Outstanding(), (sim::pool::Usage{total.blocks + odd.blocks, total.bytes + odd.bytes}));

    for (void* p : kept)
        ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(sim::pool::OutstandingByTag(kTag), sim::pool::Usage{});
    EXPECT_EQ(sim::pool::OutstandingByDriver(driver.get()), sim::pool::Usage{});
    EXPECT_EQ(sim::pool::Outstanding(), total);
    sim::pool::DrainQuarantine();
    EXPECT_TRUE(recorder.Violations().empty());
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, TheDefaultHandlerStopsTheRunOnADoubleFree)
{
    // This style starts the test program anew for the child process instead of merely forking,
    // which matters because other tests in the program use threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No Recorder is set up here, so the default handler is in charge. The pattern is a regular
    // expression matched against the child's error output, hence the escaped stars.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kVtdm);
            ExFreePoolWithTag(p, kVtdm);
            ExFreePoolWithTag(p, kVtdm);
        },
        "\\*\\*\\* VERIFIER STOP: pool block freed twice");
}

} // namespace
